// Answers, error translation and body decoding: the body cases through curl
// with golden answers, and the pieces on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "internal/platform/http/request.h"
#include "internal/server/integration/harness_test.h"
#include "internal/server/integration/internal.h"
#include "internal/server/integration/server_requests.h"

namespace qv::integration::testing {
namespace {

// Tests on this fixture send real requests to a running server and check golden answers or the raw
// bytes that come back. The BodyPieces tests further down need no server: they call the handler
// and the helper functions directly.
class BodyTest : public APITest {
 protected:
  // A file of n bytes that starts a JSON object and never ends it.
  std::string bigBody(size_t n) {
    std::string path = dir_.file("big.json");
    // The opening {"reason":" is 11 bytes long, so 65537 gives 65526 fill characters and a file of
    // exactly n bytes. n must be at least 11, or the unsigned subtraction wraps around.
    std::string s = "{\"reason\":\"" + std::string(n - 11, 'x');
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before curl opens it.
    std::ofstream(path, std::ios::binary) << s;
    return path;
  }
};

TEST_F(BodyTest, Cases) {
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string name, method, path;
    std::vector<std::string> args;
  };
  // One byte more than 64 KiB. Two cases send this file, once with a declared length and once
  // chunked, where no length is announced. As the JSON never ends, a server that tried to parse it
  // would answer with a syntax error instead of a size error.
  const std::string big = bigBody(65537);
  const Case cases[] = {
      // A declared length of 0 without a type is no body at all.
      {"empty_without_type", "PUT", "/accounts/acct-1", {"-H", "Content-Type:", "--data-binary", ""}},
      {"space_without_type", "PUT", "/accounts/acct-1", {"-H", "Content-Type:", "--data-binary", " "}},
      {"too_large_declared", "POST", "/accounts/acct-1/suspend",
       {"-H", json, "--data-binary", "@" + big}},
      {"too_large_chunked", "POST", "/accounts/acct-1/suspend",
       {"-H", json, "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big}},
      {"charset_upper_case", "PUT", "/accounts/acct-1",
       {"-H", "Content-Type: application/json; charset=UTF-8", "--data-binary",
        R"({"email":"one@example.com","name":"One"})"}},
      {"text_plain", "PUT", "/accounts/acct-2", {"-H", "Content-Type: text/plain", "--data-binary", "{}"}},
      {"latin1", "PUT", "/accounts/acct-2",
       {"-H", "Content-Type: application/json; charset=latin1", "--data-binary", "{}"}},
      {"gzip", "PUT", "/accounts/acct-2",
       {"-H", json, "-H", "Content-Encoding: gzip", "--data-binary", "{}"}},
      {"two_objects", "PUT", "/accounts/acct-2", {"-H", json, "--data-binary", "{}{}"}},
      {"object_then_space", "PUT", "/accounts/acct-1",
       {"-H", json, "--data-binary", "{\"name\":\"One\"} \t "}},
      {"array", "PUT", "/accounts/acct-2", {"-H", json, "--data-binary", "[1]"}},
      {"port_as_string", "POST", "/accounts/acct-1/tcp-addresses",
       {"-H", json, "--data-binary", R"({"port":"20001"})"}},
      {"unknown_member", "PUT", "/accounts/acct-2",
       {"-H", json, "--data-binary", R"({"email":"x@example.com","colour":"red"})"}},
      {"member_case_folded", "PUT", "/accounts/acct-3",
       {"-H", json, "--data-binary", R"({"EMAIL":"three@example.com","Name":"Three"})"}},
      {"open_brace", "PUT", "/accounts/acct-2", {"-H", json, "--data-binary", "{"}},
      {"syntax_error", "PUT", "/accounts/acct-2", {"-H", json, "--data-binary", R"({"email":x})"}},
      {"activate_with_member", "POST", "/accounts/acct-1/activate",
       {"-H", json, "--data-binary", R"({"now":true})"}},
      {"delete_missing", "DELETE", "/accounts/nobody", {}},
      {"bool_twice", "GET", "/plans?include_hidden=1&include_hidden=0", {}},
      {"bool_on", "GET", "/plans?include_hidden=on", {}},
      {"month_before_2000", "GET", "/accounts/acct-1/usage?month=1999-12", {}},
      {"month_13", "GET", "/accounts/acct-1/usage?month=2026-13", {}},
  };
  // The cases run in table order against the same fixture, and several of them write to acct-1. A
  // later answer can depend on what an earlier case stored, so moving rows may change the golden
  // answers.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", c.method, "-H",
                                     std::string("Authorization: Bearer ") + kAPIKey};
    // The case's own arguments follow the method and the key, so a row lists only what is special
    // about it.
    args.insert(args.end(), c.args.begin(), c.args.end());
    golden("body_" + c.name, curl(c.path, args));
  }
  // YES reads as true: the hidden plans are listed too.
  EXPECT_EQ(call("GET", "/plans?include_hidden=YES").status, 200);
}

TEST_F(BodyTest, SecretMembersMustBeStrings) {
  // The configuration is changed before the first call, so the requests below all meet the same
  // settings.
  rebuild([](config::Config& c) { c.Cluster.AllowInfraWithoutIPAllowlist = true; });
  golden("secret_as_number",
         call("POST", "/servers", R"({"name":"edge-1","ssh_password":12345678})"));
  // The first object is valid by itself; what is tested is the second value behind it.
  golden("secret_body_second_value",
         call("POST", "/servers", R"({"name":"edge-1","ssh_password":"pw-123456"}{"x":1})"));
  // The key lacks an s and so matches no known field. It must be reported, because a name that was
  // silently dropped would leave the caller believing a password had been sent.
  golden("secret_unknown_member",
         call("POST", "/servers", R"({"name":"edge-1","ssh_pasword":"pw-123456"})"));
  // null is accepted and empty: the service layer then asks for a credential.
  golden("secret_null", call("POST", "/servers",
                             R"({"name":"edge-1","host":"203.0.113.7","ssh_password":null})"));
  // No body reaches the service layer empty.
  golden("server_without_body", call("POST", "/servers"));
}

// ---- The pieces on their own ----

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    // The first status wins and later calls change nothing, so a test sees the status that a
    // client would have received.
    if (status == 0) status = s;
  }
  qv::Error Write(std::string_view d) override {
    // Writing a body without a status implies 200, as in HTTP servers generally. A status of 0
    // therefore means that nothing was answered.
    if (status == 0) status = 200;
    body.append(d);
    return {};
  }
  void Flush() override {}
  int StatusCode() const override { return status; }
  http::Headers h;
  int status = 0;
  std::string body;
};

