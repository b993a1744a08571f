// The install script fetched from the download routes over a real
// connection and run under sh against fake builds (install_cases_test.h).
#include <gtest/gtest.h>

#include <mutex>

#include "internal/server/web/downloads_testutil_test.h"
#include "internal/server/web/install_cases_test.h"

namespace qv::web {
namespace {

using namespace testing;

// Hands requests to a handler set after the server has its port.
class lateHandler final : public http::Handler {
 public:
  void Set(http::HandlerPtr h) {
    std::lock_guard<std::mutex> g(mu_);
    h_ = std::move(h);
  }
  boost::asio::awaitable<void> Serve(Context ctx, http::Request& req,
                                     http::ResponseWriter& w) override {
    http::HandlerPtr h;
    {
      // The lock covers just the copy of the pointer and is released before the co_await, so no
      // coroutine is suspended while it holds the mutex.
      std::lock_guard<std::mutex> g(mu_);
      h = h_;
    }
    // h is used without a null check, so Set must have run before the first request arrives.
    co_await h->Serve(std::move(ctx), req, w);
  }

 private:
  std::mutex mu_;
  http::HandlerPtr h_;
};

class InstallScriptRunTest : public ::testing::TestWithParam<bool> {};

TEST_P(InstallScriptRunTest, Table) {
  const bool add_server = GetParam();
  fs::path scratch = freshDir("install-");
  fs::path dist = scratch / "dist";
  fs::create_directories(dist);
  // The routes need the configuration, the configuration needs the port, and the port is known
  // once the server has been built with a handler. The late handler breaks that circle.
  auto late = std::make_shared<lateHandler>();
  http::testing::TestServer srv(late);
  config::Config cfg = testConfig("http", "127.0.0.1", srv.port(), dist.string());
  const std::string agent = cfg.AgentURL();
  // With the parameter on, the frame gets the client's default agent URL, which differs from this
  // server's; with it off, it gets this server's own, so no add-server step is called for.
  auto frame = std::make_shared<testFrame>(cfg, log::Logger::Discard(),
                                           add_server ? kClientDefaultAgentURL : agent);
  late->Set(downloadsRouter(frame));
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(srv.port());
  installtest::runTable(installtest::standardCases(dashboard), dashboard + "/install.sh", dist,
                        scratch / "work", add_server, dashboard, agent);
  fs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(AddServer, InstallScriptRunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace qv::web
