/*
 * Decides on the control server's own node whether an agent may connect and whether a tunnel may
 * open. An agent's token is routed by prefix to the ticket, resume or authenticator path, and
 * success ends in an admission plus a session note. A tunnel open then passes the account,
 * reservation and lease checks, and its start and end are reported to both the recorder and the
 * lease table. The hub is held weakly and locked on entry, so work arriving after it is gone gets
 * an error or is skipped. A separate tracker keeps the latest legacy-client time and saves it
 * through the hub's write queue.
 */
#include "internal/server/cluster/admission/local.h"

#include <fmt/format.h>

#include <string>

#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/admission/broker.h"
#include "internal/server/cluster/admission/tickets.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/clusterproto/ticket.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cluster {

namespace {

// "%w: %v": the sentinel stays testable, the detail follows its text.
Error wrapAs(const Error& sentinel, std::string_view detail) {
  return Error::WithCauses(fmt::format("{}: {}", sentinel.Message(), detail), {sentinel});
}

// A refused credential: "%w: %s" of the tunnel package's ticket error.
Error localTicketInvalid(std::string_view why) { return wrapAs(tunnel::ErrTicketInvalid, why); }

// The clock skew allowed on credentials, and the grace of a ticket's replay
// entry past its expiry.
constexpr std::chrono::seconds kLocalSkew{30};

// The two zeros fill the limit and in-use fields, which carry no meaning for an account refusal.
Error suspendedLimit() { return tunnel::MakeLimitError({"account_suspended", 0, 0}); }

// An agent that comes while the hub is gone.
Error stopping() { return wrapAs(tunnel::ErrAuthUnavailable, "the control server is stopping"); }

// The user's entry and plan without waiting for other pool work: the cached
// entry, else one store read on this thread. A plan not cached starts the
// background reload and is ErrPlanNotCached, as the cache's own userPlan.
userCache::userAndPlan userPlanNow(userCache& users, const Context& ctx, int64_t user_id) {
  userCache::userAndPlan out;
  auto [entry, found] = users.peek(user_id);
  if (!found) {
    // This read blocks the calling thread, so the function must not be called where blocking would
    // stall other work.
    auto r = users.reload(ctx, user_id);
    if (!r.ok()) {
      out.Err = r.error();
      return out;
    }
    entry = r->Current;
  }
  // Entry is filled before the deleted and plan checks, so a caller that gets one of those errors
  // can still read it.
  out.Entry = entry;
  if (entry.Deleted) {
    out.Err = ErrUnknownUser;
    return out;
  }
  auto [plan, have] = users.plan(entry.PlanID);
  if (!have) {
    // The caller does not wait for this reload: the current attempt fails with ErrPlanNotCached,
    // and a later one can find the plan.
    users.reloadPlansAsync();
    out.Err = ErrPlanNotCached;
    return out;
  }
  out.Plan = std::move(plan);
  return out;
}

}  // namespace

// Turns the plan-limit codes of reservationAdmit into the codes an agent receives. The port code
// has no case of its own and reaches the final return, as would any code added later without a
// case here.
std::string agentReservationCode(std::string_view code) {
  if (code == "reserved_subdomain_limit") return "subdomain_not_reserved";
  if (code == "custom_domain_limit") return "domain_not_allowed";
  return "port_unavailable";
}

// ---- The reservation rule ---------------------------------------------------

