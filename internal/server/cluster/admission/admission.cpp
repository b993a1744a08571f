// The admission record: its components, the hub's requests it serves and
// its housekeeping.
#include "internal/server/cluster/admission/admission.h"

#include "internal/platform/http/handler.h"
#include "internal/server/cluster/admission/broker.h"
#include "internal/server/cluster/admission/local.h"
#include "internal/server/cluster/admission/tickets.h"
#include "internal/server/cluster/core/hooks.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
namespace http = platform::http;
using namespace std::chrono_literals;

// Builds the admission record and connects its components to the hub. The components are created
// in dependency order, since later ones take references to earlier ones. The request handlers and
// the HTTP handler given out hold the record weakly and lock it per call, so they may outlive it
// and then answer with a refusal.
admission::admission() = default;
// Defined here, where the component types are complete: the header just forward-declares them, and
// unique_ptr needs the full type to delete.
admission::~admission() = default;

std::shared_ptr<admission> admission::create(std::weak_ptr<admissionHub> h,
                                             agentAuthenticators auth) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<admission> a(new admission());
  a->auth_ = std::move(auth);
  a->tickets_ = std::make_unique<ticketTable>();
  a->issuer_ = std::make_unique<credentialIssuer>(h, *a->tickets_);
  a->broker_ = std::make_unique<cluster::broker>();
  a->selection_ = std::make_unique<serverSelection>(h, *a->broker_);
  a->endpoint_ =
      std::make_unique<brokerEndpoint>(h, a->auth_, *a->broker_, *a->selection_, *a->issuer_);
  a->local_ = std::make_unique<localAdmitter>(h, a->auth_, *a->tickets_, *a->issuer_, *a->broker_);
  // The authority needs the hub's store and logger at once; if the hub cannot be locked,
  // authority_ stays null.
  if (auto hub = h.lock()) {
    a->authority_ = std::make_shared<localAuthority>(
        h, tunnel::NewStoreAuthority(hub->st(), kControlServerID,
                                     hub->logger().With("component", "tunnel")));
  }
  a->legacy_ = std::make_unique<legacyTracker>(h);
  return a;
}

void admission::registerHandlers(hooks& hk) {
  std::weak_ptr<admission> weak = weak_from_this();
  using handler = asio::awaitable<cp::Reply> (credentialIssuer::*)(Context, nodeConnPtr, cp::Frame);
  auto route = [weak](handler method) {
    return [weak, method](Context ctx, nodeConnPtr c, cp::Frame f) -> asio::awaitable<cp::Reply> {
      // The strong reference lives in the coroutine's frame, so the record and its issuer survive
      // until the awaited handler has finished.
      auto a = weak.lock();
      if (!a) co_return cp::Reply::Failure("internal", "control server stopping");
      co_return co_await (a->issuer().*method)(std::move(ctx), std::move(c), std::move(f));
    };
  };
  hk.requests["ticket_redeem"] = route(&credentialIssuer::handleTicketRedeem);
  hk.requests["resume_redeem"] = route(&credentialIssuer::handleResumeRedeem);
}

http::HandlerPtr admission::brokerHandler() {
  std::weak_ptr<admission> weak = weak_from_this();
  return http::Func(
      [weak](Context ctx, http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
        auto a = weak.lock();
        if (!a) {
          writeBrokerRestarting(w);
          co_return;
        }
        co_await a->endpoint().serveBroker(std::move(ctx), r, w);
      });
}

void admission::prune(Time now) {
  // Tickets and placements are pruned against the same moment.
  tickets_->prune(now);
  broker_->prune(now);
  legacy_->persist(false);
}

}  // namespace qv::cluster
