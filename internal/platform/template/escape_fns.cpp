#include "internal/platform/template/escape_fns.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "internal/platform/format/html.h"
#include "internal/platform/format/percent.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/json/json.h"
#include "internal/platform/template/funcs.h"
#include "internal/platform/template/template.h"

namespace qv::platform::tmpl {

namespace {

constexpr std::string_view kFailsafe = "ZgotmplZ";

// The text of the arguments and the kind of safe content they are: only a
// single string argument can carry a safe kind. Null arguments are skipped
// so absent values print nothing.
std::pair<std::string, Safe> Stringify(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == Kind::kString && !args[0].HasStringer())
    return {args[0].AsString(), args[0].safe()};
  std::string out;
  const Value* prev = nullptr;
  for (const auto& a : args) {
    if (a.is_null() && !a.HasStringer()) continue;
    if (prev && a.kind() != Kind::kString && prev->kind() != Kind::kString) out += ' ';
    a.AppendText(out);
    prev = &a;
  }
  return {std::move(out), Safe::kNone};
}

// One character at s[i]: the rune and its length, or U+FFFD and 1 for an
// invalid byte.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto [r, n] = qv::utf8::DecodeOrError(s, i);
  return {static_cast<uint32_t>(r), n};
}

enum class HTMLTable { kFull, kNorm, kNospace, kNospaceNorm };

// HTML escaping. kNorm leaves "&" alone (the input is already HTML);
// kNospace also escapes everything that ends an unquoted attribute.
std::string HTMLReplace(std::string_view s, HTMLTable t, bool bad_runes) {
  bool nospace = t == HTMLTable::kNospace || t == HTMLTable::kNospaceNorm;
  bool norm = t == HTMLTable::kNorm || t == HTMLTable::kNospaceNorm;
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    switch (ch) {
      case '\0':
        out += nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
        break;
      case '&':
        if (norm)
          out += '&';
        else
          out += "&amp;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case '=':
      case '`':
        if (nospace) {
          out += fmt::format("&#{};", static_cast<int>(ch));
        } else {
          out += ch;
        }
        break;
      default:
        // '"', "'", "<" and ">" take their references; the rest is text.
        if (std::string_view e = HTMLEntity(ch); !e.empty()) {
          out += e;
        } else {
          out += ch;
        }
    }
  }
  (void)bad_runes;
  return out;
}

// Removes tags from HTML so it can go into an attribute or RCDATA: the text
// outside of tags stays, markup is dropped.
std::string StripTags(std::string_view s) {
  std::string out;
  bool in_tag = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_tag) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        in_tag = false;
      }
      continue;
    }
    if (c == '<' && i + 1 < s.size() &&
        (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/' ||
         s[i + 1] == '!')) {
      in_tag = true;
      continue;
    }
    out += c;
  }
  return out;
}

// True when a plain (unsafe) string argument has none of `specials`, so an
// escaper can hand it back unchanged without copying.
bool PlainWithout(std::span<const Value> a, std::string_view specials) {
  if (a.size() != 1 || a[0].kind() != Kind::kString || a[0].HasStringer() ||
      a[0].safe() != Safe::kNone)
    return false;
  return a[0].AsString().find_first_of(specials) == std::string::npos;
}

constexpr std::string_view kHTMLSpecials{"\0\"&'+<>", 7};

Result<Value> EscHTML(std::span<const Value> a) {
  if (PlainWithout(a, kHTMLSpecials)) return a[0];
  auto [s, t] = Stringify(a);
  if (t == Safe::kHTML) return Value(std::move(s));
  return Value(HTMLReplace(s, HTMLTable::kFull, true));
}

// Text inside <textarea> and <title> is never markup: trusted HTML is shown
// as it is written (its tags escaped, its character references kept).
Result<Value> EscRCDATA(std::span<const Value> a) {
  if (PlainWithout(a, kHTMLSpecials)) return a[0];
  auto [s, t] = Stringify(a);
  if (t == Safe::kHTML) return Value(HTMLReplace(s, HTMLTable::kNorm, true));
  return Value(HTMLReplace(s, HTMLTable::kFull, true));
}

Result<Value> EscAttr(std::span<const Value> a) {
  if (PlainWithout(a, kHTMLSpecials)) return a[0];
  auto [s, t] = Stringify(a);
  if (t == Safe::kHTML) return Value(HTMLReplace(StripTags(s), HTMLTable::kNorm, true));
  return Value(HTMLReplace(s, HTMLTable::kFull, true));
}

