/*
 * Answers the meter's questions about plans, month usage and limits from a per-user map, joined
 * with the usage rows still in the spool. Updates and totals pass a version check before they
 * change an entry; fresh month figures are collected under the lock and pushed to the meter after
 * it is released. Entering cut mode notes the usage of users with a known share, and QuotaLimit
 * then caps them from that mark. Pruning and saving apply one shared eviction test, and restoring
 * rebuilds the map from the saved state. The App methods at the end pass messages on and mark the
 * saved file dirty.
 */
#include "internal/server/node/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/node/app.h"
#include "internal/server/records/records.h"

namespace qv::node {

namespace cp = clusterproto;
using std::chrono::nanoseconds;

std::string monthText(Time t) {
  // Rounds down to a whole day, which the calendar conversion needs; 1781524800 is noon on 15 June
  // 2026 and gives "2026-06".
  auto days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(t.Unix())));
  std::chrono::year_month_day ymd{days};
  return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

namespace {

// An update without a plan arrives as a default snapshot, so the ID and the slug must both be
// unset.
bool planEmpty(const cp::PlanSnapshot& p) { return p.ID == 0 && p.Slug.empty(); }

Error deletedErr(int64_t user_id) {
  return Wrapf(records::ErrNotFound, "node: user {} was deleted", user_id);
}

}  // namespace

RemoteBackend::RemoteBackend(std::shared_ptr<Spool> spool, std::function<Time()> now,
                             std::function<Time()> spool_now, log::Logger log,
                             nanoseconds evict_after)
    : spool_(std::move(spool)),
      now_(std::move(now)),
      spoolNow_(std::move(spool_now)),
      log_(std::move(log)),
      evictAfter_(evict_after < nanoseconds(1) ? std::chrono::minutes(10) : evict_after) {}

// Needs mu_ held. A new entry is idle from now; with a zero idle time it would look long unused
// and could be evicted at once. The reference stays valid while other users are added, until this
// entry is erased.
userEntry& RemoteBackend::entryLocked(int64_t user_id, Time now) {
  auto it = users_.find(user_id);
  if (it != users_.end()) return it->second;
  userEntry e;
  e.id = user_id;
  e.idleSince = now;
  return users_.emplace(user_id, std::move(e)).first->second;
}

// The returned pointer keeps the meter alive after mu_ is released; it is null before attachMeter
// or once the meter is gone.
std::shared_ptr<meter::Meter> RemoteBackend::meterRef() {
  std::lock_guard g(mu_);
  return meter_.lock();
}

// ---- meter::Backend ----

boost::asio::awaitable<Result<records::Plan>> RemoteBackend::UserPlan(Context ctx,
                                                                      int64_t user_id) {
  // Copied out under the lock, because mu_ must not be held across the co_await below.
  bool deleted = false, cached = false;
  cp::PlanSnapshot plan;
  {
    std::lock_guard g(mu_);
    auto it = users_.find(user_id);
    if (it != users_.end()) {
      deleted = it->second.status == "deleted";
      cached = it->second.hasPlan;
      plan = it->second.plan;
    }
  }
  if (deleted) co_return deletedErr(user_id);
  if (cached) co_return plan.StorePlan();
  if (!planGet) co_return Errorf("node: the plan of user {} is not known", user_id);
  auto got = co_await planGet(std::move(ctx), user_id);
  if (!got.ok()) {
    co_return Wrapf(got.error(), "node: the plan of user {} is not available", user_id);
  }
  cp::UserUpdate up = *got;
  // ApplyUserUpdate refuses an ID of 0, so an answer that leaves it out is filed under the user
  // that was asked for.
  if (up.UserID == 0) up.UserID = user_id;
  (void)ApplyUserUpdate(up);
  if (up.Status == "deleted") co_return deletedErr(user_id);
  co_return up.Plan.StorePlan();
}

// Needs mu_ held. Totals count only when they belong to the month asked for; asOf then tells the
// spool which rows they already include. Totals of 100 in and 200 out with 7 and 3 unreported give
// 107 and 203; with totals of another month the result is 7 and 3.
meter::MonthBytes RemoteBackend::usageLocked(const userEntry& e, const std::string& month) {
  meter::MonthBytes mb;
  const std::map<std::string, uint64_t>* as_of = nullptr;
  if (e.totKnown && e.totMonth == month) {
    mb.In = e.totIn;
    mb.Out = e.totOut;
    as_of = &e.asOf;
  }
  auto [in, out] = spool_->Unreported(e.id, month, as_of);
  mb.In += in;
  mb.Out += out;
  return mb;
}

