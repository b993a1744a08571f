/*
 * Creates the node's key file and reads it back. GenerateIdentity makes the key, prepares the
 * directory, resolves the owner and hands the PEM text to writeFileAtomic, returning only the
 * public half; loadIdentity opens the file, checks its type and mode, then parses it. The private
 * key passes through plain buffers on both paths, so each exit after such a buffer is filled has
 * to wipe it first.
 */
#include "internal/server/node/identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/node/files.h"
#include "internal/server/secretbox/secretbox.h"
#include "internal/server/config/internal.h"

namespace qv::node {

// Attached as a cause in loadIdentity, so callers can test for it with Is although the message
// also carries the path and mode.
const Error ErrKeyReadable =
    Error::New("node: the node key file must not be readable by group or others");

namespace {

Error OSErr(std::string_view op, const std::string& path, int e) {
  return Errorf("{} {}: {}", op, path, std::strerror(e));
}

}  // namespace

// The text is tried as a name first, so a user whose name is all digits wins over the user with
// that ID. A number without a user entry is refused, since the group comes from that entry.
Result<Owner> lookupOwner(std::string_view owner_text) {
  std::string owner(owner_text);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr && config::internal::AllDigits(owner)) {
    // strtoul sets errno on overflow but does not clear it on success.
    errno = 0;
    unsigned long id = std::strtoul(owner.c_str(), nullptr, 10);
    // The bound keeps the cast from wrapping: 4294967296 would become 0, which is root's ID.
    if (errno == 0 && id <= 0xFFFFFFFFul) {
      ::getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found);
    }
  }
  if (found == nullptr) return Errorf("node: unknown owner {}", Quote(owner));
  return Owner{static_cast<int>(found->pw_uid), static_cast<int>(found->pw_gid)};
}

Result<std::string> GenerateIdentity(std::string_view path_text, std::string_view owner_text) {
  std::string path = std::string(qv::TrimSpace(path_text));
  if (path.empty()) return Error::New("node: key file path is required");
  auto key = clusterproto::GenerateKey();
  if (!key.ok()) return Wrap(key.error(), "node: generate key");
  auto pem = clusterproto::MarshalPrivateKey(*key);
  // Has to come before the wipe of the key it is derived from.
  clusterproto::PublicKey pub = clusterproto::PublicOf(*key);
  // Wiped before pem is checked, so the failing path is covered as well.
  SecureWipe(*key);
  if (!pem.ok()) return pem.error();
  std::string pem_text = std::move(*pem);

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // Only a directory made here gets the key directory's mode.
    if (Error e = makeDirs(dir.string(), 0750)) {
      SecureWipe(pem_text);
      return Wrap(e, "node: create key directory");
    }
  }
  std::string owner_name = std::string(qv::TrimSpace(owner_text));
  std::optional<Owner> owner;
  if (!owner_name.empty()) {
    // Resolved before anything is written: an unknown owner leaves an existing key file as it was,
    // though directories may already have been made.
    auto o = lookupOwner(owner_name);
    if (!o.ok()) {
      SecureWipe(pem_text);
      return o.error();
    }
    owner = *o;
  }
  // The owner is set on the exclusively created temporary file, never
  // through a link, before it takes the key file's name.
  std::function<Error(const std::string&)> check;
  // Without an owner the check stays empty and the file belongs to the user running the process.
  if (owner) check = [o = *owner](const std::string& tmp) { return chownFile(tmp, o.uid, o.gid); };
  Error e = writeFileAtomic(path, pem_text, 0600, check);
  SecureWipe(pem_text);
  if (e) return Wrap(e, "node: write key file");
  // The 32 key bytes become 43 characters.
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()),
                        base64::kRawURL);
}

Result<clusterproto::PrivateKey> loadIdentity(const std::string& path) {
  // One open, then every check on that descriptor, so the file checked is the
  // file read. O_NONBLOCK: a FIFO planted at the path must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      return Errorf(
          "node: the node key file {} does not exist (it is created by the installer with "
          "\"quorvane-server node keygen\")",
          path);
    }
    return Wrap(OSErr("open", path, errno), "node: node key file");
  }
  // Closes the descriptor on every return below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_fd{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Wrap(OSErr("stat", path, errno), "node: node key file");
  if (!S_ISREG(st.st_mode)) return Errorf("node: the node key file {} is not a regular file", path);
  unsigned perm = st.st_mode & 0777;
  // 0044 holds the read bits of group and others: 0640 leaves 0040 and is refused, 0622 leaves 0
  // and passes.
  if ((perm & 0044) != 0) {
    return Error::WithCauses(
        fmt::format("{}: {} has mode {:04o}; run: chmod 600 {}", ErrKeyReadable.Message(), path,
                    perm, path),
        {ErrKeyReadable});
  }
  // Read straight into one buffer that is wiped afterwards: a stream's own
  // buffers would keep copies of the key that nothing wipes.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  // The buffer is one byte longer than the size from fstat. For 100 bytes the last read asks for
  // one more and gets 0, which ends the loop; a file that grew meanwhile is read only to 101.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the wipe may change errno.
      int e = errno;
      SecureWipe(text);
      return Wrap(OSErr("read", path, e), "node: read node key file");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A view into text, so parsing must finish before the wipe.
  std::string_view pem(text.data(), got);
  auto key = clusterproto::ParsePrivateKey(pem);
  SecureWipe(text);
  if (!key.ok()) return Errorf("node: the node key file {} is not a valid Ed25519 key", path);
  return key;
}

}  // namespace qv::node
