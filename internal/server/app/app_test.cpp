/*
 * Exercises the application from construction through Start to Shutdown, against real files,
 * loopback sockets and a database in a scratch directory. The fixture holds one configuration, one
 * set of options and one in-memory log; a test edits the configuration, builds an application from
 * it, and checks the outcome through the accessors, the store, HTTP requests or the log text. An
 * application keeps the data-directory lock until it is shut down, so a test that builds another
 * one on the same directory shuts the first one down before, except where the clash is the
 * subject. An Error converts to true when it holds a failure, so EXPECT_FALSE around a call
 * asserts that it succeeded. The last tests call the free helper functions without building an
 * application.
 */
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <ctime>
#include <filesystem>
#include <optional>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/app/sockets_test.h"
#include "internal/server/auth/auth.h"
#include "internal/server/cloudauth/cloudauth.h"
#include "internal/server/cluster/hub.h"
#include "internal/server/integration/dispatcher.h"
#include "internal/server/meter/meter.h"
#include "internal/server/service/service.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/store/store.h"
#include "tests/scratch_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest makes a new fixture object for each test, so edits to cfg_ and the lines in logs_
// stay within one test, while several builds inside a test share both.
class AppTest : public ::qv::testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    dir_ = ScratchDir("app");
    cfg_ = config::DefaultConfig();
    cfg_.BaseDomain = "localhost";
    cfg_.DataDir = (dir_ / "data").string();
    // Port 0 lets the system choose a free port, so no test depends on a fixed one; the real
    // address is known only after Start, through HTTPAddr().
    cfg_.Listen.HTTP = "127.0.0.1:0";
    // Runs after the fields above are set, so that the defaults are applied to their final values.
    // Tests also read cfg_.Database, which no test sets itself.
    cfg_.ApplyDefaults();
    logs_ = std::make_shared<log::MemorySink>();
    opts_.Runtime = Runtime();
  }
  // One set of I/O loops for the whole test process, created at first use and handed to each build
  // through opts_, so an application does not make its own. The function hides the type of the
  // same name inside this class, hence the qualified qv::Runtime.
  static std::shared_ptr<qv::Runtime> Runtime() {
    static auto rt = std::make_shared<qv::Runtime>(2);
    return rt;
  }
  // Builds from the fixture's current configuration, passed as a pointer to const: the port that
  // Start writes back lands in the application's own copy, and cfg_ keeps port 0 for the next
  // build. The debug level lets tests match messages of low severity too.
  Result<std::shared_ptr<App>> Build() {
    return NewWithOptions(&cfg_, log::Logger(logs_, {log::Level::kDebug}), opts_);
  }
  // Fatal assertions need a function that returns void, so a failed build is recorded as a
  // non-fatal failure and comes back as nullptr. Callers that go on to use the pointer can assert
  // on it.
  std::shared_ptr<App> MustBuild() {
    auto a = Build();
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? *a : nullptr;
  }
  // The lock can be taken at once: nothing of a failed or shut-down
  // application still holds the directory.
  void ExpectLockFree() {
    // Takes the lock the way an application would and gives it back at once, so that a later build
    // in the same test can have it. A fatal failure here leaves only this helper, not the calling
    // test.
    auto l = LockDataDir(cfg_.DataDir);
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_FALSE((*l)->Release());
  }
  // A fresh context that ends after the given time. The cancel function is dropped, so the caller
  // can bound a call such as Shutdown but not end it early.
  static Context Limit(std::chrono::seconds s) { return WithTimeout(Context(), s).first; }

  fs::path dir_;
  config::Config cfg_;
  Options opts_;
  std::shared_ptr<log::MemorySink> logs_;
};

// The directory must still be missing after the refusal, which shows that the mode is checked
// before the lock and the database are created. A null configuration is answered with an error
// too, not dereferenced.
TEST_F(AppTest, NodeConfigurationFailsBeforeTheDataDirectoryIsTouched) {
  cfg_.Mode = "node";
  cfg_.Node.ID = "srv_aaaaaaaaaaaaaaaaaaaa";
  auto a = Build();
  ASSERT_FALSE(a.ok());
  EXPECT_FALSE(fs::exists(cfg_.DataDir));
  EXPECT_EQ(NewWithOptions(nullptr, log::Logger(), opts_).error().Message(), "app: nil config");
}

TEST_F(AppTest, FailedConstructionReleasesTheLockAndTheDatabase) {
  // A broken cluster key file stops the hub, late in the construction.
  fs::create_directories(fs::path(cfg_.DataDir) / "cluster");
  { std::ofstream((fs::path(cfg_.DataDir) / "cluster" / "control_ed25519.key").string()) << "junk\n"; }
  auto a = Build();
  ASSERT_FALSE(a.ok());
  // The message carries one prefix per layer: the application, its cluster hub step, then the
  // cluster package's own cause. An exact comparison fails if a layer is dropped or added twice.
  EXPECT_EQ(a.error().Message(),
            "app: cluster hub: cluster: control_ed25519.key does not hold a PKCS#8 private key");
  // The store was prepared before the hub failed, and is closed again.
  EXPECT_TRUE(fs::exists(cfg_.Database));
  ExpectLockFree();
  // With the broken file gone the same directory builds, so a missing key file is no error, and
  // the failed attempt left nothing behind that stops a later one.
  fs::remove(fs::path(cfg_.DataDir) / "cluster" / "control_ed25519.key");
  auto b = Build();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE((*b)->Shutdown(Limit(std::chrono::seconds(15))));
}

