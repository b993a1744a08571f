// The cluster side of the store: usage that edge nodes report (counted
// exactly once per server, epoch and batch number) and its quarantine, login
// links and the webhook queue, the reservation snapshot and change feed,
// tunnel domains with moves, DNS and certificate state, servers, install jobs,
// node sessions, tunnel kills, verified keys and cluster metadata.
//
// Every method is synchronous and takes a context first; writes go through
// the single writer connection, so each write transaction here is serialised
// with every other write of the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/store/store_core.h"

namespace qv::store {

class ClusterQueries : public StoreCore {
 public:
  // ---- Usage ingest and quarantine ----
  Result<EpochsEnsured> EnsureUsageEpochs(const Context& ctx, std::string_view server_id,
                                          const std::vector<UsageEpoch>& epochs, Time now);
  Result<IngestResult> IngestServerUsage(const Context& ctx, std::string_view server_id,
                                         std::string_view epoch, uint64_t seq,
                                         const std::vector<UsageDay>& rows,
                                         const std::vector<QuarantinedUsage>& quarantine, Time now);
  Result<uint64_t> SkipUsage(const Context& ctx, std::string_view server_id, std::string_view epoch,
                             uint64_t through, std::string_view reason, Time now);
  Result<std::map<int64_t, UserUsage>> MonthUsageForUsers(const Context& ctx,
                                                          const std::vector<int64_t>& user_ids,
                                                          Time at);
  Result<UsageAggregateMap> UsageAggregates(const Context& ctx, const std::vector<Time>& times);
  Result<std::map<std::string, int64_t>> ServerUsageForDay(const Context& ctx,
                                                           std::string_view day);
  Result<std::vector<QuarantinedUsage>> ListQuarantinedUsage(const Context& ctx,
                                                             std::string_view server_id,
                                                             int64_t limit);
  // Books (apply) or discards the open rows with these ids. A row is marked
  // "applied" only when its usage was booked (or there was nothing to book);
  // usage of a user that no longer exists is marked "discarded".
  Result<std::vector<UsageDay>> ResolveQuarantinedUsage(const Context& ctx,
                                                        const std::vector<int64_t>& ids, bool apply,
                                                        Time now);
  Result<int64_t> PruneServerUsage(const Context& ctx, std::string_view day);
  Result<Time> ServerLastAppliedAt(const Context& ctx, std::string_view server_id);
  Result<int64_t> PruneUsageEpochs(const Context& ctx, Time cutoff);

  // ---- Login links ----
  Error CreateLoginLink(const Context& ctx, LoginLink& l);
  Result<LoginLink> ConsumeLoginLink(const Context& ctx, std::string_view digest, Time now);
  Result<int64_t> DeleteExpiredLoginLinks(const Context& ctx, Time at);

  // ---- Webhook queue ----
  Error EnqueueWebhook(const Context& ctx, WebhookEvent& e);
  Result<WebhookEvent> GetWebhook(const Context& ctx, std::string_view id);
  Result<std::vector<WebhookEvent>> DueWebhooks(const Context& ctx, Time now, int64_t limit);
  Error MarkWebhookDelivered(const Context& ctx, std::string_view id, Time now);
  Error MarkWebhookFailed(const Context& ctx, std::string_view id, int attempts, Time next,
                          std::string_view error_text, bool give_up);
  Result<int64_t> PruneWebhooks(const Context& ctx, Time cutoff);

  // ---- Reservation snapshot and change feed ----
  Result<uint64_t> ReservationVersion(const Context& ctx);
  Result<ReservationSnapshot> ListReservationsForDomains(const Context& ctx,
                                                         const std::vector<std::string>& ids);
  Result<ReservationDelta> ReservationChangesSince(const Context& ctx,
                                                   const std::vector<std::string>& ids,
                                                   uint64_t since, int64_t limit);
  Result<int64_t> PruneReservationTombstones(const Context& ctx, Time cutoff);

