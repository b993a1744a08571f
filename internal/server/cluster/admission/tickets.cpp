// The ticket table, and the redemption of tickets and resume credentials
// that edge nodes send on their control lane.
#include "internal/server/cluster/admission/tickets.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/names/names.h"
#include "internal/platform/tasks/lane.h"
#include "internal/server/cluster/admission/broker.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/holders.h"
#include "internal/server/cluster/core/hooks.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/endpoint.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/store/store_core.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

// Returned when the table is still full after its expired records were dropped, either before
// signing or when the new record is to be stored.
const Error ErrTooManyTickets = Error::New("cluster: too many outstanding tickets");

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens. The ranges are spelled out, so
// the result does not depend on the locale. Both redeem handlers apply it to a session ID before
// that ID reaches the session records.
bool validReportID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
  });
}

// ---- The table ------------------------------------------------------------------

ticketTable::ticketTable(size_t max) : max_(max) {}

// Signs a ticket, and with a client key a resume credential too, then records the ticket so that
// it can be redeemed once. Signing happens outside the lock, and a failure there leaves nothing
// recorded. The resume credential gets no record of its own: it is later judged by its signed
// claims.
Result<credentials> ticketTable::issue(const keySet& keys, Time now,
                                       std::chrono::nanoseconds ticket_ttl,
                                       std::chrono::nanoseconds resume_ttl,
                                       std::string_view server_id, const store::User& user,
                                       const store::Plan* plan, std::string_view domain,
                                       const std::optional<clientKey>& client_key) {
  ticket_ttl = std::max<std::chrono::nanoseconds>(ticket_ttl, 1s);
  resume_ttl = std::max<std::chrono::nanoseconds>(resume_ttl, 1s);
  const int64_t iat = now.Unix();
  // Claims carry whole seconds: a ticket issued at 100.9 s for 60 s has an issue time of 100 and
  // an expiry of 160. The expiry is never allowed to equal or precede the issue time.
  auto expiry = [iat, now](std::chrono::nanoseconds ttl) {
    int64_t exp = (now + ttl).Unix();
    return exp > iat ? exp : iat + 1;
  };

  // A full table refuses before anything is signed. The count is read
  // without the lock: a table with room (nearly always) costs the lane's
  // drainers no second turn at it per ticket; a full one is checked, and
  // its expired records dropped, under it.
  if (count_.load(std::memory_order_relaxed) >= max_) {
    std::lock_guard lk(mu_);
    if (!roomLocked(now)) return ErrTooManyTickets;
  }

  cp::Claims c;
  // The type keeps the two credentials apart, since both are signed with the same key: the resume
  // handler takes only "r". The audience ties each to one server.
  c.Type = "t";
  c.KID = keys.ticketKID;
  c.ID = names::RandomID("tk_");
  c.Audience = std::string(server_id);
  c.UserID = user.ID;
  if (plan != nullptr) c.Plan = cp::SnapshotOf(*plan);
  c.Domain = std::string(domain);
  c.IssuedAt = iat;
  c.Expires = expiry(ticket_ttl);
  auto signer = keys.ticketSigner();
  if (!signer.ok()) return Wrap(signer.error(), "cluster: sign ticket");
  const cp::Ed25519Signer& key = **signer;

  credentials out;
  out.TicketID = c.ID;
  out.TicketExpires = Time::FromUnix(c.Expires);
  out.IssuedAt = Time::FromUnix(iat);
  // Kept aside because Sign takes the claims by move, and the record needs the expiry afterwards.
  const int64_t ticket_exp = c.Expires;
  int64_t audience_until = ticket_exp;
  // The resume claims are the ticket's with their own type, ID, expiry and
  // client key; they are made before the ticket's claims move into Sign.
  std::optional<cp::Claims> r;
  if (client_key) {
    r = c;
    r->Type = "r";
    r->ID = names::RandomID("rs_");
    r->Expires = expiry(resume_ttl);
    r->ClientKey.assign(client_key->begin(), client_key->end());
  }
  auto ticket = cp::Sign(key, std::move(c));
  if (!ticket.ok()) return Wrap(ticket.error(), "cluster: sign ticket");
  out.Ticket = std::move(*ticket);
  if (r) {
    out.ResumeID = r->ID;
    out.ResumeExpires = Time::FromUnix(r->Expires);
    audience_until = r->Expires;
    auto resume = cp::Sign(key, std::move(*r));
    if (!resume.ok()) return Wrap(resume.error(), "cluster: sign resume credential");
    out.Resume = std::move(*resume);
  }

  // The record, its map node and the issuing order's copy of the ID are
  // made before the lock, which the lane's drainers all take for every
  // ticket: under it the record is only linked in.
  const Time forget = now + kKeep;
  std::string order_id = out.TicketID;
  // The record is built in a map of one element and taken out as a node. Inserting that node under
  // the lock then allocates no record and copies no strings.
  auto node = [&] {
    std::unordered_map<std::string, issuedTicket> one;
    issuedTicket& rec = one[out.TicketID];
    rec.aud = server_id;
    rec.uid = user.ID;
    rec.iat = iat;
    rec.exp = ticket_exp;
    rec.domain = domain;
    rec.redeemed = false;
    rec.forget = forget;
    return one.extract(one.begin());
  }();

  std::lock_guard lk(mu_);
  // Checked again because other issuers may have filled the table while this one was signing. The
  // finished credentials are then thrown away.
  if (!roomLocked(now)) return ErrTooManyTickets;
  auto placed = issued_.insert(std::move(node));
  // If the ID is already present, insert hands the node back and the new record replaces the old
  // one, so a used mark on the old record does not carry over.
  if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
  count_.store(issued_.size(), std::memory_order_relaxed);
  // While the clock moves forward, entries join this queue in order of their forget time, which
  // lets roomLocked drop expired ones from the front without a full sweep.
  order_.emplace_back(forget, std::move(order_id));
  // Audiences and identities only ever grow longer.
  Time aud_until = Time::FromUnix(audience_until) + kAudienceGrace;
  auto& servers = audiences_[user.ID];
  auto at = servers.find(server_id);
  if (at == servers.end()) at = servers.emplace(std::string(server_id), Time{}).first;
  if (aud_until > at->second) at->second = aud_until;
  identity& id = ids_[user.ID];
  if (id.email != user.Email) id.email = user.Email;
  if (id.name != user.Name) id.name = user.Name;
  // Kept for the full resume term even when no resume credential was made. The email and name are
  // those of the latest issue.
  Time id_until = now + resume_ttl + kAudienceGrace;
  if (id_until > id.until) id.until = id_until;
  return out;
}

