#include <gtest/gtest.h>

#include <functional>

#include "internal/server/config/config.h"
#include "internal/server/config/test_keys_test.h"

namespace qv::config {
namespace {

using testkeys::kHex;
using testkeys::kKey43;
const std::string kSecretA = std::string(40, 'a');
const std::string kSecretB = std::string(40, 'b');

Config ValidControl() {
  Config c = DefaultConfig();
  c.BaseDomain = "example.net";
  c.ApplyDefaults();
  return c;
}

Config ValidNode() {
  Config c = DefaultConfig();
  c.Mode = "node";
  c.Node.ID = "srv_k3j5h2m4n6p7q4r5s2t3";
  c.Node.ControlURL = "wss://control.example.net/_quorvane/node";
  c.Node.ControlKey = "ed25519:" + kKey43;
  c.ApplyDefaults();
  return c;
}

std::vector<std::string> Problems(const Config& c) {
  Error err = c.Validate();
  if (!err) return {};
  const ValidationError* v = As<ValidationError>(err);
  EXPECT_NE(v, nullptr);
  if (v == nullptr) return {"<not a ValidationError: " + err.Message() + ">"};
  EXPECT_EQ(err.Message(), v->Error());
  return v->Problems;
}

TEST(ConfigValidate, ValidRecordsPass) {
  EXPECT_FALSE(ValidControl().Validate());
  EXPECT_FALSE(ValidNode().Validate());
  Config dev = DefaultConfig();
  dev.BaseDomain = "localhost";
  dev.ApplyDefaults();
  EXPECT_FALSE(dev.Validate());
}

struct Case {
  const char* name;
  bool node;
  std::function<void(Config&)> change;
  std::vector<std::string> want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = c.node ? ValidNode() : ValidControl();
    c.change(cfg);
    EXPECT_EQ(Problems(cfg), c.want);
  }
}

const std::string kWebhookGeneral =
    "must be an absolute URL such as https://cloud.example.com/webhooks/tunnels";

TEST(ConfigValidate, ControlTopLevelAndHosts) {
  RunCases({
      {"bad mode hides everything else",
       false,
       [](Config& c) {
         c.Mode = "Edge";
         c.BaseDomain = "";
         c.LogLevel = "loud";
       },
       {"mode \"Edge\" must be \"control\" (the default) or \"node\""}},
      {"base required",
       false,
       [](Config& c) {
         c.BaseDomain = "";
         c.DashboardHost = "";
         c.TCPHost = "";
         c.CustomDomains.CNAMETarget = "";
       },
       {"base_domain is required (e.g. tunnels.example.com, or localhost for development)"}},
      {"base is an IP",
       false,
       [](Config& c) { c.BaseDomain = "192.0.2.1"; },
       {"base_domain \"192.0.2.1\" must be a DNS name, not an IP address"}},
      {"base not a host name",
       false,
       [](Config& c) { c.BaseDomain = "bad_name.net"; },
       {"base_domain \"bad_name.net\" is not a valid hostname"}},
      {"base one label",
       false,
       [](Config& c) { c.BaseDomain = "intranet"; },
       {"base_domain \"intranet\" must have at least two labels (e.g. tunnels.example.com) or be "
        "\"localhost\""}},
      {"dashboard IP",
       false,
       [](Config& c) { c.DashboardHost = "192.0.2.1"; },
       {"dashboard_host \"192.0.2.1\" must be a DNS name, not an IP address"}},
      {"dashboard invalid",
       false,
       [](Config& c) { c.DashboardHost = "-dash.example.net"; },
       {"dashboard_host \"-dash.example.net\" is not a valid hostname"}},
      {"dashboard missing",
       false,
       [](Config& c) { c.DashboardHost = ""; },
       {"dashboard_host is required (it defaults from base_domain when ApplyDefaults runs)"}},
      {"tcp host may be an IP", false, [](Config& c) { c.TCPHost = "2001:db8::1"; }, {}},
      {"tcp host missing",
       false,
       [](Config& c) { c.TCPHost = " "; },
       {"tcp_host is required (it defaults from base_domain when ApplyDefaults runs)"}},
      {"cname IP",
       false,
       [](Config& c) { c.CustomDomains.CNAMETarget = "192.0.2.9"; },
       {"custom_domains.cname_target \"192.0.2.9\" must be a DNS name, not an IP address"}},
      {"public scheme",
       false,
       [](Config& c) { c.PublicScheme = "ftp"; },
       {"public_scheme \"ftp\" must be \"http\" or \"https\""}},
      {"public port",
       false,
       [](Config& c) { c.PublicPort = 70000; },
       {"public_port 70000 must be between 0 and 65535 (0 = derive from listen address)"}},
      {"negative public port",
       false,
       [](Config& c) { c.PublicPort = -1; },
       {"public_port -1 must be between 0 and 65535 (0 = derive from listen address)"}},
      {"listen.http blank",
       false,
       [](Config& c) { c.Listen.HTTP = " "; },
       {"listen.http \" \": address is required"}},
      {"listen.http form",
       false,
       [](Config& c) { c.Listen.HTTP = "localhost"; },
       {"listen.http \"localhost\": must be \"host:port\" or \":port\" (e.g. \":80\")"}},
      {"listen.http empty port",
       false,
       [](Config& c) { c.Listen.HTTP = "localhost:"; },
       {"listen.http \"localhost:\": port \"\" must be a number between 0 and 65535"}},
      {"listen.http big port",
       false,
       [](Config& c) { c.Listen.HTTP = ":65536"; },
       {"listen.http \":65536\": port \"65536\" must be a number between 0 and 65535"}},
      {"listen.http host",
       false,
       [](Config& c) { c.Listen.HTTP = "bad_host:80"; },
       {"listen.http \"bad_host:80\": host \"bad_host\" is not a valid IP address or hostname"}},
      {"listen.http bare number", false, [](Config& c) { c.Listen.HTTP = "8080"; }, {}},
      {"listen.https bad",
       false,
       [](Config& c) { c.Listen.HTTPS = ":https"; },
       {"listen.https \":https\": port \"https\" must be a number between 0 and 65535"}},
      {"same listen address with TLS off is fine",
       false,
       [](Config& c) { c.Listen.HTTPS = c.Listen.HTTP; },
       {}},
      {"tcp range",
       false,
       [](Config& c) { c.TCP.PortRange = "30000-20000"; },
       {"tcp.port_range: invalid tcp port range \"30000-20000\": start must not exceed end"}},
      {"tcp bind",
       false,
       [](Config& c) { c.TCP.BindAddr = "not a host"; },
       {"tcp.bind_addr \"not a host\" must be an IP address or hostname"}},
      {"dirs",
       false,
       [](Config& c) {
         c.DataDir = " ";
         c.Database = "";
         c.DownloadsDir = "";
       },
       {"data_dir is required", "database is required", "downloads_dir is required"}},
  });
}

TEST(ConfigValidate, ControlListenOverlapUnderTLS) {
  struct Pair {
    std::string http, https;
    bool overlap;
  };
  const Pair pairs[] = {
      {":443", "0.0.0.0:443", true}, {"192.0.2.1:443", "192.0.2.2:443", false},
      {":0", ":0", false},           {"[::]:8443", "192.0.2.1:8443", true},
      {"8443", ":8443", true},
  };
  for (const auto& p : pairs) {
    Config c = ValidControl();
    c.TLS.Mode = "manual";
    c.TLS.CertFile = "cert.pem";
    c.TLS.KeyFile = "key.pem";
    c.Listen.HTTP = p.http;
    c.Listen.HTTPS = p.https;
    std::vector<std::string> want;
    if (p.overlap) {
      want.push_back("listen.http and listen.https must not use the same address (\"" + p.https +
                     "\")");
    }
    EXPECT_EQ(Problems(c), want) << p.http << " " << p.https;
  }
}

TEST(ConfigValidate, ControlTLS) {
  RunCases({
      {"acme without email",
       false,
       [](Config& c) { c.TLS.Mode = "acme"; },
       {"tls.email is required when tls.mode is acme (ACME account contact)"}},
      {"acme with display-name email",
       false,
       [](Config& c) {
         c.TLS.Mode = "acme";
         c.TLS.Email = "Ops <ops@example.net>";
       },
       {"tls.email \"Ops <ops@example.net>\" is not a valid email address"}},
      {"acme on localhost",
       false,
       [](Config& c) {
         c.BaseDomain = "dev.localhost";
         c.DashboardHost = "dashboard.dev.localhost";
         c.TCPHost = "tcp.dev.localhost";
         c.CustomDomains.CNAMETarget = "custom.dev.localhost";
         c.TLS.Mode = "ACME";
         c.TLS.Email = "ops@example.net";
       },
       {"tls.mode acme cannot issue certificates for base_domain \"dev.localhost\"; use tls.mode "
        "off or manual for local development"}},
      {"manual without files",
       false,
       [](Config& c) { c.TLS.Mode = "manual"; },
       {"tls.cert_file is required when tls.mode is manual",
        "tls.key_file is required when tls.mode is manual"}},
      {"cluster on control",
       false,
       [](Config& c) { c.TLS.Mode = "cluster"; },
       {"tls.mode cluster is only valid on edge nodes (mode: node); use off, manual or acme on "
        "the control server"}},
      {"unknown tls mode",
       false,
       [](Config& c) {
         c.TLS.Mode = "auto";
         c.TLS.Storage = "";
       },
       {"tls.mode \"auto\" must be one of off, manual, acme",
        "tls.storage is required when TLS is enabled"}},
      {"ca staging in capitals", false, [](Config& c) { c.TLS.CA = "STAGING"; }, {}},
      {"ca url", false, [](Config& c) { c.TLS.CA = "https://acme.example.net/directory"; }, {}},
      {"ca host without scheme",
       false,
       [](Config& c) { c.TLS.CA = "acme.example.net"; },
       {"tls.ca \"acme.example.net\" must be \"production\", \"staging\" or an ACME directory "
        "URL"}},
      {"dns provider",
       false,
       [](Config& c) { c.TLS.DNSProvider = "route53"; },
       {"tls.dns_provider \"route53\" is not supported (use \"cloudflare\" or leave empty)"}},
      {"cloudflare token",
       false,
       [](Config& c) { c.TLS.DNSProvider = "Cloudflare"; },
       {"tls.cloudflare_api_token is required when tls.dns_provider is cloudflare"}},
      {"storage",
       false,
       [](Config& c) {
         c.TLS.Mode = "manual";
         c.TLS.CertFile = "c";
         c.TLS.KeyFile = "k";
         c.TLS.Storage = " ";
       },
       {"tls.storage is required when TLS is enabled"}},
  });
}

TEST(ConfigValidate, ControlMailAdminLogging) {
  RunCases({
      {"smtp port range",
       false,
       [](Config& c) { c.SMTP.Port = 70000; },
       {"smtp.port 70000 must be between 1 and 65535"}},
      {"smtp port required",
       false,
       [](Config& c) {
         c.SMTP.Host = "smtp.example.net";
         c.SMTP.Port = 0;
         c.SMTP.From = "no-reply@example.net";
       },
       {"smtp.port is required when smtp.host is set"}},
      {"smtp host with port",
       false,
       [](Config& c) {
         c.SMTP.Host = "smtp.example.net:587";
         c.SMTP.From = "no-reply@example.net";
       },
       {"smtp.host \"smtp.example.net:587\" must be a hostname or IP address (put the port in "
        "smtp.port)"}},
      {"smtp from required",
       false,
       [](Config& c) { c.SMTP.Host = "smtp.example.net"; },
       {"smtp.from is required when smtp.host is set (e.g. \"Quorvane <no-reply@example.com>\")"}},
      {"smtp from invalid",
       false,
       [](Config& c) {
         c.SMTP.Host = "192.0.2.25";
         c.SMTP.From = "Quorvane no-reply";
       },
       {"smtp.from \"Quorvane no-reply\" is not a valid address"}},
      {"smtp from with display name",
       false,
       [](Config& c) {
         c.SMTP.Host = "smtp.example.net";
         c.SMTP.From = "Quorvane <no-reply@example.net>";
       },
       {}},
      {"admin email invalid",
       false,
       [](Config& c) { c.Admin.Email = "<admin@example.net>"; },
       {"admin.email \"<admin@example.net>\" is not a valid email address"}},
      {"admin email required",
       false,
       [](Config& c) { c.Admin.Password = " "; },
       {"admin.email is required when admin.password is set"}},
      {"log level",
       false,
       [](Config& c) { c.LogLevel = "trace"; },
       {"log_level \"trace\" must be one of debug, info, warn, error"}},
      {"log level warning", false, [](Config& c) { c.LogLevel = "Warning"; }, {}},
      {"log format",
       false,
       [](Config& c) { c.LogFormat = "xml"; },
       {"log_format \"xml\" must be \"text\" or \"json\""}},
  });
}

TEST(ConfigValidate, ControlIntegration) {
  RunCases({
      {"api key printable",
       false,
       [](Config& c) { c.Integration.APIKey = std::string(20, 'a') + " " + std::string(19, 'b'); },
       {"integration.api_key must contain only printable ASCII characters without spaces"}},
      {"api key short",
       false,
       [](Config& c) { c.Integration.APIKey = std::string(31, 'a'); },
       {"integration.api_key must be at least 32 characters long (e.g. the output of \"openssl "
        "rand -hex 32\")"}},
      {"allowed ips",
       false,
       [](Config& c) {
         c.Integration.AllowedIPs = {"10.0.0.1", "", "bad"};
       },
       {"integration.allowed_ips[1]: empty entry (expected an IP address or CIDR range)",
        "integration.allowed_ips[2]: \"bad\" is not a valid IP address or CIDR range"}},
      {"webhook general",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "/webhooks";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"/webhooks\" " + kWebhookGeneral}},
      {"webhook with space",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "https://cloud.example.net/a b";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"https://cloud.example.net/a b\" " + kWebhookGeneral}},
      {"webhook credentials are not shown",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "https://user:hunter2@cloud.example.net/hook";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"https://[REDACTED]@cloud.example.net/hook\" must not contain "
        "credentials (user:password@)"}},
      {"webhook host",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "https://bad_host.example.net/hook";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"https://bad_host.example.net/hook\" has an invalid host "
        "\"bad_host.example.net\""}},
      {"webhook port 0",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "https://cloud.example.net:0/hook";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"https://cloud.example.net:0/hook\" has an invalid port \"0\""}},
      {"webhook empty port",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "https://cloud.example.net:/hook";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"https://cloud.example.net:/hook\" has an empty port"}},
      {"webhook plain http",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "http://cloud.example.net/hook";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"http://cloud.example.net/hook\" must use https (plain http is "
        "allowed only for localhost, 127.0.0.1 and ::1)"}},
      {"webhook loopback http",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "http://127.0.0.1:9000/hook";
         c.Integration.WebhookSecret = kSecretA;
       },
       {}},
      {"webhook other scheme",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "ftp://cloud.example.net/hook";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"ftp://cloud.example.net/hook\" must use https"}},
      {"webhook bare fragment",
       false,
       [](Config& c) {
         c.Integration.WebhookURL = "https://cloud.example.net/hook#";
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.webhook_url \"https://cloud.example.net/hook#\" must not contain a "
        "#fragment"}},
      {"webhook secret required",
       false,
       [](Config& c) { c.Integration.WebhookURL = "https://cloud.example.net/hook"; },
       {"integration.webhook_secret is required when integration.webhook_url is set (at least 32 "
        "characters)"}},
      {"webhook secret padded",
       false,
       [](Config& c) { c.Integration.WebhookSecret = " " + kSecretA; },
       {"integration.webhook_secret must not contain control characters or surrounding spaces"}},
      {"webhook secret short",
       false,
       [](Config& c) { c.Integration.WebhookSecret = "short secret"; },
       {"integration.webhook_secret must be at least 32 characters long"}},
      {"portal general",
       false,
       [](Config& c) { c.Integration.PortalURL = "cloud.example.net"; },
       {"integration.portal_url \"cloud.example.net\" must be an absolute URL such as "
        "https://cloud.example.com/tunnels"}},
      {"portal scheme",
       false,
       [](Config& c) { c.Integration.PortalURL = "ws://cloud.example.net/tunnels"; },
       {"integration.portal_url \"ws://cloud.example.net/tunnels\" must be an http or https URL"}},
  });
}