boost::asio::awaitable<Result<meter::MonthBytes>> RemoteBackend::MonthUsage(Context,
                                                                            int64_t user_id,
                                                                            Time at) {
  std::string month = monthText(at);
  meter::MonthBytes mb;
  {
    std::lock_guard g(mu_);
    auto it = users_.find(user_id);
    if (it != users_.end()) {
      mb = usageLocked(it->second, month);
    } else {
      // A user without an entry may still have rows in the spool. The blank entry carries the ID
      // into usageLocked without adding anyone to the map.
      userEntry none;
      none.id = user_id;
      mb = usageLocked(none, month);
    }
  }
  co_return mb;
}

boost::asio::awaitable<Error> RemoteBackend::AddUsage(Context,
                                                      std::vector<records::UsageDay> rows) {
  if (rows.empty()) co_return Error();
  int64_t bytes = 0;
  // Summed here because the rows are moved into the lambda below.
  for (const auto& r : rows) bytes += r.BytesIn + r.BytesOut;
  auto spool = spool_;
  Time at = spoolNow_();
  // Named: g++ 12 destroys a lambda temporary beside a co_await twice.
  auto append = [spool, rows = std::move(rows), at] { return spool->Add(rows, at); };
  Error e = co_await Blocking(std::move(append));
  {
    std::lock_guard g(mu_);
    // Replaced, not added up: a refused batch leaves its own byte count for lostOnExit, and a
    // stored batch sets it back to 0.
    refusedBytes_ = e ? bytes : 0;
  }
  co_return e;
}

int64_t RemoteBackend::QuotaLimit(int64_t user_id, int64_t limit) {
  std::lock_guard g(mu_);
  if (!cut_) return limit;
  auto it = users_.find(user_id);
  if (it == users_.end()) return limit;
  const userEntry& e = it->second;
  // With a share of 5 GB and 60 GB used at the cut, a 100 GB limit becomes 65 GB, while a 62 GB
  // limit stays. A share of 0, or a usage that was not noted, leaves the limit as it is.
  if (e.shareKnown && e.share > 0 && e.cutKnown) return std::min(limit, e.share + e.cutUsage);
  return limit;
}

// ---- updates from the control server ----

bool RemoteBackend::ApplyUserUpdate(const cp::UserUpdate& u) {
  if (u.UserID <= 0) return false;
  Time now = now_();
  std::lock_guard g(mu_);
  auto it = users_.find(u.UserID);
  // Updates may arrive late or twice: with version 9 stored, 7 and 9 are dropped and 10 is taken.
  // A 0 on either side skips the comparison, which is how a new or reset entry accepts its next
  // update.
  if (it != users_.end() && it->second.version != 0 && u.Version != 0 &&
      u.Version <= it->second.version) {
    return false;
  }
  userEntry& e = entryLocked(u.UserID, now);
  std::string status = u.Status.empty() ? "active" : u.Status;
  // A status that is not active counts from the last time it was learned:
  // the admitter trusts it only against credentials issued before then.
  e.negSince = status == "active" ? Time() : now;
  e.status = status;
  // An update without a plan keeps the known one; an entry that has none takes even an empty plan
  // and counts as having one.
  if (!planEmpty(u.Plan) || !e.hasPlan) {
    e.plan = u.Plan;
    e.hasPlan = true;
  }
  e.revokedAt = u.SessionsRevokedAt;
  if (u.Version != 0) e.version = u.Version;
  return true;
}

// Matches by plan ID and returns how many entries changed, so the caller can skip further work at
// 0.
int RemoteBackend::ApplyPlanUpdate(const cp::PlanSnapshot& p) {
  std::lock_guard g(mu_);
  int n = 0;
  for (auto& [id, e] : users_) {
    if (e.hasPlan && e.plan.ID == p.ID) {
      e.plan = p;
      n++;
    }
  }
  return n;
}

