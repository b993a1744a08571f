// The tunnel registry: the one object of an edge that knows every agent
// session and live tunnel of this server, indexed by tunnel ID, public host
// name and TCP port. It is the agent endpoint's HTTP handler, runs the
// sessions' tunnel requests, keeps reclaim holds and the churn limiter, and
// hands out views and snapshots. Its state lives in registry_internal.h.
//
// Locking: one read-write mutex guards sessions, tunnels, indexes and holds;
// it is never held across a wait, a message send, a session close or a call
// into the Authority. A session's write lock may be held while it is taken,
// never the reverse.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/proto/messages.h"
#include "internal/server/tunnel/authority.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/types/records.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
}
namespace qv::types {
class DomainSource;
}

namespace qv::tunnel {

// What registering and ending tunnels has cost so far, process-wide (every
// registry of the process adds to the same figures): the registry's mutex
// held exclusively and waited for, the host index published to the loops,
// the loops' waits to take a new publication, and per registration the wall time of
// its plan look-up, its admission call and its start record; and the calls
// a tunnel makes of the store behind the authority (reservation look-ups,
// admissions, start and end records, all on the blocking pool) and of the
// meter (its usage handle, taken on the loop), each with its wall time. A
// bench reads two of these and divides their difference by the
// registrations between.
struct RegistryCosts {
  uint64_t exclusive_holds = 0;
  int64_t exclusive_held_ns = 0;
  int64_t exclusive_max_ns = 0;
  uint64_t host_publications = 0;
  int64_t host_publish_ns = 0;
  uint64_t host_refreshes = 0;  // a loop took a newer publication
  int64_t host_refresh_wait_ns = 0;
  uint64_t registrations = 0;  // tunnel requests that reached the plan look-up
  int64_t plan_ns = 0;
  int64_t admit_ns = 0;
  int64_t record_ns = 0;
  uint64_t host_lookups = 0;  // reservation look-ups
  int64_t host_lookup_ns = 0;
  uint64_t admits = 0;
  uint64_t start_records = 0;
  uint64_t end_records = 0;
  int64_t end_record_ns = 0;
  uint64_t usage_handles = 0;  // the meter's per-user handle, one per tunnel
  int64_t usage_handle_ns = 0;
  uint64_t acquisitions = 0;    // the registry's mutex taken, shared or exclusive
  int64_t acquire_wait_ns = 0;  // waited to take it
  int64_t acquire_wait_max_ns = 0;
};
RegistryCosts RegistryCostsSoFar();

class Tunnel;

// The registry's time constants; zero fields take the defaults in brackets.
// Tests shorten them; production never sets them.
struct Timing {
  std::chrono::nanoseconds ControlStreamWait{};  // first agent stream after the upgrade (10 s)
  std::chrono::nanoseconds AuthReadWait{};       // "auth" after the control stream (10 s)
  std::chrono::nanoseconds AdmissionWait{};      // admission and plan load (10 s)
  std::chrono::nanoseconds WriteTimeout{};       // every control message (15 s)
  std::chrono::nanoseconds NoticeWait{};         // last notice before a close (2 s)
  std::chrono::nanoseconds RejectWait{};         // after a refused "auth" (2 s)
  std::chrono::nanoseconds RequestTimeout{};     // one tunnel request (15 s)
  std::chrono::nanoseconds SlotWait{};           // an HTTP dial waiting for a slot (5 s)
  std::chrono::nanoseconds Linger{};             // idle time after one side closed (60 s)
  std::chrono::nanoseconds HoldFor{};            // reclaim holds (1 h)
};

// The settings of NewRegistry.
struct Options {
  // Required.
  std::shared_ptr<const config::Config> Cfg;
  // Optional when Authority and Limiter are both given.
  std::shared_ptr<store::Store> Store;
  // Default: the store-backed limiter over Store.
  std::shared_ptr<tunnel::Limiter> Limiter;
  // Default: the process's default logger.
  std::optional<log::Logger> Logger;
  // The agents' token check when no AdmitAgent is set.
  AuthenticateFunc Authenticate;
  // Default: the store-backed authority over Store with an empty server ID.
  std::shared_ptr<tunnel::Authority> Authority;
  AdmitAgentFunc AdmitAgent;
  // Default: the configuration's static set.
  std::shared_ptr<types::DomainSource> Domains;
  // Told when an agent was admitted without a credential kind.
  LegacyClientFunc LegacyClient;

