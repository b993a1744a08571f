/*
 * Tests the version texts, the apply run and runCommand against real files and processes.
 * ApplyTest builds a node in a temporary directory: Stage signs a statement and places the binary,
 * Apply runs the upgrade with short waits, and the helpers read the result file and the restart
 * log. Executables are shell scripts, and a stub systemctl starts the installed one, so a healthy
 * version writes its marker just as Run expects. Since PATH is changed for the whole process,
 * SetUp and TearDown must alternate.
 */
#include "internal/server/node/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/node/node.h"
#include "internal/server/node/testutil_test.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;
using ::testing::HasSubstr;

TEST(VersionTextTest, ParseAndCompare) {
  // Spaces around the text, a leading "v", build metadata and a leading zero are all accepted.
  EXPECT_TRUE(parseVersion(" v1.2.3+build.7 "));
  EXPECT_TRUE(parseVersion("01.2.3-rc.1"));
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.x", "1.2.3-", "1.2.3-rc..1", "-1.2.3", "1..3", ""})
    EXPECT_FALSE(parseVersion(bad)) << bad;
  struct Case {
    const char *a, *b;
    int want;
  };
  // The cases fix the order: build metadata does not count, numeric identifiers compare as numbers
  // (rc.2 before rc.10), a pre-release comes before its release, a number before a word, and a
  // shorter list before a longer one with the same start.
  for (auto c : {Case{"v1.2.3", "1.2.3+build.7", 0}, Case{"1.2.3-rc.2", "1.2.3-rc.10", -1},
                 Case{"1.2.3-rc.1", "1.2.3", -1}, Case{"1.2.4", "1.2.3", 1},
                 Case{"1.10.0", "1.9.9", 1}, Case{"1.2.3-1", "1.2.3-alpha", -1},
                 Case{"1.2.3-alpha", "1.2.3-beta", -1}, Case{"1.2.3-rc", "1.2.3-rc.1", -1}}) {
    auto got = compareVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " " << c.b;
  }
  EXPECT_FALSE(compareVersions("1.2", "1.2.3"));
  EXPECT_EQ(safeVersion("1.2.3 beta/../x"), "1.2.3beta..x");
  EXPECT_EQ(safeVersion("   "), "unknown");
  EXPECT_EQ(safeVersion(std::string(100, 'a')).size(), 64u);
  std::string long_err;
  // Gives 600 characters, of which trimming takes the last newline; the cap then cuts the
  // remaining 599 to 500.
  for (int i = 0; i < 60; ++i) long_err += "123456789\n";
  std::string s = sanitizeUpgradeError(long_err);
  EXPECT_EQ(s.size(), 500u);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.substr(0, 11), "123456789 1");
  // The tab, the DEL byte and the two-byte C1 control each turn into one space. The literal is
  // split after the hex escapes because the following "c" and "d" would otherwise be read as
  // further hex digits.
  EXPECT_EQ(sanitizeUpgradeError("  a\tb\x7f" "c\xc2\x85" "d "), "a b c d");
}

// The program name may have any ending after "quorvane", and earlier lines are skipped. A longer
// version, another program name or a missing second field does not match.
TEST(VersionTextTest, VersionOutput) {
  EXPECT_TRUE(versionOutputMatches("quorvane-server 0.3.1 (commit x)\n", "0.3.1"));
  EXPECT_TRUE(versionOutputMatches("warming up\n  quorvane   0.3.1\n", "0.3.1"));
  EXPECT_FALSE(versionOutputMatches("quorvane-server 0.3.1x\n", "0.3.1"));
  EXPECT_FALSE(versionOutputMatches("server 0.3.1\n", "0.3.1"));
  EXPECT_FALSE(versionOutputMatches("quorvane-server\n", "0.3.1"));
}

// An apply run with every path in a temporary directory, a stub
// `systemctl` first on PATH and small shell scripts as executables.
class ApplyTest : public ::testing::Test {
 protected:
  // All paths lie below root_. exe_ is the installed executable, updir_ the upgrade directory in
  // the data directory, and log_ receives one line for each call of the stub.
  fs::path root_, data_, updir_, bin_, exe_, staging_, stub_, log_;
  config::Config cfg_;
  clusterproto::PrivateKey key_{};
  std::string old_path_;