TEST(ConfigValidate, ControlVerifyAndStaff) {
  RunCases({
      {"verify url",
       false,
       [](Config& c) {
         c.Integration.VerifyURL = "http://cloud.example.net/verify";
         c.Integration.VerifySecret = kSecretA;
       },
       {"integration.verify_url \"http://cloud.example.net/verify\" must use https (plain http is "
        "allowed only for localhost, 127.0.0.1 and ::1)"}},
      {"verify secret required",
       false,
       [](Config& c) { c.Integration.VerifyURL = "https://cloud.example.net/verify"; },
       {"integration.verify_secret is required when integration.verify_url is set (at least 32 "
        "characters)"}},
      {"verify secret control",
       false,
       [](Config& c) { c.Integration.VerifySecret = kSecretA + "\x7f"; },
       {"integration.verify_secret must not contain control characters or surrounding spaces"}},
      {"verify secret short",
       false,
       [](Config& c) { c.Integration.VerifySecret = "abc"; },
       {"integration.verify_secret must be at least 32 characters long"}},
      {"verify grace too long",
       false,
       [](Config& c) { c.Integration.VerifyGrace = std::chrono::hours(73); },
       {"integration.verify_grace 73h0m0s must be between 0s (disabled) and 72h0m0s"}},
      {"verify grace negative",
       false,
       [](Config& c) { c.Integration.VerifyGrace = -std::chrono::seconds(90); },
       {"integration.verify_grace -1m30s must be between 0s (disabled) and 72h0m0s"}},
      {"verify grace zero", false, [](Config& c) { c.Integration.VerifyGrace = Duration(0); }, {}},
      {"verify pattern",
       false,
       [](Config& c) { c.Integration.VerifyKeyPattern = "^(ak_"; },
       {"integration.verify_key_pattern does not compile: missing ): ^(ak_"}},
      {"verify pattern backreference",
       false,
       [](Config& c) { c.Integration.VerifyKeyPattern = "(a)\\1"; },
       {"integration.verify_key_pattern does not compile: invalid escape sequence: \\1"}},
      {"verify rate",
       false,
       [](Config& c) { c.Integration.VerifyRatePerSecond = 10001; },
       {"integration.verify_rate_per_second 10001 must be between 0 and 10000 (0 = default 50)"}},
      {"staff key printable",
       false,
       [](Config& c) {
         c.Integration.APIKey = kSecretA;
         c.Integration.StaffAPIKey = kSecretB + "\t";
       },
       {"integration.staff_api_key must contain only printable ASCII characters without "
        "spaces"}},
      {"staff key short",
       false,
       [](Config& c) {
         c.Integration.APIKey = kSecretA;
         c.Integration.StaffAPIKey = "short";
       },
       {"integration.staff_api_key must be at least 32 characters long"}},
      {"staff key alone",
       false,
       [](Config& c) { c.Integration.StaffAPIKey = kSecretB; },
       {"integration.staff_api_key requires integration.api_key (the staff key only splits an "
        "enabled Integration API)"}},
      {"staff allow-list",
       false,
       [](Config& c) { c.Integration.StaffAllowedIPs = {"::ffff:10.0.0.0/64"}; },
       {"integration.staff_allowed_ips[0]: \"::ffff:10.0.0.0/64\" is an IPv4-mapped range "
        "shorter than /96; write the IPv4 range instead (e.g. 10.0.0.0/8)"}},
      {"two equal secrets",
       false,
       [](Config& c) {
         c.Integration.APIKey = kSecretA;
         c.Integration.WebhookSecret = kSecretA;
       },
       {"integration.api_key and integration.webhook_secret must be different secrets"}},
      {"three equal secrets",
       false,
       [](Config& c) {
         c.Integration.APIKey = kSecretA;
         c.Integration.VerifySecret = kSecretA;
         c.Integration.StaffAPIKey = kSecretA;
       },
       {"integration.api_key and integration.verify_secret must be different secrets",
        "integration.api_key and integration.staff_api_key must be different secrets",
        "integration.verify_secret and integration.staff_api_key must be different secrets"}},
  });
}

