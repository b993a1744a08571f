#include "internal/platform/net/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/platform/format/format.h"

namespace qv::platform::net {
namespace {

// One table for the host routines every package compares hosts with: the
// split, the port strip, the folding, and both together.
TEST(NameHost, SplitStripAndFold) {
  struct Case {
    std::string in;
    std::optional<HostPort> split;  // nullopt: does not split
    std::string stripped;           // StripPort
    std::string key;                // HostWithoutPort
  };
  const Case cases[] = {
      {"example.net:8443", HostPort{"example.net", "8443"}, "example.net", "example.net"},
      {"Example.NET.:443", HostPort{"Example.NET.", "443"}, "Example.NET.", "example.net"},
      {"example.net:", HostPort{"example.net", ""}, "example.net", "example.net"},
      {":80", HostPort{"", "80"}, "", ""},
      {"example.net", std::nullopt, "example.net", "example.net"},
      {"example.net.", std::nullopt, "example.net.", "example.net"},
      {"example.net..", std::nullopt, "example.net..", "example.net."},
      {".", std::nullopt, ".", ""},
      {"", std::nullopt, "", ""},
      // Brackets and IPv6.
      {"[2001:DB8::1]:443", HostPort{"2001:DB8::1", "443"}, "2001:DB8::1", "2001:db8::1"},
      {"[2001:db8::1]", std::nullopt, "2001:db8::1", "2001:db8::1"},
      {"[::1]:", HostPort{"::1", ""}, "::1", "::1"},
      {"[fe80::1%eth0]:80", HostPort{"fe80::1%eth0", "80"}, "fe80::1%eth0", "fe80::1%eth0"},
      {"2001:db8::1", std::nullopt, "2001:db8::1", "2001:db8::1"},
      {"a:b:c", std::nullopt, "a:b:c", "a:b:c"},
      {"a.example:80:", std::nullopt, "a.example:80:", "a.example:80:"},
      {"a.example.:80", HostPort{"a.example.", "80"}, "a.example.", "a.example"},
      {"a.example:8\x7f", HostPort{"a.example", "8\x7f"}, "a.example", "a.example"},
      {"[::1]x", std::nullopt, "[::1]x", "[::1]x"},
      {"[::1]]:80", std::nullopt, "[::1]]:80", "[::1]]:80"},
      {"a[b]:80", std::nullopt, "a[b]:80", "a[b]:80"},
      {"[a]b:80", std::nullopt, "[a]b:80", "[a]b:80"},
      {"[]", std::nullopt, "", ""},
      // White space (Unicode too) is trimmed before the split.
      {" \tApp.Example.net:80\n", HostPort{" \tApp.Example.net", "80\n"}, "App.Example.net",
       "app.example.net"},
      {"\u00a0Example.net\u2003", std::nullopt, "Example.net", "example.net"},
      // Unicode letters fold by the simple mapping; invalid UTF-8 stays.
      {"\u00c4PFEL.Example:80", HostPort{"\u00c4PFEL.Example", "80"}, "\u00c4PFEL.Example",
       "\u00e4pfel.example"},
      {"\u039a\u0391\u039b\u0397.gr.", std::nullopt, "\u039a\u0391\u039b\u0397.gr.",
       "\u03ba\u03b1\u03bb\u03b7.gr"},
      {"A\xff.Example", std::nullopt, "A\xff.Example", "a\xff.example"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.split.has_value()) << Quote(c.in);
    if (got) {
      EXPECT_EQ(got->host, c.split->host) << Quote(c.in);
      EXPECT_EQ(got->port, c.split->port) << Quote(c.in);
    }
    EXPECT_EQ(StripPort(c.in), c.stripped) << Quote(c.in);
    EXPECT_EQ(HostWithoutPort(c.in), c.key) << Quote(c.in);
    std::string scratch;
    EXPECT_EQ(HostWithoutPortView(c.in, scratch), c.key) << Quote(c.in);
    EXPECT_EQ(LowerHost(StripPort(c.in)), c.key) << Quote(c.in);
  }
  EXPECT_EQ(LowerHost("  Example.NET.  "), "example.net");
  EXPECT_EQ(LowerHost("EXAMPLE.NET:80"), "example.net:80");
}

// The join, and that a split gives back what was joined.
TEST(NameHost, JoinHostPort) {
  struct Case {
    std::string_view host, port, want;
  };
  const Case cases[] = {
      {"example.net", "8443", "example.net:8443"},
      {"example.net", "", "example.net"},
      {"2001:db8::1", "443", "[2001:db8::1]:443"},
      {"::1", "", "[::1]"},
      {"[::1]", "80", "[::1]:80"},
      {"[::1]", "", "[::1]"},
      {"fe80::1%eth0", "0", "[fe80::1%eth0]:0"},
      {"", "80", ":80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << Quote(c.host) << " " << Quote(c.port);
    if (c.port.empty()) continue;
    auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back.has_value()) << Quote(c.want);
    EXPECT_EQ(JoinHostPort(back->host, back->port), c.want);
  }
  EXPECT_EQ(JoinHostPort("tcp.example.net", 20001), "tcp.example.net:20001");
  EXPECT_EQ(JoinHostPort("2001:db8::5", 20001), "[2001:db8::5]:20001");
}

// A peer's address as clients are named: no port, no IPv6 zone.
TEST(NameHost, ClientIP) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[2001:db8::7]:443", "2001:db8::7"},
      {"[fe80::1%eth0]:80", "fe80::1"},
      {"fe80::1%eth0", "fe80::1"},
      {"192.0.2.7", "192.0.2.7"},
      {"", ""},
      // Near the plain IPv4 shape, each taken apart as any other address.
      {"192.0.2.7:", "192.0.2.7"},
      {":51234", ""},
      {" 192.0.2.7:51234 ", "192.0.2.7"},
      {"192.0.2.7:1:2", "192.0.2.7:1:2"},
      {"192.0.2.7:5.1", "192.0.2.7"},
      {"[192.0.2.7]:80", "192.0.2.7"},
      {"host.example:80", "host.example"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientIP(in), want) << Quote(in);
}

// One rate-limit key per IPv4 address and per IPv6 /64; nothing for text
// that is not an address.
TEST(NameHost, AddrKey) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {" 203.0.113.5 ", "203.0.113.5"},
      {"127.9.9.9", "127.9.9.9"},
      // An IPv4-mapped IPv6 address is its IPv4 address.
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:203.0.113.5", "203.0.113.5"},
      // Every address of a /64 shares one key.
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8::2", "2001:db8::/64"},
      {"2001:db8:0:0:ffff:ffff:ffff:ffff", "2001:db8::/64"},
      {"2001:db8:0:1::5", "2001:db8:0:1::/64"},
      {"2001:DB8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6%eth0", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"::", "::/64"},
      // Not an address.
      {"", std::nullopt},
      {"not an address", std::nullopt},
      {"192.0.2.7:80", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"192.0.2", std::nullopt},
      {"192.0.2.256", std::nullopt},
      {"2001:db8:::1", std::nullopt},
      {"%eth0", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AddrKey(in), want) << Quote(in);
}

}  // namespace
}  // namespace qv::platform::net
