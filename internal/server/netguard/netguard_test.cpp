/*
 * Exercises the address guard through its public functions and through internal::FilterLocal.
 * Texts become addresses with Addr::Parse, pass through Check, Normalize, Contains or Prefix, and
 * come back as text or addresses to compare. Full messages, range names, table sizes and some
 * table positions are pinned, so changing a range or its wording means changing the expectations
 * too. The tests share no state, and only the end of the local-address test depends on the machine
 * it runs on.
 */
#include "internal/server/netguard/netguard.h"

#include <gtest/gtest.h>

namespace qv::netguard {
namespace {

// EXPECT rather than ASSERT, because ASSERT macros return without a value and so need a void
// function. A literal that does not parse marks the test as failed, but the caller goes on with
// the invalid address.
Addr A(std::string_view s) {
  Addr a = Addr::Parse(s);
  EXPECT_TRUE(a.IsValid()) << s;
  return a;
}

// The always field is compared only on rows that expect a refusal. Every row that is refused with
// allow_private set has it true, since that flag lifts the other ranges.
struct Case {
  std::string addr;
  bool allow_private;
  std::string want;  // full message; empty: passes
  bool always = false;
};

TEST(NetguardCheck, Table) {
  // In a 6to4 row the two groups after 2002 hold the IPv4 address: c0a8:101 is the bytes c0 a8 01
  // 01, thus 192.168.1.1. Outside 2000::/3 the message names the /3 block around the address: 6000
  // starts with the bits 011, giving 6000::/3, and fec0 with 111, giving e000::/3.
  const std::vector<Case> cases = {
      {"10.1.2.3", false, "netguard: 10.1.2.3 is a private-use address (10.0.0.0/8)"},
      {"10.1.2.3", true, ""},
      {"255.255.255.255", true,
       "netguard: 255.255.255.255 is a limited-broadcast address (255.255.255.255/32)", true},
      {"0.1.2.3", true, "netguard: 0.1.2.3 is a this-network (unspecified) address (0.0.0.0/8)",
       true},
      {"224.0.0.1", true, "netguard: 224.0.0.1 is a multicast address (224.0.0.0/4)", true},
      {"::", true, "netguard: :: is a unspecified address (::/128)", true},
      {"ff02::1", true, "netguard: ff02::1 is a multicast address (ff00::/8)", true},
      {"240.0.0.1", false, "netguard: 240.0.0.1 is a reserved address (240.0.0.0/4)"},
      {"240.0.0.1", true, ""},
      {"127.0.0.1", false, "netguard: 127.0.0.1 is a loopback address (127.0.0.0/8)"},
      {"127.0.0.1", true, ""},
      {"100.64.0.1", false,
       "netguard: 100.64.0.1 is a shared address space (CGNAT) address (100.64.0.0/10)"},
      {"169.254.169.254", false,
       "netguard: 169.254.169.254 is a link-local address (169.254.0.0/16)"},
      {"172.31.255.255", false,
       "netguard: 172.31.255.255 is a private-use address (172.16.0.0/12)"},
      {"172.32.0.1", false, ""},
      {"192.0.0.9", false,
       "netguard: 192.0.0.9 is a IETF protocol assignments address (192.0.0.0/24)"},
      {"192.0.2.1", false,
       "netguard: 192.0.2.1 is a documentation (TEST-NET-1) address (192.0.2.0/24)"},
      {"192.88.99.1", false,
       "netguard: 192.88.99.1 is a 6to4 relay anycast (deprecated) address (192.88.99.0/24)"},
      {"192.168.1.1", false, "netguard: 192.168.1.1 is a private-use address (192.168.0.0/16)"},
      {"198.19.255.1", false, "netguard: 198.19.255.1 is a benchmarking address (198.18.0.0/15)"},
      {"198.51.100.7", false,
       "netguard: 198.51.100.7 is a documentation (TEST-NET-2) address (198.51.100.0/24)"},
      {"203.0.113.9", false,
       "netguard: 203.0.113.9 is a documentation (TEST-NET-3) address (203.0.113.0/24)"},
      {"8.8.8.8", false, ""},
      {"::1", false, "netguard: ::1 is a loopback address (::1/128)"},
      {"::1", true, ""},
      {"64:ff9b::808:808", false,
       "netguard: 64:ff9b::808:808 is a NAT64 well-known prefix address (64:ff9b::/96)"},
      {"64:ff9b:1::1", false,
       "netguard: 64:ff9b:1::1 is a NAT64 local-use prefix address (64:ff9b:1::/48)"},
      {"100::1", false, "netguard: 100::1 is a discard-only address (100::/64)"},
      {"100:0:0:1::1", false, "netguard: 100:0:0:1::1 is a dummy prefix address (100:0:0:1::/64)"},
      {"2001:0:4136:e378::1", false,
       "netguard: 2001:0:4136:e378::1 is a Teredo address (2001::/32)"},
      {"2001:1::1", false,
       "netguard: 2001:1::1 is a IETF protocol assignments address (2001::/23)"},
      {"2001:db8::1", false, "netguard: 2001:db8::1 is a documentation address (2001:db8::/32)"},
      {"3fff:fff::1", false, "netguard: 3fff:fff::1 is a documentation address (3fff::/20)"},
      {"5f00::1", false, "netguard: 5f00::1 is a segment routing (SRv6) SIDs address (5f00::/16)"},
      {"fd12::1", false, "netguard: fd12::1 is a unique-local address (fc00::/7)"},
      {"fe80::1", false, "netguard: fe80::1 is a link-local address (fe80::/10)"},
      // IPv4-mapped and 6to4 addresses are judged by what they carry.
      {"::ffff:192.168.1.1", false,
       "netguard: ::ffff:192.168.1.1 embeds 192.168.1.1, a private-use address (192.168.0.0/16)"},
      {"::ffff:255.255.255.255", true,
       "netguard: ::ffff:255.255.255.255 embeds 255.255.255.255, a limited-broadcast address "
       "(255.255.255.255/32)",
       true},
      {"::ffff:8.8.8.8", false, ""},
      {"2002:c0a8:101::1", false,
       "netguard: 2002:c0a8:101::1 embeds 192.168.1.1, a private-use (in 6to4) address "
       "(192.168.0.0/16)"},
      {"2002:e000:1::1", true,
       "netguard: 2002:e000:1::1 embeds 224.0.0.1, a multicast (in 6to4) address (224.0.0.0/4)",
       true},
      {"2002:808:808::1", false, ""},
      // Outside 2000::/3.
      {"6000::1", false,
       "netguard: 6000::1 is a reserved (outside the global-unicast block 2000::/3) address "
       "(6000::/3)"},
      {"fec0::1", false,
       "netguard: fec0::1 is a reserved (outside the global-unicast block 2000::/3) address "
       "(e000::/3)"},
      {"6000::1", true, ""},
      {"2a00:1450::1", false, ""},
      // Zones.
      {"fe80::1%eth0", false, "netguard: fe80::1%eth0 is a link-local address (fe80::/10)"},
      {"fe80::1%eth0", true, ""},
      {"2a00:1450::1%eth0", false,
       "netguard: 2a00:1450::1%eth0 is a scoped (zone) address (2a00:1450::1/128)"},
      {"2a00:1450::1%eth0", true, ""},
  };
  for (const auto& c : cases) {
    Addr a = A(c.addr);
    qv::Error err = Check(a, c.allow_private);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.addr << ": " << err;
      continue;
    }
    // ASSERT ends the whole table at this row, because the lines below read the payload of an
    // error that must exist.
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err.Message(), c.want) << c.addr;
    EXPECT_TRUE(Is(err, ErrSpecialPurpose)) << c.addr;
    const auto* ge = As<Error>(err);
    ASSERT_NE(ge, nullptr);
    // Equality of Addr includes the zone, so the fe80::1%eth0 row also proves that the payload
    // keeps the zone although the range is matched without it.
    EXPECT_EQ(ge->Addr, a);
    EXPECT_EQ(ge->Range.Always, c.always) << c.addr;
    EXPECT_EQ(ge->Text(), c.want);
  }
}

