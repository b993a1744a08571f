// The CLI broker: "/api/v1/agent/connect" of the control server. An agent
// presents its authtoken or API key and the tunnels it wants; the endpoint
// limits requests per source address and per credential (both, and the
// credential's shape, before the body is read), authenticates, requires an
// active account, has the server selection choose one server and tunnel
// domain, and answers with the server's agent URL and a connection ticket
// (and a resume credential for a client key) from the credentials issuer.
//
// The broker record also holds the hub's short memory of which user was
// placed on or admitted to which server; the selection's rule for draining
// servers reads it.
//
// Locking: mu_ guards recent_ for one map operation (or one prune pass);
// the limiters have their own locks. The endpoint and the selection keep no
// state between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/proto/messages.h"
#include "internal/server/cluster/admission/admission.h"
#include "internal/server/cluster/admission/tickets.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/store/cluster_records.h"

namespace qv {
class BlockingLane;
}

namespace qv::cluster {

// One refusal of the broker: status, code, the sentence shown to the user,
// and Retry-After in seconds (0: no header).
struct brokerErr {
  int status = 0;
  std::string code;
  std::string msg;
  int retry = 0;
  // Retry-After when retry > 0, then the BrokerError with status.
  void write(platform::http::ResponseWriter& w) const;
};

template <class T>
using brokerResult = std::variant<T, brokerErr>;

// Content-Type application/json, the status and the value as one JSON line.
template <class T>
void writeBrokerJSON(platform::http::ResponseWriter& w, int status, const T& value);

class broker {
 public:
  static constexpr size_t kMaxTunnels = 50;
  static constexpr size_t kMaxBody = 65536;

  broker() = default;
  broker(const broker&) = delete;
  broker& operator=(const broker&) = delete;

  // When the user was last placed on or admitted to the server; the later
  // time wins.
  void noteSession(int64_t user_id, std::string_view server_id, Time at);
  // The zero time when none.
  Time lastSeen(int64_t user_id, std::string_view server_id) const;
  // Idle limiter keys (5 minutes) and placements older than an hour go.
  void prune(Time now);

  // Per source address (an IPv6 /64 is one source): 0.5 a second, burst 10.
  ratelimit::KeyedLimiter perIP{0.5, 10};
  // Per credential digest: 1 a second, burst 20.
  ratelimit::KeyedLimiter perKey{1, 20};

 private:
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::map<std::string, Time, std::less<>>> recent_;
};

// The credential of an "Authorization: Bearer <credential>" header (scheme
// in any case, blanks trimmed); empty for anything else.
std::string bearerToken(const platform::http::Request& r);
// An authtoken, or 16 to 512 bytes all in 0x21-0x7E.
bool wellFormedCredential(std::string_view s);
// The per-credential limiter's key: the first 16 bytes of the SHA-256 of the
// credential in lower-case hex, so the limiter never holds credentials.
std::string credentialKey(std::string_view s);
// Reads at most 64 KiB of body into a BrokerRequest and checks and
// normalises its members; the first failing check is the refusal.
boost::asio::awaitable<brokerResult<proto::BrokerRequest>> decodeBrokerRequest(
    platform::http::Request& r);
// A body read whole into a BrokerRequest, checked and normalised
// (decodeBrokerRequest's second half).
brokerResult<proto::BrokerRequest> decodeBrokerBody(std::string_view body);
// The checks and normalisation of a decoded request.
std::optional<brokerErr> checkBrokerRequest(proto::BrokerRequest& req);
// "Retry-After" for a limiter's wait: whole seconds rounded up, at least 1.
int retryAfter(std::chrono::nanoseconds wait);

// The texts of the broker's refusals that the user sees.
inline constexpr const char* kBrokerNoServer = "No Quorvane server is available right now; retrying.";
inline constexpr const char* kBrokerRestarting = "Your Quorvane server is restarting; retrying.";

// ---- Server selection --------------------------------------------------------

// What the answer tells of the chosen server's row.
struct chosenServer {
  std::string ID;
  std::string Name;
  std::string Region;
};

// The chosen server and the tunnel domain for the request's tunnels.
struct selection {
  chosenServer server;
  // Shared with the domain list it was chosen from (never null).
  std::shared_ptr<const store::TunnelDomain> domain;
};

// How far one request's decision has come: authenticated, the user's
// standing checked, the plan, the selection and the credentials, each set
// once its step ran; refused at the first refusal.
struct brokerDecision {
  std::optional<Result<store::User>> authed;
  std::optional<brokerErr> refused;
  bool standing = false;  // user holds the active account, observed by the user cache
  store::User user;
  std::optional<store::Plan> plan;
  std::optional<brokerResult<selection>> chosen;
  std::optional<Result<credentials>> creds;
};

// Chooses the server and tunnel domain of a broker request (selection.cpp)
// from the hub's tables and the broker's placement memory.
class serverSelection {
 public:
  serverSelection(std::weak_ptr<admissionHub> h, const cluster::broker& memory)
      : h_(std::move(h)), memory_(memory) {}
  serverSelection(const serverSelection&) = delete;
  serverSelection& operator=(const serverSelection&) = delete;

