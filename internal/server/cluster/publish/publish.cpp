/*
 * Brings a connected node up to date and keeps it so, with one coroutine per connection and a
 * registry that holds the publishers. Other tasks leave marks in a publisher and wake it; the
 * coroutine swaps the marks out under mu_ and sends with no lock held. onConnected registers a
 * publisher and launches run(), which parks until startSync(), does initialSync() once, then
 * alternates cycles, totals pushes and parking until its context ends or a totals push fails.
 * waitFor() hands out signals that completeWaiters() fires after a successful pass and
 * failWaiters() fires when the task ends. Notices for absent servers stay in the registry until
 * that server's publisher flushes them.
 */
#include "internal/server/cluster/publish/publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/holders.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/clusterproto/chunk.h"
#include "internal/server/config/config.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto kCycleEvery = 30s;
constexpr size_t kAppliedKept = 16;
constexpr size_t kSeedBudget = 1048576;
// Goes out as TTLSeconds with each seed piece, so 3600 is one hour.
constexpr int kSeedTTL = 3600;

}  // namespace

// ---- publisher: marks, wakes and waiters ------------------------------------------------

publisher::publisher(std::weak_ptr<publishHub> h, std::weak_ptr<publishers> owner, nodeConnPtr nc)
    : h_(std::move(h)), owner_(std::move(owner)), nc_(std::move(nc)) {}

const std::string& publisher::nodeID() const { return nc_->ID(); }

// Callers record their reason (a flag or an ended context) before poking, because with no timer
// parked this does nothing and the next park() has to find that reason itself. The timer is copied
// out so that WakeTimer runs without sigMu_.
void publisher::poke() {
  ParkedTimer t;
  {
    std::lock_guard lk(sigMu_);
    t = parked_;
  }
  if (t) WakeTimer(t);
}

void publisher::startSync() {
  {
    std::lock_guard lk(sigMu_);
    if (started_) return;
    started_ = true;
  }
  poke();
}

void publisher::wake() {
  {
    std::lock_guard lk(sigMu_);
    wakePending_ = true;
  }
  poke();
}

bool publisher::takeWake() {
  std::lock_guard lk(sigMu_);
  bool w = wakePending_;
  wakePending_ = false;
  return w;
}

asio::awaitable<void> publisher::park(const Context& ctx, steady::time_point deadline,
                                      bool for_start) {
  ParkedTimer t = co_await NewParkedTimer();
  t->expires_at(deadline);
  {
    std::lock_guard lk(sigMu_);
    if (wakePending_ || ctx.Done() || (for_start && started_)) co_return;
    // The timer is stored under the same lock hold as the test above, so a wake that comes later
    // finds it here and one that came earlier was seen by the test.
    parked_ = t;
  }
  // as_tuple returns the error code as a value, so a cancelled wait resumes here normally instead
  // of throwing.
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(sigMu_);
  if (parked_ == t) parked_.reset();
}

void publisher::queueUsers(const std::vector<int64_t>& user_ids) {
  if (user_ids.empty()) return;
  {
    std::lock_guard lk(mu_);
    users_.insert(user_ids.begin(), user_ids.end());
  }
  // The mark goes in before the wake. The other way round, the task could take the wake, find no
  // mark and leave it until the next wake or the 30-second cycle. The other marking methods keep
  // the same order.
  wake();
}

void publisher::markCert(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    certDirty_.insert(name);
  }
  wake();
}

void publisher::dropCert(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    certDrop_.insert(name);
  }
  wake();
}

void publisher::requestFullReservations() {
  {
    std::lock_guard lk(mu_);
    fullResv_ = true;
  }
  wake();
}

void publisher::resendDomains() {
  {
    std::lock_guard lk(mu_);
    domAgain_ = true;
  }
  wake();
}

// Requests merge into the lowest version: 40 and then 35 gives 35, and a later 50 changes nothing,
// since deltas from 35 already cover it.
void publisher::resendDeltasFrom(uint64_t version) {
  {
    std::lock_guard lk(mu_);
    if (!hasDelta_ || version < deltaFrom_) {
      deltaFrom_ = version;
      hasDelta_ = true;
    }
  }
  wake();
}

