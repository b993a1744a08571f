// The RFC 5322 mailbox grammar (with RFC 6532's UTF-8 in atoms): a
// bare address alone, or a display name (words, quoted strings) followed by a
// bare address in angle brackets; comments and folding white space anywhere
// between tokens. Quoted local parts that could be written as a dot-atom are
// given back unquoted, so that comparing the parsed address with the input
// tells whether the input was a bare address.
#include <cstring>

#include "internal/platform/format/utf8.h"
#include "internal/platform/smtp/smtp.h"

namespace qv::platform::smtp {

namespace {

bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c >= 0x80 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isVchar(unsigned char c) { return (c >= '!' && c <= '~') || c >= 0x80; }

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  Result<Address> mailbox() {
    if (!validUTF8(s_)) return fail("invalid UTF-8");
    skipCFWS();
    if (!ok_) return fail("malformed comment");
    if (s_.empty()) return fail("no address");
    // A bare address first, when it is one.
    {
      parser probe(s_);
      auto bare = probe.bareAddress();
      if (bare.ok()) {
        probe.skipCFWS();
        if (probe.ok_ && probe.s_.empty()) return Address{"", std::move(*bare)};
      }
    }
    std::string name;
    if (s_.front() != '<') {
      auto n = phrase();
      if (!n.ok()) return n.error();
      name = std::move(*n);
    }
    skipCFWS();
    if (s_.empty() || s_.front() != '<') return fail("no angle-addr");
    s_.remove_prefix(1);
    auto bare = bareAddress();
    if (!bare.ok()) return bare.error();
    if (s_.empty() || s_.front() != '>') return fail("unclosed angle-addr");
    s_.remove_prefix(1);
    skipCFWS();
    if (!ok_) return fail("malformed comment");
    if (!s_.empty()) return fail("expected single address");
    return Address{std::move(name), std::move(*bare)};
  }

 private:
  static bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      char32_t r;
      std::size_t n = utf8::Decode(s, i, &r);
      if (n == 0) return false;
      i += n;
    }
    return true;
  }

  Error fail(std::string_view why) { return Errorf("mail: {}", why); }

  void skipFWS() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' ||
                           s_.front() == '\n')) {
      s_.remove_prefix(1);
    }
  }

  // White space and comments; ok_ turns false on an unclosed comment.
  void skipCFWS() {
    for (;;) {
      skipFWS();
      if (s_.empty() || s_.front() != '(') return;
      int depth = 0;
      std::size_t i = 0;
      for (; i < s_.size(); ++i) {
        char c = s_[i];
        if (c == '\\') {
          ++i;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0 || i >= s_.size()) {
        ok_ = false;
        return;
      }
      s_.remove_prefix(i + 1);
    }
  }

  // An atom (dot=false) or a dot-atom (dot=true).
  std::string atom(bool dot) {
    std::size_t n = 0;
    while (n < s_.size() && (isAtext(static_cast<unsigned char>(s_[n])) || (dot && s_[n] == '.'))) {
      ++n;
    }
    std::string out(s_.substr(0, n));
    s_.remove_prefix(n);
    return out;
  }

  // A quoted string with its quotes removed; nullopt-like error when malformed.
  Result<std::string> quotedString() {
    std::string out;
    std::size_t i = 1;  // s_[0] is the quote
    for (; i < s_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= s_.size()) return fail("unclosed quoted-string");
        c = static_cast<unsigned char>(s_[++i]);
        if (!isVchar(c) && c != ' ' && c != '\t') return fail("bad character in quoted-string");
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (!isVchar(c) && c != ' ' && c != '\t') return fail("bad character in quoted-string");
      out.push_back(static_cast<char>(c));
    }
    if (i >= s_.size()) return fail("unclosed quoted-string");
    s_.remove_prefix(i + 1);
    return out;
  }

  static bool isDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    if (s.find("..") != std::string_view::npos) return false;
    for (unsigned char c : s) {
      if (c != '.' && !isAtext(c)) return false;
    }
    return true;
  }

  static std::string quoteLocal(std::string_view local) {
    if (isDotAtom(local)) return std::string(local);
    std::string out = "\"";
    for (char c : local) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }

  Result<std::string> bareAddress() {
    skipCFWS();
    if (!ok_ || s_.empty()) return fail("no bare address");
    std::string local;
    if (s_.front() == '"') {
      auto q = quotedString();
      if (!q.ok()) return q.error();
      local = std::move(*q);
    } else {
      local = atom(true);
      if (!isDotAtom(local)) return fail("invalid local part");
    }
    skipCFWS();
    if (s_.empty() || s_.front() != '@') return fail("missing @ in bare address");
    s_.remove_prefix(1);
    skipCFWS();
    if (!ok_ || s_.empty()) return fail("no domain in bare address");
    std::string domain;
    if (s_.front() == '[') {
      auto close = s_.find(']');
      if (close == std::string_view::npos) return fail("unclosed domain-literal");
      std::string_view lit = s_.substr(1, close - 1);
      for (unsigned char c : lit) {
        if (!isVchar(c) || c == '[' || c == '\\') return fail("bad character in domain-literal");
      }
      domain = std::string(s_.substr(0, close + 1));
      s_.remove_prefix(close + 1);
    } else {
      domain = atom(true);
      if (!isDotAtom(domain)) return fail("invalid domain");
    }
    skipCFWS();
    if (!ok_) return fail("malformed comment");
    return quoteLocal(local) + "@" + domain;
  }

  // Words separated by white space; the display name as one text.
  Result<std::string> phrase() {
    std::string out;
    bool any = false;
    for (;;) {
      skipCFWS();
      if (!ok_) return fail("malformed comment");
      if (s_.empty() || s_.front() == '<') break;
      std::string word;
      if (s_.front() == '"') {
        auto q = quotedString();
        if (!q.ok()) return q.error();
        word = std::move(*q);
      } else {
        // Obsolete phrases allow dots between words.
        word = atom(true);
        if (word.empty()) return fail("invalid display name");
      }
      if (any) out.push_back(' ');
      out += word;
      any = true;
    }
    if (!any) return fail("empty display name");
    return out;
  }

  std::string_view s_;
  bool ok_ = true;
};

bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }

}  // namespace

Result<Address> ParseAddress(std::string_view s) { return parser(s).mailbox(); }

std::string FormatAddress(const Address& a) {
  std::string local = a.address, domain;
  std::string angled = "<" + a.address + ">";
  if (a.name.empty()) return angled;
  bool printable = true;
  for (std::size_t i = 0; i < a.name.size();) {
    char32_t r;
    std::size_t n = utf8::Decode(a.name, i, &r);
    if (n != 1 || !((r >= '!' && r <= '~') || isWSP(r))) {
      printable = false;
      break;
    }
    i += n;
  }
  if (printable) {
    std::string q = "\"";
    for (char c : a.name) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    q.push_back('"');
    return q + " " + angled;
  }
  // Encoded words in a display name must not carry specials in Q form.
  if (a.name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) {
    return BEncode(a.name) + " " + angled;
  }
  return QEncode(a.name) + " " + angled;
}

}  // namespace qv::platform::smtp
