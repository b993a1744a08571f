// For the tests that close a listener under a running server: the
// listening socket of this process on a port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace qv::app::testing {

// The descriptor of this process's IPv4 listening socket on the port, or -1.
inline int ListeningFd(int port) {
  for (int fd = 3; fd < 4096; fd++) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) != 0 || !listening) continue;
    if (ss.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// Sends req to the loopback port and returns what came back before the
// server closed; empty when nothing answers.
inline std::string Exchange(int port, std::string_view req) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

}  // namespace qv::app::testing
