// The HTTPS server of bench/tls/certs.sh: the certificate manager's
// GetCertificate as the listener's callback, in mode acme against pebble
// (platform names by HTTP-01, the wildcard by DNS-01 through challtestsrv,
// custom domains on demand), with one tunnel domain whose certificate the
// manager serves through its seam; or, for the comparison, one fixed
// certificate on the same listener code.
// Usage:
//   tls_certs_server <threads> --listen ADDR --fixed CERT KEY
//   tls_certs_server <threads> --listen ADDR --http ADDR --ca DIR_URL --storage DIR
//       --challtestsrv MGMT_URL --dns HOST:PORT --domain-cert CERT KEY
// Custom hosts starting with "nope" are not registered (refused); every
// other custom host is a verified custom domain. Serves until SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "bench/lib/stop_signals.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tls/tls.h"
#include "internal/server/certs/manager.h"
#include "internal/server/store/store_core.h"

namespace http = qv::platform::http;
namespace tls = qv::platform::tls;

namespace {

// The program fills one TLS configuration, either from a fixed certificate pair or from the
// certificate manager, and hands it to the same HTTPS server code. In manager mode the small
// classes here stand behind the manager's interfaces for DNS records, custom domain lookup and the
// tunnel domain's certificate. A second, plain HTTP server then answers the challenges, and it is
// spawned before the manager starts. Once everything is up, the program prints "listening", waits
// for a stop signal, and closes the servers before the manager.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Since this never returns, callers can use a result right after an ok() check that leads here.
[[noreturn]] void Die(const std::string& what, const qv::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

// TXT answers straight into challtestsrv, whose DNS pebble asks. It keeps
// a list per name and "/clear-txt" drops all of a name: the survivors are
// set again after a removal.
class ChalltestsrvDNS final : public qv::platform::acme::DNSProvider {
 public:
  explicit ChalltestsrvDNS(std::string mgmt) : mgmt_(std::move(mgmt)) {}
  // Records the value under a new id and posts it. The id goes back to the caller, who passes it
  // to Remove. Ids come from one counter for all names, so two equal values under one name remain
  // separate entries.
  qv::Result<std::string> Present(const qv::Context& ctx, std::string_view fqdn,
                                  std::string_view value) override {
    // The lock is held across the blocking request, so the map and the DNS server see changes in
    // the same order, and no Present can slip between the clear and the re-posts of a Remove.
    std::lock_guard lk(mu_);
    std::string id = std::to_string(++seq_);
    values_[std::string(fqdn)][id] = std::string(value);
    if (qv::Error e = post(ctx, "/set-txt", std::string(fqdn), std::string(value))) return e;
    return id;
  }
  qv::Error Remove(const qv::Context& ctx, std::string_view fqdn,
                   std::string_view record_id) override {
    std::lock_guard lk(mu_);
    auto& vals = values_[std::string(fqdn)];
    vals.erase(std::string(record_id));
    if (qv::Error e = post(ctx, "/clear-txt", std::string(fqdn), "")) return e;
    // With ids 1 and 2 under one name, removing 1 clears both on the server, and this loop posts
    // the value of 2 again. Two certificate orders can need TXT values under the same name at
    // once.
    for (const auto& [id, v] : vals) {
      if (qv::Error e = post(ctx, "/set-txt", std::string(fqdn), v)) return e;
    }
    return {};
  }

 private:
  qv::Error post(const qv::Context& ctx, const std::string& path, const std::string& fqdn,
                 const std::string& value) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = mgmt_ + path;
    // The dot makes the name fully qualified. For "x.qv.test" and value "v" the body is
    // {"host":"x.qv.test.","value":"v"}; an empty value, as Remove passes for the clear, leaves
    // the value field out.
    req.body = R"({"host":")" + fqdn + "." + (value.empty() ? "\"}" : R"(","value":")" + value + "\"}");
    auto r = client_.DoBlocking(ctx, req);
    // A transport failure and any status other than 200 both come back as errors, so Present and
    // Remove stop at the first failed call.
    if (!r.ok()) return r.error();
    if (r->status != 200) return qv::Errorf("challtestsrv {}: HTTP {}", path, r->status);
    return {};
  }
  std::string mgmt_;
  http::Client client_;
  std::mutex mu_;
  int seq_ = 0;
  std::map<std::string, std::map<std::string, std::string>> values_;
};

// Custom domains: "nope..." unknown, the rest verified.
class Lookup final : public qv::certs::DomainLookup {
 public:
  qv::Result<qv::store::ReservedDomain> GetReservedDomainByHostname(const qv::Context&,
                                                                    std::string_view host) override {
    // rfind with position 0 tests only the start of the string, so "nope1.example" is refused
    // while "a.nope.example" is accepted.
    if (host.rfind("nope", 0) == 0) return qv::store::ErrNotFound;
    qv::store::ReservedDomain rd;
    rd.UserID = 1;
    rd.Kind = "custom";
    rd.Hostname = std::string(host);
    rd.VerifiedAt = qv::Time(std::chrono::seconds(1700000000));
    return rd;
  }
};

// The tunnel domain's certificate, as the tunnel-domain state serves it.
class OneDomain final : public qv::certs::DomainCertificates {
 public:
  OneDomain(std::string name, tls::CertificatePtr c) : name_(std::move(name)), c_(std::move(c)) {}
  // Only an exact name match gets the certificate; any other domain gets a null pointer.
  tls::CertificatePtr serving(const std::string& domain) const override {
    return domain == name_ ? c_ : nullptr;
  }
  void close(const qv::Context&) override {}

 private:
  std::string name_;
  tls::CertificatePtr c_;
};

