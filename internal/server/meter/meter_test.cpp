#include "internal/server/meter/meter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <optional>
#include <random>

#include "internal/server/meter/meter_test_util.h"
#include "internal/server/store/store_testutil.h"

namespace qv::meter {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::MakePlan;
using testing::RunCo;

// 2026-01-15 12:00:00 UTC.
const Time kMidJanuary = Time(std::chrono::seconds(1768478400));

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(kMidJanuary); }

  std::shared_ptr<Meter> Make(Options o = {}) {
    o.Now = &clock_;
    o.Executor = io_.get_executor();
    o.Logger = log::Logger::Discard();
    if (!o.NotifyFn) {
      o.NotifyFn = [this](int64_t id, proto::Notice n) {
        std::lock_guard lk(nmu_);
        notices_.push_back({id, n.Code, n.Message});
      };
    }
    return NewWithBackend(be_, std::move(o));
  }
  // Loads the user's plan (as the handshake does) and drains queued work.
  void Load(Meter& m, int64_t id) {
    Context bg;
    auto r = RunCo(io_, m.UserPlan(bg, id));
    (void)r;
    testing::Drain(io_);
  }
  std::vector<std::string> Codes() {
    testing::Drain(io_);
    std::lock_guard lk(nmu_);
    std::vector<std::string> out;
    for (auto& n : notices_) out.push_back(n.code);
    return out;
  }
  std::string LastMessage() {
    testing::Drain(io_);
    std::lock_guard lk(nmu_);
    return notices_.empty() ? "" : notices_.back().message;
  }
  Error FlushNow(Meter& m) {
    Context bg;
    return RunCo(io_, m.Flush(bg));
  }

  struct Sent {
    int64_t id;
    std::string code, message;
  };
  asio::io_context io_;
  FakeClock clock_;
  std::shared_ptr<FakeBackend> be_ = std::make_shared<FakeBackend>();
  std::mutex nmu_;
  std::vector<Sent> notices_;
};

TEST_F(MeterTest, MonthIndexAndDayNames) {
  EXPECT_EQ(MonthIndex(Time(std::chrono::seconds(1767225600))), 24312);  // 2026-01-01
  // In this order: each month's first and last second, across a year's end,
  // a leap February, back to an earlier month, and the zero time, so that
  // every answer is right whatever month was asked before it.
  struct Case {
    Time t;
    int64_t want;
  } months[] = {
      {Time::FromUnix(1767225599), 24311},             // 2025-12-31 23:59:59
      {Time::FromUnix(1767225600), 24312},             // 2026-01-01 00:00:00
      {Time::FromUnix(1769903999, 999999999), 24312},  // 2026-01-31 23:59:59.999999999
      {Time::FromUnix(1769904000), 24313},             // 2026-02-01
      {Time::FromUnix(1709164800), 24289},             // 2024-02-29
      {Time::FromUnix(1709251199), 24289},             // 2024-02-29 23:59:59
      {Time::FromUnix(1709251200), 24290},             // 2024-03-01
      {Time::FromUnix(1767225600), 24312},             // 2026-01-01 again
      {Time::FromUnix(-1), 23639},                     // 1969-12-31
      {Time::FromUnix(0), 23640},                      // 1970-01-01
      {Time(), 12},                                    // the zero time: January of year 1
  };
  for (const auto& c : months) EXPECT_EQ(MonthIndex(c.t), c.want) << c.t.Unix();
  EXPECT_EQ(MonthDayName(Time(std::chrono::seconds(1785542400))), "August 1");  // 2026-08-01
}

