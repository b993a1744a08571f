// Admin operations: plans, statuses, rights and passwords of users, any
// reserved domain, any live tunnel; and the plan validation and summaries
// that the Integration API shares. Every operation requires an active
// administrator and writes an audit entry with the administrator as actor.
#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/server/auth/auth.h"
#include "internal/server/service/service.h"
#include "internal/server/tunnel/errors.h"

namespace qv::service {

namespace {

// Drops the ok flag of cleanText and keeps its text. A caller that must know whether characters
// were refused has to call cleanText itself, as ValidatePlan does for the name.
std::string trimmed(std::string_view s) { return cleanText(s).text; }

// Changes the bytes a to z and nothing else, so the bytes of a multi-byte UTF-8 letter pass
// through unaltered and later fail the A to Z test on the currency.
std::string asciiUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Leaves out 0, O, 1, l and I, which are easily confused when read or typed. That gives 25
// lowercase letters, 24 capitals and 8 digits: 57 characters. randomPassword takes the size from
// here, so a change to the string carries over to its arithmetic.
constexpr std::string_view kPasswordAlphabet =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

// One leading character plus 1 to 31 more gives the 2 to 32 that the error message promises.
// Capitals do not match, so the slug must be lowercased first. The object is built on the first
// call and never freed, so the reference stays valid until the process ends.
const RE2& planSlugPattern() {
  static const RE2* re = new RE2("^[a-z0-9][a-z0-9-]{1,31}$");
  return *re;
}

// Walks the text one code point at a time. A decode length of 0 means malformed input and must end
// the loop, because i would no longer advance. Refused are 0x00-0x1F and 0x7F-0x9F except newline,
// carriage return and tab. Empty text is valid.
bool validMultiline(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = utf8::Decode(s, i, &r);
    if (n == 0) return false;
    bool control = r <= 0x1F || (r >= 0x7F && r <= 0x9F);
    if (control && r != '\n' && r != '\r' && r != '\t') return false;
    i += n;
  }
  return true;
}

// Cleans the fields in place before it checks them, so the caller's plan holds the normalised
// values even when an error comes back. Problems are collected rather than returned at the first
// one, and the result is an empty error when there are none. ID and SortOrder are not examined
// here.
qv::Error ValidatePlan(store::Plan* p) {
  if (p == nullptr) return Validation("Plan details are missing.");
  p->Slug = qv::ToLowerASCII(trimmed(p->Slug));
  p->Name = trimmed(p->Name);
  p->Description = trimmed(p->Description);
  p->Currency = asciiUpper(trimmed(p->Currency));
  // A blank currency becomes USD, while a wrong one is kept and refused below: "us" turns into
  // "US" and fails on its length.
  if (p->Currency.empty()) p->Currency = "USD";

  std::vector<std::string> problems;
  if (!RE2::FullMatch(p->Slug, planSlugPattern())) {
    problems.emplace_back(
        "Slug must be 2-32 characters of lowercase letters, digits and hyphens, starting with a "
        "letter or digit.");
  }
  // A second pass over the already trimmed name, made for the ok flag that trimmed() discards. The
  // branches exclude one another, so a name adds at most one problem. Its length is counted in
  // characters, not bytes: 64 two-byte letters are 128 bytes and still fit.
  CleanText name = cleanText(p->Name);
  if (name.text.empty()) {
    problems.emplace_back("Name is required.");
  } else if (!name.ok) {
    problems.emplace_back("Name contains characters that are not allowed.");
  } else if (runeCount(name.text) > 64) {
    problems.emplace_back(fmt::format("Name must be at most {} characters long.", 64));
  }
  // The description may span lines and may be empty, hence this check instead of the stricter one
  // used for the name.
  if (!validMultiline(p->Description)) {
    problems.emplace_back("Description contains characters that are not allowed.");
  } else if (runeCount(p->Description) > 1000) {
    problems.emplace_back(fmt::format("Description must be at most {} characters long.", 1000));
  }
  // Checks the form alone: three bytes, each from A to Z. Whether such a currency exists is not
  // looked up.
  bool currency_ok = p->Currency.size() == 3 &&
                     std::all_of(p->Currency.begin(), p->Currency.end(),
                                 [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!currency_ok) problems.emplace_back("Currency must be a 3-letter code such as USD.");
  // The order here is the order of the messages. Zero is accepted for every one of these values;
  // the widening to int64_t lets one loop test them all.
  const std::pair<int64_t, const char*> numbers[] = {
      {p->PriceCents, "Price"},
      {p->MaxTunnels, "Max tunnels"},
      {p->MaxTCPTunnels, "Max TCP tunnels"},
      {p->MaxReservedSubdomains, "Max reserved subdomains"},
      {p->MaxReservedTCPPorts, "Max reserved TCP ports"},
      {p->MaxCustomDomains, "Max custom domains"},
      {p->BandwidthMonthlyBytes, "Monthly bandwidth"},
      {p->BandwidthRateBps, "Bandwidth rate"},
      {p->RequestsPerMinute, "Requests per minute"},
      {p->MaxConnsPerTunnel, "Max connections per tunnel"},
  };
  for (const auto& [v, label] : numbers) {
    if (v < 0) problems.push_back(std::string(label) + " must be 0 or more.");
  }
  // An empty error converts to false, which is how callers recognise success.
  if (problems.empty()) return {};
  std::string msg;
  for (const auto& pr : problems) {
    if (!msg.empty()) msg.push_back(' ');
    msg += pr;
  }
  return Validation(std::move(msg));
}

// Gives the audit log a one-line picture of the saved values. The name is quoted so that spaces
// and quotes inside it cannot be taken for the next field. The slug is absent because the audit
// entry carries it as its target, and the description is left out too.
std::string planSummary(const store::Plan& p) {
  return fmt::format(
      "name={} price={} {} tunnels={} tcp={} subdomains={} ports={} domains={} "
      "bandwidth={}B/month rate={}B/s rpm={} conns={} interstitial={} public={} default={} "
      "sort={}",
      Quote(p.Name), p.PriceCents, p.Currency, p.MaxTunnels, p.MaxTCPTunnels,
      p.MaxReservedSubdomains, p.MaxReservedTCPPorts, p.MaxCustomDomains, p.BandwidthMonthlyBytes,
      p.BandwidthRateBps, p.RequestsPerMinute, p.MaxConnsPerTunnel, p.ShowInterstitial, p.IsPublic,
      p.IsDefault, p.SortOrder);
}

// Draws one random byte at a time until n characters are accepted. n must not be negative: the
// cast for reserve would turn it into an enormous size.
Result<std::string> randomPassword(int n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  const unsigned alphabet = static_cast<unsigned>(kPasswordAlphabet.size());  // 57
  // Rejection sampling: bytes at or above the largest multiple of 57 below
  // 256 are drawn again, so every character is equally likely.
  const unsigned limit = 256 - 256 % alphabet;
  while (static_cast<int>(out.size()) < n) {
    unsigned char b;
    // RAND_bytes returns 1 on success. On any other result the byte cannot be relied on, so the
    // whole password is given up.
    if (RAND_bytes(&b, 1) != 1) return qv::Error::New("admin: random source failed");
    // With 57 characters, 256 % 57 is 28 and the limit is 228. Bytes 228 to 255 are redrawn, and
    // each character is then reached by exactly four byte values: 'a' by 0, 57, 114 and 171.
    // Without the redraw the first 28 characters would have a fifth.
    if (b >= limit) continue;
    out.push_back(kPasswordAlphabet[b % alphabet]);
  }
  return out;
}

// Callers run this after requireAdmin, so a caller without rights does not learn which user ids
// exist. The record returned is the state before the change, which the callers use for audit texts
// and for deciding whether anything changed.
Result<store::User> Service::adminTarget(const Context& ctx, int64_t user_id) const {
  auto u = Store->GetUser(ctx, user_id);
  if (!u.ok()) return notFoundOr("admin: load user", u.error(), "User not found.");
  return u;
}

// Serves the event sent after a status change. By then the change is stored, so a failed lookup is
// logged and the event goes out with an empty plan instead of turning the operation into an error.
std::string Service::planSlug(const Context& ctx, int64_t plan_id) const {
  auto p = Store->GetPlan(ctx, plan_id);
  if (!p.ok()) {
    log().Warn("service: load plan slug", {{"plan", plan_id}, {"err", p.error()}});
    return "";
  }
  return p->Slug;
}

// Does nothing without an event sink or for a user with no external id. Status is read from the
// record passed in and not reloaded, so callers must put the new value into their copy first. The
// context is detached so that a cancelled request does not cancel an event about a change already
// stored.
void Service::emit(const Context& ctx, const store::User* user, std::string_view event_type,
                   std::string_view plan_slug) const {
  if (!Events || user == nullptr || user->ExternalID.empty()) return;
  std::map<std::string, std::string> data{{"external_id", user->ExternalID},
                                          {"plan", std::string(plan_slug)},
                                          {"status", user->Status}};
  Events->Emit(WithoutCancel(ctx), *user, event_type, data);
}

// The user is loaded before the plan, so when both ids are unknown the error names the user.
// Setting the plan the user already has is stored and audited again but sends no event.
qv::Error Service::AdminSetUserPlan(const Context& ctx, const store::User* admin, int64_t user_id,
                                    int64_t plan_id) {
  if (qv::Error err = requireAdmin(admin)) return err;
  auto target = adminTarget(ctx, user_id);
  if (!target.ok()) return target.error();
  auto plan = Store->GetPlan(ctx, plan_id);
  if (!plan.ok()) return notFoundOr("admin: load plan", plan.error(), "Plan not found.");
  // The old plan matters for the audit text alone, so failing to load it does not stop the change.
  // Its id stands in for the slug, as in "plan 7 -> gold".
  std::string old_slug;
  if (auto old = Store->GetPlan(ctx, target->PlanID); old.ok()) {
    old_slug = old->Slug;
  } else {
    old_slug = std::to_string(target->PlanID);
  }
  // Both records were found above, but either may be deleted before this write, so not-found is
  // handled once more.
  if (qv::Error err = Store->SetUserPlan(ctx, user_id, plan_id)) {
    return notFoundOr("admin: set user plan", err, "User or plan not found.");
  }
  // Must follow the write. If the cached entry were dropped earlier, a concurrent request could
  // load the old plan into the cache again.
  invalidateUser(user_id);
  audit(ctx, admin->ID, "user.plan", target->Email, fmt::format("plan {} -> {}", old_slug, plan->Slug));
  log().Info("admin changed user plan", {{"admin", admin->ID}, {"user", user_id}, {"plan", plan->Slug}});
  // target still holds the plan id read before the write, which makes it the old value in this
  // comparison.
  if (plan_id != target->PlanID) {
    target->PlanID = plan_id;
    emit(ctx, &*target, "account.plan_changed", plan->Slug);
  }
  return {};
}

// Accepts the status in any letter case and with spaces around it, so " Suspended " works.
// Repeating the current status runs the write, the audit and, for a suspension, the clean-up
// again, but sends no event.
qv::Error Service::AdminSetUserStatus(const Context& ctx, const store::User* admin,
                                      int64_t user_id, std::string_view status) {
  if (qv::Error err = requireAdmin(admin)) return err;
  std::string st = qv::ToLowerASCII(trimmed(status));
  if (st != "active" && st != "suspended") {
    return Validation("Status must be \"active\" or \"suspended\".");
  }
  // Tested on the normalised status, so a different spelling does not slip past. Activating one's
  // own account is allowed.
  if (st == "suspended" && user_id == admin->ID) {
    return Forbidden("You cannot suspend your own account.");
  }
  auto target = adminTarget(ctx, user_id);
  if (!target.ok()) return target.error();
  std::string old_status = target->Status;
  if (qv::Error err = Store->SetUserStatus(ctx, user_id, st)) {
    return notFoundOr("admin: set user status", err, "User not found.");
  }
  invalidateUser(user_id);
  std::string event;
  // The new status is already stored when keys are forgotten and access is revoked. In the
  // opposite order an agent could reconnect while the account still counted as active.
  if (st == "suspended") {
    forgetKeys(user_id);
    int closed = revokeAccess(ctx, user_id, "account suspended");
    audit(ctx, admin->ID, "user.suspend", target->Email,
          fmt::format("status {} -> suspended; {} closed", old_status,
                      plural(closed, "agent session")));
    event = "account.suspended";
  } else {
    audit(ctx, admin->ID, "user.activate", target->Email,
          fmt::format("status {} -> active", old_status));
    event = "account.activated";
  }
  log().Info("admin changed user status", {{"admin", admin->ID}, {"user", user_id}, {"status", st}});
  // emit() repeats the tests on the sink and the external id. Making them here as well avoids a
  // plan lookup when no event would be sent.
  if (st != old_status && Events && !target->ExternalID.empty()) {
    target->Status = st;
    emit(ctx, &*target, event, planSlug(ctx, target->PlanID));
  }
  return {};
}

// Self-removal is refused before the target is loaded, so an administrator cannot give up their
// own rights through this call.
qv::Error Service::AdminSetAdmin(const Context& ctx, const store::User* admin, int64_t user_id,
                                 bool grant) {
  if (qv::Error err = requireAdmin(admin)) return err;
  if (!grant && user_id == admin->ID) {
    return Forbidden("You cannot remove your own administrator rights.");
  }
  auto target = adminTarget(ctx, user_id);
  if (!target.ok()) return target.error();
  // Concerns new grants. Revoking rights from a linked account, or granting them to one that
  // already has them, passes on to the store.
  if (grant && !target->IsAdmin && !target->ExternalID.empty()) {
    return Validation(fmt::format(
        "This account is managed by Quorvane Cloud (customer {}). Unlink it first: administrators "
        "cannot be managed by the platform.",
        Quote(target->ExternalID)));
  }
  if (qv::Error err = Store->SetUserAdmin(ctx, user_id, grant)) {
    return notFoundOr("admin: set admin", err, "User not found.");
  }
  audit(ctx, admin->ID, grant ? "user.grant_admin" : "user.revoke_admin", target->Email,
        grant ? "administrator rights granted" : "administrator rights revoked");
  log().Info("admin changed admin rights",
             {{"admin", admin->ID}, {"user", user_id}, {"is_admin", grant}});
  return {};
}

// The plain password exists in the return value alone: the store receives its hash, and neither
// the audit entry nor the log line contains it. The caller has to show it now, since it cannot be
// read back later.
Result<std::string> Service::AdminResetPassword(const Context& ctx, const store::User* admin,
                                                int64_t user_id) {
  if (qv::Error err = requireAdmin(admin)) return err;
  if (user_id == admin->ID) {
    return Forbidden("You cannot reset your own password here. Change it under Account.");
  }
  auto target = adminTarget(ctx, user_id);
  if (!target.ok()) return target.error();
  // Generating and hashing come before the first write, so a failure in either leaves the old
  // password working.
  auto pw = randomPassword(16);
  if (!pw.ok()) return internal("admin: generate password", pw.error());
  auto hash = auth::HashPassword(*pw);
  if (!hash.ok()) return internal("admin: hash password", hash.error());
  if (qv::Error err = Store->SetUserPassword(ctx, user_id, *hash)) {
    return notFoundOr("admin: set password", err, "User not found.");
  }
  // The password has changed by now, so the clean-up must not stop because the request was
  // cancelled. A failure to delete the sessions is logged, and the administrator still receives
  // the new password.
  Context detached = WithoutCancel(ctx);
  if (qv::Error err = Store->DeleteUserSessions(detached, user_id)) {
    log().Error("service: delete web sessions", {{"user", user_id}, {"err", err}});
  }
  // A reset link requested earlier would otherwise still let its holder replace the password just
  // set.
  invalidatePendingResets(detached, user_id);
  audit(ctx, admin->ID, "user.reset_password", target->Email,
        "temporary password generated; web sessions signed out");
  log().Info("admin reset user password", {{"admin", admin->ID}, {"user", user_id}});
  return pw;
}

// Saves without comparing against a loaded copy, so the last writer wins. An ID of 0 creates the
// plan.
qv::Error Service::AdminSavePlan(const Context& ctx, const store::User* admin, store::Plan* plan) {
  return adminSavePlan(ctx, admin, plan, nullptr);
}

// Needs the copy the editor started from and the ID of a stored plan, because a plan being created
// has nothing to compare with.
qv::Error Service::AdminSavePlanIfUnchanged(const Context& ctx, const store::User* admin,
                                            store::Plan* plan, const store::Plan* loaded) {
  if (loaded == nullptr || plan == nullptr || plan->ID <= 0) {
    return Validation("An existing plan is required.");
  }
  return adminSavePlan(ctx, admin, plan, loaded);
}

// The ID selects the action: 0 creates, a positive one updates, a negative one is not found.
// ValidatePlan has to run before the ID is read because it also rejects a null plan.
qv::Error Service::adminSavePlan(const Context& ctx, const store::User* admin, store::Plan* plan,
                                 const store::Plan* expected) {
  if (qv::Error err = requireAdmin(admin)) return err;
  if (qv::Error err = ValidatePlan(plan)) return err;
  if (plan->ID < 0) return NotFound("Plan not found.");
  // Decided before the store call so that the audit action does not depend on what the ID holds
  // afterwards.
  bool created = plan->ID == 0;
  qv::Error err;
  if (created) {
    err = Store->CreatePlan(ctx, *plan);
  } else if (expected != nullptr) {
    err = Store->UpdatePlanIfUnchanged(ctx, *plan, expected);
  } else {
    err = Store->UpdatePlan(ctx, *plan);
  }
  // Known store errors become a public code and message with the original kept as the cause, so
  // Is() still matches it. Anything else is reported as internal.
  if (err) {
    if (Is(err, store::ErrPlanSlugTaken)) {
      return newErr("taken", fmt::format("A plan with the slug {} already exists.", Quote(plan->Slug)),
                    err);
    }
    if (Is(err, store::ErrNotFound)) return newErr("not_found", "Plan not found.", err);
    if (Is(err, store::ErrStaleUpdate)) {
      return newErr("conflict",
                    "This plan was changed elsewhere after it was loaded. Review the current "
                    "values and save again.",
                    err);
    }
    return internal("admin: save plan", err);
  }
  invalidatePlan(plan->ID);
  audit(ctx, admin->ID, created ? "plan.create" : "plan.update", plan->Slug, planSummary(*plan));
  log().Info("admin saved plan", {{"admin", admin->ID}, {"plan", plan->Slug}, {"created", created}});
  return {};
}

// The plan is read first because its slug and name are needed for the audit entry after it is
// gone. Whether it may be deleted is decided by the store; the code below turns a refusal into a
// useful message.
qv::Error Service::AdminDeletePlan(const Context& ctx, const store::User* admin, int64_t plan_id) {
  if (qv::Error err = requireAdmin(admin)) return err;
  auto plan = Store->GetPlan(ctx, plan_id);
  if (!plan.ok()) return notFoundOr("admin: load plan", plan.error(), "Plan not found.");
  if (qv::Error err = Store->DeletePlan(ctx, plan_id)) {
    if (Is(err, store::ErrPlanInUse)) {
      // Comes before the user count: moving users away would not make the default plan deletable.
      if (plan->IsDefault) {
        return newErr("not_allowed",
                      "The default plan cannot be deleted. Make another plan the default first.", err);
      }
      // Counted after the refusal, so the number may have changed meanwhile. If the count fails or
      // is 0, the general message below is used. One user gives "1 user is", two give "2 users
      // are".
      auto count = Store->CountUsersOnPlan(ctx, plan_id);
      if (count.ok() && *count >= 1) {
        std::string who = *count == 1 ? "1 user is" : fmt::format("{} users are", *count);
        return newErr("not_allowed",
                      fmt::format("{} still on this plan. Move them to another plan first.", who), err);
      }
      return newErr("not_allowed", "This plan is still in use and cannot be deleted.", err);
    }
    if (Is(err, store::ErrNotFound)) return newErr("not_found", "Plan not found.", err);
    return internal("admin: delete plan", err);
  }
  invalidatePlan(plan_id);
  audit(ctx, admin->ID, "plan.delete", plan->Slug, fmt::format("plan {} deleted", Quote(plan->Name)));
  log().Info("admin deleted plan", {{"admin", admin->ID}, {"plan", plan->Slug}});
  return {};
}

qv::Error Service::AdminSetDefaultPlan(const Context& ctx, const store::User* admin,
                                       int64_t plan_id) {
  if (qv::Error err = requireAdmin(admin)) return err;
  auto plan = Store->GetPlan(ctx, plan_id);
  if (!plan.ok()) return notFoundOr("admin: load plan", plan.error(), "Plan not found.");
  if (qv::Error err = Store->SetDefaultPlan(ctx, plan_id)) {
    return notFoundOr("admin: set default plan", err, "Plan not found.");
  }
  audit(ctx, admin->ID, "plan.default", plan->Slug,
        fmt::format("plan {} is now the default for new accounts", Quote(plan->Name)));
  log().Info("admin set default plan", {{"admin", admin->ID}, {"plan", plan->Slug}});
  return {};
}

// Builds the parts shared by the blocking and the asynchronous close. The tunnel id is copied into
// the closures, but admin is captured as a plain pointer and must outlive the closer.
Service::tunnelCloser Service::adminCloser(const Context& ctx, const store::User* admin,
                                           std::string_view tunnel_id) const {
  tunnelCloser c;
  c.id = std::string(tunnel_id);
  c.reason = "closed by an administrator";
  static const std::string refusal = "Tunnel not found. It may already have stopped.";
  // A tunnel absent from the listing is not refused here; detail is left as it was and the close
  // itself reports the error. The description is taken now because a closed tunnel can no longer
  // be listed.
  c.check = [this, admin, id = c.id](std::string* detail) -> qv::Error {
    if (qv::Error err = requireAdmin(admin)) return err;
    if (id.empty()) return NotFound(refusal);
    for (const auto& t : directory().ListTunnels()) {
      if (t.ID == id)
        *detail = fmt::format("{} tunnel {} of {}", t.Proto, t.PublicURL, t.UserEmail);
    }
    return {};
  };
  // Receives the outcome of the close together with the detail gathered by check. A failed close
  // is translated and not audited.
  c.done = [this, ctx, admin, id = c.id](const qv::Error& err,
                                         const std::string& detail) -> qv::Error {
    if (err) {
      if (Is(err, tunnel::ErrTunnelNotFound)) return newErr("not_found", refusal, err);
      return internal("admin: close tunnel", err);
    }
    audit(ctx, admin->ID, "tunnel.close", id, detail);
    log().Info("admin closed tunnel", {{"admin", admin->ID}, {"tunnel", id}});
    return {};
  };
  return c;
}

qv::Error Service::AdminCloseTunnel(const Context& ctx, const store::User* admin,
                                    std::string_view tunnel_id) {
  return closeOne(adminCloser(ctx, admin, tunnel_id));
}

// Takes its arguments by value because a coroutine may outlive the caller's variables. The shared
// pointer stays in the coroutine frame and keeps alive the administrator to whom the closer holds
// a plain pointer.
boost::asio::awaitable<qv::Error> Service::AdminCloseTunnelAsync(
    Context ctx, std::shared_ptr<const store::User> admin, std::string tunnel_id) {
  tunnelCloser c = adminCloser(ctx, admin.get(), tunnel_id);
  qv::Error err = co_await closeOneAsync(std::move(c));
  co_return err;
}

}  // namespace qv::service
