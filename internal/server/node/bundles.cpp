#include "internal/server/node/bundles.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/node/files.h"
#include "internal/server/node/node.h"
#include "internal/server/secretbox/secretbox.h"

namespace qv::node {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kSuffix = ".bin";

std::string_view asText(const json::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
json::Bytes asBytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

Result<std::shared_ptr<bundleStore>> newBundleStore(const std::string& dir,
                                                    std::span<const uint8_t> node_key,
                                                    const std::string& node_id, log::Logger log) {
  if (node_key.size() != 64) return Error::New("node: invalid node key");
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return Errorf("node: create bundle directory: mkdir {}: {}", dir, ec.message());
  if (created && ::chmod(dir.c_str(), 0700) != 0) {
    return Wrap(osError("chmod", dir, errno), "node: create bundle directory");
  }
  std::array<uint8_t, 32> seed{};
  std::memcpy(seed.data(), node_key.data(), seed.size());
  auto derived = secretbox::HKDFSHA256(seed, secretbox::View(), kBundleKeyInfo, 32);
  SecureWipe(seed);
  if (!derived.ok()) return Wrap(derived.error(), "node: derive bundle key");
  auto s = std::shared_ptr<bundleStore>(new bundleStore());
  s->dir_ = dir;
  s->nodeID_ = node_id;
  s->log_ = std::move(log);
  std::memcpy(s->key_.data(), derived->data(), s->key_.size());
  SecureWipe(*derived);
  return s;
}

bundleStore::~bundleStore() { SecureWipe(key_); }

Result<bundleStore::target> bundleStore::fileFor(std::string_view domain) const {
  // The normaliser drops a port; a name that carried one (or a path
  // separator) is still refused, not written under the shortened name.
  auto name = names::NormalizeHostname(domain);
  if (!name.ok() || name->empty() || name->find_first_of("/\\:") != std::string::npos ||
      domain.find_first_of("/\\:") != std::string_view::npos || name->front() == '.') {
    return Errorf("node: invalid bundle domain {}", Quote(domain));
  }
  return target{(fs::path(dir_) / (*name + std::string(kSuffix))).string(), *name};
}

std::string bundleStore::aad(const std::string& name) const { return nodeID_ + "\n" + name; }

Error bundleStore::Save(const std::string& domain, const certs::DomainBundle& b) {
  auto t = fileFor(domain);
  if (!t.ok()) return t.error();
  bundleFile pf{t->name, asBytes(b.CertPEM), asBytes(b.KeyPEM)};
  WipeOnExit wipe_key(pf.KeyPEM);
  auto plain = json::Marshal(pf);
  if (!plain.ok()) return plain.error();
  WipeOnExit wipe_plain(*plain);
  std::array<uint8_t, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Error::New("node: no random nonce for a bundle file");
  }
  auto sealed = secretbox::GCMSeal(key_, nonce, aad(t->name), *plain);
  if (!sealed.ok()) return sealed.error();
  std::string out;
  out.reserve(kBundleMagic.size() + nonce.size() + sealed->size());
  out.append(kBundleMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return writeFileAtomic(t->path, out, 0600);
}

Result<bundleFile> bundleStore::open(const std::string& name, std::string_view data) const {
  if (data.size() < kBundleMagic.size() + kNonceSize + kTagSize ||
      data.substr(0, kBundleMagic.size()) != kBundleMagic) {
    return Error::New("node: not a bundle file");
  }
  std::string_view nonce = data.substr(kBundleMagic.size(), kNonceSize);
  std::string_view ct = data.substr(kBundleMagic.size() + kNonceSize);
  auto plain = secretbox::GCMOpen(key_, nonce, aad(name), ct);
  if (!plain.ok()) return plain.error();
  WipeOnExit wipe_plain(*plain);
  bundleFile f;
  if (Error e = json::Unmarshal(asText(*plain), f)) {
    SecureWipe(f.KeyPEM);
    return e;
  }
  if (f.Domain != name) {
    SecureWipe(f.KeyPEM);
    return Error::New("node: bundle file for another domain");
  }
  return f;
}

Error bundleStore::Load(std::map<std::string, certs::DomainBundle>* out) {
  out->clear();
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Errorf("open {}: {}", dir_, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errorf("read {}: {}", dir_, ec.message());
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string file = it->path().filename().string();
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) continue;
    auto t = fileFor(std::string_view(file).substr(0, file.size() - kSuffix.size()));
    if (!t.ok()) continue;
    std::string data;
    Error read_err;
    int fd = ::open(t->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      read_err = osError("open", t->path, errno);
    } else {
      read_err = readAll(fd, t->path, data);
      ::close(fd);
    }
    if (read_err) {
      log_.Warn("node: reading a stored certificate bundle failed",
                {{"domain", t->name}, {"err", read_err}});
      continue;
    }
    auto f = open(t->name, data);
    if (!f.ok()) {
      log_.Warn("node: skipping a stored certificate bundle that does not decrypt",
                {{"domain", t->name}});
      continue;
    }
    certs::DomainBundle b;
    b.CertPEM = std::string(asText(f->CertPEM));
    b.KeyPEM = std::string(asText(f->KeyPEM));
    SecureWipe(f->KeyPEM);
    (*out)[t->name] = std::move(b);
  }
  return {};
}

Error bundleStore::Delete(const std::string& domain) {
  auto t = fileFor(domain);
  if (!t.ok()) return t.error();
  if (::unlink(t->path.c_str()) != 0) {
    int e = errno;
    Error err = osError("remove", t->path, e);
    // The certificate source ignores the removal of a file that is not there.
    if (e == ENOENT) return Error::WithCauses(err.Message(), {certs::ErrBundleNotExist});
    return err;
  }
  syncDir(dir_);
  return {};
}

}  // namespace qv::node
