// The node's own routes: the agents' endpoint, the health probe, a refusal
// for agents that ask a node for a connection ticket, and a redirect of
// everything else to the control server's dashboard.
#include <boost/asio/awaitable.hpp>

#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/json/json.h"
#include "internal/platform/net/host.h"
#include "internal/proto/messages.h"
#include "internal/server/node/app.h"
#include "internal/server/node/client.h"
#include "internal/server/tunnel/registry.h"

namespace qv::node {

namespace http = platform::http;

namespace {

// The JSON body of /healthz. The handler fills it by position, so reordering these fields without
// changing that initialiser would put values under the wrong keys.
struct healthAnswer {
  std::string Status;
  std::string NodeID;
  std::string Control;
  std::string Admission;
};
QV_JSON_FIELDS(healthAnswer, QV_FIELD(Status, "status"), QV_FIELD(NodeID, "node_id"),
               QV_FIELD(Control, "control"), QV_FIELD(Admission, "admission"))

const char* levelName(int level) {
  // Only 1 and 2 have names of their own; 0, 3 or a negative level reads "down".
  switch (level) {
    case 2:
      return "up";
    case 1:
      return "syncing";
    default:
      return "down";
  }
}

}  // namespace

std::string App::dashboardURL() const {
  std::string url;
  {
    // The lock covers just the copy; trimming works on the local string.
    std::lock_guard g(stMu_);
    url = nstate_.Settings.DashboardURL;
  }
  // Spaces go first, since a trailing one would hide the slashes from the loop below. Callers can
  // then append "/" without doubling it.
  url = std::string(TrimSpace(url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The scheme check is case-sensitive. An empty setting, or one without either prefix, falls back
  // to the configured URL, which is returned without this trimming.
  if (!url.empty() && (url.starts_with("https://") || url.starts_with("http://"))) return url;
  return cfg_.ControlDashboardURL();
}

std::shared_ptr<http::Handler> App::newMux() {
  std::weak_ptr<App> weak = weak_from_this();
  App* self = this;
  auto reg = reg_;
  // With TLS on, an agent over plain HTTP would send its ticket or resume
  // credential and all its tunnels' traffic in clear: refused as on the
  // control server, except from loopback (a local proxy or a test).
  const bool tls_on = tlsMode() == "cluster";
  // tls_on is captured by value, so a handler keeps the mode it was built with.
  return http::Func([self, reg, tls_on](Context ctx, http::Request& r,
                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (r.path == "/_quorvane/tunnel") {
      if (tls_on && !r.IsTLS() && !platform::net::LoopbackPeer(r.remote_addr)) {
        proto::BrokerError be;
        be.Error.Code = "https_required";
        be.Error.Message =
            "This Quorvane server only accepts agent connections over https (wss://).";
        w.Header().Set("Content-Type", "application/json");
        w.Header().Set("Cache-Control", "no-store");
        w.WriteHeader(403);
        (void)w.Write(json::Marshal(be).value_or("{}") + "\n");
        co_return;
      }
      co_await reg->ServeHTTP(ctx, r, w);
      co_return;
    }
    // The status stays 200 whatever the control level or admission is; a probe that cares about
    // those must read the body.
    if (r.path == "/healthz") {
      if (r.method != "GET" && r.method != "HEAD") {
        w.Header().Set("Allow", "GET, HEAD");
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.WriteHeader(405);
        (void)w.Write("method not allowed\n");
        co_return;
      }
      auto [cs, level] = self->ch()->current();
      healthAnswer h{"ok", self->NodeID(), levelName(level),
                     tunnel::String(reg->CurrentAdmission())};
      // A failed encoding still answers 200, with "{}" as the body.
      auto body = json::Marshal(h);
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(200);
      (void)w.Write(body.value_or("{}") + "\n");
      co_return;
    }
    // Read on each request, so a changed dashboard setting applies without building a new handler.
    std::string dash = self->dashboardURL();
    // Must come before the redirect below, which would otherwise answer the agent with a 302
    // instead of this JSON error.
    if (r.path == "/api/v1/agent/connect") {
      proto::BrokerError be;
      be.Error.Code = "wrong_server";
      be.Error.Message = "This is a Quorvane edge server. Connect through " + dash + ".";
      auto body = json::Marshal(be);
      w.Header().Set("X-Quorvane-Broker", "1");
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(409);
      (void)w.Write(body.value_or("{}") + "\n");
      co_return;
    }
    // The requested path and query are dropped: each redirect leads to the dashboard's root. A
    // temporary status fits a target that can change while the node runs.
    if (!dash.empty()) {
      w.Header().Set("Location", dash + "/");
      w.WriteHeader(302);
      co_return;
    }
    // Reached only when neither the settings nor the configuration gives a dashboard URL.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
  });
}

}  // namespace qv::node
