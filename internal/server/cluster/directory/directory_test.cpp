// The cluster directory and the node reports in one process: the hub on a
// real SQLite file, test nodes of the test node's library over loopback
// sending the four reports and answering (or not) the control server's
// requests. Indexes and owners, a report about another node's tunnel,
// closing a tunnel on an offline, a connected and a silent node (with the
// one resync per node), closing a user's sessions with the stored whole
// seconds, and the push of a user's facts.
#include "internal/server/cluster/directory/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/admission/tickets.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/cluster/hub.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/channel/node.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::HasSubstr;

TEST(DirectoryFunctionsTest, HostPortOfURLAndCeilSecond) {
  struct Case {
    std::string url, proto, host;
    int port;
  } cases[] = {
      {"https://App.Edge.Test", "http", "app.edge.test", 0},
      {"http://app.edge.test:8080", "http", "app.edge.test", 0},
      {"tcp://tcp.edge.test:20001", "tcp", "", 20001},
      {"tcp://[2001:db8::1]:20002", " TCP ", "", 20002},
      {"tcp://tcp.edge.test", "tcp", "", 0},
      {"tcp://tcp.edge.test:x1", "tcp", "", 0},
      {"no scheme.example", "http", "", 0},
      {"", "http", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = hostPortOfURL(c.url, c.proto);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
  Time whole(std::chrono::seconds(1700000000));
  EXPECT_EQ(ceilSecond(whole), whole);
  EXPECT_EQ(ceilSecond(whole + 1ms), whole + 1s);
  EXPECT_EQ(ceilSecond(whole + 999ms), whole + 1s);
}

class DirectoryTest : public HubTest {
 protected:
  // An edge with a key of its own and a TCP range, serving one enabled
  // tunnel domain.
  std::string Node(const std::string& name, const std::string& domain,
                   const std::string& range = "20000-20010") {
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    store::Server s;
    s.Name = name;
    s.Region = "eu";
    s.Role = "edge";
    s.Host = name + ".example.net";
    s.TCPPortRange = range;
    s.PublicKey = cp::FormatPublicKey(cp::PublicOf(*k));
    Error e = st_->CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    keys_[s.ID] = *k;
    store::TunnelDomain d;
    d.Domain = domain;
    d.ServerID = s.ID;
    d.Origin = "api";
    d.DNSProvider = "manual";
    d.Enabled = true;
    e = st_->CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    return s.ID;
  }
  // An agent session on the node as a redemption opens it.
  void Session(const std::string& server, const std::string& id, int64_t user,
               const std::string& domain, Time start = {}) {
    evSession e;
    e.ID = id;
    e.ServerID = server;
    e.UserID = user;
    e.Start = start == Time{} ? hub_->now() - 1min : start;
    e.Kind = "ticket";
    e.CredentialID = "tk_" + id;
    e.Domain = domain;
    e.Email = "user" + std::to_string(user) + "@example.com";
    e.ClientIP = "198.51.100.7";
    e.Version = "3.1.0";
    e.OS = "linux";
    e.Redeemed = true;
    ASSERT_FALSE(hub_->sessionEvidence().openLimited(0, 0, 0, e));
    hub_->dir().sessionOpened(e);
  }
  std::unique_ptr<RunningNode> Up(const std::string& id, testnode::Options o) {
    auto n = Connect(std::move(o));
    EXPECT_FALSE(n->connectErr) << n->connectErr;
    // Every test talks through the node: without it there is nothing to see.
    if (!n->node || !WaitConnected(id)) {
      ADD_FAILURE() << "node " << id << " did not connect";
      std::abort();
    }
    return n;
  }
  testnode::Options Opts(const std::string& id, std::vector<std::string> caps = {}) {
    testnode::Options o = NodeOptions(id);
    o.key = keys_[id];
    o.capabilities = std::move(caps);
    return o;
  }
  static cp::TunnelRecord Record(const std::string& id, const std::string& session, int64_t user,
                                 const std::string& proto, const std::string& host, int port) {
    cp::TunnelRecord r;
    r.TunnelID = id;
    r.SessionID = session;
    r.UserID = user;
    r.Name = "web\x01";
    r.Proto = proto;
    r.Hostname = host;
    r.Port = port;
    r.LocalAddr = "localhost:3000";
    r.ClientIP = "not an address";
    r.StartedAt = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
    return r;
  }
  // Waits until cond holds (reports are one-way: nothing answers them).
  template <class F>
  bool Eventually(F cond, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  std::vector<store::TunnelKill> Kills(const std::string& server) {
    auto k = st_->TunnelKillsForServer(ctx_, server);
    EXPECT_TRUE(k.ok()) << k.error();
    return k.ok() ? *k : std::vector<store::TunnelKill>{};
  }
  std::optional<types::TunnelInfo> Listed(const std::string& id) {
    for (auto& t : hub_->Directory()->ListTunnels()) {
      if (t.ID == id) return t;
    }
    return std::nullopt;
  }
  // The requests of one type a node has received.
  static std::vector<testnode::Event> Requests(RunningNode& n, const std::string& type) {
    std::vector<testnode::Event> out;
    for (auto& e : n.events.All()) {
      if (e.Event == "request" && e.Type == type) out.push_back(e);
    }
    return out;
  }

  std::map<std::string, cp::PrivateKey> keys_;
};

TEST_F(DirectoryTest, ReportsFillAndIndexTheDirectoryAndTheStore) {
  std::string a = Node("edge-a", "a.edge.test");
  std::string b = Node("edge-b", "b.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  Session(a, "ses_a1", u, "a.edge.test");
  auto na = Up(a, Opts(a));
  auto& dir = hub_->dir();

  // HTTP, TCP within the range and TCP outside it.
  ASSERT_FALSE(
      na->node->TunnelStarted(Record("tn_web", "ses_a1", u, "http", "App.A.Edge.Test.", 0)));
  ASSERT_FALSE(na->node->TunnelStarted(Record("tn_tcp", "ses_a1", u, " TCP ", "", 20005)));
  ASSERT_FALSE(na->node->TunnelStarted(Record("tn_far", "ses_a1", u, "tcp", "", 30000)));
  ASSERT_TRUE(Eventually([&] { return dir.tunnelServer("tn_tcp").found; }));
  auto web = Listed("tn_web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->ServerID, a);
  EXPECT_EQ(web->Hostname, "app.a.edge.test");
  EXPECT_EQ(web->PublicURL, "http://app.a.edge.test");  // the node said "http", no port
  EXPECT_EQ(web->Name, "web");
  EXPECT_EQ(web->ClientIP, "198.51.100.7");  // the session's, the report's did not read
  EXPECT_EQ(web->ClientVersion, "3.1.0");
  EXPECT_EQ(web->UserEmail, "user" + std::to_string(u) + "@example.com");
  auto tcp = Listed("tn_tcp");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->PublicURL, "tcp://tcp.a.edge.test:20005");
  EXPECT_EQ(dir.HostnameOwner("APP.a.edge.test."), u);
  EXPECT_EQ(dir.PortOwner(20005), u);
  // Outside the port range: refused by the claim check, so never listed
  // (the reports that came after tn_tcp's may still be on their way).
  EXPECT_TRUE(Eventually([&] { return hub_->suspiciousCount(a) >= 1; }));
  EXPECT_FALSE(dir.tunnelServer("tn_far").found);

  // Counters, clamped.
  cp::TunnelStats stats;
  stats.Items = std::vector<cp::TunnelCounter>{{"tn_web", 10, -5, int64_t{1} << 60, 3},
                                               {"tn_unknown", 1, 1, 1, 1}};
  ASSERT_FALSE(na->node->TunnelStats(stats));
  ASSERT_TRUE(Eventually([&] { return Listed("tn_web")->BytesIn == 10; }));
  web = Listed("tn_web");
  EXPECT_EQ(web->BytesOut, 0);
  EXPECT_EQ(web->Requests, kMaxNodeCounter);
  EXPECT_EQ(web->ActiveConns, 3);

  // The sessions list counts the node's tunnels.
  auto sessions = dir.ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, "ses_a1");
  EXPECT_EQ(sessions[0].Tunnels, 2);
  EXPECT_EQ(sessions[0].ServerID, a);

  // The store got the records through the writer.
  Flush();
  auto open = st_->OpenTunnelRecords(ctx_);
  ASSERT_TRUE(open.ok()) << open.error();
  ASSERT_EQ(open->size(), 2u);
  for (const auto& r : *open) {
    EXPECT_EQ(r.ServerID, a);
    EXPECT_EQ(r.SessionID, "ses_a1");
  }

  // Another node reporting a's tunnel ID changes nothing; nor does its
  // snapshot.
  Session(b, "ses_b1", u, "b.edge.test");
  auto nb = Up(b, Opts(b));
  int64_t before = hub_->suspiciousCount(b);
  ASSERT_FALSE(nb->node->TunnelStarted(Record("tn_web", "ses_b1", u, "http", "x.b.edge.test", 0)));
  ASSERT_TRUE(Eventually([&] { return hub_->suspiciousCount(b) > before; }));
  EXPECT_EQ(dir.tunnelServer("tn_web").server, a);
  types::TunnelInfo stolen = *Listed("tn_web");
  stolen.Hostname = "x.b.edge.test";
  dir.replaceServer(b, {}, {stolen});
  EXPECT_EQ(dir.tunnelServer("tn_web").server, a);
  EXPECT_EQ(dir.HostnameOwner("app.a.edge.test"), u);
  EXPECT_FALSE(dir.HostnameOwner("x.b.edge.test"));
  // b's tunnel_ended for it is dropped silently.
  cp::TunnelEnd end;
  end.TunnelID = "tn_web";
  end.UserID = u;
  ASSERT_FALSE(nb->node->TunnelEnded(end));

  // Moving a tunnel to a new host moves its index entry.
  ASSERT_FALSE(
      na->node->TunnelStarted(Record("tn_web", "ses_a1", u, "http", "new.a.edge.test", 0)));
  ASSERT_TRUE(Eventually([&] { return dir.HostnameOwner("new.a.edge.test").has_value(); }));
  EXPECT_FALSE(dir.HostnameOwner("app.a.edge.test"));

  // a's end: the future end time becomes now, negative counters 0.
  end.EndedAt = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now() + 1h);
  end.BytesIn = -7;
  end.BytesOut = 99;
  ASSERT_FALSE(na->node->TunnelEnded(end));
  // Never started: lease and entry go, nothing is written.
  cp::TunnelEnd never;
  never.TunnelID = "tn_tcp";
  never.UserID = u;
  never.NeverStarted = true;
  ASSERT_FALSE(na->node->TunnelEnded(never));
  ASSERT_TRUE(Eventually([&] { return !dir.tunnelServer("tn_tcp").found; }));
  EXPECT_FALSE(dir.tunnelServer("tn_web").found);
  EXPECT_FALSE(hub_->leases().get("tn_web").second);
  EXPECT_FALSE(dir.PortOwner(20005));
  Flush();
  open = st_->OpenTunnelRecords(ctx_);
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);  // tn_tcp's record stays open: it never started
  EXPECT_EQ((*open)[0].TunnelID, "tn_tcp");

  // session_closed: the evidence closes and the store ends the session row
  // (none was inserted here, so only the directory entry is checked).
  cp::SessionClosed sc;
  sc.SessionID = "ses_a1";
  sc.UserID = u;
  ASSERT_FALSE(na->node->SessionClosed(sc));
  // (b's session went with b's empty snapshot above.)
  ASSERT_TRUE(Eventually([&] { return dir.ListSessions().empty(); }));
  EXPECT_FALSE(hub_->sessionEvidence().sessionOn(a, "ses_a1", u).second);

  // Malformed reports are counted, never answered.
  before = hub_->suspiciousCount(a);
  ASSERT_FALSE(
      na->node->conn()->Send("tunnel_started", json::RawJSON{R"({"tunnel_id":"bad id!"})"}));
  ASSERT_FALSE(na->node->conn()->Send("session_closed", json::RawJSON{"[1]"}));
  ASSERT_TRUE(Eventually([&] { return hub_->suspiciousCount(a) >= before + 2; }));
}

TEST_F(DirectoryTest, PublicURLsFollowTheNodesSchemeAndPort) {
  std::string a = Node("edge-a", "a.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  Session(a, "ses_1", u, "a.edge.test");
  testnode::Options o = Opts(a);
  o.hello.emplace_back("public_scheme", testnode::ValueOf("http"));
  o.hello.emplace_back("public_port", testnode::ValueOf("8080"));
  auto n = Up(a, o);
  ASSERT_FALSE(n->node->TunnelStarted(Record("tn_1", "ses_1", u, "http", "w.a.edge.test", 0)));
  ASSERT_TRUE(Eventually([&] { return Listed("tn_1").has_value(); }));
  EXPECT_EQ(Listed("tn_1")->PublicURL, "http://w.a.edge.test:8080");
}

TEST_F(DirectoryTest, CloseTunnelStoresTheIntentAndTalksToTheHolder) {
  std::string a = Node("edge-a", "a.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  std::mutex mu;
  std::vector<std::string> resyncs;
  hub_->hookPoints().requestResync = [&](const nodeConnPtr& c, const std::string& reason) {
    std::lock_guard lk(mu);
    resyncs.push_back(c->ID() + " " + reason);
  };
  auto resync_count = [&] {
    std::lock_guard lk(mu);
    return resyncs.size();
  };
  auto& dir = hub_->dir();
  // The awaitable form, which waits for the holder's answer.
  auto close = [&](const std::string& id, const std::string& reason) {
    return RunCo(dir.CloseTunnelAsync(id, reason));
  };

  // Unknown anywhere: not found, nothing stored.
  EXPECT_TRUE(Is(close("tn_nowhere", ""), tunnel::ErrTunnelNotFound));
  EXPECT_TRUE(Kills(a).empty());

  // The holder is offline (its tunnel known from the store at start): the
  // intent is stored and the close succeeds.
  store::TunnelRecord rec;
  rec.TunnelID = "tn_off";
  rec.UserID = u;
  rec.Proto = "http";
  rec.PublicURL = "https://off.a.edge.test";
  rec.ServerID = a;
  rec.SessionID = "ses_gone";
  rec.StartedAt = hub_->now() - 1h;
  dir.tunnelFromRecord(rec);
  EXPECT_EQ(dir.HostnameOwner("off.a.edge.test"), u);
  EXPECT_FALSE(close("tn_off", ""));
  auto kills = Kills(a);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].TunnelID, "tn_off");
  EXPECT_EQ(kills[0].Reason, "closed by an administrator");
  EXPECT_TRUE(dir.tunnelServer("tn_off").found);  // until the node deals with it

  // Connected and answering "found": false: entry, lease and intent go.
  Session(a, "ses_1", u, "a.edge.test");
  testnode::Options o = Opts(a);
  o.answers["close_tunnel"] = json::RawJSON{R"({"found":false})"};
  auto n = Up(a, o);
  ASSERT_FALSE(n->node->TunnelStarted(Record("tn_1", "ses_1", u, "http", "one.a.edge.test", 0)));
  ASSERT_TRUE(Eventually([&] { return dir.tunnelServer("tn_1").found; }));
  std::string long_reason(300, 'r');
  EXPECT_TRUE(Is(close("tn_1", long_reason), tunnel::ErrTunnelNotFound));
  EXPECT_FALSE(dir.tunnelServer("tn_1").found);
  EXPECT_FALSE(hub_->leases().get("tn_1").second);
  kills = Kills(a);
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].TunnelID, "tn_off");
  auto asked = Requests(*n, "close_tunnel");
  ASSERT_EQ(asked.size(), 1u);
  cp::CloseTunnel order;
  ASSERT_FALSE(json::Unmarshal(asked[0].Body.bytes, order));
  EXPECT_EQ(order.TunnelID, "tn_1");
  EXPECT_EQ(order.Reason, long_reason);  // sent whole
  EXPECT_EQ(resync_count(), 0u);
  n.reset();

  // Connected and "found": true: success; the intent stays until the node
  // reports the end or its snapshot shows it gone.
  o.answers["close_tunnel"] = json::RawJSON{R"({"found":true})"};
  n = Up(a, o);
  ASSERT_FALSE(n->node->TunnelStarted(Record("tn_2", "ses_1", u, "http", "two.a.edge.test", 0)));
  ASSERT_TRUE(Eventually([&] { return dir.tunnelServer("tn_2").found; }));
  EXPECT_FALSE(close("tn_2", long_reason));
  kills = Kills(a);
  ASSERT_EQ(kills.size(), 2u);
  for (const auto& k : kills) {
    if (k.TunnelID == "tn_2") {
      EXPECT_EQ(k.Reason, std::string(200, 'r'));  // stored cut
    }
  }
  EXPECT_EQ(resync_count(), 0u);
  n.reset();

  // Silent: success, and one snapshot asked for however many closes stay
  // unconfirmed before it comes.
  o.answers.clear();
  o.unanswered = {"close_tunnel"};
  n = Up(a, o);
  ASSERT_FALSE(n->node->TunnelStarted(Record("tn_3", "ses_1", u, "http", "three.a.edge.test", 0)));
  ASSERT_FALSE(n->node->TunnelStarted(Record("tn_4", "ses_1", u, "http", "four.a.edge.test", 0)));
  ASSERT_TRUE(Eventually([&] { return dir.tunnelServer("tn_4").found; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(close("tn_3", ""));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(close("tn_4", ""));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(resyncs.size(), 1u);
    EXPECT_EQ(resyncs[0], a + " close_tunnel");
  }
  EXPECT_TRUE(dir.resyncPending(a));
  EXPECT_EQ(Kills(a).size(), 4u);
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: close_tunnel not confirmed; requesting a snapshot"));
  // Its snapshot settles the resync; the next unconfirmed close asks again.
  dir.replaceServer(a, {}, dir.nodeTunnels([&](const dirTunnel& e) { return e.server == a; }));
  EXPECT_FALSE(dir.resyncPending(a));
  EXPECT_FALSE(close("tn_3", ""));
  EXPECT_EQ(resync_count(), 2u);
  n.reset();

  // A reply without a body confirms nothing either: the entry and the
  // intent stay, and the new connection is asked for its snapshot.
  o.unanswered.clear();
  n = Up(a, o);
  EXPECT_FALSE(close("tn_3", ""));
  EXPECT_TRUE(dir.tunnelServer("tn_3").found);
  EXPECT_EQ(resync_count(), 3u);
}

// The synchronous closes run on the service layer's pool threads: they
// answer once the close is durable and never wait for a node, so a burst of
// more closes than the blocking pool has threads (32), against a node that
// never answers, leaves the pool free; what the node does not confirm is
// dealt with when its requests run out.
TEST_F(DirectoryTest, ABurstOfSynchronousClosesHoldsNoPoolThreadForTheNodes) {
  std::string a = Node("edge-a", "a.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  constexpr int kBurst = 48;
  std::atomic<int> returned{0};
  std::mutex mu;
  std::vector<int> returned_at_resync;
  hub_->hookPoints().requestResync = [&](const nodeConnPtr&, const std::string&) {
    std::lock_guard lk(mu);
    returned_at_resync.push_back(returned.load());
  };
  Session(a, "ses_1", u, "a.edge.test");
  testnode::Options o = Opts(a);
  o.unanswered = {"close_tunnel", "close_sessions"};
  auto n = Up(a, o);
  auto& dir = hub_->dir();
  auto id = [](int i) { return "tn_" + std::to_string(i); };
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_FALSE(n->node->TunnelStarted(
        Record(id(i), "ses_1", u, "http", "h" + std::to_string(i) + ".a.edge.test", 0)));
  }
  ASSERT_TRUE(Eventually([&] { return dir.tunnelServer(id(kBurst - 1)).found; }));

  std::vector<std::future<Error>> closes;
  for (int i = 0; i < kBurst; ++i) {
    closes.push_back(asio::co_spawn(TestRuntime()->executor(), Blocking([&, i] {
                                      Error e = dir.CloseTunnel(id(i), "");
                                      ++returned;
                                      return e;
                                    }),
                                    asio::use_future));
  }
  auto sessions =
      asio::co_spawn(TestRuntime()->executor(),
                     Blocking([&] { return dir.CloseUserSessions(u, "bye"); }), asio::use_future);
  for (auto& f : closes) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  ASSERT_EQ(sessions.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sessions.get(), 0);  // the own edge's; the node's are on their way
  EXPECT_EQ(RunCo(Blocking([] { return 7; })), 7);
  EXPECT_EQ(Kills(a).size(), static_cast<size_t>(kBurst));
  // The node's channel takes the requests in turn: what it sits on holds the
  // rest until their limit.
  EXPECT_TRUE(Eventually([&] { return !Requests(*n, "close_tunnel").empty(); }));

  // The node sat on every request: once they run out, one snapshot is asked,
  // after every close had answered.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !returned_at_resync.empty();
  }));
  EXPECT_TRUE(Eventually([&] {
    return logs_->Contents().find("cluster: close_sessions not answered") != std::string::npos;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(returned_at_resync, std::vector<int>{kBurst});
  EXPECT_TRUE(dir.tunnelServer(id(0)).found);  // until the node deals with the intent
}

// The holder's answer to a synchronous close is dealt with when it comes:
// a tunnel it does not have leaves the directory, the leases and the store.
TEST_F(DirectoryTest, ASynchronousCloseSettlesWhenTheHolderAnswers) {
  std::string a = Node("edge-a", "a.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  Session(a, "ses_1", u, "a.edge.test");
  testnode::Options o = Opts(a);
  o.answers["close_tunnel"] = json::RawJSON{R"({"found":false})"};
  o.answers["close_sessions"] = json::RawJSON{R"({"closed":2})"};
  auto n = Up(a, o);
  auto& dir = hub_->dir();
  ASSERT_FALSE(n->node->TunnelStarted(Record("tn_1", "ses_1", u, "http", "one.a.edge.test", 0)));
  ASSERT_TRUE(Eventually([&] { return dir.tunnelServer("tn_1").found; }));
  EXPECT_FALSE(RunCo(Blocking([&] { return dir.CloseTunnel("tn_1", ""); })));
  EXPECT_TRUE(Eventually([&] {
    return !dir.tunnelServer("tn_1").found && !hub_->leases().get("tn_1").second &&
           Kills(a).empty();
  }));
  EXPECT_EQ(RunCo(Blocking([&] { return dir.CloseUserSessions(u, ""); })), 0);
  EXPECT_TRUE(Eventually([&] { return Requests(*n, "close_sessions").size() == 1; }));
  EXPECT_EQ(Requests(*n, "close_tunnel").size(), 1u);
}

TEST_F(DirectoryTest, CloseUserSessionsStoresWholeSecondsAndAddsTheNodesCount) {
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1700006400)));  // 00:00:00.000 of a day
  std::string a = Node("edge-a", "a.edge.test");
  int64_t u1 = User("one@example.com");
  int64_t u2 = User("two@example.com");
  int64_t lonely = User("three@example.com");
  StartHub(&clock);
  Session(a, "ses_1", u1, "a.edge.test");
  Session(a, "ses_2", u2, "a.edge.test");
  testnode::Options o = Opts(a, {"user_update"});
  o.answers["close_sessions"] = json::RawJSON{R"({"closed":2})"};
  auto n = Up(a, o);
  auto& dir = hub_->dir();

  struct Case {
    int64_t user;
    std::chrono::milliseconds at;
    int64_t stored;  // Unix seconds
    int count;
  } cases[] = {
      {u1, 0ms, 1700006400, 2},
      {u2, 1ms, 1700006401, 2},
      {lonely, 0ms, 1700006400, 0},  // no node holds the user: the own edge's count
  };
  for (const auto& c : cases) {
    clock.Set(Time(std::chrono::seconds(1700006400)) + c.at);
    EXPECT_EQ(RunCo(dir.CloseUserSessionsAsync(c.user, "")), c.count) << c.user;
    auto got = st_->GetUser(ctx_, c.user);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->SessionsRevokedAt, Time(std::chrono::seconds(c.stored))) << c.user;
    EXPECT_EQ(hub_->users()->peek(c.user).first.RevokedAt, Time(std::chrono::seconds(c.stored)));
  }
  auto asked = Requests(*n, "close_sessions");
  ASSERT_EQ(asked.size(), 2u);
  cp::CloseSessions order;
  ASSERT_FALSE(json::Unmarshal(asked[1].Body.bytes, order));
  EXPECT_EQ(order.UserID, u2);
  EXPECT_EQ(order.RevokedBefore, Time(std::chrono::seconds(1700006401)));
  EXPECT_EQ(order.Reason, "Your agent session was closed by the server.");
  EXPECT_TRUE(order.SessionIDs.empty());
  // The revocation went out as "user_update" first.
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : n->events.All()) {
      if (e.Type != "user_update") continue;
      cp::UserUpdate up;
      if (!json::Unmarshal(e.Body.bytes, up) && up.UserID == u2 &&
          up.SessionsRevokedAt == Time(std::chrono::seconds(1700006401)))
        return true;
    }
    return false;
  }));
}

