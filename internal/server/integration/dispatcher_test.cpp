// The dispatcher against a receiver started by the test (Debian's python3,
// standard library), which checks every signature: bodies, IDs, headers,
// the retry schedule read from the SQLite rows under a fake clock, groups
// and slots, anomaly suppression, restarts and a bounded Close.
#include "internal/server/integration/dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/integration/events_internal.h"
#include "internal/server/store/store_testutil.h"

// Runs the dispatcher against a local HTTP process and judges it by three traces: the receiver's
// log, the queue rows in the store and the log kept in memory. A fixture test sets up the
// receiver's mode or the configuration, builds a dispatcher, queues events and, where delivery
// matters, starts the loop. The loop works in real time on the runtime's threads, while due times
// come from a fake clock, so tests move that clock by hand and poll for the outcome. TearDown
// closes the dispatchers before the receiver and the store go away.
extern char** environ;

namespace qv::integration::testing {
namespace {

using namespace std::chrono_literals;

// Handed both to the receiver as an argument and to the configuration; the two must match or the
// receiver's signature check reports false.
constexpr char kSecret[] = "whsec-0123456789abcdef0123456789abcdef";
// Distinctive enough to be searched for in logs and stored errors, where it must not appear.
constexpr char kURLPass[] = "hook-pass-secret-42";

// The receiver process, stopped by its PID at the end.
class Receiver {
 public:
  // Starts the script with its standard output on a pipe and blocks until it has printed its port
  // on one line. A failed pipe or spawn, or a child that exits silently, leaves the port at 0,
  // which SetUp asserts against.
  explicit Receiver(std::string log) : log_(std::move(log)) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child writes to the pipe through its standard output and drops the read end, which
    // belongs to the parent. The parent in turn closes its write end after the spawn; otherwise
    // the read loop below would never see end of file if the child died early.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(QV_PACKAGE_DIR) + "/testdata/receiver.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, kSecret, log_};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must be complete before this loop and
    // outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn must leave -1, because the destructor signals only a positive PID; kill with
    // -1 would address every process the user may signal.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  // Waits for the child after the signal, so that it is reaped and its port is closed on return.
  // TransportErrorsCarryNoURL relies on that to get a port without a listener.
  ~Receiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // Switches the receiver's behaviour and returns once curl has finished, so a dispatcher started
  // afterwards meets the new mode. The JSON stands inside single quotes of a shell command and
  // must not contain one itself.
  void control(const std::string& json) {
    std::string cmd = "/usr/bin/curl -s -o /dev/null -X POST --data-binary '" + json +
                      "' http://127.0.0.1:" + std::to_string(port_) + "/_control";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // Reads the whole log again at each call, one JSON object per line, in the order the receiver
  // wrote them. Tests use that order: back() is the latest request and the first four entries are
  // the first four arrivals.
  std::vector<boost::json::object> entries() const {
    std::vector<boost::json::object> out;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }
  std::string text() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Reports fixed byte counts whatever the user ID, so a test controls the percentage through the
// two fields: 800 in and 100 out under a quota of 1000 give 90 percent.
class StaticUsage final : public UsageSource {
 public:
  boost::asio::awaitable<std::pair<int64_t, int64_t>> MonthUsage(int64_t) override {
    co_return std::pair<int64_t, int64_t>{in, out};
  }
  int64_t in = 0, out = 0;
};

class DispatcherTest : public store::testing::StoreTest {
 protected:
  // Builds the store, a debug-level memory log, the receiver and a configuration that points at
  // it. Tests may change cfg_ afterwards, as long as they do so before make().
  void SetUp() override {
    clock_.Set(Time(std::chrono::seconds(1796904000)));  // 2026-12-10T12:00:00Z
    StoreTest::SetUp();
    logs_ = std::make_shared<log::MemorySink>();
    log::Options lo;
    lo.level = log::Level::kDebug;
    logger_ = log::Logger(logs_, lo);
    receiver_ = std::make_unique<Receiver>(dir_.file("received.jsonl"));
    ASSERT_GT(receiver_->port(), 0);
    cfg_ = config::DefaultConfig();
    // The spaces around the URL must not survive into the request: the delivery test expects the
    // path to be exactly /hook.
    cfg_.Integration.WebhookURL = "  http://hook-user:" + std::string(kURLPass) +
                                  "@127.0.0.1:" + std::to_string(receiver_->port()) + "/hook ";
    cfg_.Integration.WebhookSecret = kSecret;
    cfg_.ApplyDefaults();
  }

  // Closing comes first, so that no delivery still uses the receiver or the store, and so that the
  // log searched below includes the lines written during shutdown. Some tests have closed a
  // dispatcher already; closing it again must be harmless.
  void TearDown() override {
    for (auto& d : made_) d->Close(Context::Background());
    // Neither the signing secret nor the URL's credentials reach a log line.
    std::string logs = logs_->Contents();
    EXPECT_EQ(logs.find(kSecret), std::string::npos);
    EXPECT_EQ(logs.find(kURLPass), std::string::npos);
    EXPECT_EQ(logs.find("hook-user"), std::string::npos);
    receiver_.reset();
    StoreTest::TearDown();
  }

  // Queues a usage notice as the application's notice fan-out does, and
  // waits until it is queued.
  void notify(Dispatcher& d, int64_t user_id, proto::Notice n) {
    // Blocks the test thread on the future while the runtime's threads run the coroutine, so this
    // must not be called from one of those threads.
    boost::asio::co_spawn(rt_.executor(), d.NotifyUsage(user_id, std::move(n)),
                          boost::asio::use_future)
        .get();
  }

  // Takes a copy of cfg_, so later changes affect only dispatchers made after them. The clock and
  // the executor are borrowed from the fixture and have to outlive the dispatcher. The result is
  // also kept in made_ for TearDown.
  std::shared_ptr<Dispatcher> make(std::shared_ptr<UsageSource> usage = nullptr) {
    Deps d;
    d.Cfg = std::make_shared<const config::Config>(cfg_);
    d.Store = store_;
    d.Logger = logger_;
    d.Now = &clock_;
    d.Usage = std::move(usage);
    d.Executor = rt_.executor();
    // The fake clock cannot wake the loop. A 20 ms tick in real time makes it notice soon that a
    // test has moved the clock, where the default would take 5 seconds.
    auto disp = NewDispatcher(d, DispatcherTiming{.Tick = 20ms});
    made_.push_back(disp);
    return disp;
  }

  // Creates a plan of its own for each user, numbered by plans_ so that slugs do not collide. The
  // plan is stored first because the user refers to its ID. A quota of 0 means unlimited, and an
  // empty ext gives a user without an external ID.
  store::User user(const std::string& ext, int64_t quota = 1000) {
    store::Plan p;
    p.Slug = "q" + std::to_string(++plans_);
    p.Name = "Quota " + std::to_string(plans_);
    p.BandwidthMonthlyBytes = quota;
    EXPECT_FALSE(store_->CreatePlan(ctx_, p));
    store::User u;
    u.Email = ext + "@example.com";
    u.ExternalID = ext;
    u.PlanID = p.ID;
    EXPECT_FALSE(store_->CreateUser(ctx_, u));
    return u;
  }

  // A failed lookup marks the test as failed and yields a blank record, with zero attempts and
  // zero times, so a polling caller goes on rather than dereferencing an error.
  store::WebhookEvent row(const std::string& id) {
    auto r = store_->GetWebhook(ctx_, id);
    EXPECT_TRUE(r.ok()) << id << ": " << r.error();
    return r.ok() ? *r : store::WebhookEvent{};
  }

  // Lists the rows still pending. Looking 48 hours ahead also catches rows that wait for a retry,
  // since a retry delay is at most an hour; delivered rows are not in the result.
  std::vector<store::WebhookEvent> allRows() {
    auto r = store_->DueWebhooks(ctx_, clock_.Now() + 48h, 0);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<store::WebhookEvent>{};
  }

  // Polls a condition that the dispatcher's own tasks make true.
  bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
    // The limit is measured on the steady clock, because clock_ stands still unless a test moves
    // it. The condition is tried once more after the limit, so a late success during the last
    // sleep still counts.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  size_t received() { return receiver_->entries().size(); }

  // Declared before made_ and therefore destroyed after it: the dispatchers hold this runtime's
  // executor.
  Runtime rt_{2};
  config::Config cfg_;
  std::shared_ptr<log::MemorySink> logs_;
  log::Logger logger_;
  std::unique_ptr<Receiver> receiver_;
  std::vector<std::shared_ptr<Dispatcher>> made_;
  int plans_ = 0;
};

// Compares the derived IDs and the signature with values from python3 and openssl, so an error in
// the hashing or the encoding cannot cancel itself out. A different type or month must give a
// different ID.
TEST(WebhookIDs, DerivedAndSigned) {
  // The derived ID of usage.warning|acct-42|2026-12, computed independently:
  // python3 -c 'import hashlib,base64; print(base64.b32encode(hashlib.sha256(
  //   b"usage.warning|acct-42|2026-12").digest()).decode().lower()[:20])'
  std::string want;
  {
    FILE* f = ::popen(
        "/usr/bin/python3 -c 'import hashlib,base64; print(base64.b32encode(hashlib.sha256("
        "b\"usage.warning|acct-42|2026-12\").digest()).decode().lower()[:20])'",
        "r");
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    ::pclose(f);
    // fgets keeps the newline that print adds; taking 20 characters leaves it out.
    want = std::string("evt_") + std::string(buf, 20);
  }
  EXPECT_EQ(UsageEventID("usage.warning", "acct-42", "2026-12"), want);
  EXPECT_NE(UsageEventID("usage.exceeded", "acct-42", "2026-12"), want);
  EXPECT_NE(UsageEventID("usage.warning", "acct-42", "2027-01"), want);
  // Four characters of prefix and 20 of base32 make 24.
  EXPECT_EQ(SystemEventID("server.install_failed", "job_1").size(), 24u);
  EXPECT_NE(SystemEventID("server.install_failed", "job_1"),
            SystemEventID("server.install_succeeded", "job_1"));
  // The signature as openssl computes it over "1796904000.{...}".
  FILE* f = ::popen("printf '%s' '1796904000.{\"id\":1}' | /usr/bin/openssl dgst -sha256 -hmac "
                    "'key-of-32-characters-0123456789ab' -r",
                    "r");
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
  ::pclose(f);
  // With -r openssl prints the digest first and the input's name after it, so the first 64
  // characters are the 32 bytes in hex.
  EXPECT_EQ(Sign("key-of-32-characters-0123456789ab", "1796904000", R"({"id":1})"),
            "sha256=" + std::string(buf, 64));
}

// Follows three kinds of event from the call to the received body. Everything is queued before
// Start, so exactly three requests are expected: the second usage notice repeats the first one's
// ID and the unknown notice is ignored.
TEST_F(DispatcherTest, DeliversSignedEventsWithExactBodies) {
  auto usage = std::make_shared<StaticUsage>();
  usage->in = 800;
  usage->out = 100;
  auto d = make(usage);
  ASSERT_TRUE(d->Enabled());
  store::User u = user("acct-42");
  // The caller's own external_id must lose against the user's; the expected body below carries
  // acct-42.
  d->Emit(ctx_, u, "account.plan_changed",
          {{"plan", "pro"}, {"status", "active"}, {"external_id", "spoofed"}});
  d->EmitSystem(ctx_, "server.online",
                {{"server_id", std::string("srv_a")}, {"name", std::string("edge <a> & b")}});
  notify(*d, u.ID, proto::Notice{"warn", "bandwidth_80", "80 %"});
  notify(*d, u.ID, proto::Notice{"warn", "bandwidth_80", "again"});  // one per month
  notify(*d, u.ID, proto::Notice{"info", "something_else", ""});
  d->Start(ctx_);
  ASSERT_TRUE(eventually([&] { return received() == 3; })) << receiver_->text();
  auto got = receiver_->entries();
  std::map<std::string, std::string> bodies;
  for (auto& e : got) {
    EXPECT_TRUE(e.at("sig_ok").as_bool()) << e;
    EXPECT_TRUE(e.at("ts_ok").as_bool()) << e;
    EXPECT_TRUE(e.at("id_ok").as_bool()) << e;
    EXPECT_EQ(e.at("path"), "/hook");
    EXPECT_EQ(e.at("content_type"), "application/json");
    EXPECT_EQ(e.at("user_agent"), "quorvane-webhooks/0.2.1");
    // Keyed by type because events of different accounts are delivered side by side and may arrive
    // in any order.
    bodies[std::string(e.at("event").as_string())] = std::string(e.at("body").as_string());
  }
  std::string usage_id = UsageEventID("usage.warning", "acct-42", "2026-12");
  // 800 + 100 = 900 bytes of a quota of 1000 give 90 percent, although the notice is named for 80.
  // The keys of data are in alphabetical order, so the comparison is byte for byte.
  EXPECT_EQ(bodies["usage.warning"],
            R"({"id":")" + usage_id +
                R"(","type":"usage.warning","created_at":"2026-12-10T12:00:00Z","data":)"
                R"({"external_id":"acct-42","month":"2026-12","percent":90,"quota":1000,"total":900}})");
  for (auto& e : got) {
    if (e.at("event") == "usage.warning") {
      EXPECT_TRUE(e.at("derived_ok").as_bool());
    }
  }
  // These IDs are not known in advance, so the 24 characters after the 6 of "id":" are replaced by
  // a fixed mark and the rest can be compared exactly.
  auto without_id = [](std::string body) {
    auto at = body.find("\"id\":\"evt_");
    if (at != std::string::npos) body.replace(at + 6, 24, "evt_*");
    return body;
  };
  EXPECT_EQ(without_id(bodies["account.plan_changed"]),
            R"({"id":"evt_*","type":"account.plan_changed","created_at":"2026-12-10T12:00:00Z",)"
            R"("data":{"external_id":"acct-42","plan":"pro","status":"active"}})");
  EXPECT_EQ(without_id(bodies["server.online"]),
            R"({"id":"evt_*","type":"server.online","created_at":"2026-12-10T12:00:00Z",)"
            R"("data":{"host":"","name":"edge \u003ca\u003e \u0026 b","server_id":"srv_a"}})");
  // The receiver logs a request before the dispatcher has recorded the answer, so the row has to
  // be polled even after the third arrival.
  ASSERT_TRUE(eventually([&] { return row(usage_id).DeliveredAt != Time{}; }));
  EXPECT_EQ(row(usage_id).Attempts, 1);
  EXPECT_NE(logs_->Contents().find("integration: usage webhook already queued this month"),
            std::string::npos);
  // The next threshold of the same month is an event of its own.
  usage->in = 2000;
  notify(*d, u.ID, proto::Notice{"warn", "bandwidth_exceeded", ""});
  std::string exceeded = UsageEventID("usage.exceeded", "acct-42", "2026-12");
  ASSERT_TRUE(eventually([&] { return received() == 4; }));
  // The total is now 2000 + 100 = 2100, or 210 percent of the quota, yet the event reports 100.
  EXPECT_NE(receiver_->entries().back().at("body").as_string().find(R"("percent":100,)"),
            std::string::npos);
  EXPECT_EQ(receiver_->entries().back().at("delivery").as_string(), exceeded);
}

// Three notices must leave no row: one for a user without an external ID, one for an unlimited
// plan and one for an unknown user. No dispatcher is started, so whatever is queued would still be
// visible in allRows.
TEST_F(DispatcherTest, UsageNoticesNeedAnExternalIDAndAQuota) {
  auto d = make();
  store::User local = user("");
  store::User unlimited = user("acct-u", 0);
  notify(*d, local.ID, proto::Notice{"warn", "bandwidth_80", ""});
  notify(*d, unlimited.ID, proto::Notice{"warn", "bandwidth_80", ""});
  notify(*d, 999999, proto::Notice{"warn", "bandwidth_80", ""});
  EXPECT_TRUE(allRows().empty());
  EXPECT_NE(logs_->Contents().find("integration: usage notice for an unlimited plan dropped"),
            std::string::npos);
  EXPECT_NE(logs_->Contents().find("integration: usage notice for an unknown user"),
            std::string::npos);
  // Without a usage source the store's month usage counts: nothing yet, 0 %.
  store::User u = user("acct-s");
  notify(*d, u.ID, proto::Notice{"warn", "bandwidth_80", ""});
  auto rows = allRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].Payload.find(R"("percent":0,"quota":1000,"total":0)"), std::string::npos);
}

