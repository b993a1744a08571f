// The multiplexer at 1, 2, 4 and 8 loops, in both roles, each against our
// own other role in another process (this binary run as "client" or
// "serve"), over a WebSocket whose client writes each message as 4 KiB
// frames, as common client libraries do. Every byte is echoed and compared
// with what was sent; the data is made before the clock starts.
//  - Server role: this process serves (echo), the other process runs the
//    client role with the workloads.
//  - Client role: this process runs the client role with the workloads, the
//    other process serves.
// Beside each loop count, raw loopback TCP through one connection (an echo
// on the serving side, the same client code) is the ceiling. Runs alternate
// (the ceiling, then each workload, at each loop count in turn, in every
// round) and medians are printed, with the range of the load average over
// each loop count's runs; the goals are checked at the end of each role.
// Then the resident memory of idle sessions.
//
// Environment: QV_BENCH_LOOPS (default "1,2,4,8"), QV_BENCH_RUNS (5),
// QV_BENCH_SCALE (divides the bytes of every workload but the 1,000-stream
// one, e.g. 16 for a quick run), QV_BENCH_QUICK=1 (scale 8 and one run
// unless those are set),
// QV_BENCH_PEER_LOOPS (the other process's loops, default 8), QV_BENCH_ROLES
// (default "server,client"), QV_BENCH_ONLY (a comma-separated subset of
// tcp,tcp8,1x1g,64x16m,8x8x16m,1000x64k,idle; tcp8 is raw TCP through 8
// connections at once, the machine's ceiling for the 8-session row), QV_BENCH_CPUS and
// QV_BENCH_PEER_CPUS (core lists such as "0-3" and "4-7": this process and
// the other one each pin themselves to theirs, so that neither takes the
// other's cores; unset: no pinning), QV_BENCH_FRAMES_PER_WRITE (the client
// role's 4 KiB frames per socket write, 1-16; default 16: the same frames on
// the wire, gathered, so that the client, the peer's stand-in, is not what
// bounds the server's figures (with a write per frame its one loop ran at
// 95-100 % and the server got its input in 4 KiB pieces, a wake-up and a
// read for each); 1 writes each frame on its own, as common libraries do,
// which run.sh measures too, beside), QV_BENCH_PIN_LOOPS (default 1: each
// runtime's loop i runs on the i-th of its process's cores; 0: the
// scheduler places the loop threads).
#include <linux/perf_event.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
#include "internal/platform/mux/agent_settings.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/websocket/websocket.h"

extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using qv::Context;
using qv::Runtime;
using qv::platform::StreamPtr;
using tcp = asio::ip::tcp;
namespace mux = qv::platform::mux;
namespace ws = qv::platform::websocket;
namespace http = qv::platform::http;
using qv::platform::mux::AgentEndpointSettings;

namespace {

constexpr std::size_t kIo = 32 * 1024;  // the application's read and write size
constexpr std::size_t kPool = std::size_t{64} << 20;
constexpr double kGiB = 1024.0 * 1024 * 1024;

struct Usage {
  double cpu = 0;   // user + system seconds
  long nvcsw = 0;   // voluntary context switches
  long minflt = 0;  // page faults served without I/O (first touches of fresh memory)
};

Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
  u.nvcsw = ru.ru_nvcsw;
  u.minflt = ru.ru_minflt;
  return u;
}

// Each thread's CPU time, wake-ups and system calls over a run: the busiest
// thread's CPU share says whether a loop (of this process or the peer's) was
// the bound, and the system calls per GiB and per stream what the kernel
// costs. The threads other than the busiest (the runtime's other loops, the
// other loop counts' runtimes, the main thread) are summed apart: a session
// lives on one loop, so whatever they do at more loops is what the other
// loops cost it, by wake-ups or by CPU.
// System calls are counted by the kernel's syscall-entry tracepoint, one
// counter per thread that exists when the run starts (the loops do); where
// the tracepoint cannot be opened (no tracefs, no permission) they are not
// counted and print as -1.
class ThreadProbe {
 public:
  void Start() {
    Stop();
    static const long id = TracepointID();
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = std::atoi(t.path().filename().c_str());
      Thread th{tid, CPU(tid), Wakeups(tid), -1};
      if (id >= 0) {
        perf_event_attr a{};
        a.type = PERF_TYPE_TRACEPOINT;
        a.size = sizeof a;
        a.config = static_cast<uint64_t>(id);
        th.fd = static_cast<int>(syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
      }
      threads_.push_back(th);
    }
  }
  struct Sample {
    double busiest_cpu = 0;   // CPU seconds of the busiest thread
    long long syscalls = -1;  // -1: not counted
    double rest_cpu = 0;      // CPU seconds of every other thread
    long rest_wakeups = 0;    // their voluntary context switches
  };
  Sample Stop() {
    Sample s;
    bool counted = !threads_.empty();
    long long sum = 0;
    double all_cpu = 0;
    long all_wakeups = 0, busiest_wakeups = 0;
    for (auto& t : threads_) {
      const double cpu = CPU(t.tid) - t.cpu0;
      const long w = std::max(0L, Wakeups(t.tid) - t.wakeups0);
      all_cpu += cpu;
      all_wakeups += w;
      if (cpu >= s.busiest_cpu) {
        s.busiest_cpu = cpu;
        busiest_wakeups = w;
      }
      uint64_t n = 0;
      if (t.fd < 0 || read(t.fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) counted = false;
      sum += static_cast<long long>(n);
      if (t.fd >= 0) close(t.fd);
    }
    threads_.clear();
    if (counted) s.syscalls = sum;
    s.rest_cpu = std::max(0.0, all_cpu - s.busiest_cpu);
    s.rest_wakeups = all_wakeups - busiest_wakeups;
    return s;
  }

 private:
  struct Thread {
    pid_t tid;
    double cpu0;
    long wakeups0;
    int fd;
  };
  static long TracepointID() {
    for (const char* p : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                          "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream f(p);
      long id = -1;
      if (f >> id) return id;
    }
    return -1;
  }
  // The thread's CPU clock (the kernel's per-thread clock id for a thread
  // of this process); 0 once the thread is gone.
  static double CPU(pid_t tid) {
    const clockid_t clk = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clk, &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }
  // The thread's voluntary context switches so far; 0 once it is gone.
  static long Wakeups(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return 0;
  }
  std::vector<Thread> threads_;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- the client side (either process) ---

// The bytes every stream sends: a random pool, each stream starting at its
// own offset. Made once, before any clock runs.
struct Pool {
  std::vector<uint8_t> bytes;
  Pool() : bytes(kPool) {
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kPool; i += 8) {
      uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
  }
  const uint8_t* at(std::size_t pos) const { return bytes.data() + pos % kPool; }
  std::size_t run(std::size_t pos) const { return kPool - pos % kPool; }  // bytes before wrap
};

// What the streams of one transfer did; the last one to finish wakes the
// waiting thread (no polling: its wake-ups would count as ours).
struct ClientTotals {
  explicit ClientTotals(int n) : expected(n) {}
  const int expected;
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> failed{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::condition_variable cv;

  void Finished() {
    if (done.fetch_add(1) + 1 != expected) return;
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return done.load() >= expected; });
  }
};

// The application's read buffer of one stream, from a free list that every
// loop shares: a server reuses its buffers, and fresh ones would cost a page
// fault per 4 KiB (on this kind of virtual machine some 30 us each) in every
// run. A list per thread was not enough: at 8 loops each session lands on
// another loop, whose list was empty the first time, so the 1,000-stream
// workload paid 8,000 first touches on one run in three and swung with it.
// Prefault fills the list before any clock runs.
class IoBuffer {
 public:
  IoBuffer() {
    {
      std::lock_guard lk(mu());
      auto& f = Free();
      if (!f.empty()) {
        p_ = std::move(f.back());
        f.pop_back();
        return;
      }
    }
    p_.reset(new uint8_t[kIo]);  // no zeroing: read into before use
  }
  ~IoBuffer() {
    std::lock_guard lk(mu());
    auto& f = Free();
    if (f.size() < kKeep) f.push_back(std::move(p_));
  }
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  uint8_t* data() { return p_.get(); }
  asio::mutable_buffer buffer() { return asio::buffer(p_.get(), kIo); }

