// Test fixture of the tunnel package: a registry on a real SQLite file,
// served by the HTTP server on a loopback port, and agents that speak the
// protocol from the agent's side (WebSocket client, client-role
// multiplexer, frame codec).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/server.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tls/tls.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/proto/frame_io.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/tunnel/tunnel.h"
#include "internal/server/types/domains.h"

namespace qv::tunnel::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Blocks the calling thread until f's coroutine ends, so it must be called from the test's thread
// and not from one of rt's loops. An exception thrown in the coroutine comes out of fut.get().
template <class F>
auto RunCo(Runtime& rt, F f, std::chrono::seconds cap = std::chrono::seconds(60)) {
  // The strand keeps the coroutine's own steps from running at the same time, though the runtime
  // may have several loops.
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), std::move(f), asio::use_future);
  if (fut.wait_for(cap) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    // Returning is not possible here: the coroutine may still be using locals that f captured by
    // reference from the caller's stack.
    std::abort();
  }
  return fut.get();
}

// An Authority that records what it is told, over the store-backed one.
class RecordingAuthority final : public Authority, public UserReservationFinder {
 public:
  explicit RecordingAuthority(std::shared_ptr<Authority> inner) : inner_(std::move(inner)) {}

  // Notes the request before deciding, so a tunnel refused through admit_err still appears in
  // admitted. The inner authority is then not asked.
  Error Admit(const Context& ctx, const TunnelOpen& t) override {
    {
      // The lock covers only the records. It is released before the inner call, which may take its
      // time.
      std::lock_guard lk(mu);
      admitted.push_back(t);
      if (admit_err) return admit_err;
    }
    return inner_->Admit(ctx, t);
  }
  void Ended(const TunnelClose& t) override {
    {
      std::lock_guard lk(mu);
      ended[t.TunnelID]++;
      ended_records.push_back(t);
      records.push_back("end " + t.TunnelID);
    }
    inner_->Ended(t);
  }
  void Started(const TunnelOpen& t) override {
    // The hook runs before the record is made: while it blocks, an Ended for the same tunnel can
    // get in first and records shows "end" before "start".
    if (on_started) on_started();
    {
      std::lock_guard lk(mu);
      started[t.TunnelID]++;
      records.push_back("start " + t.TunnelID);
    }
    inner_->Started(t);
  }
  // Recorded only: unlike Started and Ended, session events are not passed on to the inner
  // authority.
  void SessionOpened(const types::SessionInfo& s) override {
    if (on_session_opened) on_session_opened();
    std::lock_guard lk(mu);
    // Catches events out of order: "close s1" followed by "open s1" makes this 1, while the usual
    // open then close leaves it 0.
    if (closed_sessions.count(s.ID) != 0) opened_after_close++;
    opened_sessions.insert(s.ID);
    presence.push_back("open " + s.ID);
    presence_on_pool.push_back(OnBlockingPool());
  }
  void SessionClosed(std::string_view id, int64_t) override {
    std::lock_guard lk(mu);
    presence.push_back("close " + std::string(id));
    closed_sessions.insert(std::string(id));
    // The set above hides repeats, so this count is what shows a session closed twice.
    closed_count[std::string(id)]++;
    presence_on_pool.push_back(OnBlockingPool());
  }
  bool RecordsSessions() const override { return records_sessions; }
  Result<store::ReservedDomain> LookupHost(const Context& ctx, std::string_view host) override {
    return inner_->LookupHost(ctx, host);
  }
  Result<store::ReservedPort> LookupPort(const Context& ctx, int port) override {
    return inner_->LookupPort(ctx, port);
  }
  Result<std::map<int, int64_t>> ReservedPorts(const Context& ctx) override {
    return inner_->ReservedPorts(ctx);
  }
  Result<std::vector<store::ReservedDomain>> UserReservations(const Context& ctx,
                                                              int64_t user) override {
    // The cast to a reference throws std::bad_cast if the inner authority does not also implement
    // UserReservationFinder.
    return dynamic_cast<UserReservationFinder&>(*inner_).UserReservations(ctx, user);
  }

