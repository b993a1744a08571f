// The plan form: posted texts to a Plan with one message per wrong field,
// and a stored Plan back to the texts of the fields. Administrators type
// major currency units, GB of 2^30 bytes and Mbit/s; the store keeps cents,
// bytes and bytes per second.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/server/admin/internal.h"

namespace qv::admin {

namespace {

// Turns the plan form's posted texts into a typed plan and turns a stored plan back into field
// texts. parsePlanForm normalises each text, hands it to a parser that returns either a number or
// a message, and collects the messages under the field names. valuesFromPlan goes the other way
// through the format functions, which aim at text the parsers read back to the same stored number.
// The patterns check the shape of a text before any conversion runs, so number parsing sees plain
// digits with at most a sign or a point. A plan from parsePlanForm is usable only when its error
// map is empty, since a field that fails keeps its default there.
const RE2& slugPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{1,31}$");
  return re;
}
// Needs a digit after a point, so "2." fails while ".5" passes. Exponents and commas fail too.
const RE2& decimalPattern() {
  static const RE2 re(R"(^(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+)$)");
  return re;
}
// Captures the whole units and the optional decimals separately, so parsePrice can work in
// integers and never meets a binary fraction.
const RE2& pricePattern() {
  static const RE2 re(R"(^([0-9]{1,9})(?:\.([0-9]{1,2}))?$)");
  return re;
}
// Ten digits are let through so that 1000000001 gets parseCount's "too large" message instead of
// the one about format.
const RE2& countPattern() {
  static const RE2 re("^[0-9]{1,10}$");
  return re;
}
const RE2& sortOrderPattern() {
  static const RE2 re("^-?[0-9]{1,7}$");
  return re;
}

bool fullMatch(std::string_view t, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), re);
}

constexpr double kGiB = 1073741824.0;

// Counts code points rather than bytes, so a 64-character name with accents is not refused for its
// byte length.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t k = utf8::Decode(s, i, &r);
    // A decode result of 0 counts as one byte and one character, which also keeps the loop moving
    // on malformed input.
    i += k == 0 ? 1 : k;
    ++n;
  }
  return n;
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t k = utf8::Decode(s, i, &r);
    if (k == 0) {
      ++i;
      continue;
    }
    // Covers the C0 controls including tab and line breaks, then DEL and the C1 range 0x80 to
    // 0x9F.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
    i += k;
  }
  return false;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// x in fixed-point notation with p digits after the point.
std::string fixed(double x, int p) {
  // Large enough for the callers here, whose values stay below 10^14 with at most nine requested
  // decimals. to_chars writes no terminator, so the string ends at res.ptr.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, p);
  return std::string(buf, res.ptr);
}

// The shortest fixed-point text that reads back as the same double.
std::string shortestFixed(double x) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// The cast needs a result within int64. parseGB's largest product is 10^9 * 2^30, about 1.07 *
// 10^18, which fits.
int64_t roundHalfAway(double x) { return static_cast<int64_t>(std::round(x)); }

}  // namespace

