/*
 * Feeds readTestHooks from a map instead of the real environment and checks the parsed record, the
 * warnings and the error texts. It needs a build with QV_TEST_HOOKS, since otherwise nothing is
 * read.
 */
#include "internal/server/app/test_hooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// The returned function shares ownership of the map, so the pointers it hands out stay valid as
// long as it or a copy lives. Names not in the map give null, like getenv.
std::function<const char*(const char*)> Env(std::map<std::string, std::string> vars) {
  auto held = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [held](const char* name) -> const char* {
    auto it = held->find(name);
    return it == held->end() ? nullptr : it->second.c_str();
  };
}

const std::vector<std::string> kNames = {"certs.renew_check", "acme.poll_initial"};

TEST(TestHooks, TheTestBuildReadsTheVariables) {
  ASSERT_TRUE(testHooksEnabled()) << "the test build sets QV_TEST_HOOKS";
  // The stray spaces and the final slash are deliberate: the values expected below have neither.
  auto h = readTestHooks(kNames, Env({{"QV_TEST_TIMING", " certs.renew_check=1m30s, acme.poll_initial=250ms"},
                                      {"QV_TEST_CLOUDFLARE_API_BASE", "http://127.0.0.1:9/"},
                                      {"QV_TEST_DNS_SERVERS", "127.0.0.1:53, [::1]:5353"}}));
  ASSERT_TRUE(h.ok()) << h.error();
  std::chrono::nanoseconds d{};
  ASSERT_TRUE(h->get("certs.renew_check", &d));
  EXPECT_EQ(d, 90s);
  ASSERT_TRUE(h->get("acme.poll_initial", &d));
  EXPECT_EQ(d, 250ms);
  // A name that was not set is simply not found; get reports no error for it.
  EXPECT_FALSE(h->get("certs.manual_reload", &d));
  EXPECT_EQ(h->cloudflare_api_base, "http://127.0.0.1:9");
  EXPECT_EQ(h->dns_servers, (std::vector<std::string>{"127.0.0.1:53", "[::1]:5353"}));
  EXPECT_EQ(h->set, (std::vector<std::string>{"QV_TEST_TIMING", "QV_TEST_CLOUDFLARE_API_BASE",
                                              "QV_TEST_DNS_SERVERS"}));

  auto logs = std::make_shared<log::MemorySink>();
  warnTestHooks(*h, log::Logger(logs, {}));
  // One line for each of the three variables.
  EXPECT_EQ(logs->Lines().size(), 3u);
  EXPECT_NE(logs->Contents().find("level=WARN"), std::string::npos) << logs->Contents();
  EXPECT_NE(logs->Contents().find("QV_TEST_DNS_SERVERS is set"), std::string::npos);

  // With no variables at all the reading succeeds and the record stays empty.
  auto none = readTestHooks(kNames, Env({}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->set.empty());
}

// Covers a misspelt name, a missing '=', two unparsable durations and a negative value for an
// unsigned name.
TEST(TestHooks, AnUnknownNameOrBadValueFailsTheStart) {
  struct {
    std::string timing, want;
  } cases[] = {
      {"certs.renew_chek=1s", "app: QV_TEST_TIMING: unknown name \"certs.renew_chek\""},
      {"certs.renew_check", "app: QV_TEST_TIMING: \"certs.renew_check\" is not name=duration"},
      {"certs.renew_check=soon", "app: QV_TEST_TIMING: certs.renew_check: time: invalid duration"},
      {"certs.renew_check=1", "app: QV_TEST_TIMING: certs.renew_check: time: missing unit"},
      {"certs.renew_check=-1s", "app: QV_TEST_TIMING: certs.renew_check must be positive"},
  };
  for (const auto& c : cases) {
    auto h = readTestHooks(kNames, Env({{"QV_TEST_TIMING", c.timing}}));
    ASSERT_FALSE(h.ok()) << c.timing;
    // rfind from position 0 tests for a prefix, so the duration parser may add details after the
    // expected text.
    EXPECT_EQ(h.error().Message().rfind(c.want, 0), 0u) << h.error();
  }
}

}  // namespace
}  // namespace qv::app
