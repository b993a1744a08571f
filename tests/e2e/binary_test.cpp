// The real binary: `run` from a YAML file on a free port, the data-directory
// lock against a second run, set-plan against a running server, agents with
// cloud API keys and their HTTP and TCP tunnels, a usage webhook cut off by
// the stop and sent after the restart, and the orderly stop on SIGTERM, also
// while the server is still starting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;

class BinaryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    dir_ = FreshTestDir("bin-");
    config_ = (dir_ / "server.yml").string();
    std::ofstream(config_)
        << "base_domain: localhost\n"
           "log_level: debug\n"
           "listen:\n  http: 127.0.0.1:0\n"
           "tcp:\n  bind_addr: 127.0.0.1\n"
           "data_dir: " << (dir_ / "data").string() << "\n"
           "smtp:\n  host: 127.0.0.1\n  port: 2525\n  from: ops@example.com\n"
           "  password: smtp-secret-value-1234\n"
           "cluster:\n  secrets_key: " << std::string(64, 'a') << "\n"
           "integration:\n  api_key: integration-key-abcdefghijklmnopqrstuvwxyz012345\n";
  }
  std::unique_ptr<Child> Run(const std::vector<std::string>& extra) {
    std::vector<std::string> args{QV_SERVER_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, dir_);
  }
  static std::string ListeningAddr(const std::string& banner) {
    std::smatch m;
    if (!std::regex_search(banner, m, std::regex("  Listening +http (127\\.0\\.0\\.1:[0-9]+)\n"))) return "";
    return m[1];
  }
  fs::path dir_;
  std::string config_;
};

TEST_F(BinaryTest, RunsRefusesASecondRunAndStopsOnSIGTERM) {
  auto server = Run({"run", "--config", config_});
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << server->Out() << server->Err();
  std::string banner = server->Out();
  std::string addr = ListeningAddr(banner);
  ASSERT_FALSE(addr.empty()) << banner;
  EXPECT_THAT(banner, HasSubstr("\nQuorvane Tunnels server 0.2.1\n\n  Dashboard  "));
  EXPECT_THAT(banner, HasSubstr("  Secrets key      cluster.secrets_key (key id k1)\n"));
  // The node-channel URL that install jobs give the nodes, with the key ID.
  EXPECT_TRUE(std::regex_search(
      banner, std::regex("  Node channel +ws://[a-z.]+(:[0-9]+)?/_quorvane/node \\(control key [0-9a-f]{16}\\)\n")))
      << banner;
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 3 + 15 + 2) << banner;
  EXPECT_EQ(Curl("http://" + addr + "/"), "404");

  // The Integration API with the configured key: an account made once, then
  // found again; an authtoken for it.
  std::string port = addr.substr(addr.rfind(':') + 1);
  std::string api = "http://dashboard.localhost:" + port + "/api/integration/v1/accounts/cust_bin";
  std::string call = "--resolve dashboard.localhost:" + port +
                     ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer "
                     "integration-key-abcdefghijklmnopqrstuvwxyz012345' ";
  std::string account = "-X PUT --data-binary '{\"email\":\"bin@example.com\"}'";
  EXPECT_EQ(Curl(api, call + account), "201") << server->Err();
  EXPECT_EQ(Curl(api, call + account), "200");
  EXPECT_EQ(Curl(api + "/authtokens", call + "-X POST --data-binary '{\"name\":\"laptop\"}'"),
            "201");
  EXPECT_EQ(Curl(api, "--resolve dashboard.localhost:" + port + ":127.0.0.1"), "401");

  // A second run on the directory fails at the lock.
  auto second = Run({"run", "--config", config_});
  EXPECT_EQ(second->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(second->Err(), HasSubstr("quorvane-server: Another quorvane-server is using " +
                                       (dir_ / "data").string() + ".\n"));

  // set-plan refuses while the server runs, and writes with --force.
  auto refused = Run({"set-plan", "--config", config_, "--email", "x@example.com", "--plan", "pro"});
  EXPECT_EQ(refused->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(refused->Err(), HasSubstr("a quorvane-server is running on this data directory"));
  auto forced = Run({"set-plan", "--config", config_, "--email", "x@example.com", "--plan", "pro", "--force"});
  EXPECT_EQ(forced->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(forced->Err(), HasSubstr("no account with email x@example.com"))
      << "--force goes past the running-server check to the database";

  auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));
  std::string log = server->Err();
  EXPECT_THAT(log, HasSubstr("msg=\"shutting down\" timeout=15s"));
  EXPECT_THAT(log, HasSubstr("msg=\"quorvane-server stopped\""));
  EXPECT_THAT(log, HasSubstr("msg=\"configuration loaded\""));
  for (std::string secret : {std::string("smtp-secret-value-1234"), std::string(64, 'a'),
                             std::string("integration-key-abcdefghijklmnopqrstuvwxyz012345")}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
  }

  // The directory is free again.
  auto again = Run({"run", "--config", config_});
  ASSERT_TRUE(again->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << again->Err();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0);
}

