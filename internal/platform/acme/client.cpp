#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <ctime>

#include "internal/platform/acme/acme.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"

namespace qv::platform::acme {
namespace json = boost::json;

namespace {

constexpr int kBadNonceRetries = 8;
constexpr size_t kNoncePool = 32;

std::string quoted(std::string_view s) { return json::serialize(json::string(s)); }

std::string member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const json::value* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

Result<json::value> parseBody(std::string_view what, std::string_view body) {
  auto v = qv::json::ParseValue(body);
  if (!v.ok() || !v->is_object()) return Errorf("acme: unreadable {}", what);
  return std::move(*v);
}

Error problemFrom(int status, const json::value& v) {
  Problem p;
  p.Status = status;
  p.Type = member(v, "type");
  p.Detail = member(v, "detail");
  std::string text = fmt::format("acme: {} (HTTP {}): {}", p.Type, status, p.Detail);
  return Error::Typed(std::move(p), std::move(text));
}

Error problemOf(const Client::Response& r) {
  auto v = qv::json::ParseValue(r.body);
  if (!v.ok() || !v->is_object()) return Errorf("acme: unexpected answer (HTTP {})", r.status);
  return problemFrom(r.status, *v);
}

}  // namespace

const Problem* AsProblem(const Error& err) { return As<Problem>(err); }

bool IsProblem(const Error& err, std::string_view name) {
  const Problem* p = AsProblem(err);
  return p != nullptr && p->Type.size() > name.size() && p->Type.ends_with(name) &&
         p->Type[p->Type.size() - name.size() - 1] == ':';
}

Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (Error e = ctx.Err()) return e;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Registration reg = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait_for(lk, d, [&] { return ended; });
  lk.unlock();
  reg.Reset();
  return ctx.Err();
}

std::chrono::nanoseconds RetryAfter(std::string_view value,
                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return {};
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    if (value.size() > 9) return std::chrono::hours(24);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  std::tm tm{};
  std::string s(value);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return {};
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  return at > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(at - now)
                  : std::chrono::nanoseconds{};
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  if (opts.directory_url.empty()) return Error::New("acme: a directory URL is required");
  if (!opts.storage) return Error::New("acme: a storage is required");
  if (!opts.http) {
    http::ClientOptions o;
    o.follow_redirects = false;
    o.max_response_bytes = 1u << 20;
    o.timeout = std::chrono::seconds(30);
    opts.http = std::make_shared<http::ClientDoer>(std::move(o));
  }
  if (!opts.challenges) opts.challenges = std::make_shared<ChallengeRegistry>();
  if (!opts.resolver) opts.resolver = dns::Resolver::System();
  if (opts.challenge_types.empty()) {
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

Error Client::loadDirectory(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (have_dir_) return {};
  }
  http::ClientRequest req;
  req.url = opts_.directory_url;
  auto resp = opts_.http->Do(ctx, req);
  if (!resp.ok()) return Wrapf(resp.error(), "acme: directory {}", opts_.directory_url);
  if (resp->status != 200) {
    return Errorf("acme: directory {}: HTTP {}", opts_.directory_url, resp->status);
  }
  auto v = parseBody("directory", resp->body);
  if (!v.ok()) return v.error();
  Directory d{member(*v, "newNonce"), member(*v, "newAccount"), member(*v, "newOrder"),
              member(*v, "revokeCert")};
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return Errorf("acme: directory {} lacks newNonce, newAccount or newOrder",
                  opts_.directory_url);
  }
  std::lock_guard lk(mu_);
  dir_ = std::move(d);
  have_dir_ = true;
  return {};
}

void Client::keepNonce(const http::Headers& h) {
  std::string_view n = h.Get("Replay-Nonce");
  if (n.empty()) return;
  std::lock_guard lk(mu_);
  if (nonces_.size() >= kNoncePool) nonces_.erase(nonces_.begin());
  nonces_.emplace_back(n);
}

