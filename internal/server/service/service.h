// The control server's business logic: one long-lived Service whose methods
// are every operation of the website, dashboard, REST API, admin panel,
// Integration API and command line. It never speaks HTTP; refusals are
// service errors (errors.h) that front ends show unchanged.
//
// Collaborators are public fields set once by the assembly right after New,
// except the cluster's three (directory, plan cache, cluster operations),
// which exist only with the hub and come together through AttachCluster;
// all are only read afterwards (no locks). Changes to one user, one external
// account and one edge server or tunnel domain are serialised by three
// stripes of 64 mutexes; an operation holds at most one stripe at a time.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/config/config.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/service/account_checks.h"
#include "internal/server/service/account_resources.h"
#include "internal/server/service/admin_service.h"
#include "internal/server/service/api_service.h"
#include "internal/server/service/app_service.h"
#include "internal/server/service/cloudauth_service.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/custom_domains.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/integration_service.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/service/results.h"
#include "internal/server/service/servers.h"
#include "internal/server/service/staff.h"
#include "internal/server/service/tcp_ports.h"
#include "internal/server/service/tunnel_domains.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/service/web_service.h"
#include "internal/server/store/store.h"
#include "internal/server/types/interfaces.h"

namespace qv::secretbox {
class Box;
}

namespace qv::service {

// Where a plan assertion comes from.
enum class planSource : int { api = 0, verifyKey = 1 };
// "api" or "verify-key" (any other value reads "api").
std::string String(planSource s);

// The cluster's collaborators, which exist only once the hub does: the
// assembly hands them over together in one step (AttachCluster).
struct ClusterLinks {
  std::shared_ptr<types::Directory> Dir;
  std::shared_ptr<types::PlanCache> Plans;
  std::shared_ptr<types::ClusterOps> Cluster;
};

// Each front end sees the Service through its own interface (web_service.h,
// admin_service.h, ...), so that it is rebuilt only when the operations it
// calls change.
class Service final : public WebService,
                      public AdminService,
                      public APIService,
                      public IntegrationService,
                      public CloudAuthService,
                      public AppService {
 public:
  // ---- Collaborators (set by the assembly before first use) ----
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const config::Config> Cfg;  // never null after New
  std::shared_ptr<service::Resolver> Resolver;
  std::shared_ptr<service::Mailer> Mailer;
  // Plans and Dir: set with the cluster (AttachCluster, below).
  qv::log::Logger Logger;
  const Clock* Now = nullptr;  // absent: the wall clock
  std::shared_ptr<EventSink> Events;
  // Cluster: set with the cluster (AttachCluster, below).
  std::shared_ptr<KeyCache> Keys;
  std::shared_ptr<const secretbox::Box> Secrets;
  std::shared_ptr<types::Alerter> Alerts;
  std::function<qv::Error(const netguard::Addr&, bool allow_private)> AddrGuard;
  std::shared_ptr<service::IPResolver> IPResolver;
  std::function<Result<std::vector<netguard::Addr>>()> LocalAddrs;
  std::shared_ptr<HTTPDoer> CloudflareHTTP;
  std::shared_ptr<OnDemandCerts> Certs;  // absent: no on-demand certificates

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The step of the assembly once the hub exists: the directory of live
  // tunnels and sessions, the plan cache and the cluster's operations, all
  // three at once, before the service is used. Until then (and on a service
  // built without a cluster) each one's absence rule holds: see
  // directory(), invalidateUser() and cluster().
  void AttachCluster(ClusterLinks links);
  // What AttachCluster gave (each null before it or when not given).
  ClusterLinks clusterLinks() const { return {Dir, Plans, Cluster}; }

  // Blocks until every mail handed to the background sender has finished.
  void Wait() override;

  // ---- Local accounts, authtokens, password reset ----
  Result<SignupResult> Signup(const Context& ctx, std::string_view email, std::string_view name,
                              std::string_view password) override;
  Result<store::User> Authenticate(const Context& ctx, std::string_view email,
                                   std::string_view password) override;
  Result<CreatedToken> CreateAuthToken(const Context& ctx, const store::User* user,
                                       std::string_view name) override;
  qv::Error RevokeAuthToken(const Context& ctx, const store::User* user, int64_t token_id) override;
  qv::Error StopTunnel(const Context& ctx, const store::User* user,
                       std::string_view tunnel_id) override;
  boost::asio::awaitable<qv::Error> StopTunnelAsync(Context ctx,
                                                    std::shared_ptr<const store::User> user,
                                                    std::string tunnel_id) override;
  qv::Error UpdateProfile(const Context& ctx, store::User* user, std::string_view name) override;
  qv::Error ChangePassword(const Context& ctx, store::User* user, std::string_view current,
                           std::string_view next) override;
  qv::Error RequestPasswordReset(const Context& ctx, std::string_view email) override;
  qv::Error ResetPassword(const Context& ctx, std::string_view token,
                          std::string_view new_password) override;
  qv::Error EnsureAdmin(const Context& ctx, std::string_view email,
                        std::string_view password) override;

  // ---- Admin operations ----
  qv::Error AdminSetUserPlan(const Context& ctx, const store::User* admin, int64_t user_id,
                             int64_t plan_id) override;
  qv::Error AdminSetUserStatus(const Context& ctx, const store::User* admin, int64_t user_id,
                               std::string_view status) override;
  qv::Error AdminSetAdmin(const Context& ctx, const store::User* admin, int64_t user_id,
                          bool grant) override;
  Result<std::string> AdminResetPassword(const Context& ctx, const store::User* admin,
                                         int64_t user_id) override;
  qv::Error AdminSavePlan(const Context& ctx, const store::User* admin, store::Plan* plan) override;
  qv::Error AdminSavePlanIfUnchanged(const Context& ctx, const store::User* admin,
                                     store::Plan* plan, const store::Plan* loaded) override;
  qv::Error AdminDeletePlan(const Context& ctx, const store::User* admin, int64_t plan_id) override;
  qv::Error AdminSetDefaultPlan(const Context& ctx, const store::User* admin,
                                int64_t plan_id) override;
  qv::Error AdminDeleteDomain(const Context& ctx, const store::User* admin,
                              int64_t domain_id) override;
  qv::Error AdminCloseTunnel(const Context& ctx, const store::User* admin,
                             std::string_view tunnel_id) override;
  // The closes of one tunnel come twice: the synchronous form for the pool
  // (which answers once the close is durable) and the awaitable one for a
  // loop, which also awaits the answer of the server holding the tunnel.
  boost::asio::awaitable<qv::Error> AdminCloseTunnelAsync(Context ctx,
                                                          std::shared_ptr<const store::User> admin,
                                                          std::string tunnel_id) override;

  // ---- Cloud-linked accounts and login links ----
  Result<store::User> GetExternalAccount(const Context& ctx, std::string_view external_id) override;
  Result<UpsertResult> UpsertExternalAccount(const Context& ctx, std::string_view external_id,
                                             std::string_view email, std::string_view name,
                                             std::string_view plan_slug) override;
  Result<store::User> SuspendExternal(const Context& ctx, std::string_view external_id,
                                      std::string_view reason) override;
  Result<store::User> ActivateExternal(const Context& ctx, std::string_view external_id) override;
  qv::Error DeleteExternal(const Context& ctx, std::string_view external_id) override;
  qv::Error AdminSetExternalID(const Context& ctx, const store::User* admin, int64_t user_id,
                               std::string_view external_id) override;
  Result<LoginLinkURL> CreateLoginLink(const Context& ctx, const store::User* user,
                                       std::string_view redirect) override;
  Result<ConsumedLoginLink> ConsumeLoginLink(const Context& ctx, std::string_view token) override;

  // ---- Plan synchronisation with the cloud service ----
  Result<store::User> SetExternalPlan(const Context& ctx, std::string_view external_id,
                                      std::string_view slug, std::optional<Time> version) override;
  Result<bool> SyncVerifiedPlan(const Context& ctx, const store::User* user, std::string_view slug,
                                std::optional<Time> version) override;

  // ---- Shared by the operations of every area ----

  // The result of Now when set, else the wall clock.
  Time now() const;
  const Clock& clock() const override;
  // Logger (a discarding one when unset).
  const qv::log::Logger& log() const override { return Logger; }
  // Mailer when set, else a log mailer on log() that logs no bodies.
  std::shared_ptr<service::Mailer> mailer() const override;
  std::shared_ptr<store::Store> store() const override { return Store; }
  std::shared_ptr<const config::Config> config() const override { return Cfg; }
  std::shared_ptr<types::Directory> attachedDirectory() const override { return Dir; }

  // The collaborators attached with the cluster, each with its absence rule
  // in one place. The directory: without one, every list is empty, a close
  // finds nothing (the tunnel package's not-found), and closing sessions
  // counts 0, so the closing steps are skipped and count 0.
  types::Directory& directory() const;
  // The cluster's operations: without a cluster, those that need it answer
  // "unavailable" ("Cluster management is not available."), notifications
  // are skipped and every server reads as not connected.
  types::ClusterOps& cluster() const;
  // The same refusal, for operations that check before they change anything.
  qv::Error requireCluster() const;
  // The secrets box; without one, tokens cannot be accepted ("unavailable").
  Result<const secretbox::Box*> secrets() const;
  // The on-demand certificates; without them, nothing failed and nothing
  // is tried again.
  OnDemandCerts& onDemandCerts() const;
  // True without a cluster: nobody else closes the tunnels of a released
  // reservation, so the service closes them itself before the release too.
  bool standalone() const { return Cluster == nullptr; }

  // The stripes; the lock is held until the returned guard goes.
  [[nodiscard]] std::unique_lock<std::mutex> lockUser(int64_t user_id);
  [[nodiscard]] std::unique_lock<std::mutex> lockExternal(std::string_view external_id);
  [[nodiscard]] std::unique_lock<std::mutex> lockInfra(std::string_view id);

  // Logs an unexpected failure and returns the generic "internal" error with
  // the failure as its cause. op names the operation in lower-case words.
  qv::Error internal(std::string_view op, const qv::Error& err) const;
  // "not_found" with message when err is the store's not-found error, else internal.
  qv::Error notFoundOr(std::string_view op, const qv::Error& err, std::string message) const;
  // The user's plan; any failure is internal ("load user plan").
  Result<store::Plan> userPlan(const Context& ctx, const store::User& user) const;
  // Writes one audit entry under a context the caller's cancellation does not
  // reach; a failure is logged, never returned.
  void audit(const Context& ctx, int64_t actor_id, std::string_view action, std::string_view target,
             std::string_view detail) const;

  // One tunnel closed through the directory on behalf of a caller: check
  // refuses or gives the audit detail, done turns the directory's answer
  // into the caller's. Synchronous, or awaited on a loop with the check and
  // done on the blocking pool.
  struct tunnelCloser {
    std::string id, reason;
    std::function<qv::Error(std::string* detail)> check;
    std::function<qv::Error(const qv::Error& closed, const std::string& detail)> done;
  };
  qv::Error closeOne(const tunnelCloser& c) const;
  boost::asio::awaitable<qv::Error> closeOneAsync(tunnelCloser c) const;
  // The steps of VerifyTunnelDomain and UploadDomainCertificate around the
  // cluster's call, shared by their synchronous and coroutine forms.
  struct uploadGrant {
    store::TunnelDomain rec;
    std::function<void()> undo;  // gives the upload's rate slot back
  };
  Result<store::TunnelDomain> verifyBegin(const Context& ctx, std::string_view id, bool force);
  Result<TunnelDomainView> verifyEnd(const Context& ctx, const store::TunnelDomain& rec, bool force,
                                     const qv::Error& err);
  Result<uploadGrant> uploadBegin(const Context& ctx, std::string_view id,
                                  std::string_view cert_pem, std::string_view key_pem);
  Result<TunnelDomainView> uploadEnd(const Context& ctx, const uploadGrant& g,
                                     const qv::Error& err);
  tunnelCloser adminCloser(const Context& ctx, const store::User* admin,
                           std::string_view tunnel_id) const;
  tunnelCloser staffCloser(const Context& ctx, std::string_view tunnel_id) const;
  tunnelCloser stopCloser(const Context& ctx, const store::User* user,
                          std::string_view tunnel_id) const;

  // Closing live tunnels and agent sessions through the directory (0 without one).
  int closeTunnel(std::string_view tunnel_id, std::string_view reason) const;
  int closeHostTunnels(int64_t user_id, std::string_view host, std::string_view reason) const;
  int closePortTunnels(int64_t user_id, int port, std::string_view reason) const;
  int closeAgentSessions(int64_t user_id, std::string_view reason) const;
  // Agent sessions closed, then every web session deleted; the count of the former.
  int revokeAccess(const Context& ctx, int64_t user_id, std::string_view reason) const;
  void invalidateUser(int64_t user_id) const;
  void invalidatePlan(int64_t plan_id) const;
  void forgetKeys(int64_t user_id) const;

  // ---- Helpers of the account areas shared with other areas ----
  Result<store::Plan> planBySlug(const Context& ctx, std::string_view slug) const;
  Result<store::User> reloadUser(const Context& ctx, std::string_view op, int64_t user_id) const;
  Result<LoginLinkURL> newLoginLink(const Context& ctx, const store::User& user,
                                    std::string_view redirect, bool staff);
  // The slug of a plan, or empty (logged) when it cannot be read.
  std::string planSlug(const Context& ctx, int64_t plan_id) const;
  // Tells the cluster which reserved hosts and ports changed (defined with
  // the cluster calls).
  void reservationsChanged(const Context& ctx, std::vector<std::string> hosts,
                           std::vector<int> ports) const;
  // Queues an account event for a cloud-linked user when there is a sink.
  void emit(const Context& ctx, const store::User* user, std::string_view event_type,
            std::string_view plan_slug) const;

  // ---- Tunnel domains, edge servers, reservations, custom domains ----
  // (declared with their own areas below this line)
  // ---- Tunnel-domain hosts and port ranges ----
  DomainHosts configDomainHosts() const override;
  DomainHosts hostsOf(const store::TunnelDomain& d) const;
  Result<std::vector<DomainHosts>> allDomainHosts(const Context& ctx);
  Result<DomainHosts> ResolveTunnelDomain(const Context& ctx, std::string_view choice) override;
  Result<DomainHosts> DefaultTunnelDomain(const Context& ctx);
  // The configured domain for an empty or unknown ID; an error when the store fails.
  Result<DomainHosts> DomainHostsByID(const Context& ctx, std::string_view id) override;
  Result<std::string> TunnelDomainName(const Context& ctx, std::string_view id);
  Result<std::string> TCPAddress(const Context& ctx, const store::ReservedPort* port) override;
  void cacheDomainHosts(const DomainHosts& hosts);
  void forgetDomainHosts(std::string_view id);
  Result<PortRange> serverPortRange(const Context& ctx, std::string_view server_id);
  Result<PortRange> domainPortRange(const Context& ctx, const DomainHosts& domain);

  // ---- Cluster calls and the staff-operation rate ----
  qv::Error clusterErr(std::string_view op, const qv::Error& err) const;
  void alert(const Context& ctx, std::string_view kind, std::string_view subject,
             std::string_view detail) const;
  rateGrant reserveRate(std::string_view key, int64_t limit);

  // ---- Tunnel domains ----
  Result<std::vector<TunnelDomainView>> ListTunnelDomains(const Context& ctx) override;
  Result<TunnelDomainView> GetTunnelDomain(const Context& ctx, std::string_view id) override;
  Result<std::vector<std::string>> TunnelDomainsForMeta(const Context& ctx) override;
  Result<TunnelDomainView> CreateTunnelDomain(const Context& ctx,
                                              const TunnelDomainInput& in) override;
  Result<TunnelDomainView> UpdateTunnelDomain(const Context& ctx, std::string_view id,
                                              const TunnelDomainPatch& patch, bool force) override;
  Result<TunnelDomainView> VerifyTunnelDomain(const Context& ctx, std::string_view id,
                                              bool force) override;
  Result<TunnelDomainView> UploadDomainCertificate(const Context& ctx, std::string_view id,
                                                   std::string_view cert_pem,
                                                   std::string_view key_pem) override;
  // The same two for a caller on a pool thread (the Integration API's
  // handlers): the check and the install are awaited, and only the store
  // steps before and after them take a pool thread.
  boost::asio::awaitable<Result<TunnelDomainView>> VerifyTunnelDomainAsync(Context ctx,
                                                                           std::string id,
                                                                           bool force) override;
  boost::asio::awaitable<Result<TunnelDomainView>> UploadDomainCertificateAsync(
      Context ctx, std::string id, std::string cert_pem, std::string key_pem) override;
  qv::Error DeleteTunnelDomain(const Context& ctx, std::string_view id, bool force) override;
  Result<store::TunnelDomain> loadTunnelDomain(const Context& ctx, std::string_view id);
  Result<TunnelDomainView> tunnelDomainView(const Context& ctx, const store::TunnelDomain& d);
  TunnelDomainView domainView(const store::TunnelDomain& d,
                              const std::map<std::string, store::Server>& servers);
  std::vector<DNSRecord> dnsRecords(const store::TunnelDomain& d, const store::Server* server) const;
  qv::Error checkDomainOverlap(const Context& ctx, std::string_view name);
  Result<std::string> validateCloudflareToken(const Context& ctx, std::string_view token);
  qv::Error verifyCloudflareToken(const Context& ctx, std::string_view token);
  Result<std::string> sealToken(std::string_view domain_id, std::string_view token);
  Result<std::function<void()>> checkMove(const Context& ctx, const store::TunnelDomain& rec,
                                          const store::Server& target, bool force);
  std::vector<types::TunnelInfo> liveTunnelsOn(std::string_view name) const;

  // ---- Edge servers ----
  Result<std::vector<ServerView>> ListServers(const Context& ctx) override;
  Result<ServerView> GetServer(const Context& ctx, std::string_view id) override;
  Result<CreatedServer> CreateServer(const Context& ctx, const ServerInput& in,
                                     types::SSHCredentials* creds) override;
  Result<CreatedServer> ReinstallServer(const Context& ctx, std::string_view id,
                                        const ReinstallInput& in,
                                        types::SSHCredentials* creds) override;
  Result<std::vector<store::ServerJob>> ListServerJobs(const Context& ctx,
                                                       std::string_view id) override;
  Result<ServerJobLog> GetServerJob(const Context& ctx, std::string_view server_id,
                                    std::string_view job_id, int64_t after) override;
  Result<ServerView> UpdateServer(const Context& ctx, std::string_view id,
                                  const ServerPatch& patch) override;
  Result<ServerView> SetServerState(const Context& ctx, std::string_view id, std::string_view state,
                                    bool compromised) override;
  Result<ServerView> UpgradeServer(const Context& ctx, std::string_view id) override;
  qv::Error DeleteServer(const Context& ctx, std::string_view id, bool compromised) override;
  Result<store::Server> loadServer(const Context& ctx, std::string_view id);
  Result<viewContext> loadViewContext(const Context& ctx);
  Result<ServerView> serverView(const Context& ctx, const viewContext& vc, const store::Server& s);
  Result<ServerView> viewOf(const Context& ctx, const store::Server& s);
  ServerView bareView(const store::Server& s, const store::ServerJob* latest) const;
  types::ServerRuntime runtimeOf(const store::Server& s) const;
  std::pair<std::string, std::string> serverIPs(const store::Server& s) const;
  std::pair<std::string, std::string> controlIPs(const store::Server& s) const;
  Result<std::map<std::string, store::Server>> serversByID(const Context& ctx);
  qv::Error validateCredentials(const types::SSHCredentials* creds,
                                std::string_view fingerprint) const;
  Result<std::function<void()>> reserveInstall(const Context& ctx);
  qv::Error startJob(const Context& ctx, const store::ServerJob& job, types::SSHCredentials* creds);
  void dropServer(const Context& ctx, std::string_view server_id);

  // ---- Install addresses ----
  Result<netguard::Addr> resolveInstallAddr(const Context& ctx, std::string_view host) const;
  qv::Error checkAddr(const netguard::Addr& addr) const;
  bool isControlAddr(const Context& ctx, const netguard::Addr& addr) const;
  // IPResolver when set, else the system resolver.
  std::shared_ptr<service::IPResolver> ipResolver() const;

  // ---- Staff and Integration operations ----
  Result<store::Plan> IntegrationCreatePlan(const Context& ctx, const store::Plan* plan) override;
  Result<store::Plan> IntegrationUpdatePlan(const Context& ctx, std::string_view slug,
                                            const PlanPatch& patch) override;
  qv::Error IntegrationDeletePlan(const Context& ctx, std::string_view slug) override;
  Result<store::Plan> IntegrationSetDefaultPlan(const Context& ctx, std::string_view slug) override;
  qv::Error DisconnectExternal(const Context& ctx, std::string_view external_id,
                               std::string_view reason) override;
  Result<LoginLinkURL> StaffLoginLink(const Context& ctx, std::string_view email,
                                      std::string_view redirect) override;
  Result<LoginLinkURL> ReissueLoginLink(const Context& ctx, const store::User* user,
                                        std::string_view redirect) override;
  Result<StatsView> Stats(const Context& ctx) override;
  qv::Error StaffCloseTunnel(const Context& ctx, std::string_view tunnel_id) override;
  boost::asio::awaitable<qv::Error> StaffCloseTunnelAsync(Context ctx,
                                                          std::string tunnel_id) override;
  Result<std::vector<store::QuarantinedUsage>> ListQuarantinedUsage(const Context& ctx,
                                                                    const store::User* actor,
                                                                    std::string_view server,
                                                                    int64_t limit) override;
  Result<std::vector<store::UsageDay>> ResolveQuarantinedUsage(const Context& ctx,
                                                               const store::User* actor,
                                                               const std::vector<int64_t>& ids,
                                                               bool apply) override;
  Result<store::Plan> planForIntegration(const Context& ctx, std::string_view slug);

  // ---- TCP port reservations ----
  Result<store::ReservedPort> ReserveTCPPort(const Context& ctx, const store::User* user, int port);
  Result<store::ReservedPort> ReserveTCPPortOn(const Context& ctx, const store::User* user,
                                               int port, std::string_view domain) override;
  qv::Error ReleaseTCPPort(const Context& ctx, const store::User* user, int64_t id) override;
  Result<ReleasedPort> AdminReleaseTCPPort(const Context& ctx, const store::User* admin,
                                           int64_t user_id, int64_t id) override;
  Result<store::ReservedPort> createPort(const Context& ctx, int64_t user_id, int port,
                                         std::string_view domain_id);
  Result<store::ReservedPort> reserveRandomPort(const Context& ctx, const store::User& user,
                                                const DomainHosts& d, PortRange range);

  // ---- Usage summaries ----
  Result<service::UsageSummary> UsageSummary(const Context& ctx, const store::User* user) override;
  Result<service::UsageSummary> MonthUsageSummary(const Context& ctx, const store::User* user,
                                                  Time at) override;

  // ---- Subdomain reservations ----
  Result<store::ReservedDomain> ReserveSubdomain(const Context& ctx, const store::User* user,
                                                 std::string_view input);
  Result<store::ReservedDomain> ReserveSubdomainOn(const Context& ctx, const store::User* user,
                                                   std::string_view input,
                                                   std::string_view domain) override;
  qv::Error DeleteReservedDomain(const Context& ctx, const store::User* user, int64_t id) override;
  Result<store::ReservedDomain> ownedDomain(const Context& ctx, const store::User& user,
                                            int64_t id) const;
  qv::Error hostTakenErr(const Context& ctx, const store::User& user, std::string_view host,
                         std::string_view kind, const qv::Error& cause) const;
  bool isServiceHost(std::string_view host, const std::vector<DomainHosts>& list) const;

  // ---- Custom domains ----
  Result<store::ReservedDomain> AddCustomDomain(const Context& ctx, const store::User* user,
                                                std::string_view input);
  Result<store::ReservedDomain> AddCustomDomainOn(const Context& ctx, const store::User* user,
                                                  std::string_view input,
                                                  std::string_view domain) override;
  Result<store::ReservedDomain> VerifyCustomDomain(const Context& ctx, const store::User* user,
                                                   int64_t id) override;
  // Empty for kinds other than "custom"; an error when the tunnel domain cannot be read.
  Result<DNSInstructions> DomainInstructions(const store::ReservedDomain& rec) override;
  // Empty when there is nothing to say or the tunnel domain cannot be read.
  std::string CNAMEWarning(const Context& ctx, const store::ReservedDomain& rec) override;
  // The on-demand certificate of a custom domain that could not be
  // obtained (none once it is, or without on-demand certificates), and all
  // of them, the latest failure first.
  std::optional<CertFailure> CertificateFailure(std::string_view host) const override;
  std::vector<CertFailure> CertificateFailures() const override;
  bool customDomainProtected(std::string_view host) const;
  qv::Error checkCustomHost(std::string_view host, const std::vector<DomainHosts>& list) const;
  bool releaseStaleClaim(const Context& ctx, const store::User& user, std::string_view host);
  bool allowDomainVerify(int64_t user_id);
  void retryCertificate(const store::User& user, std::string_view host);
  std::string cnameWarning(const Context& ctx, std::string_view host, std::string_view target);
  // Resolver when set, else the system resolver.
  std::shared_ptr<service::Resolver> resolver() const;

  // Where the Cloudflare token check goes; empty: kCloudflareAPIBase.
  std::string CloudflareAPIBase;

 private:
  Result<CreatedToken> newToken(const Context& ctx, int64_t user_id, std::string_view name);
  void deleteOtherSessions(const Context& ctx, int64_t user_id);
  bool allowReset(int64_t user_id);
  void forgetReset(int64_t user_id);
  void sendAsync(const Context& ctx, std::string to, std::string subject, std::string body);
  void invalidatePendingResets(const Context& ctx, int64_t user_id);
  Result<store::User> adminTarget(const Context& ctx, int64_t user_id) const;
  qv::Error adminSavePlan(const Context& ctx, const store::User* admin, store::Plan* plan,
                          const store::Plan* expected);
  Result<UpsertResult> createExternal(const Context& ctx, std::string_view external_id,
                                      std::string_view email, std::string_view name,
                                      const store::Plan* plan);
  struct appliedChanges {
    store::User user;
    std::vector<std::string> changes;
  };
  Result<appliedChanges> applyExternalChanges(const Context& ctx, const store::User& user,
                                              std::string_view email, std::string_view name);
  struct assertedPlan {
    store::User user;
    bool changed = false;
  };
  Result<assertedPlan> assertPlan(const Context& ctx, const store::User& user,
                                  const store::Plan& plan, std::optional<Time> version,
                                  planSource source);
  void staleAssertion(const Context& ctx, const store::User& user, const store::Plan& plan,
                      std::optional<Time> version, planSource source);
  bool futureVersion(std::optional<Time> version) const;
  bool allowStaleAudit(int64_t user_id);

  // Set by AttachCluster only.
  std::shared_ptr<types::PlanCache> Plans;
  std::shared_ptr<types::Directory> Dir;
  std::shared_ptr<types::ClusterOps> Cluster;

  std::array<std::mutex, 64> userLocks;
  std::array<std::mutex, 64> extLocks;
  std::array<std::mutex, 64> infraLocks;

  std::mutex staleAuditMu;
  std::unordered_map<int64_t, Time> staleAudit;
  std::mutex resetMu;
  std::unordered_map<int64_t, Time> lastReset;
  WaitGroup mailWG;
  std::mutex limitMu;
  std::unordered_map<std::string, std::shared_ptr<rateWindow>> limits;
  std::mutex domainCacheMu;
  std::unordered_map<std::string, domainCacheEntry> domainCache;
  std::mutex verifyMu;
  std::unordered_map<int64_t, std::unique_ptr<ratelimit::Limiter>> verifyLimits;
};

// Builds the service: a missing logger discards, a missing configuration
// becomes the defaults; the mailer is the SMTP mailer when smtp.host is set,
// else a log mailer that logs no bodies.
std::shared_ptr<Service> New(std::shared_ptr<store::Store> st, const config::Config* cfg,
                             qv::log::Logger logger);

// ---- Stripe choice (exposed for tests) ----
// The remainder of the ID divided by 64, made positive.
int userStripe(int64_t user_id);
// The low 6 bits of the 32-bit FNV-1a hash of the key's bytes.
int hashStripe(std::string_view key);

// ---- Checks of the actor ----
// "unauthorized" without a user; "forbidden" (cause ErrAccountSuspended) when not active.
qv::Error requireActive(const store::User* user);
// "forbidden" unless an active administrator.
qv::Error requireAdmin(const store::User* user);

// ---- Text functions ----
struct CleanText {
  std::string text;  // trimmed, either way
  bool ok = false;
};
// Trimmed; ok when valid UTF-8 without control characters or line/paragraph separators.
CleanText cleanText(std::string_view s);
// "1 tunnel", "0 tunnels", "3 boxes".
std::string plural(int64_t n, std::string_view noun);
// Trimmed, first rune upper-cased, "." appended unless it ends in ". ! ?".
std::string sentence(std::string_view s);
// Whole seconds, UTC: the form the database keeps.
Time storeTime(Time t);
// The number of runes (an invalid byte counts as one).
std::size_t runeCount(std::string_view s);
// At most n runes; a longer text is cut and then trimmed.
std::string clipRunes(std::string_view s, std::size_t n);

// ---- Account helpers ----
Result<std::string> validateName(std::string_view name);
qv::Error passwordError(const qv::Error& err);

// ---- Plans ----
// Normalises the plan in place and collects every problem into one message.
qv::Error ValidatePlan(store::Plan* plan);
bool validMultiline(std::string_view s);
std::string planSummary(const store::Plan& p);
// n characters drawn uniformly from the 57-character alphabet without 0 O 1 l I.
Result<std::string> randomPassword(int n);

// ---- External accounts and redirects ----
Result<std::string> loginRedirect(std::string_view redirect);
Result<std::string> staffRedirect(std::string_view redirect);

// ---- Plan versions ----
bool staleVersion(std::optional<Time> asserted, std::optional<Time> stored);
std::string versionDetail(std::optional<Time> version);

}  // namespace qv::service
