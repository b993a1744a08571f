/*
 * Manages the tunnel domains: create, change, move to another server, check DNS, install a
 * certificate, delete, and build the views that show them. The operations check their input and
 * the limits first, then write to the store, then tell the cluster layer, and leave audit entries.
 * A move keeps two servers in play: ServerID is the assigned one, and ServingServerID names the
 * old one until serving passes over. Status follows the serving server, while the expected DNS
 * records follow the assigned one. DNS checks and certificate uploads are split into a begin and
 * an end step, shared by a blocking and a coroutine version.
 */
#include "internal/server/service/tunnel_domains.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/secretbox/secretbox.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/service.h"
#include "internal/server/types/protected.h"

namespace qv::service {

// These keys are how parseDNSState reads the DNSState text of a stored domain, so they must agree
// with the text already in the store.
QV_JSON_FIELDS(dnsStateRecord, QV_FIELD(Type, "type"), QV_FIELD(Name, "name"),
               QV_FIELD(Value, "value"), QV_FIELD(Status, "status"),
               QV_FIELD(Answers, "answers"))

namespace {

constexpr std::string_view kExampleDomain = "tunnels.example.com";
// Equals the 64 KiB that the message in uploadBegin quotes; change both together.
constexpr size_t kCertMax = 65536;
constexpr size_t kCloudflareBodyMax = 64 * 1024;

// Lets "t.example." and "t.example" compare as equal. One dot is removed, not several.
std::string noTrailingDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Matches on label borders: "a.t.example" is under "t.example", but "at.example" is not, since the
// character before the suffix must be a dot. An empty name matches nothing. Case is not folded, so
// callers pass lowercase names.
bool underOrEqual(std::string_view host, std::string_view name) {
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() + 1 && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

// The defaults stand for refusal: an answer that lacks a field reads as not successful or not
// active.
struct cloudflareAnswer {
  struct result {
    std::string Status;
  };
  bool Success = false;
  result Result;
};
QV_JSON_FIELDS(cloudflareAnswer::result, QV_FIELD(Status, "status"))
QV_JSON_FIELDS(cloudflareAnswer, QV_FIELD(Success, "success"), QV_FIELD(Result, "result"))

}  // namespace

// ---- Plain functions ----

std::string TunnelDomainStatus(const store::TunnelDomain& d, std::string_view tls_mode) {
  // The order of the tests matters. Disabled wins over everything, then come the two cases that
  // need neither DNS nor a certificate, and only then is the stored check state used.
  if (!d.Enabled) return "disabled";
  if (d.Origin == "config" && d.Serving() == "srv_main") return "active";
  if (qv::ToLower(std::string(qv::TrimSpace(tls_mode))) == "off") return "active";
  // During a move DNSOK speaks about the new server. While ServingServerID is still set the old
  // server goes on serving, so a failed check against the new one must not turn the domain to
  // pending.
  bool dns = d.DNSOK || (d.Moving() && !d.ServingServerID.empty());
  // An expiring certificate is still valid and keeps the domain active.
  bool cert = d.CertStatus == "active" || d.CertStatus == "expiring";
  return dns && cert ? "active" : "pending_dns";
}

std::vector<dnsStateRecord> parseDNSState(std::string_view text) {
  std::vector<dnsStateRecord> out;
  if (std::string(qv::TrimSpace(text)).empty()) return out;
  // Unreadable text counts as no state. A new empty list is returned because out may be partly
  // filled.
  if (json::Unmarshal(text, out)) return {};
  return out;
}

// Turns user input into the stored form of the name, or into an error text fit for the user.
// Callers go on with the returned name, not with their input.
Result<std::string> normalizeTunnelDomain(std::string_view text) {
  std::string t = std::string(qv::TrimSpace(text));
  if (t.empty())
    return Validation(fmt::format("Enter the tunnel domain, e.g. {}.", kExampleDomain));
  auto n = names::NormalizeHostname(t);
  if (!n.ok()) return newErr("validation", sentence(n.error().Message()), n.error());
  const std::string& name = *n;
  if (netguard::IsIP(name, /*allow_zone=*/true))
    return Validation("A tunnel domain must be a domain name, not an IP address.");
  if (name.find('.') == std::string::npos) {
    return Validation(fmt::format(
        "{} is not a usable tunnel domain: use a domain with at least two labels, e.g. {}.",
        Quote(name), kExampleDomain));
  }
  // The longest accepted name has 189 characters, the number the message gives.
  if (name.size() >= 190) {
    return Validation(fmt::format("A tunnel domain must be at most {} characters long.", 189));
  }
  return name;
}

// Turns a protected-name error into a conflict and prefers that error's own text. No error stays
// no error, so the result can go straight into QV_RETURN_IF_ERROR.
qv::Error protectedErr(const qv::Error& err) {
  if (!err) return {};
  std::string msg = err.Message();
  if (const auto* p = As<types::ProtectedError>(err); p != nullptr && !p->msg.empty()) msg = p->msg;
  return newErr("conflict", msg, err);
}

std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  // A host that ends with a bracket has no port. Without this test the search for the last colon
  // would cut into the IPv6 address.
  if (!rest.ends_with("]")) {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) rest = rest.substr(0, colon);
  }
  while (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  return std::string(rest);
}

// Goes through whole seconds, so fractions do not show up in messages. The zero time has no
// meaningful date and becomes "unknown".
std::string formatTime(Time t) {
  if (t == Time{}) return "unknown";
  return json::FormatTime(Time::FromUnix(t.Unix()));
}

std::shared_ptr<HTTPDoer> NewCloudflareDoer(std::string ca_pem) {
  platform::http::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  // A redirect is not followed, so its 3xx status reaches verifyCloudflareToken, which reports it
  // as unexpected and does not take it for an accepted token.
  o.follow_redirects = false;
  o.max_response_bytes = 1u << 20;
  o.ca_pem = std::move(ca_pem);
  return std::make_shared<ClientDoer>(std::move(o));
}

// ---- Views ----

std::optional<TunnelDomainMove> MoveOf(const store::TunnelDomain& d,
                                       const std::vector<DNSRecord>& records,
                                       std::string_view from_name, std::string_view to_name,
                                       Time now) {
  // A move passes through up to three states: waiting_for_dns, dns_ok while the hold time runs,
  // and flipped once the new server serves. A domain that is not moving has no move view.
  if (!d.Moving()) return std::nullopt;
  TunnelDomainMove m;
  m.FromServerID = d.ServingServerID;
  m.StartedAt = d.MoveStartedAt;
  m.DNSCheckedAt = d.DNSCheckedAt;
  m.DNSOKSince = d.DNSOKSince;
  m.FlippedAt = d.MoveFlippedAt;
  // An empty ServingServerID during a move means that serving has already passed over, so waiting
  // time and DNS details no longer apply.
  if (d.ServingServerID.empty()) {
    m.State = "flipped";
    m.Message = fmt::format("{} serves the domain; the old server hands it over.", to_name);
    return m;
  }
  // Held at zero in case the clock stands before the stored start time.
  m.WaitingSeconds = std::max<int64_t>(0, now.Unix() - d.MoveStartedAt.Unix());
  // A check from before the start looked for the old server's records.
  const bool checked = d.DNSCheckedAt != Time{} && d.DNSCheckedAt >= d.MoveStartedAt;
  if (d.DNSOK && checked) {
    m.State = "dns_ok";
    m.Message = fmt::format(
        "DNS points at {}; serving passes to it once DNS has pointed there for the hold time.",
        to_name);
    return m;
  }
  m.State = "waiting_for_dns";
  std::vector<std::string> parts;
  // Without a check since the start no findings are listed, and the message below says that the
  // first check is still awaited.
  if (checked) {
    for (const auto& r : records) {
      if (r.Status == "ok") continue;
      std::string want = r.Value.empty() ? "an unknown address" : r.Value;
      if (r.Answers.empty()) {
        parts.push_back(fmt::format("{} {} has no address (it must be {})", r.Type, r.Name, want));
      } else {
        std::string got;
        for (const auto& a : r.Answers) got += (got.empty() ? "" : ", ") + a;
        parts.push_back(fmt::format("{} {} answers {} instead of {}", r.Type, r.Name, got, want));
      }
    }
  }
  std::string what;
  for (const auto& p : parts) what += (what.empty() ? "" : "; ") + p;
  m.Message = what.empty()
                  ? fmt::format("Waiting for the first DNS check against {}.", to_name)
                  : fmt::format("Waiting for DNS to point at {}: {}.", to_name, what);
  m.Message += fmt::format(" {} serves the domain until then.", from_name);
  return m;
}

// An ID that is empty or longer than 64 characters gets the same answer as an unknown one, without
// a query. Surrounding spaces are ignored.
Result<store::TunnelDomain> Service::loadTunnelDomain(const Context& ctx, std::string_view id) {
  std::string key = std::string(qv::TrimSpace(id));
  if (key.empty() || key.size() > 64) return NotFound("Tunnel domain not found.");
  auto d = Store->GetTunnelDomain(ctx, key);
  if (!d.ok()) return notFoundOr("load tunnel domain", d.error(), "Tunnel domain not found.");
  return *d;
}

Result<std::vector<TunnelDomainView>> Service::ListTunnelDomains(const Context& ctx) {
  auto rows = Store->ListTunnelDomains(ctx);
  if (!rows.ok()) return internal("list tunnel domains", rows.error());
  // Loaded once for the whole list, so the views do not query the servers for each domain.
  QV_ASSIGN_OR_RETURN(auto servers, serversByID(ctx));
  std::vector<TunnelDomainView> out;
  for (const auto& d : *rows) out.push_back(domainView(d, servers));
  return out;
}

Result<TunnelDomainView> Service::GetTunnelDomain(const Context& ctx, std::string_view id) {
  QV_ASSIGN_OR_RETURN(store::TunnelDomain d, loadTunnelDomain(ctx, id));
  return tunnelDomainView(ctx, d);
}

Result<TunnelDomainView> Service::tunnelDomainView(const Context& ctx,
                                                   const store::TunnelDomain& d) {
  QV_ASSIGN_OR_RETURN(auto servers, serversByID(ctx));
  return domainView(d, servers);
}

// Joins the stored row with the server rows and the live state of the serving server. Missing
// servers are tolerated: names fall back to the ID or stay empty, so one lost row does not fail a
// whole list.
TunnelDomainView Service::domainView(const store::TunnelDomain& d,
                                     const std::map<std::string, store::Server>& servers) {
  TunnelDomainView v;
  v.TunnelDomain = d;
  // The view goes out to callers, so the sealed token is removed from this copy; the row passed in
  // stays as it is.
  v.TunnelDomain.CloudflareTokenEnc.clear();
  v.ServingServerID = d.Serving();
  if (auto it = servers.find(d.ServerID); it != servers.end()) v.ServerName = it->second.Name;

  types::ServerRuntime rt;
  const store::Server* serving = nullptr;
  if (auto it = servers.find(v.ServingServerID); it != servers.end()) serving = &it->second;
  if (serving != nullptr) {
    rt = runtimeOf(*serving);
  } else if (v.ServingServerID == "srv_main") {
    store::Server main;
    main.ID = "srv_main";
    main.Role = "control";
    rt = runtimeOf(main);
  }
  // The mode the server reports at run time comes first. If it reports none, the control server
  // and an unknown server use the local config, and another server uses its stored setting.
  std::string tls = rt.TLSMode;
  if (tls.empty()) {
    tls = (serving == nullptr || serving->IsControl()) ? Cfg->TLS.Mode : serving->TLSMode;
  }
  v.Status = TunnelDomainStatus(d, tls);
  // In a move this differs from the serving server above: the records must show where DNS has to
  // point, which is the new server.
  const store::Server* assigned = nullptr;
  if (auto it = servers.find(d.ServerID); it != servers.end()) assigned = &it->second;
  v.DNSRecords = dnsRecords(d, assigned);
  v.Certificate.Status = d.CertStatus.empty() ? "none" : d.CertStatus;
  v.Certificate.Issuer = d.CertIssuer;
  v.Certificate.ExpiresAt = d.CertNotAfter;
  v.Certificate.Error = d.CertError;
  // Falls back to the ID when the server is unknown or has no name, so that move messages still
  // name something.
  auto nameOf = [&](const std::string& id) {
    auto it = servers.find(id);
    if (it != servers.end() && !it->second.Name.empty()) return it->second.Name;
    return id;
  };
  v.Move = MoveOf(d, v.DNSRecords, nameOf(d.ServingServerID), nameOf(d.ServerID), now());
  return v;
}

// Lists the records the domain needs, for the name itself and its wildcard, and adds the result of
// the last check where it still applies. The addresses come from the server row, or from the
// config when srv_main has no row.
std::vector<DNSRecord> Service::dnsRecords(const store::TunnelDomain& d,
                                           const store::Server* server) const {
  std::vector<dnsStateRecord> state = parseDNSState(d.DNSState);
  std::string v4;
  std::string v6;
  if (server != nullptr) {
    std::tie(v4, v6) = serverIPs(*server);
  } else if (d.ServerID == "srv_main") {
    v4 = std::string(qv::TrimSpace(Cfg->Cluster.PublicIPv4));
    v6 = std::string(qv::TrimSpace(Cfg->Cluster.PublicIPv6));
  }
  std::string name = d.Domain;
  std::vector<std::string> names = {name, "*." + name};
  auto fill = [&](std::string_view type, const std::string& host, const std::string& expected) {
    DNSRecord r{std::string(type), host, expected, "missing", {}};
    for (const auto& s : state) {
      if (qv::ToLower(s.Type) != qv::ToLower(type) ||
          qv::ToLower(noTrailingDot(s.Name)) != qv::ToLower(host))
        continue;
      // With no known address, the value the check used is shown in its place.
      if (r.Value.empty()) r.Value = s.Value;
      if (!r.Value.empty() && r.Value == s.Value &&
          (s.Status == "ok" || s.Status == "missing" || s.Status == "wrong")) {
        r.Status = s.Status;
        r.Answers = s.Answers;
      }
      // The first stored entry with this type and name decides; later ones are not looked at.
      break;
    }
    return r;
  };
  std::vector<DNSRecord> out;
  for (const auto& n : names) out.push_back(fill("A", n, v4));
  bool aaaa = !v6.empty();
  // With no address known for srv_main, the only hint that IPv6 is in use is a stored AAAA entry
  // for the bare name. Without one, just the A records are listed.
  if (!aaaa && v4.empty() && d.ServerID == "srv_main") {
    aaaa = std::any_of(state.begin(), state.end(), [&](const dnsStateRecord& s) {
      return qv::ToLower(s.Type) == "aaaa" &&
             qv::ToLower(noTrailingDot(s.Name)) == qv::ToLower(name);
    });
  }
  if (aaaa) {
    for (const auto& n : names) out.push_back(fill("AAAA", n, v6));
  }
  return out;
}

// Puts the default domain first and leaves disabled ones out; otherwise the order of the list is
// kept.
Result<std::vector<std::string>> Service::TunnelDomainsForMeta(const Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto list, allDomainHosts(ctx));
  std::vector<std::string> out;
  for (const auto& d : list) {
    if (d.Enabled && d.Default) out.push_back(d.Name);
  }
  for (const auto& d : list) {
    if (d.Enabled && !d.Default) out.push_back(d.Name);
  }
  return out;
}

