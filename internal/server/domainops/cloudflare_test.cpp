/*
 * Tests the Cloudflare client against a fake API server on loopback, plus the text, address and
 * zone-name helpers, which need no server. Client calls travel over real HTTP to the fake, which
 * records each request before it answers, so tests compare both the returned values and the
 * recorded method, path, query and body. Failures are queued in the fake just before the call that
 * should meet them, and are matched by method and path prefix ahead of its token check and
 * routing. The expected error texts are exact, so rewording a message in the client means changing
 * it here too.
 */
#include "internal/server/domainops/cloudflare.h"

#include <gtest/gtest.h>

#include "internal/server/domainops/cloudflare_fake_test.h"

namespace qv::domainops {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloudflare;

const std::string kToken = "tok-abcdefghijklmnopqrstuvwxyz";

TEST(CloudflareText, OneLineAndJoin) {
  EXPECT_EQ(oneLine("a\n\tb", 200), "a b");
  std::string long_text;
  // Each "é" takes two bytes in UTF-8, so the 200-byte limit keeps 100 of the 150 characters; the
  // "…" adds three bytes on top of the limit, giving 203.
  for (int i = 0; i < 150; ++i) long_text += "é";  // 300 bytes
  std::string cut = oneLine(long_text, 200);
  EXPECT_EQ(cut.size(), 200u + 3u);
  EXPECT_EQ(oneLine(" a  b ", 200), "a b");
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(cut.substr(0, cut.size() - 3).size() % 2, 0u);  // whole characters only
  // " x " equals "x" once trimmed and is dropped as a duplicate, and the empty entry leaves no
  // extra space.
  EXPECT_EQ(joinMessages({"x", " x ", "", "y"}), "x y");
}

TEST(CloudflareText, SameAddr) {
  EXPECT_TRUE(sameAddr(" 192.0.2.1 ", "192.0.2.1"));
  EXPECT_TRUE(sameAddr("::ffff:192.0.2.1", "192.0.2.1"));
  EXPECT_TRUE(sameAddr("2001:DB8::1", "2001:db8:0::1"));
  // A zone makes the address differ from the same one without it, as only zone-less IPv6 addresses
  // are compared by value.
  EXPECT_FALSE(sameAddr("fe80::1%eth0", "fe80::1"));
  EXPECT_FALSE(sameAddr("192.0.2.1", "192.0.2.2"));
  EXPECT_FALSE(sameAddr("192.0.2.1", "::ffff:c000:202"));
}

// Input is lower-cased and loses its trailing dot. Since co.uk is a public suffix, the list ends
// at example.co.uk and never offers co.uk itself.
TEST(CloudflareZones, Candidates) {
  EXPECT_EQ(zoneCandidates("A.b.C.example.co.uk."),
            (std::vector<std::string>{"a.b.c.example.co.uk", "b.c.example.co.uk",
                                      "c.example.co.uk", "example.co.uk"}));
  EXPECT_EQ(zoneCandidates("example.com"), (std::vector<std::string>{"example.com"}));
  // No registrable domain: stop before a single label.
  EXPECT_EQ(zoneCandidates("a.b.internal-test-zz"),
            (std::vector<std::string>{"a.b.internal-test-zz", "b.internal-test-zz"}));
}

class CloudflareClientTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the call log starts empty and IDs restart.
  // Without this token the fake would answer 401.
  void SetUp() override { cf_.addToken(kToken); }
  FakeCloudflare cf_;
  Context ctx_ = Context::Background();
};

