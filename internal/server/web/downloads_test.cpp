/*
 * Checks the website's downloads from the inside out: first the parsing of file names and checksum
 * lines, the directory listing, and the install commands and scripts as plain function calls, then
 * the same behaviour through the routes over a real connection. releaseDir builds the scratch
 * directory that both the listing test and the route tests read, and dataFor supplies script data
 * without a configuration. In the route fixture SetUp creates just the directory; a test must
 * build its server, mostly through Start, before it calls Get. A test that swaps the configuration
 * halfway drops the old server first. Many expectations pin exact template wording, so a change to
 * a page or script template has to be made here too.
 */
#include "internal/server/web/downloads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/server/web/downloads_testutil_test.h"

namespace qv::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;

TEST(DescribeDownloadTest, Names) {
  struct Case {
    std::string name;
    bool server;
    std::string os, arch;
    // Sort keys, lower first. Systems: Windows 0, macOS 1, Linux 2, the BSDs 3. Architectures:
    // amd64 0, arm64 1, armv7 and plain arm 2, armv6 3, 386 4. A key of 9 means the label is
    // unknown and puts the file behind the known ones.
    int os_order, arch_rank;
  };
  // A name is cut into fields at "-" and "_" after its prefix and one archive or program suffix
  // are taken off. So "quorvane-windows-amd64.zip.exe" loses ".exe" alone, its second field is
  // "amd64.zip", and that matches no architecture: rank 9 and an empty label. The same
  // architecture can have different labels by system, as arm64 does on macOS and Linux.
  const std::vector<Case> cases = {
      {"quorvane-linux-amd64", false, "Linux", "x86-64 (64-bit Intel/AMD)", 2, 0},
      {"quorvane-windows-amd64.exe", false, "Windows", "x86-64 (64-bit Intel/AMD)", 0, 0},
      {"quorvane-darwin-arm64", false, "macOS", "Apple silicon (M1 and later)", 1, 1},
      {"quorvane-macos-amd64", false, "macOS", "Intel", 1, 0},
      {"quorvane-darwin-aarch64.zip", false, "macOS", "Apple silicon (M1 and later)", 1, 1},
      {"quorvane-linux-armv7", false, "Linux", "ARMv7 (32-bit)", 2, 2},
      {"quorvane-linux-arm64", false, "Linux", "ARM64", 2, 1},
      {"quorvane-linux-aarch64", false, "Linux", "ARM64", 2, 1},
      {"quorvane-freebsd-386.tar.gz", false, "FreeBSD", "x86 (32-bit)", 3, 4},
      {"quorvane-linux-armv6", false, "Linux", "ARMv6 (32-bit)", 2, 3},
      {"quorvane_openbsd_arm.tgz", false, "OpenBSD", "ARM (32-bit)", 3, 2},
      {"quorvane-server-linux-amd64", true, "Linux", "x86-64 (64-bit Intel/AMD)", 2, 0},
      {"quorvane-server_linux-arm64-1.4.tar.gz", true, "Linux", "ARM64", 2, 1},
      {"quorvane_server-netbsd-amd64", true, "NetBSD", "x86-64 (64-bit Intel/AMD)", 3, 0},
      // One field: neither key is known.
      {"quorvane-linux", false, "", "", 9, 9},
      {"quorvane-linux.exe", false, "", "", 9, 9},
      // An unlisted system keeps its architecture.
      {"quorvane-plan9-amd64", false, "", "x86-64 (64-bit Intel/AMD)", 9, 0},
      {"quorvane-linux-riscv64", false, "Linux", "", 2, 9},
      // An underscore splits x86_64 into two fields.
      {"quorvane-linux-x86_64", false, "Linux", "", 2, 9},
      // One suffix at most, the first that ends the name.
      {"quorvane-windows-amd64.zip.exe", false, "Windows", "", 0, 9},
      // Empty fields are dropped; further fields ignored.
      {"quorvane-linux--amd64-v2-extra", false, "Linux", "x86-64 (64-bit Intel/AMD)", 2, 0},
      {"quorvane-server-", true, "", "", 9, 9},
  };
  for (const auto& c : cases) {
    downloadFile f = describeDownload(c.name);
    EXPECT_EQ(f.Name, c.name);
    EXPECT_EQ(f.Server, c.server) << c.name;
    EXPECT_EQ(f.OS, c.os) << c.name;
    EXPECT_EQ(f.Arch, c.arch) << c.name;
    EXPECT_EQ(f.osOrder, c.os_order) << c.name;
    EXPECT_EQ(f.archRank, c.arch_rank) << c.name;
  }
}

TEST(DownloadNameTest, Pattern) {
  // In "quorvane--" the first dash is the separator and the second is already an allowed character
  // of the rest, which is why it passes while "quorvane-" below, with nothing after the separator,
  // does not.
  for (const char* ok : {"quorvane-linux-amd64", "quorvane_x", "quorvane-a.b_c-1", "quorvane--"}) {
    EXPECT_TRUE(downloadNameOK(ok)) << ok;
  }
  // The dot is allowed after the separator but cannot be the separator, hence "quorvane.linux"
  // fails. SHA256SUMS is no release name either; the file route accepts it by a comparison of its
  // own.
  for (const char* bad : {"quorvane-", "quorvane", "quorvane.linux", "Quorvane-linux",
                          "quorvane-Linux", "quorvane-linux amd64", "quorvane-a/b", "quorvane-a\\b",
                          "xquorvane-linux", "SHA256SUMS", "manifest.json", "README.md"}) {
    EXPECT_FALSE(downloadNameOK(bad)) << bad;
  }
}

