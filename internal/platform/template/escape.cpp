// The contextual escaper: walks a template's tree with an HTML parser state
// (the context), and appends to every output action the escaping functions
// that its context needs. A template called in a context other than plain
// text gets a derived copy escaped for that context.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/platform/format/text.h"
#include "internal/platform/template/ast.h"
#include "internal/platform/template/escape_fns.h"
#include "internal/platform/template/funcs.h"
#include "internal/platform/template/template.h"

namespace qv::platform::tmpl {

namespace internal {

namespace {

// Where the reader stands in the HTML, or in the script, style or URL nested inside it. kError
// carries a failure up through the walk, and kDead marks the code behind a break or continue.
enum class State : uint8_t {
  kText,
  kRCDATA,
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,
  kAttr,
  kURL,
  kSrcset,
  kJS,
  kJSDqStr,
  kJSSqStr,
  kJSTmplLit,
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kCSS,
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,
  kCSSSqURL,
  kCSSURL,
  kCSSBlockCmt,
  kCSSLineCmt,
  kError,
  kDead,
};

const char* StateName(State s) {
  // Indexed by the numeric value of State, so a new state needs its name at the same position
  // here, or the names after it shift.
  static const char* names[] = {
      "stateText",        "stateRCDATA",  "stateTag",         "stateAttrName",   "stateAfterName",
      "stateBeforeValue", "stateHTMLCmt", "stateAttr",        "stateURL",        "stateSrcset",
      "stateJS",
      "stateJSDqStr",     "stateJSSqStr", "stateJSTmplLit",   "stateJSRegexp",   "stateJSBlockCmt",
      "stateJSLineCmt",   "stateCSS",     "stateCSSDqStr",    "stateCSSSqStr",   "stateCSSDqURL",
      "stateCSSSqURL",    "stateCSSURL",  "stateCSSBlockCmt", "stateCSSLineCmt", "stateError",
      "stateDead"};
  return names[static_cast<int>(s)];
}

// What ends the attribute value being read; kNone means that the reader is not inside a value at
// all. ContextAfterText picks its way of reading by this field.
enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
// How far into a URL the text has come. It only moves forward while a value is read, except that
// Join sets kUnknown when two branches disagree.
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
// What a '/' would start at this point of a script. kRegexp is the default because a script begins
// where an operand is expected.
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Attr : uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

// Everything the walk remembers from one node to the next. It is a plain value: a transition takes
// a copy and returns the changed one, so both branches of an if can start from the same context.
// The default is plain text outside any element.
struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url = URLPart::kNone;
  JSCtx js = JSCtx::kRegexp;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  std::string err;  // for kError: what went wrong
  int err_line = 0;

