#include "internal/platform/http/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <set>

#include "internal/platform/context/await.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/stream/forwarding_stream.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/counted_mutex.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestServer;

// Runs a coroutine on a strand of rt and waits for its result.
template <class T>
T RunOn(Runtime& rt, asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), std::move(aw),
                 [&p](std::exception_ptr e, T v) {
                   if (e) std::rethrow_exception(e);
                   p.set_value(std::move(v));
                 });
  return f.get();
}

// Dials 127.0.0.1:port and counts the dials.
DialFunc TCPDialer(int port, std::atomic<int>* dials,
                   std::vector<std::string>* remotes = nullptr) {
  return [port, dials, remotes](Context ctx, const DialTarget& t) -> asio::awaitable<Result<StreamPtr>> {
    dials->fetch_add(1);
    if (remotes) remotes->push_back(t.remote_addr);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Errorf("dial: {}", ec.message());
    co_return NewTCPStream(std::move(sock));
  };
}

// A transport that dials one loopback port, counting its dials.
struct Pool {
  explicit Pool(int port, const std::function<void(TransportOptions&)>& tweak = nullptr) {
    TransportOptions o;
    o.dial = TCPDialer(port, &dials);
    if (tweak) tweak(o);
    t = Transport::New(o);
  }
  std::atomic<int> dials{0};
  std::shared_ptr<Transport> t;
};

struct Got {
  Error err;
  int status = 0;
  std::string body;
  bool reused = false;
  Headers header;
};

asio::awaitable<Got> Do(std::shared_ptr<Transport> t, TransportRequest req, Context ctx = {}) {
  Got g;
  auto r = co_await t->RoundTrip(ctx, req);
  if (!r.ok()) {
    g.err = r.error();
    co_return g;
  }
  g.status = r->status;
  g.reused = r->reused;
  g.header = r->header;
  auto all = co_await ReadAll(*r->body, 64 << 20);
  if (!all.ok()) {
    g.err = all.error();
    co_return g;
  }
  g.body = std::move(*all);
  co_return g;
}

TransportRequest Get(std::string host, std::string target) {
  TransportRequest r;
  r.host = std::move(host);
  r.target = std::move(target);
  return r;
}

// A body source that hands out its text in small pieces.
class PieceBody final : public BodyReader {
 public:
  PieceBody(std::string s, std::size_t piece) : s_(std::move(s)), piece_(piece) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    std::size_t n = std::min({out.size(), piece_, s_.size() - off_});
    std::memcpy(out.data(), s_.data() + off_, n);
    off_ += n;
    co_return n;
  }

 private:
  std::string s_;
  std::size_t piece_;
  std::size_t off_ = 0;
};

// A loopback server whose every connection runs one script.
class RawPeer {
 public:
  using Script = std::function<asio::awaitable<void>(StreamPtr)>;
  explicit RawPeer(Script script) : rt_(2) {
    auto ln = Listen(rt_.executor(), "127.0.0.1:0");
    if (!ln.ok()) std::abort();
    ln_ = *ln;
    asio::co_spawn(asio::make_strand(rt_.executor()), Loop(ln_, std::move(script)),
                   asio::detached);
  }
  ~RawPeer() { (void)ln_->Close(); }
  int port() const { return ln_->Port(); }

 private:
  static asio::awaitable<void> Loop(ListenerPtr ln, Script script) {
    for (;;) {
      auto s = co_await ln->Accept();
      if (!s.ok()) co_return;
      asio::co_spawn(asio::make_strand((*s)->get_executor()), script(*s), asio::detached);
    }
  }
  Runtime rt_;
  ListenerPtr ln_;
};

asio::awaitable<std::string> ReadHead(StreamPtr s) {
  std::string got;
  char buf[4096];
  AsyncStream as(s);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return got;
    got.append(buf, n);
  }
  co_return got;
}

asio::awaitable<void> Send(StreamPtr s, std::string data) {
  AsyncStream as(s);
  co_await asio::async_write(as, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

// Waits (bounded) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(TransportTest, ReusesTheConnectionAfterACompleteExchange) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(2);
  std::atomic<int> dials{0};
  std::vector<std::string> remotes;
  TransportOptions o;
  o.dial = TCPDialer(srv.port(), &dials, &remotes);
  auto t = Transport::New(o);
  auto req = Get("a.example", "/one?x=1");
  req.remote_addr = "203.0.113.7:5555";
  auto a = RunOn(rt, Do(t, req));
  ASSERT_FALSE(a.err) << a.err;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /one?x=1 body=");
  EXPECT_FALSE(a.reused);
  EXPECT_TRUE(Eventually([&] { return t->Stats("a.example").idle == 1; }));
  auto b = RunOn(rt, Do(t, Get("a.example", "/two")));
  ASSERT_FALSE(b.err) << b.err;
  EXPECT_EQ(b.body, "GET /two? body=");
  EXPECT_TRUE(b.reused);
  EXPECT_EQ(a.header.Get("X-Remote"), b.header.Get("X-Remote"));
  EXPECT_EQ(dials.load(), 1);
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0], "203.0.113.7:5555");
  // Another host is another pool.
  auto c = RunOn(rt, Do(t, Get("b.example", "/")));
  ASSERT_FALSE(c.err) << c.err;
  EXPECT_FALSE(c.reused);
  EXPECT_EQ(dials.load(), 2);
}

// Each host's idle connections are its own, whichever host the request
// before went to; a host whose connections have all gone (its idle list
// with them) dials again, and its new connection is reused in turn.
TEST(TransportTest, EachHostReusesItsOwnConnectionsAsRequestsAlternate) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(1);
  Pool pool(srv.port());
  auto& t = pool.t;
  struct Step {
    const char* host;
    bool reused;
    int dials;  // after the step
  };
  auto run = [&](const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      auto g = RunOn(rt, Do(t, Get(s.host, "/")));
      ASSERT_FALSE(g.err) << s.host << ": " << g.err;
      EXPECT_EQ(g.body, "GET /? body=") << s.host;
      EXPECT_EQ(g.reused, s.reused) << s.host;
      EXPECT_EQ(pool.dials.load(), s.dials) << s.host;
      ASSERT_TRUE(Eventually([&] { return t->Stats(s.host).idle == 1; })) << s.host;
    }
  };
  run({{"a.example", false, 1},
       {"b.example", false, 2},
       {"a.example", true, 2},
       {"b.example", true, 2},
       {"b.example", true, 2},
       {"a.example", true, 2}});
  t->CloseIdleConnections();
  ASSERT_TRUE(Eventually([&] {
    return t->Stats("a.example").total == 0 && t->Stats("b.example").total == 0;
  }));
  run({{"a.example", false, 3},
       {"a.example", true, 3},
       {"b.example", false, 4},
       {"a.example", true, 4},
       {"b.example", true, 4}});
}

