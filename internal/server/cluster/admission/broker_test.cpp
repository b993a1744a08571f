// The CLI broker in one process: its refusals with status, code, message
// and Retry-After, both limiters with synthetic remote addresses on a fake
// clock, the body's checks, the authentication errors and the answer; and
// the server selection over "srv_main" and test nodes connected to the hub
// (pins, the conflict, a node recently down, draining, clock offsets) with
// the agent URLs.
#include "internal/server/cluster/admission/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proto/codec.h"
#include "internal/server/cloudauth/cloudauth.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cluster {
namespace {

namespace cp = clusterproto;
namespace http = platform::http;
using namespace std::chrono_literals;
using hubtest::HubTest;
using hubtest::recordingWriter;
using hubtest::RunCo;
using hubtest::RunningNode;
using ::testing::HasSubstr;

// Two well-formed credentials of different shape: the first passes as an authtoken, the second by
// its 20 bytes as an API key. The shape decides which text a refused credential gets, so tests
// that swap one for the other change the expected message.
const char* kToken = "qvn_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const char* kKey = "cloud-key-0123456789";

// Hands out its own copy of the text piece by piece: each Read copies the smaller of the buffer's
// size and what is left, then moves off_ on. Once everything has been read it returns 0 bytes,
// again on every further call, and it does not fail.
class stringBody final : public http::BodyReader {
 public:
  explicit stringBody(std::string s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    co_return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// What Post read back from one request. resp is filled for status 200, code and message for any
// other status. The headers are kept as text, so an empty retry or allow means that the answer did
// not carry the header.
struct Answer {
  int status = 0;
  std::string code, message, retry, allow, broker, cache;
  std::string body;
  proto::BrokerResponse resp;
};

// extra goes between the closed tunnel array and the closing brace, so it has to start with a
// comma, as in ,"client_key":"...". With no extra the result is the smallest request that passes
// the body's checks.
std::string OneTunnel(const std::string& extra = "") {
  return R"({"protocol_version":1,"tunnels":[{"name":"web","proto":"http"}])" + extra + "}";
}

// The fake authenticator's coroutine: the answer set for the credential.
boost::asio::awaitable<Result<store::User>> FakeAuth(
    std::shared_ptr<std::map<std::string, Result<store::User>>> answers,
    std::shared_ptr<std::atomic<int>> calls, std::string token) {
  // Counted before the lookup, so an unknown credential counts as a call too; tests compare the
  // counter to prove whether the awaited check ran. The parameters are taken by value, which puts
  // them in the coroutine's frame and keeps them valid after the lambda that started it has
  // returned.
  ++*calls;
  auto it = answers->find(token);
  if (it == answers->end()) co_return Error::New("unknown credential");
  co_return it->second;
}

// Fixture for the endpoint tests. SetUp prepares the store and both credential checks but leaves
// starting the hub to each test, so that a test can first change cfg_, clear a check or add rows
// that the hub must find at its start. Credentials are unknown until SetAnswer or Accept gives
// them an answer.
class BrokerTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The domain that requests without a pin or preference end on: the answers name "localhost" as
    // the tunnel domain of "srv_main".
    auto cfgdom = st_->EnsureConfigDomain(ctx_, "localhost", "manual");
    ASSERT_TRUE(cfgdom.ok()) << cfgdom.error();
    // The lambdas capture copies of the shared pointers instead of the fixture, so the map and the
    // counters live as long as any check that may still use them.
    auto answers = answers_;
    auto calls = calls_;
    authenticate_ = [answers, calls](Context, std::string token, std::string) {
      return FakeAuth(answers, calls, std::move(token));
    };
    // The check in place answers from the same map while inPlace_ is set,
    // and leaves every credential to the awaited check otherwise.
    auto in_place = inPlace_;
    auto now_calls = nowCalls_;
    authenticateNow_ = [answers, in_place, now_calls](
                           const Context&,
                           std::string_view token) -> std::optional<Result<store::User>> {
      // Counted even when the check then declines, so a test sees one call per request in both
      // modes. Returning nullopt means "not settled here" and sends the request on to the awaited
      // check, whereas a Result holding an error is a final refusal.
      ++*now_calls;
      if (!in_place->load()) return std::nullopt;
      auto it = answers->find(std::string(token));
      if (it == answers->end()) return Result<store::User>(Error::New("unknown credential"));
      return it->second;
    };
  }

  // CreateUser fills in u.ID, which is why it can be read back and returned here. The status is
  // stored as given, so "suspended" makes a user who authenticates and is refused afterwards.
  int64_t User(const std::string& email, const std::string& status = "active") {
    store::User u;
    u.Email = email;
    u.Name = "Name " + email;
    u.Status = status;
    Error e = st_->CreateUser(ctx_, u);
    EXPECT_FALSE(e) << e;
    auto got = st_->GetUser(ctx_, u.ID);
    EXPECT_TRUE(got.ok());
    return u.ID;
  }
  // The credential authenticates as the user.
  void Accept(const std::string& cred, int64_t uid) { SetAnswer(cred, *st_->GetUser(ctx_, uid)); }
  // Replaces an earlier answer, so one credential can mean different things in successive
  // requests. The answer is a snapshot: a user record passed in here does not follow later changes
  // to its row. The map has no lock, so set answers between requests, not during one.
  void SetAnswer(const std::string& cred, Result<store::User> r) {
    answers_->insert_or_assign(cred, std::move(r));
  }

  // Sends one request through the endpoint and returns when its coroutine is done. The default
  // remote address is loopback, which both limiters leave alone, so tests that are not about
  // limits can post as often as they like. An empty auth sends no Authorization header at all.
  Answer Post(const std::string& body, const std::string& auth = std::string("Bearer ") + kToken,
              const std::string& remote = "127.0.0.1:5000", std::string method = "POST") {
    http::Request r;
    r.method = std::move(method);
    r.remote_addr = remote;
    if (!auth.empty()) r.header.Set("Authorization", auth);
    stringBody b(body);
    // The request holds a plain pointer to a body on this stack frame. It stays valid because
    // RunCo finishes the coroutine before Post returns.
    r.body = &b;
    recordingWriter w;
    RunCo(hub_->admission().endpoint().serveBroker(Context(), r, w));
    Answer a;
    a.status = w.StatusCode();
    a.retry = std::string(w.Header().Get("Retry-After"));
    a.allow = std::string(w.Header().Get("Allow"));
    a.broker = std::string(w.Header().Get("X-Quorvane-Broker"));
    a.cache = std::string(w.Header().Get("Cache-Control"));
    a.body = w.body();
    if (a.status == 200) {
      EXPECT_FALSE(json::Unmarshal(a.body, a.resp)) << a.body;
    } else {
      // Every status other than 200 must carry a body that parses as a BrokerError, so each
      // refusal test also checks the form of the error, even where it looks at the status alone.
      proto::BrokerError e;
      EXPECT_FALSE(json::Unmarshal(a.body, e)) << a.body;
      a.code = e.Error.Code;
      a.message = e.Error.Message;
    }
    return a;
  }

