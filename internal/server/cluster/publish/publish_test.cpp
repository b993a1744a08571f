/*
 * Checks how the control server decides what a node should hold and how it delivers that. The
 * first tests call the pure parts directly: domain sets, forwarding addresses, reservation chunks,
 * remembered sets and the push log. The rest use a fixture that fills a store, starts a hub,
 * connects a test node and compares the messages the node received, in order and in number. Store
 * rows for the initial sync are created before the node connects, and the substitute certificate,
 * move and seed sources go in after the hub starts but before the node syncs. Later changes reach
 * the node through a publisher, which works in cycles that a test can wake and count.
 */
#include "internal/server/cluster/publish/publish.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/ops/ops.h"

namespace qv::cluster {
namespace {

using hubtest::HubTest;
using hubtest::RunCo;
using hubtest::RunningNode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace cp = clusterproto;
using namespace std::chrono_literals;

// The error of a failed parse comes back through the Result, so a test must check ok() before it
// reads the value.
template <class T>
Result<T> Decode(const json::RawJSON& raw) {
  T out;
  if (Error e = json::Unmarshal(raw.bytes, out)) return e;
  return out;
}

// ---- The node domain set ----------------------------------------------------------------

store::TunnelDomain Row(std::string id, std::string name, std::string server,
                        std::string serving = "", bool moving = false) {
  // `server` is the server the row assigns the domain to. `serving` names a different server that
  // still answers for it, and an empty string means that no such server exists. A moving row gets
  // a fixed start time, so results don't depend on the wall clock.
  store::TunnelDomain r;
  r.ID = std::move(id);
  r.Domain = std::move(name);
  r.ServerID = std::move(server);
  r.ServingServerID = std::move(serving);
  r.Enabled = true;
  if (moving) r.MoveStartedAt = Time::FromUnix(1700000000);
  return r;
}

// One row of the move table: the node asking, the move record it can see, and whether the flip has
// happened. An empty `want` means that the node must not get the domain at all, which differs from
// getting it with Serving false.
struct setCase {
  const char* what;
  std::string node;
  std::optional<moveView> move;
  bool flipped;
  // Expected record of the moving domain "d.test": absent, or serving and
  // forward.
  std::optional<std::pair<bool, std::string>> want;
};

// Runs the same move from the view of the old server, the target and an uninvolved third server.
// Before the flip the target forwards to the old server. After it the old server forwards to the
// target, while an unforced target still serves with the old server as its forward peer. A forced
// move leaves the target without a forward peer in both phases.
TEST(NodeDomainSet, MoveRows) {
  // d.test moves from srv_a to srv_b.
  std::vector<setCase> cases = {
      {"old server before the flip", "srv_a", moveView{"srv_a", false}, false, {{true, ""}}},
      {"target before the flip", "srv_b", moveView{"srv_a", false}, false, {{false, "peer-srv_a"}}},
      {"forced target before the flip", "srv_b", moveView{"srv_a", true}, false, {{false, ""}}},
      {"third server before the flip", "srv_c", moveView{"srv_a", false}, false, std::nullopt},
      {"target after the flip", "srv_b", moveView{"srv_a", false}, true, {{true, "peer-srv_a"}}},
      {"forced target after the flip", "srv_b", moveView{"srv_a", true}, true, {{true, ""}}},
      {"old server after the flip",
       "srv_a",
       moveView{"srv_a", false},
       true,
       {{false, "peer-srv_b"}}},
      {"old server after a forced flip",
       "srv_a",
       moveView{"srv_a", true},
       true,
       {{false, "peer-srv_b"}}},
      {"old server after the flip, no record", "srv_a", std::nullopt, true, std::nullopt},
      {"third server after the flip", "srv_c", moveView{"srv_a", false}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    domainSetInputs in;
    // Only the moving domain has a move record, and the case decides whether even that one is
    // known. This is how "no record" after the flip is told apart from a normal flip.
    in.moveOf = [&](const std::string& id) -> std::optional<moveView> {
      return id == "tdom_d" ? c.move : std::nullopt;
    };
    // The prefix makes the chosen server visible in the result: "peer-srv_a" proves that the
    // forward address was looked up for srv_a and not for the target.
    in.forwardPeer = [](const std::string& id) { return "peer-" + id; };
    // The row names srv_b as its server in both phases. The flip shows only in the serving id:
    // srv_a before it, empty after it.
    std::vector<store::TunnelDomain> rows = {
        c.flipped ? Row("tdom_d", "d.test", "srv_b", "", true)
                  : Row("tdom_d", "d.test", "srv_b", "srv_a", true),
    };
    auto set = nodeDomainSet(in, c.node, rows);
    // The loop must go on here, because the checks below read set[0], which doesn't exist for
    // these cases.
    if (!c.want) {
      EXPECT_TRUE(set.empty());
      continue;
    }
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].Serving, c.want->first);
    EXPECT_EQ(set[0].ForwardTo, c.want->second);
    EXPECT_EQ(set[0].Default, c.want->first);  // only a serving record is default
    // No config is given in the inputs, so the three host names are derived from the domain's own
    // name by prefix.
    EXPECT_EQ(set[0].TCPHost, "tcp.d.test");
    EXPECT_EQ(set[0].CNAMETarget, "custom.d.test");
    EXPECT_EQ(set[0].AgentHost, "edge.d.test");
  }
}

// Five rows go in and two come out for srv_a: one belongs to another server, one is disabled and
// one is a protected host. The first survivor becomes the node's default. b.test comes before
// a.test in the result, so the input order is kept and nothing is sorted by name.
TEST(NodeDomainSet, DefaultsDisabledAndProtected) {
  types::ProtectedSet prot;
  prot.Hosts = {"dash.example.com"};
  domainSetInputs in;
  in.protectedSet = &prot;
  auto store_default = Row("tdom_0", "main.test", "srv_main");
  store_default.IsDefault = true;
  auto disabled = Row("tdom_1", "off.test", "srv_a");
  disabled.Enabled = false;
  auto prot_row = Row("tdom_2", "dash.example.com", "srv_a");
  auto first = Row("tdom_3", "b.test", "srv_a");
  auto second = Row("tdom_4", "a.test", "srv_a");
  auto set = nodeDomainSet(in, "srv_a", {store_default, disabled, prot_row, first, second});
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].Name, "b.test");
  EXPECT_TRUE(set[0].Default);  // the store's default is another server's
  EXPECT_FALSE(set[1].Default);
  // A server that no row names gets an empty set, not the store's default as a fallback.
  EXPECT_TRUE(nodeDomainSet(in, "srv_x", {store_default, first}).empty());

  // A node that only forwards gets no default record.
  domainSetInputs mv;
  // moveOf stays unset here, so the set must also be computable without a move lookup.
  mv.forwardPeer = [](const std::string&) { return std::string("192.0.2.1:443"); };
  auto fwd = nodeDomainSet(mv, "srv_b", {Row("tdom_d", "d.test", "srv_b", "srv_a", true)});
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_FALSE(fwd[0].Default);
  EXPECT_FALSE(fwd[0].Serving);
  EXPECT_EQ(domainIDs(set), (std::vector<std::string>{"tdom_3", "tdom_4"}));
}