TEST(TransportTest, StreamsRequestBodies) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(2);
  Pool pool(srv.port(), [](TransportOptions& o) { o.write_buffer_size = 1024; });
  auto& t = pool.t;
  auto& dials = pool.dials;
  std::string big(200000, 'z');
  struct Case {
    const char* name;
    int64_t length;  // -2: whole body in body_bytes
    bool expect;
  };
  for (Case c : {Case{"chunked", -1, false}, Case{"known length", 200000, false},
                 Case{"expect continue", 200000, true}, Case{"bytes", -2, false}}) {
    SCOPED_TRACE(c.name);
    PieceBody body(big, 7000);
    TransportRequest req = Get("h", "/up");
    req.method = "POST";
    if (c.length == -2) {
      req.body_bytes = big;
    } else {
      req.body = &body;
      req.content_length = c.length;
    }
    if (c.expect) req.header.Set("Expect", "100-continue");
    auto g = RunOn(rt, Do(t, req));
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.body, "POST /up? body=" + big);
  }
  EXPECT_EQ(dials.load(), 1);  // every exchange ended cleanly and was reused
}

TEST(TransportTest, RefusesABodyOfTheWrongLength) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(2);
  Pool pool(srv.port());
  auto& t = pool.t;
  PieceBody body("short", 100);
  TransportRequest req = Get("h", "/");
  req.method = "PUT";
  req.body = &body;
  req.content_length = 10;
  // The server waits for the missing bytes; the answer never comes, so the
  // caller's deadline ends the exchange.
  auto [ctx, cancel] = WithTimeout(Context(), 500ms);
  auto g = RunOn(rt, Do(t, req, ctx));
  cancel();
  EXPECT_TRUE(g.err);
  EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
}

TEST(TransportTest, StreamsResponseBodies) {
  std::string big(1 << 20, 'q');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = 'x';
  TestServer srv(Func([&](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    for (std::size_t off = 0; off < big.size(); off += 100000) {
      co_await w.AsyncWrite(std::string_view(big).substr(off, 100000));
      co_await w.AsyncFlush();
    }
  }));
  Runtime rt(2);
  Pool pool(srv.port());
  auto& t = pool.t;
  auto& dials = pool.dials;
  for (int i = 0; i < 2; ++i) {
    auto g = RunOn(rt, Do(t, Get("h", "/")));
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.body.size(), big.size());
    EXPECT_TRUE(g.body == big);
    EXPECT_EQ(g.header.Get("Transfer-Encoding"), "chunked");
  }
  EXPECT_EQ(dials.load(), 1);
}

TEST(TransportTest, ABodyAllHereWithItsHeadIsTakenAtOnceAndEndsTheExchange) {
  // Each answer is written as its case says; "rest" goes out only once the
  // test has tried to take the body (so that it is surely not there yet).
  struct TakeCase {
    const char* target;
    std::string answer;  // head and what is sent with it
    std::string rest;
    bool taken;
    std::string body;  // the whole body, however it was read
    bool reused_after;  // the next exchange finds the connection idle
  };
  const std::string big(20000, 'b');
  const std::vector<TakeCase> cases = {
      {"/whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", true, "hello", true},
      {"/late", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo", false, "hello", true},
      {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "", false, "hello", true},
      {"/big", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + big, "", false, big, true},
      {"/close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", "",
       true, "ok", false},
  };
  std::atomic<int> release{-1};  // the case whose rest may go out
  RawPeer srv([&cases, &release](StreamPtr s) -> asio::awaitable<void> {
    for (;;) {
      std::string head = co_await ReadHead(s);
      if (head.empty()) co_return;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!head.starts_with(std::string("GET ") + cases[i].target + " ")) continue;
        co_await Send(s, cases[i].answer);
        if (!cases[i].rest.empty()) {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer tm(ex);
          for (int k = 0; k < 1000 && release.load() != static_cast<int>(i); ++k) {
            tm.expires_after(5ms);
            co_await tm.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          co_await Send(s, cases[i].rest);
        }
      }
    }
  });
  Runtime rt(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TakeCase& c = cases[i];
    SCOPED_TRACE(c.target);
    Pool pool(srv.port());
    auto& t = pool.t;
    struct Seen {
      Error err;
      bool taken = false;
      bool done_after_take = false;
      std::string body;
    };
    auto seen = RunOn(rt, [](std::shared_ptr<Transport> t, std::string target, int idx,
                             std::atomic<int>* release) -> asio::awaitable<Seen> {
      Seen out;
      auto req = Get("h", target);
      auto r = co_await t->RoundTrip(Context(), req);
      if (!r.ok()) {
        out.err = r.error();
        co_return out;
      }
      out.taken = r->body->TakeBuffered(out.body, 16 << 10);
      out.done_after_take = r->body->Done();
      release->store(idx);
      auto rest = co_await ReadAll(*r->body, 1 << 20);
      if (!rest.ok()) {
        out.err = rest.error();
        co_return out;
      }
      out.body += *rest;
      co_return out;
    }(t, c.target, static_cast<int>(i), &release));
    ASSERT_FALSE(seen.err) << seen.err;
    EXPECT_EQ(seen.taken, c.taken);
    EXPECT_EQ(seen.done_after_take, c.taken);
    EXPECT_TRUE(seen.body == c.body) << seen.body.size();
    auto next = RunOn(rt, Do(t, Get("h", "/whole")));
    ASSERT_FALSE(next.err) << next.err;
    EXPECT_EQ(next.body, "hello");
    EXPECT_EQ(next.reused, c.reused_after);
    EXPECT_EQ(pool.dials.load(), c.reused_after ? 1 : 2);
  }
}

TEST(TransportTest, ABodyCutShortFailsAndTheConnectionGoes) {
  // A length-delimited body (read without the parser) and a chunked one
  // (read with it) fail alike when the peer closes before their end.
  for (std::string answer : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc"}) {
    SCOPED_TRACE(answer);
    RawPeer srv([answer](StreamPtr s) -> asio::awaitable<void> {
      co_await ReadHead(s);
      co_await Send(s, answer);
      s->Close();
    });
    Runtime rt(1);
    Pool pool(srv.port());
    auto& t = pool.t;
    auto g = RunOn(rt, Do(t, Get("h", "/")));
    ASSERT_TRUE(g.err);
    EXPECT_EQ(g.err.Message(), "http: unexpected EOF reading the response body");
    EXPECT_EQ(g.status, 200);
    EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
  }
}

