// ApplyDefaults and the record's switches, limits, file locations and the
// public hosts and URLs derived from it.
#include <charconv>
#include <chrono>
#include <cstdint>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/config/config.h"
#include "internal/server/config/internal.h"

namespace qv::config {

using internal::IsTLSMode;
using internal::normKeyword;
using internal::normListen;
using internal::PathJoin;

namespace {

// Shared by the preset, ApplyDefaults and TCPConfig::Range, so a blank range means the same in
// each.
constexpr std::string_view kDefaultPortRange = "20000-29999";

std::string DataDirOf(const Config& c) { return c.DataDirOrDefault(); }

std::string normalizeNodeControlURL(std::string_view text) {
  std::string t = std::string(qv::TrimSpace(text));
  if (t.empty()) return "";
  auto u = internal::ParseURL(t);
  if (!u || u->host.empty()) return t;
  if (u->path.empty() || u->path == "/") {
    u->path = "/_quorvane/node";
    // Cleared together with the path change so that the escaped form cannot disagree with the new
    // path.
    u->raw_path.clear();
  }
  u->scheme = qv::ToLower(u->scheme);
  return u->String();
}

// ":8443" gives "8443"; an address that cannot be split gives an empty string, which publicPort
// treats as no port.
std::string ListenPort(std::string_view addr) {
  auto hp = platform::net::SplitHostPort(addr);
  return hp ? hp->port : "";
}

}  // namespace

// Presets are plain values and mark no key path as set. ApplyDefaults relies on this to tell the
// preset TLS mode "off" from one that was written down.
Config DefaultConfig() {
  Config c;
  c.Listen.HTTP = ":80";
  c.Listen.HTTPS = ":443";
  c.TCP.BindAddr = "0.0.0.0";
  c.TCP.PortRange = std::string(kDefaultPortRange);
  c.DataDir = "data";
  c.TLS.Mode = "off";
  c.TLS.CA = "production";
  c.DownloadsDir = "dist";
  c.SMTP.Port = 587;
  c.LogLevel = "info";
  c.LogFormat = "text";
  return c;
}

// The set's transparent comparator lets the view be looked up without building a string.
bool Config::isSet(std::string_view path) const { return present_.find(path) != present_.end(); }

// Cuts the path at its last dot until none is left: "tls.mode" records "tls.mode" and then "tls".
// An empty path records nothing.
void Config::markSet(std::string_view path) {
  std::string p(path);
  while (!p.empty()) {
    present_.insert(p);
    size_t dot = p.rfind('.');
    if (dot == std::string::npos) break;
    p.resize(dot);
  }
}

// The order matters: the mode decides which defaults apply, the TLS mode must be settled before
// the scheme is derived from it, and the data directory before the paths built on it. Filled
// values are already in normal form, so a second run finds nothing to change.
void Config::ApplyDefaults() {
  // 1. Mode.
  Mode = normKeyword(Mode);
  if (Mode.empty()) Mode = "control";
  const bool node = Mode == "node";
  // 2-3. Hosts.
  BaseDomain = platform::net::LowerHost(BaseDomain);
  DashboardHost = platform::net::LowerHost(DashboardHost);
  TCPHost = platform::net::LowerHost(TCPHost);
  CustomDomains.CNAMETarget = platform::net::LowerHost(CustomDomains.CNAMETarget);
  // Names given explicitly are kept; the rest hang off the base domain, so "example.com" yields
  // "dashboard.example.com". Without a base domain they stay empty, as ".example"-style fragments
  // would be no hosts.
  if (!node && !BaseDomain.empty()) {
    if (DashboardHost.empty()) DashboardHost = "dashboard." + BaseDomain;
    if (TCPHost.empty()) TCPHost = "tcp." + BaseDomain;
    if (CustomDomains.CNAMETarget.empty()) CustomDomains.CNAMETarget = "custom." + BaseDomain;
  }
  // 4. TLS mode: a node runs TLS unless "off" was written down.
  TLS.Mode = normKeyword(TLS.Mode);
  // DefaultConfig presets "off", so the value alone does not show whether anyone chose it. With no
  // "tls.mode" key recorded a node moves to "cluster"; with the key recorded, "off" stands.
  if (node && (TLS.Mode.empty() || (TLS.Mode == "off" && !isSet("tls.mode")))) {
    TLS.Mode = "cluster";
  }
  if (TLS.Mode.empty()) TLS.Mode = "off";
  // 5. Scheme.
  PublicScheme = normKeyword(PublicScheme);
  // With PublicScheme empty, scheme() decides by TLSEnabled(), hence its place after the TLS mode.
  // A non-empty unknown scheme is left in the record.
  if (PublicScheme.empty()) PublicScheme = scheme();
  // 6-8. Listen addresses, TCP, data directory.
  Listen.HTTP = normListen(Listen.HTTP, ":80");
  Listen.HTTPS = normListen(Listen.HTTPS, ":443");
  TCP.BindAddr = std::string(qv::TrimSpace(TCP.BindAddr));
  if (TCP.BindAddr.empty()) TCP.BindAddr = "0.0.0.0";
  TCP.PortRange = std::string(qv::TrimSpace(TCP.PortRange));
  if (TCP.PortRange.empty()) TCP.PortRange = std::string(kDefaultPortRange);
  DataDir = std::string(qv::TrimSpace(DataDir));
  if (DataDir.empty()) DataDir = "data";
  // 9. Database.
  Database = std::string(qv::TrimSpace(Database));
  // Uses the data_dir settled just above. A node gets no default database path.
  if (!node && Database.empty()) Database = PathJoin(DataDir, "quorvane.db");
  // 10-12. TLS.
  TLS.Email = std::string(qv::TrimSpace(TLS.Email));
  TLS.CA = std::string(qv::TrimSpace(TLS.CA));
  if (TLS.CA.empty()) {
    TLS.CA = "production";
  } else if (qv::ToLower(TLS.CA) == "production" || qv::ToLower(TLS.CA) == "staging") {
    // Only these two words are folded to lower case; another value, such as a URL, keeps its
    // letter case.
    TLS.CA = qv::ToLower(TLS.CA);
  }
  TLS.Storage = std::string(qv::TrimSpace(TLS.Storage));
  if (TLS.Storage.empty()) TLS.Storage = PathJoin(DataDir, "certs");
  TLS.DNSProvider = normKeyword(TLS.DNSProvider);
  TLS.CloudflareAPIToken = std::string(qv::TrimSpace(TLS.CloudflareAPIToken));
  TLS.CertFile = std::string(qv::TrimSpace(TLS.CertFile));
  TLS.KeyFile = std::string(qv::TrimSpace(TLS.KeyFile));
  // 13. Admin and mail; passwords and the login are taken as written.
  Admin.Email = std::string(qv::TrimSpace(Admin.Email));
  SMTP.Host = std::string(qv::TrimSpace(SMTP.Host));
  SMTP.From = std::string(qv::TrimSpace(SMTP.From));
  // Only 0 counts as not given; a negative port stays in the record.
  if (SMTP.Port == 0) SMTP.Port = 587;
  // 14-15.
  DownloadsDir = std::string(qv::TrimSpace(DownloadsDir));
  if (DownloadsDir.empty()) DownloadsDir = "dist";
  LogLevel = normKeyword(LogLevel);
  if (LogLevel.empty()) LogLevel = "info";
  // Folds the longer spelling so that later code has one name for the level.
  if (LogLevel == "warning") LogLevel = "warn";
  LogFormat = normKeyword(LogFormat);
  if (LogFormat.empty()) LogFormat = "text";
  // 16. Integration.
  auto& in = Integration;
  in.APIKey = std::string(qv::TrimSpace(in.APIKey));
  in.WebhookURL = std::string(qv::TrimSpace(in.WebhookURL));
  in.WebhookSecret = std::string(qv::TrimSpace(in.WebhookSecret));
  in.PortalURL = std::string(qv::TrimSpace(in.PortalURL));
  for (auto& ip : in.AllowedIPs) ip = std::string(qv::TrimSpace(ip));
  in.VerifyURL = std::string(qv::TrimSpace(in.VerifyURL));
  in.VerifySecret = std::string(qv::TrimSpace(in.VerifySecret));
  in.VerifyKeyPattern = std::string(qv::TrimSpace(in.VerifyKeyPattern));
  in.StaffAPIKey = std::string(qv::TrimSpace(in.StaffAPIKey));
  for (auto& ip : in.StaffAllowedIPs) ip = std::string(qv::TrimSpace(ip));
  // 17. Cluster.
  auto& cl = Cluster;
  cl.PublicIPv4 = std::string(qv::TrimSpace(cl.PublicIPv4));
  cl.PublicIPv6 = std::string(qv::TrimSpace(cl.PublicIPv6));
  cl.NodeBinariesDir = std::string(qv::TrimSpace(cl.NodeBinariesDir));
  cl.SecretsKey = std::string(qv::TrimSpace(cl.SecretsKey));
  cl.SecretsKeyPrev = std::string(qv::TrimSpace(cl.SecretsKeyPrev));
  cl.HostKeyPolicy = normKeyword(cl.HostKeyPolicy);
  cl.ChannelBinding = normKeyword(cl.ChannelBinding);
  cl.AlertEmail = std::string(qv::TrimSpace(cl.AlertEmail));
  for (auto& h : cl.ProtectedHosts) h = platform::net::LowerHost(h);
  // 18. Control-server limits (negative values stay for validation).
  if (!node) {
    // A password is never sent to a host whose key nobody vouched for; key
    // logins may still trust on first use unless the policy says otherwise.
    if (cl.HostKeyPolicy.empty()) cl.HostKeyPolicy = "password_requires_fingerprint";
    if (cl.ChannelBinding.empty()) cl.ChannelBinding = "auto";
    // Only an exact 0 is replaced. A value of -1 stays -1 in the record, although
    // MaxInstallJobsOrDefault() would answer 2 for it.
    if (cl.MaxInstallJobs == 0) cl.MaxInstallJobs = 2;
    if (cl.MaxServerCreatesPerHour == 0) cl.MaxServerCreatesPerHour = 10;
    if (cl.NodeCapacityMbps == 0) cl.NodeCapacityMbps = 10000;
    if (in.VerifyRatePerSecond == 0) in.VerifyRatePerSecond = 50;
  }
  // 19-20. Node.
  Node.ID = std::string(qv::TrimSpace(Node.ID));
  Node.ControlURL = normalizeNodeControlURL(Node.ControlURL);
  Node.ControlKey = std::string(qv::TrimSpace(Node.ControlKey));
  Node.KeyFile = std::string(qv::TrimSpace(Node.KeyFile));
  Node.ControlCAFile = std::string(qv::TrimSpace(Node.ControlCAFile));
  Node.AdvertiseAgentURL = std::string(qv::TrimSpace(Node.AdvertiseAgentURL));
  // The same path that NodeKeyFile() works out for a record without these defaults.
  if (node && Node.KeyFile.empty()) Node.KeyFile = PathJoin(DataDir, "node.key");
}

// ---- switches and limits ----

bool Config::IsNode() const { return normKeyword(Mode) == "node"; }
// Like the other switches here, it normalises the text again, so it also answers correctly before
// ApplyDefaults has run.
bool Config::TLSEnabled() const { return IsTLSMode(normKeyword(TLS.Mode)); }
// Not given means yes, but an explicit yes has no effect while TLS is off.
bool Config::OnDemandTLS() const { return TLSEnabled() && TLS.OnDemand.value_or(true); }
bool Config::ShouldRedirectHTTPS() const { return TLSEnabled() && RedirectHTTPS.value_or(true); }
bool Config::SignupAllowed() const { return SignupEnabled.value_or(true); }
bool Config::PlainMoveForwarding() const {
  // Reads the field itself, not scheme(): an empty PublicScheme gives false here until
  // ApplyDefaults fills it in.
  return !TLSEnabled() && normKeyword(PublicScheme) == "http";
}
bool Config::IntegrationEnabled() const {
  // A value made only of blanks counts as not configured, here and in the checks below.
  return !std::string(qv::TrimSpace(Integration.APIKey)).empty();
}
bool Config::WebhooksEnabled() const {
  return !std::string(qv::TrimSpace(Integration.WebhookURL)).empty();
}
bool Config::VerifyEnabled() const {
  return !std::string(qv::TrimSpace(Integration.VerifyURL)).empty();
}
bool Config::StaffKeyConfigured() const {
  return !std::string(qv::TrimSpace(Integration.StaffAPIKey)).empty();
}
bool SMTPConfig::Enabled() const { return !std::string(qv::TrimSpace(Host)).empty(); }

// Absent and zero differ: no value means 24 hours, while a zero or negative value means no grace
// at all.
Duration Config::VerifyGraceDuration() const {
  if (!Integration.VerifyGrace) return std::chrono::hours(24);
  if (Integration.VerifyGrace->count() <= 0) return Duration(0);
  return *Integration.VerifyGrace;
}

int64_t Config::VerifyRate() const {
  // Zero and negative alike fall back to 50, so callers get a positive rate. The limits below
  // follow the same rule with their own defaults.
  return Integration.VerifyRatePerSecond <= 0 ? 50 : Integration.VerifyRatePerSecond;
}
int64_t Config::MaxInstallJobsOrDefault() const {
  return Cluster.MaxInstallJobs <= 0 ? 2 : Cluster.MaxInstallJobs;
}
int64_t Config::MaxServerCreatesPerHourOrDefault() const {
  return Cluster.MaxServerCreatesPerHour <= 0 ? 10 : Cluster.MaxServerCreatesPerHour;
}
int64_t Config::NodeCapacityMbpsOrDefault() const {
  return Cluster.NodeCapacityMbps <= 0 ? 10000 : Cluster.NodeCapacityMbps;
}
std::string Config::HostKeyPolicyOrDefault() const {
  std::string p = normKeyword(Cluster.HostKeyPolicy);
  return p.empty() ? "password_requires_fingerprint" : p;
}
std::string Config::ChannelBindingOrDefault() const {
  std::string p = normKeyword(Cluster.ChannelBinding);
  return p.empty() ? "auto" : p;
}
bool Config::NodeAutoUpgradeEnabled() const { return Cluster.NodeAutoUpgrade.value_or(true); }
bool NodeConfig::ChannelBindingEnabled() const { return ControlChannelBinding.value_or(true); }

// ---- file locations ----

std::string Config::ClusterDir() const { return PathJoin(DataDirOf(*this), "cluster"); }

std::string Config::DataDirOrDefault() const {
  std::string d = std::string(qv::TrimSpace(DataDir));
  return d.empty() ? "data" : d;
}

std::string Config::NodeKeyFile() const {
  std::string k = std::string(qv::TrimSpace(Node.KeyFile));
  return k.empty() ? PathJoin(DataDirOf(*this), "node.key") : k;
}

// Falls back in two steps: the cluster's own directory, then the downloads directory, then "dist".
std::string Config::NodeBinariesDirOrDefault() const {
  std::string d = std::string(qv::TrimSpace(Cluster.NodeBinariesDir));
  if (!d.empty()) return d;
  d = std::string(qv::TrimSpace(DownloadsDir));
  return d.empty() ? "dist" : d;
}

// ---- hosts and URLs ----

std::string Config::scheme() const {
  // A value other than http or https, an empty one included, is ignored and TLS decides.
  std::string s = normKeyword(PublicScheme);
  if (s == "http" || s == "https") return s;
  return TLSEnabled() ? "https" : "http";
}

// The port to show in public URLs, or an empty string when none should appear. With TLS on and
// HTTPS listening on ":8443" it is "8443"; on ":443" it is empty, because https implies that port.
std::string Config::publicPort() const {
  std::string sch = scheme();
  std::string port;
  // An explicit public port wins over the listen addresses, which may differ from what clients
  // reach.
  if (PublicPort > 0) {
    port = std::to_string(PublicPort);
  } else if (sch == "https") {
    // With https but no TLS here, the local listeners do not tell the public port, so it stays
    // empty.
    if (TLSEnabled()) port = ListenPort(normListen(Listen.HTTPS, ":443"));
  } else {
    port = ListenPort(normListen(Listen.HTTP, ":80"));
  }
  // Port 0 is a request for a free port, not one a client can dial. The default port is dropped
  // only with its own scheme, so http on 443 keeps it.
  if (port.empty() || port == "0" || (port == "443" && sch == "https") ||
      (port == "80" && sch == "http")) {
    return "";
  }
  return port;
}

// " App " under "Example.com" gives "app.example.com". The label is not validated here;
// ParseTunnelHost does that in the other direction.
std::string Config::TunnelHost(std::string_view label) const {
  return qv::ToLower(std::string(qv::TrimSpace(label))) + "." +
         platform::net::LowerHost(BaseDomain);
}

std::string Config::TunnelURL(std::string_view host) const {
  return scheme() + "://" + platform::net::JoinHostPort(host, publicPort());
}

// Differs from TunnelURL only in normalising the host first; TunnelURL uses it as given.
std::string Config::HostURL(std::string_view host) const {
  return TunnelURL(platform::net::LowerHost(host));
}

std::string Config::TCPURL(int port) const {
  if (TCPHost.find(':') != std::string::npos) {
    return "tcp://[" + TCPHost + "]:" + std::to_string(port);
  }
  return "tcp://" + TCPHost + ":" + std::to_string(port);
}

// A missing leading slash is added, while an empty path adds nothing. On a node the link leads to
// the control server; only when its URL gives no usable address does the node's own dashboard host
// serve.
std::string Config::DashboardURL(std::string_view path) const {
  std::string p(path);
  if (!p.empty() && p[0] != '/') p = "/" + p;
  if (IsNode()) {
    std::string base = ControlDashboardURL();
    if (!base.empty()) return base + p;
  }
  return scheme() + "://" + platform::net::JoinHostPort(DashboardHost, publicPort()) + p;
}

std::string Config::AgentURL() const {
  std::string ws = scheme() == "https" ? "wss" : "ws";
  return ws + "://" + platform::net::JoinHostPort(DashboardHost, publicPort()) + "/_quorvane/tunnel";
}

std::string Config::ControlDashboardURL() const {
  auto u = internal::ParseURL(std::string(qv::TrimSpace(Node.ControlURL)));
  if (!u || u->host.empty()) return "";
  std::string s = qv::ToLower(u->scheme);
  if (s == "ws" || s == "http") return "http://" + u->host;
  if (s == "wss" || s == "https") return "https://" + u->host;
  return "";
}

// With base "example.com", "App.example.com:443" gives "app". The base domain itself gives
// nothing, and neither does "a.b.example.com", since "a.b" is not a single label.
std::optional<std::string> Config::ParseTunnelHost(std::string_view host) const {
  std::string base = platform::net::LowerHost(BaseDomain);
  if (base.empty()) return std::nullopt;
  std::string h = platform::net::LowerHost(platform::net::StripPort(host));
  std::string suffix = "." + base;
  // The suffix starts with a dot, so "myexample.com" does not match. The length test comes first:
  // it rules out an empty label and keeps the subtraction from wrapping.
  if (h.size() <= suffix.size() ||
      h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  std::string label = h.substr(0, h.size() - suffix.size());
  if (!names::IsLDHLabel(label)) return std::nullopt;
  return label;
}

bool Config::IsReservedHost(std::string_view host) const {
  std::string h = platform::net::LowerHost(platform::net::StripPort(host));
  // An empty host is never reserved, and unset names are skipped below, so two blanks do not count
  // as a match.
  if (h.empty()) return false;
  for (const std::string* v : {&BaseDomain, &DashboardHost, &TCPHost, &CustomDomains.CNAMETarget}) {
    std::string n = platform::net::LowerHost(*v);
    if (!n.empty() && n == h) return true;
  }
  return false;
}

// Splits, parses, then checks the bounds, and the first failure decides the message. A blank range
// means the default; the error quotes the text as configured, before trimming.
Result<std::pair<int, int>> TCPConfig::Range() const {
  auto fail = [this](std::string_view reason) {
    return Errorf("invalid tcp port range {}: {}", Quote(PortRange), reason);
  };
  std::string v = std::string(qv::TrimSpace(PortRange));
  if (v.empty()) v = std::string(kDefaultPortRange);
  // Splits at the first dash. "20000--5" therefore reads as 20000 and -5 and fails because the
  // start exceeds the end, while "-5-10" has an empty start and fails as not an integer.
  size_t dash = v.find('-');
  if (dash == std::string::npos) return fail("expected \"START-END\", e.g. \"20000-29999\"");
  auto parse = [](std::string_view s) -> std::optional<int64_t> {
    std::string t = std::string(qv::TrimSpace(s));
    if (t.empty()) return std::nullopt;
    // The sign is skipped by hand because from_chars accepts no "+" and, for an unsigned target,
    // no "-".
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (!internal::AllDigits(std::string_view(t).substr(i))) return std::nullopt;
    // Any 64-bit integer is a number here (and then out of range); only an
    // overflow is not.
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data() + i, t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    if (t[0] == '-') {
      // The most negative 64-bit value has a magnitude one above INT64_MAX, so that magnitude is
      // still allowed here.
      if (n > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
      // Negating in unsigned arithmetic avoids signed overflow: for 5 it wraps to 2^64 - 5, which
      // converts to -5.
      return static_cast<int64_t>(0 - n);
    }
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  };
  auto start = parse(std::string_view(v).substr(0, dash));
  auto end = parse(std::string_view(v).substr(dash + 1));
  if (!start || !end) return fail("ports must be integers");
  // Together with the order test below, these two bounds place both ports in 1-65535, so the casts
  // to int lose nothing. "30000-20000" passes here and fails on order; "0-70000" fails on the
  // bounds.
  if (*start >= 1 && *end <= 65535) {
    if (*end >= *start)
      return std::pair<int, int>(static_cast<int>(*start), static_cast<int>(*end));
    return fail("start must not exceed end");
  }
  return fail("ports must be between 1 and 65535");
}

}  // namespace qv::config
