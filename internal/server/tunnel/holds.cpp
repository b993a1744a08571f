// Reclaim holds (a host or port kept for its last user for a while after its
// tunnel ended) and the per-user limiter of tunnel requests. Holds change
// only under the registry's write lock; sweeps run at most once a minute as
// a side effect of other work.
#include <algorithm>
#include <charconv>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

namespace {
// A hold lives in two maps that must agree: r.recent takes a key (a host, or a port written like
// tcp:8080) to its user and expiry, and r.recentByUser takes a user to that user's keys.
// setHoldLocked and deleteRecentLocked change both together. rememberLocked adds a hold when a
// tunnel ends, then caps and sweeps; SeedReclaim adds holds in bulk from entries of the kind
// ReclaimList returns. The request limiter shares none of this and has its own mutex, r.reqMu.
constexpr auto kSweepEvery = std::chrono::seconds(60);
}

void unindexRecentLocked(Registry::State& r, const std::string& key, int64_t user) {
  auto it = r.recentByUser.find(user);
  if (it == r.recentByUser.end()) return;
  it->second.erase(key);
  if (it->second.empty()) r.recentByUser.erase(it);
}

void deleteRecentLocked(Registry::State& r, const std::string& key) {
  auto it = r.recent.find(key);
  if (it == r.recent.end()) return;
  int64_t user = it->second.userID;
  r.recent.erase(it);
  unindexRecentLocked(r, key, user);
}

namespace {
void setHoldLocked(Registry::State& r, const std::string& key, int64_t user, Time until) {
  auto it = r.recent.find(key);
  // A key has one user at a time, so a hold that passes to another user leaves the old user's set
  // first; otherwise capRecentLocked would count the key for both.
  if (it != r.recent.end() && it->second.userID != user) {
    unindexRecentLocked(r, key, it->second.userID);
  }
  r.recent[key] = recentHold{user, until};
  r.recentByUser[user].insert(key);
}
}  // namespace

void rememberLocked(Registry::State& r, const std::string& key, int64_t user, std::size_t cap,
                    Time now) {
  Time until = now + std::chrono::duration_cast<Time::duration>(r.timing.HoldFor);
  setHoldLocked(r, key, user, until);
  capRecentLocked(r, user, key, cap);
  pruneRecentLocked(r, now);
}

// Evicts the user's holds with the earliest expiry until cap remain: with cap 6 and seven keys,
// one goes. The spare key, just added by rememberLocked, is passed over even when it expires
// first, as it can if seeded holds were given a longer lifetime than HoldFor.
void capRecentLocked(Registry::State& r, int64_t user, const std::string& spare, std::size_t cap) {
  for (;;) {
    auto it = r.recentByUser.find(user);
    if (it == r.recentByUser.end() || it->second.size() <= cap) return;
    const std::string* oldest = nullptr;
    Time oldest_until{};
    for (const auto& key : it->second) {
      if (key == spare) continue;
      auto h = r.recent.find(key);
      if (h == r.recent.end()) continue;
      if (oldest == nullptr || h->second.until < oldest_until) {
        oldest = &key;
        oldest_until = h->second.until;
      }
    }
    if (oldest == nullptr) return;
    // The pointer leads into the set that the deletion shrinks, so the key is copied first.
    std::string victim = *oldest;
    deleteRecentLocked(r, victim);
  }
}

void pruneRecentLocked(Registry::State& r, Time now) {
  if (r.lastPrune != Time{} && now - r.lastPrune < kSweepEvery) return;
  r.lastPrune = now;
  // Keys are gathered first because deleting from r.recent inside the loop would invalidate its
  // iterator.
  std::vector<std::string> expired;
  for (const auto& [key, h] : r.recent) {
    if (!(h.until > now)) expired.push_back(key);
  }
  for (const auto& key : expired) deleteRecentLocked(r, key);
}

// A hold that has expired but is not yet swept counts as absent, so the result does not depend on
// when the last sweep ran. The pointer leads into r.recent and is good only while the entry stays
// there.
const recentHold* holdInForce(const Registry::State& r, const std::string& key, Time now) {
  auto it = r.recent.find(key);
  if (it == r.recent.end() || !(now < it->second.until)) return nullptr;
  return &it->second;
}

