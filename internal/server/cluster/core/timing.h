// The hub's durations (Timing), here so that every part can read them;
// withDefaults and the knobs of the test build are cluster.h's.
#pragma once

#include <chrono>

namespace qv::cluster {

using std::chrono::nanoseconds;

// The hub's durations. A field below 1 takes its default (withDefaults); the
// application passes an all-zero record, so the defaults are the running
// values. The last four are the endpoint's fixed waits, fields so that a
// test build can shorten them.
struct Timing {
  nanoseconds ReconnectGrace{0};   // 45 s
  nanoseconds LeaseRelease{0};     // 90 s
  nanoseconds StartupGrace{0};     // 120 s
  nanoseconds OfflineWebhook{0};   // 120 s
  nanoseconds PushInterval{0};     // 10 s
  nanoseconds NodeFlush{0};        // 10 s
  nanoseconds TicketTTL{0};        // 60 s
  nanoseconds ResumeTTL{0};        // 24 h
  nanoseconds SoftPin{0};          // 60 s
  nanoseconds DrainReturn{0};      // 10 min
  nanoseconds MoveDNSHold{0};      // 6 min
  nanoseconds MoveForwardTail{0};  // 10 min
  nanoseconds SkewWarn{0};         // 10 s
  nanoseconds SkewExclude{0};      // 5 min
  nanoseconds UpgradeWait{0};      // 5 min
  nanoseconds DigestInterval{0};   // 10 min
  nanoseconds FactsReconcile{0};   // 60 s
  nanoseconds UnknownNodeDelay{0};  // 1 s before a 404 "node_unknown"
  nanoseconds AuthTimeout{0};       // 5 s for the challenge and response
  nanoseconds HelloTimeout{0};      // 30 s for the hello exchange
  nanoseconds StoreTimeout{0};      // 30 s for the construction's store reads
};

}  // namespace qv::cluster