  // Time stands still unless a test calls Advance. That makes limiter waits and expiry times
  // exact, so they are compared with equality instead of a tolerance.
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::shared_ptr<std::map<std::string, Result<store::User>>> answers_ =
      std::make_shared<std::map<std::string, Result<store::User>>>();
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> inPlace_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> nowCalls_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(BrokerTest, TheRequestPathsRefusalsCarryTheirTextsAndHeaders) {
  cfg_.TLS.Mode = "manual";
  StartHub(&clock_);
  int64_t uid = User("a@example.com");
  Accept(kToken, uid);
  const std::string kAPIKey = cloudauth::apiKeyMessage();
  EXPECT_EQ(kAPIKey,
            "Your Quorvane API key is invalid, revoked or expired. Create a new key in "
            "app.quorvane.com and run: quorvane config add-api-key");
  // Shared by three cases: no header, another scheme, and "Bearer" with nothing after it.
  // bearerToken gives an empty string for all of them. A credential that is present but badly
  // formed gets the API key text instead.
  const std::string kNoKey =
      "No Quorvane API key or authtoken was provided. Run: quorvane config add-api-key";
  // The cases follow the order of the checks and sit just past each limit: 15 and 513 bytes around
  // the range 16 to 512, 0x7f just above 0x7E, and a body of 65537 bytes against kMaxBody of
  // 65536. The padded subdomain is 1 + 62 + 1 = 64 bytes and is refused although 62 would remain
  // after trimming, so length is checked first. "Tunnel 2" shows that tunnels are numbered from 1,
  // and a missing version counts as 0.
  struct Case {
    std::string name, method, auth, remote, body;
    int status;
    std::string code, message, retry;
  } cases[] = {
      {"get", "GET", "", "127.0.0.1:1", "", 405, "invalid_request", "Use POST.", ""},
      {"plain from afar", "POST", "", "203.0.113.7:1", "", 403, "https_required",
       "This Quorvane server only accepts connections over https.", ""},
      {"no header", "POST", "", "127.0.0.1:1", "", 401, "auth_failed", kNoKey, ""},
      {"other scheme", "POST", std::string("Basic ") + kToken, "127.0.0.1:1", "", 401,
       "auth_failed", kNoKey, ""},
      {"no blank", "POST", "Bearer", "127.0.0.1:1", "", 401, "auth_failed", kNoKey, ""},
      {"15 bytes", "POST", "Bearer 123456789012345", "127.0.0.1:1", "", 401, "auth_failed",
       kAPIKey, ""},
      {"513 bytes", "POST", "Bearer " + std::string(513, 'k'), "127.0.0.1:1", "", 401,
       "auth_failed", kAPIKey, ""},
      {"inner space", "POST", "Bearer 12345678 012345678", "127.0.0.1:1", "", 401,
       "auth_failed", kAPIKey, ""},
      {"high byte", "POST", "Bearer 1234567890123456\x7f", "127.0.0.1:1", "", 401,
       "auth_failed", kAPIKey, ""},
      {"too large", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       std::string(65537, ' '), 400, "invalid_request", "The request body is too large.", ""},
      {"not json", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1", "{", 400,
       "invalid_request", "The request body is not valid JSON.", ""},
      {"no tunnels", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       R"({"protocol_version":1,"tunnels":[]})", 400, "invalid_request",
       "A connection request needs 1 to 50 tunnels.", ""},
      {"absent tunnels", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       R"({"protocol_version":1})", 400, "invalid_request",
       "A connection request needs 1 to 50 tunnels.", ""},
      {"udp", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       R"({"protocol_version":1,"tunnels":[{"proto":"http"},{"proto":"udp"}]})", 400,
       "invalid_request", "Tunnel 2: proto must be http or tcp.", ""},
      {"port 65536", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       R"({"protocol_version":1,"tunnels":[{"proto":"tcp","remote_port":65536}]})", 400,
       "invalid_request", "Tunnel 1: invalid port.", ""},
      {"port -1", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       R"({"protocol_version":1,"tunnels":[{"proto":"tcp","reclaim_port":-1}]})", 400,
       "invalid_request", "Tunnel 1: invalid port.", ""},
      {"subdomain 64 with blanks", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       R"({"protocol_version":1,"tunnels":[{"proto":"http","subdomain":" )" +
           std::string(62, 'a') + R"( "}]})",
       400, "invalid_request", "Tunnel 1: a field is too long.", ""},
      {"last server 65", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       OneTunnel(R"(,"last_server_id":")" + std::string(65, 's') + "\""), 400,
       "invalid_request", "A field is too long.", ""},
      {"no version", "POST", std::string("Bearer ") + kToken, "127.0.0.1:1",
       R"({"tunnels":[{"proto":"http"}]})", 426, "protocol_version",
       "This quorvane client speaks protocol version 0, but the server requires version 1. "
       "Download the latest client from " +
           cfg_.DashboardURL("/downloads"),
       ""},
  };
  for (const auto& c : cases) {
    // Taken before each request to show that none of these refusals reaches the authenticator: a
    // bad body is refused before the credential is looked up, even though kToken would have been
    // accepted.
    int before = calls_->load();
    Answer a = Post(c.body, c.auth, c.remote, c.method);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
    EXPECT_EQ(a.retry, c.retry) << c.name;
    EXPECT_EQ(a.broker, "1") << c.name;
    EXPECT_EQ(a.cache, "no-store") << c.name;
    EXPECT_EQ(calls_->load(), before) << c.name << ": the authenticator was asked";
    if (c.method == "GET") {
      EXPECT_EQ(a.allow, "POST");
    }
  }
  // 50 tunnels, a 63-byte subdomain and port 65535 pass; 51 tunnels do not.
  std::string fifty = R"({"protocol_version":1,"tunnels":[)";
  // The text is left without its closing "]}" so that the same prefix serves twice: closed as it
  // is for 50 tunnels, and with one more tunnel appended for 51. " HTTP " passes only if proto is
  // trimmed and lower-cased before it is checked.
  for (int i = 0; i < 50; ++i) fifty += std::string(i ? "," : "") + R"({"proto":" HTTP "})";
  EXPECT_EQ(Post(fifty + "]}").status, 200);
  EXPECT_EQ(Post(R"({"protocol_version":1,"tunnels":[{"proto":"http","subdomain":")" +
                 std::string(63, 'a') + R"("},{"proto":"tcp","remote_port":65535}]})")
                .status,
            200);
  EXPECT_EQ(Post(fifty + R"(,{"proto":"http"}]})").message,
            "A connection request needs 1 to 50 tunnels.");
  // A stopping hub refuses every request.
  hub_->StopAccepting();
  // Comes last because no request is admitted after StopAccepting. The request itself is valid and
  // its credential accepted, so the 503 can come only from the stopping hub.
  Answer stopping = Post(OneTunnel());
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.message, "The control server is restarting; retrying.");
  EXPECT_EQ(stopping.retry, "5");
}

