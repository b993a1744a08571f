// Usage accounting on the control server: the nodes' epochs and batches
// (booked once, held back, refused), plausibility, skips and recreated
// epochs, the month aggregates with their load, refresh and shares, the
// pushes of totals and the own edge's meter backend. A real hub on a real
// SQLite file with a fake clock.
#include "internal/server/cluster/usage/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Time At(int y, unsigned m, unsigned d, int hour = 12) {
  using namespace std::chrono;
  return Time(sys_days(year{y} / month{m} / day{d}) + hours(hour));
}

std::pair<int64_t, int64_t> Pair(int64_t a, int64_t b) { return {a, b}; }

std::string Epoch(int i) { return fmt::format("epoch_{:04d}", i); }

cp::Frame FrameOf(std::string_view type, const auto& body) {
  cp::Frame f;
  f.Type = std::string(type);
  f.ID = 1;
  f.Body.bytes = *json::Marshal(body);
  return f;
}

cp::UsageRow Row(int64_t user, std::string day, int64_t in, int64_t out = 0) {
  return cp::UsageRow{user, std::move(day), in, out, 1};
}

cp::UsageReport Report(std::string epoch, uint64_t seq, std::vector<cp::UsageRow> rows) {
  cp::UsageReport r;
  r.Epoch = std::move(epoch);
  r.Seq = seq;
  r.Rows = std::move(rows);
  return r;
}

TEST(UsageKeysTest, MonthKeysAndThePreviousMonthStart) {
  EXPECT_EQ(monthKey(At(2026, 3, 1, 0)), "2026-03");
  EXPECT_EQ(prevMonthStart(At(2026, 3, 1, 0)), At(2026, 2, 1, 0));
  EXPECT_EQ(prevMonthStart(At(2026, 1, 31, 23)), At(2025, 12, 1, 0));
  EXPECT_TRUE(validEpochID("abcd-_09"));
  EXPECT_FALSE(validEpochID("short"));
  EXPECT_FALSE(validEpochID("has space in it"));
  EXPECT_FALSE(validEpochID(std::string(65, 'a')));
}

TEST(UsageKeysTest, RefreshBackOffDoublesToSixteenThenThirty) {
  std::vector<std::chrono::nanoseconds> got;
  for (int a = 1; a <= 7; ++a) got.push_back(refreshDelay(a));
  EXPECT_THAT(got, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
}

class UsageTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    extensions_ = {installParts};
    clock_.Set(At(2026, 3, 15));
  }
  void Start() {
    StartHub(&clock_);
    ASSERT_NE(partsOf(*hub_), nullptr);
  }
  usageState& usage() { return *partsOf(*hub_)->usage; }

  // An edge row last seen at the fake clock's now.
  std::string Node(const std::string& name) {
    store::Server s;
    s.Name = name;
    s.Role = "edge";
    s.Host = name + ".example.net";
    s.LastSeenAt = clock_.Now();
    Error e = st_->CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    if (hub_) {
      Error r = RunCo(hub_->reloadServersQuiet());
      EXPECT_FALSE(r) << r;
    }
    return s.ID;
  }
  // An open session of the user on the server since start.
  void Session(const std::string& server, int64_t user, Time start, std::string id = "") {
    evSession s;
    s.ID = id.empty() ? fmt::format("ses_{}_{}", server, user) : id;
    s.ServerID = server;
    s.UserID = user;
    s.Start = start;
    s.Kind = "ticket";
    s.CredentialID = "cred_" + s.ID;
    ASSERT_FALSE(hub_->sessionEvidence().openLimited(0, 0, 0, s));
  }
  std::vector<cp::EpochAck> Hello(const std::string& server, std::vector<cp::SpoolEpoch> spool) {
    cp::HelloAck ack;
    ack.Usage = std::vector<cp::EpochAck>{};
    Error e = RunCo(usage().hello(ctx_, server, std::move(spool), ack));
    EXPECT_FALSE(e) << e;
    return *ack.Usage;
  }
  usageAnswer Send(const std::string& server, const cp::UsageReport& r) {
    return RunCo(usage().report(ctx_, server, FrameOf("usage_report", r)));
  }
  usageAnswer Skip(const std::string& server, std::string epoch, uint64_t to) {
    cp::UsageSkip s{std::move(epoch), to, "spool rotated"};
    return RunCo(usage().skip(ctx_, server, FrameOf("usage_skip", s)));
  }
  store::UsageTotals Booked(int64_t user, Time at) {
    auto t = st_->MonthUsage(ctx_, user, at);
    EXPECT_TRUE(t.ok()) << t.error();
    return t.ok() ? *t : store::UsageTotals{};
  }
  std::vector<store::QuarantinedUsage> Held(const std::string& server) {
    auto q = st_->ListQuarantinedUsage(ctx_, server, 1000);
    EXPECT_TRUE(q.ok()) << q.error();
    return q.ok() ? *q : std::vector<store::QuarantinedUsage>{};
  }
  // A state of its own on this hub, not loaded and not started.
  std::shared_ptr<usageState> Fresh() {
    auto p = partsOf(*hub_)->shared_from_this();
    return std::make_shared<usageState>(hub_, p);
  }

  FakeClock clock_;
};