Result<Value> EscNospace(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  if (s.empty()) return Value(std::string(kFailsafe));
  if (t == Safe::kHTML) return Value(HTMLReplace(StripTags(s), HTMLTable::kNospaceNorm, true));
  return Value(HTMLReplace(s, HTMLTable::kNospace, true));
}

bool IsAttrPlain(std::string_view name);

Result<Value> EscHTMLName(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  if (t == Safe::kHTMLAttr) return Value(std::move(s));
  if (s.empty()) return Value(std::string(kFailsafe));
  std::string lower = ToLowerASCII(s);
  if (!IsAttrPlain(lower)) return Value(std::string(kFailsafe));
  for (char c : lower)
    if (!std::isalnum(static_cast<unsigned char>(c))) return Value(std::string(kFailsafe));
  return Value(std::move(lower));
}

Result<Value> EscComment(std::span<const Value>) { return Value(std::string()); }

bool IsSafeURL(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view proto = s.substr(0, colon);
  if (proto.find('/') != std::string_view::npos) return true;
  std::string p = ToLowerASCII(proto);
  return p == "http" || p == "https" || p == "mailto";
}

Result<Value> EscURLFilter(std::span<const Value> a) {
  if (a.size() == 1 && a[0].kind() == Kind::kString && !a[0].HasStringer()) {
    if (a[0].safe() == Safe::kURL) return a[0];
    if (IsSafeURL(a[0].AsString())) return a[0].WithSafe(Safe::kURL);
    return Value(std::string("#") + std::string(kFailsafe));
  }
  auto [s, t] = Stringify(a);
  if (t == Safe::kURL) return Value::URL(std::move(s));
  if (!IsSafeURL(s)) return Value(std::string("#") + std::string(kFailsafe));
  return Value::URL(std::move(s));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsCSSSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Percent-encodes what may not appear in a URL. When normalising, reserved
// characters and existing escapes stay; otherwise (a query value) they are
// encoded as well.
std::string URLProcess(std::string_view s, bool norm) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = false;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        keep = norm;
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        keep = true;
        break;
      case '%':
        keep = norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]);
        break;
      default:
        keep = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
    }
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool URLKeepsAll(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c <= ' ' || c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' ||
        c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}' ||
        c == 0x7f)
      return false;
    if (c == '%' && !(i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]))) return false;
  }
  return true;
}

Result<Value> EscURLNorm(std::span<const Value> a) {
  if (a.size() == 1 && a[0].kind() == Kind::kString && !a[0].HasStringer() &&
      URLKeepsAll(a[0].AsString()))
    return a[0].WithSafe(Safe::kNone);
  auto [s, t] = Stringify(a);
  return Value(URLProcess(s, true));
}

Result<Value> EscURLEsc(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  return Value(URLProcess(s, t == Safe::kURL));
}

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsHTMLSpaceOrASCIIAlnum(char c) {
  return IsHTMLSpace(c) || (static_cast<unsigned char>(c) < 0x80 &&
                            std::isalnum(static_cast<unsigned char>(c)));
}

// One image candidate of a srcset, s[left, right): its URL, normalised, and
// its descriptor ("2x", "100w"), or "#ZgotmplZ" in place of a candidate whose
// URL is unsafe or whose descriptor is more than spaces and letters/digits.
void SrcsetCandidate(std::string_view s, size_t left, size_t right, std::string& out) {
  size_t start = left;
  while (start < right && IsHTMLSpace(s[start])) ++start;
  size_t end = right;
  for (size_t i = start; i < right; ++i) {
    if (IsHTMLSpace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool descriptor_ok = true;
    for (size_t i = end; i < right; ++i) {
      if (!IsHTMLSpaceOrASCIIAlnum(s[i])) {
        descriptor_ok = false;
        break;
      }
    }
    if (descriptor_ok) {
      out.append(s.substr(left, start - left));
      out += URLProcess(url, true);
      out.append(s.substr(end, right - end));
      return;
    }
  }
  out += '#';
  out += kFailsafe;
}

// A srcset is a comma-separated list of candidates, each checked on its own
// so that one bad candidate does not spoil the others. A trusted URL is
// normalised (which also encodes the spaces that would split it) and its
// commas encoded so it stays one candidate.
Result<Value> EscSrcset(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  if (t == Safe::kSrcset) return Value(std::move(s));
  if (t == Safe::kURL) {
    std::string norm = URLProcess(s, true);
    std::string out;
    for (char c : norm) {
      if (c == ',')
        out += "%2c";
      else
        out += c;
    }
    return Value(std::move(out));
  }
  std::string out;
  size_t written = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      SrcsetCandidate(s, written, i, out);
      out += ',';
      written = i + 1;
    }
  }
  SrcsetCandidate(s, written, s.size(), out);
  return Value(std::move(out));
}

