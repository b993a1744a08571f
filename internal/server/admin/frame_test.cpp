// The frame's helpers: counters, request parameters, the "next" rule, the
// pager, the texts of the cluster cards.
#include <gtest/gtest.h>

#include "internal/platform/template/template.h"
#include "internal/server/admin/internal.h"

namespace qv::admin {
namespace {

// The query is given in its encoded form, so these tests cover the decoding as well as the helper
// itself.
http::Request withQuery(std::string q) {
  http::Request r;
  r.method = "GET";
  r.path = "/admin/x";
  r.raw_query = std::move(q);
  return r;
}

// The rows cover the three possible lengths of the leading group: 12345 starts with two digits,
// 1234567890 with one and 100000 with a full three. INT64_MIN is there because its positive
// counterpart does not fit in 64 bits.
TEST(CommasTest, Table) {
  struct {
    int64_t in;
    const char* want;
  } cases[] = {{0, "0"},         {7, "7"},          {999, "999"},          {1000, "1,000"},
               {-999, "-999"},   {-1000, "-1,000"}, {-1234567, "-1,234,567"}, {12345, "12,345"},
               {100000, "100,000"}, {1234567890, "1,234,567,890"},
               {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(commas(c.in), c.want) << c.in;
}

// Parse and Execute return an error that is false on success, hence ASSERT_FALSE. Plain output has
// commas while %d prints the bare integer, and a count of zero is false in a template condition.
TEST(CountTest, PrintsWithCommasAndComparesAsItsInteger) {
  tmpl::Set set("t", tmpl::Mode::kText);
  ASSERT_FALSE(set.Parse("t",
                          "{{.N}}|{{if gt .N 999}}big{{end}}|{{if eq .N 1234}}eq{{end}}|"
                          "{{printf \"%d\" .N}}|{{if .Z}}z{{else}}zero{{end}}"));
  tmpl::Map m;
  m["N"] = tmpl::ToValue(count(1234));
  m["Z"] = tmpl::ToValue(count(0));
  std::string out;
  ASSERT_FALSE(set.Execute(out, "t", tmpl::Value(m)));
  EXPECT_EQ(out, "1,234|big|eq|1234|zero");
}

// Both + and %20 decode to a space, which is trimmed before parsing. The first of two page
// parameters wins. The last row overflows 64 bits and so gives 1, not the cap of 1000000.
TEST(PageParamTest, Table) {
  struct {
    const char* q;
    int64_t want;
  } cases[] = {{"", 1},          {"page=abc", 1},     {"page=0", 1},       {"page=-4", 1},
               {"page=+%207+", 7}, {"page=%207%20", 7}, {"page=3&page=9", 3}, {"page=5000000", 1000000},
               {"page=1.5", 1},  {"page=99999999999999999999", 1}};
  for (const auto& c : cases) EXPECT_EQ(pageParam(withQuery(c.q)), c.want) << c.q;
}

TEST(SearchParamTest, TrimsAndCutsOnCharacterBoundaries) {
  EXPECT_EQ(searchParam(withQuery("q=+%20ada%20+")), "ada");
  std::string exact(200, 'a');
  EXPECT_EQ(searchParam(withQuery("q=" + exact)), exact);
  // 199 ASCII bytes, then a two-byte character across the cut, then more.
  std::string q = std::string(199, 'b') + "%C3%A9" + std::string(99, 'c');
  // The escape decodes to two bytes, numbers 200 and 201. The cut keeps only the first of them,
  // which is no character by itself, so 199 bytes are left.
  EXPECT_EQ(searchParam(withQuery("q=" + q)), std::string(199, 'b'));
  // A character that ends exactly at byte 200 stays.
  std::string q2 = std::string(198, 'b') + "%C3%A9" + std::string(50, 'c');
  // Here the two bytes are numbers 199 and 200, so the character is whole and only the text after
  // it goes.
  EXPECT_EQ(searchParam(withQuery("q=" + q2)), std::string(198, 'b') + "\xC3\xA9");
}

// F stands for the fallback. The last two rows test the length limit: the prefix has 7 bytes, so
// 2041 more make exactly 2048, which is accepted, and 2042 make 2049, which is not.
TEST(SafeAdminNextTest, Table) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"/admin", "/admin"},
      {"/admin/users/3", "/admin/users/3"},
      {"/admin/users?q=x&page=2", "/admin/users?q=x&page=2"},
      {"/admin?x=1", "/admin?x=1"},
      {"  /admin/plans \t", "/admin/plans"},
      {"/", "F"},
      {"", "F"},
      {"/dashboard", "F"},
      {"/administrator", "F"},
      {"/adminx/users", "F"},
      {"//evil.example/admin", "F"},
      {"/\\evil.example/admin", "F"},
      {"https://evil.example/admin", "F"},
      {"admin/users", "F"},
      {"/admin/\nx", "F"},
      {"/admin/\x7fx", "F"},
      {"/admin/" + std::string(2041, 'a'), "/admin/" + std::string(2041, 'a')},
      {"/admin/" + std::string(2042, 'a'), "F"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeAdminNext(c.in, "F"), c.want) << c.in;
}

// The twenty-digit value is made of digits only but does not fit in 64 bits, so it is refused like
// any malformed id.
TEST(PathIDTest, Table) {
  for (auto [v, ok] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"42", true}, {"0", false}, {"-3", false}, {"x", false}, {"", false},
           {"4x", false}, {"99999999999999999999", false}}) {
    http::Request r;
    r.SetPathValue("id", v);
    EXPECT_EQ(pathID(r, "id").has_value(), ok) << v;
  }
}