// SIGTERM while the server is still starting (its database held by another
// writer): the start is abandoned cleanly, exit 0 without a banner, and the
// directory serves again at once.
TEST_F(BinaryTest, SIGTERMDuringStartExitsCleanly) {
  auto migrate = Run({"migrate", "--config", config_});
  ASSERT_EQ(migrate->Wait(std::chrono::seconds(60)), 0) << migrate->Err();
  fs::path db = dir_ / "data" / "quorvane.db";
  fs::path release = dir_ / "release";
  std::ofstream(dir_ / "hold.py")
      << "import os, sqlite3, sys, time\n"
         "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
         "c.execute('BEGIN EXCLUSIVE')\n"
         "print('locked', flush=True)\n"
         "while not os.path.exists(sys.argv[2]):\n"
         "    time.sleep(0.02)\n"
         "c.execute('COMMIT')\n";
  auto holder = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", (dir_ / "hold.py").string(), db.string(),
                               release.string()},
      dir_);
  ASSERT_TRUE(holder->WaitOut("locked\n", std::chrono::seconds(30))) << holder->Err();

  auto server = Run({"run", "--config", config_});
  // The data-directory lock names the process once it is taken, after the
  // signals are watched and before the database opens.
  fs::path lock = dir_ / "data" / ".quorvane.lock";
  std::string want = std::to_string(server->Pid()) + "\n";
  auto until = Clock::now() + std::chrono::seconds(60);
  auto read_lock = [&] {
    std::ifstream f(lock);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  while (read_lock() != want && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(read_lock(), want) << server->Err();
  server->Signal(SIGTERM);
  std::ofstream(release) << "go\n";
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  EXPECT_EQ(holder->Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(server->Out(), "");
  EXPECT_THAT(server->Err(), ::testing::Not(HasSubstr("quorvane-server started")));
  EXPECT_THAT(server->Err(), ::testing::Not(HasSubstr("level=ERROR")));

  auto again = Run({"run", "--config", config_});
  ASSERT_TRUE(again->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << again->Err();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0) << again->Err();
}

// SIGTERM at once or a few milliseconds after the banner, while the start's
// own work (the first clean-up pass, the cluster's first loads, the
// certificate and domain managers) is still under way, on a fresh data
// directory each time as on a first install: every stop is a whole one,
// exit 0 well within the 15-second limit.
TEST_F(BinaryTest, SIGTERMJustAfterTheBannerStopsCleanly) {
  for (int delay_ms : {0, 1, 3, 10, 25, 50}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delay_ms) + " ms after the banner");
    std::error_code ec;
    fs::remove_all(dir_ / "data", ec);
    auto server = Run({"run", "--config", config_});
    ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
        << server->Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    auto signalled = Clock::now();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15)) << server->Err();
    EXPECT_THAT(server->Err(), HasSubstr("msg=\"app: shut down\""));
  }
}

// A shutdown step that never returns (a test build's stall, standing in for
// a component that ignores its context): the process still ends at the
// limit, with status 1 and the step it was stuck at in the log, and the
// data directory serves again at once.
TEST_F(BinaryTest, AShutdownPastItsLimitEndsTheProcessAllTheSame) {
  ::setenv("QV_TEST_TIMING", "app.shutdown_stall=300s", 1);
  auto server = Run({"run", "--config", config_});
  ::unsetenv("QV_TEST_TIMING");
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << server->Err();
  auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 1) << server->Err();
  auto took = Clock::now() - signalled;
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_THAT(server->Err(),
              HasSubstr("level=ERROR msg=\"shutdown did not finish within its limit; exiting "
                        "now\" timeout=15s step=\"test stall\""));
  EXPECT_THAT(server->Err(), ::testing::Not(HasSubstr("app: shut down")));

  auto again = Run({"run", "--config", config_});
  ASSERT_TRUE(again->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << again->Err();
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0) << again->Err();
}