// A request body whose source fails after its first bytes, as a visitor's
// upload does when the visitor goes away.
class BrokenBody final : public BodyReader {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    if (sent_) co_return Error::New("http: unexpected EOF reading the request body");
    sent_ = true;
    std::memcpy(out.data(), "0123456789", 10);
    co_return std::size_t{10};
  }

 private:
  bool sent_ = false;
};

TEST(TransportTest, ABodyThatFailsCutsTheExchangeAndItsConnectionGoes) {
  // The peer reads an upload for ever and never answers it; it answers
  // anything else at once.
  std::atomic<int> open{0};
  RawPeer srv([&open](StreamPtr s) -> asio::awaitable<void> {
    open.fetch_add(1);
    std::string head = co_await ReadHead(s);
    if (head.starts_with("GET")) {
      co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    char buf[4096];
    AsyncStream as(s);
    for (;;) {
      auto [ec, n] = co_await as.async_read_some(asio::buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    open.fetch_sub(1);
    s->Close();
  });
  Runtime rt(2);
  Pool pool(srv.port());
  auto& t = pool.t;
  BrokenBody body;
  TransportRequest req = Get("h", "/up");
  req.method = "POST";
  req.body = &body;
  req.content_length = 1000000;
  // Without the cut, only this deadline would end the round trip.
  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  auto start = std::chrono::steady_clock::now();
  auto g = RunOn(rt, Do(t, req, ctx));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(Is(g.err, ErrRequestBodyFailed)) << g.err;
  EXPECT_EQ(g.err.Message(),
            "http: read request body: http: unexpected EOF reading the request body");
  // The peer learns that the upload is over, and the connection is gone
  // from the pool: the next request dials a new one.
  EXPECT_TRUE(Eventually([&] { return open.load() == 0; }));
  EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
  auto next = RunOn(rt, Do(t, Get("h", "/")));
  ASSERT_FALSE(next.err) << next.err;
  EXPECT_EQ(next.body, "ok");
  EXPECT_FALSE(next.reused);
  EXPECT_EQ(pool.dials.load(), 2);
}

TEST(TransportTest, ReuseOnlyWhenBothSidesAllowIt) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(2);
  Pool pool(srv.port());
  auto& t = pool.t;
  auto& dials = pool.dials;
  // The request asks to close.
  auto req = Get("h", "/");
  req.close = true;
  auto a = RunOn(rt, Do(t, req));
  ASSERT_FALSE(a.err) << a.err;
  auto b = RunOn(rt, Do(t, Get("h", "/")));
  ASSERT_FALSE(b.err) << b.err;
  EXPECT_FALSE(b.reused);
  EXPECT_EQ(dials.load(), 2);
  // A body closed before its end: the connection goes.
  auto closed_early = RunOn(rt, [](std::shared_ptr<Transport> t) -> asio::awaitable<bool> {
    auto req = Get("h", "/");
    auto r = co_await t->RoundTrip(Context(), req);
    if (!r.ok()) co_return false;
    co_await r->body->Close();
    co_return true;
  }(t));
  EXPECT_TRUE(closed_early);
  // It took b's idle connection and dropped it, so c dials; d reuses c's.
  auto c = RunOn(rt, Do(t, Get("h", "/")));
  ASSERT_FALSE(c.err) << c.err;
  EXPECT_FALSE(c.reused);
  auto d = RunOn(rt, Do(t, Get("h", "/")));
  ASSERT_FALSE(d.err) << d.err;
  EXPECT_TRUE(d.reused);
  EXPECT_EQ(dials.load(), 3);
  // The server says close.
  TestServer closing(testing::EchoHandler(), ServerOptions{.disable_keep_alives = true});
  std::atomic<int> dials2{0};
  TransportOptions o2;
  o2.dial = TCPDialer(closing.port(), &dials2);
  auto t2 = Transport::New(o2);
  for (int i = 0; i < 2; ++i) {
    auto g = RunOn(rt, Do(t2, Get("h", "/")));
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_FALSE(g.reused);
  }
  EXPECT_EQ(dials2.load(), 2);
}

TEST(TransportTest, ConnectionCapMakesRequestsWait) {
  // Answers only when told to, so a request can hold the only connection.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer srv(Func([released](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/hold") {
      while (released.wait_for(0s) != std::future_status::ready) {
        co_await Sleep(Context(), 5ms);
      }
    }
    (void)w.Write(r.path);
  }));
  Runtime rt(2);
  Pool pool(srv.port(), [](TransportOptions& o) { o.max_conns_per_host = 1; });
  auto& t = pool.t;
  auto& dials = pool.dials;

  std::promise<Got> first_p;
  auto first = first_p.get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), Do(t, Get("h", "/hold")),
                 [&](std::exception_ptr, Got g) { first_p.set_value(std::move(g)); });
  ASSERT_TRUE(Eventually([&] { return t->Stats("h").total == 1; }));

  // A waiter whose context ends gives up and leaves the queue.
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  auto gave_up = RunOn(rt, Do(t, Get("h", "/late"), ctx));
  cancel();
  EXPECT_TRUE(Is(gave_up.err, ErrDeadlineExceeded)) << gave_up.err;
  EXPECT_EQ(t->Stats("h").waiting, 0);

  std::promise<Got> second_p;
  auto second = second_p.get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), Do(t, Get("h", "/second")),
                 [&](std::exception_ptr, Got g) { second_p.set_value(std::move(g)); });
  ASSERT_TRUE(Eventually([&] { return t->Stats("h").waiting == 1; }));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a.err) << a.err;
  ASSERT_FALSE(b.err) << b.err;
  EXPECT_EQ(b.body, "/second");
  EXPECT_TRUE(b.reused);  // handed over from the first request
  EXPECT_EQ(dials.load(), 1);
}

