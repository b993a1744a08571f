// The tests' world: a real SQLite file, the real service layer and auth
// manager, an injected clock, a directory of the test's own that records
// session closes, an event-loop runtime, a captured log, and the fake verify
// endpoint (Debian's python3, which checks every request's signature with
// its own hmac module) on an ephemeral loopback port.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/platform/tasks/sync_wait.h"
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/client.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/cloudauth/internal.h"
#include "internal/server/config/config.h"
#include "internal/server/service/service.h"
#include "internal/server/store/store.h"

// Builds the world a test runs in and takes it down again. SetUp makes a directory, a runtime and
// a captured log, starts the fake endpoint, lets the test adjust the configuration and then opens
// the store and builds the verifier on it. A test scripts answers by key over HTTP, runs login or
// verifyOnce, which block the test's thread while the coroutine runs on the runtime, and reads the
// endpoint's counts or the log. TearDown releases whatever is held, closes the verifier before the
// store and searches the log for keys and secrets.
extern char** environ;

namespace qv::cloudauth::testing {

// Goes both to the fake endpoint, as its argument, and into the configuration, so the two sides
// sign with the same value.
inline constexpr std::string_view kSecret = "verify-secret-0123456789-abcdefghijklmnop";
inline constexpr std::string_view kMACKey = "mac-key-0123456789abcdef0123456789abcdef";

// The fake verify endpoint in its own process.
class FakeVerify {
 public:
  // Starts the endpoint and returns once it has named its port. The child's standard output is the
  // pipe, and its first line, such as "PORT 40123", gives the port after five characters.
  FakeVerify() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string script = std::string(QV_PACKAGE_DIR) + "/testdata/fake_verify.py";
    std::string secret(kSecret);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), secret.data(), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end: if the child died before printing, read would
    // otherwise wait for ever instead of seeing the end of the pipe.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    // Nobody reads the pipe from here on, so the script cannot write to standard output any more.
    close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) std::abort();
    port_ = std::stoi(line.substr(5));
  }
  ~FakeVerify() {
    // SIGKILL cannot be caught, so the waitpid that reaps the child does not hang on a busy
    // script.
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/verify"; }

  // Scripts the answers for one key ("*" for every key without a script).
  void Script(std::string_view key, const boost::json::array& responses) {
    boost::json::object cmd;
    cmd["key"] = key;
    cmd["responses"] = responses;
    post("/_script", boost::json::serialize(cmd));
  }
  void Release() { post("/_release", "{}"); }
  boost::json::object Stats() {
    platform::http::ClientRequest req;
    req.url = base() + "/_stats";
    auto r = client_.DoBlocking(Context::Background(), req);
    // An empty object makes Calls and BadSignatures throw on the absent number, so a lost endpoint
    // does not pass for zero calls.
    if (!r.ok()) return {};
    return boost::json::parse(r->body).as_object();
  }
  int64_t Calls() { return Stats()["calls"].as_int64(); }
  int64_t BadSignatures() { return Stats()["bad_sig"].as_int64(); }
  int64_t CallsFor(std::string_view key) {
    auto s = Stats();
    auto& keys = s["keys"].as_object();
    auto it = keys.find(key);
    // A key the endpoint has no entry for counts as not called.
    return it == keys.end() ? 0 : it->value().as_int64();
  }

 private:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void post(const std::string& path, std::string body) {
    platform::http::ClientRequest req;
    req.method = "POST";
    req.url = base() + path;
    req.body = std::move(body);
    auto r = client_.DoBlocking(Context::Background(), req);
    // Records a test failure but does not stop the test.
    if (!r.ok() || r->status != 200) ADD_FAILURE() << "fake verify " << path;
  }
  pid_t pid_ = 0;
  int port_ = 0;
  platform::http::Client client_;
};

// A valid answer for an account.
inline boost::json::object validAnswer(std::string_view ext, std::string_view email,
                                       std::string_view plan = "") {
  boost::json::object b;
  b["valid"] = true;
  b["external_id"] = ext;
  b["email"] = email;
  b["name"] = "Test User";
  // An empty plan leaves the member out altogether, which is not the same as sending an empty
  // string.
  if (!plan.empty()) b["plan"] = plan;
  // The answer's JSON sits under "body"; tests put "status", "size", "headers" or "sign" beside it
  // to steer how the endpoint sends it.
  boost::json::object r;
  r["body"] = b;
  return r;
}
inline boost::json::object refusal(std::string_view reason) {
  boost::json::object b;
  b["valid"] = false;
  b["reason"] = reason;
  boost::json::object r;
  r["body"] = b;
  return r;
}

