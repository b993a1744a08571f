// The control server's business logic: one long-lived Service whose methods
// are every operation of the website, dashboard, REST API, admin panel,
// Integration API and command line. It never speaks HTTP; refusals are
// service errors (errors.h) that front ends show unchanged.
//
// Collaborators are public fields set once by the assembly right after New
// and only read afterwards (no locks). Changes to one user, one external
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
#include "internal/platform/tasks/clock.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/config/config.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/service/errors.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/custom_domains.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/servers.h"
#include "internal/server/service/staff.h"
#include "internal/server/service/tcp_ports.h"
#include "internal/server/service/tunnel_domains.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/store/store.h"
#include "internal/server/types/interfaces.h"

namespace qv::secretbox {
class Box;
}

namespace qv::service {

// "login link is invalid, used or expired": the cause of every refusal of
// ConsumeLoginLink, which the website tests for.
extern const qv::Error ErrLoginLinkInvalid;

// ---- Results of operations ----

struct SignupResult {
  store::User user;
  std::string token;  // the clear text of the first authtoken, shown once
};

struct CreatedToken {
  std::string token;  // clear text, returned only here and never stored
  store::AuthToken record;
};

struct UpsertResult {
  store::User user;
  bool created = false;
};

struct LoginLinkURL {
  std::string url;
  Time expires{};
};

struct ConsumedLoginLink {
  store::User user;
  std::string redirect;
};

// Where a plan assertion comes from.
enum class planSource : int { api = 0, verifyKey = 1 };
// "api" or "verify-key" (any other value reads "api").
std::string String(planSource s);

class Service {
 public:
  // ---- Collaborators (set by the assembly before first use) ----
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const config::Config> Cfg;  // never null after New
  std::shared_ptr<service::Resolver> Resolver;
  std::shared_ptr<service::Mailer> Mailer;
  std::shared_ptr<types::PlanCache> Plans;
  std::shared_ptr<types::Directory> Dir;
  qv::log::Logger Logger;
  const Clock* Now = nullptr;  // absent: the wall clock
  std::shared_ptr<EventSink> Events;
  std::shared_ptr<types::ClusterOps> Cluster;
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

  // Blocks until every mail handed to the background sender has finished.
  void Wait();

  // ---- Local accounts, authtokens, password reset ----
  Result<SignupResult> Signup(const Context& ctx, std::string_view email, std::string_view name,
                              std::string_view password);
  Result<store::User> Authenticate(const Context& ctx, std::string_view email,
                                   std::string_view password);
  Result<CreatedToken> CreateAuthToken(const Context& ctx, const store::User* user,
                                       std::string_view name);
  qv::Error RevokeAuthToken(const Context& ctx, const store::User* user, int64_t token_id);
  qv::Error StopTunnel(const Context& ctx, const store::User* user, std::string_view tunnel_id);
  boost::asio::awaitable<qv::Error> StopTunnelAsync(Context ctx,
                                                    std::shared_ptr<const store::User> user,
                                                    std::string tunnel_id);
  qv::Error UpdateProfile(const Context& ctx, store::User* user, std::string_view name);
  qv::Error ChangePassword(const Context& ctx, store::User* user, std::string_view current,
                           std::string_view next);
  qv::Error RequestPasswordReset(const Context& ctx, std::string_view email);
  qv::Error ResetPassword(const Context& ctx, std::string_view token,
                          std::string_view new_password);
  qv::Error EnsureAdmin(const Context& ctx, std::string_view email, std::string_view password);