  // Leaves out err_line, which only serves the message and says nothing about the position in the
  // document.
  bool Eq(const Context& o) const {
    return state == o.state && delim == o.delim && url == o.url && js == o.js && attr == o.attr &&
           element == o.element && err == o.err;
  }
  bool IsZero() const { return Eq(Context{}); }
  std::string String() const {
    return fmt::format("{{{} delim{} urlPart{} jsCtx{} attr{} element{}}}", StateName(state),
                       static_cast<int>(delim), static_cast<int>(url), static_cast<int>(js),
                       static_cast<int>(attr), static_cast<int>(element));
  }
  // Names the derived copy of a template by the context it is called in. Called inside a
  // double-quoted plain attribute, "t" becomes "t$htmltemplate_stateAttr_10000"; called in plain
  // text it keeps its own name. The five numbers need no separators because each enum has fewer
  // than ten values.
  std::string Mangle(const std::string& name) const {
    if (state == State::kText && IsZero()) return name;
    return fmt::format("{}$htmltemplate_{}_{}{}{}{}{}", name, StateName(state),
                       static_cast<int>(delim), static_cast<int>(url), static_cast<int>(js),
                       static_cast<int>(attr), static_cast<int>(element));
  }
};

// Failures travel as contexts, so the walk needs no second return path. A line of 0 means not
// known yet: EscapeText and EscapeList then use the line of the node they are at.
Context ErrCtx(std::string msg, int line = 0) {
  Context c;
  c.state = State::kError;
  c.err = std::move(msg);
  c.err_line = line;
  return c;
}

bool IsComment(State s) {
  return s == State::kHTMLCmt || s == State::kJSBlockCmt || s == State::kJSLineCmt ||
         s == State::kCSSBlockCmt || s == State::kCSSLineCmt;
}

// The literals in which SpecialTagEnd does not look for an end tag and in which EscapeText
// rewrites the text of script tags.
bool IsInScriptLiteral(State s) {
  return s == State::kJSDqStr || s == State::kJSSqStr || s == State::kJSTmplLit ||
         s == State::kJSRegexp;
}

// The state right after the '>' of a start tag. The body of a textarea or title is RCDATA, where a
// '<' opens no tag other than the element's own end tag.
State ElementContent(Element e) {
  switch (e) {
    case Element::kScript:
      return State::kJS;
    case Element::kStyle:
      return State::kCSS;
    case Element::kTextarea:
    case Element::kTitle:
      return State::kRCDATA;
    default:
      return State::kText;
  }
}

// The state at the first character of a value. A script's type attribute falls to the default too:
// its value is escaped as plain text, and ContextAfterText looks at it only when it ends.
State AttrStart(Attr a) {
  switch (a) {
    case Attr::kScript:
      return State::kJS;
    case Attr::kStyle:
      return State::kCSS;
    case Attr::kURL:
      return State::kURL;
    case Attr::kSrcset:
      return State::kSrcset;
    default:
      return State::kAttr;
  }
}

bool AsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiAlnum(char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// What an attribute's value holds. kOther covers values that are neither
// plain text nor a URL, style or script (an HTML document in srcdoc, a MIME
// type, a form method): their values are escaped as text, but a dynamic
// attribute name may not choose them.
enum class AttrContent { kPlain, kOther, kURL, kSrcset, kCSS, kJS };

struct AttrKind {
  std::string_view name;
  AttrContent content;
};

// Sorted by name for the binary search in AttrType.
constexpr AttrKind kAttrKinds[] = {
    {"accept", AttrContent::kPlain},          {"accept-charset", AttrContent::kOther},
    {"action", AttrContent::kURL},            {"alt", AttrContent::kPlain},
    {"archive", AttrContent::kURL},           {"async", AttrContent::kOther},
    {"autocomplete", AttrContent::kPlain},    {"autofocus", AttrContent::kPlain},
    {"autoplay", AttrContent::kPlain},        {"background", AttrContent::kURL},
    {"border", AttrContent::kPlain},          {"challenge", AttrContent::kOther},
    {"charset", AttrContent::kOther},         {"checked", AttrContent::kPlain},
    {"cite", AttrContent::kURL},              {"class", AttrContent::kPlain},
    {"classid", AttrContent::kURL},           {"codebase", AttrContent::kURL},
    {"cols", AttrContent::kPlain},            {"colspan", AttrContent::kPlain},
    {"content", AttrContent::kOther},         {"contenteditable", AttrContent::kPlain},
    {"contextmenu", AttrContent::kPlain},     {"controls", AttrContent::kPlain},
    {"coords", AttrContent::kPlain},          {"crossorigin", AttrContent::kOther},
    {"data", AttrContent::kURL},              {"datetime", AttrContent::kPlain},
    {"default", AttrContent::kPlain},         {"defer", AttrContent::kOther},
    {"dir", AttrContent::kPlain},             {"dirname", AttrContent::kPlain},
    {"disabled", AttrContent::kPlain},        {"draggable", AttrContent::kPlain},
    {"dropzone", AttrContent::kPlain},        {"enctype", AttrContent::kOther},
    {"for", AttrContent::kPlain},             {"form", AttrContent::kOther},
    {"formaction", AttrContent::kURL},        {"formenctype", AttrContent::kOther},
    {"formmethod", AttrContent::kOther},      {"formnovalidate", AttrContent::kOther},
    {"formtarget", AttrContent::kPlain},      {"headers", AttrContent::kPlain},
    {"height", AttrContent::kPlain},          {"hidden", AttrContent::kPlain},
    {"high", AttrContent::kPlain},            {"href", AttrContent::kURL},
    {"hreflang", AttrContent::kPlain},        {"http-equiv", AttrContent::kOther},
    {"icon", AttrContent::kURL},              {"id", AttrContent::kPlain},
    {"ismap", AttrContent::kPlain},           {"keytype", AttrContent::kOther},
    {"kind", AttrContent::kPlain},            {"label", AttrContent::kPlain},
    {"lang", AttrContent::kPlain},            {"language", AttrContent::kOther},
    {"list", AttrContent::kPlain},            {"longdesc", AttrContent::kURL},
    {"loop", AttrContent::kPlain},            {"low", AttrContent::kPlain},
    {"manifest", AttrContent::kURL},          {"max", AttrContent::kPlain},
    {"maxlength", AttrContent::kPlain},       {"media", AttrContent::kPlain},
    {"mediagroup", AttrContent::kPlain},      {"method", AttrContent::kOther},
    {"min", AttrContent::kPlain},             {"multiple", AttrContent::kPlain},
    {"name", AttrContent::kPlain},            {"novalidate", AttrContent::kOther},
    {"open", AttrContent::kPlain},            {"optimum", AttrContent::kPlain},
    {"pattern", AttrContent::kOther},         {"placeholder", AttrContent::kPlain},
    {"poster", AttrContent::kURL},            {"preload", AttrContent::kPlain},
    {"profile", AttrContent::kURL},           {"pubdate", AttrContent::kPlain},
    {"radiogroup", AttrContent::kPlain},      {"readonly", AttrContent::kPlain},
    {"rel", AttrContent::kOther},             {"required", AttrContent::kPlain},
    {"reversed", AttrContent::kPlain},        {"rows", AttrContent::kPlain},
    {"rowspan", AttrContent::kPlain},         {"sandbox", AttrContent::kOther},
    {"scope", AttrContent::kPlain},           {"scoped", AttrContent::kPlain},
    {"seamless", AttrContent::kPlain},        {"selected", AttrContent::kPlain},
    {"shape", AttrContent::kPlain},           {"size", AttrContent::kPlain},
    {"sizes", AttrContent::kPlain},           {"span", AttrContent::kPlain},
    {"spellcheck", AttrContent::kPlain},      {"src", AttrContent::kURL},
    {"srcdoc", AttrContent::kOther},          {"srclang", AttrContent::kPlain},
    {"srcset", AttrContent::kSrcset},         {"start", AttrContent::kPlain},
    {"step", AttrContent::kPlain},            {"style", AttrContent::kCSS},
    {"tabindex", AttrContent::kPlain},        {"target", AttrContent::kPlain},
    {"title", AttrContent::kPlain},           {"type", AttrContent::kOther},
    {"usemap", AttrContent::kURL},            {"value", AttrContent::kOther},
    {"width", AttrContent::kPlain},           {"wrap", AttrContent::kPlain},
    {"xmlns", AttrContent::kURL},
};

// Expects a lower-case name, as the table holds. "data-" and a namespace prefix are dropped first,
// so "data-src" and "xlink:href" are judged as "src" and "href" and count as URLs.
AttrContent AttrType(std::string name) {
  if (name.rfind("data-", 0) == 0) {
    name = name.substr(5);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    // A namespace declaration has a URL as its value whatever follows the colon, so it is decided
    // before the prefix is dropped.
    if (name.substr(0, colon) == "xmlns") return AttrContent::kURL;
    name = name.substr(colon + 1);
  }
  auto it = std::lower_bound(std::begin(kAttrKinds), std::end(kAttrKinds), name,
                             [](const AttrKind& k, const std::string& n) { return k.name < n; });
  // The table goes before the guesses below, so a listed name such as "srcdoc" keeps its own kind
  // although it contains "src".
  if (it != std::end(kAttrKinds) && it->name == name) return it->content;
  // Event handlers, then names that suggest a URL.
  if (name.rfind("on", 0) == 0) return AttrContent::kJS;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos)
    return AttrContent::kURL;
  return AttrContent::kPlain;
}

Element ElementFromName(std::string_view n) {
  std::string l = qv::ToLowerASCII(n);
  if (l == "script") return Element::kScript;
  if (l == "style") return Element::kStyle;
  if (l == "textarea") return Element::kTextarea;
  if (l == "title") return Element::kTitle;
  return Element::kNone;
}

const char* ElementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTextarea:
      return "textarea";
    case Element::kTitle:
      return "title";
    default:
      return "";
  }
}