// Returns a signal that is already fired when there is nothing to wait for: the task has stopped,
// has not begun reading, or is synced and has sent this version. With version 41 sent, waitFor(41)
// is fired at once and waitFor(42) is queued. A fired signal therefore does not prove that the
// version was sent.
pubSignalPtr publisher::waitFor(uint64_t version) {
  auto s = std::make_shared<pubSignal>();
  std::lock_guard lk(mu_);
  if (stopped_ || !reading_.load() || (synced_.load() && sentResv_.load() >= version)) {
    s->fire();
  } else {
    waiters_.push_back({version, s});
  }
  return s;
}

// Fires the waiters whose version is covered and keeps the rest. A waiter that arrives between the
// load and the lock is not lost, because waitFor() compares with sentResv_ itself.
void publisher::completeWaiters() {
  uint64_t sent = sentResv_.load();
  std::lock_guard lk(mu_);
  std::vector<resvWaiter> keep;
  for (auto& w : waiters_) {
    if (w.v <= sent) {
      w.ch->fire();
    } else {
      keep.push_back(std::move(w));
    }
  }
  waiters_ = std::move(keep);
}

void publisher::failWaiters() {
  std::lock_guard lk(mu_);
  // Set under the same lock that waitFor() takes, so no waiter can join the list after it was
  // emptied; later calls get a fired signal.
  stopped_ = true;
  for (auto& w : waiters_) w.ch->fire();
  waiters_.clear();
}

// Keeps a bounded memory in arrival order: with distinct versions, the seventeenth pushes out the
// first, and appliedSet() then returns nothing for that one.
void publisher::rememberSet(uint64_t version, const std::vector<cp::Domain>& set) {
  std::lock_guard lk(mu_);
  applied_[version] = set;
  appliedQ_.push_back(version);
  while (appliedQ_.size() > kAppliedKept) {
    applied_.erase(appliedQ_.front());
    appliedQ_.pop_front();
  }
}

std::optional<std::vector<cp::Domain>> publisher::appliedSet(uint64_t version) const {
  std::lock_guard lk(mu_);
  auto it = applied_.find(version);
  if (it == applied_.end()) return std::nullopt;
  return it->second;
}

// ---- publisher: the task ----------------------------------------------------------------

std::string publisher::adminState(publishHub& h) const {
  auto row = h.servers().get(nodeID());
  if (!row || row->AdminState.empty()) return "active";
  return row->AdminState;
}

bool publisher::keysAllowed() const {
  return nc_->tls || (nc_->peer.IsValid() && isLoopback(nc_->peer));
}

// The task's whole life. Every way out passes through failWaiters(), so nobody keeps waiting on a
// publisher that has ended.
asio::awaitable<void> publisher::run() {
  auto h = h_.lock();
  auto conn = nc_->conn();
  if (!h || !conn) {
    failWaiters();
    co_return;
  }
  Context ctx;
  CancelFunc cancel;
  // The context ends with the connection, with the hub's context, or when this coroutine returns.
  std::tie(ctx, cancel) = WithCancel(conn->Context());
  cancelOnExit cancel_on_exit(cancel);
  std::weak_ptr<publisher> weak = weak_from_this();
  Registration parts_done = h->context().OnDone(cancel);
  // A parked task does not notice its context ending, so the callback pokes it. The weak pointer
  // keeps the registration from prolonging the publisher's life.
  Registration ctx_done = ctx.OnDone([weak] {
    if (auto p = weak.lock()) p->poke();
  });

  while (!ctx.Done()) {
    {
      std::lock_guard lk(sigMu_);
      if (started_) break;
    }
    co_await park(ctx, steady::time_point::max(), true);
  }
  if (ctx.Done() || !co_await initialSync(ctx)) {
    failWaiters();
    co_return;
  }
  nanoseconds push_every = h->timing().PushInterval;
  if (push_every <= nanoseconds(0)) push_every = 10s;
  h.reset();  // the loop holds no strong reference to the hub between passes
  auto next_cycle = steady::now() + kCycleEvery;
  auto next_push = steady::now() + push_every;
  while (!ctx.Done()) {
    auto now = steady::now();
    bool woke = takeWake();
    if (woke || now >= next_cycle) {
      // Counted from now, so missed cycles do not pile up: a check at 65 s puts the next at 95 s.
      // A pass started by a wake before the due time leaves the schedule alone.
      if (now >= next_cycle) next_cycle = now + kCycleEvery;
      co_await cycle(ctx);
      // Goes back to the top to look at the context and at wakes that arrived during the pass
      // before parking.
      continue;
    }
    if (now >= next_push) {
      next_push = now + push_every;
      if (!pushTotals(false)) break;
      continue;
    }
    co_await park(ctx, std::min(next_cycle, next_push));
  }
  failWaiters();
}

