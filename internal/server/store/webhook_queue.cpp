// One-time login links handed out by the cloud service, and the durable
// queue of outbound webhook events. Both are single conditional statements:
// consuming a link and marking an event are atomic without a transaction.
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Bound handed to truncateUTF8 for last_error on both enqueue and failure, so an ASCII error of
// 5000 characters is stored as its first 1024.
constexpr size_t kMaxWebhookError = 1024;

// Both reading queries select this list, and scanWebhook binds it by position. A column added,
// dropped or moved here needs the same change there, or values land in the wrong fields.
constexpr std::string_view kWebhookColumns =
    "id, type, external_id, payload, created_at, attempts, next_attempt_at, delivered_at, "
    "last_error, given_up_at";

Error scanWebhook(Rows& rows, WebhookEvent* e) {
  return rows.Scan(&e->ID, &e->Type, &e->ExternalID, &e->Payload, &e->CreatedAt, &e->Attempts,
                   &e->NextAttemptAt, &e->DeliveredAt, &e->LastError, &e->GivenUpAt);
}

}  // namespace

// ---- Login links ----

Error ClusterQueries::CreateLoginLink(const Context& ctx, LoginLink& l) {
  if (l.TokenHash.empty()) return Error::New("store: login link token hash is required");
  if (isZero(l.ExpiresAt)) return Error::New("store: login link expiry is required");
  // The link is normalised in place, so after the call the caller holds the same times that were
  // written. A zero creation time becomes the current time, while a zero expiry has already been
  // refused above.
  l.CreatedAt = isZero(l.CreatedAt) ? nowUTC() : truncate(l.CreatedAt);
  l.ExpiresAt = truncate(l.ExpiresAt);
  l.UsedAt = truncate(l.UsedAt);
  auto r = writer().Exec(ctx,
                         "INSERT INTO login_links (token_hash, user_id, redirect, created_at, "
                         "expires_at, used_at) VALUES (?, ?, ?, ?, ?, ?)",
                         {l.TokenHash, l.UserID, l.Redirect, unixSeconds(l.CreatedAt),
                          unixSeconds(l.ExpiresAt), unixOrNull(l.UsedAt)});
  return r.ok() ? Error() : mapErr(r.error());
}

Result<LoginLink> ClusterQueries::ConsumeLoginLink(const Context& ctx, std::string_view digest,
                                                   Time at) {
  if (digest.empty()) return ErrNotFound;
  // One value serves as both the mark and the expiry test. A link with expires_at 100 can still be
  // consumed at 99 but not at 100, which is exactly when DeleteExpiredLoginLinks may remove it.
  const int64_t now_s = unixSeconds(isZero(at) ? now() : at);
  LoginLink l;
  // The test (unused, not expired) and the marking are one statement, so of
  // two requests racing with one token exactly one gets the link.
  Error e = writer()
                .QueryRow(ctx,
                          "UPDATE login_links SET used_at = ? WHERE token_hash = ? AND used_at IS "
                          "NULL AND expires_at > ? RETURNING token_hash, user_id, redirect, "
                          "created_at, expires_at, used_at",
                          {now_s, digest, now_s})
                .Scan(&l.TokenHash, &l.UserID, &l.Redirect, &l.CreatedAt, &l.ExpiresAt, &l.UsedAt);
  // An unknown, a used and an expired digest all match no row here, so the caller gets the same
  // error for each and cannot tell them apart.
  if (e) return mapErr(e);
  return l;
}

// The given time is used as it is: unlike in ConsumeLoginLink, a zero time is not replaced by the
// clock.
Result<int64_t> ClusterQueries::DeleteExpiredLoginLinks(const Context& ctx, Time at) {
  return rowsChanged(
      writer().Exec(ctx, "DELETE FROM login_links WHERE expires_at <= ?", {unixSeconds(at)}));
}

// ---- Webhook queue ----

