/*
 * Checks the parsers of control keys, secrets keys, allow-list entries, node ids and host names
 * against accepted and refused spellings. Refusals are mostly tables of input and expected
 * message, compared word for word, so rewording an error in the parsers breaks these tests. The
 * allow-list test changes one Config step by step, and its later expectations depend on the lists
 * set earlier. Key material comes from the shared test keys, whose known byte values make the
 * decoded results easy to check.
 */
#include <gtest/gtest.h>

#include "internal/platform/net/host.h"
#include "internal/server/config/config.h"
#include "internal/server/config/test_keys_test.h"

namespace qv::config {
namespace {

using testkeys::kHex;
using testkeys::kKey43;

TEST(ConfigParseControlKey, Forms) {
  // The key encodes the bytes 0 to 31, so byte i must equal i. The spaces and the newline around
  // it show that outer white space is trimmed.
  auto ok = ParseControlKey("  ed25519:" + kKey43 + "\n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  for (int i = 0; i < 32; i++) EXPECT_EQ((*ok)[i], i);

  // One message covers a wrong length, a wrong alphabet and a non-strict spelling.
  const std::string unpadded =
      "must be \"ed25519:\" followed by 43 unpadded base64url characters (a 32-byte Ed25519 "
      "public key)";
  struct Case {
    std::string in, want;
  };
  // The first two fail at the prefix, the rest while decoding or at the length check. The true
  // last character '8' has value 60 (111100), whose two spare bits are zero; '9' is 61 (111101)
  // and sets one.
  const Case cases[] = {
      {"ED25519:" + kKey43, "must start with \"ed25519:\""},
      {kKey43, "must start with \"ed25519:\""},
      {"ed25519:" + kKey43.substr(0, 42), unpadded},
      {"ed25519:" + kKey43 + "A", unpadded},
      {"ed25519:" + kKey43 + "=", unpadded},
      {"ed25519:" + kKey43.substr(0, 42) + "+", unpadded},
      // Strict: one spelling per key.
      {"ed25519:" + kKey43.substr(0, 20) + "\n" + kKey43.substr(20), unpadded},
      {"ed25519:" + kKey43.substr(0, 20) + "\r\n" + kKey43.substr(20), unpadded},
      {"ed25519:" + kKey43.substr(0, 42) + "9", unpadded},  // non-zero spare bits
      {"ed25519:" + kKey43.substr(0, 42) + "/", unpadded},  // standard alphabet
  };
  for (const auto& c : cases) {
    auto r = ParseControlKey(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(ConfigParseSecretsKey, Forms) {
  auto plain = ParseSecretsKey(kHex);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->ID, "k1");
  EXPECT_EQ(plain->Secret[0], 0x01);
  // The hex text repeats 01..ef four times, so the first byte is 0x01 and the last 0xef.
  EXPECT_EQ(plain->Secret[31], 0xef);
  // Upper-case hex digits are accepted, although upper case in the id is not: "FF" gives 15 * 16 +
  // 15 = 255.
  auto named = ParseSecretsKey("  prod:" + std::string(64, 'F') + " ");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->ID, "prod");
  EXPECT_EQ(named->Secret[5], 0xff);

  const std::string id_err = "the key id before ':' must be 1-16 characters of a-z and 0-9";
  const std::string len_err =
      "must be 64 hex characters (32 bytes, e.g. the output of \"openssl rand -hex 32\"), "
      "optionally prefixed by \"<key id>:\"";
  const std::string hex_err = "must contain only hex characters after the optional key id";
  struct Case {
    std::string in, want;
  };
  // The second id has 17 characters, one over the limit. The last case keeps the length at 64, so
  // it passes the length check and fails on its final digit.
  const Case cases[] = {
      {"Prod:" + kHex, id_err},
      {"abcdefghijklmnopq:" + kHex, id_err},
      {":" + kHex, id_err},
      {kHex.substr(1), len_err},
      {kHex + "0", len_err},
      {"", len_err},
      {kHex.substr(1) + "g", hex_err},
  };
  for (const auto& c : cases) {
    auto r = ParseSecretsKey(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
    // A refusal must not repeat key text, because problems end up in a message the operator sees.
    EXPECT_EQ(r.error().Message().find(kHex.substr(0, 16)), std::string::npos);
  }
}

TEST(ConfigParseIPOrCIDR, Entries) {
  struct Case {
    std::string in, want;
  };
  // Covers cleared host bits, trimming, the implied /32 and /128, and mapped addresses turned into
  // IPv4, where /104 becomes /8.
  const Case good[] = {
      {"10.0.0.7/8", "10.0.0.0/8"},       {" 192.0.2.1 ", "192.0.2.1/32"},
      {"2001:db8::1", "2001:db8::1/128"}, {"2001:db8::1/32", "2001:db8::/32"},
      {"::ffff:10.1.2.3", "10.1.2.3/32"}, {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
  };
  for (const auto& c : good) {
    auto p = parseIPOrCIDR(c.in);
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error();
    EXPECT_EQ(p->String(), c.want);
  }
  // Each message quotes the entry as it was given. Two spaces count as empty after trimming, and
  // an address with a zone is refused even though it parses.
  const Case bad[] = {
      {"  ", "empty entry (expected an IP address or CIDR range)"},
      {"example.com", "\"example.com\" is not a valid IP address or CIDR range"},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not a valid IP address or CIDR range"},
      {"10.0.0.0/33", "\"10.0.0.0/33\" is not a valid CIDR range"},
      {"10.0.0.0/x", "\"10.0.0.0/x\" is not a valid CIDR range"},
      {"::ffff:10.0.0.0/64",
       "\"::ffff:10.0.0.0/64\" is an IPv4-mapped range shorter than /96; write the IPv4 range "
       "instead (e.g. 10.0.0.0/8)"},
  };
  for (const auto& c : bad) {
    auto p = parseIPOrCIDR(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // The range is IPv4, so a mapped address is unmapped before the lookup, and a plain IPv6 address
  // is outside it.
  auto p = parseIPOrCIDR("10.0.0.0/8");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->Contains(netguard::Addr::Parse("10.200.1.1")));
  EXPECT_TRUE(p->Contains(netguard::Addr::Parse("::ffff:10.200.1.1").Unmap()));
  EXPECT_FALSE(p->Contains(netguard::Addr::Parse("11.0.0.1")));
  EXPECT_FALSE(p->Contains(netguard::Addr::Parse("2001:db8::1")));
}

TEST(ConfigAllowLists, AllowedPrefixesAndStaffFallback) {
  Config c = DefaultConfig();
  auto none = c.Integration.AllowedPrefixes();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The first entry is valid, so the index in the message must be 1.
  c.Integration.AllowedIPs = {"10.0.0.1", ""};
  auto bad = c.Integration.AllowedPrefixes();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "integration.allowed_ips[1]: empty entry (expected an IP address or CIDR range)");

  c.Integration.AllowedIPs = {"10.0.0.1", "192.0.2.0/24"};
  auto good = c.Integration.AllowedPrefixes();
  ASSERT_TRUE(good.ok());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].String(), "192.0.2.0/24");
  // No staff list is set yet, so the two general entries come back.
  auto staff = c.StaffAllowList();
  ASSERT_EQ(staff.size(), 2u);
  EXPECT_EQ(staff[0].String(), "10.0.0.1/32");
  // Now the staff list takes over: "nope" is skipped and none of the general entries remain.
  c.Integration.StaffAllowedIPs = {"nope", "203.0.113.9"};
  staff = c.StaffAllowList();
  ASSERT_EQ(staff.size(), 1u);
  EXPECT_EQ(staff[0].String(), "203.0.113.9/32");
}

TEST(ConfigNodeID, Pattern) {
  // Pins the pattern text, because the matcher is written by hand and would not notice a change to
  // it.
  EXPECT_STREQ(NodeIDPattern, "^srv_[a-z2-7]{20}$");
  EXPECT_TRUE(MatchNodeID("srv_k3j5h2m4n6p7q4r5s2t3"));
  // One character short, then a digit outside 2-7, then an upper-case prefix.
  EXPECT_FALSE(MatchNodeID("srv_k3j5h2m4n6p7q4r5s2t"));
  EXPECT_FALSE(MatchNodeID("srv_k3j5h2m4n6p7q4r5s2t8"));
  EXPECT_FALSE(MatchNodeID("SRV_k3j5h2m4n6p7q4r5s2t3"));
}

TEST(ConfigHostnames, IsHostnameAndStripPort) {
  EXPECT_TRUE(isHostname("a.example.net"));
  EXPECT_TRUE(isHostname("localhost"));
  EXPECT_FALSE(isHostname("example.net."));
  EXPECT_FALSE(isHostname("-a.example"));
  EXPECT_FALSE(isHostname("a_b.example"));
  // A DNS label holds at most 63 characters; this one has 64.
  EXPECT_FALSE(isHostname(std::string(64, 'a') + ".net"));
  EXPECT_FALSE(isHostname(""));
  // Brackets go along with the port, and an empty port is dropped too. "a:b:c" has several colons
  // and no brackets, so it stays whole.
  EXPECT_EQ(platform::net::StripPort(" example.net:8443 "), "example.net");
  EXPECT_EQ(platform::net::StripPort("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(platform::net::StripPort("[2001:db8::1]"), "2001:db8::1");
  EXPECT_EQ(platform::net::StripPort("example.net:"), "example.net");
  EXPECT_EQ(platform::net::StripPort("a:b:c"), "a:b:c");
}

}  // namespace
}  // namespace qv::config
