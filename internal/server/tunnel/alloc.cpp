// Tunnel requests: validation, the session's tunnel domain, the tunnel
// object, the choice of an HTTP tunnel's public host (reserved subdomain,
// custom domain, reclaimed host or random name), admission by the authority,
// insertion under the per-edge limits, and every refusal's wording. No
// registry lock is held while the store, limiter or authority is asked.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/asio/this_coro.hpp>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

namespace asio = boost::asio;
using State = Registry::State;

// The combined text has to be built first, because code and msg are moved into the typed error on
// the next line. handleTunnelReq later takes the code and message from that typed error and sends
// them to the agent.
Error allocErr(std::string code, std::string msg) {
  std::string text = code + ": " + msg;
  return Error::Typed(allocError{std::move(code), std::move(msg), false}, std::move(text));
}

// Same as allocErr but with the last flag set. insert uses it when a host or port is taken, and
// run() treats a conflict as a reason to try another name instead of failing the request.
Error conflictErr(std::string code, std::string msg) {
  std::string text = code + ": " + msg;
  return Error::Typed(allocError{std::move(code), std::move(msg), true}, std::move(text));
}

namespace {

std::string dash(const State& r, std::string_view path) { return r.cfg->DashboardURL(path); }

Error serviceHostErr(const std::string& host) {
  return allocErr(
      "invalid_request",
      fmt::format("{} is a Quorvane service host and cannot be used by a tunnel.", host));
}

// A record with an empty Kind counts as a subdomain reservation.
bool isSubdomainKind(const store::ReservedDomain& d) {
  return d.Kind.empty() || d.Kind == "subdomain";
}

}  // namespace

// Words a limit refusal that came from the authority. The codes with their own text are tested
// first, and everything else, including a code not named here, ends as tunnel_limit.
Error limitAllocErr(const State& r, const LimitError& le, const std::string& plan_name) {
  const std::string& c = le.Code;
  if (c == "tcp_limit") {
    return allocErr("tcp_limit",
                    fmt::format("Your {} plan allows {} simultaneous TCP tunnel{} and you already "
                                "have {} online. Stop one or upgrade at {}",
                                plan_name, le.Limit, plural(le.Limit), le.InUse, billingURL(r)));
  }
  if (c == "tcp_not_allowed") {
    return allocErr("tcp_not_allowed",
                    fmt::format("TCP tunnels are not available on the {} plan. Upgrade at {}",
                                plan_name, billingURL(r)));
  }
  if (c == "port_unavailable" || c == "domain_not_allowed" || c == "subdomain_not_reserved") {
    return reservationLimitErr(r, c, le.Limit, plan_name);
  }
  if (c == "account_suspended") {
    return allocErr("account_suspended",
                    "Your Quorvane account is suspended. Please contact support.");
  }
  // Reached by every code not handled above. A limit below 1 gets its own text, since telling the
  // user to stop a tunnel would not help on a plan that has none.
  if (le.Limit < 1) {
    return allocErr("tunnel_limit",
                    fmt::format("Your {} plan does not include tunnels. Upgrade at {}", plan_name,
                                billingURL(r)));
  }
  return allocErr("tunnel_limit",
                  fmt::format("Your {} plan allows {} simultaneous tunnel{} and you already have "
                              "{} online. Stop one or upgrade at {}",
                              plan_name, le.Limit, plural(le.Limit), le.InUse, billingURL(r)));
}

// The code picks the noun, with the TCP address as the default for any code other than the two
// tested. A positive limit means the user holds more than the plan includes: with limit 1 the text
// says "includes 1 custom domain", with 3 "includes 3 custom domains". Zero or less means the plan
// has none at all.
Error reservationLimitErr(const State& r, const std::string& code, int64_t limit,
                          const std::string& plan_name) {
  std::string one = "reserved TCP address", many = "reserved TCP addresses";
  if (code == "domain_not_allowed") {
    one = "custom domain";
    many = "custom domains";
  } else if (code == "subdomain_not_reserved") {
    one = "reserved subdomain";
    many = "reserved subdomains";
  }
  if (limit > 0) {
    return allocErr(code,
                    fmt::format("Your {} plan includes {} {} and this {} is beyond that. It "
                                "stays reserved for you; tunnels can use it again after an "
                                "upgrade or after you remove another one: {}",
                                plan_name, limit, limit == 1 ? one : many, one, billingURL(r)));
  }
  return allocErr(code, fmt::format("The {} plan does not include {}. Your reservation is kept "
                                    "and works again after an upgrade: {}",
                                    plan_name, many, billingURL(r)));
}

// The first bad entry refuses the whole list, and an empty list gives an empty result, for which
// newTunnel leaves basic_auth unset.
Result<std::vector<BasicCredential>> parseBasicAuth(const std::vector<std::string>& list) {
  constexpr std::size_t kMax = 10, kMaxLen = 512;
  std::vector<BasicCredential> out;
  if (list.empty()) return out;
  if (list.size() > kMax) {
    return allocErr("invalid_request",
                    fmt::format("At most {} basic auth credentials are allowed per tunnel.", kMax));
  }
  // Messages name a credential by its position counted from 1, so they never carry its text into
  // the answer or the log.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& e = list[i];
    if (e.size() > kMaxLen) {
      return allocErr(
          "invalid_request",
          fmt::format("Basic auth credential #{} is too long (max {} bytes).", i + 1, kMaxLen));
    }
    // The first colon separates the two parts, so "u:a:b" is user "u" with password "a:b". For
    // "u:" the colon is at 1 and the size is 2, which the last test refuses as an empty password.
    auto colon = e.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == e.size()) {
      return allocErr("invalid_request",
                      fmt::format("Basic auth credential #{} must look like user:password with a "
                                  "non-empty user and password.",
                                  i + 1));
    }
    BasicCredential c;
    // User and password are hashed separately and only the digests are kept in the credential.
    // Each target must have room for the 32 bytes that SHA256 writes.
    SHA256(reinterpret_cast<const unsigned char*>(e.data()), colon, c.User.data());
    SHA256(reinterpret_cast<const unsigned char*>(e.data() + colon + 1), e.size() - colon - 1,
           c.Password.data());
    out.push_back(c);
  }
  return out;
}

