/*
 * Drives the per-tunnel-domain certificate state end to end against a fake issuer and real files
 * in a temporary directory. Its maintenance tasks run on a two-thread runtime while the test
 * thread moves a fake clock, so renewals and back-offs that span months pass in milliseconds.
 * Results come back through three channels: the issuer's call count, the events gathered under a
 * mutex and the lines of a memory log. The issuer counts a call before it answers, so tests first
 * wait for the call and then poll for its effect. Checks that nothing happens sleep for a short
 * real time instead.
 */
#include "internal/server/certs/tunnel_domains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/fake_issuer_test.h"
#include "internal/server/certs/testca_test.h"

namespace qv::certs {
namespace {

using namespace std::chrono_literals;
using testing::FakeIssuer;

// SetUp builds a fresh state for each test, and TearDown closes it while the runtime, the events
// and their mutex still exist, since the tasks and the event callback use them.
class TunnelDomainCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's storage; whatever an earlier run left under the same name is removed before the
    // state is built.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-certs-dom-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    clock_.Set(Time(std::chrono::system_clock::now()));
    issuer_ = std::make_shared<FakeIssuer>(&clock_, 90 * 24h);
    build();
  }
  void TearDown() override {
    // The pointer is null when build failed its assertion. Closing comes before the directory is
    // removed, so that the tasks have the grace period to end before their files go.
    if (m_) m_->close(Context::Background(), 5s);
    m_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Also called in the middle of a test to imitate a restart: the new state gets the same
  // directory, clock and issuer, so stored certificates are found again and the issuer's call
  // count carries on. Events gathered earlier are kept too.
  void build() {
    config::Config cfg;
    cfg.TLS.Mode = "acme";
    cfg.BaseDomain = "base.test";
    cfg.TLS.Storage = (dir_ / "certs").string();
    domainStateOptions o;
    o.log = log::Logger(sink_, {});
    o.executor = rt_.executor();
    o.clock = &clock_;
    // With an issuer supplied, no ACME issuer is made, which is why the HTTP, resolver and DNS
    // options can stay unset.
    o.issuer = issuer_;
    // The fake clock cannot wake a sleeping task. With the default of one hour, a test would
    // advance the clock and the task would not notice in time.
    o.timing.LongestSleep = 20ms;  // the task looks at the fake clock often
    o.timing.Pause = 5ms;
    o.timing.StoreRetry = 20ms;
    auto m = NewDomainState(cfg, std::move(o));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = *m;
    m_->OnEvent([this](const CertEvent& ev) {
      // Events are emitted from runtime threads while the test thread reads the list, so both
      // sides take the mutex and the readers return copies.
      std::lock_guard lk(evMu_);
      events_.push_back(ev);
    });
  }
  std::vector<CertEvent> events() {
    std::lock_guard lk(evMu_);
    return events_;
  }
  std::vector<std::string> eventKinds() {
    std::lock_guard lk(evMu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Kind);
    return out;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    // The limit is measured on the steady clock because the fake one moves only when a test moves
    // it. The condition is tested before the deadline, so it is tried at least once, even with a
    // limit of zero.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The attempt numbers of the failure log lines, in order.
  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (l.find("obtaining tunnel-domain certificate failed") == std::string::npos) continue;
      size_t a = l.find("attempt=");
      // The 8 is the length of "attempt=". For "attempt=12 err" found at 0 the space is at 10, so
      // 10 - 0 - 8 = 2 characters are taken, "12". When no space follows, the huge count is cut to
      // the end of the line.
      out.push_back(l.substr(a + 8, l.find(' ', a) - a - 8));
    }
    return out;
  }
  Error renew(const std::string& d) {
    // Blocks the test thread until the renewal ends, while the coroutine itself runs on the
    // runtime's threads. A test that must act during a renewal spawns it itself and keeps the
    // future.
    return boost::asio::co_spawn(rt_.executor(), m_->RenewDomain(Context::Background(), d),
                                 boost::asio::use_future)
        .get();
  }
  Error revoke(const std::string& d, const std::string& serial, int reason) {
    return boost::asio::co_spawn(rt_.executor(),
                                 m_->RevokeDomain(Context::Background(), d, serial, reason),
                                 boost::asio::use_future)
        .get();
  }

  std::filesystem::path dir_;
  FakeClock clock_;
  Runtime rt_{2};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeIssuer> issuer_;
  std::shared_ptr<domainState> m_;
  std::mutex evMu_;
  std::vector<CertEvent> events_;
};