TEST_F(UsageTest, HelloKeepsSixteenEpochsUnacknowledgedFirstAndDropsMalformedOnes) {
  Start();
  std::string node = Node("edge-a");
  std::vector<cp::SpoolEpoch> spool;
  for (int i = 0; i < 20; ++i) {
    bool open = i == 14 || i == 16 || i == 19;  // batches not yet acknowledged
    spool.push_back(cp::SpoolEpoch{Epoch(i), 1, open ? 3u : 5u, open ? 6u : 6u});
  }
  // Malformed ones never count.
  spool.push_back(cp::SpoolEpoch{"bad id!", 1, 0, 1});
  spool.push_back(cp::SpoolEpoch{Epoch(3), 1, 0, 9});  // a second entry of one ID
  spool.push_back(cp::SpoolEpoch{"first_too_big", kMaxUsageSeq + 1, 0, 1});
  spool.push_back(cp::SpoolEpoch{"acked_too_big", 1, kMaxUsageSeq + 1, 1});
  spool.push_back(cp::SpoolEpoch{"next_too_big", 1, 0, kMaxUsageSeq + 2});
  auto acks = Hello(node, spool);
  std::vector<std::string> got;
  for (const auto& a : acks) got.push_back(a.Epoch);
  std::vector<std::string> want;
  for (int i = 0; i < 13; ++i) want.push_back(Epoch(i));
  for (int i : {14, 16, 19}) want.push_back(Epoch(i));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // New epochs start at first_seq - 1; the known set is what the store said.
  for (const auto& a : acks) EXPECT_EQ(a.AppliedSeq, 0u) << a.Epoch;
  EXPECT_EQ(usage().appliedOf(node).size(), 16u);
  EXPECT_FALSE(usage().knownEpoch(node, Epoch(15)));
  EXPECT_TRUE(usage().knownEpoch(node, Epoch(19)));
  // next_seq of exactly 2^53 + 1 is allowed.
  auto edge = Hello(node, {cp::SpoolEpoch{"edge_of_range", 1, 0, kMaxUsageSeq + 1}});
  ASSERT_EQ(edge.size(), 1u);
  // The node no longer announces the others: they are forgotten for it.
  EXPECT_FALSE(usage().knownEpoch(node, Epoch(0)));
}

TEST_F(UsageTest, TheSixtyFifthNewEpochOfADayIsRefusedWithAnAnomaly) {
  Start();
  std::string node = Node("edge-a");
  // Four hellos of sixteen new epochs each: 64 in one day.
  for (int round = 0; round < 4; ++round) {
    std::vector<cp::SpoolEpoch> spool;
    for (int i = 0; i < 16; ++i) spool.push_back(cp::SpoolEpoch{Epoch(round * 16 + i), 1, 0, 1});
    EXPECT_EQ(Hello(node, spool).size(), 16u);
  }
  EXPECT_EQ(usage().newEpochCount(node), 64u);
  clock_.Advance(1h);
  auto acks = Hello(node, {cp::SpoolEpoch{Epoch(63), 1, 0, 1}, cp::SpoolEpoch{Epoch(64), 1, 0, 1}});
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Epoch, Epoch(63));
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("The node announced more new usage epochs than 64 per day; 1 were not "
                        "accepted (their batches stay on the node)."));
  auto refused = Send(node, Report(Epoch(64), 1, {}));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->Code, "invalid");
  EXPECT_EQ(refused.err->Message, "usage_report: unknown epoch (send hello first)");
  // A day after the first of them, room again.
  clock_.Advance(24h);
  acks = Hello(node, {cp::SpoolEpoch{Epoch(64), 1, 0, 1}});
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(usage().newEpochCount(node), 1u);
}

TEST_F(UsageTest, ReportBoundsOfSequenceRowsAndRowValues) {
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("a@example.com");
  Session(node, user, clock_.Now() - 2h);
  Hello(node, {cp::SpoolEpoch{"epoch_main", 1, 0, 1}});
  auto rows = [&](size_t n) {
    std::vector<cp::UsageRow> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Row(user, "2026-03-15", 1));
    return out;
  };
  struct Case {
    std::string name;
    cp::UsageReport report;
    std::string err;  // empty: acknowledged
  };
  std::vector<Case> cases = {
      {"seq 0", Report("epoch_main", 0, rows(1)), "usage_report: seq or row count out of range"},
      {"seq 2^53+1", Report("epoch_main", kMaxUsageSeq + 1, rows(1)),
       "usage_report: seq or row count out of range"},
      {"5,001 rows", Report("epoch_main", 1, rows(5001)),
       "usage_report: seq or row count out of range"},
      {"user 0", Report("epoch_main", 1, {Row(0, "2026-03-15", 1)}), "usage_report: invalid row"},
      {"negative", Report("epoch_main", 1, {Row(user, "2026-03-15", -1)}),
       "usage_report: invalid row"},
      {"above 2^50", Report("epoch_main", 1, {Row(user, "2026-03-15", kMaxUsageCounter + 1)}),
       "usage_report: invalid row"},
      {"no date", Report("epoch_main", 1, {Row(user, "2026-02-30", 1)}),
       "usage_report: invalid day"},
      {"short day", Report("epoch_main", 1, {Row(user, "2026-3-15", 1)}),
       "usage_report: invalid day"},
      {"unknown epoch", Report("epoch_other", 1, rows(1)),
       "usage_report: unknown epoch (send hello first)"},
      {"5,000 rows", Report("epoch_main", 1, rows(5000)), ""},
      // Applied is 1 now: 2^53 is in range and only a gap.
      {"seq 2^53", Report("epoch_main", kMaxUsageSeq, rows(1)), ""},
  };
  for (const auto& c : cases) {
    auto a = Send(node, c.report);
    if (c.err.empty()) {
      EXPECT_FALSE(a.err) << c.name << ": " << a.err->Message;
    } else {
      ASSERT_TRUE(a.err) << c.name;
      EXPECT_EQ(a.err->Code, "invalid") << c.name;
      EXPECT_EQ(a.err->Message, c.err) << c.name;
    }
  }
  // The 5,000 rows were one user's day: merged into one booked row.
  EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 5000);
  auto gap = Send(node, Report("epoch_main", kMaxUsageSeq, rows(1)));
  ASSERT_FALSE(gap.err);
  EXPECT_TRUE(gap.ack.Gap);
  EXPECT_EQ(gap.ack.AppliedSeq, 1u);
  EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 5000);
}

