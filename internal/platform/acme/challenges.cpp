/*
 * Keeps the answers to pending ACME challenges and serves them to the CA. The Add methods file an
 * HTTP-01 key authorization under host and token, or a ready TLS-ALPN-01 certificate under its
 * name, and the Remove methods drop them again. HTTPChallengeHandler consults the registry for
 * plain requests and GetCertificate for handshakes. Both maps share one mutex.
 */
#include <boost/asio/awaitable.hpp>

#include "internal/platform/acme/acme.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/net/host.h"

namespace qv::platform::acme {
namespace {

constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";

// Adding, removing and looking up all build the key here, so the host goes through the same
// reduction each time. The newline keeps the parts distinct: "ab" with "c" and "a" with "bc" give
// different keys.
std::string httpKey(std::string_view host, std::string_view token) {
  return net::HostWithoutPort(host) + "\n" + std::string(token);
}

}  // namespace

void ChallengeRegistry::AddHTTP(std::string_view host, std::string_view token,
                                std::string key_auth) {
  std::lock_guard lk(mu_);
  http_[httpKey(host, token)] = std::move(key_auth);
}

void ChallengeRegistry::RemoveHTTP(std::string_view host, std::string_view token) {
  std::lock_guard lk(mu_);
  http_.erase(httpKey(host, token));
}

Error ChallengeRegistry::AddTLSALPN(std::string_view name, std::string_view key_auth) {
  auto made = MakeALPNCertificate(net::HostWithoutPort(name), key_auth);
  if (!made.ok()) return made.error();
  auto cert = tls::Certificate::FromPEM(made->first, made->second);
  // Wiped before the parse result is checked, so that the error return below leaves no private key
  // text behind either.
  SecureWipe(made->second);
  if (!cert.ok()) return Wrap(cert.error(), "acme: challenge certificate");
  std::lock_guard lk(mu_);
  alpn_[net::HostWithoutPort(name)] = *cert;
  return {};
}

void ChallengeRegistry::RemoveTLSALPN(std::string_view name) {
  std::lock_guard lk(mu_);
  alpn_.erase(net::HostWithoutPort(name));
}

std::optional<std::string> ChallengeRegistry::HTTPAnswer(std::string_view host,
                                                         std::string_view path) const {
  if (!path.starts_with(kChallengePath)) return std::nullopt;
  std::string_view token = path.substr(kChallengePath.size());
  // What follows the prefix must be a single segment: "abc" is looked up, while "" and "abc/d" are
  // not.
  if (token.empty() || token.find('/') != std::string_view::npos) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = http_.find(httpKey(host, token));
  if (it == http_.end()) return std::nullopt;
  return it->second;
}

http::HandlerPtr HTTPChallengeHandler(std::shared_ptr<const ChallengeRegistry> reg,
                                      http::HandlerPtr next, log::Logger log) {
  return http::Func([reg, next, log](Context ctx, http::Request& req,
                                     http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (req.method == "GET") {
      // A GET without a matching entry falls through to next, so the site's own handler still sees
      // such paths.
      if (auto answer = reg->HTTPAnswer(req.host, req.path)) {
        w.Header().Set("Content-Type", "text/plain");
        if (Error e = w.Write(*answer)) {
          log.Warn("acme: answering an HTTP-01 challenge failed",
                   {{"host", req.host}, {"path", req.path}, {"err", e}});
          throw http::AbortHandler();
        }
        co_return;
      }
    }
    if (next) {
      co_await next->Serve(std::move(ctx), req, w);
    } else {
      http::NotFound(w);
    }
  });
}

Result<tls::CertificatePtr> ChallengeRegistry::GetCertificate(
    const tls::ClientHelloInfo& hello) const {
  // An empty pointer without an error marks an ordinary handshake; only a client offering exactly
  // this one protocol is held to the challenge map.
  if (hello.alpn.size() != 1 || hello.alpn[0] != "acme-tls/1") return tls::CertificatePtr{};
  std::string name = net::HostWithoutPort(hello.server_name);
  std::lock_guard lk(mu_);
  auto it = alpn_.find(name);
  if (it == alpn_.end()) return Errorf("acme: no TLS-ALPN-01 challenge for \"{}\"", name);
  return it->second;
}

}  // namespace qv::platform::acme
