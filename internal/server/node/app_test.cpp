// The node application in process against a scripted control server built
// on the cluster protocol's own library: the handshake, the health answer
// going from syncing to up at the snapshot's reply, events held during a
// snapshot, the removal statement, the shutdown message, "list_tunnels" and
// "close_sessions".
#include "internal/server/node/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/server/certs/node_source.h"
#include "internal/server/certs/testca_test.h"
#include "internal/server/clusterproto/digest.h"
#include "internal/server/clusterproto/wire.h"
#include "internal/server/node/client.h"
#include "internal/server/node/identity.h"
#include "internal/server/node/mirror.h"
#include "internal/server/node/testutil_test.h"
#include "internal/server/tunnel/registry.h"

// The wall clock as this process sees it, stepped by wallStep seconds: a
// step of NTP or of an operator, without touching the machine's clock. The
// steady clock is left alone.
namespace {
std::atomic<long> wallStep{0};
}  // namespace
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
  if (rc == 0 && id == CLOCK_REALTIME) ts->tv_sec += wallStep.load();
  return rc;
}

namespace qv::node {
namespace {

namespace asio = boost::asio;
namespace cp = clusterproto;
namespace fs = std::filesystem;
namespace ws = platform::websocket;
namespace http = platform::http;
using namespace std::chrono_literals;

const std::string kAppNode = "srv_abcdefghijklmnopqrst";

// One frame the control server saw, in order.
struct seen {
  std::string kind;  // "message" or "request"
  std::string type;
  std::string body;
};

// A control server that speaks the node channel from its own side and
// records what the node sends; answers are scripted per request type.
class scriptedControl {
 public:
  using Answer = std::function<cp::Reply(const cp::Frame&)>;

