// The resources of the REST API against golden answers: member order, []
// for empty lists, whole-second UTC times left out when zero, "percent"
// rounded to two decimals, the full authtoken only in the create answer; and
// the journeys of each resource through the real service layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <regex>

#include "internal/server/api/harness_test.h"
#include "internal/server/api/internal.h"

namespace qv::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RESTTest;

// Each test sends real HTTP requests through rest() and compares whole answers with golden().
// Parts that change from run to run, such as tokens and free ports, are replaced by fixed text
// first.
class ResourcesTest : public RESTTest {
 protected:
  // A time of the fixed present with a fraction, which the answers drop.
  Time at(int64_t seconds) {
    // The 734 milliseconds would show up in a golden answer if a view stopped cutting times to
    // whole seconds. Negative seconds give a start before the present.
    return clock_.Now() + std::chrono::seconds(seconds) + std::chrono::milliseconds(734);
  }
};

// The authtoken list is left out here because account() has already made one token, so that list
// is not empty for a new user.
TEST_F(ResourcesTest, NewUserHasEmptyLists) {
  Account a = account("ada@example.com");
  golden("tunnels_empty", rest("GET", "/api/v1/tunnels", a.token));
  golden("domains_empty", rest("GET", "/api/v1/domains", a.token));
  golden("tcp_addresses_empty", rest("GET", "/api/v1/tcp-addresses", a.token));
}

// The two days add up to 17895697066 + 2 = 17895697068 bytes of 53687091200, which is 33.333...%
// and is written as 33.33. Both dates lie in the month of the fixed clock, so they count towards
// the current usage.
TEST_F(ResourcesTest, MeAndUsage) {
  Account a = account("ada@example.com", "pro");
  // A third of the pro plan's 50 GiB, over two days of the month.
  int64_t third = 53687091200LL / 3;
  ASSERT_FALSE(store_->AddUsage(ctx_, a.id, "2026-12-02", third - 1000, 1000, 42));
  ASSERT_FALSE(store_->AddUsage(ctx_, a.id, "2026-12-09", 0, 2, 8));
  golden("me", rest("GET", "/api/v1/me", a.token));
  auto usage = rest("GET", "/api/v1/usage", a.token);
  golden("usage", usage);
  EXPECT_THAT(usage.body, HasSubstr("\"percent\":33.33,"));
  // No usage at all: 0, written as 0.
  Account b = account("bea@example.com");
  EXPECT_THAT(rest("GET", "/api/v1/me", b.token).body, HasSubstr("\"percent\":0,"));
  // Hands usageJSON a summary with nothing but the percentage set, so that the rounding is checked
  // without a database or a request.
  auto percent = [](double p) {
    service::UsageSummary s;
    s.Percent = p;
    return usageJSON(s);
  };
  // A value with fewer than two decimals gets no padding: 12.5 stays 12.5. The month "0001-01"
  // comes from the summary's untouched zero time.
  EXPECT_EQ(*json::Marshal(percent(12.5)),
            R"({"month":"0001-01","bytes_in":0,"bytes_out":0,"total":0,"quota":0,"percent":12.5,"requests":0})");
  // Rounding up may reach the full 100 although the quota is not quite used.
  EXPECT_EQ(percent(99.995).Percent, 100);
  // 0.125 is exact in binary, so this is a true tie: it goes up to 0.13, where rounding half to
  // even would give 0.12.
  EXPECT_EQ(percent(0.125).Percent, 0.13);
  // JSON has no way to write NaN, so the view must replace it before it is marshalled.
  EXPECT_EQ(percent(std::nan("")).Percent, 0);
}

