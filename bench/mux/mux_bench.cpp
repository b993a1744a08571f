// Bulk throughput through the multiplexer over a WebSocket over loopback
// TCP, measured in the same run as a plain loopback TCP copy and printed as
// ratios; then the resident memory that idle sessions cost.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <list>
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

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::Context;
using qv::Runtime;
using qv::platform::StreamPtr;
namespace mux = qv::platform::mux;
namespace ws = qv::platform::websocket;
namespace http = qv::platform::http;
using qv::platform::mux::muxtest::EdgeSettings;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// The copy loops take plain pointers: this compiler destroys class-type
// coroutine parameters twice. Copy keeps the streams alive until both ends
// have finished.
asio::awaitable<void> Send(qv::platform::Stream* s, std::size_t total) {
  std::string chunk(kChunk, 'x');
  qv::platform::AsyncStream as(StreamPtr(StreamPtr(), s));  // not owning
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(kChunk, total - sent);
    auto [ec, w] = co_await asio::async_write(as, asio::buffer(chunk.data(), n),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "send: %s\n", ec.message().c_str());
      co_return;
    }
    sent += n;
  }
  auto tok = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
      [s](auto h) { s->AsyncCloseWrite(std::move(h)); }, tok);
}

asio::awaitable<std::size_t> Drain(qv::platform::Stream* s) {
  std::vector<char> buf(kChunk);
  std::size_t got = 0;
  auto tok = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, n] =
        co_await asio::async_initiate<decltype(tok), void(boost::system::error_code, std::size_t)>(
            [&](auto h) { s->AsyncReadSome(asio::buffer(buf), std::move(h)); }, tok);
    got += n;
    if (ec) co_return got;
  }
}

// Moves `per_stream` bytes over every (writer, reader) pair at once; returns
// the aggregate rate in MB/s.
double Copy(Runtime& rt, const std::vector<std::pair<StreamPtr, StreamPtr>>& pairs,
            std::size_t per_stream) {
  std::vector<std::future<void>> sent;
  std::vector<std::future<std::size_t>> done;
  auto start = std::chrono::steady_clock::now();
  for (const auto& p : pairs) {
    sent.push_back(asio::co_spawn(asio::make_strand(rt.executor()), Send(p.first.get(), per_stream),
                                  asio::use_future));
    done.push_back(
        asio::co_spawn(asio::make_strand(rt.executor()), Drain(p.second.get()), asio::use_future));
  }
  std::size_t total = 0;
  for (auto& f : done) total += f.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& f : sent) f.get();
  if (total != per_stream * pairs.size()) std::fprintf(stderr, "short copy: %zu bytes\n", total);
  return static_cast<double>(total) / secs / 1e6;
}

struct Tunnel {
  mux::SessionPtr edge, agent;
  std::unique_ptr<http::Server> srv;
};

// An edge (server role behind the WebSocket accept) and an agent (client
// role over a dialled WebSocket), both in this process over loopback.
Tunnel MakeTunnel(Runtime& rt) {
  Tunnel t;
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) std::abort();
  auto edge = std::make_shared<std::promise<mux::SessionPtr>>();
  auto edge_f = edge->get_future();
  auto h = http::Func(
      [edge](Context ctx, http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
        auto c = co_await ws::Accept(ctx, w, r);
        if (!c.ok()) co_return;
        auto s = mux::Server(ws::NetStream(*c), EdgeSettings());
        edge->set_value(*s);
      });
  t.srv = std::make_unique<http::Server>(rt.executor(), h);
  asio::co_spawn(asio::make_strand(rt.executor()), t.srv->Serve(*ln), asio::detached);
  std::string url = "ws://127.0.0.1:" + std::to_string((*ln)->Port()) + "/_quorvane/tunnel";
  auto f = asio::co_spawn(
      asio::make_strand(rt.executor()),
      [url]() -> asio::awaitable<mux::SessionPtr> {
        auto c = co_await ws::Dial(Context(), url);
        if (!c.ok()) co_return nullptr;
        auto s = mux::Client(ws::NetStream(*c), EdgeSettings());
        co_return *s;
      },
      asio::use_future);
  t.agent = f.get();
  t.edge = edge_f.get();
  return t;
}

// Opens n streams from the edge and pairs each with its accepted end.
std::vector<std::pair<StreamPtr, StreamPtr>> OpenStreams(Runtime& rt, Tunnel& t, int n,
                                                         bool edge_writes) {
  auto f = asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&t, n, edge_writes]() -> asio::awaitable<std::vector<std::pair<StreamPtr, StreamPtr>>> {
        std::vector<std::pair<StreamPtr, StreamPtr>> out;
        for (int i = 0; i < n; ++i) {
          auto a = co_await t.edge->Open(Context());
          auto b = co_await t.agent->Accept(Context());
          StreamPtr es = *a, as = *b;
          if (edge_writes) {
            out.emplace_back(es, as);
          } else {
            out.emplace_back(as, es);
          }
        }
        co_return out;
      },
      asio::use_future);
  return f.get();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
    asio::post(ex_,
               [h = std::move(h), n]() mutable { std::move(h)(boost::system::error_code(), n); });
  }
  void AsyncCloseWrite(DoneHandler h) override {
    asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(boost::system::error_code()); });
  }
  void Close() override {}

 private:
  Executor ex_;
  std::list<IoHandler> pending_;
};

}  // namespace