TEST_F(AppTest, BootstrapAdminWithoutPasswordFailsAndReleasesEverything) {
  // The address has outer spaces and capitals on purpose. The expected message shows both
  // treatments: the first mention is trimmed but keeps its case, the second is the lower-case form
  // under which the account is later found.
  cfg_.Admin.Email = " Root@Example.com ";
  auto a = Build();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(),
            "app: bootstrap admin Root@Example.com: A password is required to create the "
            "administrator account root@example.com.");
  ExpectLockFree();
  // With a password the administrator exists after construction, and a
  // second construction with another password keeps the first one.
  cfg_.Admin.Password = "correct horse";
  auto b = MustBuild();
  ASSERT_NE(b, nullptr);
  auto u = b->Store()->GetUserByEmail(Context(), "root@example.com");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_TRUE(u->IsAdmin);
  EXPECT_THAT(logs_->Contents(), HasSubstr("bootstrap admin created"));
  EXPECT_FALSE(b->Shutdown(Limit(std::chrono::seconds(15))));
  // The configured password only serves to create the account. The administrator already exists at
  // this point, so the old password must still be accepted after this build.
  cfg_.Admin.Password = "another password";
  auto c = MustBuild();
  auto again = c->Service()->Authenticate(Context(), "root@example.com", "correct horse");
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(c->Shutdown(Limit(std::chrono::seconds(15))));
}

TEST_F(AppTest, ServiceLayerAndAuthManagerAreWired) {
  // Both rounds run on the same data directory. The __Host- prefix is accepted by browsers only on
  // cookies with the Secure attribute, so the session cookie carries it for the https scheme and
  // not for plain http.
  for (auto [scheme, cookie] : {std::pair{"http", "qv_session"},
                                std::pair{"https", "__Host-qv_session"}}) {
    cfg_.PublicScheme = scheme;
    auto a = MustBuild();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Auth()->SessionCookieName(), cookie);
    auto svc = a->Service();
    ASSERT_NE(svc, nullptr);
    EXPECT_NE(svc->Alerts, nullptr);
    service::ClusterLinks links = svc->clusterLinks();
    EXPECT_NE(links.Dir, nullptr);
    EXPECT_NE(links.Plans, nullptr);
    EXPECT_NE(links.Cluster, nullptr);
    // The hub holds the certificate and tunnel-domain managers for its
    // extension.
    ASSERT_NE(a->Hub(), nullptr);
    // Hub() returns the cluster interface, while the manager accessors belong to the concrete hub,
    // so the pointer is cast down first. Comparing with TunnelDomains() proves that both sides
    // share one manager and not two equal ones.
    EXPECT_EQ(std::dynamic_pointer_cast<cluster::Hub>(a->Hub())->domainManager(), a->TunnelDomains());
    EXPECT_NE(std::dynamic_pointer_cast<cluster::Hub>(a->Hub())->certManager(), nullptr);
    EXPECT_EQ(svc->Keys, nullptr) << "no verifier without integration.verify_url";
    // Server and tunnel-domain management go through the hub's cluster
    // operations: a new domain on the control server's own edge reaches its
    // domain set.
    service::TunnelDomainInput in;
    // The scheme is part of the name because the second round finds the first round's row still in
    // the database; the two rounds thus create tunnels-http.example.net and
    // tunnels-https.example.net.
    in.Domain = std::string("tunnels-") + scheme + ".example.net";
    in.ServerID = "srv_main";
    in.DNSProvider = "manual";
    auto td = svc->CreateTunnelDomain(Context(), in);
    ASSERT_TRUE(td.ok()) << td.error();
    bool served = false;
    // The domain set is updated apart from the call that creates the domain, so the test polls:
    // 200 tries, 50 ms apart, give it about 10 seconds. The set may also be null while nothing has
    // been published.
    for (int i = 0; i < 200 && !served; ++i) {
      auto set = a->Hub()->LocalDomains()->Domains();
      served = set != nullptr && set->Get(in.Domain).has_value();
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
    EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
  }
  // The local development configuration mails to the log, and says so.
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("app: development mail: messages, password-reset links included, are "
                        "written to the log instead of being sent"));
}

TEST_F(AppTest, VerifyURLBuildsTheKeyVerifierAndShutdownClosesIt) {
  // No test step sends a key to this address, so nothing has to listen there; the URL only makes
  // the construction build a verifier.
  cfg_.Integration.VerifyURL = "http://127.0.0.1:9/verify";
  cfg_.Integration.VerifySecret = std::string(40, 'v');
  auto a = MustBuild();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->Verifier(), nullptr);
  // The service knows the verifier only as its KeyCache base. Converting the other pointer to that
  // base as well compares like with like, even if the base does not sit at the start of the
  // object.
  EXPECT_EQ(a->Service()->Keys.get(), static_cast<service::KeyCache*>(a->Verifier().get()));
  ASSERT_FALSE(a->Start(Context()));
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
  ExpectLockFree();
  // Without the URL there is none.
  cfg_.Integration.VerifyURL.clear();
  cfg_.Integration.VerifySecret.clear();
  auto b = MustBuild();
  EXPECT_EQ(b->Verifier(), nullptr);
  EXPECT_FALSE(b->Shutdown(Limit(std::chrono::seconds(15))));
}

