// The control server's two Ed25519 keys as files in the cluster directory:
// the control key (node handshakes and signed statements, never rotated)
// and the ticket key (agent tickets and resume credentials), which an
// operator command replaces while the key it replaced stays valid for
// verification for 25 hours. Files are sealed with the secrets box when the
// operator configured a secrets key, else plain PKCS#8 PEM.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/server/clusterproto/auth.h"

namespace qv::config {
class Config;
}
namespace qv::secretbox {
class Box;
}

namespace qv::cluster {

inline constexpr const char* kControlKeyFile = "control_ed25519.key";
inline constexpr const char* kTicketKeyFile = "ticket_ed25519.key";
inline constexpr const char* kPrevTicketKeyFile = "ticket_ed25519.prev.key";
// How long a replaced ticket key still verifies credentials.
inline constexpr std::chrono::hours kPrevTicketKeyValidity{25};

// The hub's keys, fixed once loaded. The private keys are wiped when the set
// is destroyed.
struct keySet {
  clusterproto::PrivateKey control{};
  clusterproto::PublicKey controlPub{};
  std::string controlKID;
  clusterproto::PrivateKey ticket{};
  clusterproto::PublicKey ticketPub{};
  std::string ticketKID;
  std::optional<clusterproto::PublicKey> prev;
  std::string prevKID;
  Time prevNotAfter{};

  keySet() = default;
  keySet(const keySet&) = delete;
  keySet& operator=(const keySet&) = delete;
  keySet(keySet&&) = default;
  keySet& operator=(keySet&&) = default;
  ~keySet();
};

// Loads both keys, creating those that are missing, and the previous ticket
// key while it is still valid at `now`. `box` may be null (files plain).
Result<keySet> loadKeys(const config::Config& cfg, const secretbox::Box* box, Time now);

// Moves the current ticket key to the previous-key file (stamped with `now`)
// and writes a new one; returns the new key's ID. Works on the files only.
Result<std::string> RotateTicketKey(const config::Config& cfg, const secretbox::Box* box,
                                    Time now);

// Internal steps, public for the package's tests.
struct keyFile {
  clusterproto::PrivateKey key{};
  std::vector<std::pair<std::string, std::string>> headers;
  keyFile() = default;
  keyFile(keyFile&&) = default;
  keyFile& operator=(keyFile&&) = default;
  ~keyFile() { clusterproto::Wipe(key); }
};
// The "does not exist" case gives an error that wraps ErrKeyFileMissing.
Result<keyFile> readKeyFile(const std::string& path, const secretbox::Box* box);
Error writeKeyFile(const std::string& path, const clusterproto::PrivateKey& key,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const secretbox::Box* box);
bool needsRewrite(const std::string& path, const secretbox::Box* box);
Time rotationTime(const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& path);
extern const Error ErrKeyFileMissing;  // "file does not exist"

}  // namespace qv::cluster
