/*
 * Turns a Cookie into the text of a Set-Cookie field and parses a request's Cookie fields back
 * into Cookies. SetCookie goes through String, and CookieValue through ReadCookies. Both
 * directions share validValueByte but treat a bad byte differently: String leaves out that byte,
 * while ReadCookies skips the whole pair.
 */
#include "internal/platform/http/cookie.h"

#include <fmt/format.h>

#include "internal/platform/format/text.h"
#include "internal/platform/http/content.h"

namespace qv::platform::http {

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// An empty name is refused, so a pair such as "=x" is skipped.
bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// cookie-octet of RFC 6265, with space and comma allowed as browsers send them.
bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::string Cookie::String() const {
  std::string out = name;
  out.push_back('=');
  // A value with a space or comma goes in quotes, as clients expect.
  bool quote = value.find_first_of(" ,") != std::string::npos;
  if (quote) out.push_back('"');
  // A quote or semicolon inside the value would end it early, so such bytes are dropped: a;b goes
  // out as ab.
  for (unsigned char c : value) {
    if (validValueByte(c)) out.push_back(static_cast<char>(c));
  }
  if (quote) out.push_back('"');
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (expires) out += "; Expires=" + FormatHTTPTime(*expires);
  // Tests whether max_age is set, not its value, so 0 is still written.
  if (max_age) out += fmt::format("; Max-Age={}", *max_age > 0 ? *max_age : 0);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
    case SameSite::kDefault: break;
  }
  return out;
}

// For example, a=1; b="x y"; =z; c gives a with 1, b with x y, and c with an empty value.
std::vector<Cookie> ReadCookies(const Headers& h, std::string_view name) {
  std::vector<Cookie> out;
  for (std::string_view line : h.Values("Cookie")) {
    while (!line.empty()) {
      std::string_view part;
      if (auto semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        part = line;
        line = {};
      }
      part = qv::TrimOWS(part);
      if (part.empty()) continue;
      std::string_view n = part, v;
      // Splits at the first '=', so t=a=b has the value a=b.
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      if (!validName(n)) continue;
      if (!name.empty() && n != name) continue;
      // The size check keeps a lone quote from counting as both ends. Quotes come off before the
      // byte check, which would refuse them.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (unsigned char c : v) {
        if (!validValueByte(c)) ok = false;
      }
      if (!ok) continue;
      Cookie c;
      c.name = std::string(n);
      c.value = std::string(v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<std::string> CookieValue(const Headers& h, std::string_view name) {
  auto all = ReadCookies(h, name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front().value);
}

// Adds instead of replacing, since each cookie needs a field of its own.
void SetCookie(Headers& h, const Cookie& c) { h.Add("Set-Cookie", c.String()); }

}  // namespace qv::platform::http