// ---- Per-edge limits and insertion ----

namespace {

// Counts the user's live tunnels over all their sessions in this registry. The caller must hold
// r.mu, shared or exclusive, and t must not be in its session's map yet, or it would count against
// itself.
Error limitErrLocked(const State& r, const TunnelPtr& t, const store::Plan& plan,
                     const TunnelPtr& replaced) {
  int64_t count = 0, tcp = 0;
  if (auto mine = r.sessionsByUser.find(t->user_id); mine != r.sessionsByUser.end()) {
    for (const Session* s : mine->second) {
      for (const auto& [tid, x] : s->tunnels) {
        ++count;
        if (x->proto == "tcp") ++tcp;
      }
    }
  }
  // The tunnel about to be replaced frees its place. With a limit of 3 and 3 online, a new tunnel
  // is refused because 3 < 3 is false, while a replacement counts 2 and passes. The subtraction is
  // right only if replaced belongs to the same user, which both callers ensure.
  if (replaced) {
    --count;
    if (replaced->proto == "tcp") --tcp;
  }
  if (count < plan.MaxTunnels) {
    // The TCP limit is looked at only once the total fits, so a user who is over both is told
    // about tunnel_limit.
    if (t->proto == "tcp" && tcp >= plan.MaxTCPTunnels) {
      return allocErr("tcp_limit",
                      fmt::format("Your {} plan allows {} simultaneous TCP tunnel{} and you "
                                  "already have {} online. Stop one or upgrade at {}",
                                  plan.Name, plan.MaxTCPTunnels, plural(plan.MaxTCPTunnels), tcp,
                                  billingURL(r)));
    }
    return {};
  }
  return allocErr(
      "tunnel_limit",
      fmt::format("Your {} plan allows {} simultaneous tunnel{} and you already have "
                  "{} online. Stop one or upgrade at {}",
                  plan.Name, plan.MaxTunnels, plural(plan.MaxTunnels), count, billingURL(r)));
}

}  // namespace

// Does the final check and the indexing under one exclusive lock. What admitPrepare saw may have
// changed, because its lock was released before the authority was asked. On success the result is
// the tunnel that was displaced, or null, and the caller must finish it after the lock is gone.
Result<TunnelPtr> insert(State& r, const TunnelPtr& t, const store::Plan& plan, bool replace) {
  std::unique_lock lk(r.mu);
  // The session may have started closing while the admission was awaited. Without this test a
  // tunnel could be added to a session that is already being torn down.
  if (r.work.Closed() || t->sess->closing) {
    return allocErr("internal", "The agent session is closing.");
  }
  bool tcp = t->proto == "tcp";
  std::string host = t->Hostname();
  int port = t->Port();
  TunnelPtr existing;
  if (tcp) {
    auto it = r.tcpByPort.find(port);
    if (it != r.tcpByPort.end()) existing = it->second;
  } else {
    auto it = r.httpByHost.find(host);
    if (it != r.httpByHost.end()) existing = it->second;
  }
  if (existing) {
    std::string subject = tcp ? fmt::format("Port {}", port) : "Hostname " + host;
    std::string code = tcp ? "port_unavailable" : "subdomain_taken";
    // The order of the tests matters: replace lets a user take over only their own tunnel on a
    // different session, never another account's and never one of the same agent.
    if (existing->user_id != t->user_id) {
      return conflictErr(code, subject + " is already in use by another account.");
    }
    if (existing->sess == t->sess) {
      return conflictErr(code, subject + " is already used by another tunnel of this agent.");
    }
    if (!replace) return conflictErr(code, subject + " is already in use.");
  }
  // The limit is tested before the old tunnel is detached, so a refusal leaves the old one in
  // service.
  if (Error e = limitErrLocked(r, t, plan, existing)) return e;
  // Detaching comes before the new entries are written, because both tunnels use the same host or
  // port as their key.
  if (existing) detachLocked(r, existing, r.now());
  r.tunnels[t->id] = t;
  if (tcp) {
    r.tcpByPort[port] = t;
  } else {
    r.httpByHost[host] = t;
    // Runs under the same lock as the index change, so no other writer can come between the index
    // entry and what is published for the host.
    publishHostLocked(r, host, t);
  }
  t->sess->tunnels[t->id] = t;
  return existing;
}

// Tells the authority that an admitted tunnel never started. The atomic fetch_or returns the
// earlier flags, so of several callers only the first sends the report, and a tunnel refused
// before it was marked admitted sends none.
void abandon(State& r, const TunnelPtr& t) {
  // Before any start report: the allocation's own step, after its admission.
  uint8_t was = t->rec.fetch_or(Tunnel::recEnded, std::memory_order_acq_rel);
  if ((was & Tunnel::recEnded) || !(was & Tunnel::recAdmitted)) return;
  auto* rp = &r;
  TunnelClose c;
  c.TunnelID = t->id;
  c.UserID = t->user_id;
  c.EndedAt = r.now();
  c.NeverStarted = true;
  // The close record is captured by value, since the pool may run the call after this function has
  // returned.
  goBlocking(r, [rp, c] { rp->authority->Ended(c); });
}

// Closes a tunnel at the request of its own agent. The id is looked up only in that session's map,
// so an agent cannot close a tunnel of another session this way.
void closeOwnTunnel(State& r, const SessionPtr& s, const std::string& tunnel_id) {
  TunnelPtr t;
  {
    std::unique_lock lk(r.mu);
    auto it = s->tunnels.find(tunnel_id);
    if (it == s->tunnels.end()) {
      lk.unlock();
      s->log.Debug("tunnel: tunnel_close for unknown tunnel", {{"tunnel", tunnel_id}});
      return;
    }
    // This copy keeps the tunnel alive and usable for finish after the maps have dropped their
    // entries.
    t = it->second;
    // The flag is tested and set under the lock, so the entries are taken out once even if another
    // path detached the tunnel first.
    if (!t->detached) {
      t->detached = true;
      r.tunnels.erase(t->id);
      s->tunnels.erase(it);
      if (t->proto == "tcp") {
        auto p = r.tcpByPort.find(t->Port());
        // The port or host may by now belong to a replacement. The entry is erased only while it
        // still points to this tunnel, or the newer one would lose its traffic.
        if (p != r.tcpByPort.end() && p->second == t) r.tcpByPort.erase(p);
      } else {
        auto h = r.httpByHost.find(t->Hostname());
        if (h != r.httpByHost.end() && h->second == t) {
          // The key lives inside the map node, so it is copied before erase destroys it.
          std::string key = h->first;
          r.httpByHost.erase(h);
          publishHostLocked(r, key, nullptr);
        }
      }
    }
  }
  // Called after the block has released r.mu.
  finish(r, t, "closed by the agent");
}