// ---- Checks ----

qv::Error Service::checkDomainOverlap(const Context& ctx, std::string_view name) {
  // Refuses a name that contains, or lies within, an existing tunnel domain, and a name that would
  // contain a customer's custom domain. Otherwise a host could belong to two owners.
  auto rows = Store->ListTunnelDomains(ctx);
  if (!rows.ok()) return internal("tunnel domain overlap: list", rows.error());
  std::vector<std::string> existing;
  for (const auto& d : *rows) existing.push_back(platform::net::LowerHost(d.Domain));
  // While the store has no domain rows, the configured base domain takes their place in the
  // comparison.
  if (existing.empty() && !platform::net::LowerHost(Cfg->BaseDomain).empty()) {
    existing.push_back(platform::net::LowerHost(Cfg->BaseDomain));
  }
  for (const auto& t : existing) {
    // Tested both ways round: with t.example in place, a.t.example is refused, and with
    // a.t.example in place, t.example is refused.
    if (underOrEqual(name, t) || underOrEqual(t, name)) {
      return Taken(fmt::format("{} overlaps the tunnel domain {}.", name, t));
    }
  }
  // Reads pages of 1000 until one comes back short: 2500 rows take three queries, and exactly 1000
  // rows take a second, empty one.
  for (int64_t offset = 0;; offset += 1000) {
    auto page = Store->ListAllReservedDomains(ctx, "custom", 1000, offset);
    if (!page.ok()) return internal("tunnel domain overlap: custom domains", page.error());
    for (const auto& d : page->Items) {
      std::string h = platform::net::LowerHost(d.Hostname);
      if (underOrEqual(h, name)) {
        return Taken(fmt::format("{} contains {}, a customer's custom domain.", name, h));
      }
    }
    if (page->Items.size() < 1000) break;
  }
  return {};
}

