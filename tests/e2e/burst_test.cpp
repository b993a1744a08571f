// The real binary under the burst that every restart brings: a thousand
// agents connecting at once (the test agent's swarm with no ramp) to
// `quorvane-server run`'s own edge, through the assembled authenticator,
// hub, meter and registry. With authtokens every agent authenticates and
// gets its HTTP tunnel, curl reaches a sample of them, the usage rows equal
// the bytes the agents counted and the token's last use is stored; with API
// keys that the verify endpoint answers only after 2 seconds, every agent
// hears within 15 seconds either its tunnel or that authentication is
// temporarily unavailable; a server killed right after a burst's last
// answer has every answered tunnel's start record on disk. After each
// burst one more agent connects normally, and SIGTERM ends the binary
// within 15 seconds with status 0, also while a verify call hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;

constexpr int kSwarm = 1000;
const std::string kAPIKey = "integration-key-burst-abcdefghijklmnopqrstuvw";

// The number of a JSON member of one line ("name":123), or -1.
long long JSONNumber(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + name + "\":(-?[0-9.]+)"))) return -1;
  return std::stoll(m[1]);
}
double JSONReal(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + name + "\":(-?[0-9.]+)"))) return -1;
  return std::stod(m[1]);
}

// The first line of out that holds needle.
std::string LineWith(const std::string& out, const std::string& needle) {
  auto at = out.find(needle);
  if (at == std::string::npos) return "";
  auto begin = out.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return out.substr(begin, out.find('\n', at) - begin);
}

class BurstTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A socket per agent on both sides: the whole allowance of open files,
    // which the children inherit.
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  void SetUp() override {
    dir_ = FreshTestDir("burst-");
    std::ofstream(dir_ / "local.py") << kLocalServers;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // listen_extra: more lines under "listen:"; top_extra: more top-level
  // keys.
  void WriteConfig(const std::string& integration_extra, const std::string& listen_extra = "",
                   const std::string& top_extra = "") {
    config_ = (dir_ / "server.yml").string();
    std::string text = "base_domain: localhost\nlog_level: debug\n" + top_extra +
                       "listen:\n  http: 127.0.0.1:0\n" + listen_extra +
                       "tcp:\n  bind_addr: 127.0.0.1\n"
                       "data_dir: " + (dir_ / "data").string() + "\n" +
                       "cluster:\n  secrets_key: " + std::string(64, 'c') + "\n" +
                       "integration:\n  api_key: " + kAPIKey + "\n" + integration_extra;
    std::ofstream(config_) << text;
  }
  // A configuration with an https listener on a new self-signed certificate
  // for localhost (its path in *cert); the Integration API and the broker
  // stay on the plain listener (no redirect to HTTPS).
  void WriteTLSConfig(fs::path* cert) {
    *cert = dir_ / "cert.pem";
    fs::path key = dir_ / "key.pem";
    Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert->string() + " >/dev/null 2>&1");
    ASSERT_TRUE(fs::exists(*cert) && fs::exists(key));
    WriteConfig("", "  https: 127.0.0.1:0\n",
                "redirect_https: false\ntls:\n  mode: manual\n  cert_file: " + cert->string() +
                    "\n  key_file: " + key.string() + "\n");
  }
  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    return std::make_unique<Child>(args, dir_);
  }
  // Starts the server and the local web service; sets addr_, port_, web_.
  void StartServer() {
    server_ = Start({QV_SERVER_BIN, "run", "--config", config_});
    ASSERT_TRUE(server_->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(90)))
        << server_->Out() << server_->Err();
    std::smatch m;
    std::string banner = server_->Out();
    ASSERT_TRUE(std::regex_search(
        banner, m,
        std::regex(
            "  Listening +http (127\\.0\\.0\\.1:([0-9]+))(, https (127\\.0\\.0\\.1:[0-9]+))?\n")))
        << banner;
    addr_ = m[1];
    port_ = m[2];
    https_addr_ = m[4];
    web_ = Start({"/usr/bin/python3", (dir_ / "local.py").string(), "http"});
    ASSERT_TRUE(web_->WaitOut("\n", std::chrono::seconds(30)));
    web_port_ = std::to_string(std::atoi(web_->Out().c_str()));
  }
  // One Integration API call; the status code, and the body into *body.
  std::string API(const std::string& method, const std::string& path, const std::string& json,
                  std::string* body = nullptr) {
    fs::path out = dir_ / "api-body";
    std::string code = Shell("curl -s -o " + out.string() + " -w '%{http_code}' --max-time 30 -X " +
                             method + " -H 'Host: dashboard.localhost' -H 'Content-Type: "
                             "application/json' -H 'Authorization: Bearer " + kAPIKey +
                             "' --data-binary '" + json + "' http://" + addr_ +
                             "/api/integration/v1" + path);
    if (body) {
      std::ifstream f(out);
      *body = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return code;
  }
  // An account with an authtoken, on a plan that holds a tunnel per agent.
  std::string AccountToken(const std::string& external_id) {
    EXPECT_THAT(API("POST", "/plans",
                    R"({"slug":"swarm","name":"Swarm","limits":{"max_tunnels":2000}})"),
                ::testing::AnyOf("201", "409"));
    EXPECT_EQ(API("PUT", "/accounts/" + external_id,
                  R"({"email":")" + external_id + R"(@example.com"})"),
              "201");
    EXPECT_EQ(API("PUT", "/accounts/" + external_id + "/plan", R"({"plan":"swarm"})"), "200");
    std::string body;
    EXPECT_EQ(API("POST", "/accounts/" + external_id + "/authtokens", R"({"name":"swarm"})", &body),
              "201");
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\"token\":\"([^\"]+)\""))) {
      ADD_FAILURE() << body;
      return "";
    }
    return m[1];
  }
  std::unique_ptr<Child> Swarm(const std::vector<std::string>& credential, std::string url = "") {
    if (url.empty()) url = "ws://" + addr_ + "/_quorvane/tunnel";
    std::vector<std::string> args{QV_TESTAGENT_BIN, "--url", url, "--http",
                                  "127.0.0.1:" + web_port_, "--swarm", std::to_string(kSwarm),
                                  "--swarm-ramp", "0", "--print-tunnels", "--threads", "2",
                                  "--timeout", "20"};
    args.insert(args.end(), credential.begin(), credential.end());
    return Start(args);
  }
  // The swarm's "swarm_ready" line once it is out; empty, with the outputs
  // in the failure, when it is not.
  std::string SwarmReady(Child& swarm) {
    if (!swarm.WaitOut("\"event\":\"swarm_ready\"", std::chrono::seconds(180))) {
      ADD_FAILURE() << swarm.Out().substr(0, 2000) << swarm.Err()
                    << server_->Err().substr(0, 4000);
      return "";
    }
    return LineWith(swarm.Out(), "\"event\":\"swarm_ready\"");
  }
  // The public hosts of the tunnels that an agent's output announces.
  static std::set<std::string> AnnouncedHosts(const std::string& out) {
    static const std::regex host_re("\"hostname\":\"([a-z0-9-]+\\.localhost)\"");
    std::set<std::string> hosts;
    for (std::sregex_iterator it(out.begin(), out.end(), host_re), end; it != end; ++it) {
      hosts.insert((*it)[1]);
    }
    return hosts;
  }
  // Every agent of the swarm authenticated and got its tunnel.
  static void ExpectAllAdmitted(const std::string& ready) {
    EXPECT_EQ(JSONNumber(ready, "authenticated"), kSwarm) << ready;
    EXPECT_EQ(JSONNumber(ready, "tunnels"), kSwarm) << ready;
    EXPECT_EQ(JSONNumber(ready, "failed"), 0) << ready;
    EXPECT_EQ(JSONNumber(ready, "no_answer"), 0) << ready;
  }
  // One more agent after the burst: it authenticates and gets its tunnel.
  std::unique_ptr<Child> OneMoreAgent(const std::string& token) {
    auto a = Start({QV_TESTAGENT_BIN, "--url", "ws://" + addr_ + "/_quorvane/tunnel", "--token",
                    token, "--http", "127.0.0.1:" + web_port_});
    EXPECT_TRUE(a->WaitOut("\"event\":\"tunnel\"", std::chrono::seconds(30)))
        << a->Out() << a->Err() << server_->Err().substr(0, 4000);
    return a;
  }
  std::string Get(const std::string& host) {
    return Shell("curl -s --max-time 20 --resolve " + host + ":" + port_ + ":127.0.0.1 http://" +
                 host + ":" + port_ + "/");
  }
  // SIGTERM: the binary ends within 15 s with status 0.
  void StopServer() {
    auto signalled = Clock::now();
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(std::chrono::seconds(60)), 0) << server_->Err().substr(0, 4000);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));
    EXPECT_THAT(server_->Err(), HasSubstr("msg=\"quorvane-server stopped\""));
  }

  fs::path dir_;
  std::string config_, addr_, port_, web_port_, https_addr_;
  std::unique_ptr<Child> server_, web_;
};

