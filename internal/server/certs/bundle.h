// Certificate bundles of tunnel domains: the record a certificate travels in
// (chain and key in PEM, expiry, issuer, serial, leaf digest) and the strict
// checks that turn uploaded PEM text into one, each refusal a sentence for
// the person who uploaded it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/tls/tls.h"

typedef struct x509_st X509;

namespace qv::certs {

// "invalid certificate": wrapped by every refusal of a bundle.
extern const Error ErrInvalidCertificate;

struct DomainBundle {
  std::string CertPEM;  // the chain, leaf first, each written again as a CERTIFICATE block
  std::string KeyPEM;   // the key's PEM, trimmed, one line feed appended
  Time NotAfter;
  std::string Issuer;
  std::string Serial;
  std::string LeafSHA256;  // 32 bytes
  bool Revoked = false;
};

// Checks that chain and key form a usable certificate for the domain and its
// wildcard.
Result<DomainBundle> ParseBundle(std::string_view domain, std::string_view cert_pem,
                                 std::string_view key_pem);
// ParseBundle plus the rules of an uploaded certificate (order, key
// strength, exactly D and *.D, time left). A zero now is the clock's.
Result<DomainBundle> ValidateManualCertificate(std::string_view domain, std::string_view cert_pem,
                                               std::string_view key_pem, Time now = {});

// Lower-case hexadecimal, no leading zeros; empty for an absent certificate.
std::string CertSerial(const X509* cert);
// The issuer's organisation and common name for display.
std::string IssuerName(const X509* cert);

// The parsed form beside the bundle: the served certificate and the chain.
struct parsedBundle {
  DomainBundle bundle;
  platform::tls::CertificatePtr cert;
  std::vector<std::shared_ptr<X509>> chain;  // leaf first
};
Result<parsedBundle> parseBundle(std::string_view domain, std::string_view cert_pem,
                                 std::string_view key_pem);
Result<std::vector<std::shared_ptr<X509>>> parseChain(std::string_view cert_pem);

// A domain's normalised name, or "certs: invalid domain %q", "certs: %s is
// an IP address, not a domain" or "certs: %q is not a fully qualified domain
// name".
Result<std::string> normalizeDomain(std::string_view raw);

// One PEM block as our scanner reads it.
struct PEMBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string der;
};
// The next block of text from pos on (text before it skipped); pos moves past
// it. Nothing when there is no further "-----BEGIN " line; an error for a
// block that is cut short or whose body is not base64.
Result<std::optional<PEMBlock>> nextPEMBlock(std::string_view text, size_t& pos);

}  // namespace qv::certs
