// Node upgrades: the runs in flight (one per node), the automatic rollout
// that upgrades older nodes one at a time and stops at the first failure,
// the signed "upgrade" orders, and the node binary download that the orders
// point at (the binary chosen and hashed once per change, served only to
// nodes that sign their request, at most 4 at a time and one per node).
//
// It may call the hub's store, keys, node look-ups, limiter, loop and
// background, and the node runtimes; no other part.
//
// Locking: mu guards inflight and stopped; binMu the hash cache; dlMu the
// download slots. None is held over a store call, a hash, a send, a log or a
// hook; the server table is updated after mu is released (its update is an
// awaited lock of its own).
//
// Its own library (upgrades/): it reaches the hub only through upgradeHub
// below and the parts record, and may call the node runtimes (runtimes/).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/http/handler.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/parts.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::store {
struct Server;
}

namespace qv::cluster {

// What the upgrades use of the hub: its environment, tables, nodes and
// parts record, the node runtimes (for their warnings) and the endpoint's
// checks, which the binary download shares.
class upgradeHub : public virtual hubEnv,
                   public virtual hubTables,
                   public virtual nodeTable,
                   public virtual partsHost {
 public:
  // None until the extension built them.
  virtual std::shared_ptr<nodeRuntimes> runtimes() const = 0;
  // The pre-authentication limiter of the node endpoints.
  virtual ratelimit::KeyedLimiter& preauth() = 0;
  virtual bool httpsRequired(const platform::http::Request& r, const netguard::Addr& peer) const = 0;
};

class nodeRuntimes;

struct upgradeRun {
  std::string server;
  std::string version;
  std::string arch;
  Time started{};
  bool autoRun = false;  // ordered by the automatic rollout
  bool staged = false;
};

// A hashed binary: sha256 in lower-case hex, the bytes hashed and the
// modification time the file had when its metadata was read.
struct binaryInfo {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  Time modTime{};
};

// "cluster: not a regular file"
extern const Error errNotRegularFile;

class upgradeState : public std::enable_shared_from_this<upgradeState> {
 public:
  static constexpr int kMaxDownloads = 4;

  explicit upgradeState(std::weak_ptr<upgradeHub> h);

  // What the control server runs and upgrades nodes to; fields so that tests
  // can stand in another build. selfExe is resolved before it is hashed.
  std::string ownVersion;
  std::string ownArch;
  std::string selfExe = "/proc/self/exe";
  // Called by hashFile between reading the metadata and reading the bytes;
  // a test seam for a file replaced while it is hashed.
  std::function<void(const std::string& path)> hashHook;

  // The runs the previous process left: every edge with a stored target.
  void load(const std::vector<store::Server>& servers);
  // Puts tick on the hub's periodic loop.
  void start();
  // Drops the run of a deleted server.
  void forget(const std::string& server);
  std::optional<upgradeRun> running(const std::string& server);
  bool rolloutStopped();

  // One step of the rollout: overdue runs fail, then at most one order.
  boost::asio::awaitable<void> tick(Context ctx);
  // The nodes the rollout would upgrade, in its order.
  std::vector<nodeConnPtr> candidates();
  // Orders an upgrade of the node on its connection. Blocking (the binary's
  // hash and a store write): on the blocking pool or a caller's own thread.
  Error order(const Context& ctx, const nodeConnPtr& c, bool auto_run);
  // A request of staff (UpgradeServer of the cluster operations); blocking.
  Error upgradeServer(const Context& ctx, std::string_view server_id);

  // The hello hook: a hello with the run's version ends the run.
  Error onHello(const nodeConnPtr& c, const clusterproto::Hello& hello);
  // The message "upgrade_status".
  void onStatus(const nodeConnPtr& c, const clusterproto::Frame& f);
  void succeed(const std::string& server, const std::string& version);
  void fail(const std::string& server, const std::string& version, const std::string& detail);
  static std::string upgradeError(const clusterproto::UpgradeStatus& s);

  // The binary of the version for linux/arch: from the binaries directory
  // when its manifest names it, else the control server's own executable
  // when that is the build asked for. Errors are opError "conflict".
  // Blocking.
  Result<binaryInfo> binary(std::string_view version, std::string_view arch);
  // lstat, then the cached hash while size and modification time hold,
  // else the file read through SHA-256. Blocking.
  Result<binaryInfo> hashFile(const std::string& path);

  bool beginDownload(const std::string& server);
  void endDownload(const std::string& server);
  int activeDownloads();

  // The download endpoint "/_quorvane/node/binary".
  boost::asio::awaitable<void> serveBinary(Context ctx, platform::http::Request& r,
                                           platform::http::ResponseWriter& w);

 private:
  std::string nameOf(const std::string& server_id);
  // Updates one row of the hub's server table in the background.
  void updateRow(std::string server_id, std::function<void(struct serverRow&)> fn);

  std::weak_ptr<upgradeHub> h_;

  std::mutex mu_;
  std::map<std::string, upgradeRun, std::less<>> inflight_;
  bool stopped_ = false;

  std::mutex binMu_;
  std::map<std::string, binaryInfo, std::less<>> binCache_;

  std::mutex dlMu_;
  int dlActive_ = 0;
  std::set<std::string, std::less<>> dlPerNode_;

  throttle logOnce_{std::chrono::hours(1)};
};

// The download path of an order: "/_quorvane/node/binary?arch=..&version=..".
std::string binaryPath(std::string_view arch, std::string_view version);

}  // namespace qv::cluster
