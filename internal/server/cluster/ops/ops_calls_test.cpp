// The cluster operations on a hub over a real SQLite file: install refusals
// and what the runner is given, the control server's own addresses, the
// removal and compromise of a connected node, and which certificates a
// deleted or compromised server's departure rotates and revokes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/moves/moves.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/domainops/manager.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/store/store.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tunnel-domain manager's certificate work, recorded.
class fakeDomainWork final : public domainWork {
 public:
  // One recorded request, in the order the hub made it. The defaulted equality lets the tests
  // match whole records. A rotation leaves the serial empty because it names only the domain.
  struct call {
    std::string op;  // "rotate" or "revoke"
    std::string domain;
    std::string serial;
    int reason = 0;
    bool operator==(const call&) const = default;
  };
  void sync(const std::string& id) override {
    std::lock_guard lk(mu);
    synced.push_back(id);
  }
  asio::awaitable<Error> check(Context, std::string, bool) override { co_return checkErr; }
  asio::awaitable<Error> installManual(Context, std::string, std::string, std::string) override {
    co_return installErr;
  }
  // The request is recorded before the outcome is chosen, so a refused rotation still appears in
  // the list. The lock is held to the end of the coroutine, which is sound only while there is no
  // suspension inside: a resumption on another thread would unlock the mutex from the wrong one.
  asio::awaitable<Error> rotate(Context, std::string id, int reason) override {
    std::lock_guard lk(mu);
    calls.push_back({"rotate", id, "", reason});
    co_return failRotate.contains(id) ? Error::New("acme: refused") : Error();
  }
  asio::awaitable<Error> revoke(Context, std::string id, std::string serial, int reason) override {
    std::lock_guard lk(mu);
    calls.push_back({"revoke", id, serial, reason});
    co_return Error();
  }
  asio::awaitable<void> remove(Context, types::DeletedDomain d) override {
    std::lock_guard lk(mu);
    removed.push_back(d.ID);
    co_return;
  }
  // Returns a copy taken under the lock, so the polling test thread can measure and match it while
  // the hub is still adding calls.
  std::vector<call> callsNow() {
    std::lock_guard lk(mu);
    return calls;
  }

  // Guards the recorded lists. The configured outcomes below are written by the test without the
  // lock, so they have to be set before the operation that reads them is started.
  std::mutex mu;
  std::vector<call> calls;
  std::vector<std::string> synced;
  std::vector<std::string> removed;
  std::set<std::string> failRotate;
  Error checkErr;
  Error installErr;
};

