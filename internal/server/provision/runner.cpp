// The install runner: a queue of at most 20 waiting jobs, a fixed number of
// worker threads, and the store sink that writes each job's status, steps
// and log lines.

#include <chrono>

#include "internal/platform/format/text.h"
#include "internal/server/config/config.h"
#include "internal/server/provision/job.h"
#include "internal/server/store/store.h"
#include "internal/version/version.h"

namespace qv::provision {

namespace {

using namespace std::chrono_literals;

// Counts only jobs that no worker has taken yet: with two workers busy, 22 jobs can be in hand
// before Enqueue refuses one.
constexpr size_t kMaxWaiting = 20;
// Runs from the moment a worker has marked the job running; time spent in the queue is not
// counted.
constexpr auto kJobLimit = 900s;
// Used with a background context rather than root_, so a job's last lines and final status can
// still be written after shutdown has cancelled root_.
constexpr auto kStoreLimit = 10s;

// Either answer means the job record no longer takes the update. Callers treat that as an outcome,
// not a failure: runJob skips such a job at its start, and later updates pass over it without a
// warning.
bool staleOrGone(const qv::Error& e) {
  return Is(e, store::ErrNotFound) || Is(e, store::ErrStaleUpdate);
}

}  // namespace

// Owned by exactly one place at a time: the queue, then a worker or shutdown. Whoever takes it out
// of the queue must see that creds is wiped.
struct Runner::queuedJob {
  std::string id;
  Target target;
  types::SSHCredentials creds;
  InstallParams params;
};

// One running job's sink: log lines are buffered and flushed to the store
// every 500 ms and before each step and key.
class storeSink : public Sink, public HostKeyRecorder, public KeyRecorder {
 public:
  // The thread uses the other members at once, so it is started in the body, when all of them are
  // initialized.
  storeSink(Runner& r, std::string job, std::string server)
      : r_(r), job_(std::move(job)), server_(std::move(server)) {
    flusher_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!stop_) {
        cv_.wait_for(lk, 500ms, [this] { return stop_; });
        // flush takes mu_ itself and the mutex is not recursive, so it must be released here. That
        // also lets Log go on while the store is being written.
        lk.unlock();
        flush();
        lk.lock();
      }
    });
  }
  ~storeSink() override { close(); }

  // Only appends to memory. The time is taken here, so a line carries the moment it was logged and
  // not that of the later flush.
  void Log(std::string_view source, std::string_view line) override {
    std::lock_guard lk(mu_);
    store::JobLogLine l;
    l.At = r_.now();
    l.Source = std::string(source);
    l.Line = std::string(line);
    pending_.push_back(std::move(l));
  }

  // Flushing first puts the lines of the previous step into the store before the record shows the
  // new one. A failed update is only logged; the job goes on.
  void Step(std::string_view step) override {
    flush();
    if (!r_.deps_.Store) return;
    auto [c, cancel] = WithTimeout(Context::Background(), kStoreLimit);
    qv::Error e = r_.deps_.Store->UpdateServerJob(c, job_, "running", step, "", Time{}, Time{});
    cancel();
    if (e && !staleOrGone(e)) {
      r_.log_.Warn("provision: could not store the job step",
                   {{"job", job_}, {"step", std::string(step)}, {"err", e}});
    }
  }

  // A configured hook replaces the store write and does not add to it. The caller gets no error
  // from here, so a failed pin shows only in the service log.
  void HostKeySeen(std::string_view key, std::string_view fp) override {
    if (r_.deps_.HostKeySeen) {
      r_.deps_.HostKeySeen(server_, key, fp);
      return;
    }
    if (!r_.deps_.Store) return;
    auto [c, cancel] = WithTimeout(Context::Background(), kStoreLimit);
    qv::Error e = r_.deps_.Store->SetServerHostKey(c, server_, key, fp);
    cancel();
    if (e) r_.log_.Warn("provision: could not pin the host key", {{"server", server_}, {"err", e}});
  }

  // Unlike the other sink calls this one returns its error, so the job can react when the pending
  // key was not stored. With neither hook nor store it reports success.
  qv::Error KeyGenerated(std::string_view pub) override {
    flush();
    if (r_.deps_.KeyGenerated) return r_.deps_.KeyGenerated(server_, pub);
    if (!r_.deps_.Store) return {};
    auto [c, cancel] = WithTimeout(Context::Background(), kStoreLimit);
    qv::Error e = r_.deps_.Store->SetServerPendingKey(c, server_, pub);
    cancel();
    return e;
  }

  // May be called twice: runJob closes the sink before it writes the final status, and the
  // destructor closes it again. The join must happen outside mu_, because the flusher needs that
  // mutex to see stop_ and leave.
  void close() {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    flush();
  }

 private:
  // Lock order is flushMu_, then mu_. The swap keeps mu_ held only briefly, while flushMu_ stays
  // held through the store call. Lines taken out are not put back if the store fails.
  void flush() {
    std::lock_guard fl(flushMu_);
    std::vector<store::JobLogLine> lines;
    {
      std::lock_guard lk(mu_);
      lines.swap(pending_);
    }
    if (lines.empty() || !r_.deps_.Store) return;
    auto [c, cancel] = WithTimeout(Context::Background(), kStoreLimit);
    qv::Error e = r_.deps_.Store->AppendJobLog(c, job_, lines);
    cancel();
    if (e && !Is(e, store::ErrNotFound)) {
      r_.log_.Warn("provision: could not store job log lines",
                   {{"job", job_}, {"lines", static_cast<int64_t>(lines.size())}, {"err", e}});
    }
  }

  Runner& r_;
  std::string job_, server_;
  std::mutex mu_;       // pending_, stop_
  std::mutex flushMu_;  // one flush at a time, so lines stay in order
  std::condition_variable cv_;
  std::vector<store::JobLogLine> pending_;
  bool stop_ = false;
  std::thread flusher_;
};

