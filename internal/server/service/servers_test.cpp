#include "internal/server/service/servers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/platform/format/format.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;

// ---- Plain checks ----

TEST(ServerFieldChecks, Table) {
  struct Case {
    std::function<Result<std::string>(std::string_view)> check;
    std::string input;
    std::string want;  // empty with ok=false: refused
    bool ok;
  };
  std::string n64(64, 'n');
  std::vector<Case> cases = {
      {validateServerName, n64, n64, true},
      {validateServerName, n64 + "n", "", false},
      {validateServerName, "  edge 1.fra_a-b  ", "edge 1.fra_a-b", true},
      {validateServerName, "", "", false},
      {validateServerName, "edge/1", "", false},
      {validateRegion, "", "", true},
      {validateRegion, std::string(32, 'r'), std::string(32, 'r'), true},
      {validateRegion, std::string(33, 'r'), "", false},
      {validateSSHUser, " ", "root", true},
      {validateSSHUser, "deploy_1-x", "deploy_1-x", true},
      {validateSSHUser, "_svc", "_svc", true},
      {validateSSHUser, "Deploy", "", false},
      {validateSSHUser, "1deploy", "", false},
      {validateSSHUser, "u" + std::string(31, 'x'), "u" + std::string(31, 'x'), true},
      {validateSSHUser, "u" + std::string(32, 'x'), "", false},
      {validateFingerprint, "", "", true},
      {validateFingerprint, "SHA256:" + std::string(43, 'A') + "=",
       "SHA256:" + std::string(43, 'A'), true},
      {validateFingerprint, "SHA256:" + std::string(43, 'b'), "SHA256:" + std::string(43, 'b'),
       true},
      {validateFingerprint, "SHA256:" + std::string(42, 'A'), "", false},
      {validateFingerprint, "MD5:" + std::string(43, 'A'), "", false},
      {normalizeInstallHost, "[2001:DB8::1]", "2001:db8::1", true},
      {normalizeInstallHost, "::ffff:203.0.113.5", "203.0.113.5", true},
      {normalizeInstallHost, " Edge-1.Example.COM. ", "edge-1.example.com", true},
  };
  for (const auto& c : cases) {
    auto r = c.check(c.input);
    EXPECT_EQ(r.ok(), c.ok) << Quote(c.input);
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << Quote(c.input);
    }
    if (!r.ok()) {
      EXPECT_EQ(CodeOf(r.error()), "validation");
    }
  }
  struct HostCase {
    std::string input;
    std::string message;
  };
  std::vector<HostCase> refused = {
      {"", "Enter the server's IP address or host name."},
      {std::string(254, 'a'), "The host must be at most 253 characters long."},
      {"fe80::1%eth0", "The host must not carry an IPv6 zone."},
      {"edge.example.com:2222",
       "Enter only the IP address or host name; the SSH port goes into ssh_port."},
      {"root@edge.example.com",
       "Enter only the IP address or host name; the SSH port goes into ssh_port."},
  };
  for (const auto& c : refused) {
    auto r = normalizeInstallHost(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(PublicMessage(r.error()), c.message);
  }
}

TEST(ServerStatusWords, Precedence) {
  store::Server edge;
  edge.Role = "edge";
  edge.AdminState = "active";
  store::ServerJob queued;
  queued.Status = "queued";
  store::ServerJob failed;
  failed.Status = "failed";
  types::ServerRuntime up;
  up.Connected = true;
  types::ServerRuntime down;
  types::ServerRuntime seen;
  seen.LastSeen = Time(std::chrono::seconds(1));
  auto with = [&](std::string state, Time first_seen = {}) {
    store::Server s = edge;
    s.AdminState = std::move(state);
    s.FirstSeenAt = first_seen;
    return s;
  };
  Time once = Time(std::chrono::seconds(100));
  struct Case {
    store::Server s;
    const store::ServerJob* job;
    types::ServerRuntime rt;
    std::string want;
  };
  store::Server control = edge;
  control.Role = "control";
  std::vector<Case> cases = {
      {with("disabled"), &queued, up, "disabled"},
      {with("active"), &queued, up, "provisioning"},
      {with("active"), &failed, down, "failed"},
      {with("active", once), &failed, down, "offline"},
      {with("active"), nullptr, seen, "offline"},
      {with("draining", once), nullptr, up, "draining"},
      {with("active", once), nullptr, up, "online"},
      {control, nullptr, down, "online"},
  };
  control.AdminState = "draining";
  cases.push_back({control, nullptr, down, "draining"});
  control.AdminState = "disabled";
  cases.push_back({control, nullptr, up, "disabled"});
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(ServerStatus(cases[i].s, cases[i].job, cases[i].rt), cases[i].want) << i;
  }
}

