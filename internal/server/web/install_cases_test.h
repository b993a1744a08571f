// The install script as users run it: fetched from a server, run under sh
// (dash) with stubs of uname, getconf and sysctl first on a PATH that holds
// only the tools the script may use, against fake builds (shell scripts that
// record their arguments, standard input and environment) published with a
// SHA256SUMS in the server's downloads directory. Shared by the website's own
// tests and the tests of the real binary.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv::installtest {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

inline void put(const fs::path& p, std::string_view content, int mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

inline std::string digest(const fs::path& p) {
  return sh("sha256sum '" + p.string() + "'").substr(0, 64);
}

// A fake build: prints a version, and records every run (its arguments),
// the standard input and the environment of "config add-api-key".
inline std::string fakeBuild(const std::string& name, const fs::path& log) {
  return "#!/bin/sh\n"
         "# fake " +
         name +
         "\n"
         "log='" +
         log.string() +
         "'\n"
         "printf '%s\\n' \"$*\" >> \"$log/calls\"\n"
         "case \"$1\" in\n"
         "  version) echo 'quorvane 9.9.9 (" +
         name +
         ")'; echo 'second line' ;;\n"
         "  config)\n"
         "    if [ \"$2\" = add-api-key ]; then\n"
         "      cat > \"$log/stdin\"\n"
         "      env > \"$log/env\"\n"
         "    fi ;;\n"
         "esac\n";
}

// The tools the script may use besides the stubs and the download and
// SHA-256 tools of a case, linked from the system.
inline const std::vector<std::string>& scriptTools() {
  static const std::vector<std::string> tools = {"sh", "mktemp", "rm", "mkdir", "cp",  "chmod",
                                                 "mv", "awk",    "tr", "id",    "cat", "env"};
  return tools;
}

struct scriptCase {
  std::string name;
  std::string uname_s = "Linux";
  std::string uname_m = "x86_64";
  std::string long_bit = "64";
  std::string translated = "0";
  std::map<std::string, std::string> env;  // beyond PATH, HOME, TMPDIR, QUORVANE_INSTALL_DIR
  bool sums = true;                        // publish SHA256SUMS
  bool list_file = true;                   // list the wanted file in it
  bool wrong_digest = false;
  std::string sums_before, sums_after;  // lines around the generated ones
  bool crlf = false;                    // line ends of the SHA256SUMS as Windows writes them
  std::string fetch_tool = "curl";     // the download tool on the script's PATH
  std::string sha_tool = "sha256sum";  // the SHA-256 tool on it, empty for none
  // Expected outcome.
  int status = 0;
  std::string installs;          // the build that ends up installed, empty for none
  std::vector<std::string> out;  // texts of standard output and error
};

// Runs the script of `script_url` for one case. `dist` is the server's
// downloads directory, refilled for the case; `work` a scratch directory.
// Returns the combined output.
inline std::string runCase(const scriptCase& c, const std::string& script_url, const fs::path& dist,
                           const fs::path& work, int* status) {
  fs::remove_all(work);
  fs::create_directories(work);
  fs::path bin = work / "bin", home = work / "home", inst = work / "inst", log = work / "log",
           tmp = work / "tmp";
  for (const auto& d : {bin, home, log, tmp}) fs::create_directories(d);
  // The release files of this case.
  for (const auto& e : fs::directory_iterator(dist)) fs::remove_all(e.path());
  for (const char* build : {"quorvane-linux-amd64", "quorvane-linux-arm64", "quorvane-linux-armv7",
                            "quorvane-darwin-amd64", "quorvane-darwin-arm64"}) {
    put(dist / build, fakeBuild(build, log));
  }
  // Upper-case digests and the binary-mode star are taken as well.
  std::string sums;
  for (const char* build : {"quorvane-linux-amd64", "quorvane-linux-arm64", "quorvane-linux-armv7",
                            "quorvane-darwin-amd64", "quorvane-darwin-arm64"}) {
    std::string d = digest(dist / build);
    bool target = std::string(build) == (c.installs.empty() ? "quorvane-linux-amd64" : c.installs);
    if (target && !c.list_file) continue;
    if (target && c.wrong_digest) d = std::string(64, 'e');
    if (std::string(build) == "quorvane-darwin-arm64") {
      for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      sums += d + " *" + build + "\n";
    } else {
      sums += d + "  " + build + "\n";
    }
  }
  sums = c.sums_before + sums + c.sums_after;
  if (c.crlf) {
    std::string crlf;
    for (char ch : sums) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    sums = crlf;
  }
  if (c.sums) put(dist / "SHA256SUMS", sums);

  // Stubs first on PATH, then the tools.
  put(bin / "uname",
      "#!/bin/sh\ncase \"$1\" in -s) echo '" + c.uname_s + "' ;; -m) echo '" + c.uname_m +
          "' ;; *) echo '" + c.uname_s + "' ;; esac\n",
      0755);
  put(bin / "getconf", "#!/bin/sh\n[ \"$1\" = LONG_BIT ] && echo " + c.long_bit + "\n", 0755);
  put(bin / "sysctl",
      "#!/bin/sh\n[ \"$2\" = sysctl.proc_translated ] && echo " + c.translated + "\n", 0755);
  std::vector<std::string> tools = scriptTools();
  tools.push_back(c.fetch_tool);
  if (!c.sha_tool.empty()) tools.push_back(c.sha_tool);
  // shasum is a Perl script.
  if (c.sha_tool == "shasum") tools.push_back("perl");
  for (const auto& tool : tools) {
    std::string real = sh("command -v " + tool);
    while (!real.empty() && real.back() == '\n') real.pop_back();
    if (real.empty()) {
      ADD_FAILURE() << "missing tool " << tool;
      continue;
    }
    fs::create_symlink(real, bin / tool);
  }
  // The script as a user fetches it.
  int fetched = -1;
  sh("curl -fsS -o '" + (work / "install.sh").string() + "' '" + script_url + "'", &fetched);
  if (fetched != 0) {
    ADD_FAILURE() << "could not fetch " << script_url;
    return "";
  }
  std::string cmd = "cd '" + work.string() + "' && setsid env -i PATH='" + bin.string() +
                    "' HOME='" + home.string() + "' TMPDIR='" + tmp.string() +
                    "' QUORVANE_INSTALL_DIR='" + inst.string() + "'";
  for (const auto& [k, v] : c.env) cmd += " " + k + "='" + v + "'";
  cmd += " sh install.sh </dev/null 2>&1";
  return sh(cmd, status);
}

// Runs every case of the table against the script at script_url and checks
// its outcome. agent_url is the agent URL that add-server must name when
// add_server is on.
inline void runTable(const std::vector<scriptCase>& cases, const std::string& script_url,
                     const fs::path& dist, const fs::path& scratch, bool add_server,
                     const std::string& dashboard, const std::string& agent_url) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path work = scratch / "case";
    int status = -1;
    std::string out = runCase(c, script_url, dist, work, &status);
    EXPECT_EQ(status, c.status) << out;
    for (const auto& want : c.out) EXPECT_THAT(out, HasSubstr(want));
    fs::path installed = work / "inst" / "quorvane";
    if (c.installs.empty()) {
      EXPECT_FALSE(fs::exists(installed)) << out;
      EXPECT_FALSE(fs::exists(work / "inst" / "quorvane.new"));
      EXPECT_FALSE(fs::exists(work / "home" / ".local")) << "nothing goes elsewhere either";
      EXPECT_FALSE(fs::exists(work / "log" / "calls")) << "nothing ran";
    } else {
      ASSERT_TRUE(fs::exists(installed)) << out;
      EXPECT_THAT(slurp(installed), HasSubstr("# fake " + c.installs + "\n"));
      EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
      EXPECT_THAT(out, HasSubstr("Quorvane CLI installed to " + installed.string() +
                                 " (quorvane 9.9.9 (" + c.installs + "))"));
    }
    EXPECT_TRUE(fs::is_empty(work / "tmp")) << "the temporary directory is removed";
    std::string calls = slurp(work / "log" / "calls");
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(work / "log" / "stdin")) << "no key was saved";
    }
    bool keyed =
        c.status == 0 && (c.env.count("QUORVANE_API_KEY") || c.env.count("QUORVANE_AUTHTOKEN"));
    if (keyed) {
      std::string key = c.env.count("QUORVANE_API_KEY") ? c.env.at("QUORVANE_API_KEY")
                                                        : c.env.at("QUORVANE_AUTHTOKEN");
      EXPECT_EQ(slurp(work / "log" / "stdin"), key + "\n") << "the key goes on standard input";
      std::string env = slurp(work / "log" / "env");
      EXPECT_THAT(env, Not(HasSubstr(key))) << "the key is gone from the environment";
      EXPECT_THAT(env, Not(HasSubstr("QUORVANE_API_KEY")));
      EXPECT_THAT(env, Not(HasSubstr("QUORVANE_AUTHTOKEN")));
      EXPECT_THAT(calls, Not(HasSubstr(key))) << "never on a command line";
      EXPECT_THAT(calls, HasSubstr("config add-api-key - --server " + dashboard + "\n"));
      EXPECT_THAT(out, HasSubstr("API key saved.\n"));
      EXPECT_THAT(out, HasSubstr("Tip: remove the install command from your shell history"));
      EXPECT_THAT(out, Not(HasSubstr("Copy your authtoken")));
      if (add_server) {
        EXPECT_THAT(calls, HasSubstr("config add-server " + agent_url + "\n"));
        EXPECT_THAT(out, Not(HasSubstr("Point the CLI at this server")));
      } else {
        EXPECT_THAT(calls, Not(HasSubstr("add-server")));
      }
      EXPECT_THAT(out, HasSubstr("  1. Put a local site online:        quorvane http 3000\n"));
    } else if (c.status == 0) {
      EXPECT_THAT(calls, Not(HasSubstr("config")));
      if (add_server) {
        EXPECT_THAT(out,
                    HasSubstr("  1. Point the CLI at this server:   quorvane config add-server " +
                              agent_url + "\n"));
        EXPECT_THAT(out, HasSubstr("  2. Copy your authtoken from " + dashboard +
                                   "/dashboard/authtokens and run:\n"));
        EXPECT_THAT(out, HasSubstr("  3. Put a local site online:"));
      } else {
        EXPECT_THAT(out, Not(HasSubstr("add-server")));
        EXPECT_THAT(out, HasSubstr("  1. Copy your authtoken from " + dashboard +
                                   "/dashboard/authtokens and run:\n"));
        EXPECT_THAT(out, HasSubstr("  2. Put a local site online:"));
      }
      EXPECT_THAT(out, HasSubstr("Documentation: " + dashboard + "/docs\n"));
    }
  }
}

