#include "internal/server/cluster/core/leases.h"

#include <algorithm>

#include "internal/platform/format/text.h"

namespace qv::cluster {

std::string normProto(std::string_view proto) {
  return ToLowerASCII(TrimSpace(proto)) == "tcp" ? "tcp" : "http";
}

void leaseTable::fileLocked(const leaseRef& l) {
  byID_[l->TunnelID] = l;
  byUser_[l->UserID][l->TunnelID] = l;
  byServer_[l->ServerID][l->TunnelID] = l;
}

void leaseTable::unfileLocked(const leaseRef& l) {
  byID_.erase(l->TunnelID);
  if (auto u = byUser_.find(l->UserID); u != byUser_.end()) {
    u->second.erase(l->TunnelID);
    if (u->second.empty()) byUser_.erase(u);
  }
  if (auto s = byServer_.find(l->ServerID); s != byServer_.end()) {
    s->second.erase(l->TunnelID);
    if (s->second.empty()) byServer_.erase(s);
  }
}

void leaseTable::clearReplacesLocked(int64_t user_id, std::string_view tunnel_id) {
  auto u = byUser_.find(user_id);
  if (u == byUser_.end()) return;
  for (auto& [id, l] : u->second) {
    if (l->Replaces == tunnel_id) l->Replaces.clear();
  }
}

std::string leaseTable::standingReplacesLocked(std::string_view server_id, int64_t user_id,
                                               std::string_view proto, std::string_view tunnel_id,
                                               std::string_view replaces) const {
  if (replaces.empty() || replaces == tunnel_id) return "";
  auto it = byID_.find(replaces);
  if (it == byID_.end()) return "";
  const lease& r = *it->second;
  if (r.UserID != user_id || r.ServerID != server_id || r.State != leaseStarted ||
      r.Proto != proto) {
    return "";
  }
  return std::string(replaces);
}

admitAnswer leaseTable::admit(std::string_view server_id, const store::Plan* plan, Time now,
                              std::string_view tunnel_id, std::string_view session_id,
                              int64_t user_id, std::string_view proto_in, std::string_view hostname,
                              int port, std::string_view replaces_in) {
  std::string proto = normProto(proto_in);
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = byID_.find(tunnel_id); it != byID_.end()) {
    lease& l = *it->second;
    if (l.ServerID != server_id || l.UserID != user_id || l.Proto != proto) {
      return {false, "server_unavailable", 0, 0};
    }
    // A re-admission of the same tunnel: no limit applies.
    l.Hostname = std::string(hostname);
    l.Port = port;
    if (l.State == leaseAdmitted) {
      l.Replaces = standingReplacesLocked(server_id, user_id, proto, tunnel_id, replaces_in);
    }
    return {true, "", 0, 0};
  }
  if (plan == nullptr) return {false, "server_unavailable", 0, 0};
  std::string replaces = standingReplacesLocked(server_id, user_id, proto, tunnel_id, replaces_in);
  if (replaces.empty()) {
    if (proto == "tcp" && plan->MaxTCPTunnels <= 0) return {false, "tcp_not_allowed", 0, 0};
    int count = 0;
    int tcp = 0;
    if (auto u = byUser_.find(user_id); u != byUser_.end()) {
      for (const auto& [id, l] : u->second) {
        // A replacing tunnel and the one it replaces count once.
        if (!l->Replaces.empty()) {
          auto r = byID_.find(l->Replaces);
          if (r != byID_.end() && r->second->UserID == user_id) continue;
        }
        ++count;
        if (l->Proto == "tcp") ++tcp;
      }
    }
    if (count >= plan->MaxTunnels) return {false, "tunnel_limit", plan->MaxTunnels, count};
    if (proto == "tcp" && tcp >= plan->MaxTCPTunnels) {
      return {false, "tcp_limit", plan->MaxTCPTunnels, tcp};
    }
  }
  auto l = std::make_shared<lease>();
  l->TunnelID = std::string(tunnel_id);
  l->ServerID = std::string(server_id);
  l->SessionID = std::string(session_id);
  l->UserID = user_id;
  l->Proto = proto;
  l->Hostname = std::string(hostname);
  l->Port = port;
  l->State = leaseAdmitted;
  l->Replaces = std::move(replaces);
  l->AdmittedAt = now;
  l->Order = ++order_;
  fileLocked(l);
  return {true, "", 0, 0};
}