  void SetUp() override {
    root_ = testutil::TestDir("apply");
    data_ = root_ / "data";
    updir_ = data_ / "upgrade";
    bin_ = root_ / "bin";
    exe_ = bin_ / "quorvane-server";
    staging_ = root_ / "lib" / "staging";
    stub_ = root_ / "stub";
    log_ = root_ / "systemctl.log";
    fs::create_directories(updir_);
    fs::create_directories(bin_);
    fs::create_directories(stub_);
    // The configuration gets only the public half; Stage signs with the private one, so statements
    // verify unless a test alters the key or the statement.
    auto k = clusterproto::GenerateKey();
    ASSERT_TRUE(k.ok());
    key_ = *k;
    cfg_.Mode = "node";
    cfg_.DataDir = data_.string();
    cfg_.Node.ID = "srv_test";
    cfg_.Node.ControlKey = clusterproto::FormatPublicKey(clusterproto::PublicOf(key_));
    // The stub records its arguments and "restarts" the node: it runs the
    // installed executable with "serve", which a healthy new version answers
    // by writing its health marker.
    WriteFile(stub_ / "systemctl",
              "#!/bin/sh\necho \"$@\" >> '" + log_.string() + "'\n"
              "if [ -f '" + (root_ / "restart-fails").string() + "' ]; then echo boom; exit 1; fi\n"
              "'" + exe_.string() + "' serve\nexit 0\n",
              fs::perms(0755));
    // Saved before the stub directory is put in front. A second SetUp without a TearDown would
    // save the changed PATH as the old one.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (stub_.string() + ":" + old_path_).c_str(), 1);
    // The old version never writes a marker, so a marker can only come from the new one or from
    // the test itself.
    WriteFile(exe_, Script("0.3.0", false), fs::perms(0755));
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // An executable that reports `version` and, when healthy, writes its marker on "serve".
  std::string Script(const std::string& version, bool healthy) {
    std::string s = "#!/bin/sh\ncase \"$1\" in\n  version) echo \"quorvane-server " + version +
                    " (test build)\";;\n";
    // The marker name must equal the one Run builds with safeVersion. That holds here because the
    // versions used contain only characters it keeps.
    if (healthy)
      s += "  serve) date > '" + (updir_ / ("healthy-" + version)).string() + "';;\n";
    return s + "esac\nexit 0\n";
  }

  clusterproto::Statement Stmt(const std::string& version, const std::string& sha) {
    clusterproto::Statement st;
    st.V = 1;
    st.Purpose = "upgrade";
    st.NodeID = "srv_test";
    st.Version = version;
    // Fixed, as is OwnArch in Params, so the tests give the same result on every machine.
    st.Arch = "amd64";
    st.SHA256 = sha;
    st.NotAfter = Time(std::chrono::system_clock::now()).Unix() + 3600;
    return st;
  }

  // Stages the binary and writes the request for the statement.
  void Stage(const std::string& binary, clusterproto::Statement st) {
    // The staged file is not executable. The run works only because copyFile gives its copy a mode
    // of its own.
    WriteFile(updir_ / "quorvane-server.new", binary, fs::perms(0600));
    auto text = clusterproto::SignStatement(key_, st);
    ASSERT_TRUE(text.ok()) << text.error();
    WriteFile(updir_ / "request.json", *json::Marshal(upgradeRequest{*text}), fs::perms(0600));
  }
  // Writes the data to a probe file, because fileSHA256 hashes files and not strings.
  std::string Sha(const std::string& data) {
    fs::path p = root_ / "sha-probe";
    WriteFile(p, data);
    return *fileSHA256(p.string());
  }

  // Restart and Version stay empty, so the default commands are tested too: the first finds the
  // stub on PATH, the second runs the staged script.
  ApplyParams Params() {
    ApplyParams p;
    p.ExecutablePath = exe_.string();
    p.StagingDir = staging_.string();
    p.HealthWait = std::chrono::milliseconds(1500);
    p.PollInterval = std::chrono::milliseconds(20);
    p.OwnVersion = "0.3.0";
    p.OwnArch = "amd64";
    return p;
  }
  Error Apply(ApplyParams p) { return ApplyUpgradeWith(Context::Background(), &cfg_, p, log::Logger()); }

  upgradeResult Result(const std::string& version) {
    upgradeResult r;
    // Unmarshal returns an error, so false means that the record was read.
    EXPECT_FALSE(json::Unmarshal(ReadFile(updir_ / ("failed-" + version)), r));
    struct stat st;
    EXPECT_EQ(::stat((updir_ / ("failed-" + version)).c_str(), &st), 0);
    // The record must be readable by others than its writer, as the apply command and the node may
    // run as different users.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    return r;
  }
  int Restarts() {
    std::string l = ReadFile(log_);
    int n = 0;
    // The stub logs its arguments before it looks for "restart-fails", so failed restarts are
    // counted too. Stepping by one after a match only moves the search past its start.
    for (size_t at = 0; (at = l.find("restart quorvane-node\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  bool RequestGone() {
    return !fs::exists(updir_ / "request.json") && !fs::exists(updir_ / "quorvane-server.new");
  }
};

// Both calls return before anything is touched: the executable is unchanged and no restart was
// made.
TEST_F(ApplyTest, NoRequestAndNoConfiguration) {
  EXPECT_TRUE(Is(Apply(Params()), ErrNoUpgradeStaged));
  EXPECT_EQ(ApplyUpgradeWith(Context::Background(), nullptr, Params(), log::Logger()).Message(),
            "node: apply-upgrade needs a node configuration (mode: node)");
  EXPECT_EQ(ReadFile(exe_), Script("0.3.0", false));
  EXPECT_EQ(Restarts(), 0);
}

TEST_F(ApplyTest, Success) {
  std::string bin = Script("0.3.1", true);
  Stage(bin, Stmt("0.3.1", Sha(bin)));
  // An old marker of the same version does not end the wait early.
  WriteFile(updir_ / "healthy-0.3.1", "old\n");
  // An Error is true when it holds one, so this asserts success.
  ASSERT_FALSE(Apply(Params()));
  EXPECT_EQ(ReadFile(exe_), bin);
  EXPECT_EQ(ReadFile(exe_.string() + ".prev"), Script("0.3.0", false));
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A single restart shows that no rollback took place.
  EXPECT_EQ(Restarts(), 1);
  EXPECT_TRUE(RequestGone());
  // Run unlinked the old marker and the new version wrote its own on "serve".
  EXPECT_NE(ReadFile(updir_ / "healthy-0.3.1"), "old\n");
  // The staged copy is removed at the end of the run, while the directory made for it stays with
  // mode 0700.
  EXPECT_FALSE(fs::exists(staging_ / "quorvane-server"));
  ASSERT_EQ(::stat(staging_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ApplyTest, FailuresBeforeTheSwap) {
  struct Case {
    std::string name;
    std::string version;  // the result file's version part
    std::string reason;
  };
  // A healthy binary is used throughout, so only the defect each case prepares can stop the
  // upgrade.
  auto good = [&](const std::string& v) { return Script(v, true); };
  // Each case pairs the expected result with a function that prepares it. The functions capture by
  // reference and run after a new SetUp, so they use the key and paths of that round. The version
  // is "unknown" in the cases that fail before the statement is verified.
  std::vector<std::pair<Case, std::function<void()>>> cases = {
      {{"not json", "unknown", "the upgrade request is not valid JSON"},
       [&] {
         WriteFile(updir_ / "request.json", "{not json");
         WriteFile(updir_ / "quorvane-server.new", "x");
       }},
      {{"bad control key", "unknown", "node.control_key does not parse"},
       [&] {
         Stage(good("0.3.1"), Stmt("0.3.1", Sha(good("0.3.1"))));
         // Staged first with a correct statement, so the key in the configuration is the only
         // thing wrong.
         cfg_.Node.ControlKey = "ed25519:short";
       }},
      {{"other node", "unknown", "the upgrade statement does not verify with node.control_key"},
       [&] {
         auto st = Stmt("0.3.1", Sha(good("0.3.1")));
         st.NodeID = "srv_other";
         Stage(good("0.3.1"), st);
       }},
      {{"expired", "unknown", "the upgrade statement does not verify with node.control_key"},
       [&] {
         auto st = Stmt("0.3.1", Sha(good("0.3.1")));
         st.NotAfter = Time(std::chrono::system_clock::now()).Unix() - 10;
         Stage(good("0.3.1"), st);
       }},
      {{"architecture", "0.3.1", "the upgrade is for arm64, this machine is amd64"},
       [&] {
         auto st = Stmt("0.3.1", Sha(good("0.3.1")));
         st.Arch = "arm64";
         Stage(good("0.3.1"), st);
       }},
      {{"downgrade", "0.2.9", "refusing to downgrade from 0.3.0 to 0.2.9"},
       [&] { Stage(good("0.2.9"), Stmt("0.2.9", Sha(good("0.2.9")))); }},
      {{"changed binary", "0.3.1", "the staged binary does not match the signed sha256"},
       [&] {
         Stage(good("0.3.1"), Stmt("0.3.1", Sha(good("0.3.1"))));
         // The statement signs the hash of the unchanged script; the added line changes the file
         // after that.
         WriteFile(updir_ / "quorvane-server.new", good("0.3.1") + "# changed\n");
       }},
      {{"linked binary", "0.3.1", "the staged binary does not match the signed sha256"},
       [&] {
         Stage(good("0.3.1"), Stmt("0.3.1", Sha(good("0.3.1"))));
         WriteFile(root_ / "real.new", good("0.3.1"));
         fs::remove(updir_ / "quorvane-server.new");
         // The link leads to the right content, so the refusal comes from the link itself: opening
         // it fails, and Run reports that like a wrong hash.
         fs::create_symlink(root_ / "real.new", updir_ / "quorvane-server.new");
       }},
      {{"wrong version output", "0.3.1", "the new binary does not report version 0.3.1"},
       [&] { Stage(good("0.3.2"), Stmt("0.3.1", Sha(good("0.3.2")))); }},
      {{"open staging directory", "0.3.1",
        "cannot create the staging directory: {staging} is writable by group or others (mode "
        "0777)"},
       [&] {
         Stage(good("0.3.1"), Stmt("0.3.1", Sha(good("0.3.1"))));
         // The directory exists before the run, so checkStagingDir judges its mode instead of
         // setting it.
         fs::create_directories(staging_);
         ::chmod(staging_.c_str(), 0777);
       }},
  };
  for (auto& [c, prepare] : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already run SetUp once, so each round first restores PATH and then builds a
    // new node.
    TearDown();
    SetUp();
    prepare();
    // The staging path is known only after SetUp, so the table holds a placeholder of 9 characters
    // that is filled in here.
    if (size_t at = c.reason.find("{staging}"); at != std::string::npos)
      c.reason.replace(at, 9, staging_.string());
    Error e = Apply(Params());
    EXPECT_EQ(e.Message(), "node: upgrade " + c.version + " failed: " + c.reason);
    upgradeResult r = Result(c.version);
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Error, c.reason);
    EXPECT_TRUE(RequestGone());
    // All these failures come before the swap, so the old executable is in place and the node was
    // not restarted.
    EXPECT_EQ(ReadFile(exe_), Script("0.3.0", false));
    EXPECT_EQ(Restarts(), 0);
    EXPECT_FALSE(fs::exists(staging_ / "quorvane-server"));
  }
  // A downgrade that the statement allows is applied.
  TearDown();
  SetUp();
  auto st = Stmt("0.2.9", Sha(good("0.2.9")));
  // The same step from 0.3.0 down to 0.2.9 that the table shows as refused now passes.
  st.AllowDowngrade = true;
  Stage(good("0.2.9"), st);
  EXPECT_FALSE(Apply(Params()));
  EXPECT_EQ(ReadFile(exe_), good("0.2.9"));
}

// The new version passes each check but never writes its marker, so the wait runs out.
TEST_F(ApplyTest, RollsBackWhenTheNewVersionStaysSilent) {
  std::string bin = Script("0.3.1", false);
  Stage(bin, Stmt("0.3.1", Sha(bin)));
  ApplyParams p = Params();
  p.HealthWait = std::chrono::milliseconds(300);
  Error e = Apply(p);
  EXPECT_EQ(e.Message(),
            "node: upgrade 0.3.1 rolled_back: the new version did not report healthy within 300ms");
  EXPECT_EQ(Result("0.3.1").State, "rolled_back");
  EXPECT_EQ(ReadFile(exe_), Script("0.3.0", false));
  // One restart starts the new version, the second comes from the rollback.
  EXPECT_EQ(Restarts(), 2);
  EXPECT_TRUE(RequestGone());
}

TEST_F(ApplyTest, RollsBackWhenTheRestartFails) {
  std::string bin = Script("0.3.1", true);
  Stage(bin, Stmt("0.3.1", Sha(bin)));
  // While this file exists the stub prints "boom" and exits with 1. The restart of the rollback
  // fails as well, but the error still names the first failure.
  WriteFile(root_ / "restart-fails", "");
  Error e = Apply(Params());
  EXPECT_EQ(e.Message(),
            "node: upgrade 0.3.1 rolled_back: restarting the node failed: systemctl restart "
            "quorvane-node: exit status 1: boom");
  EXPECT_EQ(ReadFile(exe_), Script("0.3.0", false));
  EXPECT_EQ(Restarts(), 2);
}

TEST_F(ApplyTest, WithoutAPreviousExecutableNothingIsRestored) {
  // With no executable to copy, keptPrev_ stays false. The rollback then restores nothing and adds
  // that to the reason.
  fs::remove(exe_);
  std::string bin = Script("0.3.1", false);
  Stage(bin, Stmt("0.3.1", Sha(bin)));
  ApplyParams p = Params();
  p.HealthWait = std::chrono::milliseconds(200);
  Error e = Apply(p);
  std::string reason =
      "the new version did not report healthy within 200ms; no previous executable was kept, so "
      "the new version stays installed";
  EXPECT_EQ(e.Message(), "node: upgrade 0.3.1 rolled_back: " + reason);
  EXPECT_EQ(Result("0.3.1").Error, reason);
  EXPECT_EQ(ReadFile(exe_), bin);
  EXPECT_FALSE(fs::exists(exe_.string() + ".prev"));
}

TEST_F(ApplyTest, InterruptedWaitRollsBack) {
  std::string bin = Script("0.3.1", false);
  Stage(bin, Stmt("0.3.1", Sha(bin)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  ApplyParams p = Params();
  // Far longer than the test should need, so the deadline cannot be what ends the wait.
  p.HealthWait = std::chrono::seconds(60);
  // Cancelled once the new version's restart has run, so that the wait for
  // its health is what the cancellation interrupts, however slow the machine.
  std::thread t([this, cancel = cancel] {
    // Waits up to 3000 times 10 ms, about 30 seconds, for the first restart to show in the log.
    for (int i = 0; i < 3000 && Restarts() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The stub logs before it runs the executable. The pause lets that restart finish, as
    // cancelling during it would be reported as a failed restart instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  });
  Error e = ApplyUpgradeWith(ctx, &cfg_, p, log::Logger());
  t.join();
  EXPECT_EQ(e.Message(),
            "node: upgrade 0.3.1 rolled_back: interrupted while waiting for the new version");
  EXPECT_EQ(ReadFile(exe_), Script("0.3.0", false));
}

// A request that cannot be opened as a regular file returns early, without finish: the link and
// the staged binary stay where they are.
TEST_F(ApplyTest, ALinkedRequestIsRefusedUnread) {
  std::string bin = Script("0.3.1", true);
  Stage(bin, Stmt("0.3.1", Sha(bin)));
  fs::rename(updir_ / "request.json", root_ / "elsewhere.json");
  fs::create_symlink(root_ / "elsewhere.json", updir_ / "request.json");
  Error e = Apply(Params());
  EXPECT_THAT(e.Message(), HasSubstr("node: read upgrade request: open "));
  EXPECT_TRUE(fs::is_symlink(updir_ / "request.json"));
  EXPECT_TRUE(fs::exists(updir_ / "quorvane-server.new"));
  EXPECT_EQ(ReadFile(exe_), Script("0.3.0", false));
  // A FIFO is refused without blocking.
  fs::remove(updir_ / "request.json");
  // No process has the FIFO open for writing, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((updir_ / "request.json").c_str(), 0600), 0);
  e = Apply(Params());
  EXPECT_EQ(e.Message(), "node: read upgrade request: open " + (updir_ / "request.json").string() +
                             ": not a regular file");
}

// A run killed at any of its points (SIGKILL, a reboot, systemd stopping
// the unit) leaves "request.json", so the path unit runs the command again,
// as whichever binary is installed by then. That run must keep the old
// binary in ".prev": a new version that turns out healthy stays, one that
// never reports healthy is rolled back to the old one.
TEST_F(ApplyTest, ARunKilledAtAnyPointIsMendedByTheNextRun) {
  const std::string old_bin = Script("0.3.0", false);
  // The six points and the two kinds of binary give twelve rounds. Killed at "copied", "checked"
  // or "kept", the old binary is still installed and the next run starts afresh; at the three
  // later points the new one is in place and the next run resumes.
  for (const char* point : {"copied", "checked", "kept", "installed", "restarted", "waiting"}) {
    for (bool healthy : {true, false}) {
      SCOPED_TRACE(std::string(point) + (healthy ? " healthy" : " silent"));
      // All rounds share one fixture, so the traces of the previous one are cleared. A health
      // marker may remain, and the silent rounds then also show that Run removes it.
      WriteFile(exe_, old_bin, fs::perms(0755));
      fs::remove(exe_.string() + ".prev");
      fs::remove(updir_ / "failed-0.3.1");
      fs::remove(log_);
      std::string bin = Script("0.3.1", healthy);
      Stage(bin, Stmt("0.3.1", Sha(bin)));
      ApplyParams p = Params();
      p.HealthWait = std::chrono::milliseconds(800);
      // The first run dies at the point, as under SIGKILL: nothing after it
      // runs, no destructor, no clean-up.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Set only in the child, so the parent's second run goes through all points. The status
        // 137 tells a stop at the point from a run that came to its end and exits with 0.
        p.AtPoint = [point](std::string_view at) {
          if (at == point) ::_exit(137);
        };
        (void)Apply(p);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 137) << "the run did not reach " << point;
      ASSERT_TRUE(fs::exists(updir_ / "request.json"));

      // The path unit starts the installed executable's own apply command.
      p.OwnVersion = ReadFile(exe_) == bin ? "0.3.1" : "0.3.0";
      Error e = Apply(p);
      // Had the second run copied the executable again after the swap, ".prev" would now hold the
      // new binary.
      EXPECT_EQ(ReadFile(exe_.string() + ".prev"), old_bin);
      if (healthy) {
        EXPECT_FALSE(e) << e;
        EXPECT_EQ(ReadFile(exe_), bin);
      } else {
        EXPECT_EQ(e.Message(),
                  "node: upgrade 0.3.1 rolled_back: the new version did not report "
                  "healthy within 800ms");
        EXPECT_EQ(ReadFile(exe_), old_bin);
        EXPECT_EQ(Result("0.3.1").State, "rolled_back");
      }
      EXPECT_TRUE(RequestGone());
      // The killed run left its copy in the later rounds as well; the second run replaced it and
      // removed it at its end.
      EXPECT_FALSE(fs::exists(staging_ / "quorvane-server"));
    }
  }
}

TEST(RunCommandTest, OutputStatusAndTimeLimit) {
  runResult r = runCommand(Context::Background(), std::chrono::seconds(10),
                           {"sh", "-c", "echo out; echo err >&2; exit 3"});
  // Both streams share one pipe, so their lines arrive in the order written.
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.err.Message(), "exit status 3");
  // The child would sleep for 30 seconds; the limit of 200 ms kills it, which is reported as a
  // signal and not as an exit status.
  r = runCommand(Context::Background(), std::chrono::milliseconds(200), {"sleep", "30"});
  EXPECT_EQ(r.err.Message(), "signal: killed");
  r = runCommand(Context::Background(), std::chrono::seconds(1), {"/no/such/program"});
  EXPECT_TRUE(r.err);
}

}  // namespace
}  // namespace qv::node