// Whether a script element's type makes a browser run it as script: an
// empty type does, and so does every JavaScript MIME type, with or without
// parameters ("text/javascript; charset=utf-8").
bool IsJSType(std::string mime) {
  mime = qv::ToLowerASCII(mime);
  // Only the part before the first ';' is compared, so "Text/JavaScript; charset=utf-8" is matched
  // as "text/javascript".
  if (auto semi = mime.find(';'); semi != std::string::npos) mime = mime.substr(0, semi);
  while (!mime.empty() && IsWS(mime.back())) mime.pop_back();
  while (!mime.empty() && IsWS(mime.front())) mime.erase(mime.begin());
  if (mime.empty()) return true;
  // JSON and module types are in the list as well, so that values placed in such bodies go through
  // the script escapers rather than the HTML one.
  static const char* types[] = {"application/ecmascript",
                                "application/javascript",
                                "application/json",
                                "application/ld+json",
                                "application/x-ecmascript",
                                "application/x-javascript",
                                "module",
                                "text/ecmascript",
                                "text/javascript",
                                "text/javascript1.0",
                                "text/javascript1.1",
                                "text/javascript1.2",
                                "text/javascript1.3",
                                "text/javascript1.4",
                                "text/javascript1.5",
                                "text/jscript",
                                "text/livescript",
                                "text/x-ecmascript",
                                "text/x-javascript"};
  for (const char* t : types)
    if (mime == t) return true;
  return false;
}

size_t EatWS(std::string_view s, size_t i) {
  while (i < s.size() && IsWS(s[i])) ++i;
  return i;
}

// Index of "</name" (case-insensitive, followed by a non-name character) in s.
size_t IndexTagEnd(std::string_view s, std::string_view name) {
  std::string ls = qv::ToLowerASCII(s);
  std::string pat = "</" + std::string(name);
  size_t from = 0;
  while (true) {
    size_t i = ls.find(pat, from);
    if (i == std::string::npos) return std::string::npos;
    size_t j = i + pat.size();
    if (j >= ls.size() || IsWS(ls[j]) || ls[j] == '>' || ls[j] == '/') return i;
    from = j;
  }
}

// HTML character references inside attribute values, so that JS and CSS
// rules see the decoded text.
std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // A reference must close with ';' at most ten characters after the '&'; otherwise the '&' is
    // kept as ordinary text.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::string rep;
    if (ent == "amp")
      rep = "&";
    else if (ent == "lt")
      rep = "<";
    else if (ent == "gt")
      rep = ">";
    else if (ent == "quot")
      rep = "\"";
    else if (ent == "apos")
      rep = "'";
    else if (!ent.empty() && ent[0] == '#') {
      // Both numeric forms are read here: "&#39;" gives 39, a single quote, and "&#x22;" gives 34,
      // a double quote. Values outside 1 to 127 leave rep empty, so the reference stays as
      // written.
      long v = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                   ? std::strtol(std::string(ent.substr(2)).c_str(), nullptr, 16)
                   : std::strtol(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (v > 0 && v < 0x80) rep = std::string(1, static_cast<char>(v));
    }
    if (rep.empty()) {
      out += s[i];
      continue;
    }
    out += rep;
    // The loop's own increment then steps past the ';'. The decoded character is not looked at
    // again, so "&amp;lt;" becomes "&lt;" and not "<".
    i = semi;
  }
  return out;
}

// ---- transitions ----------------------------------------------------------

std::pair<Context, size_t> TText(Context c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") {
      Context n;
      n.state = State::kHTMLCmt;
      return {n, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    // A tag name starts with a letter, so "<3" is text. A ':' or '-' belongs to the name only when
    // a letter or digit follows, which accepts "my-tag" but leaves the '-' of "a-" outside.
    size_t j = i;
    if (j < s.size() && AsciiAlpha(s[j])) {
      ++j;
      while (j < s.size()) {
        char x = s[j];
        if (AsciiAlnum(x)) {
          ++j;
          continue;
        }
        if ((x == ':' || x == '-') && j + 1 < s.size() && AsciiAlnum(s[j + 1])) {
          j += 2;
          continue;
        }
        break;
      }
    }
    if (j != i) {
      Context n;
      n.state = State::kTag;
      // An end tag records no element, so what follows its '>' is plain text again.
      n.element = end ? Element::kNone : ElementFromName(s.substr(i, j - i));
      return {n, j};
    }
    k = j;
  }
}

// Returns the index behind the name, which is i itself when a delimiter stands there. A quote or
// '<' inside a name is an error rather than a guess at how a browser would read it.
Result<size_t> EatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (IsWS(c) || c == '=' || c == '>') return j;
    if (c == '\'' || c == '"' || c == '<')
      return Errorf("{} in attribute name: {}", Quote(std::string_view(&s[j], 1)),
                    Quote(s.substr(0, std::min<size_t>(s.size(), 32))));
  }
  return s.size();
}

// Reads one step inside a tag: its '>' or the next attribute name. The '/' of "<br/>" is taken as
// an attribute named "/", which has no value and so leads back here for the '>'.
std::pair<Context, size_t> TTag(Context c, std::string_view s) {
  size_t i = EatWS(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context n;
    n.state = ElementContent(c.element);
    n.element = c.element;
    return {n, i + 1};
  }
  auto jr = EatAttrName(s, i);
  if (!jr.ok()) return {ErrCtx(jr.error().Message()), s.size()};
  size_t j = *jr;
  // White space and '>' are dealt with above and quotes fail in EatAttrName, so this is the case
  // of a '=' with no name before it.
  if (i == j)
    return {ErrCtx("expected space, attr name, or end of tag, but got " + Quote(s.substr(i))),
            s.size()};
  std::string name = qv::ToLowerASCII(s.substr(i, j - i));
  Attr attr = Attr::kNone;
  // On a script element the type decides whether the body is script, so it gets a kind of its own
  // that ContextAfterText can recognise when the value ends.
  if (c.element == Element::kScript && name == "type") {
    attr = Attr::kScriptType;
  } else {
    switch (AttrType(name)) {
      case AttrContent::kURL:
        attr = Attr::kURL;
        break;
      case AttrContent::kSrcset:
        attr = Attr::kSrcset;
        break;
      case AttrContent::kCSS:
        attr = Attr::kStyle;
        break;
      case AttrContent::kJS:
        attr = Attr::kScript;
        break;
      default:
        break;
    }
  }
  Context n;
  n.element = c.element;
  n.attr = attr;
  // A name that runs to the end of the text may be continued by an action or by the next text, so
  // it stays open; a delimiter closes it.
  n.state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {n, j};
}

