/*
 * Carries an upgrade order from acceptance to a staged binary with its request file, and keeps
 * outcomes across restarts. `order` claims `busy_` and runs `stage` in the background; `stage`
 * verifies the signed statement before it uses the network, downloads into a part file, renames it
 * and then writes the request. The outcome is sent at once or, failing that, kept in `report_`,
 * which `scan` also fills at start-up. `helloStatus` repeats that report until `afterHelloAck`
 * clears it, removes the reported files and writes the health marker.
 */
#include "internal/server/node/upgrader.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/server/node/files.h"
#include "internal/server/node/upgrade.h"

namespace qv::node {

namespace {

constexpr std::string_view kBinaryPath = "/_quorvane/node/binary";

// Going through whole Unix seconds drops a fraction: 1750086400 and a half gives
// "2025-06-16T15:06:40Z" and a newline.
std::string RFC3339Seconds(Time t) {
  return json::FormatTime(Time::FromUnix(t.Unix())) + "\n";
}

}  // namespace

bool validBinaryPath(std::string_view path) {
  // After the fixed path the next character must be "?", so "/_quorvane/node/binaryx" is refused.
  if (path != kBinaryPath && !path.starts_with(std::string(kBinaryPath) + "?")) return false;
  // White space would break up the HTTP request line, and "#" would begin a fragment that is not
  // sent to the server.
  if (path.find_first_of(" \t\r\n#") != std::string_view::npos) return false;
  return path.find("..") == std::string_view::npos;
}

// `a` is not owned and is already called here, so it must be ready before the upgrader is built
// and must outlive it.
upgrader::upgrader(upgraderApp* a) : a_(a) {
  dir_ = (std::filesystem::path(a_->dataDir()) / "upgrade").string();
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    a_->logger().Warn("node: cannot create the upgrade directory",
                      {{"err", Errorf("mkdir {}: {}", dir_, ec.message())}});
  } else {
    ::chmod(dir_.c_str(), 0750);
  }
  // A download or a write that a crash cut short is never resumed.
  for (const auto& path : removeLeftovers(dir_, {std::string(kStagedFile) + ".part"}))
    a_->logger().Info("node: removed a file left by an interrupted write", {{"path", path}});
  scan();
}

// Returns without waiting for the staging. The task holds `conn` so that the connection object
// lives until the status is sent, but it holds the upgrader as a bare `this`, which must therefore
// outlive the task.
void upgrader::order(const std::shared_ptr<void>& conn, const Context& conn_ctx,
                     std::string statement, std::string path, int64_t size) {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    a_->logger().Warn("node: an upgrade is already being staged; ignoring a new order");
    return;
  }
  bool started = a_->goBackground([this, conn, conn_ctx, statement = std::move(statement),
                                   path = std::move(path), size] {
    // The deadline is nested in the connection's context, so whichever ends first, the connection
    // or the 15 minutes, stops the download.
    auto [ctx, cancel] = WithTimeout(conn_ctx, std::chrono::minutes(15));
    result r = stage(ctx, statement, path, size);
    cancel();
    if (!r.error.empty()) {
      a_->logger().Warn("node: upgrade not staged",
                        {{"version", r.version}, {"state", r.state}, {"err", r.error}});
    } else {
      a_->logger().Info("node: upgrade staged; the upgrade helper installs it",
                        {{"version", r.version}, {"state", r.state}});
    }
    clusterproto::UpgradeStatus status{r.version, r.state, r.error};
    if (Error e = a_->sendStatus(conn, status)) {
      // The control server learns the outcome from the next hello instead;
      // the status is newer than anything the start-up scan found.
      {
        std::lock_guard lk(mu_);
        report_ = status;
      }
      a_->logger().Warn("node: upgrade status not sent; the next hello carries it",
                        {{"state", status.State}, {"err", e}});
    }
    // Cleared after the status is sent or kept, so a later order's outcome cannot overtake this
    // one.
    busy_ = false;
  });
  if (!started) busy_ = false;
}