// Builds a handler with nothing but a logger, which is all that fail and deleted use here, and
// checks the status and the exact body for each kind of error.
TEST(BodyPieces, FailTranslatesErrors) {
  handler h;
  auto sink = std::make_shared<log::MemorySink>();
  log::Options lo;
  // The cancellation checked at the end is logged at debug level, and a higher threshold would
  // drop the line the test looks for.
  lo.level = log::Level::kDebug;
  h.logger = log::Logger(sink, lo);
  http::Request r;
  r.method = "GET";
  r.path = "/api/integration/v1/x";
  struct Case {
    qv::Error err;
    int status;
    std::string body;
  };
  // The number given to newErrStatus is not simply passed on. The code unavailable, built with
  // 500, answers 503 and keeps its message, while bad_gateway, built with 502, answers 500 with
  // the general text, so "Upstream." never reaches the client. Wrapping an error changes neither
  // its status nor its public message, but internalOnly hides both.
  const Case cases[] = {
      {service::newErrStatus("unavailable", "Try later.", 500, {}), 503,
       R"({"error":{"code":"unavailable","message":"Try later."}})"},
      {service::Taken("That name is taken."), 409,
       R"({"error":{"code":"taken","message":"That name is taken."}})"},
      {service::newErrStatus("bad_gateway", "Upstream.", 502, {}), 500,
       R"({"error":{"code":"internal","message":"Something went wrong on our side. Please try again in a moment."}})"},
      {Wrap(service::NotFound("Server not found."), "wrapped"), 404,
       R"({"error":{"code":"not_found","message":"Server not found."}})"},
      {Wrap(tunnel::ErrTunnelNotFound, "directory"), 404,
       R"({"error":{"code":"not_found","message":"Tunnel not found. It may already have stopped."}})"},
      {store::ErrNotFound, 404, R"({"error":{"code":"not_found","message":"Not found."}})"},
      // A direct store read's error is internal even when it says not found.
      {internalOnly(Wrap(store::ErrNotFound, "load plan")), 500,
       R"({"error":{"code":"internal","message":"Something went wrong on our side. Please try again in a moment."}})"},
      {internalOnly(Wrap(service::NotFound("hidden"), "x")), 500,
       R"({"error":{"code":"internal","message":"Something went wrong on our side. Please try again in a moment."}})"},
      {newRequestError(413, "payload_too_large", "Big."), 413,
       R"({"error":{"code":"payload_too_large","message":"Big."}})"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh recorder, because the first status sticks.
    Recorder w;
    h.fail(w, r, c.err);
    EXPECT_EQ(w.status, c.status) << c.err;
    // The answer ends with a line feed after the JSON.
    EXPECT_EQ(w.body, c.body + "\n") << c.err;
    EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
  }
  // Cancellation passes through internalOnly and is only a debug line.
  Recorder w;
  h.fail(w, r, internalOnly(Wrap(ErrCanceled, "query")));
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(sink->Contents().find("integration: request cancelled"), std::string::npos);

  // Deletes of what is gone are 204.
  for (const qv::Error& gone : {qv::Error(), service::NotFound("x"), store::ErrNotFound,
                                Wrap(tunnel::ErrTunnelNotFound, "d"),
                                newRequestError(404, "not_found", "Domain not found.")}) {
    // The list covers the empty error and each form that saysNotFound recognises: a service code,
    // both sentinel errors, one of them wrapped, and a requestError.
    Recorder d;
    h.deleted(d, r, gone);
    EXPECT_EQ(d.status, 204) << gone;
    EXPECT_TRUE(d.body.empty());
    EXPECT_EQ(d.h.Get("Cache-Control"), "no-store");
    EXPECT_TRUE(d.h.Get("Content-Type").empty());
  }
  Recorder d;
  // A conflict means the thing still exists, so it must not be reported as deleted.
  h.deleted(d, r, service::Conflict("Busy."));
  EXPECT_EQ(d.status, 409);
}

TEST(BodyPieces, TimesPercentagesAndClipping) {
  // The outer spaces are trimmed and the offset is applied: 11:30 at +02:00 is 09:30 UTC. The
  // milliseconds survive parsing, and it is apiTime that cuts them off for answers.
  auto t = parseOptionalTime(std::string(" 2026-10-14T11:30:00.123+02:00 "), "plan_updated_at");
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ(json::FormatTime(**t), "2026-10-14T09:30:00.123Z");
  EXPECT_EQ(json::FormatTime(apiTime(**t)), "2026-10-14T09:30:00Z");
  // Blank text and absent text both succeed with no time, unlike malformed text, which is an
  // error.
  EXPECT_FALSE(parseOptionalTime(std::string("   "), "x")->has_value());
  EXPECT_FALSE(parseOptionalTime(std::nullopt, "x")->has_value());
  // Has a space in place of the T and no zone, which also makes it 19 characters long, one short
  // of the minimum.
  auto bad = parseOptionalTime(std::string("2026-10-14 09:30:00"), "plan_updated_at");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(service::PublicMessage(bad.error()),
            "plan_updated_at must be an RFC 3339 time such as 2026-10-14T09:30:00Z.");
  // A zero Time stands for "not set": apiTime leaves it unchanged and optTime turns it into no
  // value.
  EXPECT_EQ(apiTime(Time{}), Time{});
  EXPECT_FALSE(optTime(Time{}).has_value());

  // Percentages are rounded to two decimals, not cut: 12.345 goes up to 12.35, and 99.994 goes
  // down to 99.99 and does not become 100.
  EXPECT_EQ(roundPercent(12.345), 12.35);
  EXPECT_EQ(roundPercent(99.994), 99.99);
  // JSON has no way to write NaN or infinity, so both become 0.
  EXPECT_EQ(roundPercent(std::nan("")), 0);
  EXPECT_EQ(roundPercent(-std::numeric_limits<double>::infinity()), 0);

  EXPECT_EQ(clip("short", 16), "short");
  // The limit counts only the text that is kept: 16 of the 20 letters stay and the three dots come
  // on top, 19 bytes in all.
  EXPECT_EQ(clip("ABCDEFGHIJKLMNOPQRST", 16), "ABCDEFGHIJKLMNOP...");
  // A cut inside a character moves back to its start.
  EXPECT_EQ(clip("abc\xc3\xa9", 4), "abc...");

  http::Request r;
  r.raw_query = "month=2026-10";
  auto m = parseMonth(r);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->present);
  EXPECT_EQ(json::FormatTime(m->month), "2026-10-01T00:00:00Z");
  // An empty month is the same as none: the call succeeds with present false. The one-digit month
  // below is an error, as it makes 6 characters instead of 7.
  r.raw_query = "month=";
  EXPECT_FALSE(parseMonth(r)->present);
  r.raw_query = "month=2026-1";
  EXPECT_FALSE(parseMonth(r).ok());
}

