// The runner's queue, shutdown and store writes on a real SQLite file. Jobs
// block in a dial that the test controls, so nothing leaves the machine.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>

#include "internal/platform/format/base64.h"
#include "internal/server/config/config.h"
#include "internal/server/provision/internal.h"
#include "internal/server/provision/reset_listener_test.h"
#include "internal/server/store/store.h"

namespace qv::provision {
namespace {

using namespace std::chrono_literals;

// A dial that holds every job until released or until its context ends.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts the jobs inside the dial now, not all dials so far: it goes down again when a dial
  // returns.
  int waiting = 0;
  bool open = false;
  bool ignoreContext = false;
  // Zero stands for the 60-second cap in dial(); a positive value replaces it.
  std::chrono::milliseconds hold{0};
  // The returned function captures this gate, so the gate must outlive the workers that call it.
  // It opens no socket and ends with the same error however it was let go, so a job that gets this
  // far fails.
  DialFunc dial() {
    return [this](const Context& ctx, const netguard::Addr&, int) -> qv::Result<int> {
      std::unique_lock lk(mu);
      waiting++;
      cv.notify_all();
      auto until = std::chrono::steady_clock::now() +
                   (hold.count() > 0 ? hold : std::chrono::milliseconds(60000));
      // Nothing notifies the condition variable when a context ends, so the loop looks at it again
      // every 20ms. The wait gives up the mutex meanwhile, which lets other jobs enter and be
      // counted.
      while (!open && std::chrono::steady_clock::now() < until) {
        if (!ignoreContext && ctx.Done()) break;
        cv.wait_for(lk, 20ms);
      }
      waiting--;
      return qv::Error::New("dial: connection refused");
    };
  }
  // True as soon as at least n jobs are held in the dial at the same moment, false once the limit
  // has passed.
  bool waitFor(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return waiting >= n; });
  }
};

// Each test gets its own directory, store, configuration and gate, but no runner: a test first
// sets cfg_ and gate_, then calls newRunner() and, when it wants workers, Start(). job() makes a
// record, enqueue() hands it to the runner, and the outcome is read back from the store or from
// finished_.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running side by side apart, and the counter does so for
    // the tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("qvrun-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    auto s = store::Open((dir_ / "quorvane.db").string());
    // A failed assertion leaves SetUp with st_ still null, which is why TearDown tests both
    // pointers before it closes them.
    ASSERT_TRUE(s.ok()) << s.error();
    st_ = *s;
    cfg_.Cluster.AllowPrivateTargets = true;
    store::Server srv;
    srv.Role = "edge";
    srv.Name = "edge one";
    srv.Host = "10.1.2.3";
    ASSERT_FALSE(st_->CreateServer(ctx_, srv));
    server_ = srv.ID;
  }
  void TearDown() override {
    // The runner goes first: its workers write to the store and its Finished callback uses this
    // fixture. The directory is removed only after the database in it is closed.
    if (r_) (void)r_->Close();
    r_.reset();
    if (st_) (void)st_->Close();
    std::filesystem::remove_all(dir_);
  }
  // With `realDial` the jobs dial as the control server's do.
  void newRunner(bool realDial = false) {
    RunnerDeps d;
    // A pointer, not a copy: a test may change cfg_ after this call and later jobs see the new
    // value.
    d.Cfg = &cfg_;
    d.Store = st_;
    d.Logger = log::Logger::Discard();
    if (!realDial) d.Dial = gate_.dial();
    // Finished can come without a job record; the entry then has an empty ID. The lock is needed
    // because the workers and the test's thread share finished_.
    d.Finished = [this](const store::ServerJob* j, const Result*, const qv::Error& err) {
      std::lock_guard lk(mu_);
      finished_.push_back({j ? j->ID : "", err});
    };
    r_ = NewRunner(std::move(d));
  }
  // A job on a server of its own: the store keeps one active job per server.
  std::string job() {
    store::Server srv;
    srv.Role = "edge";
    srv.Name = "edge " + std::to_string(serverOf_.size());
    srv.Host = "10.1.3." + std::to_string(serverOf_.size() + 1);
    qv::Error e = st_->CreateServer(ctx_, srv);
    // ASSERT_ macros return without a value, so a function that returns a string has to use
    // EXPECT_ here.
    EXPECT_FALSE(e) << e;
    store::ServerJob j;
    j.ServerID = srv.ID;
    EXPECT_FALSE(st_->CreateServerJob(ctx_, j));
    serverOf_[j.ID] = srv.ID;
    return j.ID;
  }
  // The "tofu" policy lets a job go on without a fingerprint; with an empty policy it would fail
  // before the dial.
  Target target() {
    Target t;
    t.Addr = netguard::Addr::Parse("10.1.2.3");
    t.Policy = "tofu";
    return t;
  }
  InstallParams params() {
    InstallParams s;
    s.ServerID = server_;
    s.ControlURL = "wss://cp.example.com/_quorvane/node";
    s.ControlKey = "ed25519:" + base64::Encode(std::string(32, 'k'), base64::kRawURL);
    s.TCPRange = " 20000-29999 ";
    return s;
  }
  qv::Error enqueue(const std::string& id, Target t = {}, std::string password = "pw") {
    // A Target without a valid address is replaced as a whole, other fields included. A test that
    // wants to change one field therefore starts from target().
    if (!t.Addr.IsValid()) t = target();
    InstallParams s = params();
    // An ID that job() did not make keeps the server of SetUp, so it is not refused for an empty
    // server ID.
    if (auto it = serverOf_.find(id); it != serverOf_.end()) s.ServerID = it->second;
    return r_->Enqueue(id, t, types::SSHCredentials(password, "", ""), s);
  }
  // The result is dereferenced unchecked, so the ID must be that of an existing record.
  store::ServerJob get(const std::string& id) { return *st_->GetServerJob(ctx_, id); }
  std::vector<std::string> logOf(const std::string& id) {
    std::vector<std::string> out;
    auto l = st_->JobLog(ctx_, id, 0, 1000);
    if (l.ok()) {
      for (auto& x : *l) out.push_back(x.Line);
    }
    return out;
  }
  bool waitStatus(const std::string& id, const std::string& status,
                  std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (get(id).Status == status) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Static because googletest builds a new fixture object for each test.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  Context ctx_;
  config::Config cfg_;
  std::shared_ptr<store::Store> st_;
  std::string server_;
  std::map<std::string, std::string> serverOf_;
  gate gate_;
  std::shared_ptr<Runner> r_;
  std::mutex mu_;
  std::vector<std::pair<std::string, qv::Error>> finished_;
};

