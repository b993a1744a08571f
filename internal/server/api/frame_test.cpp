// The frame of the REST API over a real socket: the refusals of every layer
// in order (authentication before paths, methods and bodies), the path
// check, the method rules, body limits, content types and the decoding
// classes, the path IDs, the failure guard and the mapping of errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/platform/http/test_util_test.h"
#include "internal/server/api/harness_test.h"
#include "internal/server/api/internal.h"
#include "internal/server/tunnel/errors.h"

namespace qv::api {
namespace {

using ::testing::HasSubstr;
using testing::RESTTest;

// The whole body the tests expect of a 500. It is compared byte for byte, closing newline
// included, and has no place for the cause, so a cause that leaks into the answer fails the
// comparison.
constexpr char kGeneric[] =
    R"({"error":{"code":"internal","message":"Something went wrong on our side. Please try again in a moment."}})"
    "\n";

// Builds the expected error body by hand, so member order and the closing newline are checked too.
// AppendString supplies the quotes around the message and escapes those inside it; the code goes
// in as it stands and must need no escaping. For "not_found" and "Not found." the result is
// {"error":{"code":"not_found","message":"Not found."}} and a newline.
std::string errorBody(const std::string& code, const std::string& message) {
  std::string q;
  json::AppendString(q, message);
  return R"({"error":{"code":")" + code + R"(","message":)" + q + "}}\n";
}

// Adds nothing to the harness fixture; the subclass gives these tests a suite name of their own.
class FrameTest : public RESTTest {};

TEST_F(FrameTest, AuthenticationComesFirstOnEveryPathAndMethod) {
  Account a = account("ada@example.com");
  Account gone = account("gone@example.com");
  store::User gone_user = must(store_->GetUser(ctx_, gone.id));
  // Revokes the token that came with the account, so gone.token is still well formed but must be
  // refused like an invented one. The service call returns an error value, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(svc_->RevokeAuthToken(ctx_, &gone_user, must(store_->ListAuthTokens(ctx_, gone.id))[0].ID));
  Account held = account("held@example.com");
  // The status is changed in the store and the token is left alone, so the 403 below comes from
  // the account's state and not from a bad token.
  ASSERT_FALSE(store_->SetUserStatus(ctx_, held.id, "suspended"));

  // Two texts on purpose: a request without a token is told which header to send, while an
  // invented token and a revoked one share one answer and can't be told apart.
  const std::string missing = errorBody(
      "unauthorized", "missing authtoken: send the header \"Authorization: Bearer <authtoken>\"");
  const std::string invalid = errorBody("unauthorized", "invalid or revoked authtoken");
  // The paths and methods are chosen so that a later layer would answer differently: with a good
  // token "/api/v1/nothing" is 404 and OPTIONS on the domains is 204. Getting 401 or 403 instead
  // proves that authentication ran first. The suspended account gets no challenge, because a new
  // token would not help it.
  struct Case {
    std::string method, path, token;
    int status;
    std::string www, body;
  } cases[] = {
      {"GET", "/api/v1/me", "", 401, "Bearer realm=\"quorvane\"", missing},
      {"OPTIONS", "/api/v1/domains", "", 401, "Bearer realm=\"quorvane\"", missing},
      {"GET", "/api/v1/nothing", "", 401, "Bearer realm=\"quorvane\"", missing},
      {"PUT", "/api/v1//me", "", 401, "Bearer realm=\"quorvane\"", missing},
      {"GET", "/api/v1/me", "qvn_notARealTokenAtAllButLongEnough0123456789", 401,
       "Bearer realm=\"quorvane\", error=\"invalid_token\"", invalid},
      {"GET", "/api/v1/me", gone.token, 401, "Bearer realm=\"quorvane\", error=\"invalid_token\"",
       invalid},
      {"GET", "/api/v1/nothing", held.token, 403, "",
       errorBody("forbidden", "your account is suspended; contact support")},
  };
  for (const auto& c : cases) {
    auto r = rest(c.method, c.path, c.token);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    // The challenge names error="invalid_token" when a token was sent and refused, and just the
    // realm when none was sent.
    EXPECT_EQ(r.header("www-authenticate"), c.www);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  // The scheme in any case, the token trimmed.
  EXPECT_EQ(curl(url("/api/v1/me"), {"-H", "Authorization: bEaReR   " + a.token + "  "}).status,
            200);
  // A valid token under another scheme is still refused, so the scheme is checked and not just the
  // text after it.
  EXPECT_EQ(curl(url("/api/v1/me"), {"-H", "Authorization: Basic " + a.token}).status, 401);
}

TEST_F(FrameTest, PathsNotInCanonicalFormAndUnknownPathsAre404) {
  Account a = account("ada@example.com");
  // 8 characters of prefix and 150 of "x" make 158, more than the 128 the message shows before it
  // puts "...".
  std::string long_path = "/api/v1/" + std::string(150, 'x');
  // The last member is the path as the message shows it, which is the decoded one: "/api/v1/me%2F"
  // is shown as "/api/v1/me/" and refused for its trailing slash just like the plain form.
  struct Case {
    std::string method, path, shown;
  } cases[] = {
      {"GET", "/api/v1/me/", "/api/v1/me/"},
      {"GET", "/api/v1//me", "/api/v1//me"},
      {"GET", "/api/v1/./me", "/api/v1/./me"},
      {"GET", "/api/v1/x/../me", "/api/v1/x/../me"},
      {"DELETE", "/api/v1/tunnels//x", "/api/v1/tunnels//x"},
      {"GET", "/api/v1/nothing", "/api/v1/nothing"},
      {"POST", "/api/v1/tunnels/a/b", "/api/v1/tunnels/a/b"},
      {"GET", "/api/v1/me%2F", "/api/v1/me/"},
      {"GET", long_path, long_path.substr(0, 128) + "..."},
  };
  for (const auto& c : cases) {
    // Without --path-as-is curl would resolve the dot segments itself: "/api/v1/x/../me" would
    // arrive as "/api/v1/me" and be served, and the path check would go untested.
    auto r = rest(c.method, c.path, a.token, {}, {"--path-as-is"});
    EXPECT_EQ(r.status, 404) << c.path;
    // A path that isn't canonical is refused and not redirected to its clean form, so there must
    // be no Location.
    EXPECT_EQ(r.header("location"), "") << c.path;
    EXPECT_EQ(r.body,
              errorBody("not_found", "No API endpoint matches " + c.method + " " + c.shown + "."))
        << c.path;
  }
  // The rules of the canonical form: an empty path is the root, a missing leading slash is added,
  // and a trailing slash survives. In "/a/../../b/" the first ".." removes "a", the second stops
  // at the root, and "/b/" remains. A closing "." leaves no slash behind.
  EXPECT_EQ(cleanPath(""), "/");
  EXPECT_EQ(cleanPath("api/v1/me"), "/api/v1/me");
  EXPECT_EQ(cleanPath("/a/../../b/"), "/b/");
  EXPECT_EQ(cleanPath("/a/."), "/a");
  EXPECT_EQ(cleanPath("/"), "/");
}

TEST_F(FrameTest, MethodsAllowOptionsAndHead) {
  Account a = account("ada@example.com");
  // The path exists, so a wrong method is 405 and not 404. The Allow header and the message must
  // list the same methods in the same order.
  auto put = rest("PUT", "/api/v1/me", a.token);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(put.body, errorBody("method_not_allowed",
                                "Method PUT is not allowed here. Allowed methods: GET, HEAD, "
                                "OPTIONS."));
  // HEAD is offered where GET is. This path has just DELETE, so HEAD is refused along with GET.
  for (std::string m : {"GET", "HEAD"}) {
    auto r = rest(m, "/api/v1/tunnels/abc", a.token);
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.header("allow"), "DELETE, OPTIONS") << m;
  }
  // The method has 20 letters; the message keeps the first 16, "A" to "P", and adds "...", so a
  // client can't blow up the answer with a long method.
  auto odd = rest("ABCDEFGHIJKLMNOPQRST", "/api/v1/domains", a.token);
  EXPECT_EQ(odd.status, 405);
  EXPECT_EQ(odd.body, errorBody("method_not_allowed",
                                "Method ABCDEFGHIJKLMNOP... is not allowed here. Allowed methods: "
                                "GET, HEAD, POST, OPTIONS."));
  // Method names are exact.
  EXPECT_EQ(rest("get", "/api/v1/me", a.token).status, 405);

  // OPTIONS is answered by the frame with 204: no body and therefore no Content-Type, but still
  // not to be cached.
  auto opt = rest("OPTIONS", "/api/v1/domains", a.token);
  EXPECT_EQ(opt.status, 204);
  EXPECT_EQ(opt.header("allow"), "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(opt.header("cache-control"), "no-store");
  EXPECT_EQ(opt.header("content-type"), "");
  EXPECT_EQ(opt.body, "");
  EXPECT_EQ(rest("OPTIONS", "/api/v1/domains/5/verify", a.token).header("allow"),
            "POST, OPTIONS");
  // An unknown path has no methods to list, so the path is judged before OPTIONS is answered.
  EXPECT_EQ(rest("OPTIONS", "/api/v1/nothing", a.token).status, 404);

  auto get = rest("GET", "/api/v1/me", a.token);
  auto head = rest("HEAD", "/api/v1/me", a.token);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(head.status, 200);
  // curl -I keeps only the head: no body came.
  EXPECT_EQ(head.body.find('{'), std::string::npos) << head.body;
  // HEAD must carry the headers GET would send, although its body is dropped.
  for (const char* k : {"content-type", "cache-control", "x-content-type-options"})
    EXPECT_EQ(head.header(k), get.header(k)) << k;
  EXPECT_EQ(rest("HEAD", "/api/v1/tunnels", a.token).status, 200);
}

TEST_F(FrameTest, BodyLimitsContentTypesAndDecoding) {
  Account a = account("ada@example.com");
  const std::string ok_json = "Content-Type: application/json";
  // Posts with the given headers. --data-binary sends the bytes unchanged. With it curl adds a
  // form Content-Type of its own unless a header replaces it, and "Content-Type:" with no value
  // removes it, which is how the cases below send none.
  auto post = [&](const std::string& body, std::vector<std::string> headers,
                  const std::string& path = "/api/v1/authtokens") {
    std::vector<std::string> args = {"--data-binary", body};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    return rest("POST", path, a.token, {}, args);
  };
  // Writes the content in binary mode and returns the path for curl's "@" form. The stream is a
  // temporary, closed at the end of its statement, so the file is complete before curl opens it.
  auto file = [&](const std::string& name, const std::string& content) {
    std::string p = dir_.file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  };
  const std::string too_large =
      errorBody("payload_too_large", "The request body is too large (the limit is 64 KiB).");

  // Declared above the limit: refused unread, before the content type.
  std::string big = file("big.json", std::string(65537, ' '));
  // One byte over the limit of 65536. No JSON type is given, so curl sends its form type; had the
  // type been checked first the answer would be 415 and not 413.
  auto declared = rest("POST", "/api/v1/authtokens", a.token, {}, {"--data-binary", "@" + big});
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, too_large);
  // Chunked past the limit.
  auto chunked = rest("POST", "/api/v1/authtokens", a.token, {},
                      {"-H", ok_json, "-H", "Transfer-Encoding: chunked", "--data-binary",
                       "@" + file("chunked.json", "{\"name\":\"" + std::string(70000, 'a') + "\"}")});
  // A chunked request declares no length, so the limit can be noticed only while the body is read.
  // This one has 9 + 70000 + 2 = 70011 bytes.
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, too_large);
  // Exactly 64 KiB, declared or chunked, is read.
  std::string exact = "{\"name\":\"edge\"" + std::string(65536 - 15, ' ') + "}";
  // The opening {"name":"edge" has 14 bytes and the closing brace one, so 65536 - 15 spaces fill
  // the body to the limit exactly. The spaces lie inside the object, where JSON permits them.
  ASSERT_EQ(exact.size(), 65536u);
  std::string exact_file = file("exact.json", exact);
  auto whole = rest("POST", "/api/v1/authtokens", a.token, {},
                    {"-H", ok_json, "--data-binary", "@" + exact_file});
  EXPECT_EQ(whole.status, 201) << whole.body;
  EXPECT_THAT(whole.body, HasSubstr("\"name\":\"edge\""));
  auto whole_chunked = rest("POST", "/api/v1/authtokens", a.token, {},
                            {"-H", ok_json, "-H", "Transfer-Encoding: chunked", "--data-binary",
                             "@" + exact_file});
  // The limit is inclusive on the chunked path too, where the bytes are counted and not declared.
  EXPECT_EQ(whole_chunked.status, 201) << whole_chunked.body;