// Needs mu_ held. The result holds current-month figures, unreported spool rows included; the
// caller passes it to refresh after unlocking.
std::vector<usageRefresh> RemoteBackend::installTotalsLocked(
    const std::vector<cp::UserTotals>& totals, const std::vector<cp::EpochAck>& acks) {
  std::vector<usageRefresh> out;
  if (totals.empty()) return out;
  std::map<std::string, uint64_t> as_of;
  for (const auto& a : acks) as_of[a.Epoch] = a.AppliedSeq;
  Time now = now_();
  std::string month = monthText(now);
  for (const auto& t : totals) {
    // Version 0 is what a control server that has not loaded its month
    // totals yet says: no figures, not zero usage.
    if (t.UserID <= 0 || t.Version == 0) continue;
    userEntry& e = entryLocked(t.UserID, now);
    // A repeated version is skipped too. After resetVersions the stored one is 0, so the next
    // totals are taken whatever their number.
    if (e.totKnown && e.totVersion != 0 && e.totVersion >= t.Version) continue;
    e.totMonth = t.Month;
    e.totIn = std::max<int64_t>(t.BytesIn, 0);
    e.totOut = std::max<int64_t>(t.BytesOut, 0);
    e.totVersion = t.Version;
    e.totKnown = true;
    e.asOf = as_of;
    e.share = std::max<int64_t>(t.Share, 0);
    e.shareKnown = true;
    // Totals of another month are stored, share included, but must not reach the meter as this
    // month's usage.
    if (t.Month == month) {
      meter::MonthBytes mb = usageLocked(e, month);
      out.push_back({e.id, mb.In, mb.Out});
    }
  }
  return out;
}

void RemoteBackend::refresh(const std::vector<usageRefresh>& r) {
  if (r.empty()) return;
  // meterRef locks mu_ itself, and the mutex is not recursive, so a caller still holding it would
  // deadlock here.
  auto m = meterRef();
  if (!m) return;
  for (const auto& u : r) m->RefreshUsage(u.user, u.in, u.out);
}

void RemoteBackend::InstallTotals(const cp::UsageTotals& t) {
  std::vector<usageRefresh> r;
  {
    std::lock_guard g(mu_);
    r = installTotalsLocked(t.Users.value_or(std::vector<cp::UserTotals>{}),
                            t.AsOf.value_or(std::vector<cp::EpochAck>{}));
  }
  refresh(r);
}

Error RemoteBackend::ApplyAck(const cp::UsageAck& ack) {
  // The spool goes first: if it cannot record the acknowledgement, the totals are not installed
  // and the caller gets the error.
  if (Error e = spool_->Ack(ack.Epoch, ack.AppliedSeq)) return e;
  cp::UsageTotals t;
  t.AsOf = ack.AsOf;
  t.Users = ack.Totals;
  InstallTotals(t);
  return {};
}

// Clears the versions but keeps the figures, which stay in use until the new instance replaces
// them. An empty or unchanged name does nothing, so the order check survives a reconnect to the
// same instance.
void RemoteBackend::resetVersions(const std::string& instance) {
  std::lock_guard g(mu_);
  if (instance.empty() || instance == instance_) return;
  instance_ = instance;
  for (auto& [id, e] : users_) {
    e.version = 0;
    e.totVersion = 0;
  }
}

// ---- admitter ----