TEST_F(CloudflareClientTest, RequestShape) {
  std::string zid = cf_.addZone(kToken, "example.com");
  // The trailing slash must not double up in the URL: the fake strips "/client/v4" only from the
  // very start of the path.
  cfClient c(nullptr, kToken, cf_.base() + "/");
  auto rec = c.createRecord(ctx_, zid, "A", "t.example.com", "192.0.2.1");
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(rec->TTL, 60);
  auto upd = c.updateRecord(ctx_, zid, rec->ID, "192.0.2.2");
  ASSERT_TRUE(upd.ok()) << upd.error();
  auto list = c.listRecords(ctx_, zid, "a", "T.example.com");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 0u);  // the fake matches names exactly; we asked in other case
  list = c.listRecords(ctx_, zid, "A", "t.example.com");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Content, "192.0.2.2");
  // An Error converts to true when it holds a failure, so false here means the delete succeeded.
  ASSERT_FALSE(c.deleteRecord(ctx_, zid, rec->ID));
  auto gone = c.getRecord(ctx_, zid, rec->ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(cfStatus(gone.error()), 404);
  EXPECT_EQ(gone.error().Message(), "Cloudflare API error (HTTP 404): Record does not exist.");

  auto calls = cf_.calls();
  // In order: create, update, two lists, delete and the failed get. The indexes below rely on this
  // sequence.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/zones/" + zid + "/dns_records");
  EXPECT_EQ(calls[0].body,
            R"({"type":"A","name":"t.example.com","content":"192.0.2.1","ttl":60,"proxied":false})");
  EXPECT_EQ(calls[0].auth, "Bearer " + kToken);
  EXPECT_EQ(calls[1].method, "PATCH");
  // An update sends ttl and proxied along with the content, so it also resets those two on the
  // record.
  EXPECT_EQ(calls[1].body, R"({"content":"192.0.2.2","ttl":60,"proxied":false})");
  // Keys are sorted, and the name and type go out in the caller's case.
  EXPECT_EQ(calls[2].query, "name=T.example.com&per_page=100&type=a");
  EXPECT_EQ(calls[4].method, "DELETE");
}

TEST_F(CloudflareClientTest, FailureTexts) {
  cfClient c(nullptr, kToken, cf_.base());
  struct Case {
    int status;
    std::string body, want;
  };
  std::vector<Case> cases = {
      {200, R"({"success":false,"errors":[{"code":1,"message":"bad\nthing"},{"code":2,"message":"two"}]})",
       "Cloudflare API error (HTTP 502): bad thing; two"},
      {200, R"({"success":false})", "Cloudflare API error (HTTP 502): unexpected response"},
      {200, "<html>", "Cloudflare API error (HTTP 502): unexpected response"},
      {503, "oops", "Cloudflare API error (HTTP 503): Service Unavailable"},
  };
  for (const auto& k : cases) {
    // The failure serves one request and is then removed. A client that retried would get the
    // fake's normal empty zone list, and the check for an error would fail.
    cf_.fail({"GET", "/zones", k.status, k.body, 1});
    auto z = c.zonesByName(ctx_, "example.com");
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().Message(), k.want);
  }
  // Nothing is expected to listen on loopback port 1, so the connection itself fails and no HTTP
  // status exists.
  cfClient unreachable(nullptr, kToken, "http://127.0.0.1:1");
  auto z = unreachable.zonesByName(ctx_, "example.com");
  ASSERT_FALSE(z.ok());
  EXPECT_TRUE(z.error().Message().starts_with("Cloudflare could not be reached: "))
      << z.error();
  EXPECT_EQ(z.error().Message().find(kToken), std::string::npos);
}

TEST_F(CloudflareClientTest, ZoneSearch) {
  std::string zid = cf_.addZone(kToken, "example.co.uk");
  cfClient c(nullptr, kToken, cf_.base());
  auto z = findZone(ctx_, c, "a.b.c.example.co.uk", "");
  ASSERT_TRUE(z.ok()) << z.error();
  EXPECT_EQ(z->ID, zid);
  EXPECT_EQ(z->Name, "example.co.uk");
  std::vector<std::string> asked;
  for (const auto& call : cf_.calls()) asked.push_back(call.query);
  // Candidates are asked from the longest name to the shortest, one request each, and the search
  // ends at the first zone found.
  EXPECT_EQ(asked, (std::vector<std::string>{"name=a.b.c.example.co.uk&per_page=5",
                                             "name=b.c.example.co.uk&per_page=5",
                                             "name=c.example.co.uk&per_page=5",
                                             "name=example.co.uk&per_page=5"}));
}

