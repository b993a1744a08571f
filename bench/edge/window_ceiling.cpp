// The ceiling of an upload through a tunnel whose agent grants window as the
// common multiplexer does: a window of W bytes per stream (256 KiB), more
// granted only once half of it has been consumed. Under that rule a sender
// that has sent x bytes may send on only once the grants for x - W have come
// back, and a grant covers half a window; with R the rate and T the round
// trip from a byte leaving the edge to its grant coming back, R * T <= W / 2,
// so R <= W / (2 T) per stream, whatever the implementation. T is at least
// the round trip of a small message between two threads over loopback TCP,
// each waiting in a blocking read (as an edge waits for a grant and an agent
// for data): its median over the run gives the rule's bound, a true ceiling
// of the rule (streams multiply it: each has its own window).
// Beside it, for reference, a plain implementation of the chain with
// blocking system calls and nothing else, the rule kept and grants sent at
// once (not a ceiling: its threads hand each piece over with a wake-up):
//   visitors --c1 each--> edge ==c2==> agent --c3 each--> services
// Each visitor writes 128 KiB at a time (as iperf3 does) and is read by an
// edge thread of its own ahead of the window (up to 1 MiB); one edge thread
// sends what a stream has as far as its window allows, as one frame (12-byte
// header with the stream's ID, then the bytes), and another reads the
// grants. The agent reads each frame's bytes straight into its stream's read
// ahead (up to 1 MiB), grants what it consumed once that reaches half the
// window, and a thread per stream writes to its service (c3). The same chain
// with no window shows what the relays alone reach, and the chain under the
// rule with every byte spliced through a pipe per stream and side (no copy
// into or out of memory) what the copies cost. Prints one line: the bound
// with the round trip, then the three chains' payload rates and CPU seconds
// per GB (getrusage of each thread).
//   window_ceiling [seconds, default 2] [window bytes, default 262144] [streams, default 1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr std::size_t kChunk = 128 * 1024;
constexpr std::size_t kHeader = 12;
constexpr std::size_t kAhead = 1024 * 1024;  // a stream's bytes read and not yet written
constexpr int kMaxStreams = 16;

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

// The bytes of one stream between two threads: a ring of kAhead bytes that
// the producer reads into and the consumer writes from, so nothing is copied
// on the way. The rings of one side share a mutex and a condition: a writer
// serving several streams waits for any of them.
struct Side {
  std::mutex mu;
  std::condition_variable cv;
};

class Ring {
 public:
  explicit Ring(Side& side) : side_(side), buf_(new char[kAhead]) {}

  // Room at the tail, waiting while there is none; 0 once closed.
  std::size_t Reserve(char** p) {
    std::unique_lock lk(side_.mu);
    side_.cv.wait(lk, [&] { return used_ < kAhead || closed_; });
    if (closed_) return 0;
    std::size_t tail = (head_ + used_) % kAhead;
    *p = buf_.get() + tail;
    return std::min(kAhead - used_, kAhead - tail);
  }
  void Commit(std::size_t n) {
    std::lock_guard lk(side_.mu);
    used_ += n;
    side_.cv.notify_all();
  }
  // Under side.mu: the bytes waiting at the head, at most max.
  std::size_t PeekLocked(const char** p, std::size_t max) const {
    *p = buf_.get() + head_;
    return std::min({used_, kAhead - head_, max});
  }
  std::size_t UsedLocked() const { return used_; }
  bool DoneLocked() const { return closed_ && used_ == 0; }
  void ConsumeLocked(std::size_t n) {
    head_ = (head_ + n) % kAhead;
    used_ -= n;
    side_.cv.notify_all();
  }
  void Close() {
    std::lock_guard lk(side_.mu);
    closed_ = true;
    side_.cv.notify_all();
  }

 private:
  Side& side_;
  std::unique_ptr<char[]> buf_;
  std::size_t head_ = 0, used_ = 0;
  bool closed_ = false;
};

