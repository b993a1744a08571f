// The tunnel-domain set of each node: which domains it serves and, while a
// domain moves between servers, where it forwards the domain's traffic.

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/format/text.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/config/config.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;

namespace {

// Makes hand-written settings comparable: " ACME " becomes "acme".
std::string keyword(std::string_view s) { return qv::ToLower(std::string(qv::TrimSpace(s))); }

// An IPv6 address needs brackets to keep its colons apart from the port: "::1" with 443 gives
// "[::1]:443". An empty address gives an empty text, which stands for no peer, and not ":443".
std::string peerText(const std::string& ip, int64_t port) {
  if (ip.empty()) return "";
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string firstIP(std::string_view v4, std::string_view v6) {
  std::string ip = cleanIP(v4);
  if (ip.empty()) ip = cleanIP(v6);
  return ip;
}

}  // namespace

// Sorted, so two sets with the same domains in another order give equal lists. sendDomains keeps
// the result as the filter for the reservation reads.
std::vector<std::string> domainIDs(const std::vector<cp::Domain>& set) {
  std::vector<std::string> ids;
  ids.reserve(set.size());
  for (const auto& d : set) ids.push_back(d.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The control server is described by the configuration, other servers by their row and by what
// their node view says. No row or no usable address gives an empty text.
std::string forwardPeerOf(const config::Config& cfg, const std::string& server_id,
                          const std::optional<serverRow>& row, const struct nodeView& view) {
  if (server_id == kControlServerID) {
    std::string ip = firstIP(cfg.Cluster.PublicIPv4, cfg.Cluster.PublicIPv6);
    int64_t port = cfg.PublicPort;
    if (port <= 0) {
      std::string mode = keyword(cfg.TLS.Mode);
      // Applies only when no port is configured: the three modes that terminate TLS mean 443, any
      // other value means 80.
      port = (mode == "acme" || mode == "manual" || mode == "cluster") ? 443 : 80;
    }
    return peerText(ip, port);
  }
  if (!row) return "";
  std::string ip = firstIP(row->PublicIPv4, row->PublicIPv6);
  int64_t port = view.PublicPort;
  if (port <= 0) {
    std::string scheme = keyword(view.PublicScheme);
    // The scheme in the view outranks the stored TLS mode, which is consulted only when the scheme
    // is empty. So "https" with mode "off" gives 443, while an empty scheme with mode "off" gives
    // 80.
    bool plain = scheme == "http" || (scheme.empty() && keyword(row->TLSMode) == "off");
    port = plain ? 80 : 443;
  }
  return peerText(ip, port);
}

std::vector<cp::Domain> nodeDomainSet(const domainSetInputs& in, const std::string& server_id,
                                      const std::vector<store::TunnelDomain>& rows) {
  std::vector<cp::Domain> out;
  // Runs parallel to out, one entry for each domain kept, because the row's default flag is a wish
  // and the flag sent to the node is settled only at the end.
  std::vector<bool> is_default;
  std::optional<types::TunnelDomain> config_domain;
  auto peer = [&](const std::string& id) { return in.forwardPeer ? in.forwardPeer(id) : ""; };
  for (const auto& row : rows) {
    if (!row.Enabled) continue;
    if (in.protectedSet && types::CheckProtected(row.Domain, false, *in.protectedSet)) continue;
    cp::Domain d;
    d.ID = row.ID;
    d.Name = row.Domain;
    d.TCPHost = "tcp." + row.Domain;
    d.CNAMETarget = "custom." + row.Domain;
    d.AgentHost = "edge." + row.Domain;
    if (row.Origin == "config" && in.cfg) {
      // Worked out at most once per call, at the first row that needs it. Its empty fields leave
      // the names derived from the domain in place.
      if (!config_domain) config_domain = in.cfg->ConfigDomain();
      if (!config_domain->TCPHost.empty()) d.TCPHost = config_domain->TCPHost;
      if (!config_domain->CNAMETarget.empty()) d.CNAMETarget = config_domain->CNAMETarget;
    }
    if (!row.Moving()) {
      if (row.ServerID != server_id) continue;
      d.Serving = true;
    } else {
      // Take a move from A to B, where ServerID is B throughout. Before the flip ServingServerID
      // is A: A serves, and B forwards to A. After it ServingServerID is empty: B serves and
      // forwards to A, and A forwards to B. Other servers leave the domain out.
      std::optional<moveView> rec = in.moveOf ? in.moveOf(row.ID) : std::nullopt;
      if (!row.ServingServerID.empty()) {  // not flipped
        if (server_id == row.ServingServerID) {
          d.Serving = true;
        } else if (server_id == row.ServerID) {
          // In a forced move the old server is not to be relied on, so the target gets the domain
          // with neither Serving nor a peer until the flip.
          if (!(rec && rec->Force)) d.ForwardTo = peer(row.ServingServerID);
        } else {
          continue;
        }
      } else if (server_id == row.ServerID) {  // flipped: the target
        d.Serving = true;
        if (rec && !rec->From.empty() && !rec->Force) d.ForwardTo = peer(rec->From);
      } else if (rec && !rec->From.empty() && server_id == rec->From) {
        d.ForwardTo = peer(row.ServerID);
      } else {
        continue;
      }
    }
    out.push_back(std::move(d));
    is_default.push_back(row.IsDefault);
  }
  // At most one domain becomes the default, and it must be one the node serves. With X default but
  // only forwarded, and Y and Z served, Y is picked as the first served. A node that serves
  // nothing has no default.
  int pick = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].Serving && is_default[i]) {
      pick = static_cast<int>(i);
      break;
    }
  }
  if (pick < 0) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].Serving) {
        pick = static_cast<int>(i);
        break;
      }
    }
  }
  if (pick >= 0) out[pick].Default = true;
  return out;
}

