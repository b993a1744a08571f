// Two ends of the cluster channel over loopback TLS (the platform HTTP
// server with a self-made certificate, the platform WebSocket client), each
// end a Conn, or a bare WebSocket where the peer must misbehave: order of
// messages, requests and replies on every lane, the exporter on both ends,
// the send queue's bounds, idle and rate-limit closes, the connection's own
// error replies, and the closes with the code that the other end reads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/platform/websocket/test_server_test.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::clusterproto {
namespace {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using namespace std::chrono_literals;

struct Seq {
  int N = 0;
  std::string Lane;
  bool operator==(const Seq&) const = default;
};
QV_JSON_FIELDS(Seq, QV_FIELD(N, "n"), QV_FIELD_OMITEMPTY(Lane, "lane"))

// A handler whose requests echo their body with the lane that ran them,
// sleep, fail or misbehave by type, and which records one-way messages.
class TestHandler : public Handler {
 public:
  std::function<void(const Frame&)> on_message;

  asio::awaitable<void> HandleMessage(Context, Frame f) override {
    {
      std::lock_guard lk(mu_);
      messages_.push_back(f);
    }
    if (on_message) on_message(f);
    co_return;
  }

  asio::awaitable<Reply> HandleRequest(Context ctx, Frame f) override {
    if (f.Type == "sleep") {
      co_await Sleep(ctx, 1500ms);
      co_return Reply::Of(Seq{1, ""});
    }
    if (f.Type == "panic") throw std::runtime_error("boom");
    if (f.Type == "huge") co_return Reply::Raw(json::RawJSON{"\"" + std::string(5 << 20, 'a') + "\""});
    if (f.Type == "nothing") co_return Reply::None();
    if (f.Type == "refuse") co_return Reply::Failure("invalid", "refuse: bad body");
    Seq s;
    if (Error err = f.Unmarshal(s)) co_return Reply::Failure("invalid", err.Message());
    s.Lane = std::string(LaneName(*Lane(f.Type)));
    co_return Reply::Of(s);
  }

  std::optional<clusterproto::Lane> Lane(std::string_view type) override {
    if (type == "control" || type == "sleep" || type == "panic" || type == "huge" ||
        type == "nothing" || type == "refuse")
      return Lane::kControl;
    if (type == "usage") return Lane::kUsage;
    if (type == "bulk") return Lane::kBulk;
    if (type == "to_message") return Lane::kMessage;
    return std::nullopt;
  }

  std::vector<Frame> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<Frame> messages_;
};

// A CA of our own and a leaf for localhost and 127.0.0.1 that it signed.
struct TLSSetup {
  platform::http::testing::KeyCert ca = platform::http::testing::MakeCert("test CA", {}, nullptr);
  platform::http::testing::KeyCert leaf =
      platform::http::testing::MakeCert("localhost", {"localhost"}, &ca);
  std::shared_ptr<platform::tls::TLSConfig> cfg;
  TLSSetup() {
    auto c = platform::tls::Certificate::FromPEM(leaf.cert_pem + ca.cert_pem, leaf.key_pem);
    EXPECT_TRUE(c.ok()) << c.error();
    platform::tls::TLSServerOptions so;
    so.certificate = *c;
    auto made = platform::tls::TLSConfig::New(so);
    EXPECT_TRUE(made.ok()) << made.error();
    cfg = *made;
  }
};

TLSSetup& TLS() {
  static TLSSetup s;
  return s;
}

// What one end's Run gave, and its Conn.
struct End {
  ConnPtr conn;
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::future<Error> run;
  std::string exporter;
};

// The server end is a Conn made by `make_server` (or given the raw
// WebSocket through `raw_server`); the client end a Conn or a raw
// WebSocket likewise.
class Channel {
 public:
  using RawFn = std::function<asio::awaitable<void>(ws::ConnPtr)>;

  struct Setup {
    ConnOptions server_opts;
    ConnOptions client_opts;
    std::shared_ptr<TestHandler> server_handler;
    RawFn raw_server;
    std::string tls_max;
    bool start_server = true;
  };

