// Snapshot intake and reconciliation against the real hub on a real SQLite
// file: a test node sends crafted snapshots over the node channel and reads
// the answer and the close commands; the store's rows are read after a
// flush of the batched writer.
#include "internal/server/cluster/directory/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/clusterproto/chunk.h"
#include "internal/server/clusterproto/ticket.h"
#include "internal/server/store/store.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The sessions and tunnels of a snapshot, sent as chunks within the frame
// limit.
struct snapshot {
  std::vector<cp::SessionRecord> sessions;
  std::vector<cp::SessionRecord> endedSessions;
  std::vector<cp::TunnelRecord> tunnels;
  std::vector<cp::TunnelEnd> ended;
};

class ReconcileTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    extensions_ = {installParts};
    now_ = Time::FromUnix(SystemClock().Now().Unix());
  }

  // The first node's row (TCP ports 20000-29999, the row's default) with its
  // tunnel domain "edge-one.test"; another server's domain "other-edge.test"
  // beside it. Before StartHub.
  std::string Node() {
    std::string id = Edge();
    for (auto [name, server] : {std::pair<std::string, std::string>{"edge-one.test", id},
                                {"other-edge.test", std::string(kControlServerID)}}) {
      store::TunnelDomain d;
      d.Domain = name;
      d.ServerID = server;
      d.Origin = "api";
      d.DNSProvider = "manual";
      d.Enabled = true;
      Error e = st_->CreateTunnelDomain(ctx_, d);
      EXPECT_FALSE(e) << e;
    }
    return id;
  }
  std::vector<types::TunnelInfo> DirTunnels(const std::string& server) {
    return hub_->dir().nodeTunnels([&server](const dirTunnel& t) { return t.server == server; });
  }

  // An open tunnel record of the server, as an earlier start left it.
  void OpenRecord(const std::string& server, const std::string& tunnel, int64_t uid, Time at) {
    store::TunnelRecord rec;
    rec.TunnelID = tunnel;
    rec.UserID = uid;
    rec.Proto = "http";
    rec.ServerID = server;
    rec.StartedAt = at;
    Error e = st_->UpsertTunnelRecords(ctx_, {rec});
    EXPECT_FALSE(e) << e;
  }

  hubParts& parts() { return *partsOf(*hub_); }
  reconciler& recon() { return *parts().recon; }

  // A ticket ("t") or resume credential ("r") signed with the control
  // server's ticket key, for the node's audience.
  std::string Credential(const std::string& type, const std::string& jti, int64_t uid,
                         const std::string& aud, Time iat, std::chrono::seconds ttl = 60s) {
    cp::Claims c;
    c.Type = type;
    c.KID = hub_->keys().ticketKID;
    c.ID = jti;
    c.Audience = aud;
    c.UserID = uid;
    c.Domain = "localhost";
    c.IssuedAt = iat.Unix();
    c.Expires = (iat + ttl).Unix();
    if (type == "r") c.ClientKey = cp::Bytes(32, 7);
    auto s = cp::Sign(hub_->keys().ticket, c);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : "";
  }

  static cp::SessionRecord Session(const std::string& id, int64_t uid, Time at) {
    cp::SessionRecord s;
    s.SessionID = id;
    s.UserID = uid;
    s.ConnectedAt = at;
    s.ClientIP = "198.51.100.7";
    s.ClientVersion = "2.1.0";
    s.OS = "Linux";
    return s;
  }

  // A session the control server redeemed for the node (the evidence has it).
  void Redeemed(const std::string& server, const std::string& id, int64_t uid, Time issued) {
    evSession s;
    s.ID = id;
    s.ServerID = server;
    s.UserID = uid;
    s.Start = issued;
    s.IssuedAt = issued.Unix();
    s.CredentialID = "tk_" + id;
    s.Kind = "ticket";
    s.Redeemed = true;
    ASSERT_FALSE(hub_->sessionEvidence().openLimited(0, 0, 0, s));
  }

  static cp::TunnelRecord Tunnel(const std::string& id, const std::string& session, int64_t uid,
                                 const std::string& proto, const std::string& host, int port) {
    cp::TunnelRecord t;
    t.TunnelID = id;
    t.SessionID = session;
    t.UserID = uid;
    t.Name = "web";
    t.Proto = proto;
    t.Hostname = host;
    t.Port = port;
    t.LocalAddr = "localhost:3000";
    t.StartedAt = SystemClock().Now() - 60s;
    return t;
  }

  // Sends the snapshot in chunks of at most 1 MiB and "snapshot_done"; the
  // answer or the error.
  Result<cp::SnapshotResult> Send(RunningNode& n, const snapshot& s, int announce = -1) {
    std::vector<cp::SnapshotChunk> chunks;
    auto add = [&chunks](auto& items, auto member) {
      for (auto& piece : cp::Chunk(items, 1 << 20)) {
        cp::SnapshotChunk c;
        c.*member = std::move(piece);
        chunks.push_back(std::move(c));
      }
    };
    add(s.sessions, &cp::SnapshotChunk::Sessions);
    add(s.endedSessions, &cp::SnapshotChunk::EndedSessions);
    add(s.tunnels, &cp::SnapshotChunk::Tunnels);
    add(s.ended, &cp::SnapshotChunk::Ended);
    for (size_t i = 0; i < chunks.size(); i++) {
      chunks[i].Seq = static_cast<int>(i + 1);
      Error e = n.node->conn()->Send("snapshot", chunks[i]);
      if (e) return e;
    }
    return Done(n, announce < 0 ? static_cast<int>(chunks.size()) : announce);
  }

  Result<cp::SnapshotResult> Done(RunningNode& n, int chunks) {
    cp::SnapshotDone d;
    d.Chunks = chunks;
    cp::SnapshotResult res;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(Context(), 120s);
    auto conn = n.node->conn();
    Error e = RunCo(conn->Request(c, "snapshot_done", d, &res));
    cancel();
    if (e) return e;
    return res;
  }

  // The close commands the node received, in order, waiting until count
  // have arrived.
  std::vector<testnode::Event> Commands(RunningNode& n, size_t count) {
    auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      std::vector<testnode::Event> out;
      for (const auto& e : n.events.All()) {
        if (e.Event == "request" && (e.Type == "close_tunnel" || e.Type == "close_sessions")) {
          out.push_back(e);
        }
      }
      if (out.size() >= count || std::chrono::steady_clock::now() > end) return out;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Another edge row with a key of its own; the options of its node.
  struct edge {
    std::string id;
    cp::PrivateKey key{};
  };
  edge SecondEdge() {
    edge e;
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    e.key = *k;
    std::swap(key_, e.key);
    e.id = Edge(false, "edge-2");
    std::swap(key_, e.key);
    return e;
  }
  testnode::Options SecondOptions(const edge& e) {
    auto o = NodeOptions(e.id);
    o.key = e.key;
    return o;
  }

  Time now_;
};