// The Directory of the tests: counts closes, records the revocation time as
// the real one does, and can hold a close until released.
class TestDirectory final : public types::Directory {
 public:
  TestDirectory(std::shared_ptr<store::Store> st, const Clock* clock) : st_(std::move(st)), clock_(clock) {}
  std::vector<types::TunnelInfo> ListTunnels() override { return {}; }
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t) override { return {}; }
  std::vector<types::SessionInfo> ListSessions() override { return {}; }
  qv::Error CloseTunnel(std::string_view, std::string_view) override { return {}; }
  // Counts itself as running and wakes the waiters before it waits for the hold to end, so a test
  // can see a close that is still held. The close is recorded only after the hold.
  int CloseUserSessions(int64_t user_id, std::string_view reason) override {
    std::unique_lock lk(mu_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    closes_.push_back({user_id, std::string(reason)});
    // Rounded up so that the stored second does not lie before the close: 10.2 s becomes 11, where
    // cutting off would give 10.
    auto secs = std::chrono::ceil<std::chrono::seconds>(clock_->Now().time_since_epoch());
    // The lock is released for the database write, so other closes and the test's own queries do
    // not wait for it. running_ stays raised meanwhile.
    lk.unlock();
    (void)st_->SetSessionsRevokedAt(Context::Background(), user_id, Time(secs));
    lk.lock();
    --running_;
    cv_.notify_all();
    return 1;
  }
  std::optional<int64_t> HostnameOwner(std::string_view) override { return std::nullopt; }
  std::optional<int64_t> PortOwner(int) override { return std::nullopt; }
  types::DirectoryStats Stats() override { return {}; }

  struct Close {
    int64_t user;
    std::string reason;
  };
  std::vector<Close> closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  int maxRunning() {
    std::lock_guard lk(mu_);
    return maxRunning_;
  }
  void Hold(bool h) {
    std::lock_guard lk(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Waits until n closes have started (held or not).
  bool WaitStarted(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return static_cast<int>(closes_.size()) + running_ >= n; });
  }
  bool WaitClosed(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    // Needs running_ at zero as well, since a close is listed before its revocation time is
    // written.
    return cv_.wait_for(lk, limit, [&] { return closes_.size() >= n && running_ == 0; });
  }

 private:
  std::shared_ptr<store::Store> st_;
  const Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Close> closes_;
  int running_ = 0;
  int maxRunning_ = 0;
  bool hold_ = false;
};

// Polls a condition that another thread or process makes true.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Uses real time, as the fixture's own clock is a fake one.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the limit, in case the condition came true during the final sleep.
  return f();
}

class Env : public ::testing::Test {
 protected:
  // Tests adjust the configuration before the verifier is built.
  virtual void configure(config::Config&) {}
  // When false, no process is started and the URL stays empty unless configure sets one; ver_ is
  // then null and auth_ has no verifier.
  virtual bool withEndpoint() const { return true; }

  void SetUp() override {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-cloudauth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rt_ = std::make_unique<Runtime>(2);
    sink_ = std::make_shared<log::MemorySink>();
    log::Options lo;
    // Debug level lets logHas and the search in TearDown see the low-level lines too.
    lo.level = log::Level::kDebug;
    logger_ = log::Logger(sink_, lo);
    if (withEndpoint()) {
      fake_ = std::make_unique<FakeVerify>();
      // Set before configure runs, so an override can still replace the address.
      cfg_.Integration.VerifyURL = fake_->URL();
    }
    cfg_.Integration.VerifySecret = std::string(kSecret);
    cfg_.BaseDomain = "tunnel.test";
    configure(cfg_);
    openStore();
    buildVerifier();
  }

  void openStore() {
    store::Options so;
    so.clock = &clock_;
    auto st = store::OpenWithOptions(dir_ + "/quorvane.db", so);
    ASSERT_TRUE(st.ok()) << st.error();
    st_ = *st;
    svc_ = service::New(st_, &cfg_, logger_.With("component", "service"));
    svc_->Now = &clock_;
    dir_obj_ = std::make_shared<TestDirectory>(st_, &clock_);
    svc_->AttachCluster({.Dir = dir_obj_});
    mgr_ = std::make_shared<auth::Manager>(st_, false, logger_.With("component", "auth"));
    mgr_->SetClock(&clock_);
  }

  // May be called again in the middle of a test, after a change to cfg_ or to act out a restart on
  // the same store. Without a store the new verifier has only its memory.
  void buildVerifier(bool with_store = true) {
    // The old verifier ends first, so that its queued writes are in the database before the new
    // one uses it.
    if (ver_) (void)ver_->Close(Context::Background());
    ver_ = cfg_.Integration.VerifyURL.empty()
               ? nullptr
               : NewVerifier(&cfg_, with_store ? st_ : nullptr, kMACKey, nullptr,
                             logger_.With("component", "cloudauth"), &clock_);
    if (ver_) svc_->Keys = ver_;
    // Rebuilt every time, since it holds its own pointer to the verifier.
    auth_ = Authenticator{mgr_, ver_, svc_, logger_.With("component", "cloudauth")};
  }