// Covers the list, stopping a tunnel and the choice of the server name. The list must hold the
// caller's four tunnels and leave out tn_z, which belongs to the other account.
TEST_F(ResourcesTest, TunnelsListedInOrderWithServerNames) {
  Account a = account("ada@example.com");
  Account other = account("other@example.com");
  // Only the ID, owner, start and server differ between tunnels, so a difference in the list comes
  // from one of these four.
  auto tunnel = [&](std::string id, int64_t user, Time started, std::string server) {
    types::TunnelInfo t;
    t.ID = std::move(id);
    t.SessionID = "ses_1";
    t.UserID = user;
    t.UserEmail = "ada@example.com";
    t.Name = "web";
    t.Proto = "http";
    t.Hostname = "calm-river.example.net";
    t.PublicURL = "https://calm-river.example.net";
    t.LocalAddr = "localhost:3000";
    t.ClientIP = "192.0.2.10";
    t.ClientVersion = "1.4.0";
    t.StartedAt = started;
    t.BytesIn = 10;
    t.BytesOut = 20;
    t.Requests = 3;
    t.ActiveConns = 1;
    t.ServerID = std::move(server);
    return t;
  };
  directory_->add(tunnel("tn_c", a.id, at(-60), "srv_main"));
  // tn_b and tn_a start at the same moment and are added in reverse order of their IDs, so the
  // golden answer also fixes the order of tunnels that started together.
  directory_->add(tunnel("tn_b", a.id, at(-120), "srv_gone"));
  directory_->add(tunnel("tn_a", a.id, at(-120), ""));
  directory_->add(tunnel("tn_z", other.id, at(-500), "srv_main"));
  // The zero start time makes the view leave "started_at" out. A TCP tunnel is told apart by its
  // port and has no hostname.
  auto tcp = tunnel("tn_d", a.id, Time{}, "srv_main");
  tcp.Proto = "tcp";
  tcp.Hostname = "";
  tcp.PublicURL = "tcp://tcp.example.net:20001";
  tcp.Port = 20001;
  directory_->add(tcp);
  golden("tunnels", rest("GET", "/api/v1/tunnels", a.token));

  // Another user's tunnel is answered like one that does not exist.
  auto foreign = rest("DELETE", "/api/v1/tunnels/tn_z", a.token);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_THAT(foreign.body, HasSubstr("Tunnel not found. It may already have stopped."));
  // A refused request must not reach the directory: its double records each close, and another
  // user's tunnel has to keep running.
  EXPECT_TRUE(directory_->closed.empty());
  EXPECT_EQ(rest("DELETE", "/api/v1/tunnels/tn_c", a.token).status, 204);
  // Must be an ASSERT, because the next line reads element 0.
  ASSERT_EQ(directory_->closed.size(), 1u);
  // The second value is the reason handed to the directory along with the tunnel's ID.
  EXPECT_EQ(directory_->closed[0], (std::pair<std::string, std::string>{"tn_c", "stopped via the API"}));
  EXPECT_THAT(logs_->Contents(), HasSubstr("msg=\"api: tunnel stopped\" component=api user=" +
                                           std::to_string(a.id) + " tunnel=tn_c"));
  // Gone meanwhile.
  EXPECT_EQ(rest("DELETE", "/api/v1/tunnels/tn_c", a.token).status, 404);

  // The main server's row without a name shows "main"; no names when the
  // table cannot be read.
  EXPECT_EQ(tunnelJSON(tunnel("t", 1, Time{}, "srv_main"), std::nullopt).ServerName, "main");
  // An empty name in the table counts the same as no table at all.
  EXPECT_EQ(tunnelJSON(tunnel("t", 1, Time{}, "srv_main"),
                       std::map<std::string, std::string>{{"srv_main", ""}})
                .ServerName,
            "main");
  // Any other server without a known name shows its ID, and a tunnel without a server ID gets an
  // empty name.
  EXPECT_EQ(tunnelJSON(tunnel("t", 1, Time{}, "srv_x"), std::nullopt).ServerName, "srv_x");
  EXPECT_EQ(tunnelJSON(tunnel("t", 1, Time{}, ""), std::nullopt).ServerName, "");
}