  // ---- Tunnel domains ----
  Error CreateTunnelDomain(const Context& ctx, TunnelDomain& d);
  Result<TunnelDomain> GetTunnelDomain(const Context& ctx, std::string_view id);
  Result<TunnelDomain> GetTunnelDomainByName(const Context& ctx, std::string_view name);
  Result<std::vector<TunnelDomain>> ListTunnelDomains(const Context& ctx);
  Error UpdateTunnelDomain(const Context& ctx, TunnelDomain& d);
  Error SetDefaultTunnelDomain(const Context& ctx, std::string_view id);
  Error DeleteTunnelDomain(const Context& ctx, std::string_view id);
  Result<TunnelDomain> EnsureConfigDomain(const Context& ctx, std::string_view base_domain,
                                          std::string_view dns_provider);
  Result<ReservationCounts> CountTunnelDomainReservations(const Context& ctx, std::string_view id);
  Result<ReservationsDeleted> DeleteTunnelDomainReservations(const Context& ctx,
                                                             std::string_view id);
  Result<std::vector<int>> PortReservationsOutside(const Context& ctx, std::string_view id, int low,
                                                   int high);

  // ---- Tunnel domain moves, DNS and certificate state ----
  Error StartDomainMove(const Context& ctx, std::string_view id, std::string_view target,
                        Time started);
  Error FlipDomainMove(const Context& ctx, std::string_view id, Time flipped);
  Error FinishDomainMove(const Context& ctx, std::string_view id);
  Error SetTunnelDomainDNS(const Context& ctx, std::string_view id, bool ok, Time ok_since,
                           std::string_view state, std::string_view error_text, Time checked);
  // Writes only the Cloudflare zone (and updated_at), so a zone found during a
  // check never reverts a change staff made to the row meanwhile.
  Error SetTunnelDomainZone(const Context& ctx, std::string_view id, std::string_view zone);
  Error SetTunnelDomainCert(const Context& ctx, std::string_view id, const CertState& c);
  Error AppendRotation(const Context& ctx, std::string_view id, Time at);
  Error RecordCertPush(const Context& ctx, std::string_view domain_id, std::string_view server_id,
                       std::string_view serial, Time at);
  Result<std::vector<CertPush>> CertPushesForServer(const Context& ctx, std::string_view server_id);

  // ---- Servers ----
  Error CreateServer(const Context& ctx, Server& s);
  Result<Server> EnsureControlServer(const Context& ctx, std::string_view name,
                                     std::string_view host);
  Result<Server> GetServer(const Context& ctx, std::string_view id);
  Result<std::vector<Server>> ListServers(const Context& ctx);
  Error UpdateServer(const Context& ctx, Server& s);
  Error DeleteServer(const Context& ctx, std::string_view id);
  Error SetServerAdminState(const Context& ctx, std::string_view id, std::string_view state);
  Error RecordServerHello(const Context& ctx, std::string_view id, const HelloFacts& h);
  Error TouchServer(const Context& ctx, std::string_view id, Time at);
  Error SetServerOfflineNotified(const Context& ctx, std::string_view id, Time at);
  Error SetServerWarnings(const Context& ctx, std::string_view id,
                          const std::vector<ServerWarning>& warnings);
  Error SetServerUpgrade(const Context& ctx, std::string_view id, std::string_view target,
                         std::string_view error_text);
  Error SetServerPendingKey(const Context& ctx, std::string_view id, std::string_view key);
  // Makes the pending key active and completes the server's active install
  // job (only job_id when given) in the same write transaction.
  Error PromotePendingKey(const Context& ctx, std::string_view id, std::string_view key,
                          std::string_view job_id, Time at);
  Error RevokeServerKey(const Context& ctx, std::string_view id);
  Error SetServerHostKey(const Context& ctx, std::string_view id, std::string_view host_key,
                         std::string_view fingerprint);
  Result<std::vector<ServerAuthRow>> ServerAuthTable(const Context& ctx);