// ---- Admission ----

namespace {

// The registry's side of an admission before the authority is asked: the
// per-edge limits against the live tunnel on the host or port (run under the
// registry's read lock, on any thread), then the start record filled and the
// tunnel marked admitted. A refusal leaves the tunnel unmarked.
Error admitPrepare(State& r, allocRequest& a, const std::string& host, int port,
                   const std::string& public_url, TunnelOpen* open) {
  TunnelPtr t = a.tunnel;
  std::string replaces;
  Error pre;
  {
    std::shared_lock lk(r.mu);
    TunnelPtr existing;
    // An empty host stands for a TCP request, which is looked up by port instead.
    if (!host.empty()) {
      auto it = r.httpByHost.find(host);
      if (it != r.httpByHost.end()) existing = it->second;
    } else {
      auto it = r.tcpByPort.find(port);
      if (it != r.tcpByPort.end()) existing = it->second;
    }
    // A free name is checked as an extra tunnel and the user's own tunnel on another session as a
    // replacement. If the holder is another account or this same session, no limit is checked here
    // and insert refuses the request with the proper conflict.
    if (!existing) {
      pre = limitErrLocked(r, t, a.plan, nullptr);
    } else if (existing->user_id == t->user_id && existing->sess != t->sess) {
      replaces = existing->id;
      pre = limitErrLocked(r, t, a.plan, existing);
    }
  }
  // Returning before the mark below means that abandon has nothing to report for this refusal.
  if (pre) return pre;
  open->TunnelID = t->id;
  open->SessionID = a.session->id;
  open->Replaces = replaces;
  open->UserID = t->user_id;
  open->Name = t->name;
  open->Proto = t->proto;
  open->Hostname = host;
  open->Port = port;
  open->PublicURL = public_url;
  open->LocalAddr = t->local_addr;
  open->ClientIP = a.session->clientIP;
  open->ClientVersion = a.session->clientVersion;
  open->StartedAt = t->started_at;
  open->Unconfirmed = false;
  open->LocalSeq = t->local_seq;
  // The tunnel keeps its own copy of the record, and admitAnswer sets Unconfirmed on that copy
  // when the authority cannot be reached.
  t->open = std::make_unique<TunnelOpen>(*open);
  // The mark is set before the authority is asked. If the request then fails or times out, abandon
  // still reports an end for an admission the authority may have recorded.
  t->rec.fetch_or(Tunnel::recAdmitted, std::memory_order_acq_rel);
  return Error();
}

// The authority's answer to an admission, as the request answers it.
Error admitAnswer(State& r, allocRequest& a, const Error& err) {
  TunnelPtr t = a.tunnel;
  if (!err) return Error();
  // A limit refusal becomes the user's wording under the code the agent knows.
  if (const LimitError* le = As<LimitError>(err)) return limitAllocErr(r, *le, a.plan.Name);
  // An unreachable authority does not stop the tunnel: it is accepted and marked unconfirmed, both
  // on the tunnel and in its start record.
  if (Is(err, ErrAuthorityUnavailable)) {
    t->unconfirmed.store(true);
    if (t->open) t->open->Unconfirmed = true;
    return Error();
  }
  // A timeout refuses the request, unlike an unreachable authority, because the outcome on the
  // other side is unknown.
  if (Is(err, ErrAuthorityTimeout)) {
    return allocErr("server_unavailable",
                    "The Quorvane control server did not answer in time. The client will retry.");
  }
  // Anything else is passed on with context. Unless it carries an allocError, handleTunnelReq logs
  // it and the agent sees only the general internal message.
  return Wrapf(err, "admit tunnel {}", t->id);
}

// A host's reservation from the authority, on the blocking pool, counted.
Result<store::ReservedDomain> timedLookup(State& r, const Context& ctx, const std::string& host) {
  // The time is taken around the call whatever its outcome, so failed look-ups count in the totals
  // too.
  int64_t t0 = monoNanos();
  Result<store::ReservedDomain> rec = r.authority->LookupHost(ctx, host);
  costCounters().lookups.fetch_add(1, std::memory_order_relaxed);
  costCounters().lookup_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
  return rec;
}

// The authority's admission of a prepared record, on the blocking pool:
// with the host's reservation as this request read it when the authority
// takes that (looked_up), else by Admit.
Error authorityAdmit(State& r, const Context& ctx, const TunnelOpen& open,
                     const Result<store::ReservedDomain>* looked_up) {
  int64_t t0 = monoNanos();
  Error err;
  // A null looked_up skips the cast, and Admit is then used even if the authority could take a
  // look-up. The result handed over may also be a not-found answer, which is itself what the
  // admission needs to know.
  auto* la = looked_up != nullptr ? dynamic_cast<LookedUpAdmitter*>(r.authority.get()) : nullptr;
  if (la != nullptr) {
    err = la->AdmitLookedUp(ctx, open, *looked_up);
  } else {
    err = r.authority->Admit(ctx, open);
  }
  costCounters().admits.fetch_add(1, std::memory_order_relaxed);
  costCounters().admit_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
  return err;
}

// Prepares the record, asks the authority in the way it supports and translates the answer. On
// success the tunnel is admitted but not yet reachable; insert does that later.
asio::awaitable<Error> admit(State& r0, const Context& ctx, allocRequest& a,
                             const std::string& host, int port, const std::string& public_url,
                             const Result<store::ReservedDomain>* looked_up) {
  State* r = &r0;
  TunnelOpen open;
  if (Error pre = admitPrepare(*r, a, host, port, public_url, &open)) co_return pre;
  Error err;
  // An asynchronous authority is awaited directly without using a pool thread, and looked_up is
  // not passed to it.
  if (auto* async = dynamic_cast<AsyncAdmitter*>(r->authority.get())) {
    int64_t t0 = monoNanos();
    err = co_await async->AdmitAsync(ctx, open);
    costCounters().admits.fetch_add(1, std::memory_order_relaxed);
    costCounters().admit_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
  } else {
    // The references in the lambda stay valid because this coroutine is suspended, with open in
    // its frame, until the pool has finished the call.
    auto call = [r, &ctx, &open, looked_up]() { return authorityAdmit(*r, ctx, open, looked_up); };
    err = co_await Blocking(call);
  }
  co_return admitAnswer(*r, a, err);
}

}  // namespace

