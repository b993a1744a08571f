// The protection of established TLS 1.3 records (RFC 8446 sections 5.2-5.3
// and 7), for connections whose handshake OpenSSL did: traffic keys derived
// from the traffic secrets, AEAD seal and open of one record in place, key
// updates and the keying-material exporter. What it holds per connection is
// two AEAD contexts while it is busy (none while it idles), the secrets,
// keys and the sequence numbers; the record
// framing and the alerts are the engine's (tls13_engine.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qv::platform::tls {

// The TLS 1.3 cipher suites the record layer serves, by their wire code.
constexpr std::uint16_t kTLSAES128GCMSHA256 = 0x1301;
constexpr std::uint16_t kTLSAES256GCMSHA384 = 0x1302;
constexpr std::uint16_t kTLSChaCha20Poly1305SHA256 = 0x1303;

// Largest plaintext of one record, and the most a protected record's body
// may add to it (type, padding and tag).
constexpr std::size_t kMaxRecordPlain = 16384;
constexpr std::size_t kMaxRecordBody = kMaxRecordPlain + 256;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kRecordTag = 16;

// Whether the suite (wire code) is one of the three above.
bool TLS13SuiteSupported(std::uint16_t suite);
// The suite's hash length (32 or 48); 0 for an unsupported suite.
std::size_t TLS13HashLen(std::uint16_t suite);

// HKDF-Expand-Label(secret, label, context, length) with the suite's hash.
Result<std::string> HKDFExpandLabel(std::uint16_t suite, std::string_view secret,
                                    std::string_view label, std::string_view context,
                                    std::size_t length);

// The exporter of RFC 8446 section 7.5 from the exporter secret. A missing
// context and an empty one give the same bytes in TLS 1.3.
Result<std::string> TLS13ExportKeyingMaterial(std::uint16_t suite, std::string_view exporter_secret,
                                              std::string_view label,
                                              std::optional<std::string_view> context,
                                              std::size_t length);

// AEAD contexts the record layers of the process hold now: idle
// connections give theirs back (RecordProtection::Drop).
long TLSRecordContextsHeld();

// One direction of a connection: the current traffic secret, the AEAD
// context keyed from it, the IV and the record sequence number. Not
// copyable; the secret and key are wiped when they go.
class RecordProtection {
 public:
  RecordProtection() = default;
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;
  ~RecordProtection();

  // Keys the direction from a traffic secret (hash-length bytes); seal:
  // records are made (else opened). seq: the next record's number.
  Error Init(std::uint16_t suite, std::string_view secret, bool seal, std::uint64_t seq = 0);
  // KeyUpdate: the next traffic secret, its key and IV; the sequence
  // starts again at 0.
  Error Update();

  // Protects one record in place. rec holds room for the header, then the
  // inner plaintext (content, content type, any padding) of inner_len
  // bytes, then room for the tag. Writes the header and the tag; returns
  // the record's whole size, 0 on a failure (the sequence is used up or
  // the cipher failed).
  std::size_t Seal(unsigned char* rec, std::size_t inner_len);
  // Opens the record at rec (header and body_len bytes of body) in place:
  // on success the inner plaintext is at rec + kRecordHeader and its
  // length is returned; -1 when the record does not authenticate (or the
  // sequence is used up).
  long Open(unsigned char* rec, std::size_t body_len);

  // Frees the AEAD context (about 1.1 KiB) while the connection idles; the
  // next record keys a new one from the kept key.
  void Drop();
  bool Idle() const { return ctx_ == nullptr; }

  std::uint64_t seq() const { return seq_; }
  std::uint16_t suite() const { return suite_; }
  // Records the sequence still allows: a connection ends before it wraps.
  bool Exhausted() const { return seq_ == ~std::uint64_t{0}; }

 private:
  Error Key();
  bool Ensure();
  void Nonce(unsigned char* out) const;

  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint64_t seq_ = 0;
  unsigned char secret_[48] = {};
  unsigned char key_[32] = {};
  unsigned char iv_[12] = {};
  std::uint16_t suite_ = 0;
  bool seal_ = false;
};

}  // namespace qv::platform::tls