std::pair<Context, size_t> TAttrName(Context c, std::string_view s) {
  auto ir = EatAttrName(s, 0);
  if (!ir.ok()) return {ErrCtx(ir.error().Message()), s.size()};
  if (*ir != s.size()) c.state = State::kAfterName;
  return {c, *ir};
}

std::pair<Context, size_t> TAfterName(Context c, std::string_view s) {
  size_t i = EatWS(s, 0);
  if (i == s.size()) return {c, s.size()};
  // An attribute without a value, such as "checked". The character is left unread, since it begins
  // the next name or is the tag's '>'.
  if (s[i] != '=') {
    c.state = State::kTag;
    return {c, i};
  }
  c.state = State::kBeforeValue;
  return {c, i + 1};
}

std::pair<Context, size_t> TBeforeValue(Context c, std::string_view s) {
  size_t i = EatWS(s, 0);
  if (i == s.size()) return {c, s.size()};
  // Without an opening quote the value ends at white space or '>'. The first character is then
  // part of the value and is not consumed, while an opening quote is.
  Delim d = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    d = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    d = Delim::kDoubleQuote;
    ++i;
  }
  c.state = AttrStart(c.attr);
  c.delim = d;
  return {c, i};
}

std::pair<Context, size_t> THTMLCmt(Context c, std::string_view s) {
  size_t i = s.find("-->");
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Moves the URL part forward: "/a" gives kPreQuery and "/a?b=" gives kQueryOrFrag. White space
// alone leaves kNone, because a value behind it would still be the start of the URL. Once in the
// query, the part is not set back by later text.
std::pair<Context, size_t> TURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = URLPart::kQueryOrFrag;
  } else if (EatWS(s, 0) != s.size() && c.url == URLPart::kNone) {
    c.url = URLPart::kPreQuery;
  }
  return {c, s.size()};
}

bool IsJSIdent(char c) {
  return c == '$' || c == '_' || AsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Judges from the last token of s whether a following '/' divides or starts a regular expression.
// With nothing but white space in s the earlier answer stands, so it carries over gaps and
// comments.
JSCtx NextJSCtx(std::string_view s, JSCtx preceding) {
  while (!s.empty() && (IsWS(s.back()))) s.remove_suffix(1);
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // The parity of the run tells an operator from a postfix: "x+" has one sign and waits for an
      // operand, "x++" has two and is a complete value, and "x---" has three, a postfix and a
      // minus.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
    }
    case '.':
      // A dot behind a digit ends a number such as "42.", which can be divided.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::kDivOp;
      return JSCtx::kRegexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JSCtx::kRegexp;
    default: {
      // Takes the identifier at the end of s. Behind a keyword such as "return" an operand
      // follows, so '/' starts a regular expression. Behind other names and numbers it divides,
      // and so it does behind ')' and ']', where the word is empty.
      size_t j = n;
      while (j > 0 && IsJSIdent(s[j - 1])) --j;
      std::string_view w = s.substr(j);
      static const char* kw[] = {"break", "case",    "continue", "delete",     "do",
                                 "else",  "finally", "in",       "instanceof", "return",
                                 "throw", "try",     "typeof",   "void"};
      for (const char* k : kw)
        if (w == k) return JSCtx::kRegexp;
      return JSCtx::kDivOp;
    }
  }
}

std::pair<Context, size_t> TJS(Context c, std::string_view s) {
  // Only quotes, backquotes and slashes can change the state. The text before the first of them is
  // used just to work out c.js, which must be up to date before the '/' case reads it.
  size_t i = s.find_first_of("\"'`/");
  if (i == std::string_view::npos) {
    c.js = NextJSCtx(s, c.js);
    return {c, s.size()};
  }
  c.js = NextJSCtx(s.substr(0, i), c.js);
  switch (s[i]) {
    case '"':
      c.state = State::kJSDqStr;
      c.js = JSCtx::kRegexp;
      break;
    case '\'':
      c.state = State::kJSSqStr;
      c.js = JSCtx::kRegexp;
      break;
    case '`':
      c.state = State::kJSTmplLit;
      c.js = JSCtx::kRegexp;
      break;
    case '/':
      // Comment openers are tested before the regexp and division cases, since "//" is never an
      // empty regular expression. c.js is kept through the comment, so a '/' behind it is judged
      // by the token before it.
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::kJSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::kJSBlockCmt;
        ++i;
      } else if (c.js == JSCtx::kRegexp) {
        c.state = State::kJSRegexp;
      } else if (c.js == JSCtx::kDivOp) {
        // A division sign has been read, so the next thing is an operand, and another '/' there
        // would start a regular expression.
        c.js = JSCtx::kRegexp;
      } else {
        // The branches of an earlier if left different answers and no token has settled it since,
        // so the rest of the script can not be read reliably.
        return {ErrCtx("'/' could start a division or regexp: " +
                       Quote(s.substr(i, std::min<size_t>(32, s.size() - i)))),
                s.size()};
      }
      break;
  }
  return {c, i + 1};
}

