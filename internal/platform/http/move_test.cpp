// A connection that a handler moves to another loop: the request is served
// again there with its body and the bytes that came behind it, later
// keep-alive requests stay there, and a move is refused whenever it could
// lose or repeat something.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Dial;
using testing::ReadFor;
using testing::SendAll;
using testing::TestServer;
using ::testing::HasSubstr;

// The loop every moving connection is sent to.
constexpr int kTarget = 3;

// Moves each connection to loop kTarget, then answers with the loop it runs
// on, the body, and how many calls the request took.
HandlerPtr MovingHandler(std::atomic<int>* moves) {
  return Func([moves](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    Runtime* rt = Runtime::Current();
    if (Runtime::CurrentLoopIndex() != kTarget % rt->LoopCount()) {
      if (w.MoveTo(rt->LoopExecutor(kTarget))) {
        moves->fetch_add(1);
        co_return;
      }
    }
    auto body = co_await ReadAll(*r.body, 1 << 20);
    (void)w.Write(fmt::format("loop={} {} body={}", Runtime::CurrentLoopIndex(), r.path,
                              body.ok() ? *body : std::string("ERR")));
  });
}

TEST(MoveTest, RequestAndLaterKeepAliveRequestsAreServedOnTheNewLoop) {
  std::atomic<int> moves{0};
  TestServer srv(MovingHandler(&moves));
  if (srv.runtime().LoopCount() < 2) GTEST_SKIP() << "the runtime is held to one loop";
  std::string want_loop = "loop=" + std::to_string(kTarget % srv.runtime().LoopCount()) + " ";
  // Connections are spread over the loops in turn: of four, some start
  // elsewhere and move.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int fd = Dial(srv.port());
    ASSERT_GE(fd, 0);
    // A body and a second request in the same segment as the first head:
    // both must follow the connection.
    ASSERT_TRUE(SendAll(fd,
                        "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                        "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = ReadFor(fd, 10s, "/two body=");
    ASSERT_TRUE(SendAll(fd, "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto rest = ReadFor(fd, 10s);
    ::close(fd);
    std::string all = r.data + rest.data;
    EXPECT_THAT(all, HasSubstr(want_loop + "/one body=hello"));
    EXPECT_THAT(all, HasSubstr(want_loop + "/two body="));
    EXPECT_THAT(all, HasSubstr(want_loop + "/three body="));
    EXPECT_TRUE(rest.closed);
  }
  EXPECT_GE(moves.load(), 1);
  // Moved connections are counted as the server's own until they end.
  for (int i = 0; i < 200 && srv.server().ConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.server().ConnectionCount(), 0u);
}

TEST(MoveTest, ExpectContinueIsAnsweredAfterTheMove) {
  std::atomic<int> moves{0};
  TestServer srv(MovingHandler(&moves));
  if (srv.runtime().LoopCount() < 2) GTEST_SKIP() << "the runtime is held to one loop";
  std::string want_loop = "loop=" + std::to_string(kTarget % srv.runtime().LoopCount()) + " ";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int fd = Dial(srv.port());
    ASSERT_GE(fd, 0);
    // The body goes only once the server asked for it.
    ASSERT_TRUE(SendAll(fd,
                        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n"
                        "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
    auto cont = ReadFor(fd, 10s, "100 Continue\r\n\r\n");
    ASSERT_THAT(cont.data, HasSubstr("HTTP/1.1 100 Continue"));
    ASSERT_TRUE(SendAll(fd, "abcdef"));
    auto r = ReadFor(fd, 10s);
    ::close(fd);
    EXPECT_THAT(cont.data + r.data, HasSubstr(want_loop + "/up body=abcdef"));
  }
  EXPECT_GE(moves.load(), 1);
}

// What a handler did before asking to move, and whether the move may happen.
struct RefusalCase {
  const char* name;
  std::function<asio::awaitable<void>(Request&, ResponseWriter&)> before;
  bool again_after_move;  // ask a second time once moved
};

TEST(MoveTest, RefusedWhenSomethingWasReadOrWrittenOrAfterAMove) {
  RefusalCase cases[] = {
      {"body read",
       [](Request& r, ResponseWriter&) -> asio::awaitable<void> {
         (void)co_await ReadAll(*r.body, 1 << 20);
       },
       false},
      {"status set",
       [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
         w.WriteHeader(202);
         co_return;
       },
       false},
      {"body written",
       [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
         (void)w.Write("x");
         co_return;
       },
       false},
      {"a second move", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refused{0}, accepted{0};
    TestServer srv(Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
      Runtime* rt = Runtime::Current();
      int here = Runtime::CurrentLoopIndex();
      int other = (here + 1) % rt->LoopCount();
      if (c.before) co_await c.before(r, w);
      bool moved_already = accepted.load() > 0;
      if (c.again_after_move && !moved_already) {
        // The first ask may move; the request served after it may not.
        if (w.MoveTo(rt->LoopExecutor(other))) {
          accepted.fetch_add(1);
          co_return;
        }
      }
      if (w.MoveTo(rt->LoopExecutor(other))) {
        accepted.fetch_add(1);
        co_return;
      }
      refused.fetch_add(1);
      if (w.StatusCode() == 0) w.WriteHeader(200);
      (void)w.Write("served");
    }));
    if (srv.runtime().LoopCount() < 2) GTEST_SKIP() << "the runtime is held to one loop";
    std::string out = testing::Shell("curl -s --max-time 10 --data-binary abc " + srv.url("/"));
    EXPECT_THAT(out, HasSubstr("served"));
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(accepted.load(), c.again_after_move ? 1 : 0);
  }
  // A writer without a server behind it cannot move anything.
  testing::Recorder rec;
  asio::io_context io;
  EXPECT_FALSE(rec.MoveTo(io.get_executor()));
}

TEST(MoveTest, TLSConnectionsStayOnTheirLoop) {
  auto ca = testing::MakeCert("Test CA", {}, nullptr);
  auto leaf = testing::MakeCert("move.test", {"move.test"}, &ca);
  auto cert = tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(cert.ok());
  tls::TLSServerOptions o;
  o.certificate = *cert;
  auto cfg = tls::TLSConfig::New(std::move(o));
  ASSERT_TRUE(cfg.ok());
  std::atomic<int> moves{0}, stayed{0};
  TestServer srv(
      Func([&](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        Runtime* rt = Runtime::Current();
        int other = (Runtime::CurrentLoopIndex() + 1) % rt->LoopCount();
        if (w.MoveTo(rt->LoopExecutor(other))) {
          moves.fetch_add(1);
          co_return;
        }
        stayed.fetch_add(1);
        (void)w.Write(r.tls ? "tls" : "plain");
      }),
      {}, *cfg);
  if (srv.runtime().LoopCount() < 2) GTEST_SKIP() << "the runtime is held to one loop";
  fs::path ca_file = fs::temp_directory_path() / ("qv-move-ca-" + std::to_string(::getpid()));
  std::ofstream(ca_file) << ca.cert_pem;
  std::string out = testing::Shell(fmt::format(
      "curl -s --max-time 10 --cacert {} --resolve move.test:{}:127.0.0.1 https://move.test:{}/",
      ca_file.string(), srv.port(), srv.port()));
  fs::remove(ca_file);
  EXPECT_EQ(out, "tls");
  EXPECT_EQ(moves.load(), 0);
  EXPECT_EQ(stayed.load(), 1);
}

}  // namespace
}  // namespace qv::platform::http