  explicit scriptedControl(Runtime& rt) : rt_(rt) {
    auto key = cp::GenerateKey();
    controlKey_ = *key;
    auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
    ln_ = *ln;
    auto self = this;
    auto h = http::Func([self](Context ctx, http::Request& r,
                               http::ResponseWriter& w) -> asio::awaitable<void> {
      co_await self->serve(ctx, r, w);
    });
    srv_ = std::make_unique<http::Server>(rt.executor(), h);
    auto p = std::make_shared<std::promise<Error>>();
    served_ = p->get_future();
    asio::co_spawn(asio::make_strand(rt.executor()), srv_->Serve(ln_, nullptr),
                   [p](std::exception_ptr, Error e) { p->set_value(e); });
  }
  ~scriptedControl() {
    (void)srv_->Close();
    served_.wait_for(5s);
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(ln_->Port()) + "/_quorvane/node";
  }
  std::string controlKeyText() const { return cp::FormatPublicKey(cp::PublicOf(controlKey_)); }
  const cp::PrivateKey& controlKey() const { return controlKey_; }
  void setNodeKey(cp::PublicKey k) { nodeKey_ = k; }
  void answer(const std::string& type, Answer a) {
    std::lock_guard g(mu_);
    answers_[type] = std::move(a);
  }
  std::vector<seen> frames() {
    std::lock_guard g(mu_);
    return frames_;
  }
  cp::ConnPtr conn() {
    std::lock_guard g(mu_);
    return conn_;
  }
  int connections() {
    std::lock_guard g(mu_);
    return connections_;
  }
  // Waits until pred holds for the frames seen.
  bool waitFrames(const std::function<bool(const std::vector<seen>&)>& pred,
                  std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(frames())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  class recorder final : public cp::Handler {
   public:
    explicit recorder(scriptedControl* s) : s_(s) {}
    asio::awaitable<void> HandleMessage(Context, cp::Frame f) override {
      std::lock_guard g(s_->mu_);
      s_->frames_.push_back({"message", f.Type, f.Body.bytes});
      co_return;
    }
    asio::awaitable<cp::Reply> HandleRequest(Context, cp::Frame f) override {
      Answer a;
      {
        std::lock_guard g(s_->mu_);
        s_->frames_.push_back({"request", f.Type, f.Body.bytes});
        auto it = s_->answers_.find(f.Type);
        if (it != s_->answers_.end()) a = it->second;
      }
      if (f.Type == "heartbeat" && !a) {
        cp::HeartbeatAck ack;
        ack.SentAt = SystemClock().Now();
        co_return cp::Reply::Of(ack);
      }
      if (!a) co_return cp::Reply::Failure("unknown_type", "unknown request type");
      co_return a(f);
    }
    std::optional<cp::Lane> Lane(std::string_view type) override {
      if (type == "snapshot_done") return cp::Lane::kBulk;
      if (type == "usage_report" || type == "usage_skip") return cp::Lane::kUsage;
      return cp::Lane::kControl;
    }

   private:
    scriptedControl* s_;
  };

  asio::awaitable<void> serve(Context ctx, http::Request& r, http::ResponseWriter& w) {
    auto nonce = cp::ParseNodeChallenge(r.header.Get("X-Quorvane-Node-Nonce"));
    auto accepted = co_await ws::Accept(ctx, w, r);
    if (!accepted.ok()) co_return;
    ws::ConnPtr c = *accepted;
    cp::Bytes dial = nonce.value_or(cp::Bytes{});
    auto ch = cp::NewChallengeFresh(controlKey_, kAppNode, dial, cp::Bytes{}, SystemClock().Now());
    cp::AuthChallenge challenge = *ch;
    if (co_await cp::WriteFrame(ctx, *c, "auth_challenge", 0, 0, challenge)) co_return;
    auto f = co_await cp::ReadFrame(ctx, *c);
    if (!f.ok()) co_return;
    cp::AuthResponse resp;
    if (f->Unmarshal(resp)) co_return;
    if (cp::VerifyAuthResponse(nodeKey_, kAppNode, challenge.CPNonce, &resp, cp::Bytes{})) {
      (void)co_await c->CloseHandshake(ctx, 4401, "authentication failed");
      co_return;
    }
    cp::AuthOK ok;
    ok.ClusterVersion = 1;
    if (co_await cp::WriteFrame(ctx, *c, "auth_ok", 0, 0, ok)) co_return;
    f = co_await cp::ReadFrame(ctx, *c);
    if (!f.ok() || f->Type != "hello") co_return;
    cp::HelloAck ack;
    ack.ServerID = kAppNode;
    ack.Name = "edge-1";
    ack.Region = "eu";
    ack.AdminState = "active";
    ack.ClusterVersion = 1;
    ack.CPEpoch = "ep_test";
    ack.SentAt = SystemClock().Now();
    if (co_await cp::WriteFrame(ctx, *c, "hello", 0, f->ID, ack)) co_return;
    cp::ConnOptions o;
    auto conn = cp::NewConn(c, std::make_shared<recorder>(this), log::Logger::Discard(), o);
    {
      std::lock_guard g(mu_);
      conn_ = conn;
      connections_++;
    }
    (void)co_await conn->Run(ctx);
  }

  Runtime& rt_;
  cp::PrivateKey controlKey_{};
  cp::PublicKey nodeKey_{};
  http::ListenerPtr ln_;
  std::unique_ptr<http::Server> srv_;
  std::future<Error> served_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<seen> frames_;
  cp::ConnPtr conn_;
  int connections_ = 0;
};

class NodeAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::TestDir("nodeapp");
    data_ = dir_ / "data";
    fs::create_directories(data_);
    auto pub = GenerateIdentity((data_ / "node.key").string(), "");
    ASSERT_TRUE(pub.ok()) << pub.error();
    auto key = loadIdentity((data_ / "node.key").string());
    cp_.setNodeKey(cp::PublicOf(*key));
  }
  void TearDown() override {
    routes_.reset();
    if (app_) {
      auto [c, cancel] = WithTimeout(Context::Background(), 15s);
      (void)app_->Shutdown(c);
      cancel();
    }
  }
  config::Config nodeConfig() {
    fs::path file = dir_ / "node.yml";
    std::ofstream(file) << "mode: node\nlisten:\n"
                           "  http: 127.0.0.1:0\ntls:\n  mode: off\ndata_dir: "
                        << data_.string() << "\nnode:\n  id: " << kAppNode
                        << "\n  control_url: " << cp_.url()
                        << "\n  insecure_control: true\n  control_key: " << cp_.controlKeyText()
                        << "\n";
    auto cfg = config::Load(file.string());
    EXPECT_TRUE(cfg.ok()) << cfg.error();
    return cfg.ok() ? *cfg : config::Config{};
  }
  void start(Timing t = {}) {
    if (t.Heartbeat.count() == 0) t.Heartbeat = 200ms;
    AppOptions o;
    o.timing = t;
    auto a = NewWithOptions(nodeConfig(), testLogger(), o);
    ASSERT_TRUE(a.ok()) << a.error();
    app_ = *a;
    ASSERT_FALSE(app_->Start(Context::Background()));
  }
  // The node's log on standard error when QV_TEST_LOG is set.
  static log::Logger testLogger() {
    return std::getenv("QV_TEST_LOG") ? log::Logger::Default() : log::Logger::Discard();
  }
  std::string health() {
    http::Client client;
    http::ClientRequest req;
    if (!app_) return "no node";
    // The edge hands "/healthz" to the node's routes only on the agent
    // hosts of served domains, which need a domain set: the routes are
    // served directly here.
    if (!routes_) routes_ = std::make_unique<http::testing::TestServer>(app_->Routes());
    req.url = routes_->url("/healthz");
    auto [c, cancel] = WithTimeout(Context::Background(), 10s);
    auto res = client.DoBlocking(c, req);
    cancel();
    return res.ok() ? res->body : res.error().Message();
  }
  bool waitHealth(const std::string& control, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (health().find("\"control\":\"" + control + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Runtime rt_{2};
  scriptedControl cp_{rt_};
  fs::path dir_, data_;
  std::shared_ptr<App> app_;
  std::unique_ptr<http::testing::TestServer> routes_;
};

TEST(NodeAppConstructionTest, RefusesAConfigurationThatIsNoNodes) {
  config::Config cfg;
  auto a = NewWithOptions(cfg, log::Logger::Discard(), {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "node: the configuration is not in node mode (mode: node)");
}

// What a crash in the middle of a write leaves is gone once the node is
// built again: the atomic writes' temporary files in the data, state,
// bundle and upgrade directories, and a half-downloaded binary. Files that
// only look alike, and those of another user (root's apply command may be
// writing one right now), stay.
TEST_F(NodeAppTest, FilesLeftByAnInterruptedWriteAreRemovedAtStart) {
  struct Case {
    fs::path path;
    bool removed;
  };
  fs::path state = data_ / "state", bundles = data_ / "certs" / "bundles", up = data_ / "upgrade";
  for (const auto& d : {state, bundles, up}) fs::create_directories(d);
  std::vector<Case> cases = {
      {data_ / ".removed.tmp0123456789abcdef", true},
      {data_ / ".node.key.tmpfedcba9876543210", true},
      {state / ".node.json.tmp00112233445566ff", true},
      {state / ".reclaim.json.tmpa1b2c3d4e5f60718", true},
      {bundles / ".edge.test.bin.tmp0123456789abcdef", true},
      {up / ".request.json.tmp0123456789abcdef", true},
      {up / "quorvane-server.new.part", true},
      {state / ".node.json.tmp0123", false},              // not the random suffix
      {state / ".node.json.tmp0123456789ABCDEF", false},  // nor upper case
      {state / "node.json.tmp0123456789abcdef", false},   // no leading dot
      {up / "quorvane-server.new", false},                // a staged binary is the helper's
      {up / "failed-0.3.1", false},
  };
  for (const auto& c : cases) testutil::WriteFile(c.path, "x");
  // Root's half-written result file.
  fs::path roots = up / ".failed-0.3.1.tmp0123456789abcdef";
  testutil::WriteFile(roots, "x");
  bool other_owner = ::geteuid() == 0 && ::chown(roots.c_str(), 65534, 65534) == 0;
  // A directory of that shape is not a file left by a write.
  fs::create_directories(state / ".odd.tmp0123456789abcdef");

  auto a = NewWithOptions(nodeConfig(), log::Logger::Discard(), {});
  ASSERT_TRUE(a.ok()) << a.error();
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
  if (other_owner) EXPECT_TRUE(fs::exists(roots));
  EXPECT_TRUE(fs::is_directory(state / ".odd.tmp0123456789abcdef"));
  auto [c, cancel] = WithTimeout(Context::Background(), 15s);
  (void)(*a)->Shutdown(c);
  cancel();
}

TEST_F(NodeAppTest, HealthGoesFromSyncingToUpAtTheSnapshotsReply) {
  std::promise<void> release;
  auto released = release.get_future().share();
  cp_.answer("snapshot_done", [released](const cp::Frame&) {
    released.wait();
    cp::SnapshotResult r;
    return cp::Reply::Of(r);
  });
  start();
  EXPECT_TRUE(waitHealth("syncing")) << health() << " " << app_->HTTPAddr();
  EXPECT_NE(health().find("\"status\":\"ok\",\"node_id\":\"" + kAppNode + "\""), std::string::npos);
  release.set_value();
  EXPECT_TRUE(waitHealth("up")) << health();
  // An empty node sends no chunk and a "snapshot_done" of zeros.
  auto f = cp_.frames();
  auto done = std::find_if(f.begin(), f.end(), [](const seen& s) { return s.type == "snapshot_done"; });
  ASSERT_NE(done, f.end());
  EXPECT_EQ(done->body, R"({"chunks":0,"counts":{"sessions":0,"ended_sessions":0,"tunnels":0,"ended":0}})");
  EXPECT_EQ(std::count_if(f.begin(), f.end(), [](const seen& s) { return s.type == "snapshot"; }), 0);
  // Heartbeats follow.
  EXPECT_TRUE(cp_.waitFrames([](const std::vector<seen>& v) {
    return std::any_of(v.begin(), v.end(), [](const seen& s) { return s.type == "heartbeat"; });
  }));
}

// The hourly compaction holds the spool for a whole rewrite and its sync; a
// heartbeat and a hello built meanwhile (on an event loop, in production)
// take the spool's published size, error and epochs instead of waiting.
TEST_F(NodeAppTest, HeartbeatAndHelloDoNotWaitForASpoolCompaction) {
  testutil::SyncGate gate;
  AppOptions o;
  o.SpoolOps.sync = gate.Sync();
  auto a = NewWithOptions(nodeConfig(), log::Logger::Discard(), o);
  ASSERT_TRUE(a.ok()) << a.error();
  app_ = *a;
  auto spool = app_->spool();
  const int64_t size = spool->Size();
  ASSERT_GT(size, 0);
  gate.Hold();
  std::thread compaction([&] { EXPECT_FALSE(spool->Compact()); });
  bool entered = gate.WaitEntered(30s);
  auto built = std::async(std::launch::async, [&] {
    return std::make_pair(app_->heartbeat(), app_->helloMessage());
  });
  bool prompt = entered && built.wait_for(5s) == std::future_status::ready;
  gate.Release();
  compaction.join();
  ASSERT_TRUE(entered);
  ASSERT_TRUE(prompt);
  auto [hb, hello] = built.get();
  EXPECT_EQ(hb.SpoolBytes, size);
  EXPECT_EQ(hb.SpoolError, "");
  ASSERT_TRUE(hello.Spool.has_value());
  ASSERT_EQ(hello.Spool->size(), 1u);
  EXPECT_EQ((*hello.Spool)[0].Epoch, spool->CurrentEpoch());
}

TEST_F(NodeAppTest, EventsDuringASnapshotLeaveAfterItsChunksAndBeforeSnapshotDone) {
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  AppOptions o;
  auto a = NewWithOptions(nodeConfig(), log::Logger::Discard(), o);
  ASSERT_TRUE(a.ok()) << a.error();
  app_ = *a;
  auto ch = app_->ch();
  // The closures kept by the channel hold it without owning it.
  auto* raw = ch.get();
  // With no connection, a tunnel's end waits in the backlog (its fallback);
  // a start has none and is gone.
  cp::TunnelEnd e;
  e.TunnelID = "tn_backlogged";
  e.UserID = 7;
  ch->event("tunnel_ended", json::RawJSON{R"({"tunnel_id":"tn_backlogged"})"},
            [raw, e] { raw->backlogTunnelEnd(e); });
  ch->event("tunnel_started", json::RawJSON{R"({"tunnel_id":"tn_lost"})"}, nullptr);
  EXPECT_EQ(ch->backlogSizes().second, 1u);
  // An event raised while the snapshot's chunks are queued.
  ch->onSnapshotTaken = [raw] {
    raw->event("tunnel_ended", json::RawJSON{R"({"tunnel_id":"tn_during"})"}, nullptr);
  };
  ASSERT_FALSE(app_->Start(Context::Background()));
  ASSERT_TRUE(waitHealth("up"));
  std::vector<std::string> order;
  for (const auto& s : cp_.frames()) {
    if (s.type == "snapshot" || s.type == "snapshot_done" || s.type == "tunnel_ended" ||
        s.type == "tunnel_started") {
      order.push_back(s.type + " " + s.body);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{
                R"(snapshot {"seq":1,"ended":[{"tunnel_id":"tn_backlogged","user_id":7,"ended_at":"0001-01-01T00:00:00Z","bytes_in":0,"bytes_out":0,"requests":0}]})",
                R"(tunnel_ended {"tunnel_id":"tn_during"})",
                R"(snapshot_done {"chunks":1,"counts":{"sessions":0,"ended_sessions":0,"tunnels":0,"ended":1}})"}));
  // The reconciled backlog is gone.
  EXPECT_EQ(ch->backlogSizes().second, 0u);
}

// With the channel down, 10,001 ends keep the newest 10,000.
TEST_F(NodeAppTest, TheBacklogKeepsTheNewestTenThousandEnds) {
  auto a = NewWithOptions(nodeConfig(), log::Logger::Discard(), {});
  ASSERT_TRUE(a.ok()) << a.error();
  app_ = *a;
  auto ch = app_->ch();
  auto* raw = ch.get();
  for (int i = 0; i < 10'001; i++) {
    cp::TunnelEnd e;
    e.TunnelID = "tn_" + std::to_string(i);
    ch->event("tunnel_ended", json::RawJSON{"{}"}, [raw, e] { raw->backlogTunnelEnd(e); });
  }
  EXPECT_EQ(ch->backlogSizes().second, 10'000u);
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  ASSERT_FALSE(app_->Start(Context::Background()));
  ASSERT_TRUE(waitHealth("up"));
  std::string all;
  for (const auto& s : cp_.frames()) {
    if (s.type == "snapshot") all += s.body;
    if (s.type == "snapshot_done") {
      EXPECT_NE(s.body.find("\"ended\":10000"), std::string::npos) << s.body;
    }
  }
  EXPECT_EQ(all.find("\"tn_0\""), std::string::npos);
  EXPECT_NE(all.find("\"tn_1\""), std::string::npos);
  EXPECT_NE(all.find("\"tn_10000\""), std::string::npos);
}

// The handshake's replay guard: once the control server has signed this
// node's nonce, a challenge bound to nothing is refused, one bound to the
// TLS session still passes, and the fact is kept in "node.json".
TEST_F(NodeAppTest, ANodeBoundChallengeIsRememberedAndThenRefusesUnboundOnes) {
  auto a = NewWithOptions(nodeConfig(), log::Logger::Discard(), {});
  ASSERT_TRUE(a.ok()) << a.error();
  app_ = *a;
  struct Step {
    bool node_bound, unbound, accepted, fresh_after;
  };
  for (const Step& s : {Step{false, true, true, false}, Step{true, false, true, true},
                        Step{false, true, false, true}, Step{false, false, true, true},
                        Step{true, true, true, true}}) {
    EXPECT_EQ(app_->acceptChallenge(s.node_bound, s.unbound), s.accepted)
        << s.node_bound << s.unbound;
    EXPECT_EQ(app_->nodeStateSnapshot().CPFreshChallenge, s.fresh_after)
        << s.node_bound << s.unbound;
  }
}

TEST_F(NodeAppTest, ARemovalStatementCountsOnlyForThisConnectionsNonce) {
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  start();
  ASSERT_TRUE(waitHealth("up"));
  auto [cs, level] = app_->ch()->current();
  ASSERT_TRUE(cs);
  auto statement = [&](cp::Bytes nonce) {
    cp::Statement st;
    st.Purpose = "remove";
    st.NodeID = kAppNode;
    st.Nonce = nonce;
    st.NotAfter = std::chrono::duration_cast<std::chrono::seconds>(
                      (SystemClock().Now() + 1h) - Time::FromUnix(0))
                      .count();
    return *cp::SignStatement(cp_.controlKey(), st);
  };
  cp::Bytes other(32, 7);
  cp::Shutdown wrong;
  wrong.Reason = "removed";
  wrong.Removal = statement(other);
  ASSERT_FALSE(cp_.conn()->Send("shutdown", wrong));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(app_->Removed());
  EXPECT_FALSE(fs::exists(data_ / "removed"));
  EXPECT_EQ(app_->ch()->current().first, cs);

  cp::Shutdown right;
  right.Reason = "removed";
  right.Removal = statement(cs->nonce);
  ASSERT_FALSE(cp_.conn()->Send("shutdown", right));
  auto got = app_->ServeErr().Receive(WithTimeout(Context::Background(), 30s).first);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Is(*got, ErrRemoved));
  EXPECT_TRUE(app_->Removed());
  std::ifstream in(data_ / "removed");
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_match(marker, std::regex(R"(\{"removed_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
      << marker;
  struct stat st;
  ASSERT_EQ(::stat((data_ / "removed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto [c, cancel] = WithTimeout(Context::Background(), 15s);
  EXPECT_FALSE(app_->Shutdown(c));
  cancel();
  // The connection lives on the node's loops: it goes before the node.
  cs = nullptr;
  routes_.reset();
  app_.reset();
  EXPECT_FALSE(fs::exists(data_ / "state" / "reclaim.json"));
  EXPECT_TRUE(fs::exists(data_ / "state" / "node.json"));
  // Every later start on this data directory refuses.
  auto again = NewWithOptions(nodeConfig(), log::Logger::Discard(), {});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrRemoved));
}

TEST_F(NodeAppTest, ListTunnelsAndCloseSessionsAnswerTheirTables) {
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  start();
  ASSERT_TRUE(waitHealth("up"));
  auto conn = cp_.conn();
  struct listRow {
    std::string body;
    std::string want;  // the reply, or the error's code and message
  };
  for (const listRow& r : {
           listRow{R"({"limit":0})", R"({"tunnels":[]})"},
           listRow{R"({"limit":5000,"user_id":3})", R"({"tunnels":[]})"},
           listRow{R"({"cursor":")" + base64::Encode("12", base64::kRawURL) + R"(","limit":1})",
                   R"({"tunnels":[]})"},
           listRow{R"({"cursor":"MTI=","limit":1})", "invalid: invalid cursor"},
           listRow{R"({"cursor":"12","limit":1})", "invalid: invalid cursor"},
           listRow{R"({"cursor":")" + base64::Encode("x1", base64::kRawURL) + R"("})",
                   "invalid: invalid cursor"},
           listRow{R"("not an object")", "invalid: malformed list_tunnels"},
       }) {
    json::RawJSON reply;
    Error e = SyncWait(rt_.executor(), conn->Request(Context(), "list_tunnels",
                                                     json::RawJSON{r.body}, &reply));
    std::string got = e ? (As<cp::PeerError>(e) ? As<cp::PeerError>(e)->Code + ": " +
                                                      As<cp::PeerError>(e)->Message
                                                : e.Message())
                        : reply.bytes;
    EXPECT_EQ(got, r.want) << r.body;
  }
  for (const listRow& r : {
           listRow{R"({"reason":"x"})", R"({"closed":0})"},
           listRow{R"({"user_id":4,"reason":"x"})", R"({"closed":0})"},
           listRow{R"({"session_ids":["se_1"],"user_id":4,"revoked_before":"2026-01-01T00:00:00Z","reason":""})",
                   R"({"closed":0})"},
           listRow{R"([1])", "invalid: malformed close_sessions"},
       }) {
    json::RawJSON reply;
    Error e = SyncWait(rt_.executor(), conn->Request(Context(), "close_sessions",
                                                     json::RawJSON{r.body}, &reply));
    std::string got = e ? (As<cp::PeerError>(e) ? As<cp::PeerError>(e)->Code + ": " +
                                                      As<cp::PeerError>(e)->Message
                                                : e.Message())
                        : reply.bytes;
    EXPECT_EQ(got, r.want) << r.body;
  }
  json::RawJSON reply;
  Error e = SyncWait(rt_.executor(), conn->Request(Context(), "close_tunnel",
                                                   json::RawJSON{R"({"tunnel_id":"tn_none"})"}, &reply));
  EXPECT_FALSE(e) << e;
  EXPECT_EQ(reply.bytes, R"({"found":false})");
  e = SyncWait(rt_.executor(), conn->Request(Context(), "close_tunnel", json::RawJSON{R"({})"}, &reply));
  ASSERT_NE(As<cp::PeerError>(e), nullptr) << e;
  EXPECT_EQ(As<cp::PeerError>(e)->Message, "close_tunnel needs a tunnel_id");
}

// The link's liveness runs on the steady clock: a step of the wall clock,
// forward past the 20 s without frames or back, leaves a live link up.
TEST_F(NodeAppTest, AWallClockStepLeavesALiveLinkUp) {
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  // No heartbeat in the test's few seconds: no frame arrives that would
  // hide a liveness measured on the wall clock.
  Timing t;
  t.Heartbeat = 60s;
  t.StatsInterval = 60s;
  start(t);
  ASSERT_TRUE(waitHealth("up"));
  for (long step : {3600L, -3600L, 25L}) {
    SCOPED_TRACE(step);
    wallStep = step;
    for (int i = 0; i < 10; ++i) {
      EXPECT_NE(health().find("\"control\":\"up\""), std::string::npos) << health();
      std::this_thread::sleep_for(100ms);
    }
  }
  wallStep = 0;
}

TEST_F(NodeAppTest, AShutdownMessageEndsTheConnectionAsARestart) {
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  Timing t;
  start(t);
  ASSERT_TRUE(waitHealth("up"));
  // The channel goes on reconnecting after the test body returns, until
  // the fixture shuts the node down: what its hook records must outlive
  // this frame.
  struct recorded {
    std::mutex m;
    std::vector<std::chrono::nanoseconds> waits;
  };
  auto rec = std::make_shared<recorded>();
  app_->ch()->onWait = [rec](std::chrono::nanoseconds d) {
    std::lock_guard g(rec->m);
    rec->waits.push_back(d);
  };
  cp::Shutdown s;
  s.Reason = "The control server is restarting.";
  ASSERT_FALSE(cp_.conn()->Send("shutdown", s));
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && cp_.connections() < 2) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(cp_.connections(), 2);
  std::lock_guard g(rec->m);
  ASSERT_FALSE(rec->waits.empty());
  EXPECT_GE(rec->waits[0], 800ms);
  EXPECT_LT(rec->waits[0], 1200ms);
}

// A follow-up that never returns holds the shutdown only until the
// shutdown's deadline, whose error names the background tasks; once the
// shutdown closed the task group, a new follow-up is not run at all, while
// work handed to the same loops still is.
TEST_F(NodeAppTest, AHungFollowUpHoldsTheShutdownOnlyToItsDeadlineAndLaterOnesNeverRun) {
  start();
  auto release = std::make_shared<WaitGroup>();
  release->Add();
  auto hung = std::make_shared<std::promise<void>>();
  app_->goBackground([release, hung]() -> asio::awaitable<void> {
    hung->set_value();
    (void)co_await release->Wait(Context());
  });
  ASSERT_EQ(hung->get_future().wait_for(30s), std::future_status::ready);

  auto [c, cancel] = WithTimeout(Context::Background(), 3s);
  auto begun = std::chrono::steady_clock::now();
  Error e = app_->Shutdown(c);
  cancel();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 2500ms);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), ::testing::HasSubstr("background tasks"));
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e;

  auto late = std::make_shared<std::atomic<bool>>(false);
  app_->goBackground([late]() -> asio::awaitable<void> {
    *late = true;
    co_return;
  });
  release->Done();
  // Work posted to the node's loops after that call still runs; the late
  // follow-up did not.
  EXPECT_EQ(SyncWait(app_->runtime().executor(), []() -> asio::awaitable<int> { co_return 7; }()),
            7);
  EXPECT_FALSE(late->load());
  // A second caller gets the same answer.
  auto [c2, cancel2] = WithTimeout(Context::Background(), 10s);
  Error again = app_->Shutdown(c2);
  cancel2();
  EXPECT_EQ(again.Message(), e.Message());
}

}  // namespace
}  // namespace qv::node

namespace qv::node {
namespace {

// What the control server publishes reaches the node's state: the domain
// set (acknowledged with its version), a full reservation resend and a
// change; the heartbeat then carries both versions and the digest the
// control server computes over the same records, and the shutdown writes
// them to "node.json" and "mirror.json".
TEST_F(NodeAppTest, PublishedDomainsAndReservationsReachTheHeartbeatAndTheStateFiles) {
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  start();
  ASSERT_TRUE(waitHealth("up"));
  auto conn = cp_.conn();
  cp::DomainSet set;
  set.Version = 1765000000000001;
  cp::Domain d;
  d.ID = "tdom_t";
  d.Name = "Tunnels.Example.NET";
  d.Serving = true;
  d.Default = true;
  set.Domains = std::vector<cp::Domain>{d};
  ASSERT_FALSE(conn->Send("domains", set));
  cp::HostReservation shop{"shop.example.org", 3, "custom", true, "tdom_t", 2};
  cp::HostReservation app{"app.tunnels.example.net", 4, "subdomain", false, "tdom_t", 3};
  cp::PortReservation port{20001, 3, "tdom_t", 2};
  cp::ReservationChunk chunk;
  chunk.Version = 3;
  chunk.Reset = chunk.Final = true;
  chunk.Hosts = std::vector<cp::HostReservation>{shop};
  chunk.Ports = std::vector<cp::PortReservation>{port};
  ASSERT_FALSE(conn->Send("reservations", chunk));
  cp::ReservationChange change;
  change.Version = 4;
  change.UpsertHosts = {app};
  change.DeletePorts = {{"20001", 4}};
  ASSERT_FALSE(conn->Send("resv_change", change));

  EXPECT_TRUE(cp_.waitFrames([&](const std::vector<seen>& v) {
    return std::any_of(v.begin(), v.end(), [](const seen& s) {
      return s.type == "domains_applied" && s.body == R"({"version":1765000000000001})";
    });
  }));
  std::vector<cp::HostReservation> hosts = {app, shop};
  cp::MirrorDigest want = cp::MirrorDigestOf(4, hosts, {});
  EXPECT_TRUE(cp_.waitFrames([&](const std::vector<seen>& v) {
    return std::any_of(v.begin(), v.end(), [&](const seen& s) {
      cp::Heartbeat hb;
      return s.type == "heartbeat" && !json::Unmarshal(s.body, hb) && hb.Mirror == want &&
             hb.DomainsVersion == set.Version;
    });
  })) << want.Hash;
  EXPECT_EQ(app_->Domains(), std::vector<std::string>{"tunnels.example.net"});
  EXPECT_TRUE(app_->isServiceHost("edge.tunnels.example.net"));
  auto owner =
      app_->mirror()->GetReservedDomainByHostname(Context::Background(), "SHOP.example.org:443");
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(owner->UserID, 3);

  auto [c, cancel] = WithTimeout(Context::Background(), 15s);
  ASSERT_FALSE(app_->Shutdown(c));
  cancel();
  std::string mirror = testutil::ReadFile(data_ / "state" / "mirror.json");
  EXPECT_NE(mirror.find(R"({"version":4,"hosts":[{"host":"app.tunnels.example.net")"),
            std::string::npos)
      << mirror;
  EXPECT_NE(mirror.find(R"("ports":[])"), std::string::npos) << mirror;
  std::string node = testutil::ReadFile(data_ / "state" / "node.json");
  EXPECT_NE(
      node.find(
          R"("domains":{"version":1765000000000001,"domains":[{"id":"tdom_t","name":"Tunnels.Example.NET")"),
      std::string::npos)
      << node;
}

}  // namespace
}  // namespace qv::node

namespace qv::node {
namespace {

// With TLS on, the first "sync_done" of a connection fetches the bundles of
// every assigned domain the node lacks, one request at a time: a refused
// one is logged and the next is still asked for; an answer without a domain
// is taken for the requested one; each installed bundle is served and kept
// in its sealed file.
TEST_F(NodeAppTest, MissingBundlesAreFetchedOneAtATimeAfterTheSync) {
  certs::testing::TestCA ca;
  Time now = SystemClock().Now();
  auto b = ca.Issue("b.example.net", now - std::chrono::hours(1), now + std::chrono::hours(48));
  auto c = ca.Issue("c.example.net", now - std::chrono::hours(1), now + std::chrono::hours(48));
  cp_.answer("snapshot_done", [](const cp::Frame&) { return cp::Reply::Of(cp::SnapshotResult{}); });
  cp_.answer("cert_get", [&](const cp::Frame& f) {
    cp::CertGet g;
    if (f.Unmarshal(g)) return cp::Reply::Failure("invalid", "malformed");
    cp::CertBundle out;
    if (g.Domain == "b.example.net") {
      out.Domain = g.Domain;
      out.CertPEM.assign(b.first.begin(), b.first.end());
      out.KeyPEM.assign(b.second.begin(), b.second.end());
    } else if (g.Domain == "c.example.net") {
      out.CertPEM.assign(c.first.begin(), c.first.end());
      out.KeyPEM.assign(c.second.begin(), c.second.end());
    } else {
      return cp::Reply::Failure("not_found", "no certificate yet");
    }
    return cp::Reply::Of(out);
  });
  fs::path file = dir_ / "node-tls.yml";
  std::ofstream(file) << "mode: node\nlisten:\n  http: 127.0.0.1:0\n  https: 127.0.0.1:0\n"
                         "tls:\n  mode: cluster\ndata_dir: "
                      << data_.string() << "\nnode:\n  id: " << kAppNode
                      << "\n  control_url: " << cp_.url()
                      << "\n  insecure_control: true\n  control_key: " << cp_.controlKeyText()
                      << "\n";
  auto cfg = config::Load(file.string());
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  auto sink = std::make_shared<log::MemorySink>();
  AppOptions o;
  o.timing.Heartbeat = 200ms;
  auto a = NewWithOptions(*cfg, log::Logger(sink, log::Options{}), o);
  ASSERT_TRUE(a.ok()) << a.error();
  app_ = *a;
  ASSERT_FALSE(app_->Start(Context::Background()));
  ASSERT_TRUE(waitHealth("up"));
  auto conn = cp_.conn();
  cp::DomainSet set;
  set.Version = 9;
  set.Domains = std::vector<cp::Domain>{};
  for (const char* name : {"c.example.net", "a.example.net", "b.example.net"}) {
    cp::Domain d;
    d.ID = std::string("tdom_") + name[0];
    d.Name = name;
    d.Serving = true;
    set.Domains->push_back(d);
  }
  ASSERT_FALSE(conn->Send("domains", set));
  ASSERT_FALSE(conn->Send("sync_done", cp::SyncDone{}));

  auto end = std::chrono::steady_clock::now() + 30s;
  // The last answer is served from memory first, then written to its file.
  fs::path last = data_ / "certs" / "bundles" / "c.example.net.bin";
  while (std::chrono::steady_clock::now() < end && !fs::exists(last)) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(app_->certSource()->Bundle("c.example.net")) << sink->Contents();
  EXPECT_TRUE(app_->certSource()->Bundle("b.example.net"));
  EXPECT_FALSE(app_->certSource()->Bundle("a.example.net"));
  std::vector<std::string> asked;
  for (const auto& s : cp_.frames()) {
    if (s.type == "cert_get") asked.push_back(s.body);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{R"({"domain":"a.example.net"})",
                                             R"({"domain":"b.example.net"})",
                                             R"({"domain":"c.example.net"})"}));
  EXPECT_NE(sink->Contents().find("msg=\"node: no certificate bundle for an assigned domain yet\" "
                                  "domain=a.example.net"),
            std::string::npos)
      << sink->Contents();
  EXPECT_TRUE(fs::exists(data_ / "certs" / "bundles" / "b.example.net.bin"));
  EXPECT_TRUE(fs::exists(data_ / "certs" / "bundles" / "c.example.net.bin"));
}

}  // namespace
}  // namespace qv::node
