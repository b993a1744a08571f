// Test helpers for code that looks names up: a dnsmasq started on a loopback
// address and an ephemeral port, answering only from the records of a
// generated configuration (no upstream: other names are refused, names under
// "test" that it does not know get NXDOMAIN), and a UDP socket that never
// answers. Header-only so that every package's tests can use them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/dns/dns.h"
#include "internal/platform/net/free_port_test.h"

namespace qv::platform::dns::testing {

inline int boundPort(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int got = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    got = ntohs(sa.sin_port);
  }
  close(fd);
  return got;
}

class Dnsmasq {
 public:
  // Starts dnsmasq with the given configuration lines ("txt-record=...",
  // "host-record=...", "cname=...") after the base ones. Empty on failure,
  // with the reason in *why.
  static std::unique_ptr<Dnsmasq> Start(const std::vector<std::string>& lines, std::string* why) {
    const char* bin = "/usr/sbin/dnsmasq";
    if (access(bin, X_OK) != 0) {
      *why = "dnsmasq is not installed (Debian package dnsmasq-base)";
      return nullptr;
    }
    // The port is picked free for UDP and TCP, then handed to dnsmasq; another
    // process may take it in between, so a failed start is retried.
    // A busy host may hold the TCP side of many free UDP ports (its
    // loopback connections' ephemeral ports), hence more picks than starts.
    constexpr int kAttempts = 64, kLaunches = 8;
    int launched = 0;
    for (int attempt = 0; attempt < kAttempts && launched < kLaunches; attempt++) {
      int port = boundPort(SOCK_DGRAM, 0);
      if (port <= 0 || boundPort(SOCK_STREAM, port) != port) continue;
      ++launched;
      auto d = std::unique_ptr<Dnsmasq>(new Dnsmasq());
      if (d->launch(bin, port, lines, why)) return d;
    }
    if (launched == 0) {
      *why = "no loopback port was free for both UDP and TCP in " + std::to_string(kAttempts) +
             " attempts";
    }
    return nullptr;
  }

  ~Dnsmasq() { stop(); }

  // Stops this dnsmasq and starts one with other lines on the same port, so
  // that a resolver aimed at it sees the records change. The port is free
  // again only once the old process is gone, hence the retries.
  bool Restart(const std::vector<std::string>& lines, std::string* why) {
    const int port = port_;
    stop();
    for (int attempt = 0; attempt < 50; attempt++) {
      if (launch("/usr/sbin/dnsmasq", port, lines, why)) return true;
      stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // A resolver aimed at this server only, with the given attempt time.
  std::shared_ptr<Resolver> NewResolver(
      std::chrono::milliseconds attempt = std::chrono::milliseconds(2000)) const {
    Options o;
    o.Servers = {Server()};
    o.AttemptTimeout = attempt;
    o.Tries = 2;
    auto r = Resolver::New(o);
    return r.ok() ? *r : nullptr;
  }

 private:
  Dnsmasq() = default;

  bool launch(const char* bin, int port, const std::vector<std::string>& lines, std::string* why) {
    char tmpl[] = "/tmp/qv-dnsmasq-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *why = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    port_ = port;
    std::string conf = dir_ + "/dnsmasq.conf";
    {
      std::ofstream f(conf);
      passwd* pw = getpwuid(geteuid());
      f << "port=" << port << "\n"
        << "listen-address=127.0.0.1\n"
        << "bind-interfaces\n"
        << "no-resolv\n"
        << "no-hosts\n"
        << "no-poll\n"
        << "no-negcache\n"
        << "local=/test/\n"
        << "pid-file=" << dir_ << "/dnsmasq.pid\n"
        << "log-facility=" << dir_ << "/dnsmasq.log\n"
        << "txt-record=ready.probe.test,ok\n";
      if (pw != nullptr) f << "user=" << pw->pw_name << "\n";
      for (const auto& l : lines) f << l << "\n";
    }
    // Made before the fork: the child may only make async-signal-safe calls
    // until it execs (another thread may hold the allocator's lock).
    const std::string arg = "--conf-file=" + conf;
    pid_t pid = fork();
    if (pid == 0) {
      execl(bin, bin, "--keep-in-foreground", arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      *why = "fork failed";
      return false;
    }
    pid_ = pid;
    // Ready once it answers; bounded, and ends early when the process died.
    Options o;
    o.Servers = {Server()};
    o.AttemptTimeout = std::chrono::milliseconds(200);
    o.Tries = 1;
    auto r = Resolver::New(o);
    if (!r.ok()) {
      *why = r.error().Message();
      return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "dnsmasq exited: " + readLog();
        return false;
      }
      // Another dnsmasq (another test's, on a port it took first) would
      // answer the probe too: only this one's answer counts.
      if (!net::testing::HoldsPort(pid_, port_, SOCK_DGRAM)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
      if ((*r)->LookupTXT(ctx, "ready.probe.test").ok()) return true;
    }
    *why = "dnsmasq did not answer: " + readLog();
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  std::string readLog() const {
    std::ifstream f(dir_ + "/dnsmasq.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// A UDP socket on 127.0.0.1 that receives queries and never answers them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = net::testing::BindLoopback(SOCK_DGRAM, 0, &port_);
  }
  ~SilentServer() { close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback UDP port with nothing behind it (closed at once).
inline std::string ClosedServer() {
  return "127.0.0.1:" + std::to_string(boundPort(SOCK_DGRAM, 0));
}

}  // namespace qv::platform::dns::testing
