/*
 * Pins the wire form of the cluster messages by comparing encoded frames with committed golden
 * files. A golden test lists named values; Case encodes each under its frame type and keeps a
 * closure that can decode it again, then CheckFamily compares the joined text with the file and
 * runs the closures. Some sample records at the top go into several messages, so one changed value
 * can alter more than one golden file. The last two tests use no file: one matches JSON text
 * directly, the other converts a plan to its store form and back. When QV_UPDATE_GOLDEN is set,
 * the files are rewritten before the same checks run.
 */
#include "internal/server/clusterproto/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/server/clusterproto/wire.h"
#include "internal/server/records/records.h"

namespace qv::clusterproto {
namespace {

// Carries a fraction of 0.123456 s (123456000 ns), so the golden files pin how sub-second times
// are written, while kT2 pins a whole second.
const Time kT1 = Time::FromUnix(1765000000, 123456000);
// Lies 3600 s after kT1, so mixing up two time fields shows: Hello sets SentAt to kT1 and
// StartedAt to kT2, and its bytes would change if the two were swapped.
const Time kT2 = Time::FromUnix(1765003600);

// One golden line: a case name, a frame type and the frame's exact bytes.
struct GoldenCase {
  // First column of the golden line. CheckFamily puts a tab after it and a newline after the
  // bytes, so a name should hold neither.
  std::string name;
  // What Encode returned, or empty when encoding failed; Case has then already recorded a test
  // failure.
  std::string encoded;
  // Hiding the message type behind a function lets one vector hold cases of different types, each
  // still compared with its own typed value.
  std::function<bool(const std::string&)> roundTrip;  // decodes and compares
};

// Builds a case from any message type that Encode accepts and that has operator==. The closure
// owns copies of value and name because it runs later, in CheckFamily, when the arguments here are
// gone. A reply is encoded under the type of the request it answers, so HelloAck passes "hello";
// the type string alone does not tell which T to decode into.
template <class T>
GoldenCase Case(std::string name, std::string type, T value) {
  // Both numeric arguments are zero for every case, so differences between golden lines come from
  // the type and the value alone.
  auto enc = Encode(type, 0, 0, value);
  EXPECT_TRUE(enc.ok()) << name << ": " << enc.error();
  return GoldenCase{name, enc.ok() ? *enc : "", [value, name](const std::string& bytes) {
                      auto f = Decode(bytes);
                      EXPECT_TRUE(f.ok()) << name << ": " << f.error();
                      // EXPECT_TRUE records a failure without leaving the function, so this return
                      // keeps f from being dereferenced when it holds no frame.
                      if (!f.ok()) return false;
                      // Decoding starts from a default value, so a member left out of the JSON
                      // compares equal only if value held the default there too.
                      T back{};
                      qv::Error err = f->Unmarshal(back);
                      EXPECT_FALSE(err) << name << ": " << err;
                      return back == value;
                    }};
}

// The family doubles as the file name: "hello" gives testdata/hello.golden below QV_PACKAGE_DIR.
// Two tests must not use the same family, or each would expect its own lines in one file.
std::string GoldenPath(const std::string& family) {
  return std::string(QV_PACKAGE_DIR) + "/testdata/" + family + ".golden";
}

// Compares every case of a family with its committed file (one
// "name<TAB>bytes" line per case), or rewrites the file when
// QV_UPDATE_GOLDEN is set.
void CheckFamily(const std::string& family, const std::vector<GoldenCase>& cases) {
  std::string got;
  // The lines are joined in list order and compared as one text, so adding, renaming or reordering
  // a case changes the file just as a changed byte does.
  for (const auto& c : cases) got += c.name + "\t" + c.encoded + "\n";
  // Only the presence of the variable is tested; its value plays no part.
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    // The stream is a temporary, so it is flushed and closed when this statement ends and the read
    // below sees the finished file. After a successful rewrite the comparison has to match, which
    // leaves the round trips as the real check of that run.
    std::ofstream(GoldenPath(family), std::ios::binary) << got;
  }
  // Binary mode on both streams stops platforms that translate line ends from altering the bytes.
  std::ifstream in(GoldenPath(family), std::ios::binary);
  // A failed ASSERT returns from this helper only, which is why the helper must return void; the
  // calling test carries on after it.
  ASSERT_TRUE(in) << "missing " << GoldenPath(family);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << family;
  // Decodes the bytes just encoded, not those read from the file. The comparison above is what
  // ties the two together.
  for (const auto& c : cases) EXPECT_TRUE(c.roundTrip(c.encoded)) << family << "/" << c.name;
}

// The name holds <, > and &, which some JSON encoders escape, so the golden bytes pin that choice.
// BandwidthMonthlyBytes is 2^40 and does not fit in 32 bits. The definition has to stay above
// kUser, which copies it, because namespace-scope objects of one source file are initialized in
// order of definition.
const PlanSnapshot kPlan{.ID = 3,
                         .Slug = "pro",
                         .Name = "Pro <team> & co",
                         .MaxTunnels = 10,
                         .MaxTCPTunnels = 2,
                         .MaxReservedSubdomains = 5,
                         .MaxReservedTCPPorts = 1,
                         .MaxCustomDomains = 3,
                         .BandwidthMonthlyBytes = 1099511627776,
                         .BandwidthRateBps = 12500000,
                         .RequestsPerMinute = 600,
                         .MaxConnsPerTunnel = 100,
                         .ShowInterstitial = true};
// Goes out alone as a user_update and nested in the successful redemption result, so a change here
// alters the admission and the redemption files.
const UserUpdate kUser{.UserID = 42,
                       .Status = "active",
                       .Plan = kPlan,
                       .SessionsRevokedAt = kT2,
                       .Version = 9};
// Feeds three families: redemption, node_reports through the usage ack, and orders through
// usage_totals. All three files need rewriting when a value here changes.
const UserTotals kTotals{.UserID = 42,
                         .Month = "2025-12",
                         .BytesIn = 100,
                         .BytesOut = 200,
                         .Version = 5,
                         .Share = 4096};
const UpgradeStatus kUpgrade{.Version = "0.2.2", .State = "failed", .Error = "checksum mismatch"};
// Describes an http tunnel, reached by Hostname, so Port is zero; the admit case in Admission
// supplies a tcp sample with port 20001. The record also forms half of the TunnelSnapshot sample.
const TunnelRecord kTunnel{.TunnelID = "tun_1",
                           .SessionID = "ses_1",
                           .UserID = 42,
                           .Name = "web",
                           .Proto = "http",
                           .Hostname = "app.example.net",
                           .Port = 0,
                           .LocalAddr = "localhost:3000",
                           .ClientIP = "203.0.113.9",
                           .ClientVersion = "1.4.0",
                           .StartedAt = kT1,
                           .Unconfirmed = true,
                           .LocalSeq = 77};
// Version 12 equals that of the reservation chunks in Orders. kPort has 13 and the change message
// that carries both has 14, so no sample is newer than its message.
const HostReservation kHost{.Host = "app.example.net",
                            .UserID = 42,
                            .Kind = "subdomain",
                            .Verified = true,
                            .DomainID = "dom_1",
                            .Version = 12};
const PortReservation kPort{.Port = 20001, .UserID = 42, .DomainID = "dom_1", .Version = 13};

// The nonces and signatures are repeated fill bytes of the lengths the handshake requires, 32 and
// 64. Nothing here verifies a signature; only the encoding is under test.
TEST(Golden, Handshake) {
  CheckFamily("handshake",
              {Case("challenge", "auth_challenge",
                    AuthChallenge{.CPNonce = Bytes(32, 0xab),
                                  .CPTime = kT1,
                                  .Binding = "tls-exporter",
                                  .ControlKID = "0123456789abcdef",
                                  .CPSig = Bytes(64, 0x01),
                                  .NodeBound = true}),
               Case("challenge-empty", "auth_challenge", AuthChallenge{}),
               Case("auth", "auth",
                    AuthResponse{.NodeID = "srv_a",
                                 .KID = "fedcba9876543210",
                                 .NodeNonce = Bytes(32, 0x02),
                                 .NodeSig = Bytes(64, 0x03)}),
               Case("auth-empty", "auth", AuthResponse{}),
               Case("auth_ok", "auth_ok", AuthOK{.ClusterVersion = 1}),
               Case("auth_ok-empty", "auth_ok", AuthOK{})});
}

TEST(Golden, Hello) {
  Hello h{.NodeID = "srv_a",
          .ProtoMin = 1,
          .ProtoMax = 1,
          .Capabilities = std::vector<std::string>{"settings", "set_state", "domains"},
          .Version = "0.2.1",
          .OS = "linux",
          .Arch = "amd64",
          .Hostname = "edge-1",
          .InstanceID = "ins_abc",
          .PublicScheme = "https",
          .PublicPort = 443,
          .AdvertiseAgentURL = "wss://edge.example.net/_quorvane/tunnel",
          .TCPRange = "20000-29999",
          .TLSMode = "cluster",
          .SentAt = kT1,
          .StartedAt = kT2,
          .LastCPEpoch = "ep_1",
          .Spool = std::vector<SpoolEpoch>{{"epoch_0001", 1, 4, 5}},
          .Counts = {2, 1, 3, 0},
          .MirrorVersion = 12,
          .DomainsVersion = 4,
          .Upgrade = kUpgrade};
  // The second ticket key has a zero expiry next to one with a real time, so one list shows both
  // forms of the field.
  HelloAck a{.ServerID = "srv_a",
             .Name = "Edge 1",
             .Region = "eu",
             .AdminState = "active",
             .DashboardURL = "https://dash.example.net",
             .ClusterVersion = 1,
             .Capabilities = std::vector<std::string>{"snapshot", "snapshot_done"},
             .CPEpoch = "cpe_1",
             .CPInstance = "00112233445566778899aabbccddeeff",
             .TicketKeys = std::vector<TicketKey>{{"aaaaaaaaaaaaaaaa", Bytes(32, 7), kT2},
                                                   {"bbbbbbbbbbbbbbbb", Bytes(32, 8), Time{}}},
             .Usage = std::vector<EpochAck>{},  // no spool epochs: [] rather than null
             .FlushSeconds = 10,
             .SentAt = kT2};
  // A node's Hello and the HelloAck that answers it travel under the same frame type, so all four
  // cases name "hello" and differ in the type they decode into.
  CheckFamily("hello", {Case("hello", "hello", h), Case("hello-empty", "hello", Hello{}),
                        Case("hello_ack", "hello", a),
                        Case("hello_ack-empty", "hello", HelloAck{})});
}

TEST(Golden, Heartbeat) {
  // OffsetMS is negative to cover the sign. SpoolError and UsageLost are filled because a
  // heartbeat leaves them out when they are empty, so only this case shows their encoding.
  Heartbeat hb{.SentAt = kT1,
               .OffsetMS = -250,
               .Accepting = true,
               .Sessions = 3,
               .HTTPTunnels = 4,
               .TCPTunnels = 1,
               .PendingAdmits = 2,
               .ActiveConns = 17,
               .Certs = std::vector<CertInventory>{{"example.net", "0a1b", kT2}},
               .Mirror = {12, 2, "00000000deadbeef"},
               .DomainsVersion = 4,
               .SpoolBytes = 65536,
               .SpoolError = "disk full; usage delivery failed",
               .UsageLost = 1024};
  CheckFamily("heartbeat",
              {Case("heartbeat", "heartbeat", hb), Case("heartbeat-empty", "heartbeat", Heartbeat{}),
               Case("ack", "heartbeat", HeartbeatAck{kT2}),
               Case("ack-empty", "heartbeat", HeartbeatAck{})});
}

TEST(Golden, Redemption) {
  RedeemResult ok{.OK = true,
                  .User = kUser,
                  .Email = "ann@example.com",
                  .Name = "Ann",
                  .Usage = kTotals,
                  .AsOf = std::vector<EpochAck>{{"epoch_0001", 4}}};
  // A refusal sets Code and Message and leaves the user, totals and epochs at their defaults, the
  // opposite of the successful result above.
  RedeemResult refused{
      .OK = false,
      .Code = "ticket_invalid",
      .Message =
          "The connection ticket was rejected (expired, already used or issued for another server)."};
  CheckFamily("redemption",
              {Case("ticket", "ticket_redeem",
                    TicketRedeem{"tk_1", 42, "ses_1", "203.0.113.9", "1.4.0", "linux"}),
               Case("ticket-empty", "ticket_redeem", TicketRedeem{}),
               Case("resume", "resume_redeem",
                    ResumeRedeem{"qvr_abc.def", "ses_1", "203.0.113.9", "1.4.0", "darwin"}),
               Case("resume-empty", "resume_redeem", ResumeRedeem{}),
               Case("result", "ticket_redeem", ok), Case("result-refused", "ticket_redeem", refused),
               Case("result-empty", "ticket_redeem", RedeemResult{})});
}

TEST(Golden, Admission) {
  // Many values here use positional initializers, which follow the member order of the message
  // structs. Inserting a member in the middle of one can shift the values after it without a
  // compile error, and the golden comparison is then what notices.
  CheckFamily(
      "admission",
      {Case("admit", "tunnel_admit",
            TunnelAdmit{"tun_2", "ses_1", 42, "tcp", "", 20001, "tun_1"}),
       Case("admit-empty", "tunnel_admit", TunnelAdmit{}),
       Case("result-ok", "tunnel_admit", AdmitResult{.OK = true}),
       Case("result-refused", "tunnel_admit", AdmitResult{false, "tunnel_limit", 5, 5, "Free"}),
       Case("result-empty", "tunnel_admit", AdmitResult{}),
       Case("plan_get", "plan_get", PlanGet{42}), Case("plan_get-empty", "plan_get", PlanGet{}),
       Case("user", "user_update", kUser), Case("user-empty", "user_update", UserUpdate{}),
       Case("plan", "plan_update", kPlan), Case("plan-empty", "plan_update", PlanSnapshot{})});
}

TEST(Golden, NodeReports) {
  // The same record goes into Sessions in one chunk and EndedSessions in another. The session-live
  // case uses a default record instead, which shows how an unset EndedAt is written.
  SessionRecord ses{.SessionID = "ses_1",
                    .UserID = 42,
                    .CredentialID = "tk_1",
                    .IssuedAt = 1765000000,
                    .Kind = "ticket",
                    .Unredeemed = true,
                    .Proof = "qvt_x.y",
                    .ClientIP = "203.0.113.9",
                    .ClientVersion = "1.4.0",
                    .OS = "linux",
                    .ConnectedAt = kT1,
                    .EndedAt = kT2,
                    .Tunnels = 1};
  TunnelEnd end{"tun_1", 42, kT2, 10, 20, 3, true};
  // Each of the four snapshot lists gets a chunk of its own, so a changed line points at one list.
  // Replies share their request's type again: SnapshotResult uses snapshot_done, UsageAck uses
  // usage_report and CertBundle uses cert_get.
  CheckFamily(
      "node_reports",
      {Case("snapshot-sessions", "snapshot", SnapshotChunk{.Seq = 1, .Sessions = {ses}}),
       Case("snapshot-ended-sessions", "snapshot", SnapshotChunk{.Seq = 2, .EndedSessions = {ses}}),
       Case("snapshot-tunnels", "snapshot", SnapshotChunk{.Seq = 3, .Tunnels = {kTunnel}}),
       Case("snapshot-ended", "snapshot", SnapshotChunk{.Seq = 4, .Ended = {end}}),
       Case("snapshot-empty", "snapshot", SnapshotChunk{}),
       Case("session-live", "snapshot", SnapshotChunk{.Seq = 1, .Sessions = {SessionRecord{}}}),
       Case("snapshot_done", "snapshot_done", SnapshotDone{4, {1, 1, 1, 1}}),
       Case("snapshot_done-empty", "snapshot_done", SnapshotDone{}),
       Case("snapshot_result", "snapshot_done", SnapshotResult{2, 1}),
       Case("snapshot_result-empty", "snapshot_done", SnapshotResult{}),
       Case("tunnel_started", "tunnel_started", kTunnel),
       Case("tunnel_started-empty", "tunnel_started", TunnelRecord{}),
       Case("tunnel_ended", "tunnel_ended", end),
       Case("tunnel_ended-empty", "tunnel_ended", TunnelEnd{}),
       Case("session_closed", "session_closed", SessionClosed{"ses_1", 42, kT2}),
       Case("session_closed-empty", "session_closed", SessionClosed{}),
       Case("tunnel_stats", "tunnel_stats",
            TunnelStats{std::vector<TunnelCounter>{{"tun_1", 1, 2, 3, 4}}}),
       Case("tunnel_stats-empty", "tunnel_stats", TunnelStats{}),
       Case("domains_applied", "domains_applied", DomainsApplied{7}),
       Case("domains_applied-empty", "domains_applied", DomainsApplied{}),
       Case("upgrade_status", "upgrade_status", kUpgrade),
       Case("upgrade_status-empty", "upgrade_status", UpgradeStatus{}),
       Case("usage_report", "usage_report",
            UsageReport{"epoch_0001", 5, kT1, kT2,
                        std::vector<UsageRow>{{42, "2025-12-06", 1, 2, 3}}}),
       Case("usage_report-empty", "usage_report", UsageReport{}),
       Case("usage_skip", "usage_skip",
            UsageSkip{"epoch_0001", 9, "batches no longer retained on the node"}),
       Case("usage_skip-empty", "usage_skip", UsageSkip{}),
       Case("usage_ack", "usage_report",
            UsageAck{"epoch_0001", 5, true, true, 2, std::vector<UserTotals>{kTotals},
                     std::vector<EpochAck>{{"epoch_0001", 5}}}),
       Case("usage_ack-empty", "usage_report", UsageAck{}),
       Case("cert_get", "cert_get", CertGet{"example.net"}),
       Case("cert_get-empty", "cert_get", CertGet{}),
       Case("cert_bundle", "cert_get",
            CertBundle{"example.net", Bytes{'C', 'E', 'R', 'T'}, Bytes{'K', 'E', 'Y'}, kT2, "0a1b"}),
       Case("cert_bundle-empty", "cert_get", CertBundle{})});
}

TEST(Golden, Orders) {
  // Selects sessions by ID alone and leaves the user and the cutoff time at their defaults, which
  // shows how those look on the wire when unset.
  CloseSessions cs{.SessionIDs = {"ses_1", "ses_2"}, .Reason = "closed"};
  // The cases reservations-none and reservations-empty are not the same: the first holds lists
  // that are present but empty, written as [], and the second leaves the lists unset.
  CheckFamily(
      "orders",
      {Case("settings", "settings",
            NodeSettings{"ops@example.com", "https://acme.example/dir", "https://dash.example.net"}),
       Case("settings-empty", "settings", NodeSettings{}),
       Case("set_state", "set_state", SetState{"draining"}),
       Case("set_state-empty", "set_state", SetState{}),
       Case("sync_done", "sync_done", SyncDone{}), Case("resync", "resync", Resync{"overlay"}),
       Case("resync-empty", "resync", Resync{}),
       Case("domains", "domains",
            DomainSet{3, std::vector<Domain>{{"dom_1", "example.net", "tcp.example.net",
                                              "custom.example.net", "edge.example.net", true, true,
                                              "[2001:db8::1]:443"}}}),
       Case("domains-empty", "domains", DomainSet{}),
       Case("reservations", "reservations",
            ReservationChunk{12, true, false, std::vector<HostReservation>{kHost},
                             std::vector<PortReservation>{}}),
       Case("reservations-none", "reservations",
            ReservationChunk{12, true, true, std::vector<HostReservation>{},
                             std::vector<PortReservation>{}}),
       Case("reservations-empty", "reservations", ReservationChunk{}),
       Case("resv_change", "resv_change",
            ReservationChange{14, {kHost}, {{"old.example.net", 13}}, {kPort}, {{"20002", 14}}}),
       Case("resv_change-empty", "resv_change", ReservationChange{}),
       Case("cert_remove", "cert_remove", CertRemove{"example.net"}),
       Case("cert_remove-empty", "cert_remove", CertRemove{}),
       Case("usage_totals", "usage_totals",
            UsageTotals{std::vector<EpochAck>{{"epoch_0001", 5}}, std::vector<UserTotals>{kTotals}}),
       Case("usage_totals-empty", "usage_totals", UsageTotals{}),
       Case("reclaim_seed", "reclaim_seed",
            ReclaimSeed{"dom_1", std::vector<ReclaimEntry>{{"app.example.net", 0, 42}, {"", 20001, 43}},
                        3600}),
       Case("reclaim_seed-empty", "reclaim_seed", ReclaimSeed{}),
       Case("notice", "notice",
            UserNotice{42, proto::Notice{"warn", "bandwidth_80", "80% used"}}),
       Case("notice-empty", "notice", UserNotice{}),
       Case("upgrade", "upgrade",
            UpgradeOrder{"stmt", "/_quorvane/node/binary?arch=amd64&version=0.2.2", 12345678}),
       Case("upgrade-empty", "upgrade", UpgradeOrder{}),
       Case("shutdown-restart", "shutdown",
            Shutdown{"The control server is restarting.", true, ""}),
       Case("shutdown-removal", "shutdown",
            Shutdown{"This server was removed from the Quorvane cluster.", false, "stmt"}),
       Case("shutdown-empty", "shutdown", Shutdown{}),
       Case("close_tunnel", "close_tunnel", CloseTunnel{"tun_1", "closed by an administrator"}),
       Case("close_tunnel-empty", "close_tunnel", CloseTunnel{}),
       Case("close_tunnel_result", "close_tunnel", CloseTunnelResult{true}),
       Case("close_tunnel_result-empty", "close_tunnel", CloseTunnelResult{}),
       Case("close_sessions", "close_sessions",
            CloseSessions{42, {"ses_1"}, kT2, "Your agent session was closed by the server."}),
       Case("close_sessions-ids-only", "close_sessions", cs),
       Case("close_sessions-empty", "close_sessions", CloseSessions{}),
       Case("close_sessions_result", "close_sessions", CloseSessionsResult{2}),
       Case("close_sessions_result-empty", "close_sessions", CloseSessionsResult{}),
       Case("list_tunnels", "list_tunnels", ListTunnels{42, "MTIz", 100}),
       Case("list_tunnels-empty", "list_tunnels", ListTunnels{})});
}

TEST(Golden, TunnelSnapshot) {
  // An entry of the page joins a record and a counter in one flat JSON object with a single tunnel
  // ID. Both halves must therefore name the same tunnel, tun_1 here, or the decoded value would
  // differ from this one.
  TunnelSnapshot s{kTunnel, TunnelCounter{"tun_1", 10, 20, 30, 2}};
  // As with the reservations, page-none has a list that is present and empty, while page-empty
  // leaves it unset.
  CheckFamily("tunnel_snapshot",
              {Case("page", "list_tunnels",
                    TunnelPage{std::vector<TunnelSnapshot>{s}, "Nzc"}),
               Case("page-none", "list_tunnels", TunnelPage{std::vector<TunnelSnapshot>{}, ""}),
               Case("page-empty", "list_tunnels", TunnelPage{}),
               Case("snapshot-empty", "list_tunnels",
                    TunnelPage{std::vector<TunnelSnapshot>{TunnelSnapshot{}}, ""})});
  // The counter's tunnel ID is read from the record's member.
  TunnelSnapshot back;
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE for a successful decode.
  ASSERT_FALSE(json::Unmarshal(R"({"tunnel_id":"tun_9","bytes_in":5,"active_conns":1})", back));
  EXPECT_EQ(back.Counter.TunnelID, "tun_9");
  EXPECT_EQ(back.Counter.BytesIn, 5);
  EXPECT_EQ(back.Counter.ActiveConns, 1);
}

// The cases the payload descriptions single out, checked on the exact text.
TEST(Golden, SingledOutCases) {
  auto text = [](const auto& v) { return *json::Marshal(v); };
  // Matching the whole object also proves that a success leaves out the other members, which the
  // refused result in Admission fills.
  EXPECT_EQ(text(AdmitResult{.OK = true}), R"({"ok":true})");
  // Searching for the two members side by side pins their order as well as null for unset lists.
  EXPECT_EQ(text(UsageAck{}).find(R"("totals":null,"as_of":null)") != std::string::npos, true);
  HelloAck a;
  // Makes the optional list present but empty. Without this call it would stay unset, a state the
  // encoding keeps apart from [].
  a.Usage.emplace();
  EXPECT_NE(text(a).find(R"("usage":[])"), std::string::npos);
  // A zero time is written in full instead of being dropped, so a reader finds the member in each
  // user update.
  EXPECT_NE(text(UserUpdate{}).find(R"("sessions_revoked_at":"0001-01-01T00:00:00Z")"),
            std::string::npos);
  std::string hb = text(Heartbeat{});
  EXPECT_EQ(hb.find("usage_lost"), std::string::npos);
  EXPECT_EQ(hb.find("spool_error"), std::string::npos);
  EXPECT_NE(text(CloseSessions{.SessionIDs = {"s"}}).find(R"("revoked_before":"0001-01-01T00:00:00Z")"),
            std::string::npos);
  EXPECT_EQ(text(ReservationChunk{1, true, true, std::vector<HostReservation>{},
                                  std::vector<PortReservation>{}}),
            R"({"version":1,"reset":true,"final":true,"hosts":[],"ports":[]})");
  EXPECT_EQ(text(TicketKey{}), R"({"kid":"","public_key":"","not_after":"0001-01-01T00:00:00Z"})");
}

// The expected plan starts from defaults and gets only the thirteen members below, so equality
// fails if StorePlan sets anything else in records::Plan to another value.
TEST(Messages, StorePlanSetsExactlyTheThirteenFields) {
  records::Plan p = kPlan.StorePlan();
  records::Plan want;
  want.ID = 3;
  want.Slug = "pro";
  want.Name = kPlan.Name;
  want.MaxTunnels = 10;
  want.MaxTCPTunnels = 2;
  want.MaxReservedSubdomains = 5;
  want.MaxReservedTCPPorts = 1;
  want.MaxCustomDomains = 3;
  want.BandwidthMonthlyBytes = 1099511627776;
  want.BandwidthRateBps = 12500000;
  want.RequestsPerMinute = 600;
  want.MaxConnsPerTunnel = 100;
  want.ShowInterstitial = true;
  EXPECT_EQ(p, want);
  // The way back must restore the starting snapshot, which catches a member that SnapshotOf
  // forgets.
  EXPECT_EQ(SnapshotOf(p), kPlan);
}

}  // namespace
}  // namespace qv::clusterproto