// Each test calls StartHub itself, after it has filled in the configuration it needs. The helpers
// write servers, jobs and domains straight into the store and return the IDs the store gave them.
class OpsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    extensions_ = {installParts};
  }
  // Dereferences hub_, so it may be used only after StartHub.
  hubParts& parts() { return *partsOf(*hub_); }
  // Numbers the servers made by InstallJob so that their names and hosts differ. The count starts
  // at 1 in each test, which is why a test can expect the host edge-install-1.example.net.
  int installs_ = 0;
  // A second edge with a key of its own.
  std::string OtherEdge(const std::string& name) {
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    store::Server s;
    s.Name = name;
    s.Role = "edge";
    s.Host = name + ".example.net";
    s.PublicKey = cp::FormatPublicKey(cp::PublicOf(*k));
    // CreateServer fills in the ID of the record it is given, and that ID is what the helper
    // returns.
    Error e = st_->CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    return s.ID;
  }

  // An edge with an install address and a queued job for it.
  std::string InstallJob(const std::string& install_addr, const std::string& kind = "install",
                         const std::string& status = "queued") {
    store::Server s;
    s.Name = "edge-install-" + std::to_string(++installs_);
    s.Role = "edge";
    s.Host = s.Name + ".example.net";
    s.SSHPort = 2222;
    s.SSHUser = "deploy";
    // Stored exactly as given, so that a test can pass blanks or an IPv4-mapped form and see how
    // the install itself reads them.
    s.InstallAddr = install_addr;
    s.HostKeyFingerprint = "SHA256:abc";
    s.TCPPortRange = "20000-20100";
    Error e = st_->CreateServer(ctx_, s);
    EXPECT_FALSE(e) << e;
    store::ServerJob j;
    j.ServerID = s.ID;
    j.Kind = kind;
    j.Status = status;
    e = st_->CreateServerJob(ctx_, j);
    EXPECT_FALSE(e) << e;
    return j.ID;
  }
  std::string Domain(const std::string& name, const std::string& server,
                     const std::string& serial) {
    store::TunnelDomain d;
    d.Domain = name;
    d.ServerID = server;
    d.Origin = "api";
    d.DNSProvider = "manual";
    d.Enabled = true;
    d.CertSource = "acme";
    Error e = st_->CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(e) << e;
    // An empty serial leaves the domain without any certificate state. Otherwise the serial
    // becomes the current one, which the departure tests compare with the serials pushed to a
    // server.
    if (!serial.empty()) {
      store::CertState c;
      c.Source = "acme";
      c.Status = "active";
      c.Serial = serial;
      c.NotAfter = std::chrono::system_clock::now() + 24h * 30;
      e = st_->SetTunnelDomainCert(ctx_, d.ID, c);
      EXPECT_FALSE(e) << e;
    }
    return d.ID;
  }
  // Waits until the fake saw n calls.
  std::vector<fakeDomainWork::call> WaitCalls(fakeDomainWork& w, size_t n) {
    // Polls because the certificate work reaches the fake from the hub's side after the operation
    // was called. On a time-out it returns what has arrived, so the caller's matcher reports the
    // difference. The short pause after the loop gives a surplus call time to show up.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && w.callsNow().size() < n) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);  // nothing more arrives
    return w.callsNow();
  }
};

// What the runner was handed, copied out of the enqueue callback so that it can be checked after
// startInstall has returned.
struct given {
  std::string job;
  provision::Target target;
  provision::InstallParams params;
  std::string password;
};

TEST_F(OpsTest, EveryRefusalOfAnInstallWipesTheCredentials) {
  StartHub();
  // This job serves two cases: without a runner it gives unavailable and with one it gives
  // conflict. That pins the order of the checks, the runner being looked at before the state of
  // the job.
  std::string running = InstallJob("203.0.113.7", "install", "running");
  // An address of blanks only counts as no address.
  std::string no_addr = InstallJob("  ");
  auto control = st_->GetServer(ctx_, "srv_main");
  ASSERT_TRUE(control.ok());
  store::ServerJob cj;
  cj.ServerID = "srv_main";
  ASSERT_FALSE(st_->CreateServerJob(ctx_, cj));
  struct Case {
    std::string name;
    std::string job;
    bool runner;
    std::string code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"no runner", running, false, "unavailable",
       "SSH installs are not available on this control server."},
      {"unknown job", "job_missing", true, "not_found", "Install job not found."},
      {"running job", running, true, "conflict",
       "This installation is not waiting to run any more."},
      {"control server", cj.ID, true, "not_allowed",
       "The control server is updated by its own deployment."},
      {"no install address", no_addr, true, "validation",
       "The server has no install address; run Reinstall."},
  };
  for (const Case& c : cases) {
    bool called = false;
    // An empty function is how the hub's parts express that there is no runner. The other cases
    // install one that notes the call, to prove that the refusal came before anything was queued.
    parts().enqueue = c.runner
                          ? enqueueFunc([&called](std::string_view, provision::Target,
                                                  types::SSHCredentials, provision::InstallParams) {
                              called = true;
                              return Error();
                            })
                          : enqueueFunc();
    types::SSHCredentials creds("hunter2", "-----BEGIN KEY-----", "phrase");
    // Pointer and length are taken before the call because the password reports itself empty
    // afterwards. The loop at the end reads through this pointer, so emptying the credentials has
    // to leave their storage allocated.
    const unsigned char* pw = creds.Password.data();
    size_t pw_len = creds.Password.size();
    // The credentials go in by reference, and a refusal has to empty the caller's own object, not
    // a copy of it.
    Error e = startInstall(*hub_, ctx_, c.job, creds);
    const service::CodedError* coded = service::AsCodedError(e);
    ASSERT_NE(coded, nullptr) << c.name << ": " << e;
    EXPECT_EQ(coded->ServiceCode(), c.code) << c.name;
    EXPECT_EQ(coded->ErrorText(), c.msg) << c.name;
    EXPECT_FALSE(called) << c.name;
    EXPECT_TRUE(creds.Password.empty() && creds.PrivateKey.empty() && creds.Passphrase.empty())
        << c.name;
    // The password's bytes were overwritten where they lay.
    for (size_t i = 0; i < pw_len; ++i) EXPECT_EQ(pw[i], 0) << c.name;
  }
}

