// The fixture of the tunnel tests through the harness: a harness with short
// waits, users on plans of their own, test agents, and a local TCP service
// behind them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/platform/http/test_util_test.h"
#include "internal/platform/net/free_port_test.h"
#include "internal/server/config/config.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry.h"
#include "tests/e2e/harness.h"
#include "tools/testagent/agent.h"
#include "tools/testagent/run_on_test.h"

namespace qv::e2e::testing {

namespace fs = std::filesystem;
namespace http = qv::platform::http;
using namespace std::chrono_literals;
using testagent::testing::RunOn;
using Clock = std::chrono::steady_clock;

// A local TCP service behind the agent. "answer": reads to the end, then
// writes "got N: <data>" and closes; "answer-stay": the same, but the
// connection then stays open and silent; "blob": writes `blob` bytes at once
// and closes.
class LocalService {
 public:
  LocalService(std::string mode, int64_t blob = 0) : mode_(std::move(mode)), blob_(blob) {
    fd_ = platform::net::testing::BindLoopback(SOCK_STREAM, 16, &port_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~LocalService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(c);
        return;
      }
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    if (mode_ == "blob") {
      std::string chunk(64 * 1024, 'x');
      for (int64_t left = blob_; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<int64_t>(left, chunk.size()));
        if (!http::testing::SendAll(c, std::string_view(chunk.data(), n))) break;
        left -= static_cast<int64_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      return;
    }
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    http::testing::SendAll(c, "got " + std::to_string(got.size()) + ": " + got.substr(0, 64));
    if (mode_ == "answer") ::shutdown(c, SHUT_WR);
  }

  std::string mode_;
  int64_t blob_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A local web server: "/blob?n=N" streams N bytes, anything else says "ok".
inline http::HandlerPtr Downloads() {
  return http::Func([](Context, http::Request& req,
                       http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (req.path != "/blob") {
      co_await w.AsyncWrite("ok");
      co_return;
    }
    auto q = http::ParseQuery(req.raw_query);
    int64_t n = std::stoll(std::string(q.Get("n")));
    w.Header().Set("Content-Length", std::to_string(n));
    std::string chunk(64 * 1024, 'x');
    while (n > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<int64_t>(n, chunk.size()));
      if (co_await w.AsyncWrite(std::string_view(chunk.data(), k))) co_return;
      if (co_await w.AsyncFlush()) co_return;
      n -= static_cast<int64_t>(k);
    }
  });
}

inline Context Limit(std::chrono::seconds s = 20s) { return WithTimeout(Context(), s).first; }

struct TunnelFixture {
  explicit TunnelFixture(std::function<void(HarnessOptions&)> adjust = nullptr) {
    char tmpl[] = "/tmp/qv-tcp-e2e-XXXXXX";
    dir = ::mkdtemp(tmpl);
    HarnessOptions o;
    o.data_dir = dir;
    o.timing.Linger = 1s;
    o.timing.NoticeWait = 200ms;
    if (adjust) adjust(o);
    auto started = Harness::Start(o);
    if (!started.ok()) {
      ADD_FAILURE() << started.error();
      return;
    }
    h = std::move(*started);
  }
  ~TunnelFixture() {
    for (auto& a : agents) a->Close();
    if (h) (void)h->Shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A user on a plan of its own that allows TCP tunnels.
  std::string User(const std::string& email, int conns = 0, int64_t rate = 0,
                   int reserved_ports = 2, int64_t* id = nullptr) {
    return UserWith(
        email,
        [&](store::Plan& p) {
          p.MaxReservedTCPPorts = reserved_ports;
          p.MaxConnsPerTunnel = conns;
          p.BandwidthRateBps = rate;
        },
        id);
  }
  // The same with the plan's other limits set by edit.
  std::string UserWith(const std::string& email, const std::function<void(store::Plan&)>& edit,
                       int64_t* id = nullptr) {
    auto token = h->AddUser(email);
    EXPECT_TRUE(token.ok()) << token.error();
    Context ctx;
    store::Plan p;
    p.Slug = "tcp-" + email.substr(0, email.find('@'));
    p.Name = "TCP " + email;
    p.MaxTunnels = 5;
    p.MaxTCPTunnels = 3;
    p.MaxReservedTCPPorts = 2;
    edit(p);
    EXPECT_FALSE(h->store()->CreatePlan(ctx, p));
    auto u = h->store()->GetUserByEmail(ctx, email);
    EXPECT_TRUE(u.ok());
    EXPECT_FALSE(h->store()->SetUserPlan(ctx, u->ID, p.ID));
    if (id) *id = u->ID;
    return token.ok() ? *token : std::string();
  }

  std::shared_ptr<testagent::Agent> Agent(const std::string& token) {
    testagent::Options ao;
    ao.url = h->AgentURL(false);
    ao.token = token;
    auto c = RunOn(rt, testagent::Agent::Connect(Limit(), ao));
    if (!c.ok()) {
      ADD_FAILURE() << c.error();
      return nullptr;
    }
    auto ar = RunOn(rt, (*c)->Authenticate(Limit()));
    EXPECT_TRUE(ar.ok() && ar->OK);
    agents.push_back(*c);
    return *c;
  }

  // basic_auth: "user:password" pairs that an HTTP tunnel asks visitors for.
  proto::TunnelResp Tunnel(const std::shared_ptr<testagent::Agent>& a, const std::string& local,
                           int remote_port = 0, const std::string& proto_name = "tcp",
                           std::vector<std::string> basic_auth = {}) {
    proto::TunnelReq req;
    req.Proto = proto_name;
    req.Name = "tcp";
    req.LocalAddr = local;
    req.RemotePort = remote_port;
    req.BasicAuth = std::move(basic_auth);
    auto tr = RunOn(rt, a->RequestTunnel(Limit(), req));
    EXPECT_TRUE(tr.ok()) << tr.error();
    return tr.ok() ? *tr : proto::TunnelResp{};
  }

  // Shuts the harness down (the meter's last flush) and answers the user's
  // booked usage of this month, which must equal what the agent moved.
  store::UsageTotals BookedUsage(int64_t uid, const testagent::Counters& moved) {
    EXPECT_FALSE(h->Shutdown());
    auto usage = h->store()->MonthUsage(Context(), uid, std::chrono::system_clock::now());
    EXPECT_TRUE(usage.ok()) << usage.error();
    if (!usage.ok()) return {};
    EXPECT_EQ(usage->BytesOut, moved.bytes_from_local);
    EXPECT_EQ(usage->BytesIn, moved.bytes_to_local);
    return *usage;
  }

  // A port of the harness's range (by offset from its first port).
  int RangePort(int offset) const {
    std::string r = h->TCPPortRange();
    return std::stoi(r.substr(0, r.find('-'))) + offset;
  }

  std::string dir;
  Runtime rt{2};
  std::unique_ptr<Harness> h;
  std::vector<std::shared_ptr<testagent::Agent>> agents;
};

}  // namespace qv::e2e::testing
