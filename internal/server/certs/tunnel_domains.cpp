/*
 * Keeps certificates for tunnel domains, each covering D and *.D, and picks the one to serve for a
 * host name. A managed domain gets its own coroutine, which loads what is on disk, obtains a
 * replacement when one is due, stores it and sleeps until the next check. Renewal and revocation
 * requests share a per-domain semaphore with that coroutine, so attempts never overlap. Manually
 * installed certificates live in a separate map and are used when no managed one is available.
 * Closing shuts the task gate first, then cancels the contexts and waits for the coroutines to
 * leave.
 */
#include "internal/server/certs/tunnel_domains.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/hosts.h"
#include "internal/server/certs/manager.h"
#include "internal/server/netguard/netguard.h"

namespace qv::certs {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Error ErrNoCertificate = Error::New("certs: no certificate for this domain");
const Error ErrACMEDisabled =
    Error::New("certs: ACME is not enabled on the control server (tls.mode acme)");
const Error ErrNotManaged = Error::New("certs: the domain is not managed");

namespace {

// "%w: %s": the sentinel's text first, still testable.
Error withDetail(const Error& sentinel, std::string_view detail) {
  return Error::WithCauses(fmt::format("{}: {}", sentinel.Message(), detail), {sentinel});
}

// The stored record of a domain's current ACME certificate.
struct storedDomain {
  std::string CertPEM;
  std::string KeyPEM;
  bool Revoked = false;
  Time ObtainedAt{};
};
QV_JSON_FIELDS(storedDomain, QV_FIELD(CertPEM, "cert_pem"), QV_FIELD(KeyPEM, "key_pem"),
               QV_FIELD_OMITEMPTY(Revoked, "revoked"), QV_FIELD(ObtainedAt, "obtained_at"))

std::string domainKey(const std::string& d) {
  return platform::acme::FileStorage::Key({"quorvane", "domains", d, "current.json"});
}
std::string archivePrefix(const std::string& d) {
  return platform::acme::FileStorage::Key({"quorvane", "domains", d, "archive"});
}
std::string archiveKey(const std::string& d, const std::string& serial) {
  return archivePrefix(d) + "/" + platform::acme::FileStorage::SafePart(serial + ".pem");
}

// The chain must be leaf first, since its front element becomes the leaf whose dates drive
// renewal. An empty chain is an error, so a domainCert made here has a leaf.
Result<domainCert> newDomainCert(parsedBundle p) {
  domainCert c;
  c.bundle = std::move(p.bundle);
  c.cert = std::move(p.cert);
  if (p.chain.empty()) return Error::New("certs: empty chain");
  c.leaf = p.chain.front();
  return c;
}

// Null or unreadable input gives a zero Time. The fields are in UTC, hence timegm; mktime would
// shift the result by the machine's time zone.
Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return Time(std::chrono::seconds(timegm(&tm)));
}

std::string rfc3339(Time t) { return json::FormatTime(t); }

struct linkedCtx {
  Context ctx;
  CancelFunc cancel;
  Registration reg;
  linkedCtx() = default;
  linkedCtx(const linkedCtx&) = delete;
  // The registration on the second context is dropped before cancel runs, so that context no
  // longer holds a callback into a link that is going away. Cancelling then releases the child
  // context, even when neither parent has ended.
  ~linkedCtx() {
    reg = Registration();
    cancel();
  }
};
// A child of a that also ends when b ends, limited to `limit` when positive.
std::unique_ptr<linkedCtx> link(const Context& a, const Context& b,
                                std::chrono::nanoseconds limit = {}) {
  auto l = std::make_unique<linkedCtx>();
  auto p = limit > 0ns ? WithTimeout(a, limit) : WithCancel(a);
  l->ctx = p.first;
  l->cancel = p.second;
  // The callback holds its own copy of the cancel function and not a pointer to the link, so it
  // does not depend on the link's address or lifetime.
  l->reg = b.OnDone([c = p.second] { c(); });
  return l;
}

}  // namespace

// Renewal falls due when a third of the lifetime is left: a 90-day certificate is renewed from day
// 60 and a 6-day one from day 4. An empty or reversed span returns its end. Two unreadable dates
// arrive here as zero times, which makes the certificate due at once.
Time renewalTime(Time not_before, Time not_after) {
  if (not_after <= not_before) return not_after;
  auto life = std::chrono::duration_cast<std::chrono::nanoseconds>(not_after - not_before);
  return not_after - std::chrono::duration_cast<Time::duration>(life / 3);
}

// n is the number of failures before the current one, so the first failure takes Backoff[0]. Past
// the end the last step repeats: with three steps, n = 0 gives the first and n = 7 the third.
// Negative values count as 0, and an empty table means one minute.
std::chrono::nanoseconds backoffFor(const DomainTiming& t, int n) {
  if (t.Backoff.empty()) return 1min;
  size_t i = std::min<size_t>(static_cast<size_t>(std::max(n, 0)), t.Backoff.size() - 1);
  return t.Backoff[i];
}