// The steps build on each other: the reservations get the IDs 1 and 2 in the order they are made,
// and the later paths use these numbers. The pro plan is needed because the default plan refuses
// the subdomain, as the last step shows.
TEST_F(ResourcesTest, DomainsJourney) {
  Account a = account("ada@example.com", "pro");
  // The blanks and capitals are there on purpose: the golden answer fixes the form in which the
  // name is kept.
  auto sub = rest("POST", "/api/v1/domains", a.token, R"({"subdomain":" Calm-River "})");
  golden("domain_subdomain_created", sub);
  auto custom = rest("POST", "/api/v1/domains", a.token, R"({"hostname":"app.example.org"})");
  EXPECT_EQ(custom.status, 201) << custom.body;
  // The verification token is random: the golden answer shows its form.
  std::string body = std::regex_replace(custom.body, std::regex("quorvane-verify=[A-Za-z0-9_-]+"),
                                        "quorvane-verify=TOKEN");
  // Only the body is replaced; the rest of the answer goes to golden() as it was received.
  custom.body = body;
  golden("domain_custom_created", custom);
  auto list = rest("GET", "/api/v1/domains", a.token);
  EXPECT_THAT(list.body, HasSubstr("{\"domains\":[{\"id\":1,\"kind\":\"subdomain\""));
  EXPECT_THAT(list.body, HasSubstr("},{\"id\":2,\"kind\":\"custom\""));
  // A subdomain verifies unchanged, with no warning.
  auto verified = rest("POST", "/api/v1/domains/1/verify", a.token);
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, sub.body);

  // "<" and ">" are written as \u003c and \u003e.
  const std::string exactly_one =
      R"({"error":{"code":"validation","message":"Set exactly one of \"subdomain\" (reserve \u003cname\u003e.example.net) or \"hostname\" (add a custom domain such as app.example.com)."}})"
      "\n";
  // Three ways to miss "exactly one": both set, neither set, and both blank. In the raw string, \t
  // stays a JSON escape, so the server decodes it to a tab and must treat it as blank.
  for (std::string req : {R"({"subdomain":"a","hostname":"b.example.org"})", R"({})",
                          R"({"subdomain":"  ","hostname":"\t"})"}) {
    auto r = rest("POST", "/api/v1/domains", a.token, req);
    EXPECT_EQ(r.status, 400) << req;
    EXPECT_EQ(r.body, exactly_one) << req;
  }
  // Deleting: 204, then the service's not-found.
  EXPECT_EQ(rest("DELETE", "/api/v1/domains/1", a.token).status, 204);
  auto again = rest("DELETE", "/api/v1/domains/1", a.token);
  EXPECT_EQ(again.status, 404);
  EXPECT_THAT(again.body, HasSubstr("\"message\":\"Domain not found.\""));
  // The plan's limits come through unchanged.
  Account free = account("free@example.com");
  auto refused = rest("POST", "/api/v1/domains", free.token, R"({"subdomain":"mine"})");
  // A limit of the plan is answered with 403 and its own code, not hidden behind the generic
  // internal error.
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("\"code\":\"not_allowed\""));
}

// DNS answers set by the test.
class fakeResolver final : public service::Resolver {
 public:
  // A host the test has not set fails like an unknown name instead of giving an empty answer.
  Result<std::string> LookupCNAME(const Context&, std::string_view host) override {
    std::lock_guard lk(mu);
    auto it = cname.find(std::string(host));
    if (it == cname.end()) return qv::Error::New("no such host");
    return it->second;
  }
  // Holds one text for each name and returns it as a list of one.
  Result<std::vector<std::string>> LookupTXT(const Context&, std::string_view name) override {
    std::lock_guard lk(mu);
    auto it = txt.find(std::string(name));
    if (it == txt.end()) return qv::Error::New("no such host");
    return std::vector<std::string>{it->second};
  }
  // Guards both maps. The server reads them while it handles a request and the test changes them
  // between requests, so the test has to take it too.
  std::mutex mu;
  std::map<std::string, std::string> cname, txt;
};

