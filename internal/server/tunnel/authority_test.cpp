#include "internal/server/tunnel/authority.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <sqlite3.h>
#include <thread>

#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"
#include "internal/server/tunnel/errors.h"

namespace qv::tunnel {
namespace {

TEST(AdmissionStateTest, Names) {
  EXPECT_EQ(String(AdmissionState::AcceptAll), "accept_all");
  EXPECT_EQ(String(AdmissionState::Draining), "draining");
  EXPECT_EQ(String(AdmissionState::Disabled), "disabled");
  EXPECT_EQ(String(static_cast<AdmissionState>(7)), "admission_state(7)");
}

TEST(LimitErrorTest, TextAndTypedPayload) {
  Error err = MakeLimitError({"tcp_limit", 1, 1});
  EXPECT_EQ(err.Message(), "tunnel: admission denied: tcp_limit (limit 1, in use 1)");
  Error wrapped = Wrap(err, "admit");
  const LimitError* le = As<LimitError>(wrapped);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Code, "tcp_limit");
}

TEST(SentinelTest, Texts) {
  EXPECT_EQ(ErrTicketInvalid.Message(), "tunnel: ticket invalid or expired");
  EXPECT_EQ(ErrNotAccepting.Message(), "tunnel: server not accepting sessions");
  EXPECT_EQ(ErrAuthorityUnavailable.Message(), "tunnel: authority unavailable");
  EXPECT_EQ(ErrAuthorityTimeout.Message(), "tunnel: authority timed out");
  EXPECT_EQ(ErrSessionSuspended.Message(), "tunnel: account suspended");
  EXPECT_EQ(ErrAuthUnavailable.Message(), "tunnel: authentication temporarily unavailable");
  EXPECT_EQ(ErrTooManyConns.Message(), "tunnel: too many concurrent connections");
  EXPECT_EQ(ErrSessionClosed.Message(), "tunnel: agent session closed");
  EXPECT_EQ(ErrTunnelNotFound.Message(), "tunnel not found");
}

// Holders of equal plans share one record; a changed plan gets its own and
// leaves the old holders' record as it was; records nobody holds are gone.
TEST(SharedPlansTest, EqualPlansShareOneRecordUntilTheLastHolderGoes) {
  SharedPlans plans;
  store::Plan business = store::DefaultPlans().back();
  auto a = plans.Share(business);
  auto b = plans.Share(business);
  EXPECT_EQ(a.get(), b.get());
  store::Plan changed = business;
  changed.RequestsPerMinute += 1;
  auto c = plans.Share(changed);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(*c, changed);
  EXPECT_EQ(*a, business);
  std::weak_ptr<const store::Plan> gone = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(gone.expired());
  auto d = plans.Share(business);
  EXPECT_EQ(*d, business);
  EXPECT_EQ(plans.Share(changed).get(), c.get());
}

// A view a start record is made from (the registry's TunnelOpen or the
// directory's TunnelInfo), with every field set to a value of its own; the
// record must carry each start field and leave the rest zero.
template <class View>
View startView() {
  View t;
  if constexpr (requires { t.TunnelID; }) {
    t.TunnelID = "tn_open";
    t.Replaces = "tn_old";
    t.Unconfirmed = true;
    t.LocalSeq = 9;
  } else {
    t.ID = "tn_open";
    t.UserEmail = "owner@example.com";
    t.BytesIn = 100;
    t.BytesOut = 200;
    t.Requests = 3;
    t.ActiveConns = 4;
    t.ServerID = "srv_view";
  }
  t.SessionID = "ses_open";
  t.UserID = 41;
  t.Name = "web";
  t.Proto = "http";
  t.Hostname = "web.example.com";
  t.Port = 8443;
  t.PublicURL = "https://web.example.com";
  t.LocalAddr = "localhost:3000";
  t.ClientIP = "192.0.2.7";
  t.ClientVersion = "2.1.0";
  t.StartedAt = Time(std::chrono::seconds(1700000000));
  return t;
}

template <class View>
class StartRecordTest : public ::testing::Test {};
using StartViews = ::testing::Types<TunnelOpen, types::TunnelInfo>;
TYPED_TEST_SUITE(StartRecordTest, StartViews);

TYPED_TEST(StartRecordTest, CarriesEveryStartField) {
  store::TunnelRecord rec = StartRecord(startView<TypeParam>(), "srv_edge");
  // Naming every member: a field added to the record fails to compile here
  // until this test (and StartRecord) say what it starts as.
  auto& [ID, TunnelID, UserID, Name, Proto, PublicURL, LocalAddr, ClientIP, ClientVersion,
         StartedAt, EndedAt, BytesIn, BytesOut, Requests, ServerID, SessionID] = rec;
  EXPECT_EQ(ID, 0);
  EXPECT_EQ(TunnelID, "tn_open");
  EXPECT_EQ(UserID, 41);
  EXPECT_EQ(Name, "web");
  EXPECT_EQ(Proto, "http");
  EXPECT_EQ(PublicURL, "https://web.example.com");
  EXPECT_EQ(LocalAddr, "localhost:3000");
  EXPECT_EQ(ClientIP, "192.0.2.7");
  EXPECT_EQ(ClientVersion, "2.1.0");
  EXPECT_EQ(StartedAt, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(EndedAt, Time{});
  EXPECT_EQ(BytesIn, 0);
  EXPECT_EQ(BytesOut, 0);
  EXPECT_EQ(Requests, 0);
  // The server that runs the tunnel, as the caller names it (a view's own
  // ServerID is not consulted).
  EXPECT_EQ(ServerID, "srv_edge");
  EXPECT_EQ(SessionID, "ses_open");
}

class StoreAuthorityTest : public store::testing::StoreTest {};

TEST_F(StoreAuthorityTest, RecordsStartAndEnd) {
  int64_t uid = MakeUser("a@example.com");
  auto auth = NewStoreAuthority(store_, "srv_main", log::Logger::Discard());
  TunnelOpen open;
  open.TunnelID = "tn_one";
  open.SessionID = "ses_one";
  open.UserID = uid;
  open.Name = "web";
  open.Proto = "http";
  open.PublicURL = "http://a.example.com";
  open.StartedAt = Time(std::chrono::seconds(1700000000));
  EXPECT_FALSE(auth->Admit(Context(), open));
  auth->Started(open);
  auth->Ended({"tn_one", uid, Time(std::chrono::seconds(1700000100)), 10, 20, 3, false});
  auto recs = store_->ListTunnelRecords(Context(), uid, 10);
  ASSERT_TRUE(recs.ok()) << recs.error();
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].ServerID, "srv_main");
  EXPECT_EQ((*recs)[0].BytesIn, 10);
  EXPECT_EQ((*recs)[0].BytesOut, 20);
  EXPECT_EQ((*recs)[0].Requests, 3);
  EXPECT_FALSE((*recs)[0].Active());
}

