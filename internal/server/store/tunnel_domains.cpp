// Tunnel domains: the stored row with its formats, the single default, the
// one domain that comes from the configuration (which adopts reservations
// without a tunnel domain), deletion and the reservations under a domain.
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {
// Compared with > after the blanks are trimmed, so a text of exactly 65536 bytes still passes and
// 65537 bytes are refused.
constexpr size_t kMaxDNSState = 65536;
}  // namespace

// The order is a contract: scanTunnelDomain binds its targets by position and CreateTunnelDomain
// lists its 27 values in the same order. A column added or moved here has to change in both
// places, along with the placeholder count.
const std::string_view kTunnelDomainColumns =
    "id, domain, server_id, serving_server_id, move_started_at, move_flipped_at, dns_ok_since, "
    "origin, dns_provider, cloudflare_token_enc, cloudflare_zone, is_default, enabled, dns_ok, "
    "dns_state, dns_error, dns_checked_at, cert_source, cert_status, cert_issuer, cert_serial, "
    "cert_not_after, cert_error, cert_expiring_notified, rotation_log, created_at, updated_at";

// Fills d from the current row, whose columns must come from kTunnelDomainColumns. The rotation
// log is stored as text and decoded in a second step, so a row with a malformed log fails the
// whole read instead of showing an empty log. On an error d may be partly filled.
Error scanTunnelDomain(Rows& rows, TunnelDomain* d) {
  std::string rotation;
  QV_RETURN_IF_ERROR(mapErr(rows.Scan(
      &d->ID, &d->Domain, &d->ServerID, &d->ServingServerID, &d->MoveStartedAt, &d->MoveFlippedAt,
      &d->DNSOKSince, &d->Origin, &d->DNSProvider, &d->CloudflareTokenEnc, &d->CloudflareZone,
      &d->IsDefault, &d->Enabled, &d->DNSOK, &d->DNSState, &d->DNSError, &d->DNSCheckedAt,
      &d->CertSource, &d->CertStatus, &d->CertIssuer, &d->CertSerial, &d->CertNotAfter,
      &d->CertError, &d->CertExpiringNotified, &rotation, &d->CreatedAt, &d->UpdatedAt)));
  QV_ASSIGN_OR_RETURN(d->RotationLog, decodeRotationLog(rotation));
  return {};
}

