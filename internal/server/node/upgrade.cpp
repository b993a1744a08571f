/*
 * Applies an upgrade that was staged in the node's data directory. Applier::Run verifies the
 * signed statement, checks architecture, version and hash, copies the binary into the staging
 * directory and checks that copy again. It then keeps the present executable as ".prev", swaps in
 * the new one, restarts the service and polls for a health marker file. A refused statement or
 * binary ends in finish, which records the result and deletes the request; a failed restart or
 * health wait goes through rollback first. The request file stays until one of these ends is
 * reached, so a run that was cut short can be repeated.
 */
#include "internal/server/node/upgrade.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/node/files.h"
#include "internal/server/node/node.h"
#include "internal/version/version.h"

// POSIX leaves this declaration to the program. runCommand passes it on, so children inherit the
// environment unchanged.
extern char** environ;

namespace qv::node {

// ---- Version texts -----------------------------------------------------------

namespace {

// The result has one more element than there are separators, so it is never empty: "a\n" gives "a"
// and "", and an empty text gives one empty element. The views point into s, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t i = s.find(sep, at);
    out.push_back(s.substr(at, i == std::string_view::npos ? std::string_view::npos : i - at));
    if (i == std::string_view::npos) return out;
    at = i + 1;
  }
}

}  // namespace

std::optional<version::Semver> parseVersion(std::string_view v) { return version::ParseSemver(v); }

// An unparsable text is kept apart from "equal": Run takes nullopt as not newer, so such a version
// needs AllowDowngrade.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  if (!x || !y) return std::nullopt;
  return version::CompareSemver(*x, *y);
}

// The result becomes part of the file names "failed-<version>" and "healthy-<version>". Dropping
// "/" keeps those names inside the upgrade directory: "1.2.3 beta/../x" becomes "1.2.3beta..x".
// The text is cut at 64 characters, and an input with nothing usable gives "unknown", so the name
// never ends at the dash.
std::string safeVersion(std::string_view v) {
  std::string out;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) continue;
    out.push_back(c);
    if (out.size() == 64) break;
  }
  return out.empty() ? "unknown" : out;
}

std::string sanitizeUpgradeError(std::string_view s) {
  s = TrimSpace(s);
  // Walk code points so that C1 controls (U+0080 to U+009F) are caught
  // and the 500-character cap never splits a character.
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < s.size() && count < 500;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 110 is two bytes, 1110 three, 11110
    // four. A stray continuation byte counts as one, so the loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps s[i + 1] below
    // in range.
    if (i + len > s.size()) len = 1;
    uint32_t cp = c;
    // Only two-byte sequences need decoding, as C1 controls lie there: C2 85 gives (2 << 6) | 5 =
    // 133, which becomes one space. For longer sequences cp stays the lead byte, at least 224, and
    // so passes the control test.
    if (len == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    if (cp < 32 || cp == 127 || (cp >= 128 && cp <= 159 && len == 2)) {
      out.push_back(' ');
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
    ++count;
  }
  return out;
}

std::string_view ownArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// ---- Files -------------------------------------------------------------------

namespace {

// Opens a file the service user may have placed: never through a link, never
// blocking on a FIFO, and only a regular file.
Result<int> OpenRegular(const std::string& path) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail when the last path component is a link. O_NONBLOCK lets the
    // open of a FIFO return without a writer, so that the type check below can refuse it.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  struct stat st;
  // The check is made on the descriptor, not on the path, so it holds for the very file that is
  // read later, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("open {}: not a regular file", path);
  }
  return fd;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace

// Reads in blocks of 64 KiB, so the size of the binary does not matter for memory. The digest
// comes back as lower-case hex; callers compare it with EqualFold, since a statement may carry
// upper-case digits.
Result<std::string> fileSHA256(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = osError("read", path, errno);
      ::close(*fd);
      EVP_MD_CTX_free(ctx);
      return e;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return hexLower(md, len);
}

// Writes to "<dst>.tmp" and renames at the end, so dst holds either its old content or the
// complete new one. On failure the temporary file is removed and dst is left as it was.
Error copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  auto in = OpenRegular(src);
  if (!in.ok()) return in.error();
  std::string tmp = dst + ".tmp";
  int out;
  do {
    // O_TRUNC reuses a temporary file that a killed run left behind.
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (out < 0 && errno == EINTR);
  if (out < 0) {
    Error e = osError("open", tmp, errno);
    ::close(*in);
    return e;
  }
  Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = osError("read", src, errno);
      break;
    }
    if (n == 0) break;
    // A write may take less than asked for: with n at 65536 and 4096 bytes written, the next round
    // continues at offset 4096.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = osError("write", tmp, errno);
        break;
      }
      off += w;
    }
    // The break in the write loop leaves only that loop; this one ends the copying.
    if (err) break;
  }
  ::close(*in);
  // The data must reach the disk before the rename, or a power loss could leave dst naming an
  // incomplete file.
  if (!err && ::fsync(out) != 0) err = osError("sync", tmp, errno);
  // The descriptor is closed in every case, but an earlier error is kept, as it names the first
  // cause.
  if (::close(out) != 0 && !err) err = osError("close", tmp, errno);
  // The file-creation mask may have narrowed the mode at open.
  if (!err && ::chmod(tmp.c_str(), mode) != 0) err = osError("chmod", tmp, errno);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0)
    err = Errorf("rename {} {}: {}", tmp, dst, std::strerror(errno));
  if (err) ::unlink(tmp.c_str());
  return err;
}