TEST(SnapshotBoundsTest, RecordsAreClippedAndAccounted) {
  cp::SessionRecord s;
  s.SessionID = std::string(70, 'a');
  s.CredentialID = std::string(80, 'b');
  s.Kind = std::string(20, 'k');
  s.Proof = std::string(4097, 'p');
  s.ClientIP = std::string(100, '1');
  s.ClientVersion = std::string(300, 'v');
  s.OS = std::string(200, 'o');
  clipSession(s);
  EXPECT_EQ(s.SessionID.size(), 65u);
  EXPECT_FALSE(validRecordID(s.SessionID));
  EXPECT_EQ(s.CredentialID.size(), 65u);
  EXPECT_EQ(s.Kind.size(), 16u);
  EXPECT_EQ(s.Proof, "");
  EXPECT_EQ(sizeOf(s), 256 + 65 + 65 + 16 + 65 + 256 + 128);
  cp::SessionRecord kept;
  kept.Proof = std::string(4096, 'p');
  clipSession(kept);
  EXPECT_EQ(kept.Proof.size(), 4096u);
  cp::TunnelRecord t;
  t.LocalAddr = std::string(2000, 'l');
  t.Hostname = std::string(300, 'h');
  clipTunnel(t);
  EXPECT_EQ(sizeOf(t), 256 + 1020 + 254);
  cp::TunnelEnd e;
  e.TunnelID = "tn_1";
  EXPECT_EQ(sizeOf(e), 100);
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"ses_Ab-9_", true},
                                                                 {std::string(64, 'x'), true},
                                                                 {std::string(65, 'x'), false},
                                                                 {"", false},
                                                                 {"ses.1", false},
                                                                 {"ses 1", false}}) {
    EXPECT_EQ(validRecordID(id), ok) << id;
  }
}

