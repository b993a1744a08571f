/*
 * Tests the domain views, port ranges and cache of the service, along with its list formatting,
 * cluster error mapping and rate windows. The pure functions are checked with tables; the rest
 * runs on a fixture with a store, a configuration that can be changed and a clock that moves only
 * by explicit steps. Several tests build on the state left by their earlier lines, so the order of
 * lookups, updates and clock steps matters.
 */
#include "internal/server/service/domain_hosts.h"

#include <gtest/gtest.h>

#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/infra_fixture_test.h"

namespace qv::service {
namespace {

using namespace std::chrono_literals;

// Covers both ways to name a domain. Names are normalised, so mixed case, outer spaces and a
// trailing dot still match, while IDs must match exactly, which is why "TDOM_TWO" is unknown
// although "tdom_two" is found.
TEST(PickDomain, Table) {
  DomainHosts def{"tdom_DEF", "def.example.com", "", "", "srv_main", "srv_main", true, false,
                  false};
  DomainHosts second{"tdom_two", "two.example.com", "", "", "srv_a", "srv_a", false, true, false};
  DomainHosts third{"tdom_three", "three.example.com", "", "", "srv_a", "srv_a", false, true,
                    false};
  std::vector<DomainHosts> list = {def, second, third};
  struct Case {
    std::string choice;
    std::string want;  // a name, or the error message
    bool ok;
  };
  // Longer than the 100 characters that the error message repeats, so the expected text shows the
  // clipping.
  std::string long_choice(150, 'x');
  std::vector<Case> cases = {
      {"", "two.example.com", true},  // the default is disabled
      {"  THREE.Example.com. ", "three.example.com", true},
      {"tdom_two", "two.example.com", true},
      {"TDOM_TWO", "Unknown tunnel domain \"TDOM_TWO\".", false},
      {"def.example.com", "The tunnel domain def.example.com is disabled.", false},
      {long_choice, "Unknown tunnel domain \"" + std::string(100, 'x') + "\".", false},
  };
  for (const auto& c : cases) {
    auto r = pickDomain(list, c.choice);
    ASSERT_EQ(r.ok(), c.ok) << c.choice;
    if (c.ok) {
      EXPECT_EQ(r->Name, c.want);
    } else {
      EXPECT_EQ(PublicMessage(r.error()), c.want);
      EXPECT_EQ(CodeOf(r.error()), "validation");
    }
  }
  // With the default enabled, the empty choice moves from the first enabled entry,
  // two.example.com, to the default.
  list[0].Enabled = true;
  EXPECT_EQ(pickDomain(list, "")->Name, "def.example.com");
  auto none = pickDomain({}, "");
  EXPECT_EQ(CodeOf(none.error()), "unavailable");
  EXPECT_EQ(PublicMessage(none.error()),
            "No tunnel domain is available right now. Please try again later.");
}

TEST(PortRanges, ParseAndStaffCheck) {
  struct Case {
    std::string text;
    bool ok;
    PortRange want;
  };
  std::vector<Case> cases = {
      {"1-65535", true, {1, 65535}}, {" 20000 - 29999 ", true, {20000, 29999}},
      {"0-10", false, {}},           {"30-20", false, {}},
      {"20000", false, {}},          {"a-b", false, {}},
      {"1-2-3", false, {}},          {"1-65536", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParsePortRange(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(ParsePortRange("20000").error().Message(),
            "port range \"20000\" is not of the form A-B");
  // The message quotes the text as it was given, with its leading space, and not the trimmed copy
  // that is parsed.
  EXPECT_EQ(ParsePortRange(" 0-1").error().Message(), "port range \" 0-1\" is invalid");
  // The largest size allowed: 59998 - 10000 + 1 = 49999 ports. One port more, in the list below,
  // is refused, as is a start of 1023.
  EXPECT_EQ(*validateTCPRange(" 10000 - 59998 "), "10000-59998");
  for (const char* bad : {"1023-2000", "10000-59999", ""}) {
    auto r = validateTCPRange(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(PublicMessage(r.error()),
              "tcp_port_range must be A-B with 1024 <= A <= B <= 65535 and fewer than 50000 ports, "
              "e.g. 20000-29999.");
  }
}

TEST(JoinLimited, Table) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; i++) twelve.push_back(std::to_string(i));
  EXPECT_EQ(joinLimited(twelve, 10), "1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more");
  // Exactly at the limit nothing is left over, so no "and N more" is added.
  twelve.resize(10);
  EXPECT_EQ(joinLimited(twelve, 10), "1, 2, 3, 4, 5, 6, 7, 8, 9, 10");
  EXPECT_EQ(joinLimited({}, 5), "");
  EXPECT_EQ(joinLimited({"a", "b"}, 1), "a and 1 more");
}

class DomainHostsTest : public testing::InfraTest {};

TEST_F(DomainHostsTest, ConfiguredDomainWhenTheTableIsEmpty) {
  auto list = svc_->allDomainHosts(ctx_);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const DomainHosts& h = (*list)[0];
  EXPECT_EQ(h.ID, "");
  EXPECT_EQ(h.Name, "example.net");
  EXPECT_EQ(h.TCPHost, "tcp.example.net");
  EXPECT_EQ(h.CNAMETarget, "custom.example.net");
  EXPECT_TRUE(h.Default && h.Enabled && h.Config);
  // With no rows and no base domain the list is empty, and picking the default from it ends in
  // "unavailable".
  reconfigure([](config::Config& c) { c.BaseDomain = ""; });
  EXPECT_TRUE(svc_->allDomainHosts(ctx_)->empty());
  EXPECT_EQ(CodeOf(svc_->DefaultTunnelDomain(ctx_).error()), "unavailable");
}

TEST_F(DomainHostsTest, CacheLivesThirtySeconds) {
  auto d = makeDomain("cached.example.com", "srv_main");
  auto first = svc_->DomainHostsByID(ctx_, d.ID);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->TCPHost, "tcp.cached.example.com");
  // The change goes straight to the store, past the service, so the entry cached by the first
  // lookup stays in place and can be seen to age.
  store::TunnelDomain off = *store_->GetTunnelDomain(ctx_, d.ID);
  off.Enabled = false;
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, off));
  clock_.Advance(29s);
  EXPECT_TRUE(svc_->DomainHostsByID(ctx_, d.ID)->Enabled);
  // Now the entry is exactly 30 seconds old, which no longer counts as fresh, so the disabled row
  // is read.
  clock_.Advance(1s);
  EXPECT_FALSE(svc_->DomainHostsByID(ctx_, d.ID)->Enabled);
  // An entry stamped in the future (the clock went back) is not used.
  ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, d));
  // The last lookup stamped its entry at 30 seconds and the clock now reads 20. If an age of minus
  // 10 seconds counted as fresh, the cached disabled view would be returned instead of the row
  // enabled again.
  clock_.Advance(-10s);
  EXPECT_TRUE(svc_->DomainHostsByID(ctx_, d.ID)->Enabled);
  // An unknown ID is the configured domain and logs nothing.
  auto unknown = svc_->DomainHostsByID(ctx_, "tdom_missing");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Name, "example.net");
  EXPECT_EQ(logText().find("load tunnel domain"), std::string::npos);
}

