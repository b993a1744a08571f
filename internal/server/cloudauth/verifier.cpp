// The verifier's construction, key MAC, generations, LRU cache, binding and
// forgetting of confirmations, the prefilter and the bookkeeping of its
// tasks (counted so that Close can wait for them).
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>

#include "internal/platform/format/format.h"
#include "internal/platform/errors/check.h"
#include "internal/server/cloudauth/internal.h"
#include "internal/server/config/config.h"
#include "internal/version/version.h"

namespace qv::cloudauth {

namespace {

// Gives API keys a keyed fingerprint and keeps what is known about them: an LRU cache of outcomes
// indexed by fingerprint and by user, plus a generation number per user that tells results from
// before a forget apart from newer ones. NewVerifier fills the shared state, choosing the MAC key
// before the digest contexts are prepared from it. Verifier is a thin handle on that state, and a
// spawned task holds the state too, so it can outlive the handle. Generations, cache and revoke
// handler have separate locks, and forgetUser takes its locks one after another, not nested.
const EVP_MD* sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Lets keyMAC's per-thread context sit in a unique_ptr, which frees it when the thread ends.
struct mdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// HMAC's two padded key blocks, hashed once so that each MAC costs two
// context copies and two short digests.
void initMAC(verifierState& s) {
  // Starts as zeros because HMAC pads a key shorter than the 64-byte hash block with zero bytes.
  unsigned char block[64] = {0};
  // A key longer than one block is replaced by its 32-byte digest, as HMAC requires; the other 32
  // bytes stay zero. The 64 hex characters of randomHex just fit and are copied as they are.
  if (s.macKey.size() > sizeof block) {
    unsigned int n = 0;
    EVP_Digest(s.macKey.data(), s.macKey.size(), block, &n, sha256(), nullptr);
  } else {
    std::memcpy(block, s.macKey.data(), s.macKey.size());
  }
  unsigned char pad[64];
  // These two contexts stop after absorbing one pad each. They are kept as templates: keyMAC
  // copies them and finishes the copies, so the originals must not be updated or finalised again.
  s.macInner = EVP_MD_CTX_new();
  s.macOuter = EVP_MD_CTX_new();
  for (size_t i = 0; i < 64; i++) pad[i] = block[i] ^ 0x36;
  EVP_DigestInit_ex(s.macInner, sha256(), nullptr);
  EVP_DigestUpdate(s.macInner, pad, sizeof pad);
  for (size_t i = 0; i < 64; i++) pad[i] = block[i] ^ 0x5c;
  EVP_DigestInit_ex(s.macOuter, sha256(), nullptr);
  EVP_DigestUpdate(s.macOuter, pad, sizeof pad);
  // The block holds the key itself, and a pad is the key XORed with a constant, so either one left
  // on the stack would give the key away.
  SecureWipe(block, sizeof block);
  SecureWipe(pad, sizeof pad);
}

// Turns 32 random bytes into 64 hex characters. A failed draw trips the check, so uninitialised
// stack bytes cannot become the key.
std::string randomHex() {
  unsigned char b[32];
  QV_CHECK(RAND_bytes(b, sizeof b) == 1, "cloudauth: no random bytes for the MAC key");
  std::string out = HexEncode(b, sizeof b);
  SecureWipe(b, sizeof b);
  return out;
}

}  // namespace

// Runs when the last holder lets go, which may be a finishing task and not the Verifier, since
// spawn's completion handler holds the state as well.
verifierState::~verifierState() {
  EVP_MD_CTX_free(macInner);
  EVP_MD_CTX_free(macOuter);
  SecureWipe(macKey);
  SecureWipe(secret);
}

// Computes HMAC-SHA256 with macKey as the secret and the trimmed API key as the message, and
// returns 64 hex characters. A key with a trailing newline therefore maps to the same cache entry
// as the bare key. The shared contexts are just read here, so calls may run in parallel once
// initMAC is done.
std::string verifierState::keyMAC(std::string_view key_in) const {
  std::string_view key = key_in;
  // The range from tab to carriage return covers bytes 9 to 13, so line feeds, vertical tabs and
  // form feeds are trimmed too.
  while (!key.empty() && (key.front() == ' ' || (key.front() >= '\t' && key.front() <= '\r'))) {
    key.remove_prefix(1);
  }
  while (!key.empty() && (key.back() == ' ' || (key.back() >= '\t' && key.back() <= '\r'))) {
    key.remove_suffix(1);
  }
  // One scratch context per thread saves an allocation per MAC; copying a template into it
  // overwrites what the previous call left.
  thread_local std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> t(EVP_MD_CTX_new());
  unsigned char inner[32], out[32];
  unsigned int n = 0;
  EVP_MD_CTX_copy_ex(t.get(), macInner);
  EVP_DigestUpdate(t.get(), key.data(), key.size());
  EVP_DigestFinal_ex(t.get(), inner, &n);
  EVP_MD_CTX_copy_ex(t.get(), macOuter);
  EVP_DigestUpdate(t.get(), inner, sizeof inner);
  EVP_DigestFinal_ex(t.get(), out, &n);
  return HexEncode(out, sizeof out);
}

// ---- Generations ----

uint64_t verifierState::generation(int64_t user) const {
  // A user who was not forgotten since the start has no entry and shares the base number, so the
  // map grows with forgotten users and not with active ones.
  std::lock_guard lk(genMu);
  auto it = gens.find(user);
  return it == gens.end() ? base : it->second;
}

uint64_t verifierState::currentSeq() const {
  std::lock_guard lk(genMu);
  return counter;
}

// With an entry, just the exact number counts. With base 1000, forgetting user 7 stores 1001, so a
// result stamped 1000 is stale for user 7. User 8 has no entry and accepts 1000 as well as lower
// numbers, such as those of an earlier run whose clock-based start was lower.
bool verifierState::genCurrent(int64_t user, uint64_t g) const {
  std::lock_guard lk(genMu);
  auto it = gens.find(user);
  if (it != gens.end()) return it->second == g;
  return g <= base;
}

// ---- Cache ----

void verifierState::putLocked(entry e) {
  // A second result for the same MAC replaces the first. The old node must leave the list and its
  // user's set before the index is pointed at the new one, or it would stay in the list with no
  // index entry.
  if (auto it = entries.find(e.mac); it != entries.end()) removeLocked(it->second);
  lru.push_front(std::move(e));
  auto it = lru.begin();
  // The index stores list iterators, which remain valid while other nodes are added, removed or
  // moved.
  entries[it->mac] = it;
  if (it->userID > 0) byUser[it->userID].insert(it->mac);
  while (lru.size() > kMaxEntries) removeLocked(std::prev(lru.end()));
}

// Takes the iterator by value because callers pass the one stored in the index, which the first
// erase destroys. The list node goes last, since its mac and userID are read until then. The
// caller holds mu.
void verifierState::removeLocked(std::list<entry>::iterator it) {
  if (auto m = entries.find(it->mac); m != entries.end() && m->second == it) entries.erase(m);
  if (it->userID > 0) {
    if (auto u = byUser.find(it->userID); u != byUser.end()) {
      u->second.erase(it->mac);
      if (u->second.empty()) byUser.erase(u);
    }
  }
  lru.erase(it);
}

void verifierState::touchLocked(std::list<entry>::iterator it) {
  // Splicing relinks the node without copying it, so the iterator in the index still points to it.
  if (it != lru.begin()) lru.splice(lru.begin(), lru, it);
}

// ---- Tasks ----

void verifierState::spawn(boost::asio::any_io_executor ex,
                          std::function<boost::asio::awaitable<void>()> fn) {
  // Counted even once closed: the task was decided on before the close, and
  // a close still waiting waits for it.
  Gate::Holder entry = tasks.Hold();
  // Captured by the completion handler, so the state outlives the Verifier for as long as the task
  // runs.
  auto self = shared_from_this();
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(fn),
                        [self, entry = std::move(entry)](std::exception_ptr ep) mutable {
                          if (ep) {
                            try {
                              std::rethrow_exception(ep);
                            } catch (const std::exception& e) {
                              self->log.Error("cloudauth: task failed", {{"err", e.what()}});
                            } catch (...) {
                              self->log.Error("cloudauth: task failed");
                            }
                          }
                          entry.Release();  // while self still holds the state
                        });
}

