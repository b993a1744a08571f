// An ACME (RFC 8555) client: accounts, orders with HTTP-01, TLS-ALPN-01 and
// DNS-01 challenges, finalisation, certificate download and revocation, over
// the HTTP layer's outbound interface. Every call blocks its thread (HTTP,
// polls, DNS checks): run it on the blocking pool, never on an I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/acme/jws.h"
#include "internal/platform/acme/storage.h"
#include "internal/platform/context/context.h"
#include "internal/platform/dns/dns.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::acme {

// Zero fields take the defaults.
struct Timing {
  std::chrono::nanoseconds propagation_interval{};  // 2 s between DNS checks
  std::chrono::nanoseconds propagation_timeout{};   // 2 min, then answered anyway
  std::chrono::nanoseconds poll_initial{};          // 1 s, first poll without Retry-After
  std::chrono::nanoseconds poll_max{};              // 5 s, the longest such wait
  std::chrono::nanoseconds order_timeout{};         // 5 min for one order's polls
};

// An ACME problem document (RFC 7807) as an error payload. The error's text
// is "acme: <type> (HTTP <status>): <detail>" with the whole type URN.
struct Problem {
  std::string Type;
  std::string Detail;
  int Status = 0;
};
const Problem* AsProblem(const Error& err);
// Whether the problem type ends in ":<name>" ("alreadyRevoked", "badNonce").
bool IsProblem(const Error& err, std::string_view name);

// The answers to HTTP-01 and TLS-ALPN-01 challenges of this process, shared
// by every client and served by the plain-HTTP handler and the TLS listener.
class ChallengeRegistry {
 public:
  void AddHTTP(std::string_view host, std::string_view token, std::string key_auth);
  void RemoveHTTP(std::string_view host, std::string_view token);
  // Makes the challenge certificate of the name at once (a fresh P-256 key).
  Error AddTLSALPN(std::string_view name, std::string_view key_auth);
  void RemoveTLSALPN(std::string_view name);

  // The key authorisation for a request to "/.well-known/acme-challenge/<token>"
  // whose Host (port stripped, case ignored) is the challenge's name.
  std::optional<std::string> HTTPAnswer(std::string_view host, std::string_view path) const;
  // For a hello that offers exactly "acme-tls/1": the challenge certificate
  // of its server name, or an error when there is none. Any other hello:
  // nullptr (not a challenge).
  Result<tls::CertificatePtr> GetCertificate(const tls::ClientHelloInfo& hello) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> http_;  // "<host>\n<token>" -> key authorisation
  std::map<std::string, tls::CertificatePtr> alpn_;
};

// Answers the registry's HTTP-01 challenges ("GET /.well-known/acme-challenge/<token>"
// for the challenge's own Host) and passes every other request to next
// (absent: "not found").
http::HandlerPtr HTTPChallengeHandler(std::shared_ptr<const ChallengeRegistry> reg,
                                      http::HandlerPtr next);

// A DNS-01 provider puts one TXT value at a name and takes it away again.
class DNSProvider {
 public:
  virtual ~DNSProvider() = default;
  // fqdn without trailing dot ("_acme-challenge.example.com"); gives the
  // record's ID for Remove.
  virtual Result<std::string> Present(const Context& ctx, std::string_view fqdn,
                                      std::string_view value) = 0;
  virtual Error Remove(const Context& ctx, std::string_view fqdn, std::string_view record_id) = 0;
};

struct ClientOptions {
  std::string directory_url;
  std::string email;  // the account's contact; empty: none
  // Outbound calls; default: the HTTP client without redirects, answers cut at 1 MiB.
  std::shared_ptr<http::HTTPDoer> http;
  std::shared_ptr<FileStorage> storage;  // required: account keys live here
  std::shared_ptr<ChallengeRegistry> challenges;
  // DNS-01 when set (wildcards need it), with the resolver of the
  // propagation check (default: the system's).
  std::shared_ptr<DNSProvider> dns_provider;
  std::shared_ptr<const dns::Resolver> resolver;
  // Challenge types tried in order, each with a new order after a failure of
  // the one before. Empty: "dns-01" with a provider, else "http-01", "tls-alpn-01".
  std::vector<std::string> challenge_types;
  Timing timing;
};

// A certificate as obtained: the chain in PEM (leaf first), its new P-256
// key in PEM, its URL, and the account (directory and e-mail) that ordered
// it, which alone may revoke it.
struct Issued {
  std::string CertPEM;
  std::string KeyPEM;
  std::string URL;
  std::string AccountEmail;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();

  // The account's URL ("kid"), registering the account on first use.
  Result<std::string> AccountURL(const Context& ctx);
  // Orders a certificate for the names (the first is its subject).
  Result<Issued> Obtain(const Context& ctx, const std::vector<std::string>& names);
  // Revokes a certificate (PEM, leaf first) with the account of that e-mail
  // under this directory; reason is an RFC 5280 reason code.
  Error Revoke(const Context& ctx, std::string_view cert_pem, std::string_view account_email,
               int reason);

  // The RFC 8555 request engine, public for tests.
  struct Response {
    int status = 0;
    http::Headers header;
    std::string body;
  };
  // A signed POST with the account of the e-mail ("kid"); an empty payload
  // is a POST-as-GET.
  Result<Response> Post(const Context& ctx, const std::string& url, std::string_view payload,
                        std::string_view account_email);

 private:
  explicit Client(ClientOptions opts);
  struct Account {
    AccountKey key;
    std::string kid;
  };
  struct Directory {
    std::string new_nonce, new_account, new_order, revoke_cert;
  };
  Error loadDirectory(const Context& ctx);
  Result<std::string> nonce(const Context& ctx);
  void keepNonce(const http::Headers& h);
  Result<std::shared_ptr<Account>> account(const Context& ctx, std::string_view email);
  Result<Response> postWith(const Context& ctx, const std::string& url, std::string_view payload,
                            const Account& acct);
  Result<Response> postAsGet(const Context& ctx, const std::string& url, const Account& acct);
  Result<std::string> poll(const Context& ctx, const std::string& url, const Account& acct,
                           const std::function<Result<bool>(std::string_view body)>& done);
  Result<Issued> obtainWith(const Context& ctx, const std::vector<std::string>& names,
                            const std::string& type);

  ClientOptions opts_;
  std::mutex mu_;
  bool have_dir_ = false;
  Directory dir_;
  std::vector<std::string> nonces_;
  std::mutex account_mu_;  // serialises registrations, held across their calls
  std::map<std::string, std::shared_ptr<Account>> accounts_;  // by e-mail, under account_mu_
};

// v, or d when v is zero or negative (the Timing fields' defaults).
inline std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds d) {
  return v > std::chrono::nanoseconds::zero() ? v : d;
}

// Sleeps for d or until ctx ends; gives ctx.Err() when it ended.
Error SleepFor(const Context& ctx, std::chrono::nanoseconds d);
// The wait a "Retry-After" field asks for (seconds or an HTTP date); zero
// when absent or unreadable.
std::chrono::nanoseconds RetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace qv::platform::acme
