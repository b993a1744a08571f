#include "internal/platform/acme/cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/runtime.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace qv::platform::acme {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return Clock::from_time_t(timegm(&tm));
}

Result<std::shared_ptr<const CachedCert>> parse(std::string cert_pem, std::string key_pem) {
  auto cert = tls::Certificate::FromPEM(cert_pem, key_pem);
  SecureWipe(key_pem);
  if (!cert.ok()) return Wrap(cert.error(), "acme: stored certificate");
  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (x == nullptr) return Error::New("acme: stored certificate: no leaf");
  auto out = std::make_shared<CachedCert>();
  out->cert = *cert;
  out->not_before = asnTime(X509_get0_notBefore(x));
  out->not_after = asnTime(X509_get0_notAfter(x));
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  out->serial = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(x);
  out->cert_pem = std::move(cert_pem);
  return std::shared_ptr<const CachedCert>(std::move(out));
}

std::string certKey(std::string_view name, std::string_view file) {
  return FileStorage::Key({"certificates", name, file});
}

}  // namespace

const Error ErrRefused = Error::New("acme: no certificate may be obtained for this name");

Result<std::shared_ptr<Cache>> Cache::New(CacheOptions opts) {
  if (!opts.client || !opts.storage) return Error::New("acme: a cache needs a client and a storage");
  if (opts.capacity == 0) opts.capacity = 10000;
  if (opts.max_issuing <= 0) opts.max_issuing = 8;
  CacheTiming& t = opts.timing;
  t.renew_check = OrDefault(t.renew_check, std::chrono::minutes(10));
  t.backoff_min = OrDefault(t.backoff_min, std::chrono::minutes(1));
  t.backoff_max = OrDefault(t.backoff_max, std::chrono::hours(6));
  t.on_demand_limit = OrDefault(t.on_demand_limit, std::chrono::minutes(2));
  t.handshake_wait = OrDefault(t.handshake_wait, std::chrono::seconds(30));
  if (opts.clock == nullptr) opts.clock = &SystemClock();
  auto c = std::shared_ptr<Cache>(new Cache(std::move(opts)));
  c->issuing_slots_ = std::make_unique<Semaphore>(c->opts_.max_issuing);
  c->failed_ = std::make_unique<FailureTable>(c->opts_.capacity, t.backoff_min, t.backoff_max);
  std::tie(c->ctx_, c->cancel_) = WithCancel(Context::Background());
  return c;
}

Cache::~Cache() { cancel_(); }

Clock::time_point Cache::now() const {
  return static_cast<Clock::time_point>(opts_.clock->Now());
}

bool Cache::due(const CachedCert& c) const {
  auto life = c.not_after - c.not_before;
  return now() >= c.not_before + life * 2 / 3;
}