// Keys made by ssh-keygen once for the whole suite.
class Keys {
 public:
  static Keys& Get() {
    static Keys k;
    return k;
  }
  std::string ed25519, rsa_pem, ed25519_enc, rsa_pem_enc;
  std::string error;

 private:
  Keys() {
    char tmpl[] = "/tmp/qv-keys-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    auto make = [&](const std::string& name, const std::string& args) -> std::string {
      std::string cmd =
          "ssh-keygen -q " + args + " -f " + dir + "/" + name + " -C test >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) error = "ssh-keygen failed: " + cmd;
      std::ifstream f(dir + "/" + name);
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    };
    ed25519 = make("ed", "-t ed25519 -N ''");
    rsa_pem = make("rsa", "-t rsa -b 2048 -m PEM -N ''");
    ed25519_enc = make("ed_enc", "-t ed25519 -N 'right horse'");
    rsa_pem_enc = make("rsa_enc", "-t rsa -b 2048 -m PEM -N 'right horse'");
    std::string rm = "rm -rf " + dir;
    [[maybe_unused]] int rc = std::system(rm.c_str());
  }
};

TEST(PrivateKeys, ParsedWithLibssh) {
  Keys& k = Keys::Get();
  ASSERT_TRUE(k.error.empty()) << k.error;
  const std::string unreadable =
      "The private key could not be read. Paste the whole PEM or OpenSSH private key.";
  struct Case {
    std::string name, key, pass, message;  // empty message: accepted
  };
  std::vector<Case> cases = {
      {"ed25519", k.ed25519, "", ""},
      {"ed25519 with a needless passphrase", k.ed25519, "ignored", ""},
      {"rsa pem", k.rsa_pem, "", ""},
      {"ed25519 encrypted", k.ed25519_enc, "right horse", ""},
      {"rsa pem encrypted", k.rsa_pem_enc, "right horse", ""},
      {"ed25519 encrypted, no passphrase", k.ed25519_enc, "",
       "The private key is encrypted: add its passphrase."},
      {"rsa pem encrypted, no passphrase", k.rsa_pem_enc, "",
       "The private key is encrypted: add its passphrase."},
      {"ed25519 wrong passphrase", k.ed25519_enc, "wrong", "The passphrase is wrong."},
      {"rsa pem wrong passphrase", k.rsa_pem_enc, "wrong", "The passphrase is wrong."},
      {"garbage", "not a key at all", "", unreadable},
      {"truncated", k.ed25519.substr(0, k.ed25519.size() / 2), "", unreadable},
      {"broken body",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "",
       unreadable},
  };
  for (const auto& c : cases) {
    qv::Error err = checkPrivateKey(c.key, c.pass);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
    } else {
      EXPECT_EQ(PublicMessage(err), c.message) << c.name;
    }
  }
}

// ---- Operations on a real database ----

class ServersTest : public testing::InfraTest {
 protected:
  void configure(config::Config& c) override {
    c.Cluster.AllowPrivateTargets = false;
    c.Cluster.MaxServerCreatesPerHour = 2;
  }
  ServerInput input(const std::string& name, const std::string& host) {
    ServerInput in;
    in.Name = name;
    in.Host = host;
    in.HostKeyFingerprint = fp_;
    return in;
  }
  types::SSHCredentials password() { return types::SSHCredentials("correct horse", "", ""); }
  const std::string fp_ = "SHA256:" + std::string(43, 'Q');
};

