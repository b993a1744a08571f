// The node's time constants. Zero or negative fields take their defaults
// (withDefaults), so tests and the test build's QV_TEST_TIMING shorten only
// what they name.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/tasks/timing_knobs.h"

namespace qv::node {

struct Timing {
  using d = std::chrono::nanoseconds;
  d Heartbeat{};          // 10 s: heartbeat interval
  d StatsInterval{};      // 10 s: tunnel statistics
  d DegradedAfter{};      // 20 s without a frame: the link counts as down
  d ControlTimeout{};     // 5 s: control-lane requests
  d AdmitWait{};          // 5 s: a tunnel admission waits for the reconciliation
  d UsageTimeout{};       // 30 s: usage requests
  d BulkTimeout{};        // 120 s: "snapshot_done", "cert_get"
  d DialTimeout{};        // 15 s
  d AuthTimeout{};        // 10 s: challenge and response
  d HelloTimeout{};       // 30 s
  d PingInterval{};       // 15 s
  d IdleTimeout{};        // 45 s
  d BackoffMin{};         // 1 s
  d BackoffMax{};         // 30 s
  d BackoffReset{};       // 60 s: a connection this long resets both back-offs
  d RejectBackoffMin{};   // 5 s
  d RejectBackoffMax{};   // 300 s
  d RetryLong{};          // 300 s: after refusals that ask for a long wait
  d MeterFlush{};         // 10 s
  d DefaultFlush{};       // 10 s: usage delivery without "flush_seconds"
  d StateDebounce{};      // 5 s
  d SpoolRetention{};     // 1 h
  d SpoolCompactEvery{};  // 1 h
  d UserEvictAfter{};     // 10 min
  d ReclaimTTL{};         // 1 h
  d MonitorInterval{};    // 1 s

  Timing withDefaults() const;
};

// The fields by their QV_TEST_TIMING names ("node.heartbeat", ...), for the
// test build: name and member.
using timingField = TimingKnob<Timing>;
const std::vector<timingField>& timingFields();

}  // namespace qv::node
