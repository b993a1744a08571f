// For the tests that close a listener under a running server: the
// listening socket of this process on a port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace qv::app::testing
