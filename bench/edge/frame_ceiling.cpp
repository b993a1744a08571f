// The ceiling of a writer that sends WebSocket frames of one size, one
// system call each, into a loopback TCP socket whose reader does nothing
// but drain it: what an agent that writes every 4 KiB frame with its own
// write can reach at best, whatever the edge does behind it. Prints one
// line: payload rate, writes per second, and the writer's and the reader's
// CPU seconds per GB of payload (getrusage of each thread).
//   frame_ceiling [payload bytes per frame, default 4096] [seconds, default 2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t payload = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  const double secs = argc > 2 ? std::strtod(argv[2], nullptr) : 2.0;
  if (payload == 0 || payload > (1u << 20) || secs <= 0) {
    std::fprintf(stderr, "usage: frame_ceiling [payload 1..1048576] [seconds > 0]\n");
    return 2;
  }

  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  if (ln < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(ln, 1) != 0) Die("listen");
  if (::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &alen) != 0) Die("getsockname");
  int w = ::socket(AF_INET, SOCK_STREAM, 0);
  if (w < 0) Die("socket");
  if (::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  int r = ::accept(ln, nullptr, nullptr);
  if (r < 0) Die("accept");
  ::close(ln);
  int one = 1;
  ::setsockopt(w, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(r, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // A client frame as an agent writes it: FIN and binary, the mask bit and
  // the length (7, 16 or 64 bits), the mask key, then the payload.
  std::vector<uint8_t> frame;
  frame.push_back(0x82);
  if (payload < 126) {
    frame.push_back(static_cast<uint8_t>(0x80 | payload));
  } else if (payload <= 0xFFFF) {
    frame.push_back(0x80 | 126);
    frame.push_back(static_cast<uint8_t>(payload >> 8));
    frame.push_back(static_cast<uint8_t>(payload));
  } else {
    frame.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      frame.push_back(static_cast<uint8_t>(uint64_t{payload} >> (8 * i)));
  }
  for (uint8_t k : {0x12, 0x34, 0x56, 0x78}) frame.push_back(k);
  frame.resize(frame.size() + payload, 0x5a);

  std::atomic<bool> stop{false};
  double reader_cpu = 0;
  uint64_t drained = 0;
  std::thread reader([&] {
    std::vector<char> buf(256 * 1024);
    double c0 = ThreadCPU();
    for (;;) {
      ssize_t n = ::recv(r, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      drained += static_cast<uint64_t>(n);
    }
    reader_cpu = ThreadCPU() - c0;
  });

  uint64_t writes = 0;
  const double c0 = ThreadCPU();
  const auto t0 = std::chrono::steady_clock::now();
  const auto until = t0 + std::chrono::duration<double>(secs);
  while (!stop.load(std::memory_order_relaxed)) {
    // The clock is read once per 256 writes: its cost stays out of the rate.
    for (int i = 0; i < 256; ++i) {
      std::size_t off = 0;
      while (off < frame.size()) {
        ssize_t n = ::send(w, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n < 0) Die("send");
        off += static_cast<std::size_t>(n);
      }
      ++writes;
    }
    if (std::chrono::steady_clock::now() >= until) stop = true;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double writer_cpu = ThreadCPU() - c0;
  ::shutdown(w, SHUT_WR);
  reader.join();
  ::close(w);
  ::close(r);

  const double gb = static_cast<double>(writes) * static_cast<double>(payload) / 1e9;
  std::printf(
      "frames of %zu bytes, one write each: %.2f Gbit/s of payload, %.0f writes/s, CPU per GB: "
      "writer %.3f s, reader %.3f s (%llu bytes drained in %.2f s)\n",
      payload, gb * 8 / elapsed, static_cast<double>(writes) / elapsed, writer_cpu / gb,
      reader_cpu / gb, static_cast<unsigned long long>(drained), elapsed);
  return 0;
}
