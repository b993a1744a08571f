// The plan pages: the table, the new-plan form (empty or as a copy), the edit
// form guarded against overwriting a change made elsewhere, the default and
// delete buttons.
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/http/form.h"
#include "internal/server/admin/internal.h"

namespace qv::admin {

namespace {

// Serves the administrators' plan pages: listing, creating, copying, editing, choosing the default
// and deleting. Form posts go through parsePlanForm first; any field error shows the form again
// with status 400, and only a clean parse reaches the service that saves. Editing is guarded by a
// revision: fillStored puts a hash of the stored plan into the form, planUpdate compares the
// posted one with a fresh hash, and the save itself can still report a conflict. In both cases the
// form returns with the current values. A handler that has written a response must return at once,
// and the loading helper signals that case with an empty result.
std::string editPath(int64_t id) { return "/admin/plans/" + std::to_string(id) + "/edit"; }

// The first n characters (code points) of s.
std::string firstRunes(std::string_view s, size_t n) {
  // i moves in bytes while k counts characters, so the cut never falls inside a validly encoded
  // character.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t r = 0;
    size_t len = utf8::Decode(s, i, &r);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

store::Plan newPlanDefaults() {
  store::Plan p;
  p.Currency = "USD";
  p.MaxTunnels = 1;
  // Exactly 1 GB in the form's binary unit, so the field shows "1".
  p.BandwidthMonthlyBytes = 1073741824;
  p.ShowInterstitial = true;
  return p;
}

}  // namespace

// Fingerprint of a plan for noticing edits made elsewhere. A field left out of the list can change
// without altering it; CreatedAt is left out, and UpdatedAt counts in whole seconds. The strings
// are quoted so that a bar inside one cannot pass for a separator.
std::string planRevision(const store::Plan& p) {
  std::string text = fmt::format(
      "{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", p.ID, Quote(p.Slug),
      Quote(p.Name), Quote(p.Description), p.PriceCents, Quote(p.Currency), p.MaxTunnels,
      p.MaxTCPTunnels, p.MaxReservedSubdomains, p.MaxReservedTCPPorts, p.MaxCustomDomains,
      p.BandwidthMonthlyBytes, p.BandwidthRateBps, p.RequestsPerMinute, p.MaxConnsPerTunnel,
      p.ShowInterstitial, p.IsDefault, p.IsPublic, p.SortOrder, p.UpdatedAt.Unix());
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  // The first 16 bytes of the digest give 32 hex characters, which is what the form carries.
  return HexEncode(sum, 16);
}

// Returns the first free slug of the form base-copy, base-copy-2 and so on up to 999, or an empty
// string when all are taken. An empty slug then fails the form's own slug check when posted.
std::string copySlug(std::string_view slug, const std::vector<store::Plan>& plans) {
  auto taken = [&](const std::string& s) {
    return std::any_of(plans.begin(), plans.end(), [&](const auto& p) { return p.Slug == s; });
  };
  for (int n = 1; n <= 999; ++n) {
    std::string suffix = n == 1 ? "-copy" : "-copy-" + std::to_string(n);
    std::string base(slug);
    // 32 is the longest slug the form accepts. With a base of 30 characters and "-copy" the base
    // is cut to 27; the longer "-copy-2" would cut it to 25. Starting again from the full slug on
    // each round keeps the cuts from adding up.
    if (base.size() + suffix.size() > 32) {
      base.resize(32 - suffix.size());
      while (!base.empty() && base.back() == '-') base.pop_back();
    }
    std::string candidate = base + suffix;
    if (!taken(candidate)) return candidate;
  }
  return {};
}

int nextSortOrder(const std::vector<store::Plan>& plans) {
  int next = 0;
  for (const auto& p : plans) {
    // Leaves a gap of 10 for later insertions and ends above every order in the list: 10, 20, 30
    // give 40. The >= matters for a plan at 0, which would otherwise share its place with the new
    // one.
    if (p.SortOrder >= next) next = p.SortOrder + 10;
  }
  return next;
}

// Counts users with one query per plan, and the first failure replaces the whole page instead of
// showing a partial table.
void handler::plans(http::ResponseWriter& w, const http::Request& r) {
  auto list = st->ListPlans(r.ctx);
  if (!list.ok()) return fail(w, r, "plans: list", list.error());
  plansView v;
  for (const auto& p : *list) {
    auto n = st->CountUsersOnPlan(r.ctx, p.ID);
    if (!n.ok()) return fail(w, r, "plans: count users", n.error());
    v.Rows.push_back({planViewOf(p), *n});
  }
  render(w, r, 200, "plans.html", "Plans", "admin-plans", tmpl::ToValue(v));
}

// Common end of every form page, for first display and for errors alike. The plan's name in the
// title is the stored one, so an unsaved rename does not show there.
void handler::renderPlanForm(http::ResponseWriter& w, const http::Request& r, int status,
                             planFormView v) {
  v.BaseDomain = cfg->BaseDomain;
  std::string title = "New plan";
  if (!v.IsNew) title = v.Stored ? "Edit " + v.Stored->Name : "Edit plan";
  render(w, r, status, "plan_form.html", std::move(title), "admin-plans", tmpl::ToValue(v));
}

namespace {

// The stored plan's derived fields of the form.
void fillStored(planFormView& v, const store::Plan& p) {
  v.Stored = planViewOf(p);
  v.SavedBandwidthBytes = p.BandwidthMonthlyBytes;
  v.SavedRateBps = p.BandwidthRateBps;
  // planUpdate compares the posted revision with a new hash, so this must be taken from the same
  // plan whose values fill the form.
  v.Rev = planRevision(p);
}

}  // namespace

// Only prepares a form; nothing is stored until it is posted to planCreate.
void handler::planNew(http::ResponseWriter& w, const http::Request& r) {
  auto list = st->ListPlans(r.ctx);
  if (!list.ok()) return fail(w, r, "plan new: list", list.error());
  int sort = nextSortOrder(*list);
  store::Plan p = newPlanDefaults();
  p.SortOrder = sort;
  planFormView v;
  http::QueryValues query = r.Query();
  auto from_id = parseInt(query.Get("from"));
  // A missing, malformed or unknown source id is not an error and leaves the empty form with its
  // defaults.
  if (from_id && *from_id > 0) {
    for (const auto& src : *list) {
      if (src.ID != *from_id) continue;
      p = src;
      // The copy takes over the source's limits and price but not its identity: it gets no ID or
      // timestamps, a free slug, and is neither default nor public until the administrator ticks
      // those boxes.
      p.ID = 0;
      // The prefix takes 8 of the 64 characters the form allows, so a source name longer than 56
      // is cut at the end.
      p.Name = firstRunes("Copy of " + src.Name, 64);
      p.Slug = copySlug(src.Slug, *list);
      p.IsDefault = false;
      p.IsPublic = false;
      p.SortOrder = sort;
      p.CreatedAt = Time{};
      p.UpdatedAt = Time{};
      v.FromName = src.Name;
    }
  }
  v.IsNew = true;
  v.Action = "/admin/plans/new";
  v.V = valuesFromPlan(p);
  renderPlanForm(w, r, 200, std::move(v));
}

void handler::planCreate(http::ResponseWriter& w, const http::Request& r) {
  http::QueryValues form;
  // A body that cannot be read leaves the form empty, and parsePlanForm then reports the missing
  // fields, so the answer is a 400 and nothing is saved.
  if (auto f = r.BodyForm(); f.ok()) form = (*f)->values;
  parsedPlanForm parsed = parsePlanForm(form);
  planFormView v;
  v.IsNew = true;
  v.Action = "/admin/plans/new";
  v.V = parsed.values;
  v.Errors = parsed.errors;
  if (!v.Errors.empty()) {
    v.Error = "Please correct the highlighted fields.";
    return renderPlanForm(w, r, 400, std::move(v));
  }
  store::Plan p = parsed.plan;
  // The ID is not taken from the form; a new plan is saved with 0, while planUpdate sets the
  // stored ID.
  p.ID = 0;
  if (Error e = svc->AdminSavePlan(r.ctx, actor(r), &p)) return planSaveFailed(w, r, e, std::move(v));
  flash(r, "success", fmt::format("Plan {} created.", p.Name));
  redirect(w, r, "/admin/plans");
}

// Loads the plan named in the path with its number of users. An empty result means the response is
// already written, so the caller must return without writing more.
std::optional<handler::loadedPlan> handler::loadPlan(http::ResponseWriter& w,
                                                     const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) {
    notFound(w, r);
    return std::nullopt;
  }
  auto p = st->GetPlan(r.ctx, *id);
  if (!p.ok()) {
    // A plan that does not exist gives the not-found page; other store errors go to the failure
    // page.
    if (Is(p.error(), store::ErrNotFound)) {
      notFound(w, r);
    } else {
      fail(w, r, "plan: load", p.error());
    }
    return std::nullopt;
  }
  auto n = st->CountUsersOnPlan(r.ctx, *id);
  if (!n.ok()) {
    fail(w, r, "plan: count users", n.error());
    return std::nullopt;
  }
  return loadedPlan{std::move(*p), *n};
}

void handler::planEdit(http::ResponseWriter& w, const http::Request& r) {
  auto lp = loadPlan(w, r);
  if (!lp) return;
  planFormView v;
  v.Action = editPath(lp->plan.ID);
  v.V = valuesFromPlan(lp->plan);
  v.Users = lp->users;
  fillStored(v, lp->plan);
  renderPlanForm(w, r, 200, std::move(v));
}

// Throws away the typed values and shows the stored ones with their current revision, so the next
// save is compared against what the administrator now sees. The status is 409.
void handler::renderPlanChanged(http::ResponseWriter& w, const http::Request& r,
                                const store::Plan& p, int64_t users) {
  planFormView v;
  v.Action = editPath(p.ID);
  v.V = valuesFromPlan(p);
  v.Users = users;
  fillStored(v, p);
  v.Error =
      "This plan was changed elsewhere (for example by Quorvane Cloud or another administrator) "
      "after you opened this form. The form now shows the current values: review them, make "
      "your changes again and save.";
  renderPlanForm(w, r, 409, std::move(v));
}

void handler::planSaveFailed(http::ResponseWriter& w, const http::Request& r, const Error& err,
                             planFormView v) {
  std::string msg = service::PublicMessage(err);
  // A "taken" error belongs to the slug and is shown at that field; other messages stand above the
  // form. The typed values stay in place either way.
  if (service::IsCode(err, "taken")) {
    v.Errors["slug"] = msg;
    v.Error = "Please correct the highlighted fields.";
  } else {
    v.Error = msg;
  }
  renderPlanForm(w, r, service::HTTPStatus(err), std::move(v));
}

void handler::planUpdate(http::ResponseWriter& w, const http::Request& r) {
  auto lp = loadPlan(w, r);
  if (!lp) return;
  const store::Plan& stored = lp->plan;
  http::QueryValues form;
  if (auto f = r.BodyForm(); f.ok()) form = (*f)->values;
  parsedPlanForm parsed = parsePlanForm(form);
  // The slug of an existing plan never changes, and the default plan stays
  // the default whatever the form says.
  parsed.values.Slug = stored.Slug;
  // Set in the plan as well as in the displayed values, so neither a save nor a repeated form can
  // carry a different slug. Any error about the posted slug is dropped below because that text is
  // no longer used.
  parsed.plan.Slug = stored.Slug;
  parsed.errors.erase("slug");
  // Clearing the box on the default plan has no effect here, while ticking it on another plan
  // passes through to the save.
  if (stored.IsDefault) {
    parsed.values.IsDefault = true;
    parsed.plan.IsDefault = true;
  }
  // Runs before the field errors are looked at, so a stale form gets the current values rather
  // than corrections to old ones. A missing revision never equals the 32-character hash and is
  // treated as stale.
  if (qv::TrimASCIISpace(form.Get("rev")) != planRevision(stored)) {
    return renderPlanChanged(w, r, stored, lp->users);
  }
  planFormView v;
  v.Action = editPath(stored.ID);
  v.V = parsed.values;
  v.Errors = parsed.errors;
  v.Users = lp->users;
  fillStored(v, stored);
  if (!v.Errors.empty()) {
    v.Error = "Please correct the highlighted fields.";
    return renderPlanForm(w, r, 400, std::move(v));
  }
  store::Plan p = parsed.plan;
  // The parsed plan has neither ID nor creation time, since the form does not post them, so both
  // come from the stored plan.
  p.ID = stored.ID;
  p.CreatedAt = stored.CreatedAt;
  // The revision check above and this save are separate steps, so the plan can change in between.
  // Passing the plan as it was loaded lets the save report that as a conflict.
  if (Error e = svc->AdminSavePlanIfUnchanged(r.ctx, actor(r), &p, &stored)) {
    if (service::IsCode(e, "conflict")) {
      // The copy loaded at the start is outdated after a conflict, so the plan is read again. If
      // it has been deleted meanwhile, loadPlan answers and nothing more is written.
      auto fresh = loadPlan(w, r);
      if (!fresh) return;
      return renderPlanChanged(w, r, fresh->plan, fresh->users);
    }
    return planSaveFailed(w, r, e, std::move(v));
  }
  flash(r, "success",
        fmt::format("Plan {} saved. Bandwidth and throughput limits apply to its users "
                    "immediately; per-tunnel limits apply to tunnels started from now on.",
                    p.Name));
  redirect(w, r, "/admin/plans");
}

void handler::planSetDefault(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  std::string back = safeAdminNext(formValue(r, "next"), "/admin/plans");
  // Success and failure lead to the same redirect; only the flashed message differs.
  if (Error e = svc->AdminSetDefaultPlan(r.ctx, actor(r), *id)) {
    flashErr(r, e);
  } else {
    // Read only for the message, after the change is done, so a failure here costs the name and
    // not the result.
    auto p = st->GetPlan(r.ctx, *id);
    flash(r, "success",
          fmt::format("{} is now the default plan for new sign-ups. Existing users keep their "
                      "plans.",
                      p.ok() ? p->Name : std::string("The plan")));
  }
  redirect(w, r, back);
}

void handler::planDelete(http::ResponseWriter& w, const http::Request& r) {
  auto id = pathID(r, "id");
  if (!id) return notFound(w, r);
  std::string name;
  // Must be read before the deletion, because the success message names a plan that is gone by
  // then. A failed read is ignored and leaves the name empty.
  if (auto p = st->GetPlan(r.ctx, *id); p.ok()) name = p->Name;
  if (Error e = svc->AdminDeletePlan(r.ctx, actor(r), *id)) {
    flashErr(r, e);
    // In these two cases the plan still exists, so the administrator returns to its edit page;
    // other errors lead back to the list.
    if (Is(e, store::ErrPlanInUse) || service::IsCode(e, "not_allowed")) {
      return redirect(w, r, editPath(*id));
    }
    return redirect(w, r, "/admin/plans");
  }
  flash(r, "success", fmt::format("Plan {} deleted.", name));
  redirect(w, r, "/admin/plans");
}

}  // namespace qv::admin
