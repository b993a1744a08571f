#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/mux/mux.h"
#include "internal/server/meter/meter.h"
#include "internal/server/meter/meter_test_util.h"

namespace qv::meter {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::MakePlan;
using testing::RunCo;
using steady = std::chrono::steady_clock;

struct Counter : types::ByteCounter {
  std::atomic<int64_t> in{0}, out{0};
  void AddBytes(int64_t i, int64_t o) override {
    in += i;
    out += o;
  }
};

class ConnTest : public ::testing::Test {
 protected:
  std::shared_ptr<Meter> Make(const Clock* clock = nullptr) {
    Options o;
    o.Now = clock;
    o.Executor = io_.get_executor();
    o.Logger = log::Logger::Discard();
    auto m = NewWithBackend(be_, o);
    return m;
  }
  void Load(Meter& m, int64_t id) {
    Context bg;
    auto r = RunCo(io_, m.UserPlan(bg, id));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Writes n bytes through w and reads them at the far end; the write's error.
  boost::system::error_code Send(platform::StreamPtr w, platform::StreamPtr far, std::size_t n) {
    auto go = [&, w, far, n]() -> asio::awaitable<boost::system::error_code> {
      std::string data(n, 'x'), sink(n, 0);
      platform::AsyncStream a(w), b(far);
      auto [ec, wrote] =
          co_await asio::async_write(a, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      co_await asio::async_read(b, asio::buffer(sink), asio::use_awaitable);
      co_return ec;
    };
    return RunCo(io_, go());
  }
  // A write-then-read of out bytes through w, answered by far with back
  // bytes once it has them all; the write's error, else the read's.
  boost::system::error_code Ask(platform::StreamPtr w, platform::StreamPtr far, std::size_t out,
                                std::size_t back) {
    auto answer = [far, out, back]() -> asio::awaitable<void> {
      std::string sink(out, 0), reply(back, 'y');
      platform::AsyncStream b(far);
      auto [ec, n] =
          co_await asio::async_read(b, asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (!ec)
        co_await asio::async_write(b, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    };
    auto go = [&, w, back]() -> asio::awaitable<boost::system::error_code> {
      std::string data(out, 'x'), got(back, 0);
      platform::AsyncStream a(w);
      auto [wec, rec, n] = co_await a.async_write_then_read(asio::buffer(data), asio::buffer(got),
                                                            asio::as_tuple(asio::use_awaitable));
      if (wec) co_return wec;
      if (!rec && n < back) {
        co_await asio::async_read(a, asio::buffer(got.data() + n, back - n), asio::use_awaitable);
      }
      co_return rec;
    };
    asio::co_spawn(io_, answer(), asio::detached);
    return RunCo(io_, go());
  }

  asio::io_context io_;
  std::shared_ptr<FakeBackend> be_ = std::make_shared<FakeBackend>();
};

// Two connected streams and what keeps them going: a loopback TCP pair, or
// a stream of a multiplexed session over one and its far end (a stream that
// reports its own bytes to the wrapper).
struct StreamPair {
  platform::StreamPtr near, far;
  std::vector<platform::StreamPtr> keep;
  std::vector<platform::mux::SessionPtr> sessions;
  void Close() {
    for (auto& s : {near, far}) s->Close();
    for (auto& s : sessions) s->Close();
    for (auto& k : keep) k->Close();
  }
};

StreamPair MakeStreams(asio::io_context& io, bool mux) {
  auto tcp = platform::TCPStreamPair(io.get_executor());
  if (!mux) return {tcp.first, tcp.second, {}, {}};
  platform::mux::Settings quiet;
  quiet.EnableKeepAlive = false;
  quiet.LogOutput = nullptr;
  auto server = *platform::mux::Server(tcp.first, quiet);
  auto client = *platform::mux::Client(tcp.second, quiet);
  auto open = [&]() -> asio::awaitable<std::pair<platform::StreamPtr, platform::StreamPtr>> {
    auto opened = co_await server->Open(Context());
    auto accepted = co_await client->Accept(Context());
    co_return std::make_pair(platform::StreamPtr(*opened), platform::StreamPtr(*accepted));
  };
  auto [a, b] = RunCo(io, open());
  return {a, b, {tcp.first, tcp.second}, {server, client}};
}

// Each byte counts once, in its direction, towards the user and the
// tunnel's counter: through the wrapper's own counting (a TCP stream) or
// the inner stream's report (a multiplexed stream), unthrottled or through
// the throttled path (a rate far above what moves, so nothing sleeps).
TEST_F(ConnTest, CountsEachDirectionOnce) {
  be_->plans[7] = MakePlan(1, 0);
  be_->plans[8] = MakePlan(2, 0, int64_t{1} << 30);
  auto m = Make();
  Load(*m, 7);
  Load(*m, 8);
  struct Case {
    bool agent;
    bool mux;
    int64_t user;
    int64_t read_in, read_out;  // what a read of 100 bytes adds
  } cases[] = {
      {false, false, 7, 100, 0}, {true, false, 7, 0, 100}, {false, true, 7, 100, 0},
      {true, true, 7, 0, 100},   {false, false, 8, 100, 0}, {true, false, 8, 0, 100},
      {false, true, 8, 100, 0},  {true, true, 8, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent ? "agent side" : "public side") + (c.mux ? ", mux" : ", tcp") +
                 (c.user == 8 ? ", throttled" : ""));
    auto before = RunCo(io_, m->MonthUsage(c.user));
    auto ctr = std::make_shared<Counter>();
    StreamPair pair = MakeStreams(io_, c.mux);
    auto w = c.agent ? m->WrapAgentConn(c.user, pair.near, ctr)
                     : m->WrapPublicConn(c.user, pair.near, ctr);
    ASSERT_FALSE(Send(pair.far, w, 100));  // a read through the wrapper
    ASSERT_FALSE(Send(w, pair.far, 30));   // a write through it
    // A write of 20 and a read of 40 in one operation.
    ASSERT_FALSE(Ask(w, pair.far, 20, 40));
    auto after = RunCo(io_, m->MonthUsage(c.user));
    const int64_t in = c.read_in * 14 / 10 + (c.agent ? 50 : 0);
    const int64_t out = c.read_out * 14 / 10 + (c.agent ? 0 : 50);
    EXPECT_EQ(after.In - before.In, in);
    EXPECT_EQ(after.Out - before.Out, out);
    EXPECT_EQ(ctr->in.load(), in);
    EXPECT_EQ(ctr->out.load(), out);
    w->Close();
    pair.Close();
    w.reset();
    pair = StreamPair();
    // Nothing else holds the tunnel's counter once the connection is gone.
    for (int i = 0; i < 100 && ctr.use_count() > 1; ++i) testing::Drain(io_);
    EXPECT_EQ(ctr.use_count(), 1);
  }
  EXPECT_EQ(m->WrapPublicConn(7, nullptr, nullptr), nullptr);
}

TEST_F(ConnTest, OpenConnectionsAreCutAfterTheGrace) {
  FakeClock clock(Time(std::chrono::seconds(1768478400)));
  be_->plans[7] = MakePlan(1, 1000);
  auto m = Make(&clock);
  Load(*m, 7);
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto w = m->WrapPublicConn(7, pair.first, nullptr);
  m->RefreshUsage(7, 1000, 0);
  EXPECT_TRUE(RunCo(io_, m->QuotaExceeded(Context(), 7)));
  EXPECT_FALSE(Send(w, pair.second, 10));  // the grace starts
  clock.Advance(9s);
  EXPECT_FALSE(Send(w, pair.second, 10));
  clock.Advance(1s);
  auto ec = Send(w, pair.second, 10);
  EXPECT_TRUE(IsQuotaExceeded(ec)) << ec.message();
  EXPECT_EQ(ec.message(), "meter: monthly bandwidth quota exceeded");
  // Below the block point again (a refresh with lower totals): it flows.
  m->RefreshUsage(7, 100, 0);
  EXPECT_FALSE(Send(w, pair.second, 10));
  // Over it again past the grace: a write-then-read is refused before its
  // write, like a write.
  m->RefreshUsage(7, 1000, 0);
  EXPECT_FALSE(Send(w, pair.second, 10));
  clock.Advance(10s);
  EXPECT_TRUE(IsQuotaExceeded(Ask(w, pair.second, 10, 10)));
  w->Close();
  pair.second->Close();
}

TEST_F(ConnTest, NegativeGraceCutsAtOnce) {
  FakeClock clock(Time(std::chrono::seconds(1768478400)));
  be_->plans[7] = MakePlan(1, 1000);
  Options o;
  o.Now = &clock;
  o.Executor = io_.get_executor();
  o.Logger = log::Logger::Discard();
  o.Grace = -1s;
  auto m = NewWithBackend(be_, o);
  Load(*m, 7);
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto w = m->WrapPublicConn(7, pair.first, nullptr);
  m->RefreshUsage(7, 1000, 0);
  EXPECT_TRUE(IsQuotaExceeded(Send(w, pair.second, 10)));
  w->Close();
  pair.second->Close();
}

TEST_F(ConnTest, ThrottledWriteGoesOutInBursts) {
  // 100000 B/s, burst 100000: 300000 bytes pay 100000 at once, then wait
  // about a second for each further burst.
  be_->plans[7] = MakePlan(1, 0, 100000);
  auto m = Make();
  Load(*m, 7);
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto w = m->WrapPublicConn(7, pair.first, nullptr);
  auto start = steady::now();
  ASSERT_FALSE(Send(w, pair.second, 300000));
  EXPECT_GE(steady::now() - start, 1900ms);
  w->Close();
  pair.second->Close();
}

TEST_F(ConnTest, ConnectionsOfOneUserShareTheRate) {
  be_->plans[7] = MakePlan(1, 0, 200000);
  auto m = Make();
  Load(*m, 7);
  auto p1 = platform::TCPStreamPair(io_.get_executor());
  auto p2 = platform::TCPStreamPair(io_.get_executor());
  auto w1 = m->WrapPublicConn(7, p1.first, nullptr);
  auto w2 = m->WrapPublicConn(7, p2.first, nullptr);
  auto start = steady::now();
  int done = 0;
  std::string d1(200000, 'x'), d2(200000, 'x'), s1(200000, 0), s2(200000, 0);
  auto writer = [&](platform::StreamPtr w, std::string* data) -> asio::awaitable<void> {
    platform::AsyncStream a(w);
    co_await asio::async_write(a, asio::buffer(*data), asio::use_awaitable);
    ++done;
  };
  auto reader = [&](platform::StreamPtr far, std::string* sink) -> asio::awaitable<void> {
    platform::AsyncStream b(far);
    co_await asio::async_read(b, asio::buffer(*sink), asio::use_awaitable);
  };
  asio::co_spawn(io_, reader(p1.second, &s1), asio::detached);
  asio::co_spawn(io_, reader(p2.second, &s2), asio::detached);
  asio::co_spawn(io_, writer(w1, &d1), asio::detached);
  asio::co_spawn(io_, writer(w2, &d2), asio::detached);
  io_.restart();
  while (done < 2) io_.run_one();
  // 400000 bytes at 200000 B/s with a 200000-byte head start: one second.
  EXPECT_GE(steady::now() - start, 950ms);
  for (auto& s : {w1, w2, p1.second, p2.second}) s->Close();
}

TEST_F(ConnTest, CloseEndsAThrottledWriteAndReturnsItsTokens) {
  be_->plans[7] = MakePlan(1, 0, 65536);
  auto m = Make();
  Load(*m, 7);
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto w = m->WrapPublicConn(7, pair.first, nullptr);
  ASSERT_FALSE(Send(w, pair.second, 65536));  // the bucket is empty now
  auto thr = m->impl()->find(7)->lim.load()->thr;
  std::optional<boost::system::error_code> res;
  std::string data(65536, 'y');
  w->AsyncWriteSome(std::span<const asio::const_buffer>(std::array{asio::const_buffer(
                                                            data.data(), data.size())}),
                    [&](boost::system::error_code ec, std::size_t) { res = ec; });
  asio::steady_timer t(io_, 100ms);
  t.async_wait([&](auto) { w->Close(); });
  auto start = steady::now();
  io_.restart();
  while (!res) io_.run_one();
  EXPECT_EQ(*res, asio::error::operation_aborted);
  EXPECT_LT(steady::now() - start, 900ms);  // long before the second's wait
  // The reservation went back: the debt is gone.
  EXPECT_GT(thr->lim->Tokens(), -1000.0);
  pair.second->Close();
}

TEST_F(ConnTest, PlanWithoutRateFreesAWaitingWrite) {
  be_->plans[7] = MakePlan(1, 0, 65536);
  auto m = Make();
  Load(*m, 7);
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto w = m->WrapPublicConn(7, pair.first, nullptr);
  ASSERT_FALSE(Send(w, pair.second, 65536));
  // Ten more bursts would take ten seconds; the plan changes after 100 ms.
  be_->plans[7] = MakePlan(2, 0, 0);
  asio::steady_timer t(io_, 100ms);
  t.async_wait([&](auto) { m->InvalidateUser(7); });
  auto start = steady::now();
  ASSERT_FALSE(Send(w, pair.second, 65536 * 10));
  EXPECT_LT(steady::now() - start, 5s);
  w->Close();
  pair.second->Close();
}

// A connection opened under limits without a rate goes straight through;
// once its user's limits change, each of its operations follows the new
// ones: a throttle that arrives holds the very next write to the rate, and
// one that goes lets the next write straight through again.
TEST_F(ConnTest, AConnectionFollowsItsUsersLimitsAsTheyChange) {
  be_->plans[7] = MakePlan(1, 0, 0);
  auto m = Make();
  Load(*m, 7);
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto w = m->WrapPublicConn(7, pair.first, nullptr);
  auto start = steady::now();
  ASSERT_FALSE(Send(w, pair.second, 300000));
  EXPECT_LT(steady::now() - start, 900ms);
  struct Step {
    const char* what;
    int64_t rate;
    bool throttled;
  };
  const Step steps[] = {
      {"a throttle arrives", 100000, true},
      {"the throttle goes", 0, false},
      {"a throttle arrives again", 100000, true},
  };
  for (const auto& st : steps) {
    be_->plans[7] = MakePlan(2, 0, st.rate);
    m->InvalidateUser(7);
    // The first 100000 bytes are the burst; the rest waits for the rate.
    start = steady::now();
    ASSERT_FALSE(Send(w, pair.second, 250000)) << st.what;
    if (st.throttled) {
      EXPECT_GE(steady::now() - start, 1400ms) << st.what;
    } else {
      EXPECT_LT(steady::now() - start, 900ms) << st.what;
    }
  }
  w->Close();
  pair.second->Close();
}

TEST_F(ConnTest, EmptyOperationsPassThrough) {
  be_->plans[7] = MakePlan(1, 1000);
  FakeClock clock(Time(std::chrono::seconds(1768478400)));
  Options o;
  o.Now = &clock;
  o.Executor = io_.get_executor();
  o.Grace = -1s;
  o.Logger = log::Logger::Discard();
  auto m = NewWithBackend(be_, o);
  Load(*m, 7);
  m->RefreshUsage(7, 5000, 0);  // over quota: non-empty operations fail
  auto pair = platform::TCPStreamPair(io_.get_executor());
  auto w = m->WrapPublicConn(7, pair.first, nullptr);
  std::optional<boost::system::error_code> r;
  w->AsyncWriteSome({}, [&](boost::system::error_code ec, std::size_t) { r = ec; });
  io_.restart();
  while (!r) io_.run_one();
  EXPECT_FALSE(*r);
  w->Close();
  pair.second->Close();
}

// An unthrottled read goes straight to the connection: it completes on the
// caller's strand, a cancellation through the caller's slot reaches the
// socket, and only bytes that arrived are counted.
TEST_F(ConnTest, DirectReadKeepsTheCallersStrandAndCancellation) {
  be_->plans[7] = MakePlan(1, 0);
  auto m = Make();
  Load(*m, 7);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "answered");
    auto before = RunCo(io_, m->MonthUsage(7));
    auto ctr = std::make_shared<Counter>();
    auto pair = platform::TCPStreamPair(io_.get_executor());
    auto w = m->WrapPublicConn(7, pair.first, ctr);
    auto strand = asio::make_strand(io_);
    asio::cancellation_signal sig;
    std::optional<boost::system::error_code> r;
    std::size_t got = 0;
    bool on_strand = false;
    char buf[64];
    asio::dispatch(strand, [&] {
      w->AsyncReadSome(asio::buffer(buf),
                       asio::bind_cancellation_slot(
                           sig.slot(), asio::bind_executor(strand, [&](boost::system::error_code ec,
                                                                       std::size_t n) {
                             on_strand = strand.running_in_this_thread();
                             r = ec;
                             got = n;
                           })));
    });
    io_.restart();
    io_.poll();
    ASSERT_FALSE(r);  // nothing to read yet
    if (cancel) {
      sig.emit(asio::cancellation_type::terminal);
    } else {
      std::string data(10, 'y');
      platform::AsyncStream far(pair.second);
      RunCo(io_, asio::async_write(far, asio::buffer(data), asio::use_awaitable));
    }
    io_.restart();
    while (!r) io_.run_one();
    EXPECT_TRUE(on_strand);
    if (cancel) {
      EXPECT_EQ(*r, asio::error::operation_aborted);
      EXPECT_EQ(got, 0u);
    } else {
      EXPECT_FALSE(*r);
      EXPECT_EQ(got, 10u);
    }
    auto after = RunCo(io_, m->MonthUsage(7));
    EXPECT_EQ(after.In - before.In, static_cast<int64_t>(got));
    EXPECT_EQ(ctr->in.load(), static_cast<int64_t>(got));
    w->Close();
    pair.second->Close();
  }
}

}  // namespace
}  // namespace qv::meter