// Sends everything once, in a fixed order, and returns false at the first failed step, which ends
// the task; there is no second try on this connection. Messages the node did not announce are
// skipped.
asio::awaitable<bool> publisher::initialSync(Context ctx) {
  auto h = h_.lock();
  if (!h) co_return false;
  // 1. Settings.
  if (nc_->announced("settings")) {
    cp::NodeSettings s;
    s.ACMEEmail = h->cfg().TLS.Email;
    s.ACMECA = h->cfg().TLS.CA;
    s.DashboardURL = h->cfg().DashboardURL("");
    // send() returns an error, so a true condition here means failure.
    if (nc_->send("settings", s)) co_return false;
  }
  // 2. Admin state.
  state_ = adminState(*h);
  if (nc_->announced("set_state")) {
    cp::SetState s;
    s.AdminState = state_;
    if (nc_->send("set_state", s)) co_return false;
  }
  // 3. The marks so far are covered by the full sync, except queued users
  // and certificates to drop.
  std::set<int64_t> queued;
  {
    std::lock_guard lk(mu_);
    // Cleared before the data is read: a change marked after this point stays marked for the first
    // cycle, even if the sync already carried it.
    fullResv_ = domAgain_ = hasDelta_ = false;
    queued.swap(users_);
    certDirty_.clear();
  }
  // 4. From now on reservation waiters wait for this publisher.
  reading_.store(true);
  // 5. A fresh domain table; the cached one when the reload fails.
  Error e = co_await h->tunnelDomains().reload(ctx);
  // A failed reload stops the sync only when the context has ended.
  if (e && ctx.Done()) co_return false;
  // 6-8.
  if (!co_await sendDomains(currentSet(*h))) co_return false;
  if (!co_await sendFullReservations(ctx)) co_return false;
  if (!co_await pushCerts(ctx, true, {}, {})) co_return false;
  // 9. Users: those with sessions here, those the node may still cache
  // from before (a change while it was away must reach it), then the
  // queued ones.
  std::vector<int64_t> users = h->sessionEvidence().usersOn(nodeID());
  std::vector<int64_t> held = h->holders().usersOn(nodeID(), h->now());
  users.insert(users.end(), held.begin(), held.end());
  users.insert(users.end(), queued.begin(), queued.end());
  // The three lists may overlap; sendUsers() drops the duplicates.
  if (!co_await sendUsers(ctx, std::move(users))) co_return false;
  if (!pushTotals(true)) co_return false;
  if (!sendSeeds()) co_return false;
  if (!flushNotices()) co_return false;
  if (nc_->announced("sync_done")) {
    if (nc_->send("sync_done", cp::SyncDone{})) co_return false;
  }
  nc_->synced.store(true);
  // Set before completeWaiters(). In the reverse order, a waiter arriving in between would be
  // queued for a version already sent and stay there until a later cycle.
  synced_.store(true);
  completeWaiters();
  h->logger().Info("cluster: node synced",
                   {{"server", nodeID()},
                    {"domains", static_cast<int64_t>(set_.size())},
                    {"reservations_version", static_cast<int64_t>(sentResv_.load())}});
  co_return true;
}