upgrader::result upgrader::stage(const Context& ctx, const std::string& statement,
                                 const std::string& path, int64_t size) {
  // Stays "unknown" until the signature is verified, so no version from an unverified statement
  // reaches the status; `fail` captures it by reference and picks up the later value.
  std::string version = "unknown";
  auto fail = [&](std::string msg) { return result{version, "failed", sanitizeUpgradeError(msg)}; };
  auto st = clusterproto::VerifyUpgrade(a_->controlKey(), statement, a_->nodeID(), a_->now());
  if (!st.ok()) return fail("the upgrade statement does not verify with the pinned control key");
  version = safeVersion(st->Version);
  const std::string raw = st->Version;
  std::string own = a_->ownVersion(), arch = a_->ownArch();
  if (st->Arch != arch) return fail(fmt::format("the upgrade is for {}, this node is {}", st->Arch, arch));
  auto cmp = compareVersions(st->Version, own);
  // Placed before the path and size checks, so an order for the running version needs no download
  // and succeeds whatever its path.
  if (cmp && *cmp == 0) return result{raw, "applied", ""};
  // Versions that cannot be compared count as not newer and need the signed permission too. On
  // 0.3.0, 0.3.1 passes, while 0.2.9 needs `AllowDowngrade`.
  if (!(cmp && *cmp > 0) && !st->AllowDowngrade)
    return fail(fmt::format("refusing to downgrade from {} to {}", own, st->Version));
  if (!validBinaryPath(path)) return fail("invalid binary path in the upgrade order");
  if (size < 1 || size > kMaxBinarySize) return fail("invalid binary size in the upgrade order");
  std::string base = a_->controlBaseURL();
  if (base.empty()) return fail("no control server URL");
  auto sig = clusterproto::SignDownload(a_->nodeKey(), a_->nodeID(), path, a_->now());
  if (!sig.ok()) return fail("invalid binary URL");
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Quorvane-Node", a_->nodeID()},
      {"X-Quorvane-Node-Sig", *sig},
      {"User-Agent", "quorvane-node/" + own},
  };

  std::string part = dir_ + "/" + std::string(kStagedFile) + ".part";
  int fd = -1;
  Error file_err;
  int64_t received = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  struct FreeMD {
    EVP_MD_CTX* m;
    ~FreeMD() { EVP_MD_CTX_free(m); }
  } free_md{md};
  bool opened = false;
  // The part file is opened with the first byte of a 200 answer, so that a
  // refused download leaves nothing behind; the sink reads at most size + 1
  // bytes, one past the size to tell a longer body.
  auto open_part = [&]() -> bool {
    // Set before the attempt, so a failed open is not tried again; `fd` then stays -1 and the sink
    // declines further chunks.
    opened = true;
    do {
      fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) file_err = osError("open", part, errno);
    return fd >= 0;
  };
  bool write_failed = false;
  auto sink = [&](std::string_view chunk) -> bool {
    if (!opened && !open_part()) return false;
    if (fd < 0) return false;
    // With `size` 1000 and 900 bytes received, the room is 101: a 400-byte chunk is cut to 101,
    // the total becomes 1001 and the sink stops the transfer.
    int64_t room = size + 1 - received;
    if (static_cast<int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<size_t>(room));
    EVP_DigestUpdate(md, chunk.data(), chunk.size());
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file_err = osError("write", part, errno);
        write_failed = true;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    received += static_cast<int64_t>(chunk.size());
    return received <= size;
  };
  auto remove_part = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(part.c_str());
  };
  auto status = a_->fetch(ctx, base + path, headers, sink);
  // A file that cannot be opened or written stops the copy, which the
  // transfer may well report as a success (the body sink declined the
  // rest): the file's own error is the outcome, whatever the transfer says.
  if (file_err) {
    remove_part();
    if (!write_failed) return fail("cannot write the staged binary: " + file_err.Message());
    return fail("download failed: " + file_err.Message());
  }
  // An error after more than `size` bytes can follow from the sink declining the rest, so it is
  // passed over and the length check below reports the cause.
  if (!status.ok() && received <= size) {
    remove_part();
    return fail("download failed: " + status.error().Message());
  }
  if (status.ok() && *status != 200) {
    remove_part();
    return fail(fmt::format("download failed: HTTP {}", *status));
  }
  // A 200 answer with an empty body may never call the sink. Opening the file here gives `fsync` a
  // descriptor, and the length check then reports 0 bytes.
  if (!opened && !open_part()) {
    remove_part();
    return fail("cannot write the staged binary: " + file_err.Message());
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // content that never reached the disk.
  if (::fsync(fd) != 0) {
    Error e = osError("sync", part, errno);
    remove_part();
    return fail("download failed: " + e.Message());
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) {
    Error e = osError("close", part, errno);
    ::unlink(part.c_str());
    return fail("download failed: " + e.Message());
  }
  if (received != size) {
    ::unlink(part.c_str());
    return fail(fmt::format("the binary has {} bytes, {} expected", received, size));
  }
  unsigned char sum[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  // Lower-casing both sides lets a statement signed with upper-case hex match.
  if (ToLowerASCII(hexLower(sum, len)) != ToLowerASCII(st->SHA256)) {
    ::unlink(part.c_str());
    return fail("the binary does not match the signed sha256");
  }
  std::string staged = dir_ + "/" + std::string(kStagedFile);
  if (::rename(part.c_str(), staged.c_str()) != 0) {
    Error e = Errorf("rename {} {}: {}", part, staged, std::strerror(errno));
    ::unlink(part.c_str());
    return fail("cannot stage the binary: " + e.Message());
  }
  auto body = json::Marshal(upgradeRequest{statement});
  Error we = body.ok() ? writeFileAtomic(dir_ + "/" + std::string(kRequestFile), *body, 0600)
                       : body.error();
  if (we) return fail("cannot write the upgrade request: " + we.Message());
  return result{raw, "staged", ""};
}

// A verified request for the running version wins and ends the scan as "applied"; otherwise the
// newest "failed-" file becomes the report.
void upgrader::scan() {
  std::string req_path = dir_ + "/" + std::string(kRequestFile);
  bool have_request = false;
  {
    // `O_NONBLOCK` keeps the open from hanging on a FIFO, which the `fstat` test then refuses as
    // not regular.
    int fd = ::open(req_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      have_request = true;
      std::string text;
      struct stat st;
      Error re = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? readAll(fd, req_path, text, 1 << 16)
                                                               : Error::New("not a regular file");
      ::close(fd);
      upgradeRequest req;
      if (!re && !json::Unmarshal(text, req)) {
        // Expiry is not checked here: the statement is read as of a moment
        // long before any not_after.
        auto s = clusterproto::VerifyUpgrade(a_->controlKey(), req.Statement, a_->nodeID(),
                                             Time::FromUnix(1));
        if (s.ok() && s->Version == a_->ownVersion()) {
          std::lock_guard lk(mu_);
          report_ = clusterproto::UpgradeStatus{s->Version, "applied", ""};
          healthyFor_ = s->Version;
          return;
        }
      }
    } else if (errno != ENOENT) {
      // A request that exists but cannot be opened still counts as present, which keeps the
      // "healthy-" files from being deleted below.
      have_request = true;
    }
  }
  struct Found {
    std::string path, version, state, error;
    struct timespec mtime;
  };
  std::vector<Found> found;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    std::string path = dir_ + "/" + name;
    if (!have_request && name.starts_with("healthy-")) {
      ::unlink(path.c_str());
      continue;
    }
    if (!name.starts_with("failed-")) continue;
    struct stat st;
    // `lstat` looks at a link itself. A symbolic link passes this test but fails the `O_NOFOLLOW`
    // open, so it is reported as "failed" from an empty result.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    upgradeResult r;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      std::string text;
      if (!readAll(fd, path, text, 1 << 16)) {
        if (json::Unmarshal(text, r)) r = upgradeResult{};
      }
      ::close(fd);
    }
    std::string state = r.State == "rolled_back" || r.State == "failed" ? r.State : "failed";
    // The version is what follows the 7 characters of "failed-": "failed-0.3.1" gives "0.3.1".
    found.push_back({path, name.substr(7), state, sanitizeUpgradeError(r.Error), st.st_mtim});
  }
  ::closedir(d);
  if (found.empty()) return;
  std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
    if (x.mtime.tv_sec != y.mtime.tv_sec) return x.mtime.tv_sec > y.mtime.tv_sec;
    return x.mtime.tv_nsec > y.mtime.tv_nsec;
  });
  std::lock_guard lk(mu_);
  report_ = clusterproto::UpgradeStatus{found[0].version, found[0].state, found[0].error};
  // Older files are listed too, so that they go with the newest and do not return as reports at
  // the next start.
  for (const auto& f : found) reportedFiles_.push_back(f.path);
}

std::optional<clusterproto::UpgradeStatus> upgrader::helloStatus() {
  std::lock_guard lk(mu_);
  return report_;
}

void upgrader::afterHelloAck() {
  std::string healthy;
  std::vector<std::string> files;
  {
    std::lock_guard lk(mu_);
    // State is taken under the lock and the file work happens after it, so `helloStatus` does not
    // wait for the disk. A second call finds nothing to do.
    healthy = std::move(healthyFor_);
    files = std::move(reportedFiles_);
    healthyFor_.clear();
    reportedFiles_.clear();
    report_.reset();
  }
  for (const auto& f : files) ::unlink(f.c_str());
  if (healthy.empty()) return;
  Error e = writeFileAtomic(dir_ + "/healthy-" + safeVersion(healthy), RFC3339Seconds(a_->now()), 0600);
  if (e) {
    a_->logger().Error("node: cannot write the upgrade health marker; the upgrade will be rolled back",
                       {{"err", e}});
  } else {
    a_->logger().Info("node: upgrade applied", {{"version", healthy}});
  }
}

}  // namespace qv::node
