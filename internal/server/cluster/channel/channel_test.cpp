// The node channel end to end in one process: the hub on a real SQLite file
// behind the platform HTTP server on loopback (plain and TLS), and the test
// node's library dialling it. Refusals with their exact answers, the
// handshake's closes, the hello's checks, registration and replacement, the
// one-way gate, heartbeats and the release of an absent node's records.
#include "internal/server/cluster/hub_fixture_test.h"

namespace qv::cluster {
namespace {

using namespace hubtest;

namespace asio = boost::asio;
namespace http = platform::http;
namespace cp = clusterproto;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The extensions these tests build their hubs with (extensions_ of the
// fixture, so that neither reaches another test's hub).
std::atomic<int> installs{0};
// Guards anomalies, which the hub's anomaly hook fills while a test body polls it.
std::mutex anomaliesMu;
// Holds one "<server ID> <code>" text for each reported anomaly; the detail is left out, so a test
// can search for an exact entry.
std::vector<std::string> anomalies;

// Adds a capability that the hub then announces in its hello_ack, and counts its own runs, so that
// a test can check that the extension was installed once for its hub.
void testReportExtension(Hub& h) {
  h.hookPoints().capabilities.push_back("test_report");
  installs++;
}

// Records the reported anomalies. The hook touches only namespace-level state, so it holds no
// reference into a test that may have ended.
void anomalyExtension(Hub& h) {
  h.hookPoints().anomaly.push_back(
      [](const std::string& server, const std::string& code, const std::string&) {
        std::lock_guard lk(anomaliesMu);
        anomalies.push_back(server + " " + code);
      });
}

TEST_F(HubTest, HTTPSIsRequiredOnlyUnderACMEAndManualFromPeersThatAreNotLoopback) {
  struct Case {
    std::string mode, remote;
    bool tls;
    bool refused;
  } cases[] = {
      {"manual", "203.0.113.5:4000", false, true},
      {" ACME ", "[2001:db8::1]:4000", false, true},
      {"manual", "garbage", false, true},
      {"acme", "127.0.0.1:4000", false, false},
      {"acme", "[::1]:4000", false, false},
      {"acme", "[::ffff:127.0.0.1]:4000", false, false},
      {"manual", "203.0.113.5:4000", true, false},
      {"off", "203.0.113.5:4000", false, false},
      {"", "203.0.113.5:4000", false, false},
  };
  StartHub();
  platform::TLSInfo info;
  for (const auto& c : cases) {
    // The mode changes while the hub is running, so the rule has to read the configuration on each
    // call; a copy taken at start would fail the later cases.
    cfg_.TLS.Mode = c.mode;
    http::Request r;
    r.remote_addr = c.remote;
    // Only the presence of TLS details decides here; info itself stays empty.
    r.tls = c.tls ? &info : nullptr;
    EXPECT_EQ(hub_->httpsRequired(r, peerAddr(r.remote_addr)), c.refused) << c.mode << " " << c.remote;
  }
  // The refusal itself, exactly.
  cfg_.TLS.Mode = "manual";
  http::Request r;
  r.remote_addr = "203.0.113.5:4000";
  recordingWriter w;
  // Serves the request without a socket, which works because the refusal comes before any upgrade.
  RunCo(hub_->NodeHandler()->Serve(Context(), r, w));
  EXPECT_EQ(w.StatusCode(), 403);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  // The body is compared with its closing newline here, whereas the tests that read "refused"
  // events compare the same kind of body without one.
  EXPECT_EQ(w.body(),
            R"({"error":{"code":"https_required","message":"The node channel of this control server requires HTTPS."}})"
            "\n");
}

// A malformed ID, an ID without a row, "srv_main" and a row without a key must give the same
// status, body, headers and delay, so that the answer does not reveal which of these cases it was.
TEST_F(HubTest, UnknownNodesAreRefusedAfterOneSecondAlike) {
  store::Server keyless;
  keyless.Name = "keyless";
  keyless.Role = "edge";
  keyless.Host = "k.example.net";
  // Creating the row also sets keyless.ID, which the loop below dials with. An Error is true when
  // it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(st_->CreateServer(ctx_, keyless));
  StartHub();
  const std::string body =
      R"({"error":{"code":"node_unknown","message":"The control server does not know this node (removed, or its database was restored)."}})";
  for (std::string id : {std::string("srv_NOTVALIDNOTVALIDNOTV"), std::string("srv_aaaaaaaaaaaaaaaaaaaa"),
                         std::string("srv_main"), keyless.ID}) {
    Events ev;
    // Taken before the dial so that the whole delay of the refusal is measured; the lower bound of
    // 950ms leaves a little slack under the full second.
    auto start = std::chrono::steady_clock::now();
    bool got = Dial(NodeOptions(id), ev).get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(got);
    auto e = ev.Wait("refused", 1s);
    ASSERT_TRUE(e) << id;
    EXPECT_EQ(e->Status, 404);
    EXPECT_EQ(e->Body.bytes, body);
    EXPECT_EQ(e->Headers["Content-Type"], "application/json");
    EXPECT_EQ(e->Headers["Cache-Control"], "no-store");
    EXPECT_GE(took, 950ms) << id;
  }
}

// The order matters: every dial from loopback draws on the same limiter, so the two refused
// versions and the accepted connection use up part of the allowance that the last loop exhausts.
TEST_F(HubTest, VersionRangesAndTheRateOfAttempts) {
  std::string id = Edge();
  StartHub();
  // A range that reads but does not overlap is repeated to the node as node_range; a header that
  // does not read as a range is answered without that field.
  struct Case {
    std::string header;
    int status;
    std::string body;
  } cases[] = {
      {"2-3", 409,
       R"({"error":{"code":"cluster_version","message":"The node and the control server have no cluster protocol version in common; upgrade the older one."},"node_range":"2-3","cp_range":"1-1"})"},
      {"x", 409,
       R"({"error":{"code":"cluster_version","message":"The node did not send a valid cluster protocol version range."},"cp_range":"1-1"})"},
  };
  for (const auto& c : cases) {
    Events ev;
    auto o = NodeOptions(id);
    o.version_header = c.header;
    EXPECT_FALSE(Dial(o, ev).get());
    auto e = ev.Wait("refused", 1s);
    ASSERT_TRUE(e) << c.header;
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Body.bytes, c.body);
  }
  // 1-5 is accepted with version 1.
  auto o = NodeOptions(id);
  // The ranges 1-5 and 1-1 overlap in version 1 alone, so that is the version the acknowledgement
  // must name.
  o.version_header = "1-5";
  auto n = Connect(o);
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  EXPECT_EQ(n->node->ack().ClusterVersion, 1);
  n.reset();
  // The sixth attempt within a second: three were made above; three more
  // pass and the next is refused (the refused one took no token).
  int refused = 0;
  std::string retry;
  for (int i = 0; i < 4; i++) {
    Events ev;
    auto oo = NodeOptions(id);
    // The unreadable header makes the attempts that pass the limiter end quickly with 409, so the
    // 429 answers are the ones of the limiter.
    oo.version_header = "x";
    (void)Dial(oo, ev).get();
    auto e = ev.Wait("refused", 1s);
    ASSERT_TRUE(e);
    if (e->Status == 429) {
      refused++;
      retry = e->Headers["Retry-After"];
      EXPECT_EQ(e->Body.bytes,
                R"({"error":{"code":"too_many_connections","message":"Too many node connections from this address."}})");
    }
  }
  // The limiter refills while the loop runs, so the exact number of refusals depends on timing and
  // only a minimum is checked.
  EXPECT_GE(refused, 1);
  EXPECT_EQ(retry, "1");
}

// Follows one first connection of a newly installed node: the pending key authenticates, becomes
// the row's key, finishes the waiting job, and the acknowledgement already carries the row's
// values.
TEST_F(HubTest, APendingKeyIsPromotedBeforeTheAnswerAndTheAnswerShowsTheRow) {
  std::string id = Edge(/*pending=*/true);
  store::ServerJob job;
  job.ServerID = id;
  ASSERT_FALSE(st_->CreateServerJob(ctx_, job));
  // Puts the job into the step that waits for the node to come online, the state from which the
  // promotion is expected to finish it.
  ASSERT_FALSE(st_->UpdateServerJob(ctx_, job.ID, "running", "wait_online", "", Time(1s), Time{}));
  installs = 0;
  // Must be set before StartHub, since extensions add to the hooks while the hub is being built.
  extensions_ = {testReportExtension};
  StartHub();
  EXPECT_EQ(installs.load(), 1);
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  const auto& ack = n->node->ack();
  EXPECT_EQ(ack.ServerID, id);
  EXPECT_EQ(ack.Name, "edge-1");
  EXPECT_EQ(ack.Region, "eu");
  EXPECT_EQ(ack.AdminState, "active");
  EXPECT_EQ(ack.CPInstance, hub_->instance());
  EXPECT_EQ(ack.CPEpoch, hub_->epoch());
  EXPECT_EQ(ack.FlushSeconds, 10);
  ASSERT_TRUE(ack.Capabilities);
  EXPECT_THAT(*ack.Capabilities, ::testing::Contains("test_report"));
  ASSERT_TRUE(ack.TicketKeys);
  EXPECT_EQ(ack.TicketKeys->size(), 1u);
  // Looks at the raw text because a decoded acknowledgement might not tell an empty list from a
  // missing one; the field has to be sent as [].
  auto raw = n->events.Wait("hello_ack");
  ASSERT_TRUE(raw);
  EXPECT_THAT(raw->Body.bytes, HasSubstr(R"("usage":[])"));
  // The pending key is the row's public key, and the install job is done.
  auto row = st_->GetServer(ctx_, id);
  ASSERT_TRUE(row.ok());
  // The row stores the formatted public half of the fixture's key, so the key that signed the
  // handshake is the one that was promoted.
  EXPECT_EQ(row->PublicKey, cp::FormatPublicKey(cp::PublicOf(key_)));
  EXPECT_EQ(row->PendingPublicKey, "");
  auto j = st_->GetServerJob(ctx_, job.ID);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->Status, "succeeded");
  EXPECT_EQ(j->Step, "done");
  // The hello's facts reach the row through the writer.
  Flush();
  // Reads the row again, since the earlier copy was taken before the writer was flushed and may
  // lack the version and address.
  row = st_->GetServer(ctx_, id);
  EXPECT_EQ(row->Version, "0.2.1");
  EXPECT_EQ(row->ObservedIP, "127.0.0.1");
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: node key promoted"));
}

// Each case starts from working options and breaks one thing. Failures of the authentication close
// with 4401 and failures of the hello with 1008.
TEST_F(HubTest, HandshakeFailuresCloseWithTheirCodes) {
  std::string id = Edge();
  auto other_key = cp::GenerateKey();
  ASSERT_TRUE(other_key.ok());
  // Swaps the fixture's key for the time of the second Edge call, so that edge-2 gets a key of its
  // own, then swaps back so that NodeOptions signs with edge-1's key again.
  std::swap(key_, *other_key);
  std::string other = Edge(false, "edge-2");
  std::swap(key_, *other_key);
  StartHub();
  struct Case {
    std::string name;
    std::function<void(testnode::Options&)> change;
    int code;
    std::string reason;
    std::string log;
  } cases[] = {
      {"bad signature", [](auto& o) { o.bad_signature = true; }, 4401, "authentication failed",
       "cluster: node authentication failed: bad signature"},
      {"unknown key id", [](auto& o) { o.kid = "0123456789abcdef"; }, 4401,
       "authentication failed", "cluster: node authentication failed: unknown key id"},
      {"id mismatch", [&](auto& o) { o.auth_node_id = other; }, 4401, "authentication failed",
       "cluster: node authentication failed: node id mismatch"},
      {"hello as a message", [](auto& o) { o.hello_as_message = true; }, 1008, "hello expected", ""},
      {"hello of another node", [&](auto& o) { o.hello.emplace_back("node_id", testnode::ValueOf(other)); },
       1008, "hello expected", ""},
      {"no common version",
       [](auto& o) {
         // The version header is left as it was, so the connection passes the check at the
         // endpoint and the hello's own range, 2 to 3 against the hub's 1, is what fails.
         o.hello.emplace_back("proto_min", testnode::ValueOf("2"));
         o.hello.emplace_back("proto_max", testnode::ValueOf("3"));
       },
       1008, "no common cluster protocol version", ""},
  };
  for (const auto& c : cases) {
    // Paced under the limiter of attempts per source (5 a second).
    std::this_thread::sleep_for(250ms);
    Events ev;
    auto o = NodeOptions(id);
    c.change(o);
    EXPECT_FALSE(Dial(o, ev).get()) << c.name;
    auto e = ev.Wait("closed", 10s);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Reason, c.reason) << c.name;
    // The three authentication failures look the same to the node; the log line is what tells them
    // apart. The hello cases expect no particular line.
    if (!c.log.empty()) {
      EXPECT_THAT(logs_->Contents(), HasSubstr(c.log)) << c.name;
    }
  }
}