TEST_F(TunnelDomainCertsTest, ManagesObtainsServesAndRenewsAtTwoThirds) {
  // A token of blanks counts as missing, and the refusal comes from the call itself, before any
  // task could ask the issuer.
  EXPECT_EQ(m_->ManageDomain(Context::Background(), "d.test", "  ").Message(),
            "certs: a Cloudflare API token is required to manage d.test");
  // Upper case and the trailing dot are normalised away: everything below finds the domain as
  // "d.test".
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "D.Test.", "tok1"));
  ASSERT_TRUE(issuer_->waitCalls(1));
  ASSERT_TRUE(eventually([&] { return eventKinds().size() == 1; }));
  EXPECT_EQ(eventKinds(), std::vector<std::string>{"obtained"});
  auto b = m_->DomainBundle("d.test");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_FALSE(b->Revoked);
  EXPECT_EQ(events()[0].Serial, b->Serial);
  EXPECT_EQ(m_->ManagedDomains(), std::vector<std::string>{"d.test"});
  // Served for the apex and one label under it, nothing deeper.
  for (std::string host : {"d.test", "x.d.test"}) EXPECT_NE(m_->servingHost(host), nullptr) << host;
  EXPECT_EQ(m_->servingHost("y.x.d.test"), nullptr);
  // The stored record and the archive, by the documented keys.
  auto root = dir_ / "certs" / "quorvane" / "domains" / "d.test";
  EXPECT_TRUE(std::filesystem::exists(root / "current.json"));
  EXPECT_TRUE(std::filesystem::exists(root / "archive" / (b->Serial + ".pem")));
  // The mask drops bits outside the nine permission bits, then the mode must be exactly 0600: read
  // and write for the owner, nothing for others.
  EXPECT_EQ(std::filesystem::status(root / "current.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // 90 days of life: nothing new before 60 days, a renewal after.
  clock_.Advance(59 * 24h);
  // About ten sleeps of the task at 20 ms each, enough for a renewal that came too early to show
  // up as a second call.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(issuer_->calls(), 1);
  // 59 days plus 24 hours and one second puts the clock just past day 60, two thirds of 90 days.
  clock_.Advance(24h + 1s);
  ASSERT_TRUE(issuer_->waitCalls(2));
  ASSERT_TRUE(eventually([&] { return m_->DomainBundle("d.test")->Serial != b->Serial; }));
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  const std::string renewed = m_->DomainBundle("d.test")->Serial;
  EXPECT_EQ(events()[1].Serial, renewed);
  // A renewal the CA refuses names the certificate still served.
  issuer_->setFail(true);
  EXPECT_THAT(renew("d.test").Message(), ::testing::HasSubstr("the CA said no"));
  ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
  EXPECT_EQ(events()[2].Kind, "failed");
  EXPECT_EQ(events()[2].Serial, renewed);
}

TEST_F(TunnelDomainCertsTest, FailuresBackOffByTheTableAndANewTokenResets) {
  issuer_->setFail(true);
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  // The eight default waits with the last one repeated: the ninth entry checks that the back-off
  // stays at six hours once the table is used up.
  const std::vector<std::chrono::minutes> table = {1min,  5min,   15min,  30min, 60min,
                                                   120min, 240min, 360min, 360min};
  for (size_t i = 0; i < table.size(); ++i) {
    ASSERT_TRUE(issuer_->waitCalls(static_cast<int>(i) + 1)) << i;
    // The call is counted before its failure is handled, so the log line is awaited too before the
    // clock moves.
    ASSERT_TRUE(eventually([&] { return attempts().size() == i + 1; })) << i;
    // Each wait is approached in two steps. After the third failure the clock goes to 14:59, where
    // no call may come, and then to 15:00, where the fourth must.
    clock_.Advance(table[i] - 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(issuer_->calls(), static_cast<int>(i) + 1) << "early after failure " << i + 1;
    clock_.Advance(1s);
  }
  // The first attempt plus one after each of the nine waits.
  ASSERT_TRUE(issuer_->waitCalls(10));
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back(std::to_string(i));
  ASSERT_TRUE(eventually([&] { return attempts().size() == 10; }));
  EXPECT_EQ(attempts(), want);
  EXPECT_EQ(eventKinds().size(), 10u);
  // The same token changes nothing; a new one starts an attempt at once and
  // the back-off begins again at one minute.
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(issuer_->calls(), 10);
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok2"));
  ASSERT_TRUE(issuer_->waitCalls(11));
  EXPECT_EQ(issuer_->tokens().back(), "tok2");
  ASSERT_TRUE(eventually([&] { return attempts().size() == 11; }));
  EXPECT_EQ(attempts().back(), "1");
  // After ten failures the next wait would have been six hours; one minute is enough only because
  // the new token reset the count.
  clock_.Advance(1min);
  ASSERT_TRUE(issuer_->waitCalls(12));
}

TEST_F(TunnelDomainCertsTest, RenewDuringAnIssuanceIssuesNoSecondAndUnmanageCancels) {
  issuer_->setHold(true);
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  ASSERT_TRUE(issuer_->waitCalls(1));
  auto renewing = boost::asio::co_spawn(
      rt_.executor(), m_->RenewDomain(Context::Background(), "d.test"), boost::asio::use_future);
  // The timeout shows that the renewal waits for the issuance already under way instead of
  // returning at once or starting its own. Once released, both end with the single call.
  EXPECT_EQ(renewing.wait_for(100ms), std::future_status::timeout);
  issuer_->setHold(false);
  ASSERT_EQ(renewing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(renewing.get());
  EXPECT_EQ(issuer_->calls(), 1);
  EXPECT_TRUE(Is(renew("other.test"), ErrNotManaged));
  EXPECT_EQ(renew("other.test").Message(), "certs: the domain is not managed: other.test");

  // A forced renewal held at the CA, then unmanaged: cancelled, nothing
  // counted, logged or emitted.
  issuer_->setHold(true);
  auto second = boost::asio::co_spawn(
      rt_.executor(), m_->RenewDomain(Context::Background(), "d.test"), boost::asio::use_future);
  ASSERT_TRUE(issuer_->waitCalls(2));
  // Read while the second issuance is held, so the event of the first certificate is already part
  // of the count and only a new event would change it.
  size_t before = eventKinds().size();
  m_->UnmanageDomain("d.test");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  Error err = second.get();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(eventKinds().size(), before);
  EXPECT_TRUE(attempts().empty());
  EXPECT_TRUE(m_->ManagedDomains().empty());
  // The stored certificate stays and is still reported.
  EXPECT_TRUE(m_->DomainBundle("d.test").ok());
  // Unmanaging drops the domain from memory, so only the lookup that may read storage still
  // answers.
  EXPECT_FALSE(m_->DomainBundleInMemory("d.test").ok());
}

TEST_F(TunnelDomainCertsTest, TheArchiveKeepsTheTwentyThatExpireLast) {
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  ASSERT_TRUE(issuer_->waitCalls(1));
  ASSERT_TRUE(eventually([&] { return eventKinds().size() == 1; }));
  auto first = *m_->DomainBundle("d.test");
  // With the first certificate this makes 21, one more than the archive keeps, so exactly one must
  // have gone. Each renewal is waited for, so none shares another's issuance.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(renew("d.test")) << i;
  auto dir = dir_ / "certs" / "quorvane" / "domains" / "d.test" / "archive";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 20);
  EXPECT_FALSE(std::filesystem::exists(dir / (first.Serial + ".pem")));
  // An unparsable entry goes whatever the count.
  std::ofstream(dir / "junk.pem") << "not a certificate";
  ASSERT_FALSE(renew("d.test"));
  EXPECT_FALSE(std::filesystem::exists(dir / "junk.pem"));
}

TEST_F(TunnelDomainCertsTest, AStoreFailureIsRetriedAndARestartIssuesNothing) {
  // A file where the domain's directory must go makes every write fail.
  auto domains = dir_ / "certs" / "quorvane" / "domains";
  std::filesystem::create_directories(domains);
  std::ofstream(domains / "d.test") << "in the way";
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  ASSERT_TRUE(issuer_->waitCalls(1));
  ASSERT_TRUE(eventually([&] {
    return sink_->Contents().find("storing tunnel-domain certificate failed; serving it from memory") !=
           std::string::npos;
  }));
  auto served = *m_->DomainBundle("d.test");
  // Clearing the path lets the next store retry succeed. The call count then shows that the retry
  // wrote the certificate already held rather than obtaining a new one.
  std::filesystem::remove(domains / "d.test");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(domains / "d.test" / "current.json"); }));
  EXPECT_EQ(issuer_->calls(), 1);
  // One error line, not one per retry.
  size_t lines = 0;
  for (const auto& l : sink_->Lines()) lines += l.find("storing tunnel-domain") != std::string::npos;
  EXPECT_EQ(lines, 1u);

  // The old state's tasks are stopped before a second state opens the same storage.
  m_->close(Context::Background(), 5s);
  build();
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(issuer_->calls(), 1);
  // The in-memory lookup never reads a file, so an answer here proves that managing the domain
  // loaded the stored certificate.
  EXPECT_EQ(m_->DomainBundleInMemory("d.test")->Serial, served.Serial);
}