bool leaseTable::started(std::string_view server_id, Time now, std::string_view tunnel_id,
                         std::string_view session_id, int64_t user_id, std::string_view proto,
                         std::string_view hostname, int port, bool unconfirmed,
                         uint64_t local_seq) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = byID_.find(tunnel_id); it != byID_.end()) {
    lease& l = *it->second;
    if (l.ServerID != server_id || l.UserID != user_id) return false;
    l.State = leaseStarted;
    l.Proto = normProto(proto);
    l.Hostname = std::string(hostname);
    l.Port = port;
    if (!session_id.empty()) l.SessionID = std::string(session_id);
    l.Unconfirmed = unconfirmed;
    if (local_seq != 0) l.LocalSeq = local_seq;
    if (!l.Replaces.empty() && !byID_.contains(l.Replaces)) l.Replaces.clear();
    return true;
  }
  // A tunnel an edge has already started is always recorded.
  auto l = std::make_shared<lease>();
  l->TunnelID = std::string(tunnel_id);
  l->ServerID = std::string(server_id);
  l->SessionID = std::string(session_id);
  l->UserID = user_id;
  l->Proto = normProto(proto);
  l->Hostname = std::string(hostname);
  l->Port = port;
  l->State = leaseStarted;
  l->AdmittedAt = now;
  l->Order = ++order_;
  l->Unconfirmed = unconfirmed;
  l->LocalSeq = local_seq;
  fileLocked(l);
  return true;
}

bool leaseTable::ended(std::string_view server_id, std::string_view tunnel_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = byID_.find(tunnel_id);
  if (it == byID_.end() || it->second->ServerID != server_id) return false;
  leaseRef l = it->second;
  unfileLocked(l);
  clearReplacesLocked(l->UserID, l->TunnelID);
  return true;
}

void leaseTable::replaceServer(std::string_view server_id, const std::vector<leaseInfo>& list,
                               Time now) {
  std::lock_guard<std::mutex> g(mu_);
  std::set<std::string_view> listed;
  for (const auto& t : list) listed.insert(t.TunnelID);
  if (auto s = byServer_.find(server_id); s != byServer_.end()) {
    std::vector<leaseRef> gone;
    for (const auto& [id, l] : s->second) {
      if (!listed.contains(id)) gone.push_back(l);
    }
    for (const auto& l : gone) unfileLocked(l);
  }
  for (const auto& t : list) {
    std::string proto = normProto(t.Proto);
    if (auto it = byID_.find(t.TunnelID); it != byID_.end()) {
      leaseRef l = it->second;
      if (l->ServerID != server_id) continue;
      if (l->UserID != t.UserID) {
        // Refile under the new user.
        if (auto u = byUser_.find(l->UserID); u != byUser_.end()) {
          u->second.erase(l->TunnelID);
          if (u->second.empty()) byUser_.erase(u);
        }
        l->UserID = t.UserID;
        byUser_[l->UserID][l->TunnelID] = l;
      }
      l->State = leaseStarted;
      l->SessionID = t.SessionID;
      l->Proto = proto;
      l->Hostname = t.Hostname;
      l->Port = t.Port;
      l->Unconfirmed = t.Unconfirmed;
      l->LocalSeq = t.LocalSeq;
      l->Replaces.clear();
      continue;
    }
    auto l = std::make_shared<lease>();
    l->TunnelID = t.TunnelID;
    l->ServerID = std::string(server_id);
    l->SessionID = t.SessionID;
    l->UserID = t.UserID;
    l->Proto = proto;
    l->Hostname = t.Hostname;
    l->Port = t.Port;
    l->State = leaseStarted;
    l->AdmittedAt = now;
    l->Order = ++order_;
    l->Unconfirmed = t.Unconfirmed;
    l->LocalSeq = t.LocalSeq;
    fileLocked(l);
  }
}

