/*
 * Derives TLS 1.3 keys and exported keying material, and encrypts or decrypts records in place
 * with them. Every derivation runs through ExpandLabel, HKDFExpand and HMACOf, using the
 * algorithms SuiteOf finds for a suite code. A RecordProtection serves one direction: Init stores
 * the traffic secret, Key turns it into key and iv, and Seal or Open then uses them with a
 * sequence number that moves on by one per record. Init has to succeed before the first record,
 * and both ends must process records in the same order, since the number is not taken from the
 * record but enters its nonce. Update replaces the secret and starts the numbering again.
 */
#include "internal/platform/tls/record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal/platform/memory/wipe.h"

namespace qv::platform::tls {

namespace {

// Algorithms are fetched once: an implicit fetch on every use costs more
// than a small record's whole protection.
struct Suite {
  std::uint16_t code;
  std::size_t key_len;
  std::size_t hash_len;
  EVP_MD* md;
  EVP_CIPHER* cipher;
  // Hash(""), which an export hashes once or twice (its label's step, and
  // its context when it has none): made once with the hash.
  unsigned char empty_hash[64];
  // When false, Digest computes the hash of empty input on each call instead of copying the stored
  // one.
  bool empty_hash_ok;
};

// The table is built on the first call, which C++ makes safe against concurrent first callers, and
// stays for the life of the process, so the returned pointer never dangles. Null means an unknown
// code or an algorithm the library could not fetch; callers treat both as an unsupported suite.
const Suite* SuiteOf(std::uint16_t code) {
  static const Suite* table = [] {
    static Suite s[3] = {
        {kTLSAES128GCMSHA256, 16, 32, EVP_MD_fetch(nullptr, "SHA256", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), {}, false},
        {kTLSAES256GCMSHA384, 32, 48, EVP_MD_fetch(nullptr, "SHA384", nullptr),
         EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), {}, false},
        {kTLSChaCha20Poly1305SHA256, 32, 32, EVP_MD_fetch(nullptr, "SHA256", nullptr),
         EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), {}, false},
    };
    for (Suite& x : s) {
      unsigned int n = 0;
      x.empty_hash_ok = x.md && EVP_Digest("", 0, x.empty_hash, &n, x.md, nullptr) == 1 &&
                        n == x.hash_len;
    }
    return s;
  }();
  for (int i = 0; i < 3; ++i) {
    if (table[i].code == code) return table[i].md && table[i].cipher ? &table[i] : nullptr;
  }
  return nullptr;
}

// HMAC (RFC 2104) with the suite's fetched hash: the one-shot HMAC() would
// fetch the MAC and the hash by name on every call, a switch's largest
// cost. out: hash_len bytes.
bool HMACOf(const Suite& s, const unsigned char* key, std::size_t key_len,
            const unsigned char* data, std::size_t n, unsigned char* out) {
  struct Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
  };
  // One digest context per thread spares an allocation per HMAC and needs no lock. If its
  // allocation failed, HMACOf returns false on that thread from then on.
  thread_local Ctx c;
  EVP_MD_CTX* md = c.md;
  if (!md) return false;
  // 64 bytes for SHA-256 and 128 for SHA-384, which is what k and pad are sized for.
  const std::size_t block = static_cast<std::size_t>(EVP_MD_get_block_size(s.md));
  unsigned char k[128] = {}, pad[128], inner[64];
  unsigned int len = 0;
  bool ok = block <= sizeof k;
  // HMAC hashes a key longer than a block first; a shorter one is copied and keeps the zeros of k
  // as its padding. The 32 and 48 byte traffic secrets take the second way.
  if (ok && key_len > block) {
    ok = EVP_DigestInit_ex(md, s.md, nullptr) == 1 && EVP_DigestUpdate(md, key, key_len) == 1 &&
         EVP_DigestFinal_ex(md, k, &len) == 1;
  } else if (ok) {
    std::memcpy(k, key, key_len);
  }
  if (ok) {
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
    ok = EVP_DigestInit_ex(md, s.md, nullptr) == 1 && EVP_DigestUpdate(md, pad, block) == 1 &&
         EVP_DigestUpdate(md, data, n) == 1 && EVP_DigestFinal_ex(md, inner, &len) == 1;
  }
  if (ok) {
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
    ok = EVP_DigestInit_ex(md, s.md, nullptr) == 1 && EVP_DigestUpdate(md, pad, block) == 1 &&
         EVP_DigestUpdate(md, inner, s.hash_len) == 1 && EVP_DigestFinal_ex(md, out, &len) == 1 &&
         len == s.hash_len;
  }
  // Reached on failure too, as the steps above clear ok rather than return: k and pad would give
  // the key away.
  SecureWipe(k, sizeof k);
  SecureWipe(pad, sizeof pad);
  SecureWipe(inner, sizeof inner);
  // The digest's state now holds this HMAC's output (the last block of a
  // derived key or exporter): the reset wipes it (OpenSSL frees digest
  // states with a clearing free); the next use sets one up again.
  EVP_MD_CTX_reset(md);
  return ok;
}

