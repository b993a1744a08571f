// The frame of the Integration API: construction, the route table with its
// classes and Allow texts, path cleaning, method rules, authentication by
// client address and bearer key, crash recovery, and the adapter that reads
// the body on the connection's loop and runs the endpoint on the blocking
// pool.
#include <cstdlib>
#include <exception>
#include <sstream>

#include "internal/platform/errors/check.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/request.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/auth/auth.h"
#include "internal/server/integration/internal.h"

namespace qv::integration {

namespace {

// Marks a pattern's route in the router, which only finds it.
class routeEntry final : public http::Handler {
 public:
  // rt is null for the catch-all pattern "/", so a match there means that no real route was found.
  explicit routeEntry(const route* rt) : rt_(rt) {}
  boost::asio::awaitable<void> Serve(Context, http::Request&, http::ResponseWriter&) override {
    co_return;  // never served: the frame dispatches itself
  }
  const route* rt() const { return rt_; }

 private:
  // Not owned: handler::routes holds the route through a unique_ptr, so its address stays the same
  // while that vector grows.
  const route* rt_;
};

netguard::Addr peerAddr(const http::Request& r) {
  netguard::Addr a = netguard::Addr::Parse(platform::net::ClientIP(r.remote_addr));
  if (!a.IsValid()) return a;
  return a.Unmap().WithoutZone();
}

// An invalid address matches nothing, and an empty list admits nobody. "No restriction" therefore
// needs a flag of its own, allowAll.
bool inList(const std::vector<netguard::Prefix>& list, const netguard::Addr& a) {
  if (!a.IsValid()) return false;
  for (const auto& p : list) {
    if (p.Contains(a)) return true;
  }
  return false;
}

// The credential of "Authorization: Bearer <key>" and whether the header came.
std::string bearerToken(const http::Request& r, bool* present) {
  // present is set before the scheme is looked at, so "Basic ..." gives an empty token with
  // present true and is logged as a wrong key, not as a missing one.
  std::string_view h = qv::TrimASCIISpace(r.header.Get("Authorization"));
  *present = !h.empty();
  if (h.empty()) return {};
  size_t sp = h.find(' ');
  if (sp == std::string_view::npos) return {};
  if (!http::EqualFold(h.substr(0, sp), "Bearer")) return {};
  // Trimming again lets several spaces stand between scheme and key: in "bearer   k" the split is
  // at the first space and the other two go here. The caller gets its own copy and wipes it.
  return std::string(qv::TrimASCIISpace(h.substr(sp + 1)));
}

}  // namespace

// Text for the class field of the log; a value that is neither staff nor infrastructure reads as
// account.
std::string_view className(int cls) {
  switch (cls) {
    case service::kRouteStaff:
      return "staff";
    case service::kRouteInfrastructure:
      return "infrastructure";
    default:
      return "account";
  }
}

// Registers one path with its methods. The route must be complete before it reaches the router,
// because the Allow text and the base class are worked out from its methods.
void handler::add(std::string_view path,
                  std::initializer_list<std::pair<std::string, endpoint>> methods) {
  auto rt = std::make_unique<route>();
  for (const auto& [m, e] : methods) {
    rt->m.emplace(m, e);
    // Keeps the lowest class number among the methods. classify falls back to it for a method that
    // the path does not have.
    rt->base = std::min(rt->base, e.cls);
  }
  const route& made = *rt;
  rt->allow = allowValue([&made](std::string_view m) { return made.m.contains(m); });
  std::string pattern = std::string(kPrefix) + std::string(path);
  // The router gets a plain pointer to the route. Moving the unique_ptr into routes below does not
  // move the route itself, so the pointer stays good.
  qv::Error err = mux.Handle(pattern, std::make_shared<routeEntry>(rt.get()));
  // A pattern the router rejects is caught while the handler is built, not at the first request.
  QV_CHECK(!err, "integration: route {}: {}", pattern, err);
  routes.push_back(std::move(rt));
}

// Each entry ties a method to its endpoint and its access class. The class decides which address
// list and which key policy apply, so a new route needs it chosen with care.
void handler::registerRoutes() {
  using h = handler;
  constexpr int a = service::kRouteAccount;
  constexpr int s = service::kRouteStaff;
  constexpr int i = service::kRouteInfrastructure;
  add("/meta", {{"GET", {&h::getMeta, a}}});
  // Classes belong to methods, not paths: reading plans is an account call, creating one is a
  // staff call.
  add("/plans", {{"GET", {&h::listPlans, a}}, {"POST", {&h::createPlan, s}}});
  add("/plans/{slug}", {{"PUT", {&h::updatePlan, s}}, {"DELETE", {&h::deletePlan, s}}});
  add("/plans/{slug}/default", {{"POST", {&h::setDefaultPlan, s}}});
  add("/accounts/{ext}", {{"GET", {&h::getAccount, a}},
                          {"PUT", {&h::putAccount, a}},
                          {"DELETE", {&h::deleteAccount, a}}});
  add("/accounts/{ext}/plan", {{"PUT", {&h::putPlan, a}}});
  add("/accounts/{ext}/suspend", {{"POST", {&h::suspend, a}}});
  add("/accounts/{ext}/activate", {{"POST", {&h::activate, a}}});
  add("/accounts/{ext}/disconnect", {{"POST", {&h::disconnect, a}}});
  add("/accounts/{ext}/authtokens",
      {{"GET", {&h::listAuthTokens, a}}, {"POST", {&h::createAuthToken, a}}});
  add("/accounts/{ext}/authtokens/{id}", {{"DELETE", {&h::deleteAuthToken, a}}});
  add("/accounts/{ext}/tunnels", {{"GET", {&h::listTunnels, a}}});
  add("/accounts/{ext}/tunnels/{id}", {{"DELETE", {&h::deleteTunnel, a}}});
  add("/accounts/{ext}/domains", {{"GET", {&h::listDomains, a}}, {"POST", {&h::createDomain, a}}});
  add("/accounts/{ext}/domains/{id}", {{"DELETE", {&h::deleteDomain, a}}});
  add("/accounts/{ext}/domains/{id}/verify", {{"POST", {&h::verifyDomain, a}}});
  add("/accounts/{ext}/tcp-addresses",
      {{"GET", {&h::listTCPAddresses, a}}, {"POST", {&h::createTCPAddress, a}}});
  add("/accounts/{ext}/tcp-addresses/{id}", {{"DELETE", {&h::deleteTCPAddress, a}}});
  add("/accounts/{ext}/usage", {{"GET", {&h::getUsage, a}}});
  add("/accounts/{ext}/login-link", {{"POST", {&h::createLoginLink, a}}});
  add("/servers", {{"GET", {&h::listServers, i}}, {"POST", {&h::createServer, i}}});
  add("/servers/{id}", {{"GET", {&h::getServer, i}},
                        {"PATCH", {&h::updateServer, i}},
                        {"DELETE", {&h::deleteServer, i}}});
  add("/servers/{id}/drain", {{"POST", {&h::drainServer, i}}});
  add("/servers/{id}/disable", {{"POST", {&h::disableServer, i}}});
  add("/servers/{id}/enable", {{"POST", {&h::enableServer, i}}});
  add("/servers/{id}/reinstall", {{"POST", {&h::reinstallServer, i}}});
  add("/servers/{id}/upgrade", {{"POST", {&h::upgradeServer, i}}});
  add("/servers/{id}/jobs", {{"GET", {&h::listServerJobs, i}}});
  add("/servers/{id}/jobs/{job_id}", {{"GET", {&h::getServerJob, i}}});
  add("/tunnel-domains",
      {{"GET", {&h::listTunnelDomains, i}}, {"POST", {&h::createTunnelDomain, i}}});
  add("/tunnel-domains/{id}", {{"GET", {&h::getTunnelDomain, i}},
                               {"PATCH", {&h::updateTunnelDomain, i}},
                               {"DELETE", {&h::deleteTunnelDomain, i}}});
  add("/tunnel-domains/{id}/verify", {{"POST", {&h::verifyTunnelDomain, i}}});
  add("/tunnel-domains/{id}/certificate", {{"POST", {&h::uploadCertificate, i}}});
  add("/stats", {{"GET", {&h::getStats, s}}});
  add("/tunnels", {{"GET", {&h::listAllTunnels, s}}});
  add("/tunnels/{id}", {{"DELETE", {&h::closeAnyTunnel, s}}});
  // Infrastructure despite its path, so it follows the stricter rules of server management.
  add("/staff/login-link", {{"POST", {&h::staffLoginLink, i}}});
  // Catches paths that no other pattern matches. The null route still goes through authentication
  // and then ends as 404.
  qv::Error err = mux.Handle("/", std::make_shared<routeEntry>(nullptr));
  QV_CHECK(!err, "integration: route /: {}", err);
}

void handler::notFound(http::ResponseWriter& w, const http::Request& r) { jsonapi::notFound(w, r); }

// Finds the class before anything is served. An unknown path counts as an account route, so a
// caller without a key gets 401 there, not 404. For /plans, POST is staff, HEAD takes the class of
// GET, and PATCH gets the base class.
int handler::classify(const http::Request& r, const route* rt) const {
  if (rt == nullptr) return service::kRouteAccount;
  auto it = rt->m.find(r.method);
  if (it == rt->m.end() && r.method == "HEAD") it = rt->m.find("GET");
  if (it != rt->m.end()) return it->second.cls;
  return rt->base;
}

bool handler::peerAllowedFor(int cls, const netguard::Addr& a, std::string* refusal) const {
  if (cls != service::kRouteAccount && staffList) {
    // With a broken list even an address that matches one of its valid entries is refused.
    if (!staffBroken && inList(staffAllowed, a)) return true;
    *refusal = "This address is not allowed to call staff routes of the tunnel control server.";
    return false;
  }
  if (allowAll || inList(allowed, a)) return true;
  *refusal = "This address is not allowed to use the Integration API.";
  return false;
}

// The checks run in a fixed order: API enabled, client address, key, staff policy, then dispatch.
// Each failure writes its answer and returns, so nothing after it runs and a refused address
// learns nothing about its key.
void handler::authenticate(http::ResponseWriter& w, const http::Request& r, const route* rt) {
  if (!enabled) {
    notFound(w, r);
    return;
  }
  // Needed before the address check, since the class picks the list.
  int cls = classify(r, rt);
  netguard::Addr peer = peerAddr(r);
  std::string remote = platform::net::ClientIP(r.remote_addr);
  // Cut to a bounded length because the client chooses the path and it ends up in the log.
  std::string path = clip(r.path, 128);
  std::string refusal;
  if (!peerAllowedFor(cls, peer, &refusal)) {
    logger.Warn("integration: request from a refused address", {{"remote", remote},
                                                                 {"class", className(cls)},
                                                                 {"method", r.method},
                                                                 {"path", path}});
    writeError(w, 403, "forbidden", refusal);
    return;
  }
  bool present = false;
  std::string token = bearerToken(r, &present);
  int kind = service::IntegrationKeyKind(cfg.get(), token);
  // Wiped before the outcome is looked at, so no branch below can return with the key still in
  // this string.
  SecureWipe(token.data(), token.size());
  if (kind == service::kKeyNone) {
    // A wrong key is a warning, a missing one only a debug line; the client gets the same 401 for
    // both.
    if (present) {
      logger.Warn("integration: wrong API key",
                  {{"remote", remote}, {"method", r.method}, {"path", path}});
    } else {
      logger.Debug("integration: request without API key",
                   {{"remote", remote}, {"method", r.method}, {"path", path}});
    }
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"quorvane-integration\"");
    writeError(w, 401, "unauthorized",
               "A valid Integration API key is required (Authorization: Bearer <api_key>).");
    return;
  }
  // Runs after the key check because it needs the kind of key as well as class and peer. The
  // ordinary key, for example, is refused on /stats once a staff key is configured.
  if (qv::Error err = service::CheckIntegrationAccess(cfg.get(), cls, kind, peer)) {
    logger.Warn("integration: staff policy refused the request",
                {{"remote", remote},
                 {"class", className(cls)},
                 {"staff_key", kind == service::kKeyStaff},
                 {"method", r.method},
                 {"path", path},
                 {"reason", service::PublicMessage(err)}});
    fail(w, r, err);
    return;
  }
  serveRoute(w, r, rt);
}

