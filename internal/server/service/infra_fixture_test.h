// Shared pieces of the tests of servers, tunnel domains and reservations: a
// service on a real SQLite file with a fake clock, a cluster that records the
// calls it gets, a directory of live tunnels and an alerter that keeps what
// it was told.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/server/config/config.h"
#include "internal/server/service/service.h"
#include "internal/server/store/store_testutil.h"
#include "internal/server/tunnel/errors.h"

namespace qv::service::testing {

// One recorded call, filled by position in the order op, id, arg, flag; three of the fields are
// strings, so reordering them would compile and mix up the records. What arg and flag hold depends
// on op: MoveDomain stores the target and the forced flag, DomainDeleted the domain's name,
// ServerDeleted the compromised flag, and StartInstall the kind of credentials.
struct ClusterCall {
  std::string op;
  std::string id;
  std::string arg;
  bool flag = false;
};

// Stands in for the cluster: most calls are noted in calls and answered with an error the test has
// preset, or with none. One mutex guards the lists, since the service may call from other threads.
class FakeCluster final : public types::ClusterOps {
 public:
  qv::Error CheckDomain(const Context&, std::string_view id, bool forced) override {
    return record("CheckDomain", id, "", forced, check_err);
  }
  qv::Error DomainChanged(const Context&, std::string_view id) override {
    return record("DomainChanged", id, "", false, {});
  }
  qv::Error DomainDeleted(const Context&, const types::DeletedDomain& d) override {
    // Takes mu itself instead of calling record, which locks the same non-recursive mutex; one
    // lock also keeps deleted and calls in step.
    std::lock_guard lk(mu);
    deleted.push_back(d);
    calls.push_back({"DomainDeleted", d.ID, d.Name, false});
    return {};
  }
  qv::Error InstallCertificate(const Context&, std::string_view id, std::string_view cert,
                               std::string_view) override {
    // Keeps the first 16 characters of the certificate, enough to tell a PEM text ("-----BEGIN
    // CERTI") from something else. The private key is not recorded at all.
    return record("InstallCertificate", id, std::string(cert.substr(0, 16)), false, cert_err);
  }
  Time LegacyLastSeen() override { return legacy; }
  qv::Error MoveDomain(const Context&, std::string_view id, std::string_view target,
                       bool forced) override {
    return record("MoveDomain", id, target, forced, move_err);
  }
  qv::Error ReservationsChanged(const Context&, const types::ReservationChange& c) override {
    std::lock_guard lk(mu);
    changes.push_back(c);
    calls.push_back({"ReservationsChanged", "", "", false});
    return {};
  }
  qv::Error ServerChanged(const Context&, std::string_view id) override {
    return record("ServerChanged", id, "", false, {});
  }
  qv::Error ServerCompromised(const Context&, std::string_view id) override {
    return record("ServerCompromised", id, "", false, {});
  }
  qv::Error ServerDeleted(const Context&, std::string_view id, bool compromised) override {
    return record("ServerDeleted", id, "", compromised, {});
  }
  types::ServerRuntime ServerRuntime(std::string_view id) override {
    std::lock_guard lk(mu);
    auto it = runtimes.find(std::string(id));
    // A server without an entry yields a default ServerRuntime, so a test must call setRuntime
    // before it expects a connected server.
    return it == runtimes.end() ? types::ServerRuntime{} : it->second;
  }
  qv::Error StartInstall(const Context& ctx, std::string_view job,
                         types::SSHCredentials creds) override {
    {
      // The lock ends with this block, before start_install runs, so that the callback may itself
      // call ops() or count() without deadlock.
      std::lock_guard lk(mu);
      calls.push_back(
          {"StartInstall", std::string(job), creds.Password.empty() ? "key" : "password", false});
    }
    // Without a callback the install is accepted. A callback can refuse the job by returning an
    // error, but the attempt is already in calls by then.
    qv::Error err = start_install ? start_install(job) : qv::Error();
    if (!err) {
      std::lock_guard lk(mu);
      // Filled just for an accepted install, so after a refusal handed still holds what it held
      // before.
      handed = std::move(creds);
    }
    return err;  // a refusal wipes the credentials with `creds`
  }
  qv::Error UpgradeServer(const Context&, std::string_view id) override {
    return record("UpgradeServer", id, "", false, upgrade_err);
  }
  // Succeeds without a record, so a test cannot look for this call in ops() or count().
  qv::Error UserDeleted(const Context&, int64_t) override { return {}; }