// The configured hosts deliberately differ from the derived ones. By prefix the row would get
// "tcp.base.test" and "custom.base.test", so a result of "tcp-in" and "cname" can only come from
// the config.
TEST(NodeDomainSet, ConfigDomainTakesConfiguredHosts) {
  config::Config cfg = config::DefaultConfig();
  cfg.BaseDomain = "base.test";
  cfg.TCPHost = "tcp-in.base.test";
  cfg.CustomDomains.CNAMETarget = "cname.base.test";
  domainSetInputs in;
  in.cfg = &cfg;
  auto row = Row("tdom_c", "base.test", "srv_a");
  row.Origin = "config";
  auto set = nodeDomainSet(in, "srv_a", {row});
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].TCPHost, "tcp-in.base.test");
  EXPECT_EQ(set[0].CNAMETarget, "cname.base.test");
}

// Shows how the forward address is put together. A port reported by the node is used as it is;
// with port 0 the scheme decides, 443 for https and 80 for http. If the scheme is empty too, the
// row's TLS mode decides, so "off" gives 80. IPv6 needs brackets to keep the port apart, and an
// address that doesn't parse gives an empty string instead of a broken peer.
TEST(NodeDomainSet, PeerAddresses) {
  config::Config cfg = config::DefaultConfig();
  struct peerCase {
    const char* what;
    std::string v4, v6, scheme, row_tls;
    int port;
    std::string want;
  };
  std::vector<peerCase> cases = {
      {"IPv4 with the hello's port", "192.0.2.7", "", "https", "", 8443, "192.0.2.7:8443"},
      {"IPv6 with https", "", "2001:db8::7", "https", "", 0, "[2001:db8::7]:443"},
      {"empty scheme, TLS off", "192.0.2.8", "", "", "off", 0, "192.0.2.8:80"},
      {"plain scheme", "192.0.2.9", "", "http", "cluster", 0, "192.0.2.9:80"},
      {"no usable address", "not-an-ip", "", "https", "", 443, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serverRow row;
    row.ID = "srv_n";
    row.PublicIPv4 = c.v4;
    row.PublicIPv6 = c.v6;
    row.TLSMode = c.row_tls;
    // The `struct` keyword selects the type even if a function or variable of the same name hides
    // it in this scope.
    struct nodeView v;
    v.PublicPort = c.port;
    v.PublicScheme = c.scheme;
    EXPECT_EQ(forwardPeerOf(cfg, "srv_n", row, v), c.want);
  }
  // Without a row for a server other than the control server there is no address to use, and the
  // result is empty.
  EXPECT_EQ(forwardPeerOf(cfg, "srv_gone", std::nullopt, {}), "");
  // The control server is looked up without a row, so its address, port and TLS mode come from the
  // config. The spaces around the address must not end up in the result. With port 0, the TLS mode
  // picks 443, or 80 when it is "off".
  cfg.Cluster.PublicIPv4 = " 198.51.100.1 ";
  cfg.PublicPort = 0;
  cfg.TLS.Mode = "  ACME ";
  EXPECT_EQ(forwardPeerOf(cfg, kControlServerID, std::nullopt, {}), "198.51.100.1:443");
  cfg.TLS.Mode = "off";
  EXPECT_EQ(forwardPeerOf(cfg, kControlServerID, std::nullopt, {}), "198.51.100.1:80");
}

// ---- Reservations and the push log -------------------------------------------------------

TEST(ReservationChunks, HostsThenPortsWithResetAndFinal) {
  // Three hosts and two ports at one record per chunk make five chunks: indexes 0 to 2 carry
  // hosts, 3 and 4 carry ports. Reset belongs only to the first and Final only to the last, so the
  // receiver knows where a full copy starts and ends.
  std::vector<cp::HostReservation> hosts;
  for (int i = 0; i < 3; ++i)
    hosts.push_back({fmt::format("h{}.d.test", i), 1, "subdomain", false, "tdom_d", 5});
  std::vector<cp::PortReservation> ports = {{20001, 1, "tdom_d", 5}, {20002, 1, "tdom_d", 5}};
  // A budget that fits one record per chunk.
  auto chunks = reservationChunks(9, hosts, ports, 90);
  ASSERT_EQ(chunks.size(), 5u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].Version, 9u);
    EXPECT_EQ(chunks[i].Reset, i == 0);
    EXPECT_EQ(chunks[i].Final, i == 4);
    // Both lists must be present even when empty, since the size checks below dereference them and
    // the wire form is "[]" rather than a missing field.
    ASSERT_TRUE(chunks[i].Hosts && chunks[i].Ports);
    EXPECT_EQ(chunks[i].Hosts->size(), i < 3 ? 1u : 0u);
    EXPECT_EQ(chunks[i].Ports->size(), i < 3 ? 0u : 1u);
  }
  // No reservations still make one chunk that is both first and last. Without it a node could not
  // learn that its copy should now be empty.
  auto empty = reservationChunks(9, {}, {});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].Reset && empty[0].Final);
  EXPECT_EQ(json::Marshal(empty[0]).value(),
            R"({"version":9,"reset":true,"final":true,"hosts":[],"ports":[]})");

  // Covers the mapping of kinds: "custom" is kept, while an unknown kind such as "legacy" goes out
  // as "subdomain". Verified depends on whether a verification time is set, not on the kind.
  store::ReservedDomain custom;
  custom.Kind = "custom";
  custom.Hostname = "app.example.org";
  store::ReservedDomain other;
  other.Kind = "legacy";
  other.VerifiedAt = Time::FromUnix(1);
  EXPECT_EQ(hostRecord(custom).Kind, "custom");
  EXPECT_FALSE(hostRecord(custom).Verified);
  EXPECT_EQ(hostRecord(other).Kind, "subdomain");
  EXPECT_TRUE(hostRecord(other).Verified);
}

