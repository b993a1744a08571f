#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/platform/format/base64.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/serial.h"
#include "internal/server/tunnel/testutil_test.h"
#include "tools/testagent/agent.h"

namespace qv::tunnel {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using testing::RunCo;

class TunnelTransportTest : public testing::RegistryTest {
 public:
  void StartLocal() {
    auto ln = http::Listen(rt_->executor(), "127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error();
    local_addr_ = (*ln)->Addr();
    local_ = std::make_unique<http::Server>(
        rt_->executor(),
        http::Func([](Context, http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
          w.Header().Set("Content-Type", "text/plain");
          (void)w.Write("hello from " + r.path + " host=" + r.host);
          co_return;
        }));
    local_served_ = asio::co_spawn(rt_->executor(), local_->Serve(*ln), asio::use_future);
  }
  void StopLocal() {
    if (!local_) return;
    (void)local_->Close();
    local_served_.wait_for(10s);
    local_.reset();
  }
  void TearDown() override {
    StopLocal();
    RegistryTest::TearDown();
  }

  // A test agent connected and authenticated with token (null, with the
  // failure reported, when either fails).
  std::shared_ptr<testagent::Agent> ConnectTestAgent(const std::string& token) {
    return RunCo(*rt_, [&]() -> asio::awaitable<std::shared_ptr<testagent::Agent>> {
      testagent::Options o;
      o.url = url_;
      o.token = token;
      Context bg;
      auto a = co_await testagent::Agent::Connect(bg, o);
      EXPECT_TRUE(a.ok()) << a.error();
      if (!a.ok()) co_return nullptr;
      auto resp = co_await (*a)->Authenticate(bg);
      EXPECT_TRUE(resp.ok() && resp->OK);
      co_return *a;
    });
  }
  // The agent's answer to a request for an HTTP tunnel to the local server.
  proto::TunnelResp OpenHTTPTunnel(testagent::Agent& agent) {
    proto::TunnelReq req;
    req.Proto = "http";
    req.LocalAddr = local_addr_;
    return RunCo(*rt_, [&]() -> asio::awaitable<proto::TunnelResp> {
      Context bg;
      auto r = co_await agent.RequestTunnel(bg, req);
      EXPECT_TRUE(r.ok());
      co_return r.ok() ? *r : proto::TunnelResp{};
    });
  }

  // A test agent of email's account with one HTTP tunnel to the local
  // server (the tunnel null, with the failure reported, when a step fails).
  struct AgentWithTunnel {
    std::shared_ptr<testagent::Agent> agent;
    proto::TunnelResp resp;
    std::shared_ptr<Tunnel> tunnel;
  };
  AgentWithTunnel ConnectWithHTTPTunnel(const std::string& email) {
    AgentWithTunnel out;
    out.agent = ConnectTestAgent("tok:" + email);
    if (!out.agent) return out;
    out.resp = OpenHTTPTunnel(*out.agent);
    EXPECT_EQ(out.resp.ErrorCode, "") << out.resp.Error;
    if (out.resp.ErrorCode.empty()) out.tunnel = reg_->LookupHTTP(out.resp.Hostname);
    EXPECT_NE(out.tunnel, nullptr);
    return out;
  }

  std::string local_addr_;
  std::unique_ptr<http::Server> local_;
  std::future<Error> local_served_;
};

asio::awaitable<Result<std::string>> ReadBody(http::ResponseBody& body) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return out;
    out.append(buf, *n);
  }
}

