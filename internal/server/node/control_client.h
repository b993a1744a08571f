// The node's TLS settings and HTTP client for talking to the control server:
// the server name from node.control_url, TLS 1.2 or newer, and the roots of
// control_ca_file alone when one is set. The control server proves its
// identity with the pinned control key, so nothing is pinned here. One
// client serves the channel's dial and the upgrader's binary download; it
// keeps up to two connections alive between calls.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The client options of the node's requests to the control server: dial
// within 15 s with TCP keep-alive every 30 s, TLS 1.2 or newer within 15 s,
// the answer's header within 30 s, at most 2 idle connections closed after
// 30 s unused, HTTP/1.1 only, redirects never followed (a 3xx is the
// answer), no address guard and no whole-call limit (the caller's context
// bounds a download).
platform::http::ClientOptions controlClientOptions(const controlTLS& tls,
                                                   std::string user_agent);

// A GET through the control client whose body, when the status is 200, goes
// to sink chunk by chunk as it arrives (a sink answering false stops the
// transfer); other answers' bodies are left unread. Returns the status, or
// the transport's error. Blocks its thread for the whole transfer: it runs
// on the transfer pool (the upgrader's background task).
Result<int> controlFetch(const platform::http::Client& client, const Context& ctx,
                         const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::function<bool(std::string_view)>& sink);

}  // namespace qv::node