TEST_F(BurstTest, ThousandAgentsAtOnceAllAuthenticateAndCarryTraffic) {
  WriteConfig("");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string token = AccountToken("cust_swarm");
  ASSERT_FALSE(token.empty());

  auto swarm = Swarm({"--token", token});
  std::string ready = SwarmReady(*swarm);
  ASSERT_FALSE(ready.empty());
  ExpectAllAdmitted(ready);
  std::cout << "burst (authtokens): " << ready << "\n";

  // Every tunnel has its own host; curl reaches a sample of them.
  std::set<std::string> hosts = AnnouncedHosts(swarm->Out());
  EXPECT_EQ(hosts.size(), static_cast<size_t>(kSwarm));
  int i = 0;
  for (const auto& h : hosts) {
    if (i++ % 50 == 0) {
      EXPECT_EQ(Get(h), "hello from the local service\n") << h;
    }
  }

  auto one = OneMoreAgent(token);
  std::set<std::string> one_hosts = AnnouncedHosts(one->Out());
  ASSERT_EQ(one_hosts.size(), 1u) << one->Out();
  EXPECT_EQ(Get(*one_hosts.begin()), "hello from the local service\n");

  StopServer();
  EXPECT_TRUE(swarm->WaitOut("\"event\":\"swarm\",", std::chrono::seconds(60))) << swarm->Err();
  EXPECT_TRUE(one->WaitOut("\"event\":\"stats\"", std::chrono::seconds(60))) << one->Out();
  EXPECT_EQ(swarm->Wait(std::chrono::seconds(30)), 0);

  // The usage rows hold exactly what the agents moved: in towards the
  // agents, out from them.
  std::string summary = LineWith(swarm->Out(), "\"event\":\"swarm\",");
  std::string stats = LineWith(one->Out(), "\"event\":\"stats\"");
  long long to_local = JSONNumber(summary, "bytes_to_local") + JSONNumber(stats, "bytes_to_local");
  long long from_local =
      JSONNumber(summary, "bytes_from_local") + JSONNumber(stats, "bytes_from_local");
  EXPECT_GT(to_local, 0);
  std::string rows = Shell("sqlite3 " + (dir_ / "data" / "quorvane.db").string() +
                           " 'SELECT COALESCE(SUM(bytes_in),0) || \" \" || "
                           "COALESCE(SUM(bytes_out),0) FROM usage_daily'");
  EXPECT_EQ(rows, std::to_string(to_local) + " " + std::to_string(from_local) + "\n")
      << summary << "\n" << stats;
  // The token's last use, which the admissions queue rather than wait for,
  // is in the database once the binary has stopped.
  EXPECT_EQ(Shell("sqlite3 " + (dir_ / "data" / "quorvane.db").string() +
                  " 'SELECT COUNT(*) FROM auth_tokens WHERE last_used_at IS NOT NULL'"),
            "1\n");
}

