/*
 * Copies plans between the stored record and its wire snapshot, and writes and reads the flat JSON
 * object of a tunnel snapshot. The flat form is made by encoding the record, reopening its object
 * and adding the counter's members; reading runs two decoders over that same object.
 */
#include "internal/server/clusterproto/messages.h"

#include "internal/server/records/records.h"

namespace qv::clusterproto {

// Copies field by field. A field added to PlanSnapshot has to be added here and in SnapshotOf as
// well, or it silently falls back to its default on the way through.
records::Plan PlanSnapshot::StorePlan() const {
  records::Plan p;
  p.ID = ID;
  p.Slug = Slug;
  p.Name = Name;
  p.MaxTunnels = MaxTunnels;
  p.MaxTCPTunnels = MaxTCPTunnels;
  p.MaxReservedSubdomains = MaxReservedSubdomains;
  p.MaxReservedTCPPorts = MaxReservedTCPPorts;
  p.MaxCustomDomains = MaxCustomDomains;
  p.BandwidthMonthlyBytes = BandwidthMonthlyBytes;
  p.BandwidthRateBps = BandwidthRateBps;
  p.RequestsPerMinute = RequestsPerMinute;
  p.MaxConnsPerTunnel = MaxConnsPerTunnel;
  p.ShowInterstitial = ShowInterstitial;
  return p;
}

// The designated initializers must follow the declaration order of PlanSnapshot; one left out
// still compiles and leaves that field at its default.
PlanSnapshot SnapshotOf(const records::Plan& p) {
  return PlanSnapshot{.ID = p.ID,
                      .Slug = p.Slug,
                      .Name = p.Name,
                      .MaxTunnels = p.MaxTunnels,
                      .MaxTCPTunnels = p.MaxTCPTunnels,
                      .MaxReservedSubdomains = p.MaxReservedSubdomains,
                      .MaxReservedTCPPorts = p.MaxReservedTCPPorts,
                      .MaxCustomDomains = p.MaxCustomDomains,
                      .BandwidthMonthlyBytes = p.BandwidthMonthlyBytes,
                      .BandwidthRateBps = p.BandwidthRateBps,
                      .RequestsPerMinute = p.RequestsPerMinute,
                      .MaxConnsPerTunnel = p.MaxConnsPerTunnel,
                      .ShowInterstitial = p.ShowInterstitial};
}

}  // namespace qv::clusterproto

namespace qv::json {

using clusterproto::TunnelSnapshot;

void Codec<TunnelSnapshot>::Encode(Encoder& e, const TunnelSnapshot& v) {
  EncodeValue(e, v.Record);
  std::string& out = e.out();
  // The record's object is still open at its last byte: continue it with the
  // counter's members.
  out.pop_back();
  // The leading comma is right because the record writes its tunnel_id in every case, so the
  // object is never empty. A record ending in "local_seq":3} becomes "local_seq":3,"bytes_in":0
  // and so on.
  out.append(",\"bytes_in\":");
  detail::AppendInt(out, v.Counter.BytesIn);
  out.append(",\"bytes_out\":");
  detail::AppendInt(out, v.Counter.BytesOut);
  out.append(",\"requests\":");
  detail::AppendInt(out, v.Counter.Requests);
  out.append(",\"active_conns\":");
  detail::AppendInt(out, v.Counter.ActiveConns);
  out.push_back('}');
}

Error Codec<TunnelSnapshot>::Decode(Decoder& d, const boost::json::value& v,
                                    TunnelSnapshot& out) {
  QV_RETURN_IF_ERROR(DecodeValue(d, v, out.Record));
  // If this second pass fails, out already holds the decoded record, so a caller must not use out
  // after an error.
  QV_RETURN_IF_ERROR(DecodeValue(d, v, out.Counter));
  // The record's ID wins, so both halves agree after reading whatever the counter's decoder found.
  out.Counter.TunnelID = out.Record.TunnelID;
  return {};
}

}  // namespace qv::json
