/*
 * Keeps in memory which users have sessions open on which server, and on which days they had one,
 * so that claims about a user can be checked. Each session sits in three places that must change
 * together under the exclusive lock: the entry of its server and user, the index by session ID and
 * the count per server. openLimited and seed add to all three; close and closeServer go through
 * endLocked, which removes the session and leaves a range of days behind. Queries take the shared
 * lock and return copies. prune later drops old ranges and entries with nothing left.
 */
#include "internal/server/cluster/core/evidence.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace qv::cluster {

// Describes a session that is still open: no end time is set on the row.
store::NodeSession nodeSessionRow(const evSession& s) {
  store::NodeSession row;
  row.SessionID = s.ID;
  row.ServerID = s.ServerID;
  row.UserID = s.UserID;
  row.CredentialID = s.CredentialID;
  row.CredentialKind = s.Kind;
  row.IssuedAt = Time::FromUnix(s.IssuedAt);
  row.Redeemed = s.Redeemed;
  row.ClientIP = s.ClientIP;
  row.ClientVersion = s.Version;
  row.OS = s.OS;
  row.StartedAt = s.Start;
  return row;
}

const Error ErrSessionIDInUse = Error::New("cluster: session id already in use");
const Error ErrTooManyOpenSessions = Error::New("cluster: too many open sessions");

namespace {

constexpr auto kHour = std::chrono::hours(1);
// Counted in whole days back from today; prune applies it to the last day of a range.
constexpr int32_t kKeepDays = 40;

// The day of a "YYYY-MM-DD" text, when it is a calendar date.
std::optional<int32_t> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(unsigned(*m)),
                                  std::chrono::day(unsigned(*d))};
  // The digit checks let through dates such as "2023-02-29"; this refuses them.
  if (!ymd.ok()) return std::nullopt;
  return static_cast<int32_t>(std::chrono::sys_days(ymd).time_since_epoch().count());
}

}  // namespace

// Days since 1970-01-01 in UTC. Rounding down instead of towards zero puts one hour before the
// epoch on day -1, not on day 0.
int32_t dayNumber(Time t) {
  return static_cast<int32_t>(
      std::chrono::floor<std::chrono::days>(t.time_since_epoch()).count());
}

// Leaves the ranges sorted, disjoint and with a gap of at least one day between them. Adding 13-15
// to 10-12 gives 10-15, while 14-15 would stay separate. A range whose end lies before its start
// shrinks to its first day.
void evidence::addRange(evEntry& e, int32_t from, int32_t to) {
  e.ranges.push_back({from, std::max(from, to)});
  std::sort(e.ranges.begin(), e.ranges.end(),
            [](const dayRange& a, const dayRange& b) { return a.from < b.from; });
  std::vector<dayRange> merged;
  for (const auto& r : e.ranges) {
    // Adjacent days join: a range starting the day after another ends.
    if (!merged.empty() && int64_t(r.from) <= int64_t(merged.back().to) + 1) {
      merged.back().to = std::max(merged.back().to, r.to);
    } else {
      merged.push_back(r);
    }
  }
  e.ranges = std::move(merged);
}

// Checks and insertion happen under one exclusive lock, so two simultaneous opens cannot both take
// the last place. A limit of zero or less is switched off.
Error evidence::openLimited(int per_credential, int per_server_user, int per_server,
                            const evSession& s) {
  if (s.ID.empty() || s.ServerID.empty() || s.UserID <= 0) return ErrSessionIDInUse;
  std::unique_lock<std::shared_mutex> g(mu_);
  if (auto it = sessions_.find(s.ID); it != sessions_.end()) {
    // Opening the same session again succeeds without counting it twice, even at a full limit; the
    // details stored first are kept.
    if (it->second.ServerID == s.ServerID && it->second.UserID == s.UserID) return {};
    return ErrSessionIDInUse;
  }
  evKey key{s.ServerID, s.UserID};
  auto e = entries_.find(key);
  if (per_server > 0) {
    auto c = perServer_.find(s.ServerID);
    if (c != perServer_.end() && c->second >= per_server) return ErrTooManyOpenSessions;
  }
  if (per_server_user > 0 && e != entries_.end() &&
      static_cast<int>(e->second.open.size()) >= per_server_user) {
    return ErrTooManyOpenSessions;
  }
  if (per_credential > 0 && !s.CredentialID.empty() && e != entries_.end()) {
    int same = 0;
    for (const auto& [id, o] : e->second.open) {
      if (o.CredentialID == s.CredentialID) ++same;
    }
    if (same >= per_credential) return ErrTooManyOpenSessions;
  }
  // The entry is created only after every check has passed, so a refusal leaves nothing behind.
  entries_[key].open[s.ID] = s;
  sessions_[s.ID] = s;
  ++perServer_[s.ServerID];
  return {};
}

