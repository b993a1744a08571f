/*
 * Checks how a configuration record is built from defaults, YAML text, ${NAME} references and
 * QUORVANE_* variables, and which error text bad input gives. The stages are tested apart and
 * together: decode for the YAML, applyEnvOverrides for the variables, loadUnvalidated for a file
 * with both, and load with validation on top. Every test but the first passes its environment as a
 * MapEnv lookup; the first calls Load, which sees the process environment, and so changes it
 * through ScopedEnv. Expected records start from DefaultConfig(), and markSet adds the paths that
 * count as given, since a value that was filled in and one that was given are told apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "internal/server/config/config.h"

namespace qv::config {
namespace {

// Gives the path of a file in testdata. QV_SOURCE_DIR, when set, names the root of the source
// tree; otherwise the path is built from the directory of this source file.
std::string Fixture(const std::string& name) {
  if (const char* src = std::getenv("QV_SOURCE_DIR")) {
    return std::string(src) + "/internal/server/config/testdata/" + name;
  }
  // __FILE__ is the path as the compiler was given it, so a relative one is found only when the
  // test runs from the directory of the build command. QV_SOURCE_DIR covers the other cases.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/" + name;
}

// Sets variables of the process environment for one test and restores them.
class ScopedEnv {
 public:
  // A null value removes the variable for the length of the test, which is not the same as setting
  // it to an empty text.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before the change, because the pointer from getenv
      // may no longer hold after setenv or unsetenv. nullopt records that the variable did not
      // exist, so the destructor removes it again instead of leaving it empty.
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    // Goes backwards so that a name listed twice ends with its first saved value, the one from
    // before the constructor ran.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // One entry for each constructor argument, in the order given: the name and the value it had
  // before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Builds a lookup that owns its map, so it stays usable after the argument is gone. A missing name
// gives nullopt while a name mapped to "" gives an empty text, and the decode tests depend on that
// difference.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Copies the paths into a vector, which gtest can print element by element on a mismatch. The two
// ends come from separate calls, so presentPaths() has to hand out the same container both times.
std::vector<std::string> PathsOf(const Config& c) {
  return {c.presentPaths().begin(), c.presentPaths().end()};
}

// 40 characters, which is above the minimum of 32 that validation sets for integration.api_key.
const std::string kAPIKey(40, 'k');

TEST(ConfigLoad, ControlFileWithEnvironment) {
  // Must be set up before Load and live until the checks are done. The QUORVANE_* entries try the
  // three outcomes of an override: the log level is trimmed to "debug", the blank TLS email leaves
  // the address of the file in place, and the SMTP password keeps its blanks. The null entries
  // keep variables of the machine running the test from changing the result.
  ScopedEnv env({{"QV_TEST_PORT", "8443"},
                 {"QV_TEST_ADMIN_PASSWORD", "s3cret pass"},
                 {"QV_TEST_SMTP_PASSWORD", "file-pass"},
                 {"QV_TEST_API_KEY", kAPIKey.c_str()},
                 {"QV_TEST_UNSET", nullptr},
                 {"NOT_EXPANDED", "must not appear"},
                 {"QUORVANE_LOG_LEVEL", "  debug  "},
                 {"QUORVANE_TLS_EMAIL", "   "},
                 {"QUORVANE_SMTP_PASSWORD", " raw pass "},
                 {"QUORVANE_BASE_DOMAIN", nullptr},
                 {"QUORVANE_MODE", nullptr}});
  auto got = Load(Fixture("control.yml"));
  ASSERT_TRUE(got.ok()) << got.error();

  Config want = DefaultConfig();
  want.BaseDomain = "tunnels.example.com";
  // The three hosts here are base_domain with "dashboard.", "tcp." and "custom." in front. They
  // are filled in rather than given, so their paths are missing from the marked list below.
  want.DashboardHost = "dashboard.tunnels.example.com";
  want.TCPHost = "tcp.tunnels.example.com";
  want.CustomDomains.CNAMETarget = "custom.tunnels.example.com";
  want.PublicScheme = "https";
  want.PublicPort = 8443;
  want.Listen = {":8080", "0.0.0.0:8443"};
  want.TCP = {"0.0.0.0", "21000-21999"};
  want.DataDir = "/var/lib/quorvane";
  // Like TLS.Storage below, this is a path under DataDir that was filled in, so it is not marked
  // either.
  want.Database = "/var/lib/quorvane/quorvane.db";
  want.TLS.Mode = "acme";
  want.TLS.Email = "ops@example.com";
  want.TLS.CA = "staging";
  want.TLS.Storage = "/var/lib/quorvane/certs";
  want.TLS.OnDemand = false;
  want.Admin = {"admin@example.com", "s3cret pass"};
  want.SMTP = {"smtp.example.com", 2525, "mailer", " raw pass ", "Quorvane <no-reply@example.com>"};
  want.SignupEnabled = false;
  want.LogLevel = "debug";
  want.LogFormat = "json";
  want.Integration.APIKey = kAPIKey;
  want.Integration.AllowedIPs = {"10.0.0.0/8", "192.0.2.7"};
  want.Integration.WebhookURL = "https://cloud.example.com/webhooks/tunnels";
  // NOT_EXPANDED is defined above, yet the reference has to come through as plain text.
  // EnvironmentReferences shows the same result for a doubled dollar sign.
  want.Integration.WebhookSecret = "${NOT_EXPANDED}-and-more-text-past-32-bytes";
  want.Integration.VerifyGrace = std::chrono::minutes(30);
  want.Integration.VerifyRatePerSecond = 100;
  want.Mode = "control";
  want.Cluster.ProtectedHosts = {"status.example.org"};
  want.Cluster.MaxInstallJobs = 4;
  want.Cluster.NodeAutoUpgrade = false;
  want.Cluster.HostKeyPolicy = "password_requires_fingerprint";
  want.Cluster.ChannelBinding = "auto";
  want.Cluster.MaxServerCreatesPerHour = 10;
  want.Cluster.NodeCapacityMbps = 10000;
  for (const char* p : {"base_domain",
                        "public_port",
                        "listen.http",
                        "listen.https",
                        "tcp.port_range",
                        "data_dir",
                        "tls.mode",
                        "tls.email",
                        "tls.ca",
                        "tls.on_demand",
                        "admin.email",
                        "admin.password",
                        "smtp.host",
                        "smtp.port",
                        "smtp.username",
                        "smtp.password",
                        "smtp.from",
                        "signup_enabled",
                        "log_level",
                        "log_format",
                        "integration.api_key",
                        "integration.allowed_ips",
                        "integration.webhook_url",
                        "integration.webhook_secret",
                        "integration.verify_grace",
                        "integration.verify_rate_per_second",
                        "cluster.protected_hosts",
                        "cluster.max_install_jobs",
                        "cluster.node_auto_upgrade"}) {
    // A key added to the fixture needs its path in this list too, or the comparison of paths below
    // fails.
    want.markSet(p);
  }
  // Comes before the comparison of whole records because a mismatch here prints the paths, while
  // the one below can only say true or false.
  EXPECT_EQ(PathsOf(*got), PathsOf(want));
  EXPECT_FALSE(got->isSet("dashboard_host"));
  EXPECT_TRUE(*got == want);

  // The port shows up in the URL because 8443 is not the standard port of https, and the missing
  // slash before "x" is added. The agent URL takes the same host and port with wss in place of
  // https.
  EXPECT_EQ(got->DashboardURL("x"), "https://dashboard.tunnels.example.com:8443/x");
  EXPECT_EQ(got->AgentURL(), "wss://dashboard.tunnels.example.com:8443/_quorvane/tunnel");
  EXPECT_EQ(got->VerifyGraceDuration(), std::chrono::minutes(30));
}

TEST(ConfigLoad, ControlProblemsInOrder) {
  auto got = load(Fixture("control_invalid.yml"), MapEnv({}));
  ASSERT_FALSE(got.ok());
  // As gives null when the error is of another type, so the pointer is checked before Problems is
  // read. It points into the error held by got, which has to stay alive as long as v is used.
  const ValidationError* v = As<ValidationError>(got.error());
  ASSERT_NE(v, nullptr);
  // Validation does not stop at the first problem, so the list is compared whole and in order.
  // Some values lie just past their limit: 73h against 72h, and 11 jobs against 10. The user and
  // password in the webhook URL are replaced by [REDACTED] in the text.
  const std::vector<std::string> want = {
      "public_scheme \"gopher\" must be \"http\" or \"https\"",
      "listen.http \"localhost:\": port \"\" must be a number between 0 and 65535",
      "tls.cert_file is required when tls.mode is manual",
      "tls.key_file is required when tls.mode is manual",
      "admin.email is required when admin.password is set",
      "integration.api_key must be at least 32 characters long (e.g. the output of \"openssl "
      "rand -hex 32\")",
      "integration.webhook_url \"http://[REDACTED]@cloud.example.net/hook\" must not contain "
      "credentials (user:password@)",
      "integration.webhook_secret is required when integration.webhook_url is set (at least 32 "
      "characters)",
      "integration.verify_grace 73h0m0s must be between 0s (disabled) and 72h0m0s",
      "cluster.max_install_jobs 11 must be between 0 and 10 (0 = default 2)",
      "node.* is only used in node mode (mode: node); remove it from the control server "
      "configuration",
  };
  EXPECT_EQ(v->Problems, want);
  EXPECT_EQ(got.error().Message(), "config " + Fixture("control_invalid.yml") + ": " + v->Error());
  // hunter2 is the admin password in this file, as the load without validation below confirms, so
  // its absence from the message is a real result and not just a value that was never read.
  EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos);
  EXPECT_EQ(got.error().Message().find(":pw@"), std::string::npos);

  // The same file loads without validation.
  auto raw = loadUnvalidated(Fixture("control_invalid.yml"), MapEnv({}));
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->Admin.Password, "hunter2");
  EXPECT_TRUE(raw->isSet("node.control_url"));
}

TEST(ConfigLoad, NoFile) {
  // An empty path means that no file is read. The message then has no path after "config", and
  // base_domain is the one setting without a usable default.
  auto none = load("", MapEnv({}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "config: invalid configuration: base_domain is required (e.g. tunnels.example.com, or "
            "localhost for development)");

  // The override is trimmed and put in lower case: " Example.NET " becomes "example.net".
  auto env_only = load("", MapEnv({{"QUORVANE_BASE_DOMAIN", " Example.NET "}}));
  ASSERT_TRUE(env_only.ok()) << env_only.error();
  Config want = DefaultConfig();
  want.BaseDomain = "example.net";
  want.markSet("base_domain");
  // Has to run after BaseDomain is set, because the host names are derived from it; with
  // "example.net" the dashboard host becomes "dashboard.example.net".
  want.ApplyDefaults();
  EXPECT_TRUE(*env_only == want);
  EXPECT_EQ(env_only->DashboardHost, "dashboard.example.net");

  // A file of comments only is the same as no file.
  auto comments =
      load(Fixture("comments_only.yml"), MapEnv({{"QUORVANE_BASE_DOMAIN", "example.net"}}));
  ASSERT_TRUE(comments.ok()) << comments.error();
  EXPECT_TRUE(*comments == want);
}

TEST(ConfigLoad, NodeFile) {
  auto got = load(Fixture("node.yml"), MapEnv({}));
  ASSERT_TRUE(got.ok()) << got.error();
  Config want = DefaultConfig();
  want.Mode = "node";
  want.Node.ID = "srv_k3j5h2m4n6p7q4r5s2t3";
  // The control URL keeps its capital letters, unlike base_domain, which NoFile shows being put in
  // lower case.
  want.Node.ControlURL = "wss://Control.Example.COM:8443/_quorvane/node";
  want.Node.ControlKey = "ed25519:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // The key file and the certificate storage are derived from DataDir, and TLS mode "cluster" with
  // scheme "https" is what a node gets when its file names no mode. None of these is marked as
  // given.
  want.Node.KeyFile = "/var/lib/quorvane-node/node.key";
  want.DataDir = "/var/lib/quorvane-node";
  want.TLS.Mode = "cluster";
  want.TLS.Storage = "/var/lib/quorvane-node/certs";
  want.PublicScheme = "https";
  want.LogFormat = "json";
  for (const char* p :
       {"mode", "node.id", "node.control_url", "node.control_key", "data_dir", "log_format"}) {
    want.markSet(p);
  }
  EXPECT_TRUE(*got == want);
  EXPECT_EQ(got->Database, "");
  EXPECT_EQ(got->DashboardHost, "");
  // A node has no dashboard host of its own, so the URL is built from the control URL: wss becomes
  // https, host and port stay, and "/login" replaces the path.
  EXPECT_EQ(got->DashboardURL("/login"), "https://Control.Example.COM:8443/login");
  EXPECT_TRUE(got->IsNode());
  EXPECT_TRUE(got->TLSEnabled());
}

TEST(ConfigLoad, NodeProblems) {
  // The admin address is supplied by a variable here. An override marks both admin and admin.email
  // as given, as EveryVariable checks.
  auto got = load(Fixture("node_invalid.yml"), MapEnv({{"QUORVANE_ADMIN_EMAIL", "a@example.com"}}));
  ASSERT_FALSE(got.ok());
  const ValidationError* v = As<ValidationError>(got.error());
  ASSERT_NE(v, nullptr);
  // Builds the text shared by the settings a node refuses. A section is reported once, as in
  // "admin.*", and not key by key.
  auto not_used = [](const std::string& what) {
    return what + " is not used in node mode (mode: node); remove it from the node configuration";
  };
  const std::vector<std::string> want = {
      "node.insecure_control is allowed only for a loopback or private IP address, localhost, "
      "*.localhost or *.test control host (got \"203.0.113.5\")",
      not_used("downloads_dir"),
      not_used("admin.*"),
      not_used("smtp.*"),
      not_used("integration.*"),
  };
  EXPECT_EQ(v->Problems, want);
  // "off" written in the file keeps TLS off on the node.
  auto raw = loadUnvalidated(Fixture("node_invalid.yml"), MapEnv({}));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->TLS.Mode, "off");
  EXPECT_EQ(raw->PublicScheme, "http");
  // Giving a key marks its section as well, so a check can ask for "integration" without knowing
  // which key was written.
  EXPECT_TRUE(raw->isSet("integration.allowed_ips"));
  EXPECT_TRUE(raw->isSet("integration"));
}

TEST(ConfigLoad, FileErrors) {
  // The text of the failed open already names the path, so the prefix is a bare "config:" here,
  // while errors in the content get "config" and the path.
  auto missing = load("/nonexistent/quorvane.yml", MapEnv({}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "config: open /nonexistent/quorvane.yml: no such file or directory");

  // All the unknown keys are reported together in line order. A key inside a section also names
  // that section, while one at the top level does not.
  auto unknown = load(Fixture("unknown_keys.yml"), MapEnv({}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(),
            "config " + Fixture("unknown_keys.yml") +
                ": line 1: unknown field \"mod\" in \"tls\"; line 2: unknown field "
                "\"base_domian\"; line 5: unknown field \"htps\" in \"listen\"");

  auto dup = load(Fixture("duplicate_key.yml"), MapEnv({}));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "config " + Fixture("duplicate_key.yml") +
                                       ": line 5: mapping key \"log_level\" already defined at "
                                       "line 2");

  // Both variables are defined, yet the errors quote the references as written, which keeps a
  // secret's value out of the message. The duration 30 is refused for want of a unit; a bare 0 is
  // accepted, as EnvironmentReferences shows.
  auto types = load(Fixture("types.yml"),
                    MapEnv({{"QV_TEST_PORT", "8443"}, {"QV_TEST_SECRET", "topsecret"}}));
  ASSERT_FALSE(types.ok());
  EXPECT_EQ(types.error().Message(),
            "config " + Fixture("types.yml") +
                ": line 2: cannot unmarshal !!str `${QV_TEST_PORT}` into int; "
                "line 4: cannot unmarshal !!str `twenty-five` into int; "
                "line 6: cannot unmarshal !!str `maybe` into bool; "
                "line 8: cannot unmarshal !!int `30` into time.Duration; "
                "line 9: cannot unmarshal !!str `10.0.0.1` into []string; "
                "line 11: cannot unmarshal !!str `${QV_TEST_SECRET}` into int");
  EXPECT_EQ(types.error().Message().find("topsecret"), std::string::npos);
}

TEST(ConfigDecode, SyntaxErrorKeepsRecord) {
  Config c = DefaultConfig();
  Error err = decode("base_domain: [unclosed\n", c, MapEnv({}));
  ASSERT_TRUE(err);
  // Looks only for a line number, so the test does not depend on the parser's wording.
  EXPECT_NE(err.Message().find("line"), std::string::npos) << err.Message();
  // A failed decode changes nothing.
  Error err2 = decode("base_domain: example.net\nsmtp: {port: x}\n", c, MapEnv({}));
  ASSERT_TRUE(err2);
  EXPECT_TRUE(c == DefaultConfig());
  EXPECT_TRUE(c.presentPaths().empty());
}

TEST(ConfigDecode, TypeErrorTexts) {
  struct Case {
    std::string yaml, want;
  };
  // Scalars are quoted in the message, while lists and mappings show only their tag. A quoted
  // "yes" is a text and no bool, 1.5 is not cut down to 1, and an error in a list gives the line
  // of the item.
  const Case cases[] = {
      {"tls: acme\n", "line 1: cannot unmarshal !!str `acme` into config.TLSConfig"},
      {"- a\n- b\n", "line 1: cannot unmarshal !!seq into config.Config"},
      {"base_domain: {a: b}\n", "line 1: cannot unmarshal !!map into string"},
      {"integration:\n  allowed_ips:\n    - {a: b}\n",
       "line 3: cannot unmarshal !!map into string"},
      {"cluster: {require_secrets_key: \"yes\"}\n",
       "line 1: cannot unmarshal !!str `yes` into bool"},
      {"public_port: 1.5\n", "line 1: cannot unmarshal !!float `1.5` into int"},
      {"integration: {verify_grace: 1x}\n",
       "line 1: cannot unmarshal !!str `1x` into time.Duration"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    Error err = decode(c.yaml, cfg, MapEnv({}));
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err.Message(), c.want) << c.yaml;
  }
}

// Settings after a "---" would be dropped without a word: a file with a
// second document is refused, naming the line where it starts. A marker
// before the only document, or an empty document after it, loses nothing.
TEST(ConfigDecode, ASecondDocumentIsRefusedWithItsLine) {
  const std::string want =
      "a second YAML document starts here; a configuration file holds one document (remove the "
      "\"---\" line and merge the settings)";
  struct Case {
    std::string yaml;
    int line;  // 0: accepted
  };
  const Case cases[] = {
      {"base_domain: a.example\n---\nbase_domain: b.example\n", 2},
      {"base_domain: a.example\n---\n\n# the TLS part\ntls:\n  mode: acme\n", 2},
      {"---\nbase_domain: a.example\n--- \nsignup_enabled: false\n", 3},
      {"base_domain: a.example\n--- {tls: {mode: manual}}\n", 2},
      {"---\nbase_domain: a.example\n", 0},
      {"base_domain: a.example\n---\n", 0},
      {"base_domain: a.example\n...\n", 0},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    Error err = decode(c.yaml, cfg, MapEnv({}));
    // Besides being accepted, the document must keep its setting, whichever side of the marker it
    // is on.
    if (c.line == 0) {
      EXPECT_FALSE(err) << c.yaml << err;
      EXPECT_EQ(cfg.BaseDomain, "a.example") << c.yaml;
      continue;
    }
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_EQ(err.Message(), "line " + std::to_string(c.line) + ": " + want) << c.yaml;
    // The settings of the first document are not kept either; a refusal leaves the record at its
    // defaults.
    EXPECT_TRUE(cfg == DefaultConfig()) << c.yaml;
  }
}

TEST(ConfigDecode, HostileInputFailsCleanly) {
  std::string deep(5000, '[');
  // Each later list holds ten aliases of the one before, so a text of a few hundred bytes stands
  // for ten times as many items at each step: 10 for a, 100 for b, and 100 million by h.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; c++) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [*" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + "]\n";
  }
  std::string deep_closed = std::string(5000, '[') + std::string(5000, ']');
  // Closed properly and only 200 levels deep against 5000 above, and still refused with the same
  // text.
  std::string nested_200 = "base_domain: " + std::string(200, '[') + std::string(200, ']') + "\n";
  const std::string too_deep = "yaml: document too large or nested too deeply";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want_err;
  };
  // The binary case passes its length of 8 because the text starts with a zero byte; read as a C
  // string it would be empty and test nothing.
  const Case refused[] = {
      // The reader's own depth guard and ours give the same text.
      {"deep nesting, unclosed", deep, too_deep},
      {"deep nesting, closed", deep_closed, too_deep},
      {"nesting past our own limit", nested_200, too_deep},
      {"alias bomb", bomb, too_deep},
      {"undefined alias", "*undefined\n",
       "yaml-cpp: error at line 1, column 1: the referenced anchor is not defined"},
      {"binary garbage", std::string("\x00\xff\xfe:\t- ]", 8),
       "yaml-cpp: error at line 1, column 3: unknown escape character: \xff"},
  };
  for (const auto& c : refused) {
    Config cfg = DefaultConfig();
    Error err = decode(c.yaml, cfg, MapEnv({}));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want_err) << c.name;
    EXPECT_TRUE(cfg == DefaultConfig()) << c.name << ": a refused document changed the record";
  }

  // Odd but harmless documents decode: a key that is not a scalar is passed
  // over, and a tag does not change how a text is read.
  Config cfg = DefaultConfig();
  // The list used as a key does not count as an unknown field, so there is no error and nothing is
  // stored.
  EXPECT_FALSE(decode("? [a]\n: b\n", cfg, MapEnv({})));
  EXPECT_TRUE(cfg == DefaultConfig());
  EXPECT_FALSE(decode("base_domain: !!binary aGVsbG8=\n", cfg, MapEnv({})));
  EXPECT_EQ(cfg.BaseDomain, "aGVsbG8=");
}

TEST(ConfigDecode, EnvironmentReferences) {
  // EMPTY is defined without content and NOPE, used below, is not defined at all; the two must
  // lead to different results.
  auto env = MapEnv({{"PORT", "8443"}, {"HOST", "example.net"}, {"EMPTY", ""}});
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  // Plain references are expanded before the type is decided, so ${PORT} can fill a number. A
  // doubled dollar gives the text ${HOST}, and a name without braces, a name starting with a digit
  // or an empty pair of braces stays as written.
  const Case cases[] = {
      {"plain reference typed as number", "public_port: ${PORT}\n",
       [](const Config& c) {
         EXPECT_EQ(c.PublicPort, 8443);
         EXPECT_TRUE(c.isSet("public_port"));
       }},
      {"reference inside text", "base_domain: tunnels.${HOST}\n",
       [](const Config& c) { EXPECT_EQ(c.BaseDomain, "tunnels.example.net"); }},
      {"double dollar", "base_domain: $${HOST}\n",
       [](const Config& c) { EXPECT_EQ(c.BaseDomain, "${HOST}"); }},
      {"no braces and bad names stay", "base_domain: $HOST-${1X}-${}\n",
       [](const Config& c) { EXPECT_EQ(c.BaseDomain, "$HOST-${1X}-${}"); }},
      {"undefined plain reference is null", "listen:\n  http: ${NOPE}\n",
       [](const Config& c) {
         // The undefined reference reads as null, so the default ":80" stays and neither the key
         // nor its section counts as given.
         EXPECT_EQ(c.Listen.HTTP, ":80");
         EXPECT_FALSE(c.isSet("listen.http"));
         EXPECT_FALSE(c.isSet("listen"));
       }},
      {"empty variable in quotes is a given empty text", "dashboard_host: \"${EMPTY}\"\n",
       [](const Config& c) {
         // In quotes the result is an empty text and not null, so the setting counts as given
         // although it has no content.
         EXPECT_EQ(c.DashboardHost, "");
         EXPECT_TRUE(c.isSet("dashboard_host"));
       }},
      {"list items are expanded",
       "integration:\n  allowed_ips:\n    - \"${HOST}\"\n    - ${NOPE}\n",
       [](const Config& c) {
         // In a list the undefined reference becomes an empty item instead of being dropped, so
         // the list keeps its length.
         EXPECT_EQ(c.Integration.AllowedIPs, (std::vector<std::string>{"example.net", ""}));
       }},
      {"block scalar stays text", "smtp:\n  password: |\n    ${PORT}\n",
       [](const Config& c) { EXPECT_EQ(c.SMTP.Password, "8443\n"); }},
      {"zero grace", "integration:\n  verify_grace: 0\n",
       [](const Config& c) {
         // Zero is a value of its own and must not fall back to the default of 24 hours.
         EXPECT_EQ(c.Integration.VerifyGrace, Duration(0));
         EXPECT_EQ(c.VerifyGraceDuration(), Duration(0));
       }},
      {"signed zero grace", "integration: {verify_grace: -00}\n",
       [](const Config& c) { EXPECT_EQ(c.Integration.VerifyGrace, Duration(0)); }},
      {"null grace", "integration: {verify_grace: ~}\n",
       [](const Config& c) {
         // Null leaves the optional empty, and only then does VerifyGraceDuration answer with 24
         // hours.
         EXPECT_FALSE(c.Integration.VerifyGrace.has_value());
         EXPECT_FALSE(c.isSet("integration"));
         EXPECT_EQ(c.VerifyGraceDuration(), std::chrono::hours(24));
       }},
      {"empty list is given", "integration:\n  allowed_ips: []\n",
       [](const Config& c) {
         // An empty list is a given value, unlike null, so both the key and its section are
         // marked.
         EXPECT_TRUE(c.isSet("integration.allowed_ips"));
         EXPECT_TRUE(c.isSet("integration"));
       }},
      {"null value adds nothing", "integration:\n  api_key:\n",
       [](const Config& c) { EXPECT_TRUE(c.presentPaths().empty()); }},
      {"yes and no forms",
       "signup_enabled: yes\nredirect_https: False\ncluster: {require_secrets_key: on}\n",
       [](const Config& c) {
         // Without quotes yes, False and on are read as bools; the quoted "yes" in TypeErrorTexts
         // is not.
         EXPECT_EQ(c.SignupEnabled, true);
         EXPECT_EQ(c.RedirectHTTPS, false);
         EXPECT_TRUE(c.Cluster.RequireSecretsKey);
       }},
      {"merge keys give way to the mapping's own keys",
       "tls:\n  <<: {mode: manual, cert_file: a.pem}\n  cert_file: b.pem\n",
       [](const Config& c) {
         // The mapping's own cert_file wins over the merged one. The merged mode takes effect but
         // is not marked, so a check through isSet does not see it.
         EXPECT_EQ(c.TLS.Mode, "manual");
         EXPECT_EQ(c.TLS.CertFile, "b.pem");
         EXPECT_TRUE(c.isSet("tls.cert_file"));
         EXPECT_FALSE(c.isSet("tls.mode"));
       }},
      {"numbers into text", "tcp: {port_range: 20000}\nsmtp: {username: true}\n",
       [](const Config& c) {
         EXPECT_EQ(c.TCP.PortRange, "20000");
         EXPECT_EQ(c.SMTP.Username, "true");
       }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas that do not know the case, so the trace is what names it when
    // one fails.
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    Error err = decode(c.yaml, cfg, env);
    ASSERT_FALSE(err) << err;
    c.check(cfg);
  }
  Config cfg = DefaultConfig();
  // The quotes make the value a text, so the reference that works without them is refused here,
  // and the message shows it unexpanded.
  Error quoted = decode("public_port: \"${PORT}\"\n", cfg, env);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted.Message(), "line 1: cannot unmarshal !!str `${PORT}` into int");
}

TEST(ConfigOverrides, EveryVariable) {
  struct Row {
    const char* var;
    const char* path;
    std::function<std::string(const Config&)> get;
  };
  // Each row ties a variable to the path it marks and the field it fills. The same test value
  // serves all of them, even URLs and modes, because applyEnvOverrides does not validate. A new
  // override needs a row here.
  const Row rows[] = {
      {"QUORVANE_BASE_DOMAIN", "base_domain", [](const Config& c) { return c.BaseDomain; }},
      {"QUORVANE_DASHBOARD_HOST", "dashboard_host",
       [](const Config& c) { return c.DashboardHost; }},
      {"QUORVANE_TCP_HOST", "tcp_host", [](const Config& c) { return c.TCPHost; }},
      {"QUORVANE_PUBLIC_SCHEME", "public_scheme", [](const Config& c) { return c.PublicScheme; }},
      {"QUORVANE_DATABASE", "database", [](const Config& c) { return c.Database; }},
      {"QUORVANE_DATA_DIR", "data_dir", [](const Config& c) { return c.DataDir; }},
      {"QUORVANE_TLS_MODE", "tls.mode", [](const Config& c) { return c.TLS.Mode; }},
      {"QUORVANE_TLS_EMAIL", "tls.email", [](const Config& c) { return c.TLS.Email; }},
      {"QUORVANE_ADMIN_EMAIL", "admin.email", [](const Config& c) { return c.Admin.Email; }},
      {"QUORVANE_ADMIN_PASSWORD", "admin.password",
       [](const Config& c) { return c.Admin.Password; }},
      {"QUORVANE_CLOUDFLARE_API_TOKEN", "tls.cloudflare_api_token",
       [](const Config& c) { return c.TLS.CloudflareAPIToken; }},
      {"QUORVANE_SMTP_PASSWORD", "smtp.password", [](const Config& c) { return c.SMTP.Password; }},
      {"QUORVANE_LISTEN_HTTP", "listen.http", [](const Config& c) { return c.Listen.HTTP; }},
      {"QUORVANE_LISTEN_HTTPS", "listen.https", [](const Config& c) { return c.Listen.HTTPS; }},
      {"QUORVANE_LOG_LEVEL", "log_level", [](const Config& c) { return c.LogLevel; }},
      {"QUORVANE_LOG_FORMAT", "log_format", [](const Config& c) { return c.LogFormat; }},
      {"QUORVANE_INTEGRATION_API_KEY", "integration.api_key",
       [](const Config& c) { return c.Integration.APIKey; }},
      {"QUORVANE_WEBHOOK_SECRET", "integration.webhook_secret",
       [](const Config& c) { return c.Integration.WebhookSecret; }},
      {"QUORVANE_WEBHOOK_URL", "integration.webhook_url",
       [](const Config& c) { return c.Integration.WebhookURL; }},
      {"QUORVANE_PORTAL_URL", "integration.portal_url",
       [](const Config& c) { return c.Integration.PortalURL; }},
      {"QUORVANE_MODE", "mode", [](const Config& c) { return c.Mode; }},
      {"QUORVANE_SECRETS_KEY", "cluster.secrets_key",
       [](const Config& c) { return c.Cluster.SecretsKey; }},
      {"QUORVANE_SECRETS_KEY_PREV", "cluster.secrets_key_prev",
       [](const Config& c) { return c.Cluster.SecretsKeyPrev; }},
      {"QUORVANE_PUBLIC_IPV4", "cluster.public_ipv4",
       [](const Config& c) { return c.Cluster.PublicIPv4; }},
      {"QUORVANE_PUBLIC_IPV6", "cluster.public_ipv6",
       [](const Config& c) { return c.Cluster.PublicIPv6; }},
      {"QUORVANE_VERIFY_URL", "integration.verify_url",
       [](const Config& c) { return c.Integration.VerifyURL; }},
      {"QUORVANE_VERIFY_SECRET", "integration.verify_secret",
       [](const Config& c) { return c.Integration.VerifySecret; }},
      {"QUORVANE_STAFF_API_KEY", "integration.staff_api_key",
       [](const Config& c) { return c.Integration.StaffAPIKey; }},
      {"QUORVANE_NODE_ID", "node.id", [](const Config& c) { return c.Node.ID; }},
      {"QUORVANE_CONTROL_URL", "node.control_url",
       [](const Config& c) { return c.Node.ControlURL; }},
      {"QUORVANE_TCP_BIND_ADDR", "tcp.bind_addr", [](const Config& c) { return c.TCP.BindAddr; }},
  };
  // These variables are stored exactly as given, since a blank may be part of a password or key;
  // the others are trimmed. A new variable that must keep its blanks belongs in this set as well,
  // or the checks below expect it trimmed.
  const std::set<std::string> raw = {"QUORVANE_ADMIN_PASSWORD", "QUORVANE_SMTP_PASSWORD",
                                     "QUORVANE_SECRETS_KEY",    "QUORVANE_SECRETS_KEY_PREV",
                                     "QUORVANE_VERIFY_SECRET",  "QUORVANE_STAFF_API_KEY"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.var);
    Config c = DefaultConfig();
    applyEnvOverrides(c, MapEnv({{r.var, " v "}}));
    EXPECT_EQ(r.get(c), raw.count(r.var) ? " v " : "v");
    EXPECT_TRUE(c.isSet(r.path));
    std::string parent = r.path;
    // For "tls.mode" this checks that "tls" is marked too, as it is when the key comes from a
    // file. Paths without a dot have no section.
    if (auto dot = parent.find('.'); dot != std::string::npos) {
      EXPECT_TRUE(c.isSet(parent.substr(0, dot)));
    }
    // Blanks: a trimmed row changes nothing, a raw row stores them.
    Config b = DefaultConfig();
    applyEnvOverrides(b, MapEnv({{r.var, "   "}}));
    EXPECT_EQ(b.isSet(r.path), raw.count(r.var) == 1);
    // Empty never applies.
    Config e = DefaultConfig();
    applyEnvOverrides(e, MapEnv({{r.var, ""}}));
    EXPECT_TRUE(e.presentPaths().empty());
  }
}

TEST(ConfigOverrides, WinOverFileAndMarkForNodeChecks) {
  auto got = loadUnvalidated(Fixture("control.yml"),
                             MapEnv({{"QUORVANE_LOG_LEVEL", "warning"}, {"QV_TEST_PORT", "1"}}));
  ASSERT_TRUE(got.ok()) << got.error();
  // The override is also normalized: "warning" is stored as "warn".
  EXPECT_EQ(got->LogLevel, "warn");

  // A node file without tls.mode runs TLS; QUORVANE_TLS_MODE=off keeps it off.
  auto tls = loadUnvalidated(Fixture("node.yml"), MapEnv({{"QUORVANE_TLS_MODE", " off "}}));
  ASSERT_TRUE(tls.ok());
  EXPECT_EQ(tls->TLS.Mode, "off");
  EXPECT_EQ(tls->PublicScheme, "http");
  // Blanks are trimmed to nothing and count as no override, so the node keeps its default mode
  // "cluster".
  auto blank = loadUnvalidated(Fixture("node.yml"), MapEnv({{"QUORVANE_TLS_MODE", "   "}}));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->TLS.Mode, "cluster");
}

}  // namespace
}  // namespace qv::config