TEST(AppliedSets, TheLastSixteenAreRemembered) {
  auto c = std::make_shared<nodeConn>("srv_mem");
  publisher p({}, {}, c);
  // Seventeen sets are one more than is remembered, so adding version 17 pushes out version 1 and
  // leaves 2 to 17.
  for (uint64_t v = 1; v <= 17; ++v) {
    cp::Domain d;
    d.ID = "tdom_" + std::to_string(v);
    p.rememberSet(v, {d});
  }
  EXPECT_FALSE(p.appliedSet(1));
  ASSERT_TRUE(p.appliedSet(2));
  EXPECT_EQ((*p.appliedSet(17))[0].ID, "tdom_17");
  // Waits: complete at once before the initial sync began and once stopped.
  EXPECT_TRUE(p.waitFor(5)->fired());
  // From here the publisher counts as being in its initial sync, so a wait for a version that
  // nobody has confirmed stays open until the waiters are failed.
  p.setReadingForTest();
  auto w = p.waitFor(5);
  EXPECT_FALSE(w->fired());
  p.failWaiters();
  EXPECT_TRUE(w->fired());
  EXPECT_TRUE(p.waitFor(6)->fired());
}

TEST(CertPushLog, AddPushesForget) {
  // Four additions for srv_a leave two entries: the repeated pair collapses into one, and the one
  // with an empty domain id is not recorded. Forgetting a server must leave the entries of the
  // others alone.
  certPushLog log;
  log.add("srv_a", "tdom_1", "aa");
  log.add("srv_a", "tdom_1", "aa");
  log.add("srv_a", "tdom_2", "bb");
  log.add("srv_a", "", "cc");
  log.add("srv_b", "tdom_1", "aa");
  EXPECT_EQ(log.pushes("srv_a").size(), 2u);
  log.forget("srv_a");
  EXPECT_TRUE(log.pushes("srv_a").empty());
  EXPECT_EQ(log.pushes("srv_b").size(), 1u);
}

// ---- Through the hub and a test node -------------------------------------------------------

const std::vector<std::string> kAllCaps = {
    "snapshot",    "snapshot_done", "sync_done",   "settings",    "set_state",
    "domains",     "reservations",  "resv_change", "cert_update", "cert_remove",
    "user_update", "usage_totals",  "reclaim_seed"};

