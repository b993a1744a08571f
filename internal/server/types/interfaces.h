// The interfaces through which the control services reach the cluster
// (ClusterOps, Directory, PlanCache), send security alerts (Alerter) and feed
// a tunnel's own byte counters (ByteCounter). The subsystems that implement
// them say how they stay safe for concurrent calls.
//
// The operations are synchronous: the control services call them from the
// blocking pool, and an operation that waits stops waiting when its context
// ends. The directory's closes also come awaitable, for callers on a loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/types/records.h"

namespace qv::types {

// The live tunnels and sessions of every edge as the control server sees
// them.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual std::vector<TunnelInfo> ListTunnels() = 0;
  virtual std::vector<TunnelInfo> ListUserTunnels(int64_t user_id) = 0;
  virtual std::vector<SessionInfo> ListSessions() = 0;
  // Closes the tunnel wherever it runs; an empty reason takes the
  // directory's default. An unknown tunnel answers an error that wraps the
  // tunnel package's ErrTunnelNotFound.
  virtual Error CloseTunnel(std::string_view tunnel_id, std::string_view reason) = 0;
  // Closes every agent session of the user on every edge; answers how many.
  virtual int CloseUserSessions(int64_t user_id, std::string_view reason) = 0;
  // The same two for a coroutine on an event loop, which awaits what the
  // synchronous forms leave running: the answers of other servers (a
  // tunnel they do not have, the sessions they closed). A pool thread never
  // waits for those, so the synchronous forms of a directory that spans
  // servers answer once the close is durable. The defaults call the
  // synchronous forms, for directories that answer from memory.
  virtual boost::asio::awaitable<Error> CloseTunnelAsync(std::string tunnel_id,
                                                         std::string reason) {
    co_return CloseTunnel(tunnel_id, reason);
  }
  virtual boost::asio::awaitable<int> CloseUserSessionsAsync(int64_t user_id, std::string reason) {
    co_return CloseUserSessions(user_id, reason);
  }
  // The user ID of the live HTTP tunnel on the host, if there is one.
  virtual std::optional<int64_t> HostnameOwner(std::string_view hostname) = 0;
  // The user ID of the live TCP tunnel on the port, if there is one.
  virtual std::optional<int64_t> PortOwner(int port) = 0;
  virtual DirectoryStats Stats() = 0;
};

// What the control services ask of the cluster. Refusals meant for users
// carry a code and a message ("validation", "not_found", "unavailable", ...).
// The notifications (marked below) hand a change to the cluster, which acts
// on it in its own time: they never fail, in any state of the cluster (also
// once it has shut down), from any thread, so callers discard their result.
class ClusterOps {
 public:
  virtual ~ClusterOps() = default;
  virtual Error CheckDomain(const Context& ctx, std::string_view domain_id, bool forced) = 0;
  // Notification: never fails.
  virtual Error DomainChanged(const Context& ctx, std::string_view domain_id) = 0;
  // Notification: never fails.
  virtual Error DomainDeleted(const Context& ctx, const DeletedDomain& domain) = 0;
  // The caller wipes the key bytes afterwards.
  virtual Error InstallCertificate(const Context& ctx, std::string_view domain_id,
                                   std::string_view cert_pem, std::string_view key_pem) = 0;
  // The same two as coroutines, for callers on a pool thread: the check and
  // the install run their own steps on the pool, so a pool thread must not
  // wait for them. The defaults call the synchronous forms, for operations
  // that answer at once. The async install wipes its copy of the key.
  virtual boost::asio::awaitable<Error> CheckDomainAsync(Context ctx, std::string domain_id,
                                                         bool forced) {
    co_return CheckDomain(ctx, domain_id, forced);
  }
  virtual boost::asio::awaitable<Error> InstallCertificateAsync(Context ctx, std::string domain_id,
                                                                std::string cert_pem,
                                                                std::string key_pem) {
    Error e = InstallCertificate(ctx, domain_id, cert_pem, key_pem);
    SecureWipe(key_pem);
    co_return e;
  }
  // The zero time when no agent ever authenticated with a plain token on the
  // control server's own edge.
  virtual Time LegacyLastSeen() = 0;
  virtual Error MoveDomain(const Context& ctx, std::string_view domain_id,
                           std::string_view target_server_id, bool forced) = 0;
  // Notifications: never fail.
  virtual Error ReservationsChanged(const Context& ctx, const ReservationChange& change) = 0;
  virtual Error ServerChanged(const Context& ctx, std::string_view server_id) = 0;
  virtual Error ServerCompromised(const Context& ctx, std::string_view server_id) = 0;
  virtual Error ServerDeleted(const Context& ctx, std::string_view server_id, bool compromised) = 0;
  virtual types::ServerRuntime ServerRuntime(std::string_view server_id) = 0;
  // Takes the credentials over; they are wiped when the installation is done
  // with them, or at once when it cannot be queued.
  virtual Error StartInstall(const Context& ctx, std::string_view job_id, SSHCredentials creds) = 0;
  virtual Error UpgradeServer(const Context& ctx, std::string_view server_id) = 0;
  // Notification: never fails.
  virtual Error UserDeleted(const Context& ctx, int64_t user_id) = 0;
};

// Makes every holder of cached plan or user data reload it.
class PlanCache {
 public:
  virtual ~PlanCache() = default;
  virtual void InvalidatePlan(int64_t plan_id) = 0;
  virtual void InvalidateUser(int64_t user_id) = 0;
};

// Sends a security alert: a short dotted kind and a one-line subject.
class Alerter {
 public:
  virtual ~Alerter() = default;
  virtual void Alert(const Context& ctx, std::string_view kind, std::string_view subject,
                     std::string_view detail) = 0;
};

// A second set of counters besides the user's usage; either amount may be 0.
class ByteCounter {
 public:
  virtual ~ByteCounter() = default;
  virtual void AddBytes(int64_t bytes_in, int64_t bytes_out) = 0;
};

}  // namespace qv::types
