/*
 * Checks the text functions with tables, then the adding and verifying of custom domains through
 * the service of the InfraTest fixture. Tests that need DNS answers add their hosts first, because
 * the tokens are random, and then start a dnsmasq with records built from them. The fixture's
 * clock is moved by hand to refill the rate limit and to age claims, while DNS time limits run in
 * real time. Effects are read from the returned values, the store, the log and the changes that
 * the fixture's cluster recorded.
 */
#include "internal/server/service/custom_domains.h"

#include <gtest/gtest.h>

#include "internal/platform/dns/dnsmasq_test.h"
#include "internal/server/service/dns_resolver.h"
#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;
using platform::dns::testing::Dnsmasq;

// Covers values split over records, stray quotes and line breaks, and near misses. The last two
// rows have an expected value that is empty or becomes empty once blanks are dropped; such a value
// matches nothing.
TEST(TXTMatching, Table) {
  struct Case {
    std::vector<std::string> records;
    std::string expected;
    bool match;
  };
  const std::string want = "quorvane-verify=abcDEF123";
  std::vector<Case> cases = {
      {{"quorvane-verify=abcDEF123"}, want, true},
      {{"quorvane-verify=", "abcDEF123"}, want, true},
      {{"\"quorvane-verify=abc\" ", " DEF123\r\n"}, want, true},
      {{"other", "quorvane-verify=abc", "DEF123", "tail"}, want, true},
      {{"DEF123", "quorvane-verify=abc"}, want, false},  // reverse order
      {{"quorvane-verify=abcDEF1234"}, want, false},
      {{"quorvane-verify=abcdef123"}, want, false},  // case matters
      {{}, want, false},
      {{"anything"}, "", false},
      {{" \" "}, " ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(txtMatches(c.records, c.expected), c.match)
        << ::testing::PrintToString(c.records) << " vs " << c.expected;
  }
  // Only the first 64 records count.
  std::vector<std::string> many(64, "x");
  // The wanted value is now record 65, just past the limit. Erasing one record in front moves it
  // to place 64, the last one that is read.
  many.push_back(want);
  EXPECT_FALSE(txtMatches(many, want));
  many.erase(many.begin());
  EXPECT_TRUE(txtMatches(many, want));
}

// Three records are shown in full and the rest counted, so six records end in "and 3 more". Blanks
// at the ends are trimmed, and a quote inside a record is escaped.
TEST(TXTDescription, Table) {
  // 100 characters are over the limit of 80, so the result is 80 of them followed by three dots.
  std::string long_text(100, 'a');
  struct Case {
    std::vector<std::string> records;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"one"}, "\"one\""},
      {{" a ", "b\"c"}, "\"a\", \"b\\\"c\""},
      {{"1", "2", "3"}, "\"1\", \"2\", \"3\""},
      {{"1", "2", "3", "4"}, "\"1\", \"2\", \"3\", and 1 more"},
      {{"1", "2", "3", "4", "5", "6"}, "\"1\", \"2\", \"3\", and 3 more"},
      {{long_text}, "\"" + std::string(80, 'a') + "...\""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describeTXT(c.records), c.want);
}

// The port and the capitals survive here, as removing them is the work of the later normalisation.
// With two "@" signs the host starts after the last one.
TEST(CustomHostInput, PastedURLsGiveTheirHost) {
  EXPECT_EQ(cleanHostInput(" https://user:pw@Shop.Example.org:8443/path?q=1#f "),
            "Shop.Example.org:8443");
  EXPECT_EQ(cleanHostInput("shop.example.org/"), "shop.example.org");
  EXPECT_EQ(cleanHostInput("a@b@shop.example.org"), "shop.example.org");
  EXPECT_EQ(cleanHostInput("   "), "");
}

