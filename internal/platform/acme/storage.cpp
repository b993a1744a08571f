/*
 * Keeps named values as files under one root directory and hands out locks by name. Reads, writes
 * and deletes first turn the key into a path under the root, cleaned part by part, so callers may
 * pass raw keys. Store makes directories as needed, while Load and Delete work on whatever is
 * there. A lock is an open descriptor kept in a mutex-guarded map from TryLock until Unlock or
 * Close; Lock is a retry loop around TryLock.
 */
#include "internal/platform/acme/storage.h"

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "internal/platform/acme/acme.h"
#include "internal/platform/memory/wipe.h"

namespace qv::platform::acme {

const Error ErrNotExist = Error::New("acme storage: not found");

namespace {

// Every missing directory on the way is made with mode 0700 (whatever the
// umask); existing ones keep theirs.
Error mkdirs(const std::string& dir) {
  // Walks the prefixes from the left: "/var/lib" skips the empty prefix before the first slash,
  // then tries "/var" and "/var/lib". A relative path works the same way.
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      if (::chmod(cur.c_str(), 0700) != 0) {
        return Errorf("acme storage: chmod {}: {}", cur, std::strerror(errno));
      }
    } else if (errno != EEXIST) {
      return Errorf("acme storage: creating {}: {}", cur, std::strerror(errno));
    }
  }
  return {};
}

// A write may take only part of the data: if 4 of 10 bytes go, the next round sends the other 6.
// Empty data succeeds without a write.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errorf("write: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<FileStorage>> FileStorage::Open(std::string root) {
  if (root.empty()) return Error::New("acme storage: no directory");
  QV_RETURN_IF_ERROR(mkdirs(root));
  // The constructor is private, which rules out make_shared; Lock needs the object owned by a
  // shared_ptr.
  return std::shared_ptr<FileStorage>(new FileStorage(std::move(root)));
}

FileStorage::~FileStorage() { Close(); }

// Works on bytes, so a two-byte UTF-8 letter becomes "__", and "*.Example.com" becomes
// "wildcard_.example.com". Cleaning a cleaned part changes nothing, which lets path() run over the
// output of Key(). Distinct names can meet: "A" and "a" give one file.
std::string FileStorage::SafePart(std::string_view part) {
  std::string out;
  for (char c : part) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '-' || l == '_') {
      out += l;
    } else if (c == '*') {
      out += "wildcard_";
    } else {
      out += '_';
    }
  }
  // ".." becomes "__" and an empty part "_", so no part is ever empty or climbs a directory.
  if (out.find_first_not_of('.') == std::string::npos) out.assign(out.size() ? out.size() : 1, '_');
  return out;
}

std::string FileStorage::Key(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += SafePart(p);
  }
  return out;
}

std::string FileStorage::path(std::string_view key) const {
  // Keys from Key() are safe already; a raw key is sanitised part by part so
  // that no "..", absolute path or stray character leaves the root.
  std::string out = root_;
  size_t start = 0;
  // With <= an empty last part still counts: "a/" gives root/a/_, and "/etc" gives root/_/etc.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    out += '/';
    out += SafePart(key.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error FileStorage::Store(std::string_view key, std::string_view value) {
  std::string p = path(key);
  std::string dir = std::filesystem::path(p).parent_path().string();
  QV_RETURN_IF_ERROR(mkdirs(dir));
  // The temporary file sits beside its target because rename cannot cross filesystems; O_EXCL
  // refuses a name that already exists.
  std::string tmp = p + ".tmp" + std::to_string(std::random_device{}());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("acme storage: creating {}: {}", tmp, std::strerror(errno));
  Error err = writeAll(fd, value);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && ::fsync(fd) != 0) err = Errorf("fsync: {}", std::strerror(errno));
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) {
    err = Errorf("rename: {}", std::strerror(errno));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return Wrapf(err, "acme storage: storing {}", std::string(key));
  }
  // Syncing the directory makes the rename itself durable. This is best effort, as the new value
  // is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> FileStorage::Load(std::string_view key) const {
  std::string p = path(key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ErrNotExist;
    return Errorf("acme storage: reading {}: {}", std::string(key), std::strerror(errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      SecureWipe(out);
      return Errorf("acme storage: reading {}: {}", std::string(key), std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  SecureWipe(buf, sizeof buf);
  return out;
}

bool FileStorage::Exists(std::string_view key) const {
  struct stat st{};
  return ::stat(path(key).c_str(), &st) == 0;
}

// Deleting an absent key succeeds.
Error FileStorage::Delete(std::string_view key) {
  if (::unlink(path(key).c_str()) != 0 && errno != ENOENT) {
    return Errorf("acme storage: deleting {}: {}", std::string(key), std::strerror(errno));
  }
  return {};
}

Result<bool> FileStorage::TryLock(std::string_view name) {
  std::string dir = root_ + "/locks";
  QV_RETURN_IF_ERROR(mkdirs(dir));
  std::string p = dir + "/" + SafePart(name);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("acme storage: lock {}: {}", std::string(name), std::strerror(errno));
  // flock belongs to the open file description, so a second open in this same process is refused
  // too.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::lock_guard lk(mu_);
    locks_[SafePart(name)] = fd;
    return true;
  }
  // Saved first, since close may change errno.
  int e = errno;
  ::close(fd);
  // An interrupted try counts as "not taken", so Lock simply tries again.
  if (e != EWOULDBLOCK && e != EINTR) {
    return Errorf("acme storage: lock {}: {}", std::string(name), std::strerror(e));
  }
  return false;
}

boost::asio::awaitable<Error> FileStorage::Lock(Context ctx, std::string name) {
  for (;;) {
    auto self = shared_from_this();
    // The copies of self and name keep both alive while the pool thread runs.
    auto work = [self, name] { return self->TryLock(name); };
    Result<bool> got = co_await Blocking(std::move(work));
    if (!got.ok()) co_return got.error();
    if (*got) co_return Error();
    // ctx is consulted only here, so a free lock is taken even if ctx has already ended.
    Error slept = co_await Sleep(ctx, retry);
    if (slept) co_return slept;
  }
}

Error FileStorage::Unlock(std::string_view name) {
  int fd = -1;
  {
    std::lock_guard lk(mu_);
    auto it = locks_.find(SafePart(name));
    if (it == locks_.end()) return Errorf("acme storage: lock {} is not held", std::string(name));
    fd = it->second;
    // The entry goes before the flock is released; otherwise a new holder's descriptor could be
    // stored and then erased here.
    locks_.erase(it);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return {};
}

void FileStorage::Close() {
  std::map<std::string, int> held;
  {
    std::lock_guard lk(mu_);
    // Emptying the map under the mutex gives each descriptor one closer, and makes a repeated
    // Close harmless.
    held.swap(locks_);
  }
  for (auto& [name, fd] : held) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

}  // namespace qv::platform::acme