TEST(ConfigValidate, ControlCluster) {
  RunCases({
      {"secrets key",
       false,
       [](Config& c) { c.Cluster.SecretsKey = "k1:" + kHex.substr(2); },
       {"cluster.secrets_key must be 64 hex characters (32 bytes, e.g. the output of \"openssl "
        "rand -hex 32\"), optionally prefixed by \"<key id>:\""}},
      {"secrets key required",
       false,
       [](Config& c) { c.Cluster.RequireSecretsKey = true; },
       {"cluster.require_secrets_key is set but cluster.secrets_key is empty (set "
        "QUORVANE_SECRETS_KEY)"}},
      {"previous key bad",
       false,
       [](Config& c) { c.Cluster.SecretsKeyPrev = "UP:" + kHex; },
       {"cluster.secrets_key_prev the key id before ':' must be 1-16 characters of a-z and 0-9"}},
      {"both keys k1",
       false,
       [](Config& c) {
         c.Cluster.SecretsKey = kHex;
         c.Cluster.SecretsKeyPrev = std::string(64, 'f');
       },
       {"cluster.secrets_key_prev must use a different key id than cluster.secrets_key (both are "
        "\"k1\")"}},
      {"previous key k2 beside an id-less key",
       false,
       [](Config& c) {
         c.Cluster.SecretsKey = kHex;
         c.Cluster.SecretsKeyPrev = "k2:" + std::string(64, 'f');
       },
       {}},
      {"public ipv4",
       false,
       [](Config& c) { c.Cluster.PublicIPv4 = "2001:db8::1"; },
       {"cluster.public_ipv4 \"2001:db8::1\" must be an IPv4 address"}},
      {"public ipv6 mapped",
       false,
       [](Config& c) { c.Cluster.PublicIPv6 = "::ffff:192.0.2.1"; },
       {"cluster.public_ipv6 \"::ffff:192.0.2.1\" must be an IPv6 address"}},
      {"public ipv6 v4",
       false,
       [](Config& c) { c.Cluster.PublicIPv6 = "192.0.2.1"; },
       {"cluster.public_ipv6 \"192.0.2.1\" must be an IPv6 address"}},
      {"public ipv6 ok", false, [](Config& c) { c.Cluster.PublicIPv6 = "2001:db8::1"; }, {}},
      {"install jobs",
       false,
       [](Config& c) { c.Cluster.MaxInstallJobs = 11; },
       {"cluster.max_install_jobs 11 must be between 0 and 10 (0 = default 2)"}},
      {"install jobs negative",
       false,
       [](Config& c) { c.Cluster.MaxInstallJobs = -1; },
       {"cluster.max_install_jobs -1 must be between 0 and 10 (0 = default 2)"}},
      {"install jobs bounds",
       false,
       [](Config& c) {
         c.Cluster.MaxInstallJobs = 10;
         c.Cluster.MaxServerCreatesPerHour = 0;
       },
       {}},
      {"server creates",
       false,
       [](Config& c) { c.Cluster.MaxServerCreatesPerHour = 1001; },
       {"cluster.max_server_creates_per_hour 1001 must be between 0 and 1000 (0 = default 10)"}},
      {"capacity",
       false,
       [](Config& c) { c.Cluster.NodeCapacityMbps = 1000001; },
       {"cluster.node_capacity_mbps 1000001 must be between 0 and 1000000 (0 = default 10000)"}},
      {"host key policy",
       false,
       [](Config& c) { c.Cluster.HostKeyPolicy = "trust"; },
       {"cluster.host_key_policy \"trust\" must be one of tofu, password_requires_fingerprint, "
        "require_fingerprint"}},
      {"channel binding",
       false,
       [](Config& c) { c.Cluster.ChannelBinding = "on"; },
       {"cluster.channel_binding \"on\" must be \"auto\" or \"off\""}},
      {"protected hosts",
       false,
       [](Config& c) {
         c.Cluster.ProtectedHosts = {"status.example.org", " ", "bad host"};
       },
       {"cluster.protected_hosts[1] is empty",
        "cluster.protected_hosts[2] \"bad host\" is not a valid hostname"}},
      {"alert email",
       false,
       [](Config& c) { c.Cluster.AlertEmail = "Ops <ops@example.net>"; },
       {"cluster.alert_email \"Ops <ops@example.net>\" is not a valid email address"}},
      {"node section on control",
       false,
       [](Config& c) { c.Node.InsecureControl = true; },
       {"node.* is only used in node mode (mode: node); remove it from the control server "
        "configuration"}},
      {"node path given empty",
       false,
       [](Config& c) { c.markSet("node.control_url"); },
       {"node.* is only used in node mode (mode: node); remove it from the control server "
        "configuration"}},
  });
}