TEST(ChecksumLinesTest, Table) {
  // The digests are runs of one character, so a wrong pick shows at once in a failure. The
  // 63-character one is a single digit short of a SHA-256 digest in hex.
  const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C'), d63(63, 'd');
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string, std::less<>> want;
  };
  // A line counts when it splits at blanks into exactly two fields, and the first such line for a
  // name settles that name, even when its digest is unusable: "zz..  f" followed by a good line
  // for f yields no entry for f. The signed digest is "-" plus 63 digits, 64 characters in all, so
  // the length check passes it and the check of the characters has to refuse it. A line may be
  // 65536 bytes long; at 65537 the reading stops and what was found so far is kept.
  const std::vector<Case> cases = {
      {"plain", a + "  quorvane-linux-amd64\n", {{"quorvane-linux-amd64", a}}},
      {"binary mode star", a + " *quorvane-linux-amd64\n", {{"quorvane-linux-amd64", a}}},
      {"only one star", a + " **x\n", {{"*x", a}}},
      {"upper case digest", upper + "  f\n", {{"f", std::string(64, 'c')}}},
      {"digest of 63", d63 + "  f\n", {}},
      {"three fields", a + "  f extra\n", {}},
      {"one field", a + "\n", {}},
      {"the first line of a name wins", a + "  f\n" + b + "  f\n", {{"f", a}}},
      {"the first line wins over a starred one", a + " *f\n" + b + "  f\n", {{"f", a}}},
      {"a line of three fields is no line of the name", a + "  f x\n" + b + "  f\n", {{"f", b}}},
      {"a bad first digest is not replaced", std::string(64, 'z') + "  f\n" + b + "  f\n", {}},
      {"a short first digest is not replaced", d63 + "  f\n" + b + "  f\n", {}},
      {"tabs and CRLF", a + "\tf\r\n" + b + "\tg", {{"f", a}, {"g", b}}},
      {"not hex is refused", std::string(64, 'z') + "  f\n", {}},
      {"hex with a sign is refused", "-" + std::string(63, 'a') + "  f\n", {}},
      {"a digest of 65 is refused", std::string(65, 'a') + "  f\n", {}},
      {"blank and junk lines", "\n# comment\n" + a + "  f\n\n", {{"f", a}}},
      {"a too long line ends the reading",
       a + "  f\n" + std::string(64 * 1024 + 1, 'x') + "\n" + b + "  g\n",
       {{"f", a}}},
      {"a line of exactly 64 KiB is read",
       std::string(64 * 1024, ' ') + "\n" + b + "  g\n",
       {{"g", b}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseChecksums(c.text), c.want) << c.name;
  }
}

TEST(ChecksumFileTest, OnlyARegularFileAndItsFirstMiB) {
  fs::path dir = freshDir("sums-");
  const std::string a(64, 'a'), b(64, 'b');
  // The three refusals differ in cause: first nothing is there, then a directory has the name,
  // then a link does.
  EXPECT_FALSE(readChecksums((dir / "SHA256SUMS").string()).read);
  fs::create_directory(dir / "SHA256SUMS");
  EXPECT_FALSE(readChecksums((dir / "SHA256SUMS").string()).read);
  fs::remove(dir / "SHA256SUMS");
  // The link's target holds a valid line, so a result of "not read" can come from the link alone
  // and not from bad content.
  put(dir / "real", a + "  f\n");
  fs::create_symlink(dir / "real", dir / "SHA256SUMS");
  EXPECT_FALSE(readChecksums((dir / "SHA256SUMS").string()).read) << "a link is not read";
  fs::remove(dir / "SHA256SUMS");
  // Lines past the first MiB are not read.
  std::string text = a + "  f\n";
  while (text.size() < (1u << 20)) text += std::string(60, ' ') + "\n";
  text += b + "  g\n";
  put(dir / "SHA256SUMS", text);
  checksums got = readChecksums((dir / "SHA256SUMS").string());
  // Stopping at the limit is not a failure: read stays true and the entries before the limit
  // count.
  EXPECT_TRUE(got.read);
  EXPECT_EQ(got.sums, (std::map<std::string, std::string, std::less<>>{{"f", a}}));
  fs::remove_all(dir);
}

// The Part's directory, with the entries that must never be listed.
fs::path releaseDir(bool with_sums) {
  fs::path dir = freshDir("dist-");
  // Four names are proper builds. The other three are regular files too, so their names alone must
  // keep them out; the last one fails on its upper-case L.
  for (const char* name :
       {"quorvane-linux-amd64", "quorvane-darwin-arm64", "quorvane-windows-amd64.exe",
        "quorvane-server-linux-amd64", "manifest.json", "README.md", "quorvane-Linux-amd64"}) {
    // The content repeats the name, which gives files with different names different bodies and
    // lets a test see which file was sent.
    put(dir / name, std::string("build of ") + name + "\n");
  }
  if (with_sums) {
    // One digest is written in upper case to show that it comes out in lower case, and one line
    // uses the binary-mode star. The macOS and server builds have no line, so they are listed
    // without a digest.
    put(dir / "SHA256SUMS", std::string(64, 'A') + "  quorvane-linux-amd64\n" +
                                std::string(64, 'b') + " *quorvane-windows-amd64.exe\n");
  }
  // From here on the names are acceptable and the kind of entry decides. The directory, the
  // dangling link and the pipe must be left out.
  fs::create_directory(dir / "quorvane-linux-dir");
  fs::create_symlink(dir / "gone", dir / "quorvane-linux-dangling");
  // This link stays inside the directory and leads to a regular file, so it is listed and served
  // like a build.
  fs::create_symlink(dir / "quorvane-linux-amd64", dir / "quorvane-linux-link");
  ::mkfifo((dir / "quorvane-linux-fifo").c_str(), 0644);
  return dir;
}

TEST(ListDownloadsTest, OrderFieldsAndSkippedEntries) {
  fs::path dir = releaseDir(true);
  auto list = listDownloads(dir.string());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->has_sums);
  std::vector<std::string> names;
  for (const auto& f : list->files) names.push_back(f.Name);
  // Worked order: Windows has system key 0 and macOS 1; the other three are Linux with 2. Among
  // those, the two amd64 builds have rank 0 and are ordered by name, "quorvane-l" before
  // "quorvane-s". In the last name "link" stands where the architecture would be, which gives rank
  // 9. Server builds are not set apart here; the page splits the list later and keeps this order
  // within each half.
  EXPECT_EQ(names,
            (std::vector<std::string>{"quorvane-windows-amd64.exe", "quorvane-darwin-arm64",
                                      "quorvane-linux-amd64", "quorvane-server-linux-amd64",
                                      "quorvane-linux-link"}));
  const downloadFile& linux_build = list->files[2];
  EXPECT_EQ(linux_build.SHA256, std::string(64, 'a'));
  // The size comes to 30 bytes: 9 for "build of ", 20 for the name and 1 for the line feed.
  EXPECT_EQ(linux_build.Size,
            static_cast<int64_t>(std::string("build of quorvane-linux-amd64\n").size()));
  EXPECT_NE(linux_build.ModTime, std::chrono::system_clock::time_point{});
  EXPECT_EQ(list->files[0].SHA256, std::string(64, 'b'));
  // A build without a checksum line is still listed, with an empty digest.
  EXPECT_EQ(list->files[1].SHA256, "");

  // No directory configured, or none there: nothing, no error.
  auto none = listDownloads("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->files.empty());
  auto missing = listDownloads((dir / "nope").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->files.empty());
  EXPECT_FALSE(missing->has_sums);
  // A file where the directory should be is an error.
  auto not_dir = listDownloads((dir / "README.md").string());
  // A path that exists but is no directory must be reported, unlike a missing one, so that a wrong
  // setting is not taken for an empty release directory.
  EXPECT_FALSE(not_dir.ok());
  fs::remove_all(dir);
}

