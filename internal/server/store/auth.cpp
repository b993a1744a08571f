// Authtokens, web sessions and password resets. Only digests of the secrets
// reach the database: callers pass the lower-case hex SHA-256 of a token, a
// session cookie or a reset token, never the secret itself.
#include "internal/server/store/store.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// The order here must match the Scan arguments in scanToken, since columns are bound to fields by
// position.
constexpr std::string_view kTokenColumns =
    "id, user_id, name, token_hash, prefix, created_at, last_used_at, revoked_at";

// A template because the list query scans from a row cursor while the look-up by digest scans from
// a single row.
template <class S>
Error scanToken(S& s, AuthToken* t) {
  return mapErr(s.Scan(&t->ID, &t->UserID, &t->Name, &t->TokenHash, &t->Prefix, &t->CreatedAt,
                       &t->LastUsedAt, &t->RevokedAt));
}

}  // namespace

// ---- Authtokens ----

Error Store::CreateAuthToken(const Context& ctx, AuthToken& t) {
  if (t.TokenHash.empty()) return Error::New("store: token hash is required");
  // Times are stored as whole seconds. Truncating them in the caller's object as well makes it
  // equal to what a later read returns.
  t.CreatedAt = isZero(t.CreatedAt) ? nowUTC() : truncate(t.CreatedAt);
  t.LastUsedAt = truncate(t.LastUsedAt);
  t.RevokedAt = truncate(t.RevokedAt);
  auto r = writer().Exec(ctx,
                         "INSERT INTO auth_tokens (user_id, name, token_hash, prefix, created_at, "
                         "last_used_at, revoked_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         {t.UserID, t.Name, t.TokenHash, t.Prefix, unixSeconds(t.CreatedAt),
                          unixOrNull(t.LastUsedAt), unixOrNull(t.RevokedAt)});
  if (!r.ok()) return mapErr(r.error());
  // The id is filled in only after a successful insert, so a failed call leaves the caller's id as
  // it was.
  t.ID = r->LastInsertID;
  return {};
}

Result<std::vector<AuthToken>> Store::ListAuthTokens(const Context& ctx, int64_t user_id) {
  // Created times have one-second resolution, so id breaks ties and puts the newer of two tokens
  // from the same second first.
  auto rows = writer().Query(
      ctx,
      fmt::format("SELECT {} FROM auth_tokens WHERE user_id = ? ORDER BY created_at DESC, id DESC",
                  kTokenColumns),
      {user_id});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<AuthToken> out;
  while (rows->Next()) {
    AuthToken t;
    QV_RETURN_IF_ERROR(scanToken(*rows, &t));
    out.push_back(std::move(t));
  }
  // The loop also ends when stepping fails, so without this check a partial list would pass for a
  // complete one.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

Result<AuthToken> Store::GetAuthTokenByHash(const Context& ctx, std::string_view digest) {
  static const std::string sql =
      fmt::format("SELECT {} FROM auth_tokens WHERE token_hash = ?", kTokenColumns);
  AuthToken t;
  auto row = reader().QueryRow(ctx, sql, {digest});
  QV_RETURN_IF_ERROR(scanToken(row, &t));
  return t;
}

// COALESCE keeps the first revocation time, so revoking twice succeeds and changes nothing.
// Filtering on user_id as well means that a token of another user matches no row and gives
// ErrNotFound, just like an unknown id.
Error Store::RevokeAuthToken(const Context& ctx, int64_t user_id, int64_t token_id) {
  return requireOne(writer().Exec(
      ctx,
      "UPDATE auth_tokens SET revoked_at = COALESCE(revoked_at, ?) WHERE id = ? AND user_id = ?",
      {unixSeconds(now()), token_id, user_id}));
}

Error Store::TouchAuthToken(const Context& ctx, int64_t token_id, Time at) {
  // One per agent admitted with an authtoken: batched, so that a burst of
  // admissions shares its commits.
  return batchedTx(ctx, [&](Tx& tx) {
    // A zero time is bound as NULL and clears the last use. This form overwrites whatever is
    // stored, so it can also move the time back, unlike TouchAuthTokens.
    return requireOne(tx.Exec(ctx, "UPDATE auth_tokens SET last_used_at = ? WHERE id = ?",
                              {unixOrNull(at), token_id}));
  });
}

// Outcomes come at two levels. A token that no longer exists sets only its own entry in each, and
// the loop goes on. A failing statement returns an error from the body and so fails the call. The
// entries in each follow the order of uses.
Error Store::TouchAuthTokens(const Context& ctx, const std::vector<AuthTokenUse>& uses,
                             std::vector<Error>* each) {
  return batchedTx(ctx, [&](Tx& tx) -> Error {
    // A batch that failed as a whole runs this again alone: start afresh.
    each->assign(uses.size(), Error());
    // MAX keeps the later of the stored and the new time: with 110 stored, a use at 105 leaves
    // 110, while a NULL column takes 105. The row counts as changed even when its value stays the
    // same, so an older use still reports success.
    for (std::size_t i = 0; i < uses.size(); ++i) {
      auto r = tx.Exec(ctx,
                       "UPDATE auth_tokens SET last_used_at = MAX(COALESCE(last_used_at, ?1), ?1) "
                       "WHERE id = ?2",
                       {unixOrNull(uses[i].At), uses[i].TokenID});
      if (!r.ok()) return mapErr(r.error());
      (*each)[i] = requireOne(std::move(r));
    }
    return Error();
  });
}

// Revoked tokens keep their rows, so the count has to exclude them by revoked_at.
Result<int64_t> Store::CountActiveAuthTokens(const Context& ctx, int64_t user_id) {
  int64_t n = 0;
  QV_RETURN_IF_ERROR(mapErr(
      writer()
          .QueryRow(ctx,
                    "SELECT COUNT(*) FROM auth_tokens WHERE user_id = ? AND revoked_at IS NULL",
                    {user_id})
          .Scan(&n)));
  return n;
}

// ---- Web sessions ----

Error Store::CreateSession(const Context& ctx, Session& s) {
  // Id and expiry are checked before the caller's session is touched or a statement is run.
  if (s.ID.empty()) return Error::New("store: session id is required");
  if (isZero(s.ExpiresAt)) return Error::New("store: session expiry is required");
  s.CreatedAt = isZero(s.CreatedAt) ? nowUTC() : truncate(s.CreatedAt);
  s.ExpiresAt = truncate(s.ExpiresAt);
  auto r =
      writer().Exec(ctx,
                    "INSERT INTO sessions (id, user_id, csrf_token, created_at, expires_at, ip, "
                    "user_agent) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {s.ID, s.UserID, s.CSRFToken, unixSeconds(s.CreatedAt),
                     unixSeconds(s.ExpiresAt), s.IP, s.UserAgent});
  return r.ok() ? Error() : mapErr(r.error());
}

