// The CLI broker's request path, body checks, decision and placement memory.
#include "internal/server/cluster/admission/broker.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <random>

#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/lane.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/proto/codec.h"
#include "internal/server/auth/auth.h"
#include "internal/server/cloudauth/cloudauth.h"
#include "internal/server/cluster/core/endpoint.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// Answers an agent's connect request with a server, a signed ticket and the account's limits.
// serveBroker runs the cheap refusals first, then reads the body and hands over to broker, which
// authenticates, loads the plan, selects a server and issues credentials. The progress sits in one
// brokerDecision that brokerSteps advances as far as it can without waiting; broker awaits what is
// missing and calls it again. Refusals travel as brokerErr values and are written as JSON by
// serveBroker. A successful issue is noted in the placement memory, which prune trims.
constexpr const char* kNoCredential =
    "No Quorvane API key or authtoken was provided. Run: quorvane config add-api-key";
constexpr const char* kSuspended = "Your Quorvane account is suspended. Please contact support.";

// A retry of 0 means that no Retry-After header is sent.
brokerErr invalid(std::string msg) { return brokerErr{400, "invalid_request", std::move(msg), 0}; }

// 5 to 15 seconds, drawn uniformly.
int jitteredRetry() {
  // Each thread has its own engine, so no lock is needed. The spread keeps clients refused at the
  // same moment from all returning together.
  thread_local std::mt19937 rng{std::random_device{}()};
  return 5 + std::uniform_int_distribution<int>(0, 10)(rng);
}

}  // namespace

// ---- Answers --------------------------------------------------------------------

template <class T>
void writeBrokerJSON(http::ResponseWriter& w, int status, const T& value) {
  // Headers have to be set before WriteHeader fixes the status and the header block.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Every answer is encoded into this thread's buffer: Write copies it into
  // the connection's own, so the buffer is free again at once. It held a
  // ticket (and maybe a resume credential): wiped before it waits for the
  // next answer.
  thread_local std::string text;
  text.clear();
  Error err = json::MarshalAppend(text, value);
  if (!err) {
    text.push_back('\n');
    (void)w.Write(text);
  }
  SecureWipe(text);
  // One unusually large answer would otherwise pin its memory for the life of the thread. The swap
  // comes after the wipe, so the freed block no longer holds the ticket.
  if (text.capacity() > 64 * 1024) std::string().swap(text);
  // The status is already written by now, so a failed encoding can change just the body, to an
  // empty object.
  if (err) (void)w.Write("{}\n");
}

void brokerErr::write(http::ResponseWriter& w) const {
  if (retry > 0) w.Header().Set("Retry-After", std::to_string(retry));
  proto::BrokerError e;
  e.Error.Code = code;
  e.Error.Message = msg;
  writeBrokerJSON(w, status, e);
}

int retryAfter(std::chrono::nanoseconds wait) {
  // Rounds up, so a client is not told to return before the limiter would admit it: 1.2 s gives 2.
  // Zero becomes 1, and more than an hour becomes 3600.
  auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return static_cast<int>(std::clamp<int64_t>(secs, 1, 3600));
}

// ---- Placement memory ------------------------------------------------------------

void broker::noteSession(int64_t user_id, std::string_view server_id, Time at) {
  std::lock_guard lk(mu_);
  // Creates the user's and the server's entry on first sight with a default time. Keeping the
  // later of the two times means that reports arriving out of order cannot move it back.
  Time& cur = recent_[user_id][std::string(server_id)];
  if (at > cur) cur = at;
}

Time broker::lastSeen(int64_t user_id, std::string_view server_id) const {
  std::lock_guard lk(mu_);
  // Looks up with find, because operator[] would add an empty entry for a user who was merely
  // asked about. The default time stands for not seen.
  auto it = recent_.find(user_id);
  if (it == recent_.end()) return Time{};
  auto s = it->second.find(server_id);
  return s == it->second.end() ? Time{} : s->second;
}