// Starts no thread. A configuration passed in deps is kept by pointer and must outlive the runner;
// otherwise ownCfg_ holds an empty one. A MaxInstallJobs of zero or less gives two workers.
Runner::Runner(RunnerDeps deps) : deps_(std::move(deps)) {
  if (deps_.Cfg == nullptr) ownCfg_ = std::make_unique<config::Config>();
  cfg_ = deps_.Cfg ? deps_.Cfg : ownCfg_.get();
  log_ = deps_.Logger ? *deps_.Logger : log::Logger::Default();
  workers_ = static_cast<int>(cfg_->Cluster.MaxInstallJobs > 0 ? cfg_->Cluster.MaxInstallJobs : 2);
  auto [c, cancel] = WithCancel(Context::Background());
  root_ = c;
  cancel_ = cancel;
}

// The constructor is private, which std::make_shared could not reach; this function is a friend.
std::shared_ptr<Runner> NewRunner(RunnerDeps deps) {
  return std::shared_ptr<Runner>(new Runner(std::move(deps)));
}

// shutdown has to come before the joins: it shuts the gate that idle workers wait on and cancels
// root_, which wakes the watcher and interrupts running jobs.
Runner::~Runner() {
  shutdown();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (watcher_.joinable()) watcher_.join();
}

Time Runner::now() const { return deps_.Now ? deps_.Now->Now() : SystemClock().Now(); }

// A second call, or one after shutdown, does nothing and reports nothing.
void Runner::Start(const Context& ctx) {
  std::vector<Gate::Holder> entries;
  {
    std::lock_guard lk(mu_);
    if (started_ || live_.Closed()) return;
    started_ = true;
    // Always entered: shutdown shuts the gate under mu_, held here.
    for (int i = 0; i < workers_; i++) entries.push_back(live_.TryEnter());
  }
  for (auto& entry : entries) {
    // Each thread owns its gate entry and releases it after worker returns; CloseContext waits for
    // these releases before it joins.
    threads_.emplace_back([this, entry = std::move(entry)]() mutable {
      worker();
      entry.Release();
    });
  }
  // The watcher: the run's end shuts the runner down; the runner's own end
  // just ends the watcher.
  Context outer = ctx, root = root_;
  watcher_ = std::thread([this, outer, root] {
    // The callbacks own what they touch: one may still run after Reset.
    struct wakeState {
      std::mutex m;
      std::condition_variable cv;
      bool fired = false;
    };
    auto st = std::make_shared<wakeState>();
    auto wake = [st] {
      std::lock_guard lk(st->m);
      st->fired = true;
      st->cv.notify_all();
    };
    Registration a = outer.OnDone(wake);
    Registration b = root.OnDone(wake);
    {
      std::unique_lock lk(st->m);
      // The flag is tested under the lock, so a callback that fired before this wait began is not
      // missed.
      st->cv.wait(lk, [&] { return st->fired; });
    }
    a.Reset();
    b.Reset();
    if (outer.Done()) shutdown();
  });
}

