/*
 * Checks how the manager derives, stores and announces the certificate state of tunnel domains,
 * using a real store in a temporary directory, a fake issuer and a fake Cloudflare API. The
 * fixture ties them to one settable clock, so expiry, back-off and the hourly pass are moved by
 * hand while the work runs on a small runtime. Tests call manager methods directly or let issuer
 * events arrive in the background, then read the stored row, the recorded events or the fakes.
 * Background results are polled for in real time, and some fixed sleeps give an unwanted write or
 * notice time to show up.
 */
#include "internal/server/domainops/certstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/certs/fake_issuer_test.h"
#include "internal/server/domainops/cloudflare_fake_test.h"
#include "internal/server/domainops/manager.h"

namespace qv::domainops {
namespace {

using namespace std::chrono_literals;
using certs::testing::FakeIssuer;

// A fixed moment, so the boundary cases below are exact to the second.
const Time kNow = Time::FromUnix(1800000000);

// Pins the edges of both helpers. An expiry equal to now already counts as failed, exactly 14 days
// left is still expiring, and one second more is active. A zero expiry means there is no
// certificate, not one that expired long ago.
TEST(CertStatus, ByExpiryAndRotationWindow) {
  struct Case {
    Time expiry;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{Time{}, "none"},
                                         {kNow, "failed"},
                                         {kNow - 1s, "failed"},
                                         {kNow + 14 * 24h, "expiring"},
                                         {kNow + 14 * 24h + 1s, "active"}}) {
    EXPECT_EQ(CertStatusFor(c.expiry, kNow), c.want) << c.expiry.Unix();
  }
  // The window is open at its far end: a rotation exactly seven days old has left it, one of 6
  // days 23 hours still counts. Times in the future are skipped, so of the last three only now and
  // one hour ago add up to 2.
  EXPECT_EQ(RotationsInWindow({kNow - 7 * 24h}, kNow), 0);
  EXPECT_EQ(RotationsInWindow({kNow - 6 * 24h - 23h}, kNow), 1);
  EXPECT_EQ(RotationsInWindow({kNow + 1s, kNow, kNow - 1h}, kNow), 2);
}

// Keeps the emitted events in order of arrival. Events can come from runtime threads while the
// test thread counts, hence the mutex; a test that reads got directly has to take mu_ itself, and
// must not call count while holding it.
class Recorder final : public SystemEvents {
 public:
  void EmitSystem(const Context&, std::string_view type,
                  const integration::EventData& data) override {
    std::lock_guard lk(mu_);
    got.push_back({std::string(type), data});
  }
  size_t count(std::string_view type) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& g : got) n += g.first == type;
    return n;
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, integration::EventData>> got;
};