// Reached after authentication, so the 404 and the method refusal here go to callers with an
// accepted key.
void handler::serveRoute(http::ResponseWriter& w, const http::Request& r, const route* rt) {
  if (rt == nullptr) {
    notFound(w, r);
    return;
  }
  auto it = rt->m.find(r.method);
  // Must stay the same lookup as in classify. If the two differed, a request could be checked
  // under one class and served by an endpoint of another.
  if (it == rt->m.end() && r.method == "HEAD") it = rt->m.find("GET");
  if (it != rt->m.end()) {
    (this->*(it->second.fn))(w, r);
    return;
  }
  refuseMethod(w, r, rt->allow);
}

// Wraps authentication as well as the endpoint, so an exception from either becomes a logged 500
// instead of leaving the pool task.
void handler::serveSync(http::ResponseWriter& w, const http::Request& r, const route* rt) {
  jsonapi::recoverPanics(logger, "integration: handler panic", clip(r.path, 128), w, r,
                         [&] { authenticate(w, r, rt); });
}

// Asks the service at each call when no fixed directory was given, so one attached after
// construction, or swapped later, is picked up.
std::shared_ptr<types::Directory> handler::directory() const {
  if (dir) return dir;
  return svc->attachedDirectory();
}

// Maps server IDs to names for tunnel listings. A failed store call gives an empty map, so the
// listing goes on without names.
std::map<std::string, std::string> handler::serverNames(const http::Request& r) {
  std::map<std::string, std::string> out;
  auto list = store->ListServers(r.ctx);
  if (!list.ok()) {
    // A finished request context explains the failure by itself and is not worth a warning.
    if (!r.ctx.Done())
      logger.Warn("integration: list servers for a tunnel listing", {{"err", list.error()}});
    return out;
  }
  for (const auto& s : *list) out[s.ID] = s.Name;
  return out;
}

