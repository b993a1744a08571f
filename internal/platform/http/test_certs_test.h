// Test certificates made with OpenSSL at test time: a CA and leaves signed
// by it for the names a test needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace qv::platform::http::testing {

// Builds P-256 keys and X.509 certificates in memory and hands them out both as OpenSSL handles
// and as PEM text. MakeCert is called first without an issuer for the CA, then with that CA for
// each leaf. The raw pointers are views of what the shared owners hold, so they stay valid as long
// as some copy of the KeyCert lives.
struct KeyCert {
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<EVP_PKEY> key_owner;
  std::shared_ptr<X509> cert_owner;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

inline std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // Copied by length before the BIO is freed, as p points into the BIO's own memory.
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// issuer == nullptr makes a self-signed CA.
inline KeyCert MakeCert(const std::string& cn, const std::vector<std::string>& dns,
                        const KeyCert* issuer) {
  KeyCert kc;
  kc.key = EVP_EC_gen("P-256");
  kc.key_owner.reset(kc.key, EVP_PKEY_free);
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, kc.key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& v) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  if (!issuer) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    std::string san;
    // Names "a" and "b" give "DNS:a,DNS:b".
    for (const auto& d : dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    if (!san.empty()) add(NID_subject_alt_name, san);
    add(NID_ext_key_usage, "serverAuth");
  }
  // Comes last, because the signature covers the names, dates, key and extensions set above.
  X509_sign(x, issuer ? issuer->key : kc.key, EVP_sha256());
  kc.cert = x;
  kc.cert_owner.reset(x, X509_free);
  kc.cert_pem = ToPEM(x);
  kc.key_pem = KeyPEM(kc.key);
  return kc;
}

}  // namespace qv::platform::http::testing
