// Package-internal: the registry's state, the agent session, the allocation
// record and the operations that the package's files (endpoint, sessions,
// allocation, holds, TCP tunnels) share. Not for use outside the package.
//
// Lock order: a session's write lock, then the registry's mutex `mu`. The
// Authority is called only without `mu`, on the blocking pool; a tunnel's
// and a session's reports to it are ordered by atomic state, not a lock.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/names/names.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tasks/wake.h"
#include "internal/proto/codec.h"
#include "internal/proto/messages.h"
#include "internal/server/config/config.h"
#include "internal/server/tunnel/host_index.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/tunnel/tunnel.h"
#include "internal/server/types/counted_mutex.h"
#include "internal/server/types/domains.h"

namespace qv::tunnel {

class Session;
using SessionPtr = std::shared_ptr<Session>;

struct recentHold {
  int64_t userID = 0;
  Time until{};
};

// The published form of the HTTP host index: an immutable tree that lookups
// read without the registry's mutex, sharing its unchanged parts with the
// publication before.
using HostSnapshot = HostIndex<std::weak_ptr<Tunnel>>;

// The counters behind RegistryCostsSoFar: relaxed atomics, written off the
// data path (by registrations, and by a loop only when it takes a new host
// publication).
struct CostCounters {
  std::atomic<uint64_t> holds{0};
  std::atomic<int64_t> held_ns{0};
  std::atomic<int64_t> max_ns{0};
  std::atomic<uint64_t> publications{0};
  std::atomic<int64_t> publish_ns{0};
  std::atomic<uint64_t> refreshes{0};
  std::atomic<int64_t> refresh_wait_ns{0};
  std::atomic<uint64_t> registrations{0};
  std::atomic<int64_t> plan_ns{0};
  std::atomic<int64_t> admit_ns{0};
  std::atomic<int64_t> record_ns{0};
  std::atomic<uint64_t> lookups{0};
  std::atomic<int64_t> lookup_ns{0};
  std::atomic<uint64_t> admits{0};
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> ends{0};
  std::atomic<int64_t> end_ns{0};
  std::atomic<uint64_t> handles{0};
  std::atomic<int64_t> handle_ns{0};
  std::atomic<uint64_t> acquisitions{0};
  std::atomic<int64_t> acquire_wait_ns{0};
  std::atomic<int64_t> acquire_wait_max_ns{0};
};
CostCounters& costCounters();
inline int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void addHeld(int64_t ns);
void addAcquireWait(int64_t ns);

// The registry's mutex, timing each exclusive hold (the holder alone
// writes since_) and each wait to take it, shared or exclusive (a loop
// waiting here waits with every request it carries); shared holds are not
// timed. The data path's reads of the host index take none.
class TimedSharedMutex : public types::CountedSharedMutex {
 public:
  void lock() {
    int64_t t0 = monoNanos();
    types::CountedSharedMutex::lock();
    since_ = monoNanos();
    addAcquireWait(since_ - t0);
  }
  void lock_shared() {
    int64_t t0 = monoNanos();
    types::CountedSharedMutex::lock_shared();
    addAcquireWait(monoNanos() - t0);
  }
  bool try_lock() {
    if (!types::CountedSharedMutex::try_lock()) return false;
    since_ = monoNanos();
    return true;
  }
  void unlock() {
    int64_t held = monoNanos() - since_;
    types::CountedSharedMutex::unlock();
    addHeld(held);
  }