// The table of cases against a server whose dashboard is `dashboard`
// (plain HTTP).
inline std::vector<scriptCase> standardCases(const std::string& dashboard) {
  const std::string refuse = "refusing to install an unverified binary";
  std::vector<scriptCase> cases;
  {
    scriptCase c;
    c.name = "install";
    c.installs = "quorvane-linux-amd64";
    c.out = {"Downloading quorvane-linux-amd64 from " + dashboard + "/downloads/ ...",
             "Checksum verified (SHA-256 "};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "mismatch";
    c.wrong_digest = true;
    c.status = 1;
    c.out = {"quorvane-install: error: checksum mismatch for quorvane-linux-amd64 (expected " +
             std::string(64, 'e') + ", got "};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "not listed";
    c.list_file = false;
    c.status = 1;
    c.out = {"quorvane-install: error: quorvane-linux-amd64 is not listed in SHA256SUMS; " +
             refuse};
    cases.push_back(c);
  }
  // The script takes the line that the downloads page shows: the first line
  // of two fields that names the file, whose digest must be 64 hex digits.
  {
    const std::string file = "quorvane-linux-amd64";
    const std::string wrong = std::string(64, 'e') + "  " + file;
    const std::string verified = "Checksum verified (SHA-256 ";
    struct sumsCase {
      std::string name, before, after;
      bool crlf;
      std::string installs, out;
    };
    std::vector<sumsCase> table = {
        {"the first of two lines wins", wrong + "\n", "", false, "",
         "checksum mismatch for " + file + " (expected " + std::string(64, 'e')},
        {"a later wrong line is not read", "", wrong + "\n", false, file, verified},
        {"a line of three fields does not count", wrong + " extra\n", "", false, file, verified},
        {"CRLF line ends", "", "", true, file, verified},
    };
    for (const std::string& bad : {std::string(64, 'z'), std::string(63, 'a'),
                                   std::string(65, 'a'), "-" + std::string(63, 'a')}) {
      table.push_back({"bad digest " + bad.substr(0, 2) + " of " + std::to_string(bad.size()),
                       bad + "  " + file + "\n", "", false, "",
                       "quorvane-install: error: SHA256SUMS lists no valid SHA-256 for " + file +
                           "; " + refuse});
    }
    for (const auto& t : table) {
      scriptCase c;
      c.name = t.name;
      c.sums_before = t.before;
      c.sums_after = t.after;
      c.crlf = t.crlf;
      c.installs = t.installs;
      c.status = t.installs.empty() ? 1 : 0;
      c.out = {t.out};
      cases.push_back(c);
    }
  }
  {
    scriptCase c;
    c.name = "no SHA256SUMS";
    c.sums = false;
    c.status = 1;
    c.out = {"quorvane-install: error: SHA256SUMS is not published on this server; " + refuse};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "no SHA-256 tool";
    c.sha_tool = "";
    c.status = 1;
    c.out = {"quorvane-install: error: no SHA-256 tool found (sha256sum, shasum or openssl); " +
             refuse};
    cases.push_back(c);
  }
  for (const char* tool : {"shasum", "openssl"}) {
    scriptCase c;
    c.name = std::string("digest by ") + tool;
    c.sha_tool = tool;
    c.installs = "quorvane-linux-amd64";
    c.out = {"Checksum verified (SHA-256 "};
    cases.push_back(c);
    c.name = std::string("mismatch by ") + tool;
    c.wrong_digest = true;
    c.installs = "";
    c.status = 1;
    c.out = {"checksum mismatch for quorvane-linux-amd64"};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "download by wget";
    c.fetch_tool = "wget";
    c.installs = "quorvane-linux-amd64";
    cases.push_back(c);
    c.name = "no SHA256SUMS by wget";
    c.sums = false;
    c.installs = "";
    c.status = 1;
    c.out = {"SHA256SUMS is not published on this server; " + refuse};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "armv7 by LONG_BIT";
    c.uname_m = "aarch64";
    c.long_bit = "32";
    c.installs = "quorvane-linux-armv7";
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "arm64";
    c.uname_m = "aarch64";
    c.installs = "quorvane-linux-arm64";
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "Rosetta";
    c.uname_s = "Darwin";
    c.uname_m = "x86_64";
    c.translated = "1";
    c.installs = "quorvane-darwin-arm64";
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "Intel Mac";
    c.uname_s = "Darwin";
    c.installs = "quorvane-darwin-amd64";
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "MINGW";
    c.uname_s = "MINGW64_NT-10.0-19045";
    c.status = 1;
    c.out = {
        "quorvane-install: error: this installer is for macOS and Linux. On Windows, run these "
        "in PowerShell instead (this server uses plain HTTP: read the script before you run "
        "it):  irm " +
        dashboard +
        "/install.ps1 -OutFile install.ps1  then  powershell "
        "-ExecutionPolicy Bypass -File .\\install.ps1\n"};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "unsupported architecture";
    c.uname_m = "mips";
    c.status = 1;
    c.out = {"unsupported CPU architecture: mips. Download a binary manually from " + dashboard +
             "/downloads"};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "key from the environment";
    c.installs = "quorvane-linux-amd64";
    c.env = {{"QUORVANE_API_KEY", "qvk_live_0123456789abcdefABCDEF"}};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "authtoken from the environment";
    c.installs = "quorvane-linux-amd64";
    c.env = {{"QUORVANE_AUTHTOKEN", "qvt_0123456789abcdef!~"}};
    cases.push_back(c);
  }
  {
    scriptCase c;
    c.name = "bad key";
    c.installs = "quorvane-linux-amd64";  // installing comes before the key
    c.env = {{"QUORVANE_API_KEY", "qvk bad key"}};
    c.status = 1;
    c.out = {"quorvane-install: error: The API key contains invalid characters"};
    cases.push_back(c);
  }
  return cases;
}

}  // namespace qv::installtest