TEST_F(ServersTest, HostKeyPolicyMatrix) {
  Keys& k = Keys::Get();
  ASSERT_TRUE(k.error.empty()) << k.error;
  struct Case {
    std::string policy;
    bool with_password;
    bool with_fingerprint;
    bool ok;
  };
  std::vector<Case> cases;
  for (std::string policy : {"", "tofu", "require_fingerprint", "password_requires_fingerprint"}) {
    for (bool pw : {true, false}) {
      for (bool fp : {true, false}) {
        bool ok = fp || policy == "tofu" ||
                  (!pw && (policy == "" || policy == "password_requires_fingerprint"));
        cases.push_back({policy, pw, fp, ok});
      }
    }
  }
  for (const auto& c : cases) {
    reconfigure([&](config::Config& cfg) { cfg.Cluster.HostKeyPolicy = c.policy; });
    types::SSHCredentials creds =
        c.with_password ? password() : types::SSHCredentials("", k.ed25519, "");
    qv::Error err = svc_->validateCredentials(&creds, c.with_fingerprint ? fp_ : "");
    EXPECT_EQ(!err, c.ok) << "policy " << Quote(c.policy) << " password " << c.with_password
                          << " fingerprint " << c.with_fingerprint << ": " << err;
    if (err) {
      EXPECT_EQ(
          PublicMessage(err),
          "Enter the server's SSH host key fingerprint. On the server console run: ssh-keygen "
          "-lf /etc/ssh/ssh_host_ed25519_key.pub");
    }
  }
}

TEST_F(ServersTest, CredentialChecks) {
  struct Case {
    std::string password, key, passphrase, message;
  };
  std::vector<Case> cases = {
      {"", "", "", "Send exactly one of ssh_password and ssh_private_key."},
      {"correct horse", "key", "", "Send exactly one of ssh_password and ssh_private_key."},
      {"correct horse", "", "pp", "ssh_private_key_passphrase is only used with ssh_private_key."},
      {"seven77", "", "", "The SSH password must be 8 to 1024 bytes long."},
      {std::string(1025, 'p'), "", "", "The SSH password must be 8 to 1024 bytes long."},
      {"line\nfeed!", "", "", "The SSH password contains characters that are not allowed."},
      {"", std::string(16385, 'k'), "", "The SSH private key must be at most 16 KiB."},
      {"", "k", std::string(1025, 'p'), "The passphrase is too long."},
  };
  for (const auto& c : cases) {
    types::SSHCredentials creds(c.password, c.key, c.passphrase);
    EXPECT_EQ(PublicMessage(svc_->validateCredentials(&creds, fp_)), c.message);
  }
  for (std::string ok : {std::string("eight888"), std::string(1024, 'p')}) {
    types::SSHCredentials creds(ok, "", "");
    EXPECT_FALSE(svc_->validateCredentials(&creds, fp_)) << ok.size();
  }
}

TEST_F(ServersTest, CreateStoresAndStartsTheInstall) {
  types::SSHCredentials creds = password();
  auto in = input("  Edge 1 ", "203.0.113.5");
  in.SSHPort = 0;
  in.HostKeyFingerprint = fp_ + "=";
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = true; });
  auto r = svc_->CreateServer(ctx_, in, &creds);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(creds.Password.empty());
  EXPECT_EQ(std::string(cluster_->handed.Password.begin(), cluster_->handed.Password.end()),
            "correct horse");
  const store::Server& s = r->View.Server;
  EXPECT_EQ(s.Name, "Edge 1");
  EXPECT_EQ(s.SSHPort, 22);
  EXPECT_EQ(s.SSHUser, "root");
  EXPECT_EQ(s.InstallAddr, "203.0.113.5");
  EXPECT_EQ(s.PublicIPv4, "203.0.113.5");
  EXPECT_EQ(s.TCPPortRange, "20000-29999");
  EXPECT_EQ(s.HostKeyFingerprint, fp_);
  EXPECT_EQ(r->View.Status, "provisioning");
  EXPECT_EQ(r->Job.Kind, "install");
  auto stored = store_->GetServer(ctx_, s.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->HostKeyFingerprint, fp_);
  EXPECT_EQ(alerts_->kinds, std::vector<std::string>{"server.created"});
  EXPECT_EQ(cluster_->count("StartInstall"), 1);
}

