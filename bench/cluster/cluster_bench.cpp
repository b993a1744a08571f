// Request round trips per second over one cluster channel (a Conn at each
// end, wss on loopback) between two processes, beside an echo of the same
// message sizes over a bare platform WebSocket between the same two
// processes. Bodies are heartbeat-sized (a Heartbeat with two certificates
// and its HeartbeatAck), 16 requests in flight; the two kinds alternate,
// each runs 3 times, and the medians are printed with the ratio and the CPU
// per round trip of each process (goal: ratio at least 0.5).
//   cluster_bench [seconds_per_run=3] [in_flight=16]
// The serving process is this program started again with "serve".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/context/await.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/platform/tls/tls.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"

// One executable plays both parts: main starts itself again as the serving process, learns its
// port from a line on a pipe, and drives timed rounds against its /conn and /echo paths. RunConn
// and RunEcho each dial a fresh connection, keep a fixed number of messages in flight until the
// deadline, let the last answers arrive, and return a Sample that main collects for the medians.
// CPU is read at both ends of the timed part, for the driver through getrusage and for the child
// through /proc. Closing the child's standard input ends it.
extern char** environ;

namespace asio = boost::asio;
namespace http = qv::platform::http;
namespace tls = qv::platform::tls;
namespace ws = qv::platform::websocket;
namespace cp = qv::clusterproto;
using namespace qv;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Every value is fixed, so each call builds the same body. RequestWorker sends it through a Conn
// and RequestFrame encodes it for the echo runs; a change here therefore changes the load of both
// kinds together.
cp::Heartbeat SampleHeartbeat() {
  cp::Heartbeat hb;
  hb.SentAt = Time::FromUnix(1765000000, 123456789);
  hb.OffsetMS = -12;
  hb.Accepting = true;
  hb.Sessions = 124;
  hb.HTTPTunnels = 310;
  hb.TCPTunnels = 17;
  hb.PendingAdmits = 2;
  hb.ActiveConns = 5821;
  hb.Certs = std::vector<cp::CertInventory>{
      {"tunnels.example.com", "03a1f2c4d5e6f708192a3b4c5d6e7f80", Time::FromUnix(1772000000)},
      {"edge.example.net", "04b2e3d4c5f6a7b8c9d0e1f2a3b4c5d6", Time::FromUnix(1773000000)}};
  hb.Mirror = cp::MirrorDigest{48213, 1874, "9f86d081884c7d65"};
  hb.DomainsVersion = 77;
  hb.SpoolBytes = 1048576;
  return hb;
}

cp::HeartbeatAck SampleAck() { return cp::HeartbeatAck{Time::FromUnix(1765000000, 987654321)}; }

// The control server's side of the bench: heartbeats answered on the control lane.
class HeartbeatHandler : public cp::Handler {
 public:
  asio::awaitable<void> HandleMessage(Context, cp::Frame) override { co_return; }
  asio::awaitable<cp::Reply> HandleRequest(Context, cp::Frame f) override {
    cp::Heartbeat hb;
    // The decoded values are not used for the answer, but decoding makes each round trip bear the
    // cost of parsing a heartbeat, which the echo path does not have.
    if (Error err = f.Unmarshal(hb)) co_return cp::Reply::Failure("invalid", "heartbeat: bad body");
    co_return cp::Reply::Of(SampleAck());
  }
  std::optional<cp::Lane> Lane(std::string_view type) override {
    if (type == "heartbeat") return cp::Lane::kControl;
    return std::nullopt;
  }
};

// The driver's end of the channel only sends requests; their answers come back through Request, so
// this handler has nothing to do.
class NoRequests : public cp::Handler {
 public:
  asio::awaitable<void> HandleMessage(Context, cp::Frame) override { co_return; }
  asio::awaitable<cp::Reply> HandleRequest(Context, cp::Frame) override {
    co_return cp::Reply::None();
  }
  std::optional<cp::Lane> Lane(std::string_view) override { return std::nullopt; }
};

// The complete encoded message, not just the body, so that an echo answer carries the envelope
// bytes too. A failed encoding gives an empty string.
std::string ReplyFrame() {
  auto b = cp::Encode("heartbeat", 0, 1, SampleAck());
  return b.ok() ? *b : std::string();
}

std::string RequestFrame() {
  auto b = cp::Encode("heartbeat", 1, 0, SampleHeartbeat());
  return b.ok() ? *b : std::string();
}

