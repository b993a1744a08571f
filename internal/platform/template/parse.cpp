/*
 * Turns template source into syntax trees and prints parsed pipelines back as text. ParseText
 * first runs the Lexer over the whole input, then hands the token vector to the Parser, a
 * recursive descent over one shared token index. The Parser also carries the visible variable
 * names and the count of open range bodies, so undefined variables, unknown functions and
 * misplaced break or continue are refused while parsing. The first error ends the work. On success
 * the top-level tree comes first, followed by the trees of define and block bodies in the order
 * they were finished.
 */
#include "internal/platform/template/parse.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

#include "internal/platform/format/format.h"
#include "internal/platform/format/utf8.h"

namespace qv::platform::tmpl::internal {

// An empty list counts as empty, and so does text made only of ASCII whitespace. A node of another
// type makes the result false, even if it would print nothing when run.
bool IsEmptyList(const std::vector<Node>& list) {
  for (const auto& n : list) {
    if (n.type != NodeType::kText) return false;
    for (char c : n.text)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

namespace {

std::string ArgText(const Arg& a);

// Puts a dot before each name starting at index `from`: {"$x", "A", "B"} from 1 gives ".A.B", and
// a `from` at or past the end gives an empty string.
std::string JoinFields(const std::vector<std::string>& ids, size_t from) {
  std::string s;
  for (size_t i = from; i < ids.size(); ++i) {
    s += '.';
    s += ids[i];
  }
  return s;
}

// Recurses through PipeText and CommandText for nested pipelines, and puts the parentheses back
// because the tree keeps only the nesting. Literals come out in their source spelling, since
// ParseTerm stores the raw token in `text`.
std::string ArgText(const Arg& a) {
  switch (a.type) {
    case ArgType::kField:
      return JoinFields(a.idents, 0);
    case ArgType::kVariable:
      // The first ident of a variable is its name with the dollar sign, so only the fields after
      // it get a dot.
      return a.idents[0] + JoinFields(a.idents, 1);
    case ArgType::kDot:
      return ".";
    case ArgType::kNil:
      return "nil";
    case ArgType::kLiteral:
    case ArgType::kIdent:
      return a.text;
    case ArgType::kPipe:
      return "(" + PipeText(a.pipe[0]) + ")";
    case ArgType::kChain:
      return "(" + PipeText(a.pipe[0]) + ")" + JoinFields(a.idents, 0);
  }
  return "";
}

}  // namespace

// Rebuilds a command from its arguments, leaving out identifiers bound to escaping functions, so
// the text matches what the template wrote.
std::string CommandText(const Command& c) {
  std::string s;
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (c.args[i].type == ArgType::kIdent && c.args[i].func && c.args[i].func->escaper) continue;
    // Tests the output and not the index, so a skipped first argument leaves no leading space.
    if (!s.empty()) s += ' ';
    s += ArgText(c.args[i]);
  }
  return s;
}

// Rebuilds a pipeline with its declarations. Commands led by an escaping function are dropped
// whole, so a pipeline of .X followed by an inserted escaper prints as ".X".
std::string PipeText(const Pipe& p) {
  std::string s;
  for (size_t i = 0; i < p.decls.size(); ++i) {
    if (i) s += ", ";
    s += p.decls[i];
  }
  if (!p.decls.empty()) s += p.is_assign ? " = " : " := ";
  // A flag is needed in place of the index because the first command may be one of those skipped,
  // and the bar must stand only between printed commands.
  bool first = true;
  for (const auto& c : p.cmds) {
    if (!c.args.empty() && c.args[0].type == ArgType::kIdent && c.args[0].func &&
        c.args[0].func->escaper)
      continue;
    if (!first) s += " | ";
    first = false;
    s += CommandText(c);
  }
  return s;
}

namespace {

// Token kinds. kSpace is kept as a token because whitespace carries meaning for the parser: ".A.B"
// is one operand while ".A .B" is two arguments.
enum class Tok : uint8_t {
  kText,
  kLeft,
  kRight,
  kSpace,
  kIdent,
  kField,
  kVariable,
  kDot,
  kString,
  kNumber,
  kChar,
  kBool,
  kNil,
  kPipe,
  kLParen,
  kRParen,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

// `val` is the source spelling, so strings keep their quotes, fields their dot and variables their
// dollar sign; the parser strips or decodes them. Lines count from 1.
struct Token {
  Tok type;
  std::string val;
  int line;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as word characters, which keeps multi-byte UTF-8 letters in names whole
// without decoding them.
bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Splits a whole text into tokens. Trim markers and comments are handled
// here, so the parser only sees text, delimiters and action tokens.
class Lexer {
 public:
  // Both arguments are kept as views, so their storage must outlive Run. Tokens copy their text
  // and do not depend on it afterwards.
  Lexer(std::string_view name, std::string_view text) : name_(name), s_(text) {}

  // Each turn takes the text up to the next "{{", trims it as the markers on both sides ask, then
  // skips a comment or passes the action to LexAction. `trim_next` carries a closing trim marker
  // over to the following text.
  Error Run(std::vector<Token>& out) {
    size_t pos = 0;
    bool trim_next = false;
    while (pos < s_.size()) {
      size_t open = s_.find("{{", pos);
      std::string_view text = s_.substr(pos, open == std::string_view::npos ? s_.npos : open - pos);
      bool trim_before = false;
      size_t after_open = 0;
      if (open != std::string_view::npos) {
        after_open = open + 2;
        // The dash is a trim marker only when whitespace follows it: "{{- 3}}" trims and prints 3,
        // whereas "{{-3}}" is the number -3.
        if (after_open + 1 < s_.size() && s_[after_open] == '-' && IsSpace(s_[after_open + 1])) {
          trim_before = true;
        }
      }
      // The previous action or comment ended in a trim marker. Newlines removed here must be
      // counted at once, since the counting loop below sees only the text that remains.
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) {
          if (text[k] == '\n') ++line_;
          ++k;
        }
        text.remove_prefix(k);
      }
      // Taken after the left trim and before counting, so the token reports the line of its first
      // kept character.
      int text_line = line_;
      std::string_view kept = text;
      if (trim_before) {
        while (!kept.empty() && IsSpace(kept.back())) kept.remove_suffix(1);
      }
      // Counts over `text` and not `kept`, so newlines cut by the right trim still advance the
      // line number.
      for (char c : text)
        if (c == '\n') ++line_;
      if (!kept.empty()) out.push_back({Tok::kText, std::string(kept), text_line});
      if (open == std::string_view::npos) break;
      // An opening trim marker takes two bytes, the dash and the whitespace character behind it.
      pos = after_open + (trim_before ? 2 : 0);
      trim_next = false;
      // Comment: {{/* ... */}} with optional trim markers.
      if (s_.substr(pos, 2) == "/*") {
        size_t end = s_.find("*/", pos + 2);
        if (end == std::string_view::npos) return Fail("unclosed comment");
        for (size_t k = pos; k < end; ++k)
          if (s_[k] == '\n') ++line_;
        size_t p = end + 2;
        if (p + 3 <= s_.size() && IsSpace(s_[p]) && s_[p + 1] == '-' &&
            s_.substr(p + 2, 2) == "}}") {
          trim_next = true;
          p += 4;
        } else if (s_.substr(p, 2) == "}}") {
          p += 2;
        } else {
          return Fail("comment ends before closing delimiter");
        }
        pos = p;
        continue;
      }
      out.push_back({Tok::kLeft, "{{", line_});
      QV_RETURN_IF_ERROR(LexAction(pos, out, trim_next));
    }
    // The parser relies on this final token: its lookahead does no bounds check and stops here.
    out.push_back({Tok::kEOF, "", line_});
    return {};
  }

 private:
  Error Fail(std::string_view what) {
    return Error::New(fmt::format("template: {}:{}: {}", name_, line_, what));
  }

  // Lexes one action from `pos` (just after the opening delimiter) through
  // its closing delimiter.
  Error LexAction(size_t& pos, std::vector<Token>& out, bool& trim_next) {
    // Parentheses are balanced per action in the lexer, so a "}}" inside an open parenthesis fails
    // here, before the parser runs.
    int paren = 0;
    while (true) {
      if (pos >= s_.size()) return Fail("unclosed action");
      char c = s_[pos];
      // Closing delimiter, with an optional trim marker before it.
      if (IsSpace(c)) {
        size_t k = pos;
        while (k < s_.size() && IsSpace(s_[k])) ++k;
        // The closing trim marker counts only after whitespace, as in "{{.X -}}". This test must
        // come before the space token is pushed, or the dash would be read as the start of a
        // number.
        if (k + 2 < s_.size() + 0 && s_[k] == '-' && s_.substr(k + 1, 2) == "}}") {
          for (size_t q = pos; q < k; ++q)
            if (s_[q] == '\n') ++line_;
          if (paren) return Fail("unclosed left paren");
          out.push_back({Tok::kRight, "}}", line_});
          pos = k + 3;
          trim_next = true;
          return {};
        }
        // A run of whitespace collapses into one space token, which carries the line reached after
        // the run.
        for (size_t q = pos; q < k; ++q)
          if (s_[q] == '\n') ++line_;
        out.push_back({Tok::kSpace, " ", line_});
        pos = k;
        continue;
      }
      if (s_.substr(pos, 2) == "}}") {
        if (paren) return Fail("unclosed left paren");
        out.push_back({Tok::kRight, "}}", line_});
        pos += 2;
        return {};
      }
      if (c == '|') {
        out.push_back({Tok::kPipe, "|", line_});
        ++pos;
      } else if (c == '(') {
        ++paren;
        out.push_back({Tok::kLParen, "(", line_});
        ++pos;
      } else if (c == ')') {
        // Checking at each step, and not just at the end, refuses ")(" although its total
        // balances.
        if (--paren < 0) return Fail("unexpected right paren");
        out.push_back({Tok::kRParen, ")", line_});
        ++pos;
      } else if (c == ',') {
        out.push_back({Tok::kComma, ",", line_});
        ++pos;
      } else if (c == ':' && pos + 1 < s_.size() && s_[pos + 1] == '=') {
        out.push_back({Tok::kDeclare, ":=", line_});
        pos += 2;
      } else if (c == '=') {
        out.push_back({Tok::kAssign, "=", line_});
        ++pos;
      } else if (c == '"') {
        size_t k = pos + 1;
        while (k < s_.size() && s_[k] != '"') {
          // Skips the escaped character so that \" does not end the string. A line break is
          // refused even right after a backslash; whether the escape itself is valid is left to
          // Unquote.
          if (s_[k] == '\\') ++k;
          if (k < s_.size() && s_[k] == '\n') return Fail("unterminated quoted string");
          ++k;
        }
        if (k >= s_.size()) return Fail("unterminated quoted string");
        out.push_back({Tok::kString, std::string(s_.substr(pos, k + 1 - pos)), line_});
        pos = k + 1;
      } else if (c == '`') {
        size_t k = s_.find('`', pos + 1);
        if (k == std::string_view::npos) return Fail("unterminated raw quoted string");
        // Pushed before the newlines inside are counted, so a raw string that spans lines reports
        // the line where it starts.
        out.push_back({Tok::kString, std::string(s_.substr(pos, k + 1 - pos)), line_});
        for (size_t q = pos; q < k; ++q)
          if (s_[q] == '\n') ++line_;
        pos = k + 1;
      } else if (c == '\'') {
        size_t k = pos + 1;
        while (k < s_.size() && s_[k] != '\'') {
          if (s_[k] == '\\') ++k;
          ++k;
        }
        if (k >= s_.size()) return Fail("unterminated character constant");
        out.push_back({Tok::kChar, std::string(s_.substr(pos, k + 1 - pos)), line_});
        pos = k + 1;
      } else if (c == '$') {
        // A lone "$" is a valid variable token with no name after it; the parser starts with "$"
        // already declared.
        size_t k = pos + 1;
        while (k < s_.size() && IsAlnum(s_[k])) ++k;
        out.push_back({Tok::kVariable, std::string(s_.substr(pos, k - pos)), line_});
        pos = k;
      } else if (c == '.') {
        // A digit after the dot makes a number, so ".5" is a literal and not a field.
        if (pos + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos + 1]))) {
          LexNumber(pos, out);
          continue;
        }
        size_t k = pos + 1;
        while (k < s_.size() && IsAlnum(s_[k])) ++k;
        if (k == pos + 1) {
          out.push_back({Tok::kDot, ".", line_});
        } else {
          // One token per field: ".A.B" gives two adjacent field tokens, which ParseOperand joins.
          out.push_back({Tok::kField, std::string(s_.substr(pos, k - pos)), line_});
        }
        pos = k;
      } else if (c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
        // A sign is accepted only as the start of a number; there are no infix operators, so "+ 1"
        // is an error.
        if ((c == '+' || c == '-') &&
            (pos + 1 >= s_.size() ||
             !(std::isdigit(static_cast<unsigned char>(s_[pos + 1])) || s_[pos + 1] == '.'))) {
          return Fail(fmt::format("unexpected \"{}\" in command", c));
        }
        LexNumber(pos, out);
      } else if (IsAlnum(c)) {
        size_t k = pos;
        while (k < s_.size() && IsAlnum(s_[k])) ++k;
        std::string word(s_.substr(pos, k - pos));
        Tok t = Tok::kIdent;
        // The whole word is compared, so a name that merely starts with "nil" or "true" stays an
        // identifier.
        if (word == "true" || word == "false") t = Tok::kBool;
        if (word == "nil") t = Tok::kNil;
        out.push_back({t, word, line_});
        pos = k;
      } else {
        return Fail(fmt::format("unrecognized character in action: '{}'", c));
      }
    }
  }