  // Guards the records below and admit_err. A test that reads them while the registry is running
  // must hold it.
  std::mutex mu;
  bool records_sessions = true;  // set before the registry starts
  // Runs at the start of each SessionOpened, outside mu (set before the
  // registry starts).
  std::function<void()> on_session_opened;
  // The same for each Started, and each Started and Ended in order ("start
  // <id>", "end <id>").
  std::function<void()> on_started;
  std::vector<std::string> records;
  // Each SessionOpened and SessionClosed in order ("open <id>", "close
  // <id>"), and whether it ran on the pool.
  std::vector<std::string> presence;
  // Entry i belongs to presence[i]; both are appended under the same lock.
  std::vector<bool> presence_on_pool;
  // While this holds no error, Admit goes on to the inner authority.
  Error admit_err;
  std::vector<TunnelOpen> admitted;
  std::map<std::string, int> started;
  std::map<std::string, int> ended;
  std::vector<TunnelClose> ended_records;
  std::set<std::string> opened_sessions;
  std::set<std::string> closed_sessions;
  std::map<std::string, int> closed_count;
  int opened_after_close = 0;

 private:
  std::shared_ptr<Authority> inner_;
};

// One agent: a WebSocket, the client-role multiplexer and the control stream.
struct Agent {
  platform::websocket::ConnPtr ws;
  platform::mux::SessionPtr ys;
  // Null when DialAgent was told not to open a control stream; Send and ReadMsg dereference it, so
  // they need an agent that has one.
  platform::mux::StreamPtr ctl;

  // Ends the multiplexer before the WebSocket that carries it. The null checks let it be called on
  // the empty Agent that a failed Connect returns.
  void Close() {
    if (ys) ys->Close();
    if (ws) ws->Close();
  }
};

inline platform::mux::Settings AgentMuxSettings() {
  platform::mux::Settings s;
  s.LogOutput = nullptr;
  return s;
}

// tls: for wss, the roots and the name to verify (a pointer: a class-type
// default argument of a coroutine is destroyed twice by g++ 12).
inline asio::awaitable<Result<Agent>> DialAgent(
    const std::string& url, bool open_control = true,
    const platform::websocket::DialOptions* tls = nullptr) {
  // The coroutine keeps url as a reference and tls as a pointer, so the caller must keep both
  // alive until the dial has finished.
  Agent a;
  platform::websocket::DialOptions opts;
  if (tls) opts = *tls;
  Context bg;
  auto dial_op = platform::websocket::Dial(bg, url, opts);
  auto conn = co_await std::move(dial_op);
  if (!conn.ok()) co_return conn.error();
  a.ws = *conn;
  auto ys = platform::mux::Client(platform::websocket::NetStream(a.ws), AgentMuxSettings());
  if (!ys.ok()) co_return ys.error();
  a.ys = *ys;
  if (open_control) {
    auto open_op = a.ys->Open(bg);
    auto st = co_await std::move(open_op);
    if (!st.ok()) co_return st.error();
    a.ctl = *st;
  }
  co_return a;
}

// An awaitable starts only when awaited, so the agent and payload passed by reference must live
// until then. An encoding error travels inside frame to WriteEncoded.
template <class T>
asio::awaitable<Error> Send(const Agent& a, std::string_view type, const T& payload) {
  Result<std::string> frame = proto::EncodeMsg(type, payload);
  auto op = proto::WriteEncoded(*a.ctl, std::move(frame));
  co_return co_await std::move(op);
}

// The next control message, or an error (end of stream, time-out).
inline asio::awaitable<Result<proto::Envelope>> ReadMsg(const Agent& a,
                                                        std::chrono::seconds limit = 20s) {
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context(), limit);
  auto r = co_await Await(ctx, proto::ReadMsg(*a.ctl));
  // Comes before the result is looked at, so that the timeout is released on the error path as
  // well.
  cancel();
  if (!r.ok()) co_return r.error();
  co_return std::move(*r);
}

// Reads until a message of the given type; the others are skipped.
inline asio::awaitable<Result<proto::Envelope>> ReadType(const Agent& a, const std::string& type,
                                                         std::chrono::seconds limit = 20s) {
  // The limit applies to each message, not to the whole search: with 20 s, unrelated messages
  // arriving every 15 s keep it going. Skipped messages are gone for later reads.
  for (;;) {
    auto m = co_await ReadMsg(a, limit);
    if (!m.ok()) co_return m.error();
    if (m->Type == type) co_return m;
  }
}

// A decoding error fails the test without stopping it, and the caller still gets a value, with
// whatever was filled in by then.
template <class T>
T DecodeAs(const proto::Envelope& e) {
  T out{};
  Error err = e.Decode(out);
  EXPECT_FALSE(err) << err;
  return out;
}

inline proto::Auth AuthMsg(std::string token, std::string version = "0.2.1") {
  proto::Auth a;
  a.Token = std::move(token);
  a.ClientVersion = std::move(version);
  a.ProtocolVersion = 1;
  a.OS = "linux";
  a.Arch = "amd64";
  return a;
}

