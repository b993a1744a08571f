// The collaborators through which the tunnel registry defers every decision
// about accounts, plans and other servers: the agent admission function (or a
// plain authenticate function), the Authority that admits tunnels and records
// their lives, the Limiter that counts and throttles traffic, and the records
// that cross these interfaces. Also the edge's admission state and the
// store-backed authority and limiter that stand in when none is given.
//
// Calling convention: the admission and authenticate functions and the
// Limiter's QuotaExceeded and UserPlan are coroutines, awaited on the
// caller's loop: a credential check or a load is a chain of blocking steps
// (a query, a verify call) with waits in between, and a pool thread must
// never wait for the pool. The other operations that may wait on a database
// or a network (Admit, Started, Ended, the look-ups, SessionOpened,
// SessionClosed) are called by the registry on the blocking pool, never on
// an I/O thread, and must not wait for other pool work; AddRequest and the
// Wrap operations are called on the data path and must not block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/stream/stream.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/store/records.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/types/records.h"

namespace qv::store {
class Store;
}

namespace qv::tunnel {

// A tunnel being admitted: what the authority is asked and what its start
// record holds.
struct TunnelOpen {
  std::string TunnelID;
  std::string SessionID;
  // The live tunnel of the same user in another session that this one
  // replaces, else empty.
  std::string Replaces;
  int64_t UserID = 0;
  std::string Name;
  std::string Proto;
  std::string Hostname;
  int Port = 0;
  std::string PublicURL;
  std::string LocalAddr;
  std::string ClientIP;
  std::string ClientVersion;
  Time StartedAt{};
  // Admitted while the control server could not be asked.
  bool Unconfirmed = false;
  // The registry's local sequence number of the tunnel.
  uint64_t LocalSeq = 0;

  bool operator==(const TunnelOpen&) const = default;
};

// The record that a tunnel's start books, from a view of the live tunnel
// (the registry's TunnelOpen or the cluster directory's types::TunnelInfo):
// its identity, owner, name, protocol, address, client and start time, on
// the server that runs it. The counters and the end stay zero; the end of
// the tunnel books them.
template <class View>
store::TunnelRecord StartRecord(const View& t, std::string server_id) {
  store::TunnelRecord rec;
  if constexpr (requires { t.TunnelID; }) {
    rec.TunnelID = t.TunnelID;
  } else {
    rec.TunnelID = t.ID;
  }
  rec.UserID = t.UserID;
  rec.Name = t.Name;
  rec.Proto = t.Proto;
  rec.PublicURL = t.PublicURL;
  rec.LocalAddr = t.LocalAddr;
  rec.ClientIP = t.ClientIP;
  rec.ClientVersion = t.ClientVersion;
  rec.StartedAt = t.StartedAt;
  rec.ServerID = std::move(server_id);
  rec.SessionID = t.SessionID;
  return rec;
}

// A tunnel that ended.
struct TunnelClose {
  std::string TunnelID;
  int64_t UserID = 0;
  Time EndedAt{};
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  // Admitted, but Started was never called for it.
  bool NeverStarted = false;

  bool operator==(const TunnelClose&) const = default;
};

// A refusal by the plan's limits. Reached with As<LimitError>(err) on the
// error that MakeLimitError builds.
struct LimitError {
  std::string Code;  // "tunnel_limit", "tcp_limit", "tcp_not_allowed", ...
  int64_t Limit = 0;
  int64_t InUse = 0;

