// Loopback ports for tests: the port of a peer that must be named before it
// starts (pebble, sshd, the real binary with its own URLs in its settings),
// and a listening socket whose port the kernel picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

// A TCP port on 127.0.0.1 that was free a moment ago (another process may
// still take it before the peer binds it). Aborts when none can be had:
// nothing in the test would work.
inline int FreeLoopbackPort() {
  int port = 0;
  int fd = BindLoopback(SOCK_STREAM, 0, &port);
  if (fd < 0) std::abort();
  ::close(fd);
  return port;
}

}  // namespace qv::platform::net::testing