TEST_F(ReconcileTest, ChunkSequencesAndCounts) {
  std::string id = Node();
  StartHub();
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto conn = n->node->conn();
  auto chunk = [](int seq) {
    cp::SnapshotChunk c;
    c.Seq = seq;
    return c;
  };
  // 1, 2, 3 announced as 4: refused with the counts; announced as 3: done.
  for (int seq : {1, 2, 3}) ASSERT_FALSE(conn->Send("snapshot", chunk(seq)));
  auto r = Done(*n, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("snapshot_done: 3 chunks received, 4 announced"));
  for (int seq : {1, 2, 3}) ASSERT_FALSE(conn->Send("snapshot", chunk(seq)));
  r = Done(*n, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Closed, 0);
  // 1, 3 announced as 2: out of sequence.
  for (int seq : {1, 3}) ASSERT_FALSE(conn->Send("snapshot", chunk(seq)));
  r = Done(*n, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("snapshot_done: 2 chunks received, 2 announced"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: incomplete node snapshot; the node retries"));
  // No chunk, announced as 0: an empty snapshot reconciles.
  r = Done(*n, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  // A chunk with Seq 1 after a partial snapshot starts it again.
  for (int seq : {1, 2, 1}) ASSERT_FALSE(conn->Send("snapshot", chunk(seq)));
  r = Done(*n, 1);
  EXPECT_TRUE(r.ok()) << r.error();
  // A body that does not decode.
  cp::SnapshotResult res;
  Error e = RunCo(conn->Request(Context(), "snapshot_done", json::RawJSON{"[1]"}, &res));
  EXPECT_THAT(e.Message(), HasSubstr("snapshot_done: bad body"));
  ASSERT_FALSE(conn->Send("snapshot", json::RawJSON{R"({"seq":"x"})"}));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (hub_->suspiciousCount(id) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(hub_->suspiciousCount(id), 1);
  // The node counts as reconciled and synced.
  auto nc = hub_->connected(id);
  ASSERT_TRUE(nc);
  EXPECT_TRUE(nc->isReady());
  EXPECT_TRUE(nc->synced.load());
}

// The table of one snapshot: what is kept, what is closed and in which
// order, and what the store holds after a flush.
TEST_F(ReconcileTest, SessionsAndTunnelsAreKeptOnlyWithEvidence) {
  std::string id = Node();
  std::string other = "srv_otherotherotherothe";
  int64_t alice = User("alice@example.com");
  int64_t bob = User("bob@example.com");      // suspended
  int64_t carol = User("carol@example.com");  // deleted
  int64_t dave = User("dave@example.com");    // sessions revoked after issue
  ASSERT_FALSE(st_->SetUserStatus(ctx_, bob, "suspended"));
  ASSERT_FALSE(st_->DeleteUser(ctx_, carol));
  ASSERT_FALSE(st_->SetSessionsRevokedAt(ctx_, dave, now_ - 10s));
  // Kill intents: one with a reason, one without, one stale.
  ASSERT_FALSE(st_->PutTunnelKill(ctx_, {"tn_kill1", id, "abuse report", now_ - 3s}));
  ASSERT_FALSE(st_->PutTunnelKill(ctx_, {"tn_kill2", id, "", now_ - 2s}));
  ASSERT_FALSE(st_->PutTunnelKill(ctx_, {"tn_gone", id, "old", now_ - 1s}));
  StartHub();

  // Evidence: redeemed sessions of bob, carol and dave on this node.
  Redeemed(id, "ses_bob", bob, now_ - 100s);
  Redeemed(id, "ses_carol", carol, now_ - 100s);
  Redeemed(id, "ses_dave", dave, now_ - 100s);
  // A lease of another server, and an ended tunnel's lease and record here.
  ASSERT_TRUE(hub_->leases().started(other, now_, "tn_elsewhere", "ses_x", alice, "http",
                                     "x.edge-one.test", 0, false, 0));
  ASSERT_TRUE(hub_->leases().started(id, now_, "tn_done", "ses_old", alice, "http",
                                     "d.edge-one.test", 0, false, 0));
  ASSERT_TRUE(hub_->leases().started(id, now_, "tn_never", "ses_old", alice, "http",
                                     "n.edge-one.test", 0, false, 0));
  OpenRecord(id, "tn_done", alice, now_ - 600s);

  std::string ticket = Credential("t", "tk_one", alice, id, now_ - 20s);
  std::string resume = Credential("r", "rs_one", alice, id, now_ - 20s, 24h);
  snapshot s;
  auto unredeemed = [&](const std::string& sid, const std::string& proof) {
    auto r = Session(sid, alice, now_ - 5s);
    r.Unredeemed = true;
    r.Proof = proof;
    s.sessions.push_back(r);
  };
  unredeemed("ses_t1", ticket);
  unredeemed("ses_t2", ticket);  // a second session on one ticket
  for (int i = 1; i <= 5; i++) unredeemed("ses_r" + std::to_string(i), resume);
  s.sessions.push_back(Session("ses_unknown", alice, now_ - 5s));  // redeemed, no evidence
  s.sessions.push_back(Session("ses_bob", bob, now_ - 100s));
  s.sessions.push_back(Session("ses_carol", carol, now_ - 100s));
  s.sessions.push_back(Session("ses_dave", dave, now_ - 100s));
  s.sessions.push_back(Session("ses_nouser", 0, now_ - 5s));  // refused outright
  s.tunnels = {
      Tunnel("tn_kill1", "ses_t1", alice, "http", "a.edge-one.test", 0),
      Tunnel("tn_kill2", "ses_r1", alice, "http", "b.edge-one.test", 0),
      Tunnel("tn_kill1", "ses_r2", alice, "http", "c.edge-one.test", 0),  // repeated
      Tunnel("tn_off", "ses_t1", alice, "http", "a.other-edge.test", 0),
      Tunnel("tn_port", "ses_t1", alice, "tcp", "", 30000),
      Tunnel("tn_elsewhere", "ses_t1", alice, "http", "e.edge-one.test", 0),
      Tunnel("tn_lost", "ses_unknown", alice, "http", "l.edge-one.test", 0),
  };
  cp::TunnelEnd done;
  done.TunnelID = "tn_done";
  done.UserID = alice;
  done.EndedAt = now_ - 30s;
  done.BytesIn = -5;
  done.BytesOut = (int64_t{1} << 50) + 7;
  done.Requests = 12;
  cp::TunnelEnd never;
  never.TunnelID = "tn_never";
  never.UserID = alice;
  never.NeverStarted = true;
  s.ended = {done, never};

  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto r = Send(*n, s);
  ASSERT_TRUE(r.ok()) << r.error();
  // Closed: three unverified (the second on the ticket, the fifth on the
  // resume credential, the one without evidence), three revoked, two kill
  // intents. Rejected: the one without a user and the three unverified.
  EXPECT_EQ(r->Closed, 8);
  EXPECT_EQ(r->RejectedSessions, 4);

  auto cmds = Commands(*n, 4);
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].Type, "close_tunnel");
  EXPECT_EQ(cmds[0].Body.bytes, R"({"tunnel_id":"tn_kill1","reason":"abuse report"})");
  EXPECT_EQ(cmds[1].Body.bytes,
            R"({"tunnel_id":"tn_kill2","reason":"closed by an administrator"})");
  EXPECT_EQ(cmds[2].Type, "close_sessions");
  cp::CloseSessions unverified, revoked;
  ASSERT_FALSE(json::Unmarshal(cmds[2].Body.bytes, unverified));
  ASSERT_FALSE(json::Unmarshal(cmds[3].Body.bytes, revoked));
  EXPECT_THAT(unverified.SessionIDs, ElementsAre("ses_t2", "ses_r5", "ses_unknown"));
  EXPECT_EQ(unverified.Reason, "Session could not be verified; reconnecting");
  EXPECT_EQ(unverified.UserID, 0);
  EXPECT_THAT(revoked.SessionIDs, ElementsAre("ses_bob", "ses_carol", "ses_dave"));
  EXPECT_EQ(revoked.Reason, "Your agent session was closed by the server.");
  EXPECT_THAT(logs_->Contents(), HasSubstr("snapshot sessions beyond the open-session bounds"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: ignoring a node claim without evidence"));
  EXPECT_GE(hub_->suspiciousCount(id), 3);

  // Leases: the two kept tunnels, the other server's untouched.
  auto leases = hub_->leases().serverLeases(id);
  std::set<std::string> ids;
  for (const auto& l : leases) ids.insert(l.TunnelID);
  EXPECT_EQ(ids, (std::set<std::string>{"tn_kill1", "tn_kill2"}));
  EXPECT_EQ(hub_->leases().get("tn_elsewhere").first.ServerID, other);
  // The evidence: the proven sessions (one ticket, four resume) and the
  // three redeemed ones (closed by the node after the commands).
  EXPECT_TRUE(hub_->sessionEvidence().sessionOn(id, "ses_t1", alice).second);
  EXPECT_FALSE(hub_->sessionEvidence().sessionOn(id, "ses_t2", alice).second);
  EXPECT_TRUE(hub_->sessionEvidence().sessionOn(id, "ses_r4", alice).second);
  EXPECT_FALSE(hub_->sessionEvidence().sessionOn(id, "ses_r5", alice).second);
  EXPECT_EQ(DirTunnels(id).size(), 2u);

  Flush();
  // Stored as not redeemed.
  auto row = st_->GetNodeSession(ctx_, "ses_t1");
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_FALSE(row->Redeemed);
  EXPECT_EQ(row->CredentialID, "tk_one");
  EXPECT_EQ(row->CredentialKind, "ticket");
  EXPECT_EQ(row->ClientIP, "198.51.100.7");
  EXPECT_EQ(row->OS, "linux");
  row = st_->GetNodeSession(ctx_, "ses_r4");
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->CredentialKind, "resume");
  EXPECT_FALSE(st_->GetNodeSession(ctx_, "ses_r5").ok());
  // Kill intents: the two kept tunnels' stay, the stale one is gone.
  auto kills = st_->TunnelKillsForServer(ctx_, id);
  ASSERT_TRUE(kills.ok());
  std::set<std::string> kill_ids;
  for (const auto& k : *kills) kill_ids.insert(k.TunnelID);
  EXPECT_EQ(kill_ids, (std::set<std::string>{"tn_kill1", "tn_kill2"}));
  // Records: the ended one with clamped counters, the kept ones open.
  auto recs = st_->OpenTunnelRecords(ctx_);
  ASSERT_TRUE(recs.ok());
  std::set<std::string> open;
  for (const auto& rec : *recs) open.insert(rec.TunnelID);
  EXPECT_EQ(open, (std::set<std::string>{"tn_kill1", "tn_kill2"}));
  auto list = st_->ListTunnelRecords(ctx_, alice, 100);
  ASSERT_TRUE(list.ok()) << list.error();
  auto got = std::find_if(list->begin(), list->end(),
                          [](const store::TunnelRecord& t) { return t.TunnelID == "tn_done"; });
  ASSERT_NE(got, list->end());
  EXPECT_EQ(got->BytesIn, 0);
  EXPECT_EQ(got->BytesOut, int64_t{1} << 50);
  EXPECT_EQ(got->Requests, 12);
  EXPECT_FALSE(got->Active());
}

TEST_F(ReconcileTest, UnconfirmedTunnelsOverThePlanAcrossServersAreClosedNewestFirst) {
  std::string id = Node();
  store::Plan plan;
  plan.Name = "two";
  plan.Slug = "two";
  plan.MaxTunnels = 2;
  plan.MaxTCPTunnels = 1;
  Error pe = st_->CreatePlan(ctx_, plan);
  ASSERT_FALSE(pe) << pe;
  int64_t u = User("erin@example.com");
  ASSERT_FALSE(st_->SetUserPlan(ctx_, u, plan.ID));
  StartHub();
  // Two confirmed HTTP tunnels on other servers.
  ASSERT_TRUE(hub_->leases().started("srv_aaaaaaaaaaaaaaaaaaaa", now_, "tn_a", "ses_a", u, "http",
                                     "a.other.test", 0, false, 0));
  ASSERT_TRUE(hub_->leases().started("srv_bbbbbbbbbbbbbbbbbbbb", now_, "tn_b", "ses_b", u, "http",
                                     "b.other.test", 0, false, 0));
  Redeemed(id, "ses_e", u, now_ - 50s);
  snapshot s;
  s.sessions.push_back(Session("ses_e", u, now_ - 50s));
  auto t7 = Tunnel("tn_seven", "ses_e", u, "tcp", "", 20007);
  t7.Unconfirmed = true;
  t7.LocalSeq = 7;
  auto t9 = Tunnel("tn_nine", "ses_e", u, "tcp", "", 20009);
  t9.Unconfirmed = true;
  t9.LocalSeq = 9;
  s.tunnels = {t7, t9};
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto r = Send(*n, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Closed, 2);
  EXPECT_EQ(r->RejectedSessions, 0);
  auto cmds = Commands(*n, 2);
  ASSERT_EQ(cmds.size(), 2u);
  const std::string reason = "Plan limit reached: too many tunnels across Quorvane servers.";
  EXPECT_EQ(cmds[0].Body.bytes, R"({"tunnel_id":"tn_nine","reason":")" + reason + "\"}");
  EXPECT_EQ(cmds[1].Body.bytes, R"({"tunnel_id":"tn_seven","reason":")" + reason + "\"}");
}

TEST_F(ReconcileTest, TwelveThousandUnverifiedSessionsGoOutInCommandsOfFiveThousand) {
  std::string id = Node();
  int64_t u = User("frank@example.com");
  StartHub();
  snapshot s;
  for (int i = 0; i < 12001; i++) {
    s.sessions.push_back(Session(fmt::format("ses_{:06d}", i), u, now_ - 5s));
  }
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto r = Send(*n, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Closed, 12001);
  EXPECT_EQ(r->RejectedSessions, 12001);
  auto cmds = Commands(*n, 3);
  ASSERT_EQ(cmds.size(), 3u);
  std::vector<size_t> sizes;
  std::string first, last;
  for (const auto& c : cmds) {
    cp::CloseSessions body;
    ASSERT_FALSE(json::Unmarshal(c.Body.bytes, body));
    EXPECT_EQ(body.Reason, "Session could not be verified; reconnecting");
    EXPECT_EQ(body.UserID, 0);
    sizes.push_back(body.SessionIDs.size());
    if (first.empty()) first = body.SessionIDs.front();
    last = body.SessionIDs.back();
  }
  EXPECT_THAT(sizes, ElementsAre(5000, 5000, 2001));
  EXPECT_EQ(first, "ses_000000");
  EXPECT_EQ(last, "ses_012000");
}

TEST_F(ReconcileTest, AnEmptyFirstSnapshotEndsWhatTheNodeNoLongerHas) {
  std::string id = Node();
  int64_t u = User("gina@example.com");
  StartHub();
  Redeemed(id, "ses_old", u, now_ - 3600s);
  ASSERT_TRUE(hub_->leases().started(id, now_, "tn_old", "ses_old", u, "http", "o.edge-one.test", 0,
                                     false, 0));
  OpenRecord(id, "tn_old", u, now_ - 3600s);
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  // A session redeemed on this connection is not the snapshot's to end.
  auto nc = WaitConnected(id);
  ASSERT_TRUE(nc);
  Redeemed(id, "ses_new", u, nc->connectedAt + 1s);
  store::Plan free_plan;
  free_plan.MaxTunnels = 5;
  free_plan.MaxTCPTunnels = 1;
  ASSERT_TRUE(hub_->leases()
                  .admit(id, &free_plan, SystemClock().Now(), "tn_pending", "ses_new", u, "http",
                         "p.edge-one.test", 0, "")
                  .ok);
  auto r = Send(*n, snapshot{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Closed, 0);
  EXPECT_FALSE(hub_->sessionEvidence().sessionOn(id, "ses_old", u).second);
  EXPECT_TRUE(hub_->sessionEvidence().sessionOn(id, "ses_new", u).second);
  auto leases = hub_->leases().serverLeases(id);
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].TunnelID, "tn_pending");
  EXPECT_EQ(leases[0].State, leaseAdmitted);
  std::vector<std::string> listed;
  for (const auto& si : hub_->dir().ListSessions()) {
    if (si.ServerID == id) listed.push_back(si.ID);
  }
  EXPECT_THAT(listed, ElementsAre("ses_new"));
  Flush();
  auto open = st_->OpenTunnelRecords(ctx_);
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(open->empty());
  auto row = st_->GetNodeSession(ctx_, "ses_old");
  EXPECT_FALSE(row.ok());  // never stored by a redemption here; nothing to end
  EXPECT_TRUE(Commands(*n, 0).empty());
}