TEST_F(DirectoryTest, ASilentNodeDoesNotHoldCloseUserSessionsPastItsLimit) {
  std::string a = Node("edge-a", "a.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  Session(a, "ses_1", u, "a.edge.test");
  testnode::Options o = Opts(a);
  o.unanswered = {"close_sessions"};
  auto n = Up(a, o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCo(hub_->dir().CloseUserSessionsAsync(u, "bye")), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 8s);
  EXPECT_THAT(
      logs_->Contents(),
      HasSubstr(
          "cluster: close_sessions not answered; the node applies the revocation at reconnect"));
}

TEST_F(DirectoryTest, PushUserReachesTheNodesHoldingTheUserThroughTheGate) {
  std::string a = Node("edge-a", "a.edge.test");
  std::string b = Node("edge-b", "b.edge.test");
  std::string c = Node("edge-c", "c.edge.test");
  int64_t u = User("one@example.com");
  int64_t unseen = 999999;
  StartHub();
  Session(a, "ses_1", u, "a.edge.test");
  Session(b, "ses_2", u, "b.edge.test");
  auto na = Up(a, Opts(a, {"user_update"}));
  auto nb = Up(b, Opts(b));  // did not announce "user_update"
  auto nc = Up(c, Opts(c, {"user_update"}));
  std::vector<int64_t> changed;
  hub_->hookPoints().userChanged.push_back([&](int64_t id) { changed.push_back(id); });
  hub_->ticketAudiences = [&](int64_t id, Time) {
    return id == u ? std::vector<std::string>{c, a} : std::vector<std::string>{};
  };
  hub_->pushUser(u);
  hub_->pushUser(unseen);  // not cached: nothing at all
  ASSERT_TRUE(na->events.Wait("message", 20s, "user_update"));
  ASSERT_TRUE(nc->events.Wait("message", 20s, "user_update"));
  EXPECT_EQ(changed, std::vector<int64_t>{u});
  EXPECT_EQ(hub_->connected(b)->gatedDrops(), 1);
  int on_a = 0;
  for (auto& e : na->events.All()) on_a += e.Type == "user_update";
  EXPECT_EQ(on_a, 1);  // once, though a holds both a session and a ticket
}

// A node that redeemed a credential of the user, or was sent the user's
// facts, may still cache the user once the session and the ticket are gone:
// a later change reaches it too, and its next sync sends the user again.
TEST_F(DirectoryTest, PushUserReachesNodesThatMayStillCacheTheUser) {
  std::string a = Node("edge-a", "a.edge.test");
  std::string b = Node("edge-b", "b.edge.test");
  std::string c = Node("edge-c", "c.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  auto na = Up(a, Opts(a, {"user_update"}));
  auto nb = Up(b, Opts(b, {"user_update"}));
  // a redeemed a credential of the user before; b only saw a push, while
  // the user had a ticket for it; c never held the user.
  (void)hub_->admission().issuer().redeemOK(u, a, "", "");
  hub_->ticketAudiences = [&](int64_t id, Time) {
    return id == u ? std::vector<std::string>{b} : std::vector<std::string>{};
  };
  hub_->pushUser(u);
  ASSERT_TRUE(nb->events.Wait("message", 20s, "user_update"));
  hub_->ticketAudiences = nullptr;  // the tickets expired
  auto nc = Up(c, Opts(c, {"user_update"}));
  auto count = [](auto& n) {
    int k = 0;
    for (auto& e : n->events.All()) k += e.Type == "user_update";
    return k;
  };
  int before_a = count(na), before_b = count(nb);
  hub_->pushUser(u);
  EXPECT_TRUE(Eventually([&] { return count(na) > before_a && count(nb) > before_b; }));
  EXPECT_EQ(count(nc), 0);
  std::vector<std::string> held{a, b};
  std::sort(held.begin(), held.end());
  EXPECT_EQ(hub_->holders().serversOf(u, hub_->now()), held);
  EXPECT_TRUE(hub_->holders().serversOf(u, hub_->now() + userHolders::kHold).empty());
}

TEST_F(DirectoryTest, TheReconcilerIsAskedOnceAndItsSnapshotSettlesTheAsk) {
  // The node synchronisation's extension, as the application installs it.
  extensions_ = {installParts};
  std::string a = Node("edge-a", "a.edge.test");
  int64_t u = User("one@example.com");
  StartHub();
  Session(a, "ses_1", u, "a.edge.test");
  testnode::Options o = Opts(a, {"resync"});
  o.unanswered = {"close_tunnel"};
  auto n = Up(a, o);
  auto& dir = hub_->dir();
  for (const char* id : {"tn_1", "tn_2"}) {
    ASSERT_FALSE(n->node->TunnelStarted(
        Record(id, "ses_1", u, "http",
               std::string(id) == "tn_1" ? "one.a.edge.test" : "two.a.edge.test", 0)));
  }
  ASSERT_TRUE(Eventually([&] { return dir.tunnelServer("tn_2").found; }));
  EXPECT_FALSE(RunCo(dir.CloseTunnelAsync("tn_1", "")));
  EXPECT_FALSE(RunCo(dir.CloseTunnelAsync("tn_2", "")));
  auto resync = n->events.Wait("message", 20s, "resync");
  ASSERT_TRUE(resync);
  EXPECT_EQ(resync->Body.bytes, R"({"reason":"close_tunnel"})");
  int asked = 0;
  for (auto& e : n->events.All()) asked += e.Type == "resync";
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(dir.resyncPending(a));

  // The node's (empty) snapshot answers the ask.
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(Context(), 20s);
  json::RawJSON done{R"({"chunks":0})"};
  json::RawJSON reply;
  Error e = RunCo(n->node->conn()->Request(c, "snapshot_done", done, &reply));
  cancel();
  ASSERT_FALSE(e) << e;
  EXPECT_TRUE(Eventually([&] { return !dir.resyncPending(a); }));
}

TEST_F(DirectoryTest, CountsComeFromTheNodesLastHeartbeats) {
  std::string a = Node("edge-a", "a.edge.test");
  std::string b = Node("edge-b", "b.edge.test");
  StartHub();
  auto na = Up(a, Opts(a));
  auto nb = Up(b, Opts(b));
  auto& dir = hub_->dir();
  EXPECT_EQ(dir.Stats(), types::DirectoryStats{});  // no heartbeat yet
  auto beat = [](testnode::Node& n, int sessions, int http, int tcp) {
    cp::Heartbeat hb;
    hb.SentAt = SystemClock().Now();
    hb.Sessions = sessions;
    hb.HTTPTunnels = http;
    hb.TCPTunnels = tcp;
    cp::HeartbeatAck ack;
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(Context(), 20s);
    Error e = RunCo(n.conn()->Request(c, "heartbeat", hb, &ack));
    cancel();
    EXPECT_FALSE(e) << e;
  };
  beat(*na->node, 3, 2, 1);
  beat(*nb->node, -4, 5, 0);  // negative counts add nothing
  types::DirectoryStats want{3, 7, 1};
  EXPECT_EQ(dir.Stats(), want);
  types::DirectoryStats of_b{0, 5, 0};
  EXPECT_EQ(dir.ServerTunnelStats(b), of_b);
  EXPECT_EQ(dir.ServerTunnelStats("srv_main"), types::DirectoryStats{});  // no registry here
  nb.reset();
  ASSERT_TRUE(Eventually([&] { return !hub_->connected(b); }));
  EXPECT_EQ(dir.ServerTunnelStats(b), types::DirectoryStats{});
  types::DirectoryStats only_a{3, 2, 1};
  EXPECT_EQ(dir.Stats(), only_a);
}

}  // namespace
}  // namespace qv::cluster