Result<std::string> Client::nonce(const Context& ctx) {
  std::string url;
  {
    std::lock_guard lk(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
    url = dir_.new_nonce;
  }
  http::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  auto resp = opts_.http->Do(ctx, req);
  if (!resp.ok()) return Wrap(resp.error(), "acme: new nonce");
  std::string n(resp->header.Get("Replay-Nonce"));
  if (n.empty()) return Errorf("acme: new nonce: no Replay-Nonce (HTTP {})", resp->status);
  return n;
}

Result<Client::Response> Client::postWith(const Context& ctx, const std::string& url,
                                          std::string_view payload, const Account& acct) {
  QV_RETURN_IF_ERROR(loadDirectory(ctx));
  std::string payload64 = Base64URL(payload);
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx);
    if (!n.ok()) return n.error();
    std::string prot = R"({"alg":"ES256",)";
    prot += acct.kid.empty() ? "\"jwk\":" + acct.key.JWK() : "\"kid\":" + quoted(acct.kid);
    prot += ",\"nonce\":" + quoted(*n) + ",\"url\":" + quoted(url) + "}";
    std::string prot64 = Base64URL(prot);
    auto sig = acct.key.Sign(prot64 + "." + payload64);
    if (!sig.ok()) return sig.error();
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/jose+json");
    req.body = R"({"protected":")" + prot64 + R"(","payload":")" + payload64 +
               R"(","signature":")" + Base64URL(*sig) + "\"}";
    auto resp = opts_.http->Do(ctx, req);
    if (!resp.ok()) return Wrapf(resp.error(), "acme: POST {}", url);
    keepNonce(resp->header);
    Response out{resp->status, std::move(resp->header), std::move(resp->body)};
    if (out.status >= 400) {
      Error perr = problemOf(out);
      // The refusal carried a fresh nonce (kept above), which the next try uses.
      if (IsProblem(perr, "badNonce") && attempt < kBadNonceRetries) continue;
      return perr;
    }
    return out;
  }
}

Result<Client::Response> Client::postAsGet(const Context& ctx, const std::string& url,
                                           const Account& acct) {
  return postWith(ctx, url, "", acct);
}

Result<Client::Response> Client::Post(const Context& ctx, const std::string& url,
                                      std::string_view payload, std::string_view account_email) {
  auto acct = account(ctx, account_email);
  if (!acct.ok()) return acct.error();
  return postWith(ctx, url, payload, **acct);
}

Result<std::shared_ptr<Client::Account>> Client::account(const Context& ctx,
                                                         std::string_view email) {
  QV_RETURN_IF_ERROR(loadDirectory(ctx));
  std::lock_guard lk(account_mu_);
  auto it = accounts_.find(std::string(email));
  if (it != accounts_.end()) return it->second;

  std::string dir = opts_.directory_url;
  if (size_t s = dir.find("://"); s != std::string::npos) dir = dir.substr(s + 3);
  std::string who = email.empty() ? "default" : std::string(email);
  std::string key_name = FileStorage::Key({"acme", dir, who, "account.key"});
  std::string url_name = FileStorage::Key({"acme", dir, who, "account.url"});

  auto acct = std::make_shared<Account>();
  auto pem = opts_.storage->Load(key_name);
  if (pem.ok()) {
    auto k = AccountKey::FromPEM(*pem);
    SecureWipe(*pem);
    if (!k.ok()) return Wrapf(k.error(), "acme: account key {}", key_name);
    acct->key = std::move(*k);
  } else if (Is(pem.error(), ErrNotExist)) {
    auto k = AccountKey::Generate();
    if (!k.ok()) return k.error();
    auto out = k->PEM();
    if (!out.ok()) return out.error();
    Error err = opts_.storage->Store(key_name, *out);
    SecureWipe(*out);
    QV_RETURN_IF_ERROR(err);
    acct->key = std::move(*k);
  } else {
    return pem.error();
  }
  if (auto url = opts_.storage->Load(url_name); url.ok() && !url->empty()) {
    acct->kid = *url;
  } else {
    json::object p;
    p["termsOfServiceAgreed"] = true;
    if (!email.empty()) p["contact"] = json::array{json::string("mailto:" + std::string(email))};
    std::string new_account;
    {
      std::lock_guard dl(mu_);
      new_account = dir_.new_account;
    }
    auto resp = postWith(ctx, new_account, json::serialize(p), *acct);  // no kid yet: jwk
    if (!resp.ok()) return Wrap(resp.error(), "acme: registering the account");
    std::string kid(resp->header.Get("Location"));
    if (kid.empty()) return Error::New("acme: registering the account: no Location");
    QV_RETURN_IF_ERROR(opts_.storage->Store(url_name, kid));
    acct->kid = std::move(kid);
  }
  accounts_[std::string(email)] = acct;
  return acct;
}

