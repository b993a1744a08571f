#include "internal/platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <future>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/form.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/stream/tcp_stream.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Dial;
using testing::EchoHandler;
using testing::ReadFor;
using testing::SendAll;
using testing::Shell;
using testing::StatusOf;
using testing::TestServer;

TEST(ServerTest, ListenOnPortZeroReportsThePort) {
  TestServer s(EchoHandler());
  EXPECT_GT(s.port(), 0);
  Runtime rt(1);
  auto ln6 = Listen(rt.executor(), "[::1]:0");
  if (ln6.ok()) {
    EXPECT_GT((*ln6)->Port(), 0);
    EXPECT_TRUE((*ln6)->Addr().starts_with("[::1]:"));
  }
  EXPECT_FALSE(Listen(rt.executor(), "127.0.0.1").ok());
  EXPECT_FALSE(Listen(rt.executor(), "nohost.example:0").ok());
}

TEST(ServerTest, CurlReusesTheConnection) {
  TestServer s(EchoHandler());
  std::string out = Shell("curl -sS -v " + s.url("/a") + " " + s.url("/b?x=1") + " 2>&1");
  EXPECT_NE(out.find("GET /a? body="), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b?x=1 body="), std::string::npos) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  // The same client port served both requests.
  auto first = out.find("X-Remote: ");
  auto second = out.find("X-Remote: ", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(out.substr(first, out.find('\n', first) - first),
            out.substr(second, out.find('\n', second) - second));
}

TEST(ServerTest, HTTP10ClosesUnlessKeepAliveAsked) {
  TestServer s(EchoHandler());
  auto r = testing::Exchange(s.port(), "GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusOf(r.data), 200) << r.data;
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos);
  EXPECT_NE(r.data.find("Content-Length: "), std::string::npos);
  EXPECT_TRUE(r.closed);

  int fd = Dial(s.port());
  SendAll(fd, "GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r1 = ReadFor(fd, 30000ms, "body=");
  EXPECT_NE(r1.data.find("Connection: keep-alive"), std::string::npos) << r1.data;
  EXPECT_FALSE(r1.closed);
  SendAll(fd, "GET /two HTTP/1.0\r\n\r\n");
  auto r2 = ReadFor(fd, 30000ms);
  EXPECT_NE(r2.data.find("GET /two"), std::string::npos) << r2.data;
  EXPECT_TRUE(r2.closed);
  ::close(fd);

  std::string out = Shell("curl -sS --http1.0 -i " + s.url("/c") + " 2>&1");
  EXPECT_NE(out.find("X-Proto: HTTP/1.0"), std::string::npos) << out;
}

// Streams three writes with a flush after each; the length is unknown ahead.
HandlerPtr StreamingHandler() {
  return Func([](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      (void)w.Write("part" + std::to_string(i) + ";");
      co_await w.AsyncFlush();
    }
  });
}

TEST(ServerTest, StreamedResponseGoesOutChunked) {
  TestServer s(StreamingHandler());
  auto r = testing::Exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.data.find("Transfer-Encoding: chunked"), std::string::npos) << r.data;
  EXPECT_NE(r.data.find("6\r\npart0;\r\n6\r\npart1;\r\n6\r\npart2;\r\n0\r\n\r\n"),
            std::string::npos)
      << r.data;
  EXPECT_EQ(Shell("curl -sS " + s.url()), "part0;part1;part2;");
  // HTTP/1.0 has no chunking: the body is delimited by the close.
  auto r10 = testing::Exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r10.data.find("chunked"), std::string::npos);
  EXPECT_TRUE(r10.data.ends_with("part0;part1;part2;")) << r10.data;
  EXPECT_TRUE(r10.closed);
}

TEST(ServerTest, ChunkedRequestBodyIsStreamedToTheHandler) {
  std::atomic<int> reads{0};
  TestServer s(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string all;
    char buf[4];
    for (;;) {
      auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (!n.ok() || *n == 0) break;
      ++reads;
      all.append(buf, *n);
    }
    (void)w.Write(fmt::format("chunked={} len={} body={}", r.chunked, r.content_length, all));
  }));
  auto r = testing::Exchange(
      s.port(),
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-Field: x\r\n\r\n");
  EXPECT_NE(r.data.find("chunked=true len=-1 body=hello world"), std::string::npos) << r.data;
  EXPECT_GE(reads.load(), 3);
  // curl sends stdin chunked.
  std::string out = Shell("printf 'from-curl-stdin' | curl -sS -T - -X POST " + s.url("/up"));
  EXPECT_EQ(out, "chunked=true len=-1 body=from-curl-stdin");
}

// ReadAll over a real connection: a body already in the read buffer with its
// head, one larger than the buffer, a chunked one and an empty one, each at
// its limit and one byte over it; the next request on the connection is
// still served.
TEST(ServerTest, ReadAllTakesWholeBodiesUpToTheLimit) {
  struct row {
    std::string name;
    std::size_t size;
    bool chunked;
  };
  const std::vector<row> rows = {
      {"empty", 0, false}, {"small", 120, false}, {"large", 300000, false}, {"chunked", 5000, true}};
  std::size_t limit = 0;
  TestServer s(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.body == nullptr) {
      (void)w.Write("len=0 bad=0 (no body)");
      co_return;
    }
    auto body = co_await ReadAll(*r.body, limit);
    if (!body.ok()) {
      (void)w.Write(Is(body.error(), ErrBodyTooLarge) ? "too large" : "error");
      co_return;
    }
    std::size_t bad = 0;
    for (std::size_t i = 0; i < body->size(); ++i) bad += (*body)[i] != static_cast<char>('a' + i % 26);
    (void)w.Write(fmt::format("len={} bad={}", body->size(), bad));
  }));
  for (const row& c : rows) {
    for (std::size_t over : {0, 1}) {
      if (c.size == 0 && over == 1) continue;
      SCOPED_TRACE(c.name + (over ? " over" : " at"));
      limit = c.size - over;
      std::string body;
      for (std::size_t i = 0; i < c.size; ++i) body.push_back(static_cast<char>('a' + i % 26));
      std::string req = "POST /up HTTP/1.1\r\nHost: x\r\n";
      if (c.chunked) {
        req += "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 1000) {
          std::string piece = body.substr(at, 1000);
          req += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        }
        req += "0\r\n\r\n";
      } else {
        req += fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
      }
      req += "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      auto r = testing::Exchange(s.port(), req);
      const std::string want = over ? "too large" : fmt::format("len={} bad=0", c.size);
      EXPECT_NE(r.data.find(want), std::string::npos) << r.data.substr(0, 300);
      if (!over) EXPECT_NE(r.data.find("len=0 bad=0"), std::string::npos) << "second request";
    }
  }
}