Result<reservationAnswer> reservationAdmit(store::Store& st, const Context& ctx, int64_t user_id,
                                           const store::Plan* plan, std::string_view proto,
                                           std::string_view hostname, int port,
                                           const Result<store::ReservedDomain>* looked_up) {
  reservationAnswer ok;
  // Without a plan there is no limit to compare with, so the rule passes.
  if (plan == nullptr) return ok;
  int limit = 0;
  std::string code;
  int64_t id = 0;
  bool is_port = false;
  // The protocol is trimmed and lowercased first, so " TCP " takes the port branch. Everything
  // else is judged by hostname.
  if (qv::ToLower(std::string(qv::TrimSpace(proto))) == "tcp") {
    if (port <= 0) return ok;
    auto r = st.GetReservedPort(ctx, port);
    if (!r.ok()) {
      if (Is(r.error(), store::ErrNotFound)) return ok;
      return r.error();
    }
    // Another user's reservation passes here, because this rule only measures the caller's own
    // reservations against the caller's plan.
    if (r->UserID != user_id) return ok;
    limit = plan->MaxReservedTCPPorts;
    code = "reserved_port_limit";
    id = r->ID;
    is_port = true;
  } else {
    if (hostname.empty()) return ok;
    // A result supplied by the caller replaces the store read, errors included: a supplied
    // ErrNotFound passes just as a fresh one would. The port branch ignores it.
    Result<store::ReservedDomain> r =
        looked_up ? *looked_up : st.GetReservedDomainByHostname(ctx, hostname);
    if (!r.ok()) {
      if (Is(r.error(), store::ErrNotFound)) return ok;
      return r.error();
    }
    if (r->UserID != user_id) return ok;
    if (r->Kind == "custom") {
      limit = plan->MaxCustomDomains;
      code = "custom_domain_limit";
    } else {
      limit = plan->MaxReservedSubdomains;
      code = "reserved_subdomain_limit";
    }
    id = r->ID;
  }
  reservationAnswer no;
  no.ok = false;
  no.code = code;
  // A negative plan value is reported as 0, while the test below uses the raw number and refuses
  // both.
  no.limit = std::max(limit, 0);
  if (limit <= 0) return no;
  auto rank = is_port ? st.ReservedPortRank(ctx, id) : st.ReservedDomainRank(ctx, id);
  if (!rank.ok()) return rank.error();
  // The rank decides which reservations fit, not just how many exist. With a limit of 2, ranks 0
  // and 1 pass and rank 2 is refused, so lowering a limit blocks the higher ranks and leaves the
  // lower ones usable.
  if (*rank < limit) return ok;
  return no;
}

// ---- The local authority ------------------------------------------------------

Error localAuthority::Admit(const Context& ctx, const tunnel::TunnelOpen& t) {
  return admit(ctx, t, nullptr);
}

Error localAuthority::AdmitLookedUp(const Context& ctx, const tunnel::TunnelOpen& t,
                                    const Result<store::ReservedDomain>& reservation) {
  return admit(ctx, t, &reservation);
}

// Definite refusals return as limit errors with a code. Failures that settle nothing, such as a
// store error or an uncached plan, are wrapped in ErrAuthorityTimeout, so callers can tell the two
// apart with Is.
Error localAuthority::admit(const Context& ctx, const tunnel::TunnelOpen& t,
                            const Result<store::ReservedDomain>* looked_up) {
  auto h = h_.lock();
  if (!h) return wrapAs(tunnel::ErrAuthorityTimeout, "the control server is stopping");
  // Called on the blocking pool: the reads run here, never awaited on the
  // pool's own work.
  userCache::userAndPlan up = userPlanNow(*h->users(), ctx, t.UserID);
  if (up.Err) {
    if (Is(up.Err, ErrUnknownUser)) return suspendedLimit();
    return wrapAs(tunnel::ErrAuthorityTimeout, up.Err.Message());
  }
  if (up.Entry.Deleted || up.Entry.Status != "active") return suspendedLimit();
  auto res =
      reservationAdmit(*h->st(), ctx, t.UserID, &up.Plan, t.Proto, t.Hostname, t.Port, looked_up);
  if (!res.ok()) return wrapAs(tunnel::ErrAuthorityTimeout, res.error().Message());
  if (!res->ok) {
    return tunnel::MakeLimitError({agentReservationCode(res->code), res->limit, 0});
  }
  // The lease table comes last, so a tunnel refused for its account or reservation does not reach
  // it.
  admitAnswer a = h->leases().admit(kControlServerID, &up.Plan, h->now(), t.TunnelID, t.SessionID,
                                   t.UserID, t.Proto, t.Hostname, t.Port, t.Replaces);
  if (a.ok) return Error();
  // These three codes carry real limit and usage numbers for the agent. Every other refusal is
  // reported as an id conflict under the timeout sentinel.
  if (a.code == "tcp_not_allowed" || a.code == "tunnel_limit" || a.code == "tcp_limit") {
    return tunnel::MakeLimitError({a.code, a.limit, a.inUse});
  }
  return wrapAs(tunnel::ErrAuthorityTimeout, "tunnel id conflict");
}