// Totals reported one after the other for a user whose quota is 1000 bytes,
// and the notices that must follow.
TEST_F(MeterTest, NoticesAreSentOncePerThreshold) {
  struct Case {
    const char* name;
    std::vector<int64_t> totals;
    std::vector<std::string> want;
  } cases[] = {
      {"below", {799}, {}},
      {"warning at 80 percent", {800}, {"bandwidth_80"}},
      {"warning then exceeded", {800, 999, 1000}, {"bandwidth_80", "bandwidth_exceeded"}},
      {"jump past 100 sends only exceeded", {1200}, {"bandwidth_exceeded"}},
      {"each at most once", {800, 900, 1000, 1100, 1200}, {"bandwidth_80", "bandwidth_exceeded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    be_->plans[7] = MakePlan(1, 1000);
    auto m = Make();
    Load(*m, 7);
    for (int64_t t : c.totals) m->RefreshUsage(7, t, 0);
    EXPECT_EQ(Codes(), c.want);
  }
}

TEST_F(MeterTest, NoticeTexts) {
  be_->plans[7] = MakePlan(1, 1073741824);
  auto m = Make();
  Load(*m, 7);
  m->RefreshUsage(7, 858993460, 0);
  EXPECT_EQ(LastMessage(),
            "You have used 819.2 MiB of your 1 GiB monthly bandwidth (80%). Tunnels stop serving "
            "traffic when the limit is reached; upgrade your plan in the Quorvane dashboard for "
            "more bandwidth.");
  m->RefreshUsage(7, 1073741824, 0);
  EXPECT_EQ(LastMessage(),
            "You have reached your monthly bandwidth limit of 1 GiB. Your tunnels will not serve "
            "traffic until the quota resets on February 1 (UTC). Upgrade your plan in the "
            "Quorvane dashboard to restore service now.");
}

TEST_F(MeterTest, NoQuotaNeverBlocksOrNotifies) {
  for (int64_t quota : {int64_t{0}, int64_t{-5}}) {
    be_->plans[7] = MakePlan(1, quota);
    auto m = Make();
    Load(*m, 7);
    m->RefreshUsage(7, int64_t{1} << 40, 0);
    EXPECT_FALSE(RunCo(io_, m->QuotaExceeded(Context(), 7)));
  }
  EXPECT_TRUE(Codes().empty());
}

TEST_F(MeterTest, NewQuotaInTheSameMonthMakesNoticesDueAgain) {
  be_->plans[7] = MakePlan(1, 1000);
  auto m = Make();
  Load(*m, 7);
  m->RefreshUsage(7, 1000, 0);
  be_->plans[7] = MakePlan(2, 2000);
  m->InvalidateUser(7);
  Load(*m, 7);
  m->RefreshUsage(7, 1700, 0);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"bandwidth_exceeded", "bandwidth_80"}));
}

TEST_F(MeterTest, RolloverResetsBaseAndNotices) {
  clock_.Set(Time(std::chrono::seconds(1769903999)));  // 2026-01-31 23:59:59
  be_->plans[7] = MakePlan(1, 1000);
  auto m = Make();
  Load(*m, 7);
  m->RefreshUsage(7, 900, 0);
  EXPECT_EQ(Codes(), std::vector<std::string>{"bandwidth_80"});
  EXPECT_TRUE(RunCo(io_, m->MonthUsage(7)).In == 900);

  clock_.Advance(2s);  // February
  ASSERT_FALSE(FlushNow(*m));
  auto mu = RunCo(io_, m->MonthUsage(7));
  EXPECT_EQ(mu.In, 0);
  EXPECT_FALSE(RunCo(io_, m->QuotaExceeded(Context(), 7)));
  m->RefreshUsage(7, 850, 0);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"bandwidth_80", "bandwidth_80"}));
}

