// Helpers shared by the application's files.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/names/names.h"
#include "internal/platform/http/handler.h"
#include "internal/server/config/config.h"

namespace qv::app::internal {

inline std::string Trim(std::string_view s) { return std::string(names::TrimSpace(s)); }
inline std::string Lower(std::string_view s) { return names::ToLower(s); }

// data_dir trimmed, "data" when empty.
inline std::string DataDir(const config::Config& cfg) {
  std::string d = Trim(cfg.DataDir);
  return d.empty() ? "data" : d;
}

// The host part of a remote address: no port, brackets or zone.
std::string ClientIP(std::string_view remote_addr);

// Runs the operation on a strand of ex and waits for its result. Only for
// threads that run no event loop (the run command, tests).
template <class T>
T RunSync(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(op), boost::asio::use_future)
      .get();
}

// The page kit's 404 page, for the front ends this build does not have.
platform::http::HandlerPtr NotFoundPage(const config::Config& cfg);
// 503 with the JSON error body, for an endpoint whose subsystem is absent.
platform::http::HandlerPtr Unavailable(std::string message);

}  // namespace qv::app::internal