TEST(ConfigValidate, NodeSection) {
  RunCases({
      {"id required",
       true,
       [](Config& c) { c.Node.ID = ""; },
       {"node.id is required (written by the installer, e.g. srv_k3j5h2m4n6p7q4r5s2t3)"}},
      {"id pattern",
       true,
       [](Config& c) { c.Node.ID = "srv_ABC"; },
       {"node.id \"srv_ABC\" must be \"srv_\" followed by 20 characters of a-z and 2-7"}},
      {"control url required",
       true,
       [](Config& c) { c.Node.ControlURL = ""; },
       {"node.control_url is required (e.g. wss://connect.example.com/_quorvane/node)"}},
      {"control url not absolute",
       true,
       [](Config& c) { c.Node.ControlURL = "control.example.net"; },
       {"node.control_url \"control.example.net\" must be an absolute URL such as "
        "wss://connect.example.com/_quorvane/node"}},
      {"ws needs insecure",
       true,
       [](Config& c) { c.Node.ControlURL = "ws://10.0.0.5/_quorvane/node"; },
       {"node.control_url \"ws://10.0.0.5/_quorvane/node\" uses ws://, which needs "
        "node.insecure_control: true (loopback or private control hosts only)"}},
      {"ws with insecure on private host",
       true,
       [](Config& c) {
         c.Node.ControlURL = "ws://10.0.0.5/_quorvane/node";
         c.Node.InsecureControl = true;
       },
       {}},
      {"wss on an IP",
       true,
       [](Config& c) { c.Node.ControlURL = "wss://192.0.2.10/_quorvane/node"; },
       {}},
      {"insecure with public host",
       true,
       [](Config& c) {
         c.Node.ControlURL = "wss://192.0.2.10/_quorvane/node";
         c.Node.InsecureControl = true;
       },
       {"node.insecure_control is allowed only for a loopback or private IP address, localhost, "
        "*.localhost or *.test control host (got \"192.0.2.10\")"}},
      {"https scheme",
       true,
       [](Config& c) { c.Node.ControlURL = "https://control.example.net/_quorvane/node"; },
       {"node.control_url \"https://control.example.net/_quorvane/node\" must use wss://"}},
      {"credentials",
       true,
       [](Config& c) { c.Node.ControlURL = "wss://u:p@control.example.net/_quorvane/node"; },
       {"node.control_url must not contain credentials"}},
      {"query",
       true,
       [](Config& c) { c.Node.ControlURL = "wss://control.example.net/_quorvane/node?x=1"; },
       {"node.control_url must not contain a query or fragment"}},
      {"path",
       true,
       [](Config& c) { c.Node.ControlURL = "wss://control.example.net/other"; },
       {"node.control_url path must be /_quorvane/node"}},
      {"control key required",
       true,
       [](Config& c) { c.Node.ControlKey = ""; },
       {"node.control_key is required (the control server's public key, \"ed25519:\"\u2026)"}},
      {"control key bad",
       true,
       [](Config& c) { c.Node.ControlKey = "ed25519:abc"; },
       {"node.control_key must be \"ed25519:\" followed by 43 unpadded base64url characters (a "
        "32-byte Ed25519 public key)"}},
      {"advertise scheme",
       true,
       [](Config& c) { c.Node.AdvertiseAgentURL = "https://edge.example.net/_quorvane/tunnel"; },
       {"node.advertise_agent_url \"https://edge.example.net/_quorvane/tunnel\" must be a ws:// "
        "or wss:// URL"}},
      {"advertise query",
       true,
       [](Config& c) { c.Node.AdvertiseAgentURL = "wss://edge.example.net/_quorvane/tunnel?a"; },
       {"node.advertise_agent_url must not contain credentials, a query or a fragment"}},
      {"advertise path",
       true,
       [](Config& c) { c.Node.AdvertiseAgentURL = "wss://edge.example.net/tunnel"; },
       {"node.advertise_agent_url path must be /_quorvane/tunnel"}},
      {"advertise ok",
       true,
       [](Config& c) { c.Node.AdvertiseAgentURL = "wss://edge.example.net:8443/_quorvane/tunnel"; },
       {}},
      {"data dir", true, [](Config& c) { c.DataDir = ""; }, {"data_dir is required"}},
      {"tls mode",
       true,
       [](Config& c) { c.TLS.Mode = "acme"; },
       {"tls.mode \"acme\" must be \"cluster\" (the default in node mode) or \"off\""}},
      {"node listen overlap",
       true,
       [](Config& c) {
         c.Listen.HTTP = ":8443";
         c.Listen.HTTPS = ":8443";
       },
       {"listen.http and listen.https must not use the same address (\":8443\")"}},
      {"node https ignored with TLS off",
       true,
       [](Config& c) {
         c.TLS.Mode = "off";
         c.Listen.HTTPS = "nonsense";
       },
       {}},
      {"node storage",
       true,
       [](Config& c) { c.TLS.Storage = ""; },
       {"tls.storage is required when TLS is enabled"}},
      {"node shares the general checks",
       true,
       [](Config& c) {
         c.PublicScheme = "gopher";
         c.TCP.PortRange = "0-10";
         c.TLS.CA = "somewhere";
         c.LogFormat = "xml";
       },
       {"public_scheme \"gopher\" must be \"http\" or \"https\"",
        "tcp.port_range: invalid tcp port range \"0-10\": ports must be between 1 and 65535",
        "tls.ca \"somewhere\" must be \"production\", \"staging\" or an ACME directory URL",
        "log_format \"xml\" must be \"text\" or \"json\""}},
  });
}

