// The node commands through the real binary, as the installer and the
// upgrade unit run them: `node keygen` and `node apply-upgrade`.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/node/upgrade.h"
#include "internal/version/version.h"
#include "internal/server/node/testutil_test.h"

namespace qv::cmd {
namespace {

namespace fs = std::filesystem;
using node::testutil::ReadFile;
using node::testutil::WriteFile;
using ::testing::HasSubstr;

// The outcome of one command line. status is the exit code, or -1 when the pipe could not be
// opened or the shell itself was ended by a signal, so a test that expects 0 or 1 fails in both of
// those cases.
struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a shell command line, stdout and stderr together.
ShellRun Shell(const std::string& cmd) {
  ShellRun r;
  // The redirection is appended to the text, so it covers only the last command of a line. Callers
  // therefore pass a single command, and longer chains go inside one quoted `sh -c`.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output is read to its end first: a child blocked on a full pipe would never exit, and
  // pclose waits for it.
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Quotes a path for the shell; the path must not hold a single quote itself. Inside the
// double-quoted `sh -c` text further down, the outer shell passes these quotes on and the inner
// one acts on them.
std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

fs::path TestDir() { return node::testutil::TestDir("nodebin"); }

TEST(NodeBinaryTest, KeygenForAnOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  fs::path dir = TestDir();
  fs::path key = dir / "node.key";
  fs::path target = dir / "precious";
  WriteFile(target, "keep");
  // A link waits where the key is to go. Writing through it would overwrite "precious", so the
  // command has to replace the link itself.
  fs::create_symlink(target, key);
  ShellRun r = Shell(std::string(QV_SERVER_BIN) + " node keygen --out " + Q(key) + " --owner nobody");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("::pubkey::"));
  struct stat st;
  // lstat looks at the name itself. stat would follow a link that was still there and report the
  // regular file behind it.
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  EXPECT_EQ(ReadFile(target), "keep");

  ShellRun bad = Shell(std::string(QV_SERVER_BIN) + " node keygen --out " + Q(dir / "k2") +
                  " --owner no-such-owner-here");
  EXPECT_EQ(bad.status, 1);
  // The whole output is compared, so nothing else may be printed, and no key file may be left once
  // the owner lookup has failed.
  EXPECT_EQ(bad.out, "quorvane-server: node: unknown owner \"no-such-owner-here\"\n");
  EXPECT_FALSE(fs::exists(dir / "k2"));
}

// A node's data directory and config plus the means to stage an upgrade for it. SetUp puts the
// public half of key_ in the config and Stage signs with the private half, so a staged request
// verifies unless a test spoils it.
class ApplyBinaryTest : public ::testing::Test {
 protected:
  fs::path dir_, data_, updir_, cfg_, stub_;
  clusterproto::PrivateKey key_{};
  std::string version_;

  void SetUp() override {
    dir_ = TestDir();
    data_ = dir_ / "data";
    updir_ = data_ / "upgrade";
    stub_ = dir_ / "stub";
    fs::create_directories(updir_);
    fs::create_directories(stub_);
    key_ = *clusterproto::GenerateKey();
    cfg_ = dir_ / "node.yml";
    WriteFile(cfg_, "mode: node\ndata_dir: " + data_.string() +
                        "\nnode:\n  id: srv_aaaaaaaaaaaaaaaaaaaa\n"
                        "  control_url: wss://control.example.net/_quorvane/node\n"
                        "  control_key: " +
                        clusterproto::FormatPublicKey(clusterproto::PublicOf(key_)) +
                        "\n  key_file: " + (dir_ / "node.key").string() + "\n");
    // The next version after this binary's own.
    auto v = node::parseVersion(version::Version);
    ASSERT_TRUE(v);
    // Derived from the built-in version so the test holds across releases: a binary at 1.4.2
    // stages 1.4.3.
    version_ = fmt::format("{}.{}.{}", v->major, v->minor, v->patch + 1);
  }

