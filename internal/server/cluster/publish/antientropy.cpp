/*
 * Compares what each connected node reports with the control server's state and asks for a repeat
 * when the two stay apart. onConnected creates a per-connection record in nodes_, and a heartbeat
 * without such a record is ignored. onHeartbeat updates the record's counters and times under mu_,
 * then acts on the outcome after releasing it. Digest and certificate checks that are due run
 * through check as one background task, guarded by the record's busy flag. Apart from the
 * heartbeats, start runs checkUsage hourly, which keeps its own day and busy markers under the
 * same mutex.
 */
#include "internal/server/cluster/publish/antientropy.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <set>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/clusterproto/digest.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// An absent capability list counts as not having the capability.
bool listed(const nodeConn& c, std::string_view cap) {
  const auto& caps = c.hello.Capabilities;
  return caps && std::find(caps->begin(), caps->end(), cap) != caps->end();
}

}  // namespace

std::vector<usageFinding> usageMismatches(const std::map<std::string, int64_t>& booked,
                                          const std::map<std::string, int64_t>& counted) {
  // The union of both key sets lets a server that appears on one side only be compared against 0.
  std::set<std::string> servers;
  for (const auto& [s, v] : booked) servers.insert(s);
  for (const auto& [s, v] : counted) servers.insert(s);
  std::vector<usageFinding> out;
  for (const std::string& s : servers) {
    auto b_it = booked.find(s);
    auto c_it = counted.find(s);
    int64_t b = b_it == booked.end() ? 0 : b_it->second;
    int64_t c = c_it == counted.end() ? 0 : c_it->second;
    int64_t diff = b > c ? b - c : c - b;
    if (diff <= kGiB) continue;
    // With 5 GiB booked and 2 GiB counted the difference is 3 GiB and 2 is below 2.5, so it is a
    // finding. With 10 and 8 the difference is 2 GiB, but 8 is not below 5, so it is none.
    if (c <= 0 || b <= 0 || b < c / 2 || c < b / 2) out.push_back({s, b, c});
  }
  return out;  // the set is in ascending order
}

antiEntropy::antiEntropy(const std::shared_ptr<antiEntropyHub>& h, antiEntropyDeps d)
    : h_(h), d_(std::move(d)) {}

// Objects must be owned by a shared_ptr, because start and onHeartbeat take weak_from_this. The
// constructor is private, which rules out make_shared here.
std::shared_ptr<antiEntropy> antiEntropy::create(const std::shared_ptr<antiEntropyHub>& h, antiEntropyDeps d) {
  return std::shared_ptr<antiEntropy>(new antiEntropy(h, std::move(d)));
}

// False means that fn will not run, also when the hub is gone. The caller must then undo whatever
// it set up for the task.
bool antiEntropy::background(std::function<asio::awaitable<void>(Context)> fn) {
  if (d_.goBackground) return d_.goBackground(std::move(fn));
  auto h = h_.lock();
  return h && h->background(std::move(fn));
}

// Both check times start at the connect time, so the first digest and certificate checks come one
// full interval later. The map key is a shared pointer and keeps the connection object alive until
// onDisconnected erases it.
void antiEntropy::onConnected(const nodeConnPtr& c) {
  auto h = h_.lock();
  if (!h || !c) return;
  Time t = h->now();
  std::lock_guard lk(mu_);
  aeNode& n = nodes_[c];
  n = aeNode{};
  n.lastDigest = t;
  n.lastCerts = t;
}

// A check may still be running at this point. It looks the connection up again before it touches
// the record and finds nothing.
void antiEntropy::onDisconnected(const nodeConnPtr& c, const Error&) {
  std::lock_guard lk(mu_);
  nodes_.erase(c);
}

bool antiEntropy::busy(const nodeConnPtr& c) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(c);
  return it != nodes_.end() && it->second.busy;
}

bool antiEntropy::tracks(const nodeConnPtr& c) {
  std::lock_guard lk(mu_);
  return nodes_.contains(c);
}