// Loops that use one host each keep the connections that went idle on them:
// a request that finds one on its own loop takes no lock that the loops
// share, and a loop with none (or a caller held by the connection cap)
// still finds the one idle on another loop instead of dialling or waiting.
TEST(TransportTest, EachLoopReusesItsOwnIdleConnections) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(2);
  struct Case {
    const char* name;
    int max_conns;
  };
  for (const Case& c : {Case{"no cap", 0}, Case{"one connection", 1}, Case{"two", 2}}) {
    SCOPED_TRACE(c.name);
    Pool pool(srv.port(), [&](TransportOptions& o) { o.max_conns_per_host = c.max_conns; });
    auto& t = pool.t;
    // n requests one after another on loop i; the number that failed.
    auto on_loop = [&](int i, int n) {
      auto run = [](std::shared_ptr<Transport> t, int n) -> asio::awaitable<int> {
        int bad = 0;
        for (int k = 0; k < n; ++k) {
          auto g = co_await Do(t, Get("h", "/" + std::to_string(k)));
          if (g.err || g.body != "GET /" + std::to_string(k) + "? body=") ++bad;
        }
        co_return bad;
      };
      auto p = std::make_shared<std::promise<int>>();
      asio::co_spawn(asio::make_strand(rt.LoopExecutor(i)), run(t, n),
                     [p](std::exception_ptr e, int bad) { p->set_value(e ? -1 : bad); });
      return p->get_future();
    };
    // One loop after the other: the second finds the first one's connection.
    EXPECT_EQ(on_loop(0, 1).get(), 0);
    EXPECT_EQ(on_loop(1, 1).get(), 0);
    EXPECT_EQ(pool.dials.load(), 1);
    // Both at once, until each has settled on connections of its own.
    for (int round = 0; round < 3; ++round) {
      auto a = on_loop(0, 50), b = on_loop(1, 50);
      EXPECT_EQ(a.get(), 0);
      EXPECT_EQ(b.get(), 0);
    }
    constexpr int kEach = 1000;
    LockCount::Start();
    auto a = on_loop(0, kEach), b = on_loop(1, kEach);
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    uint64_t locks = LockCount::Stop();
    if (c.max_conns != 1) {
      // A connection moves to another loop only when that loop has none
      // idle; with one connection for two loops it must move nearly every
      // time, so there the lock is expected.
      EXPECT_LT(locks, static_cast<uint64_t>(kEach / 10)) << locks << " shared-lock acquisitions";
    }
    auto st = t->Stats("h");
    if (c.max_conns > 0) {
      EXPECT_LE(st.total, c.max_conns);
    }
    EXPECT_EQ(st.waiting, 0);
    EXPECT_TRUE(Eventually([&] { return t->Stats("h").idle == t->Stats("h").total; }));
  }
}

// The idle limit is the host's, whatever loop a connection went idle on:
// a burst of round trips wider than the limit, issued from two loops, leaves
// at most that many connections open at the peer. The count of idle
// connections follows them as round trips take them, as they are closed
// and as surplus ones go, so every burst keeps exactly the limit again.
TEST(TransportTest, TheIdleLimitHoldsForTheHostAcrossLoops) {
  constexpr int kLimit = 64;
  constexpr int kPerLoop = 50;  // two loops together: more than the limit
  struct Peer {
    std::atomic<int> open{0};     // connections the peer has open
    std::atomic<int> arrived{0};  // burst requests seen, all bursts together
    std::atomic<int> need{0};     // held until this many have arrived
    std::atomic<bool> release_hold{false};
  };
  auto peer = std::make_shared<Peer>();
  // Holds each burst's answers until the whole burst has arrived, so that
  // each of its requests has a connection of its own; "/hold" waits until
  // released, keeping one connection busy (and the host's pool alive).
  RawPeer srv([peer](StreamPtr s) -> asio::awaitable<void> {
    peer->open.fetch_add(1);
    for (;;) {
      std::string head = co_await ReadHead(s);
      if (head.find("\r\n\r\n") == std::string::npos) break;
      if (head.starts_with("GET /hold ")) {
        while (!peer->release_hold.load()) co_await Sleep(Context(), 5ms);
      } else {
        peer->arrived.fetch_add(1);
        while (peer->arrived.load() < peer->need.load()) co_await Sleep(Context(), 5ms);
      }
      co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    peer->open.fetch_sub(1);
  });
  Runtime rt(2);
  // On one loop (QV_RUNTIME_LOOPS=1) one idle list is the host's: nothing to
  // add up across loops.
  if (rt.LoopCount() < 2) GTEST_SKIP() << "needs two loops";
  Pool pool(srv.port(), [](TransportOptions& o) { o.max_idle_conns_per_host = kLimit; });
  auto& t = pool.t;
  auto spawn_on = [&](int loop, std::string target) {
    auto p = std::make_shared<std::promise<Got>>();
    asio::co_spawn(asio::make_strand(rt.LoopExecutor(loop)), Do(t, Get("h", std::move(target))),
                   [p](std::exception_ptr e, Got g) {
                     if (e) g.err = Error::New("round trip threw");
                     p->set_value(std::move(g));
                   });
    return p->get_future();
  };
  auto hold = spawn_on(0, "/hold");
  ASSERT_TRUE(Eventually([&] { return peer->open.load() == 1; }));

  auto burst = [&](const char* name) {
    SCOPED_TRACE(name);
    peer->need.fetch_add(2 * kPerLoop);
    std::vector<std::future<Got>> calls;
    for (int i = 0; i < kPerLoop; ++i) {
      for (int loop = 0; loop < 2; ++loop) calls.push_back(spawn_on(loop, "/"));
    }
    for (auto& f : calls) {
      Got g = f.get();
      EXPECT_FALSE(g.err) << g.err;
      EXPECT_EQ(g.body, "ok");
    }
    // The limit's idle connections and the held one stay; the rest go.
    EXPECT_TRUE(Eventually([&] { return peer->open.load() == kLimit + 1; }))
        << peer->open.load() << " open at the peer";
    auto st = t->Stats("h");
    EXPECT_EQ(st.idle, kLimit);
    EXPECT_EQ(st.total, kLimit + 1);
  };
  burst("every connection dialled");
  const int dialled = pool.dials.load();
  burst("the idle ones taken again");
  EXPECT_EQ(pool.dials.load(), dialled + 2 * kPerLoop - kLimit);

  t->CloseIdleConnections();
  EXPECT_TRUE(Eventually([&] { return peer->open.load() == 1; }));
  auto st = t->Stats("h");
  EXPECT_EQ(st.idle, 0);
  EXPECT_EQ(st.total, 1);
  burst("after the idle ones were closed");

  // The held connection finds the limit reached and goes.
  peer->release_hold = true;
  Got h = hold.get();
  EXPECT_FALSE(h.err) << h.err;
  EXPECT_TRUE(Eventually([&] { return peer->open.load() == kLimit; }));
  st = t->Stats("h");
  EXPECT_EQ(st.idle, kLimit);
  EXPECT_EQ(st.total, kLimit);

  t->Close();
  EXPECT_TRUE(Eventually([&] { return peer->open.load() == 0; }));
  st = t->Stats("h");
  EXPECT_EQ(st.idle, 0);
  EXPECT_EQ(st.total, 0);
}

TEST(TransportTest, CloseFailsWaitersAndLaterRoundTrips) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  TestServer srv(Func([released, &entered](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    entered.fetch_add(1);
    while (released.wait_for(0s) != std::future_status::ready) co_await Sleep(Context(), 5ms);
    (void)w.Write("ok");
  }));
  Runtime rt(2);
  Pool pool(srv.port(), [](TransportOptions& o) { o.max_conns_per_host = 1; });
  auto& t = pool.t;
  std::promise<Got> p1, p2;
  auto f1 = p1.get_future(), f2 = p2.get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), Do(t, Get("h", "/")),
                 [&](std::exception_ptr, Got g) { p1.set_value(std::move(g)); });
  ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));
  asio::co_spawn(asio::make_strand(rt.executor()), Do(t, Get("h", "/")),
                 [&](std::exception_ptr, Got g) { p2.set_value(std::move(g)); });
  ASSERT_TRUE(Eventually([&] { return t->Stats("h").waiting == 1; }));
  t->Close();
  auto w = f2.get();
  EXPECT_TRUE(Is(w.err, ErrTransportClosed)) << w.err;
  release.set_value();
  auto busy = f1.get();
  EXPECT_FALSE(busy.err) << busy.err;  // the busy exchange finishes
  EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));  // and is not kept
  auto later = RunOn(rt, Do(t, Get("h", "/")));
  EXPECT_TRUE(Is(later.err, ErrTransportClosed)) << later.err;
}