// Gives each test its own store, certificate state and manager. The parts hold plain pointers to
// the fixture's clock and configuration, so the manager and the certificate state are closed in
// TearDown, before those members go away.
class CertStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; what an aborted run left under the same
    // name is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-domainops-cert-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    clock_.Set(Time(std::chrono::system_clock::now()));
    store_ = *store::Open((dir_ / "qv.db").string());
    box_ = *secretbox::New("k1", std::string(32, 'k'), {});
    ASSERT_TRUE(store_->EnsureControlServer(ctx_, "main", "dash.t.test").ok());
    cfg_.DataDir = dir_.string();
    // Lies beneath BaseDomain on purpose: the test of the refused bundle needs a domain,
    // base.test, that contains the dashboard's host.
    cfg_.DashboardHost = "dash.base.test";
    cfg_.BaseDomain = "base.test";
    cfg_.TLS.Mode = "acme";
    cfg_.TLS.Storage = (dir_ / "certs").string();
    // The address that a domain's own DNS records are expected to hold; the removal test uses the
    // same one for the record it wants deleted.
    cfg_.Cluster.PublicIPv4 = "127.0.0.5";
    issuer_ = std::make_shared<FakeIssuer>(&clock_, 90 * 24h);
    certs::domainStateOptions o;
    o.log = log::Logger(sink_, {});
    o.executor = rt_.executor();
    o.clock = &clock_;
    o.issuer = issuer_;
    // Short real sleeps let the certificate tasks notice soon that a test has moved the fake
    // clock.
    o.timing.LongestSleep = 20ms;
    certs_ = *certs::NewDomainState(cfg_, std::move(o));
    build();
  }
  // Closes a manager that is already there before making the next, so two of them do not work on
  // the same store and certificate state.
  void build() {
    if (mgr_) mgr_->Close(Context::Background());
    mgr_ = Manager::New(deps());
  }
  // The manager's dependencies over this fixture's parts.
  Deps deps() {
    Deps d;
    d.Cfg = &cfg_;
    d.Store = store_;
    d.Box = box_;
    d.Certs = certs_;
    d.Events = events_;
    d.Logger = log::Logger(sink_, {});
    d.Executor = rt_.executor();
    d.Clock = &clock_;
    // The removal test waits this out in full and checks for at least 250ms, so the two values
    // have to change together.
    d.Timing.RemoveLockWait = 300ms;
    d.CloudflareAPIBase = cf_.base();
    return d;
  }
  // The order matters: the hook is a global and would reach into the next test, the manager uses
  // the certificate state and therefore closes first, and the directory goes only after the store
  // inside it has been released.
  void TearDown() override {
    testHookBeforeManualSwap = nullptr;
    cf_.release();
    if (mgr_) mgr_->Close(Context::Background());
    if (certs_) certs_->close(Context::Background(), 5s);
    mgr_.reset();
    certs_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Creates a row and returns it as the store reads it back. The id comes from the first label, so
  // up.test becomes tdom_up, and two names with the same first label would clash within one test.
  store::TunnelDomain add(const std::string& name, const std::string& provider,
                          const std::string& source, const std::string& token = "") {
    store::TunnelDomain d;
    d.ID = "tdom_" + name.substr(0, name.find('.'));
    d.Domain = name;
    d.ServerID = "srv_main";
    d.Origin = "api";
    d.DNSProvider = provider;
    d.Enabled = true;
    d.CertSource = source;
    d.CertStatus = "none";
    if (!token.empty()) {
      // The label passed to Seal has to match the one used for opening, so a token sealed for one
      // domain id does not open under another.
      auto sealed = box_->Seal(secretbox::View(token), secretbox::View("tunnel_domain:" + d.ID));
      d.CloudflareTokenEnc = std::string(sealed->begin(), sealed->end());
    }
    // An Error tests true when something went wrong, so EXPECT_FALSE and ASSERT_FALSE on a call
    // mean that it succeeded, here and in the tests below.
    EXPECT_FALSE(store_->CreateTunnelDomain(ctx_, d));
    return *store_->GetTunnelDomain(ctx_, d.ID);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // Blocks the test thread until the coroutine has finished on the runtime, which turns the
    // manager's asynchronous operations into plain calls.
    return SyncWait(rt_.executor(), std::move(op));
  }
  void runVoid(boost::asio::awaitable<void> op) { SyncWait(rt_.executor(), std::move(op)); }
  // Polls every 5ms against the real clock, so advancing the fake clock does not use up the limit.
  // The condition is tried before the deadline is looked at, so it runs at least once.
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::filesystem::path dir_;
  Context ctx_ = Context::Background();
  // Declared before the runtime, so it is destroyed after it: members go in reverse order, and
  // work on the runtime's threads reads this clock.
  FakeClock clock_;
  Runtime rt_{2};
  // The manager sees this object through a pointer, so a test can change TLS.Mode and have it take
  // effect without a rebuild.
  config::Config cfg_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const secretbox::Box> box_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeIssuer> issuer_;
  std::shared_ptr<certs::domainState> certs_;
  std::shared_ptr<Manager> mgr_;
  testing::FakeCloudflare cf_;
};