  // ---- Admin operations ----
  qv::Error AdminSetUserPlan(const Context& ctx, const store::User* admin, int64_t user_id,
                             int64_t plan_id);
  qv::Error AdminSetUserStatus(const Context& ctx, const store::User* admin, int64_t user_id,
                               std::string_view status);
  qv::Error AdminSetAdmin(const Context& ctx, const store::User* admin, int64_t user_id,
                          bool grant);
  Result<std::string> AdminResetPassword(const Context& ctx, const store::User* admin,
                                         int64_t user_id);
  qv::Error AdminSavePlan(const Context& ctx, const store::User* admin, store::Plan* plan);
  qv::Error AdminSavePlanIfUnchanged(const Context& ctx, const store::User* admin,
                                     store::Plan* plan, const store::Plan* loaded);
  qv::Error AdminDeletePlan(const Context& ctx, const store::User* admin, int64_t plan_id);
  qv::Error AdminSetDefaultPlan(const Context& ctx, const store::User* admin, int64_t plan_id);
  qv::Error AdminDeleteDomain(const Context& ctx, const store::User* admin, int64_t domain_id);
  qv::Error AdminCloseTunnel(const Context& ctx, const store::User* admin,
                             std::string_view tunnel_id);
  // The closes of one tunnel come twice: the synchronous form for the pool
  // (which answers once the close is durable) and the awaitable one for a
  // loop, which also awaits the answer of the server holding the tunnel.
  boost::asio::awaitable<qv::Error> AdminCloseTunnelAsync(Context ctx,
                                                          std::shared_ptr<const store::User> admin,
                                                          std::string tunnel_id);

  // ---- Cloud-linked accounts and login links ----
  Result<store::User> GetExternalAccount(const Context& ctx, std::string_view external_id);
  Result<UpsertResult> UpsertExternalAccount(const Context& ctx, std::string_view external_id,
                                             std::string_view email, std::string_view name,
                                             std::string_view plan_slug);
  Result<store::User> SuspendExternal(const Context& ctx, std::string_view external_id,
                                      std::string_view reason);
  Result<store::User> ActivateExternal(const Context& ctx, std::string_view external_id);
  qv::Error DeleteExternal(const Context& ctx, std::string_view external_id);
  qv::Error AdminSetExternalID(const Context& ctx, const store::User* admin, int64_t user_id,
                               std::string_view external_id);
  Result<LoginLinkURL> CreateLoginLink(const Context& ctx, const store::User* user,
                                       std::string_view redirect);
  Result<ConsumedLoginLink> ConsumeLoginLink(const Context& ctx, std::string_view token);

  // ---- Plan synchronisation with the cloud service ----
  Result<store::User> SetExternalPlan(const Context& ctx, std::string_view external_id,
                                      std::string_view slug, std::optional<Time> version);
  Result<bool> SyncVerifiedPlan(const Context& ctx, const store::User* user, std::string_view slug,
                                std::optional<Time> version);

  // ---- Shared by the operations of every area ----

  // The result of Now when set, else the wall clock.
  Time now() const;
  // Logger (a discarding one when unset).
  const qv::log::Logger& log() const { return Logger; }
  // Mailer when set, else a log mailer on log() that logs no bodies.
  std::shared_ptr<service::Mailer> mailer() const;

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
  DomainHosts configDomainHosts() const;
  DomainHosts hostsOf(const store::TunnelDomain& d) const;
  Result<std::vector<DomainHosts>> allDomainHosts(const Context& ctx);
  Result<DomainHosts> ResolveTunnelDomain(const Context& ctx, std::string_view choice);
  Result<DomainHosts> DefaultTunnelDomain(const Context& ctx);
  // The configured domain for an empty or unknown ID; an error when the store fails.
  Result<DomainHosts> DomainHostsByID(const Context& ctx, std::string_view id);
  Result<std::string> TunnelDomainName(const Context& ctx, std::string_view id);
  Result<std::string> TCPAddress(const Context& ctx, const store::ReservedPort* port);
  void cacheDomainHosts(const DomainHosts& hosts);
  void forgetDomainHosts(std::string_view id);
  Result<PortRange> serverPortRange(const Context& ctx, std::string_view server_id);
  Result<PortRange> domainPortRange(const Context& ctx, const DomainHosts& domain);