 private:
  int64_t since_ = 0;
};

struct Registry::State {
  Registry* self = nullptr;
  // Unique for the life of the process, so that a per-thread copy of the
  // host snapshot never outlives its registry's identity, even when another
  // registry is built at the same address.
  const uint64_t id = nextID();
  static uint64_t nextID() {
    static std::atomic<uint64_t> n{0};
    return n.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::weak_ptr<Registry> weak;

  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<Limiter> lim;
  log::Logger log;
  AuthenticateFunc auth;
  AdmitAgentFunc admitFn;
  std::shared_ptr<Authority> authority;
  std::shared_ptr<types::DomainSource> domains;
  LegacyClientFunc legacyFn;
  Timing timing;  // defaults filled in
  const Clock* clock = nullptr;

  std::atomic<int32_t> admission{0};
  std::atomic<uint64_t> seq{0};
  int tcpStart = 0;
  int tcpEnd = 0;
  Error tcpErr;
  std::chrono::nanoseconds linger{};

  types::CountedMutex reqMu;
  std::unordered_map<int64_t, std::unique_ptr<ratelimit::Limiter>> reqLim;
  Time reqPrune{};

  mutable TimedSharedMutex mu;
  std::unordered_set<SessionPtr> live;
  std::unordered_map<std::string, SessionPtr> sessions;
  // The same sessions by user, kept with sessions (addSessionLocked,
  // removeSessionLocked): a tunnel's limit check counts its user's tunnels
  // without walking every session under mu, which made a burst of N agents
  // cost O(N^2) while every loop waited for the lock.
  std::unordered_map<int64_t, std::vector<Session*>> sessionsByUser;
  std::unordered_map<std::string, TunnelPtr> tunnels;
  std::unordered_map<std::string, TunnelPtr, names::TextHash, std::equal_to<>> httpByHost;
  // httpByHost as published by publishHostLocked with each change, and
  // the count of publications; both written under mu (exclusive), the
  // snapshot before the count. Both are read without mu: a reader whose copy
  // was taken at the current count keeps using it, any other loads the
  // current snapshot. A loop taking a new publication thus never waits for
  // mu, which registrations hold (and a holder preempted on a busy CPU
  // holds for a scheduler tick) hundreds of times a second under a churn.
  std::atomic<std::shared_ptr<const HostSnapshot>> hostSnap{std::make_shared<const HostSnapshot>()};
  std::atomic<uint64_t> hostGen{0};
  std::unordered_map<int, TunnelPtr> tcpByPort;
  std::unordered_map<std::string, recentHold> recent;
  std::unordered_map<int64_t, std::unordered_set<std::string>> recentByUser;
  Time lastPrune{};

  // The registry's running work: the agent endpoint's requests, sessions,
  // tracked tasks, blocking calls and admissions. Shut by the shutdown under
  // mu (exclusive), so what enters under mu while it is open is waited for;
  // closed, the registry takes no new session, tunnel or tracked task.
  Gate work;

  // The plan records that live tunnels share.
  SharedPlans plans;

  Time now() const { return clock->Now(); }
  std::shared_ptr<Registry> shared() const { return weak.lock(); }
  AdmissionState admissionState() const {
    return static_cast<AdmissionState>(admission.load(std::memory_order_acquire));
  }
};

// One agent connection, from the upgrade until its transport is shut down.
class Session : public std::enable_shared_from_this<Session> {
 public:
  std::string id;
  std::shared_ptr<Registry> reg;
  log::Logger log;
  Context ctx;
  CancelFunc cancel;
  boost::asio::any_io_executor ex;  // the loop that accepted the agent
  platform::mux::SessionPtr ys;
  platform::mux::StreamPtr ctl;
  std::string clientIP;
  Time connectedAt{};

  // Set by the handshake before the session becomes visible, read-only after.
  int64_t userID = 0;
  std::string email;
  std::string clientVersion;
  std::string os;
  std::string domain;

  // Serialises every write on the control stream; writeBroken under it.
  AsyncMutex writeMu;

  // Under the registry's mu. A session holds a tunnel or a few: a tree
  // keeps no bucket array beside them.
  std::map<std::string, TunnelPtr> tunnels;
  // Under the registry's mu; null for a plain authtoken's session (nearly
  // every one), which has no credential to confirm.
  std::unique_ptr<SessionCredential> credential;

  // The TLS connection's keying-material exporter (empty over plain HTTP),
  // until the handshake is done with it. The resume exporter it gives binds
  // a resume proof to this connection, and only an agent that sends a proof
  // needs it: an exporter costs a key derivation on the loop, which every
  // other agent of a burst would pay for nothing.
  std::function<Result<std::string>(std::string_view, std::optional<std::string_view>,
                                    std::size_t)>
      exportKeys;

  // The small fields together, so that none takes a word of padding.
  int maxTunnels = 0;        // set by the handshake, as above
  bool writeBroken = false;  // under writeMu
  bool authed = false;       // under the registry's mu
  bool closing = false;      // under the registry's mu

  // Presence reporting, a state machine with no lock held across the
  // authority's calls: none -> opening -> opened -> closed, or none ->
  // closed. The close of an opening session only marks it closed; the
  // opener then reports the close after its open, so each is reported
  // once and the open first.
  enum : uint8_t { presNone, presOpening, presOpened, presClosed };
  std::atomic<uint8_t> pres{presNone};

  // Once authenticated, an idle session runs no coroutine: the control
  // stream's wait for the next frame header (into ctlHdr) and the wait for
  // streams the agent opens are plain callbacks; a frame that arrives
  // starts a task for that one message. The multiplexed connection ending
  // ends ctx (the connection's OnEnd hook).
  unsigned char ctlHdr[proto::FrameHeaderSize] = {};
  uint8_t ctlHave = 0;
  static_assert(proto::FrameHeaderSize < 256);

  Registry::State& rs() const { return reg->state(); }