  // Takes the longest run that could belong to a number and leaves the checking to ParseTerm, so
  // "12ab" becomes one token and fails there.
  void LexNumber(size_t& pos, std::vector<Token>& out) {
    size_t k = pos;
    if (s_[k] == '+' || s_[k] == '-') ++k;
    // A sign inside the run is accepted only right after an exponent letter: "1e-5" is one token,
    // while "1-5" splits into "1" and "-5".
    while (k < s_.size() &&
           (IsAlnum(s_[k]) || s_[k] == '.' ||
            ((s_[k] == '+' || s_[k] == '-') && k > pos &&
             (s_[k - 1] == 'e' || s_[k - 1] == 'E' || s_[k - 1] == 'p' || s_[k - 1] == 'P'))))
      ++k;
    out.push_back({Tok::kNumber, std::string(s_.substr(pos, k - pos)), line_});
    pos = k;
  }

  std::string_view name_;
  std::string_view s_;
  int line_ = 1;
};

void AppendUTF8(std::string& out, uint32_t r) { qv::utf8::Append(out, static_cast<char32_t>(r)); }

// Unquotes a "..." literal with Go's escapes; false on a bad escape.
bool Unquote(std::string_view q, std::string& out) {
  // The literal still has its quotes, and the first one tells the two forms apart. Raw strings are
  // copied as they stand, backslashes and newlines included.
  if (q.front() == '`') {
    out.assign(q.substr(1, q.size() - 2));
    return true;
  }
  std::string_view s = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n >= s.size() + 0 && i + n > s.size() - 1 + 1) return false;
        uint32_t r = 0;
        for (int k = 1; k <= n; ++k) {
          // Catches a literal exactly one digit short, where i + n equals the length and passes
          // the check above.
          if (i + k >= s.size()) return false;
          int h = qv::HexDigitValue(s[i + k]);
          if (h < 0) return false;
          r = r * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(r);
        } else {
          if (r > 0x10FFFF) return false;
          AppendUTF8(out, r);
        }
        break;
      }
      default:
        // Octal escapes need exactly three digits and must fit a byte: \101 gives 65, the letter
        // A, while \400 is 256 and is refused.
        if (e >= '0' && e <= '7') {
          if (i + 2 >= s.size()) return false;
          uint32_t r = 0;
          for (int k = 0; k < 3; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return false;
            r = r * 8 + static_cast<uint32_t>(d - '0');
          }
          if (r > 255) return false;
          out += static_cast<char>(r);
          // The loop's own increment steps over the third digit.
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

// Recursive descent over the token vector. An instance serves for one Run, which moves its trees
// out, and the function table is held by reference and must outlive it. References to tokens stay
// valid across Next because the vector is not changed after construction.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Token> toks, const FuncTable& funcs)
      : name_(name), toks_(std::move(toks)), funcs_(funcs) {}

  Result<std::vector<Tree>> Run() {
    Tree top;
    top.name = std::string(name_);
    top.parse_name = top.name;
    // Trees of define and block are appended while the top tree is still being built, so its slot
    // is reserved to keep it at index 0.
    trees_.push_back({});  // placeholder for the top tree
    while (true) {
      if (Peek().type == Tok::kEOF) break;
      if (Peek().type == Tok::kLeft) {
        // Looking past "{{" and spaces for "define" moves the index. If it is something else, the
        // index goes back so that ParseNode sees the delimiter again. As this is the one place
        // that accepts define, it works only at top level.
        size_t save = i_;
        Next();
        const Token& kw = PeekNonSpace();
        if (kw.type == Tok::kIdent && kw.val == "define") {
          NextNonSpace();
          if (auto e = ParseDefine(); e) return e;
          continue;
        }
        i_ = save;
      }
      Node n;
      std::string term;
      if (auto e = ParseNode(top.root, term); e) return e;
      // At top level no block is open, so an end or else has nothing to close.
      if (!term.empty())
        return Fail(toks_[i_ > 0 ? i_ - 1 : 0].line, "unexpected {{" + term + "}}");
    }
    trees_[0] = std::move(top);
    return std::move(trees_);
  }

 private:
  const Token& Peek() const { return toks_[i_]; }
  // Does not move past the last token, so repeated calls at the end keep returning EOF.
  const Token& Next() { return toks_[i_ < toks_.size() - 1 ? i_++ : i_]; }
  // Advances the index over spaces, so a later Peek sees the same non-space token. The loop needs
  // no bound because the last token is EOF.
  const Token& PeekNonSpace() {
    while (toks_[i_].type == Tok::kSpace) ++i_;
    return toks_[i_];
  }
  const Token& NextNonSpace() {
    PeekNonSpace();
    return Next();
  }

  Error Fail(int line, std::string_view what) const {
    return Error::New(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::kEOF:
        return "EOF";
      case Tok::kRight:
        return "\"}}\"";
      case Tok::kSpace:
        return "space";
      default:
        return "\"" + t.val + "\"";
    }
  }

  // Expects "define" to be consumed already. The body runs to its own {{end}}, and else is
  // refused. The tree is appended when complete, so a block inside the body comes before it in the
  // result. Duplicate names are not checked here.
  Error ParseDefine() {
    const Token& nt = NextNonSpace();
    int line = nt.line;
    if (nt.type != Tok::kString) return Fail(line, "name of template in define must be a string");
    std::string tname;
    if (!Unquote(nt.val, tname)) return Fail(line, "bad string in define clause");
    if (NextNonSpace().type != Tok::kRight) return Fail(line, "unexpected token in define clause");
    Tree t;
    t.name = tname;
    t.parse_name = std::string(name_);
    std::string term;
    QV_RETURN_IF_ERROR(ParseList(t.root, term, line));
    if (term != "end") return Fail(line, "unexpected {{" + term + "}} in define clause");
    trees_.push_back(std::move(t));
    return {};
  }

  // Parses nodes into `list` until {{end}} or {{else}}; `term` tells which.
  Error ParseList(std::vector<Node>& list, std::string& term, int open_line) {
    while (true) {
      // Reports the line of the opening action, which is more use than the end of the text.
      if (Peek().type == Tok::kEOF) return Fail(open_line, "unexpected EOF");
      QV_RETURN_IF_ERROR(ParseNode(list, term));
      if (!term.empty()) return {};
    }
  }

  // One text or action. Sets `term` to "end", "else", "else if" or
  // "else with" when the action closes a block.
  Error ParseNode(std::vector<Node>& list, std::string& term) {
    // Cleared first because callers take an empty `term` to mean that a plain node was read and
    // parsing goes on.
    term.clear();
    const Token& t = Next();
    if (t.type == Tok::kText) {
      Node n;
      n.type = NodeType::kText;
      n.line = t.line;
      n.text = t.val;
      list.push_back(std::move(n));
      return {};
    }
    if (t.type != Tok::kLeft) return Fail(t.line, "unexpected " + Describe(t));
    const Token& kw = PeekNonSpace();
    int line = kw.line;
    if (kw.type == Tok::kIdent) {
      const std::string word = kw.val;
      if (word == "end") {
        Next();
        if (NextNonSpace().type != Tok::kRight) return Fail(line, "unexpected token in end");
        term = "end";
        return {};
      }
      if (word == "else") {
        Next();
        const Token& after = PeekNonSpace();
        if (after.type == Tok::kIdent && (after.val == "if" || after.val == "with")) {
          // Stops right after the second keyword, with its pipeline and "}}" still unread;
          // ParseControl picks up from there.
          term = "else " + after.val;
          Next();
          return {};
        }
        if (NextNonSpace().type != Tok::kRight) return Fail(line, "unexpected token in else");
        term = "else";
        return {};
      }
      if (word == "if" || word == "range" || word == "with") {
        Next();
        return ParseControl(word, list);
      }
      if (word == "template" || word == "block") {
        Next();
        return ParseTemplate(word == "block", list, line);
      }
      if (word == "define") return Fail(line, "unexpected <define> in command");
      if (word == "break" || word == "continue") {
        Next();
        // The depth tells whether a range body encloses this action, however many if or with
        // blocks lie between.
        if (range_depth_ == 0) return Fail(line, "{{" + word + "}} outside {{range}}");
        if (NextNonSpace().type != Tok::kRight)
          return Fail(line, "unexpected token in {{" + word + "}}");
        Node n;
        n.type = word == "break" ? NodeType::kBreak : NodeType::kContinue;
        n.line = line;
        list.push_back(std::move(n));
        return {};
      }
    }
    Node n;
    n.type = NodeType::kAction;
    n.line = line;
    n.has_pipe = true;
    QV_RETURN_IF_ERROR(ParsePipe("command", Tok::kRight, n.pipe));
    list.push_back(std::move(n));
    return {};
  }

  // Parses the pipeline, the body and an optional else of if, range or with, starting after the
  // keyword. The list node is added only once the closing {{end}} has been read.
  Error ParseControl(const std::string& ctx, std::vector<Node>& list) {
    Node n;
    n.type = ctx == "if" ? NodeType::kIf : ctx == "range" ? NodeType::kRange : NodeType::kWith;
    n.line = Peek().line;
    n.has_pipe = true;
    // Marked before the pipeline is parsed, so variables declared there belong to the block and
    // disappear with it. They remain visible in the else list.
    size_t vars_mark = vars_.size();
    QV_RETURN_IF_ERROR(ParsePipe(ctx, Tok::kRight, n.pipe));
    if (ctx == "range") ++range_depth_;
    std::string term;
    Error e = ParseList(n.list, term, n.line);
    // Lowered before the else list is parsed: a break there does not belong to this range and
    // needs an outer one.
    if (ctx == "range") --range_depth_;
    QV_RETURN_IF_ERROR(e);
    if (term == "else if" || term == "else with") {
      // Drops the five characters of "else ". The rest must equal the current keyword, so "else
      // with" is refused inside an if and "else if" inside a with or range.
      std::string kind = term.substr(5);
      if (kind != ctx) return Fail(n.line, "unexpected {{" + term + "}}");
      // "else if": the else list is one nested block sharing our {{end}}.
      QV_RETURN_IF_ERROR(ParseControl(kind, n.else_list));
    } else if (term == "else") {
      std::string term2;
      QV_RETURN_IF_ERROR(ParseList(n.else_list, term2, n.line));
      if (term2 != "end") return Fail(n.line, "expected end; found {{" + term2 + "}}");
    } else if (term != "end") {
      return Fail(n.line, "unexpected {{" + term + "}}");
    }
    vars_.resize(vars_mark);
    list.push_back(std::move(n));
    return {};
  }

  // Handles both template and block. Its own pipeline is parsed before a block body swaps the
  // variable list, so it can still use the variables around it.
  Error ParseTemplate(bool block, std::vector<Node>& list, int line) {
    const Token& nt = NextNonSpace();
    std::string ctx = block ? "block" : "template";
    if (nt.type != Tok::kString)
      return Fail(line, "unexpected " + Describe(nt) + " in " + ctx + " clause");
    std::string tname;
    if (!Unquote(nt.val, tname)) return Fail(line, "bad string in " + ctx + " clause");
    Node n;
    n.type = NodeType::kTemplate;
    n.line = line;
    n.text = tname;
    // The argument is optional. Without it `has_pipe` is not set and only the closing delimiter is
    // consumed.
    if (PeekNonSpace().type != Tok::kRight) {
      n.has_pipe = true;
      QV_RETURN_IF_ERROR(ParsePipe(ctx, Tok::kRight, n.pipe));
    } else {
      Next();
    }
    if (block) {
      // A block defines the template and calls it in place.
      Tree t;
      t.name = tname;
      t.parse_name = std::string(name_);
      std::string term;
      // The body becomes a template of its own, so it sees just "$" and not the variables around
      // the call. The saved list must come back afterwards for the rest of the enclosing text.
      auto saved = vars_;
      vars_ = {"$"};
      QV_RETURN_IF_ERROR(ParseList(t.root, term, line));
      vars_ = std::move(saved);
      if (term != "end") return Fail(line, "unexpected {{" + term + "}} in block clause");
      trees_.push_back(std::move(t));
    }
    list.push_back(std::move(n));
    return {};
  }

  // Parses optional declarations and then commands joined by bars, up to and including the `end`
  // token, which is "}}" for an action and ")" for a nested pipeline.
  Error ParsePipe(const std::string& ctx, Tok end, Pipe& p) {
    p.line = PeekNonSpace().line;
    // Declarations: $x := / $x = / $i, $e :=
    if (Peek().type == Tok::kVariable) {
      // A leading variable may start a declaration or be a plain operand, as in "$x.Name". Only
      // the token after it decides, so the position is saved for going back.
      size_t save = i_;
      std::vector<std::string> decls;
      while (true) {
        const Token& v = PeekNonSpace();
        if (v.type != Tok::kVariable) break;
        Next();
        const Token& nx = PeekNonSpace();
        if (nx.type == Tok::kDeclare || nx.type == Tok::kAssign) {
          Next();
          decls.push_back(v.val);
          p.is_assign = nx.type == Tok::kAssign;
          break;
        }
        if (nx.type == Tok::kComma) {
          Next();
          decls.push_back(v.val);
          // A comma is allowed only in range and only once: "$i, $e :=" passes, while a comma
          // after the second name fails.
          if (ctx != "range" || decls.size() >= 2)
            return Fail(v.line, "too many declarations in " + ctx);
          continue;
        }
        decls.clear();
        i_ = save;
        break;
      }
      if (!decls.empty()) {
        if (p.is_assign) {
          // Assignment needs names that already exist. A declaration adds its names before the
          // commands are parsed, so the commands of the same pipeline already find them.
          for (const auto& d : decls)
            if (!HasVar(d)) return Fail(p.line, "undefined variable \"" + d + "\"");
        } else {
          for (const auto& d : decls) vars_.push_back(d);
        }
        p.decls = std::move(decls);
      } else {
        i_ = save;
      }
    }
    while (true) {
      const Token& t = PeekNonSpace();
      if (t.type == end) {
        Next();
        if (p.cmds.empty()) return Fail(t.line, "missing value for " + ctx);
        return {};
      }
      // A closer of the wrong kind ends here, for example "}}" where ")" was due.
      if (t.type == Tok::kEOF || t.type == Tok::kRight || t.type == Tok::kRParen)
        return Fail(t.line, "unexpected " + Describe(t) + " in " + ctx);
      Command c;
      QV_RETURN_IF_ERROR(ParseCommand(c));
      p.cmds.push_back(std::move(c));
      if (Peek().type == Tok::kPipe) {
        Next();
        const Token& n2 = PeekNonSpace();
        // A trailing bar is caught here, since the loop would otherwise take `end` as a normal
        // finish.
        if (n2.type == end) return Fail(n2.line, "missing command after |");
      }
    }
  }

  // Collects operands until a bar or closer, which is left unread for ParsePipe. Operands must be
  // separated by space, so a string directly after a field is an error.
  Error ParseCommand(Command& c) {
    while (true) {
      PeekNonSpace();
      Arg a;
      bool have = false;
      QV_RETURN_IF_ERROR(ParseOperand(a, have));
      if (have) c.args.push_back(std::move(a));
      const Token& t = Peek();
      if (t.type == Tok::kSpace) {
        Next();
        if (PeekNonSpace().type == Tok::kRight || Peek().type == Tok::kRParen ||
            Peek().type == Tok::kPipe)
          break;
        continue;
      }
      if (t.type == Tok::kRight || t.type == Tok::kRParen || t.type == Tok::kPipe) break;
      return Fail(t.line, "unexpected " + Describe(t) + " in operand");
    }
    // Reached when a bar follows another bar with no operand between them.
    if (c.args.empty()) return Fail(Peek().line, "empty command");
    return {};
  }

  bool HasVar(const std::string& v) const {
    for (const auto& x : vars_)
      if (x == v) return true;
    return false;
  }

  Error ParseOperand(Arg& a, bool& have) {
    QV_RETURN_IF_ERROR(ParseTerm(a, have));
    if (!have) return {};
    // Uses Peek, which does not skip spaces, so only a field directly attached to the term extends
    // it.
    if (Peek().type == Tok::kField) {
      if (a.type == ArgType::kField || a.type == ArgType::kVariable) {
        // keep extending the same chain
      } else if (a.type == ArgType::kPipe) {
        // The parenthesized pipeline stays in place and the fields are added to it, as in "(index
        // .M 1).Name".
        a.type = ArgType::kChain;
      } else if (a.type == ArgType::kDot || a.type == ArgType::kNil ||
                 a.type == ArgType::kLiteral) {
        return Fail(Peek().line, "unexpected . after term \"" + a.text + "\"");
      } else {
        a.type = ArgType::kChain;
        Arg inner = std::move(a);
        a = Arg{};
        a.type = ArgType::kChain;
        Pipe p;
        Command c;
        c.args.push_back(std::move(inner));
        p.cmds.push_back(std::move(c));
        a.pipe.push_back(std::move(p));
      }
      while (Peek().type == Tok::kField) a.idents.push_back(Next().val.substr(1));
    }
    return {};
  }

  // Reads one term. If the token cannot start one, `have` becomes false and nothing is consumed,
  // leaving the caller to judge the token.
  Error ParseTerm(Arg& a, bool& have) {
    const Token& t = Peek();
    have = true;
    a.text = t.val;
    switch (t.type) {
      case Tok::kIdent: {
        Next();
        auto it = funcs_.find(t.val);
        // Names are resolved while parsing. Functions flagged as escapers are reported as
        // undefined even if the table holds them, so templates cannot call them directly.
        if (it == funcs_.end() || it->second->escaper)
          return Fail(t.line, "function \"" + t.val + "\" not defined");
        a.type = ArgType::kIdent;
        a.func = it->second;
        return {};
      }
      case Tok::kDot:
        Next();
        a.type = ArgType::kDot;
        return {};
      case Tok::kNil:
        Next();
        a.type = ArgType::kNil;
        return {};
      case Tok::kVariable:
        Next();
        if (!HasVar(t.val)) return Fail(t.line, "undefined variable \"" + t.val + "\"");
        a.type = ArgType::kVariable;
        // The dollar sign is kept in the first ident, whereas field names are stored without their
        // dot.
        a.idents.push_back(t.val);
        return {};
      case Tok::kField:
        Next();
        a.type = ArgType::kField;
        a.idents.push_back(t.val.substr(1));
        return {};
      case Tok::kBool:
        Next();
        a.type = ArgType::kLiteral;
        a.literal = Value(t.val == "true");
        return {};
      case Tok::kString: {
        Next();
        std::string s;
        if (!Unquote(t.val, s)) return Fail(t.line, "bad string: " + t.val);
        a.type = ArgType::kLiteral;
        a.literal = Value(std::move(s));
        return {};
      }
      case Tok::kChar: {
        Next();
        std::string s;
        // Swaps the single quotes for double ones so that Unquote can decode the escapes.
        std::string q = "\"" + t.val.substr(1, t.val.size() - 2) + "\"";
        if (t.val == "'\"'") q = "\"\\\"\"";
        if (!Unquote(q, s) || s.empty())
          return Fail(t.line, "malformed character constant: " + t.val);
        // Decode the single rune.
        uint32_t r = static_cast<unsigned char>(s[0]);
        // Decodes UTF-8 by hand. `n` is the number of continuation bytes, and the mask keeps the
        // payload bits of the lead byte: for C3 A9, n is 1, C3 leaves 3, and 3 * 64 + 0x29 gives
        // 233. A single byte from \x is taken as its own value.
        if (r >= 0x80 && s.size() > 1) {
          int n = r >= 0xF0 ? 3 : r >= 0xE0 ? 2 : 1;
          r &= (0x3F >> n);
          for (int k = 1; k <= n && k < static_cast<int>(s.size()); ++k)
            r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
        }
        a.type = ArgType::kLiteral;
        a.literal = Value(static_cast<int64_t>(r));
        return {};
      }
      case Tok::kNumber: {
        Next();
        a.type = ArgType::kLiteral;
        std::string num;
        // Underscores are dropped wherever they stand, so "1_000" is 1000.
        for (char c : t.val)
          if (c != '_') num += c;
        bool neg = !num.empty() && num[0] == '-';
        std::string body = (num[0] == '-' || num[0] == '+') ? num.substr(1) : num;
        int base = 10;
        std::string digits = body;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
          base = 16;
          digits = body.substr(2);
        } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
          base = 8;
          digits = body.substr(2);
        } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
          base = 2;
          // A leading zero means octal: "017" is 15, and "09" fails because 9 is no octal digit. A
          // lone "0" stays decimal, and a point or exponent keeps "0.5" a float.
          digits = body.substr(2);
        } else if (body.size() > 1 && body[0] == '0' &&
                   body.find_first_of(".eE") == std::string::npos) {
          base = 8;
          digits = body.substr(1);
        }
        bool is_float = base == 10 && body.find_first_of(".eE") != std::string::npos;
        if (!is_float) {
          uint64_t u = 0;
          auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
          // All digits must be consumed, which refuses "12ab". A value too large for 64 bits also
          // fails here.
          if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
            if (neg) {
              // A negative magnitude may reach 2^63, one more than INT64_MAX, so the smallest
              // int64 can be written. Negating in unsigned arithmetic avoids signed overflow at
              // that value.
              if (u > static_cast<uint64_t>(INT64_MAX) + 1)
                return Fail(t.line, "number out of range: " + t.val);
              a.literal = Value(static_cast<int64_t>(0 - u));
            } else if (u <= static_cast<uint64_t>(INT64_MAX)) {
              a.literal = Value(static_cast<int64_t>(u));
            } else {
              // Positive values above INT64_MAX stay unsigned, so 9223372036854775808 does not
              // turn negative.
              a.literal = Value(u);
            }
            return {};
          }
          return Fail(t.line, "bad number syntax: \"" + t.val + "\"");
        }
        char* endp = nullptr;
        double d = std::strtod(num.c_str(), &endp);
        // strtod stops at the first character it cannot use, so "1.2.3" is refused by the rest it
        // leaves.
        if (!endp || *endp != 0) return Fail(t.line, "bad number syntax: \"" + t.val + "\"");
        a.literal = Value(d);
        return {};
      }
      case Tok::kLParen: {
        Next();
        a.type = ArgType::kPipe;
        // The nested pipeline lives in a vector with one element, which is why readers use index
        // 0.
        a.pipe.emplace_back();
        return ParsePipe("parenthesized pipeline", Tok::kRParen, a.pipe[0]);
      }
      default:
        have = false;
        return {};
    }
  }

  std::string_view name_;
  std::vector<Token> toks_;
  const FuncTable& funcs_;
  size_t i_ = 0;
  // Visible variable names, with inner scopes at the back, so closing a block just cuts the list
  // to its earlier length.
  std::vector<std::string> vars_{"$"};
  int range_depth_ = 0;
  std::vector<Tree> trees_;
};

}  // namespace

// The whole text is lexed before parsing starts, so a lexical error near the end is reported ahead
// of a syntax error near the beginning.
Result<std::vector<Tree>> ParseText(std::string_view name, std::string_view text,
                                    const FuncTable& funcs) {
  std::vector<Token> toks;
  Lexer lx(name, text);
  QV_RETURN_IF_ERROR(lx.Run(toks));
  Parser p(name, std::move(toks), funcs);
  return p.Run();
}

}  // namespace qv::platform::tmpl::internal