// JS string body escaping. `norm` keeps backslashes (the input is already a
// JS string body, a JSStr value).
std::string JSStrReplace(std::string_view s, bool norm, bool regexp) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    std::string_view raw = s.substr(i, n);
    i += n;
    switch (r) {
      case 0:
        out += "\\u0000";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\u000b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\u0022";
        continue;
      case '`':
        out += "\\u0060";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '\'':
        out += "\\u0027";
        continue;
      case '+':
        out += "\\u002b";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '\\':
        out += norm ? "\\" : "\\\\";
        continue;
      case 0x2028:
        out += "\\u2028";
        continue;
      case 0x2029:
        out += "\\u2029";
        continue;
      default:
        break;
    }
    if (regexp) {
      switch (r) {
        case '$':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '?':
        case '[':
        case ']':
        case '^':
        case '{':
        case '|':
        case '}':
          out += fmt::format("\\u{:04x}", r);
          continue;
        default:
          break;
      }
    }
    if (r < 0x20) {
      out += fmt::format("\\u{:04x}", r);
      continue;
    }
    out.append(raw);
  }
  return out;
}

Result<Value> EscJSStr(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  if (t == Safe::kJSStr) return Value(JSStrReplace(s, true, false));
  return Value(JSStrReplace(s, false, false));
}

Result<Value> EscJSRegexp(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  std::string r = JSStrReplace(s, false, true);
  if (r.empty()) return Value(std::string("(?:)"));
  return Value(std::move(r));
}

bool IsJSIdentPart(unsigned char c) { return c == '$' || c == '_' || std::isalnum(c) || c >= 0x80; }

Result<Value> EscJSVal(std::span<const Value> a) {
  std::string body;
  if (a.size() == 1) {
    const Value& v = a[0];
    if (v.kind() == Kind::kString && v.safe() == Safe::kJS) return Value(v.AsString());
    if (v.kind() == Kind::kString && v.safe() == Safe::kJSStr)
      return Value("\"" + v.AsString() + "\"");
    if (v.HasStringer()) {
      body = ToJSON(Value(v.ToText()));
    } else {
      body = ToJSON(v);
    }
  } else {
    body = ToJSON(Value(internal::Sprint(a)));
  }
  if (body.empty()) return Value(std::string(" null "));
  bool pad = IsJSIdentPart(static_cast<unsigned char>(body.front())) ||
             IsJSIdentPart(static_cast<unsigned char>(body.back()));
  if (pad) return Value(" " + body + " ");
  return Value(std::move(body));
}

Result<Value> EscCSS(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  if (t == Safe::kCSS) return Value(std::move(s));
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    const char* rep = nullptr;
    switch (c) {
      case 0:
        rep = "\\0";
        break;
      case '\t':
        rep = "\\9";
        break;
      case '\n':
        rep = "\\a";
        break;
      case '\f':
        rep = "\\c";
        break;
      case '\r':
        rep = "\\d";
        break;
      case '"':
        rep = "\\22";
        break;
      case '&':
        rep = "\\26";
        break;
      case '\'':
        rep = "\\27";
        break;
      case '(':
        rep = "\\28";
        break;
      case ')':
        rep = "\\29";
        break;
      case '+':
        rep = "\\2b";
        break;
      case '/':
        rep = "\\2f";
        break;
      case ':':
        rep = "\\3a";
        break;
      case ';':
        rep = "\\3b";
        break;
      case '<':
        rep = "\\3c";
        break;
      case '>':
        rep = "\\3e";
        break;
      case '\\':
        rep = "\\\\";
        break;
      case '{':
        rep = "\\7b";
        break;
      case '}':
        rep = "\\7d";
        break;
      default:
        break;
    }
    if (!rep) {
      out += c;
      continue;
    }
    out += rep;
    // A hex escape ends at the first character that is not a hex digit, and
    // one white-space character after it is part of the escape. So a space
    // ends it whenever the next character is a hex digit or white space, and
    // at the end of the value, where the template text that follows is
    // unknown here.
    if (rep[1] != '\\' && (i + 1 == s.size() || IsHex(s[i + 1]) || IsCSSSpace(s[i + 1])))
      out += ' ';
  }
  return Value(std::move(out));
}