// AllowPrivate is overwritten by the configuration whatever the caller set, whereas the text
// fields are filled only when blank. The control server's own public addresses are added to any
// forbidden ones already given.
void Runner::applyDefaults(Target& t, InstallParams& s) const {
  // An empty policy takes the configured one, whose default asks for a
  // fingerprint before a password is sent; only an explicit "tofu" trusts
  // on first use.
  if (qv::TrimSpace(t.Policy).empty()) t.Policy = cfg_->HostKeyPolicyOrDefault();
  t.AllowPrivate = cfg_->Cluster.AllowPrivateTargets;
  if (s.Version.empty()) s.Version = std::string(version::Version);
  if (s.BinariesDir.empty()) s.BinariesDir = cfg_->NodeBinariesDirOrDefault();
  if (s.ControlURL.empty()) s.ControlURL = ControlURL(*cfg_);
  for (const std::string* ip : {&cfg_->Cluster.PublicIPv4, &cfg_->Cluster.PublicIPv6}) {
    auto a = netguard::Addr::Parse(qv::TrimSpace(*ip));
    if (a.IsValid()) s.ForbiddenAddrs.push_back(a);
  }
}

// Refusals are tried in the order closed, duplicate, full. A duplicate leaves the job record
// alone, since it belongs to the job still waiting or running under that id.
qv::Error Runner::Enqueue(std::string_view job_id, Target t, types::SSHCredentials creds,
                          InstallParams params) {
  if (job_id.empty() || params.ServerID.empty()) {
    creds.Wipe();
    return qv::Error::New("provision: job id and server id are required");
  }
  params.JobID = std::string(job_id);
  applyDefaults(t, params);
  // Carries the decision out of the lock, because failJob writes to the store and must not hold up
  // the workers.
  bool full = false;
  {
    std::lock_guard lk(mu_);
    if (live_.Closed()) {
      creds.Wipe();
      return ErrRunnerClosed;
    }
    if (active_.count(job_id) > 0) {
      creds.Wipe();
      return ErrJobQueued;
    }
    if (queue_.size() >= kMaxWaiting) {
      full = true;
    } else {
      auto q = std::make_unique<queuedJob>();
      q->id = std::string(job_id);
      q->target = std::move(t);
      q->creds = std::move(creds);
      q->params = std::move(params);
      queue_.push_back(std::move(q));
      active_.insert(std::string(job_id));
    }
  }
  if (full) {
    creds.Wipe();
    failJob(std::string(job_id), "Too many installations are waiting; try again in a few minutes.");
    return ErrTooManyInstalls;
  }
  cv_.notify_one();
  return {};
}

void Runner::worker() {
  while (true) {
    std::unique_ptr<queuedJob> q;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !queue_.empty() || live_.Closed(); });
      // Nothing is left behind by leaving here: shutdown shuts the gate and empties the queue in
      // one hold of mu_, then fails those jobs itself.
      if (live_.Closed()) break;
      q = std::move(queue_.front());
      queue_.pop_front();
      running_++;
    }
    runJob(*q);
    {
      std::lock_guard lk(mu_);
      running_--;
      // The id stays in active_ for the whole run, so the same job cannot be queued again until
      // runJob has returned.
      active_.erase(q->id);
    }
  }
}

qv::Error Runner::updateJob(const std::string& id, std::string_view status, std::string_view step,
                            std::string_view err, Time started, Time finished) {
  if (!deps_.Store) return {};
  auto [c, cancel] = WithTimeout(Context::Background(), kStoreLimit);
  qv::Error e = deps_.Store->UpdateServerJob(c, id, status, step, err, started, finished);
  cancel();
  return e;
}

