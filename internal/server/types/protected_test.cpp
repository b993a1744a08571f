/*
 * Runs tables of domains and hosts through CheckProtected and CoveredByProtected, using small
 * protected sets that each bring out particular rules. A refusal is checked at three levels: the
 * typed payload, the message text and the sentinel it wraps. The coverage table needs just a yes
 * or no for each host.
 */
#include "internal/server/types/protected.h"

#include <gtest/gtest.h>

namespace qv::types {
namespace {

// One row of the CheckProtected table. When rule is empty, host and msg are not looked at; when a
// refusal is expected, an empty msg leaves the wording unchecked.
struct Case {
  std::string domain;
  bool control_edge;
  ProtectedSet set;
  std::string rule;  // empty: passes
  std::string host;
  std::string msg;
};

TEST(CheckProtected, Table) {
  // A set with nothing but a dashboard shows what control_edge changes: "example.net" gives R2
  // without the flag and passes with it, while the dashboard host and names below it are refused
  // either way.
  const ProtectedSet dash{.Dashboard = "dash.example.net"};
  const ProtectedSet hooks{.Hosts = {"hooks.example.org"}};
  // The host here is unrelated to example.org, so the refusal of "example.org" can come from the
  // registrable list alone.
  const ProtectedSet reg{.Hosts = {"portal.other.net"}, .Registrable = {"example.org"}};
  // Near misses matter as much as hits: "ooks.example.org" is a plain suffix of
  // "hooks.example.org" but does not start at a dot, so it must pass. "org" passes because
  // containing a registrable domain is no reason to refuse.
  const std::vector<Case> cases = {
      {"example.net", false, dash, "R2", "dash.example.net",
       "example.net contains the control server's host dash.example.net, so it must stay on the "
       "control server. Add another domain for edge servers, or move the dashboard to a host "
       "outside every tunnel domain."},
      {"example.net", true, dash, "", "", ""},
      {"dash.example.net", false, dash, "R1a", "dash.example.net",
       "dash.example.net is a host of the Quorvane platform or of the control server, so it "
       "cannot be a tunnel domain."},
      {"dash.example.net", true, dash, "R1a", "dash.example.net", ""},
      {"x.dash.example.net", true, dash, "R1c", "dash.example.net",
       "x.dash.example.net lies under dash.example.net, a host of the Quorvane platform, so it "
       "cannot be a tunnel domain."},
      {"example.org", false, hooks, "R1b", "hooks.example.org",
       "example.org contains hooks.example.org, a host of the Quorvane platform, so it cannot be "
       "a tunnel domain."},
      {"a.hooks.example.org", false, hooks, "R1c", "hooks.example.org", ""},
      {"other.example.org", false, hooks, "", "", ""},
      {"ooks.example.org", false, hooks, "", "", ""},
      {"example.org", false, reg, "R1a", "example.org",
       "example.org is the domain of the Quorvane platform, so it cannot be a tunnel domain."},
      {"sub.example.org", false, reg, "", "", ""},
      {"org", false, reg, "", "", ""},
      {"", false, dash, "R1a", "", "The tunnel domain is empty."},
      {"  . ", false, dash, "R1a", "", "The tunnel domain is empty."},
      // Case, white space and a final dot change nothing, in the domain and in the set.
      {" Example.NET. ",
       false,
       {.Hosts = {""}, .Dashboard = " DASH.Example.net. "},
       "R2",
       "dash.example.net",
       ""},
      {"EXAMPLE.org.",
       false,
       {.Hosts = {" ", "Hooks.Example.ORG."}},
       "R1b",
       "hooks.example.org",
       ""},
      // With the flag set the dashboard is passed over, other hosts still count.
      {"example.net",
       true,
       {.Hosts = {"dash.example.net", "api.example.net"}, .Dashboard = "dash.example.net"},
       "R1b",
       "api.example.net",
       ""},
  };
  for (const auto& c : cases) {
    Error err = CheckProtected(c.domain, c.control_edge, c.set);
    // The continue keeps a passing row away from the payload checks, which need an error to
    // inspect.
    if (c.rule.empty()) {
      EXPECT_FALSE(err) << c.domain << ": " << err;
      continue;
    }
    ASSERT_TRUE(err) << c.domain;
    const auto* pe = As<ProtectedError>(err);
    // A fatal assertion, since the lines below dereference the payload.
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Rule, c.rule) << c.domain;
    EXPECT_EQ(pe->Host, c.host) << c.domain;
    // The payload's sentence and the Error's own text are separate strings built from one message,
    // so this catches one of them being lost or changed.
    EXPECT_EQ(pe->msg, err.Message());
    if (!c.msg.empty()) {
      EXPECT_EQ(err.Message(), c.msg) << c.domain;
    }
    // R2 must match its own sentinel and not the overlap one, so that callers can tell a domain
    // which may still stay on the control server from one that is refused everywhere.
    if (c.rule == "R2") {
      EXPECT_TRUE(Is(err, ErrContainsControlHost));
      EXPECT_FALSE(Is(err, ErrProtectedOverlap));
    } else {
      EXPECT_TRUE(Is(err, ErrProtectedOverlap));
    }
  }
}

TEST(CoveredByProtected, Table) {
  // The odd spelling and the blank entry show that the set is normalised at the time of the check
  // and that an empty host matches nothing.
  const ProtectedSet set{.Hosts = {"Hooks.Example.ORG.", ""},
                         .Registrable = {"example.com"},
                         .Dashboard = "dash.example.net"};
  struct C {
    std::string host;
    bool want;
  };
  // "example.net" is false although it contains the dashboard, and "sub.example.com" is true
  // through the registrable domain. "x.dash.example.net:443" shows that the port is dropped before
  // comparing.
  const std::vector<C> cases = {
      {"dash.example.net", true},
      {"x.dash.example.net:443", true},
      {"example.net:443", false},
      {"example.net", false},
      {"hooks.example.org", true},
      {"a.hooks.example.org", true},
      {"example.org", false},
      {"sub.example.com", true},
      {"EXAMPLE.COM.", true},
      {"notexample.com", false},
      {"", false},
      {"[2001:db8::1]:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CoveredByProtected(c.host, set), c.want) << c.host;
  // With an empty set there is nothing to match, so even a well-formed host is not covered.
  EXPECT_FALSE(CoveredByProtected("dash.example.net", ProtectedSet{}));
}

}  // namespace
}  // namespace qv::types
