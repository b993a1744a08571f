/*
 * Checks the functions that read a request's address, redirect target, host and cookie values. The
 * tests need neither a store nor a Manager, since the functions under test depend on their
 * arguments alone (randomString apart). Most are tables or lists of input and expected output, so
 * a new edge case is one more row.
 */
#include <gtest/gtest.h>

#include "internal/platform/net/host.h"
#include "internal/server/auth/auth.h"

namespace qv::auth {
namespace {

namespace http = platform::http;

// The displayed address and the limiter key differ on purpose. IPv6 clients are grouped by /64, so
// changing the low 64 bits gives no fresh key, and an IPv4-mapped address shares the key of its
// plain IPv4 form.
TEST(RequestFunctionsTest, ClientIPAndRateKey) {
  struct Case {
    std::string remote, ip, key;
  };
  const Case cases[] = {
      {"192.0.2.7:5000", "192.0.2.7", "192.0.2.7"},
      {"[2001:db8::1%eth0]:443", "2001:db8::1", "2001:db8::/64"},
      {"[::ffff:192.0.2.7]:5000", "::ffff:192.0.2.7", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:1", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {" 2001:db8::9 ", "2001:db8::9", "2001:db8::/64"},
      {"[2001:db8::9]", "2001:db8::9", "2001:db8::/64"},
      {"not-an-ip", "not-an-ip", "not-an-ip"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.remote;
    EXPECT_EQ(platform::net::ClientIP(r.remote_addr), c.ip) << c.remote;
    EXPECT_EQ(ClientRateKey(r), c.key) << c.remote;
  }
}

TEST(RequestFunctionsTest, SafeRedirect) {
  EXPECT_EQ(SafeRedirect("/dashboard?tab=1", "/"), "/dashboard?tab=1");
  EXPECT_EQ(SafeRedirect("/\\evil.example", "/"), "/");
  EXPECT_EQ(SafeRedirect("//evil.example", "/"), "/");
  EXPECT_EQ(SafeRedirect("/a\tb", "/"), "/");
  EXPECT_EQ(SafeRedirect("/a\\b", "/"), "/");
  EXPECT_EQ(SafeRedirect("https://evil.example", "/x"), "/x");
  EXPECT_EQ(SafeRedirect("", "/x"), "/x");
}

// Ports 80 and 443 are both dropped, as is a trailing dot. IPv6 needs its brackets: in a bare
// 2001:db8::1 the last group could be read as a port.
TEST(RequestFunctionsTest, CanonicalHostPort) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"EXAMPLE.com:443", "example.com"},  {"example.com.:80", "example.com"},
      {"example.com:8443", "example.com:8443"}, {"[2001:DB8::1]:443", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},  {"[::1]:8080", "[::1]:8080"},
      {"2001:db8::1", std::nullopt},      {"", std::nullopt},
      {".:80", std::nullopt},             {"a]b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHostPort(c.in), c.want) << c.in;
}

TEST(RequestFunctionsTest, SessionValuesAndUserAgents) {
  EXPECT_TRUE(wellFormedSessionValue(std::string(43, 'A')));
  EXPECT_FALSE(wellFormedSessionValue(std::string(42, 'A')));
  EXPECT_FALSE(wellFormedSessionValue(std::string(44, 'A')));
  EXPECT_FALSE(wellFormedSessionValue(std::string(42, 'A') + "+"));
  EXPECT_FALSE(wellFormedSessionValue(std::string(42, 'A') + "="));
  EXPECT_EQ(randomString(32).size(), 43u);
  EXPECT_TRUE(wellFormedSessionValue(randomString(32)));
  std::string ua = std::string(511, 'a') + "\xc3\xa9";  // the cut lands inside the last character
  EXPECT_EQ(truncateUA(ua), std::string(511, 'a'));
  EXPECT_EQ(truncateUA("ok\xff ua"), "ok ua");
  EXPECT_TRUE(tokensEqual("abc", "abc"));
  EXPECT_FALSE(tokensEqual("abc", "abd"));
  // Two empty tokens must differ: CSRFToken is empty without a session, and an empty submitted
  // value must not match it.
  EXPECT_FALSE(tokensEqual("", ""));
  EXPECT_FALSE(tokensEqual("abc", "abcd"));
}

}  // namespace
}  // namespace qv::auth