// Six calls leave three rows: the unknown types are refused, and the second install failure of
// job_7 has the ID of the first.
TEST_F(DispatcherTest, SystemEventsFollowTheTable) {
  auto d = make();
  // 96000 seconds after the fixture's start, which is 26 h 40 min, hence 14:40:00 on the next day;
  // the 123 ms must vanish from the text.
  Time expiry = Time(std::chrono::seconds(1797000000)) + 123ms;
  d->EmitSystem(ctx_, "domain.certificate_failed",
                {{"domain_id", std::string("tdom_1")},
                 {"domain", std::string("t.example")},
                 {"error", qv::Error::New("Issuance failed.")},
                 {"extra", std::string("dropped")}});
  d->EmitSystem(ctx_, "domain.certificate_expiring",
                {{"domain_id", std::string("tdom_2")}, {"expires_at", expiry},
                 {"error", std::monostate{}}});
  d->EmitSystem(ctx_, "server.rebooted", {});
  // An unknown type is cut to 64 characters and "..." before it is logged, so its length cannot
  // swell the log.
  d->EmitSystem(ctx_, std::string(100, 'x'), {});
  d->EmitSystem(ctx_, "server.install_failed",
                {{"server_id", std::string("srv_b")}, {"job_id", std::string("job_7")}});
  d->EmitSystem(ctx_, "server.install_failed",
                {{"server_id", std::string("srv_b")}, {"job_id", std::string("job_7")}});
  auto rows = allRows();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, std::string> data;
  for (auto& r : rows) {
    auto v = boost::json::parse(r.Payload);
    data[r.Type] = json::MarshalValue(v.at("data")).value();
    // System events belong to no account.
    EXPECT_TRUE(r.ExternalID.empty());
  }
  // The missing expires_at is null and the undocumented key is gone. In the next body the missing
  // domain and the empty error are both "".
  EXPECT_EQ(data["domain.certificate_failed"],
            R"({"domain":"t.example","domain_id":"tdom_1","error":"Issuance failed.","expires_at":null})");
  EXPECT_EQ(data["domain.certificate_expiring"],
            R"({"domain":"","domain_id":"tdom_2","error":"","expires_at":"2026-12-11T14:40:00Z"})");
  EXPECT_EQ(row(SystemEventID("server.install_failed", "job_7")).Type, "server.install_failed");
  std::string logs = logs_->Contents();
  EXPECT_NE(logs.find("integration: undocumented system webhook data key dropped"),
            std::string::npos);
  EXPECT_NE(logs.find("type=server.rebooted"), std::string::npos);
  EXPECT_NE(logs.find("type=" + std::string(64, 'x') + "..."), std::string::npos);
  EXPECT_NE(logs.find("integration: system webhook already queued"), std::string::npos);
}

