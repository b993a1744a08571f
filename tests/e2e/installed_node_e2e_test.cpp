// An edge node installed the way an operator installs one, end to end: the
// control server (`run`, manual TLS with a test CA) in a network namespace
// of the test's own, a disposable host with Debian's sshd in another one
// (overlays with tmpfs upper layers over /etc, /usr and /var, see
// sshd_test.h), the two joined by a veth pair. The test calls the
// Integration API with an SSH key; the control server logs in, runs the real
// probe.sh and install.sh and uploads itself. The only stand-in is systemd:
// a systemctl that runs the installed unit's ExecStart (the installed
// quorvane-server with the written node.yml) under a small supervisor that
// honours User=, Group=, WorkingDirectory=, UMask=, AmbientCapabilities=,
// Restart=, RestartSec= and RestartPreventExitStatus=, and a journalctl that shows
// what that process wrote. Then a test agent goes through the broker to the
// installed node, an HTTP and a TCP tunnel serve visitors through it, the
// node is killed with SIGKILL and started again by the supervisor, and the
// agent gets its host name and port back. A second case gives the installer
// a host whose node cannot start and sees the job fail with the node's own
// error. Skipped where namespaces or mounts are refused (CI runs as root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/server/provision/sshd_test.h"
#include "tests/e2e/binary_test_util.h"

// Named: the test files are compiled as one unit.
namespace installed_node {

using namespace qv::cmd::testing;
using qv::provision::testing::sshdHost;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The two ends of the veth pair: the control server's and the edge host's.
const std::string kControlAddr = "10.239.7.1";
const std::string kEdgeAddr = "10.239.7.2";
const std::string kDashboard = "dashboard.cp.test";
const std::string kDomain = "e.test";
const std::string kDomainID = "tdom_installedinstalledin";
const std::string kKey = "integration-key-installed-node-abcdefghijkl";
const std::string kRange = "20000-20009";

// systemctl on the test host, where no systemd runs.
constexpr const char* kSystemctl = R"SH(#!/bin/sh
# A stand-in for systemctl: services run under the supervisor beside it.
st=/run/qv-systemd
mkdir -p "$st"
echo "systemctl $*" >>"$st/calls.log"
cmd=$1
shift
quiet=0
now=0
unit=
while [ $# -gt 0 ]; do
  case $1 in
    -q | --quiet) quiet=1 ;;
    --now) now=1 ;;
    -p) shift ;;
    -*) ;;
    *) unit=$1 ;;
  esac
  shift
done
case $unit in *.*) ;; ?*) unit=$unit.service ;; esac
main_pid() {
  p=$(cat "$st/$unit.pid" 2>/dev/null) || p=
  if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then echo "$p"; else echo 0; fi
}
stop() {
  s=$(cat "$st/$unit.sup" 2>/dev/null) || s=
  # The supervisor first, so that it starts nothing again.
  [ -n "$s" ] && kill "$s" 2>/dev/null
  p=$(main_pid)
  if [ "$p" != 0 ]; then
    kill -TERM "$p"
    i=0
    while kill -0 "$p" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$p" 2>/dev/null
  fi
  rm -f "$st/$unit.sup" "$st/$unit.pid"
}
start() {
  [ -f "/etc/systemd/system/$unit" ] || { echo "Unit $unit not found." >&2; exit 5; }
  setsid /usr/local/lib/qv-systemd/supervise "$unit" </dev/null >/dev/null 2>&1 &
  echo $! >"$st/$unit.sup"
}
case $cmd in
  start) [ "$(main_pid)" != 0 ] || start ;;
  restart) stop; start ;;
  stop) stop ;;
  is-active)
    if [ "$(main_pid)" != 0 ]; then [ $quiet = 1 ] || echo active; exit 0; fi
    [ $quiet = 1 ] || echo inactive
    exit 3 ;;
  show) main_pid ;;
  enable | disable)
    # Only "--now" of a service starts or stops anything here.
    [ $now = 1 ] || exit 0
    case $unit in *.service) ;; *) exit 0 ;; esac
    if [ "$cmd" = enable ]; then [ "$(main_pid)" != 0 ] || start; else stop; fi ;;
  daemon-reload | list-unit-files) ;;
