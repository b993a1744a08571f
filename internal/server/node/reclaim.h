// The node's running copy of "reclaim.json": the names and ports that agents
// may take back after a restart, kept on disk while the node runs so that a
// crash, an OOM kill or a power loss costs at most one check interval of it
// (an orderly stop writes it once more). Every call but the constructor
// writes files and blocks: the node calls it on the blocking pool. `mu`
// serialises the writes and guards the last written list.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/log/log.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/node/state.h"

namespace qv::node {

// A list unchanged for this long is written again, so that its "saved_at"
// stays young enough to be used after a crash.
inline constexpr std::chrono::minutes kReclaimRefresh{1};

class reclaimKeeper {
 public:
  struct Deps {
    stateStore* store = nullptr;  // outlives the keeper's writes
    std::function<std::vector<clusterproto::ReclaimEntry>()> list;
    std::function<Time()> now;       // UTC wall clock of "saved_at"
    std::function<bool()> removed;   // a removed node writes no reclaim list
    log::Logger log;
  };
  explicit reclaimKeeper(Deps d);

  // Takes the file as it was read at start, so that an unchanged list is not
  // written again before the refresh interval.
  void seeded(const reclaimState& loaded);
  // Writes the list when it differs from the last one written, or when it is
  // not empty and was last written kReclaimRefresh ago; nothing after
  // final(). True when it wrote.
  bool tick();
  // The orderly stop's write, always (unless removed); later ticks write
  // nothing. A failure is logged as the stop's write always was.
  void final();
  // No write after this returns (an application dropped without its
  // orderly stop); waits for a write in progress.
  void stop();

 private:
  Error writeLocked(std::vector<clusterproto::ReclaimEntry> entries, Time now);

  Deps d_;
  std::mutex mu_;
  bool done_ = false;
  bool written_ = false;
  std::vector<clusterproto::ReclaimEntry> last_;
  Time lastAt_;
};

}  // namespace qv::node