TEST_F(DomainHostsTest, StoreFailureIsAnErrorNotTheBaseDomain) {
  auto d = makeDomain("gone.example.com", "srv_main");
  store::ReservedPort p;
  p.Port = 20001;
  p.TunnelDomainID = d.ID;
  store::ReservedDomain rd;
  rd.Kind = "custom";
  rd.Hostname = "shop.example.org";
  rd.TunnelDomainID = d.ID;
  rd.VerificationToken = "tok";
  // From here on store reads fail. The ID must not have been looked up before this point, since a
  // fresh cache entry would answer without the store and hide the failure.
  ASSERT_FALSE(store_->Close());
  store_ = nullptr;
  for (const char* id : {d.ID.c_str()}) {
    auto r = svc_->DomainHostsByID(ctx_, id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), "internal");
  }
  EXPECT_FALSE(svc_->TunnelDomainName(ctx_, d.ID).ok());
  EXPECT_FALSE(svc_->TCPAddress(ctx_, &p).ok());
  EXPECT_FALSE(svc_->DomainInstructions(rd).ok());
  EXPECT_EQ(svc_->CNAMEWarning(ctx_, rd), "");
  // The empty ID still needs no store.
  EXPECT_EQ(svc_->DomainHostsByID(ctx_, "")->Name, "example.net");
}

TEST_F(DomainHostsTest, TCPAddressAndPortRanges) {
  // The port below has no domain ID, so its address comes from the configured host, which is
  // lowercased and, being IPv6, put in brackets.
  reconfigure([](config::Config& c) { c.TCPHost = "2001:DB8::5"; });
  store::ReservedPort p;
  p.Port = 20001;
  EXPECT_EQ(*svc_->TCPAddress(ctx_, &p), "[2001:db8::5]:20001");
  EXPECT_EQ(*svc_->TCPAddress(ctx_, nullptr), "");

  auto a = makeServer("a", "198.51.100.1", "20000-29999");
  auto b = makeServer("b", "198.51.100.2", "25000-34999");
  auto c = makeServer("c", "198.51.100.3", "40000-40010");
  // ServerID is the new server b and ServingServerID the current server a, so the range is
  // max(25000, 20000) to min(34999, 29999).
  DomainHosts moving{"tdom_x", "moving.example.com", "", "", b.ID, a.ID, false, true, false};
  EXPECT_EQ(*svc_->domainPortRange(ctx_, moving), (PortRange{25000, 29999}));
  // Against server c the intersection starts at 40000 and ends at 29999, so it is empty and the
  // call must report a conflict.
  moving.ServerID = c.ID;
  auto none = svc_->domainPortRange(ctx_, moving);
  EXPECT_EQ(CodeOf(none.error()), "conflict");
  EXPECT_EQ(PublicMessage(none.error()),
            "moving.example.com is moving between servers whose TCP port ranges do not overlap; "
            "reserve a TCP address after the move.");
  EXPECT_EQ(*svc_->serverPortRange(ctx_, "srv_main"), (PortRange{20000, 29999}));
  EXPECT_EQ(PublicMessage(svc_->serverPortRange(ctx_, "srv_nope").error()), "Server not found.");
}

