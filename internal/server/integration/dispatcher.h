// The webhook dispatcher: events of the control server become rows of the
// durable webhook queue at once, and a background loop delivers them to the
// cloud service as signed POST requests, with retries for 24 hours, at most
// four accounts at a time and each account's events in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/proto/messages.h"
#include "internal/server/integration/integration.h"
#include "internal/server/service/interfaces.h"
#include "internal/server/store/records.h"

namespace qv::integration {

// One value of a system event's data, as the emitters hand it over. Nothing
// (monostate) becomes "" (null for "expires_at"), times RFC 3339 text in UTC
// with whole seconds (the zero time and an absent one null), errors their
// message; the rest is written as it is.
using EventValue =
    std::variant<std::monostate, std::string, int64_t, double, bool, Time, std::optional<Time>,
                 qv::Error>;
using EventData = std::map<std::string, EventValue, std::less<>>;

// "evt_" and the first 20 characters of the lower-case base32 SHA-256 of
// "<type>|<external ID>|<YYYY-MM>": one usage event per type, account, month.
std::string UsageEventID(std::string_view type, std::string_view external_id,
                         std::string_view month);
// The same over "system|<type>|<job ID>": one result event per install job.
std::string SystemEventID(std::string_view type, std::string_view job_id);
// "sha256=" and the lower-case hex HMAC-SHA256 under secret of the
// timestamp, ".", and the body.
std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view body);

// Periods of the dispatcher; zero fields take the defaults.
struct DispatcherTiming {
  std::chrono::nanoseconds Tick{};   // 5 s between passes when nothing wakes the loop
  std::chrono::nanoseconds Grace{};  // 15 s that Close gives running deliveries
};

class Dispatcher final : public service::EventSink,
                         public std::enable_shared_from_this<Dispatcher> {
 public:
  struct Impl;
  explicit Dispatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Dispatcher() override;

  // Whether a webhook URL (with its secret) is configured.
  bool Enabled() const;

  // An account event for a user with an external ID ("external_id" is set
  // to it); the type is not checked against the system table.
  void Emit(const Context& ctx, const store::User& user, std::string_view event_type,
            const std::map<std::string, std::string>& data) override;
  // A server or tunnel-domain event of the fixed system table; an unknown
  // type is refused and logged.
  void EmitSystem(const Context& ctx, std::string_view event_type, const EventData& data);
  // The meter's notices "bandwidth_80" and "bandwidth_exceeded" as usage
  // events; other notices are ignored. Awaited on any executor: the
  // database work runs on the blocking pool and the usage source is
  // awaited, so no thread waits for another.
  boost::asio::awaitable<void> NotifyUsage(int64_t user_id, proto::Notice notice);

  // Starts delivering (once; nothing after Close). The loop ends with ctx.
  void Start(const Context& ctx);
  // Stops the loop, lets running deliveries finish for 15 seconds (or half
  // the time left until ctx's deadline when that is shorter), then cancels
  // them; interrupted rows stay due for the next start. Returns when the
  // deliveries have ended or ctx ends. Blocks: call it off the I/O loops.
  void Close(const Context& ctx);

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the dispatcher from deps (Cfg and Store, or Svc for them, Logger,
// Now, HTTPClient, Usage, Executor). Disabled without integration.webhook_url
// and, with an error log, without integration.webhook_secret. A missing
// store or configuration is a programming error and aborts.
std::shared_ptr<Dispatcher> NewDispatcher(Deps deps, DispatcherTiming timing = {});

}  // namespace qv::integration
