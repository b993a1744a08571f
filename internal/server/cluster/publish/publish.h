// The control server's publishers: one task per node connection that brings
// the node's copy of control-server state up to date after its snapshot was
// reconciled (settings, admin state, tunnel domains, reservations,
// certificates, users, usage totals, reclaim seeds, queued notices and
// "sync_done") and then keeps it there with a cycle every 30 seconds or on a
// wake. The set of publishers also keeps the notice queue of servers that
// are not connected, the domain-set version counter and the log of every
// certificate bundle that left the control server.
//
// It may call the hub's configuration, node look-ups and shared tables
// (core/), and the usage totals, the moves and the certificate bundles
// through its deps, which installParts fills.
//
// Locking: mu_ of publishers guards byConn_ and notices_ (map operations
// only). A publisher's mu_ guards its request marks, users, waiters and the
// applied-set memory, held only for short updates, never while sending or
// waiting. Everything else of a publisher is touched only by its own task,
// except the atomics that other tasks read. certPushLog has its own lock.
//
// Its own library (publish/, with the anti-entropy checks): it reaches the
// hub only through publishHub below and may call the usage state (usage/).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tasks/wake.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/cluster/publish/antientropy.h"
#include "internal/server/cluster/usage/usage.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/types/protected.h"

namespace qv::config {
class Config;
}

namespace qv::cluster {

// What the publishers use of the hub.
class publishHub : public virtual hubEnv,
                   public virtual hubTables,
                   public virtual nodeTable,
                   public virtual userView {};

class publishers;

struct queuedNotice {
  Time at{};
  clusterproto::UserNotice body;
};

// What the domain set reads of a move in progress: the old server and
// whether the move is forced (the target then forwards nothing back).
struct moveView {
  std::string From;
  bool Force = false;
};

// One reclaim seed held for a target node.
struct reclaimSeedView {
  std::string DomainID;
  std::vector<clusterproto::ReclaimEntry> Entries;
};

// The certificate bundle of a domain as the publishers send it.
struct pubBundle {
  std::string CertPEM;
  std::string KeyPEM;
  Time NotAfter{};
  std::string Serial;
  bool Revoked = false;
};

// The collaborators of the publishers that belong to other parts; the
// extension sets them. An absent one contributes nothing.
struct publishDeps {
  // The move record of a tunnel domain, when it has one.
  std::function<std::optional<moveView>(const std::string& domain_id)> moveOf;
  // The reclaim seeds held for a target server, in the order to send them.
  std::function<std::vector<reclaimSeedView>(const std::string& server_id)> seedsFor;
  // A node says it applied this domain set.
  std::function<void(const std::string& server_id, const std::vector<clusterproto::Domain>& set)>
      onApplied;
  // The "usage_totals" bodies for a node: all the users' month totals when
  // forced, else those changed since the marks, which it updates.
  std::function<std::vector<clusterproto::UsageTotals>(const std::string& server_id,
                                                       const std::vector<int64_t>& users,
                                                       totalsMarks& marks, bool force)>
      pushTotals;
  // The current bundle of a tunnel domain by name: none when the domain has
  // no certificate yet; an error for anything else. Blocking (run on the
  // pool). Absent: the control server has no tunnel-domain manager.
  std::function<Result<std::optional<pubBundle>>(const std::string& name)> bundle;
};

// ---- The node domain set ------------------------------------------------------------

// What the domain set of a node is computed from, besides the rows.
struct domainSetInputs {
  const config::Config* cfg = nullptr;
  const types::ProtectedSet* protectedSet = nullptr;
  std::function<std::optional<moveView>(const std::string& domain_id)> moveOf;
  // The peer address of a server ("" when none is known).
  std::function<std::string(const std::string& server_id)> forwardPeer;
};

// The set for one node, from rows in table order.
std::vector<clusterproto::Domain> nodeDomainSet(const domainSetInputs& in,
                                                const std::string& server_id,
                                                const std::vector<store::TunnelDomain>& rows);
// The peer address of a server from what the hub knows of it: for
// "srv_main" the configured public addresses and port; for a node its row's
// addresses and the port of its last hello. Empty without an address.
std::string forwardPeerOf(const config::Config& cfg, const std::string& server_id,
                          const std::optional<serverRow>& row, const struct nodeView& view);
// The records' IDs, sorted ascending.
std::vector<std::string> domainIDs(const std::vector<clusterproto::Domain>& set);

// ---- Reservations ---------------------------------------------------------------------

clusterproto::HostReservation hostRecord(const store::ReservedDomain& r);
clusterproto::PortReservation portRecord(const store::ReservedPort& r);
// The "reservations" chunks of a full copy: hosts, then ports, about 1 MiB
// of JSON each; one empty chunk when there is nothing; "reset" on the first
// and "final" on the last.
std::vector<clusterproto::ReservationChunk> reservationChunks(
    uint64_t version, const std::vector<clusterproto::HostReservation>& hosts,
    const std::vector<clusterproto::PortReservation>& ports, size_t budget = 1048576);

// ---- Certificate pushes -------------------------------------------------------------

// Every certificate serial pushed to a server since the control server
// started, by tunnel-domain ID.
class certPushLog {
 public:
  void add(const std::string& server_id, const std::string& domain_id, const std::string& serial);
  std::vector<store::CertPush> pushes(const std::string& server_id) const;
  void forget(const std::string& server_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> m_;
};

// A fired-once signal that a waiter awaits.
class pubSignal {
 public:
  pubSignal() { wg_.Add(); }
  void fire() {
    if (!fired_.exchange(true)) wg_.Done();
  }
  bool fired() const { return fired_.load(); }
  // Empty once fired; ctx's error when it ends first.
  boost::asio::awaitable<Error> wait(Context ctx) { return wg_.Wait(std::move(ctx)); }

