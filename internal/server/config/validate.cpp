// Validate: every check of the control server and of node mode. Problems are
// collected, never returned early, so an operator fixes the file in one pass.
// Values shown in problems are the fields as the record holds them.
#include <re2/re2.h>

#include <chrono>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/config/config.h"
#include "internal/server/config/internal.h"
#include "internal/server/netguard/netguard.h"

namespace qv::config {

using internal::IsTLSMode;
using internal::IsBlank;
using internal::normKeyword;

namespace {

// The example values appear in messages; the two paths below them are also compared with the URLs
// of a node.
constexpr std::string_view kExampleDomain = "tunnels.example.com";
constexpr std::string_view kExampleSender = "\"Quorvane <no-reply@example.com>\"";
constexpr std::string_view kExampleWebhookURL = "https://cloud.example.com/webhooks/tunnels";
constexpr std::string_view kExamplePortalURL = "https://cloud.example.com/tunnels";
constexpr std::string_view kExampleConnectHost = "connect.example.com";
constexpr std::string_view kNodePath = "/_quorvane/node";
constexpr std::string_view kTunnelPath = "/_quorvane/tunnel";
// Counted in bytes with size(). It applies to the API keys and the webhook and verify secrets.
constexpr size_t kMinSecret = 32;

// A URL as shown in a problem: user information is replaced, so a password
// written into a URL never reaches the log of a failed start.
std::string ShowURL(std::string_view raw) {
  size_t scheme_end = raw.find("://");
  if (scheme_end == std::string_view::npos) return std::string(raw);
  size_t start = scheme_end + 3;
  // The search for '@' ends with the authority, so an '@' in a path or query is not mistaken for
  // user information.
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  // The last '@' is used, so a password that contains one is replaced whole.
  size_t at = raw.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, start)) + "[REDACTED]" + std::string(raw.substr(start + at));
}

std::string QuoteURL(std::string_view raw) { return Quote(ShowURL(raw)); }

// Accepts '!' (33) to '~' (126), which leaves out space, control characters and non-ASCII bytes.
// Empty text passes; callers test for that first.
bool PrintableNoSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

bool ControlOrPadded(std::string_view s) {
  // As plain char, UTF-8 bytes could be negative and would count as control characters.
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return true;
  }
  // Spaces inside the secret are fine, only those at its ends count.
  return std::string(qv::TrimSpace(s)) != s;
}