TEST_F(OpsTest, AnInstallHandsTheRunnerTheTargetAndSpecAndMapsItsErrors) {
  // Upper case on purpose: the setting is matched without regard to case, and this value has to
  // arrive at the runner as ChannelBinding false.
  cfg_.Cluster.ChannelBinding = "OFF";
  cfg_.Cluster.PublicIPv4 = "198.51.100.9";
  StartHub();
  // The blanks are trimmed and the IPv4-mapped form is reduced to plain IPv4, so the runner's
  // target reads 203.0.113.7.
  std::string job = InstallJob(" ::ffff:203.0.113.7 ", "reinstall");
  given got;
  Error answer;
  parts().interfaces = [] {
    return Result<std::vector<netguard::Addr>>(std::vector<netguard::Addr>{});
  };
  // Captures answer by reference, so the later cases change what the runner replies without
  // installing a new callback.
  parts().enqueue = [&got, &answer](std::string_view id, provision::Target t,
                                    types::SSHCredentials creds, provision::InstallParams s) {
    got.job = std::string(id);
    got.target = t;
    got.params = s;
    got.password.assign(creds.Password.begin(), creds.Password.end());
    return answer;
  };
  types::SSHCredentials creds("hunter2", "", "");
  ASSERT_FALSE(startInstall(*hub_, ctx_, job, creds));
  EXPECT_EQ(got.job, job);
  EXPECT_EQ(got.password, "hunter2");
  EXPECT_EQ(got.target.Addr.String(), "203.0.113.7");
  EXPECT_EQ(got.target.Host, "edge-install-1.example.net");
  EXPECT_EQ(got.target.Port, 2222);
  EXPECT_EQ(got.target.User, "deploy");
  EXPECT_EQ(got.target.ExpectedFingerprint, "SHA256:abc");
  // No policy configured: a password needs a known fingerprint.
  EXPECT_EQ(got.target.Policy, "password_requires_fingerprint");
  EXPECT_EQ(got.params.Kind, "reinstall");
  EXPECT_FALSE(got.params.ChannelBinding);
  EXPECT_EQ(got.params.TCPRange, "20000-20100");
  EXPECT_EQ(got.params.ControlKey, hub_->ControlPublicKey());
  EXPECT_TRUE(got.params.ControlKey.starts_with("ed25519:"));
  ASSERT_EQ(got.params.ForbiddenAddrs.size(), 1u);
  EXPECT_EQ(got.params.ForbiddenAddrs[0].String(), "198.51.100.9");
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: install job queued"));

  struct Case {
    Error err;
    std::string code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {Wrap(provision::ErrTooManyInstalls, "x"), "limit_reached",
       "Too many installations are waiting; try again in a few minutes."},
      {provision::ErrJobQueued, "conflict", "An installation is already running."},
      {provision::ErrRunnerClosed, "unavailable",
       "The control server is shutting down; try again in a moment."},
  };
  // The same job can be submitted again each time because neither startInstall nor this callback
  // moves it out of the queued state.
  for (const Case& c : cases) {
    answer = c.err;
    types::SSHCredentials again("pw", "", "");
    Error e = startInstall(*hub_, ctx_, job, again);
    const service::CodedError* coded = service::AsCodedError(e);
    ASSERT_NE(coded, nullptr) << e;
    EXPECT_EQ(coded->ServiceCode(), c.code);
    EXPECT_EQ(coded->ErrorText(), c.msg);
    // The coded error still wraps the runner's own error, so callers can test for the cause as
    // well as read the sentence. The first case shows that a cause which is itself wrapped is
    // recognised too.
    EXPECT_TRUE(Is(e, c.err));
  }
  // An error without a mapping passes through with its text unchanged and without a service code.
  answer = Error::New("provision: disk full");
  types::SSHCredentials other("pw", "", "");
  Error e = startInstall(*hub_, ctx_, job, other);
  EXPECT_EQ(service::AsCodedError(e), nullptr);
  EXPECT_EQ(e.Message(), "provision: disk full");
}

