// Certificate bundles for the nodes: pushed for every domain assigned to a
// node, again when they change or a check finds the node's copy wrong, and
// removed once the node holds the domain no more; a node may also ask for
// one. Every bundle that leaves is recorded per server and serial. Private
// keys go out only over a channel that came over TLS or from a loopback
// peer.

#include <algorithm>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

// Counted from the start of the pass that found no usable bundle. A name missed at 12:00 is left
// alone by a pass at 12:03 and tried again by one at 12:05, unless a full pass or a dirty mark
// asks for it sooner.
constexpr auto kMissingRetry = 5min;

// Eligible domains of a node by name, with their row IDs.
std::map<std::string, std::string> eligibleDomains(const domainRows& rows,
                                                   const std::string& server_id,
                                                   const types::ProtectedSet* protected_set) {
  std::map<std::string, std::string> out;
  for (const auto& row : rows) {
    // Either column is enough, so while a domain moves both the server it goes to and the one
    // still serving it count as eligible and can hold the certificate.
    if (row.ServerID != server_id && row.ServingServerID != server_id) continue;
    if (protected_set && types::CheckProtected(row.Domain, false, *protected_set)) continue;
    out.emplace(row.Domain, row.ID);
  }
  return out;
}

// The result carries the private key, so the channel has to be checked before it is sent:
// pushCerts does that with keysAllowed(), handleCertGet with its own test of TLS and peer.
cp::CertBundle wireBundle(const std::string& name, const pubBundle& b) {
  cp::CertBundle m;
  m.Domain = name;
  m.CertPEM.assign(b.CertPEM.begin(), b.CertPEM.end());
  m.KeyPEM.assign(b.KeyPEM.begin(), b.KeyPEM.end());
  m.NotAfter = b.NotAfter;
  m.Serial = b.Serial;
  return m;
}

// Says once per connection that keys are held back from it.
void warnPlain(nodeConn& c, const log::Logger& lg) {
  // exchange() hands back the old value, so if a push and a cert_get meet here on the same
  // connection, just one of them sees false and logs.
  if (!c.plainWarned.exchange(true)) {
    lg.Warn("cluster: not sending certificate keys over a channel without TLS",
            {{"server", c.ID()}});
  }
}

}  // namespace

// ---- certPushLog ----------------------------------------------------------------------

void certPushLog::add(const std::string& server_id, const std::string& domain_id,
                      const std::string& serial) {
  // A record lacking any of the three parts could not be matched to a push later, so it is dropped
  // without an error.
  if (server_id.empty() || domain_id.empty() || serial.empty()) return;
  std::lock_guard lk(mu_);
  m_[server_id][domain_id].insert(serial);
}

// Flattens the nested maps into one row per domain and serial: a server with two serials for one
// domain and one for another gives three rows. The rows are copies, so the caller can use them
// after the lock is released. An unknown server gives an empty list.
std::vector<store::CertPush> certPushLog::pushes(const std::string& server_id) const {
  std::vector<store::CertPush> out;
  std::lock_guard lk(mu_);
  auto it = m_.find(server_id);
  if (it == m_.end()) return out;
  for (const auto& [domain, serials] : it->second) {
    for (const auto& s : serials) {
      store::CertPush p;
      p.DomainID = domain;
      p.ServerID = server_id;
      p.Serial = s;
      out.push_back(std::move(p));
    }
  }
  return out;
}

void certPushLog::forget(const std::string& server_id) {
  std::lock_guard lk(mu_);
  m_.erase(server_id);
}

// The in-memory log is filled first and does not depend on the hub; the store write is only
// queued, and is skipped once the hub is gone. The time is taken here, so a write that waits in
// the queue still carries the time of the push. The closure shares ownership of the store, which
// keeps it alive until the write has run.
void publishers::recordCertPush(const std::string& domain_id, const std::string& server_id,
                                const std::string& serial) {
  pushLog.add(server_id, domain_id, serial);
  auto h = h_.lock();
  if (!h) return;
  Time at = h->now();
  std::shared_ptr<store::Store> st = h->st();
  h->queueWrite("record certificate push",
                [st, domain_id, server_id, serial, at](const Context& ctx) {
                  return st->RecordCertPush(ctx, domain_id, server_id, serial, at);
                });
}