// Makes a fresh P-256 key and a signed request for D and *.D. The key leaves as PEM and the
// request as DER; the caller is responsible for wiping the key text.
Result<keyAndRequest> newKeyAndRequest(std::string_view domain) {
  keyAndRequest out;
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) return Error::New("generating key: EC key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
    if (!b || PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
      return Error::New("encoding key: PKCS #8 encoding failed");
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    out.key_pem.assign(data, static_cast<size_t>(n));
    // The BIO's buffer holds a second copy of the private key, so it is overwritten before the BIO
    // is freed.
    SecureWipe(data, static_cast<size_t>(n));
  }
  std::string d(domain);
  out.req.names = {d, "*." + d};
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  bool ok = req && X509_REQ_set_version(req.get(), 0) == 1 &&
            X509_REQ_set_pubkey(req.get(), key.get()) == 1;
  if (ok) {
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> sans(sk_GENERAL_NAME_new_null(),
                                                                        GENERAL_NAMES_free);
    for (const auto& n : out.req.names) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
      // Ownership moves inward here: the name takes the string and the list takes the name, so
      // freeing the list at the end of the block frees them all.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(sans.get(), g);
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get());
    // The extensions have to be in the request before it is signed, and the && chain stops at the
    // first step that fails. The list is freed on either outcome, as the request keeps its own
    // encoding of it.
    ok = ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0 &&
         X509_REQ_add_extensions(req.get(), exts) == 1 &&
         X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  if (!ok) return Error::New("creating CSR: signing the request failed");
  // The first call only measures the encoding, so the buffer can be sized before the second call
  // writes it. That call advances p, which is why reading back starts from a new pointer.
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return Error::New("creating CSR: encoding failed");
  out.req.der.resize(static_cast<size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.req.der.data());
  i2d_X509_REQ(req.get(), &p);
  const auto* q = reinterpret_cast<const unsigned char*>(out.req.der.data());
  X509_REQ* back = d2i_X509_REQ(nullptr, &q, n);
  if (back == nullptr) return Error::New("parsing CSR: the request does not read back");
  X509_REQ_free(back);
  return out;
}

// ---- the per-domain record ----

struct managedDomain {
  std::string name;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<asio::steady_timer> timer;  // touched on its executor only
  bool pending = false;                       // a nudge arrived (executor only)
  Semaphore issueMu{1};                       // held for a whole attempt

  std::mutex mu;  // the fields below; never held across a call
  std::string token;
  std::shared_ptr<const domainCert> current;
  int failures = 0;
  Time retryAt{};
  bool force = false;
  // Counts certificates obtained in this process. RenewDomain compares it before and after waiting
  // to see whether another attempt has already done the work.
  int64_t issued = 0;
  bool unstored = false;  // current was obtained but not stored yet
  Time unstoredLogged{};
};

// ctx_ is the parent of every managed domain's context, so one cancel_ call stops them all. A null
// clock falls back to the system clock.
domainState::domainState(domainEnv env, std::shared_ptr<DomainIssuer> issuer)
    : env_(std::move(env)), issuer_(std::move(issuer)) {
  if (env_.clock == nullptr) env_.clock = &SystemClock();
  auto c = WithCancel(Context::Background());
  ctx_ = c.first;
  cancel_ = c.second;
}

domainState::~domainState() { cancel_(); }

void domainState::OnEvent(std::function<void(const CertEvent&)> fn) {
  if (!fn) return;
  std::unique_lock lk(evMu_);
  events_.push_back(std::move(fn));
}

// Callbacks run on a copy of the list, outside the lock. One that calls OnEvent would otherwise
// wait for an exclusive lock while this thread still holds the shared one.
void domainState::emit(const CertEvent& ev) {
  std::vector<std::function<void(const CertEvent&)>> fns;
  {
    std::shared_lock lk(evMu_);
    fns = events_;
  }
  for (const auto& f : fns) f(ev);
}

std::shared_ptr<managedDomain> domainState::find(const std::string& domain) const {
  std::shared_lock lk(mu_);
  auto it = managed_.find(domain);
  return it == managed_.end() ? nullptr : it->second;
}

// Cancelling the timer wakes a sleeping coroutine, but does nothing when no wait is in progress.
// The pending flag covers that case, so a change made during a pass still leads to another pass.
// Posting keeps both on the timer's executor.
void domainState::nudge(const std::shared_ptr<managedDomain>& md) {
  asio::post(md->timer->get_executor(), [md] {
    md->pending = true;
    md->timer->cancel();
  });
}