// Calls desiredCert with rows directly and looks at the state it returns. The call is not a pure
// query: for an ACME domain with good DNS it also hands the domain to the certificate state for
// management.
TEST_F(CertStateTest, DesiredStateByKind) {
  auto none = add("plain.test", "manual", "none");
  // The stored source is "none", yet the state below says "acme": with a Cloudflare provider the
  // kind follows from the provider, not from the old source.
  auto acme = add("auto.test", "cloudflare", "none", "tok-1");
  auto untok = add("untok.test", "cloudflare", "acme");
  auto upload = add("up.test", "manual", "manual");
  const Time t = clock_.Now();
  EXPECT_EQ(mgr_->desiredCert(ctx_, none, t).Status, "none");
  // An ACME domain without fine DNS waits, and is not yet managed.
  auto s = mgr_->desiredCert(ctx_, acme, t);
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.Source, "acme");
  EXPECT_TRUE(certs_->ManagedDomains().empty());
  // Only the local copy changes. The manager judges the row it is given, so nothing has to be
  // stored for the next call to see good DNS.
  acme.DNSOK = true;
  s = mgr_->desiredCert(ctx_, acme, t);
  EXPECT_EQ(s.Status, "issuing");
  EXPECT_EQ(certs_->ManagedDomains(), std::vector<std::string>{"auto.test"});
  s = mgr_->desiredCert(ctx_, untok, t);
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Error,
            "No Cloudflare API token is stored for this domain; set cloudflare_api_token.");
  // No upload files: "none"; unreadable ones: the sentence.
  EXPECT_EQ(mgr_->desiredCert(ctx_, upload, t).Status, "none");
  auto d = *mgr_->manualDir("up.test");
  std::filesystem::create_directories(d);
  std::ofstream(d + "/fullchain.pem") << "junk";
  std::ofstream(d + "/privkey.pem") << "junk";
  s = mgr_->desiredCert(ctx_, upload, t);
  EXPECT_EQ(s.Status, "failed");
  EXPECT_TRUE(s.Error.starts_with("The uploaded certificate cannot be read: ")) << s.Error;
  // TLS off on the domain's server: "none" whatever the kind.
  cfg_.TLS.Mode = "off";
  // The same row gave "issuing" above, with good DNS and a token, so it is the server's TLS mode
  // alone that turns the answer into "none".
  EXPECT_EQ(mgr_->desiredCert(ctx_, acme, t).Status, "none");
  cfg_.TLS.Mode = "acme";
}

TEST_F(CertStateTest, AnObtainedCertificateIsRecordedOnceAndExpiryIsAnnouncedOncePerSerial) {
  auto row = add("auto.test", "cloudflare", "none", "tok-1");
  // The DNS result is stored and the row read again, because syncCertificate works from the row
  // passed in and starts management only when its DNS is fine.
  ASSERT_FALSE(store_->SetTunnelDomainDNS(ctx_, row.ID, true, clock_.Now(), "[]", "", clock_.Now()));
  row = *store_->GetTunnelDomain(ctx_, row.ID);
  mgr_->syncCertificate(ctx_, row);  // starts management; the event records the result
  // Issuance runs in the background and its event writes the row, so the result has to be waited
  // for.
  ASSERT_TRUE(eventually([&] { return store_->GetTunnelDomain(ctx_, row.ID)->CertStatus == "active"; }));
  row = *store_->GetTunnelDomain(ctx_, row.ID);
  EXPECT_EQ(row.CertSource, "acme");
  EXPECT_EQ(row.CertIssuer.find("Test CA") != std::string::npos, true) << row.CertIssuer;
  EXPECT_FALSE(row.CertSerial.empty());
  // Nothing changed: nothing written.
  Time updated = row.UpdatedAt;
  // The fake and the real clock both move on, so a needless write would show in UpdatedAt
  // whichever of them stamps it.
  clock_.Advance(5s);
  std::this_thread::sleep_for(1100ms);  // the store's update time has whole seconds
  mgr_->syncCertificate(ctx_, row);
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, row.ID)->UpdatedAt, updated);
  EXPECT_EQ(events_->count("domain.certificate_expiring"), 0u);
  // Into the last 14 days: one notice, not one per pass.
  clock_.Set(row.CertNotAfter - 14 * 24h + 1h);
  certs_->UnmanageDomain("auto.test");  // keep the task from renewing meanwhile
  for (int i = 0; i < 3; ++i) {
    // Read afresh for each pass, since the first pass stores the serial it announced; with a stale
    // row the second pass would not know about that notice.
    auto r = *store_->GetTunnelDomain(ctx_, row.ID);
    mgr_->syncCertificate(ctx_, r);
  }
  EXPECT_EQ(events_->count("domain.certificate_expiring"), 1u);
  row = *store_->GetTunnelDomain(ctx_, row.ID);
  EXPECT_EQ(row.CertStatus, "expiring");
  // The notice is remembered by serial rather than by a flag, which ties it to this one
  // certificate.
  EXPECT_EQ(row.CertExpiringNotified, row.CertSerial);
  std::lock_guard lk(events_->mu_);
  const auto& data = events_->got.back().second;
  // The event carries exactly these four keys. The error is present but empty, as an approaching
  // expiry is not a failure.
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(std::get<std::string>(data.at("domain")), "auto.test");
  EXPECT_EQ(std::get<std::string>(data.at("domain_id")), row.ID);
  EXPECT_EQ(std::get<std::string>(data.at("error")), "");
  EXPECT_EQ(std::get<std::optional<Time>>(data.at("expires_at")), row.CertNotAfter);
}