TEST_F(ResourcesTest, CustomDomainVerification) {
  auto dns = std::make_shared<fakeResolver>();
  // The test keeps its own pointer to the double, so it can change the records while the service
  // is using it.
  svc_->Resolver = dns;
  Account a = account("ada@example.com", "pro");
  // Given as a full URL, yet the lookups below use app.example.org: the scheme and the path are
  // dropped from the hostname.
  auto made = rest("POST", "/api/v1/domains", a.token, R"({"hostname":"https://app.example.org/x"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.body, m, std::regex("quorvane-verify=[A-Za-z0-9_-]+")));
  // The token is random, so the TXT record set later has to be taken from this answer.
  std::string expected = m[0];

  // No TXT record yet: 422 with the record to create.
  auto missing = rest("POST", "/api/v1/domains/1/verify", a.token);
  EXPECT_EQ(missing.status, 422) << missing.body;
  EXPECT_THAT(missing.body, HasSubstr("\"code\":\"verification_failed\""));
  EXPECT_THAT(missing.body, HasSubstr("_quorvane-challenge.app.example.org"));

  // The TXT record is right but the CNAME points elsewhere: verified, with
  // the warning; the time is whole seconds.
  clock_.Set(clock_.Now() + std::chrono::milliseconds(61500));
  {
    // The lock ends with the block, before the next request. Held any longer, it would block the
    // lookup on the server's side and the request could not finish.
    std::lock_guard lk(dns->mu);
    dns->txt["_quorvane-challenge.app.example.org"] = expected;
    dns->cname["app.example.org"] = "elsewhere.example.com.";
  }
  auto verified = rest("POST", "/api/v1/domains/1/verify", a.token);
  // The token can serve as a pattern as it is: its letters, digits, "_", "-" and "=" have no
  // special meaning there.
  verified.body = std::regex_replace(verified.body, std::regex(expected), "quorvane-verify=TOKEN");
  golden("domain_custom_verified", verified);
  // With the CNAME right the warning goes.
  {
    std::lock_guard lk(dns->mu);
    dns->cname["app.example.org"] = "custom.example.net.";
  }
  auto clean = rest("POST", "/api/v1/domains/1/verify", a.token);
  EXPECT_EQ(clean.status, 200);
  EXPECT_THAT(clean.body, Not(HasSubstr("\"warning\"")));
  // The clock has stood still since the first success, so the time is the one shown there, with
  // the half second of the 61.5 cut off.
  EXPECT_THAT(clean.body, HasSubstr("\"verified\":true,\"verified_at\":\"2026-12-10T12:01:01Z\""));
  // Another user's reservation is not found.
  Account other = account("other@example.com", "pro");
  // The other account is on the pro plan as well, so the 404 comes from the ownership and not from
  // a limit of the plan.
  auto foreign = rest("POST", "/api/v1/domains/1/verify", other.token);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_THAT(foreign.body, HasSubstr("\"message\":\"Domain not found.\""));
}

// The fixed port 20007 is reserved first and gets ID 1, which the deletes below use. rest() sends
// no body for an empty JSON argument, so the request for a free port passes its empty body as
// extra curl arguments.
TEST_F(ResourcesTest, TCPAddressesJourney) {
  Account a = account("ada@example.com", "pro");
  auto first = rest("POST", "/api/v1/tcp-addresses", a.token, R"({"port":20007})");
  golden("tcp_address_created", first);
  // An empty body asks for a free port of the default tunnel domain.
  auto any = rest("POST", "/api/v1/tcp-addresses", a.token, {},
                  {"-H", "Content-Type: application/json", "-d", ""});
  EXPECT_EQ(any.status, 201) << any.body;
  // The free port is random: the golden answer shows it as 20999.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(any.body, m, std::regex("\"port\":([0-9]+)")));
  auto list = rest("GET", "/api/v1/tcp-addresses", a.token);
  // Replaces the digits wherever they occur in the list, so an address that contains the port is
  // covered too.
  list.body = std::regex_replace(list.body, std::regex(m[1].str()), "20999");
  golden("tcp_addresses", list);
  EXPECT_EQ(rest("DELETE", "/api/v1/tcp-addresses/1", a.token).status, 204);
  auto gone = rest("DELETE", "/api/v1/tcp-addresses/1", a.token);
  EXPECT_EQ(gone.status, 404);
  EXPECT_THAT(gone.body, HasSubstr("\"message\":\"TCP address not found.\""));
  // Port 5 lies outside the range that may be reserved, which is an error in the input and so a
  // 400.
  auto outside = rest("POST", "/api/v1/tcp-addresses", a.token, R"({"port":5})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_THAT(outside.body, HasSubstr("\"code\":\"validation\""));
}

