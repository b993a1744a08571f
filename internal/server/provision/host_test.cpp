// Whole jobs against a disposable host: its own mount and network
// namespaces, overlays over /etc, /usr and /var on a tmpfs, and stubs at the
// paths of the tools that would touch the real machine (systemctl,
// journalctl, timedatectl, sysctl, iptables). The real scripts install the
// real built binary there; nothing outlives the namespace.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>

#include "internal/platform/format/base64.h"
#include "internal/server/config/config.h"
#include "internal/server/provision/internal.h"
#include "internal/server/provision/sshd_test.h"
#include "internal/server/store/store.h"
#include "internal/version/version.h"

namespace qv::provision {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::sshdHost;

constexpr const char* kStub = R"(#!/bin/sh
# A stand-in that records its call and changes nothing; systemctl keeps
# which units are enabled and which run in marker files.
echo "${0##*/} $*" >> /run/qv/calls.log
case "${0##*/}" in
  systemctl)
    u=
    now=0
    for a in "$@"; do
      case $a in --now) now=1 ;; -*) ;; *) u=$a ;; esac
    done
    case $u in *.*) ;; ?*) u=$u.service ;; esac
    case "$1" in
      is-active) [ -e /run/qv/fail-start ] && exit 3; [ -e "/run/qv/active.$u" ] || exit 3 ;;
      is-enabled) [ -e "/run/qv/enabled.$u" ] || exit 1 ;;
      start | restart) touch "/run/qv/active.$u" ;;
      stop) rm -f "/run/qv/active.$u" ;;
      enable) touch "/run/qv/enabled.$u"; [ $now = 0 ] || touch "/run/qv/active.$u" ;;
      disable) rm -f "/run/qv/enabled.$u"; [ $now = 0 ] || rm -f "/run/qv/active.$u" ;;
      show) echo 4242 ;;
    esac ;;
  timedatectl) [ "$1" = show ] && echo yes ;;
  journalctl) echo "-- the journal of the test host --" ;;
  iptables) [ "$1" = -S ] && echo "-P INPUT ACCEPT" ;;
esac
exit 0
)";