// A registry served over loopback with a store on a real file.
class RegistryTest : public store::testing::StoreTest {
 public:
  // Prepares only the configuration and the domains. Nothing is served until Start, so a test can
  // still change cfg_, tls_ or the store's contents first.
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = std::make_shared<config::Config>();
    cfg_->BaseDomain = "tunnel.test";
    cfg_->DashboardHost = "dash.tunnel.test";
    cfg_->PublicScheme = "http";
    cfg_->ApplyDefaults();
    domains_ = std::make_shared<types::DynamicDomains>(
        types::NewDomains({types::TunnelDomain{"", "tunnel.test", "", "", "", true},
                           types::TunnelDomain{"tdom_other", "other.test", "", "", "", false}}));
  }

  void TearDown() override {
    // The registry and its authority use the store, so they have to stop before the base class
    // takes it down.
    Stop();
    StoreTest::TearDown();
  }

  // Builds and serves the registry; options may be adjusted before.
  void Start(std::function<void(Options&)> adjust = nullptr) {
    // Made anew by each Start, so its records begin empty, and before adjust runs, so adjust can
    // set its hooks and flags through authority_.
    authority_ = std::make_shared<RecordingAuthority>(
        NewStoreAuthority(store_, "srv_test", log::Logger::Discard()));
    Options o;
    o.Cfg = cfg_;
    o.Store = store_;
    o.Logger = log::Logger::Discard();
    o.Authority = authority_;
    o.Domains = domains_;
    // The registry reads the fixture's clock, so a test moves time on with clock_.Advance instead
    // of sleeping.
    o.Clock = &clock_;
    o.AdmitAgent = [this](Context, AgentAuth a) { return AdmitOnPool(std::move(a)); };
    // Runs after the defaults are filled in, so it can override each of them, the admission
    // function included.
    if (adjust) adjust(o);
    reg_ = NewRegistry(std::move(o));
    rt_ = std::make_unique<Runtime>(2);
    // Port 0 lets the system pick a free port; Addr() below then gives the real one for the URL.
    auto ln = platform::http::Listen(rt_->executor(), "127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error();
    url_ = (tls_ ? "wss://" : "ws://") + (*ln)->Addr() + "/_quorvane/tunnel";
    srv_ = std::make_unique<platform::http::Server>(rt_->executor(), reg_);
    // Serving goes on in the background; served_ becomes ready when Serve returns, which Stop
    // waits for after closing the server.
    served_ = asio::co_spawn(rt_->executor(), srv_->Serve(*ln, tls_), asio::use_future);
  }

  void Stop() {
    // A null reg_ means not started or already stopped, so a test may call Stop itself and
    // TearDown can call it again.
    if (!reg_) return;
    // Goes first, while the loops and the server still run, because the sessions need them to
    // finish their shutdown.
    Error e = reg_->ShutdownBlocking(WithTimeout(Context(), 20s).first);
    EXPECT_FALSE(e) << e;
    (void)srv_->Close();
    served_.wait_for(10s);
    srv_.reset();
    // Let the last completions run before the runtime goes.
    std::this_thread::sleep_for(50ms);
    // The runtime goes before the last reference held here to the registry, so no handler is left
    // running on its loops when that is dropped.
    rt_.reset();
    reg_.reset();
  }

  // Tokens: "tok:<email>" admits that user; others fail as named.
  // The test admission as an admission function runs it: one blocking step.
  asio::awaitable<Result<Admission>> AdmitOnPool(AgentAuth a) {
    // Takes its own copy of a, since the step runs on another thread. The store lookup in Admit
    // blocks, which would hold up a loop.
    auto admit = [this, a] { return Admit(a); };
    auto op = Blocking(std::move(admit));
    co_return co_await std::move(op);
  }

  Result<Admission> Admit(const AgentAuth& a) {
    if (a.Token.rfind("tok:", 0) == 0) {
      auto u = store_->GetUserByEmail(Context(), a.Token.substr(4));
      if (!u.ok()) return u.error();
      Admission adm;
      adm.User = *u;
      return adm;
    }
    // Each fixed token below yields a different kind of failure: a wrapped sentinel that Is can
    // find, a typed error, or plain text only.
    if (a.Token == "deadline") return Wrap(ErrDeadlineExceeded, "admit: verify");
    if (a.Token == "suspended-text") return Error::New("cloud: account Suspended by staff");
    if (a.Token == "ticket") return Wrap(ErrTicketInvalid, "admit");
    if (a.Token == "busy") return Wrap(ErrNotAccepting, "admit");
    if (a.Token == "temporary") return Error::Typed(Temporary{true}, "verify: try later");
    // Succeeds, but with an Admission that names no user.
    if (a.Token == "noresult") return Admission{};
    return Error::New("admit: unknown token");
  }

  // Gives each user a plan of their own, so changing the limits of one does not touch another. The
  // slug comes from the email, so an email can be used once per store.
  int64_t UserOnPlan(const std::string& email, int max_tunnels, int reserved_subs = 0,
                     int custom = 0, int rpm = 0, int conns = 0) {
    store::Plan p;
    p.Slug = "p-" + email;
    p.Name = "Plan" + std::to_string(max_tunnels);
    p.MaxTunnels = max_tunnels;
    // With no TCP tunnels on the plan, allocTCP answers "tcp_not_allowed".
    p.MaxTCPTunnels = 0;
    p.MaxReservedSubdomains = reserved_subs;
    p.MaxCustomDomains = custom;
    p.RequestsPerMinute = rpm;
    p.MaxConnsPerTunnel = conns;
    Error e = store_->CreatePlan(ctx_, p);
    EXPECT_FALSE(e) << e;
    store::User u;
    u.Email = email;
    u.Name = "User " + email;
    // The ID is known only once CreatePlan has stored the plan, hence the order of the two calls.
    u.PlanID = p.ID;
    e = store_->CreateUser(ctx_, u);
    EXPECT_FALSE(e) << e;
    return u.ID;
  }

  void Reserve(int64_t user, const std::string& host, const std::string& kind, bool verified,
               const std::string& domain_id = "") {
    store::ReservedDomain d;
    d.UserID = user;
    d.Hostname = host;
    d.Kind = kind;
    // The verified flag matters for kind "custom" only; for other kinds it is ignored and
    // VerifiedAt keeps its default.
    if (kind == "custom" && verified) d.VerifiedAt = Time(std::chrono::seconds(1700000000));
    d.TunnelDomainID = domain_id;
    Error e = store_->CreateReservedDomain(ctx_, d);
    ASSERT_FALSE(e) << e;
  }

  // Dials, authenticates and returns the agent with its "auth_resp".
  Agent Connect(const std::string& token, proto::AuthResp* resp = nullptr) {
    return RunCo(*rt_, [this, token, resp]() -> asio::awaitable<Agent> {
      auto a = co_await DialAgent(url_);
      EXPECT_TRUE(a.ok()) << a.error();
      // gtest's ASSERT macros use a plain return, which a coroutine cannot contain, so the failure
      // is reported first and an empty Agent returned by hand.
      if (!a.ok()) co_return Agent{};
      proto::Auth am = AuthMsg(token);
      Error e = co_await Send(*a, proto::MsgAuth, am);
      EXPECT_FALSE(e) << e;
      // Takes the first message as the answer, whatever its type. A refused login still returns a
      // connected agent, so the caller must look at resp.
      auto m = co_await ReadMsg(*a);
      EXPECT_TRUE(m.ok()) << m.error();
      if (m.ok() && resp) *resp = DecodeAs<proto::AuthResp>(*m);
      co_return *a;
    });
  }

  proto::TunnelResp Request(const Agent& a, const proto::TunnelReq& req) {
    // Capturing a by reference is fine because RunCo does not return before the coroutine ends.
    return RunCo(*rt_, [&a, req]() -> asio::awaitable<proto::TunnelResp> {
      Error e = co_await Send(a, proto::MsgTunnelReq, req);
      EXPECT_FALSE(e) << e;
      std::string type(proto::MsgTunnelResp);
      // The answer is matched by type and not by ReqID, so an agent should have one request under
      // way at a time.
      auto m = co_await ReadType(a, type);
      EXPECT_TRUE(m.ok()) << m.error();
      if (!m.ok()) co_return proto::TunnelResp{};
      co_return DecodeAs<proto::TunnelResp>(*m);
    });
  }

  // Waits (bounded) until pred holds.
  template <class P>
  bool Eventually(P pred, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last try, for a condition that came true during the final sleep. pred runs on the test's
    // thread and must take the locks its data needs.
    return pred();
  }

  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<types::DynamicDomains> domains_;
  std::shared_ptr<RecordingAuthority> authority_;
  std::shared_ptr<Registry> reg_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<platform::http::Server> srv_;
  std::future<Error> served_;
  std::string url_;
  // Set before Start: the listener speaks TLS with it (wss).
  std::shared_ptr<platform::tls::TLSConfig> tls_;
};

}  // namespace qv::tunnel::testing
