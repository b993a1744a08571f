// Wiping of SSH credentials.
#include "internal/server/types/records.h"

#include <openssl/crypto.h>

#include "internal/platform/memory/wipe.h"

namespace qv::types {

namespace {

std::vector<unsigned char> Bytes(std::string_view s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

}  // namespace

// The bytes are copied out of the views, so the caller's own strings stay as they were and remain
// the caller's to wipe.
SSHCredentials::SSHCredentials(std::string_view password, std::string_view private_key,
                               std::string_view passphrase)
    : Password(Bytes(password)), PrivateKey(Bytes(private_key)), Passphrase(Bytes(passphrase)) {}

SSHCredentials::SSHCredentials(SSHCredentials&& other) noexcept
    : Password(std::move(other.Password)),
      PrivateKey(std::move(other.PrivateKey)),
      Passphrase(std::move(other.Passphrase)) {
  // Leaves the source empty in all three fields, whatever state the vector moves left them in.
  other.Wipe();
}

SSHCredentials& SSHCredentials::operator=(SSHCredentials&& other) noexcept {
  // Without this test, moving an object onto itself would wipe the credentials it should keep.
  if (this != &other) {
    // The old secrets are zeroed first, because the assignments below may free their buffers with
    // the bytes still in them.
    Wipe();
    Password = std::move(other.Password);
    PrivateKey = std::move(other.PrivateKey);
    Passphrase = std::move(other.Passphrase);
    other.Wipe();
  }
  return *this;
}

void SSHCredentials::Wipe() {
  SecureWipe(Password);
  SecureWipe(PrivateKey);
  SecureWipe(Passphrase);
}

}  // namespace qv::types