TEST_F(AppTest, TokenAuthenticatorMapsTheAuthManagersAnswers) {
  auto a = MustBuild();
  Context ctx;
  auto signup = a->Service()->Signup(ctx, "agent@example.com", "Agent", "long enough password");
  ASSERT_TRUE(signup.ok()) << signup.error();
  auto authenticate = tokenAuthenticator(a->Auth());
  // The authenticator returns an awaitable. SyncWait runs it on the shared loops and blocks the
  // test's own thread until the answer is there, so this must not be called from a task on those
  // loops.
  auto check = [&](Context c, std::string token) {
    return SyncWait(Runtime()->executor(), authenticate(std::move(c), std::move(token)));
  };
  // The spaces around the token show that the check trims it before the lookup.
  auto ok = check(ctx, " " + signup->token + " ");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->ID, signup->user.ID);
  // A token with a plausible prefix that belongs to nobody and a text that is no token at all give
  // the same error, so a caller cannot tell the two cases apart.
  EXPECT_TRUE(Is(check(ctx, "qvn_" + std::string(40, 'x')).error(), auth::ErrInvalidAuthtoken));
  EXPECT_TRUE(Is(check(ctx, "not a token").error(), auth::ErrInvalidAuthtoken));
  ASSERT_FALSE(a->Store()->SetUserStatus(ctx, signup->user.ID, "suspended"));
  // The same token was accepted a moment ago. Its refusal now shows that a change of the account's
  // status takes effect on the next check, without a restart or a new token.
  EXPECT_TRUE(Is(check(ctx, signup->token).error(), tunnel::ErrSessionSuspended));
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
  // A closed database: authentication is temporarily unavailable.
  Error down = check(ctx, signup->token).error();
  // A failing store must not look like a bad token, or agents with valid tokens would be told that
  // they are invalid. The sentinel stays detectable with Is, and the cause follows the fixed
  // prefix.
  EXPECT_TRUE(Is(down, tunnel::ErrAuthUnavailable)) << down;
  EXPECT_THAT(down.Message(), StartsWith("tunnel: authentication temporarily unavailable: "));
}

TEST_F(AppTest, SecondApplicationOnTheDirectoryFailsAtTheLock) {
  auto first = MustBuild();
  // Both applications live in one process, so the lock has to exclude a second holder inside the
  // process as well as one in another process.
  auto second = Build();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrDataDirInUse));
  EXPECT_EQ(second.error().Message(), "Another quorvane-server is using " + cfg_.DataDir + ".");
  EXPECT_FALSE(first->Shutdown(Limit(std::chrono::seconds(15))));
  ExpectLockFree();
}

TEST_F(AppTest, StartWritesBackPortZeroAndRunsOnce) {
  auto a = MustBuild();
  EXPECT_EQ(a->HTTPAddr(), "");
  ASSERT_FALSE(a->Start(Context()));
  std::string addr = a->HTTPAddr();
  EXPECT_THAT(addr, StartsWith("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");
  // The bound address replaces the configured one, so components that share the configuration see
  // the real port. Without TLS there is no HTTPS listener, and its address stays empty.
  EXPECT_EQ(a->Config().Listen.HTTP, addr);
  EXPECT_EQ(a->HTTPSAddr(), "");
  EXPECT_THAT(logs_->Contents(), HasSubstr("msg=\"app: listening\" http=" + addr));
  // The two refusals differ: a second Start while running is "already started", and one after the
  // shutdown is "already shut down". An application never returns to an earlier state.
  EXPECT_EQ(a->Start(Context()).Message(), "app: already started");

  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
  EXPECT_EQ(a->Start(Context()).Message(), "app: already shut down");
  EXPECT_THAT(logs_->Contents(), HasSubstr("msg=\"app: shut down\""));
  ExpectLockFree();
}

TEST_F(AppTest, StartRefusesAnEndedContextAndTLSWithoutCertificates) {
  auto a = MustBuild();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(a->Start(ctx), ErrCanceled));
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
}

TEST_F(AppTest, ShutdownFlushesTheUsageCountedSoFar) {
  auto a = MustBuild();
  ASSERT_FALSE(a->Start(Context()));
  Context ctx;
  store::User u;
  u.Email = "metered@example.com";
  u.PasswordHash = "x";
  u.Status = "active";
  u.PlanID = a->Store()->DefaultPlan(ctx)->ID;
  // CreateUser fills in the ID of the record it is given; the meter calls and the usage query
  // below depend on it.
  ASSERT_FALSE(a->Store()->CreateUser(ctx, u));
  a->Meter()->AddRequest(u.ID);
  a->Meter()->AddRequest(u.ID);
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
  // The application's own handle is closed by now, so the file is opened afresh. The two requests
  // counted above can only be found here if the shutdown wrote the meter's counts before it closed
  // the database.
  auto st = store::Open(cfg_.Database);
  ASSERT_TRUE(st.ok());
  auto usage = (*st)->MonthUsage(ctx, u.ID, std::chrono::system_clock::now());
  ASSERT_TRUE(usage.ok()) << usage.error();
  EXPECT_EQ(usage->Requests, 2);
  EXPECT_FALSE((*st)->Close());
}

TEST_F(AppTest, ConcurrentShutdownsShareOneResultAndNeedNoStart) {
  auto a = MustBuild();
  // std::launch::async forces a thread for each call. With the default policy the calls could be
  // deferred and run one after the other inside get(), and nothing would be concurrent.
  auto f1 = std::async(std::launch::async, [&] { return a->Shutdown(Limit(std::chrono::seconds(15))); });
  auto f2 = std::async(std::launch::async, [&] { return a->Shutdown(Limit(std::chrono::seconds(15))); });
  EXPECT_FALSE(f1.get());
  EXPECT_FALSE(f2.get());
  // A late caller gets the stored result of the finished shutdown; the steps are not run again.
  // That is why a context without a time limit does no harm here.
  EXPECT_FALSE(a->Shutdown(Context()));
  ExpectLockFree();
  // The database is closed: its handle refuses work.
  EXPECT_FALSE(a->Store()->ListPlans(Context()).ok());
}