class CustomDomainTest : public testing::InfraTest {
 protected:
  // Starts a DNS server with the given records and aims the service at it.
  void serveDNS(std::vector<std::string> lines, std::chrono::milliseconds attempt = 2000ms) {
    // The local lines make dnsmasq answer for both domains from its own records alone, so an
    // unlisted name is reported as not found and no query leaves the machine. The two host records
    // give the CNAME targets an address.
    lines.insert(lines.begin(), {"local=/example.org/", "local=/example.net/",
                                 "host-record=custom.example.net,203.0.113.10",
                                 "host-record=other.example.net,203.0.113.11"});
    std::string why;
    dns_ = Dnsmasq::Start(lines, &why);
    // A failed assertion ends this helper but not the test that called it, which goes on with the
    // resolver it had before.
    ASSERT_NE(dns_, nullptr) << why;
    svc_->Resolver = NewDNSResolver(dns_->NewResolver(attempt));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the test goes on with an empty record.
  store::ReservedDomain add(const store::User& u, const std::string& host) {
    auto r = svc_->AddCustomDomain(ctx_, &u, host);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : store::ReservedDomain{};
  }
  std::string value(const store::ReservedDomain& d) {
    return "quorvane-verify=" + d.VerificationToken;
  }
  // Gives an empty error on success, so that callers can test the result directly.
  qv::Error verify(const store::User& u, const store::ReservedDomain& d) {
    clock_.Advance(10s);  // a fresh verification token each time
    auto r = svc_->VerifyCustomDomain(ctx_, &u, d.ID);
    return r.ok() ? qv::Error() : r.error();
  }

  // Owned by the fixture, so that the server object lasts beyond serveDNS for the rest of the
  // test.
  std::unique_ptr<Dnsmasq> dns_;
};

TEST_F(CustomDomainTest, AddsTheHostOfAPastedURL) {
  auto u = makeUser("a@example.com");
  auto d = add(u, "https://user:pw@Shop.Example.org:8443/path?q=1");
  EXPECT_EQ(d.Hostname, "shop.example.org");
  EXPECT_EQ(d.Kind, "custom");
  // RandomToken(16) is expected to give 22 characters, the length of 16 bytes in base64 without
  // padding.
  EXPECT_EQ(d.VerificationToken.size(), 22u);
  EXPECT_FALSE(d.Verified());
  // Adding tells the cluster once, although the domain is not verified yet.
  EXPECT_EQ(cluster_->count("ReservationsChanged"), 1);
  auto ins = svc_->DomainInstructions(d);
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(ins->CNAMEName, "shop.example.org");
  // The test names no tunnel domain, so this is the target of the one that the service chose
  // itself.
  EXPECT_EQ(ins->CNAMETarget, "custom.example.net");
  EXPECT_EQ(ins->TXTName, "_quorvane-challenge.shop.example.org");
  EXPECT_EQ(ins->TXTValue, value(d));
}

TEST_F(CustomDomainTest, VerifiesTheExactRecordAndOneSpreadOverStrings) {
  auto u = makeUser("a@example.com");
  auto exact = add(u, "shop.example.org");
  auto split = add(u, "split.example.org");
  // The value has 38 characters, 16 of prefix and 22 of token. The cuts after 9 and 19 give pieces
  // of 9, 10 and 19 characters, so one falls inside the prefix and one inside the token. Commas
  // make them separate strings of one TXT record.
  std::string v = value(split);
  serveDNS({"txt-record=_quorvane-challenge.shop.example.org," + value(exact),
            "txt-record=_quorvane-challenge.split.example.org," + v.substr(0, 9) + "," +
                v.substr(9, 10) + "," + v.substr(19),
            "cname=shop.example.org,custom.example.net"});
  // The split host has no CNAME record and must still pass, since the TXT record alone decides and
  // the CNAME note is read only on failure.
  for (const auto& d : {exact, split}) {
    size_t before = cluster_->changes.size();
    clock_.Advance(10s);
    auto r = svc_->VerifyCustomDomain(ctx_, &u, d.ID);
    ASSERT_TRUE(r.ok()) << d.Hostname << ": " << r.error();
    EXPECT_TRUE(r->Verified());
    // The clock has not moved since the call, so the time can be compared exactly.
    EXPECT_EQ(r->VerifiedAt, storeTime(clock_.Now()));
    auto stored = store_->GetReservedDomain(ctx_, d.ID);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->Verified());
    // One verification reports one change, and that change names the verified host alone.
    ASSERT_EQ(cluster_->changes.size(), before + 1);
    EXPECT_EQ(cluster_->changes.back().Hosts, std::vector<std::string>{d.Hostname});
  }
}