// An expired session reads exactly like a missing one. The comparison is strict: a session
// expiring at second 100 is returned at 99 and not at 100. DeleteExpiredSessions uses the opposite
// test, so it removes just the rows that this look-up already hides for the same time.
Result<Session> Store::GetSession(const Context& ctx, std::string_view id) {
  Session s;
  auto row = reader().QueryRow(ctx,
                               "SELECT id, user_id, csrf_token, created_at, expires_at, ip, "
                               "user_agent FROM sessions WHERE id = ? AND expires_at > ?",
                               {id, unixSeconds(now())});
  QV_RETURN_IF_ERROR(mapErr(
      row.Scan(&s.ID, &s.UserID, &s.CSRFToken, &s.CreatedAt, &s.ExpiresAt, &s.IP, &s.UserAgent)));
  return s;
}

// Deleting an id that is not there counts as success, so ending a session twice does no harm.
Error Store::DeleteSession(const Context& ctx, std::string_view id) {
  auto r = writer().Exec(ctx, "DELETE FROM sessions WHERE id = ?", {id});
  return r.ok() ? Error() : mapErr(r.error());
}

Error Store::DeleteUserSessions(const Context& ctx, int64_t user_id) {
  auto r = writer().Exec(ctx, "DELETE FROM sessions WHERE user_id = ?", {user_id});
  return r.ok() ? Error() : mapErr(r.error());
}

// Returns how many rows went. The caller supplies the time, which need not be the store's own
// clock.
Result<int64_t> Store::DeleteExpiredSessions(const Context& ctx, Time at) {
  return rowsChanged(
      writer().Exec(ctx, "DELETE FROM sessions WHERE expires_at <= ?", {unixSeconds(at)}));
}

// ---- Password resets ----

Error Store::CreatePasswordReset(const Context& ctx, PasswordReset& r) {
  if (r.TokenHash.empty()) return Error::New("store: reset token hash is required");
  if (isZero(r.ExpiresAt)) return Error::New("store: reset expiry is required");
  // Truncated in the caller's object too, so that it compares equal to the stored row.
  r.ExpiresAt = truncate(r.ExpiresAt);
  r.UsedAt = truncate(r.UsedAt);
  auto res = writer().Exec(
      ctx,
      "INSERT INTO password_resets (token_hash, user_id, expires_at, used_at) VALUES (?, ?, ?, ?)",
      {r.TokenHash, r.UserID, unixSeconds(r.ExpiresAt), unixOrNull(r.UsedAt)});
  return res.ok() ? Error() : mapErr(res.error());
}

// Used and expired resets are returned as well, since the query filters on the digest alone.
// Callers have to check the row with Usable before acting on it.
Result<PasswordReset> Store::GetPasswordReset(const Context& ctx, std::string_view digest) {
  PasswordReset r;
  auto row = writer().QueryRow(
      ctx,
      "SELECT token_hash, user_id, expires_at, used_at FROM password_resets WHERE token_hash = ?",
      {digest});
  QV_RETURN_IF_ERROR(mapErr(row.Scan(&r.TokenHash, &r.UserID, &r.ExpiresAt, &r.UsedAt)));
  return r;
}

// The used_at IS NULL condition makes a reset work once: of two calls for the same digest only one
// changes a row, and the other gets ErrNotFound, the same answer as for an unknown digest. Expiry
// plays no part in the condition.
Error Store::MarkPasswordResetUsed(const Context& ctx, std::string_view digest, Time at) {
  // A zero time stands for the store's current time.
  if (isZero(at)) at = now();
  return requireOne(writer().Exec(
      ctx, "UPDATE password_resets SET used_at = ? WHERE token_hash = ? AND used_at IS NULL",
      {unixSeconds(at), digest}));
}

// Expiry alone decides, used or not, so a used reset stays readable until its expiry has passed.
Result<int64_t> Store::DeleteExpiredPasswordResets(const Context& ctx, Time at) {
  return rowsChanged(
      writer().Exec(ctx, "DELETE FROM password_resets WHERE expires_at <= ?", {unixSeconds(at)}));
}

}  // namespace qv::store