void Runner::runJob(queuedJob& q) {
  const InstallParams& params = q.params;
  // This update claims the job. If the record is stale or gone, the job ends here without calling
  // the Finished hook; on other store errors it runs anyway.
  if (qv::Error e = updateJob(q.id, "running", "connecting", "", now(), Time{})) {
    if (staleOrGone(e)) {
      log_.Info("provision: job is no longer queued; skipped",
                {{"job", q.id}, {"server", params.ServerID}});
      q.creds.Wipe();
      return;
    }
    log_.Warn("provision: could not mark the job running", {{"job", q.id}, {"err", e}});
  }
  // Derived from root_, so the job's context ends at the time limit or at shutdown, whichever
  // comes first.
  auto [jctx, cancel] = WithTimeout(root_, kJobLimit);
  log_.Info("provision: job started", {{"job", q.id},
                                       {"server", params.ServerID},
                                       {"kind", params.Kind.empty() ? "install" : params.Kind},
                                       {"host", q.target.Host},
                                       {"addr", q.target.Addr.String()}});
  storeSink sink(*this, q.id, params.ServerID);
  std::shared_ptr<store::Store> st = deps_.Store;
  std::string server = params.ServerID;
  jobFuncs f;
  if (deps_.WaitOnline) {
    auto w = deps_.WaitOnline;
    f.wait = [w, server](const Context& c, std::string_view pub) { return w(c, server, pub); };
  } else if (st) {
    // Polls about once a second until the server's active key is the new one. The sleep is cut
    // into 100 ms slices so that a cancelled context is noticed quickly. Store errors other than a
    // deleted server are retried.
    f.wait = [st, server](const Context& c, std::string_view pub) -> qv::Error {
      while (true) {
        auto s = st->GetServer(c, server);
        if (!s.ok() && Is(s.error(), store::ErrNotFound)) return Fail("The server was deleted.");
        if (s.ok() && s->PublicKey == pub) return {};
        for (int i = 0; i < 10 && !c.Done(); i++) std::this_thread::sleep_for(100ms);
        if (c.Done()) return c.Err();
      }
    };
  }
  if (st) {
    f.promoted = [st, server](const Context& c, std::string_view pub) {
      auto s = st->GetServer(c, server);
      return s.ok() && !pub.empty() && s->PublicKey == pub;
    };
    log::Logger lg = log_;
    // The bool tells whether the key is already the server's active one; the error, whether that
    // could be settled. A deleted server counts as not promoted, without error. A pending key
    // other than pub is left untouched.
    f.withdraw = [st, server, lg](const Context& c,
                                  std::string_view pub) -> std::pair<bool, qv::Error> {
      auto s = st->GetServer(c, server);
      if (!s.ok()) return {false, Is(s.error(), store::ErrNotFound) ? qv::Error() : s.error()};
      if (pub.empty()) return {false, {}};
      if (s->PublicKey == pub) return {true, {}};
      if (s->PendingPublicKey != pub) return {false, {}};
      qv::Error e = st->SetServerPendingKey(c, server, "");
      if (e) return {false, Is(e, store::ErrNotFound) ? qv::Error() : e};
      // The key may be promoted between the first read and the clearing, so only this second read
      // can tell whether the withdrawal came too late.
      auto again = st->GetServer(c, server);
      if (!again.ok())
        return {false, Is(again.error(), store::ErrNotFound) ? qv::Error() : again.error()};
      if (again->PublicKey == pub) return {true, {}};
      lg.Info("provision: withdrew the pending node key before the rollback", {{"server", server}});
      return {false, {}};
    };
  }
  jobEnv env;
  env.dial = deps_.Dial;
  if (!deps_.SelfExe.empty()) env.selfExe = deps_.SelfExe;
  auto [res, err] = run(jctx, &q.creds, &sink, std::move(f), q.target, q.params, env);
  // Ends the flusher and writes the remaining lines before the record gets its final status.
  sink.close();
  if (err) {
    std::string msg = Message(err);
    qv::Error e = updateJob(q.id, "failed", "", msg, Time{}, now());
    if (e && !staleOrGone(e))
      log_.Warn("provision: could not mark the job failed", {{"job", q.id}, {"err", e}});
    log_.Warn("provision: job failed", {{"job", q.id}, {"server", params.ServerID}, {"error", msg}});
  } else {
    // The success may already have been recorded when the key was promoted, so a stale answer is
    // passed over in silence.
    qv::Error e = updateJob(q.id, "succeeded", "done", "", Time{}, now());
    if (!e) {
      log_.Debug("provision: job marked succeeded by the runner (no key promotion recorded it)",
                 {{"job", q.id}});
    } else if (!staleOrGone(e)) {
      log_.Warn("provision: could not mark the job succeeded", {{"job", q.id}, {"err", e}});
    }
    log_.Info(
        "provision: job finished; node online",
        {{"job", q.id}, {"server", params.ServerID}, {"version", res.Version}, {"arch", res.Arch}});
  }
  finished(q.id, params, &res, err);
  cancel();
  q.creds.Wipe();
}