 private:
  WaitGroup wg_;
  std::atomic<bool> fired_{false};
};
using pubSignalPtr = std::shared_ptr<pubSignal>;

// ---- One publisher ----------------------------------------------------------------------

class publisher : public aePublisher, public std::enable_shared_from_this<publisher> {
 public:
  publisher(std::weak_ptr<publishHub> h, std::weak_ptr<publishers> owner, nodeConnPtr nc);

  const nodeConnPtr& conn() const { return nc_; }
  const std::string& nodeID() const;

  // Lets the initial sync begin (first call only).
  void startSync();
  // A non-blocking wake; wakes during a cycle merge into one more cycle.
  void wake();
  void queueUsers(const std::vector<int64_t>& user_ids);

  // aePublisher: marks for the next cycle, each followed by a wake.
  void markCert(const std::string& name) override;
  void dropCert(const std::string& name) override;
  void requestFullReservations() override;
  void resendDomains() override;
  void resendDeltasFrom(uint64_t version) override;
  bool synced() const override { return synced_.load(); }
  uint64_t domVersion() const override { return domVersion_.load(); }
  int64_t domSentAt() const override { return domSentAt_.load(); }
  uint64_t sentResv() const override { return sentResv_.load(); }
  std::optional<std::vector<clusterproto::Domain>> appliedSet(uint64_t version) const override;

  // Reservation waiters.
  pubSignalPtr waitFor(uint64_t version);
  void completeWaiters();
  void failWaiters();
  void rememberSet(uint64_t version, const std::vector<clusterproto::Domain>& set);

  // The task.
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<bool> initialSync(Context ctx);
  boost::asio::awaitable<void> cycle(Context ctx);

  // Steps of a pass: false when the pass must stop.
  boost::asio::awaitable<bool> sendDomains(std::vector<clusterproto::Domain> set);
  boost::asio::awaitable<bool> sendFullReservations(Context ctx);
  boost::asio::awaitable<bool> sendDeltas(Context ctx, uint64_t from);
  boost::asio::awaitable<bool> pushCerts(Context ctx, bool full, std::set<std::string> dirty,
                                         std::set<std::string> drop);
  boost::asio::awaitable<bool> sendUsers(Context ctx, std::vector<int64_t> user_ids);
  bool pushTotals(bool force);
  bool sendSeeds();
  bool flushNotices();

  // Tests: finished cycles and whether the initial sync began.
  int64_t cycles() const { return cycles_.load(); }
  bool reading() const { return reading_.load(); }
  void setReadingForTest() { reading_.store(true); }

 private:
  // Waits until a wake, the deadline or ctx's end (or, for_start, the
  // start signal).
  boost::asio::awaitable<void> park(const Context& ctx,
                                    std::chrono::steady_clock::time_point deadline,
                                    bool for_start = false);
  bool takeWake();
  void poke();
  // The current admin state for the node: its row's, else "active".
  std::string adminState(publishHub& h) const;
  std::vector<clusterproto::Domain> currentSet(publishHub& h);
  // The node may get private keys: the channel came over TLS or from a
  // loopback peer.
  bool keysAllowed() const;

