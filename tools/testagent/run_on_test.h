// RunOn for the tests of the test agent and of the e2e harness: runs one
// coroutine on a strand of a runtime and waits for its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <future>

#include "internal/platform/tasks/runtime.h"

namespace qv::testagent::testing {

template <class T>
T RunOn(Runtime& rt, boost::asio::awaitable<T> aw) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(rt.executor()),
      [&p, aw = std::move(aw)]() mutable -> boost::asio::awaitable<void> {
        p.set_value(co_await std::move(aw));
      },
      [&p](std::exception_ptr e) {
        if (e) p.set_exception(e);
      });
  return f.get();
}

}  // namespace qv::testagent::testing