std::string builtBinary() {
  return std::string(QV_BINARY_DIR) + "/cmd/quorvane-server/quorvane-server";
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    if (::stat(builtBinary().c_str(), &st) != 0)
      GTEST_SKIP() << "no built quorvane-server at " << builtBinary();
    host_ = std::make_unique<sshdHost>(testing::hostOptions{.ownNet = true, .disposable = true});
    std::string why;
    if (!host_->start(&why)) GTEST_SKIP() << why;
    std::string stubs;
    for (const char* p : {"/usr/bin/systemctl", "/usr/bin/journalctl", "/usr/bin/timedatectl",
                          "/usr/sbin/sysctl", "/usr/sbin/iptables"}) {
      stubs += std::string("cat > ") + p + " <<'EOT'\n" + kStub + "EOT\nchmod 0755 " + p + "\n";
    }
    ASSERT_EQ(host_->in(stubs).status, 0);

    dir_ = std::filesystem::temp_directory_path() / ("qvhost-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    auto sum = fileSHA256(builtBinary());
    ASSERT_TRUE(sum.ok());
    std::filesystem::create_symlink(builtBinary(), dir_ / "bin/quorvane-server-linux-amd64");
    testing::writeFile((dir_ / "bin/manifest.json").string(),
                       "{\"version\":\"" + std::string(version::Version) +
                           "\",\"commit\":\"test\",\"files\":{"
                           "\"quorvane-server-linux-amd64\":\"" +
                           sum->sha256 + "\"}}");
    auto s = store::Open((dir_ / "quorvane.db").string());
    ASSERT_TRUE(s.ok()) << s.error();
    st_ = *s;
    store::Server srv;
    srv.Role = "edge";
    srv.Name = "edge";
    srv.Host = "10.9.8.7";
    ASSERT_FALSE(st_->CreateServer(ctx_, srv));
    server_ = srv.ID;
    cfg_.Cluster.AllowPrivateTargets = true;
  }
  void TearDown() override {
    if (r_) (void)r_->Close();
    r_.reset();
    if (st_) (void)st_->Close();
    host_.reset();
    std::filesystem::remove_all(dir_);
    // Nothing of the installations reached the machine itself.
    EXPECT_EQ(::getpwnam("quorvane"), nullptr);
    for (const char* p : {"/etc/quorvane", "/var/lib/quorvane", "/usr/local/bin/quorvane-server",
                          "/usr/local/lib/quorvane", "/etc/systemd/system/quorvane-node.service",
                          "/etc/sysctl.d/90-quorvane.conf"}) {
      struct stat st;
      EXPECT_NE(::stat(p, &st), 0) << p << " exists on the machine";
    }
  }

  void newRunner(bool promote) {
    RunnerDeps d;
    d.Cfg = &cfg_;
    d.Store = st_;
    d.Logger = log::Logger::Discard();
    d.Dial = host_->dialer();
    if (promote) {
      // The node "connects": the key is promoted through the store.
      auto st = st_;
      d.WaitOnline = [st](const Context& c, std::string_view server,
                          std::string_view pub) -> qv::Error {
        return st->PromotePendingKey(c, server, pub, "", Time{});
      };
    }
    // A job has ended, its last log lines stored, when Finished is called.
    d.Finished = [this](const store::ServerJob* j, const Result*, const qv::Error&) {
      std::lock_guard lk(mu_);
      if (j != nullptr) ended_.push_back(j->ID);
      cv_.notify_all();
    };
    r_ = NewRunner(std::move(d));
    r_->Start(Context::Background());
  }

  // Runs one job to its end; gives its record.
  store::ServerJob runJob(const std::string& kind, const std::string& user,
                          std::string version = "") {
    store::ServerJob j;
    j.ServerID = server_;
    j.Kind = kind;
    EXPECT_FALSE(st_->CreateServerJob(ctx_, j));
    Target t;
    t.Addr = netguard::Addr::Parse("10.9.8.7");
    t.User = user;
    t.Policy = "tofu";
    InstallParams s;
    s.ServerID = server_;
    s.Kind = kind;
    s.ControlURL = "wss://cp.example.com/_quorvane/node";
    s.ControlKey = "ed25519:" + base64::Encode(std::string(32, 'c'), base64::kRawURL);
    s.TCPRange = "20000-29999";
    s.BinariesDir = (dir_ / "bin").string();
    s.Version = version;
    EXPECT_FALSE(r_->Enqueue(j.ID, t, types::SSHCredentials(sshdHost::kPassword, "", ""), s));
    {
      std::unique_lock lk(mu_);
      bool done = cv_.wait_for(
          lk, 600s, [&] { return std::find(ended_.begin(), ended_.end(), j.ID) != ended_.end(); });
      EXPECT_TRUE(done) << "job did not end";
    }
    return *st_->GetServerJob(ctx_, j.ID);
  }
  std::string logOf(const std::string& id) {
    std::string out;
    auto l = st_->JobLog(ctx_, id, 0, 5000);
    if (l.ok()) {
      for (auto& x : *l) out += x.Line + "\n";
    }
    return out;
  }
  std::string file(const std::string& p) { return readFile(host_->path(p)); }

  std::unique_ptr<sshdHost> host_;
  std::filesystem::path dir_;
  Context ctx_;
  config::Config cfg_;
  std::shared_ptr<store::Store> st_;
  std::string server_;
  std::shared_ptr<Runner> r_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ended_;
};

