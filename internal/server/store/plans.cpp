// Plans: the catalogue of limits that every account is on, its built-in
// plans and the seeding step of Open.
#include "internal/platform/format/text.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Scan fills its destinations by position, so this order must match the pointer list in scanPlan.
// A column added here needs its field at the same place there, or values land in the wrong fields.
constexpr std::string_view kPlanColumns =
    "id, slug, name, description, price_cents, currency, max_tunnels, max_tcp_tunnels, "
    "max_reserved_subdomains, max_reserved_tcp_ports, max_custom_domains, "
    "bandwidth_monthly_bytes, bandwidth_rate_bps, requests_per_minute, max_conns_per_tunnel, "
    "show_interstitial, is_default, is_public, sort_order, created_at, updated_at";

// A template so that one body reads both the current row of a Rows loop in queryPlans and the
// single Row of the lookups. For a lookup that matched nothing, the mapped error is ErrNotFound.
template <class S>
Error scanPlan(S& s, Plan* p) {
  return mapErr(s.Scan(&p->ID, &p->Slug, &p->Name, &p->Description, &p->PriceCents, &p->Currency,
                       &p->MaxTunnels, &p->MaxTCPTunnels, &p->MaxReservedSubdomains,
                       &p->MaxReservedTCPPorts, &p->MaxCustomDomains, &p->BandwidthMonthlyBytes,
                       &p->BandwidthRateBps, &p->RequestsPerMinute, &p->MaxConnsPerTunnel,
                       &p->ShowInterstitial, &p->IsDefault, &p->IsPublic, &p->SortOrder,
                       &p->CreatedAt, &p->UpdatedAt));
}

// Changes the bytes a to z only, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through as they are.
std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

// Edits the caller's plan before it checks it, so a refused plan comes back trimmed too. The slug
// is checked before the name, so a plan with neither gets the slug message. CreatePlan and
// updatePlan run this before they open a transaction.
Error normalizePlan(Plan& p) {
  p.Slug = normSlug(p.Slug);
  p.Name = std::string(qv::TrimASCIISpace(p.Name));
  // Trimmed first, then raised: " eur " becomes "EUR", and a currency of spaces alone becomes
  // empty and takes the default on the next line.
  p.Currency = upperASCII(std::string(qv::TrimASCIISpace(p.Currency)));
  if (p.Currency.empty()) p.Currency = "USD";
  if (p.Slug.empty()) return Error::New("store: plan slug is required");
  if (p.Name.empty()) return Error::New("store: plan name is required");
  return {};
}

// Expects a normalised plan with both times set. It writes is_default as given, so the caller must
// clear the flag elsewhere in the same transaction. The ID is set only when the insert succeeded.
Error insertPlan(const Context& ctx, Tx& tx, Plan& p) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO plans (slug, name, description, price_cents, currency, "
                   "max_tunnels, max_tcp_tunnels, max_reserved_subdomains, "
                   "max_reserved_tcp_ports, max_custom_domains, bandwidth_monthly_bytes, "
                   "bandwidth_rate_bps, requests_per_minute, max_conns_per_tunnel, "
                   "show_interstitial, is_default, is_public, sort_order, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {p.Slug,
                    p.Name,
                    p.Description,
                    p.PriceCents,
                    p.Currency,
                    p.MaxTunnels,
                    p.MaxTCPTunnels,
                    p.MaxReservedSubdomains,
                    p.MaxReservedTCPPorts,
                    p.MaxCustomDomains,
                    p.BandwidthMonthlyBytes,
                    p.BandwidthRateBps,
                    p.RequestsPerMinute,
                    p.MaxConnsPerTunnel,
                    p.ShowInterstitial,
                    p.IsDefault,
                    p.IsPublic,
                    p.SortOrder,
                    unixSeconds(p.CreatedAt),
                    unixSeconds(p.UpdatedAt)});
  if (!r.ok()) return mapErr(r.error());
  p.ID = r->LastInsertID;
  return {};
}

// Takes the default flag from every plan but keep. CreatePlan passes 0 because its row has no id
// yet. It leaves updated_at alone, yet samePlanRow still notices the change, as it compares the
// flag itself.
Error clearDefault(const Context& ctx, Tx& tx, int64_t keep) {
  auto r = tx.Exec(ctx, "UPDATE plans SET is_default = 0 WHERE is_default = 1 AND id <> ?", {keep});
  return r.ok() ? Error() : mapErr(r.error());
}

// Compares every field except created_at, and updated_at only in whole seconds, the unit in which
// the table holds it. Two edits within one second are still told apart when another field differs.
bool samePlanRow(const Plan& a, const Plan& b) {
  Plan x = a, y = b;
  x.CreatedAt = y.CreatedAt = Time{};
  x.UpdatedAt = y.UpdatedAt = Time{};
  return x == y && unixSeconds(a.UpdatedAt) == unixSeconds(b.UpdatedAt);
}

}  // namespace

// Used both when a plan is written and when it is looked up, so "  PRO " and "pro" name the same
// plan. Changing it would leave stored slugs that lookups no longer match.
std::string normSlug(std::string_view s) { return normEmail(s); }