void antiEntropy::onHeartbeat(const nodeConnPtr& c, const clusterproto::Heartbeat& hb) {
  auto h = h_.lock();
  if (!h || !c || !d_.publisher) return;
  std::shared_ptr<aePublisher> pub = d_.publisher(c);
  if (!pub || !pub->synced()) return;
  const std::string& id = c->ID();
  serverCountsResult counts = h->leases().serverCounts(id);
  int cp_count = counts.pending + counts.http + counts.tcp;
  // Negative counts from the node are taken as 0, so 1 HTTP, -4 TCP and 0 pending give 1 and
  // cannot cancel each other out.
  int node_count =
      std::max(hb.HTTPTunnels, 0) + std::max(hb.TCPTunnels, 0) + std::max(hb.PendingAdmits, 0);
  uint64_t dom_version = pub->domVersion();
  int64_t dom_sent = pub->domSentAt();
  uint64_t sent_resv = pub->sentResv();
  bool resend_domains = false, resync = false, resend_deltas = false;
  bool digest_due = false, certs_due = false;
  Time t = h->now();
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(c);
    // Uses find rather than operator[], so that a heartbeat arriving after the disconnect does not
    // bring the record back.
    if (it == nodes_.end()) return;
    aeNode& n = it->second;
    // 1. The domain set, unless it went out less than 15 seconds ago.
    bool recent = dom_sent != 0 && t - Time(std::chrono::nanoseconds(dom_sent)) < 15s;
    // A recent send also clears the count, so mismatches from before and after it never add up. If
    // the publisher has 5 and the node reports 4, the second such heartbeat in a row asks for the
    // resend and the count starts again at 0.
    if (hb.DomainsVersion == dom_version || recent) {
      n.domMismatch = 0;
    } else if (++n.domMismatch >= 2) {
      n.domMismatch = 0;
      resend_domains = true;
    }
    // 2. The leases against the node's tunnels and pending admissions.
    if (cp_count == node_count) {
      // One agreeing heartbeat clears the count, so only three differing ones in a row ask for a
      // snapshot.
      n.leaseMismatch = 0;
    } else if (++n.leaseMismatch >= 3) {
      n.leaseMismatch = 0;
      resync = true;
    }
    // 3. The reservation mirror behind what was sent.
    if (hb.Mirror.Version < sent_resv) {
      // A zero lagSince means the node is not behind. A node that advances but stays behind keeps
      // its start time. If 10 was sent and the node stays at 8, the first heartbeat notes the time
      // and one 60 seconds later asks for the deltas from 8, which starts another 60 seconds.
      if (n.lagSince == Time{}) {
        n.lagSince = t;
      } else if (t - n.lagSince >= 60s) {
        n.lagSince = t;
        resend_deltas = true;
      }
    } else {
      n.lagSince = Time{};
    }
    // 4. The background checks, one at a time per connection.
    nanoseconds every = h->timing().DigestInterval;
    digest_due = t - n.lastDigest >= every;
    // Certificates are checked at least as often as digests: an interval of 10 minutes gives 30
    // seconds here, one of 10 seconds gives 10.
    certs_due = t - n.lastCerts >= std::min<nanoseconds>(every, 30s);
    if ((digest_due || certs_due) && !n.busy) {
      // The times move when a check is started, not when it ends. While another check is running
      // they stay as they are, so the check remains due at the next heartbeat.
      n.busy = true;
      if (digest_due) n.lastDigest = t;
      if (certs_due) n.lastCerts = t;
    } else {
      digest_due = certs_due = false;
    }
  }
  const log::Logger& lg = h->logger();
  if (resend_domains) {
    lg.Info("cluster: node domain set differs; sending it again", {{"server", id}});
    pub->resendDomains();
  }
  if (resync) {
    lg.Info("cluster: node lease count differs; asking for its snapshot",
            {{"server", id}, {"cp", cp_count}, {"node", node_count}});
    if (d_.requestResync) d_.requestResync(c, "leases");
  }
  if (resend_deltas) {
    lg.Info("cluster: node reservation mirror lags; sending the deltas again",
            {{"server", id}, {"node_version", hb.Mirror.Version}});
    pub->resendDeltasFrom(hb.Mirror.Version);
  }
  if (digest_due || certs_due) {
    // The task outlives this call, so it gets its own copy of the heartbeat. The weak pointer
    // keeps a queued task from holding this object alive.
    std::weak_ptr<antiEntropy> weak = weak_from_this();
    clusterproto::Heartbeat copy = hb;
    bool digest = digest_due, certs = certs_due;
    bool started =
        background([weak, c, pub, copy, digest, certs](Context) -> asio::awaitable<void> {
          if (auto ae = weak.lock()) co_await ae->check(c, pub, copy, digest, certs);
        });
    // No task will reach the end of check, so busy is cleared here. Otherwise this connection
    // would never be checked again.
    if (!started) {
      std::lock_guard lk(mu_);
      auto it = nodes_.find(c);
      if (it != nodes_.end()) it->second.busy = false;
    }
  }
}