// The source may lie on another file system, where a rename would fail, so it is first copied next
// to exe. The final rename swaps the directory entry only: a process still running the old file
// keeps it, and no moment exists in which exe is missing.
Error installBinary(const std::string& src, const std::string& exe) {
  std::string next = exe + ".new";
  QV_RETURN_IF_ERROR(copyFile(src, next, 0755));
  if (::rename(next.c_str(), exe.c_str()) != 0) {
    Error e = Errorf("rename {} {}: {}", next, exe, std::strerror(errno));
    ::unlink(next.c_str());
    return e;
  }
  std::filesystem::path p(exe);
  // Syncs the directory that holds the entry, since the rename is a change to the directory and
  // not to the file. A bare file name has no parent path and means the current directory.
  syncDir(p.has_parent_path() ? p.parent_path().string() : ".");
  return {};
}

// One line is enough, so output before it does no harm. The version must equal the second field
// exactly: "quorvane-server 0.3.1 (commit x)" matches "0.3.1", while "0.3.1x" in that place does
// not.
bool versionOutputMatches(std::string_view output, std::string_view version) {
  for (auto line : Split(output, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() >= 2 && fields[0].starts_with("quorvane") && fields[1] == version) return true;
  }
  return false;
}

// ---- Children ------------------------------------------------------------------

runResult runCommand(const Context& ctx, std::chrono::nanoseconds limit,
                     const std::vector<std::string>& argv) {
  runResult res;
  int fds[2];
  // O_CLOEXEC keeps both original ends out of the child. The copies made by dup2 on descriptors 1
  // and 2 do not inherit the flag and stay open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = osError("pipe", argv[0], errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The pointers refer to the strings in argv, which must hold at least the program name. The list
  // ends with a null pointer, as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so rc and not errno is turned into text. No
  // child exists here, hence no wait.
  if (rc != 0) {
    ::close(fds[0]);
    res.err = Errorf("exec: {}: {}", Quote(argv[0]), std::strerror(rc));
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  constexpr size_t kCap = 1 << 20;
  for (;;) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    struct pollfd p{fds[0], POLLIN, 0};
    // The wait is limited to 100 ms so that the loop looks at the context and the deadline again
    // even when the child writes nothing.
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Output past the cap is read and dropped: if reading stopped, the pipe would fill and the
    // child would block in its write. The size is tested before appending, so the result can
    // exceed 1 MiB by less than one buffer.
    if (res.output.size() < kCap) res.output.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    // A context that has ended supplies its own error; otherwise the time limit was the cause.
    res.err = ctx.Err() ? ctx.Err() : Error::New("signal: killed");
  } else if (WIFSIGNALED(status)) {
    res.err = Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.err = Errorf("exit status {}", WEXITSTATUS(status));
  }
  return res;
}

// ---- Apply ------------------------------------------------------------------

