/*
 * Keeps the DNS records, DNS state and certificate state of stored tunnel domains up to date.
 * Start runs a bootstrap over the stored rows and then a loop, whose tick calls Sync for rows that
 * are due and at longer intervals runs a certificate pass. Sync starts a worker, and the worker,
 * like the public Check, runs check: read the row, work out and resolve its records, store the
 * outcome, then do the certificate steps. Work on one domain is serialised by its lock, mu_ guards
 * the shared maps, and tasks_ lets Close refuse new tasks and wait for running ones.
 */
#include "internal/server/domainops/manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/netguard/netguard.h"

namespace qv::domainops {

namespace {

using namespace std::chrono_literals;

std::string normIP(std::string_view text, bool v4) {
  auto a = netguard::Addr::Parse(trimText(text)).Unmap();
  if (!a.IsValid() || !a.Zone().empty() || a.Is4() != v4) return {};
  return a.String();
}

}  // namespace

// The callback is registered here and not in the constructor, because a weak_ptr to the manager
// can be had only once a shared_ptr owns it. An event that comes after the manager is gone finds
// lock() empty and is dropped.
std::shared_ptr<Manager> Manager::New(Deps d) {
  auto m = std::shared_ptr<Manager>(new Manager(std::move(d)));
  if (m->d_.Certs) {
    // The certificate manager outlives nothing of ours: the listener holds
    // the manager weakly.
    std::weak_ptr<Manager> weak = m;
    m->d_.Certs->OnEvent([weak](const certs::CertEvent& ev) {
      if (auto self = weak.lock()) self->onCertEvent(ev);
    });
  }
  return m;
}

Manager::Manager(Deps d) : d_(std::move(d)) {
  log_ = d_.Logger.With("component", "domainops");
  clock_ = d_.Clock ? d_.Clock : &SystemClock();
  resolver_ = d_.Resolver ? d_.Resolver : NewDNSResolver();
  cf_ = d_.CFClient ? d_.CFClient : DefaultCloudflareDoer();
  // Derived from Background and not from a caller's context, so the manager's own work ends
  // through cancel_, which Close and the destructor call.
  auto c = WithCancel(Context::Background());
  ctx_ = c.first;
  cancel_ = c.second;
  if (d_.Cfg) protected_ = d_.Cfg->Protected();
}

Manager::~Manager() { cancel_(); }

cfDeps Manager::cf() const {
  cfDeps c;
  c.Store = d_.Store;
  c.Box = d_.Box;
  if (d_.Cfg) c.ConfigToken = d_.Cfg->TLS.CloudflareAPIToken;
  c.HTTP = cf_;
  c.APIBase = d_.CloudflareAPIBase;
  c.Log = log_;
  return c;
}

// A second call returns at once, and so does one after Close, when the gate gives no holder.
void Manager::Start(const Context& ctx) {
  Gate::Holder entry;
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    // The place in tasks_ is taken before the bootstrap and then handed to the loop, so a Close
    // during the bootstrap waits for it too.
    entry = tasks_.TryEnter();
    if (!entry) return;
    started_ = true;
  }
  auto self = shared_from_this();
  SyncWait(d_.Executor, [self]() -> boost::asio::awaitable<void> {
    co_await self->bootstrap();
  }());
  boost::asio::co_spawn(d_.Executor, loop(ctx, std::move(entry)), boost::asio::detached);
}