// The counts and the writes share one transaction, so a failure halfway leaves no partial
// catalogue. Built-in plans go only into an empty table: one that was deleted does not return
// while another plan remains.
Error seed(StoreCore& s) {
  Context ctx;
  Error err = s.inTx(ctx, [&](Tx& tx) -> Error {
    int64_t n = 0;
    if (Error e = tx.QueryRow(ctx, "SELECT COUNT(*) FROM plans").Scan(&n)) return e;
    if (n == 0) {
      Time now = s.nowUTC();
      for (Plan& p : DefaultPlans()) {
        p.CreatedAt = p.UpdatedAt = now;
        if (Error e = insertPlan(ctx, tx, p)) return Wrapf(e, "seed plan {}", quoteText(p.Slug));
      }
      return {};
    }
    int64_t defaults = 0;
    if (Error e =
            tx.QueryRow(ctx, "SELECT COUNT(*) FROM plans WHERE is_default = 1").Scan(&defaults)) {
      return e;
    }
    if (defaults > 0) return {};
    // Reached only when plans exist but none is the default. Public plans come first, then the
    // lowest sort_order, then the lowest id. With a private plan at 1 and public ones at 10 and
    // 20, the plan at 10 gets the flag.
    auto r = tx.Exec(ctx,
                     "UPDATE plans SET is_default = 1 WHERE id = (SELECT id FROM plans ORDER BY "
                     "is_public DESC, sort_order, id LIMIT 1)");
    return r.ok() ? Error() : r.error();
  });
  return Wrap(err, "store: seed");
}