// HKDF-Expand (RFC 5869) of prk into out[0, len).
bool HKDFExpand(const Suite& s, const unsigned char* prk, std::size_t prk_len,
                const unsigned char* info, std::size_t info_len, unsigned char* out,
                std::size_t len) {
  // The block counter is a single byte, hence 255 blocks at most; the bound on info_len keeps the
  // memcpy below inside t.
  if (len > 255 * s.hash_len || info_len > 1024) return false;
  unsigned char t[64 + 1024 + 1];
  unsigned char block[64];
  std::size_t prev = 0, done = 0;
  bool ok = true;
  // With a 32-byte hash and len 80, three rounds copy 32, 32 and 16 bytes. In the first one prev
  // is 0, so the still unset block is not read.
  for (unsigned counter = 1; done < len; ++counter) {
    // T(i) = HMAC(prk, T(i-1) || info || i)
    std::memcpy(t, block, prev);
    std::memcpy(t + prev, info, info_len);
    t[prev + info_len] = static_cast<unsigned char>(counter);
    if (!HMACOf(s, prk, prk_len, t, prev + info_len + 1, block)) {
      ok = false;
      break;
    }
    std::size_t n = s.hash_len;
    std::size_t k = std::min<std::size_t>(n, len - done);
    std::memcpy(out + done, block, k);
    done += k;
    prev = n;
  }
  SecureWipe(t, sizeof t);
  SecureWipe(block, sizeof block);
  return ok;
}