std::string NotUsed(const std::string& what) {
  return what + " is not used in node mode (mode: node); remove it from the node configuration";
}

TEST(ConfigValidate, NodeRefusesControlSettings) {
  RunCases({
      {"every row",
       true,
       [](Config& c) {
         c.BaseDomain = "example.net";
         c.DashboardHost = "d.example.net";
         c.TCPHost = "t.example.net";
         c.Database = "x.db";
         c.DownloadsDir = "files";
         c.CustomDomains.CNAMETarget = "c.example.net";
         c.Admin.Password = "p";
         c.SMTP.Port = 25;
         c.Integration.AllowedIPs = {"10.0.0.1"};
         c.Cluster.AllowPrivateTargets = true;
         c.SignupEnabled = false;
         c.TLS.Email = "e@example.net";
         c.TLS.DNSProvider = "cloudflare";
         c.TLS.CloudflareAPIToken = "t";
         c.TLS.CertFile = "c.pem";
         c.TLS.KeyFile = "k.pem";
       },
       {NotUsed("base_domain"), NotUsed("dashboard_host"), NotUsed("tcp_host"), NotUsed("database"),
        NotUsed("downloads_dir"), NotUsed("custom_domains.*"), NotUsed("admin.*"),
        NotUsed("smtp.*"), NotUsed("integration.*"), NotUsed("cluster.*"),
        NotUsed("signup_enabled"), NotUsed("tls.email"), NotUsed("tls.dns_provider"),
        NotUsed("tls.cloudflare_api_token"), NotUsed("tls.cert_file"), NotUsed("tls.key_file")}},
      {"defaults are not counted",
       true,
       [](Config& c) {
         c.DownloadsDir = "dist";
         c.SMTP.Port = 587;
       },
       {}},
      {"given paths are counted",
       true,
       [](Config& c) {
         c.markSet("smtp.port");
         c.markSet("downloads_dir");
         c.markSet("integration.allowed_ips");
       },
       {NotUsed("downloads_dir"), NotUsed("smtp.*"), NotUsed("integration.*")}},
  });
}

}  // namespace
}  // namespace qv::config