// Reads inside a string, template literal or regular expression up to its closing character.
// Behind it c.js is kDivOp, because a finished literal is a value.
std::pair<Context, size_t> TJSDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::kJSSqStr) specials = "\\'";
  if (c.state == State::kJSRegexp) specials = "\\/[]";
  if (c.state == State::kJSTmplLit) specials = "\\`";
  size_t k = 0;
  // Inside "[...]" of a regular expression a '/' does not close it, as in "/[/]/". The flag is not
  // part of Context, which is why a class still open at the end of the text is an error below.
  bool in_charset = false;
  while (true) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        // The escaped character is skipped whatever it is. With none left in this text, an
        // action's output would become part of the escape sequence, so that is refused.
        ++i;
        if (i == s.size())
          return {ErrCtx("unfinished escape sequence in JS string: " + Quote(s)), s.size()};
        break;
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      case '/':
        if (i > 0 && i + 7 <= s.size() && qv::ToLowerASCII(s.substr(i - 1, 8)) == "</script") {
          ++i;
        } else if (!in_charset) {
          c.state = State::kJS;
          c.js = JSCtx::kDivOp;
          return {c, i + 1};
        }
        break;
      default:
        if (!in_charset) {
          c.state = State::kJS;
          c.js = JSCtx::kDivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  if (in_charset) return {ErrCtx("unfinished JS regexp charset: " + Quote(s)), s.size()};
  return {c, s.size()};
}

std::pair<Context, size_t> TBlockCmt(Context c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  // Only the state changes; the other fields are as they were when the comment began.
  c.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  return {c, i + 2};
}

std::pair<Context, size_t> TLineCmt(Context c, std::string_view s) {
  bool js = c.state == State::kJSLineCmt;
  size_t i = s.find_first_of(js ? "\n\r" : "\n\f\r");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = js ? State::kJS : State::kCSS;
  // The line break is left unread. EscapeText drops the comment, and the break has to survive it
  // because it can end a statement in a script.
  return {c, i};
}

// Matches kw only as a whole identifier at the end of b: "background:url" ends with "url", but
// "curl" does not, since a name character comes before it. Case is ignored.
bool EndsWithCSSKeyword(std::string_view b, std::string_view kw) {
  // The length is compared first because the unsigned subtraction would wrap when b is shorter
  // than kw.
  size_t i = b.size() < kw.size() ? std::string_view::npos : b.size() - kw.size();
  if (i == std::string_view::npos) return false;
  if (qv::ToLowerASCII(b.substr(i)) != kw) return false;
  if (i != 0) {
    char c = b[i - 1];
    if (AsciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

std::pair<Context, size_t> TCSS(Context c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        // White space between "url" and the bracket is passed over before the keyword test, and
        // white space behind the bracket before the test for a quote.
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsWS(p.back())) p.remove_suffix(1);
        if (EndsWithCSSKeyword(p, "url")) {
          size_t j = EatWS(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            c.state = State::kCSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::kCSSSqURL;
            ++j;
          } else {
            // Also the case when the text ends right behind the bracket, as in "url({{.X}})": the
            // action is then escaped as part of an unquoted URL.
            c.state = State::kCSSURL;
          }
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::kCSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::kCSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = State::kCSSDqStr;
        return {c, i + 1};
      case '\'':
        c.state = State::kCSSSqStr;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

// Strings and url() bodies share this reader because a CSS string may hold a URL as well, so the
// URL part is tracked in both. They differ only in the characters that end them; an unquoted URL
// ends at white space or ')'.
std::pair<Context, size_t> TCSSStr(Context c, std::string_view s) {
  std::string_view end_esc;
  switch (c.state) {
    case State::kCSSDqStr:
    case State::kCSSDqURL:
      end_esc = "\\\"";
      break;
    case State::kCSSSqStr:
    case State::kCSSSqURL:
      end_esc = "\\'";
      break;
    default:
      end_esc = "\\\t\n\f\r )";
  }
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(end_esc, k);
    if (i == std::string_view::npos) {
      // The text ends inside the string, so the part since the last escape decides the URL part
      // that an action behind it will see. The count is relative to k and is turned back into an
      // index of s.
      auto [c2, n] = TURL(c, s.substr(k));
      return {c2, k + n};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size())
        return {ErrCtx("unfinished escape sequence in CSS string: " + Quote(s)), s.size()};
    } else {
      c.state = State::kCSS;
      return {c, i + 1};
    }
    c = TURL(c, s.substr(0, i + 1)).first;
    k = i + 1;
  }
}

// Takes one step from the current state. RCDATA and plain attribute values are consumed whole
// here, since ContextAfterText has already cut s at the end tag or delimiter that would end them.
std::pair<Context, size_t> Transition(Context c, std::string_view s) {
  switch (c.state) {
    case State::kText:
      return TText(c, s);
    case State::kRCDATA:
    case State::kAttr:
    case State::kError:
    case State::kDead:
      return {c, s.size()};
    case State::kTag:
      return TTag(c, s);
    case State::kAttrName:
      return TAttrName(c, s);
    case State::kAfterName:
      return TAfterName(c, s);
    case State::kBeforeValue:
      return TBeforeValue(c, s);
    case State::kHTMLCmt:
      return THTMLCmt(c, s);
    case State::kURL:
    case State::kSrcset:
      return TURL(c, s);
    case State::kJS:
      return TJS(c, s);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSTmplLit:
    case State::kJSRegexp:
      return TJSDelimited(c, s);
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt:
      return TBlockCmt(c, s);
    case State::kJSLineCmt:
    case State::kCSSLineCmt:
      return TLineCmt(c, s);
    case State::kCSS:
      return TCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return TCSSStr(c, s);
  }
  return {c, s.size()};
}

std::pair<Context, size_t> SpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::kNone) {
    // An end tag inside a script literal or comment does not end the element here, because
    // EscapeText writes the tag's '<' as \x3C in a literal and drops comments from the output.
    if (c.element == Element::kScript && (IsInScriptLiteral(c.state) || IsComment(c.state)))
      return {c, s.size()};
    size_t i = IndexTagEnd(s, ElementName(c.element));
    // Goes back to plain text without reading the tag, so TText sees "</script" next and treats it
    // as an ordinary end tag.
    if (i != std::string_view::npos) return {Context{}, i};
  }
  return {c, s.size()};
}