// Looks at a ticket without using it, so the handler can check the user first and a failed look-up
// does not cost the ticket. The answer is a copy, since the record may be dropped once the lock is
// released. Unknown, used, foreign and expired tickets all give the same empty result.
std::optional<issuedTicket> ticketTable::peekIssued(std::string_view ticket_id,
                                                    std::string_view server_id, int64_t user_id,
                                                    Time now) const {
  std::lock_guard lk(mu_);
  auto it = issued_.find(std::string(ticket_id));
  if (it == issued_.end()) return std::nullopt;
  const issuedTicket& t = it->second;
  if (t.redeemed || t.aud != server_id || t.uid != user_id) return std::nullopt;
  if (now > Time::FromUnix(t.exp) + kRedeemGrace) return std::nullopt;
  return t;
}

// The test and the mark happen under one lock. Of two redemptions that both got past peekIssued,
// exactly one gets true.
bool ticketTable::redeem(std::string_view ticket_id) {
  std::lock_guard lk(mu_);
  auto it = issued_.find(std::string(ticket_id));
  if (it == issued_.end() || it->second.redeemed) return false;
  it->second.redeemed = true;
  return true;
}

// Gives two empty strings when nothing is known or the entry has run out; callers go on without a
// name.
std::pair<std::string, std::string> ticketTable::identityOf(int64_t user_id, Time now) const {
  std::lock_guard lk(mu_);
  auto it = ids_.find(user_id);
  if (it == ids_.end() || it->second.until < now) return {};
  return {it->second.email, it->second.name};
}

// The servers for which the user may still hold a live credential, with the grace added at issue.
// An entry that ends exactly now is left out.
std::vector<std::string> ticketTable::audiencesOf(int64_t user_id, Time now) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  auto it = audiences_.find(user_id);
  if (it == audiences_.end()) return out;
  for (const auto& [server, until] : it->second) {
    if (until > now) out.push_back(server);
  }
  return out;
}

// Drops only the email and name. Issued tickets and audiences stay, so audiencesOf still names the
// user's servers.
void ticketTable::forgetUser(int64_t user_id) {
  std::lock_guard lk(mu_);
  ids_.erase(user_id);
}