TEST(TransportTest, IdleConnectionsEndWhenThePeerClosesOrTheyTimeOut) {
  // Answers one request per connection without saying so, then closes.
  RawPeer srv([](StreamPtr s) -> asio::awaitable<void> {
    co_await ReadHead(s);
    co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    s->Close();
  });
  Runtime rt(2);
  Pool pool(srv.port());
  auto& t = pool.t;
  auto& dials = pool.dials;
  auto a = RunOn(rt, Do(t, Get("h", "/")));
  ASSERT_FALSE(a.err) << a.err;
  EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
  auto b = RunOn(rt, Do(t, Get("h", "/")));
  ASSERT_FALSE(b.err) << b.err;
  EXPECT_FALSE(b.reused);
  EXPECT_EQ(dials.load(), 2);

  TestServer keep(testing::EchoHandler());
  TransportOptions o2;
  std::atomic<int> dials2{0};
  o2.dial = TCPDialer(keep.port(), &dials2);
  o2.idle_conn_timeout = 50ms;
  auto t2 = Transport::New(o2);
  auto c = RunOn(rt, Do(t2, Get("h", "/")));
  ASSERT_FALSE(c.err) << c.err;
  EXPECT_TRUE(Eventually([&] { return t2->Stats("h").total == 0; }));

  // At most max_idle_conns_per_host stay.
  TransportOptions o3;
  std::atomic<int> dials3{0};
  o3.dial = TCPDialer(keep.port(), &dials3);
  o3.max_idle_conns_per_host = 0;
  auto t3 = Transport::New(o3);
  auto d = RunOn(rt, Do(t3, Get("h", "/")));
  ASSERT_FALSE(d.err) << d.err;
  EXPECT_TRUE(Eventually([&] { return t3->Stats("h").total == 0; }));
}

// Connections that go idle and close share the transport's one idle
// sweeper instead of a sleeping task and timer each: a pool that dials and
// drops thousands of connections a second under many visitors paid a task,
// a timer and a context for every new one. The sweeper ends with the
// transport.
TEST(TransportTest, IdleConnectionsShareOneSweeperThatEndsWithTheTransport) {
  // Answers one request a while after it came (so that the requests
  // overlap and each takes a connection of its own), then closes once the
  // connection has idled a while.
  RawPeer srv([](StreamPtr s) -> asio::awaitable<void> {
    co_await ReadHead(s);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer tm(ex, 200ms);
    co_await tm.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    tm.expires_after(1s);
    co_await tm.async_wait(asio::as_tuple(asio::use_awaitable));
    s->Close();
  });
  Runtime rt(2);
  const std::size_t before = Transport::LiveIdleReapers();
  Pool pool(srv.port(), [](TransportOptions& o) { o.idle_conn_timeout = 1h; });
  constexpr int kConns = 8;
  std::vector<std::future<Got>> calls;
  for (int i = 0; i < kConns; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return RunOn(rt, Do(pool.t, Get("h", "/"))); }));
  }
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(r.body, "ok");
  }
  ASSERT_TRUE(Eventually([&] { return pool.t->Stats("h").idle >= 2; }));
  EXPECT_EQ(Transport::LiveIdleReapers(), before + 1);
  // The peers close the idle connections: nothing is left per connection.
  EXPECT_TRUE(Eventually([&] { return pool.t->Stats("h").total == 0; }));
  EXPECT_EQ(Transport::LiveIdleReapers(), before + 1);
  pool.t->Close();
  EXPECT_TRUE(Eventually([&] { return Transport::LiveIdleReapers() == before; }));
}

// A transport dropped while its idle connection waits for input: the
// connection ends (the peer reads its end), and its watch, which finds no
// pool any more, completes without one.
TEST(TransportTest, DroppingTheTransportEndsItsWatchedIdleConnection) {
  std::promise<void> ended;
  auto ended_f = ended.get_future();
  RawPeer srv([&ended](StreamPtr s) -> asio::awaitable<void> {
    co_await ReadHead(s);
    co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    char buf[64];
    AsyncStream as(s);
    auto [ec, n] =
        co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec && n == 0) ended.set_value();
  });
  Runtime rt(2);
  auto pool = std::make_unique<Pool>(srv.port());
  auto a = RunOn(rt, Do(pool->t, Get("h", "/")));
  ASSERT_FALSE(a.err) << a.err;
  EXPECT_EQ(a.body, "ok");
  ASSERT_TRUE(Eventually([&] { return pool->t->Stats("h").idle == 1; }));
  pool.reset();
  EXPECT_EQ(ended_f.wait_for(10s), std::future_status::ready);
}

// The idle time-out counts from the last exchange: a connection that keeps
// being used outlives its first time-out and is closed once it has been idle
// for the whole time-out.
TEST(TransportTest, IdleTimeOutCountsFromTheLastExchange) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(2);
  std::atomic<int> dials{0};
  TransportOptions o;
  o.dial = TCPDialer(srv.port(), &dials);
  o.idle_conn_timeout = 1s;
  auto t = Transport::New(o);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto r = RunOn(rt, Do(t, Get("h", "/")));
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(r.reused, i > 0) << i;
    std::this_thread::sleep_for(300ms);
  }
  // 1.5 s and more after the first exchange: still the one connection.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(t->Stats("h").total, 1);
  EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
}