asio::awaitable<Result<std::shared_ptr<const CachedCert>>> Cache::load(std::string name) const {
  std::shared_ptr<FileStorage> storage = opts_.storage;
  auto work = [storage, name]() -> Result<std::shared_ptr<const CachedCert>> {
    auto cert = storage->Load(certKey(name, "cert.pem"));
    if (!cert.ok()) return cert.error();
    auto key = storage->Load(certKey(name, "key.pem"));
    if (!key.ok()) return key.error();
    return parse(std::move(*cert), std::move(*key));
  };
  Result<std::shared_ptr<const CachedCert>> r = co_await Blocking(std::move(work));
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<const CachedCert>>> Cache::obtain(Context ctx,
                                                                          std::string name,
                                                                          bool renewal) {
  // The lock keeps a second process on this storage from ordering the same
  // name; whoever comes second finds the first one's certificate.
  if (Error e = co_await opts_.storage->Lock(ctx, name)) co_return e;
  Result<std::shared_ptr<const CachedCert>> r = co_await obtainLocked(ctx, name, renewal);
  // The issuance's result stands either way; a lock that was not ours to
  // release any more (the storage closed under it) must still show.
  if (Error e = opts_.storage->Unlock(name)) {
    opts_.log.Warn("acme: releasing the storage lock of a name failed",
                   {{"name", name}, {"err", e}});
  }
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<const CachedCert>>> Cache::obtainLocked(Context ctx,
                                                                                std::string name,
                                                                                bool renewal) {
  Result<std::shared_ptr<const CachedCert>> stored = co_await load(name);
  if (stored.ok() && !due(**stored) && now() < (*stored)->not_after) co_return stored;
  std::vector<std::string> names{name};
  Result<Issued> issued = co_await opts_.client->Obtain(ctx, std::move(names));
  if (!issued.ok()) co_return issued.error();
  std::shared_ptr<FileStorage> storage = opts_.storage;
  auto shared = std::make_shared<Issued>(std::move(*issued));
  auto work = [storage, name, shared]() -> Result<std::shared_ptr<const CachedCert>> {
    Error err = storage->Store(certKey(name, "key.pem"), shared->KeyPEM);
    if (!err) err = storage->Store(certKey(name, "cert.pem"), shared->CertPEM);
    if (!err) err = storage->Store(certKey(name, "account"), shared->AccountEmail);
    auto p = parse(shared->CertPEM, shared->KeyPEM);
    SecureWipe(shared->KeyPEM);
    if (err) return err;
    return p;
  };
  Result<std::shared_ptr<const CachedCert>> parsed = co_await Blocking(std::move(work));
  if (!parsed.ok()) co_return parsed.error();
  if (opts_.on_event) opts_.on_event("cert_obtained", name, opts_.issuer, renewal);
  co_return parsed;
}

void Cache::put(const std::string& name, std::shared_ptr<const CachedCert> c, bool managed) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    it = entries_.emplace(name, Entry{}).first;
    it->second.lru = lru_.end();
  }
  failed_->Succeeded(name);
  Entry& e = it->second;
  e.cert = std::move(c);
  e.backoff = {};
  e.next_try = {};
  e.managed = e.managed || managed;
  if (e.managed) {
    if (e.lru != lru_.end()) lru_.erase(e.lru);
    e.lru = lru_.end();
    return;
  }
  if (e.lru != lru_.end()) lru_.erase(e.lru);
  lru_.push_front(name);
  e.lru = lru_.begin();
  while (lru_.size() > opts_.capacity) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
}

std::shared_ptr<const CachedCert> Cache::Cached(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return nullptr;
    it = entries_.find("*" + name.substr(dot));
    if (it == entries_.end()) return nullptr;
  }
  if (it->second.lru != lru_.end()) lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.cert;
}

std::chrono::nanoseconds Cache::nextBackoff(std::chrono::nanoseconds last, const Error& err) const {
  return NextBackoff(last, err, opts_.timing.backoff_min, opts_.timing.backoff_max);
}

Error Cache::heldBack(const Failure& f) {
  return Errorf("acme: obtaining {} failed; next try at {}: {}", f.name,
                qv::json::FormatTime(Time(f.next_try)), f.error);
}

std::optional<Failure> Cache::FailureOf(const std::string& name) const { return failed_->Get(name); }

std::vector<Failure> Cache::Failures() const { return failed_->List(); }

bool Cache::Retry(const std::string& name) { return failed_->Retry(name, now()); }

