/*
 * Pins down how raw settings become usable values. Most tests start from DefaultConfig, change a
 * few fields, run ApplyDefaults where derived values matter, and compare exact strings from the
 * accessors and URL builders. Others skip ApplyDefaults and call the accessors on raw fields,
 * which then have to cope with spaces, case and blanks themselves. The later tests cover the
 * domain and protected host sets, the logger and the redacted copy. Each test builds its own
 * Config, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <regex>

#include "internal/platform/log/log.h"
#include "internal/server/config/config.h"
#include "internal/server/types/domains.h"
#include "internal/server/types/protected.h"

namespace qv::config {
namespace {

// Leaves ApplyDefaults to the caller, because tests often set more fields first and the derived
// hosts, ports and URLs depend on what is there when it runs.
Config Control(std::string_view base) {
  Config c = DefaultConfig();
  c.BaseDomain = std::string(base);
  return c;
}

// The base domain is trimmed, lower-cased and loses its trailing dot before anything is derived
// from it. "  Example.NET. " becomes "example.net", and the dashboard, TCP and CNAME hosts are
// that name with a fixed label in front.
TEST(ConfigApplyDefaults, ControlHostsAndURLs) {
  Config c = Control("  Example.NET. ");
  c.ApplyDefaults();
  EXPECT_EQ(c.BaseDomain, "example.net");
  EXPECT_EQ(c.DashboardHost, "dashboard.example.net");
  EXPECT_EQ(c.TCPHost, "tcp.example.net");
  EXPECT_EQ(c.CustomDomains.CNAMETarget, "custom.example.net");
  EXPECT_EQ(c.Database, "data/quorvane.db");
  EXPECT_EQ(c.TLS.Storage, "data/certs");
  EXPECT_EQ(c.PublicScheme, "http");
  EXPECT_EQ(c.DashboardURL("login"), "http://dashboard.example.net/login");
  // An empty path adds no trailing slash, while "login" above gets its slash inserted.
  EXPECT_EQ(c.DashboardURL(""), "http://dashboard.example.net");
  EXPECT_EQ(c.AgentURL(), "ws://dashboard.example.net/_quorvane/tunnel");
  EXPECT_EQ(c.TunnelHost(" MyApp "), "myapp.example.net");
  EXPECT_EQ(c.TCPURL(20001), "tcp://tcp.example.net:20001");
  // HostURL cleans its argument like the base domain: lower case, no trailing dot.
  EXPECT_EQ(c.HostURL("App.Example.NET."), "http://app.example.net");
  EXPECT_EQ(c.Cluster.HostKeyPolicy, "password_requires_fingerprint");
  EXPECT_EQ(c.Cluster.ChannelBinding, "auto");
  EXPECT_EQ(c.Cluster.MaxInstallJobs, 2);
  EXPECT_EQ(c.Integration.VerifyRatePerSecond, 50);
  EXPECT_EQ(c.ClusterDir(), "data/cluster");
  EXPECT_EQ(c.NodeBinariesDirOrDefault(), "dist");

  // A second pass must change nothing. A step that appended a suffix or path without checking for
  // it would show up here.
  Config again = c;
  again.ApplyDefaults();
  EXPECT_TRUE(again == c);
}

// Shows which fields are trimmed and lower-cased, which are only trimmed and which stay exactly as
// written.
TEST(ConfigApplyDefaults, Normalisation) {
  Config c = Control("example.net");
  c.Mode = " CONTROL ";
  c.LogLevel = "Warning";
  c.LogFormat = " JSON";
  c.TLS.CA = " STAGING ";
  c.TLS.DNSProvider = " Cloudflare ";
  // A bare port number gains a leading colon to become a listen address, and an empty address
  // falls back to the default port.
  c.Listen.HTTP = " 8080 ";
  c.Listen.HTTPS = "";
  c.TCP.PortRange = " ";
  // The trailing slash survives in DataDir, yet the database path derived from it has a single
  // slash at the join.
  c.DataDir = " /srv/q/ ";
  c.SMTP.Port = 0;
  // Spaces can be part of a password, so this field must not be trimmed.
  c.SMTP.Password = " keep ";
  // Entries are trimmed but a blank one is kept, so the list still has two elements afterwards.
  c.Integration.AllowedIPs = {" 10.0.0.1 ", ""};
  c.Cluster.ProtectedHosts = {" Status.Example.ORG. "};
  // ApplyDefaults leaves the negative number in the field. The fallback to 2 happens only in
  // MaxInstallJobsOrDefault, so code that reads the field directly would see -5.
  c.Cluster.MaxInstallJobs = -5;
  // A control URL without a path gets the node path appended, even though this config is in
  // control mode.
  c.Node.ControlURL = " wss://x.example.net ";
  c.ApplyDefaults();
  EXPECT_EQ(c.Mode, "control");
  EXPECT_EQ(c.LogLevel, "warn");
  EXPECT_EQ(c.LogFormat, "json");
  EXPECT_EQ(c.TLS.CA, "staging");
  EXPECT_EQ(c.TLS.DNSProvider, "cloudflare");
  EXPECT_EQ(c.Listen.HTTP, ":8080");
  EXPECT_EQ(c.Listen.HTTPS, ":443");
  EXPECT_EQ(c.TCP.PortRange, "20000-29999");
  EXPECT_EQ(c.DataDir, "/srv/q/");
  EXPECT_EQ(c.Database, "/srv/q/quorvane.db");
  EXPECT_EQ(c.SMTP.Port, 587);
  EXPECT_EQ(c.SMTP.Password, " keep ");
  EXPECT_EQ(c.Integration.AllowedIPs, (std::vector<std::string>{"10.0.0.1", ""}));
  EXPECT_EQ(c.Cluster.ProtectedHosts, (std::vector<std::string>{"status.example.org"}));
  EXPECT_EQ(c.Cluster.MaxInstallJobs, -5);
  EXPECT_EQ(c.MaxInstallJobsOrDefault(), 2);
  EXPECT_EQ(c.Node.ControlURL, "wss://x.example.net/_quorvane/node");
  // The port comes from the normalised HTTP listen address and is shown because 8080 is not the
  // default for http.
  EXPECT_EQ(c.TunnelURL("a.example.net"), "http://a.example.net:8080");

  // A CA given as a URL keeps its case, unlike the keyword " STAGING " above, since URL paths can
  // be case-sensitive.
  Config d = DefaultConfig();
  d.TLS.CA = "https://ACME.example.net/dir";
  d.ApplyDefaults();
  EXPECT_EQ(d.TLS.CA, "https://ACME.example.net/dir");
}

// In node mode the values that belong to the control side (database, dashboard host, TCP host,
// host key policy) stay empty instead of being derived.
TEST(ConfigApplyDefaults, NodeMode) {
  Config c = DefaultConfig();
  c.Mode = "Node";
  c.BaseDomain = "";
  // Only the scheme is lower-cased here. The host keeps its capitals, and the port stays in front
  // of the appended path.
  c.Node.ControlURL = "WSS://Host.example.net:8443";
  c.ApplyDefaults();
  EXPECT_EQ(c.Mode, "node");
  EXPECT_EQ(c.TLS.Mode, "cluster");
  EXPECT_EQ(c.PublicScheme, "https");
  EXPECT_EQ(c.Node.KeyFile, "data/node.key");
  EXPECT_EQ(c.NodeKeyFile(), "data/node.key");
  EXPECT_EQ(c.Database, "");
  EXPECT_EQ(c.DashboardHost, "");
  EXPECT_EQ(c.TCPHost, "");
  EXPECT_EQ(c.Cluster.HostKeyPolicy, "");
  EXPECT_EQ(c.Node.ControlURL, "wss://Host.example.net:8443/_quorvane/node");
  // Without a dashboard host of its own, a node builds dashboard links from the control URL: wss
  // turns into https, host and port stay, and the node path is replaced by the requested one.
  EXPECT_EQ(c.DashboardURL("/x"), "https://Host.example.net:8443/x");
  EXPECT_EQ(c.ControlDashboardURL(), "https://Host.example.net:8443");

  // "off" counts only when it was written down.
  Config off = DefaultConfig();
  off.Mode = "node";
  off.ApplyDefaults();
  EXPECT_EQ(off.TLS.Mode, "cluster");
  Config given = DefaultConfig();
  given.Mode = "node";
  // The TLS mode has the same value in both configs. Only this mark tells ApplyDefaults that the
  // setting was given, so dropping it would turn the result into "cluster".
  given.markSet("tls.mode");
  given.ApplyDefaults();
  EXPECT_EQ(given.TLS.Mode, "off");

  // A control URL that already has a path is left alone, even if the path is not the node path.
  Config other = DefaultConfig();
  other.Node.ControlURL = "wss://h.example.net/other";
  other.ApplyDefaults();
  EXPECT_EQ(other.Node.ControlURL, "wss://h.example.net/other");

  // Credentials survive normalisation, so validation still refuses them.
  for (const char* url : {"wss://u:p@h.example.net", "wss://u@h.example.net/_quorvane/node"}) {
    Config creds = DefaultConfig();
    creds.Mode = "node";
    // The ID and the key are filled in because the message is compared exactly, so a complaint
    // about another field would fail the test.
    creds.Node.ID = "srv_k3j5h2m4n6p7q4r5s2t3";
    creds.Node.ControlURL = url;
    creds.Node.ControlKey = "ed25519:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    creds.ApplyDefaults();
    // The first URL gains the node path and the second already has it. In both, the "@" must still
    // stand right before the host.
    EXPECT_NE(creds.Node.ControlURL.find("@h.example.net/_quorvane/node"), std::string::npos)
        << creds.Node.ControlURL;
    Error err = creds.Validate();
    EXPECT_EQ(err.Message(), "invalid configuration: node.control_url must not contain credentials")
        << url;
  }
}

// Each case changes a config before ApplyDefaults runs, then checks that dashboard and agent URLs
// agree on host and port while pairing http with ws and https with wss.
TEST(ConfigURLs, SchemesAndPorts) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string dashboard, agent;
  };
  // A port appears only when it differs from the scheme's default. A listen port of 0 names no
  // reachable port, so it is left out as well.
  const Case cases[] = {
      {"acme default port", [](Config& c) { c.TLS.Mode = "acme"; },
       "https://dashboard.example.net/p", "wss://dashboard.example.net/_quorvane/tunnel"},
      {"acme on 8443",
       [](Config& c) {
         c.TLS.Mode = "acme";
         c.Listen.HTTPS = ":8443";
       },
       "https://dashboard.example.net:8443/p", "wss://dashboard.example.net:8443/_quorvane/tunnel"},
      {"https in front of the server",
       [](Config& c) {
         // TLS stays off here, so 8080 is only the plain listener behind something else that
         // serves https. Showing it in the public URL would send clients to the wrong port.
         c.PublicScheme = "https";
         c.Listen.HTTP = ":8080";
       },
       "https://dashboard.example.net/p", "wss://dashboard.example.net/_quorvane/tunnel"},
      {"explicit public port",
       [](Config& c) {
         // PublicPort states the outside port directly, so it is used although the server itself
         // does not serve TLS.
         c.PublicScheme = "https";
         c.PublicPort = 8443;
       },
       "https://dashboard.example.net:8443/p", "wss://dashboard.example.net:8443/_quorvane/tunnel"},
      {"public port 443 dropped",
       [](Config& c) {
         c.PublicScheme = "https";
         c.PublicPort = 443;
       },
       "https://dashboard.example.net/p", "wss://dashboard.example.net/_quorvane/tunnel"},
      {"listen port 0", [](Config& c) { c.Listen.HTTP = ":0"; }, "http://dashboard.example.net/p",
       "ws://dashboard.example.net/_quorvane/tunnel"},
      {"IPv6 dashboard",
       [](Config& c) {
         // A dashboard host that is already set is kept rather than derived. An IPv6 address needs
         // brackets in a URL, with or without a port, or its colons would read as a port
         // separator.
         c.DashboardHost = "2001:db8::1";
         c.Listen.HTTP = ":8080";
       },
       "http://[2001:db8::1]:8080/p", "ws://[2001:db8::1]:8080/_quorvane/tunnel"},
      {"IPv6 dashboard default port", [](Config& c) { c.DashboardHost = "2001:db8::1"; },
       "http://[2001:db8::1]/p", "ws://[2001:db8::1]/_quorvane/tunnel"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Control("example.net");
    tc.set(c);
    c.ApplyDefaults();
    EXPECT_EQ(c.DashboardURL("p"), tc.dashboard);
    EXPECT_EQ(c.AgentURL(), tc.agent);
  }
  Config v6 = Control("example.net");
  // The field holds the bare address; TCPURL adds the brackets.
  v6.TCPHost = "2001:db8::2";
  v6.ApplyDefaults();
  EXPECT_EQ(v6.TCPURL(20000), "tcp://[2001:db8::2]:20000");
}

// A tunnel host is exactly one valid label directly under the base domain. Port and case are
// ignored and the lower-case label is returned; deeper names, the base domain itself and a label
// starting with a hyphen give nullopt.
TEST(ConfigHosts, ParseTunnelHostAndReserved) {
  Config c = Control("example.net");
  c.ApplyDefaults();
  EXPECT_EQ(c.ParseTunnelHost("MyApp.example.net:8080"), std::optional<std::string>("myapp"));
  EXPECT_EQ(c.ParseTunnelHost("a.b.example.net"), std::nullopt);
  EXPECT_EQ(c.ParseTunnelHost("example.net"), std::nullopt);
  EXPECT_EQ(c.ParseTunnelHost("-a.example.net"), std::nullopt);
  // DNS limits a label to 63 bytes, so 64 is refused and 63 is the longest accepted.
  EXPECT_EQ(c.ParseTunnelHost(std::string(64, 'a') + ".example.net"), std::nullopt);
  EXPECT_EQ(c.ParseTunnelHost(std::string(63, 'a') + ".example.net"),
            std::optional<std::string>(std::string(63, 'a')));
  // The text ends in "example.net" but has no dot before it, so a plain suffix comparison would
  // wrongly accept it.
  EXPECT_EQ(c.ParseTunnelHost("aexample.net"), std::nullopt);
  // Reserved hosts are matched without regard to case, port or a trailing dot. They include the
  // base domain and its derived service hosts, but not ordinary tunnel names or blank text.
  EXPECT_TRUE(c.IsReservedHost("TCP.EXAMPLE.NET:443"));
  EXPECT_TRUE(c.IsReservedHost("example.net."));
  EXPECT_TRUE(c.IsReservedHost("custom.example.net"));
  EXPECT_FALSE(c.IsReservedHost("app.example.net"));
  EXPECT_FALSE(c.IsReservedHost(" "));
  // Without a base domain no name can be a tunnel host, so an empty suffix must not match
  // everything.
  Config none = DefaultConfig();
  EXPECT_EQ(none.ParseTunnelHost("a.example.net"), std::nullopt);
}

// Covers the port range parser: either a pair, or an error whose text is compared in full.
TEST(ConfigRange, Table) {
  struct Case {
    std::string in;
    std::optional<std::pair<int, int>> want;
    std::string err;
  };
  // Empty text means the default range, spaces around the numbers are allowed, and equal ends give
  // a range of one port. For the overflow rows, 1000000000000000000 fits in 64 bits and fails the
  // port limit, while 99999999999999999999 does not fit and is reported as not an integer.
  const Case cases[] = {
      {"", std::pair(20000, 29999), ""},
      {" 100 - 200 ", std::pair(100, 200), ""},
      {"443-443", std::pair(443, 443), ""},
      {"300-200", std::nullopt, "invalid tcp port range \"300-200\": start must not exceed end"},
      {"0-10", std::nullopt, "invalid tcp port range \"0-10\": ports must be between 1 and 65535"},
      {"1-65536", std::nullopt,
       "invalid tcp port range \"1-65536\": ports must be between 1 and 65535"},
      {"a-b", std::nullopt, "invalid tcp port range \"a-b\": ports must be integers"},
      // A number too large for a port is still a number; only an overflow is not.
      {"1-1000000000000000000", std::nullopt,
       "invalid tcp port range \"1-1000000000000000000\": ports must be between 1 and 65535"},
      {"99999999999999999999-2", std::nullopt,
       "invalid tcp port range \"99999999999999999999-2\": ports must be integers"},
      {"20000", std::nullopt,
       "invalid tcp port range \"20000\": expected \"START-END\", e.g. \"20000-29999\""},
  };
  for (const auto& c : cases) {
    TCPConfig t{"0.0.0.0", c.in};
    auto r = t.Range();
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
      // ends the whole table, not just this row.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// ApplyDefaults is not called, so the accessors must do their own trimming, lower-casing and
// falling back.
TEST(ConfigAccessors, SwitchesAndLimits) {
  Config c = DefaultConfig();
  EXPECT_FALSE(c.TLSEnabled());
  EXPECT_FALSE(c.OnDemandTLS());
  EXPECT_TRUE(c.SignupAllowed());
  EXPECT_TRUE(c.NodeAutoUpgradeEnabled());
  EXPECT_TRUE(c.Node.ChannelBindingEnabled());
  EXPECT_EQ(c.VerifyGraceDuration(), std::chrono::hours(24));
  // A negative grace period becomes zero, not the default of 24 hours.
  c.Integration.VerifyGrace = -std::chrono::seconds(1);
  EXPECT_EQ(c.VerifyGraceDuration(), Duration(0));
  c.Integration.VerifyGrace = std::chrono::hours(2);
  EXPECT_EQ(c.VerifyGraceDuration(), std::chrono::hours(2));
  // Setting a TLS mode turns on TLS, on-demand certificates and the redirect together; the two
  // switches below then turn off the last two separately.
  c.TLS.Mode = " Manual ";
  EXPECT_TRUE(c.TLSEnabled());
  EXPECT_TRUE(c.OnDemandTLS());
  EXPECT_TRUE(c.ShouldRedirectHTTPS());
  c.TLS.OnDemand = false;
  c.RedirectHTTPS = false;
  EXPECT_FALSE(c.OnDemandTLS());
  EXPECT_FALSE(c.ShouldRedirectHTTPS());
  EXPECT_FALSE(c.PlainMoveForwarding());
  // Plain forwarding was refused while TLS was on. It is allowed once TLS is off and the public
  // scheme is http, in whatever case it is written.
  c.TLS.Mode = "off";
  c.PublicScheme = "HTTP";
  EXPECT_TRUE(c.PlainMoveForwarding());
  // A key made of spaces counts as no key.
  c.Integration.APIKey = " ";
  EXPECT_FALSE(c.IntegrationEnabled());
  c.Integration.WebhookURL = "https://x";
  EXPECT_TRUE(c.WebhooksEnabled());
  EXPECT_FALSE(c.SMTP.Enabled());
  // Zero and negative limits both fall back to the default, while a large verify rate is returned
  // without a cap.
  c.Cluster.MaxServerCreatesPerHour = -1;
  c.Cluster.NodeCapacityMbps = 0;
  c.Integration.VerifyRatePerSecond = 50000;
  EXPECT_EQ(c.MaxServerCreatesPerHourOrDefault(), 10);
  EXPECT_EQ(c.NodeCapacityMbpsOrDefault(), 10000);
  EXPECT_EQ(c.VerifyRate(), 50000);
  c.Cluster.HostKeyPolicy = " Require_Fingerprint ";
  EXPECT_EQ(c.HostKeyPolicyOrDefault(), "require_fingerprint");
  c.Cluster.HostKeyPolicy = " ";
  EXPECT_EQ(c.HostKeyPolicyOrDefault(), "password_requires_fingerprint");
  c.Cluster.HostKeyPolicy = "TOFU";
  EXPECT_EQ(c.HostKeyPolicyOrDefault(), "tofu");
  EXPECT_EQ(c.ChannelBindingOrDefault(), "auto");
  c.Cluster.NodeBinariesDir = " /opt/bin ";
  EXPECT_EQ(c.NodeBinariesDirOrDefault(), "/opt/bin");
  // An empty data directory falls back to "data" before the cluster directory is joined to it.
  c.DataDir = "";
  EXPECT_EQ(c.ClusterDir(), "data/cluster");
}

// ---- Part of the configuration that turns into richer values ----

TEST(ConfigDomains, ConfigDomainAndStaticSource) {
  // The domain built from the configuration has no ID and is marked as the default. The static
  // source wraps that one domain, so lookups through the set must agree with the fields checked
  // first.
  Config c = Control("Example.NET");
  c.ApplyDefaults();
  types::TunnelDomain d = c.ConfigDomain();
  EXPECT_EQ(d.ID, "");
  EXPECT_EQ(d.Name, "example.net");
  EXPECT_EQ(d.TCPHost, "tcp.example.net");
  EXPECT_EQ(d.CNAMETarget, "custom.example.net");
  EXPECT_EQ(d.AgentHost, "dashboard.example.net");
  EXPECT_TRUE(d.Default);
  auto src = c.StaticDomains();
  ASSERT_NE(src, nullptr);
  auto set = src->Domains();
  ASSERT_EQ(set->Len(), 1u);
  EXPECT_TRUE(set->IsApex("example.net"));
  EXPECT_TRUE(set->IsServiceHost("dashboard.example.net"));
  auto host = set->ParseTunnelHost("app.example.net");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->label, "app");

  // Without a base domain the source still exists but holds an empty set, so callers can use it
  // without a null check.
  Config empty = DefaultConfig();
  EXPECT_EQ(empty.StaticDomains()->Domains()->Len(), 0u);
  EXPECT_EQ(empty.ConfigDomain().Name, "");
}

// Collects hosts from the dashboard, the three integration URLs and the configured list, each
// reduced to a plain host name or IP address.
TEST(ConfigDomains, ProtectedSet) {
  Config c = Control("example.net");
  c.DashboardHost = "Dash.Example.NET";
  c.Integration.PortalURL = "https://portal.cloud.example.org/tunnels";
  c.Integration.WebhookURL = "https://hooks.cloud.example.org:8443/hook";
  c.Integration.VerifyURL = "https://[2001:db8::5]/verify";
  // "bad host" does not normalise and is dropped silently. The hooks name repeats the webhook
  // URL's host and must appear once.
  c.Cluster.ProtectedHosts = {"status.example.com", "192.0.2.4", "bad host",
                              "hooks.cloud.example.org"};
  auto set = c.Protected();
  EXPECT_EQ(set.Dashboard, "dash.example.net");
  EXPECT_EQ(set.Hosts,
            (std::vector<std::string>{"dash.example.net", "192.0.2.4", "2001:db8::5",
                                      "hooks.cloud.example.org", "portal.cloud.example.org",
                                      "status.example.com"}));
  // The hooks and portal hosts share example.org, which is listed once. The two IP addresses
  // contribute nothing.
  EXPECT_EQ(set.Registrable,
            (std::vector<std::string>{"example.com", "example.net", "example.org"}));

  // On a node the control URL supplies the dashboard entry, and DashboardHost is ignored even when
  // set.
  Config node = DefaultConfig();
  node.Mode = "node";
  node.DashboardHost = "ignored.example.net";
  node.Node.ControlURL = "wss://Control.Example.NET:8443/_quorvane/node";
  auto ns = node.Protected();
  EXPECT_EQ(ns.Dashboard, "control.example.net");
  EXPECT_EQ(ns.Hosts, (std::vector<std::string>{"control.example.net"}));

  // With no dashboard there is no fixed first entry, so the whole list is sorted.
  Config bare = DefaultConfig();
  bare.Cluster.ProtectedHosts = {"b.example.net", "a.example.net"};
  auto bs = bare.Protected();
  EXPECT_EQ(bs.Dashboard, "");
  EXPECT_EQ(bs.Hosts, (std::vector<std::string>{"a.example.net", "b.example.net"}));
  EXPECT_EQ(bs.Registrable, (std::vector<std::string>{"example.net"}));
}

// ---- logger and redacted copy ----

TEST(ConfigLogger, Levels) {
  // Each spelling must give the same threshold through LogLevelNumber and through a logger built
  // from the config. Empty and unknown levels act as info instead of failing.
  struct Case {
    const char* level;
    int want;
  };
  const Case cases[] = {{"debug", -4}, {" DEBUG ", -4}, {"info", 0},    {"", 0},     {"loud", 0},
                        {"warn", 4},   {"WARN", 4},     {"warning", 4}, {"error", 8}};
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.LogLevel = c.level;
    EXPECT_EQ(cfg.LogLevelNumber(), c.want) << c.level;
    auto sink = std::make_shared<log::MemorySink>();
    auto logger = cfg.NewLogger(sink);
    EXPECT_EQ(static_cast<int>(logger.level()), c.want) << c.level;
  }
}

TEST(ConfigLogger, TextAndJSONForms) {
  Config text = DefaultConfig();
  // An unknown format falls back to the text form.
  text.LogFormat = "unknown";
  auto tsink = std::make_shared<log::MemorySink>();
  // Fields attached with With are written before those of the single call, as the expected line
  // shows.
  auto tl = text.NewLogger(tsink).With("component", "config");
  tl.Debug("hidden");
  // A value is quoted when it is empty or contains a space, a quote or an equals sign; otherwise
  // the key=value line could not be split again.
  tl.Info("loaded", {{"path", "/etc/quorvane/server.yml"},
                     {"note", "two words"},
                     {"empty", ""},
                     {"q", "say \"hi\""},
                     {"eq", "a=b"}});
  auto lines = tsink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex text_re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO msg=loaded component=config )"
      R"(path=/etc/quorvane/server.yml note="two words" empty="" q="say \\"hi\\"" eq="a=b")");
  EXPECT_TRUE(std::regex_match(lines[0], text_re)) << lines[0];

  Config json = DefaultConfig();
  json.LogFormat = " JSON ";
  // The warn threshold has to drop the Info call, which leaves one line.
  json.LogLevel = "warning";
  auto jsink = std::make_shared<log::MemorySink>();
  auto jl = json.NewLogger(jsink);
  jl.Info("hidden");
  jl.Warn("odd <value>", {{"note", "two words"}, {"q", "say \"hi\""}, {"n", 3}});
  lines = jsink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Angle brackets stay as they are instead of becoming escapes, and the number is written without
  // quotes.
  std::regex json_re(R"(\{"time":"[^"]+","level":"WARN","msg":"odd <value>","note":"two words",)"
                     R"("q":"say \\"hi\\"","n":3\})");
  EXPECT_TRUE(std::regex_match(lines[0], json_re)) << lines[0];

  // The stream form writes whole lines.
  std::ostringstream out;
  text.NewLogger(out).Error("boom", {{"k", "v"}});
  EXPECT_NE(out.str().find("level=ERROR msg=boom k=v\n"), std::string::npos) << out.str();
}

// Redacted returns a changed copy in which each secret that is set becomes a fixed marker.
TEST(ConfigRedacted, HidesTheNineSecretsOnly) {
  Config c = DefaultConfig();
  c.BaseDomain = "example.net";
  c.Admin = {"admin@example.net", "admin-pass"};
  c.SMTP.Username = "mailer";
  // An empty secret stays empty, so the output still shows that it was not set.
  c.SMTP.Password = "";
  c.TLS.CloudflareAPIToken = "cf-token";
  c.TLS.KeyFile = "/etc/key.pem";
  c.Integration.APIKey = "api";
  c.Integration.WebhookSecret = "hook";
  c.Integration.VerifySecret = "verify";
  c.Integration.StaffAPIKey = "staff";
  c.Cluster.SecretsKey = "sk";
  c.Cluster.SecretsKeyPrev = "skp";
  // This key is a public one, so it must stay readable.
  c.Node.ControlKey = "ed25519:public";
  c.markSet("admin.password");
  Config r = c.Redacted();

  // Comparing with a full copy that differs only in the replaced secrets also catches a change to
  // another compared field.
  Config want = c;
  want.Admin.Password = "[REDACTED]";
  want.TLS.CloudflareAPIToken = "[REDACTED]";
  want.Integration.APIKey = "[REDACTED]";
  want.Integration.WebhookSecret = "[REDACTED]";
  want.Integration.VerifySecret = "[REDACTED]";
  want.Integration.StaffAPIKey = "[REDACTED]";
  want.Cluster.SecretsKey = "[REDACTED]";
  want.Cluster.SecretsKeyPrev = "[REDACTED]";
  EXPECT_TRUE(r == want);
  EXPECT_EQ(r.SMTP.Password, "");
  EXPECT_EQ(r.SMTP.Username, "mailer");
  EXPECT_EQ(r.Node.ControlKey, "ed25519:public");
  // The copy keeps the record of which settings were given, and the original keeps its real
  // secrets.
  EXPECT_TRUE(r.isSet("admin.password"));
  EXPECT_EQ(c.Admin.Password, "admin-pass");
  EXPECT_EQ(c.Cluster.SecretsKey, "sk");
}

}  // namespace
}  // namespace qv::config