// No hub is started: the functions tested here work on their arguments alone. checkBrokerRequest
// rewrites the request in place, and the selection relies on that form when it compares host
// names.
TEST_F(BrokerTest, BodiesAreNormalisedForTheSelection) {
  proto::BrokerRequest req;
  req.ProtocolVersion = 1;
  req.Tunnels.emplace();
  proto::BrokerTunnel t;
  t.Proto = " HTTP ";
  t.Subdomain = " Blog ";
  t.Hostname = " WWW.Example.COM.";
  t.ReclaimHostname = "a.b..";
  req.Tunnels->push_back(t);
  EXPECT_FALSE(checkBrokerRequest(req));
  EXPECT_EQ((*req.Tunnels)[0].Proto, "http");
  EXPECT_EQ((*req.Tunnels)[0].Subdomain, "blog");
  EXPECT_EQ((*req.Tunnels)[0].Hostname, "www.example.com");
  EXPECT_EQ((*req.Tunnels)[0].ReclaimHostname, "a.b.");
  // The SHA-256 of "abc" cut to its first 16 bytes, which makes 32 hex digits.
  EXPECT_EQ(credentialKey("abc"), "ba0ffa768c58fb0ca765f43c141a13ca");
  // 1.5 s becomes 2 because a client told to wait 1 s would come back too early. A wait of 0 still
  // gives 1, since a retry of 0 in brokerErr means that no header is written.
  EXPECT_EQ(retryAfter(1500ms), 2);
  EXPECT_EQ(retryAfter(1ns), 1);
  EXPECT_EQ(retryAfter(0ns), 1);
}

TEST_F(BrokerTest, BothLimitsCountPerSourceAndPerKeyButNeverForLoopback) {
  StartHub(&clock_);
  // Eleven at one instant from one address: the eleventh waits 2 s.
  for (int i = 1; i <= 10; ++i) {
    // The ports differ and the requests still share one bucket, so the limiter's key is the
    // address without its port. No credential is sent: the 401 shows that the request passed the
    // address limiter and failed at the next check.
    EXPECT_EQ(Post(OneTunnel(), "", "198.51.100.4:" + std::to_string(1000 + i)).status, 401) << i;
  }
  Answer eleventh = Post(OneTunnel(), "", "198.51.100.4:2000");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.code, "rate_limited");
  EXPECT_EQ(eleventh.message, "Too many connection requests from this address; retrying.");
  // The burst of 10 is used up and the clock has not moved. At 0.5 a second one token takes 1 /
  // 0.5 = 2 s.
  EXPECT_EQ(eleventh.retry, "2");
  EXPECT_EQ(eleventh.broker, "1");
  // One IPv6 /64 is one source; the next /64 is another.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(Post(OneTunnel(), "", "[2001:db8:1:2::" + std::to_string(i) + "]:1").status, 401);
  }
  // Shares the first four groups 2001:db8:1:2 with the ten before it and differs from the fifth
  // on, so it falls into the same /64 and finds the bucket empty. In the next request the fourth
  // group is 3, which is a new source.
  EXPECT_EQ(Post(OneTunnel(), "", "[2001:db8:1:2:ffff::1]:1").status, 429);
  EXPECT_EQ(Post(OneTunnel(), "", "[2001:db8:1:3::1]:1").status, 401);
  // Twenty-one of one key from twenty-one addresses: the per-key refusal.
  const std::string auth = std::string("Bearer ") + kKey;
  for (int i = 1; i <= 20; ++i) {
    // Each address is used once, so the address limiter cannot be what refuses here. The 401 comes
    // from the authenticator, which has no answer for kKey: failed attempts count against the key
    // as well.
    Answer a = Post(OneTunnel(), auth, "192.0.2." + std::to_string(i) + ":1");
    EXPECT_EQ(a.status, 401) << i << " " << a.body;
  }
  Answer per_key = Post(OneTunnel(), auth, "192.0.2.21:1");
  EXPECT_EQ(per_key.status, 429);
  EXPECT_EQ(per_key.message, "Too many connection requests for this key; retrying.");
  // The burst of 20 is spent, and at 1 a second the next token is 1 s away.
  EXPECT_EQ(per_key.retry, "1");
  // Loopback: never limited, by address or by key.
  for (int i = 0; i < 40; ++i) {
    // The same key whose bucket was just emptied, 20 times from each loopback address. Either
    // limiter would answer 429 here, so the 401 shows that both are skipped.
    EXPECT_EQ(Post(OneTunnel(), auth, i % 2 ? "127.0.0.1:9" : "[::1]:9").status, 401) << i;
  }
  // Time refills the buckets.
  clock_.Advance(2s);
  // 2 s at 0.5 a second give back exactly one token, enough for this one request. It also shows
  // that the refused eleventh request took no token, or the bucket would still be empty.
  EXPECT_EQ(Post(OneTunnel(), "", "198.51.100.4:3000").status, 401);
}

