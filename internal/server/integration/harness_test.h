// The Integration API under test: NewHandler on the platform HTTP server on a
// loopback port that accepts IPv4 peers as IPv4-mapped IPv6 addresses, a real
// SQLite file, the real service layer with the cluster and directory doubles
// of the service tests, and curl as the client. Every answer and log line is
// kept so that a test can search them for secrets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/config/config.h"
#include "internal/server/integration/integration.h"
#include "internal/server/service/infra_fixture_test.h"
#include "internal/server/service/service.h"
#include "internal/server/store/store_testutil.h"

namespace qv::integration::testing {

namespace http = platform::http;

inline constexpr char kAPIKey[] = "qvint-api-key-0123456789abcdefghijklmnop";
inline constexpr char kStaffKey[] = "qvint-staff-key-ZYXWVUTSRQPONMLKJIHGFEDC";

// Serves whichever handler was set last, so that a test can rebuild the API
// with another configuration on the same port.
class Switch final : public http::Handler {
 public:
  void Set(http::HandlerPtr h) { h_.store(std::move(h)); }
  boost::asio::awaitable<void> Serve(Context ctx, http::Request& r,
                                     http::ResponseWriter& w) override {
    http::HandlerPtr h = h_.load();
    co_await h->Serve(std::move(ctx), r, w);
  }

 private:
  std::atomic<http::HandlerPtr> h_;
};

struct Resp {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, keys lower-cased
  std::string body;
  std::string header(std::string_view key) const {
    for (const auto& [k, v] : headers)
      if (k == key) return v;
    return {};
  }
};

class APITest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // A fixed present, so that the answers' times match the golden files.
    clock_.Set(Time(std::chrono::seconds(1796904000)));  // 2026-12-10T12:00:00Z
    StoreTest::SetUp();
    logs_ = std::make_shared<log::MemorySink>();
    log::Options lo;
    lo.level = log::Level::kDebug;
    lo.now = &clock_;
    logger_ = log::Logger(logs_, lo);
    auto main = store_->EnsureControlServer(ctx_, "main", "dashboard.example.net");
    ASSERT_TRUE(main.ok()) << main.error();
    rebuild([](config::Config&) {});
    auto ln = http::Listen(rt_.executor(), "[::ffff:127.0.0.1]:0");
    ASSERT_TRUE(ln.ok()) << ln.error();
    ln_ = *ln;
    srv_ = std::make_unique<http::Server>(rt_.executor(), switch_);
    auto p = std::make_shared<std::promise<Error>>();
    served_ = p->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), srv_->Serve(ln_),
                          [p](std::exception_ptr, Error e) { p->set_value(e); });
  }

  void TearDown() override {
    // No answer or log line of a test may hold a key or a secret it sent.
    std::string all = transcript();
    for (const auto& secret : secrets_) {
      EXPECT_EQ(all.find(secret), std::string::npos) << "a secret leaked: " << secret;
    }
    (void)srv_->Close();
    if (served_.valid()) served_.wait_for(std::chrono::seconds(5));
    StoreTest::TearDown();
  }

  // The configuration every test starts from, with the change applied; the
  // service layer and the API are built anew on it.
  void rebuild(const std::function<void(config::Config&)>& change) {
    cfg_ = config::DefaultConfig();
    cfg_.BaseDomain = "example.net";
    cfg_.DashboardHost = "dashboard.example.net";
    cfg_.Integration.APIKey = kAPIKey;
    change(cfg_);
    cfg_.ApplyDefaults();
    svc_ = service::New(store_, &cfg_, logger_);
    svc_->Now = &clock_;
    svc_->AttachCluster({.Dir = directory_, .Plans = nullptr, .Cluster = cluster_});
    svc_->LocalAddrs = [] {
      return Result<std::vector<netguard::Addr>>(std::vector<netguard::Addr>{});
    };
    Deps d;
    d.Svc = svc_;
    d.Logger = logger_.With("component", "integration");
    http::HandlerPtr h = NewHandler(d);
    switch_->Set(wrap_ ? wrap_(std::move(h)) : std::move(h));
  }

  int port() const { return ln_->Port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // Runs curl with the arguments (each quoted for the shell) against path
  // under the API prefix unless it begins with "http".
  Resp curl(const std::string& path, std::vector<std::string> args = {}) {
    std::string dir = dir_.file("curl-" + std::to_string(++calls_));
    std::string hdr = dir + ".h", body = dir + ".b";
    std::string target = path.starts_with("http") ? path : url("/api/integration/v1" + path);
    std::string cmd = "/usr/bin/curl -s --path-as-is -o " + quote(body) + " -D " + quote(hdr);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " " + quote(target);
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    Resp r;
    r.body = slurp(body);
    std::istringstream hs(slurp(hdr));
    std::string line;
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("HTTP/")) {
        r.status = std::atoi(line.substr(9, 3).c_str());
        r.headers.clear();
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(std::move(k), std::move(v));
    }
    std::lock_guard lk(mu_);
    transcript_ += slurp(hdr) + r.body + "\n";
    return r;
  }

  // curl with the API key and, for a body, its JSON content type.
  Resp call(const std::string& method, const std::string& path, const std::string& json = {},
            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H",
                                     std::string("Authorization: Bearer ") + kAPIKey};
    if (!json.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", json});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(path, args);
  }

  // The answer as the golden files hold it: the status, the headers that
  // the API sets, a blank line and the body.
  static std::string render(const Resp& r) {
    std::string out = "HTTP " + std::to_string(r.status) + "\n";
    for (const char* k : {"allow", "cache-control", "content-type", "location", "www-authenticate",
                          "x-content-type-options"}) {
      std::string v = r.header(k);
      if (!v.empty()) out += std::string(k) + ": " + v + "\n";
    }
    return out + "\n" + r.body;
  }

  // Compares with testdata/golden/<name>.txt; QV_UPDATE_GOLDEN=1 rewrites it.
  void golden(const std::string& name, const Resp& r) {
    std::string path = std::string(QV_PACKAGE_DIR) + "/testdata/golden/" + name + ".txt";
    std::string got = render(r);
    if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    EXPECT_EQ(got, slurp(path)) << "golden file " << path;
  }

  std::string transcript() {
    std::lock_guard lk(mu_);
    return transcript_ + logs_->Contents();
  }

  static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    return out + "'";
  }

  config::Config cfg_;
  std::shared_ptr<log::MemorySink> logs_;
  log::Logger logger_;
  std::shared_ptr<service::Service> svc_;
  std::shared_ptr<service::testing::FakeCluster> cluster_ =
      std::make_shared<service::testing::FakeCluster>();
  std::shared_ptr<service::testing::FakeDirectory> directory_ =
      std::make_shared<service::testing::FakeDirectory>();
  std::shared_ptr<Switch> switch_ = std::make_shared<Switch>();
  // Set before rebuild: serves the API handler through a test's own handler.
  std::function<http::HandlerPtr(http::HandlerPtr)> wrap_;
  Runtime rt_{2};
  http::ListenerPtr ln_;
  std::unique_ptr<http::Server> srv_;
  std::future<Error> served_;
  std::mutex mu_;
  std::string transcript_;
  int calls_ = 0;
  // Texts that must appear in no answer and no log line.
  std::vector<std::string> secrets_ = {kAPIKey, kStaffKey};
};

}  // namespace qv::integration::testing
