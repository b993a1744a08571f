// The node-binaries directory: its manifest, the hash of a file that was
// really opened, and the choice of the file to upload for a version and an
// architecture.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/server/provision/internal.h"
#include "internal/version/version.h"

namespace qv::provision {

QV_JSON_FIELDS(Manifest, QV_FIELD(Version, "version"), QV_FIELD(Commit, "commit"),
               QV_FIELD(Files, "files"))

namespace {

const qv::Error ErrNotRegular = qv::Error::New("provision: not a regular file");

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + std::string(name);
}

qv::Error sysErr(std::string_view what, const std::string& path, int e) {
  return Errorf("{} {}: {}", what, path, std::strerror(e));
}

// Ties the descriptor to the scope, so each early return after a successful open closes it.
// Copying a guard would close the same descriptor twice.
struct fdGuard {
  int fd;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// errno of a failed open, so that a missing file can be told apart.
struct openError {
  int err;
};

}  // namespace

// Gives an error when the manifest cannot be opened, read or parsed, or is larger than 1 MiB;
// findBinary treats all of these as having no manifest.
qv::Result<Manifest> ReadManifest(std::string_view dir) {
  std::string path = join(dir, "manifest.json");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", path, errno);
  fdGuard g{fd};
  std::string data;
  char buf[65536];
  constexpr size_t kMax = 1 << 20;
  // Collects at most kMax + 1 bytes, 1048577: the one extra byte is what tells a file over the
  // limit from one of exactly 1048576 bytes, which is accepted.
  while (data.size() <= kMax) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, std::min<size_t>(static_cast<size_t>(n), kMax + 1 - data.size()));
  }
  if (data.size() > kMax) return qv::Error::New("provision: manifest.json is too large");
  Manifest m;
  if (qv::Error e = json::Unmarshal(data, m)) return e;
  return m;
}

// Hash and size come from the same pass over one descriptor, so both describe the bytes that were
// read. Only a failed open carries an openError.
qv::Result<fileHash> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because building the error text may change errno.
    int e = errno;
    return qv::Error::Typed(openError{e}, fmt::format("open {}: {}", path, std::strerror(e)));
  }
  fdGuard g{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysErr("stat", path, errno);
  // The check is on the open descriptor, not the path. A directory opens read-only without error
  // and is turned away here.
  if (!S_ISREG(st.st_mode)) return ErrNotRegular;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  int64_t size = 0;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      EVP_MD_CTX_free(md);
      return sysErr("read", path, e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    size += n;
  }
  unsigned char sum[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  return fileHash{HexEncode(sum, len), size};
}

qv::Result<binary> findBinary(std::string_view dir, std::string_view version, std::string_view arch,
                              const std::string& self_exe) {
  std::string name = "quorvane-server-linux-" + std::string(arch);
  if (!dir.empty()) {
    auto m = ReadManifest(dir);
    // A manifest that is unreadable or names another version is not an error; the search goes on
    // to the server's own executable.
    if (m.ok() && m->Version == version) {
      auto it = m->Files.find(name);
      // Trimmed and lowercased to compare equal with the computed hex. A missing or blank entry
      // leaves this empty and counts as not listed.
      std::string want = it == m->Files.end() ? "" : ToLower(qv::TrimSpace(it->second));
      if (!want.empty()) {
        std::string path = join(dir, name);
        auto h = fileSHA256(path);
        if (h.ok()) {
          if (h->sha256 == want) return binary{path, h->sha256, h->size};
          return Fail(
              fmt::format("{} in {} does not match the sha256 in {}.", name, dir, "manifest.json"));
        }
        const auto* oe = As<openError>(h.error());
        // Only a listed file that does not exist falls through to the fallback. Other failures,
        // such as a permission error or a non-regular file, end the search.
        if (oe == nullptr || oe->err != ENOENT) {
          return Fail(fmt::format("Could not read {} in {}.", name, dir), h.error());
        }
      }
    }
  }
  // The running program can stand in only for its own version on amd64. If it cannot be hashed,
  // the answer is the same as for no binary at all.
  if (arch == "amd64" && version == version::Version) {
    auto h = fileSHA256(self_exe);
    if (h.ok()) return binary{self_exe, h->sha256, h->size};
  }
  return Fail(fmt::format("No quorvane-server {} binary for linux/{} in {}.", version, arch, dir));
}

}  // namespace qv::provision
