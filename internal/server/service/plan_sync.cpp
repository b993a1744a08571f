// Plan assertions from the cloud service's billing, applied in the order of
// their versions so that a late or repeated assertion never undoes a newer
// one. The store's conditional update is the final arbiter; the external
// account's stripe serialises assertions within this process.
#include <fmt/format.h>

#include "internal/platform/json/json.h"
#include "internal/server/service/service.h"
#include "internal/server/service/spacing.h"

namespace qv::service {

namespace {

// How far ahead of this server's clock a version may lie, which leaves room for clocks that
// disagree. Exactly five minutes ahead still passes.
constexpr auto kFutureSlack = std::chrono::minutes(5);
constexpr auto kStaleAuditSpacing = std::chrono::hours(1);
constexpr std::size_t kStaleAuditCleanAt = 4096;

// Versions are compared in whole milliseconds, so two times that differ only below that count as
// the same version.
int64_t millis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string String(planSource s) { return s == planSource::verifyKey ? "verify-key" : "api"; }

bool staleVersion(std::optional<Time> asserted, std::optional<Time> stored) {
  if (!asserted || !stored) return false;
  return millis(*stored) >= millis(*asserted);
}

// Starts with its own separator so that it can be appended to an audit text as it is, and vanishes
// when there is no version.
std::string versionDetail(std::optional<Time> version) {
  if (!version) return "";
  return "; plan_updated_at " + json::FormatTime(*version);
}

// A version far in the future, once stored, would make the correct ones that follow look stale
// until the clock caught up with it.
bool Service::futureVersion(std::optional<Time> version) const {
  return version && *version > now() + kFutureSlack;
}

bool Service::allowStaleAudit(int64_t user_id) {
  std::lock_guard lk(staleAuditMu);
  return allowSpaced(staleAudit, user_id, now(), kStaleAuditSpacing, kStaleAuditCleanAt);
}

void Service::staleAssertion(const Context& ctx, const store::User& user, const store::Plan& plan,
                             std::optional<Time> version, planSource source) {
  log().Info("stale plan assertion ignored", {{"user", user.ID},
                                              {"external_id", user.ExternalID},
                                              {"plan", plan.Slug},
                                              {"source", String(source)}});
  // The order matters: an assertion from the API is audited every time and never reaches the
  // spacing check, so it doesn't use up the user's hourly entry. Key verifications can repeat
  // often, hence the limit for them; the log line above is written regardless.
  if (source == planSource::api || allowStaleAudit(user.ID)) {
    std::string stored =
        user.PlanAssertedVersion ? json::FormatTime(*user.PlanAssertedVersion) : "none";
    audit(ctx, 0, "integration.plan_stale", user.Email,
          fmt::format("stale plan assertion ignored; external id {}; plan {}; source {}{}; stored "
                      "version {}",
                      user.ExternalID, plan.Slug, String(source), versionDetail(version), stored));
  }
}

// Expects a user read after the caller took the account's stripe, where it has one, because the
// early decisions rest on that copy. The result holds the account and whether its plan was
// changed.
Result<Service::assertedPlan> Service::assertPlan(const Context& ctx, const store::User& user,
                                                  const store::Plan& plan,
                                                  std::optional<Time> version, planSource source) {
  // Example: billing asserted "pro", an administrator moved the user to "team", and a key check
  // says "pro" again; the user stays on "team". An API assertion skips this branch, so with a
  // newer version it puts "pro" back.
  if (source == planSource::verifyKey && user.PlanAsserted == plan.Slug) {
    // Billing repeats itself: the plan in force stays (an administrator's
    // change since then included); only a newer version is recorded.
    bool newer = version && (!user.PlanAssertedVersion ||
                             millis(*user.PlanAssertedVersion) < millis(*version));
    if (newer) {
      qv::Error err = Store->AssertPlan(ctx, user.ID, plan.ID, plan.Slug, now(), version, false);
      // A stale update means that another write stored an equal or newer version in the meantime.
      // There was no plan to apply here, so nothing is lost by going on.
      if (err && !Is(err, store::ErrStaleUpdate)) {
        return notFoundOr("plan sync: record version", err, "Tunnel account not found.");
      }
    }
    // Returns the account as passed in, not read again, so it doesn't show a version recorded just
    // above.
    return assertedPlan{user, false};
  }
  if (staleVersion(version, user.PlanAssertedVersion)) {
    staleAssertion(ctx, user, plan, version, source);
    return assertedPlan{user, false};
  }
  // The store is called even when the plan stays the same, so that the asserted slug and version
  // are recorded. The flag limits cache invalidation and the audit entry to real changes.
  bool changes = user.PlanID != plan.ID;
  if (qv::Error err = Store->AssertPlan(ctx, user.ID, plan.ID, plan.Slug, now(), version, changes)) {
    if (Is(err, store::ErrStaleUpdate)) {
      // Another writer won between the check above and the update. The account is read again so
      // that the audit entry shows the version that beat this one.
      auto fresh = reloadUser(ctx, "plan assertion: reload account", user.ID);
      if (!fresh.ok()) return fresh.error();
      staleAssertion(ctx, *fresh, plan, version, source);
      return assertedPlan{std::move(*fresh), false};
    }
    return notFoundOr("plan assertion", err, "Tunnel account not found.");
  }
  if (changes) {
    // The passed-in copy predates the update and so still holds the old plan. If no slug is found
    // for it, its number is shown.
    std::string old_slug = planSlug(ctx, user.PlanID);
    if (old_slug.empty()) old_slug = std::to_string(user.PlanID);
    invalidateUser(user.ID);
    audit(ctx, 0, source == planSource::verifyKey ? "integration.plan_sync" : "integration.plan",
          user.Email,
          fmt::format("external id {}; plan {} -> {}; source {}{}", user.ExternalID, old_slug,
                      plan.Slug, String(source), versionDetail(version)));
    log().Info("plan changed by billing", {{"user", user.ID},
                                           {"external_id", user.ExternalID},
                                           {"plan", plan.Slug},
                                           {"source", String(source)}});
  }
  // The update is already stored at this point, so an error from this read doesn't mean that the
  // assertion was not applied.
  auto fresh = reloadUser(ctx, "plan assertion: reload account", user.ID);
  if (!fresh.ok()) return fresh.error();
  return assertedPlan{std::move(*fresh), changes};
}

Result<store::User> Service::SetExternalPlan(const Context& ctx, std::string_view external_id,
                                             std::string_view slug, std::optional<Time> version) {
  if (qv::Error err = ValidateExternalID(external_id)) return err;
  if (futureVersion(version)) {
    log().Warn("PUT /plan refused: plan_updated_at is in the future",
               {{"external_id", external_id}, {"plan_updated_at", json::FormatTime(*version)}});
    return Validation(
        "plan_updated_at is in the future. Send the UTC time billing decided the plan, as RFC "
        "3339 (for example 2026-10-14T09:30:00Z).");
  }
  auto plan = planBySlug(ctx, slug);
  if (!plan.ok()) return plan.error();
  // Held until return. The account is read only after this, so no other assertion for it in this
  // process can slip in between reading its version and updating it.
  auto guard = lockExternal(external_id);
  auto u = GetExternalAccount(ctx, external_id);
  if (!u.ok()) return u.error();
  auto r = assertPlan(ctx, *u, *plan, version, planSource::api);
  if (!r.ok()) return r.error();
  return std::move(r->user);
}

// Works on a best-effort basis: an unusable user, version or plan name is skipped rather than
// reported as an error, and true means that the plan really changed.
Result<bool> Service::SyncVerifiedPlan(const Context& ctx, const store::User* user,
                                       std::string_view slug, std::optional<Time> version) {
  if (user == nullptr || user->ID == 0 || user->IsAdmin) return false;
  if (futureVersion(version)) {
    log().Warn("verify-key plan_updated_at is in the future; ignored",
               {{"user", user->ID},
                {"external_id", user->ExternalID},
                {"plan_updated_at", json::FormatTime(*version)}});
    // Unlike SetExternalPlan, which refuses, this drops only the version. The plan is then treated
    // as an assertion without one, which staleVersion lets through.
    version.reset();
  }
  auto plan = planBySlug(ctx, slug);
  if (!plan.ok()) {
    if (IsCode(plan.error(), "validation")) {
      log().Warn("verify-key asserted an unknown plan; ignored",
                 {{"user", user->ID},
                  {"external_id", user->ExternalID},
                  {"plan", clipRunes(slug, 64)}});
      return false;
    }
    return plan.error();
  }
  // Declared outside the condition so that the lock lasts to the end of the function. A user
  // without an external ID has no stripe to take and relies on the store's conditional update
  // alone.
  std::unique_lock<std::mutex> guard;
  if (!user->ExternalID.empty()) guard = lockExternal(user->ExternalID);
  // The caller's copy may be older than the lock, so the plan, the version and the administrator
  // flag are read again before deciding.
  auto fresh = reloadUser(ctx, "plan sync: load account", user->ID);
  if (!fresh.ok()) return fresh.error();
  if (fresh->IsAdmin) return false;
  auto r = assertPlan(ctx, *fresh, *plan, version, planSource::verifyKey);
  if (!r.ok()) return r.error();
  return r->changed;
}

}  // namespace qv::service
