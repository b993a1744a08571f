#include "internal/server/clusterproto/auth.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/clusterproto/detail.h"

namespace qv::clusterproto {

const Error ErrNotPKCS8 = Error::New("x509: malformed PKCS#8 private key");
const Error ErrNotEd25519 = Error::New("clusterproto: not an Ed25519 private key");

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using detail::OpenSSLReason;
using detail::PkeyPtr;

Result<PrivateKey> FromPkey(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return ErrNotEd25519;
  PrivateKey out{};
  size_t seed_len = 32, pub_len = 32;
  if (EVP_PKEY_get_raw_private_key(pkey, out.data(), &seed_len) != 1 || seed_len != 32 ||
      EVP_PKEY_get_raw_public_key(pkey, out.data() + 32, &pub_len) != 1 || pub_len != 32) {
    SecureWipe(out);
    return ErrNotEd25519;
  }
  return out;
}

}  // namespace

PublicKey PublicOf(const PrivateKey& key) {
  PublicKey pub;
  std::memcpy(pub.data(), key.data() + 32, 32);
  return pub;
}

Result<PrivateKey> GenerateKey() {
  uint8_t seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) {
    return Errorf("crypto/rand: {}", OpenSSLReason());
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
  SecureWipe(seed, sizeof seed);
  if (!pkey) return Errorf("ed25519: {}", OpenSSLReason());
  return FromPkey(pkey.get());
}

std::string KeyID(const PublicKey& pub) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), digest);
  return HexEncode(digest, 8);
}

std::string FormatPublicKey(const PublicKey& pub) {
  return std::string(kPublicKeyPrefix) +
         base64::Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()),
                        base64::kRawURL);
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::string t = std::string(qv::TrimSpace(text));
  if (std::string_view(t).substr(0, kPublicKeyPrefix.size()) != kPublicKeyPrefix) {
    return Errorf("clusterproto: public key must start with {}", Quote(kPublicKeyPrefix));
  }
  auto raw = base64::Decode(std::string_view(t).substr(kPublicKeyPrefix.size()), base64::kRawURL,
                            base64::Strictness::kLenient);
  if (!raw || raw->size() != 32) {
    return Error::New("clusterproto: public key must be 32 bytes of unpadded base64url");
  }
  PublicKey pub;
  std::memcpy(pub.data(), raw->data(), 32);
  return pub;
}

std::string PEMBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

bool DecodePEM(std::string_view text, PEMBlock& out) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  out.type = name;
  out.headers.clear();
  std::string_view h(header);
  while (!h.empty()) {
    size_t nl = h.find('\n');
    std::string_view line = h.substr(0, nl);
    h = nl == std::string_view::npos ? std::string_view() : h.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(qv::TrimSpace(line.substr(0, colon))),
                             std::string(qv::TrimSpace(line.substr(colon + 1))));
  }
  out.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  SecureWipe(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

std::string EncodePEM(const PEMBlock& block) {
  std::string header;
  for (const auto& [k, v] : block.headers) header += k + ": " + v + "\n";
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), block.type.c_str(), header.c_str(),
                reinterpret_cast<const unsigned char*>(block.bytes.data()),
                static_cast<long>(block.bytes.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  std::string out(p, static_cast<size_t>(n));
  SecureWipe(p, static_cast<size_t>(n));
  return out;
}

Result<std::string> MarshalPKCS8(const PrivateKey& key) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  if (!pkey) return Errorf("ed25519: {}", OpenSSLReason());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(pkey.get()));
  if (!p8) return Errorf("x509: {}", OpenSSLReason());
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return Errorf("x509: {}", OpenSSLReason());
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

Result<PrivateKey> ParsePKCS8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) {
    ERR_clear_error();
    return ErrNotPKCS8;
  }
  PkeyPtr pkey(EVP_PKCS82PKEY(p8.get()));
  if (!pkey) {
    ERR_clear_error();
    // A well-formed PKCS#8 structure of an algorithm OpenSSL cannot load is
    // still not an Ed25519 key.
    return ErrNotEd25519;
  }
  return FromPkey(pkey.get());
}

Result<std::string> MarshalPrivateKey(const PrivateKey& key) {
  auto der = MarshalPKCS8(key);
  if (!der.ok()) return Wrap(der.error(), "clusterproto");
  PEMBlock block{"PRIVATE KEY", {}, std::move(*der)};
  std::string pem = EncodePEM(block);
  SecureWipe(block.bytes.data(), block.bytes.size());
  return pem;
}

Result<PrivateKey> ParsePrivateKey(std::string_view pem) {
  PEMBlock block;
  if (!DecodePEM(pem, block) || block.type != "PRIVATE KEY") {
    return Error::New("clusterproto: no PKCS#8 PRIVATE KEY block");
  }
  auto key = ParsePKCS8(block.bytes);
  SecureWipe(block.bytes.data(), block.bytes.size());
  if (!key.ok()) {
    if (Is(key.error(), ErrNotEd25519)) return key.error();
    return Wrap(key.error(), "clusterproto");
  }
  return key;
}

}  // namespace qv::clusterproto