// One pass over the marks. Each local copy is cleared once its step succeeds, so put_back restores
// just the unfinished ones: if sending users fails, the user IDs return but the certificate names
// do not.
asio::awaitable<void> publisher::cycle(Context ctx) {
  auto h = h_.lock();
  if (!h) co_return;
  // 1. Take the marks.
  std::set<std::string> dirty, drop;
  std::set<int64_t> users;
  bool full = false, dom_again = false, has_delta = false;
  uint64_t delta_from = 0;
  {
    std::lock_guard lk(mu_);
    dirty.swap(certDirty_);
    drop.swap(certDrop_);
    users.swap(users_);
    full = fullResv_;
    dom_again = domAgain_;
    has_delta = hasDelta_;
    delta_from = deltaFrom_;
    fullResv_ = domAgain_ = hasDelta_ = false;
  }
  // A pass that stops early while the connection lives puts back what it
  // took and did not finish, so the work is not left to the next
  // anti-entropy check.
  auto put_back = [&] {
    // With the context ended there will be no further pass, so nothing is restored.
    if (ctx.Done()) return;
    {
      std::lock_guard lk(mu_);
      certDirty_.insert(dirty.begin(), dirty.end());
      certDrop_.insert(drop.begin(), drop.end());
      users_.insert(users.begin(), users.end());
      fullResv_ = fullResv_ || full;
      domAgain_ = domAgain_ || dom_again;
      // Merges with marks set meanwhile by keeping the lower version: 40 taken and 45 marked since
      // gives 40, while 35 marked since stays 35.
      if (has_delta && (!hasDelta_ || delta_from < deltaFrom_)) {
        deltaFrom_ = delta_from;
        hasDelta_ = true;
      }
    }
  };
  // A destructor does the counting, so passes that stop early count too.
  struct countOnExit {
    std::atomic<int64_t>& n;
    ~countOnExit() { n.fetch_add(1); }
  } counted{cycles_};

  // 2. Admin state.
  std::string st = adminState(*h);
  if (st != state_ && nc_->announced("set_state")) {
    cp::SetState s;
    s.AdminState = st;
    if (nc_->send("set_state", s)) {
      put_back();
      co_return;
    }
    // Updated only after a successful send, so after a failure the next cycle still sees a
    // difference and sends again without needing a mark.
    state_ = st;
  }
  // 3. The domain set from the cached table.
  std::vector<cp::Domain> set = currentSet(*h);
  // Worked out before set is moved into sendDomains().
  std::vector<std::string> ids = domainIDs(set);
  bool same_ids = ids == setIDs_;
  if (dom_again || set != set_) {
    if (!co_await sendDomains(std::move(set))) {
      put_back();
      co_return;
    }
  }
  dom_again = false;
  // 4. Reservations.
  bool ok;
  if (!full && same_ids) {
    uint64_t from = sentResv_.load();
    // A resend request can only move the start back: with 50 sent, a request for 40 starts at 40
    // and one for 60 still starts at 50.
    if (has_delta && delta_from < from) from = delta_from;
    ok = co_await sendDeltas(ctx, from);
  } else {
    ok = co_await sendFullReservations(ctx);
  }
  if (!ok) {
    put_back();
    co_return;
  }
  full = has_delta = false;
  // 5. Certificates.
  if (!co_await pushCerts(ctx, false, dirty, drop)) {
    put_back();
    co_return;
  }
  dirty.clear();
  drop.clear();
  // 6. Users.
  if (!users.empty()) {
    std::vector<int64_t> list(users.begin(), users.end());
    if (!co_await sendUsers(ctx, std::move(list))) {
      put_back();
      co_return;
    }
    users.clear();
    // Totals follow the user updates at once instead of waiting for the push interval.
    if (!pushTotals(false)) co_return;
  }
  // 7.
  if (sendSeeds() && flushNotices()) completeWaiters();
}

// ---- publisher: users, totals, seeds, notices ---------------------------------------------

asio::awaitable<bool> publisher::sendUsers(Context ctx, std::vector<int64_t> user_ids) {
  if (!nc_->announced("user_update")) co_return true;
  auto h = h_.lock();
  if (!h) co_return true;
  std::set<int64_t> done;
  for (int64_t id : user_ids) {
    if (id < 1 || done.count(id)) continue;
    if (!h->sessionEvidence().Authorized(nodeID(), id) &&
        !h->holders().holds(id, nodeID(), h->now())) {
      continue;
    }
    done.insert(id);
    // Tries the cached entry first; on a miss, get() loads the user and the update is then built
    // from the cache. A user that cannot be loaded is skipped and the rest still go out.
    auto [u, found] = h->users()->update(id);
    if (!found) {
      Result<userEntry> loaded = co_await h->users()->get(ctx, id);
      if (!loaded.ok()) continue;
      std::tie(u, found) = h->users()->update(id);
      if (!found) continue;
    }
    if (nc_->send("user_update", u)) co_return false;
  }
  co_return true;
}