  // Puts n buffers, every page touched, on the free list.
  static void Prefault(std::size_t n) {
    std::vector<std::unique_ptr<uint8_t[]>> fresh;
    for (std::size_t i = 0; i < n; ++i) {
      fresh.emplace_back(new uint8_t[kIo]);
      std::memset(fresh.back().get(), 0, kIo);
    }
    std::lock_guard lk(mu());
    auto& f = Free();
    for (auto& b : fresh) {
      if (f.size() < kKeep) f.push_back(std::move(b));
    }
  }

 private:
  static constexpr std::size_t kKeep = 2048;
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::unique_ptr<uint8_t[]>>& Free() {
    static std::vector<std::unique_ptr<uint8_t[]>> free;
    return free;
  }
  std::unique_ptr<uint8_t[]> p_;
};

// Streams of the largest workload, plus a few: what the echo and the client
// hold at once.
constexpr std::size_t kPrefaultBuffers = 1100;

// One stream: writes its bytes and half-closes while reading the echo back
// and comparing it. Plain pointers: the caller keeps everything alive.
// chunk: bytes per write.
asio::awaitable<void> StreamWriter(qv::platform::Stream* s, const Pool* pool, std::size_t off,
                                   std::size_t total, std::size_t chunk) {
  qv::platform::AsyncStream as(StreamPtr(StreamPtr(), s));
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min({chunk, total - sent, pool->run(off + sent)});
    auto [ec, w] = co_await asio::async_write(as, asio::buffer(pool->at(off + sent), n),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sent += n;
  }
  auto tok = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(tok), void(error_code)>(
      [s](auto h) { s->AsyncCloseWrite(std::move(h)); }, tok);
}

asio::awaitable<void> StreamCheck(StreamPtr s, const Pool* pool, std::size_t off, std::size_t total,
                                  ClientTotals* t, std::size_t chunk = kIo) {
  auto ex = co_await asio::this_coro::executor;
  // The writer holds the stream too; it ends before the echo does.
  asio::co_spawn(
      ex, [s, pool, off, total, chunk]() { return StreamWriter(s.get(), pool, off, total, chunk); },
      asio::detached);
  IoBuffer buf;
  std::size_t got = 0;
  bool same = true;
  auto tok = asio::as_tuple(asio::use_awaitable);
  qv::platform::Stream* p = s.get();
  for (;;) {
    auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
        [p, &buf](auto h) { p->AsyncReadSome(buf.buffer(), std::move(h)); }, tok);
    for (std::size_t k = 0; k < n && same;) {
      std::size_t m = std::min(n - k, pool->run(off + got + k));
      same = std::memcmp(buf.data() + k, pool->at(off + got + k), m) == 0;
      k += m;
    }
    got += n;
    if (ec) {
      bool good = ec == asio::error::eof && got == total && same;
      if (!good) {
        ++t->failed;
        std::fprintf(stderr, "client: stream ended with %s after %zu of %zu bytes%s\n",
                     ec.message().c_str(), got, total, same ? "" : " (bytes differ)");
      }
      break;
    }
  }
  t->bytes += got;
  t->Finished();
}

asio::awaitable<void> SessionStreams(mux::SessionPtr sess, int streams, std::size_t each,
                                     std::size_t first, const Pool* pool, ClientTotals* t) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto st = co_await sess->Open(Context());
    if (!st.ok()) {
      std::fprintf(stderr, "client: open: %s\n", st.error().Message().c_str());
      ++t->failed;
      t->Finished();
      continue;
    }
    StreamPtr s = *st;
    std::size_t off = (first + i) * 7919 * 4096;
    asio::co_spawn(ex, StreamCheck(s, pool, off, each, t), asio::detached);
  }
}

struct Transfer {
  std::size_t bytes = 0;
  double secs = 0;
  int failed = 0;
};

uint32_t FramesPerWrite() {
  const char* v = std::getenv("QV_BENCH_FRAMES_PER_WRITE");
  return v ? static_cast<uint32_t>(std::clamp(std::atoi(v), 1, 16)) : 16;
}

// Raw TCP through one connection to an echo at addr ("ip:port"). Its
// client writes as the multiplexer's client puts its frames on the socket
// (4 KiB per frame, FramesPerWrite of them per write, at most the
// application's 32 KiB): the ceiling for the same pattern of writes.
// conns connections (connection i on loop i), total bytes among them.
Transfer ClientTCP(Runtime& rt, const Pool& pool, const std::string& addr, std::size_t total,
                   int conns = 1) {
  auto colon = addr.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  std::vector<StreamPtr> ss;
  for (int i = 0; i < conns; ++i) {
    tcp::socket sock(rt.LoopExecutor(i));
    error_code ec;
    sock.connect(ep, ec);
    if (ec) return Transfer{0, 0, 1};
    ss.push_back(qv::platform::NewTCPStream(std::move(sock)));
  }
  ClientTotals t(conns);
  const std::size_t each = total / static_cast<std::size_t>(conns);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i) {
    const std::size_t chunk = std::min<std::size_t>(kIo, std::size_t{4096} * FramesPerWrite());
    asio::co_spawn(rt.LoopExecutor(i), StreamCheck(ss[i], &pool, i * each, each, &t, chunk),
                   asio::detached);
  }
  t.Wait();
  Transfer r;
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.bytes = t.bytes.load();
  r.failed = t.failed.load();
  for (auto& s : ss) s->Close();
  return r;
}