TEST_F(ReconcileTest, TheOverlayWinsAndItsOverflowAsksForResyncOnlyWhereAnnounced) {
  std::string id = Node();
  auto second = SecondEdge();
  StartHub();
  auto with = NodeOptions(id);
  with.capabilities = {"resync"};
  auto n1 = Connect(with);
  ASSERT_FALSE(n1->connectErr) << n1->connectErr;
  auto n2 = Connect(SecondOptions(second));
  ASSERT_FALSE(n2->connectErr) << n2->connectErr;
  for (auto* node : {n1.get(), n2.get()}) {
    auto nc = hub_->connected(node == n1.get() ? id : second.id);
    ASSERT_TRUE(nc);
    auto l = recon().link(*nc);
    ASSERT_TRUE(l);
    // 500,000 events noted; the next one overflows.
    {
      std::lock_guard lk(l->mu);
      for (size_t i = 0; i < kOverlayMax; i++) l->overlayS.insert(fmt::format("ses_{}", i));
    }
    cp::Frame f;
    f.Type = "session_closed";
    f.Body.bytes = R"({"session_id":"ses_late"})";
    l->note(*hub_, *nc, "session_closed", f);
    {
      std::lock_guard lk(l->mu);
      EXPECT_TRUE(l->overflow);
      EXPECT_FALSE(l->overlayS.contains("ses_late"));
    }
    auto r = Send(*node, snapshot{});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  auto got = n1->events.Wait("message", 20s, "resync");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body.bytes, R"({"reason":"overlay"})");
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: too many events during a node snapshot; asking for another"));
  // The node without the capability hears nothing (the gate would drop it).
  EXPECT_FALSE(n2->events.Wait("message", 1s, "resync"));
  EXPECT_EQ(hub_->connected(second.id)->gatedDrops(), 0);
}