// ---- publisher::pushCerts ------------------------------------------------------------------

asio::awaitable<bool> publisher::pushCerts(Context ctx, bool full, std::set<std::string> dirty,
                                           std::set<std::string> drop) {
  // The result tells whether to go on with this connection: false comes back when a send fails or
  // the context has ended, true in the other cases, including those where there was nothing to do.
  if (!nc_->announced("cert_update")) co_return true;
  auto h = h_.lock();
  auto owner = owner_.lock();
  if (!h || !owner) co_return true;
  if (!h->keyTrusted(*nc_)) co_return true;
  Time now = h->now();
  std::map<std::string, std::string> eligible =
      eligibleDomains(*h->tunnelDomains().snapshot(), nodeID(), owner->protected_);
  std::vector<std::string> candidates;
  for (const auto& [name, id] : eligible) {
    auto nb = noBundle_.find(name);
    bool missing_due = nb == noBundle_.end() || now - nb->second >= kMissingRetry;
    // Without full or a dirty mark, a name is taken only if this connection has not been sent a
    // bundle for it and its last miss is old enough. A name already in certs_ therefore costs no
    // fetch in an ordinary pass.
    if (full || dirty.count(name) || (!certs_.count(name) && missing_due))
      candidates.push_back(name);
  }
  // The list is emptied instead of returning, because the removals below carry no key and must
  // still go out over a plain channel.
  if (!candidates.empty() && !keysAllowed()) {
    warnPlain(*nc_, h->logger());
    candidates.clear();
  }
  if (!candidates.empty() && owner->deps.bundle) {
    // The snapshot used above may be behind the store. Reloading before any key leaves makes sure
    // that a domain just taken from the node is not pushed to it; such a name fails the lookup in
    // the fresh eligible map below and is skipped.
    Error e = co_await h->tunnelDomains().reload(ctx);
    if (e) {
      if (ctx.Done()) co_return false;
      // Nothing is pushed in this pass; the marks it took wait for the next.
      candidates.clear();
      // Inserting merges the marks with any that were set while the reload was awaited; assigning
      // would lose those. The lock is needed because certDirty_ is shared with the code that sets
      // marks.
      std::lock_guard lk(mu_);
      certDirty_.insert(dirty.begin(), dirty.end());
    } else {
      eligible = eligibleDomains(*h->tunnelDomains().snapshot(), nodeID(), owner->protected_);
    }
    std::sort(candidates.begin(), candidates.end());
    for (const std::string& name : candidates) {
      auto el = eligible.find(name);
      if (el == eligible.end()) continue;
      // The callback and the name are copied into the closure, so the blocking call does not lean
      // on owner or on the loop variable.
      auto fetch = [fn = owner->deps.bundle, name] { return fn(name); };
      Result<std::optional<pubBundle>> b = co_await Blocking(std::move(fetch));
      // A failed fetch, no bundle and a revoked one are treated alike: nothing is sent and the
      // miss is noted, which starts the retry delay. Only the failure is logged, since the other
      // two are normal states.
      if (!b.ok() || !b->has_value() || (*b)->Revoked) {
        noBundle_[name] = now;
        if (!b.ok()) {
          h->logger().Debug("cluster: certificate bundle not available",
                            {{"domain", name}, {"err", b.error()}});
        }
        continue;
      }
      noBundle_.erase(name);
      const pubBundle& bundle = **b;
      if (!full && !dirty.count(name)) {
        auto held = certs_.find(name);
        if (held != certs_.end() && held->second == bundle.Serial) continue;
      }
      // certs_ and the push record are updated after the send has succeeded, so a serial that
      // could not be sent is not taken for one the node holds.
      if (nc_->send("cert_update", wireBundle(name, bundle))) co_return false;
      certs_[name] = bundle.Serial;
      owner->recordCertPush(el->second, nodeID(), bundle.Serial);
    }
  }
  // Removals: held or asked to drop, neither eligible nor in the node's set.
  std::set<std::string> in_set;
  // The set last sent to the node also protects a certificate: a domain that has left the table
  // stays covered while the node may still be serving or forwarding it.
  for (const auto& d : set_) in_set.insert(d.Name);
  // Names are gathered first because the loop that sends the removals erases from certs_, which
  // would invalidate an iterator walking it. The set also merges a name that is both held and in
  // drop.
  std::set<std::string> remove;
  for (const auto& [name, serial] : certs_) {
    if (!eligible.count(name) && !in_set.count(name)) remove.insert(name);
  }
  for (const auto& name : drop) {
    if (!eligible.count(name) && !in_set.count(name)) remove.insert(name);
  }
  for (const std::string& name : remove) {
    if (nc_->announced("cert_remove")) {
      cp::CertRemove m;
      m.Domain = name;
      if (nc_->send("cert_remove", m)) co_return false;
    }
    // The notes go even if the node does not know cert_remove. Should the domain come back, it
    // then counts as missing with no delay pending, and is fetched in the next pass.
    certs_.erase(name);
    noBundle_.erase(name);
  }
  co_return true;
}