// Goes from cheap to costly: the form of the token, then whether secrets can be sealed at all,
// then the request to Cloudflare. The trimmed token is returned, and callers store that form.
Result<std::string> Service::validateCloudflareToken(const Context& ctx, std::string_view token) {
  std::string t = std::string(qv::TrimSpace(token));
  bool visible =
      std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= 33 && c <= 126; });
  if (t.size() < 20 || t.size() > 200 || !visible) {
    return Validation(
        fmt::format("cloudflare_api_token must be {} to {} visible ASCII characters.", 20, 200));
  }
  // Asked before the network call, because a token that cannot be sealed cannot be stored either.
  QV_RETURN_IF_ERROR(secrets().error());
  QV_RETURN_IF_ERROR(verifyCloudflareToken(ctx, t));
  return t;
}

// Separates two kinds of failure: a validation error means the token itself was refused, while
// unavailable means that no clear answer came and the same token may be tried again.
qv::Error Service::verifyCloudflareToken(const Context& ctx, std::string_view token) {
  // Built once and shared by later calls; it serves when no CloudflareHTTP is set.
  static const std::shared_ptr<HTTPDoer> fallback = NewCloudflareDoer();
  std::shared_ptr<HTTPDoer> doer = CloudflareHTTP ? CloudflareHTTP : fallback;
  // Trailing slashes are cut off below, so joining the path does not produce a double slash.
  std::string base =
      CloudflareAPIBase.empty() ? std::string(kCloudflareAPIBase) : CloudflareAPIBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  platform::http::ClientRequest req;
  req.method = "GET";
  req.url = base + "/client/v4/user/tokens/verify";
  req.header.Set("Authorization", "Bearer " + std::string(token));
  req.header.Set("Accept", "application/json");
  auto [cctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto resp = doer->Do(cctx, req);
  cancel();
  if (!resp.ok()) {
    log().Warn("cloudflare token check failed", {{"err", resp.error()}});
    return Unavailable("Cloudflare could not be reached to check the API token; try again.");
  }
  // Only the first 64 KiB are parsed. A longer answer is cut and will normally count as
  // unreadable.
  std::string body = resp->body.substr(0, kCloudflareBodyMax);
  int status = resp->status;
  if (status == 401 || status == 403) return Validation("Cloudflare rejected the API token.");
  if (status == 200) {
    cloudflareAnswer a;
    // Unmarshal returns an error, so a true result here means that parsing failed.
    if (json::Unmarshal(body, a)) {
      log().Warn("cloudflare token check: unreadable answer");
      return Unavailable("Cloudflare could not check the API token right now; try again.");
    }
    // Both conditions are needed: a successful answer can still describe a token that is not
    // active.
    if (a.Success && a.Result.Status == "active") return {};
    return Validation("Cloudflare rejected the API token.");
  }
  log().Warn("cloudflare token check: unexpected status", {{"status", status}});
  return Unavailable("Cloudflare could not check the API token right now; try again.");
}

// Binds the sealed text to the domain ID as associated data, so it can be opened only with the
// same ID. A row needs its final ID before its token is sealed, and the text cannot be copied to
// another domain.
Result<std::string> Service::sealToken(std::string_view domain_id, std::string_view token) {
  QV_ASSIGN_OR_RETURN(const secretbox::Box* box, secrets());
  std::string aad = "tunnel_domain:" + std::string(domain_id);
  auto sealed = box->Seal(secretbox::View(token), secretbox::View(aad));
  if (!sealed.ok()) return internal("seal cloudflare token", sealed.error());
  return std::string(sealed->begin(), sealed->end());
}

// ---- Operations ----

Result<TunnelDomainView> Service::CreateTunnelDomain(const Context& ctx,
                                                     const TunnelDomainInput& in) {
  // Input, protected names, provider and overlap are all checked before the row is built, and the
  // Cloudflare request comes last among the checks. After the insert, the cluster, audit and alert
  // steps follow.
  QV_RETURN_IF_ERROR(requireCluster());
  QV_ASSIGN_OR_RETURN(std::string name, normalizeTunnelDomain(in.Domain));
  std::string server_id = std::string(qv::TrimSpace(in.ServerID));
  if (server_id.empty()) {
    return Validation("Choose the server that serves this domain (server_id).");
  }
  auto server = Store->GetServer(ctx, server_id);
  if (!server.ok()) {
    // An unknown server is a mistake in the input here, so it is reported as a validation error
    // and not as not found.
    if (Is(server.error(), store::ErrNotFound)) {
      return newErr("validation", "Unknown server_id.", server.error());
    }
    return internal("create tunnel domain: load server", server.error());
  }
  QV_RETURN_IF_ERROR(
      protectedErr(types::CheckProtected(name, server->IsControl(), Cfg->Protected())));
  std::string provider = qv::ToLower(std::string(qv::TrimSpace(in.DNSProvider)));
  std::string token = std::string(qv::TrimSpace(in.CloudflareAPIToken));
  // A token sent along with the manual provider is refused, not silently dropped, so the caller
  // learns that it would have no effect.
  if (provider == "manual") {
    if (!token.empty()) {
      return Validation("cloudflare_api_token is only used with dns_provider cloudflare.");
    }
  } else if (provider != "cloudflare") {
    return Validation("dns_provider must be \"cloudflare\" or \"manual\".");
  }
  // Placed ahead of the token check, so a name that cannot be used costs no request to Cloudflare.
  QV_RETURN_IF_ERROR(checkDomainOverlap(ctx, name));
  if (provider == "cloudflare") {
    if (token.empty()) {
      return Validation("dns_provider cloudflare needs cloudflare_api_token (Zone → DNS → Edit).");
    }
    QV_ASSIGN_OR_RETURN(token, validateCloudflareToken(ctx, token));
  }
  store::TunnelDomain rec;
  // Set here because sealToken below binds the token to this ID.
  rec.ID = names::RandomID("tdom_");
  rec.Domain = name;
  rec.ServerID = server->ID;
  rec.Origin = "api";
  rec.DNSProvider = provider;
  rec.IsDefault = in.IsDefault;
  rec.Enabled = true;
  rec.CertSource = "none";
  rec.CertStatus = "none";
  if (provider == "cloudflare") {
    auto sealed = sealToken(rec.ID, token);
    // Wiped before the result is looked at, so the plain token is cleared on failure as well.
    SecureWipe(token);
    if (!sealed.ok()) return sealed.error();
    rec.CloudflareTokenEnc = std::move(*sealed);
    rec.CertSource = "acme";
    rec.CertStatus = "pending";
  }
  // No lock joins the earlier checks with this insert. The name may have been taken, or the server
  // removed, in the meantime, and both get their own answer.
  if (qv::Error err = Store->CreateTunnelDomain(ctx, rec)) {
    if (Is(err, store::ErrTunnelDomainTaken)) {
      return newErr("taken", fmt::format("{} is already a tunnel domain.", name), err);
    }
    if (Is(err, store::ErrNotFound)) return newErr("validation", "Unknown server_id.", err);
    return internal("create tunnel domain", err);
  }
  forgetDomainHosts(rec.ID);
  // A notification: never fails (see ClusterOps).
  (void)cluster().DomainChanged(Context::Background(), rec.ID);
  audit(ctx, 0, "integration.domain_create", name,
        fmt::format("tunnel domain {} ({}) on server {} ({}); dns {}; default {}", name, rec.ID,
                    Quote(server->Name), server->ID, provider, rec.IsDefault));
  alert(
      ctx, "domain.created", "Tunnel domain " + name + " was added",
      fmt::format("Tunnel domain {} ({}) was added on server {} ({}) through the Integration API.",
                  name, rec.ID, server->Name, server->ID));
  log().Info("tunnel domain created", {{"domain", name}, {"id", rec.ID}, {"server", server->ID}});
  // Read back so that the view shows the row as the store now holds it, not the record built
  // above.
  QV_ASSIGN_OR_RETURN(store::TunnelDomain stored, loadTunnelDomain(ctx, rec.ID));
  return tunnelDomainView(ctx, stored);
}

// Applies a patch: flags, token and server are optional, and an absent field stays as it is. Flags
// and token are stored before a move starts, so a move that fails to start leaves those changes in
// place.
Result<TunnelDomainView> Service::UpdateTunnelDomain(const Context& ctx, std::string_view id,
                                                     const TunnelDomainPatch& patch, bool force) {
  QV_RETURN_IF_ERROR(requireCluster());
  // Held to the end. DeleteTunnelDomain takes the same lock, so an update and a delete of one
  // domain do not overlap.
  auto stripe = lockInfra(id);
  QV_ASSIGN_OR_RETURN(store::TunnelDomain rec, loadTunnelDomain(ctx, id));
  store::TunnelDomain copy = rec;
  // Doubles as the change flag: a patch that repeats the current values adds no line and so causes
  // no write, notification or audit entry.
  std::vector<std::string> lines;
  if (patch.Enabled && *patch.Enabled != copy.Enabled) {
    copy.Enabled = *patch.Enabled;
    lines.push_back(fmt::format("enabled {}", copy.Enabled));
  }
  if (patch.IsDefault && *patch.IsDefault != copy.IsDefault) {
    copy.IsDefault = *patch.IsDefault;
    lines.push_back(fmt::format("default {}", copy.IsDefault));
  }
  // The default can be replaced but not just given up, since that would leave no default domain.
  // Make another domain the default first.
  if (rec.IsDefault && (!copy.IsDefault || !copy.Enabled)) {
    return Conflict("Choose another default domain first.");
  }
  if (copy.IsDefault && !copy.Enabled) {
    return Validation("A disabled domain cannot be the default domain.");
  }
  bool token_given = patch.CloudflareAPIToken.has_value();
  if (token_given) {
    QV_ASSIGN_OR_RETURN(std::string token, validateCloudflareToken(ctx, *patch.CloudflareAPIToken));
    auto sealed = sealToken(rec.ID, token);
    SecureWipe(token);
    if (!sealed.ok()) return sealed.error();
    copy.CloudflareTokenEnc = std::move(*sealed);
    copy.DNSProvider = "cloudflare";
    // A domain from the config file keeps its certificate source; only the provider and the token
    // change.
    if (copy.Origin != "config") copy.CertSource = "acme";
    lines.push_back("cloudflare token replaced (provider cloudflare)");
  }
  std::optional<store::Server> target;
  if (patch.ServerID) {
    std::string sid = std::string(qv::TrimSpace(*patch.ServerID));
    if (sid.empty()) return Validation("server_id must name a server.");
    // Naming the server that is already assigned is no move and passes without any of the move
    // checks.
    if (sid != rec.ServerID) {
      auto s = Store->GetServer(ctx, sid);
      if (!s.ok()) {
        if (Is(s.error(), store::ErrNotFound)) {
          return newErr("validation", "Unknown server_id.", s.error());
        }
        return internal("move tunnel domain: load server", s.error());
      }
      target = std::move(*s);
    }
  }
  // Every check, the move's included, runs before anything is stored; the
  // move starts only after the other changes of this call are in the store.
  std::function<void()> undo_move = [] {};
  if (target) {
    // A successful check has taken a place in the hourly move limit. The returned function gives
    // it back and must run on each later path where the move does not start.
    QV_ASSIGN_OR_RETURN(undo_move, checkMove(ctx, rec, *target, force));
  }
  if (!lines.empty()) {
    // Reads the row again because the token check may have taken seconds on the network. Only the
    // fields this call changes are laid over it, so other fields updated meanwhile, such as check
    // results, are not overwritten with old values.
    auto fresh = Store->GetTunnelDomain(ctx, rec.ID);
    if (!fresh.ok()) {
      undo_move();
      return notFoundOr("update tunnel domain", fresh.error(), "Tunnel domain not found.");
    }
    fresh->Enabled = copy.Enabled;
    fresh->IsDefault = copy.IsDefault;
    if (token_given) {
      fresh->CloudflareTokenEnc = copy.CloudflareTokenEnc;
      fresh->DNSProvider = copy.DNSProvider;
      fresh->CertSource = copy.CertSource;
    }
    if (qv::Error err = Store->UpdateTunnelDomain(ctx, *fresh)) {
      undo_move();
      return notFoundOr("update tunnel domain", err, "Tunnel domain not found.");
    }
    forgetDomainHosts(rec.ID);
    // A notification: never fails (see ClusterOps).
    (void)cluster().DomainChanged(Context::Background(), rec.ID);
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) joined += (i ? "; " : "") + lines[i];
    audit(ctx, 0, "integration.domain_update", rec.Domain,
          fmt::format("tunnel domain {} ({}): {}", rec.Domain, rec.ID, joined));
  }
  if (target) {
    // Noted before the move starts, for the audit entry, the alert and the log.
    std::string from = rec.Serving();
    if (qv::Error err = cluster().MoveDomain(ctx, rec.ID, target->ID, force)) {
      undo_move();
      return clusterErr("move tunnel domain", err);
    }
    audit(ctx, 0, "integration.domain_move", rec.Domain,
          fmt::format("tunnel domain {} ({}): {} -> {} ({}); force {}", rec.Domain, rec.ID, from,
                      target->ID, target->Name, force));
    alert(ctx, "domain.moved", "Tunnel domain " + rec.Domain + " is moving to " + target->Name,
          fmt::format("Tunnel domain {} ({}) is moving from server {} to {} ({}) (force={}).",
                      rec.Domain, rec.ID, from, target->Name, target->ID, force));
    log().Info("tunnel domain move started",
               {{"domain", rec.Domain}, {"from", from}, {"to", target->ID}, {"force", force}});
  }
  forgetDomainHosts(rec.ID);
  QV_ASSIGN_OR_RETURN(store::TunnelDomain stored, loadTunnelDomain(ctx, rec.ID));
  return tunnelDomainView(ctx, stored);
}