struct Result {
  double gbit = 0, edge_cpu_gb = 0, agent_cpu_gb = 0;
};

struct CPU {
  std::mutex mu;
  double edge = 0, agent = 0;
};

// The edge's reader of the agent's grants (12-byte window updates with the
// stream's ID), which adds them to the streams' send windows under side.mu
// and wakes the writer.
void ReadGrants(int in, Side& side, std::vector<uint64_t>& send_window, int streams) {
  uint8_t gbuf[4096];
  std::size_t ghave = 0;
  for (;;) {
    ssize_t k = ::recv(in, gbuf + ghave, sizeof gbuf - ghave, 0);
    if (k <= 0) break;
    ghave += static_cast<std::size_t>(k);
    std::size_t at = 0;
    {
      std::lock_guard lk(side.mu);
      for (; ghave - at >= kHeader; at += kHeader) {
        uint32_t id = GetU32(gbuf + at + 4);
        if (id < static_cast<uint32_t>(streams)) send_window[id] += GetU32(gbuf + at + 8);
      }
      side.cv.notify_all();
    }
    std::memmove(gbuf, gbuf + at, ghave - at);
    ghave -= at;
  }
}

// What both relay chains share: per stream the visitor's connection to the
// edge (c1) and the agent's to the service (c3), the edge-agent connection
// (c2, whose other direction carries the grants), the visitors that write
// until the run stops, the services that count what reaches them, and the
// figures of the run.
struct Chain {
  explicit Chain(int streams) {
    for (int i = 0; i < streams; ++i) {
      c1.push_back(Pair());
      c3.push_back(Pair());
    }
    std::tie(edge_w, agent_r) = Pair();
  }
  ~Chain() {
    for (auto* v : {&c1, &c3}) {
      for (auto& p : *v) {
        ::close(p.first);
        ::close(p.second);
      }
    }
    ::close(edge_w);
    ::close(agent_r);
  }
  void AddCPU(double& to, double c0) {
    std::lock_guard lk(cpu.mu);
    to += ThreadCPU() - c0;
  }
  void StartVisitors() {
    for (auto& c : c1) {
      threads.emplace_back([this, fd = c.first] {
        std::vector<char> buf(kChunk, 0x5a);
        while (!stop.load(std::memory_order_relaxed)) {
          if (!WriteAll(fd, buf.data(), buf.size())) break;
        }
        ::shutdown(fd, SHUT_WR);
      });
    }
  }
  // Starts the services, lets the chain run for secs, stops the visitors and
  // waits for every thread.
  Result Measure(double secs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& c : c3) {
      threads.emplace_back([this, fd = c.second] {
        std::vector<char> buf(256 * 1024);
        for (;;) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          sunk.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    const uint64_t at_end = sunk.load();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) t.join();
    const double gb = static_cast<double>(sunk.load()) / 1e9;
    Result r;
    r.gbit = static_cast<double>(at_end) * 8 / 1e9 / elapsed;
    r.edge_cpu_gb = gb > 0 ? cpu.edge / gb : 0;
    r.agent_cpu_gb = gb > 0 ? cpu.agent / gb : 0;
    return r;
  }

  std::vector<std::pair<int, int>> c1, c3;
  int edge_w = -1, agent_r = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sunk{0};
  CPU cpu;
  std::vector<std::thread> threads;
};

// window 0: no window at all.
Result Run(double secs, uint32_t window, int streams) {
  Chain ch(streams);
  auto& c1 = ch.c1;
  auto& c3 = ch.c3;
  auto& cpu = ch.cpu;
  auto& threads = ch.threads;
  const int edge_w = ch.edge_w, agent_r = ch.agent_r;
  auto add_cpu = [&ch](double& to, double c0) { ch.AddCPU(to, c0); };
  Side edge_side, agent_side;
  std::vector<std::unique_ptr<Ring>> up, down;  // edge's and agent's read-ahead
  for (int i = 0; i < streams; ++i) {
    up.push_back(std::make_unique<Ring>(edge_side));
    down.push_back(std::make_unique<Ring>(agent_side));
  }
  std::vector<uint64_t> send_window(streams, window);  // edge_side.mu

  ch.StartVisitors();
  // The edge: each visitor read on a thread of its own (up to 128 KiB at a
  // time, ahead of the window), ...
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i, fd = c1[i].second] {
      const double c0 = ThreadCPU();
      for (;;) {
        char* p = nullptr;
        std::size_t room = up[i]->Reserve(&p);
        if (room == 0) break;
        ssize_t n = ::recv(fd, p, std::min(room, kChunk), 0);
        if (n <= 0) break;
        up[i]->Commit(static_cast<std::size_t>(n));
      }
      up[i]->Close();
      add_cpu(cpu.edge, c0);
    });
  }
  // ... one writer of frames to the agent, sending whatever a stream has
  // waiting as far as its window allows, ...
  threads.emplace_back([&, out = edge_w] {
    const double c0 = ThreadCPU();
    std::unique_lock lk(edge_side.mu);
    int next = 0;
    for (;;) {
      int pick = -1, done = 0;
      for (int j = 0; j < streams && pick < 0; ++j) {
        const int i = (next + j) % streams;
        if (up[i]->DoneLocked()) ++done;
        if (up[i]->UsedLocked() > 0 && (window == 0 || send_window[i] > 0)) pick = i;
      }
      if (pick < 0) {
        if (done == streams) break;
        edge_side.cv.wait(lk);
        continue;
      }
      next = (pick + 1) % streams;
      const char* p = nullptr;
      std::size_t k = up[pick]->PeekLocked(
          &p, window == 0 ? 256 * 1024 : std::min<uint64_t>(send_window[pick], 256 * 1024));
      if (window != 0) send_window[pick] -= k;
      lk.unlock();
      // A data frame: version, type, flags, stream, length; then its bytes.
      uint8_t hdr[kHeader] = {};
      PutU32(hdr + 4, static_cast<uint32_t>(pick));
      PutU32(hdr + 8, static_cast<uint32_t>(k));
      iovec iov[2] = {{hdr, kHeader}, {const_cast<char*>(p), k}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      std::size_t left = kHeader + k;
      bool ok = true;
      while (left > 0 && ok) {
        ssize_t w = ::sendmsg(out, &m, MSG_NOSIGNAL);
        if (w <= 0) {
          ok = false;
          break;
        }
        left -= static_cast<std::size_t>(w);
        std::size_t skip = static_cast<std::size_t>(w);
        while (m.msg_iovlen > 0 && skip >= m.msg_iov[0].iov_len) {
          skip -= m.msg_iov[0].iov_len;
          ++m.msg_iov;
          --m.msg_iovlen;
        }
        if (m.msg_iovlen > 0) {
          m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + skip;
          m.msg_iov[0].iov_len -= skip;
        }
      }
      lk.lock();
      if (!ok) break;
      up[pick]->ConsumeLocked(k);
    }
    lk.unlock();
    ::shutdown(out, SHUT_WR);
    add_cpu(cpu.edge, c0);
  });
  // ... and a reader of the agent's grants (12-byte window updates with the
  // stream's ID) that wakes the writer.
  threads.emplace_back([&, in = edge_w] {
    const double c0 = ThreadCPU();
    ReadGrants(in, edge_side, send_window, streams);
    add_cpu(cpu.edge, c0);
  });

  // The agent: one reader of the frames, each body read straight into its
  // stream's ring and granted back once half the window is consumed, at once
  // (never after the service's writes, a loop's turn or a batch), ...
  threads.emplace_back([&, in = agent_r] {
    const double c0 = ThreadCPU();
    std::vector<uint64_t> consumed(streams, 0);  // since the last grant
    for (;;) {
      uint8_t hdr[kHeader];
      ssize_t h = ::recv(in, hdr, sizeof hdr, MSG_WAITALL);
      if (h != static_cast<ssize_t>(sizeof hdr)) break;
      const uint32_t id = GetU32(hdr + 4);
      uint32_t body_left = GetU32(hdr + 8);
      if (id >= static_cast<uint32_t>(streams)) break;
      bool ok = true;
      while (body_left > 0 && ok) {
        char* p = nullptr;
        std::size_t room = down[id]->Reserve(&p);
        ssize_t n = room == 0 ? 0 : ::recv(in, p, std::min<std::size_t>(room, body_left), 0);
        if (n <= 0) {
          ok = false;
          break;
        }
        down[id]->Commit(static_cast<std::size_t>(n));
        body_left -= static_cast<uint32_t>(n);
        consumed[id] += static_cast<uint64_t>(n);
        if (window != 0 && consumed[id] >= window / 2) {
          uint8_t g[kHeader] = {0, 1};  // a window update (type 1)
          PutU32(g + 4, id);
          PutU32(g + 8, static_cast<uint32_t>(consumed[id]));
          consumed[id] = 0;
          if (!WriteAll(in, g, sizeof g)) ok = false;
        }
      }
      if (!ok) break;
    }
    for (auto& r : down) r->Close();
    ::shutdown(in, SHUT_WR);  // the edge's grant reader sees the end
    add_cpu(cpu.agent, c0);
  });
  // ... and a writer to each local service.
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i, out = c3[i].first] {
      const double c0 = ThreadCPU();
      std::unique_lock lk(agent_side.mu);
      for (;;) {
        if (down[i]->DoneLocked()) break;
        const char* p = nullptr;
        std::size_t k = down[i]->PeekLocked(&p, kAhead);
        if (k == 0) {
          agent_side.cv.wait(lk);
          continue;
        }
        lk.unlock();
        bool ok = WriteAll(out, p, k);
        lk.lock();
        if (!ok) break;
        down[i]->ConsumeLocked(k);
      }
      lk.unlock();
      down[i]->Close();  // a failed write: the reader stops waiting for room
      ::shutdown(out, SHUT_WR);
      add_cpu(cpu.agent, c0);
    });
  }

  return ch.Measure(secs);
}

