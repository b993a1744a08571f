// Accounts: creation, look-ups, listing, single-attribute changes, the plan
// assertions of the outside account platform, deletion and auth facts.
#include "internal/platform/format/text.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// The order is a contract with scanUser, which reads by position. A new column has to go into
// both, and also into the join in GetAuthTokenWithOwner, which spells the list out itself.
constexpr std::string_view kUserColumns =
    "id, email, name, password_hash, plan_id, is_admin, status, created_at, last_login_at, "
    "external_id, sessions_revoked_at, plan_asserted, plan_asserted_at, plan_asserted_version";

// The smaller set for UserAuthFact, in the order scanUserAuthFact reads it.
constexpr std::string_view kFactColumns = "id, plan_id, status, is_admin, sessions_revoked_at";

// A template so that the same code reads a single Row and the current row of a Rows cursor. mapErr
// turns the database error into the store's own, such as ErrNotFound for no row.
template <class S>
Error scanUser(S& s, User* u) {
  // The UnixMilli wrapper marks the version as a count of milliseconds, while the other times in
  // this row are whole seconds. Without it the version would be read in the wrong unit.
  return mapErr(s.Scan(&u->ID, &u->Email, &u->Name, &u->PasswordHash, &u->PlanID, &u->IsAdmin,
                       &u->Status, &u->CreatedAt, &u->LastLoginAt, &u->ExternalID,
                       &u->SessionsRevokedAt, &u->PlanAsserted, &u->PlanAssertedAt,
                       UnixMilli{&u->PlanAssertedVersion}));
}

template <class S>
Error scanUserAuthFact(S& s, UserAuthFact* f) {
  return mapErr(s.Scan(&f->UserID, &f->PlanID, &f->Status, &f->IsAdmin, &f->SessionsRevokedAt));
}

// The comparison is exact, so "Active" and the empty string are refused. CreateUser therefore
// fills in its default before calling this.
Error validStatus(std::string_view status) {
  if (status == "active" || status == "suspended") return {};
  return Errorf("store: invalid user status {}", quoteText(status));
}

// The where text is pasted into the SQL, so it must be fixed text from the code. Values go in
// through args and ? placeholders.
Result<User> getUserWhere(const Context& ctx, Queryer& q, std::string_view where, Args args) {
  User u;
  auto row =
      q.QueryRow(ctx, fmt::format("SELECT {} FROM users WHERE {}", kUserColumns, where), args);
  QV_RETURN_IF_ERROR(scanUser(row, &u));
  return u;
}

// Drops what the millisecond column can't hold: 123456000 ns / 1000000 = 123, times 1000000 =
// 123000000 ns. An absent or zero time passes through unchanged.
std::optional<Time> cutToMilli(const std::optional<Time>& t) {
  if (!t) return t;
  if (isZero(*t)) return t;
  return Time::FromUnix(t->Unix(), t->Nanosecond() / 1000000 * 1000000);
}

}  // namespace

// Normalises u in place before the insert, so that after success u equals what GetUser reads back.
// On failure u may already be changed, but its ID is set only once the row exists.
Error Store::CreateUser(const Context& ctx, User& u) {
  u.Email = normEmail(u.Email);
  if (u.Email.empty()) return Error::New("store: user email is required");
  if (u.Status.empty()) u.Status = "active";
  QV_RETURN_IF_ERROR(validStatus(u.Status));
  // Plan id 0 means the caller chose none. The wrapped error still matches ErrNotFound when no
  // default plan exists, and its text tells that case from an unknown plan id.
  if (u.PlanID == 0) {
    auto p = DefaultPlan(ctx);
    if (!p.ok()) return Wrap(p.error(), "store: default plan");
    u.PlanID = p->ID;
  }
  // Times are cut to whole seconds here and not just in the SQL arguments. Otherwise u would keep
  // a fraction that the stored row lacks.
  u.CreatedAt = isZero(u.CreatedAt) ? nowUTC() : truncate(u.CreatedAt);
  u.LastLoginAt = truncate(u.LastLoginAt);
  u.SessionsRevokedAt = truncate(u.SessionsRevokedAt);
  u.PlanAssertedAt = truncate(u.PlanAssertedAt);
  u.PlanAsserted = normSlug(u.PlanAsserted);
  u.PlanAssertedVersion = cutToMilli(u.PlanAssertedVersion);
  // An empty external id goes in as NULL, so any number of users can lack one although the ids are
  // unique. Taken e-mails, taken external ids and unknown plans are found by the database itself,
  // and mapErr translates them.
  auto r = writer().Exec(
      ctx,
      "INSERT INTO users (email, name, password_hash, plan_id, is_admin, status, created_at, "
      "last_login_at, external_id, sessions_revoked_at, plan_asserted, plan_asserted_at, "
      "plan_asserted_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {u.Email, u.Name, u.PasswordHash, u.PlanID, u.IsAdmin, u.Status, unixSeconds(u.CreatedAt),
       unixOrNull(u.LastLoginAt), nullIfEmpty(u.ExternalID), unixOrNull(u.SessionsRevokedAt),
       u.PlanAsserted, unixOrNull(u.PlanAssertedAt), unixMilliOrNull(u.PlanAssertedVersion)});
  if (!r.ok()) return mapErr(r.error());
  u.ID = r->LastInsertID;
  return {};
}

