// The DNS-01 side of certificates through Cloudflare: TXT values put at
// "_acme-challenge.<name>" and taken away again, with the same client as the
// tunnel domains' records. The certificate manager receives it as the ACME
// client's DNS provider (the platform wildcard) and as a factory per token
// (each tunnel domain's own).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/acme/acme.h"
#include "internal/server/domainops/cloudflare.h"

namespace qv::domainops {

// `base` as for cfClient (empty: Cloudflare's own); `http` empty: the default
// client. The token is overwritten when the provider goes.
std::shared_ptr<platform::acme::DNSProvider> NewCloudflareDNSProvider(
    std::shared_ptr<HTTPDoer> http, std::string token, std::string base = {});

}  // namespace qv::domainops