std::string publishers::forwardPeer(const std::string& server_id) {
  auto h = h_.lock();
  if (!h) return "";
  std::optional<serverRow> row;
  struct nodeView view;
  if (server_id != kControlServerID) {
    row = h->servers().get(server_id);
    if (!row) return "";
    view = h->nodeView(server_id);
  }
  return forwardPeerOf(h->cfg(), server_id, row, view);
}

// cfg is a plain pointer into the hub and does not keep it alive, so the inputs are for immediate
// use. The peer callback holds a weak reference, and gives an empty peer once the publishers are
// gone.
domainSetInputs publishers::setInputs() {
  domainSetInputs in;
  if (auto h = h_.lock()) in.cfg = &h->cfg();
  in.protectedSet = protected_;
  in.moveOf = deps.moveOf;
  std::weak_ptr<publishers> weak = weak_from_this();
  in.forwardPeer = [weak](const std::string& id) {
    auto self = weak.lock();
    return self ? self->forwardPeer(id) : std::string();
  };
  return in;
}

std::vector<cp::Domain> publisher::currentSet(publishHub& h) {
  auto owner = owner_.lock();
  if (!owner) return {};
  domainRowsPtr rows = h.tunnelDomains().snapshot();
  return nodeDomainSet(owner->setInputs(), nodeID(), *rows);
}

// The version comes from a counter shared by the publishers of one owner, so two nodes do not get
// the same number. The set is remembered before it is sent, because the node's domains_applied
// answer is looked up by version and may come quickly.
asio::awaitable<bool> publisher::sendDomains(std::vector<cp::Domain> set) {
  auto owner = owner_.lock();
  auto h = h_.lock();
  if (!owner || !h) co_return false;
  uint64_t version = owner->domVer.fetch_add(1) + 1;
  rememberSet(version, set);
  if (nc_->announced("domains")) {
    cp::DomainSet m;
    m.Version = version;
    m.Domains = set;  // present even when empty: the node gets [] and never null
    if (nc_->send("domains", m)) co_return false;
  }
  // Reached also when the node did not announce "domains", since reservations and certificate
  // removals depend on the set. After a failed send the old set stays in force.
  setIDs_ = domainIDs(set);
  set_ = std::move(set);
  domVersion_.store(version);
  domSentAt_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(h->now().time_since_epoch()).count());
  co_return true;
}

asio::awaitable<void> publishers::onDomainsApplied(Context, nodeConnPtr c, cp::Frame f) {
  cp::DomainsApplied m;
  if (f.Unmarshal(m)) co_return;
  publisherPtr p = get(c);
  if (!p) co_return;
  // Looks up what that version contained, as the current set may be newer by now. An answer for a
  // version no longer remembered is ignored.
  auto set = p->appliedSet(m.Version);
  if (!set) co_return;
  if (deps.onApplied) deps.onApplied(c->ID(), *set);
}

}  // namespace qv::cluster