TEST_F(BurstTest, EveryTunnelAnsweredInABurstKeepsItsStartRecordThroughACrash) {
  // The start records of a burst are committed in shared batches; a tunnel
  // is answered only once its own row is committed, so a server killed
  // right after the last answer (no shutdown, no flush) has every answered
  // tunnel's row on disk.
  WriteConfig("");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string token = AccountToken("cust_crash");
  ASSERT_FALSE(token.empty());
  auto swarm = Swarm({"--token", token});
  std::string ready = SwarmReady(*swarm);
  ASSERT_FALSE(ready.empty());
  ExpectAllAdmitted(ready);
  server_->Signal(SIGKILL);
  server_->Wait(std::chrono::seconds(30));

  std::set<std::string> answered = AnnouncedHosts(swarm->Out());
  EXPECT_EQ(answered.size(), static_cast<size_t>(kSwarm));
  std::string rows = Shell("sqlite3 " + (dir_ / "data" / "quorvane.db").string() +
                           " 'SELECT public_url FROM tunnel_records WHERE ended_at IS NULL'");
  std::set<std::string> recorded;
  std::regex url_re("//([a-z0-9-]+\\.localhost)");
  for (std::sregex_iterator it(rows.begin(), rows.end(), url_re), end; it != end; ++it) {
    recorded.insert((*it)[1]);
  }
  std::vector<std::string> missing;
  for (const auto& h : answered) {
    if (!recorded.contains(h)) missing.push_back(h);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " answered tunnels without a start record, "
                               << "first " << (missing.empty() ? "" : missing.front());
  swarm->Signal(SIGKILL);
  swarm->Wait(std::chrono::seconds(30));
}

TEST_F(BurstTest, ChurningAgentsHaveEveryEndedTunnelsRecordEndedWhileRunningAndAtStop) {
  // Agents reconnecting over and over: each round a new session and tunnel
  // and the end of the last one. The ends of the tunnels that went are
  // booked while the server runs (queued and written together), and the
  // tunnels still live when SIGTERM comes are booked before it exits.
  WriteConfig("");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string token = AccountToken("cust_churn");
  ASSERT_FALSE(token.empty());
  constexpr int kSessions = 32, kRounds = 15;
  auto churn = Start({QV_TESTAGENT_BIN, "--url", "ws://" + addr_ + "/_quorvane/tunnel", "--http",
                      "127.0.0.1:" + web_port_, "--swarm", std::to_string(kSessions),
                      "--swarm-ramp", "0", "--reconnect", std::to_string(kRounds - 1),
                      "--round-rate", "150", "--threads", "2", "--timeout", "20", "--token",
                      token});
  std::string ready = SwarmReady(*churn);
  ASSERT_FALSE(ready.empty());
  ASSERT_EQ(JSONNumber(ready, "tunnels"), kSessions * kRounds) << ready;
  ASSERT_EQ(JSONNumber(ready, "failed"), 0) << ready;
  const std::string db = (dir_ / "data" / "quorvane.db").string();
  auto count = [&](const std::string& where) {
    return std::atoi(
        Shell("sqlite3 " + db + " 'SELECT COUNT(*) FROM tunnel_records WHERE " + where + "'")
            .c_str());
  };
  const int gone = kSessions * (kRounds - 1);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (count("ended_at IS NOT NULL") < gone && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count("ended_at IS NOT NULL"), gone);
  EXPECT_EQ(count("ended_at IS NULL"), kSessions);
  StopServer();
  EXPECT_EQ(count("1"), kSessions * kRounds);
  EXPECT_EQ(count("ended_at IS NULL"), 0);
  EXPECT_EQ(count("ended_at < started_at"), 0);
  churn->Signal(SIGKILL);
  churn->Wait(std::chrono::seconds(30));
}

TEST_F(BurstTest, ThousandAgentsOverTLSAtOnceOnOneLoopAllAuthenticate) {
  // The whole burst's TLS handshakes on the one loop that also accepts
  // them: every agent is admitted and gets its tunnel, and one more agent
  // after the burst too.
  fs::path cert;
  WriteTLSConfig(&cert);
  ASSERT_FALSE(HasFatalFailure());
  ::setenv("QV_RUNTIME_LOOPS", "1", 1);
  StartServer();
  ::unsetenv("QV_RUNTIME_LOOPS");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(https_addr_.empty()) << server_->Out();
  std::string token = AccountToken("cust_tls_swarm");
  ASSERT_FALSE(token.empty());

  auto swarm = Swarm({"--token", token, "--ca-file", cert.string(), "--server-name", "localhost"},
                     "wss://" + https_addr_ + "/_quorvane/tunnel");
  std::string ready = SwarmReady(*swarm);
  ASSERT_FALSE(ready.empty());
  ExpectAllAdmitted(ready);
  std::cout << "burst (TLS, one loop): " << ready << "\n";
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("TLS handshake error")));

  auto one = Start({QV_TESTAGENT_BIN, "--url", "wss://" + https_addr_ + "/_quorvane/tunnel",
                    "--token", token, "--ca-file", cert.string(), "--server-name", "localhost",
                    "--http", "127.0.0.1:" + web_port_});
  EXPECT_TRUE(one->WaitOut("\"event\":\"tunnel\"", std::chrono::seconds(30)))
      << one->Out() << one->Err();
  StopServer();
  EXPECT_TRUE(swarm->WaitOut("\"event\":\"swarm\",", std::chrono::seconds(60))) << swarm->Err();
  EXPECT_TRUE(one->WaitOut("\"event\":\"stats\"", std::chrono::seconds(60))) << one->Out();
  EXPECT_EQ(swarm->Wait(std::chrono::seconds(30)), 0);
}