// An empty list still counts as one page, but its range reads 0 to 0 and not 1 to 0.
TEST(NewPagerTest, EmptyList) {
  pager p = newPager("/admin/audit", {}, 1, 50, 0, 0, "entries");
  EXPECT_EQ(p.Pages, 1);
  EXPECT_EQ(p.From.v, 0);
  EXPECT_EQ(p.To.v, 0);
  EXPECT_EQ(p.PrevURL, "");
  EXPECT_EQ(p.NextURL, "");
}

// Page 3 at 50 a page skips 100 rows, so the range starts at 101; the 20 rows on the page end it
// at 120. The total of 120 needs three pages, so there is no next link.
TEST(NewPagerTest, LastPageOfThree) {
  pager p = newPager("/admin/users", {}, 3, 50, 120, 20, "users");
  EXPECT_EQ(p.Pages, 3);
  EXPECT_EQ(p.From.v, 101);
  EXPECT_EQ(p.To.v, 120);
  EXPECT_EQ(p.PrevURL, "/admin/users?page=2");
  EXPECT_EQ(p.NextURL, "");
}

// Links drop empty parameters and the old page number, sort the rest by name and encode them
// again. Going back from page 2 leads to page 1, which is written without a page parameter; with
// no other parameter, the question mark goes too.
TEST(NewPagerTest, KeepsOtherParametersSortedAndDropsPageOne) {
  http::QueryValues q;
  q.Add("q", "a b&c");
  q.Add("kind", "custom");
  q.Add("empty", "");
  q.Add("page", "2");
  pager p = newPager("/admin/domains", q, 2, 50, 120, 50, "domains");
  EXPECT_EQ(p.PrevURL, "/admin/domains?kind=custom&q=a+b%26c");
  EXPECT_EQ(p.NextURL, "/admin/domains?kind=custom&page=3&q=a+b%26c");
  pager bare = newPager("/admin/audit", {}, 2, 50, 120, 50, "entries");
  EXPECT_EQ(bare.PrevURL, "/admin/audit");
  // A page past the end links back to the last page.
  pager past = newPager("/admin/audit", {}, 9, 50, 120, 0, "entries");
  // 120 entries at 50 a page make three pages, so from page 9 the link goes to page 3 and not to
  // an empty page 8.
  EXPECT_EQ(past.PrevURL, "/admin/audit?page=3");
  EXPECT_EQ(past.NextURL, "");
}