// For a carried address the payload combines both sides: Range is the IPv4 entry with " (in 6to4)"
// added to its name, and Embedded is the IPv4 address taken out of the IPv6 one.
TEST(NetguardCheck, EmbeddedAndInvalid) {
  auto err = Check(A("2002:c0a8:101::1"), false);
  const auto* ge = As<Error>(err);
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(ge->Range.Name, "private-use (in 6to4)");
  EXPECT_EQ(ge->Range.Prefix.String(), "192.168.0.0/16");
  EXPECT_EQ(ge->Embedded, A("192.168.1.1"));
  EXPECT_FALSE(ge->Range.Always);

  // Allowing private targets does not let an invalid address through, whether it comes from
  // unparsable text or from a default Addr.
  EXPECT_EQ(Check("not an address", true), ErrInvalidAddress);
  EXPECT_EQ(Check("10.0.0.1", false).Message(),
            "netguard: 10.0.0.1 is a private-use address (10.0.0.0/8)");
  auto invalid = Check(Addr(), true);
  EXPECT_EQ(invalid, ErrInvalidAddress);
  EXPECT_EQ(invalid.Message(), "netguard: invalid address");
}

TEST(NetguardTables, OrderAndShape) {
  EXPECT_EQ(IPv4Ranges().size(), 16u);
  EXPECT_EQ(IPv6Ranges().size(), 14u);
  EXPECT_EQ(IPv4Ranges().front().Prefix.String(), "255.255.255.255/32");
  EXPECT_EQ(IPv4Ranges().back().Prefix.String(), "240.0.0.0/4");
  EXPECT_EQ(IPv6Ranges()[6].Name, "Teredo");
  EXPECT_EQ(IPv6Ranges()[7].Prefix.String(), "2001::/23");
  for (const auto& r : IPv4Ranges()) EXPECT_TRUE(r.Prefix.addr.Is4()) << r.Name;
  for (const auto& r : IPv6Ranges()) EXPECT_TRUE(r.Prefix.addr.Is6()) << r.Name;
}