TEST_F(BrokerTest, AuthenticationErrorsBecomeTheirAnswers) {
  StartHub(&clock_);
  int64_t uid = User("b@example.com");
  int64_t suspended = User("s@example.com", "suspended");
  const std::string other_token = "qvn_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  // An ordinary error for an authtoken and for an API key. Both become 401, with the text chosen
  // by the credential's shape: where to get an authtoken, or how to add a new key.
  SetAnswer(other_token, Error::New("bad token"));
  SetAnswer(kKey, Error::New("rejected"));
  // Suspension is recognised in both forms, as a wrapped sentinel error and as a typed error
  // value. The caller gets the same 403 for either, without the inner text "cloudauth" or "held".
  SetAnswer("cloud-key-suspended1", Wrap(tunnel::ErrSessionSuspended, "cloudauth"));
  SetAnswer("cloud-key-typed-susp", Error::Typed(tunnel::Suspended{true}, "held"));
  SetAnswer("cloud-key-unavailable", Wrap(tunnel::ErrAuthUnavailable, "verify"));
  SetAnswer("cloud-key-deadline00", Wrap(ErrDeadlineExceeded, "verify"));
  // An error that brings its own code and message keeps that message in the answer, where
  // "rejected" above is replaced by the general API key text.
  SetAnswer("cloud-key-own-message", cloudauth::newError("auth_failed", "This credential is only accepted by the Quorvane "
                                         "server it was issued for.", {}));
  // Authentication succeeds here and the refusal comes from the user's standing, a later step,
  // with the same 403 as a suspension reported by the authenticator. The next answer is a success
  // with an empty user record, which must end as 500 and not as a user with ID 0.
  Accept("cloud-key-suspended2", suspended);
  SetAnswer("cloud-key-nobody0000", store::User{});
  const std::string kSusp = "Your Quorvane account is suspended. Please contact support.";
  struct Case {
    std::string cred;
    int status;
    std::string code, message;
  } cases[] = {
      {other_token, 401, "auth_failed",
       "Invalid or revoked authtoken. Get a valid authtoken at " +
           cfg_.DashboardURL("/dashboard/authtokens")},
      {kKey, 401, "auth_failed", cloudauth::apiKeyMessage()},
      {"cloud-key-own-message", 401, "auth_failed",
       "This credential is only accepted by the Quorvane server it was issued for."},
      {"cloud-key-suspended1", 403, "account_suspended", kSusp},
      {"cloud-key-typed-susp", 403, "account_suspended", kSusp},
      {"cloud-key-suspended2", 403, "account_suspended", kSusp},
      {"cloud-key-nobody0000", 500, "internal", "Authentication failed unexpectedly; retrying."},
  };
  for (const auto& c : cases) {
    Answer a = Post(OneTunnel(), "Bearer " + c.cred);
    EXPECT_EQ(a.status, c.status) << c.cred << " " << a.body;
    EXPECT_EQ(a.code, c.code) << c.cred;
    EXPECT_EQ(a.message, c.message) << c.cred;
    // No Retry-After for any of these cases, not even for the 500, whose text speaks of retrying.
    EXPECT_EQ(a.retry, "") << c.cred;
  }
  // Unavailable verification: Retry-After drawn from 5 to 15.
  std::set<int> seen;
  // Each of the two keys is used 30 times while the clock stands still, more than the per-key
  // burst of 20. That works because Post sends from loopback.
  for (int i = 0; i < 60; ++i) {
    Answer a = Post(OneTunnel(), i % 2 ? "Bearer cloud-key-unavailable" : "Bearer cloud-key-deadline00");
    ASSERT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.message, "Key verification is temporarily unavailable; retrying.");
    int r = std::stoi(a.retry);
    EXPECT_GE(r, 5);
    EXPECT_LE(r, 15);
    seen.insert(r);
  }
  // The range 5 to 15 has 11 values. If they are equally likely, 60 draws yielding fewer than
  // three different ones is practically impossible, so the check does not fail by chance, while a
  // constant or a value fixed per error does fail it.
  EXPECT_GE(seen.size(), 3u) << "Retry-After is not drawn";
  // The answer: a ticket for "srv_main", empty URL, the account, and a
  // resume credential only for a well-formed client key.
  Accept(kToken, uid);
  // A malformed client key does not refuse the request. The agent still gets its ticket and merely
  // goes without a resume credential.
  Answer bad_key = Post(OneTunnel(R"(,"client_key":"not-a-key")"));
  ASSERT_EQ(bad_key.status, 200) << bad_key.body;
  EXPECT_EQ(bad_key.resp.ServerID, "srv_main");
  EXPECT_EQ(bad_key.resp.URL, "");
  EXPECT_EQ(bad_key.resp.TunnelDomain, "localhost");
  EXPECT_TRUE(bad_key.resp.Ticket.starts_with("qvt_"));
  EXPECT_EQ(bad_key.resp.ExpiresAt, clock_.Now() + 60s);
  // Looks at the raw body, as the decoded struct could not tell a missing member from an empty
  // one. The members must be left out altogether.
  EXPECT_THAT(bad_key.body, ::testing::Not(HasSubstr("resume")));
  EXPECT_EQ(bad_key.resp.Account.Email, "b@example.com");
  EXPECT_FALSE(bad_key.resp.Account.PlanSlug.empty());
  std::string ck(43, 'A');
  Answer good = Post(OneTunnel(R"(,"client_key":")" + ck + "\""));
  ASSERT_EQ(good.status, 200);
  EXPECT_TRUE(good.resp.Resume.starts_with("qvr_"));
  ASSERT_TRUE(good.resp.ResumeExpiresAt);
  EXPECT_EQ(*good.resp.ResumeExpiresAt, clock_.Now() + 24h);
  // The placement is noted under the server that was chosen, at the time of the request. The rule
  // for draining servers later reads this time.
  EXPECT_EQ(hub_->admission().brokerMemory().lastSeen(uid, "srv_main"), clock_.Now());
  auto claims = cp::Parse(good.resp.Ticket, hub_->keys().keyMap(clock_.Now()), "srv_main",
                          clock_.Now(), 30s);
  ASSERT_TRUE(claims.ok()) << claims.error();
  EXPECT_EQ(claims->UserID, uid);
  // A valid signature is not the whole story: the issuer must also hold a record of the ticket's
  // ID for this server and user.
  EXPECT_TRUE(hub_->admission().tickets().peekIssued(claims->ID, "srv_main", uid, clock_.Now()));
}

