// The ceiling of an upload through a tunnel whose agent grants window as the
// common multiplexer does: a 256 KiB window per stream, more granted only
// once half of it has been consumed. Four threads and three loopback TCP
// connections stand for the visitor, the edge, the agent and the local
// service, with plain blocking system calls and nothing else:
//   source --c1--> edge relay ==c2==> agent relay --c3--> sink
// The source writes 128 KiB at a time (as iperf3 does). The edge relay reads
// what c1 holds (up to 128 KiB and the window left) and sends it on c2 as
// one frame (12-byte header, then the bytes); with the window spent it waits
// for a grant. The agent relay reads c2, writes each frame's bytes to c3 and
// grants the consumed bytes back on c2 once they reach half the window. The
// same chain with no window (the edge relay never waits) gives the ceiling
// of the topology itself. Prints one line per mode: payload rate and each
// relay's CPU seconds per GB (getrusage of each thread).
//   window_ceiling [seconds, default 2] [window bytes, default 262144]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 128 * 1024;
constexpr std::size_t kHeader = 12;

double ThreadCPU() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A connected pair of loopback TCP sockets with TCP_NODELAY: {a, b}.
std::pair<int, int> Pair() {
  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  if (ln < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(ln, 1) != 0) Die("listen");
  if (::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &alen) != 0) Die("getsockname");
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c < 0) Die("socket");
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  int s = ::accept(ln, nullptr, nullptr);
  if (s < 0) Die("accept");
  ::close(ln);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

bool WriteAll(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Result {
  double gbit = 0, edge_cpu_gb = 0, agent_cpu_gb = 0;
};

// window 0: no window at all.
Result Run(double secs, uint32_t window) {
  auto [src_w, edge_r] = Pair();    // c1
  auto [edge_w, agent_r] = Pair();  // c2 (grants travel back on it)
  auto [agent_w, sink_r] = Pair();  // c3
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sunk{0};
  double edge_cpu = 0, agent_cpu = 0;

  std::thread source([&, fd = src_w] {
    std::vector<char> buf(kChunk, 0x5a);
    while (!stop.load(std::memory_order_relaxed)) {
      if (!WriteAll(fd, buf.data(), buf.size())) break;
    }
    ::shutdown(fd, SHUT_WR);
  });

  std::thread edge([&, in = edge_r, out = edge_w] {
    const double c0 = ThreadCPU();
    std::vector<uint8_t> buf(kHeader + kChunk);
    uint8_t gbuf[4096];
    std::size_t ghave = 0;
    uint64_t send_window = window;
    for (;;) {
      // Grants that came meanwhile, without waiting; with the window spent,
      // waiting for one.
      while (window != 0) {
        int flags = send_window == 0 ? 0 : MSG_DONTWAIT;
        ssize_t k = ::recv(out, gbuf + ghave, sizeof gbuf - ghave, flags);
        if (k <= 0) break;
        ghave += static_cast<std::size_t>(k);
        std::size_t at = 0;
        for (; ghave - at >= kHeader; at += kHeader) send_window += GetU32(gbuf + at + 8);
        std::memmove(gbuf, gbuf + at, ghave - at);
        ghave -= at;
        if (send_window > 0) break;
      }
      std::size_t want = kChunk;
      if (window != 0 && send_window < want) want = send_window;
      ssize_t n = ::recv(in, buf.data() + kHeader, want, 0);
      if (n <= 0) break;
      // A data frame: version, type, flags, stream, length.
      std::memset(buf.data(), 0, 8);
      buf[7] = 1;
      PutU32(buf.data() + 8, static_cast<uint32_t>(n));
      if (!WriteAll(out, buf.data(), kHeader + static_cast<std::size_t>(n))) break;
      if (window != 0) send_window -= static_cast<uint64_t>(n);
    }
    ::shutdown(out, SHUT_WR);
    edge_cpu = ThreadCPU() - c0;
  });

  std::thread agent([&, in = agent_r, out = agent_w] {
    const double c0 = ThreadCPU();
    std::vector<uint8_t> buf(256 * 1024);
    uint8_t hdr[kHeader];
    std::size_t hhave = 0;
    uint32_t body_left = 0;
    uint64_t consumed = 0;  // since the last grant
    for (;;) {
      ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // The bytes of the frames in this read, in one gathered write.
      iovec iov[64];
      int niov = 0;
      std::size_t at = 0, len = static_cast<std::size_t>(n), bytes = 0;
      while (at < len) {
        if (body_left == 0) {
          std::size_t k = std::min(kHeader - hhave, len - at);
          std::memcpy(hdr + hhave, buf.data() + at, k);
          hhave += k;
          at += k;
          if (hhave == kHeader) {
            body_left = GetU32(hdr + 8);
            hhave = 0;
          }
          continue;
        }
        std::size_t k = std::min<std::size_t>(body_left, len - at);
        if (niov == 64) break;
        iov[niov++] = iovec{buf.data() + at, k};
        body_left -= static_cast<uint32_t>(k);
        at += k;
        bytes += k;
      }
      std::size_t done = 0;
      while (done < bytes) {
        ssize_t k = ::writev(out, iov, niov);
        if (k <= 0) {
          done = bytes + 1;
          break;
        }
        done += static_cast<std::size_t>(k);
        // Skip what went out.
        std::size_t skip = static_cast<std::size_t>(k);
        int i = 0;
        while (i < niov && skip >= iov[i].iov_len) skip -= iov[i++].iov_len;
        std::memmove(iov, iov + i, (niov - i) * sizeof(iovec));
        niov -= i;
        if (niov > 0) {
          iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + skip;
          iov[0].iov_len -= skip;
        }
      }
      if (done > bytes) break;
      consumed += bytes;
      if (window != 0 && consumed >= window / 2) {
        uint8_t g[kHeader] = {0, 1};
        PutU32(g + 8, static_cast<uint32_t>(consumed));
        if (!WriteAll(in, g, sizeof g)) break;
        consumed = 0;
      }
    }
    ::shutdown(out, SHUT_WR);
    agent_cpu = ThreadCPU() - c0;
  });

  const auto t0 = std::chrono::steady_clock::now();
  uint64_t at_start = 0, at_end = 0;
  std::thread sink([&, fd = sink_r] {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      sunk.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  at_end = sunk.load();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  source.join();
  edge.join();
  agent.join();
  sink.join();
  for (int fd : {src_w, edge_r, edge_w, agent_r, agent_w, sink_r}) ::close(fd);
  const double gb = static_cast<double>(sunk.load()) / 1e9;
  Result r;
  r.gbit = static_cast<double>(at_end - at_start) * 8 / 1e9 / elapsed;
  r.edge_cpu_gb = gb > 0 ? edge_cpu / gb : 0;
  r.agent_cpu_gb = gb > 0 ? agent_cpu / gb : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::strtod(argv[1], nullptr) : 2.0;
  const unsigned long window = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 262144;
  if (secs <= 0 || window < 2 * kHeader || window > (1ul << 30)) {
    std::fprintf(stderr, "usage: window_ceiling [seconds > 0] [window bytes]\n");
    return 2;
  }
  Result w = Run(secs, static_cast<uint32_t>(window));
  Result u = Run(secs, 0);
  std::printf(
      "window %lu bytes, grants at half: %.2f Gbit/s (CPU per GB: edge relay %.3f s, agent relay "
      "%.3f s); no window: %.2f Gbit/s (edge relay %.3f s, agent relay %.3f s)\n",
      window, w.gbit, w.edge_cpu_gb, w.agent_cpu_gb, u.gbit, u.edge_cpu_gb, u.agent_cpu_gb);
  return 0;
}
