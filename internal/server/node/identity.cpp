#include "internal/server/node/identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/secretbox/secretbox.h"

namespace qv::node {

const Error ErrKeyReadable =
    Error::New("node: the node key file must not be readable by group or others");

namespace {

Error OSErr(std::string_view op, const std::string& path, int e) {
  return Errorf("{} {}: {}", op, path, std::strerror(e));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Temporary file beside the path, synced, handed to the owner, renamed over
// the path; the directory is synced last. On failure nothing is left.
Error WriteKeyAtomic(const std::string& path, std::string_view data, const Owner* owner) {
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string tmpl = (std::filesystem::path(dir) / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return OSErr("open", tmpl, errno);
  std::string tmp(buf.data());
  Error err;
  if (::fchmod(fd, 0600) != 0) err = OSErr("chmod", tmp, errno);
  for (size_t off = 0; !err && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = OSErr("write", tmp, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = OSErr("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = OSErr("close", tmp, errno);
  if (!err && owner != nullptr) {
    int rc;
    do {
      rc = ::chown(tmp.c_str(), owner->uid, owner->gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = Errorf("chown {}: chown {}: {}", tmp, tmp, std::strerror(errno));
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = OSErr("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<Owner> lookupOwner(std::string_view owner_text) {
  std::string owner(owner_text);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr && AllDigits(owner)) {
    errno = 0;
    unsigned long id = std::strtoul(owner.c_str(), nullptr, 10);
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
  clusterproto::PublicKey pub = clusterproto::PublicOf(*key);
  SecureWipe(*key);
  if (!pem.ok()) return pem.error();
  std::string pem_text = std::move(*pem);

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // Only a directory made here gets the key directory's mode.
    if (std::filesystem::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0750);
    if (ec) {
      SecureWipe(pem_text);
      return Wrap(Errorf("mkdir {}: {}", dir.string(), ec.message()), "node: create key directory");
    }
  }
  std::string owner_name = std::string(qv::TrimSpace(owner_text));
  std::optional<Owner> owner;
  if (!owner_name.empty()) {
    auto o = lookupOwner(owner_name);
    if (!o.ok()) {
      SecureWipe(pem_text);
      return o.error();
    }
    owner = *o;
  }
  Error e = WriteKeyAtomic(path, pem_text, owner ? &*owner : nullptr);
  SecureWipe(pem_text);
  if (e) return Wrap(e, "node: write key file");
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()),
                        base64::kRawURL);
}

Result<clusterproto::PrivateKey> loadIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Errorf(
          "node: the node key file {} does not exist (it is created by the installer with "
          "\"quorvane-server node keygen\")",
          path);
    }
    return Wrap(OSErr("stat", path, errno), "node: node key file");
  }
  if (!S_ISREG(st.st_mode)) return Errorf("node: the node key file {} is not a regular file", path);
  unsigned perm = st.st_mode & 0777;
  if ((perm & 0044) != 0) {
    return Error::WithCauses(
        fmt::format("{}: {} has mode {:04o}; run: chmod 600 {}", ErrKeyReadable.Message(), path,
                    perm, path),
        {ErrKeyReadable});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Wrap(OSErr("open", path, errno), "node: read node key file");
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto key = clusterproto::ParsePrivateKey(text);
  SecureWipe(text);
  if (!key.ok()) return Errorf("node: the node key file {} is not a valid Ed25519 key", path);
  return key;
}

}  // namespace qv::node