// ---- cert_get -----------------------------------------------------------------------------

asio::awaitable<cp::Reply> publishers::handleCertGet(Context ctx, nodeConnPtr c, cp::Frame f) {
  cp::CertGet req;
  if (f.Unmarshal(req)) co_return cp::Reply::Failure("invalid", "cert_get: bad body");
  auto h = h_.lock();
  if (!h) co_return cp::Reply::Failure("internal", "connection is closing");
  if (!h->keyTrusted(*c))
    co_return cp::Reply::Failure("unauthorized", "this server's key was revoked");
  // A peer address that is not valid counts as remote, so without TLS the request is refused.
  if (!c->tls && !(c->peer.IsValid() && isLoopback(c->peer))) {
    warnPlain(*c, h->logger());
    co_return cp::Reply::Failure("unauthorized", "certificates are sent only over TLS");
  }
  // The answer must rest on the current assignment, so a failed reload ends in a retryable error
  // instead of a decision from the old snapshot.
  if (co_await h->tunnelDomains().reload(ctx)) {
    co_return cp::Reply::Failure("timeout", "domain table not available; retry");
  }
  std::string name = cleanHostname(req.Domain);
  const store::TunnelDomain* row = nullptr;
  // row points into this snapshot, so rows must stay in scope for as long as row is used.
  domainRowsPtr rows = h->tunnelDomains().snapshot();
  if (!name.empty()) {
    for (const auto& r : *rows) {
      if (r.Domain == name) {
        row = &r;
        break;
      }
    }
  }
  // The same test as in eligibleDomains. An unknown name, another server's domain, a protected one
  // and a name that cleans to nothing all get one answer, which does not tell the node which case
  // it was.
  if (!row || (row->ServerID != c->ID() && row->ServingServerID != c->ID()) ||
      (protected_ && types::CheckProtected(row->Domain, false, *protected_))) {
    h->noteSuspicious(*c, "cert_get for a domain that is not assigned to the node");
    co_return cp::Reply::Failure("unauthorized", "that domain is not assigned to this server");
  }
  if (!deps.bundle) {
    co_return cp::Reply::Failure("invalid", "no certificate manager on the control server");
  }
  std::string domain = row->Domain;
  std::string domain_id = row->ID;
  auto fetch = [fn = deps.bundle, domain] { return fn(domain); };
  Result<std::optional<pubBundle>> b = co_await Blocking(std::move(fetch));
  // Unlike in pushCerts, the miss is not noted, so asking early does not delay a later push.
  if (!b.ok() || !b->has_value() || (*b)->Revoked) {
    co_return cp::Reply::Failure("invalid", "no certificate for this domain yet");
  }
  recordCertPush(domain_id, c->ID(), (*b)->Serial);
  co_return cp::Reply::Of(wireBundle(domain, **b));
}

}  // namespace qv::cluster