TEST_F(RunnerTest, QueueLimitDuplicatesAndShutdown) {
  cfg_.Cluster.MaxInstallJobs = 1;
  newRunner();
  r_->Start(Context::Background());
  std::string running = job();
  ASSERT_FALSE(enqueue(running));
  // The first job must have left the queue before the loop fills it. If it still waited, it would
  // take one of the 20 places and the last job of the loop would be refused.
  ASSERT_TRUE(gate_.waitFor(1));
  EXPECT_TRUE(Is(enqueue(running), ErrJobQueued)) << "a running job";
  std::vector<std::string> waiting;
  for (int i = 0; i < 20; i++) {
    waiting.push_back(job());
    ASSERT_FALSE(enqueue(waiting.back())) << i;
  }
  EXPECT_TRUE(Is(enqueue(waiting[3]), ErrJobQueued)) << "a waiting job";
  std::string refused = job();
  // One job runs and 20 wait, so this one finds no place. The refusal also ends its record and
  // writes the message to its log.
  EXPECT_TRUE(Is(enqueue(refused), ErrTooManyInstalls));
  EXPECT_EQ(get(refused).Status, "failed");
  EXPECT_EQ(get(refused).Error, "Too many installations are waiting; try again in a few minutes.");
  EXPECT_EQ(logOf(refused),
            (std::vector<std::string>{
                "Error: Too many installations are waiting; try again in a few minutes."}));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(r_->CloseContext(Context::Background()));
  // The gate would hold the running job for 60 seconds, so closing this soon shows that the
  // shutdown ends the job's context.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  for (const auto& id : waiting) {
    EXPECT_EQ(get(id).Status, "failed");
    EXPECT_EQ(get(id).Error,
              "Interrupted by a control server shutdown before it started; run Reinstall.");
  }
  EXPECT_EQ(get(running).Status, "failed");
  EXPECT_EQ(get(running).Error, "Interrupted by a control server shutdown; run Reinstall.");
  auto lines = logOf(running);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error: Interrupted by a control server shutdown; run Reinstall."),
            lines.end());
  // The lock is held to the end of the test, so the last enqueue has to be refused without a call
  // of Finished, which takes the same mutex.
  std::lock_guard lk(mu_);
  // The running job and the 20 waiting ones; the job refused for a full queue is not reported. Of
  // these, the 20 that never started carry ErrRunnerClosed.
  ASSERT_EQ(finished_.size(), 21u);
  int closed = 0;
  for (auto& [id, err] : finished_) closed += Is(err, ErrRunnerClosed);
  EXPECT_EQ(closed, 20);
  EXPECT_TRUE(Is(enqueue(job()), ErrRunnerClosed));
}