TEST(ServerTest, ExpectContinueSendsInterimAnswerOnFirstRead) {
  TestServer s(EchoHandler());
  int fd = Dial(s.port());
  SendAll(fd, "PUT /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = ReadFor(fd, 30000ms, "\r\n\r\n");
  EXPECT_EQ(interim.data, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "data");
  auto final_resp = ReadFor(fd, 30000ms, "body=data");
  EXPECT_EQ(StatusOf(final_resp.data), 200) << final_resp.data;
  ::close(fd);

  // A handler that refuses without reading: no 100, and the connection
  // closes because the client may still send the body.
  TestServer refuse(Func([](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    WriteError(w, "too big", 413);
    co_return;
  }));
  fd = Dial(refuse.port());
  SendAll(fd,
          "PUT /c HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  auto r = ReadFor(fd, 30000ms);
  EXPECT_EQ(StatusOf(r.data), 413) << r.data;
  EXPECT_EQ(r.data.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(r.closed);
  ::close(fd);

  std::string out =
      Shell("curl -sS -v -H 'Expect: 100-continue' --data-binary 'xyz' " + s.url("/e") + " 2>&1");
  EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("POST /e? body=xyz"), std::string::npos) << out;
}

TEST(ServerTest, SyncHandlerRunsOffTheIOThreadsWithBufferedBody) {
  std::atomic<bool> off_io{false};
  TestServer s(SyncFunc(
      [&](ResponseWriter& w, const Request& r) {
        off_io = true;
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(201);
        (void)w.Write("{\"got\":\"" + r.buffered_body + "\"}");
      },
      SyncOptions{.max_body_bytes = 16}));
  std::string out = Shell("curl -sS -i --data-binary 'abc' " + s.url("/s"));
  EXPECT_NE(out.find("HTTP/1.1 201 Created"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length: 13"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"got\":\"abc\"}"), std::string::npos) << out;
  EXPECT_TRUE(off_io.load());
  out = Shell("curl -sS -i --data-binary '01234567890123456789' " + s.url("/s"));
  EXPECT_NE(out.find("HTTP/1.1 413"), std::string::npos) << out;
}

TEST(ServerTest, SyncOverLimitModeLetsTheHandlerAnswerAndCloses) {
  TestServer s(SyncFunc(
      [](ResponseWriter& w, const Request& r) {
        auto form = r.BodyForm();
        if (!form.ok()) {
          w.WriteHeader(400);
          (void)w.Write(fmt::format("over={} len={} err={}", r.body_over_limit,
                                    r.buffered_body.size(), form.error().Message()));
          return;
        }
        (void)w.Write(fmt::format("a={}", (*form)->values.Get("a")));
      },
      SyncOptions{.max_body_bytes = 16, .over_limit_to_handler = true}));
  struct C {
    std::string body_head;  // framing and body
    int status;
    std::string want;
    bool closed;
  };
  const std::string form16 = "a=01234567890123";  // 16 bytes
  const std::string form17 = "a=012345678901234";  // 17 bytes
  const C cases[] = {
      {"Content-Length: 16\r\n\r\n" + form16, 200, "a=01234567890123", false},
      {"Content-Length: 17\r\n\r\n" + form17, 400,
       "over=true len=0 err=http: request body too large", true},
      {"Content-Length: 70000\r\n\r\na=" + std::string(69998, 'x'), 400, "over=true len=0", true},
      {"Transfer-Encoding: chunked\r\n\r\n11\r\n" + form17 + "\r\n0\r\n\r\n", 400,
       "over=true len=0", true},
      {"Transfer-Encoding: chunked\r\n\r\n10\r\n" + form16 + "\r\n0\r\n\r\n", 200,
       "a=01234567890123", false},
  };
  for (const auto& c : cases) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    SendAll(fd,
            "POST /f HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                c.body_head);
    auto r = ReadFor(fd, c.closed ? 30000ms : 2000ms);
    EXPECT_EQ(StatusOf(r.data), c.status) << c.body_head.substr(0, 40) << r.data;
    EXPECT_NE(r.data.find(c.want), std::string::npos) << r.data;
    EXPECT_EQ(r.closed, c.closed) << c.body_head.substr(0, 40) << r.data;
    ::close(fd);
  }
}

TEST(ServerTest, LaterHTTP1MinorVersionsAreAnsweredAsHTTP11) {
  TestServer s(Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    (void)w.Write(r.proto);
    co_return;
  }));
  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.2\r\nHost: x\r\n\r\n"));
  auto r = testing::ReadFor(fd, 60s, "HTTP/1.2");
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 OK\r\n")) << r.data;
  EXPECT_TRUE(r.data.ends_with("\r\n\r\nHTTP/1.2")) << r.data;
  // Kept alive like HTTP/1.1.
  ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = testing::ReadFor(fd, 60s, "\r\n\r\nHTTP/1.1");
  EXPECT_EQ(StatusOf(r.data), 200) << r.data;
  ::close(fd);
}

TEST(ServerTest, ServesFromAnotherRuntimeAndCleansUpAfterAnyException) {
  // The server object belongs to one runtime; the listener and every
  // connection to another.
  Runtime owner(1), other(2);
  auto ln = Listen(other.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::vector<std::string> log;
  std::mutex log_mu;
  ServerOptions o;
  o.error_log = [&](std::string_view line) {
    std::lock_guard lk(log_mu);
    log.emplace_back(line);
  };
  Server srv(owner.executor(),
             Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
               if (r.path == "/odd") throw 42;  // not a std::exception
               (void)w.Write("served");
               co_return;
             }),
             o);
  auto served = asio::co_spawn(asio::make_strand(other.executor()), srv.Serve(*ln), asio::use_future);
  auto ok = testing::Exchange((*ln)->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              60000ms);
  EXPECT_EQ(StatusOf(ok.data), 200) << ok.data;
  EXPECT_TRUE(ok.data.ends_with("served"));
  auto odd = testing::Exchange((*ln)->Port(), "GET /odd HTTP/1.1\r\nHost: x\r\n\r\n", 60000ms);
  EXPECT_EQ(StatusOf(odd.data), 500) << odd.data;
  EXPECT_TRUE(odd.closed);
  // Every connection is gone, so an orderly shutdown has nothing to wait for.
  for (int i = 0; i < 6000 && srv.ConnectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.ConnectionCount(), 0u);
  auto [ctx, cancel] = WithTimeout(Context(), 60s);
  EXPECT_FALSE(srv.ShutdownBlocking(ctx));
  EXPECT_TRUE(Is(served.get(), ErrServerClosed));
  std::lock_guard lk(log_mu);
  // The first server of a process also logs its open-file limit once.
  std::erase_if(log, [](const std::string& l) { return l.find("open-file limit") != std::string::npos; });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("panic"), std::string::npos) << log[0];
}