// Decides whether a move may start and returns the function that gives its place in the rate limit
// back. force skips the tests for an offline current server and for old CLIs, but not the rest.
Result<std::function<void()>> Service::checkMove(const Context& ctx, const store::TunnelDomain& rec,
                                                 const store::Server& target, bool force) {
  if (rec.Moving()) {
    return Conflict(fmt::format("A move of {} is already in progress.", rec.Domain));
  }
  QV_RETURN_IF_ERROR(
      protectedErr(types::CheckProtected(rec.Domain, target.IsControl(), Cfg->Protected())));
  PortRange range;
  if (!target.IsControl()) {
    if (target.AdminState != "active") {
      return Conflict(fmt::format("{} is {}; enable it before moving a domain to it.", target.Name,
                                  target.AdminState));
    }
    types::ServerRuntime rt = cluster().ServerRuntime(target.ID);
    // A server that is connected but not yet synced is refused as well.
    if (!rt.Connected || !rt.Synced) {
      return Conflict(
          fmt::format("{} is not connected; move the domain when it is online.", target.Name));
    }
    auto r = ParsePortRange(target.TCPPortRange);
    if (!r.ok()) return internal("move tunnel domain: target port range", r.error());
    range = *r;
  } else {
    QV_ASSIGN_OR_RETURN(range, serverPortRange(ctx, "srv_main"));
  }
  // Ports reserved on this domain stay with it, so each must fit the target's range. With a range
  // of 20000 to 20999, a reserved port 21000 blocks the move.
  auto outside = Store->PortReservationsOutside(ctx, rec.ID, range.First, range.Last);
  if (!outside.ok()) return internal("move tunnel domain: port reservations", outside.error());
  if (!outside->empty()) {
    std::vector<std::string> ports;
    for (int p : *outside) ports.push_back(std::to_string(p));
    bool one = ports.size() == 1;
    return Conflict(fmt::format("{} {} {} reserved on this domain but outside {}'s range {}-{}.",
                                one ? "Port" : "Ports", joinLimited(ports, 10), one ? "is" : "are",
                                target.Name, range.First, range.Last));
  }
  Time t = now();
  // Applies to ACME certificates, since a move has a new one issued; other sources have no such
  // limit here.
  if (rec.CertSource == "acme") {
    int count = 0;
    Time oldest{};
    for (Time at : rec.RotationLog) {
      // Counts replacements younger than seven days and keeps the oldest. With three on days 1, 3
      // and 5 and today day 6, the move is refused until day 8, when the first one drops out.
      if (t - at < std::chrono::hours(24 * 7)) {
        if (count == 0 || at < oldest) oldest = at;
        count++;
      }
    }
    if (count >= 3) {
      return LimitReached(fmt::format(
          "The certificate of {} was replaced {} times in the last 7 days (Let's Encrypt limit); "
          "move it again after {}.",
          rec.Domain, count, formatTime(oldest + std::chrono::hours(24 * 7))));
    }
  }
  std::string current = rec.Serving();
  // The current server must be reachable to hand the domain over. srv_main is exempt from the
  // test, and force skips it.
  if (current != "srv_main" && !force && !cluster().ServerRuntime(current).Connected) {
    std::string label = current;
    // The name only makes the message clearer; if the lookup fails, the ID is shown.
    if (auto s = Store->GetServer(ctx, current); s.ok()) label = s->Name;
    return Conflict(fmt::format(
        "The current server {} is offline, so it cannot hand over the domain. Retry with "
        "force=true to move it anyway.",
        label));
  }
  // Concerns domains that older CLIs may rely on: the configured or default one, when it leaves
  // the control server. A zero time means that no such CLI has been seen.
  if ((rec.Origin == "config" || rec.IsDefault) && current == "srv_main" && !target.IsControl() &&
      !force) {
    Time seen = cluster().LegacyLastSeen();
    if (seen != Time{} && t - seen < std::chrono::hours(24 * 30)) {
      return Conflict(fmt::format(
          "quorvane CLIs without broker support connected in the last 30 days (last seen {}); they "
          "cannot follow this domain to another server. Retry with force=true to move it anyway.",
          formatTime(seen)));
    }
  }
  // Comes last, so a move refused by an earlier test does not use up one of the ten places per
  // hour.
  rateGrant g = reserveRate("domain_moves", 10);
  if (!g.granted) {
    return LimitReached("Too many domain moves in the last hour; try again later.");
  }
  return g.undo;
}