// Suppression goes by server and code together: the repeated clock_skew is dropped while disk on
// the same server is queued, which makes two rows.
TEST_F(DispatcherTest, AnomaliesAreSuppressedWithinTheHour) {
  auto d = make();
  EventData a{{"server_id", std::string("srv_a")}, {"code", std::string("clock_skew")}};
  d->EmitSystem(ctx_, "server.anomaly", a);
  d->EmitSystem(ctx_, "server.anomaly", a);
  EventData other{{"server_id", std::string("srv_a")}, {"code", std::string("disk")}};
  d->EmitSystem(ctx_, "server.anomaly", other);
  EXPECT_EQ(allRows().size(), 2u);
  clock_.Advance(59min);
  d->EmitSystem(ctx_, "server.anomaly", a);
  EXPECT_EQ(allRows().size(), 2u);
  // Exactly 60 minutes after the first event the same anomaly passes again. The attempt at 59
  // minutes did not extend the window, which counts from the event that was queued.
  clock_.Advance(1min);
  d->EmitSystem(ctx_, "server.anomaly", a);
  EXPECT_EQ(allRows().size(), 3u);
  EXPECT_NE(logs_->Contents().find("integration: server.anomaly suppressed"), std::string::npos);
}

TEST_F(DispatcherTest, RedirectsAreFailedAttempts) {
  receiver_->control(R"({"mode":"302"})");
  auto d = make();
  store::User u = user("acct-r");
  d->Emit(ctx_, u, "account.suspended", {{"status", "suspended"}});
  d->Start(ctx_);
  std::string id = allRows().at(0).ID;
  ASSERT_TRUE(eventually([&] { return row(id).Attempts == 1; }));
  store::WebhookEvent r = row(id);
  EXPECT_EQ(r.LastError, "unexpected redirect: HTTP 302 Found (redirects are not followed)");
  EXPECT_EQ(r.DeliveredAt, Time{});
  // The first failure is followed by the shortest delay, 30 seconds.
  EXPECT_EQ(r.NextAttemptAt, clock_.Now() + 30s);
  EXPECT_EQ(receiver_->text().find("\"get\""), std::string::npos);  // not followed
}