// Runs a query that selects kTunnelDomainColumns and collects the rows. One unreadable row fails
// the call and no partial list is returned; no match gives an empty list, not an error.
Result<std::vector<TunnelDomain>> queryTunnelDomains(const Context& ctx, Queryer& q,
                                                     std::string_view sql, Args args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<TunnelDomain> out;
  while (rows->Next()) {
    TunnelDomain d;
    QV_RETURN_IF_ERROR((scanTunnelDomain(*rows, &d)));
    out.push_back(std::move(d));
  }
  // Checked after the loop so that a read broken off midway is reported and not taken for a
  // shorter list.
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// The match is exact, and an empty string is refused. CreateTunnelDomain passes the field on
// without a default, while EnsureConfigDomain turns an empty provider into "manual" before it gets
// here.
Error validDNSProvider(std::string_view s) {
  if (s == "cloudflare" || s == "manual") return {};
  return Errorf("store: invalid dns provider {}", quoteText(s));
}

// Empty is refused here. CreateTunnelDomain replaces it with "none" first; UpdateTunnelDomain does
// not, so its callers must pass a source.
Error validCertSource(std::string_view s) {
  if (s == "acme" || s == "none" || s == "config" || s == "manual") return {};
  return Errorf("store: invalid certificate source {}", quoteText(s));
}

Error validCertStatus(std::string_view s) {
  if (s == "none" || s == "active" || s == "failed" || s == "issuing" || s == "pending" ||
      s == "expiring") {
    return {};
  }
  return Errorf("store: invalid certificate status {}", quoteText(s));
}

// Returns the text to store: trimmed, and "[]" for blank input, so the column holds a JSON value
// even when nothing was given.
Result<std::string> normDNSState(std::string_view s) {
  std::string t = std::string(qv::TrimASCIISpace(s));
  if (t.empty()) return std::string("[]");
  // The size is tested first, which keeps longer texts out of the JSON check. Both refusals share
  // one message.
  if (t.size() > kMaxDNSState || !validJSON(t)) {
    return Error::New("store: dns state must be valid JSON");
  }
  return t;
}

namespace {

// Returns the first row that meets the condition, or ErrNotFound. The condition is pasted into the
// SQL text, so it must be a fixed string with ? marks, and values belong in args. Because it takes
// a Queryer, it also works inside an open transaction, as in EnsureConfigDomain.
Result<TunnelDomain> getDomain(const Context& ctx, Queryer& q, std::string_view where, Args args) {
  QV_ASSIGN_OR_RETURN(std::vector<TunnelDomain> list,
                      queryTunnelDomains(ctx, q,
                                         fmt::format("SELECT {} FROM tunnel_domains WHERE {}",
                                                     kTunnelDomainColumns, where),
                                         args));
  if (list.empty()) return ErrNotFound;
  return std::move(list.front());
}

}  // namespace

// Normalises d in place, checks it and inserts the row, so after success the caller's struct
// matches what a later read returns. The changes to d stay even when a check or the insert fails.
Error ClusterQueries::CreateTunnelDomain(const Context& ctx, TunnelDomain& d) {
  if (d.ID.empty()) {
    QV_ASSIGN_OR_RETURN(d.ID, newID("tdom_"));
  }
  // Normalised before the test for empty, so a name such as " . " shrinks to nothing and is
  // refused.
  d.Domain = platform::net::LowerHost(d.Domain);
  if (d.Domain.empty()) return Error::New("store: tunnel domain name is required");
  if (d.ServerID.empty()) return Error::New("store: tunnel domain server is required");
  // Only an empty origin gets the default; a caller may also pass "config", the value by which
  // EnsureConfigDomain finds its row.
  if (d.Origin.empty()) d.Origin = "api";
  if (d.Origin != "api" && d.Origin != "config") {
    return Errorf("store: invalid tunnel domain origin {}", quoteText(d.Origin));
  }
  // Unlike the certificate source and status below, the provider has no default and must be given.
  QV_RETURN_IF_ERROR(validDNSProvider(d.DNSProvider));
  if (d.CertSource.empty()) d.CertSource = "none";
  QV_RETURN_IF_ERROR(validCertSource(d.CertSource));
  if (d.CertStatus.empty()) d.CertStatus = "none";
  QV_RETURN_IF_ERROR(validCertStatus(d.CertStatus));
  QV_ASSIGN_OR_RETURN(d.DNSState, normDNSState(d.DNSState));
  // The columns hold Unix seconds, so the times are cut in d as well. Otherwise d would keep
  // fractions that the stored row has lost.
  d.CreatedAt = d.UpdatedAt = nowUTC();
  d.DNSCheckedAt = truncate(d.DNSCheckedAt);
  d.DNSOKSince = truncate(d.DNSOKSince);
  d.MoveStartedAt = truncate(d.MoveStartedAt);
  d.MoveFlippedAt = truncate(d.MoveFlippedAt);
  d.CertNotAfter = truncate(d.CertNotAfter);
  d.DNSError = truncateUTF8(d.DNSError, kMaxDomainError);
  d.CertError = truncateUTF8(d.CertError, kMaxDomainError);
  for (Time& t : d.RotationLog) t = truncate(t);
  const std::string rotation = encodeRotationLog(d.RotationLog);
  const int64_t now_s = unixSeconds(d.CreatedAt);

  // Clearing the old default and inserting the new row form one transaction, so a refused insert,
  // for example for a name already taken, brings the old default back.
  return inTx(ctx, [&](Tx& tx) -> Error {
    // Must run before the insert: the condition does not exclude any id, so afterwards it would
    // clear the new row's flag too.
    if (d.IsDefault) {
      auto r = tx.Exec(ctx,
                       "UPDATE tunnel_domains SET is_default = 0, updated_at = ? WHERE "
                       "is_default = 1",
                       {now_s});
      if (!r.ok()) return mapErr(r.error());
    }
    // The 27 values follow kTunnelDomainColumns. An empty token is written as NULL rather than as
    // an empty blob, because EnsureConfigDomain reads NULL as "no token stored".
    auto r = tx.Exec(ctx,
                     fmt::format("INSERT INTO tunnel_domains ({}) VALUES ({})",
                                 kTunnelDomainColumns, placeholders(27)),
                     {d.ID,
                      d.Domain,
                      d.ServerID,
                      nullIfEmpty(d.ServingServerID),
                      unixOrNull(d.MoveStartedAt),
                      unixOrNull(d.MoveFlippedAt),
                      unixOrNull(d.DNSOKSince),
                      d.Origin,
                      d.DNSProvider,
                      d.CloudflareTokenEnc.empty() ? Value() : Value(Blob{d.CloudflareTokenEnc}),
                      d.CloudflareZone,
                      d.IsDefault,
                      d.Enabled,
                      d.DNSOK,
                      d.DNSState,
                      d.DNSError,
                      unixOrNull(d.DNSCheckedAt),
                      d.CertSource,
                      d.CertStatus,
                      d.CertIssuer,
                      d.CertSerial,
                      unixOrNull(d.CertNotAfter),
                      d.CertError,
                      d.CertExpiringNotified,
                      rotation,
                      now_s,
                      now_s});
    return r.ok() ? Error() : mapErr(r.error());
  });
}

Result<TunnelDomain> ClusterQueries::GetTunnelDomain(const Context& ctx, std::string_view id) {
  return getDomain(ctx, writer(), "id = ?", {id});
}

// Applies the same normalisation as CreateTunnelDomain, so "TUNNELS.example.net." finds the row
// stored as "tunnels.example.net".
Result<TunnelDomain> ClusterQueries::GetTunnelDomainByName(const Context& ctx,
                                                           std::string_view name) {
  std::string n = platform::net::LowerHost(name);
  return getDomain(ctx, writer(), "domain = ? COLLATE NOCASE", {n});
}

// The default comes first because 1 sorts before 0 in descending order. created_at has whole
// seconds only, so rowid settles the order of domains created within the same second.
Result<std::vector<TunnelDomain>> ClusterQueries::ListTunnelDomains(const Context& ctx) {
  return queryTunnelDomains(
      ctx, reader(),
      fmt::format("SELECT {} FROM tunnel_domains ORDER BY is_default DESC, created_at, rowid",
                  kTunnelDomainColumns),
      {});
}

// Writes the provider, token, zone, enabled flag, default flag and certificate source; changes to
// other fields of d, such as the name or the server, are ignored. An empty token in d removes the
// stored one, so callers should start from a row they have read. d.UpdatedAt changes only after
// success.
Error ClusterQueries::UpdateTunnelDomain(const Context& ctx, TunnelDomain& d) {
  QV_RETURN_IF_ERROR(validDNSProvider(d.DNSProvider));
  QV_RETURN_IF_ERROR(validCertSource(d.CertSource));
  const Time at = nowUTC();
  const int64_t now_s = unixSeconds(at);
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    // Takes the flag from the other rows only; this row gets its own value in the next statement.
    // With IsDefault false nothing is cleared elsewhere, so switching off the current default
    // leaves no default at all.
    if (d.IsDefault) {
      auto r = tx.Exec(ctx,
                       "UPDATE tunnel_domains SET is_default = 0, updated_at = ? WHERE "
                       "is_default = 1 AND id <> ?",
                       {now_s, d.ID});
      if (!r.ok()) return mapErr(r.error());
    }
    // An id that matches no row is an error here, which also rolls back the clearing above.
    return requireOne(tx.Exec(
        ctx,
        "UPDATE tunnel_domains SET dns_provider = ?, cloudflare_token_enc = ?, cloudflare_zone = "
        "?, enabled = ?, is_default = ?, cert_source = ?, updated_at = ? WHERE id = ?",
        {d.DNSProvider, d.CloudflareTokenEnc.empty() ? Value() : Value(Blob{d.CloudflareTokenEnc}),
         d.CloudflareZone, d.Enabled, d.IsDefault, d.CertSource, now_s, d.ID}));
  });
  if (err) return err;
  d.UpdatedAt = at;
  return {};
}