// With a store the hook gets the record as read back, or null if the read fails; without one, a
// record is built from the parameters. The result is null for jobs dropped before they started.
void Runner::finished(const std::string& job_id, const InstallParams& params, const Result* res,
                      const qv::Error& err) {
  if (!deps_.Finished) return;
  std::optional<store::ServerJob> job;
  if (deps_.Store) {
    auto [c, cancel] = WithTimeout(Context::Background(), kStoreLimit);
    auto j = deps_.Store->GetServerJob(c, job_id);
    cancel();
    if (j.ok()) job = std::move(*j);
  } else {
    store::ServerJob j;
    j.ID = job_id;
    j.ServerID = params.ServerID;
    j.Kind = params.Kind.empty() ? "install" : params.Kind;
    j.Status = err ? "failed" : "succeeded";
    j.Error = Message(err);
    job = std::move(j);
  }
  deps_.Finished(job ? &*job : nullptr, res, err);
}

// The log line and the status share one 10 s limit. A failed append does not prevent the status
// update.
void Runner::failJob(const std::string& job_id, const std::string& message) {
  if (!deps_.Store) return;
  auto [c, cancel] = WithTimeout(Context::Background(), kStoreLimit);
  std::vector<store::JobLogLine> lines(1);
  lines[0].Source = "cp";
  lines[0].Line = "Error: " + message;
  (void)deps_.Store->AppendJobLog(c, job_id, lines);
  qv::Error e = deps_.Store->UpdateServerJob(c, job_id, "failed", "", message, Time{}, now());
  cancel();
  if (e && !staleOrGone(e))
    log_.Warn("provision: could not mark the job failed", {{"job", job_id}, {"err", e}});
}

void Runner::shutdown() {
  // The destructor, CloseContext and the watcher can all arrive here; later callers block until
  // the first has finished with the dropped jobs.
  std::call_once(shutdownOnce_, [this] {
    std::deque<std::unique_ptr<queuedJob>> dropped;
    {
      std::lock_guard lk(mu_);
      (void)live_.Shut();
      dropped.swap(queue_);
      for (const auto& q : dropped) active_.erase(q->id);
    }
    cv_.notify_all();
    cancel_();
    // Done after mu_ is released, since each dropped job means store writes and a call to the
    // Finished hook.
    for (auto& q : dropped) {
      q->creds.Wipe();
      failJob(q->id, "Interrupted by a control server shutdown before it started; run Reinstall.");
      log_.Info("provision: queued job dropped at shutdown",
                {{"job", q->id}, {"server", q->params.ServerID}});
      finished(q->id, q->params, nullptr, ErrRunnerClosed);
    }
  });
}

qv::Error Runner::CloseContext(const Context& ctx) {
  shutdown();
  // At least 2 s for the workers whatever the context says, but never past
  // its deadline: the whole shutdown has 15 s.
  auto floor = std::chrono::steady_clock::now() + 2s;
  // With a deadline 1 s away the first wait lasts 1 s, not 2. A context cancelled without a
  // deadline still leaves the workers the full 2 s.
  if (auto d = ctx.Deadline(); d && *d < floor) floor = *d;
  auto [floor_ctx, floor_cancel] = WithDeadline(Context::Background(), floor);
  qv::Error still = live_.CloseBlocking(floor_ctx);
  floor_cancel();
  if (still && !ctx.Done()) still = live_.CloseBlocking(ctx);
  // The threads stay unjoined on this path, and the destructor joins them later.
  if (still) return qv::Error::New("provision: install workers were still stopping at shutdown");
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  return {};
}

qv::Error Runner::Close() {
  auto [c, cancel] = WithTimeout(Context::Background(), 20s);
  qv::Error e = CloseContext(c);
  cancel();
  return e;
}

}  // namespace qv::provision