TEST_F(HubTest, ARowDeletedBeforeTheHelloClosesWith4401) {
  std::string id = Edge();
  StartHub();
  auto o = NodeOptions(id);
  auto st = st_;
  auto hub = hub_;
  // Runs between authentication and hello, so the key is good when the signature is checked and
  // gone when the hello is processed. This covers the second look at the key.
  o.before_hello = [st, hub, id]() -> asio::awaitable<void> {
    auto work = [st, id] { return st->DeleteServer(Context(), id); };
    // The store call is synchronous, so it is handed to Blocking instead of holding up the
    // coroutine's thread.
    Error e = co_await Blocking(std::move(work));
    EXPECT_FALSE(e) << e;
    // The row was deleted directly in the store, so the hub's server table is reloaded before the
    // hello goes out; otherwise the hello could still be judged by the old table.
    e = co_await hub->servers().reload(Context());
    EXPECT_FALSE(e) << e;
  };
  Events ev;
  EXPECT_FALSE(Dial(o, ev).get());
  auto e = ev.Wait("closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 4401);
  EXPECT_EQ(e->Reason, "server key revoked");
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: node hello refused: its key was revoked after authentication"));
}

TEST_F(HubTest, ASilentNodeIsClosedWith4408) {
  // Shortened before StartHub so that the test does not have to sit through the normal timeout.
  timing_.AuthTimeout = 300ms;
  std::string id = Edge();
  StartHub();
  auto o = NodeOptions(id);
  o.silent = true;
  Events ev;
  EXPECT_FALSE(Dial(o, ev).get());
  auto e = ev.Wait("closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 4408);
  EXPECT_EQ(e->Reason, "authentication timed out");
}

// The second of two separate timeouts: it shares code 4408 with the authentication timeout and
// differs in the reason.
TEST_F(HubTest, ANodeSilentAfterAuthenticationIsClosedWith4408) {
  timing_.HelloTimeout = 300ms;
  std::string id = Edge();
  StartHub();
  auto o = NodeOptions(id);
  o.no_hello = true;
  Events ev;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Dial(o, ev).get());
  // Proves that authentication succeeded, so the close that follows belongs to the wait for the
  // hello.
  ASSERT_TRUE(ev.Wait("auth_ok"));
  auto e = ev.Wait("closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 4408);
  EXPECT_EQ(e->Reason, "hello timed out");
  // The lower bound shows that the timer closed the connection and not an earlier failure.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Authentication alone must not register a node; that takes a hello as well.
  EXPECT_EQ(hub_->connected(id), nullptr);
}

TEST_F(HubTest, AThirdHandshakeFromOneSourceReplacesTheOldestAndLeavesOtherSources) {
  // Long enough that no handshake times out during the waits below, which would close it with 4408
  // and hide the replacement.
  timing_.AuthTimeout = 30s;
  std::string id = Edge();
  StartHub();
  // A second listener on IPv6 loopback gives the same node another source address, so its
  // handshake is counted apart from those that come over IPv4.
  std::string v6 = Listen("[::1]:0", nullptr);
  auto silent = NodeOptions(id);
  silent.silent = true;
  silent.timeout = 60s;
  Events first, second, third, elsewhere;
  auto far = silent;
  far.url = v6;
  auto f0 = Dial(far, elsewhere);
  auto f1 = Dial(silent, first);
  // Waiting a full second for a close that must not come also gives the first handshake time to
  // reach the hub before the second, which makes it the oldest.
  ASSERT_TRUE(first.Wait("closed", 1s) == std::nullopt);
  auto f2 = Dial(silent, second);
  // Both wait in the handshake (each has its challenge) before the third.
  ASSERT_TRUE(second.Wait("closed", 1s) == std::nullopt);
  auto f3 = Dial(silent, third);
  auto e = first.Wait("closed", 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 4000);
  EXPECT_EQ(e->Reason, "replaced by a newer connection");
  // The handshakes of the other source and the two newer ones go on.
  EXPECT_FALSE(elsewhere.Wait("closed", 1s));
  EXPECT_FALSE(second.Wait("closed", 0s));
  EXPECT_FALSE(third.Wait("closed", 0s));
  // The hub's end closes the rest.
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(Context(), 20s);
  EXPECT_FALSE(hub_->CloseContext(c));
  cancel();
  // The dials report into the Events objects above, so they get time to finish before those go out
  // of scope.
  for (auto* f : {&f0, &f1, &f2, &f3}) f->wait_for(20s);
}

// Registered connections are replaced at once, one for one, unlike pending handshakes, of which
// two per source may coexist. The code is 4000 in both cases, but the reason here is just
// "replaced".
TEST_F(HubTest, ASecondConnectionReplacesTheFirst) {
  std::string id = Edge();
  StartHub();
  auto a = Connect(NodeOptions(id));
  ASSERT_FALSE(a->connectErr) << a->connectErr;
  auto b = Connect(NodeOptions(id));
  ASSERT_FALSE(b->connectErr) << b->connectErr;
  auto e = a->events.Wait("closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 4000);
  EXPECT_EQ(e->Reason, "replaced");
  // The first connection's end left the second registered.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(WaitConnected(id));
  EXPECT_TRUE(hub_->nodeView(id).Connected);
  EXPECT_FALSE(b->events.Wait("closed", 0s));
}

TEST_F(HubTest, TheGateDropsUnannouncedOneWayTypesOnly) {
  std::string id = Edge();
  StartHub();
  auto o = NodeOptions(id);
  // Announces "settings" alone, so "set_state" and "notice" are both types that this node has not
  // declared.
  o.capabilities = {"settings"};
  auto n = Connect(o);
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto c = WaitConnected(id);
  ASSERT_TRUE(c);
  cp::SetState state;
  state.AdminState = "draining";
  // A gated send reports the drop as an error to its caller and counts it, so the loss is not
  // silent.
  Error dropped = c->send("set_state", state);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(c->gatedDrops(), 1);
  cp::NodeSettings settings;
  EXPECT_FALSE(c->send("settings", settings));
  cp::UserNotice notice;
  notice.UserID = 7;
  // The same lack of a capability does not matter here, because sendUngated skips the check; the
  // message must arrive below.
  EXPECT_FALSE(c->sendUngated("notice", notice));
  // A request of the unannounced type is not gated.
  auto conn = c->conn();
  ASSERT_TRUE(conn);
  Context rc;
  CancelFunc cancel;
  std::tie(rc, cancel) = WithTimeout(Context(), 10s);
  Error e = RunCo(conn->Request(rc, "set_state", state));
  cancel();
  EXPECT_FALSE(e) << e;
  EXPECT_TRUE(n->events.Wait("message", 10s, "settings"));
  EXPECT_TRUE(n->events.Wait("message", 10s, "notice"));
  EXPECT_TRUE(n->events.Wait("request", 10s, "set_state"));
  // Checked last, after traffic sent later than the dropped message has arrived, so no further
  // waiting is needed.
  EXPECT_FALSE(n->events.Wait("message", 0s, "set_state"));
}

TEST_F(HubTest, StopAcceptingTellsNodesTheControlServerRestarts) {
  std::string id = Edge();
  StartHub();
  auto o = NodeOptions(id);
  // Without this capability the one-way "shutdown" message would be dropped at the gate and the
  // node would see only the close.
  o.capabilities = {"shutdown"};
  auto n = Connect(o);
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  ASSERT_TRUE(WaitConnected(id));
  // The message has to go out before the close, so that the node learns that this is a restart and
  // not a removal.
  hub_->StopAccepting();
  auto m = n->events.Wait("message", 10s, "shutdown");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body.bytes, R"({"reason":"The control server is restarting.","restart":true})");
  auto e = n->events.Wait("closed");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, 1001);
  EXPECT_EQ(e->Reason, "control server restarting");
  // A stopping hub refuses new channels.
  Events ev;
  // The refusal is an HTTP answer given before the upgrade, hence a "refused" event with a status
  // and not a close code.
  EXPECT_FALSE(Dial(NodeOptions(id), ev).get());
  auto r = ev.Wait("refused", 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Headers["Retry-After"], "5");
}

TEST_F(HubTest, FourInstanceChangesWithinTenMinutesReportADuplicateInstance) {
  std::string id = Edge();
  auto& mu = anomaliesMu;
  {
    std::lock_guard lk(mu);
    // The list is shared by the whole test binary, so entries of earlier tests are removed first.
    anomalies.clear();
  }
  extensions_ = {anomalyExtension};
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1800000000)));
  StartHub(&clock);
  std::vector<std::unique_ptr<RunningNode>> nodes;
  // Five connections make four changes of instance. With the clock moved 60s after each, they fall
  // at 0, 60, 120, 180 and 240 seconds, well inside ten minutes.
  for (int i = 0; i < 5; i++) {
    nodes.push_back(Connect(NodeOptions(id)));
    ASSERT_FALSE(nodes.back()->connectErr);
    clock.Advance(60s);
  }
  // The deadline uses the real clock because the fake one stands still here; the report may arrive
  // after the last Connect has returned.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(mu);
      seen = std::find(anomalies.begin(), anomalies.end(), id + " duplicate_instance") !=
             anomalies.end();
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: node anomaly"));
}