TEST_F(ServersTest, EveryRefusalWipesTheCredentialsAndGivesTheRateBack) {
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = true; });
  struct Case {
    std::string what;
    std::function<qv::Error(types::SSHCredentials*)> run;
  };
  makeServer("taken", "198.51.100.200");
  std::vector<Case> cases = {
      {"bad name",
       [&](auto* c) { return svc_->CreateServer(ctx_, input("a/b", "203.0.113.9"), c).error(); }},
      {"bad port",
       [&](auto* c) {
         auto in = input("x", "203.0.113.9");
         in.SSHPort = 65536;
         return svc_->CreateServer(ctx_, in, c).error();
       }},
      {"bad range",
       [&](auto* c) {
         auto in = input("x", "203.0.113.9");
         in.TCPPortRange = "80-90";
         return svc_->CreateServer(ctx_, in, c).error();
       }},
      {"the control server's address",
       [&](auto* c) {
         reconfigure([](config::Config& cfg) { cfg.Cluster.PublicIPv4 = "203.0.113.77"; });
         return svc_->CreateServer(ctx_, input("x", "203.0.113.77"), c).error();
       }},
      {"duplicate name (after the reservation)",
       [&](auto* c) { return svc_->CreateServer(ctx_, input("TAKEN", "203.0.113.9"), c).error(); }},
      {"duplicate host (after the reservation)",
       [&](auto* c) {
         return svc_->CreateServer(ctx_, input("fresh", "198.51.100.200"), c).error();
       }},
      {"refused start",
       [&](auto* c) {
         struct coded : CodedError {
           std::string ErrorText() const override { return " The runner is full. "; }
           std::string ServiceCode() const override { return "limit_reached"; }
         };
         auto ref = CodedErrorRef{std::make_shared<coded>()};
         cluster_->start_install = [ref](std::string_view) {
           return qv::Error::Typed(ref, "cluster: queue full");
         };
         auto r = svc_->CreateServer(ctx_, input("refused", "203.0.113.10"), c);
         cluster_->start_install = nullptr;
         return r.error();
       }},
      {"reinstall of the control server",
       [&](auto* c) { return svc_->ReinstallServer(ctx_, "srv_main", {}, c).error(); }},
  };
  for (const auto& c : cases) {
    types::SSHCredentials creds = password();
    qv::Error err = c.run(&creds);
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(creds.Password.empty() && creds.PrivateKey.empty()) << c.what;
  }
  // Nothing above used the hourly limit of two.
  auto servers = store_->ListServers(ctx_);
  ASSERT_TRUE(servers.ok());
  for (const auto& s : *servers) EXPECT_NE(s.Name, "refused");
  for (const char* name : {"one", "two"}) {
    types::SSHCredentials creds = password();
    auto r = svc_->CreateServer(
        ctx_, input(name, std::string("203.0.113.") + (name[0] == 'o' ? "21" : "22")), &creds);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
  }
  types::SSHCredentials creds = password();
  auto third = svc_->CreateServer(ctx_, input("three", "203.0.113.23"), &creds);
  EXPECT_EQ(PublicMessage(third.error()),
            "Too many server installations in the last hour; try again later.");
  EXPECT_TRUE(creds.Password.empty());
}