TEST_F(TunnelDomainCertsTest, RevokingTheCurrentSerialMarksItAndReplacesIt) {
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  ASSERT_TRUE(eventually([&] { return eventKinds().size() == 1; }));
  auto b = *m_->DomainBundle("d.test");
  EXPECT_EQ(revoke("d.test", b.Serial, 2).Message(), "certs: unsupported revocation reason 2");
  EXPECT_TRUE(Is(revoke("d.test", " ", 1), ErrNoCertificate));
  Error missing = revoke("d.test", "abc123", 1);
  EXPECT_EQ(missing.Message(),
            "certs: no certificate for this domain: no certificate with serial abc123 for d.test");
  // Hold the replacement so the revoked state can be seen.
  issuer_->setHold(true);
  // The serial must match whatever its letter case. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  std::string upper = b.Serial;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(revoke("d.test", upper, 1));
  // Revoking the current certificate starts its replacement by itself. While that is held the old
  // one stays in place, marked as revoked.
  ASSERT_TRUE(issuer_->waitCalls(2));
  EXPECT_TRUE(m_->DomainBundle("d.test")->Revoked);
  issuer_->setHold(false);
  ASSERT_TRUE(eventually([&] { return m_->DomainBundle("d.test")->Serial != b.Serial; }));
  EXPECT_FALSE(m_->DomainBundle("d.test")->Revoked);
}