namespace {

constexpr std::string_view kNodeUnit = "quorvane-node";

class Applier {
 public:
  // Fills the defaults into the Applier's own copy of the parameters, so the caller's stay
  // unchanged. The configuration is held by reference and must outlive the object.
  Applier(const Context& ctx, const config::Config& cfg, const ApplyParams& p, log::Logger log)
      : ctx_(ctx), cfg_(cfg), p_(p), log_(std::move(log)) {
    if (p_.ExecutablePath.empty()) p_.ExecutablePath = "/usr/local/bin/quorvane-server";
    if (p_.StagingDir.empty()) p_.StagingDir = "/usr/local/lib/quorvane/staging";
    if (!p_.Restart) {
      p_.Restart = [](const Context& c) -> Error {
        runResult r = runCommand(c, std::chrono::seconds(60),
                                 {"systemctl", "restart", std::string(kNodeUnit)});
        if (!r.err) return {};
        return Errorf("systemctl restart {}: {}: {}", kNodeUnit, r.err, TrimSpace(r.output));
      };
    }
    if (!p_.Version) {
      p_.Version = [](const Context& c, const std::string& path) -> Result<std::string> {
        runResult r = runCommand(c, std::chrono::seconds(30), {path, "version"});
        if (r.err) return r.err;
        return r.output;
      };
    }
    if (p_.HealthWait <= std::chrono::nanoseconds::zero()) p_.HealthWait = std::chrono::seconds(120);
    if (p_.PollInterval <= std::chrono::nanoseconds::zero()) p_.PollInterval = std::chrono::seconds(1);
    if (p_.Now == nullptr) p_.Now = &SystemClock();
    if (p_.OwnVersion.empty()) p_.OwnVersion = std::string(version::Version);
    if (p_.OwnArch.empty()) p_.OwnArch = std::string(ownArch());
    dir_ = (std::filesystem::path(cfg_.DataDir) / "upgrade").string();
    request_ = dir_ + "/" + std::string(kRequestFile);
    staged_ = dir_ + "/" + std::string(kStagedFile);
  }

  Error Run();

 private:
  Error finish(const std::string& version, std::string_view state, const std::string& reason);
  Error rollback(const std::string& version, std::string reason);
  // Ends the request: without its file the next run returns ErrNoUpgradeStaged. The request goes
  // first, so a cut between the two calls leaves only a binary that no request refers to.
  void removeRequest() {
    ::unlink(request_.c_str());
    ::unlink(staged_.c_str());
  }
  Error checkStagingDir();
  void at(std::string_view point) {
    if (p_.AtPoint) p_.AtPoint(point);
  }

  Context ctx_;
  const config::Config& cfg_;
  ApplyParams p_;
  log::Logger log_;
  std::string dir_, request_, staged_;
  // Whether ".prev" holds a binary to go back to. Run sets it, by copying the executable or by
  // checking what an earlier run kept, and rollback decides by it.
  bool keptPrev_ = false;
};

// Ends a run that did not apply: writes "failed-<version>", then removes the request, and returns
// the error for the caller. The record comes first, so a cut in between repeats the run rather
// than losing the result. A record that cannot be written is only logged, and the request still
// goes.
Error Applier::finish(const std::string& version, std::string_view state,
                      const std::string& reason) {
  std::string safe = safeVersion(version.empty() ? std::string_view() : version);
  upgradeResult rec{std::string(state), sanitizeUpgradeError(reason)};
  auto body = json::Marshal(rec);
  Error werr = body.ok() ? writeFileAtomic(dir_ + "/failed-" + safe, *body, 0644) : body.error();
  if (werr) log_.Error("node: cannot record the upgrade result", {{"err", werr}});
  removeRequest();
  log_.Error("node: upgrade not applied",
             {{"version", safe}, {"state", std::string(state)}, {"reason", reason}});
  return Errorf("node: upgrade {} {}: {}", safe, state, reason);
}

Error Applier::rollback(const std::string& version, std::string reason) {
  std::string prev = p_.ExecutablePath + ".prev";
  if (keptPrev_) {
    if (Error e = installBinary(prev, p_.ExecutablePath))
      log_.Error("node: restoring the previous binary failed", {{"err", e}});
  } else {
    // Nothing to put back: say so, rather than let staff read "rolled back".
    reason += "; no previous executable was kept, so the new version stays installed";
  }
  // The result is recorded and the request removed before the restart. The error returned is the
  // cause of the rollback, and a failing restart is only logged.
  Error out = finish(version, "rolled_back", reason);
  auto [rctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));
  if (Error e = p_.Restart(rctx))
    log_.Error("node: restarting the node after the rollback failed", {{"err", e}});
  cancel();
  return out;
}