// Starts maintenance, or updates the token of a domain already managed. It returns once the
// coroutine is launched, so success does not mean that a certificate exists yet; failures to
// obtain one show up in the log and as events.
Error domainState::ManageDomain(const Context& ctx, std::string_view domain,
                                std::string_view token) {
  if (!acmeEnabled()) return ErrACMEDisabled;
  if (!env_.executor) return Error::New("certs: no executor for tunnel-domain maintenance");
  auto d = normalizeDomain(domain);
  if (!d.ok()) return d.error();
  std::string tok(TrimSpace(token));
  if (tok.empty()) {
    return Error::New("certs: a Cloudflare API token is required to manage " + *d);
  }
  {
    std::shared_lock lk(mu_);
    if (tasks_.Closed()) return Error::New("certs: manager is closed");
  }
  if (auto md = find(*d)) {
    bool changed;
    {
      std::lock_guard lk(md->mu);
      // Only a different token clears the back-off, since the earlier failures may have been due
      // to the old one. Repeating the call with the same token changes nothing and wakes nobody. A
      // new token does not force a renewal of a certificate that is not yet due.
      changed = md->token != tok;
      md->token = tok;
      if (changed) {
        md->failures = 0;
        md->retryAt = Time{};
      }
    }
    if (changed) nudge(md);
    return {};
  }
  (void)ctx;  // the stored certificate is a local file read
  std::shared_ptr<const domainCert> loaded;
  auto stored = loadStoredDomain(*d);
  // An absent record is normal and passes silently. A damaged or unreadable one is only logged,
  // and loaded stays null, so the first maintenance pass obtains a new certificate.
  if (stored.ok()) {
    loaded = std::make_shared<const domainCert>(std::move(*stored));
  } else if (!Is(stored.error(), ErrNoCertificate)) {
    env_.log.Warn("stored tunnel-domain certificate is unusable; obtaining a new one",
                  {{"domain", *d}, {"error", stored.error()}});
  }
  auto md = std::make_shared<managedDomain>();
  md->name = *d;
  auto c = WithCancel(ctx_);
  md->ctx = c.first;
  md->cancel = c.second;
  md->timer = std::make_shared<asio::steady_timer>(env_.executor);
  md->token = tok;
  md->current = loaded;
  Gate::Holder entry;
  {
    std::unique_lock lk(mu_);
    // Entering the gate and adding to the map happen under the same lock that close holds while
    // shutting the gate. Either the entry comes first and close waits for this coroutine, or it is
    // refused and nothing is added.
    entry = tasks_.TryEnter();
    if (!entry) {
      lk.unlock();
      md->cancel();
      return Error::New("certs: manager is closed");
    }
    // The earlier lookup released the lock while the file was read, so another caller may have
    // added the domain meanwhile. The record in the map wins, and this one is cancelled before any
    // coroutine uses it.
    auto it = managed_.find(*d);
    if (it != managed_.end()) {
      auto other = it->second;
      lk.unlock();
      md->cancel();
      std::lock_guard l2(other->mu);
      other->token = tok;
      return {};
    }
    managed_[*d] = md;
  }
  if (loaded) {
    env_.log.Info("loaded tunnel-domain certificate",
                  {{"domain", *d},
                   {"serial", loaded->bundle.Serial},
                   {"not_after", rfc3339(loaded->bundle.NotAfter)}});
  }
  asio::co_spawn(env_.executor, maintain(md, std::move(entry)), asio::detached);
  return {};
}

void domainState::UnmanageDomain(std::string_view domain) {
  auto d = normalizeDomain(domain);
  if (!d.ok()) return;
  std::shared_ptr<managedDomain> md;
  {
    std::unique_lock lk(mu_);
    auto it = managed_.find(*d);
    if (it == managed_.end()) return;
    md = it->second;
    managed_.erase(it);
  }
  // Cancelling happens after the map lock is released, because it runs the registered callbacks.
  // The coroutine then ends by itself, and the stored files stay on disk.
  md->cancel();
  env_.log.Info("stopped managing tunnel-domain certificate", {{"domain", *d}});
}

std::vector<std::string> domainState::ManagedDomains() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : managed_) out.push_back(k);
  return out;  // the map keeps them sorted
}

// Runs one pass after another until the domain's context ends. Holding self keeps the state object
// alive across suspensions, and the gate holder tells close that work is still in progress.
asio::awaitable<void> domainState::maintain(std::shared_ptr<managedDomain> md, Gate::Holder entry) {
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  // The end of the context does not interrupt a timer wait by itself, so this callback cancels the
  // timer. Without it, closing would have to sit out the current sleep.
  Registration reg = md->ctx.OnDone([md] {
    asio::post(md->timer->get_executor(), [md] { md->timer->cancel(); });
  });
  while (!md->ctx.Done()) {
    std::chrono::nanoseconds sleep = co_await maintainOnce(md);
    if (md->ctx.Done()) break;
    // A nudge that arrived during the pass found no wait to cancel, so the sleep is skipped and
    // the state is read again.
    if (md->pending) {
      md->pending = false;
      continue;
    }
    // The 1 ms floor keeps a zero or negative delay from turning the loop into a busy spin.
    // as_tuple makes a cancelled wait return its error code instead of throwing, so waking early
    // is an ordinary return.
    md->timer->expires_after(std::max(sleep, std::chrono::nanoseconds(1ms)));
    co_await md->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    md->pending = false;
  }
  reg = Registration();
  held.Release();
}

