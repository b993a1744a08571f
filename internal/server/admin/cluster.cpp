// The cluster block of the overview (server and tunnel-domain cards, read
// only) and the quarantined-usage page with its apply and discard action.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/server/admin/internal.h"

namespace qv::admin {

namespace {

// Indexed by month - 1, since civil counts months from 1.
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A point in time split into UTC calendar fields, with the hour from 0 to 23; seconds are dropped.
struct civil {
  int year;
  unsigned month, day;
  int64_t hour, minute;
};

// Flooring to the day, rather than truncating, keeps rest between 0 and 86399 even before 1970.
// For 90061 seconds the day is January 2, 1970 and rest is 3661, which gives 01:01.
civil civilOf(Time t) {
  auto secs = t.SysSeconds();
  auto d = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(d);
  int64_t rest = (secs - d).count();
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), rest / 3600, (rest / 60) % 60};
}

// ASCII white space only and independent of the locale; unlike std::isspace it also accepts a
// negative char.
bool isSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Maps the states of servers, domains and certificates alike to a colour name. A state not listed,
// such as "disabled", comes out gray.
std::string toneOf(std::string_view s) {
  if (s == "active" || s == "online") return "green";
  if (s == "failed" || s == "offline") return "red";
  if (s == "draining" || s == "pending_dns" || s == "provisioning") return "yellow";
  return "gray";
}

// Completes the sentence "The certificate expires ...", so it returns "soon" for an unset time and
// otherwise "on" with the UTC date. A time equal to now already counts as expired.
std::string expiryText(Time t, Time now) {
  if (t.IsZero()) return "soon";
  civil c = civilOf(t);
  std::string out = fmt::format("on {} {}, {:04d}", kShortMonths[c.month - 1], c.day, c.year);
  if (!(t > now)) out += " (expired)";
  return out;
}

// Reduces each run of white space to one space, drops it at both ends, and then cuts the text to
// at most limit bytes without splitting a character. The ellipsis comes on top of the limit and
// adds three bytes.
std::string clipText(std::string_view text, std::size_t limit) {
  std::string s;
  s.reserve(text.size());
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = utf8::Decode(text, i, &r);
    // A single byte is tested as ASCII and a longer character as Unicode. A byte that does not
    // decode (n is 0) is not a space, and is copied as it stands below.
    bool space = n == 0 ? false : (n == 1 ? isSpaceByte(text[i]) : utf8::IsSpace(r));
    if (space) {
      pending = true;
      i += n;
      continue;
    }
    // The space is written only once another character follows, which is why leading and trailing
    // white space vanishes.
    if (pending && !s.empty()) s += ' ';
    pending = false;
    // Moving on by at least one byte keeps the loop from standing still at an undecodable one.
    size_t len = n == 0 ? 1 : n;
    s.append(text.substr(i, len));
    i += len;
  }
  if (s.size() <= limit) return s;
  size_t cut = limit;
  // Step back over a character that the cut would split.
  size_t start = cut;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // True only when the byte at the cut is a continuation byte. With limit 5, "abcdé" has 6 bytes:
  // start steps back to 4, the character there needs 2 bytes and would end at 6, so the cut moves
  // to 4 and the result is "abcd…".
  if (start < cut) {
    char32_t r = 0;
    size_t n = utf8::Decode(s, start, &r);
    if (n == 0 || start + n > cut) cut = start;
  }
  return s.substr(0, cut) + "…";
}

// Uses binary units with one decimal: 1536 becomes "1.5 KiB". Values below 1024, negative ones
// included, are printed as plain bytes.
std::string formatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char kUnits[] = {'K', 'M', 'G', 'T', 'P'};
  int64_t div = 1024;
  int units = 1;
  // Takes the largest unit that leaves at least 1 before the point. For 3145728, the first
  // division gives 3072, so div grows to 1048576 and the result is "3.0 MiB". The bound on units
  // keeps the index inside kUnits and div from overflowing.
  while (n / div >= 1024 && units < 5) {
    div *= 1024;
    ++units;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     kUnits[units - 1]);
}