// An acknowledgement is a 2xx whatever its body: the first 64 KiB are read
// and dropped, and the event is delivered once, not retried.
TEST_F(DispatcherTest, AnAcknowledgementWithABigBodyIsADelivery) {
  receiver_->control(R"({"mode":"200big"})");
  auto d = make();
  store::User u = user("acct-big");
  d->Emit(ctx_, u, "account.suspended", {{"status", "suspended"}});
  d->Start(ctx_);
  std::string id = allRows().at(0).ID;
  ASSERT_TRUE(eventually([&] { return row(id).DeliveredAt != Time{}; })) << row(id).LastError;
  store::WebhookEvent r = row(id);
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_EQ(r.LastError, "");
  // The delivery line is logged just after the row is written.
  EXPECT_TRUE(eventually([&] { return logs_->Contents().find("status=200") != std::string::npos; }))
      << logs_->Contents();
}

// Walks one event through its whole life by moving the clock to each due time in turn. The delays
// are 7 doubling steps totalling 3810 s, then 22 of an hour, then the remaining 3390 s, so the
// 31st attempt falls on the 24-hour mark. The bound of 40 only ends the loop should the event
// never be given up.
TEST_F(DispatcherTest, RetryScheduleUntilGivenUp) {
  receiver_->control(R"({"mode":"503"})");
  auto d = make();
  store::User u = user("acct-s");
  d->Emit(ctx_, u, "account.activated", {{"status", "active"}});
  std::string id = allRows().at(0).ID;
  Time created = row(id).CreatedAt;
  d->Start(ctx_);
  std::vector<std::chrono::seconds> delays;
  for (int attempt = 1; attempt <= 40; ++attempt) {
    ASSERT_TRUE(eventually([&] { return row(id).Attempts == attempt; }))
        << attempt << " " << row(id).Attempts << "\n" << logs_->Contents() << receiver_->text();
    store::WebhookEvent r = row(id);
    EXPECT_EQ(r.LastError, "unexpected response: HTTP 503 Service Unavailable");
    // The last attempt schedules no further one, so it adds no delay to the list.
    if (r.GivenUpAt != Time{}) break;
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(r.NextAttemptAt - clock_.Now()));
    // Jumping to exactly the due time also shows that a row is due at that moment and not only
    // after it.
    clock_.Set(r.NextAttemptAt);
  }
  store::WebhookEvent last = row(id);
  EXPECT_NE(last.GivenUpAt, Time{});
  EXPECT_EQ(last.DeliveredAt, Time{});
  // The last try came exactly 24 hours after the event was created.
  EXPECT_EQ(clock_.Now(), created + 24h);
  std::vector<std::chrono::seconds> want = {30s, 60s, 120s, 240s, 480s, 960s, 1920s};
  auto at = 30s + 60s + 120s + 240s + 480s + 960s + 1920s;
  while (at + 3600s < 24h) {
    want.push_back(3600s);
    at += 3600s;
  }
  // The final delay is shortened to end at 24 hours instead of overshooting by a full hour.
  want.push_back(std::chrono::duration_cast<std::chrono::seconds>(24h - at));
  EXPECT_EQ(delays, want);
  EXPECT_EQ(last.Attempts, static_cast<int>(want.size()) + 1);
  // The row is marked before the warning is logged, so the line can trail it.
  EXPECT_TRUE(eventually([&] {
    return logs_->Contents().find("integration: webhook given up") != std::string::npos;
  }));
  // Every attempt was signed over its own timestamp.
  for (auto& e : receiver_->entries()) EXPECT_TRUE(e.at("sig_ok").as_bool());
}