// The caller must hold mu_. With room to spare it returns at once and leaves expired records in
// place; cleaning starts only when the table is full.
bool ticketTable::roomLocked(Time now) {
  if (issued_.size() < max_) return true;
  while (!order_.empty() && order_.front().first < now) {
    auto it = issued_.find(order_.front().second);
    // (a clock set back may have left the ID to a later record)
    if (it != issued_.end() && it->second.forget < now) issued_.erase(it);
    order_.pop_front();
  }
  // Out of order only when the clock was set back: a whole sweep then, at
  // most once a second.
  if (issued_.size() >= max_ && (now < lastSweep_ || now - lastSweep_ >= 1s)) {
    // Set even when now lies before the previous sweep. After the clock goes back, one sweep runs
    // at once and the one-second spacing then resumes from the new time.
    lastSweep_ = now;
    pruneLocked(now);
  }
  // issue reads this count without the lock. Left stale after records were dropped, it would send
  // later issuers into the locked check for nothing.
  count_.store(issued_.size(), std::memory_order_relaxed);
  return issued_.size() < max_;
}

// The caller must hold mu_. Each comparison matches its reader: audiences end at their time as in
// audiencesOf, and identities last through it as in identityOf, so nothing is removed that a
// reader would still have returned.
void ticketTable::pruneLocked(Time now) {
  std::erase_if(issued_, [now](const auto& kv) { return kv.second.forget < now; });
  count_.store(issued_.size(), std::memory_order_relaxed);
  std::erase_if(order_, [now](const auto& e) { return e.first < now; });
  for (auto it = audiences_.begin(); it != audiences_.end();) {
    std::erase_if(it->second, [now](const auto& kv) { return !(kv.second > now); });
    it = it->second.empty() ? audiences_.erase(it) : std::next(it);
  }
  std::erase_if(ids_, [now](const auto& kv) { return kv.second.until < now; });
}

void ticketTable::prune(Time now) {
  // Done before the lock is taken, so this work does not hold up issuing or redeeming.
  proofLimit.Prune(now, 5min);
  std::lock_guard lk(mu_);
  pruneLocked(now);
}

size_t ticketTable::issuedCount() const {
  std::lock_guard lk(mu_);
  return issued_.size();
}

// ---- The issuer ---------------------------------------------------------------

namespace {

// A refusal is a regular answer, sent with Reply::Of. Reply::Failure is kept for requests that
// could not be judged: a bad body, a user look-up that failed, or a stopping server.
cp::RedeemResult refusal(const char* code, const char* message) {
  cp::RedeemResult r;
  r.Code = code;
  r.Message = message;
  return r;
}

// One answer for unknown, used, expired and revoked credentials alike, so the node does not learn
// which it was.
cp::RedeemResult ticketInvalid() { return refusal("ticket_invalid", kTicketInvalidMessage); }

cp::Reply stoppingReply() { return cp::Reply::Failure("internal", "control server stopping"); }

}  // namespace

// The table knows neither keys nor clock; this supplies them from the hub. The local h must stay,
// since timing refers into the hub.
Result<credentials> credentialIssuer::issueCredentials(std::string_view server_id,
                                                       const store::User& user,
                                                       const store::Plan* plan,
                                                       std::string_view domain,
                                                       const std::optional<clientKey>& client_key) {
  auto h = h_.lock();
  if (!h) return Error::New("cluster: the control server is stopping");
  const Timing& timing = h->timing();
  return tickets_.issue(h->keys(), h->now(), timing.TicketTTL, timing.ResumeTTL, server_id, user,
                        plan, domain, client_key);
}

// The parameters are views and references, so the caller has to await this at once and keep what
// they refer to alive until it ends.
asio::awaitable<Result<credentials>> credentialIssuer::issueCredentialsAside(
    std::string_view server_id, const store::User& user, const store::Plan* plan,
    std::string_view domain, const std::optional<clientKey>& client_key) {
  // The table takes its lock for its room check and its records only, so
  // issuing may run on any thread; the references live in the caller's
  // frame, which waits for this.
  auto issue = [&] { return issueCredentials(server_id, user, plan, domain, client_key); };
  co_return co_await brokerLane().Run(std::move(issue));
}

