// The per-tunnel-domain certificates that the certificate manager serves
// beside its own: the seam between the manager and the tunnel-domain
// certificate state, which lives in its own files. Until that state is
// given, the manager serves no tunnel-domain certificate (noDomainCertificates).
#pragma once

#include <memory>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/tls/tls.h"

namespace qv::certs {

class DomainCertificates {
 public:
  virtual ~DomainCertificates() = default;
  // The certificate served for the hosts of a tunnel domain (its normalised
  // name), or nullptr while it has none. Called on handshakes: no waits.
  virtual platform::tls::CertificatePtr serving(const std::string& domain) const = 0;
  // Ends its maintenance; every wait ends with ctx.
  virtual void close(const Context& ctx) = 0;
};

// Holds no tunnel-domain certificate.
class noDomainCertificates final : public DomainCertificates {
 public:
  platform::tls::CertificatePtr serving(const std::string&) const override { return nullptr; }
  void close(const Context&) override {}
};

}  // namespace qv::certs