TEST_F(ReconcileTest, ChunksBeyondTheCountBoundsCloseTheChannel) {
  std::string id = Node();
  StartHub();
  struct Case {
    std::string name;
    int sessions, ended_sessions, tunnels, ended;
    bool refused;
  } cases[] = {
      {"200,000 sessions", 150000, 50000, 0, 0, false},
      {"200,001 sessions", 150000, 50001, 0, 0, true},
      {"200,000 tunnels", 0, 0, 200000, 0, false},
      {"200,001 tunnels", 0, 0, 200001, 0, true},
      {"20,000 ended tunnels", 0, 0, 0, 20000, false},
      {"20,001 ended tunnels", 0, 0, 0, 20001, true},
  };
  for (const auto& c : cases) {
    // Paced under the limiter of attempts per source.
    std::this_thread::sleep_for(250ms);
    auto n = Connect(NodeOptions(id));
    ASSERT_FALSE(n->connectErr) << c.name << n->connectErr;
    snapshot s;
    for (int i = 0; i < c.sessions; i++)
      s.sessions.push_back(Session(fmt::format("s{}", i), 0, now_));
    for (int i = 0; i < c.ended_sessions; i++) {
      s.endedSessions.push_back(Session(fmt::format("e{}", i), 0, now_));
    }
    for (int i = 0; i < c.tunnels; i++) {
      cp::TunnelRecord t;
      t.TunnelID = fmt::format("t{}", i);
      s.tunnels.push_back(std::move(t));
    }
    for (int i = 0; i < c.ended; i++) {
      cp::TunnelEnd e;
      e.TunnelID = fmt::format("t{}", i);
      s.ended.push_back(e);
    }
    auto r = Send(*n, s);
    if (!c.refused) {
      ASSERT_TRUE(r.ok()) << c.name << r.error();
      EXPECT_EQ(r->RejectedSessions, c.sessions + c.ended_sessions) << c.name;
      continue;
    }
    EXPECT_FALSE(r.ok()) << c.name;
    auto closed = n->events.Wait("closed", 60s);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(closed->Code, 4413) << c.name;
    EXPECT_EQ(closed->Reason, "snapshot too large") << c.name;
  }
  EXPECT_THAT(logs_->Contents(), HasSubstr("snapshot_too_large"));
}