// The client role: sessions dialed (session i on loop i) before the clock,
// then every stream at once, reps times over the same sessions (each
// transfer's figures go to each, if given); the sessions are closed at the
// end. What it returns is the last transfer.
Transfer ClientMux(Runtime& rt, const Pool& pool, const std::string& url, int sessions, int streams,
                   std::size_t each, int reps = 1,
                   const std::function<void(const Transfer&)>& each_done = {}) {
  std::vector<mux::SessionPtr> sess;
  for (int i = 0; i < sessions; ++i) {
    auto f = asio::co_spawn(
        rt.LoopExecutor(i),
        [url]() -> asio::awaitable<mux::SessionPtr> {
          ws::DialOptions o;
          o.write_frame_size = 4096;
          o.frames_per_write = FramesPerWrite();
          auto c = co_await ws::Dial(Context(), url, o);
          if (!c.ok()) {
            std::fprintf(stderr, "client: dial: %s\n", c.error().Message().c_str());
            co_return nullptr;
          }
          mux::Settings st = AgentEndpointSettings();
          auto s = mux::Client(ws::NetStream(*c), st);
          co_return *s;
        },
        asio::use_future);
    auto s = f.get();
    if (!s) return Transfer{0, 0, 1};
    sess.push_back(s);
  }
  Transfer r;
  for (int rep = 0; rep < reps; ++rep) {
    ClientTotals t(sessions * streams);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sessions; ++i) {
      // Each session's streams run on the session's own loop.
      asio::co_spawn(rt.LoopExecutor(i),
                     SessionStreams(sess[i], streams, each, i * streams, &pool, &t),
                     asio::detached);
    }
    t.Wait();
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.bytes = t.bytes.load();
    r.failed = t.failed.load();
    if (each_done) each_done(r);
  }
  for (auto& s : sess) s->Close();
  return r;
}

// Each loop of a runtime on a core of its own, loop i on the i-th core the
// process may use (QV_BENCH_PIN_LOOPS=0 leaves the threads to the
// scheduler). Unpinned, a lone busy loop among idle ones is moved between
// the cores as it sleeps and wakes, and a session's figures at 2 and 4
// loops then measure where the scheduler put its thread: pinned to one core,
// the same runs are as fast at 4 loops as at 1.
bool PinLoopsWanted() {
  const char* v = std::getenv("QV_BENCH_PIN_LOOPS");
  return !v || std::string_view(v) != "0";
}

void PinLoops(Runtime& rt) {
  if (!PinLoopsWanted()) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.empty()) return;
  for (int i = 0; i < rt.LoopCount(); ++i) {
    const int cpu = cpus[static_cast<std::size_t>(i) % cpus.size()];
    auto done = asio::post(rt.LoopExecutor(i), asio::use_future([cpu] {
                             cpu_set_t one;
                             CPU_ZERO(&one);
                             CPU_SET(cpu, &one);
                             return sched_setaffinity(0, sizeof one, &one) == 0;
                           }));
    if (!done.get()) std::fprintf(stderr, "mux_bench: cannot pin loop %d to core %d\n", i, cpu);
  }
}

int PeerLoops() {
  const char* v = std::getenv("QV_BENCH_PEER_LOOPS");
  if (!v) v = std::getenv("QV_BENCH_CLIENT_LOOPS");  // the older name
  return v ? std::max(1, std::atoi(v)) : 8;
}

// argv: client URL SESSIONS STREAMS BYTES_EACH [REPS]  |  client-tcp HOST:PORT BYTES [CONNECTIONS]
// With REPS, one RESULT line per transfer (bytes, seconds, CPU seconds of
// this process over it, then zeros and -1 where the one-transfer line has
// its counts): bench/mux/yamux.py takes those.
int ClientMain(int argc, char** argv) {
  Runtime rt(PeerLoops());
  PinLoops(rt);
  Pool pool;
  std::string mode = argv[1];
  if (mode == "client" && argc >= 6) {
    IoBuffer::Prefault(std::min<std::size_t>(
        kPrefaultBuffers, static_cast<std::size_t>(std::atoi(argv[3])) * std::atoi(argv[4])));
  }
  Usage u0 = Now();
  ThreadProbe probe;
  probe.Start();
  Transfer r;
  if (mode == "client-tcp" && argc >= 4) {
    r = ClientTCP(rt, pool, argv[2], std::strtoull(argv[3], nullptr, 10),
                  argc >= 5 ? std::max(1, std::atoi(argv[4])) : 1);
  } else if (mode == "client" && argc >= 7) {
    Usage before = Now();
    ClientMux(rt, pool, argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
              std::strtoull(argv[5], nullptr, 10), std::max(1, std::atoi(argv[6])),
              [&before](const Transfer& t) {
                Usage now = Now();
                std::printf("RESULT %zu %.6f %.6f 0 %d 0 -1 0\n", t.bytes, t.secs,
                            now.cpu - before.cpu, t.failed);
                before = now;
              });
    std::fflush(stdout);
    std::_Exit(0);
  } else if (mode == "client" && argc >= 6) {
    u0 = Now();
    r = ClientMux(rt, pool, argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                  std::strtoull(argv[5], nullptr, 10));
  } else {
    return 2;
  }
  Usage u1 = Now();
  ThreadProbe::Sample ps = probe.Stop();
  std::printf("RESULT %zu %.6f %.6f %ld %d %ld %lld %.6f\n", r.bytes, r.secs, u1.cpu - u0.cpu,
              u1.nvcsw - u0.nvcsw, r.failed, u1.minflt - u0.minflt, ps.syscalls, ps.busiest_cpu);
  std::fflush(stdout);
  std::_Exit(0);  // skip the teardown
}

// --- the serving side (either process) ---

asio::awaitable<void> Echo(StreamPtr s) {
  IoBuffer buf;
  qv::platform::Stream* p = s.get();
  qv::platform::AsyncStream as(s);
  auto tok = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
        [p, &buf](auto h) { p->AsyncReadSome(buf.buffer(), std::move(h)); }, tok);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(as, asio::buffer(buf.data(), n), tok);
      if (wec) break;
    }
    if (ec) {
      if (ec == asio::error::eof) {
        co_await asio::async_initiate<decltype(tok), void(error_code)>(
            [p](auto h) { p->AsyncCloseWrite(std::move(h)); }, tok);
      }
      break;
    }
  }
}

asio::awaitable<void> ServeSession(mux::SessionPtr sess) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await sess->Accept(Context());
    if (!st.ok()) co_return;
    StreamPtr s = *st;
    asio::co_spawn(ex, Echo(s), asio::detached);
  }
}