Result<std::string> Client::AccountURL(const Context& ctx) {
  auto a = account(ctx, opts_.email);
  if (!a.ok()) return a.error();
  return (*a)->kid;
}

Result<std::string> Client::poll(const Context& ctx, const std::string& url, const Account& acct,
                                 const std::function<Result<bool>(std::string_view)>& done) {
  std::chrono::nanoseconds wait = opts_.timing.poll_initial;
  for (;;) {
    auto resp = postAsGet(ctx, url, acct);
    if (!resp.ok()) return resp.error();
    auto d = done(resp->body);
    if (!d.ok()) return d.error();
    if (*d) return std::move(resp->body);
    std::chrono::nanoseconds next =
        RetryAfter(resp->header.Get("Retry-After"), std::chrono::system_clock::now());
    if (next <= std::chrono::nanoseconds::zero()) {
      next = wait;
      wait = std::min(wait * 2, opts_.timing.poll_max);
    }
    QV_RETURN_IF_ERROR(SleepFor(ctx, next));
  }
}

namespace {

struct Answer {
  std::string name;
  std::string authz_url;
  std::string chall_url;
  std::function<void()> cleanup;
};

std::string statusOf(std::string_view body) {
  auto v = qv::json::ParseValue(body);
  return v.ok() ? member(*v, "status") : "";
}

}  // namespace

Result<Issued> Client::Obtain(const Context& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return Error::New("acme: a certificate needs at least one name");
  bool wildcard = false;
  for (const auto& n : names) wildcard = wildcard || n.starts_with("*.");
  Error last;
  for (const auto& type : opts_.challenge_types) {
    if (wildcard && type != "dns-01") continue;
    auto r = obtainWith(ctx, names, type);
    if (r.ok()) return r;
    last = r.error();
    if (ctx.Done()) break;
  }
  if (!last) return Errorf("acme: {} needs a dns-01 challenge, which is not configured", names[0]);
  return last;
}

