// The node's store of certificate bundles under data_dir/certs/bundles, so
// that after a restart the node serves TLS before the control channel is
// up. One file per tunnel domain, "<domain>.bin": the magic "QVB1", a fresh
// 12-byte nonce, then the AES-256-GCM sealing of the JSON plaintext
// {"domain", "cert_pem", "key_pem"} with the node ID, a line feed and the
// domain as additional data. The key is derived with HKDF-SHA256 from the
// seed of the node's own identity key, so a file copied from another node,
// moved to another domain's name or edited does not open; such files stay
// on disk and are skipped at every Load. No lock: distinct domains use
// distinct files, and every write is an atomic replace.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "internal/platform/json/fields.h"
#include "internal/platform/log/log.h"
#include "internal/server/certs/node_source.h"

namespace qv::node {

// The plaintext of a bundle file.
struct bundleFile {
  std::string Domain;
  json::Bytes CertPEM;
  json::Bytes KeyPEM;
};
QV_JSON_FIELDS(bundleFile, QV_FIELD(Domain, "domain"), QV_FIELD(CertPEM, "cert_pem"),
               QV_FIELD(KeyPEM, "key_pem"))

inline constexpr std::string_view kBundleMagic = "QVB1";

class bundleStore final : public certs::BundleStore {
 public:
  ~bundleStore() override;
  bundleStore(const bundleStore&) = delete;
  bundleStore& operator=(const bundleStore&) = delete;

  // Every bundle that opens, by normalized domain; a missing directory is
  // an empty store.
  Error Load(std::map<std::string, certs::DomainBundle>* out) override;
  Error Save(const std::string& domain, const certs::DomainBundle& b) override;
  // A domain without a file: the removal's error, wrapping
  // certs::ErrBundleNotExist.
  Error Delete(const std::string& domain) override;
  const std::string& dir() const { return dir_; }

  struct target {
    std::string path;
    std::string name;  // normalized
  };
  // "node: invalid bundle domain %q" for names that are not a plain host.
  Result<target> fileFor(std::string_view domain) const;
  // The plaintext of a file's bytes for the normalized name.
  Result<bundleFile> open(const std::string& name, std::string_view data) const;
  std::string aad(const std::string& name) const;

 private:
  friend Result<std::shared_ptr<bundleStore>> newBundleStore(const std::string& dir,
                                                             std::span<const uint8_t> node_key,
                                                             const std::string& node_id,
                                                             log::Logger log);
  bundleStore() = default;

  std::string dir_;
  std::string nodeID_;
  // The AES-256 key; wiped with the store.
  std::array<uint8_t, 32> key_{};
  log::Logger log_;
};

// node_key: the 64-byte Ed25519 private key (seed, then public key).
Result<std::shared_ptr<bundleStore>> newBundleStore(const std::string& dir,
                                                    std::span<const uint8_t> node_key,
                                                    const std::string& node_id, log::Logger log);

}  // namespace qv::node
