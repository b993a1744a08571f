// Store: the control server's one handle on its SQLite database. Every query
// of the control server is a method of Store; all are synchronous (callers
// run them on the blocking pool with qv::Blocking) and take a context first,
// which bounds the wait for a connection and the statement.
//
// How the class is put together (so that each group of queries lives in its
// own files without anyone editing another group's header):
//   StoreCore (store_core.h)        pools, inTx/readTx, DB(), clock, the error
//                                   values, mapErr and the shared routines
//     ^ ClusterQueries (store_cluster.h)
//                                   the cluster-side queries: servers, install
//                                   jobs, tunnel domains, usage ingest, change
//                                   feed, node sessions, webhooks, login links,
//                                   cluster meta; its own records and .cpp files
//       ^ Store (this header)       Open, and the accounts-side queries: plans,
//                                   users, authtokens, sessions, resets, usage,
//                                   tunnel records, audit, reservations
// ClusterQueries derives from StoreCore and reaches the core through its
// protected members (writer(), reader(), inTx, readTx, nowUTC). Shared query
// helpers of the accounts side that the cluster side needs (bookUsage,
// queryRecords, deleteReservations, bumpResvVersion, scanDomain, ...) are free
// functions in store_internal.h. Until store_cluster.h exists, an empty
// ClusterQueries stands in for it. Records of the accounts side: records.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/store/records.h"
#include "internal/server/store/store_core.h"

#include "internal/server/store/store_cluster.h"

namespace qv::store {

class Store;

// Opens (creating when missing) the database at path, migrates it to the
// current schema and seeds the plans. ":memory:" gives a private in-memory
// database that lives until Close.
Result<std::shared_ptr<Store>> Open(std::string_view path);
Result<std::shared_ptr<Store>> OpenWithOptions(std::string_view path, const Options& opts);

class Store final : public ClusterQueries {
 public:
  ~Store() override = default;

  // ---- Plans ----
  Result<std::vector<Plan>> ListPlans(const Context& ctx);
  Result<std::vector<Plan>> ListPublicPlans(const Context& ctx);
  Result<Plan> GetPlan(const Context& ctx, int64_t id);
  Result<Plan> GetPlanBySlug(const Context& ctx, std::string_view slug);
  Result<Plan> DefaultPlan(const Context& ctx);
  Error CreatePlan(const Context& ctx, Plan& p);
  Error UpdatePlan(const Context& ctx, Plan& p);
  Error UpdatePlanIfUnchanged(const Context& ctx, Plan& p, const Plan* expected);
  Error DeletePlan(const Context& ctx, int64_t id);
  Error SetDefaultPlan(const Context& ctx, int64_t id);
  Result<int64_t> CountUsersOnPlan(const Context& ctx, int64_t plan_id);

  // ---- Users ----
  Error CreateUser(const Context& ctx, User& u);
  Result<User> GetUser(const Context& ctx, int64_t id);
  Result<User> GetUserByEmail(const Context& ctx, std::string_view email);
  Result<User> GetUserByExternalID(const Context& ctx, std::string_view external_id);
  Result<Page<User>> ListUsers(const Context& ctx, std::string_view search, int64_t limit,
                               int64_t offset);
  Result<int64_t> CountUsers(const Context& ctx);
  Error UpdateUser(const Context& ctx, User& u);
  Error SetUserName(const Context& ctx, int64_t id, std::string_view name);
  Error SetUserEmail(const Context& ctx, int64_t id, std::string_view email);
  Error SetUserPlan(const Context& ctx, int64_t id, int64_t plan_id);
  Error SetUserStatus(const Context& ctx, int64_t id, std::string_view status);
  Error SetUserAdmin(const Context& ctx, int64_t id, bool admin);
  Error SetUserPassword(const Context& ctx, int64_t id, std::string_view password_hash);
  Error TouchUserLogin(const Context& ctx, int64_t id, Time at);
  Error SetUserExternalID(const Context& ctx, int64_t id, std::string_view external_id);
  Error LinkUserExternalID(const Context& ctx, int64_t id, std::string_view external_id);
  Error SetSessionsRevokedAt(const Context& ctx, int64_t id, Time at);
  Error AssertPlan(const Context& ctx, int64_t user_id, int64_t plan_id, std::string_view slug,
                   Time at, std::optional<Time> version, bool switch_plan);
  Error DeleteUser(const Context& ctx, int64_t id);
  Result<std::vector<UserAuthFact>> UserAuthFacts(const Context& ctx);
  Result<UserAuthFact> GetUserAuthFact(const Context& ctx, int64_t id);

  // ---- Authtokens, web sessions, password resets ----
  Error CreateAuthToken(const Context& ctx, AuthToken& t);
  Result<std::vector<AuthToken>> ListAuthTokens(const Context& ctx, int64_t user_id);
  Result<AuthToken> GetAuthTokenByHash(const Context& ctx, std::string_view digest);
  // The token of a digest and its owner in one statement on a reader: the
  // bearer check's look-up. ErrNotFound when no token has the digest.
  Result<AuthTokenWithOwner> GetAuthTokenWithOwner(const Context& ctx, std::string_view digest);
  Error RevokeAuthToken(const Context& ctx, int64_t user_id, int64_t token_id);
  Error TouchAuthToken(const Context& ctx, int64_t token_id, Time at);
  // Several tokens' last uses in one batched write, a last use never moved
  // back by an older one; (*each)[i] is entry i's own outcome (ErrNotFound
  // for a token that is gone), the result the write's as a whole.
  Error TouchAuthTokens(const Context& ctx, const std::vector<AuthTokenUse>& uses,
                        std::vector<Error>* each);
  Result<int64_t> CountActiveAuthTokens(const Context& ctx, int64_t user_id);