// The token made by account() is the first in the database and has ID 1. The new token is used to
// revoke it, so the caller does not lose its own access halfway through.
TEST_F(ResourcesTest, AuthTokensJourney) {
  Account a = account("ada@example.com");
  auto created = rest("POST", "/api/v1/authtokens", a.token, R"({"name":"ci"})");
  EXPECT_EQ(created.status, 201);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.body, m, std::regex("\"token\":\"(qvn_[A-Za-z0-9_-]+)\"")))
      << created.body;
  // Has to be read before the next line masks the token in the body.
  std::string token = m[1];
  created.body = std::regex_replace(created.body, std::regex("qvn_[A-Za-z0-9_-]+"), "qvn_TOKEN");
  golden("authtoken_created", created);
  // The new token works; the first is revoked and then refused.
  EXPECT_EQ(rest("GET", "/api/v1/me", token).status, 200);
  EXPECT_EQ(rest("DELETE", "/api/v1/authtokens/1", token).status, 204);
  auto refused = rest("GET", "/api/v1/me", a.token);
  EXPECT_EQ(refused.status, 401);
  // A token was sent but is no longer valid, so the challenge names the error. The one written by
  // handler::user has the realm alone.
  EXPECT_EQ(refused.header("www-authenticate"), "Bearer realm=\"quorvane\", error=\"invalid_token\"");
  auto list = rest("GET", "/api/v1/authtokens", token);
  // Masks exactly eight characters after "qvn_", the length of a prefix. If a full token were
  // listed, its remaining characters would stay visible and the golden comparison would fail.
  std::string shown = std::regex_replace(list.body, std::regex("qvn_[A-Za-z0-9_-]{8}"), "qvn_PREFIX");
  list.body = shown;
  golden("authtokens", list);
  // The quotes matter: they match a member called "token" but not the list's own "authtokens".
  EXPECT_THAT(list.body, Not(HasSubstr("\"token\"")));
  auto gone = rest("DELETE", "/api/v1/authtokens/99", token);
  EXPECT_EQ(gone.status, 404);
  EXPECT_THAT(gone.body, HasSubstr("\"message\":\"Authtoken not found.\""));
}

TEST_F(ResourcesTest, NoTunnelDomainEnabledIsInternal) {
  Account a = account("ada@example.com", "pro");
  auto domains = must(store_->ListTunnelDomains(ctx_));
  // Makes sure there is a row to disable, so that the test covers disabled domains and not an
  // empty table.
  if (domains.empty()) {
    ASSERT_TRUE(store_->EnsureConfigDomain(ctx_, "example.net", "").ok());
    domains = must(store_->ListTunnelDomains(ctx_));
  }
  for (auto& d : domains) {
    d.Enabled = false;
    ASSERT_FALSE(store_->UpdateTunnelDomain(ctx_, d));
  }
  rebuild([](config::Config&) {});  // the service's 30-second cache of domains starts empty
  const std::string generic =
      R"({"error":{"code":"internal","message":"Something went wrong on our side. Please try again in a moment."}})"
      "\n";
  auto sub = rest("POST", "/api/v1/domains", a.token, R"({"subdomain":"calm"})");
  EXPECT_EQ(sub.status, 500);
  // The message says nothing about the missing domain, which the client cannot put right; the
  // failure goes to the log, as checked below.
  EXPECT_EQ(sub.body, generic);
  auto port = rest("POST", "/api/v1/tcp-addresses", a.token, R"({"port":0})");
  EXPECT_EQ(port.status, 500);
  EXPECT_EQ(port.body, generic);
  EXPECT_THAT(logs_->Contents(), HasSubstr("api: service internal error"));
}

}  // namespace
}  // namespace qv::api