// For callers that have read no reservation. With nullptr the synchronous path goes through Admit
// even when the authority could use a look-up.
asio::awaitable<Error> admit(State& r0, const Context& ctx, allocRequest& a,
                             const std::string& host, int port, const std::string& public_url) {
  co_return co_await admit(r0, ctx, a, host, port, public_url, nullptr);
}

// ---- HTTP host choice ----

namespace {

// Finds and publishes the host for one HTTP request. It holds plain pointers to the registry state
// and the request, so both must outlive run(). An empty Error from its publishing methods means
// that the tunnel is admitted and indexed under its host.
struct HTTPAlloc {
  State* r;
  Context ctx;
  allocRequest* a;

  asio::awaitable<Result<store::ReservedDomain>> lookupHost(const std::string& host) {
    auto call = [this, &host]() { return timedLookup(*r, ctx, host); };
    co_return co_await Blocking(call);
  }

  bool isServiceHost(const std::string& host) const {
    return a->domains->IsServiceHost(host) || r->cfg->IsReservedHost(host);
  }

  // A quick filter for random names, not a claim. The shared lock is gone when it returns, so
  // insert tests the host again under the exclusive lock. A recent hold blocks the name only if it
  // belongs to another user.
  bool hostAvailable(const std::string& host) const {
    if (isServiceHost(host)) return false;
    Time now = r->now();
    std::shared_lock lk(r->mu);
    if (r->httpByHost.count(host) != 0) return false;
    const recentHold* h = holdInForce(*r, host, now);
    return h == nullptr || h->userID == a->tunnel->user_id;
  }

  // The message ends with the dashboard address if the plan includes reservations, and otherwise
  // with a note that a paid plan is needed.
  Error notReservedErr(const std::string& host) const {
    std::string tail = a->plan.MaxReservedSubdomains > 0
                           ? ": " + dash(*r, "/dashboard/domains")
                           : std::string("; reserved subdomains require a paid plan.");
    return allocErr("subdomain_not_reserved",
                    fmt::format("Subdomain {} is not reserved by your account. Reserve it in the "
                                "dashboard (Domains){}",
                                host, tail));
  }

  // The label and tunnel domain of the user's own subdomain reservation.
  std::optional<std::pair<std::string, std::string>> servedElsewhere(
      const store::ReservedDomain& d) const {
    // Splits at the first dot, so "app.tunnel.example" gives "app" and "tunnel.example". A custom
    // domain, another user's record or a name with an empty side gives nothing.
    if (!isSubdomainKind(d) || d.UserID != a->tunnel->user_id) return std::nullopt;
    auto dot = d.Hostname.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == d.Hostname.size()) return std::nullopt;
    return std::make_pair(d.Hostname.substr(0, dot), d.Hostname.substr(dot + 1));
  }

  Error elsewhereErr(const std::string& label, const std::string& dom) const {
    return allocErr("invalid_request",
                    fmt::format("{} is reserved on {}, which is served by another Quorvane "
                                "server. Update the quorvane CLI.",
                                label, dom));
  }

  // Looks for the user's reservation of this label on a domain this server does not serve, and
  // returns that domain. The empty string stands for none found and also for a failed listing,
  // which is only logged, so bareLabel goes on to its usual refusal.
  asio::awaitable<std::string> reservedElsewhere(const std::string& label) {
    int64_t uid = a->tunnel->user_id;
    auto call = [this, uid]() -> Result<std::vector<store::ReservedDomain>> {
      // The authority's list is preferred if it can provide one, then the local store, and with
      // neither the user is taken to have no reservations.
      if (auto* f = dynamic_cast<UserReservationFinder*>(r->authority.get())) {
        return f->UserReservations(ctx, uid);
      }
      if (r->st) return r->st->ListReservedDomains(ctx, uid);
      return std::vector<store::ReservedDomain>{};
    };
    auto list = co_await Blocking(call);
    if (!list.ok()) {
      r->log.Warn("tunnel: list reservations failed", {{"err", list.error()}});
      co_return std::string();
    }
    for (const auto& d : *list) {
      auto split = servedElsewhere(d);
      if (!split || split->first != label) continue;
      // Domains served here were already tried by bareLabel, so a match on one of them would make
      // the advice to update the CLI wrong.
      if (a->domains->Get(split->second)) continue;
      co_return split->second;
    }
    co_return std::string();
  }

  // looked_up: the host's reservation as this request has just read it, for
  // an authority that admits on it instead of reading it again.
  asio::awaitable<Error> publish(const std::string& host, bool replace,
                                 const Result<store::ReservedDomain>* looked_up = nullptr) {
    std::string url = r->cfg->TunnelURL(host);
    // The hostname is set only after this succeeds, so a refused tunnel never carries the name.
    if (Error e = co_await admit(*r, ctx, *a, host, 0, url, looked_up)) co_return e;
    co_return publishAdmitted(host, replace);
  }