TEST(ServerTest, PooledReadBuffersAreWipedBeforeReuse) {
  // A request body (an SSH key, say) must not stay in a read buffer that the
  // pool hands to the next connection, whether the handler read the body or
  // the server skipped it.
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- s3cr3t-k3y-material";
  struct Case {
    const char* name;
    bool handler_reads;
    bool keep_alive_idle;  // the connection goes idle before the client closes it
  };
  for (Case tc : {Case{"read by the handler, connection closed", true, false},
                  Case{"skipped by the server, connection idle then closed", false, true}}) {
    SCOPED_TRACE(tc.name);
    Runtime rt(1);
    auto ln = Listen(rt.executor(), "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    bool reads = tc.handler_reads;
    Server srv(rt.executor(),
               Func([reads](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
                 if (reads) {
                   // Read into a buffer of our own and wipe it, as the API does.
                   char got[4096];
                   std::size_t total = 0;
                   for (;;) {
                     auto n = co_await r.body->Read(std::span<char>(got, sizeof got));
                     if (!n.ok() || *n == 0) break;
                     total += *n;
                   }
                   SecureWipe(got, sizeof got);
                   (void)w.Write("read " + std::to_string(total));
                 } else {
                   (void)w.Write("ignored");
                 }
               }));
    asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(*ln), asio::detached);
    int fd = Dial((*ln)->Port());
    ASSERT_GE(fd, 0);
    std::string body;
    for (int i = 0; i < 20; ++i) body += secret + "\n";
    std::string req = "POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(SendAll(fd, req));
    auto got = ReadFor(fd, 60000ms, tc.handler_reads ? "read " : "ignored");
    EXPECT_EQ(StatusOf(got.data), 200) << got.data;
    if (tc.keep_alive_idle) {
      // A second request on the same connection: the first one's buffer
      // went back to the pool while the connection was idle.
      ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto again = ReadFor(fd, 60000ms, "ignored");
      EXPECT_NE(again.data.find("ignored"), std::string::npos) << again.data;
    }
    ::close(fd);
    for (int i = 0; i < 6000 && srv.ConnectionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(srv.ConnectionCount(), 0u);
    // Every loop's pool: the buffers it holds, and any fresh ones, carry no
    // byte of the body.
    for (int loop = 0; loop < rt.LoopCount(); ++loop) {
      auto found = asio::post(rt.LoopExecutor(loop), asio::use_future([] {
                                std::vector<char*> bufs;
                                bool seen = false;
                                for (int i = 0; i < 4; ++i) {
                                  char* b = ConnReadBuffers::Take();
                                  std::string_view v(b, ConnReadBuffers::kSize);
                                  seen = seen || v.find("s3cr3t-k3y") != std::string_view::npos;
                                  bufs.push_back(b);
                                }
                                for (char* b : bufs) ConnReadBuffers::Give(b, 0);
                                return seen;
                              }));
      EXPECT_FALSE(found.get()) << "loop " << loop;
    }
    (void)srv.Close();
  }
}

TEST(ServerTest, HandlerCrashGives500AndAbortDropsTheConnection) {
  TestServer s(Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/crash") throw std::runtime_error("boom");
    if (r.path == "/late") {
      (void)w.Write("partial");
      co_await w.AsyncFlush();
      throw std::runtime_error("late boom");
    }
    if (r.path == "/abort") throw AbortHandler();
    co_return;
  }));
  auto r = testing::Exchange(s.port(), "GET /crash HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(r.data), 500);
  EXPECT_NE(r.data.find("500 Internal Server Error\n"), std::string::npos);
  EXPECT_NE(r.data.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_TRUE(r.closed);
  r = testing::Exchange(s.port(), "GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(r.data), 200);
  EXPECT_EQ(r.data.find("0\r\n\r\n"), std::string::npos) << "a cut response must not look complete";
  EXPECT_TRUE(r.closed);
  r = testing::Exchange(s.port(), "GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(r.closed);
}

TEST(ServerTest, HijackHandsOverTheStreamWithBufferedBytes) {
  std::atomic<bool> ok_upgrade{false};
  TestServer* sp = nullptr;
  std::atomic<std::size_t> count_after{99};
  TestServer s(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
                 ok_upgrade = r.header.HasToken("Connection", "upgrade") &&
                              EqualFold(r.header.Get("Upgrade"), "echo");
                 w.Header().Set("Upgrade", "echo");
                 w.Header().Set("Connection", "Upgrade");
                 w.WriteHeader(101);
                 auto h = co_await w.Hijack();
                 if (!h.ok()) co_return;
                 count_after = sp->server().ConnectionCount();
                 auto stream = h->stream;
                 // Echo the early bytes, then everything that follows, upper-cased.
                 std::string pending = h->buffered;
                 AsyncStream as(stream);
                 char buf[256];
                 for (;;) {
                   for (char& c : pending)
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                   if (!pending.empty()) {
                     auto [wec, wn] = co_await asio::async_write(
                         as, asio::buffer(pending), asio::as_tuple(asio::use_awaitable));
                     if (wec) break;
                     if (pending.find('.') != std::string::npos) break;
                   }
                   auto [ec, n] = co_await as.async_read_some(asio::buffer(buf),
                                                              asio::as_tuple(asio::use_awaitable));
                   if (ec) break;
                   pending.assign(buf, n);
                 }
                 stream->Close();
               }),
               ServerOptions{.read_header_timeout = 200ms, .idle_timeout = 200ms});
  sp = &s;
  int fd = Dial(s.port());
  SendAll(fd,
          "GET /up HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
          "echo\r\n\r\nearly");
  auto r = ReadFor(fd, 30000ms, "EARLY");
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << r.data;
  EXPECT_NE(r.data.find("Upgrade: echo"), std::string::npos);
  EXPECT_TRUE(r.data.ends_with("\r\n\r\nEARLY")) << r.data;
  // Well past the header and idle time-outs the stream is still ours.
  std::this_thread::sleep_for(500ms);
  SendAll(fd, "late.");
  auto r2 = ReadFor(fd, 30000ms, "LATE.");
  EXPECT_EQ(r2.data, "LATE.");
  EXPECT_TRUE(ok_upgrade.load());
  EXPECT_EQ(count_after.load(), 0u);
  ::close(fd);
}

TEST(ServerTest, HijackGivesTheReadBufferBackAndKeepsBytesPastTheHead) {
  // An upgraded connection lives on for hours with its new owner reading on
  // its own: the server's read buffer goes back to the loop's pool at the
  // hijack, and only the bytes already read past the head go along.
  Runtime rt(1);  // one loop: the handler sees the pool the connection used
  auto ln = Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::promise<std::pair<long, std::string>> seen;
  Server srv(rt.executor(),
             Func([&](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
               long before = static_cast<long>(ConnReadBuffers::FreeCount());
               w.WriteHeader(101);
               auto h = co_await w.Hijack();
               if (!h.ok()) co_return;
               long gained = static_cast<long>(ConnReadBuffers::FreeCount()) - before;
               seen.set_value({gained, h->buffered});
               // The stream still carries what follows.
               char buf[64];
               AsyncStream as(h->stream);
               auto [ec, n] = co_await as.async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
               if (!ec) co_await asio::async_write(as, asio::buffer(buf, n),
                                                   asio::as_tuple(asio::use_awaitable));
               h->stream->Close();
             }));
  asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(*ln), asio::detached);
  int fd = Dial((*ln)->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                          "Upgrade: echo\r\n\r\nearly"));
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto [gained, buffered] = fut.get();
  EXPECT_EQ(gained, 1) << "the read buffer was not given back at the hijack";
  EXPECT_EQ(buffered, "early");
  ASSERT_TRUE(SendAll(fd, "late"));
  auto r = ReadFor(fd, 60000ms, "late");
  EXPECT_TRUE(r.data.ends_with("\r\n\r\nlate")) << r.data;
  ::close(fd);
  (void)srv.Close();
}

