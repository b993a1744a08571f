// The hub's copy of the stored servers, with their node keys decoded, so
// that the node channel can check a node without a store read. Readers get
// copies under the read lock; reloads and updates are serialised with each
// other by an awaited lock, so a reload never undoes an update made while it
// read the store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/store/cluster_records.h"

namespace qv::store {
class Store;
}

namespace qv::cluster {

// A node key text: blanks trimmed, an optional "ed25519:" prefix, then
// unpadded base64url of exactly 32 bytes; anything else gives none.
std::optional<clusterproto::PublicKey> decodeNodeKey(std::string_view text);

struct serverRow {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Role;
  std::string AdminState;
  std::optional<clusterproto::PublicKey> PublicKey;
  std::optional<clusterproto::PublicKey> PendingKey;
  std::string PublicText;
  std::string PendingText;
  std::string TCPPortRange;
  std::string TLSMode;
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string AgentURL;
  int CapacityMbps = 0;
  Time LastSeenAt{};
  Time CreatedAt{};
  std::string Host;
  Time FirstSeenAt{};
  Time OfflineNotifiedAt{};
  std::string Version;
  std::string TargetVersion;
};

serverRow rowOf(const store::Server& s);

class serverTable {
 public:
  using Lister = std::function<Result<std::vector<store::Server>>(const Context&)>;
  // list reads every stored server; it is synchronous and runs on the
  // blocking pool (or, for loadNow, on the caller's thread).
  explicit serverTable(Lister list) : list_(std::move(list)) {}

  std::optional<serverRow> get(std::string_view id) const;
  // Calls fn with the stored row under the read lock, without copying it;
  // false (and no call) when there is no such row. fn must not call back
  // into the table.
  template <class F>
  bool read(std::string_view id, F&& fn) const {
    std::shared_lock lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return false;
    fn(static_cast<const serverRow&>(it->second));
    return true;
  }
  // The control server's row first, then by CreatedAt, equal times by ID.
  std::vector<serverRow> all() const;
  // Calls fn on a copy of the row and stores the result; nothing when the
  // row does not exist.
  boost::asio::awaitable<void> update(std::string id, std::function<void(serverRow&)> fn);
  // Reads every server and swaps the new map in. On failure "cluster: list
  // servers: %w" and the table is unchanged.
  boost::asio::awaitable<Error> reload(Context ctx);
  // The same on the caller's thread, for the hub's construction (before any
  // coroutine can use the table).
  Error loadNow(const Context& ctx);
  // A reload on the caller's thread (one that may block) unless a reload or
  // an update is running: then "cluster: list servers: a reload is running"
  // and the table is unchanged.
  Error tryReloadNow(const Context& ctx);
  // update on the caller's thread, under the read-write lock only.
  void updateNow(std::string id, std::function<void(serverRow&)> fn);

 private:
  Error swapIn(Result<std::vector<store::Server>> servers);

  Lister list_;
  mutable std::shared_mutex mu_;
  std::map<std::string, serverRow, std::less<>> rows_;
  AsyncMutex load_;
};

}  // namespace qv::cluster