  // The method names in the order the calls came in, copied under the lock so that a test can
  // compare the whole sequence.
  std::vector<std::string> ops() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }
  int count(std::string_view op) {
    std::lock_guard lk(mu);
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& c : calls) n += c.op == op;
    return n;
  }
  // Creates the entry on first use and changes just these two fields; other fields of the runtime
  // keep their values. synced is true unless given, so setRuntime(id, false) means disconnected
  // but synced.
  void setRuntime(const std::string& id, bool connected, bool synced = true) {
    std::lock_guard lk(mu);
    runtimes[id].Connected = connected;
    runtimes[id].Synced = synced;
  }

  std::mutex mu;
  std::vector<ClusterCall> calls;
  std::vector<types::ReservationChange> changes;
  std::vector<types::DeletedDomain> deleted;
  std::map<std::string, types::ServerRuntime> runtimes;
  // Optional hook that decides the outcome of StartInstall; it runs without mu held.
  std::function<qv::Error(std::string_view job)> start_install;
  types::SSHCredentials handed;
  // Answers for CheckDomain, InstallCertificate, MoveDomain and UpgradeServer. They are read
  // before record takes mu, so set them before the service makes the call.
  qv::Error check_err, cert_err, move_err, upgrade_err;
  Time legacy{};

 private:
  // Notes the call and hands err back unchanged, so a call that fails is counted like one that
  // succeeds.
  qv::Error record(std::string op, std::string_view id, std::string_view arg, bool flag,
                   qv::Error err) {
    std::lock_guard lk(mu);
    calls.push_back({std::move(op), std::string(id), std::string(arg), flag});
    return err;
  }
};

// An in-memory list of live tunnels that the test fills with add and the service queries or
// shortens with CloseTunnel.
class FakeDirectory final : public types::Directory {
 public:
  std::vector<types::TunnelInfo> ListTunnels() override {
    std::lock_guard lk(mu);
    // Returns a copy made under the lock, so the caller can walk it while tunnels are added or
    // closed.
    return tunnels;
  }
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t user) override {
    std::lock_guard lk(mu);
    std::vector<types::TunnelInfo> out;
    for (const auto& t : tunnels) {
      if (t.UserID == user) out.push_back(t);
    }
    return out;
  }
  std::vector<types::SessionInfo> ListSessions() override { return {}; }
  qv::Error CloseTunnel(std::string_view id, std::string_view reason) override {
    std::lock_guard lk(mu);
    for (auto it = tunnels.begin(); it != tunnels.end(); ++it) {
      if (it->ID == id) {
        closed.push_back({std::string(id), std::string(reason)});
        // The erase invalidates the iterator, so the return must follow at once. The closed entry
        // is written first, from the arguments.
        tunnels.erase(it);
        return {};
      }
    }
    // An unknown id leaves tunnels and closed untouched, so a second close of the same tunnel gets
    // this error.
    return Wrap(tunnel::ErrTunnelNotFound, "directory");
  }
  // Ignores the user, notes the reason and returns the number preset in sessions; the tunnels list
  // stays as it is.
  int CloseUserSessions(int64_t, std::string_view reason) override {
    std::lock_guard lk(mu);
    session_reasons.push_back(std::string(reason));
    return sessions;
  }
  std::optional<int64_t> HostnameOwner(std::string_view host) override {
    std::lock_guard lk(mu);
    for (const auto& t : tunnels) {
      // An exact, case-sensitive comparison; with two tunnels on one host the one added first
      // decides.
      if (t.Hostname == host) return t.UserID;
    }
    return std::nullopt;
  }
  std::optional<int64_t> PortOwner(int port) override {
    std::lock_guard lk(mu);
    for (const auto& t : tunnels) {
      // The protocol is tested as well, so a port number on a tunnel of another protocol does not
      // count as an owner.
      if (t.Port == port && t.Proto == "tcp") return t.UserID;
    }
    return std::nullopt;
  }
  types::DirectoryStats Stats() override { return stats; }

  void add(types::TunnelInfo t) {
    std::lock_guard lk(mu);
    tunnels.push_back(std::move(t));
  }

  std::mutex mu;
  std::vector<types::TunnelInfo> tunnels;
  std::vector<std::pair<std::string, std::string>> closed;
  std::vector<std::string> session_reasons;
  int sessions = 0;
  types::DirectoryStats stats;
};

// Keeps kind and detail at the same index of two lists, so kinds[i] belongs to details[i]. The
// subject is dropped.
class FakeAlerter final : public types::Alerter {
 public:
  void Alert(const Context&, std::string_view kind, std::string_view subject,
             std::string_view detail) override {
    std::lock_guard lk(mu);
    kinds.push_back(std::string(kind));
    details.push_back(std::string(detail));
  }
  std::mutex mu;
  std::vector<std::string> kinds;
  std::vector<std::string> details;
};