// One pass: retry a failed store, decide whether a certificate is due, respect the back-off, then
// attempt. The result is how long to sleep. Decisions use a snapshot taken under mu, as the lock
// cannot be held across a co_await.
asio::awaitable<std::chrono::nanoseconds> domainState::maintainOnce(
    std::shared_ptr<managedDomain> md) {
  const Time t = now();
  std::shared_ptr<const domainCert> current;
  Time retry_at;
  bool force, unstored;
  {
    std::lock_guard lk(md->mu);
    current = md->current;
    retry_at = md->retryAt;
    force = md->force;
    unstored = md->unstored;
  }
  std::chrono::nanoseconds cap = env_.timing.LongestSleep;
  if (unstored && current) {
    // Lost at the next start if not stored: the CA's duplicate limit then
    // bites. Store it before anything else.
    std::function<Error()> again = [this, md, current] { return storeDomain(md->name, *current); };
    Error err = co_await Blocking(std::move(again));
    std::lock_guard lk(md->mu);
    if (!err) {
      // A renewal may have replaced the certificate while the old one was being written. The flag
      // is cleared only if the stored one is still current; otherwise it describes the newer
      // certificate.
      if (md->current == current) md->unstored = false;
    } else {
      // While storing keeps failing the sleep is shortened to StoreRetry at most, and the error is
      // logged no more than once an hour.
      cap = std::min(cap, env_.timing.StoreRetry);
      if (md->unstoredLogged == Time{} || t - md->unstoredLogged >= 1h) {
        md->unstoredLogged = t;
        env_.log.Error("storing tunnel-domain certificate failed; serving it from memory",
                       {{"domain", md->name}, {"error", err}});
      }
    }
  }
  // A missing or revoked certificate, or a set force flag, skips the date check but not the
  // back-off below. Otherwise the wait is the time to renewal, limited by the cap: ten days left
  // under a one-hour cap gives one hour.
  bool due = force || !current || current->revoked;
  if (!due) {
    Time renew = renewalTime(asn1Time(X509_get0_notBefore(current->leaf.get())),
                             asn1Time(X509_get0_notAfter(current->leaf.get())));
    if (t < renew) {
      co_return std::min<std::chrono::nanoseconds>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(renew - t), cap);
    }
  }
  if (t < retry_at) {
    // Capped like any sleep: a wake-up that finds the back-off still running
    // sleeps again, so the cap changes nothing but lets the clock be seen.
    co_return std::min<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(retry_at - t), cap);
  }
  Error err = co_await issueDomain(md->ctx, md, std::nullopt);
  // After an attempt the next pass follows shortly, whatever the outcome. It then works out the
  // long sleep from the new certificate's dates, or from retryAt after a failure.
  if (!err) co_return env_.timing.Pause;
  co_return md->ctx.Done() ? env_.timing.LongestSleep : env_.timing.Pause;
}

// Makes one attempt and records its outcome; maintenance and RenewDomain both come through here. A
// given expected count allows the attempt to be skipped when someone else has just succeeded,
// while nullopt turns that check off.
asio::awaitable<Error> domainState::issueDomain(Context ctx, std::shared_ptr<managedDomain> md,
                                                std::optional<int64_t> expected) {
  auto self = shared_from_this();
  // Waiting for the semaphore ends if either the caller gives up or the domain is unmanaged.
  auto waitCtx = link(ctx, md->ctx);
  if (Error err = co_await md->issueMu.Acquire(waitCtx->ctx)) {
    co_return Wrapf(ErrCanceled, "certs: obtaining certificate for {}", md->name);
  }
  struct releaser {
    managedDomain* m;
    ~releaser() { m->issueMu.Release(); }
  } held{md.get()};
  if (expected) {
    std::lock_guard lk(md->mu);
    // Example: a caller reads issued = 3 and waits behind a running attempt, which raises it to 4.
    // The caller then returns success without a second order to the CA, unless that certificate
    // has been revoked since.
    if (md->issued != *expected && md->current && !md->current->revoked) co_return Error{};
  }
  // The time limit starts only once the semaphore is held, so time spent queueing is not taken
  // from the attempt. The token is read here for a similar reason: one changed during the wait is
  // used.
  auto attempt = link(ctx, md->ctx, env_.timing.IssueLimit);
  std::string token;
  {
    std::lock_guard lk(md->mu);
    token = md->token;
  }
  Context actx = attempt->ctx;
  std::string name = md->name;
  Result<domainCert> got = co_await obtain(actx, name, token);
  if (!got.ok()) {
    // Ending on request is not a failure and leaves the back-off untouched. Running into
    // IssueLimit ends only the attempt's own context, so it is counted below like any other error.
    if (md->ctx.Done() || ctx.Done()) {
      co_return Wrapf(ErrCanceled, "certs: obtaining certificate for {}", md->name);
    }
    int attempts;
    std::string serving;
    {
      std::lock_guard lk(md->mu);
      if (md->current) serving = md->current->bundle.Serial;
      // The back-off uses the count from before the increment and the log the one after it: the
      // first failure waits Backoff[0] and is reported as attempt 1.
      int n = md->failures;
      md->failures++;
      attempts = md->failures;
      md->retryAt = now() + std::chrono::duration_cast<Time::duration>(backoffFor(env_.timing, n));
    }
    env_.log.Warn("obtaining tunnel-domain certificate failed",
                  {{"domain", md->name}, {"attempt", attempts}, {"error", got.error()}});
    emit(CertEvent{md->name, "failed", got.error(), serving});
    co_return Wrapf(got.error(), "certs: obtaining certificate for {}", md->name);
  }
  auto cert = std::make_shared<const domainCert>(std::move(*got));
  std::function<Error()> put = [this, name, cert] { return storeDomain(name, *cert); };
  Error stored = co_await Blocking(std::move(put));
  {
    std::lock_guard lk(md->mu);
    // The new certificate becomes current even if storing it failed. In that case unstored makes
    // later maintenance passes try the write again, without asking the CA for another certificate.
    md->current = cert;
    md->issued++;
    md->failures = 0;
    md->retryAt = Time{};
    md->force = false;
    md->unstored = static_cast<bool>(stored);
    if (stored) md->unstoredLogged = now();
  }
  // Said once the certificate is in memory, so that it is served from there.
  if (stored) {
    env_.log.Error("storing tunnel-domain certificate failed; serving it from memory",
                   {{"domain", md->name}, {"error", stored}});
  }
  env_.log.Info("tunnel-domain certificate obtained",
                {{"domain", md->name},
                 {"serial", cert->bundle.Serial},
                 {"issuer", cert->bundle.Issuer},
                 {"not_after", rfc3339(cert->bundle.NotAfter)}});
  // Events are sent with mu released but issueMu still held. A callback can therefore read the new
  // certificate through Bundle, and sees it before another attempt can replace it.
  emit(CertEvent{md->name, "obtained", Error{}, cert->bundle.Serial});
  co_return Error{};
}