Result<store::TunnelDomain> Service::verifyBegin(const Context& ctx, std::string_view id,
                                                 bool force) {
  QV_RETURN_IF_ERROR(requireCluster());
  QV_ASSIGN_OR_RETURN(store::TunnelDomain rec, loadTunnelDomain(ctx, id));
  // Only forced checks are limited. The place is not given back, so a forced check that fails
  // still counts.
  if (force && !reserveRate("forced_verifications", 30).granted) {
    return LimitReached("Too many forced DNS checks in the last hour; try again later.");
  }
  return rec;
}

// Sorts the errors: one with a user-facing type or code is returned, while any other is logged and
// the view is still delivered. The row is read again because the check has stored its result
// there.
Result<TunnelDomainView> Service::verifyEnd(const Context& ctx, const store::TunnelDomain& rec,
                                            bool force, const qv::Error& err) {
  if (err) {
    if (AsError(err) != nullptr || AsCodedError(err) != nullptr) {
      return clusterErr("verify tunnel domain", err);
    }
    // The check itself failed: its outcome is stored and shown in the view.
    log().Warn("tunnel domain check failed", {{"domain", rec.Domain}, {"err", err}});
  }
  audit(ctx, 0, "integration.domain_verify", rec.Domain,
        fmt::format("tunnel domain {} ({}): DNS check (force {})", rec.Domain, rec.ID, force));
  QV_ASSIGN_OR_RETURN(store::TunnelDomain stored, loadTunnelDomain(ctx, rec.ID));
  return tunnelDomainView(ctx, stored);
}

