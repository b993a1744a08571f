/*
 * Turns a non-blocking flock on one file per data directory into an owned lock object and a
 * read-only probe. Both go through tryLock, whose private errLockHeld tells "held elsewhere" apart
 * from real failures; LockDataDir turns it into InUse, DataDirInUse into true. The open descriptor
 * carries the lock, so it moves into DataDirLock on success and is closed on the failure paths
 * after the open.
 */
#include "internal/server/app/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace qv::app {

const Error ErrDataDirInUse = Error::New("data directory in use by another quorvane-server");

namespace {

// Only used inside this file: the answer that the lock would block.
const Error errLockHeld = Error::New("lock held by another process");

Error Errno(std::string_view op, const std::string& path, int e) {
  return Errorf("{} {}: {}", op, path, std::strerror(e));
}

std::string LockPath(const std::string& dir) {
  return (std::filesystem::path(dir) / kLockFileName).string();
}

Error tryLock(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return errLockHeld;
    return Errno("flock", path, errno);
  }
}

Error unlock(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_UN) == 0) return {};
    if (errno == EINTR) continue;
    return Errno("flock", path, errno);
  }
}

// "Another quorvane-server is using <dir>." that Is matches with
// ErrDataDirInUse.
Error InUse(const std::string& dir) {
  return Error::WithCauses(fmt::format("Another quorvane-server is using {}.", dir),
                           {ErrDataDirInUse});
}

}  // namespace

DataDirLock::~DataDirLock() { (void)Release(); }

Error DataDirLock::Release() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return {};
  // An explicit unlock frees the lock even while a forked child still has a copy of the
  // descriptor; close alone would not.
  Error un = unlock(fd_, path_);
  int rc = ::close(fd_);
  int close_errno = errno;
  // Cleared even when unlock or close failed, so that a later call or the destructor can't close a
  // number the process has reused.
  fd_ = -1;
  if (un) return Wrapf(un, "release {}", path_);
  if (rc != 0) return Wrapf(Errno("close", path_, close_errno), "release {}", path_);
  return {};
}

Result<std::unique_ptr<DataDirLock>> lockDataDir(const std::string& dir) {
  std::string path = LockPath(dir);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Wrapf(Errno("open", path, errno), "app: open the data-dir lock {}", path);
  }
  if (Error e = tryLock(fd, path)) {
    ::close(fd);
    if (e == errLockHeld) return InUse(dir);
    return Wrapf(e, "app: lock {}", path);
  }
  // Emptied only once the lock is held, so a refused caller leaves the holder's PID alone. Without
  // it, "678\n" written over "12345\n" would read "678\n5\n".
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = std::to_string(::getpid()) + "\n";
    // A failed write leaves the lock held; the PID is only informative.
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::make_unique<DataDirLock>(fd, path);
}

Result<std::unique_ptr<DataDirLock>> LockDataDir(const std::string& dir) { return lockDataDir(dir); }

Result<bool> DataDirInUse(const std::string& dir) {
  std::string path = LockPath(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing directory gives ENOENT too, so it also counts as not in use.
    if (errno == ENOENT) return false;
    return Wrapf(Errno("open", path, errno), "app: open the data-dir lock {}", path);
  }
  Error e = tryLock(fd, path);
  Result<bool> out = false;
  if (!e) {
    (void)unlock(fd, path);
  } else if (e == errLockHeld) {
    out = true;
  } else {
    out = Wrapf(e, "app: check the data-dir lock {}", path);
  }
  ::close(fd);
  return out;
}

}  // namespace qv::app
