// Moves of tunnel domains between servers: one record per moving domain,
// persisted in the cluster metadata ("domain_moves"), and the periodic step
// that flips a move once DNS has pointed at the target long enough and
// finishes it once the old server let go. Also answers which move a domain
// is in, which reclaim seeds a node gets and which forwards the control
// server's own edge applies.
//
// It may call the hub's store, node look-ups, directory, registry and
// shared tables (core/), the publishers through partCalls and the
// tunnel-domain manager through domainWork.
//
// Locking: stepMu serialises step and moveDomain; both run on a thread that
// may block (the blocking pool), make their store calls directly and never
// wait for a coroutine while they hold it. mu guards recs and seeds; no
// store or publisher call is made while it is held (persistLocked only
// queues a write with the batch writer). Lock order: stepMu, then mu, then
// the hub's own locks.
//
// Its own library (moves/): it reaches the hub only through movesHub below
// and the parts record, and may call the directory (directory/).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/cluster/core/parts.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/store/cluster_records.h"

namespace qv::tunnel {
class Registry;
}

namespace qv::cluster {

class Directory;

// What the moves use of the hub: its environment, tables, nodes and parts
// record, the registry of the control server's own edge and the directory.
class movesHub : public virtual domainsHost, public virtual directoryHub {};

// One move in progress, as it is persisted.
struct moveRec {
  std::string DomainID;
  std::string Domain;
  std::string From;  // the server that served the domain at the start; empty when unknown
  std::string To;
  bool Force = false;  // started while the old server was offline
  Time StartedAt{};
  Time FlippedAt{};
  Time AckedAt{};
  bool operator==(const moveRec&) const = default;
};
QV_JSON_FIELDS(moveRec, QV_FIELD(DomainID, "domain_id"), QV_FIELD(Domain, "domain"),
               QV_FIELD(From, "from"), QV_FIELD(To, "to"), QV_FIELD_OMITEMPTY(Force, "force"),
               QV_FIELD(StartedAt, "started_at"), QV_FIELD(FlippedAt, "flipped_at"),
               QV_FIELD(AckedAt, "acked_at"))

// The hosts and ports that users held on the old server at a flip, for the
// target to hold for them (memory only).
struct reclaimSeed {
  std::string domainID;
  std::string target;
  std::vector<clusterproto::ReclaimEntry> entries;
  Time at{};
};

// The persisted text of the records: sorted by domain ID.
Result<std::string> encodeMoves(std::vector<moveRec> recs);
Result<std::vector<moveRec>> decodeMoves(std::string_view text);

// The host of a URL text in lower case ("" without "://"), brackets of an
// IPv6 literal dropped.
std::string hostOfURL(std::string_view url);

struct semVersion {
  bool valid = false;
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
semVersion parseSemVersion(std::string_view text);
// -1, 0 or 1 and whether both texts were valid versions (0 when not).
std::pair<int, bool> compareVersions(std::string_view a, std::string_view b);

class moveState : public std::enable_shared_from_this<moveState> {
 public:
  explicit moveState(std::weak_ptr<movesHub> h) : h_(std::move(h)) {}

  // The persisted records (at installation, on its thread).
  void load(const Context& ctx);
  // Arranges the periodic step on the hub's loop.
  void start();
  std::optional<moveRec> rec(std::string_view domain_id) const;
  void forgetDomain(std::string_view domain_id);
  // Copies of the seeds of the last hour whose target is the server and
  // that hold entries, by domain ID; older seeds are dropped.
  std::vector<reclaimSeed> seedsFor(std::string_view server_id);
  // Domain name to peer address for the control server's own edge; empty
  // when nothing moves.
  std::map<std::string, std::string> localForwards();
  // The node applied a domain set (domains_applied).
  void onApplied(std::string_view server_id, const std::vector<clusterproto::Domain>& set);
  // The hub released the leases of an offline server.
  void onReleased(std::string_view server_id);

  // One step, on a thread that may block.
  void stepNow(const Context& ctx);
  // MoveDomain of the cluster operations, on a thread that may block.
  Error moveDomain(const Context& ctx, std::string_view domain_id, std::string_view target,
                   bool force);

  // Snapshot of every record (tests and status).
  std::vector<moveRec> records() const;

 private:
  struct noted {
    store::TunnelDomain row;
    moveRec rec;
  };
  void persistLocked();
  moveRec& ensureLocked(const store::TunnelDomain& row, Time now);
  bool ackedByDefaultLocked(movesHub& h, const moveRec& r, Time now);
  void flip(movesHub& h, const Context& ctx, Time now, const store::TunnelDomain& row, moveRec copy);
  void finish(movesHub& h, const Context& ctx, const store::TunnelDomain& row, moveRec copy);
  std::vector<clusterproto::ReclaimEntry> reclaimEntries(movesHub& h, const Context& ctx,
                                                         const std::string& old_server, Time now,
                                                         const store::TunnelDomain& row);

  std::weak_ptr<movesHub> h_;
  mutable std::mutex mu_;
  std::map<std::string, moveRec, std::less<>> recs_;
  std::map<std::string, reclaimSeed, std::less<>> seeds_;
  std::mutex stepMu_;
};

// The control server's own tunnels of a domain closed after it moved away.
void closeLocalTunnelsOn(movesHub& h, const store::TunnelDomain& row);
// "update_required" once to every user on "srv_main" whose client cannot
// follow a move (no valid version, or below 0.1.0-dev).
void notifyLegacyClients(movesHub& h);

}  // namespace qv::cluster