  explicit Channel(Setup setup) : rt_(2) {
    if (setup.server_handler) server.handler = setup.server_handler;
    auto server_opts = setup.server_opts;
    auto raw_server = setup.raw_server;
    bool start_server = setup.start_server;
    auto server_conn = std::make_shared<std::promise<ConnPtr>>();
    server_conn_ = server_conn->get_future();
    auto server_run = std::make_shared<std::promise<Error>>();
    server.run = server_run->get_future();
    auto exporter = std::make_shared<std::promise<std::string>>();
    server_exporter_ = exporter->get_future();
    auto handler = server.handler;
    auto taken = std::make_shared<std::atomic<bool>>(false);
    srv_ = std::make_unique<ws::wstest::WSServer>(
        rt_,
        [=](ws::ConnPtr c) -> asio::awaitable<void> {
          if (taken->exchange(true)) co_return;
          auto ex = Exporter(c->TLS(), kExporterLabel);
          exporter->set_value(ex.ok() ? std::string(ex->begin(), ex->end()) : "");
          if (raw_server) {
            co_await raw_server(c);
            server_conn->set_value(nullptr);
            server_run->set_value(Error());
            co_return;
          }
          auto conn = NewConn(c, handler, log::Logger::Discard(), server_opts);
          server_conn->set_value(conn);
          if (!start_server) {
            server_run->set_value(Error());
            co_return;
          }
          Error err = co_await conn->Run(Context());
          server_run->set_value(err);
        },
        ws::AcceptOptions{}, TLS().cfg);
    url_ = srv_->url("/_quorvane/node");
    tls_max_ = setup.tls_max;
    client_opts_ = setup.client_opts;
  }

  ~Channel() { srv_.reset(); }

  // Dials; with `conn` the client end becomes a running Conn.
  ws::ConnPtr DialRaw() {
    ws::DialOptions o;
    o.ca_pem = TLS().ca.cert_pem;
    o.server_name = "localhost";
    o.tls_max_version = tls_max_;
    std::string url = url_;
    auto c = SyncWait(rt_.executor(), ws::Dial(Context(), url, o));
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? *c : nullptr;
  }

  void DialConn() {
    raw_client = DialRaw();
    ASSERT_NE(raw_client, nullptr);
    auto ex = Exporter(raw_client->TLS(), kExporterLabel);
    client.exporter = ex.ok() ? std::string(ex->begin(), ex->end()) : "";
    client.conn = NewConn(raw_client, client.handler, log::Logger::Discard(), client_opts_);
    client.run = asio::co_spawn(asio::make_strand(rt_.executor()), client.conn->Run(Context()),
                                asio::use_future);
    ServerConn();
  }

  ConnPtr ServerConn() {
    if (server_conn_.valid()) {
      EXPECT_EQ(server_conn_.wait_for(30s), std::future_status::ready);
      server.conn = server_conn_.get();
      server.exporter = server_exporter_.get();
    }
    return server.conn;
  }

  // Runs a coroutine to its end from the test's thread.
  template <class T>
  T Do(asio::awaitable<T> op) {
    return SyncWait(rt_.executor(), std::move(op));
  }

  static Error Wait(std::future<Error>& f, std::chrono::seconds limit = 30s) {
    EXPECT_EQ(f.wait_for(limit), std::future_status::ready);
    if (f.wait_for(0s) != std::future_status::ready) return Error::New("still running");
    return f.get();
  }