TEST_F(CertStateTest, AFailureIsAnnouncedOncePerUTCDay) {
  // Set before management starts, so that the very first attempt fails.
  issuer_->setFail(true);
  auto row = add("auto.test", "cloudflare", "none", "tok-1");
  ASSERT_FALSE(store_->SetTunnelDomainDNS(ctx_, row.ID, true, clock_.Now(), "[]", "", clock_.Now()));
  // 1800000000 lies 28800 seconds after midnight UTC. Taking those off gives midnight, and adding
  // a day less 120 seconds gives 23:58, close enough to midnight for the retries to fall on both
  // sides of it.
  clock_.Set(Time::FromUnix(1800000000 - 1800000000 % 86400 + 86400 - 120));  // 23:58 UTC
  row = *store_->GetTunnelDomain(ctx_, row.ID);
  mgr_->syncCertificate(ctx_, row);
  ASSERT_TRUE(eventually([&] { return events_->count("domain.certificate_failed") == 1; }));
  ASSERT_TRUE(eventually([&] { return store_->GetTunnelDomain(ctx_, row.ID)->CertStatus == "failed"; }));
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, row.ID)->CertError,
            "Obtaining the certificate failed: the CA said no");
  // The next attempt, same day (after the first minute of back-off).
  clock_.Advance(61s);
  ASSERT_TRUE(eventually([&] { return issuer_->calls() >= 2; }));
  // The call count rises before the failure's event has been handled, so a wrong second notice
  // gets time to arrive. The clock stands at 23:59:01, still the same day.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_->count("domain.certificate_failed"), 1u);
  // Past midnight: announced again.
  clock_.Advance(5min);
  ASSERT_TRUE(eventually([&] { return issuer_->calls() >= 3; }));
  ASSERT_TRUE(eventually([&] { return events_->count("domain.certificate_failed") == 2; }));
}