  // For tests: shorter waits, and the clock of holds, churn buckets and
  // record times (the system clock when null; the caller keeps it alive).
  tunnel::Timing Timing;
  const qv::Clock* Clock = nullptr;
};

// A public host or TCP port with the user who last held it; the exchange
// form of reclaim holds.
struct ReclaimEntry {
  std::string Host;
  int Port = 0;
  int64_t UserID = 0;

  bool operator==(const ReclaimEntry&) const = default;
};

struct SessionState {
  types::SessionInfo Info;
  SessionCredential Credential;

  bool operator==(const SessionState&) const = default;
};

struct TunnelState {
  types::TunnelInfo Info;
  // Admitted while the control server could not be reached, and not yet
  // confirmed by an acknowledged snapshot.
  bool Unconfirmed = false;
  uint64_t LocalSeq = 0;

  bool operator==(const TunnelState&) const = default;
};

// A consistent copy of the authenticated sessions and live tunnels.
struct Snapshot {
  std::vector<SessionState> Sessions;  // by connection time, then ID
  std::vector<TunnelState> Tunnels;    // by local sequence number

  bool operator==(const Snapshot&) const = default;
};

class Registry : public platform::http::Handler, public std::enable_shared_from_this<Registry> {
 public:
  struct State;  // registry_internal.h

  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The agent endpoint ("/_quorvane/tunnel"): upgrades to a WebSocket and
  // serves the agent session on this task until it ends.
  boost::asio::awaitable<void> ServeHTTP(Context ctx, platform::http::Request& req,
                                         platform::http::ResponseWriter& w);
  boost::asio::awaitable<void> Serve(Context ctx, platform::http::Request& req,
                                     platform::http::ResponseWriter& w) override {
    return ServeHTTP(std::move(ctx), req, w);
  }

  // The live HTTP tunnel of a host (any case, port and trailing dot), or null.
  std::shared_ptr<Tunnel> LookupHTTP(std::string_view host) const;
  // The same for a host in its comparison form already (a view that
  // net::HostWithoutPortView gave without building it in its scratch, which
  // folding leaves as it is): it is looked up as given.
  std::shared_ptr<Tunnel> LookupFoldedHTTP(std::string_view host) const;
  std::optional<int64_t> HostnameOwner(std::string_view host) const;
  std::optional<int64_t> PortOwner(int port) const;
  types::DirectoryStats Stats() const;
  std::vector<types::TunnelInfo> ListTunnels() const;
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t user_id) const;
  std::vector<types::SessionInfo> ListSessions() const;

  // Closes one tunnel (an empty reason is "closed by an administrator");
  // ErrTunnelNotFound when it is not live.
  Error CloseTunnel(std::string_view tunnel_id, std::string_view reason);
  // Closes every open session of the user with a notice; answers how many.
  int CloseUserSessions(int64_t user_id, std::string_view message);
  // Sends the notice to every open session of the user, on tracked tasks.
  void NotifyUser(int64_t user_id, const proto::Notice& notice);

  // Closes every session with the "server_shutdown" notice and waits for
  // every agent connection, accept loop and tracked task, or for ctx.
  boost::asio::awaitable<Error> Shutdown(Context ctx);
  // The same for threads outside the runtime.
  Error ShutdownBlocking(Context ctx);

  // Reclaim holds: seeded from a saved or relayed list (lifetime <= 0 means
  // one hour), and listed with the live names for saving.
  void SeedReclaim(const std::vector<ReclaimEntry>& entries, std::chrono::nanoseconds lifetime);
  std::vector<ReclaimEntry> ReclaimList() const;

  tunnel::Snapshot Snapshot() const;
  // Marks the credentials of the sessions and the tunnels as confirmed.
  void Confirm(const std::vector<std::string>& session_ids,
               const std::vector<std::string>& tunnel_ids);
  // Closes one session with a "session_closed" notice; false when unknown.
  bool CloseSession(std::string_view session_id, std::string_view message);

  void SetAdmission(AdmissionState s);
  AdmissionState CurrentAdmission() const;

  // Package-internal.
  State& state() const { return *st_; }

 private:
  friend std::shared_ptr<Registry> NewRegistry(Options opts);
  Registry();
  std::unique_ptr<State> st_;
};

// Builds a registry. A missing Cfg, or neither Store nor both Authority and
// Limiter, stops the program (an assembly error).
std::shared_ptr<Registry> NewRegistry(Options opts);

}  // namespace qv::tunnel