TEST_F(Host, ProbeRefusesThenAcceptsSudo) {
  newRunner(false);
  auto j = runJob("install", sshdHost::kUser);
  EXPECT_EQ(j.Error, "User qvtest needs passwordless sudo, or use root.") << logOf(j.ID);
  EXPECT_EQ(j.Step, "checking");
  // Passwordless sudo from the overlay's sudoers.d, and a program on port 80.
  ASSERT_EQ(host_
                ->in("echo 'qvtest ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/qvtest && chmod 0440 "
                     "/etc/sudoers.d/qvtest")
                .status,
            0);
  ASSERT_EQ(host_
                ->in("nohup /usr/bin/python3 -c 'import socket,time\n"
                     "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind((\"0.0.0.0\", 80)); s.listen(); time.sleep(600)' >/dev/null 2>&1 &")
                .status,
            0);
  std::this_thread::sleep_for(500ms);
  j = runJob("install", sshdHost::kUser);
  EXPECT_EQ(
      j.Error,
      "Port 80 is already used by python3. Stop it first: the edge node needs ports 80 and 443.")
      << logOf(j.ID);
  EXPECT_NE(logOf(j.ID).find("> sudo=1\n"), std::string::npos) << logOf(j.ID);
  ASSERT_EQ(host_->in("pkill -f 'time.sleep\\(600\\)'").status, 0);
  // With the port free, the sudo login passes the checks (and stops at a
  // version that has no binary).
  std::this_thread::sleep_for(300ms);
  j = runJob("install", sshdHost::kUser, "9.9.9");
  EXPECT_NE(logOf(j.ID).find("System: debian 12, amd64, user qvtest (passwordless sudo)."),
            std::string::npos)
      << logOf(j.ID);
  EXPECT_EQ(j.Step, "uploading");
  EXPECT_EQ(j.Error,
            "No quorvane-server 9.9.9 binary for linux/amd64 in " + (dir_ / "bin").string() + ".");
}

TEST_F(Host, InstallThenFailedReinstallRollsBack) {
  newRunner(true);
  auto j = runJob("install", "root");
  std::string log = logOf(j.ID);
  ASSERT_EQ(j.Status, "succeeded") << j.Error << "\n" << log;
  EXPECT_NE(
      log.find("The node connected with its new key: installation complete (quorvane-server " +
               std::string(version::Version) + ", amd64)."),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(sshdHost::kPassword), std::string::npos);
  auto srv = st_->GetServer(ctx_, server_);
  ASSERT_TRUE(srv.ok());
  std::string first_key = srv->PublicKey;
  EXPECT_EQ(first_key.size(), 43u);
  EXPECT_FALSE(srv->HostKey.empty()) << "the host key was pinned";

  // What install.sh laid out.
  EXPECT_EQ(file("/usr/local/bin/quorvane-server"), readFile(builtBinary()));
  std::string yml = file("/etc/quorvane/node.yml");
  EXPECT_NE(yml.find("mode: node\nnode:\n  id: '" + server_ +
                     "'\n  control_url: 'wss://cp.example.com/_quorvane/node'\n"),
            std::string::npos)
      << yml;
  EXPECT_NE(yml.find("tcp:\n  bind_addr: '0.0.0.0'\n  port_range: '20000-29999'\n"),
            std::string::npos)
      << yml;
  EXPECT_NE(yml.find("tls:\n  mode: cluster\n"), std::string::npos) << yml;
  auto perms = host_->in(
      "stat -c '%U:%G %a' /etc/quorvane/node.yml /var/lib/quorvane/node.key /var/lib/quorvane "
      "/usr/local/bin/quorvane-server");
  EXPECT_EQ(perms.out,
            "root:quorvane 640\nquorvane:quorvane 600\nquorvane:quorvane 750\nroot:root 755\n");
  for (const auto& [name, text] : Units()) {
    EXPECT_EQ(file("/etc/systemd/system/" + name), text + "\n") << name;
  }
  auto verify = host_->in(
      "systemd-analyze verify /etc/systemd/system/quorvane-node.service "
      "/etc/systemd/system/quorvane-node-upgrade.path "
      "/etc/systemd/system/quorvane-node-upgrade.service");
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  std::string calls = file("/run/qv/calls.log");
  EXPECT_NE(calls.find("systemctl enable --now quorvane-node-upgrade.path"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("systemctl restart quorvane-node.service"), std::string::npos);
  EXPECT_NE(file("/etc/sysctl.d/90-quorvane.conf").find("net.core.somaxconn=4096"),
            std::string::npos);

  // A reinstall whose node does not start is rolled back byte for byte,
  // and a link planted where rollback.sh writes its copy is not followed.
  std::string before_key = file("/var/lib/quorvane/node.key");
  std::string before_yml = yml;
  ASSERT_EQ(host_
                ->in("echo untouched > /run/qv/victim && ln -s /run/qv/victim "
                     "/var/lib/quorvane/node.key.rollback && "
                     "touch /run/qv/fail-start")
                .status,
            0);
  j = runJob("reinstall", "root");
  log = logOf(j.ID);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.Error,
            "The installer reported: The quorvane-node service did not start within 15 seconds. "
            "It said: -- the journal of the test host --")
      << log;
  EXPECT_NE(
      log.find("Last lines of the quorvane-node journal:\n> -- the journal of the test host --\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Rolled back to the previous installation."), std::string::npos) << log;
  EXPECT_EQ(file("/var/lib/quorvane/node.key"), before_key);
  EXPECT_EQ(file("/etc/quorvane/node.yml"), before_yml);
  EXPECT_EQ(file("/usr/local/bin/quorvane-server"), readFile(builtBinary()));
  EXPECT_EQ(file("/run/qv/victim"), "untouched\n");
  EXPECT_EQ(host_->in("test -L /var/lib/quorvane/node.key.rollback").status, 1);
  srv = st_->GetServer(ctx_, server_);
  EXPECT_EQ(srv->PublicKey, first_key);
  EXPECT_EQ(srv->PendingPublicKey, "") << "the new pending key was withdrawn";
}

