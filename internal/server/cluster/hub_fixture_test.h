// The fixture of the hub's in-process tests: the hub on a real SQLite file
// behind the platform HTTP server on loopback, test nodes from the test
// node's library, and the waits for their events.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/cluster/hub.h"
#include "internal/server/cluster/channel/node.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"
#include "tools/testnode/node.h"

namespace qv::cluster::hubtest {

namespace asio = boost::asio;
namespace http = platform::http;
namespace cp = clusterproto;
using namespace std::chrono_literals;

inline std::shared_ptr<Runtime> TestRuntime() {
  static auto rt = std::make_shared<Runtime>(2);
  return rt;
}

template <class T>
inline T RunCo(asio::awaitable<T> op) {
  return SyncWait(TestRuntime()->executor(), std::move(op));
}

// Events of one test node, waited for by the test thread.
class Events {
 public:
  void Add(const testnode::Event& e) {
    std::lock_guard lk(mu_);
    list_.push_back(e);
    cv_.notify_all();
  }
  testnode::Sink Sink() {
    return [this](const testnode::Event& e) { Add(e); };
  }
  // The first event of that kind (and type, when given), waiting up to limit.
  std::optional<testnode::Event> Wait(std::string_view kind, std::chrono::seconds limit = 20s,
                                      std::string_view type = "") {
    std::unique_lock lk(mu_);
    std::optional<testnode::Event> out;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& e : list_) {
        if (e.Event == kind && (type.empty() || e.Type == type)) {
          out = e;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::vector<testnode::Event> All() {
    std::lock_guard lk(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<testnode::Event> list_;
};

// A running test node: connected, then run on the runtime until it ends.
struct RunningNode {
  Events events;
  std::shared_ptr<testnode::Node> node;
  std::future<Error> done;
  CancelFunc stop;
  Error connectErr;
  ~RunningNode() {
    stop();
    if (done.valid()) done.wait_for(20s);
  }
};

// A response writer that keeps what the handler answered.
class recordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
    return Error();
  }
  void Flush() override {}
  int StatusCode() const override { return status_; }
  const std::string& body() const { return body_; }

 private:
  http::Headers h_;
  int status_ = 0;
  std::string body_;
};

// The hub's extensions while it lives: list in place of the registered
// ones, the registered ones back when it goes.
class extensionScope {
 public:
  explicit extensionScope(std::vector<Extension> list) : saved_(swapExtensions(std::move(list))) {}
  ~extensionScope() { swapExtensions(std::move(saved_)); }
  extensionScope(const extensionScope&) = delete;
  extensionScope& operator=(const extensionScope&) = delete;

 private:
  std::vector<Extension> saved_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::DefaultConfig();
    cfg_.BaseDomain = "localhost";
    cfg_.DataDir = dir_.file("data");
    cfg_.ApplyDefaults();
    store::Options so;
    auto s = store::OpenWithOptions(dir_.file("quorvane.db"), so);
    ASSERT_TRUE(s.ok()) << s.error();
    st_ = *s;
    auto control = st_->EnsureControlServer(ctx_, "control", "localhost");
    ASSERT_TRUE(control.ok()) << control.error();
    auto k = cp::GenerateKey();
    ASSERT_TRUE(k.ok());
    key_ = *k;
    timing_.AuthTimeout = 5s;
  }
  void TearDown() override {
    for (auto& srv : servers_) (void)srv->Close();
    for (auto& f : served_) f.wait_for(10s);
    if (hub_) {
      Context c;
      CancelFunc cancel;
      std::tie(c, cancel) = WithTimeout(Context(), 20s);
      EXPECT_FALSE(hub_->CloseContext(c));
      cancel();
    }
    EXPECT_FALSE(st_->Close());
  }

  // A user on the default plan.
  int64_t User(const std::string& email) {
    store::User u;
    u.Email = email;
    Error e = st_->CreateUser(ctx_, u);
    EXPECT_FALSE(e) << e;
    return u.ID;
  }
  // An edge row holding key_ as its public key (or pending key).
  std::string Edge(bool pending = false, std::string name = "edge-1") {
    store::Server s;
    s.Name = name;
    s.Region = "eu";
    s.Role = "edge";
    s.Host = name + ".example.net";
    (pending ? s.PendingPublicKey : s.PublicKey) = cp::FormatPublicKey(cp::PublicOf(key_));
    Error e = st_->CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    return s.ID;
  }

  void StartHub(const Clock* clock = nullptr) {
    Deps d;
    d.Cfg = &cfg_;
    d.Store = st_;
    d.Timing = timing_;
    d.Logger = log::Logger(logs_, {log::Level::kDebug});
    d.Now = clock;
    d.Events = events_;
    d.Alerts = alerts_;
    d.Authenticate = authenticate_;
    d.AuthenticateNow = authenticateNow_;
    d.Executor = TestRuntime()->executor();
    // The hub copies the extension list while it is built: only the
    // test's own extensions reach it, and no test's reach the next.
    Result<std::shared_ptr<Hub>> h = [&] {
      extensionScope scope(extensions_);
      return newHub(std::move(d));
    }();
    ASSERT_TRUE(h.ok()) << h.error();
    hub_ = *h;
    hub_->Start(ctx_);
    url_ = Listen("127.0.0.1:0", nullptr);
  }
  // Another listener of the same hub; its ws or wss URL.
  std::string Listen(const std::string& addr, std::shared_ptr<platform::tls::TLSConfig> tls) {
    auto ln = http::Listen(TestRuntime()->executor(), addr);
    EXPECT_TRUE(ln.ok()) << ln.error();
    auto srv = std::make_unique<http::Server>(TestRuntime()->executor(), hub_->NodeHandler());
    auto p = std::make_shared<std::promise<Error>>();
    served_.push_back(p->get_future());
    asio::co_spawn(asio::make_strand(TestRuntime()->executor()), srv->Serve(*ln, tls),
                   [p](std::exception_ptr, Error e) { p->set_value(e); });
    servers_.push_back(std::move(srv));
    std::string host = addr.starts_with("[") ? "[::1]" : "127.0.0.1";
    return fmt::format("{}://{}:{}/_quorvane/node", tls ? "wss" : "ws", host, (*ln)->Port());
  }

  testnode::Options NodeOptions(const std::string& id) {
    testnode::Options o;
    o.url = url_;
    o.node_id = id;
    o.key = key_;
    o.control_key = cp::PublicOf(hub_->keys().control);
    o.timeout = 20s;
    return o;
  }

  // Connects and runs a node in the background.
  std::unique_ptr<RunningNode> Connect(testnode::Options o) {
    auto n = std::make_unique<RunningNode>();
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithCancel(Context());
    n->stop = cancel;
    RunningNode* raw = n.get();
    auto got = RunCo(testnode::Node::Connect(ctx, std::move(o), raw->events.Sink()));
    if (!got.ok()) {
      n->connectErr = got.error();
      return n;
    }
    n->node = *got;
    auto node = n->node;
    n->done = asio::co_spawn(asio::make_strand(TestRuntime()->executor()),
                             [node, ctx]() -> asio::awaitable<Error> { co_return co_await node->Run(ctx); },
                             asio::use_future);
    return n;
  }

  // The handshake alone, run in the background (for nodes that misbehave
  // before their hello's answer).
  // True when the node got as far as the hello's answer.
  std::future<bool> Dial(testnode::Options o, Events& ev) {
    auto sink = ev.Sink();
    return asio::co_spawn(
        asio::make_strand(TestRuntime()->executor()),
        [o, sink]() -> asio::awaitable<bool> {
          auto got = co_await testnode::Node::Connect(Context(), o, sink);
          if (got.ok()) (*got)->conn()->Close(1000, "done");
          co_return got.ok();
        },
        asio::use_future);
  }

  // The hub registers a connection just after its hello's answer went out.
  nodeConnPtr WaitConnected(const std::string& id) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto c = hub_->connected(id)) return c;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  void Flush() {
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(Context(), 10s);
    EXPECT_FALSE(RunCo(hub_->writer()->flush(c)));
    cancel();
  }

  store::testing::TempDir dir_;
  Context ctx_;
  config::Config cfg_;
  std::shared_ptr<store::Store> st_;
  cp::PrivateKey key_{};
  Timing timing_;
  decltype(Deps::Authenticate) authenticate_;  // absent unless a test sets it
  decltype(Deps::AuthenticateNow) authenticateNow_;  // likewise
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<SystemEvents> events_;  // the hub's Deps.Events
  types::Alerter* alerts_ = nullptr;      // the hub's Deps.Alerts
  // The extensions StartHub builds the hub with: none unless a test sets
  // them (installParts for the node synchronisation).
  std::vector<Extension> extensions_;
  std::shared_ptr<Hub> hub_;
  std::string url_;
  std::vector<std::unique_ptr<http::Server>> servers_;
  std::vector<std::future<Error>> served_;
};

}  // namespace qv::cluster::hubtest
