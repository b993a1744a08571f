// The applications' listeners: the drain window, a drain that leaves a hung
// request's listener for the caller to close (with the warning) while an
// idle one drains, and the end of serving reported once per listener.
#include "internal/server/edge/listeners.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/net/free_port_test.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/config/config.h"

namespace qv::edge {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DrainWindowTest, TenSecondsOrHalfOfWhatIsLeftAndNeverBelowZero) {
  struct Case {
    std::optional<std::chrono::seconds> left;
    std::chrono::nanoseconds low, high;
  } cases[] = {
      {std::nullopt, 10s, 10s},
      {60s, 10s, 10s},
      {21s, 10s, 10s},
      {20s, 9s, 10s},  // a hair under ten once the context is made
      {8s, 3s, 4s},  // half of what is left once the context is made
  };
  for (const auto& c : cases) {
    Context ctx = Context::Background();
    CancelFunc cancel;
    if (c.left) std::tie(ctx, cancel) = WithTimeout(Context::Background(), *c.left);
    auto w = DrainWindow(ctx);
    EXPECT_GE(w, c.low) << (c.left ? c.left->count() : -1);
    EXPECT_LE(w, c.high) << (c.left ? c.left->count() : -1);
    cancel();
  }
  auto [past, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(DrainWindow(past), 0ns);
  cancel();
}

TEST(DrainListenersTest, AHungRequestIsLoggedAndLeftForTheCallerToClose) {
  Runtime rt(2);
  auto started = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto hang = http::Func([started, once](Context ctx, http::Request&,
                                         http::ResponseWriter&) -> boost::asio::awaitable<void> {
    if (!once->exchange(true)) started->set_value();
    (void)co_await Sleep(ctx, 60s);
  });
  auto idle = http::Func(
      [](Context, http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        (void)w.Write("ok");
        co_return;
      });
  auto make = [&](std::string name, http::HandlerPtr h) {
    auto ls = std::make_shared<ServedListener>();
    ls->name = std::move(name);
    auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    ls->ln = *ln;
    ls->srv = std::make_shared<http::Server>(rt.executor(), std::move(h));
    return ls;
  };
  std::vector<std::shared_ptr<ServedListener>> servers{make("http", idle), make("https", hang)};
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, {.level = log::Level::kDebug});
  std::vector<std::promise<Error>> ended(2);
  for (size_t i = 0; i < servers.size(); ++i) {
    ServeListener(rt.executor(), servers[i], logger, "node",
                  [&ended, i](Error e) { ended[i].set_value(std::move(e)); });
  }

  int fd = http::testing::Dial(servers[1]->ln->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(http::testing::SendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(started->get_future().wait_for(60s), std::future_status::ready);

  // Two seconds left: a window of about one, after which the hung
  // listener is reported and left undrained.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  auto begun = std::chrono::steady_clock::now();
  DrainResult got = DrainListeners(ctx, servers, logger, "node");
  cancel();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 900ms);
  EXPECT_EQ(got.drained, (std::vector<bool>{true, false}));
  EXPECT_FALSE(got.closeErrs[0]) << got.closeErrs[0];
  std::string logs = sink->Contents();
  EXPECT_THAT(logs, HasSubstr("node: in-flight requests did not finish in time; closing them"));
  EXPECT_THAT(logs, HasSubstr("https"));
  EXPECT_THAT(logs, Not(HasSubstr("listener stopped")));

  // The caller closes it: the hung request's connection ends, and both
  // listeners report a clean end once.
  EXPECT_FALSE(servers[1]->srv->Close());
  auto rest = http::testing::ReadFor(fd, 60s);
  EXPECT_TRUE(rest.closed);
  ::close(fd);
  for (auto& e : ended) {
    auto f = e.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
}

// A busy port fails the start with the same text for the control server and
// the node, names the listener and its address, leaves the configuration as
// it was, and closes the plain listener when the TLS one is the busy one.
TEST(OpenListenersTest, ABusyPortNamesTheListenerAndClosesTheOther) {
  Runtime rt(1);
  int busy_port = 0;
  int busy = platform::net::testing::BindLoopback(SOCK_STREAM, 16, &busy_port);
  ASSERT_GE(busy, 0);
  std::string busy_addr = fmt::format("127.0.0.1:{}", busy_port);
  struct Case {
    std::string who;
    bool https_busy;
  } cases[] = {{"app", false}, {"node", false}, {"app", true}, {"node", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + (c.https_busy ? " https" : " http"));
    int free_port = platform::net::testing::FreeLoopbackPort();
    std::string free_addr = fmt::format("127.0.0.1:{}", free_port);
    config::ListenConfig listen{c.https_busy ? free_addr : busy_addr,
                                c.https_busy ? busy_addr : free_addr};
    config::ListenConfig before = listen;
    auto ln = OpenListeners(rt.executor(), listen, true, c.who);
    ASSERT_FALSE(ln.ok());
    EXPECT_EQ(ln.error().Message(),
              fmt::format("{}: listen {} {}: http: listen {}: Address already in use", c.who,
                          c.https_busy ? "https" : "http", busy_addr, busy_addr));
    EXPECT_EQ(listen, before);
    // The port of the listener that did open is free again.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!platform::net::testing::LoopbackPortFree(free_port) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(platform::net::testing::LoopbackPortFree(free_port));
  }
  ::close(busy);
}

// Port 0 is written back with the port bound, for the TLS listener only when
// TLS is on; a fixed port is left as configured.
TEST(OpenListenersTest, PortZeroIsWrittenBackWithThePortBound) {
  Runtime rt(1);
  int fixed = platform::net::testing::FreeLoopbackPort();
  std::string fixed_addr = fmt::format("127.0.0.1:{}", fixed);
  struct Case {
    config::ListenConfig listen;
    bool tls;
    bool http_rebound, https_rebound;
  } cases[] = {
      {{"127.0.0.1:0", "127.0.0.1:0"}, true, true, true},
      {{"127.0.0.1:0", "127.0.0.1:0"}, false, true, false},
      {{fixed_addr, "127.0.0.1:0"}, true, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.listen.HTTP + " " + c.listen.HTTPS + (c.tls ? " tls" : ""));
    config::ListenConfig listen = c.listen;
    auto ln = OpenListeners(rt.executor(), listen, c.tls, "app");
    ASSERT_TRUE(ln.ok()) << ln.error();
    EXPECT_EQ(ln->http_rebound, c.http_rebound);
    EXPECT_EQ(ln->https_rebound, c.https_rebound);
    EXPECT_EQ(listen.HTTP, ln->http->Addr());
    if (c.tls) {
      ASSERT_NE(ln->https, nullptr);
      EXPECT_EQ(listen.HTTPS, ln->https->Addr());
      EXPECT_NE(ln->https->Port(), 0);
    } else {
      EXPECT_EQ(ln->https, nullptr);
      EXPECT_EQ(listen.HTTPS, c.listen.HTTPS);
    }
    ln->Close();
  }
}

}  // namespace
}  // namespace qv::edge