  // "tunnel: admission denied: %s (limit %d, in use %d)".
  std::string Error() const;
  bool operator==(const LimitError&) const = default;
};

// The error value of a limit refusal, with the text of LimitError::Error.
::qv::Error MakeLimitError(LimitError e);

// Admits tunnels against the plan's limits across all servers, records their
// starts and ends and the presence of sessions, and answers reservation
// look-ups. Implementations are safe for concurrent use; Started and Ended
// of one tunnel never run at the same time.
class Authority {
 public:
  virtual ~Authority() = default;
  // Empty admits; a LimitError refuses by the plan; ErrAuthorityUnavailable
  // or ErrAuthorityTimeout when the source of truth cannot be asked; any
  // other error fails the request.
  virtual Error Admit(const Context& ctx, const TunnelOpen& t) = 0;
  // Records the end; never fails towards the caller.
  virtual void Ended(const TunnelClose& t) = 0;
  // The reservation of a host, or an error matching store::ErrNotFound.
  virtual Result<store::ReservedDomain> LookupHost(const Context& ctx, std::string_view host) = 0;
  // The reservation of a port, or an error matching store::ErrNotFound.
  virtual Result<store::ReservedPort> LookupPort(const Context& ctx, int port) = 0;
  // Every reserved TCP port and its owner's user ID.
  virtual Result<std::map<int, int64_t>> ReservedPorts(const Context& ctx) = 0;
  virtual void SessionClosed(std::string_view session_id, int64_t user_id) = 0;
  virtual void SessionOpened(const types::SessionInfo& s) = 0;
  // False for an authority whose SessionOpened and SessionClosed record
  // nothing and never block: a session then makes those calls on its loop
  // instead of a trip through the blocking pool for each.
  virtual bool RecordsSessions() const { return true; }
  // Records that an admitted tunnel went live; bounds its own wait.
  virtual void Started(const TunnelOpen& t) = 0;
};

// Offered by authorities that can list a user's reserved host names
// (reached with dynamic_cast).
class UserReservationFinder {
 public:
  virtual ~UserReservationFinder() = default;
  // The user's reserved domains, ordered by creation time, then ID.
  virtual Result<std::vector<store::ReservedDomain>> UserReservations(const Context& ctx,
                                                                      int64_t user_id) = 0;
};

// Offered by authorities whose admission waits on a peer over the network
// rather than on blocking work (reached with dynamic_cast): the registry
// awaits AdmitAsync on the session's loop instead of holding a pool thread
// for the answer. Its result reads as Admit's.
class AsyncAdmitter {
 public:
  virtual ~AsyncAdmitter() = default;
  virtual boost::asio::awaitable<Error> AdmitAsync(Context ctx, TunnelOpen t) = 0;
};

// An authority whose admission of an HTTP tunnel reads the host's
// reservation itself: AdmitLookedUp takes the answer that the request's own
// LookupHost of the same host has just given (a record or ErrNotFound)
// instead of reading the row a second time, and otherwise admits as Admit.
class LookedUpAdmitter {
 public:
  virtual ~LookedUpAdmitter() = default;
  virtual Error AdmitLookedUp(const Context& ctx, const TunnelOpen& t,
                              const Result<store::ReservedDomain>& reservation) = 0;
};

// Immutable plan records shared by every holder of an equal plan: thousands
// of users and tunnels hold a handful of plans. A record lives as long as
// someone holds it; the list keeps only weak references.
class SharedPlans {
 public:
  std::shared_ptr<const store::Plan> Share(const store::Plan& p);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<const store::Plan>> live_;
};

// Counts requests, tells whether a quota is used up, gives plans and wraps
// connections for counting and throttling.
// One user's share of a Limiter, held by each of the user's tunnels so that
// a request reaches the user's counters without looking the user up (no
// lock shared by all loops on the request path).
class UserLimiter {
 public:
  virtual ~UserLimiter() = default;
  // The same as the limiter's AddRequest and QuotaExceeded for this user.
  virtual void AddRequest() = 0;
  virtual boost::asio::awaitable<bool> QuotaExceeded(Context ctx) = 0;
  // The same answer without a wait when it is known at once (*over set,
  // true); false when it must be awaited. A request's path asks this first,
  // so that the common case costs no coroutine frames.
  virtual bool QuotaExceededNow(bool* over) {
    (void)over;
    return false;
  }
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  // The user's handle; it may hold the limiter's state for the user until
  // it is destroyed. The default goes through the calls by user id below
  // (the limiter must outlive the handle).
  virtual std::shared_ptr<UserLimiter> ForUser(int64_t user_id);
  // One public request of the user.
  virtual void AddRequest(int64_t user_id) = 0;
  // The user's monthly bandwidth quota is used up. Nothing known about the
  // user means load first, so a cold limiter may wait (on the database or
  // the control server), bounded by ctx.
  virtual boost::asio::awaitable<bool> QuotaExceeded(Context ctx, int64_t user_id) = 0;
  // The user's current plan (may read the database or ask the control
  // server); awaited, never a blocked thread.
  virtual boost::asio::awaitable<Result<store::Plan>> UserPlan(Context ctx, int64_t user_id) = 0;
  // Wraps a connection to the agent: counts into counter and the user's
  // usage, throttles. The wrapper keeps counter alive.
  virtual platform::StreamPtr WrapAgentConn(int64_t user_id, platform::StreamPtr conn,
                                            std::shared_ptr<types::ByteCounter> counter) = 0;
  // The same for a public connection.
  virtual platform::StreamPtr WrapPublicConn(int64_t user_id, platform::StreamPtr conn,
                                             std::shared_ptr<types::ByteCounter> counter) = 0;
};

// The credential a session was admitted with.
struct SessionCredential {
  std::string ID;
  std::string Kind;      // "ticket", "resume", or empty for a plain authtoken or API key
  int64_t IssuedAt = 0;  // Unix seconds
  // Accepted without the control server's confirmation.
  bool Unredeemed = false;
  // The resume proof, kept until the control server confirms.
  std::string Proof;

