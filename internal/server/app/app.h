// The control server application: one record that owns every long-lived
// component, built once in a fixed order (construction releases what it
// built when a step fails), started once, and shut down once in a fixed
// order within the caller's time limit, releasing the database and the
// data-directory lock last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tasks/waits.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/log/log.h"
#include "internal/server/app/lock.h"
#include "internal/server/cluster/cluster.h"
#include "internal/server/config/config.h"
#include "internal/server/domainops/manager.h"
#include "internal/server/store/records.h"
#include "internal/server/tunnel/authority.h"
#include "internal/server/types/domains.h"

namespace qv::edge {
struct ServedListener;
}
namespace qv {
class Runtime;
}
namespace qv::platform::http {
class Server;
class Listener;
class Client;
}  // namespace qv::platform::http
namespace qv::store {
class Store;
}
namespace qv::secretbox {
class Box;
}
namespace qv::meter {
class Meter;
}
namespace qv::tunnel {
class Registry;
}
namespace qv::edge {
class Edge;
}
namespace qv::auth {
class Manager;
}
namespace qv::service {
class Service;
}
namespace qv::integration {
class Dispatcher;
}
namespace qv::cloudauth {
class Verifier;
struct Authenticator;
}
namespace qv::proto {
struct Notice;
}

namespace qv::provision {
class Runner;
}
namespace qv::certs {
class Manager;
}
namespace qv::platform::dns {
class Resolver;
}

namespace qv::app {

class hubRef;
struct testHooks;
class alerter;

struct Options {
  // The hub's time constants; zero fields take the hub's defaults.
  cluster::Timing ClusterTiming;
  // The client of the key verifier's verify calls; absent: the verifier's
  // own (6-second time-out, no redirects).
  std::shared_ptr<platform::http::Client> VerifyHTTPClient;
  // The I/O loops to serve on; the application makes its own when absent.
  std::shared_ptr<qv::Runtime> Runtime;
  // The tunnel-domain manager's resolver and Cloudflare client (tests);
  // absent: the platform resolver and the HTTP layer's client.
  std::shared_ptr<domainops::Resolver> DomainResolver;
  std::shared_ptr<platform::http::HTTPDoer> CloudflareHTTP;
  // The Cloudflare API's base URL; empty: Cloudflare's own.
  std::string CloudflareAPIBase;
  // The tunnel-domain manager's intervals.
  domainops::Timing DomainTiming;
};

using qv::ErrorQueue;

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Error Start(const Context& ctx);
  Error Shutdown(const Context& ctx);
  // The step the shutdown is at ("" before one began, "done" once it
  // returned), for the run command's report of a shutdown that overran its
  // limit.
  std::string ShutdownStep() const { return shutdownStep_.load(); }

  platform::http::HandlerPtr DashboardHandler() const { return dashboard_; }
  const config::Config& Config() const { return cfg_; }
  std::shared_ptr<store::Store> Store() const { return store_; }
  std::shared_ptr<secretbox::Box> Secrets() const { return box_; }
  std::shared_ptr<cluster::Cluster> Hub() const { return hub_; }
  std::shared_ptr<domainops::Manager> TunnelDomains() const { return domains_; }
  std::shared_ptr<certs::domainState> DomainCertificates() const { return domainCerts_; }
  std::shared_ptr<certs::Manager> Certificates() const { return certs_; }
  // The pin of a moving tunnel domain's peer edge: the leaf digest of the
  // domain that covers the host, from memory (the edge's request tasks).
  std::optional<std::string> forwardPin(std::string_view host) const;
  std::shared_ptr<meter::Meter> Meter() const { return meter_; }
  std::shared_ptr<tunnel::Registry> Registry() const { return reg_; }
  std::shared_ptr<service::Service> Service() const { return svc_; }
  std::shared_ptr<auth::Manager> Auth() const { return auth_; }
  // The key verifier; absent without integration.verify_url.
  std::shared_ptr<cloudauth::Verifier> Verifier() const { return verifier_; }
  // The webhook dispatcher (disabled without integration.webhook_url).
  std::shared_ptr<integration::Dispatcher> Dispatcher() const { return disp_; }
  ErrorQueue& ServeErr() { return serve_err_; }
  // The bound addresses; empty before Start (HTTPS also without TLS).
  std::string HTTPAddr();
  std::string HTTPSAddr();

  // Internal steps, public for the package's tests.
  void cleanup(const Context& ctx);
  // One pass under `pass` (cleanup gives it 30 seconds); failures are
  // reported unless `loop` has ended.
  void cleanupPass(const Context& loop, const Context& pass);
  using listenerServer = edge::ServedListener;

 private:
  friend Result<std::shared_ptr<App>> NewWithOptions(const config::Config* cfg, log::Logger logger,
                                                     Options opts);
  App() : cfgPtr_(std::make_shared<config::Config>()), cfg_(*cfgPtr_) {}