  // Waits until the Conn's Done context has ended.
  static bool Done(const ConnPtr& c, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!c->Done().Done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // First, so that it goes last: the ends' Asio objects go before their loops.
  Runtime rt_;
  End server;
  End client;
  ws::ConnPtr raw_client;

 private:
  std::unique_ptr<ws::wstest::WSServer> srv_;
  std::future<ConnPtr> server_conn_;
  std::future<std::string> server_exporter_;
  std::string url_;
  std::string tls_max_;
  ConnOptions client_opts_;
};

std::optional<uint16_t> CodeOf(const Error& err) {
  auto st = ws::CloseStatusOf(err);
  if (!st) return std::nullopt;
  return st->code;
}

// ---- order, lanes, exporter ----

class ConnOverTLS : public ::testing::TestWithParam<std::string> {};

TEST_P(ConnOverTLS, MessagesInOrderRequestsOnEveryLaneAndOneExporter) {
  Channel ch({.tls_max = GetParam() == "TLSv1.2" ? "TLSv1.2" : ""});
  ch.DialConn();
  EXPECT_EQ(ch.raw_client->TLS()->version, GetParam());
  ASSERT_EQ(ch.client.exporter.size(), 32u);
  EXPECT_EQ(ch.client.exporter, ch.server.exporter);

  for (int i = 0; i < 200; ++i) ASSERT_FALSE(ch.client.conn->Send("tunnel_stats", Seq{i, ""}));
  ASSERT_FALSE(ch.server.conn->Send("settings", Seq{7, ""}));
  // Requests both ways, on each lane.
  for (const char* type : {"control", "usage", "bulk"}) {
    for (auto* from : {&ch.client, &ch.server}) {
      Seq got;
      Error err = ch.Do(from->conn->Request(Context(), type, Seq{42, ""}, &got));
      ASSERT_FALSE(err) << type << ": " << err;
      EXPECT_EQ(got, (Seq{42, type}));
    }
  }
  // A reply without a body leaves the target as it was; no body goes out as none.
  Seq untouched{5, "x"};
  EXPECT_FALSE(ch.Do(ch.client.conn->Request(Context(), "nothing", std::nullopt, &untouched)));
  EXPECT_EQ(untouched, (Seq{5, "x"}));
  // A handler's own failure reaches the caller as its peer error.
  Error refused = ch.Do(ch.client.conn->Request(Context(), "refuse", Seq{}));
  ASSERT_NE(As<PeerError>(refused), nullptr);
  EXPECT_EQ(refused.Message(), "clusterproto: peer error invalid: refuse: bad body");

  auto msgs = ch.server.handler->Messages();
  ASSERT_EQ(msgs.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    Seq s;
    ASSERT_FALSE(msgs[i].Unmarshal(s));
    EXPECT_EQ(s.N, i);
    EXPECT_EQ(msgs[i].ID, 0u);
  }
  auto back = ch.client.handler->Messages();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Type, "settings");