// Joins a real hub and store to test nodes over real connections. Messages arrive on other
// threads, so the helpers poll with a deadline instead of assuming that a message is there once a
// call returns.
class PublishTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // This must be set before a test starts the hub, because pubs() finds the publishers through
    // the parts that the extension installs.
    extensions_ = {installParts};
  }

  // Returns the id that the store assigned, which the reservations need. The check is an EXPECT
  // because an ASSERT can't be used in a function that returns a value.
  std::string Domain(const std::string& name, const std::string& server) {
    store::TunnelDomain d;
    d.Domain = name;
    d.ServerID = server;
    d.Origin = "api";
    d.DNSProvider = "manual";
    d.Enabled = true;
    Error e = st_->CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    return d.ID;
  }
  int64_t Reserve(int64_t uid, const std::string& host, const std::string& domain_id) {
    store::ReservedDomain r;
    r.UserID = uid;
    r.Kind = "subdomain";
    r.Hostname = host;
    r.TunnelDomainID = domain_id;
    Error e = st_->CreateReservedDomain(ctx_, r);
    EXPECT_FALSE(e) << e;
    return r.ID;
  }
  // Dereferences the hub and its parts, so it may be called only after StartHub.
  publishers& pubs() { return *partsOf(*hub_)->pubs; }

  // Connects a node with the capabilities and has its snapshot reconciled;
  // the initial sync follows.
  // A second edge row with a key of its own.
  std::string SecondEdge() {
    // Two nodes can be connected at the same time, and each proves itself with its own key. Synced
    // picks this key by comparing ids, so SecondEdge has to run before Synced is called for the
    // second node.
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    key2_ = *k;
    store::Server s;
    s.Name = "edge-2";
    s.Region = "eu";
    s.Role = "edge";
    s.Host = "edge-2.example.net";
    s.PublicKey = cp::FormatPublicKey(cp::PublicOf(key2_));
    Error e = st_->CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    id2_ = s.ID;
    return s.ID;
  }
  std::unique_ptr<RunningNode> Synced(const std::string& id, std::vector<std::string> caps,
                                      bool wait = true) {
    // The given capabilities replace the defaults. They decide which kinds of message the hub
    // sends, so a test can switch a kind off by leaving it out.
    auto o = NodeOptions(id);
    if (id == id2_) o.key = key2_;
    o.capabilities = std::move(caps);
    auto n = Connect(o);
    EXPECT_FALSE(n->connectErr) << n->connectErr;
    // A failed connection returns here, because the request below needs a live one. The caller
    // still gets a non-null node.
    if (n->connectErr) return n;
    cp::SnapshotDone d;
    cp::SnapshotResult res;
    // The request gets a deadline of its own, so a hub that never answers fails the test instead
    // of hanging it. Calling cancel releases the timer early.
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(Context(), 60s);
    Error e = RunCo(n->node->conn()->Request(c, "snapshot_done", d, &res));
    cancel();
    EXPECT_FALSE(e) << e;
    if (wait) {
      // This waits up to 30 seconds even if the node never announced sync_done, and then checks
      // nothing. Tests of such nodes pass wait = false to avoid the delay.
      bool synced_msg = n->events.Wait("message", 30s, "sync_done").has_value();
      bool announced = false;
      for (const auto& cap : o.capabilities) announced = announced || cap == "sync_done";
      if (announced) {
        EXPECT_TRUE(synced_msg);
      }
    }
    return n;
  }
  // Returns a copy of what has arrived so far, in order of arrival. An empty type selects messages
  // of all types.
  std::vector<testnode::Event> Messages(RunningNode& n, std::string_view type = "") {
    std::vector<testnode::Event> out;
    for (auto& e : n.events.All()) {
      if (e.Event == "message" && (type.empty() || e.Type == type)) out.push_back(e);
    }
    return out;
  }
  // The messages of a type once at least count have arrived (or after 20 s).
  std::vector<testnode::Event> WaitMessages(RunningNode& n, std::string_view type, size_t count) {
    // After the deadline this returns whatever has arrived, possibly fewer than asked for, so the
    // caller must check the size before indexing.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (Messages(n, type).size() < count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return Messages(n, type);
  }
  // Waits until the publisher finished `count` cycles in all.
  bool WaitCycles(const publisherPtr& p, int64_t count) {
    // `count` is a total since the publisher began, not a number of further cycles. Callers who
    // want one more cycle add one to a value they read earlier.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (p->cycles() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Runs one cycle and waits for it.
  void Cycle(const publisherPtr& p) {
    // The count is read before the wake, so a cycle that finishes at once is not missed. A cycle
    // already under way also satisfies the wait when it ends, so tests that depend on what a cycle
    // took must allow for that.
    int64_t before = p->cycles();
    p->wake();
    // An ASSERT leaves only this helper. The calling test records the failure and carries on.
    ASSERT_TRUE(WaitCycles(p, before + 1));
  }
  void OpenSession(const std::string& server, int64_t uid, const std::string& sid) {
    // Records that the user has a session on the given server. Notices and user updates are routed
    // by this evidence, so a user without it reaches no node.
    evSession s;
    s.ID = sid;
    s.ServerID = server;
    s.UserID = uid;
    s.Start = hub_->now();
    s.Kind = "ticket";
    s.CredentialID = "cred_" + sid;
    Error e = hub_->sessionEvidence().openLimited(0, 0, 0, s);
    ASSERT_FALSE(e) << e;
  }
  // Outlives the hub, which TearDown closes.
  FakeClock clock_;
  // Both members are filled by SecondEdge. Until then the id is empty and matches no node, so
  // Synced keeps the default key.
  cp::PrivateKey key2_{};
  std::string id2_;
  // Counts matching log lines, not occurrences, which is enough to prove that a warning was
  // written exactly once.
  size_t LogCount(std::string_view text) {
    size_t n = 0;
    for (const auto& line : logs_->Lines()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
};

// Fixes the order of the initial sync. The domain on the control server is there to show that the
// set is filtered: only one of the two domains may arrive. The node announces more kinds than
// these five, but here nothing of those kinds is sent.
TEST_F(PublishTest, InitialSyncSendsEachKindInOrder) {
  std::string id = Edge();
  std::string dom = Domain("edge-one.test", id);
  Domain("elsewhere.test", kControlServerID);
  int64_t uid = User("a@example.com");
  Reserve(uid, "app.edge-one.test", dom);
  StartHub();
  auto n = Synced(id, kAllCaps);
  std::vector<std::string> types;
  for (const auto& m : Messages(*n)) types.push_back(m.Type);
  EXPECT_THAT(types, ElementsAre("settings", "set_state", "domains", "reservations", "sync_done"));
  auto domains = Decode<cp::DomainSet>(Messages(*n, "domains")[0].Body);
  ASSERT_TRUE(domains.ok());
  ASSERT_TRUE(domains->Domains && domains->Domains->size() == 1);
  EXPECT_EQ((*domains->Domains)[0].Name, "edge-one.test");
  EXPECT_TRUE((*domains->Domains)[0].Default);
  auto chunk = Decode<cp::ReservationChunk>(Messages(*n, "reservations")[0].Body);
  ASSERT_TRUE(chunk.ok());
  EXPECT_TRUE(chunk->Reset && chunk->Final);
  ASSERT_TRUE(chunk->Hosts && chunk->Hosts->size() == 1);
  EXPECT_EQ((*chunk->Hosts)[0].Host, "app.edge-one.test");
  auto c = WaitConnected(id);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->synced.load());
  auto p = pubs().get(c);
  ASSERT_TRUE(p);
  // The publisher remembers the version of the full copy it sent, and later deltas start from
  // there.
  EXPECT_EQ(p->sentResv(), chunk->Version);
  // The bound is 10^9 seconds written in microseconds. A present-day time in milliseconds is about
  // 1.7 * 10^12 and would fail, so the check also fixes the unit.
  EXPECT_GT(p->domVersion(), 1000000000000000u);  // starts at the hub's start in µs
  EXPECT_EQ(LogCount("cluster: node synced"), 1u);
}

TEST_F(PublishTest, NodeWithoutSyncDoneGetsNoPublisher) {
  std::string id = Edge();
  Domain("edge-one.test", id);
  StartHub();
  // Without sync_done no final message would come, so the helper is told not to wait. The
  // connection counts as synced all the same, though no publisher exists and nothing is sent.
  auto n = Synced(id, {"snapshot", "snapshot_done", "domains", "settings"}, false);
  auto c = WaitConnected(id);
  ASSERT_TRUE(c);
  EXPECT_FALSE(pubs().get(c));
  EXPECT_TRUE(c->synced.load());
  EXPECT_TRUE(Messages(*n).empty());
}

TEST_F(PublishTest, ChangesGoOutAsDeltasAndWithoutResvChangeStillAdvance) {
  std::string id = Edge();
  std::string id2 = SecondEdge();
  std::string dom = Domain("edge-one.test", id);
  std::string dom2 = Domain("edge-two.test", id2);
  int64_t uid = User("a@example.com");
  StartHub();
  auto with = Synced(id, kAllCaps);
  std::vector<std::string> no_changes = kAllCaps;
  // The second node differs from the first in this one capability, so any difference between their
  // messages comes from it.
  std::erase(no_changes, "resv_change");
  auto without = Synced(id2, no_changes);
  auto p1 = pubs().get(WaitConnected(id));
  auto p2 = pubs().get(WaitConnected(id2));
  ASSERT_TRUE(p1 && p2);

  int64_t rid = Reserve(uid, "new.edge-one.test", dom);
  Reserve(uid, "new.edge-two.test", dom2);
  auto v = st_->ReservationVersion(ctx_);
  ASSERT_TRUE(v.ok());
  // A node that doesn't confirm holds this call up for two seconds. Finishing sooner proves that
  // the first node confirmed and that the one without the capability was not waited for.
  auto start = std::chrono::steady_clock::now();
  RunCo(pubs().syncReservations(Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(p1->sentResv(), *v);
  EXPECT_EQ(p2->sentResv(), *v);  // advanced although nothing was sent
  auto change = with->events.Wait("message", 20s, "resv_change");
  ASSERT_TRUE(change);
  auto body = Decode<cp::ReservationChange>(change->Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Version, *v);
  ASSERT_EQ(body->UpsertHosts.size(), 1u);  // only its own domain's
  EXPECT_EQ(body->UpsertHosts[0].Host, "new.edge-one.test");
  EXPECT_TRUE(Messages(*without, "resv_change").empty());
  // The single copy is the one from the initial sync; advancing the version must not trigger
  // another.
  EXPECT_EQ(Messages(*without, "reservations").size(), 1u);

  // Changes asked for from below the pruned tombstones need a full copy.
  ASSERT_FALSE(st_->DeleteReservedDomain(ctx_, uid, rid));
  // The cut-off lies decades in the future, so the tombstone made a moment ago falls before it. A
  // delta from version 0 could then no longer report the deletion.
  auto pruned = st_->PruneReservationTombstones(ctx_, Time::FromUnix(4000000000));
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  p1->resendDeltasFrom(0);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (Messages(*with, "reservations").size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Messages(*with, "reservations").size(), 2u);
  auto full = Decode<cp::ReservationChunk>(Messages(*with, "reservations")[1].Body);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->Reset && full->Final);
  EXPECT_EQ(full->Hosts->size(), 0u);  // the reservation is gone
}

TEST_F(PublishTest, ReservationsChangedWaitsTwoSecondsForASilentNode) {
  StartHub();
  auto c = std::make_shared<nodeConn>("srv_silent");
  // This publisher has no running connection, so nothing will ever confirm a version. Registering
  // it by hand makes syncReservations find it and wait.
  auto p = std::make_shared<publisher>(hub_, partsOf(*hub_)->pubs, c);
  p->setReadingForTest();  // its initial sync began and never ends
  pubs().registerForTest(p);
  auto start = std::chrono::steady_clock::now();
  RunCo(pubs().syncReservations(Context()));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the call really waited for the node. The upper one is loose, so
  // that a slow machine doesn't fail the test.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(LogCount("cluster: a node did not take the reservation change in time; it gets it "
                     "with its next delta"),
            1u);
  // Once stopped it no longer holds anyone up.
  p->failWaiters();
  start = std::chrono::steady_clock::now();
  RunCo(pubs().syncReservations(Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(PublishTest, NoticesBoundedAgedAndPutBack) {
  StartHub(&clock_);
  int64_t uid = User("n@example.com");
  OpenSession("srv_away", uid, "ses_1");
  // The queue holds 1000 notices per server. Messages m0 to m1000 are 1001, so m0 is dropped and
  // m1 becomes the front.
  for (int i = 0; i < 1001; ++i) {
    pubs().queueNotice(uid, proto::Notice{"info", "c", fmt::format("m{}", i)});
  }
  EXPECT_EQ(pubs().queuedFor("srv_away"), 1000u);
  auto taken = pubs().takeNotices("srv_away");
  ASSERT_EQ(taken.size(), 1000u);
  EXPECT_EQ(taken.front().body.Notice.Message, "m1");  // the oldest was dropped
  EXPECT_EQ(pubs().queuedFor("srv_away"), 0u);

  // A failed flush puts the rest back at the head, before newer ones.
  pubs().queueNotice(uid, proto::Notice{"info", "c", "newer"});
  auto c = std::make_shared<nodeConn>("srv_away");  // no running connection: sends fail
  auto p = std::make_shared<publisher>(hub_, partsOf(*hub_)->pubs, c);
  // Only the first two of the thousand go back, which keeps the expected order short: m1, m2, then
  // "newer". The failed flush takes all three and must restore them in that order.
  pubs().putBackNotices("srv_away", {taken.begin(), taken.begin() + 2});
  EXPECT_FALSE(p->flushNotices());
  auto again = pubs().takeNotices("srv_away");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].body.Notice.Message, "m1");
  EXPECT_EQ(again[1].body.Notice.Message, "m2");
  EXPECT_EQ(again[2].body.Notice.Message, "newer");

  // Older than ten minutes: dropped, also when put back.
  pubs().queueNotice(uid, proto::Notice{"info", "c", "old"});
  // One second past the limit of ten minutes is enough to expire all that is queued. Time moves
  // only through the fake clock, so the test doesn't wait.
  clock_.Advance(10min + 1s);
  EXPECT_TRUE(pubs().takeNotices("srv_away").empty());
  // Notices keep their original age when they are put back. If putting back renewed it, a node
  // that stays unreachable would keep stale notices alive forever.
  pubs().putBackNotices("srv_away", again);
  EXPECT_EQ(pubs().queuedFor("srv_away"), 0u);
  // Nobody holds this user: queued nowhere.
  pubs().queueNotice(User("x@example.com"), proto::Notice{"info", "c", "x"});
  EXPECT_EQ(pubs().queuedFor("srv_away"), 0u);
}

TEST_F(PublishTest, QueuedNoticesReachANodeWithoutTheCapability) {
  std::string id = Edge();
  StartHub();
  int64_t uid = User("n@example.com");
  OpenSession(id, uid, "ses_1");
  // The user is notified while the node is away, so the notice has to wait in the queue and go out
  // during the initial sync.
  hub_->NotifyUser(uid, "warn", "quota_80", "80 percent used");
  EXPECT_EQ(pubs().queuedFor(id), 1u);
  auto n = Synced(id, {"snapshot", "snapshot_done", "sync_done"});
  auto notices = Messages(*n, "notice");
  ASSERT_EQ(notices.size(), 1u);
  auto body = Decode<cp::UserNotice>(notices[0].Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->UserID, uid);
  EXPECT_EQ(body->Notice.Code, "quota_80");
  std::vector<std::string> types;
  for (const auto& m : Messages(*n)) types.push_back(m.Type);
  // Notices come before sync_done, so a node that reports itself synced already has them. Nothing
  // else appears, since no other kind was announced.
  EXPECT_THAT(types, ElementsAre("notice", "sync_done"));
}

// A certificate source whose answers the test sets.
struct fakeBundles {
  // Guards both maps, because the hub fetches on its own threads while the test changes the
  // answers and reads the counts.
  std::mutex mu;
  std::map<std::string, pubBundle> have;
  std::map<std::string, int> asked;
  // While set, a fetch waits until it is cleared.
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  std::function<Result<std::optional<pubBundle>>(const std::string&)> fn() {
    return [this](const std::string& name) -> Result<std::optional<pubBundle>> {
      // The wait happens before the lock is taken, so set() and count() still work while a fetch
      // is held. `held` goes up first, which lets a test see that a fetch has reached this point.
      if (hold.load()) {
        held.fetch_add(1);
        while (hold.load()) std::this_thread::sleep_for(5ms);
      }
      std::lock_guard lk(mu);
      asked[name]++;
      auto it = have.find(name);
      // An empty optional inside a successful Result means that there is no certificate. It is a
      // different answer from a failed fetch.
      if (it == have.end()) return std::optional<pubBundle>();
      return std::optional<pubBundle>(it->second);
    };
  }
  int count(const std::string& name) {
    std::lock_guard lk(mu);
    return asked[name];
  }
  void set(const std::string& name, std::string serial, bool revoked = false, size_t size = 0) {
    std::lock_guard lk(mu);
    pubBundle b;
    // A size other than zero replaces the text with that many bytes, for bundles that must exceed
    // a limit.
    b.CertPEM = size ? std::string(size, 'c') : "CERT " + serial;
    b.KeyPEM = "KEY " + serial;
    // The serial is moved only after both texts have been built from it; moved earlier, they could
    // lose it.
    b.Serial = std::move(serial);
    b.Revoked = revoked;
    b.NotAfter = Time::FromUnix(1800000000);
    have[name] = std::move(b);
  }
};

TEST_F(PublishTest, CertificateCandidatesAfterAMiss) {
  std::string id = Edge();
  Domain("edge-one.test", id);
  StartHub(&clock_);
  fakeBundles b;
  // Set before the node syncs, so that the initial sync asks this source and records the miss that
  // starts the five-minute wait.
  pubs().deps.bundle = b.fn();
  auto n = Synced(id, kAllCaps);
  auto p = pubs().get(WaitConnected(id));
  ASSERT_TRUE(p);
  EXPECT_EQ(b.count("edge-one.test"), 1);  // missing at the initial sync
  b.set("edge-one.test", "01");
  // After a miss the name is not asked for again for five minutes. At 4:59 a cycle leaves the
  // count at 1, and one second later, at exactly 5:00, it becomes 2.
  clock_.Advance(4min + 59s);
  Cycle(p);
  EXPECT_EQ(b.count("edge-one.test"), 1);
  clock_.Advance(1s);
  Cycle(p);
  EXPECT_EQ(b.count("edge-one.test"), 2);
  auto update = n->events.Wait("message", 20s, "cert_update");
  ASSERT_TRUE(update);
  auto body = Decode<cp::CertBundle>(update->Body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Serial, "01");
  EXPECT_EQ(std::string(body->KeyPEM.begin(), body->KeyPEM.end()), "KEY 01");
  Flush();
  auto pushes = st_->CertPushesForServer(ctx_, id);
  ASSERT_TRUE(pushes.ok());
  ASSERT_EQ(pushes->size(), 1u);
  EXPECT_EQ((*pushes)[0].Serial, "01");
  // A successful push is recorded in two places, as a row in the store and as an entry in memory,
  // and both must show it.
  EXPECT_EQ(pubs().pushLog.pushes(id).size(), 1u);

  // Held with this serial: a cycle sends nothing; a mark pushes it again; a
  // revoked bundle is never sent.
  Cycle(p);
  EXPECT_EQ(Messages(*n, "cert_update").size(), 1u);
  p->markCert("edge-one.test");
  ASSERT_TRUE(WaitCycles(p, p->cycles() + 1));
  // The end of a cycle doesn't prove that the node has already logged the message, so the arrival
  // is polled for.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (Messages(*n, "cert_update").size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Messages(*n, "cert_update").size(), 2u);
  b.set("edge-one.test", "02", true);
  p->markCert("edge-one.test");
  Cycle(p);
  EXPECT_EQ(Messages(*n, "cert_update").size(), 2u);
}

TEST_F(PublishTest, WakesDuringACycleMergeIntoOneMore) {
  std::string id = Edge();
  Domain("edge-one.test", id);
  StartHub();
  fakeBundles b;
  b.set("edge-one.test", "0f");
  pubs().deps.bundle = b.fn();
  auto n = Synced(id, kAllCaps);
  auto p = pubs().get(WaitConnected(id));
  ASSERT_TRUE(p);
  int64_t before = p->cycles();
  b.hold.store(true);
  p->markCert("edge-one.test");  // the cycle stops inside the bundle fetch
  auto end = std::chrono::steady_clock::now() + 20s;
  while (b.held.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(b.held.load(), 1);
  // The held cycle is before + 1. The ten wakes during it may lead to just one more, before + 2,
  // however many there were.
  for (int i = 0; i < 10; ++i) p->wake();
  b.hold.store(false);
  ASSERT_TRUE(WaitCycles(p, before + 2));
  std::this_thread::sleep_for(300ms);  // room for a cycle too many to show
  EXPECT_EQ(p->cycles(), before + 2);
}

TEST_F(PublishTest, RemovalsInNameOrder) {
  std::string id = Edge();
  std::string id2 = SecondEdge();
  std::string d1 = Domain("zeta.test", id);
  std::string d2 = Domain("alpha.test", id);
  std::string d3 = Domain("mid.test", id);
  StartHub();
  fakeBundles b;
  b.set("zeta.test", "0a");
  b.set("alpha.test", "0b");
  pubs().deps.bundle = b.fn();
  // Only mid.test has a move record, with this node as the old server. That is what keeps it in
  // the node's set after the flip, while zeta and alpha drop out.
  pubs().deps.moveOf = [d3, id](const std::string& dom) -> std::optional<moveView> {
    if (dom == d3) return moveView{id, false};
    return std::nullopt;
  };
  auto n = Synced(id, kAllCaps);
  auto p = pubs().get(WaitConnected(id));
  ASSERT_TRUE(p);
  // Two bundles, two updates. mid.test has no bundle, so it can't add a third.
  ASSERT_EQ(Messages(*n, "cert_update").size(), 2u);
  // zeta and alpha move to the other node without a move record here: the
  // node holds them no more.
  for (const std::string& dom_id : {d1, d2}) {
    ASSERT_FALSE(st_->StartDomainMove(ctx_, dom_id, id2, Time{}));
    ASSERT_FALSE(st_->FlipDomainMove(ctx_, dom_id, Time{}));
  }
  // mid.test moved from this node to the other and flipped: the node
  // forwards it, so it stays in its set although not eligible.
  ASSERT_FALSE(st_->StartDomainMove(ctx_, d3, id2, Time{}));
  ASSERT_FALSE(st_->FlipDomainMove(ctx_, d3, Time{}));
  // The moves were written straight to the store, so the hub's table has to be reloaded before a
  // cycle can see them.
  ASSERT_FALSE(RunCo(hub_->tunnelDomains().reload(Context())));
  // Asked to drop a name that the node's set still holds: kept.
  p->dropCert("mid.test");
  Cycle(p);
  auto removes = WaitMessages(*n, "cert_remove", 2);
  ASSERT_EQ(removes.size(), 2u);
  // zeta.test was created and moved first, so alpha.test coming first proves that the removals are
  // sorted by name.
  EXPECT_THAT(removes[0].Body.bytes, HasSubstr("alpha.test"));
  EXPECT_THAT(removes[1].Body.bytes, HasSubstr("zeta.test"));
}

TEST_F(PublishTest, StoppedPassPutsBackItsMarks) {
  std::string id = Edge();
  Domain("edge-one.test", id);
  int64_t uid = User("u@example.com");
  StartHub();
  fakeBundles b;
  pubs().deps.bundle = b.fn();
  auto n = Synced(id, kAllCaps);
  auto c = WaitConnected(id);
  auto p = pubs().get(c);
  ASSERT_TRUE(p);
  // User updates go only to a node where the user has a session. Without this the missing update
  // below would prove nothing.
  OpenSession(id, uid, "ses_1");
  // A bundle too large for one frame: the send is refused and the
  // connection lives on.
  b.set("edge-one.test", "big", false, 5 << 20);
  // The certificate step comes before the users: every cycle that takes
  // the user also holds the mark and stops at the certificate.
  p->markCert("edge-one.test");
  p->queueUsers({uid});
  Cycle(p);
  EXPECT_TRUE(Messages(*n, "user_update").empty());
  // A refused send must not cost the connection, otherwise the retry below could not work on the
  // same publisher.
  EXPECT_FALSE(c->conn()->Context().Done());
  // The next cycle retries what the stopped one took.
  b.set("edge-one.test", "small");
  Cycle(p);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (Messages(*n, "user_update").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Messages(*n, "user_update").size(), 1u);
  // The new certificate arriving proves that the mark survived the stopped cycle, just as the
  // single user update proves it for the queued user.
  ASSERT_EQ(Messages(*n, "cert_update").size(), 1u);
  EXPECT_THAT(Messages(*n, "cert_update")[0].Body.bytes, HasSubstr("small"));
}

TEST_F(PublishTest, SeedsGoOutInPiecesOncePerConnectionAndQueuedUsersNeedASession) {
  std::string id = Edge();
  Domain("edge-one.test", id);
  int64_t with = User("with@example.com");
  int64_t without = User("without@example.com");
  StartHub();
  // The host names are 21 characters each, so 40000 of them take 840000 bytes before any JSON
  // around them. With that added, the seed must be split to keep each body within the limit
  // checked below.
  reclaimSeedView seed;
  seed.DomainID = "tdom_seeded";
  for (int i = 0; i < 40000; ++i)
    seed.Entries.push_back({fmt::format("h{:06d}.edge-one.test", i), 0, with});
  pubs().deps.seedsFor = [seed](const std::string&) { return std::vector<reclaimSeedView>{seed}; };
  auto n = Synced(id, kAllCaps);
  auto p = pubs().get(WaitConnected(id));
  ASSERT_TRUE(p);
  auto seeds = Messages(*n, "reclaim_seed");
  ASSERT_GE(seeds.size(), 2u);
  size_t entries = 0;
  for (const auto& m : seeds) {
    auto body = Decode<cp::ReclaimSeed>(m.Body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->DomainID, "tdom_seeded");
    EXPECT_EQ(body->TTLSeconds, 3600);
    EXPECT_LE(m.Body.bytes.size(), 1100000u);
    // A missing entry list counts as zero. The sum over all pieces shows whether the split lost or
    // repeated entries.
    entries += body->Entries ? body->Entries->size() : 0;
  }
  EXPECT_EQ(entries, 40000u);
  OpenSession(id, with, "ses_with");
  p->queueUsers({without, with});
  ASSERT_TRUE(WaitCycles(p, 1));
  auto end = std::chrono::steady_clock::now() + 20s;
  while (Messages(*n, "user_update").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  // A further cycle gives a wrongly kept user or a repeated seed the chance to show up before the
  // counts are checked.
  Cycle(p);
  auto updates = Messages(*n, "user_update");
  ASSERT_EQ(updates.size(), 1u);
  auto u = Decode<cp::UserUpdate>(updates[0].Body);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->UserID, with);
  EXPECT_EQ(Messages(*n, "reclaim_seed").size(), seeds.size());  // not again on this connection
}

// The first IPv4 address of this machine that is not loopback; empty when
// there is none.
std::string OutsideIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    // getifaddrs can list interfaces without an address, so the pointer is checked before its
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) continue;
    if (std::string(buf).starts_with("127.")) continue;
    out = buf;
  }
  // The list is freed after the loop, when the result has already been copied into a string of its
  // own.
  freeifaddrs(list);
  return out;
}

