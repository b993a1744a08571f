// The route table of the control server, its TLS check for the agent, node
// and broker paths, and the request log and crash guard of the front ends.
#include <execinfo.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <exception>
#include <typeinfo>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"
#include "internal/platform/json/json.h"
#include "internal/platform/net/host.h"
#include "internal/proto/messages.h"
#include "internal/server/app/app.h"
#include "internal/server/app/internal.h"
#include "internal/server/clusterproto/rejection.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/ui/standalone.h"
#include "internal/server/web/web.h"

namespace qv::app {

namespace http = platform::http;

namespace internal {

http::HandlerPtr NotFoundPage(const config::Config& cfg) {
  std::string dashboard = cfg.DashboardURL("/");
  return http::Func([dashboard](Context, http::Request& r,
                                http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    ui::WriteErrorPage(w, 404, "", "", "", platform::net::StripPort(r.host), dashboard);
    co_return;
  });
}

namespace {
void WriteJSONError(http::ResponseWriter& w, int status, std::string code, std::string message) {
  proto::BrokerError body;
  body.Error = {std::move(code), std::move(message)};
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(json::Marshal(body).value_or("{}") + "\n");
}
}  // namespace

http::HandlerPtr Unavailable(std::string message) {
  return http::Func([message](Context, http::Request&,
                              http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    WriteJSONError(w, 503, "unavailable", message);
    co_return;
  });
}

}  // namespace internal

bool loopbackPeer(std::string_view remote_addr) { return platform::net::LoopbackPeer(remote_addr); }

void writeHTTPSRequired(http::ResponseWriter& w, std::string_view area) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  if (area == "broker") w.Header().Set("X-Quorvane-Broker", "1");
  w.WriteHeader(403);
  std::string body;
  if (area == "node") {
    clusterproto::Rejection r;
    r.Error = {"https_required", "The node channel of this control server requires HTTPS."};
    body = json::Marshal(r).value_or("{}");
  } else {
    proto::BrokerError r;
    r.Error.Code = "https_required";
    r.Error.Message = area == "broker"
                          ? "This Quorvane server only accepts connections over https."
                          : "This Quorvane server only accepts agent connections over https (wss://).";
    body = json::Marshal(r).value_or("{}");
  }
  (void)w.Write(body + "\n");
}

http::HandlerPtr requireTLS(const config::Config& cfg, std::string_view area_in,
                            http::HandlerPtr next) {
  std::string mode = qv::ToLower(std::string(qv::TrimSpace(cfg.TLS.Mode)));
  if (mode != "acme" && mode != "manual") return next;
  std::string area(area_in);
  return http::Func([next, area](Context ctx, http::Request& r,
                                 http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (r.IsTLS() || loopbackPeer(r.remote_addr)) {
      co_await next->Serve(ctx, r, w);
      co_return;
    }
    writeHTTPSRequired(w, area);
  });
}

namespace {

// Records the status and the body bytes of one request for the request log.
class responseRecorder final : public http::ResponseWriter {
 public:
  explicit responseRecorder(http::ResponseWriter& w) : w_(w) {}

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (!wroteHeader_ && (code >= 200 || code == 101)) {
      status_ = code;
      wroteHeader_ = true;
    }
    w_.WriteHeader(code);
  }
  Error Write(std::string_view data) override {
    record();
    Error e = w_.Write(data);
    if (!e) bytes_ += static_cast<int64_t>(data.size());
    return e;
  }
  void Flush() override {
    record();
    w_.Flush();
  }
  int StatusCode() const override { return w_.StatusCode(); }
  boost::asio::awaitable<Error> AsyncWrite(std::string_view data) override {
    record();
    Error e = co_await w_.AsyncWrite(data);
    if (!e) bytes_ += static_cast<int64_t>(data.size());
    co_return e;
  }
  boost::asio::awaitable<Error> AsyncFlush() override {
    record();
    co_return co_await w_.AsyncFlush();
  }
  boost::asio::awaitable<Result<http::Hijacked>> Hijack() override { return w_.Hijack(); }
  http::ResponseWriter* Unwrap() override { return &w_; }

  int statusCode() const { return wroteHeader_ ? status_ : 200; }
  bool wroteHeader() const { return wroteHeader_; }
  int64_t bytes() const { return bytes_; }

 private:
  void record() {
    if (!wroteHeader_) {
      status_ = 200;
      wroteHeader_ = true;
    }
  }
  http::ResponseWriter& w_;
  int status_ = 0;
  int64_t bytes_ = 0;
  bool wroteHeader_ = false;
};

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

}  // namespace