// The same chain with the rule, its bytes moved by splice through a pipe per
// stream and side instead of read into memory and written out again: the
// kernel hands the pages on, so each relay copies nothing. What the chain
// reaches so says how much of the plain relays' cost is their copies.
struct PipeAhead {
  int r = -1, w = -1;
  std::size_t used = 0;  // bytes in the pipe, under its side's mutex
  bool closed = false;
};

// Moves n bytes from in to out (one of them a pipe); false on failure.
bool SpliceAll(int in, int out, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::splice(in, nullptr, out, nullptr, n, SPLICE_F_MOVE);
    if (k <= 0) return false;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

Result RunSpliced(double secs, uint32_t window, int streams) {
  Chain ch(streams);
  auto& c1 = ch.c1;
  auto& c3 = ch.c3;
  auto& cpu = ch.cpu;
  const int edge_w = ch.edge_w, agent_r = ch.agent_r;
  auto add_cpu = [&ch](double& to, double c0) { ch.AddCPU(to, c0); };
  Side edge_side, agent_side;
  std::vector<PipeAhead> up(streams), down(streams);
  for (auto* v : {&up, &down}) {
    for (auto& p : *v) {
      int fds[2];
      if (::pipe(fds) != 0) Die("pipe");
      ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kAhead));  // else the default: less ahead
      p.r = fds[0];
      p.w = fds[1];
    }
  }
  std::vector<uint64_t> send_window(streams, window);  // edge_side.mu
  auto& threads = ch.threads;
  // Room in a pipe for up to max more bytes, waiting while it is full.
  auto room = [](Side& side, PipeAhead& p, std::size_t max) {
    std::unique_lock lk(side.mu);
    side.cv.wait(lk, [&] { return p.used < kAhead || p.closed; });
    return p.closed ? std::size_t{0} : std::min(kAhead - p.used, max);
  };
  auto commit = [](Side& side, PipeAhead& p, std::size_t n) {
    std::lock_guard lk(side.mu);
    p.used += n;
    side.cv.notify_all();
  };
  auto close_ahead = [](Side& side, PipeAhead& p) {
    std::lock_guard lk(side.mu);
    p.closed = true;
    side.cv.notify_all();
  };
  ch.StartVisitors();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i, fd = c1[i].second] {
      const double c0 = ThreadCPU();
      for (;;) {
        std::size_t n = room(edge_side, up[i], kChunk);
        if (n == 0) break;
        ssize_t k = ::splice(fd, nullptr, up[i].w, nullptr, n, SPLICE_F_MOVE);
        if (k <= 0) break;
        commit(edge_side, up[i], static_cast<std::size_t>(k));
      }
      close_ahead(edge_side, up[i]);
      add_cpu(cpu.edge, c0);
    });
  }
  threads.emplace_back([&, out = edge_w] {
    const double c0 = ThreadCPU();
    std::unique_lock lk(edge_side.mu);
    int next = 0;
    for (;;) {
      int pick = -1, done = 0;
      for (int j = 0; j < streams && pick < 0; ++j) {
        const int i = (next + j) % streams;
        if (up[i].closed && up[i].used == 0) ++done;
        if (up[i].used > 0 && send_window[i] > 0) pick = i;
      }
      if (pick < 0) {
        if (done == streams) break;
        edge_side.cv.wait(lk);
        continue;
      }
      next = (pick + 1) % streams;
      std::size_t k = std::min<uint64_t>({up[pick].used, send_window[pick], 256 * 1024});
      send_window[pick] -= k;
      lk.unlock();
      uint8_t hdr[kHeader] = {};
      PutU32(hdr + 4, static_cast<uint32_t>(pick));
      PutU32(hdr + 8, static_cast<uint32_t>(k));
      bool ok = ::send(out, hdr, sizeof hdr, MSG_NOSIGNAL | MSG_MORE) == sizeof hdr &&
                SpliceAll(up[pick].r, out, k);
      lk.lock();
      if (!ok) break;
      up[pick].used -= k;
      edge_side.cv.notify_all();
    }
    lk.unlock();
    ::shutdown(out, SHUT_WR);
    add_cpu(cpu.edge, c0);
  });
  threads.emplace_back([&, in = edge_w] {
    const double c0 = ThreadCPU();
    ReadGrants(in, edge_side, send_window, streams);
    add_cpu(cpu.edge, c0);
  });
  threads.emplace_back([&, in = agent_r] {
    const double c0 = ThreadCPU();
    std::vector<uint64_t> consumed(streams, 0);
    for (;;) {
      uint8_t hdr[kHeader];
      ssize_t h = ::recv(in, hdr, sizeof hdr, MSG_WAITALL);
      if (h != static_cast<ssize_t>(sizeof hdr)) break;
      const uint32_t id = GetU32(hdr + 4);
      uint32_t body_left = GetU32(hdr + 8);
      if (id >= static_cast<uint32_t>(streams)) break;
      bool ok = true;
      while (body_left > 0 && ok) {
        std::size_t n = room(agent_side, down[id], body_left);
        ssize_t k = n == 0 ? 0 : ::splice(in, nullptr, down[id].w, nullptr, n, SPLICE_F_MOVE);
        if (k <= 0) {
          ok = false;
          break;
        }
        commit(agent_side, down[id], static_cast<std::size_t>(k));
        body_left -= static_cast<uint32_t>(k);
        consumed[id] += static_cast<uint64_t>(k);
        if (consumed[id] >= window / 2) {
          uint8_t g[kHeader] = {0, 1};
          PutU32(g + 4, id);
          PutU32(g + 8, static_cast<uint32_t>(consumed[id]));
          consumed[id] = 0;
          if (!WriteAll(in, g, sizeof g)) ok = false;
        }
      }
      if (!ok) break;
    }
    for (auto& p : down) close_ahead(agent_side, p);
    ::shutdown(in, SHUT_WR);
    add_cpu(cpu.agent, c0);
  });
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i, out = c3[i].first] {
      const double c0 = ThreadCPU();
      std::unique_lock lk(agent_side.mu);
      for (;;) {
        if (down[i].closed && down[i].used == 0) break;
        std::size_t k = down[i].used;
        if (k == 0) {
          agent_side.cv.wait(lk);
          continue;
        }
        lk.unlock();
        bool ok = SpliceAll(down[i].r, out, k);
        lk.lock();
        if (!ok) break;
        down[i].used -= k;
        agent_side.cv.notify_all();
      }
      down[i].closed = true;  // a failed write: the reader stops waiting for room
      agent_side.cv.notify_all();
      lk.unlock();
      ::shutdown(out, SHUT_WR);
      add_cpu(cpu.agent, c0);
    });
  }
  Result r = ch.Measure(secs);
  for (auto* v : {&up, &down}) {
    for (auto& p : *v) {
      ::close(p.r);
      ::close(p.w);
    }
  }
  return r;
}

