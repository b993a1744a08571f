/*
 * Runs the cleaners and claim checks on fixed inputs, mostly as tables that pair an input with its
 * expected outcome. The claim tests share a fixture whose callbacks read the domain rows and port
 * ranges held in its members. A test can therefore fill the ranges after the checker is built, and
 * the next check sees them.
 */
#include "internal/server/cluster/core/claims.h"

#include <gtest/gtest.h>

namespace qv::cluster {
namespace {

TEST(Cleaning, Printable) {
  // The inner tab and newline vanish without leaving a blank, so the letters join.
  EXPECT_EQ(cleanPrintable("  a\tb\nc  ", 64), "abc");
  EXPECT_EQ(cleanPrintable(std::string(70, 'x'), 64), std::string(64, 'x'));
  // The encoded U+FFFD and the stray byte 0xFF are both dropped, while the two-byte letter
  // survives.
  EXPECT_EQ(cleanPrintable("h\xc3\xa9llo\xef\xbf\xbd\xff!", 64), "h\xc3\xa9llo!");
  EXPECT_EQ(cleanPrintable("\xc2\x85x\x7f", 64), "x");  // U+0085 and DEL
  EXPECT_EQ(cleanPrintable("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");  // characters, not bytes
}

TEST(Cleaning, IPHostnameOS) {
  EXPECT_EQ(cleanIP("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(cleanIP("fe80::1%eth0"), "fe80::1");
  EXPECT_EQ(cleanIP(" 2001:DB8::1 "), "2001:db8::1");
  EXPECT_EQ(cleanIP("word"), "");
  // Trimming comes first and exposes the final dot, which is then removed.
  EXPECT_EQ(cleanHostname(" Node-1.Example.NET. "), "node-1.example.net");
  EXPECT_EQ(cleanHostname("bad_host"), "");
  // One character over the limit gives an empty result, not a shortened name.
  EXPECT_EQ(cleanHostname(std::string(254, 'a')), "");
  EXPECT_EQ(cleanHostname(""), "");
  EXPECT_EQ(cleanOS(" Linux"), "linux");
  EXPECT_EQ(cleanOS("FreeBSD"), "freebsd");
  // An unknown name keeps its capitals and inner blank and loses just the outer white space.
  EXPECT_EQ(cleanOS(" Plan 9\n"), "Plan 9");
  EXPECT_EQ(cleanOS(std::string(40, 'z')), std::string(32, 'z'));
}

// Covers both ends of the valid range, a single-port range, reversed bounds and text that is not
// two whole numbers.
TEST(PortRange, Table) {
  struct {
    const char* text;
    bool ok;
    int low, high;
  } cases[] = {
      {"20000 - 29999", true, 20000, 29999}, {" 1-65535 ", true, 1, 65535},
      {"80-80", true, 80, 80},               {"0-10", false, 0, 0},
      {"100-99", false, 0, 0},               {"1-65536", false, 0, 0},
      {"", false, 0, 0},                     {"10", false, 0, 0},
      {"a-b", false, 0, 0},                  {"10-20-30", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parsePortRange(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // EXPECT_EQ does not stop the test, so the result is tested again before it is read.
    if (r && c.ok) {
      EXPECT_EQ(r->low, c.low) << c.text;
      EXPECT_EQ(r->high, c.high) << c.text;
    }
  }
}

TEST(Under, OneLabel) {
  EXPECT_TRUE(under("app.t.example.net", "t.example.net"));
  EXPECT_TRUE(under(" APP.t.example.net ", "t.example.net"));
  EXPECT_FALSE(under("t.example.net", "t.example.net"));
  // The suffix fits, but the remaining "a.b" holds a dot and so is more than one label.
  EXPECT_FALSE(under("a.b.t.example.net", "t.example.net"));
  EXPECT_FALSE(under(".t.example.net", "t.example.net"));
  // This host is one character longer than the domain, too short for a label and a dot, so the
  // length check already refuses it.
  EXPECT_FALSE(under("xt.example.net", "t.example.net"));
}

class ClaimsTest : public ::testing::Test {
 protected:
  ClaimsTest() {
    rows_ = std::make_shared<domainRows>();
    // Rows are appended in call order, and the move start below is set by index, so a new row
    // belongs after tdom_m or that index must change.
    auto add = [&](const char* id, const char* domain, const char* server, const char* serving) {
      store::TunnelDomain d;
      d.ID = id;
      d.Domain = domain;
      d.ServerID = server;
      d.ServingServerID = serving;
      d.Enabled = true;
      rows_->push_back(d);
    };
    add("tdom_a", "a.example.net", "srv_node", "");
    add("tdom_b", "b.example.net", "srv_other", "srv_node");  // served by the node while moving
    add("tdom_c", "c.example.net", "srv_other", "");
    add("tdom_m", "m.example.net", "srv_other", "");
    (*rows_)[3].MoveStartedAt = Time(std::chrono::seconds(1700000000));
    add("tdom_p", "dash.example.org", "srv_node", "");  // overlaps the protected dashboard
    claimDeps d;
    d.Domains = [this] { return rows_; };
    d.Protected.Hosts = {"dash.example.org"};
    d.Protected.Registrable = {"example.org"};
    d.Protected.Dashboard = "dash.example.org";
    // Looks the server up on each call. A key missing from the map plays a server without a row.
    d.ServerPortRange = [this](std::string_view id) -> std::optional<std::string> {
      auto it = ranges_.find(std::string(id));
      if (it == ranges_.end()) return std::nullopt;
      return it->second;
    };
    // Names the node as the source of one move, which lets it hold tdom_m although the row's
    // server is srv_other.
    d.MoveFrom = [](std::string_view id) -> std::string {
      return id == "tdom_m" ? "srv_node" : "";
    };
    c_ = std::make_unique<claimChecks>(std::move(d));
  }
  std::shared_ptr<domainRows> rows_;
  std::map<std::string, std::string> ranges_;
  // Declared last and so destroyed first, before the rows and ranges that its callbacks reach
  // through the fixture.
  std::unique_ptr<claimChecks> c_;
};

// Hosts that match a tunnel domain but fail its rules must be refused outright, not accepted as
// custom domains: x.app.a.example.net is unprotected, yet its match with a.example.net decides.
TEST_F(ClaimsTest, HostsWithinTheNodesDomains) {
  struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"", true},
      {"app.a.example.net", true},
      {"APP.A.example.net.", true},
      {"a.example.net", false},        // the apex
      {"x.app.a.example.net", false},  // two labels below
      {"app.b.example.net", true},     // serving
      {"app.c.example.net", false},    // another server's
      {"app.m.example.net", true},     // moving away from the node
      {"app.dash.example.org", false}, // a domain the protected set refuses
      {"shop.customer.com", true},     // a custom domain
      {"dash.example.org", false},     // protected itself
      {"example.org", false},          // a protected registrable domain
      {"www.example.org", true},       // only the registrable domain itself is refused
  };
  for (const auto& c : cases) EXPECT_EQ(c_->nodeHostAllowed("srv_node", c.host), c.ok) << c.host;
}

TEST_F(ClaimsTest, PortsWithinTheRangeStaffSet) {
  // Both bounds belong to the range, so 20011 is the first port above it. Port 70000 fails
  // earlier, before a range is read.
  ranges_["srv_node"] = "20000-20010";
  ranges_["srv_open"] = "";
  struct {
    const char* server;
    const char* hello;
    int port;
    bool ok;
  } cases[] = {
      {"srv_node", "", 0, true},
      {"srv_node", "", 20005, true},
      {"srv_node", "", 20011, false},
      // The hello cannot widen the stored range...
      {"srv_node", "1-65535", 30000, false},
      // ...but where none is stored it narrows the row's every port.
      {"srv_open", "", 30000, true},
      {"srv_open", "30000-30010", 30000, true},
      {"srv_open", "30000-30010", 40000, false},
      // Without a row only the hello counts.
      {"srv_gone", "30000-30010", 30001, true},
      {"srv_gone", "30000-30010", 29999, false},
      {"srv_gone", "", 30001, false},
      {"srv_node", "", 70000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c_->nodePortAllowed(c.server, c.hello, c.port), c.ok)
        << c.server << " " << c.hello << " " << c.port;
  }
  EXPECT_TRUE(c_->portInServerRange("srv_open", 1));
  EXPECT_FALSE(c_->portInServerRange("srv_open", 0));
  // The same server and port pass above with a matching hello range. This check takes no hello, so
  // a server without a row is refused.
  EXPECT_FALSE(c_->portInServerRange("srv_gone", 30001));
  types::TunnelInfo tcp;
  tcp.Proto = "tcp";
  tcp.Port = 20001;
  EXPECT_TRUE(c_->nodeTunnelAllowed("srv_node", "", tcp));
  // One below-range port on the same record shows that a TCP tunnel is judged by its port.
  tcp.Port = 1;
  EXPECT_FALSE(c_->nodeTunnelAllowed("srv_node", "", tcp));
  types::TunnelInfo http;
  http.Proto = "http";
  // The domain c.example.net belongs to srv_other and is not moving, so the refusal shows that an
  // http tunnel is judged by its hostname.
  http.Hostname = "x.c.example.net";
  EXPECT_FALSE(c_->nodeTunnelAllowed("srv_node", "", http));
}

}  // namespace
}  // namespace qv::cluster
