// The settings the agent endpoint gives every multiplexed connection with an
// agent. One definition, so that the tests and benchmarks that run sessions
// the way the edge does run them with the edge's own values.
#pragma once

#include <chrono>

#include "internal/platform/mux/mux.h"

namespace qv::platform::mux {

inline Settings AgentEndpointSettings() {
  using namespace std::chrono_literals;
  Settings s;
  s.AcceptBacklog = 512;
  s.EnableKeepAlive = true;
  s.KeepAliveInterval = 20s;
  s.ConnectionWriteTimeout = 15s;
  s.MaxStreamWindowSize = 1024 * 1024;
  s.StreamOpenTimeout = 30s;
  s.StreamCloseTimeout = 120s;
  // An agent writes its auth on the control stream before it is
  // acknowledged: the ACK goes with the answer, one write less per agent
  // (and per stream an agent opens).
  s.AckWithFirstWrite = true;
  s.LogOutput = nullptr;
  return s;
}

}  // namespace qv::platform::mux