TEST(TransportTest, RefusesOversizedAndMalformedAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    Error want;
  };
  std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n";
  for (const Case& c : {Case{"header limit", huge, ErrResponseHeadersTooLarge},
                        Case{"garbage", "NOT HTTP AT ALL\r\n\r\n", ErrMalformedResponse},
                        Case{"two lengths",
                             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
                             ErrMalformedResponse}}) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    RawPeer srv([answer](StreamPtr s) -> asio::awaitable<void> {
      co_await ReadHead(s);
      co_await Send(s, answer);
    });
    Runtime rt(1);
    Pool pool(srv.port(), [](TransportOptions& o) { o.max_response_header_bytes = 4096; });
    auto& t = pool.t;
    auto g = RunOn(rt, Do(t, Get("h", "/")));
    EXPECT_TRUE(Is(g.err, c.want)) << g.err;
    EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
  }
}

TEST(TransportTest, SkipsInterimAnswersAndReadsUntilClose) {
  RawPeer srv([](StreamPtr s) -> asio::awaitable<void> {
    co_await ReadHead(s);
    co_await Send(s, "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n\r\nuntil ");
    co_await Send(s, "the end");
    s->Close();
  });
  Runtime rt(1);
  Pool pool(srv.port());
  auto& t = pool.t;
  auto g = RunOn(rt, Do(t, Get("h", "/")));
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "until the end");
  EXPECT_FALSE(g.header.Has("Link"));
  EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
}

TEST(TransportTest, UpgradeHandsTheConnectionBack) {
  RawPeer srv([](StreamPtr s) -> asio::awaitable<void> {
    std::string head = co_await ReadHead(s);
    if (head.find("Upgrade: websocket") == std::string::npos) co_return;
    co_await Send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhello ");
    // Echo what comes next.
    char buf[256];
    AsyncStream as(s);
    auto [ec, n] = co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await Send(s, std::string(buf, n));
  });
  Runtime rt(1);
  Pool pool(srv.port(), [](TransportOptions& o) { o.max_conns_per_host = 1; });
  auto& t = pool.t;
  auto out = RunOn(rt, [](std::shared_ptr<Transport> t) -> asio::awaitable<std::string> {
    auto req = Get("h", "/ws");
    req.header.Set("Connection", "Upgrade");
    req.header.Set("Upgrade", "websocket");
    auto r = co_await t->RoundTrip(Context(), req);
    if (!r.ok()) co_return "error: " + r.error().Message();
    if (r->status != 101 || !r->upgraded) co_return "no upgrade";
    if (t->Stats("h").total != 1) co_return "not counted";
    AsyncStream as(r->upgraded);
    std::string msg = "world";
    co_await asio::async_write(as, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    std::string got(11, '\0');
    auto [ec, n] = co_await asio::async_read(as, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    r->upgraded->Close();
    if (ec) co_return "read: " + ec.message();
    co_return got;
  }(t));
  EXPECT_EQ(out, "hello world");
  EXPECT_EQ(t->Stats("h").total, 0);
}

TEST(TransportTest, ContextEndsTheExchange) {
  std::promise<void> never;
  std::shared_future<void> f = never.get_future().share();
  TestServer srv(Func([f](Context ctx, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.AsyncWrite("part");
    co_await w.AsyncFlush();
    while (!ctx.Done() && f.wait_for(0s) != std::future_status::ready) {
      co_await Sleep(Context(), 5ms);
    }
  }));
  Runtime rt(2);
  Pool pool(srv.port());
  auto& t = pool.t;
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto g = RunOn(rt, Do(t, Get("h", "/"), ctx));
  cancel();
  EXPECT_TRUE(Is(g.err, ErrDeadlineExceeded)) << g.err;
  EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
  never.set_value();
}

// A stream that notes the loops its writes and its closes run on.
class LoopNotes final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    {
      std::lock_guard lk(mu_);
      writes_.insert(Runtime::CurrentLoopIndex());
    }
    ForwardingStream::AsyncWriteSome(bufs, std::move(h));
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closes_.push_back(Runtime::CurrentLoopIndex());
    }
    ForwardingStream::Close();
  }
  std::vector<int> Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  std::set<int> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<int> closes_;  // in order
  std::set<int> writes_;
};