// The 60 seconds cover the whole pass, with its listing, lock waits and store calls, not one
// domain. lastCert_ is set only after the list has been gone through; if the listing fails or a
// lock wait ends early it stays zero, and the first tick that can list the rows makes the
// certificate pass.
boost::asio::awaitable<void> Manager::bootstrap() {
  auto self = shared_from_this();
  if (!d_.Store) co_return;
  auto limited = WithTimeout(ctx_, 60s);
  Context ctx = limited.first;
  struct done {
    CancelFunc c;
    ~done() { c(); }
  } dn{limited.second};
  std::function<Result<std::vector<store::TunnelDomain>>()> list = [this, ctx] {
    resealManualKeys();
    return d_.Store->ListTunnelDomains(ctx);
  };
  auto rows = co_await Blocking(std::move(list));
  if (!rows.ok()) {
    log_.Warn("listing tunnel domains failed", {{"error", rows.error()}});
    co_return;
  }
  for (const auto& listed : *rows) {
    auto held = co_await lock(ctx, listed.ID);
    if (!held.ok()) co_return;  // the 60 seconds ran out: no pass recorded
    // Scoped to the loop body, so this domain's lock is given back before the next one is asked
    // for.
    std::shared_ptr<heldLock> release = *held;
    std::string id = listed.ID;
    std::function<void()> sync = [this, ctx, id] {
      // The row as it is now, under the lock: a rotation or an issuance's
      // event may have recorded a newer state since the listing, which a
      // pass from the listed row would overwrite.
      auto row = d_.Store->GetTunnelDomain(ctx, id);
      if (!row.ok()) return;
      syncLocal(ctx, *row);
      syncCertificate(ctx, *row);
    };
    co_await Blocking(std::move(sync));
  }
  std::lock_guard lk(mu_);
  lastCert_ = now();
}

Time Manager::lastCertPass() {
  std::lock_guard lk(mu_);
  return lastCert_;
}

// Waits one Tick, then awaits tick, until ctx_ or the caller's context ends. The next wait starts
// when tick has returned, so ticks do not overlap and a slow one delays the next.
boost::asio::awaitable<void> Manager::loop(Context caller, Gate::Holder entry) {
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  // The timer is shared with the wake-up handler: a cancellation can post it
  // just before the loop ends, and it must not touch a freed frame then.
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  auto wake = [weak = std::weak_ptr<boost::asio::steady_timer>(timer), ex = timer->get_executor()] {
    // A cancellation can come from another thread, and a steady_timer must not be used from two
    // threads at once, so the change is posted to the timer's executor. Moving the expiry cancels
    // the pending wait.
    boost::asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->expires_at(boost::asio::steady_timer::time_point::min());
    });
  };
  Registration reg = ctx_.OnDone(wake);
  Registration reg2 = caller.OnDone(wake);
  while (!ctx_.Done() && !caller.Done()) {
    timer->expires_after(d_.Timing.Tick);
    // as_tuple turns a cancelled wait into a returned error instead of an exception. The result
    // can be ignored because the contexts are looked at next.
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ctx_.Done() || caller.Done()) break;
    co_await tick();
  }
  reg = Registration();
  reg2 = Registration();
  held.Release();
}

// DNS checks are merely started here, through Sync, while the certificate passes are awaited one
// after another.
boost::asio::awaitable<void> Manager::tick() {
  auto self = shared_from_this();
  if (!d_.Store) co_return;
  std::function<Result<std::vector<store::TunnelDomain>>()> list = [this] {
    auto limited = WithTimeout(ctx_, 30s);
    auto rows = d_.Store->ListTunnelDomains(limited.first);
    limited.second();
    return rows;
  };
  auto rows = co_await Blocking(std::move(list));
  if (!rows.ok()) {
    if (!ctx_.Done()) log_.Warn("listing tunnel domains failed", {{"error", rows.error()}});
    co_return;
  }
  const Time t = now();
  for (const auto& row : *rows) {
    std::chrono::nanoseconds interval = d_.Timing.RetryInterval;
    // A move that has started but not flipped outranks DNSOK. With the default intervals a fine
    // domain checked 31 s ago is due if it is moving (30 s) but not otherwise (6 h), and one that
    // is not fine is due after 2 minutes.
    if (row.MoveStartedAt != Time{} && row.MoveFlippedAt == Time{}) {
      interval = d_.Timing.MoveInterval;
    } else if (row.DNSOK) {
      interval = d_.Timing.OKInterval;
    }
    // DNSCheckedAt changes when a check stores its outcome, so a check still running at the next
    // tick is asked for again; Sync folds such requests into one more run.
    if (row.DNSCheckedAt == Time{} || t - row.DNSCheckedAt >= interval) Sync(row.ID);
  }
  {
    std::lock_guard lk(mu_);
    if (t - lastCert_ < d_.Timing.CertPass) co_return;
    // Set before the pass runs, so CertPass counts from start to start and a pass cut short is not
    // repeated by the next tick.
    lastCert_ = t;
  }
  for (const auto& row : *rows) {
    if (ctx_.Done()) break;
    co_await certPass(row.ID);
  }
}

