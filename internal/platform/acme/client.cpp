/*
 * Runs the ACME protocol as an asynchronous client that registers accounts, orders certificates,
 * answers challenges and revokes. Obtain tries the configured challenge types in turn; each try
 * goes through obtainWith, which puts a time limit on runOrder and then calls cleanup. Signed
 * requests go out through postWith, which needs the directory, a nonce and the account's key.
 * Directory, nonces and accounts are shared under mu_, which is not held across a co_await, while
 * account_slot_ serialises the longer work on stored keys and URLs. Blocking work is handed off in
 * lambdas that own what they use.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <ctime>

#include "internal/platform/acme/acme.h"
#include "internal/platform/context/await.h"
#include "internal/platform/http/content.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"

namespace qv::platform::acme {
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Counts repeats after the first try: postWith sends a request at most nine times, with attempt
// running from 0 to 8.
constexpr int kBadNonceRetries = 8;
constexpr size_t kNoncePool = 32;

// For values spliced into the hand-built JWS header; it adds the quotes and escapes the content,
// so a nonce or URL cannot break the JSON.
std::string jsonQuote(std::string_view s) { return json::serialize(json::string(s)); }

// A missing key, a value that is not a string and a non-object all come back as "", so callers
// need just one test for emptiness.
std::string member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const json::value* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

// Success guarantees an object, which is why callers may use as_object() on the result without
// asking first.
Result<json::value> parseBody(std::string_view what, std::string_view body) {
  auto v = qv::json::ParseValue(body);
  if (!v.ok() || !v->is_object()) return Errorf("acme: unreadable {}", what);
  return std::move(*v);
}

// The Problem travels inside the error, where IsProblem and AsProblem find it again. Callers
// without a response header leave retry_after at zero, which Obtain reads as no pause requested.
Error problemFrom(int status, const json::value& v,
                  std::chrono::nanoseconds retry_after = {}) {
  Problem p;
  p.Status = status;
  p.RetryAfter = retry_after;
  p.Type = member(v, "type");
  p.Detail = member(v, "detail");
  std::string text = fmt::format("acme: {} (HTTP {}): {}", p.Type, status, p.Detail);
  return Error::Typed(std::move(p), std::move(text));
}

Error problemOf(const Client::Response& r) {
  auto v = qv::json::ParseValue(r.body);
  // An answer that is not a JSON object, such as a proxy's HTML page, becomes an untyped error.
  // IsProblem is false for it, so it causes neither a nonce retry nor a new registration.
  if (!v.ok() || !v->is_object()) return Errorf("acme: unexpected answer (HTTP {})", r.status);
  return problemFrom(r.status, *v,
                     RetryAfter(r.header.Get("Retry-After"), std::chrono::system_clock::now()));
}

// Where an account's key and registration URL live: per directory and e-mail.
std::string accountFile(std::string_view directory_url, std::string_view email,
                        std::string_view file) {
  std::string_view dir = directory_url;
  // Drops everything through "://", so the scheme plays no part in the storage key. An empty
  // e-mail gets the fixed name "default", which keeps that path segment from being empty.
  if (size_t s = dir.find("://"); s != std::string_view::npos) dir = dir.substr(s + 3);
  return FileStorage::Key({"acme", dir, email.empty() ? std::string_view("default") : email, file});
}

}  // namespace

// Decides whether runOrder may drop the account and register again. The signature case counts only
// for a pair loaded from storage, so a malformed request under a fresh registration does not cost
// the account.
bool Client::accountRefused(const Error& err, const Account& acct) {
  if (IsProblem(err, "accountDoesNotExist")) return true;
  // A stored URL whose account holds another key: the CA cannot verify the
  // signature. Only a pair read from storage can be stale so.
  const Problem* p = AsProblem(err);
  return acct.stored && p != nullptr && IsProblem(err, "malformed") &&
         p->Detail.find("JWS verification error") != std::string::npos;
}

const Problem* AsProblem(const Error& err) { return As<Problem>(err); }

bool IsProblem(const Error& err, std::string_view name) {
  const Problem* p = AsProblem(err);
  // The name must be the whole last part of the type: "badNonce" matches a type ending in
  // ":badNonce" but not one ending in ":notbadNonce". The size test comes first so that the index
  // of the colon cannot run below zero.
  return p != nullptr && p->Type.size() > name.size() && p->Type.ends_with(name) &&
         p->Type[p->Type.size() - name.size() - 1] == ':';
}

// Reads both forms of the header, a number of seconds or an HTTP date. Zero stands for an empty or
// unreadable value and for a date already past, so callers test for a positive result.
std::chrono::nanoseconds RetryAfter(std::string_view value,
                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return {};
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Nine digits still fit a 32-bit long and, as seconds, a 64-bit count of nanoseconds; ten
    // might not fit the former. Longer numbers become one day instead of making stol throw.
    if (value.size() > 9) return std::chrono::hours(24);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  auto at = http::ParseHTTPTime(value);
  if (!at) return {};
  return *at > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now)
                   : std::chrono::nanoseconds{};
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}
Client::~Client() = default;

// Checks the options and fills the gaps, so that the other methods can use HTTP client, registry,
// resolver and timings without testing them. The DNS provider may stay null, but then no dns-01
// type gets past this point.
Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  if (opts.directory_url.empty()) return Error::New("acme: a directory URL is required");
  if (!opts.storage) return Error::New("acme: a storage is required");
  if (!opts.http) {
    http::ClientOptions o;
    // The signed header names the URL a request is meant for, so a redirected POST would arrive at
    // a URL that its signature does not cover.
    o.follow_redirects = false;
    o.max_response_bytes = 1u << 20;
    o.timeout = std::chrono::seconds(30);
    opts.http = std::make_shared<http::ClientDoer>(std::move(o));
  }
  if (!opts.challenges) opts.challenges = std::make_shared<ChallengeRegistry>();
  if (!opts.resolver) opts.resolver = dns::Resolver::System();
  if (opts.challenge_types.empty()) {
    // A DNS provider alone selects dns-01, the one type that Obtain also uses for wildcards. To
    // combine it with the other types, the caller has to list them.
    if (opts.dns_provider) {
      opts.challenge_types = {"dns-01"};
    } else {
      opts.challenge_types = {"http-01", "tls-alpn-01"};
    }
  }
  for (const auto& t : opts.challenge_types) {
    if (t != "http-01" && t != "tls-alpn-01" && t != "dns-01") {
      return Errorf("acme: unknown challenge type \"{}\"", t);
    }
    // Checked here because runOrder and cleanup call the provider without a null test.
    if (t == "dns-01" && !opts.dns_provider) return Error::New("acme: dns-01 needs a DNS provider");
  }
  Timing& t = opts.timing;
  t.propagation_interval = OrDefault(t.propagation_interval, std::chrono::seconds(2));
  t.propagation_timeout = OrDefault(t.propagation_timeout, std::chrono::minutes(2));
  t.poll_initial = OrDefault(t.poll_initial, std::chrono::seconds(1));
  t.poll_max = OrDefault(t.poll_max, std::chrono::seconds(5));
  t.order_timeout = OrDefault(t.order_timeout, std::chrono::minutes(5));
  return std::shared_ptr<Client>(new Client(std::move(opts)));
}


asio::awaitable<Result<http::ClientResponse>> Client::send(Context ctx, http::ClientRequest req) {
  std::shared_ptr<http::HTTPDoer> doer = opts_.http;
  // The lambda keeps its own hold on the client, the context and the request, as it runs outside
  // this coroutine's frame.
  auto work = [doer, ctx, req = std::move(req)] { return doer->Do(ctx, req); };
  Result<http::ClientResponse> r = co_await BlockingTransfer(std::move(work));
  co_return r;
}

asio::awaitable<Error> Client::loadDirectory(Context ctx) {
  {
    std::lock_guard lk(mu_);
    // After the first success the directory is served from memory. The lock is gone again before
    // the fetch, so two early callers may both fetch; the later one then simply overwrites the
    // result.
    if (have_dir_) co_return Error();
  }
  http::ClientRequest req;
  req.url = opts_.directory_url;
  Result<http::ClientResponse> resp = co_await send(ctx, std::move(req));
  if (!resp.ok()) co_return Wrapf(resp.error(), "acme: directory {}", opts_.directory_url);
  if (resp->status != 200) {
    co_return Errorf("acme: directory {}: HTTP {}", opts_.directory_url, resp->status);
  }
  auto v = parseBody("directory", resp->body);
  if (!v.ok()) co_return v.error();
  Directory d;
  d.new_nonce = member(*v, "newNonce");
  d.new_account = member(*v, "newAccount");
  d.new_order = member(*v, "newOrder");
  d.revoke_cert = member(*v, "revokeCert");
  // Registration and ordering cannot do without these three. A missing revokeCert is accepted here
  // and only reported once Revoke needs it.
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    co_return Errorf("acme: directory {} lacks newNonce, newAccount or newOrder",
                     opts_.directory_url);
  }
  std::lock_guard lk(mu_);
  dir_ = std::move(d);
  have_dir_ = true;
  co_return Error();
}

// Called for each response to a signed POST, refusals included, so the next request usually needs
// no extra round trip for a nonce.
void Client::keepNonce(const http::Headers& h) {
  std::string_view n = h.Get("Replay-Nonce");
  if (n.empty()) return;
  std::lock_guard lk(mu_);
  // A full pool drops its oldest entry from the front, while nonce() takes from the back. The
  // freshest nonces, least likely to have expired at the CA, are thus used first.
  if (nonces_.size() >= kNoncePool) nonces_.erase(nonces_.begin());
  nonces_.emplace_back(n);
}

// Hands out each pooled nonce once, removing it under the lock so that two concurrent requests
// cannot sign with the same one. With an empty pool it asks the CA; the directory must be loaded
// by then, since the URL comes from dir_.
asio::awaitable<Result<std::string>> Client::nonce(Context ctx) {
  std::string url;
  {
    std::lock_guard lk(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      co_return n;
    }
    url = dir_.new_nonce;
  }
  http::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  Result<http::ClientResponse> resp = co_await send(ctx, std::move(req));
  if (!resp.ok()) co_return Wrap(resp.error(), "acme: new nonce");
  std::string n(resp->header.Get("Replay-Nonce"));
  if (n.empty()) co_return Errorf("acme: new nonce: no Replay-Nonce (HTTP {})", resp->status);
  co_return n;
}

// Sends one signed request and returns the response if its status is below 400; otherwise the CA's
// problem becomes the error. An empty payload is ACME's way of reading a resource (POST-as-GET),
// unlike "{}", which is a real, empty object.
asio::awaitable<Result<Client::Response>> Client::postWith(Context ctx, std::string url,
                                                           std::string payload,
                                                           std::shared_ptr<Account> acct) {
  if (Error e = co_await loadDirectory(ctx)) co_return e;
  std::string payload64 = Base64URL(payload);
  for (int attempt = 0;; ++attempt) {
    // The nonce is part of the signed header, so every attempt takes a new one and builds header
    // and signature again; only the encoded payload is reused.
    Result<std::string> n = co_await nonce(ctx);
    if (!n.ok()) co_return n.error();
    std::string prot = R"({"alg":"ES256",)";
    // An account without a kid is still being registered and must present its public key. Later
    // requests name the account URL instead, and the CA looks the key up.
    prot += acct->kid.empty() ? "\"jwk\":" + acct->key.JWK() : "\"kid\":" + jsonQuote(acct->kid);
    prot += ",\"nonce\":" + jsonQuote(*n) + ",\"url\":" + jsonQuote(url) + "}";
    std::string prot64 = Base64URL(prot);
    // The signature covers the two encoded strings joined by a dot, so exactly these strings must
    // go into the body below; encoding again from altered JSON would invalidate it.
    auto sig = acct->key.Sign(prot64 + "." + payload64);
    if (!sig.ok()) co_return sig.error();
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/jose+json");
    req.body = R"({"protected":")" + prot64 + R"(","payload":")" + payload64 +
               R"(","signature":")" + Base64URL(*sig) + "\"}";
    Result<http::ClientResponse> resp = co_await send(ctx, std::move(req));
    if (!resp.ok()) co_return Wrapf(resp.error(), "acme: POST {}", url);
    keepNonce(resp->header);
    Response out;
    out.status = resp->status;
    out.header = std::move(resp->header);
    out.body = std::move(resp->body);
    if (out.status >= 400) {
      Error perr = problemOf(out);
      // The refusal carried a fresh nonce (kept above), which the next try uses.
      if (IsProblem(perr, "badNonce") && attempt < kBadNonceRetries) continue;
      co_return perr;
    }
    co_return out;
  }
}

asio::awaitable<Result<Client::Response>> Client::Post(Context ctx, std::string url,
                                                       std::string payload,
                                                       std::string account_email) {
  Result<std::shared_ptr<Account>> acct = co_await account(ctx, std::move(account_email));
  if (!acct.ok()) co_return acct.error();
  Result<Response> r = co_await postWith(ctx, std::move(url), std::move(payload), *acct);
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<void>>> Client::takeSlot(Context ctx) {
  std::shared_ptr<Semaphore> slot = account_slot_;
  if (Error e = co_await slot->Acquire(ctx)) co_return e;
  // The pointer is null, yet a shared_ptr built with a deleter runs it all the same, so the slot
  // is released when the last copy goes, on every return path. The deleter also keeps the
  // semaphore alive.
  co_return std::shared_ptr<void>(nullptr, [slot](void*) { slot->Release(); });
}

// Finds the account for an e-mail in three stages: the memory cache, then the stored key and URL,
// then a registration with the CA. The result enters the cache only once it has a kid, so other
// callers cannot pick up a half-registered account.
asio::awaitable<Result<std::shared_ptr<Client::Account>>> Client::account(Context ctx,
                                                                          std::string email) {
  if (Error e = co_await loadDirectory(ctx)) co_return e;
  {
    std::lock_guard lk(mu_);
    auto it = accounts_.find(email);
    if (it != accounts_.end()) co_return it->second;
  }
  // One registration at a time; the wait for the slot ends with the caller.
  Result<std::shared_ptr<void>> held = co_await takeSlot(ctx);
  if (!held.ok()) co_return held.error();
  {
    // Looked up again, because another caller may have finished the same registration while this
    // one waited for the slot. Without it, the account would be loaded or registered twice.
    std::lock_guard lk(mu_);
    auto it = accounts_.find(email);
    if (it != accounts_.end()) co_return it->second;
  }

  std::string key_name = accountFile(opts_.directory_url, email, "account.key");
  std::string url_name = accountFile(opts_.directory_url, email, "account.url");
  std::shared_ptr<FileStorage> storage = opts_.storage;

  // Known only to this call until it is put in accounts_, so the lambda may write its key without
  // the lock; the coroutine reads it after the lambda has finished.
  auto acct = std::make_shared<Account>();
  // Key and registration URL are read, or the key made and written, in one
  // blocking step; the registration itself is a network call.
  struct Stored {
    Error err;
    bool have_url = false;
    std::string url;
  };
  auto work = [storage, key_name, url_name, acct]() -> Stored {
    Stored out;
    auto pem = storage->Load(key_name);
    if (pem.ok()) {
      auto k = AccountKey::FromPEM(*pem);
      SecureWipe(*pem);
      if (!k.ok()) {
        out.err = Wrapf(k.error(), "acme: account key {}", key_name);
        return out;
      }
      // Only the key is settled here. Control goes on to the URL lookup below, whereas the branch
      // for a new key returns without one and so leads to a registration.
      acct->key = std::move(*k);
    } else if (Is(pem.error(), ErrNotExist)) {
      // A new key is never paired with a stored URL: that URL belongs to
      // whatever key was lost, and the CA would refuse every signature.
      // It goes before the key is written, so no crash leaves the pair.
      if (Error e = storage->Delete(url_name)) {
        out.err = e;
        return out;
      }
      auto k = AccountKey::Generate();
      if (!k.ok()) {
        out.err = k.error();
        return out;
      }
      auto pem_out = k->PEM();
      if (!pem_out.ok()) {
        out.err = pem_out.error();
        return out;
      }
      // The key is on disk before it is used to register. If the process stops after the CA has
      // accepted it, the next start finds the key and can ask for its account again.
      out.err = storage->Store(key_name, *pem_out);
      SecureWipe(*pem_out);
      if (out.err) return out;
      acct->key = std::move(*k);
      return out;
    } else {
      // Any failure other than a missing file ends the attempt. Taking an unreadable key for a
      // missing one would replace a key that may still be good.
      out.err = pem.error();
      return out;
    }
    auto url = storage->Load(url_name);
    // A missing or empty URL is no error: have_url stays false and the key just loaded is
    // registered. For a key it already knows, an ACME server answers with the existing account's
    // URL.
    if (url.ok() && !url->empty()) {
      out.have_url = true;
      out.url = std::move(*url);
    } else if (!url.ok() && !Is(url.error(), ErrNotExist)) {
      out.err = url.error();
    }
    return out;
  };
  Stored st = co_await Blocking(std::move(work));
  if (st.err) co_return st.err;
  if (st.have_url) {
    acct->kid = std::move(st.url);
    // Marks a pair taken from storage, the only kind for which accountRefused reads a failed
    // signature check as a stale URL.
    acct->stored = true;
  } else {
    json::object p;
    p["termsOfServiceAgreed"] = true;
    if (!email.empty()) p["contact"] = json::array{json::string("mailto:" + email)};
    std::string new_account;
    {
      std::lock_guard dl(mu_);
      new_account = dir_.new_account;
    }
    std::string body = json::serialize(p);
    // No kid yet: the request carries the jwk.
    Result<Response> resp = co_await postWith(ctx, new_account, std::move(body), acct);
    if (!resp.ok()) co_return Wrap(resp.error(), "acme: registering the account");
    std::string kid(resp->header.Get("Location"));
    if (kid.empty()) co_return Error::New("acme: registering the account: no Location");
    auto work = [storage, url_name, kid] { return storage->Store(url_name, kid); };
    // Written before the account is cached. If the write fails, the caller gets the error and the
    // next call repeats the registration with the key already stored.
    Error stored = co_await Blocking(std::move(work));
    if (stored) co_return stored;
    acct->kid = std::move(kid);
  }
  std::lock_guard lk(mu_);
  accounts_[email] = acct;
  co_return acct;
}

asio::awaitable<Error> Client::forgetAccount(Context ctx, std::string email,
                                             std::shared_ptr<Account> acct) {
  // In the registration slot: a registration that an earlier refusal
  // started has written its key and URL before this looks at them.
  Result<std::shared_ptr<void>> held = co_await takeSlot(ctx);
  if (!held.ok()) co_return held.error();
  {
    std::lock_guard lk(mu_);
    auto it = accounts_.find(email);
    // Compares the account itself, not just the e-mail: if another order has already replaced the
    // refused account, the newer entry stays.
    if (it != accounts_.end() && it->second == acct) accounts_.erase(it);
  }
  // The key goes too: a CA that deactivated the account refuses its key
  // for good, and certificates it ordered cannot be revoked with it anyway.
  // Both go only while the stored URL is still the refused account's; the
  // key first, so that a failure between the two leaves a URL without a
  // key, which the next registration drops.
  std::string url_name = accountFile(opts_.directory_url, email, "account.url");
  std::string key_name = accountFile(opts_.directory_url, email, "account.key");
  std::shared_ptr<FileStorage> storage = opts_.storage;
  std::string kid = acct->kid;
  auto work = [storage, url_name, key_name, kid]() -> Error {
    auto url = storage->Load(url_name);
    if (!url.ok()) return Is(url.error(), ErrNotExist) ? Error() : url.error();
    // A different URL belongs to a later registration, so neither file is touched. A URL that is
    // already gone ends the work the same way, with the key left in place.
    if (*url != kid) return Error();
    QV_RETURN_IF_ERROR(storage->Delete(key_name));
    return storage->Delete(url_name);
  };
  Error dropped = co_await Blocking(std::move(work));
  if (dropped) co_return Wrap(dropped, "acme: forgetting the refused account");
  co_return Error();
}

asio::awaitable<Result<std::string>> Client::AccountURL(Context ctx) {
  Result<std::shared_ptr<Account>> a = co_await account(ctx, opts_.email);
  if (!a.ok()) co_return a.error();
  co_return (*a)->kid;
}

// Reads url again and again until done returns true, and hands back the body that satisfied it,
// sparing the caller another request. A false means wait; an error from done, the request or the
// sleep ends the loop. There is no limit on tries, so the context has to end it.
asio::awaitable<Result<std::string>> Client::poll(
    Context ctx, std::string url, std::shared_ptr<Account> acct,
    std::function<Result<bool>(std::string_view)> done) {
  std::chrono::nanoseconds wait = opts_.timing.poll_initial;
  for (;;) {
    Result<Response> resp = co_await postWith(ctx, url, std::string(), acct);
    if (!resp.ok()) co_return resp.error();
    auto d = done(resp->body);
    if (!d.ok()) co_return d.error();
    if (*d) co_return std::move(resp->body);
    std::chrono::nanoseconds next =
        RetryAfter(resp->header.Get("Retry-After"), std::chrono::system_clock::now());
    // A Retry-After sets this one pause and leaves the back-off where it was. Otherwise the pause
    // doubles up to the limit: with the default timings 1, 2, 4, 5 and then 5 seconds.
    if (next <= std::chrono::nanoseconds::zero()) {
      next = wait;
      wait = std::min(wait * 2, opts_.timing.poll_max);
    }
    if (Error e = co_await Sleep(ctx, next)) co_return e;
  }
}

// One challenge answer that the order put up, and how it is taken down.
struct Client::Answer {
  // The identifier the CA put in the authorization, not the name as ordered: for *.D it is plain
  // D.
  std::string name;
  std::string authz_url;
  std::string chall_url;
  // HTTP-01 and TLS-ALPN-01: the registry entry to drop.
  std::string token;
  // Selects the branch in cleanup: a filled fqdn means DNS-01, this flag TLS-ALPN-01, a filled
  // token HTTP-01.
  bool alpn = false;
  // DNS-01: the record to remove.
  std::string fqdn, record_id;
};

// The state of one order, shared by its steps and by the clean-up that runs
// after them whatever their outcome.
struct Client::Order {
  std::vector<std::string> names;
  std::string type;
  std::shared_ptr<Account> acct;
  // Holds only answers that are really up. runOrder appends each one after it is in place, and
  // cleanup empties the list.
  std::vector<Answer> answers;
  Context parent;  // for the DNS removals after a cancellation
};

namespace {

std::string statusOf(std::string_view body) {
  auto v = qv::json::ParseValue(body);
  return v.ok() ? member(*v, "status") : "";
}

}  // namespace

// Each type gets a complete order of its own, and the first certificate wins. If all fail, the
// error of the last type tried is returned.
asio::awaitable<Result<Issued>> Client::Obtain(Context ctx, std::vector<std::string> names) {
  if (names.empty()) co_return Error::New("acme: a certificate needs at least one name");
  bool wildcard = false;
  for (const auto& n : names) wildcard = wildcard || n.starts_with("*.");
  Error last;
  std::vector<std::string> types = opts_.challenge_types;
  // Index loops with copies: g++ 12 keeps reference locals across a
  // suspension unreliably.
  for (size_t i = 0; i < types.size(); ++i) {
    std::string type = types[i];
    // CAs validate wildcards through DNS only. One wildcard among the names rules out the other
    // types for the whole order, as an order is answered with a single type.
    if (wildcard && type != "dns-01") continue;
    Result<Issued> r = co_await obtainWith(ctx, names, type);
    if (r.ok()) co_return r;
    last = r.error();
    // Looks at the caller's context, not the limited one made in obtainWith. An order that ran
    // into its own time limit therefore still lets the next type have a try.
    if (ctx.Done()) break;
    // A CA that asked for a pause refuses the next order as well.
    if (const Problem* p = AsProblem(last); p && p->RetryAfter.count() > 0) break;
  }
  // Still unset only if the loop skipped every type, which happens when a wildcard is asked for
  // and dns-01 is not among them.
  if (!last) {
    co_return Errorf("acme: {} needs a dns-01 challenge, which is not configured", names[0]);
  }
  co_return last;
}

// Both success and failure of runOrder come back as a value, so the clean-up after it is reached
// either way. The Order is shared so that answers put up before a failure are still known here.
asio::awaitable<Result<Issued>> Client::obtainWith(Context parent, std::vector<std::string> names,
                                                   std::string type) {
  auto limited = WithTimeout(parent, opts_.timing.order_timeout);
  Context ctx = limited.first;
  auto o = std::make_shared<Order>();
  o->names = std::move(names);
  o->type = std::move(type);
  o->parent = parent;
  Result<Issued> r = co_await runOrder(ctx, o);
  // Answers are taken away when the order ends, whatever its outcome; a
  // cancelled order still removes its DNS records within a limit of its own.
  co_await cleanup(o);
  limited.second();
  co_return r;
}

// May run twice for one order, after the authorizations are valid and again from obtainWith. The
// list is emptied at the end, so the second run finds nothing to do.
asio::awaitable<void> Client::cleanup(std::shared_ptr<Order> o) {
  for (size_t i = 0; i < o->answers.size(); ++i) {
    Answer a = o->answers[i];
    if (!a.fqdn.empty()) {
      // Derived from the caller's context with its cancellation cut off, because the order's own
      // context may have expired already. The 30 seconds apply to each record separately.
      auto limited = WithTimeout(WithoutCancel(o->parent), std::chrono::seconds(30));
      Context c = limited.first;
      std::shared_ptr<DNSProvider> prov = opts_.dns_provider;
      std::string fqdn = a.fqdn, rid = a.record_id;
      auto work = [prov, c, fqdn, rid] { return prov->Remove(c, fqdn, rid); };
      // The outcome of a removal does not reach the order's result, and the loop goes on to the
      // remaining answers.
      co_await BlockingTransfer(std::move(work));
      limited.second();
    } else if (a.alpn) {
      opts_.challenges->RemoveTLSALPN(a.name);
    } else if (!a.token.empty()) {
      opts_.challenges->RemoveHTTP(a.name, a.token);
    }
  }
  o->answers.clear();
}

// Takes one order from creation to download: create it, put up all answers, wait for DNS, trigger
// the challenges, poll the authorizations, finalize with a CSR and fetch the chain. It may return
// at any step, since obtainWith removes whatever o->answers lists by then.
asio::awaitable<Result<Issued>> Client::runOrder(Context ctx, std::shared_ptr<Order> o) {
  Result<std::shared_ptr<Account>> acct_r = co_await account(ctx, opts_.email);
  if (!acct_r.ok()) co_return acct_r.error();
  std::shared_ptr<Account> acct = *acct_r;
  o->acct = acct;

  json::array ids;
  for (const auto& n : o->names) ids.push_back(json::object{{"type", "dns"}, {"value", n}});
  std::string new_order;
  {
    std::lock_guard lk(mu_);
    new_order = dir_.new_order;
  }
  std::string order_body = json::serialize(json::object{{"identifiers", ids}});
  Result<Response> created = co_await postWith(ctx, new_order, order_body, acct);
  if (!created.ok() && accountRefused(created.error(), *acct)) {
    // The CA lost the stored account (a reset, a deactivation), or the
    // stored key is not the one the URL was registered with: a new
    // registration, once, instead of the same refusal at every retry.
    if (Error e = co_await forgetAccount(ctx, opts_.email, acct)) co_return e;
    acct_r = co_await account(ctx, opts_.email);
    if (!acct_r.ok()) co_return acct_r.error();
    // Everything below signs with acct, and the thumbprint is taken from it as well, so the switch
    // has to happen before the first answer is made. A mix of old and new key would fail
    // validation.
    acct = *acct_r;
    o->acct = acct;
    created = co_await postWith(ctx, new_order, std::move(order_body), acct);
  }
  if (!created.ok()) co_return Wrapf(created.error(), "acme: ordering {}", o->names[0]);
  std::string order_url(created->header.Get("Location"));
  auto order = parseBody("order", created->body);
  if (!order.ok()) co_return order.error();
  std::string finalize = member(*order, "finalize");
  std::vector<std::string> authz_urls;
  if (const json::value* authzs = order->as_object().if_contains("authorizations");
      authzs && authzs->is_array()) {
    for (const auto& a : authzs->as_array()) {
      if (a.is_string()) authz_urls.emplace_back(a.as_string());
    }
  } else {
    // Clearing the URL lets the single check below also report an order whose authorizations are
    // missing or not an array.
    order_url.clear();
  }
  if (order_url.empty() || finalize.empty()) {
    co_return Error::New("acme: order without Location, finalize or authorizations");
  }

  // Every authorization of the order is answered before the first is
  // triggered: D and *.D put two TXT values at one name, both present at once.
  std::string thumb = acct->key.Thumbprint();
  std::vector<std::pair<std::string, std::string>> txt;  // fqdn, value
  for (size_t i = 0; i < authz_urls.size(); ++i) {
    std::string url = authz_urls[i];
    Result<Response> got = co_await postWith(ctx, url, std::string(), acct);
    if (!got.ok()) co_return got.error();
    auto az = parseBody("authorization", got->body);
    if (!az.ok()) co_return az.error();
    std::string status = member(*az, "status");
    const json::value* ident = az->as_object().if_contains("identifier");
    std::string name = ident ? member(*ident, "value") : "";
    // The CA may still hold a valid authorization from an earlier order. It needs no answer, so no
    // entry is made and the name is skipped in the trigger and poll loops too.
    if (status == "valid") continue;
    if (status != "pending") co_return Errorf("acme: authorization for {} is {}", name, status);
    std::string token, chall_url;
    if (const json::value* chs = az->as_object().if_contains("challenges");
        chs && chs->is_array()) {
      for (const auto& c : chs->as_array()) {
        if (member(c, "type") == o->type) {
          token = member(c, "token");
          chall_url = member(c, "url");
          // The first challenge of the wanted type is taken; the CA offers several types for a
          // name, and one answer is enough.
          break;
        }
      }
    }
    if (token.empty() || chall_url.empty()) {
      co_return Errorf("acme: no {} challenge offered for {}", o->type, name);
    }
    // Ties the CA's token to the account key: token "abc" and thumbprint "XYZ" give "abc.XYZ".
    // HTTP-01 serves this text as it is, while DNS-01 publishes its encoded SHA-256 digest.
    std::string key_auth = token + "." + thumb;
    Answer ans;
    ans.name = name;
    ans.authz_url = url;
    ans.chall_url = chall_url;
    if (o->type == "http-01") {
      opts_.challenges->AddHTTP(name, token, key_auth);
      ans.token = token;
    } else if (o->type == "tls-alpn-01") {
      // Makes a key: a short CPU step, on the blocking pool all the same.
      std::shared_ptr<ChallengeRegistry> reg = opts_.challenges;
      auto work = [reg, name, key_auth] { return reg->AddTLSALPN(name, key_auth); };
      Error added = co_await Blocking(std::move(work));
      if (added) co_return added;
      ans.alpn = true;
    } else {
      std::string fqdn = "_acme-challenge." + name;
      std::string value = Base64URL(SHA256(key_auth));
      std::shared_ptr<DNSProvider> prov = opts_.dns_provider;
      auto work = [prov, ctx, fqdn, value] { return prov->Present(ctx, fqdn, value); };
      Result<std::string> id = co_await BlockingTransfer(std::move(work));
      if (!id.ok()) co_return Wrapf(id.error(), "acme: presenting the DNS-01 record of {}", name);
      ans.fqdn = fqdn;
      // Needed besides the fqdn, because two records of one order can share a name; the provider's
      // id tells cleanup which of them to remove.
      ans.record_id = *id;
      txt.emplace_back(fqdn, value);
    }
    // Reached only once the answer is up. If putting it up fails, this one has no entry, and the
    // earlier ones are still taken down by obtainWith.
    o->answers.push_back(std::move(ans));
  }

  if (!txt.empty()) {
    // Every record was put up before the first check; answered anyway once
    // the wait runs out, since the CA may see more than our resolver.
    auto until = std::chrono::steady_clock::now() + opts_.timing.propagation_timeout;
    std::shared_ptr<const dns::Resolver> resolver = opts_.resolver;
    for (;;) {
      auto work = [resolver, ctx, txt] {
        // One pass succeeds only if every value is visible. A failed lookup counts as not found,
        // and all values at a name are compared, since a name may carry more than one.
        for (const auto& [fqdn, value] : txt) {
          auto got = resolver->LookupTXT(ctx, fqdn);
          bool found = false;
          if (got.ok()) {
            for (const auto& v : *got) found = found || v == value;
          }
          if (!found) return false;
        }
        return true;
      };
      bool all = co_await Blocking(std::move(work));
      // Tested after the lookup, so at least one check is made whatever the timeout. With the
      // defaults of 2 seconds and 2 minutes, there are at most about 60 pauses.
      if (all || std::chrono::steady_clock::now() >= until) break;
      if (Error e = co_await Sleep(ctx, opts_.timing.propagation_interval)) co_return e;
    }
  }

  std::vector<Answer> answers = o->answers;
  for (size_t i = 0; i < answers.size(); ++i) {
    Answer ans = answers[i];
    // The empty object tells the CA to start validating. All challenges are triggered before the
    // first poll, so the CA can work on them side by side.
    Result<Response> r = co_await postWith(ctx, ans.chall_url, "{}", acct);
    if (!r.ok()) co_return Wrapf(r.error(), "acme: answering the challenge of {}", ans.name);
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    Answer ans = answers[i];
    Result<std::string> r = co_await poll(ctx, ans.authz_url, acct, [](std::string_view body) -> Result<bool> {
      auto v = parseBody("authorization", body);
      if (!v.ok()) return v.error();
      // Pending and processing keep the poll going. Any other status but valid is final, and the
      // loop below looks for the reason among the challenges.
      std::string s = member(*v, "status");
      if (s == "valid") return true;
      if (s == "pending" || s == "processing") return false;
      Error why = Errorf("acme: authorization is {}", s);
      if (const json::value* chs = v->as_object().if_contains("challenges");
          chs && chs->is_array()) {
        for (const auto& c : chs->as_array()) {
          if (const json::value* e = c.is_object() ? c.as_object().if_contains("error") : nullptr) {
            const json::value* st = e->is_object() ? e->as_object().if_contains("status") : nullptr;
            // Replaces the plain status message with the CA's own problem, using 0 if it gives no
            // status; with several errors the last one is reported. No pause is passed on, so
            // Obtain may go on to the next challenge type.
            why = problemFrom(st && st->is_int64() ? static_cast<int>(st->as_int64()) : 0, *e);
          }
        }
      }
      return why;
    });
    if (!r.ok()) co_return Wrapf(r.error(), "acme: {} challenge of {}", o->type, ans.name);
  }
  // The authorizations are valid: their answers go now, before finalisation.
  co_await cleanup(o);

  // Makes the test that poll applies to an order body. With want "valid", a "ready" still means
  // waiting; "invalid" or any unknown status ends the poll with an error, and a body without a
  // readable status is reported as unreadable.
  auto orderState = [](std::string want) {
    return [want](std::string_view body) -> Result<bool> {
      std::string s = statusOf(body);
      if (s == want || s == "valid") return true;
      if (s == "pending" || s == "ready" || s == "processing") return false;
      return Errorf("acme: order is {}", s.empty() ? "unreadable" : s);
    };
  };
  Result<std::string> ready = co_await poll(ctx, order_url, acct, orderState("ready"));
  if (!ready.ok()) co_return ready.error();

  // The certificate gets a new key of its own, apart from the account key; AccountKey serves here
  // just as a key type.
  auto cert_key = AccountKey::Generate();
  if (!cert_key.ok()) co_return cert_key.error();
  std::string final_body = *ready;
  if (statusOf(final_body) != "valid") {
    // Built from the names the order was created with, since the CA refuses a CSR whose names
    // differ from the order's.
    auto csr = MakeCSR(*cert_key, o->names);
    if (!csr.ok()) co_return csr.error();
    std::string fin_body = json::serialize(json::object{{"csr", Base64URL(*csr)}});
    Result<Response> fin = co_await postWith(ctx, finalize, std::move(fin_body), acct);
    if (!fin.ok()) co_return Wrapf(fin.error(), "acme: finalizing {}", o->names[0]);
    Result<std::string> valid = co_await poll(ctx, order_url, acct, orderState("valid"));
    if (!valid.ok()) co_return valid.error();
    // The polled body already holds the finished order, certificate URL included, so it is parsed
    // below without another request.
    final_body = std::move(*valid);
  }
  auto done = parseBody("order", final_body);
  if (!done.ok()) co_return done.error();
  std::string cert_url = member(*done, "certificate");
  if (cert_url.empty()) co_return Error::New("acme: valid order without a certificate URL");
  Result<Response> cert = co_await postWith(ctx, cert_url, std::string(), acct);
  if (!cert.ok()) co_return Wrapf(cert.error(), "acme: downloading {}", cert_url);
  // A status below 400 does not prove that a chain came back. This keeps an error page or another
  // format from being returned as CertPEM.
  if (cert->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    co_return Error::New("acme: the certificate download is not PEM");
  }
  auto key_pem = cert_key->PEM();
  if (!key_pem.ok()) co_return key_pem.error();
  Issued out;
  out.CertPEM = std::move(cert->body);
  out.KeyPEM = std::move(*key_pem);
  out.URL = cert_url;
  out.AccountEmail = opts_.email;
  co_return out;
}

// Converts the certificate from PEM to the DER form the protocol asks for, then posts it signed by
// the account of account_email. If that account is neither cached nor stored, the call registers
// it first.
asio::awaitable<Error> Client::Revoke(Context ctx, std::string cert_pem, std::string account_email,
                                      int reason) {
  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // Reads the first certificate in the text. In a chain as Obtain returns it, that is the issued
  // one, ahead of its intermediates.
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (x == nullptr) co_return Error::New("acme: revoke: unreadable certificate");
  // With a null target, i2d_X509 only reports the length. The second call writes the bytes and
  // moves the pointer it is given, hence the separate p.
  int n = i2d_X509(x, nullptr);
  std::string der(n > 0 ? n : 0, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  X509_free(x);
  Result<std::shared_ptr<Account>> acct = co_await account(ctx, std::move(account_email));
  if (!acct.ok()) co_return acct.error();
  std::string url;
  {
    std::lock_guard lk(mu_);
    // Read after account(), which has loaded the directory by the time it succeeds; before that
    // the field could be empty for a CA that does offer revocation.
    url = dir_.revoke_cert;
  }
  if (url.empty()) co_return Error::New("acme: the directory offers no revokeCert");
  std::string body = json::serialize(json::object{{"certificate", Base64URL(der)}, {"reason", reason}});
  Result<Response> r = co_await postWith(ctx, url, std::move(body), *acct);
  if (!r.ok()) co_return r.error();
  co_return Error();
}

}  // namespace qv::platform::acme