// The recorder is told first and regardless of the hub; the lease update is dropped when the hub
// is gone, and its result is ignored.
void localAuthority::Started(const tunnel::TunnelOpen& t) {
  rec_->Started(t);
  auto h = h_.lock();
  if (!h) return;
  (void)h->leases().started(kControlServerID, h->now(), t.TunnelID, t.SessionID, t.UserID, t.Proto,
                           t.Hostname, t.Port, false, t.LocalSeq);
}

void localAuthority::Ended(const tunnel::TunnelClose& t) {
  rec_->Ended(t);
  auto h = h_.lock();
  if (!h) return;
  (void)h->leases().ended(kControlServerID, t.TunnelID);
}

Result<std::vector<store::ReservedDomain>> localAuthority::UserReservations(const Context& ctx,
                                                                            int64_t user_id) {
  // A recorder that can also find reservations takes precedence, and its answer is final even if
  // it is an error. The store is read only when the recorder lacks that interface.
  if (auto* f = dynamic_cast<tunnel::UserReservationFinder*>(rec_.get())) {
    return f->UserReservations(ctx, user_id);
  }
  auto h = h_.lock();
  if (!h) return Error::New("cluster: the control server is stopping");
  return h->st()->ListReservedDomains(ctx, user_id);
}

// ---- The legacy-client tracker ---------------------------------------------------

Error legacyTracker::load(const Context& ctx) {
  auto h = h_.lock();
  if (!h) return Error::New("cluster: the control server is stopping");
  auto v = h->st()->GetClusterMeta(ctx, kLegacyMetaKey);
  // A missing key just means nothing was saved yet, so it counts as a successful load.
  if (!v.ok()) return Is(v.error(), store::ErrNotFound) ? Error() : v.error();
  std::string_view text = qv::TrimSpace(*v);
  int64_t secs = 0;
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop below
  // cannot overflow. Empty, overlong or non-digit text is ignored without an error and leaves the
  // times unchanged.
  if (text.empty() || text.size() > 18) return Error();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return Error();
    secs = secs * 10 + (ch - '0');
  }
  if (secs <= 0) return Error();
  std::lock_guard lk(mu_);
  // This overwrites last_ without comparing, so load belongs before the first call to seen.
  last_ = Time::FromUnix(secs);
  // Marking the loaded value as persisted stops it from being written straight back.
  persisted_ = last_;
  return Error();
}

void legacyTracker::seen(Time now) {
  {
    // The lock ends with this block because persist takes mu_ itself.
    std::lock_guard lk(mu_);
    // The time moves forward only, so reports arriving out of order cannot pull it back.
    if (now > last_) last_ = now;
  }
  persist(false);
}

Time legacyTracker::last() const {
  std::lock_guard lk(mu_);
  return last_;
}

// Queues a write when there is a newer whole second to save. Passing force skips the 60-second
// spacing but not the test for a newer value.
void legacyTracker::persist(bool force) {
  auto h = h_.lock();
  if (!h) return;
  int64_t secs = 0;
  {
    std::lock_guard lk(mu_);
    if (last_.IsZero()) return;
    // The stored form is whole seconds, so the comparison uses them too: with 100 persisted, a
    // last_ of 100.7 gives 100 and queues nothing.
    Time whole = Time::FromUnix(last_.Unix());
    if (!(whole > persisted_)) return;
    Time now = h->now();
    // After a write at second 0, a client seen at second 30 changes memory only. The next call at
    // second 60 or later, or a forced one, saves the latest time.
    if (!force && written_ && now - lastWrite_ < std::chrono::seconds(60)) return;
    // Updated under the lock before queueing, so two concurrent calls cannot both queue the same
    // second.
    persisted_ = whole;
    lastWrite_ = now;
    written_ = true;
    secs = whole.Unix();
  }
  auto st = h->st();
  h->queueWrite("persist legacy client time", [st, secs](const Context& ctx) {
    return st->SetClusterMeta(ctx, kLegacyMetaKey, std::to_string(secs));
  });
}

// ---- The agent admission ------------------------------------------------------------