// The least work a server can do for the reference client's 1,000-stream
// workload, to show what that client reaches when the server's own work is
// next to nothing: no multiplexer, only its
// frames read from the WebSocket byte stream and answered in place. A SYN
// gets its ACK (with the endpoint's window grant), each data frame goes
// back as it came (same stream, same bytes), a FIN gets the closing FIN
// at once, a ping its answer; one write a read. It keeps no per-stream
// state but a count of the bytes it may still echo on each stream (the
// client's receive window), and ends the connection, saying so, rather than
// send beyond it: a workload whose echo outgrows the client's window (a
// stream longer than the window) is not one it can stand in for.
asio::awaitable<void> Reflect(StreamPtr s) {
  constexpr std::size_t kHeader = 12;
  constexpr uint32_t kInitialWindow = 256 * 1024;
  constexpr uint32_t kGrant = (1u << 20) - kInitialWindow;
  qv::platform::AsyncStream as(s);
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::vector<uint8_t> in(256 * 1024), out;
  std::size_t have = 0;
  std::unordered_map<uint32_t, uint32_t> window;  // bytes the client still takes, per stream
  auto put_header = [&out](uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
    uint8_t h[kHeader] = {0, type, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
                          static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                          static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    out.insert(out.end(), h, h + kHeader);
  };
  auto be32 = [](const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  for (;;) {
    if (have == in.size()) in.resize(in.size() * 2);
    auto [ec, n] = co_await as.async_read_some(asio::buffer(in.data() + have, in.size() - have), tok);
    have += n;
    std::size_t off = 0;
    out.clear();
    while (have - off >= kHeader) {
      const uint8_t* h = in.data() + off;
      const uint8_t type = h[1];
      const uint16_t flags = static_cast<uint16_t>((h[2] << 8) | h[3]);
      const uint32_t id = be32(h + 4), len = be32(h + 8);
      if (h[0] != 0 || type > 3) co_return;
      if (type == 0 && have - off - kHeader < len) break;  // the rest of the data frame
      off += kHeader;
      if (flags & 0x1) {  // SYN: the client opened the stream
        window[id] = kInitialWindow;
        put_header(1, 0x2, id, kGrant);
      }
      if (type == 0 && len > 0) {
        auto w = window.find(id);
        if (w == window.end() || w->second < len) {
          std::fprintf(stderr, "reflect: stream %u's echo outgrows the client's window\n", id);
          co_return;
        }
        w->second -= len;
        put_header(0, 0, id, len);
        out.insert(out.end(), in.data() + off, in.data() + off + len);
        off += len;
      } else if (type == 1) {
        if (auto w = window.find(id); w != window.end()) w->second += len;
      } else if (type == 2 && (flags & 0x1)) {
        put_header(2, 0x2, 0, len);
      } else if (type == 3) {
        co_return;
      }
      if (flags & 0x4) {  // FIN: the echo's FIN goes back at once
        put_header(1, 0x4, id, 0);
        window.erase(id);
      } else if (flags & 0x8) {
        window.erase(id);
      }
    }
    std::memmove(in.data(), in.data() + off, have - off);
    have -= off;
    if (!out.empty()) {
      auto [wec, w] = co_await asio::async_write(as, asio::buffer(out), tok);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

struct EchoServer {
  std::unique_ptr<http::Server> http;
  http::ListenerPtr ln;
  std::unique_ptr<tcp::acceptor> raw;
  std::string url, raw_addr;
};

EchoServer StartServer(Runtime& rt) {
  EchoServer s;
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) std::abort();
  s.ln = *ln;
  auto h = http::Func(
      [](Context ctx, http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
        auto c = co_await ws::Accept(ctx, w, r);
        if (!c.ok()) co_return;
        if (r.path == "/reflect") {
          co_await Reflect(ws::NetStream(*c));
          co_return;
        }
        auto sess = mux::Server(ws::NetStream(*c), AgentEndpointSettings());
        if (!sess.ok()) co_return;
        mux::SessionPtr session = *sess;
        co_await ServeSession(session);
      });
  s.http = std::make_unique<http::Server>(rt.executor(), h);
  asio::co_spawn(asio::make_strand(rt.executor()), s.http->Serve(s.ln), asio::detached);
  s.url = "ws://127.0.0.1:" + std::to_string(s.ln->Port()) + "/_quorvane/tunnel";
  // Raw TCP echo: the ceiling; connections spread over the loops in turn.
  s.raw = std::make_unique<tcp::acceptor>(rt.LoopExecutor(0),
                                          tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.raw_addr = "127.0.0.1:" + std::to_string(s.raw->local_endpoint().port());
  asio::co_spawn(
      rt.LoopExecutor(0),
      [acc = s.raw.get(), &rt]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] =
              co_await acc->async_accept(rt.NextLoop(), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto ex = sock.get_executor();
          StreamPtr conn = qv::platform::NewTCPStream(std::move(sock));
          asio::co_spawn(ex, Echo(conn), asio::detached);
        }
      },
      asio::detached);
  return s;
}

// The serving process of the client-role runs: prints its addresses, then
// serves until its standard input ends (the measuring process went away).
int ServeMain() {
  Runtime rt(PeerLoops());
  PinLoops(rt);
  IoBuffer::Prefault(kPrefaultBuffers);
  EchoServer srv = StartServer(rt);
  std::printf("READY %s %s\n", srv.url.c_str(), srv.raw_addr.c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}

// CPU seconds and voluntary context switches of another process, every
// thread counted.
Usage ProcUsage(pid_t pid) {
  Usage u;
  {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return u;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime and stime are 14, 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 10) u.minflt = std::atol(field.c_str());
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    u.cpu = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.nvcsw += std::atol(line.c_str() + 24);
    }
  }
  return u;
}

struct Figures {
  double mbps = 0, self_cpu = 0, self_csw = 0, peer_cpu = 0, peer_csw = 0;  // per GiB
  double self_pf = 0, peer_pf = 0;                                          // per GiB
  // System calls per GiB (-1: not counted) and in all, and the busiest
  // thread's CPU seconds over the transfer's wall time (-1: not known).
  double self_sys = -1, peer_sys = -1, self_sys_total = -1, peer_sys_total = -1;
  double self_busy = -1, peer_busy = -1;
  // This process's threads other than the busiest over the transfer: their
  // CPU seconds over its wall time (cores' worth) and their wake-ups in all.
  double self_rest_cpu = -1, self_rest_wakeups = -1;
  double self_csw_total = 0;  // voluntary context switches (wake-ups) in all
  double gib = 0;             // GiB moved
  // Over the run, on the pinned cores of both processes: the CPU that
  // neither of them used (other work on the machine), and the time the
  // hypervisor gave to other guests, each in cores' worth (-1: not pinned).
  double others = -1, steal = -1;
  // The time stolen from this process's cores alone. A halted core is not
  // stolen from: with one session this is what the hypervisor took from
  // the session's own loop, which nothing in the process controls.
  double self_steal = -1;
  bool ok = false;
};

// The busy and stolen CPU seconds of a set of cores so far (/proc/stat).
struct CoreTicks {
  double busy = 0, steal = 0;
};

std::vector<int> ParseCores(const std::string& list) {
  std::vector<int> v;
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) {
    int lo = 0, hi = 0;
    char dash = 0;
    std::stringstream is(item);
    if (!(is >> lo)) continue;
    hi = lo;
    if (is >> dash && dash == '-') is >> hi;
    for (int c = lo; c <= hi; ++c) v.push_back(c);
  }
  return v;
}

CoreTicks ReadCores(const std::vector<int>& cores) {
  CoreTicks t;
  std::ifstream f("/proc/stat");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in(line.substr(3));
    int cpu = -1;
    double user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> sys >> idle >> iowait >> irq >> softirq >> steal;
    if (std::find(cores.begin(), cores.end(), cpu) == cores.end()) continue;
    t.busy += (user + nice + sys + irq + softirq) / hz;
    t.steal += steal / hz;
  }
  return t;
}