// The last two rows fix which zero run "::" replaces. 2001:db8:0:0:1:0:0:1 has two runs of two,
// and the first is shortened; 2001:0:0:1:0:0:0:1 has runs of two and three, and the longer wins.
TEST(NetguardAddr, ParseAndString) {
  struct C {
    std::string in, want;  // want empty: invalid
  };
  const std::vector<C> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"010.0.0.1", ""},
      {"1.2.3", ""},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", ""},
      {"10.0.0.1%eth0", ""},
      {"", ""},
      {"[::1]", ""},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
  };
  for (const auto& c : cases) {
    Addr a = Addr::Parse(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(a.IsValid()) << c.in;
    } else {
      ASSERT_TRUE(a.IsValid()) << c.in;
      EXPECT_EQ(a.String(), c.want) << c.in;
    }
  }
}

TEST(NetguardNormalize, ZonesAndMapped) {
  EXPECT_EQ(Normalize(A("::ffff:10.0.0.1")), A("10.0.0.1"));
  EXPECT_EQ(Normalize(A("fe80::1%eth0")), A("fe80::1"));
  EXPECT_EQ(Normalize(A("::ffff:10.0.0.1")).String(), "10.0.0.1");
  EXPECT_FALSE(Normalize(Addr()).IsValid());

  // The invalid entry is there on purpose: two invalid addresses compare equal, so Contains has to
  // skip such entries for the lookup of Addr() below to be false.
  std::vector<Addr> list = {Addr(), A("::ffff:10.0.0.1"), A("fe80::1")};
  EXPECT_TRUE(Contains(list, A("10.0.0.1")));
  EXPECT_TRUE(Contains(list, A("fe80::1%eth0")));
  EXPECT_FALSE(Contains(list, A("10.0.0.2")));
  EXPECT_FALSE(Contains(list, Addr()));
  // The mapped form is now the address looked up and not the list entry, which shows that both
  // sides are normalised.
  EXPECT_TRUE(Contains({A("10.0.0.1")}, A("::ffff:10.0.0.1")));
}

TEST(NetguardLocalAddrs, FilteringAndOrder) {
  auto got = internal::FilterLocal({A("127.0.0.1"), A("0.0.0.0"), A("127.0.0.1"), A("::"),
                                    A("ff02::1"), A("224.0.0.5"), A("fe80::1%eth0"),
                                    A("::ffff:192.0.2.1"), A("192.0.2.1"), A("::1")});
  std::vector<std::string> texts;
  for (const auto& a : got) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "fe80::1", "192.0.2.1", "::1"}));

  auto real = LocalAddrs();
  ASSERT_TRUE(real.ok()) << real.error();
  // The loopback interface is always there.
  EXPECT_TRUE(Contains(*real, A("127.0.0.1")));
  for (const auto& a : *real) EXPECT_TRUE(a.Zone().empty()) << a.String();
}

TEST(NetguardPrefix, ParseAndContains) {
  auto p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(A("10.255.0.1")));
  EXPECT_FALSE(p->Contains(A("11.0.0.1")));
  EXPECT_FALSE(p->Contains(A("::ffff:10.0.0.1")));  // other family
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(Prefix::Parse("10.0.0.0").has_value());
  EXPECT_FALSE(Prefix::Parse("::/129").has_value());
  EXPECT_EQ(Prefix::Parse("fe80::1/10")->String(), "fe80::/10");
}

}  // namespace
}  // namespace qv::netguard