namespace {

// Reads the body on the connection's loop into one buffer of its declared
// size plus one byte (or the largest limit plus one when the size is not
// declared), then runs the endpoint on the blocking pool. A declared size
// above every limit is not read at all; either way the connection closes
// after an answer that left body bytes unread. The buffer is wiped when the
// request is done, whatever happened, since it may hold secrets.
class frame final : public http::Handler {
 public:
  explicit frame(std::shared_ptr<handler> h) : h_(std::move(h)) {}

  boost::asio::awaitable<void> Serve(Context ctx, http::Request& req,
                                     http::ResponseWriter& w) override {
    // Declared before the first co_await, so its destructor runs on each way out of the coroutine,
    // exceptions included.
    struct wipe {
      std::string& b;
      ~wipe() {
        // Growing to the capacity allocates nothing and brings the whole buffer within size(), so
        // the wipe covers bytes past the body's end too. clear() comes last because by itself it
        // leaves the bytes in place.
        b.resize(b.capacity());
        SecureWipe(b.data(), b.size());
        b.clear();
      }
    } guard{req.buffered_body};

    const route* rt = nullptr;
    // "//meta" or "/plans/../meta" differ from their cleaned form, so they get no route and end as
    // 404 instead of a redirect to the path they resemble.
    bool clean = http::CleanPath(req.raw_path) == req.raw_path;
    if (clean) {
      if (auto e = std::dynamic_pointer_cast<routeEntry>(h_->mux.Match(req))) rt = e->rt();
    }
    if (h_->enabled) {
      co_await jsonapi::BufferBody(req, kUploadLimit);
    } else if (jsonapi::HasPendingBody(req)) {
      // While the API is off the body is left unread, and its bytes would otherwise be taken for
      // the next request on this connection.
      req.close = true;
    }
    handler* h = h_.get();
    const http::Request& creq = req;
    if (!clean) rt = nullptr;
    http::AcceptDeferred(req);
    // Capturing w and creq by reference works because this coroutine stays suspended, with both
    // alive, until the pool call has ended.
    auto call = [h, &w, &creq, rt] { h->serveSync(w, creq, rt); };
    co_await qv::Blocking(call);
    co_await http::RunDeferred(req, w);
    (void)ctx;
  }

