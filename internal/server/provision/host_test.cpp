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
# A stand-in that records its call and changes nothing.
echo "${0##*/} $*" >> /run/qv/calls.log
case "${0##*/}" in
  systemctl)
    case "$1" in
      is-active) [ -e /run/qv/fail-start ] && exit 3; exit 0 ;;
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
