// Loopback ports for tests: the port of a peer that must be named before it
// starts (pebble, sshd, the real binary with its own URLs in its settings),
// a listening socket whose port the kernel picks, and the start of an
// outside peer on such ports that cannot race with another process taking
// one of them first.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::platform::net::testing {

// A socket on 127.0.0.1 bound to a port the kernel picks, listening when
// backlog > 0; *port gets the port. -1 when no socket could be had.
inline int BindLoopback(int type, int backlog, int* port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The first port of the kernel's range for the local ends of outgoing
// connections (and for binds to port 0): 32768 unless configured otherwise.
inline int EphemeralPortsStart() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  if (!(f >> lo) || lo <= 0 || lo > 65535) return 32768;
  return lo;
}

// Whether a TCP socket could bind 127.0.0.1:port just now: nothing listens
// on it, on the wildcard address either, and no connection still holds it.
inline bool LoopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A TCP port on 127.0.0.1 that was free a moment ago. It is drawn below the
// kernel's ephemeral range: a port the kernel picked for us would be one it
// may hand next to any client's connect (curl, a test agent, another test's
// dial) before our peer binds it, which on a busy machine happens. Below the
// range only another test's own draw can take it, which a random draw over
// some twenty thousand ports makes rare (StartOnFreshPorts copes even then).
// Falls back to a kernel-picked port when the range leaves no room below.
// Aborts when none can be had: nothing in the test would work.
inline int FreeLoopbackPort() {
  constexpr int kFirst = 10000;
  const int end = EphemeralPortsStart();
  if (end - kFirst >= 1000) {
    static thread_local std::mt19937 rng(std::random_device{}() ^
                                         static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> draw(kFirst, end - 1);
    for (int i = 0; i < 64; ++i) {
      int port = draw(rng);
      if (LoopbackPortFree(port)) return port;
    }
  }
  int port = 0;
  int fd = BindLoopback(SOCK_STREAM, 0, &port);
  if (fd < 0) std::abort();
  ::close(fd);
  return port;
}

// Whether a peer's output says that an address it was to bind was taken
// (Go, OpenSSH, nginx, Python and dnsmasq all say "address already in use"
// in some case; some say "address in use").
inline bool SaysAddressInUse(std::string out) {
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out.find("address already in use") != std::string::npos ||
         out.find("address in use") != std::string::npos;
}

// Whether the process itself holds a socket bound to the port on any local
// address of its network namespace: listening for SOCK_STREAM, bound for
// SOCK_DGRAM. A peer that answers on a port is not always the one that was
// started for it; one that holds it is.
inline bool HoldsPort(pid_t pid, int port, int type = SOCK_STREAM) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  for (const char* table : type == SOCK_DGRAM ? std::vector<const char*>{"udp", "udp6"}
                                              : std::vector<const char*>{"tcp", "tcp6"}) {
    std::ifstream f(proc + "/net/" + table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode)) {
        continue;
      }
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // 0A: listening; 07: a bound datagram socket.
      if (state != (type == SOCK_DGRAM ? "07" : "0A")) continue;
      inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (d == nullptr) return false;
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held;
}

// Whether the process still runs (neither gone nor a zombie not yet reaped).
inline bool StillRunning(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// One start of an outside peer: the process that binds the ports itself
// (exec'd, not behind a forking wrapper) and the ports it was told.
struct PeerLaunch {
  pid_t pid = -1;
  std::vector<std::pair<int, int>> ports;  // {port, SOCK_STREAM or SOCK_DGRAM}
};

// Starts a peer whose ports must be named before it binds them. A port
// picked free can be taken by another process before the peer binds it, and
// a probe of it may then reach that stranger; so `launch` picks fresh ports
// (FreeLoopbackPort) and starts the peer, which counts as started once it
// holds every one of its ports itself. A peer whose output (`output`) says
// that an address was in use is stopped (`stop`) and launched again on fresh
// ports. Returns the empty text once started; otherwise why not, with the
// peer stopped.
inline std::string StartOnFreshPorts(const std::function<PeerLaunch()>& launch,
                                     const std::function<std::string()>& output,
                                     const std::function<void()>& stop,
                                     std::chrono::seconds limit = std::chrono::seconds(60),
                                     int attempts = 8) {
  using Clock = std::chrono::steady_clock;
  std::string last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    PeerLaunch p = launch();
    if (p.pid <= 0) {
      stop();
      return "the peer could not be started";
    }
    const auto end = Clock::now() + limit;
    bool taken = false;
    for (;;) {
      bool held = std::all_of(p.ports.begin(), p.ports.end(), [&](const std::pair<int, int>& pt) {
        return HoldsPort(p.pid, pt.first, pt.second);
      });
      if (held) return "";
      last = output();
      if (SaysAddressInUse(last)) {
        taken = true;
        break;
      }
      if (!StillRunning(p.pid)) {
        // Its last words may still be on their way through a pipe.
        for (int i = 0; i < 100 && !SaysAddressInUse(last); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          last = output();
        }
        taken = SaysAddressInUse(last);
        if (taken) break;
        stop();
        return "the peer exited: " + last;
      }
      if (Clock::now() > end) {
        stop();
        return "the peer did not bind its ports in time: " + last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
  }
  return "every port picked for the peer was taken first: " + last;
}

}  // namespace qv::platform::net::testing
