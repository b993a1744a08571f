#include "internal/platform/http/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/http/test_util_test.h"
#include "internal/platform/stream/tcp_stream.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
using testing::Exchange;
using testing::ReadFor;
using testing::SendAll;
using testing::Shell;
using testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

DialFunc Dialer(int port) {
  return [port](Context, const DialTarget&) -> asio::awaitable<Result<StreamPtr>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    auto r = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return Errorf("dial: {}", std::get<0>(r).message());
    co_return NewTCPStream(std::move(sock));
  };
}

// A proxy in front of `upstream_port`, with its hooks recording what they saw.
struct Front {
  explicit Front(int upstream_port, ServerOptions so = {}) {
    TransportOptions o;
    o.dial = Dialer(upstream_port);
    transport = Transport::New(o);
    proxy.rewrite = [](const Request& in, TransportRequest& out, const ReverseProxy::State&) {
      out.header.Set("X-Forwarded-For", "10.9.8.7");
    };
    auto t = transport;
    proxy.round_trip = [t](Context ctx, TransportRequest& out,
                           const ReverseProxy::State&) -> asio::awaitable<Result<TransportResponse>> {
      auto r = co_await t->RoundTrip(ctx, out);
      co_return r;
    };
    proxy.modify_response = [](TransportResponse& resp, const ReverseProxy::State&) {
      resp.header.Set("X-Proxied", "1");
      return Error();
    };
    server = std::make_unique<TestServer>(
        Func([this](Context ctx, Request& req, ResponseWriter& w) -> asio::awaitable<void> {
          co_await proxy.Serve(ctx, req, w);
        }),
        std::move(so));
  }
  // The transport's connections live on the server's runtime: close them
  // while it still runs.
  ~Front() {
    transport->Close();
    server.reset();
  }
  std::shared_ptr<Transport> transport;
  ReverseProxy proxy;
  std::unique_ptr<TestServer> server;
};

// Answers with the request's header fields, one per line, then the body size.
HandlerPtr HeaderDump() {
  return Func([](Context, Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::string out;
    for (const auto& [k, v] : req.header.fields()) out += k + ": " + v + "\n";
    auto body = co_await ReadAll(*req.body, 1 << 24);
    out += "body=" + std::to_string(body.ok() ? body->size() : 0) + "\n";
    w.Header().Set("Keep-Alive", "timeout=5");
    w.Header().Set("Proxy-Authenticate", "Basic");
    co_await w.AsyncWrite(out);
  });
}

TEST(ReverseProxyTest, HopByHopAndForwardingHeadersStayBehind) {
  TestServer up(HeaderDump());
  Front f(up.port());
  std::string out = Shell(
      "curl -s -i -H 'Connection: X-Secret' -H 'X-Secret: s' -H 'Keep-Alive: 1' "
      "-H 'Proxy-Authorization: Basic eA==' -H 'Forwarded: for=1.2.3.4' "
      "-H 'X-Forwarded-For: 6.6.6.6' -H 'X-Forwarded-Host: evil' -H 'X-Forwarded-Proto: gopher' "
      "-H 'X-Kept: yes' " +
      f.server->url("/a%20b?q=1&r=%2F"));
  EXPECT_THAT(out, HasSubstr("X-Kept: yes"));
  EXPECT_THAT(out, HasSubstr("X-Forwarded-For: 10.9.8.7"));
  for (const char* gone : {"X-Secret", "Keep-Alive: 1", "Proxy-Authorization", "Forwarded: for",
                           "6.6.6.6", "evil", "gopher"}) {
    EXPECT_THAT(out, Not(HasSubstr(gone))) << gone;
  }
  // The answer's own hop-by-hop fields are dropped, the hook's field added.
  EXPECT_THAT(out, HasSubstr("X-Proxied: 1"));
  EXPECT_THAT(out, Not(HasSubstr("Proxy-Authenticate")));
  EXPECT_THAT(out, Not(HasSubstr("timeout=5")));
}