  Error CreateSession(const Context& ctx, Session& s);
  Result<Session> GetSession(const Context& ctx, std::string_view id);
  Error DeleteSession(const Context& ctx, std::string_view id);
  Error DeleteUserSessions(const Context& ctx, int64_t user_id);
  Result<int64_t> DeleteExpiredSessions(const Context& ctx, Time at);

  Error CreatePasswordReset(const Context& ctx, PasswordReset& r);
  Result<PasswordReset> GetPasswordReset(const Context& ctx, std::string_view digest);
  Error MarkPasswordResetUsed(const Context& ctx, std::string_view digest, Time at);
  Result<int64_t> DeleteExpiredPasswordResets(const Context& ctx, Time at);

  // ---- Usage counters, tunnel records, audit ----
  Error AddUsage(const Context& ctx, int64_t user_id, std::string_view day, int64_t bytes_in,
                 int64_t bytes_out, int64_t requests);
  Error AddUsageBatch(const Context& ctx, const std::vector<UsageDay>& rows);
  Error AddServerUsageBatch(const Context& ctx, std::string_view server_id,
                            const std::vector<UsageDay>& rows);
  Result<std::vector<UsageDay>> UsageRange(const Context& ctx, int64_t user_id,
                                           std::string_view first, std::string_view last);
  Result<UsageTotals> MonthUsage(const Context& ctx, int64_t user_id, Time at);
  Result<UsageTotals> TotalUsageRange(const Context& ctx, std::string_view first,
                                      std::string_view last);
  Result<std::vector<UserUsage>> TopUsersByUsage(const Context& ctx, std::string_view first,
                                                 std::string_view last, int64_t limit);

  Error InsertTunnelRecord(const Context& ctx, TunnelRecord& r);
  Error EndTunnelRecord(const Context& ctx, std::string_view tunnel_id, Time ended_at,
                        int64_t bytes_in, int64_t bytes_out, int64_t requests);
  // The ends of several records in one batched write, each booked as
  // EndTunnelRecord books it (UserID is not looked at). (*each)[i] is the
  // outcome of ends[i] (ErrNotFound for a record that does not exist); the
  // returned error is the write's own, and when it is set no end of the
  // list was booked and every entry of each carries it.
  Error EndTunnelRecordsBatched(const Context& ctx, const std::vector<TunnelEnd>& ends,
                                std::vector<Error>* each);
  Result<int64_t> CloseOpenTunnelRecords(const Context& ctx, Time at);
  // Deletes ended records older than the cut-off in batches; the count of
  // rows deleted is kept also when a later batch fails.
  PruneResult PruneTunnelRecords(const Context& ctx, Time cutoff);
  Result<std::vector<TunnelRecord>> ListTunnelRecords(const Context& ctx, int64_t user_id,
                                                      int64_t limit);

  Error AddAudit(const Context& ctx, int64_t actor_id, std::string_view action,
                 std::string_view target, std::string_view detail);
  Result<Page<AuditEntry>> ListAudit(const Context& ctx, int64_t limit, int64_t offset);

  // ---- Reserved hostnames and ports ----
  Error CreateReservedDomain(const Context& ctx, ReservedDomain& d);
  Result<ReservedDomain> GetReservedDomain(const Context& ctx, int64_t id);
  Result<ReservedDomain> GetReservedDomainByHostname(const Context& ctx, std::string_view host);
  Result<std::vector<ReservedDomain>> ListReservedDomains(const Context& ctx, int64_t user_id);
  Result<Page<ReservedDomain>> ListAllReservedDomains(const Context& ctx, std::string_view kind,
                                                      int64_t limit, int64_t offset);
  Error DeleteReservedDomain(const Context& ctx, int64_t user_id, int64_t id);
  Error AdminDeleteReservedDomain(const Context& ctx, int64_t id);
  Error MarkDomainVerified(const Context& ctx, int64_t id, Time at);
  Result<int64_t> CountReservedDomains(const Context& ctx, int64_t user_id, std::string_view kind);
  Result<int64_t> ReservedDomainRank(const Context& ctx, int64_t id);

  Error CreateReservedPort(const Context& ctx, ReservedPort& p);
  Result<ReservedPort> GetReservedPort(const Context& ctx, int port);
  Result<std::vector<ReservedPort>> ListReservedPorts(const Context& ctx, int64_t user_id);
  Error DeleteReservedPort(const Context& ctx, int64_t user_id, int64_t id);
  Result<int64_t> CountReservedPorts(const Context& ctx, int64_t user_id);
  Result<int64_t> ReservedPortRank(const Context& ctx, int64_t id);
  Result<std::map<int, int64_t>> ReservedPortSet(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Store>> OpenWithOptions(std::string_view path, const Options& opts);
  Store() = default;

  Result<std::vector<Plan>> queryPlans(const Context& ctx, std::string_view where, Args args);
  Error updatePlan(const Context& ctx, Plan& p, const Plan* expected);
};

}  // namespace qv::store