Result<Issued> Client::obtainWith(const Context& parent, const std::vector<std::string>& names,
                                  const std::string& type) {
  auto [ctx, cancel] = WithTimeout(parent, opts_.timing.order_timeout);
  struct CancelOnExit {
    CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancel_guard{cancel};
  auto acct_r = account(ctx, opts_.email);
  if (!acct_r.ok()) return acct_r.error();
  const Account& acct = **acct_r;

  json::array ids;
  for (const auto& n : names) ids.push_back(json::object{{"type", "dns"}, {"value", n}});
  std::string new_order;
  {
    std::lock_guard lk(mu_);
    new_order = dir_.new_order;
  }
  auto created = postWith(ctx, new_order, json::serialize(json::object{{"identifiers", ids}}), acct);
  if (!created.ok()) return Wrapf(created.error(), "acme: ordering {}", names[0]);
  std::string order_url(created->header.Get("Location"));
  auto order = parseBody("order", created->body);
  if (!order.ok()) return order.error();
  std::string finalize = member(*order, "finalize");
  const json::value* authzs = order->as_object().if_contains("authorizations");
  if (order_url.empty() || finalize.empty() || !authzs || !authzs->is_array()) {
    return Error::New("acme: order without Location, finalize or authorizations");
  }

  // Answers are taken away when this order ends, whatever its outcome; a
  // cancelled order still removes its DNS records within its own limit.
  std::vector<Answer> answers;
  struct Cleanup {
    std::vector<Answer>& a;
    ~Cleanup() {
      for (auto& x : a) {
        if (x.cleanup) x.cleanup();
      }
    }
  } cleanup{answers};

  std::string thumb = acct.key.Thumbprint();
  std::vector<std::pair<std::string, std::string>> txt;  // fqdn, value
  for (const auto& a : authzs->as_array()) {
    if (!a.is_string()) continue;
    std::string url(a.as_string());
    auto got = postAsGet(ctx, url, acct);
    if (!got.ok()) return got.error();
    auto az = parseBody("authorization", got->body);
    if (!az.ok()) return az.error();
    std::string status = member(*az, "status");
    const json::value* ident = az->as_object().if_contains("identifier");
    std::string name = ident ? member(*ident, "value") : "";
    if (status == "valid") continue;
    if (status != "pending") return Errorf("acme: authorization for {} is {}", name, status);
    const json::value* chs = az->as_object().if_contains("challenges");
    std::string token, chall_url;
    if (chs && chs->is_array()) {
      for (const auto& c : chs->as_array()) {
        if (member(c, "type") == type) {
          token = member(c, "token");
          chall_url = member(c, "url");
          break;
        }
      }
    }
    if (token.empty() || chall_url.empty()) {
      return Errorf("acme: no {} challenge offered for {}", type, name);
    }
    std::string key_auth = token + "." + thumb;
    Answer ans{name, url, chall_url, nullptr};
    if (type == "http-01") {
      opts_.challenges->AddHTTP(name, token, key_auth);
      ans.cleanup = [reg = opts_.challenges, name, token] { reg->RemoveHTTP(name, token); };
    } else if (type == "tls-alpn-01") {
      QV_RETURN_IF_ERROR(opts_.challenges->AddTLSALPN(name, key_auth));
      ans.cleanup = [reg = opts_.challenges, name] { reg->RemoveTLSALPN(name); };
    } else {
      std::string fqdn = "_acme-challenge." + name;
      std::string value = Base64URL(SHA256(key_auth));
      auto id = opts_.dns_provider->Present(ctx, fqdn, value);
      if (!id.ok()) return Wrapf(id.error(), "acme: presenting the DNS-01 record of {}", name);
      ans.cleanup = [prov = opts_.dns_provider, fqdn, rid = *id, parent] {
        auto [c, done] = WithTimeout(WithoutCancel(parent), std::chrono::seconds(30));
        prov->Remove(c, fqdn, rid);
        done();
      };
      txt.emplace_back(fqdn, value);
    }
    answers.push_back(std::move(ans));
  }

  if (!txt.empty()) {
    // Every record was put up before the first check; answered anyway once
    // the wait runs out, since the CA may see more than our resolver.
    auto until = std::chrono::steady_clock::now() + opts_.timing.propagation_timeout;
    for (;;) {
      bool all = true;
      for (const auto& [fqdn, value] : txt) {
        auto got = opts_.resolver->LookupTXT(ctx, fqdn);
        bool found = false;
        if (got.ok()) {
          for (const auto& v : *got) found = found || v == value;
        }
        all = all && found;
        if (!all) break;
      }
      if (all || std::chrono::steady_clock::now() >= until) break;
      QV_RETURN_IF_ERROR(SleepFor(ctx, opts_.timing.propagation_interval));
    }
  }

  for (const auto& ans : answers) {
    auto r = postWith(ctx, ans.chall_url, "{}", acct);
    if (!r.ok()) return Wrapf(r.error(), "acme: answering the challenge of {}", ans.name);
  }
  for (const auto& ans : answers) {
    auto r = poll(ctx, ans.authz_url, acct, [&](std::string_view body) -> Result<bool> {
      auto v = parseBody("authorization", body);
      if (!v.ok()) return v.error();
      std::string s = member(*v, "status");
      if (s == "valid") return true;
      if (s == "pending" || s == "processing") return false;
      Error why = Errorf("acme: authorization is {}", s);
      if (const json::value* chs = v->as_object().if_contains("challenges");
          chs && chs->is_array()) {
        for (const auto& c : chs->as_array()) {
          if (const json::value* e = c.is_object() ? c.as_object().if_contains("error") : nullptr) {
            const json::value* st = e->is_object() ? e->as_object().if_contains("status") : nullptr;
            why = problemFrom(st && st->is_int64() ? static_cast<int>(st->as_int64()) : 0, *e);
          }
        }
      }
      return why;
    });
    if (!r.ok()) return Wrapf(r.error(), "acme: {} challenge of {}", type, ans.name);
  }
  for (auto& ans : answers) {
    if (ans.cleanup) ans.cleanup();
    ans.cleanup = nullptr;
  }

  auto orderState = [](std::string_view want) {
    return [want](std::string_view body) -> Result<bool> {
      std::string s = statusOf(body);
      if (s == want || s == "valid") return true;
      if (s == "pending" || s == "ready" || s == "processing") return false;
      return Errorf("acme: order is {}", s.empty() ? "unreadable" : s);
    };
  };
  auto ready = poll(ctx, order_url, acct, orderState("ready"));
  if (!ready.ok()) return ready.error();

  auto cert_key = AccountKey::Generate();
  if (!cert_key.ok()) return cert_key.error();
  std::string final_body = *ready;
  if (statusOf(final_body) != "valid") {
    auto csr = MakeCSR(*cert_key, names);
    if (!csr.ok()) return csr.error();
    auto fin = postWith(ctx, finalize, json::serialize(json::object{{"csr", Base64URL(*csr)}}), acct);
    if (!fin.ok()) return Wrapf(fin.error(), "acme: finalizing {}", names[0]);
    auto valid = poll(ctx, order_url, acct, orderState("valid"));
    if (!valid.ok()) return valid.error();
    final_body = std::move(*valid);
  }
  auto done = parseBody("order", final_body);
  if (!done.ok()) return done.error();
  std::string cert_url = member(*done, "certificate");
  if (cert_url.empty()) return Error::New("acme: valid order without a certificate URL");
  auto cert = postAsGet(ctx, cert_url, acct);
  if (!cert.ok()) return Wrapf(cert.error(), "acme: downloading {}", cert_url);
  if (cert->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error::New("acme: the certificate download is not PEM");
  }
  auto key_pem = cert_key->PEM();
  if (!key_pem.ok()) return key_pem.error();
  return Issued{std::move(cert->body), std::move(*key_pem), cert_url, opts_.email};
}

Error Client::Revoke(const Context& ctx, std::string_view cert_pem,
                     std::string_view account_email, int reason) {
  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (x == nullptr) return Error::New("acme: revoke: unreadable certificate");
  int n = i2d_X509(x, nullptr);
  std::string der(n > 0 ? n : 0, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  X509_free(x);
  auto acct = account(ctx, account_email);
  if (!acct.ok()) return acct.error();
  std::string url;
  {
    std::lock_guard lk(mu_);
    url = dir_.revoke_cert;
  }
  if (url.empty()) return Error::New("acme: the directory offers no revokeCert");
  json::object body{{"certificate", Base64URL(der)}, {"reason", reason}};
  auto r = postWith(ctx, url, json::serialize(body), **acct);
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace qv::platform::acme