// The caller holds mu_ exclusively and passes a copy of the session: a reference into either map
// would dangle after the erases below.
void evidence::endLocked(const evSession& s, Time end) {
  evKey key{s.ServerID, s.UserID};
  evEntry& e = entries_[key];
  e.open.erase(s.ID);
  if (auto c = perServer_.find(s.ServerID); c != perServer_.end()) {
    if (--c->second <= 0) perServer_.erase(c);
  }
  // One hour of margin on both sides can reach into neighbouring days. A session from 00:30 to
  // 23:30 on day 100 is recorded as days 99 to 101.
  addRange(e, dayNumber(s.Start - kHour), dayNumber(end + kHour));
  if (end > e.lastEnd) e.lastEnd = end;
  sessions_.erase(s.ID);
}

std::pair<evSession, bool> evidence::close(std::string_view server_id,
                                           std::string_view session_id, int64_t user_id,
                                           Time node_end, Time now) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.ServerID != server_id) return {evSession{}, false};
  // A user_id of zero or less skips this check, unlike in sessionOn, where the user must always
  // match.
  if (user_id > 0 && it->second.UserID != user_id) return {evSession{}, false};
  evSession s = it->second;
  // The node's end time counts only when it is set and not in the future; otherwise now is used.
  // The next line keeps the end from falling before the start.
  Time end = (node_end != Time{} && node_end <= now) ? node_end : now;
  if (end < s.Start) end = s.Start;
  endLocked(s, end);
  return {s, true};
}

std::vector<evSession> evidence::closeServer(std::string_view server_id,
                                             const std::set<std::string, std::less<>>* keep,
                                             Time now) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // Collected first because endLocked erases from sessions_, which would invalidate the iterator
  // of the loop. A null keep ends every session of the server.
  std::vector<evSession> out;
  for (const auto& [id, s] : sessions_) {
    if (s.ServerID != server_id) continue;
    if (keep != nullptr && keep->contains(id)) continue;
    out.push_back(s);
  }
  for (const auto& s : out) endLocked(s, std::max(now, s.Start));
  return out;
}

std::pair<evSession, bool> evidence::session(std::string_view session_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {evSession{}, false};
  return {it->second, true};
}

std::pair<evSession, bool> evidence::sessionOn(std::string_view server_id,
                                               std::string_view session_id,
                                               int64_t user_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.ServerID != server_id || it->second.UserID != user_id) {
    return {evSession{}, false};
  }
  return {it->second, true};
}

bool evidence::Authorized(std::string_view server_id, int64_t user_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto e = entries_.find(evKey{std::string(server_id), user_id});
  // An entry outlives its sessions for the sake of its day ranges, so finding one is not enough.
  return e != entries_.end() && !e->second.open.empty();
}

bool evidence::AuthorizedDay(std::string_view server_id, int64_t user_id, std::string_view day,
                             Time now) const {
  auto d = parseDay(day);
  if (!d) return false;
  std::shared_lock<std::shared_mutex> g(mu_);
  auto e = entries_.find(evKey{std::string(server_id), user_id});
  if (e == entries_.end()) return false;
  // Open sessions have no stored range yet, so their days are worked out here with the same
  // one-hour margin. Started at 00:20 on the 10th and asked at 23:10 on the 11th, a session covers
  // the 9th to the 12th.
  int32_t until = dayNumber(now + kHour);
  for (const auto& [id, s] : e->second.open) {
    if (dayNumber(s.Start - kHour) <= *d && *d <= until) return true;
  }
  for (const auto& r : e->second.ranges) {
    if (r.from <= *d && *d <= r.to) return true;
  }
  return false;
}

