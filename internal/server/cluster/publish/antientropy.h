// Anti-entropy: every heartbeat of a synced node is compared with the
// control server's own view (the domain set last sent, the leases, the
// reservation mirror and, in the background, the mirror digest and the
// certificate inventory). When they stay apart long enough the node's
// publisher is asked to send again, or the node is asked for a snapshot.
// Once a day the usage booked per server is compared with the counters of
// the tunnels that ended that day.
//
// The component reads the publisher and the reconciler through the small
// interfaces below, so the extension that owns them wires it: onConnected,
// onDisconnected and onHeartbeat on the hub's hooks, start from its start
// hook. Every remedy only marks work and wakes the publisher; mu_ is never
// held over the publisher, the reconciler, the store or the log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/nodes.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/types/protected.h"

namespace qv::cluster {

// What the anti-entropy checks use of the hub.
class antiEntropyHub : public virtual hubEnv,
                       public virtual hubTables,
                       public virtual nodeTable {};

// What the anti-entropy reads of a node connection's publisher and asks of
// it. The asks only mark the work for the publisher's next cycle and wake it
// without blocking.
class aePublisher {
 public:
  virtual ~aePublisher() = default;
  // "sync_done" was sent on this connection.
  virtual bool synced() const = 0;
  // The version of the domain set last sent, and when (Unix nanoseconds; 0
  // when never).
  virtual uint64_t domVersion() const = 0;
  virtual int64_t domSentAt() const = 0;
  // The reservation version last sent.
  virtual uint64_t sentResv() const = 0;
  // The domains sent under that version; none when it is not known.
  virtual std::optional<std::vector<clusterproto::Domain>> appliedSet(uint64_t version) const = 0;
  virtual void resendDomains() = 0;
  virtual void resendDeltasFrom(uint64_t version) = 0;
  virtual void requestFullReservations() = 0;
  virtual void markCert(const std::string& domain) = 0;
  virtual void dropCert(const std::string& domain) = 0;
};

// The certificate that would be pushed for a domain.
struct aeBundle {
  std::string serial;
  bool revoked = false;
};

struct antiEntropyDeps {
  // The connection's publisher; none: the connection is not checked.
  std::function<std::shared_ptr<aePublisher>(const nodeConnPtr&)> publisher;
  // The reconciler's snapshot request (it sends "resync" with the reason
  // when the node announced "resync").
  std::function<void(const nodeConnPtr&, const std::string& reason)> requestResync;
  // Starts fn as a background task of the extension; false once stopping.
  // Absent: a task of the hub, counted for its close.
  std::function<bool(std::function<boost::asio::awaitable<void>(Context)>)> goBackground;
  // The certificate of a domain (may block; run on the blocking pool): none
  // when there is no bundle. Absent: no certificate comparison.
  std::function<Result<std::optional<aeBundle>>(const std::string& domain)> bundle;
  // Names no node may hold a certificate of.
  types::ProtectedSet protectedSet;
};

// A server whose booked and counted bytes of a day disagree.
struct usageFinding {
  std::string server;
  int64_t booked = 0;
  int64_t counted = 0;
  bool operator==(const usageFinding&) const = default;
};

// The findings of one day: a difference above 1 GiB where one side is zero
// or below half of the other; sorted by server ID.
std::vector<usageFinding> usageMismatches(const std::map<std::string, int64_t>& booked,
                                          const std::map<std::string, int64_t>& counted);

class antiEntropy : public std::enable_shared_from_this<antiEntropy> {
 public:
  static std::shared_ptr<antiEntropy> create(const std::shared_ptr<antiEntropyHub>& h, antiEntropyDeps d);

  void onConnected(const nodeConnPtr& c);
  void onDisconnected(const nodeConnPtr& c, const Error& err);
  void onHeartbeat(const nodeConnPtr& c, const clusterproto::Heartbeat& hb);
  // Runs checkUsage every hour on the hub's loop.
  void start();

  boost::asio::awaitable<void> check(nodeConnPtr c, std::shared_ptr<aePublisher> pub,
                                     clusterproto::Heartbeat hb, bool digest, bool certs);
  boost::asio::awaitable<void> checkDigest(Context ctx, nodeConnPtr c,
                                           std::shared_ptr<aePublisher> pub,
                                           clusterproto::MirrorDigest node);
  boost::asio::awaitable<void> checkCerts(Context ctx, nodeConnPtr c,
                                          std::shared_ptr<aePublisher> pub,
                                          std::vector<clusterproto::CertInventory> inventory);
  boost::asio::awaitable<void> checkUsage(Context ctx);

  // Whether a background check of the connection is running (tests).
  bool busy(const nodeConnPtr& c);
  // Whether the connection has a state here (from its connect to its end).
  bool tracks(const nodeConnPtr& c);

 private:
  struct aeNode {
    bool busy = false;
    Time lastDigest{};
    Time lastCerts{};
    Time lagSince{};
    int leaseMismatch = 0;
    int domMismatch = 0;
    std::map<std::string, int, std::less<>> certMismatch;
  };

  antiEntropy(const std::shared_ptr<antiEntropyHub>& h, antiEntropyDeps d);
  bool background(std::function<boost::asio::awaitable<void>(Context)> fn);

  std::weak_ptr<antiEntropyHub> h_;
  antiEntropyDeps d_;
  std::mutex mu_;
  std::map<nodeConnPtr, aeNode> nodes_;
  std::string usageDay_;
  bool usageBusy_ = false;
};

}  // namespace qv::cluster