// Advances through s by one step and returns the new context with the number of raw bytes used;
// EscapeText calls it until the node is used up. Outside an attribute value it looks first for the
// end of a script, style, textarea or title. Inside one, the delimiter has priority over whatever
// language the value holds.
std::pair<Context, size_t> ContextAfterText(Context c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    auto [c1, i] = SpecialTagEnd(c, s);
    // The end tag stands at the very front, so only the context changes. When it stands further
    // on, the text before it is read first and a later call arrives here.
    if (i == 0) return {c1, 0};
    return Transition(c, s.substr(0, i));
  }
  std::string_view ends = c.delim == Delim::kDoubleQuote   ? "\""
                          : c.delim == Delim::kSingleQuote ? "'"
                                                           : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::kSpaceOrTagEnd) {
    // These characters in an unquoted value are refused instead of guessing where the value was
    // meant to end; for example, href=a"b fails with the offending quote in the message.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos)
      return {ErrCtx(Quote(s.substr(j, 1)) + " in unquoted attr: " + Quote(s.substr(0, i))),
              s.size()};
  }
  if (i == s.size()) {
    // The value goes on behind this text, so its state matters to the action that follows. Its
    // language sees decoded characters: onclick="f(&quot; is read as f(" and leaves the context
    // inside a JS string.
    std::string u = UnescapeHTML(s);
    std::string_view uv = u;
    while (!uv.empty()) {
      auto [c1, n] = Transition(c, uv);
      c = c1;
      uv.remove_prefix(n);
      if (n == 0 && c.state != State::kError) break;
    }
    // Reports the raw length, because decoding may have made the text that was read shorter than
    // s.
    return {c, s.size()};
  }
  Element el = c.element;
  // A script of a type that is not JavaScript-like, such as "text/template", gives up its element,
  // so its body is escaped as HTML text instead of script.
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == Attr::kScriptType &&
      !IsJSType(std::string(s.substr(0, i))))
    el = Element::kNone;
  // Run the value through the transitions so its URL part etc. are known
  // even though the attribute ends here (nothing after it depends on it).
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;
  // The value is over, so its delimiter, URL part and script position are dropped and only the
  // element goes on. A closing quote is consumed, whereas the white space or '>' behind an
  // unquoted value is left for TTag.
  Context n;
  n.state = State::kTag;
  n.element = el;
  return {n, i};
}

// Moves a context to where it stands once an action writes something there without any text in
// between. Behind "<a href=" an action becomes an unquoted URL value; behind "<a " it becomes an
// attribute name.
Context Nudge(Context c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      // Must come before attr is cleared, since the attribute's kind selects the state.
      c.state = AttrStart(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = Attr::kNone;
      break;
    default:
      break;
  }
  return c;
}

// Finds one context that holds after either of two branches, or an error. An error on either side
// wins, and a dead side leaves the choice to the other.
Context Join(const Context& a, const Context& b, const std::string& what, int line) {
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  if (a.state == State::kDead) return b;
  if (b.state == State::kDead) return a;
  if (a.Eq(b)) return a;
  // Branches that differ only in the URL part still join. After "/x{{if .Q}}?q=1{{end}}" the part
  // is kUnknown: an action there is an error, but later text with a '?' or '#' settles it.
  Context c = a;
  c.url = b.url;
  if (c.Eq(b)) {
    c.url = URLPart::kUnknown;
    return c;
  }
  // The same for the meaning of a '/'. It stays open until the next script token decides it, and
  // only a '/' before that is an error.
  c = a;
  c.js = b.js;
  if (c.Eq(b)) {
    c.js = JSCtx::kUnknown;
    return c;
  }
  // In "<input {{if .C}}checked{{end}}>" one branch ends inside a name and the other still in the
  // tag. Nudging turns the second into a name as well, and the two agree. The test for a change
  // stops the recursion, and an inner error is discarded so that the message shows the contexts as
  // they were.
  Context na = Nudge(a), nb = Nudge(b);
  if (!(na.Eq(a) && nb.Eq(b))) {
    Context e = Join(na, nb, what, line);
    if (e.state != State::kError) return e;
  }
  return ErrCtx(fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", what,
                            a.String(), b.String()),
                line);
}