TEST_F(CloudflareClientTest, StoredZoneFirstAndErrors) {
  std::string zid = cf_.addZone(kToken, "example.com");
  cfClient c(nullptr, kToken, cf_.base());
  auto z = findZone(ctx_, c, "x.example.com", "example.com");
  ASSERT_TRUE(z.ok()) << z.error();
  // One call shows the stored name was asked first; without it, x.example.com would have been
  // tried before example.com.
  EXPECT_EQ(cf_.calls().size(), 1u);

  auto none = findZone(ctx_, c, "a.other.net", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "No Cloudflare zone for a.other.net is visible to this API token (tried a.other.net, "
            "other.net). Add the zone to the Cloudflare account, or use a token with Zone → DNS → "
            "Edit for it (some accounts also need Zone → Zone → Read).");

  cfClient bad(nullptr, "not-a-token", cf_.base());
  auto r401 = findZone(ctx_, bad, "x.example.com", "");
  ASSERT_FALSE(r401.ok());
  EXPECT_EQ(r401.error().Message(),
            "Cloudflare rejected the API token (HTTP 401). Set a valid token with "
            "cloudflare_api_token.");
  // An empty body makes the fake send its own "injected failure" message, which the 403 text
  // leaves out.
  cf_.fail({"GET", "/zones", 403, "", 1});
  auto r403 = findZone(ctx_, c, "x.example.com", "");
  ASSERT_FALSE(r403.ok());
  EXPECT_EQ(r403.error().Message(),
            "Cloudflare refused the zone lookup for x.example.com (HTTP 403). The token also "
            "needs Zone → Zone → Read.");
  cf_.fail({"GET", "/zones", 500, R"({"success":false,"errors":[{"code":1,"message":"down"}]})", 1});
  auto r500 = findZone(ctx_, c, "x.example.com", "");
  ASSERT_FALSE(r500.ok());
  EXPECT_EQ(r500.error().Message(),
            "Looking up the Cloudflare zone of x.example.com failed: Cloudflare API error (HTTP "
            "500): down");
}

TEST_F(CloudflareClientTest, TokenCheck) {
  cf_.addToken("disabled-token", "disabled");
  EXPECT_FALSE(VerifyCloudflareToken(ctx_, nullptr, " " + kToken + "\n", cf_.base()));
  // The fake answers this check with HTTP 200 and success, so the rejection has to come from the
  // "disabled" status in the result.
  EXPECT_EQ(VerifyCloudflareToken(ctx_, nullptr, "disabled-token", cf_.base()), ErrTokenRejected);
  EXPECT_EQ(VerifyCloudflareToken(ctx_, nullptr, "unknown", cf_.base()), ErrTokenRejected);
  cf_.fail({"GET", "/user/tokens/verify", 403, "", 1});
  EXPECT_EQ(VerifyCloudflareToken(ctx_, nullptr, kToken, cf_.base()), ErrTokenRejected);
  // A 500 says nothing about the token, so it must not count as a rejection the way 401 and 403
  // do.
  cf_.fail({"GET", "/user/tokens/verify", 500, "", 1});
  EXPECT_EQ(VerifyCloudflareToken(ctx_, nullptr, kToken, cf_.base()), ErrCloudflareUnreachable);
  // The fake holds the answer for up to 20 seconds and ctx_ has no deadline, so a result between
  // 4.9 and 9 seconds must come from the check's own time limit.
  cf_.hold("/user/tokens/verify");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VerifyCloudflareToken(ctx_, nullptr, kToken, cf_.base()), ErrCloudflareUnreachable);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
  cf_.release();
}

}  // namespace
}  // namespace qv::domainops