// An agent that reconnects over TLS with the resume credential the broker
// gave it is admitted on its proof over the new connection's exporter: the
// session derives the exporter for the proof it was sent, and the control
// server's own edge checks the proof against it.
TEST_F(BurstTest, ResumeCredentialOverTLSIsAdmittedOnAProofOverItsConnection) {
  fs::path cert;
  WriteTLSConfig(&cert);
  ASSERT_FALSE(HasFatalFailure());
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(https_addr_.empty()) << server_->Out();
  std::string token = AccountToken("cust_resume_tls");
  ASSERT_FALSE(token.empty());
  // The broker answers the own edge with an empty URL: the agent then dials
  // --url. Round 0 presents the broker's ticket, round 1 the resume
  // credential with a fresh proof.
  auto agent = Start({QV_TESTAGENT_BIN, "--url", "wss://" + https_addr_ + "/_quorvane/tunnel",
                      "--ca-file", cert.string(), "--server-name", "localhost", "--broker",
                      "http://" + addr_ + "/api/v1/agent/connect", "--token", token,
                      "--client-key", (dir_ / "client.key").string(), "--resume", "--reconnect",
                      "1", "--http", "127.0.0.1:" + web_port_, "--duration", "1"});
  EXPECT_EQ(agent->Wait(std::chrono::seconds(60)), 0) << agent->Out() << agent->Err();
  std::string out = agent->Out();
  EXPECT_THAT(out, HasSubstr(R"("resume":"qvr_)"));
  auto first = out.find("\"event\":\"tunnel\"");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("\"event\":\"tunnel\"", first + 1), std::string::npos) << out;
  StopServer();
  std::string err = server_->Err();
  EXPECT_THAT(err, HasSubstr("credential=ticket")) << err;
  EXPECT_THAT(err, HasSubstr("credential=resume")) << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("resume proof rejected")));
}