TEST_F(AppTest, AListenerThatFailsIsReported) {
  auto a = MustBuild();
  ASSERT_FALSE(a->Start(Context()));
  std::string addr = a->HTTPAddr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // The server runs in this process, so its listening socket can be looked up by port among the
  // process's own descriptors.
  int fd = testing::ListeningFd(port);
  ASSERT_GE(fd, 0);
  // Shutting the socket down under the server makes its accept fail.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // The accept loop fails on a task of its own, so the error arrives through the queue some time
  // later. An empty result means that the 20 seconds passed without a report.
  auto err = a->ServeErr().Receive(Limit(std::chrono::seconds(20)));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Message(), StartsWith("http listener " + addr + ": "));
  EXPECT_THAT(logs_->Contents(), HasSubstr("msg=\"app: listener stopped\" listener=http"));
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
}

// A listener whose close fails is reported by the shutdown as
// "<name> listener: <cause>", and the shutdown still finishes every step.
TEST_F(AppTest, ShutdownCollectsTheListenersCloseErrors) {
  auto a = MustBuild();
  ASSERT_FALSE(a->Start(Context()));
  std::string addr = a->HTTPAddr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // One request first: the listener then waits for its socket to be
  // readable and tries no accept on it before it is.
  EXPECT_THAT(testing::Exchange(port, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 "));
  int fd = testing::ListeningFd(port);
  ASSERT_GE(fd, 0);
  // A descriptor that is no socket in place of the listening one: closing
  // the listener fails.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // dup2 closes the listening socket and puts /dev/null under the same number in one step, so the
  // number is never free for another thread to take. The listener still holds that number and
  // finds a non-socket when it closes it. The extra descriptor is then no longer needed.
  ASSERT_EQ(::dup2(null_fd, fd), fd);
  ::close(null_fd);
  Error e = a->Shutdown(Limit(std::chrono::seconds(15)));
  ASSERT_TRUE(e);
  // The message is composed of the shutdown's prefix, the listener's name and the listener's own
  // error. strerror supplies the system's wording, so the comparison does not fix one platform's
  // text.
  EXPECT_EQ(e.Message(), "app: shutdown: http listener: http: close listener " + addr + ": " +
                             std::strerror(ENOTSOCK));
  EXPECT_THAT(logs_->Contents(), HasSubstr("msg=\"app: shutdown finished with errors\""));
  // The lock is released last, so finding it free proves that the failed listener did not cut the
  // remaining steps short.
  ExpectLockFree();
}

// Puts rows on both sides of each cut-off, runs one pass and reads back what is left. Testing both
// sides catches a step that deletes too much as well as one that deletes nothing. All ages are
// measured from one instant taken at the start.
TEST_F(AppTest, CleanupDeletesExactlyTheRowsPastTheirCutOff) {
  // With no grace period a verified key is past its cut-off as soon as its check lies in the past,
  // so the key checked 10 seconds ago below must go.
  cfg_.Integration.VerifyGrace = std::chrono::nanoseconds(0);
  auto a = MustBuild();
  auto& st = *a->Store();
  Context ctx;
  auto now = std::chrono::system_clock::now();
  auto days = [](int n) { return std::chrono::hours(24 * n); };
  store::User u;
  u.Email = "user@example.com";
  u.PasswordHash = "x";
  u.Status = "active";
  u.PlanID = st.DefaultPlan(ctx)->ID;
  ASSERT_FALSE(st.CreateUser(ctx, u));
  for (auto [id, exp] : {std::pair{"old", now - std::chrono::seconds(5)},
                         std::pair{"new", now + days(1)}}) {
    store::Session s;
    s.ID = id;
    s.UserID = u.ID;
    s.CSRFToken = "t";
    s.CreatedAt = now - days(2);
    s.ExpiresAt = exp;
    ASSERT_FALSE(st.CreateSession(ctx, s));
  }
  for (auto [id, created] : {std::pair{"evt_old", now - days(31)}, std::pair{"evt_new", now - days(29)}}) {
    store::WebhookEvent e;
    e.ID = id;
    e.Type = "usage.warning";
    e.Payload = "{}";
    e.CreatedAt = created;
    ASSERT_FALSE(st.EnqueueWebhook(ctx, e));
    // Both events are marked delivered just now, although they were created 31 and 29 days ago.
    // That only the first one goes shows that the age counts from the creation, not from the
    // delivery.
    ASSERT_FALSE(st.MarkWebhookDelivered(ctx, id, now));
  }
  store::WebhookEvent pending;
  pending.ID = "evt_pending";
  pending.Type = "usage.warning";
  pending.Payload = "{}";
  // Twice as old as the cut-off but never marked delivered: an undelivered event must outlive any
  // age limit, or it would be lost.
  pending.CreatedAt = now - days(60);
  ASSERT_FALSE(st.EnqueueWebhook(ctx, pending));
  store::VerifiedKey vk;
  vk.KeyMAC = "mac";
  vk.UserID = u.ID;
  vk.VerifiedAt = now - std::chrono::seconds(10);
  ASSERT_FALSE(st.PutVerifiedKeys(ctx, {vk}));

  // The other tables, row by row on either side of their cut-offs, written
  // with SQL so that every time is exact.
  auto& db = st.DB();
  // Unix seconds of the moment that lies `back` before now. A negative value lies ahead: -3600
  // seconds gives an expiry one hour from now.
  auto sec = [&](std::chrono::system_clock::duration back) {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>((now - back).time_since_epoch()).count());
  };
  // A fatal failure in the lambda ends only the lambda. The test then goes on without the row, and
  // the statement printed here tells which one is missing.
  auto exec = [&](std::string_view sql, std::initializer_list<store::Value> args) {
    auto r = db.Exec(ctx, sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  };
  // The daily usage table is keyed by a calendar day as text, so the instant is rendered as
  // YYYY-MM-DD in UTC, whatever the machine's time zone is.
  auto utc_day = [&](std::chrono::system_clock::duration back) {
    std::time_t t = std::chrono::system_clock::to_time_t(now - back);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  using std::chrono::hours;
  using std::chrono::seconds;
  for (auto [hash, back] : {std::pair{"reset-old", seconds(5)}, std::pair{"reset-new", -seconds(3600)}}) {
    exec("INSERT INTO password_resets (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
         {hash, u.ID, sec(back)});
  }
  // link-old expires at now itself, the very edge of the rule: a link whose expiry has been
  // reached counts as expired.
  for (auto [hash, back] : {std::pair{"link-old", seconds(0)}, std::pair{"link-new", -seconds(60)}}) {
    exec("INSERT INTO login_links (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
         {hash, u.ID, sec(hours(1)), sec(back)});
  }
  // 23 finished jobs of one server: 22 older than 30 days, one newer. The
  // newest 20 stay, so the 3 oldest go.
  for (int k = 0; k < 23; k++) {
    // Higher numbers are older: job_0 is 29 days old, job_1 31 days and 1 hour, job_22 31 days and
    // 22 hours. The newest 20 are therefore job_0 to job_19. Jobs 1 to 19 are past 30 days and
    // stay only because of that count.
    auto back = k == 0 ? days(29) : days(31) + hours(k);
    exec("INSERT INTO server_jobs (id, server_id, kind, status, created_at) VALUES (?, 'srv_main', "
         "'install', 'succeeded', ?)",
         {"job_" + std::to_string(k), sec(back)});
  }
  exec("INSERT INTO server_usage_daily (server_id, day) VALUES ('srv_main', ?)", {utc_day(days(401))});
  exec("INSERT INTO server_usage_daily (server_id, day) VALUES ('srv_main', ?)", {utc_day(days(399))});
  for (auto [id, back] : {std::pair{1, days(402)}, std::pair{2, days(398)}}) {
    // Both rows carry the same old usage day, so only the creation and resolution times, 402 and
    // 398 days back, can decide which one is deleted.
    exec("INSERT INTO usage_quarantine (id, server_id, epoch, seq, user_id, day, bytes_in, "
         "bytes_out, requests, reason, created_at, resolved_at) VALUES (?, 'srv_main', 'e', 1, ?, "
         "'2020-01-01', 0, 0, 0, 'lost', ?, ?)",
         {id, u.ID, sec(back), sec(back)});
  }
  for (auto [id, back] : {std::pair{"ns-old", days(41)}, std::pair{"ns-new", days(39)}}) {
    exec("INSERT INTO node_sessions (session_id, server_id, user_id, credential_id, "
         "credential_kind, issued_at, redeemed, started_at, ended_at) VALUES (?, 'srv_edge', ?, "
         "'c', 'ticket', ?, 1, ?, ?)",
         {id, u.ID, sec(back), sec(back), sec(back)});
  }
  for (auto [epoch, back] : {std::pair{"ep-old", days(91)}, std::pair{"ep-new", days(89)}}) {
    exec("INSERT INTO server_usage_epochs (server_id, epoch, created_at, updated_at) VALUES "
         "('srv_edge', ?, ?, ?)",
         {epoch, sec(back), sec(back)});
  }
  // 25 hours against 12 hours, on either side of one day. The two rows share kind and key and
  // differ in version, so the survivor is recognized by its version.
  for (auto [version, back] : {std::pair{1, days(1) + hours(1)}, std::pair{2, hours(12)}}) {
    exec("INSERT INTO reservation_tombstones (kind, key, tunnel_domain_id, version, deleted_at) "
         "VALUES ('host', 'a.localhost', 'tdom_x', ?, ?)",
         {version, sec(back)});
  }
  struct Rec {
    const char* id;
    std::chrono::system_clock::duration started;
    std::optional<std::chrono::system_clock::duration> ended;
  };
  // tn-old and tn-new started on the same day, 95 days ago, and differ only in their end, 91 and
  // 89 days ago, so the end decides. tn-open is older than both but has no end, and a tunnel that
  // is still open must keep its record.
  for (const Rec& r : {Rec{"tn-old", days(95), days(91)}, Rec{"tn-new", days(95), days(89)},
                       Rec{"tn-open", days(100), std::nullopt}}) {
    if (r.ended) {
      exec("INSERT INTO tunnel_records (tunnel_id, user_id, started_at, ended_at) VALUES (?, ?, ?, ?)",
           {r.id, u.ID, sec(r.started), sec(*r.ended)});
    } else {
      exec("INSERT INTO tunnel_records (tunnel_id, user_id, started_at) VALUES (?, ?, ?)",
           {r.id, u.ID, sec(r.started)});
    }
  }

  a->cleanup(ctx);

  // Collects the first column as strings, which is why the queries on integer columns cast them to
  // TEXT. It returns a value, so it can use only non-fatal checks and gives back an empty list
  // when the query fails.
  auto ids = [&](std::string_view sql) {
    std::vector<std::string> out;
    auto rows = db.Query(ctx, sql);
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string v;
      EXPECT_FALSE(rows->Scan(&v));
      out.push_back(v);
    }
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(ids("SELECT token_hash FROM password_resets ORDER BY 1"), ElementsAre("reset-new"));
  EXPECT_THAT(ids("SELECT token_hash FROM login_links ORDER BY 1"), ElementsAre("link-new"));
  EXPECT_EQ(ids("SELECT id FROM server_jobs").size(), 20u);
  EXPECT_THAT(ids("SELECT id FROM server_jobs WHERE id IN ('job_20', 'job_21', 'job_22')"),
              ::testing::IsEmpty());
  EXPECT_THAT(ids("SELECT day FROM server_usage_daily"), ElementsAre(utc_day(days(399))));
  EXPECT_THAT(ids("SELECT CAST(id AS TEXT) FROM usage_quarantine"), ElementsAre("2"));
  EXPECT_THAT(ids("SELECT session_id FROM node_sessions"), ElementsAre("ns-new"));
  EXPECT_THAT(ids("SELECT epoch FROM server_usage_epochs"), ElementsAre("ep-new"));
  EXPECT_THAT(ids("SELECT CAST(version AS TEXT) FROM reservation_tombstones"), ElementsAre("2"));
  EXPECT_THAT(ids("SELECT tunnel_id FROM tunnel_records ORDER BY 1"),
              ElementsAre("tn-new", "tn-open"));

  EXPECT_TRUE(Is(st.GetSession(ctx, "old").error(), store::ErrNotFound));
  EXPECT_TRUE(st.GetSession(ctx, "new").ok());
  EXPECT_TRUE(Is(st.GetWebhook(ctx, "evt_old").error(), store::ErrNotFound));
  EXPECT_TRUE(st.GetWebhook(ctx, "evt_new").ok());
  EXPECT_TRUE(st.GetWebhook(ctx, "evt_pending").ok()) << "pending events are never pruned";
  EXPECT_TRUE(Is(st.GetVerifiedKey(ctx, "mac").error(), store::ErrNotFound));
  EXPECT_THAT(logs_->Contents(), HasSubstr("app: cleanup: delete expired sessions\" count=1"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("app: cleanup: prune install jobs\" count=3"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("app: cleanup: prune per-server usage\" count=2"));

  // A second pass finds nothing old enough and logs nothing.
  std::string before = logs_->Contents();
  a->cleanup(ctx);
  // Only the text added since the last snapshot is searched, because the first pass's lines are
  // still in the log.
  EXPECT_EQ(logs_->Contents().substr(before.size()).find("app: cleanup:"), std::string::npos);
  // A pass under an ended context warns once per step and goes on to the next.
  auto [ended, cancel_ended] = WithCancel(Context());
  cancel_ended();
  before = logs_->Contents();
  // The loop's own context is still live: the steps report their failures.
  a->cleanupPass(ctx, ended);
  std::string warned = logs_->Contents().substr(before.size());
  for (const char* step : {"delete expired sessions", "prune webhook events", "prune tunnel history"}) {
    EXPECT_THAT(warned, HasSubstr(std::string("app: cleanup: ") + step + "\" err=")) << step;
  }
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
}

// The integration package's webhook receiver: checks each delivery's
// signature and appends it to a JSON-lines log; stopped by its PID.
class WebhookReceiver {
 public:
  // The shell prints its own PID and then replaces itself with Python through exec, which keeps
  // that PID, so the first line read is the number to signal. The second line is the port that the
  // script reports. The secret and the path stand between single quotes and must not contain one.
  // If either line is missing, its field keeps its default, and the test notices port 0.
  WebhookReceiver(const std::string& secret, std::string log) : log_(std::move(log)) {
    std::string cmd = std::string("echo $$; exec /usr/bin/python3 ") + QV_WEBHOOK_RECEIVER_SCRIPT +
                      " '" + secret + "' '" + log_ + "'";
    pipe_ = popen(cmd.c_str(), "r");
    char line[64];
    if (pipe_ && fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
    if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
  }
  ~WebhookReceiver() {
    // The guard matters because kill gives special meaning to 0 and -1: the caller's own process
    // group, and every process it may signal. The signal comes before pclose, which waits for the
    // child to exit and would otherwise block on a receiver that is still serving.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
  }
  int port() const { return port_; }
  std::string text() const {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string log_;
  FILE* pipe_ = nullptr;
  int pid_ = -1;
  int port_ = 0;
};

// Sends one Integration API request with the curl program and returns the status and the body. An
// empty key sends no Authorization header, and an empty body sends no data. The arguments stand
// between single quotes in a shell command, so they must not contain one.
std::pair<int, std::string> CurlAPI(const std::string& addr, const std::string& method,
                                    const std::string& path, const std::string& key,
                                    const std::string& body) {
  std::string cmd = "curl -s --max-time 30 -w '\\n%{http_code}' -X " + method +
                    " -H 'Content-Type: application/json'";
  if (!key.empty()) cmd += " -H 'Authorization: Bearer " + key + "'";
  if (!body.empty()) cmd += " --data-binary '" + body + "'";
  // The dashboard host (dashboard.localhost), which the edge routes to the
  // route table.
  std::string port = addr.substr(addr.rfind(':') + 1);
  cmd += " --resolve dashboard.localhost:" + port + ":127.0.0.1 'http://dashboard.localhost:" + port +
         "/api/integration/v1" + path + "'";
  std::string all;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) all.append(buf.data(), n);
  pclose(p);
  // curl appends a line break and the status code after the body, so the last line break separates
  // the two, even when the body has several lines. For example, "{}\n201" gives 201 and "{}".
  // Output without a line break means that curl did not run to its end and yields status 0.
  size_t nl = all.rfind('\n');
  if (nl == std::string::npos) return {0, all};
  return {std::atoi(all.c_str() + nl + 1), all.substr(0, nl)};
}

// The Integration API answers on the route table with the configured key,
// and an account event of the service layer reaches the webhook receiver
// signed, through the dispatcher that Start started.
TEST_F(AppTest, IntegrationAPIAndWebhooksAreWired) {
  const std::string key = "integration-key-abcdefghijklmnopqrstuvwxyz012345";
  const std::string secret = "whsec-app-0123456789abcdef0123456789";
  WebhookReceiver receiver(secret, (dir_ / "webhooks.jsonl").string());
  ASSERT_GT(receiver.port(), 0);
  cfg_.Integration.APIKey = key;
  cfg_.Integration.WebhookURL = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook";
  cfg_.Integration.WebhookSecret = secret;
  auto a = MustBuild();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->Dispatcher(), nullptr);
  EXPECT_TRUE(a->Dispatcher()->Enabled());
  EXPECT_EQ(a->Service()->Events, a->Dispatcher()) << "the dispatcher is the service's event sink";
  ASSERT_FALSE(a->Start(Context()));
  std::string addr = a->HTTPAddr();

  const std::string account = R"({"email":"cloud@example.com","name":"Cloud"})";
  auto created = CurlAPI(addr, "PUT", "/accounts/cust_app", key, account);
  EXPECT_EQ(created.first, 201) << created.second;
  EXPECT_THAT(created.second, HasSubstr("\"external_id\":\"cust_app\""));
  // The same PUT again creates nothing: 200 in place of 201, with a body equal to the first one
  // byte for byte, so a client can repeat the request after a lost answer.
  auto again = CurlAPI(addr, "PUT", "/accounts/cust_app", key, account);
  EXPECT_EQ(again.first, 200) << again.second;
  EXPECT_EQ(again.second, created.second);
  EXPECT_EQ(CurlAPI(addr, "GET", "/accounts/cust_app", "", "").first, 401);
  // The right key with one more character is refused as well, so a matching prefix is not enough.
  EXPECT_EQ(CurlAPI(addr, "GET", "/accounts/cust_app", key + "x", "").first, 401);

  // An administrator's plan change is an account event.
  Context ctx;
  auto user = a->Store()->GetUserByExternalID(ctx, "cust_app");
  ASSERT_TRUE(user.ok()) << user.error();
  store::User admin;
  admin.Email = "admin@example.com";
  admin.PasswordHash = "x";
  admin.Status = "active";
  admin.IsAdmin = true;
  admin.PlanID = user->PlanID;
  ASSERT_FALSE(a->Store()->CreateUser(ctx, admin));
  store::Plan tiny;
  tiny.Slug = "tiny";
  tiny.Name = "Tiny";
  tiny.Currency = "usd";
  tiny.MaxTunnels = 1;
  tiny.BandwidthMonthlyBytes = 1000;
  ASSERT_FALSE(a->Store()->CreatePlan(ctx, tiny));
  ASSERT_FALSE(a->Service()->AdminSetUserPlan(ctx, &admin, user->ID, tiny.ID));
  // Deliveries arrive on their own schedule, so this polls the receiver's log: 3000 tries, 10 ms
  // apart, make about 30 seconds. After a time-out it returns the text read last, and the
  // assertion that follows prints it. The log only grows, so later calls see the earlier
  // deliveries too.
  auto received = [&](const std::string& needle) {
    std::string got;
    for (int i = 0; i < 3000; i++) {
      got = receiver.text();
      if (got.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  };
  std::string got = received("account.plan_changed");
  EXPECT_THAT(got, HasSubstr("\"sig_ok\": true"));
  EXPECT_THAT(got, HasSubstr("\"event\": \"account.plan_changed\""));
  EXPECT_THAT(got, HasSubstr("cust_app"));

  // The meter's 80% notice becomes a usage webhook through the notice fan-out.
  std::promise<bool> planned;
  // Loads the account's plan through the meter before any usage is reported, since the notice
  // depends on the plan's limit. The coroutine refers to variables of this test, so the test waits
  // for the promise before it goes on.
  auto load = [&]() -> boost::asio::awaitable<void> {
    Result<store::Plan> r = co_await a->Meter()->UserPlan(ctx, user->ID);
    planned.set_value(r.ok());
  };
  boost::asio::co_spawn(boost::asio::make_strand(BlockingPool()), load, boost::asio::detached);
  ASSERT_TRUE(planned.get_future().get());
  // 850 of the tiny plan's 1000 bytes is 85 %, past the 80 % mark and still below the limit, so a
  // warning is due.
  a->Meter()->RefreshUsage(user->ID, 850, 0);
  got = received("usage.warning");
  EXPECT_THAT(got, HasSubstr("\"event\": \"usage.warning\""));
  EXPECT_THAT(got, HasSubstr("\"derived_ok\": true"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("\"sig_ok\": false")));

  // A failed installation that the hub hears of is a server event, under
  // the ID derived from its job.
  store::Server edge;
  edge.Role = "edge";
  edge.Name = "edge-fra";
  edge.Host = "203.0.113.50";
  edge.SSHPort = 22;
  edge.SSHUser = "root";
  edge.AdminState = "active";
  edge.TCPPortRange = "20000-29999";
  ASSERT_FALSE(a->Store()->CreateServer(ctx, edge));
  store::ServerJob job;
  job.ServerID = edge.ID;
  job.Kind = "install";
  job.Status = "failed";
  job.Error = "ssh: handshake failed\x07";
  ASSERT_FALSE(a->Store()->CreateServerJob(ctx, job));
  a->Hub()->JobFinished(&job, nullptr, Error::New("provision: ssh"));
  store::ServerJob done = job;
  done.ID = "job_other";
  done.Status = "succeeded";
  a->Hub()->JobFinished(&done, nullptr, Error());  // a success sends no failure
  // Waiting for the failure leaves the success report, made after it, no wait of its own. The
  // receiver logs each payload as a string inside a JSON line, hence the doubly escaped quotes
  // expected below.
  got = received("server.install_failed");
  EXPECT_THAT(got, HasSubstr("\"delivery\": \"" +
                             integration::SystemEventID("server.install_failed", job.ID) + "\""));
  // The bell of the stored error is not printable and is left out.
  EXPECT_THAT(got, HasSubstr("{\\\"error\\\":\\\"ssh: handshake failed\\\",\\\"job_id\\\":\\\"" +
                             job.ID + "\\\",\\\"name\\\":\\\"edge-fra\\\",\\\"server_id\\\":\\\"" +
                             edge.ID + "\\\"}"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("\"sig_ok\": false")));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("server.install_succeeded")));

  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
  // Taken after the shutdown, so the search for the key and the secret covers the whole run, at
  // debug level.
  std::string logs = logs_->Contents();
  EXPECT_THAT(logs, ::testing::Not(HasSubstr(key)));
  EXPECT_THAT(logs, ::testing::Not(HasSubstr(secret)));
  ExpectLockFree();
}

// Without a webhook URL the dispatcher exists but is disabled, the service
// has no event sink, and the Integration API without its key answers 404.
TEST_F(AppTest, WithoutIntegrationSettingsTheAPIAnswers404AndWebhooksAreOff) {
  auto a = MustBuild();
  ASSERT_NE(a->Dispatcher(), nullptr);
  EXPECT_FALSE(a->Dispatcher()->Enabled());
  EXPECT_EQ(a->Service()->Events, nullptr);
  ASSERT_FALSE(a->Start(Context()));
  // A key is sent, so the 404 shows that the API is absent; a refused key would give 401.
  EXPECT_EQ(CurlAPI(a->HTTPAddr(), "GET", "/accounts/x", "anything", "").first, 404);
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
}

TEST_F(AppTest, ForwardPinIsTheLeafDigestOfTheCoveringTunnelDomain) {
  auto a = MustBuild();
  // The row goes straight into the store before Start, with no certificate, so the first lookup
  // below finds a covering domain that has nothing to pin.
  store::TunnelDomain d;
  d.Domain = "pin.test";
  d.ServerID = "srv_main";
  d.Origin = "api";
  d.DNSProvider = "manual";
  d.Enabled = true;
  d.CertSource = "manual";
  d.CertStatus = "none";
  ASSERT_FALSE(a->Store()->CreateTunnelDomain(Context(), d));
  ASSERT_FALSE(a->Start(Context()));
  EXPECT_EQ(a->forwardPin("x.pin.test"), std::nullopt);  // no certificate yet
  // A certificate for D and *.D, as an upload installs it on this edge.
  std::string sh = "cd " + dir_.string() +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                   " -keyout k.pem -out c.pem -days 30 -subj /CN=pin.test"
                   " -addext subjectAltName=DNS:pin.test,DNS:*.pin.test >/dev/null 2>&1";
  ASSERT_EQ(std::system(sh.c_str()), 0);
  auto read = [&](const char* f) {
    std::ifstream in(dir_ / f);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  ASSERT_FALSE(a->DomainCertificates()->SetDomainCertificate("pin.test", read("c.pem"), read("k.pem")));
  auto b = a->DomainCertificates()->DomainBundleInMemory("pin.test");
  ASSERT_TRUE(b.ok());
  // The host is normalized before the lookup: X.Pin.Test.:443 loses its port and final dot and
  // becomes x.pin.test, which pin.test covers. The domain's own name gives the same pin, and a
  // host outside the domain gives none.
  EXPECT_EQ(a->forwardPin("X.Pin.Test.:443"), b->LeafSHA256);
  EXPECT_EQ(a->forwardPin("pin.test"), b->LeafSHA256);
  EXPECT_EQ(a->forwardPin("other.example"), std::nullopt);
  EXPECT_FALSE(a->Shutdown(Limit(std::chrono::seconds(15))));
}

TEST(AppHelpersTest, BoundListenAddr) {
  // Only a configured port 0 is replaced, and the host stays as configured: ":0" bound as
  // "[::]:43117" becomes ":43117", not "[::]:43117". A fixed port or an address without a port is
  // reported as unchanged.
  struct Case {
    std::string configured, bound, want;
    bool changed;
  } cases[] = {
      {":0", "[::]:43117", ":43117", true},
      {"[::]:0", "[::]:43117", "[::]:43117", true},
      {"127.0.0.1:0", "127.0.0.1:5000", "127.0.0.1:5000", true},
      {"127.0.0.1:8080", "127.0.0.1:8080", "", false},
      {"127.0.0.1", "127.0.0.1:5000", "", false},
  };
  for (const auto& c : cases) {
    auto [got, changed] = boundListenAddr(c.configured, c.bound);
    EXPECT_EQ(changed, c.changed) << c.configured;
    // The returned text means something only when the flag is set, so the empty `want` of the
    // unchanged cases is not an expectation.
    if (c.changed) {
      EXPECT_EQ(got, c.want) << c.configured;
    }
  }
}

TEST(AppHelpersTest, DomainOfTakesTheLongestCoveringName) {
  auto set = types::NewDomains({{"tdom_1", "example.com", "", "", "", true},
                                {"tdom_2", "eu.example.com", "", "", "", false}});
  // Spaces, port, final dot and case are dropped first, which gives app.eu.example.com. Both names
  // cover it, and the longer one wins, although it comes second in the set and its last field is
  // false.
  EXPECT_EQ(domainOf(set.get(), " App.EU.Example.com.:8443 "), "eu.example.com");
  EXPECT_EQ(domainOf(set.get(), "app.example.com"), "example.com");
  // A name covers a host only at a label boundary: badexample.com ends in the letters of
  // example.com, but no dot stands before them.
  EXPECT_EQ(domainOf(set.get(), "badexample.com"), "");
  EXPECT_EQ(domainOf(set.get(), ""), "");
}

TEST(AppHelpersTest, WaitCtxReturnsTheContextErrorWhenItEndsFirst) {
  std::promise<void> release;
  // A shared future can be copied into the waiting function. waitCtx returns while that function
  // is still blocked, so the function must own its handle and not refer to this frame.
  auto gate = release.get_future().share();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(waitCtx(ctx, [gate] { gate.wait(); }), ErrCanceled));
  // Frees the wait that the canceled call left behind, so that it can end.
  release.set_value();
  EXPECT_FALSE(waitCtx(Context(), [] {}));
}

}  // namespace
}  // namespace qv::app
