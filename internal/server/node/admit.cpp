/*
 * Decides whether an edge node admits a connecting agent, and keeps a record of each admitted
 * session. AdmitAgent applies its local checks first, then either redeem asks the control server
 * or offline decides from what the node knows. Both store a record in sessions_, guarded by mu_;
 * opened marks it live, confirm clears its unredeemed state, and closed or prune removes it. The
 * code at the end connects the admitter to the running App and its channel.
 */
#include "internal/server/node/admit.h"

#include <fmt/format.h>

#include "internal/platform/format/text.h"
#include "internal/platform/net/host.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/digest.h"
#include "internal/server/meter/meter.h"
#include "internal/server/node/app.h"
#include "internal/server/node/backend.h"
#include "internal/server/node/client.h"
#include "internal/server/tunnel/errors.h"

namespace qv::node {

namespace cp = clusterproto;
using std::chrono::minutes;
using std::chrono::seconds;

// Can be an ordinary global, unlike the errors built on first use below, because it names no
// sentinel from another translation unit.
const Error errNotTicket = Error::New(
    "node: edge servers accept only connection tickets; connect through the Quorvane control "
    "server");

namespace {

// The base error supplies the start of the message and is also kept as the cause, so callers can
// test for it with Is whatever the detail says.
Error wrapAfter(const Error& base, std::string_view detail) {
  return Error::WithCauses(fmt::format("{}: {}", base.Message(), detail), {base});
}

Error invalid(std::string_view detail) { return wrapAfter(tunnel::ErrTicketInvalid, detail); }

Error suspended(int64_t user_id) {
  return Wrapf(tunnel::ErrSessionSuspended, "node: user {}", user_id);
}

// Whether the credential was issued in a later second than the one in which
// this node learned a status (credentials carry whole seconds), so that the
// credential is the newer fact. An unknown time (zero) counts as newer than
// any credential.
bool issuedSince(const cp::Claims& c, Time learned) {
  if (learned.IsZero()) return false;
  // The comparison is strict because a credential from the same second may be the older fact. With
  // a status learned at 100.7 s, a credential issued at 100 does not count as newer, one issued at
  // 101 does.
  return c.IssuedAt > learned.Unix();
}

// Used twice: as the clock tolerance when a credential is parsed, and to keep a ticket's replay
// entry beyond its expiry. The two must match, or a ticket could still be accepted after its entry
// had lapsed.
constexpr seconds kSkew{30};
constexpr size_t kMaxKeys = 100'000;
constexpr size_t kMaxReplay = 100'000;

}  // namespace

// Built on first use: the tunnel package's sentinel lives in another
// translation unit, whose initialisation order against this one is unknown.
const Error& errAdmitRateLimited() {
  static const Error e =
      wrapAfter(tunnel::ErrNotAccepting, "too many connection attempts; retrying");
  return e;
}
// Reported as ErrNotAccepting and not as ErrTicketInvalid, since this refusal says nothing against
// the credential itself.
const Error& errOfflineUnknownUsage() {
  static const Error e = wrapAfter(
      tunnel::ErrNotAccepting,
      "the control server is unreachable and this server does not know the account's usage yet");
  return e;
}

// ---- keys and reasons ----

std::string proofKey(std::string_view proof) {
  // The key is built from the decoded bytes, so different base64 spellings of one proof share a
  // key; the bytes 0a ff give "p:0aff". Text that does not decode is used as it stands.
  auto raw = cp::DecodeB64(proof);
  if (!raw) return "p:" + std::string(proof);
  std::string out = "p:";
  out.reserve(2 + raw->size() * 2);
  for (uint8_t b : *raw) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Turns parse and proof errors into a fixed set of phrases for logs and refusals. An error that
// matches none of the sentinels becomes plain "invalid", so its own text is not passed on.
std::string credentialReason(const Error& e) {
  if (Is(e, cp::ErrCredentialExpired)) return "expired or not yet valid";
  if (Is(e, cp::ErrWrongAudience)) return "issued for another server";
  if (Is(e, cp::ErrInvalidSignature)) return "invalid signature";
  if (Is(e, cp::ErrCredentialUsed)) return "already used";
  if (Is(e, cp::ErrMalformedCredential)) return "malformed";
  return "invalid";
}

// ---- admitter ----

admitter::admitter(admitDeps d)
    : d_(std::move(d)),
      replay_(cp::NewReplayCache(kMaxReplay, false)),
      proofs_(cp::NewReplayCache(kMaxReplay, true)),
      perIP_(10, 30, kMaxKeys),
      perUser_(5, 20, kMaxKeys) {}

// ctx and a are taken by value so that the coroutine frame owns them while it is suspended. redeem
// borrows a, claims, token and cred by reference from this frame, which works because it is
// awaited here and not started separately.
boost::asio::awaitable<Result<tunnel::Admission>> admitter::AdmitAgent(Context ctx,
                                                                       tunnel::AgentAuth a) {
  // 1. Only the control server's credentials; nothing is charged for others.
  std::string token(TrimSpace(a.Token));
  // The prefix only sorts out foreign tokens. Whether the credential is a ticket or a resume
  // credential is decided later from the parsed claims, with IsResumeClaims.
  bool is_ticket = token.starts_with(cp::kTicketPrefix);
  if (!is_ticket && !token.starts_with(cp::kResumePrefix)) co_return errNotTicket;

  // 2. The address limit comes before any signature check.
  Time now = d_.now();
  // Loopback clients (a local proxy, the tests) go unlimited.
  std::optional<std::string> ip_key;
  if (!platform::net::LoopbackPeer(a.ClientIP)) ip_key = platform::net::AddrKey(a.ClientIP);
  if (ip_key && !perIP_.Allow(*ip_key, now).first) {
    d_.log.Debug("node: agent handshake rate-limited by address", {{"ip", a.ClientIP}});
    co_return errAdmitRateLimited();
  }

  // 3. Signature, audience and time.
  auto parsed = cp::Parse(token, d_.ticketKeys(now), d_.nodeID, now, kSkew);
  if (!parsed.ok()) {
    std::string reason = credentialReason(parsed.error());
    d_.log.Info("node: connection credential rejected", {{"reason", reason}, {"ip", a.ClientIP}});
    co_return invalid(reason);
  }
  cp::Claims claims = *parsed;

  // 4. A resume credential needs a fresh proof over this connection.
  std::string kind = "ticket";
  if (claims.IsResumeClaims()) {
    kind = "resume";
    if (a.Proof.empty()) {
      d_.log.Info("node: resume credential without proof",
                  {{"jti", claims.ID}, {"ip", a.ClientIP}});
      co_return invalid("resume proof missing");
    }
    // An Error that tests true means the proof failed. The arguments tie the proof to the client
    // key in the credential, this node's ID, the proof time and this connection's exporter value.
    if (Error e = cp::VerifyProof(claims.ClientKey, a.Proof, d_.nodeID, a.ProofTime,
                                  cp::AsBytes(a.Exporter), now)) {
      d_.log.Info("node: resume proof rejected",
                  {{"jti", claims.ID}, {"ip", a.ClientIP}, {"reason", credentialReason(e)}});
      co_return invalid("resume proof rejected");
    }
  }

  // 5. What this node already knows of the account. A suspension learned
  // before the credential was issued may have been lifted since (the
  // control server issues credentials to active accounts only): such a
  // credential goes on to be redeemed, and the answer replaces the cached
  // status.
  userFacts f = d_.backend->facts(claims.UserID);
  // An account this node has never heard of skips these checks and is left to step 9.
  if (f.known) {
    // Deletion is final, so unlike a suspension it is not weighed against the time the credential
    // was issued.
    if (f.status == "deleted") co_return invalid("account deleted");
    if (f.status == "suspended" && !issuedSince(claims, f.statusSince)) {
      co_return suspended(claims.UserID);
    }
    // Issue times are whole seconds. With a revocation at 100.4 s, a credential issued at 100 is
    // refused and one issued at 101 passes; a zero revokedAt means nothing was revoked.
    if (!f.revokedAt.IsZero() && claims.IssuedTime() < f.revokedAt) {
      d_.log.Info("node: connection credential revoked",
                  {{"jti", claims.ID}, {"user", claims.UserID}});
      co_return invalid("credential revoked");
    }
  }

  // 6. The user limit comes before any request to the control server.
  if (!perUser_.Allow(std::to_string(claims.UserID), now).first) {
    d_.log.Debug("node: agent handshake rate-limited by user",
                 {{"user", claims.UserID}, {"jti", claims.ID}});
    co_return errAdmitRateLimited();
  }

  // 7. The channel. A refusal here leaves the credential usable.
  auto link = d_.ch->current();
  std::shared_ptr<connState> cs = link.first;
  // Level 1 means the channel is reconnecting and the agent has to try again, level 2 means the
  // control server can be asked, and any other level, such as the 0 given when the channel object
  // is gone, leads to offline admission.
  int level = link.second;
  if (level == 1) {
    co_return wrapAfter(tunnel::ErrNotAccepting, "reconnecting to the control server");
  }
  // Budget is taken only at level 2, since the other levels send no request. This has to stay
  // ahead of step 8, which marks the ticket or proof as used.
  if (level == 2 && !d_.ch->takeBudget()) {
    d_.log.Debug("node: credential redemption deferred: control budget exhausted",
                 {{"jti", claims.ID}});
    co_return wrapAfter(tunnel::ErrNotAccepting, "the control server is busy; retrying");
  }

  // 8. Each ticket once; a resume credential many times, each proof once.
  if (!claims.IsResumeClaims()) {
    // Use returns an error when the key was seen before. The entry lasts as long as step 3 can
    // accept the ticket: one expiring at 12:00:00 is remembered until 12:00:30.
    if (replay_->Use("t:" + claims.ID, claims.ExpiresTime() + kSkew, now)) {
      d_.log.Info("node: ticket replayed", {{"jti", claims.ID}, {"ip", a.ClientIP}});
      co_return invalid("ticket already used");
    }
  } else if (proofs_->Use(proofKey(a.Proof), now + minutes(5), now)) {
    d_.log.Info("node: resume proof replayed", {{"jti", claims.ID}, {"ip", a.ClientIP}});
    co_return invalid("resume proof already used");
  }

  // 9. Redeem, or admit offline.
  tunnel::SessionCredential cred;
  cred.ID = claims.ID;
  cred.Kind = kind;
  cred.IssuedAt = claims.IssuedAt;
  if (level == 2) {
    auto r = co_await redeem(ctx, cs, a, claims, token, cred);
    // Only a closed connection falls through to offline admission. A refusal or a missing answer
    // is final, so a "no" from the control server cannot turn into an offline "yes".
    if (r.ok() || !Is(r.error(), cp::ErrConnectionClosed)) co_return r;
  }
  co_return offline(a, claims, token, cred);
}

boost::asio::awaitable<Result<tunnel::Admission>> admitter::redeem(
    Context ctx, std::shared_ptr<connState> cs, const tunnel::AgentAuth& a, const cp::Claims& c,
    const std::string& token, const tunnel::SessionCredential& cred) {
  // A Result needs a value or an error from the start; this placeholder is replaced in both
  // branches below.
  Result<std::string> body = Error::New("node: no redeem body");
  std::string type;
  if (!c.IsResumeClaims()) {
    type = "ticket_redeem";
    cp::TicketRedeem req;
    req.TicketID = c.ID;
    req.UserID = c.UserID;
    req.SessionID = a.SessionID;
    req.ClientIP = a.ClientIP;
    req.ClientVersion = a.ClientVersion;
    req.OS = a.OS;
    body = json::Marshal(req);
  } else {
    type = "resume_redeem";
    cp::ResumeRedeem req;
    // A resume request carries the whole credential, whereas a ticket is named by its ID and user
    // alone.
    req.Credential = token;
    req.SessionID = a.SessionID;
    req.ClientIP = a.ClientIP;
    req.ClientVersion = a.ClientVersion;
    req.OS = a.OS;
    body = json::Marshal(req);
  }
  if (!body.ok()) co_return body.error();
  // Named, not a temporary beside the co_await (g++ 12 may destroy such a
  // temporary twice).
  json::RawJSON raw{*body};
  auto res = co_await d_.ch->redeem(ctx, cs, type, std::move(raw));
  if (!res.ok()) {
    // Passed on unwrapped, because AdmitAgent looks for exactly this error to switch to offline
    // admission.
    if (Is(res.error(), cp::ErrConnectionClosed)) co_return res.error();
    d_.log.Warn("node: credential redemption did not complete",
                {{"jti", c.ID}, {"err", res.error()}});
    co_return wrapAfter(tunnel::ErrNotAccepting, "the control server did not answer in time");
  }
  cp::RedeemResult rr = *res;
  if (!rr.OK) {
    d_.log.Info("node: the control server refused a connection credential",
                {{"jti", c.ID}, {"code", rr.Code}});
    if (rr.Code == "auth_failed")
      co_return Error::New("node: the control server rejected the credential");
    if (rr.Code == "account_suspended") co_return suspended(c.UserID);
    co_return invalid("refused by the control server");
  }
  cp::UserUpdate up = rr.User;
  // A zero ID means the answer left it out, and the claims fill it in. Any other mismatch is
  // refused before anything is stored, so one account's data cannot land under another.
  if (up.UserID == 0) up.UserID = c.UserID;
  if (up.UserID != c.UserID) {
    d_.log.Error("node: redeem result for another user", {{"jti", c.ID}});
    co_return wrapAfter(tunnel::ErrNotAccepting, "inconsistent redeem result");
  }
  // An answer without a plan takes the one in the credential, so that the update does not store an
  // empty plan.
  if (up.Plan.ID == 0 && up.Plan.Slug.empty()) up.Plan = c.Plan;

  // The update and the totals are kept even when the status then refuses.
  (void)d_.backend->ApplyUserUpdate(up);
  if (rr.Usage.UserID == c.UserID) {
    std::vector<usageRefresh> refreshes;
    {
      // installTotalsLocked needs the backend's mutex. The refreshes it returns are run after this
      // block, once the lock has been released.
      std::lock_guard g(d_.backend->mu());
      refreshes = d_.backend->installTotalsLocked({rr.Usage},
                                                  rr.AsOf.value_or(std::vector<cp::EpochAck>{}));
    }
    d_.backend->refresh(refreshes);
  }
  // Comes after the update is stored, so that whatever is reloaded or saved next reflects it. Both
  // hooks are optional.
  if (d_.invalidateUser) d_.invalidateUser(c.UserID);
  if (d_.markUsersDirty) d_.markUsersDirty();

  if (up.Status == "deleted") co_return invalid("account deleted");
  if (up.Status == "suspended") co_return suspended(c.UserID);

  {
    // The record exists before the session opens, so that opened can find it. It is not marked
    // unredeemed, so closed will hand back no SessionRecord for it; created lets prune drop it if
    // the session never opens.
    std::lock_guard g(mu_);
    admitRecord r;
    r.userID = c.UserID;
    r.created = d_.wall();
    sessions_[a.SessionID] = r;
  }
  tunnel::Admission adm;
  adm.User.ID = c.UserID;
  adm.User.Email = rr.Email;
  adm.User.Name = rr.Name;
  adm.User.Status = "active";
  adm.Domain = c.Domain;
  adm.Credential = cred;
  co_return adm;
}

Result<tunnel::Admission> admitter::offline(const tunnel::AgentAuth& a, const cp::Claims& c,
                                            const std::string& token,
                                            tunnel::SessionCredential cred) {
  // A cached status other than active was passed over only so that the
  // control server could decide (a newer credential after a suspension
  // learned here, judged by two clocks that may disagree); without it the
  // node's own last word stands.
  if (userFacts f = d_.backend->facts(c.UserID); f.known && f.status != "active") {
    d_.log.Info("node: session refused while the control server is unreachable: the account "
                "is not active here",
                {{"jti", c.ID}, {"user", c.UserID}, {"status", f.status}});
    if (f.status == "deleted") return invalid("account deleted");
    return suspended(c.UserID);
  }
  if (!d_.backend->offlineUsageKnown(c.UserID, c.Plan)) {
    d_.log.Info(
        "node: session refused while the control server is unreachable: usage of the account "
        "not known here",
        {{"jti", c.ID}, {"user", c.UserID}});
    return errOfflineUnknownUsage();
  }
  d_.backend->ensureFromClaims(c.UserID, c.Plan);
  if (d_.markUsersDirty) d_.markUsersDirty();
  // cred is this function's own copy. Marking it and attaching the token lets the admission carry
  // what is needed to redeem it later.
  cred.Unredeemed = true;
  cred.Proof = token;
  {
    std::lock_guard g(mu_);
    admitRecord r;
    r.userID = c.UserID;
    r.created = d_.wall();
    r.unredeemed = true;
    // The channel generation at admission is kept because opened runs later, when the channel may
    // have moved on, and hands this value to missedSnapshot.
    r.gen = d_.ch->generation();
    r.rec.SessionID = a.SessionID;
    r.rec.UserID = c.UserID;
    r.rec.CredentialID = c.ID;
    r.rec.IssuedAt = c.IssuedAt;
    r.rec.Kind = cred.Kind;
    r.rec.Unredeemed = true;
    r.rec.Proof = token;
    r.rec.ClientIP = a.ClientIP;
    r.rec.ClientVersion = a.ClientVersion;
    r.rec.OS = a.OS;
    // Provisional: opened replaces it with the real connection time, converted by toCP.
    r.rec.ConnectedAt = d_.now();
    sessions_[a.SessionID] = std::move(r);
  }
  d_.ch->addOfflineAdmit();
  d_.log.Info("node: session accepted while the control server is unreachable",
              {{"jti", c.ID}, {"user", c.UserID}, {"kind", cred.Kind}});
  // Email and name stay empty here, as they come only with the control server's answer.
  tunnel::Admission adm;
  adm.User.ID = c.UserID;
  adm.User.Status = "active";
  adm.Domain = c.Domain;
  adm.Credential = std::move(cred);
  return adm;
}

void admitter::opened(const std::string& session_id, int64_t user_id, Time connected,
                      const std::string& os, const std::string& client_ip,
                      const std::string& client_version) {
  bool unredeemed = false;
  uint64_t gen = 0;
  {
    std::lock_guard g(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      // A session can open without a record, for instance when prune removed it in the meantime.
      // It gets a minimal one, so that closed still reports it as opened.
      admitRecord r;
      r.userID = user_id;
      it = sessions_.emplace(session_id, std::move(r)).first;
    }
    admitRecord& r = it->second;
    r.opened = true;
    if (r.unredeemed) {
      r.rec.ConnectedAt = d_.toCP(connected);
      r.rec.ClientIP = client_ip;
      r.rec.ClientVersion = client_version;
      // Keeps the part before the slash: "linux/amd64" becomes "linux". Without a slash, find
      // gives npos and the whole text stays; an empty result leaves the value from admission.
      std::string base = os.substr(0, os.find('/'));
      if (!base.empty()) r.rec.OS = base;
      unredeemed = true;
      gen = r.gen;
    }
  }
  // Called after mu_ is released, with values copied out under the lock, so the channel's code
  // never runs while this mutex is held.
  if (unredeemed) d_.ch->missedSnapshot(session_id, gen);
}

// Removes the record and tells the caller what is left to report. The SessionRecord is returned
// only for a session that opened and is still unredeemed; the flag says whether it opened at all.
// An offline admission that never opened gives no record and false, as does an unknown ID.
std::pair<std::optional<cp::SessionRecord>, bool> admitter::closed(const std::string& session_id) {
  std::lock_guard g(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {std::nullopt, false};
  admitRecord r = std::move(it->second);
  sessions_.erase(it);
  if (r.unredeemed && r.opened) return {std::move(r.rec), true};
  return {std::nullopt, r.opened};
}

void admitter::prune(std::chrono::nanoseconds max_age) {
  Time now = d_.now();
  perIP_.Prune(now, minutes(5));
  perUser_.Prune(now, minutes(5));
  // Uses the wall clock because created was taken from it; the limiters above run on d_.now() as
  // in AdmitAgent. With a max_age of 10 minutes at 12:11, an unopened record from 12:00 is older
  // than the 12:01 cutoff and goes, while opened sessions stay until closed.
  Time cutoff = d_.wall() - max_age;
  std::lock_guard g(mu_);
  std::erase_if(sessions_, [&](const auto& kv) {
    return !kv.second.opened && !kv.second.created.IsZero() && kv.second.created < cutoff;
  });
}

// After this, closed no longer returns a SessionRecord for these sessions. Unknown and already
// confirmed IDs are skipped, so repeating a confirmation changes nothing.
void admitter::confirm(const std::vector<std::string>& session_ids) {
  std::lock_guard g(mu_);
  for (const auto& id : session_ids) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second.unredeemed) continue;
    it->second.unredeemed = false;
    it->second.rec = cp::SessionRecord{};
  }
}

std::optional<admitRecord> admitter::record(const std::string& session_id) {
  std::lock_guard g(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing that points into the map once the lock is gone.
  return it->second;
}

size_t admitter::sessionCount() {
  std::lock_guard g(mu_);
  return sessions_.size();
}

// ---- the node application's admitter ----

namespace {

// Lets the admitter use the channel without keeping it alive. Each call locks the weak pointer
// anew; once the channel is gone, current reports level 0 and redeem reports a closed connection,
// and both lead AdmitAgent to offline admission.
class nodeAdmitChannel final : public admitChannel {
 public:
  explicit nodeAdmitChannel(std::weak_ptr<channel> ch) : ch_(std::move(ch)) {}
  std::pair<std::shared_ptr<connState>, int> current() override {
    auto c = ch_.lock();
    if (!c) return {nullptr, 0};
    return c->current();
  }
  bool takeBudget() override {
    auto c = ch_.lock();
    return c && c->takeBudget();
  }
  boost::asio::awaitable<Result<cp::RedeemResult>> redeem(Context ctx,
                                                          std::shared_ptr<connState> cs,
                                                          std::string type,
                                                          json::RawJSON body) override {
    // The strong pointer lives in the coroutine frame, so the channel cannot be destroyed while
    // the answer is awaited.
    auto c = ch_.lock();
    if (!c) co_return cp::ErrConnectionClosed;
    co_return co_await c->redeem(std::move(ctx), std::move(cs), std::move(type), std::move(body));
  }
  uint64_t generation() override {
    auto c = ch_.lock();
    return c ? c->generation() : 0;
  }
  void addOfflineAdmit() override {
    if (auto c = ch_.lock()) c->addOfflineAdmit();
  }
  void missedSnapshot(const std::string& session_id, uint64_t gen) override {
    if (auto c = ch_.lock()) c->missedSnapshot(session_id, gen);
  }

 private:
  std::weak_ptr<channel> ch_;
};

}  // namespace

cp::TicketKeys App::ticketKeys(Time now) const {
  std::vector<cp::TicketKey> keys;
  {
    // The keys are copied under the lock and the map is built from the copy, which keeps stMu_
    // held only briefly.
    std::lock_guard g(stMu_);
    keys = nstate_.TicketKeys;
  }
  return cp::TicketKeyMap(keys, now);
}

std::shared_ptr<admitter> newNodeAdmitter(App* a) {
  admitDeps d;
  d.nodeID = a->NodeID();
  d.log = a->logger();
  // The callbacks below capture this pointer and the raw App pointer, so the App and its clock
  // must outlive the admitter.
  nodeClock* clock = &a->clock();
  d.now = [clock] { return clock->Now(); };
  d.wall = [clock] { return clock->Raw(); };
  d.toCP = [clock](Time t) { return clock->ToCP(t); };
  d.ticketKeys = [a](Time now) { return a->ticketKeys(now); };
  d.ch = std::make_shared<nodeAdmitChannel>(a->ch());
  d.backend = a->backendRef();
  d.invalidateUser = [a](int64_t user_id) {
    // The meter is fetched on each call and may be absent, in which case there is nothing to
    // invalidate.
    if (auto m = a->meterRef()) m->InvalidateUser(user_id);
  };
  d.markUsersDirty = [a] { a->markDirty("users.json"); };
  return std::make_shared<admitter>(std::move(d));
}

}  // namespace qv::node