  // The client closes; the server's Run ends with the peer's close, the
  // client's with nothing (it asked), and both are done.
  ch.client.conn->Close(1000, "bye");
  EXPECT_FALSE(Channel::Wait(ch.client.run));
  Error server_end = Channel::Wait(ch.server.run);
  EXPECT_EQ(CodeOf(server_end), 1000) << server_end;
  EXPECT_TRUE(Channel::Done(ch.client.conn));
  EXPECT_TRUE(Channel::Done(ch.server.conn));
  EXPECT_TRUE(ch.server.conn->Context().Done());
  EXPECT_TRUE(Is(ch.Do(ch.client.conn->Request(Context(), "control", Seq{})), ErrConnectionClosed));
  EXPECT_TRUE(Is(ch.client.conn->Send("x"), ErrConnectionClosed));
}

INSTANTIATE_TEST_SUITE_P(Versions, ConnOverTLS, ::testing::Values("TLSv1.3", "TLSv1.2"));

// ---- the connection's own replies ----

TEST(Conn, RefusalsAndFailuresOfTheConnectionItself) {
  auto pool = NewSharedPool(1);
  ConnOptions so;
  so.LanePools = {{Lane::kBulk, 1}, {Lane::kUsage, 2}};
  so.LaneQueue = 1;
  so.Limits = {{Lane::kUsage, RateLimit{0.001, 3}}};
  so.Shared = {{Lane::kUsage, pool}};
  so.LaneTimeouts = {{Lane::kUsage, 300ms}};
  // The bulk lane's one worker sleeps on "bulk": three slow bulk requests
  // fill the worker and the one-place queue, and the third is refused.
  struct SlowBulk : TestHandler {
    asio::awaitable<Reply> HandleRequest(Context ctx, Frame f) override {
      if (f.Type == "bulk") {
        co_await Sleep(ctx, 800ms);
        co_return Reply::None();
      }
      co_return co_await TestHandler::HandleRequest(ctx, std::move(f));
    }
  };
  Channel ch({.server_opts = so, .server_handler = std::make_shared<SlowBulk>()});
  ch.DialConn();
  // Warm up: the workers are waiting for work.
  ASSERT_FALSE(ch.Do(ch.client.conn->Request(Context(), "control", Seq{1, ""})));

  struct Case {
    std::string type;
    std::string code;
    std::string message;
  };
  // Each in a table: the request, the code and message the connection sends.
  std::vector<Case> cases = {
      {"nope", "unknown_type", "unknown request type \"nope\""},
      {"to_message", "internal", "no lane for to_message"},
      {"panic", "internal", "internal error"},
      {"huge", "internal", "reply too large"},
  };
  for (const auto& c : cases) {
    Error err = ch.Do(ch.client.conn->Request(Context(), c.type, Seq{}));
    const PeerError* pe = As<PeerError>(err);
    ASSERT_NE(pe, nullptr) << c.type << ": " << err;
    EXPECT_EQ(pe->Code, c.code) << c.type;
    EXPECT_EQ(pe->Message, c.message) << c.type;
  }
  std::vector<std::future<Error>> bulk;
  for (int i = 0; i < 3; ++i) {
    bulk.push_back(asio::co_spawn(asio::make_strand(ch.rt_.executor()),
                                  ch.client.conn->Request(Context(), "bulk", Seq{i, ""}),
                                  asio::use_future));
    std::this_thread::sleep_for(50ms);  // in this order
  }
  EXPECT_FALSE(Channel::Wait(bulk[0]));
  EXPECT_FALSE(Channel::Wait(bulk[1]));
  Error busy = Channel::Wait(bulk[2]);
  ASSERT_NE(As<PeerError>(busy), nullptr) << busy;
  EXPECT_EQ(busy.Message(), "clusterproto: peer error busy: the bulk lane is busy");
  EXPECT_EQ(ch.server.conn->Stats().Busy, 1);

  // rate_limited: the usage bucket holds 3 and refills about never. The
  // pool's one slot is held here, so the first 3 wait for it and time out.
  ASSERT_FALSE(ch.Do(pool->Acquire(Context())));
  std::vector<std::future<Error>> usage;
  for (int i = 0; i < 4; ++i)
    usage.push_back(asio::co_spawn(asio::make_strand(ch.rt_.executor()),
                                   ch.client.conn->Request(Context(), "usage", Seq{i, ""}),
                                   asio::use_future));
  std::map<std::string, int> codes;
  for (auto& f : usage) {
    Error err = Channel::Wait(f);
    const PeerError* pe = As<PeerError>(err);
    ASSERT_NE(pe, nullptr) << err;
    codes[pe->Code + ": " + pe->Message]++;
  }
  pool->Release();
  EXPECT_EQ(codes["timeout: usage lane: no capacity within 300ms"], 3);
  EXPECT_EQ(codes["rate_limited: too many usage requests"], 1);
  EXPECT_EQ(ch.server.conn->Stats().RateLimited, 1);

  // A request whose deadline passes first: ErrRequestTimedOut naming the type.
  auto [short_ctx, cancel] = WithTimeout(Context(), 200ms);
  Error late = ch.Do(ch.client.conn->Request(short_ctx, "sleep", Seq{}));
  cancel();
  EXPECT_TRUE(Is(late, ErrRequestTimedOut)) << late;
  EXPECT_TRUE(Is(late, ErrDeadlineExceeded)) << late;
  EXPECT_EQ(late.Message(), "clusterproto: request timed out: sleep: context deadline exceeded");
  ch.client.conn->Close(1000, "");
  EXPECT_FALSE(Channel::Wait(ch.client.run));
  (void)Channel::Wait(ch.server.run);
}

// ---- the send queue's bounds ----

struct OverflowCase {
  std::string name;
  int frames;          // sent at once on the connection's loop
  size_t body;         // bytes of each frame's body text
  int fails_at;        // the send that fails (0-based)
};

class SendQueueOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(SendQueueOverflow, ClosesWith1013AndFailsThatSend) {
  const OverflowCase c = GetParam();
  auto results = std::make_shared<std::vector<Error>>();
  auto server_handler = std::make_shared<TestHandler>();
  Channel ch({.server_handler = server_handler});
  std::weak_ptr<TestHandler> weak = server_handler;
  // The sends run in a message handler, on the server connection's loop,
  // so its write task cannot take a frame off the queue meanwhile.
  server_handler->on_message = [&ch, results, c](const Frame& f) {
    if (f.Type != "flood") return;
    json::RawJSON body{"\"" + std::string(c.body, 'a') + "\""};
    for (int i = 0; i < c.frames; ++i) results->push_back(ch.server.conn->Send("settings", body));
  };
  ch.DialConn();
  ASSERT_FALSE(ch.client.conn->Send("flood"));
  Error client_end = Channel::Wait(ch.client.run);
  Error server_end = Channel::Wait(ch.server.run);
  ASSERT_EQ(CodeOf(client_end), 1013) << client_end;
  EXPECT_EQ(ws::CloseStatusOf(client_end)->reason, "send queue overflow");
  EXPECT_TRUE(Is(server_end, ErrSendQueueOverflow)) << server_end;
  ASSERT_EQ(results->size(), static_cast<size_t>(c.frames));
  for (int i = 0; i < c.frames; ++i) {
    if (i < c.fails_at) {
      EXPECT_FALSE((*results)[i]) << i;
    } else if (i == c.fails_at) {
      EXPECT_TRUE(Is((*results)[i], ErrSendQueueOverflow)) << i;
    } else {
      EXPECT_TRUE(Is((*results)[i], ErrConnectionClosed)) << i;
    }
  }
  // An abort drops what was queued: the client read none of it.
  EXPECT_TRUE(ch.client.handler->Messages().empty());
  EXPECT_TRUE(Channel::Done(ch.server.conn));
  EXPECT_TRUE(Channel::Done(ch.client.conn));
}

// A frame whose body text holds 4 MiB - 64 characters is 4 MiB - 35 bytes
// long ({"type":"settings","body":"..."}): 16 of them stay under 64 MiB, the
// 17th would take the queue past it.
INSTANTIATE_TEST_SUITE_P(
    Bounds, SendQueueOverflow,
    ::testing::Values(OverflowCase{"frames", 10002, 1, 10000},
                      OverflowCase{"bytes", 18, (4u << 20) - 64, 16}),
    [](const auto& info) { return info.param.name; });

// ---- closes ----

TEST(Conn, CloseSendsQueuedFramesBeforeTheClosingHandshake) {
  auto server_handler = std::make_shared<TestHandler>();
  Channel ch({.server_handler = server_handler});
  server_handler->on_message = [&ch](const Frame& f) {
    if (f.Type != "flush") return;
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(ch.server.conn->Send("user_update", Seq{i, ""}));
    ch.server.conn->Close(4000, "replaced");
    // The first close wins.
    ch.server.conn->Close(4001, "later");
  };
  ch.DialConn();
  ASSERT_FALSE(ch.client.conn->Send("flush"));
  Error client_end = Channel::Wait(ch.client.run);
  EXPECT_FALSE(Channel::Wait(ch.server.run));
  ASSERT_EQ(CodeOf(client_end), 4000) << client_end;
  EXPECT_EQ(ws::CloseStatusOf(client_end)->reason, "replaced");
  auto got = ch.client.handler->Messages();
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    Seq s;
    ASSERT_FALSE(got[i].Unmarshal(s));
    EXPECT_EQ(s.N, i);
  }
  EXPECT_TRUE(Channel::Done(ch.server.conn));
  EXPECT_TRUE(Channel::Done(ch.client.conn));
}

