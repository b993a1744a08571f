/*
 * Checks the host normalisers, the building of domain sets, the classification of hosts against a
 * set, forwards, and the sources that hand sets out. The classification and forward tests start
 * from the two-domain set of ExampleSet, built afresh on each call, so no state passes between
 * tests. Missing references are put through the same questions as the shared empty set. The last
 * test swaps sets under running reader threads and counts inconsistencies in atomics, which the
 * main thread examines after joining them.
 */
#include "internal/server/types/domains.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/net/host.h"

namespace qv::types {
namespace {

// Neither domain is flagged as default, so name order puts example.net at index 0 and other.org at
// index 1, which later tests rely on. The first leaves its TCP host and CNAME target to be filled
// in; the second gives both, one of them in mixed case with a trailing dot.
DomainsPtr ExampleSet() {
  return NewDomains({
      {.ID = "tdom_b", .Name = "example.net", .AgentHost = "dash.example.net"},
      {.ID = "tdom_a",
       .Name = "other.org",
       .TCPHost = "TCP.Other.ORG.",
       .CNAMETarget = "cn.other.org"},
  });
}

TEST(TypesNormHelpers, StripHostPortAndNorm) {
  struct Case {
    std::string in, want;
  };
  // A port is cut only where it is unambiguous: after a closing bracket, or after the sole colon
  // of an unbracketed host. "a:b:c" could be a bare IPv6 address and stays whole, as does
  // "[::1]x", where no colon follows the bracket.
  const std::vector<Case> cases = {
      {"example.net:8443", "example.net"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"example.net:", "example.net"},
      {"a:b:c", "a:b:c"},
      {"  example.net  ", "example.net"},
      {"[::1]x", "[::1]x"},
      {"example.net", "example.net"},
      {"[a]:b:c", "[a]:b:c"},
      {"a[b]:80", "a[b]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::net::StripPort(c.in), c.want) << c.in;
  EXPECT_EQ(platform::net::LowerHost(" Example.NET. "), "example.net");
  // Only one trailing dot is removed.
  EXPECT_EQ(platform::net::LowerHost("example.net.."), "example.net.");
  // Trimming and lower-casing must work beyond ASCII. The literals are split because a hex escape
  // takes in every hex digit that follows, and would swallow the "be" of "ber".
  EXPECT_EQ(platform::net::LowerHost("\xC2\xA0\xC3\x9C"
                                     "ber.DE\xE3\x80\x80"),
            "\xC3\xBC"
            "ber.de");
  // NewDomains relies on a blank name becoming empty, which is how it skips such entries.
  EXPECT_EQ(platform::net::LowerHost("   "), "");
}

TEST(NewDomains, NormalisesDedupesAndDefaults) {
  auto d = NewDomains({
      {.ID = " tdom_X ", .Name = "  Example.NET. "},
      {.ID = "tdom_y", .Name = "example.net", .TCPHost = "t.example.net"},
      {.Name = "   "},
      {.Name = ""},
  });
  // The second entry repeats the first name once normalised, and the other two have blank names,
  // so one domain is left.
  ASSERT_EQ(d->Len(), 1u);
  TunnelDomain got = d->List()[0];
  EXPECT_EQ(got.Name, "example.net");
  EXPECT_EQ(got.ID, "tdom_X");
  // The dropped duplicate's "t.example.net" is not merged in; the kept entry gets the host derived
  // from its own name.
  EXPECT_EQ(got.TCPHost, "tcp.example.net");
  EXPECT_EQ(got.CNAMETarget, "custom.example.net");
  EXPECT_EQ(got.AgentHost, "");
  EXPECT_FALSE(got.Default);

  auto e = ExampleSet();
  EXPECT_EQ(e->List()[1].TCPHost, "tcp.other.org");
  EXPECT_EQ(e->List()[1].CNAMETarget, "cn.other.org");
}

// zzz.net is flagged first and leads the list despite its name. yyy.net loses its flag and falls
// back into name order behind aaa.net and bbb.net.
TEST(NewDomains, OnlyFirstDefaultKeptAndFirst) {
  auto d = NewDomains({
      {.Name = "bbb.net"},
      {.Name = "zzz.net", .Default = true},
      {.Name = "aaa.net"},
      {.Name = "yyy.net", .Default = true},
  });
  auto list = d->List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "zzz.net");
  EXPECT_TRUE(list[0].Default);
  EXPECT_EQ(list[1].Name, "aaa.net");
  EXPECT_EQ(list[2].Name, "bbb.net");
  EXPECT_EQ(list[3].Name, "yyy.net");
  EXPECT_FALSE(list[3].Default);
  EXPECT_EQ(d->Default()->Name, "zzz.net");

  auto none = NewDomains({{.Name = "zzz.net"}, {.Name = "aaa.net"}});
  ASSERT_TRUE(none->Default().has_value());
  EXPECT_EQ(none->Default()->Name, "aaa.net");
  // Default() falls back to the first domain by name, but does not set the flag on it.
  EXPECT_FALSE(none->Default()->Default);
}

// zzz.net comes first in the input, yet aaa.net answers for the shared ID, because IDs are indexed
// after the sort and the first entry is kept.
TEST(Domains, GetByIDFirstInSortedOrderWins) {
  auto d = NewDomains({{.ID = "tdom_1", .Name = "zzz.net"}, {.ID = "tdom_1", .Name = "aaa.net"}});
  ASSERT_TRUE(d->GetByID(" tdom_1 ").has_value());
  EXPECT_EQ(d->GetByID("tdom_1")->Name, "aaa.net");
  // IDs are trimmed but not case-folded, unlike host names.
  EXPECT_FALSE(d->GetByID("TDOM_1").has_value());
  EXPECT_FALSE(d->GetByID("").has_value());
  EXPECT_FALSE(d->GetByID("  ").has_value());
}

TEST(Domains, ClassificationTable) {
  auto d = ExampleSet();
  struct Case {
    std::string host;
    bool tunnel;
    std::string label;  // when tunnel
    std::string domain;
    bool service, apex, covers;
  };
  // 63 characters is the DNS limit for one label, so this one passes and the row with one more "a"
  // must fail.
  const std::string label63(63, 'a');
  // The answers are independent of each other: "tcp.example.net" is both a tunnel host and a
  // service host, so a caller that wants only user tunnels has to ask both. Hosts with a bad label
  // or an extra level are no tunnel hosts but are still covered. ".example.net" is covered too,
  // since dropping its empty first label leaves "example.net".
  const std::vector<Case> cases = {
      {"App.Example.NET:8443", true, "app", "example.net", false, false, true},
      {"app.example.net.", true, "app", "example.net", false, false, true},
      {label63 + ".example.net", true, label63, "example.net", false, false, true},
      {label63 + "a.example.net", false, "", "", false, false, true},
      {"a.b.example.net", false, "", "", false, false, true},
      {"-app.example.net", false, "", "", false, false, true},
      {"app-.example.net", false, "", "", false, false, true},
      {"a_b.example.net", false, "", "", false, false, true},
      {"example.net", false, "", "", true, true, true},
      {"example.net:443", false, "", "", true, true, true},
      {"tcp.example.net", true, "tcp", "example.net", true, false, true},
      {"custom.example.net", true, "custom", "example.net", true, false, true},
      {"DASH.example.net:443", true, "dash", "example.net", true, false, true},
      {"tcp.other.org", true, "tcp", "other.org", true, false, true},
      {"cn.other.org", true, "cn", "other.org", true, false, true},
      {"x.y.example.net", false, "", "", false, false, true},
      {"notexample.net", false, "", "", false, false, false},
      {"net", false, "", "", false, false, false},
      {".example.net", false, "", "", false, false, true},
      {"", false, "", "", false, false, false},
  };
  for (const auto& c : cases) {
    auto th = d->ParseTunnelHost(c.host);
    EXPECT_EQ(th.has_value(), c.tunnel) << c.host;
    // EXPECT_EQ does not stop the test on a mismatch, so th is tested again before it is
    // dereferenced.
    if (th && c.tunnel) {
      EXPECT_EQ(th->label, c.label) << c.host;
      EXPECT_EQ(th->domain.Name, c.domain) << c.host;
    }
    EXPECT_EQ(d->IsServiceHost(c.host), c.service) << c.host;
    EXPECT_EQ(d->IsApex(c.host), c.apex) << c.host;
    EXPECT_EQ(d->Covers(c.host), c.covers) << c.host;
  }
  // The port goes first and the trailing dot after it, so "Example.NET.:80" still finds
  // example.net. Get wants the domain itself, not a host under it.
  EXPECT_EQ(d->Get("Example.NET.:80")->ID, "tdom_b");
  EXPECT_FALSE(d->Get("app.example.net").has_value());
}

TEST(Domains, Forwards) {
  auto base = ExampleSet();
  EXPECT_FALSE(base->ForwardFor("app.example.net").has_value());
  EXPECT_TRUE(base->Forwards().empty());

  // Two of the four entries survive: the blank key and the blank value are dropped. Keys are
  // normalised as hosts, while values are only trimmed and keep their port.
  auto f = base->WithForwards({{" Moving.Example.COM. ", " 192.0.2.7:443 "},
                               {"example.net", "198.51.100.1:443"},
                               {"", "x"},
                               {"empty.net", "  "}});
  EXPECT_EQ(f->Len(), base->Len());
  auto fw = f->Forwards();
  ASSERT_EQ(fw.size(), 2u);
  EXPECT_EQ(fw["moving.example.com"], "192.0.2.7:443");
  EXPECT_EQ(f->ForwardFor("app.example.net"), "198.51.100.1:443");
  EXPECT_EQ(f->ForwardFor("X.Example.NET:8080"), "198.51.100.1:443");
  // The bare domain splits into "example" and "net": no forward unless net has one.
  EXPECT_FALSE(f->ForwardFor("example.net").has_value());
  // The forwarded domain need not be in the set.
  EXPECT_EQ(f->ForwardFor("x.moving.example.com"), "192.0.2.7:443");
  // Splitting at the first dot leaves "b.moving.example.com", which has no forward: forwards reach
  // one label deep, like tunnel hosts.
  EXPECT_FALSE(f->ForwardFor("a.b.moving.example.com").has_value());
  EXPECT_FALSE(f->ForwardFor("-x.moving.example.com").has_value());
  // The original set is unchanged; an empty map drops the forwards.
  EXPECT_TRUE(base->Forwards().empty());
  EXPECT_TRUE(f->WithForwards({})->Forwards().empty());
  // The new map replaces the forwards of f instead of adding to them, so example.net no longer has
  // one.
  auto g = f->WithForwards({{"other.net", "1.2.3.4:1"}});
  EXPECT_EQ(g->Forwards().size(), 1u);
  EXPECT_FALSE(g->ForwardFor("app.example.net").has_value());
}

TEST(Domains, MissingAndEmptySets) {
  auto e = EmptyDomains();
  // Equality compares pointers, so this shows that the empty set is shared and not built again for
  // each call.
  EXPECT_EQ(e, EmptyDomains());
  EXPECT_EQ(e->Len(), 0u);
  EXPECT_TRUE(e->List().empty());
  EXPECT_FALSE(e->Default().has_value());
  EXPECT_FALSE(e->Get("example.net").has_value());
  EXPECT_FALSE(e->ParseTunnelHost("a.example.net").has_value());
  EXPECT_FALSE(e->IsServiceHost("example.net"));
  EXPECT_FALSE(e->Covers("example.net"));
  EXPECT_FALSE(e->ForwardFor("a.example.net").has_value());

  // A missing set answers every question as the empty set does.
  for (const DomainsPtr& missing : {DomainsPtr(), DomainsPtr(nullptr),
                                    DomainsPtr(std::shared_ptr<const Domains>())}) {
    // The bool test still tells a missing reference from a given empty set, although both answer
    // the calls below alike.
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing->Len(), 0u);
    EXPECT_TRUE(missing->List().empty());
    EXPECT_FALSE(missing->Default().has_value());
    EXPECT_FALSE(missing->Get("example.net").has_value());
    EXPECT_FALSE(missing->GetByID("tdom_1").has_value());
    EXPECT_FALSE((*missing).ParseTunnelHost("a.example.net").has_value());
    EXPECT_FALSE(missing->IsServiceHost("example.net"));
    EXPECT_FALSE(missing->IsApex("example.net"));
    EXPECT_FALSE(missing->Covers("a.example.net"));
    EXPECT_FALSE(missing->ForwardFor("a.example.net").has_value());
    EXPECT_TRUE(missing->Forwards().empty());
    // Adding forwards to a missing set yields a real one with no domains, and its forward works
    // all the same.
    EXPECT_EQ(missing->WithForwards({{"example.net", "192.0.2.1:443"}})
                  ->ForwardFor("a.example.net"),
              "192.0.2.1:443");
    EXPECT_NE(missing.get(), nullptr);
  }

  // nullptr converts to a DomainsPtr implicitly.
  auto w = WithForwards(nullptr, {{"example.net", "192.0.2.1:443"}});
  EXPECT_EQ(w->Len(), 0u);
  EXPECT_EQ(w->ForwardFor("a.example.net"), "192.0.2.1:443");

  StaticDomains s;
  EXPECT_EQ(s.Domains(), EmptyDomains());
  StaticDomains s2(ExampleSet());
  EXPECT_EQ(s2.Domains()->Len(), 2u);

  DynamicDomains dyn;
  EXPECT_EQ(dyn.Domains(), EmptyDomains());
  auto dyn2 = NewDynamicDomains(nullptr);
  EXPECT_EQ(dyn2->Domains(), EmptyDomains());
  dyn2->Set(ExampleSet());
  EXPECT_EQ(dyn2->Domains()->Len(), 2u);
  // Set stores the shared empty set in place of null, so readers never receive a missing
  // reference.
  dyn2->Set(nullptr);
  EXPECT_EQ(dyn2->Domains(), EmptyDomains());
}

// Readers that take the set once per decision always see a whole set: every
// set published here has N domains named gen-G-i.net for one generation G,
// so a reader that sees a mixed or partial set catches the fault.
TEST(DynamicDomains, SwapUnderConcurrentReaders) {
  constexpr int kDomains = 16;
  // Generation 12 gets the names "gen12-0.net" to "gen12-15.net", while the IDs are the same in
  // every generation.
  auto build = [](int gen) {
    std::vector<TunnelDomain> list;
    for (int i = 0; i < kDomains; ++i) {
      list.push_back({.ID = "tdom_" + std::to_string(i),
                      .Name = "gen" + std::to_string(gen) + "-" + std::to_string(i) + ".net"});
    }
    return NewDomains(list);
  };
  auto source = NewDynamicDomains(build(0));
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The set is taken once per pass and every check below uses it; asking the source again
        // could return a newer generation and report a false fault.
        DomainsPtr d = source->Domains();
        auto list = d->List();
        if (list.size() != kDomains) {
          faults++;
          // Leaving the pass here also keeps list[0] below from reading an empty list.
          continue;
        }
        std::string gen = list[0].Name.substr(0, list[0].Name.find('-'));
        for (const auto& td : list) {
          // The "-" after the generation matters: without it "gen1" would also match names of
          // "gen12". Looking up the name and ID in d checks that its maps belong to the same set
          // as its list.
          if (td.Name.rfind(gen + "-", 0) != 0 || !d->IsApex(td.Name) ||
              !d->GetByID(td.ID).has_value()) {
            faults++;
          }
        }
        reads++;
      }
    });
  }
  for (int gen = 1; gen <= 300; ++gen) source->Set(build(gen));
  stop = true;
  // The readers must have ended before the counters are read, or a late fault could be missed.
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  // Without this the test would pass even if no reader had completed a pass.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(source->Domains()->List()[0].Name.rfind("gen300-", 0), 0u);
}

}  // namespace
}  // namespace qv::types