// Runs the server on one loop thread while the calling thread blocks on standard input. The order
// of the start matters to main: the CA file is complete before the port is printed, because main
// reads the file as soon as it has parsed the port.
int Serve(const std::string& ca_path) {
  Runtime rt(1);
  auto ca = http::testing::MakeCert("bench CA", {}, nullptr);
  auto leaf = http::testing::MakeCert("localhost", {"localhost"}, &ca);
  auto cert = tls::Certificate::FromPEM(leaf.cert_pem + ca.cert_pem, leaf.key_pem);
  if (!cert.ok()) return 1;
  tls::TLSServerOptions topts;
  topts.certificate = *cert;
  auto cfg = tls::TLSConfig::New(topts);
  if (!cfg.ok()) return 1;
  {
    // The inner scope closes the stream, which flushes the certificate to disk before the PORT
    // line can go out.
    std::ofstream f(ca_path);
    f << ca.cert_pem;
  }
  const std::string reply = ReplyFrame();
  auto handler = http::Func([reply](Context ctx, http::Request& r,
                                    http::ResponseWriter& w) -> asio::awaitable<void> {
    // Copied before the upgrade, so that the choice of branch below does not depend on the request
    // after Accept has used it.
    std::string path = r.path;
    auto c = co_await ws::Accept(ctx, w, r);
    if (!c.ok()) co_return;
    ws::ConnPtr conn = *c;
    if (path == "/echo") {
      // The bare peer: every message answered by one of the reply's size.
      for (;;) {
        auto m = co_await conn->Read(Context());
        if (!m.ok()) break;
        Error err = co_await conn->Write(Context(), ws::MessageType::kBinary, reply);
        if (err) break;
      }
      conn->Close();
      co_return;
    }
    auto cc = cp::NewConn(conn, std::make_shared<HeartbeatHandler>(), log::Logger::Discard(), {});
    // Holds the handler open for the life of the channel; it returns when Run ends.
    Error err = co_await cc->Run(Context());
    (void)err;
  });
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) return 1;
  http::Server srv(rt.executor(), handler);
  asio::co_spawn(asio::make_strand(rt.executor()), srv.Serve(*ln, *cfg), asio::detached);
  std::printf("PORT %d\n", (*ln)->Port());
  // Standard output is a pipe here and so fully buffered; without the flush main would wait in
  // fscanf for a line that stays in this process.
  std::fflush(stdout);
  // Until the driver closes our standard input.
  char buf[64];
  // The driver never writes to this pipe. read blocks until the last write end is closed, then
  // returns 0 and the shutdown below begins.
  while (read(0, buf, sizeof buf) > 0) {
  }
  if (Error e = srv.Close()) std::fprintf(stderr, "serve: close: %s\n", e.Message().c_str());
  return 0;
}

// User plus system time of the whole process, all threads included, in seconds.
double SelfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// Counts in clock ticks, so a difference of two readings is only as fine as one tick (10 ms at 100
// ticks per second). If the stat file can't be read the result is 0.
double ChildCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name sits in parentheses and may itself hold spaces or parentheses, so the search
  // is for the last one. For "12 (a b) S 1", close + 2 skips the parenthesis and the space, and
  // the first field read is "S", number 3.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  // Fields after the name: state is 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Sample {
  double rate = 0;        // round trips per second
  double client_us = 0;   // CPU microseconds per round trip, driver
  double server_us = 0;   // the same, serving process
  std::string error;

  // For example, 90,000 round trips in 3 s with 1.8 s of driver CPU give 30,000/s and 20 us each.
  // With n at 0 the CPU figures stay 0 instead of dividing by zero.
  void Count(long n, double secs, double client_cpu, double server_cpu) {
    rate = n / secs;
    if (n > 0) {
      client_us = client_cpu * 1e6 / n;
      server_us = server_cpu * 1e6 / n;
    }
  }
};

// One request at a time, so the number of workers is the number in flight. The deadline is checked
// only between requests: one begun just before it still completes and is counted. count and error
// live in the frame of RunConn, which must outlast this coroutine.
asio::awaitable<void> RequestWorker(cp::ConnPtr conn, Steady::time_point until,
                                    std::atomic<long>& count, std::string& error) {
  const cp::Heartbeat hb = SampleHeartbeat();
  while (Steady::now() < until) {
    cp::HeartbeatAck ack;
    Error err = co_await conn->Request(Context(), "heartbeat", hb, &ack);
    if (err) {
      error = err.Message();
      co_return;
    }
    count.fetch_add(1, std::memory_order_relaxed);
  }
}