// The median round trip of a 12-byte message between two threads over a
// loopback TCP connection, each side in a blocking read, for about secs.
double RoundTripSeconds(double secs) {
  auto [a, b] = Pair();
  std::thread echo([fd = b] {
    uint8_t m[kHeader];
    for (;;) {
      if (::recv(fd, m, sizeof m, MSG_WAITALL) != static_cast<ssize_t>(sizeof m)) break;
      if (!WriteAll(fd, m, sizeof m)) break;
    }
  });
  std::vector<double> rtts;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  uint8_t m[kHeader] = {0, 1};
  while (std::chrono::steady_clock::now() < end && rtts.size() < 1000000) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!WriteAll(a, m, sizeof m)) break;
    if (::recv(a, m, sizeof m, MSG_WAITALL) != static_cast<ssize_t>(sizeof m)) break;
    rtts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ::shutdown(a, SHUT_WR);
  echo.join();
  ::close(a);
  ::close(b);
  if (rtts.empty()) return 0;
  std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
  return rtts[rtts.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::strtod(argv[1], nullptr) : 2.0;
  const unsigned long window = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 262144;
  const long streams = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1;
  if (secs <= 0 || window < 2 * kHeader || window > (1ul << 30) || streams < 1 ||
      streams > kMaxStreams) {
    std::fprintf(stderr, "usage: window_ceiling [seconds > 0] [window bytes] [streams 1-16]\n");
    return 2;
  }
  const double rtt = RoundTripSeconds(std::min(secs, 1.0));
  const double bound = rtt > 0 ? static_cast<double>(window) / (2 * rtt) * 8 / 1e9 * streams : 0;
  Result w = Run(secs, static_cast<uint32_t>(window), static_cast<int>(streams));
  Result u = Run(secs, 0, static_cast<int>(streams));
  Result z = RunSpliced(secs, static_cast<uint32_t>(window), static_cast<int>(streams));
  std::printf(
      "%ld stream%s, window %lu bytes: rule bound W/(2T): %.2f Gbit/s (grant round trip T %.1f "
      "us); plain relays under the rule: %.2f Gbit/s (CPU per GB: edge %.3f s, agent %.3f s); "
      "no window: %.2f Gbit/s (edge %.3f s, agent %.3f s); spliced relays under the rule: "
      "%.2f Gbit/s (edge %.3f s, agent %.3f s)\n",
      streams, streams == 1 ? "" : "s", window, bound, rtt * 1e6, w.gbit, w.edge_cpu_gb,
      w.agent_cpu_gb, u.gbit, u.edge_cpu_gb, u.agent_cpu_gb, z.gbit, z.edge_cpu_gb,
      z.agent_cpu_gb);
  return 0;
}