TEST_F(ServersTest, RefusedStartLeavesNoServerAndTheClusterMessage) {
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = true; });
  struct coded : CodedError {
    std::string ErrorText() const override {
      return "Too many installations are waiting; try again in a few minutes.";
    }
    std::string ServiceCode() const override { return "limit_reached"; }
  };
  auto ref = CodedErrorRef{std::make_shared<coded>()};
  cluster_->start_install = [ref](std::string_view) {
    return qv::Error::Typed(ref, "cluster: queue full");
  };
  types::SSHCredentials creds = password();
  auto r = svc_->CreateServer(ctx_, input("edge", "203.0.113.5"), &creds);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "limit_reached");
  EXPECT_EQ(PublicMessage(r.error()),
            "Too many installations are waiting; try again in a few minutes.");
  auto servers = store_->ListServers(ctx_);
  ASSERT_TRUE(servers.ok());
  EXPECT_EQ(servers->size(), 1u);  // the control server only
  auto queued = store_->CountQueuedJobs(ctx_);
  EXPECT_EQ(*queued, 0);
}

TEST_F(ServersTest, AViewFailingAfterTheStartStillReportsTheServerCreated) {
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = true; });
  std::string db = dir_.file("quorvane.db");
  cluster_->start_install = [db](std::string_view) {
    std::string cmd = "sqlite3 " + db + " 'ALTER TABLE server_usage_daily RENAME TO gone'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return qv::Error();
  };
  types::SSHCredentials creds = password();
  auto r = svc_->CreateServer(ctx_, input("edge", "203.0.113.5"), &creds);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->View.Server.Name, "edge");
  EXPECT_EQ(r->View.Status, "provisioning");
  ASSERT_TRUE(r->View.LatestJob.has_value());
  EXPECT_EQ(r->View.LatestJob->ID, r->Job.ID);
  EXPECT_TRUE(r->View.Domains.empty());
  EXPECT_EQ(r->View.BytesToday, 0);
  EXPECT_TRUE(store_->GetServer(ctx_, r->View.Server.ID).ok());
  EXPECT_NE(logText().find("service: view of a created server"), std::string::npos);
}

TEST_F(ServersTest, ReinstallChecks) {
  reconfigure([](config::Config& c) {
    c.Cluster.AllowPrivateTargets = true;
    c.Cluster.MaxServerCreatesPerHour = 3;
  });
  types::SSHCredentials creds = password();
  auto r = svc_->CreateServer(ctx_, input("edge", "203.0.113.5"), &creds);
  ASSERT_TRUE(r.ok()) << r.error();
  types::SSHCredentials again = password();
  ReinstallInput ri;
  ri.HostKeyFingerprint = fp_;
  auto busy = svc_->ReinstallServer(ctx_, r->View.Server.ID, ri, &again);
  EXPECT_EQ(PublicMessage(busy.error()), "An installation is already running.");
  EXPECT_TRUE(again.Password.empty());
  ASSERT_FALSE(store_->UpdateServerJob(ctx_, r->Job.ID, "failed", "", "x", Time{}, clock_.Now()));
  types::SSHCredentials third = password();
  ri.SSHUser = "deploy";
  auto ok = svc_->ReinstallServer(ctx_, r->View.Server.ID, ri, &third);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->Job.Kind, "reinstall");
  EXPECT_EQ(ok->View.Server.SSHUser, "deploy");
  EXPECT_EQ(alerts_->kinds.back(), "server.reinstalled");

  // A refused start marks the job failed, keeps the row and gives the rate
  // back: of the hourly limit of three, one is left after it.
  ASSERT_FALSE(store_->UpdateServerJob(ctx_, ok->Job.ID, "failed", "", "x", Time{}, clock_.Now()));
  struct coded : CodedError {
    std::string ErrorText() const override {
      return "SSH installs are not available on this control server.";
    }
    std::string ServiceCode() const override { return "unavailable"; }
  };
  auto ref = CodedErrorRef{std::make_shared<coded>()};
  cluster_->start_install = [ref](std::string_view) { return qv::Error::Typed(ref, "no runner"); };
  types::SSHCredentials fourth = password();
  auto refused = svc_->ReinstallServer(ctx_, r->View.Server.ID, ri, &fourth);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(PublicMessage(refused.error()),
            "SSH installs are not available on this control server.");
  EXPECT_TRUE(fourth.Password.empty());
  auto job = store_->LatestServerJob(ctx_, r->View.Server.ID);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Status, "failed");
  EXPECT_EQ(job->Error, "SSH installs are not available on this control server.");
  cluster_->start_install = nullptr;
  types::SSHCredentials fifth = password();
  EXPECT_TRUE(svc_->CreateServer(ctx_, input("other", "203.0.113.6"), &fifth).ok());
  types::SSHCredentials sixth = password();
  EXPECT_EQ(PublicMessage(svc_->CreateServer(ctx_, input("more", "203.0.113.7"), &sixth).error()),
            "Too many server installations in the last hour; try again later.");

  // Jobs and their logs.
  auto jobs = svc_->ListServerJobs(ctx_, r->View.Server.ID);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(jobs->size(), 3u);
  EXPECT_EQ(PublicMessage(svc_->GetServerJob(ctx_, r->View.Server.ID, r->Job.ID, -1).error()),
            "after must be an integer of 0 or more.");
  auto log = svc_->GetServerJob(ctx_, r->View.Server.ID, r->Job.ID, 0);
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_TRUE(log->Lines.empty());
  EXPECT_EQ(PublicMessage(svc_->GetServerJob(ctx_, "srv_main", r->Job.ID, 0).error()),
            "Job not found.");
}