asio::awaitable<Error> Cache::Manage(Context ctx, std::vector<std::string> names) {
  auto self = shared_from_this();
  // Storage first: after a restart every valid certificate is served before
  // any order is placed, whatever the CA answers for the other names.
  // A certificate that is valid but due is served and left to the renewal
  // checks, which keep its backoff; only names without one are ordered here.
  std::vector<std::pair<std::string, bool>> missing;  // name, renewal
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = names[i];
    Result<std::shared_ptr<const CachedCert>> stored = co_await load(name);
    if (stored.ok() && now() < (*stored)->not_after) {
      put(name, *stored, true);
    } else {
      missing.emplace_back(name, stored.ok());
    }
  }
  auto all = std::make_shared<WaitGroup>();
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < missing.size(); ++i) {
    all->Add(1);
    if (i > 0) {
      asio::co_spawn(ex, manageName(ctx, missing[i].first, missing[i].second, nullptr, all),
                     asio::detached);
      continue;
    }
    // The first missing name (the caller puts the default certificate's
    // first) has its first try before the others start theirs.
    auto first = std::make_shared<WaitGroup>();
    first->Add(1);
    asio::co_spawn(ex, manageName(ctx, missing[i].first, missing[i].second, first, all),
                   asio::detached);
    (void)co_await first->Wait(ctx);
  }
  // Each task ends soon after ctx does: its orders and waits run under it.
  Context until_done = Context::Background();
  (void)co_await all->Wait(until_done);
  co_return ctx.Err();
}

asio::awaitable<void> Cache::manageName(Context ctx, std::string name, bool renewal,
                                        std::shared_ptr<WaitGroup> first_try,
                                        std::shared_ptr<WaitGroup> all) {
  auto self = shared_from_this();
  std::chrono::nanoseconds backoff{};
  while (!ctx.Done() && !ctx_.Done()) {
    Result<std::shared_ptr<const CachedCert>> got = co_await obtain(ctx, name, renewal);
    if (got.ok()) {
      put(name, *got, true);
      break;
    }
    if (ctx.Done() || ctx_.Done()) break;
    backoff = nextBackoff(backoff, got.error());
    if (opts_.on_failure) opts_.on_failure(name, got.error(), backoff);
    if (first_try) {
      first_try->Done();
      first_try.reset();
    }
    if (co_await Sleep(ctx, backoff)) break;
  }
  if (first_try) first_try->Done();
  all->Done();
}

asio::awaitable<Result<std::shared_ptr<const CachedCert>>> Cache::Get(Context ctx,
                                                                       std::string name) {
  if (auto c = Cached(name)) co_return c;
  if (!opts_.decide) co_return Errorf("acme: no certificate for {}", name);
  if (Error refused = co_await opts_.decide(ctx, name, DecisionFor::handshake)) co_return refused;
  // A name in its back-off costs neither an order nor a look in storage.
  if (auto held = failed_->Holding(name, now())) co_return heldBack(*held);
  Result<std::shared_ptr<const CachedCert>> stored = co_await load(name);
  if (stored.ok() && now() < (*stored)->not_after) {
    put(name, *stored, false);
    co_return stored;
  }

  std::shared_ptr<Issuance> iss;
  Gate::Holder entry;  // the issuance's, when this call starts it
  {
    std::lock_guard lk(mu_);
    if (running_.Closed()) co_return Error::New("acme: the certificate cache is stopped");
    auto it = issuing_.find(name);
    if (it != issuing_.end()) {
      iss = it->second;
    } else if (auto held = failed_->Holding(name, now())) {
      // An issuance that failed while this handshake looked in storage.
      co_return heldBack(*held);
    } else {
      iss = std::make_shared<Issuance>();
      iss->done.Add(1);
      issuing_[name] = iss;
      // Always entered: Stop shuts the gate under mu_, held here.
      entry = running_.TryEnter();
    }
  }
  if (entry) {
    // The issuance runs apart from the handshake that asked, under the
    // cache's own context and limit, so a client that gives up cuts nothing
    // short. It is a task on this executor that awaits its pools like any
    // other coroutine.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, issue(name, iss, std::move(entry)), asio::detached);
  }
  auto limited = WithTimeout(ctx, opts_.timing.handshake_wait);
  Error waited = co_await iss->done.Wait(limited.first);
  limited.second();
  if (waited) {
    if (Error e = ctx.Err()) co_return e;
    co_return Errorf("acme: the certificate for {} is still being obtained", name);
  }
  co_return iss->result;
}