  // The session's entries in the registry's work: its own (taken as it
  // becomes live, given up when it ends) and its stream rejecter's.
  Gate::Holder inside;
  Gate::Holder rejecting;

  // The accept and the handshake. True when the session went on waiting
  // (it holds its entry in the registry's work from then on, until
  // finishRun); false when it ended here.
  boost::asio::awaitable<bool> run();
  // Waits for the next control frame's header; on one, serves the message.
  static void parkControl(SessionPtr self);
  // One control message whose header is in ctlHdr; false when the session ends.
  boost::asio::awaitable<bool> controlMessage();
  // Closes every stream the agent opens (an agent that opens one before
  // authenticating loses its session). Inside the registry's work
  // (rejecting) until the connection ends.
  static void rejectStreams(SessionPtr self);
  // The end of a session that went on waiting: closes it and gives up its
  // entry in the registry's work.
  void finishRun();
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<void> rejectAuth(std::string_view code, std::string_view message);
  bool isAuthed() const;
  // The 32-byte resume exporter of the connection, or empty (no TLS, the
  // export failed, or the connection is gone).
  std::string resumeExporter() const;

  // Coroutine arguments are references or trivially copyable throughout
  // this package: g++ 12 may destroy class temporaries of a co_await
  // expression twice, so callers pass named objects.
  template <class T>
  boost::asio::awaitable<Error> send(std::string_view type, const T& payload);
  boost::asio::awaitable<Error> sendFrame(const Result<std::string>& frame);
  boost::asio::awaitable<Error> writeLocked(const Result<std::string>& frame,
                                            std::chrono::nanoseconds timeout);

  // Idempotent; with a notice an authenticated agent gets it before the
  // transport goes (at most the notice wait later).
  void close(std::optional<proto::Notice> notice = std::nullopt);
  void shutdownTransport();

  // A new stream to the agent with its stream header; with
  // header_with_first_write the header leaves with the stream's first write
  // instead of on its own (for an opener that writes at once: an HTTP
  // request spares a write and the agent a frame).
  // head: streamHeaderHead of the tunnel, when the caller keeps one.
  boost::asio::awaitable<Result<platform::StreamPtr>> openStream(
      const Context& ctx, const std::string& tunnel_id, const std::string& proto,
      const std::string& remote_addr, bool header_with_first_write = false,
      std::string_view head = {});
  // The session's view without its tunnel count (no lock needed).
  types::SessionInfo baseInfo() const;
  // With the tunnel count; the registry's mu held.
  types::SessionInfo infoLocked() const;