TEST_F(CustomDomainTest, FailuresSayWhatWasFound) {
  // The last argument is the plan's limit of custom domains; four are added here.
  auto u = makeUser("a@example.com", 3, 3, 10);
  auto wrong = add(u, "wrong.example.org");
  auto missing = add(u, "apex.example.org");
  auto elsewhere = add(u, "elsewhere.example.org");
  auto nothing = add(u, "nothing.example.org");
  // Each host stands for one outcome: a wrong value, an address without an alias, an alias to
  // another name, and no record at all. The four TXT records exceed the three that a message
  // quotes.
  serveDNS({"txt-record=_quorvane-challenge.wrong.example.org,first",
            "txt-record=_quorvane-challenge.wrong.example.org,second",
            "txt-record=_quorvane-challenge.wrong.example.org,third",
            "txt-record=_quorvane-challenge.wrong.example.org,fourth",
            "host-record=apex.example.org,198.51.100.20",
            "cname=elsewhere.example.org,other.example.net",
            "cname=wrong.example.org,custom.example.net"});
  struct Case {
    store::ReservedDomain d;
    // Pieces of the message rather than the whole, because the order in which the server returns
    // several records is not fixed.
    std::vector<std::string> parts;
  };
  std::vector<Case> cases = {
      {wrong,
       {"The TXT record at _quorvane-challenge.wrong.example.org does not have the expected value. "
        "Found ",
        ", and 1 more; expected " + value(wrong) + ". Update the record and try again."}},
      {missing,
       {"No TXT record was found at _quorvane-challenge.apex.example.org. Add a TXT record named "
        "_quorvane-challenge.apex.example.org with the value " +
            value(missing) + ", then try again.",
        " Note: apex.example.org has no CNAME record pointing at custom.example.net. If it is an "
        "apex domain using ALIAS/ANAME or A records for the Quorvane edge you can ignore this; "
        "otherwise add a CNAME record to custom.example.net so traffic reaches your tunnel."}},
      {elsewhere,
       {"No TXT record was found at _quorvane-challenge.elsewhere.example.org.",
        " Note: elsewhere.example.org points at other.example.net instead of custom.example.net. "
        "Update its CNAME record so traffic reaches your tunnel."}},
      {nothing,
       {"No TXT record was found",
        " Note: nothing.example.org does not resolve yet. Point it at "
        "custom.example.net with a CNAME record"}},
  };
  for (const auto& c : cases) {
    qv::Error err = verify(u, c.d);
    ASSERT_TRUE(err) << c.d.Hostname;
    EXPECT_EQ(CodeOf(err), "verification_failed");
    EXPECT_EQ(HTTPStatus(err), 422);
    for (const auto& p : c.parts) {
      EXPECT_NE(PublicMessage(err).find(p), std::string::npos)
          << c.d.Hostname << ": " << PublicMessage(err) << "\nmissing: " << p;
    }
    // A failed attempt must leave the stored reservation unverified.
    EXPECT_FALSE(store_->GetReservedDomain(ctx_, c.d.ID)->Verified());
    if (c.d.ID == wrong.ID) {
      int quoted = 0;  // the server's order decides which three
      // Counts which of the four values appear in quotes. Three must, whichever they are, and the
      // fourth is covered by "and 1 more".
      for (const char* r : {"\"first\"", "\"second\"", "\"third\"", "\"fourth\""}) {
        quoted += PublicMessage(err).find(r) != std::string::npos;
      }
      EXPECT_EQ(quoted, 3);
    }
  }
  // The message for a wrong value never carries a note when the host points right.
  EXPECT_EQ(PublicMessage(verify(u, wrong)).find("Note:"), std::string::npos);
}

