// A throw-away SSH server for tests: Debian's /usr/sbin/sshd run as root in
// a private mount namespace, with a tmpfs on /run and overlays whose upper
// layers live on that tmpfs, so that the test user, the host keys, the PAM
// settings and everything a script changes vanish with the namespace. The
// machine's own services and paths are never touched. With `ownNet` the
// namespace also has its own network (only its loopback), and the job dials
// through a socket opened inside it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/net/free_port_test.h"
#include "internal/server/provision/provision.h"
#include "internal/server/provision/shell_test.h"

namespace qv::provision::testing {

struct hostOptions {
  bool ownNet = false;      // a network namespace of its own (sshd on its 127.0.0.1:22)
  bool disposable = false;  // overlays over /usr and /var too, systemd dir, read-only /proc/sys
};

class sshdHost {
 public:
  static constexpr const char* kUser = "qvtest";
  static constexpr const char* kPassword = "Tr0ub4dor&3 'x' $(id)";

  explicit sshdHost(hostOptions o = {}) : o_(o) {}
  ~sshdHost() { stop(); }

  // Builds the namespace; false (with the reason in `why`) when this
  // machine cannot.
  bool start(std::string* why) {
    char d[] = "/tmp/qvsshd.XXXXXX";
    if (mkdtemp(d) == nullptr) return false;
    outside_ = d;
    port_ = o_.ownNet ? 22 : platform::net::testing::FreeLoopbackPort();
    std::string setup =
        "set -e\n"
        "exec 3>" +
        outside_ +
        "/pid\n"
        "mount --make-rprivate /\n"
        "mount -t tmpfs -o mode=0755 tmpfs /run\n"
        "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
        "mkdir -p /run/sshd /run/qv/ssh /run/qv/home\n"
        "ov() { mkdir -p /run/qv/ov$1/u /run/qv/ov$1/w; "
        "mount -t overlay overlay -o lowerdir=$1,upperdir=/run/qv/ov$1/u,workdir=/run/qv/ov$1/w "
        "$1; }\n"
        // /var too: sshd and PAM record logins there.
        "ov /etc\nov /var\n";
    if (o_.disposable) {
      setup +=
          "ov /usr\n"
          "mkdir -p /run/systemd/system\n"
          "mount --bind /proc/sys /proc/sys\nmount -o remount,bind,ro /proc/sys\n";
    }
    if (o_.ownNet) setup += "ip link set lo up\n";
    setup +=
        // The session stack without the login-uid module, which needs a
        // real login environment.
        "sed -i 's/^session *required *pam_loginuid.so/session optional pam_loginuid.so/' "
        "/etc/pam.d/sshd\n"
        "useradd -M -d /run/qv/home -s /bin/sh " +
        std::string(kUser) +
        "\n"
        "chown " +
        std::string(kUser) +
        " /run/qv/home\n"
        "printf '%s:%s\\n' " +
        std::string(kUser) + " " + shq(kPassword) + " root " + shq(kPassword) +
        " | chpasswd\n"
        "printf 'Welcome to the test host.\\n' > /run/qv/banner\n"
        ": > /run/qv/authorized_keys\n"
        "echo $$ >&3\nexec 3>&-\n"
        "exec sleep infinity\n";
    writeFile(outside_ + "/setup.sh", setup);
    std::string flags = std::string("--mount") + (o_.ownNet ? " --net" : "");
    std::string cmd = "unshare " + flags + " --fork sh " + outside_ + "/setup.sh > " + outside_ +
                      "/setup.log 2>&1 &";
    if (std::system(cmd.c_str()) != 0) return false;
    for (int i = 0; i < 200 && pid_ <= 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string p = readFile(outside_ + "/pid");
      if (!p.empty()) pid_ = std::stoi(p);
    }
    if (pid_ <= 0) {
      if (why) *why = "namespace set-up failed: " + readFile(outside_ + "/setup.log");
      return false;
    }
    if (!regenerateKeys()) {
      if (why) *why = "ssh-keygen failed";
      return false;
    }
    return startSSHD(why);
  }

  // Runs a shell command inside the namespace (as root).
  shellOut in(const std::string& cmd, const std::string& input = "") const {
    return shell("nsenter -t " + std::to_string(pid_) + " -m" + (o_.ownNet ? " -n" : "") +
                     " -- sh -c " + shq(cmd),
                 input);
  }
  // A path inside the namespace, seen from outside.
  std::string path(const std::string& p) const {
    return "/proc/" + std::to_string(pid_) + "/root" + p;
  }