// Follows an upload from the files on disk to the bundle handed out, then checks that replacing a
// pair is all or nothing, both after an injected error and under a concurrent reader.
TEST_F(CertStateTest, UploadFilesAreSealedSwappedWholeAndNeverMixed) {
  auto row = add("up.test", "manual", "none");
  certs::testing::TestCA ca;
  const Time t = clock_.Now();
  auto first = ca.Issue("up.test", t - 1h, t + 60 * 24h);
  ASSERT_FALSE(run(mgr_->InstallManual(ctx_, row.ID, first.first, first.second)));
  auto dir = *mgr_->manualDir("up.test");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory is closed to everyone but the owner and the files are readable by the owner
  // only, although the key is sealed as well.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/fullchain.pem", "/privkey.pem"}) {
    ASSERT_EQ(::stat((dir + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::ifstream kin(dir + "/privkey.pem");
  std::string sealed((std::istreambuf_iterator<char>(kin)), {});
  EXPECT_TRUE(sealed.starts_with("QVSB"));
  // The seal is bound to the domain name, so a key file copied into another domain's directory
  // does not open there.
  EXPECT_TRUE(box_->Open(secretbox::View(sealed), secretbox::View("manual_cert:up.test")).ok());
  EXPECT_FALSE(box_->Open(secretbox::View(sealed), secretbox::View("manual_cert:other.test")).ok());
  row = *store_->GetTunnelDomain(ctx_, row.ID);
  EXPECT_EQ(row.CertSource, "manual");
  EXPECT_EQ(row.CertStatus, "active");
  const std::string serial1 = row.CertSerial;
  // Served here (srv_main) and handed out as the bundle.
  EXPECT_EQ(certs_->DomainBundleInMemory("up.test")->Serial, serial1);
  EXPECT_EQ(mgr_->Bundle("up.test")->Serial, serial1);

  // A failure before the swap leaves the old pair in place.
  auto second = ca.Issue("up.test", t - 1h, t + 61 * 24h);
  testHookBeforeManualSwap = [] { return Error::New("injected"); };
  Error err = run(mgr_->InstallManual(ctx_, row.ID, second.first, second.second));
  EXPECT_EQ(err.Message(), "domainops: storing the certificate: injected");
  testHookBeforeManualSwap = nullptr;
  // Reads the files again instead of the copy in memory, which shows that the disk still holds the
  // first pair.
  EXPECT_EQ(mgr_->loadManual("up.test")->Serial, serial1);

  // A reader racing many swaps sees one pair or the other, never a mix.
  std::vector<std::pair<std::string, std::string>> pairs = {first, second};
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  // A certificate and key from different uploads, or a moment without files, would show as a
  // failed load. Only the first failure is reported with its message; the rest are just counted,
  // so one fault does not flood the output.
  std::thread reader([&] {
    while (!stop) {
      auto b = mgr_->loadManual("up.test");
      if (!b.ok() && mixed++ == 0) ADD_FAILURE() << b.error().Message();
      reads++;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // Alternates between the pairs, so each swap replaces one with the other and a torn state
    // would really be a mix.
    const auto& p = pairs[i % 2];
    auto b = certs::ValidateManualCertificate("up.test", p.first, p.second, t);
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE(mgr_->writeManual("up.test", b->CertPEM, b->KeyPEM));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  // Guards against a reader that never got to run, which would make the zero above meaningless.
  EXPECT_GT(reads.load(), 0);
  // Counts dot entries beside the domain's directory. None may remain, neither from the thousand
  // swaps nor from the upload that the hook stopped halfway.
  int hidden = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir).parent_path())) {
    hidden += e.path().filename().string().starts_with(".");
  }
  EXPECT_EQ(hidden, 0);
}

// The upload itself is accepted; only handing the bundle out is refused, since base.test covers
// dash.base.test and its private key would leave the control server.
TEST_F(CertStateTest, BundleRefusesADomainHoldingTheDashboard) {
  auto row = add("base.test", "manual", "manual");
  certs::testing::TestCA ca;
  auto p = ca.Issue("base.test", clock_.Now() - 1h, clock_.Now() + 60 * 24h);
  ASSERT_FALSE(run(mgr_->InstallManual(ctx_, row.ID, p.first, p.second)));
  auto b = mgr_->Bundle("base.test");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Message().starts_with(
      "domainops: the certificate of base.test must never be sent to an edge server: "))
      << b.error().Message();
}

TEST_F(CertStateTest, RotationLimitAndRotationOfAnUpload) {
  auto row = add("up.test", "manual", "manual");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(store_->AppendRotation(ctx_, row.ID, clock_.Now() - 1h));
  // Three rotations an hour ago fill the window, so a call with 4 is refused. The call with 1,
  // which the later tests use as the compromise case, returns no error despite the same three.
  EXPECT_TRUE(Is(run(mgr_->Rotate(ctx_, row.ID, 4)), ErrRotationLimit));
  // An upload cannot be replaced here: the sentence asks for a new one.
  EXPECT_FALSE(run(mgr_->Rotate(ctx_, row.ID, 1)));
  row = *store_->GetTunnelDomain(ctx_, row.ID);
  EXPECT_EQ(row.CertError,
            "Upload a new certificate and revoke the old one at your certificate authority: it "
            "was on a server that may have been compromised.");
  EXPECT_EQ(events_->count("domain.certificate_failed"), 1u);
}

TEST_F(CertStateTest, RemoveDeletesOnlyOwnRecordsAndWaitsForAHeldLock) {
  const std::string token = "tok-remove-abcdefghijklmnop";
  cf_.addToken(token);
  std::string zone = cf_.addZone(token, "gone.test");
  std::string ours = cf_.addRecord(zone, {"", "A", "gone.test", "127.0.0.5", 60, false});
  std::string foreign = cf_.addRecord(zone, {"", "A", "*.gone.test", "198.51.100.9", 60, false});
  // Sealed under the same label that add uses. No row is created here: everything the removal
  // needs, token and record states included, travels in the DeletedDomain.
  auto sealed = box_->Seal(secretbox::View(token), secretbox::View("tunnel_domain:tdom_gone"));
  types::DeletedDomain d;
  d.ID = "tdom_gone";
  d.Name = "gone.test";
  d.ServerID = "srv_main";
  d.DNSProvider = "cloudflare";
  d.CloudflareTokenEnc = std::string(sealed->begin(), sealed->end());
  d.ManagedRecords = *encodeStates({{"A", "gone.test", "127.0.0.5", "ok", true, ours},
                                    {"A", "*.gone.test", "127.0.0.5", "wrong", false, ""}});
  // A check still holds the lock: Remove goes on without it after the wait.
  auto held = run(mgr_->lock(ctx_, d.ID));
  // The held lock stays in scope to the end of the test, so the removal cannot get it and has to
  // run into its wait limit.
  ASSERT_TRUE(held.ok());
  auto start = std::chrono::steady_clock::now();
  runVoid(mgr_->Remove(ctx_, d));
  // The limit is 300ms; the 50ms of slack absorb timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_NE(sink_->Contents().find("a check of the deleted tunnel domain is still running"),
            std::string::npos);
  EXPECT_FALSE(cf_.record(ours).has_value());
  EXPECT_TRUE(cf_.record(foreign).has_value());
}

TEST_F(CertStateTest, TheBootstrapCountsAsAPassAndTheNextComesAnHourLater) {
  auto row = add("up.test", "manual", "manual");
  Deps d;
  d.Cfg = &cfg_;
  d.Store = store_;
  d.Box = box_;
  d.Certs = certs_;
  d.Events = events_;
  d.Logger = log::Logger(sink_, {});
  d.Executor = rt_.executor();
  d.Clock = &clock_;
  // Ticks come in real time while the due time is judged by the fake clock, so many ticks pass
  // without a pass being due.
  d.Timing.Tick = 30ms;
  mgr_->Close(Context::Background());
  mgr_ = Manager::New(d);
  const Time start = clock_.Now();
  mgr_->Start();
  // Holds right after Start, so the first pass is finished, or at least recorded, before Start
  // returns.
  EXPECT_EQ(mgr_->lastCertPass(), start);
  // The bootstrap recorded the upload's state ("none": no files yet) and
  // leaves its serial alone.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mgr_->lastCertPass(), start);
  // Files appear; the next pass is not due before the hour is over (a
  // domain's own check may pick them up sooner).
  certs::testing::TestCA ca;
  auto p = ca.Issue("up.test", start - 1h, start + 60 * 24h);
  auto b = certs::ValidateManualCertificate("up.test", p.first, p.second, start);
  ASSERT_TRUE(b.ok());
  // Writes the files without touching the row, unlike InstallManual, so the new serial can reach
  // the store only through a later check.
  ASSERT_FALSE(mgr_->writeManual("up.test", b->CertPEM, b->KeyPEM));
  clock_.Advance(59min);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(mgr_->lastCertPass(), start);
  // Completes exactly one hour, which shows that the pass is due at the hour itself and not only
  // after it.
  clock_.Advance(1min);
  ASSERT_TRUE(eventually([&] { return mgr_->lastCertPass() == start + 1h; }));
  // Polled for separately, so the test does not depend on whether the pass time or the row is
  // written first.
  ASSERT_TRUE(eventually([&] { return store_->GetTunnelDomain(ctx_, row.ID)->CertSerial == b->Serial; }));
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, row.ID)->CertStatus, "active");
}

