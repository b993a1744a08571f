/*
 * Writes, reads, creates and clears files with plain POSIX calls, turning each reported failure
 * into an Error that names the operation and path. writeFileAtomic fills a new neighbour file and
 * renames it into place, while writeSynced rewrites the target itself; both go through WriteAll
 * and SyncRetry. removeLeftovers recognises the names that writeFileAtomic builds, so that
 * pattern, the length given to randomHex and atomicWriteLeftover must change together. Nothing is
 * kept between calls, and errno has to be read before any cleanup can overwrite it.
 */
#include "internal/server/node/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qv::node {

Error osError(std::string_view op, const std::string& path, int e) {
  return Errorf("{} {}: {}", op, path, std::strerror(e));
}

std::string hexLower(const unsigned char* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0xa3 becomes "a3".
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
  }
  return s;
}

// The result has 2 * n digits, 16 for n = 8; n may be at most 32, the size of the buffer, and a
// larger one aborts the process.
std::string randomHex(size_t n) {
  unsigned char b[32];
  // Without a working secure random source no name or ID made here could be
  // trusted to be unique; that is not a state to go on in.
  if (n > sizeof b || RAND_bytes(b, static_cast<int>(n)) != 1) std::abort();
  return hexLower(b, n);
}

Error readAll(int fd, const std::string& path, std::string& out, size_t cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    if (n == 0) return {};
    // The cap counts what out held before the call: with 10 bytes in it and a cap of 12, a chunk
    // of 3 fails. That chunk is not appended, but earlier ones stay in out.
    if (out.size() + static_cast<size_t>(n) > cap) return Errorf("read {}: file too large", path);
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// write may take only part of the data, so off moves on by what was accepted and the next call
// sends the rest. Empty data makes no call at all.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

int SyncRetry(const std::function<int(int)>& sync, int fd) {
  int rc;
  do {
    rc = sync ? sync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const std::function<Error(const std::string&)>& check) {
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = (std::filesystem::path(dir) / ("." + p.filename().string() + ".tmp" + randomHex(8)))
              .string();
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // Only a name already taken is worth another random one; other errors would come back each
    // time. The break also leaves errno as open set it for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return osError("open", tmp, errno);
  // Callers build the Error as the argument, so errno is read before close and unlink run here.
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // A file system without modes (some network mounts) keeps its own.
  if (::fchmod(fd, mode) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP)
    return fail(osError("chmod", tmp, errno));
  if (Error e = WriteAll(fd, data, tmp)) return fail(e);
  if (SyncRetry(nullptr, fd) != 0) return fail(osError("sync", tmp, errno));
  int rc = ::close(fd);
  // Marks the descriptor as gone, so that fail does not close a number that another thread may
  // have been given since.
  fd = -1;
  if (rc != 0) return fail(osError("close", tmp, errno));
  if (check) {
    if (Error e = check(tmp)) return fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(Errorf("rename {} {}: {}", tmp, path, std::strerror(errno)));
  syncDir(dir);
  return {};
}

Error makeDirs(const std::string& dir, mode_t mode) {
  std::filesystem::path target(dir);
  std::filesystem::path at;
  for (const auto& part : target) {
    at /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), mode) == 0) {
      // mkdir applies the file-creation mask, chmod does not: under mask 077 a mode of 0750 would
      // otherwise end as 0700.
      if (::chmod(at.c_str(), mode) != 0) return osError("chmod", at.string(), errno);
      continue;
    }
    int e = errno;
    struct stat st;
    // stat follows links, so a link to a directory counts as an existing directory.
    if (e == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a usable directory has the name, and "File
    // exists" would mislead, so it is reported as "Not a directory".
    return Errorf("mkdir {}: {}", at.string(), std::strerror(e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

namespace {

bool atomicWriteLeftover(std::string_view name) {
  // "." + base + ".tmp" + randomHex(8)
  constexpr size_t kHex = 16;
  // The shortest match is 22 characters: the dot, one character of base name, ".tmp" and 16
  // digits.
  if (name.size() < 1 + 1 + 4 + kHex || name[0] != '.') return false;
  std::string_view hex = name.substr(name.size() - kHex);
  if (name.substr(name.size() - kHex - 4, 4) != ".tmp") return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Must not run while the same user is inside writeFileAtomic for this directory: a live temporary
// file looks just like a leftover.
std::vector<std::string> removeLeftovers(const std::string& dir,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  // Names are gathered first and removed after the walk, so the directory does not change under
  // readdir.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    bool wanted = atomicWriteLeftover(name);
    for (const auto& x : extra) wanted = wanted || name == x;
    if (wanted) names.emplace_back(name);
  }
  ::closedir(d);
  uid_t me = ::geteuid();
  for (const auto& name : names) {
    std::string path = (std::filesystem::path(dir) / name).string();
    struct stat st;
    // lstat looks at the entry itself, so a link with a matching name is not a regular file and
    // stays.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

Error chownFile(const std::string& path, int uid, int gid) {
  int rc;
  do {
    rc = ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                    AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Wrapf(osError("chown", path, errno), "chown {}", path);
  return {};
}

// Truncates the target in place, so a failure can leave it empty or partly written. The sync and
// open hooks stand in for the system calls and must report failure as those do, through the return
// value and errno; EINTR is retried for them too.
Error writeSynced(const std::string& path, std::string_view data, mode_t mode,
                  const std::function<int(int)>& sync,
                  const std::function<int(const char*, int, mode_t)>& open) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd;
  do {
    fd = open ? open(path.c_str(), flags, mode) : ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  if (Error e = WriteAll(fd, data, path)) {
    ::close(fd);
    return e;
  }
  if (SyncRetry(sync, fd) != 0) {
    // Built before close, which could replace the errno of the failed sync.
    Error e = osError("sync", path, errno);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return osError("close", path, errno);
  return {};
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace qv::node