// Takes an attempt from a new key to a parsed certificate, without touching the domain's record.
// Both key texts are wiped on every way out.
asio::awaitable<Result<domainCert>> domainState::obtain(Context ctx, std::string domain,
                                                        std::string token) {
  auto self = shared_from_this();
  auto kr = newKeyAndRequest(domain);
  if (!kr.ok()) co_return kr.error();
  WipeOnExit w(kr->key_pem);
  auto issued = co_await issuer_->Issue(ctx, domain, std::move(token), kr->req);
  if (!issued.ok()) co_return issued.error();
  WipeOnExit w2(issued->key_pem);
  // An issuer may create its own key, and then the chain belongs to that one. The key made here is
  // used only when the issuer returns none.
  const std::string& key = issued->key_pem.empty() ? kr->key_pem : issued->key_pem;
  auto p = parseBundle(domain, issued->chain_pem, key);
  if (!p.ok()) co_return Wrap(p.error(), "the CA returned an unusable certificate");
  co_return newDomainCert(std::move(*p));
}

Error domainState::storeDomain(const std::string& domain, const domainCert& c) {
  if (!env_.storage) return Error::New("certs: no storage");
  storedDomain rec{c.bundle.CertPEM, c.bundle.KeyPEM, false, now()};
  auto text = json::Marshal(rec);
  SecureWipe(rec.KeyPEM.data(), rec.KeyPEM.size());
  if (!text.ok()) return text.error();
  WipeOnExit w(*text);
  // The archive copy, certificate only and no key, is written before the current record. If the
  // second write fails, the certificate can still be found by its serial for revocation.
  if (Error err = env_.storage->Store(archiveKey(domain, c.bundle.Serial), c.bundle.CertPEM)) {
    return Wrap(err, "archiving certificate");
  }
  if (Error err = env_.storage->Store(domainKey(domain), *text)) {
    return Wrap(err, "storing certificate");
  }
  pruneArchive(domain);
  return {};
}

// Deletes archived certificates that have expired or do not parse, then limits the rest to 20. It
// is best effort: a directory error ends it, and failed deletions are ignored, so storing a
// certificate does not fail because of it.
void domainState::pruneArchive(const std::string& domain) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(env_.storage->root()) / archivePrefix(domain);
  std::vector<std::pair<std::string, Time>> entries;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!it->is_regular_file(ec)) continue;
    std::string key = archivePrefix(domain) + "/" + it->path().filename().string();
    auto text = env_.storage->Load(key);
    if (!text.ok()) continue;
    auto chain = parseChain(*text);
    Time na = chain.ok() && !chain->empty() ? asn1Time(X509_get0_notAfter(chain->front().get()))
                                            : Time{};
    if (!chain.ok() || chain->empty() || na < now()) {
      (void)env_.storage->Delete(key);
      continue;
    }
    entries.emplace_back(key, na);
  }
  constexpr size_t kKeep = 20;
  if (entries.size() <= kKeep) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  // Entries are sorted by expiry, earliest first, so the ones closest to expiring go. With 23
  // left, the first 3 are deleted. The size check above keeps the subtraction from wrapping below
  // zero.
  for (size_t i = 0; i < entries.size() - kKeep; ++i) (void)env_.storage->Delete(entries[i].first);
}

