// The frame through curl: API off, paths, methods, address lists, keys and
// the staff policy, crash recovery; answers compared with golden files.
#include <gtest/gtest.h>

#include "internal/server/integration/harness_test.h"

namespace qv::integration::testing {
namespace {

const std::string kBearer = std::string("Authorization: Bearer ") + kAPIKey;
const std::string kStaffBearer = std::string("Authorization: Bearer ") + kStaffKey;

class FrameTest : public APITest {};

TEST_F(FrameTest, OffAnswers404ToEverything) {
  rebuild([](config::Config& c) { c.Integration.APIKey = "  "; });
  golden("off_meta", curl("/meta", {"-H", kBearer}));
  EXPECT_EQ(curl("/accounts/acct-1", {"-X", "PUT"}).status, 404);
}

TEST_F(FrameTest, PathsAreNeverRedirected) {
  struct Case {
    std::string name, path;
    bool key;
  };
  const Case cases[] = {
      {"unknown_without_key", "/nothing-here", false},
      {"unknown_with_key", "/nothing-here", true},
      {"double_slash_with_key", "//meta", true},
      {"double_slash_without_key", "//meta", false},
      {"dot_segment_with_key", "/plans/../meta", true},
      {"trailing_slash_with_key", "/meta/", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (c.key) args = {"-H", kBearer};
    Resp r = curl(c.path, args);
    EXPECT_TRUE(r.header("location").empty()) << c.name;
    golden("path_" + c.name, r);
  }
}

TEST_F(FrameTest, MethodRules) {
  golden("options_account", curl("/accounts/acct-1", {"-X", "OPTIONS", "-H", kBearer}));
  golden("options_without_key", curl("/accounts/acct-1", {"-X", "OPTIONS"}));
  golden("patch_account", curl("/accounts/acct-1", {"-X", "PATCH", "-H", kBearer}));
  golden("long_method_route",
         curl("/accounts/acct-1", {"-X", "ABCDEFGHIJKLMNOPQRST", "-H", kBearer}));
  golden("long_method_unknown", curl("/nope", {"-X", "ABCDEFGHIJKLMNOPQRST", "-H", kBearer}));
  golden("options_suspend", curl("/accounts/acct-1/suspend", {"-X", "OPTIONS", "-H", kBearer}));
  // HEAD is the plan list without its body, classed as an account route.
  Resp head = curl("/plans", {"-I", "-H", kBearer});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json; charset=utf-8");
  // (curl -I writes the head where the body would go)
  EXPECT_EQ(head.body.find("\"plans\""), std::string::npos);
}

TEST_F(FrameTest, StaffKeyAndInfrastructureList) {
  // No staff key and no address lists: staff routes pass, server
  // management does not.
  EXPECT_EQ(curl("/stats", {"-H", kBearer}).status, 200);
  golden("servers_without_allow_list", curl("/servers", {"-H", kBearer}));
  rebuild([](config::Config& c) { c.Cluster.AllowInfraWithoutIPAllowlist = true; });
  EXPECT_EQ(curl("/servers", {"-H", kBearer}).status, 200);

  rebuild([](config::Config& c) { c.Integration.StaffAPIKey = kStaffKey; });
  golden("stats_with_api_key", curl("/stats", {"-H", kBearer}));
  EXPECT_EQ(curl("/stats", {"-H", kStaffBearer}).status, 200);
  // Either key serves the account routes.
  EXPECT_EQ(curl("/plans", {"-H", kStaffBearer}).status, 200);
  EXPECT_EQ(curl("/plans", {"-H", kBearer}).status, 200);
  EXPECT_NE(logs_->Contents().find("integration: staff policy refused the request"),
            std::string::npos);
}

TEST_F(FrameTest, AddressLists) {
  rebuild([](config::Config& c) { c.Integration.AllowedIPs = {"10.0.0.0/8"}; });
  golden("refused_address_without_key", curl("/meta"));
  EXPECT_EQ(curl("/meta", {"-H", kBearer}).status, 403);
  EXPECT_EQ(curl("/stats", {"-H", kBearer}).status, 403);

  // The peer arrives as ::ffff:127.0.0.1 and is taken as 127.0.0.1.
  rebuild([](config::Config& c) { c.Integration.AllowedIPs = {"127.0.0.0/8"}; });
  EXPECT_EQ(curl("/meta", {"-H", kBearer}).status, 200);
  // With a list, server management needs no extra switch.
  EXPECT_EQ(curl("/servers", {"-H", kBearer}).status, 200);

  rebuild([](config::Config& c) {
    c.Integration.AllowedIPs = {"127.0.0.0/8"};
    c.Integration.StaffAllowedIPs = {"10.1.0.0/16"};
  });
  EXPECT_EQ(curl("/meta", {"-H", kBearer}).status, 200);
  golden("staff_route_outside_staff_list", curl("/stats", {"-H", kBearer}));
  std::string logs = logs_->Contents();
  EXPECT_NE(logs.find("integration: request from a refused address"), std::string::npos);
  EXPECT_NE(logs.find("class=staff"), std::string::npos);

  // A staff list that does not parse refuses staff routes.
  rebuild([](config::Config& c) { c.Integration.StaffAllowedIPs = {"127.0.0.1", "not-an-ip"}; });
  EXPECT_EQ(curl("/stats", {"-H", kBearer}).status, 403);
  EXPECT_EQ(curl("/meta", {"-H", kBearer}).status, 200);
  // So does a general list that does not parse (configuration checks
  // normally stop it at start), for every route.
  rebuild([](config::Config& c) { c.Integration.AllowedIPs = {"10.0.0.0/33"}; });
  EXPECT_EQ(curl("/meta", {"-H", kBearer}).status, 403);
  EXPECT_NE(logs_->Contents().find("integration: invalid allowed_ips"), std::string::npos);
}

TEST_F(FrameTest, BearerScheme) {
  EXPECT_EQ(curl("/meta", {"-H", std::string("Authorization: bearer   ") + kAPIKey}).status, 200);
  golden("basic_scheme", curl("/meta", {"-H", "Authorization: Basic dXNlcjpwYXNz"}));
  EXPECT_EQ(curl("/meta", {"-H", "Authorization: Bearer wrong"}).status, 401);
  EXPECT_EQ(curl("/meta", {"-H", std::string("Authorization: Token ") + kAPIKey}).status, 401);
  std::string logs = logs_->Contents();
  EXPECT_NE(logs.find("integration: wrong API key"), std::string::npos);
  curl("/meta");
  EXPECT_NE(logs_->Contents().find("integration: request without API key"), std::string::npos);
}

// A directory whose listing throws, standing in for a bug in an endpoint.
class CrashingDirectory final : public types::Directory {
 public:
  std::vector<types::TunnelInfo> ListTunnels() override { throw std::runtime_error("boom"); }
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t) override {
    throw std::runtime_error("boom");
  }
  std::vector<types::SessionInfo> ListSessions() override { return {}; }
  qv::Error CloseTunnel(std::string_view, std::string_view) override { return {}; }
  int CloseUserSessions(int64_t, std::string_view) override { return 0; }
  std::optional<int64_t> HostnameOwner(std::string_view) override { return std::nullopt; }
  std::optional<int64_t> PortOwner(int) override { return std::nullopt; }
  types::DirectoryStats Stats() override { return {}; }
};

TEST_F(FrameTest, CrashIsAnswered500AndLoggedWithTheStack) {
  service::ClusterLinks links = svc_->clusterLinks();
  links.Dir = std::make_shared<CrashingDirectory>();
  svc_->AttachCluster(links);
  golden("crash", curl("/tunnels", {"-H", kBearer}));
  auto lines = logs_->Lines();
  int panics = 0;
  for (const auto& l : lines) {
    if (l.find("integration: handler panic") == std::string::npos) continue;
    ++panics;
    EXPECT_NE(l.find("panic=boom"), std::string::npos) << l;
    EXPECT_NE(l.find("stack="), std::string::npos) << l;
    EXPECT_NE(l.find("path=/api/integration/v1/tunnels"), std::string::npos) << l;
  }
  EXPECT_EQ(panics, 1);
  // The server goes on serving.
  EXPECT_EQ(curl("/meta", {"-H", kBearer}).status, 200);
}

}  // namespace
}  // namespace qv::integration::testing
