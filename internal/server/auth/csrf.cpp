/*
 * Decides whether a request that may change state really comes from the site's own pages.
 * VerifyCSRF lets safe methods pass, then compares the origin, and then, only if the context holds
 * a session, compares the submitted token with the session's. It therefore has to run inside the
 * middleware that loads sessions. Origin and Host are both reduced to one normalized text before
 * they are compared, and a value that can't be parsed counts as a mismatch.
 */
#include <boost/url/parse.hpp>
#include <optional>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/form.h"
#include "internal/platform/net/host.h"
#include "internal/server/auth/auth.h"

namespace qv::auth {

namespace http = platform::http;

// The comparison is case-sensitive, so "get" counts as unsafe. Neither check runs for these
// methods, so a handler must not change state on them.
bool isSafeMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "TRACE" || m == "OPTIONS";
}

namespace {

struct hostPort {
  std::string host, port;
};

// The host and port of an authority or Host header: lower case, one trailing
// dot dropped, brackets of a bare IPv6 literal removed; nullopt when malformed.
std::optional<hostPort> splitAuthority(std::string_view text) {
  std::string s = qv::ToLower(qv::TrimSpace(text));
  if (s.empty()) return std::nullopt;
  hostPort out;
  if (auto hp = platform::net::SplitHostPort(s)) {
    out.host = std::move(hp->host);
    out.port = std::move(hp->port);
  } else {
    // Without a port the split fails and the text is taken as a bare host: "[::1]" gives "::1".
    if (s.front() == '[' && s.back() == ']') {
      out.host = s.substr(1, s.size() - 2);
    } else if (s.find_first_of(":[]") != std::string::npos) {
      // A colon or bracket left at this point is neither a port nor a complete IPv6 literal, as in
      // "::1" without brackets.
      return std::nullopt;
    } else {
      out.host = s;
    }
  }
  if (!out.host.empty() && out.host.back() == '.') out.host.pop_back();
  // Checked after the dot is dropped, since "." alone becomes empty.
  if (out.host.empty()) return std::nullopt;
  return out;
}

// Scheme, host and port as one text, the scheme's own default port dropped,
// so that "https://a:443" and "https://a" are the same origin but
// "http://a:443" is not.
std::optional<std::string> originKey(std::string_view scheme, std::string_view authority) {
  auto hp = splitAuthority(authority);
  if (!hp) return std::nullopt;
  if ((scheme == "http" && hp->port == "80") || (scheme == "https" && hp->port == "443")) {
    hp->port.clear();
  }
  return std::string(scheme) + "://" + platform::net::JoinHostPort(hp->host, hp->port);
}

}  // namespace

// Knows no scheme and drops both default ports, so "a:80" and "a:443" give the same text. That is
// too loose for comparing origins, which is why originKey exists.
std::optional<std::string> canonicalHostPort(std::string_view text) {
  auto hp = splitAuthority(text);
  if (!hp) return std::nullopt;
  if (hp->port == "80" || hp->port == "443") hp->port.clear();
  return platform::net::JoinHostPort(hp->host, hp->port);
}

bool sameOriginRequest(const http::Request& r, bool secure) {
  auto origins = r.header.Values("Origin");
  if (origins.empty()) {
    std::string site = qv::ToLowerASCII(qv::TrimSpace(r.header.Get("Sec-Fetch-Site")));
    // Clients that aren't browsers often send neither field and are let through; with a session
    // they still need the token. "same-site" is refused because it includes other subdomains.
    return site.empty() || site == "same-origin" || site == "none";
  }
  if (origins.size() > 1) return false;
  std::string_view o = qv::TrimSpace(origins.front());
  // Browsers send "null" for origins they won't name, such as a sandboxed frame, so it can't prove
  // anything.
  if (o.empty() || o == "null") return false;
  auto u = boost::urls::parse_absolute_uri(o);
  if (!u) return false;
  std::string scheme = qv::ToLowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u->has_authority() || u->encoded_host().empty()) return false;
  // The page was served over https when the connection is TLS or the
  // dashboard's public scheme is https (TLS ended by a proxy in front): a
  // form posted from the http origin of the same host is another origin.
  const std::string_view request_scheme = secure || r.IsTLS() ? "https" : "http";
  auto origin_key = originKey(scheme, std::string(u->encoded_host_and_port()));
  auto request_key = originKey(request_scheme, r.host);
  // Both keys must exist: two empty optionals would compare equal and let two malformed values
  // pass as the same origin.
  return origin_key && request_key && *origin_key == *request_key;
}

bool tokensEqual(std::string_view a, std::string_view b) {
  // Empty never matches, so a missing token can't equal a session's empty one.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Collects the differences of all bytes with no early exit, so the time taken doesn't show how
    // many leading characters were right.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// An empty result means that no token was sent and leads to 403; an error means that the form was
// unreadable and leads to 400.
Result<std::string> submittedCSRFToken(const http::Request& r) {
  auto header = r.header.Values("X-CSRF-Token");
  if (!header.empty()) {
    std::string_view t = qv::TrimSpace(header.front());
    // A blank header doesn't count as an answer, and the form is tried next.
    if (!t.empty()) return std::string(t);
  }
  auto mt = http::ParseMediaType(r.header.Get("Content-Type"));
  if (!mt) return std::string();
  // Other bodies, JSON among them, aren't searched, so such requests must use the header.
  if (mt->type != "application/x-www-form-urlencoded" && mt->type != "multipart/form-data") {
    return std::string();
  }
  auto form = r.BodyForm();
  if (!form.ok()) return form.error();
  return std::string((*form)->values.Get("csrf_token"));
}

SyncHandlerPtr Manager::VerifyCSRF(SyncHandlerPtr next) {
  // The handler holds a share of the manager, which therefore lives as long as the handler does.
  auto self = shared_from_this();
  return http::SyncHandlerOf([self, next](http::ResponseWriter& w, const http::Request& r) {
    if (isSafeMethod(r.method)) {
      next->ServeHTTP(w, r);
      return;
    }
    // Comes before the session lookup so that it also covers requests without one, such as the
    // login form.
    if (!sameOriginRequest(r, self->secure_)) {
      self->logger_.Warn("auth: cross-origin request blocked",
                         {{"method", r.method},
                          {"path", r.path},
                          {"origin", r.header.Get("Origin")},
                          {"sec_fetch_site", r.header.Get("Sec-Fetch-Site")},
                          {"ip", platform::net::ClientIP(r.remote_addr)}});
      plainError(w, 403, "Forbidden: cross-origin request blocked.");
      return;
    }
    auto session = SessionFromContext(r.ctx);
    // Without a session there is no token to compare with, and the origin check has to be enough.
    if (!session) {
      next->ServeHTTP(w, r);
      return;
    }
    auto submitted = submittedCSRFToken(r);
    if (!submitted.ok()) {
      plainError(w, 400, "Bad request: could not parse the form.");
      return;
    }
    if (tokensEqual(*submitted, session->CSRFToken)) {
      next->ServeHTTP(w, r);
      return;
    }
    self->logger_.Warn("auth: invalid CSRF token",
                       {{"method", r.method},
                        {"path", r.path},
                        {"user_id", session->UserID},
                        {"ip", platform::net::ClientIP(r.remote_addr)}});
    plainError(w, 403, "Forbidden: invalid or missing CSRF token. Reload the page and try again.");
  });
}

}  // namespace qv::auth