TEST_F(MeterTest, QuotaExceededFromTheBlockPointAndLimitFn) {
  struct Case {
    const char* name;
    std::function<int64_t(int64_t, int64_t)> limit_fn;
    int64_t below, at;
  } cases[] = {
      {"quota", nullptr, 999, 1000},
      {"limit function", [](int64_t, int64_t q) { return q / 2; }, 499, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    be_->plans[7] = MakePlan(1, 1000);
    Options o;
    o.LimitFn = c.limit_fn;
    auto m = Make(o);
    Load(*m, 7);
    m->RefreshUsage(7, c.below, 0);
    EXPECT_FALSE(RunCo(io_, m->QuotaExceeded(Context(), 7)));
    m->RefreshUsage(7, c.at, 0);
    EXPECT_TRUE(RunCo(io_, m->QuotaExceeded(Context(), 7)));
  }
  // Notices follow the plan's quota, not the block point: at 500 of 1000
  // nothing was due.
  EXPECT_TRUE(Codes().empty());
}

// A user far over quota whose meter state is cold is refused at once:
// nothing loaded means load first, for the limits and the month usage alike.
TEST_F(MeterTest, QuotaExceededLoadsAColdUserFirst) {
  struct Case {
    const char* name;
    std::function<void(Meter&)> chill;
  } cases[] = {
      {"first sight", [](Meter&) {}},
      {"pruned after 30 idle minutes",
       [this](Meter& m) {
         Load(m, 7);
         ASSERT_FALSE(FlushNow(m));
         clock_.Advance(31min);
         ASSERT_FALSE(FlushNow(m));
         ASSERT_EQ(m.UserCount(), 0u);
       }},
      {"after InvalidateUser",
       [this](Meter& m) {
         Load(m, 7);
         m.InvalidateUser(7);
       }},
      {"after InvalidatePlan",
       [this](Meter& m) {
         Load(m, 7);
         m.InvalidatePlan(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kMidJanuary);
    be_->plans[7] = MakePlan(1, 1000);
    be_->booked[{7, MonthIndex(kMidJanuary)}] = MonthBytes{900, 600};
    auto m = Make();
    c.chill(*m);
    int plan_calls = be_->planCalls;
    EXPECT_TRUE(RunCo(io_, m->QuotaExceeded(Context(), 7)));
    EXPECT_EQ(be_->planCalls, plan_calls + 1);
    // Another user of the same plan far below its quota still gets through.
    be_->plans[8] = MakePlan(1, 1000);
    EXPECT_FALSE(RunCo(io_, m->QuotaExceeded(Context(), 8)));
  }
}

// A tunnel's handle on its user: the quota check loads a cold or
// invalidated user first like the call by id, answers at once (no wait)
// only while its limits and month usage are loaded and fresh, requests are
// booked at the flush, and a held handle keeps the idle user from pruning.
TEST_F(MeterTest, AUserHandleChecksAndCountsLikeTheCallsByID) {
  clock_.Set(kMidJanuary);
  be_->plans[7] = MakePlan(1, 1000);
  be_->booked[{7, MonthIndex(kMidJanuary)}] = MonthBytes{900, 600};
  auto m = Make();
  auto h = m->ForUser(7);
  bool over = false;
  EXPECT_FALSE(h->QuotaExceededNow(&over));  // cold: must be awaited
  int plan_calls = be_->planCalls;
  EXPECT_TRUE(RunCo(io_, h->QuotaExceeded(Context())));
  EXPECT_EQ(be_->planCalls, plan_calls + 1);
  EXPECT_TRUE(RunCo(io_, h->QuotaExceeded(Context())));
  EXPECT_EQ(be_->planCalls, plan_calls + 1);  // warm: no load
  ASSERT_TRUE(h->QuotaExceededNow(&over));
  EXPECT_TRUE(over);
  // Month usage older than its freshness: awaited again, then at once.
  clock_.Advance(11s);
  EXPECT_FALSE(h->QuotaExceededNow(&over));
  EXPECT_TRUE(RunCo(io_, h->QuotaExceeded(Context())));
  ASSERT_TRUE(h->QuotaExceededNow(&over));
  EXPECT_TRUE(over);
  be_->plans[7] = MakePlan(1, 10'000);
  m->InvalidateUser(7);
  EXPECT_FALSE(h->QuotaExceededNow(&over));  // invalidated: must be awaited
  EXPECT_FALSE(RunCo(io_, h->QuotaExceeded(Context())));
  EXPECT_EQ(be_->planCalls, plan_calls + 2);
  over = true;
  ASSERT_TRUE(h->QuotaExceededNow(&over));
  EXPECT_FALSE(over);
  for (int i = 0; i < 3; ++i) h->AddRequest();
  m->AddRequest(7);
  ASSERT_FALSE(FlushNow(*m));
  ASSERT_EQ(be_->added.size(), 1u);
  EXPECT_EQ(be_->added[0].Requests, 4);
  // Into February, past January's notice, idle for a month.
  clock_.Advance(31 * 24h);
  ASSERT_FALSE(FlushNow(*m));
  EXPECT_EQ(m->UserCount(), 1u);
  h.reset();
  clock_.Advance(31min);
  ASSERT_FALSE(FlushNow(*m));
  EXPECT_EQ(m->UserCount(), 0u);
}

// The quick answer of a warm handle follows every change of the user's
// limits: dropped limits (a plan edited) must be awaited again, expired
// ones answer as they stand while the new ones load and then give way to
// them, and a limit function's answer holds from the next request on, with
// no new limits at all. The user has used 1500 bytes of January.
TEST_F(MeterTest, AUserHandlesQuickAnswerFollowsEveryChangeOfItsLimits) {
  std::atomic<int64_t> limit{2000};
  struct Case {
    const char* name;
    bool limit_fn;
    bool over_before;
    std::function<void(Meter&)> change;
    std::optional<bool> at_once;  // the quick answer right after; none: to be awaited
    bool over_after;              // once the change has been taken up
  } cases[] = {
      {"plan invalidated", false, true,
       [this](Meter& m) {
         be_->plans[7] = MakePlan(1, 10'000);
         m.InvalidatePlan(1);
       },
       std::nullopt, false},
      {"limits expired", false, true,
       [this](Meter& m) {
         be_->plans[7] = MakePlan(1, 10'000);
         clock_.Advance(61s);
         m.RefreshUsage(7, 900, 600);  // the month usage stays fresh
       },
       true, false},
      {"limit function lowered", true, false, [&limit](Meter&) { limit = 1000; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kMidJanuary);
    limit = 2000;
    be_->plans[7] = MakePlan(1, 1000);
    be_->booked[{7, MonthIndex(kMidJanuary)}] = MonthBytes{900, 600};
    Options o;
    if (c.limit_fn) o.LimitFn = [&limit](int64_t, int64_t) { return limit.load(); };
    auto m = Make(o);
    auto h = m->ForUser(7);
    EXPECT_EQ(RunCo(io_, h->QuotaExceeded(Context())), c.over_before);
    bool over = !c.over_before;
    ASSERT_TRUE(h->QuotaExceededNow(&over));
    EXPECT_EQ(over, c.over_before);
    c.change(*m);
    over = !c.at_once.value_or(false);
    EXPECT_EQ(h->QuotaExceededNow(&over), c.at_once.has_value());
    if (c.at_once) EXPECT_EQ(over, *c.at_once);
    testing::Drain(io_);
    EXPECT_EQ(RunCo(io_, h->QuotaExceeded(Context())), c.over_after);
    over = !c.over_after;
    ASSERT_TRUE(h->QuotaExceededNow(&over));
    EXPECT_EQ(over, c.over_after);
  }
}

// The handshake and the allocation ask only for the plan: no month usage is
// read for them.
TEST_F(MeterTest, UserPlanReadsOnlyTheLimits) {
  be_->plans[7] = MakePlan(1, 1000);
  auto m = Make();
  for (int i = 0; i < 3; ++i) {
    auto r = RunCo(io_, m->UserPlan(Context(), 7));
    ASSERT_TRUE(r.ok()) << r.error();
    clock_.Advance(61s);
  }
  testing::Drain(io_);
  EXPECT_EQ(be_->planCalls, 3);
  EXPECT_EQ(be_->usageCalls, 0);
}

TEST_F(MeterTest, UserPlanErrorsAndCache) {
  auto m = Make();
  Context bg;
  // Unknown user: not found, cached for 60 s.
  auto r = RunCo(io_, m->UserPlan(bg, 9));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), store::ErrNotFound));
  EXPECT_EQ(r.error().Message(), "meter: user 9: store: not found");
  be_->plans[9] = MakePlan(1, 0);
  r = RunCo(io_, m->UserPlan(bg, 9));
  EXPECT_FALSE(r.ok());
  clock_.Advance(61s);
  r = RunCo(io_, m->UserPlan(bg, 9));
  ASSERT_TRUE(r.ok()) << r.error();

  // A failing backend keeps the last good plan (retried after 5 s).
  be_->planErr = Error::New("db down");
  clock_.Advance(61s);
  r = RunCo(io_, m->UserPlan(bg, 9));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, 1);
  // A user without a good plan gets the loading error.
  r = RunCo(io_, m->UserPlan(bg, 10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "meter: loading plan of user 10: db down");
  // The zero user never reaches the backend.
  int before = be_->planCalls;
  r = RunCo(io_, m->UserPlan(bg, 0));
  EXPECT_TRUE(Is(r.error(), store::ErrNotFound));
  EXPECT_EQ(be_->planCalls, before);
}

TEST_F(MeterTest, InvalidatePlanDuringLoadDiscardsIt) {
  be_->plans[7] = MakePlan(1, 1000);
  be_->planGate = Event::Make();
  auto m = Make();
  std::optional<Result<store::Plan>> got;
  Context bg;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { got.emplace(co_await m->UserPlan(bg, 7)); },
      asio::detached);
  io_.restart();
  while (be_->planCalls == 0) io_.run_one();
  // The plan changes while its load runs: the running load is discarded.
  be_->plans[7] = MakePlan(1, 5000);
  m->InvalidatePlan(1);
  be_->planGate->fire();
  while (!got) io_.run_one();
  ASSERT_TRUE(got->ok());
  EXPECT_EQ((*got)->BandwidthMonthlyBytes, 5000);
  EXPECT_EQ(be_->planCalls, 2);
}

TEST_F(MeterTest, ThrottleKeptForTheSameRateReplacedForAnother) {
  be_->plans[7] = MakePlan(1, 0, 1000000);
  auto m = Make();
  Load(*m, 7);
  UserPtr us = m->impl()->find(7);
  auto thr = us->lim.load()->thr;
  ASSERT_TRUE(thr);
  EXPECT_EQ(thr->burst, 1000000);

  be_->plans[7] = MakePlan(2, 123, 1000000);  // same rate, new plan
  clock_.Advance(61s);
  Load(*m, 7);
  EXPECT_EQ(us->lim.load()->thr, thr);
  EXPECT_FALSE(thr->retired.ctx.Done());

  struct Case {
    int64_t rate;
    int burst;
  } cases[] = {{10000, 65536}, {2147483648, 1073741824}};
  for (const Case& c : cases) {
    be_->plans[7] = MakePlan(3, 0, c.rate);
    clock_.Advance(61s);
    Load(*m, 7);
    auto now = us->lim.load()->thr;
    ASSERT_TRUE(now);
    EXPECT_NE(now, thr);
    EXPECT_TRUE(thr->retired.ctx.Done());
    EXPECT_EQ(now->burst, c.burst);
    thr = now;
  }
  // A plan without a rate retires the bucket.
  be_->plans[7] = MakePlan(4, 0, 0);
  clock_.Advance(61s);
  Load(*m, 7);
  EXPECT_FALSE(us->lim.load()->thr);
  EXPECT_TRUE(thr->retired.ctx.Done());
}

TEST_F(MeterTest, MonthUsageIsCountedPlusBooked) {
  be_->booked[{7, MonthIndex(kMidJanuary)}] = MonthBytes{100, 200};
  auto m = Make();
  auto mu = RunCo(io_, m->MonthUsage(7));
  EXPECT_EQ(mu.In, 100);
  EXPECT_EQ(mu.Out, 200);
  // A failing read keeps the known base and is retried after 5 s.
  be_->usageErr = Error::New("down");
  clock_.Advance(11s);
  int calls = be_->usageCalls;
  mu = RunCo(io_, m->MonthUsage(7));
  EXPECT_EQ(mu.In, 100);
  EXPECT_EQ(be_->usageCalls, calls + 1);
  clock_.Advance(2s);
  mu = RunCo(io_, m->MonthUsage(7));
  EXPECT_EQ(be_->usageCalls, calls + 1);
  clock_.Advance(4s);
  mu = RunCo(io_, m->MonthUsage(7));
  EXPECT_EQ(be_->usageCalls, calls + 2);
}

TEST_F(MeterTest, FlushKeepsCountersWhenTheBackendFails) {
  auto m = Make();
  for (int i = 0; i < 3; ++i) m->AddRequest(7);
  be_->addErr = Error::New("disk full");
  Error e = FlushNow(*m);
  EXPECT_EQ(e.Message(), "meter: flushing usage of 1 users: disk full");
  m->AddRequest(7);
  be_->addErr = Error();
  clock_.Advance(24h);
  ASSERT_FALSE(FlushNow(*m));
  ASSERT_EQ(be_->added.size(), 1u);
  EXPECT_EQ(be_->added[0].Requests, 4);
  EXPECT_EQ(be_->added[0].Day, "2026-01-16");
  // Nothing new: no backend call.
  int calls = be_->addCalls;
  ASSERT_FALSE(FlushNow(*m));
  EXPECT_EQ(be_->addCalls, calls);
}

TEST_F(MeterTest, PruneForgetsIdleUsersOnly) {
  auto m = Make();
  m->AddRequest(1);
  m->AddRequest(2);
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto held = m->WrapPublicConn(3, pair.first, nullptr);
  ASSERT_FALSE(FlushNow(*m));
  clock_.Advance(29min);
  ASSERT_FALSE(FlushNow(*m));
  EXPECT_EQ(m->UserCount(), 3u);
  clock_.Advance(1min);
  ASSERT_FALSE(FlushNow(*m));
  EXPECT_EQ(m->UserCount(), 1u);  // the user with an open connection stays
  held->Close();
  pair.second->Close();
}

TEST_F(MeterTest, UserWithANoticeThisMonthIsKept) {
  be_->plans[7] = MakePlan(1, 1000);
  auto m = Make();
  Load(*m, 7);
  m->RefreshUsage(7, 900, 0);
  clock_.Advance(31min);
  ASSERT_FALSE(FlushNow(*m));
  EXPECT_EQ(m->UserCount(), 1u);
  m->RefreshUsage(7, 950, 0);
  EXPECT_EQ(Codes(), std::vector<std::string>{"bandwidth_80"});
}

TEST_F(MeterTest, StartAndCloseFlush) {
  Options o;
  o.FlushInterval = 10ms;
  auto m = Make(o);
  m->AddRequest(5);
  Context bg;
  m->Start(bg);
  Error e = RunCo(io_, m->Close());
  EXPECT_FALSE(e);
  ASSERT_FALSE(be_->added.empty());
  EXPECT_EQ(be_->added[0].Requests, 1);
  // Start after Close does nothing; Close again flushes again.
  m->Start(bg);
  m->AddRequest(5);
  EXPECT_FALSE(RunCo(io_, m->Close()));
  int64_t total = 0;
  for (auto& r : be_->added) total += r.Requests;
  EXPECT_EQ(total, 2);
}

TEST_F(MeterTest, NotifyPanicIsContained) {
  auto logs = std::make_shared<log::MemorySink>();
  Options o;
  o.NotifyFn = [](int64_t, proto::Notice) { throw std::runtime_error("boom"); };
  be_->plans[7] = MakePlan(1, 1000);
  o.Now = &clock_;
  o.Executor = io_.get_executor();
  o.Logger = log::Logger(logs, log::Options{});
  auto m = NewWithBackend(be_, o);
  Load(*m, 7);
  m->RefreshUsage(7, 1000, 0);
  testing::Drain(io_);
  EXPECT_THAT(logs->Contents(), ::testing::HasSubstr("meter: notify callback panicked"));
  EXPECT_THAT(logs->Contents(), ::testing::HasSubstr("panic=boom"));
}

// Bytes counted through real connections, flushed into a real SQLite file
// through the store-backed backend while the flushes fail at first or are cut
// by their time limit at random moments: the booked rows equal the bytes.
TEST(MeterStoreTest, RowsEqualCountedBytesDespiteAbandonedFlushes) {
  store::testing::TempDir dir;
  auto st = store::Open(dir.file("q.db"));
  ASSERT_TRUE(st.ok()) << st.error();
  std::shared_ptr<store::Store> s = *st;
  store::User u;
  u.Email = "meter@example.com";
  ASSERT_FALSE(s->CreateUser(Context(), u));

  asio::io_context io;
  Options o;
  o.Executor = io.get_executor();
  o.Logger = log::Logger::Discard();
  auto m = NewWithBackend(StoreBackend(s, "srv_main"), o);

  std::mt19937 rng(42);
  int64_t want_in = 0, want_out = 0;
  int abandoned = 0;
  for (int round = 0; round < 20; ++round) {
    auto pair = platform::TCPStreamPair(io.get_executor());
    auto pub = m->WrapPublicConn(u.ID, pair.first, nullptr);
    std::string out(1000 + round * 37, 'o');
    std::string in(500 + round * 11, 'i');
    std::string sink(out.size(), 0), got(in.size(), 0);
    auto exchange = [&]() -> asio::awaitable<int> {
      platform::AsyncStream a(pub), b(pair.second);
      co_await asio::async_write(a, asio::buffer(out), asio::use_awaitable);
      co_await asio::async_read(b, asio::buffer(sink), asio::use_awaitable);
      co_await asio::async_write(b, asio::buffer(in), asio::use_awaitable);
      co_await asio::async_read(a, asio::buffer(got), asio::use_awaitable);
      co_return 0;
    };
    testing::RunCo(io, exchange());
    pub->Close();
    pair.second->Close();
    want_out += static_cast<int64_t>(out.size());
    want_in += static_cast<int64_t>(in.size());
    // A flush under a random, often too short, time limit.
    // The first two limits have run out before the flush starts.
    auto limit = round < 2 ? std::chrono::microseconds(0)
                           : std::chrono::microseconds(
                                 std::uniform_int_distribution<int>(0, 3000)(rng));
    auto [ctx, cancel] = WithTimeout(Context(), limit);
    Error e = testing::RunCo(io, m->Flush(ctx));
    cancel();
    if (e) ++abandoned;
  }
  // Then flushes without a limit until everything is booked.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(testing::RunCo(io, m->Flush(Context())));
  auto total = s->MonthUsage(Context(), u.ID, SystemClock().Now());
  ASSERT_TRUE(total.ok()) << total.error();
  EXPECT_EQ(total->BytesIn, want_in);
  EXPECT_EQ(total->BytesOut, want_out);
  auto mu = testing::RunCo(io, m->MonthUsage(u.ID));
  EXPECT_EQ(mu.In, want_in);
  EXPECT_EQ(mu.Out, want_out);
  EXPECT_GE(abandoned, 2);
  EXPECT_FALSE(s->Close());
}

}  // namespace
}  // namespace qv::meter