// Copies the view into a card and gathers its warnings in a fixed order: the state of the server,
// a missing domain, the service's own warnings, then the clock. An empty list matters to
// clusterOverviewOf, which counts the cards that have warnings.
serverCard newServerCard(const service::ServerView& v) {
  serverCard c;
  c.ID = v.Server.ID;
  c.Name = v.Server.Name.empty() ? v.Server.ID : v.Server.Name;
  c.Region = v.Server.Region;
  c.Role = v.Server.Role;
  c.Status = v.Status;
  c.Tone = toneOf(v.Status);
  c.Version = v.Version;
  c.PublicIP = v.PublicIP;
  c.LastSeen = v.LastSeenAt;
  c.Sessions = v.Runtime.Sessions;
  c.Tunnels = v.Runtime.HTTPTunnels + v.Runtime.TCPTunnels;
  c.BytesToday = v.BytesToday;
  for (const auto& d : v.Domains) c.Domains.push_back(d.Domain);
  if (v.Status == "offline") {
    // Without a last-seen time there is no moment to name, so the text falls back to the bare
    // state.
    if (!v.LastSeenAt.IsZero()) {
      civil t = civilOf(v.LastSeenAt);
      c.Warnings.push_back(fmt::format("Offline since {} {} {:02d}:{:02d} UTC; its domains are not "
                                       "served.",
                                       kShortMonths[t.month - 1], t.day, t.hour, t.minute));
    } else {
      c.Warnings.push_back("Offline.");
    }
  } else if (v.Status == "disabled") {
    c.Warnings.push_back("Disabled: its tunnels are disconnected.");
  } else if (v.Status == "draining") {
    c.Warnings.push_back("Draining: no new tunnels; existing ones keep running.");
  } else if (v.Status == "failed") {
    if (v.LatestJob && !v.LatestJob->Error.empty()) {
      c.Warnings.push_back("Installation failed: " + clipText(v.LatestJob->Error, 160));
    } else {
      c.Warnings.push_back(
          "The installation did not finish; run Reinstall in the Quorvane admin panel.");
    }
  }
  // Asked only of servers that are online, so an offline or failed one does not get this on top of
  // its state warning; the control role is exempt.
  if (v.Server.Role != "control" && v.Domains.empty() && v.Status == "online") {
    c.Warnings.push_back("No tunnel domain is assigned, so it serves no tunnels.");
  }
  for (const auto& w : v.Warnings) {
    std::string_view text = qv::TrimASCIISpace(w.Detail);
    // A blank detail is replaced by the warning's code, so that no empty line reaches the card.
    c.Warnings.push_back(clipText(text.empty() ? std::string_view(w.Code) : text, 200));
  }
  auto off = v.Runtime.ClockOffset;
  // Both bounds are strict: an offset of exactly ten seconds either way gives no warning.
  if (off > std::chrono::seconds(10) || off < -std::chrono::seconds(10)) {
    // Whole seconds, halves away from zero.
    int64_t ns = off.count();
    // Integer division truncates toward zero, so half a second is first added in the direction of
    // the sign: 10.5 s becomes 11, -10.5 s becomes -11 and 10.4 s becomes 10.
    int64_t secs = (ns >= 0 ? ns + 500000000 : ns - 500000000) / 1000000000;
    c.Warnings.push_back(fmt::format("Clock off by {}: check NTP on the server.",
                                     FormatDuration(std::chrono::seconds(secs))));
  }
  return c;
}