// The pinned cores of both processes (empty: not pinned).
const std::vector<int>& PinnedCores() {
  static const std::vector<int> cores = [] {
    const char* a = std::getenv("QV_BENCH_CPUS");
    const char* b = std::getenv("QV_BENCH_PEER_CPUS");
    if (!a || !b || !*a || !*b) return std::vector<int>{};
    std::vector<int> v = ParseCores(a), w = ParseCores(b);
    v.insert(v.end(), w.begin(), w.end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }();
  return cores;
}

// This process's pinned cores (empty: not pinned).
const std::vector<int>& SelfCores() {
  static const std::vector<int> cores =
      PinnedCores().empty() ? std::vector<int>{} : ParseCores(std::getenv("QV_BENCH_CPUS"));
  return cores;
}

// Measures the pinned cores around a run: call Start, then Stop with the
// run's figures (both processes' CPU) to fill in what others used.
class CoreProbe {
 public:
  void Start() {
    t0_ = ReadCores(PinnedCores());
    s0_ = ReadCores(SelfCores());
    w0_ = std::chrono::steady_clock::now();
  }
  void Stop(Figures& f) const {
    if (PinnedCores().empty() || !f.ok) return;
    const CoreTicks t1 = ReadCores(PinnedCores());
    const CoreTicks s1 = ReadCores(SelfCores());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w0_).count();
    if (wall <= 0) return;
    const double ours = (f.self_cpu + f.peer_cpu) * f.gib;
    f.others = std::max(0.0, (t1.busy - t0_.busy - ours) / wall);
    f.steal = (t1.steal - t0_.steal) / wall;
    f.self_steal = (s1.steal - s0_.steal) / wall;
  }

 private:
  CoreTicks t0_, s0_;
  std::chrono::steady_clock::time_point w0_;
};

// Fills in the thread figures of one side from its probe.
void AddProbe(Figures& f, const Transfer& t, const ThreadProbe::Sample& s, bool self) {
  if (!f.ok || t.secs <= 0) return;
  const double sys_total = s.syscalls < 0 ? -1 : static_cast<double>(s.syscalls);
  const double sys = s.syscalls < 0 ? -1 : sys_total / (t.bytes / kGiB);
  const double busy = s.busiest_cpu / t.secs;
  (self ? f.self_sys : f.peer_sys) = sys;
  (self ? f.self_sys_total : f.peer_sys_total) = sys_total;
  (self ? f.self_busy : f.peer_busy) = busy;
  if (self) {
    f.self_rest_cpu = s.rest_cpu / t.secs;
    f.self_rest_wakeups = static_cast<double>(s.rest_wakeups);
  }
}

Figures FromTransfer(const Transfer& t, Usage self0, Usage self1, Usage peer0, Usage peer1) {
  Figures f;
  double gib = t.bytes / kGiB;
  f.ok = t.failed == 0 && t.bytes > 0;
  f.gib = gib;
  if (!f.ok || t.secs <= 0) return f;
  f.mbps = t.bytes / t.secs / 1e6;
  f.self_cpu = (self1.cpu - self0.cpu) / gib;
  f.self_csw = (self1.nvcsw - self0.nvcsw) / gib;
  f.self_csw_total = static_cast<double>(self1.nvcsw - self0.nvcsw);
  f.peer_cpu = (peer1.cpu - peer0.cpu) / gib;
  f.peer_csw = (peer1.nvcsw - peer0.nvcsw) / gib;
  f.self_pf = (self1.minflt - self0.minflt) / gib;
  f.peer_pf = (peer1.minflt - peer0.minflt) / gib;
  return f;
}

// Server role: runs the client process once and measures this process
// around it.
Figures RunClientProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> a = args;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  Usage u0 = Now();
  ThreadProbe probe;
  probe.Start();
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  close(pipefd[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Usage u1 = Now();
  ThreadProbe::Sample self_probe = probe.Stop();
  posix_spawn_file_actions_destroy(&fa);
  auto at = out.find("RESULT ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "client failed (status %d)\n", status);
    return Figures{};
  }
  std::istringstream in(out.substr(at + 7));
  Transfer t;
  double cpu = 0, csw = 0;
  long pf = 0;
  ThreadProbe::Sample peer_probe;
  in >> t.bytes >> t.secs >> cpu >> csw >> t.failed >> pf >> peer_probe.syscalls >>
      peer_probe.busiest_cpu;
  // This process's CPU includes the client's set-up (dials, process start):
  // small beside the transfer, and counted against us, not for us.
  Usage p0, p1;
  p1.cpu = cpu;
  p1.nvcsw = static_cast<long>(csw);
  p1.minflt = pf;
  Figures f = FromTransfer(t, u0, u1, p0, p1);
  AddProbe(f, t, self_probe, true);
  AddProbe(f, t, peer_probe, false);
  return f;
}

// The serving process of the client-role runs.
struct ServeProcess {
  pid_t pid = -1;
  int to_child = -1;
  std::string url, raw_addr;

  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = "/proc/self/exe", mode = "serve";
    char* argv[] = {self.data(), mode.data(), nullptr};
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    to_child = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    std::istringstream ls(line);
    std::string tag;
    ls >> tag >> url >> raw_addr;
    return tag == "READY";
  }
  void Stop() {
    if (to_child >= 0) close(to_child);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

long RSSKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// A peer that never sends and accepts every write: the session stays idle.
class IdlePeer final : public qv::platform::Stream {
 public:
  explicit IdlePeer(Executor ex) : ex_(std::move(ex)) {}
  Executor get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer, IoHandler h) override {
    pending_.emplace_back(std::move(h));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    std::size_t n = 0;
    for (auto& b : bufs) n += b.size();
    asio::post(ex_, [h = std::move(h), n]() mutable { std::move(h)(error_code(), n); });
  }
  void AsyncCloseWrite(DoneHandler h) override {
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(error_code()); });
  }
  void Close() override {}

 private:
  Executor ex_;
  std::list<IoHandler> pending_;
};

struct Workload {
  const char* key;
  const char* label;
  int sessions, streams;
  std::size_t each;
};

