// The control server's memory of the agent credentials it handed out: each
// connection ticket for two minutes, so that the edge it was issued for can
// redeem it exactly once; for which servers each user holds credentials
// still valid (user changes go to those edges); the user's e-mail and name
// for the redeem answers; and the replay caches and the resume limiter of
// the control server's own edge. The credentials issuer signs into it for
// the broker and answers the nodes' redemptions.
//
// How the own edge uses it (the local admission):
//   - a ticket of this run: peekIssued(id, "srv_main", uid, now), then
//     redeem(id), which settles a race between two redemptions: exactly one
//     of them gets true;
//   - a ticket this run did not issue (a previous run's): localTickets.Use;
//   - a resume proof: proofLimit.Allow(user key) and proofs.Use;
//   - identityOf for the e-mail and name, and credentialCheck of the issuer
//     for the user's standing.
//
// A full table drops the records whose time is up from the front of their
// issuing order, so a refusal under a flood costs no scan of the whole
// table (a whole sweep at most once a second, for a clock set back); the
// periodic prune sweeps everything.
//
// Locking: mu_ guards issued_, order_, audiences_ and ids_ and is held for one
// operation only; the caches and the limiter have their own locks. Nothing
// is called out under mu_. count_ mirrors the size of issued_ for issuing's
// early room check, which reads it without mu_. The issuer has no state of
// its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/server/cluster/admission/admission.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/ticket.h"
#include "internal/server/store/records.h"

namespace qv::cluster {

struct keySet;
struct evSession;
struct hooks;

// "cluster: too many outstanding tickets"
extern const Error ErrTooManyTickets;

// One connection ticket issued by this run.
struct issuedTicket {
  std::string aud;  // the server it was issued for
  int64_t uid = 0;
  int64_t iat = 0;  // Unix seconds, as in the ticket
  int64_t exp = 0;
  std::string domain;
  bool redeemed = false;
  Time forget{};  // when the record is dropped: issuing + 120 s
};

// What issuing gives the broker.
struct credentials {
  std::string Ticket;
  std::string TicketID;
  Time TicketExpires{};
  std::string Resume;  // empty when no client key was given
  std::string ResumeID;
  Time ResumeExpires{};
  Time IssuedAt{};  // whole seconds
};

using clientKey = std::array<uint8_t, 32>;

class ticketTable {
 public:
  static constexpr size_t kMaxIssued = 200000;
  static constexpr std::chrono::seconds kKeep{120};       // an issued record's life
  static constexpr std::chrono::seconds kRedeemGrace{30};  // past exp, still redeemable
  static constexpr std::chrono::seconds kAudienceGrace{30};

  // max: the bound of issued records (kMaxIssued; smaller in tests).
  explicit ticketTable(size_t max = kMaxIssued);
  ticketTable(const ticketTable&) = delete;
  ticketTable& operator=(const ticketTable&) = delete;

  // Signs a ticket for server (and a resume credential when client_key is
  // set) and records it. The TTLs are at least one second. Errors: "cluster:
  // sign ticket: %w", "cluster: sign resume credential: %w",
  // ErrTooManyTickets (nothing recorded).
  Result<credentials> issue(const keySet& keys, Time now, std::chrono::nanoseconds ticket_ttl,
                            std::chrono::nanoseconds resume_ttl, std::string_view server_id,
                            const store::User& user, const store::Plan* plan,
                            std::string_view domain, const std::optional<clientKey>& client_key);

  // A copy of the record when it exists, is not redeemed, was issued for
  // this server and user, and now is at most its exp + 30 s.
  std::optional<issuedTicket> peekIssued(std::string_view ticket_id, std::string_view server_id,
                                         int64_t user_id, Time now) const;
  // Marks the record redeemed: true for the first caller only (false when it
  // is gone or already redeemed).
  bool redeem(std::string_view ticket_id);
  // The e-mail and name recorded at issuing; two empty texts when none.
  std::pair<std::string, std::string> identityOf(int64_t user_id, Time now) const;
  // The servers for which the user holds a credential still valid, sorted.
  std::vector<std::string> audiencesOf(int64_t user_id, Time now) const;
  // Drops the user's identity only.
  void forgetUser(int64_t user_id);
  // Drops expired records, audiences and identities, and idle limiter keys.
  void prune(Time now);
  size_t issuedCount() const;

  // The own edge's one-time use of tickets this run did not issue.
  clusterproto::ReplayCache localTickets{100000, false};
  // The own edge's resume proofs seen.
  clusterproto::ReplayCache proofs{100000, true};
  // Resume attempts per user on the own edge: 5 a second, burst 20.
  ratelimit::KeyedLimiter proofLimit{5, 20};

