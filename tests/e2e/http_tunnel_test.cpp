// HTTP tunnels through the harness's edge and meter: a python3-websockets
// client to an echo server behind the agent, the linger of an upgraded
// connection, the plan's request rate, the monthly quota with its cut-off
// and notices, the throttled rate shared by a user's downloads, and the
// usage rows the flushes book.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <map>
#include <set>

#include "internal/platform/tasks/counted_mutex.h"
#include "internal/server/tunnel/tunnel.h"
#include "internal/server/types/domains.h"
#include "tests/e2e/binary_test_util.h"
#include "tests/e2e/tunnel_fixture_test.h"

namespace qv::e2e {
namespace {

using namespace qv::e2e::testing;
using ::testing::HasSubstr;
using ::testing::Not;

struct HTTPFixture : TunnelFixture {
  explicit HTTPFixture(std::function<void(HarnessOptions&)> adjust = nullptr)
      : TunnelFixture(std::move(adjust)) {}
  // An HTTP tunnel to the local server; its host.
  std::string Web(const std::shared_ptr<testagent::Agent>& a, const std::string& local) {
    auto t = Tunnel(a, local, 0, "http");
    EXPECT_TRUE(t.ErrorCode.empty()) << t.Error;
    return t.Hostname;
  }
  std::string Curl(const std::string& host, const std::string& path,
                   const std::string& args = "") {
    return http::testing::Shell("curl -s -i --max-time 60 " + args + " -H 'Host: " + host +
                                "' 'http://" + h->EdgeAddr(false) + path + "' 2>&1");
  }
  // The notices with this code that the agent received.
  int Notices(const std::shared_ptr<testagent::Agent>& a, const std::string& code) {
    int n = 0;
    for (const auto& m : a->Messages()) {
      if (m.env.Type == "notice" && m.env.Payload.bytes.find("\"" + code + "\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  http::testing::TestServer local{Downloads()};
};

constexpr const char* kWebSocketScripts = R"PY(
import asyncio, sys, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def serve():
    async with websockets.serve(echo, "127.0.0.1", 0) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
async def visit(uri, port):
    async with websockets.connect(uri, host="127.0.0.1", port=port, compression=None) as ws:
        await ws.send("hello through the tunnel")
        print(await ws.recv())
        blob = bytes(range(256)) * 256
        await ws.send(blob)
        back = await ws.recv()
        print(len(back), back == blob, flush=True)
if sys.argv[1] == "serve":
    asyncio.run(serve())
else:
    asyncio.run(visit(sys.argv[2], int(sys.argv[3])))
)PY";

TEST(HTTPTunnelE2ETest, AWebSocketClientReachesAnEchoServerBehindTheAgent) {
  HTTPFixture f;
  ASSERT_TRUE(f.h);
  std::string script = f.dir + "/ws.py";
  std::ofstream(script) << kWebSocketScripts;
  cmd::testing::Child server({"/usr/bin/python3", script, "serve"}, f.dir);
  ASSERT_TRUE(server.WaitOut("\n", std::chrono::seconds(30))) << server.Err();
  int port = std::atoi(server.Out().c_str());
  ASSERT_GT(port, 0);
  auto a = f.Agent(f.User("ws@example.com"));
  ASSERT_TRUE(a);
  std::string host = f.Web(a, "127.0.0.1:" + std::to_string(port));
  cmd::testing::Child client({"/usr/bin/python3", script, "visit", "ws://" + host + "/echo",
                              std::to_string(f.h->EdgePort(false))},
                             f.dir);
  EXPECT_EQ(client.Wait(std::chrono::seconds(60)), 0) << client.Err();
  EXPECT_EQ(client.Out(), "hello through the tunnel\n65536 True\n") << client.Err();
}

// Where each call of the edge's handler ran: the loop's context, by path.
struct LoopLog {
  std::mutex mu;
  std::vector<std::pair<std::string, const void*>> calls;
  void Wrap(HarnessOptions& o) {
    o.wrap_edge = [this](http::HandlerPtr inner) {
      return http::Func([this, inner](Context ctx, http::Request& req,
                                      http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        const void* loop = &boost::asio::query(ex, boost::asio::execution::context);
        {
          std::lock_guard lk(mu);
          calls.emplace_back(req.path, loop);
        }
        co_await inner->Serve(ctx, req, w);
      });
    };
  }
};

TEST(HTTPTunnelE2ETest, VisitorConnectionsStayOnTheLoopsThatAcceptedThem) {
  LoopLog log;
  HTTPFixture f([&](HarnessOptions& o) { log.Wrap(o); });
  ASSERT_TRUE(f.h);
  if (f.h->runtime().LoopCount() < 2) GTEST_SKIP() << "the runtime is held to one loop";
  auto a = f.Agent(f.User("loops@example.com"));
  ASSERT_TRUE(a);
  std::string host = f.Web(a, "127.0.0.1:" + std::to_string(f.local.port()));
  // Connections are spread over the loops in turn; each carries three
  // keep-alive requests with a small body.
  const int conns = f.h->runtime().LoopCount() * 2;
  for (int i = 0; i < conns; ++i) {
    std::string base = "'http://" + f.h->EdgeAddr(false) + "/c" + std::to_string(i);
    std::string out = http::testing::Shell("curl -s --max-time 20 -H 'Host: " + host + "' -d x=1 " +
                                           base + "a' " + base + "b' " + base + "c'");
    EXPECT_EQ(out, "okokok") << i;
  }
  std::lock_guard lk(log.mu);
  std::map<std::string, std::vector<const void*>> by_path;
  // The agent's session lives on the loop that served its upgrade.
  std::vector<const void*> session_loops;
  for (const auto& [path, loop] : log.calls) {
    if (path == "/_quorvane/tunnel") session_loops.push_back(loop);
    if (path.starts_with("/c")) by_path[path].push_back(loop);
  }
  ASSERT_EQ(session_loops.size(), 1u);
  const void* session_loop = session_loops.front();
  EXPECT_EQ(by_path.size(), static_cast<std::size_t>(conns) * 3);
  // Each request is served once, every request of a connection on the same
  // loop, and the tunnel's visitors are answered on loops other than its
  // session's too: one busy tunnel is not held to one core.
  std::set<const void*> loops;
  int elsewhere = 0;
  for (int i = 0; i < conns; ++i) {
    std::string c = "/c" + std::to_string(i);
    SCOPED_TRACE(c);
    const auto& first = by_path[c + "a"];
    ASSERT_EQ(first.size(), 1u);
    for (const char* r : {"b", "c"}) {
      ASSERT_EQ(by_path[c + r].size(), 1u) << r;
      EXPECT_EQ(by_path[c + r].front(), first.front()) << r;
    }
    loops.insert(first.front());
    if (first.front() != session_loop) ++elsewhere;
  }
  EXPECT_GE(loops.size(), 2u);
  EXPECT_GE(elsewhere, 1);
}

// The registry's, the meter's and the tunnel's connection pool's locks are
// counted: each is reached by every loop that serves the tunnel.
TEST(HTTPTunnelE2ETest, ProxiedRequestsTakeNoLockSharedByAllLoops) {
  HTTPFixture f;
  ASSERT_TRUE(f.h);
  // A monthly quota, so that every request's quota check reads the user's
  // limits and month usage.
  auto a = f.Agent(f.UserWith("nolock@example.com",
                              [](store::Plan& p) { p.BandwidthMonthlyBytes = 10'000'000'000; }));
  ASSERT_TRUE(a);
  std::string host = f.Web(a, "127.0.0.1:" + std::to_string(f.local.port()));
  auto run = [&](int n) {
    // Four keep-alive connections at once, spread over the edge's loops.
    std::string out = http::testing::Shell(
        "curl -s --parallel --parallel-max 4 --max-time 300 -o /dev/null -w '%{http_code}\\n' "
        "-H 'Host: " + host + "' 'http://" + f.h->EdgeAddr(false) + "/r[1-" + std::to_string(n) +
        "]' 2>/dev/null | grep -c '^200$'");
    return std::stoi(out);
  };
  // The first requests load the user's limits and usage and set up the
  // connections to the agent.
  ASSERT_EQ(run(20), 20);
  constexpr int kRequests = 10'000;
  LockCount::Start();
  int ok = run(kRequests);
  uint64_t locks = LockCount::Stop();
  EXPECT_EQ(ok, kRequests);
  // Connections and streams may be set up again (a lock or two each) and
  // background work takes locks for as long as the run lasts, which grows on
  // a loaded machine; a lock per request would be at least 10,000.
  EXPECT_LT(locks, static_cast<uint64_t>(kRequests / 10)) << locks << " lock acquisitions across " << kRequests << " requests";
}

// The local side of an upgrade: answers 101, half-closes at once, then
// reads until the edge ends the connection.
struct UpgradeThenHalfClose {
  UpgradeThenHalfClose() {
    fd = platform::net::testing::BindLoopback(SOCK_STREAM, 4, &port);
    worker = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      auto head = http::testing::ReadFor(c, 20000ms, "\r\n\r\n");
      http::testing::SendAll(
          c, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: demo\r\n\r\n");
      ::shutdown(c, SHUT_WR);
      auto rest = http::testing::ReadFor(c, 30000ms);
      ended_at = Clock::now();
      got = rest.data;
      closed = rest.closed;
      ::close(c);
    });
  }
  ~UpgradeThenHalfClose() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    worker.join();
  }
  int fd = -1, port = 0;
  std::thread worker;
  Clock::time_point ended_at;
  std::string got;
  bool closed = false;
};

TEST(HTTPTunnelE2ETest, AnUpgradedVisitorLingersAfterTheAgentSideClosed) {
  HTTPFixture f;
  ASSERT_TRUE(f.h);
  UpgradeThenHalfClose up;
  auto a = f.Agent(f.User("linger@example.com"));
  ASSERT_TRUE(a);
  std::string host = f.Web(a, "127.0.0.1:" + std::to_string(up.port));
  int v = http::testing::Dial(f.h->EdgePort(false));
  ASSERT_GE(v, 0);
  http::testing::SendAll(v, "GET /up HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: Upgrade\r\nUpgrade: demo\r\n\r\n");
  // The head, then the end of the agent's side.
  auto head = http::testing::ReadFor(v, 20000ms);
  EXPECT_EQ(http::testing::StatusOf(head.data), 101) << head.data;
  EXPECT_TRUE(head.closed);
  // The visitor's side stays while it sends, and ends one linger after
  // its last message.
  http::testing::SendAll(v, "still here");
  auto sent = Clock::now();
  up.worker.join();
  up.worker = std::thread([] {});
  EXPECT_EQ(up.got, "still here");
  EXPECT_TRUE(up.closed);
  EXPECT_GE(up.ended_at - sent, 900ms);
  ::close(v);
}

TEST(HTTPTunnelE2ETest, ThePlansRequestRateGives429WithRetryAfter) {
  HTTPFixture f;
  ASSERT_TRUE(f.h);
  auto a = f.Agent(f.UserWith("rpm@example.com", [](store::Plan& p) { p.RequestsPerMinute = 3; }));
  ASSERT_TRUE(a);
  std::string host = f.Web(a, "127.0.0.1:" + std::to_string(f.local.port()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http::testing::StatusOf(f.Curl(host, "/")), 200) << i;
  std::string limited = f.Curl(host, "/");
  EXPECT_EQ(http::testing::StatusOf(limited), 429) << limited;
  EXPECT_THAT(limited, HasSubstr("X-Quorvane-Error: QV-RATE"));
  EXPECT_THAT(limited, HasSubstr("Retry-After: 60"));
  EXPECT_THAT(limited, HasSubstr(host + " received more requests per minute than its plan allows."));
}

TEST(HTTPTunnelE2ETest, PastTheQuotaDownloadsAreCutAndNewRequestsRefused) {
  HTTPFixture f([](HarnessOptions& o) { o.grace = 300ms; });
  ASSERT_TRUE(f.h);
  auto a = f.Agent(f.UserWith("quota@example.com", [](store::Plan& p) {
    p.BandwidthMonthlyBytes = 2'000'000;
    p.BandwidthRateBps = 1'000'000;
  }));
  ASSERT_TRUE(a);
  std::string host = f.Web(a, "127.0.0.1:" + std::to_string(f.local.port()));
  // 8 MB at 1 MB/s: the quota is reached after about two seconds and the
  // transfer is cut after the grace, long before its end.
  std::string size = http::testing::Shell("curl -s --max-time 60 -H 'Host: " + host + "' 'http://" +
                                          f.h->EdgeAddr(false) + "/blob?n=8000000' | wc -c");
  EXPECT_LT(std::stoll(size), 8'000'000);
  EXPECT_GE(std::stoll(size), 1'600'000);
  std::string refused = f.Curl(host, "/");
  EXPECT_EQ(http::testing::StatusOf(refused), 429) << refused;
  EXPECT_THAT(refused, HasSubstr("X-Quorvane-Error: QV-QUOTA"));
  EXPECT_THAT(refused, Not(HasSubstr("Retry-After")));
  EXPECT_THAT(refused, HasSubstr("has used up their monthly bandwidth quota"));
  // The agent heard each notice once.
  auto end = Clock::now() + 20s;
  while (f.Notices(a, "bandwidth_exceeded") == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.Notices(a, "bandwidth_80"), 1);
  EXPECT_EQ(f.Notices(a, "bandwidth_exceeded"), 1);
  EXPECT_EQ(http::testing::StatusOf(f.Curl(host, "/")), 429);
  EXPECT_EQ(f.Notices(a, "bandwidth_exceeded"), 1);
}

TEST(HTTPTunnelE2ETest, AUsersDownloadsShareThePlanRateAndUsageIsBooked) {
  HTTPFixture f([](HarnessOptions& o) { o.flush_interval = 200ms; });
  ASSERT_TRUE(f.h);
  int64_t uid = 0;
  auto a = f.Agent(f.UserWith(
      "share@example.com", [](store::Plan& p) { p.BandwidthRateBps = 1'000'000; }, &uid));
  ASSERT_TRUE(a);
  std::string host = f.Web(a, "127.0.0.1:" + std::to_string(f.local.port()));
  std::string get = "curl -s --max-time 60 -o /dev/null -w '%{size_download}\\n' -H 'Host: " +
                    host + "' 'http://" + f.h->EdgeAddr(false) + "/blob?n=";
  // One download of 4 MB: the first second's worth at once, then 1 MB/s.
  auto start = Clock::now();
  EXPECT_EQ(http::testing::Shell(get + "4000000'"), "4000000\n");
  EXPECT_GE(Clock::now() - start, 2700ms);
  // Two at once share the rate: 8 MB in all take seven seconds, less 10 %.
  start = Clock::now();
  std::string both = http::testing::Shell("(" + get + "4000000' & " + get + "4000000' & wait)");
  EXPECT_EQ(both, "4000000\n4000000\n");
  EXPECT_GE(Clock::now() - start, 6300ms);

  auto moved = a->Stats();
  EXPECT_EQ(f.BookedUsage(uid, moved).Requests, 3);
  EXPECT_GT(moved.bytes_from_local, 12'000'000);
}

}  // namespace
}  // namespace qv::e2e
