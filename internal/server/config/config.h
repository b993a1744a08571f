// The server's configuration record: every key of the YAML file, loading from
// presets, one file, environment references and overrides, the defaults and
// derived hosts and URLs, and validation. The record is built once at start
// and only read afterwards (the bound listen ports aside).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/netguard/netguard.h"

namespace qv::types {
struct TunnelDomain;
struct ProtectedSet;
class DomainSource;
}  // namespace qv::types

namespace qv::log {
class Logger;
class Sink;
}  // namespace qv::log

namespace qv::config {

using Duration = std::chrono::nanoseconds;

// The node-ID pattern "^srv_[a-z2-7]{20}$", shared with the cluster hub.
bool MatchNodeID(std::string_view id);
extern const char* const NodeIDPattern;

struct ListenConfig {
  std::string HTTP;
  std::string HTTPS;
  bool operator==(const ListenConfig&) const = default;
};

struct TCPConfig {
  std::string BindAddr;
  std::string PortRange;

  // First and last TCP tunnel port; the error text is "invalid tcp port
  // range \"...\": <reason>".
  Result<std::pair<int, int>> Range() const;
  bool operator==(const TCPConfig&) const = default;
};

struct TLSConfig {
  std::string Mode;
  std::string Email;
  std::string CA;
  std::string Storage;
  std::string DNSProvider;
  std::string CloudflareAPIToken;
  std::string CertFile;
  std::string KeyFile;
  std::optional<bool> OnDemand;
  bool operator==(const TLSConfig&) const = default;
};

struct CustomDomainsConfig {
  std::string CNAMETarget;
  bool operator==(const CustomDomainsConfig&) const = default;
};

struct AdminConfig {
  std::string Email;
  std::string Password;
  bool operator==(const AdminConfig&) const = default;
};

struct SMTPConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string From;

  // Mail is on while the host, trimmed, is not empty.
  bool Enabled() const;
  bool operator==(const SMTPConfig&) const = default;
};

struct IntegrationConfig {
  std::string APIKey;
  std::vector<std::string> AllowedIPs;
  std::string WebhookURL;
  std::string WebhookSecret;
  std::string PortalURL;
  std::string VerifyURL;
  std::string VerifySecret;
  std::optional<Duration> VerifyGrace;
  std::string VerifyKeyPattern;
  bool VerifyRequireResponseSignature = false;
  int64_t VerifyRatePerSecond = 0;
  std::string StaffAPIKey;
  std::vector<std::string> StaffAllowedIPs;

  // The prefixes of AllowedIPs in order; the first bad entry fails with
  // "integration.allowed_ips[i]: <reason>".
  Result<std::vector<netguard::Prefix>> AllowedPrefixes() const;
  bool operator==(const IntegrationConfig&) const = default;
};

struct ClusterConfig {
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string NodeBinariesDir;
  std::string SecretsKey;
  std::string SecretsKeyPrev;
  bool RequireSecretsKey = false;
  bool AllowPrivateTargets = false;
  std::string HostKeyPolicy;
  int64_t MaxInstallJobs = 0;
  int64_t MaxServerCreatesPerHour = 0;
  std::vector<std::string> ProtectedHosts;
  bool AllowInfraWithoutIPAllowlist = false;
  int64_t NodeCapacityMbps = 0;
  std::optional<bool> NodeAutoUpgrade;
  std::string ChannelBinding;
  std::string AlertEmail;
  bool DevAllowAdvertiseAgentURL = false;
  bool operator==(const ClusterConfig&) const = default;
};

struct NodeConfig {
  std::string ID;
  std::string ControlURL;
  std::string ControlKey;
  std::string KeyFile;
  std::optional<bool> ControlChannelBinding;
  std::string ControlCAFile;
  bool InsecureControl = false;
  std::string AdvertiseAgentURL;

  // Bind the control channel to its TLS connection: not given or yes.
  bool ChannelBindingEnabled() const;
  // ParseControlKey of ControlKey.
  Result<std::array<uint8_t, 32>> ControlPublicKey() const;
  bool operator==(const NodeConfig&) const = default;
};

// A function from a variable name to its value, or nullopt when undefined.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment as an EnvLookup.
EnvLookup ProcessEnv();

class Config {
 public:
  std::string BaseDomain;
  std::string DashboardHost;
  std::string TCPHost;
  std::string PublicScheme;
  int64_t PublicPort = 0;
  ListenConfig Listen;
  TCPConfig TCP;
  std::string Database;
  std::string DataDir;
  TLSConfig TLS;
  CustomDomainsConfig CustomDomains;
  AdminConfig Admin;
  SMTPConfig SMTP;
  std::string DownloadsDir;
  std::optional<bool> SignupEnabled;
  std::optional<bool> RedirectHTTPS;
  std::string LogLevel;
  std::string LogFormat;
  IntegrationConfig Integration;
  std::string Mode;
  ClusterConfig Cluster;
  NodeConfig Node;