TEST_F(CustomDomainTest, UnreachableServersAreDNSErrorsNotAbsence) {
  auto u = makeUser("a@example.com");
  auto d = add(u, "shop.example.org");
  // The text ends right after the value. The later comparison is for equality, so it also proves
  // that no CNAME note follows when the DNS server itself fails.
  std::string expect =
      "We could not look up the TXT record _quorvane-challenge.shop.example.org "
      "right now (DNS error). Please try again in a few minutes. Expected a TXT "
      "record named _quorvane-challenge.shop.example.org with the value " +
      value(d) + ".";
  platform::dns::testing::SilentServer silent;
  for (const std::string& server : {platform::dns::testing::ClosedServer(), silent.Server()}) {
    platform::dns::Options o;
    o.Servers = {server};
    // One short attempt bounds the wait for a server that does not answer to 200 ms per query.
    o.AttemptTimeout = 200ms;
    o.Tries = 1;
    auto r = platform::dns::Resolver::New(o);
    ASSERT_TRUE(r.ok());
    svc_->Resolver = NewDNSResolver(*r);
    qv::Error err = verify(u, d);
    EXPECT_EQ(CodeOf(err), "verification_failed") << server;
    EXPECT_EQ(PublicMessage(err), expect) << server;
  }
  EXPECT_NE(logText().find("custom domain verification lookup failed"), std::string::npos);

  // A caller that gave up gets the generic error, not a DNS story.
  svc_->Resolver = NewDNSResolver(*platform::dns::Resolver::New(
      platform::dns::Options{{silent.Server()}, std::chrono::milliseconds(5000), 1}));
  // The caller's 300 ms end long before the resolver's single attempt of 5000 ms, so the service
  // finds the caller's context expired before it builds a DNS message.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 300ms);
  clock_.Advance(10s);
  auto r = svc_->VerifyCustomDomain(short_ctx, &u, d.ID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "internal");
}

TEST_F(CustomDomainTest, StaleClaimsGiveWayAfter72Hours) {
  auto a = makeUser("a@example.com");
  auto b = makeUser("b@example.com");
  auto c = makeUser("c@example.com");
  auto claim = add(a, "shop.example.org");
  // One hour short of the limit, so the claim still holds and the second account is refused.
  clock_.Advance(71h);
  auto early = svc_->AddCustomDomain(ctx_, &b, "shop.example.org");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(CodeOf(early.error()), "taken");
  // The answer says when the claim gives way.
  EXPECT_EQ(PublicMessage(early.error()),
            "shop.example.org has already been added by another account but is not verified yet. "
            "If you own this domain, add it again once that claim is 72 hours old: an unverified "
            "claim then gives way. Or contact support.");
  clock_.Advance(2h);  // 73 hours
  auto later = svc_->AddCustomDomain(ctx_, &b, "shop.example.org");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->UserID, b.ID);
  // A new token means that a TXT record made for the earlier claim does not verify the new one.
  EXPECT_NE(later->VerificationToken, claim.VerificationToken);
  auto audit = store_->ListAudit(ctx_, 50, 0);
  ASSERT_TRUE(audit.ok());
  // Counted over the whole audit list: the refused attempt at 71 hours must leave no entry, and
  // the release at 73 hours exactly one.
  int releases = 0;
  for (const auto& e : audit->Items) {
    if (e.Action != "domain.release_stale") continue;
    releases++;
    EXPECT_EQ(e.Target, "shop.example.org");
    EXPECT_EQ(e.Detail, fmt::format("unverified claim of user {} (added 73h0m0s ago) released for "
                                    "user {}",
                                    a.ID, b.ID));
  }
  EXPECT_EQ(releases, 1);
  // Asking again for one's own host names it as one's own.
  auto again = svc_->AddCustomDomain(ctx_, &b, "shop.example.org");
  // One's own claim is not released, whatever its age, so this request cannot replace the token
  // with a new one.
  EXPECT_EQ(PublicMessage(again.error()),
            "You have already added shop.example.org to your account.");
  // A verified claim never gives way.
  ASSERT_FALSE(store_->MarkDomainVerified(ctx_, later->ID, clock_.Now()));
  // 100 hours are well past the 72, which shows that it is the verification that keeps the claim
  // and not its age.
  clock_.Advance(100h);
  auto verified = svc_->AddCustomDomain(ctx_, &c, "shop.example.org");
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(CodeOf(verified.error()), "taken");
  // and the answer promises no waiting.
  EXPECT_EQ(PublicMessage(verified.error()),
            "shop.example.org has already been added by another account. If you own this domain, "
            "please contact support.");
}