// The byte budget and the proof bound, through the hub's own handler (the
// 256 MiB of records would take minutes through a loaded test machine's
// loopback).
TEST_F(ReconcileTest, TheByteBudgetTakesExactly256MiBAndProofsOver4096BytesAreDropped) {
  std::string id = Node();
  StartHub();
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto nc = WaitConnected(id);
  ASSERT_TRUE(nc);
  auto chunk_of = [](int64_t last_proof) {
    // 61,539 sessions of 256 + 10 + 4,096 accounted bytes, and one more
    // that brings the total to 268,435,456 plus (last_proof - 2,072).
    std::string body = R"({"seq":1,"sessions":[)";
    const std::string proof(4096, 'p');
    for (int i = 0; i < 61540; i++) {
      if (i > 0) body += ',';
      body += fmt::format(R"({{"session_id":"s{:09d}","proof":"{}"}})", i,
                          i < 61539 ? proof : std::string(static_cast<size_t>(last_proof), 'p'));
    }
    body += "]}";
    cp::Frame f;
    f.Type = "snapshot";
    f.Body.bytes = std::move(body);
    return f;
  };
  RunCo(recon().onSnapshot(Context(), nc, chunk_of(2072)));
  {
    auto l = recon().link(*nc);
    ASSERT_TRUE(l);
    std::lock_guard lk(l->mu);
    ASSERT_TRUE(l->snap);
    EXPECT_EQ(l->snap->bytes, 268435456);
    EXPECT_EQ(l->snap->sessions.size(), 61540u);
  }
  auto r = Done(*n, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->RejectedSessions, 61540);
  // One byte more closes the channel.
  RunCo(recon().onSnapshot(Context(), nc, chunk_of(2073)));
  auto closed = n->events.Wait("closed", 60s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Code, 4413);
  EXPECT_EQ(closed->Reason, "snapshot too large");
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("The node's snapshot exceeded the reconciliation bounds."));

  // Proofs: 4,096 bytes are kept, 4,097 are dropped.
  std::this_thread::sleep_for(250ms);
  auto m = Connect(NodeOptions(id));
  ASSERT_FALSE(m->connectErr) << m->connectErr;
  nodeConnPtr mc;
  for (int i = 0; i < 200 && (!mc || mc == nc); i++) {
    mc = hub_->connected(id);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(mc && mc != nc);
  cp::SnapshotChunk c;
  c.Seq = 1;
  auto a = Session("ses_a", 1, now_);
  a.Proof = std::string(4096, 'x');
  auto b = Session("ses_b", 1, now_);
  b.Proof = std::string(4097, 'x');
  c.Sessions = {a, b};
  ASSERT_FALSE(m->node->conn()->Send("snapshot", c));
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto l = recon().link(*mc);
    ASSERT_TRUE(l);
    std::lock_guard lk(l->mu);
    if (l->snap && l->snap->sessions.size() == 2) {
      EXPECT_EQ(l->snap->sessions[0].Proof.size(), 4096u);
      EXPECT_EQ(l->snap->sessions[1].Proof, "");
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end);
  }
}