  // The rest of publish once the authority has admitted the tunnel.
  Error publishAdmitted(const std::string& host, bool replace) {
    TunnelPtr t = a->tunnel;
    {
      // insert reads the host back through t->Hostname(), so the name must be set before it is
      // called.
      std::lock_guard lk(t->mu);
      t->hostname = host;  // the URL follows from it (publicURLLocked)
    }
    auto ins = insert(*r, t, a->plan, replace);
    if (!ins.ok()) return ins.error();
    // insert has released the registry lock by now. The displaced tunnel is finished first and its
    // closing is announced afterwards.
    if (TunnelPtr old = *ins) {
      finish(*r, old, "replaced by a new session");
      notifyTunnelClosed(*r, old, "replaced by a new session");
    }
    return Error();
  }

  // A random name's reservation look-up and, when nobody holds it, the
  // admission, the publication and the start report in the same pool trip:
  // the same steps in the same order as a look-up, publish and the
  // allocation's start report, with one read of the row and two hops (each
  // a wake-up of a pool thread and then of the loop) fewer.
  struct lookedUpAdmission {
    Result<store::ReservedDomain> rec{store::ErrNotFound};  // the look-up's answer
    Error err;  // the refusal, the authority's answer or the publication's
  };
  asio::awaitable<lookedUpAdmission> lookUpAndAdmit(const std::string& host) {
    std::string url = r->cfg->TunnelURL(host);
    auto call = [this, &host, &url]() {
      lookedUpAdmission out;
      out.rec = timedLookup(*r, ctx, host);
      // A reservation or a failed look-up returns with err still empty. The caller therefore has
      // to test rec before err, or it would take this result for a success.
      if (out.rec.ok() || !Is(out.rec.error(), store::ErrNotFound)) return out;
      TunnelOpen open;
      out.err = admitPrepare(*r, *a, host, 0, url, &open);
      if (out.err) return out;
      // Here rec is a not-found answer, and an authority that accepts look-ups admits the tunnel
      // on it without reading the row again.
      out.err = admitAnswer(*r, *a, authorityAdmit(*r, ctx, open, &out.rec));
      if (out.err) return out;
      // A fresh name replaces nothing, so publishing it only indexes it.
      out.err = publishAdmitted(host, false);
      if (out.err) return out;
      recordStartBlocking(*r, a->tunnel);
      // Tells allocate that the start has been reported, which keeps it from reporting it a second
      // time.
      a->started = true;
      return out;
    };
    co_return co_await Blocking(call);
  }

  // The user's own subdomain reservation decides: publish or refuse.
  asio::awaitable<Error> ownReservation(const std::string& host,
                                        const Result<store::ReservedDomain>& rec) {
    // The plan may have changed since the reservation was made. Without reserved subdomains in the
    // plan the record stays but is refused, and a limit of 0 selects the wording for a plan that
    // has none.
    if (a->plan.MaxReservedSubdomains > 0) co_return co_await publish(host, true, &rec);
    co_return reservationLimitErr(*r, "subdomain_not_reserved", 0, a->plan.Name);
  }

  // Handles a host whose tunnel domain was named, so only that one domain is tried. The name is
  // published only on the user's own subdomain reservation.
  asio::awaitable<Error> subdomainOn(const std::string& label, const types::TunnelDomain& dom) {
    if (Error e = names::ValidateSubdomain(label)) {
      co_return allocErr("invalid_request", fmt::format("Invalid subdomain: {}", e));
    }
    std::string host = label + "." + dom.Name;
    if (isServiceHost(host)) {
      co_return serviceHostErr(host);
    }
    auto rec = co_await lookupHost(host);
    if (!rec.ok()) {
      if (Is(rec.error(), store::ErrNotFound)) co_return notReservedErr(host);
      co_return Wrapf(rec.error(), "look up reserved subdomain {}", host);
    }
    // A custom record on a name under a tunnel domain does not count as a subdomain reservation,
    // whoever owns it.
    if (!isSubdomainKind(*rec)) co_return notReservedErr(host);
    if (rec->UserID != a->tunnel->user_id) {
      co_return allocErr("subdomain_not_reserved",
                         fmt::format("Subdomain {} is reserved by another account. Choose a "
                                     "different subdomain.",
                                     host));
    }
    co_return co_await ownReservation(host, rec);
  }