// ErrNoCertificate means only that there is no storage or no record. Reading, decoding and parsing
// problems keep their own errors, so callers can tell an absent certificate from a damaged one.
Result<domainCert> domainState::loadStoredDomain(const std::string& domain) const {
  if (!env_.storage) return ErrNoCertificate;
  auto text = env_.storage->Load(domainKey(domain));
  if (!text.ok()) {
    if (Is(text.error(), platform::acme::ErrNotExist)) return ErrNoCertificate;
    return Wrapf(text.error(), "certs: loading certificate of {}", domain);
  }
  storedDomain rec;
  Error err = json::Unmarshal(*text, rec);
  SecureWipe(text->data(), text->size());
  if (err) return Wrapf(err, "certs: decoding stored certificate of {}", domain);
  auto p = parseBundle(domain, rec.CertPEM, rec.KeyPEM);
  SecureWipe(rec.KeyPEM.data(), rec.KeyPEM.size());
  if (!p.ok()) return Wrapf(p.error(), "certs: stored certificate of {}", domain);
  auto c = newDomainCert(std::move(*p));
  if (c.ok()) {
    // The PEM text says nothing about revocation, so the flag is carried over from the record.
    // This is what makes a certificate revoked before a restart due for replacement at once.
    c->revoked = rec.Revoked;
    c->bundle.Revoked = rec.Revoked;
  }
  return c;
}

void domainState::markStoredRevoked(const std::string& domain, const std::string& serial) {
  auto text = env_.storage->Load(domainKey(domain));
  if (!text.ok()) return;
  storedDomain rec;
  if (json::Unmarshal(*text, rec)) return;
  auto chain = parseChain(rec.CertPEM);
  // The record may already hold a newer certificate than the one revoked. Comparing the leaf's
  // serial keeps the flag off the replacement.
  if (!chain.ok() || chain->empty() || CertSerial(chain->front().get()) != serial) return;
  rec.Revoked = true;
  auto out = json::Marshal(rec);
  SecureWipe(rec.KeyPEM.data(), rec.KeyPEM.size());
  SecureWipe(text->data(), text->size());
  Error err = out.ok() ? env_.storage->Store(domainKey(domain), *out) : out.error();
  if (out.ok()) SecureWipe(out->data(), out->size());
  if (err) {
    env_.log.Warn("could not mark stored certificate as revoked",
                  {{"domain", domain}, {"error", err}});
  }
}

asio::awaitable<Error> domainState::RenewDomain(Context ctx, std::string domain) {
  auto self = shared_from_this();
  if (!acmeEnabled()) co_return ErrACMEDisabled;
  auto d = normalizeDomain(domain);
  if (!d.ok()) co_return d.error();
  auto md = find(*d);
  if (!md) co_return withDetail(ErrNotManaged, *d);
  int64_t issued;
  {
    std::lock_guard lk(md->mu);
    // Read before queueing for the semaphore, so that a certificate obtained during the wait is
    // recognised and several simultaneous requests lead to a single order.
    issued = md->issued;
  }
  co_return co_await issueDomain(std::move(ctx), md, issued);
}

// Works for unmanaged domains too, using the archive or the stored record. For a managed domain it
// holds issueMu throughout, so no renewal can swap the certificate between the lookup and the
// marking.
asio::awaitable<Error> domainState::RevokeDomain(Context ctx, std::string domain,
                                                 std::string serial, int reason) {
  auto self = shared_from_this();
  if (!acmeEnabled()) co_return ErrACMEDisabled;
  auto dn = normalizeDomain(domain);
  if (!dn.ok()) co_return dn.error();
  const std::string d = *dn;
  static const int kReasons[] = {0, 1, 3, 4, 5, 9, 10};
  // Codes outside this list, such as 2 or 6, are refused before the CA is contacted.
  if (std::find(std::begin(kReasons), std::end(kReasons), reason) == std::end(kReasons)) {
    co_return Errorf("certs: unsupported revocation reason {}", reason);
  }
  std::string s = ToLowerASCII(TrimSpace(serial));
  if (s.empty()) co_return withDetail(ErrNoCertificate, "no serial given for " + d);
  auto md = find(d);
  bool holding = false;
  if (md) {
    if (Error err = co_await md->issueMu.Acquire(ctx)) co_return err;
    holding = true;
  }
  struct releaser {
    managedDomain* m;
    ~releaser() {
      if (m) m->issueMu.Release();
    }
  } held{holding ? md.get() : nullptr};
  std::string pem;
  bool isCurrent = false;
  if (md) {
    std::lock_guard lk(md->mu);
    if (md->current && md->current->bundle.Serial == s) {
      pem = md->current->bundle.CertPEM;
      isCurrent = true;
    }
  }
  if (pem.empty()) {
    // The archive is tried first because it also holds earlier certificates. The current record
    // serves as a second source, but only if its serial matches.
    std::function<Result<std::string>()> read = [this, d, s]() -> Result<std::string> {
      auto a = env_.storage->Load(archiveKey(d, s));
      if (a.ok()) return *a;
      auto c = loadStoredDomain(d);
      if (c.ok() && c->bundle.Serial == s) return c->bundle.CertPEM;
      return withDetail(ErrNoCertificate, fmt::format("no certificate with serial {} for {}", s, d));
    };
    auto got = co_await Blocking(std::move(read));
    if (!got.ok()) co_return got.error();
    pem = std::move(*got);
  }
  Error err = co_await issuer_->Revoke(ctx, pem, reason);
  // A certificate the CA reports as already revoked counts as success, so repeating a call that
  // was interrupted after the CA's answer still completes the local marking.
  if (err && err.Message().find("alreadyRevoked") == std::string::npos) {
    co_return Wrapf(err, "certs: revoking certificate {} of {}", s, d);
  }
  env_.log.Info("revoked tunnel-domain certificate",
                {{"domain", d}, {"serial", s}, {"reason", reason}});
  if (isCurrent) {
    bool marked = false;
    {
      std::lock_guard lk(md->mu);
      if (md->current && md->current->bundle.Serial == s) {
        // The current object is const and may be in use by readers, so a changed copy replaces it.
        // Clearing the back-off and setting force lets the nudge below start a replacement
        // immediately.
        auto c = std::make_shared<domainCert>(*md->current);
        c->revoked = true;
        c->bundle.Revoked = true;
        md->current = c;
        md->force = true;
        md->failures = 0;
        md->retryAt = Time{};
        marked = true;
      }
    }
    if (marked) nudge(md);
  }
  std::function<void()> mark = [this, d, s] { markStoredRevoked(d, s); };
  co_await Blocking(std::move(mark));
  co_return Error{};
}

