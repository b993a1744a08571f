/*
 * Wraps OpenSSL to turn a P-256 key into signatures, key texts, certificate requests and challenge
 * certificates. Generate and FromPEM both end in init, which caches the public half as JWK text;
 * Thumbprint hashes that text, while Sign and MakeCSR use the private key itself.
 * MakeALPNCertificate makes a key of its own and hands it back with the certificate. OpenSSL
 * objects other than the key are freed by hand, so the builders carry a failure in err past the
 * frees before returning it.
 */
#include "internal/platform/acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qv::platform::acme {
namespace {

// The header keeps the key as a void pointer, free of OpenSSL types. This casts it back and takes
// no reference, so the shared_ptr must outlive the use.
EVP_PKEY* P(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

std::string bioString(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminator: copy by length, and
  // before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::shared_ptr<void> newP256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return nullptr;
  // A shared_ptr<void> needs this deleter to release the key with its last copy.
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

Result<std::string> pkcs8PEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_secmem());
  if (b == nullptr) b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the PEM holds the key unencrypted. BIO_free accepts
  // the null of a failed BIO_new.
  if (b == nullptr || PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(b);
    return Error::New("acme: encoding key failed");
  }
  std::string out = bioString(b);
  BIO_free(b);  // secure-memory BIOs cleanse on free
  return out;
}

}  // namespace

std::string Base64URL(std::string_view data) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast matters where char is signed: a byte from 0x80 up would turn negative and spill ones
  // over its neighbours in v.
  auto byte = [&](size_t j) { return static_cast<unsigned char>(data[j]); };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlpha[v >> 18 & 63];
    out += kAlpha[v >> 12 & 63];
    out += kAlpha[v >> 6 & 63];
    out += kAlpha[v & 63];
  }
  // Leftover bytes are written without '=' padding: one gives two characters, two give three. The
  // single byte 0x66 splits into 25 and 32, hence "Zg"; a 32-byte digest gives 40 characters plus
  // 3.
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlpha[v >> 18 & 63];
    out += kAlpha[v >> 12 & 63];
  } else if (data.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlpha[v >> 18 & 63];
    out += kAlpha[v >> 12 & 63];
    out += kAlpha[v >> 6 & 63];
  }
  return out;
}

// Gives the 32 raw bytes, not hex, so the result may contain zero bytes.
std::string SHA256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<AccountKey> AccountKey::Generate() {
  AccountKey k;
  k.pkey_ = newP256();
  if (!k.pkey_) return Error::New("acme: generating a P-256 key failed");
  QV_RETURN_IF_ERROR(k.init());
  return k;
}

Result<AccountKey> AccountKey::FromPEM(std::string_view pem) {
  // The BIO reads pem in place without a copy.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* raw = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (raw == nullptr) return Error::New("acme: unreadable account key");
  AccountKey k;
  // Ownership passes to k before the group check, so the early return below also frees the key.
  k.pkey_ = std::shared_ptr<void>(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  char group[32] = {};
  size_t glen = 0;
  // The key type is tested first, since only an EC key has a group to read. prime256v1 is
  // OpenSSL's name for P-256; init and Sign rely on this check for their 32-byte widths.
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &glen) != 1 ||
      std::string_view(group) != "prime256v1") {
    return Error::New("acme: account key is not a P-256 key");
  }
  QV_RETURN_IF_ERROR(k.init());
  return k;
}

Error AccountKey::init() {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(P(pkey_), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(P(pkey_), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // One coordinate may have been allocated before the other failed; BN_free ignores a null.
    BN_free(x);
    BN_free(y);
    return Error::New("acme: reading the public key failed");
  }
  unsigned char xb[32], yb[32];
  // Pads on the left to the full 32 bytes. A coordinate that happens to start with a zero byte
  // would otherwise shrink to 31 and give a different JWK and thumbprint.
  BN_bn2binpad(x, xb, 32);
  BN_bn2binpad(y, yb, 32);
  BN_free(x);
  BN_free(y);
  // Thumbprint hashes these exact bytes, so even an added space would change the digest and no
  // longer match the one a CA computes.
  jwk_ = R"({"crv":"P-256","kty":"EC","x":")" +
         Base64URL(std::string_view(reinterpret_cast<char*>(xb), 32)) + R"(","y":")" +
         Base64URL(std::string_view(reinterpret_cast<char*>(yb), 32)) + R"("})";
  return {};
}

Result<std::string> AccountKey::PEM() const { return pkcs8PEM(P(pkey_)); }

std::string AccountKey::Thumbprint() const { return Base64URL(SHA256(jwk_)); }

