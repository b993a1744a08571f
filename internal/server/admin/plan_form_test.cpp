// The plan form's parsing and display round trips, the revision and the
// slug of a copy.
#include <gtest/gtest.h>

#include "internal/server/admin/internal.h"

namespace qv::admin {
namespace {

// Pins down the exact numbers and messages of the plan form, then the revision, copy slug and sort
// order helpers behind the plan pages. The parser tests go through expectValue and expectError,
// which compare a result's value or its message and print the input on failure. The form tests
// start from goodForm and either parse it whole, including a trip back through valuesFromPlan, or
// replace one field and look at that field's error. The revision tests change samplePlan one field
// at a time. Message texts are compared word for word, so rewording one in the code breaks a test
// here.
const std::string kUnl = "unlimited";
// The message parseDecimal gives for text of the wrong shape when zero means unlimited.
const std::string kDot =
    "Enter a number such as 50 or 2.5, using a dot for decimals (0 = unlimited).";

// The assertion leaves only this helper, not the calling test, so later cases still run; it also
// keeps *r from being read on an error.
template <class T>
void expectValue(const Result<T>& r, T want, const std::string& in) {
  ASSERT_TRUE(r.ok()) << in << ": " << r.error().Message();
  EXPECT_EQ(*r, want) << in;
}
// The assertion comes first because the message is meaningful only for a failed result.
template <class T>
void expectError(const Result<T>& r, const std::string& want, const std::string& in) {
  ASSERT_FALSE(r.ok()) << in;
  EXPECT_EQ(r.error().Message(), want) << in;
}

TEST(PlanFormTest, ParseGB) {
  // 2.5 * 1073741824 is 2684354560, which shows that GB is binary here.
  expectValue<int64_t>(parseGB("2.5"), 2684354560, "2.5");
  expectValue<int64_t>(parseGB(".5"), 536870912, ".5");
  expectValue<int64_t>(parseGB("1"), 1073741824, "1");
  expectValue<int64_t>(parseGB("0"), 0, "0");
  // The product is about 1.07 bytes and rounds to 1, the smallest amount that can be stored.
  expectValue<int64_t>(parseGB("0.000000001"), 1, "0.000000001");
  // The maximum itself is accepted; 1000000001 below is the first whole number refused.
  expectValue<int64_t>(parseGB("1000000000"), 1073741824000000000, "1e9");
  expectError(parseGB("2."), kDot, "2.");
  expectError(parseGB("1,5"), kDot, "1,5");
  expectError(parseGB("1e3"), kDot, "1e3");
  // Stopped by the 32-character limit before conversion, hence the format message and not "too
  // large".
  expectError(parseGB(std::string(33, '1')), kDot, "33 digits");
  expectError(parseGB("0.0000000001"), "That is less than one byte; enter 0 for unlimited.",
              "tiny");
  expectError(parseGB("1000000001"), "That is too large; the maximum is 1,000,000,000.", "big");
  expectError(parseGB(""), "Enter a number (0 = unlimited).", "empty");
  expectError(parseGB("-1"), "Must be 0 or more (0 = unlimited).", "-1");
}

TEST(PlanFormTest, FormatGBRoundTrips) {
  // Zero and negative counts are displayed as "0", so only the positive rows are parsed back.
  // 1000000000 bytes need all nine decimals before the text reads back exactly.
  struct {
    int64_t bytes;
    const char* want;
  } cases[] = {{0, "0"},
               {-5, "0"},
               {1000000000, "0.931322575"},
               {53687091200, "50"},
               {1, "0.000000001"},
               {1073741824, "1"},
               {2684354560, "2.5"},
               {1073741824000000000, "1000000000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(formatGB(c.bytes), c.want) << c.bytes;
    if (c.bytes > 0) expectValue<int64_t>(parseGB(formatGB(c.bytes)), c.bytes, c.want);
  }
  // Every byte count of a spread saves back to itself.
  for (int64_t b : {int64_t{3}, int64_t{999999937}, int64_t{123456789012}, int64_t{7} << 40}) {
    // Checks the trip without fixing the text. 3 bytes, for instance, show as 0.000000003, which
    // reads back as about 3.22 and rounds to 3.
    expectValue<int64_t>(parseGB(formatGB(b)), b, std::to_string(b));
  }
}

TEST(PlanFormTest, ParseAndFormatMbit) {
  expectValue<int64_t>(parseMbit("1"), 125000, "1");
  expectValue<int64_t>(parseMbit("8"), 1000000, "8");
  // 0.001 Mbit is 1000 bits, or 125 bytes. The tiny case below is a single bit, 0.125 byte, and
  // would round to the 0 that means unlimited.
  expectValue<int64_t>(parseMbit("0.001"), 125, "0.001");
  expectError(parseMbit("0.000001"),
              "That is less than one byte per second; enter 0 for unlimited.", "tiny");
  EXPECT_EQ(formatMbit(0), "0");
  // 10485760 * 8 is 83886080 bits, giving 83 whole and the remainder 886080, whose trailing zero
  // is dropped.
  EXPECT_EQ(formatMbit(10485760), "83.88608");
  EXPECT_EQ(formatMbit(12345), "0.09876");
  EXPECT_EQ(formatMbit(125000), "1");
  // Takes the double branch, since 2^61 * 8 overflows int64. The exact value ends in .551616;
  // doubles of this size are 1/256 apart, so .550781 is printed.
  EXPECT_EQ(formatMbit(int64_t{1} << 61), "18446744073709.550781");
  // These rates stay in the integer branch, where the text is exact and must read back unchanged.
  for (int64_t r : {int64_t{125}, int64_t{12345}, int64_t{10485760}, int64_t{1000000}}) {
    expectValue<int64_t>(parseMbit(formatMbit(r)), r, std::to_string(r));
  }
}

TEST(PlanFormTest, Prices) {
  expectValue<int64_t>(parsePrice("8"), 800, "8");
  expectValue<int64_t>(parsePrice("8.5"), 850, "8.5");
  expectValue<int64_t>(parsePrice("8.05"), 805, "8.05");
  // The limit applies to the whole units, so the 99 cents on top of it are allowed.
  expectValue<int64_t>(parsePrice("100000000.99"), 10000000099, "max");
  const std::string shape =
      "Enter a price such as 8 or 8.00, with at most 2 decimals and no currency symbol.";
  expectError(parsePrice("8.005"), shape, "8.005");
  expectError(parsePrice("$8"), shape, "$8");
  expectError(parsePrice("100000001"), "That price is too large.", "big");
  expectError(parsePrice("-1"), "The price must be 0 or more.", "-1");
  expectError(parsePrice(""), "Enter a price (0 = free).", "empty");
  EXPECT_EQ(formatPrice(805), "8.05");
  EXPECT_EQ(formatPrice(5), "0.05");
  // A negative amount is clamped to zero rather than printed with a sign.
  EXPECT_EQ(formatPrice(-3), "0.00");
  EXPECT_EQ(formatPrice(10000000099), "100000000.99");
  expectValue<int64_t>(parsePrice(formatPrice(10000000099)), 10000000099, "round trip");
}

TEST(PlanFormTest, CountsAndSortOrder) {
  expectValue<int64_t>(parseCount("1000000000", "none"), 1000000000, "max");
  expectError(parseCount("1000000001", "none"),
              "That is too large; the maximum is 1,000,000,000.", "big");
  // Eleven digits fail the pattern, so this gets the format message while the ten digits of
  // 1000000001 get the size message.
  expectError(parseCount("12345678901", "none"),
              "Enter a whole number without decimals (0 = none).", "11 digits");
  // The sign is refused before the value is looked at, even though it would be zero.
  expectError(parseCount("-0", "none"), "Must be 0 or more (0 = none).", "-0");
  expectError(parseCount("3.0", "none"), "Enter a whole number without decimals (0 = none).",
              "3.0");
  expectError(parseCount("", "no tunnels"), "Enter a whole number (0 = no tunnels).", "empty");
  expectValue<int>(parseSortOrder(""), 0, "empty");
  expectValue<int>(parseSortOrder("-1000000"), -1000000, "min");
  // Seven digits pass the pattern, so it is the range check that answers; "+5" and "10.5" fail the
  // pattern itself.
  expectError(parseSortOrder("1000001"), "Use a number between -1,000,000 and 1,000,000.", "big");
  expectError(parseSortOrder("+5"), "Enter a whole number, e.g. 10.", "+5");
  expectError(parseSortOrder("10.5"), "Enter a whole number, e.g. 10.", "10.5");
}

// A form without errors whose texts still need normalising: spaces around the name, capitals in
// the slug, CRLF line ends and a lower-case currency. is_default is left out, as a browser does
// for a cleared checkbox.
http::QueryValues goodForm() {
  http::QueryValues f;
  for (auto [k, v] : std::vector<std::pair<const char*, const char*>>{
           {"name", " Pro "},
           {"slug", "Pro-Plan"},
           {"description", "Line one\r\nLine two\r\n"},
           {"price", "8.5"},
           {"currency", "eur"},
           {"sort_order", "20"},
           {"max_tunnels", "5"},
           {"max_tcp_tunnels", "2"},
           {"max_reserved_subdomains", "3"},
           {"max_reserved_tcp_ports", "1"},
           {"max_custom_domains", "0"},
           {"bandwidth_gb", "2.5"},
           {"rate_mbit", "8"},
           {"requests_per_minute", "600"},
           {"max_conns_per_tunnel", "0"},
           {"is_public", "on"},
           {"show_interstitial", "TRUE"}}) {
    f.Add(k, v);
  }
  return f;
}

TEST(PlanFormTest, ParsePlanFormNormalisesAndConverts) {
  parsedPlanForm p = parsePlanForm(goodForm());
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(p.values.Name, "Pro");
  EXPECT_EQ(p.values.Slug, "pro-plan");
  // The inner CRLF became a single LF, and the trailing line break was trimmed.
  EXPECT_EQ(p.plan.Description, "Line one\nLine two");
  EXPECT_EQ(p.plan.Currency, "EUR");
  EXPECT_EQ(p.plan.PriceCents, 850);
  EXPECT_EQ(p.plan.SortOrder, 20);
  EXPECT_EQ(p.plan.MaxTunnels, 5);
  EXPECT_EQ(p.plan.BandwidthMonthlyBytes, 2684354560);
  EXPECT_EQ(p.plan.BandwidthRateBps, 1000000);
  EXPECT_TRUE(p.plan.IsPublic);
  EXPECT_TRUE(p.plan.ShowInterstitial);
  EXPECT_FALSE(p.plan.IsDefault);
  // The plan's texts come back from valuesFromPlan as they were normalised.
  planValues back = valuesFromPlan(p.plan);
  // The price comes back with two decimals though "8.5" was posted; both are 850 cents.
  EXPECT_EQ(back.Price, "8.50");
  EXPECT_EQ(back.BandwidthGB, "2.5");
  EXPECT_EQ(back.RateMbit, "8");
  // Posts the displayed texts again and expects an equal plan, so opening and saving a form
  // without edits changes no field. The ticked boxes are sent as "1" because the values hold them
  // as booleans, and is_default stays out because it is false.
  EXPECT_EQ(parsePlanForm([&] {
              http::QueryValues f;
              f.Add("name", back.Name);
              f.Add("slug", back.Slug);
              f.Add("description", back.Description);
              f.Add("price", back.Price);
              f.Add("currency", back.Currency);
              f.Add("sort_order", back.SortOrder);
              f.Add("max_tunnels", back.MaxTunnels);
              f.Add("max_tcp_tunnels", back.MaxTCPTunnels);
              f.Add("max_reserved_subdomains", back.MaxReservedSubdomains);
              f.Add("max_reserved_tcp_ports", back.MaxReservedTCPPorts);
              f.Add("max_custom_domains", back.MaxCustomDomains);
              f.Add("bandwidth_gb", back.BandwidthGB);
              f.Add("rate_mbit", back.RateMbit);
              f.Add("requests_per_minute", back.RequestsPerMinute);
              f.Add("max_conns_per_tunnel", back.MaxConnsPerTunnel);
              f.Add("is_public", "1");
              f.Add("show_interstitial", "1");
              return f;
            }())
                .plan,
            p.plan);
}

TEST(PlanFormTest, FieldErrors) {
  // Parses a copy of the good form with one field replaced, so an error can come only from that
  // field. The key must exist in goodForm, or nothing is replaced.
  auto with = [](const char* key, std::string value) {
    http::QueryValues f;
    http::QueryValues base = goodForm();
    for (const auto& [k, v] : base.pairs()) f.Add(k, k == key ? value : v);
    return parsePlanForm(f);
  };
  // 64 characters are the last accepted length and 65 the first refused.
  EXPECT_TRUE(with("name", std::string(64, 'n')).errors.empty());
  EXPECT_EQ(with("name", std::string(65, 'n')).errors["name"], "Use at most 64 characters.");
  EXPECT_EQ(with("name", "a\tb").errors["name"],
            "Use letters, digits, spaces and punctuation only.");
  // Trimming runs before the check, so a name of spaces counts as empty.
  EXPECT_EQ(with("name", "  ").errors["name"], "Enter a name, e.g. Pro.");
  EXPECT_EQ(with("description", std::string(1001, 'd')).errors["description"],
            "Use at most 1,000 characters.");
  // In turn too short, starting with a hyphen, and one character over the limit of 32.
  for (std::string bad : std::vector<std::string>{"p", "-pro", std::string(33, 'a')}) {
    EXPECT_EQ(with("slug", bad).errors["slug"],
              "Use 2–32 lowercase letters, digits and hyphens, starting with a letter or digit.")
        << bad;
  }
  // A blank currency is replaced before validation, so it shows up in the values rather than as an
  // error.
  EXPECT_EQ(with("currency", "").values.Currency, "USD");
  for (std::string bad : {"EURO", "E1R"}) {
    EXPECT_EQ(with("currency", bad).errors["currency"],
              "Use a 3-letter currency code such as USD or INR.");
  }
  auto bad_count = with("max_tcp_tunnels", "x");
  EXPECT_EQ(bad_count.errors["max_tcp_tunnels"],
            "Enter a whole number without decimals (0 = TCP not allowed).");
  // A failed field leaves the plan's default in place, while the typed "x" stays in the values for
  // showing the form again.
  EXPECT_EQ(bad_count.plan.MaxTCPTunnels, 0);
  EXPECT_EQ(bad_count.values.MaxTCPTunnels, "x");
  for (std::string on : {"on", "yes", "TRUE", "1"}) EXPECT_TRUE(checked(on)) << on;
  for (std::string off : {"off", "0", ""}) EXPECT_FALSE(checked(off)) << off;
}

// The description holds quotes and bars, the characters that could confuse the joined text
// planRevision hashes.
store::Plan samplePlan() {
  store::Plan p;
  p.ID = 3;
  p.Slug = "pro";
  p.Name = "Pro";
  p.Description = "With \"quotes\" and |bars|";
  p.PriceCents = 800;
  p.Currency = "USD";
  p.MaxTunnels = 5;
  p.BandwidthMonthlyBytes = 1 << 30;
  p.UpdatedAt = Time::FromUnix(1767225600);
  return p;
}

TEST(PlanRevisionTest, ChangesWithEveryFieldAndTheSecond) {
  store::Plan p = samplePlan();
  std::string rev = planRevision(p);
  EXPECT_EQ(rev.size(), 32u);
  EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos);
  // An equal plan built afresh gives the same revision, so it depends on content alone.
  EXPECT_EQ(planRevision(samplePlan()), rev);
  store::Plan later = p;
  later.UpdatedAt = Time::FromUnix(1767225601);
  EXPECT_NE(planRevision(later), rev);
  store::Plan sub_second = p;
  // planRevision hashes whole seconds, so a difference below a second does not count.
  sub_second.UpdatedAt = Time::FromUnix(1767225600, 999);
  EXPECT_EQ(planRevision(sub_second), rev);
  store::Plan created = p;
  // The creation time is not part of the hashed text.
  created.CreatedAt = Time::FromUnix(5);
  EXPECT_EQ(planRevision(created), rev);
  // Quoting keeps the string fields apart.
  store::Plan a = p, b = p;
  // Without quoting, both plans would join to x|y|z and share a revision.
  a.Name = "x|y";
  a.Description = "z";
  b.Name = "x";
  b.Description = "y|z";
  EXPECT_NE(planRevision(a), planRevision(b));
  // Each change starts from a fresh copy of the sample, so one field alone must be enough to alter
  // the revision.
  for (auto change : std::vector<std::function<void(store::Plan&)>>{
           [](store::Plan& q) { q.MaxConnsPerTunnel = 1; },
           [](store::Plan& q) { q.ShowInterstitial = true; },
           [](store::Plan& q) { q.IsDefault = true; },
           [](store::Plan& q) { q.SortOrder = 7; },
           [](store::Plan& q) { q.Currency = "EUR"; }}) {
    store::Plan q = p;
    change(q);
    EXPECT_NE(planRevision(q), rev);
  }
}

TEST(CopySlugTest, Table) {
  // Only the slugs matter to copySlug, so the other fields keep their defaults.
  auto plans = [](std::vector<std::string> slugs) {
    std::vector<store::Plan> out;
    for (auto& s : slugs) {
      store::Plan p;
      p.Slug = s;
      out.push_back(p);
    }
    return out;
  };
  EXPECT_EQ(copySlug("pro", plans({"pro"})), "pro-copy");
  EXPECT_EQ(copySlug("pro", plans({"pro", "pro-copy"})), "pro-copy-2");
  EXPECT_EQ(copySlug("pro", plans({"pro", "pro-copy", "pro-copy-2"})), "pro-copy-3");
  std::string s30(30, 'a');
  // 30 characters plus the 5 of "-copy" exceed 32, so the base is cut to 27 and the result fills
  // the limit exactly.
  EXPECT_EQ(copySlug(s30, plans({s30})), std::string(27, 'a') + "-copy");
  std::string hy = std::string(26, 'a') + "-" + std::string(3, 'z');  // cut leaves a hyphen
  EXPECT_EQ(copySlug(hy, plans({hy})).size(), 31u);
  // Cutting to 27 ends on the hyphen, which is dropped so that the result has no double hyphen;
  // hence 31 characters rather than 32.
  EXPECT_EQ(copySlug(hy, plans({hy})), std::string(26, 'a') + "-copy");
  std::vector<std::string> all = {"pro", "pro-copy"};
  // Occupies the whole range copySlug tries, "-copy" and the numbers 2 to 999, so it gives up with
  // an empty string.
  for (int i = 2; i <= 999; ++i) all.push_back("pro-copy-" + std::to_string(i));
  EXPECT_EQ(copySlug("pro", plans(all)), "");
}

TEST(NextSortOrderTest, Table) {
  auto plans = [](std::vector<int> orders) {
    std::vector<store::Plan> out;
    for (int o : orders) {
      store::Plan p;
      p.SortOrder = o;
      out.push_back(p);
    }
    return out;
  };
  EXPECT_EQ(nextSortOrder(plans({10, 20, 30})), 40);
  // The 0 moves the candidate to 10, and the 5 is below that and leaves it alone.
  EXPECT_EQ(nextSortOrder(plans({0, 5})), 10);
  EXPECT_EQ(nextSortOrder(plans({})), 0);
  // Negative orders never reach the starting candidate 0, so the result stays 0.
  EXPECT_EQ(nextSortOrder(plans({-20, -10})), 0);
}

}  // namespace
}  // namespace qv::admin
