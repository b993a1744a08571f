// The REST API through the real binary: accounts and authtokens made through
// the Integration API and the website's sign-up, then the command-line client's journey with curl
// (the account, authtokens, reservations, the test agent's live tunnel stopped through the API,
// another user's refused), the refusals of the frame as the route table delivers them, a
// reservation with every stored tunnel domain disabled (set in the database while the server is
// stopped), and a TCP tunnel stopped through the API while visitors hold connections through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "internal/platform/http/test_util_test.h"
#include "internal/server/store/store.h"
#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using qv::platform::http::testing::Dial;
using qv::platform::http::testing::ReadFor;
using qv::platform::http::testing::SendAll;
using ::testing::HasSubstr;
using ::testing::Not;
namespace store = qv::store;

// SetUp writes this key into server.yml and Integration() sends it as the bearer token, so both
// sides must keep using the same constant.
constexpr char kAPIIntegrationKey[] = "integration-key-api-e2e-abcdefghijklmnopqrst";

// One HTTP answer as curl -i printed it. The status stays 0 when curl printed nothing usable, so a
// failed connection shows up as a wrong status in the test. The head stops before the blank line,
// so its last header carries no trailing line break.
struct APIReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Each test gets its own directory, configuration and database. RunServer must come before Call,
// Integration or Account, because those build their URLs from the port it stores in port_.
class APIBinaryTest : public ::testing::Test {
 protected:
  // This runs after the test body's locals are gone, the Child handles among them. The error_code
  // overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    dir_ = FreshTestDir("api-");
    config_ = (dir_ / "server.yml").string();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server reads it. HTTP port 0 lets the system pick a free port, which RunServer learns from
    // the banner. The TCP range has to contain 43150, the port that the journey reserves.
    std::ofstream(config_) << "base_domain: localhost\n"
                              "log_level: debug\n"
                              "listen:\n  http: 127.0.0.1:0\n"
                              "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 43100-43199\n"
                              "data_dir: " << (dir_ / "data").string() << "\n"
                              "integration:\n  api_key: " << kAPIIntegrationKey << "\n";
    std::ofstream(dir_ / "local.py") << kLocalServers;
  }
  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    return std::make_unique<Child>(args, dir_);
  }
  // One of local.py's services ("http" or "echo") with the port it printed;
  // the port is empty when it printed none.
  std::pair<std::unique_ptr<Child>, std::string> LocalService(const std::string& kind) {
    auto c = Start({"/usr/bin/python3", (dir_ / "local.py").string(), kind});
    std::string port;
    // The service prints its port as its first line, and atoi stops at the line break: "40123\n"
    // becomes "40123".
    if (c->WaitOut("\n", std::chrono::seconds(30))) {
      port = std::to_string(std::atoi(c->Out().c_str()));
    }
    return {std::move(c), port};
  }
  std::unique_ptr<Child> RunServer() {
    auto s = Start({QV_SERVER_BIN, "run", "--config", config_});
    if (!s->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) {
      // ASSERT macros return void and cannot be used in a function that returns a value. The
      // failure is recorded instead and the child is still handed back, with port_ left as it was;
      // tests therefore assert that port_ is filled before going on.
      ADD_FAILURE() << s->Out() << s->Err();
      return s;
    }
    std::smatch m;
    // The match results point into the searched string, so the banner needs a named copy that
    // outlives them.
    std::string banner = s->Out();
    if (std::regex_search(banner, m, std::regex("  Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")))
      port_ = m[1];
    return s;
  }
  // curl on the dashboard host; args are shell words as written.
  APIReply Call(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "", const std::string& extra = "") {
    // --resolve sends dashboard.localhost to the loopback address without DNS while the Host
    // header keeps the dashboard's name. --path-as-is stops curl from tidying the path before the
    // route table sees it.
    std::string cmd = "curl -s -i --path-as-is --max-time 20 --resolve dashboard.localhost:" +
                      port_ + ":127.0.0.1 -X " + method + " ";
    if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    // The body goes between single quotes in a shell command, so it must not contain one itself.
    // An empty body adds neither data nor a content type, which leaves both to the extra argument.
    if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-binary '" + body + "' ";
    cmd += extra + " 'http://dashboard.localhost:" + port_ + path + "'";
    std::string out = Shell(cmd);
    APIReply r;
    auto sep = out.find("\r\n\r\n");
    r.head = out.substr(0, sep);
    r.body = sep == std::string::npos ? "" : out.substr(sep + 4);
    // In "HTTP/1.1 201 Created" the code starts at offset 9, giving "201". The length check also
    // keeps substr from throwing on empty or cut-off output.
    if (out.size() > 12) r.status = std::atoi(out.substr(9, 3).c_str());
    return r;
  }
  APIReply Integration(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return Call(method, "/api/integration/v1" + path, kAPIIntegrationKey, body);
  }
  // An account of the cloud service on the plan, and an authtoken for it.
  std::string Account(const std::string& ext, const std::string& email, const std::string& plan) {
    // 201 is the answer for a new account, and a repeated PUT gets 200 instead, so each ext may be
    // passed only once per data directory.
    EXPECT_EQ(Integration("PUT", "/accounts/" + ext, "{\"email\":\"" + email + "\"}").status, 201);
    EXPECT_EQ(Integration("PUT", "/accounts/" + ext + "/plan", "{\"plan\":\"" + plan + "\"}").status,
              200);
    APIReply t = Integration("POST", "/accounts/" + ext + "/authtokens", "{\"name\":\"cli\"}");
    EXPECT_EQ(t.status, 201) << t.body;
    std::smatch m;
    // An empty string tells the caller that no token came back; the tests assert on it before
    // using the token.
    if (!std::regex_search(t.body, m, std::regex("\"token\":\"(qvn_[A-Za-z0-9_-]+)\""))) return "";
    return m[1];
  }
  // Searches the raw text and returns the first match, wherever it is nested. From
  // {"id":"tn_ab","port":43150}, "id" gives tn_ab without quotes and "port" gives 43150. The quote
  // before the name keeps "id" from matching inside "server_id". A missing member, or one holding
  // true, false or null, gives an empty string.
  static std::string Member(const std::string& body, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\"" + name + "\":(\"[^\"]*\"|[0-9]+)"))) return "";
    std::string v = m[1];
    // Both alternatives of the pattern match at least one character, so v is not empty here and
    // front() is defined.
    return v.front() == '"' ? v.substr(1, v.size() - 2) : v;
  }

  fs::path dir_;
  std::string config_;
  // Kept as text because it is only pasted into URLs and commands. Each RunServer call that finds
  // the listening line replaces it, since a restart gets a new port.
  std::string port_;
};

