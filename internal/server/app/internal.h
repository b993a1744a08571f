// Helpers shared by the application's files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/names/names.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/config/config.h"

namespace qv::app::internal {

// data_dir trimmed, "data" when empty.
inline std::string DataDir(const config::Config& cfg) {
  std::string d = std::string(qv::TrimSpace(cfg.DataDir));
  return d.empty() ? "data" : d;
}

// Runs the operation on a strand of ex and waits for its result. Only for
// threads that no coroutine waits on (the run command, tests): never a loop
// or a pool thread (SyncWait refuses both in debug builds).
template <class T>
T RunSync(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  return SyncWait(std::move(ex), std::move(op));
}

// The page kit's 404 page, for the front ends this build does not have.
platform::http::HandlerPtr NotFoundPage(const config::Config& cfg);
// 503 with the JSON error body, for an endpoint whose subsystem is absent.
platform::http::HandlerPtr Unavailable(std::string message);

}  // namespace qv::app::internal