TEST_F(BinaryTest, NodeModeNeverBuildsTheControlServer) {
  std::ofstream(config_) << "mode: ' NODE '\n"
                            "data_dir: " << (dir_ / "data").string() << "\n"
                            "node:\n  id: srv_aaaaaaaaaaaaaaaaaaaa\n"
                            "  control_url: https://control.example.com\n"
                            "  control_key: ed25519:" << std::string(43, 'A') << "\n";
  auto node = Run({"run", "--config", config_});
  EXPECT_EQ(node->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(node->Err(), HasSubstr("quorvane-server: "));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "quorvane.db"));
  EXPECT_EQ(node->Out(), "");
}

// SSLKEYLOGFILE in the run's environment: the run says in its log that it
// ignores it, and its outbound TLS call (the key verifier's, to a TLS server
// of the test's own) leaves no key log behind; the variable would make
// Debian's libcurl write every connection's keys there.
TEST_F(BinaryTest, SSLKeyLogFileInTheEnvironmentIsNeverWritten) {
  const fs::path keylog = dir_ / "tls-keys.log";
  const std::string cert = (dir_ / "tls.crt").string(), key = (dir_ / "tls.key").string();
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
        "-days 1 -keyout " + key + " -out " + cert + " 2>/dev/null");
  std::ofstream(dir_ / "tls_server.py") << R"PY(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen()
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    print('connection', flush=True)
    try:
        t = ctx.wrap_socket(c, server_side=True)
        t.recv(65536)
        t.sendall(b'HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        t.close()
    except Exception as e:
        print('handshake ended:', e, flush=True)
        c.close()
)PY";
  Child tls_server({"/usr/bin/python3", (dir_ / "tls_server.py").string(), cert, key}, dir_);
  ASSERT_TRUE(tls_server.WaitOut("\n", std::chrono::seconds(30))) << tls_server.Err();
  const std::string tls_port = std::to_string(std::atoi(tls_server.Out().c_str()));
  std::ofstream(config_)
      << "base_domain: localhost\n"
         "log_level: debug\n"
         "listen:\n  http: 127.0.0.1:0\n"
         "data_dir: " << (dir_ / "data").string() << "\n"
         "cluster:\n  secrets_key: " << std::string(64, 'c') << "\n"
         "integration:\n  verify_url: https://127.0.0.1:" << tls_port << "/verify\n"
         "  verify_secret: verify-secret-0123456789abcdefghijklmnop\n";
  auto server = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/env", "SSLKEYLOGFILE=" + keylog.string(), QV_SERVER_BIN,
                               "run", "--config", config_},
      dir_);
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << server->Out() << server->Err();
  std::string addr = ListeningAddr(server->Out());
  ASSERT_FALSE(addr.empty()) << server->Out();
  // A cloud API key: its check is the server's outbound TLS call.
  auto agent = std::make_unique<Child>(
      std::vector<std::string>{QV_TESTAGENT_BIN, "--url", "ws://" + addr + "/_quorvane/tunnel",
                               "--token", "ck_live_e2e_keylog_0123456789abcdef"},
      dir_);
  EXPECT_TRUE(tls_server.WaitOut("connection\n", std::chrono::seconds(60)))
      << tls_server.Out() << server->Err();
  agent.reset();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  EXPECT_FALSE(fs::exists(keylog)) << "key log written: " << fs::file_size(keylog) << " bytes";
  EXPECT_THAT(server->Err(), HasSubstr("SSLKEYLOGFILE is set: ignored"));
}