bool checked(std::string_view v) {
  std::string s = qv::ToLowerASCII(qv::TrimASCIISpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::string trimDecimal(std::string s) {
  // Text without a point returns untouched; otherwise the zero of "50" would be stripped and leave
  // "5".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string leftPad2(int64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// Expects trimmed text. The caller's word for zero goes into the message, as in "(0 = none)". The
// cap of one billion also keeps the result within an int, which countField relies on.
Result<int64_t> parseCount(std::string_view t, std::string_view w) {
  if (t.empty()) return Error::New(fmt::format("Enter a whole number (0 = {}).", w));
  // Tested before the pattern so that a signed number gets its own message; "-0" is refused here
  // as well.
  if (t[0] == '-') return Error::New(fmt::format("Must be 0 or more (0 = {}).", w));
  if (fullMatch(t, countPattern())) {
    int64_t n = 0;
    std::from_chars(t.data(), t.data() + t.size(), n, 10);
    if (n > 1000000000) {
      return Error::New(
          fmt::format("That is too large; the maximum is {}.", commas(1000000000)));
    }
    return n;
  }
  return Error::New(fmt::format("Enter a whole number without decimals (0 = {}).", w));
}

Result<double> parseDecimal(std::string_view t, std::string_view w, double max) {
  if (t.empty()) return Error::New(fmt::format("Enter a number (0 = {}).", w));
  if (t[0] == '-') return Error::New(fmt::format("Must be 0 or more (0 = {}).", w));
  // The length limit comes first, so 33 digits are answered with the format message even though
  // their value is also over the maximum.
  if (t.size() <= 32 && fullMatch(t, decimalPattern())) {
    double x = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), x);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || std::isnan(x) ||
        std::isinf(x)) {
      return Error::New("Enter a valid number.");
    }
    if (x > max) {
      return Error::New(fmt::format("That is too large; the maximum is {}.",
                                    commas(static_cast<int64_t>(max))));
    }
    return x;
  }
  return Error::New(fmt::format(
      "Enter a number such as 50 or 2.5, using a dot for decimals (0 = {}).", w));
}

Result<int64_t> parseGB(std::string_view t) {
  auto x = parseDecimal(t, "unlimited", 1000000000);
  if (!x.ok()) return x.error();
  int64_t bytes = roundHalfAway(*x * kGiB);
  // A small positive entry must not round to 0, because 0 means unlimited. For example
  // 0.0000000001 GB is about 0.107 byte and rounds to 0.
  if (*x > 0 && bytes == 0) return Error::New("That is less than one byte; enter 0 for unlimited.");
  return bytes;
}

Result<int64_t> parseMbit(std::string_view t) {
  auto x = parseDecimal(t, "unlimited", 1000000000);
  if (!x.ok()) return x.error();
  // A megabit is 1,000,000 bits, unlike the binary GB above, and 0.125 turns bits into bytes: 8
  // becomes 1,000,000 bytes per second.
  int64_t bps = roundHalfAway((*x * 1000000) * 0.125);
  if (*x > 0 && !(bps > 0)) {
    return Error::New("That is less than one byte per second; enter 0 for unlimited.");
  }
  return bps;
}

std::string formatGB(int64_t b) {
  if (b <= 0) return "0";
  double x = static_cast<double>(b) / kGiB;
  // Tries ever more decimals until the text parses back to exactly b, so saving an untouched form
  // keeps the byte count. For 2684354560 the first try "2" reads back as 2147483648 and is passed
  // over, then "2.5" matches.
  for (int p = 0; p <= 9; ++p) {
    std::string s = trimDecimal(fixed(x, p));
    auto back = parseGB(s);
    if (back.ok() && *back == b) return s;
  }
  // One step in the ninth decimal is about 1.07 bytes, so nine decimals can miss by a byte; the
  // full double is written then.
  return trimDecimal(shortestFixed(x));
}

std::string formatMbit(int64_t r) {
  if (r <= 0) return "0";
  // Above this bound r * 8 would overflow int64, so the value goes through double and may lose its
  // last digits.
  if (r > (int64_t{1} << 60) - 1) {
    return trimDecimal(fixed(static_cast<double>(r) * 8 / 1000000, 6));
  }
  int64_t bits = r * 8;
  int64_t whole = bits / 1000000;
  int64_t rest = bits % 1000000;
  if (rest == 0) return std::to_string(whole);
  // The padding keeps leading zeros of the fraction: 12345 bytes per second are 98760 bits, the
  // remainder becomes "098760", and the result is "0.09876".
  std::string frac = fmt::format("{:06d}", rest);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(whole) + "." + frac;
}