asio::awaitable<void> Cache::issue(std::string name, std::shared_ptr<Issuance> iss,
                                   Gate::Holder entry) {
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  Result<std::shared_ptr<const CachedCert>> got = Error::New("acme: the certificate cache is stopped");
  Error slot = co_await issuing_slots_->Acquire(ctx_);
  if (slot) {
    got = Wrapf(slot, "acme: waiting to obtain {}", name);
  } else {
    auto limited = WithTimeout(ctx_, opts_.timing.on_demand_limit);
    got = co_await obtain(limited.first, name, false);
    limited.second();
    issuing_slots_->Release();
  }
  if (got.ok()) {
    put(name, *got, false);
  } else if (!ctx_.Done()) {
    // Recorded before the issuance leaves issuing_, so that the handshakes
    // after it find the back-off. A stop is no failure of the name.
    Failure f = failed_->Fail(name, got.error(), now());
    if (opts_.on_failure) opts_.on_failure(name, got.error(), f.wait);
  }
  {
    std::lock_guard lk(mu_);
    issuing_.erase(name);
  }
  iss->result = got;
  iss->done.Done();
  held.Release();
}

void Cache::Start(asio::any_io_executor ex) {
  Gate::Holder entry;
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    entry = running_.TryEnter();
    if (!entry) return;
    started_ = true;
  }
  asio::co_spawn(ex, renewLoop(std::move(entry)), asio::detached);
}

asio::awaitable<void> Cache::renewLoop(Gate::Holder entry) {
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  for (;;) {
    if (Error e = co_await Sleep(ctx_, opts_.timing.renew_check)) break;
    co_await renewDue();
  }
}

asio::awaitable<void> Cache::renewDue() {
  std::vector<std::pair<std::string, bool>> todo;
  {
    std::lock_guard lk(mu_);
    for (auto& [name, e] : entries_) {
      if (due(*e.cert) && now() >= e.next_try) todo.emplace_back(name, e.managed);
    }
  }
  for (size_t i = 0; i < todo.size(); ++i) {
    std::string name = todo[i].first;
    bool managed = todo[i].second;
    if (ctx_.Done()) co_return;
    if (!managed && opts_.decide) {
      // Only a definite refusal drops the name: it is obtained again only
      // when a handshake asks and the decision approves it. A decision that
      // could not be made (the look-up limit, a failed look-up) keeps the
      // certificate served and is asked again at the next check.
      Error refused = co_await opts_.decide(ctx_, name, DecisionFor::renewal);
      if (refused && Is(refused, ErrRefused)) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(name);
        if (it != entries_.end()) {
          if (it->second.lru != lru_.end()) lru_.erase(it->second.lru);
          entries_.erase(it);
        }
        continue;
      }
      if (refused) continue;
    }
    Result<std::shared_ptr<const CachedCert>> got = co_await obtain(ctx_, name, true);
    if (got.ok()) {
      put(name, *got, managed);
      continue;
    }
    std::chrono::nanoseconds wait{};
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(name);
      if (it == entries_.end()) continue;
      Entry& e = it->second;
      e.backoff = wait = nextBackoff(e.backoff, got.error());
      e.next_try = now() + std::chrono::duration_cast<Clock::duration>(e.backoff);
    }
    if (managed && opts_.on_failure) opts_.on_failure(name, got.error(), wait);
  }
}

asio::awaitable<bool> Cache::Stop(Context ctx) {
  {
    std::lock_guard lk(mu_);
    (void)running_.Shut();
  }
  cancel_();
  Error e = co_await running_.Close(ctx);
  co_return !e;
}

bool Cache::StopBlocking(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    (void)running_.Shut();
  }
  cancel_();
  return !running_.CloseBlocking(ctx);
}

std::size_t Cache::OnDemandCount() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

}  // namespace qv::platform::acme