 private:
  struct identity {
    std::string email;
    std::string name;
    Time until{};
  };
  void pruneLocked(Time now);
  // Whether a record may be added; a full table first drops the records at
  // the front of order_ whose time is up.
  bool roomLocked(Time now);

  size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, issuedTicket> issued_;
  // issued_.size(), written under mu_ whenever it changes and read without
  // it by issuing's early room check.
  std::atomic<size_t> count_{0};
  // (forget, ticket ID) of every record in issuing order.
  std::deque<std::pair<Time, std::string>> order_;
  Time lastSweep_{};  // of a full table
  std::unordered_map<int64_t, std::map<std::string, Time, std::less<>>> audiences_;
  std::unordered_map<int64_t, identity> ids_;
};

// The bounds of open sessions that a redemption may reach.
inline constexpr int kSessionsPerTicket = 1;
inline constexpr int kSessionsPerResume = 4;
inline constexpr int kSessionsPerServerUser = 1000;
inline constexpr int kSessionsPerServer = 200000;

// The refusals of a redemption that concern the agent.
inline constexpr const char* kTicketInvalidMessage =
    "The connection ticket was rejected (expired, already used or issued for another server).";
inline constexpr const char* kUserGoneMessage = "This Quorvane account no longer exists.";
inline constexpr const char* kSuspendedMessage =
    "Your Quorvane account is suspended. Please contact support.";

// ^[A-Za-z0-9_-]{1,64}$: the IDs of sessions and tunnels that nodes send.
bool validReportID(std::string_view id);

// Issues credentials into the ticket table (the hub's clock, keys and
// durations) and answers the nodes' redemptions of them.
class credentialIssuer {
 public:
  credentialIssuer(std::weak_ptr<admissionHub> h, ticketTable& tickets)
      : h_(std::move(h)), tickets_(tickets) {}
  credentialIssuer(const credentialIssuer&) = delete;
  credentialIssuer& operator=(const credentialIssuer&) = delete;

  // A connection ticket for the server (and a resume credential with a
  // client key), recorded in the ticket table.
  Result<credentials> issueCredentials(std::string_view server_id, const store::User& user,
                                       const store::Plan* plan, std::string_view domain,
                                       const std::optional<clientKey>& client_key);
  // The same with the signing on the blocking pool (the broker's way): the
  // arguments must stay alive until it returns.
  boost::asio::awaitable<Result<credentials>> issueCredentialsAside(
      std::string_view server_id, const store::User& user, const store::Plan* plan,
      std::string_view domain, const std::optional<clientKey>& client_key);
  // The user's standing for a credential issued at issued_at (Unix
  // seconds): a refusal ("auth_failed", "account_suspended",
  // "ticket_invalid" for sessions revoked after issuing), none, or the
  // user cache's error when the user could not be looked up.
  boost::asio::awaitable<Result<std::optional<clusterproto::RedeemResult>>> credentialCheck(
      Context ctx, int64_t user_id, int64_t issued_at);
  // The answer of a redemption that passed: the user's current facts, the
  // identity given and the month usage; the user noted as held by the node.
  clusterproto::RedeemResult redeemOK(int64_t user_id, const std::string& server_id,
                                      std::string email, std::string name);
  boost::asio::awaitable<clusterproto::Reply> handleTicketRedeem(Context ctx, nodeConnPtr c,
                                                                 clusterproto::Frame f);
  boost::asio::awaitable<clusterproto::Reply> handleResumeRedeem(Context ctx, nodeConnPtr c,
                                                                 clusterproto::Frame f);

 private:
  // The steps of the handlers, on the hub they hold.
  // The node's key is its server's registered or pending key, the server an
  // edge that is not disabled.
  bool acceptsSessions(admissionHub& h, const nodeConn& c);
  // Opens the session in the evidence within its bounds, queues its row and
  // tells the sessionOpened hooks. The evidence's refusal.
  Error openNodeSession(admissionHub& h, const evSession& s);
  clusterproto::RedeemResult redeemOK(admissionHub& h, int64_t user_id,
                                      const std::string& server_id, std::string email,
                                      std::string name);
  // The end of both redemptions: the session opened (a refusal past its
  // bounds noted as suspicious under what) and the answer.
  clusterproto::Reply openAndAnswer(admissionHub& h, const nodeConn& c, evSession s,
                                    std::string email, std::string name, std::string_view what);

  std::weak_ptr<admissionHub> h_;
  ticketTable& tickets_;
};

}  // namespace qv::cluster