std::shared_ptr<std::function<void(int64_t)>> verifierState::handler() {
  // The caller gets its own reference and can run the handler after revokeMu is released, even if
  // SetRevokeHandler replaces it meanwhile.
  std::lock_guard lk(revokeMu);
  return revoke;
}

// ---- Forgetting ----

void verifierState::forgetUser(int64_t user) {
  if (user <= 0) return;
  {
    std::lock_guard lk(genMu);
    // The number is raised before the cache is cleared, so a result stamped earlier no longer
    // passes genCurrent even if it is stored after the clearing. One counter serves all users:
    // from base 1000, two forgets give 1001 and 1002.
    ++counter;
    gens[user] = counter;
  }
  {
    std::lock_guard lk(mu);
    if (auto u = byUser.find(user); u != byUser.end()) {
      // Works on a copy, because removeLocked erases from this very set and drops the set once it
      // is empty.
      std::vector<std::string> macs(u->second.begin(), u->second.end());
      for (const auto& m : macs) {
        if (auto it = entries.find(m); it != entries.end()) removeLocked(it->second);
      }
      byUser.erase(user);
    }
  }
  if (!st) return;
  std::lock_guard lk(persistMu);
  // The deletion has its own deadline on a background context, so cancelling the verifier's
  // context does not cut it short. The cache lock is already released, so lookups do not wait for
  // the store.
  auto [dctx, cancel] = WithTimeout(Context::Background(), kDeleteDeadline);
  auto n = st->DeleteVerifiedKeysForUser(dctx, user);
  cancel();
  if (!n.ok()) {
    log.Error("cloudauth: delete persisted verifications", {{"user", user}, {"err", n.error()}});
  }
}

