// The staff operations that build on the account helpers: plans by slug,
// cutting a cloud-linked account's agents off, and staff sign-in links.
#include <fmt/format.h>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/service/service.h"
#include "internal/server/service/staff.h"

namespace qv::service {

namespace {

// A hyphen may stand inside a slug but, by slugEdge, not at its edge.
bool slugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool slugEdge(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Finds the plan for the calls that take a slug. A malformed slug gets the same answer as an
// unknown one and costs no query.
Result<store::Plan> Service::planForIntegration(const Context& ctx, std::string_view slug) {
  std::string s = qv::ToLower(std::string(qv::TrimSpace(slug)));
  // The size test comes first so that s[0] exists when it is read.
  bool ok = s.size() >= 2 && s.size() <= 32 && slugEdge(s[0]) &&
            std::all_of(s.begin(), s.end(), slugChar);
  if (!ok) return NotFound("Plan not found.");
  auto p = Store->GetPlanBySlug(ctx, s);
  if (!p.ok()) return notFoundOr("integration: load plan", p.error(), "Plan not found.");
  return *p;
}

// Works on a copy, so the caller's plan keeps its values and the normalized, stored plan is the
// return value.
Result<store::Plan> Service::IntegrationCreatePlan(const Context& ctx, const store::Plan* plan) {
  if (plan == nullptr) return Validation("Plan details are missing.");
  store::Plan p = *plan;
  // Whatever id or default flag the caller sent is discarded; the default changes through
  // IntegrationSetDefaultPlan instead.
  p.ID = 0;
  p.IsDefault = false;
  // Must run before the slug test, because it also normalizes the plan in place: " Team " becomes
  // "team", which the test below would otherwise refuse.
  QV_RETURN_IF_ERROR(ValidatePlan(&p));
  bool ok = !p.Slug.empty() && p.Slug.size() <= 32 && slugEdge(p.Slug.front()) &&
            slugEdge(p.Slug.back()) && std::all_of(p.Slug.begin(), p.Slug.end(), slugChar);
  if (!ok) {
    return Validation(
        "Slug must be lowercase letters, digits and hyphens, starting and ending with a letter or "
        "digit.");
  }
  // No lookup comes before this: the store itself reports a taken slug. On success p.ID holds the
  // new id, which the cache call below needs.
  if (qv::Error err = Store->CreatePlan(ctx, p)) {
    if (Is(err, store::ErrPlanSlugTaken)) {
      return newErr("taken", fmt::format("A plan with the slug {} already exists.", Quote(p.Slug)),
                    err);
    }
    return internal("integration: create plan", err);
  }
  invalidatePlan(p.ID);
  audit(ctx, 0, "integration.plan_create", p.Slug, planSummary(p));
  log().Info("integration plan created", {{"plan", p.Slug}});
  return p;
}

// Loads the plan, lays the present fields of the patch over a copy, and validates the merged
// result before anything is written.
Result<store::Plan> Service::IntegrationUpdatePlan(const Context& ctx, std::string_view slug,
                                                   const PlanPatch& patch) {
  QV_ASSIGN_OR_RETURN(store::Plan plan, planForIntegration(ctx, slug));
  // The body may repeat the slug in another case or with outer spaces, as " TEAM" for team, but it
  // cannot rename the plan.
  if (patch.Slug && qv::ToLower(std::string(qv::TrimSpace(*patch.Slug))) != plan.Slug) {
    return Validation("The slug in the body must equal the plan in the path.");
  }
  store::Plan p = plan;
  if (patch.Name) p.Name = *patch.Name;
  if (patch.Description) p.Description = *patch.Description;
  if (patch.PriceCents) p.PriceCents = *patch.PriceCents;
  if (patch.Currency) p.Currency = *patch.Currency;
  if (patch.IsPublic) p.IsPublic = *patch.IsPublic;
  if (patch.ShowInterstitial) p.ShowInterstitial = *patch.ShowInterstitial;
  ApplyLimits(p, patch.Limits);
  QV_RETURN_IF_ERROR(ValidatePlan(&p));
  if (qv::Error err = Store->UpdatePlan(ctx, p)) {
    return notFoundOr("integration: update plan", err, "Plan not found.");
  }
  invalidatePlan(p.ID);
  audit(ctx, 0, "integration.plan_update", p.Slug, planSummary(p));
  log().Info("integration plan updated", {{"plan", p.Slug}});
  return p;
}

// Refuses the default plan and plans with accounts, then deletes by the id that was looked up.
qv::Error Service::IntegrationDeletePlan(const Context& ctx, std::string_view slug) {
  QV_ASSIGN_OR_RETURN(store::Plan plan, planForIntegration(ctx, slug));
  if (plan.IsDefault) {
    return Conflict("This is the default plan. Make another plan the default first.");
  }
  // Counting first allows a message with the number of accounts. The store can still answer
  // ErrPlanInUse, for instance when an account joins the plan between the count and the delete.
  auto users = Store->CountUsersOnPlan(ctx, plan.ID);
  if (!users.ok()) return internal("integration: count plan users", users.error());
  if (*users > 0) {
    std::string who =
        *users == 1 ? std::string("1 account is") : fmt::format("{} accounts are", *users);
    return Conflict(fmt::format("{} on this plan. Move them to another plan first.", who));
  }
  if (qv::Error err = Store->DeletePlan(ctx, plan.ID)) {
    if (Is(err, store::ErrPlanInUse)) {
      return newErr("conflict", "This plan is still in use and cannot be deleted.", err);
    }
    if (Is(err, store::ErrNotFound)) return newErr("not_found", "Plan not found.", err);
    return internal("integration: delete plan", err);
  }
  invalidatePlan(plan.ID);
  audit(ctx, 0, "integration.plan_delete", plan.Slug,
        fmt::format("plan {} deleted", Quote(plan.Name)));
  log().Info("integration plan deleted", {{"plan", plan.Slug}});
  return {};
}

Result<store::Plan> Service::IntegrationSetDefaultPlan(const Context& ctx, std::string_view slug) {
  QV_ASSIGN_OR_RETURN(store::Plan plan, planForIntegration(ctx, slug));
  // Setting the current default again writes nothing and leaves no audit row, so repeating the
  // call is harmless.
  if (!plan.IsDefault) {
    if (qv::Error err = Store->SetDefaultPlan(ctx, plan.ID)) {
      return notFoundOr("integration: set default plan", err, "Plan not found.");
    }
    audit(ctx, 0, "integration.plan_default", plan.Slug,
          fmt::format("plan {} is now the default for new accounts", Quote(plan.Name)));
    log().Info("integration default plan set", {{"plan", plan.Slug}});
  }
  // The copy loaded above was read before the change and may still say IsDefault is false, so the
  // answer comes from a new read.
  auto fresh = Store->GetPlan(ctx, plan.ID);
  if (!fresh.ok()) return notFoundOr("integration: reload plan", fresh.error(), "Plan not found.");
  return *fresh;
}

// Cuts the agents of a linked account off without changing the account's status. The arguments are
// checked before the lock is taken.
qv::Error Service::DisconnectExternal(const Context& ctx, std::string_view external_id,
                                      std::string_view reason) {
  QV_RETURN_IF_ERROR(ValidateExternalID(external_id));
  CleanText why = cleanText(reason);
  if (!why.ok) return Validation("The reason contains characters that are not allowed.");
  // The limit is applied to the cleaned text, by runeCount and not by its size in bytes.
  if (runeCount(why.text) > 500) {
    return Validation(fmt::format("The reason must be at most {} characters long.", 500));
  }
  // Held in a named variable to the end of the function, so the lookup and both cuts below run
  // under it.
  auto stripe = lockExternal(external_id);
  QV_ASSIGN_OR_RETURN(store::User user, GetExternalAccount(ctx, external_id));
  // Keys are forgotten before the sessions close, so an agent that reconnects at once does not
  // find its old cached verification.
  forgetKeys(user.ID);
  std::string close_reason = "Disconnected by Quorvane";
  if (!why.text.empty()) close_reason += ": " + why.text;
  int closed = closeAgentSessions(user.ID, close_reason);
  std::string detail = fmt::format("external id {}; cached key verifications dropped; {} closed",
                                   external_id, plural(closed, "agent session"));
  if (!why.text.empty()) detail += "; reason: " + why.text;
  audit(ctx, 0, "integration.account_disconnect", user.Email, detail);
  log().Info("integration account disconnected", {{"user", user.ID},
                                                  {"external_id", std::string(external_id)},
                                                  {"local_agent_sessions_closed", closed}});
  return {};
}

// Redirect and address are validated before the account is looked up, so bad input costs no query.
Result<LoginLinkURL> Service::StaffLoginLink(const Context& ctx, std::string_view email,
                                             std::string_view redirect) {
  QV_ASSIGN_OR_RETURN(std::string to, staffRedirect(redirect));
  QV_ASSIGN_OR_RETURN(std::string addr, NormalizeEmail(email));
  auto user = Store->GetUserByEmail(ctx, addr);
  // An unknown address is let through here on purpose, to get the same refusal below as a customer
  // or a suspended administrator. The answer does not tell which addresses exist.
  if (!user.ok() && !Is(user.error(), store::ErrNotFound)) {
    return internal("staff login link: lookup", user.error());
  }
  // The lookup result must be tested first, since user has no value to read when it failed.
  if (!user.ok() || !user->IsAdmin || user->Status != "active") {
    return Forbidden("That account is not a tunnel staff account.");
  }
  QV_ASSIGN_OR_RETURN(LoginLinkURL link, newLoginLink(ctx, *user, to, true));
  audit(ctx, 0, "integration.staff_login_link", user->Email,
        "one-time staff login link created; redirect " + to);
  log().Info("staff login link created", {{"user", user->ID}});
  return link;
}

// Administrators get a new staff link; other users, and a null user, go to CreateLoginLink, which
// gives its own answer. The rights are read from the user passed in, so the caller should hand
// over a freshly loaded record.
Result<LoginLinkURL> Service::ReissueLoginLink(const Context& ctx, const store::User* user,
                                               std::string_view redirect) {
  if (user == nullptr || !user->IsAdmin) return CreateLoginLink(ctx, user, redirect);
  QV_RETURN_IF_ERROR(requireActive(user));
  QV_ASSIGN_OR_RETURN(std::string to, staffRedirect(redirect));
  return newLoginLink(ctx, *user, to, true);
}

}  // namespace qv::service