TEST_F(UsageTest, DaysAreClassifiedInUTC) {
  clock_.Set(At(2026, 3, 15, 23));
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("a@example.com");
  int64_t stranger = User("b@example.com");
  Session(node, user, At(2026, 2, 1, 1));
  Hello(node, {cp::SpoolEpoch{"epoch_main", 1, 0, 1}});
  auto a = Send(node, Report("epoch_main", 1,
                             {Row(user, "2026-03-17", 100),  // the day after tomorrow
                              Row(user, "2026-03-16", 10),   // tomorrow keeps its day
                              Row(user, "2026-02-01", 7),    // first day of the previous month
                              Row(user, "2026-01-31", 5),    // before it: too old
                              Row(stranger, "2026-03-15", 3)}));
  ASSERT_FALSE(a.err) << a.err->Message;
  EXPECT_EQ(a.ack.AppliedSeq, 1u);
  EXPECT_EQ(a.ack.Quarantined, 2);
  EXPECT_EQ(Booked(user, At(2026, 3, 15)).BytesIn, 110);
  EXPECT_EQ(Booked(user, At(2026, 2, 15)).BytesIn, 7);
  EXPECT_EQ(Booked(stranger, At(2026, 3, 15)).BytesIn, 0);
  auto held = Held(node);
  ASSERT_EQ(held.size(), 2u);
  std::map<std::string, std::string> reasons;
  for (const auto& q : held) reasons[q.Day] = q.Reason;
  EXPECT_EQ(reasons["2026-01-31"], "too_old");
  EXPECT_EQ(reasons["2026-03-15"], "no_session");
  EXPECT_THAT(logs_->Contents(), HasSubstr("usage_quarantined"));
  // The totals of both users of the batch, ascending, with the month's sums.
  ASSERT_EQ(a.ack.Totals->size(), 2u);
  EXPECT_EQ((*a.ack.Totals)[0].UserID, user);
  EXPECT_EQ((*a.ack.Totals)[0].BytesIn, 110);
  EXPECT_EQ((*a.ack.Totals)[0].Month, "2026-03");
  // A future day is logged once an hour per node.
  ASSERT_FALSE(Send(node, Report("epoch_main", 2, {Row(user, "2026-03-20", 1)})).err);
  auto lines = logs_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("future day; booked today") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(Booked(user, At(2026, 3, 15)).BytesIn, 111);
}