  std::weak_ptr<publishHub> h_;
  std::weak_ptr<publishers> owner_;
  nodeConnPtr nc_;

  // The wake and start signals.
  std::mutex sigMu_;
  bool wakePending_ = false;  // under sigMu_
  bool started_ = false;      // under sigMu_
  ParkedTimer parked_;        // under sigMu_

  mutable std::mutex mu_;
  std::set<std::string> certDirty_;
  std::set<std::string> certDrop_;
  bool fullResv_ = false;
  bool domAgain_ = false;
  uint64_t deltaFrom_ = 0;
  bool hasDelta_ = false;
  std::set<int64_t> users_;
  struct resvWaiter {
    uint64_t v = 0;
    pubSignalPtr ch;
  };
  std::vector<resvWaiter> waiters_;
  bool stopped_ = false;
  std::map<uint64_t, std::vector<clusterproto::Domain>> applied_;
  std::deque<uint64_t> appliedQ_;

  std::atomic<uint64_t> sentResv_{0};
  std::atomic<bool> reading_{false};
  std::atomic<bool> synced_{false};
  std::atomic<uint64_t> domVersion_{0};
  std::atomic<int64_t> domSentAt_{0};
  std::atomic<int64_t> cycles_{0};

  // The task's own.
  std::vector<clusterproto::Domain> set_;
  std::vector<std::string> setIDs_;
  std::map<std::string, std::string> certs_;
  std::map<std::string, Time> noBundle_;
  totalsMarks pushed_;
  std::string state_;
  std::set<std::string> seedsSent_;
};
using publisherPtr = std::shared_ptr<publisher>;

// ---- The set of publishers --------------------------------------------------------------

class publishers : public std::enable_shared_from_this<publishers> {
 public:
  // goBackground starts a task of the hub parts (false once stopping).
  publishers(std::weak_ptr<publishHub> h, const types::ProtectedSet* protected_set,
             std::function<bool(std::function<boost::asio::awaitable<void>()>)> go_background);

  publisherPtr get(const nodeConnPtr& c) const;
  publisherPtr forServer(std::string_view server_id) const;
  // Every registered publisher, by node ID.
  std::vector<publisherPtr> all() const;
  void certChanged(const std::string& name);

  void onConnected(const nodeConnPtr& c);
  void onDisconnected(const nodeConnPtr& c, const Error& err);

  // The notice queue of servers that are not connected.
  void queueNotice(int64_t user_id, const proto::Notice& notice);
  std::vector<queuedNotice> takeNotices(const std::string& server_id);
  // Puts notices that could not be sent back at the head of the queue; the
  // bounds still apply.
  void putBackNotices(const std::string& server_id, std::vector<queuedNotice> rest);
  void forget(const std::string& server_id);
  size_t queuedFor(const std::string& server_id) const;

  // The body of ReservationsChanged: waits at most 2 s until every
  // publisher that began its initial sync was sent the current version.
  boost::asio::awaitable<void> syncReservations(Context ctx);

  // The handlers of "domains_applied" and "cert_get".
  boost::asio::awaitable<void> onDomainsApplied(Context ctx, nodeConnPtr c, clusterproto::Frame f);
  boost::asio::awaitable<clusterproto::Reply> handleCertGet(Context ctx, nodeConnPtr c,
                                                            clusterproto::Frame f);
  // The record of a bundle that left the control server: in memory and,
  // through the batched writer, in the database.
  void recordCertPush(const std::string& domain_id, const std::string& server_id,
                      const std::string& serial);

  // The peer address of a server, from the hub's tables.
  std::string forwardPeer(const std::string& server_id);
  domainSetInputs setInputs();

  // Registers a publisher without starting it (tests).
  void registerForTest(const publisherPtr& p);

  std::atomic<uint64_t> domVer{1};
  certPushLog pushLog;
  publishDeps deps;

 private:
  friend class publisher;
  std::weak_ptr<publishHub> h_;
  const types::ProtectedSet* protected_;
  std::function<bool(std::function<boost::asio::awaitable<void>()>)> goBackground_;

  mutable std::mutex mu_;
  std::map<const nodeConn*, publisherPtr> byConn_;
  std::map<std::string, std::deque<queuedNotice>, std::less<>> notices_;
};

// Notices kept per server and their longest wait.
inline constexpr size_t kMaxQueuedNotices = 1000;
inline constexpr std::chrono::nanoseconds kNoticeMaxAge = std::chrono::minutes(10);

}  // namespace qv::cluster