TEST_F(BurstTest, ThousandAgentsWithSlowKeyVerificationEachHearWithinFifteenSeconds) {
  const std::string secret = "verify-secret-burst-0123456789abcdefghij";
  FakeVerify verify(QV_FAKE_VERIFY, secret, dir_);
  ASSERT_FALSE(verify.port().empty());
  WriteConfig("  verify_url: http://127.0.0.1:" + verify.port() + "/verify\n  verify_secret: " +
              secret + "\n");
  // Every key is valid, for an account of its own, answered after 2 s.
  verify.Script("*", R"([{"delay":2,"per_key":true,"body":{"valid":true,"plan":"free"}}])");
  const std::string hanging = "ck_live_burst_hang_0123456789abcdef";
  verify.Script(hanging, R"([{"hang":true,"body":{"valid":false,"reason":"unknown_key"}}])");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string token = AccountToken("cust_after");
  ASSERT_FALSE(token.empty());

  fs::path keys = dir_ / "keys.txt";
  {
    std::ofstream f(keys);
    for (int i = 0; i < kSwarm; ++i) f << "ck_live_burst_" << i << "_0123456789abcdef\n";
  }
  auto swarm = Swarm({"--token-file", keys.string()});
  std::string ready = SwarmReady(*swarm);
  ASSERT_FALSE(ready.empty());
  std::cout << "burst (API keys answered after 2 s): " << ready << "\n";
  EXPECT_EQ(JSONNumber(ready, "connected"), kSwarm) << ready;
  EXPECT_EQ(JSONNumber(ready, "answered"), kSwarm) << ready;
  EXPECT_EQ(JSONNumber(ready, "no_answer"), 0) << ready << "\n"
                                               << LineWith(swarm->Out(), "\"event\":\"error\"");
  // The answers: a tunnel for every admitted agent, and only the
  // temporary-unavailability refusal for the others, each within 15 s of
  // its "auth": the admission's 10-second limit, and the time a burst of a
  // thousand takes to be read and answered on a machine of two busy cores
  // (waits of 11.4 s are common there). With no limit the last keys would
  // wait for the verify calls queued ahead of them, 32 at a time and 2 s
  // each: about a minute.
  long long admitted = JSONNumber(ready, "authenticated");
  EXPECT_GT(admitted, 0) << ready;
  EXPECT_EQ(JSONNumber(ready, "tunnels"), admitted) << ready;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ready, m, std::regex("\"refused\":\\{([^}]*)\\}"))) << ready;
  std::string refused = m[1];
  if (admitted < kSwarm) {
    EXPECT_EQ(refused, "\"internal\":" + std::to_string(kSwarm - admitted)) << ready;
  }
  EXPECT_LE(JSONReal(ready, "auth_wait_ms_max"), 15000) << ready;
  EXPECT_THAT(server_->Err(), ::testing::Not(HasSubstr("level=ERROR")));

  auto one = OneMoreAgent(token);
  // The stop comes while a verify call hangs and two hundred more agents
  // with new keys are in the middle of their admission.
  auto hung = Start({QV_TESTAGENT_BIN, "--url", "ws://" + addr_ + "/_quorvane/tunnel", "--token",
                     hanging, "--http", "127.0.0.1:" + web_port_});
  for (int i = 0; i < 500 && Shell("curl -s --max-time 5 http://127.0.0.1:" + verify.port() +
                                   "/_stats").find(hanging) == std::string::npos;
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::path more = dir_ / "more-keys.txt";
  {
    std::ofstream f(more);
    for (int i = 0; i < 200; ++i) f << "ck_live_burst_late_" << i << "_0123456789abcdef\n";
  }
  auto late = Start({QV_TESTAGENT_BIN, "--url", "ws://" + addr_ + "/_quorvane/tunnel",
                     "--token-file", more.string(), "--http", "127.0.0.1:" + web_port_,
                     "--swarm", "200", "--swarm-ramp", "0", "--threads", "1", "--timeout", "20"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  StopServer();
  verify.Release();
  EXPECT_TRUE(one->WaitOut("server_shutdown", std::chrono::seconds(30))) << one->Out();
  EXPECT_TRUE(late->WaitOut("\"event\":\"swarm\",", std::chrono::seconds(60))) << late->Err();
}

}  // namespace