int leaseTable::releaseServer(std::string_view server_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto s = byServer_.find(server_id);
  if (s == byServer_.end()) return 0;
  std::vector<leaseRef> gone;
  for (const auto& [id, l] : s->second) gone.push_back(l);
  for (const auto& l : gone) unfileLocked(l);
  for (auto& [id, l] : byID_) {
    if (!l->Replaces.empty() && !byID_.contains(l->Replaces)) l->Replaces.clear();
  }
  return static_cast<int>(gone.size());
}

serverCountsResult leaseTable::serverCounts(std::string_view server_id) const {
  std::lock_guard<std::mutex> g(mu_);
  serverCountsResult out;
  auto s = byServer_.find(server_id);
  if (s == byServer_.end()) return out;
  for (const auto& [id, l] : s->second) {
    if (l->State == leaseAdmitted) {
      ++out.pending;
    } else if (l->Proto == "tcp") {
      ++out.tcp;
    } else {
      ++out.http;
    }
  }
  return out;
}

std::pair<lease, bool> leaseTable::get(std::string_view tunnel_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = byID_.find(tunnel_id);
  if (it == byID_.end()) return {lease{}, false};
  return {*it->second, true};
}

std::vector<lease> leaseTable::serverLeases(std::string_view server_id) const {
  std::vector<lease> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto s = byServer_.find(server_id);
    if (s == byServer_.end()) return out;
    out.reserve(s->second.size());
    for (const auto& [id, l] : s->second) out.push_back(*l);
  }
  std::sort(out.begin(), out.end(),
            [](const lease& a, const lease& b) { return a.Order < b.Order; });
  return out;
}

std::vector<lease> leaseTable::pendingSince(std::string_view server_id, Time t) const {
  std::vector<lease> out;
  std::lock_guard<std::mutex> g(mu_);
  auto s = byServer_.find(server_id);
  if (s == byServer_.end()) return out;
  for (const auto& [id, l] : s->second) {
    if (l->State == leaseAdmitted && l->AdmittedAt >= t) out.push_back(*l);
  }
  std::sort(out.begin(), out.end(),
            [](const lease& a, const lease& b) { return a.Order < b.Order; });
  return out;
}

void leaseTable::restorePending(const std::vector<lease>& leases) {
  if (leases.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& p : leases) {
    if (byID_.contains(p.TunnelID)) continue;
    auto l = std::make_shared<lease>(p);
    if (!l->Replaces.empty() && !byID_.contains(l->Replaces)) l->Replaces.clear();
    fileLocked(l);
  }
}

std::vector<std::string> leaseTable::overLimitBoth(std::string_view server_id, int64_t user_id,
                                                   int max_tunnels, int max_tcp_tunnels) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(mu_);
  auto u = byUser_.find(user_id);
  if (u == byUser_.end()) return out;
  int64_t total = 0;
  int64_t tcp = 0;
  std::vector<const lease*> candidates;
  for (const auto& [id, l] : u->second) {
    // A replacement and the tunnel it replaces count once, as in admission.
    if (!l->Replaces.empty()) {
      auto r = u->second.find(l->Replaces);
      if (r != u->second.end()) continue;
    }
    total++;
    if (l->Proto == "tcp") tcp++;
  }
  if (total <= max_tunnels && tcp <= max_tcp_tunnels) return out;
  for (const auto& [id, l] : u->second) {
    if (l->ServerID == server_id && l->State == leaseStarted && l->Unconfirmed) {
      candidates.push_back(l.get());
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const lease* a, const lease* b) {
    if (a->LocalSeq != b->LocalSeq) return a->LocalSeq > b->LocalSeq;
    return a->TunnelID > b->TunnelID;
  });
  std::vector<bool> taken(candidates.size(), false);
  for (size_t i = 0; i < candidates.size() && tcp > max_tcp_tunnels; i++) {
    if (candidates[i]->Proto != "tcp") continue;
    taken[i] = true;
    out.push_back(candidates[i]->TunnelID);
    tcp--;
    total--;
  }
  for (size_t i = 0; i < candidates.size() && total > max_tunnels; i++) {
    if (taken[i]) continue;
    taken[i] = true;
    out.push_back(candidates[i]->TunnelID);
    total--;
  }
  return out;
}

}  // namespace qv::cluster