// A credential settled in place runs the request's decision in one pool job
// as far as nothing there must wait (the user's standing, a cached plan, a
// selection from memory, the signing), and the loop takes the rest: each
// answer is the awaited check's, from the first refusal to the ticket.
TEST_F(BrokerTest, TheDecisionInOnePoolJobAnswersAsTheAwaitedCheckDoes) {
  store::Plan cached_wordy;
  cached_wordy.Slug = "cached-wordy";
  cached_wordy.Name = std::string(5000, 'w');  // too long to sign
  // Has to come before StartHub so that the hub finds the plan when it loads its cache. The plans
  // made by on_late_plan come after the start and take the other path, a load from the store.
  ASSERT_FALSE(st_->CreatePlan(ctx_, cached_wordy));
  StartHub(&clock_);
  int64_t uid = User("one@example.com");
  int64_t held = User("held@example.com", "suspended");
  int serial = 0;
  // The user's record on a plan made after the start, so in no cache
  // (one plan for each run, as the first run's load may fill the cache).
  auto on_late_plan = [&](const std::string& name) {
    store::Plan p;
    p.Slug = "late-" + std::to_string(++serial);
    p.Name = name;
    EXPECT_FALSE(st_->CreatePlan(ctx_, p));
    store::User u = *st_->GetUser(ctx_, uid);
    // Only the copy points at the new plan; the user's row keeps its own. The authenticator
    // returns this copy, so the broker sees the late plan without any change to the stored user.
    u.PlanID = p.ID;
    return u;
  };
  const std::string other_token = "qvn_BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const std::string ck(43, 'A');
  // set runs anew before each of the two requests of a case. Several cases share one credential
  // and overwrite its answer, and a late plan has to be new each time, since the first request may
  // have put the previous one in the cache.
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Sets the credential's answer and gives the credential.
    std::function<std::string()> set;
  } cases[] = {
      {"active", 200, OneTunnel(), [&] { Accept(kToken, uid); return std::string(kToken); }},
      {"client key", 200, OneTunnel(R"(,"client_key":")" + ck + "\""),
       [&] { Accept(kToken, uid); return std::string(kToken); }},
      {"may pin", 200, R"({"protocol_version":1,"tunnels":[{"proto":"http","subdomain":"blog"}]})",
       [&] { Accept(kToken, uid); return std::string(kToken); }},
      {"suspended record", 403, OneTunnel(),
       [&] { Accept("cloud-key-held000000", held); return std::string("cloud-key-held000000"); }},
      {"suspended error", 403, OneTunnel(),
       [&] {
         SetAnswer(other_token, Wrap(tunnel::ErrSessionSuspended, "auth"));
         return other_token;
       }},
      {"unavailable", 503, OneTunnel(),
       [&] {
         SetAnswer(other_token, Wrap(tunnel::ErrAuthUnavailable, "auth"));
         return other_token;
       }},
      {"refused authtoken", 401, OneTunnel(),
       [&] {
         SetAnswer(other_token, Error::New("bad token"));
         return other_token;
       }},
      {"refused key", 401, OneTunnel(),
       [&] {
         SetAnswer(kKey, Error::New("rejected"));
         return std::string(kKey);
       }},
      {"nobody", 500, OneTunnel(),
       [&] {
         SetAnswer(kKey, store::User{});
         return std::string(kKey);
       }},
      {"plan nowhere", 503, OneTunnel(),
       [&] {
         store::User u = *st_->GetUser(ctx_, uid);
         u.PlanID = 987654;
         SetAnswer(kToken, u);
         return std::string(kToken);
       }},
      {"plan loaded", 200, OneTunnel(),
       [&] { SetAnswer(kToken, on_late_plan("Late")); return std::string(kToken); }},
      {"loaded plan unsignable", 500, OneTunnel(),
       [&] {
         SetAnswer(kToken, on_late_plan(std::string(5000, 'l')));
         return std::string(kToken);
       }},
      {"cached plan unsignable", 500, OneTunnel(),
       [&] {
         // The counterpart of the case before it. Here the plan is cached, so signing can already
         // fail inside the pool job; there the plan must first be loaded, and signing fails after
         // that. Both have to give the same 500.
         store::User u = *st_->GetUser(ctx_, uid);
         u.PlanID = cached_wordy.ID;
         SetAnswer(kToken, u);
         return std::string(kToken);
       }},
  };
  // Everything but the ticket's own bytes, a drawn Retry-After and the
  // plan's slug (each run has a plan of its own).
  auto describe = [this](const Answer& a, const std::string& name) {
    if (a.status != 200) {
      std::string retry = a.retry;
      // Only the wait for unavailable verification is drawn at random, so it is replaced by its
      // range to make two runs comparable. The 503 for a plan that cannot be loaded has a fixed
      // wait and is compared as it is.
      if (a.status == 503 && a.message.starts_with("Key verification")) {
        int r = std::stoi(a.retry);
        EXPECT_TRUE(r >= 5 && r <= 15) << name << " " << r;
        retry = "5-15";
      }
      return fmt::format("{} {} {} [{}]", a.status, a.code, a.message, retry);
    }
    const proto::BrokerResponse& r = a.resp;
    auto claims =
        cp::Parse(r.Ticket, hub_->keys().keyMap(clock_.Now()), "srv_main", clock_.Now(), 30s);
    EXPECT_TRUE(claims.ok()) << name << " " << claims.error();
    if (claims.ok()) {
      EXPECT_TRUE(hub_->admission().tickets().peekIssued(claims->ID, "srv_main", claims->UserID,
                                                         clock_.Now()))
          << name;
    }
    EXPECT_FALSE(r.Account.PlanSlug.empty()) << name;
    // The plan's name is taken from the ticket's claims as well as from the account, so a ticket
    // signed with the wrong plan shows up as a difference. The resume credential is reduced to
    // present or absent.
    return fmt::format("200 {} {} {} {} {} {} {} resume={} {}", r.ServerID, r.URL, r.TunnelDomain,
                       r.Account.Email, r.Account.Name, r.Account.Plan,
                       claims.ok() ? claims->Plan.Name : "", !r.Resume.empty(),
                       json::Marshal(r.ExpiresAt).value_or(""));
  };
  for (const auto& c : cases) {
    std::string seen[2];
    // The awaited run comes first and fills seen[0], the reference; the run in place fills
    // seen[1].
    for (bool in_place : {false, true}) {
      inPlace_->store(in_place);
      std::string cred = c.set();
      int awaited_before = calls_->load(), now_before = nowCalls_->load();
      Answer a = Post(c.body, "Bearer " + cred);
      EXPECT_EQ(a.status, c.status) << c.name << (in_place ? " in place: " : ": ") << a.body;
      EXPECT_EQ(a.broker, "1") << c.name;
      EXPECT_EQ(a.cache, "no-store") << c.name;
      EXPECT_EQ(nowCalls_->load(), now_before + 1) << c.name;
      // The check in place is asked once in both runs. The awaited check must run only when the
      // first declined: a second call after a settled answer would authenticate the request twice.
      EXPECT_EQ(calls_->load(), awaited_before + (in_place ? 0 : 1)) << c.name << in_place;
      seen[in_place] = describe(a, c.name);
    }
    EXPECT_EQ(seen[1], seen[0]) << c.name;
  }
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: broker plan lookup"));
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: issue credentials"));
}

TEST_F(BrokerTest, WithoutAnAuthenticatorTheBrokerSaysSo) {
  // SetUp installed this check, so it must be cleared before the hub starts. The check in place is
  // still set, but it returns nothing while inPlace_ is false, so it cannot settle the credential
  // either.
  authenticate_ = nullptr;
  StartHub(&clock_);
  Answer a = Post(OneTunnel());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code, "internal");
  EXPECT_EQ(a.message, "Agent authentication is not configured.");
}