// The field lists before and after RemoveHopByHop, names only (values
// "v", Connection's as given): every hop-by-hop name in any case goes, a
// name of the same length that is not one stays, and so does the order.
TEST(ReverseProxyTest, RemoveHopByHopCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    bool keep_upgrade;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"NoneToRemove",
       {{"Accept", "v"}, {"User-Agent", "v"}, {"X-Kept", "v"}},
       false,
       {"Accept", "User-Agent", "X-Kept"}},
      {"EveryFixedName",
       {{"connection", "close"},
        {"PROXY-CONNECTION", "v"},
        {"Keep-Alive", "v"},
        {"proxy-authenticate", "v"},
        {"Proxy-Authorization", "v"},
        {"TE", "v"},
        {"trailer", "v"},
        {"Transfer-Encoding", "v"},
        {"upgrade", "v"},
        {"X-Kept", "v"}},
       false,
       {"X-Kept"}},
      {"SameLengthsOtherNames",
       {{"Tx", "v"},
        {"Trailers", "v"},
        {"Upgrades", "v"},
        {"Connectio_", "v"},
        {"Keep-Alivf", "v"},
        {"Proxy-Connectiom", "v"},
        {"Transfer-Encodinh", "v"},
        {"Proxy-Authenticatf", "v"},
        {"Proxy-Authorizatiom", "v"},
        {"Te-", "v"}},
       false,
       {"Tx", "Trailers", "Upgrades", "Connectio_", "Keep-Alivf", "Proxy-Connectiom",
        "Transfer-Encodinh", "Proxy-Authenticatf", "Proxy-Authorizatiom", "Te-"}},
      {"NamedByConnection",
       {{"X-A", "v"},
        {"Connection", "x-secret, close,, keep-alive , X-Other"},
        {"X-Secret", "v"},
        {"x-other", "v"},
        {"Close", "v"},
        {"X-Kept", "v"}},
       false,
       {"X-A", "Close", "X-Kept"}},
      {"UpgradeKept",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"X-Kept", "v"}},
       true,
       {"X-Kept", "Connection", "Upgrade"}},
      {"UpgradeDroppedWithoutKeep",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       false,
       {}},
      {"KeepUpgradeWithoutOne", {{"Connection", "keep-alive"}, {"X-Kept", "v"}}, true, {"X-Kept"}},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.in) h.AddCanonical(k, v);
    RemoveHopByHop(h, c.keep_upgrade);
    std::vector<std::string> got;
    for (const auto& f : h.fields()) got.push_back(f.first);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.keep_upgrade && !c.want.empty() && c.want.back() == "Upgrade") {
      EXPECT_EQ(h.Get("Upgrade"), "websocket") << c.name;
      EXPECT_EQ(h.Get("Connection"), "Upgrade") << c.name;
    }
  }
}

TEST(ReverseProxyTest, PathAndQueryPassAsReceived) {
  TestServer up(testing::EchoHandler());
  Front f(up.port());
  std::string out = Shell("curl -s '" + f.server->url("/a%20b/%2F?q=1&r=%2F") + "'");
  EXPECT_THAT(out, HasSubstr("q=1&r=%2F"));
  EXPECT_THAT(out, HasSubstr("GET /a b//?q=1&r=%2F"));
}