TEST_F(HubTest, HeartbeatsTenSecondsApartTouchTheServerWithTheFirstAndEveryThird) {
  std::string id = Edge();
  // Outlives the hub, whose connections still read it while they end.
  static FakeClock clock;
  clock.Set(Time(std::chrono::seconds(1800000000)));
  StartHub(&clock);
  auto o = NodeOptions(id);
  // With its own heartbeats an hour apart, the library sends none that would disturb the count.
  o.heartbeat = 1h;  // the test sends its own
  auto n = Connect(o);
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  // Lets the writes of the registration finish first, so that they cannot overwrite a last-seen
  // time measured below.
  Flush();
  Time start = clock.Now();
  std::vector<int64_t> seen;
  for (int i = 1; i <= 4; i++) {
    clock.Advance(10s);
    cp::Heartbeat hb;
    hb.SentAt = clock.Now();
    // Far beyond what the hub keeps: 2^50 ms is reported, and the node view checked after the loop
    // shows it cut to 2^40 ms.
    hb.OffsetMS = int64_t{1} << 50;
    cp::HeartbeatAck ack;
    Context rc;
    CancelFunc cancel;
    std::tie(rc, cancel) = WithTimeout(Context(), 10s);
    Error e = RunCo(n->node->conn()->Request(rc, "heartbeat", hb, &ack));
    cancel();
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(ack.SentAt, clock.Now());
    // Last-seen times reach the row through the writer, so it is flushed before the row is read.
    Flush();
    auto row = st_->GetServer(ctx_, id);
    ASSERT_TRUE(row.ok());
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(row->LastSeenAt - start).count());
  }
  // Heartbeats are sent at 10, 20, 30 and 40 seconds. The first is written, the next two leave the
  // row at 10, and the fourth moves it to 40.
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 10, 10, 40}));
  EXPECT_EQ(hub_->nodeView(id).ClockOffset, std::chrono::milliseconds(int64_t{1} << 40));
  // A body that does not read is refused.
  Context rc;
  CancelFunc cancel;
  std::tie(rc, cancel) = WithTimeout(Context(), 10s);
  // Valid JSON, but an array where an object is expected, so it is the heartbeat handler that
  // refuses it, with an error answer to the request.
  Error e = RunCo(n->node->conn()->Request(rc, "heartbeat", json::RawJSON{"[1]"}));
  cancel();
  EXPECT_THAT(e.Message(), HasSubstr("heartbeat: bad body"));
}

