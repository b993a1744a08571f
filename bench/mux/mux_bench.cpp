// Bulk throughput through the multiplexer over a WebSocket over loopback
// TCP, measured in the same run as a plain loopback TCP copy and printed as
// ratios; then the resident memory that idle sessions cost.
#include <sys/resource.h>
#include <unistd.h>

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
#include <thread>
#include <vector>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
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

namespace {

constexpr std::size_t kChunk = 256 * 1024;

asio::awaitable<void> Send(StreamPtr s, std::size_t total) {
  std::string chunk(kChunk, 'x');
  qv::platform::AsyncStream as(s);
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

asio::awaitable<std::size_t> Drain(StreamPtr s) {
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
  std::vector<std::future<std::size_t>> done;
  auto start = std::chrono::steady_clock::now();
  for (auto& [w, r] : pairs) {
    asio::co_spawn(asio::make_strand(rt.executor()), Send(w, per_stream), asio::detached);
    done.push_back(asio::co_spawn(asio::make_strand(rt.executor()), Drain(r), asio::use_future));
  }
  std::size_t total = 0;
  for (auto& f : done) total += f.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (total != per_stream * pairs.size()) std::fprintf(stderr, "short copy: %zu bytes\n", total);
  return static_cast<double>(total) / secs / 1e6;
}

mux::Settings EdgeSettings() {
  mux::Settings s;
  s.AcceptBacklog = 512;
  s.KeepAliveInterval = 20s;
  s.ConnectionWriteTimeout = 15s;
  s.MaxStreamWindowSize = 1024 * 1024;
  s.StreamOpenTimeout = 30s;
  s.StreamCloseTimeout = 120s;
  s.LogOutput = nullptr;
  return s;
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

  // QV_BENCH_THREADS sets the runtime's threads (default 4).
  const char* th = std::getenv("QV_BENCH_THREADS");
  Runtime rt(th ? std::atoi(th) : 4);
  const std::size_t one = std::size_t{1} << 30;  // 1 GiB per run

  // Plain loopback TCP, one connection and 64.
  std::vector<std::pair<StreamPtr, StreamPtr>> tcp1 = {qv::platform::TCPStreamPair(rt.executor())};
  double tcp_one = Copy(rt, tcp1, one);
  std::vector<std::pair<StreamPtr, StreamPtr>> tcp64;
  for (int i = 0; i < 64; ++i) tcp64.push_back(qv::platform::TCPStreamPair(rt.executor()));
  double tcp_par = Copy(rt, tcp64, one / 64);

  Tunnel t = MakeTunnel(rt);
  auto down1 = OpenStreams(rt, t, 1, true);
  double mux_down = Copy(rt, down1, one);
  auto up1 = OpenStreams(rt, t, 1, false);
  double mux_up = Copy(rt, up1, one);
  auto par = OpenStreams(rt, t, 64, false);
  double mux_par = Copy(rt, par, one / 64);

  std::printf("plain TCP, 1 connection:                  %8.0f MB/s\n", tcp_one);
  std::printf("plain TCP, 64 connections:                %8.0f MB/s\n", tcp_par);
  std::printf("mux over WebSocket, 1 stream edge->agent: %8.0f MB/s  ratio %.2f\n", mux_down,
              mux_down / tcp_one);
  std::printf("mux over WebSocket, 1 stream agent->edge: %8.0f MB/s  ratio %.2f\n", mux_up,
              mux_up / tcp_one);
  std::printf(
      "mux over WebSocket, 64 streams agent->edge:%7.0f MB/s  ratio %.2f (to 64 TCP connections)\n",
      mux_par, mux_par / tcp_par);
  std::fflush(stdout);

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
