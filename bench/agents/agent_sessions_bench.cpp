// Agent sessions per second over TLS beside bare WebSocket upgrades, in one
// run. The server side is the e2e harness (configuration, SQLite file,
// registry) on its own event loops; the clients are test agents on loops of
// their own: each session connects over wss, authenticates with the
// authtoken of one of the users and gets an HTTP tunnel, then goes. The
// baseline is the same number of TLS WebSocket upgrades to a bare endpoint
// of the HTTP layer (accept, then drop). Prints sessions/s of both and the
// ratio (goal: at least 0.5).
//   agent_sessions_bench [sessions=10000] [users=1000] [concurrency=64]
//                        [server_threads=2] [client_threads=2]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http/server.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/tls/tls.h"
#include "internal/platform/websocket/websocket.h"
#include "tests/e2e/harness.h"
#include "tools/testagent/agent.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = qv::platform::http;
namespace tls = qv::platform::tls;
namespace ws = qv::platform::websocket;
using namespace qv;
using Steady = std::chrono::steady_clock;

namespace {

struct Run {
  std::atomic<int> next{0};
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string first_error;
  void Fail(const std::string& e) {
    ++failed;
    std::lock_guard lk(mu);
    if (first_error.empty()) first_error = e;
  }
};

asio::awaitable<void> AgentWorker(Run& run, int total, const std::vector<std::string>& tokens,
                                  const testagent::Options& base, const std::string& local,
                                  std::promise<void>& done, std::atomic<int>& workers) {
  for (;;) {
    int i = run.next.fetch_add(1);
    if (i >= total) break;
    testagent::Options o = base;
    o.token = tokens[static_cast<std::size_t>(i) % tokens.size()];
    auto c = co_await testagent::Agent::Connect(Context(), o);
    if (!c.ok()) {
      run.Fail("connect: " + c.error().Message());
      continue;
    }
    std::shared_ptr<testagent::Agent> a = *c;
    auto ar = co_await a->Authenticate(Context());
    if (!ar.ok() || !ar->OK) {
      run.Fail("auth: " + (ar.ok() ? ar->ErrorCode + " " + ar->Error : ar.error().Message()));
      a->Close();
      continue;
    }
    proto::TunnelReq req;
    req.Proto = "http";
    req.Name = "bench";
    req.LocalAddr = local;
    auto tr = co_await a->RequestTunnel(Context(), req);
    if (!tr.ok() || tr->TunnelID.empty()) {
      run.Fail("tunnel: " + (tr.ok() ? tr->ErrorCode + " " + tr->Error : tr.error().Message()));
    } else {
      ++run.ok;
    }
    a->Close();
  }
  if (workers.fetch_sub(1) == 1) done.set_value();
}

asio::awaitable<void> BareWorker(Run& run, int total, const std::string& url,
                                 const ws::DialOptions& opts, std::promise<void>& done,
                                 std::atomic<int>& workers) {
  for (;;) {
    int i = run.next.fetch_add(1);
    if (i >= total) break;
    auto c = co_await ws::Dial(Context(), url, opts);
    if (!c.ok()) {
      run.Fail("dial: " + c.error().Message());
      continue;
    }
    ++run.ok;
    (*c)->Close();
  }
  if (workers.fetch_sub(1) == 1) done.set_value();
}

template <class Spawn>
double Measure(Runtime& rt, int concurrency, Spawn spawn) {
  std::promise<void> done;
  auto f = done.get_future();
  std::atomic<int> workers{concurrency};
  auto start = Steady::now();
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(asio::make_strand(rt.executor()), spawn(done, workers), asio::detached);
  }
  f.wait();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

int Arg(int argc, char** argv, int i, int def) {
  return argc > i ? std::atoi(argv[i]) : def;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = Arg(argc, argv, 1, 10000);
  const int users = Arg(argc, argv, 2, 1000);
  const int concurrency = Arg(argc, argv, 3, 64);
  const int server_threads = Arg(argc, argv, 4, 2);
  const int client_threads = Arg(argc, argv, 5, 2);

  char tmpl[] = "/tmp/qv-agents-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  e2e::HarnessOptions ho;
  ho.data_dir = dir;
  ho.threads = server_threads;
  auto h = e2e::Harness::Start(ho);
  if (!h.ok()) {
    std::fprintf(stderr, "harness: %s\n", h.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> tokens;
  for (int u = 0; u < users; ++u) {
    auto t = (*h)->AddUser("user" + std::to_string(u) + "@bench.example");
    if (!t.ok()) {
      std::fprintf(stderr, "add user: %s\n", t.error().Message().c_str());
      return 1;
    }
    tokens.push_back(*t);
  }

  // The bare endpoint: the same HTTP layer and TLS, an upgrade and a drop.
  auto ca = (*h)->CAFile();
  auto bare_handler = http::Func([](Context ctx, http::Request& r,
                                    http::ResponseWriter& w) -> asio::awaitable<void> {
    auto c = co_await ws::Accept(ctx, w, r);
    if (c.ok()) {
      auto m = co_await (*c)->Read(ctx);  // until the client goes
      (void)m;
      (*c)->Close();
    }
  });
  Runtime bare_rt(server_threads);
  auto ln = http::Listen(bare_rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) return 1;
  // A certificate of the same kind as the harness's (P-256, signed by a CA
  // of its own), served through the same TLS layer.
  auto bare_ca = http::testing::MakeCert("bench CA", {}, nullptr);
  auto bare_leaf = http::testing::MakeCert("localhost", {"localhost"}, &bare_ca);
  std::string leaf_pem = bare_leaf.cert_pem + bare_ca.cert_pem, key_pem = bare_leaf.key_pem;
  auto cert = tls::Certificate::FromPEM(leaf_pem, key_pem);
  if (!cert.ok()) return 1;
  tls::TLSServerOptions topts;
  topts.certificate = *cert;
  auto tls = tls::TLSConfig::New(topts);
  if (!tls.ok()) return 1;
  http::Server bare(bare_rt.executor(), bare_handler);
  asio::co_spawn(asio::make_strand(bare_rt.executor()), bare.Serve(*ln, *tls), asio::detached);

  Runtime clients(client_threads);

  // Bare upgrades first, then agent sessions, then bare again: the median
  // of the two bare runs is the baseline.
  ws::DialOptions dopts;
  dopts.ca_pem = bare_ca.cert_pem;
  dopts.server_name = "localhost";
  std::string bare_url = "wss://" + (*ln)->Addr() + "/";
  auto bare_run = [&](Run& run) {
    return Measure(clients, concurrency, [&](std::promise<void>& d, std::atomic<int>& w) {
      return BareWorker(run, sessions, bare_url, dopts, d, w);
    });
  };
  Run bare1;
  double bare1_s = bare_run(bare1);

  testagent::Options ao;
  ao.url = (*h)->AgentURL(true);
  ao.ca_file = ca;
  ao.server_name = (*h)->ServerName();
  std::string local = "127.0.0.1:9";  // never dialled: no public traffic in this bench
  Run agents;
  double agents_s = Measure(clients, concurrency, [&](std::promise<void>& d, std::atomic<int>& w) {
    return AgentWorker(agents, sessions, tokens, ao, local, d, w);
  });

  Run bare2;
  double bare2_s = bare_run(bare2);

  double agent_rate = agents.ok / agents_s;
  double bare_rate = (bare1.ok / bare1_s + bare2.ok / bare2_s) / 2;
  std::printf("agent sessions (wss, auth, http tunnel): %d ok, %d failed, %.2f s, %.0f sessions/s\n",
              agents.ok.load(), agents.failed.load(), agents_s, agent_rate);
  std::printf("bare wss upgrades: %d+%d ok, %d failed, %.2f s + %.2f s, %.0f upgrades/s\n",
              bare1.ok.load(), bare2.ok.load(), bare1.failed.load() + bare2.failed.load(), bare1_s,
              bare2_s, bare_rate);
  std::printf("ratio agent/bare: %.2f (goal >= 0.5); %d users, concurrency %d, threads %d+%d\n",
              agent_rate / bare_rate, users, concurrency, server_threads, client_threads);
  if (!agents.first_error.empty()) std::printf("first agent error: %s\n", agents.first_error.c_str());
  if (!bare1.first_error.empty()) std::printf("first bare error: %s\n", bare1.first_error.c_str());

  (void)bare.Close();
  (void)(*h)->Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return agents.failed.load() == 0 ? 0 : 1;
}