TEST_F(TunnelTransportTest, RequestsReachTheAgentsLocalServerAndReuseTheStream) {
  UserOnPlan("t@example.com", 3);
  Start();
  StartLocal();
  auto at = ConnectWithHTTPTunnel("t@example.com");
  ASSERT_NE(at.tunnel, nullptr);
  auto& agent = at.agent;
  auto& tresp = at.resp;
  auto& t = at.tunnel;
  auto rt = t->Transport();
  // The reference form is the same pool, whichever is asked first.
  EXPECT_EQ(&t->TransportRef(), rt.get());
  for (int i = 0; i < 2; ++i) {
    RunCo(*rt_, [&]() -> asio::awaitable<void> {
      http::TransportRequest r;
      r.method = "GET";
      r.target = "/page" + std::to_string(i);
      r.host = tresp.Hostname;
      r.remote_addr = "203.0.113.7:5555";
      Context bg;
      auto resp = co_await rt->RoundTrip(bg, r);
      EXPECT_TRUE(resp.ok()) << resp.error();
      if (!resp.ok()) co_return;
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->reused, i == 1);
      auto body = co_await ReadBody(*resp->body);
      EXPECT_TRUE(body.ok());
      if (body.ok()) {
        EXPECT_EQ(*body, "hello from /page" + std::to_string(i) + " host=" + tresp.Hostname);
      }
    });
  }
  auto streams = agent->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].header.TunnelID, tresp.TunnelID);
  EXPECT_EQ(streams[0].header.Proto, "http");
  EXPECT_EQ(streams[0].header.RemoteAddr, "203.0.113.7:5555");
  auto info = t->Info();
  EXPECT_GT(info.BytesIn, 0);
  EXPECT_GT(info.BytesOut, 0);
  EXPECT_EQ(info.ActiveConns, 1);  // the pooled connection holds its slot while idle
  // A TCP-less tunnel object refuses as an HTTP sender only when it is TCP;
  // after the tunnel closes, dials fail with the session-closed error.
  ASSERT_FALSE(reg_->CloseTunnel(tresp.TunnelID, ""));
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    Context bg;
    std::string addr = "203.0.113.8:1";
    auto s = co_await t->OpenStream(bg, addr);
    EXPECT_FALSE(s.ok());
    if (!s.ok()) {
      EXPECT_TRUE(Is(s.error(), ErrSessionClosed)) << s.error();
    }
  });
  EXPECT_TRUE(Eventually([&] { return t->Info().ActiveConns == 0; }));
  agent->Close();
}

TEST_F(TunnelTransportTest, BasicAuthAndRequestBucket) {
  UserOnPlan("b@example.com", 3, 0, 0, /*rpm=*/60);
  Start();
  testing::Agent a = Connect("tok:b@example.com");
  proto::TunnelReq req;
  req.ReqID = "x";
  req.Proto = "http";
  req.BasicAuth = {"alice:secret", "bob:pa:ss"};
  auto resp = Request(a, req);
  ASSERT_EQ(resp.ErrorCode, "") << resp.Error;
  auto t = reg_->LookupHTTP(resp.Hostname);
  ASSERT_NE(t, nullptr);
  auto check = [&](std::string creds) {
    http::Request r;
    if (!creds.empty())
      r.header.Set("Authorization", "Basic " + base64::Encode(creds, base64::kStd));
    return t->CheckBasicAuth(r);
  };
  EXPECT_TRUE(check("alice:secret"));
  EXPECT_TRUE(check("bob:pa:ss"));  // the password is everything after the first colon
  EXPECT_FALSE(check("alice:wrong"));
  EXPECT_FALSE(check(""));
  int allowed = 0;
  for (int i = 0; i < 61; ++i) allowed += t->AllowRequest();
  EXPECT_EQ(allowed, 60);
  clock_.Advance(1s);
  EXPECT_TRUE(t->AllowRequest());
  EXPECT_FALSE(t->AllowRequest());
  a.Close();
}

TEST_F(TunnelTransportTest, ConnectionSlots) {
  UserOnPlan("s@example.com", 3, 0, 0, 0, /*conns=*/2);
  Start([](Options& o) { o.Timing.SlotWait = 1s; });
  StartLocal();
  auto at = ConnectWithHTTPTunnel("s@example.com");
  ASSERT_NE(at.tunnel, nullptr);
  auto& agent = at.agent;
  auto& t = at.tunnel;
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    Context bg;
    std::string addr = "198.51.100.1:1000";
    auto s1 = co_await t->OpenStream(bg, addr);
    auto s2 = co_await t->OpenStream(bg, addr);
    EXPECT_TRUE(s1.ok() && s2.ok());
    if (!s1.ok() || !s2.ok()) co_return;
    // Without waiting, a third is refused at once.
    auto s3 = co_await t->OpenStream(bg, addr);
    EXPECT_FALSE(s3.ok());
    if (!s3.ok()) {
      EXPECT_TRUE(Is(s3.error(), ErrTooManyConns)) << s3.error();
    }
    // A waiting dial gets the slot that a close frees.
    auto ex = co_await asio::this_coro::executor;
    auto waiting = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<std::optional<Result<platform::StreamPtr>>> {
          Context c;
          auto r = co_await t->DialTransport(c, addr);
          co_return std::optional<Result<platform::StreamPtr>>(std::move(r));
        },
        asio::use_awaitable);
    (*s1)->Close();
    (*s1)->Close();  // a second close frees nothing more
    auto s4opt = co_await std::move(waiting);
    Result<platform::StreamPtr> s4 = std::move(*s4opt);
    EXPECT_TRUE(s4.ok()) << (s4.ok() ? Error() : s4.error());
    EXPECT_EQ(t->Info().ActiveConns, 2);
    // Both slots held: the wait ends with the slot error after its limit.
    auto s5 = co_await t->DialTransport(bg, addr);
    EXPECT_FALSE(s5.ok());
    if (!s5.ok()) {
      EXPECT_TRUE(Is(s5.error(), ErrTooManyConns)) << s5.error();
    }
    (*s2)->Close();
    if (s4.ok()) (*s4)->Close();
  });
  EXPECT_TRUE(Eventually([&] { return t->Info().ActiveConns == 0; }));
  agent->Close();
}