// The where text is pasted into the statement, so it must be fixed SQL with its values passed in
// args. The id in the ordering gives plans with equal sort_order a stable order.
Result<std::vector<Plan>> Store::queryPlans(const Context& ctx, std::string_view where, Args args) {
  std::string sql =
      fmt::format("SELECT {} FROM plans {} ORDER BY sort_order, id", kPlanColumns, where);
  auto rows = writer().Query(ctx, sql, args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<Plan> out;
  while (rows->Next()) {
    Plan p;
    QV_RETURN_IF_ERROR(scanPlan(*rows, &p));
    out.push_back(std::move(p));
  }
  // Next also returns false when reading fails. Without this check a list cut short would be
  // returned as complete.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

Result<std::vector<Plan>> Store::ListPlans(const Context& ctx) { return queryPlans(ctx, "", {}); }

Result<std::vector<Plan>> Store::ListPublicPlans(const Context& ctx) {
  return queryPlans(ctx, "WHERE is_public = 1", {});
}

Result<Plan> Store::GetPlan(const Context& ctx, int64_t id) {
  Plan p;
  auto row =
      reader().QueryRow(ctx, fmt::format("SELECT {} FROM plans WHERE id = ?", kPlanColumns), {id});
  QV_RETURN_IF_ERROR(scanPlan(row, &p));
  return p;
}

Result<Plan> Store::GetPlanBySlug(const Context& ctx, std::string_view slug) {
  Plan p;
  std::string s = normSlug(slug);
  auto row =
      writer().QueryRow(ctx, fmt::format("SELECT {} FROM plans WHERE slug = ?", kPlanColumns), {s});
  QV_RETURN_IF_ERROR(scanPlan(row, &p));
  return p;
}

// The order by id makes the answer definite even if several rows carry the flag. With no flagged
// row it fails as any lookup without a match does.
Result<Plan> Store::DefaultPlan(const Context& ctx) {
  Plan p;
  auto row = writer().QueryRow(
      ctx,
      fmt::format("SELECT {} FROM plans WHERE is_default = 1 ORDER BY id LIMIT 1", kPlanColumns));
  QV_RETURN_IF_ERROR(scanPlan(row, &p));
  return p;
}

// The insert works on a copy, so the caller's ID is set only after the transaction succeeded. The
// normalised fields and the times are already in the caller's plan by then, even if the insert
// fails.
Error Store::CreatePlan(const Context& ctx, Plan& p) {
  QV_RETURN_IF_ERROR(normalizePlan(p));
  p.CreatedAt = p.UpdatedAt = nowUTC();
  Plan rec = p;
  Error e = inTx(ctx, [&](Tx& tx) -> Error {
    // Clearing and inserting in one transaction means that a failed insert, such as a taken slug,
    // also gives the old default its flag back.
    if (rec.IsDefault) QV_RETURN_IF_ERROR(clearDefault(ctx, tx, 0));
    return insertPlan(ctx, tx, rec);
  });
  if (!e) p.ID = rec.ID;
  return e;
}

Error Store::UpdatePlan(const Context& ctx, Plan& p) { return updatePlan(ctx, p, nullptr); }

Error Store::UpdatePlanIfUnchanged(const Context& ctx, Plan& p, const Plan* expected) {
  // updatePlan reads a null expected as "do not compare", so null is refused here rather than
  // turned into an unconditional write.
  if (!expected) return Error::New("store: expected plan is required");
  return updatePlan(ctx, p, expected);
}

Error Store::updatePlan(const Context& ctx, Plan& p, const Plan* expected) {
  QV_RETURN_IF_ERROR(normalizePlan(p));
  Time now = nowUTC();
  Plan stored;
  bool is_default = false;
  Error e = inTx(ctx, [&](Tx& tx) -> Error {
    auto row =
        tx.QueryRow(ctx, fmt::format("SELECT {} FROM plans WHERE id = ?", kPlanColumns), {p.ID});
    // Read inside the transaction, so that the comparison and the write concern the same state of
    // the row. A missing plan ends here with ErrNotFound.
    QV_RETURN_IF_ERROR(scanPlan(row, &stored));
    if (expected && (expected->ID != p.ID || !samePlanRow(stored, *expected))) {
      return ErrStaleUpdate;
    }
    // An update can give the flag but not take it away: stored true with p false stays true, which
    // prevents a catalogue without a default. The flag leaves a plan when another one receives it.
    is_default = stored.IsDefault || p.IsDefault;
    if (is_default && !stored.IsDefault) QV_RETURN_IF_ERROR(clearDefault(ctx, tx, p.ID));
    auto r = tx.Exec(ctx,
                     "UPDATE plans SET slug = ?, name = ?, description = ?, price_cents = ?, "
                     "currency = ?, max_tunnels = ?, max_tcp_tunnels = ?, "
                     "max_reserved_subdomains = ?, max_reserved_tcp_ports = ?, "
                     "max_custom_domains = ?, bandwidth_monthly_bytes = ?, "
                     "bandwidth_rate_bps = ?, requests_per_minute = ?, "
                     "max_conns_per_tunnel = ?, show_interstitial = ?, is_default = ?, "
                     "is_public = ?, sort_order = ?, updated_at = ? WHERE id = ?",
                     {p.Slug,
                      p.Name,
                      p.Description,
                      p.PriceCents,
                      p.Currency,
                      p.MaxTunnels,
                      p.MaxTCPTunnels,
                      p.MaxReservedSubdomains,
                      p.MaxReservedTCPPorts,
                      p.MaxCustomDomains,
                      p.BandwidthMonthlyBytes,
                      p.BandwidthRateBps,
                      p.RequestsPerMinute,
                      p.MaxConnsPerTunnel,
                      p.ShowInterstitial,
                      is_default,
                      p.IsPublic,
                      p.SortOrder,
                      unixSeconds(now),
                      p.ID});
    return r.ok() ? Error() : mapErr(r.error());
  });
  if (e) return e;
  // Only after success does the caller's plan take the values the update decided: the effective
  // flag, the stored creation time (never in the SET list) and the new update time.
  p.IsDefault = is_default;
  p.CreatedAt = stored.CreatedAt;
  p.UpdatedAt = now;
  return {};
}

// Refuses the default plan even when nobody is on it, and any plan that still has users, both with
// ErrPlanInUse. The checks share the transaction with the DELETE.
Error Store::DeletePlan(const Context& ctx, int64_t id) {
  return inTx(ctx, [&](Tx& tx) -> Error {
    bool is_default = false;
    QV_RETURN_IF_ERROR(mapErr(
        tx.QueryRow(ctx, "SELECT is_default FROM plans WHERE id = ?", {id}).Scan(&is_default)));
    if (is_default) return ErrPlanInUse;
    int64_t users = 0;
    QV_RETURN_IF_ERROR(mapErr(
        tx.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE plan_id = ?", {id}).Scan(&users)));
    if (users > 0) return ErrPlanInUse;
    return requireOne(tx.Exec(ctx, "DELETE FROM plans WHERE id = ?", {id}));
  });
}

Error Store::SetDefaultPlan(const Context& ctx, int64_t id) {
  // The this-> is needed: the local variable now already hides the method of that name in its own
  // initialiser.
  int64_t now = unixSeconds(this->now());
  return inTx(ctx, [&](Tx& tx) -> Error {
    int64_t one = 0;
    // Must come before the updates. Otherwise an unknown id would clear the current default and
    // set no other.
    QV_RETURN_IF_ERROR(
        mapErr(tx.QueryRow(ctx, "SELECT 1 FROM plans WHERE id = ?", {id}).Scan(&one)));
    auto r = tx.Exec(
        ctx, "UPDATE plans SET is_default = 0, updated_at = ? WHERE is_default = 1 AND id <> ?",
        {now, id});
    if (!r.ok()) return mapErr(r.error());
    // The is_default = 0 condition makes a repeated call change nothing, updated_at included. On a
    // real switch both plans get the new time.
    r = tx.Exec(ctx,
                "UPDATE plans SET is_default = 1, updated_at = ? WHERE id = ? AND is_default = 0",
                {now, id});
    return r.ok() ? Error() : mapErr(r.error());
  });
}

// A plan id that does not exist gives 0, not an error.
Result<int64_t> Store::CountUsersOnPlan(const Context& ctx, int64_t plan_id) {
  int64_t n = 0;
  QV_RETURN_IF_ERROR(mapErr(
      writer().QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE plan_id = ?", {plan_id}).Scan(&n)));
  return n;
}

}  // namespace qv::store
