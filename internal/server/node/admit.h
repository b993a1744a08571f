// The node's agent admitter: an agent gets a session on a node only with a
// connection ticket or a resume credential that the control server issued.
// The admitter checks it against the ticket keys of the last hello_ack,
// limits handshakes per client address and per user, uses each ticket and
// each resume proof once, and redeems the credential with the control
// server. While the control server is out of reach it admits only accounts
// whose usage it can bound (the offline rule) and keeps their records until
// a snapshot has carried them to the control server.
//
// Locking: `mu` guards the session records; it may be held while taking the
// channel's generation lock or the clock's lock, never the reverse. The
// limiters and replay caches have their own locks and are used without mu.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/ratelimit/keyed.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/clusterproto/ticket.h"
#include "internal/server/tunnel/authority.h"

namespace qv::node {

class RemoteBackend;
struct connState;

// "node: edge servers accept only connection tickets; connect through the
// Quorvane control server"
extern const Error errNotTicket;
// ErrNotAccepting: "too many connection attempts; retrying"
const Error& errAdmitRateLimited();
// ErrNotAccepting: "the control server is unreachable and this server does
// not know the account's usage yet"
const Error& errOfflineUnknownUsage();

// "p:" and the proof's bytes in hex, or "p:" and the text when it does not
// decode.
std::string proofKey(std::string_view proof);
// The reason logged and returned for a credential that fails Parse.
std::string credentialReason(const Error& e);

// What the admitter uses of the control channel (the node's channel in the
// application, a fake in tests).
class admitChannel {
 public:
  virtual ~admitChannel() = default;
  // 0 down, 1 syncing, 2 up, with the connection for redeem.
  virtual std::pair<std::shared_ptr<connState>, int> current() = 0;
  // One token of the control budget.
  virtual bool takeBudget() = 0;
  virtual boost::asio::awaitable<Result<clusterproto::RedeemResult>> redeem(
      Context ctx, std::shared_ptr<connState> cs, std::string type, json::RawJSON body) = 0;
  virtual uint64_t generation() = 0;
  virtual void addOfflineAdmit() = 0;
  virtual void missedSnapshot(const std::string& session_id, uint64_t gen) = 0;
};

struct admitDeps {
  std::string nodeID;
  log::Logger log;
  // The control-server clock and the node's own wall clock.
  std::function<Time()> now;
  std::function<Time()> wall;
  std::function<Time(Time)> toCP;
  std::function<clusterproto::TicketKeys(Time)> ticketKeys;
  std::shared_ptr<admitChannel> ch;
  std::shared_ptr<RemoteBackend> backend;
  // Drops the user's cached limits in the meter; may be empty.
  std::function<void(int64_t)> invalidateUser;
  std::function<void()> markUsersDirty;
};

struct admitRecord {
  int64_t userID = 0;
  Time created;
  bool unredeemed = false;
  uint64_t gen = 0;
  bool opened = false;
  clusterproto::SessionRecord rec;
};

class admitter {
 public:
  explicit admitter(admitDeps d);

  boost::asio::awaitable<Result<tunnel::Admission>> AdmitAgent(Context ctx, tunnel::AgentAuth a);
  void opened(const std::string& session_id, int64_t user_id, Time connected, const std::string& os,
              const std::string& client_ip, const std::string& client_version);
  // The record of an unredeemed session that had opened, and whether the
  // session had opened.
  std::pair<std::optional<clusterproto::SessionRecord>, bool> closed(const std::string& session_id);
  void prune(std::chrono::nanoseconds max_age);
  void confirm(const std::vector<std::string>& session_ids);

  // For tests.
  std::optional<admitRecord> record(const std::string& session_id);
  size_t sessionCount();

 private:
  boost::asio::awaitable<Result<tunnel::Admission>> redeem(Context ctx,
                                                           std::shared_ptr<connState> cs,
                                                           const tunnel::AgentAuth& a,
                                                           const clusterproto::Claims& c,
                                                           const std::string& token,
                                                           const tunnel::SessionCredential& cred);
  Result<tunnel::Admission> offline(const tunnel::AgentAuth& a, const clusterproto::Claims& c,
                                    const std::string& token, tunnel::SessionCredential cred);

  admitDeps d_;
  std::unique_ptr<clusterproto::ReplayCache> replay_;
  std::unique_ptr<clusterproto::ReplayCache> proofs_;
  ratelimit::KeyedLimiter perIP_;
  ratelimit::KeyedLimiter perUser_;
  std::mutex mu_;
  std::map<std::string, admitRecord> sessions_;
};

class App;
// The admitter of the node application, over its channel, clocks, ticket
// keys, backend and meter.
std::shared_ptr<admitter> newNodeAdmitter(App* a);

}  // namespace qv::node
