// The secrets box: AES-256-GCM sealing of secrets kept at rest, under keys
// with short IDs so that keys can rotate, plus HKDF-SHA256 sub-keys. A box is
// immutable once built and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/memory/wipe.h"

namespace qv::config {
class Config;
}  // namespace qv::config

namespace qv::secretbox {

using Bytes = std::vector<uint8_t>;

// A read-only byte range that texts and byte vectors convert to, so sealed
// values and additional data may be passed in either form.
class View {
 public:
  View() = default;
  View(std::string_view s)  // NOLINT: implicit by design
      : data_(reinterpret_cast<const uint8_t*>(s.data())), size_(s.size()) {}
  View(const std::string& s) : View(std::string_view(s)) {}               // NOLINT
  View(const char* s) : View(std::string_view(s)) {}                      // NOLINT
  View(std::span<const uint8_t> b) : data_(b.data()), size_(b.size()) {}  // NOLINT
  View(const Bytes& b) : data_(b.data()), size_(b.size()) {}              // NOLINT
  template <size_t N>
  View(const std::array<uint8_t, N>& b) : data_(b.data()), size_(N) {}  // NOLINT

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

extern const Error ErrMalformedSealedValue;  // "secretbox: malformed sealed value"
extern const Error ErrUnknownKeyID;          // "secretbox: sealed with an unknown key id"
extern const Error ErrDecryptionFailed;      // "secretbox: decryption failed"
extern const Error ErrSecretsKeyRequired;

// Magic and version that begin every sealed value; readers of files that may
// hold a plain or a sealed value test the first five bytes against these.
inline constexpr std::string_view kMagic = "QVSB";
inline constexpr uint8_t kVersion = 1;
// Whether `data` begins with the magic and version 1.
bool LooksSealed(View data);

struct Key {
  std::string ID;
  Bytes Secret;  // 32 bytes
};

class Box {
 public:
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  const std::string& KeyID() const { return current_; }
  bool FromFile() const { return from_file_; }
  std::vector<std::string> Warnings() const { return warnings_; }

  Result<Bytes> Seal(View plaintext, View additional_data) const;
  Result<Bytes> Open(View sealed, View additional_data) const;
  bool NeedsReseal(View sealed) const;
  // The value sealed again under the current key; `changed` is false when it
  // already was.
  struct Resealed {
    Bytes value;
    bool changed = false;
  };
  Result<Resealed> Reseal(View sealed, View additional_data) const;

  Error SealFile(const std::string& path, View plaintext, View additional_data) const;
  Result<Bytes> OpenFile(const std::string& path, View additional_data) const;

  // HKDF-SHA256 of the current key, no salt, the label as info, 32 bytes.
  std::array<uint8_t, 32> Derive(std::string_view label) const;

 private:
  friend Result<std::shared_ptr<Box>> New(const std::string& current_id, View current_secret,
                                          const std::vector<Key>& older);
  friend Result<std::shared_ptr<Box>> Load(const config::Config* cfg);
  Box() = default;
  Error add(const std::string& id, View secret);

  struct Cipher;
  std::string current_;
  std::array<uint8_t, 32> secret_{};
  std::map<std::string, std::unique_ptr<Cipher>, std::less<>> aeads_;
  bool from_file_ = false;
  std::vector<std::string> warnings_;
};

// A box sealing with the current key and opening with it and the older ones.
Result<std::shared_ptr<Box>> New(const std::string& current_id, View current_secret,
                                 const std::vector<Key>& older);

// The box of the control server: cluster.secrets_key (with secrets_key_prev
// and a leftover key file as older keys), else the key file in the cluster
// directory, created on first use.
Result<std::shared_ptr<Box>> Load(const config::Config* cfg);

// The raw constructions under the box, for other sealed files of the system
// (a 32-byte key, a 12-byte nonce, a 16-byte tag after the ciphertext).
// GCMOpen fails with ErrDecryptionFailed when the tag does not verify.
Result<Bytes> GCMSeal(View key, View nonce, View aad, View plaintext);
Result<Bytes> GCMOpen(View key, View nonce, View aad, View ciphertext_and_tag);
// RFC 5869 with SHA-256; an empty salt is the hash length of zeros.
Result<Bytes> HKDFSHA256(View ikm, View salt, View info, size_t length);

namespace detail {
// Writes `content` to `path` through a synced temporary file and a rename,
// then syncs the directory so the new name survives a crash.
Error writeFileAtomic(const std::string& path, View content);
// Replaces fsync(2) for directories (nullptr restores it), so tests can see
// that a failed directory sync is reported.
void SetDirSyncForTesting(int (*sync)(int fd));
}  // namespace detail

}  // namespace qv::secretbox
