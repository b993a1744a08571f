// The node synchronisation's one extension of the hub: installParts builds
// the record of the parts (hubParts), fills the hub's hooks with their
// handlers and keeps the record in the hub for its whole life. Also the
// error that the cluster operations hand the service layer (opError) and
// goBackground, the one way the parts start background tasks that the
// hub's close waits for.
//
// Locking: bgMu makes the test of bgClosed and the addition to bg one step,
// so stop never waits on a group that a task joins later. Every part guards
// its own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/service/errors.h"
#include "internal/server/types/protected.h"

namespace qv::meter {
class Backend;
}

namespace qv::cluster {

class Hub;
class reconciler;
class usageState;
// The node runtimes and the anti-entropy checks are parts of the hub's
// own subsystem; installParts creates them here when they exist.
class nodeRuntimes;
class antiEntropy;
class publishers;
class upgradeState;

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
  std::weak_ptr<Hub> h;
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
  types::ProtectedSet protectedSet;

  std::mutex bgMu;
  bool bgClosed = false;  // under bgMu
  WaitGroup bg;

  // Runs fn as a background task counted in bg; false (fn not run) once
  // stop has begun or the hub's context has ended.
  bool goBackground(std::function<boost::asio::awaitable<void>()> fn);
  // The tunnel-domain manager's report of a changed bundle: every publisher
  // pushes it again, and the domain table is read again.
  void onBundleChanged(const std::string& domain);
  // The start hook.
  void start(const Context& ctx);
  // The stop hook: refuses new background tasks, then waits for those
  // running, at most 15 s and never past the close's deadline; tasks still
  // running then are left to end with the hub's context.
  boost::asio::awaitable<void> stop(Context ctx);
};

class nodeDirectory;
// The extension: called by the hub's constructor after its own handlers.
void installParts(Hub& h);
// The same over a given view of the directory.
void installPartsWith(Hub& h, std::shared_ptr<nodeDirectory> dir);
// Registers installParts with the hub's extensions, once per process;
// called at program start before any hub is built.
void RegisterParts();

// The hub's record of the parts; null when the extension is not installed.
hubParts* partsOf(const Hub& h);

}  // namespace qv::cluster
