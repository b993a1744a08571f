// The frame of the REST API: construction, the route table and the dispatch
// by method, the path check, bearer authentication, the failure guard, and
// the adapter that reads a body on the connection's loop and runs the chain
// on the blocking pool.
#include "internal/platform/errors/check.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/api/internal.h"
#include "internal/server/auth/auth.h"

namespace qv::api {

const method* route::find(std::string_view name) const {
  auto it = m.find(name);
  if (it == m.end() && name == "HEAD") it = m.find("GET");
  return it == m.end() ? nullptr : &it->second;
}

std::unique_ptr<route> newRoute(methods m) {
  auto rt = std::make_unique<route>();
  rt->m = std::move(m);
  const methods& have = rt->m;
  rt->allow = jsonapi::allowValue([&have](std::string_view name) { return have.contains(name); });
  return rt;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out = http::CleanPath(p.front() == '/' ? std::string(p) : "/" + std::string(p));
  // The slash comes back only where p itself ended with one ("/a/." is "/a").
  if (p.back() != '/' && out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Marks a pattern's route in the router, which only finds it: the route's
// own dispatch runs later, after authentication.
class routeEntry final : public http::Handler {
 public:
  explicit routeEntry(const route* rt) : rt_(rt) {}
  boost::asio::awaitable<void> Serve(Context, http::Request&, http::ResponseWriter&) override {
    co_return;
  }
  const route* rt() const { return rt_; }

 private:
  const route* rt_;
};

}  // namespace

void handler::handle(std::string_view pattern, methods m) {
  auto rt = newRoute(std::move(m));
  qv::Error err = mux.Handle(pattern, std::make_shared<routeEntry>(rt.get()));
  QV_CHECK(!err, "api: route {}: {}", pattern, err.Message());
  routes_.push_back(std::move(rt));
}

void handler::routes() {
  using h = handler;
  handle("/api/v1/me", {{"GET", {&h::getMe}}});
  handle("/api/v1/tunnels", {{"GET", {&h::listTunnels}}});
  handle("/api/v1/tunnels/{id}", {{"DELETE", {&h::deleteTunnel}}});
  handle("/api/v1/domains", {{"GET", {&h::listDomains}}, {"POST", {&h::createDomain, true}}});
  handle("/api/v1/domains/{id}", {{"DELETE", {&h::deleteDomain}}});
  handle("/api/v1/domains/{id}/verify", {{"POST", {&h::verifyDomain}}});
  handle("/api/v1/tcp-addresses",
         {{"GET", {&h::listTCPAddresses}}, {"POST", {&h::createTCPAddress, true}}});
  handle("/api/v1/tcp-addresses/{id}", {{"DELETE", {&h::deleteTCPAddress}}});
  handle("/api/v1/usage", {{"GET", {&h::getUsage}}});
  handle("/api/v1/authtokens",
         {{"GET", {&h::listAuthTokens}}, {"POST", {&h::createAuthToken, true}}});
  handle("/api/v1/authtokens/{id}", {{"DELETE", {&h::deleteAuthToken}}});
  (void)mux.Handle("/", std::make_shared<routeEntry>(nullptr));
}

std::shared_ptr<types::Directory> handler::directory() const {
  if (dir) return dir;
  return svc->attachedDirectory();
}

void handler::serve(http::ResponseWriter& w, const http::Request& r, const route* rt) {
  if (rt == nullptr) {
    jsonapi::notFound(w, r);
    return;
  }
  dispatch(w, r, *rt);
}

void handler::dispatch(http::ResponseWriter& w, const http::Request& r, const route& rt) {
  if (const method* m = rt.find(r.method)) {
    (this->*(m->fn))(w, r);
    return;
  }
  jsonapi::refuseMethod(w, r, rt.allow);
}

namespace {

// The failure guard around everything else (jsonapi::recoverPanics).
class recoverPanics final : public http::SyncHandler {
 public:
  recoverPanics(log::Logger logger, std::shared_ptr<http::SyncHandler> next)
      : logger_(std::move(logger)), next_(std::move(next)) {}

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override {
    jsonapi::recoverPanics(logger_, "api: handler panic", r.path, w, r,
                           [&] { next_->ServeHTTP(w, r); });
  }

 private:
  log::Logger logger_;
  std::shared_ptr<http::SyncHandler> next_;
};

// The route that the frame matched, carried to the synchronous chain in the
// request's context (bearer authentication serves a copy of the request).
const char kRouteKey = 0;

const route* matchedRoute(const http::Request& r) {
  auto v = r.ctx.Value(&kRouteKey);
  return v ? *static_cast<const route* const*>(v.get()) : nullptr;
}

// Matches the route on the connection's loop (path values set on the
// request), reads a body only for a method that decodes one, then runs the
// chain on the blocking pool. A path that is not in canonical form matches
// no route: it gets the not-found answer after authentication, never a
// redirect.
class frame final : public http::Handler {
 public:
  frame(std::shared_ptr<handler> h, std::shared_ptr<http::SyncHandler> chain)
      : h_(std::move(h)), chain_(std::move(chain)) {}

  boost::asio::awaitable<void> Serve(Context, http::Request& req,
                                     http::ResponseWriter& w) override {
    const route* rt = nullptr;
    if (cleanPath(req.raw_path) == req.raw_path) {
      if (auto e = std::dynamic_pointer_cast<routeEntry>(h_->mux.Match(req))) rt = e->rt();
    }
    const method* m = rt ? rt->find(req.method) : nullptr;
    if (m != nullptr && m->body) {
      co_await jsonapi::BufferBody(req, kBodyLimit);
    } else if (jsonapi::HasPendingBody(req)) {
      req.close = true;  // left unread
    }
    req.ctx = WithValue(req.ctx, &kRouteKey, std::make_shared<const route*>(rt));
    http::AcceptDeferred(req);
    http::SyncHandler* chain = chain_.get();
    const http::Request& creq = req;
    auto call = [chain, &w, &creq] { chain->ServeHTTP(w, creq); };
    co_await qv::Blocking(call);
    co_await http::RunDeferred(req, w);
  }

 private:
  std::shared_ptr<handler> h_;
  std::shared_ptr<http::SyncHandler> chain_;
};

}  // namespace

Result<std::shared_ptr<handler>> newHandler(Deps& deps) {
  if (!deps.Auth) return qv::Error::New("api: Deps.Auth is required");
  if (!deps.Svc) return qv::Error::New("api: Deps.Svc is required");
  auto h = std::make_shared<handler>();
  h->svc = deps.Svc;
  h->store = deps.Store ? deps.Store : deps.Svc->store();
  h->cfg = deps.Cfg ? deps.Cfg : deps.Svc->config();
  if (!h->store) return qv::Error::New("api: Deps.Store is required");
  if (!h->cfg) return qv::Error::New("api: Deps.Cfg is required");
  h->dir = deps.Dir;
  h->logger = deps.Logger ? *deps.Logger : log::Logger::Default();
  h->routes();
  return h;
}

Result<http::HandlerPtr> New(Deps deps) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<handler> h, newHandler(deps));
  handler* raw = h.get();
  auto routed = http::SyncHandlerOf(
      [raw](http::ResponseWriter& w, const http::Request& r) { raw->serve(w, r, matchedRoute(r)); });
  auto chain = std::make_shared<recoverPanics>(h->logger, deps.Auth->RequireBearer(routed));
  return http::HandlerPtr(std::make_shared<frame>(std::move(h), std::move(chain)));
}

}  // namespace qv::api