TEST_F(TunnelDomainCertsTest, InstalledCertificatesAndTheLeafOfAHost) {
  testing::TestCA ca;
  Time t = clock_.Now();
  // Valid from an hour before the fake clock's time until 30 days after it, so it is current when
  // installed.
  auto [chain, key] = ca.Issue("up.test", t - 1h, t + 30 * 24h);
  ASSERT_FALSE(m_->SetDomainCertificate("up.test", chain, key));
  EXPECT_NE(m_->servingHost("a.up.test"), nullptr);
  auto b = m_->DomainBundleInMemory("up.test");
  ASSERT_TRUE(b.ok());
  // The digest is kept as 32 raw bytes, not as 64 hex characters.
  EXPECT_EQ(b->LeafSHA256.size(), 32u);
  m_->RemoveDomainCertificate("up.test");
  // This lookup may read storage and still finds nothing, so an installed certificate leaves no
  // stored record behind.
  EXPECT_TRUE(Is(m_->DomainBundle("up.test").error(), ErrNoCertificate));
  EXPECT_NE(sink_->Contents().find("removed tunnel-domain certificate"), std::string::npos);
}

// The close waits for a maintenance task held in an issuance (its context
// ends it) and then refuses every new domain, a second close included.
TEST_F(TunnelDomainCertsTest, CloseWaitsForTheTasksThenRefusesNewDomains) {
  issuer_->setHold(true);
  ASSERT_FALSE(m_->ManageDomain(Context::Background(), "d.test", "tok1"));
  ASSERT_TRUE(issuer_->waitCalls(1));
  m_->close(Context::Background(), 5s);
  // The held issuance was ended by cancellation, within the grace period; otherwise the close
  // would have logged that it gave up waiting.
  EXPECT_THAT(sink_->Contents(), ::testing::Not(::testing::HasSubstr("did not stop in time")));
  // One domain that was managed before the close and one that is new: both are refused with the
  // same error.
  for (const char* domain : {"d.test", "e.test"}) {
    Error e = m_->ManageDomain(Context::Background(), domain, "tok1");
    ASSERT_TRUE(e) << domain;
    EXPECT_EQ(e.Message(), "certs: manager is closed") << domain;
  }
  m_->close(Context::Background(), 5s);
  EXPECT_EQ(issuer_->calls(), 1);
}

TEST(RenewalTime, TwoThirdsOrTheNotAfter) {
  // 90 days are 7776000 seconds and two thirds of them 5184000, so the renewal falls at 6184000.
  // With the arguments swapped or equal the lifetime is not positive, and the second argument
  // comes back unchanged.
  Time nb = Time::FromUnix(1000000), na = Time::FromUnix(1000000 + 90 * 86400);
  EXPECT_EQ(renewalTime(nb, na), Time::FromUnix(1000000 + 60 * 86400));
  EXPECT_EQ(renewalTime(na, nb), nb);
  EXPECT_EQ(renewalTime(na, na), na);
  DomainTiming t;
  EXPECT_EQ(backoffFor(t, 0), 1min);
  EXPECT_EQ(backoffFor(t, 1), 5min);
  // Index 7 is the last of the eight entries; larger counts such as 30 are held to it instead of
  // reading past the table.
  EXPECT_EQ(backoffFor(t, 7), 6h);
  EXPECT_EQ(backoffFor(t, 30), 6h);
}

}  // namespace
}  // namespace qv::certs