// While one node's 200,000 records are applied (its events held), another
// node's heartbeats are answered.
TEST_F(ReconcileTest, HeartbeatsOfOtherNodesAreAnsweredDuringALargeApply) {
  std::string id = Node();
  auto second = SecondEdge();
  int64_t u = User("hank@example.com");
  StartHub();
  snapshot s;
  for (int i = 0; i < 100000; i++) {
    std::string sid = fmt::format("ses_{:06d}", i);
    Redeemed(id, sid, u, now_ - 60s);
    s.sessions.push_back(Session(sid, u, now_ - 60s));
    s.tunnels.push_back(Tunnel(fmt::format("tn_{:06d}", i), sid, u, "http",
                               fmt::format("h{}.edge-one.test", i), 0));
  }
  auto a = Connect(NodeOptions(id));
  ASSERT_FALSE(a->connectErr) << a->connectErr;
  auto b = Connect(SecondOptions(second));
  ASSERT_FALSE(b->connectErr) << b->connectErr;
  auto nca = WaitConnected(id);
  ASSERT_TRUE(nca);
  auto link = recon().link(*nca);
  ASSERT_TRUE(link);
  auto done = std::async(std::launch::async, [&] { return Send(*a, s); });
  // Once the apply holds the node's events, a heartbeat of the other node
  // is sent and answered before the apply has let go.
  int answered_while_held = 0;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    if (link->applyMu.TryLock()) {
      link->applyMu.Unlock();
      std::this_thread::sleep_for(5ms);
      continue;
    }
    cp::Heartbeat hb;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(Context(), 30s);
    auto conn = b->node->conn();
    Error e = RunCo(conn->Request(c, "heartbeat", hb));
    cancel();
    ASSERT_FALSE(e) << e;
    if (!link->applyMu.TryLock()) {
      answered_while_held++;
    } else {
      link->applyMu.Unlock();
    }
    // Paced like a node's heartbeats, well under the control lane's
    // request rate, so a long apply cannot run the sender into its limit.
    std::this_thread::sleep_for(50ms);
  }
  auto r = done.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Closed, 0);
  EXPECT_GE(answered_while_held, 1);
  EXPECT_EQ(hub_->leases().serverLeases(id).size(), 100000u);
}

// The node's events while its snapshot is in flight are laid over it: a
// "tunnel_ended" after the chunk that still lists the tunnel wins, and a
// "tunnel_started" the hub refused notes nothing.
TEST_F(ReconcileTest, ATunnelEndedDuringTheSnapshotWins) {
  std::string id = Node();
  int64_t u = User("ivan@example.com");
  StartHub();
  ASSERT_TRUE(hub_->hookPoints().messages.contains("tunnel_ended"));
  Redeemed(id, "ses_i", u, now_ - 60s);
  ASSERT_TRUE(
      hub_->leases().started(id, now_, "tn_x", "ses_i", u, "http", "x.edge-one.test", 0, false, 0));
  ASSERT_TRUE(hub_->leases().started("srv_cccccccccccccccccccc", now_, "tn_y", "ses_o", u, "http",
                                     "y.other.test", 0, false, 0));
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto conn = n->node->conn();
  cp::SnapshotChunk c;
  c.Seq = 1;
  c.Sessions = {Session("ses_i", u, now_ - 60s)};
  c.Tunnels = {Tunnel("tn_x", "ses_i", u, "http", "x.edge-one.test", 0)};
  ASSERT_FALSE(conn->Send("snapshot", c));
  cp::TunnelEnd end;
  end.TunnelID = "tn_x";
  end.UserID = u;
  end.EndedAt = SystemClock().Now();
  ASSERT_FALSE(conn->Send("tunnel_ended", end));
  auto y = Tunnel("tn_y", "ses_i", u, "http", "y.edge-one.test", 0);
  ASSERT_FALSE(conn->Send("tunnel_started", y));
  auto r = Done(*n, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Closed, 0);
  EXPECT_FALSE(hub_->leases().get("tn_x").second);
  EXPECT_EQ(hub_->leases().get("tn_y").first.ServerID, "srv_cccccccccccccccccccc");
  EXPECT_TRUE(hub_->leases().serverLeases(id).empty());
}

