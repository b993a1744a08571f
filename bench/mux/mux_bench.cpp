// The multiplexer's server role at 1, 2, 4 and 8 loops against a client in
// another process (this binary run as "client"), which speaks our client
// role over a WebSocket whose messages it writes as 4 KiB frames, as common
// client libraries do. Every byte is echoed and compared with what was sent;
// the data is made before the clock starts. Beside each loop count, raw
// loopback TCP through one connection (an echo in this process, the same
// client process) is the ceiling; runs alternate and medians are printed.
// Then the resident memory of idle sessions.
//
// Environment: QV_BENCH_LOOPS (default "1,2,4,8"), QV_BENCH_RUNS (3),
// QV_BENCH_SCALE (divides every workload's bytes, e.g. 16 for a quick run),
// QV_BENCH_CLIENT_LOOPS (the client's loops, default 8), QV_BENCH_ONLY
// (a comma-separated subset of tcp,1x1g,64x16m,8x8x16m,1000x64k,idle).
#include <spawn.h>
#include <sys/resource.h>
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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
#include "internal/platform/mux/edge_settings_test.h"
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
using qv::platform::mux::muxtest::EdgeSettings;

namespace {

constexpr std::size_t kIo = 32 * 1024;  // the application's read and write size
constexpr std::size_t kPool = std::size_t{64} << 20;
constexpr double kGiB = 1024.0 * 1024 * 1024;

struct Usage {
  double cpu = 0;  // user + system seconds
  long nvcsw = 0;  // voluntary context switches
};

Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u;
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
  u.nvcsw = ru.ru_nvcsw;
  return u;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- the client process ---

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

struct ClientTotals {
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> ok{0}, failed{0}, done{0};
};

// One stream: writes its bytes and half-closes while reading the echo back
// and comparing it. Plain pointers: the caller keeps everything alive.
asio::awaitable<void> StreamWriter(qv::platform::Stream* s, const Pool* pool, std::size_t off,
                                   std::size_t total) {
  qv::platform::AsyncStream as(StreamPtr(StreamPtr(), s));
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min({kIo, total - sent, pool->run(off + sent)});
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
                                  ClientTotals* t) {
  auto ex = co_await asio::this_coro::executor;
  // The writer holds the stream too; it ends before the echo does.
  asio::co_spawn(ex, [s, pool, off, total]() { return StreamWriter(s.get(), pool, off, total); },
                 asio::detached);
  std::vector<uint8_t> buf(kIo);
  std::size_t got = 0;
  bool same = true;
  auto tok = asio::as_tuple(asio::use_awaitable);
  qv::platform::Stream* p = s.get();
  for (;;) {
    auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
        [p, &buf](auto h) { p->AsyncReadSome(asio::buffer(buf), std::move(h)); }, tok);
    for (std::size_t k = 0; k < n && same;) {
      std::size_t m = std::min(n - k, pool->run(off + got + k));
      same = std::memcmp(buf.data() + k, pool->at(off + got + k), m) == 0;
      k += m;
    }
    got += n;
    if (ec) {
      bool good = ec == asio::error::eof && got == total && same;
      if (good) {
        ++t->ok;
      } else {
        ++t->failed;
        std::fprintf(stderr, "client: stream ended with %s after %zu of %zu bytes%s\n",
                     ec.message().c_str(), got, total, same ? "" : " (bytes differ)");
      }
      break;
    }
  }
  t->bytes += got;
  ++t->done;
}

asio::awaitable<void> SessionStreams(mux::SessionPtr sess, int streams, std::size_t each,
                                     std::size_t first, const Pool* pool, ClientTotals* t) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto st = co_await sess->Open(Context());
    if (!st.ok()) {
      std::fprintf(stderr, "client: open: %s\n", st.error().Message().c_str());
      ++t->failed;
      ++t->done;
      continue;
    }
    StreamPtr s = *st;
    std::size_t off = (first + i) * 7919 * 4096;
    asio::co_spawn(ex, StreamCheck(s, pool, off, each, t), asio::detached);
  }
}

