// The control server's record, in memory, of every tunnel admitted or
// running on any edge of the cluster, and the one place where a plan's
// tunnel limits are enforced across all servers at once. Rebuilt at start
// from the open tunnel records and corrected by every node snapshot.
//
// Locking: one mutex guards the counter and the three indexes; every
// operation holds it from start to end and calls nothing outside, so an
// admission's count and the creation of its lease are one step.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/time.h"
#include "internal/server/store/records.h"

namespace qv::cluster {

enum leaseState : uint8_t { leaseAdmitted = 0, leaseStarted = 1 };

struct lease {
  std::string TunnelID;
  std::string ServerID;
  std::string SessionID;
  int64_t UserID = 0;
  std::string Proto;  // "http" or "tcp"
  std::string Hostname;
  int Port = 0;
  leaseState State = leaseAdmitted;
  std::string Replaces;
  Time AdmittedAt{};
  uint64_t Order = 0;
  bool Unconfirmed = false;
  uint64_t LocalSeq = 0;
  bool operator==(const lease&) const = default;
};

// One started tunnel as a node's snapshot lists it.
struct leaseInfo {
  std::string TunnelID;
  std::string SessionID;
  int64_t UserID = 0;
  std::string Proto;
  std::string Hostname;
  int Port = 0;
  bool Unconfirmed = false;
  uint64_t LocalSeq = 0;
};

// The answer to an admission (the cluster protocol's AdmitResult codes).
struct admitAnswer {
  bool ok = false;
  std::string code;  // "tcp_not_allowed", "tunnel_limit", "tcp_limit", "server_unavailable"
  int limit = 0;
  int inUse = 0;
  bool operator==(const admitAnswer&) const = default;
};

// The reservation rule's answer to an admission (in_use is always 0): the
// own edge's authority and the nodes' "tunnel_admit" share it.
struct reservationAnswer {
  bool ok = true;
  std::string code;
  int limit = 0;
  int inUse = 0;
};

struct serverCountsResult {
  int pending = 0;
  int http = 0;
  int tcp = 0;
  bool operator==(const serverCountsResult&) const = default;
};

// "tcp" for any case of "tcp" with blanks around; "http" for anything else.
std::string normProto(std::string_view proto);

class leaseTable {
 public:
  // plan may be null (then "server_unavailable").
  admitAnswer admit(std::string_view server_id, const store::Plan* plan, Time now,
                    std::string_view tunnel_id, std::string_view session_id, int64_t user_id,
                    std::string_view proto, std::string_view hostname, int port,
                    std::string_view replaces);
  bool started(std::string_view server_id, Time now, std::string_view tunnel_id,
               std::string_view session_id, int64_t user_id, std::string_view proto,
               std::string_view hostname, int port, bool unconfirmed, uint64_t local_seq);
  bool ended(std::string_view server_id, std::string_view tunnel_id);
  void replaceServer(std::string_view server_id, const std::vector<leaseInfo>& list, Time now);
  int releaseServer(std::string_view server_id);
  serverCountsResult serverCounts(std::string_view server_id) const;
  std::pair<lease, bool> get(std::string_view tunnel_id) const;
  // Copies in ascending Order.
  std::vector<lease> serverLeases(std::string_view server_id) const;

  // For the snapshot reconciliation, which replaces a server's leases with
  // the node's list while admissions of the same connection go on.
  // Copies of the server's leases still admitted (not started) whose
  // admission time is not before t, in ascending Order.
  std::vector<lease> pendingSince(std::string_view server_id, Time t) const;
  // Files copies made by pendingSince again, each only when its tunnel ID
  // has no lease now; a Replaces naming no lease is cleared.
  void restorePending(const std::vector<lease>& leases);
  // The user's started, unconfirmed leases on this server that take the
  // user back within the plan's limits counted over every server: TCP ones
  // first while the TCP count is over, then any while the total is over,
  // newest LocalSeq first (ties: tunnel ID descending). Confirmed leases
  // and other servers' leases are never chosen, so the user may stay over.
  std::vector<std::string> overLimitBoth(std::string_view server_id, int64_t user_id,
                                         int max_tunnels, int max_tcp_tunnels) const;

 private:
  using leaseRef = std::shared_ptr<lease>;
  using byTunnel = std::map<std::string, leaseRef, std::less<>>;

  void fileLocked(const leaseRef& l);
  void unfileLocked(const leaseRef& l);
  // Clears Replaces of the user's leases that name tunnel_id.
  void clearReplacesLocked(int64_t user_id, std::string_view tunnel_id);
  std::string standingReplacesLocked(std::string_view server_id, int64_t user_id,
                                     std::string_view proto, std::string_view tunnel_id,
                                     std::string_view replaces) const;

  mutable std::mutex mu_;
  byTunnel byID_;
  std::unordered_map<int64_t, byTunnel> byUser_;
  std::map<std::string, byTunnel, std::less<>> byServer_;
  uint64_t order_ = 0;
};

}  // namespace qv::cluster