// Moves the default flag to one domain in a single transaction; an unknown id leaves the present
// default untouched.
Error ClusterQueries::SetDefaultTunnelDomain(const Context& ctx, std::string_view id) {
  const int64_t now_s = unixSeconds(nowUTC());
  return inTx(ctx, [&](Tx& tx) -> Error {
    int64_t one = 0;
    // The existence check is needed because the last UPDATE touches no row in two cases: the id is
    // unknown, or the domain is the default already. Its row count could not tell them apart.
    QV_RETURN_IF_ERROR(
        mapErr(tx.QueryRow(ctx, "SELECT 1 FROM tunnel_domains WHERE id = ?", {id}).Scan(&one)));
    auto r = tx.Exec(ctx,
                     "UPDATE tunnel_domains SET is_default = 0, updated_at = ? WHERE is_default = "
                     "1 AND id <> ?",
                     {now_s, id});
    if (!r.ok()) return mapErr(r.error());
    // The is_default = 0 condition keeps updated_at unchanged when the domain already was the
    // default.
    r = tx.Exec(ctx,
                "UPDATE tunnel_domains SET is_default = 1, updated_at = ? WHERE id = ? AND "
                "is_default = 0",
                {now_s, id});
    return r.ok() ? Error() : mapErr(r.error());
  });
}