TEST_F(ServersTest, UpdateAnnouncesAfterTheWrite) {
  auto a = makeServer("alpha", "198.51.100.1");
  auto b = makeServer("beta", "198.51.100.2");
  makeDomain("one.example.com", a.ID);
  makeDomain("two.example.com", b.ID);
  // Nothing changes: nothing written, announced or audited.
  ServerPatch same;
  same.Name = "alpha";
  ASSERT_TRUE(svc_->UpdateServer(ctx_, a.ID, same).ok());
  EXPECT_EQ(cluster_->count("ServerChanged"), 0);
  // A rename announces the server but no domain.
  ServerPatch rename;
  rename.Name = "Alpha 2";
  auto renamed = svc_->UpdateServer(ctx_, a.ID, rename);
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(cluster_->ops(), std::vector<std::string>{"ServerChanged"});
  EXPECT_EQ(store_->GetServer(ctx_, a.ID)->Name, "Alpha 2");
  EXPECT_TRUE(alerts_->kinds.empty());
  // A public address change announces every domain of the server.
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = true; });
  ServerPatch addr;
  addr.PublicIPv4 = "198.51.100.9";
  ASSERT_TRUE(svc_->UpdateServer(ctx_, a.ID, addr).ok());
  EXPECT_EQ(cluster_->count("DomainChanged"), 1);
  EXPECT_EQ(alerts_->kinds, std::vector<std::string>{"server.ip_changed"});
  struct Case {
    ServerPatch p;
    std::string message;
  };
  auto patch = [](auto f) {
    ServerPatch p;
    f(p);
    return p;
  };
  reconfigure([](config::Config& c) { c.Cluster.AllowPrivateTargets = false; });
  std::vector<Case> cases = {
      {patch([](auto& p) { p.PublicIPv4 = "2001:db8::1"; }),
       "public_ipv4 must be an IPv4 address."},
      {patch([](auto& p) { p.PublicIPv6 = "::ffff:1.2.3.4"; }),
       "public_ipv6 must be an IPv6 address."},
      {patch([](auto& p) { p.PublicIPv6 = "fe80::1%eth0"; }),
       "public_ipv6 must be an IPv6 address."},
      {patch([](auto& p) { p.PublicIPv4 = "10.0.0.1"; }),
       "That address is private or reserved; set cluster.allow_private_targets to allow it."},
      {patch([](auto& p) { p.CapacityMbps = -1; }), "capacity_mbps must be between 0 and 1000000."},
      {patch([](auto& p) { p.CapacityMbps = 1000001; }),
       "capacity_mbps must be between 0 and 1000000."},
      {patch([](auto& p) { p.Name = "BETA"; }), "A server named \"BETA\" already exists."},
  };
  for (const auto& c : cases) {
    auto r = svc_->UpdateServer(ctx_, a.ID, c.p);
    EXPECT_EQ(PublicMessage(r.error()), c.message);
  }
  // Refused changes were neither written nor announced.
  EXPECT_EQ(cluster_->count("ServerChanged"), 2);
  EXPECT_EQ(store_->GetServer(ctx_, a.ID)->Name, "Alpha 2");
  EXPECT_TRUE(
      svc_->UpdateServer(ctx_, a.ID, patch([](auto& p) { p.CapacityMbps = 1000000; })).ok());
  EXPECT_EQ(PublicMessage(svc_->UpdateServer(ctx_, "srv_main",
                                             patch([](auto& p) { p.TCPPortRange = "20000-20010"; }))
                              .error()),
            "Set tcp.port_range in server.yml.");
  EXPECT_TRUE(svc_->UpdateServer(ctx_, "srv_main", patch([](auto& p) { p.Name = "main"; })).ok());
}