  boost::asio::awaitable<brokerResult<selection>> selectServer(Context ctx, int64_t user_id,
                                                               const proto::BrokerRequest& req);
  // The same selection made at once, when it needs neither a store read
  // nor a reload of the domain list (no tunnel can pin and the list is at
  // most 2 seconds old); nothing otherwise.
  std::optional<brokerResult<selection>> selectNow(int64_t user_id,
                                                   const proto::BrokerRequest& req);
  // A tunnel domain an agent may be placed on now.
  bool usable(const store::TunnelDomain& d);
  bool tlsOff(std::string_view server_id);
  // Empty for "srv_main"; else ws:// or wss://edge.<domain>[:port]/_quorvane/tunnel.
  std::string agentURLFor(std::string_view server_id, const store::TunnelDomain& d);

 private:
  std::weak_ptr<admissionHub> h_;
  const cluster::broker& memory_;
};

// The endpoint's request path and the decision: it authenticates, asks the
// selection and the issuer, and notes the placement in the broker record.
class brokerEndpoint {
 public:
  brokerEndpoint(std::weak_ptr<admissionHub> h, const agentAuthenticators& auth,
                 cluster::broker& memory, serverSelection& selection, credentialIssuer& issuer)
      : h_(std::move(h)), auth_(auth), memory_(memory), selection_(selection), issuer_(issuer) {}
  brokerEndpoint(const brokerEndpoint&) = delete;
  brokerEndpoint& operator=(const brokerEndpoint&) = delete;

  // The endpoint "/api/v1/agent/connect".
  boost::asio::awaitable<void> serveBroker(Context ctx, platform::http::Request& r,
                                           platform::http::ResponseWriter& w);
  // The decision for a request whose credential and body passed their
  // checks: authentication, the plan, the selection and the credentials.
  boost::asio::awaitable<brokerResult<proto::BrokerResponse>> broker(Context ctx,
                                                                     std::string credential,
                                                                     std::string client_ip,
                                                                     proto::BrokerRequest req);
  // authtoken_form: the credential had the shape of an authtoken.
  brokerErr brokerAuthError(admissionHub& h, bool authtoken_form, const Error& err);
  // The decision's steps that need no waiting, from where d stands once it
  // is authenticated: the user's standing, the plan from the user cache,
  // the selection from memory and, when issue is set (on the blocking
  // pool), the credentials. Stops at a refusal or at the first step that
  // must wait, which the caller then takes.
  void brokerSteps(admissionHub& h, brokerDecision& d, const proto::BrokerRequest& req,
                   const std::optional<clientKey>& client_key, bool authtoken_form, bool issue);

 private:
  std::weak_ptr<admissionHub> h_;
  const agentAuthenticators& auth_;
  cluster::broker& memory_;
  serverSelection& selection_;
  credentialIssuer& issuer_;
};

// The 503 of a broker that is gone or stopping, with the broker's headers.
void writeBrokerRestarting(platform::http::ResponseWriter& w);

// The broker's work on the blocking pool: a common request's whole decision
// (the authtoken's store read and the signing among it) in one job, and the
// issuing of the others. Through one lane a steady stream of requests
// shares pool jobs instead of waking a pool thread per request.
BlockingLane& brokerLane();

}  // namespace qv::cluster