Result<User> Store::GetUser(const Context& ctx, int64_t id) {
  // Built once: every authentication and admission asks.
  static const std::string sql = fmt::format("SELECT {} FROM users WHERE id = ?", kUserColumns);
  User u;
  auto row = reader().QueryRow(ctx, sql, {id});
  QV_RETURN_IF_ERROR(scanUser(row, &u));
  return u;
}

Result<AuthTokenWithOwner> Store::GetAuthTokenWithOwner(const Context& ctx,
                                                        std::string_view digest) {
  // One statement, one snapshot: the token and the owner it names. A LEFT
  // JOIN, so that a token whose owner row is missing still reads (with
  // Owner.ID 0) and the caller decides.
  static const std::string sql =
      "SELECT t.id, t.user_id, t.name, t.token_hash, t.prefix, t.created_at, t.last_used_at, "
      "t.revoked_at, u.id, u.email, u.name, u.password_hash, u.plan_id, u.is_admin, u.status, "
      "u.created_at, u.last_login_at, u.external_id, u.sessions_revoked_at, u.plan_asserted, "
      "u.plan_asserted_at, u.plan_asserted_version "
      "FROM auth_tokens t LEFT JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?";
  AuthTokenWithOwner out;
  AuthToken& t = out.Token;
  User& u = out.Owner;
  // Asked on every agent connect: the look-ups that a lane took together
  // share one read transaction.
  auto row = sharedReader(ctx).QueryRow(ctx, sql, {digest});
  // Targets follow the SELECT list above by position. That list needs the t. and u. prefixes
  // because both tables have id, name and created_at, so the bare kUserColumns can't be used.
  QV_RETURN_IF_ERROR(mapErr(
      row.Scan(&t.ID, &t.UserID, &t.Name, &t.TokenHash, &t.Prefix, &t.CreatedAt, &t.LastUsedAt,
               &t.RevokedAt, &u.ID, &u.Email, &u.Name, &u.PasswordHash, &u.PlanID, &u.IsAdmin,
               &u.Status, &u.CreatedAt, &u.LastLoginAt, &u.ExternalID, &u.SessionsRevokedAt,
               &u.PlanAsserted, &u.PlanAssertedAt, UnixMilli{&u.PlanAssertedVersion})));
  return out;
}

Result<User> Store::GetUserByEmail(const Context& ctx, std::string_view email) {
  std::string e = normEmail(email);
  return getUserWhere(ctx, reader(), "email = ?", {e});
}

// The id is matched exactly, with no trimming or change of case. Empty is answered at once, since
// users without an external id hold NULL and not an empty string.
Result<User> Store::GetUserByExternalID(const Context& ctx, std::string_view external_id) {
  if (external_id.empty()) return ErrNotFound;
  return getUserWhere(ctx, writer(), "external_id = ?", {external_id});
}