TEST_F(CertStateTest, ACompromiseWithAnUnopenableTokenRevokesAndSaysWhy) {
  auto row = add("auto.test", "cloudflare", "acme", "tok-1");
  // Started directly with a working token, so a certificate exists before the stored token is
  // spoiled.
  ASSERT_FALSE(certs_->ManageDomain(ctx_, "auto.test", "tok-1"));
  ASSERT_TRUE(eventually([&] { return certs_->DomainBundleInMemory("auto.test").ok(); }));
  std::string serial = certs_->DomainBundleInMemory("auto.test")->Serial;
  // Begins like a sealed value but cannot be opened. The hex escape ends at the n, which is not a
  // hex digit.
  row.CloudflareTokenEnc = "QVSB\x01not a sealed value";
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, row));
  // The certificate manager still holds the old token and tries again after
  // the revocation: held at the CA, so no replacement lands before the row
  // is read.
  issuer_->setHold(true);
  Error err = run(mgr_->Rotate(ctx_, row.ID, 1));
  const std::string why =
      "The stored Cloudflare API token cannot be decrypted (was the secrets key changed?); set it "
      "again with cloudflare_api_token.";
  EXPECT_EQ(err.Message(), why);
  // The revocation goes through although no replacement can be requested; a compromised
  // certificate does not wait for a usable token.
  EXPECT_EQ(issuer_->revoked(), std::vector<int>{1});
  auto after = *store_->GetTunnelDomain(ctx_, row.ID);
  EXPECT_EQ(after.CertStatus, "failed");
  EXPECT_EQ(after.CertError,
            "The certificate was revoked and a replacement could not be obtained yet. " + why);
  // Depends on how far the background has come: either the old bundle is still in memory and
  // marked as revoked, or a second issuance has already begun.
  EXPECT_TRUE(certs_->DomainBundleInMemory("auto.test")->Revoked || issuer_->calls() >= 2) << serial;
  // The row names the revoked certificate even when its state pass had not
  // caught up with the issuance, so a later pass that sees the same serial
  // keeps the reason instead of the bare sentence.
  EXPECT_EQ(ToLowerASCII(after.CertSerial), ToLowerASCII(serial));
}

