// The record of the parts of the node synchronisation (hubParts), one per
// hub, as installParts builds it and keeps it in the hub; what the parts
// ask of each other through it (partCalls, domainWork); the error that the
// cluster operations hand the service layer (opError); and goBackground,
// the one way the parts start background tasks that the hub's close waits
// for. The record's start and stop hooks and its bundle callback reach
// every part, so they are declared and defined with installParts (ops/).
//
// Locking: the gate bg makes the test of its closing and the count of a new
// task one step, so stop never waits on a count that a task joins later.
// Every part guards its own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/provision/provision.h"
#include "internal/server/service/errors.h"
#include "internal/server/store/cluster_records.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/types/protected.h"

namespace qv::meter {
class Backend;
}

namespace qv::cluster {

class reconciler;
class usageState;
// The node runtimes and the anti-entropy checks are parts of the hub's
// own subsystem; installParts creates them here when they exist.
class nodeRuntimes;
class antiEntropy;
class publishers;
class upgradeState;
class moveState;

struct hubParts;

// The hub as the holder of the parts record, which installParts leaves
// there for the hub's whole life.
class partsHost {
 public:
  virtual ~partsHost() = default;
  virtual const std::shared_ptr<void>& partsRecord() const = 0;
};
// What a reload of the domain table followed by a wake-up of the
// publishers needs of the hub.
class domainsHost : public virtual hubEnv, public virtual hubTables, public virtual partsHost {};

// What the cluster operations and the domain moves ask of parts that join
// the record on their own (publishers, certificate-push log, usage state,
// upgrade state). Each part sets its entries when installParts builds it;
// an entry left empty means that part is not there, and the call does
// nothing (or gives nothing).
struct partCalls {
  // Signals every connected node's publisher without waiting.
  std::function<void()> wakePublishers;
  // Marks the domain's certificate for re-sending on every publisher.
  std::function<void(const std::string& domain)> certChanged;
  // Wakes every publisher with the current reservation version and waits
  // (at most 2 s in all) until those that began their sync sent it.
  std::function<boost::asio::awaitable<void>(Context)> syncReservations;
  // Tells the server's current publisher to remove a domain's certificate.
  std::function<void(const std::string& server_id, const std::string& domain)> dropCert;
  // Forgets a deleted server's queued notices.
  std::function<void(const std::string& server_id)> forgetNotices;
  // The certificate pushes to the server still held in memory, and the
  // forgetting of them.
  std::function<std::vector<store::CertPush>(const std::string& server_id)> pushedCerts;
  std::function<void(const std::string& server_id)> forgetPushes;
  // The peer address ("host:port") that forwards to a server reach; empty
  // when none is known.
  std::function<std::string(const std::string& server_id)> forwardPeer;
  // The usage state forgetting a server or a user, the upgrade state a
  // server.
  std::function<void(const std::string& server_id)> forgetUsageServer;
  std::function<void(int64_t user_id)> forgetUsageUser;
  std::function<void(const std::string& server_id)> forgetUpgrades;
};

// The tunnel-domain manager's work as the cluster operations and the moves
// use it; the hub's manager behind it, or a test's.
class domainWork {
 public:
  virtual ~domainWork() = default;
  // An asynchronous DNS and certificate pass; returns at once.
  virtual void sync(const std::string& domain_id) = 0;
  virtual boost::asio::awaitable<Error> check(Context ctx, std::string domain_id, bool forced) = 0;
  virtual boost::asio::awaitable<Error> installManual(Context ctx, std::string domain_id,
                                                      std::string cert_pem,
                                                      std::string key_pem) = 0;
  // reason: 1 key compromise, 4 superseded.
  virtual boost::asio::awaitable<Error> rotate(Context ctx, std::string domain_id, int reason) = 0;
  virtual boost::asio::awaitable<Error> revoke(Context ctx, std::string domain_id,
                                               std::string serial, int reason) = 0;
  virtual boost::asio::awaitable<void> remove(Context ctx, types::DeletedDomain d) = 0;
};

// How an install job reaches the runner (Enqueue of provision::Runner); a
// test puts its own in its place.
using enqueueFunc = std::function<Error(std::string_view job_id, provision::Target t,
                                        types::SSHCredentials creds,
                                        provision::InstallParams params)>;
// The raw addresses of the machine's network interfaces, in the order the
// system lists them; an error when they cannot be listed.
using interfaceLister = std::function<Result<std::vector<netguard::Addr>>()>;

// An error of a cluster operation for the service layer: a service code
// ("validation", "not_found", "conflict", "unavailable", "not_allowed" or
// "limit_reached") and one sentence shown to the user unchanged. The error
// value carries it as the service layer's CodedErrorRef payload, so
// AsCodedError finds it through any wrapping; the cause stays reachable
// through Is and As.
class opError final : public service::CodedError {
 public:
  opError(std::string code, std::string msg, qv::Error err = {})
      : code_(std::move(code)), msg_(std::move(msg)), err_(std::move(err)) {}
  std::string ErrorText() const override { return msg_; }
  std::string ServiceCode() const override { return code_; }
  const qv::Error& Unwrap() const { return err_; }

 private:
  std::string code_;
  std::string msg_;
  qv::Error err_;
};
// The error value of an opError.
Error newOpError(std::string code, std::string msg, Error cause = {});

// The parts of the node synchronisation, one record per hub.
struct hubParts : std::enable_shared_from_this<hubParts> {
  std::weak_ptr<domainsHost> h;
  // The hub's lifetime context: every background task of the parts runs
  // under it.
  Context ctx;
  std::shared_ptr<nodeRuntimes> nodes;  // none until the runtimes are built
  std::shared_ptr<publishers> pubs;
  std::shared_ptr<reconciler> recon;
  std::shared_ptr<usageState> usage;
  std::shared_ptr<antiEntropy> anti;  // none until anti-entropy is built
  std::shared_ptr<meter::Backend> meterBE;
  std::shared_ptr<upgradeState> upgrades;
  std::shared_ptr<moveState> moves;
  types::ProtectedSet protectedSet;
  partCalls calls;
  // The install runner's queue (absent: the hub's runner) and the interface
  // list behind controlAddrs (absent: getifaddrs); tests set their own.
  enqueueFunc enqueue;
  interfaceLister interfaces;
  // The tunnel-domain manager's work; none without a manager.
  std::shared_ptr<domainWork> domainOps;
  // UpgradeServer of the cluster operations, set by the upgrade state.
  std::function<Error(const Context&, std::string_view server_id)> upgradeServer;

  // The background tasks of goBackground: stop closes it (no task enters
  // afterwards) and waits for those inside.
  Gate bg;

  // Runs fn as a background task counted in bg; false (fn not run) once
  // stop has begun or the hub's context has ended.
  bool goBackground(std::function<boost::asio::awaitable<void>()> fn);
};

// The hub's record of the parts; null when the extension is not installed.
hubParts* partsOf(const partsHost& h);
// Reloads the domain table on the calling thread (a thread that may block);
// when that cannot be done (a reload running, or the read failed) the
// reload runs in the background. then runs after the table was read, now
// or later; it may be empty.
void reloadDomainsThen(domainsHost& h, const Context& ctx, std::function<void()> then);
// Signals every publisher without waiting; nothing without publishers.
void wakeEveryPublisher(const partsHost& h);

}  // namespace qv::cluster