asio::awaitable<void> antiEntropy::check(nodeConnPtr c, std::shared_ptr<aePublisher> pub,
                                         clusterproto::Heartbeat hb, bool digest, bool certs) {
  auto h = h_.lock();
  if (h) {
    Context ctx;
    CancelFunc cancel;
    // Both checks share these 60 seconds; if the digest check uses them up, the certificate check
    // is skipped this time.
    std::tie(ctx, cancel) = WithTimeout(h->context(), 60s);
    cancelOnExit cancel_on_exit(cancel);
    if (digest && hb.Mirror.Version != 0) co_await checkDigest(ctx, c, pub, hb.Mirror);
    if (certs && !ctx.Done()) {
      // A named argument: g++ 12 mishandles class temporaries in a co_await
      // expression.
      std::vector<clusterproto::CertInventory> inventory;
      if (hb.Certs) inventory = std::move(*hb.Certs);
      co_await checkCerts(ctx, c, pub, std::move(inventory));
    }
  }
  // Reached even when the hub is gone, since busy must be cleared on every path through the
  // checks. That is why the early exits sit in checkDigest and checkCerts and not here.
  std::lock_guard lk(mu_);
  auto it = nodes_.find(c);
  if (it != nodes_.end()) it->second.busy = false;
}

asio::awaitable<void> antiEntropy::checkDigest(Context ctx, nodeConnPtr c,
                                               std::shared_ptr<aePublisher> pub,
                                               clusterproto::MirrorDigest node) {
  auto h = h_.lock();
  if (!h) co_return;
  std::vector<std::string> ids;
  // The reservations are read for the domains last sent to this node, since its mirror is compared
  // with those. If that set is not known, the list stays empty.
  if (auto set = pub->appliedSet(pub->domVersion())) {
    for (const auto& d : *set) ids.push_back(d.ID);
  }
  std::sort(ids.begin(), ids.end());
  std::shared_ptr<store::Store> st = h->st();
  auto read = [st, ctx, ids] { return st->ListReservationsForDomains(ctx, ids); };
  Result<store::ReservationSnapshot> snap = co_await Blocking(std::move(read));
  if (!snap.ok()) {
    if (!ctx.Done()) {
      h->logger().Warn("cluster: anti-entropy: read reservations",
                       {{"server", c->ID()}, {"err", snap.error()}});
    }
    co_return;
  }
  // Digests are comparable only at the same version; at different versions they may differ with
  // nothing wrong.
  if (node.Version != snap->Version) co_return;  // the lag rule covers it
  std::vector<clusterproto::HostReservation> hosts;
  for (const auto& r : snap->Hosts) {
    // The entries must take the same form as in the node's mirror, or the hashes would differ.
    // Each kind other than "custom" becomes "subdomain".
    hosts.push_back({r.Hostname, r.UserID, r.Kind == "custom" ? "custom" : "subdomain",
                     r.Verified(), r.TunnelDomainID, r.Version});
  }
  std::vector<clusterproto::PortReservation> ports;
  for (const auto& r : snap->Ports)
    ports.push_back({r.Port, r.UserID, r.TunnelDomainID, r.Version});
  clusterproto::MirrorDigest mine = clusterproto::MirrorDigestOf(snap->Version, hosts, ports);
  if (mine.Hash == node.Hash && mine.Count == node.Count) {
    // Said at debug level: what an operator (or a test) reads to know that
    // the check ran and found the mirror whole.
    h->logger().Debug("cluster: node reservation mirror matches",
                      {{"server", c->ID()}, {"version", snap->Version}, {"count", mine.Count}});
    co_return;
  }
  h->logger().Warn("cluster: node reservation mirror differs; sending the full reservations again",
                   {{"server", c->ID()},
                    {"version", snap->Version},
                    {"cp_count", mine.Count},
                    {"node_count", node.Count}});
  pub->requestFullReservations();
}