// HKDF-Expand-Label (RFC 8446 section 7.1): the info is
// uint16 length || opaque label<7..255> ("tls13 " + label) || opaque context<0..255>.
bool ExpandLabel(const Suite& s, const unsigned char* secret, std::size_t secret_len,
                 std::string_view label, const unsigned char* context, std::size_t context_len,
                 unsigned char* out, std::size_t len) {
  static constexpr std::string_view kPrefix = "tls13 ";
  if (kPrefix.size() + label.size() > 255 || context_len > 255 || len > 0xffff) return false;
  // Room for the largest label and context the check above lets through. For the label "key", a
  // 16-byte output and no context, the bytes are 00 10, 09, "tls13 key", 00: 13 in all.
  unsigned char info[2 + 1 + 255 + 1 + 255];
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(len >> 8);
  info[n++] = static_cast<unsigned char>(len);
  info[n++] = static_cast<unsigned char>(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<unsigned char>(context_len);
  if (context_len) std::memcpy(info + n, context, context_len);
  n += context_len;
  return HKDFExpand(s, secret, secret_len, info, n, out, len);
}

bool Digest(const Suite& s, std::string_view data, unsigned char* out) {
  if (data.empty() && s.empty_hash_ok) {
    std::memcpy(out, s.empty_hash, s.hash_len);
    return true;
  }
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out, &n, s.md, nullptr) == 1 && n == s.hash_len;
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

bool TLS13SuiteSupported(std::uint16_t suite) { return SuiteOf(suite) != nullptr; }

// 0 stands for an unsupported suite; OpenSSLEngine::TakeOver relies on that to leave such a
// connection with OpenSSL.
std::size_t TLS13HashLen(std::uint16_t suite) {
  const Suite* s = SuiteOf(suite);
  return s ? s->hash_len : 0;
}

Result<std::string> HKDFExpandLabel(std::uint16_t suite, std::string_view secret,
                                    std::string_view label, std::string_view context,
                                    std::size_t length) {
  const Suite* s = SuiteOf(suite);
  if (!s) return Error::New("tls: unsupported cipher suite");
  // HKDF makes at most 255 blocks: a longer output is refused before any
  // room is taken for it.
  if (length > 255 * s->hash_len) return Error::New("tls: key derivation: output too long");
  std::string out(length, '\0');
  if (!ExpandLabel(*s, U(secret), secret.size(), label, U(context), context.size(),
                   reinterpret_cast<unsigned char*>(out.data()), length)) {
    SecureWipe(out);
    return Error::New("tls: key derivation failed");
  }
  return out;
}

Result<std::string> TLS13ExportKeyingMaterial(std::uint16_t suite, std::string_view exporter_secret,
                                              std::string_view label,
                                              std::optional<std::string_view> context,
                                              std::size_t length) {
  const Suite* s = SuiteOf(suite);
  if (!s) return Error::New("tls: unsupported cipher suite");
  if (exporter_secret.size() != s->hash_len) return Error::New("tls: no exporter secret");
  if (length > 255 * s->hash_len) {
    return Error::New("tls: export keying material: output too long");
  }
  // Derive-Secret(exporter_secret, label, "") =
  //   HKDF-Expand-Label(exporter_secret, label, Hash(""), hash_len)
  unsigned char empty_hash[64], derived[64], context_hash[64];
  std::string out(length, '\0');
  bool ok = Digest(*s, "", empty_hash) &&
            ExpandLabel(*s, U(exporter_secret), exporter_secret.size(), label, empty_hash,
                        s->hash_len, derived, s->hash_len) &&
            Digest(*s, context.value_or(std::string_view()), context_hash) &&
            ExpandLabel(*s, derived, s->hash_len, "exporter", context_hash, s->hash_len,
                        reinterpret_cast<unsigned char*>(out.data()), length);
  SecureWipe(derived, sizeof derived);
  if (!ok) {
    SecureWipe(out);
    return Error::New("tls: export keying material: key derivation failed");
  }
  return out;
}

RecordProtection::~RecordProtection() {
  Drop();
  SecureWipe(secret_, sizeof secret_);
  SecureWipe(key_, sizeof key_);
  SecureWipe(iv_, sizeof iv_);
}

namespace {
// Only a count, with no other data published through it, so relaxed ordering is enough.
std::atomic<long> contexts_held{0};
}  // namespace

long TLSRecordContextsHeld() { return contexts_held.load(std::memory_order_relaxed); }

// Frees the cipher context alone. The key, iv and sequence number stay, so Ensure can build a new
// context later and the record numbering carries on.
void RecordProtection::Drop() {
  if (ctx_) {
    EVP_CIPHER_CTX_free(ctx_);
    contexts_held.fetch_sub(1, std::memory_order_relaxed);
  }
  ctx_ = nullptr;
}

// Returns at once while a context exists, without looking at key_: whoever changes the key has to
// call Drop first.
bool RecordProtection::Ensure() {
  if (ctx_) return true;
  const Suite* s = SuiteOf(suite_);
  if (!s) return false;
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_) contexts_held.fetch_add(1, std::memory_order_relaxed);
  // Keyed once per secret; each record then only sets its nonce.
  if (ctx_ && EVP_CipherInit_ex(ctx_, s->cipher, nullptr, key_, nullptr, seal_ ? 1 : 0) == 1) {
    return true;
  }
  Drop();
  return false;
}

Error RecordProtection::Init(std::uint16_t suite, std::string_view secret, bool seal,
                             std::uint64_t seq) {
  const Suite* s = SuiteOf(suite);
  if (!s) return Error::New("tls: unsupported cipher suite");
  if (secret.size() != s->hash_len) return Error::New("tls: traffic secret of the wrong length");
  suite_ = suite;
  seal_ = seal;
  // Stored before Key runs, since Key derives from secret_ and not from an argument.
  std::memcpy(secret_, secret.data(), secret.size());
  if (Error e = Key()) return e;
  seq_ = seq;
  return Error();
}