// Looks in three places in order: the managed certificate, the manually installed one, then the
// stored record if the caller allows a disk read. A managed domain that has no certificate yet
// falls through to the other two.
Result<certs::DomainBundle> domainState::Bundle(std::string_view domain, bool from_storage) const {
  auto d = normalizeDomain(domain);
  if (!d.ok()) return d.error();
  std::shared_ptr<managedDomain> md;
  std::shared_ptr<const domainCert> inst;
  {
    std::shared_lock lk(mu_);
    if (auto it = managed_.find(*d); it != managed_.end()) md = it->second;
    // Both maps are read under one lock, and only pointers are taken. The record's own mutex is
    // locked after mu_ is released, so the two are not held together.
    if (auto it = manual_.find(*d); it != manual_.end()) inst = it->second;
  }
  if (md) {
    std::lock_guard lk(md->mu);
    if (md->current) {
      certs::DomainBundle b = md->current->bundle;
      b.Revoked = md->current->revoked;
      return b;
    }
  }
  if (inst) {
    certs::DomainBundle b = inst->bundle;
    b.Revoked = false;
    return b;
  }
  if (from_storage && env_.storage) {
    auto c = loadStoredDomain(*d);
    if (c.ok()) return c->bundle;
    if (!Is(c.error(), ErrNoCertificate)) return c.error();
  }
  return withDetail(ErrNoCertificate, *d);
}

// Needs neither ACME mode nor storage. The certificate is kept in memory only, so it has to be
// installed again after a restart; a bundle that does not parse leaves the previous one in place.
Error domainState::SetDomainCertificate(std::string_view domain, std::string_view chain_pem,
                                        std::string_view key_pem) {
  auto d = normalizeDomain(domain);
  if (!d.ok()) return d.error();
  auto p = parseBundle(*d, chain_pem, key_pem);
  if (!p.ok()) return p.error();
  auto c = newDomainCert(std::move(*p));
  if (!c.ok()) return c.error();
  auto cert = std::make_shared<const domainCert>(std::move(*c));
  {
    std::unique_lock lk(mu_);
    manual_[*d] = cert;
  }
  env_.log.Info("installed tunnel-domain certificate",
                {{"domain", *d},
                 {"serial", cert->bundle.Serial},
                 {"not_after", rfc3339(cert->bundle.NotAfter)}});
  return {};
}

void domainState::RemoveDomainCertificate(std::string_view domain) {
  auto d = normalizeDomain(domain);
  if (!d.ok()) return;
  bool found;
  {
    std::unique_lock lk(mu_);
    found = manual_.erase(*d) > 0;
  }
  if (found) env_.log.Info("removed tunnel-domain certificate", {{"domain", *d}});
}

platform::tls::CertificatePtr domainState::serving(const std::string& domain) const {
  std::shared_ptr<managedDomain> md;
  std::shared_ptr<const domainCert> inst;
  {
    std::shared_lock lk(mu_);
    if (auto it = managed_.find(domain); it != managed_.end()) md = it->second;
    if (auto it = manual_.find(domain); it != manual_.end()) inst = it->second;
  }
  if (md) {
    std::lock_guard lk(md->mu);
    if (md->current) return md->current->cert;
  }
  return inst ? inst->cert : nullptr;
}

// Tries the host itself, then its parent, removing one label only. For a.example.com that means
// example.com, but a.b.example.com gets as far as b.example.com, because *.D covers a single
// label. Names without a dot or starting with one have no parent to try.
platform::tls::CertificatePtr domainState::servingHost(const std::string& host) const {
  if (auto c = serving(host)) return c;
  size_t dot = host.find('.');
  if (dot == std::string::npos || dot == 0) return nullptr;
  return serving(host.substr(dot + 1));
}