Result<std::string> AccountKey::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  // The call with a null buffer only asks for the largest possible signature size.
  bool ok = md != nullptr &&
            EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, P(pkey_)) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // DER drops leading zeros of r and s, so the signature can be shorter than the size first
    // reported; len now holds the real one.
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Error::New("acme: signing failed");
  // The DER ECDSA-Sig-Value becomes the fixed-width r‖s that JWS wants.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Parsing advances p, which is why it is a separate pointer.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return Error::New("acme: unreadable signature");
  std::string out(64, '\0');
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded on the left. Both numbers still belong
  // to sig, so they are copied out before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

namespace {

// Serves both builders: with exts the extension joins a request's list, without it goes straight
// into cert. Two names become "DNS:a.test,DNS:b.test".
Error addSAN(X509V3_CTX* v3, STACK_OF(X509_EXTENSION) * exts, X509* cert,
             const std::vector<std::string>& names) {
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += "DNS:" + n;
  }
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return Error::New("acme: building the subjectAltName failed");
  if (exts != nullptr) {
    // The list now owns ext, and MakeCSR frees it with the list. X509_add_ext below stores a copy
    // instead, so there ext is freed at once.
    sk_X509_EXTENSION_push(exts, ext);
  } else {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  return {};
}

}  // namespace

Result<std::string> MakeCSR(const AccountKey& key, const std::vector<std::string>& names) {
  if (names.empty()) return Error::New("acme: a certificate needs at least one name");
  X509_REQ* req = X509_REQ_new();
  X509_NAME* subj = X509_REQ_get_subject_name(req);
  // X.509 limits a common name to 64 characters; a longer first name appears in the SAN alone.
  if (names[0].size() <= 64) {
    X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
  }
  X509_REQ_set_pubkey(req, static_cast<EVP_PKEY*>(key.pkey()));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, nullptr, nullptr, req, nullptr, 0);
  Error err = addSAN(&v3, exts, nullptr, names);
  std::string der;
  // The extensions go in before signing because the signature covers them. X509_REQ_sign returns
  // the signature's length, so success is any value above zero.
  if (!err && (X509_REQ_add_extensions(req, exts) != 1 ||
               X509_REQ_sign(req, static_cast<EVP_PKEY*>(key.pkey()), EVP_sha256()) <= 0)) {
    err = Error::New("acme: signing the certificate request failed");
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!err) {
    // The first call measures and the second writes. The second also moves p past the end, so p
    // must be a throwaway copy of the buffer's address.
    int n = i2d_X509_REQ(req, nullptr);
    der.resize(n > 0 ? n : 0);
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509_REQ(req, &p);
  }
  X509_REQ_free(req);
  if (err) return err;
  return der;
}

Result<std::pair<std::string, std::string>> MakeALPNCertificate(std::string_view name,
                                                                std::string_view key_auth) {
  auto key = AccountKey::Generate();
  if (!key.ok()) return key.error();
  // Borrowed from key, which has to stay alive until the certificate is signed and its PEM
  // written.
  EVP_PKEY* pk = static_cast<EVP_PKEY*>(key->pkey());
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 DER bytes; a set bit would need a leading zero
  // byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour back keeps the certificate valid for a verifier whose clock is behind by less
  // than that.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, pk);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  Error err = addSAN(&v3, nullptr, cert, {std::string(name)});
  if (!err) {
    // id-pe-acmeIdentifier: an OCTET STRING of the SHA-256 digest, critical.
    std::string digest = SHA256(key_auth);
    // 0x04 is the DER tag of an OCTET STRING and 0x20 its length, 32. These 34 bytes become the
    // content of the extension's own OCTET STRING, so the digest ends up wrapped twice, as RFC
    // 8737 requires.
    std::string inner = std::string("\x04\x20", 2) + digest;
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()),
                          static_cast<int>(inner.size()));
    // The 1 marks the extension critical. OpenSSL copies at both steps, so ext, value and oid are
    // all still freed here.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
      err = Error::New("acme: building the acmeIdentifier extension failed");
    }
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  // Signed last, since a field changed afterwards would invalidate the signature.
  if (!err && X509_sign(cert, pk, EVP_sha256()) <= 0) {
    err = Error::New("acme: signing the challenge certificate failed");
  }
  std::string cert_pem;
  if (!err) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    cert_pem = bioString(b);
    BIO_free(b);
  }
  X509_free(cert);
  if (err) return err;
  auto key_pem = key->PEM();
  if (!key_pem.ok()) return key_pem.error();
  return std::make_pair(std::move(cert_pem), std::move(*key_pem));
}

}  // namespace qv::platform::acme