Result<Value> EscCSSValue(std::span<const Value> a) {
  auto [s, t] = Stringify(a);
  if (t == Safe::kCSS) return Value(std::move(s));
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        return Value(std::string(kFailsafe));
      case '-':
        if (i != 0 && s[i - 1] == '-') return Value(std::string(kFailsafe));
        break;
      default:
        if (c < 0x80 && (std::isalnum(c) || c == '_' || c == '-'))
          id += static_cast<char>(std::tolower(c));
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos)
    return Value(std::string(kFailsafe));
  return Value(std::move(s));
}

}  // namespace

namespace internal {
bool IsPlainAttrName(std::string_view name);
}

namespace {
bool IsAttrPlain(std::string_view name) { return internal::IsPlainAttrName(name); }

// Strings are written by the platform's JSON codec, HTML characters escaped,
// as values in scripts must be.
void JSONString(std::string& out, std::string_view s) { qv::json::AppendString(out, s); }

// One "key":value member of an object, with the comma before all but the first.
void AppendJSON(std::string& out, const Value& v);
void AppendMember(std::string& out, bool& first, std::string_view key, const Value& v) {
  if (!first) out += ',';
  first = false;
  JSONString(out, key);
  out += ':';
  AppendJSON(out, v);
}

// Numbers take the codec's form ("1e-7", "100000"); NaN and infinities,
// which JSON cannot carry, become null.
void JSONFloat(std::string& out, double f) {
  if (!qv::json::AppendDouble(out, f)) out += "null";
}

void AppendJSON(std::string& out, const Value& v) {
  if (v.HasStringer() && v.kind() != Kind::kRecord) {
    // Named numbers and strings keep their JSON form; a stringer only
    // changes how a value prints.
  }
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kFunc:
      out += "null";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case Kind::kUint:
      out += std::to_string(v.AsUint());
      return;
    case Kind::kFloat:
      JSONFloat(out, v.AsFloat());
      return;
    case Kind::kString:
      JSONString(out, v.AsString());
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) AppendMember(out, first, k, e);
      out += '}';
      return;
    }
    case Kind::kRecord: {
      const RecordData& r = v.AsRecord();
      out += '{';
      bool first = true;
      for (size_t i = 0; i < r.fields.size(); ++i) {
        const auto& [name, e] = r.fields[i];
        if (e.kind() == Kind::kFunc) continue;
        const std::string& key =
            i < r.json_names.size() && !r.json_names[i].empty() ? r.json_names[i] : name;
        if (key == "-") continue;
        if (i < r.omit_empty.size() && r.omit_empty[i] && !e.Truth() && e.kind() != Kind::kRecord &&
            e.kind() != Kind::kTime)
          continue;
        AppendMember(out, first, key, e);
      }
      out += '}';
      return;
    }
    case Kind::kTime: {
      // The codec writes its zero (the epoch) as the zero time; a template
      // value marks the zero time apart, so the epoch keeps its own date.
      const Time& t = v.AsTime();
      if (t.zero) {
        out += "\"0001-01-01T00:00:00Z\"";
      } else if (t.at.time_since_epoch().count() == 0) {
        out += "\"1970-01-01T00:00:00Z\"";
      } else {
        out += '"';
        qv::json::AppendTime(
            out, std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.at));
        out += '"';
      }
      return;
    }
  }
}

}  // namespace

std::string ToJSON(const Value& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

std::string HTMLEscapeString(std::string_view s) { return qv::HTMLEscape(s, HTMLNul::kReplace); }

std::string JSEscapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    std::string_view raw = s.substr(i, n);
    i += n;
    switch (r) {
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '<':
        out += "\\u003C";
        continue;
      case '>':
        out += "\\u003E";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '=':
        out += "\\u003D";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04X}", r);
      continue;
    }
    out.append(raw);
  }
  return out;
}

std::string URLQueryEscape(std::string_view s) { return EscapeQueryComponent(s); }

namespace internal {

std::vector<std::pair<std::string, Func>> EscapingFunctions() {
  return {
      {kEscHTML, EscHTML},
      {kEscRCDATA, EscRCDATA},
      {kEscAttr, EscAttr},
      {kEscNospace, EscNospace},
      {kEscHTMLName, EscHTMLName},
      {kEscComment, EscComment},
      {kEscURLFilter, EscURLFilter},
      {kEscURLNorm, EscURLNorm},
      {kEscURLEsc, EscURLEsc},
      {kEscSrcset, EscSrcset},
      {kEscJSVal, EscJSVal},
      {kEscJSStr, EscJSStr},
      {kEscJSRegexp, EscJSRegexp},
      {kEscCSS, EscCSS},
      {kEscCSSValue, EscCSSValue},
  };
}

}  // namespace internal

}  // namespace qv::platform::tmpl