// The row goes straight into the store because Emit would stamp it with the current time. The 24
// hours count from creation, not from the first attempt, yet even an overdue row gets one try.
TEST_F(DispatcherTest, ARowOlderThanADayIsGivenUpAtItsFirstFailure) {
  receiver_->control(R"({"mode":"503"})");
  store::WebhookEvent e;
  e.ID = "evt_olderthanadayaaaaaaa";
  e.Type = "account.activated";
  e.ExternalID = "acct-o";
  e.Payload = R"({"id":"evt_olderthanadayaaaaaaa"})";
  e.CreatedAt = clock_.Now() - 25h;
  ASSERT_FALSE(store_->EnqueueWebhook(ctx_, e));
  auto d = make();
  d->Start(ctx_);
  ASSERT_TRUE(eventually([&] { return row(e.ID).Attempts == 1; }));
  EXPECT_NE(row(e.ID).GivenUpAt, Time{});
}

// An account's order holds among the rows that are due: one that waits for its retry does not
// block a later event of the same account.
TEST_F(DispatcherTest, AWaitingRowDoesNotHoldBackNewerOnes) {
  receiver_->control(R"({"mode":"503"})");
  auto d = make();
  store::User u = user("acct-w");
  d->Start(ctx_);
  d->Emit(ctx_, u, "account.suspended", {{"status", "suspended"}});
  std::string first = allRows().at(0).ID;
  ASSERT_TRUE(eventually([&] { return row(first).Attempts == 1; }));
  receiver_->control(R"({"mode":"204"})");
  // One second makes the second event newer while the first stays 29 seconds short of its retry.
  clock_.Advance(1s);
  d->Emit(ctx_, u, "account.activated", {{"status", "active"}});
  ASSERT_TRUE(eventually([&] { return received() == 2 && allRows().size() == 1; }));
  auto rows = allRows();
  ASSERT_EQ(rows.size(), 1u);  // only the first is still pending
  EXPECT_EQ(rows[0].ID, first);
  EXPECT_EQ(rows[0].Attempts, 1);
  EXPECT_EQ(receiver_->entries().back().at("event"), "account.activated");
}