// Page 1 is left out of the query, so the first page has a single address.
TEST(PageQueryTest, EncodesNonEmptyValuesAndThePage) {
  http::QueryValues q;
  q.Add("kind", "custom");
  EXPECT_EQ(pageQuery(q, 1), "kind=custom");
  EXPECT_EQ(pageQuery(q, 2), "kind=custom&page=2");
  EXPECT_EQ(pageQuery({}, 1), "");
}

// The limit counts bytes of the text after runs of white space have shrunk to one space; the
// ellipsis comes on top of it. Text of exactly the limit is returned without one.
TEST(ClipTextTest, Table) {
  EXPECT_EQ(clipText("  a \n\t b  ", 200), "a b");
  std::string line(300, 'x');
  EXPECT_EQ(clipText(line, 200), std::string(200, 'x') + "…");
  EXPECT_EQ(clipText(std::string(200, 'y'), 200), std::string(200, 'y'));
  // "é" is two bytes: a cut after its first byte drops it.
  std::string s = std::string(199, 'z') + "\xC3\xA9" + "tail";
  EXPECT_EQ(clipText(s, 200), std::string(199, 'z') + "…");
  // One byte more makes room for the whole character: 199 + 2 = 201.
  EXPECT_EQ(clipText(s, 201), std::string(199, 'z') + "\xC3\xA9" + "…");
  // A three-byte character cut after two of its bytes.
  std::string euro = std::string(198, 'e') + "\xE2\x82\xAC" + "rest";
  // 198 + 3 = 201 bytes would be needed, so both leftover bytes of the character are dropped.
  EXPECT_EQ(clipText(euro, 200), std::string(198, 'e') + "…");
  EXPECT_EQ(clipText("", 5), "");
}