// A close command the node leaves unanswered is given up after 10 s and
// logged; the next one goes out.
TEST_F(ReconcileTest, AnUnansweredCloseIsLoggedAndTheNextOneSent) {
  std::string id = Node();
  int64_t u = User("jill@example.com");
  ASSERT_FALSE(st_->PutTunnelKill(ctx_, {"tn_k1", id, "first", now_ - 2s}));
  ASSERT_FALSE(st_->PutTunnelKill(ctx_, {"tn_k2", id, "second", now_ - 1s}));
  StartHub();
  Redeemed(id, "ses_j", u, now_ - 60s);
  auto o = NodeOptions(id);
  o.unanswered = {"close_tunnel"};
  auto n = Connect(o);
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  snapshot s;
  s.sessions = {Session("ses_j", u, now_ - 60s)};
  s.tunnels = {Tunnel("tn_k1", "ses_j", u, "http", "k1.edge-one.test", 0),
               Tunnel("tn_k2", "ses_j", u, "http", "k2.edge-one.test", 0)};
  auto r = Send(*n, s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->Closed, 2);
  auto first = std::chrono::steady_clock::now();
  auto cmds = Commands(*n, 1);
  ASSERT_GE(cmds.size(), 1u);
  auto end = first + 60s;
  while (Commands(*n, 0).size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  cmds = Commands(*n, 2);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 9s);
  EXPECT_THAT(cmds[1].Body.bytes, HasSubstr(R"("tunnel_id":"tn_k2")"));
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: close command not answered; the next reconciliation repeats it"));
}

// The tunnels a node held when its last connection went away judge its
// later ended-tunnel claims, even once the leases were released.
// A node that crashed sends no end report for the tunnels it had: the
// records that its next snapshot ends take the counters it last reported in
// "tunnel_stats" (zero only where it reported none).
TEST_F(ReconcileTest, RecordsEndedForTunnelsLostInACrashKeepTheReportedCounters) {
  std::string id = Node();
  int64_t u = User("mona@example.com");
  StartHub();
  struct row {
    std::string tunnel;
    std::optional<cp::TunnelCounter> reported;
    int64_t in, out, requests;
  };
  const std::vector<row> rows{
      {"tn_busy", cp::TunnelCounter{"tn_busy", 31000, 52000, 7, 1}, 31000, 52000, 7},
      {"tn_idle", std::nullopt, 0, 0, 0},
  };
  std::vector<cp::TunnelCounter> reported;
  for (const row& r : rows) {
    OpenRecord(id, r.tunnel, u, now_ - 600s);
    types::TunnelInfo info;
    info.ID = r.tunnel;
    info.SessionID = "ses_crashed";
    info.UserID = u;
    info.Proto = "http";
    info.Hostname = r.tunnel.substr(3) + ".edge-one.test";
    info.StartedAt = now_ - 600s;
    hub_->dir().tunnelStarted(id, info);
    if (r.reported) reported.push_back(*r.reported);
  }
  hub_->dir().counters(id, reported);
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  ASSERT_TRUE(WaitConnected(id));
  auto r = Send(*n, snapshot{});
  ASSERT_TRUE(r.ok()) << r.error();
  Flush();
  auto list = st_->ListTunnelRecords(ctx_, u, 10);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), rows.size());
  for (const row& want : rows) {
    SCOPED_TRACE(want.tunnel);
    auto got = std::find_if(list->begin(), list->end(),
                            [&](const store::TunnelRecord& t) { return t.TunnelID == want.tunnel; });
    ASSERT_NE(got, list->end());
    EXPECT_FALSE(got->Active());
    EXPECT_EQ(got->BytesIn, want.in);
    EXPECT_EQ(got->BytesOut, want.out);
    EXPECT_EQ(got->Requests, want.requests);
  }
}

TEST_F(ReconcileTest, TheTunnelsKnownAtTheLastDisconnectAttributeEndedTunnels) {
  std::string id = Node();
  int64_t u = User("kate@example.com");
  int64_t other = User("liam@example.com");
  StartHub();
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  ASSERT_TRUE(WaitConnected(id));
  ASSERT_TRUE(hub_->leases().started(id, now_, "tn_known", "ses_k", u, "http", "k.edge-one.test", 0,
                                     false, 0));
  OpenRecord(id, "tn_known", u, now_ - 600s);
  // The connection ends; its leases are remembered, then released.
  n.reset();
  auto end = std::chrono::steady_clock::now() + 20s;
  while (hub_->connected(id) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(hub_->connected(id));
  EXPECT_EQ(hub_->leases().releaseServer(id), 1);
  std::this_thread::sleep_for(250ms);
  auto m = Connect(NodeOptions(id));
  ASSERT_FALSE(m->connectErr) << m->connectErr;
  snapshot s;
  cp::TunnelEnd wrong_user;
  wrong_user.TunnelID = "tn_known";
  wrong_user.UserID = other;
  cp::TunnelEnd right;
  right.TunnelID = "tn_known";
  right.UserID = u;
  right.BytesIn = 4096;
  right.EndedAt = now_ - 5s;
  s.ended = {wrong_user, right};
  auto r = Send(*m, s);
  ASSERT_TRUE(r.ok()) << r.error();
  Flush();
  auto list = st_->ListTunnelRecords(ctx_, u, 10);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].Active());
  EXPECT_EQ((*list)[0].BytesIn, 4096);
  // Taken by that reconciliation: a second claim is attributed no more.
  EXPECT_TRUE(recon().takeKnown(id).empty());
}

}  // namespace
}  // namespace qv::cluster