// The frame's install commands: the piped one-liners only over HTTPS.
TEST(InstallCommandsTest, PipedOnlyOverHTTPS) {
  struct Case {
    std::string scheme, host;
    // Port 0 leaves the port out of the URL.
    int port;
    std::string base, shell, powershell, note;
  };
  const std::string note = "This server uses plain HTTP: read the script before you run it.";
  const std::vector<Case> cases = {
      {"https", "dashboard.example.com", 0, "https://dashboard.example.com",
       "curl -fsSL https://dashboard.example.com/install.sh | sh",
       "irm https://dashboard.example.com/install.ps1 | iex", ""},
      {"https", "dashboard.example.com", 8443, "https://dashboard.example.com:8443",
       "curl -fsSL https://dashboard.example.com:8443/install.sh | sh",
       "irm https://dashboard.example.com:8443/install.ps1 | iex", ""},
      {"http", "dashboard.example.com", 0, "http://dashboard.example.com",
       "curl -fsSLo install.sh http://dashboard.example.com/install.sh\nsh install.sh",
       "irm http://dashboard.example.com/install.ps1 -OutFile install.ps1\n"
       "powershell -ExecutionPolicy Bypass -File .\\install.ps1",
       note},
      {"http", "::1", 8080, "http://[::1]:8080",
       "curl -fsSLo install.sh http://[::1]:8080/install.sh\nsh install.sh",
       "irm http://[::1]:8080/install.ps1 -OutFile install.ps1\n"
       "powershell -ExecutionPolicy Bypass -File .\\install.ps1",
       note},
  };
  for (const auto& c : cases) {
    // A bare handler with nothing but its configuration is enough for install(), so these cases
    // need no server, templates or session handling.
    auto h = std::make_shared<handler>();
    h->cfg = std::make_shared<const config::Config>(testConfig(c.scheme, c.host, c.port, "dist"));
    installInfo in = h->install();
    EXPECT_EQ(in.Dashboard, c.base);
    EXPECT_EQ(in.Shell, c.shell) << c.base;
    EXPECT_EQ(in.PowerShell, c.powershell) << c.base;
    EXPECT_EQ(in.Note, c.note) << c.base;
    EXPECT_EQ(in.DownloadURL, "/downloads");
    // Each line of the block is one command the user runs.
    std::string shell, powershell;
    // The commands exist both as one text and as separate lines. Joined with line feeds the lines
    // must give the text again, so what a visitor sees line by line and the whole block cannot
    // differ.
    for (const auto& l : in.ShellLines) shell += (shell.empty() ? "" : "\n") + l;
    for (const auto& l : in.PowerShellLines) powershell += (powershell.empty() ? "" : "\n") + l;
    EXPECT_EQ(shell, c.shell);
    EXPECT_EQ(powershell, c.powershell);
  }
}

// The script data of a configuration, from the frame's install commands.
Result<scriptData> scriptDataOf(const config::Config& cfg) {
  // Goes through the real install() and AgentURL(), so a change in how either URL is formed shows
  // up in the script data as well.
  auto h = std::make_shared<handler>();
  h->cfg = std::make_shared<const config::Config>(cfg);
  return buildScriptData(h->install(), cfg.AgentURL());
}