// The receiver leaves requests unanswered until it is released, so each of the first four accounts
// occupies a slot. Accounts are served by their oldest event, which is why acct-4 and acct-5 must
// be the ones that wait.
TEST_F(DispatcherTest, SixAccountsStartFourJobsThenTheOtherTwo) {
  receiver_->control(R"({"mode":"hold"})");
  auto d = make();
  std::vector<std::string> exts;
  for (int i = 0; i < 6; ++i) {
    exts.push_back("acct-" + std::to_string(i));
    store::User u = user(exts.back());
    d->Emit(ctx_, u, "account.suspended", {{"status", "suspended"}});
    clock_.Advance(1s);  // creation order: acct-0 first
  }
  d->Start(ctx_);
  ASSERT_TRUE(eventually([&] { return received() == 4; }));
  // No slot is free while the four are held.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received(), 4u);
  // The mode changes along with the release, so the last two requests are answered at once instead
  // of being held as well.
  receiver_->control(R"({"mode":"204","release":true})");
  ASSERT_TRUE(eventually([&] { return received() == 6; }));
  auto got = receiver_->entries();
  std::set<std::string> first, later;
  for (size_t i = 0; i < got.size(); ++i) {
    std::string body(got[i].at("body").as_string());
    for (const auto& ext : exts) {
      // The closing quote is part of the search text, so one account's name cannot match as the
      // beginning of another's.
      if (body.find("\"external_id\":\"" + ext + "\"") != std::string::npos)
        (i < 4 ? first : later).insert(ext);
    }
  }
  EXPECT_EQ(first, (std::set<std::string>{"acct-0", "acct-1", "acct-2", "acct-3"}));
  EXPECT_EQ(later, (std::set<std::string>{"acct-4", "acct-5"}));
  ASSERT_TRUE(eventually([&] { return allRows().empty(); }));
}

