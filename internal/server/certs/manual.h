// Loading the manual certificate files (tls.cert_file, tls.key_file) as one
// certificate for serving.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tls/tls.h"

typedef struct x509_st X509;

namespace qv::certs {

struct loadedPair {
  platform::tls::CertificatePtr cert;
  std::shared_ptr<X509> leaf;
};

// The chain of the certificate file and the one private key of the key file
// (an "EC PARAMETERS" block before it, as openssl ecparam -genkey writes, is
// skipped), which must belong to the leaf.
// The DNS names, then the IP addresses; the subject's common name when
// there is neither.
std::vector<std::string> certNames(X509* cert);

Result<loadedPair> loadKeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace qv::certs