// Also true for an empty range, so a check that must prove a wipe needs a separate look at the
// size.
bool allZero(std::span<const unsigned char> b) {
  return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}
bool allZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// decodeSecretBody works on the caller's bytes through a span. Each block therefore owns its body
// string and reads it again after the call, to see that the bytes were overwritten on success and
// on failure alike.
TEST(BodyPieces, SecretBodiesAreWipedOnEveryWayOut) {
  http::Headers h;
  h.Set("Content-Type", "application/json");

  // A numeric secret is refused before anything is decoded.
  {
    std::string body = R"({"ssh_private_key":"KEY-MATERIAL","ssh_password":12345678})";
    CreateServerRequest req;
    qv::Error err = decodeSecretBody(h, std::span<char>(body.data(), body.size()), req);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "The field \"ssh_password\" must be a string.");
    EXPECT_TRUE(allZero(body));
    // The key is a proper string and stands before the bad member, yet it was not decoded: the
    // check covers the whole object first.
    EXPECT_TRUE(req.SSHPrivateKey.empty());
  }
  // A failure after the secrets were decoded wipes them.
  {
    std::string body = R"({"ssh_password":"hunter2-\u0041","ssh_port":"22"})";
    CreateServerRequest req;
    qv::Error err = decodeSecretBody(h, std::span<char>(body.data(), body.size()), req);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "The field \"ssh_port\" must be an integer.");
    EXPECT_TRUE(allZero(body));
    EXPECT_TRUE(req.SSHPassword.empty());
    EXPECT_TRUE(allZero(req.SSHPassword.storage()));
    // Without this, the zero check above would also pass if no buffer had ever been allocated.
    EXPECT_GT(req.SSHPassword.storage().size(), 0u);
  }
  // Success: exact buffers, escapes undone; the body is wiped all the same.
  {
    std::string body =
        R"({"SSH_PASSWORD":"pa\"ss\u00e9","ssh_private_key":"k","ssh_private_key_passphrase":null})";
    CreateServerRequest req;
    ASSERT_EQ(decodeSecretBody(h, std::span<char>(body.data(), body.size()), req), qv::Error());
    EXPECT_TRUE(allZero(body));
    std::string pw(reinterpret_cast<const char*>(req.SSHPassword.data()), req.SSHPassword.size());
    EXPECT_EQ(pw, "pa\"ss\xc3\xa9");
    // The 12 bytes between the quotes decode to 7, and the storage has exactly that size: no spare
    // room and no trace of the longer escaped form.
    EXPECT_EQ(req.SSHPassword.storage().size(), pw.size());
    EXPECT_TRUE(req.SSHPrivateKeyPassphrase.empty());

    // Both a password and a key: the service refuses and the credentials it
    // was handed read zero afterwards.
    types::SSHCredentials creds = takeCredentials(req);
    // The credentials were moved out of the request, so from here on creds is the one to be wiped.
    EXPECT_TRUE(req.SSHPassword.empty());
    // Taken before the call, because afterwards the size is 0 and a span made then would be empty.
    // It spans the full capacity, and it stays valid only while creds keeps this buffer allocated.
    auto pw_store = std::span<const unsigned char>(creds.Password.data(), creds.Password.capacity());
    store::testing::TempDir dir;
    auto st = store::Open(dir.file("q.db"));
    ASSERT_TRUE(st.ok());
    config::Config cfg = config::DefaultConfig();
    cfg.ApplyDefaults();
    auto svc = service::New(*st, &cfg, log::Logger());
    // The directory and the plans can stay null, as this call ends with the refusal of the
    // credentials.
    svc->AttachCluster({.Dir = nullptr,
                        .Plans = nullptr,
                        .Cluster = std::make_shared<service::testing::FakeCluster>()});
    service::ServerInput in;
    in.Name = "edge-1";
    in.Host = "203.0.113.7";
    auto res = svc->CreateServer(Context(), in, &creds);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(service::PublicMessage(res.error()),
              "Send exactly one of ssh_password and ssh_private_key.");
    EXPECT_TRUE(allZero(pw_store));
    EXPECT_TRUE(creds.Password.empty());
    // Close returns an error, so false means that it succeeded.
    EXPECT_FALSE((*st)->Close());
  }
  // Blank bodies decode to nothing; a top-level array is refused.
  {
    std::string body = " \n";
    CreateServerRequest req;
    EXPECT_EQ(decodeSecretBody(h, std::span<char>(body.data(), body.size()), req), qv::Error());
    body = "[1]";
    // The span is built anew because body was just assigned: its length went from 2 to 3, and an
    // old span would not follow.
    EXPECT_EQ(decodeSecretBody(h, std::span<char>(body.data(), body.size()), req).Message(),
              "The request body must be a JSON object.");
    EXPECT_TRUE(allZero(body));
  }
}

}  // namespace
}  // namespace qv::integration::testing

