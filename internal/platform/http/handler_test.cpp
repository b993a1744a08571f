// Synchronous handlers that leave a wait to their request's loop: the step
// answers with the adapter's writer, a burst of waiting steps holds no
// thread of the blocking pool, and a handler called directly is told to do
// the work itself.
#include "internal/platform/http/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/server.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tasks/sync_wait.h"

namespace qv::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::ReadFor;
using testing::SendAll;
using testing::Shell;
using testing::TestServer;

bool eventually(const std::function<bool()>& ok) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

TEST(DeferTest, ABurstOfWaitingStepsHoldsNoPoolThreadAndEachAnswers) {
  // More waiting requests than the blocking pool has threads (32).
  constexpr int kBurst = 48;
  auto gate = std::make_shared<WaitGroup>();
  gate->Add();
  std::atomic<int> handed{0};
  TestServer s(SyncFunc([gate, &handed](ResponseWriter& w, const Request& r) {
    if (r.path == "/now") {
      (void)w.Write("now");
      return;
    }
    w.Header().Set("X-Sync", "set before the step");
    std::string who(r.path.substr(1));
    bool taken =
        Defer(r, [gate, who](Request& req, ResponseWriter& out) -> boost::asio::awaitable<void> {
          (void)co_await gate->Wait(req.ctx);
          out.WriteHeader(202);
          (void)out.Write("released " + who);
        });
    EXPECT_TRUE(taken);
    ++handed;
  }));

  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(
        fd, "GET /w" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    fds.push_back(fd);
  }
  // Every synchronous part returned: the pool is free while all steps wait,
  // and serves another request meanwhile.
  ASSERT_TRUE(eventually([&] { return handed.load() == kBurst; }));
  std::string now = Shell("curl -sS --max-time 60 " + s.url("/now"));
  EXPECT_EQ(now, "now");
  auto early = ReadFor(fds[0], 50ms);
  EXPECT_EQ(early.data.find("HTTP/1.1"), std::string::npos) << early.data;

  gate->Done();
  for (int i = 0; i < kBurst; ++i) {
    auto got = ReadFor(fds[i], 60s, "released w" + std::to_string(i));
    EXPECT_NE(got.data.find("HTTP/1.1 202"), std::string::npos) << got.data;
    EXPECT_NE(got.data.find("X-Sync: set before the step"), std::string::npos) << got.data;
    EXPECT_NE(got.data.find("released w" + std::to_string(i)), std::string::npos) << got.data;
    ::close(fds[i]);
  }
}

TEST(DeferTest, AHandlerCalledDirectlyIsToldToDoTheWorkItself) {
  Request r = testing::MakeRequest("GET", "/");
  EXPECT_FALSE(
      Defer(r, [](Request&, ResponseWriter&) -> boost::asio::awaitable<void> { co_return; }));
  // Accepted once, the step runs with the writer it is given.
  AcceptDeferred(r);
  EXPECT_TRUE(Defer(r, [](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    (void)w.Write("stepped");
    co_return;
  }));
  testing::Recorder rec;
  Runtime rt(1);
  SyncWait(rt.executor(), RunDeferred(r, rec));
  EXPECT_EQ(rec.body, "stepped");
  // Once run, the slot is empty: nothing runs twice.
  SyncWait(rt.executor(), RunDeferred(r, rec));
  EXPECT_EQ(rec.body, "stepped");
}

}  // namespace
}  // namespace qv::platform::http
