// Agent authentication on the control server: local authtokens through the
// auth manager, cloud API keys through the cloud service's verify endpoint.
// The Verifier keeps confirmations under the key's MAC (never the key), in
// memory and in the database, shares one call per key, admits calls through
// token buckets and a semaphore and lets a recent confirmation stand in when
// the cloud service does not answer.
//
// Construct: v = NewVerifier(cfg, store, macKey, client, logger, clock);
// fill an Authenticator {Auth, Verifier = v, Svc, Logger} and await
// Authenticate (a coroutine: no pool thread ever waits for it).
// Close(ctx) at shutdown, before the store is closed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/store/records.h"

namespace qv::config {
struct Config;
}
namespace qv::store {
class Store;
}
namespace qv::auth {
class Manager;
}
namespace qv::service {
class CloudAuthService;
}
namespace qv::platform::http {
class Client;
}

namespace qv::cloudauth {

// "cloudauth: API key verification is temporarily unavailable": every
// temporary failure of the verifier wraps it.
extern const qv::Error ErrVerifyUnavailable;
// ErrVerifyUnavailable's text + ": the verification budget is exhausted";
// wraps ErrVerifyUnavailable.
extern const qv::Error ErrVerifyBudget;
// "cloudauth: the API key is invalid, revoked or expired".
extern const qv::Error ErrKeyInvalid;
// "cloudauth: the Quorvane account is suspended".
extern const qv::Error ErrCloudAccountSuspended;

// A cloud account as the verify endpoint describes it. A copy read back from
// the database carries only ExternalID, Plan and Status.
struct Identity {
  std::string ExternalID;
  std::string Email;
  std::string Name;
  std::string Plan;
  std::string Status;
  std::optional<Time> PlanUpdatedAt;
  bool operator==(const Identity&) const = default;
};

// The payload of every failure of Authenticate (reached with AsError). The
// qv::Error's text is Message; it wraps the classification values (and the
// cause), so Is matches any of them.
struct Error {
  std::string Code;     // "auth_failed", "account_suspended" or "internal"
  std::string Message;  // shown to the agent's user unchanged
};
qv::Error newError(std::string code, std::string message, std::vector<qv::Error> wraps);
const Error* AsError(const qv::Error& err);

// The refusal of an API key that is invalid, revoked or expired, naming the
// cloud service's key portal; the broker refuses a malformed credential with
// the same text.
std::string apiKeyMessage();

// A refusal of a key by the cloud service, the negative cache or the
// prefilter. Text "cloudauth: API key rejected (<reason>)"; it matches
// ErrCloudAccountSuspended for the reason "suspended", else ErrKeyInvalid.
struct RejectedError {
  std::string Reason;
};
qv::Error Rejected(std::string reason);
const RejectedError* AsRejected(const qv::Error& err);

// "sha256=" + lower-case hex HMAC-SHA256 under secret of prefix "." body.
std::string Sign(std::string_view secret, std::string_view prefix, std::string_view body);
// The display name: control characters, U+2028/9 and U+FFFD (so invalid
// UTF-8) dropped, trimmed, at most 100 characters.
std::string cleanName(std::string_view name);
// Trimmed and lower-cased; 1 to 32 bytes of a-z and "_", else "invalid_key".
std::string sanitizeReason(std::string_view reason);
// The first 6 bytes and "…" for longer keys, else one "*" per byte.
std::string maskKey(std::string_view key);

// The verifier's outcome for one key.
struct result {
  Identity ident;
  bool fresh = false;   // from the cloud service (now or a pending refresh)
  int64_t userID = 0;   // account of a cached confirmation (0 when fresh)
  std::string mac;
  uint64_t seq = 0;     // fresh: sequence number at which the call began
};

struct verifierState;

// The key verifier; the service layer holds it as its KeyCache. Safe for
// concurrent use; its tasks run on the executors of the coroutines that
// start them (the caller's event loop).
class Verifier final : public service::KeyCache {
 public:
  explicit Verifier(std::shared_ptr<verifierState> s);
  ~Verifier() override;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Lower-case hex HMAC-SHA256 of the trimmed key under the MAC key.
  std::string KeyMAC(std::string_view key) const;
  // The user's generation, and the current sequence number.
  uint64_t Generation(int64_t user_id) const;
  uint64_t seq() const;
  // Binds the cached confirmation of mac to the account at generation gen
  // (nothing unless gen is current) and queues its stored copy.
  void Remember(const std::string& mac, int64_t user_id, uint64_t gen);
  // Drops every confirmation of the account (memory and database) and moves
  // its generation; may be called from the blocking pool.
  void ForgetUser(int64_t user_id) override;
  // Removes the memory entry of the MAC; the stored copy stays.
  void dropEntry(const std::string& mac);
  // Replaces the revocation handler (nullptr clears it).
  void SetRevokeHandler(std::function<void(int64_t)> handler);
  // Installs the handler only into an empty slot; true when it did.
  bool installRevokeHandler(std::function<void(int64_t)> handler);
  bool prefilter(std::string_view key) const;