// Returns true when there is nothing to do as well, and false only on a failed send. Unless
// forced, pushed_ limits the messages to totals changed since earlier calls.
bool publisher::pushTotals(bool force) {
  if (!nc_->announced("usage_totals")) return true;
  auto owner = owner_.lock();
  auto h = h_.lock();
  if (!owner || !h || !owner->deps.pushTotals) return true;
  std::vector<int64_t> users = h->sessionEvidence().usersOn(nodeID());
  std::vector<cp::UsageTotals> msgs = owner->deps.pushTotals(nodeID(), users, pushed_, force);
  for (const auto& m : msgs) {
    if (nc_->send("usage_totals", m)) return false;
  }
  return true;
}

bool publisher::sendSeeds() {
  if (!nc_->announced("reclaim_seed")) return true;
  auto owner = owner_.lock();
  if (!owner || !owner->deps.seedsFor) return true;
  for (const auto& seed : owner->deps.seedsFor(nodeID())) {
    if (seedsSent_.count(seed.DomainID)) continue;
    for (auto& piece : cp::Chunk(seed.Entries, kSeedBudget)) {
      cp::ReclaimSeed m;
      m.DomainID = seed.DomainID;
      m.Entries = std::move(piece);
      m.TTLSeconds = kSeedTTL;
      if (nc_->send("reclaim_seed", m)) return false;
    }
    // Marked only after the last piece: if the third piece fails, the next pass starts again from
    // the first. The set belongs to this publisher, so a new connection gets the seeds anew.
    seedsSent_.insert(seed.DomainID);
  }
  return true;
}

bool publisher::flushNotices() {
  auto owner = owner_.lock();
  if (!owner) return true;
  std::vector<queuedNotice> taken = owner->takeNotices(nodeID());
  for (size_t i = 0; i < taken.size(); ++i) {
    // Queued notices go out whatever the node announced.
    if (nc_->sendUngated("notice", taken[i].body)) {
      // Puts back the failed notice and those after it: if index 2 of five fails, 2 to 4 return to
      // the queue and 0 and 1 count as sent.
      std::vector<queuedNotice> rest(std::make_move_iterator(taken.begin() + i),
                                     std::make_move_iterator(taken.end()));
      owner->putBackNotices(nodeID(), std::move(rest));
      return false;
    }
  }
  return true;
}

// ---- publishers -----------------------------------------------------------------------

publishers::publishers(std::weak_ptr<publishHub> h, const types::ProtectedSet* protected_set,
                       std::function<bool(std::function<asio::awaitable<void>()>)> go_background)
    : h_(std::move(h)), protected_(protected_set), goBackground_(std::move(go_background)) {
  if (auto hub = h_.lock()) {
    // Starting the counter at the hub's start time in microseconds puts it above the versions of
    // an earlier run, as long as the clock did not go back and that run used fewer than one
    // version per microsecond.
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(hub->startedAt().time_since_epoch())
            .count();
    domVer.store(us > 0 ? static_cast<uint64_t>(us) : 1);
  }
}

publisherPtr publishers::get(const nodeConnPtr& c) const {
  if (!c) return nullptr;
  std::lock_guard lk(mu_);
  auto it = byConn_.find(c.get());
  return it == byConn_.end() ? nullptr : it->second;
}

publisherPtr publishers::forServer(std::string_view server_id) const {
  auto h = h_.lock();
  if (!h) return nullptr;
  return get(h->connected(server_id));
}

std::vector<publisherPtr> publishers::all() const {
  std::vector<publisherPtr> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [c, p] : byConn_) out.push_back(p);
  }
  // The map is ordered by connection address, so sorting by node ID gives callers a stable order.
  // It works on the copy, after the lock is released.
  std::stable_sort(out.begin(), out.end(), [](const publisherPtr& a, const publisherPtr& b) {
    return a->nodeID() < b->nodeID();
  });
  return out;
}