TEST(ReverseProxyTest, ChunkedUploadAndStreamedAnswerPass) {
  TestServer up(HeaderDump());
  Front f(up.port());
  std::string out = Shell("head -c 300000 /dev/zero | curl -s -T - -H 'Transfer-Encoding: chunked' " +
                          f.server->url("/up"));
  EXPECT_THAT(out, HasSubstr("body=300000"));

  // An answer written in pieces with pauses reaches the client piece by
  // piece: the first piece arrives before the upstream writes the second.
  auto gate = std::make_shared<std::promise<void>>();
  auto gated = gate->get_future().share();
  TestServer slow(Func([gated](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.AsyncWrite("first\n");
    co_await w.AsyncFlush();
    // Waits (on the blocking pool) until the client has seen the first piece.
    auto wait = [gated] { return gated.wait_for(std::chrono::seconds(20)); };
    auto st = co_await Blocking(std::move(wait));
    co_await w.AsyncWrite(st == std::future_status::ready ? "second\n" : "late\n");
  }));
  Front f2(slow.port());
  int fd = testing::Dial(f2.server->port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = ReadFor(fd, std::chrono::seconds(20), "first");
  EXPECT_THAT(first.data, HasSubstr("first"));
  gate->set_value();
  auto rest = ReadFor(fd, std::chrono::seconds(20), "second");
  EXPECT_THAT(first.data + rest.data, HasSubstr("second"));
  ::close(fd);
}

// Answers of known length, from empty to several copy buffers, come out
// whole and framed by their own length, one after another on one client
// connection, and each exchange gives its upstream connection back (the
// pool dials once). HEAD answers keep their length and carry no body.
TEST(ReverseProxyTest, AnswersOfKnownLengthComeOutWholeAndFreeTheirConnection) {
  auto body_of = [](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  };
  TestServer up(Func([body_of](Context, Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::size_t n = std::stoul(std::string(req.raw_query.substr(2)));
    w.Header().Set("Content-Length", std::to_string(n));
    w.Header().Set("Content-Type", "text/plain");
    if (req.method != "HEAD") co_await w.AsyncWrite(body_of(n));
  }));
  Front f(up.port());
  const std::size_t sizes[] = {0, 13, CopyBuffers::kSize - 1, CopyBuffers::kSize,
                               CopyBuffers::kSize * 3 + 17, 1};
  std::string cmd = "curl -s -w '|%{http_code} %{size_download}\\n'";
  std::string want;
  for (std::size_t n : sizes) {
    cmd += " '" + f.server->url("/k?n=" + std::to_string(n)) + "'";
    want += body_of(n) + "|200 " + std::to_string(n) + "\n";
  }
  EXPECT_EQ(Shell(cmd), want);
  std::string head = Shell("curl -s -I '" + f.server->url("/k?n=500") + "' '" +
                           f.server->url("/k?n=0") + "'");
  EXPECT_THAT(head, HasSubstr("Content-Length: 500\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("abc")));
  std::string host = "127.0.0.1:" + std::to_string(f.server->port());
  auto stats = f.transport->Stats(host);
  EXPECT_EQ(stats.total, 1) << "every exchange should have freed its connection";
  EXPECT_EQ(stats.idle, 1);
}

// A stream that counts the writes made through it.
class CountingStream final : public Stream {
 public:
  CountingStream(StreamPtr inner, std::shared_ptr<std::atomic<int>> writes)
      : inner_(std::move(inner)), writes_(std::move(writes)) {}
  Executor get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
    inner_->AsyncReadSome(b, std::move(h));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    writes_->fetch_add(1);
    inner_->AsyncWriteSome(bufs, std::move(h));
  }
  void AsyncCloseWrite(DoneHandler h) override { inner_->AsyncCloseWrite(std::move(h)); }
  void Close() override { inner_->Close(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<std::atomic<int>> writes_;
};

// A small request whose body came with its head leaves the proxy in one
// write; a body that is still arriving, or a large one, is streamed beside
// the answer. Every body arrives whole either way.
TEST(ReverseProxyTest, ASmallBufferedBodyLeavesWithItsHeadInOneWrite) {
  TestServer up(HeaderDump());
  Front f(up.port());
  auto writes = std::make_shared<std::atomic<int>>(0);
  TransportOptions o;
  auto plain = Dialer(up.port());
  o.dial = [plain, writes](Context ctx, const DialTarget& t) -> asio::awaitable<Result<StreamPtr>> {
    auto s = co_await plain(ctx, t);
    if (!s.ok()) co_return s.error();
    co_return std::make_shared<CountingStream>(*s, writes);
  };
  f.transport->Close();
  f.transport = Transport::New(o);
  auto t = f.transport;
  f.proxy.round_trip = [t](Context ctx, TransportRequest& out,
                           const ReverseProxy::State&) -> asio::awaitable<Result<TransportResponse>> {
    co_return co_await t->RoundTrip(ctx, out);
  };
  struct Case {
    const char* name;
    std::size_t body;
    bool body_later;  // the body is sent only after the proxy had the head
    bool one_write;
  };
  const Case cases[] = {
      {"small body with its head", 1000, false, true},
      {"empty body", 0, false, true},
      {"small body sent later", 1000, true, false},
      {"body beyond the gather limit", 200'000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testing::Dial(f.server->port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.body) +
                       "\r\n\r\n";
    std::string body(c.body, 'b');
    writes->store(0);
    if (c.body_later) {
      SendAll(fd, head);
      // The proxy has begun the exchange (its head is out) before the body comes.
      for (int i = 0; i < 2000 && writes->load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(writes->load(), 1);
      SendAll(fd, body);
    } else {
      SendAll(fd, head + body);
    }
    std::string want = "body=" + std::to_string(c.body) + "\n";
    EXPECT_THAT(ReadFor(fd, std::chrono::seconds(20), want).data, HasSubstr(want));
    if (c.one_write) {
      EXPECT_EQ(writes->load(), 1);
    } else {
      EXPECT_GT(writes->load(), 1);
    }
    ::close(fd);
  }
}

TEST(ReverseProxyTest, UpgradeIsRelayedBothWaysWithHalfClose) {
  // The upstream answers 101, echoes until the client half-closes, then says
  // "bye" and closes.
  TestServer up(Func([](Context, Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!req.header.HasToken("Connection", "upgrade")) {
      w.WriteHeader(400);
      co_return;
    }
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", std::string(req.header.Get("Upgrade")));
    w.WriteHeader(101);
    auto hj = co_await w.Hijack();
    if (!hj.ok()) co_return;
    AsyncStream s(hj->stream);
    std::string got = hj->buffered;
    char buf[1024];
    for (;;) {
      auto r = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (std::get<1>(r) > 0) {
        std::string piece(buf, std::get<1>(r));
        co_await asio::async_write(s, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      }
      if (std::get<0>(r)) break;
    }
    std::string bye = "bye";
    co_await asio::async_write(s, asio::buffer(bye), asio::as_tuple(asio::use_awaitable));
    hj->stream->Close();
  }));
  Front f(up.port());
  int fd = testing::Dial(f.server->port());
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: testproto\r\n\r\n");
  auto head = ReadFor(fd, std::chrono::seconds(10), "\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(head.data), 101) << head.data;
  EXPECT_THAT(head.data, HasSubstr("Upgrade: testproto"));
  SendAll(fd, "ping");
  auto echo = ReadFor(fd, std::chrono::seconds(10), "ping");
  EXPECT_THAT(echo.data, HasSubstr("ping"));
  ::shutdown(fd, SHUT_WR);
  auto last = ReadFor(fd, std::chrono::seconds(10));
  EXPECT_THAT(last.data, HasSubstr("bye"));
  EXPECT_TRUE(last.closed);
  ::close(fd);
}

TEST(ReverseProxyTest, InformationalAnswersArePassedOn) {
  // The upstream sends 103 with a Link field before its answer; a body it
  // reads after "Expect: 100-continue" makes its server send 100 once.
  TestServer up(Func([](Context, Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    Headers hints;
    hints.Set("Link", "</style.css>; rel=preload");
    Error e = co_await w.AsyncWriteInformational(103, hints);
    if (e) co_return;
    auto body = co_await ReadAll(*req.body, 1 << 20);
    co_await w.AsyncWrite("final " + std::to_string(body.ok() ? body->size() : 0));
  }));
  Front f(up.port());
  auto got = Exchange(f.server->port(), "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.data.rfind("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                           "HTTP/1.1 200 OK\r\n",
                           0),
            0u)
      << got.data;
  EXPECT_THAT(got.data, HasSubstr("final 0"));

  auto cont = Exchange(f.server->port(),
                       "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                       "Content-Length: 4\r\nConnection: close\r\n\r\nbody");
  EXPECT_THAT(cont.data, HasSubstr("103 Early Hints"));
  EXPECT_THAT(cont.data, HasSubstr("final 4"));
  std::size_t first = cont.data.find("100 Continue");
  EXPECT_LE(cont.data.find("100 Continue", first == std::string::npos ? 0 : first + 1),
            std::string::npos);

  // HTTP/1.0 clients never see interim answers.
  auto old = Exchange(f.server->port(), "GET /x HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(old.data), 200) << old.data;
  EXPECT_THAT(old.data, Not(HasSubstr("103")));
}

TEST(ReverseProxyTest, FailuresGoToTheErrorHandler) {
  // Nothing listens upstream: the port stays bound to a socket that never
  // listens, so connecting is refused and no other process can take it.
  asio::io_context io;
  asio::ip::tcp::socket holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Front f(holder.local_endpoint().port());
  auto r = Exchange(f.server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(r.data), 502);

  std::string seen;
  f.proxy.error_handler = [&seen](ResponseWriter& w, const Request&, Error e,
                                  const ReverseProxy::State&) -> asio::awaitable<void> {
    seen = e.Message();
    w.WriteHeader(504);
    co_return;
  };
  r = Exchange(f.server->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(r.data), 504);
  EXPECT_THAT(seen, HasSubstr("dial"));
}

// Waits (bounded, 5 s) until cond holds.
bool Soon(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// An upstream that reads whatever it is sent and never answers, as a
// service waits for the rest of an upload; it counts the connections that
// are still open.
class UploadSink {
 public:
  UploadSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        open_.fetch_add(1);
        accepted_.fetch_add(1);
        std::lock_guard lk(mu_);
        fds_.push_back(c);
        readers_.emplace_back([this, c] {
          char buf[4096];
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
          open_.fetch_sub(1);
        });
      }
    });
  }
  ~UploadSink() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    for (int c : fds_) ::close(c);
  }
  int port() const { return port_; }
  int open() const { return open_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> open_{0};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> readers_;
  std::thread acceptor_;
};

// An upload that breaks off, stalls or is framed badly cuts its upstream
// exchange at once (the upstream, which would wait for the rest for ever,
// is told by the close of its connection), and the client that can still
// read is told why; a client that goes away once its whole request is sent
// ends the wait for the upstream's answer too.
TEST(ReverseProxyTest, AFailedUploadCutsTheUpstreamAtOnce) {
  struct Case {
    const char* name;
    std::string request;
    bool client_closes;  // the client half-closes after its bytes
    int status;          // the answer; 0: none, the connection just ends
  };
  const std::string post = "POST /up HTTP/1.1\r\nHost: x\r\n";
  for (const Case& c : {
           Case{"malformed chunk",
                post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", false, 400},
           Case{"stalled body", post + "Content-Length: 100\r\n\r\n0123456789", false, 408},
           Case{"client gone mid-body", post + "Content-Length: 1000000\r\n\r\n0123456789", true,
                0},
           Case{"client gone after its body", post + "Content-Length: 10\r\n\r\n0123456789",
                true, 0},
       }) {
    SCOPED_TRACE(c.name);
    UploadSink sink;
    ServerOptions so;
    so.body_progress_timeout = std::chrono::milliseconds(800);
    Front f(sink.port(), so);
    int fd = testing::Dial(f.server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    ASSERT_TRUE(Soon([&] { return sink.accepted() == 1; }));
    auto start = std::chrono::steady_clock::now();
    if (c.client_closes) ::shutdown(fd, SHUT_WR);
    auto r = ReadFor(fd, std::chrono::milliseconds(5000));
    ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << r.data;
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(testing::StatusOf(r.data), c.status) << r.data;
    EXPECT_TRUE(Soon([&] { return sink.open() == 0; }));
    EXPECT_TRUE(Soon([&] { return f.transport->Stats("x").total == 0; }));
  }
}

TEST(ReverseProxyTest, CopyBuffersAreReusedWhole) {
  using Buffer = memory::Lease<CopyBuffers>;
  auto b = Buffer::Take();
  ASSERT_EQ(b.size(), CopyBuffers::kSize);
  char* raw = b.data();
  b.reset(10);
  auto again = Buffer::Take();
  EXPECT_EQ(again.data(), raw);
  EXPECT_EQ(again.size(), CopyBuffers::kSize);
  again.reset();
  EXPECT_EQ(Buffer::Take().data(), raw);
}

}  // namespace
// ---------------------------------------------------------------- CopyStream

// Two loopback connections on a one-loop runtime: the copy reads the server
// end of `in` and writes the server end of `out`; the test drives the client
// ends as plain blocking sockets from its own threads.
struct CopyRig {
  // src_rcvbuf: the receive buffer of the copy's source, when a test needs
  // that socket to hold more than the default before the copy reads.
  explicit CopyRig(int src_rcvbuf = 0) {
    src = Accept(&in_fd, src_rcvbuf);
    dst = Accept(&out_fd);
  }
  ~CopyRig() {
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
  }

  // Starts the copy; the hook counts reads issued and completed.
  std::future<bool> Start() {
    CopyHooks hooks;
    hooks.on_read = [this](bool on) {
      std::lock_guard lk(mu);
      ++(on ? issued : completed);
      cv.notify_all();
    };
    hooks.on_written = [this](std::size_t n) { written += n; };
    return asio::co_spawn(rt.executor(), CopyStream(dst, src, std::move(hooks)),
                          asio::use_future);
  }

  // Waits until no read of the copy is pending any more.
  bool ReadsSettle() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [this] { return issued == completed; });
  }

  // Resets a client end (RST instead of FIN).
  static void Reset(int& fd) {
    struct linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }

  Runtime rt{1};
  int in_fd = -1, out_fd = -1;
  StreamPtr src, dst;
  std::mutex mu;
  std::condition_variable cv;
  int issued = 0, completed = 0;  // guarded by mu
  std::atomic<std::size_t> written{0};

 private:
  StreamPtr Accept(int* client, int rcvbuf = 0) {
    int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before the handshake (the accepted socket inherits it), so that the
    // window the connection advertises holds the whole buffer.
    if (rcvbuf > 0) ::setsockopt(ln, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(ln, 1), 0);
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    *client = testing::Dial(ntohs(a.sin_port));
    int fd = ::accept(ln, nullptr, nullptr);
    ::close(ln);
    asio::ip::tcp::socket sock(rt.executor(), asio::ip::tcp::v4(), fd);
    return NewTCPStream(std::move(sock));
  }
};

std::string NoisyBytes(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Reads exactly n bytes (fewer at an end or error).
std::string ReadN(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

TEST(CopyStreamTest, EverythingArrivesInOrderAndACleanEndIsReported) {
  // Around the buffer size (32 KiB) and far beyond it, so that reads run
  // ahead of writes and two pieces leave in one gathered write.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, CopyBuffers::kSize, CopyBuffers::kSize + 1,
                        std::size_t{3 << 20} + 17}) {
    SCOPED_TRACE(n);
    CopyRig rig;
    auto done = rig.Start();
    const std::string data = NoisyBytes(n);
    std::thread writer([&] {
      SendAll(rig.in_fd, data);
      ::shutdown(rig.in_fd, SHUT_WR);
    });
    std::string got = ReadN(rig.out_fd, n);
    writer.join();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(rig.written.load(), n);
    EXPECT_TRUE(rig.ReadsSettle());
  }
}

// A destination that holds every write until the test lets some of its
// bytes go (as a multiplexed stream holds a write while its send window is
// spent, and then takes what the window allows). Lives on the rig's loop;
// the test reaches it through OnLoop.
class HeldStream final : public Stream {
 public:
  explicit HeldStream(Executor ex) : ex_(std::move(ex)) {}
  Executor get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer, IoHandler h) override {
    asio::post(ex_, [h = std::move(h)]() mutable {
      std::move(h)(asio::error::operation_not_supported, 0);
    });
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    pending_.assign(bufs.begin(), bufs.end());
    h_.emplace(std::move(h));
    ++writes_;
  }
  void AsyncCloseWrite(DoneHandler h) override {
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(boost::system::error_code()); });
  }
  void Close() override {}

  // The pending write's pieces (sizes), or none when no write waits.
  std::vector<std::size_t> Pending() const {
    std::vector<std::size_t> out;
    if (h_) {
      for (const auto& b : pending_) out.push_back(b.size());
    }
    return out;
  }
  // Takes up to n bytes of the pending write and completes it with them.
  std::size_t Let(std::size_t n) {
    if (!h_) return 0;
    std::size_t took = 0;
    for (const auto& b : pending_) {
      std::size_t k = std::min(n - took, b.size());
      got_.append(static_cast<const char*>(b.data()), k);
      took += k;
      if (took == n) break;
    }
    IoHandler h = std::move(*h_);
    h_.reset();
    asio::post(ex_, [h = std::move(h), took]() mutable {
      std::move(h)(boost::system::error_code(), took);
    });
    return took;
  }
  const std::string& got() const { return got_; }
  int writes() const { return writes_; }

 private:
  Executor ex_;
  std::vector<asio::const_buffer> pending_;
  std::optional<IoHandler> h_;
  std::string got_;
  int writes_ = 0;
};

// Runs fn on the rig's loop and returns what it returns.
template <class F>
auto OnLoop(CopyRig& rig, F fn) {
  return asio::post(rig.rt.executor(), asio::use_future(std::move(fn))).get();
}

// Polls fn on the loop until it holds (or ten seconds pass).
template <class F>
bool Eventually(CopyRig& rig, F fn) {
  for (int i = 0; i < 10000; ++i) {
    if (OnLoop(rig, fn)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(CopyStreamTest, WhatPilesUpBehindAHeldWriteLeavesInOneWrite) {
  constexpr std::size_t kBuf = CopyBuffers::kSize;
  constexpr std::size_t kPiece = 10000;  // short reads: small buffers
  // How much of each write the destination takes once it lets go: all of
  // it, or less (a window smaller than the write), down to a few bytes.
  for (std::size_t let : {std::size_t{1} << 30, kBuf + 5000, std::size_t{10000}, std::size_t{7}}) {
    SCOPED_TRACE(let);
    CopyRig rig;
    auto held = std::make_shared<HeldStream>(rig.rt.executor());
    rig.dst = held;
    auto done = rig.Start();
    // Four pieces, each read on its own: the first write waits with the
    // first, and the reads stop once three more wait behind it.
    std::string data;
    for (int k = 1; k <= 4; ++k) {
      const std::string piece = NoisyBytes(kPiece * k).substr(kPiece * (k - 1));
      data += piece;
      ASSERT_TRUE(SendAll(rig.in_fd, piece));
      ASSERT_TRUE(Eventually(rig, [&] {
        std::lock_guard lk(rig.mu);
        return rig.completed == k;
      }));
    }
    EXPECT_EQ(OnLoop(rig, [&] { return held->Pending(); }), std::vector<std::size_t>{kPiece});
    {
      std::lock_guard lk(rig.mu);
      EXPECT_EQ(rig.issued, 4);
    }
    ::shutdown(rig.in_fd, SHUT_WR);
    // Once the first write has gone in full, the next one carries all
    // three waiting pieces.
    std::size_t first = 0;
    while (first < kPiece) {
      ASSERT_TRUE(Eventually(rig, [&] { return !held->Pending().empty(); }));
      first += OnLoop(rig, [&] { return held->Let(std::min(let, kPiece - first)); });
    }
    ASSERT_TRUE(Eventually(rig, [&] { return !held->Pending().empty(); }));
    std::vector<std::size_t> next = OnLoop(rig, [&] { return held->Pending(); });
    EXPECT_EQ(next, (std::vector<std::size_t>{kPiece, kPiece, kPiece}));
    // The rest, in order, and a clean end.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (OnLoop(rig, [&] { return held->Let(std::max<std::size_t>(let, 1000)); }) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(OnLoop(rig, [&] { return held->got() == data; }));
    EXPECT_EQ(rig.written.load(), data.size());
    EXPECT_TRUE(rig.ReadsSettle());
  }
}

TEST(CopyStreamTest, AReadThatFillsItsBufferMakesTheNextOnesLarge) {
  constexpr std::size_t kBuf = CopyBuffers::kSize;
  CopyRig rig(1 << 20);
  auto held = std::make_shared<HeldStream>(rig.rt.executor());
  rig.dst = held;
  // All in the source's socket before the copy starts: the first read fills
  // its 32 KiB, the next takes the rest at once. A send only queues the bytes:
  // the wait is for the source's receive queue to hold every one of them.
  const std::string data = NoisyBytes(4 * kBuf + 12345);
  ASSERT_TRUE(SendAll(rig.in_fd, data));
  ::shutdown(rig.in_fd, SHUT_WR);
  const int src_fd = TCPSocketOf(*rig.src)->native_handle();
  ASSERT_TRUE(Eventually(rig, [&] {
    int queued = 0;
    return ::ioctl(src_fd, FIONREAD, &queued) == 0 &&
           static_cast<std::size_t>(queued) == data.size();
  }));
  auto done = rig.Start();
  ASSERT_TRUE(Eventually(rig, [&] {
    std::lock_guard lk(rig.mu);
    return rig.completed >= 2;
  }));
  EXPECT_EQ(OnLoop(rig, [&] { return held->Pending(); }), std::vector<std::size_t>{kBuf});
  ASSERT_EQ(OnLoop(rig, [&] { return held->Let(kBuf); }), kBuf);
  // The read behind it took more than a small buffer holds: the whole rest
  // was in the socket.
  ASSERT_TRUE(Eventually(rig, [&] { return !held->Pending().empty(); }));
  std::vector<std::size_t> next = OnLoop(rig, [&] { return held->Pending(); });
  EXPECT_GT(next.front(), kBuf);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (OnLoop(rig, [&] { return held->Let(std::size_t{1} << 30); }) == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(OnLoop(rig, [&] { return held->got() == data; }));
  EXPECT_TRUE(rig.ReadsSettle());
}

TEST(CopyStreamTest, AFailedDestinationEndsTheCopyWhileTheSourceIsQuiet) {
  CopyRig rig;
  CopyRig::Reset(rig.out_fd);
  auto done = rig.Start();
  // The source sends and then stays open: only the failed writes can end
  // the copy, and it must not wait for the source's next bytes.
  SendAll(rig.in_fd, NoisyBytes(256 << 10));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  // The read still pending ends with the source's end (the copy's buffers
  // stay its until then); no hook reports it, since the caller has been
  // told the copy ended (the stream package's tests hold that).
  ::shutdown(rig.in_fd, SHUT_WR);
}

TEST(CopyStreamTest, AResetSourceIsNotACleanEnd) {
  CopyRig rig;
  auto done = rig.Start();
  SendAll(rig.in_fd, NoisyBytes(1000));
  EXPECT_EQ(ReadN(rig.out_fd, 1000).size(), 1000u);
  CopyRig::Reset(rig.in_fd);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

}  // namespace qv::platform::http