TEST_F(CustomDomainTest, VerificationBucketAllowsFiveThenOneEveryTenSeconds) {
  auto u = makeUser("a@example.com");
  auto d = add(u, "shop.example.org");
  // Marked in the store directly, so that the only attempts counted against the bucket are those
  // made below.
  ASSERT_FALSE(store_->MarkDomainVerified(ctx_, d.ID, clock_.Now()));
  // No DNS server is set: a verified record is answered without a look-up.
  for (int i = 0; i < 5; i++) {
    // The clock stands still during the loop, so the five calls use up the full bucket and nothing
    // flows back before the sixth.
    auto r = svc_->VerifyCustomDomain(ctx_, &u, d.ID);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error();
  }
  auto sixth = svc_->VerifyCustomDomain(ctx_, &u, d.ID);
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(CodeOf(sixth.error()), "limit_reached");
  EXPECT_EQ(PublicMessage(sixth.error()), "Too many verification attempts; try again in a minute.");
  // Nine seconds bring back 0.9 of a token, which is not enough. The refused call takes nothing,
  // so one more second completes the token and the next call passes.
  clock_.Advance(9s);
  EXPECT_FALSE(svc_->VerifyCustomDomain(ctx_, &u, d.ID).ok());
  clock_.Advance(1s);
  EXPECT_TRUE(svc_->VerifyCustomDomain(ctx_, &u, d.ID).ok());
  // Another user has a bucket of its own.
  auto other = makeUser("b@example.com");
  auto theirs = add(other, "other.example.org");
  ASSERT_FALSE(store_->MarkDomainVerified(ctx_, theirs.ID, clock_.Now()));
  // The first user's bucket has just been emptied again, so this call passes only if the buckets
  // are separate.
  EXPECT_TRUE(svc_->VerifyCustomDomain(ctx_, &other, theirs.ID).ok());
}

TEST_F(CustomDomainTest, HostChecksAndPlanLimits) {
  // A limit of 0 means that the plan has no custom domains at all, which is answered as not
  // allowed rather than as a limit reached.
  auto none = makeUser("none@example.com", 3, 3, 0);
  auto r = svc_->AddCustomDomain(ctx_, &none, "shop.example.org");
  EXPECT_EQ(CodeOf(r.error()), "not_allowed");
  auto u = makeUser("a@example.com", 3, 3, 1);
  // Gives the table a tunnel domain to collide with: one input lies below it and "example.com"
  // lies above it.
  makeDomain("tunnels.example.com", "srv_main");
  struct Case {
    std::string input;
    std::string message;
  };
  std::vector<Case> cases = {
      {"", "Enter a domain name, e.g. app.example.com."},
      {"app.tunnels.example.com",
       "\"app.tunnels.example.com\" belongs to the tunnel domain tunnels.example.com; reserve a "
       "subdomain instead of adding it as a custom domain."},
      {"example.com", "\"example.com\" cannot be used as a custom domain."},
      {"sub.dashboard.example.net", ""},  // refused by the validator (under the base domain)
  };
  // These inputs are refused before anything is counted or stored, so the single place of the plan
  // is still free afterwards.
  for (const auto& c : cases) {
    auto got = svc_->AddCustomDomain(ctx_, &u, c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(CodeOf(got.error()), "validation") << c.input;
    if (!c.message.empty()) {
      EXPECT_EQ(PublicMessage(got.error()), c.message);
    }
  }
  add(u, "one.example.org");
  auto over = svc_->AddCustomDomain(ctx_, &u, "two.example.org");
  EXPECT_EQ(CodeOf(over.error()), "limit_reached");
  // Checks the wording for a limit of one: "1 custom domain", without a plural ending.
  EXPECT_NE(PublicMessage(over.error()).find("includes 1 custom domain and"), std::string::npos);
}

}  // namespace
}  // namespace qv::service
