/*
 * Lets users claim their own hosts and prove control of them through DNS. Adding reduces the input
 * to a host, checks it against the tunnel domains and the protected hosts, and stores an
 * unverified reservation with a random token. Verifying looks for that token in a TXT record; if
 * it is found the reservation is marked, and if not the answer says what was seen, with a note on
 * the host's CNAME when there is one. Both paths report the changed host through
 * reservationsChanged. An unverified claim holds its host against other accounts for 72 hours,
 * after which adding the host from another account replaces it.
 */
#include "internal/server/service/custom_domains.h"

#include <fmt/format.h>
#include <libpsl.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <thread>

#include "internal/names/names.h"
#include "internal/platform/dns/dns.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/service.h"
#include "internal/server/types/protected.h"

namespace qv::service {

namespace {

// Bounds the work of txtMatches, which tries a join from each record in turn on an answer whose
// size the domain's own DNS decides.
constexpr size_t kTXTRecordsMax = 64;

// Drops spaces, tabs, line breaks and double quotes wherever they stand, not just at the ends,
// since DNS panels often add quotes or wrap a value. The case of letters is kept, because tokens
// differ by case.
std::string normTXT(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"') continue;
    out += c;
  }
  return out;
}

// The part of a host that one registers, by the Public Suffix List: "a.b.example.com" gives
// "example.com". Empty when the list cannot be loaded, or when the host is itself a public suffix
// and so has no such part.
std::string registrable(const std::string& host) {
  // Loaded once, at the first call, and kept for the life of the process. The built-in list is the
  // fallback when psl_latest gives nothing.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  if (psl == nullptr) return "";
  const char* r = psl_registrable_domain(psl, host.c_str());
  return r != nullptr ? r : "";
}

// A result that a background check leaves for at most one reader.
struct onePlace {
  // Guards set and value, which the background thread writes and the verifying method reads.
  std::mutex mu;
  std::condition_variable cv;
  // Tells a finished check with nothing to say from one still running; value is empty in both
  // cases.
  bool set = false;
  std::string value;
};

}  // namespace

// Tries each record as a start and joins the following ones to it until the text is longer than
// the wanted one. With "other", "quorvane-verify=abc", "DEF123" and a wanted
// "quorvane-verify=abcDEF123" (25 characters), start 0 grows to 5, 24 and 30 and fails, while
// start 1 grows to 19 and then 25 and matches. The order of the records counts, and a longer
// record that merely contains the value does not match.
bool txtMatches(const std::vector<std::string>& records, const std::string& expected) {
  std::string want = normTXT(expected);
  // An expected value of nothing but spaces or quotes would otherwise match a blank record.
  if (want.empty()) return false;
  size_t n = std::min(records.size(), kTXTRecordsMax);
  std::vector<std::string> norm;
  for (size_t i = 0; i < n; i++) norm.push_back(normTXT(records[i]));
  for (size_t start = 0; start < n; start++) {
    std::string joined;
    for (size_t i = start; i < n && joined.size() <= want.size(); i++) {
      joined += norm[i];
      if (joined == want) return true;
    }
  }
  return false;
}