// The issuance's events of a domain wait for its lock, so they may be
// handled only after a compromise rotation recorded why it revoked the
// certificate. They describe an older moment and must not rewrite that.
TEST_F(CertStateTest, IssuanceEventsHandledAfterACompromiseRotationKeepItsReason) {
  auto row = add("auto.test", "cloudflare", "acme", "tok-1");
  ASSERT_FALSE(certs_->ManageDomain(ctx_, "auto.test", "tok-1"));
  // Waits for the serial in the row, not just in memory, so the real issuance event has been
  // recorded before the counter is read.
  ASSERT_TRUE(
      eventually([&] { return !store_->GetTunnelDomain(ctx_, row.ID)->CertSerial.empty(); }));
  const std::string serial = certs_->DomainBundleInMemory("auto.test")->Serial;
  // The counter grows when an operation records a state. An event is handled together with the
  // value from its arrival, which tells the manager whether something newer has been recorded
  // since.
  const uint64_t before = mgr_->opsRecorded("auto.test");
  row = *store_->GetTunnelDomain(ctx_, row.ID);
  row.CloudflareTokenEnc = "QVSB\x01not a sealed value";
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, row));
  issuer_->setHold(true);
  // Returns an error, as the stored token cannot be opened, but still revokes and records the
  // reason.
  ASSERT_TRUE(run(mgr_->Rotate(ctx_, row.ID, 1)));
  const store::TunnelDomain rotated = *store_->GetTunnelDomain(ctx_, row.ID);
  ASSERT_EQ(rotated.CertStatus, "failed");
  ASSERT_THAT(rotated.CertError, ::testing::StartsWith(kRevokedSentence));
  EXPECT_GT(mgr_->opsRecorded("auto.test"), before);
  // Each event as it arrived before the rotation, handled after it.
  for (const certs::CertEvent& ev :
       {certs::CertEvent{"auto.test", "obtained", {}, serial},
        certs::CertEvent{"auto.test", "failed", Error::New("the CA said no"), serial}}) {
    // Passes the older counter value, so both the success and the failure count as overtaken and
    // leave status, reason and serial alone.
    runVoid(mgr_->handleCertEvent(ctx_, ev, before));
    auto after = *store_->GetTunnelDomain(ctx_, row.ID);
    EXPECT_EQ(after.CertStatus, "failed") << ev.Kind;
    EXPECT_EQ(after.CertError, rotated.CertError) << ev.Kind;
    EXPECT_EQ(after.CertSerial, rotated.CertSerial) << ev.Kind;
  }
  // A failure after the rotation (a retry of the certificate manager) is
  // news and is recorded.
  runVoid(mgr_->handleCertEvent(ctx_, {"auto.test", "failed", Error::New("the CA said no"), serial},
                                mgr_->opsRecorded("auto.test")));
  // The same failure with the current counter value is accepted and replaces the revocation's
  // reason.
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, row.ID)->CertError,
            "Obtaining the certificate failed: the CA said no");
}