TEST_F(UsageTest, PlausibilityAllowsWhatTheLinkCarriedSinceTheSeed) {
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("a@example.com");
  Session(node, user, clock_.Now() - 2h);
  // Seeded 600 s ago (last seen now, minus ten minutes): 600 s of credit and
  // 60 s of slack at 1.25e9 bytes/s. Rows of every reason count.
  struct Case {
    int64_t extra;
    bool booked;
  };
  uint64_t seq = 0;
  for (Case c : {Case{0, true}, Case{1, false}}) {
    usage().forgetServer(node);
    Hello(node, {cp::SpoolEpoch{"epoch_main", seq + 1, seq, seq + 1}});
    ASSERT_TRUE(usage().bucket(node));
    EXPECT_EQ(usage().bucket(node)->at, clock_.Now() - 600s);
    ++seq;
    auto a = Send(node, Report("epoch_main", seq,
                               {Row(user, "2026-03-15", 800'000'000'000 + c.extra),
                                Row(user, "2026-01-01", 25'000'000'000)}));
    ASSERT_FALSE(a.err) << a.err->Message;
    EXPECT_EQ(a.ack.AppliedSeq, seq);
  }
  EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 800'000'000'000);
  std::map<std::string, int> reasons;
  for (const auto& q : Held(node)) ++reasons[q.Reason];
  EXPECT_EQ(reasons["implausible"], 1);
  EXPECT_EQ(reasons["too_old"], 2);
}

TEST_F(UsageTest, DuplicatesAndGapsBookNothingAndGiveTheReservationBack) {
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("a@example.com");
  Session(node, user, clock_.Now() - 2h);
  Hello(node, {cp::SpoolEpoch{"epoch_main", 1, 0, 1}});
  auto report = Report("epoch_main", 1, {Row(user, "2026-03-15", 12'500'000'000)});
  ASSERT_FALSE(Send(node, report).err);
  double credit = usage().bucket(node)->credit;
  uint64_t v = usage().version(user);
  auto dup = Send(node, report);
  ASSERT_FALSE(dup.err);
  EXPECT_TRUE(dup.ack.Duplicate);
  EXPECT_EQ(dup.ack.AppliedSeq, 1u);
  EXPECT_DOUBLE_EQ(usage().bucket(node)->credit, credit);
  EXPECT_EQ(usage().version(user), v);
  auto gap = Send(node, Report("epoch_main", 3, {Row(user, "2026-03-15", 12'500'000'000)}));
  ASSERT_FALSE(gap.err);
  EXPECT_TRUE(gap.ack.Gap);
  EXPECT_DOUBLE_EQ(usage().bucket(node)->credit, credit);
  EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 12'500'000'000);
  // The JSON leaves the flags out when false.
  auto text = json::Marshal(Send(node, Report("epoch_main", 2, {})).ack);
  EXPECT_THAT(*text, Not(HasSubstr("duplicate")));
  EXPECT_THAT(*text, HasSubstr("\"as_of\":[{\"epoch\":\"epoch_main\",\"applied_seq\":2}]"));
}

TEST_F(UsageTest, SkipsMoveTheEpochForwardOnlyAndReportLostBatches) {
  Start();
  std::string node = Node("edge-a");
  Hello(node, {cp::SpoolEpoch{"epoch_main", 2, 1, 4}});  // created at applied 1
  auto same = Skip(node, "epoch_main", 1);
  ASSERT_FALSE(same.err);
  EXPECT_EQ(same.ack.AppliedSeq, 1u);
  EXPECT_THAT(logs_->Contents(), Not(HasSubstr("usage_lost")));
  auto lost = Skip(node, "epoch_main", 5);
  ASSERT_FALSE(lost.err);
  EXPECT_EQ(lost.ack.AppliedSeq, 5u);
  ASSERT_TRUE(lost.ack.Totals);
  EXPECT_TRUE(lost.ack.Totals->empty());
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("The node no longer had usage batches 2 to 5 of epoch epoch_main; they "
                        "were skipped."));
  EXPECT_EQ(usage().appliedOf(node)["epoch_main"], 5u);
  for (auto [epoch, to] : std::vector<std::pair<std::string, uint64_t>>{
           {"epoch_main", 0}, {"epoch_main", kMaxUsageSeq + 1}, {"epoch_nope", 3}}) {
    auto bad = Skip(node, epoch, to);
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err->Message, "usage_skip: unknown epoch or seq out of range");
  }
}

TEST_F(UsageTest, AnEpochPrunedFromTheDatabaseIsRecreatedAndTheBatchApplied) {
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("a@example.com");
  Session(node, user, clock_.Now() - 2h);
  Hello(node, {cp::SpoolEpoch{"epoch_main", 1, 0, 1}});
  ASSERT_FALSE(Send(node, Report("epoch_main", 1, {Row(user, "2026-03-15", 10)})).err);
  auto pruned = st_->PruneUsageEpochs(ctx_, Time::FromUnix(4'000'000'000));
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  ASSERT_EQ(*pruned, 1);
  auto a = Send(node, Report("epoch_main", 2, {Row(user, "2026-03-15", 5)}));
  ASSERT_FALSE(a.err) << a.err->Message;
  EXPECT_EQ(a.ack.AppliedSeq, 2u);
  EXPECT_FALSE(a.ack.Gap);
  EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 15);
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("Usage epoch epoch_main of the connected node was missing from the "
                        "database (deleted or pruned); it was recreated at batch 1."));
}

class UsageLoadUnderSteadyWritesTest : public UsageTest {
 protected:
  // One booking of the control server's own edge, bracketed as every usage
  // write is; `slow` is how long the store takes with it.
  asio::awaitable<Error> Write(std::shared_ptr<usageState> u, int64_t user, int64_t bytes,
                               std::chrono::milliseconds slow) {
    std::vector<store::UsageDay> rows{store::UsageDay{user, "2026-03-10", bytes, 0, 1}};
    std::vector<int64_t> users{user};  // named: no temporary beside a co_await
    Error began = co_await u->beginWrite(ctx_, users);
    if (began) co_return began;
    auto st = st_;
    auto commit = [st, rows, slow] {
      std::this_thread::sleep_for(slow);
      return st->AddServerUsageBatch(Context(), kControlServerID, rows);
    };
    Error e = co_await Blocking(std::move(commit));
    u->endWrite({user}, e ? std::vector<store::UsageDay>{} : rows);
    co_return e;
  }
  template <class T>
  std::future<T> Spawn(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(TestRuntime()->executor()), std::move(op),
                          asio::use_future);
  }
};

// Nodes report every few seconds, so a read of two months of aggregates
// rarely fits between two writes: a load that refused to run beside them
// would never happen, and redemptions would go on without totals. The load
// holds new writes off for its read instead: under a 5 ms write every
// 100 ms and a 300 ms read it completes at once, no write begins while it
// reads, and every row counts once.
TEST_F(UsageLoadUnderSteadyWritesTest, ALoadCompletesInBoundedTimeAndCountsEachRowOnce) {
  Start();
  int64_t user = User("steady@example.com");
  auto u = Fresh();
  std::atomic<bool> reading{false};
  std::atomic<int> began_while_reading{0}, reads{0};
  auto real = u->reads.Aggregates;
  u->reads.Aggregates = [&, real](const Context& ctx, const std::vector<Time>& times) {
    reading = true;
    ++reads;
    std::this_thread::sleep_for(300ms);
    auto got = real(ctx, times);
    reading = false;
    return got;
  };
  std::atomic<bool> stop{false};
  auto writer = [&]() -> asio::awaitable<int> {
    int n = 0;
    Context bg;
    while (!stop.load()) {
      Error e = co_await Write(u, user, 10, 5ms);
      EXPECT_FALSE(e) << e;
      if (reading.load()) ++began_while_reading;  // its store call ran beside the read
      ++n;
      co_await Sleep(bg, 100ms);
    }
    co_return n;
  };
  auto writes = Spawn(writer());
  std::this_thread::sleep_for(250ms);
  auto t0 = std::chrono::steady_clock::now();
  Error e = RunCo(u->load(ctx_));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(e) << e;
  EXPECT_TRUE(u->isLoaded());
  EXPECT_LT(took, 2s);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(RunCo(u->load(ctx_)));
  stop = true;
  int n = writes.get();
  EXPECT_GE(n, 5);
  EXPECT_EQ(reads.load(), 1);  // once loaded, a load reads nothing
  EXPECT_EQ(began_while_reading.load(), 0);
  EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 10 * n);
  EXPECT_EQ(u->monthPair(user, clock_.Now()), (usagePair{10 * n, 0}));
}

// A write in flight when the load begins is waited for and counted once; a
// write that does not end within the load's time lets the load fail and the
// writes go on; a store failure leaves the aggregates unloaded.
TEST_F(UsageLoadUnderSteadyWritesTest, AWriteInFlightIsWaitedForAndFailuresLeaveItUnloaded) {
  Start();
  int64_t user = User("inflight@example.com");
  {
    auto u = Fresh();
    auto first = Spawn(Write(u, user, 1000, 400ms));
    std::this_thread::sleep_for(100ms);  // the write is under way: its store call sleeps first
    Error e = RunCo(u->load(ctx_));
    EXPECT_FALSE(e) << e;
    EXPECT_FALSE(first.get());
    EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 1000);
    EXPECT_EQ(u->monthPair(user, clock_.Now()), (usagePair{1000, 0}));
  }
  {
    // The write outlasts the load's time: the load gives up and lets go.
    auto u = Fresh();
    auto slow = Spawn(Write(u, user, 1, 600ms));
    std::this_thread::sleep_for(50ms);
    auto [lctx, cancel] = WithTimeout(ctx_, 100ms);
    Error e = RunCo(u->load(lctx));
    cancel();
    EXPECT_THAT(e.Message(), HasSubstr("usage writes still in flight for the aggregate load"));
    EXPECT_FALSE(u->isLoaded());
    EXPECT_FALSE(RunCo(Write(u, user, 1, 0ms)));  // not held off any more
    EXPECT_FALSE(slow.get());
    EXPECT_EQ(u->monthPair(user, clock_.Now()), std::nullopt) << "nothing held unloaded";
    ASSERT_FALSE(RunCo(u->load(ctx_)));
    EXPECT_EQ(u->monthPair(user, clock_.Now()), (usagePair{1002, 0}));
  }
  // A store failure leaves it unloaded.
  auto v = Fresh();
  v->reads.Aggregates = [](const Context&, const std::vector<Time>&) {
    return Result<store::UsageAggregateMap>(Error::New("disk on fire"));
  };
  Error e = RunCo(v->load(ctx_));
  EXPECT_EQ(e.Message(), "cluster: load usage aggregates: disk on fire");
  EXPECT_FALSE(v->isLoaded());
  EXPECT_FALSE(RunCo(Write(v, user, 1, 0ms)));
}

// Before the load there are no month totals to give: a redemption carries
// none (a record of nobody) and a usage acknowledgement lists none, instead
// of zeros that a node would read as "nothing used this month".
TEST_F(UsageLoadUnderSteadyWritesTest, RedemptionWhileUnloadedSendsNoTotals) {
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("unloaded@example.com");
  Session(node, user, clock_.Now() - 1h);
  ASSERT_FALSE(st_->AddServerUsageBatch(ctx_, kControlServerID,
                                        {store::UsageDay{user, "2026-03-10", 5000, 0, 1}}));
  auto u = Fresh();
  auto [t, acks] = u->redeemTotals(user, node);
  EXPECT_EQ(t, cp::UserTotals{});
  EXPECT_TRUE(acks.empty());
  cp::HelloAck hello;
  hello.Usage = std::vector<cp::EpochAck>{};
  ASSERT_FALSE(RunCo(u->hello(ctx_, node, {cp::SpoolEpoch{"epoch_main", 1, 0, 1}}, hello)));
  auto a = RunCo(u->report(ctx_, node,
                           FrameOf("usage_report", Report("epoch_main", 1,
                                                          {Row(user, "2026-03-15", 7)}))));
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.ack.AppliedSeq, 1u);
  ASSERT_TRUE(a.ack.Totals);
  EXPECT_TRUE(a.ack.Totals->empty());
  // Once loaded, the totals hold what the database holds.
  ASSERT_FALSE(RunCo(u->load(ctx_)));
  auto [loaded, acks2] = u->redeemTotals(user, node);
  EXPECT_EQ(loaded.UserID, user);
  EXPECT_EQ(loaded.BytesIn, 5007);
  EXPECT_NE(loaded.Version, 0u);
  EXPECT_THAT(acks2, ElementsAre(cp::EpochAck{"epoch_main", 1}));
}

TEST_F(UsageTest, ARefreshRetriesWithBackOffAndGivesUpWhileAWriteIsInFlight) {
  Start();
  auto u = Fresh();
  ASSERT_FALSE(RunCo(u->load(ctx_)));
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> slept;
  u->sleepFn = [&](Context, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
    std::lock_guard lk(mu);
    slept.push_back(d);
    co_return false;  // as if the hub stopped: nothing is queued again
  };
  ASSERT_FALSE(RunCo(u->beginWrite(ctx_, {7})));
  EXPECT_FALSE(RunCo(u->refreshUser(ctx_, 7)));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(slept, ElementsAre(50ms));
    slept.clear();
  }
  for (int i = 0; i < 6; ++i) u->retryRefresh(7);
  EXPECT_EQ(u->refreshFailures(7), 6);
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (slept.size() == 6 || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  std::sort(slept.begin(), slept.end());
  EXPECT_THAT(slept, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s));
  EXPECT_THAT(logs_->Contents(), HasSubstr("usage aggregate refresh did not complete; retrying"));
}

class UsageShareTest : public UsageTest {
 protected:
  int64_t PlanUser(const std::string& email, int64_t monthly) {
    store::Plan p;
    p.Slug = "p" + std::to_string(plans_++);
    p.Name = p.Slug;
    p.BandwidthMonthlyBytes = monthly;
    p.MaxTunnels = 5;
    EXPECT_FALSE(st_->CreatePlan(ctx_, p));
    int64_t id = User(email);
    EXPECT_FALSE(st_->SetUserPlan(ctx_, id, p.ID));
    return id;
  }
  int plans_ = 0;
};

TEST_F(UsageShareTest, SharesSplitTheRemainderOverTheUsersEdges) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  int64_t thirds = PlanUser("thirds@example.com", 10 * kGiB);
  int64_t unlimited = PlanUser("free@example.com", 0);
  int64_t spent = PlanUser("spent@example.com", 1000);
  ASSERT_FALSE(st_->AddServerUsageBatch(ctx_, kControlServerID,
                                        {store::UsageDay{spent, "2026-03-02", 600, 400, 1}}));
  Start();
  std::string a = Node("edge-a");
  std::string b = Node("edge-b");
  for (int64_t u : {thirds, unlimited, spent}) {
    Session(a, u, clock_.Now() - 1h);
    Session(b, u, clock_.Now() - 1h);
    Session(kControlServerID, u, clock_.Now() - 1h);  // counted through localUsers only
  }
  usage().setLocalUsers({thirds, unlimited, spent});
  struct Case {
    int64_t user;
    int64_t share;
  };
  for (Case c :
       {Case{thirds, 10 * kGiB / 3}, Case{unlimited, 0}, Case{spent, 0}, Case{999999, 0}}) {
    EXPECT_EQ(usage().totals(c.user).Share, c.share) << c.user;
  }
  // Without the control server's own edge: halves.
  usage().setLocalUsers({});
  EXPECT_EQ(usage().totals(thirds).Share, 10 * kGiB / 2);
  auto [t, acks] = usage().redeemTotals(thirds, a);
  EXPECT_EQ(t.Share, 10 * kGiB / 2);
  EXPECT_EQ(t.Month, "2026-03");
}

TEST_F(UsageShareTest, PushesSendChangedUsersForcedOnesAgainAndANewShareUnderANewVersion) {
  int64_t user = PlanUser("a@example.com", 1'000'000);
  int64_t other = PlanUser("b@example.com", 0);
  Start();
  uint64_t started = static_cast<uint64_t>(hub_->startedAt().Unix()) * 1000000 +
                     hub_->startedAt().Nanosecond() / 1000;
  std::string node = Node("edge-a");
  Session(node, user, clock_.Now() - 1h);
  totalsMarks marks;
  auto first = usage().pushTotals(node, {user, other}, marks, false);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].Users->size(), 2u);
  // The first version of this run: its start in microseconds plus one.
  EXPECT_EQ((*first[0].Users)[0].Version, started + 1);
  EXPECT_EQ((*first[0].Users)[0].Share, 1'000'000);
  EXPECT_TRUE(usage().pushTotals(node, {user, other}, marks, false).empty());
  auto forced = usage().pushTotals(node, {user, other}, marks, true);
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ((*forced[0].Users)[0].Version, started + 1);
  // A second edge halves the share: only that user, under a new version.
  Session("srv_other", user, clock_.Now() - 1h);
  auto changed = usage().pushTotals(node, {user, other}, marks, false);
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_EQ(changed[0].Users->size(), 1u);
  EXPECT_EQ((*changed[0].Users)[0].Share, 500'000);
  EXPECT_GT((*changed[0].Users)[0].Version, started + 2);
  EXPECT_EQ(marks[user].share, 500'000);
  // Many users travel in pieces of at most 512 KiB.
  std::vector<int64_t> many;
  for (int64_t i = 1; i <= 20000; ++i) many.push_back(1'000'000 + i);
  totalsMarks fresh;
  auto pieces = usage().pushTotals(node, many, fresh, false);
  ASSERT_GT(pieces.size(), 1u);
  size_t total = 0;
  for (const auto& p : pieces) {
    EXPECT_LE(json::Marshal(*p.Users)->size(), kTotalsPieceBytes);
    total += p.Users->size();
  }
  EXPECT_EQ(total, many.size());
}

TEST_F(UsageTest, BookedRowsOfOldMonthsOrNoBytesChangeNoAggregate) {
  Start();
  int64_t user = 42;
  ASSERT_FALSE(RunCo(usage().beginWrite(ctx_, {user})));
  usage().endWrite({user}, {store::UsageDay{user, "2026-01-31", 5, 5, 1},
                            store::UsageDay{user, "2026-03-02", 0, 0, 9}});
  EXPECT_EQ(usage().version(user), 0u);
  EXPECT_EQ(usage().monthPair(user, clock_.Now()), (usagePair{}));
  ASSERT_FALSE(RunCo(usage().beginWrite(ctx_, {user})));
  usage().endWrite({user}, {store::UsageDay{user, "2026-02-28", 5, 6, 1}});
  EXPECT_NE(usage().version(user), 0u);
  EXPECT_EQ(usage().monthPair(user, At(2026, 2, 2)), (usagePair{5, 6}));
  // On 1 April the previous month is March: February leaves with the prune.
  clock_.Set(At(2026, 4, 1, 0));
  usage().pruneMonths();
  EXPECT_EQ(usage().monthPair(user, At(2026, 2, 2)), std::nullopt);
  clock_.Set(At(2026, 3, 15));
  EXPECT_EQ(usage().monthPair(user, At(2026, 2, 2)), (usagePair{}));  // gone
}

// The meter backend over a base that can be made to fail.
class flakyBase final : public meter::Backend {
 public:
  explicit flakyBase(std::shared_ptr<meter::Backend> real) : real_(std::move(real)) {}
  asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) override {
    ++planReads;
    return real_->UserPlan(std::move(ctx), user_id);
  }
  asio::awaitable<Result<meter::MonthBytes>> MonthUsage(Context ctx, int64_t user_id,
                                                        Time at) override {
    ++monthReads;
    return real_->MonthUsage(std::move(ctx), user_id, at);
  }
  asio::awaitable<Error> AddUsage(Context ctx, std::vector<store::UsageDay> rows) override {
    if (fail) co_return Error::New("database is locked");
    Error e = co_await real_->AddUsage(std::move(ctx), std::move(rows));
    co_return e;
  }
  std::atomic<bool> fail{false};
  std::atomic<int> monthReads{0};
  std::atomic<int> planReads{0};

 private:
  std::shared_ptr<meter::Backend> real_;
};

TEST_F(UsageTest, TheOwnEdgesBackendGivesTheStoresPlanFromTheUserCache) {
  int64_t early = User("early@example.com");  // known to the cache from the start
  Start();
  int64_t late = User("late@example.com");  // made behind the hub's back
  auto store_be = meter::StoreBackend(st_, kControlServerID);
  auto base = std::make_shared<flakyBase>(store_be);
  auto be = newLocalMeterBackend(partsOf(*hub_)->usage, base, hub_->users());
  auto meter = meter::NewWithBackend(be, {});
  hub_->AttachMeter(meter);
  // Each answer is the store's own, field for field; reads counts the
  // answers that needed the store.
  auto check = [&](int64_t user, int reads, const char* what) {
    SCOPED_TRACE(what);
    int before = base->planReads.load();
    auto got = RunCo(be->UserPlan(ctx_, user));
    auto want = RunCo(store_be->UserPlan(ctx_, user));
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error());
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_TRUE(Is(got.error(), store::ErrNotFound)) << got.error();
      EXPECT_TRUE(Is(want.error(), store::ErrNotFound)) << want.error();
    }
    EXPECT_EQ(base->planReads.load() - before, reads);
  };
  check(early, 0, "a user in the cache");
  check(late, 1, "a user the cache has not seen");
  check(987654, 1, "no such user");

  // The default plan changed after the start, through the services' entry
  // point: the cache's copy and the meter's limits follow it.
  auto u = st_->GetUser(ctx_, early);
  ASSERT_TRUE(u.ok()) << u.error();
  auto plan = st_->GetPlan(ctx_, u->PlanID);
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto first = RunCo(meter->UserPlan(ctx_, early));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->MaxTunnels, plan->MaxTunnels);
  plan->MaxTunnels += 7;
  ASSERT_FALSE(st_->UpdatePlan(ctx_, *plan));
  hub_->PlanCache()->InvalidatePlan(plan->ID);
  check(early, 0, "the plan changed");
  auto changed = RunCo(meter->UserPlan(ctx_, early));
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->MaxTunnels, plan->MaxTunnels);

  // The user moved to another plan, then was deleted.
  store::Plan other;
  other.Slug = "other";
  other.Name = "Other";
  other.MaxTunnels = 42;
  ASSERT_FALSE(st_->CreatePlan(ctx_, other));
  ASSERT_FALSE(st_->SetUserPlan(ctx_, early, other.ID));
  hub_->PlanCache()->InvalidateUser(early);
  check(early, 0, "the user's plan changed");
  auto moved = RunCo(meter->UserPlan(ctx_, early));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->ID, other.ID);
  EXPECT_EQ(moved->MaxTunnels, 42);
  ASSERT_FALSE(st_->DeleteUser(ctx_, early));
  hub_->PlanCache()->InvalidateUser(early);
  check(early, 1, "the user was deleted");
  hub_->AttachMeter(nullptr);
  EXPECT_FALSE(RunCo(meter->Close()));
}