Error RecordProtection::Update() {
  const Suite* s = SuiteOf(suite_);
  if (!s) return Error::New("tls: unsupported cipher suite");
  // Derived into a buffer of its own, so a failed derivation leaves the current secret, keys and
  // sequence number as they were.
  unsigned char next[48];
  if (!ExpandLabel(*s, secret_, s->hash_len, "traffic upd", nullptr, 0, next, s->hash_len)) {
    SecureWipe(next, sizeof next);
    return Error::New("tls: key update: key derivation failed");
  }
  std::memcpy(secret_, next, s->hash_len);
  SecureWipe(next, sizeof next);
  if (Error e = Key()) return e;
  // Numbering restarts at 0 with each new key, as TLS 1.3 requires; the peer does the same.
  seq_ = 0;
  return Error();
}

// Init and Update have checked the suite before they call this, so the lookup is not tested again.
Error RecordProtection::Key() {
  const Suite* s = SuiteOf(suite_);
  // Without this, Ensure would find the old context and keep working with the previous key.
  Drop();
  bool ok = ExpandLabel(*s, secret_, s->hash_len, "key", nullptr, 0, key_, s->key_len) &&
            ExpandLabel(*s, secret_, s->hash_len, "iv", nullptr, 0, iv_, sizeof iv_) && Ensure();
  if (!ok) return Error::New("tls: traffic keys: key derivation failed");
  return Error();
}

// nonce = iv XOR the 64-bit sequence number, big-endian, left-padded.
void RecordProtection::Nonce(unsigned char* out) const {
  std::memcpy(out, iv_, sizeof iv_);
  // With seq_ 0x0102, out[11] is XORed with 02 and out[10] with 01; the first four bytes of the iv
  // are never changed.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq_ >> (8 * i));
}

// rec holds room for the header, then inner_len bytes of plaintext including the content type byte
// (the + 1 in the limit), then room for the tag. Returns the size of the whole record, or 0 on
// failure.
std::size_t RecordProtection::Seal(unsigned char* rec, std::size_t inner_len) {
  if (Exhausted() || inner_len > kMaxRecordPlain + 1 || !Ensure()) return 0;
  std::size_t body = inner_len + kRecordTag;
  rec[0] = 23;  // application_data: every protected record looks like one
  rec[1] = 3;
  rec[2] = 3;
  // The length counts the tag: 1000 inner bytes and a 16-byte tag make 1016, written as 03 F8. It
  // has to be in place before the encryption, which authenticates the header.
  rec[3] = static_cast<unsigned char>(body >> 8);
  rec[4] = static_cast<unsigned char>(body);
  unsigned char nonce[12];
  Nonce(nonce);
  unsigned char* p = rec + kRecordHeader;
  int n = 0, f = 0;
  // The null cipher and key and the -1 keep what Ensure set up and change only the nonce. The
  // update without an output buffer feeds the header as additional data.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, rec, kRecordHeader) == 1 &&
            EVP_CipherUpdate(ctx_, p, &n, p, static_cast<int>(inner_len)) == 1 &&
            EVP_CipherFinal_ex(ctx_, p + n, &f) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kRecordTag, p + inner_len) == 1;
  if (!ok) return 0;
  // Moves on only after a complete record, so the next one gets a different nonce.
  ++seq_;
  return kRecordHeader + body;
}

// Decrypts in place and returns the inner length, content type and padding included, or -1. At
// least one byte must remain beside the tag, so a success is never 0.
long RecordProtection::Open(unsigned char* rec, std::size_t body_len) {
  if (Exhausted() || body_len < kRecordTag + 1 || body_len > kMaxRecordBody || !Ensure()) return -1;
  std::size_t inner = body_len - kRecordTag;
  unsigned char nonce[12];
  Nonce(nonce);
  unsigned char* p = rec + kRecordHeader;
  int n = 0, f = 0;
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kRecordTag, p + inner) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, rec, kRecordHeader) == 1 &&
            EVP_CipherUpdate(ctx_, p, &n, p, static_cast<int>(inner)) == 1 &&
            EVP_CipherFinal_ex(ctx_, p + n, &f) == 1;
  if (!ok) return -1;
  ++seq_;
  return static_cast<long>(inner);
}

}  // namespace qv::platform::tls