// What the server itself fails at: a plan it cannot load (503, a retry in
// 5 s) and a ticket it cannot sign (500, no retry hint), each logged; and
// the endpoint of a hub that is gone, with the broker's headers.
TEST_F(BrokerTest, ServerSideFailuresAnswer503And500) {
  StartHub(&clock_);
  store::Plan wordy;
  wordy.Slug = "wordy";
  wordy.Name = std::string(5000, 'w');  // the ticket carries the plan: too long to sign
  wordy.MaxTunnels = 5;
  ASSERT_FALSE(st_->CreatePlan(ctx_, wordy));
  store::User on_wordy;
  on_wordy.Email = "wordy@example.com";
  on_wordy.PlanID = wordy.ID;
  ASSERT_FALSE(st_->CreateUser(ctx_, on_wordy));
  Accept("cloud-key-wordy-plan", on_wordy.ID);
  store::User planless = *st_->GetUser(ctx_, User("planless@example.com"));
  // Changed on the copy alone. The user's row keeps a valid plan, and it is the authenticator's
  // answer that names a plan with no row.
  planless.PlanID = 987654;  // in no cache and no row
  SetAnswer("cloud-key-no-plan000", planless);

  struct Case {
    std::string cred;
    int status;
    std::string code, message, retry, logged;
  } cases[] = {
      {"cloud-key-no-plan000", 503, "unavailable",
       "Your plan could not be loaded right now; retrying.", "5", "cluster: broker plan lookup"},
      {"cloud-key-wordy-plan", 500, "internal",
       "The connection ticket could not be issued; retrying.", "", "cluster: issue credentials"},
  };
  // The waits differ by cause: a plan that fails to load answers 503 with 5 s, a ticket that
  // cannot be signed answers 500 without the header. The inner error goes to the log, and the
  // client sees a general text.
  for (const auto& c : cases) {
    Answer a = Post(OneTunnel(), "Bearer " + c.cred);
    EXPECT_EQ(a.status, c.status) << c.cred << " " << a.body;
    EXPECT_EQ(a.code, c.code) << c.cred;
    EXPECT_EQ(a.message, c.message) << c.cred;
    EXPECT_EQ(a.retry, c.retry) << c.cred;
    EXPECT_EQ(a.broker, "1") << c.cred;
    EXPECT_EQ(a.cache, "no-store") << c.cred;
    EXPECT_THAT(logs_->Contents(), HasSubstr(c.logged)) << c.cred;
  }
  // Nothing was issued, so no placement is remembered.
  EXPECT_TRUE(hub_->admission().brokerMemory().lastSeen(on_wordy.ID, "srv_main").IsZero());
  EXPECT_TRUE(hub_->admission().brokerMemory().lastSeen(planless.ID, "srv_main").IsZero());

  // The endpoint outlives its hub: it answers the restart text.
  http::HandlerPtr endpoint = hub_->BrokerHandler();
  // Watches whether the hub is really destroyed. The handler is kept beyond hub_.reset(), and if
  // it owned the hub, weak would not expire and the request below would test a stopping hub
  // instead of one that is gone.
  std::weak_ptr<Hub> weak = hub_;
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(Context(), 20s);
  EXPECT_FALSE(hub_->CloseContext(c));
  cancel();
  hub_.reset();
  ASSERT_TRUE(weak.expired());
  // Built by hand because Post goes through hub_, which is null by now.
  http::Request r;
  r.method = "POST";
  r.remote_addr = "127.0.0.1:5000";
  r.header.Set("Authorization", std::string("Bearer ") + kToken);
  recordingWriter w;
  RunCo(endpoint->Serve(Context(), r, w));
  EXPECT_EQ(w.StatusCode(), 503);
  EXPECT_EQ(w.Header().Get("Retry-After"), "5");
  EXPECT_EQ(w.Header().Get("X-Quorvane-Broker"), "1");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  proto::BrokerError e;
  ASSERT_FALSE(json::Unmarshal(w.body(), e)) << w.body();
  EXPECT_EQ(e.Error.Code, "unavailable");
  EXPECT_EQ(e.Error.Message, "The control server is restarting; retrying.");
}

TEST(BrokerMemoryTest, PlacementsKeepTheLaterTimeAndAnHour) {
  broker b;
  Time t0 = Time::FromUnix(1700000000);
  b.noteSession(1, "srv_a", t0);
  // An older time arrives after a newer one and must not move the record back, so the order in
  // which placements are noted does not matter.
  b.noteSession(1, "srv_a", t0 - 1min);
  EXPECT_EQ(b.lastSeen(1, "srv_a"), t0);
  EXPECT_EQ(b.lastSeen(1, "srv_b"), Time{});
  // Exactly one hour old is still kept; one second more and the placement is dropped. After that
  // lastSeen gives the zero time, the same as for a server the user was never on.
  b.prune(t0 + 1h);
  EXPECT_EQ(b.lastSeen(1, "srv_a"), t0);
  b.prune(t0 + 1h + 1s);
  EXPECT_EQ(b.lastSeen(1, "srv_a"), Time{});
}

// ---- Selection ------------------------------------------------------------------------