TEST(Conn, CloseBeforeRunClosesAtOnceAndRunReturnsNothing) {
  auto run_result = std::make_shared<std::promise<Error>>();
  auto run_f = run_result->get_future();
  Channel ch({.raw_server = [run_result](ws::ConnPtr c) -> asio::awaitable<void> {
    auto conn = NewConn(c, std::make_shared<TestHandler>(), log::Logger::Discard(), {});
    conn->Close(4003, "not now");
    Error err = co_await conn->Run(Context());
    run_result->set_value(err);
  }});
  ws::ConnPtr raw = ch.DialRaw();
  ASSERT_NE(raw, nullptr);
  auto m = ch.Do(raw->Read(Context()));
  ASSERT_FALSE(m.ok());
  ASSERT_EQ(CodeOf(m.error()), 4003) << m.error();
  EXPECT_EQ(ws::CloseStatusOf(m.error())->reason, "not now");
  ASSERT_EQ(run_f.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(run_f.get());
}

TEST(Conn, ACallersContextEndClosesWith1001) {
  auto [ctx, cancel] = WithCancel(Context());
  auto run_result = std::make_shared<std::promise<Error>>();
  auto run_f = run_result->get_future();
  Channel ch({.raw_server = [run_result, ctx = ctx](ws::ConnPtr c) -> asio::awaitable<void> {
    auto conn = NewConn(c, std::make_shared<TestHandler>(), log::Logger::Discard(), {});
    Error err = co_await conn->Run(ctx);
    run_result->set_value(err);
  }});
  ws::ConnPtr raw = ch.DialRaw();
  ASSERT_NE(raw, nullptr);
  cancel();
  auto m = ch.Do(raw->Read(Context()));
  ASSERT_FALSE(m.ok());
  ASSERT_EQ(CodeOf(m.error()), 1001) << m.error();
  EXPECT_EQ(ws::CloseStatusOf(m.error())->reason, "shutting down");
  ASSERT_EQ(run_f.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(run_f.get());
}

// A peer that never answers the closing handshake (hung, its TCP still
// open) holds a close for the cut-off of 10 s; an owner with less time left
// bounds it, also when a close with the full cut-off has begun already.
TEST(Conn, ABoundedCloseEndsWithinItsBoundWhenThePeerHangs) {
  struct Case {
    std::string name;
    bool first_unbounded;  // a plain close before the bounded one
  };
  for (const Case& c :
       std::vector<Case>{{"bounded close", false}, {"bounded second close", true}}) {
    SCOPED_TRACE(c.name);
    Channel ch({});
    // The raw client reads nothing: the closing handshake never completes.
    ws::ConnPtr raw = ch.DialRaw();
    ASSERT_NE(raw, nullptr);
    ConnPtr conn = ch.ServerConn();
    ASSERT_NE(conn, nullptr);
    auto start = std::chrono::steady_clock::now();
    if (c.first_unbounded) conn->Close(1001, "shutting down");
    conn->Close(1001, "shutting down", 400ms);
    (void)Channel::Wait(ch.server.run);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(Channel::Done(conn));
  }
}

// ---- protocol violations ----

TEST(Conn, TextAndUndecodableMessagesCloseTheChannel) {
  struct Case {
    ws::MessageType kind;
    std::string data;
    uint16_t code;
    std::string run_error;
  };
  for (const Case& c : std::vector<Case>{
           {ws::MessageType::kText, "{}", 1003, "clusterproto: protocol violation: text message"},
           {ws::MessageType::kBinary, R"({"type":"x","id":1,"reply":2})", 1008,
            "clusterproto: protocol violation: clusterproto: invalid frame: both id and reply set"},
       }) {
    Channel ch({});
    ws::ConnPtr raw = ch.DialRaw();
    ASSERT_NE(raw, nullptr);
    ch.ServerConn();
    ASSERT_FALSE(ch.Do(raw->Write(Context(), c.kind, c.data)));
    auto m = ch.Do(raw->Read(Context()));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(CodeOf(m.error()), c.code) << m.error();
    Error end = Channel::Wait(ch.server.run);
    EXPECT_TRUE(Is(end, ErrProtocolViolation)) << end;
    EXPECT_EQ(end.Message(), c.run_error);
    EXPECT_TRUE(Channel::Done(ch.server.conn));
  }
}

// ---- keep-alive ----

TEST(Conn, ASilentPeerIsClosedWith4408) {
  ConnOptions so;
  // No ping before the idle limit: the peer's WebSocket answers pings on
  // its own while it reads, and here it must send nothing at all.
  so.PingInterval = 30s;
  so.IdleTimeout = 600ms;
  Channel ch({.server_opts = so});
  ws::ConnPtr raw = ch.DialRaw();
  ASSERT_NE(raw, nullptr);
  ch.ServerConn();
  auto start = std::chrono::steady_clock::now();
  auto m = ch.Do(raw->Read(Context()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m.ok());
  ASSERT_EQ(CodeOf(m.error()), 4408) << m.error();
  EXPECT_EQ(ws::CloseStatusOf(m.error())->reason, "nothing received");
  EXPECT_GE(took, 500ms);
  Error end = Channel::Wait(ch.server.run);
  EXPECT_TRUE(Is(end, ErrNothingReceived)) << end;
  EXPECT_TRUE(Channel::Done(ch.server.conn));
}

TEST(Conn, PongsKeepAQuietPeerAlive) {
  ConnOptions o;
  o.PingInterval = 50ms;
  o.IdleTimeout = 400ms;
  Channel ch({.server_opts = o, .client_opts = o});
  ch.DialConn();
  // Nothing but pings and pongs for several idle periods.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(ch.server.conn->Context().Done());
  EXPECT_FALSE(ch.client.conn->Context().Done());
  ch.server.conn->Close(1000, "done");
  EXPECT_FALSE(Channel::Wait(ch.server.run));
  EXPECT_EQ(CodeOf(Channel::Wait(ch.client.run)), 1000);
}

// ---- rate-limit excess ----

// Sends one-way messages at about `per_second` for `run`, then pauses for
// `pause`, `rounds` times, stopping early when the channel ends.
void Pump(Channel& ch, int per_second, std::chrono::milliseconds run,
          std::chrono::milliseconds pause, int rounds) {
  auto gap = std::chrono::microseconds(1000000 / per_second);
  for (int r = 0; r < rounds && !ch.client.conn->Context().Done(); ++r) {
    auto end = std::chrono::steady_clock::now() + run;
    while (std::chrono::steady_clock::now() < end) {
      if (ch.client.conn->Send("tunnel_stats", Seq{1, ""})) return;
      std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(pause);
  }
}

TEST(Conn, SustainedExcessClosesWith4429AndPausesForgiveIt) {
  ConnOptions so;
  so.Limits = {{Lane::kMessage, RateLimit{20, 5}}};
  so.SustainedExcess = 1500ms;
  {
    Channel ch({.server_opts = so});
    ch.DialConn();
    // 100 a second against 20: refusals without a gap.
    Pump(ch, 100, 10000ms, 0ms, 1);
    Error client_end = Channel::Wait(ch.client.run);
    EXPECT_EQ(CodeOf(client_end), 4429) << client_end;
    EXPECT_TRUE(Is(Channel::Wait(ch.server.run), ErrSustainedRateLimit));
  }
  {
    Channel ch({.server_opts = so});
    ch.DialConn();
    // Runs shorter than the limit, each followed by a pause over 2 s.
    Pump(ch, 100, 600ms, 2800ms, 3);
    EXPECT_FALSE(ch.server.conn->Context().Done());
    ConnStats st = ch.server.conn->Stats();
    EXPECT_GT(st.DroppedMessages, 0);
    ch.client.conn->Close(1000, "");
    EXPECT_FALSE(Channel::Wait(ch.client.run));
    (void)Channel::Wait(ch.server.run);
  }
}

// ---- a write that cannot finish ----

TEST(Conn, AWriteThatTimesOutAbortsWithWriteFailed) {
  ConnOptions so;
  so.WriteTimeout = 300ms;
  so.IdleTimeout = 60s;
  Channel ch({.server_opts = so});
  ws::ConnPtr raw = ch.DialRaw();
  ASSERT_NE(raw, nullptr);
  ConnPtr c = ch.ServerConn();
  // The peer does not read: big frames fill the socket buffers and a write stalls.
  json::RawJSON body{"\"" + std::string(1 << 20, 'b') + "\""};
  for (int i = 0; i < 60 && !c->Context().Done(); ++i) {
    if (c->Send("settings", body)) break;
  }
  Error end = Channel::Wait(ch.server.run);
  EXPECT_EQ(end.Message(), "clusterproto: write: context deadline exceeded");
  EXPECT_TRUE(Channel::Done(c));
  raw->Close();
}

TEST(Conn, LogUnknownOnceAndTheDefaultsOfStats) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, log::Options{});
  auto run_result = std::make_shared<std::promise<ConnPtr>>();
  auto f = run_result->get_future();
  Channel ch({.raw_server = [run_result, logger](ws::ConnPtr c) -> asio::awaitable<void> {
    ConnOptions o;
    o.Name = "srv_x";
    auto conn = NewConn(c, std::make_shared<TestHandler>(), logger, o);
    conn->LogUnknownOnce("weird");
    conn->LogUnknownOnce("weird");
    conn->LogUnknownOnce(std::string(100, 'z'));
    run_result->set_value(conn);
    co_return;
  }});
  ws::ConnPtr raw = ch.DialRaw();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  ConnPtr conn = f.get();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"cluster: ignoring unknown message type\" peer=srv_x type=weird"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("type=" + std::string(64, 'z')), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find(std::string(65, 'z')), std::string::npos);
  ConnStats st = conn->Stats();
  EXPECT_EQ(st.QueuedFrames, 0);
  EXPECT_EQ(st.QueuedBytes, 0);
  raw->Close();
}

}  // namespace
}  // namespace qv::clusterproto
