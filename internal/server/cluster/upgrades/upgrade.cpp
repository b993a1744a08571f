/*
 * Moves edge nodes to the control server's own version over their channel and serves the binary
 * they fetch for it. A run begins in order, called by tick for the automatic rollout or by
 * upgradeServer on request, and stays in inflight_ until onHello, onStatus or a timeout in tick
 * ends it through succeed or fail. The target is also kept in the store, from which load restores
 * runs after a start. mu_ guards the runs and the stop flag, binMu_ the hash cache and dlMu_ the
 * download slots, so hashing and transfers never hold up the run state.
 */
#include "internal/server/cluster/upgrades/upgrade.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/file.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/endpoint.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/parts.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/runtimes/runtimes.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/provision/provision.h"
#include "internal/server/store/store.h"
#include "internal/version/semver.h"
#include "internal/version/version.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
namespace http = platform::http;
using namespace std::chrono_literals;

// hashFile returns this for a symbolic link too, because it uses lstat. It carries no errno, so
// notExist is false for it and binary reports a conflict instead of trying the running executable.
const Error errNotRegularFile = Error::New("cluster: not a regular file");

namespace {

// With the arch value appended, this is both the key in the manifest's Files and the file's name
// in the binaries directory.
constexpr const char* kBinaryPrefix = "quorvane-server-linux-";

// An errno failure of a file call, its errno reachable through As.
struct fileErrno {
  int err = 0;
};
Error fileError(const char* what, const std::string& path, int e) {
  return Error::Typed(fileErrno{e}, fmt::format("{} {}: {}", what, path, std::strerror(e)));
}
// True for ENOENT alone. Other failures, such as EACCES, have to stay distinct because binary
// reports them instead of moving on to its second source.
bool notExist(const Error& e) {
  const auto* fe = As<fileErrno>(e);
  return fe != nullptr && fe->err == ENOENT;
}

// Keeps the nanoseconds, so two files written within the same second can still be told apart.
Time mtimeOf(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// -1, 0 or 1, or none when either text is no semantic version.
std::optional<int> versionOrder(std::string_view a, std::string_view b) {
  auto x = version::ParseSemver(a), y = version::ParseSemver(b);
  if (!x || !y) return std::nullopt;
  return version::CompareSemver(*x, *y);
}

// The node is older than the control server's version: lower when the two
// compare, else merely different.
bool olderThan(std::string_view node, std::string_view own) {
  // With an own version of 0.2.1, a node at 0.1.0 compares as -1 and is older, and one at 0.3.0 is
  // not. A text such as "dev" does not parse, so any difference from the own version counts as
  // older.
  auto c = versionOrder(node, own);
  if (c) return *c < 0;
  return node != own;
}

bool hasCapability(const cp::Hello& h, std::string_view cap) {
  if (!h.Capabilities) return false;
  for (const auto& c : *h.Capabilities)
    if (c == cap) return true;
  return false;
}

void refuse(http::ResponseWriter& w, int status, std::string code, std::string message) {
  writeRejection(w, status, std::move(code), std::move(message));
}

// Closes its descriptor at the end of the scope. 0 is a valid descriptor, so only negative values
// mean none. A copy would close the same descriptor a second time.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// order sends this path to the node, and serveBinary reads the same two query values back. The
// node's download signature is checked against the request target, so the query is part of what is
// signed.
std::string binaryPath(std::string_view arch, std::string_view version) {
  http::QueryValues q;
  q.Add("arch", std::string(arch));
  q.Add("version", std::string(version));
  return "/_quorvane/node/binary?" + q.Encode();
}

// The hub is held weakly, so this state does not keep it alive. Methods that need the hub lock the
// pointer for the length of the call and must cope with it being gone.
upgradeState::upgradeState(std::weak_ptr<upgradeHub> h)
    : ownVersion(version::Version), ownArch(version::Build().arch), h_(std::move(h)) {}

// ---- Runs -----------------------------------------------------------------------

void upgradeState::load(const std::vector<store::Server>& servers) {
  // Restores the runs whose target is still stored, so a node that reconnects after a restart can
  // finish its upgrade. The original start time is not stored here, so each run gets the full
  // UpgradeWait again from now.
  auto h = h_.lock();
  if (!h) return;
  std::lock_guard lk(mu_);
  for (const auto& s : servers) {
    if (s.Role != "edge" || s.TargetVersion.empty()) continue;
    inflight_[s.ID] = upgradeRun{s.ID, s.TargetVersion, s.Arch, h->now(), false, false};
  }
}

// The tick period is a tenth of UpgradeWait, kept between 20 ms and 30 s: a wait of 10 minutes
// would give 60 s and is cut to 30 s, while 100 ms would give 10 ms and is raised to 20 ms. The
// object must already be owned by a shared_ptr, or weak_from_this yields an empty pointer and the
// loop does nothing.
void upgradeState::start() {
  auto h = h_.lock();
  if (!h) return;
  auto period = h->timing().UpgradeWait / 10;
  period = std::clamp<nanoseconds>(period, 20ms, 30s);
  std::weak_ptr<upgradeState> weak = weak_from_this();
  h->loop(period, [weak](Context ctx) -> asio::awaitable<void> {
    if (auto u = weak.lock()) co_await u->tick(std::move(ctx));
  });
}

// Drops a run without recording an outcome. A status that arrives later finds no entry and is
// ignored.
void upgradeState::forget(const std::string& server) {
  std::lock_guard lk(mu_);
  inflight_.erase(server);
}

// Returns a copy, which may be out of date as soon as the lock is released. succeed and fail
// therefore look the run up again and compare its version before they act.
std::optional<upgradeRun> upgradeState::running(const std::string& server) {
  std::lock_guard lk(mu_);
  auto it = inflight_.find(server);
  if (it == inflight_.end()) return std::nullopt;
  return it->second;
}

// Set by fail and cleared by succeed, whether the run was ordered by tick or by hand. While it is
// set, a new tick orders nothing, but upgradeServer still works.
bool upgradeState::rolloutStopped() {
  std::lock_guard lk(mu_);
  return stopped_;
}

std::string upgradeState::nameOf(const std::string& server_id) {
  auto h = h_.lock();
  if (!h) return server_id;
  auto row = h->servers().get(server_id);
  if (row && !row->Name.empty()) return row->Name;
  return server_id;
}

// The row update is a coroutine and the callers are plain functions, so it runs in the background
// and the row may still show the old values when this returns. fn runs later too and must own what
// it uses, which is why callers capture strings by value.
void upgradeState::updateRow(std::string server_id, std::function<void(serverRow&)> fn) {
  auto h = h_.lock();
  if (!h) return;
  std::weak_ptr<upgradeHub> weak = h;
  (void)h->background([weak, server_id = std::move(server_id),
                       fn = std::move(fn)](Context) -> asio::awaitable<void> {
    auto hub = weak.lock();
    if (!hub) co_return;
    co_await hub->servers().update(server_id, fn);
  });
}

// ---- The rollout ------------------------------------------------------------------

asio::awaitable<void> upgradeState::tick(Context ctx) {
  auto h = h_.lock();
  if (!h) co_return;
  // Timeouts are handled first and even when automatic upgrades are off, because runs ordered by
  // hand need them as well.
  Time now = h->now();
  nanoseconds wait = h->timing().UpgradeWait;
  std::vector<upgradeRun> overdue;
  {
    // Overdue runs are copied out because fail takes mu_ itself and erases from inflight_, which
    // must not happen during this loop. A run that ends in between is left alone by the check in
    // fail.
    std::lock_guard lk(mu_);
    for (const auto& [id, run] : inflight_)
      if (now - run.started >= wait) overdue.push_back(run);
  }
  for (const auto& run : overdue) {
    fail(run.server, run.version,
         fmt::format("The node did not come back with version {} within {}.", run.version,
                     FormatDuration(wait)));
  }
  if (!h->cfg().NodeAutoUpgradeEnabled() || h->stopping() || ctx.Done()) co_return;
  {
    std::lock_guard lk(mu_);
    // The rollout goes one node at a time: any open run, including one ordered by hand or restored
    // by load, holds back the next order. A timeout handled just above has set stopped_ and ends
    // the tick here.
    if (!inflight_.empty() || stopped_) co_return;
  }
  auto self = shared_from_this();
  // The candidates are tried in name order until one order is accepted. order reads and hashes
  // files and waits for the store, so it runs through Blocking, with self keeping this object
  // alive meanwhile.
  for (const auto& c : candidates()) {
    // Named, not a temporary in the co_await expression (g++ 12 may destroy
    // such a temporary twice).
    auto job = [self, ctx, c] { return self->order(ctx, c, true); };
    Error err = co_await Blocking(std::move(job));
    if (!err) co_return;
    // The same refusal can come back with every tick, so the warning is limited per server.
    if (logOnce_.allow("order|" + c->ID(), h->now())) {
      h->logger().Warn("cluster: automatic node upgrade not started",
                       {{"server", c->ID()}, {"err", err}});
    }
    if (ctx.Done()) co_return;
  }
}

// Collects the connected edge nodes that may be upgraded without being asked for: not disabled,
// synced, able to take an order, and reporting a version that counts as older. Sorting by
// lowercased name gives the rollout a predictable order, and the stable sort keeps rows with equal
// names as they came.
std::vector<nodeConnPtr> upgradeState::candidates() {
  std::vector<nodeConnPtr> out;
  auto h = h_.lock();
  if (!h) return out;
  auto rows = h->servers().all();
  std::stable_sort(rows.begin(), rows.end(), [](const serverRow& a, const serverRow& b) {
    return qv::ToLower(a.Name) < qv::ToLower(b.Name);
  });
  for (const auto& row : rows) {
    if (row.Role != "edge" || row.AdminState == "disabled") continue;
    auto c = h->connected(row.ID);
    if (!c || !c->synced.load()) continue;
    if (!hasCapability(c->hello, "upgrade") || c->hello.Version.empty()) continue;
    if (!olderThan(c->hello.Version, ownVersion)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Checks and signing come first because they leave nothing to undo. Then the run is entered in
// memory, stored and only then sent, so that an answer from the node, however quick, finds its
// run.
Error upgradeState::order(const Context& ctx, const nodeConnPtr& c, bool auto_run) {
  auto h = h_.lock();
  if (!h) return newOpError("unavailable", "Node upgrades are not available.");
  const std::string id = c->ID();
  const std::string name = nameOf(id);
  const std::string arch = c->hello.Arch;
  if (arch != "amd64" && arch != "arm64") {
    return newOpError(
        "conflict",
        fmt::format("{} runs on {}; channel upgrades exist for linux/amd64 and linux/arm64 only.",
                    name, arch.empty() ? "an unknown architecture" : arch));
  }
  auto info = binary(ownVersion, arch);
  if (!info.ok()) return info.error();
  auto cmp = versionOrder(c->hello.Version, ownVersion);
  // Only an order by hand may lower a version. A node at 0.3.0 under an own version of 0.2.1
  // compares as 1, so the signed statement allows the downgrade. When the versions do not compare,
  // cmp is empty and the permission stays off.
  bool allow_downgrade = !auto_run && cmp && *cmp > 0;

  cp::Statement st;
  st.V = 1;
  st.Purpose = "upgrade";
  st.NodeID = id;
  st.Version = ownVersion;
  st.Arch = arch;
  st.SHA256 = info->sha256;
  st.AllowDowngrade = allow_downgrade;
  st.NotAfter = (h->now() + 24h).Unix();
  auto signed_text = cp::SignStatement(h->keys().control, st);
  if (!signed_text.ok()) return Wrap(signed_text.error(), "cluster: sign upgrade statement");

  {
    // Lookup and insertion share one lock, so of two orders arriving together the second gets the
    // conflict. The earlier check in upgradeServer only gives a quicker answer and cannot ensure
    // this.
    std::lock_guard lk(mu_);
    if (inflight_.count(id) != 0)
      return newOpError("conflict", fmt::format("An upgrade of {} is already running.", name));
    inflight_[id] = upgradeRun{id, ownVersion, arch, h->now(), auto_run, false};
  }
  {
    Context wctx;
    CancelFunc cancel;
    std::tie(wctx, cancel) = WithTimeout(ctx, 30s);
    Error err = h->st()->SetServerUpgrade(wctx, id, ownVersion, "");
    cancel();
    // The node has been told nothing yet, so the entry is simply removed. Going through fail would
    // report an anomaly and stop the rollout over a store error.
    if (err) {
      std::lock_guard lk(mu_);
      inflight_.erase(id);
      return err;
    }
  }
  std::string target = ownVersion;
  updateRow(id, [target](serverRow& r) { r.TargetVersion = target; });

  cp::UpgradeOrder o;
  o.Statement = *signed_text;
  o.Path = binaryPath(arch, ownVersion);
  o.Size = info->size;
  // The target is already stored at this point, so the run must end through fail, which clears it
  // in the store and on the row. Otherwise load would bring the run back after a restart.
  if (Error err = c->send("upgrade", o)) {
    fail(id, ownVersion, "The upgrade order could not be sent; the node disconnected.");
    return newOpError("conflict",
                      fmt::format("{} disconnected; it can be upgraded when it is online.", name));
  }
  h->logger().Info("cluster: node upgrade ordered", {{"server", id},
                                                     {"from", c->hello.Version},
                                                     {"to", ownVersion},
                                                     {"arch", arch},
                                                     {"auto", auto_run}});
  return {};
}

// Answers a request for one server. The checks run from the server itself to its connection and
// its abilities, so the caller gets the most basic reason first; architecture and binary are left
// to order.
Error upgradeState::upgradeServer(const Context& ctx, std::string_view server_id) {
  auto h = h_.lock();
  if (server_id == kControlServerID)
    return newOpError("not_allowed", "The control server is updated by its own deployment.");
  if (!h || partsOf(*h) == nullptr)
    return newOpError("unavailable", "Node upgrades are not available.");
  auto row = h->servers().get(server_id);
  if (!row || row->Role != "edge") return newOpError("not_found", "Server not found.");
  if (h->stopping())
    return newOpError("unavailable", "The control server is restarting; try again in a moment.");
  std::string name = row->Name.empty() ? row->ID : row->Name;
  if (auto run = running(row->ID)) {
    return newOpError(
        "conflict", fmt::format("An upgrade of {} to {} is already running.", name, run->version));
  }
  auto c = h->connected(row->ID);
  if (!c)
    return newOpError("conflict",
                      fmt::format("{} is offline; it can be upgraded when it is online.", name));
  if (!hasCapability(c->hello, "upgrade"))
    return newOpError("conflict",
                      fmt::format("{} cannot be upgraded over its channel; reinstall it.", name));
  // Only an equal version is refused. A node with a newer one goes on to order, which then allows
  // the downgrade.
  if (c->hello.Version == ownVersion)
    return newOpError("conflict", fmt::format("{} already runs {}.", name, ownVersion));
  return order(ctx, c, false);
}

// ---- Reports of the node ---------------------------------------------------------

Error upgradeState::onHello(const nodeConnPtr& c, const cp::Hello& hello) {
  // A reported failure of this run's version is looked at before the version the node runs. A
  // hello that shows neither leaves the run open until a later report or the timeout in tick.
  auto run = running(c->ID());
  if (!run) return {};
  if (hello.Upgrade && hello.Upgrade->Version == run->version &&
      (hello.Upgrade->State == "failed" || hello.Upgrade->State == "rolled_back")) {
    fail(run->server, run->version, upgradeError(*hello.Upgrade));
  } else if (hello.Version == run->version) {
    succeed(run->server, run->version);
  }
  return {};
}

void upgradeState::onStatus(const nodeConnPtr& c, const cp::Frame& f) {
  auto h = h_.lock();
  if (!h) return;
  cp::UpgradeStatus s;
  if (Error err = f.Unmarshal(s)) {
    h->noteSuspicious(*c, "malformed upgrade_status");
    return;
  }
  // The version is copied out so that mu_ is free again before succeed or fail, which both lock
  // it.
  std::string version;
  {
    std::lock_guard lk(mu_);
    auto it = inflight_.find(c->ID());
    if (it == inflight_.end()) return;
    // A status without a version is taken to mean the current run; one that names another version
    // belongs to an earlier order and is dropped.
    if (!s.Version.empty() && s.Version != it->second.version) return;
    version = it->second.version;
    if (s.State == "staged") it->second.staged = true;
  }
  if (s.State == "staged") {
    h->logger().Info("cluster: node upgrade staged", {{"server", c->ID()}, {"version", version}});
  } else if (s.State == "applied") {
    // The old connection may report "applied" before the restart; only the
    // new version's own hello proves it.
    if (c->hello.Version == version) succeed(c->ID(), version);
  } else if (s.State == "failed" || s.State == "rolled_back") {
    fail(c->ID(), version, upgradeError(s));
  }
}

// Turns the node's report into the text that is stored and shown. The node's own words are cleaned
// and limited to 500 first: "rolled_back" with "no answer" becomes "The node rolled back: no
// answer", and an empty error gets a fixed sentence.
std::string upgradeState::upgradeError(const cp::UpgradeStatus& s) {
  std::string detail = cleanPrintable(s.Error, 500);
  if (s.State == "rolled_back") {
    if (detail.empty()) return "The new version did not become healthy; the node rolled back.";
    return "The node rolled back: " + detail;
  }
  if (detail.empty()) return "The node could not install the upgrade.";
  return detail;
}

void upgradeState::succeed(const std::string& server, const std::string& version) {
  auto h = h_.lock();
  if (!h) return;
  {
    // Erasing the entry decides who ends the run. A hello and a status may both report the same
    // success, and the second finds nothing and returns. Success also lets a stopped rollout
    // continue.
    std::lock_guard lk(mu_);
    auto it = inflight_.find(server);
    if (it == inflight_.end() || it->second.version != version) return;
    inflight_.erase(it);
    stopped_ = false;
  }
  std::weak_ptr<upgradeHub> weak = h;
  h->queueWrite("node upgrade succeeded", [weak, server](const Context& ctx) -> Error {
    auto hub = weak.lock();
    if (!hub) return {};
    // Empty target and error clear both in the store. A server deleted in the meantime has nothing
    // left to clear, so not found counts as done.
    Error err = hub->st()->SetServerUpgrade(ctx, server, "", "");
    if (Is(err, store::ErrNotFound)) return {};
    return err;
  });
  updateRow(server, [version](serverRow& r) {
    r.Version = version;
    r.TargetVersion.clear();
  });
  if (auto rt = h->runtimes()) rt->clearWarning(server, "upgrade_failed");
  h->logger().Info("cluster: node upgraded", {{"server", server}, {"version", version}});
}

void upgradeState::fail(const std::string& server, const std::string& version,
                        const std::string& detail_in) {
  auto h = h_.lock();
  if (!h) return;
  std::string detail = cleanPrintable(detail_in, 500);
  {
    // As in succeed, only the caller that finds the run with this version goes on, so a timeout
    // and a late report cannot both record a failure.
    std::lock_guard lk(mu_);
    auto it = inflight_.find(server);
    if (it == inflight_.end() || it->second.version != version) return;
    inflight_.erase(it);
    stopped_ = true;
  }
  std::weak_ptr<upgradeHub> weak = h;
  h->queueWrite("node upgrade failed", [weak, server, detail](const Context& ctx) -> Error {
    auto hub = weak.lock();
    if (!hub) return {};
    // Clearing the target keeps load from restoring the run, while the detail stays stored as the
    // reason.
    Error err = hub->st()->SetServerUpgrade(ctx, server, "", detail);
    if (Is(err, store::ErrNotFound)) return {};
    return err;
  });
  updateRow(server, [](serverRow& r) { r.TargetVersion.clear(); });
  h->reportAnomaly(server, "upgrade_failed",
                   fmt::format("The upgrade to {} failed: {}", version, detail));
  h->logger().Warn("cluster: node upgrade failed; the automatic rollout stops",
                   {{"server", server}, {"version", version}, {"err", detail}});
}

// ---- The binary --------------------------------------------------------------------

Result<binaryInfo> upgradeState::hashFile(const std::string& path) {
  // lstat does not follow links, so a link is refused here as not regular. Callers that start from
  // one must resolve it first, as binary does for the executable.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fileError("lstat", path, errno);
  if (!S_ISREG(st.st_mode)) return errNotRegularFile;
  const Time mod = mtimeOf(st);
  {
    // A file counts as unchanged while its size and modification time are the same. The lock is
    // released before hashing, so two callers may hash the same file at once; each then stores its
    // result.
    std::lock_guard lk(binMu_);
    auto it = binCache_.find(path);
    if (it != binCache_.end() && it->second.size == static_cast<int64_t>(st.st_size) &&
        it->second.modTime == mod)
      return it->second;
  }
  if (hashHook) hashHook(path);
  // The path may have changed since lstat. O_NOFOLLOW makes the open fail if it has become a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  fdCloser closer{fd};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Declared before the null check, which works because EVP_MD_CTX_free accepts a null pointer.
  struct mdFree {
    EVP_MD_CTX* m;
    ~mdFree() { EVP_MD_CTX_free(m); }
  } free_md{md};
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1)
    return Error::New("cluster: sha256 unavailable");
  std::vector<char> buf(1 << 16);
  int64_t n_read = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    n_read += n;
  }
  unsigned char sum[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  // The size is the number of bytes hashed, not the one lstat gave. If the file grew in between,
  // the next call sees a different size and hashes it again.
  binaryInfo info{path, HexEncode(sum, len), n_read, mod};
  std::lock_guard lk(binMu_);
  binCache_[path] = info;
  return info;
}

// Looks in the binaries directory first, where the manifest must name exactly this version, and
// then falls back to the running executable if it has the wanted version and architecture.
Result<binaryInfo> upgradeState::binary(std::string_view version, std::string_view arch) {
  auto h = h_.lock();
  std::string dir = h ? h->cfg().NodeBinariesDirOrDefault() : "dist";
  std::string name = kBinaryPrefix + std::string(arch);
  Error none = newOpError(
      "conflict",
      fmt::format("No quorvane-server {} binary for linux/{} in {}.", version, arch, dir));
  if (!dir.empty()) {
    auto m = provision::ReadManifest(dir);
    if (m.ok() && m->Version == version) {
      auto it = m->Files.find(name);
      std::string want =
          it == m->Files.end() ? "" : qv::ToLower(std::string(qv::TrimSpace(it->second)));
      if (!want.empty()) {
        auto got = hashFile((std::filesystem::path(dir) / name).string());
        if (got.ok()) {
          if (got->sha256 == want) return got;
          // A wrong hash ends the search with a conflict. Only a missing file, a missing or empty
          // manifest entry or a manifest for another version leads on to the executable.
          return newOpError("conflict", fmt::format("{} in {} does not match the sha256 in {}.",
                                                    name, dir, "manifest.json"));
        }
        if (!notExist(got.error()))
          return newOpError("conflict", fmt::format("Could not read {} in {}.", name, dir),
                            got.error());
      }
    }
  }
  if (arch == ownArch && version == ownVersion) {
    // The executable's link is resolved first: lstat of /proc/self/exe
    // itself would see a link.
    std::error_code ec;
    auto real = std::filesystem::canonical(selfExe, ec);
    if (!ec) {
      auto got = hashFile(real.string());
      if (got.ok()) return got;
    }
  }
  return none;
}

// ---- Download slots -------------------------------------------------------------

bool upgradeState::beginDownload(const std::string& server) {
  // Grants one slot per node and kMaxDownloads in total. The set and the counter change together
  // under the lock, and each true must be matched by one endDownload.
  std::lock_guard lk(dlMu_);
  if (dlPerNode_.count(server) != 0 || dlActive_ >= kMaxDownloads) return false;
  dlPerNode_.insert(server);
  ++dlActive_;
  return true;
}

void upgradeState::endDownload(const std::string& server) {
  std::lock_guard lk(dlMu_);
  // The counter drops only if the node held a slot, so a repeated call cannot push it too low.
  if (dlPerNode_.erase(server) != 0) --dlActive_;
}

int upgradeState::activeDownloads() {
  std::lock_guard lk(dlMu_);
  return dlActive_;
}

// ---- The download ------------------------------------------------------------------

asio::awaitable<void> upgradeState::serveBinary(Context ctx, http::Request& r,
                                                http::ResponseWriter& w) {
  (void)ctx;
  // The checks go from cheap to costly: the rate limit comes before the signature check, and only
  // a request signed by a known node can cause hashing or take a download slot.
  auto h = h_.lock();
  if (!h) {
    w.Header().Set("Retry-After", "5");
    refuse(w, 503, "unavailable", "The control server is restarting.");
    co_return;
  }
  netguard::Addr peer = peerAddr(r.remote_addr);
  if (h->httpsRequired(r, peer)) {
    refuse(w, 403, "https_required", "The node binary download requires HTTPS.");
    co_return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    refuse(w, 405, "method_not_allowed", "Use GET.");
    co_return;
  }
  if (h->stopping() || partsOf(*h) == nullptr) {
    w.Header().Set("Retry-After", "5");
    refuse(w, 503, "unavailable", "The control server is restarting.");
    co_return;
  }
  auto verdict = h->preauth().Allow(sourceKey(peer), h->now());
  if (!verdict.first) {
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(verdict.second).count();
    // Retry-After takes whole seconds, so the wait is rounded up and is at least 1: 2.3 s becomes
    // 3 and 0.2 s becomes 1.
    int64_t s = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(secs)));
    w.Header().Set("Retry-After", std::to_string(s));
    refuse(w, 429, "too_many_connections", "Too many requests from this address.");
    co_return;
  }

  std::string node_id(qv::TrimSpace(r.header.Get("X-Quorvane-Node")));
  bool signed_ok = false;
  if (validNodeID(node_id)) {
    auto row = h->servers().get(node_id);
    if (row && row->Role == "edge" && row->PublicKey) {
      std::string sig(r.header.Get("X-Quorvane-Node-Sig"));
      // VerifyDownload returns an error, so the negation means the signature holds. An unknown
      // node, a row without a key and a bad signature all end in the same 401, which does not tell
      // them apart.
      signed_ok = !cp::VerifyDownload(*row->PublicKey, node_id, r.target, sig, h->now());
    }
  }
  if (!signed_ok) {
    refuse(w, 401, "unauthorized", "The download is not signed by a known node.");
    co_return;
  }

  auto q = r.Query();
  std::string arch(q.Get("arch"));
  std::string version(q.Get("version"));
  if ((arch != "amd64" && arch != "arm64") || version != ownVersion) {
    refuse(w, 404, "not_found",
           "This control server serves quorvane-server " + ownVersion +
               " for linux/amd64 and linux/arm64 only.");
    co_return;
  }
  const std::string missing = "No node binary for linux/" + arch + " on this control server.";
  auto self = shared_from_this();
  auto choose = [self, version, arch] { return self->binary(version, arch); };
  auto info = co_await Blocking(std::move(choose));
  if (!info.ok()) {
    refuse(w, 404, "not_found", missing);
    co_return;
  }

  if (!beginDownload(node_id)) {
    w.Header().Set("Retry-After", "10");
    refuse(w, 429, "too_many_requests", "Too many binary downloads in progress; retry shortly.");
    co_return;
  }
  // Gives the slot back on every way out below, including a transfer that breaks off. The plain
  // pointer stays valid because self is declared earlier and so is destroyed later.
  struct slot {
    upgradeState* u;
    std::string id;
    ~slot() { u->endDownload(id); }
  } held{this, node_id};

  std::string path = info->path;
  struct opened {
    int fd = -1;
    bool statOK = false;
    struct stat st {};
  };
  auto open_file = [path] {
    opened o;
    o.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // fstat asks about the opened file itself, so the checks below concern the very bytes that
    // will be sent, whatever the path names by then.
    if (o.fd >= 0) o.statOK = ::fstat(o.fd, &o.st) == 0;
    return o;
  };
  opened f = co_await Blocking(std::move(open_file));
  if (f.fd < 0) {
    refuse(w, 404, "not_found", missing);
    co_return;
  }
  fdCloser closer{f.fd};
  // The file may have been replaced between hashing and opening. Size and time must match the
  // hashed file, or the length and SHA-256 headers would describe other content than the body.
  if (!f.statOK || !S_ISREG(f.st.st_mode) || static_cast<int64_t>(f.st.st_size) != info->size ||
      !(mtimeOf(f.st) == info->modTime)) {
    refuse(w, 503, "unavailable", "The node binary is being replaced; retry shortly.");
    co_return;
  }

  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(info->size));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("X-Quorvane-SHA256", info->sha256);
  w.WriteHeader(200);
  // HEAD passes through the same checks and gets the same headers, but no body.
  if (r.method == "HEAD") co_return;
  // The status line has already been written, so a failure here can only be logged and no longer
  // turned into an error answer.
  Error err = co_await http::CopyFileBody(w, f.fd, 0, info->size);
  if (err) {
    h->logger().Info("cluster: node binary download interrupted",
                     {{"server", node_id}, {"err", err}});
  } else {
    h->logger().Info("cluster: node binary downloaded",
                     {{"server", node_id}, {"arch", arch}, {"version", version}});
  }
}

}  // namespace qv::cluster