boost::asio::awaitable<Result<tunnel::Admission>> localAdmitter::LocalAdmitAgent(
    Context ctx, tunnel::AgentAuth a) {
  hubPtr h = h_.lock();
  if (!h) co_return stopping();
  // Trimming comes before the prefix tests, since leading whitespace would send a ticket to the
  // authenticator instead.
  a.Token = std::string(qv::TrimSpace(a.Token));
  if (a.Token.starts_with(clusterproto::kTicketPrefix)) {
    co_return co_await admitLocalTicket(std::move(h), std::move(ctx), std::move(a));
  }
  if (a.Token.starts_with(clusterproto::kResumePrefix)) {
    co_return co_await admitLocalResume(std::move(h), std::move(ctx), std::move(a));
  }
  co_return co_await authenticateLocal(std::move(h), std::move(ctx), std::move(a));
}

// Connection tickets issued for "srv_main": one use each, through the ticket
// table for this run's tickets and the replay cache for a previous run's.
boost::asio::awaitable<Result<tunnel::Admission>> localAdmitter::admitLocalTicket(
    hubPtr h, Context ctx, tunnel::AgentAuth a) {
  Time t = h->now();
  auto parsed = clusterproto::Parse(a.Token, h->keys().keyMap(t), kControlServerID, t, kLocalSkew);
  // The prefix only chose the path; the parsed claims must agree with it, so resume claims are
  // refused here.
  if (!parsed.ok() || parsed->IsResumeClaims()) co_return localTicketInvalid("ticket rejected");
  const clusterproto::Claims claims = *parsed;
  // Peeking leaves the ticket unspent while the account check suspends, so a failed check does not
  // use it up. The redeem afterwards settles the race when two connections presenting one ticket
  // both pass the peek.
  if (tickets_.peekIssued(claims.ID, kControlServerID, claims.UserID, t)) {
    if (Error e = co_await checkLocalUser(ctx, claims.UserID, claims.IssuedAt)) co_return e;
    if (!tickets_.redeem(claims.ID)) co_return localTicketInvalid("ticket already used");
  } else {
    // Not this run's (or already used): only a ticket issued before this
    // run started, once.
    if (claims.IssuedAt >= h->startedAt().Unix()) {
      co_return localTicketInvalid("ticket unknown or already used");
    }
    if (Error e = co_await checkLocalUser(ctx, claims.UserID, claims.IssuedAt)) co_return e;
    // Use returns true for an id already recorded. The entry outlives the expiry by the same skew
    // given to Parse; otherwise a ticket accepted late, within that skew, could be presented
    // again.
    if (tickets_.localTickets.Use(claims.ID, claims.ExpiresTime() + kLocalSkew, t)) {
      co_return localTicketInvalid("ticket already used");
    }
  }
  co_return co_await localAdmission(std::move(h), std::move(ctx), claims, "ticket");
}

// Resume credentials: any number of times, each with a fresh proof over
// this connection's TLS session.
boost::asio::awaitable<Result<tunnel::Admission>> localAdmitter::admitLocalResume(
    hubPtr h, Context ctx, tunnel::AgentAuth a) {
  Time t = h->now();
  auto parsed = clusterproto::Parse(a.Token, h->keys().keyMap(t), kControlServerID, t, kLocalSkew);
  if (!parsed.ok() || !parsed->IsResumeClaims()) {
    co_return localTicketInvalid("resume credential rejected");
  }
  const clusterproto::Claims claims = *parsed;
  if (a.Proof.empty()) co_return localTicketInvalid("resume proof missing");
  clusterproto::ByteView exporter(reinterpret_cast<const uint8_t*>(a.Exporter.data()),
                                  a.Exporter.size());
  // A true value here is an error. The proof is checked against the client key in the claims, this
  // server's id, the proof time and the session's exporter bytes, so one made for another session
  // does not match.
  if (clusterproto::VerifyProof(claims.ClientKey, a.Proof, kControlServerID, a.ProofTime, exporter,
                                t)) {
    co_return localTicketInvalid("resume proof rejected");
  }
  // Counted per user and after the proof verifies, so attempts with a bad proof do not use up the
  // user's allowance. It also precedes the account check, sparing that work when over the limit.
  if (!tickets_.proofLimit.Allow("u:" + std::to_string(claims.UserID), t).first) {
    co_return wrapAs(tunnel::ErrNotAccepting, "too many connection attempts; retrying");
  }
  if (Error e = co_await checkLocalUser(ctx, claims.UserID, claims.IssuedAt)) co_return e;
  // Recorded after the account check, so a failed check leaves the proof unused. The entry is kept
  // for five minutes from now.
  if (tickets_.proofs.Use("proof:" + a.Proof, t + std::chrono::minutes(5), t)) {
    co_return localTicketInvalid("resume proof already used");
  }
  co_return co_await localAdmission(std::move(h), std::move(ctx), claims, "resume");
}