// Runs two absences against a release delay of 1500ms: one of about 300ms, which must change
// nothing, and one that lasts, which must end both the stored record and the lease.
TEST_F(HubTest, AnAbsentNodesRecordsEndAtItsLastSeenTimeUnlessItComesBack) {
  timing_.LeaseRelease = 1500ms;
  std::string id = Edge();
  StartHub();
  store::TunnelRecord rec;
  rec.TunnelID = "tn_one";
  rec.SessionID = "ses_one";
  store::User u;
  u.Email = "owner@example.com";
  ASSERT_FALSE(st_->CreateUser(ctx_, u));
  rec.UserID = u.ID;
  rec.Name = "web";
  rec.Proto = "http";
  rec.StartedAt = Time(std::chrono::seconds(1700000000));
  rec.ServerID = id;
  ASSERT_FALSE(st_->UpsertTunnelRecords(ctx_, {rec}));
  // The lease is entered by hand with the IDs of the stored record, because the test node never
  // reports this tunnel itself.
  ASSERT_TRUE(hub_->leases().started(id, hub_->now(), "tn_one", "ses_one", u.ID, "http", "", 0,
                                     false, 0));
  // A failed read counts as zero but also fails the test through the EXPECT, so it cannot pass for
  // a released record.
  auto open = [&] {
    auto rows = st_->OpenTunnelRecords(ctx_);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->size() : 0u;
  };
  // Back in time: nothing ends.
  auto a = Connect(NodeOptions(id));
  ASSERT_FALSE(a->connectErr);
  a.reset();
  std::this_thread::sleep_for(300ms);
  auto b = Connect(NodeOptions(id));
  ASSERT_FALSE(b->connectErr);
  // Waits past the 1500ms counted from the disconnect, so that a release not called off by the
  // return would have fired by now.
  std::this_thread::sleep_for(2500ms);
  Flush();
  EXPECT_EQ(open(), 1u);
  EXPECT_EQ(hub_->leases().serverLeases(id).size(), 1u);
  // Away for longer: the record ends at the node's last-seen time.
  b.reset();
  // Polls with a generous limit, since the release and the write of the record both happen in the
  // background.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (open() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(open(), 0u);
  EXPECT_TRUE(hub_->leases().serverLeases(id).empty());
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: released the leases of an offline node"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("leases=1"));
}

}  // namespace
}  // namespace qv::cluster