  // Searches for a label given without a domain on every tunnel domain served here, the request's
  // own domain first. The first reservation held by the user decides. Only when there is none are
  // the refusals weighed, with the most helpful one first.
  asio::awaitable<Error> bareLabel(const std::string& label) {
    if (Error e = names::ValidateSubdomain(label)) {
      co_return allocErr("invalid_request", fmt::format("Invalid subdomain: {}", e));
    }
    std::vector<types::TunnelDomain> candidates{a->domain};
    for (const auto& d : a->domains->List()) {
      if (d.Name != a->domain.Name) candidates.push_back(d);
    }
    std::string foreign;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      std::string host = label + "." + candidates[i].Name;
      if (isServiceHost(host)) {
        // On the request's own domain a service host is refused outright. On the other domains it
        // is skipped, since the user never named them.
        if (i == 0) {
          co_return serviceHostErr(host);
        }
        continue;
      }
      auto rec = co_await lookupHost(host);
      if (!rec.ok()) {
        // Only a not-found answer moves on to the next domain. Any other error stops the search,
        // because going on could tell the user that an existing reservation is missing.
        if (Is(rec.error(), store::ErrNotFound)) continue;
        co_return Wrapf(rec.error(), "look up reserved subdomain {}", host);
      }
      if (!isSubdomainKind(*rec)) continue;
      if (rec->UserID == a->tunnel->user_id) co_return co_await ownReservation(host, rec);
      // Another account's reservation is remembered but does not end the search: if "app" is
      // theirs on the first domain and the user's on the second, the second is published.
      if (foreign.empty()) foreign = host;
    }
    std::string elsewhere = co_await reservedElsewhere(label);
    if (!elsewhere.empty()) co_return elsewhereErr(label, elsewhere);
    if (!foreign.empty()) {
      co_return allocErr("subdomain_not_reserved",
                         fmt::format("Subdomain {} is reserved by another account. Choose a "
                                     "different subdomain.",
                                     foreign));
    }
    co_return notReservedErr(label + "." + a->domain.Name);
  }

  asio::awaitable<Error> customDomain(const std::string& host) {
    if (isServiceHost(host)) {
      co_return serviceHostErr(host);
    }
    auto rec = co_await lookupHost(host);
    // The look-up above comes before the plan check so that a user's own subdomain on a domain
    // served elsewhere gets the advice to update the CLI and not to upgrade. A failed look-up does
    // not matter here, as the plan refuses in any case.
    if (a->plan.MaxCustomDomains <= 0) {
      if (rec.ok()) {
        if (auto split = servedElsewhere(*rec)) co_return elsewhereErr(split->first, split->second);
      }
      co_return allocErr("domain_not_allowed",
                         fmt::format("Custom domains are not available on the {} plan. Upgrade "
                                     "at {}",
                                     a->plan.Name, billingURL(*r)));
    }
    std::string domains_url = dash(*r, "/dashboard/domains");
    if (rec.ok()) {
      if (auto split = servedElsewhere(*rec)) co_return elsewhereErr(split->first, split->second);
    } else if (!Is(rec.error(), store::ErrNotFound)) {
      co_return Wrapf(rec.error(), "look up custom domain {}", host);
    }
    // A missing record, one of the wrong kind and one of another account get the same answer, so
    // the text does not reveal that someone else registered the domain.
    if (!rec.ok() || rec->Kind != "custom" || rec->UserID != a->tunnel->user_id) {
      co_return allocErr("domain_not_verified",
                         fmt::format("Custom domain {} is not registered to your account. Add it "
                                     "in the dashboard (Domains) and complete DNS verification: {}",
                                     host, domains_url));
    }
    if (!rec->Verified()) {
      co_return allocErr("domain_not_verified",
                         fmt::format("Custom domain {} is not verified yet. Add the DNS records "
                                     "shown in the dashboard (Domains) and click Verify: {}",
                                     host, domains_url));
    }
    co_return co_await publish(host, true, &rec);
  }

  // Decides whether a reconnecting agent may have its former host back. A false answer is no
  // refusal: run() then goes on to a random name.
  asio::awaitable<bool> reclaimableHost(const std::string& raw) {
    auto norm = names::NormalizeHostname(raw);
    if (!norm.ok()) co_return false;
    std::string host = *norm;
    auto th = a->domains->ParseTunnelHost(host);
    // ValidateSubdomain returns an error for a bad label, which counts as true here, so the name
    // must lie under a domain served here, have a valid label and not be a service host.
    if (!th || names::ValidateSubdomain(th->label) || isServiceHost(host)) co_return false;
    int64_t uid = a->tunnel->user_id;
    {
      Time now = r->now();
      std::shared_lock lk(r->mu);
      auto it = r->httpByHost.find(host);
      // A live tunnel on the host must be the user's own and on another session, which the new one
      // then replaces. With no live tunnel, a hold in the user's name must still be in force, so
      // an agent cannot claim a name it merely asks for.
      if (it != r->httpByHost.end()) {
        if (it->second->user_id != uid || it->second->sess == a->tunnel->sess) co_return false;
      } else {
        const recentHold* h = holdInForce(*r, host, now);
        if (h == nullptr || h->userID != uid) co_return false;
      }
    }
    auto rec = co_await lookupHost(host);
    // No reservation means nobody else has a claim. Any other failure gives up the old name with a
    // warning instead of failing the request.
    if (!rec.ok()) {
      if (Is(rec.error(), store::ErrNotFound)) co_return true;
      r->log.Warn("tunnel: reclaim lookup failed", {{"host", host}, {"err", rec.error()}});
      co_return false;
    }
    if (rec->UserID != uid) co_return false;
    // A host the user has reserved cannot come back through reclaim once the plan no longer
    // includes reserved subdomains.
    if (isSubdomainKind(*rec) && a->plan.MaxReservedSubdomains <= 0) co_return false;
    co_return true;
  }

  // Tries the wishes in a fixed order: hostname, subdomain, reclaimed host, random name. A named
  // hostname or subdomain ends in its own success or refusal and never falls back to a random
  // name.
  asio::awaitable<Error> run() {
    const proto::TunnelReq& req = a->req;
    std::string hostname(qv::TrimSpace(req.Hostname));
    std::string subdomain(qv::TrimSpace(req.Subdomain));
    if (!hostname.empty()) {
      auto norm = names::NormalizeHostname(hostname);
      if (!norm.ok()) {
        co_return allocErr("invalid_request", fmt::format("Invalid custom domain {}: {}",
                                                          Quote(hostname), norm.error()));
      }
      std::string host = *norm;
      // A full hostname under one of the served tunnel domains is treated as a subdomain on that
      // domain, so the rules for custom domains do not apply to it.
      if (auto th = a->domains->ParseTunnelHost(host)) {
        co_return co_await subdomainOn(th->label, th->domain);
      }
      co_return co_await customDomain(host);
    }
    if (!subdomain.empty()) {
      std::string lower = qv::ToLower(subdomain);
      // "myapp" is searched on all domains, while "myapp.tunnel.example" must match a served
      // tunnel domain and is tried there only.
      if (lower.find('.') == std::string::npos) co_return co_await bareLabel(lower);
      if (auto th = a->domains->ParseTunnelHost(lower)) {
        co_return co_await subdomainOn(th->label, th->domain);
      }
      co_return allocErr("invalid_request",
                         fmt::format("Invalid subdomain {}: use a single label such as \"myapp\".",
                                     Quote(subdomain)));
    }
    std::string reclaim(qv::TrimSpace(req.ReclaimHostname));
    if (!reclaim.empty() && co_await reclaimableHost(reclaim)) {
      // Can be dereferenced without a test, because reclaimableHost returned true only after
      // normalising the same text.
      std::string host = *names::NormalizeHostname(reclaim);
      Error e = co_await publish(host, true);
      // If someone took the host in the meantime, the request goes on to a random name, for which
      // admission runs again. Other refusals, such as a limit, would hit any name and are
      // returned.
      if (!e || !isConflict(e)) co_return e;
    }
    // Placed after the reclaim so that an agent returning to its old host still gets in while the
    // server is draining. Requests that named a host have already returned above.
    if (a->draining) {
      co_return allocErr("server_unavailable",
                         "This Quorvane server is being drained and only accepts reconnecting "
                         "tunnels. The client will retry.");
    }
    // An asynchronous admission is awaited on the coroutine and cannot run inside one pool call,
    // so the look-up and publish stay separate steps for it.
    const bool async_authority = dynamic_cast<AsyncAdmitter*>(r->authority.get()) != nullptr;
    // A name that is live, held, reserved or lost to a conflict uses up one of the 20 tries.
    for (int i = 0; i < 20; ++i) {
      std::string host = names::RandomSubdomain() + "." + a->domain.Name;
      if (!hostAvailable(host)) continue;
      Error e;
      if (async_authority) {
        auto rec = co_await lookupHost(host);
        if (rec.ok()) continue;
        if (!Is(rec.error(), store::ErrNotFound)) {
          co_return Wrapf(rec.error(), "check reserved host {}", host);
        }
        e = co_await publish(host, false);
      } else {
        lookedUpAdmission got = co_await lookUpAndAdmit(host);
        // rec is tested first, since err is empty whenever the look-up itself ended the attempt.
        if (got.rec.ok()) continue;
        if (!Is(got.rec.error(), store::ErrNotFound)) {
          co_return Wrapf(got.rec.error(), "check reserved host {}", host);
        }
        e = got.err;
      }
      if (!e) co_return e;
      // Only a conflict is worth another name. A plan limit or an authority's refusal would be the
      // same for the next one.
      if (!isConflict(e)) co_return e;
    }
    co_return allocErr("internal", "Could not allocate a public hostname. Please try again.");
  }
};