  bool operator==(const SessionCredential&) const = default;
};

// What an agent presents in its "auth".
struct AgentAuth {
  std::string Token;  // trimmed
  std::string ClientIP;
  std::string ClientVersion;  // cleaned
  std::string OS;             // cleaned
  std::string Arch;           // cleaned
  std::string SessionID;      // the new session's ID
  std::string Proof;          // trimmed resume proof; may be empty
  int64_t ProofTime = 0;      // Unix seconds
  // The 32-byte resume exporter of the TLS connection, or empty.
  std::string Exporter;
};

// The result of an admission.
struct Admission {
  store::User User;
  // The tunnel domain the credential names; may be empty.
  std::string Domain;
  SessionCredential Credential;
};

// The option functions of the registry. The admission and the authenticate
// function are coroutines awaited on the session's loop under the 10-second
// admission context; they take their arguments by value (the awaitable
// outlives the call) and put each blocking step on the pool themselves.
using AuthenticateFunc =
    std::function<boost::asio::awaitable<Result<store::User>>(Context, std::string token)>;
using AdmitAgentFunc =
    std::function<boost::asio::awaitable<Result<Admission>>(Context, AgentAuth)>;
using LegacyClientFunc = std::function<void(int64_t user_id, std::string_view client_version)>;

// Whether this edge takes new sessions and names.
enum class AdmissionState : int32_t {
  AcceptAll = 0,
  // Agents still connect; reserved and reclaimed names and ports are given
  // out, fresh random ones are not.
  Draining = 1,
  // No new session, every live session closed, no tunnel allocated.
  Disabled = 2,
};

// "accept_all", "draining", "disabled", else "admission_state(N)".
std::string String(AdmissionState s);

// The store-backed authority: reservation look-ups from the database, every
// tunnel admitted, start and end records written under their own 10-second
// limit. Stops the program without a store.
std::shared_ptr<Authority> NewStoreAuthority(std::shared_ptr<store::Store> st,
                                             std::string server_id, log::Logger logger);
// The same with the default logger.
std::shared_ptr<Authority> NewStoreAuthority(std::shared_ptr<store::Store> st,
                                             std::string server_id);

// The store-backed limiter: no request counting, no quota, plans from the
// database, connections wrapped for the given counter only.
std::shared_ptr<Limiter> NewStoreLimiter(std::shared_ptr<store::Store> st);

// Wraps a connection so that bytes moved through it count into counter: on
// the public side reads count "in" and writes "out"; on the agent side the
// reverse. Only reads and writes that moved bytes count.
platform::StreamPtr NewCountingConn(platform::StreamPtr conn,
                                    std::shared_ptr<types::ByteCounter> counter, bool public_side);

}  // namespace qv::tunnel