TEST_F(StoreAuthorityTest, FailedStartWritesNoEnd) {
  auto auth = NewStoreAuthority(store_, "", log::Logger::Discard());
  // A user that does not exist: the insert fails on the foreign key.
  TunnelOpen open;
  open.TunnelID = "tn_ghost";
  open.UserID = 999999;
  open.Proto = "http";
  auth->Started(open);
  // The end of a tunnel whose start failed must not touch the store; a
  // second tunnel with the same ID now inserted shows that nothing ended it.
  int64_t uid = MakeUser("b@example.com");
  open.UserID = uid;
  auth->Ended({"tn_ghost", 999999, Time(std::chrono::seconds(1700000100)), 1, 1, 1, false});
  auth->Started(open);
  auto recs = store_->ListTunnelRecords(Context(), uid, 10);
  ASSERT_TRUE(recs.ok()) << recs.error();
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_TRUE((*recs)[0].Active());
}

// Tunnel ends that come while an end is being written (here: waiting for
// another writer of the file) return at once and are written together by
// the caller already writing, in one more commit; none is lost, and each
// keeps its own counters.
TEST_F(StoreAuthorityTest, EndsThatComeDuringAWriteReturnAtOnceAndShareTheNextCommit) {
  int64_t uid = MakeUser("ends@example.com");
  auto auth = NewStoreAuthority(store_, "srv_main", log::Logger::Discard());
  constexpr int kTunnels = 20;
  for (int i = 0; i < kTunnels; ++i) {
    TunnelOpen open;
    open.TunnelID = "tn_end" + std::to_string(i);
    open.SessionID = "ses_end";
    open.UserID = uid;
    open.Proto = "http";
    open.StartedAt = Time(std::chrono::seconds(1700000000));
    auth->Started(open);
  }
  auto end_of = [&](int i) {
    return TunnelClose{"tn_end" + std::to_string(i), uid, Time(std::chrono::seconds(1700000100)),
                       i, 2 * i, 3 * i, false};
  };
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("quorvane.db").c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto before = store_->batchStats();
  // The first end waits for the other writer.
  std::thread first([&] { auth->Ended(end_of(0)); });
  while (store_->batchStats().Batches == before.Batches) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto rest = std::async(std::launch::async, [&] {
    for (int i = 1; i < kTunnels; ++i) auth->Ended(end_of(i));
  });
  bool returned = rest.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the ends waited for the commit of their own write";
  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  rest.wait();
  first.join();
  auto after = store_->batchStats();
  EXPECT_EQ(after.Writes - before.Writes, 2u);  // the first end, then the other 19 in one
  EXPECT_EQ(after.Batches - before.Batches, 2u);
  auto recs = store_->ListTunnelRecords(Context(), uid, 100);
  ASSERT_TRUE(recs.ok()) << recs.error();
  ASSERT_EQ(recs->size(), static_cast<size_t>(kTunnels));
  for (const store::TunnelRecord& r : *recs) {
    int i = std::stoi(r.TunnelID.substr(6));
    EXPECT_FALSE(r.Active()) << r.TunnelID;
    EXPECT_EQ(r.EndedAt, Time(std::chrono::seconds(1700000100))) << r.TunnelID;
    EXPECT_EQ(r.BytesIn, i);
    EXPECT_EQ(r.BytesOut, 2 * i);
    EXPECT_EQ(r.Requests, 3 * i);
  }
}

TEST_F(StoreAuthorityTest, LimiterReadsPlan) {
  int64_t uid = MakeUser("c@example.com");
  auto lim = NewStoreLimiter(store_);
  auto run = [](auto op) {
    boost::asio::io_context io;
    std::optional<typename decltype(op)::value_type> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        boost::asio::detached);
    io.run();
    return std::move(*out);
  };
  auto plan = run(lim->UserPlan(Context(), uid));
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_FALSE(plan->Slug.empty());
  EXPECT_FALSE(run(lim->QuotaExceeded(Context(), uid)));
  EXPECT_TRUE(Is(run(lim->UserPlan(Context(), 424242)).error(), store::ErrNotFound));
}

}  // namespace
}  // namespace qv::tunnel
