/*
 * Runs real look-ups through Resolver and checks that three outcomes stay apart: a definite
 * absence, a failure that says nothing about the name, and a wait cut short by time or
 * cancellation. The DNSTest cases share one dnsmasq process with a fixed set of records, started
 * before the first of them and stopped after the last, while SetUp gives each case a fresh
 * resolver aimed at it. The DNSFailures cases need no dnsmasq: they build their own resolvers
 * against a socket that never answers or a port with nothing behind it. DNSOptions sends no query
 * at all and checks only how server texts are accepted.
 */
#include "internal/platform/dns/dns.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/dns/dnsmasq_test.h"

namespace qv::platform::dns {
namespace {

using namespace std::chrono_literals;

class DNSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The suite owns the process through a raw static pointer from here until TearDownTestSuite.
    // When the start fails the pointer is null, and the reason is kept in why_ so that SetUp can
    // print it.
    server_ = testing::Dnsmasq::Start(
                  {
                      "txt-record=_challenge.one.test,quorvane-verify=abc123",
                      "txt-record=_challenge.split.test,quorvane-ver,ify=abc,123",
                      "txt-record=many.test,first",
                      "txt-record=many.test,second",
                      "host-record=only-a.test,192.0.2.10",
                      "host-record=dual.test,2001:db8::7,198.51.100.7",
                      "host-record=v6only.test,2001:db8::8",
                      "host-record=edge.target.test,203.0.113.9",
                      "cname=www.customer.test,edge.target.test",
                      "cname=hop1.test,www.customer.test",
                  },
                  &why)
                  .release();
    why_ = why;
  }
  static void TearDownTestSuite() {
    // The destructor terminates dnsmasq, waits for it and removes its temporary folder; after a
    // failed start this deletes null, which does nothing.
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use r_ without
    // a check.
    ASSERT_NE(server_, nullptr) << why_;
    r_ = server_->NewResolver();
    ASSERT_NE(r_, nullptr);
  }
  static inline testing::Dnsmasq* server_ = nullptr;
  static inline std::string why_;
  std::shared_ptr<Resolver> r_;
};

// The time starts when this is called, so calling it anew for each look-up gives each one its full
// allowance.
Context within(std::chrono::milliseconds d) {
  // The cancel function is dropped: the deadline alone ends the context.
  return WithTimeout(Context::Background(), d).first;
}

TEST_F(DNSTest, TXTOneTextPerRecordWithStringsJoined) {
  auto one = r_->LookupTXT(within(5s), "_challenge.one.test");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, std::vector<std::string>{"quorvane-verify=abc123"});

  // The commas in the configuration line split the record into the strings "quorvane-ver",
  // "ify=abc" and "123"; joined without a separator they must give the same text as the unsplit
  // record.
  auto split = r_->LookupTXT(within(5s), "_challenge.split.test");
  ASSERT_TRUE(split.ok()) << split.error();
  EXPECT_EQ(*split, std::vector<std::string>{"quorvane-verify=abc123"});

  // Capitals and the trailing dot must not matter: this is the same name as many.test.
  auto many = r_->LookupTXT(within(5s), "Many.Test.");
  ASSERT_TRUE(many.ok()) << many.error();
  std::vector<std::string> got = *many;
  // The order of records within an answer is up to the server, so the texts are sorted before they
  // are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(DNSTest, DefiniteNegativeAnswersAreNotFound) {
  struct Case {
    const char* what;
    std::function<Error()> run;
  };
  // Two kinds of absence are covered: missing.test does not exist at all, while only-a.test exists
  // but has no TXT record, which the server answers with an empty answer instead of NXDOMAIN.
  std::vector<Case> cases = {
      {"TXT of an unknown name", [&] { return r_->LookupTXT(within(5s), "missing.test").error(); }},
      {"TXT of a name with only an address",
       [&] { return r_->LookupTXT(within(5s), "only-a.test").error(); }},
      {"CNAME of an unknown name",
       [&] { return r_->LookupCNAME(within(5s), "missing.test").error(); }},
      {"addresses of an unknown name",
       [&] { return r_->LookupIPAddr(within(5s), "missing.test").error(); }},
  };
  for (const auto& c : cases) {
    Error err = c.run();
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(IsNotFound(err)) << c.what << ": " << err;
    EXPECT_TRUE(Is(err, ErrNotFound)) << c.what;
    EXPECT_FALSE(IsTimeout(err)) << c.what;
  }
}

TEST_F(DNSTest, CNAMEFollowsTheChainOrGivesTheHostItself) {
  auto direct = r_->LookupCNAME(within(5s), "www.customer.test");
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(*direct, "edge.target.test");

  auto chain = r_->LookupCNAME(within(5s), "HOP1.test.");
  ASSERT_TRUE(chain.ok()) << chain.error();
  EXPECT_EQ(*chain, "edge.target.test");

  auto plain = r_->LookupCNAME(within(5s), "only-a.test");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, "only-a.test");

  // This host has no IPv4 address, so falling back to the host itself must also work when an IPv6
  // address is all there is.
  auto v6 = r_->LookupCNAME(within(5s), "v6only.test");
  ASSERT_TRUE(v6.ok()) << v6.error();
  EXPECT_EQ(*v6, "v6only.test");
}