// A connection that went idle on one loop may be taken by another loop's
// round trip, which then reads and writes it from that loop's thread. The
// close that the end of its context makes (from the timer's thread) runs
// there too: on the loop the connection was dialled on it would run beside
// the exchange's own operations on the socket.
TEST(TransportTest, AnEndedContextClosesTheConnectionOnTheLoopThatUsesIt) {
  // Answers "/ok" at once; on any other request waits for the end of the
  // connection, and reports it.
  auto ended = std::make_shared<std::promise<boost::system::error_code>>();
  RawPeer peer([ended](StreamPtr s) -> asio::awaitable<void> {
    for (;;) {
      std::string head = co_await ReadHead(s);
      if (head.find("\r\n\r\n") == std::string::npos) co_return;
      if (head.find("GET /ok ") == 0) {
        co_await Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        continue;
      }
      char c;
      AsyncStream as(s);
      auto [ec, n] =
          co_await as.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      ended->set_value(ec);
      co_return;
    }
  });
  Runtime rt(2);
  for (int second : {0, 1}) {
    SCOPED_TRACE(second == 0 ? "taken on its own loop" : "taken by the other loop");
    *ended = std::promise<boost::system::error_code>();
    auto peer_end = ended->get_future();
    auto made = std::make_shared<std::vector<std::shared_ptr<LoopNotes>>>();
    auto made_mu = std::make_shared<std::mutex>();
    std::atomic<int> dials{0};
    TransportOptions o;
    DialFunc tcp = TCPDialer(peer.port(), &dials);
    o.dial = [tcp, made, made_mu](Context ctx,
                                  const DialTarget& target) -> asio::awaitable<Result<StreamPtr>> {
      auto s = co_await tcp(ctx, target);
      if (!s.ok()) co_return s;
      auto w = std::make_shared<LoopNotes>(*s);
      std::lock_guard lk(*made_mu);
      made->push_back(w);
      co_return StreamPtr(w);
    };
    auto t = Transport::New(o);
    auto on_loop = [&](int i, Context ctx, std::string target) {
      auto p = std::make_shared<std::promise<Got>>();
      asio::co_spawn(asio::make_strand(rt.LoopExecutor(i)), Do(t, Get("h", target), ctx),
                     [p](std::exception_ptr e, Got g) {
                       if (e) g.err = Error::New("round trip threw");
                       p->set_value(std::move(g));
                     });
      return p->get_future().get();
    };
    Got first = on_loop(0, Context(), "/ok");
    ASSERT_FALSE(first.err) << first.err;
    EXPECT_EQ(first.body, "ok");
    ASSERT_TRUE(Eventually([&] { return t->Stats("h").idle == 1; }));
    auto [ctx, cancel] = WithTimeout(Context(), 200ms);
    Got g = on_loop(second, ctx, "/hang");
    cancel();
    EXPECT_TRUE(Is(g.err, ErrDeadlineExceeded)) << g.err;
    // The same connection, and the peer sees its end.
    EXPECT_EQ(dials.load(), 1);
    ASSERT_EQ(peer_end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(peer_end.get());
    EXPECT_TRUE(Eventually([&] { return t->Stats("h").total == 0; }));
    std::vector<int> loops;
    {
      std::lock_guard lk(*made_mu);
      ASSERT_EQ(made->size(), 1u);
      loops = made->front()->Closes();
    }
    ASSERT_FALSE(loops.empty());
    // On one loop (QV_RUNTIME_LOOPS=1) both round trips share it.
    for (int l : loops) EXPECT_EQ(l, second % rt.LoopCount());
  }
}

// A keep-alive TLS peer that answers every request "ok", and a transport
// whose dials reach it over TLS through a LoopNotes each.
struct TLSPool {
  explicit TLSPool(int max_conns = 0)
      : peer([cfg = Config()](StreamPtr raw) -> asio::awaitable<void> {
          auto ts = co_await tls::TLSServerHandshake(Context(), raw, cfg);
          if (!ts.ok()) co_return;
          for (;;) {
            std::string head = co_await ReadHead(*ts);
            if (head.find("\r\n\r\n") == std::string::npos) co_return;
            co_await Send(*ts, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        }) {
    TransportOptions o;
    DialFunc tcp = TCPDialer(peer.port(), &dials);
    o.dial = [this, tcp](Context ctx, const DialTarget& target) -> asio::awaitable<Result<StreamPtr>> {
      auto raw = co_await tcp(ctx, target);
      if (!raw.ok()) co_return raw;
      tls::TLSClientOptions to;
      to.server_name = "tls.test";
      to.insecure_skip_verify = true;
      auto ts = co_await tls::TLSClientHandshake(ctx, *raw, std::move(to));
      if (!ts.ok()) co_return ts.error();
      auto w = std::make_shared<LoopNotes>(*ts);
      std::lock_guard lk(mu);
      made.push_back(w);
      co_return StreamPtr(w);
    };
    o.max_conns_per_host = max_conns;
    t = Transport::New(o);
  }
  static std::shared_ptr<tls::TLSConfig> Config() {
    testing::KeyCert leaf = testing::MakeCert("tls.test", {"tls.test"}, nullptr);
    tls::TLSServerOptions o;
    o.certificate = *tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
    return *tls::TLSConfig::New(std::move(o));
  }
  // A round trip on loop i of rt, bounded so that a wait that never ends
  // fails the test instead of hanging it.
  Got On(Runtime& rt, int i) {
    auto p = std::make_shared<std::promise<Got>>();
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    asio::co_spawn(asio::make_strand(rt.LoopExecutor(i % rt.LoopCount())), Do(t, Get("h", "/"), ctx),
                   [p](std::exception_ptr e, Got g) {
                     if (e) g.err = Error::New("round trip threw");
                     p->set_value(std::move(g));
                   });
    Got g = p->get_future().get();
    cancel();
    return g;
  }
  std::vector<std::set<int>> Loops() {
    std::lock_guard lk(mu);
    std::vector<std::set<int>> out;
    for (auto& w : made) out.push_back(w->Writes());
    return out;
  }

  RawPeer peer;
  std::atomic<int> dials{0};
  std::mutex mu;
  std::vector<std::shared_ptr<LoopNotes>> made;
  std::shared_ptr<Transport> t;
};

// A TLS stream runs its record engine on the thread that drives it: an idle
// TLS connection is reused only by round trips on the loop it was dialled
// on, and another loop dials its own.
TEST(TransportTest, ATLSConnectionServesOnlyTheLoopItWasDialledOn) {
  Runtime rt(2);
  TLSPool pool;
  const int loops = rt.LoopCount();
  for (int i : {0, 1, 0, 1}) {
    Got g = pool.On(rt, i);
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.body, "ok");
    ASSERT_TRUE(Eventually([&] { return pool.t->Stats("h").idle == pool.dials.load(); }));
  }
  // One connection per loop, each written from its own loop alone.
  EXPECT_EQ(pool.dials.load(), loops);
  auto used = pool.Loops();
  ASSERT_EQ(static_cast<int>(used.size()), loops);
  for (int i = 0; i < loops; ++i) EXPECT_EQ(used[i], std::set<int>{i});
}

// With one connection allowed, a round trip on another loop than the idle
// TLS connection's does not wait for it for good: that connection goes, and
// the round trip dials.
TEST(TransportTest, AConnectionBoundToAnotherLoopMakesRoomForAWaiter) {
  Runtime rt(2);
  if (rt.LoopCount() < 2) GTEST_SKIP() << "needs two loops";
  TLSPool pool(1);
  Got first = pool.On(rt, 0);
  ASSERT_FALSE(first.err) << first.err;
  ASSERT_TRUE(Eventually([&] { return pool.t->Stats("h").idle == 1; }));
  Got second = pool.On(rt, 1);
  ASSERT_FALSE(second.err) << second.err;
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(pool.dials.load(), 2);
  EXPECT_TRUE(Eventually([&] { return pool.t->Stats("h").total == 1; }));
  auto used = pool.Loops();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0], std::set<int>{0});
  EXPECT_EQ(used[1], std::set<int>{1});
}