// Builds a domain's card. names maps server IDs to names and may be empty when the server list
// failed to load; IDs are then shown instead. now decides how close the certificate is to its end.
domainCard newDomainCard(const service::TunnelDomainView& v,
                         const std::map<std::string, std::string>& names, Time now) {
  const store::TunnelDomain& d = v.TunnelDomain;
  domainCard c;
  c.ID = d.ID;
  c.Domain = d.Domain;
  c.Default = d.IsDefault;
  c.Status = v.Status;
  c.Tone = toneOf(v.Status);
  c.CertStatus = v.Certificate.Status;
  c.CertExpires = v.Certificate.ExpiresAt;
  c.DNSProvider = d.DNSProvider;
  c.DNSCheckedAt = d.DNSCheckedAt;
  c.DNSError = clipText(d.DNSError, 200);
  c.CertError = clipText(v.Certificate.Error, 200);
  // Returns an empty string both for an unknown ID and for a server without a name; the callers
  // then fall back to the ID.
  auto nameOf = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  c.Server = v.ServerName;
  if (c.Server.empty()) c.Server = nameOf(d.ServerID);
  if (c.Server.empty()) c.Server = d.ServerID;
  c.Config = d.Origin == "config";
  c.Records = static_cast<int64_t>(v.DNSRecords.size());
  for (const auto& rec : v.DNSRecords) {
    if (rec.Status == "ok") ++c.RecordsOK;
  }
  // The DNS part is left out when there are no records, and for a domain from the configuration
  // that srv_main both owns and serves.
  c.ShowDNS = c.Records > 0 &&
              !(c.Config && v.ServingServerID == "srv_main" && d.ServerID == "srv_main");
  // An empty ServingServerID does not count as being served elsewhere.
  if (!v.ServingServerID.empty() && v.ServingServerID != d.ServerID) {
    c.ServingElsewhere = true;
    c.ServingServerName = nameOf(v.ServingServerID);
    if (c.ServingServerName.empty()) c.ServingServerName = v.ServingServerID;
    c.Warnings.push_back("Moving to " + c.Server + "; " + c.ServingServerName +
                         " serves it until DNS points at the new server.");
  }
  if (v.Move && v.Move->State == "waiting_for_dns") {
    // How long the move has waited and what DNS answers instead.
    c.Warnings.push_back(clipText(
        "Waiting " + FormatDuration(std::chrono::seconds(v.Move->WaitingSeconds)) + ": " +
            v.Move->Message,
        300));
  }
  if (!d.Enabled) c.Warnings.push_back("Disabled: no new tunnels or reservations on this domain.");
  // With three records of which one is "ok", the text reads "2 of 3 records". Nothing is said
  // while the DNS part is hidden.
  if (c.ShowDNS && c.RecordsOK < c.Records) {
    c.Warnings.push_back(fmt::format("DNS: {} of {} records are missing or wrong.",
                                     c.Records - c.RecordsOK, c.Records));
  }
  if (!c.DNSError.empty()) c.Warnings.push_back("DNS: " + c.DNSError);
  const std::string& cs = v.Certificate.Status;
  // At most one branch of this chain adds a warning. An active certificate gets one with less than
  // 21 days left, also when its time has already passed; an unset expiry is skipped here, whereas
  // under "expiring" it reads as "soon".
  if (cs == "active" && !c.CertExpires.IsZero() &&
      c.CertExpires - now < std::chrono::hours(24 * 21)) {
    c.Warnings.push_back("The certificate expires " + expiryText(c.CertExpires, now) + ".");
  } else if (cs == "expiring") {
    c.Warnings.push_back("The certificate expires " + expiryText(c.CertExpires, now) + ".");
  } else if (cs == "failed") {
    c.Warnings.push_back(c.CertError.empty() ? "The certificate could not be issued."
                                             : "Certificate: " + c.CertError);
  } else if (cs == "none" && d.DNSProvider == "manual" && !c.Config &&
             v.Status == "pending_dns") {
    c.Warnings.push_back(
        "Manual DNS: upload a wildcard certificate or switch the domain to Cloudflare.");
  }
  return c;
}

// Collects the overview from three service calls and keeps whatever loads: a failed call is logged
// and leaves its part empty rather than failing the page. Servers are listed first because the
// domain cards look up their names.
clusterOverview handler::clusterOverviewOf(const http::Request& r) {
  clusterOverview out;
  Time now = this->now();
  std::map<std::string, std::string> names;
  auto servers = svc->ListServers(r.ctx);
  if (!servers.ok()) {
    log.Warn("admin: overview: list servers", {{"err", servers.error()}});
    out.Error = "The server list could not be loaded: " + service::PublicMessage(servers.error());
  } else {
    for (const auto& s : *servers) {
      names[s.Server.ID] = s.Server.Name;
      out.Servers.push_back(newServerCard(s));
    }
  }
  auto domains = svc->ListTunnelDomains(r.ctx);
  if (!domains.ok()) {
    log.Warn("admin: overview: list tunnel domains", {{"err", domains.error()}});
    // The first failure keeps its message; a second one is only logged.
    if (out.Error.empty()) {
      out.Error =
          "The tunnel domains could not be loaded: " + service::PublicMessage(domains.error());
    }
  } else {
    for (const auto& d : *domains) out.Domains.push_back(newDomainCard(d, names, now));
  }
  // Counts cards, not messages: a server with three warnings adds 1.
  for (const auto& c : out.Servers) out.Warnings += c.Warnings.empty() ? 0 : 1;
  for (const auto& c : out.Domains) out.Warnings += c.Warnings.empty() ? 0 : 1;
  auto q = svc->ListQuarantinedUsage(r.ctx, actor(r), "", 500);
  if (!q.ok()) {
    log.Warn("admin: overview: quarantined usage", {{"err", q.error()}});
  } else {
    out.Quarantined = static_cast<int64_t>(q->size());
    out.QuarantineN = std::to_string(out.Quarantined);
    // The call returns at most the 500 rows asked for, so a full result is shown as "500+",
    // meaning that there may be more.
    if (out.Quarantined >= 500) out.QuarantineN += "+";
  }
  return out;
}

// The known reason codes with their explanations. The list is built on the first call and lives
// until the program ends, so the returned reference stays valid.
const std::vector<reasonEntry>& quarantineReasons() {
  static const std::vector<reasonEntry> reasons = {
      {"implausible",
       "Implausible: more traffic than the server's link capacity allows for that day."},
      {"lost", "Lost: a batch the server could not resend (a marker; nothing to book)."},
      {"no_session",
       "No session: the server reported usage for an account the control server never sent "
       "there."},
      {"too_old", "Too old: usage of a day before the previous month."},
  };
  return reasons;
}