// The staging directory must be root's alone: a directory that others can
// write would let them swap the copy between its check and its run.
Error Applier::checkStagingDir() {
  std::error_code ec;
  // The call returns true only when it made the directory, and only then is the mode set. An
  // existing directory is never repaired, just judged by the checks below.
  bool made = std::filesystem::create_directories(p_.StagingDir, ec);
  if (ec) return Errorf("mkdir {}: {}", p_.StagingDir, ec.message());
  if (made && ::chmod(p_.StagingDir.c_str(), 0700) != 0) return osError("chmod", p_.StagingDir, errno);
  struct stat st;
  // lstat does not follow a link, so a link in place of the directory is refused as not being one.
  if (::lstat(p_.StagingDir.c_str(), &st) != 0) return osError("lstat", p_.StagingDir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a directory", p_.StagingDir);
  if (st.st_uid != ::geteuid()) return Errorf("{} is not owned by root", p_.StagingDir);
  // 022 are the write bits of group and others: mode 0775 leaves 020 and is refused, 0755 leaves 0
  // and passes.
  if ((st.st_mode & 022) != 0)
    return Errorf("{} is writable by group or others (mode {:04o})", p_.StagingDir,
                  st.st_mode & 07777);
  return {};
}

Error Applier::Run() {
  std::string text;
  {
    int fd;
    do {
      fd = ::open(request_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A missing request is the normal idle case and gets its own error. The other read errors
    // return without finish, so the request stays and no result is recorded.
    if (fd < 0 && errno == ENOENT) return ErrNoUpgradeStaged;
    if (fd < 0) return Wrap(osError("open", request_, errno), "node: read upgrade request");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Wrap(Errorf("open {}: not a regular file", request_), "node: read upgrade request");
    }
    Error re = readAll(fd, request_, text, 1 << 16);
    ::close(fd);
    if (re) return Wrap(re, "node: read upgrade request");
  }
  upgradeRequest req;
  // Unmarshal returns an error, so a true value means failure. Until the statement is verified its
  // version is not used, and the result goes to "failed-unknown".
  if (json::Unmarshal(text, req)) return finish("", "failed", "the upgrade request is not valid JSON");
  auto key = config::ParseControlKey(cfg_.Node.ControlKey);
  if (!key.ok()) return finish("", "failed", "node.control_key does not parse");
  auto st = clusterproto::VerifyUpgrade(*key, req.Statement, cfg_.Node.ID, p_.Now->Now());
  if (!st.ok())
    return finish("", "failed", "the upgrade statement does not verify with node.control_key");
  const std::string version = st->Version;
  if (st->Arch != p_.OwnArch)
    return finish(version, "failed",
                  "the upgrade is for " + st->Arch + ", this machine is " + p_.OwnArch);
  auto cmp = compareVersions(version, p_.OwnVersion);
  // An equal version passes. A resumed run needs that, as the new binary's own apply command then
  // finds its own version in the statement.
  if (!(cmp && *cmp >= 0) && !st->AllowDowngrade)
    return finish(version, "failed", "refusing to downgrade from " + p_.OwnVersion + " to " + version);
  auto sum = fileSHA256(staged_);
  if (!sum.ok() || !EqualFold(*sum, st->SHA256))
    return finish(version, "failed", "the staged binary does not match the signed sha256");
  if (Error e = checkStagingDir())
    return finish(version, "failed", "cannot create the staging directory: " + e.Message());
  std::string copy = p_.StagingDir + "/quorvane-server";
  // The copy gets execute permission for its owner, as the next steps run it.
  if (Error e = copyFile(staged_, copy, 0700))
    return finish(version, "failed", "cannot copy the staged binary: " + e.Message());
  // Removes the copy on every return from here on, including a rollback. A killed run leaves it,
  // and the next copyFile replaces it.
  struct RemoveCopy {
    std::string path;
    ~RemoveCopy() { ::unlink(path.c_str()); }
  } remove_copy{copy};
  at("copied");
  // The staged file could have changed between its hash and the copy, so this second hash is the
  // one that counts. Nothing is executed before it matches.
  auto csum = fileSHA256(copy);
  if (!csum.ok() || !EqualFold(*csum, st->SHA256))
    return finish(version, "failed", "the staged copy does not match the signed sha256");
  {
    auto [vctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(30));
    auto out = p_.Version(vctx, copy);
    cancel();
    if (!out.ok() || !versionOutputMatches(*out, version))
      return finish(version, "failed", "the new binary does not report version " + version);
  }
  at("checked");
  std::string prev = p_.ExecutablePath + ".prev";
  std::string marker = dir_ + "/healthy-" + safeVersion(version);
  // The executable already holding the signed binary means an earlier run
  // of this request was cut short after its swap (killed, a reboot) and the
  // path unit started the new binary's own apply command. Then ".prev" holds
  // the version to go back to, and copying the executable over it would lose
  // that: the run resumes with the restart and the health wait instead.
  auto installed = fileSHA256(p_.ExecutablePath);
  const bool resume = installed.ok() && EqualFold(*installed, st->SHA256);
  if (resume) {
    auto prev_sum = fileSHA256(prev);
    // A ".prev" with the signed hash is the new binary itself, and going back to it would change
    // nothing, so it does not count as kept.
    keptPrev_ = prev_sum.ok() && !EqualFold(*prev_sum, st->SHA256);
    log_.Info("node: the new binary is already installed; resuming the upgrade",
              {{"version", version}, {"previous_kept", keptPrev_}});
    ::unlink(marker.c_str());
  } else {
    struct stat est;
    // Without an installed executable there is nothing to keep, and keptPrev_ stays false.
    if (::stat(p_.ExecutablePath.c_str(), &est) == 0) {
      if (Error e = copyFile(p_.ExecutablePath, prev, 0755))
        return finish(version, "failed", "cannot keep the previous binary: " + e.Message());
      keptPrev_ = true;
    }
    at("kept");
    ::unlink(marker.c_str());
    if (Error e = installBinary(copy, p_.ExecutablePath))
      return finish(version, "failed", "cannot install the new binary: " + e.Message());
    at("installed");
  }
  log_.Info("node: new binary installed; restarting the node", {{"version", version}});
  {
    auto [rctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(60));
    Error e = p_.Restart(rctx);
    cancel();
    if (e) return rollback(version, "restarting the node failed: " + e.Message());
  }
  at("restarted");
  // Health is timed by the given clock, while the pauses between the looks at the marker use the
  // steady clock.
  Time deadline = p_.Now->Now() + p_.HealthWait;
  at("waiting");
  for (;;) {
    struct stat mst;
    // The marker is looked for before the deadline, so one written during the last pause still
    // counts. Older markers were unlinked before the restart.
    if (::stat(marker.c_str(), &mst) == 0) break;
    if (p_.Now->Now() >= deadline)
      return rollback(version, "the new version did not report healthy within " +
                                   FormatDuration(p_.HealthWait));
    // A wait that the context can cut short.
    auto until = std::chrono::steady_clock::now() + p_.PollInterval;
    // Sleeps in slices of at most 20 ms, so a cancelled context is noticed soon even with a poll
    // interval of a second.
    while (std::chrono::steady_clock::now() < until && !ctx_.Done())
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    if (ctx_.Done()) return rollback(version, "interrupted while waiting for the new version");
  }
  removeRequest();
  log_.Info("node: upgrade applied", {{"version", version}});
  return {};
}

}  // namespace

Error ApplyUpgradeWith(const Context& ctx, const config::Config* cfg, const ApplyParams& p,
                       log::Logger logger) {
  // The null test comes first, as the Applier takes the configuration by reference.
  if (cfg == nullptr || !cfg->IsNode())
    return Error::New("node: apply-upgrade needs a node configuration (mode: node)");
  Applier a(ctx, *cfg, p, std::move(logger));
  return a.Run();
}

}  // namespace qv::node
