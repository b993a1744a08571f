/*
 * Supplies the configuration code with keyword and listen-address clean-up and with small parsers
 * for IP addresses, URLs and mailboxes. ParseURL cuts its text from the outside in: fragment,
 * scheme, query, authority, path; URL::String joins the pieces again. ParseMailbox drives a
 * MailParser, whose methods share one cursor and move it forward as they accept text. The parsers
 * answer malformed input with nullopt and leave policy, such as which schemes or port numbers are
 * allowed, to their callers.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/path.h"
#include "internal/platform/format/text.h"
#include "internal/server/config/internal.h"
#include "internal/server/netguard/netguard.h"

namespace qv::config::internal {

namespace {
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Unicode white space and the Unicode simple lower-case mapping, as the
// host-name rules use them.

bool IsBlank(std::string_view s) { return std::string(qv::TrimSpace(s)).empty(); }

// Lets keyword settings ignore case and outer space: " JSON " becomes "json".
std::string normKeyword(std::string_view s) { return qv::ToLower(std::string(qv::TrimSpace(s))); }

// False for empty text, so a caller that converts afterwards does not hand "" to std::stoi. Length
// is not limited here; callers bound it themselves.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), IsDigit);
}

// "8080" becomes ":8080" and blank text becomes `def`. Other text is just trimmed; checkListenAddr
// judges it.
std::string normListen(std::string_view s, std::string_view def) {
  std::string t = std::string(qv::TrimSpace(s));
  if (t.empty()) return std::string(def);
  if (AllDigits(t)) return ":" + t;
  return t;
}

// True for ::ffff:a.b.c.d, whose IPv4 part is then in bytes 12 to 15. An IP with `v4` set keeps
// its address in bytes 0 to 3 instead, so callers must tell the two apart before reading.
bool IP::IsV4Mapped() const {
  if (v4) return false;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kPrefix, 12) == 0;
}

std::optional<IP> ParseIP(std::string_view s, bool allow_zone) {
  netguard::Addr a = netguard::Addr::Parse(s);
  // With allow_zone the zone is handed back in the result, and the caller decides whether to
  // refuse it.
  if (!a.IsValid() || (!allow_zone && !a.Zone().empty())) return std::nullopt;
  IP ip;
  ip.v4 = a.Is4();
  std::memcpy(ip.bytes.data(), a.bytes(), ip.v4 ? 4 : 16);
  ip.zone = a.Zone();
  return ip;
}

// ---- URLs ----

namespace {

bool HostByteOK(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  // strchr also finds the terminating NUL of its list, so a NUL byte has to be excluded by hand.
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr && c != '\0';
}

// Percent-decoding; in host mode, escapes of ASCII other than "%25" fail.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the '%'. "%4" has size 2 and fails at i = 0, "%41" has size 3 and
      // passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int a = qv::HexDigitValue(s[i + 1]);
      int b = qv::HexDigitValue(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // A first digit below 8 means an ASCII byte. In a host "%41" is refused, while "%25" and
      // "%C3" pass.
      if (host && a < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
      continue;
    }
    if (host && static_cast<uint8_t>(c) < 0x80 && !HostByteOK(c)) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// No port and a bare ":" are both fine here, and the number is not range-checked; parseAbsURL does
// both.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), IsDigit);
}

// Only validates. ParseURL stores the host as written, with brackets, port and escapes.
bool ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(i + 1))) return false;
    std::string_view inside = host.substr(1, i - 1);
    // A zone is written "%25zone".
    if (auto z = inside.find("%25"); z != std::string_view::npos) {
      // Host rules apply up to the zone; from "%25" on, any well-formed escape is accepted.
      if (!Unescape(inside.substr(0, z), true) || !Unescape(inside.substr(z), false)) {
        return false;
      }
      return true;
    }
    return Unescape(host, true).has_value();
  }
  // Whatever follows the last colon must be digits, so "a:b" fails.
  if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return false;
  }
  return Unescape(host, true).has_value();
}

// '%' passes here as a plain character; ParseURL checks the escapes with Unescape right after.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr && c != '\0') continue;
    return false;
  }
  return true;
}

}  // namespace

// Drops port and brackets: "[::1]:443" gives "::1" and "example.com:80" gives "example.com".
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t i = h.find(']');
    if (i != std::string_view::npos) return std::string(h.substr(1, i - 1));
    return std::string(h.substr(1));
  }
  if (size_t i = h.rfind(':'); i != std::string_view::npos) return std::string(h.substr(0, i));
  return std::string(h);
}

// True even when nothing follows the colon. Port() returns "" for "h:" and for "h" alike, so this
// is how parseAbsURL tells an empty port from none.
bool URL::HasPort() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t i = h.find(']');
    if (i == std::string_view::npos) return false;
    // Searching from the ']' skips the colons inside an IPv6 address.
    start = i;
  }
  return h.find(':', start) != std::string_view::npos;
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t i = h.find(']');
    if (i == std::string_view::npos) return "";
    start = i;
  }
  size_t c = h.find(':', start);
  if (c == std::string_view::npos) return "";
  return std::string(h.substr(c + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += userinfo + "@";
      out += host;
    }
    // Prefers the path as typed, so an escaped slash survives: "/a%2Fb" has the path "/a/b" but is
    // printed unchanged.
    std::string p = raw_path.empty() ? path : raw_path;
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  // `force_query` brings back a lone "?" that had no query after it.
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::optional<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so a '?', ':' or '/' inside it is not taken for a separator.
  // `has_fragment` is set even for a bare "#", where `fragment` is empty.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(h + 1));
    if (!Unescape(u.fragment, false)) return std::nullopt;
    rest = rest.substr(0, h);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter; with a digit or sign in front the text is read as having no
      // scheme.
      if (i == 0) break;
      continue;
    }
    // `rest` is cut here while the loop still counts over the old text, so the break below must
    // follow.
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = qv::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme without a slash after it makes the rest opaque. "example.com:80" thus has the scheme
  // "example.com" and the opaque part "80", which is why callers test `opaque` or `host`.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon before the first slash is ambiguous: "1a:b/c" is refused.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.size() >= 2 && rest.substr(0, 2) == "//" && !(rest.size() >= 3 && rest[2] == '/')) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostpart = authority;
    // The last '@' ends the user information, so an earlier one belongs to it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
      if (!Unescape(authority.substr(0, at), false)) return std::nullopt;
      u.has_user = true;
      u.userinfo = std::string(authority.substr(0, at));
      hostpart = authority.substr(at + 1);
    }
    if (!ParseHost(hostpart)) return std::nullopt;
    u.host = std::string(hostpart);
  } else if (!u.scheme.empty() && rest.size() >= 3 && rest.substr(0, 3) == "///") {
    // Empty authority: Go keeps the host empty and the path after "//".
    rest = rest.substr(2);
  }
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  u.path = *path;
  // Set just when decoding changed something; empty means `path` is also the written form.
  if (*path != rest) u.raw_path = std::string(rest);
  return u;
}

// ---- Mailboxes ----

namespace {

// Bytes from 0x80 up are accepted, so UTF-8 names pass. A dot counts only if the caller asks for
// it.
bool IsAtext(char c, bool dot) {
  if (static_cast<uint8_t>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  if (c == '.') return dot;
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

// A cursor `i` over text it does not own; that text must outlive the parser. Peek reads without a
// bounds check, so Empty must be tested first.
struct MailParser {
  std::string_view s;
  size_t i = 0;

  bool Empty() const { return i >= s.size(); }
  char Peek() const { return s[i]; }
  void SkipSpace() {
    while (!Empty() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) i++;
  }
  // Skips white space and comments, which may nest: "(a (b) c)" takes `depth` through 1, 2, 1 and
  // 0. An unclosed comment or a final backslash returns false.
  bool SkipCFWS() {
    SkipSpace();
    while (!Empty() && Peek() == '(') {
      int depth = 0;
      do {
        if (Empty()) return false;
        char c = s[i++];
        if (c == '\\') {
          if (Empty()) return false;
          i++;
        } else if (c == '(') {
          depth++;
        } else if (c == ')') {
          depth--;
        }
      } while (depth > 0);
      SkipSpace();
    }
    return true;
  }
  bool Consume(char c) {
    if (!Empty() && Peek() == c) {
      i++;
      return true;
    }
    return false;
  }
  std::optional<std::string> Atom(bool dot) {
    size_t start = i;
    while (!Empty() && IsAtext(Peek(), dot)) i++;
    if (i == start) return std::nullopt;
    std::string_view a = s.substr(start, i - start);
    // Dots may only separate: "a.b" passes, while ".a", "a." and "a..b" fail.
    if (dot) {
      if (a.front() == '.' || a.back() == '.' || a.find("..") != std::string_view::npos) {
        return std::nullopt;
      }
    }
    return std::string(a);
  }
  // Returns the content without its quotes and with backslashes resolved. An escaped character is
  // taken as it is, so \" does not end the string.
  std::optional<std::string> Quoted() {
    if (!Consume('"')) return std::nullopt;
    std::string out;
    while (true) {
      if (Empty()) return std::nullopt;
      char c = s[i++];
      if (c == '"') break;
      if (c == '\\') {
        if (Empty()) return std::nullopt;
        out.push_back(s[i++]);
        continue;
      }
      if (static_cast<uint8_t>(c) < 0x20 && c != '\t') return std::nullopt;
      out.push_back(c);
    }
    return out;
  }
  std::optional<std::string> BareAddress() {
    size_t start = i;
    std::string local;
    if (!Empty() && Peek() == '"') {
      auto q = Quoted();
      // The comma expression puts the cursor back before returning nullopt, so ParseMailbox can
      // read the same text again as a display name.
      if (!q) return i = start, std::nullopt;
      local = "\"" + *q + "\"";
    } else {
      auto a = Atom(true);
      if (!a) return i = start, std::nullopt;
      local = *a;
    }
    if (!Consume('@')) return i = start, std::nullopt;
    SkipCFWS();
    std::string domain;
    if (!Empty() && Peek() == '[') {
      size_t e = s.find(']', i);
      if (e == std::string_view::npos) return i = start, std::nullopt;
      domain = std::string(s.substr(i, e + 1 - i));
      i = e + 1;
    } else {
      auto d = Atom(true);
      if (!d) return i = start, std::nullopt;
      domain = *d;
    }
    return local + "@" + domain;
  }
};

}  // namespace

// Tries the text as a bare address first, then as an optional name followed by "<address>".
std::optional<Mailbox> ParseMailbox(std::string_view text) {
  MailParser p{text};
  if (!p.SkipCFWS()) return std::nullopt;
  if (p.Empty()) return std::nullopt;
  Mailbox mb;
  size_t start = p.i;
  if (p.Peek() != '<') {
    if (auto addr = p.BareAddress()) {
      if (!p.SkipCFWS()) return std::nullopt;
      if (p.Empty()) {
        mb.address = *addr;
        return mb;
      }
    }
    // Needed when an address was read but more text follows, as in "a@b <c@d>"; that is then read
    // as a name and fails at the '@'.
    p.i = start;
    // Display name: one or more words (atoms, quoted strings, dots).
    std::vector<std::string> words;
    while (!p.Empty() && p.Peek() != '<') {
      if (p.Peek() == '"') {
        auto q = p.Quoted();
        if (!q) return std::nullopt;
        words.push_back(*q);
      } else {
        auto a = p.Atom(true);
        if (!a) {
          if (p.Consume('.')) {
            words.push_back(".");
          } else {
            return std::nullopt;
          }
        } else {
          words.push_back(*a);
        }
      }
      // Moves to the next word or the '<'; otherwise the space after a word would be refused as a
      // bad character.
      if (!p.SkipCFWS()) return std::nullopt;
    }
    if (words.empty()) return std::nullopt;
    for (size_t k = 0; k < words.size(); k++) {
      // Words are joined by one space, however they were spaced in the text.
      if (k > 0) mb.name += " ";
      mb.name += words[k];
    }
  }
  // "<a@b>" comes straight here and keeps an empty name, so an empty name alone does not prove a
  // bare address.
  if (!p.Consume('<')) return std::nullopt;
  auto addr = p.BareAddress();
  if (!addr) return std::nullopt;
  if (!p.Consume('>')) return std::nullopt;
  if (!p.SkipCFWS() || !p.Empty()) return std::nullopt;
  mb.address = *addr;
  return mb;
}

// ---- Paths ----

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining with an empty side would add a slash and turn the relative "x" into "/x".
  if (a.empty()) return qv::path::Clean(b);
  if (b.empty()) return qv::path::Clean(a);
  return qv::path::Clean(std::string(a) + "/" + std::string(b));
}

}  // namespace qv::config::internal