// Negative values stay in plain bytes whatever their size. The unit is chosen before rounding:
// 1048575 is still below one MiB, so it prints as 1024.0 KiB. PiB is the largest unit, so bigger
// values keep growing in it, up to 8192.0 for INT64_MAX.
TEST(FormatBytesTest, Table) {
  struct {
    int64_t in;
    const char* want;
  } cases[] = {{0, "0 B"},
               {-5, "-5 B"},
               {-5000, "-5000 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"},
               {int64_t{5} << 30, "5.0 GiB"},
               {int64_t{3} << 40, "3.0 TiB"},
               {int64_t{1} << 50, "1.0 PiB"},
               {int64_t{2048} << 50, "2048.0 PiB"},
               {INT64_MAX, "8192.0 PiB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.in), c.want) << c.in;
}

// An unset time reads as soon, not as a date long past. An expiry equal to now already counts as
// expired, as the last row shows.
TEST(ExpiryTextTest, Table) {
  Time now = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(expiryText(Time{}, now), "soon");
  EXPECT_EQ(expiryText(Time::FromUnix(1767225600 + 20 * 86400), now), "on Jan 21, 2026");
  EXPECT_EQ(expiryText(Time::FromUnix(1767225600 - 86400), now), "on Dec 31, 2025 (expired)");
  EXPECT_EQ(expiryText(now, now), "on Jan 1, 2026 (expired)");
}

// Has one domain, so that the warning about a missing tunnel domain appears only in the case that
// clears the list.
service::ServerView serverView(std::string status) {
  service::ServerView v;
  v.Server.ID = "srv_edge1";
  v.Server.Name = "edge-1";
  v.Server.Role = "edge";
  v.Status = std::move(status);
  v.Domains.push_back({"tdom_1", "t.example"});
  return v;
}

// The order is fixed: first the warning from the server's state, then its reported warnings, then
// the clock.
TEST(ServerCardTest, WarningsInOrder) {
  auto off = serverView("offline");
  off.LastSeenAt = Time::FromUnix(1767229500);  // 2026-01-01 01:05 UTC
  // White space in a reported message is collapsed; the next one has no message, so its code is
  // shown instead.
  off.Warnings.push_back({"addr", "  public address  changed ", Time{}});
  off.Warnings.push_back({"code_only", "", Time{}});
  // 65400 ms is 65.4 seconds, shown rounded to whole seconds as 1m5s.
  off.Runtime.ClockOffset = std::chrono::milliseconds(65400);
  serverCard c = newServerCard(off);
  ASSERT_EQ(c.Warnings.size(), 4u);
  EXPECT_EQ(c.Warnings[0], "Offline since Jan 1 01:05 UTC; its domains are not served.");
  EXPECT_EQ(c.Warnings[1], "public address changed");
  EXPECT_EQ(c.Warnings[2], "code_only");
  EXPECT_EQ(c.Warnings[3], "Clock off by 1m5s: check NTP on the server.");
  EXPECT_EQ(c.Tone, "red");

  auto online = serverView("online");
  online.Domains.clear();
  // The offset keeps its sign and rounds to the nearest second: -11.6 becomes -12. Cutting off the
  // fraction would show -11.
  online.Runtime.ClockOffset = -std::chrono::milliseconds(11600);
  c = newServerCard(online);
  ASSERT_EQ(c.Warnings.size(), 2u);
  EXPECT_EQ(c.Warnings[0], "No tunnel domain is assigned, so it serves no tunnels.");
  EXPECT_EQ(c.Warnings[1], "Clock off by -12s: check NTP on the server.");

  // An offset of exactly 10 seconds is still accepted; 11 seconds warns, in either direction.
  auto exact = serverView("online");
  exact.Runtime.ClockOffset = std::chrono::seconds(10);
  EXPECT_TRUE(newServerCard(exact).Warnings.empty());
  exact.Runtime.ClockOffset = -std::chrono::seconds(11);
  EXPECT_EQ(newServerCard(exact).Warnings.size(), 1u);

  auto failed = serverView("failed");
  failed.LatestJob = store::ServerJob{};
  // Longer than the 160 bytes the card shows, so the text is cut and gets an ellipsis; without an
  // error text, a general sentence takes its place.
  failed.LatestJob->Error = std::string(300, 'e');
  c = newServerCard(failed);
  ASSERT_EQ(c.Warnings.size(), 1u);
  EXPECT_EQ(c.Warnings[0], "Installation failed: " + std::string(160, 'e') + "…");
  failed.LatestJob->Error.clear();
  EXPECT_EQ(newServerCard(failed).Warnings[0],
            "The installation did not finish; run Reinstall in the Quorvane admin panel.");
  EXPECT_EQ(newServerCard(serverView("draining")).Tone, "yellow");
  EXPECT_EQ(newServerCard(serverView("disabled")).Tone, "gray");
}

// A healthy domain to start from: it is enabled, served by the server it is assigned to, and its
// certificate is active. The cases below change only what they test.
service::TunnelDomainView domainView() {
  service::TunnelDomainView v;
  v.TunnelDomain.ID = "tdom_1";
  v.TunnelDomain.Domain = "t.example";
  v.TunnelDomain.ServerID = "srv_edge1";
  v.TunnelDomain.Enabled = true;
  v.TunnelDomain.DNSProvider = "cloudflare";
  v.ServingServerID = "srv_edge1";
  v.Status = "active";
  v.Certificate.Status = "active";
  return v;
}

TEST(DomainCardTest, CertificateAndDNSWarnings) {
  Time now = Time::FromUnix(1767225600);
  std::map<std::string, std::string> names{{"srv_edge1", "edge-1"}, {"srv_main", "main box"}};
  auto v = domainView();
  // 20 days ahead is near enough to warn and 22 days is not, so the limit lies between the two.
  v.Certificate.ExpiresAt = now + std::chrono::hours(24 * 20);
  domainCard c = newDomainCard(v, names, now);
  EXPECT_EQ(c.Server, "edge-1");
  ASSERT_EQ(c.Warnings.size(), 1u);
  EXPECT_EQ(c.Warnings[0], "The certificate expires on Jan 21, 2026.");
  v.Certificate.ExpiresAt = now + std::chrono::hours(24 * 22);
  EXPECT_TRUE(newDomainCard(v, names, now).Warnings.empty());
  // The expiring status warns by itself, even though the date is still 22 days off.
  v.Certificate.Status = "expiring";
  EXPECT_EQ(newDomainCard(v, names, now).Warnings.size(), 1u);
  v.Certificate.Status = "active";
  v.Certificate.ExpiresAt = now - std::chrono::hours(24);
  EXPECT_EQ(newDomainCard(v, names, now).Warnings[0],
            "The certificate expires on Dec 31, 2025 (expired).");

  auto moving = domainView();
  // Differs from the assigned server, which is what makes the card treat the domain as moving. The
  // names in the warning come from the map, not from the ids.
  moving.ServingServerID = "srv_main";
  // One record is ok and one is wrong, hence 1 of 2 in the warning.
  moving.DNSRecords = {{"A", "t.example", "1.2.3.4", "ok"}, {"A", "*.t.example", "1", "wrong"}};
  moving.TunnelDomain.DNSError = "lookup\n\n  failed";
  c = newDomainCard(moving, names, now);
  EXPECT_TRUE(c.ServingElsewhere);
  EXPECT_EQ(c.ServingServerName, "main box");
  ASSERT_EQ(c.Warnings.size(), 3u);
  EXPECT_EQ(c.Warnings[0], "Moving to edge-1; main box serves it until DNS points at the new server.");
  EXPECT_EQ(c.Warnings[1], "DNS: 1 of 2 records are missing or wrong.");
  EXPECT_EQ(c.Warnings[2], "DNS: lookup failed");
  // A started move waiting for DNS says for how long and what DNS answers.
  moving.Move = service::TunnelDomainMove{};
  moving.Move->State = "waiting_for_dns";
  // 125 seconds print as 2m5s. The waiting text comes right after the moving warning, ahead of the
  // two about DNS, so the count rises from three to four.
  moving.Move->WaitingSeconds = 125;
  moving.Move->Message = "Waiting for DNS to point at edge-1: A t.example answers 1.2.3.5 instead "
                         "of 1.2.3.4. main box serves the domain until then.";
  c = newDomainCard(moving, names, now);
  ASSERT_EQ(c.Warnings.size(), 4u);
  EXPECT_EQ(c.Warnings[1], "Waiting 2m5s: " + moving.Move->Message);

  // The configured base domain on the control server shows no DNS count.
  auto config = domainView();
  config.TunnelDomain.Origin = "config";
  config.TunnelDomain.ServerID = "srv_main";
  config.ServingServerID = "srv_main";
  // A missing record would otherwise count as a DNS warning; here it must produce none.
  config.DNSRecords = {{"A", "t.example", "1", "missing"}};
  c = newDomainCard(config, names, now);
  EXPECT_TRUE(c.Config);
  EXPECT_FALSE(c.ShowDNS);
  EXPECT_TRUE(c.Warnings.empty());

  // Two separate conditions add a warning each: the domain is disabled, and its manual DNS comes
  // with no certificate.
  auto manual = domainView();
  manual.TunnelDomain.DNSProvider = "manual";
  manual.TunnelDomain.Enabled = false;
  manual.Status = "pending_dns";
  manual.Certificate.Status = "none";
  c = newDomainCard(manual, names, now);
  ASSERT_EQ(c.Warnings.size(), 2u);
  EXPECT_EQ(c.Warnings[0], "Disabled: no new tunnels or reservations on this domain.");
  EXPECT_EQ(c.Warnings[1],
            "Manual DNS: upload a wildcard certificate or switch the domain to Cloudflare.");
  EXPECT_EQ(c.Tone, "yellow");
}

TEST(AuditToneTest, Table) {
  EXPECT_EQ(auditTone("plan.create"), "green");
  EXPECT_EQ(auditTone("token.revoke"), "red");
  EXPECT_EQ(auditTone("user.reset_password"), "yellow");
  EXPECT_EQ(auditTone("plan.update"), "gray");
}

// The two times are one second apart, on either side of midnight UTC at the new year. A label made
// from local time would get one of them wrong in a zone away from UTC.
TEST(MonthLabelTest, FollowsTheUTCDate) {
  EXPECT_EQ(monthLabel(Time::FromUnix(1767225599)), "December 2025");  // 23:59:59 UTC
  EXPECT_EQ(monthLabel(Time::FromUnix(1767225600)), "January 2026");
}

}  // namespace
}  // namespace qv::admin