// The steps share one server and build on each other. Bob has to stay active until his attempt on
// Ada's tunnel has been answered, so his suspension comes near the end, and Ada's first authtoken
// must survive to be used again after the restart.
TEST_F(APIBinaryTest, CommandLineClientJourney) {
  auto server = RunServer();
  ASSERT_FALSE(port_.empty());
  std::string ada = Account("cust_ada", "ada@example.com", "pro");
  std::string bob = Account("cust_bob", "bob@example.com", "pro");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(bob.empty());

  APIReply me = Call("GET", "/api/v1/me", ada);
  EXPECT_EQ(me.status, 200) << me.head << me.body << server->Err();
  // The adjoining members pin their order in the JSON as well as their values. The name is empty
  // because Account sends only an email.
  EXPECT_THAT(me.body, HasSubstr(",\"email\":\"ada@example.com\",\"name\":\"\",\"is_admin\":false,"));
  EXPECT_THAT(me.body, HasSubstr("\"plan\":{\"slug\":\"pro\",\"name\":\"Pro\",\"price_cents\":800,"));
  EXPECT_THAT(me.head, HasSubstr("Content-Type: application/json; charset=utf-8"));

  // An authtoken made, listed and revoked; the revoked one is then refused.
  APIReply made = Call("POST", "/api/v1/authtokens", ada, "{\"name\":\"second\"}");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string second = Member(made.body, "token");
  std::string second_id = Member(made.body, "id");
  ASSERT_THAT(second, HasSubstr("qvn_"));
  EXPECT_EQ(Call("GET", "/api/v1/me", second).status, 200);
  APIReply tokens = Call("GET", "/api/v1/authtokens", ada);
  EXPECT_EQ(tokens.status, 200);
  EXPECT_THAT(tokens.body, HasSubstr("\"name\":\"second\""));
  EXPECT_THAT(tokens.body, HasSubstr("\"name\":\"cli\""));
  // The listing shows names but must not repeat the secret, which the creating call returned. The
  // closing quote in the pattern keeps the "authtokens" member from matching.
  EXPECT_THAT(tokens.body, Not(HasSubstr("\"token\"")));
  EXPECT_EQ(Call("DELETE", "/api/v1/authtokens/" + second_id, ada).status, 204);
  APIReply revoked = Call("GET", "/api/v1/me", second);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_THAT(revoked.head,
              HasSubstr("Www-Authenticate: Bearer realm=\"quorvane\", error=\"invalid_token\""));
  // Revoking marks the authtoken and keeps it in the list, unlike the reservations below, which
  // disappear once deleted.
  EXPECT_THAT(Call("GET", "/api/v1/authtokens", ada).body, HasSubstr("\"revoked\":true,\"revoked_at\":"));

  // A subdomain and a TCP address reserved, listed and released.
  APIReply sub = Call("POST", "/api/v1/domains", ada, "{\"subdomain\":\"calm-river\"}");
  ASSERT_EQ(sub.status, 201) << sub.body;
  EXPECT_THAT(sub.body, HasSubstr("\"kind\":\"subdomain\",\"hostname\":\"calm-river.localhost\","
                                  "\"tunnel_domain\":\"localhost\",\"verified\":true,"));
  APIReply tcp = Call("POST", "/api/v1/tcp-addresses", ada, "{\"port\":43150}");
  ASSERT_EQ(tcp.status, 201) << tcp.body;
  EXPECT_THAT(tcp.body, HasSubstr("\"port\":43150,\"address\":\"tcp.localhost:43150\""));
  EXPECT_THAT(Call("GET", "/api/v1/domains", ada).body, HasSubstr("calm-river.localhost"));
  EXPECT_THAT(Call("GET", "/api/v1/tcp-addresses", ada).body, HasSubstr("\"port\":43150"));
  EXPECT_EQ(Call("DELETE", "/api/v1/domains/" + Member(sub.body, "id"), ada).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/tcp-addresses/" + Member(tcp.body, "id"), ada).status, 204);
  // The whole body is compared, so an empty list has to be [] and not null or a missing member.
  EXPECT_EQ(Call("GET", "/api/v1/domains", ada).body, "{\"domains\":[]}\n");
  EXPECT_EQ(Call("GET", "/api/v1/tcp-addresses", ada).body, "{\"tcp_addresses\":[]}\n");

  // The test agent's live tunnel, listed and stopped through the API.
  auto [web, web_port] = LocalService("http");
  ASSERT_FALSE(web_port.empty());
  auto agent = Start({QV_TESTAGENT_BIN, "--url", "ws://127.0.0.1:" + port_ + "/_quorvane/tunnel",
                      "--token", ada, "--http", "127.0.0.1:" + web_port});
  // The tunnel opens asynchronously; listing before this event could find nothing.
  ASSERT_TRUE(agent->WaitOut("\"event\":\"tunnel\"", std::chrono::seconds(60)))
      << agent->Out() << agent->Err() << server->Err();
  APIReply live = Call("GET", "/api/v1/tunnels", ada);
  EXPECT_EQ(live.status, 200);
  // Member takes the first "id" in the list, and Ada has one tunnel. The tn_ check guards against
  // having picked up some other kind of ID.
  std::string id = Member(live.body, "id");
  ASSERT_THAT(id, HasSubstr("tn_")) << live.body;
  EXPECT_THAT(live.body, HasSubstr("\"proto\":\"http\""));
  EXPECT_THAT(live.body, HasSubstr("\"server_id\":\"srv_main\",\"server_name\":\"main\"}]}"));
  EXPECT_EQ(Call("GET", "/api/v1/tunnels", bob).body, "{\"tunnels\":[]}\n");

  // Another user's tunnel: 404, and nothing closes.
  APIReply foreign = Call("DELETE", "/api/v1/tunnels/" + id, bob);
  // The answer is 404 and not 403, so Bob does not learn that the ID belongs to somebody.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body,
            "{\"error\":{\"code\":\"not_found\",\"message\":\"Tunnel not found. It may already "
            "have stopped.\"}}\n");
  EXPECT_THAT(Call("GET", "/api/v1/tunnels", ada).body, HasSubstr(id));
  EXPECT_THAT(agent->Out(), Not(HasSubstr("tunnel_closed")));

  APIReply stopped = Call("DELETE", "/api/v1/tunnels/" + id, ada);
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  EXPECT_TRUE(agent->WaitOut("stopped via the API", std::chrono::seconds(30))) << agent->Out();
  // There is no wait here: the tunnel has to be out of the list by the time the DELETE is
  // answered.
  EXPECT_EQ(Call("GET", "/api/v1/tunnels", ada).body, "{\"tunnels\":[]}\n");
  EXPECT_THAT(server->Err(), HasSubstr("msg=\"api: tunnel stopped\" component=api"));

  // An authtoken made through the website: sign-up shows the first one once.
  std::string jar = (dir_ / "cookies").string();
  // Reading and writing the same cookie file carries the session from the sign-up over to the
  // welcome page request.
  std::string site = "curl -s --max-time 20 -b " + jar + " -c " + jar +
                     " --resolve dashboard.localhost:" + port_ + ":127.0.0.1 ";
  // Curl does not follow the redirect, and with the body discarded the output is just the status
  // code, here the 303 itself.
  std::string signup = Shell(site +
                             "-o /dev/null -w '%{http_code}' --data-urlencode email=cat@example.com "
                             "--data-urlencode name=Cat --data-urlencode password=correct-horse-9 "
                             "--data-urlencode password_confirm=correct-horse-9 "
                             "'http://dashboard.localhost:" + port_ + "/signup'");
  EXPECT_EQ(signup, "303") << server->Err();
  std::string welcome = Shell(site + "'http://dashboard.localhost:" + port_ + "/dashboard/welcome'");
  std::smatch tm;
  // Asking for at least 30 characters after the prefix skips any short mention of qvn_ in the page
  // text.
  ASSERT_TRUE(std::regex_search(welcome, tm, std::regex("qvn_[A-Za-z0-9_-]{30,}"))) << welcome;
  std::string cat = tm[0];
  APIReply cat_me = Call("GET", "/api/v1/me", cat);
  EXPECT_EQ(cat_me.status, 200) << cat_me.body;
  EXPECT_THAT(cat_me.body, HasSubstr("\"email\":\"cat@example.com\",\"name\":\"Cat\""));
  EXPECT_THAT(Call("GET", "/api/v1/authtokens", cat).body, HasSubstr("\"name\":\"default\""));

  // The frame's refusals as the route table delivers them.
  APIReply missing = Call("GET", "/api/v1/me", "");
  EXPECT_EQ(missing.status, 401);
  // The line break right after the realm shows that no error attribute follows: a request without
  // a token gets the bare challenge, while the revoked token above got error="invalid_token".
  EXPECT_THAT(missing.head, HasSubstr("Www-Authenticate: Bearer realm=\"quorvane\"\r\n"));
  // Authentication comes before the OPTIONS answer, so the allowed methods are listed only for a
  // caller with a valid token.
  EXPECT_EQ(Call("OPTIONS", "/api/v1/domains", "").status, 401);
  APIReply options = Call("OPTIONS", "/api/v1/domains", ada);
  EXPECT_EQ(options.status, 204);
  EXPECT_THAT(options.head, HasSubstr("Allow: GET, HEAD, POST, OPTIONS"));
  EXPECT_EQ(Call("GET", "/api/v1/me/", ada).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/nothing", ada).status, 404);
  APIReply put = Call("PUT", "/api/v1/me", ada);
  EXPECT_EQ(put.status, 405);
  EXPECT_THAT(put.head, HasSubstr("Allow: GET, HEAD, OPTIONS"));
  APIReply port_type = Call("POST", "/api/v1/tcp-addresses", ada, "{\"port\":\"80\"}");
  EXPECT_EQ(port_type.status, 400);
  // The body is compared undecoded, so the pattern has to contain the backslashes that JSON puts
  // before the inner quotes.
  EXPECT_THAT(port_type.body, HasSubstr("The field \\\"port\\\" must be an integer."));
  std::string big = (dir_ / "big.json").string();
  // 70000 letters and 11 characters of JSON around them make 70011 bytes, above 64 KiB (65536).
  // The file also keeps this body off the shell command line.
  std::ofstream(big) << "{\"name\":\"" << std::string(70000, 'a') << "\"}";
  // Without a JSON header curl labels the body as a form, and the size refusal is still the
  // expected answer.
  EXPECT_EQ(Call("POST", "/api/v1/authtokens", ada, "", "--data-binary @" + big).status, 413);
  // A chunked request announces no length, so the limit has to be enforced while the body is being
  // read.
  EXPECT_EQ(Call("POST", "/api/v1/authtokens", ada, "",
                 "-H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' "
                 "--data-binary @" + big)
                .status,
            413);
  // The broker keeps its own route.
  EXPECT_THAT(Call("POST", "/api/v1/agent/connect", "", "{}").head, Not(HasSubstr("Www-Authenticate")));
  // A suspended account.
  EXPECT_EQ(Integration("POST", "/accounts/cust_bob/suspend", "{}").status, 200);
  APIReply held = Call("GET", "/api/v1/me", bob);
  // The token is still recognised, which is why this is a 403 and not the 401 of a revoked one.
  EXPECT_EQ(held.status, 403);
  EXPECT_THAT(held.body, HasSubstr("your account is suspended; contact support"));

  server->Signal(SIGTERM);
  // An assertion, because the block below opens the database directly and must not do so beside a
  // live server. The log is also read only after the process has ended.
  ASSERT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  std::string log = server->Err();
  // The server ran at debug level, so this covers its most talkative output, for tokens made
  // through each of the three routes.
  for (const std::string& secret : {ada, bob, second, cat}) EXPECT_THAT(log, Not(HasSubstr(secret)));

  // Every stored tunnel domain disabled while the server is stopped: a
  // reservation is then an internal error for the client.
  {
    auto st = store::Open((dir_ / "data" / "quorvane.db").string());
    ASSERT_TRUE(st.ok()) << st.error();
    qv::Context ctx;
    auto domains = (*st)->ListTunnelDomains(ctx);
    ASSERT_TRUE(domains.ok());
    ASSERT_FALSE(domains->empty());
    for (auto d : *domains) {
      d.Enabled = false;
      ASSERT_FALSE((*st)->UpdateTunnelDomain(ctx, d));
    }
    // The store is closed before the next RunServer, so the server opens the database with the
    // change written and no other handle on it.
    ASSERT_FALSE((*st)->Close());
  }
  auto again = RunServer();
  APIReply none = Call("POST", "/api/v1/domains", ada, "{\"subdomain\":\"calm-lake\"}");
  EXPECT_EQ(none.status, 500) << none.body;
  // The client gets only the general message; nothing in it reveals that the tunnel domains are
  // disabled.
  EXPECT_EQ(none.body,
            "{\"error\":{\"code\":\"internal\",\"message\":\"Something went wrong on our side. "
            "Please try again in a moment.\"}}\n");
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0);
}