  // ---- Cluster calls and the staff-operation rate ----
  qv::Error requireCluster() const;
  qv::Error clusterErr(std::string_view op, const qv::Error& err) const;
  void alert(const Context& ctx, std::string_view kind, std::string_view subject,
             std::string_view detail) const;
  rateGrant reserveRate(std::string_view key, int64_t limit);

  // ---- Tunnel domains ----
  Result<std::vector<TunnelDomainView>> ListTunnelDomains(const Context& ctx);
  Result<TunnelDomainView> GetTunnelDomain(const Context& ctx, std::string_view id);
  Result<std::vector<std::string>> TunnelDomainsForMeta(const Context& ctx);
  Result<TunnelDomainView> CreateTunnelDomain(const Context& ctx, const TunnelDomainInput& in);
  Result<TunnelDomainView> UpdateTunnelDomain(const Context& ctx, std::string_view id,
                                              const TunnelDomainPatch& patch, bool force);
  Result<TunnelDomainView> VerifyTunnelDomain(const Context& ctx, std::string_view id, bool force);
  Result<TunnelDomainView> UploadDomainCertificate(const Context& ctx, std::string_view id,
                                                   std::string_view cert_pem,
                                                   std::string_view key_pem);
  // The same two for a caller on a pool thread (the Integration API's
  // handlers): the check and the install are awaited, and only the store
  // steps before and after them take a pool thread.
  boost::asio::awaitable<Result<TunnelDomainView>> VerifyTunnelDomainAsync(Context ctx,
                                                                           std::string id,
                                                                           bool force);
  boost::asio::awaitable<Result<TunnelDomainView>> UploadDomainCertificateAsync(
      Context ctx, std::string id, std::string cert_pem, std::string key_pem);
  qv::Error DeleteTunnelDomain(const Context& ctx, std::string_view id, bool force);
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
  Result<std::vector<ServerView>> ListServers(const Context& ctx);
  Result<ServerView> GetServer(const Context& ctx, std::string_view id);
  Result<CreatedServer> CreateServer(const Context& ctx, const ServerInput& in,
                                     types::SSHCredentials* creds);
  Result<CreatedServer> ReinstallServer(const Context& ctx, std::string_view id,
                                        const ReinstallInput& in, types::SSHCredentials* creds);
  Result<std::vector<store::ServerJob>> ListServerJobs(const Context& ctx, std::string_view id);
  Result<ServerJobLog> GetServerJob(const Context& ctx, std::string_view server_id,
                                    std::string_view job_id, int64_t after);
  Result<ServerView> UpdateServer(const Context& ctx, std::string_view id, const ServerPatch& patch);
  Result<ServerView> SetServerState(const Context& ctx, std::string_view id, std::string_view state,
                                    bool compromised);
  Result<ServerView> UpgradeServer(const Context& ctx, std::string_view id);
  qv::Error DeleteServer(const Context& ctx, std::string_view id, bool compromised);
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
  Result<store::Plan> IntegrationCreatePlan(const Context& ctx, const store::Plan* plan);
  Result<store::Plan> IntegrationUpdatePlan(const Context& ctx, std::string_view slug,
                                            const PlanPatch& patch);
  qv::Error IntegrationDeletePlan(const Context& ctx, std::string_view slug);
  Result<store::Plan> IntegrationSetDefaultPlan(const Context& ctx, std::string_view slug);
  qv::Error DisconnectExternal(const Context& ctx, std::string_view external_id,
                               std::string_view reason);
  Result<LoginLinkURL> StaffLoginLink(const Context& ctx, std::string_view email,
                                      std::string_view redirect);
  Result<LoginLinkURL> ReissueLoginLink(const Context& ctx, const store::User* user,
                                        std::string_view redirect);
  Result<StatsView> Stats(const Context& ctx);
  qv::Error StaffCloseTunnel(const Context& ctx, std::string_view tunnel_id);
  boost::asio::awaitable<qv::Error> StaffCloseTunnelAsync(Context ctx, std::string tunnel_id);
  Result<std::vector<store::QuarantinedUsage>> ListQuarantinedUsage(const Context& ctx,
                                                                    const store::User* actor,
                                                                    std::string_view server,
                                                                    int64_t limit);
  Result<std::vector<store::UsageDay>> ResolveQuarantinedUsage(const Context& ctx,
                                                               const store::User* actor,
                                                               const std::vector<int64_t>& ids,
                                                               bool apply);
  Result<store::Plan> planForIntegration(const Context& ctx, std::string_view slug);