TEST_F(OpsTest, ChannelBindingStaysOnForAutoAndEmpty) {
  for (const char* setting : {"", "auto", " Auto "}) {
    cfg_.Cluster.ChannelBinding = setting;
    cfg_.Cluster.HostKeyPolicy = " TOFU ";
    // Only the first round starts the hub. Later rounds change the settings under the running hub
    // and queue a fresh job on a new server.
    if (!hub_) StartHub();
    std::string job = InstallJob("203.0.113.8");
    given got;
    parts().enqueue = [&got](std::string_view, provision::Target t, types::SSHCredentials,
                             provision::InstallParams s) {
      got.target = t;
      got.params = s;
      return Error();
    };
    types::SSHCredentials creds("pw", "", "");
    ASSERT_FALSE(startInstall(*hub_, ctx_, job, creds));
    EXPECT_TRUE(got.params.ChannelBinding) << setting;
    // The policy was configured as " TOFU ", so it is trimmed and put in lower case before the
    // runner gets it.
    EXPECT_EQ(got.target.Policy, "tofu");
  }
}

TEST_F(OpsTest, ControlAddrsTakeTheConfiguredAndTheGlobalInterfaceAddresses) {
  cfg_.Cluster.PublicIPv4 = " 203.0.113.5 ";
  cfg_.Cluster.PublicIPv6 = "::ffff:198.51.100.1";
  StartHub();
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return netguard::Addr::V4({a, b, c, d});
  };
  parts().interfaces = [&] {
    return Result<std::vector<netguard::Addr>>(std::vector<netguard::Addr>{
        v4(127, 0, 0, 1),                            // loopback
        v4(10, 1, 2, 3),                             // private
        v4(169, 254, 1, 1),                          // link-local
        v4(203, 0, 113, 5),                          // also configured
        netguard::Addr::Parse("2001:db8::7%eth0"),   // zone dropped
        netguard::Addr::Parse("fe80::1"),            // link-local
        netguard::Addr::Parse("fd00::1"),            // private
        netguard::Addr::Parse("::ffff:192.0.2.44"),  // mapped
        v4(192, 0, 2, 44),                           // the same, unmapped
        netguard::Addr::Parse("::1"),                // loopback
    });
  };
  std::vector<std::string> got;
  for (const auto& a : controlAddrs(*hub_)) got.push_back(a.String());
  // The order matters: the configured IPv4 address first, then the configured IPv6 setting (here a
  // mapped address, shown as IPv4), then the interface addresses in the order they were listed.
  EXPECT_THAT(got, ElementsAre("203.0.113.5", "198.51.100.1", "2001:db8::7", "192.0.2.44"));

  // Interfaces that cannot be listed leave the configured addresses; a
  // configured text that is no address is skipped.
  cfg_.Cluster.PublicIPv4 = "not-an-ip";
  parts().interfaces = [] { return Result<std::vector<netguard::Addr>>(Error::New("no")); };
  got.clear();
  for (const auto& a : controlAddrs(*hub_)) got.push_back(a.String());
  EXPECT_THAT(got, ElementsAre("198.51.100.1"));
  // Changed while the hub is running: controlAddrs reads the configuration at each call. The IPv4
  // setting is still the unusable text, so with only a loopback interface the result is empty.
  cfg_.Cluster.PublicIPv6 = "";
  parts().interfaces = [&] {
    return Result<std::vector<netguard::Addr>>(std::vector<netguard::Addr>{v4(127, 0, 0, 1)});
  };
  EXPECT_TRUE(controlAddrs(*hub_).empty());
}