tls::CertificatePtr Certificate(const std::string& cert, const std::string& key) {
  auto c = tls::Certificate::FromPEM(ReadFile(cert), ReadFile(key));
  if (!c.ok()) Die("certificate", c.error());
  return *c;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bench::StopSignals stop;  // before any thread starts
  if (argc < 2) {
    std::fprintf(stderr, "usage: see the head of certs_server.cpp\n");
    return 2;
  }
  int threads = std::atoi(argv[1]);
  std::map<std::string, std::vector<std::string>> a;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    // Two options take a pair of values, the others one: "--fixed c.pem k.pem" stores both paths
    // under "--fixed" in that order. The bound on i keeps the inner loop inside argv, and an
    // option given twice appends to its list.
    int n = (k == "--fixed" || k == "--domain-cert") ? 2 : 1;
    for (int j = 0; j < n && i + 1 < argc; ++j) a[k].push_back(argv[++i]);
  }
  qv::Runtime rt(threads);
  std::shared_ptr<tls::TLSConfig> tls_config;
  std::shared_ptr<qv::certs::Manager> manager;
  auto logger = qv::log::Logger(qv::log::StreamSink(std::cerr), {});
  // The presence of --fixed alone picks the mode. In this branch manager stays null, which later
  // skips the HTTP listener, Start and the manager's Close.
  if (a.count("--fixed")) {
    tls::TLSServerOptions o;
    o.certificate = Certificate(a["--fixed"][0], a["--fixed"][1]);
    o.next_protos = {"h2", "http/1.1"};
    auto c = tls::TLSConfig::New(o);
    if (!c.ok()) Die("tls", c.error());
    tls_config = *c;
  } else {
    qv::config::Config cfg;
    cfg.BaseDomain = "qv.test";
    cfg.TLS.Mode = "acme";
    cfg.TLS.CA = a["--ca"].at(0);
    cfg.TLS.Email = "ops@example.com";
    cfg.TLS.Storage = a["--storage"].at(0);
    // The TXT records go through the ChalltestsrvDNS set in o.dns_provider below, not through the
    // service named here.
    cfg.TLS.DNSProvider = "cloudflare";
    cfg.TLS.CloudflareAPIToken = "bench";
    cfg.TLS.OnDemand = true;
    cfg.Listen.HTTP = a["--http"].at(0);
    cfg.Listen.HTTPS = a["--listen"].at(0);
    qv::certs::Options o;
    o.log = logger;
    o.lookup = std::make_shared<Lookup>();
    qv::types::TunnelDomain td;
    td.ID = "tdom_bench";
    // This name must equal the one given to OneDomain below, since serving() compares the whole
    // string.
    td.Name = "td.example";
    o.domains = std::make_shared<qv::types::StaticDomains>(qv::types::NewDomains({td}));
    o.tunnel_domains = std::make_shared<OneDomain>(
        "td.example", Certificate(a["--domain-cert"].at(0), a["--domain-cert"].at(1)));
    o.dns_provider = std::make_shared<ChalltestsrvDNS>(a["--challtestsrv"].at(0));
    qv::platform::dns::Options dns;
    dns.Servers = {a["--dns"].at(0)};
    auto resolver = qv::platform::dns::Resolver::New(dns);
    if (!resolver.ok()) Die("resolver", resolver.error());
    o.resolver = *resolver;
    o.acme_timing.propagation_interval = std::chrono::milliseconds(200);
    auto m = qv::certs::Manager::NewWithOptions(cfg, o);
    if (!m.ok()) Die("certificates", m.error());
    manager = *m;
    tls_config = manager->TLSConfig();
  }
  // One handler serves both listeners: the HTTPS server uses it directly, and the HTTP server
  // passes it to the manager's challenge handler.
  auto hello = http::Func([](qv::Context, http::Request&,
                             http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("Hello, World!");
    co_return;
  });
  http::ServerOptions opts;
  opts.error_log = [](std::string_view line) {
    // A string_view need not end in a null byte, so the length is passed to the format explicitly.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto ln = http::Listen(rt.executor(), a["--listen"].at(0));
  if (!ln.ok()) Die("listen", ln.error());
  http::Server srv(rt.executor(), hello, opts);
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), srv.Serve(*ln, tls_config),
                        boost::asio::detached);
  std::unique_ptr<http::Server> challenge_srv;
  if (manager) {
    auto hl = http::Listen(rt.executor(), a["--http"].at(0));
    if (!hl.ok()) Die("listen http", hl.error());
    challenge_srv =
        std::make_unique<http::Server>(rt.executor(), manager->HTTPChallengeHandler(hello), opts);
    // The null TLS configuration makes this listener plain HTTP, as HTTP-01 validation expects.
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                          challenge_srv->Serve(*hl, nullptr), boost::asio::detached);
    // Start comes after the challenge server is spawned, because the CA has to reach that server
    // to validate a name by HTTP-01.
    if (qv::Error e = manager->Start(qv::Context::Background(), rt.executor())) Die("start", e);
  }
  std::printf("listening\n");
  // Output to a pipe is buffered in full, so without the flush a script waiting for this line
  // would not see it while the server runs.
  std::fflush(stdout);
  stop.Wait();
  (void)srv.Close();
  if (challenge_srv) (void)challenge_srv->Close();
  if (manager) {
    // Closing the manager gets a context limited to ten seconds, so a slow shutdown has a
    // deadline.
    auto [ctx, cancel] = qv::WithTimeout(qv::Context::Background(), std::chrono::seconds(10));
    (void)manager->Close(ctx);
    cancel();
  }
  return 0;
}
