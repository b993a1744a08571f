#include "internal/platform/acme/cache.h"
#include "internal/platform/memory/wipe.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace qv::platform::acme {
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
  if (!opts.now) opts.now = [] { return Clock::now(); };
  auto c = std::shared_ptr<Cache>(new Cache(std::move(opts)));
  std::tie(c->ctx_, c->cancel_) = WithCancel(Context::Background());
  return c;
}

Cache::~Cache() { cancel_(); }

Clock::time_point Cache::now() const { return opts_.now(); }

bool Cache::due(const CachedCert& c) const {
  auto life = c.not_after - c.not_before;
  return now() >= c.not_before + life * 2 / 3;
}

Result<std::shared_ptr<const CachedCert>> Cache::load(std::string_view name) const {
  auto cert = opts_.storage->Load(certKey(name, "cert.pem"));
  if (!cert.ok()) return cert.error();
  auto key = opts_.storage->Load(certKey(name, "key.pem"));
  if (!key.ok()) return key.error();
  return parse(std::move(*cert), std::move(*key));
}

Result<std::shared_ptr<const CachedCert>> Cache::obtain(const Context& ctx,
                                                        const std::string& name, bool renewal) {
  // The lock keeps a second process on this storage from ordering the same
  // name; whoever comes second finds the first one's certificate.
  QV_RETURN_IF_ERROR(opts_.storage->Lock(ctx, name));
  struct Unlock {
    FileStorage& s;
    const std::string& n;
    ~Unlock() { s.Unlock(n); }
  } unlock{*opts_.storage, name};
  if (auto stored = load(name); stored.ok() && !due(**stored) && now() < (*stored)->not_after) {
    return *stored;
  }
  auto issued = opts_.client->Obtain(ctx, {name});
  if (!issued.ok()) return issued.error();
  Error err = opts_.storage->Store(certKey(name, "key.pem"), issued->KeyPEM);
  if (!err) err = opts_.storage->Store(certKey(name, "cert.pem"), issued->CertPEM);
  if (!err) err = opts_.storage->Store(certKey(name, "account"), issued->AccountEmail);
  auto parsed = parse(issued->CertPEM, std::move(issued->KeyPEM));
  SecureWipe(issued->KeyPEM);
  QV_RETURN_IF_ERROR(err);
  if (!parsed.ok()) return parsed.error();
  if (opts_.on_event) opts_.on_event("cert_obtained", name, opts_.issuer, renewal);
  return parsed;
}

void Cache::put(const std::string& name, std::shared_ptr<const CachedCert> c, bool managed) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    it = entries_.emplace(name, Entry{}).first;
    it->second.lru = lru_.end();
  }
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

std::shared_ptr<const CachedCert> Cache::find(const std::string& name) {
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

Error Cache::Manage(const Context& ctx, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto stored = load(name);
    if (stored.ok() && !due(**stored)) {
      put(name, *stored, true);
      continue;
    }
    auto got = obtain(ctx, name, stored.ok());
    if (!got.ok()) return Wrapf(got.error(), "acme: obtaining {}", name);
    put(name, *got, true);
  }
  return {};
}

Result<std::shared_ptr<const CachedCert>> Cache::Get(const Context& ctx, std::string_view host) {
  std::string name(host);
  if (auto c = find(name)) return c;
  if (!opts_.decide) return Errorf("acme: no certificate for {}", name);
  QV_RETURN_IF_ERROR(opts_.decide(ctx, name));
  if (auto stored = load(name); stored.ok() && now() < (*stored)->not_after) {
    put(name, *stored, false);
    return *stored;
  }

  std::shared_future<Result<std::shared_ptr<const CachedCert>>> fut;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Error::New("acme: the certificate cache is stopped");
    auto it = issuing_.find(name);
    if (it != issuing_.end()) {
      fut = it->second;
    } else {
      // The issuance runs apart from the handshake that asked, under the
      // cache's own context and limit, so a client that gives up cuts nothing short.
      auto promise = std::make_shared<std::promise<Result<std::shared_ptr<const CachedCert>>>>();
      fut = promise->get_future().share();
      issuing_[name] = fut;
      ++running_;
      std::thread([self = shared_from_this(), name, promise] {
        {
          std::unique_lock lk(self->mu_);
          self->cv_.wait(lk, [&] {
            return self->issuing_slots_ < self->opts_.max_issuing || self->stopping_;
          });
          ++self->issuing_slots_;
        }
        auto [ctx, cancel] = WithTimeout(self->ctx_, self->opts_.timing.on_demand_limit);
        auto got = self->obtain(ctx, name, false);
        cancel();
        if (got.ok()) self->put(name, *got, false);
        {
          std::lock_guard lk(self->mu_);
          self->issuing_.erase(name);
          --self->issuing_slots_;
        }
        promise->set_value(got);
        std::lock_guard lk(self->mu_);
        --self->running_;
        self->cv_.notify_all();
      }).detach();
    }
  }
  auto until = std::chrono::steady_clock::now() + opts_.timing.handshake_wait;
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (Error e = ctx.Err()) return e;
    if (std::chrono::steady_clock::now() >= until) {
      return Errorf("acme: the certificate for {} is still being obtained", name);
    }
  }
  return fut.get();
}

void Cache::Start() {
  std::lock_guard lk(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  ++running_;
  std::thread([self = shared_from_this()] { self->renewLoop(); }).detach();
}

void Cache::renewLoop() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, opts_.timing.renew_check, [&] { return stopping_; });
      if (stopping_) break;
    }
    renewDue();
  }
  std::lock_guard lk(mu_);
  --running_;
  cv_.notify_all();
}

void Cache::renewDue() {
  std::vector<std::pair<std::string, bool>> todo;
  {
    std::lock_guard lk(mu_);
    for (auto& [name, e] : entries_) {
      if (due(*e.cert) && now() >= e.next_try) todo.emplace_back(name, e.managed);
    }
  }
  for (const auto& [name, managed] : todo) {
    if (ctx_.Done()) return;
    if (!managed && opts_.decide && opts_.decide(ctx_, name)) {
      std::lock_guard lk(mu_);
      auto it = entries_.find(name);
      if (it != entries_.end()) {
        if (it->second.lru != lru_.end()) lru_.erase(it->second.lru);
        entries_.erase(it);
      }
      continue;
    }
    auto got = obtain(ctx_, name, true);
    if (got.ok()) {
      put(name, *got, managed);
      continue;
    }
    std::lock_guard lk(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    e.backoff = e.backoff.count() == 0 ? opts_.timing.backoff_min
                                       : std::min(e.backoff * 2, opts_.timing.backoff_max);
    e.next_try = now() + std::chrono::duration_cast<Clock::duration>(e.backoff);
  }
}

bool Cache::Stop(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cancel_();
  cv_.notify_all();
  std::unique_lock lk(mu_);
  while (running_ > 0) {
    if (ctx.Done()) return false;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  return true;
}

std::size_t Cache::OnDemandCount() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

}  // namespace qv::platform::acme
