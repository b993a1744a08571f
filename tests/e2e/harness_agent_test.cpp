// The agent path end to end: the harness (configuration file, SQLite store,
// registry, TLS loopback listener) and the test agent, with requests going
// through the tunnel's HTTP pool to a local server behind the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "internal/platform/http/test_util_test.h"
#include "internal/platform/http/transport.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/tunnel.h"
#include "tests/e2e/harness.h"
#include "tools/testagent/agent.h"
#include "tools/testagent/run_on_test.h"

// Covers the tunnel path in two ways. The first two tests hold the Harness and the agent inside
// the test process, so they can look into the registry and the agent's answers directly. The other
// three start both programs as children and judge them by the event lines they print. In either
// form the server comes up first, because its URL, certificate file and authtokens feed the agent.
// Each test declares its TempDir before the server, so the directory is removed only after the
// server is gone.
extern char** environ;

namespace qv::e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = qv::platform::http;
using namespace std::chrono_literals;

using testagent::testing::RunOn;

struct TempDir {
  TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/qv-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor; a
    // failed removal is ignored.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// Leaves config_path empty, so the harness writes its own configuration into dir, and keeps the
// port 0 defaults, so that each harness gets free ports.
HarnessOptions TestOptions(const std::string& dir) {
  HarnessOptions o;
  o.data_dir = dir;
  o.timing.RejectWait = 200ms;
  o.timing.NoticeWait = 200ms;
  o.timing.ControlStreamWait = 2s;
  o.timing.AuthReadWait = 2s;
  return o;
}

// The CA file and the name matter only for TLS: the harness makes its own certificate, which no
// system root vouches for, and it carries "localhost" while the URL holds a numeric address.
testagent::Options AgentOptions(const Harness& h, bool tls, const std::string& token) {
  testagent::Options o;
  o.url = h.AgentURL(tls);
  if (tls) {
    o.ca_file = h.CAFile();
    o.server_name = h.ServerName();
  }
  o.token = token;
  return o;
}

TEST(HarnessAgentTest, TLSAgentGetsATunnelAndRequestsReuseItsStream) {
  TempDir dir;
  auto started = Harness::Start(TestOptions(dir.path));
  ASSERT_TRUE(started.ok()) << started.error();
  // One star opens the Result, the other the unique_ptr. The harness stays owned by `started`, so
  // h is valid to the end of the test.
  auto& h = **started;
  EXPECT_TRUE(fs::exists(h.config().Database));
  auto token = h.AddUser("alice@example.com");
  ASSERT_TRUE(token.ok()) << token.error();

  http::testing::TestServer local(http::testing::EchoHandler());
  // The agent's event loop is separate from the harness's. It is declared before the agent, so the
  // agent is destroyed first.
  Runtime rt(2);
  auto opts = AgentOptions(h, true, *token);
  auto c = RunOn(rt, testagent::Agent::Connect(Context(), opts));
  ASSERT_TRUE(c.ok()) << c.error();
  std::shared_ptr<testagent::Agent> agent = *c;
  auto ar = RunOn(rt, agent->Authenticate(Context()));
  ASSERT_TRUE(ar.ok()) << ar.error();
  // Two levels of success: ar.ok() says an answer arrived, ar->OK says the server accepted the
  // token.
  ASSERT_TRUE(ar->OK) << ar->ErrorCode << ": " << ar->Error;
  EXPECT_TRUE(ar->SessionID.starts_with("ses_")) << ar->SessionID;
  EXPECT_EQ(ar->Account.Email, "alice@example.com");
  EXPECT_FALSE(ar->Account.PlanSlug.empty());
  EXPECT_FALSE(ar->ServerVersion.empty());

  proto::TunnelReq req;
  req.Proto = "http";
  req.Name = "web";
  req.LocalAddr = "127.0.0.1:" + std::to_string(local.port());
  auto tr = RunOn(rt, agent->RequestTunnel(Context(), req));
  ASSERT_TRUE(tr.ok()) << tr.error();
  ASSERT_FALSE(tr->TunnelID.empty()) << tr->ErrorCode << ": " << tr->Error;
  EXPECT_TRUE(tr->TunnelID.starts_with("tn_"));
  EXPECT_TRUE(tr->Hostname.ends_with(".e2e.localhost")) << tr->Hostname;
  EXPECT_EQ(tr->PublicURL.find(tr->Hostname) != std::string::npos, true) << tr->PublicURL;

  // Asks the registry directly by public hostname, which shows that the tunnel the agent was told
  // about is the one visitors would be routed to.
  auto tunnel = h.registry()->LookupHTTP(tr->Hostname);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->ID(), tr->TunnelID);
  // The tunnel's own HTTP pool, as the edge's proxy uses it.
  std::shared_ptr<http::RoundTripper> transport = tunnel->Transport();
  ASSERT_TRUE(transport);
  for (int i = 0; i < 2; ++i) {
    // Takes its arguments by value and captures nothing: parameters are copied into the coroutine
    // frame, while captures would live in the temporary lambda object.
    auto got = RunOn(rt, [](std::shared_ptr<http::RoundTripper> t, std::string host,
                            int i) -> asio::awaitable<std::pair<bool, std::string>> {
      http::TransportRequest r;
      r.host = host;
      r.target = "/visit" + std::to_string(i);
      r.remote_addr = "203.0.113.9:41000";
      auto resp = co_await t->RoundTrip(Context(), r);
      // Failures travel back as text in the pair, so the comparison below fails and prints the
      // cause.
      if (!resp.ok()) co_return std::pair(false, "error: " + resp.error().Message());
      bool reused = resp->reused;
      // Reads the body to its end, up to 1 MiB, before the next round asks for a connection.
      auto all = co_await http::ReadAll(*resp->body, 1 << 20);
      co_return std::pair(reused, all.ok() ? *all : "read error");
    }(transport, tr->Hostname, i));
    // For i = 0 the echo is "GET /visit0? body=": the question mark is there even without a query,
    // and the empty body leaves nothing after the equals sign.
    EXPECT_EQ(got.second, "GET /visit" + std::to_string(i) + "? body=");
    EXPECT_EQ(got.first, i == 1);  // the second request rode the first one's stream
  }
  auto streams = agent->Streams();
  // The agent's view of the same reuse: two requests, but a single stream with one header.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].header.TunnelID, tr->TunnelID);
  EXPECT_EQ(streams[0].header.Proto, "http");
  EXPECT_EQ(streams[0].header.RemoteAddr, "203.0.113.9:41000");
  EXPECT_GT(agent->Stats().bytes_from_local, 0);