asio::awaitable<void> antiEntropy::checkCerts(Context ctx, nodeConnPtr c,
                                              std::shared_ptr<aePublisher> pub,
                                              std::vector<clusterproto::CertInventory> inventory) {
  auto h = h_.lock();
  if (!h || !listed(*c, "cert_update")) co_return;
  const std::string& id = c->ID();
  // Keys are cleaned names, so a certificate reported for "A.example.org." is found under
  // "a.example.org".
  std::map<std::string, std::string, std::less<>> held;
  for (const auto& e : inventory) {
    std::string d = cleanHostname(e.Domain);
    if (!d.empty()) held[d] = e.Serial;
  }
  std::set<std::string, std::less<>> assigned;
  std::vector<std::string> compare;
  for (const auto& row : *h->tunnelDomains().snapshot()) {
    // A domain belongs to the node if either field names it, so while the two differ neither
    // server is told to drop the certificate.
    if (row.ServerID != id && row.ServingServerID != id) continue;
    std::string name = cleanHostname(row.Domain);
    // Protected names are not entered as assigned, so a certificate held for one is dropped below
    // unless the domain was in the set last sent.
    if (name.empty() || types::CheckProtected(name, false, d_.protectedSet)) continue;
    assigned.insert(name);
    // A disabled domain keeps its certificate on the node but gets no new one.
    if (row.Enabled) compare.push_back(name);
  }
  std::set<std::string, std::less<>> sent;
  if (auto set = pub->appliedSet(pub->domVersion())) {
    for (const auto& d : *set) sent.insert(cleanHostname(d.Name));
  }
  for (const auto& [domain, serial] : held) {
    if (assigned.count(domain) || sent.count(domain)) continue;
    h->logger().Info(
        "cluster: node holds the certificate of a domain it no longer has; removing it",
        {{"server", id}, {"domain", domain}});
    pub->dropCert(domain);
  }
  if (!d_.bundle) co_return;
  std::sort(compare.begin(), compare.end());
  // A name listed twice would raise its count twice in one pass and be pushed at the first
  // difference.
  compare.erase(std::unique(compare.begin(), compare.end()), compare.end());
  std::vector<std::string> push;
  for (const std::string& domain : compare) {
    if (ctx.Done()) co_return;
    auto lookup = [fn = d_.bundle, domain] { return fn(domain); };
    Result<std::optional<aeBundle>> b = co_await Blocking(std::move(lookup));
    auto it = held.find(domain);
    // A failed lookup, no bundle or a revoked one counts as no difference and clears the count
    // below. A certificate missing on the node does count as one.
    bool differs = b.ok() && b->has_value() && !(*b)->revoked &&
                   (it == held.end() || it->second != (*b)->serial);
    // Taken after the co_await and released at the end of each round, so the mutex is never held
    // while the coroutine is suspended.
    std::lock_guard lk(mu_);
    auto n = nodes_.find(c);
    if (n == nodes_.end()) co_return;
    auto& counts = n->second.certMismatch;
    if (!differs) {
      counts.erase(domain);
    } else if (++counts[domain] > 1) {
      counts[domain] = 0;
      push.push_back(domain);
    }
  }
  for (const std::string& domain : push) {
    h->logger().Info("cluster: node certificate inventory differs; pushing the certificate again",
                     {{"server", id}, {"domain", domain}});
    pub->markCert(domain);
  }
}

void antiEntropy::start() {
  auto h = h_.lock();
  if (!h) return;
  std::weak_ptr<antiEntropy> weak = weak_from_this();
  h->loop(1h, [weak](Context ctx) -> asio::awaitable<void> {
    if (auto ae = weak.lock()) co_await ae->checkUsage(ctx);
  });
}

asio::awaitable<void> antiEntropy::checkUsage(Context outer) {
  auto h = h_.lock();
  if (!h) co_return;
  std::string day = store::Day(h->now() - 24h);
  {
    std::lock_guard lk(mu_);
    // The hourly runs end here once the day is done. The busy flag keeps a second run from reading
    // the same day while the first waits for the store.
    if (usageDay_ == day || usageBusy_) co_return;
    usageBusy_ = true;
  }
  bool done = false;
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(outer, 60s);
  std::shared_ptr<store::Store> st = h->st();
  auto booked_read = [st, ctx, day] { return st->ServerUsageForDay(ctx, day); };
  auto booked = co_await Blocking(std::move(booked_read));
  if (!booked.ok()) {
    // Tests the outer context, not the one with the timeout: a read that runs into the 60 seconds
    // is logged, one cut off by the caller's end is not.
    if (!outer.Done()) {
      h->logger().Warn("cluster: anti-entropy: server usage of a day",
                       {{"day", day}, {"err", booked.error()}});
    }
  } else {
    auto counted_read = [st, ctx, day] { return st->TunnelRecordUsageForDay(ctx, day); };
    auto counted = co_await Blocking(std::move(counted_read));
    if (!counted.ok()) {
      if (!outer.Done()) {
        h->logger().Warn("cluster: anti-entropy: tunnel counters of a day",
                         {{"day", day}, {"err", counted.error()}});
      }
    } else {
      done = true;
      // Records without a server count for the control server.
      std::map<std::string, int64_t> counts;
      // Adds rather than assigns, because records with an empty server and records naming the
      // control server fall on the same key.
      for (const auto& [s, v] : *counted) counts[s.empty() ? kControlServerID : s] += v;
      for (const auto& f : usageMismatches(*booked, counts)) {
        h->reportAnomaly(f.server, "usage_mismatch",
                         fmt::format("On {} the server booked {} bytes of usage, but its tunnels "
                                     "counted {} bytes.",
                                     day, f.booked, f.counted));
      }
    }
  }
  cancel();
  std::lock_guard lk(mu_);
  usageBusy_ = false;
  // The day is marked only after both reads succeeded. It is kept in memory, so a new process
  // checks the same day again.
  if (done) usageDay_ = day;
}

}  // namespace qv::cluster