TEST_F(PublishTest, NoKeysOverAPlainChannelFromAPeerThatIsNotLoopback) {
  std::string ip = OutsideIPv4();
  // The case needs a peer address that isn't loopback. A machine without one skips the test
  // instead of failing it.
  if (ip.empty()) GTEST_SKIP() << "no address other than loopback on this machine";
  std::string id = Edge();
  Domain("edge-one.test", id);
  StartHub();
  fakeBundles b;
  b.set("edge-one.test", "0e");
  pubs().deps.bundle = b.fn();
  std::string url = Listen(ip + ":0", nullptr);
  // The host in the returned URL is the nine characters being replaced. Connecting to the outside
  // address makes the hub see a peer that isn't loopback; if the text were absent, replace would
  // throw.
  url.replace(url.find("127.0.0.1"), 9, ip);
  url_ = url;
  auto n = Synced(id, kAllCaps);
  auto p = pubs().get(WaitConnected(id));
  ASSERT_TRUE(p);
  p->markCert("edge-one.test");
  ASSERT_TRUE(WaitCycles(p, 1));
  Cycle(p);
  EXPECT_TRUE(Messages(*n, "cert_update").empty());
  cp::CertGet req;
  req.Domain = "edge-one.test";
  cp::CertBundle got;
  Error e = RunCo(n->node->conn()->Request(Context(), "cert_get", req, &got));
  const auto* pe = As<cp::PeerError>(e);
  ASSERT_TRUE(pe) << e;
  EXPECT_EQ(pe->Code, "unauthorized");
  EXPECT_EQ(pe->Message, "certificates are sent only over TLS");
  // Both the push and the request were refused on this connection, yet the warning appears once.
  EXPECT_EQ(LogCount("cluster: not sending certificate keys over a channel without TLS"), 1u);
}