TEST_F(UsageTest, TheOwnEdgesBackendReadsMemoryOnceLoadedAndKeepsItInStep) {
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("a@example.com");
  ASSERT_FALSE(st_->AddServerUsageBatch(ctx_, kControlServerID,
                                        {store::UsageDay{user, "2026-03-01", 100, 1, 1},
                                         store::UsageDay{user, "2026-01-05", 7, 7, 1}}));
  auto u = Fresh();
  auto base = std::make_shared<flakyBase>(meter::StoreBackend(st_, kControlServerID));
  auto be = newLocalMeterBackend(u, base);
  auto month = [&](Time at) {
    auto r = RunCo(be->MonthUsage(ctx_, user, at));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? Pair(r->In, r->Out) : Pair(-1, -1);
  };
  // Not loaded: the database.
  EXPECT_EQ(month(clock_.Now()), Pair(100, 1));
  EXPECT_EQ(base->monthReads.load(), 1);
  ASSERT_FALSE(RunCo(u->load(ctx_)));
  EXPECT_EQ(month(clock_.Now()), Pair(100, 1));
  EXPECT_EQ(base->monthReads.load(), 1);
  // Two months back: the database again.
  EXPECT_EQ(month(At(2026, 1, 10)), Pair(7, 7));
  EXPECT_EQ(base->monthReads.load(), 2);
  // A failed booking leaves the aggregates and the in-flight marks clean.
  base->fail = true;
  Error e = RunCo(be->AddUsage(ctx_, {store::UsageDay{user, "2026-03-15", 50, 0, 1}}));
  EXPECT_EQ(e.Message(), "database is locked");
  EXPECT_EQ(month(clock_.Now()), Pair(100, 1));
  EXPECT_TRUE(RunCo(u->refreshUser(ctx_, user)));  // no write in flight
  base->fail = false;
  ASSERT_FALSE(RunCo(be->AddUsage(ctx_, {store::UsageDay{user, "2026-03-15", 50, 0, 1}})));
  EXPECT_EQ(month(clock_.Now()), Pair(150, 1));
  EXPECT_EQ(Booked(user, clock_.Now()).BytesIn, 150);
}