userFacts RemoteBackend::facts(int64_t user_id) {
  std::lock_guard g(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return {};
  return {true, it->second.status, it->second.revokedAt,
          it->second.status != "active" ? it->second.negSince : Time()};
}

// The cached plan wins over the one in the claims. The chosen reference may point into the map, so
// it is read with mu_ still held.
bool RemoteBackend::offlineUsageKnown(int64_t user_id, const cp::PlanSnapshot& claims_plan) {
  std::lock_guard g(mu_);
  auto it = users_.find(user_id);
  const cp::PlanSnapshot& plan =
      (it != users_.end() && it->second.hasPlan) ? it->second.plan : claims_plan;
  // An unlimited plan cannot overrun; a limited one needs the month totals
  // (the totals' month is not compared: a month-old total still bounds the
  // account by the share the control server handed out).
  if (plan.BandwidthMonthlyBytes <= 0) return true;
  return it != users_.end() && it->second.totKnown;
}

// Fills in a missing plan and leaves the version alone; a new entry stays at 0, so the first
// update from the control server replaces the claims' plan.
void RemoteBackend::ensureFromClaims(int64_t user_id, const cp::PlanSnapshot& plan) {
  Time now = now_();
  std::lock_guard g(mu_);
  userEntry& e = entryLocked(user_id, now);
  if (!e.hasPlan) {
    e.plan = plan;
    e.hasPlan = true;
  }
}

// ---- remote authority ----

void RemoteBackend::sessionOpened(int64_t user_id) {
  Time now = now_();
  std::lock_guard g(mu_);
  entryLocked(user_id, now).live++;
}

void RemoteBackend::sessionClosed(int64_t user_id) {
  Time now = now_();
  std::lock_guard g(mu_);
  auto it = users_.find(user_id);
  // A close without a counted open is ignored. This happens after restore, which starts the count
  // at 0, and keeps the count from going negative.
  if (it == users_.end() || it->second.live <= 0) return;
  if (--it->second.live == 0) it->second.idleSince = now;
}

// ---- node application ----

void RemoteBackend::attachMeter(std::shared_ptr<meter::Meter> m) {
  std::lock_guard g(mu_);
  meter_ = m;
}

bool RemoteBackend::isCut() {
  std::lock_guard g(mu_);
  return cut_;
}

// Turning on takes three steps: collect the users under the lock, ask the meter without it, then
// set the flag and the noted usage together. Turning off clears both in the first block.
boost::asio::awaitable<void> RemoteBackend::setCut(bool on) {
  std::vector<int64_t> ids;
  std::shared_ptr<meter::Meter> m;
  bool same = false;
  {
    std::lock_guard g(mu_);
    same = cut_ == on;
    m = meter_.lock();
    if (same) {
    } else if (on) {
      for (const auto& [id, e] : users_) {
        if (e.shareKnown) ids.push_back(id);
      }
    } else {
      cut_ = false;
      cutAt_ = Time();
      for (auto& [id, e] : users_) {
        e.cutUsage = 0;
        e.cutKnown = false;
      }
    }
  }
  if (same) co_return;
  if (on) {
    // The meter's month usage includes what it has not flushed yet; it is
    // asked without mu held, since it may call back into this backend.
    std::map<int64_t, int64_t> noted;
    // Without a meter nothing is noted, so QuotaLimit keeps returning the plan limits even in cut
    // mode.
    if (m) {
      for (int64_t id : ids) {
        meter::MonthBytes mb = co_await m->MonthUsage(id);
        noted[id] = mb.In + mb.Out;
      }
    }
    Time now = now_();
    bool raced = false;
    {
      std::lock_guard g(mu_);
      // Another call may have switched cut mode on during the awaits; its figures stand and these
      // are dropped.
      if (cut_) {
        raced = true;
      } else {
        cut_ = true;
        cutAt_ = now;
        for (const auto& [id, used] : noted) {
          auto it = users_.find(id);
          // The user may have been pruned while the meter was asked, and is not created again.
          if (it == users_.end()) continue;
          it->second.cutUsage = used;
          it->second.cutKnown = true;
        }
      }
    }
    if (raced) co_return;
  }
  // Limits change in both directions, so the meter checks again once cut_ is final and mu_ is
  // free.
  if (m) m->RecheckLimits();
}

bool RemoteBackend::evictableLocked(const userEntry& e, Time t) const {
  Time hold;
  {
    Time neg = e.status != "active" ? e.negSince : Time();
    Time later = std::max(neg, e.revokedAt);
    if (!later.IsZero()) hold = later + kUserHold;
  }
  Time tot_hold;
  // offlineUsageKnown needs totals for a limited plan, so these are held for 86,430 s after the
  // user went idle: idle since noon, kept until 12:00:30 the next day.
  if (e.totKnown && e.hasPlan && e.plan.BandwidthMonthlyBytes > 0 && !e.idleSince.IsZero()) {
    tot_hold = e.idleSince + kUserHold;
  }
  if (e.live != 0) return false;
  // Strict: an entry idle for exactly evictAfter_ stays. The holds below end at their exact
  // second.
  if (!(e.idleSince < t - evictAfter_)) return false;
  if (!hold.IsZero() && t < hold) return false;
  if (!tot_hold.IsZero() && t < tot_hold) return false;
  return true;
}

int RemoteBackend::prune() {
  Time now = now_();
  std::lock_guard g(mu_);
  int n = 0;
  for (auto it = users_.begin(); it != users_.end();) {
    if (evictableLocked(it->second, now)) {
      it = users_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  return n;
}

usersState RemoteBackend::state() {
  Time now = now_();
  std::lock_guard g(mu_);
  usersState s;
  s.CPInstance = instance_;
  s.Cut = cut_;
  s.CutAt = cutAt_;
  std::vector<persistedUser> list;
  for (const auto& [id, e] : users_) {  // the map keeps ascending IDs
    // Entries due for eviction are left out, so a restart does not bring them back.
    if (evictableLocked(e, now)) continue;
    persistedUser p;
    p.UserID = e.id;
    p.Status = e.status;
    p.Plan = e.plan;
    p.HasPlan = e.hasPlan;
    p.SessionsRevokedAt = e.revokedAt;
    p.Version = e.version;
    p.Live = e.live > 0;
    p.IdleSince = e.idleSince;
    p.Month = e.totMonth;
    p.BytesIn = e.totIn;
    p.BytesOut = e.totOut;
    p.TotalsVersion = e.totVersion;
    p.TotalsKnown = e.totKnown;
    p.AsOf = e.asOf;
    p.Share = e.share;
    p.ShareKnown = e.shareKnown;
    p.NegativeSince = e.negSince;
    p.CutUsage = e.cutUsage;
    p.CutKnown = e.cutKnown;
    list.push_back(std::move(p));
  }
  if (!list.empty()) s.Users = std::move(list);
  return s;
}

void RemoteBackend::restore(const usersState& s) {
  Time now = now_();
  std::lock_guard g(mu_);
  instance_ = s.CPInstance;
  // The noted usage belongs to one month, so cut mode saved on 15 June is resumed in June but not
  // in July.
  bool cut = s.Cut && !s.CutAt.IsZero() && monthText(s.CutAt) == monthText(now);
  cut_ = cut;
  cutAt_ = cut ? s.CutAt : Time();
  users_.clear();
  for (const auto& p : s.Users.value_or(std::vector<persistedUser>{})) {
    if (p.UserID <= 0) continue;
    userEntry e;
    e.id = p.UserID;
    e.status = p.Status.empty() ? "active" : p.Status;
    e.plan = p.Plan;
    e.hasPlan = p.HasPlan;
    e.revokedAt = p.SessionsRevokedAt;
    e.version = p.Version;
    // Sessions are not restored and live starts at 0. An entry that was live when saved, or has no
    // idle time, becomes idle now and gets its full keeping time.
    e.idleSince = (p.Live || p.IdleSince.IsZero()) ? now : p.IdleSince;
    e.totMonth = p.Month;
    e.totIn = p.BytesIn;
    e.totOut = p.BytesOut;
    e.totVersion = p.TotalsVersion;
    e.totKnown = p.TotalsKnown;
    e.asOf = p.AsOf;
    e.share = p.Share;
    e.shareKnown = p.ShareKnown;
    if (e.status == "active") {
      e.negSince = Time();
    } else {
      e.negSince = p.NegativeSince.IsZero() ? now : p.NegativeSince;
    }
    if (cut) {
      e.cutUsage = p.CutUsage;
      e.cutKnown = p.CutKnown;
    }
    users_[e.id] = std::move(e);
  }
}

int64_t RemoteBackend::lostOnExit() {
  std::lock_guard g(mu_);
  return refusedBytes_;
}

std::optional<userEntry> RemoteBackend::entry(int64_t user_id) {
  std::lock_guard g(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// ---- the executor's user messages ----

void App::applyUserUpdate(const cp::UserUpdate& u) {
  // The cache changes before the meter is told, so a plan it asks for again is the new one. A
  // dropped update leaves the meter and the file alone.
  if (!backend_->ApplyUserUpdate(u)) return;
  meter_->InvalidateUser(u.UserID);
  markDirty("users.json");
}

void App::applyPlanUpdate(const cp::PlanSnapshot& p) {
  if (backend_->ApplyPlanUpdate(p) == 0) return;
  meter_->InvalidatePlan(p.ID);
  markDirty("users.json");
}

void App::applyUsageTotals(const cp::UsageTotals& t) {
  // InstallTotals pushes the new figures to the meter itself, so no invalidation is needed here.
  backend_->InstallTotals(t);
  markDirty("users.json");
}

}  // namespace qv::node