// The tunnel's end closes every dialled connection it still tracks and
// frees their slots, skipping one dropped before it (which closed itself).
TEST_F(TunnelTransportTest, TheTunnelsEndClosesItsDialledConnections) {
  UserOnPlan("d@example.com", 3, 0, 0, 0, /*conns=*/4);
  Start();
  StartLocal();
  auto at = ConnectWithHTTPTunnel("d@example.com");
  ASSERT_NE(at.tunnel, nullptr);
  auto& agent = at.agent;
  auto& tresp = at.resp;
  auto& t = at.tunnel;
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    Context bg;
    std::string addr = "198.51.100.3:3";
    std::vector<platform::StreamPtr> open;
    for (int i = 0; i < 4; ++i) {
      auto s = co_await t->OpenStream(bg, addr);
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      open.push_back(std::move(*s));
    }
    EXPECT_EQ(t->Info().ActiveConns, 4);
    open.erase(open.begin() + 1);  // dropped without Close: frees its slot itself
    EXPECT_EQ(t->Info().ActiveConns, 3);
    EXPECT_FALSE(reg_->CloseTunnel(tresp.TunnelID, ""));
    EXPECT_EQ(t->Info().ActiveConns, 0);
    for (auto& s : open) s->Close();  // already closed: nothing more is freed
    EXPECT_EQ(t->Info().ActiveConns, 0);
    auto late = co_await t->OpenStream(bg, addr);
    EXPECT_FALSE(late.ok());
    if (!late.ok()) {
      EXPECT_TRUE(Is(late.error(), ErrSessionClosed)) << late.error();
    }
  });
  agent->Close();
}