// A cloud API key verified by the stand-in creates the account; its agent
// carries an HTTP and a TCP tunnel; a second run, set-plan, a plan with a
// tiny quota through the Integration API whose warning the receiver never
// answers, SIGTERM while that delivery and a second agent's verify call hang,
// and a restart on the same directory that sends the warning again under its
// ID; no configured secret in the debug log.
TEST_F(BinaryTest, CloudKeyAgentTunnelsShutdownAndRestart) {
  const std::string verify_secret = "verify-secret-0123456789abcdefghijklmnop";
  FakeVerify verify(QV_FAKE_VERIFY, verify_secret, dir_);
  ASSERT_FALSE(verify.port().empty());
  const std::string webhook_secret = "whsec-e2e-0123456789abcdefghijklmnopq";
  WebhookReceiver hooks(webhook_secret, dir_);
  ASSERT_FALSE(hooks.port().empty());
  const std::string api_key = "integration-key-e2e-abcdefghijklmnopqrstuvwx";
  std::ofstream(config_)
      << "base_domain: localhost\n"
         "log_level: debug\n"
         "listen:\n  http: 127.0.0.1:0\n"
         "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 43100-43999\n"
         "data_dir: " << (dir_ / "data").string() << "\n"
         "smtp:\n  host: 127.0.0.1\n  port: 2525\n  from: ops@example.com\n"
         "  password: smtp-secret-value-1234\n"
         "cluster:\n  secrets_key: " << std::string(64, 'b') << "\n"
         "integration:\n  verify_url: http://127.0.0.1:" << verify.port() << "/verify\n"
         "  verify_secret: " << verify_secret << "\n"
         "  api_key: " << api_key << "\n"
         "  webhook_url: http://127.0.0.1:" << hooks.port() << "/hook\n"
         "  webhook_secret: " << webhook_secret << "\n";
  std::ofstream(dir_ / "local.py") << kLocalServers;

  // A plan that allows TCP tunnels, asserted by the verify answer.
  auto migrate = Run({"migrate", "--config", config_});
  ASSERT_EQ(migrate->Wait(std::chrono::seconds(60)), 0) << migrate->Err();
  std::string plans = Shell("sqlite3 " + (dir_ / "data" / "quorvane.db").string() +
                            " \"SELECT slug FROM plans WHERE max_tcp_tunnels > 0 AND max_tunnels "
                            ">= 2 ORDER BY sort_order LIMIT 1\"");
  std::string plan = plans.substr(0, plans.find('\n'));
  ASSERT_FALSE(plan.empty());
  const std::string key = "ck_live_e2e_agent_0123456789abcdef";
  verify.Script(key, "[{\"body\":{\"valid\":true,\"external_id\":\"cust_e2e\",\"email\":"
                     "\"cloud@example.com\",\"name\":\"Cloud User\",\"plan\":\"" + plan + "\"}}]");
  const std::string hanging = "ck_live_e2e_hang_0123456789abcdef";
  verify.Script(hanging, "[{\"hang\":true,\"body\":{\"valid\":false,\"reason\":\"unknown_key\"}}]");

  auto server = Run({"run", "--config", config_});
  ASSERT_TRUE(server->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << server->Out() << server->Err();
  std::string addr = ListeningAddr(server->Out());
  ASSERT_FALSE(addr.empty()) << server->Out();
  std::string port = addr.substr(addr.rfind(':') + 1);
  EXPECT_THAT(server->Out(), HasSubstr("  API keys         on, verified by http://127.0.0.1:" +
                                       verify.port() + "/verify\n"));

  auto web = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", (dir_ / "local.py").string(), "http"}, dir_);
  auto echo = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", (dir_ / "local.py").string(), "echo"}, dir_);
  ASSERT_TRUE(web->WaitOut("\n", std::chrono::seconds(30)));
  ASSERT_TRUE(echo->WaitOut("\n", std::chrono::seconds(30)));
  int web_port = std::atoi(web->Out().c_str());
  int echo_port = std::atoi(echo->Out().c_str());

  auto agent = std::make_unique<Child>(
      std::vector<std::string>{QV_TESTAGENT_BIN, "--url", "ws://" + addr + "/_quorvane/tunnel",
                               "--token", key, "--http", "127.0.0.1:" + std::to_string(web_port),
                               "--tcp", "127.0.0.1:" + std::to_string(echo_port)},
      dir_);
  ASSERT_TRUE(agent->WaitOut("\"remote_port\"", std::chrono::seconds(60)))
      << agent->Out() << agent->Err() << server->Err();
  ASSERT_TRUE(agent->WaitOut("\"hostname\"", std::chrono::seconds(30))) << agent->Out();
  std::string lines = agent->Out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines, m, std::regex("\"hostname\":\"([a-z0-9-]+\\.localhost)\"")))
      << lines;
  std::string host = m[1];
  ASSERT_TRUE(std::regex_search(lines, m, std::regex("\"remote_port\":([0-9]+)"))) << lines;
  std::string tcp_port = m[1];

  EXPECT_EQ(Shell("curl -s --max-time 20 --resolve " + host + ":" + port + ":127.0.0.1 http://" +
                  host + ":" + port + "/"),
            "hello from the local service\n");
  EXPECT_EQ(Shell("printf 'ping through the tunnel\\n' | timeout 30 nc -N 127.0.0.1 " + tcp_port),
            "ping through the tunnel\n");


  // A second run on the directory fails at the lock.
  auto second = Run({"run", "--config", config_});
  EXPECT_EQ(second->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(second->Err(), HasSubstr("quorvane-server: Another quorvane-server is using " +
                                       (dir_ / "data").string() + ".\n"));
  // set-plan: refused while the server runs; written with --force and its warning.
  auto refused = Run({"set-plan", "--config", config_, "--email", "cloud@example.com", "--plan", "free"});
  EXPECT_EQ(refused->Wait(std::chrono::seconds(60)), 1);
  EXPECT_THAT(refused->Err(), HasSubstr("a quorvane-server is running on this data directory"));
  auto forced = Run({"set-plan", "--config", config_, "--email", "cloud@example.com", "--plan",
                     "free", "--force"});
  EXPECT_EQ(forced->Wait(std::chrono::seconds(60)), 0) << forced->Err();
  EXPECT_THAT(forced->Out(), HasSubstr("cloud@example.com: plan " + plan + " -> free ("));
  EXPECT_THAT(forced->Err(), HasSubstr("warning: a server is running: it applies the new plan"));

  // A second agent whose verify call hangs while the server stops.
  auto stuck = std::make_unique<Child>(
      std::vector<std::string>{QV_TESTAGENT_BIN, "--url", "ws://" + addr + "/_quorvane/tunnel",
                               "--token", hanging, "--http", "127.0.0.1:" + std::to_string(web_port)},
      dir_);
  for (int i = 0; i < 500 && Shell("curl -s --max-time 5 http://127.0.0.1:" + verify.port() +
                                   "/_stats").find(hanging) == std::string::npos;
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A plan with a tiny monthly quota, made and given to the account through
  // the Integration API; the traffic that follows crosses 80 % of it, and
  // the receiver never answers the warning. The stop comes while it hangs:
  // the delivery is cut off, or ends at the client's own time limit when
  // that comes first; either way the row stays queued.
  std::string api = "--max-time 20 --resolve dashboard.localhost:" + port +
                    ":127.0.0.1 -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                    api_key + "' http://dashboard.localhost:" + port + "/api/integration/v1";
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary "
                  "'{\"slug\":\"tiny\",\"name\":\"Tiny\",\"limits\":{\"max_tunnels\":2,"
                  "\"max_tcp_tunnels\":1,\"bandwidth_monthly_bytes\":20000}}' " + api + "/plans"),
            "201");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary "
                  "'{\"plan\":\"tiny\"}' " + api + "/accounts/cust_e2e/plan"),
            "200");
  hooks.Mode("hang");
  std::string bulk(8500, 'x');
  EXPECT_EQ(Shell("printf '" + bulk + "' | timeout 30 nc -N 127.0.0.1 " + tcp_port).size(),
            bulk.size());
  auto warned = hooks.Await("usage.warning", 1, std::chrono::seconds(60));
  ASSERT_EQ(warned.size(), 1u) << server->Err();
  std::string delivery = WebhookReceiver::Delivery(warned[0]);
  EXPECT_FALSE(delivery.empty()) << warned[0];
  EXPECT_THAT(warned[0], HasSubstr("\"sig_ok\": true"));
  EXPECT_THAT(warned[0], HasSubstr("\"derived_ok\": true"));

  auto signalled = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << server->Err();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));
  verify.Release();
  EXPECT_TRUE(agent->WaitOut("server_shutdown", std::chrono::seconds(30))) << agent->Out();
  std::string log = server->Err();
  EXPECT_THAT(log, HasSubstr("msg=\"quorvane-server stopped\""));
  for (const std::string& secret : {verify_secret, key, hanging, webhook_secret, api_key,
                                    std::string("smtp-secret-value-1234"), std::string(64, 'b')}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret))) << secret;
  }

  // The same directory serves again, and the warning that the stop cut off
  // is delivered under the same ID.
  hooks.Mode("204");
  auto again = Run({"run", "--config", config_});
  ASSERT_TRUE(again->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60))) << again->Err();
  warned = hooks.Await("usage.warning", 2, std::chrono::seconds(60));
  ASSERT_EQ(warned.size(), 2u) << again->Err();
  EXPECT_EQ(WebhookReceiver::Delivery(warned[1]), delivery);
  EXPECT_THAT(warned[1], HasSubstr("\"sig_ok\": true"));
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0) << again->Err();
}

}  // namespace