// There are three outcomes. An error means the user could not be looked up, and the handlers
// answer "timeout"; a filled optional is the refusal to send; an empty optional means the
// credential may be used.
asio::awaitable<Result<std::optional<cp::RedeemResult>>> credentialIssuer::credentialCheck(
    Context ctx, int64_t user_id, int64_t issued_at) {
  auto h = h_.lock();
  if (!h) co_return Error::New("cluster: the control server is stopping");
  auto got = co_await h->users()->get(ctx, user_id);
  if (!got.ok()) co_return got.error();
  const userEntry& u = *got;
  // Tested before the status, so a deleted account is reported as gone whatever its status says.
  if (u.Deleted) co_return std::optional(refusal("auth_failed", kUserGoneMessage));
  if (u.Status == "active") {
    // Compared in whole seconds: with a revocation at second 200, a credential of second 199 is
    // refused and one of 200 passes. One issued just after the revocation, within the same second,
    // therefore still works.
    if (!u.RevokedAt.IsZero() && issued_at < u.RevokedAt.Unix()) {
      co_return std::optional(ticketInvalid());
    }
    co_return std::optional<cp::RedeemResult>();
  }
  co_return std::optional(refusal("account_suspended", kSuspendedMessage));
}

// Only a disabled or missing row refuses. A draining server still passes, so users sent back to it
// by the selection can redeem there.
bool credentialIssuer::acceptsSessions(admissionHub& h, const nodeConn& c) {
  if (!h.keyTrusted(c)) return false;
  auto row = h.servers().get(c.ID());
  return row && row->AdminState != "disabled";
}

// The bounds come first: a session beyond them leaves no stored row and runs no hook. Kind must be
// set by then, because it decides which limit per credential applies.
Error credentialIssuer::openNodeSession(admissionHub& h, const evSession& s) {
  int per_credential = s.Kind == "resume" ? kSessionsPerResume : kSessionsPerTicket;
  if (Error e = h.sessionEvidence().openLimited(per_credential, kSessionsPerServerUser,
                                                kSessionsPerServer, s)) {
    return e;
  }
  h.writer()->insertSession(nodeSessionRow(s));
  for (auto& fn : h.hookPoints().sessionOpened) fn(s);
  return Error();
}

// For callers that do not hold the hub. If it is gone, they get a refusal, not an empty success.
cp::RedeemResult credentialIssuer::redeemOK(int64_t user_id, const std::string& server_id,
                                            std::string email, std::string name) {
  auto h = h_.lock();
  if (!h) return refusal("ticket_invalid", kTicketInvalidMessage);
  return redeemOK(*h, user_id, server_id, std::move(email), std::move(name));
}

// Building the answer also notes the server for this user in holders(), so call it only once the
// redemption has succeeded; openAndAnswer calls it after the session is open.
cp::RedeemResult credentialIssuer::redeemOK(admissionHub& h, int64_t user_id,
                                            const std::string& server_id, std::string email,
                                            std::string name) {
  cp::RedeemResult r;
  r.OK = true;
  r.User = h.users()->update(user_id).first;
  h.holders().note(user_id, server_id, h.now());
  r.Email = std::move(email);
  r.Name = std::move(name);
  // Without month totals (no usage state, or its aggregates not loaded yet)
  // the answer carries none: a record of user 0, which the node does not
  // take for this user, so it keeps what it knows instead of counting the
  // month from zero.
  const hooks& hk = h.hookPoints();
  if (hk.redeemUsage) {
    auto [totals, acks] = hk.redeemUsage(user_id, server_id);
    r.Usage = std::move(totals);
    r.AsOf = std::move(acks);
  }
  return r;
}

namespace {

// The evidence session of a redemption, with what the node reported cleaned.
evSession sessionOf(std::string_view session_id, const std::string& server_id, int64_t user_id,
                    Time start, std::string_view client_ip, std::string_view version,
                    std::string_view os) {
  // Start is the control server's time, not one the node reported. IssuedAt, CredentialID, Kind
  // and Domain are left for the handlers to fill in, as they differ between tickets and resume
  // credentials.
  evSession s;
  s.ID = std::string(session_id);
  s.ServerID = server_id;
  s.UserID = user_id;
  s.Start = start;
  s.ClientIP = cleanIP(client_ip);
  s.Version = cleanPrintable(version, 64);
  s.OS = cleanOS(os);
  s.Redeemed = true;
  return s;
}

}  // namespace

// The common end of both handlers. The email is copied into the session here because the answer
// then takes the original by move.
cp::Reply credentialIssuer::openAndAnswer(admissionHub& h, const nodeConn& c, evSession s,
                                          std::string email, std::string name,
                                          std::string_view what) {
  s.Email = email;
  if (Error e = openNodeSession(h, s)) {
    // Only going over the session bounds is held against the node; other failures are just
    // refused. The node sees the same answer in both cases.
    if (Is(e, ErrTooManyOpenSessions)) {
      h.noteSuspicious(c, fmt::format("{} beyond the open-session bounds", what));
    }
    return cp::Reply::Of(ticketInvalid());
  }
  return cp::Reply::Of(redeemOK(h, s.UserID, c.ID(), std::move(email), std::move(name)));
}