  void TearDown() override {
    // Held closes and answers are let go first; otherwise the verifier's tasks could stay blocked
    // until the 20 seconds below run out.
    if (dir_obj_) dir_obj_->Hold(false);
    if (fake_) fake_->Release();
    if (ver_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      // An error tests true when it holds one, so this expects a clean end within the limit. Only
      // then is the log read, so lines from the last tasks are searched as well.
      EXPECT_FALSE(ver_->Close(ctx));
      cancel();
    }
    // Nothing written during the test holds a whole key or the secrets.
    std::string logs = sink_->Contents();
    for (const auto& k : keys_) EXPECT_EQ(logs.find(k), std::string::npos) << "key in the log";
    EXPECT_EQ(logs.find(std::string(kSecret)), std::string::npos);
    EXPECT_EQ(logs.find(std::string(kMACKey)), std::string::npos);
    EXPECT_EQ(logs.find("api_key"), std::string::npos);
    EXPECT_EQ(logs.find("request_id\":"), std::string::npos);
    if (st_) (void)st_->Close();
    // The objects that work on the runtime's loops are let go before the runtime itself.
    ver_.reset();
    auth_ = Authenticator{};
    svc_.reset();
    mgr_.reset();
    rt_.reset();
    fake_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A key of the test (remembered so that the log can be searched for it).
  std::string key(std::string_view name) {
    // Different names give different keys, which keeps the scripts and counts of one test apart.
    std::string k = "ck_live_" + std::string(name) + "_0123456789abcdef";
    keys_.push_back(k);
    return k;
  }

  Result<store::User> login(std::string_view token, const Context& ctx = Context::Background(),
                            std::string_view ip = "203.0.113.9") {
    return SyncWait(rt_->NextLoop(), auth_.Authenticate(ctx, std::string(token), std::string(ip)));
  }

  // The opening of most tests: a key of the test that the endpoint confirms
  // for the account (external ID and e-mail), and its first login.
  std::pair<std::string, Result<store::User>> confirmedLogin(std::string_view name,
                                                             const std::string& external_id,
                                                             const std::string& email) {
    std::string k = key(name);
    fake_->Script(k, {validAnswer(external_id, email)});
    return {k, login(k)};
  }

  Result<result> verifyOnce(std::string_view k, uint64_t min_seq = 0,
                            const Context& ctx = Context::Background()) {
    auto ex = boost::asio::make_strand(rt_->NextLoop());
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's frame. The optional is there because co_spawn needs a result type that can be
    // default-constructed.
    auto op = [](std::shared_ptr<Verifier> v, Context c, std::string k, uint64_t m)
        -> boost::asio::awaitable<std::optional<Result<result>>> {
      co_return co_await v->verify(c, k, "203.0.113.9", m);
    };
    // get() blocks until the coroutine ends and rethrows what it threw, so this must be called
    // from the test's thread and not from a loop of the runtime.
    auto out = boost::asio::co_spawn(ex, op(ver_, ctx, std::string(k), min_seq),
                                     boost::asio::use_future)
                   .get();
    return std::move(*out);
  }

  store::User makeUser(std::string_view email, std::string_view external_id = "",
                       bool admin = false, std::string_view status = "active") {
    store::User u;
    u.Email = std::string(email);
    u.Name = "Local";
    u.PasswordHash = "x";
    u.Status = std::string(status);
    u.ExternalID = std::string(external_id);
    u.IsAdmin = admin;
    u.PlanID = st_->DefaultPlan(ctx_)->ID;
    EXPECT_FALSE(st_->CreateUser(ctx_, u));
    return u;
  }

  std::string authtoken(const store::User& u) {
    auto t = svc_->CreateAuthToken(ctx_, &u, "agent");
    EXPECT_TRUE(t.ok()) << t.error();
    // Puts the token on the same list as the API keys, so TearDown checks that the log does not
    // show it either.
    keys_.push_back(t->token);
    return t->token;
  }

  // Searches everything logged since SetUp, so a line from an earlier step of the test also
  // matches.
  bool logHas(std::string_view text) { return sink_->Contents().find(text) != std::string::npos; }
  int logCount(std::string_view text) {
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  Context ctx_;
  std::string dir_;
  // Starts at 2027-01-15 08:00 UTC; dates written out in tests count as past or future against
  // this moment.
  FakeClock clock_{Time(std::chrono::seconds(1800000000))};
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger logger_;
  config::Config cfg_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<FakeVerify> fake_;
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<service::Service> svc_;
  std::shared_ptr<TestDirectory> dir_obj_;
  std::shared_ptr<auth::Manager> mgr_;
  std::shared_ptr<Verifier> ver_;
  Authenticator auth_;
  std::vector<std::string> keys_;
};

}  // namespace qv::cloudauth::testing