void publishers::certChanged(const std::string& name) {
  for (const auto& p : all()) p->markCert(name);
}

void publishers::registerForTest(const publisherPtr& p) {
  std::lock_guard lk(mu_);
  byConn_[p->conn().get()] = p;
}

void publishers::onConnected(const nodeConnPtr& c) {
  if (!c || !c->announced("sync_done")) return;
  auto p = std::make_shared<publisher>(h_, weak_from_this(), c);
  {
    std::lock_guard lk(mu_);
    byConn_[c.get()] = p;
  }
  bool started =
      goBackground_ && goBackground_([p]() -> asio::awaitable<void> { co_await p->run(); });
  // Without a running task nothing would ever fire the signals, so the publisher is marked stopped
  // at once.
  if (!started) p->failWaiters();
}

// The lookup is by connection, not server ID, so the late end of an old connection cannot remove
// the publisher of a newer one to the same server.
void publishers::onDisconnected(const nodeConnPtr& c, const Error&) {
  publisherPtr p;
  {
    std::lock_guard lk(mu_);
    auto it = byConn_.find(c.get());
    if (it == byConn_.end()) return;
    p = std::move(it->second);
    byConn_.erase(it);
  }
  p->failWaiters();
  p->wake();
}

// Queues a copy for each server with session evidence for the user that is not connected now.
// Beyond 1000 per server the oldest notice is dropped.
void publishers::queueNotice(int64_t user_id, const proto::Notice& notice) {
  auto h = h_.lock();
  if (!h) return;
  Time now = h->now();
  std::vector<std::string> targets;
  for (const std::string& s : h->sessionEvidence().serversOf(user_id)) {
    if (!h->connected(s)) targets.push_back(s);
  }
  if (targets.empty()) return;
  std::lock_guard lk(mu_);
  for (const std::string& s : targets) {
    auto& q = notices_[s];
    queuedNotice n;
    n.at = now;
    n.body.UserID = user_id;
    n.body.Notice = notice;
    q.push_back(std::move(n));
    while (q.size() > kMaxQueuedNotices) q.pop_front();
  }
}

// Empties the server's queue and hands over what is still young enough: a notice exactly ten
// minutes old goes out, an older one is discarded.
std::vector<queuedNotice> publishers::takeNotices(const std::string& server_id) {
  auto h = h_.lock();
  if (!h) return {};
  Time now = h->now();
  std::deque<queuedNotice> q;
  {
    std::lock_guard lk(mu_);
    auto it = notices_.find(server_id);
    if (it == notices_.end()) return {};
    q = std::move(it->second);
    notices_.erase(it);
  }
  std::vector<queuedNotice> out;
  for (auto& n : q) {
    if (now - n.at <= kNoticeMaxAge) out.push_back(std::move(n));
  }
  return out;
}

// Walking backwards while pushing to the front keeps the order: A and B put back before C gives A,
// B, C. Over the limit, the oldest are dropped first.
void publishers::putBackNotices(const std::string& server_id, std::vector<queuedNotice> rest) {
  if (rest.empty()) return;
  auto h = h_.lock();
  if (!h) return;
  Time now = h->now();
  std::lock_guard lk(mu_);
  auto& q = notices_[server_id];
  // The put-back ones are older than anything queued meanwhile.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (now - it->at <= kNoticeMaxAge) q.push_front(std::move(*it));
  }
  while (q.size() > kMaxQueuedNotices) q.pop_front();
  // The lookup above creates an entry when there was none, so an empty one is removed again.
  if (q.empty()) notices_.erase(server_id);
}

// Drops the notice queue only; pushLog has its own forget().
void publishers::forget(const std::string& server_id) {
  std::lock_guard lk(mu_);
  notices_.erase(server_id);
}

size_t publishers::queuedFor(const std::string& server_id) const {
  std::lock_guard lk(mu_);
  auto it = notices_.find(server_id);
  return it == notices_.end() ? 0 : it->second.size();
}

}  // namespace qv::cluster