// Three outcomes are possible: a failed check gives ErrAuthUnavailable, an empty answer means the
// credential stands, and a present answer carries the refusal code. Codes not named here count as
// revoked.
boost::asio::awaitable<Error> localAdmitter::checkLocalUser(Context ctx, int64_t user_id,
                                                            int64_t issued_at) {
  auto r = co_await issuer_.credentialCheck(std::move(ctx), user_id, issued_at);
  if (!r.ok()) co_return wrapAs(tunnel::ErrAuthUnavailable, r.error().Message());
  if (!*r) co_return Error();
  const std::string& code = (**r).Code;
  if (code == "auth_failed") {
    co_return Error::New("cluster: the account of this credential no longer exists");
  }
  if (code == "account_suspended") co_return tunnel::ErrSessionSuspended;
  co_return localTicketInvalid("credential revoked");
}

boost::asio::awaitable<Result<tunnel::Admission>> localAdmitter::localAdmission(
    hubPtr h, Context ctx, clusterproto::Claims claims, std::string kind) {
  auto entry = co_await h->users()->get(ctx, claims.UserID);
  if (!entry.ok()) co_return wrapAs(tunnel::ErrAuthUnavailable, entry.error().Message());
  tunnel::Admission out;
  out.User.ID = claims.UserID;
  out.User.PlanID = entry->PlanID;
  out.User.Status = entry->Status;
  out.User.IsAdmin = entry->IsAdmin;
  out.User.SessionsRevokedAt = entry->RevokedAt;
  // Email and name are descriptive only: when they are not remembered the store is read, and if
  // that read fails the admission still goes ahead with them empty.
  auto [email, name] = tickets_.identityOf(claims.UserID, h->now());
  if (email.empty()) {
    auto st = h->st();
    int64_t uid = claims.UserID;
    // The lambda captures by value, so the read owns what it needs while this coroutine is
    // suspended.
    auto read = [st, ctx, uid] { return st->GetUser(ctx, uid); };
    Result<store::User> u = co_await Blocking(std::move(read));
    if (u.ok()) {
      email = u->Email;
      name = u->Name;
    }
  }
  out.User.Email = std::move(email);
  out.User.Name = std::move(name);
  // Nothing after this point can refuse the agent, so the session is noted only for an admitted
  // one.
  memory_.noteSession(claims.UserID, kControlServerID, h->now());
  out.Domain = claims.Domain;
  out.Credential.ID = claims.ID;
  out.Credential.Kind = std::move(kind);
  out.Credential.IssuedAt = claims.IssuedAt;
  co_return out;
}

// Any credential other than a ticket: the agent authenticator decides, and
// the admission carries the user only.
boost::asio::awaitable<Result<tunnel::Admission>> localAdmitter::authenticateLocal(
    hubPtr h, Context ctx, tunnel::AgentAuth a) {
  if (!auth_.Authenticate) co_return Error::New("cluster: agent authentication is not configured");
  auto check = auth_.Authenticate(std::move(ctx), std::move(a.Token), std::move(a.ClientIP));
  Result<store::User> user = co_await std::move(check);
  if (!user.ok()) co_return user.error();
  // A non-positive id is refused before it can reach the user cache or the session memory.
  if (user->ID <= 0) co_return Error::New("cluster: authenticator returned no user");
  h->users()->observe(&*user);
  memory_.noteSession(user->ID, kControlServerID, h->now());
  tunnel::Admission out;
  // The move comes last because observe and noteSession still read the user.
  out.User = std::move(*user);
  co_return out;
}

}  // namespace qv::cluster
