// The cryptography of ACME: P-256 keys, JWS ES256 signatures (r‖s), the
// RFC 7638 thumbprint, CSRs and the RFC 8737 challenge certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::platform::acme {

std::string Base64URL(std::string_view data);
std::string SHA256(std::string_view data);

// A P-256 private key; copies share the key.
class AccountKey {
 public:
  static Result<AccountKey> Generate();
  // PKCS #8 or SEC 1 PEM of a P-256 key.
  static Result<AccountKey> FromPEM(std::string_view pem);
  // PKCS #8 PEM. The caller cleanses it after use.
  Result<std::string> PEM() const;
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: members in the order the
  // thumbprint needs, so the same text serves both.
  const std::string& JWK() const { return jwk_; }
  // RFC 7638: base64url(SHA-256(JWK)).
  std::string Thumbprint() const;
  // ES256 over data: the 64 bytes r‖s.
  Result<std::string> Sign(std::string_view data) const;
  void* pkey() const { return pkey_.get(); }  // EVP_PKEY*

 private:
  std::shared_ptr<void> pkey_;
  std::string jwk_;
  Error init();
};

// A DER certificate request for the names (SAN only, the first also as CN
// when it fits).
Result<std::string> MakeCSR(const AccountKey& key, const std::vector<std::string>& names);
// The TLS-ALPN-01 certificate of a name: self-signed by a fresh P-256 key,
// the name as its only SAN, and the critical acmeIdentifier extension holding
// SHA-256 of the key authorisation. Gives the certificate and key in PEM.
Result<std::pair<std::string, std::string>> MakeALPNCertificate(std::string_view name,
                                                                std::string_view key_auth);

}  // namespace qv::platform::acme
