// Telling how a private key text reads. libssh's import gives one error for
// every failure, so whether the key is protected by a passphrase is read
// from its header first: that is what tells a missing passphrase from a
// wrong one.

#include <libssh/libssh.h>

#include <cctype>

#include "internal/platform/format/base64.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/provision/provision.h"
#include "internal/server/provision/ssh.h"

namespace qv::provision {

namespace {

// Empty when the text is not a key whose protection could be told.
std::optional<bool> keyEncrypted(std::string_view key) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  if (size_t at = key.find(kBegin); at != std::string_view::npos) {
    size_t b = at + kBegin.size();
    size_t e = key.find(kEnd, b);
    if (e == std::string_view::npos) return std::nullopt;
    std::string body;
    for (char c : key.substr(b, e - b)) {
      if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    }
    auto raw = base64::Decode(body, base64::kStd);
    SecureWipe(body.data(), body.size());
    if (!raw) return std::nullopt;
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    std::optional<bool> out;
    if (raw->size() >= magic.size() + 4 && std::string_view(*raw).substr(0, 15) == magic) {
      const auto* p = reinterpret_cast<const unsigned char*>(raw->data()) + magic.size();
      uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      if (len <= raw->size() - magic.size() - 4) {
        out = std::string_view(reinterpret_cast<const char*>(p + 4), len) != "none";
      }
    }
    SecureWipe(raw->data(), raw->size());
    return out;
  }
  if (key.find("-----BEGIN") != std::string_view::npos &&
      key.find("PRIVATE KEY-----") != std::string_view::npos) {
    return key.find("ENCRYPTED") != std::string_view::npos;
  }
  return std::nullopt;
}

}  // namespace

ssh_key importPrivateKey(std::string_view key, std::string_view passphrase) {
  std::string text(key);
  std::string pass(passphrase);
  ssh_key k = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.empty() ? nullptr : pass.c_str(),
                                         nullptr, nullptr, &k);
  SecureWipe(text.data(), text.size());
  SecureWipe(pass.data(), pass.size());
  if (rc != SSH_OK) {
    if (k != nullptr) ssh_key_free(k);
    return nullptr;
  }
  return k;
}

KeyCheck CheckPrivateKey(std::string_view key, std::string_view passphrase) {
  std::optional<bool> encrypted = keyEncrypted(key);
  if (!encrypted) return KeyCheck::kUnreadable;
  if (*encrypted && passphrase.empty()) return KeyCheck::kNeedsPassphrase;
  ssh_key k = importPrivateKey(key, *encrypted ? passphrase : std::string_view());
  if (k == nullptr) return *encrypted ? KeyCheck::kWrongPassphrase : KeyCheck::kUnreadable;
  ssh_key_free(k);
  return KeyCheck::kOK;
}

}  // namespace qv::provision
