// Shared by the edge package's tests: one request served through an edge's
// handler on the test's own io_context, without a connection.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "internal/platform/http/test_util_test.h"
#include "internal/server/edge/edge.h"

namespace qv::edge {

// A request body that is empty.
struct NoBody final : platform::http::BodyReader {
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char>) override {
    co_return std::size_t{0};
  }
};

// Serves req (given no body) through the handler of the plain (tls false)
// or TLS listener, running io until the handler returns; what it wrote.
inline platform::http::testing::Recorder ServeThrough(boost::asio::io_context& io, Edge& e,
                                                      bool tls, platform::http::Request req) {
  platform::http::testing::Recorder rec;
  NoBody body;
  req.body = &body;
  auto h = e.Handler(tls);
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await h->Serve(Context(), req, rec); },
      [&](std::exception_ptr ep) {
        done = true;
        if (ep) std::rethrow_exception(ep);
      });
  io.restart();
  while (!done) io.run_one();
  return rec;
}

}  // namespace qv::edge
