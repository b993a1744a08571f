/*
 * Prepares and runs HTTP requests to the control server. controlTLSConfig checks the URL and loads
 * an optional CA file, controlClientOptions turns the result into client settings, and
 * controlFetch streams a response through a client that the caller supplies.
 */
#include "internal/server/node/control_client.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/config/internal.h"
#include "internal/server/node/files.h"

namespace qv::node {

namespace {

// Parsing stops at the first certificate, so later ones in the file are not checked. A file with
// only a private key gives false.
bool HasPEMCertificate(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (b == nullptr) return false;
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  bool ok = x != nullptr;
  X509_free(x);
  BIO_free(b);
  return ok;
}

}  // namespace

Result<controlTLS> controlTLSConfig(std::string_view control_url, const std::string& ca_file) {
  std::string raw(TrimSpace(control_url));
  auto u = config::internal::ParseURL(raw);
  if (!u) return Wrap(Errorf("parse {}: invalid URL", Quote(raw)), "node: control_url");
  controlTLS out;
  out.serverName = u->Hostname();
  // Without a CA file, caPEM stays empty and only the server name is set.
  if (ca_file.empty()) return out;
  int fd = ::open(ca_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrap(osError("open", ca_file, errno), "node: control_ca_file");
  // The error is held until the descriptor is closed, so a failed read does not leak it.
  Error e = readAll(fd, ca_file, out.caPEM);
  ::close(fd);
  if (e) return Wrap(e, "node: control_ca_file");
  if (!HasPEMCertificate(out.caPEM))
    return Errorf("node: control_ca_file {} contains no PEM certificate", ca_file);
  return out;
}

platform::http::ClientOptions controlClientOptions(const controlTLS& tls,
                                                   std::string user_agent) {
  platform::http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.tls_timeout = std::chrono::seconds(15);
  o.tls_minimum = platform::http::TLSMinimum::kTLS12;
  o.response_header_timeout = std::chrono::seconds(30);
  o.max_idle_per_host = 2;
  o.idle_timeout = std::chrono::seconds(30);
  o.http1_only = true;
  // A long download has no total limit here; connecting, TLS and the response header keep their
  // own.
  o.timeout = platform::http::ClientOptions::kNoLimit;
  o.follow_redirects = false;
  o.ca_pem = tls.caPEM;
  o.user_agent = std::move(user_agent);
  return o;
}

// Blocks the calling thread. A status other than 200 is returned as a value, not as an error, so
// callers must check it.
Result<int> controlFetch(const platform::http::Client& client, const Context& ctx,
                         const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::function<bool(std::string_view)>& sink) {
  platform::http::ClientRequest req;
  req.url = url;
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  // Only body bytes of a 200 response reach sink, so an error page cannot end up in the caller's
  // data.
  req.body_sink = [&sink](const platform::http::ClientResponse& head, std::string_view chunk) {
    return head.status == 200 && sink(chunk);
  };
  auto resp = client.DoBlocking(ctx, req);
  if (!resp.ok()) return resp.error();
  return resp->status;
}

}  // namespace qv::node