// The blocking version: the cluster check gets at most 10 seconds, while loading the row and
// building the view use the caller's own context.
Result<TunnelDomainView> Service::VerifyTunnelDomain(const Context& ctx, std::string_view id,
                                                     bool force) {
  QV_ASSIGN_OR_RETURN(store::TunnelDomain rec, verifyBegin(ctx, id, force));
  auto [cctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  qv::Error err = cluster().CheckDomain(cctx, rec.ID, force);
  cancel();
  return verifyEnd(ctx, rec, force, err);
}

// Runs the same steps without holding a thread during the check; the store work goes through
// Blocking. The parameters are taken by value because they must live in the coroutine across each
// co_await, and the lambdas refer to them.
boost::asio::awaitable<Result<TunnelDomainView>> Service::VerifyTunnelDomainAsync(Context ctx,
                                                                                  std::string id,
                                                                                  bool force) {
  std::function<Result<store::TunnelDomain>()> begin = [&] { return verifyBegin(ctx, id, force); };
  Result<store::TunnelDomain> rec = co_await Blocking(std::move(begin));
  if (!rec.ok()) co_return rec.error();
  qv::Error err;
  {
    // The block ends the timed context before the end step, which runs on ctx and so is not cut
    // off by this deadline.
    auto [cctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
    err = co_await cluster().CheckDomainAsync(cctx, rec->ID, force);
    cancel();
  }
  std::function<Result<TunnelDomainView>()> end = [&] { return verifyEnd(ctx, *rec, force, err); };
  Result<TunnelDomainView> view = co_await Blocking(std::move(end));
  co_return view;
}

// Checks an upload and takes one of ten places per hour. Certificate and key are tested for
// presence and size only; their content is left to the installation.
Result<Service::uploadGrant> Service::uploadBegin(const Context& ctx, std::string_view id,
                                                  std::string_view cert_pem,
                                                  std::string_view key_pem) {
  QV_RETURN_IF_ERROR(requireCluster());
  QV_ASSIGN_OR_RETURN(store::TunnelDomain rec, loadTunnelDomain(ctx, id));
  if (std::string(qv::TrimSpace(cert_pem)).empty() || std::string(qv::TrimSpace(key_pem)).empty()) {
    return Validation("Paste the certificate chain (cert_pem) and its private key (key_pem).");
  }
  if (cert_pem.size() > kCertMax || key_pem.size() > kCertMax) {
    return Validation("The certificate and the key must be at most 64 KiB each.");
  }
  rateGrant g = reserveRate("certificate_uploads", 10);
  if (!g.granted) {
    return LimitReached("Too many certificate uploads in the last hour; try again later.");
  }
  // The undo function travels with the row, so uploadEnd can give the place back if the
  // installation fails.
  return uploadGrant{std::move(rec), std::move(g.undo)};
}

// Completes both upload versions. A failed installation does not count against the hourly limit;
// after a success the row is read again, because the new serial and expiry date come from there.
Result<TunnelDomainView> Service::uploadEnd(const Context& ctx, const uploadGrant& g,
                                            const qv::Error& err) {
  const store::TunnelDomain& rec = g.rec;
  if (err) {
    g.undo();
    return clusterErr("install certificate", err);
  }
  QV_ASSIGN_OR_RETURN(store::TunnelDomain stored, loadTunnelDomain(ctx, rec.ID));
  audit(ctx, 0, "integration.domain_certificate", rec.Domain,
        fmt::format("tunnel domain {} ({}): manual certificate installed (serial {}, expires {})",
                    rec.Domain, rec.ID, stored.CertSerial, formatTime(stored.CertNotAfter)));
  alert(ctx, "domain.certificate_uploaded", "A certificate was uploaded for " + rec.Domain,
        fmt::format("A manual certificate (serial {}) was installed for tunnel domain {} ({}) "
                    "through the Integration API.",
                    stored.CertSerial, rec.Domain, rec.ID));
  return tunnelDomainView(ctx, stored);
}

Result<TunnelDomainView> Service::UploadDomainCertificate(const Context& ctx, std::string_view id,
                                                          std::string_view cert_pem,
                                                          std::string_view key_pem) {
  QV_ASSIGN_OR_RETURN(uploadGrant g, uploadBegin(ctx, id, cert_pem, key_pem));
  // A copy of our own that can be wiped after the call; the caller's buffer is only viewed here
  // and remains the caller's to clear.
  std::string key(key_pem);
  qv::Error err = cluster().InstallCertificate(ctx, g.rec.ID, cert_pem, key);
  SecureWipe(key);
  return uploadEnd(ctx, g, err);
}

boost::asio::awaitable<Result<TunnelDomainView>> Service::UploadDomainCertificateAsync(
    Context ctx, std::string id, std::string cert_pem, std::string key_pem) {
  // Declared first so that the key is wiped however the coroutine ends, also on the early return
  // when uploadBegin refuses.
  WipeOnExit wipe_key(key_pem);
  std::function<Result<uploadGrant>()> begin = [&] {
    return uploadBegin(ctx, id, cert_pem, key_pem);
  };
  Result<uploadGrant> g = co_await Blocking(std::move(begin));
  if (!g.ok()) co_return g.error();
  // Certificate and key live in the coroutine's parameters, so they stay valid while this call is
  // suspended.
  qv::Error err = co_await cluster().InstallCertificateAsync(ctx, g->rec.ID, cert_pem, key_pem);
  std::function<Result<TunnelDomainView>()> end = [&] { return uploadEnd(ctx, *g, err); };
  Result<TunnelDomainView> view = co_await Blocking(std::move(end));
  co_return view;
}

// Removes a domain in a fixed order: reservations, live tunnels, the row, then the cluster's
// share. Without force it refuses while customers still use the domain; the configured and the
// default domain are refused even with force.
qv::Error Service::DeleteTunnelDomain(const Context& ctx, std::string_view id, bool force) {
  QV_RETURN_IF_ERROR(requireCluster());
  auto stripe = lockInfra(id);
  QV_ASSIGN_OR_RETURN(store::TunnelDomain rec, loadTunnelDomain(ctx, id));
  if (rec.Origin == "config")
    return Conflict("This domain is configured in server.yml (base_domain).");
  if (rec.IsDefault) return Conflict("Choose another default domain first.");
  auto counts = Store->CountTunnelDomainReservations(ctx, rec.ID);
  if (!counts.ok()) return internal("delete tunnel domain: count reservations", counts.error());
  // The list is used twice: for the refusal below and for the first round of closing.
  std::vector<types::TunnelInfo> live = liveTunnelsOn(rec.Domain);
  if (!force && (counts->Hostnames > 0 || counts->Ports > 0 || !live.empty())) {
    return Conflict(fmt::format(
        "Customers still have {}, {} and {} on {}. Delete them first, or retry with force=true.",
        plural(counts->Hostnames, "reserved domain"), plural(counts->Ports, "reserved TCP port"),
        plural(static_cast<int64_t>(live.size()), "live tunnel"), rec.Domain));
  }
  std::string reason = "The tunnel domain " + rec.Domain + " was removed.";
  // Must come before the row is deleted, since the store answers ErrInUse while reservations
  // remain. The affected hosts and ports are announced once they are gone.
  if (force && (counts->Hostnames > 0 || counts->Ports > 0)) {
    auto deleted = Store->DeleteTunnelDomainReservations(ctx, rec.ID);
    if (!deleted.ok())
      return internal("delete tunnel domain: delete reservations", deleted.error());
    reservationsChanged(ctx, deleted->Hostnames, deleted->Ports);
  }
  int closed = 0;
  for (const auto& t : live) closed += closeTunnel(t.ID, reason);
  if (qv::Error err = Store->DeleteTunnelDomain(ctx, rec.ID)) {
    // A customer may have reserved something after the count above; the store then refuses, and
    // the domain stays.
    if (Is(err, store::ErrInUse)) {
      return newErr("conflict",
                    fmt::format("Customers still have reservations on {}. Retry with force=true.",
                                rec.Domain),
                    err);
    }
    if (Is(err, store::ErrNotFound)) return newErr("not_found", "Tunnel domain not found.", err);
    return internal("delete tunnel domain", err);
  }
  forgetDomainHosts(rec.ID);
  // The row no longer exists, so everything the cluster layer may need afterwards is copied along:
  // serving server, provider, zone, sealed token and DNS state.
  types::DeletedDomain gone{rec.ID,          rec.Domain,         rec.Serving(),
                            rec.DNSProvider, rec.CloudflareZone, rec.CloudflareTokenEnc,
                            rec.DNSState};
  // A notification: never fails (see ClusterOps).
  (void)cluster().DomainDeleted(Context::Background(), gone);
  // A second round for tunnels that opened between the first listing and the delete.
  for (const auto& t : liveTunnelsOn(rec.Domain)) closed += closeTunnel(t.ID, reason);
  audit(ctx, 0, "integration.domain_delete", rec.Domain,
        fmt::format("tunnel domain {} ({}) deleted; force {}; {} and {} deleted; {} closed",
                    rec.Domain, rec.ID, force, plural(counts->Hostnames, "reserved domain"),
                    plural(counts->Ports, "reserved TCP port"), plural(closed, "tunnel")));
  alert(ctx, "domain.deleted", "Tunnel domain " + rec.Domain + " was deleted",
        fmt::format("Tunnel domain {} ({}) was deleted through the Integration API (force={}).",
                    rec.Domain, rec.ID, force));
  log().Info("tunnel domain deleted", {{"domain", rec.Domain}, {"id", rec.ID}, {"force", force}});
  return {};
}

// Finds the tunnels on a domain or below it. Both sides are put in lowercase first, because
// underOrEqual compares exactly.
std::vector<types::TunnelInfo> Service::liveTunnelsOn(std::string_view name) const {
  std::vector<types::TunnelInfo> out;
  std::string n = platform::net::LowerHost(name);
  for (auto& t : directory().ListTunnels()) {
    std::string h = platform::net::LowerHost(t.Hostname);
    bool match = underOrEqual(h, n);
    if (!match) match = underOrEqual(platform::net::LowerHost(urlHost(t.PublicURL)), n);
    if (match) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace qv::service