TEST_F(DNSTest, IPAddressesIPv6FirstAndLiteralsAsGiven) {
  auto dual = r_->LookupIPAddr(within(5s), "dual.test");
  ASSERT_TRUE(dual.ok()) << dual.error();
  ASSERT_EQ(dual->size(), 2u);
  EXPECT_EQ((*dual)[0].String(), "2001:db8::7");
  EXPECT_EQ((*dual)[1].String(), "198.51.100.7");
  // An IPv4 address must come as its 4 bytes, not in the 16-byte IPv4-mapped IPv6 form.
  EXPECT_EQ((*dual)[1].Bytes.size(), 4u);

  auto via = r_->LookupIPAddr(within(5s), "www.customer.test");
  ASSERT_TRUE(via.ok()) << via.error();
  ASSERT_EQ(via->size(), 1u);
  EXPECT_EQ((*via)[0].String(), "203.0.113.9");

  // The brackets belong to the notation and must be gone from the resulting address.
  auto lit = r_->LookupIPAddr(within(5s), "[2001:db8::1]");
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ((*lit)[0].String(), "2001:db8::1");
  auto lit4 = r_->LookupIPAddr(within(5s), "192.0.2.1");
  ASSERT_TRUE(lit4.ok());
  EXPECT_EQ((*lit4)[0].Bytes.size(), 4u);
}

TEST_F(DNSTest, RefusedNamesAreFailuresNotAbsence) {
  // No upstream: a name outside the local zone is refused by the server.
  Error err = r_->LookupTXT(within(5s), "www.example.com").error();
  ASSERT_TRUE(err);
  // A refusal says nothing about whether the name exists, so callers must not take it for a
  // missing record.
  EXPECT_FALSE(IsNotFound(err)) << err;
  EXPECT_FALSE(Is(err, ErrNotFound));
}

TEST(DNSFailures, SilentServerEndsAtTheDeadline) {
  testing::SilentServer silent;
  Options o;
  o.Servers = {silent.Server()};
  o.AttemptTimeout = 10s;  // the context's deadline must cut it short
  auto r = Resolver::New(o);
  ASSERT_TRUE(r.ok()) << r.error();
  auto start = std::chrono::steady_clock::now();
  Error err = (*r)->LookupTXT(within(300ms), "_challenge.one.test").error();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTimeout(err)) << err;
  EXPECT_FALSE(IsNotFound(err));
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  // The lower bound shows that the look-up really waited for the deadline and did not fail early
  // for another reason.
  EXPECT_GE(took, 300ms);

  // Attempts that time out by themselves are time-outs too.
  o.AttemptTimeout = 100ms;
  // With a single attempt of 100 ms and a background context, which has no deadline, the time-out
  // can come only from the attempt itself.
  o.Tries = 1;
  auto quick = Resolver::New(o);
  ASSERT_TRUE(quick.ok());
  Error own = (*quick)->LookupIPAddr(Context::Background(), "dual.test").error();
  ASSERT_TRUE(own);
  EXPECT_TRUE(IsTimeout(own)) << own;
  EXPECT_FALSE(IsNotFound(own));
}

TEST(DNSFailures, ClosedPortIsAFailureNotAbsence) {
  Options o;
  o.Servers = {testing::ClosedServer()};
  o.AttemptTimeout = 200ms;
  o.Tries = 1;
  auto r = Resolver::New(o);
  ASSERT_TRUE(r.ok());
  Error err = (*r)->LookupCNAME(within(5s), "www.customer.test").error();
  ASSERT_TRUE(err);
  // Only the absence of a "not found" verdict is asserted; whether the failure counts as a
  // time-out is left open.
  EXPECT_FALSE(IsNotFound(err)) << err;
}

TEST(DNSFailures, CancelEndsTheWait) {
  testing::SilentServer silent;
  Options o;
  o.Servers = {silent.Server()};
  o.AttemptTimeout = 10s;
  auto r = Resolver::New(o);
  ASSERT_TRUE(r.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancellation may land before the look-up starts or while it waits; both must end in
  // ErrCanceled.
  std::thread t([cancel = cancel] { cancel(); });
  Error err = (*r)->LookupTXT(ctx, "x.test").error();
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err;
  EXPECT_FALSE(IsNotFound(err));
  EXPECT_FALSE(IsTimeout(err));
}

TEST(DNSOptions, ServersAreChecked) {
  // The bare "::1" must be read as a whole address, not as a host followed by port 1.
  for (const char* ok : {"127.0.0.1", "127.0.0.1:5353", "[::1]", "[::1]:53", "::1"}) {
    Options o;
    o.Servers = {ok};
    EXPECT_TRUE(Resolver::New(o).ok()) << ok;
  }
  // Refused are an empty text, a host name in place of an IP address, ports outside 1 to 65535, an
  // unclosed bracket and a port that is not a number.
  for (const char* bad :
       {"", "dns.example", "127.0.0.1:0", "127.0.0.1:70000", "[::1", "1.2.3.4:x"}) {
    Options o;
    o.Servers = {bad};
    EXPECT_FALSE(Resolver::New(o).ok()) << bad;
  }
  EXPECT_NE(Resolver::System(), nullptr);
  EXPECT_TRUE(Resolver::System()->options().Servers.empty());
}

}  // namespace
}  // namespace qv::platform::dns