  // ---- TCP port reservations ----
  Result<store::ReservedPort> ReserveTCPPort(const Context& ctx, const store::User* user, int port);
  Result<store::ReservedPort> ReserveTCPPortOn(const Context& ctx, const store::User* user,
                                               int port, std::string_view domain);
  qv::Error ReleaseTCPPort(const Context& ctx, const store::User* user, int64_t id);
  Result<ReleasedPort> AdminReleaseTCPPort(const Context& ctx, const store::User* admin,
                                           int64_t user_id, int64_t id);
  Result<store::ReservedPort> createPort(const Context& ctx, int64_t user_id, int port,
                                         std::string_view domain_id);
  Result<store::ReservedPort> reserveRandomPort(const Context& ctx, const store::User& user,
                                                const DomainHosts& d, PortRange range);

  // ---- Usage summaries ----
  Result<service::UsageSummary> UsageSummary(const Context& ctx, const store::User* user);
  Result<service::UsageSummary> MonthUsageSummary(const Context& ctx, const store::User* user,
                                                  Time at);

  // ---- Subdomain reservations ----
  Result<store::ReservedDomain> ReserveSubdomain(const Context& ctx, const store::User* user,
                                                 std::string_view input);
  Result<store::ReservedDomain> ReserveSubdomainOn(const Context& ctx, const store::User* user,
                                                   std::string_view input, std::string_view domain);
  qv::Error DeleteReservedDomain(const Context& ctx, const store::User* user, int64_t id);
  Result<store::ReservedDomain> ownedDomain(const Context& ctx, const store::User& user,
                                            int64_t id) const;
  qv::Error hostTakenErr(const Context& ctx, const store::User& user, std::string_view host,
                         std::string_view kind, const qv::Error& cause) const;
  bool isServiceHost(std::string_view host, const std::vector<DomainHosts>& list) const;

  // ---- Custom domains ----
  Result<store::ReservedDomain> AddCustomDomain(const Context& ctx, const store::User* user,
                                                std::string_view input);
  Result<store::ReservedDomain> AddCustomDomainOn(const Context& ctx, const store::User* user,
                                                  std::string_view input, std::string_view domain);
  Result<store::ReservedDomain> VerifyCustomDomain(const Context& ctx, const store::User* user,
                                                   int64_t id);
  // Empty for kinds other than "custom"; an error when the tunnel domain cannot be read.
  Result<DNSInstructions> DomainInstructions(const store::ReservedDomain& rec);
  // Empty when there is nothing to say or the tunnel domain cannot be read.
  std::string CNAMEWarning(const Context& ctx, const store::ReservedDomain& rec);
  // The on-demand certificate of a custom domain that could not be
  // obtained (none once it is, or without on-demand certificates), and all
  // of them, the latest failure first.
  std::optional<CertFailure> CertificateFailure(std::string_view host) const;
  std::vector<CertFailure> CertificateFailures() const;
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
// The canonical form of an address, or a "validation" error.
Result<std::string> NormalizeEmail(std::string_view email);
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
qv::Error ValidateExternalID(std::string_view id);
Result<std::string> loginRedirect(std::string_view redirect);
Result<std::string> staffRedirect(std::string_view redirect);

// ---- Plan versions ----
bool staleVersion(std::optional<Time> asserted, std::optional<Time> stored);
std::string versionDetail(std::optional<Time> version);

}  // namespace qv::service