  // A shell script that plays the server binary. `version` prints the line a server of that
  // version would, and `serve` writes healthy-<version> into the upgrade directory and exits at
  // once instead of staying up.
  std::string Script(const std::string& version) {
    return "#!/bin/sh\ncase \"$1\" in\n  version) echo \"quorvane-server " + version +
           "\";;\n  serve) date > '" + (updir_ / ("healthy-" + version)).string() +
           "';;\nesac\nexit 0\n";
  }
  // The hash function takes a path, so the bytes go through a scratch file. It lies outside the
  // upgrade directory, where the command under test would meet it.
  std::string Sha(const std::string& data) {
    WriteFile(dir_ / "probe", data);
    return *node::fileSHA256((dir_ / "probe").string());
  }
  // Writes the binary and its signed request. arch and sha are passed apart from the binary so
  // that a case can sign a statement that does not fit the machine or the bytes.
  void Stage(const std::string& binary, const std::string& arch, const std::string& sha) {
    clusterproto::Statement st;
    st.V = 1;
    st.Purpose = "upgrade";
    // The same id as node.id in the config.
    st.NodeID = "srv_aaaaaaaaaaaaaaaaaaaa";
    st.Version = version_;
    st.Arch = arch;
    st.SHA256 = sha;
    // Unix seconds, an hour ahead, so expiry plays no part in any result.
    st.NotAfter = Time(std::chrono::system_clock::now()).Unix() + 3600;
    // Staged without an execute bit. The restart in the tests below runs the installed file, so
    // applying the upgrade has to make it executable.
    WriteFile(updir_ / "quorvane-server.new", binary, fs::perms(0600));
    auto text = clusterproto::SignStatement(key_, st);
    ASSERT_TRUE(text.ok());
    WriteFile(updir_ / "request.json", *json::Marshal(node::upgradeRequest{*text}), fs::perms(0600));
  }
  ShellRun Apply() {
    return Shell(std::string(QV_SERVER_BIN) + " node apply-upgrade --config " + Q(cfg_));
  }
};

TEST_F(ApplyBinaryTest, NothingStagedAndFailures) {
  ShellRun r = Apply();
  // An empty upgrade directory counts as success, not as a failed run.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("No upgrade is staged.\n"));

  struct Case {
    std::string name;
    // The name carries the version from the request, such as failed-1.4.3, or "unknown" when the
    // request cannot be parsed far enough to give one.
    std::string result;  // the result file
    // Expected twice: somewhere in the output, and as the exact Error text in the result file.
    std::string reason;
    std::function<void()> prepare;
  };
  std::string bin = Script(version_);
  std::vector<Case> cases = {
      {"not json", "failed-unknown", "the upgrade request is not valid JSON",
       [&] {
         WriteFile(updir_ / "request.json", "not json");
         WriteFile(updir_ / "quorvane-server.new", "x");
       }},
      {"other architecture", "failed-" + version_,
       "the upgrade is for riscv64, this machine is " + std::string(node::ownArch()),
       [&] { Stage(bin, "riscv64", Sha(bin)); }},
      {"changed binary", "failed-" + version_,
       "the staged binary does not match the signed sha256",
       [&] {
         Stage(bin, std::string(node::ownArch()), Sha(bin));
         // The added line is a shell comment, so the script would still run; only the hash tells
         // the two apart.
         WriteFile(updir_ / "quorvane-server.new", bin + "# changed\n");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ShellRun f = Apply();
    EXPECT_EQ(f.status, 1) << f.out;
    EXPECT_THAT(f.out, HasSubstr(c.reason));
    node::upgradeResult res;
    // Unmarshal returns an error, so false means the file parsed.
    EXPECT_FALSE(json::Unmarshal(ReadFile(updir_ / c.result), res)) << c.result;
    EXPECT_EQ(res.State, "failed");
    EXPECT_EQ(res.Error, c.reason);
    struct stat st;
    ASSERT_EQ(::stat((updir_ / c.result).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A refused upgrade is consumed along with its binary, so the next case starts with nothing
    // staged.
    EXPECT_FALSE(fs::exists(updir_ / "request.json"));
    EXPECT_FALSE(fs::exists(updir_ / "quorvane-server.new"));
    // Two cases share the name failed-<version>; a file left by the first would let the second
    // pass without writing its own.
    fs::remove(updir_ / c.result);
  }

  // A linked request is refused unread and stays.
  Stage(bin, std::string(node::ownArch()), Sha(bin));
  // The request behind the link is validly signed, which leaves the link as the only ground for
  // refusal.
  fs::rename(updir_ / "request.json", dir_ / "elsewhere.json");
  fs::create_symlink(dir_ / "elsewhere.json", updir_ / "request.json");
  ShellRun l = Apply();
  EXPECT_EQ(l.status, 1);
  EXPECT_THAT(l.out, HasSubstr("node: read upgrade request: open "));
  EXPECT_TRUE(fs::is_symlink(updir_ / "request.json"));
}

// The success path swaps /usr/local/bin/quorvane-server: it runs in a
// private mount namespace with temporary directories over /usr/local/bin
// and /usr/local/lib, so the machine's own are never touched.
TEST_F(ApplyBinaryTest, AppliesInAPrivateMountNamespace) {
  // Root alone may not be enough, for instance in a container, so the probe tries to make a
  // namespace.
  if (::geteuid() != 0 || Shell("unshare --mount true").status != 0)
    GTEST_SKIP() << "needs root and mount namespaces";
  // Names only, for the before and after comparison. The error code makes a missing directory an
  // empty listing instead of an exception.
  auto listing = [] {
    std::string s;
    for (const char* d : {"/usr/local/bin", "/usr/local/lib"}) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(d, ec)) s += e.path().string() + "\n";
    }
    return s;
  };
  std::string before = listing();
  fs::path bin_dir = dir_ / "usr-local-bin", lib_dir = dir_ / "usr-local-lib";
  fs::create_directories(bin_dir);
  fs::create_directories(lib_dir);
  std::string old = "#!/bin/sh\necho \"quorvane-server 0.0.1\"\n";
  WriteFile(bin_dir / "quorvane-server", old, fs::perms(0755));
  fs::path log = dir_ / "systemctl.log";
  // Found first through PATH in place of the real systemctl. It logs its arguments, then runs the
  // installed binary, so the health file exists before the restart call returns.
  WriteFile(stub_ / "systemctl",
            "#!/bin/sh\necho \"$@\" >> " + Q(log) + "\n/usr/local/bin/quorvane-server serve\n",
            fs::perms(0755));
  std::string bin = Script(version_);
  Stage(bin, std::string(node::ownArch()), Sha(bin));
  // The bind mounts vanish with the namespace, while what was written through them stays in
  // bin_dir and lib_dir for the checks outside. The escaped $PATH is expanded by the inner shell.
  auto inside = [&](const std::string& extra) {
    return Shell("unshare --mount sh -c \"mount --bind " + Q(bin_dir) + " /usr/local/bin && mount --bind " +
                 Q(lib_dir) + " /usr/local/lib && " + extra + "PATH=" + Q(stub_) + ":\\$PATH " +
                 QV_SERVER_BIN + " node apply-upgrade --config " + Q(cfg_) + "\"");
  };
  ShellRun r = inside("");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Upgrade applied; the node reported healthy.\n"));
  EXPECT_EQ(ReadFile(bin_dir / "quorvane-server"), bin);
  EXPECT_EQ(ReadFile(bin_dir / "quorvane-server.prev"), old);
  EXPECT_EQ(ReadFile(log), "restart quorvane-node\n");
  EXPECT_FALSE(fs::exists(updir_ / "request.json"));
  EXPECT_TRUE(fs::is_directory(lib_dir / "quorvane" / "staging"));
  EXPECT_FALSE(fs::exists(lib_dir / "quorvane" / "staging" / "quorvane-server"));

  // A staging directory that others may write fails at its check.
  fs::permissions(lib_dir / "quorvane" / "staging", fs::perms(0777));
  // The first run consumed its request, so a new one is needed to reach the staging check.
  Stage(bin, std::string(node::ownArch()), Sha(bin));
  ShellRun open = inside("");
  EXPECT_EQ(open.status, 1) << open.out;
  EXPECT_THAT(open.out, HasSubstr("cannot create the staging directory: "
                                  "/usr/local/lib/quorvane/staging is writable by group or others"));
  // Still one line: the second run failed before any restart.
  EXPECT_EQ(ReadFile(log), "restart quorvane-node\n");
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(fs::exists("/usr/local/bin/quorvane-server.prev"));
}

// The apply command killed (SIGKILL, as systemd stopping the unit or the
// OOM killer would) after it installed the new binary and restarted the
// node: "request.json" stays and the path unit runs the command again. That
// run finds the signed binary already installed and resumes with the
// restart and the health wait; ".prev" keeps the binary that was there
// before, the one a rollback needs.
TEST_F(ApplyBinaryTest, ARunKilledAfterTheSwapIsResumedAndKeepsThePreviousBinary) {
  if (::geteuid() != 0 || Shell("unshare --mount true").status != 0)
    GTEST_SKIP() << "needs root and mount namespaces";
  fs::path bin_dir = dir_ / "usr-local-bin", lib_dir = dir_ / "usr-local-lib";
  fs::create_directories(bin_dir);
  fs::create_directories(lib_dir);
  std::string old = "#!/bin/sh\necho \"quorvane-server 0.0.1\"\n";
  WriteFile(bin_dir / "quorvane-server", old, fs::perms(0755));
  fs::path log = dir_ / "systemctl.log", kill_once = dir_ / "kill-once";
  // The restart runs the installed binary; the first one then kills the
  // apply command that called it.
  WriteFile(stub_ / "systemctl",
            "#!/bin/sh\necho \"$@\" >> " + Q(log) + "\n/usr/local/bin/quorvane-server serve\n" +
                "if [ -f " + Q(kill_once) + " ]; then rm -f " + Q(kill_once) +
                "; kill -9 $PPID; fi\n",
            fs::perms(0755));
  // This file arms the kill. The stub deletes it before killing its parent, so the first restart
  // is cut off and the second is not.
  WriteFile(kill_once, "");
  std::string bin = Script(version_);
  Stage(bin, std::string(node::ownArch()), Sha(bin));
  auto inside = [&] {
    return Shell("unshare --mount sh -c \"mount --bind " + Q(bin_dir) +
                 " /usr/local/bin && mount --bind " + Q(lib_dir) +
                 " /usr/local/lib && PATH=" + Q(stub_) + ":\\$PATH " + QV_SERVER_BIN +
                 " node apply-upgrade --config " + Q(cfg_) + "\"");
  };
  ShellRun killed = inside();
  // The exact code depends on which process sees the signal: a shell that waited reports 137 (128
  // + 9), while a shell killed itself gives -1.
  EXPECT_NE(killed.status, 0) << killed.out;
  EXPECT_FALSE(fs::exists(kill_once));
  // These three assert the half-done state; without it the second run would not be a resumed one.
  ASSERT_TRUE(fs::exists(updir_ / "request.json"));
  ASSERT_EQ(ReadFile(bin_dir / "quorvane-server"), bin);
  ASSERT_EQ(ReadFile(bin_dir / "quorvane-server.prev"), old);

  ShellRun again = inside();
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("the new binary is already installed; resuming the upgrade"));
  EXPECT_THAT(again.out, HasSubstr("Upgrade applied; the node reported healthy.\n"));
  EXPECT_EQ(ReadFile(bin_dir / "quorvane-server"), bin);
  // Had the resumed run made its backup again, this would now hold the new binary.
  EXPECT_EQ(ReadFile(bin_dir / "quorvane-server.prev"), old);
  // One restart from each run: the resumed one does not rely on the restart made before the kill.
  EXPECT_EQ(ReadFile(log), "restart quorvane-node\nrestart quorvane-node\n");
  EXPECT_FALSE(fs::exists(updir_ / "request.json"));
  EXPECT_FALSE(fs::exists(updir_ / "quorvane-server.new"));
}

}  // namespace
}  // namespace qv::cmd