void Registry::SeedReclaim(const std::vector<ReclaimEntry>& entries,
                           std::chrono::nanoseconds lifetime) {
  if (entries.empty()) return;
  State& r = *st_;
  Time now = r.now();
  if (lifetime <= std::chrono::nanoseconds::zero()) lifetime = std::chrono::hours(1);
  Time until = now + std::chrono::duration_cast<Time::duration>(lifetime);
  std::unique_lock lk(r.mu);
  for (const auto& e : entries) {
    if (e.UserID <= 0) continue;
    if (!qv::TrimSpace(e.Host).empty()) {
      auto host = names::NormalizeHostname(e.Host);
      // A live tunnel on the host wins over a seeded hold. A name that fails to normalise is
      // skipped, and the entry's port is still tried.
      if (host.ok() && r.httpByHost.find(*host) == r.httpByHost.end()) {
        setHoldLocked(r, *host, e.UserID, until);
      }
    }
    if (e.Port >= 1 && e.Port <= 65535 && r.tcpByPort.find(e.Port) == r.tcpByPort.end()) {
      setHoldLocked(r, fmt::format("tcp:{}", e.Port), e.UserID, until);
    }
  }
  pruneRecentLocked(r, now);
}

std::vector<ReclaimEntry> Registry::ReclaimList() const {
  const State& r = *st_;
  std::vector<ReclaimEntry> out;
  {
    Time now = r.now();
    std::shared_lock lk(r.mu);
    for (const auto& [host, t] : r.httpByHost) out.push_back({host, 0, t->user_id});
    for (const auto& [port, t] : r.tcpByPort) out.push_back({"", port, t->user_id});
    for (const auto& [key, h] : r.recent) {
      if (!(now < h.until)) continue;
      if (key.rfind("tcp:", 0) == 0) {
        int port = 0;
        std::string_view rest = std::string_view(key).substr(4);
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
        if (ec != std::errc() || p != rest.data() + rest.size()) continue;
        if (r.tcpByPort.count(port) == 0) out.push_back({"", port, h.userID});
      } else if (r.httpByHost.count(key) == 0) {
        out.push_back({key, 0, h.userID});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const ReclaimEntry& a, const ReclaimEntry& b) {
    bool ah = !a.Host.empty(), bh = !b.Host.empty();
    if (ah != bh) return ah;
    if (a.Host != b.Host) return a.Host < b.Host;
    return a.Port < b.Port;
  });
  return out;
}

bool allowTunnelReq(Registry::State& r, const Session& s) {
  Time now = r.now();
  std::lock_guard lk(r.reqMu);
  if (r.reqPrune == Time{} || now - r.reqPrune >= kSweepEvery) {
    r.reqPrune = now;
    for (auto it = r.reqLim.begin(); it != r.reqLim.end();) {
      // A full bucket has no spent tokens to remember, so it can go and be made again at the
      // user's next request.
      if (it->second->TokensAt(now) >= it->second->burst()) {
        it = r.reqLim.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto& lim = r.reqLim[s.userID];
  if (!lim) {
    // With maxTunnels 3 the burst is 11; with zero or less it is 5. It is fixed when the limiter
    // is made, so a changed maxTunnels counts only once a sweep has dropped the old limiter.
    int burst = 2 * std::max(0, s.maxTunnels) + 5;
    lim = std::make_unique<ratelimit::Limiter>(5.0, burst, *r.clock);
  }
  return lim->AllowN(now, 1);
}

proto::TunnelResp rateLimitedResp(const proto::TunnelReq& req) {
  proto::TunnelResp resp;
  resp.ReqID = req.ReqID.size() > 256 ? cleanField(req.ReqID, 256) : req.ReqID;
  resp.ErrorCode = "server_unavailable";
  resp.Error =
      "Too many tunnel requests from this account. Please slow down; the client will retry in a "
      "moment.";
  return resp;
}

}  // namespace qv::tunnel