// Deletes a domain and its certificate push records together. The config domain is refused, and so
// is a domain that reservations still refer to; DeleteTunnelDomainReservations clears those first.
Error ClusterQueries::DeleteTunnelDomain(const Context& ctx, std::string_view id) {
  return inTx(ctx, [&](Tx& tx) -> Error {
    std::string origin;
    // Fetching the origin also serves as the existence check, so an unknown id ends here.
    QV_RETURN_IF_ERROR(mapErr(
        tx.QueryRow(ctx, "SELECT origin FROM tunnel_domains WHERE id = ?", {id}).Scan(&origin)));
    if (origin == "config") {
      // ErrInUse is attached as a cause so that callers can still test with Is, although the
      // message has more text.
      return Error::WithCauses(ErrInUse.Message() + ": the config domain cannot be deleted",
                               {ErrInUse});
    }
    // The push records go before the domain they point to. If the domain's own delete is then
    // refused, the transaction puts them back.
    auto r = tx.Exec(ctx, "DELETE FROM cert_pushes WHERE domain_id = ?", {id});
    if (!r.ok()) return mapErr(r.error());
    r = tx.Exec(ctx, "DELETE FROM tunnel_domains WHERE id = ?", {id});
    // mapDeleteErr is used here and not mapErr, so a row still referenced elsewhere is reported as
    // ErrInUse.
    if (!r.ok()) return mapDeleteErr(r.error());
    if (r->RowsAffected == 0) return ErrNotFound;
    return {};
  });
}