TEST_F(RunnerTest, TwoWorkersByDefaultAndIdsReused) {
  // A negative count is not taken as given: two jobs must reach the dial together.
  cfg_.Cluster.MaxInstallJobs = -3;
  newRunner();
  std::string a = job(), b = job();
  ASSERT_FALSE(enqueue(a));  // before Start: waits for it
  ASSERT_FALSE(enqueue(b));
  r_->Start(Context::Background());
  EXPECT_TRUE(gate_.waitFor(2)) << "two jobs at once";
  {
    // Set under the gate's mutex, so a dial that is about to wait cannot miss the change.
    std::lock_guard lk(gate_.mu);
    gate_.open = true;
  }
  gate_.cv.notify_all();
  ASSERT_TRUE(waitStatus(a, "failed"));
  ASSERT_TRUE(waitStatus(b, "failed"));
  EXPECT_EQ(get(a).Error, "Connection refused.");
  EXPECT_EQ(get(a).Step, "connecting");
  // The ID is free again once its job ended (the store refuses the run,
  // since the record is finished: the job is skipped).
  for (int i = 0; i < 100; i++) {
    // The failed status can be visible before the worker has let the ID go, so ErrJobQueued only
    // means another try, up to 100 of them 20ms apart.
    qv::Error e = enqueue(a);
    if (!Is(e, ErrJobQueued)) {
      EXPECT_FALSE(e);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(RunnerTest, RefusalsBeforeAnyConnection) {
  newRunner();
  r_->Start(Context::Background());
  EXPECT_EQ(r_->Enqueue("", target(), {}, params()).Message(),
            "provision: job id and server id are required");
  InstallParams no_server = params();
  no_server.ServerID = "";
  EXPECT_EQ(r_->Enqueue("job_x", target(), {}, no_server).Message(),
            "provision: job id and server id are required");

  // AllowPrivate from the configuration replaces the caller's.
  cfg_.Cluster.AllowPrivateTargets = false;
  std::string priv = job();
  Target t = target();
  t.AllowPrivate = true;
  ASSERT_FALSE(enqueue(priv, t));
  ASSERT_TRUE(waitStatus(priv, "failed"));
  EXPECT_EQ(get(priv).Error,
            "That address is private or reserved; set cluster.allow_private_targets to allow it.");
  cfg_.Cluster.AllowPrivateTargets = true;

  // An empty policy asks for a fingerprint before a password is sent.
  std::string nofp = job();
  t = target();
  t.Policy = "";
  ASSERT_FALSE(enqueue(nofp, t));
  ASSERT_TRUE(waitStatus(nofp, "failed"));
  EXPECT_EQ(
      get(nofp).Error,
      "Enter the server's SSH host key fingerprint. On the server console run: ssh-keygen -lf "
      "/etc/ssh/ssh_host_ed25519_key.pub");

  // A fingerprint must begin with its prefix exactly as given.
  for (std::string fp : {" SHA256:" + std::string(43, 'a'), "\tSHA256:" + std::string(43, 'a'),
                         "sha256:" + std::string(43, 'a')}) {
    // Each value carries all 43 characters of the hash, so only the blank, the tab or the
    // lower-case prefix can be the reason for the refusal.
    std::string id = job();
    t = target();
    t.ExpectedFingerprint = fp;
    ASSERT_FALSE(enqueue(id, t));
    ASSERT_TRUE(waitStatus(id, "failed"));
    EXPECT_EQ(get(id).Error, "Invalid SSH host key fingerprint (expected SHA256:…).") << fp;
  }

  // The control server's own address.
  std::string self = job();
  // The blanks around the address must not keep it from matching the target.
  cfg_.Cluster.PublicIPv4 = " 10.1.2.3 ";
  ASSERT_FALSE(enqueue(self));
  ASSERT_TRUE(waitStatus(self, "failed"));
  EXPECT_EQ(get(self).Error,
            "That is the control server itself. Edge servers must be separate machines.");
  cfg_.Cluster.PublicIPv4 = "";
  // The gate stays closed in this test, so a job that had dialled would still be held and counted.
  EXPECT_EQ(gate_.waiting, 0);

  // A job whose record went away is skipped without Finished.
  size_t before;
  {
    std::lock_guard lk(mu_);
    before = finished_.size();
  }
  // Enqueue accepts an ID that has no record; the worker finds out later. As no event marks a
  // skipped job, the test sleeps and then looks for the absence of a new entry.
  ASSERT_FALSE(enqueue("job_gone"));
  std::this_thread::sleep_for(500ms);
  std::lock_guard lk(mu_);
  EXPECT_EQ(finished_.size(), before);
}

TEST_F(RunnerTest, CloseContextWaitsTwoSecondsButNotPastItsDeadline) {
  cfg_.Cluster.MaxInstallJobs = 1;
  gate_.ignoreContext = true;
  // Six seconds outlast both closes below, about 2s and 0.3s, so the worker is still busy in each.
  // It is also far less than the 60-second default.
  gate_.hold = 6000ms;
  newRunner();
  r_->Start(Context::Background());
  ASSERT_FALSE(enqueue(job()));
  ASSERT_TRUE(gate_.waitFor(1));
  auto [ended, cancel] = WithCancel(Context::Background());
  // The context has ended before the call, yet CloseContext must still give the workers about two
  // seconds; 1900ms leaves some slack for timing.
  cancel();
  auto t0 = std::chrono::steady_clock::now();
  qv::Error e = r_->CloseContext(ended);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(e.Message(), "provision: install workers were still stopping at shutdown");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  // Here the deadline still lies ahead, so it cuts the two seconds short at 300ms.
  auto [short_ctx, c2] = WithTimeout(Context::Background(), 300ms);
  t0 = std::chrono::steady_clock::now();
  e = r_->CloseContext(short_ctx);
  took = std::chrono::steady_clock::now() - t0;
  c2();
  EXPECT_TRUE(e);
  EXPECT_LT(took, 1500ms) << "the floor never passes the context's deadline";
}

TEST(ControlURL, Table) {
  config::Config c;
  c.DashboardHost = "cp.example.com";
  c.PublicScheme = "https";
  c.PublicPort = 8443;
  EXPECT_EQ(ControlURL(c), "wss://cp.example.com:8443/_quorvane/node");
}

}  // namespace
}  // namespace qv::provision

namespace qv::provision {
namespace {

// Jobs count as done when Finished has been called for them, not when their status changes, so a
// batch is fully through before its records are read.
class SSHResetHandshakeRunner : public RunnerTest {
 protected:
  size_t finishedCount() {
    std::lock_guard lk(mu_);
    return finished_.size();
  }
  // Runs `n` jobs against the target, at most 16 waiting at a time; gives
  // how many did not fail with the handshake's message, and the first.
  int runJobs(int port, int n, std::string* first_wrong) {
    int wrong = 0;
    for (int done = 0; done < n;) {
      // Sixteen stays below the 20 jobs that may wait, so no enqueue is refused; 96 jobs make six
      // batches.
      int batch = std::min(16, n - done);
      // finished_ keeps growing over the rounds, so the goal is counted from its size before this
      // batch.
      size_t want = finishedCount() + static_cast<size_t>(batch);
      std::vector<std::string> ids;
      for (int i = 0; i < batch; i++) {
        ids.push_back(job());
        Target t;
        t.Addr = netguard::Addr::Parse("127.0.0.1");
        t.Port = port;
        t.Policy = "tofu";
        EXPECT_FALSE(enqueue(ids.back(), t));
      }
      auto until = std::chrono::steady_clock::now() + 60s;
      while (finishedCount() < want && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(finishedCount(), want);
      for (const auto& id : ids) {
        auto j = get(id);
        if (j.Status != "failed" ||
            j.Error != "The server closed the connection during the SSH handshake.") {
          // Only the first wrong outcome is kept as text; the later ones are just counted.
          if (wrong++ == 0) *first_wrong = j.Status + ": " + j.Error;
        }
      }
      done += batch;
    }
    return wrong;
  }
};

// The runner as the control server uses it (its own dial, four workers at
// once, the store on a real SQLite file) against targets that drop the
// handshake, with bystander threads beside it: every job fails with the
// handshake's message, no other thread's descriptor is closed under it (the
// workers are each other's bystanders too), and no socket stays open.
TEST_F(SSHResetHandshakeRunner, JobsFailWithTheirMessageAndCloseNothingElse) {
  using testing::handshakeEnd;
  cfg_.Cluster.MaxInstallJobs = 4;
  // The gate is left out, so these jobs open real sockets to the listener on 127.0.0.1.
  newRunner(true);
  r_->Start(Context::Background());
  for (handshakeEnd how :
       {handshakeEnd::reset, handshakeEnd::eofMidBanner, handshakeEnd::resetAfterKex}) {
    SCOPED_TRACE(testing::handshakeEndName(how));
    testing::resetListener l(how);
    ASSERT_TRUE(l.ok());
    std::string first_wrong;
    // A first round opens whatever the store and the workers keep open.
    EXPECT_EQ(runJobs(l.port(), 8, &first_wrong), 0) << first_wrong;
    const int before = testing::openDescriptors();
    testing::bystander b;
    EXPECT_EQ(runJobs(l.port(), 96, &first_wrong), 0) << first_wrong;
    // Stopped before its results are read and the descriptors are counted again: it was made after
    // the first count, so whatever it still held open would show up as a difference.
    b.stop();
    EXPECT_EQ(b.lost(), 0) << b.firstLoss() << " (" << b.rounds() << " rounds)";
    EXPECT_EQ(testing::openDescriptors(), before);
  }
}

}  // namespace
}  // namespace qv::provision
