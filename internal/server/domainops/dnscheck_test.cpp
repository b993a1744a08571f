/*
 * Runs resolveStates against a local dnsmasq and checks the status and messages each record ends
 * with. The fixture starts the server with fixed answers, four builds the expected records of a
 * domain, and check drives the coroutine to its end on a one-loop runtime. One test replaces the
 * server with one that gives no answer, to see how failures are worded. The probe name's format is
 * tested by itself, without a resolver.
 */
#include "internal/server/domainops/dnscheck.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/platform/dns/dnsmasq_test.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::domainops {
namespace {

namespace dnst = platform::dns::testing;

class DNSCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // An address line answers for the domain and every name below it, so *.d.test exists in both
    // families; host-record covers w.test alone, and only with IPv4.
    server_ = dnst::Dnsmasq::Start({"address=/d.test/127.0.0.5",
                                    "address=/d.test/2001:db8::5",
                                    "host-record=w.test,127.0.0.6"},
                                   &why);
    ASSERT_NE(server_, nullptr) << why;
  }
  std::vector<std::string> check(std::shared_ptr<Resolver> r, const std::string& domain,
                                 std::vector<RecordState>& states,
                                 const std::set<std::string>& proxied = {}) {
    // Waiting on the future here keeps states and proxied alive for as long as the coroutine
    // refers to them.
    return boost::asio::co_spawn(rt_.executor(),
                                 resolveStates(r, Context::Background(), domain, states, proxied),
                                 boost::asio::use_future)
        .get();
  }
  // The tests index into this order: A, wildcard A, AAAA, wildcard AAAA.
  static std::vector<RecordState> four(const std::string& d, const std::string& v4,
                                       const std::string& v6) {
    return {{"A", d, v4, "", false, ""},
            {"A", "*." + d, v4, "", false, ""},
            {"AAAA", d, v6, "", false, ""},
            {"AAAA", "*." + d, v6, "", false, ""}};
  }
  static std::vector<std::string> statuses(const std::vector<RecordState>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.Status);
    return out;
  }

  Runtime rt_{1};
  std::unique_ptr<dnst::Dnsmasq> server_;
};

TEST_F(DNSCheckTest, StatusesThroughTheResolver) {
  auto r = NewDNSResolver(server_->NewResolver());
  // The wildcard answers for any name under d.test, so its probe is found.
  auto ok = four("d.test", "127.0.0.5", "2001:db8::5");
  EXPECT_TRUE(check(r, "d.test", ok).empty());
  EXPECT_EQ(statuses(ok), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));

  auto mapped = four("d.test", "::ffff:127.0.0.5", "2001:db8:0::5");
  check(r, "d.test", mapped);
  EXPECT_EQ(statuses(mapped), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));

  // w.test answers with another address and has no wildcard: "wrong" and a
  // "missing" without a message; the proxied record says so.
  auto wrong = four("w.test", "127.0.0.5", "2001:db8::5");
  auto msgs = check(r, "w.test", wrong, {"A w.test"});
  EXPECT_EQ(statuses(wrong), (std::vector<std::string>{"wrong", "missing", "missing", "missing"}));
  EXPECT_EQ(msgs, (std::vector<std::string>{"A w.test is proxied by Cloudflare (orange cloud); "
                                            "set it to DNS only (grey cloud)."}));

  auto none = four("n.test", "127.0.0.5", "2001:db8::5");
  // A record without an expected value is "missing" before any lookup; the other three get there
  // through a name that does not exist, which gives no message either.
  none[1].Value = "";
  EXPECT_TRUE(check(r, "n.test", none).empty());
  EXPECT_EQ(statuses(none), (std::vector<std::string>{"missing", "missing", "missing", "missing"}));
}

TEST_F(DNSCheckTest, AFailedLookupNamesTheRecord) {
  platform::dns::Options o;
  o.Servers = {dnst::ClosedServer()};
  // With one try of 300 ms the resolver gives up well within lookup's own limit of 5 seconds.
  o.AttemptTimeout = std::chrono::milliseconds(300);
  o.Tries = 1;
  auto r = NewDNSResolver(*platform::dns::Resolver::New(o));
  std::vector<RecordState> states = {{"A", "d.test", "127.0.0.5", "", false, ""},
                                     {"A", "*.d.test", "127.0.0.5", "", false, ""}};
  auto msgs = check(r, "d.test", states);
  // One message for each name looked up, the plain one and the wildcard.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].starts_with("Looking up d.test failed: ")) << msgs[0];
  EXPECT_TRUE(msgs[1].starts_with("Looking up *.d.test failed: ")) << msgs[1];
  // The random name that was really asked for must have been replaced by the record's name.
  EXPECT_EQ(msgs[1].find("qvcheck-"), std::string::npos);
  EXPECT_TRUE(msgs[1].ends_with(".")) << msgs[1];
  EXPECT_EQ(statuses(states), (std::vector<std::string>{"missing", "missing"}));
}

TEST(WildcardProbes, Shape) {
  std::string p = WildcardProbe("Tunnels.Example.com");
  ASSERT_EQ(p.size(), std::string("qvcheck-12345678.Tunnels.Example.com").size());
  EXPECT_TRUE(p.starts_with("qvcheck-"));
  EXPECT_TRUE(p.ends_with(".Tunnels.Example.com"));
  // The 8 characters after "qvcheck-" are the four random bytes in lowercase hexadecimal.
  for (char c : p.substr(8, 8)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << p;
  // Two probes agree by chance once in 2^32 pairs.
  EXPECT_NE(p, WildcardProbe("Tunnels.Example.com"));
}

}  // namespace
}  // namespace qv::domainops