// Searches for a substring of the e-mail or name, or for the whole external id. A search of only
// spaces is trimmed to nothing and lists everyone.
Result<Page<User>> Store::ListUsers(const Context& ctx, std::string_view search, int64_t limit,
                                    int64_t offset) {
  std::string q = std::string(qv::TrimASCIISpace(search));
  std::string like = likeContains(q);
  std::string where;
  if (!q.empty()) {
    where = "WHERE email LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\' OR external_id = ?";
  }
  Page<User> page;
  // Count and page are read in one transaction, so Total and Items describe the same state even
  // when users are added in between.
  Error e = readTx(ctx, [&](Tx& tx) -> Error {
    auto count = fmt::format("SELECT COUNT(*) FROM users {}", where);
    // created_at has whole seconds only, so several users can share it. The id settles such ties
    // and keeps the pages from overlapping.
    auto list =
        fmt::format("SELECT {} FROM users {} ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                    kUserColumns, where);
    int64_t off = offset < 0 ? 0 : offset;
    // The arguments must match the placeholders in where: none without a search, otherwise the
    // pattern twice and the plain text once for the external id.
    Row row = q.empty() ? tx.QueryRow(ctx, count) : tx.QueryRow(ctx, count, {like, like, q});
    QV_RETURN_IF_ERROR(mapErr(row.Scan(&page.Total)));
    auto rows = q.empty() ? tx.Query(ctx, list, {sqlLimit(limit), off})
                          : tx.Query(ctx, list, {like, like, q, sqlLimit(limit), off});
    if (!rows.ok()) return mapErr(rows.error());
    while (rows->Next()) {
      User u;
      QV_RETURN_IF_ERROR(scanUser(*rows, &u));
      page.Items.push_back(std::move(u));
    }
    // Next() returns false at the end and also on a failure, so without this check a broken read
    // would pass for a short list.
    return mapErr(rows->Err());
  });
  if (e) return e;
  return page;
}

Result<int64_t> Store::CountUsers(const Context& ctx) {
  int64_t n = 0;
  QV_RETURN_IF_ERROR(mapErr(reader().QueryRow(ctx, "SELECT COUNT(*) FROM users").Scan(&n)));
  return n;
}

// Replaces name, e-mail, plan, admin flag, status and password hash together. Changes to the login
// time, external id, session revocation or plan assertion in u are not saved. Unlike CreateUser it
// gives an empty status no default and refuses it.
Error Store::UpdateUser(const Context& ctx, User& u) {
  u.Email = normEmail(u.Email);
  if (u.Email.empty()) return Error::New("store: user email is required");
  QV_RETURN_IF_ERROR(validStatus(u.Status));
  // requireOne turns an update that matched no row into ErrNotFound, which is how the setters
  // below report an unknown user without reading first.
  return requireOne(
      writer().Exec(ctx,
                    "UPDATE users SET name = ?, email = ?, plan_id = ?, is_admin = ?, "
                    "status = ?, password_hash = ? WHERE id = ?",
                    {u.Name, u.Email, u.PlanID, u.IsAdmin, u.Status, u.PasswordHash, u.ID}));
}

Error Store::SetUserName(const Context& ctx, int64_t id, std::string_view name) {
  return requireOne(writer().Exec(ctx, "UPDATE users SET name = ? WHERE id = ?", {name, id}));
}

Error Store::SetUserEmail(const Context& ctx, int64_t id, std::string_view email) {
  std::string e = normEmail(email);
  // Tested after normalising, so an address of only spaces is refused too.
  if (e.empty()) return Error::New("store: user email is required");
  return requireOne(writer().Exec(ctx, "UPDATE users SET email = ? WHERE id = ?", {e, id}));
}

// An unknown plan and an unknown user both come back as ErrNotFound, so the result alone doesn't
// tell which was missing.
Error Store::SetUserPlan(const Context& ctx, int64_t id, int64_t plan_id) {
  return requireOne(writer().Exec(ctx, "UPDATE users SET plan_id = ? WHERE id = ?", {plan_id, id}));
}

Error Store::SetUserStatus(const Context& ctx, int64_t id, std::string_view status) {
  QV_RETURN_IF_ERROR(validStatus(status));
  return requireOne(writer().Exec(ctx, "UPDATE users SET status = ? WHERE id = ?", {status, id}));
}

Error Store::SetUserAdmin(const Context& ctx, int64_t id, bool admin) {
  return requireOne(writer().Exec(ctx, "UPDATE users SET is_admin = ? WHERE id = ?", {admin, id}));
}

Error Store::SetUserPassword(const Context& ctx, int64_t id, std::string_view password_hash) {
  return requireOne(
      writer().Exec(ctx, "UPDATE users SET password_hash = ? WHERE id = ?", {password_hash, id}));
}

// A zero time clears the stored login time.
Error Store::TouchUserLogin(const Context& ctx, int64_t id, Time at) {
  return requireOne(
      writer().Exec(ctx, "UPDATE users SET last_login_at = ? WHERE id = ?", {unixOrNull(at), id}));
}

// Overwrites an existing link, and an empty id removes it. Use LinkUserExternalID where a link to
// another id must stand.
Error Store::SetUserExternalID(const Context& ctx, int64_t id, std::string_view external_id) {
  return requireOne(writer().Exec(ctx, "UPDATE users SET external_id = ? WHERE id = ?",
                                  {nullIfEmpty(external_id), id}));
}

// The condition sits in the UPDATE, so no other write can slip in between check and change.
// Repeating the same link succeeds, since the row still matches.
Error Store::LinkUserExternalID(const Context& ctx, int64_t id, std::string_view external_id) {
  if (external_id.empty()) return Error::New("store: external id is required");
  Error e = requireOne(writer().Exec(
      ctx,
      "UPDATE users SET external_id = ? WHERE id = ? AND (external_id IS NULL OR external_id = ?)",
      {external_id, id, external_id}));
  // Success and real errors leave here, including an id already held by another user. Only "no row
  // matched" needs the second look.
  if (!Is(e, ErrNotFound)) return e;
  // Nothing changed: either no such user, or it is linked to another id.
  auto u = GetUser(ctx, id);
  if (!u.ok()) return u.error();
  return ErrExternalIDTaken;
}

// The time only moves forward: an earlier value succeeds but leaves the stored one. COALESCE is
// needed because MAX with a NULL argument would give NULL, and a first revocation would be lost.
Error Store::SetSessionsRevokedAt(const Context& ctx, int64_t id, Time at) {
  if (isZero(at)) at = now();
  return requireOne(writer().Exec(ctx,
                                  "UPDATE users SET sessions_revoked_at = "
                                  "MAX(COALESCE(sessions_revoked_at, 0), ?) WHERE id = ?",
                                  {unixSeconds(at), id}));
}

// Records the plan named by the outside platform and, with switch_plan, also moves the user to
// plan_id. The slug is stored without looking it up, so it may name a plan that isn't in the plans
// table.
Error Store::AssertPlan(const Context& ctx, int64_t user_id, int64_t plan_id, std::string_view slug,
                        Time at, std::optional<Time> version, bool switch_plan) {
  std::string s = normSlug(slug);
  if (s.empty()) return Error::New("store: asserted plan slug is required");
  // Without switch_plan the CASE below ignores plan_id, so 0 is accepted then.
  if (switch_plan && plan_id <= 0) return Error::New("store: plan id is required");
  if (isZero(at)) at = now();
  Value v = unixMilliOrNull(version);
  // A version applies only if it is newer than the stored one. With 250 ms stored, 250 is refused
  // and 251 passes. Without a version the change applies in any case, and COALESCE keeps the
  // stored version for later comparisons. Test and write are one statement, so two competing
  // assertions can't both pass against the same old version.
  auto r = writer().Exec(
      ctx,
      "UPDATE users SET plan_id = CASE WHEN ? THEN ? ELSE plan_id END, plan_asserted = ?, "
      "plan_asserted_at = ?, plan_asserted_version = COALESCE(?, plan_asserted_version) "
      "WHERE id = ? AND (? IS NULL OR plan_asserted_version IS NULL OR plan_asserted_version < ?)",
      {switch_plan, plan_id, s, unixSeconds(at), v, user_id, v, v});
  if (!r.ok()) return mapErr(r.error());
  if (r->RowsAffected > 0) return {};
  // No row changed, so the user is either missing or has an equal or newer version. The read tells
  // them apart.
  auto u = GetUser(ctx, user_id);
  if (!u.ok()) return u.error();
  return ErrStaleUpdate;
}

Error Store::DeleteUser(const Context& ctx, int64_t id) {
  Time now = nowUTC();
  // Reservations go first, while the rows still name their owner, and in the same transaction as
  // the user. If the user doesn't exist, the error from requireOne rolls everything back,
  // including a version number taken for the reservations.
  return inTx(ctx, [&](Tx& tx) -> Error {
    auto del = deleteReservations(ctx, tx, "user_id = ?", {id}, now);
    if (!del.ok()) return del.error();
    return requireOne(tx.Exec(ctx, "DELETE FROM users WHERE id = ?", {id}));
  });
}

// Returns the facts of all users in id order. An error part of the way through discards the rows
// already read, so the caller gets the full list or none.
Result<std::vector<UserAuthFact>> Store::UserAuthFacts(const Context& ctx) {
  auto rows = reader().Query(ctx, fmt::format("SELECT {} FROM users ORDER BY id", kFactColumns));
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<UserAuthFact> out;
  while (rows->Next()) {
    UserAuthFact f;
    QV_RETURN_IF_ERROR(scanUserAuthFact(*rows, &f));
    out.push_back(std::move(f));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// Uses the same columns and scan as UserAuthFacts, so a single fact compares equal to that user's
// entry in the list.
Result<UserAuthFact> Store::GetUserAuthFact(const Context& ctx, int64_t id) {
  UserAuthFact f;
  auto row =
      reader().QueryRow(ctx, fmt::format("SELECT {} FROM users WHERE id = ?", kFactColumns), {id});
  QV_RETURN_IF_ERROR(scanUserAuthFact(row, &f));
  return f;
}

}  // namespace qv::store