// A client that brokerAware accepts gets a code that asks it to retry, while another one is told
// to download a newer CLI.
Error noDomainErr(const State& r, const Session& s) {
  if (brokerAware(s.clientVersion)) {
    return allocErr("server_unavailable",
                    "This Quorvane server has no tunnel domain right now; retrying");
  }
  return allocErr(
      "protocol_version",
      fmt::format("This Quorvane server needs a newer quorvane CLI: download it from {}",
                  dash(r, "/downloads")));
}

// tctx, tcancel: the tunnel's own context (a child of the session's), made
// before the request's.
TunnelPtr newTunnel(State& r, const SessionPtr& s, const proto::TunnelReq& req, std::string proto,
                    const store::Plan& plan, std::vector<BasicCredential> creds,
                    const Context& tctx, const CancelFunc& tcancel) {
  auto t = std::make_shared<Tunnel>();
  t->id = names::RandomID("tn_");
  t->name = cleanField(req.Name, 64);
  // Must stay above the move of proto a few lines down, which leaves the string without a
  // dependable value.
  if (t->name.empty()) t->name = proto;
  t->local_addr = cleanField(req.LocalAddr, 255);
  t->proto = std::move(proto);
  t->user_id = s->userID;
  t->plan = r.plans.Share(plan);
  t->started_at = r.now();
  t->reg = r.shared();
  int64_t t0 = monoNanos();
  t->usage = r.lim->ForUser(t->user_id);
  costCounters().handles.fetch_add(1, std::memory_order_relaxed);
  costCounters().handle_ns.fetch_add(monoNanos() - t0, std::memory_order_relaxed);
  t->sess = s;
  // The pointer stays null without credentials, so a tunnel open to everyone carries no empty
  // list.
  if (!creds.empty()) {
    t->basic_auth = std::make_unique<const std::vector<BasicCredential>>(std::move(creds));
  }
  t->own_ctx = std::make_unique<Tunnel::OwnCtx>(Tunnel::OwnCtx{tctx, tcancel});
  // The division by 60.0 keeps fractions: 90 requests a minute give a rate of 1.5 a second. A plan
  // value of 0 or less creates no limiter.
  if (plan.RequestsPerMinute > 0) {
    t->rl = std::make_unique<ratelimit::Limiter>(plan.RequestsPerMinute / 60.0,
                                                 plan.RequestsPerMinute, *r.clock);
  }
  t->maxConns = plan.MaxConnsPerTunnel;
  // fetch_add returns the value before the addition, so adding 1 gives this tunnel the counter's
  // new value, different for each tunnel of this registry.
  t->local_seq = r.seq.fetch_add(1) + 1;
  return t;
}