// The attempt of a compromise rotation fails while the rotation holds the
// lock; the failure's event is handled after the rotation's record, which
// it must leave alone (it knows the revocation, the event does not).
TEST_F(CertStateTest, ARotationsOwnFailedAttemptLeavesTheRotationsReason) {
  auto row = add("auto.test", "cloudflare", "acme", "tok-1");
  ASSERT_FALSE(certs_->ManageDomain(ctx_, "auto.test", "tok-1"));
  ASSERT_TRUE(
      eventually([&] { return !store_->GetTunnelDomain(ctx_, row.ID)->CertSerial.empty(); }));
  // The rotation's attempt fails; the retry after the revocation is held.
  issuer_->failNext(1);
  issuer_->setHold(true);
  Error err = run(mgr_->Rotate(ctx_, row.ID, 1));
  EXPECT_NE(err.Message().find("the CA said no"), std::string::npos) << err.Message();
  // Without this wait the row could be read before the event had its chance to overwrite the
  // reason, and the test would pass for nothing.
  ASSERT_TRUE(mgr_->idleWithin(10s));  // the failure's event was handled
  auto after = *store_->GetTunnelDomain(ctx_, row.ID);
  EXPECT_EQ(after.CertStatus, "failed");
  EXPECT_THAT(after.CertError, ::testing::StartsWith(std::string(kRevokedSentence) +
                                                     " Replacing the certificate failed: "));
}

// The bootstrap lists every domain first and takes each one's lock in turn:
// a state recorded for a later domain in between (an upload and a rotation
// of it) must survive that domain's pass.
TEST_F(CertStateTest, TheBootstrapPassesFromTheRowAsItIsUnderTheLock) {
  // Built by hand because add sets the origin to "api", while this domain needs "config". Its pass
  // must come before that of up.test for the interleaving below.
  store::TunnelDomain platform;
  platform.ID = "tdom_plat";
  platform.Domain = "plat.test";
  platform.ServerID = "srv_main";
  platform.Origin = "config";
  platform.DNSProvider = "manual";
  platform.Enabled = true;
  platform.CertSource = "none";
  platform.CertStatus = "none";
  ASSERT_FALSE(store_->CreateTunnelDomain(ctx_, platform));
  auto upload = add("up.test", "manual", "manual");
  certs::testing::TestCA ca;
  const Time t = clock_.Now();
  auto p = ca.Issue("up.test", t - 1h, t + 60 * 24h);
  auto b = certs::ValidateManualCertificate("up.test", p.first, p.second, t);
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(mgr_->writeManual("up.test", b->CertPEM, b->KeyPEM));
  store::CertState recorded = stateFromBundle(*b, t);
  // An active certificate with an error sentence is a mix that the files alone would not produce.
  // If the pass worked from the row as listed, with neither serial nor sentence, the sentence
  // would be lost.
  recorded.Error = kNotServedSentence;

  Deps d = deps();
  std::atomic<int> asked{0};
  // Asked during the platform domain's pass, after the listing and before
  // the upload domain's turn.
  d.LeafFor = [&](std::string_view host) -> Result<std::shared_ptr<X509>> {
    // Only the first question writes the state, so a repeated one could not restore what the pass
    // had overwritten.
    if (host == "plat.test" && asked++ == 0) {
      EXPECT_FALSE(store_->SetTunnelDomainCert(ctx_, upload.ID, recorded));
    }
    return certs::ErrNoCertificate;
  };
  mgr_->Close(Context::Background());
  mgr_ = Manager::New(d);
  mgr_->Start();
  // Start has run the first pass, so closing at once keeps periodic work out of the result. It
  // also ends the use of the callback, which refers to local variables of this test.
  mgr_->Close(Context::Background());
  ASSERT_EQ(asked.load(), 1);
  auto after = *store_->GetTunnelDomain(ctx_, upload.ID);
  EXPECT_EQ(after.CertSerial, b->Serial);
  EXPECT_EQ(after.CertStatus, "active");
  EXPECT_EQ(after.CertError, kNotServedSentence);
}

}  // namespace
}  // namespace qv::domainops