// Stopping a TCP tunnel through the API closes the connections it still
// carries: two visitors whose bytes went round through the local echo
// service see the end, the port takes no new visitor, and the agent's
// session carries on with its HTTP tunnel.
TEST_F(APIBinaryTest, StoppingATCPTunnelClosesItsVisitors) {
  auto server = RunServer();
  ASSERT_FALSE(port_.empty());
  std::string ada = Account("cust_ada", "ada@example.com", "pro");
  ASSERT_FALSE(ada.empty());
  auto [web, web_port] = LocalService("http");
  auto [echo, echo_port] = LocalService("echo");
  ASSERT_FALSE(web_port.empty());
  ASSERT_FALSE(echo_port.empty());
  auto agent = Start({QV_TESTAGENT_BIN, "--url", "ws://127.0.0.1:" + port_ + "/_quorvane/tunnel",
                      "--token", ada, "--http", "127.0.0.1:" + web_port, "--tcp",
                      "127.0.0.1:" + echo_port});
  ASSERT_TRUE(agent->WaitOut("\"remote_port\"", std::chrono::seconds(60)))
      << agent->Out() << agent->Err() << server->Err();
  // The two tunnels are announced by separate events, so both are awaited before the output is
  // copied, whichever comes first.
  ASSERT_TRUE(agent->WaitOut("\"hostname\"", std::chrono::seconds(30))) << agent->Out();
  std::string lines = agent->Out();
  std::smatch m;
  // In this regex syntax a dot does not match a line break, so the protocol, tunnel ID and port
  // all come from the same event line.
  ASSERT_TRUE(std::regex_search(
      lines, m,
      std::regex("\"proto\":\"tcp\".*\"tunnel_id\":\"(tn_[^\"]+)\".*\"remote_port\":([0-9]+)")))
      << lines;
  // Copied out at once, because the next search overwrites m.
  const std::string id = m[1];
  const int tcp_port = std::stoi(m[2]);
  ASSERT_TRUE(std::regex_search(lines, m, std::regex("\"hostname\":\"([a-z0-9-]+\\.localhost)\"")))
      << lines;
  const std::string page = "curl -s --max-time 20 --resolve " + std::string(m[1]) + ":" + port_ +
                           ":127.0.0.1 http://" + std::string(m[1]) + ":" + port_ + "/";

  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int fd = Dial(tcp_port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "still here"));
    // Getting the bytes back proves that the connection reaches the echo service through the
    // agent. A bare connect could succeed while still waiting in the listener's queue.
    ASSERT_EQ(ReadFor(fd, std::chrono::seconds(10), "still here").data, "still here");
  }

  APIReply stopped = Call("DELETE", "/api/v1/tunnels/" + id, ada);
  EXPECT_EQ(stopped.status, 204) << stopped.body << server->Err();
  for (int fd : held) {
    // The visitors send nothing more and do not close, so the end they see has to come from the
    // server's side.
    EXPECT_TRUE(ReadFor(fd, std::chrono::seconds(5)).closed) << server->Err();
    ::close(fd);
  }
  APIReply live = Call("GET", "/api/v1/tunnels", ada);
  EXPECT_EQ(live.status, 200);
  EXPECT_THAT(live.body, Not(HasSubstr(id)));
  EXPECT_THAT(live.body, HasSubstr("\"proto\":\"http\""));
  // A late visitor finds no listener, or at most one that ends it at once.
  if (int late = Dial(tcp_port); late >= 0) {
    // The system can complete a connection from the listen queue just before the listener goes
    // away, so a successful Dial is no failure as long as the connection ends.
    EXPECT_TRUE(ReadFor(late, std::chrono::seconds(2)).closed);
    ::close(late);
  }
  EXPECT_TRUE(agent->WaitOut("stopped via the API", std::chrono::seconds(30))) << agent->Out();
  // The page goes through the same agent's HTTP tunnel, so an answer shows that its session
  // outlived the stopped TCP tunnel.
  EXPECT_EQ(Shell(page), "hello from the local service\n");
  // The full quoted value matches a "closed" event only; a "tunnel_closed" event for the stopped
  // tunnel would not trip this check.
  EXPECT_THAT(agent->Out(), Not(HasSubstr("\"event\":\"closed\"")));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
}

}  // namespace
