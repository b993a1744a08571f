// Wiping of SSH credentials.
#include "internal/server/types/records.h"

#include <openssl/crypto.h>

namespace qv::types {

namespace {

std::vector<unsigned char> Bytes(std::string_view s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

void WipeBytes(std::vector<unsigned char>& b) {
  // OPENSSL_cleanse is written so that the compiler cannot remove it as a
  // dead store. The zeroed buffer stays with the vector until it is freed.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace

SSHCredentials::SSHCredentials(std::string_view password, std::string_view private_key,
                               std::string_view passphrase)
    : Password(Bytes(password)), PrivateKey(Bytes(private_key)), Passphrase(Bytes(passphrase)) {}

SSHCredentials::SSHCredentials(SSHCredentials&& other) noexcept
    : Password(std::move(other.Password)),
      PrivateKey(std::move(other.PrivateKey)),
      Passphrase(std::move(other.Passphrase)) {
  other.Wipe();
}

SSHCredentials& SSHCredentials::operator=(SSHCredentials&& other) noexcept {
  if (this != &other) {
    Wipe();
    Password = std::move(other.Password);
    PrivateKey = std::move(other.PrivateKey);
    Passphrase = std::move(other.Passphrase);
    other.Wipe();
  }
  return *this;
}

void SSHCredentials::Wipe() {
  WipeBytes(Password);
  WipeBytes(PrivateKey);
  WipeBytes(Passphrase);
}

}  // namespace qv::types