std::string describeTXT(const std::vector<std::string>& records) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < records.size() && i < 3; i++) {
    std::string r = std::string(qv::TrimSpace(records[i]));
    // The cut comes after trimming, so blanks at the ends do not use up the 80 bytes, and before
    // quoting, so that escapes are not split.
    if (r.size() > 80) r = r.substr(0, 80) + "...";
    parts.push_back(Quote(r));
  }
  if (records.size() > 3) parts.push_back(fmt::format("and {} more", records.size() - 3));
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string cleanHostInput(std::string_view input) {
  std::string s = std::string(qv::TrimSpace(input));
  if (size_t p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (size_t p = s.find_first_of("/?#"); p != std::string::npos) s.resize(p);
  if (size_t p = s.rfind('@'); p != std::string::npos) s = s.substr(p + 1);
  return std::string(qv::TrimSpace(s));
}

// Collects the registrable domains of the protected hosts without duplicates and leaves the
// decision to CoveredByProtected, which gets them beside the full list of hosts.
bool Service::customDomainProtected(std::string_view host) const {
  types::ProtectedSet p = Cfg->Protected();
  std::vector<std::string> reg;
  for (const auto& h : p.Hosts) {
    // The dashboard is passed on separately and an IP address has no registrable domain, so
    // neither adds one to the list. Both remain in p.Hosts.
    if (h == p.Dashboard || netguard::Addr::Parse(h).IsValid()) continue;
    std::string r = registrable(h);
    if (!r.empty() && std::find(reg.begin(), reg.end(), r) == reg.end()) reg.push_back(r);
  }
  return types::CoveredByProtected(host, p.Hosts, reg, p.Dashboard);
}

// Refuses a host that overlaps a tunnel domain in either direction, then one that the protected
// set covers. Expects the host already normalised, as names are compared byte by byte.
qv::Error Service::checkCustomHost(std::string_view host,
                                   const std::vector<DomainHosts>& list) const {
  for (const auto& d : list) {
    // With an empty name the suffix below would be a bare ".", which says nothing about a tunnel
    // domain.
    if (d.Name.empty()) continue;
    if (host == d.Name || (host.size() > d.Name.size() + 1 && host.ends_with("." + d.Name))) {
      return Validation(fmt::format(
          "{} belongs to the tunnel domain {}; reserve a subdomain instead of adding it as a "
          "custom domain.",
          Quote(host), d.Name));
    }
    // The reverse case: the host lies above a tunnel domain. With tunnels.example.com in the list,
    // "example.com" is refused, as 19 is more than 12 + 1 and the name ends with ".example.com".
    // The leading dot keeps "ample.com" from matching.
    if (d.Name.size() > host.size() + 1 &&
        std::string_view(d.Name).ends_with("." + std::string(host))) {
      return Validation(fmt::format("{} cannot be used as a custom domain.", Quote(host)));
    }
  }
  if (customDomainProtected(host)) {
    return Validation(fmt::format("{} cannot be used as a custom domain.", host));
  }
  return {};
}

// The empty name leaves the choice of the tunnel domain to pickDomain.
Result<store::ReservedDomain> Service::AddCustomDomain(const Context& ctx, const store::User* user,
                                                       std::string_view input) {
  return AddCustomDomainOn(ctx, user, input, "");
}

// Checks the account and the plan before it looks at the input, and the input before it takes the
// lock, so a refused request holds up nobody. Errors of the name checks keep their cause and get a
// sentence for the user.
Result<store::ReservedDomain> Service::AddCustomDomainOn(const Context& ctx,
                                                         const store::User* user,
                                                         std::string_view input,
                                                         std::string_view domain) {
  QV_RETURN_IF_ERROR(requireActive(user));
  QV_ASSIGN_OR_RETURN(store::Plan plan, userPlan(ctx, *user));
  if (plan.MaxCustomDomains <= 0) {
    return NotAllowed(fmt::format(
        "Custom domains are not included in the {} plan. Upgrade your plan to use your own domain.",
        plan.Name));
  }
  std::string raw = cleanHostInput(input);
  if (raw.empty()) return Validation("Enter a domain name, e.g. app.example.com.");
  auto norm = names::NormalizeHostname(raw);
  if (!norm.ok()) return newErr("validation", sentence(norm.error().Message()), norm.error());
  std::string host = *norm;
  if (qv::Error err =
          names::ValidateCustomDomain(host, platform::net::LowerHost(Cfg->BaseDomain))) {
    return newErr("validation", sentence(err.Message()), err);
  }
  if (Cfg->IsReservedHost(host)) {
    return Validation(fmt::format("{} cannot be used as a custom domain.", host));
  }
  QV_ASSIGN_OR_RETURN(auto list, allDomainHosts(ctx));
  QV_RETURN_IF_ERROR(checkCustomHost(host, list));
  QV_ASSIGN_OR_RETURN(DomainHosts chosen, pickDomain(list, domain));
  // Held until the method returns, so that counting and creating are one step for this user.
  // Without it two requests at once could both see the last free place and both take it.
  auto stripe = lockUser(user->ID);
  auto count = Store->CountReservedDomains(ctx, user->ID, "custom");
  if (!count.ok()) return internal("add custom domain: count", count.error());
  if (*count >= plan.MaxCustomDomains) {
    return LimitReached(fmt::format(
        "Your {} plan includes {} and you are using all of them. Remove one or upgrade your plan.",
        plan.Name, plural(plan.MaxCustomDomains, "custom domain")));
  }
  // The second round runs only after releaseStaleClaim has freed the host. If the host is taken
  // again by then, the answer is that it is taken; a second release is not tried.
  for (int attempt = 0; attempt < 2; attempt++) {
    store::ReservedDomain rec;
    rec.UserID = user->ID;
    rec.Kind = "custom";
    rec.Hostname = host;
    rec.VerificationToken = names::RandomToken(16);
    rec.CreatedAt = now();
    rec.TunnelDomainID = chosen.ID;
    qv::Error err = Store->CreateReservedDomain(ctx, rec);
    if (!err) {
      reservationsChanged(ctx, {host}, {});
      log().Info("custom domain added",
                 {{"user", user->ID}, {"host", host}, {"tunnel_domain", chosen.Name}});
      return rec;
    }
    if (!Is(err, store::ErrHostnameTaken)) return internal("add custom domain: create", err);
    if (attempt == 1 || !releaseStaleClaim(ctx, *user, host)) {
      return hostTakenErr(ctx, *user, host, "custom", err);
    }
  }
  // Both outcomes of the second round return inside the loop, so this only gives the function an
  // ending.
  return internal("add custom domain: create", Errorf("unreachable"));
}

// Removes another account's claim on the host if it is custom, unverified and at least 72 hours
// old; at exactly 72 hours it gives way. True means that the host is free to be claimed again. A
// failed look-up counts as no release, which makes the caller report the host as taken.
bool Service::releaseStaleClaim(const Context& ctx, const store::User& user,
                                std::string_view host) {
  auto rec = Store->GetReservedDomainByHostname(ctx, host);
  if (!rec.ok()) return false;
  Time t = now();
  if (rec->UserID == user.ID || rec->Kind != "custom" || rec->Verified() ||
      t - rec->CreatedAt < std::chrono::hours(72)) {
    return false;
  }
  qv::Error err = Store->AdminDeleteReservedDomain(ctx, rec->ID);
  // A claim that is already gone leaves the host just as free as one deleted here, so the release
  // goes on.
  if (err && !Is(err, store::ErrNotFound)) {
    log().Error("service: release stale domain claim", {{"host", host}, {"err", err}});
    return false;
  }
  reservationsChanged(ctx, {std::string(host)}, {});
  // Whole hours, rounded down: a claim of 73 hours and 30 minutes is written as "73h0m0s".
  auto hours = std::chrono::duration_cast<std::chrono::hours>(t - rec->CreatedAt).count();
  audit(ctx, 0, "domain.release_stale", host,
        fmt::format("unverified claim of user {} (added {}h0m0s ago) released for user {}",
                    rec->UserID, hours, user.ID));
  log().Info("stale custom domain claim released",
             {{"host", host}, {"previous_user", rec->UserID}, {"user", user.ID}});
  return true;
}

Result<DNSInstructions> Service::DomainInstructions(const store::ReservedDomain& rec) {
  if (rec.Kind != "custom") return DNSInstructions{};
  // The method takes no context, so the look-up of the tunnel domain gets a limit of its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  QV_ASSIGN_OR_RETURN(DomainHosts d, DomainHostsByID(ctx, rec.TunnelDomainID));
  std::string host = platform::net::LowerHost(rec.Hostname);
  return DNSInstructions{host, d.CNAMETarget, "_quorvane-challenge." + host,
                         "quorvane-verify=" + rec.VerificationToken};
}

// An empty string means that there is nothing to warn about or that it could not be found out. The
// ten seconds cover the tunnel domain's look-up and the DNS queries together.
std::string Service::CNAMEWarning(const Context& ctx, const store::ReservedDomain& rec) {
  if (rec.Kind != "custom") return "";
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  // Without the tunnel domain there is no target to compare with.
  auto d = DomainHostsByID(c, rec.TunnelDomainID);
  if (!d.ok()) return "";
  return cnameWarning(c, rec.Hostname, d->CNAMETarget);
}

namespace {

// The CNAME note on the given resolver alone, so that a check still running
// after its operation returned touches nothing of the service.
std::string cnameNote(const std::shared_ptr<service::Resolver>& r, const Context& ctx,
                      std::string_view host_in, std::string_view target_in) {
  std::string host = platform::net::LowerHost(host_in);
  std::string target = platform::net::LowerHost(target_in);
  if (host.empty() || target.empty()) return "";
  auto c = r->LookupCNAME(ctx, host);
  if (c.ok()) {
    std::string cname = platform::net::LowerHost(*c);
    if (cname == target) return "";
    // The target may be an alias itself, and the host's look-up may then give the name behind it.
    // If custom.example.net leads to lb.example.net and the host's answer is lb.example.net as
    // well, traffic arrives and no note is due.
    auto t = r->LookupCNAME(ctx, target);
    if (t.ok()) {
      std::string tc = platform::net::LowerHost(*t);
      if (tc != target && tc == cname) return "";
    }
    // The host resolves but is no alias, as an apex domain with address records does. These may be
    // right, so the note allows for that case.
    if (cname.empty() || cname == host) {
      return fmt::format(
          "{} has no CNAME record pointing at {}. If it is an apex domain using ALIAS/ANAME or A "
          "records for the Quorvane edge you can ignore this; otherwise add a CNAME record to {} "
          "so traffic reaches your tunnel.",
          host, target, target);
    }
    return fmt::format(
        "{} points at {} instead of {}. Update its CNAME record so traffic reaches "
        "your tunnel.",
        host, cname, target);
  }
  // Only "not found" among the DNS errors shows that the host is absent. After a time-out or a
  // server failure the note stays empty, since claiming that the host does not resolve could be
  // wrong.
  bool dns_error = As<platform::dns::DNSError>(c.error()) != nullptr;
  if (!ctx.Err() && (!dns_error || platform::dns::IsNotFound(c.error()))) {
    return fmt::format(
        "{} does not resolve yet. Point it at {} with a CNAME record (or an ALIAS/ANAME record for "
        "an apex domain) so traffic reaches your tunnel.",
        host, target);
  }
  return "";
}

}  // namespace

std::string Service::cnameWarning(const Context& ctx, std::string_view host,
                                  std::string_view target) {
  return cnameNote(resolver(), ctx, host, target);
}

std::optional<CertFailure> Service::CertificateFailure(std::string_view host) const {
  return onDemandCerts().Failure(platform::net::LowerHost(host));
}

std::vector<CertFailure> Service::CertificateFailures() const { return onDemandCerts().Failures(); }

void Service::retryCertificate(const store::User& user, std::string_view host) {
  if (onDemandCerts().Retry(platform::net::LowerHost(host))) {
    log().Info("custom domain certificate will be tried again",
               {{"user", user.ID}, {"host", host}});
  }
}

// Takes one token from the user's bucket, which holds five and gains one every ten seconds: five
// calls at once pass, the sixth is refused. The lock covers both the map and the take.
bool Service::allowDomainVerify(int64_t user_id) {
  std::lock_guard lk(verifyMu);
  Time t = now();
  auto it = verifyLimits.find(user_id);
  if (it == verifyLimits.end()) {
    if (verifyLimits.size() >= 4096) {
      // A full bucket behaves exactly like a new one, so dropping it at this size changes no
      // user's limit. Buckets still filling up must stay, or their users would get five attempts
      // back at once.
      std::erase_if(verifyLimits, [&](const auto& kv) { return kv.second->TokensAt(t) >= 5; });
    }
    // A new bucket starts full; it is only ever read at the service's time.
    it = verifyLimits.emplace(user_id, std::make_unique<ratelimit::Limiter>(0.1, 5)).first;
  }
  return it->second->AllowN(t, 1);
}

// Answers in the order of cost: other kinds of reservation return unchanged without using a token,
// the rate limit comes next, and a verified domain returns without any DNS query. The limit stands
// before that case because it triggers a new certificate attempt.
Result<store::ReservedDomain> Service::VerifyCustomDomain(const Context& ctx,
                                                          const store::User* user, int64_t id) {
  QV_RETURN_IF_ERROR(requireActive(user));
  QV_ASSIGN_OR_RETURN(store::ReservedDomain rec, ownedDomain(ctx, *user, id));
  if (rec.Kind != "custom") return rec;
  if (!allowDomainVerify(user->ID)) {
    log().Info("custom domain verification throttled",
               {{"user", user->ID}, {"host", rec.Hostname}});
    return LimitReached("Too many verification attempts; try again in a minute.");
  }
  if (rec.Verified()) {
    // Verifying a verified domain is how its owner says the DNS is fixed:
    // a certificate that failed is tried at the next handshake.
    retryCertificate(*user, rec.Hostname);
    return rec;
  }
  // The TXT record depends on the reservation alone; without its tunnel
  // domain the CNAME note stays empty.
  DNSInstructions ins;
  // These names and the value must stay equal to those of DomainInstructions, which describe the
  // records the user is to create.
  ins.CNAMEName = platform::net::LowerHost(rec.Hostname);
  ins.TXTName = "_quorvane-challenge." + ins.CNAMEName;
  ins.TXTValue = "quorvane-verify=" + rec.VerificationToken;
  {
    auto [ictx, icancel] = WithTimeout(ctx, std::chrono::seconds(2));
    if (auto d = DomainHostsByID(ictx, rec.TunnelDomainID); d.ok())
      ins.CNAMETarget = d->CNAMETarget;
  }
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  // The CNAME note runs beside the TXT look-up; its one-place result is read
  // only on failure, and the task never waits for a reader.
  auto note = std::make_shared<onePlace>();
  // Everything is captured by copy, so the detached thread can go on after this method has
  // returned. With an empty target cnameNote returns at once without a query.
  std::thread([r = resolver(), c = c, note, host = ins.CNAMEName, target = ins.CNAMETarget] {
    std::string w = cnameNote(r, c, host, target);
    std::lock_guard lk(note->mu);
    note->value = std::move(w);
    note->set = true;
    note->cv.notify_all();
  }).detach();
  auto txt = resolver()->LookupTXT(c, ins.TXTName);
  if (txt.ok() && txtMatches(*txt, ins.TXTValue)) {
    Time t = now();
    // Uses the caller's context, not the one limited for DNS, so a slow look-up does not eat into
    // the time for the write.
    if (qv::Error err = Store->MarkDomainVerified(ctx, rec.ID, t)) {
      return notFoundOr("verify domain: mark verified", err, "Domain not found.");
    }
    rec.VerifiedAt = storeTime(t);
    reservationsChanged(ctx, {platform::net::LowerHost(rec.Hostname)}, {});
    log().Info("custom domain verified", {{"user", user->ID}, {"host", rec.Hostname}});
    retryCertificate(*user, rec.Hostname);
    return rec;
  }
  // Tests the caller's context and not the ten-second one. A caller who gave up gets a general
  // error, while a DNS server that used up the ten seconds is reported as a DNS error below.
  if (qv::Error err = ctx.Err()) return internal("verify domain", err);
  std::string msg;
  // Three cases need three different actions from the user: a failed look-up means wait, no record
  // means add one, and a wrong value means change it.
  if (!txt.ok() && !platform::dns::IsNotFound(txt.error())) {
    log().Info("custom domain verification lookup failed",
               {{"host", rec.Hostname}, {"err", txt.error()}});
    msg = fmt::format(
        "We could not look up the TXT record {} right now (DNS error). Please try again in a few "
        "minutes. Expected a TXT record named {} with the value {}.",
        ins.TXTName, ins.TXTName, ins.TXTValue);
  } else if (!txt.ok() || txt->empty()) {
    msg = fmt::format(
        "No TXT record was found at {}. Add a TXT record named {} with the value {}, then try "
        "again. DNS changes can take a few minutes (sometimes up to an hour) to become visible.",
        ins.TXTName, ins.TXTName, ins.TXTValue);
  } else {
    msg = fmt::format(
        "The TXT record at {} does not have the expected value. Found {}; expected {}. Update the "
        "record and try again.",
        ins.TXTName, describeTXT(*txt), ins.TXTValue);
  }
  std::string warning;
  {
    std::unique_lock lk(note->mu);
    // The note shares the ten seconds with the TXT look-up. If the TXT answer took three, at most
    // seven are left to wait, after which the message goes out without a note.
    auto deadline = c.Deadline();
    auto ready = [&] { return note->set || c.Done(); };
    if (deadline) {
      note->cv.wait_until(lk, *deadline, ready);
    } else {
      note->cv.wait(lk, ready);
    }
    if (note->set) warning = note->value;
  }
  if (!warning.empty()) msg += " Note: " + warning;
  return VerificationFailed(std::move(msg));
}

}  // namespace qv::service
