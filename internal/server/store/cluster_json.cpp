// The JSON column formats of the cluster tables: a syntax check for texts the
// store keeps opaque (webhook payloads, DNS state), the rotation log (an array
// of Unix seconds) and the server warnings (objects "code", "since",
// "detail" in this order).
#include <charconv>

#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_core.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// A strict RFC 8259 reader over a text: enough to check syntax and to read
// the two small formats this file owns.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool eof() const { return i_ >= s_.size(); }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  bool value(int depth = 0) {
    if (depth > 512) return false;
    ws();
    if (eof()) return false;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      if (eat('}')) return true;
      do {
        ws();
        if (!string(nullptr)) return false;
        if (!eat(':')) return false;
        if (!value(depth + 1)) return false;
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++i_;
      if (eat(']')) return true;
      do {
        if (!value(depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') return string(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return number(nullptr);
    return literal("true") || literal("false") || literal("null");
  }

  // Reads a string; out (optional) receives the decoded text.
  bool string(std::string* out) {
    ws();
    if (eof() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        char e = s_[i_++];
        switch (e) {
          case '"':
            if (out) out->push_back('"');
            break;
          case '\\':
            if (out) out->push_back('\\');
            break;
          case '/':
            if (out) out->push_back('/');
            break;
          case 'b':
            if (out) out->push_back('\b');
            break;
          case 'f':
            if (out) out->push_back('\f');
            break;
          case 'n':
            if (out) out->push_back('\n');
            break;
          case 'r':
            if (out) out->push_back('\r');
            break;
          case 't':
            if (out) out->push_back('\t');
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!hex4(&cp)) return false;
            if (cp >= 0xd800 && cp <= 0xdbff && i_ + 1 < s_.size() && s_[i_] == '\\' &&
                s_[i_ + 1] == 'u') {
              size_t save = i_;
              i_ += 2;
              uint32_t lo = 0;
              if (hex4(&lo) && lo >= 0xdc00 && lo <= 0xdfff) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
              } else {
                i_ = save;
              }
            }
            if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
            if (out) appendUTF8(out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (out) out->push_back(char(c));
      ++i_;
    }
    return false;
  }

  // Reads a number; out (optional) receives an integer value when the
  // number is an integer that fits.
  bool number(int64_t* out) {
    ws();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (out) {
      if (!integer) return false;
      auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, *out);
      if (ec != std::errc() || p != s_.data() + i_) return false;
    }
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool hex4(uint32_t* cp) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= uint32_t(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= uint32_t(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= uint32_t(h - 'A' + 10);
      } else {
        return false;
      }
    }
    *cp = v;
    return true;
  }
  static void appendUTF8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xc0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xe0 | (cp >> 12)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(char(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(char(0xf0 | (cp >> 18)));
      out->push_back(char(0x80 | ((cp >> 12) & 0x3f)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3f)));
      out->push_back(char(0x80 | (cp & 0x3f)));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A JSON string literal with "<", ">", "&", U+2028 and U+2029 escaped, as
// everywhere the system writes JSON.
std::string quoteJSON(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(char(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace

bool validJSON(std::string_view s) {
  Reader r(s);
  if (!r.value()) return false;
  r.ws();
  return r.eof();
}

std::string encodeRotationLog(const std::vector<Time>& log) {
  std::string out = "[";
  for (size_t i = 0; i < log.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(unixSeconds(log[i]));
  }
  out += "]";
  return out;
}

Result<std::vector<Time>> decodeRotationLog(std::string_view s) {
  std::vector<Time> out;
  std::string t = trimSpace(s);
  if (t.empty()) return out;
  auto bad = [&] {
    return Wrap(Error::New("want a JSON array of integers"), "store: decode rotation log");
  };
  Reader r(t);
  if (!r.eat('[')) return bad();
  if (!r.eat(']')) {
    do {
      int64_t v = 0;
      if (!r.number(&v)) return bad();
      out.push_back(fromUnix(v));
    } while (r.eat(','));
    if (!r.eat(']')) return bad();
  }
  r.ws();
  if (!r.eof()) return bad();
  return out;
}

Result<std::string> encodeWarnings(const std::vector<ServerWarning>& w) {
  std::string out = "[";
  for (size_t i = 0; i < w.size(); ++i) {
    if (trimSpace(w[i].Code).empty()) return Error::New("store: server warning code is required");
    if (i) out += ",";
    int64_t since = isZero(w[i].Since) ? 0 : unixSeconds(w[i].Since);
    out += "{\"code\":" + quoteJSON(w[i].Code) + ",\"since\":" + std::to_string(since) +
           ",\"detail\":" + quoteJSON(w[i].Detail) + "}";
  }
  out += "]";
  return out;
}

Result<std::vector<ServerWarning>> decodeWarnings(std::string_view s) {
  std::vector<ServerWarning> out;
  std::string t = trimSpace(s);
  if (t.empty()) return out;
  auto bad = [](std::string_view why) {
    return Wrap(Error::New(std::string(why)), "store: decode server warnings");
  };
  Reader r(t);
  if (!r.eat('[')) return bad("want a JSON array");
  if (!r.eat(']')) {
    do {
      if (!r.eat('{')) return bad("want an object");
      ServerWarning w;
      if (!r.eat('}')) {
        do {
          std::string key;
          if (!r.string(&key) || !r.eat(':')) return bad("malformed object");
          if (key == "code") {
            if (!r.string(&w.Code)) return bad("code must be a string");
          } else if (key == "detail") {
            if (!r.string(&w.Detail)) return bad("detail must be a string");
          } else if (key == "since") {
            int64_t v = 0;
            if (!r.number(&v)) return bad("since must be an integer");
            w.Since = v == 0 ? Time{} : fromUnix(v);
          } else if (!r.value()) {
            return bad("malformed value");
          }
        } while (r.eat(','));
        if (!r.eat('}')) return bad("malformed object");
      }
      out.push_back(std::move(w));
    } while (r.eat(','));
    if (!r.eat(']')) return bad("malformed array");
  }
  r.ws();
  if (!r.eof()) return bad("trailing data");
  return out;
}

}  // namespace qv::store