  void abortNew();
  // The steps of NewWithOptions, in their order (app.cpp).
  static Result<std::shared_ptr<App>> openStore(config::Config cfg, log::Logger logger,
                                                Options opts);
  Error buildComponents();
  Error openSecrets(const Context& ctx);
  void buildAuth();
  void buildDispatcher();
  Error buildService(const Context& ctx);
  void buildAlerts();
  void buildVerifier();
  Error readTestHooks();
  Error buildCertificates();
  Error buildHub();
  void buildMeter();
  void buildRegistry(const Context& ctx);
  void joinServiceToCluster();
  Error buildFrontEnds();
  void buildEdge();
  // The meter's notice function: the user's sessions on this edge, the
  // webhook queue and the edge nodes, while the gate is open.
  void fanOutNotice(int64_t user_id, const proto::Notice& n);
  Error prepareStore(const Context& ctx);
  void resealSecrets(const Context& ctx);
  void applyControlAdmission(const Context& ctx);
  log::Logger component(std::string_view name) const;
  platform::http::HandlerPtr buildDashboard(platform::http::HandlerPtr web,
                                            platform::http::HandlerPtr api,
                                            platform::http::HandlerPtr admin,
                                            platform::http::HandlerPtr integration);
  std::shared_ptr<edge::Edge> newEdge();
  Error shutdown(const Context& ctx);
  void serve(std::shared_ptr<listenerServer> ls);
  void cleanupLoop(Context ctx);

  // The configuration, shared with the components that keep it; Start
  // writes the bound ports back into it.
  std::shared_ptr<config::Config> cfgPtr_;
  config::Config& cfg_;
  Options opts_;
  // The I/O loops; declared before every component that runs tasks or keeps
  // channels on them, so that they go last.
  std::shared_ptr<Runtime> rt_;
  log::Logger log_;
  std::unique_ptr<DataDirLock> lock_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<secretbox::Box> box_;
  std::shared_ptr<auth::Manager> auth_;
  // Built before the service layer, which emits account events into it.
  std::shared_ptr<integration::Dispatcher> disp_;
  std::atomic<integration::Dispatcher*> dispPtr_{nullptr};
  std::shared_ptr<service::Service> svc_;
  // Declared before the hub, which holds a plain pointer to it.
  std::shared_ptr<alerter> alerts_;
  std::shared_ptr<cloudauth::Verifier> verifier_;
  std::shared_ptr<const cloudauth::Authenticator> authn_;
  std::shared_ptr<certs::Manager> certs_;
  // Test builds' knobs (test_hooks.h); empty otherwise.
  std::shared_ptr<const testHooks> hooks_;
  // The Cloudflare API base of the service layer, the DNS-01 providers and
  // the tunnel domains: Cloudflare's own, or a test's stand-in.
  std::string cloudflareBase_;
  // The one resolver (system configuration, or a test's servers) of the
  // DNS-01 propagation check and the tunnel domains' checks.
  std::shared_ptr<const platform::dns::Resolver> resolver_;
  std::shared_ptr<hubRef> hubRef_;
  std::shared_ptr<certs::domainState> domainCerts_;
  std::shared_ptr<domainops::Manager> domains_;
  std::shared_ptr<provision::Runner> runner_;
  std::shared_ptr<cluster::Cluster> hub_;
  std::shared_ptr<meter::Meter> meter_;
  std::shared_ptr<tunnel::Registry> reg_;
  std::atomic<tunnel::Registry*> regPtr_{nullptr};
  // Bandwidth notices run inside it until the shutdown closes it.
  Gate notices_;
  platform::http::HandlerPtr dashboard_;
  std::shared_ptr<edge::Edge> edge_;

  std::mutex mu_;
  int state_ = 0;  // 0 built, 1 started, 2 shut down
  std::vector<std::shared_ptr<listenerServer>> servers_;
  std::string httpAddr_, httpsAddr_;
  CancelFunc runCancel_;
  bool hasRun_ = false;
  WaitGroup bg_;
  WaitGroup serving_;
  std::vector<std::thread> threads_;
  ErrorQueue serve_err_{2};

  std::once_flag shutdownOnce_;
  std::atomic<const char*> shutdownStep_{""};
  std::mutex shutdownMu_;
  std::condition_variable shutdownCv_;
  bool shutdownDone_ = false;
  Error shutdownErr_;
};

Result<std::shared_ptr<App>> New(const config::Config* cfg, log::Logger logger);
Result<std::shared_ptr<App>> NewWithOptions(const config::Config* cfg, log::Logger logger,
                                            Options opts);

using qv::waitCtx;

using platform::net::boundListenAddr;

// The tunnel domain name of the set that covers the host (longest wins).
std::string domainOf(const types::Domains* set, std::string_view host);

// Route-table pieces.
bool loopbackPeer(std::string_view remote_addr);
void writeHTTPSRequired(platform::http::ResponseWriter& w, std::string_view area);
platform::http::HandlerPtr requireTLS(const config::Config& cfg, std::string_view area,
                                      platform::http::HandlerPtr next);
platform::http::HandlerPtr observe(log::Logger logger, std::string_view area,
                                   platform::http::HandlerPtr next);

// The registry's token check over the auth manager: a suspended account is
// the tunnel package's ErrSessionSuspended, an unknown or revoked token
// ErrInvalidAuthtoken, any other failure wraps ErrAuthUnavailable.
tunnel::AuthenticateFunc tokenAuthenticator(std::shared_ptr<auth::Manager> m);

}  // namespace qv::app