// Five digits at most keeps the conversion in range before the 65535 check. `min` is 0 for listen
// addresses and 1 for URLs.
std::optional<uint32_t> PortNumber(std::string_view p, uint32_t min) {
  if (!internal::AllDigits(p) || p.size() > 5) return std::nullopt;
  uint32_t n = static_cast<uint32_t>(std::stoul(std::string(p)));
  if (n < min || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

// ---- shared checks ----

Error checkListenAddr(std::string_view addr) {
  std::string a = std::string(qv::TrimSpace(addr));
  if (a.empty()) return Error::New("address is required");
  // Takes a bare "80" for ":80", as normListen does, so the check also works on a record whose
  // addresses were not normalized.
  if (internal::AllDigits(a)) a = ":" + a;
  auto hp = platform::net::SplitHostPort(a);
  if (!hp) return Error::New("must be \"host:port\" or \":port\" (e.g. \":80\")");
  if (!PortNumber(hp->port, 0)) {
    return Errorf("port {} must be a number between 0 and 65535", Quote(hp->port));
  }
  // An empty host is valid and stands for all interfaces; sameListenAddr treats it so.
  if (!hp->host.empty() && !netguard::IsIP(hp->host) && !isHostname(hp->host)) {
    return Errorf("host {} is not a valid IP address or hostname", Quote(hp->host));
  }
  // An empty Error means no problem, which is what the `if (Error e = ...)` callers rely on.
  return {};
}

bool sameListenAddr(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    std::string t = std::string(qv::TrimSpace(s));
    if (internal::AllDigits(t)) t = ":" + t;
    return platform::net::SplitHostPort(t);
  };
  auto x = split(a);
  auto y = split(b);
  if (!x || !y) return false;
  // Port 0 asks the system for a free port, so two of them do not collide.
  if (x->port != y->port || x->port == "0") return false;
  auto wildcard = [](const std::string& h) { return h.empty() || h == "0.0.0.0" || h == "::"; };
  return x->host == y->host || wildcard(x->host) || wildcard(y->host);
}

bool isBareEmail(std::string_view s) {
  auto mb = internal::ParseMailbox(s);
  return mb && mb->name.empty() && mb->address == s;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = platform::net::LowerHost(host);
  return h == "::1" || h == "127.0.0.1" || h == "localhost";
}

// The errors are written to follow a key and its value, as in `integration.portal_url "..." has an
// empty port`. `example` goes into the general message.
Result<internal::URL> parseAbsURL(std::string_view text, std::string_view example) {
  Error general = Errorf("must be an absolute URL such as {}", example);
  // Built up front because two checks return it: the one on raw characters and the one on the
  // parsed shape.
  for (unsigned char c : text) {
    // ParseURL lets a space or backslash through in a path, so they are refused here.
    if (c < 32 || c == 127 || c == ' ' || c == '\\') return general;
  }
  auto u = internal::ParseURL(text);
  // "example.com:80" is caught by the opaque test, since its host name is read as a scheme.
  if (!u || u->scheme.empty() || !u->opaque.empty() || u->host.empty()) return general;
  u->scheme = qv::ToLower(u->scheme);
  if (u->has_user) return Error::New("must not contain credentials (user:password@)");
  std::string host = u->Hostname();
  if (!netguard::IsIP(host) && !isHostname(platform::net::LowerHost(host))) {
    return Errorf("has an invalid host {}", Quote(host));
  }
  if (u->HasPort()) {
    std::string port = u->Port();
    if (port.empty()) return Error::New("has an empty port");
    if (!PortNumber(port, 1)) return Errorf("has an invalid port {}", Quote(port));
  }
  return *u;
}

// Shared by integration.webhook_url and integration.verify_url, so a change to its rules affects
// both.
Error checkWebhookURL(std::string_view text) {
  auto u = parseAbsURL(text, kExampleWebhookURL);
  if (!u.ok()) return u.error();
  if (u->scheme == "http") {
    if (!isLoopbackHost(u->Hostname())) {
      return Error::New(
          "must use https (plain http is allowed only for localhost, 127.0.0.1 and ::1)");
    }
  } else if (u->scheme != "https") {
    return Error::New("must use https");
  }
  if (u->has_fragment || text.find('#') != std::string_view::npos) {
    return Error::New("must not contain a #fragment");
  }
  return {};
}

// Unlike the webhook check, this accepts plain http for any host and allows a fragment.
Error checkPortalURL(std::string_view text) {
  auto u = parseAbsURL(text, kExamplePortalURL);
  if (!u.ok()) return u.error();
  if (u->scheme != "https" && u->scheme != "http") {
    return Error::New("must be an http or https URL");
  }
  return {};
}

// Limits node.insecure_control to loopback and private hosts. Names are judged by their text,
// without a DNS lookup.
bool insecureControlHostOK(std::string_view host) {
  std::string h = platform::net::LowerHost(host);
  if (auto ip = internal::ParseIP(h, true)) {
    const uint8_t* b = ip->bytes.data();
    bool v4 = ip->v4 || ip->IsV4Mapped();
    if (v4) {
      if (!ip->v4) b += 12;
      // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32 and fails.
      return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
             (b[0] == 192 && b[1] == 168);
    }
    static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // ::1, or the unique local range fc00::/7: the mask ignores the lowest bit, so both 0xFC and
    // 0xFD match.
    return std::equal(b, b + 16, kLoop) || (b[0] & 0xFE) == 0xFC;
  }
  auto ends_with = [&h](std::string_view suf) {
    return h.size() >= suf.size() && h.compare(h.size() - suf.size(), suf.size(), suf) == 0;
  };
  // The dot in the suffix matters: "a.localhost" matches, "notlocalhost" does not.
  return h == "localhost" || ends_with(".localhost") || ends_with(".test");
}

std::string ValidationError::Error() const {
  std::string text = "invalid configuration: ";
  for (size_t i = 0; i < Problems.size(); i++) {
    if (i > 0) text += "; ";
    text += Problems[i];
  }
  return text;
}

// The checks, as a helper that owns the problem list.
class Validator {
 public:
  // Keeps a reference, so the Config must outlive the Validator.
  explicit Validator(const Config& c) : c_(c) {}

  // Call once per object, since the list is moved out at the end. An unknown mode yields that
  // single problem, because it is unclear which set of checks would apply.
  std::vector<std::string> Run() {
    std::string mode = normKeyword(c_.Mode);
    if (mode == "node") {
      validateNodeMode();
    } else if (mode.empty() || mode == "control") {
      validateControl();
    } else {
      add(fmt::format("mode {} must be {} (the default) or {}", Quote(c_.Mode), Quote("control"),
                      Quote("node")));
    }
    return std::move(problems_);
  }

 private:
  template <class... Args>
  void addf(fmt::format_string<Args...> f, Args&&... args) {
    // The arguments may contain braces, as they are not read as format text. The format string
    // itself is checked at compile time.
    problems_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  // Takes finished text, so braces in it need no escaping.
  void add(std::string p) { problems_.push_back(std::move(p)); }

  void validateControl() {
    // 2. The base domain.
    std::string base = platform::net::LowerHost(c_.BaseDomain);
    // Becomes true once base_domain has passed every test. Later checks read it to avoid follow-up
    // problems that a bad base domain would cause.
    bool usable = false;
    if (base.empty()) {
      addf("base_domain is required (e.g. {}, or localhost for development)", kExampleDomain);
    } else if (netguard::IsIP(base)) {
      addf("base_domain {} must be a DNS name, not an IP address", Quote(c_.BaseDomain));
    } else if (!isHostname(base)) {
      addf("base_domain {} is not a valid hostname", Quote(c_.BaseDomain));
    } else if (base.find('.') == std::string::npos && base != "localhost") {
      addf("base_domain {} must have at least two labels (e.g. {}) or be \"localhost\"",
           Quote(c_.BaseDomain), kExampleDomain);
    } else {
      usable = true;
    }
    // 3. Derived hosts.
    checkHost("dashboard_host", c_.DashboardHost, usable, false);
    checkHost("tcp_host", c_.TCPHost, usable, true);
    checkHost("custom_domains.cname_target", c_.CustomDomains.CNAMETarget, usable, false);
    // 4-9.
    checkSchemePortHTTP();
    std::string tls_mode = normKeyword(c_.TLS.Mode);
    // The HTTPS address is checked when TLS is on, and also when it is merely filled in. The flag
    // limits the clash with listen.http to the first case.
    if (IsTLSMode(tls_mode) || !IsBlank(c_.Listen.HTTPS)) checkHTTPS(IsTLSMode(tls_mode));
    checkTCP();
    // 10.
    if (IsBlank(c_.DataDir)) add("data_dir is required");
    if (IsBlank(c_.Database)) add("database is required");
    if (IsBlank(c_.DownloadsDir)) add("downloads_dir is required");
    // 11.
    validateTLS(base, usable);
    // 12-13. Mail.
    if (c_.SMTP.Port < 0 || c_.SMTP.Port > 65535) {
      addf("smtp.port {} must be between 1 and 65535", c_.SMTP.Port);
    }
    if (!IsBlank(c_.SMTP.Host)) {
      if (c_.SMTP.Port == 0) add("smtp.port is required when smtp.host is set");
      std::string host = std::string(qv::TrimSpace(c_.SMTP.Host));
      if (!netguard::IsIP(host) && !isHostname(host)) {
        addf("smtp.host {} must be a hostname or IP address (put the port in smtp.port)",
             Quote(c_.SMTP.Host));
      }
      if (IsBlank(c_.SMTP.From)) {
        // A display name is allowed in smtp.from, unlike in admin.email, which must be a bare
        // address.
        addf("smtp.from is required when smtp.host is set (e.g. {})", kExampleSender);
      } else if (!internal::ParseMailbox(c_.SMTP.From)) {
        addf("smtp.from {} is not a valid address", Quote(c_.SMTP.From));
      }
    }
    // 14. Admin.
    std::string admin = std::string(qv::TrimSpace(c_.Admin.Email));
    if (!admin.empty() && !isBareEmail(admin)) {
      addf("admin.email {} is not a valid email address", Quote(c_.Admin.Email));
    }
    if (admin.empty() && !c_.Admin.Password.empty()) {
      add("admin.email is required when admin.password is set");
    }
    // 15-18.
    validateIntegration();
    validateIntegrationCluster();
    validateCluster();
    validateLogging();
  }

  // `ip_ok` is true for tcp_host alone. An IP address leaves early in both cases, as the host name
  // rules do not apply to it.
  void checkHost(std::string_view key, const std::string& value, bool usable, bool ip_ok) {
    std::string v = platform::net::LowerHost(value);
    if (!v.empty() && netguard::IsIP(v)) {
      if (!ip_ok) addf("{} {} must be a DNS name, not an IP address", key, Quote(value));
      return;
    }
    if (!v.empty() && !isHostname(v)) {
      addf("{} {} is not a valid hostname", key, Quote(value));
      return;
    }
    // An empty value is expected when base_domain is unusable, since the default comes from it, so
    // that case stays silent.
    if (v.empty() && usable) {
      addf("{} is required (it defaults from base_domain when ApplyDefaults runs)", key);
    }
  }

  void checkSchemePortHTTP() {
    std::string scheme = normKeyword(c_.PublicScheme);
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
      addf("public_scheme {} must be \"http\" or \"https\"", Quote(c_.PublicScheme));
    }
    if (c_.PublicPort < 0 || c_.PublicPort > 65535) {
      addf("public_port {} must be between 0 and 65535 (0 = derive from listen address)",
           c_.PublicPort);
    }
    // `Error` tests true when there is a problem; the same form is used in the checks below.
    if (Error e = checkListenAddr(c_.Listen.HTTP)) {
      addf("listen.http {}: {}", Quote(c_.Listen.HTTP), e);
    }
  }

  void checkHTTPS(bool tls_on) {
    if (Error e = checkListenAddr(c_.Listen.HTTPS)) {
      // The addresses are compared only after this one is known to be valid, so a bad address is
      // not reported twice.
      addf("listen.https {}: {}", Quote(c_.Listen.HTTPS), e);
    } else if (tls_on && sameListenAddr(c_.Listen.HTTP, c_.Listen.HTTPS)) {
      addf("listen.http and listen.https must not use the same address ({})",
           Quote(c_.Listen.HTTPS));
    }
  }

  void checkTCP() {
    // The range is parsed just for its error; the result is dropped.
    if (auto r = c_.TCP.Range(); !r.ok()) addf("tcp.port_range: {}", r.error());
    std::string bind = std::string(qv::TrimSpace(c_.TCP.BindAddr));
    if (!bind.empty() && !netguard::IsIP(bind) && !isHostname(bind)) {
      addf("tcp.bind_addr {} must be an IP address or hostname", Quote(c_.TCP.BindAddr));
    }
  }

  // Blank, "production" and "staging" in any case need no more checks. Other text must be an http
  // or https URL with a host.
  void checkCA() {
    std::string ca = std::string(qv::TrimSpace(c_.TLS.CA));
    if (ca.empty() || qv::ToLower(ca) == "production" || qv::ToLower(ca) == "staging") return;
    auto u = internal::ParseURL(ca);
    std::string scheme = u ? qv::ToLower(u->scheme) : "";
    if (!u || (scheme != "https" && scheme != "http") || u->host.empty()) {
      // A directory URL could carry credentials, so it is shown through QuoteURL.
      addf("tls.ca {} must be \"production\", \"staging\" or an ACME directory URL",
           QuoteURL(c_.TLS.CA));
    }
  }

  void validateTLS(const std::string& base, bool usable) {
    std::string mode = normKeyword(c_.TLS.Mode);
    // The empty branch is deliberate: without TLS no certificate fields are required, yet the
    // checks after the chain still run.
    if (mode.empty() || mode == "off") {
    } else if (mode == "acme") {
      std::string email = std::string(qv::TrimSpace(c_.TLS.Email));
      if (email.empty()) {
        add("tls.email is required when tls.mode is acme (ACME account contact)");
      } else if (!isBareEmail(email)) {
        addf("tls.email {} is not a valid email address", Quote(c_.TLS.Email));
      }
      // ".localhost" has 10 characters. Requiring more than 10 keeps the subtraction from wrapping
      // below zero and demands a label in front, as in "a.localhost".
      if (usable && (base == "localhost" ||
                     (base.size() > 10 && base.compare(base.size() - 10, 10, ".localhost") == 0))) {
        addf(
            "tls.mode acme cannot issue certificates for base_domain {}; use tls.mode off or "
            "manual for local development",
            Quote(c_.BaseDomain));
      }
    } else if (mode == "manual") {
      if (IsBlank(c_.TLS.CertFile)) add("tls.cert_file is required when tls.mode is manual");
      if (IsBlank(c_.TLS.KeyFile)) add("tls.key_file is required when tls.mode is manual");
    } else if (mode == "cluster") {
      // A real mode, but for nodes, so it gets its own message instead of the list of choices.
      add("tls.mode cluster is only valid on edge nodes (mode: node); use off, manual or acme on "
          "the control server");
    } else {
      addf("tls.mode {} must be one of off, manual, acme", Quote(c_.TLS.Mode));
    }
    // The CA and DNS settings are checked whatever the mode, so mistakes show before TLS is
    // switched on.
    checkCA();
    std::string dns = normKeyword(c_.TLS.DNSProvider);
    if (!dns.empty()) {
      if (dns != "cloudflare") {
        addf("tls.dns_provider {} is not supported (use \"cloudflare\" or leave empty)",
             Quote(c_.TLS.DNSProvider));
      } else if (IsBlank(c_.TLS.CloudflareAPIToken)) {
        add("tls.cloudflare_api_token is required when tls.dns_provider is cloudflare");
      }
    }
    if (!mode.empty() && mode != "off" && IsBlank(c_.TLS.Storage)) {
      add("tls.storage is required when TLS is enabled");
    }
  }

  // Problems about keys and secrets name the setting but not its value, and URLs are shown through
  // QuoteURL. New checks here should do the same, as the text may be logged.
  void validateIntegration() {
    const auto& in = c_.Integration;
    if (!in.APIKey.empty()) {
      if (!PrintableNoSpace(in.APIKey)) {
        add("integration.api_key must contain only printable ASCII characters without spaces");
      } else if (in.APIKey.size() < kMinSecret) {
        addf(
            "integration.api_key must be at least {} characters long (e.g. the output of "
            "\"openssl rand -hex 32\")",
            kMinSecret);
      }
    }
    // Goes through the whole list and reports each bad entry, while AllowedPrefixes stops at the
    // first.
    for (size_t i = 0; i < in.AllowedIPs.size(); i++) {
      if (auto p = parseIPOrCIDR(in.AllowedIPs[i]); !p.ok()) {
        addf("integration.allowed_ips[{}]: {}", i, p.error());
      }
    }
    if (!in.WebhookURL.empty()) {
      if (Error e = checkWebhookURL(in.WebhookURL)) {
        addf("integration.webhook_url {} {}", QuoteURL(in.WebhookURL), e);
      }
      // Tested separately from the URL, so a bad URL and a missing secret are both reported in one
      // pass.
      if (in.WebhookSecret.empty()) {
        addf(
            "integration.webhook_secret is required when integration.webhook_url is set (at "
            "least {} characters)",
            kMinSecret);
      }
    }
    if (!in.WebhookSecret.empty()) {
      // Either problem hides the length check, so one secret yields one problem at a time.
      if (ControlOrPadded(in.WebhookSecret)) {
        add("integration.webhook_secret must not contain control characters or surrounding "
            "spaces");
      } else if (in.WebhookSecret.size() < kMinSecret) {
        addf("integration.webhook_secret must be at least {} characters long", kMinSecret);
      }
    }
    if (!in.PortalURL.empty()) {
      if (Error e = checkPortalURL(in.PortalURL)) {
        addf("integration.portal_url {} {}", QuoteURL(in.PortalURL), e);
      }
    }
  }

  void validateIntegrationCluster() {
    const auto& in = c_.Integration;
    if (!in.VerifyURL.empty()) {
      if (Error e = checkWebhookURL(in.VerifyURL)) {
        addf("integration.verify_url {} {}", QuoteURL(in.VerifyURL), e);
      }
      if (in.VerifySecret.empty()) {
        addf(
            "integration.verify_secret is required when integration.verify_url is set (at least "
            "{} characters)",
            kMinSecret);
      }
    }
    if (!in.VerifySecret.empty()) {
      if (ControlOrPadded(in.VerifySecret)) {
        add("integration.verify_secret must not contain control characters or surrounding "
            "spaces");
      } else if (in.VerifySecret.size() < kMinSecret) {
        addf("integration.verify_secret must be at least {} characters long", kMinSecret);
      }
    }
    // An unset grace is skipped. 0s is valid and means disabled; the upper end, 72 hours, is
    // allowed too.
    if (in.VerifyGrace) {
      constexpr Duration kMax = std::chrono::hours(72);
      if (in.VerifyGrace->count() < 0 || *in.VerifyGrace > kMax) {
        addf("integration.verify_grace {} must be between 0s (disabled) and {}",
             FormatDuration(*in.VerifyGrace), FormatDuration(kMax));
      }
    }
    if (!in.VerifyKeyPattern.empty()) {
      RE2::Options opts;
      // The compile error goes into the problem list, so RE2 need not log it as well.
      opts.set_log_errors(false);
      RE2 re(in.VerifyKeyPattern, opts);
      if (!re.ok()) addf("integration.verify_key_pattern does not compile: {}", re.error());
    }
    if (in.VerifyRatePerSecond < 0 || in.VerifyRatePerSecond > 10000) {
      addf("integration.verify_rate_per_second {} must be between 0 and {} (0 = default {})",
           in.VerifyRatePerSecond, 10000, 50);
    }
    if (!in.StaffAPIKey.empty()) {
      if (!PrintableNoSpace(in.StaffAPIKey)) {
        add("integration.staff_api_key must contain only printable ASCII characters without "
            "spaces");
      } else if (in.StaffAPIKey.size() < kMinSecret) {
        addf("integration.staff_api_key must be at least {} characters long", kMinSecret);
      }
      // The staff key splits the access of the Integration API, so it has no use without the main
      // key.
      if (in.APIKey.empty()) {
        add("integration.staff_api_key requires integration.api_key (the staff key only splits "
            "an enabled Integration API)");
      }
    }
    for (size_t i = 0; i < in.StaffAllowedIPs.size(); i++) {
      if (auto p = parseIPOrCIDR(in.StaffAllowedIPs[i]); !p.ok()) {
        addf("integration.staff_allowed_ips[{}]: {}", i, p.error());
      }
    }
    // Pairs each secret with its setting name, so a clash can be reported without showing the
    // value. A new secret needs a row here and a larger bound in both loops.
    const std::pair<const char*, const std::string*> secrets[] = {
        {"integration.api_key", &in.APIKey},
        {"integration.webhook_secret", &in.WebhookSecret},
        {"integration.verify_secret", &in.VerifySecret},
        {"integration.staff_api_key", &in.StaffAPIKey},
    };
    for (size_t i = 0; i < 4; i++) {
      // Starting at i + 1 compares each pair once, 6 in all. Testing the first for empty is
      // enough, since an equal second is then not empty either.
      for (size_t j = i + 1; j < 4; j++) {
        if (!secrets[i].second->empty() && *secrets[i].second == *secrets[j].second) {
          addf("{} and {} must be different secrets", secrets[i].first, secrets[j].first);
        }
      }
    }
  }

  void validateCluster() {
    const auto& cl = c_.Cluster;
    // Holds the current key once it parses, so that its id can be compared with that of the
    // previous key. It stays unset when the key is missing or bad, and the comparison is then
    // skipped.
    std::optional<SecretsKey> current;
    if (!cl.SecretsKey.empty()) {
      auto k = ParseSecretsKey(cl.SecretsKey);
      if (!k.ok()) {
        addf("cluster.secrets_key {}", k.error());
      } else {
        current = *k;
        current->Secret.fill(0);
      }
    } else if (cl.RequireSecretsKey) {
      add("cluster.require_secrets_key is set but cluster.secrets_key is empty (set "
          "QUORVANE_SECRETS_KEY)");
    }
    if (!cl.SecretsKeyPrev.empty()) {
      auto k = ParseSecretsKey(cl.SecretsKeyPrev);
      if (!k.ok()) {
        addf("cluster.secrets_key_prev {}", k.error());
      } else {
        // Keys without a prefix both get the id "k1", so two plain hex keys clash; one of them
        // needs a form like "k2:<hex>".
        if (current && current->ID == k->ID) {
          addf(
              "cluster.secrets_key_prev must use a different key id than cluster.secrets_key "
              "(both are {})",
              Quote(k->ID));
        }
        k->Secret.fill(0);
      }
    }
    if (!cl.PublicIPv4.empty()) {
      auto ip = internal::ParseIP(cl.PublicIPv4, false);
      if (!ip || !ip->v4)
        addf("cluster.public_ipv4 {} must be an IPv4 address", Quote(cl.PublicIPv4));
    }
    if (!cl.PublicIPv6.empty()) {
      auto ip = internal::ParseIP(cl.PublicIPv6, true);
      // A zone is let through the parser and refused here, as are plain and mapped IPv4 addresses.
      if (!ip || ip->v4 || ip->IsV4Mapped() || !ip->zone.empty()) {
        addf("cluster.public_ipv6 {} must be an IPv6 address", Quote(cl.PublicIPv6));
      }
    }
    // In this check and the two after it 0 is valid and selects the default named in the message.
    // The limits and defaults in the messages are plain numbers, so change them together with the
    // test.
    if (cl.MaxInstallJobs < 0 || cl.MaxInstallJobs > 10) {
      addf("cluster.max_install_jobs {} must be between 0 and {} (0 = default {})",
           cl.MaxInstallJobs, 10, 2);
    }
    if (cl.MaxServerCreatesPerHour < 0 || cl.MaxServerCreatesPerHour > 1000) {
      addf("cluster.max_server_creates_per_hour {} must be between 0 and {} (0 = default {})",
           cl.MaxServerCreatesPerHour, 1000, 10);
    }
    if (cl.NodeCapacityMbps < 0 || cl.NodeCapacityMbps > 1000000) {
      addf("cluster.node_capacity_mbps {} must be between 0 and {} (0 = default {})",
           cl.NodeCapacityMbps, 1000000, 10000);
    }
    // An empty policy is accepted, as is an empty channel binding below; keywords are compared
    // without case or outer space.
    std::string policy = normKeyword(cl.HostKeyPolicy);
    if (!policy.empty() && policy != "tofu" && policy != "require_fingerprint" &&
        policy != "password_requires_fingerprint") {
      addf("cluster.host_key_policy {} must be one of {}, {}, {}", Quote(cl.HostKeyPolicy), "tofu",
           "password_requires_fingerprint", "require_fingerprint");
    }
    std::string binding = normKeyword(cl.ChannelBinding);
    if (!binding.empty() && binding != "auto" && binding != "off") {
      addf("cluster.channel_binding {} must be {} or {}", Quote(cl.ChannelBinding), Quote("auto"),
           Quote("off"));
    }
    for (size_t i = 0; i < cl.ProtectedHosts.size(); i++) {
      const std::string& h = cl.ProtectedHosts[i];
      if (IsBlank(h)) {
        addf("cluster.protected_hosts[{}] is empty", i);
      } else if (!names::NormalizeHostname(h).ok()) {
        addf("cluster.protected_hosts[{}] {} is not a valid hostname", i, Quote(h));
      }
    }
    std::string alert = std::string(qv::TrimSpace(cl.AlertEmail));
    if (!alert.empty() && !isBareEmail(alert)) {
      addf("cluster.alert_email {} is not a valid email address", Quote(cl.AlertEmail));
    }
    // Two tests, because a node section counts if it holds a non-zero value or if isSet reports
    // the key.
    if (!internal::isZeroValue(c_.Node) || c_.isSet("node")) {
      add("node.* is only used in node mode (mode: node); remove it from the control server "
          "configuration");
    }
  }

  void validateLogging() {
    // "warning" is accepted beside "warn", as in LogLevelNumber, although the message lists just
    // the four main names.
    std::string level = normKeyword(c_.LogLevel);
    if (!level.empty() && level != "debug" && level != "info" && level != "warn" &&
        level != "warning" && level != "error") {
      addf("log_level {} must be one of debug, info, warn, error", Quote(c_.LogLevel));
    }
    std::string format = normKeyword(c_.LogFormat);
    if (!format.empty() && format != "text" && format != "json") {
      addf("log_format {} must be \"text\" or \"json\"", Quote(c_.LogFormat));
    }
  }

  // Runs the checks that both modes share after the node's own. Unlike in control mode,
  // listen.https is looked at only when TLS is on.
  void validateNodeMode() {
    validateNode();
    checkSchemePortHTTP();
    if (IsTLSMode(normKeyword(c_.TLS.Mode))) checkHTTPS(true);
    checkTCP();
    checkCA();
    if (IsTLSMode(normKeyword(c_.TLS.Mode)) && IsBlank(c_.TLS.Storage)) {
      add("tls.storage is required when TLS is enabled");
    }
    validateLogging();
  }

  void validateNode() {
    const auto& n = c_.Node;
    if (n.ID.empty()) {
      add("node.id is required (written by the installer, e.g. srv_k3j5h2m4n6p7q4r5s2t3)");
    } else if (!MatchNodeID(n.ID)) {
      addf("node.id {} must be \"srv_\" followed by 20 characters of a-z and 2-7", Quote(n.ID));
    }
    if (n.ControlURL.empty()) {
      addf("node.control_url is required (e.g. wss://{}{})", kExampleConnectHost, kNodePath);
    } else {
      auto u = internal::ParseURL(n.ControlURL);
      // Text without "//", such as "host:443", has no host and is caught here, so the checks below
      // can rely on one.
      if (!u || u->host.empty() || !u->opaque.empty()) {
        addf("node.control_url {} must be an absolute URL such as wss://{}{}",
             QuoteURL(n.ControlURL), kExampleConnectHost, kNodePath);
      } else {
        std::string scheme = qv::ToLower(u->scheme);
        // wss needs nothing more; the branch keeps it out of the final else, which refuses other
        // schemes.
        if (scheme == "wss") {
        } else if (scheme == "ws") {
          if (!n.InsecureControl) {
            addf(
                "node.control_url {} uses ws://, which needs node.insecure_control: true "
                "(loopback or private control hosts only)",
                QuoteURL(n.ControlURL));
          }
        } else {
          addf("node.control_url {} must use wss://", QuoteURL(n.ControlURL));
        }
        // These checks are independent of each other, so one URL can yield several problems.
        if (u->has_user) add("node.control_url must not contain credentials");
        // `force_query` catches a lone "?" and `has_fragment` a lone "#", which leave the query
        // and fragment empty.
        if (!u->raw_query.empty() || u->force_query || u->has_fragment) {
          add("node.control_url must not contain a query or fragment");
        }
        // Compared exactly after percent-decoding, so a trailing slash is refused.
        if (u->path != kNodePath) addf("node.control_url path must be {}", kNodePath);
        // The flag is tied to the host and not to the scheme: with a public host it is a problem
        // even when the URL uses wss.
        if (n.InsecureControl && !insecureControlHostOK(u->Hostname())) {
          addf(
              "node.insecure_control is allowed only for a loopback or private IP address, "
              "localhost, *.localhost or *.test control host (got {})",
              Quote(u->Hostname()));
        }
      }
    }
    if (n.ControlKey.empty()) {
      addf("node.control_key is required (the control server's public key, {}\u2026)",
           Quote("ed25519:"));
    } else if (auto k = ParseControlKey(n.ControlKey); !k.ok()) {
      // The error of ParseControlKey is phrased to follow the setting name.
      addf("node.control_key {}", k.error());
    }
    if (!n.AdvertiseAgentURL.empty()) {
      auto u = internal::ParseURL(n.AdvertiseAgentURL);
      std::string scheme = u ? qv::ToLower(u->scheme) : "";
      // ws is accepted here without an extra flag, unlike for node.control_url.
      if (!u || u->host.empty() || (scheme != "ws" && scheme != "wss")) {
        addf("node.advertise_agent_url {} must be a ws:// or wss:// URL",
             QuoteURL(n.AdvertiseAgentURL));
      } else if (u->has_user || !u->raw_query.empty() || u->force_query || u->has_fragment) {
        add("node.advertise_agent_url must not contain credentials, a query or a fragment");
      } else if (u->path != kTunnelPath) {
        addf("node.advertise_agent_url path must be {}", kTunnelPath);
      }
    }
    if (IsBlank(c_.DataDir)) add("data_dir is required");
    std::string tls = normKeyword(c_.TLS.Mode);
    // An empty mode is a problem too, so the node default "cluster" must be filled in before
    // validation.
    if (tls != "cluster" && tls != "off") {
      addf("tls.mode {} must be {} (the default in node mode) or {}", Quote(c_.TLS.Mode),
           Quote("cluster"), Quote("off"));
    }
    // Settings of the control server that a node must not carry.
    const auto& s = c_.SMTP;
    // Each row holds the name to show and whether the field has a value a node must not carry.
    // "dist" and SMTP port 587 do not count as set, so a record that holds just those passes.
    const std::pair<const char*, bool> rows[] = {
        {"base_domain", !c_.BaseDomain.empty()},
        {"dashboard_host", !c_.DashboardHost.empty()},
        {"tcp_host", !c_.TCPHost.empty()},
        {"database", !c_.Database.empty()},
        {"downloads_dir", !c_.DownloadsDir.empty() && c_.DownloadsDir != "dist"},
        {"custom_domains.*", !internal::isZeroValue(c_.CustomDomains)},
        {"admin.*", !c_.Admin.Email.empty() || !c_.Admin.Password.empty()},
        {"smtp.*", !s.Host.empty() || !s.Username.empty() || !s.Password.empty() ||
                       !s.From.empty() || (s.Port != 0 && s.Port != 587)},
        {"integration.*", !internal::isZeroValue(c_.Integration)},
        {"cluster.*", !internal::isZeroValue(c_.Cluster)},
        {"signup_enabled", c_.SignupEnabled.has_value()},
        {"tls.email", !c_.TLS.Email.empty()},
        {"tls.dns_provider", !c_.TLS.DNSProvider.empty()},
        {"tls.cloudflare_api_token", !c_.TLS.CloudflareAPIToken.empty()},
        {"tls.cert_file", !c_.TLS.CertFile.empty()},
        {"tls.key_file", !c_.TLS.KeyFile.empty()},
    };
    for (const auto& [shown, set] : rows) {
      std::string path(shown);
      // Cuts the ".*" that is there for display: "smtp.*" is looked up as "smtp".
      if (path.size() > 2 && path.compare(path.size() - 2, 2, ".*") == 0)
        path.resize(path.size() - 2);
      // Either sign is enough, so a setting that isSet reports is refused even if its value looks
      // unset.
      if (set || c_.isSet(path)) {
        addf("{} is not used in node mode (mode: node); remove it from the node configuration",
             shown);
      }
    }
  }

  const Config& c_;
  std::vector<std::string> problems_;
};

// Returns an empty Error when there are no problems; otherwise a typed error that carries the list
// along with the joined text.
Error Config::Validate() const {
  ValidationError v{Validator(*this).Run()};
  if (v.Problems.empty()) return {};
  // The text must be built before the next line moves `v` away.
  std::string text = v.Error();
  return Error::Typed(std::move(v), std::move(text));
}

}  // namespace qv::config
