// The node's TLS settings and HTTP client options for talking to the control
// server: the server name from node.control_url, TLS 1.2 or newer, and the
// roots of control_ca_file alone when one is set. The control server proves
// its identity with the pinned control key, so nothing is pinned here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/client.h"

namespace qv::node {

struct controlTLS {
  std::string serverName;
  // The PEM text of control_ca_file, or empty for the system's roots.
  std::string caPEM;
};

// "node: control_url: %w", "node: control_ca_file: %w",
// "node: control_ca_file %s contains no PEM certificate".
Result<controlTLS> controlTLSConfig(std::string_view control_url, const std::string& ca_file);

// The client options of the node's requests to the control server: dial and
// TLS handshake within 15 s each, redirects never followed (a 3xx is the
// answer), no address guard.
platform::http::ClientOptions controlClientOptions(const controlTLS& tls,
                                                   std::string user_agent);

}  // namespace qv::node