namespace qv::integration::testing {
namespace {

// White space after the object, line feeds included, is part of the body
// and nothing else: the connection serves the next request afterwards.
TEST_F(BodyTest, WhiteSpaceAfterTheObjectOnAKeptConnection) {
  // A plain socket is used because the test needs control over the exact bytes and has to put two
  // requests on one connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Five white space bytes follow the 26 bytes of the object, and Content-Length counts all 31. A
  // server that stopped reading at the closing brace would find those five bytes in front of the
  // next request.
  std::string body = "{\"email\":\"lf@example.com\"} \n\t\r\n";
  // Both requests are sent together, so the second is already waiting while the first is handled.
  // Its Connection: close makes the server end the stream, which is what ends the receive loop
  // below.
  std::string req = "PUT /api/integration/v1/accounts/lf HTTP/1.1\r\nHost: x\r\n"
                    "Authorization: Bearer " + std::string(kAPIKey) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body +
                    "GET /api/integration/v1/accounts/lf HTTP/1.1\r\nHost: x\r\n"
                    "Authorization: Bearer " + std::string(kAPIKey) +
                    "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send; otherwise SIGPIPE
  // could kill the whole test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's orderly close and a negative value an error. Either way the checks
    // below judge what has arrived.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The 201 must stand at the very start of the stream, as the PUT creates the account. The 200
  // and the usage member can then only come from the GET that follows.
  EXPECT_EQ(got.find("HTTP/1.1 201"), 0u) << got;
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("\"usage\""), std::string::npos) << got;
}

}  // namespace
}  // namespace qv::integration::testing
