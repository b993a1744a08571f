/*
 * Checks the shell side of provisioning by running it: the preamble, install.sh, rollback.sh and
 * probe.sh go to a real dash on standard input, and exit status and output are compared. The
 * refusal tests start from a set of valid parameters, change one and expect exactly that one to be
 * named. They run as an unprivileged user, so a script that accepts its parameters stops at its
 * root check. The config step is run with its directories moved to a temporary place, and the file
 * it writes is read back by the configuration loader. The marker parser is tested on plain strings
 * without a shell.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/format/format.h"
#include "internal/server/config/config.h"
#include "internal/server/provision/internal.h"
#include "internal/server/provision/shell_test.h"

namespace qv::provision {
namespace {

using testing::shell;

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int countOf(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(Preamble, QuotingRoundTripsThroughShell) {
  std::vector<std::string> values = {
      "plain", "it's",  "'",           "''",      "two\nlines", "$(touch /tmp/qv-pwned)",
      "`id`",  "$HOME", "back\\slash", "a;b|c&d", "\"quoted\"", " lead and trail ",
      "",      "\t\r",
  };
  std::vector<param> params;
  std::string body;
  for (size_t i = 0; i < values.size(); i++) {
    std::string name = "QV_V" + std::to_string(i);
    params.push_back({name, values[i]});
    // The mark after each value makes empty values and trailing blanks or newlines visible in the
    // output. The double quotes keep the shell from splitting the value.
    body += "printf '%s<|>' \"$" + name + "\"\n";
  }
  auto pre = preamble(params);
  ASSERT_TRUE(pre.ok()) << pre.error();
  ::unlink("/tmp/qv-pwned");
  auto r = shell("dash -s", *pre + body);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const auto& v : values) want += v + "<|>";
  EXPECT_EQ(r.out, want);
  // The file was deleted before the run, so if it exists now, the $(touch …) value was executed.
  struct stat st;
  EXPECT_NE(::stat("/tmp/qv-pwned", &st), 0) << "a value ran as a command";
  EXPECT_EQ(*preamble({{"QV_A", "it's"}}), "QV_A='it'\\''s'\n");
}

TEST(Preamble, Refusals) {
  // "QV_" has nothing after the prefix, and 41 letters make 44 characters, one over the limit. The
  // 40 letters below make 43 and pass.
  for (std::string bad : std::vector<std::string>{"QV_", "qv_lower", "QV_lower",
                                                  "QV_" + std::string(41, 'A'), "XX_A", "QV_A-B"}) {
    auto r = preamble({{bad, "x"}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "provision: invalid parameter name " + Quote(bad));
  }
  EXPECT_TRUE(preamble({{"QV_" + std::string(40, 'A'), "x"}}).ok());
  // The length is given because a string made from the bare literal would end at the NUL.
  auto nul = preamble({{"QV_A", std::string("a\0b", 3)}});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Message(), "provision: parameter QV_A contains a NUL byte");
}

TEST(Markers, Table) {
  std::string key(43, 'k'), key2(43, 'q');
  redactor red;
  red.secrets = {"s3"};
  installMarkers m;
  m.red = &red;
  // The order matters. The two malformed errors must not take the place of the first real one,
  // key2 must still fit after the repeated key, and the key of z comes third and is dropped. The
  // second result replaces the first, while the riscv64 line does not match and changes neither
  // version nor arch.
  for (std::string l : std::vector<std::string>{
           std::string("::error::") + std::string(301, 'x'),  // too long: not a marker
           std::string("::error::tab\there"),
           "::pubkey::" + std::string(44, 'k'),
           "::error::Generating the node key failed with s3.",
           "::error::second error",
           "::pubkey::" + key,
           "::pubkey::" + key,
           "::pubkey::" + key2,
           "::pubkey::" + std::string(43, 'z'),
           "::result::ok version=0.2.0 arch=amd64",
           "::result::ok version=0.2.1 arch=arm64",
           "::result::ok version=0.2.1 arch=riscv64",
           "::prev::kept",
           "::",
           "plain ::prev::kept",
       }) {
    m.scan(l);
  }
  ASSERT_TRUE(m.errorText);
  EXPECT_EQ(*m.errorText, "Generating the node key failed with [redacted].");
  EXPECT_EQ(m.pubkeys, (std::vector<std::string>{key, key2}));
  EXPECT_EQ(m.version, "0.2.1");
  EXPECT_EQ(m.arch, "arm64");
  EXPECT_TRUE(m.kept);
}

TEST(Scripts, EmbeddedAndShellcheckClean) {
  for (const char* name : {"probe.sh", "install.sh", "rollback.sh"}) {
    std::string s = script(name);
    ASSERT_FALSE(s.empty()) << name;
    EXPECT_EQ(s.find('\r'), std::string::npos);
    // The script goes in on standard input, and the exit status is 0 only if shellcheck has
    // nothing to report.
    auto r = shell("shellcheck -s sh -", s);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
  }
  EXPECT_EQ(script("nope.sh"), "");
  auto units = Units();
  EXPECT_EQ(units.size(), 3u);
  // For a missing unit the [] would add an empty string, so this check fails instead of crashing;
  // the size is compared before that can happen.
  EXPECT_NE(units["quorvane-node.service"].find("RestartPreventExitStatus=78"), std::string::npos);
}

// As user nobody: every refusal happens before the root check.
constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups dash -s";

// A set that passes every check of install.sh. The argument becomes the eight-character ending of
// the upload directory, so each test can name a directory of its own.
std::vector<param> goodParams(const std::string& rand) {
  return {
      {"QV_PHASE", "prepare"},
      {"QV_KIND", "install"},
      {"QV_SERVER_ID", "srv_abcdefghijklmnopqrst"},
      {"QV_CONTROL_URL", "wss://cp.example.com:8443/_quorvane/node"},
      {"QV_CONTROL_KEY", "ed25519:" + std::string(43, 'A')},
      {"QV_CHANNEL_BINDING", "1"},
      {"QV_TCP_RANGE", "20000-29999"},
      {"QV_BIN", "/tmp/quorvane-install." + rand + "/quorvane-server"},
      {"QV_SHA256", std::string(64, 'a')},
      {"QV_IPV6", "0"},
  };
}

TEST(InstallScript, ParameterRefusals) {
  // Several values differ from a good one in a single point: the second server ID has the right
  // length but ends in a digit, the key is one character short, and the hash is in capitals.
  // Others hide something behind a valid start, such as a newline, ";id" or "/../".
  struct {
    std::string name, value;
  } bad[] = {
      {"QV_PHASE", "both"},
      {"QV_KIND", "upgrade"},
      {"QV_SERVER_ID", "srv_abcdefghijklmnopqrs1"},
      {"QV_SERVER_ID", "srv_abcdefghijklmnopqrst\nx"},
      {"QV_CONTROL_URL", "https://cp.example.com/_quorvane/node"},
      {"QV_CONTROL_URL", "wss:///_quorvane/node"},
      {"QV_CONTROL_URL", "wss://cp.example.com/_quorvane/node;id"},
      {"QV_CONTROL_KEY", "ed25519:" + std::string(42, 'A')},
      {"QV_CHANNEL_BINDING", "yes"},
      {"QV_TCP_RANGE", "1000-2000"},
      {"QV_TCP_RANGE", "30000-20000"},
      {"QV_TCP_RANGE", "20000-70000"},
      {"QV_TCP_RANGE", "020000-29999"},
      {"QV_BIN", "/tmp/quorvane-install.SHORT/quorvane-server"},
      {"QV_BIN", "/tmp/quorvane-install.AAAAAAAA/../../etc/quorvane-server"},
      {"QV_SHA256", std::string(64, 'A')},
      {"QV_IPV6", "2"},
  };
  for (const auto& b : bad) {
    // A directory that a refused QV_BIN would name stays where it is.
    ASSERT_EQ(shell("mkdir -p /tmp/quorvane-install.SHORT && chmod 777 /tmp/quorvane-install.SHORT")
                  .status,
              0);
    auto params = goodParams("Zz9Zz9Zz");
    // Only the named parameter changes, so the error must name it and no other.
    for (auto& p : params) {
      if (p.name == b.name) p.value = b.value;
    }
    auto in = scriptInput("install.sh", params);
    ASSERT_TRUE(in.ok());
    auto r = shell(kAsNobody, *in);
    EXPECT_EQ(r.status, 1) << b.name << "=" << b.value << "\n" << r.out << r.err;
    // One error line and no more: the script stops at the first parameter it refuses.
    EXPECT_EQ(countOf(r.out, "::error::"), 1) << r.out;
    EXPECT_NE(r.out.find("::error::Invalid installer parameter " + b.name + ".\n"),
              std::string::npos)
        << b.name << "=" << b.value << "\n"
        << r.out;
    struct stat st;
    EXPECT_EQ(::stat("/tmp/quorvane-install.SHORT", &st), 0)
        << "refused QV_BIN removed a directory";
  }
  shell("rm -rf /tmp/quorvane-install.SHORT");
  // Valid parameters reach the root check, and the upload directory goes.
  ASSERT_EQ(
      shell(
          "mkdir -p /tmp/quorvane-install.Ok0Ok0Ok && chown nobody /tmp/quorvane-install.Ok0Ok0Ok")
          .status,
      0);
  // The upload directory was given to nobody because in a sticky /tmp a plain user can remove only
  // directories of their own.
  auto r = shell(kAsNobody, *scriptInput("install.sh", goodParams("Ok0Ok0Ok")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "::step::check\n::error::The installer must run as root.\n");
  struct stat st;
  EXPECT_NE(::stat("/tmp/quorvane-install.Ok0Ok0Ok", &st), 0);
}

// The embedded install.sh up to its functions, without the call of qv_main.
std::string installFunctions() {
  std::string s = script("install.sh");
  // Looks for the last place where the call starts a line and keeps the text up to that newline.
  // If the call is not found the result is empty, which the caller checks.
  size_t at = s.rfind("\nqv_main </dev/null");
  return at == std::string::npos ? "" : s.substr(0, at + 1);
}

// The config step of the real install.sh under dash writes a node.yml that
// the node's own configuration reader loads, with every value as written,
// also where the data directory's path holds blanks, a colon, quotes,
// backslashes, "#" and a "${NAME}" reference. Owners are not changed (the
// machine has no quorvane group): only chown is a stand-in.
TEST(InstallScript, ConfigStepWritesWhatTheNodeLoads) {
  struct {
    std::string url, binding, ipv6;
    std::string tls, bind;
    bool insecure;
    std::optional<bool> channelBinding;
  } cases[] = {
      {"wss://cp.example.com:8443/_quorvane/node", "1", "0", "cluster", "0.0.0.0", false,
       std::nullopt},
      {"ws://10.20.30.40:8080/_quorvane/node", "0", "1", "off", "::", true, false},
  };
  std::string functions = installFunctions();
  ASSERT_FALSE(functions.empty());
  for (const auto& c : cases) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmp[] = "/tmp/qvcfg.XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    std::filesystem::path root = tmp;
    std::string data = (root / "data dir: it's \"q\" \\ ${HOME} #1").string();
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(data);
    auto params = goodParams("Cf9Cf9Cf");
    for (auto& p : params) {
      if (p.name == "QV_CONTROL_URL") p.value = c.url;
      if (p.name == "QV_CHANNEL_BINDING") p.value = c.binding;
      if (p.name == "QV_IPV6") p.value = c.ipv6;
    }
    // The test's own paths travel through the preamble as well, so its quoting brings the odd
    // directory name into the shell unchanged.
    params.push_back({"QV_T_ETC", (root / "etc").string()});
    params.push_back({"QV_T_DATA", data});
    auto pre = preamble(params);
    ASSERT_TRUE(pre.ok()) << pre.error();
    // The order counts: chown is defined after the script's functions and, as a shell function, is
    // found before the real command. The two directories are set after the script's text too, so
    // they win over values set there, and before qv_config uses them.
    auto r = shell("dash -s", *pre + functions +
                                  "chown() { :; }\n"
                                  "qv_check_params\n"
                                  "qv_etc=$QV_T_ETC\nqv_data=$QV_T_DATA\n"
                                  "qv_config\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "::step::config\n");
    std::string yml = testing::readFile((root / "etc/node.yml").string());
    auto cfg = config::Load((root / "etc/node.yml").string());
    ASSERT_TRUE(cfg.ok()) << cfg.error() << "\n" << yml;
    EXPECT_EQ(cfg->Mode, "node");
    EXPECT_EQ(cfg->Node.ID, "srv_abcdefghijklmnopqrst");
    EXPECT_EQ(cfg->Node.ControlURL, c.url);
    EXPECT_EQ(cfg->Node.ControlKey, "ed25519:" + std::string(43, 'A'));
    // The path must come back letter for letter, with ${HOME} neither expanded by the shell nor by
    // the loader.
    EXPECT_EQ(cfg->Node.KeyFile, data + "/node.key");
    EXPECT_EQ(cfg->Node.ControlChannelBinding, c.channelBinding) << yml;
    EXPECT_EQ(cfg->Node.InsecureControl, c.insecure) << yml;
    EXPECT_EQ(cfg->Listen.HTTP, ":80");
    EXPECT_EQ(cfg->Listen.HTTPS, ":443");
    EXPECT_EQ(cfg->TCP.BindAddr, c.bind);
    EXPECT_EQ(cfg->TCP.PortRange, "20000-29999");
    EXPECT_EQ(cfg->DataDir, data);
    EXPECT_EQ(cfg->TLS.Mode, c.tls);
    EXPECT_EQ(cfg->LogFormat, "json");
    struct stat st;
    ASSERT_EQ(::stat((root / "etc/node.yml").c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::filesystem::remove_all(root);
  }
  // A value that no quoting would read back as written is refused.
  auto r = shell("dash -s", functions + "qv_yaml \"$(printf 'a\\nb')\"\necho not reached\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "::error::A value for node.yml contains a control character.\n");
}

TEST(RollbackScript, Refusals) {
  // A good path ends in eight characters. The last value also has eight, but one is a newline, and
  // the one with "/.." would climb out of its directory.
  for (std::string v :
       std::vector<std::string>{"", "/usr/local/lib/quorvane/rollback/short",
                                "/usr/local/lib/quorvane/rollback/AAAAAAAA/..", "/etc/AAAAAAAA",
                                "/usr/local/lib/quorvane/rollback/AAAA\nAAA"}) {
    auto r = shell(kAsNobody, *scriptInput("rollback.sh", {{"QV_ROLLBACK_DIR", v}}));
    EXPECT_EQ(r.status, 1) << v;
    EXPECT_EQ(r.out, "::error::Invalid rollback parameter QV_ROLLBACK_DIR.\n") << v;
  }
  // A well-formed path gets past the parameter check, so the next refusal is the one for the
  // missing root rights.
  auto r = shell(kAsNobody,
                 *scriptInput("rollback.sh",
                              {{"QV_ROLLBACK_DIR", "/usr/local/lib/quorvane/rollback/AAAAAAAA"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "::error::The rollback must run as root.\n");
}

TEST(ProbeScript, PrintsFifteenKeysAsNobody) {
  auto r = shell(kAsNobody, script("probe.sh"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> keys;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // The key is the text before the first "=", so a value may contain that sign. The list is
  // compared with its order, so a new, missing or moved key fails the test.
  for (const auto& l : lines) keys.push_back(l.substr(0, l.find('=')));
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "id", "id_like", "version_id", "arch", "uid",
                                            "systemd", "sudo", "ss", "port80", "port443", "ipv6",
                                            "addrs", "local_port_range", "control"}));
  probeInfo p = parseProbe(lines);
  EXPECT_EQ(p.get("os"), "Linux");
  // This is the user ID that kAsNobody sets, so the probe reports the user it runs as.
  EXPECT_EQ(p.get("uid"), "65534");
  EXPECT_EQ(p.get("sudo"), "0");
  for (const auto& [k, v] : p.values) EXPECT_NE(v, "?") << k;
}

}  // namespace
}  // namespace qv::provision