TEST_F(DispatcherTest, DisabledQueuesNothing) {
  cfg_.Integration.WebhookURL = "";
  auto d = make();
  EXPECT_FALSE(d->Enabled());
  store::User u = user("acct-d");
  d->Emit(ctx_, u, "account.suspended", {});
  d->EmitSystem(ctx_, "server.online", {});
  notify(*d, u.ID, proto::Notice{"warn", "bandwidth_80", ""});
  EXPECT_TRUE(allRows().empty());
  d->Close(ctx_);  // never started: returns at once
  d->Start(ctx_);  // after Close: nothing
  // A URL without its secret disables them too, with an error log.
  cfg_.Integration.WebhookURL = "http://127.0.0.1:1/hook";
  // A secret of spaces alone counts as missing. The dispatcher made earlier keeps its own copy of
  // the configuration and is not affected.
  cfg_.Integration.WebhookSecret = " ";
  auto e = make();
  EXPECT_FALSE(e->Enabled());
  e->EmitSystem(ctx_, "server.online", {});
  EXPECT_TRUE(allRows().empty());
  EXPECT_NE(logs_->Contents().find("webhook_url is set without webhook_secret"), std::string::npos);
}

// The queue lives in the store, not in the dispatcher: the first one never starts and is closed,
// and the second finds the row there.
TEST_F(DispatcherTest, ANewDispatcherDeliversWhatWasQueuedBeforeTheStop) {
  auto a = make();
  store::User u = user("acct-n");
  a->Emit(ctx_, u, "account.suspended", {{"status", "suspended"}});
  a->Close(ctx_);
  EXPECT_EQ(received(), 0u);
  auto b = make();
  b->Start(ctx_);
  b->Start(ctx_);  // a second Start does nothing
  ASSERT_TRUE(eventually([&] { return received() == 1; }));
  ASSERT_TRUE(eventually([&] { return allRows().empty(); }));
}