  // The set of given key paths ("tls.mode", "tls", "integration.allowed_ips").
  bool isSet(std::string_view path) const;
  // Adds the path and every parent path.
  void markSet(std::string_view path);
  const std::set<std::string, std::less<>>& presentPaths() const { return present_; }

  // Normalises and fills the record in place; idempotent, never fails.
  void ApplyDefaults();

  // Checks the whole record; a ValidationError listing every problem.
  Error Validate() const;

  // Switches and limits.
  bool IsNode() const;
  bool TLSEnabled() const;
  bool OnDemandTLS() const;
  bool ShouldRedirectHTTPS() const;
  bool SignupAllowed() const;
  bool PlainMoveForwarding() const;
  bool IntegrationEnabled() const;
  bool WebhooksEnabled() const;
  bool VerifyEnabled() const;
  bool StaffKeyConfigured() const;
  Duration VerifyGraceDuration() const;
  int64_t VerifyRate() const;
  int64_t MaxInstallJobsOrDefault() const;
  int64_t MaxServerCreatesPerHourOrDefault() const;
  int64_t NodeCapacityMbpsOrDefault() const;
  std::string HostKeyPolicyOrDefault() const;
  std::string ChannelBindingOrDefault() const;
  bool NodeAutoUpgradeEnabled() const;

  // File locations.
  // data_dir trimmed, "data" when empty.
  std::string DataDirOrDefault() const;
  std::string ClusterDir() const;
  std::string NodeKeyFile() const;
  std::string NodeBinariesDirOrDefault() const;

  // Hosts and URLs (meant for a record that went through ApplyDefaults).
  std::string TunnelHost(std::string_view label) const;
  std::string TunnelURL(std::string_view host) const;
  std::string HostURL(std::string_view host) const;
  std::string TCPURL(int port) const;
  std::string DashboardURL(std::string_view path) const;
  std::string AgentURL() const;
  std::string ControlDashboardURL() const;
  // The tunnel label under base_domain, when the host is a tunnel host.
  std::optional<std::string> ParseTunnelHost(std::string_view host) const;
  bool IsReservedHost(std::string_view host) const;

  // Allow-lists and domain sets.
  std::vector<netguard::Prefix> StaffAllowList() const;
  types::TunnelDomain ConfigDomain() const;
  std::shared_ptr<types::DomainSource> StaticDomains() const;
  types::ProtectedSet Protected() const;

  // The configured log level as the logger's number (-4, 0, 4, 8).
  int LogLevelNumber() const;
  // A logger on `out` with the configured level and format (include
  // internal/platform/log/log.h to use it).
  log::Logger NewLogger(std::ostream& out) const;
  log::Logger NewLogger(std::shared_ptr<log::Sink> sink) const;
  // A copy with the nine secrets replaced by "[REDACTED]" when not empty.
  Config Redacted() const;

  bool operator==(const Config&) const = default;

  // Internal operations, public for the package's tests and the command line.
  std::string scheme() const;
  std::string publicPort() const;

 private:
  std::set<std::string, std::less<>> present_;
};

// A new record with the loading presets only.
Config DefaultConfig();

// Loads and validates the configuration from `path` (empty: no file) and the
// process environment.
Result<Config> Load(const std::string& path);
// The same with an injected environment.
Result<Config> load(const std::string& path, const EnvLookup& env);
// Every step but validation.
Result<Config> loadUnvalidated(const std::string& path, const EnvLookup& env);
// The file step alone: fills `cfg` from the YAML text and records the given
// key paths.
Error decode(std::string_view text, Config& cfg, const EnvLookup& env);
// The override step alone.
void applyEnvOverrides(Config& cfg, const EnvLookup& env);

// The error of Validate: "invalid configuration: " and the problems joined
// with "; ". Reached with As<ValidationError>.
struct ValidationError {
  std::vector<std::string> Problems;
  std::string Error() const;
};

// "ed25519:" and 43 unpadded base64url characters.
Result<std::array<uint8_t, 32>> ParseControlKey(std::string_view text);

struct SecretsKey {
  std::string ID;
  std::array<uint8_t, 32> Secret{};
};
// An optional key ID and ":", then 64 hex digits; the ID is "k1" when absent.
Result<SecretsKey> ParseSecretsKey(std::string_view text);

// One IP address or CIDR range of an allow-list.
Result<netguard::Prefix> parseIPOrCIDR(std::string_view entry);

// A DNS host name: 1-253 bytes of labels of 1-63 letters, digits and "-".
bool isHostname(std::string_view s);

}  // namespace qv::config