TEST(ServerTest, OrderlyShutdownLetsSlowRequestFinishAndRefusesNewOnes) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // The slow request is held until the test has seen the listener close, so
  // a loaded machine cannot let it finish before shutdown begins.
  TestServer s(Func([&](Context ctx, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    started = true;
    for (int i = 0; i < 1000 && !release; ++i) co_await Sleep(Context(), 5ms);
    (void)w.Write("slow done");
  }));
  int slow = Dial(s.port());
  SendAll(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  int idle = Dial(s.port());
  SendAll(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);

  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  std::future<Error> shut =
      std::async(std::launch::async, [&, c = ctx] { return s.server().ShutdownBlocking(c); });
  // New connections are refused once the listener is closed.
  int late = -1;
  for (int i = 0; i < 400; ++i) {
    late = Dial(s.port());
    if (late < 0) break;
    ::close(late);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(late, 0);
  EXPECT_NE(shut.wait_for(0ms), std::future_status::ready) << "shutdown did not wait";
  release = true;
  auto r = ReadFor(slow, 30000ms);
  EXPECT_EQ(StatusOf(r.data), 200) << r.data;
  EXPECT_NE(r.data.find("slow done"), std::string::npos);
  EXPECT_NE(r.data.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(r.closed);
  ASSERT_EQ(shut.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(shut.get().ok());
  EXPECT_EQ(s.server().ConnectionCount(), 0u);
  ASSERT_EQ(s.served().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(Is(s.served().get(), ErrServerClosed));
  ::close(slow);
  ::close(idle);
}

TEST(ServerTest, ShutdownGivesUpAtItsDeadlineAndCloseEndsRequests) {
  std::atomic<bool> started{false}, cancelled{false};
  TestServer s(Func([&](Context ctx, Request&, ResponseWriter&) -> asio::awaitable<void> {
    started = true;
    Error e = co_await Sleep(ctx, 30s);
    cancelled = Is(e, ErrCanceled);
  }));
  int fd = Dial(s.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithTimeout(Context(), 150ms);
  Error e = s.server().ShutdownBlocking(ctx);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e;
  EXPECT_EQ(s.server().ConnectionCount(), 1u);
  (void)s.server().Close();
  auto r = ReadFor(fd, 30000ms);
  EXPECT_TRUE(r.closed);
  for (int i = 0; i < 12000 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled.load());
  ::close(fd);
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosed) {
  TestServer s(EchoHandler(), ServerOptions{.idle_timeout = 150ms});
  int fd = Dial(s.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = ReadFor(fd, 30000ms, "body=");
  EXPECT_EQ(StatusOf(r.data), 200);
  // Closed by the idle time-out, long before the 30 s this waits at most.
  auto r2 = ReadFor(fd, 30000ms);
  EXPECT_TRUE(r2.closed);
  EXPECT_EQ(r2.data, "");
  ::close(fd);
}

// A client that pauses between its requests (longer than a connection keeps
// a read for it after an answer) is served from the idle wait each time,
// and both time-outs keep their meaning there: an idle spell ends only at
// the idle time-out, however often the connection's timer wakes before it,
// and a head begun after such a pause is cut at the head time-out.
TEST(ServerTest, TimeOutsHoldForAClientThatPausesBetweenRequests) {
  TestServer s(EchoHandler(),
               ServerOptions{.read_header_timeout = 300ms, .idle_timeout = 1200ms});
  int fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  auto ask = [&](const std::string& path) {
    EXPECT_TRUE(SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadFor(fd, 10000ms, "body=");
    EXPECT_EQ(StatusOf(r.data), 200) << r.data;
    EXPECT_NE(r.data.find("GET " + path), std::string::npos) << r.data;
  };
  for (int i = 0; i < 4; ++i) {
    ask("/paused" + std::to_string(i));
    std::this_thread::sleep_for(450ms);  // past a head time-out, within the idle one
  }
  // Idle: closed by the idle time-out, not by the head time-out.
  ask("/last");
  auto idle_from = std::chrono::steady_clock::now();
  auto r = ReadFor(fd, 10000ms);
  auto idled = std::chrono::steady_clock::now() - idle_from;
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.data, "");
  EXPECT_GE(idled, 1100ms);
  EXPECT_LT(idled, 5000ms);
  ::close(fd);

  // A head begun after a pause gets 408 once the head time-out has run.
  fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  ask("/first");
  std::this_thread::sleep_for(450ms);
  ask("/after-pause");
  std::this_thread::sleep_for(450ms);
  ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\n"));
  auto head_from = std::chrono::steady_clock::now();
  r = ReadFor(fd, 10000ms);
  auto waited = std::chrono::steady_clock::now() - head_from;
  EXPECT_EQ(StatusOf(r.data), 408) << r.data;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1100ms);  // the head time-out, not the idle one
  ::close(fd);
}

TEST(ServerTest, ResponseFramingRules) {
  TestServer s(Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/204") {
      w.WriteHeader(204);
      EXPECT_TRUE(Is(w.Write("x"), ErrBodyNotAllowed));
    } else if (r.path == "/declared") {
      w.Header().Set("Content-Length", "5");
      EXPECT_TRUE(w.Write("hello").ok());
      EXPECT_TRUE(Is(w.Write("!"), ErrContentLength));
    } else if (r.path == "/html") {
      (void)w.Write("<!DOCTYPE html><p>hi</p>");
    } else {
      (void)w.Write("plain body");
    }
    co_return;
  }));
  auto r = testing::Exchange(s.port(), "GET /204 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(r.data), 204);
  EXPECT_EQ(r.data.find("Content-Length"), std::string::npos) << r.data;
  r = testing::Exchange(s.port(), "GET /declared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r.data.ends_with("\r\n\r\nhello")) << r.data;
  r = testing::Exchange(s.port(), "HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.data.find("Content-Length: 10"), std::string::npos) << r.data;
  EXPECT_TRUE(r.data.ends_with("\r\n\r\n")) << r.data;
  r = testing::Exchange(s.port(), "GET /html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.data.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << r.data;
  EXPECT_NE(r.data.find("Date: "), std::string::npos);
}

// The head of an answer, whole and in order: the handler's fields as it set
// them, less the framing fields that are the server's own (its
// Transfer-Encoding and Connection, whose "close" the server still obeys),
// then the Date, Content-Type, length or chunking and connection fields the
// server adds only where the handler gave none. The server's own date is
// shown as "*".
TEST(ServerTest, TheHeadHoldsTheHandlersFieldsAndOnlyTheFramingTheServerAdds) {
  struct Case {
    std::string path;
    std::string request;  // what follows the path in the request
    std::string head;     // the answer's head, its blank line included
  };
  const std::string close = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"/plain", close,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 10\r\nConnection: close\r\n\r\n"},
      // The handler's Connection field is dropped but its "close" holds,
      // though the client asked for nothing; its Transfer-Encoding goes,
      // its Date and its Content-Type (any case) stay and are not added.
      {"/fields", " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-One: 1\r\nContent-Type: application/json\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Two: 2\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n"},
      {"/stream", close,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: *\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      // Without chunking the body is delimited by the close.
      {"/stream", " HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: *\r\n"
       "Connection: close\r\n\r\n"},
      // No body, no length, whatever the handler declared.
      {"/nobody", close, "HTTP/1.1 204 No Content\r\nDate: *\r\nConnection: close\r\n\r\n"},
      {"/odd", close,
       "HTTP/1.1 599 \r\nDate: *\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 9\r\nConnection: close\r\n\r\n"},
  };
  TestServer s(Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/fields") {
      w.Header().Add("X-One", "1");
      w.Header().Add("Transfer-Encoding", "gzip");
      w.Header().Add("content-type", "application/json");
      w.Header().Add("Connection", "keep-alive, Close");
      w.Header().Add("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
      w.Header().Add("X-Two", "2");
      w.WriteHeader(201);
      (void)w.Write("{}");
    } else if (r.path == "/stream") {
      w.Header().Set("Content-Type", "text/event-stream");
      co_await w.AsyncFlush();
      (void)w.Write("data: 1\n\n");
    } else if (r.path == "/nobody") {
      w.Header().Set("Content-Length", "5");
      w.WriteHeader(204);
    } else if (r.path == "/odd") {
      w.WriteHeader(599);
      (void)w.Write("<p>hi</p>");
    } else {
      (void)w.Write("plain body");
    }
    co_return;
  }));
  for (const Case& c : cases) {
    auto r = testing::Exchange(s.port(), "GET " + c.path + c.request);
    std::string head = r.data.substr(0, r.data.find("\r\n\r\n") + 4);
    // The server's date is the one that is not the handler's.
    const std::string_view handlers = "Date: Sun, 06 Nov 1994 08:49:37 GMT";
    auto at = head.find("Date: ");
    if (at != std::string::npos && head.compare(at, handlers.size(), handlers) != 0) {
      head.replace(at + 6, head.find("\r\n", at) - at - 6, "*");
    }
    EXPECT_EQ(head, c.head) << c.path << c.request;
    EXPECT_TRUE(r.closed) << c.path;
  }
}

// Writes large enough to go out straight from the handler's bytes keep
// their order after what was buffered, with and without a declared length,
// and HEAD still sends no body.
TEST(ServerTest, LargeWritesArriveWholeAfterBufferedBytes) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  const std::string small = "small-prefix;";
  TestServer s(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/declared") {
      w.Header().Set("Content-Length", std::to_string(small.size() + 2 * big.size()));
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(small);
    Error e1 = co_await w.AsyncWrite(big);
    Error e2 = co_await w.AsyncWrite(big);
    EXPECT_FALSE(e1) << e1.Message();
    EXPECT_FALSE(e2) << e2.Message();
    if (r.path == "/declared") {
      Error over = co_await w.AsyncWrite(big);
      EXPECT_TRUE(Is(over, ErrContentLength));
    }
  }));
  const std::string want = small + big + big;
  struct Case {
    std::string path;
    std::string framing;
  };
  for (const Case& c : {Case{"/declared", "Content-Length: " + std::to_string(want.size())},
                        Case{"/streamed", "Transfer-Encoding: chunked"}}) {
    SCOPED_TRACE(c.path);
    int status = 0;
    std::string got = Shell("curl -sS " + s.url(c.path), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    std::string head = Shell("curl -sS -o /dev/null -D - " + s.url(c.path));
    EXPECT_NE(head.find(c.framing), std::string::npos) << head;
    // Two requests on one connection: the framing leaves nothing behind.
    std::string twice = Shell("curl -sS " + s.url(c.path) + " " + s.url(c.path));
    EXPECT_TRUE(twice == want + want);
  }
  auto r =
      testing::Exchange(s.port(), "HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(r.data), 200) << r.data;
  EXPECT_TRUE(r.data.ends_with("\r\n\r\n")) << r.data.substr(0, 300);
}

TEST(ServerTest, LargeHeadsArriveWholeAcrossBufferGrowth) {
  // A head far beyond the standard read buffer grows its buffer several
  // times (and may move it); every byte must survive, and a request
  // pipelined behind it is served from the buffer the head leaves.
  TestServer s(Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string_view v = r.header.Get("X-Long");
    std::size_t sum = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      sum += static_cast<unsigned char>(v[i]) * (i % 7 + 1);
    }
    (void)w.Write(r.path + " " + std::to_string(v.size()) + " " + std::to_string(sum));
    co_return;
  }));
  std::string value;
  for (std::size_t i = 0; value.size() < (300u << 10); ++i) {
    value.push_back(static_cast<char>('a' + (i * 7) % 26));
  }
  std::size_t sum = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    sum += static_cast<unsigned char>(value[i]) * (i % 7 + 1);
  }
  int fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  std::string big = "GET /big HTTP/1.1\r\nHost: x\r\nX-Long: " + value + "\r\n\r\n";
  // In pieces, so the buffer grows while the head arrives.
  for (std::size_t off = 0; off < big.size(); off += 40 << 10) {
    ASSERT_TRUE(SendAll(fd, std::string_view(big).substr(off, 40 << 10)));
  }
  ASSERT_TRUE(SendAll(fd, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto got = ReadFor(fd, 60000ms);
  ::close(fd);
  std::string want_big = "/big " + std::to_string(value.size()) + " " + std::to_string(sum);
  EXPECT_NE(got.data.find(want_big), std::string::npos) << got.data.substr(0, 300);
  EXPECT_NE(got.data.find("/small 0 0"), std::string::npos) << got.data.substr(0, 600);
}

TEST(ServerTest, PipelinedRequestsAnswerInOrder) {
  TestServer s(EchoHandler());
  auto r = testing::Exchange(s.port(),
                             "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
                             "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                             "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto a = r.data.find("GET /1?"), b = r.data.find("POST /2? body=abc"), c = r.data.find("GET /3?");
  ASSERT_NE(a, std::string::npos) << r.data;
  ASSERT_NE(b, std::string::npos) << r.data;
  ASSERT_NE(c, std::string::npos) << r.data;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(r.closed);
}

// One connection's requests reuse the strings of the ones before (their
// memory comes back to the loop's spares): values longer and shorter than a
// string holds in place, in turn, each parsed whole with nothing left over
// from the request before.
TEST(ServerTest, ParsedTargetsAndHostsStayExactAcrossRequestsOfMixedLengths) {
  TestServer s(Func([](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    (void)w.Write("[" + r.target + "|" + r.path + "|" + r.raw_path + "|" + r.raw_query + "|" +
                  r.host + "]");
    co_return;
  }));
  struct MixedLengthRequest {
    std::string target, host, want;
  } cases[] = {
      {"/a", "x", "[/a|/a|/a||x]"},
      {"/a-path-longer-than-fifteen/and/more?q=a-query-longer-than-fifteen",
       "a-host-longer-than-fifteen.example:8080",
       "[/a-path-longer-than-fifteen/and/more?q=a-query-longer-than-fifteen|/a-path-longer-than-"
       "fifteen/and/more|/a-path-longer-than-fifteen/and/more|q=a-query-longer-than-fifteen|a-host-"
       "longer-than-fifteen.example:8080]"},
      {"/b", "y", "[/b|/b|/b||y]"},
      {"/exactly15chars", "fifteen-chars.x", "[/exactly15chars|/exactly15chars|/exactly15chars||"
                                             "fifteen-chars.x]"},
      {"/sixteen-chars-x", "sixteen-chars.xy", "[/sixteen-chars-x|/sixteen-chars-x|/sixteen-chars-"
                                               "x||sixteen-chars.xy]"},
      {"/esc%20aped/path-of-some-length", "h",
       "[/esc%20aped/path-of-some-length|/esc aped/path-of-some-length|/esc%20aped/path-of-some-"
       "length||h]"},
      {"http://absolute.example.test:81/abs/path?x=1", "ignored.example",
       "[http://absolute.example.test:81/abs/path?x=1|/abs/path|/abs/path|x=1|absolute.example."
       "test:81]"},
      {"/?only-a-query-of-some-length", "q", "[/?only-a-query-of-some-length|/|/|only-a-query-of-"
                                              "some-length|q]"},
      {"/c", "z", "[/c|/c|/c||z]"},
  };
  std::string reqs;
  for (int round = 0; round < 2; ++round) {
    for (const MixedLengthRequest& c : cases) {
      reqs += "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
    }
  }
  reqs += "GET /end HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto r = testing::Exchange(s.port(), reqs);
  std::size_t at = 0;
  for (int round = 0; round < 2; ++round) {
    for (const MixedLengthRequest& c : cases) {
      std::size_t found = r.data.find(c.want, at);
      ASSERT_NE(found, std::string::npos) << "round " << round << ": " << c.target << "\n" << r.data;
      at = found + c.want.size();
    }
  }
  EXPECT_NE(r.data.find("[/end|/end|/end||x]", at), std::string::npos) << r.data;
  EXPECT_TRUE(r.closed);
}

}  // namespace
}  // namespace qv::platform::http

