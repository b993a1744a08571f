#include "internal/server/node/backend.h"

#include "internal/platform/tasks/runtime.h"
#include "internal/server/store/store_core.h"

namespace qv::node {

boost::asio::awaitable<Result<store::Plan>> RemoteBackend::UserPlan(Context, int64_t user_id) {
  co_return Wrapf(store::ErrNotFound, "node: user {} is not known on this node", user_id);
}

boost::asio::awaitable<Result<meter::MonthBytes>> RemoteBackend::MonthUsage(Context, int64_t,
                                                                            Time) {
  co_return meter::MonthBytes{};
}

boost::asio::awaitable<Error> RemoteBackend::AddUsage(Context, std::vector<store::UsageDay> rows) {
  if (rows.empty()) co_return Error();
  auto spool = spool_;
  Time at = clock_->Raw();
  // A named function: g++ 12 destroys class temporaries of a co_await
  // expression twice.
  auto add = [spool, rows = std::move(rows), at] { return spool->Add(rows, at); };
  co_return co_await Blocking(std::move(add));
}

usersState RemoteBackend::state() const {
  usersState s;
  s.Cut = cut_.load();
  return s;
}

}  // namespace qv::node
