// Installation of edge servers over SSH: the runner that queues install and
// reinstall jobs and runs them on worker threads, what a job is given
// (Target, InstallParams) and learns (Result), where its progress goes (Sink), the
// errors it shows staff, and the node-binary manifest that upgrades share.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/types/records.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
struct ServerJob;
}  // namespace qv::store

namespace qv::provision {

// The staff-facing error of a job: one sentence that reaches the job log and
// the job record; the cause (qv::Error's wrapped chain) stays for the
// service log. Carried as the typed payload of a qv::Error whose text is
// Message.
struct Error {
  std::string Message;
};

// A qv::Error carrying an Error with this message and cause.
qv::Error Fail(std::string message, qv::Error cause = {});
template <class... Args>
qv::Error failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...));
}

extern const qv::Error ErrInterrupted;      // "provision: interrupted"
extern const qv::Error ErrTooManyInstalls;  // "provision: too many installations are waiting"
extern const qv::Error ErrRunnerClosed;     // "provision: runner closed"
extern const qv::Error ErrJobQueued;        // "provision: job already queued or running"

// The sentence staff see for a job's error (empty for none).
std::string Message(const qv::Error& err);

// The SSH side of a job.
struct Target {
  std::string Host;  // for messages; empty: the text of Addr
  netguard::Addr Addr;
  int Port = 0;      // 0: 22
  std::string User;  // empty: "root"
  std::string PinnedHostKey;
  std::string ExpectedFingerprint;
  std::string Policy;
  bool AllowPrivate = false;
};

// What a job installs.
struct InstallParams {
  std::string JobID;
  std::string ServerID;
  std::string Kind;  // "install" or "reinstall"; empty: install
  std::string ControlURL;
  std::string ControlKey;
  bool ChannelBinding = true;
  std::string TCPRange;
  std::string Version;
  std::string BinariesDir;
  std::vector<netguard::Addr> ForbiddenAddrs;
};

// What a job learned (filled as far as it came).
struct Result {
  std::string HostKey;
  std::string Fingerprint;
  std::string OS;
  std::string Distro;
  std::string Arch;
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string NodePublicKey;
  std::string Version;
};

// Receives a job's log lines and steps. Log and Step are called with the
// job log's mutex held: a sink never calls back into the log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Log(std::string_view source, std::string_view line) = 0;
  virtual void Step(std::string_view step) = 0;
};
// Optional: a sink that pins the host key that a job accepted.
class HostKeyRecorder {
 public:
  virtual ~HostKeyRecorder() = default;
  virtual void HostKeySeen(std::string_view key, std::string_view fingerprint) = 0;
};
// Optional: a sink that stores the node's new public key as pending.
class KeyRecorder {
 public:
  virtual ~KeyRecorder() = default;
  virtual qv::Error KeyGenerated(std::string_view pub) = 0;
};

// Opens a TCP connection to the target within the context and gives the
// connected socket (the caller owns it). Tests dial into a namespace.
using DialFunc =
    std::function<qv::Result<int>(const Context& ctx, const netguard::Addr& addr, int port)>;

struct RunnerDeps {
  const config::Config* Cfg = nullptr;  // absent: an empty configuration
  std::shared_ptr<store::Store> Store;
  std::optional<log::Logger> Logger;  // absent: the default logger
  const Clock* Now = nullptr;         // absent: the system clock
  std::function<qv::Error(const Context&, std::string_view server_id, std::string_view pub)>
      WaitOnline;
  std::function<void(const store::ServerJob* job, const Result* res, const qv::Error& err)>
      Finished;
  std::function<void(std::string_view server_id, std::string_view key, std::string_view fp)>
      HostKeySeen;
  std::function<qv::Error(std::string_view server_id, std::string_view pub)> KeyGenerated;
  // How jobs open their TCP connection; absent: a plain dial (15 s).
  DialFunc Dial;
  // Where the running program's own executable is (the amd64 binary of the
  // program's own version when no listed file fits); empty: /proc/self/exe.
  std::string SelfExe;
};

// The queue of install jobs and its workers (their own threads: a job
// blocks on SSH, the store and its hooks for minutes).
class Runner : public std::enable_shared_from_this<Runner> {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the workers; when ctx ends the runner shuts down. Once only.
  void Start(const Context& ctx);
  // Queues a job; from this call on the runner owns the credentials and
  // wipes them on every path.
  qv::Error Enqueue(std::string_view job_id, Target t, types::SSHCredentials creds, InstallParams params);
  // Shuts down: waiting jobs fail, running ones are interrupted; waits at
  // least 2 s (never past ctx's deadline when it has one) and then until the
  // workers end or ctx ends.
  qv::Error CloseContext(const Context& ctx);
  qv::Error Close();

 private:
  friend std::shared_ptr<Runner> NewRunner(RunnerDeps deps);
  explicit Runner(RunnerDeps deps);
  struct queuedJob;
  void worker();
  void runJob(queuedJob& q);
  void shutdown();
  void finished(const std::string& job_id, const InstallParams& params, const Result* res,
                const qv::Error& err);
  void failJob(const std::string& job_id, const std::string& message);
  qv::Error updateJob(const std::string& id, std::string_view status, std::string_view step,
                      std::string_view err, Time started, Time finished);
  Time now() const;
  void applyDefaults(Target& t, InstallParams& s) const;
  friend class storeSink;

  RunnerDeps deps_;
  std::unique_ptr<config::Config> ownCfg_;
  const config::Config* cfg_;
  log::Logger log_;
  int workers_;
  Context root_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<queuedJob>> queue_;
  std::set<std::string, std::less<>> active_;
  int running_ = 0;
  bool started_ = false;
  // The worker threads not yet ended, each inside; shut (under mu_) by
  // shutdown, and then Enqueue refuses and idle workers end.
  Gate live_;
  std::vector<std::thread> threads_;
  std::thread watcher_;
  std::once_flag shutdownOnce_;
};

std::shared_ptr<Runner> NewRunner(RunnerDeps deps);

// The node-channel URL that nodes are told to dial.
std::string ControlURL(const config::Config& cfg);

// "manifest.json" of a node-binaries directory.
struct Manifest {
  std::string Version;
  std::string Commit;
  std::map<std::string, std::string> Files;
};
qv::Result<Manifest> ReadManifest(std::string_view dir);

// How a private key text reads: fine, encrypted and no passphrase given, a
// wrong passphrase, or not a key at all. Each caller words the outcome its
// own way (the job log, the service layer's validation).
enum class KeyCheck { kOK, kNeedsPassphrase, kWrongPassphrase, kUnreadable };
KeyCheck CheckPrivateKey(std::string_view key, std::string_view passphrase);

}  // namespace qv::provision