void broker::prune(Time now) {
  // The limiters are pruned before mu_ is taken, which guards the placement map here.
  perIP.Prune(now, 5min);
  perKey.Prune(now, 5min);
  std::lock_guard lk(mu_);
  for (auto it = recent_.begin(); it != recent_.end();) {
    // A placement exactly one hour old stays, an older one goes. A user left without placements is
    // erased too, so the map does not collect empty entries.
    std::erase_if(it->second, [now](const auto& kv) { return now - kv.second > 1h; });
    it = it->second.empty() ? recent_.erase(it) : std::next(it);
  }
}

// ---- The request's credential and body -----------------------------------------

std::string bearerToken(const http::Request& r) {
  // A header of "bearer   abc " yields "abc": the scheme is compared without regard to case and
  // the rest is trimmed. A missing header, a lone word and another scheme all yield the empty
  // string, which serveBroker answers as no credential.
  std::string_view h = qv::TrimSpace(r.header.Get("Authorization"));
  size_t sp = h.find(' ');
  if (sp == std::string_view::npos) return "";
  if (!http::EqualFold(h.substr(0, sp), "bearer")) return "";
  return std::string(qv::TrimSpace(h.substr(sp + 1)));
}

// Judges the shape alone, not whether the credential exists. Anything that is not an authtoken
// must be 16 to 512 visible ASCII characters, so junk is refused before a limiter key or a store
// read is spent on it.
bool wellFormedCredential(std::string_view s) {
  if (auth::IsAuthtoken(s)) return true;
  if (s.size() < 16 || s.size() > 512) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b >= 0x21 && b <= 0x7E;
  });
}