namespace qv::platform::http {
namespace {

asio::awaitable<void> ShutdownTask(Server* s, std::promise<Error>* out) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  out->set_value(co_await s->Shutdown(ctx));
}

TEST(ServerTest, AsyncShutdownOfAnIdleServer) {
  TestServer s(EchoHandler());
  int fd = Dial(s.port());
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = ReadFor(fd, 30000ms, "body=");
  EXPECT_EQ(StatusOf(r.data), 200);
  std::promise<Error> done;
  asio::co_spawn(asio::make_strand(s.runtime().executor()), ShutdownTask(&s.server(), &done),
                 asio::detached);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(f.get().ok());
  // The idle keep-alive connection was closed by the shutdown.
  EXPECT_TRUE(ReadFor(fd, 30000ms).closed);
  EXPECT_EQ(s.server().ConnectionCount(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace qv::platform::http

namespace qv::platform::http {
namespace {

// Clients connected before the server accepts anything (a connect burst that
// fills the kernel's backlog) are all answered, and the listener spreads
// them evenly over the runtime's loops.
TEST(ServerTest, ConnectBurstInTheBacklogIsServedAndSpreadOverTheLoops) {
  Runtime rt(4);
  auto ln = Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const int loops = rt.LoopCount();
  const int clients = 50 * loops;
  std::mutex mu;
  std::map<int, int> per_loop;
  Server srv(rt.executor(), Func([&](Context, Request&, ResponseWriter& w) -> asio::awaitable<void> {
               {
                 std::lock_guard lk(mu);
                 ++per_loop[Runtime::CurrentLoopIndex()];
               }
               (void)w.Write("ok");
               co_return;
             }));
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = Dial((*ln)->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    fds.push_back(fd);
  }
  asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(*ln), asio::detached);
  for (int fd : fds) {
    auto r = ReadFor(fd, 60000ms, "\r\n\r\nok");
    EXPECT_EQ(StatusOf(r.data), 200) << r.data;
    ::close(fd);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(static_cast<int>(per_loop.size()), loops);
  for (auto [loop, n] : per_loop) EXPECT_EQ(n, clients / loops) << "loop " << loop;
  (void)srv.Close();
}

asio::awaitable<void> AcceptOnce(ListenerPtr ln, std::promise<bool>* out) {
  auto s = co_await ln->Accept();
  out->set_value(s.ok());
}

// Connections the listener already took from the backlog, but that no one
// accepted yet, are closed with the listener rather than left hanging.
TEST(ServerTest, ClosingAListenerEndsTheConnectionsItHoldsForLaterAccepts) {
  Runtime rt(2);
  auto ln = Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = Dial((*ln)->Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::promise<bool> first;
  asio::co_spawn(rt.executor(), AcceptOnce(*ln, &first), asio::detached);
  ASSERT_TRUE(first.get_future().get());
  (void)(*ln)->Close();
  // The one accepted connection is still held by nobody (its stream was
  // dropped), and the other seven end with the listener: each client sees
  // its connection end.
  for (int fd : fds) {
    EXPECT_TRUE(ReadFor(fd, 60000ms).closed);
    ::close(fd);
  }
  std::promise<bool> after;
  asio::co_spawn(rt.executor(), AcceptOnce(*ln, &after), asio::detached);
  EXPECT_FALSE(after.get_future().get());
}

// The descriptor of this process's listening socket on the port, or -1.
int ListeningFd(int port) {
  for (int fd = 3; fd < 4096; fd++) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port) {
      continue;
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) == 0 && listening) return fd;
  }
  return -1;
}

// The connections waiting in a listening socket's accept queue (for a
// listener, TCP_INFO's unacknowledged count is that queue's length).
int AcceptQueueLength(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return static_cast<int>(info.tcpi_unacked);
}

// A connect burst is taken from the kernel's accept queue whole in the
// turn of the first accept that meets it: left there, it waits for the
// listener's next turn on a loop that the burst's own handshakes keep busy,
// the queue fills, and every connection beyond it is dropped and waits for
// its client's retransmission (a second or more).
TEST(ServerTest, OneAcceptTakesAWholeConnectBurstFromTheKernelsQueue) {
  Runtime rt(2);
  auto ln = Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const int lfd = ListeningFd((*ln)->Port());
  ASSERT_GE(lfd, 0);
  constexpr int kClients = 600;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = Dial((*ln)->Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Every client's handshake completes in the kernel: all of them wait.
  for (int i = 0; i < 100 && AcceptQueueLength(lfd) < kClients; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(AcceptQueueLength(lfd), kClients);
  std::promise<bool> first;
  asio::co_spawn(rt.executor(), AcceptOnce(*ln, &first), asio::detached);
  ASSERT_TRUE(first.get_future().get());
  EXPECT_EQ(AcceptQueueLength(lfd), 0);
  (void)(*ln)->Close();
  for (int fd : fds) ::close(fd);
}

// Puts a descriptor that is no socket in place of the listener's socket, so
// that closing the listener fails as closing a broken socket would.
void BreakListeningSocket(int port) {
  int fd = ListeningFd(port);
  ASSERT_GE(fd, 0);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, fd), fd);
  ::close(null_fd);
}

// Each way a server stops reports the close error of a listener it closed,
// once: Close, a Shutdown that drained, and Close after a Shutdown whose
// context ended first. A listener whose serving already ended (its accept
// failed) was closed by Serve and is not closed again.
TEST(ServerTest, ListenerCloseErrorsReachTheCallerThatStops) {
  enum class Stop { kClose, kShutdown, kShutdownTimesOutThenClose, kAcceptFailedFirst };
  for (Stop stop : {Stop::kClose, Stop::kShutdown, Stop::kShutdownTimesOutThenClose,
                    Stop::kAcceptFailedFirst}) {
    SCOPED_TRACE(static_cast<int>(stop));
    std::atomic<bool> started{false};
    TestServer s(Func([&](Context ctx, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      if (r.path != "/slow") {
        (void)w.Write("ok");
        co_return;
      }
      started = true;
      (void)co_await Sleep(ctx, 30s);
    }));
    std::string want = fmt::format("http: close listener 127.0.0.1:{}: ", s.port());
    // One exchange first: the accept loop then waits for the socket to be
    // readable and tries no accept on it before it is.
    ASSERT_EQ(StatusOf(testing::Exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n"
                                                    "Connection: close\r\n\r\n")
                           .data),
              200);
    int client = -1;
    Error first, second;
    switch (stop) {
      case Stop::kClose:
        BreakListeningSocket(s.port());
        first = s.server().Close();
        break;
      case Stop::kShutdown:
        BreakListeningSocket(s.port());
        first = s.server().ShutdownBlocking(WithTimeout(Context(), 30s).first);
        second = s.server().Close();
        break;
      case Stop::kShutdownTimesOutThenClose: {
        client = Dial(s.port());
        SendAll(client, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        while (!started) std::this_thread::sleep_for(5ms);
        BreakListeningSocket(s.port());
        Error e = s.server().ShutdownBlocking(WithTimeout(Context(), 100ms).first);
        EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e;
        first = s.server().Close();
        second = s.server().Close();
        break;
      }
      case Stop::kAcceptFailedFirst: {
        int fd = ListeningFd(s.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
        ASSERT_EQ(s.served().wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(s.served().get());
        EXPECT_FALSE(s.server().ShutdownBlocking(WithTimeout(Context(), 30s).first));
        EXPECT_FALSE(s.server().Close());
        continue;
      }
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Message(), want + std::strerror(ENOTSOCK));
    EXPECT_FALSE(second) << second;
    if (client >= 0) ::close(client);
  }
}

TEST(ServerTest, AListenerClosesOnce) {
  Runtime rt(1);
  auto ln = Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  EXPECT_FALSE((*ln)->Close());
  Error again = (*ln)->Close();
  EXPECT_EQ(again.Message(),
            fmt::format("http: close listener 127.0.0.1:{}: listener already closed", (*ln)->Port()));
  // It no longer listens.
  EXPECT_LT(Dial((*ln)->Port()), 0);
}

// A connection accepted by the listener, for both a listener bound to one
// address and a wildcard one: its addresses are the client's view of them,
// writes the socket cannot take now return at once (the socket is
// non-blocking and its stream knows it), input and output flow, and closing
// the stream ends the connection for the client.
TEST(ServerTest, AcceptedStreamsKnowTheirAddressesAndNeverBlock) {
  for (std::string addr : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(addr);
    Runtime rt(2);
    auto ln = Listen(rt.executor(), addr);
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    int fd = Dial((*ln)->Port());
    ASSERT_GE(fd, 0);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    std::string client_port = ":" + std::to_string(ntohs(mine.sin_port));
    std::string server_port = ":" + std::to_string((*ln)->Port());

    auto accepted = asio::co_spawn(
        rt.executor(), [ln = *ln]() -> asio::awaitable<StreamPtr> {
          auto s = co_await ln->Accept();
          co_return s.ok() ? *s : nullptr;
        },
        asio::use_future);
    StreamPtr st = accepted.get();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->RemoteAddress().ends_with(client_port)) << st->RemoteAddress();
    EXPECT_NE(st->RemoteAddress().find("127.0.0.1"), std::string::npos) << st->RemoteAddress();
    EXPECT_TRUE(st->LocalAddress().ends_with(server_port)) << st->LocalAddress();
    EXPECT_NE(st->LocalAddress().find("127.0.0.1"), std::string::npos) << st->LocalAddress();

    // The client reads nothing: the socket fills, and the write that finds
    // it full returns would_block instead of waiting.
    std::string big(32 << 20, 'x');
    auto wrote = asio::post(st->get_executor(), asio::use_future([&] {
                              std::size_t total = 0;
                              boost::system::error_code ec;
                              while (!ec && total < big.size()) {
                                asio::const_buffer b(big.data() + total, big.size() - total);
                                total += TryWriteSome(
                                    *st, std::span<const asio::const_buffer>(&b, 1), ec);
                              }
                              return std::pair(total, ec);
                            }))
                     .get();
    EXPECT_GT(wrote.first, 0u);
    EXPECT_LT(wrote.first, big.size());
    EXPECT_EQ(wrote.second, asio::error::would_block) << wrote.second.message();

    ASSERT_TRUE(SendAll(fd, "ping"));
    auto got = asio::co_spawn(
                   st->get_executor(),
                   [st]() -> asio::awaitable<std::string> {
                     char buf[16];
                     AsyncStream as(st);
                     auto [ec, n] = co_await as.async_read_some(
                         asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                     co_return ec ? ec.message() : std::string(buf, n);
                   },
                   asio::use_future)
                   .get();
    EXPECT_EQ(got, "ping");
    asio::post(st->get_executor(), asio::use_future([st] { st->Close(); })).get();
    auto r = ReadFor(fd, 60000ms);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data.size(), wrote.first);
    ::close(fd);
    (void)(*ln)->Close();
  }
}

}  // namespace
}  // namespace qv::platform::http

namespace qv::platform::http {
namespace {

// Free read buffers in the pool of loop 0 of rt.
std::size_t FreeBuffersOn(Runtime& rt) {
  return asio::post(rt.LoopExecutor(0), asio::use_future([] { return ConnReadBuffers::FreeCount(); }))
      .get();
}

// A keep-alive connection that has just answered reads its next request with
// the buffer it holds; once idle for a moment it gives the buffer back, and
// requests are answered alike in both states.
TEST(ServerTest, KeepAliveConnectionGivesItsBufferBackOnceIdleAndServesInBothStates) {
  Runtime rt(1);  // one loop: the pool seen is the connection's
  auto ln = Listen(rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  Server srv(rt.executor(), EchoHandler());
  asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(*ln), asio::detached);
  int fd = Dial((*ln)->Port());
  ASSERT_GE(fd, 0);
  const std::size_t before = FreeBuffersOn(rt);
  auto ask = [&](const std::string& path) {
    EXPECT_TRUE(SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadFor(fd, 60000ms, "body=");
    EXPECT_EQ(StatusOf(r.data), 200) << r.data;
    EXPECT_NE(r.data.find("GET " + path), std::string::npos) << r.data;
  };
  // Requests sent back to back, each right after the previous answer.
  for (int i = 0; i < 20; ++i) ask("/busy" + std::to_string(i));
  // Idle: the buffer goes back to the pool.
  bool back = false;
  for (int i = 0; i < 6000 && !back; ++i) {
    back = FreeBuffersOn(rt) == before + 1;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back) << "the idle connection kept its read buffer";
  ask("/after-idle");
  ask("/busy-again");
  ::close(fd);
  (void)srv.Close();
}

// Back-to-back requests are answered while each hot read waits for its
// request without trying a read first; a client that half-closes right after
// its last bytes (a whole request, or part of a head) is answered when it
// asked for something, and the connection ends soon after, long before the
// idle and head time-outs, although its end came with those bytes.
TEST(ServerTest, AClientThatHalfClosesWithItsLastBytesIsAnsweredAndTheConnectionEnds) {
  struct Case {
    const char* name;
    std::string last;
    std::string answer;  // expected in the answer; empty: none expected
  };
  const Case cases[] = {
      {"a whole request", "GET /last HTTP/1.1\r\nHost: x\r\n\r\n", "GET /last"},
      {"part of a head", "GET /part HTTP/1.1\r\nHo", ""},
      {"an upgrade, whose new owner reads to the end",
       "GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n",
       "HTTP/1.1 101"},
  };
  ServerOptions o;
  o.idle_timeout = std::chrono::seconds(60);
  o.read_header_timeout = std::chrono::seconds(60);
  auto echo = EchoHandler();
  TestServer ts(Func([echo](Context ctx, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
                  if (r.path != "/up") {
                    co_await echo->Serve(ctx, r, w);
                    co_return;
                  }
                  w.Header().Set("Upgrade", "echo");
                  w.WriteHeader(101);
                  auto h = co_await w.Hijack();
                  if (!h.ok()) co_return;
                  AsyncStream as(h->stream);
                  char buf[64];
                  for (;;) {
                    auto [ec, n] = co_await as.async_read_some(
                        asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                    if (ec) break;
                  }
                  h->stream->Close();
                }),
                o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(ts.port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20; ++i) {
      const std::string path = "/r" + std::to_string(i);
      ASSERT_TRUE(SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = ReadFor(fd, 60000ms, "body=");
      EXPECT_EQ(StatusOf(r.data), 200) << r.data;
      EXPECT_NE(r.data.find("GET " + path), std::string::npos) << r.data;
    }
    ASSERT_TRUE(SendAll(fd, c.last));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    auto start = std::chrono::steady_clock::now();
    auto r = ReadFor(fd, 20000ms);
    if (!c.answer.empty()) EXPECT_NE(r.data.find(c.answer), std::string::npos) << r.data;
    EXPECT_TRUE(r.closed) << "the server kept the half-closed connection open";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(fd);
  }
}

// Reads held by busy keep-alive connections take nothing of the head budget:
// with a budget of two buffers, ten connections that each just answered do
// not shut out a new request.
TEST(ServerTest, ReadsHeldBetweenRequestsLeaveTheHeadBudgetAlone) {
  ServerOptions o;
  o.head_budget_bytes = 2 * ConnReadBuffers::kSize;
  TestServer s(EchoHandler(), o);
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusOf(ReadFor(fd, 60000ms, "body=").data), 200);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    ASSERT_TRUE(SendAll(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadFor(fd, 60000ms, "body=");
    EXPECT_EQ(StatusOf(r.data), 200) << r.data;
    ::close(fd);
  }
}

}  // namespace
}  // namespace qv::platform::http

namespace qv::platform::http {
namespace {

// A request's context lives on while its connection is busy and ends once
// the connection goes idle; the next request on it gets a live one.
TEST(ServerTest, RequestContextEndsWhenTheConnectionGoesIdle) {
  std::mutex mu;
  std::vector<Context> seen;
  TestServer s(Func([&](Context ctx, Request&, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      seen.push_back(ctx);
    }
    (void)w.Write(ctx.Done() ? "done" : "live");
    co_return;
  }));
  int fd = Dial(s.port());
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadFor(fd, 60000ms, "\r\n\r\nlive");
    EXPECT_NE(r.data.find("\r\n\r\nlive"), std::string::npos) << r.data;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      {
        std::lock_guard lk(mu);
        ended = seen.back().Done();
      }
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "round " << round;
  }
  ::close(fd);
}

}  // namespace
}  // namespace qv::platform::http