void domainState::close(const Context& ctx, std::chrono::nanoseconds grace) {
  {
    std::unique_lock lk(mu_);
    (void)tasks_.Shut();  // a second close waits again
  }
  // Cancelling comes after the gate is shut, so no new coroutine can enter behind it. The wait
  // then ends when the running ones have left, or at the earlier of grace and the caller's own
  // deadline.
  cancel_();
  auto limited = WithTimeout(ctx, grace);
  Error err = tasks_.CloseBlocking(limited.first);
  limited.second();
  if (err) {
    env_.log.Warn("tunnel-domain certificate work did not stop in time; continuing shutdown");
  }
}

// ---- the ACME issuer ----

namespace {

class acmeDomainIssuer final : public DomainIssuer {
 public:
  explicit acmeDomainIssuer(acmeIssuerOptions o) : o_(std::move(o)) {}

  // The ACME client makes its own P-256 key and request for the same two
  // names; its key comes back beside the chain.
  asio::awaitable<Result<IssuedChain>> Issue(Context ctx, std::string domain, std::string token,
                                             CertRequest req) override {
    if (TrimSpace(token).empty()) co_return Error::New("no Cloudflare API token for DNS-01");
    // The pre-check: every name is one a certificate can be issued for.
    for (const auto& n : req.names) {
      // The wildcard prefix is removed once before checking, so *.example.com is judged as
      // example.com. The rest must already be in normalised form, contain a dot and not be an IP
      // address; localhost fails for want of a dot.
      std::string bare = n.starts_with("*.") ? n.substr(2) : n;
      auto norm = names::NormalizeHostname(bare);
      if (bare.empty() || !norm.ok() || *norm != bare || netguard::IsIP(bare) ||
          bare.find('.') == std::string::npos) {
        co_return Errorf("acme: {} is not a name a certificate can be issued for", Quote(n));
      }
    }
    (void)domain;
    auto c = client(token);
    if (!c.ok()) co_return c.error();
    std::shared_ptr<platform::acme::Client> cl = *c;
    auto got = co_await cl->Obtain(ctx, req.names);
    if (!got.ok()) co_return got.error();
    co_return IssuedChain{std::move(got->CertPEM), std::move(got->KeyPEM)};
  }

  asio::awaitable<Error> Revoke(Context ctx, std::string cert_pem, int reason) override {
    // An empty token selects a client without a DNS provider, as revoking needs only the
    // certificate, the account email and the reason.
    auto c = client("");
    if (!c.ok()) co_return c.error();
    std::shared_ptr<platform::acme::Client> cl = *c;
    co_return co_await cl->Revoke(ctx, std::move(cert_pem), o_.email, reason);
  }

 private:
  // Each call builds a new client with its own challenge registry, so a token is not carried over
  // from one domain to another. What the clients share is the storage and the other options in o_.
  Result<std::shared_ptr<platform::acme::Client>> client(std::string_view token) {
    if (!o_.storage) return ErrACMEDisabled;
    platform::acme::ClientOptions co;
    co.directory_url = o_.ca_url;
    co.email = o_.email;
    co.http = o_.http;
    co.storage = o_.storage;
    co.resolver = o_.resolver;
    co.timing = o_.timing;
    co.challenges = std::make_shared<platform::acme::ChallengeRegistry>();
    // Without a token the client only revokes, which answers no challenge:
    // DNS-01 alone would be refused there for want of a provider.
    if (!token.empty()) {
      if (!o_.dns_for) return Error::New("certs: no DNS-01 provider for tunnel domains");
      co.challenge_types = {"dns-01"};
      co.dns_provider = o_.dns_for(token);
    }
    return platform::acme::Client::New(std::move(co));
  }
  acmeIssuerOptions o_;
};

}  // namespace

std::shared_ptr<DomainIssuer> newACMEDomainIssuer(acmeIssuerOptions o) {
  return std::make_shared<acmeDomainIssuer>(std::move(o));
}

Result<std::shared_ptr<domainState>> NewDomainState(const config::Config& cfg,
                                                     domainStateOptions o) {
  domainEnv env;
  env.mode = ToLower(TrimSpace(cfg.TLS.Mode));
  // An unset mode counts as "off". Storage is opened and the default issuer built only for "acme";
  // in other modes storage stays null and manually installed certificates still work.
  if (env.mode.empty()) env.mode = "off";
  env.log = o.log.With("component", "certs");
  env.clock = o.clock;
  env.executor = o.executor;
  env.timing = o.timing;
  std::shared_ptr<DomainIssuer> issuer = o.issuer;
  if (env.mode == "acme") {
    auto st = platform::acme::FileStorage::Open(storagePath(cfg));
    if (!st.ok()) return Wrap(st.error(), "certs: creating tls.storage directory");
    env.storage = *st;
    // An issuer passed in by the caller takes precedence over the ACME one, while the storage
    // directory is opened in both cases.
    if (!issuer) {
      acmeIssuerOptions io;
      io.ca_url = caURL(cfg.TLS.CA);
      io.email = std::string(TrimSpace(cfg.TLS.Email));
      io.storage = env.storage;
      io.http = o.acme_http;
      io.resolver = o.resolver;
      io.dns_for = o.dns_for;
      io.timing = o.acme_timing;
      issuer = newACMEDomainIssuer(std::move(io));
    }
  }
  return std::make_shared<domainState>(std::move(env), std::move(issuer));
}

}  // namespace qv::certs