  // ---- Install jobs ----
  Error CreateServerJob(const Context& ctx, ServerJob& j);
  Result<ServerJob> GetServerJob(const Context& ctx, std::string_view id);
  Result<std::vector<ServerJob>> ListServerJobs(const Context& ctx, std::string_view server_id,
                                                int64_t limit);
  Result<ServerJob> LatestServerJob(const Context& ctx, std::string_view server_id);
  Result<int64_t> CountQueuedJobs(const Context& ctx);
  Error UpdateServerJob(const Context& ctx, std::string_view id, std::string_view status,
                        std::string_view step, std::string_view error_text, Time started,
                        Time finished);
  // Numbers the lines gap-free after the job's last line; the caller's lines
  // are replaced by what was stored.
  Error AppendJobLog(const Context& ctx, std::string_view job_id, std::vector<JobLogLine>& lines);
  Result<std::vector<JobLogLine>> JobLog(const Context& ctx, std::string_view job_id,
                                         int64_t after_seq, int64_t limit);
  Result<int64_t> FailInterruptedJobs(const Context& ctx, Time at);
  Result<int64_t> PruneServerJobs(const Context& ctx, int64_t keep, Time cutoff);

  // ---- Node sessions, tunnel kills, verified keys ----
  Error InsertNodeSessions(const Context& ctx, const std::vector<NodeSession>& sessions);
  Error EndNodeSessions(const Context& ctx, const std::vector<SessionEnd>& ends);
  Result<int64_t> EndOpenNodeSessionsForServer(const Context& ctx, std::string_view server_id,
                                               Time at);
  Result<std::vector<NodeSession>> NodeSessionEvidence(const Context& ctx, Time since);
  Result<NodeSession> GetNodeSession(const Context& ctx, std::string_view session_id);
  Result<int64_t> PruneNodeSessions(const Context& ctx, Time cutoff);
  Error PutTunnelKill(const Context& ctx, TunnelKill k);
  Result<std::vector<TunnelKill>> TunnelKillsForServer(const Context& ctx,
                                                       std::string_view server_id);
  Error DeleteTunnelKills(const Context& ctx, const std::vector<std::string>& tunnel_ids);
  Error PutVerifiedKeys(const Context& ctx, const std::vector<VerifiedKey>& keys);
  Result<VerifiedKey> GetVerifiedKey(const Context& ctx, std::string_view key_mac);
  Result<int64_t> DeleteVerifiedKeysForUser(const Context& ctx, int64_t user_id);
  Error DeleteVerifiedKey(const Context& ctx, std::string_view key_mac);
  Result<int64_t> PruneVerifiedKeys(const Context& ctx, Time cutoff);

  // ---- Cluster meta and node-reported tunnel records ----
  Result<std::string> EnsureClusterMeta(const Context& ctx);
  Result<std::string> GetClusterMeta(const Context& ctx, std::string_view key);
  Error SetClusterMeta(const Context& ctx, std::string_view key, std::string_view value);
  Error UpsertTunnelRecords(const Context& ctx, const std::vector<TunnelRecord>& records);
  Error EndTunnelRecords(const Context& ctx, const std::vector<TunnelEnd>& ends);
  // The counters a node last reported for tunnels of the server whose
  // records are still open (raised, never lowered), for records about to be
  // closed without the node's own end report (a crash, an offline node).
  Error RaiseOpenTunnelCounters(const Context& ctx, std::string_view server_id,
                                const std::vector<TunnelEnd>& counts);
  Result<int64_t> CloseOpenTunnelRecordsForServer(const Context& ctx, std::string_view server_id,
                                                  bool also_without_server, Time at);
  Result<int64_t> EndOpenRecordsExcept(const Context& ctx, std::string_view server_id,
                                       const std::vector<std::string>& keep, Time at);
  Result<std::map<std::string, int64_t>> TunnelRecordUsageForDay(const Context& ctx,
                                                                 std::string_view day);
  Result<std::vector<TunnelRecord>> OpenTunnelRecords(const Context& ctx);
  Result<std::vector<ReclaimRow>> RecentTunnelHosts(const Context& ctx,
                                                    std::string_view tunnel_domain_id, Time since);

 protected:
  ClusterQueries() = default;

 private:
  // Runs one conditional update on the writer: no changed row gives
  // ErrNotFound when the domain is missing and ErrStaleUpdate otherwise.
  Error conditionalDomainUpdate(const Context& ctx, std::string_view id, std::string_view sql,
                                Args args);
};

}  // namespace qv::store