// The order is what matters: cheap shape checks, a look at the ticket, the user check, which may
// wait, and only then the use of the ticket. The parameters are taken by value so that they live
// in the coroutine across that wait.
asio::awaitable<cp::Reply> credentialIssuer::handleTicketRedeem(Context ctx, nodeConnPtr c,
                                                                cp::Frame f) {
  auto h = h_.lock();
  if (!h) co_return stoppingReply();
  cp::TicketRedeem req;
  if (f.Unmarshal(req)) co_return cp::Reply::Failure("invalid", "ticket_redeem: bad body");
  // Read once, before the wait, so a slow user look-up cannot make the ticket expire halfway
  // through.
  Time t = h->now();
  if (req.TicketID.empty() || req.TicketID.size() > 64 || req.UserID <= 0 ||
      !validReportID(req.SessionID) || !acceptsSessions(*h, *c)) {
    co_return cp::Reply::Of(ticketInvalid());
  }
  // The server ID is that of the connection, not a field of the request, so a node can redeem only
  // tickets issued for itself.
  std::optional<issuedTicket> rec = tickets_.peekIssued(req.TicketID, c->ID(), req.UserID, t);
  if (!rec) co_return cp::Reply::Of(ticketInvalid());
  auto check = co_await credentialCheck(ctx, req.UserID, rec->iat);
  // The ticket is still unused here, so the node may send the same one again.
  if (!check.ok()) co_return cp::Reply::Failure("timeout", "user lookup did not finish in time");
  if (*check) co_return cp::Reply::Of(**check);
  // From here on the ticket is used, whatever follows.
  if (!tickets_.redeem(req.TicketID)) co_return cp::Reply::Of(ticketInvalid());
  std::pair<std::string, std::string> who = tickets_.identityOf(req.UserID, t);
  evSession s =
      sessionOf(req.SessionID, c->ID(), req.UserID, t, req.ClientIP, req.ClientVersion, req.OS);
  // Issue time and domain come from the table's record; the node's request has no say in them.
  s.IssuedAt = rec->iat;
  s.CredentialID = req.TicketID;
  s.Kind = "ticket";
  s.Domain = rec->domain;
  co_return openAndAnswer(*h, *c, std::move(s), std::move(who.first), std::move(who.second),
                          "ticket_redeem");
}

// Unlike a ticket, a resume credential is not used up: it can be redeemed again while its claims
// hold, and kSessionsPerResume bounds the sessions opened with it. There is no table look-up, only
// the signature, the claims and the user check.
asio::awaitable<cp::Reply> credentialIssuer::handleResumeRedeem(Context ctx, nodeConnPtr c,
                                                                cp::Frame f) {
  auto h = h_.lock();
  if (!h) co_return stoppingReply();
  cp::ResumeRedeem req;
  if (f.Unmarshal(req)) co_return cp::Reply::Failure("invalid", "resume_redeem: bad body");
  Time t = h->now();
  if (!req.Credential.starts_with(cp::kResumePrefix) || !validReportID(req.SessionID) ||
      !acceptsSessions(*h, *c)) {
    co_return cp::Reply::Of(ticketInvalid());
  }
  auto claims = cp::Parse(req.Credential, h->keys().keyMap(t), c->ID(), t, 30s);
  // The type test is needed because a ticket is signed with the same key and would otherwise pass
  // here, getting around its single use.
  if (!claims.ok() || claims->Type != "r") co_return cp::Reply::Of(ticketInvalid());
  auto check = co_await credentialCheck(ctx, claims->UserID, claims->IssuedAt);
  if (!check.ok()) co_return cp::Reply::Failure("timeout", "user lookup did not finish in time");
  if (*check) co_return cp::Reply::Of(**check);
  std::pair<std::string, std::string> who = tickets_.identityOf(claims->UserID, t);
  evSession s =
      sessionOf(req.SessionID, c->ID(), claims->UserID, t, req.ClientIP, req.ClientVersion, req.OS);
  s.IssuedAt = claims->IssuedAt;
  // The ID inside the claims, so sessions opened with one resume credential share it.
  s.CredentialID = claims->ID;
  s.Kind = "resume";
  s.Domain = claims->Domain;
  co_return openAndAnswer(*h, *c, std::move(s), std::move(who.first), std::move(who.second),
                          "resume_redeem");
}

}  // namespace qv::cluster