  // verify with a minimum sequence number of 0.
  boost::asio::awaitable<Result<result>> Verify(Context ctx, std::string key,
                                                std::string client_ip);
  // Errors: a RejectedError or an error that matches ErrVerifyUnavailable.
  boost::asio::awaitable<Result<result>> verify(Context ctx, std::string key,
                                                std::string client_ip, uint64_t min_seq);

  // Stops the verifier's tasks: cancels them, the writer writes what is
  // queued, then waits until they end or ctx ends (its error is returned;
  // tasks left running keep what they use alive). Blocking: never call it
  // on an event loop. A second call returns at once.
  qv::Error Close(const Context& ctx);

  // For tests in this package.
  verifierState& state() { return *s_; }

 private:
  std::shared_ptr<verifierState> s_;
};

// Builds the verifier; it never fails. Absent configuration: defaults; absent
// logger: the process default; absent clock: the system clock (the clock
// must outlive the verifier). The client's transport and time-out are
// copied, redirects never followed; without one a client with a 6-second
// time-out. An empty MAC key means a per-process random one (with a warning).
std::shared_ptr<Verifier> NewVerifier(const config::Config* cfg, std::shared_ptr<store::Store> st,
                                      std::string_view mac_key,
                                      const platform::http::Client* client,
                                      std::optional<log::Logger> logger, const Clock* clock);

// Turns agent credentials into accounts. A plain record: fill it once and
// share it; Authenticate is safe for concurrent use.
struct Authenticator {
  std::shared_ptr<auth::Manager> Auth;    // may be absent
  std::shared_ptr<::qv::cloudauth::Verifier> Verifier;  // absent without integration.verify_url
  std::shared_ptr<service::CloudAuthService> Svc;
  std::optional<log::Logger> Logger;      // component "cloudauth"

  // The active, non-staff account of the credential, or an error carrying a
  // cloudauth::Error. The client IP is the agent's address as text.
  boost::asio::awaitable<Result<store::User>> Authenticate(Context ctx, std::string token,
                                                           std::string client_ip) const;
  // Authenticate's answer given in place, blocking (one store read), for a
  // caller already on the blocking pool: only for a credential in the form
  // of an authtoken that the auth manager settles. None for anything that
  // needs Authenticate itself (an API key; an authtoken the manager does
  // not know while a verifier may). The caller keeps and wipes the token.
  std::optional<Result<store::User>> AuthenticateNow(const Context& ctx,
                                                     std::string_view token) const;

  // The revocation handler: closes the user's agent sessions everywhere.
  void closeRevoked(int64_t user_id) const;

  log::Logger logger() const;
};

// The API-key message's dashboard host of the cloud service.
inline constexpr std::string_view kCloudDashboardHost = "app.quorvane.com";

}  // namespace qv::cloudauth