TEST(ScriptDataTest, URLsAndUnsafeCharacters) {
  auto d = scriptDataOf(testConfig("https", "dash.example.com", 0, "dist"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->DashboardURL, "https://dash.example.com");
  EXPECT_EQ(d->DownloadsURL, "https://dash.example.com/downloads");
  // The agent URL follows the dashboard's scheme: https gives wss. It is kept apart from
  // DashboardURL because the script uses one to fetch files and the other to set up the client.
  EXPECT_EQ(d->AgentURL, "wss://dash.example.com/_quorvane/tunnel");
  EXPECT_FALSE(d->PlainHTTP);
  EXPECT_EQ(d->AddServer, "quorvane config add-server wss://dash.example.com/_quorvane/tunnel");
  auto plain = scriptDataOf(testConfig("http", "dash.example.com", 8080, "dist"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->DashboardURL, "http://dash.example.com:8080");
  EXPECT_TRUE(plain->PlainHTTP);
  // The client's own default endpoint needs no add-server step.
  auto cloud = scriptDataOf(testConfig("https", "connect.quorvane.com", 0, "dist"));
  ASSERT_TRUE(cloud.ok());
  // Here the server's agent URL equals the one built into the client, so the AddServer command is
  // empty, and the templates take that as the sign to leave the step out.
  EXPECT_EQ(cloud->AgentURL, kDefaultAgentURL);
  EXPECT_EQ(cloud->AddServer, "");

  // The host is replaced after testConfig has built the record. The brackets that DashboardURL
  // puts around an IPv6 address must pass the character check of the script URLs, which is why "["
  // and "]" are in its list.
  config::Config v6 = testConfig("http", "dash.example.com", 8080, "dist");
  v6.DashboardHost = "::1";
  auto ipv6 = scriptDataOf(v6);
  ASSERT_TRUE(ipv6.ok()) << v6.DashboardURL("/");
  EXPECT_EQ(ipv6->DashboardURL, "http://[::1]:8080");
  // Each host holds one character outside the allowed set: a blank, a single quote, a dollar sign,
  // a double quote. Written into a quoted shell or PowerShell string, these could end the string
  // or be expanded, so buildScriptData must return an error instead of quoting them.
  for (const char* host :
       {"dash example.com", "dash'.example.com", "dash$x.example.com", "dash\".example.com"}) {
    config::Config c = testConfig("https", "dash.example.com", 0, "dist");
    c.DashboardHost = host;  // as a hand-built record could hold it
    EXPECT_FALSE(scriptDataOf(c).ok()) << host;
  }
}

TEST(InstallScriptTest, CarriageReturnsBeforeLineFeedsAreDropped) {
  tmpl::Set set("scripts", tmpl::Mode::kText);
  // Option and Parse return an Error that tests true when something failed, so ASSERT_FALSE means
  // that the call succeeded.
  ASSERT_FALSE(set.Option("missingkey=error"));
  // The template mixes CRLF line ends with a lone carriage return between x and y. Just the pairs
  // are shortened, so the lone one must still be in the result below.
  ASSERT_FALSE(set.Parse("t.tmpl", "#!/bin/sh\r\necho {{.DashboardURL}}\r\nx\ry\r\n"));
  scriptData d;
  d.DashboardURL = "https://d";
  auto out = renderInstallScript(set, "t.tmpl", d);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "#!/bin/sh\necho https://d\nx\ry\n");
  // A missing key is an error, not an empty text.
  ASSERT_FALSE(set.Parse("bad.tmpl", "{{.NoSuchKey}}"));
  // Parsing accepts the unknown key; the failure comes when the template is executed, and it
  // depends on the missingkey option set above.
  EXPECT_FALSE(renderInstallScript(set, "bad.tmpl", d).ok());
}

// Script data made by hand for the four combinations of scheme and add-server step. The fields
// must agree with each other in the way buildScriptData would set them: DownloadsURL is the
// dashboard URL plus "/downloads", and PlainHTTP is the opposite of https. A mismatch would test a
// script that no server hands out.
scriptData dataFor(bool https, bool add_server) {
  scriptData d;
  d.DashboardURL = https ? "https://dash.example.com" : "http://dash.example.com:8080";
  d.DownloadsURL = d.DashboardURL + "/downloads";
  d.AgentURL = https ? "wss://dash.example.com/_quorvane/tunnel"
                     : "ws://dash.example.com:8080/_quorvane/tunnel";
  // The agent URL is filled in even when the command is empty, so the tests can see that the
  // templates go by AddServer and not by AgentURL.
  d.AddServer = add_server ? "quorvane config add-server " + d.AgentURL : "";
  d.PlainHTTP = !https;
  return d;
}

TEST(InstallScriptTest, AddServerBlocksOnlyWhenNeeded) {
  auto set = parseInstallScripts();
  ASSERT_TRUE(set.ok()) << set.error().Message();
  for (const char* name : {"install.sh.tmpl", "install.ps1.tmpl"}) {
    auto without = renderInstallScript(**set, name, dataFor(true, false));
    ASSERT_TRUE(without.ok()) << without.error().Message();
    // Not just the command has to go: the agent URL and the hint line that introduces the step
    // must be missing too. The authtoken hint stays, since it applies to every server.
    EXPECT_THAT(*without, Not(HasSubstr("add-server"))) << name;
    EXPECT_THAT(*without, Not(HasSubstr("_quorvane/tunnel"))) << name;
    EXPECT_THAT(*without, Not(HasSubstr("Point the CLI at this server"))) << name;
    EXPECT_THAT(*without, HasSubstr("Copy your authtoken from ")) << name;
    auto with = renderInstallScript(**set, name, dataFor(true, true));
    ASSERT_TRUE(with.ok());
    EXPECT_THAT(*with, HasSubstr("config add-server")) << name;
    EXPECT_THAT(*with, HasSubstr("Point the CLI at this server:   quorvane config add-server "
                                 "wss://dash.example.com/_quorvane/tunnel"))
        << name;
    EXPECT_THAT(*with, Not(HasSubstr("\r"))) << name;
  }
}

// The Windows script, which no test here can run: the texts that make it
// refuse an unverified binary and keep the key out of sight.
TEST(InstallScriptTest, PowerShellTexts) {
  auto set = parseInstallScripts();
  ASSERT_TRUE(set.ok());
  auto ps = renderInstallScript(**set, "install.ps1.tmpl", dataFor(true, true));
  ASSERT_TRUE(ps.ok());
  const std::string& s = *ps;
  // Exact pieces of the rendered script: the four URLs in single quotes, where PowerShell expands
  // nothing, the refusals of the checksum step, and the handling of the key. The key's variables
  // are removed from the environment, and the key is piped to the client rather than given as an
  // argument, which a process list would show.
  for (const char* want : {
           "$Dashboard = 'https://dash.example.com'",
           "$ServerUrl = 'https://dash.example.com'",
           "$Downloads = 'https://dash.example.com/downloads'",
           "$AgentUrl = 'wss://dash.example.com/_quorvane/tunnel'",
           "#   irm https://dash.example.com/install.ps1 | iex",
           "$file = \"quorvane-windows-$arch.exe\"",
           "$download = \"$target.download\"",
           "Fail 'SHA256SUMS is not published on this server; refusing to install an unverified "
           "binary'",
           "Fail \"$file is not listed in SHA256SUMS; refusing to install an unverified binary\"",
           "Fail \"checksum mismatch for $file (expected $expected, got $actual). The download may "
           "be corrupted; please try again.\"",
           "Remove-Item Env:QUORVANE_API_KEY -ErrorAction SilentlyContinue",
           "Remove-Item Env:QUORVANE_AUTHTOKEN -ErrorAction SilentlyContinue",
           "'\\A[!-~]{16,512}\\z'",
           "$apiKey | & $target config add-api-key - --server $ServerUrl",
           "Read-Host -AsSecureString 'Paste your Quorvane API key (Enter to skip)'",
           "ZeroFreeBSTR",
           "\"$historyPath.quorvane-tmp\"",
           "} finally {",
       }) {
    EXPECT_THAT(s, HasSubstr(want));
  }
  EXPECT_THAT(s, Not(HasSubstr("skipping checksum verification")));
  // It never calls exit, which would close the window of an iex run.
  for (size_t at = 0; at < s.size();) {
    // Walks the script line by line. A last line without a line feed is taken up to the end of the
    // text, and setting at to the size then ends the loop.
    size_t nl = s.find('\n', at);
    std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? s.size() : nl + 1;
    // Takes the indentation off, so an indented exit is found too. For a line of blanks alone the
    // search gives npos, and the erase empties the line.
    line.erase(0, line.find_first_not_of(' '));
    EXPECT_FALSE(line.starts_with("exit")) << line;
  }
  // Every refusal of the checksum step removes the download before it fails.
  for (const char* refusal : {"Fail 'SHA256SUMS is not published", "Fail \"$file is not listed",
                              "Fail \"checksum mismatch"}) {
    size_t at = s.find(refusal);
    ASSERT_NE(at, std::string::npos) << refusal;
    // Searches backwards from the refusal, which finds the nearest removal before it.
    size_t removed =
        s.rfind("Remove-Item -Force -ErrorAction SilentlyContinue -LiteralPath $download", at);
    ASSERT_NE(removed, std::string::npos) << refusal;
    // With no other "Fail " between the removal and this refusal, the removal belongs to this
    // branch. Without this check one removal early in the script would satisfy all three refusals.
    EXPECT_EQ(s.substr(removed, at - removed).find("Fail "), std::string::npos) << refusal;
  }
  // The download is checked before it replaces anything.
  EXPECT_LT(s.find("Get-FileHash"), s.find("Move-Item -Force -LiteralPath $download"));

  // The same template over plain HTTP: the usage lines in its head must change to the two-step
  // form, and the piped form must not be left anywhere in the text.
  auto plain = renderInstallScript(**set, "install.ps1.tmpl", dataFor(false, false));
  ASSERT_TRUE(plain.ok());
  EXPECT_THAT(*plain,
              HasSubstr("#   irm http://dash.example.com:8080/install.ps1 -OutFile install.ps1\n"
                        "#   powershell -ExecutionPolicy Bypass -File .\\install.ps1\n"
                        "# This server uses plain HTTP: read the script before you run it.\n"));
  EXPECT_THAT(*plain, Not(HasSubstr("| iex")));
}

TEST(InstallScriptTest, ShellWindowsHintFollowsTheScheme) {
  auto set = parseInstallScripts();
  ASSERT_TRUE(set.ok());
  auto https = renderInstallScript(**set, "install.sh.tmpl", dataFor(true, false));
  ASSERT_TRUE(https.ok());
  // The URL appears as the shell variable and not as the rendered address, because this hint is a
  // message the script prints while running. The usage line checked next is a comment in the
  // script, where no variable is expanded, so it holds the address itself.
  EXPECT_THAT(*https, HasSubstr("On Windows, run this in PowerShell instead:  irm "
                                "$QUORVANE_DASHBOARD/install.ps1 | iex\""));
  EXPECT_THAT(*https, HasSubstr("#   curl -fsSL https://dash.example.com/install.sh | sh\n"));
  auto plain = renderInstallScript(**set, "install.sh.tmpl", dataFor(false, false));
  ASSERT_TRUE(plain.ok());
  EXPECT_THAT(*plain, Not(HasSubstr("| iex")));
  EXPECT_THAT(*plain, Not(HasSubstr("| sh")));
  // The four backslashes are two in the script, and inside its double quotes the shell turns those
  // into one, so the user reads ".\install.ps1".
  EXPECT_THAT(*plain, HasSubstr("irm $QUORVANE_DASHBOARD/install.ps1 -OutFile install.ps1  then  "
                                "powershell -ExecutionPolicy Bypass -File .\\\\install.ps1\""));
  EXPECT_THAT(*plain,
              HasSubstr("#   curl -fsSLo install.sh http://dash.example.com:8080/install.sh\n"
                        "#   sh install.sh\n"));
  for (const std::string* s : {&*https, &*plain}) {
    EXPECT_THAT(*s, Not(HasSubstr("skipping checksum verification")));
    // Since the work starts with this call on the last line, a script cut off during a piped
    // download has defined its function at most and changes nothing.
    EXPECT_TRUE(s->ends_with("\nquorvane_install \"$@\"\n")) << "the work runs on the last line";
  }
}

// shellcheck finds nothing in the rendered shell script, with and without
// the add-server blocks, over HTTP and HTTPS.
TEST(InstallScriptTest, ShellcheckClean) {
  // A missing tool fails the test instead of skipping it, so a machine without shellcheck cannot
  // report this check as passed.
  if (sh("command -v shellcheck").empty()) GTEST_FAIL() << "shellcheck is not installed";
  auto set = parseInstallScripts();
  ASSERT_TRUE(set.ok());
  fs::path dir = freshDir("shellcheck-");
  for (bool https : {true, false}) {
    for (bool add_server : {true, false}) {
      // Both switches add or remove blocks of the template, so each of the four renderings is a
      // different script and is checked on its own.
      auto script = renderInstallScript(**set, "install.sh.tmpl", dataFor(https, add_server));
      ASSERT_TRUE(script.ok());
      put(dir / "install.sh", *script);
      // Starts at a value other than 0, so a status that was not filled in counts as a failure.
      int status = -1;
      std::string out =
          sh("shellcheck --shell=sh '" + (dir / "install.sh").string() + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << "https=" << https << " add_server=" << add_server << "\n" << out;
    }
  }
  fs::remove_all(dir);
}

// The routes in a router of their own, over a real connection.
class DownloadRoutesTest : public ::testing::Test {
 protected:
  // Starts no server, because the tests need different schemes, hosts and directories; each one
  // builds its own when it has its configuration.
  void SetUp() override {
    dir_ = releaseDir(true);
    logs_ = std::make_shared<std::string>();
  }
  // Some tests have removed the directory by now; remove_all on a path that does not exist is no
  // error.
  void TearDown() override { fs::remove_all(dir_); }
  // Can be called again within a test, after server_ has been reset, to serve the same directory
  // with another configuration.
  void Start(config::Config cfg) {
    frame_ = std::make_shared<testFrame>(std::move(cfg), log::Logger::Discard());
    server_ = std::make_unique<http::testing::TestServer>(downloadsRouter(frame_));
  }
  // Writes the request by hand, so the target reaches the router as given, with its escapes and
  // dots intact. Each header passed in must end with its own CRLF, as the text is placed straight
  // before the Connection line. "Connection: close" has the server end the connection after its
  // answer, which marks the end of the reply.
  std::string Get(const std::string& target, const std::string& headers = "",
                  const std::string& method = "GET") {
    return http::testing::Exchange(server_->port(), method + " " + target +
                                                        " HTTP/1.1\r\nHost: d\r\n" + headers +
                                                        "Connection: close\r\n\r\n")
        .data;
  }
  // The body starts after the first empty line, four bytes past the match. An answer without one
  // gives an empty body.
  static std::string Body(const std::string& resp) {
    size_t at = resp.find("\r\n\r\n");
    return at == std::string::npos ? "" : resp.substr(at + 4);
  }
  fs::path dir_;
  std::shared_ptr<std::string> logs_;
  std::shared_ptr<testFrame> frame_;
  // Declared after frame_, so it is destroyed before it and the server is gone before the fixture
  // lets go of the frame.
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(DownloadRoutesTest, PageListsBuildsInOrder) {
  Start(testConfig("https", "dash.example.com", 0, dir_.string()));
  // The two paths are separate routes with the same page function; neither redirects to the other.
  for (const char* path : {"/downloads", "/downloads/"}) {
    std::string page = Get(path);
    ASSERT_EQ(http::testing::StatusOf(page), 200) << page.substr(0, 300);
    std::string body = Body(page);
    // The angle brackets tie each match to the text of an element, so the same name in a link
    // address or in a command does not count.
    size_t win = body.find(">quorvane-windows-amd64.exe<"),
           mac = body.find(">quorvane-darwin-arm64<"), lin = body.find(">quorvane-linux-amd64<"),
           cli = body.find("Quorvane CLI"), srv = body.find("For running your own Quorvane edge"),
           srvbuild = body.find(">quorvane-server-linux-amd64<");
    ASSERT_NE(win, std::string::npos);
    // The chain of comparisons proves both the order within the CLI section and that the server
    // build stands under its own heading, after the CLI builds, although the listing itself mixes
    // the two.
    EXPECT_LT(cli, win);
    EXPECT_LT(win, mac);
    EXPECT_LT(mac, lin);
    EXPECT_LT(lin, srv);
    EXPECT_LT(srv, srvbuild);
    EXPECT_THAT(body, HasSubstr("Apple silicon (M1 and later)"));
    EXPECT_THAT(body, Not(HasSubstr("manifest.json")));
    EXPECT_THAT(body, Not(HasSubstr("README.md")));
    EXPECT_THAT(body, HasSubstr(">quorvane-linux-link<")) << "a link to a build is a build";
    EXPECT_THAT(body, HasSubstr("href=\"/downloads/SHA256SUMS\""));
    // The checksum file has this digest in upper case; the page shows the lower-case form.
    EXPECT_THAT(body, HasSubstr("title=\"" + std::string(64, 'a') + "\""));
    EXPECT_THAT(body, HasSubstr("curl -fsSL https://dash.example.com/install.sh | sh"));
    EXPECT_THAT(body, Not(HasSubstr("plain HTTP")));
  }
}

TEST_F(DownloadRoutesTest, PageWithoutSumsOrFilesOverHTTP) {
  fs::remove(dir_ / "SHA256SUMS");
  Start(testConfig("http", "dash.example.com", 8080, dir_.string()));
  std::string body = Body(Get("/downloads"));
  EXPECT_THAT(body, HasSubstr("No checksum file is published on this server, so the install "
                              "commands will not install until one is."));
  EXPECT_THAT(body, HasSubstr("This server uses plain HTTP: read the script before you run it."));
  // Each of the two commands has its own prompt mark, so the break between them is followed by
  // markup and not directly by the second command.
  EXPECT_THAT(body, HasSubstr("curl -fsSLo install.sh http://dash.example.com:8080/install.sh\n"
                              "<span class=\"prompt\">$ </span>sh install.sh"));
  EXPECT_THAT(body, Not(HasSubstr("| sh")));
  EXPECT_THAT(body, Not(HasSubstr("| iex")));

  // The server goes before its directory does, and before Start replaces the frame.
  server_.reset();
  fs::remove_all(dir_);
  Start(testConfig("http", "dash.example.com", 8080, dir_.string()));
  std::string empty = Get("/downloads");
  // A directory that has vanished is an ordinary state: the page answers 200 with its notice, and
  // the section on verifying downloads is left out as there is nothing to verify.
  EXPECT_EQ(http::testing::StatusOf(empty), 200);
  EXPECT_THAT(Body(empty), HasSubstr("Binaries are not published yet"));
  EXPECT_THAT(Body(empty), Not(HasSubstr("Verify your download")));
}

TEST_F(DownloadRoutesTest, Files) {
  Start(testConfig("https", "dash.example.com", 0, dir_.string()));
  const std::string build = "build of quorvane-linux-amd64\n";
  std::string whole = Get("/downloads/quorvane-linux-amd64");
  ASSERT_EQ(http::testing::StatusOf(whole), 200) << whole;
  EXPECT_EQ(Body(whole), build);
  EXPECT_THAT(whole, HasSubstr("Content-Type: application/octet-stream\r\n"));
  EXPECT_THAT(whole,
              HasSubstr("Content-Disposition: attachment; filename=\"quorvane-linux-amd64\"\r\n"));
  EXPECT_THAT(whole, HasSubstr("Cache-Control: no-cache\r\n"));
  // Skips the 15 characters of "Last-Modified: " and then cuts at the line end. The value is sent
  // back unchanged below.
  std::string last_modified = whole.substr(whole.find("Last-Modified: ") + 15);
  last_modified = last_modified.substr(0, last_modified.find("\r\n"));

  // Both ends of the range are included, so 9-16 is 8 bytes. The content starts with the 9 bytes
  // of "build of ", which makes the part "quorvane", and the total in Content-Range is 30.
  std::string part = Get("/downloads/quorvane-linux-amd64", "Range: bytes=9-16\r\n");
  EXPECT_EQ(http::testing::StatusOf(part), 206);
  EXPECT_EQ(Body(part), build.substr(9, 8));
  EXPECT_THAT(part, HasSubstr("Content-Range: bytes 9-16/" + std::to_string(build.size())));
  // Repeating the file's own time says that it has not changed since, hence 304 and no transfer.
  EXPECT_EQ(http::testing::StatusOf(Get("/downloads/quorvane-linux-amd64",
                                        "If-Modified-Since: " + last_modified + "\r\n")),
            304);
  // The file was written long after this date, so the precondition fails and the answer is 412.
  EXPECT_EQ(http::testing::StatusOf(Get("/downloads/quorvane-linux-amd64",
                                        "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n")),
            412);
  // No route names HEAD; the GET pattern answers it, with the headers and an empty body.
  std::string head = Get("/downloads/quorvane-linux-amd64", "", "HEAD");
  EXPECT_EQ(http::testing::StatusOf(head), 200);
  EXPECT_EQ(Body(head), "");

  std::string sums = Get("/downloads/SHA256SUMS");
  EXPECT_EQ(http::testing::StatusOf(sums), 200);
  EXPECT_THAT(sums, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  // Without this header a browser shows the checksums as text, where a build is saved as a file.
  EXPECT_THAT(sums, Not(HasSubstr("Content-Disposition")));

  // The targets fail at different stages. The JSON, README and upper-case names are refused before
  // the disk is touched, as are the escaped backslash (%5C) and slash (%2F). The dangling link,
  // the directory, the pipe and the missing file have good names and fail on opening. The pipe has
  // no writer, so an open that waited for one would hang here.
  for (const char* target : {"/downloads/manifest.json", "/downloads/README.md",
                             "/downloads/quorvane-linux-dangling",
                             "/downloads/quorvane-linux-dir", "/downloads/quorvane-linux-fifo",
                             "/downloads/quorvane-Linux-amd64", "/downloads/quorvane-linux%5Camd64",
                             "/downloads/quorvane-nothing", "/downloads/quorvane-linux%2Famd64"}) {
    EXPECT_EQ(http::testing::StatusOf(Get(target)), 404) << target;
  }
  // A path with ".." is cleaned by the router before any file is looked at.
  std::string dots = Get("/downloads/..%2Fquorvane-linux-amd64");
  EXPECT_EQ(http::testing::StatusOf(dots), 301);
  EXPECT_THAT(dots, Not(HasSubstr(build)));
}

TEST_F(DownloadRoutesTest, NoDownloadsDirectory) {
  // With no directory configured, the file route answers 404 before it builds a path, and the page
  // treats the setting as an empty list.
  Start(testConfig("https", "dash.example.com", 0, ""));
  EXPECT_EQ(http::testing::StatusOf(Get("/downloads/quorvane-linux-amd64")), 404);
  EXPECT_THAT(Body(Get("/downloads")), HasSubstr("Binaries are not published yet"));
}

TEST_F(DownloadRoutesTest, Scripts) {
  Start(testConfig("https", "dash.example.com", 0, dir_.string()));
  std::string sh = Get("/install.sh");
  ASSERT_EQ(http::testing::StatusOf(sh), 200);
  EXPECT_THAT(sh, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(sh, HasSubstr("Content-Disposition: inline; filename=\"install.sh\"\r\n"));
  EXPECT_THAT(sh, HasSubstr("Cache-Control: no-cache\r\n"));
  // The script is rendered for each request, so there is no file time to report.
  EXPECT_THAT(sh, Not(HasSubstr("Last-Modified")));
  EXPECT_TRUE(Body(sh).starts_with("#!/bin/sh\n"));
  EXPECT_THAT(Body(sh), HasSubstr("QUORVANE_DASHBOARD=\"https://dash.example.com\"\n"));
  // Ranges work on rendered text as well. Bytes 0-1 are the first two, and the PowerShell script
  // opens with a comment, hence "# ".
  std::string ps = Get("/install.ps1", "Range: bytes=0-1\r\n");
  EXPECT_EQ(http::testing::StatusOf(ps), 206);
  EXPECT_THAT(ps, HasSubstr("Content-Disposition: inline; filename=\"install.ps1\"\r\n"));
  EXPECT_EQ(Body(ps), "# ");
}

TEST_F(DownloadRoutesTest, UnsafeDashboardURLGivesNoScript) {
  config::Config cfg = testConfig("https", "dash.example.com", 0, dir_.string());
  // The script sets its dashboard variable in double quotes, where the shell would run "$(id)" as
  // a command. The route must therefore give no script at all, and the 500 text does not tell the
  // client why.
  cfg.DashboardHost = "dash$(id).example.com";
  Start(cfg);
  for (const char* path : {"/install.sh", "/install.ps1"}) {
    std::string resp = Get(path);
    EXPECT_EQ(http::testing::StatusOf(resp), 500) << path;
    EXPECT_EQ(Body(resp), "install script unavailable\n") << path;
  }
}

// A listing that fails is logged and shows the page as with no files; a
// release file that cannot be opened for a reason other than its absence
// is logged at warning level and answered 404 all the same.
TEST_F(DownloadRoutesTest, FailuresAreLoggedAndAnswered) {
  auto sink = std::make_shared<log::MemorySink>();
  // The debug level lets messages of each level through, so the check at the end that nothing was
  // logged means something.
  log::Logger logger(sink, log::Options{log::Level::kDebug});
  // The README, a regular file, is configured as the directory, which makes the listing fail with
  // an error instead of coming back empty.
  config::Config cfg = testConfig("https", "dash.example.com", 0, (dir_ / "README.md").string());
  frame_ = std::make_shared<testFrame>(cfg, logger);
  server_ = std::make_unique<http::testing::TestServer>(downloadsRouter(frame_));
  std::string page = Get("/downloads");
  EXPECT_EQ(http::testing::StatusOf(page), 200);
  EXPECT_THAT(Body(page), HasSubstr("Binaries are not published yet"));
  EXPECT_THAT(sink->Contents(), HasSubstr("level=ERROR msg=\"web: downloads: list\" dir="));

  // The second half runs with a proper directory but the same sink, so the log still holds the
  // lines of the first half.
  server_.reset();
  frame_ = std::make_shared<testFrame>(testConfig("https", "d", 0, dir_.string()), logger);
  server_ = std::make_unique<http::testing::TestServer>(downloadsRouter(frame_));
  fs::path outside = freshDir("outside-");
  put(outside / "secret", "not a build\n");
  // The name is acceptable and the target is a readable regular file; its place outside the
  // directory is the one reason to refuse it.
  fs::create_symlink(outside / "secret", dir_ / "quorvane-linux-outside");
  std::string out = Get("/downloads/quorvane-linux-outside");
  EXPECT_EQ(http::testing::StatusOf(out), 404);
  // The status alone would not prove that none of the target's content was sent.
  EXPECT_THAT(out, Not(HasSubstr("not a build")));
  EXPECT_THAT(sink->Contents(),
              HasSubstr("level=WARN msg=\"web: download: open\" file=quorvane-linux-outside "
                        "err=\"the link leads out of the downloads directory\""));
  fs::remove_all(outside);
  EXPECT_EQ(http::testing::StatusOf(Get("/downloads/quorvane-nothing")), 404);
  EXPECT_THAT(sink->Contents(), Not(HasSubstr("file=quorvane-nothing")))
      << "a missing file is no news";
}

// A link counts as a release file only when it leads to a regular file
// beneath the downloads directory; the page lists and the route serves
// exactly those, with the target's size and content.
TEST_F(DownloadRoutesTest, LinksToBuildsInsideTheDirectory) {
  fs::path dir = freshDir("links-");
  fs::path outside = freshDir("links-outside-");
  fs::create_directories(dir / "v1.2");
  put(dir / "v1.2" / "build", "versioned build\n");
  put(dir / "quorvane-linux-arm64-1.2", "arm build\n");
  put(outside / "secret", "outside file\n");
  fs::create_directories(outside / "sub");
  ::mkfifo((dir / "fifo").c_str(), 0644);
  struct Case {
    std::string name;
    // A relative target is resolved from the directory that holds the link.
    fs::path target;  // as the link is written
    std::string content;  // empty: neither listed nor served
  };
  // What counts is where a link ends, not how its path is written: "dotdot-back" leaves the
  // directory and comes back in, and is served. "out-chain" points to a neighbour inside the
  // directory that leads out, and is refused. The "self" link never resolves to a file.
  const std::vector<Case> cases = {
      {"quorvane-linux-relative", "quorvane-linux-arm64-1.2", "arm build\n"},
      {"quorvane-linux-absolute", dir / "quorvane-linux-arm64-1.2", "arm build\n"},
      {"quorvane-linux-subdir", "v1.2/build", "versioned build\n"},
      {"quorvane-linux-chain", "quorvane-linux-relative", "arm build\n"},
      {"quorvane-linux-dotdot-back", "../" + dir.filename().string() + "/v1.2/build",
       "versioned build\n"},
      {"quorvane-linux-out", outside / "secret", ""},
      {"quorvane-linux-out-relative", "../" + outside.filename().string() + "/secret", ""},
      {"quorvane-linux-out-chain", "quorvane-linux-out", ""},
      {"quorvane-linux-todir", "v1.2", ""},
      {"quorvane-linux-outdir", outside / "sub", ""},
      {"quorvane-linux-tofifo", "fifo", ""},
      {"quorvane-linux-gone", "missing", ""},
      {"quorvane-linux-self", "quorvane-linux-self", ""},
  };
  // Links can be made before their targets exist, so the order of the table does not matter, and
  // the missing and self-pointing ones need no special step.
  for (const auto& c : cases) fs::create_symlink(c.target, dir / c.name);

  auto list = listDownloads(dir.string());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::map<std::string, int64_t> listed;
  for (const auto& f : list->files) listed[f.Name] = f.Size;
  // Serves this test's own directory; the one from SetUp stays unused and is removed by TearDown.
  Start(testConfig("https", "dash.example.com", 0, dir.string()));
  std::string page = Body(Get("/downloads"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Get("/downloads/" + c.name);
    if (c.content.empty()) {
      EXPECT_FALSE(listed.count(c.name));
      EXPECT_THAT(page, Not(HasSubstr(">" + c.name + "<")));
      EXPECT_EQ(http::testing::StatusOf(got), 404);
      EXPECT_THAT(got, Not(HasSubstr("outside file")));
    } else {
      ASSERT_TRUE(listed.count(c.name));
      // The size must be the target's. For "quorvane-linux-relative" that is the 10 bytes of "arm
      // build" and its line feed; the size of the link itself would be the 24 characters of the
      // path it holds.
      EXPECT_EQ(listed[c.name], static_cast<int64_t>(c.content.size()));
      EXPECT_THAT(page, HasSubstr(">" + c.name + "<"));
      EXPECT_EQ(http::testing::StatusOf(got), 200);
      EXPECT_EQ(Body(got), c.content);
      // The visitor saves the file under the name asked for, not under the target's name, which
      // may be as plain as "build".
      EXPECT_THAT(got, HasSubstr("filename=\"" + c.name + "\""));
    }
  }
  fs::remove_all(dir);
  fs::remove_all(outside);
}

// The page shows the digest that the install scripts check: the first line
// of two fields naming the file; a first line whose digest is not 64 hex
// digits leaves the file without one (the scripts refuse it).
TEST_F(DownloadRoutesTest, PageShowsTheDigestTheScriptsCheck) {
  const std::string a(64, 'a'), b(64, 'b');
  // The Linux build has two good lines, of which the first counts. The Windows build has a starred
  // line with a bad digest and then a good one, and must end up with no digest.
  put(dir_ / "SHA256SUMS", a + "  quorvane-linux-amd64\n" + b + "  quorvane-linux-amd64\n" +
                               std::string(64, 'z') + " *quorvane-windows-amd64.exe\n" + b +
                               "  quorvane-windows-amd64.exe\n");
  Start(testConfig("https", "dash.example.com", 0, dir_.string()));
  std::string body = Body(Get("/downloads"));
  EXPECT_THAT(body, HasSubstr("title=\"" + a + "\""));
  // Covers both builds at once: this digest is on the second line of each, so finding it anywhere
  // on the page would mean that a later line had been used.
  EXPECT_THAT(body, Not(HasSubstr(b)));
  EXPECT_THAT(body, Not(HasSubstr(std::string(64, 'z'))));
}

}  // namespace
}  // namespace qv::web