  agent->Close();
  // Shutdown returns an Error, which tests false when there is none.
  EXPECT_FALSE(h.Shutdown());
}

TEST(HarnessAgentTest, RefusedCredentialsOverThePlainListener) {
  TempDir dir;
  auto started = Harness::Start(TestOptions(dir.path));
  ASSERT_TRUE(started.ok()) << started.error();
  auto& h = **started;
  auto suspended = h.AddUser("bob@example.com", "suspended");
  ASSERT_TRUE(suspended.ok()) << suspended.error();
  Runtime rt(2);
  struct Case {
    std::string token;
    std::string code;
  };
  // The first token belongs to a stored user whose status blocks it; the second is freshly made
  // and never stored, so its digest matches nothing.
  for (const Case& c : {Case{*suspended, "account_suspended"},
                        Case{NewAuthtoken(), "auth_failed"}}) {
    SCOPED_TRACE(c.code);
    auto opts = AgentOptions(h, false, c.token);
    auto a = RunOn(rt, testagent::Agent::Connect(Context(), opts));
    // A refused agent still connects; the refusal comes later, as a regular answer with OK unset
    // and a code.
    ASSERT_TRUE(a.ok()) << a.error();
    auto ar = RunOn(rt, (*a)->Authenticate(Context()));
    ASSERT_TRUE(ar.ok()) << ar.error();
    EXPECT_FALSE(ar->OK);
    EXPECT_EQ(ar->ErrorCode, c.code);
    EXPECT_FALSE(ar->ServerVersion.empty());
    (*a)->Close();
  }
}

// Starts a program with its standard output on a pipe.
struct Child {
  // -1 means no child is running: the state after a failed pipe or spawn, and again after Stop.
  pid_t pid = -1;
  FILE* out = nullptr;
  // args[0] must be a path, as posix_spawn does not search PATH. Standard error is left as the
  // test's own.
  Child(std::vector<std::string> args, std::vector<std::string> env_add = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's descriptor 1 becomes the pipe's write end; the read end is closed there because
    // only the parent reads.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : env_add) env.push_back(e);
    // Pointers are taken only once env is complete, since growing the vector could move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number, and pid is unspecified after a failure, hence the
    // reset.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // With the parent's copy of the write end closed, the child's exit shows up as end of file
    // instead of a read that blocks forever.
    out = ::fdopen(fds[0], "r");
  }
  // Blocks until a line, its newline included, or end of file. Empty means no more output; text
  // beyond 8191 characters comes with the next call.
  std::string Line() {
    char buf[8192];
    if (!out || !std::fgets(buf, sizeof buf, out)) return {};
    return buf;
  }
  // Asks the child to end and waits for it, returning the raw wait status, which callers decode
  // with WEXITSTATUS. Without a child it returns -1, so the destructor may call it again.
  int Stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
  ~Child() {
    // Stopped before the pipe is closed, so a last line printed during shutdown still has a
    // reader.
    Stop();
    if (out) std::fclose(out);
  }
};