TEST_F(UsageTest, ANodesBatchIsAtOnceInTheOwnEdgesMonthUsage) {
  Start();
  std::string node = Node("edge-a");
  int64_t user = User("a@example.com");
  Session(node, user, clock_.Now() - 1h);
  ASSERT_TRUE(usage().isLoaded());
  auto be = hub_->LocalMeterBackend();
  ASSERT_EQ(be, partsOf(*hub_)->meterBE);
  Hello(node, {cp::SpoolEpoch{"epoch_main", 1, 0, 1}});
  ASSERT_FALSE(Send(node, Report("epoch_main", 1, {Row(user, "2026-03-15", 321, 9)})).err);
  auto r = RunCo(be->MonthUsage(ctx_, user, clock_.Now()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->In, 321);
  EXPECT_EQ(r->Out, 9);
  auto [t, acks] = usage().redeemTotals(user, node);
  EXPECT_EQ(t.BytesIn, 321);
  EXPECT_THAT(acks, ElementsAre(cp::EpochAck{"epoch_main", 1}));
}

TEST_F(UsageTest, ANodeSpeaksUsageOverItsChannel) {
  auto sid = Edge();
  Start();
  int64_t user = User("a@example.com");
  auto o = NodeOptions(sid);
  o.hello.push_back({"spool", json::RawJSON{R"([{"epoch":"epoch_wire","first_seq":1,)"
                                            R"("acked_seq":0,"next_seq":2}])"}});
  auto n = Connect(o);
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  auto ack = n->node->ack();
  ASSERT_TRUE(ack.Usage);
  EXPECT_THAT(*ack.Usage, ElementsAre(cp::EpochAck{"epoch_wire", 0}));
  EXPECT_THAT(*ack.Capabilities, ::testing::IsSupersetOf({"usage_report", "usage_skip"}));
  ASSERT_NE(WaitConnected(sid), nullptr);
  Session(sid, user, clock_.Now() - 1h);
  cp::UsageAck got;
  auto report = Report("epoch_wire", 1, {Row(user, "2026-03-15", 64)});
  Error e = RunCo(n->node->conn()->Request(Context(), "usage_report", report, &got));
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(got.AppliedSeq, 1u);
  ASSERT_EQ(got.Totals->size(), 1u);
  EXPECT_EQ((*got.Totals)[0].BytesIn, 64);
  cp::UsageAck refused;
  auto bad = Report("epoch_else", 1, {});
  e = RunCo(n->node->conn()->Request(Context(), "usage_report", bad, &refused));
  EXPECT_THAT(e.Message(), HasSubstr("usage_report: unknown epoch (send hello first)"));
}

}  // namespace
}  // namespace qv::cluster
