// The control server's two Ed25519 keys as files in the cluster directory:
// the control key (node handshakes and signed statements, never rotated)
// and the ticket key (agent tickets and resume credentials), which an
// operator command replaces while the key it replaced stays valid for
// verification for 25 hours. Files are sealed with the secrets box when the
// operator configured a secrets key, else plain PKCS#8 PEM.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/ticket.h"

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
// Held with flock(2) while a start stamps the ticket key and while a
// rotation runs, so the two never interleave.
inline constexpr const char* kKeyLockFile = "keys.lock";
// How long a replaced ticket key still verifies credentials.
inline constexpr std::chrono::hours kPrevTicketKeyValidity{25};
// PEM headers of the current ticket key: when the rotation made it, and
// when a control server first loaded it (from then on it signs).
inline constexpr const char* kCreatedAtHeader = "Created-At";
inline constexpr const char* kInUseSinceHeader = "In-Use-Since";
inline constexpr const char* kRotatedAtHeader = "Rotated-At";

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

  // The ticket keys nodes receive: the current one without an end, then the
  // previous one while it is valid and differs from the current one.
  std::vector<clusterproto::TicketKey> ticketKeys(Time now) const;
  // ticketKeys(now) by key ID, for checking credentials.
  clusterproto::TicketKeys keyMap(Time now) const;
  // The ticket key made ready for signing, once for the set's life (the
  // broker signs with it on every request); an error for a malformed key.
  Result<std::shared_ptr<const clusterproto::Ed25519Signer>> ticketSigner() const;

  // Made on the first ticketSigner call, read and published atomically; a
  // set that is moved takes the signer made so far along.
  struct signerSlot {
    mutable std::atomic<std::shared_ptr<const clusterproto::Ed25519Signer>> p;
    signerSlot() = default;
    signerSlot(signerSlot&& o) noexcept : p(o.p.load()) {}
    signerSlot& operator=(signerSlot&& o) noexcept {
      p.store(o.p.load());
      return *this;
    }
  };
  signerSlot ticketSigner_;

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

// Writes a new current ticket key and returns its ID. A current key that
// has signed (any key but one a rotation made and no server loaded yet) is
// moved to the previous-key file first, stamped with `now`. Works on the
// files only. When that move drops a previous key that still verifies,
// *warning (when given) receives the line to show the operator.
Result<std::string> RotateTicketKey(const config::Config& cfg, const secretbox::Box* box, Time now,
                                    std::string* warning = nullptr);

// Internal steps, public for the package's tests.
struct keyFile {
  clusterproto::PrivateKey key{};
  std::vector<std::pair<std::string, std::string>> headers;
  keyFile() = default;
  keyFile(keyFile&&) = default;
  keyFile& operator=(keyFile&&) = default;
  ~keyFile() { SecureWipe(key); }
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

// Fault injection for the tests of the write steps: when set, it is asked
// before each key file is written (by base name) and its error fails that
// write as a failed disk write would.
extern std::function<Error(std::string_view base)> writeFaultForTest;

}  // namespace qv::cluster