// argv: client URL SESSIONS STREAMS BYTES_EACH  |  client-tcp HOST:PORT BYTES
int ClientMain(int argc, char** argv) {
  const char* cl = std::getenv("QV_BENCH_CLIENT_LOOPS");
  Runtime rt(cl ? std::max(1, std::atoi(cl)) : 8);
  Pool pool;
  std::string mode = argv[1];
  if (mode == "client-tcp" && argc >= 4) {
    std::string addr = argv[2];
    std::size_t total = std::strtoull(argv[3], nullptr, 10);
    auto colon = addr.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    tcp::socket sock(rt.LoopExecutor(0));
    sock.connect(ep);
    StreamPtr s = qv::platform::NewTCPStream(std::move(sock));
    ClientTotals t;
    Usage u0 = Now();
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(rt.LoopExecutor(0), StreamCheck(s, &pool, 0, total, &t), asio::detached);
    while (t.done.load() < 1) std::this_thread::sleep_for(1ms);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Usage u1 = Now();
    std::printf("RESULT %zu %.6f %.6f %ld %d\n", t.bytes.load(), secs, u1.cpu - u0.cpu,
                u1.nvcsw - u0.nvcsw, t.failed.load());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (argc < 6) return 2;
  std::string url = argv[2];
  int sessions = std::atoi(argv[3]);
  int streams = std::atoi(argv[4]);
  std::size_t each = std::strtoull(argv[5], nullptr, 10);
  std::vector<mux::SessionPtr> sess;
  for (int i = 0; i < sessions; ++i) {
    auto f = asio::co_spawn(
        rt.NextLoop(),
        [url]() -> asio::awaitable<mux::SessionPtr> {
          ws::DialOptions o;
          o.write_frame_size = 4096;
          auto c = co_await ws::Dial(Context(), url, o);
          if (!c.ok()) {
            std::fprintf(stderr, "client: dial: %s\n", c.error().Message().c_str());
            co_return nullptr;
          }
          mux::Settings st = EdgeSettings();
          auto s = mux::Client(ws::NetStream(*c), st);
          co_return *s;
        },
        asio::use_future);
    auto s = f.get();
    if (!s) return 1;
    sess.push_back(s);
  }
  ClientTotals t;
  Usage u0 = Now();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < sessions; ++i) {
    // Each session's streams run on the session's own loop.
    asio::co_spawn(rt.LoopExecutor(i), SessionStreams(sess[i], streams, each, i * streams, &pool, &t),
                   asio::detached);
  }
  while (t.done.load() < sessions * streams) std::this_thread::sleep_for(1ms);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Usage u1 = Now();
  std::printf("RESULT %zu %.6f %.6f %ld %d\n", t.bytes.load(), secs, u1.cpu - u0.cpu,
              u1.nvcsw - u0.nvcsw, t.failed.load());
  std::fflush(stdout);
  std::_Exit(0);  // skip the teardown
}

// --- the server process ---

asio::awaitable<void> Echo(StreamPtr s) {
  std::vector<char> buf(kIo);
  qv::platform::Stream* p = s.get();
  qv::platform::AsyncStream as(s);
  auto tok = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
        [p, &buf](auto h) { p->AsyncReadSome(asio::buffer(buf), std::move(h)); }, tok);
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
  auto h = http::Func([](Context ctx, http::Request& r,
                         http::ResponseWriter& w) -> asio::awaitable<void> {
    auto c = co_await ws::Accept(ctx, w, r);
    if (!c.ok()) co_return;
    auto sess = mux::Server(ws::NetStream(*c), EdgeSettings());
    if (!sess.ok()) co_return;
    mux::SessionPtr session = *sess;
    co_await ServeSession(session);
  });
  s.http = std::make_unique<http::Server>(rt.executor(), h);
  asio::co_spawn(asio::make_strand(rt.executor()), s.http->Serve(s.ln), asio::detached);
  s.url = "ws://127.0.0.1:" + std::to_string(s.ln->Port()) + "/_quorvane/tunnel";
  // Raw TCP echo: the ceiling, one connection.
  s.raw = std::make_unique<tcp::acceptor>(rt.LoopExecutor(0),
                                          tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.raw_addr = "127.0.0.1:" + std::to_string(s.raw->local_endpoint().port());
  asio::co_spawn(
      rt.LoopExecutor(0),
      [acc = s.raw.get()]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          StreamPtr conn = qv::platform::NewTCPStream(std::move(sock));
          asio::co_spawn(acc->get_executor(), Echo(conn), asio::detached);
        }
      },
      asio::detached);
  return s;
}