http::HandlerPtr observe(log::Logger logger, std::string_view area_in, http::HandlerPtr next) {
  std::string area(area_in);
  return http::Func([logger, area, next](Context ctx, http::Request& r,
                                         http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    responseRecorder rec(w);
    std::string panic;
    std::string stack;
    try {
      co_await next->Serve(ctx, r, rec);
    } catch (const http::AbortHandler&) {
      throw;
    } catch (const std::exception& e) {
      panic = e.what();
      stack = StackText();
    } catch (...) {
      panic = "unknown exception";
      stack = StackText();
    }
    if (panic.empty()) {
      // Every request passes here: the attributes (a formatted duration, the
      // client address) are built only when the line is written.
      if (!logger.Enabled(log::Level::kDebug)) co_return;
      logger.Debug("dashboard: request",
                   {{"area", area},
                    {"method", r.method},
                    {"path", r.path},
                    {"status", rec.statusCode()},
                    {"bytes", rec.bytes()},
                    {"duration", FormatDuration(std::chrono::steady_clock::now() - start)},
                    {"remote", platform::net::ClientIP(r.remote_addr)}});
      co_return;
    }
    logger.Error("dashboard: handler panic", {{"area", area},
                                              {"method", r.method},
                                              {"path", r.path},
                                              {"panic", panic},
                                              {"stack", stack}});
    if (rec.wroteHeader()) throw http::AbortHandler();
    http::WriteError(w, "500 Internal Server Error", 500);
  });
}

namespace {

// The route table answers an unclean path ("//docs", "/a/../b") with a
// redirect to the clean one before any front end sees the request. When the
// clean path is the website's, that redirect carries the website's security
// headers like every other answer of the website; a path whose clean form is
// the REST API's goes to the API unredirected, which answers it after its
// authtoken check (401, or 404 for a path that is not canonical) and never
// with a redirect; other routes' redirects stay as they are.
class websiteRedirects final : public http::Handler {
 public:
  websiteRedirects(std::shared_ptr<http::Router> mux, http::HandlerPtr api)
      : mux_(std::move(mux)), api_(std::move(api)) {}
  // The router's own coroutine, without one of ours around it: every
  // request passes here, and a frame holding the probe request would come
  // from malloc each time.
  boost::asio::awaitable<void> Serve(Context ctx, http::Request& req,
                                     http::ResponseWriter& w) override {
    if (req.method != "CONNECT" && !req.raw_path.empty() && !http::IsCleanPath(req.path)) {
      const std::string pattern = cleanPattern(req);
      if (pattern == kAPIPattern) return api_->Serve(std::move(ctx), req, w);
      if (pattern == "/") web::SecurityHeaders(w, req);
    }
    return mux_->Serve(std::move(ctx), req, w);
  }

 private:
  static constexpr std::string_view kAPIPattern = "/api/v1/";

  // The pattern that the clean form of the request's path matches.
  std::string cleanPattern(const http::Request& req) const {
    std::string clean = http::CleanPath(req.path);
    if (clean == req.path) return std::string();
    http::Request probe;
    probe.method = req.method;
    probe.host = req.host;
    probe.path = clean;
    probe.raw_path = http::EscapePath(clean);
    std::string pattern;
    (void)mux_->Match(probe, &pattern);
    return pattern;
  }

  std::shared_ptr<http::Router> mux_;
  http::HandlerPtr api_;
};

}  // namespace

http::HandlerPtr App::buildDashboard(http::HandlerPtr web, http::HandlerPtr api,
                                     http::HandlerPtr admin, http::HandlerPtr integration) {
  auto mux = std::make_shared<http::Router>();
  log::Logger lg = component("dashboard");
  (void)mux->Handle("/_quorvane/tunnel", requireTLS(cfg_, "agent", reg_));
  (void)mux->Handle("/_quorvane/node", requireTLS(cfg_, "node", hub_->NodeHandler()));
  (void)mux->Handle("/_quorvane/node/binary", requireTLS(cfg_, "node", hub_->BinaryHandler()));
  (void)mux->Handle("/api/v1/agent/connect",
                    requireTLS(cfg_, "broker", observe(lg, "broker", hub_->BrokerHandler())));
  auto observed_api = observe(lg, "api", api);
  (void)mux->Handle("/api/v1/", observed_api);
  (void)mux->Handle("/api/integration/v1/", observe(lg, "integration", integration));
  auto adm = observe(lg, "admin", admin);
  (void)mux->Handle("/admin", adm);
  (void)mux->Handle("/admin/", adm);
  (void)mux->Handle("/", observe(lg, "web", web));
  return std::make_shared<websiteRedirects>(std::move(mux), std::move(observed_api));
}

}  // namespace qv::app