// ---- Verifier ----

Verifier::Verifier(std::shared_ptr<verifierState> s) : s_(std::move(s)) {}

Verifier::~Verifier() {
  // Tasks still running hold the state; they see an ended context.
  (void)s_->tasks.Shut();
  s_->cancel();
}

std::string Verifier::KeyMAC(std::string_view key) const { return s_->keyMAC(key); }
uint64_t Verifier::Generation(int64_t user_id) const { return s_->generation(user_id); }
uint64_t Verifier::seq() const { return s_->currentSeq(); }

// Ties a confirmed cache entry to a user and then persists it. The caller passes the generation it
// read earlier; a different number now means the user was forgotten in between, and the binding is
// dropped. An entry that was evicted, is negative or has no identity is left alone.
void Verifier::Remember(const std::string& mac, int64_t user_id, uint64_t gen) {
  auto& s = *s_;
  if (user_id <= 0 || gen != s.generation(user_id)) return;
  std::string external_id, plan;
  Time at;
  {
    std::lock_guard lk(s.mu);
    auto it = s.entries.find(mac);
    if (it == s.entries.end()) return;
    entry& e = *it->second;
    if (!e.positive || !e.ident) return;
    // An entry changing hands leaves the former user's set, so that forgetting that user does not
    // remove it.
    if (e.userID > 0 && e.userID != user_id) {
      if (auto u = s.byUser.find(e.userID); u != s.byUser.end()) {
        u->second.erase(mac);
        if (u->second.empty()) s.byUser.erase(u);
      }
    }
    e.userID = user_id;
    e.gen = gen;
    s.byUser[user_id].insert(mac);
    // Copied under the lock, because the entry may be evicted as soon as mu is released, and
    // persist runs after that.
    external_id = e.ident->ExternalID;
    plan = e.ident->Plan;
    at = e.at;
  }
  s.persist(mac, user_id, external_id, plan, at, gen);
}

void Verifier::ForgetUser(int64_t user_id) { s_->forgetUser(user_id); }

// Removes the cached entry alone; the user's generation and the persisted rows stay as they are.
void Verifier::dropEntry(const std::string& mac) {
  std::lock_guard lk(s_->mu);
  if (auto it = s_->entries.find(mac); it != s_->entries.end()) s_->removeLocked(it->second);
}

void Verifier::SetRevokeHandler(std::function<void(int64_t)> handler) {
  std::lock_guard lk(s_->revokeMu);
  // An empty function is stored as null, so a later installRevokeHandler finds the place free.
  s_->revoke = handler ? std::make_shared<std::function<void(int64_t)>>(std::move(handler)) : nullptr;
}

bool Verifier::installRevokeHandler(std::function<void(int64_t)> handler) {
  // Test and set share one lock, so of two concurrent callers one installs its handler and the
  // other gets false.
  std::lock_guard lk(s_->revokeMu);
  if (s_->revoke) return false;
  s_->revoke = std::make_shared<std::function<void(int64_t)>>(std::move(handler));
  return true;
}

bool Verifier::prefilter(std::string_view key) const { return s_->prefilter(key); }

bool verifierState::prefilter(std::string_view key) const {
  // Refuses a malformed key with local checks alone. Nothing is trimmed here, unlike in keyMAC, so
  // a key with a space at either end fails the byte range below.
  if (key.size() < 16 || key.size() > 512) return false;
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return false;
  }
  if (key.starts_with("qvt_") || key.starts_with("qvr_") || key.starts_with("qvn_")) return false;
  if (patternBad) return false;
  // PartialMatch is not anchored: a pattern meant to describe the whole key needs its own ^ and $.
  if (pattern && !re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *pattern)) {
    return false;
  }
  return true;
}