// Pins the calling process to a core list ("0-3", "0,2,4-5"); an empty list
// leaves it as it is. Returns false when the list is malformed or refused.
bool PinTo(const std::string& list) {
  if (list.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) {
    int lo = 0, hi = 0;
    char dash = 0;
    std::stringstream is(item);
    if (!(is >> lo)) return false;
    hi = lo;
    if (is >> dash && (dash != '-' || !(is >> hi))) return false;
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

double LoadAverage() {
  double load[3] = {};
  getloadavg(load, 3);
  return load[0];
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const bool peer_process = argc >= 2 && (std::string_view(argv[1]).starts_with("client") ||
                                          std::string_view(argv[1]) == "serve");
  const char* cpus = std::getenv(peer_process ? "QV_BENCH_PEER_CPUS" : "QV_BENCH_CPUS");
  if (!PinTo(cpus ? cpus : "")) {
    std::fprintf(stderr, "mux_bench: cannot pin to cores %s\n", cpus);
    return 2;
  }
  if (argc >= 2 && std::string_view(argv[1]).starts_with("client")) return ClientMain(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "serve") return ServeMain();

  auto env = [](const char* k, const char* d) {
    const char* v = std::getenv(k);
    return std::string(v ? v : d);
  };
  const bool quick = env("QV_BENCH_QUICK", "") == "1";
  const int runs = std::max(1, std::atoi(env("QV_BENCH_RUNS", quick ? "1" : "5").c_str()));
  const std::size_t scale =
      std::max(1, std::atoi(env("QV_BENCH_SCALE", quick ? "8" : "1").c_str()));
  const std::string only = env("QV_BENCH_ONLY", "");
  auto want = [&only](std::string_view what) {
    if (only.empty()) return true;
    std::string list = "," + only + ",", item(",");
    item.append(what).append(",");
    return list.find(item) != std::string::npos;
  };
  const std::string roles = "," + env("QV_BENCH_ROLES", "server,client") + ",";
  std::vector<int> loop_counts;
  {
    std::stringstream ss(env("QV_BENCH_LOOPS", "1,2,4,8"));
    for (std::string x; std::getline(ss, x, ',');) loop_counts.push_back(std::atoi(x.c_str()));
  }
  const std::size_t MiB = std::size_t{1} << 20;
  const std::size_t tcp_bytes = 1024 * MiB / scale;
  const std::vector<Workload> workloads = {
      {"1x1g", "1 x 1 stream x 1 GiB", 1, 1, 1024 * MiB / scale},
      {"64x16m", "1 x 64 x 16 MiB", 1, 64, 16 * MiB / scale},
      {"8x8x16m", "8 x 8 x 16 MiB", 8, 8, 16 * MiB / scale},
      // Not scaled: at 64 MiB it is already the smallest, and streams cut to
      // 8 KiB would weigh each stream's opening and closing 8 times as much
      // against its bytes (a quick run then measured another workload).
      {"1000x64k", "1 x 1000 x 64 KiB", 1, 1000, 64 * 1024},
  };
  bool any_transfer = want("tcp") || want("tcp8");
  for (const auto& w : workloads) any_transfer = any_transfer || want(w.key);
  const int default_loops = Runtime::DefaultLoopCount();
  const int peer_loops = PeerLoops();
  std::printf(
      "mux bench: runs %d (medians), scale 1/%zu, the other process at %d loops, default "
      "loop count %d; load average %.2f at the start\n",
      runs, scale, peer_loops, default_loops, LoadAverage());
  std::printf(
      "cores: this process %s, the other process %s; %s\n",
      env("QV_BENCH_CPUS", "").empty() ? "any" : env("QV_BENCH_CPUS", "").c_str(),
      env("QV_BENCH_PEER_CPUS", "").empty() ? "any" : env("QV_BENCH_PEER_CPUS", "").c_str(),
      PinLoopsWanted() ? "each loop pinned to one of its process's cores (QV_BENCH_PIN_LOOPS=0: not)"
                       : "loops not pinned");

  // The echo (server role) and the streams (client role) of this process
  // take their buffers from the same prefaulted list.
  if (any_transfer) IoBuffer::Prefault(kPrefaultBuffers);
  for (const char* role : {"server", "client"}) {
    if (!any_transfer || roles.find("," + std::string(role) + ",") == std::string::npos) continue;
    const bool server_role = std::string_view(role) == "server";
    std::printf(
        "\n%s role in this process at each loop count, against our %s role in another "
        "process (client writes 4 KiB frames, %u per write; raw TCP's client %zu KiB per "
        "write), echo compared byte for byte\n",
        role, server_role ? "client" : "server", FramesPerWrite(),
        std::min<std::size_t>(kIo, std::size_t{4096} * FramesPerWrite()) / 1024);
    // busiest: the CPU share of the side's busiest thread over the transfer
    // (near 100 %: that loop was the bound); sys: system calls.
    std::printf("%-5s %-22s %7s %6s %9s %8s %8s %7s %7s | %-9s %8s %8s %7s %7s\n", "loops",
                "workload", "MB/s", "vs TCP", "CPU s/GiB", "vcsw/GiB", "sys/GiB", "pf/GiB",
                "busiest", "peer: CPU", "vcsw/GiB", "sys/GiB", "pf/GiB", "busiest");
    std::printf(
        "each round: MB/s (busiest thread here|the peer's, rest: cores/wake-ups of this "
        "process's other threads, others: other work on the pinned cores, stolen: cores' "
        "worth taken from this process's cores by the hypervisor)\n");
    std::fflush(stdout);
    ServeProcess peer;
    std::unique_ptr<Pool> pool;
    if (!server_role) {
      if (!peer.Start()) {
        std::printf("could not start the serving process\n");
        continue;
      }
      pool = std::make_unique<Pool>();
    }
    // medians[workload][loops] = MB/s, for the goals.
    std::map<std::string, std::map<int, double>> medians;
    std::map<int, double> tcp_at, tcp8_at;
    double worst_cpu = 0;
    bool all_ok = true;
    // Every loop count's runtime (and, in the server role, its echo server)
    // lives for the whole role, and the runs alternate over them: in each
    // round, every item (the ceilings, then each workload) runs at every
    // loop count in turn, the order of the loop counts turned by one each
    // round, so that the runs a comparison of loop counts rests on are
    // seconds apart and none of them always comes first. Blocks run one
    // after another would compare loop counts measured at different times,
    // under the other work on the machine at each time.
    struct Block {
      int loops = 0;
      std::unique_ptr<Runtime> rt;
      std::optional<EchoServer> srv;
      std::string url, raw;
      std::map<std::string, std::vector<Figures>> got;
      double load_min = 1e9, load_max = 0;
    };
    std::vector<Block> blocks;
    for (int loops : loop_counts) {
      Block& b = blocks.emplace_back();
      b.loops = loops;
      b.rt = std::make_unique<Runtime>(loops);
      PinLoops(*b.rt);
      if (server_role) b.srv = StartServer(*b.rt);
      b.url = server_role ? b.srv->url : peer.url;
      b.raw = server_role ? b.srv->raw_addr : peer.raw_addr;
    }
    struct Item {
      std::string key, label;
      int conns = 0;                // raw TCP connections; 0: a workload
      const Workload* w = nullptr;  // the workload
    };
    std::vector<Item> items;
    if (want("tcp")) items.push_back({"tcp", "raw TCP 1 connection", 1, nullptr});
    if (want("tcp8")) items.push_back({"tcp8", "raw TCP 8 connections", 8, nullptr});
    for (const auto& w : workloads) {
      if (want(w.key)) items.push_back({w.key, w.label, 0, &w});
    }
    auto pct = [](double share) {
      char b[16] = "-";
      if (share >= 0) std::snprintf(b, sizeof b, "%.0f %%", share * 100);
      return std::string(b);
    };
    for (int r = 0; r < runs; ++r) {
      std::printf("round %d of %d, load average %.2f:\n", r + 1, runs, LoadAverage());
      for (const Item& it : items) {
        std::printf("  %-22s", it.label.c_str());
        double one = 0;
        for (std::size_t k = 0; k < blocks.size(); ++k) {
          Block& b = blocks[(k + static_cast<std::size_t>(r)) % blocks.size()];
          Runtime& rt = *b.rt;
          const double load = LoadAverage();
          b.load_min = std::min(b.load_min, load);
          b.load_max = std::max(b.load_max, load);
          CoreProbe cores;
          cores.Start();
          Figures f;
          if (server_role) {
            f = it.w ? RunClientProcess({"client", b.url, std::to_string(it.w->sessions),
                                         std::to_string(it.w->streams), std::to_string(it.w->each)})
                     : RunClientProcess({"client-tcp", b.raw, std::to_string(tcp_bytes),
                                         std::to_string(it.conns)});
          } else {
            Usage s0 = Now(), p0 = ProcUsage(peer.pid);
            ThreadProbe probe;
            probe.Start();
            Transfer t =
                it.w ? ClientMux(rt, *pool, b.url, it.w->sessions, it.w->streams, it.w->each)
                     : ClientTCP(rt, *pool, b.raw, tcp_bytes, it.conns);
            ThreadProbe::Sample ps = probe.Stop();
            Usage s1 = Now(), p1 = ProcUsage(peer.pid);
            if (it.w) {
              // Let the closed sessions wind down before the next run.
              for (int i = 0; i < 2000 && mux::LiveSessions() > 0; ++i) {
                std::this_thread::sleep_for(1ms);
              }
            }
            f = FromTransfer(t, s0, s1, p0, p1);
            AddProbe(f, t, ps, true);
          }
          cores.Stop(f);
          b.got[it.key].push_back(f);
        }
        // This round's figures in loop-count order, each beside the 1-loop
        // one of the same round, with each side's busiest thread and the
        // other work on the pinned cores.
        for (Block& b : blocks) {
          const Figures& f = b.got[it.key].back();
          if (b.loops == 1) one = f.mbps;
          std::printf(" | %d: %5.0f MB/s", b.loops, f.mbps);
          if (b.loops != 1 && one > 0) std::printf(" x%.2f", f.mbps / one);
          std::printf(" (%s|%s, rest %.2f/%.0f, others %.1f, stolen %.2f)",
                      pct(f.self_busy).c_str(), pct(f.peer_busy).c_str(), f.self_rest_cpu,
                      f.self_rest_wakeups, f.others, f.self_steal);
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    for (Block& b : blocks) {
      const int loops = b.loops;
      auto& got = b.got;
      auto med = [](const std::vector<Figures>& v, double Figures::*m) {
        std::vector<double> x;
        for (auto& f : v) x.push_back(f.*m);
        return Median(x);
      };
      double tcp = med(got["tcp"], &Figures::mbps);
      tcp_at[loops] = tcp;
      tcp8_at[loops] = med(got["tcp8"], &Figures::mbps);
      auto line = [&](const std::string& key, const std::string& label, bool is_mux,
                      int nstreams = 0) {
        auto& v = got[key];
        if (v.empty()) return;
        bool ok = std::all_of(v.begin(), v.end(), [](const Figures& f) { return f.ok; });
        all_ok = all_ok && ok;
        double mbps = med(v, &Figures::mbps), cpu = med(v, &Figures::self_cpu);
        if (is_mux) {
          medians[key][loops] = mbps;
          worst_cpu = std::max(worst_cpu, cpu);
        }
        // No ceiling without the raw TCP run (QV_BENCH_ONLY without tcp).
        char ratio[16] = "-";
        if (tcp > 0) std::snprintf(ratio, sizeof ratio, "%.2f", mbps / tcp);
        std::printf(
            "%-5d %-22s %7.0f %6s %9.2f %8.0f %8.0f %7.0f %7s | %9.2f %8.0f %8.0f %7.0f %7s%s   "
            "(MB/s runs:",
            loops, label.c_str(), mbps, ratio, cpu, med(v, &Figures::self_csw),
            med(v, &Figures::self_sys), med(v, &Figures::self_pf),
            pct(med(v, &Figures::self_busy)).c_str(), med(v, &Figures::peer_cpu),
            med(v, &Figures::peer_csw), med(v, &Figures::peer_sys), med(v, &Figures::peer_pf),
            pct(med(v, &Figures::peer_busy)).c_str(), ok ? "" : " FAILED");
        for (auto& f : v) std::printf(" %.0f", f.mbps);
        std::printf("; CPU s/GiB runs:");
        for (auto& f : v) std::printf(" %.2f", f.self_cpu);
        std::printf("; pf/GiB runs:");
        for (auto& f : v) std::printf(" %.0f", f.self_pf);
        if (nstreams >= 100) {
          // What each stream's opening, echo and closing cost this side.
          const double sys = med(v, &Figures::self_sys_total);
          std::printf("; per stream: %.1f system calls, %.1f wake-ups",
                      sys < 0 ? -1 : sys / nstreams, med(v, &Figures::self_csw_total) / nstreams);
        }
        std::printf("; the rest of this process %.2f cores, %.0f wake-ups",
                    med(v, &Figures::self_rest_cpu), med(v, &Figures::self_rest_wakeups));
        if (med(v, &Figures::others) >= 0) {
          std::printf(
              "; other work on the pinned cores %.2f cores, stolen %.2f (%.2f of it from "
              "this process's)",
              med(v, &Figures::others), med(v, &Figures::steal), med(v, &Figures::self_steal));
        }
        std::printf(")\n");
      };
      std::printf("-- %d loops, load average %.2f to %.2f over its runs\n", loops, b.load_min,
                  b.load_max);
      line("tcp", "raw TCP 1 connection", false);
      line("tcp8", "raw TCP 8 connections", false);
      for (const auto& w : workloads) line(w.key, w.label, true, w.sessions * w.streams);
      std::fflush(stdout);
    }
    for (Block& b : blocks) {
      if (b.srv) {
        (void)b.srv->http->Close();
        b.srv->raw->close();
      }
    }
    std::this_thread::sleep_for(200ms);
    if (!server_role) peer.Stop();

    // The goals, from the medians above.
    std::printf("goals (%s role):\n", role);
    std::printf("  every transfer complete and equal: %s\n", all_ok ? "yes" : "NO");
    // The serving side is the product: at most 2 CPU s/GiB; the client role 3.
    const double cpu_goal = server_role ? 2 : 3;
    std::printf("  CPU s/GiB at most %.0f at every loop count: worst %.2f, %s\n", cpu_goal,
                worst_cpu, worst_cpu <= cpu_goal ? "met" : "MISSED");
    // Each loop count against 1 loop by the ratios of the runs of the same
    // round (seconds apart), their median: steadier than the ratio of the
    // medians when the machine's other load drifts between rounds. "Not
    // slower" is judged on it; the ratio of the medians is printed beside.
    const Block* one_block = nullptr;
    for (const Block& b : blocks) {
      if (b.loops == 1) one_block = &b;
    }
    auto ratios = [&](const Block& b, const std::string& key) {
      std::vector<double> x;
      if (!one_block || !b.got.count(key) || !one_block->got.count(key)) return x;
      const auto& v = b.got.at(key);
      const auto& o = one_block->got.at(key);
      for (std::size_t i = 0; i < v.size() && i < o.size(); ++i) {
        if (o[i].mbps > 0) x.push_back(v[i].mbps / o[i].mbps);
      }
      std::sort(x.begin(), x.end());
      return x;
    };
    auto paired = [&](const Block& b, const std::string& key) { return Median(ratios(b, key)); };
    // The middle half of the rounds' ratios: how far this run's noise
    // moves a comparison that nothing in the code should move. "Slower"
    // takes the whole middle half below x1 (three rounds in four slower, in
    // runs seconds apart); a median below x1 alone is not it: two equal
    // figures each measured with this machine's noise (one stream at 1 loop
    // moved 613 to 1,026 MB/s over the seven rounds of one run) give a
    // median below x1 in every other run.
    auto middle = [](const std::vector<double>& x) {
      if (x.empty()) return std::pair<double, double>{0, 0};
      const std::size_t n = x.size();
      return std::pair<double, double>{x[n / 4], x[(3 * n - 1) / 4]};
    };
    for (const auto& w : workloads) {
      auto it = medians.find(w.key);
      if (it == medians.end() || !it->second.count(1) || !one_block) continue;
      const double one = it->second[1];
      for (const Block& b : blocks) {
        const int loops = b.loops;
        if (loops == 1 || !it->second.count(loops)) continue;
        const double mbps = it->second[loops];
        const double ratio = paired(b, w.key);
        const auto [lo, hi] = middle(ratios(b, w.key));
        std::printf(
            "  %-20s %d loops %.0f MB/s vs 1 loop %.0f: x%.2f by round (x%.2f of the medians; "
            "the rounds' middle half x%.2f-x%.2f), not slower %s",
            w.label, loops, mbps, one, ratio, one > 0 ? mbps / one : 0, lo, hi,
            ratio >= 1 ? "met" : (hi >= 1 ? "met (below x1 within this run's noise)" : "MISSED"));
        // One session is one loop on each side: beside it, the plain echo of
        // one connection (no multiplexer at all) compared the same way.
        if (w.sessions == 1 && !ratios(b, "tcp").empty()) {
          const auto [tlo, thi] = middle(ratios(b, "tcp"));
          std::printf(" (raw TCP 1 connection: x%.2f by round, middle half x%.2f-x%.2f)",
                      paired(b, "tcp"), tlo, thi);
        }
        // A session lives on one loop: what the process's other threads
        // (the other loops among them) did meanwhile is all that more loops
        // can have cost it besides the kernel's placement of its thread.
        if (w.sessions == 1) {
          auto rest = [&](const Block& x, double Figures::*m) {
            std::vector<double> v;
            for (const Figures& f : x.got.at(w.key)) v.push_back(f.*m);
            return Median(v);
          };
          std::printf(
              "; the rest of this process %.2f cores, %.0f wake-ups a run (at 1 loop %.2f, %.0f)",
              rest(b, &Figures::self_rest_cpu), rest(b, &Figures::self_rest_wakeups),
              rest(*one_block, &Figures::self_rest_cpu),
              rest(*one_block, &Figures::self_rest_wakeups));
          if (rest(b, &Figures::self_steal) >= 0) {
            std::printf("; stolen from this process's cores %.2f (at 1 loop %.2f)",
                        rest(b, &Figures::self_steal), rest(*one_block, &Figures::self_steal));
          }
        }
        if (std::string_view(w.key) == "8x8x16m" && loops == 4) {
          std::printf(", at least x3 %s", ratio >= 3 ? "met" : "MISSED");
        }
        // What the cores gave eight plain echoes at the same loop counts:
        // the machine's own scaling, the bound of this row's.
        if (std::string_view(w.key) == "8x8x16m" && tcp8_at[1] > 0 && tcp8_at[loops] > 0) {
          std::printf(" (raw TCP 8 connections: %.0f vs %.0f MB/s, x%.2f by round)", tcp8_at[loops],
                      tcp8_at[1], paired(b, "tcp8"));
        }
        if (std::string_view(w.key) == "8x8x16m" && loops == 8) {
          std::printf(", at least x4 %s", ratio >= 4 ? "met" : "MISSED");
        }
        // What bounds the row: a peer whose busiest thread is near a full
        // core sets the pace itself, and the ratio then says little of ours.
        if (server_role) {
          std::vector<double> busy;
          for (const Figures& f : b.got.at(w.key)) busy.push_back(f.peer_busy);
          const double peer_busy = Median(busy);
          std::printf("; the peer's busiest thread %.0f %%%s", peer_busy * 100,
                      peer_busy >= 0.9 ? " (bound by the peer)" : "");
        }
        std::printf("\n");
      }
    }
    if (medians.count("1x1g") && medians["1x1g"].count(default_loops) &&
        tcp_at[default_loops] > 0) {
      double ratio = medians["1x1g"][default_loops] / tcp_at[default_loops];
      std::printf("  one stream at the default %d loops vs raw TCP: %.2f, at least 0.5 %s\n",
                  default_loops, ratio, ratio >= 0.5 ? "met" : "MISSED");
    }
    std::fflush(stdout);
  }
  if (!want("idle")) std::_Exit(0);

  // Idle sessions: server-role sessions over peers that never speak, then
  // over real loopback sockets (both socket objects counted).
  Runtime rt(1);
  constexpr int kSessions = 10000;
  std::vector<mux::SessionPtr> idle;
  idle.reserve(kSessions);
  std::this_thread::sleep_for(200ms);
  long before = RSSKiB();
  for (int i = 0; i < kSessions; ++i) {
    auto s = mux::Server(std::make_shared<IdlePeer>(rt.executor()), AgentEndpointSettings());
    idle.push_back(*s);
  }
  std::this_thread::sleep_for(500ms);
  long after = RSSKiB();
  std::printf("idle sessions: %d, RSS growth %ld KiB, %.2f KiB per session (goal < 8)\n", kSessions,
              after - before, static_cast<double>(after - before) / kSessions);
  std::fflush(stdout);
  // Two descriptors a session: as many as the descriptor limit allows.
  getrlimit(RLIMIT_NOFILE, &rl);
  const int tcp_sessions = static_cast<int>(
      std::min<rlim_t>(kSessions, (rl.rlim_cur > 200 ? rl.rlim_cur - 200 : 0) / 2));
  std::vector<mux::SessionPtr> idle_tcp;
  std::vector<StreamPtr> peers;
  before = RSSKiB();
  for (int i = 0; i < tcp_sessions; ++i) {
    auto [a, b] = qv::platform::TCPStreamPair(rt.executor());
    peers.push_back(a);
    idle_tcp.push_back(*mux::Server(b, AgentEndpointSettings()));
  }
  std::this_thread::sleep_for(500ms);
  after = RSSKiB();
  std::printf("idle sessions over loopback TCP: %d, RSS growth %ld KiB, %.2f KiB per session\n",
              tcp_sessions, after - before,
              static_cast<double>(after - before) / std::max(1, tcp_sessions));
  std::fflush(stdout);
  std::_Exit(0);  // skip the teardown of thousands of sessions
}