Result<int64_t> parsePrice(std::string_view t) {
  if (t.empty()) return Error::New("Enter a price (0 = free).");
  if (t[0] == '-') return Error::New("The price must be 0 or more.");
  std::string whole, dec;
  if (!RE2::FullMatch(re2::StringPiece(t.data(), t.size()), pricePattern(), &whole, &dec)) {
    return Error::New(
        "Enter a price such as 8 or 8.00, with at most 2 decimals and no currency symbol.");
  }
  int64_t units = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), units, 10);
  // Limits the whole units only, so 100000000.99 still passes and gives 10000000099 cents.
  if (units > 100000000) return Error::New("That price is too large.");
  while (dec.size() < 2) dec += '0';
  // dec holds exactly two digits by now: "8.5" was padded to "50" and gives 850, and a price
  // without decimals was padded to "00".
  int64_t cents = (dec[0] - '0') * 10 + (dec[1] - '0');
  return units * 100 + cents;
}

std::string formatPrice(int64_t c) {
  if (c < 0) c = 0;
  return std::to_string(c / 100) + "." + leftPad2(c % 100);
}

Result<int> parseSortOrder(std::string_view t) {
  // An empty field is valid and means 0, unlike the counts and the price.
  if (t.empty()) return 0;
  if (fullMatch(t, sortOrderPattern())) {
    int n = 0;
    std::from_chars(t.data(), t.data() + t.size(), n, 10);
    // The pattern admits up to seven digits, which fit an int, so the real range is enforced here.
    if (n >= -1000000 && n <= 1000000) return n;
    return Error::New("Use a number between -1,000,000 and 1,000,000.");
  }
  return Error::New("Enter a whole number, e.g. 10.");
}

// The values are kept even when they are wrong, so the form can be shown again with what was
// typed. Every field is checked in one pass, so one answer carries all the messages.
parsedPlanForm parsePlanForm(const http::QueryValues& f) {
  parsedPlanForm out;
  planValues& v = out.values;
  auto get = [&](std::string_view k) { return std::string(qv::TrimASCIISpace(f.Get(k))); };
  v.Name = get("name");
  v.Slug = qv::ToLowerASCII(get("slug"));
  {
    std::string d(f.Get("description"));
    std::string lf;
    lf.reserve(d.size());
    for (size_t i = 0; i < d.size(); ++i) {
      // Drops the CR of each CRLF pair, so a line break counts as one character towards the limit
      // of 1000. A lone CR stays.
      if (d[i] == '\r' && i + 1 < d.size() && d[i + 1] == '\n') continue;
      lf += d[i];
    }
    v.Description = std::string(qv::TrimASCIISpace(lf));
  }
  v.Price = get("price");
  v.Currency = upperASCII(get("currency"));
  // Filled in before the currency check, so a blank currency is never an error.
  if (v.Currency.empty()) v.Currency = "USD";
  v.SortOrder = get("sort_order");
  v.MaxTunnels = get("max_tunnels");
  v.MaxTCPTunnels = get("max_tcp_tunnels");
  v.MaxReservedSubdomains = get("max_reserved_subdomains");
  v.MaxReservedTCPPorts = get("max_reserved_tcp_ports");
  v.MaxCustomDomains = get("max_custom_domains");
  v.BandwidthGB = get("bandwidth_gb");
  v.RateMbit = get("rate_mbit");
  v.RequestsPerMinute = get("requests_per_minute");
  v.MaxConnsPerTunnel = get("max_conns_per_tunnel");
  v.IsPublic = checked(f.Get("is_public"));
  v.ShowInterstitial = checked(f.Get("show_interstitial"));
  v.IsDefault = checked(f.Get("is_default"));

  store::Plan& p = out.plan;
  p.Name = v.Name;
  p.Slug = v.Slug;
  p.Description = v.Description;
  p.Currency = v.Currency;
  p.IsPublic = v.IsPublic;
  p.ShowInterstitial = v.ShowInterstitial;
  p.IsDefault = v.IsDefault;

  auto& errs = out.errors;
  // The chain leaves one message for the name, with emptiness tested first, then length, then
  // control characters.
  if (v.Name.empty()) {
    errs["name"] = "Enter a name, e.g. Pro.";
  } else if (runeCount(v.Name) > 64) {
    errs["name"] = fmt::format("Use at most {} characters.", 64);
  } else if (hasControl(v.Name)) {
    errs["name"] = "Use letters, digits, spaces and punctuation only.";
  }
  if (runeCount(v.Description) > 1000) {
    errs["description"] = fmt::format("Use at most {} characters.", commas(1000));
  }
  if (!fullMatch(v.Slug, slugPattern())) {
    errs["slug"] = "Use 2–32 lowercase letters, digits and hyphens, starting with a letter or digit.";
  }
  // The size is in bytes and each byte must be A to Z, so a non-ASCII letter cannot pass.
  bool currency_ok = v.Currency.size() == 3;
  for (char c : v.Currency) currency_ok = currency_ok && c >= 'A' && c <= 'Z';
  if (!currency_ok) errs["currency"] = "Use a 3-letter currency code such as USD or INR.";
  if (auto price = parsePrice(v.Price); price.ok()) {
    p.PriceCents = *price;
  } else {
    errs["price"] = price.error().Message();
  }
  if (auto so = parseSortOrder(v.SortOrder); so.ok()) {
    p.SortOrder = *so;
  } else {
    errs["sort_order"] = so.error().Message();
  }
  // On failure the target keeps the plan's default and the message is filed under the field's
  // name. The narrowing cast holds because parseCount stops at 1,000,000,000.
  auto countField = [&](const char* field, const std::string& text, std::string_view word,
                        int& into) {
    if (auto n = parseCount(text, word); n.ok()) {
      into = static_cast<int>(*n);
    } else {
      errs[field] = n.error().Message();
    }
  };
  countField("max_tunnels", v.MaxTunnels, "no tunnels", p.MaxTunnels);
  countField("max_tcp_tunnels", v.MaxTCPTunnels, "TCP not allowed", p.MaxTCPTunnels);
  countField("max_reserved_subdomains", v.MaxReservedSubdomains, "none", p.MaxReservedSubdomains);
  countField("max_reserved_tcp_ports", v.MaxReservedTCPPorts, "none", p.MaxReservedTCPPorts);
  countField("max_custom_domains", v.MaxCustomDomains, "not allowed", p.MaxCustomDomains);
  if (auto gb = parseGB(v.BandwidthGB); gb.ok()) {
    p.BandwidthMonthlyBytes = *gb;
  } else {
    errs["bandwidth_gb"] = gb.error().Message();
  }
  if (auto mb = parseMbit(v.RateMbit); mb.ok()) {
    p.BandwidthRateBps = *mb;
  } else {
    errs["rate_mbit"] = mb.error().Message();
  }
  countField("requests_per_minute", v.RequestsPerMinute, "unlimited", p.RequestsPerMinute);
  countField("max_conns_per_tunnel", v.MaxConnsPerTunnel, "unlimited", p.MaxConnsPerTunnel);
  return out;
}