// Gives the limiter a fixed-size key, so its table holds no credentials. The first 16 of the 32
// digest bytes become 32 hex characters; a byte of 0xaf, for instance, becomes "af".
std::string credentialKey(std::string_view s) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), sum);
  std::string out;
  out.reserve(32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

namespace {

std::string normHost(std::string_view s) {
  std::string h = qv::ToLower(std::string(qv::TrimSpace(s)));
  // Removes one trailing dot, so "Example.COM." and "example.com" compare equal later on.
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

}  // namespace

// Validates and also rewrites the request in place: protocol, subdomain and host names are trimmed
// and lowercased, so the selection works on the normalised forms.
std::optional<brokerErr> checkBrokerRequest(proto::BrokerRequest& req) {
  if (!req.Tunnels || req.Tunnels->empty() || req.Tunnels->size() > broker::kMaxTunnels) {
    return invalid(fmt::format("A connection request needs 1 to {} tunnels.", broker::kMaxTunnels));
  }
  // Counts from 1, as the messages number tunnels for the user.
  int n = 0;
  for (auto& t : *req.Tunnels) {
    ++n;
    t.Proto = qv::ToLower(std::string(qv::TrimSpace(t.Proto)));
    if (t.Proto != "http" && t.Proto != "tcp") {
      return invalid(fmt::format("Tunnel {}: proto must be http or tcp.", n));
    }
    if (t.RemotePort < 0 || t.RemotePort > 65535 || t.ReclaimPort < 0 || t.ReclaimPort > 65535) {
      return invalid(fmt::format("Tunnel {}: invalid port.", n));
    }
    // Lengths are measured before trimming, so a 63-character subdomain with a space after it is
    // refused.
    if (t.Name.size() > 256 || t.Subdomain.size() > 63 || t.Hostname.size() > 253 ||
        t.ReclaimHostname.size() > 253) {
      return invalid(fmt::format("Tunnel {}: a field is too long.", n));
    }
    t.Subdomain = qv::ToLower(std::string(qv::TrimSpace(t.Subdomain)));
    t.Hostname = normHost(t.Hostname);
    t.ReclaimHostname = normHost(t.ReclaimHostname);
  }
  if (req.LastServerID.size() > 64 || req.ClientKey.size() > 128 ||
      req.ClientVersion.size() > 128) {
    return invalid("A field is too long.");
  }
  return std::nullopt;
}

brokerResult<proto::BrokerRequest> decodeBrokerBody(std::string_view body) {
  proto::BrokerRequest req;
  // Unmarshal returns an error, so a true value here means failure.
  if (json::Unmarshal(body, req)) return invalid("The request body is not valid JSON.");
  if (auto e = checkBrokerRequest(req)) return *e;
  return req;
}

asio::awaitable<brokerResult<proto::BrokerRequest>> decodeBrokerRequest(http::Request& r) {
  // A request without a body keeps this empty string and is decoded like an empty body.
  Result<std::string> body = std::string();
  if (r.body != nullptr) body = co_await http::ReadAll(*r.body, broker::kMaxBody);
  if (!body.ok()) {
    // Just the size limit has its own message; other read failures are reported as invalid JSON.
    if (Is(body.error(), http::ErrBodyTooLarge))
      co_return invalid("The request body is too large.");
    co_return invalid("The request body is not valid JSON.");
  }
  co_return decodeBrokerBody(*body);
}

// ---- The endpoint ------------------------------------------------------------------

void writeBrokerRestarting(http::ResponseWriter& w) {
  // Sets the common headers itself, because admission's handler calls it without going through
  // serveBroker.
  w.Header().Set("X-Quorvane-Broker", "1");
  w.Header().Set("Cache-Control", "no-store");
  brokerErr{503, "unavailable", "The control server is restarting; retrying.", 5}.write(w);
}

asio::awaitable<void> brokerEndpoint::serveBroker(Context ctx, http::Request& r,
                                                  http::ResponseWriter& w) {
  // The strong reference stays in the coroutine's frame and keeps the hub alive across the waits
  // below.
  auto h = h_.lock();
  if (!h) {
    writeBrokerRestarting(w);
    co_return;
  }
  // Set ahead of the checks, so the refusals below carry them as well. The no-store rule matters
  // because a successful answer contains a ticket.
  w.Header().Set("X-Quorvane-Broker", "1");
  w.Header().Set("Cache-Control", "no-store");
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    brokerErr{405, "invalid_request", "Use POST.", 0}.write(w);
    co_return;
  }
  netguard::Addr peer = peerAddr(r.remote_addr);
  if (h->httpsRequired(r, peer)) {
    brokerErr{403, "https_required", "This Quorvane server only accepts connections over https.", 0}
        .write(w);
    co_return;
  }
  if (h->stopping()) {
    writeBrokerRestarting(w);
    co_return;
  }
  Time t = h->now();
  // Loopback peers skip both limiters. An address that could not be parsed does not count as local
  // and is limited.
  const bool local = peer.IsValid() && isLoopback(peer);
  if (!local) {
    // Charged before the credential is looked at, so requests with missing or malformed
    // credentials use up the address's allowance as well.
    auto [ok, wait] = memory_.perIP.Allow(sourceKey(peer), t);
    if (!ok) {
      brokerErr{429, "rate_limited", "Too many connection requests from this address; retrying.",
                retryAfter(wait)}
          .write(w);
      co_return;
    }
  }
  std::string credential = bearerToken(r);
  if (credential.empty()) {
    brokerErr{401, "auth_failed", kNoCredential, 0}.write(w);
    co_return;
  }
  if (!wellFormedCredential(credential)) {
    brokerErr{401, "auth_failed", cloudauth::apiKeyMessage(), 0}.write(w);
    co_return;
  }
  if (!local) {
    // Limits one credential across many addresses. It is charged before authentication, so
    // repeated attempts with a wrong key are held back too.
    auto [ok, wait] = memory_.perKey.Allow(credentialKey(credential), t);
    if (!ok) {
      brokerErr{429, "rate_limited", "Too many connection requests for this key; retrying.",
                retryAfter(wait)}
          .write(w);
      co_return;
    }
  }
  // The body of a connect request is small and mostly came with its head:
  // decoded at once, without waiting for a read.
  std::optional<brokerResult<proto::BrokerRequest>> taken;
  // TakeBuffered succeeds when the body is already at hand; otherwise the awaited read below takes
  // over with the same size limit.
  if (std::string body; r.body == nullptr || r.body->TakeBuffered(body, broker::kMaxBody)) {
    taken = decodeBrokerBody(body);
  } else {
    taken = co_await decodeBrokerRequest(r);
  }
  auto& decoded = *taken;
  if (auto* e = std::get_if<brokerErr>(&decoded)) {
    e->write(w);
    co_return;
  }
  auto& req = std::get<proto::BrokerRequest>(decoded);
  // Can only be checked now, since the version comes in the body.
  if (req.ProtocolVersion != 1) {
    brokerErr{426, "protocol_version",
              fmt::format("This quorvane client speaks protocol version {}, but the server "
                          "requires version {}. Download the latest client from {}",
                          req.ProtocolVersion, 1, h->cfg().DashboardURL("/downloads")),
              0}
        .write(w);
    co_return;
  }
  std::string ip = peer.IsValid() ? peer.String() : "";
  auto out = co_await broker(std::move(ctx), std::move(credential), std::move(ip), std::move(req));
  if (auto* e = std::get_if<brokerErr>(&out)) {
    e->write(w);
    co_return;
  }
  writeBrokerJSON(w, 200, std::get<proto::BrokerResponse>(out));
}

// Sorts a failed authentication into three answers: suspended is 403, temporarily impossible is
// 503 with a jittered wait, and the rest is 401.
brokerErr brokerEndpoint::brokerAuthError(admissionHub& h, bool authtoken_form, const Error& err) {
  const auto* susp = As<tunnel::Suspended>(err);
  if (Is(err, tunnel::ErrSessionSuspended) || (susp != nullptr && susp->Value)) {
    return brokerErr{403, "account_suspended", kSuspended, 0};
  }
  // Timeouts and cancellations belong here, among them the 15-second limit set in broker. Reported
  // as 401, they would tell the user that a good key is invalid.
  if (Is(err, tunnel::ErrAuthUnavailable) || Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) {
    h.logger().Warn("cluster: broker authentication unavailable", {{"err", err}});
    return brokerErr{503, "unavailable", "Key verification is temporarily unavailable; retrying.",
                     jitteredRetry()};
  }
  std::string msg = cloudauth::apiKeyMessage();
  if (authtoken_form) {
    msg = "Invalid or revoked authtoken. Get a valid authtoken at " +
          h.cfg().DashboardURL("/dashboard/authtokens");
  }
  // A message supplied by the key verification itself is more specific and replaces either
  // default.
  if (const auto* ce = cloudauth::AsError(err);
      ce != nullptr && ce->Code == "auth_failed" && !ce->Message.empty()) {
    msg = ce->Message;
  }
  return brokerErr{401, "auth_failed", std::move(msg), 0};
}

// The signatures (one or two per request, some 35 us each, the largest
// part of a request's work) and the authtoken's store read run there rather
// than on the event loop, whose other connections (tunnel traffic on this
// server's own edge among them) would wait behind them. A drainer takes up
// to 8 waiting requests at once, whose authtoken reads then share one read
// transaction: it begins after all of them arrived, so each still sees every
// revocation committed before it came. Leaked like the pool itself.
BlockingLane& brokerLane() {
  static BlockingLane* lane = new BlockingLane(BlockingPool(), 4, 4, 8);
  return *lane;
}

// Moves the decision forward until something is missing, then returns; broker fetches the missing
// part and calls again. Finished steps are recognised by their filled fields, so repeated calls do
// not redo them. It returns early with authed empty (no verdict yet), plan empty (not cached) or
// chosen empty (the selection must wait).
void brokerEndpoint::brokerSteps(admissionHub& h, brokerDecision& d,
                                 const proto::BrokerRequest& req,
                                 const std::optional<clientKey>& client_key, bool authtoken_form,
                                 bool issue) {
  if (d.refused || !d.authed) return;
  // The flag, not authed, marks this block as done: the user is moved out of authed below, so a
  // second pass must not read it again.
  if (!d.standing) {
    if (!d.authed->ok()) {
      d.refused = brokerAuthError(h, authtoken_form, d.authed->error());
      return;
    }
    d.user = std::move(**d.authed);
    if (d.user.ID <= 0) {
      d.refused = brokerErr{500, "internal", "Authentication failed unexpectedly; retrying.", 0};
      return;
    }
    if (d.user.Status != "active") {
      d.refused = brokerErr{403, "account_suspended", kSuspended, 0};
      return;
    }
    h.users()->observe(&d.user);
    d.standing = true;
  }
  if (!d.plan) {
    auto [p, found] = h.users()->plan(d.user.PlanID);
    if (!found) return;
    d.plan = std::move(p);
  }
  // Most requests are placed from memory; only a pin or a stale domain
  // list waits.
  if (!d.chosen) {
    d.chosen = selection_.selectNow(d.user.ID, req);
    if (!d.chosen) return;
  }
  if (auto* e = std::get_if<brokerErr>(&*d.chosen)) {
    // A selection can itself be a refusal; it is copied to refused, the one place broker looks at.
    d.refused = *e;
    return;
  }
  // Signing is costly, so it happens here only when the caller runs on the pool. The other calls
  // pass false and leave it to issueCredentialsAside.
  if (issue && !d.creds) {
    const selection& sel = std::get<selection>(*d.chosen);
    d.creds =
        issuer_.issueCredentials(sel.server.ID, d.user, &*d.plan, sel.domain->Domain, client_key);
  }
}

asio::awaitable<brokerResult<proto::BrokerResponse>> brokerEndpoint::broker(
    Context parent, std::string credential, std::string client_ip, proto::BrokerRequest req) {
  auto hub = h_.lock();
  if (!hub) {
    co_return brokerErr{503, "unavailable", "The control server is restarting; retrying.", 5};
  }
  if (!auth_.Authenticate) {
    co_return brokerErr{500, "internal", "Agent authentication is not configured.", 0};
  }
  Context ctx;
  CancelFunc cancel;
  // One limit of 15 seconds spans authentication, plan lookup and selection together; the guard
  // below cancels the context on whichever path the coroutine ends.
  std::tie(ctx, cancel) = WithTimeout(parent, 15s);
  cancelOnExit cancel_on_exit(cancel);

  const bool authtoken_form = auth::IsAuthtoken(credential);
  std::optional<clientKey> ck;
  // A client key that does not decode leaves ck empty, and the request goes on without one.
  if (auto k = proto::DecodeClientKey(req.ClientKey)) ck = *k;
  brokerDecision d;
  if (auth_.AuthenticateNow) {
    // A common request (an authtoken, a cached plan, no pin) makes one
    // trip to the pool for all of it: the credential's store read, then
    // its standing, plan, selection and signed credentials. The job reads
    // and fills this frame, which waits for it.
    auto in_place = [&] {
      // An empty result means that no verdict could be given in place; brokerSteps then does
      // nothing, and the awaited check below takes over.
      d.authed = auth_.AuthenticateNow(ctx, credential);
      brokerSteps(*hub, d, req, ck, authtoken_form, true);
    };
    co_await brokerLane().Run(std::move(in_place));
  }
  if (!d.authed) {
    // The credential's only copy goes to the check, which wipes it.
    auto check = auth_.Authenticate(ctx, std::move(credential), std::move(client_ip));
    d.authed = co_await std::move(check);
    brokerSteps(*hub, d, req, ck, authtoken_form, false);
  }
  // Matters on the in-place path, where the credential was just read and is still in this frame.
  SecureWipe(credential);

  if (!d.refused && !d.plan) {
    auto st = hub->st();
    int64_t plan_id = d.user.PlanID;
    // The job captures copies, not references into d, because it runs on a pool thread.
    auto work = [st, ctx, plan_id] { return st->GetPlan(ctx, plan_id); };
    Result<store::Plan> loaded = co_await Blocking(std::move(work));
    if (!loaded.ok()) {
      hub->logger().Warn("cluster: broker plan lookup",
                         {{"user", d.user.ID}, {"err", loaded.error()}});
      co_return brokerErr{503, "unavailable", "Your plan could not be loaded right now; retrying.",
                          5};
    }
    d.plan = std::move(*loaded);
    // Refreshes the plan cache in the background, so later requests for this plan can be decided
    // without the store read.
    hub->users()->reloadPlansAsync();
    brokerSteps(*hub, d, req, ck, authtoken_form, false);
  }
  if (!d.refused && !d.chosen) {
    d.chosen = co_await selection_.selectServer(ctx, d.user.ID, req);
    // Needed even though nothing is left to choose: it turns a refusing selection into d.refused.
    // Without it, std::get on the selection below would throw.
    brokerSteps(*hub, d, req, ck, authtoken_form, false);
  }
  // Past this line the user is in good standing, the plan is loaded and chosen holds a real
  // selection; only the credentials may still be missing.
  if (d.refused) co_return *d.refused;
  // (named values rather than references into d: they live across a
  // suspension)
  store::User user = std::move(d.user);
  std::optional<store::Plan> plan = std::move(d.plan);
  selection sel = std::move(std::get<selection>(*d.chosen));
  if (!d.creds) {
    d.creds =
        co_await issuer_.issueCredentialsAside(sel.server.ID, user, &*plan, sel.domain->Domain, ck);
  }
  Result<credentials> creds = std::move(*d.creds);
  if (!creds.ok()) {
    hub->logger().Error("cluster: issue credentials", {{"user", user.ID}, {"err", creds.error()}});
    co_return brokerErr{500, "internal", "The connection ticket could not be issued; retrying.", 0};
  }
  // Noted once the credentials exist, so a failed issue leaves no placement behind.
  memory_.noteSession(user.ID, sel.server.ID, hub->now());

  proto::BrokerResponse out;
  // Has to come before the server's ID is moved into the answer below.
  out.URL = selection_.agentURLFor(sel.server.ID, *sel.domain);
  out.Ticket = std::move(creds->Ticket);
  out.ExpiresAt = creds->TicketExpires;
  // Remembered in a flag, because the log line further down needs it after the credential has been
  // moved out.
  const bool resumed = !creds->Resume.empty();
  if (resumed) {
    out.Resume = std::move(creds->Resume);
    out.ResumeExpiresAt = creds->ResumeExpires;
  }
  out.ServerID = std::move(sel.server.ID);
  out.ServerName = std::move(sel.server.Name);
  out.Region = std::move(sel.server.Region);
  out.TunnelDomain = sel.domain->Domain;
  out.Account.Email = std::move(user.Email);
  out.Account.Name = std::move(user.Name);
  out.Account.Plan = std::move(plan->Name);
  out.Account.PlanSlug = std::move(plan->Slug);
  out.Account.Limits.MaxTunnels = plan->MaxTunnels;
  out.Account.Limits.MaxTCPTunnels = plan->MaxTCPTunnels;
  out.Account.Limits.MaxReservedSubdomains = plan->MaxReservedSubdomains;
  out.Account.Limits.MaxCustomDomains = plan->MaxCustomDomains;
  out.Account.Limits.BandwidthMonthlyBytes = plan->BandwidthMonthlyBytes;
  out.Account.Limits.BandwidthRateBps = plan->BandwidthRateBps;
  out.Account.Limits.RequestsPerMinute = plan->RequestsPerMinute;
  // Every request gets here: the attributes are built only when the line
  // is written.
  if (hub->logger().Enabled(log::Level::kInfo)) {
    // Uses the answer's ServerID, since the selection's own was moved away, and logs the ticket's
    // ID rather than the ticket itself.
    hub->logger().Info("cluster: broker issued a ticket", {{"user", user.ID},
                                                           {"server", out.ServerID},
                                                           {"ticket", creds->TicketID},
                                                           {"resume", resumed},
                                                           {"domain", out.TunnelDomain}});
  }
  co_return out;
}

}  // namespace qv::cluster