  // Blocking-pool parts of presence reporting.
  void reportOpenedBlocking();
  void reportClosedBlocking();
  void releaseAdmissionBlocking();
};

template <class T>
boost::asio::awaitable<Error> Session::send(std::string_view type, const T& payload) {
  Result<std::string> frame = proto::EncodeMsg(type, payload);
  co_return co_await sendFrame(frame);
}

// ---- Helpers shared by the package's files ----

// Trims, drops Latin-1 control characters and keeps at most n characters.
std::string cleanField(std::string_view s, std::size_t n);
// Maps the multiplexer's connection-gone errors to ErrSessionClosed.
Error streamErr(const Error& err);
// The handshake's error code for an admission error.
std::string authErrorCode(const Error& err);
bool brokerAware(std::string_view client_version);
std::string formatBytes(int64_t n);
proto::Notice quotaNotice(const Registry::State& r, const store::Plan& plan);
std::string plural(int64_t n);
bool headerHasToken(const platform::http::Headers& h, std::string_view name,
                    std::string_view token);
bool isWebSocketUpgrade(const platform::http::Request& r);
// The frame of a new stream's header, as proto::EncodeStreamHeader makes it.
Result<std::string> streamHeaderFrame(std::string_view tunnel_id, std::string_view proto_name,
                                      std::string_view remote_addr);
// The header's JSON up to the remote address's value: the part that every
// stream of a tunnel shares.
std::string streamHeaderHead(std::string_view tunnel_id, std::string_view proto_name);
// The same frame as streamHeaderFrame, from the shared head, written into
// out when it fits in cap bytes and the address needs no escape (an IP and
// port never does): its size; else 0, and streamHeaderFrame makes it.
std::size_t streamHeaderInto(char* out, std::size_t cap, std::string_view head,
                             std::string_view remote_addr);
inline constexpr std::size_t kInlineStreamHeader = 256;
// Half-closes a stream; the completion's error code.
boost::asio::awaitable<boost::system::error_code> closeWrite(const platform::StreamPtr& s);

// Starts a counted task unless the registry is closed.
bool goTracked(Registry::State& r, boost::asio::any_io_executor ex,
               std::function<boost::asio::awaitable<void>()> task);
// Runs fn on the blocking pool inside the registry's work (also after
// Shutdown began, so that records are written before it returns).
void goBlocking(Registry::State& r, std::function<void()> fn);

// With mu held (exclusive): makes s visible in sessions and sessionsByUser,
// or takes it out of both (nothing when another session holds its ID).
void addSessionLocked(Registry::State& r, const SessionPtr& s);
void removeSessionLocked(Registry::State& r, const Session* s);

// With mu held: removes the tunnel from the indexes and leaves a hold.
bool detachLocked(Registry::State& r, const TunnelPtr& t, Time now);
// Publishes httpByHost for LookupHTTP; call under mu (exclusive) after every
// change to httpByHost, before the lock is released.
// Publishes the host index with host set to t, or without host when t is
// null: O(log n) new nodes, the rest shared.
void publishHostLocked(Registry::State& r, std::string_view host, const TunnelPtr& t);
// Shuts the tunnel down; the call that did records its end.
void finish(Registry::State& r, const TunnelPtr& t, const std::string& reason);
// finish's part on the blocking pool, for a caller that has shut the tunnel
// down itself and has more to do there in the same trip.
void finishBlocking(Registry::State& r, const TunnelPtr& t, const std::string& reason);
void notifyTunnelClosed(Registry::State& r, const TunnelPtr& t, const std::string& reason);
// On the blocking pool.
void recordStartBlocking(Registry::State& r, const TunnelPtr& t);
void recordEndBlocking(Registry::State& r, const TunnelPtr& t);
std::vector<types::TunnelInfo> infos(std::vector<TunnelPtr> ts);
// The HTTP pool of a new HTTP tunnel.
std::shared_ptr<platform::http::Transport> newTunnelTransport(const TunnelPtr& t);

// Holds and churn (holds.cpp).
void rememberLocked(Registry::State& r, const std::string& key, int64_t user, std::size_t cap,
                    Time now);
void capRecentLocked(Registry::State& r, int64_t user, const std::string& spare, std::size_t cap);
void pruneRecentLocked(Registry::State& r, Time now);
void deleteRecentLocked(Registry::State& r, const std::string& key);
void unindexRecentLocked(Registry::State& r, const std::string& key, int64_t user);
// An unexpired hold of the key, if any (read lock is enough).
const recentHold* holdInForce(const Registry::State& r, const std::string& key, Time now);
bool allowTunnelReq(Registry::State& r, const Session& s);
proto::TunnelResp rateLimitedResp(const proto::TunnelReq& req);

// ---- Allocation (alloc.cpp) ----

// A refusal of a tunnel request, reached with As<allocError>.
struct allocError {
  std::string code;
  std::string msg;
  bool conflict = false;
};
Error allocErr(std::string code, std::string msg);
Error conflictErr(std::string code, std::string msg);
// Whether e is a conflict with another tunnel or reservation (a refusal that
// another candidate may not meet).
inline bool isConflict(const Error& e) {
  const allocError* ae = As<allocError>(e);
  return ae != nullptr && ae->conflict;
}

struct allocRequest {
  SessionPtr session;
  proto::TunnelReq req;
  TunnelPtr tunnel;
  store::Plan plan;
  types::DomainsPtr domains;
  types::TunnelDomain domain;
  bool draining = false;
  // The tunnel's start was reported in the pool trip that admitted and
  // published it: the allocation has no start left to report.
  bool started = false;
};

boost::asio::awaitable<proto::TunnelResp> handleTunnelReq(const SessionPtr& s,
                                                          const proto::TunnelReq& req);
// Asks the authority and fills the tunnel's TunnelOpen (host or port).
boost::asio::awaitable<Error> admit(Registry::State& r, const Context& ctx, allocRequest& a,
                                    const std::string& host, int port,
                                    const std::string& public_url);
// With the write lock taken inside: indexes the tunnel; the replaced tunnel or null.
Result<TunnelPtr> insert(Registry::State& r, const TunnelPtr& t, const store::Plan& plan,
                         bool replace);
void abandon(Registry::State& r, const TunnelPtr& t);
void closeOwnTunnel(Registry::State& r, const SessionPtr& s, const std::string& tunnel_id);
Result<std::vector<BasicCredential>> parseBasicAuth(const std::vector<std::string>& list);
Error limitAllocErr(const Registry::State& r, const LimitError& le, const std::string& plan_name);
Error reservationLimitErr(const Registry::State& r, const std::string& code, int64_t limit,
                          const std::string& plan_name);
std::string billingURL(const Registry::State& r);

// TCP allocation: port choice, listener and accept loop (tcp_alloc.cpp).
boost::asio::awaitable<Error> allocTCP(Registry& r, const Context& ctx, allocRequest& a);

}  // namespace qv::tunnel