// Writes the '<' of script tags and comment openers as \x3C, so "</script>" becomes
// "\x3C/script>". In a JS string that escape stands for the same character, so the script's value
// does not change while the HTML parser no longer sees a tag.
std::string EscapeSpecialScriptTags(std::string_view s) {
  std::string out;
  std::string l = qv::ToLowerASCII(s);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && (l.compare(i, 7, "<script") == 0 || l.compare(i, 8, "</script") == 0 ||
                        l.compare(i, 4, "<!--") == 0)) {
      out += "\\x3C";
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

// Asks AttrType, so the same prefixes and guesses apply: "data-foo" is plain, whereas "data-src"
// counts as a URL and "onfoo" as script. The name must be lower case.
bool IsPlainAttrName(std::string_view name) {
  return AttrType(std::string(name)) == AttrContent::kPlain;
}

// Escapes the trees of one set. Works on copies kept in `pending_` and
// commits them to the set only when the whole entry escaped cleanly.
class Escaper {
 public:
  explicit Escaper(const Set& set) : set_(set) {}

  // Escapes a template as one that is run directly, from plain text, along with the templates it
  // reaches. It must also end in plain text, or its output would leave a tag or script open.
  Error EscapeEntry(const std::string& name) {
    if (set_.trees_.find(name) == set_.trees_.end())
      return Errorf("html/template: {} is undefined", Quote(name));
    pending_.clear();
    where_.clear();
    // output_ outlives this call so that templates shared by several entries are escaped once. A
    // failed entry has to restore it: otherwise it would list copies whose trees were thrown away
    // with pending_, and a later entry would refer to them.
    auto saved_output = output_;
    Context c = EscapeTree(Context{}, name, 0, nullptr);
    Error err;
    if (c.state == State::kError) {
      err = Errorf("html/template:{}: {}", where_.empty() ? name : where_, c.err);
    } else if (c.state != State::kText && c.state != State::kDead) {
      err = Errorf("html/template:{}: ends in a non-text context: {}", name, c.String());
    }
    if (err) {
      output_ = std::move(saved_output);
      pending_.clear();
      return err;
    }
    for (auto& [k, t] : pending_) set_.escaped_[k] = std::move(t);
    pending_.clear();
    set_.prepared_.insert(name);
    return {};
  }

 private:
  // Escapes template `name` for context `c` and returns its output context.
  // `renamed` receives the name of the derived copy.
  Context EscapeTree(Context c, const std::string& name, int line, std::string* renamed) {
    std::string dname = c.Mangle(name);
    if (renamed) *renamed = dname;
    // Must come before the lookup below, because a recursive call returns from there and this mark
    // is the only trace it leaves.
    called_.insert(dname);
    if (auto o = output_.find(dname); o != output_.end()) return o->second;
    auto it = set_.trees_.find(name);
    if (it == set_.trees_.end()) return ErrCtx("no such template " + Quote(name), line);
    // The set's own tree stays untouched, since another context may need a different copy of it.
    // Errors and escapers go to the copy only.
    auto copy = std::make_shared<Tree>(*it->second);
    copy->name = dname;
    Tree* t = copy.get();
    pending_[dname] = std::move(copy);
    // Assume the output context equals the input for recursive calls.
    output_[dname] = c;
    // Error positions are taken from the tree being walked, so the caller's tree is put back once
    // the callee is done.
    const Tree* saved = cur_;
    cur_ = t;
    // Clears the mark set by this call itself. If it is there again after the body, the template
    // called itself, directly or through others.
    called_.erase(dname);
    Context out = EscapeList(c, t->root);
    bool recursive = called_.count(dname) > 0;
    cur_ = saved;
    // The recursive calls were escaped as if the template left the context unchanged. If it did
    // not, what follows those calls was escaped for the wrong context, so the result is refused.
    if (out.state != State::kError && recursive && !out.Eq(c)) {
      out = ErrCtx("cannot compute output context for template " + dname, line);
    }
    if (out.state == State::kError) {
      output_.erase(dname);
      return out;
    }
    output_[dname] = out;
    return out;
  }

  Context EscapeList(Context c, std::vector<Node>& list) {
    for (auto& n : list) {
      c = EscapeNode(c, n);
      if (c.state == State::kError) {
        // The innermost list gets here first and records the position; the lists around it find
        // where_ filled and leave it alone. The result reads like "page:12".
        if (where_.empty())
          where_ = cur_->parse_name + ":" + std::to_string(c.err_line ? c.err_line : n.line);
        return c;
      }
    }
    return c;
  }

  Context EscapeNode(Context c, Node& n) {
    switch (n.type) {
      case NodeType::kText:
        return EscapeText(c, n);
      case NodeType::kAction:
        return EscapeAction(c, n);
      case NodeType::kIf:
        return EscapeBranch(c, n, "if");
      case NodeType::kWith:
        return EscapeBranch(c, n, "with");
      case NodeType::kRange:
        return EscapeBranch(c, n, "range");
      case NodeType::kTemplate: {
        std::string dname;
        Context out = EscapeTree(c, n.text, n.line, &dname);
        // The node now calls the copy made for this context, by the name under which EscapeEntry
        // commits it to the set.
        n.text = dname;
        return out;
      }
      case NodeType::kBreak:
      case NodeType::kContinue: {
        Context d;
        d.state = State::kDead;
        return d;
      }
    }
    return c;
  }

  // Both lists start from c because only one of them runs, and Join then demands one context for
  // what follows. With no else part the second result is c itself, so an if that opens a quote
  // without closing it is an error.
  Context EscapeBranch(Context c, Node& n, const std::string& what) {
    Context c0 = EscapeList(c, n.list);
    if (what == "range") {
      if (c0.state == State::kError) return c0;
      // The body may run again: escaping it from where it ended must end
      // in the same context. Run on a throwaway copy.
      std::vector<Node> again = n.list;
      Context c1 = EscapeList(c0, again);
      c0 = Join(c0, c1, what, n.line);
      if (c0.state == State::kError) {
        c0.err = "on range loop re-entry: " + c0.err;
        return c0;
      }
    }
    Context c1 = EscapeList(c, n.else_list);
    return Join(c0, c1, what, n.line);
  }

  std::shared_ptr<const FuncEntry> Fn(const char* name) const {
    // The name must be in the set's function table, since the result of the lookup is used without
    // a test.
    return set_.funcs_->find(name)->second;
  }

  Context EscapeAction(Context c, Node& n) {
    // A pipeline that declares or assigns variables prints nothing, so it needs no escaper and
    // moves no context.
    if (!n.pipe.decls.empty()) return c;
    // Comes before the switch, so the states before a value and after a name have already become a
    // value or name state and need no cases of their own.
    c = Nudge(c);
    std::vector<const char*> s;
    switch (c.state) {
      case State::kError:
        return c;
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL:
        switch (c.url) {
          case URLPart::kNone:
            // The value would be the start of the URL and could choose its scheme, so the filter
            // goes in ahead of the escaper that the next case adds.
            s.push_back(kEscURLFilter);
            [[fallthrough]];
          case URLPart::kPreQuery:
            // A CSS string need not be a URL, so it gets the CSS escaper, while url() bodies get
            // URL normalising.
            if (c.state == State::kCSSDqStr || c.state == State::kCSSSqStr) {
              s.push_back(kEscCSS);
            } else {
              s.push_back(kEscURLNorm);
            }
            break;
          case URLPart::kQueryOrFrag:
            s.push_back(kEscURLEsc);
            break;
          case URLPart::kUnknown:
            return ErrCtx(
                fmt::format("{{{{{}}}}} in an ambiguous context within a URL", PipeText(n.pipe)),
                n.line);
        }
        break;
      case State::kSrcset:
        s.push_back(kEscSrcset);
        break;
      case State::kJS:
        s.push_back(kEscJSVal);
        // The action has written a value, so in "{{.X}} / 2" the slash is a division.
        c.js = JSCtx::kDivOp;
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
        s.push_back(kEscJSStr);
        break;
      case State::kJSRegexp:
        s.push_back(kEscJSRegexp);
        break;
      case State::kJSTmplLit:
        return ErrCtx(fmt::format("{{{{{}}}}} appears in a JS template literal", PipeText(n.pipe)),
                      n.line);
      case State::kCSS:
        s.push_back(kEscCSSValue);
        break;
      case State::kText:
        s.push_back(kEscHTML);
        break;
      case State::kRCDATA:
        s.push_back(kEscRCDATA);
        break;
      // Adds nothing of its own: the value's delimiter, looked at below, picks the one escaper
      // that a plain attribute needs.
      case State::kAttr:
        break;
      case State::kAttrName:
      case State::kTag:
        c.state = State::kAttrName;
        s.push_back(kEscHTMLName);
        break;
      default:
        if (IsComment(c.state)) {
          s.push_back(kEscComment);
        } else {
          return ErrCtx(
              fmt::format("unexpected context {} for {{{{{}}}}}", c.String(), PipeText(n.pipe)),
              n.line);
        }
    }
    // An attribute value gets an escaper for its delimiter on top of the one for its content. It
    // goes last because a browser decodes the attribute first and only then reads the script or
    // URL inside.
    switch (c.delim) {
      case Delim::kNone:
        break;
      case Delim::kSpaceOrTagEnd:
        s.push_back(kEscNospace);
        break;
      default:
        s.push_back(kEscAttr);
    }
    AppendEscapers(n.pipe, s);
    return c;
  }

  void AppendEscapers(Pipe& p, const std::vector<const char*>& s) {
    // A pipeline that already ends in html or urlquery gets the escaper in
    // its place when they mean the same, so nothing is escaped twice.
    size_t from = 0;
    if (!p.cmds.empty()) {
      Command& last = p.cmds.back();
      if (last.args.size() == 1 && last.args[0].type == ArgType::kIdent && last.args[0].func &&
          !last.args[0].func->escaper && !s.empty()) {
        const std::string& nm = last.args[0].func->name;
        bool html_like = std::strcmp(s[0], kEscHTML) == 0 || std::strcmp(s[0], kEscAttr) == 0 ||
                         std::strcmp(s[0], kEscRCDATA) == 0;
        bool url_like = std::strcmp(s[0], kEscURLEsc) == 0 || std::strcmp(s[0], kEscURLNorm) == 0;
        // In text, "{{.X | html}}" has its html replaced by kEscHTML instead of getting a second
        // command. Only s[0] can take over the place, so the loop below starts at 1 and still adds
        // the others.
        if ((nm == "html" && html_like) || (nm == "urlquery" && url_like)) {
          last.args[0].func = Fn(s[0]);
          from = 1;
        }
      }
    }
    // Commands are appended in the order of s, each working on the result of the one before. An
    // action at the start of href="..." ends up with kEscURLFilter, kEscURLNorm and kEscAttr, in
    // that order.
    for (size_t i = from; i < s.size(); ++i) {
      Command c;
      Arg a;
      a.type = ArgType::kIdent;
      a.func = Fn(s[i]);
      a.text = s[i];
      c.args.push_back(std::move(a));
      p.cmds.push_back(std::move(c));
    }
  }

  // Walks one text node step by step and rewrites what may not go out as written. b collects the
  // new text and written is the index up to which s has been copied or dropped; unedited stretches
  // are copied only when an edit or the end needs them. A node without edits keeps its text.
  Context EscapeText(Context c, Node& n) {
    const std::string s = n.text;
    std::string b;
    size_t written = 0, i = 0;
    bool edited = false;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, std::string_view(s).substr(i));
      size_t i1 = i + nread;
      if (c.state == State::kText || c.state == State::kRCDATA) {
        size_t end = i1;
        if (c1.state != c.state) {
          // The step ended by entering a tag or comment, whose own '<' must stay. Going back to it
          // excludes it from the replacement: in "a < b<p>" only the first '<' becomes "&lt;".
          for (size_t j = end; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        for (size_t j = i; j < end; ++j) {
          if (s[j] == '<' && qv::ToLowerASCII(std::string_view(s).substr(j, 9)) != "<!doctype") {
            b.append(s, written, j - written);
            b += "&lt;";
            written = j + 1;
            edited = true;
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::kNone) {
        // A dropped block comment must still separate the tokens around it. In a script a comment
        // that spans lines also counts as a line break, which can end a statement, so it leaves a
        // line break rather than a space.
        if (c.state == State::kJSBlockCmt) {
          b += s.substr(written, i1 - written).find_first_of("\n\r") != std::string::npos ? "\n"
                                                                                          : " ";
        } else if (c.state == State::kCSSBlockCmt) {
          b += ' ';
        }
        written = i1;
        edited = true;
      }
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::kNone) {
        size_t cs = i1 - 2;
        if (c1.state == State::kHTMLCmt) cs -= 2;
        b.append(s, written, cs - written);
        written = i1;
        edited = true;
      }
      if (IsInScriptLiteral(c.state)) {
        std::string_view seg = std::string_view(s).substr(i, i1 - i);
        std::string esc = EscapeSpecialScriptTags(seg);
        if (esc != seg) {
          b.append(s, written, i - written);
          b += esc;
          written = i1;
          edited = true;
        }
      }
      // A step that reads nothing is fine when it changes the state, as at an end tag. With
      // neither, the loop would never finish.
      if (i == i1 && c.state == c1.state) {
        return ErrCtx("internal error: no progress in " + c.String(), n.line);
      }
      c = c1;
      i = i1;
      if (c.state == State::kError) {
        c.err_line = n.line;
        return c;
      }
    }
    if (edited && c.state != State::kError) {
      // The tail behind the last edit is still to be copied, unless the node ends inside a comment
      // that is being dropped.
      if (!IsComment(c.state) || c.delim != Delim::kNone) b.append(s, written, std::string::npos);
      n.text = std::move(b);
    }
    return c;
  }

  const Set& set_;
  const Tree* cur_ = nullptr;
  std::string where_;
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> pending_;
  std::map<std::string, Context, std::less<>> output_;
  // The derived names called so far, which EscapeTree uses to notice recursion.
  std::set<std::string> called_;
};

}  // namespace internal

Error Set::EscapeLocked(const std::string& name) const {
  // One escaper serves all entries of the set, so what it learned about shared templates is kept.
  // It refers to this set and changes its tables without a lock of its own, so calls must not
  // overlap.
  if (!escaper_) escaper_ = std::make_shared<internal::Escaper>(*this);
  return escaper_->EscapeEntry(name);
}

}  // namespace qv::platform::tmpl