  bool regenerateKeys() {
    return in("rm -f /run/qv/ssh/host_* && ssh-keygen -q -t ed25519 -N '' -f "
              "/run/qv/ssh/host_ed25519 && "
              "ssh-keygen -q -t rsa -b 2048 -N '' -f /run/qv/ssh/host_rsa")
               .status == 0;
  }
  // Fingerprint of a host key as ssh-keygen prints it.
  std::string fingerprint(const std::string& which) const {
    auto r = in("ssh-keygen -lf /run/qv/ssh/host_" + which + ".pub");
    std::string s = r.out;
    size_t a = s.find("SHA256:");
    return a == std::string::npos ? "" : s.substr(a, s.find(' ', a) - a);
  }
  std::string publicKey(const std::string& which) const {
    std::string s = readFile(path("/run/qv/ssh/host_" + which + ".pub"));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // (Re)starts sshd with its configuration; extra lines are appended.
  // Without a network of its own, its port is picked free before sshd binds
  // it and another process may take it first: then sshd starts again on a
  // fresh one. Ready once sshd itself listens on its port and accepts.
  bool startSSHD(std::string* why = nullptr, const std::string& extra = "", bool ed25519 = true,
                 bool rsa = true) {
    for (int attempt = 0;; ++attempt) {
      if (launchSSHD(extra, ed25519, rsa)) return true;
      std::string log = readFile(log_);
      if (o_.ownNet || attempt >= 7 || !platform::net::testing::SaysAddressInUse(log)) {
        stopSSHD();
        if (why) *why = "sshd did not start: " + log;
        return false;
      }
      port_ = platform::net::testing::FreeLoopbackPort();
    }
  }

  bool launchSSHD(const std::string& extra, bool ed25519, bool rsa) {
    stopSSHD();
    std::string conf =
        "Port " + std::to_string(port_) +
        "\nListenAddress 127.0.0.1\nPidFile none\nUsePAM yes\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
        "PubkeyAuthentication yes\nAuthorizedKeysFile /run/qv/authorized_keys\n"
        "StrictModes no\nPermitRootLogin yes\nBanner /run/qv/banner\nLogLevel VERBOSE\n"
        "MaxAuthTries 10\nPrintMotd no\nSubsystem sftp internal-sftp\n";
    if (ed25519) conf += "HostKey /run/qv/ssh/host_ed25519\n";
    if (rsa) conf += "HostKey /run/qv/ssh/host_rsa\n";
    conf += extra;
    writeFile(path("/run/qv/sshd_config"), conf);
    log_ = outside_ + "/sshd." + std::to_string(++starts_) + ".log";
    // Made before the fork: the child may only make async-signal-safe calls
    // until it execs (another thread may hold the allocator's lock).
    const std::string t = std::to_string(pid_);
    sshd_ = ::fork();
    if (sshd_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      if (o_.ownNet) {
        ::execl("/usr/bin/nsenter", "nsenter", "-t", t.c_str(), "-m", "-n", "--", "/usr/sbin/sshd",
                "-D", "-e", "-f", "/run/qv/sshd_config", nullptr);
      } else {
        ::execl("/usr/bin/nsenter", "nsenter", "-t", t.c_str(), "-m", "--", "/usr/sbin/sshd", "-D",
                "-e", "-f", "/run/qv/sshd_config", nullptr);
      }
      ::_exit(127);
    }
    // nsenter execs sshd (no fork without a PID namespace): sshd_ is the
    // listener's process.
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!platform::net::testing::StillRunning(sshd_)) return false;
      if (!platform::net::testing::HoldsPort(sshd_, port_)) continue;
      auto fd = dialInside();
      if (fd.ok()) {
        ::close(*fd);
        return true;
      }
    }
    return false;
  }

  void stopSSHD() {
    if (sshd_ > 0) {
      for (pid_t c : descendants(sshd_)) ::kill(c, SIGKILL);
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
      sshd_ = 0;
    }
  }

  void stop() {
    stopSSHD();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      pid_ = 0;
    }
    if (!outside_.empty()) {
      std::system(("rm -rf " + outside_).c_str());
      outside_.clear();
    }
  }

  // The per-connection processes of sshd (everything below the listener).
  std::vector<pid_t> connectionProcesses() const { return descendants(sshd_); }

  std::string sshdLog() const { return readFile(log_); }
  // The namespace's first process: `ip link set ... netns` takes it.
  pid_t namespacePid() const { return pid_; }
  int port() const { return port_; }

  // A TCP connection to sshd: through the namespace's own network when it
  // has one.
  qv::Result<int> dialInside() const {
    int fd = -1;
    int err = 0;
    auto open = [&] {
      if (o_.ownNet) {
        int ns =
            ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
          err = errno;
          if (ns >= 0) ::close(ns);
          return;
        }
        ::close(ns);
      }
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
      }
    };
    // setns changes the network namespace of the calling thread only.
    std::thread(open).join();
    if (fd < 0) return qv::Errorf("dial: {}", std::strerror(err));
    return fd;
  }

  DialFunc dialer() const {
    return [this](const Context&, const netguard::Addr&, int) { return dialInside(); };
  }

  static std::string shq(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  static std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> out;
    if (root <= 0) return out;
    std::vector<pid_t> frontier = {root};
    while (!frontier.empty()) {
      pid_t p = frontier.back();
      frontier.pop_back();
      std::string kids =
          readFile("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children");
      size_t pos = 0;
      while (pos < kids.size()) {
        size_t sp = kids.find(' ', pos);
        if (sp == std::string::npos) sp = kids.size();
        if (sp > pos) {
          pid_t c = std::stoi(kids.substr(pos, sp - pos));
          out.push_back(c);
          frontier.push_back(c);
        }
        pos = sp + 1;
      }
    }
    return out;
  }

  hostOptions o_;
  std::string outside_;
  std::string log_;
  int starts_ = 0;
  int port_ = 0;
  pid_t pid_ = 0;
  pid_t sshd_ = 0;
};

}  // namespace qv::provision::testing