  const std::string missing = errorBody(
      "unsupported_media_type",
      "The Content-Type header is missing. Send the request body as JSON with the header "
      "\"Content-Type: application/json\".");
  const std::string unsupported = errorBody(
      "unsupported_media_type",
      "Unsupported Content-Type. Send the request body as JSON with the header "
      "\"Content-Type: application/json\".");
  auto invalid = [](const std::string& m) { return errorBody("invalid_request", m); };
  // The order of checks shows in the rows: a body of blanks with a JSON type counts as empty and
  // creates a token, but with a wrong or missing type it is 415, so the type is judged before the
  // content. Syntax errors count bytes from 1: in {"name" 1} the "1" is byte 9. A long unknown
  // field name is cut in the message, here after the opening quote and 65 letters.
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string answer;  // empty: a created token
    std::string path = "/api/v1/authtokens";
  } cases[] = {
      {"{\"name\":\"x\"}", {"Content-Type:"}, 415, missing},
      {"{\"name\":\"x\"}", {"Content-Type: text/plain"}, 415, unsupported},
      {"{\"name\":\"x\"}", {"Content-Type: application/json; charset"}, 415, unsupported},
      {"{\"name\":\"x\"}", {"Content-Type: Application/JSON; charset=UTF8"}, 201, ""},
      {"{\"name\":\"x\"}",
       {"Content-Type: application/json; charset=latin1"},
       415,
       errorBody("unsupported_media_type",
                 "Only the UTF-8 charset is supported for JSON request bodies.")},
      {"{\"name\":\"x\"}",
       {ok_json, "Content-Encoding: gzip"},
       415,
       errorBody("unsupported_media_type", "Compressed request bodies are not supported.")},
      {"{\"name\":\"x\"}", {ok_json, "Content-Encoding: Identity"}, 201, ""},
      {"   \n", {ok_json}, 201, ""},
      {"   \n", {"Content-Type: text/plain"}, 415, unsupported},
      {"   \n", {"Content-Type:"}, 415, missing},
      {"{\"name\":\"a\"}{\"name\":\"b\"}",
       {ok_json},
       400,
       invalid("The request body must contain a single JSON object and nothing after it.")},
      {"{\"name\":\"a\"} x", {ok_json}, 400,
       invalid("The request body must contain a single JSON object and nothing after it.")},
      {"[1]", {ok_json}, 400, invalid("The request body must be a JSON object.")},
      {"{\"name\":", {ok_json}, 400, invalid("The request body ends in the middle of a JSON value.")},
      {"{\"name\" 1}", {ok_json}, 400,
       invalid("The request body is not valid JSON (syntax error at byte 9).")},
      {"{\"colour\":\"red\"}", {ok_json}, 400,
       invalid("Unknown field \"colour\" in the request body.")},
      {"{\"" + std::string(80, 'k') + "\":1}", {ok_json}, 400,
       invalid("Unknown field \"" + std::string(65, 'k') + "... in the request body.")},
      {"{\"name\":7}", {ok_json}, 400, invalid("The field \"name\" must be a string.")},
      {"{\"port\":\"80\"}", {ok_json}, 400, invalid("The field \"port\" must be an integer."),
       "/api/v1/tcp-addresses"},
      {"{\"port\":1.5}", {ok_json}, 400, invalid("The field \"port\" must be an integer."),
       "/api/v1/tcp-addresses"},
  };
  for (const auto& c : cases) {
    // The body is cut to 40 characters to keep the trace short. headers[0] needs each case to have
    // at least one header.
    SCOPED_TRACE(c.body.substr(0, 40) + " " + c.headers[0]);
    auto r = post(c.body, c.headers, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A created token's answer holds a new token and ID, so just the status is compared there.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // An empty body whatever the headers: every member empty.
  auto empty = rest("POST", "/api/v1/authtokens", a.token, {},
                    {"-H", "Content-Type: text/plain", "-H", "Content-Length: 0"});
  // With no bytes at all the wrong type is not held against the request, unlike the body of blanks
  // above.
  EXPECT_EQ(empty.status, 201) << empty.body;
  EXPECT_THAT(empty.body, HasSubstr("\"name\":\"default\""));
  // Member names without regard to case, the last duplicate wins.
  auto upper = post("{\"NAME\":\"first\",\"Name\":\"laptop-2\"}", {ok_json});
  EXPECT_EQ(upper.status, 201);
  EXPECT_THAT(upper.body, HasSubstr("\"name\":\"laptop-2\""));
}

TEST_F(FrameTest, BodiesOfDeleteAndVerifyAreNotRead) {
  Account a = account("ada@example.com");
  // A body that would be refused if it were read.
  std::vector<std::string> junk = {"-H", "Content-Type: text/plain", "--data-binary", "[not json"};
  // The service's operations take the user record and not its ID, so the test loads it first.
  store::User u = must(store_->GetUser(ctx_, a.id));
  auto spare = svc_->CreateAuthToken(ctx_, &u, "spare");
  ASSERT_TRUE(spare.ok());
  // A spare token is deleted, so the one that authenticates the requests stays valid for the
  // second half of the test.
  auto del = rest("DELETE", "/api/v1/authtokens/" + std::to_string(spare->record.ID), a.token, {},
                  junk);
  EXPECT_EQ(del.status, 204) << del.body;
  // The account has no domain 99. Reaching "Domain not found." shows that the handler got as far
  // as the lookup; had the body been judged, the answer would be 415 or 400.
  auto verify = rest("POST", "/api/v1/domains/99/verify", a.token, {}, junk);
  EXPECT_EQ(verify.status, 404);
  EXPECT_EQ(verify.body, errorBody("not_found", "Domain not found."));
}

TEST_F(FrameTest, PathIDs) {
  Account a = account("ada@example.com");
  store::User u = must(store_->GetUser(ctx_, a.id));
  // Enough tokens that one has the ID 7.
  for (int i = 0; i < 7; i++) ASSERT_TRUE(svc_->CreateAuthToken(ctx_, &u, "t").ok());
  // Each resource has its own not-found text, and a malformed ID must give the same one as an ID
  // that doesn't exist.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"/api/v1/domains/", "Domain not found."},
      {"/api/v1/tcp-addresses/", "TCP address not found."},
      {"/api/v1/authtokens/", "Authtoken not found."},
  };
  for (const auto& c : cases) {
    // Zero, a negative number, plain text, an exponent and a number past the 64-bit range (about
    // 9.2e18). None of them is a 400: an ID that can't exist is simply not found.
    for (std::string id : {"0", "-4", "abc", "1e3", "99999999999999999999"}) {
      auto r = rest("DELETE", c.path + id, a.token);
      EXPECT_EQ(r.status, 404) << c.path << id;
      EXPECT_EQ(r.body, errorBody("not_found", c.message)) << c.path << id;
    }
  }
  // IDs are compared as numbers, so leading zeros don't matter: "007" names token 7.
  EXPECT_EQ(rest("DELETE", "/api/v1/authtokens/007", a.token).status, 204);
  // A leading plus sign is accepted as well, and "+6" names token 6.
  EXPECT_EQ(rest("DELETE", "/api/v1/authtokens/+6", a.token).status, 204);
  auto tokens = must(store_->ListAuthTokens(ctx_, a.id));
  // Checks the whole list, so that a misread ID which revoked some other token would show up here.
  // Revoked tokens stay in the list.
  for (const auto& t : tokens) EXPECT_EQ(t.Revoked(), t.ID == 7 || t.ID == 6) << t.ID;
  // Tunnel IDs are text.
  auto tn = rest("DELETE", "/api/v1/tunnels/007", a.token);
  EXPECT_EQ(tn.status, 404);
  EXPECT_EQ(tn.body, errorBody("not_found", "Tunnel not found. It may already have stopped."));
}

TEST_F(FrameTest, AnEscapingExceptionIs500AndLoggedWithTheStack) {
  // A directory whose listing throws, as a fault in a handler would.
  struct boom final : public types::Directory {
    std::vector<types::TunnelInfo> ListTunnels() override { return {}; }
    // The method that GET on the tunnels calls; the exception rises through the handler to the
    // guard around it.
    std::vector<types::TunnelInfo> ListUserTunnels(int64_t) override {
      throw std::runtime_error("directory exploded");
    }
    std::vector<types::SessionInfo> ListSessions() override { return {}; }
    qv::Error CloseTunnel(std::string_view, std::string_view) override { return {}; }
    int CloseUserSessions(int64_t, std::string_view) override { return 0; }
    std::optional<int64_t> HostnameOwner(std::string_view) override { return std::nullopt; }
    std::optional<int64_t> PortOwner(int) override { return std::nullopt; }
    types::DirectoryStats Stats() override { return {}; }
  };
  dir_override_ = std::make_shared<boom>();
  rebuild([](config::Config&) {});
  Account a = account("ada@example.com");
  auto r = rest("GET", "/api/v1/tunnels", a.token);
  EXPECT_EQ(r.status, 500);
  // The client gets the generic text; the exception's own words may appear in the log alone.
  EXPECT_EQ(r.body, kGeneric);
  std::string logs = logs_->Contents();
  EXPECT_THAT(logs, HasSubstr("msg=\"api: handler panic\" component=api method=GET "
                              "path=/api/v1/tunnels panic=\"directory exploded\" stack="));
  // The server keeps serving.
  EXPECT_EQ(rest("GET", "/api/v1/me", a.token).status, 200);
}

TEST_F(FrameTest, FailMapsErrors) {
  // Built directly and not through New: fail needs nothing but the logger, so neither a server nor
  // a store is involved.
  handler h;
  auto sink = std::make_shared<log::MemorySink>();
  log::Options lo;
  // Some of the expected lines are written at debug level and would be dropped at a higher one.
  lo.level = log::Level::kDebug;
  h.logger = log::Logger(sink, lo);
  http::Request r;
  // Method and path are part of the "request failed" line that the table expects.
  r.method = "GET";
  r.path = "/api/v1/me";
  // An empty log text means that the log is not checked. The rows come in contrasts: a service
  // error passes with its own status and text, even when wrapped, unless it is a 5xx or has no
  // code; a store's not-found is 404 as it is but 500 once internalOnly has covered it; a
  // cancelled request is logged at debug level, a missed deadline as an error.
  struct Case {
    qv::Error err;
    int status;
    std::string body;
    std::string log;
  } cases[] = {
      // A service 503 reaches the client as 500 "internal".
      {service::newErrStatus("unavailable", "No tunnel domain is available right now.", 0, {}),
       500, kGeneric, "level=DEBUG msg=\"api: service internal error\""},
      {service::newErrStatus("", "Odd.", 400, {}), 500, kGeneric, "api: service internal error"},
      {service::Taken("That name is taken."), 409, errorBody("taken", "That name is taken."), ""},
      {Wrap(service::NotFound("Domain not found."), "x"), 404,
       errorBody("not_found", "Domain not found."), ""},
      {jsonapi::newRequestError(415, "unsupported_media_type", "No."), 415,
       errorBody("unsupported_media_type", "No."), ""},
      {Wrap(tunnel::ErrTunnelNotFound, "directory"), 404,
       errorBody("not_found", "Tunnel not found. It may already have stopped."), ""},
      {Wrap(store::ErrNotFound, "x"), 404, errorBody("not_found", "Not found."), ""},
      // A direct store read's not-found is internal.
      {internalOnly(Wrapf(store::ErrNotFound, "api: load plan {} of user {}", 3, 9)), 500, kGeneric,
       "level=ERROR msg=\"api: request failed\" method=GET path=/api/v1/me err=\"api: load plan 3 "
       "of user 9: store: not found\""},
      {internalOnly(Wrap(ErrCanceled, "query")), 500, kGeneric,
       "level=DEBUG msg=\"api: request cancelled\""},
      {internalOnly(Wrap(ErrDeadlineExceeded, "query")), 500, kGeneric,
       "level=ERROR msg=\"api: request failed\""},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that status and body can't carry over from the one before.
    http::testing::Recorder w;
    h.fail(w, r, c.err);
    EXPECT_EQ(w.status, c.status) << c.err;
    EXPECT_EQ(w.body, c.body) << c.err;
    if (!c.log.empty()) {
      EXPECT_THAT(sink->Contents(), HasSubstr(c.log)) << c.err;
    }
  }
  // internalOnly keeps the text and answers Is only for a context's end.
  qv::Error wrapped = internalOnly(Wrap(store::ErrNotFound, "read"));
  // Wrapping puts its own text in front of the cause's with a colon between, and the log relies on
  // that to show where a failure happened.
  EXPECT_EQ(wrapped.Message(), "read: store: not found");
  // This is what makes a failed direct read a 500: fail can no longer recognise the not-found
  // inside.
  EXPECT_FALSE(Is(wrapped, store::ErrNotFound));
  EXPECT_TRUE(Is(internalOnly(Wrap(ErrCanceled, "q")), ErrCanceled));
  EXPECT_FALSE(Is(internalOnly(Wrap(ErrCanceled, "q")), ErrDeadlineExceeded));
  // A service error is hidden in the same way, so its status and text can't reach the client.
  EXPECT_EQ(service::AsError(internalOnly(service::NotFound("x"))), nullptr);
}

TEST_F(FrameTest, MissingCollaboratorsStopTheStart) {
  Deps none;
  // Both are missing here and Auth is the one named, so the checks run in that order. New takes
  // its argument by value, so the same object can be filled in step by step.
  EXPECT_EQ(New(none).error().Message(), "api: Deps.Auth is required");
  none.Auth = auth::NewManager(store_, false, logger_);
  EXPECT_EQ(New(none).error().Message(), "api: Deps.Svc is required");
  none.Svc = svc_;
  EXPECT_TRUE(New(none).ok()) << "store and configuration come from the service";
}

}  // namespace
}  // namespace qv::api