TEST_F(PublishTest, CertGetRefusals) {
  std::string id = Edge();
  Domain("edge-one.test", id);
  Domain("other.test", kControlServerID);
  StartHub();
  fakeBundles b;
  b.set("edge-one.test", "0c");
  // The handler is called directly with a hand-made connection, so its key, peer and TLS flag can
  // be changed between requests. To begin with, the key is the server's own and the peer is
  // loopback, where keys may go out without TLS.
  auto c = std::make_shared<nodeConn>(id);
  c->key = cp::PublicOf(key_);
  c->peer = netguard::Addr::Parse("127.0.0.1");
  auto ask = [&](std::string body) {
    cp::Frame f;
    f.Type = "cert_get";
    f.Body = json::RawJSON{std::move(body)};
    return RunCo(pubs().handleCertGet(Context(), c, f));
  };
  auto code = [](const cp::Reply& r) {
    return r.Err ? r.Err->Code + " " + r.Err->Message : std::string("ok");
  };
  // The body is valid JSON but an array where an object is expected, and it is rejected before the
  // missing certificate source matters.
  EXPECT_EQ(code(ask("[1]")), "invalid cert_get: bad body");
  EXPECT_EQ(code(ask(R"({"domain":"edge-one.test"})")),
            "invalid no certificate manager on the control server");
  pubs().deps.bundle = b.fn();
  EXPECT_EQ(code(ask(R"({"domain":"other.test"})")),
            "unauthorized that domain is not assigned to this server");
  // An unknown domain gets the same answer as one assigned to another server, so the reply doesn't
  // reveal which names exist.
  EXPECT_EQ(code(ask(R"({"domain":"nothing.test"})")),
            "unauthorized that domain is not assigned to this server");
  // The name is normalised before the lookup: upper case and the trailing dot disappear, and the
  // reply carries the plain form.
  auto ok = ask(R"({"domain":"Edge-One.Test."})");
  ASSERT_EQ(code(ok), "ok");
  auto body = Decode<cp::CertBundle>(ok.Body->value());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->Domain, "edge-one.test");
  EXPECT_EQ(body->Serial, "0c");
  // A revoked bundle is answered as if there were none, so its key never leaves the control
  // server.
  b.set("edge-one.test", "0d", true);
  EXPECT_EQ(code(ask(R"({"domain":"edge-one.test"})")),
            "invalid no certificate for this domain yet");

  // Over a plain channel from a peer that is not loopback: no keys, one
  // warning per connection.
  c->peer = netguard::Addr::Parse("10.1.2.3");
  EXPECT_EQ(code(ask(R"({"domain":"edge-one.test"})")),
            "unauthorized certificates are sent only over TLS");
  EXPECT_EQ(code(ask(R"({"domain":"edge-one.test"})")),
            "unauthorized certificates are sent only over TLS");
  EXPECT_EQ(LogCount("cluster: not sending certificate keys over a channel without TLS"), 1u);
  // The peer is still the outside one, but TLS lifts the refusal. The request now gets as far as
  // the revoked bundle, which explains the different answer.
  c->tls = true;
  EXPECT_EQ(code(ask(R"({"domain":"edge-one.test"})")),
            "invalid no certificate for this domain yet");

  // A key that is not the server's.
  auto other = cp::GenerateKey();
  ASSERT_TRUE(other.ok());
  // TLS is still on and the domain is still assigned to this server, so the changed key alone
  // causes this refusal, ahead of the answer about the certificate.
  c->key = cp::PublicOf(*other);
  EXPECT_EQ(code(ask(R"({"domain":"edge-one.test"})")),
            "unauthorized this server's key was revoked");
}

}  // namespace
}  // namespace qv::cluster