// An idle tunnel holds no context of its own; the one its first connection
// makes still ends with the tunnel, and so does a dial waiting for a slot.
TEST_F(TunnelTransportTest, TheTunnelsEndReachesDialsThroughAContextMadeOnDemand) {
  UserOnPlan("w@example.com", 3, 0, 0, 0, /*conns=*/1);
  Start([](Options& o) { o.Timing.SlotWait = 60s; });
  StartLocal();
  auto agent = ConnectTestAgent("tok:w@example.com");
  ASSERT_NE(agent, nullptr);
  auto open_tunnel = [&] {
    auto tresp = OpenHTTPTunnel(*agent);
    EXPECT_EQ(tresp.ErrorCode, "") << tresp.Error;
    return std::pair(tresp.TunnelID, reg_->LookupHTTP(tresp.Hostname));
  };
  auto made = [](const TunnelPtr& t) {
    std::lock_guard lk(t->mu);
    return t->own_ctx != nullptr;
  };
  auto [busy_id, busy] = open_tunnel();
  auto [idle_id, idle] = open_tunnel();
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(idle, nullptr);
  EXPECT_FALSE(made(busy));
  EXPECT_FALSE(made(idle));

  // Closed while idle: nothing to end, and a later dial is refused.
  ASSERT_FALSE(reg_->CloseTunnel(idle_id, ""));
  EXPECT_TRUE(idle->Ctx().Done());
  RunCo(*rt_, [&, idle = idle]() -> asio::awaitable<void> {
    Context bg;
    std::string addr = "198.51.100.2:1";
    auto s = co_await idle->OpenStream(bg, addr);
    EXPECT_FALSE(s.ok());
    if (!s.ok()) {
      EXPECT_TRUE(Is(s.error(), ErrSessionClosed)) << s.error();
    }
  });

  // Closed with a connection and a dial waiting for the one slot: the wait
  // ends with the tunnel, long before its limit.
  RunCo(*rt_, [&, busy = busy, busy_id = busy_id]() -> asio::awaitable<void> {
    Context bg;
    std::string addr = "198.51.100.1:1000";
    auto s1 = co_await busy->OpenStream(bg, addr);
    EXPECT_TRUE(s1.ok());
    if (!s1.ok()) co_return;
    EXPECT_TRUE(made(busy));
    auto ex = co_await asio::this_coro::executor;
    auto waiting = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<std::optional<Result<platform::StreamPtr>>> {
          Context c;
          auto r = co_await busy->DialTransport(c, addr);
          co_return std::optional<Result<platform::StreamPtr>>(std::move(r));
        },
        asio::use_awaitable);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(reg_->CloseTunnel(busy_id, ""));
    auto got = co_await std::move(waiting);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(got->ok());
    if (!got->ok()) {
      EXPECT_TRUE(Is(got->error(), ErrSessionClosed)) << got->error();
    }
    (*s1)->Close();
  });
  EXPECT_TRUE(busy->Ctx().Done());
  EXPECT_TRUE(Eventually([&, busy = busy] { return busy->Info().ActiveConns == 0; }));
  agent->Close();
}

TEST(ConnPairTest, StreamAttachedAfterCloseIsRefused) {
  Runtime rt(1);
  auto [a, b] = platform::TCPStreamPair(rt.executor());
  auto [c, d] = platform::TCPStreamPair(rt.executor());
  connPair p(a);
  EXPECT_TRUE(p.setStream(c));
  p.Close();
  p.Close();
  connPair q(b);
  q.Close();
  EXPECT_FALSE(q.setStream(d));
  EXPECT_EQ(q.stream(), nullptr);
  d->Close();
}

// A stream that notes whether each Close ran on its own loop.
class CloseWatch final : public platform::Stream {
 public:
  explicit CloseWatch(platform::StreamPtr inner) : inner_(std::move(inner)) {}
  Executor get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    inner_->AsyncReadSome(buf, std::move(h));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    inner_->AsyncWriteSome(bufs, std::move(h));
  }
  void AsyncCloseWrite(DoneHandler h) override { inner_->AsyncCloseWrite(std::move(h)); }
  void Close() override {
    (RunningIn(inner_->get_executor()) ? on_loop : elsewhere).fetch_add(1);
    inner_->Close();
  }
  std::atomic<int> on_loop{0}, elsewhere{0};

 private:
  platform::StreamPtr inner_;
};

// A tunnel's close reaches its pairs from any thread, while each pair's
// pipe closes the same public connection on that connection's loop: the
// pair closes it there too, never on the caller's thread.
TEST(ConnPairTest, ClosesThePublicConnectionOnItsOwnLoop) {
  Runtime rt(2);
  for (bool from_loop : {false, true}) {
    auto [a, b] = platform::TCPStreamPair(rt.executor());
    auto pub = std::make_shared<CloseWatch>(a);
    connPair p(pub);
    if (from_loop) {
      auto on_loop = [&]() -> asio::awaitable<void> {
        p.Close();
        co_return;
      };
      asio::co_spawn(pub->get_executor(), on_loop, asio::use_future).get();
    } else {
      p.Close();
    }
    for (int i = 0; i < 2000 && pub->on_loop.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pub->on_loop.load(), 1) << from_loop;
    EXPECT_EQ(pub->elsewhere.load(), 0) << from_loop;
    // The peer sees the end.
    char c;
    std::promise<boost::system::error_code> read;
    asio::post(b->get_executor(), [&] {
      b->AsyncReadSome(asio::buffer(&c, 1),
                       [&](boost::system::error_code ec, std::size_t) { read.set_value(ec); });
    });
    EXPECT_EQ(read.get_future().get(), asio::error::eof) << from_loop;
    b->Close();
  }
}

}  // namespace
}  // namespace qv::tunnel