TEST_F(ServersTest, StateCompromiseAndRevokedKeys) {
  auto a = makeServer("alpha", "198.51.100.1");
  store::HelloFacts hello;
  hello.Version = "0.2.1";
  ASSERT_FALSE(store_->RecordServerHello(ctx_, a.ID, hello));
  ASSERT_FALSE(store_->SetServerPendingKey(ctx_, a.ID, std::string(44, 'k')));
  EXPECT_EQ(PublicMessage(svc_->SetServerState(ctx_, a.ID, "paused", false).error()),
            "The server state must be \"active\", \"draining\" or \"disabled\".");
  EXPECT_EQ(PublicMessage(svc_->SetServerState(ctx_, a.ID, "draining", true).error()),
            "compromised=true is only accepted when disabling a server.");
  EXPECT_EQ(CodeOf(svc_->SetServerState(ctx_, "srv_main", "disabled", true).error()),
            "not_allowed");
  EXPECT_TRUE(cluster_->ops().empty());
  auto off = svc_->SetServerState(ctx_, a.ID, " DISABLED ", true);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(cluster_->ops(), (std::vector<std::string>{"ServerCompromised", "ServerChanged"}));
  auto stored = store_->GetServer(ctx_, a.ID);
  EXPECT_EQ(stored->AdminState, "disabled");
  EXPECT_TRUE(stored->PublicKey.empty() && stored->PendingPublicKey.empty());
  EXPECT_EQ(alerts_->kinds, std::vector<std::string>{"server.compromised"});
  auto back = svc_->SetServerState(ctx_, a.ID, "active", false);
  EXPECT_EQ(PublicMessage(back.error()),
            "This server's key was revoked because it was flagged compromised. Reinstall it, then "
            "enable it.");
  // Setting the same state again still announces it.
  ASSERT_TRUE(svc_->SetServerState(ctx_, a.ID, "disabled", false).ok());
  EXPECT_EQ(cluster_->count("ServerChanged"), 2);
}

