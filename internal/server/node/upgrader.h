// The running node's half of a self-upgrade: it checks an "upgrade" order of
// the control server, downloads the binary, checks its size and SHA-256,
// stages it in `upgrade` under the data directory and writes "request.json"
// last, for the root-run apply command. At start it finds what the previous
// run left (its own version applied, or a result file) and reports it in the
// next hello; after that hello is accepted it writes the health marker that
// ends the apply command's wait.
//
// Locks: `mu` guards report, healthyFor and reportedFiles; `busy` lets one
// staging run at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/log/log.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::node {

// What the upgrader needs of the node application.
class upgraderApp {
 public:
  virtual ~upgraderApp() = default;
  virtual std::string dataDir() const = 0;
  virtual std::string nodeID() const = 0;
  virtual clusterproto::ByteView nodeKey() const = 0;     // Ed25519 private key
  virtual clusterproto::ByteView controlKey() const = 0;  // pinned control public key
  // ControlDashboardURL of the configuration.
  virtual std::string controlBaseURL() const = 0;
  // The node's adjusted clock.
  virtual Time now() const = 0;
  virtual std::string ownVersion() const = 0;
  virtual std::string ownArch() const = 0;
  // A GET with the channel's HTTP client (redirects not followed): the body
  // goes to sink chunk by chunk, and a sink answering false stops the
  // transfer. Returns the status, or the transport's error.
  virtual Result<int> fetch(const Context& ctx, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::function<bool(std::string_view)>& sink) = 0;
  // Runs fn on a task of its own, counted in the application's task group;
  // false (fn not run) once the shutdown has begun.
  virtual bool goBackground(std::function<void()> fn) = 0;
  // Sends "upgrade_status" on the connection that carried the order; the
  // error when it could not be sent (the connection is gone or closing).
  virtual Error sendStatus(const std::shared_ptr<void>& conn,
                           const clusterproto::UpgradeStatus& status) = 0;
  virtual log::Logger logger() const = 0;
};

inline constexpr int64_t kMaxBinarySize = int64_t{512} << 20;

bool validBinaryPath(std::string_view path);

class upgrader {
 public:
  // Creates the upgrade directory (a failure only warns) and scans it.
  explicit upgrader(upgraderApp* a);

  // An "upgrade" order arrived on conn, whose life conn_ctx is.
  void order(const std::shared_ptr<void>& conn, const Context& conn_ctx, std::string statement,
             std::string path, int64_t size);
  std::optional<clusterproto::UpgradeStatus> helloStatus();
  void afterHelloAck();

  // The staging itself: (version, state, error text).
  struct result {
    std::string version, state, error;
  };
  result stage(const Context& ctx, const std::string& statement, const std::string& path,
               int64_t size);
  void scan();

  const std::string& dir() const { return dir_; }

 private:
  upgraderApp* a_;
  std::string dir_;
  std::atomic<bool> busy_{false};
  std::mutex mu_;
  std::optional<clusterproto::UpgradeStatus> report_;
  std::string healthyFor_;
  std::vector<std::string> reportedFiles_;
};

}  // namespace qv::node
