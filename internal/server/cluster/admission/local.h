// The control server's own edge ("srv_main") as a member of the cluster: its
// agent admission (connection tickets and resume credentials issued for it,
// admitted in-process; any other credential through the authenticator), its
// tunnel authority (the user's status, the plan's reservations and the
// cluster-wide leases, records in the database and in the lease table), the
// reservation rule that the nodes' tunnel admissions share, and the
// legacy-client tracker (when an agent last connected without a broker
// credential).
//
// Locking: the admitter and the authority keep no state of their own and
// rely on the locks of the ticket table, the replay caches, the user cache,
// the lease table and the store. The tracker's mutex guards its three times
// and is never held over the queued write.
#pragma once

#include <boost/asio/awaitable.hpp>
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
#include "internal/server/cluster/admission/admission.h"
#include "internal/server/clusterproto/ticket.h"
#include "internal/server/tunnel/authority.h"

namespace qv::store {
class Store;
}

namespace qv::cluster {

// The reservation rule of admissions: a user may use only as many of their
// reservations as the plan allows, the oldest first. Synchronous (store
// reads): on the blocking pool. looked_up: the HTTP host's reservation as
// the caller has just read it (a record or ErrNotFound), used instead of a
// read of its own.
Result<reservationAnswer> reservationAdmit(
    store::Store& st, const Context& ctx, int64_t user_id, const store::Plan* plan,
    std::string_view proto, std::string_view hostname, int port,
    const Result<store::ReservedDomain>* looked_up = nullptr);

// The cluster meta key of the legacy time (decimal Unix seconds).
inline constexpr const char* kLegacyMetaKey = "legacy_last_seen_at";

class localAuthority final : public tunnel::Authority,
                             public tunnel::UserReservationFinder,
                             public tunnel::LookedUpAdmitter {
 public:
  // rec records starts and ends in the database and answers the look-ups.
  localAuthority(std::weak_ptr<admissionHub> h, std::shared_ptr<tunnel::Authority> rec)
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

  std::weak_ptr<admissionHub> h_;
  std::shared_ptr<tunnel::Authority> rec_;
};

// The admission of agents on "srv_main", the tunnel registry's admission
// function there: tickets once each (this run's through the ticket table,
// a previous run's through its replay cache), resume credentials with a
// fresh proof over the connection, any other credential through the
// authenticator. Each admission notes the user on "srv_main" in the
// broker's placement memory.
class localAdmitter {
 public:
  localAdmitter(std::weak_ptr<admissionHub> h, const agentAuthenticators& auth,
                ticketTable& tickets, credentialIssuer& issuer, broker& memory)
      : h_(std::move(h)), auth_(auth), tickets_(tickets), issuer_(issuer), memory_(memory) {}
  localAdmitter(const localAdmitter&) = delete;
  localAdmitter& operator=(const localAdmitter&) = delete;

  // A coroutine on the caller's loop; the record must outlive the call.
  boost::asio::awaitable<Result<tunnel::Admission>> LocalAdmitAgent(Context ctx,
                                                                    tunnel::AgentAuth a);

 private:
  // The steps, on the hub that LocalAdmitAgent holds for the whole call.
  using hubPtr = std::shared_ptr<admissionHub>;
  boost::asio::awaitable<Result<tunnel::Admission>> admitLocalTicket(hubPtr h, Context ctx,
                                                                     tunnel::AgentAuth a);
  boost::asio::awaitable<Result<tunnel::Admission>> admitLocalResume(hubPtr h, Context ctx,
                                                                     tunnel::AgentAuth a);
  boost::asio::awaitable<Result<tunnel::Admission>> authenticateLocal(hubPtr h, Context ctx,
                                                                      tunnel::AgentAuth a);
  boost::asio::awaitable<Error> checkLocalUser(Context ctx, int64_t user_id, int64_t issued_at);
  boost::asio::awaitable<Result<tunnel::Admission>> localAdmission(hubPtr h, Context ctx,
                                                                   clusterproto::Claims claims,
                                                                   std::string kind);

  std::weak_ptr<admissionHub> h_;
  const agentAuthenticators& auth_;
  ticketTable& tickets_;
  credentialIssuer& issuer_;
  broker& memory_;
};

// The translation of a reservation refusal's code for the agent.
std::string agentReservationCode(std::string_view code);

class legacyTracker {
 public:
  explicit legacyTracker(std::weak_ptr<admissionHub> h) : h_(std::move(h)) {}
  // Reads the stored time; absent is no error. Synchronous (construction).
  Error load(const Context& ctx);
  // An agent connected without a broker credential now.
  void seen(Time now);
  Time last() const;
  // Queues one write of the time when it moved past the stored second and,
  // without force, the last write was queued a minute or more ago.
  void persist(bool force);

 private:
  std::weak_ptr<admissionHub> h_;
  mutable std::mutex mu_;
  Time last_{};
  Time persisted_{};
  Time lastWrite_{};
  bool written_ = false;
};

}  // namespace qv::cluster