// The service under test on a real database file.
class InfraTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = config::DefaultConfig();
    cfg_.BaseDomain = "example.net";
    cfg_.DashboardHost = "dashboard.example.net";
    // Runs before ApplyDefaults, so defaults are worked out from the values a derived test has
    // set, and before the service is built.
    configure(cfg_);
    cfg_.ApplyDefaults();
    logs_ = std::make_shared<log::MemorySink>();
    log::Options lo;
    // Debug level, so that logText() can also show the lines a higher level would drop.
    lo.level = log::Level::kDebug;
    svc_ = New(store_, &cfg_, log::Logger(logs_, lo));
    svc_->Now = &clock_;
    svc_->AttachCluster({.Dir = directory_, .Plans = nullptr, .Cluster = cluster_});
    svc_->Alerts = alerts_;
    // An empty list hides the real interfaces of the machine running the tests, which would
    // otherwise be able to change what isControlAddr answers.
    svc_->LocalAddrs = [] {
      return Result<std::vector<netguard::Addr>>(std::vector<netguard::Addr>{});
    };
    auto main = store_->EnsureControlServer(ctx_, "control", "dashboard.example.net");
    ASSERT_TRUE(main.ok()) << main.error();
  }
  // Changes to the configuration before the service is built.
  virtual void configure(config::Config& cfg) {}

  // Replaces the configuration of the running service.
  void reconfigure(const std::function<void(config::Config&)>& f) {
    // Works on a copy and then swaps the pointer, so whoever holds the old configuration still
    // sees it unchanged. Neither cfg_ nor the defaults are touched: ApplyDefaults does not run
    // again.
    config::Config c = *svc_->Cfg;
    f(c);
    svc_->Cfg = std::make_shared<const config::Config>(c);
  }

  store::Server makeServer(const std::string& name, const std::string& host,
                           const std::string& range = "20000-29999") {
    store::Server s;
    s.Role = "edge";
    s.Name = name;
    s.Host = host;
    s.SSHPort = 22;
    s.SSHUser = "root";
    s.AdminState = "active";
    s.TCPPortRange = range;
    qv::Error err = store_->CreateServer(ctx_, s);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_FALSE(err) << err;
    return s;
  }

  // server is the ID of a server record, such as the one makeServer returns. The domain starts
  // enabled with manual DNS.
  store::TunnelDomain makeDomain(const std::string& name, const std::string& server,
                                 bool is_default = false) {
    store::TunnelDomain d;
    d.Domain = name;
    d.ServerID = server;
    d.DNSProvider = "manual";
    d.Enabled = true;
    d.IsDefault = is_default;
    qv::Error err = store_->CreateTunnelDomain(ctx_, d);
    EXPECT_FALSE(err) << err;
    return d;
  }

  // A user on a plan of its own with the given limits.
  store::User makeUser(const std::string& email, int subdomains = 3, int ports = 3, int custom = 3,
                       int64_t quota = 0) {
    store::Plan p;
    // The counter makes slug and name differ for each user of a test: the first gets "p1" and
    // "Plan1", the second "p2" and "Plan2". Changing one user's limits thus leaves the others
    // alone.
    p.Slug = "p" + std::to_string(++plans_);
    p.Name = "Plan" + std::to_string(plans_);
    p.MaxReservedSubdomains = subdomains;
    p.MaxReservedTCPPorts = ports;
    p.MaxCustomDomains = custom;
    p.BandwidthMonthlyBytes = quota;
    qv::Error err = store_->CreatePlan(ctx_, p);
    EXPECT_FALSE(err) << err;
    store::User u;
    u.Email = email;
    u.PlanID = p.ID;
    err = store_->CreateUser(ctx_, u);
    EXPECT_FALSE(err) << err;
    // Reads the user back, so the test gets the record as stored; the local one is a fallback
    // after a failed read, which is already reported.
    auto got = store_->GetUser(ctx_, u.ID);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : u;
  }

  std::string logText() const { return logs_->Contents(); }

  config::Config cfg_;
  std::shared_ptr<log::MemorySink> logs_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<FakeCluster> cluster_ = std::make_shared<FakeCluster>();
  std::shared_ptr<FakeDirectory> directory_ = std::make_shared<FakeDirectory>();
  std::shared_ptr<FakeAlerter> alerts_ = std::make_shared<FakeAlerter>();
  int plans_ = 0;
};

}  // namespace qv::service::testing
