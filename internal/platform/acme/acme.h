// An ACME (RFC 8555) client: accounts, orders with HTTP-01, TLS-ALPN-01 and
// DNS-01 challenges, finalisation, certificate download and revocation, over
// the HTTP layer's outbound interface. Every call is a coroutine: each
// outbound call and storage access runs on a pool (transfers on the
// transfer pool, files and DNS look-ups on the blocking pool) and every
// wait between them (polls, propagation, locks) is a timer under the
// caller's context, so an issuance holds no thread while it waits.
#pragma once

#include <boost/asio/awaitable.hpp>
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
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/sync.h"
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
  // The answer's "Retry-After" (a rate limit, a CA that is busy); zero
  // when it named none.
  std::chrono::nanoseconds RetryAfter{};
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
// (absent: "not found"). An answer that could not be written is never sent
// as a success (an empty 200 the CA would read as a wrong answer): the
// response is dropped and the failure goes to log, so the order fails and
// the log says why.
http::HandlerPtr HTTPChallengeHandler(std::shared_ptr<const ChallengeRegistry> reg,
                                      http::HandlerPtr next, log::Logger log = {});

// A DNS-01 provider puts one TXT value at a name and takes it away again.
// Its calls may block (they are outbound HTTP calls): the client runs them
// on the transfer pool.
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
  boost::asio::awaitable<Result<std::string>> AccountURL(Context ctx);
  // Orders a certificate for the names (the first is its subject).
  boost::asio::awaitable<Result<Issued>> Obtain(Context ctx, std::vector<std::string> names);
  // Revokes a certificate (PEM, leaf first) with the account of that e-mail
  // under this directory; reason is an RFC 5280 reason code.
  boost::asio::awaitable<Error> Revoke(Context ctx, std::string cert_pem, std::string account_email,
                                       int reason);

  // The RFC 8555 request engine, public for tests.
  struct Response {
    int status = 0;
    http::Headers header;
    std::string body;
  };
  // A signed POST with the account of the e-mail ("kid"); an empty payload
  // is a POST-as-GET.
  boost::asio::awaitable<Result<Response>> Post(Context ctx, std::string url, std::string payload,
                                                std::string account_email);

 private:
  explicit Client(ClientOptions opts);
  struct Account {
    AccountKey key;
    std::string kid;
    // The kid was read from storage, not registered by this process: a
    // signature the CA cannot verify means the stored pair is stale.
    bool stored = false;
  };
  struct Directory {
    std::string new_nonce, new_account, new_order, revoke_cert;
  };
  struct Answer;
  struct Order;
  // One outbound call on the transfer pool.
  boost::asio::awaitable<Result<http::ClientResponse>> send(Context ctx, http::ClientRequest req);
  boost::asio::awaitable<Error> loadDirectory(Context ctx);
  boost::asio::awaitable<Result<std::string>> nonce(Context ctx);
  void keepNonce(const http::Headers& h);
  boost::asio::awaitable<Result<std::shared_ptr<Account>>> account(Context ctx, std::string email);
  // The registration slot, held until the result goes; the wait ends with ctx.
  boost::asio::awaitable<Result<std::shared_ptr<void>>> takeSlot(Context ctx);
  // The CA no longer knows the account: its stored URL and key are dropped
  // so that the next use registers a new one. Runs in the registration
  // slot and drops only the refused account's files: an order refused late
  // leaves alone the account that an earlier refusal registered meanwhile.
  // Whether an order's refusal says the account must be registered anew.
  static bool accountRefused(const Error& err, const Account& acct);
  boost::asio::awaitable<Error> forgetAccount(Context ctx, std::string email,
                                              std::shared_ptr<Account> acct);
  boost::asio::awaitable<Result<Response>> postWith(Context ctx, std::string url,
                                                    std::string payload,
                                                    std::shared_ptr<Account> acct);
  boost::asio::awaitable<Result<std::string>> poll(
      Context ctx, std::string url, std::shared_ptr<Account> acct,
      std::function<Result<bool>(std::string_view body)> done);
  boost::asio::awaitable<Result<Issued>> obtainWith(Context ctx, std::vector<std::string> names,
                                                    std::string type);
  boost::asio::awaitable<Result<Issued>> runOrder(Context ctx, std::shared_ptr<Order> o);
  boost::asio::awaitable<void> cleanup(std::shared_ptr<Order> o);

  ClientOptions opts_;
  std::mutex mu_;  // short sections only: directory and nonces
  bool have_dir_ = false;
  Directory dir_;
  std::vector<std::string> nonces_;
  // Serialises registrations; awaited with the caller's context, held
  // across their calls (never a thread).
  std::shared_ptr<Semaphore> account_slot_ = std::make_shared<Semaphore>(1);
  std::map<std::string, std::shared_ptr<Account>> accounts_;  // by e-mail, under mu_
};

// v, or d when v is zero or negative (the Timing fields' defaults).
inline std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v, std::chrono::nanoseconds d) {
  return v > std::chrono::nanoseconds::zero() ? v : d;
}

// The wait a "Retry-After" field asks for (seconds or an HTTP date); zero
// when absent or unreadable.
std::chrono::nanoseconds RetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace qv::platform::acme
