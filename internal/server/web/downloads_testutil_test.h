// Test helpers of the download routes: a stand-in for the website's frame
// (the page kit's renderer over the website's templates, a plain 404) with
// the routes in a router, served on a loopback port, and directories of
// release files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/platform/http/router.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/server/ui/page.h"
#include "internal/server/ui/renderer.h"
#include "internal/server/web/downloads.h"
#include "internal/server/web/handler.h"
#include "internal/server/web/install_cases_test.h"

namespace qv::web::testing {

namespace fs = std::filesystem;

// The default agent URL of the command-line client as these tests take it.
inline constexpr const char* kClientDefaultAgentURL =
    "wss://connect.quorvane.test/_quorvane/tunnel";

class testFrame final : public downloadsFrame {
 public:
  testFrame(config::Config cfg, log::Logger log,
            std::string default_agent_url = kClientDefaultAgentURL)
      : cfg_(std::move(cfg)), log_(std::move(log)), default_agent_(std::move(default_agent_url)) {
    auto r = ui::NewRenderer(&EmbeddedTemplates(), {"downloads.html", "partials/install.html"});
    if (!r.ok())
      ADD_FAILURE() << r.error().Message();
    else
      renderer_ = *r;
  }
  const config::Config& config() const override { return cfg_; }
  const log::Logger& logger() const override { return log_; }
  // The frame's install commands, with the add-server step decided against
  // this stand-in's default agent URL.
  installInfo install() const override {
    auto h = std::make_shared<handler>();
    h->cfg = std::make_shared<const config::Config>(cfg_);
    installInfo in = h->install();
    std::string agent = cfg_.AgentURL();
    in.AddServer = agent == default_agent_ ? "" : "quorvane config add-server " + agent;
    return in;
  }
  void page(http::ResponseWriter& w, const http::Request& r, int status, std::string_view name,
            std::string_view title, std::string_view section, std::string_view active,
            tmpl::Value data) override {
    ui::Page p;
    p.Title = std::string(title);
    p.Section = std::string(section);
    p.Active = std::string(active);
    p.BrandURL = cfg_.DashboardURL("/");
    p.Data = std::move(data);
    renderer_->Render(w, status, name, p);
  }
  boost::asio::awaitable<void> notFound(Context, http::Request&, http::ResponseWriter& w) override {
    http::WriteError(w, "Page not found", 404);
    co_return;
  }

 private:
  config::Config cfg_;
  log::Logger log_;
  std::string default_agent_;
  std::shared_ptr<ui::Renderer> renderer_;
};

// The routes of a frame in a router of their own, "/" answering 404.
inline std::shared_ptr<http::Router> downloadsRouter(std::shared_ptr<downloadsFrame> frame) {
  auto router = std::make_shared<http::Router>();
  auto scripts = parseInstallScripts();
  if (!scripts.ok()) {
    ADD_FAILURE() << scripts.error().Message();
    return router;
  }
  for (auto& rt : downloadRoutes(frame, *scripts)) {
    Error e = rt.async ? router->Handle(rt.pattern, rt.async)
                       : router->HandleSyncFunc(rt.pattern, rt.sync);
    if (e) ADD_FAILURE() << rt.pattern << ": " << e.Message();
  }
  auto nf = frame;
  (void)router->HandleFunc("/", [nf](Context ctx, http::Request& r, http::ResponseWriter& w) {
    return nf->notFound(std::move(ctx), r, w);
  });
  return router;
}

// A configuration as the loader leaves it, for a dashboard on this scheme,
// host and port (0: the scheme's default), serving downloads from dir.
inline config::Config testConfig(std::string scheme, std::string dashboard_host, int port,
                                 std::string dir) {
  config::Config c;
  c.BaseDomain = "quorvane.test";
  c.DashboardHost = std::move(dashboard_host);
  c.PublicScheme = std::move(scheme);
  c.PublicPort = port;
  c.DownloadsDir = std::move(dir);
  c.ApplyDefaults();
  return c;
}

using installtest::put;
using installtest::sh;

// A fresh directory for the running test.
inline fs::path freshDir(const std::string& prefix) {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string tmpl = (fs::path(::testing::TempDir()) / (prefix + name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace qv::web::testing