// Lists quarantined rows, optionally for one server, and adds what the page needs to show them:
// server labels, user emails and reason texts.
void handler::quarantine(http::ResponseWriter& w, const http::Request& r) {
  auto query = r.Query();
  std::string filter(qv::TrimASCIISpace(query.Get("server")));
  // An overlong filter is dropped, which shows the rows of all servers instead of an error.
  if (filter.size() > 64) filter.clear();
  auto rows = svc->ListQuarantinedUsage(r.ctx, actor(r), filter, 500);
  if (!rows.ok()) return fail(w, r, "quarantine: list", rows.error());
  std::vector<std::string> ids;
  ui::ServerLabels labels = serverLabels(r, &ids);
  quarantineView v;
  v.Limit = 500;
  v.Self = "/admin/usage/quarantine";
  v.Server = filter;
  // Also true when exactly 500 rows exist, since the count alone cannot tell that from a cut list.
  v.Full = rows->size() >= 500;
  v.Reasons = quarantineReasons();
  if (!filter.empty()) v.Self += "?server=" + http::QueryEscape(filter);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) v.Servers.push_back({id, labels.Label(id), id == filter});
  // Remembers emails by user ID, so a user with many rows is looked up once. A failed lookup is
  // remembered too, as an empty email, and does not stop the page.
  std::map<int64_t, std::string> emails;
  for (const auto& q : *rows) {
    quarantineRow row;
    row.ID = q.ID;
    row.ServerID = q.ServerID;
    row.Epoch = q.Epoch;
    row.Seq = q.Seq;
    row.UserID = q.UserID;
    row.Day = q.Day;
    row.BytesIn = q.BytesIn;
    row.BytesOut = q.BytesOut;
    row.Requests = q.Requests;
    row.Reason = q.Reason;
    row.CreatedAt = q.CreatedAt;
    row.Total = q.BytesIn + q.BytesOut;
    auto it = emails.find(q.UserID);
    if (it == emails.end()) {
      auto u = st->GetUser(r.ctx, q.UserID);
      it = emails.emplace(q.UserID, u.ok() ? u->Email : std::string()).first;
    }
    row.UserEmail = it->second;
    // The raw code stands in for any reason that the list does not explain.
    row.ReasonText = q.Reason;
    for (const auto& e : quarantineReasons()) {
      if (e.Code == q.Reason) row.ReasonText = e.Text;
    }
    row.ServerLabel = labels.Label(q.ServerID);
    v.Rows.push_back(std::move(row));
  }
  render(w, r, 200, "quarantine.html", "Quarantined usage", "admin-home", tmpl::ToValue(v));
}

// Applies or discards the selected rows. Each outcome sets a flash message and redirects to back.
// The whole selection is parsed before the service is called, so one invalid ID means that nothing
// is resolved.
void handler::quarantineResolve(http::ResponseWriter& w, const http::Request& r) {
  std::string back = safeAdminNext(formValue(r, "next"), "/admin/usage/quarantine");
  std::string action = formValue(r, "action");
  if (action != "apply" && action != "discard") {
    flash(r, "error", "Choose Apply or Discard.");
    return redirect(w, r, back);
  }
  std::vector<int64_t> ids;
  for (const auto& raw : formValues(r, "id")) {
    auto n = parseInt(qv::TrimASCIISpace(raw));
    // Row IDs start at 1; text that is not a number is refused together with zero and negative
    // values.
    if (!n || *n < 1) {
      flash(r, "error", "The selection contains an invalid row.");
      return redirect(w, r, back);
    }
    ids.push_back(*n);
  }
  bool apply = action == "apply";
  auto days = svc->ResolveQuarantinedUsage(r.ctx, actor(r), ids, apply);
  if (!days.ok()) {
    flashErr(r, days.error());
    return redirect(w, r, back);
  }
  // The service takes each ID once, so the message counts them the same way.
  size_t distinct = std::set<int64_t>(ids.begin(), ids.end()).size();
  // For the IDs 7, 7 and 9 this reads "2 rows".
  std::string rows = distinct == 1 ? "1 row" : fmt::format("{} rows", distinct);
  if (apply) {
    // Adds incoming and outgoing bytes over all the days that the service returned; a discard does
    // not use them.
    int64_t total = 0;
    for (const auto& d : *days) total += d.BytesIn + d.BytesOut;
    flash(r, "success",
          fmt::format("{} applied: {} booked on the original days.", rows, formatBytes(total)));
  } else {
    flash(r, "success", rows + " discarded. Nothing was booked.");
  }
  redirect(w, r, back);
}

}  // namespace qv::admin