// An open session counts as active right now. Zero means that no entry exists, either because
// there never was one or because prune removed it.
Time evidence::lastActive(std::string_view server_id, int64_t user_id, Time now) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto e = entries_.find(evKey{std::string(server_id), user_id});
  if (e == entries_.end()) return Time{};
  if (!e->second.open.empty()) return now;
  return e->second.lastEnd;
}

std::vector<int64_t> evidence::usersOn(std::string_view server_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<int64_t> out;
  // Entries are ordered by server and then user: the server's users come
  // together, ascending.
  for (auto it = entries_.lower_bound(evKey{std::string(server_id), std::numeric_limits<int64_t>::min()});
       it != entries_.end() && it->first.server == server_id; ++it) {
    if (!it->second.open.empty()) out.push_back(it->first.user);
  }
  return out;
}

std::vector<std::string> evidence::serversOf(int64_t user_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<std::string> out;
  // Keys are ordered by server first, so finding one user takes a walk over all entries.
  for (const auto& [k, e] : entries_) {
    if (k.user == user_id && !e.open.empty()) out.push_back(k.server);
  }
  return out;  // entries are ordered by server: ascending already
}

std::vector<evSession> evidence::openSessions(std::string_view server_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<evSession> out;
  for (const auto& [id, s] : sessions_) {
    if (server_id.empty() || s.ServerID == server_id) out.push_back(s);
  }
  return out;
}

int evidence::openOn(std::string_view server_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto c = perServer_.find(server_id);
  return c == perServer_.end() ? 0 : c->second;
}

// Rebuilds the state from stored rows without applying any limits. Ended rows become day ranges,
// which merge, so reading the same one twice does no harm.
void evidence::seed(const std::vector<store::NodeSession>& rows) {
  std::unique_lock<std::shared_mutex> g(mu_);
  for (const auto& r : rows) {
    if (r.SessionID.empty() || r.ServerID.empty() || r.UserID <= 0) continue;
    evKey key{r.ServerID, r.UserID};
    if (r.EndedAt != Time{}) {
      evEntry& e = entries_[key];
      addRange(e, dayNumber(r.StartedAt - kHour), dayNumber(r.EndedAt + kHour));
      if (r.EndedAt > e.lastEnd) e.lastEnd = r.EndedAt;
      continue;
    }
    // A session already open keeps its current details, and perServer_ does not count it a second
    // time.
    if (sessions_.contains(r.SessionID)) continue;
    evSession s;
    s.ID = r.SessionID;
    s.ServerID = r.ServerID;
    s.UserID = r.UserID;
    s.Start = r.StartedAt;
    s.IssuedAt = std::chrono::floor<std::chrono::seconds>(r.IssuedAt.time_since_epoch()).count();
    s.CredentialID = r.CredentialID;
    s.Kind = r.CredentialKind;
    s.ClientIP = r.ClientIP;
    s.Version = r.ClientVersion;
    s.OS = r.OS;
    s.Redeemed = r.Redeemed;
    entries_[key].open[s.ID] = s;
    sessions_[s.ID] = s;
    ++perServer_[s.ServerID];
  }
}

void evidence::prune(Time now) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // On day 1000 the cut is 960: a range ending on day 960 stays, one ending on 959 goes. A range
  // is dropped whole or not at all, so a merged one keeps its older days as long as its last day
  // is recent enough.
  int32_t cut = dayNumber(now) - kKeepDays;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& rs = it->second.ranges;
    rs.erase(std::remove_if(rs.begin(), rs.end(), [&](const dayRange& r) { return r.to < cut; }),
             rs.end());
    // Removing the entry also discards lastEnd; an open session keeps the entry however old it is.
    if (rs.empty() && it->second.open.empty()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qv::cluster