qv::Error Verifier::Close(const Context& ctx) {
  auto& s = *s_;
  {
    std::lock_guard lk(s.mu);
    // Only the first Close goes on to cancel and wait; a later one, or one after the gate was
    // shut, returns at once. Shutting under mu keeps this from falling inside a section that holds
    // mu.
    if (!s.tasks.Shut()) return {};
  }
  // Cancelled before the wait, so running tasks are already told to stop while Close waits for
  // them.
  s.cancel();
  (void)s.tasks.CloseBlocking(ctx);
  // Tasks still running when ctx ends are cancelled already and end on
  // their own; stopping never fails.
  return {};
}

// ---- Construction ----

std::shared_ptr<Verifier> NewVerifier(const config::Config* cfg, std::shared_ptr<store::Store> st,
                                      std::string_view mac_key,
                                      const platform::http::Client* client,
                                      std::optional<log::Logger> logger, const Clock* clock) {
  static const config::Config kDefaults;
  if (cfg == nullptr) cfg = &kDefaults;
  auto s = std::make_shared<verifierState>();
  s->log = logger ? *logger : log::Logger::Default();
  // The clock is kept as a pointer and handed to both limiters, so a caller's clock must outlive
  // the verifier's state.
  s->clock = clock ? clock : &SystemClock();
  s->st = std::move(st);
  const auto& ic = cfg->Integration;
  s->macKey = std::string(mac_key);
  s->url = trimSpace(ic.VerifyURL);
  s->secret = ic.VerifySecret;
  // Three cases: unset means 24 hours, a positive value is taken as it is, and zero or less leaves
  // the member at its initial value.
  if (!ic.VerifyGrace) {
    s->grace = std::chrono::hours(24);
  } else if (ic.VerifyGrace->count() > 0) {
    s->grace = *ic.VerifyGrace;
  }
  s->requireSig = ic.VerifyRequireResponseSignature;

  if (s->macKey.empty()) {
    s->log.Warn("cloudauth: no verify-cache MAC key configured; using a per-process key");
    // A random key differs on each start, so MACs persisted under it match nothing after a
    // restart. It must be set before initMAC, which derives the contexts from it.
    s->macKey = randomHex();
  }
  initMAC(*s);

  std::string pattern = trimSpace(ic.VerifyKeyPattern);
  if (!pattern.empty()) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, o);
    if (!re->ok()) {
      s->log.Error(
          "cloudauth: integration.verify_key_pattern does not compile; every API key is refused",
          {{"err", re->error()}});
      // A pattern that does not compile closes the prefilter completely instead of being ignored.
      s->patternBad = true;
    } else {
      s->pattern = std::move(re);
    }
  }

  // The rate is split 80 to 20, and each burst equals two seconds of its share. At 50 per second
  // the general limiter gets 40 per second with a burst of 80, the reserved one 10 with 20. At 1
  // per second the reserved burst would round down to 0 and is raised to 1.
  int64_t r = ic.VerifyRatePerSecond > 0 ? ic.VerifyRatePerSecond : 50;
  int gburst = static_cast<int>(std::max<int64_t>(1, (16 * r) / 10));
  int rburst = static_cast<int>(std::max<int64_t>(1, (4 * r) / 10));
  s->general = std::make_unique<ratelimit::Limiter>(0.8 * static_cast<double>(r), gburst, *s->clock);
  s->reserved =
      std::make_unique<ratelimit::Limiter>(0.2 * static_cast<double>(r), rburst, *s->clock);

  platform::http::ClientOptions opts;
  if (client != nullptr) {
    opts = client->options();
  } else {
    opts.timeout = kClientTimeout;
  }
  // Set after the caller's options are copied, so these three hold whatever that client allowed.
  // With redirects off, the request is not carried on to another address.
  opts.follow_redirects = false;
  opts.max_response_bytes = kMaxAnswer;
  opts.user_agent = "quorvane-verify/" + std::string(version::Version);
  s->client = platform::http::Client(std::move(opts));

  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    s->now().time_since_epoch())
                    .count();
  // Starting from the time in microseconds makes a later run's numbers higher than an earlier
  // run's, given a clock that moves forward. A clock at or before the epoch, or at 2^61 and
  // beyond, falls back to 1, so base is never 0.
  s->base = (micros <= 0 || static_cast<uint64_t>(micros) >= (uint64_t{1} << 61))
                ? 1
                : static_cast<uint64_t>(micros);
  s->counter = s->base;
  auto [vctx, cancel] = WithCancel(Context::Background());
  s->ctx = vctx;
  s->cancel = cancel;
  return std::make_shared<Verifier>(std::move(s));
}

}  // namespace qv::cloudauth