Error ClusterQueries::EnqueueWebhook(const Context& ctx, WebhookEvent& e) {
  // All checks come before the first assignment to e, so a refused event is left as the caller
  // passed it.
  if (e.ID.empty()) return Error::New("store: webhook event id is required");
  if (e.Type.empty()) return Error::New("store: webhook event type is required");
  if (!validJSON(e.Payload)) return Error::New("store: webhook payload must be valid JSON");
  if (e.Attempts < 0) return Error::New("store: webhook attempts must not be negative");
  e.CreatedAt = isZero(e.CreatedAt) ? nowUTC() : truncate(e.CreatedAt);
  // Without a scheduled time the first attempt is due at the creation time, which for a new event
  // means at once.
  e.NextAttemptAt = isZero(e.NextAttemptAt) ? e.CreatedAt : truncate(e.NextAttemptAt);
  e.DeliveredAt = truncate(e.DeliveredAt);
  e.GivenUpAt = truncate(e.GivenUpAt);
  e.LastError = truncateUTF8(e.LastError, kMaxWebhookError);
  // The id decides duplicates: a second insert with a stored id fails even when the first event
  // was already delivered, so enqueuing the same event twice leaves one row.
  auto r = writer().Exec(
      ctx,
      "INSERT INTO webhook_events (id, type, external_id, payload, created_at, attempts, "
      "next_attempt_at, delivered_at, last_error, given_up_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?)",
      {e.ID, e.Type, e.ExternalID, e.Payload, unixSeconds(e.CreatedAt), e.Attempts,
       unixSeconds(e.NextAttemptAt), unixOrNull(e.DeliveredAt), e.LastError,
       unixOrNull(e.GivenUpAt)});
  return r.ok() ? Error() : mapErr(r.error());
}

Result<WebhookEvent> ClusterQueries::GetWebhook(const Context& ctx, std::string_view id) {
  auto rows = writer().Query(
      ctx, fmt::format("SELECT {} FROM webhook_events WHERE id = ?", kWebhookColumns), {id});
  if (!rows.ok()) return mapErr(rows.error());
  // Next returns false both for no row and for a failed read, so Err must be asked before the
  // answer can be ErrNotFound.
  if (!rows->Next()) {
    if (rows->Err()) return mapErr(rows->Err());
    return ErrNotFound;
  }
  WebhookEvent e;
  QV_RETURN_IF_ERROR(mapErr(scanWebhook(*rows, &e)));
  return e;
}

// Lists pending events whose time has come, the bound included, earliest first with ties broken by
// creation time and then id. Reading does not claim an event: it stays due until it is marked
// delivered, given up or moved to a later time.
Result<std::vector<WebhookEvent>> ClusterQueries::DueWebhooks(const Context& ctx, Time at,
                                                              int64_t limit) {
  auto rows = writer().Query(
      ctx,
      fmt::format("SELECT {} FROM webhook_events WHERE delivered_at IS NULL AND given_up_at IS "
                  "NULL AND next_attempt_at <= ? ORDER BY next_attempt_at, created_at, id LIMIT ?",
                  kWebhookColumns),
      {unixSeconds(at), sqlLimit(limit)});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<WebhookEvent> out;
  while (rows->Next()) {
    WebhookEvent e;
    QV_RETURN_IF_ERROR(mapErr(scanWebhook(*rows, &e)));
    out.push_back(std::move(e));
  }
  // A read that breaks off also ends the loop, and then the error is returned instead of a partial
  // list.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// Adds one to the stored attempts in the statement itself. Only delivered_at is tested, so an
// event that was given up can still be marked delivered, but a second delivery mark changes no row
// and is reported as an error.
Error ClusterQueries::MarkWebhookDelivered(const Context& ctx, std::string_view id, Time at) {
  const int64_t now_s = unixSeconds(isZero(at) ? now() : at);
  return requireOne(writer().Exec(ctx,
                                  "UPDATE webhook_events SET delivered_at = ?, attempts = attempts "
                                  "+ 1 WHERE id = ? AND delivered_at IS NULL",
                                  {now_s, id}));
}

// Here attempts is the new total, not an increment. A zero next time is bound as NULL and COALESCE
// then keeps the stored one. The condition on given_up_at means that writing NULL for an event not
// given up can never erase an earlier decision.
Error ClusterQueries::MarkWebhookFailed(const Context& ctx, std::string_view id, int attempts,
                                        Time next, std::string_view error_text, bool give_up) {
  if (attempts < 0) return Error::New("store: webhook attempts must not be negative");
  std::string err_text = truncateUTF8(error_text, kMaxWebhookError);
  return requireOne(writer().Exec(
      ctx,
      "UPDATE webhook_events SET attempts = ?, next_attempt_at = COALESCE(?, next_attempt_at), "
      "last_error = ?, given_up_at = ? WHERE id = ? AND delivered_at IS NULL AND given_up_at IS "
      "NULL",
      {attempts, unixOrNull(next), err_text, give_up ? Value(unixSeconds(nowUTC())) : Value(),
       id}));
}

// Age is counted from creation, not from the end of delivery, and the cutoff itself is excluded.
// Pending events are kept however old they are.
Result<int64_t> ClusterQueries::PruneWebhooks(const Context& ctx, Time cutoff) {
  return rowsChanged(writer().Exec(ctx,
                                   "DELETE FROM webhook_events WHERE created_at < ? AND "
                                   "(delivered_at IS NOT NULL OR given_up_at IS NOT NULL)",
                                   {unixSeconds(cutoff)}));
}

}  // namespace qv::store
