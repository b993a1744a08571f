// The settings the agent endpoint gives every multiplexed connection, for
// the tests and benchmarks that run sessions the way the edge does. Light on
// purpose: no test framework, so benchmarks include it too.
#pragma once

#include <chrono>

#include "internal/platform/mux/mux.h"

namespace qv::platform::mux::muxtest {

inline Settings EdgeSettings() {
  using namespace std::chrono_literals;
  Settings s;
  s.AcceptBacklog = 512;
  s.KeepAliveInterval = 20s;
  s.ConnectionWriteTimeout = 15s;
  s.MaxStreamWindowSize = 1024 * 1024;
  s.StreamOpenTimeout = 30s;
  s.StreamCloseTimeout = 120s;
  s.LogOutput = nullptr;
  return s;
}

}  // namespace qv::platform::mux::muxtest
