/*
 * Keeps the stored servers in memory as rows with decoded keys, and replaces the whole map on a
 * reload. load_ is taken before mu_ and held across the awaited store read, while mu_ covers just
 * the short map access, so readers never wait for the store. An awaited update queues behind a
 * running reload and so lands on the new rows.
 */
#include "internal/server/cluster/core/servers.h"

#include <algorithm>
#include <mutex>

#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::cluster {

std::optional<clusterproto::PublicKey> decodeNodeKey(std::string_view text) {
  std::string_view t = qv::TrimSpace(text);
  if (t.starts_with(clusterproto::kPublicKeyPrefix)) t.remove_prefix(clusterproto::kPublicKeyPrefix.size());
  auto raw = clusterproto::DecodeB64(t);
  // The size test guards the copy into the fixed array below: 43 base64 characters decode to 32
  // bytes and pass, 42 decode to 31 and give none.
  if (!raw || raw->size() != 32) return std::nullopt;
  clusterproto::PublicKey k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

serverRow rowOf(const store::Server& s) {
  serverRow r;
  r.ID = s.ID;
  r.Name = s.Name;
  r.Region = s.Region;
  r.Role = s.Role;
  r.AdminState = s.AdminState;
  r.PublicKey = decodeNodeKey(s.PublicKey);
  r.PendingKey = decodeNodeKey(s.PendingPublicKey);
  r.PublicText = s.PublicKey;
  r.PendingText = s.PendingPublicKey;
  r.TCPPortRange = s.TCPPortRange;
  r.TLSMode = s.TLSMode;
  r.PublicIPv4 = s.PublicIPv4;
  r.PublicIPv6 = s.PublicIPv6;
  r.AgentURL = s.AgentURL;
  r.CapacityMbps = s.CapacityMbps;
  r.LastSeenAt = s.LastSeenAt;
  r.CreatedAt = s.CreatedAt;
  r.Host = s.Host;
  r.FirstSeenAt = s.FirstSeenAt;
  r.OfflineNotifiedAt = s.OfflineNotifiedAt;
  r.Version = s.Version;
  r.TargetVersion = s.TargetVersion;
  return r;
}

std::optional<serverRow> serverTable::get(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

std::vector<serverRow> serverTable::all() const {
  std::vector<serverRow> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(rows_.size());
    for (const auto& [id, row] : rows_) out.push_back(row);
  }
  // With control created at 500 and edges at 50, 100 and 100, control comes first, then 50, then
  // the two at 100 by ID.
  std::stable_sort(out.begin(), out.end(), [](const serverRow& a, const serverRow& b) {
    bool ac = a.Role == "control", bc = b.Role == "control";
    if (ac != bc) return ac;
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

boost::asio::awaitable<void> serverTable::update(std::string id,
                                                 std::function<void(serverRow&)> fn) {
  AsyncMutexGuard loading = co_await load_.Scoped();
  std::unique_lock lk(mu_);
  auto it = rows_.find(id);
  if (it != rows_.end()) {
    // fn works on a copy, so if it throws, the stored row stays whole.
    serverRow copy = it->second;
    fn(copy);
    it->second = std::move(copy);
  }
}

Error serverTable::swapIn(Result<std::vector<store::Server>> servers) {
  if (!servers.ok()) return Wrap(servers.error(), "cluster: list servers");
  std::map<std::string, serverRow, std::less<>> next;
  // emplace keeps the first row if an ID were listed twice.
  for (const auto& s : *servers) next.emplace(s.ID, rowOf(s));
  std::unique_lock lk(mu_);
  // next was declared before the lock, so the old rows it now holds are destroyed after mu_ is
  // released.
  rows_.swap(next);
  return Error();
}

boost::asio::awaitable<Error> serverTable::reload(Context ctx) {
  AsyncMutexGuard loading = co_await load_.Scoped();
  // The closure owns its copies of the lister and the context, because it runs on another thread.
  auto work = [list = list_, ctx] { return list(ctx); };
  Result<std::vector<store::Server>> got = co_await Blocking(std::move(work));
  co_return swapIn(std::move(got));
}

Error serverTable::loadNow(const Context& ctx) { return swapIn(list_(ctx)); }

Error serverTable::tryReloadNow(const Context& ctx) {
  // An empty guard means that a reload or an awaited update holds load_; this thread gives up
  // instead of waiting.
  AsyncMutexGuard loading = load_.TryScoped();
  if (!loading) return Error::New("cluster: list servers: a reload is running");
  return swapIn(list_(ctx));
}

void serverTable::updateNow(std::string id, std::function<void(serverRow&)> fn) {
  // Without the load lock the change is made under mu_ alone: a reload that
  // runs meanwhile reads the store after the caller's own store change.
  std::unique_lock lk(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  serverRow copy = it->second;
  fn(copy);
  it->second = std::move(copy);
}

}  // namespace qv::cluster