 private:
  std::shared_ptr<handler> h_;
};

}  // namespace

// Fills missing dependencies from the service and reads the address lists once. A changed list
// takes effect only with a new handler.
http::HandlerPtr NewHandler(Deps deps) {
  QV_CHECK(deps.Svc, "integration: Deps.Svc is required");
  auto h = std::make_shared<handler>();
  h->svc = deps.Svc;
  h->store = deps.Store ? deps.Store : deps.Svc->store();
  h->cfg = deps.Cfg ? deps.Cfg : deps.Svc->config();
  QV_CHECK(h->store, "integration: Deps.Store is required");
  QV_CHECK(h->cfg, "integration: Deps.Cfg is required");
  // May stay null; directory() then asks the service.
  h->dir = deps.Dir;
  h->logger = deps.Logger ? *deps.Logger : log::Logger::Default();
  const config::Config& c = *h->cfg;
  h->enabled = !qv::TrimASCIISpace(c.Integration.APIKey).empty();
  if (h->enabled) {
    auto prefixes = c.Integration.AllowedPrefixes();
    if (!prefixes.ok()) {
      // allowAll stays false and allowed stays empty, so the general list matches no address. A
      // typing error thus closes the API instead of opening it.
      h->logger.Error("integration: invalid allowed_ips; every request will be refused",
                      {{"err", prefixes.error()}});
    } else if (prefixes->empty()) {
      h->allowAll = true;
    } else {
      h->allowed = std::move(*prefixes);
    }
    if (!c.Integration.StaffAllowedIPs.empty()) {
      // Set from the configured entries, not the parsed ones. A list with no valid entry must not
      // fall back to the general list.
      h->staffList = true;
      h->staffAllowed = c.StaffAllowList();
      if (h->staffAllowed.size() < c.Integration.StaffAllowedIPs.size()) {
        h->staffBroken = true;
        h->logger.Error(
            "integration: invalid staff_allowed_ips; every staff request will be refused");
      }
    }
  }
  h->registerRoutes();
  return std::make_shared<frame>(std::move(h));
}

}  // namespace qv::integration