int main() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // QV_BENCH_THREADS sets the runtime's threads (default 4); QV_BENCH_RUNS
  // how often each comparison runs (default 3; medians are printed);
  // QV_BENCH_ONLY a comma-separated subset of tcp,down,up,par,idle (for
  // profiling one phase).
  const char* th = std::getenv("QV_BENCH_THREADS");
  const int threads = th ? std::atoi(th) : 4;
  const char* rn = std::getenv("QV_BENCH_RUNS");
  const int runs = std::max(1, rn ? std::atoi(rn) : 3);
  const char* only_env = std::getenv("QV_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  auto want = [&only](std::string_view phase) {
    if (only.empty()) return true;
    std::string list = "," + only + ",";
    return list.find("," + std::string(phase) + ",") != std::string::npos;
  };
  Runtime rt(threads);
  const std::size_t one = std::size_t{1} << 30;  // 1 GiB per run

  // Both sides of every copy live in this process on the same runtime, with
  // the same chunk size (256 KiB writes, 256 KiB read buffers). The runs of
  // each kind alternate with the plain TCP runs, so that a busy neighbour on
  // the machine weighs on both sides of a ratio alike. Every run takes fresh
  // connections and streams: a copy ends with a half-close.
  std::vector<double> tcp_one, tcp_par, mux_down, mux_up, mux_par;
  Tunnel t = MakeTunnel(rt);
  auto tcp_pairs = [&rt](int n) {
    std::vector<std::pair<StreamPtr, StreamPtr>> v;
    for (int i = 0; i < n; ++i) v.push_back(qv::platform::TCPStreamPair(rt.executor()));
    return v;
  };
  auto run = [&](const char* what, std::vector<double>& out,
                 const std::vector<std::pair<StreamPtr, StreamPtr>>& pairs, std::size_t each) {
    out.push_back(Copy(rt, pairs, each));
    std::fprintf(stderr, "  %s: %.0f MB/s\n", what, out.back());
  };
  for (int r = 0; r < runs; ++r) {
    if (want("tcp") || want("down") || want("up")) run("tcp1", tcp_one, tcp_pairs(1), one);
    if (want("tcp") || want("par")) run("tcp64", tcp_par, tcp_pairs(64), one / 64);
    if (want("down")) run("down", mux_down, OpenStreams(rt, t, 1, true), one);
    if (want("up")) run("up", mux_up, OpenStreams(rt, t, 1, false), one);
    if (want("par")) run("par", mux_par, OpenStreams(rt, t, 64, false), one / 64);
  }

  std::printf(
      "threads %d, runs %d, medians (each run moves 1 GiB); ratios to plain TCP "
      "(goal for one stream: 0.50)\n",
      threads, runs);
  auto line = [](const char* what, std::vector<double>& v, std::vector<double>& base,
                 const char* against) {
    if (v.empty()) return;
    double m = Median(v);
    std::printf("%-44s %8.0f MB/s", what, m);
    if (&v != &base && !base.empty()) std::printf("  ratio %.2f%s", m / Median(base), against);
    std::printf("   (runs:");
    for (double x : v) std::printf(" %.0f", x);
    std::printf(")\n");
  };
  line("plain TCP, 1 connection:", tcp_one, tcp_one, "");
  line("plain TCP, 64 connections:", tcp_par, tcp_par, "");
  line("mux over WebSocket, 1 stream edge->agent:", mux_down, tcp_one, "");
  line("mux over WebSocket, 1 stream agent->edge:", mux_up, tcp_one, "");
  line("mux over WebSocket, 64 streams agent->edge:", mux_par, tcp_par, " (to 64 TCP connections)");
  std::fflush(stdout);
  if (!want("idle")) std::_Exit(0);

  // Idle sessions: server-role sessions over peers that never speak.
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
  std::printf("idle sessions: %d, RSS growth %ld KiB, %.2f KiB per session (goal < 16)\n",
              kSessions, after - before, static_cast<double>(after - before) / kSessions);

  // Idle sessions over real sockets: one loopback TCP pair per session
  // (both socket objects counted).
  constexpr int kTCPSessions = 8000;
  std::vector<mux::SessionPtr> idle_tcp;
  std::vector<StreamPtr> peers;
  before = RSSKiB();
  for (int i = 0; i < kTCPSessions; ++i) {
    auto [a, b] = qv::platform::TCPStreamPair(rt.executor());
    peers.push_back(a);
    idle_tcp.push_back(*mux::Server(b, EdgeSettings()));
  }
  std::this_thread::sleep_for(500ms);
  after = RSSKiB();
  std::printf("idle sessions over loopback TCP: %d, RSS growth %ld KiB, %.2f KiB per session\n",
              kTCPSessions, after - before, static_cast<double>(after - before) / kTCPSessions);
  std::fflush(stdout);
  std::_Exit(0);  // skip the teardown of thousands of sessions
}
