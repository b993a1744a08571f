// Accounts linked to a customer of the cloud service: upsert, suspend,
// activate and delete through the Integration API, linking by an
// administrator, and one-time login links. Staff accounts are never managed
// here. Changes to one external account hold its stripe for their whole run.
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/http/request.h"
#include "internal/server/auth/auth.h"
#include "internal/server/service/service.h"

namespace qv::service {

// Turns an external account ID into a guarded change on one stored user, and issues and redeems
// short-lived sign-in URLs. The upsert, suspend, activate and delete calls validate their input
// first, then take the lock for the external ID, then look the user up, so that the lookup and the
// write that follows belong to one step. After the write come the audit entry and the log line,
// and for a changed status or a deleted user also the dropping of cached state and open sessions.
// A login link exists in two halves: the store keeps a hash and a redirect, while the URL carries
// the token. Redeeming spends the stored half first and checks the account afterwards.
const qv::Error ErrLoginLinkInvalid = qv::Error::New("login link is invalid, used or expired");

const RE2& planSlugPattern();

namespace {

// Counted in bytes, which equals characters here because ValidateExternalID admits ASCII only.
constexpr std::size_t kMaxExternalID = 128;
// Counted in runes, not bytes, so a reason of 500 two-byte letters still fits.
constexpr std::size_t kMaxReason = 500;
// An upper bound in bytes on what ConsumeLoginLink will hash; longer input is refused before the
// store is asked.
constexpr std::size_t kMaxLinkToken = 256;
constexpr auto kLoginLinkLife = std::chrono::seconds(60);

constexpr std::string_view kAccountNotFound = "Tunnel account not found.";
constexpr std::string_view kStaffRefusal =
    "This tunnel account belongs to staff and cannot be managed through the Integration API.";
constexpr std::string_view kStaffLinkRefusal =
    "Login links cannot be used for staff accounts. Sign in with your password instead.";
constexpr std::string_view kSuspended = "This account has been suspended. Please contact support.";
constexpr std::string_view kBadLoginLink =
    "This sign-in link is invalid or has expired. Please open the tunnel dashboard again from "
    "your Quorvane account.";

// Shared by the three places where an address can turn out to be taken: the lookup before
// creation, the creation itself and a later change of email.
std::string emailTakenMessage(std::string_view email) {
  return "The email address " + std::string(email) +
         " is already used by another Quorvane Tunnels account. Please contact support to "
         "connect it to your Quorvane account.";
}

// Returns the trimmed redirect, or the fallback when nothing is left after trimming; the example
// appears only in the error text. A path must start with one slash: browsers read "//host" and
// "/\host" as another site, so a second slash or backslash is refused. Thus "/dashboard/domains"
// passes, "dashboard" and "//dashboard" do not.
Result<std::string> checkRedirect(std::string_view redirect, std::string_view fallback,
                                  std::string_view example) {
  std::string r(qv::TrimSpace(redirect));
  if (r.empty()) return std::string(fallback);
  // The empty case has already returned, so r[0] exists. The size test before r[1] lets a lone "/"
  // through.
  bool ok = r.size() <= 2048 && r[0] == '/' && !(r.size() > 1 && (r[1] == '/' || r[1] == '\\'));
  // Control characters, line breaks among them, are refused anywhere in the path. The unsigned
  // type matters: bytes of 0x80 and above would be negative in a signed char and fail the test
  // below 0x20.
  for (unsigned char c : r) {
    if (c < 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) {
    return Validation(fmt::format(
        "The redirect must be a path on the tunnel dashboard, such as {}.", example));
  }
  return r;
}

}  // namespace

// Returns an empty error when the ID is acceptable. The ID is taken as it stands, neither trimmed
// nor changed in case, so " a" fails because of its space and "A" and "a" are different accounts.
qv::Error ValidateExternalID(std::string_view id) {
  // "." and ".." consist of allowed characters, so the loop below would pass them; they need this
  // test of their own.
  bool ok = !id.empty() && id.size() <= kMaxExternalID && id != "." && id != "..";
  for (unsigned char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == ':' || c == '@' || c == '-';
    if (!allowed) ok = false;
  }
  if (ok) return {};
  return Validation(fmt::format(
      "The external account ID must be 1 to {} characters of letters, digits and . _ : @ -",
      kMaxExternalID));
}

Result<std::string> loginRedirect(std::string_view redirect) {
  return checkRedirect(redirect, "/dashboard", "/dashboard/domains");
}

Result<std::string> staffRedirect(std::string_view redirect) {
  return checkRedirect(redirect, "/admin", "/admin");
}

// Looks up the account and refuses it when it belongs to staff, which makes this the gate for
// suspend, activate and delete. It takes no lock itself: those three call it with the lock already
// held, and a caller that goes on to write must do the same.
Result<store::User> Service::GetExternalAccount(const Context& ctx, std::string_view external_id) {
  if (qv::Error err = ValidateExternalID(external_id)) return err;
  auto u = Store->GetUserByExternalID(ctx, external_id);
  if (!u.ok()) {
    return notFoundOr("integration: load account", u.error(), std::string(kAccountNotFound));
  }
  if (u->IsAdmin) {
    log().Warn("integration: request for a staff account refused",
               {{"user", u->ID}, {"external_id", external_id}});
    return Forbidden(std::string(kStaffRefusal));
  }
  return u;
}

// Trims and lowercases the slug before the pattern and the store see it, so " Pro " is looked up
// as "pro". An unknown plan is reported as a validation error, not as something not found, because
// the slug is the caller's input.
Result<store::Plan> Service::planBySlug(const Context& ctx, std::string_view slug) const {
  std::string s(qv::TrimSpace(slug));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.empty()) return Validation("A plan is required.");
  if (!RE2::FullMatch(s, planSlugPattern())) return Validation("Unknown plan.");
  auto p = Store->GetPlanBySlug(ctx, s);
  if (!p.ok()) {
    if (Is(p.error(), store::ErrNotFound)) {
      return newErr("validation", fmt::format("Unknown plan {}.", Quote(s)), p.error());
    }
    return internal("integration: load plan", p.error());
  }
  return p;
}

// Used after a write, so that the caller returns what the store now holds instead of the values it
// sent. The op text only labels the error.
Result<store::User> Service::reloadUser(const Context& ctx, std::string_view op,
                                        int64_t user_id) const {
  auto u = Store->GetUser(ctx, user_id);
  if (!u.ok()) return notFoundOr(op, u.error(), std::string(kAccountNotFound));
  return u;
}

// Creates the account when the external ID is unknown, otherwise updates its email and name; the
// flag in the result is true only for a creation. The plan counts only for a new account: for a
// linked one a bad slug still fails the call, but a good one changes nothing.
Result<UpsertResult> Service::UpsertExternalAccount(const Context& ctx,
                                                    std::string_view external_id,
                                                    std::string_view email, std::string_view name,
                                                    std::string_view plan_slug) {
  if (qv::Error err = ValidateExternalID(external_id)) return err;
  auto addr = NormalizeEmail(email);
  if (!addr.ok()) return addr.error();
  // The name is cut to 100 runes before it is validated, so extra length alone does not fail the
  // request.
  auto clean_name = validateName(clipRunes(qv::TrimSpace(name), 100));
  if (!clean_name.ok()) return clean_name.error();
  std::optional<store::Plan> plan;
  if (!qv::TrimSpace(plan_slug).empty()) {
    auto p = planBySlug(ctx, plan_slug);
    if (!p.ok()) return p.error();
    plan = std::move(*p);
  }
  // Must come before the lookup. Otherwise two upserts for the same new ID could both find nothing
  // and both go on to create.
  auto guard = lockExternal(external_id);
  auto linked = Store->GetUserByExternalID(ctx, external_id);
  if (!linked.ok()) {
    // Only a definite "not found" may lead to creation. Treating a failed read the same way would
    // try to create an account that may already exist.
    if (!Is(linked.error(), store::ErrNotFound)) {
      return internal("integration: lookup account", linked.error());
    }
    auto holder = Store->GetUserByEmail(ctx, *addr);
    // An account that merely has the same address is never linked automatically, since that would
    // hand it to whoever controls the external ID. The log says whether the holder is linked or
    // staff; the caller learns only that the address is taken.
    if (holder.ok()) {
      log().Info("integration: account not provisioned: email belongs to another tunnel account",
                 {{"external_id", external_id},
                  {"user", holder->ID},
                  {"linked", !holder->ExternalID.empty()},
                  {"staff", holder->IsAdmin}});
      return newErr("taken", emailTakenMessage(*addr), store::ErrEmailTaken);
    }
    if (!Is(holder.error(), store::ErrNotFound)) {
      return internal("integration: lookup email", holder.error());
    }
    // The pointer refers to the local optional and is used only during the call; null asks for the
    // default plan.
    return createExternal(ctx, external_id, *addr, *clean_name, plan ? &*plan : nullptr);
  }
  if (linked->IsAdmin) {
    log().Warn("integration: upsert for a staff account refused",
               {{"user", linked->ID}, {"external_id", external_id}});
    return Forbidden(std::string(kStaffRefusal));
  }
  auto applied = applyExternalChanges(ctx, *linked, *addr, *clean_name);
  if (!applied.ok()) return applied.error();
  if (!applied->changes.empty()) {
    std::string detail = "external id " + std::string(external_id);
    for (const auto& c : applied->changes) detail += "; " + c;
    audit(ctx, 0, "integration.account_update", applied->user.Email, detail);
    log().Info("integration account updated",
               {{"user", applied->user.ID}, {"external_id", external_id}});
  }
  return UpsertResult{std::move(applied->user), false};
}

// Expects the caller to hold the lock for the external ID and to have validated the arguments. The
// account starts active, with the slug of the chosen plan recorded in PlanAsserted even when it is
// the default.
Result<UpsertResult> Service::createExternal(const Context& ctx, std::string_view external_id,
                                             std::string_view email, std::string_view name,
                                             const store::Plan* plan) {
  store::Plan chosen;
  if (plan != nullptr) {
    chosen = *plan;
  } else {
    auto def = Store->DefaultPlan(ctx);
    if (!def.ok()) return internal("integration: default plan", def.error());
    chosen = std::move(*def);
  }
  // A random password that nobody knows: the account signs in by login links.
  auto hash = auth::HashPassword(names::RandomToken(32).substr(0, 72));
  if (!hash.ok()) return internal("integration: hash password", hash.error());
  store::User u;
  u.Email = std::string(email);
  u.Name = std::string(name);
  u.PasswordHash = *hash;
  u.PlanID = chosen.ID;
  u.Status = "active";
  u.CreatedAt = storeTime(now());
  u.ExternalID = std::string(external_id);
  u.PlanAsserted = chosen.Slug;
  u.PlanAssertedAt = storeTime(now());
  if (qv::Error err = Store->CreateUser(ctx, u)) {
    // Possible despite the caller's lookup: the lock covers the external ID, not the email, so
    // another request can take the address in between.
    if (Is(err, store::ErrEmailTaken)) return newErr("taken", emailTakenMessage(email), err);
    if (Is(err, store::ErrExternalIDTaken)) {
      return newErr("taken", "This external account is already linked to another tunnel account.",
                    err);
    }
    return internal("integration: create account", err);
  }
  audit(ctx, 0, "integration.account_create", u.Email,
        fmt::format("external id {}; plan {}", external_id, chosen.Slug));
  log().Info("integration account created",
             {{"user", u.ID}, {"external_id", external_id}, {"plan", chosen.Slug}});
  // If this read fails, the account exists all the same. A repeated upsert then finds it linked
  // and takes the update path.
  auto fresh = reloadUser(ctx, "integration: reload account", u.ID);
  if (!fresh.ok()) return fresh.error();
  return UpsertResult{std::move(*fresh), true};
}

// Writes only the fields that differ and returns a list of what changed for the audit entry. The
// two writes are separate, email first; when the name write fails, a repeat finds the email
// already equal and writes only the name.
Result<Service::appliedChanges> Service::applyExternalChanges(const Context& ctx,
                                                              const store::User& user,
                                                              std::string_view email,
                                                              std::string_view name) {
  std::vector<std::string> changes;
  if (email != user.Email) {
    if (qv::Error err = Store->SetUserEmail(ctx, user.ID, email)) {
      if (Is(err, store::ErrEmailTaken)) return newErr("taken", emailTakenMessage(email), err);
      return notFoundOr("integration: set email", err, std::string(kAccountNotFound));
    }
    changes.push_back("email " + user.Email + " -> " + std::string(email));
  }
  if (name != user.Name) {
    if (qv::Error err = Store->SetUserName(ctx, user.ID, name)) {
      return notFoundOr("integration: set name", err, std::string(kAccountNotFound));
    }
    changes.emplace_back("name changed");
  }
  // Nothing differed, so the user is returned as passed in, without a reload, and the empty list
  // tells the upsert to write no audit entry.
  if (changes.empty()) return appliedChanges{user, {}};
  auto fresh = reloadUser(ctx, "integration: reload account", user.ID);
  if (!fresh.ok()) return fresh.error();
  return appliedChanges{std::move(*fresh), std::move(changes)};
}

// Checks the reason before taking the lock, and accepts an empty one. The call can be repeated: on
// an account that is not active it stores no status and no audit entry, but still revokes access.
Result<store::User> Service::SuspendExternal(const Context& ctx, std::string_view external_id,
                                             std::string_view reason) {
  if (qv::Error err = ValidateExternalID(external_id)) return err;
  CleanText r = cleanText(reason);
  if (!r.ok) return Validation("The suspension reason contains characters that are not allowed.");
  if (runeCount(r.text) > kMaxReason) {
    return Validation(
        fmt::format("The suspension reason must be at most {} characters long.", kMaxReason));
  }
  auto guard = lockExternal(external_id);
  auto u = GetExternalAccount(ctx, external_id);
  if (!u.ok()) return u.error();
  // Covers any status other than active. The stored status is kept and returned as it is, not
  // overwritten with "suspended".
  if (!u->Active()) {
    // Repeating a suspension ends any session that appeared meanwhile.
    forgetKeys(u->ID);
    revokeAccess(ctx, u->ID, "account suspended");
    return u;
  }
  std::string old_status = u->Status;
  // The status is stored before sessions are closed. In the other order, a session could be opened
  // again while the account still counted as active.
  if (qv::Error err = Store->SetUserStatus(ctx, u->ID, "suspended")) {
    return notFoundOr("integration: suspend", err, std::string(kAccountNotFound));
  }
  invalidateUser(u->ID);
  forgetKeys(u->ID);
  int closed = revokeAccess(ctx, u->ID, "account suspended");
  std::string detail = fmt::format("external id {}; status {} -> suspended; {} closed", external_id,
                                   old_status, plural(closed, "agent session"));
  if (!r.text.empty()) detail += "; reason: " + r.text;
  audit(ctx, 0, "integration.suspend", u->Email, detail);
  // Edge nodes close their sessions in the background: the count is this
  // server's own.
  log().Info(
      "integration account suspended",
      {{"user", u->ID}, {"external_id", external_id}, {"local_agent_sessions_closed", closed}});
  // The copy was read before the write, so its status is set by hand to match the store and save a
  // reload.
  u->Status = "suspended";
  return u;
}

// Restores an account from any inactive status; one that is already active is returned untouched
// and leaves no audit entry. Sessions ended by a suspension are not reopened here.
Result<store::User> Service::ActivateExternal(const Context& ctx, std::string_view external_id) {
  if (qv::Error err = ValidateExternalID(external_id)) return err;
  auto guard = lockExternal(external_id);
  auto u = GetExternalAccount(ctx, external_id);
  if (!u.ok()) return u.error();
  if (u->Active()) return u;
  std::string old_status = u->Status;
  if (qv::Error err = Store->SetUserStatus(ctx, u->ID, "active")) {
    return notFoundOr("integration: activate", err, std::string(kAccountNotFound));
  }
  invalidateUser(u->ID);
  audit(ctx, 0, "integration.activate", u->Email,
        fmt::format("external id {}; status {} -> active", external_id, old_status));
  log().Info("integration account activated", {{"user", u->ID}, {"external_id", external_id}});
  u->Status = "active";
  return u;
}

// Closes sessions both before and after the row is removed. The cluster is told only once the row
// is gone, with a context that ignores cancellation, so a caller who gives up at that point does
// not stop the notice. Its result is ignored because the deletion already stands.
qv::Error Service::DeleteExternal(const Context& ctx, std::string_view external_id) {
  if (qv::Error err = ValidateExternalID(external_id)) return err;
  auto guard = lockExternal(external_id);
  auto u = GetExternalAccount(ctx, external_id);
  if (!u.ok()) return u.error();
  int closed = closeAgentSessions(u->ID, "account deleted");
  forgetKeys(u->ID);
  if (qv::Error err = Store->DeleteUser(ctx, u->ID)) {
    return notFoundOr("integration: delete account", err, std::string(kAccountNotFound));
  }
  (void)cluster().UserDeleted(WithoutCancel(ctx), u->ID);
  // Catches a session opened between the first closing and the deletion. The counts add up: 2
  // before and 1 after are audited as 3.
  closed += closeAgentSessions(u->ID, "account deleted");
  invalidateUser(u->ID);
  // The row is gone by now; the email and ID come from the copy loaded before the deletion.
  audit(ctx, 0, "integration.delete", u->Email,
        fmt::format("external id {}; account deleted; {} closed", external_id,
                    plural(closed, "agent session")));
  log().Info(
      "integration account deleted",
      {{"user", u->ID}, {"external_id", external_id}, {"local_agent_sessions_closed", closed}});
  return {};
}

// A non-empty ID links the account and an empty or blank one unlinks it. Moving an account from
// one customer to another takes two calls, an unlink and then a link, so a link is never replaced
// silently.
qv::Error Service::AdminSetExternalID(const Context& ctx, const store::User* admin,
                                      int64_t user_id, std::string_view external_id) {
  if (qv::Error err = requireAdmin(admin)) return err;
  std::string id(qv::TrimSpace(external_id));
  if (!id.empty()) {
    if (qv::Error err = ValidateExternalID(id)) return err;
  }
  auto target = adminTarget(ctx, user_id);
  if (!target.ok()) return target.error();
  // Also covers unlinking an account that has no link, since both values are then empty.
  if (id == target->ExternalID) return {};
  if (!id.empty()) {
    // Checked only when linking, so a staff account that does carry a link can still be unlinked.
    if (target->IsAdmin) {
      return Validation(
          "Staff accounts cannot be linked to a Quorvane Cloud customer: the platform must never "
          "manage an administrator.");
    }
    if (!target->ExternalID.empty()) {
      return Validation(fmt::format(
          "This account is already linked to Quorvane Cloud customer {}. Unlink it first.",
          Quote(target->ExternalID)));
    }
    // The lock is for the new ID, the one that an upsert for the same customer would take.
    auto guard = lockExternal(id);
    // The account was read before the lock, so it may have been linked since. The store can refuse
    // for that reason too, which is why the message names both causes.
    if (qv::Error err = Store->LinkUserExternalID(ctx, user_id, id)) {
      if (Is(err, store::ErrExternalIDTaken)) {
        return newErr("taken",
                      fmt::format("Quorvane Cloud customer {} is already linked to another tunnel "
                                  "account, or this account was linked meanwhile.",
                                  Quote(id)),
                      err);
      }
      return notFoundOr("admin: link external account", err, "User not found.");
    }
    audit(ctx, admin->ID, "user.link_external", target->Email, "linked to external id " + id);
    log().Info("admin linked platform account",
               {{"admin", admin->ID}, {"user", user_id}, {"external_id", id}});
    return {};
  }
  // Locks the ID being given up, so that the unlink does not run in the middle of a suspend,
  // delete or upsert for it.
  auto guard = lockExternal(target->ExternalID);
  if (qv::Error err = Store->SetUserExternalID(ctx, user_id, "")) {
    return notFoundOr("admin: unlink external account", err, "User not found.");
  }
  audit(ctx, admin->ID, "user.unlink_external", target->Email,
        "unlinked from external id " + target->ExternalID);
  log().Info("admin unlinked platform account",
             {{"admin", admin->ID}, {"user", user_id}, {"external_id", target->ExternalID}});
  return {};
}

// Expects a checked redirect and leaves the checks on the account to the caller. The plain token
// appears only in the returned URL; the store gets its hash, so a stored link cannot be turned
// back into a URL.
Result<LoginLinkURL> Service::newLoginLink(const Context& ctx, const store::User& user,
                                           std::string_view redirect, bool staff) {
  std::string token = names::RandomToken(32);
  // The prefix is added before hashing and so is part of the token. Adding or removing it later
  // gives another hash, and the link is not found.
  if (staff) token = "staff." + token;
  // One reading of the clock serves both times: a link created at 12:00:00 expires at 12:01:00.
  Time created = now();
  store::LoginLink link;
  link.TokenHash = auth::HashToken(token);
  link.UserID = user.ID;
  link.Redirect = std::string(redirect);
  link.CreatedAt = storeTime(created);
  link.ExpiresAt = storeTime(created + kLoginLinkLife);
  if (qv::Error err = Store->CreateLoginLink(ctx, link)) {
    return notFoundOr("create login link", err, std::string(kAccountNotFound));
  }
  return LoginLinkURL{Cfg->DashboardURL("/sso?token=" + platform::http::QueryEscape(token)),
                      link.ExpiresAt};
}

// For ordinary accounts only. The redirect is checked here, while the caller can still correct it,
// and again when the link is used.
Result<LoginLinkURL> Service::CreateLoginLink(const Context& ctx, const store::User* user,
                                              std::string_view redirect) {
  if (qv::Error err = requireActive(user)) return err;
  if (user->IsAdmin) return Forbidden(std::string(kStaffLinkRefusal));
  auto r = loginRedirect(redirect);
  if (!r.ok()) return r.error();
  auto link = newLoginLink(ctx, *user, *r, false);
  if (!link.ok()) return link.error();
  log().Info("login link created", {{"user", user->ID}});
  return link;
}

// Spends the link and returns the user with a redirect to follow. Blank, overlong and unknown
// tokens, and links whose user is gone, get the same refusal, so the answer does not tell which it
// was. Store failures are reported separately as internal errors.
Result<ConsumedLoginLink> Service::ConsumeLoginLink(const Context& ctx, std::string_view token) {
  auto refuse = [] {
    // The user reads the friendly text, while ErrLoginLinkInvalid travels as the cause for code
    // that needs to recognise this case.
    return newErr("unauthorized", std::string(kBadLoginLink), ErrLoginLinkInvalid);
  };
  std::string_view t = qv::TrimSpace(token);
  if (t.empty() || t.size() > kMaxLinkToken) return refuse();
  bool staff = t.starts_with("staff.");
  auto link = Store->ConsumeLoginLink(ctx, auth::HashToken(t), now());
  if (!link.ok()) {
    if (Is(link.error(), store::ErrNotFound)) return refuse();
    return internal("consume login link", link.error());
  }
  // From here on the link is spent, whatever follows.
  auto u = Store->GetUser(ctx, link->UserID);
  if (!u.ok()) {
    if (Is(u.error(), store::ErrNotFound)) return refuse();
    return internal("consume login link: load user", u.error());
  }
  // The account is loaded afresh, so a suspension after the link was made still stops the sign-in.
  if (!u->Active()) return newErr("forbidden", std::string(kSuspended), auth::ErrAccountSuspended);
  std::string redirect;
  if (staff) {
    // The kind of link and the current role must agree. Someone who lost the staff role after the
    // link was made is stopped here, and someone who gained it is stopped in the other branch.
    if (!u->IsAdmin) return Forbidden("That account is not a tunnel staff account.");
    auto r = staffRedirect(link->Redirect);
    // A redirect that fails the check falls back to the start page. An error would leave the user
    // with a spent link and no way in.
    redirect = r.ok() ? *r : "/admin";
    log().Info("staff login link used", {{"user", u->ID}});
  } else {
    if (u->IsAdmin) return Forbidden(std::string(kStaffLinkRefusal));
    auto r = loginRedirect(link->Redirect);
    redirect = r.ok() ? *r : "/dashboard";
    log().Info("login link used", {{"user", u->ID}});
  }
  return ConsumedLoginLink{std::move(*u), std::move(redirect)};
}

}  // namespace qv::service