esac
exit 0
)SH";

// Runs one service the way its unit says, again and again.
constexpr const char* kSupervise = R"SH(#!/bin/sh
u=$1
f=/etc/systemd/system/$u
st=/run/qv-systemd
key() { sed -n "s/^$1=//p" "$f" | tail -n 1; }
cmdline=$(key ExecStart)
user=$(key User)
group=$(key Group)
wd=$(key WorkingDirectory)
restart=$(key Restart)
prevent=$(key RestartPreventExitStatus)
rsec=$(key RestartSec)
rsec=${rsec%s}
mask=$(key UMask)
caps=
case $(key AmbientCapabilities) in
  *CAP_NET_BIND_SERVICE*) caps="--inh-caps=+net_bind_service --ambient-caps=+net_bind_service" ;;
esac
# The test that made this host owns what runs on it: should the test die
# without its clean-up, the service goes too instead of restarting forever.
owner=$(cat /usr/local/lib/qv-systemd/owner 2>/dev/null)
if [ -n "$owner" ]; then
  (
    while kill -0 "$owner" 2>/dev/null && kill -0 $$ 2>/dev/null; do sleep 2; done
    kill -0 $$ 2>/dev/null || exit 0
    p=$(cat "$st/$u.pid" 2>/dev/null)
    kill -KILL $$
    [ -n "$p" ] && kill -KILL "$p"
  ) </dev/null >/dev/null 2>&1 &
fi
while :; do
  # shellcheck disable=SC2086
  setpriv --reuid="$user" --regid="$group" --init-groups $caps -- \
    /bin/sh -c 'cd "$0" && umask "$1" && shift && exec "$@"' "${wd:-/}" "${mask:-0022}" $cmdline \
    >>"$st/$u.log" 2>&1 &
  echo $! >"$st/$u.pid"
  wait $!
  status=$?
  rm -f "$st/$u.pid"
  echo "$status" >>"$st/$u.exits"
  [ "$restart" = always ] || exit 0
  for s in $prevent; do [ "$status" = "$s" ] && exit 0; done
  sleep "${rsec:-0.1}"
done
)SH";

// What the service's process wrote, as its journal.
constexpr const char* kJournalctl = R"SH(#!/bin/sh
n=10
u=
while [ $# -gt 0 ]; do
  case $1 in
    -u) u=$2; shift ;;
    -n) n=$2; shift ;;
  esac
  shift
done
case $u in *.*) ;; *) u=$u.service ;; esac
tail -n "$n" "/run/qv-systemd/$u.log" 2>/dev/null
exit 0
)SH";

constexpr const char* kTimedatectl = R"SH(#!/bin/sh
[ "$1" = show ] && echo yes
exit 0
)SH";