// Reads the row again under the lock, since the tick's list may be old by the time its later
// domains are reached. The 60 seconds are this domain's own and include the wait for the lock. A
// failure is left to the next pass.
boost::asio::awaitable<void> Manager::certPass(std::string domain_id) {
  auto self = shared_from_this();
  auto limited = WithTimeout(ctx_, 60s);
  Context ctx = limited.first;
  struct done {
    CancelFunc c;
    ~done() { c(); }
  } dn{limited.second};
  auto held = co_await lock(ctx, domain_id);
  if (!held.ok()) co_return;
  std::shared_ptr<heldLock> release = *held;
  std::function<void()> pass = [this, ctx, domain_id] {
    auto row = d_.Store->GetTunnelDomain(ctx, domain_id);
    if (!row.ok()) return;
    syncCertificate(ctx, *row);
  };
  co_await Blocking(std::move(pass));
}

void Manager::Sync(std::string_view domain_id) {
  if (domain_id.empty()) return;
  std::string id(domain_id);
  Gate::Holder entry = tasks_.TryEnter();
  if (!entry) return;
  {
    std::lock_guard lk(mu_);
    auto& st = syncs_[id];
    if (!st) st = std::make_shared<syncState>();
    // While a worker runs, a request just sets a flag: three requests during one check lead to one
    // further check, not three. The holder taken above is given back on return.
    if (st->running) {
      st->again = true;
      return;
    }
    st->running = true;
  }
  boost::asio::co_spawn(d_.Executor, worker(std::move(id), std::move(entry)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> Manager::worker(std::string domain_id, Gate::Holder entry) {
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  std::shared_ptr<syncState> st;
  {
    std::lock_guard lk(mu_);
    st = syncs_[domain_id];
  }
  for (;;) {
    // Acquire returns an error, so the negation means that a slot was taken. It fails when ctx_
    // ends, and then the check is skipped. The slot is held for one check and given back before a
    // repeat.
    if (!(co_await sem_->Acquire(ctx_))) {
      // The two minutes begin once the slot is taken, so queueing for it does not use them up;
      // waiting for the domain's lock does.
      auto limited = WithTimeout(ctx_, 2min);
      Error err = co_await check(limited.first, domain_id, false);
      limited.second();
      sem_->Release();
      if (err && !Is(err, store::ErrNotFound) && !ctx_.Done()) {
        log_.Warn("domain sync failed", {{"domain_id", domain_id}, {"error", err}});
      }
    }
    // The flag is read and running is cleared in one hold of mu_. A request therefore either is
    // seen here and repeats the check, or finds no running worker and starts one; with two
    // separate holds, one arriving in between would be lost.
    std::lock_guard lk(mu_);
    if (!st->again || tasks_.Closed()) {
      st->running = false;
      auto it = syncs_.find(domain_id);
      if (it != syncs_.end() && it->second == st) syncs_.erase(it);
      break;
    }
    st->again = false;
  }
  held.Release();
}

// Goes straight to check, without the collapsing or the four slots of Sync and without a place in
// tasks_; the caller's context bounds it.
boost::asio::awaitable<Error> Manager::Check(Context ctx, std::string domain_id, bool force) {
  co_return co_await check(std::move(ctx), std::move(domain_id), force);
}

boost::asio::awaitable<Result<std::shared_ptr<heldLock>>> Manager::lock(Context ctx,
                                                                         std::string domain_id) {
  std::shared_ptr<Semaphore> l;
  {
    // mu_ covers just the lookup. It must not be held across co_await, since the coroutine may
    // resume on another thread, and a std::mutex has to be unlocked by the thread that locked it.
    std::lock_guard lk(mu_);
    auto& slot = locks_[domain_id];
    if (!slot) slot = std::make_shared<Semaphore>(1);
    l = slot;
  }
  if (Error err = co_await l->Acquire(std::move(ctx))) co_return err;
  co_return std::make_shared<heldLock>(std::move(l));
}

// Replaces the remembered list with this check's managed records that have an id. If none are left
// the entry goes, so takeRecords cannot hand out an outdated list.
void Manager::noteRecords(const std::string& domain_id, const std::vector<RecordState>& states) {
  std::vector<RecordState> kept;
  for (const auto& s : states) {
    if (s.Managed && !s.RecordID.empty()) kept.push_back(s);
  }
  std::lock_guard lk(mu_);
  if (kept.empty()) {
    records_.erase(domain_id);
  } else {
    records_[domain_id] = std::move(kept);
  }
}

std::vector<RecordState> Manager::takeRecords(const std::string& domain_id) {
  std::lock_guard lk(mu_);
  auto it = records_.find(domain_id);
  if (it == records_.end()) return {};
  auto out = std::move(it->second);
  records_.erase(it);
  return out;
}

std::string Manager::serverName(const Context& ctx, std::string_view server_id) {
  if (d_.Store) {
    auto s = d_.Store->GetServer(ctx, server_id);
    if (s.ok() && !s->Name.empty()) return s->Name;
  }
  return std::string(server_id);
}

std::pair<std::string, std::string> Manager::dashboardIPs(const Context& ctx) {
  std::string host = d_.Cfg ? trimText(d_.Cfg->DashboardHost) : "";
  if (host.empty()) return {};
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  auto lit = netguard::Addr::Parse(bare).Unmap();
  if (lit.IsValid()) {
    if (lit.Is4()) return {lit.String(), ""};
    return {"", lit.String()};
  }
  {
    // mu_ is let go before the lookup, which may take 5 seconds. Two callers can then resolve at
    // the same time, and the later answer is kept.
    std::lock_guard lk(mu_);
    if (dashIPs_.set && now() - dashIPs_.at < std::chrono::minutes(5)) {
      return {dashIPs_.v4, dashIPs_.v6};
    }
  }
  auto limited = WithTimeout(ctx, 5s);
  auto got = resolver_->LookupIP(limited.first, host);
  limited.second();
  std::lock_guard lk(mu_);
  if (!got.ok()) {
    log_.Debug("resolving the dashboard host failed", {{"host", host}, {"error", got.error()}});
    // A failed lookup falls back to the last good answer, however old, or to two empty strings.
    // The time is not renewed, so the next call tries again.
    return {dashIPs_.v4, dashIPs_.v6};
  }
  std::string v4, v6;
  for (const auto& a : *got) {
    if (v4.empty()) v4 = normIP(a, true);
    if (v6.empty()) v6 = normIP(a, false);
  }
  dashIPs_ = {v4, v6, now(), true};
  return {v4, v6};
}

// One source supplies both families: once it has either address, the other may stay empty and no
// further source is asked. For srv_main the configuration comes before the dashboard host, for
// other servers the live facts before the stored record.
std::pair<std::string, std::string> Manager::serverIPs(const Context& ctx,
                                                       std::string_view server_id) {
  if (server_id == "srv_main") {
    std::string v4 = d_.Cfg ? normIP(d_.Cfg->Cluster.PublicIPv4, true) : "";
    std::string v6 = d_.Cfg ? normIP(d_.Cfg->Cluster.PublicIPv6, false) : "";
    if (!v4.empty() || !v6.empty()) return {v4, v6};
    return dashboardIPs(ctx);
  }
  if (d_.Servers) {
    auto [a, b] = d_.Servers->IPs(server_id);
    std::string v4 = normIP(a, true), v6 = normIP(b, false);
    if (!v4.empty() || !v6.empty()) return {v4, v6};
  }
  if (d_.Store) {
    auto s = d_.Store->GetServer(ctx, server_id);
    if (s.ok()) return {normIP(s->PublicIPv4, true), normIP(s->PublicIPv6, false)};
  }
  return {};
}

Manager::expectation Manager::expected(const Context& ctx, const store::TunnelDomain& row) {
  expectation out;
  const std::string base = platform::net::LowerHost(row.Domain);
  // The records point at the assigned server: during a move that is the
  // target, which DNS must reach before serving passes to it, while the old
  // server (Serving()) keeps the tunnels until the flip.
  const std::string& server = row.ServerID;
  auto [v4, v6] = serverIPs(ctx, server);
  // The A records are listed even when the address is unknown, with an empty value, so the gap
  // shows in the stored state. AAAA records appear only with a known IPv6 address.
  out.records.push_back({"A", base, v4});
  out.records.push_back({"A", "*." + base, v4});
  if (!v6.empty()) {
    out.records.push_back({"AAAA", base, v6});
    out.records.push_back({"AAAA", "*." + base, v6});
  }
  if (v4.empty()) {
    // Name the setting where it lives: the control server's own address is
    // configuration, an edge server's a field of its record.
    const std::string where =
        server == "srv_main"
            ? "set cluster.public_ipv4 in server.yml (or QUORVANE_PUBLIC_IPV4) and restart the "
              "server"
            : "set public_ipv4 on the server through the Integration API (PATCH "
              "/api/integration/v1/servers/" +
                  server + ")";
    out.messages.push_back(fmt::format("The public IPv4 address of server {} is unknown; {}.",
                                       serverName(ctx, server), where));
  }
  return out;
}

std::vector<RecordSpec> Manager::ExpectedRecords(const store::TunnelDomain& row) {
  auto limited = WithTimeout(ctx_, 5s);
  auto e = expected(limited.first, row);
  limited.second();
  return e.records;
}

// Works from the check's own copies, as the row is gone from the store. It runs inside check, so
// the domain's lock is held.
void Manager::removeRecordsOfDeleted(const store::TunnelDomain& row,
                                     const std::vector<RecordState>& states) {
  takeRecords(row.ID);
  cfDeps c = cf();
  tokenAnswer t = domainToken(c, row);
  if (t.Token.empty()) return;
  log_.Info("the tunnel domain was deleted during its DNS check; deleting the records the check "
            "managed",
            {{"domain", row.Domain}});
  // A fresh 60 seconds from ctx_, because the check's own context may be nearly used up by now.
  auto limited = WithTimeout(ctx_, 60s);
  deleteOurRecords(c, limited.first, t.Token, row.Domain, row.CloudflareZone, states);
  limited.second();
  cleanse(t.Token);
}

// Holds the domain's lock from reading the row to the end of the certificate steps. A DNS problem
// is not an error here: it goes into the row as a message with DNSOK false, and the call still
// succeeds.
boost::asio::awaitable<Error> Manager::check(Context ctx, std::string domain_id, bool force) {
  auto self = shared_from_this();
  if (!d_.Store || !d_.Cfg) co_return Error::New("domainops: store and config are required");
  auto held = co_await lock(ctx, domain_id);
  if (!held.ok()) co_return held.error();
  std::shared_ptr<heldLock> release = *held;

  // Row, expected records and the Cloudflare side: blocking calls.
  struct firstPart {
    Error err;
    store::TunnelDomain row;
    std::vector<RecordState> prev, states;
    std::vector<std::string> msgs;
    std::set<std::string> proxied;
  };
  std::function<firstPart()> first = [this, ctx, domain_id, force] {
    firstPart p;
    auto row = d_.Store->GetTunnelDomain(ctx, domain_id);
    if (!row.ok()) {
      p.err = row.error();
      return p;
    }
    p.row = std::move(*row);
    auto prev = ParseDNSState(p.row.DNSState);
    if (!prev.ok()) {
      // Going on without the old state means that no record starts out as managed and that the
      // time since which DNS is fine begins anew.
      log_.Warn("ignoring unreadable DNS state", {{"domain", p.row.Domain}, {"error", prev.error()}});
    } else {
      p.prev = std::move(*prev);
    }
    auto e = expected(ctx, p.row);
    p.msgs = std::move(e.messages);
    for (const auto& r : e.records) {
      // Ownership and the record id carry over from the last state; status and answers do not, so
      // they are judged afresh.
      RecordState s{r.Type, r.Name, r.Value, "missing", false, "", {}};
      if (const RecordState* o = findState(p.prev, r.Type, r.Name); o && o->Managed) {
        s.Managed = true;
        s.RecordID = o->RecordID;
      }
      p.states.push_back(std::move(s));
    }
    if (p.row.DNSProvider == "cloudflare") {
      auto r = reconcileCloudflare(cf(), ctx, p.row, p.states, force, p.prev);
      p.msgs.insert(p.msgs.end(), r.Messages.begin(), r.Messages.end());
      p.proxied = std::move(r.Proxied);
      // Noted before the outcome is stored, so records created by this check are known even if a
      // later step fails.
      noteRecords(domain_id, p.states);
    }
    return p;
  };
  firstPart p = co_await BlockingTransfer(std::move(first));
  if (p.err) co_return p.err;
  if (Error err = ctx.Err()) co_return err;

  auto more = co_await resolveStates(resolver_, ctx, p.row.Domain, p.states, p.proxied);
  p.msgs.insert(p.msgs.end(), more.begin(), more.end());

  // all_of is true for an empty list, hence the first test.
  bool ok = !p.states.empty() && std::all_of(p.states.begin(), p.states.end(),
                                             [](const RecordState& s) { return s.Status == "ok"; });
  const Time t = now();
  Time since{};
  if (ok) {
    since = (p.row.DNSOK && p.row.DNSOKSince != Time{} && sameTargets(p.prev, p.states))
                ? p.row.DNSOKSince
                : t;
  }
  auto text = encodeStates(p.states);
  if (!text.ok()) co_return text.error();
  std::string errText = joinMessages(p.msgs);
  std::function<Error()> store = [this, ctx, &p, ok, since, &text, &errText, t] {
    Error err = d_.Store->SetTunnelDomainDNS(ctx, p.row.ID, ok, since, *text, errText, t);
    // The row was deleted while the check ran. The error is still returned after the clean-up.
    if (err && Is(err, store::ErrNotFound) && p.row.DNSProvider == "cloudflare") {
      removeRecordsOfDeleted(p.row, p.states);
    }
    return err;
  };
  if (Error err = co_await BlockingTransfer(std::move(store))) co_return err;
  if (ok != p.row.DNSOK) {
    log_.Info("tunnel domain DNS changed", {{"domain", p.row.Domain}, {"dns_ok", ok}});
  }
  // The local copy takes the stored values, so the certificate steps see the new DNS outcome
  // without another read.
  p.row.DNSOK = ok;
  p.row.DNSOKSince = since;
  p.row.DNSState = *text;
  std::function<void()> certs = [this, ctx, &p] {
    syncLocal(ctx, p.row);
    syncCertificate(ctx, p.row);
  };
  co_await Blocking(std::move(certs));
  co_return Error{};
}

bool Manager::idleWithin(std::chrono::nanoseconds limit) {
  auto limited = WithTimeout(Context::Background(), limit);
  bool idle = !tasks_.WaitIdleBlocking(limited.first);
  limited.second();
  return idle;
}

// The gate is shut first so that no task can enter after the cancellation, and then the running
// ones are waited for. A second call returns at once, without waiting for the first.
void Manager::Close(const Context& ctx) {
  if (!tasks_.Shut()) return;
  cancel_();
  // The caller's (shutdown) context ends the wait too.
  auto limited = WithTimeout(ctx, d_.Timing.CloseWait);
  bool done = !tasks_.CloseBlocking(limited.first);
  limited.second();
  if (!done) log_.Warn("domain operations did not stop in time; continuing shutdown");
}

}  // namespace qv::domainops
