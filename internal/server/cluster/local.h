// The control server's own edge ("srv_main") as a member of the cluster: its
// tunnel authority (the user's status, the plan's reservations and the
// cluster-wide leases, records in the database and in the lease table), the
// reservation rule that the nodes' tunnel admissions share, and the
// legacy-client tracker (when an agent last connected without a broker
// credential).
//
// Locking: the authority keeps no state of its own and relies on the locks
// of the user cache, the lease table and the store. The tracker's mutex
// guards its three times and is never held over the queued write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/server/cluster/core/env.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/users.h"
#include "internal/server/tunnel/authority.h"

namespace qv::cluster {

// What the control server's own edge uses of the hub.
class localHub : public virtual hubEnv, public virtual hubTables, public virtual userView {
 public:
  // The reservation rule of admissions: a user may use only as many of their
  // reservations as the plan allows, the oldest first. Synchronous (store
  // reads): on the blocking pool. looked_up: the HTTP host's reservation as
  // the caller has just read it (a record or ErrNotFound), used instead of a
  // read of its own.
  virtual Result<reservationAnswer> reservationAdmit(
      const Context& ctx, int64_t user_id, const store::Plan* plan, std::string_view proto,
      std::string_view hostname, int port,
      const Result<store::ReservedDomain>* looked_up = nullptr) = 0;
};

// The cluster meta key of the legacy time (decimal Unix seconds).
inline constexpr const char* kLegacyMetaKey = "legacy_last_seen_at";

class localAuthority final : public tunnel::Authority,
                             public tunnel::UserReservationFinder,
                             public tunnel::LookedUpAdmitter {
 public:
  // rec records starts and ends in the database and answers the look-ups.
  localAuthority(std::weak_ptr<localHub> h, std::shared_ptr<tunnel::Authority> rec)
      : h_(std::move(h)), rec_(std::move(rec)) {}

  Error Admit(const Context& ctx, const tunnel::TunnelOpen& t) override;
  // The reservation rule on the host's reservation as the registry has just
  // read it for this request (through LookupHost, which reads the same row).
  Error AdmitLookedUp(const Context& ctx, const tunnel::TunnelOpen& t,
                      const Result<store::ReservedDomain>& reservation) override;
  void Started(const tunnel::TunnelOpen& t) override;
  void Ended(const tunnel::TunnelClose& t) override;
  Result<store::ReservedDomain> LookupHost(const Context& ctx, std::string_view host) override {
    return rec_->LookupHost(ctx, host);
  }
  Result<store::ReservedPort> LookupPort(const Context& ctx, int port) override {
    return rec_->LookupPort(ctx, port);
  }
  Result<std::map<int, int64_t>> ReservedPorts(const Context& ctx) override {
    return rec_->ReservedPorts(ctx);
  }
  // Sessions are not recorded here: the registry lists them itself.
  void SessionOpened(const types::SessionInfo&) override {}
  void SessionClosed(std::string_view, int64_t) override {}
  bool RecordsSessions() const override { return false; }
  Result<std::vector<store::ReservedDomain>> UserReservations(const Context& ctx,
                                                              int64_t user_id) override;

 private:
  Error admit(const Context& ctx, const tunnel::TunnelOpen& t,
              const Result<store::ReservedDomain>* looked_up);

  std::weak_ptr<localHub> h_;
  std::shared_ptr<tunnel::Authority> rec_;
};

// The translation of a reservation refusal's code for the agent.
std::string agentReservationCode(std::string_view code);

class legacyTracker {
 public:
  explicit legacyTracker(localHub* h) : h_(h) {}
  // Reads the stored time; absent is no error. Synchronous (construction).
  Error load(const Context& ctx);
  // An agent connected without a broker credential now.
  void seen(Time now);
  Time last() const;
  // Queues one write of the time when it moved past the stored second and,
  // without force, the last write was queued a minute or more ago.
  void persist(bool force);

 private:
  localHub* h_;
  mutable std::mutex mu_;
  Time last_{};
  Time persisted_{};
  Time lastWrite_{};
  bool written_ = false;
};

}  // namespace qv::cluster