// Makes the one row with origin 'config' match the configuration and can be called repeatedly: the
// first call inserts the row, later ones rename it and keep its id. Reservations without a tunnel
// domain are then attached to it. All of it is one transaction, so a name held by another domain
// leaves nothing changed.
Result<TunnelDomain> ClusterQueries::EnsureConfigDomain(const Context& ctx,
                                                        std::string_view base_domain,
                                                        std::string_view dns_provider) {
  const std::string name = platform::net::LowerHost(base_domain);
  if (name.empty()) return Error::New("store: config domain name is required");
  const std::string provider = dns_provider.empty() ? "manual" : std::string(dns_provider);
  QV_RETURN_IF_ERROR(validDNSProvider(provider));
  const int64_t now_s = unixSeconds(nowUTC());
  TunnelDomain out;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    int64_t has_default = 0;
    // Read before the row is written, so the answer concerns the state before this call. The
    // config domain becomes the default only if there is none; a default chosen elsewhere is kept.
    QV_RETURN_IF_ERROR(
        mapErr(tx.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM tunnel_domains WHERE is_default = 1)")
                   .Scan(&has_default)));
    std::string id, old_name;
    Error e = tx.QueryRow(ctx, "SELECT id, domain FROM tunnel_domains WHERE origin = 'config'")
                  .Scan(&id, &old_name);
    // First call. The row refers to 'srv_main', so that server has to exist already. Columns not
    // named here get the table's defaults.
    if (Is(e, ErrNoRows)) {
      QV_ASSIGN_OR_RETURN(id, newID("tdom_"));
      auto r = tx.Exec(ctx,
                       "INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, "
                       "cert_source, is_default, enabled, created_at, updated_at) VALUES (?, ?, "
                       "'srv_main', 'config', ?, 'config', ?, 1, ?, ?)",
                       {id, name, provider, has_default == 0, now_s, now_s});
      if (!r.ok()) return mapErr(r.error());
    } else if (e) {
      return mapErr(e);
    } else {
      // A provider chosen together with a stored token stays; without a
      // token the configuration decides.
      auto r = tx.Exec(ctx,
                       "UPDATE tunnel_domains SET domain = ?, dns_provider = CASE WHEN "
                       "cloudflare_token_enc IS NULL THEN ? ELSE dns_provider END, is_default = "
                       "CASE WHEN ? THEN 1 ELSE is_default END, updated_at = ? WHERE id = ?",
                       {name, provider, has_default == 0, now_s, id});
      if (!r.ok()) return mapErr(r.error());
    }
    int64_t orphans = 0;
    QV_RETURN_IF_ERROR(mapErr(
        tx.QueryRow(ctx,
                    "SELECT (SELECT COUNT(*) FROM reserved_domains WHERE tunnel_domain_id IS "
                    "NULL) + (SELECT COUNT(*) FROM reserved_ports WHERE tunnel_domain_id IS NULL)")
            .Scan(&orphans)));
    // The version moves only when there is something to adopt, so repeated calls leave it alone.
    // With 3 hostnames and 2 ports waiting at version 5, it rises once to 6 and all five rows
    // carry 6.
    if (orphans > 0) {
      QV_ASSIGN_OR_RETURN(uint64_t version, bumpResvVersion(ctx, tx));
      // A table name cannot be bound as a parameter, so it is formatted in from this fixed list.
      for (std::string_view table : {"reserved_domains", "reserved_ports"}) {
        auto r = tx.Exec(ctx,
                         fmt::format("UPDATE {} SET tunnel_domain_id = ?, resv_version = ? WHERE "
                                     "tunnel_domain_id IS NULL",
                                     table),
                         {id, version});
        if (!r.ok()) return mapErr(r.error());
      }
    }
    // Read through tx so that it sees the uncommitted row, including values the table filled in.
    QV_ASSIGN_OR_RETURN(out, getDomain(ctx, tx, "id = ?", {id}));
    return {};
  });
  if (err) return err;
  return out;
}

// Both counts come from one statement and so describe the same state. An unknown id gives zeros,
// not ErrNotFound.
Result<ReservationCounts> ClusterQueries::CountTunnelDomainReservations(const Context& ctx,
                                                                        std::string_view id) {
  ReservationCounts c;
  QV_RETURN_IF_ERROR(mapErr(
      writer()
          .QueryRow(ctx,
                    "SELECT (SELECT COUNT(*) FROM reserved_domains WHERE tunnel_domain_id = ?), "
                    "(SELECT COUNT(*) FROM reserved_ports WHERE tunnel_domain_id = ?)",
                    {id, id})
          .Scan(&c.Hostnames, &c.Ports)));
  return c;
}

Result<ReservationsDeleted> ClusterQueries::DeleteTunnelDomainReservations(const Context& ctx,
                                                                           std::string_view id) {
  const Time at = nowUTC();
  ReservationsDeleted out;
  // The deleted names and ports are handed out only if the transaction succeeds, so a rolled-back
  // deletion reports none.
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    QV_ASSIGN_OR_RETURN(DeletedReservations d,
                        deleteReservations(ctx, tx, "tunnel_domain_id = ?", {id}, at));
    out.Hostnames = std::move(d.Hostnames);
    out.Ports = std::move(d.Ports);
    return {};
  });
  if (err) return err;
  return out;
}

// Lists, in ascending order, the reserved ports a range would leave out. Both ends belong to the
// range: for 20000 to 29999, ports 19999 and 30000 are returned while 20000 and 29999 are not.
Result<std::vector<int>> ClusterQueries::PortReservationsOutside(const Context& ctx,
                                                                 std::string_view id, int low,
                                                                 int high) {
  auto rows = writer().Query(ctx,
                             "SELECT port FROM reserved_ports WHERE tunnel_domain_id = ? AND "
                             "(port < ? OR port > ?) ORDER BY port",
                             {id, low, high});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<int> out;
  while (rows->Next()) {
    int p = 0;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&p)));
    out.push_back(p);
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

}  // namespace qv::store