// Plain text search for "key":" with no space after the colon; the first match wins and a missing
// key gives an empty string. The 4 counts three quotes and the colon: in "token":"abc" the value
// starts at 0 + 5 + 4 = 9 and ends before the quote at 12.
std::string Member(const std::string& line, const std::string& key) {
  auto k = line.find("\"" + key + "\":\"");
  if (k == std::string::npos) return {};
  auto start = k + key.size() + 4;
  return line.substr(start, line.find('"', start) - start);
}

// The HTTP status curl gets for the URL.
std::string CurlStatus(const std::string& url) {
  // The body is discarded and only the status code is printed. The single quotes keep the shell
  // from interpreting the URL.
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 '" + url + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// What the README tells a new user: the harness, then the test agent, whose
// public URL answers curl as printed; started again on its data directory,
// the harness reuses the user.
TEST(HarnessAgentTest, TwoCommandsOpenATunnel) {
  TempDir dir;
  http::testing::TestServer local(http::testing::EchoHandler());
  std::string first_token;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "again on the same data directory");
    // Both children live inside the loop body, so the first pair has ended before the second
    // harness opens the same directory.
    Child harness({QV_HARNESS_BIN, "--data-dir", dir.path, "--add-user", "me@example.com"});
    ASSERT_GT(harness.pid, 0);
    std::string ready = harness.Line();
    ASSERT_NE(ready.find("\"event\":\"ready\""), std::string::npos) << ready;
    std::string url = Member(ready, "agent_url_tls");
    std::string ca = Member(ready, "ca_file");
    std::string token = Member(ready, "token");
    ASSERT_FALSE(url.empty() || ca.empty() || token.empty()) << ready;
    // The user is reused on the second run, but each start adds a new authtoken.
    if (run == 0) first_token = token;
    else EXPECT_NE(token, first_token);
    Child agent({QV_TESTAGENT_BIN, "--url", url, "--ca-file", ca, "--server-name", "localhost",
                 "--http", "127.0.0.1:" + std::to_string(local.port())},
                {"QUORVANE_AUTHTOKEN=" + token});
    ASSERT_GT(agent.pid, 0);
    std::string tunnel_line;
    // Other events may come before the tunnel line, so up to 20 lines are read; an empty one means
    // the agent's output has ended.
    for (int i = 0; i < 20; ++i) {
      std::string l = agent.Line();
      if (l.empty()) break;
      if (l.find("\"event\":\"tunnel\"") != std::string::npos) {
        tunnel_line = l;
        break;
      }
    }
    ASSERT_FALSE(tunnel_line.empty());
    std::string public_url = Member(tunnel_line, "public_url");
    // The substring starts at the last colon and keeps it, so an address ending in ":4567" gives
    // ":4567", ready to follow the hostname.
    std::string edge_port = Member(ready, "edge_addr").substr(Member(ready, "edge_addr").rfind(':'));
    EXPECT_NE(public_url.find(".e2e.localhost" + edge_port), std::string::npos) << tunnel_line;
    EXPECT_EQ(CurlStatus(public_url + "/"), "200") << public_url;
    EXPECT_TRUE(Member(tunnel_line, "tunnel_id").starts_with("tn_")) << tunnel_line;
    // The agent goes first, while its server is still up; both must turn SIGTERM into an exit with
    // status 0.
    EXPECT_EQ(WEXITSTATUS(agent.Stop()), 0);
    EXPECT_EQ(WEXITSTATUS(harness.Stop()), 0);
  }
}

// The numeric counterpart of Member. The 3 counts two quotes and the colon: in "users":100, the
// digits start at 0 + 5 + 3 = 8 and atoi stops at the comma. A missing key gives -1, which no
// check here expects.
int IntMember(const std::string& line, const std::string& key) {
  auto k = line.find("\"" + key + "\":");
  if (k == std::string::npos) return -1;
  return std::atoi(line.c_str() + k + key.size() + 3);
}

