// The Integration API through which the cloud service manages accounts,
// plans, edge servers and tunnel domains, and the dispatcher of signed
// webhooks that tells it what happened here. Both are built from one Deps
// record by the control server's assembly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/http/client.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/config/config.h"
#include "internal/server/service/integration_service.h"
#include "internal/server/store/store.h"
#include "internal/server/types/interfaces.h"

namespace qv::integration {

// A user's bytes in and bytes out of the current month, counts not yet
// written to the database included. Awaited: an implementation may load
// from the database, and a caller never waits for it on a pool thread.
class UsageSource {
 public:
  virtual ~UsageSource() = default;
  virtual boost::asio::awaitable<std::pair<int64_t, int64_t>> MonthUsage(int64_t user_id) = 0;
};

// What the API handler and the dispatcher are built from. Cfg and Store are
// taken from Svc when unset.
struct Deps {
  std::shared_ptr<const config::Config> Cfg;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<service::IntegrationService> Svc;
  // The cluster-wide directory; when unset the handlers use Svc->Dir at the
  // time of each call. Not read by the dispatcher.
  std::shared_ptr<types::Directory> Dir;
  // The process's default logger when unset.
  std::optional<log::Logger> Logger;
  // The dispatcher's clock (the system clock when unset); not read by the API.
  const Clock* Now = nullptr;
  // Settings copied into the dispatcher's client; not read by the API.
  std::optional<platform::http::ClientOptions> HTTPClient;
  // The dispatcher's month usage; not read by the API.
  std::shared_ptr<UsageSource> Usage;
  // Where the dispatcher's loop and deliveries run (a strand is made on it);
  // the blocking pool when unset. Not read by the API.
  boost::asio::any_io_executor Executor;
};

// The HTTP handler of "/api/integration/v1/...": crash recovery around the
// authentication of every request around the routes. It answers 404 to
// everything while integration.api_key is empty. Endpoints run on the
// blocking pool. A missing Svc, Store or Cfg is a programming error and
// aborts.
platform::http::HandlerPtr NewHandler(Deps deps);

}  // namespace qv::integration