class SelectionTest : public BrokerTest {
 protected:
  // An edge row with its own key, and an enabled tunnel domain of it with DNS
  // and certificate in order.
  struct edgeNode {
    std::string id;
    cp::PrivateKey key{};
    std::string domain;
  };
  edgeNode AddEdge(const std::string& name, const std::string& domain) {
    edgeNode n;
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    n.key = *k;
    // Edge registers the row with the fixture's key_, so the node's own key is swapped in for that
    // call and swapped back right after. Both swaps are needed: without the second, key_ would
    // keep this node's key and n.key the fixture's.
    std::swap(key_, n.key);
    n.id = Edge(false, name);
    std::swap(key_, n.key);
    n.domain = domain;
    store::TunnelDomain d;
    d.Domain = domain;
    d.ServerID = n.id;
    d.Enabled = true;
    d.DNSOK = true;
    d.CertStatus = "active";
    d.DNSProvider = "manual";
    Error e = st_->CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    // Reserve looks the domain's ID up here, so AddEdge must come before any Reserve on that
    // domain.
    domainIDs_[domain] = d.ID;
    return n;
  }
  // Connects the node with these hello members; heartbeats stay away so
  // that the hello's clock offset holds.
  std::unique_ptr<RunningNode> Up(const edgeNode& n, const std::string& scheme, int port,
                                  nanoseconds offset = 0ns) {
    testnode::Options o = NodeOptions(n.id);
    o.key = n.key;
    o.heartbeat = std::chrono::hours(1);
    o.hello.emplace_back("public_scheme", json::RawJSON{"\"" + scheme + "\""});
    o.hello.emplace_back("public_port", json::RawJSON{std::to_string(port)});
    // The hub takes the offset as its own time minus the time in the hello, so subtracting the
    // offset here makes it come out as given. With 5min the node reports a time five minutes
    // behind the hub's, with a negative offset one ahead of it.
    Time sent = clock_.Now() - offset;
    o.hello.emplace_back("time", json::RawJSON{json::Marshal(sent).value_or("null")});
    auto r = Connect(std::move(o));
    EXPECT_FALSE(r->connectErr) << r->connectErr;
    // The hub may take a moment to enter the connection in its tables. Without the wait a
    // selection right after Up could still see the node as down.
    EXPECT_TRUE(WaitConnected(n.id));
    return r;
  }
  void Down(std::unique_ptr<RunningNode>& r, const std::string& id) {
    r.reset();
    // Measured on the real clock, as the fake one stands still while the hub notices the lost
    // connection. The limit turns a hub that never notices into a failure after 20 s instead of an
    // endless loop.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (hub_->connected(id) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(hub_->connected(id));
  }
  void Reserve(int64_t uid, const std::string& host, const std::string& domain,
               const std::string& kind = "subdomain") {
    store::ReservedDomain r;
    r.UserID = uid;
    r.Kind = kind;
    r.Hostname = host;
    // operator[] yields an empty ID for a domain that AddEdge has not recorded, so a misspelt
    // domain shows up as a failed or wrong reservation and not as a failed lookup.
    r.TunnelDomainID = domainIDs_[domain];
    Error e = st_->CreateReservedDomain(ctx_, r);
    EXPECT_FALSE(e) << e;
  }
  // "server domain url" of the selection, or "status: text".
  std::string Select(int64_t uid, const std::string& body) {
    proto::BrokerRequest req;
    EXPECT_FALSE(json::Unmarshal(body, req)) << body;
    // The same normalisation as on the request path. Skipping it would hand the selection names
    // such as "SHOP.b.example.net.", which it would not meet in production.
    EXPECT_FALSE(checkBrokerRequest(req));
    auto describe = [this](const brokerResult<selection>& got) {
      if (auto* e = std::get_if<brokerErr>(&got)) {
        return std::to_string(e->status) + ": " + e->msg + (e->retry ? " [" + std::to_string(e->retry) + "]" : "");
      }
      auto& s = std::get<selection>(got);
      return s.server.ID + " " + s.domain->Domain + " " +
             hub_->admission().selection().agentURLFor(s.server.ID, *s.domain);
    };
    std::string want =
        describe(RunCo(hub_->admission().selection().selectServer(Context(), uid, req)));
    // A request that nothing can pin is placed at once while the domain
    // list is fresh (it is, just after the selection): the same choice.
    if (auto now = hub_->admission().selection().selectNow(uid, req)) {
      // selectNow may decline, and then nothing is compared. The counter lets a test prove that
      // the immediate path was really taken.
      ++placedAtOnce_;
      EXPECT_EQ(describe(*now), want) << body;
    }
    return want;
  }
  static std::string Req(const std::string& tunnels, const std::string& extra = "") {
    return R"({"protocol_version":1,"tunnels":[)" + tunnels + "]" + extra + "}";
  }
  std::map<std::string, std::string> domainIDs_;
  int placedAtOnce_ = 0;
};

TEST_F(SelectionTest, PinsPreferencesAndTheAgentURLs) {
  edgeNode a = AddEdge("edge-a", "a.example.net");
  edgeNode b = AddEdge("edge-b", "b.example.net");
  edgeNode c = AddEdge("edge-c", "c.example.net");
  StartHub(&clock_);
  int64_t uid = User("p@example.com");
  int64_t other = User("q@example.com");
  // Two reservations of the same user on different servers, and one of another user on the first
  // server. The pins, the conflict and the host name that pins nothing are all built from these.
  Reserve(uid, "blog.a.example.net", "a.example.net");
  Reserve(uid, "shop.b.example.net", "b.example.net");
  Reserve(other, "theirs.a.example.net", "a.example.net");
  auto na = Up(a, "http", 80);
  auto nb = Up(b, "https", 443);
  auto nc = Up(c, "http", 8080);
  const std::string http = R"({"proto":"http"})";

  // No pin, no preference: the default domain of "srv_main", no URL.
  EXPECT_EQ(Select(uid, Req(http)), "srv_main localhost ");
  // The last server, in each of the URL forms.
  EXPECT_EQ(Select(uid, Req(http, R"(,"last_server_id":" )" + a.id + R"( ")")),
            a.id + " a.example.net ws://edge.a.example.net/_quorvane/tunnel");
  // 443 is the default port of https and is left out of the URL, as 80 is for http above. Port
  // 8080 on the next node is not a default and is written out.
  EXPECT_EQ(Select(uid, Req(http, R"(,"last_server_id":")" + b.id + "\"")),
            b.id + " b.example.net wss://edge.b.example.net/_quorvane/tunnel");
  EXPECT_EQ(Select(uid, Req(http, R"(,"last_server_id":")" + c.id + "\"")),
            c.id + " c.example.net ws://edge.c.example.net:8080/_quorvane/tunnel");
  // A reserved subdomain pins its node whatever the last server.
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","subdomain":"blog"})",
                            R"(,"last_server_id":")" + b.id + "\"")),
            a.id + " a.example.net ws://edge.a.example.net/_quorvane/tunnel");
  // So does a reserved host name; another user's pins nothing.
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","hostname":"SHOP.b.example.net."})")),
            b.id + " b.example.net wss://edge.b.example.net/_quorvane/tunnel");
  // Another user's reservation is no refusal at this point. The name is treated as if it were not
  // reserved, and the request goes to the default server.
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","hostname":"theirs.a.example.net"})")),
            "srv_main localhost ");
  // A host to reclaim one label below a domain prefers its server; deeper,
  // or the bare domain, prefers nothing.
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","reclaim_hostname":"x.c.example.net"})")),
            c.id + " c.example.net ws://edge.c.example.net:8080/_quorvane/tunnel");
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","reclaim_hostname":"y.x.c.example.net"})")),
            "srv_main localhost ");
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","reclaim_hostname":"c.example.net"})")),
            "srv_main localhost ");
  // Pins on two servers: the conflict, in request order, with the server's
  // name; a third pin on the first server adds nothing.
  Reserve(uid, "api.c.example.net", "c.example.net");
  // Each server is named once, with the first host that pinned it. The first and third tunnels
  // both resolve to blog.a.example.net on edge-a, so the text lists two entries, not three. Note
  // that subdomain "blog" was found through the full reserved name.
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","subdomain":"blog"},{"proto":"http","hostname":"api.c.example.net"},{"proto":"http","hostname":"blog.a.example.net"})")),
            "409: These tunnels are on different Quorvane servers (blog.a.example.net on edge-a, "
            "api.c.example.net on edge-c). Run them in separate quorvane processes.");
  // A pinned node that is down: its unavailable text, even with other
  // servers at hand.
  Down(na, a.id);
  // A pin is binding: the user's host exists on that server alone, so the agent is told to wait 5
  // s instead of being placed elsewhere. The second, unpinned tunnel does not change this.
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http","subdomain":"blog"},{"proto":"http"})")),
            "503: The Quorvane server for blog.a.example.net is unavailable right now; retrying. [5]");
  // The unpinned requests above (seven) were also placed at once.
  EXPECT_EQ(placedAtOnce_, 7);
}

