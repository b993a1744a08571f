/*
 * Connects the upgrader to the running application. Identity, keys, clock and base URL are read
 * from the application at each call, while the TLS settings and the HTTP client are built once in
 * the constructor and serve each download. Background work is wrapped in a coroutine that hands
 * the blocking job to the transfer pool, and a status goes out on the connection state that came
 * with the order.
 */
#include "internal/server/node/upgrader_app.h"

#include "internal/platform/http/client.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/node/app.h"
#include "internal/server/node/client.h"
#include "internal/server/node/control_client.h"
#include "internal/version/version.h"

namespace qv::node {

namespace {

class appHost final : public upgraderApp {
 public:
  explicit appHost(App* a) : a_(a) {
    auto tls = controlTLSConfig(a->cfg().Node.ControlURL, a->cfg().Node.ControlCAFile);
    // The channel refuses a configuration whose TLS settings do not read,
    // so the application is never built with one.
    if (tls.ok()) tls_ = *tls;
    client_ = std::make_unique<platform::http::Client>(
        controlClientOptions(tls_, "quorvane-node/" + a->version()));
  }
  ~appHost() override = default;

  std::string dataDir() const override { return a_->cfg().DataDirOrDefault(); }
  std::string nodeID() const override { return a_->NodeID(); }
  clusterproto::ByteView nodeKey() const override { return a_->key(); }
  clusterproto::ByteView controlKey() const override { return a_->controlKey(); }
  std::string controlBaseURL() const override { return a_->cfg().ControlDashboardURL(); }
  Time now() const override { return a_->clock().Now(); }
  std::string ownVersion() const override { return a_->version(); }
  // Fixed at compile time: a build for a target other than 64-bit ARM answers "amd64", and `stage`
  // refuses a statement whose architecture differs from this.
  std::string ownArch() const override {
#if defined(__aarch64__)
    return "arm64";
#else
    return "amd64";
#endif
  }
  Result<int> fetch(const Context& ctx, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::function<bool(std::string_view)>& sink) override {
    return controlFetch(*client_, ctx, url, headers, sink);
  }
  bool goBackground(std::function<void()> fn) override {
    // The staging blocks on the download for minutes: the transfer pool.
    // Once the shutdown has begun the application drops the task.
    a_->goBackground([fn = std::move(fn)]() -> boost::asio::awaitable<void> {
      // `fn` is const inside this lambda, so a copy is made that can be moved into the pool.
      auto job = fn;
      co_await BlockingTransfer(std::move(job));
    });
    return true;
  }
  Error sendStatus(const std::shared_ptr<void>& conn,
                   const clusterproto::UpgradeStatus& status) override {
    // The cast is unchecked, so `conn` must hold a `connState`. The error for a missing connection
    // makes `order` keep the status for the next hello.
    auto cs = std::static_pointer_cast<connState>(conn);
    if (!cs || !cs->conn) return Error::New("node: the connection that carried the order is gone");
    return cs->conn->Send("upgrade_status", status);
  }
  log::Logger logger() const override { return a_->logger(); }

 private:
  App* a_;
  controlTLS tls_;
  std::unique_ptr<platform::http::Client> client_;
};

}  // namespace

std::unique_ptr<upgraderApp> newUpgraderHost(App* a) { return std::make_unique<appHost>(a); }

}  // namespace qv::node
