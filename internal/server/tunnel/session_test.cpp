/*
 * Exercises the tunnel server from the agent's side: small formatting and classification helpers
 * first, then the handshake and session lifetime over real WebSocket connections. The handshake
 * tests share one fixture. They normally add users, start the registry with adjusted options, dial
 * or connect an agent, exchange control messages inside RunCo, and then compare the registry's
 * counts with what the authority recorded. Server work that finishes after the agent's reply is
 * polled with Eventually, and the authority's records are read under its mutex. Agents are closed
 * before the server is stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/tunnel/registry_internal.h"
#include "internal/server/tunnel/testutil_test.h"
#include "internal/version/version.h"

namespace qv::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::Agent;
using testing::AuthMsg;
using testing::DecodeAs;
using testing::DialAgent;
using testing::ReadMsg;
using testing::RunCo;
using testing::Send;

// Units step by 1024, and a fraction appears only when there is one: 1536 / 1024 gives "1.5 KiB",
// while 1024 gives "1 KiB" with no ".0".
TEST(HelpersTest, FormatBytes) {
  EXPECT_EQ(formatBytes(512), "512 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1024), "1 KiB");
  EXPECT_EQ(formatBytes(1536), "1.5 KiB");
  // The unit is chosen before rounding. 1048575 is one byte short of 1 MiB, so it stays in KiB,
  // and 1023.999 rounds up to 1024 instead of moving on to "1 MiB".
  EXPECT_EQ(formatBytes(1048575), "1024 KiB");
  EXPECT_EQ(formatBytes(1073741824), "1 GiB");
  EXPECT_EQ(formatBytes(10LL << 30), "10 GiB");
}

// The threshold is 0.1.0, and it is not plain semantic version order: the pre-releases "-dev" and
// "-rc.1" of 0.1.0 count as aware, but "-alpha" does not. A leading "v" and build metadata after
// "+" make no difference.
TEST(HelpersTest, BrokerAware) {
  for (const char* v : {"0.1.0", "v0.2.0+build5", "0.1.0-dev", "1.0.0", "0.1.0-rc.1"}) {
    EXPECT_TRUE(brokerAware(v)) << v;
  }
  // The first two are well formed but too old. The others do not parse as a full version (a word,
  // nothing, two parts, a non-numeric part, an empty pre-release), and a version that cannot be
  // parsed counts as not aware.
  for (const char* v : {"0.0.9", "0.1.0-alpha", "dev", "", "1.2", "01.x.0", "1.0.0-"}) {
    EXPECT_FALSE(brokerAware(v)) << v;
  }
}

TEST(HelpersTest, CleanField) {
  // Outer spaces go, and the tab and newline are removed outright, not turned into spaces, so the
  // two halves of the version join up.
  EXPECT_EQ(cleanField("  1.2\t.3\n ", 64), "1.2.3");
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "\xc3\xa9";  // é
  std::string cut = cleanField(seventy, 64);
  // The limit counts characters, not bytes: 70 two-byte characters are cut to 64, which is 64 * 2
  // = 128 bytes. A byte limit would have given 64 and could split a character in other input.
  EXPECT_EQ(cut.size(), 128u);
  EXPECT_EQ(cleanField("a\xc2\x85z", 64), "az");  // U+0085 is a control character
}

// Sentinel errors are recognised through a Wrap, so callers may add context without changing the
// code the agent sees. Failures that say nothing about the credential map to "internal"; an error
// that matches nothing falls through to "auth_failed".
TEST(HelpersTest, AuthErrorCode) {
  EXPECT_EQ(authErrorCode(Wrap(ErrTicketInvalid, "x")), "ticket_invalid");
  EXPECT_EQ(authErrorCode(Wrap(ErrNotAccepting, "x")), "server_unavailable");
  EXPECT_EQ(authErrorCode(Wrap(ErrSessionSuspended, "x")), "account_suspended");
  // Suspension can also arrive as a typed error that carries a flag, and it gives the same code as
  // the sentinel.
  EXPECT_EQ(authErrorCode(Error::Typed(Suspended{true}, "x")), "account_suspended");
  EXPECT_EQ(authErrorCode(Wrap(ErrAuthUnavailable, "x")), "internal");
  EXPECT_EQ(authErrorCode(Wrap(ErrDeadlineExceeded, "x")), "internal");
  EXPECT_EQ(authErrorCode(Wrap(ErrCanceled, "x")), "internal");
  EXPECT_EQ(authErrorCode(Error::Typed(Temporary{true}, "x")), "internal");
  // The flag's value matters, not just the type: an error that says it is not temporary is treated
  // as a plain refusal.
  EXPECT_EQ(authErrorCode(Error::Typed(Temporary{false}, "x")), "auth_failed");
  // With no sentinel or type to go by, the text itself is searched, without regard to case.
  EXPECT_EQ(authErrorCode(Error::New("user is SUSPENDED")), "account_suspended");
  EXPECT_EQ(authErrorCode(Error::New("bad token")), "auth_failed");
}

TEST(HelpersTest, UpgradeDetection) {
  platform::http::Request r;
  r.method = "GET";
  // Connection is a comma-separated list, so "Upgrade" has to be found as one of its tokens;
  // comparing the whole value would miss it. The Upgrade value is matched without regard to case.
  r.header.Add("Connection", "keep-alive, Upgrade");
  r.header.Add("Upgrade", "WebSocket");
  EXPECT_TRUE(isWebSocketUpgrade(r));
  // The headers stay as they were, so the method alone turns the answer to false.
  r.method = "POST";
  EXPECT_FALSE(isWebSocketUpgrade(r));
}

class HandshakeTest : public testing::RegistryTest {};

// One refused handshake: what the agent sends first and what the answer must contain.
struct Rejection {
  std::string name;
  // Runs just before its case and may be null. The server is shared by the whole table, so a
  // change made here stays in force for the cases that follow.
  std::function<void(HandshakeTest*)> setup;
  std::string type;
  std::string payload_json;  // raw payload, or empty to send `auth`
  proto::Auth auth;
  std::string code;
  std::string message;  // exact, or a prefix when ending in "*"
};

// Runs the whole table against one server, one connection per case. The order of the rows matters,
// because some rows change the admission state or the domains and later rows depend on it.
TEST_F(HandshakeTest, RejectionsCarryCodeTextAndHalfClose) {
  UserOnPlan("ok@example.com", 3);
  int64_t sid = UserOnPlan("sus@example.com", 3);
  ASSERT_FALSE(store_->SetUserStatus(ctx_, sid, "suspended"));
  Start();
  std::string dash = cfg_->DashboardURL("");
  std::vector<Rejection> cases = {
      {"first message not auth",
       nullptr,
       "tunnel_req",
       "{}",
       {},
       "invalid_request",
       "The first control message must be auth."},
      {"malformed auth",
       nullptr,
       "auth",
       "\"text\"",
       {},
       "invalid_request",
       "Malformed auth message."},
      {"protocol 2", nullptr, "auth", "",
       [] {
         // Starts from an otherwise valid message with a good token, so that the version number is
         // the only possible reason for the refusal.
         auto a = AuthMsg("tok:ok@example.com");
         a.ProtocolVersion = 2;
         return a;
       }(),
       "protocol_version",
       "This quorvane client speaks protocol version 2, but the server requires version 1. "
       "Download the latest client from " +
           cfg_->DashboardURL("/downloads")},
      {"blank token", nullptr, "auth", "", AuthMsg("   "), "auth_failed",
       "No authtoken was provided. Copy yours from " + cfg_->DashboardURL("/dashboard/authtokens") +
           " and run: quorvane config add-authtoken <TOKEN>"},
      {"wrapped deadline", nullptr, "auth", "", AuthMsg("deadline"), "internal",
       "Authentication is temporarily unavailable. The client will retry."},
      {"temporary", nullptr, "auth", "", AuthMsg("temporary"), "internal",
       "Authentication is temporarily unavailable. The client will retry."},
      {"suspended in text", nullptr, "auth", "", AuthMsg("suspended-text"), "account_suspended",
       "Your Quorvane account is suspended. Please contact support."},
      {"suspended user", nullptr, "auth", "", AuthMsg("tok:sus@example.com"), "account_suspended",
       "Your Quorvane account is suspended. Please contact support."},
      {"ticket", nullptr, "auth", "", AuthMsg("ticket"), "ticket_invalid",
       "The connection ticket was rejected (expired, already used or issued for another "
       "server). The client will request a new one."},
      {"not accepting", nullptr, "auth", "", AuthMsg("busy"), "server_unavailable",
       "This Quorvane server is not accepting sessions right now. The client will retry."},
      {"no result", nullptr, "auth", "", AuthMsg("noresult"), "auth_failed",
       "Invalid or revoked authtoken. Get a valid authtoken at " +
           cfg_->DashboardURL("/dashboard/authtokens")},
      {"unknown token", nullptr, "auth", "", AuthMsg("nope"), "auth_failed",
       "Invalid or revoked authtoken. Get a valid authtoken at " +
           cfg_->DashboardURL("/dashboard/authtokens")},
      {"disabled before credential",
       [](HandshakeTest* t) { t->reg_->SetAdmission(AdmissionState::Disabled); }, "auth", "",
       AuthMsg("nope"), "server_unavailable",
       "This Quorvane server was disabled; reconnecting elsewhere"},
      {"no domain, current client",
       [](HandshakeTest* t) {
         // Undoes the Disabled state left by the case before; otherwise that refusal would come
         // first and the missing domain would not be reached.
         t->reg_->SetAdmission(AdmissionState::AcceptAll);
         // The domains stay empty from here on. The build metadata case and the old client cases
         // have no setup of their own and rely on this.
         t->domains_->Set(types::EmptyDomains());
       },
       "auth", "", AuthMsg("tok:ok@example.com", "0.1.0"), "server_unavailable",
       "This Quorvane server has no tunnel domain right now; retrying"},
      {"no domain, build metadata", nullptr, "auth", "",
       AuthMsg("tok:ok@example.com", "v0.2.0+build5"), "server_unavailable",
       "This Quorvane server has no tunnel domain right now; retrying"},
  };
  // These versions fail brokerAware, so the same lack of a domain is answered with a request to
  // upgrade, where a current client is told to retry.
  for (const char* old : {"0.0.9", "0.1.0-alpha", "dev", ""}) {
    cases.push_back({std::string("no domain, old client ") + old, nullptr, "auth", "",
                     AuthMsg("tok:ok@example.com", old), "protocol_version",
                     "This Quorvane server needs a newer quorvane CLI: download it from " +
                         cfg_->DashboardURL("/downloads")});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(this);
    // Inside a coroutine the checks are EXPECT followed by co_return: the ASSERT macros expand to
    // a plain return, which a coroutine may not contain.
    RunCo(*rt_, [&]() -> asio::awaitable<void> {
      auto a = co_await DialAgent(url_);
      EXPECT_TRUE(a.ok()) << a.error();
      if (!a.ok()) co_return;
      if (c.payload_json.empty()) {
        Error serr = co_await Send(*a, c.type, c.auth);
        EXPECT_FALSE(serr);
      } else {
        // Builds the frame by hand, since the payload here can be JSON that no Auth value would
        // encode to, such as a bare string.
        auto frame =
            proto::EncodeFrame("{\"type\":\"" + c.type + "\",\"payload\":" + c.payload_json + "}");
        auto op = proto::WriteEncoded(*a->ctl, std::move(frame));
        Error werr = co_await std::move(op);
        EXPECT_FALSE(werr);
      }
      auto m = co_await ReadMsg(*a);
      EXPECT_TRUE(m.ok()) << m.error();
      if (m.ok()) {
        EXPECT_EQ(m->Type, "auth_resp");
        auto resp = DecodeAs<proto::AuthResp>(*m);
        EXPECT_FALSE(resp.OK);
        EXPECT_EQ(resp.ErrorCode, c.code);
        EXPECT_EQ(resp.Error, c.message);
        EXPECT_EQ(resp.ServerVersion, std::string(version::Version));
        EXPECT_TRUE(resp.SessionID.empty());
      }
      // The half-close follows the answer: the next read ends cleanly.
      auto end = co_await ReadMsg(*a);
      EXPECT_FALSE(end.ok());
      if (!end.ok()) {
        // ErrEOF tells an orderly end of the stream from a reset or a broken frame, which would
        // also make the read fail.
        EXPECT_TRUE(Is(end.error(), proto::ErrEOF)) << end.error();
      }
      a->Close();
    });
  }
  // Checked after all the cases, so a session leaked by one of them shows up here.
  EXPECT_EQ(reg_->Stats().Sessions, 0);
  // Admissions that were refused release nothing and open nothing.
  std::lock_guard lk(authority_->mu);
  EXPECT_TRUE(authority_->opened_sessions.empty());
}

TEST_F(HandshakeTest, NotConfiguredRefusesEveryAgent) {
  UserOnPlan("ok@example.com", 3);
  // The agent offers a known user's token, so the refusal can only come from the missing admission
  // hook.
  Start([](Options& o) { o.AdmitAgent = nullptr; });
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    auto a = co_await DialAgent(url_);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) co_return;
    proto::Auth am = AuthMsg("tok:ok@example.com");
    Error serr = co_await Send(*a, proto::MsgAuth, am);
    EXPECT_FALSE(serr);
    auto m = co_await ReadMsg(*a);
    EXPECT_TRUE(m.ok());
    if (m.ok()) {
      auto resp = DecodeAs<proto::AuthResp>(*m);
      EXPECT_EQ(resp.ErrorCode, "auth_failed");
      EXPECT_EQ(resp.Error, "Agent authentication is not configured on this server.");
    }
    a->Close();
  });
}

// More agents than the blocking pool has threads, each with an admission
// that outlives the admission's context and ignores it: every agent hears,
// when the context ends, that authentication is unavailable, and the pool
// does other work meanwhile (an admission is awaited, never a pool thread
// waiting for it).
TEST_F(HandshakeTest, AdmissionEndsWithItsContextAndHoldsNoPoolThread) {
  // The hook takes its Context without using it and waits for an hour. An answer after about a
  // second therefore has to come from the server's own limit.
  Start([](Options& o) {
    o.Timing.AdmissionWait = 1s;
    o.AdmitAgent = [](Context, AgentAuth) -> asio::awaitable<Result<Admission>> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer stall(ex, 1h);
      co_await stall.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Error::New("the stalled admission ended");
    };
  });
  constexpr int kAgents = 48;
  // The counters are atomic and waits has its own mutex, so the agents' coroutines can update them
  // whichever thread runs them.
  std::atomic<int> refused{0}, sent{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> waits;
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kAgents; ++i) {
      // The agents run detached and hold references to locals of the test body, so the outer
      // coroutine has to wait for them below before those locals go away.
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto a = co_await DialAgent(url_);
            // An agent that cannot dial adds neither to sent nor to waits, so the counts below
            // come out short and the test fails instead of hanging.
            if (!a.ok()) co_return;
            auto began = std::chrono::steady_clock::now();
            proto::Auth am = AuthMsg("tok:ok@example.com");
            Error serr = co_await Send(*a, proto::MsgAuth, am);
            if (!serr) ++sent;
            auto m = co_await ReadMsg(*a);
            if (m.ok() && m->Type == proto::MsgAuthResp) {
              auto resp = DecodeAs<proto::AuthResp>(*m);
              if (resp.ErrorCode == "internal" &&
                  resp.Error ==
                      "Authentication is temporarily unavailable. The client will retry.") {
                ++refused;
              }
            }
            {
              std::lock_guard lk(mu);
              waits.push_back(std::chrono::steady_clock::now() - began);
            }
            a->Close();
          },
          asio::detached);
    }
    // Polls for up to 200 * 10ms = 2s until all the agents have sent their auth message.
    for (int i = 0; i < 200 && sent.load() < kAgents; ++i) co_await Sleep(Context(), 10ms);
    EXPECT_EQ(sent.load(), kAgents);
    // Every admission is waiting now; the pool answers at once.
    auto probe_began = std::chrono::steady_clock::now();
    // A trivial job goes through the blocking pool. If the waiting admissions held its threads,
    // the job would queue behind them and miss the 500ms bound.
    int got = co_await Blocking([] { return 7; });
    EXPECT_EQ(got, 7);
    EXPECT_LT(std::chrono::steady_clock::now() - probe_began, 500ms);
    // Waits at most 1500 * 10ms = 15s for the agents to record their times. The lock is released
    // before each sleep, so it is not held across a suspension.
    for (int i = 0; i < 1500; ++i) {
      {
        std::lock_guard lk(mu);
        if (static_cast<int>(waits.size()) == kAgents) break;
      }
      co_await Sleep(Context(), 10ms);
    }
  });
  EXPECT_EQ(refused.load(), kAgents);
  std::lock_guard lk(mu);
  ASSERT_EQ(static_cast<int>(waits.size()), kAgents);
  for (auto w : waits) {
    // The lower bound shows that the answer waited for the 1s admission limit, with 100ms of
    // slack. The upper bound leaves room for a slow machine yet is far below the one-hour stall.
    EXPECT_GE(w, 900ms);
    EXPECT_LT(w, 6s);
  }
}

// An admission stuck in a blocking step past its context (a store write
// waiting for the writer): the agent still hears at the context's end; the
// step finishes on its own and its answer is dropped.
TEST_F(HandshakeTest, AdmissionStuckInABlockingStepIsAnsweredAtTheContextsEnd) {
  UserOnPlan("ok@example.com", 3);
  Start([this](Options& o) {
    o.Timing.AdmissionWait = 500ms;
    o.AdmitAgent = [this](Context, AgentAuth a) -> asio::awaitable<Result<Admission>> {
      // Sleeps on a pool thread, where a context cannot interrupt it. At 3s it outlasts the 500ms
      // admission limit by a wide margin.
      auto slow = [] { std::this_thread::sleep_for(3s); };
      auto step = Blocking(std::move(slow));
      co_await std::move(step);
      auto op = AdmitOnPool(std::move(a));
      // The real admission starts only after the slow step, when the agent has already been
      // refused. The user is valid, so it could succeed, yet no session may come of it.
      co_return co_await std::move(op);
    };
  });
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    auto a = co_await DialAgent(url_);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) co_return;
    auto began = std::chrono::steady_clock::now();
    proto::Auth am = AuthMsg("tok:ok@example.com");
    Error serr = co_await Send(*a, proto::MsgAuth, am);
    EXPECT_FALSE(serr);
    auto m = co_await ReadMsg(*a);
    EXPECT_TRUE(m.ok());
    if (m.ok()) {
      auto resp = DecodeAs<proto::AuthResp>(*m);
      EXPECT_EQ(resp.ErrorCode, "internal");
      EXPECT_EQ(resp.Error, "Authentication is temporarily unavailable. The client will retry.");
    }
    // The bound lies between the 500ms limit and the 3s step, so passing it proves that the answer
    // did not wait for the step to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    a->Close();
  });
  EXPECT_EQ(reg_->Stats().Sessions, 0);
}

// Over TLS the admission gets the connection's resume exporter, the one the
// agent derives on its side, when the agent sends a resume proof (the only
// thing the exporter checks); without a proof none is derived.
TEST_F(HandshakeTest, ResumeExporterReachesTheAdmissionWithAProofOnly) {
  UserOnPlan("ok@example.com", 3);
  // A test CA signs a leaf for "localhost". The agent below trusts that CA and asks for that name,
  // so the certificate is verified as in a normal connection.
  auto ca = platform::http::testing::MakeCert("Test CA", {}, nullptr);
  auto leaf = platform::http::testing::MakeCert("localhost", {"localhost"}, &ca);
  auto c = platform::tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(c.ok()) << c.error();
  platform::tls::TLSServerOptions so;
  so.certificate = *c;
  auto cfg = platform::tls::TLSConfig::New(so);
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  tls_ = *cfg;
  std::mutex mu;
  std::vector<std::string> seen;  // the admissions' exporters, in order
  Start([&](Options& o) {
    o.AdmitAgent = [this, &mu, &seen](Context, AgentAuth a) {
      {
        // The block ends the lock before the admission starts, so only the list is guarded and not
        // the admission itself.
        std::lock_guard lk(mu);
        seen.push_back(a.Exporter);
      }
      return AdmitOnPool(std::move(a));
    };
  });
  struct Case {
    std::string proof;
    bool wants_exporter;
  };
  const std::vector<Case> cases = {{"", false}, {"a-resume-proof", true}};
  std::vector<std::string> clients;  // each agent's own exporter
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    for (const Case& k : cases) {
      platform::websocket::DialOptions o;
      o.ca_pem = ca.cert_pem;
      o.server_name = "localhost";
      auto a = co_await DialAgent(url_, true, &o);
      EXPECT_TRUE(a.ok()) << a.error();
      if (!a.ok()) co_return;
      // Both ends of a TLS connection derive the same bytes from the same label, context and
      // length, while another connection gives different ones. A match with the server's value
      // thus ties it to this very connection.
      auto mine = a->ws->TLS()->export_keying_material("EXPORTER-quorvane-resume-v1",
                                                       std::nullopt, 32);
      EXPECT_TRUE(mine.ok());
      // A failed export is stored as an empty string, which keeps clients in step with the cases
      // and is caught by the 32-byte check at the end.
      clients.push_back(mine.value_or(""));
      proto::Auth am = AuthMsg("tok:ok@example.com");
      am.Proof = k.proof;
      Error serr = co_await Send(*a, proto::MsgAuth, am);
      EXPECT_FALSE(serr);
      // Waiting for the answer before the next dial keeps the admissions in the order of the
      // cases, so seen[i] belongs to cases[i].
      auto m = co_await ReadMsg(*a);
      EXPECT_TRUE(m.ok());
      if (m.ok()) {
        EXPECT_TRUE(DecodeAs<proto::AuthResp>(*m).OK);
      }
      a->Close();
    }
  });
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].proof);
    ASSERT_EQ(clients[i].size(), 32u);
    // Without a proof the admission must see an empty exporter, although the connection could have
    // supplied one.
    EXPECT_EQ(seen[i], cases[i].wants_exporter ? clients[i] : std::string());
  }
}

TEST_F(HandshakeTest, SilentAgentIsDroppedUnanswered) {
  // Two separate limits are shortened: one for an agent that opens the control stream and says
  // nothing, one for an agent that does not open it at all.
  Start([](Options& o) {
    o.Timing.AuthReadWait = 300ms;
    o.Timing.ControlStreamWait = 300ms;
  });
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    // Control stream opened, nothing sent.
    auto a = co_await DialAgent(url_);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) co_return;
    auto m = co_await ReadMsg(*a);
    EXPECT_FALSE(m.ok());
    a->Close();
    // No control stream at all: the connection ends.
    auto b = co_await DialAgent(url_, false);
    EXPECT_TRUE(b.ok());
    if (!b.ok()) co_return;
    // The sleep ends when the multiplexer is done or after 20s, whichever is first; its own 30s is
    // only a longer backstop. IsClosed afterwards tells a real close from a time-out.
    auto limited = WithTimeout(b->ys->Done(), 20s);
    co_await Sleep(limited.first, 30s);
    EXPECT_TRUE(b->ys->IsClosed());
    b->Close();
  });
  EXPECT_TRUE(Eventually([&] { return reg_->Stats().Sessions == 0; }));
}

// Runs a full connect and close against a fresh server for each kind of authority, then checks
// where the two reports ran.
TEST_F(HandshakeTest, PresenceGoesThroughThePoolOnlyForAnAuthorityThatRecordsIt) {
  // An authority that records sessions hears of each on the pool; one that
  // records nothing is told on the session's loop, once each way all the
  // same.
  UserOnPlan("ok@example.com", 3);
  for (bool records : {true, false}) {
    SCOPED_TRACE(records);
    Start([&](Options&) { authority_->records_sessions = records; });
    proto::AuthResp resp;
    {
      Agent a = Connect("tok:ok@example.com", &resp);
      ASSERT_TRUE(resp.OK);
      a.Close();
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard lk(authority_->mu);
        return authority_->closed_count[resp.SessionID] == 1;
      }));
    }  // the agent goes before its loop
    // Stopping first means that a late second report would already be in the counts checked below.
    Stop();
    std::lock_guard lk(authority_->mu);
    EXPECT_EQ(authority_->opened_sessions.count(resp.SessionID), 1u);
    EXPECT_EQ(authority_->closed_count[resp.SessionID], 1);
    // Exactly two entries, one for the open and one for the close, and each must match whether the
    // authority records sessions.
    EXPECT_EQ(authority_->presence_on_pool, std::vector<bool>(2, records));
  }
}

TEST_F(HandshakeTest, ACloseDuringTheOpenReportFollowsItOnce) {
  // The authority is still being told of the open when the session is
  // closed: the close must neither wait for it nor overtake it nor be lost.
  UserOnPlan("ok@example.com", 3);
  std::promise<void> entered;
  std::promise<void> go_on;
  // The shared future is copied into the hook, whereas entered is captured by reference and must
  // outlive it. The promise can be set only once, so the hook has to run once per test.
  std::shared_future<void> released = go_on.get_future().share();
  Start([&](Options&) {
    authority_->on_session_opened = [&entered, released] {
      entered.set_value();
      released.wait();
    };
  });
  proto::AuthResp resp;
  {
    Agent a = Connect("tok:ok@example.com", &resp);
    ASSERT_TRUE(resp.OK);
    // From here on the open report is known to be inside the authority's call. Closing any earlier
    // might miss the overlap under test.
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    SessionPtr s;
    {
      Registry::State& st = reg_->state();
      std::shared_lock lk(st.mu);
      ASSERT_EQ(st.sessions.count(resp.SessionID), 1u);
      // Keeping a reference to the session allows its state to be read after the registry has
      // dropped it.
      s = st.sessions.at(resp.SessionID);
    }
    EXPECT_TRUE(reg_->CloseSession(resp.SessionID, ""));
    // The close has run to its report while the open's call still blocks.
    EXPECT_TRUE(Eventually([&] { return s->pres.load() == Session::presClosed; }));
    EXPECT_EQ(reg_->Stats().Sessions, 0);
    {
      std::lock_guard lk(authority_->mu);
      // Neither report may be recorded yet: the open is still blocked, and the close must not have
      // passed it.
      EXPECT_TRUE(authority_->presence.empty());
    }
    // Lets the open report finish. The close that was held back then has to be delivered without
    // another trigger.
    go_on.set_value();
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(authority_->mu);
      return authority_->closed_count[resp.SessionID] == 1;
    }));
    a.Close();
  }  // the agent goes before its loop
  Stop();
  std::lock_guard lk(authority_->mu);
  // Comparing the whole list checks order and number together: one open, then one close, and
  // nothing else.
  EXPECT_EQ(authority_->presence,
            (std::vector<std::string>{"open " + resp.SessionID, "close " + resp.SessionID}));
  EXPECT_EQ(authority_->opened_after_close, 0);
}

TEST_F(HandshakeTest, SuccessAnswersAccountAndReportsPresence) {
  UserOnPlan("ok@example.com", 3);
  Start();
  proto::AuthResp resp;
  Agent a = Connect("tok:ok@example.com", &resp);
  EXPECT_TRUE(resp.OK);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(resp.SessionID.rfind("ses_", 0), 0u);
  EXPECT_EQ(resp.Account.Email, "ok@example.com");
  EXPECT_EQ(resp.Account.Limits.MaxTunnels, 3);
  EXPECT_EQ(resp.ServerVersion, std::string(version::Version));
  EXPECT_EQ(reg_->Stats().Sessions, 1);
  auto sessions = reg_->ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].OS, "linux/amd64");
  EXPECT_EQ(sessions[0].ClientIP, "127.0.0.1");
  // The agent's answer does not wait for the authority to hear of the session, so the report is
  // polled for.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(authority_->mu);
    return authority_->opened_sessions.count(resp.SessionID) == 1;
  }));
  // A second agent-opened stream after authentication is closed; the
  // session stays up and still answers.
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    Context bg;
    auto open_op = a.ys->Open(bg);
    auto extra = co_await std::move(open_op);
    EXPECT_TRUE(extra.ok());
    proto::TunnelReq req;
    req.ReqID = "r1";
    // The reply's content is not checked: any tunnel_resp shows that the control stream is still
    // being served after the extra stream.
    req.Proto = "ping";
    Error serr = co_await Send(a, proto::MsgTunnelReq, req);
    EXPECT_FALSE(serr);
    std::string type = "tunnel_resp";
    auto m = co_await testing::ReadType(a, type);
    EXPECT_TRUE(m.ok());
  });
  EXPECT_EQ(reg_->Stats().Sessions, 1);
  a.Close();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(authority_->mu);
    return authority_->closed_sessions.count(resp.SessionID) == 1;
  }));
}

// After a message large enough to switch the server's multiplexer to its
// large reads, a session that goes quiet gives the buffer back: the wait for
// input must reach the WebSocket through the agent connection, or every idle
// session would keep 256 KiB in a read that never returns.
TEST_F(HandshakeTest, AQuietSessionHoldsNoLargeReadBuffer) {
  UserOnPlan("quiet@example.com", 3);
  Start();
  proto::AuthResp resp;
  Agent a = Connect("tok:quiet@example.com", &resp);
  ASSERT_TRUE(resp.OK);
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    // The second round makes the session grow and shrink again, so a buffer kept only on later use
    // is caught too.
    for (int round = 0; round < 2; ++round) {
      proto::TunnelReq req;
      req.ReqID = "big" + std::to_string(round);
      req.Proto = "http";
      req.Subdomain = std::string(8000, 'x');  // refused, but read whole
      Error serr = co_await Send(a, proto::MsgTunnelReq, req);
      EXPECT_FALSE(serr) << serr;
      std::string type(proto::MsgTunnelResp);
      auto m = co_await testing::ReadType(a, type);
      EXPECT_TRUE(m.ok()) << m.error();
    }
  });
  EXPECT_TRUE(Eventually([] { return platform::mux::LargeReadBuffersHeld() == 0; }))
      << platform::mux::LargeReadBuffersHeld() << " large read buffers held";
  // The session must still be up; otherwise the count of zero might only mean that its connection
  // was torn down.
  EXPECT_EQ(reg_->Stats().Sessions, 1);
  a.Close();
}

// An idle session waits for its next control frame without a task: frames
// whose header arrives in pieces, and frames that arrive together, are each
// served; a control stream that ends inside a header ends the session.
TEST_F(HandshakeTest, ControlFramesInPiecesAndTogether) {
  UserOnPlan("pieces@example.com", 3);
  Start();
  proto::AuthResp resp;
  Agent a = Connect("tok:pieces@example.com", &resp);
  ASSERT_TRUE(resp.OK);
  std::vector<std::string> got;
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    std::string frames;
    for (std::string id : {"p1", "p2", "p3"}) {
      proto::TunnelReq req;
      req.ReqID = id;
      req.Proto = "ping";
      auto f = proto::EncodeMsg(proto::MsgTunnelReq, req);
      EXPECT_TRUE(f.ok());
      if (!f.ok()) co_return;
      // The frames are laid end to end, so p1's header is the first FrameHeaderSize bytes of the
      // string. The writes below split it by that offset.
      frames += *f;
    }
    // p1's header one byte at a time, then the rest of p1 with p2 and p3
    // behind it in one write.
    platform::AsyncStream as(a.ctl);
    // as_tuple returns the error code as a value instead of throwing, so that each write can be
    // checked with EXPECT.
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (std::size_t i = 0; i < proto::FrameHeaderSize; ++i) {
      auto [ec, n] = co_await asio::async_write(as, asio::buffer(frames.data() + i, 1), tok);
      EXPECT_FALSE(ec) << ec.message();
    }
    auto [ec, n] = co_await asio::async_write(as,
                                              asio::buffer(frames.data() + proto::FrameHeaderSize,
                                                           frames.size() - proto::FrameHeaderSize),
                                              tok);
    EXPECT_FALSE(ec) << ec.message();
    for (int i = 0; i < 3; ++i) {
      std::string type(proto::MsgTunnelResp);
      auto m = co_await testing::ReadType(a, type);
      EXPECT_TRUE(m.ok()) << m.error();
      if (!m.ok()) co_return;
      got.push_back(DecodeAs<proto::TunnelResp>(*m).ReqID);
    }
    // Half a header, then the end of the control stream.
    auto [ec2, n2] = co_await asio::async_write(as, asio::buffer(frames.data(), 2), tok);
    EXPECT_FALSE(ec2) << ec2.message();
    platform::Stream* ctl = a.ctl.get();
    // Wraps the callback-style close in an awaitable. Only the write side closes, so the server
    // reads the end of the stream in the middle of a header while the connection itself is still
    // up.
    co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
        [ctl](auto h) { ctl->AsyncCloseWrite(std::move(h)); }, tok);
  });
  // The replies come in the order of the requests, even though p2 and p3 arrived together with the
  // rest of p1.
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(authority_->mu);
    return authority_->closed_sessions.count(resp.SessionID) == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return reg_->Stats().Sessions == 0; }));
  a.Close();
}

TEST_F(HandshakeTest, StreamBeforeAuthEndsTheSession) {
  Start();
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    auto a = co_await DialAgent(url_);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) co_return;
    Context bg;
    // The control stream is already open but no auth was sent. The same extra stream after
    // authentication is merely closed, and the session survives it.
    auto open_op = a->ys->Open(bg);
    auto extra = co_await std::move(open_op);
    EXPECT_TRUE(extra.ok());
    auto limited = WithTimeout(a->ys->Done(), 20s);
    co_await Sleep(limited.first, 30s);
    EXPECT_TRUE(a->ys->IsClosed());
    a->Close();
  });
}

TEST_F(HandshakeTest, ShutdownNoticeReachesReadingAgent) {
  UserOnPlan("ok@example.com", 3);
  Start();
  Agent a = Connect("tok:ok@example.com");
  // ShutdownBlocking needs a thread of its own, because this one goes on to read as the agent.
  // launch::async makes it start at once; a deferred task would wait for get() and the notice
  // would not come.
  auto fut = std::async(std::launch::async,
                        [&] { return reg_->ShutdownBlocking(WithTimeout(Context(), 20s).first); });
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    auto m = co_await ReadMsg(a);
    EXPECT_TRUE(m.ok());
    if (m.ok()) {
      EXPECT_EQ(m->Type, "notice");
      auto n = DecodeAs<proto::Notice>(*m);
      EXPECT_EQ(n.Code, "server_shutdown");
      EXPECT_EQ(n.Message,
                "The Quorvane server is restarting. Your tunnels will reconnect automatically.");
    }
  });
  // A false Error means that the shutdown finished within its 20s. The agent closes only
  // afterwards, so the shutdown does not depend on the agent going first.
  EXPECT_FALSE(fut.get());
  a.Close();
}

// A control message that the agent does not take within the write time-out
// (it reads nothing, so its stream's window closes under a large notice)
// fails the write and ends the session; a notice that fits goes out and
// leaves it up.
TEST_F(HandshakeTest, AControlWriteNotTakenInTimeEndsTheSession) {
  int64_t uid = UserOnPlan("ok@example.com", 3);
  Start([](Options& o) { o.Timing.WriteTimeout = 300ms; });
  Agent a = Connect("tok:ok@example.com");
  ASSERT_TRUE(Eventually([&] { return reg_->Stats().Sessions == 1; }));
  reg_->NotifyUser(uid, proto::Notice{"info", "small", "fits in the window"});
  // More than three times the 300ms write limit, so a write wrongly counted as stuck would have
  // ended the session by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reg_->Stats().Sessions, 1);
  auto start = std::chrono::steady_clock::now();
  // 700 KiB is more than the stream's window takes while the agent reads nothing, so this write
  // stalls partway.
  reg_->NotifyUser(uid, proto::Notice{"info", "large", std::string(700 * 1024, 'x')});
  EXPECT_TRUE(Eventually([&] { return reg_->Stats().Sessions == 0; }, 10s));
  // An end sooner than the write limit would mean that the session fell for another reason, such
  // as the notice being refused for its size.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  a.Close();
}

TEST_F(HandshakeTest, EndpointRefusals) {
  Start();
  auto addr = url_.substr(5, url_.find('/', 5) - 5);
  // A foreign Origin is refused before the upgrade.
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    platform::websocket::DialOptions opts;
    opts.headers.push_back({"Origin", "http://elsewhere.example"});
    Context bg;
    auto dial_op = platform::websocket::Dial(bg, url_, opts);
    auto r = co_await std::move(dial_op);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      // As gives a pointer to the typed error, or null if the error is of another type, so it is
      // checked before the status is read.
      const auto* he = As<platform::websocket::HandshakeError>(r.error());
      EXPECT_NE(he, nullptr);
      if (he) {
        EXPECT_EQ(he->status, 403);
      }
    }
  });
  EXPECT_EQ(reg_->Stats().Sessions, 0);
  // After shutdown a new upgrade gets 503.
  EXPECT_FALSE(reg_->ShutdownBlocking(WithTimeout(Context(), 10s).first));
  RunCo(*rt_, [&]() -> asio::awaitable<void> {
    Context bg;
    auto dial_op = platform::websocket::Dial(bg, url_);
    auto r = co_await std::move(dial_op);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      const auto* he = As<platform::websocket::HandshakeError>(r.error());
      EXPECT_NE(he, nullptr);
      if (he) {
        EXPECT_EQ(he->status, 503);
      }
    }
  });
}

// The session's end is logged once per session with the user once (the
// session's logger carries it) and the time since the upgrade rounded to
// whole seconds.
TEST_F(HandshakeTest, DisconnectLogNamesTheUserOnceWithARoundedDuration) {
  int64_t uid = UserOnPlan("gone@example.com", 1);
  auto logs = std::make_shared<log::MemorySink>();
  Start([&](Options& o) { o.Logger = log::Logger(logs, log::Options{}); });
  proto::AuthResp resp;
  Agent a = Connect("tok:gone@example.com", &resp);
  ASSERT_TRUE(resp.OK);
  // 2600ms is picked to tell rounding from truncation: rounding gives 3s, cutting off the fraction
  // would give 2s.
  clock_.Advance(2600ms);
  a.Close();
  std::string line;
  EXPECT_TRUE(Eventually([&] {
    std::string all = logs->Contents();
    auto at = all.find("msg=\"agent disconnected\"");
    if (at == std::string::npos) return false;
    // Keeps the text from the message up to the end of its line, so the fields of other log lines
    // cannot satisfy the checks below.
    line = all.substr(at, all.find('\n', at) - at);
    return true;
  }));
  EXPECT_NE(line.find(" duration=3s"), std::string::npos) << line;
  std::string user = " user=" + std::to_string(uid);
  auto first = line.find(user);
  ASSERT_NE(first, std::string::npos) << line;
  // Searches on from just after the first match and without the id, so a second user field is
  // caught whatever its value.
  EXPECT_EQ(line.find(" user=", first + 1), std::string::npos) << line;
}

}  // namespace
}  // namespace qv::tunnel