TEST_F(DomainHostsTest, ClusterErrTable) {
  // A minimal CodedError, so that each table row can choose code and text freely.
  struct coded : CodedError {
    coded(std::string c, std::string t) : code(std::move(c)), text(std::move(t)) {}
    std::string ErrorText() const override { return text; }
    std::string ServiceCode() const override { return code; }
    std::string code, text;
  };
  // The outer text "cluster: op" differs from every coded text, so the expected messages prove
  // that the coded text is used and not the outer one.
  auto with = [](std::string code, std::string text, qv::Error cause = {}) {
    return qv::Error::Typed(CodedErrorRef{std::make_shared<coded>(code, text)}, "cluster: op",
                            cause);
  };
  struct Case {
    qv::Error err;
    std::string code;
    int status;
    std::string message;
  };
  qv::Error own = Conflict("Own words.");
  // The rows pin down which part of an error wins. A service error keeps its code and words
  // through a wrap, and a known store error as the cause overrides the code around it:
  // "unauthorized" over ErrStaleUpdate becomes "conflict". Coded text is trimmed, and blank text
  // gives way to a standard sentence for the code. A plain error becomes "internal" without
  // showing its own text.
  std::vector<Case> cases = {
      {Wrap(own, "wrapped"), "conflict", 409, "Own words."},
      {with("not_found", "Tunnel domain not found."), "not_found", 404, "Tunnel domain not found."},
      {with("internal", "x", store::ErrNotFound), "not_found", 404, "Not found."},
      {with("conflict", "  "), "conflict", 409, "Conflict."},
      {with("limit_reached", " Too many. "), "limit_reached", 403, "Too many."},
      {with("unauthorized", "no", store::ErrStaleUpdate), "conflict", 409,
       "Another change of this resource is in progress. Please try again in a moment."},
      {Wrap(ErrDeadlineExceeded, "cluster"), "unavailable", 503,
       "The control server did not get an answer in time. Please try again."},
      {Errorf("boom"), "internal", 500,
       "Something went wrong on our side. Please try again in a moment."},
  };
  for (const auto& c : cases) {
    qv::Error got = svc_->clusterErr("test op", c.err);
    EXPECT_EQ(CodeOf(got), c.code) << c.err;
    EXPECT_EQ(HTTPStatus(got), c.status) << c.err;
    EXPECT_EQ(PublicMessage(got), c.message) << c.err;
  }
  // No error in must give no error out.
  EXPECT_FALSE(svc_->clusterErr("x", {}));
}

TEST_F(DomainHostsTest, ReserveRateWindows) {
  std::vector<rateGrant> grants;
  // Takes the ten grants one second apart, at 0 to 9 seconds, so that they age out one by one; the
  // clock ends at 10 seconds.
  for (int i = 0; i < 10; i++) {
    grants.push_back(svc_->reserveRate("domain_moves", 10));
    ASSERT_TRUE(grants.back().granted) << i;
    clock_.Advance(1s);
  }
  EXPECT_FALSE(svc_->reserveRate("domain_moves", 10).granted);
  // Undoing a grant frees its place. If the second call freed another one, the second of the two
  // requests below would be granted too.
  grants[3].undo();
  grants[3].undo();  // only the first call counts
  EXPECT_TRUE(svc_->reserveRate("domain_moves", 10).granted);
  EXPECT_FALSE(svc_->reserveRate("domain_moves", 10).granted);
  EXPECT_FALSE(svc_->reserveRate("zero", 0).granted);
  // The clock goes from 10 to 3601 seconds, so the grant taken at 0 is just over an hour old.
  clock_.Advance(1h - 9s);  // the first grant ages out
  EXPECT_TRUE(svc_->reserveRate("domain_moves", 10).granted);
  // After the clock went back by more than a minute, older grants drop.
  clock_.Advance(-2h);
  // All ten succeed only if none of the older grants, now stamped in the future, still counts.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(svc_->reserveRate("domain_moves", 10).granted) << i;
}

}  // namespace
}  // namespace qv::service