struct Figures {
  double mbps = 0, srv_cpu = 0, srv_csw = 0, cli_cpu = 0, cli_csw = 0;  // per GiB
  bool ok = false;
};

// Runs the client process once and measures this process around it.
Figures RunClient(const std::vector<std::string>& args) {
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
  posix_spawn_file_actions_destroy(&fa);
  Figures f;
  auto at = out.find("RESULT ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "client failed (status %d)\n", status);
    return f;
  }
  std::istringstream in(out.substr(at + 7));
  double bytes = 0, secs = 0, cpu = 0, csw = 0;
  int failed = 0;
  in >> bytes >> secs >> cpu >> csw >> failed;
  double gib = bytes / kGiB;
  f.ok = failed == 0 && bytes > 0;
  f.mbps = bytes / secs / 1e6;
  // The server's CPU includes the client's set-up (dials, process start):
  // small beside the transfer, and counted against us, not for us.
  f.srv_cpu = (u1.cpu - u0.cpu) / gib;
  f.srv_csw = (u1.nvcsw - u0.nvcsw) / gib;
  f.cli_cpu = cpu / gib;
  f.cli_csw = csw / gib;
  return f;
}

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
  const char* name;
  int sessions, streams;
  std::size_t each;
};

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (argc >= 2 && std::string_view(argv[1]).starts_with("client")) return ClientMain(argc, argv);

  auto env = [](const char* k, const char* d) {
    const char* v = std::getenv(k);
    return std::string(v ? v : d);
  };
  const int runs = std::max(1, std::atoi(env("QV_BENCH_RUNS", "3").c_str()));
  const std::size_t scale = std::max(1, std::atoi(env("QV_BENCH_SCALE", "1").c_str()));
  const std::string only = env("QV_BENCH_ONLY", "");
  auto want = [&only](std::string_view what) {
    if (only.empty()) return true;
    return ("," + only + ",").find("," + std::string(what) + ",") != std::string::npos;
  };
  std::vector<int> loop_counts;
  {
    std::stringstream ss(env("QV_BENCH_LOOPS", "1,2,4,8"));
    for (std::string x; std::getline(ss, x, ',');) loop_counts.push_back(std::atoi(x.c_str()));
  }
  const std::size_t MiB = std::size_t{1} << 20;
  const std::vector<Workload> workloads = {
      {"1x1g", 1, 1, 1024 * MiB / scale},
      {"64x16m", 1, 64, 16 * MiB / scale},
      {"8x8x16m", 8, 8, 16 * MiB / scale},
      {"1000x64k", 1, 1000, std::max<std::size_t>(64 * 1024 / scale, 4096)},
  };
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("mux bench: server role in this process, client role in another (4 KiB frames), "
              "echo compared byte for byte; runs %d, scale 1/%zu; load average %.2f %.2f %.2f\n",
              runs, scale, load[0], load[1], load[2]);
  std::printf("%-5s %-22s %9s %7s %12s %12s %12s %12s\n", "loops", "workload", "MB/s", "vs TCP",
              "srv CPU s/GiB", "srv vcsw/GiB", "cli CPU s/GiB", "cli vcsw/GiB");
  std::fflush(stdout);
  for (int loops : loop_counts) {
    if (!want("tcp") && !want("1x1g") && !want("64x16m") && !want("8x8x16m") &&
        !want("1000x64k"))
      break;
    Runtime rt(loops);
    EchoServer srv = StartServer(rt);
    std::map<std::string, std::vector<Figures>> got;
    for (int r = 0; r < runs; ++r) {
      // Alternating: the ceiling, then every workload, in each round.
      got["tcp"].push_back(RunClient({"client-tcp", srv.raw_addr, std::to_string(1024 * MiB / scale)}));
      for (const auto& w : workloads) {
        if (!want(w.name)) continue;
        got[w.name].push_back(RunClient({"client", srv.url, std::to_string(w.sessions),
                                         std::to_string(w.streams), std::to_string(w.each)}));
      }
    }
    auto med = [](const std::vector<Figures>& v, double Figures::*m) {
      std::vector<double> x;
      for (auto& f : v) x.push_back(f.*m);
      return Median(x);
    };
    double tcp = med(got["tcp"], &Figures::mbps);
    auto line = [&](const std::string& key, const std::string& label) {
      auto& v = got[key];
      if (v.empty()) return;
      bool ok = std::all_of(v.begin(), v.end(), [](const Figures& f) { return f.ok; });
      std::printf("%-5d %-22s %9.0f %7.2f %12.2f %12.0f %12.2f %12.0f%s   (MB/s runs:", loops,
                  label.c_str(), med(v, &Figures::mbps), med(v, &Figures::mbps) / tcp,
                  med(v, &Figures::srv_cpu), med(v, &Figures::srv_csw), med(v, &Figures::cli_cpu),
                  med(v, &Figures::cli_csw), ok ? "" : " FAILED");
      for (auto& f : v) std::printf(" %.0f", f.mbps);
      std::printf(")\n");
    };
    line("tcp", "raw TCP 1 connection");
    line("1x1g", "1 x 1 stream x 1 GiB");
    line("64x16m", "1 x 64 x 16 MiB");
    line("8x8x16m", "8 x 8 x 16 MiB");
    line("1000x64k", "1 x 1000 x 64 KiB");
    std::fflush(stdout);
    srv.http->Close();
    srv.raw->close();
    std::this_thread::sleep_for(200ms);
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
    auto s = mux::Server(std::make_shared<IdlePeer>(rt.executor()), EdgeSettings());
    idle.push_back(*s);
  }
  std::this_thread::sleep_for(500ms);
  long after = RSSKiB();
  std::printf("idle sessions: %d, RSS growth %ld KiB, %.2f KiB per session (goal < 8)\n",
              kSessions, after - before, static_cast<double>(after - before) / kSessions);
  std::fflush(stdout);
  // Two descriptors a session: as many as the descriptor limit allows.
  getrlimit(RLIMIT_NOFILE, &rl);
  const int tcp_sessions =
      static_cast<int>(std::min<rlim_t>(kSessions, (rl.rlim_cur > 200 ? rl.rlim_cur - 200 : 0) / 2));
  std::vector<mux::SessionPtr> idle_tcp;
  std::vector<StreamPtr> peers;
  before = RSSKiB();
  for (int i = 0; i < tcp_sessions; ++i) {
    auto [a, b] = qv::platform::TCPStreamPair(rt.executor());
    peers.push_back(a);
    idle_tcp.push_back(*mux::Server(b, EdgeSettings()));
  }
  std::this_thread::sleep_for(500ms);
  after = RSSKiB();
  std::printf("idle sessions over loopback TCP: %d, RSS growth %ld KiB, %.2f KiB per session\n",
              tcp_sessions, after - before,
              static_cast<double>(after - before) / std::max(1, tcp_sessions));
  std::fflush(stdout);
  std::_Exit(0);  // skip the teardown of thousands of sessions
}