TEST_F(ServersTest, UpgradeAndDelete) {
  auto a = makeServer("alpha", "198.51.100.1");
  EXPECT_EQ(PublicMessage(svc_->UpgradeServer(ctx_, a.ID).error()),
            "alpha is offline; it can be upgraded when it is online.");
  EXPECT_EQ(cluster_->count("UpgradeServer"), 0);
  cluster_->setRuntime(a.ID, true);
  ASSERT_TRUE(svc_->UpgradeServer(ctx_, a.ID).ok());
  EXPECT_EQ(cluster_->count("UpgradeServer"), 1);
  ASSERT_FALSE(store_->SetServerUpgrade(ctx_, a.ID, "9.9.9", ""));
  EXPECT_EQ(PublicMessage(svc_->UpgradeServer(ctx_, a.ID).error()),
            "An upgrade of alpha to 9.9.9 is already running.");
  EXPECT_EQ(cluster_->count("UpgradeServer"), 1);
  EXPECT_EQ(CodeOf(svc_->UpgradeServer(ctx_, "srv_main").error()), "not_allowed");

  auto b = makeServer("beta", "198.51.100.2");
  for (int i = 1; i <= 7; i++) makeDomain("d" + std::to_string(i) + ".example.com", b.ID);
  auto held = svc_->DeleteServer(ctx_, b.ID, false);
  EXPECT_EQ(PublicMessage(held),
            "Move or delete the tunnel domains of beta first: d1.example.com, d2.example.com, "
            "d3.example.com, d4.example.com, d5.example.com and 2 more.");
  EXPECT_EQ(cluster_->count("ServerDeleted"), 0);
  EXPECT_EQ(PublicMessage(svc_->DeleteServer(ctx_, "srv_main", false)),
            "The control server cannot be deleted.");
  ASSERT_FALSE(svc_->DeleteServer(ctx_, a.ID, true));
  EXPECT_FALSE(store_->GetServer(ctx_, a.ID).ok());
  EXPECT_EQ(cluster_->calls.back().op, "ServerDeleted");
  EXPECT_TRUE(cluster_->calls.back().flag);
  EXPECT_EQ(alerts_->kinds.back(), "server.compromised");
}

TEST_F(ServersTest, ViewsOfServers) {
  auto a = makeServer("alpha", "198.51.100.1");
  auto d = makeDomain("moving.example.com", a.ID);
  auto b = makeServer("beta", "198.51.100.2");
  ASSERT_FALSE(store_->StartDomainMove(ctx_, d.ID, b.ID, clock_.Now()));
  store::Server upd = *store_->GetServer(ctx_, a.ID);
  upd.PublicIPv4 = "203.0.113.5";
  ASSERT_FALSE(store_->UpdateServer(ctx_, upd));
  cluster_->runtimes[a.ID].Connected = true;
  cluster_->runtimes[a.ID].ObservedIP = "198.51.100.7";
  cluster_->runtimes[a.ID].Version = "9.0.0";
  auto views = svc_->ListServers(ctx_);
  ASSERT_TRUE(views.ok()) << views.error();
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ((*views)[0].Server.ID, "srv_main");
  EXPECT_EQ((*views)[0].Status, "online");
  const ServerView& va = (*views)[1];
  EXPECT_EQ(va.Version, "9.0.0");
  ASSERT_EQ(va.Warnings.size(), 1u);
  EXPECT_EQ(va.Warnings[0].Detail,
            "The server connects from 198.51.100.7, but its public address is 203.0.113.5.");
  EXPECT_EQ(va.Domains.size(), 1u);
  EXPECT_EQ((*views)[2].Domains.size(), 1u);  // both ends of a move list it
  EXPECT_EQ((*views)[2].Status, "failed");
  EXPECT_EQ(va.BytesToday, 0);
  EXPECT_EQ(CodeOf(svc_->GetServer(ctx_, std::string(65, 's')).error()), "not_found");
}

// The control server's own edge takes its TCP ports from tcp.port_range,
// which its view shows in place of the row's default; nodes keep their own.
TEST_F(ServersTest, TheControlServersViewShowsTheConfiguredTCPRange) {
  auto a = makeServer("alpha", "198.51.100.1");
  struct Case {
    std::string range, want;
  } cases[] = {{"31000-31999", "31000-31999"}, {" 40000 - 40010 ", "40000-40010"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    reconfigure([&](config::Config& cfg) { cfg.TCP.PortRange = c.range; });
    auto main = svc_->GetServer(ctx_, "srv_main");
    ASSERT_TRUE(main.ok()) << main.error();
    const std::string& want = c.want;
    EXPECT_EQ(main->Server.TCPPortRange, want);
    auto views = svc_->ListServers(ctx_);
    ASSERT_TRUE(views.ok()) << views.error();
    EXPECT_EQ((*views)[0].Server.TCPPortRange, want);
    EXPECT_EQ(svc_->GetServer(ctx_, a.ID)->Server.TCPPortRange, "20000-29999");
  }
}

}  // namespace
}  // namespace qv::service