// The WebSocket both kinds of round start with; null when the dial failed,
// its error in the sample.
asio::awaitable<ws::ConnPtr> DialFor(Sample& s, std::string url, ws::DialOptions o) {
  auto dialed = co_await ws::Dial(Context(), url, o);
  if (!dialed.ok()) {
    s.error = dialed.error().Message();
    co_return nullptr;
  }
  co_return *dialed;
}

asio::awaitable<Sample> RunConn(std::string url, ws::DialOptions o, int in_flight,
                                std::chrono::seconds len, pid_t child) {
  Sample s;
  ws::ConnPtr c = co_await DialFor(s, std::move(url), std::move(o));
  if (!c) co_return s;
  auto conn = cp::NewConn(c, std::make_shared<NoRequests>(), log::Logger::Discard(), {});
  auto ex = co_await asio::this_coro::executor;
  // Run goes on beside the requests; its future lets the end of this function wait until it has
  // finished after Close.
  auto run = asio::co_spawn(ex, conn->Run(Context()), asio::use_future);
  // A first round trip before the clock starts.
  {
    cp::HeartbeatAck ack;
    Error err = co_await conn->Request(Context(), "heartbeat", SampleHeartbeat(), &ack);
    if (err) s.error = err.Message();
  }
  std::atomic<long> count{0};
  // Sized once, before any worker starts, so the references to the elements stay valid and each
  // worker writes only its own slot.
  std::vector<std::string> errors(in_flight);
  double c0 = SelfCPU(), s0 = ChildCPU(child);
  auto start = Steady::now();
  auto until = start + len;
  std::vector<std::future<void>> workers;
  for (int i = 0; i < in_flight; ++i)
    workers.push_back(
        asio::co_spawn(ex, RequestWorker(conn, until, count, errors[i]), asio::use_future));
  for (auto& w : workers) {
    // The workers share the driver's single loop thread, so a blocking get() here would stop the
    // very coroutines it waits for. Polling with a sleep gives the thread back to them, at the
    // price of up to about 5 ms more in the measured time.
    while (w.wait_for(0s) != std::future_status::ready) {
      Error e = co_await Sleep(Context(), 5ms);
      (void)e;
    }
  }
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  double c1 = SelfCPU(), s1 = ChildCPU(child);
  // Keeps the first error found; one from the warm-up request takes precedence over those of the
  // workers.
  for (auto& e : errors)
    if (!e.empty() && s.error.empty()) s.error = e;
  conn->Close(1000, "");
  while (run.wait_for(0s) != std::future_status::ready) {
    Error e = co_await Sleep(Context(), 5ms);
    (void)e;
  }
  s.Count(count.load(), secs, c1 - c0, s1 - s0);
  co_return s;
}

asio::awaitable<Sample> RunEcho(std::string url, ws::DialOptions o, int in_flight,
                                std::chrono::seconds len, pid_t child) {
  Sample s;
  ws::ConnPtr c = co_await DialFor(s, std::move(url), std::move(o));
  if (!c) co_return s;
  const std::string req = RequestFrame();
  long n = 0;
  double c0 = SelfCPU(), s0 = ChildCPU(child);
  auto start = Steady::now();
  auto until = start + len;
  // in_flight messages out, then one more for each answer until time is up.
  for (int i = 0; i < in_flight; ++i) {
    Error err = co_await c->Write(Context(), ws::MessageType::kBinary, req);
    if (err) s.error = err.Message();
  }
  int outstanding = in_flight;
  // A single coroutine reads and writes, so plain counters do. With 16 in flight, each answer
  // takes outstanding to 15 and the next write back to 16; after the deadline nothing is written
  // and the remaining answers bring it to 0. Those late answers count in n, and their time in
  // secs.
  while (outstanding > 0 && s.error.empty()) {
    auto m = co_await c->Read(Context());
    if (!m.ok()) {
      s.error = m.error().Message();
      break;
    }
    --outstanding;
    ++n;
    if (Steady::now() < until) {
      Error err = co_await c->Write(Context(), ws::MessageType::kBinary, req);
      if (err) s.error = err.Message();
      ++outstanding;
    }
  }
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  double c1 = SelfCPU(), s1 = ChildCPU(child);
  // Comes after the clock and CPU readings, so closing is not charged to the run.
  Error closed = co_await c->CloseHandshake(Context(), 1000, "");
  (void)closed;
  s.Count(n, secs, c1 - c0, s1 - s0);
  co_return s;
}

