// A target that drops every SSH handshake, and a bystander that holds
// descriptors of its own beside the connections and checks that they stay
// its own: an SSH client that closes a socket number twice closes whatever
// another thread opened under that number in between.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::provision::testing {

enum class handshakeEnd {
  reset,          // accept, then a reset (SO_LINGER 0) once the client spoke
  eofMidBanner,   // half a version line, then the end of the stream
  resetAfterKex,  // a whole version line, the client's key exchange read, then a reset
};

inline const char* handshakeEndName(handshakeEnd h) {
  switch (h) {
    case handshakeEnd::reset:
      return "reset at accept";
    case handshakeEnd::eofMidBanner:
      return "end of stream in the version line";
    case handshakeEnd::resetAfterKex:
      return "reset in the key exchange";
  }
  return "?";
}

class resetListener {
 public:
  // On 127.0.0.1, or on every address (the whole of 127/8) with `any`.
  explicit resetListener(handshakeEnd how, bool any = false) : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~resetListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      if (how_ == handshakeEnd::eofMidBanner) {
        (void)!::write(c, "SSH-2.0-Open", 12);
        ::close(c);
        continue;
      }
      if (how_ == handshakeEnd::reset) {
        // The client's first bytes: its dial is complete, so the reset
        // meets the handshake rather than the connect.
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 2000);
      }
      if (how_ == handshakeEnd::resetAfterKex) {
        const char banner[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
        (void)!::write(c, banner, sizeof banner - 1);
        // The client's version line and the start of its key exchange.
        size_t got = 0;
        char buf[4096];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got < 64 && std::chrono::steady_clock::now() < until) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 20) <= 0) continue;
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
      }
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    }
  }

  handshakeEnd how_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Threads that open a pipe again and again, hold both ends for a moment
// while checking that each number still names that pipe, and close them.
// A number closed or replaced under them counts as lost; such an end is
// never closed by them (it is somebody else's by then).
class bystander {
 public:
  explicit bystander(int threads = 2) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
  }
  ~bystander() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int lost() const { return lost_; }
  int64_t rounds() const { return rounds_; }
  std::string firstLoss() {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  static bool same(int fd, const struct stat& want) {
    struct stat st {};
    return ::fcntl(fd, F_GETFD) != -1 && ::fstat(fd, &st) == 0 && st.st_dev == want.st_dev &&
           st.st_ino == want.st_ino;
  }
  void loss(const std::string& what) {
    lost_++;
    std::lock_guard lk(mu_);
    if (first_.empty()) first_ = what;
  }
  void run() {
    while (!stop_) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) continue;
      struct stat st {};
      ::fstat(p[0], &st);
      bool ok[2] = {true, true};
      for (int k = 0; k < 40 && ok[0] && ok[1]; k++) {
        for (int e = 0; e < 2; e++) {
          if (!same(p[e], st)) {
            ok[e] = false;
            loss("descriptor " + std::to_string(p[e]) + " no longer names its pipe: " +
                 std::strerror(errno));
          }
        }
        std::this_thread::yield();
      }
      for (int e = 0; e < 2; e++) {
        if (!ok[e]) continue;
        if (::close(p[e]) != 0) loss("close " + std::to_string(p[e]) + ": " + std::strerror(errno));
      }
      rounds_++;
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lost_{0};
  std::atomic<int64_t> rounds_{0};
  std::mutex mu_;
  std::string first_;
};

// The descriptors a process (this one by default) holds open, without the
// one of the listing itself.
// sockets_only: only the socket descriptors, for a process that also opens
// files as it goes (a database's connections under load).
inline int openDescriptors(pid_t pid = 0, bool sockets_only = false) {
  int n = 0;
  std::string dir = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (sockets_only) {
      char target[64] = {};
      std::string link = dir + "/" + e->d_name;
      ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len <= 0 || std::string_view(target, static_cast<std::size_t>(len)).rfind("socket:", 0) != 0) {
        continue;
      }
    }
    n++;
  }
  ::closedir(d);
  // Our own look at /proc/self/fd is one descriptor more (a socket never).
  return pid > 0 || sockets_only ? n : n - 1;
}

}  // namespace qv::provision::testing