TEST_F(DispatcherTest, TransportErrorsCarryNoURL) {
  // A port where nobody listens: the receiver's, after it stopped.
  int port = receiver_->port();
  receiver_.reset();
  // Keeps receiver_ filled with a running process that logs to another file; the URL below still
  // uses the old port.
  receiver_ = std::make_unique<Receiver>(dir_.file("unused.jsonl"));
  cfg_.Integration.WebhookURL =
      "http://hook-user:" + std::string(kURLPass) + "@127.0.0.1:" + std::to_string(port) + "/hook";
  auto d = make();
  store::User u = user("acct-t");
  d->Emit(ctx_, u, "account.suspended", {});
  d->Start(ctx_);
  std::string id = allRows().at(0).ID;
  ASSERT_TRUE(eventually([&] { return row(id).Attempts == 1; }));
  // The stored error must keep its reason but neither the path nor the credentials, since the URL
  // as a whole contains both.
  std::string err = row(id).LastError;
  EXPECT_TRUE(err.starts_with("request failed: ")) << err;
  EXPECT_EQ(err.find("/hook"), std::string::npos) << err;
  EXPECT_EQ(err.find("hook-user"), std::string::npos) << err;
  EXPECT_EQ(err.find(kURLPass), std::string::npos) << err;
}

// Close has to cancel a delivery that would not end by itself, and the interrupted row must remain
// deliverable.
TEST_F(DispatcherTest, CloseIsBoundedWhileTheReceiverHangs) {
  receiver_->control(R"({"mode":"hang"})");
  auto d = make();
  store::User u = user("acct-h");
  d->Emit(ctx_, u, "account.suspended", {{"status", "suspended"}});
  std::string id = allRows().at(0).ID;
  d->Start(ctx_);
  ASSERT_TRUE(eventually([&] { return received() == 1; }));
  // Close grants running deliveries half the time left when that is under 15 seconds, here about
  // 1.5 of the 3 seconds, and keeps the rest for cancelling them.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto start = std::chrono::steady_clock::now();
  d->Close(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  // Well inside the client's own 10-second limit: Close cut the delivery.
  EXPECT_LT(took, 8s);
  ASSERT_TRUE(eventually([&] { return row(id).Attempts == 1; }));
  store::WebhookEvent r = row(id);
  EXPECT_TRUE(r.LastError.starts_with("delivery interrupted by shutdown: ")) << r.LastError;
  // An interruption counts as an attempt but brings no delay: the row is due at the current clock
  // time, so the next start takes it up without the clock being moved.
  EXPECT_EQ(r.NextAttemptAt, clock_.Now());
  EXPECT_EQ(r.GivenUpAt, Time{});
  EXPECT_NE(logs_->Contents().find("webhook deliveries still running at shutdown"),
            std::string::npos);

  // The next start delivers it under the same ID.
  receiver_->control(R"({"mode":"204"})");
  auto next = make();
  next->Start(ctx_);
  ASSERT_TRUE(eventually([&] { return row(id).DeliveredAt != Time{}; }));
  auto got = receiver_->entries();
  ASSERT_GE(got.size(), 2u);
  // The receiver saw both attempts under one delivery ID, which lets it recognise the repetition.
  EXPECT_EQ(got.front().at("delivery").as_string(), got.back().at("delivery").as_string());
  EXPECT_EQ(row(id).Attempts, 2);
}

}  // namespace
}  // namespace qv::integration::testing