// A stream whose idle watch reports, once told to, that something came
// while it sat idle: the state of a pooled connection whose peer spoke or
// went away just before a round trip takes it.
class StaleOnDemand final : public ForwardingStream {
 public:
  StaleOnDemand(StreamPtr inner, std::shared_ptr<std::atomic<bool>> stale)
      : ForwardingStream(std::move(inner)), stale_(std::move(stale)) {}
  bool SetIdleNotice(Executor, std::function<void()>) override { return true; }
  bool ArmIdleNotice() override { return true; }
  bool DisarmIdleNotice() override { return !stale_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> stale_;
};

// The host's only connection, idle on one loop, turns out stale when a round
// trip on another loop takes it: dropping it ends the host's last count, and
// the round trip then dials a new connection for a host the pool has just
// forgotten, instead of counting it into what was freed (AddressSanitizer
// saw the search's caller write to the host's erased entry).
TEST(TransportTest, AStaleConnectionFoundOnAnotherLoopLeavesTheCallerAHostToDialFor) {
  TestServer srv(testing::EchoHandler());
  Runtime rt(2);
  if (rt.LoopCount() < 2) GTEST_SKIP() << "needs two loops";
  auto stale = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> dials{0};
  TransportOptions o;
  o.dial = [inner = TCPDialer(srv.port(), &dials), stale](
               Context ctx, const DialTarget& t) -> asio::awaitable<Result<StreamPtr>> {
    auto s = co_await inner(ctx, t);
    if (!s.ok()) co_return s.error();
    co_return StreamPtr(std::make_shared<StaleOnDemand>(*s, stale));
  };
  auto t = Transport::New(o);
  auto on_loop = [&](int i, std::string path) {
    auto p = std::make_shared<std::promise<Got>>();
    asio::co_spawn(asio::make_strand(rt.LoopExecutor(i)), Do(t, Get("h", path)),
                   [p](std::exception_ptr e, Got g) {
                     if (e) g.err = Error::New("the round trip threw");
                     p->set_value(std::move(g));
                   });
    return p->get_future().get();
  };
  Got first = on_loop(0, "/a");
  ASSERT_FALSE(first.err) << first.err;
  ASSERT_TRUE(Eventually([&] { return t->Stats("h").idle == 1; }));
  stale->store(true);
  Got second = on_loop(1, "/b");
  ASSERT_FALSE(second.err) << second.err;
  EXPECT_EQ(second.body, "GET /b? body=");
  EXPECT_FALSE(second.reused);
  EXPECT_EQ(dials.load(), 2);
  // The new connection is counted for the host, and is its only one.
  stale->store(false);
  EXPECT_TRUE(Eventually([&] {
    auto st = t->Stats("h");
    return st.total == 1 && st.idle == 1;
  }));
  Got third = on_loop(1, "/c");
  ASSERT_FALSE(third.err) << third.err;
  EXPECT_TRUE(third.reused);
  EXPECT_EQ(dials.load(), 2);
}

TEST(TransportTest, RefusesRequestsThatWouldBreakTheFraming) {
  Runtime rt(1);
  Pool pool(1);  // port 1: nothing may be dialled
  auto& t = pool.t;
  auto& dials = pool.dials;
  auto bad_header = Get("h", "/");
  bad_header.header.Set("X-A", "1\r\nX-Injected: 2");
  auto bad_target = Get("h", "/a b");
  auto bad_method = Get("h", "/");
  bad_method.method = "GE T";
  auto no_host = Get("", "/");
  // Fields held as views are checked as the others are.
  auto bad_view = Get("h", "/");
  bad_view.AddView("X-Forwarded-Host", "h\r\nX-Injected: 2");
  auto bad_view_key = Get("h", "/");
  bad_view_key.AddView("X Forwarded", "1");
  // A key proved valid when built spares only the key's scan.
  auto bad_fixed_view = Get("h", "/");
  bad_fixed_view.AddFixedView("X-Forwarded-Host", "h\r\nX-Injected: 2");
  // Fields a parser proved valid are not scanned again: those added after
  // the proof, or moved into a removed checked field's place, still are.
  auto bad_after_checked = Get("h", "/");
  bad_after_checked.header.Add("X-Ok", "1");
  bad_after_checked.header.MarkChecked();
  bad_after_checked.header.Add("X-A", "1\r\nX-Injected: 2");
  auto bad_moved_up = bad_after_checked;
  bad_moved_up.header.Del("X-Ok");
  auto bad_key_after_checked = Get("h", "/");
  bad_key_after_checked.header.MarkChecked();
  bad_key_after_checked.header.AddCanonical("X Injected", "1");
  for (auto& req : {bad_header, bad_target, bad_method, no_host, bad_view, bad_view_key,
                    bad_fixed_view, bad_after_checked, bad_moved_up, bad_key_after_checked}) {
    auto g = RunOn(rt, Do(t, req));
    EXPECT_TRUE(g.err);
  }
  EXPECT_EQ(dials.load(), 0);
}

// NUL, CR and LF (and a space in the host or the target) are refused at
// every place in texts of every length, wherever a word-sized step of the
// check puts them; the other control bytes, tabs and bytes above 0x7f
// pass (the request is then dialled).
TEST(TransportTest, RefusesEveryBreakingByteWhereverItIs) {
  Runtime rt(1);
  Pool pool(1);  // port 1: nothing may be dialled
  auto& t = pool.t;
  auto& dials = pool.dials;
  auto refused = [&](const TransportRequest& req) {
    int before = dials.load();
    auto g = RunOn(rt, Do(t, req));
    return g.err && dials.load() == before;
  };
  for (std::size_t len = 1; len <= 19; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char bad : {'\0', '\r', '\n', ' '}) {
        std::string text(len, 'a');
        text[at] = bad;
        auto in_value = Get("h", "/");
        in_value.header.Set("X-A", text);
        auto in_view = Get("h", "/");
        in_view.AddView("X-Forwarded-Host", text);
        auto in_fixed_view = Get("h", "/");
        in_fixed_view.AddFixedView("X-Forwarded-Host", text);
        auto in_host = Get("h" + text, "/");
        auto in_target = Get("h", "/" + text);
        if (bad != ' ') {
          EXPECT_TRUE(refused(in_value)) << len << " " << at << " " << int(bad);
          EXPECT_TRUE(refused(in_view)) << len << " " << at << " " << int(bad);
          EXPECT_TRUE(refused(in_fixed_view)) << len << " " << at << " " << int(bad);
        }
        EXPECT_TRUE(refused(in_host)) << len << " " << at << " " << int(bad);
        EXPECT_TRUE(refused(in_target)) << len << " " << at << " " << int(bad);
      }
    }
  }
  for (std::string_view ok :
       {"a\tb", "\x01\x0b\x0c\x0e\x1f\x7f", "caf\xc3\xa9 \x80\xff\xfe au lait",
        "0123456789abcdef\t", " leading and trailing "}) {
    auto req = Get("h", "/");
    req.header.Set("X-A", ok);
    EXPECT_FALSE(refused(req)) << ok;
  }
}

}  // namespace
}  // namespace qv::platform::http