// Produces the canonical texts, so a price typed as "8.5" comes back as "8.50". Identity and
// timestamps have no text here; the handlers carry them separately.
planValues valuesFromPlan(const store::Plan& p) {
  planValues v;
  v.Name = p.Name;
  v.Slug = p.Slug;
  v.Description = p.Description;
  v.Currency = p.Currency;
  v.Price = formatPrice(p.PriceCents);
  v.SortOrder = std::to_string(p.SortOrder);
  v.MaxTunnels = std::to_string(p.MaxTunnels);
  v.MaxTCPTunnels = std::to_string(p.MaxTCPTunnels);
  v.MaxReservedSubdomains = std::to_string(p.MaxReservedSubdomains);
  v.MaxReservedTCPPorts = std::to_string(p.MaxReservedTCPPorts);
  v.MaxCustomDomains = std::to_string(p.MaxCustomDomains);
  v.BandwidthGB = formatGB(p.BandwidthMonthlyBytes);
  v.RateMbit = formatMbit(p.BandwidthRateBps);
  v.RequestsPerMinute = std::to_string(p.RequestsPerMinute);
  v.MaxConnsPerTunnel = std::to_string(p.MaxConnsPerTunnel);
  v.ShowInterstitial = p.ShowInterstitial;
  v.IsPublic = p.IsPublic;
  v.IsDefault = p.IsDefault;
  return v;
}

}  // namespace qv::admin