TEST_F(SelectionTest, ARecentlyDownNodeMakesTheAgentWaitForSixtySeconds) {
  edgeNode a = AddEdge("edge-a", "a.example.net");
  StartHub(&clock_);
  int64_t uid = User("w@example.com");
  auto na = Up(a, "http", 80);
  const std::string req = Req(R"({"proto":"http"})", R"(,"last_server_id":")" + a.id + "\"");
  EXPECT_THAT(Select(uid, req), HasSubstr(a.id + " a.example.net"));
  Down(na, a.id);
  clock_.Advance(30s);
  // 30 s after the loss the agent is kept waiting for its old server, although "srv_main" could
  // take it. Another 31 s make 61 s, past the 60 s limit, and the preference is dropped.
  EXPECT_EQ(Select(uid, req), "503: Your Quorvane server is restarting; retrying. [5]");
  clock_.Advance(31s);
  EXPECT_EQ(Select(uid, req), "srv_main localhost ");
}

TEST_F(SelectionTest, ANodeKnownFromBeforeCountsAsDownForAMinuteAfterTheStart) {
  edgeNode a = AddEdge("edge-a", "a.example.net");
  edgeNode fresh = AddEdge("edge-new", "n.example.net");
  // Gives the first node a last-seen time from before the hub's start; the second has none. Only
  // the first is presumed to be on its way back, so only its agents wait, while those of the
  // second go to the default server at once.
  ASSERT_FALSE(st_->TouchServer(ctx_, a.id, clock_.Now() - 1h));
  StartHub(&clock_);
  int64_t uid = User("k@example.com");
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http"})", R"(,"last_server_id":")" + a.id + "\"")),
            "503: Your Quorvane server is restarting; retrying. [5]");
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http"})", R"(,"last_server_id":")" + fresh.id + "\"")),
            "srv_main localhost ");
  // Exactly 60 s after the start the wait is over, so the minute does not include its end.
  clock_.Advance(60s);
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http"})", R"(,"last_server_id":")" + a.id + "\"")),
            "srv_main localhost ");
}

TEST_F(SelectionTest, DrainingNodesTakeBackRecentUsersOnly) {
  edgeNode a = AddEdge("edge-a", "a.example.net");
  StartHub(&clock_);
  auto na = Up(a, "http", 80);
  ASSERT_FALSE(st_->SetServerAdminState(ctx_, a.id, "draining"));
  // The state was written to the store, and the selection works from the hub's tables. The reload
  // brings the change into them.
  ASSERT_FALSE(RunCo(hub_->servers().reload(Context())));
  int64_t nine = User("nine@example.com");
  int64_t eleven = User("eleven@example.com");
  int64_t never = User("never@example.com");
  // Written straight into the broker's memory to place the users on either side of the limit: 9
  // minutes still counts as recent, 11 minutes does not. The third user has no entry, so lastSeen
  // gives the zero time, which must not count as recent either.
  hub_->admission().brokerMemory().noteSession(nine, a.id, clock_.Now() - 9min);
  hub_->admission().brokerMemory().noteSession(eleven, a.id, clock_.Now() - 11min);
  const std::string req = Req(R"({"proto":"http"})", R"(,"last_server_id":")" + a.id + "\"");
  EXPECT_THAT(Select(nine, req), HasSubstr(a.id + " a.example.net"));
  EXPECT_EQ(Select(eleven, req), "srv_main localhost ");
  EXPECT_EQ(Select(never, req), "srv_main localhost ");
}

TEST_F(SelectionTest, AClockOffsetOfFiveMinutesIsToleratedAndNoMore) {
  edgeNode ok = AddEdge("edge-ok", "ok.example.net");
  edgeNode off = AddEdge("edge-off", "off.example.net");
  StartHub(&clock_);
  int64_t uid = User("o@example.com");
  auto n1 = Up(ok, "https", 443, 5min);
  // One second beyond the tolerance and in the other direction: this node's time is ahead, the
  // first one's behind.
  auto n2 = Up(off, "https", 443, -(5min + 1s));
  EXPECT_EQ(hub_->nodeView(ok.id).ClockOffset, 5min);
  EXPECT_THAT(Select(uid, Req(R"({"proto":"http"})", R"(,"last_server_id":")" + ok.id + "\"")),
              HasSubstr(ok.id + " ok.example.net wss://edge.ok.example.net/_quorvane/tunnel"));
  // The node is connected, so this is not the case of a server that is restarting: its agent is
  // placed on the default server at once instead of being told to wait.
  EXPECT_EQ(Select(uid, Req(R"({"proto":"http"})", R"(,"last_server_id":")" + off.id + "\"")),
            "srv_main localhost ");
}

TEST_F(SelectionTest, UsableDomainsNeedDNSAndACertificateUnlessTLSIsOff) {
  StartHub(&clock_);
  store::TunnelDomain d;
  d.Enabled = true;
  d.DNSOK = true;
  d.CertStatus = "failed";
  d.ServerID = "srv_gone";
  // An unknown server does not count as having TLS off, so a failed certificate rules the domain
  // out. "expiring" is accepted, since such a certificate is still valid.
  EXPECT_FALSE(hub_->admission().selection().usable(d));
  d.CertStatus = "expiring";
  EXPECT_TRUE(hub_->admission().selection().usable(d));
  d.Enabled = false;
  EXPECT_FALSE(hub_->admission().selection().usable(d));
  // The configuration's own domain on "srv_main": whatever DNS and
  // certificate say, while enabled.
  store::TunnelDomain own;
  own.Origin = "config";
  own.ServerID = "srv_main";
  own.Enabled = true;
  // DNSOK is false and the certificate status empty here, and the domain passes by its origin and
  // server alone.
  EXPECT_TRUE(hub_->admission().selection().usable(own));
  // "srv_main" with TLS off takes a failed certificate.
  d.Enabled = true;
  d.CertStatus = "failed";
  d.ServerID = "srv_main";
  EXPECT_TRUE(hub_->admission().selection().usable(d));
  // Changed while the hub is running and effective on the next call, so the TLS mode is read at
  // each check and not copied at the start. The same domain with its failed certificate is refused
  // from here on.
  cfg_.TLS.Mode = "acme";
  EXPECT_FALSE(hub_->admission().selection().usable(d));
}

}  // namespace
}  // namespace qv::cluster