bool Quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Match(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

// A JSON string's body for a text (the private key's line breaks).
std::string JSONText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

class InstalledNodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and mounts";
    dir_ = FreshTestDir("installed-");
    cp_ = dir_ / "cp";
    fs::create_directories(cp_);
    std::ofstream(dir_ / "local.py") << kLocalServers;
    std::string pid = std::to_string(::getpid());
    ns_ = "qvie" + pid;
    vethCP_ = "qvia" + pid;
    vethEdge_ = "qvib" + pid;
    Quiet("ip netns del " + ns_);
    if (!Quiet("ip netns add " + ns_)) GTEST_SKIP() << "network namespaces are refused here";
    host_ = std::make_unique<sshdHost>(
        qv::provision::testing::hostOptions{.ownNet = true, .disposable = true});
    std::string why;
    if (!host_->start(&why)) GTEST_SKIP() << why;
    const std::string hostNs = std::to_string(host_->namespacePid());
    ASSERT_TRUE(Quiet("ip link add " + vethCP_ + " type veth peer name " + vethEdge_));
    ASSERT_TRUE(Quiet("ip link set " + vethCP_ + " netns " + ns_) &&
                Quiet("ip link set " + vethEdge_ + " netns " + hostNs) &&
                Quiet("ip -n " + ns_ + " addr add " + kControlAddr + "/30 dev " + vethCP_) &&
                Quiet("ip -n " + ns_ + " link set " + vethCP_ + " up") &&
                Quiet("ip -n " + ns_ + " link set lo up"));
    ASSERT_EQ(host_->in("ip addr add " + kEdgeAddr + "/30 dev " + vethEdge_ + " && ip link set " +
                        vethEdge_ + " up")
                  .status,
              0);
    // sshd listens on the host's address too.
    ASSERT_TRUE(host_->startSSHD(&why, "ListenAddress " + kEdgeAddr + "\n")) << why;

    // The test CA and a certificate for the control server's names and
    // address and for the node's tunnel domain.
    ASSERT_EQ(Shell("cd " + dir_.string() + " && printf 'subjectAltName=DNS:" + kDashboard +
                    ",DNS:cp.test,IP:" + kControlAddr + ",DNS:" + kDomain + ",DNS:*." + kDomain +
                    "\\n' > ext.cnf"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout ca.key -out ca.pem -days 30 -subj /CN=qv-installed-ca 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout key.pem -out leaf.csr -subj /CN=" +
                    kDomain +
                    " 2>/dev/null"
                    " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key"
                    " -set_serial 0x5eed77 -out cert.pem -days 30 -extfile ext.cnf 2>/dev/null"
                    " && echo ok"),
              "ok\n");

    // The host as an operator prepares one: the control server's name in
    // /etc/hosts, the private CA trusted, the operator's key authorized for
    // root; and the stand-ins for systemd.
    std::string prep = "set -e\necho '" + kControlAddr + " " + kDashboard +
                       "' >> /etc/hosts\n"
                       "cat >> /etc/ssl/certs/ca-certificates.crt\n"
                       "mkdir -p /usr/local/lib/qv-systemd\n"
                       "echo " +
                       std::to_string(::getpid()) + " > /usr/local/lib/qv-systemd/owner\n";
    auto put = [&](const std::string& path, const char* text) {
      prep += "cat > " + path + " <<'QVEOT'\n" + text + "QVEOT\nchmod 0755 " + path + "\n";
    };
    put("/usr/bin/systemctl", kSystemctl);
    put("/usr/local/lib/qv-systemd/supervise", kSupervise);
    put("/usr/bin/journalctl", kJournalctl);
    put("/usr/bin/timedatectl", kTimedatectl);
    prep +=
        "rm -f /run/qv/op_key /run/qv/op_key.pub\n"
        "ssh-keygen -q -t ed25519 -N '' -C operator -f /run/qv/op_key\n"
        "cat /run/qv/op_key.pub > /run/qv/authorized_keys\n";
    auto r = host_->in(prep, ReadAll(dir_ / "ca.pem"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    opKey_ = ReadAll(host_->path("/run/qv/op_key"));
    ASSERT_THAT(opKey_, HasSubstr("PRIVATE KEY"));

    std::ofstream(cp_ / "server.yml")
        << "base_domain: cp.test\ndashboard_host: " << kDashboard
        << "\nlog_level: debug\nlisten:\n  http: " << kControlAddr << ":80\n  https: "
        << kControlAddr << ":443\ntls:\n  mode: manual\n  on_demand: false\n  cert_file: "
        << (dir_ / "cert.pem").string() << "\n  key_file: " << (dir_ / "key.pem").string()
        << "\ntcp:\n  bind_addr: 127.0.0.1\ndata_dir: " << (cp_ / "data").string()
        << "\nintegration:\n  api_key: " << kKey << "\n  allowed_ips: [\"" << kControlAddr
        << "/32\"]\ncluster:\n  allow_private_targets: true\n";
  }

  void TearDown() override {
    if (HasFailure()) {
      if (server_) std::cerr << "control server log:\n" << Tail(server_->Err());
      if (host_) {
        std::cerr << "node output:\n"
                  << Tail(ReadAll(host_->path("/run/qv-systemd/quorvane-node.service.log")))
                  << "\nnode exits: "
                  << ReadAll(host_->path("/run/qv-systemd/quorvane-node.service.exits"))
                  << "\nsystemctl calls:\n"
                  << ReadAll(host_->path("/run/qv-systemd/calls.log"));
      }
      for (auto& a : agents_) std::cerr << "agent:\n" << a->Out() << a->Err();
    }
    agents_.clear();
    locals_.clear();
    if (host_) {
      // The supervisor and the node go with the host: they run in its
      // namespaces but not under sshd.
      host_->in(
          "systemctl stop quorvane-node.service; "
          "[ -s /run/qv/blocker.pid ] && kill -KILL \"$(cat /run/qv/blocker.pid)\"; true");
    }
    server_.reset();
    host_.reset();
    Quiet("ip netns del " + ns_);
    if (!HasFailure() && !dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  static std::string Tail(const std::string& s) {
    return s.size() > 40000 ? s.substr(s.size() - 40000) : s;
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // A program in the control server's namespace.
  std::unique_ptr<Child> In(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return std::make_unique<Child>(args, dir_);
  }
  // A shell command in the control server's namespace: its output.
  std::string InShell(const std::string& cmd) {
    return Shell("ip netns exec " + ns_ + " sh -c " + sshdHost::shq(cmd));
  }

  void StartControl() {
    server_ = In({QV_SERVER_BIN, "run", "--config", (cp_ / "server.yml").string()});
    ASSERT_TRUE(server_->WaitOut("Press Ctrl+C to stop.\n", 60s))
        << server_->Out() << server_->Err();
  }

  std::string SQL(const std::string& sql) { return SQLite(cp_, sql); }

  // The Integration API and the REST API over https on the dashboard host.
  std::string API(const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body_file = "") {
    return InShell("curl -s --max-time 30 --cacert " + (dir_ / "ca.pem").string() +
                   " --resolve " + kDashboard + ":443:" + kControlAddr +
                   " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token +
                   "' -X " + method +
                   (body_file.empty() ? "" : " --data-binary @" + body_file) + " https://" +
                   kDashboard + path);
  }
  std::string APIBody(const std::string& method, const std::string& path,
                      const std::string& token, const std::string& body) {
    fs::path f = dir_ / ("body-" + std::to_string(++bodies_) + ".json");
    std::ofstream(f) << body;
    return API(method, path, token, f.string());
  }

  // POST /servers with the operator's key: the server and job IDs.
  std::pair<std::string, std::string> AddServer() {
    std::string made = APIBody(
        "POST", "/api/integration/v1/servers", kKey,
        "{\"name\":\"edge-1\",\"region\":\"eu\",\"host\":\"" + kEdgeAddr +
            "\",\"ssh_user\":\"root\",\"ssh_private_key\":\"" + JSONText(opKey_) +
            "\",\"tcp_port_range\":\"" + kRange + "\"}");
    std::string server = Match(made, "\"server\":\\{\"id\":\"(srv_[a-z2-7]{20})\"");
    std::string job = Match(made, "\"job\":\\{\"id\":\"(job_[A-Za-z0-9_]+)\"");
    EXPECT_FALSE(server.empty()) << made;
    EXPECT_FALSE(job.empty()) << made;
    return {server, job};
  }
  std::string JobStatus(const std::string& job) {
    return SQL("SELECT status || '|' || step FROM server_jobs WHERE id = '" + job + "'");
  }
  // Waits until the job is marked done, which it is as soon as the node
  // proved its new key (`*online` is then the moment).
  void WaitDone(const std::string& job, std::chrono::steady_clock::time_point* online) {
    Eventually(
        [&] {
          std::string s = JobStatus(job);
          return s.starts_with("succeeded|") || s.starts_with("failed|");
        },
        300s);
    *online = std::chrono::steady_clock::now();
  }
  // Waits for the job's own end, its last line logged: its record from the
  // API (status, error, log).
  std::string WaitJob(const std::string& server, const std::string& job) {
    std::string record;
    Eventually(
        [&] {
          record = API("GET", "/api/integration/v1/servers/" + server + "/jobs/" + job, kKey);
          return record.find("\"status\":\"failed\"") != std::string::npos ||
                 record.find("The node connected with its new key: installation complete") !=
                     std::string::npos;
        },
        300s);
    return record;
  }
  std::string NodeOutput() {
    return ReadAll(host_->path("/run/qv-systemd/quorvane-node.service.log"));
  }
  std::string NodePid() {
    std::string p = ReadAll(host_->path("/run/qv-systemd/quorvane-node.service.pid"));
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
    return p;
  }

  // A local service of kLocalServers ("http" or "echo") in the control
  // server's namespace, and its port.
  int Local(const std::string& mode) {
    locals_.push_back(In({"/usr/bin/python3", (dir_ / "local.py").string(), mode}));
    EXPECT_TRUE(locals_.back()->WaitOut("\n", 30s));
    return std::atoi(locals_.back()->Out().c_str());
  }
  std::string Account(const std::string& name, int64_t* uid) {
    APIBody("PUT", "/api/integration/v1/accounts/acct-" + name, kKey,
            R"({"email":")" + name + R"(@example.com"})");
    std::string made = APIBody("POST", "/api/integration/v1/accounts/acct-" + name + "/authtokens",
                               kKey, R"({"name":"cli"})");
    std::string id = SQL("SELECT id FROM users WHERE email = '" + name + "@example.com'");
    *uid = id.empty() ? 0 : std::stoll(id);
    std::string token = Match(made, "\"token\":\"([^\"]+)\"");
    EXPECT_FALSE(token.empty()) << made;
    return token;
  }
  // An agent placed by the broker; `extra` asks for particular tunnels.
  Child& Agent(const std::string& token, int web, int echo, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{QV_TESTAGENT_BIN,
                                  "--url",
                                  "ws://127.0.0.1:9/_quorvane/tunnel",
                                  "--broker",
                                  "https://" + kControlAddr + "/api/v1/agent/connect",
                                  "--broker-ca-file",
                                  (dir_ / "ca.pem").string(),
                                  "--token",
                                  token,
                                  "--ca-file",
                                  (dir_ / "ca.pem").string(),
                                  "--resolve",
                                  "edge." + kDomain + ":443:" + kEdgeAddr,
                                  "--http",
                                  "127.0.0.1:" + std::to_string(web),
                                  "--tcp",
                                  "127.0.0.1:" + std::to_string(echo)};
    args.insert(args.end(), extra.begin(), extra.end());
    agents_.push_back(In(args));
    return *agents_.back();
  }
  // A visitor's request through the node: the body.
  std::string Visit(const std::string& host) {
    return InShell("curl -s --max-time 30 --cacert " + (dir_ / "ca.pem").string() +
                   " --resolve " + host + ":443:" + kEdgeAddr + " https://" + host + "/");
  }
  // `n` random bytes through the TCP tunnel: how many came back equal.
  std::string Echo(const std::string& port, int n) {
    std::string f = (dir_ / ("echo-" + port + ".bin")).string();
    return InShell("head -c " + std::to_string(n) + " /dev/urandom > " + f +
                   " && timeout 60 nc -N " + kEdgeAddr + " " + port + " < " + f + " > " + f +
                   ".back && cmp -s " + f + " " + f + ".back && wc -c < " + f + ".back");
  }

  fs::path dir_, cp_;
  std::string ns_, vethCP_, vethEdge_, opKey_;
  int bodies_ = 0;
  std::string lastRefused_;  // the output of the last agent that got no tunnels
  std::unique_ptr<sshdHost> host_;
  std::unique_ptr<Child> server_;
  std::vector<std::unique_ptr<Child>> agents_, locals_;
};

TEST_F(InstalledNodeE2E, InstallsServesAndComesBackAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(StartControl());
  auto began = std::chrono::steady_clock::now();
  auto [server, job] = AddServer();
  ASSERT_FALSE(job.empty());
  std::chrono::steady_clock::time_point online;
  WaitDone(job, &online);
  std::string record = WaitJob(server, job);
  ASSERT_THAT(record, HasSubstr("\"status\":\"succeeded\"")) << record << "\n" << NodeOutput();
  ASSERT_THAT(record, HasSubstr("The node connected with its new key: installation complete"))
      << record;
  std::cout << "[ figures  ] API call to node online: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(online - began).count()
            << " ms" << std::endl;
  // The node runs as its service account from the written configuration.
  std::string pid = NodePid();
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(host_->in("ps -o user= -p " + pid).out, "quorvane\n");
  EXPECT_THAT(ReadAll("/proc/" + pid + "/cmdline"),
              HasSubstr(std::string("run\0--config\0/etc/quorvane/node.yml\0"sv)));

  // The node's tunnel domain, assigned to it with its certificate the way
  // an operator's upload leaves them, and made the default one; the
  // control server reads them at its start.
  StopServer(*server_);
  ASSERT_EQ(SQL("UPDATE tunnel_domains SET is_default = 0"), "");
  ASSERT_EQ(SQL("UPDATE plans SET max_tcp_tunnels = 2"), "");
  ASSERT_EQ(SQL("INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                "cert_source, cert_status, enabled, dns_ok, dns_ok_since, dns_checked_at, "
                "is_default, created_at, updated_at) VALUES ('" +
                kDomainID + "', '" + kDomain + "', '" + server +
                "', 'api', 'manual', 'manual', 'active', 1, 1, 1700000000, "
                "CAST(strftime('%s', 'now') AS INTEGER), 1, 1700000000, 1700000000)"),
            "");
  UploadManualCert(cp_, kDomain, dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_NO_FATAL_FAILURE(StartControl());
  // The node comes back to the new run by itself and is sent its domain.
  ASSERT_TRUE(Eventually(
      [&] {
        return NodeOutput().find("\"msg\":\"installed certificate bundle\",\"component\":"
                                 "\"certs\",\"domain\":\"" +
                                 kDomain + "\"") != std::string::npos;
      },
      120s))
      << NodeOutput();

  int64_t uid = 0;
  std::string token = Account("ivy", &uid);
  ASSERT_GT(uid, 0);
  int web = Local("http"), echo = Local("echo");
  // The broker places the agent on the node once the node is synced again.
  std::string host, port;
  ASSERT_TRUE(Eventually(
      [&] {
        Child& a = Agent(token, web, echo);
        if (a.WaitOut("\"remote_port\"", 60s) && a.WaitOut("\"hostname\"", 30s)) {
          host = Match(a.Out(), "\"hostname\":\"([a-z0-9-]+\\.e\\.test)\"");
          port = Match(a.Out(), "\"remote_port\":([0-9]+)");
          if (!host.empty() && !port.empty()) return true;
        }
        lastRefused_ = a.Out() + a.Err();
        agents_.pop_back();
        return false;
      },
      180s))
      << lastRefused_;

  // A visitor's request and a TCP echo through the node.
  auto traffic = [&](const std::string& h, const std::string& p) {
    EXPECT_EQ(Visit(h), "hello from the local service\n");
    EXPECT_EQ(Echo(p, 100000), "100000\n");
  };
  ASSERT_NO_FATAL_FAILURE(traffic(host, port));
  auto booked = [&]() -> std::pair<int64_t, int64_t> {
    std::string v =
        SQL("SELECT COALESCE(SUM(bytes_in), 0) || ' ' || COALESCE(SUM(bytes_out), 0) FROM "
            "usage_daily WHERE user_id = " +
            std::to_string(uid));
    std::istringstream is(v);
    int64_t a = -1, b = -1;
    is >> a >> b;
    return {a, b};
  };
  // The node has counted and delivered these bytes before it dies: what a
  // kill may lose is only what was never written.
  ASSERT_TRUE(Eventually(
      [&] {
        auto [i, o] = booked();
        return i >= 100000 && o >= 100000;
      },
      120s))
      << booked().first << " " << booked().second;

  // A kill -9: the supervisor starts the node again, and an agent that asks
  // for what it held gets the same host name and port.
  std::string before = NodePid();
  Child& first = *agents_.back();
  ASSERT_EQ(::kill(std::stoi(before), SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        std::string now = NodePid();
        return !now.empty() && now != before;
      },
      60s));
  ASSERT_TRUE(first.WaitOut("\"event\":\"stats\"", 60s)) << first.Out();
  std::string reclaim;
  ASSERT_TRUE(Eventually(
      [&] {
        Child& a = Agent(token, web, echo, {"--reclaim-hostname", host, "--reclaim-port", port});
        if (a.WaitOut("\"remote_port\"", 60s) && a.WaitOut("\"hostname\"", 30s)) {
          reclaim = a.Out();
          return true;
        }
        lastRefused_ = a.Out() + a.Err();
        agents_.pop_back();
        return false;
      },
      180s))
      << lastRefused_;
  Child& second = *agents_.back();
  std::string host2 = Match(reclaim, "\"hostname\":\"([a-z0-9-]+\\.e\\.test)\"");
  std::string port2 = Match(reclaim, "\"remote_port\":([0-9]+)");
  std::cout << "[ figures  ] after kill -9: host " << host << " -> " << host2 << ", port " << port
            << " -> " << port2 << std::endl;
  EXPECT_EQ(host2, host) << reclaim;
  EXPECT_EQ(port2, port) << reclaim;
  ASSERT_FALSE(host2.empty());
  ASSERT_FALSE(port2.empty());
  ASSERT_NO_FATAL_FAILURE(traffic(host2, port2));
  second.Signal(SIGTERM);
  ASSERT_TRUE(second.WaitOut("\"event\":\"stats\"", 60s)) << second.Out();

  // Every byte that the agents passed to and from their local services is
  // booked once: the first session's from the spool of the killed run, the
  // second's from the running node.
  auto stats = [](const std::string& out, const std::string& field) {
    std::string v = Match(out, "\"event\":\"stats\"[^}]*\"" + field + "\":([0-9]+)");
    return v.empty() ? int64_t{-1} : std::stoll(v);
  };
  const std::pair<int64_t, int64_t> want{
      stats(first.Out(), "bytes_to_local") + stats(second.Out(), "bytes_to_local"),
      stats(first.Out(), "bytes_from_local") + stats(second.Out(), "bytes_from_local")};
  EXPECT_GT(want.first, 200000);
  EXPECT_GT(want.second, 200000);
  EXPECT_TRUE(Eventually([&] { return booked() == want; }, 120s))
      << booked().first << " " << booked().second << " booked, " << want.first << " "
      << want.second << " passed";
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(booked(), want) << "booked twice";
}

TEST_F(InstalledNodeE2E, ANodeThatCannotStartFailsTheJobWithItsError) {
  ASSERT_NO_FATAL_FAILURE(StartControl());
  auto [server, job] = AddServer();
  ASSERT_FALSE(job.empty());
  // Once the probe found ports 80 and 443 free, another program takes 443.
  ASSERT_TRUE(Eventually(
      [&] {
        std::string s = JobStatus(job);
        return s.ends_with("|uploading") || s.ends_with("|installing") || !s.starts_with("running");
      },
      120s));
  ASSERT_THAT(JobStatus(job), ::testing::StartsWith("running|"));
  ASSERT_EQ(host_
                ->in("nohup /usr/bin/python3 -c 'import socket,time\n"
                     "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind((\"0.0.0.0\", 443)); s.listen(); time.sleep(600)' >/dev/null 2>&1 &\n"
                     "echo $! > /run/qv/blocker.pid")
                .status,
            0);
  std::string record = WaitJob(server, job);
  EXPECT_THAT(record, HasSubstr("\"status\":\"failed\"")) << record;
  std::string error = Match(record, "\"error\":\"([^\"]*)\"");
  EXPECT_THAT(error, ::testing::AnyOf(
                         ::testing::StartsWith("The installer reported: The quorvane-node service "
                                               "stops right after it starts: "),
                         ::testing::StartsWith("The installer reported: The quorvane-node service "
                                               "did not start within 15 seconds. It said: ")))
      << record;
  EXPECT_THAT(error, HasSubstr("listen :443: Address already in use")) << record;
  // The node's own lines are in the job's log, and the failed install
  // leaves no node running.
  EXPECT_THAT(record, HasSubstr("Last lines of the quorvane-node journal:")) << record;
  EXPECT_THAT(record, HasSubstr("quorvane-server: node: listen https :443: http: listen :443: "
                                "Address already in use\",\"source\":\"remote\""))
      << record;
  EXPECT_TRUE(Eventually([&] { return NodePid().empty(); }, 30s)) << NodeOutput();
}

}  // namespace installed_node
