/*
 * Fills unset time constants with their defaults and lists the same constants by name for the test
 * build. A new field needs an entry in both functions: without the first it stays at zero, without
 * the second it cannot be set by name.
 */
#include "internal/server/node/timing.h"

namespace qv::node {

using namespace std::chrono_literals;

// Works on a copy, so the original keeps its zeros and applying it twice changes nothing more.
Timing Timing::withDefaults() const {
  Timing t = *this;
  auto def = [](d& f, d v) {
    // A Heartbeat of 0 or -1 s becomes 10 s, while 200 ms stays as it is; zero therefore cannot be
    // used to switch an interval off.
    if (f <= d(0)) f = v;
  };
  def(t.Heartbeat, 10s);
  def(t.StatsInterval, 10s);
  def(t.DegradedAfter, 20s);
  def(t.ControlTimeout, 5s);
  def(t.AdmitWait, 5s);
  def(t.UsageTimeout, 30s);
  def(t.BulkTimeout, 120s);
  def(t.DialTimeout, 15s);
  def(t.AuthTimeout, 10s);
  def(t.HelloTimeout, 30s);
  def(t.PingInterval, 15s);
  def(t.IdleTimeout, 45s);
  def(t.BackoffMin, 1s);
  def(t.BackoffMax, 30s);
  def(t.BackoffReset, 60s);
  def(t.RejectBackoffMin, 5s);
  def(t.RejectBackoffMax, 300s);
  def(t.RetryLong, 300s);
  def(t.MeterFlush, 10s);
  def(t.DefaultFlush, 10s);
  def(t.StateDebounce, 5s);
  def(t.SpoolRetention, 1h);
  def(t.SpoolCompactEvery, 1h);
  def(t.UserEvictAfter, 10min);
  def(t.ReclaimTTL, 1h);
  def(t.MonitorInterval, 1s);
  return t;
}

// The table holds member pointers, not values, so one list serves any Timing object. It is built
// on the first call and lives until the program ends, so callers may keep the reference.
const std::vector<timingField>& timingFields() {
  static const std::vector<timingField> fields = {
      {"node.heartbeat", &Timing::Heartbeat},
      {"node.stats_interval", &Timing::StatsInterval},
      {"node.degraded_after", &Timing::DegradedAfter},
      {"node.control_timeout", &Timing::ControlTimeout},
      {"node.admit_wait", &Timing::AdmitWait},
      {"node.usage_timeout", &Timing::UsageTimeout},
      {"node.bulk_timeout", &Timing::BulkTimeout},
      {"node.dial_timeout", &Timing::DialTimeout},
      {"node.auth_timeout", &Timing::AuthTimeout},
      {"node.hello_timeout", &Timing::HelloTimeout},
      {"node.ping_interval", &Timing::PingInterval},
      {"node.idle_timeout", &Timing::IdleTimeout},
      {"node.backoff_min", &Timing::BackoffMin},
      {"node.backoff_max", &Timing::BackoffMax},
      {"node.backoff_reset", &Timing::BackoffReset},
      {"node.reject_backoff_min", &Timing::RejectBackoffMin},
      {"node.reject_backoff_max", &Timing::RejectBackoffMax},
      {"node.retry_long", &Timing::RetryLong},
      {"node.meter_flush", &Timing::MeterFlush},
      {"node.default_flush", &Timing::DefaultFlush},
      {"node.state_debounce", &Timing::StateDebounce},
      {"node.spool_retention", &Timing::SpoolRetention},
      {"node.spool_compact_every", &Timing::SpoolCompactEvery},
      {"node.user_evict_after", &Timing::UserEvictAfter},
      {"node.reclaim_ttl", &Timing::ReclaimTTL},
      {"node.monitor_interval", &Timing::MonitorInterval},
  };
  return fields;
}

}  // namespace qv::node