// Checks the request's own fields first, which needs no waiting, then the plan and the server's
// state, and only then builds the tunnel and picks its host or port. The tunnel it returns is
// published and its start reported.
asio::awaitable<Result<TunnelPtr>> allocate(State* r, const Context& ctx, const SessionPtr& s,
                                            const proto::TunnelReq& req, const Context& tctx,
                                            const CancelFunc& tcancel) {
  std::string proto_name = qv::ToLower(qv::TrimSpace(req.Proto));
  if (proto_name != "http" && proto_name != "tcp") {
    co_return allocErr(
        "invalid_request",
        fmt::format("Unsupported tunnel protocol {}; use \"http\" or \"tcp\".", Quote(req.Proto)));
  }
  // Port 0 passes because it stands for no port requested. An http request must leave it at 0.
  if (req.RemotePort < 0 || req.RemotePort > 65535) {
    co_return allocErr("invalid_request", "remote_port must be between 1 and 65535.");
  }
  // Values are trimmed as in run(), so a field with only spaces counts as absent in both places.
  bool has_sub = !qv::TrimSpace(req.Subdomain).empty();
  bool has_host = !qv::TrimSpace(req.Hostname).empty();
  if (proto_name == "tcp") {
    if (has_sub || has_host) {
      co_return allocErr("invalid_request",
                         "Subdomains and custom domains can only be used with http tunnels.");
    }
    if (!req.BasicAuth.empty()) {
      co_return allocErr("invalid_request", "Basic auth can only be used with http tunnels.");
    }
  } else {
    if (req.RemotePort != 0) {
      co_return allocErr("invalid_request", "remote_port can only be used with tcp tunnels.");
    }
    if (has_sub && has_host) {
      co_return allocErr("invalid_request", "Use either a subdomain or a custom domain, not both.");
    }
  }
  auto creds = parseBasicAuth(req.BasicAuth);
  if (!creds.ok()) co_return creds.error();
  int64_t uid = s->userID;
  Context plan_ctx = ctx;
  int64_t plan_t0 = monoNanos();
  Result<store::Plan> plan = co_await r->lim->UserPlan(plan_ctx, uid);
  costCounters().registrations.fetch_add(1, std::memory_order_relaxed);
  costCounters().plan_ns.fetch_add(monoNanos() - plan_t0, std::memory_order_relaxed);
  if (!plan.ok()) co_return Wrapf(plan.error(), "load plan of user {}", uid);
  if (plan->MaxTunnels <= 0) {
    co_return allocErr("tunnel_limit", fmt::format("Your {} plan does not include tunnels. Upgrade "
                                                   "at {}",
                                                   plan->Name, billingURL(*r)));
  }
  // Read after the wait for the plan, so a server disabled in the meantime still refuses. Draining
  // is only noted here, as run() lets some requests through.
  AdmissionState st = r->admissionState();
  if (st == AdmissionState::Disabled) {
    co_return allocErr("server_unavailable",
                       "This Quorvane server was disabled; reconnecting elsewhere");
  }
  allocRequest a;
  a.session = s;
  a.req = req;
  a.plan = *plan;
  a.draining = st == AdmissionState::Draining;
  a.domains = r->domains->Domains();
  std::vector<types::TunnelDomain> list = a.domains->List();
  if (list.empty()) co_return noDomainErr(*r, *s);
  a.domain = list.front();
  // The session's domain is used only while it is still served. Otherwise the first of the list
  // stands in for it.
  if (!s->domain.empty()) {
    if (auto d = a.domains->Get(s->domain)) a.domain = *d;
  }
  a.tunnel = newTunnel(*r, s, req, proto_name, a.plan, std::move(*creds), tctx, tcancel);
  TunnelPtr t = a.tunnel;
  Error err;
  if (proto_name == "http") {
    HTTPAlloc h{r, ctx, &a};
    err = co_await h.run();
  } else {
    err = co_await allocTCP(*r->self, ctx, a);
  }
  // Ends the tunnel's own context and lets abandon report it if it got as far as admission.
  // tcancel is not called on success, since the tunnel keeps that context.
  if (err) {
    tcancel();
    abandon(*r, t);
    co_return err;
  }
  // A random name on the synchronous path was already reported in its pool call. The other paths
  // report their start here, and the answer waits for it.
  if (!a.started) {
    auto start = [r, &t]() { recordStartBlocking(*r, t); };
    co_await Blocking(start);
  }
  co_return t;
}

}  // namespace

// Answers one tunnel request. Refusals and internal failures alike are turned into a response with
// a code and a reason, so no error is handed to the caller.
asio::awaitable<proto::TunnelResp> handleTunnelReq(const SessionPtr& s,
                                                   const proto::TunnelReq& req) {
  State* r = &s->rs();
  // The tunnel's own context first, and the request's under it: the
  // session's context then holds one child at a time, not the request's
  // and the tunnel's side by side (their two entries took a heap block that
  // the session's context kept for its whole life). The request still ends
  // with the session, through the tunnel's context.
  Context tctx;
  CancelFunc tcancel;
  std::tie(tctx, tcancel) = WithCancel(s->ctx);
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(tctx, r->timing.RequestTimeout);
  proto::TunnelResp resp;
  resp.ReqID = req.ReqID;
  Error err;
  TunnelPtr t;
  // An oversized id is cut before it is echoed, and the request is refused without touching the
  // plan or the authority.
  if (req.ReqID.size() > 256) {
    resp.ReqID = cleanField(req.ReqID, 256);
    err = allocErr("invalid_request", fmt::format("req_id is too long (max {} bytes).", 256));
  } else {
    auto res = co_await allocate(r, ctx, s, req, tctx, tcancel);
    if (res.ok()) {
      t = *res;
    } else {
      err = res.error();
    }
  }
  // Ends only the request's context. The tunnel's context is its parent and is not affected, so a
  // published tunnel keeps running.
  cancel();
  // An idle tunnel keeps no context of its own: its first connection makes one.
  if (t) t->releaseIdleCtx();
  if (err) {
    const allocError* ae = As<allocError>(err);
    std::string code, msg;
    // An error without user wording is logged in full, and the agent gets a neutral text without
    // the details.
    if (ae == nullptr) {
      s->log.Error("tunnel: allocate", {{"err", err}});
      code = "internal";
      msg = "Internal server error. Please try again.";
    } else {
      code = ae->code;
      msg = ae->msg;
    }
    // The reason may quote text from the request, so it is cleaned and bounded once and then used
    // for both the log and the answer.
    std::string reason = cleanField(msg, 1024);
    s->log.Info("tunnel request rejected",
                {{"proto", cleanField(req.Proto, 64)}, {"code", code}, {"reason", reason}});
    resp.Error = reason;
    resp.ErrorCode = code;
    co_return resp;
  }
  // The URL is made once for the log and the answer, and the log's
  // attributes only when the line is written.
  std::string url = t->PublicURL();
  if (r->log.Enabled(log::Level::kInfo)) {
    std::vector<log::Attr> attrs = t->logAttrs();
    attrs.emplace_back("url", url);
    attrs.emplace_back("local", t->local_addr);
    if (t->Unconfirmed()) attrs.emplace_back("unconfirmed", true);
    r->log.Log(log::Level::kInfo, "tunnel online", attrs);
  }
  resp.TunnelID = t->id;
  resp.PublicURL = std::move(url);
  // A TCP tunnel is reached by its port and an HTTP tunnel by its name, so just one of the two
  // fields is filled.
  if (t->proto == "tcp") {
    resp.RemotePort = t->Port();
  } else {
    resp.Hostname = t->Hostname();
  }
  co_return resp;
}

}  // namespace qv::tunnel