// More agents handshaking at once than the blocking pool has threads, each
// a user of its own whose plan is not cached yet: every one gets its tunnel
// (a plan load that waited on a pool thread for more pool work stalled the
// whole pool). The users come from the harness in one transaction.
TEST(HarnessAgentTest, ASwarmWiderThanTheBlockingPoolGetsEveryTunnel) {
  constexpr int kAgents = 100;
  TempDir dir;
  http::testing::TestServer local(http::testing::EchoHandler());
  // Kept in the data directory, so it disappears with it.
  std::string tokens = dir.path + "/tokens";
  Child harness({QV_HARNESS_BIN, "--data-dir", dir.path, "--add-users", std::to_string(kAgents),
                 "--token-file", tokens});
  ASSERT_GT(harness.pid, 0);
  std::string ready = harness.Line();
  ASSERT_NE(ready.find("\"event\":\"ready\""), std::string::npos) << ready;
  EXPECT_EQ(IntMember(ready, "users"), kAgents) << ready;
  // The file holds live authtokens, so only its owner may read or write it; the mask leaves just
  // the nine permission bits to compare.
  EXPECT_EQ(fs::status(tokens).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Child swarm({QV_TESTAGENT_BIN, "--url", Member(ready, "agent_url"), "--token-file", tokens,
               "--swarm", std::to_string(kAgents), "--swarm-ramp", "0", "--http",
               "127.0.0.1:" + std::to_string(local.port())});
  ASSERT_GT(swarm.pid, 0);
  std::string line = swarm.Line();
  ASSERT_NE(line.find("\"event\":\"swarm_ready\""), std::string::npos) << line;
  // All three counts are checked, so an agent that authenticated but got no tunnel is noticed too.
  EXPECT_EQ(IntMember(line, "authenticated"), kAgents) << line;
  EXPECT_EQ(IntMember(line, "tunnels"), kAgents) << line;
  EXPECT_EQ(IntMember(line, "failed"), 0) << line;
  swarm.Stop();
  EXPECT_EQ(WEXITSTATUS(harness.Stop()), 0);
}

// The benches' reports: on SIGUSR1 the harness and the test agent each print
// the time their streams' writes waited for window grants; a swarm with
// --handshake-only makes full TLS handshakes and nothing else (the
// reference beside an agent burst), timed like the agents' answers.
TEST(HarnessAgentTest, WindowWaitReportsAndAHandshakeOnlySwarm) {
  TempDir dir;
  Child harness({QV_HARNESS_BIN, "--data-dir", dir.path});
  ASSERT_GT(harness.pid, 0);
  std::string ready = harness.Line();
  ASSERT_NE(ready.find("\"event\":\"ready\""), std::string::npos) << ready;
  ::kill(harness.pid, SIGUSR1);
  // The signal is sent only after the ready line, and this read blocks until the report arrives.
  std::string waits = harness.Line();
  EXPECT_NE(waits.find("\"event\":\"window_waits\""), std::string::npos) << waits;
  // No agent has connected yet, so nothing can have waited for a window.
  EXPECT_EQ(IntMember(waits, "stalls"), 0) << waits;
  EXPECT_EQ(IntMember(waits, "waiting"), 0) << waits;
  constexpr int kHandshakes = 3;
  // No token is passed: this swarm stops at the TLS handshake and never authenticates.
  Child swarm({QV_TESTAGENT_BIN, "--url", Member(ready, "agent_url_tls"), "--ca-file",
               Member(ready, "ca_file"), "--server-name", "localhost", "--swarm",
               std::to_string(kHandshakes), "--handshake-only"});
  ASSERT_GT(swarm.pid, 0);
  std::string line = swarm.Line();
  ASSERT_NE(line.find("\"event\":\"swarm_ready\""), std::string::npos) << line;
  EXPECT_EQ(IntMember(line, "connected"), kHandshakes) << line;
  EXPECT_EQ(IntMember(line, "answered"), kHandshakes) << line;
  EXPECT_EQ(IntMember(line, "failed"), 0) << line;
  ::kill(swarm.pid, SIGUSR1);
  waits = swarm.Line();
  EXPECT_NE(waits.find("\"event\":\"window_waits\""), std::string::npos) << waits;
  swarm.Stop();
  // A name the certificate does not carry fails every handshake.
  Child wrong({QV_TESTAGENT_BIN, "--url", Member(ready, "agent_url_tls"), "--ca-file",
               Member(ready, "ca_file"), "--server-name", "other.example", "--swarm", "2",
               "--handshake-only"});
  ASSERT_GT(wrong.pid, 0);
  // Skips whatever is printed before the summary. If the output ends without one, line is empty
  // and the checks below see -1.
  for (line = wrong.Line(); !line.empty() && line.find("swarm_ready") == std::string::npos;) {
    line = wrong.Line();
  }
  EXPECT_EQ(IntMember(line, "failed"), 2) << line;
  EXPECT_EQ(IntMember(line, "connected"), 0) << line;
  wrong.Stop();
  // The harness must still exit normally after the failed handshakes.
  EXPECT_EQ(WEXITSTATUS(harness.Stop()), 0);
}

}  // namespace
}  // namespace qv::e2e
