/*
 * Keeps, for each user, the servers with the time until which each counts as holding the user.
 * note sets or extends that time, the questions ignore pairs past it, and prune removes them;
 * until then they still take room under max_. pairs_ is the sum of the inner maps' sizes and
 * changes only together with them under mu_.
 */
#include "internal/server/cluster/core/holders.h"

namespace qv::cluster {

void userHolders::note(int64_t user_id, std::string_view server_id, Time now) {
  if (user_id <= 0 || server_id.empty()) return;
  Time until = now + kHold;
  std::lock_guard g(mu_);
  auto uit = m_.find(user_id);
  if (uit != m_.end()) {
    auto sit = uit->second.find(server_id);
    if (sit != uit->second.end()) {
      if (sit->second < until) sit->second = until;
      return;
    }
  }
  // Checked after the renewal above, so known pairs are still extended at the bound, and before
  // m_[user_id], which would otherwise leave an empty entry for the user.
  if (pairs_ >= max_) return;
  m_[user_id].emplace(std::string(server_id), until);
  pairs_++;
}

std::vector<std::string> userHolders::serversOf(int64_t user_id, Time now) const {
  std::vector<std::string> out;
  std::lock_guard g(mu_);
  auto it = m_.find(user_id);
  if (it == m_.end()) return out;
  for (const auto& [server, until] : it->second) {
    if (now < until) out.push_back(server);
  }
  return out;
}

bool userHolders::holds(int64_t user_id, std::string_view server_id, Time now) const {
  std::lock_guard g(mu_);
  auto uit = m_.find(user_id);
  if (uit == m_.end()) return false;
  auto sit = uit->second.find(server_id);
  return sit != uit->second.end() && now < sit->second;
}

std::vector<int64_t> userHolders::usersOn(std::string_view server_id, Time now) const {
  std::vector<int64_t> out;
  std::lock_guard g(mu_);
  for (const auto& [user, servers] : m_) {
    auto it = servers.find(server_id);
    if (it != servers.end() && now < it->second) out.push_back(user);
  }
  return out;
}

void userHolders::prune(Time now) {
  std::lock_guard g(mu_);
  for (auto uit = m_.begin(); uit != m_.end();) {
    auto& servers = uit->second;
    // erase_if returns the number removed, which keeps pairs_ exact.
    pairs_ -= std::erase_if(servers, [&](const auto& kv) { return !(now < kv.second); });
    if (servers.empty()) {
      uit = m_.erase(uit);
    } else {
      ++uit;
    }
  }
}

size_t userHolders::size() const {
  std::lock_guard g(mu_);
  return pairs_;
}

}  // namespace qv::cluster