// A first installation that cannot start its node, however it was begun,
// leaves the node stopped and disabled: as an install (its rollback disables
// the unit), as a Reinstall on a machine with no previous installation, and
// as a Reinstall over a failed install, whose kept installation never ran.
// A node left enabled would restart every 2 seconds for ever and keep
// knocking on a control server that refuses its withdrawn key.
TEST_F(Host, AFirstInstallationThatCannotStartLeavesTheNodeStoppedAndDisabled) {
  newRunner(true);
  ASSERT_EQ(host_->in("touch /run/qv/fail-start").status, 0);
  auto stopped = [&] {
    return host_->in("test -e /run/qv/enabled.quorvane-node.service").status != 0 &&
           host_->in("test -e /run/qv/active.quorvane-node.service").status != 0;
  };
  struct {
    const char* name;
    const char* kind;
    const char* says;
  } cases[] = {
      {"reinstall with no previous installation", "reinstall",
       "> Nothing to restore: there was no previous installation.\n"
       "> Stopped and disabled quorvane-node, which did not run before this reinstall.\n"},
      {"install", "install",
       "Stopped and disabled the quorvane-node service. The files are kept, so a Reinstall "
       "continues from here.\n"},
      {"reinstall over the failed install", "reinstall",
       "> Restored /var/lib/quorvane/node.key.\n"
       "> Stopped and disabled quorvane-node, which did not run before this reinstall.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(host_->in(": > /run/qv/calls.log").status, 0);
    auto j = runJob(c.kind, "root");
    std::string log = logOf(j.ID);
    EXPECT_EQ(j.Status, "failed");
    EXPECT_EQ(j.Step, "rollback") << log;
    EXPECT_EQ(j.Error,
              "The installer reported: The quorvane-node service did not start within 15 "
              "seconds. It said: -- the journal of the test host --")
        << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_TRUE(stopped()) << file("/run/qv/calls.log");
    std::string calls = file("/run/qv/calls.log");
    int starts = 0;
    for (size_t at = 0; (at = calls.find("systemctl restart", at)) != std::string::npos; at++)
      starts++;
    EXPECT_EQ(starts, 1) << "only the installer's own start:\n" << calls;
  }
}

// The probe removes the uploads that earlier jobs left behind (a job cut
// off by a control server restart keeps its whole binary in /tmp), and only
// those: the login's own directories of the installer's name in which
// nothing changed for longer than a job may run. A concurrent job's fresh
// upload, another user's directory, other names and links stay.
TEST_F(Host, TheProbeRemovesStaleUploadsOfEarlierJobsOnly) {
  newRunner(false);
  ASSERT_EQ(host_
                ->in("set -e\n"
                     "old() { touch -h -d '-30 minutes' \"$@\"; }\n"
                     "for d in AAAAAAA1 AAAAAAA2; do\n"
                     "  mkdir -m 0700 /tmp/quorvane-install.$d\n"
                     "  head -c 100000 /dev/zero > /tmp/quorvane-install.$d/quorvane-server\n"
                     "  old /tmp/quorvane-install.$d/quorvane-server /tmp/quorvane-install.$d\n"
                     "done\n"
                     // A concurrent job's: made long ago, but its upload still runs.
                     "mkdir /tmp/quorvane-install.BBBBBBBB\n"
                     "echo writing > /tmp/quorvane-install.BBBBBBBB/quorvane-server\n"
                     "old /tmp/quorvane-install.BBBBBBBB\n"
                     // A concurrent job's that has not uploaded yet.
                     "mkdir /tmp/quorvane-install.CCCCCCCC\n"
                     // Another user's, an odd name and a link.
                     "mkdir /tmp/quorvane-install.DDDDDDDD && chown qvtest "
                     "/tmp/quorvane-install.DDDDDDDD\n"
                     "mkdir /tmp/quorvane-install.short /run/qv/keep\n"
                     "ln -s /run/qv/keep /tmp/quorvane-install.EEEEEEEE\n"
                     "old /tmp/quorvane-install.DDDDDDDD /tmp/quorvane-install.short "
                     "/tmp/quorvane-install.EEEEEEEE /run/qv/keep\n")
                .status,
            0);
  // A version without a binary: the job ends after its probe.
  auto j = runJob("install", "root", "9.9.9");
  std::string log = logOf(j.ID);
  EXPECT_EQ(j.Step, "uploading") << log;
  EXPECT_EQ(host_->in("ls -d /tmp/quorvane-install.* /run/qv/keep").out,
            "/run/qv/keep\n/tmp/quorvane-install.BBBBBBBB\n/tmp/quorvane-install.CCCCCCCC\n"
            "/tmp/quorvane-install.DDDDDDDD\n/tmp/quorvane-install.EEEEEEEE\n"
            "/tmp/quorvane-install.short\n")
      << log;
  for (const char* d : {"AAAAAAA1", "AAAAAAA2"}) {
    EXPECT_NE(log.find(std::string("> Removed /tmp/quorvane-install.") + d +
                       ", the upload of an earlier installation that did not finish.\n"),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("System: debian 12, amd64, user root (root)."), std::string::npos) << log;
}

TEST_F(Host, TerminatedDuringBinary) {
  newRunner(true);
  // sha256sum of the staged copy waits, so that the test can end the
  // installer in the step "binary".
  ASSERT_EQ(host_
                ->in("cat > /usr/bin/sha256sum <<'EOT'\n#!/bin/sh\necho $$ > /run/qv/in-sha\nexec "
                     "sleep 60\nEOT\n"
                     "chmod 0755 /usr/bin/sha256sum")
                .status,
            0);
  std::thread killer([this] {
    for (int i = 0; i < 600; i++) {
      std::string pid = readFile(host_->path("/run/qv/in-sha"));
      if (!pid.empty()) {
        // Up from the stub to the installer's own shell: the outermost
        // "sh -s" (a command substitution's subshell looks the same).
        pid_t p = std::stoi(pid), stub = p, installer = 0;
        while (p > 1) {
          std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
          size_t rp = stat.rfind(')');
          if (rp == std::string::npos) break;
          p = std::stoi(stat.substr(rp + 4));
          bool sh =
              readFile("/proc/" + std::to_string(p) + "/cmdline") == std::string("sh\0-s\0", 6);
          if (sh)
            installer = p;
          else if (installer != 0)
            break;
        }
        if (installer != 0) ::kill(installer, SIGTERM);
        ::kill(stub, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  auto j = runJob("install", "root");
  killer.join();
  std::string log = logOf(j.ID);
  EXPECT_EQ(j.Error,
            "The installer reported: The installer stopped in step binary (exit status 143).")
      << log;
  EXPECT_NE(log.find("> ::error::The installer stopped in step binary (exit status 143)."),
            std::string::npos);
  EXPECT_EQ(host_->in("ls -d /tmp/quorvane-install.* 2>/dev/null").out, "")
      << "the upload directory was removed";
}

}  // namespace
}  // namespace qv::provision