TEST_F(OpsTest, IPsAndTLSModeOfEveryServer) {
  cfg_.Cluster.PublicIPv4 = " ::ffff:203.0.113.9 ";
  cfg_.Cluster.PublicIPv6 = "fe80::1%eth0";
  cfg_.TLS.Mode = "  ACME ";
  store::Server s;
  s.Name = "edge-facts";
  s.Role = "edge";
  s.Host = "edge-facts.example.net";
  s.PublicIPv4 = "bad";
  s.PublicIPv6 = "2001:DB8::1";
  s.TLSMode = "off";
  ASSERT_FALSE(st_->CreateServer(ctx_, s));
  std::string edge = s.ID;
  StartHub();
  // Addresses are normalised, not filtered: the link-local one is reported and merely loses its
  // zone, in contrast to link-local interface addresses in controlAddrs.
  EXPECT_EQ(hub_->IPs("srv_main"),
            std::make_pair(std::string("203.0.113.9"), std::string("fe80::1")));
  // Text that is no address becomes an empty string without affecting the other family, and IPv6
  // is returned in lower case.
  EXPECT_EQ(hub_->IPs(edge), std::make_pair(std::string(""), std::string("2001:db8::1")));
  EXPECT_EQ(hub_->IPs("srv_nothere"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(hub_->TLSMode("srv_main"), "acme");
  EXPECT_EQ(hub_->TLSMode(edge), "off");
  // An unknown server gives empty values, not an error, here as for its addresses.
  EXPECT_EQ(hub_->TLSMode("srv_nothere"), "");
}

TEST_F(OpsTest, ARemovedNodeGetsTheSignedStatementAndACloseAndACompromisedOneIsRevoked) {
  std::string edge = Edge();
  StartHub();
  struct Case {
    bool removal;
    std::vector<std::string> caps;
    std::string type;  // the message that precedes the close; empty: none
    int code;
    std::string reason;
  };
  // A removal sends the shutdown and closes with 1000. A revocation closes with 4401 and first
  // sends the disabled state, but only to a node that announced the set_state capability.
  const std::vector<Case> cases = {
      {true, {}, "shutdown", 1000, "removed"},
      {false, {"set_state"}, "set_state", 4401, "server key revoked"},
      {false, {}, "", 4401, "server key revoked"},
  };
  // All rounds connect the same edge, so the hub may still return the connection of the round
  // before. Comparing with it keeps the test from dropping a connection that is already ending.
  nodeConnPtr previous;
  for (const Case& c : cases) {
    auto o = NodeOptions(edge);
    o.capabilities = c.caps;
    auto n = Connect(o);
    ASSERT_FALSE(n->connectErr) << n->connectErr;
    nodeConnPtr conn;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      conn = hub_->connected(edge);
      if (conn && conn != previous) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(conn && conn != previous);
    previous = conn;
    // Copied before the drop, because the removal statement is checked later against the nonce of
    // this very connection.
    cp::Bytes nonce = conn->nodeNonce;
    dropServerState(*hub_, ctx_, edge, c.removal);
    auto closed = n->events.Wait("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->Code, c.code);
    EXPECT_EQ(closed->Reason, c.reason);
    if (c.type == "shutdown") {
      auto m = n->events.Wait("message", 5s, "shutdown");
      ASSERT_TRUE(m);
      cp::Shutdown sd;
      ASSERT_FALSE(json::Unmarshal(m->Body.bytes, sd));
      EXPECT_EQ(sd.Reason, "This server was removed from the Quorvane cluster.");
      EXPECT_FALSE(sd.Restart);
      // The statement must verify under the control key for this server ID and this nonce, so one
      // made for another node or another connection would not pass.
      auto ok = cp::VerifyRemoval(cp::PublicOf(hub_->keys().control), sd.Removal, edge, nonce,
                                  std::chrono::system_clock::now());
      EXPECT_TRUE(ok.ok()) << ok.error();
    } else if (!c.type.empty()) {
      auto m = n->events.Wait("message", 5s, c.type);
      ASSERT_TRUE(m);
      EXPECT_THAT(m->Body.bytes, HasSubstr(R"("admin_state":"disabled")"));
    } else {
      EXPECT_FALSE(n->events.Wait("message", 1s, "set_state"));
    }
    EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: server state dropped"));
  }
}

TEST_F(OpsTest, TheControlServerIsNeverDroppedAndAnUnconnectedServerStillLosesItsState) {
  std::string edge = Edge();
  StartHub();
  // The control server goes first because the log accumulates: once the edge has been dropped, the
  // absence of the message could no longer be checked.
  serverCompromised(*hub_, ctx_, "srv_main");
  serverDeleted(*hub_, ctx_, "srv_main", true);
  EXPECT_THAT(logs_->Contents(), ::testing::Not(HasSubstr("cluster: server state dropped")));
  serverDeleted(*hub_, ctx_, edge, false);
  EXPECT_THAT(logs_->Contents(), HasSubstr("server state dropped"));
  EXPECT_THAT(logs_->Contents(), HasSubstr(edge));
}

TEST_F(OpsTest, ACompromisedServerRotatesWhatItHeldAndRevokesWhatWasPushedToIt) {
  std::string edge = Edge();
  std::string other = OtherEdge("edge-2");
  StartHub();
  auto work = std::make_shared<fakeDomainWork>();
  parts().domainOps = work;
  // held: owned by the compromised server, never pushed; current serial s1.
  std::string held = Domain("held.example.net", edge, "s1");
  // pushed: owned elsewhere; the current serial and an older one were pushed.
  std::string pushed = Domain("pushed.example.net", other, "p2");
  // failing: its rotation fails, so its current serial is revoked directly.
  std::string failing = Domain("failing.example.net", other, "f2");
  work->failRotate.insert(failing);
  // stale: only an older serial was pushed; the current one stays.
  std::string stale = Domain("stale.example.net", other, "t2");
  Time t = std::chrono::system_clock::now();
  // Each entry records that the serial was pushed to the compromised edge. For example, p1 and p2
  // both went there for pushed, while for stale only t1 did and its current t2 did not.
  for (auto [d, serial] : std::vector<std::pair<std::string, std::string>>{
           {pushed, "p1"}, {pushed, "p2"}, {failing, "f1"}, {failing, "f2"}, {stale, "t1"}}) {
    ASSERT_FALSE(st_->RecordCertPush(ctx_, d, edge, serial, t));
  }
  // The domains were written straight to the store after the hub had started, so the hub's own
  // view of them is brought up to date before the compromise.
  ASSERT_FALSE(RunCo(hub_->tunnelDomains().reload(ctx_)));
  serverCompromised(*hub_, ctx_, edge);
  // Seven is the sum over the domains: one call for held, two for pushed, three for failing and
  // one for stale.
  auto calls = WaitCalls(*work, 7);
  using C = fakeDomainWork::call;
  // The grouping is by domain ID; check per domain.
  auto of = [&calls](const std::string& id) {
    std::vector<C> out;
    for (const auto& c : calls) {
      if (c.domain == id) out.push_back(c);
    }
    return out;
  };
  EXPECT_THAT(of(held), ElementsAre(C{"rotate", held, "", 1}));
  // The current p2 is covered by the rotation and gets no revocation of its own. The older p1 is
  // revoked separately, after the rotation.
  EXPECT_THAT(of(pushed), ElementsAre(C{"rotate", pushed, "", 1}, C{"revoke", pushed, "p1", 1}));
  // The refused rotation leaves f2 in use, so after the older f1 it is revoked as well.
  EXPECT_THAT(of(failing), ElementsAre(C{"rotate", failing, "", 1}, C{"revoke", failing, "f1", 1},
                                       C{"revoke", failing, "f2", 1}));
  EXPECT_THAT(of(stale), ElementsAre(C{"revoke", stale, "t1", 1}));
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: rotate a certificate pushed to a compromised server"));
}

TEST_F(OpsTest, ADeletedServerRotatesOnlyForeignDomainsWhoseCurrentCertificateItGot) {
  std::string edge = Edge();
  std::string other = OtherEdge("edge-2");
  StartHub();
  auto work = std::make_shared<fakeDomainWork>();
  parts().domainOps = work;
  std::string own = Domain("own.example.net", edge, "o1");
  std::string foreign = Domain("foreign.example.net", other, "x2");
  std::string old = Domain("old.example.net", other, "y2");
  Time t = std::chrono::system_clock::now();
  ASSERT_FALSE(st_->RecordCertPush(ctx_, own, edge, "o1", t));
  ASSERT_FALSE(st_->RecordCertPush(ctx_, foreign, edge, "x2", t));
  ASSERT_FALSE(st_->RecordCertPush(ctx_, old, edge, "y1", t));
  // Three domains, one call: own belongs to the deleted server and is left alone, foreign had its
  // current x2 pushed there and is rotated, and old had only the superseded y1 pushed, which a
  // deletion does not revoke.
  serverDeleted(*hub_, ctx_, edge, false);
  auto calls = WaitCalls(*work, 1);
  using C = fakeDomainWork::call;
  // A deletion passes reason 4, where a compromise passes 1.
  EXPECT_THAT(calls, ElementsAre(C{"rotate", foreign, "", 4}));
}

TEST_F(OpsTest, ServiceLayerErrorsOfTheManagerWork) {
  StartHub();
  auto ops = NewClusterOps(hub_);
  // Without a manager both operations must answer with a sentence for the user. The manager is set
  // further down on the same ops object and takes effect, so it is looked up at each call.
  parts().domainOps.reset();
  Error e = ops->CheckDomain(ctx_, "tdom_x", false);
  ASSERT_NE(service::AsCodedError(e), nullptr);
  EXPECT_EQ(service::AsCodedError(e)->ErrorText(),
            "DNS checks are not available on this control server.");
  e = ops->InstallCertificate(ctx_, "tdom_x", "c", "k");
  EXPECT_EQ(service::AsCodedError(e)->ErrorText(),
            "Certificate management is not available on this control server.");
  auto work = std::make_shared<fakeDomainWork>();
  parts().domainOps = work;
  // An error of the DNS check reaches the caller as it is, without a code, whereas known errors of
  // a certificate installation are translated.
  work->checkErr = Error::New("domainops: NXDOMAIN");
  e = ops->CheckDomain(ctx_, "tdom_x", true);
  EXPECT_EQ(e.Message(), "domainops: NXDOMAIN");
  EXPECT_EQ(service::AsCodedError(e), nullptr);
  work->installErr = Wrap(domainops::ErrInvalidCertificate, " certificate and key do not match ");
  e = ops->InstallCertificate(ctx_, "tdom_x", "c", "k");
  ASSERT_NE(service::AsCodedError(e), nullptr);
  EXPECT_EQ(service::AsCodedError(e)->ServiceCode(), "validation");
  EXPECT_THAT(service::AsCodedError(e)->ErrorText(), HasSubstr("invalid certificate"));
  // The store's own not-found error is turned into a sentence about the tunnel domain.
  work->installErr = store::ErrNotFound;
  e = ops->InstallCertificate(ctx_, "tdom_x", "c", "k");
  EXPECT_EQ(service::AsCodedError(e)->ErrorText(), "Tunnel domain not found.");
  work->installErr = Error();
  EXPECT_FALSE(ops->InstallCertificate(ctx_, "tdom_x", "c", "k"));
}

// The synchronous forms wait for the hub's loop and the blocking pool, so
// called on either they answer at once with a refusal instead of waiting
// (until the time-out, or for ever under a burst) for work queued behind
// them.
TEST_F(OpsTest, TheSynchronousFormsRefuseOnAnEventLoopOrAPoolThread) {
  StartHub();
  auto ops = NewClusterOps(hub_);
  parts().domainOps = std::make_shared<fakeDomainWork>();
  const std::string refusal =
      "cluster: this operation must be awaited, not waited for on an event loop or a pool thread";
  // Runs the synchronous call in one of the two forbidden places: directly inside the coroutine it
  // is on the event loop, through Blocking it is on a pool thread.
  auto on = [&](bool pool) {
    auto op = [&]() -> asio::awaitable<Error> {
      auto call = [&] { return ops->CheckDomain(ctx_, "tdom_x", false); };
      if (pool) co_return co_await Blocking(call);
      co_return call();
    };
    auto began = std::chrono::steady_clock::now();
    Error e = RunCo(op());
    // The bound tells an immediate refusal from a wait that ran into its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    return e;
  };
  EXPECT_EQ(on(false).Message(), refusal);
  EXPECT_EQ(on(true).Message(), refusal);
  // From a plain thread the call is waited for as before.
  EXPECT_FALSE(ops->CheckDomain(ctx_, "tdom_x", false));
}

// The notifications hand the change to the hub and answer ok wherever the
// service layer calls them: from a plain thread and from a pool thread while
// the hub runs, and once the hub has gone.
TEST_F(OpsTest, NotificationsNeverFail) {
  StartHub();
  // Makes its own server and domain for each run. The tag keeps their names apart, since all runs
  // share one store.
  auto notify = [&](types::ClusterOps& ops, const std::string& tag) {
    std::string server = OtherEdge("edge-notified-" + tag);
    std::string domain = Domain(tag + ".notified.example.com", server, "");
    types::DeletedDomain gone{domain, tag + ".notified.example.com", server, "manual", "", "", ""};
    types::ReservationChange change{{tag + ".reserved.example.com"}, {20001}};
    // The answers are collected first and checked afterwards, so a failure is reported with the
    // tag and the name of its notification.
    std::vector<std::pair<const char*, Error>> got;
    got.emplace_back("DomainChanged", ops.DomainChanged(ctx_, domain));
    got.emplace_back("ReservationsChanged", ops.ReservationsChanged(ctx_, change));
    got.emplace_back("ServerChanged", ops.ServerChanged(ctx_, server));
    // No user with this ID is created in the test, so the notification has to succeed for one the
    // store does not know.
    got.emplace_back("UserDeleted", ops.UserDeleted(ctx_, 424242));
    got.emplace_back("DomainDeleted", ops.DomainDeleted(ctx_, gone));
    got.emplace_back("ServerCompromised", ops.ServerCompromised(ctx_, server));
    got.emplace_back("ServerDeleted", ops.ServerDeleted(ctx_, server, true));
    for (const auto& [name, e] : got) EXPECT_FALSE(e) << tag << " " << name << ": " << e;
  };
  auto ops = NewClusterOps(hub_);
  notify(*ops, "thread");
  // The whole sequence, including the store writes, runs on a pool thread. Capturing by reference
  // is fine because RunCo returns only after the coroutine has finished.
  auto on_pool = [&]() -> asio::awaitable<void> {
    co_await Blocking([&] { notify(*ops, "pool"); });
  };
  RunCo(on_pool());
  auto after = NewClusterOps(std::shared_ptr<Hub>());  // a hub that has gone
  notify(*after, "gone");
}

}  // namespace
}  // namespace qv::cluster