// Sorts its own copy, leaving the caller's order alone. v must not be empty; three values give the
// element at index 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the numeric arguments are parsed, since the child gets "serve" and the CA
  // path in their places.
  if (argc >= 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  int in_flight = argc > 2 ? std::atoi(argv[2]) : 16;
  // atoi gives 0 for text that is not a number, so such an argument ends up as 1.
  if (seconds < 1) seconds = 1;
  if (in_flight < 1) in_flight = 1;

  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qvclusterbenchXXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string ca_path = std::string(dir) + "/ca.pem";
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  // If the child kept its own copy of this write end, its read on standard input would never see
  // the end of the file, and waitpid below would hang.
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  std::string self = "/proc/self/exe";
  char serve_arg[] = "serve";
  std::vector<char*> args = {argv[0], serve_arg, ca_path.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), &fa, nullptr, args.data(), environ) != 0) return 1;
  close(to_child[0]);
  // With the driver's copy closed, fscanf sees the end of the file if the child exits before
  // printing its port, instead of waiting forever.
  close(from_child[1]);
  FILE* in = fdopen(from_child[0], "r");
  int port = 0;
  if (!in || std::fscanf(in, "PORT %d", &port) != 1) {
    std::fprintf(stderr, "the serving process did not start\n");
    return 1;
  }
  std::ifstream caf(ca_path);
  std::string ca((std::istreambuf_iterator<char>(caf)), std::istreambuf_iterator<char>());

  ws::DialOptions o;
  o.ca_pem = ca;
  // The URL dials an IP address while the certificate is issued for localhost, so the name to
  // check is given separately.
  o.server_name = "localhost";
  std::string base = "wss://127.0.0.1:" + std::to_string(port);
  Runtime rt(1);
  std::vector<double> conn_rate, conn_c, conn_s, echo_rate, echo_c, echo_s;
  int rc = 0;
  std::printf("cluster channel round trips: request %zu bytes, reply %zu bytes, %d in flight, "
              "%d s per run, 1 loop per process\n",
              RequestFrame().size(), ReplyFrame().size(), in_flight, seconds);
  for (int round = 0; round < 3; ++round) {
    // Alternate which goes first.
    for (int k = 0; k < 2; ++k) {
      // Round 0 runs conn then echo, round 1 echo then conn, round 2 conn then echo.
      bool conn_turn = (round + k) % 2 == 0;
      Sample s = conn_turn ? SyncWait(rt.executor(), RunConn(base + "/conn", o, in_flight,
                                                             std::chrono::seconds(seconds), child))
                           : SyncWait(rt.executor(), RunEcho(base + "/echo", o, in_flight,
                                                             std::chrono::seconds(seconds), child));
      // A failed run sets the exit status but its figures still enter the medians; a failed dial
      // enters as zeros.
      if (!s.error.empty()) {
        std::fprintf(stderr, "%s run failed: %s\n", conn_turn ? "conn" : "echo", s.error.c_str());
        rc = 1;
      }
      std::printf("  run %d %-4s %9.0f/s  driver %6.1f us  server %6.1f us per round trip\n",
                  round + 1, conn_turn ? "conn" : "echo", s.rate, s.client_us, s.server_us);
      std::fflush(stdout);
      auto& r = conn_turn ? conn_rate : echo_rate;
      auto& c = conn_turn ? conn_c : echo_c;
      auto& sv = conn_turn ? conn_s : echo_s;
      r.push_back(s.rate);
      c.push_back(s.client_us);
      sv.push_back(s.server_us);
    }
  }
  double cr = Median(conn_rate), er = Median(echo_rate);
  std::printf("median  conn %9.0f/s (driver %.1f us, server %.1f us per round trip)\n", cr,
              Median(conn_c), Median(conn_s));
  std::printf("median  echo %9.0f/s (driver %.1f us, server %.1f us per round trip)\n", er,
              Median(echo_c), Median(echo_s));
  double ratio = er > 0 ? cr / er : 0;
  std::printf("ratio conn/echo %.2f (goal >= 0.5): %s\n", ratio, ratio >= 0.5 ? "met" : "NOT met");
  // This must come before waitpid: the child leaves its read loop only once this end is closed.
  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(ca_path.c_str());
  rmdir(dir);
  // Reflects failed runs only; a ratio below the goal is printed but does not change the exit
  // status.
  return rc;
}
