// A certificate authority for tests, made in memory: signs requests and
// issues D and *.D certificates with chosen validity, so tests control the
// lifetimes they need under a fake clock.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "internal/platform/errors/time.h"

namespace qv::certs::testing {

// The constructor builds the root key and certificate once, and leaves are then signed with that
// key by two routes: SignCSR for a key the caller holds, and Issue for a key made here. Both call
// start for the common fields, add extensions and sign last, because the signature covers only
// what is already set. Each chain holds the leaf first and the root after it, and RootPEM gives
// the certificate a client has to trust.
class TestCA {
 public:
  TestCA() {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    // The root's dates are offsets from the system clock, one hour back and 3650 days ahead, while
    // leaf dates come from the caller. A fake clock set beyond that span lies outside the root's
    // own validity.
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600L * 24 * 3650);
    X509_NAME* n = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CA Root"), -1, -1, 0);
    // A root is its own issuer, so both names must match. This runs after the O and CN entries are
    // added because the name is copied as it stands.
    X509_set_issuer_name(cert_.get(), n);
    X509_set_pubkey(cert_.get(), key_.get());
    ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }

  std::string RootPEM() const { return pem(cert_.get()); }

  // The leaf for a request (DER) and the CA, in PEM; the names come from the
  // request's subjectAltName.
  std::string SignCSR(const std::string& der, Time not_before, Time not_after) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())), X509_REQ_free);
    if (!req) return "";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(X509_REQ_get_pubkey(req.get()),
                                                            EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    start(x.get(), pub.get(), not_before, not_after);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    // A request without extensions gives a null list, for which the count is -1, so the loop is
    // skipped. X509_add_ext stores a copy, which is why the list can be freed afterwards.
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_add_ext(x.get(), sk_X509_EXTENSION_value(exts, i), -1);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_sign(x.get(), key_.get(), EVP_sha256());
    return pem(x.get()) + RootPEM();
  }

  // A new key and a chain for exactly D and *.D.
  std::pair<std::string, std::string> Issue(const std::string& domain, Time not_before,
                                            Time not_after) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    start(x.get(), k.get(), not_before, not_after);
    ext(cert_.get(), x.get(), NID_subject_alt_name,
        ("DNS:" + domain + ",DNS:*." + domain).c_str());
    X509_sign(x.get(), key_.get(), EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    // With no cipher given, the key is written as unencrypted PKCS #8.
    PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string key(data, static_cast<size_t>(n));
    BIO_free(b);
    return {pem(x.get()) + RootPEM(), key};
  }

 private:
  static std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data pointer refers to the BIO's own buffer, so the text is copied out before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  static void ext(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX c;
    X509V3_set_ctx_nodb(&c);
    X509V3_set_ctx(&c, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &c, nid, value);
    X509_add_ext(subject, e, -1);
    X509_EXTENSION_free(e);
  }
  void start(X509* x, EVP_PKEY* pub, Time not_before, Time not_after) {
    X509_set_version(x, 2);
    // The root has serial 1 and leaves start at 0x1001, then 0x1002 and so on. The atomic counter
    // keeps them distinct even when tests issue from several threads.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1000 + serial_++);
    ASN1_TIME_set(X509_getm_notBefore(x), unix(not_before));
    ASN1_TIME_set(X509_getm_notAfter(x), unix(not_after));
    X509_set_issuer_name(x, X509_get_subject_name(cert_.get()));
    X509_set_pubkey(x, pub);
  }
  static time_t unix(Time t) { return static_cast<time_t>(t.Unix()); }

  struct keyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct certFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  std::unique_ptr<EVP_PKEY, keyFree> key_;
  std::unique_ptr<X509, certFree> cert_;
  std::atomic<long> serial_{1};
};

}  // namespace qv::certs::testing
