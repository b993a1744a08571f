#include "internal/server/web/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "internal/server/web/downloads_internal.h"

namespace qv::web {

namespace {

struct label {
  std::string_view key;
  std::string_view text;
  int order;
};

constexpr label kSystems[] = {
    {"windows", "Windows", 0}, {"darwin", "macOS", 1},    {"macos", "macOS", 1},
    {"linux", "Linux", 2},     {"freebsd", "FreeBSD", 3}, {"openbsd", "OpenBSD", 3},
    {"netbsd", "NetBSD", 3},
};

constexpr label kArchitectures[] = {
    {"amd64", "x86-64 (64-bit Intel/AMD)", 0},
    {"arm64", "ARM64", 1},
    {"aarch64", "ARM64", 1},
    {"armv7", "ARMv7 (32-bit)", 2},
    {"arm", "ARM (32-bit)", 2},
    {"armv6", "ARMv6 (32-bit)", 3},
    {"386", "x86 (32-bit)", 4},
};

template <size_t N>
const label* find(const label (&table)[N], std::string_view key) {
  for (const label& l : table) {
    if (l.key == key) return &l;
  }
  return nullptr;
}

}  // namespace

bool downloadNameOK(std::string_view name) {
  if (name.size() < 10 || name.substr(0, 8) != "quorvane" || (name[8] != '-' && name[8] != '_')) {
    return false;
  }
  for (char c : name.substr(9)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

downloadFile describeDownload(std::string_view name) {
  downloadFile f;
  f.Name = std::string(name);
  std::string_view rest = name.size() > 9 ? name.substr(9) : std::string_view();
  if (rest.starts_with("server-") || rest.starts_with("server_")) {
    f.Server = true;
    rest.remove_prefix(7);
  }
  for (std::string_view suffix : {".exe", ".tar.gz", ".tgz", ".zip"}) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      break;
    }
  }
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '-' || rest[i] == '_') {
      if (i > start) fields.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() < 2) return f;
  if (const label* os = find(kSystems, fields[0])) {
    f.OS = std::string(os->text);
    f.osOrder = os->order;
  }
  if (const label* arch = find(kArchitectures, fields[1])) {
    f.Arch = std::string(arch->text);
    f.archRank = arch->order;
    if (f.OS == "macOS") {
      if (arch->key == "amd64") f.Arch = "Intel";
      if (arch->key == "arm64" || arch->key == "aarch64") f.Arch = "Apple silicon (M1 and later)";
    }
  }
  return f;
}

namespace {

constexpr size_t kSumsLimit = 1 << 20;
constexpr size_t kSumsLineLimit = 64 << 10;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Opens name in the directory dir_fd (AT_FDCWD for a path) for reading,
// never following a link and never waiting on a pipe, and checks that it is
// a regular file; -1 otherwise (errno set, EINVAL for a non-regular file).
int openRegular(int dir_fd, const char* name, struct stat* st) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Whether path lies beneath the directory root (both absolute, resolved).
bool beneath(const std::string& root, const std::string& path) {
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

std::string resolvedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  std::free(real);
  return out;
}

// Where the link name of the directory dir leads, fully resolved, when that
// is beneath the directory itself; empty (errno set) otherwise: a dangling
// link (ENOENT) or one that leads out of the directory (EXDEV). An operator
// publishes "quorvane-linux-amd64" as a link to a versioned build; a link to
// /etc/passwd must publish nothing.
std::string linkTarget(const std::string& dir, const std::string& name) {
  const std::string root = resolvedPath(dir);
  if (root.empty()) return std::string();
  std::string target = resolvedPath(root + "/" + name);
  if (target.empty()) return std::string();
  if (!beneath(root, target)) {
    errno = EXDEV;
    return std::string();
  }
  return target;
}

// The status of the release file name of dir (open as dir_fd): its own for
// a regular file, its target's for a link that leads to a regular file
// beneath dir; false for everything else.
bool releaseStat(int dir_fd, const std::string& dir, const std::string& name, struct stat* st) {
  if (::fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISREG(st->st_mode)) return true;
  if (!S_ISLNK(st->st_mode)) return false;
  std::string target = linkTarget(dir, name);
  return !target.empty() && ::stat(target.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

std::map<std::string, std::string, std::less<>> parseChecksums(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  std::set<std::string, std::less<>> named;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A line too long for any real checksum file ends the reading; what
    // came before stays.
    if (line.size() > kSumsLineLimit) break;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      size_t s = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (i > s) fields.push_back(line.substr(s, i - s));
    }
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    // The first line that names a file decides, as in the install scripts,
    // so the page never shows a digest other than the one they check; a
    // digest that is not 64 hex digits is no digest, and a later line does
    // not stand in for it.
    if (!named.emplace(file).second) continue;
    std::string digest(fields[0]);
    bool hex = digest.size() == 64;
    for (char& c : digest) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (hex) out.emplace(std::string(file), std::move(digest));
  }
  return out;
}

checksums readChecksums(const std::string& path) {
  checksums out;
  struct stat st;
  int fd = openRegular(AT_FDCWD, path.c_str(), &st);
  if (fd < 0) return out;
  std::string text;
  text.resize(kSumsLimit);
  size_t n = 0;
  bool failed = false;
  while (n < text.size()) {
    ssize_t got = ::read(fd, text.data() + n, text.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  ::close(fd);
  if (failed) return out;
  text.resize(n);
  out.sums = parseChecksums(text);
  out.read = true;
  return out;
}

Result<downloadList> listDownloads(const std::string& dir) {
  downloadList out;
  if (dir.empty()) return out;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return out;
    return Errorf("open {}: {}", dir, std::strerror(errno));
  }
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dfd);
    return Errorf("open {}: {}", dir, std::strerror(e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    names.emplace_back(ent->d_name);
    errno = 0;
  }
  if (errno != 0) {
    int e = errno;
    ::closedir(d);
    return Errorf("read {}: {}", dir, std::strerror(e));
  }
  std::sort(names.begin(), names.end());
  checksums sums = readChecksums(dir + "/SHA256SUMS");
  out.has_sums = sums.read;
  for (const auto& name : names) {
    if (!downloadNameOK(name)) continue;
    struct stat st;
    if (!releaseStat(dfd, dir, name, &st)) continue;
    downloadFile f = describeDownload(name);
    f.Size = static_cast<int64_t>(st.st_size);
    f.ModTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (auto it = sums.sums.find(name); it != sums.sums.end()) f.SHA256 = it->second;
    out.files.push_back(std::move(f));
  }
  ::closedir(d);
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const downloadFile& a, const downloadFile& b) {
                     if (a.osOrder != b.osOrder) return a.osOrder < b.osOrder;
                     if (a.archRank != b.archRank) return a.archRank < b.archRank;
                     return a.Name < b.Name;
                   });
  return out;
}

int openReleaseFile(const std::string& dir, const std::string& name, struct stat* st, int* err) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    *err = errno;
    return -1;
  }
  struct stat lst;
  const bool link = name != "SHA256SUMS" &&
                    ::fstatat(dfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(lst.st_mode);
  if (!link) {
    int fd = openRegular(dfd, name.c_str(), st);
    *err = fd < 0 ? errno : 0;
    ::close(dfd);
    return fd;
  }
  ::close(dfd);
  std::string target = linkTarget(dir, name);
  if (target.empty()) {
    *err = errno == ENOENT || errno == EXDEV ? errno : EINVAL;
    return -1;
  }
  int fd = openRegular(AT_FDCWD, target.c_str(), st);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // The path was checked before the open: check the file that was opened,
  // in case a directory on the way was swapped for a link meanwhile.
  std::string opened = resolvedPath("/proc/self/fd/" + std::to_string(fd));
  std::string root = resolvedPath(dir);
  if (opened.empty() || root.empty() || !beneath(root, opened)) {
    ::close(fd);
    *err = EXDEV;
    return -1;
  }
  *err = 0;
  return fd;
}

}  // namespace qv::web
