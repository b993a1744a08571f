// Built-in functions and escaping functions.

#include "internal/platform/template/funcs.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "internal/platform/format/format.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/template/escape_fns.h"
#include "internal/platform/template/template.h"

namespace qv::platform::tmpl {

namespace internal {

namespace {

// Provides the functions that templates can call, as tables from name to entry. Builtins covers
// logic, comparison, indexing, printing and escaping, and EscaperFuncs wraps the separate escaping
// functions and marks them as such. A function receives its evaluated arguments as a span and
// returns a value or an error without a position, which the executor adds. The comparison
// functions all rest on Eq and Lt, while the printing and escaping ones turn values into text
// through Sprint, Sprintf or the value's own text form.
std::shared_ptr<const FuncEntry> Entry(std::string name, Func fn,
                                       FuncEntry::Special sp = FuncEntry::kNone,
                                       bool escaper = false) {
  auto e = std::make_shared<FuncEntry>();
  e->name = std::move(name);
  e->fn = std::move(fn);
  e->special = sp;
  e->escaper = escaper;
  return e;
}

Error ArgCount(std::string_view name, size_t want, size_t got) {
  return Errorf("wrong number of args for {}: want {} got {}", name, want, got);
}

// Comparison classes, coarser than Kind: two values can be compared only within the same class.
enum class Basic { kBool, kInt, kFloat, kString, kNull, kOther };

// Signed and unsigned integers share a class, so they compare with each other. Floats are
// separate, and times, lists, maps, records and functions end up in kOther.
Basic BasicKind(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return Basic::kBool;
    case Kind::kInt:
    case Kind::kUint:
      return Basic::kInt;
    case Kind::kFloat:
      return Basic::kFloat;
    case Kind::kString:
      return Basic::kString;
    case Kind::kNull:
      return Basic::kNull;
    default:
      return Basic::kOther;
  }
}

// -1, 0, 1 comparing two integers that may be signed or unsigned.
int CompareInts(const Value& a, const Value& b) {
  if (a.kind() == Kind::kInt && b.kind() == Kind::kInt)
    return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt();
  if (a.kind() == Kind::kUint && b.kind() == Kind::kUint)
    return a.AsUint() < b.AsUint() ? -1 : a.AsUint() > b.AsUint();
  // For mixed signs, a negative value is settled before the cast, which would otherwise turn -1
  // into the largest uint64_t and make it compare greater than every smaller unsigned value.
  if (a.kind() == Kind::kInt) {
    if (a.AsInt() < 0) return -1;
    uint64_t x = static_cast<uint64_t>(a.AsInt());
    return x < b.AsUint() ? -1 : x > b.AsUint();
  }
  // The mirrored case: here b is the signed one, so a negative b makes a the greater.
  if (b.AsInt() < 0) return 1;
  uint64_t y = static_cast<uint64_t>(b.AsInt());
  return a.AsUint() < y ? -1 : a.AsUint() > y;
}

Result<bool> Eq(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  // Null equals only null. Testing it first means that comparing a list with null gives false
  // instead of the error below.
  if (ka == Basic::kNull || kb == Basic::kNull) return ka == kb;
  if (ka == Basic::kOther || kb == Basic::kOther) {
    // Two times are the one pair in kOther that can be compared. For the rest the message names
    // the first operand that falls outside the basic classes.
    if (a.kind() == Kind::kTime && b.kind() == Kind::kTime) return a.AsTime() == b.AsTime();
    return Error::New("non-comparable type " + (ka == Basic::kOther ? a : b).TypeName());
  }
  // Values are not converted between classes, so eq 1 1.0 is an error and not true.
  if (ka != kb) return Error::New("incompatible types for comparison");
  switch (ka) {
    case Basic::kBool:
      return a.AsBool() == b.AsBool();
    case Basic::kInt:
      return CompareInts(a, b) == 0;
    case Basic::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Basic::kString:
      return a.AsString() == b.AsString();
    default:
      return false;
  }
}

// Stricter than Eq: bools, nulls and times have no order here and give an error. Strings are
// ordered by bytes, not by any language's rules.
Result<bool> Lt(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  if (ka == Basic::kBool || ka == Basic::kNull || ka == Basic::kOther || kb == Basic::kBool ||
      kb == Basic::kNull || kb == Basic::kOther)
    return Error::New("invalid type for comparison");
  if (ka != kb) return Error::New("incompatible types for comparison");
  switch (ka) {
    case Basic::kInt:
      return CompareInts(a, b) < 0;
    case Basic::kFloat:
      return a.AsFloat() < b.AsFloat();
    case Basic::kString:
      return a.AsString() < b.AsString();
    default:
      return false;
  }
}

// Converts an index to int64_t. Unsigned values above INT64_MAX are refused because the cast could
// not represent them. Negative values pass through, so callers must check the lower bound as well
// as the upper.
Result<int64_t> IndexArg(const Value& v) {
  if (v.kind() == Kind::kInt) return v.AsInt();
  if (v.kind() == Kind::kUint) {
    if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) return Error::New("index out of range");
    return static_cast<int64_t>(v.AsUint());
  }
  if (v.is_null()) return Error::New("cannot index slice/array with nil");
  return Error::New("cannot index slice/array with type " + v.TypeName());
}

// Applies the indexes one after another, each to the result of the one before. With a map whose
// "a" holds the list [7, 8], the indexes "a" and 1 first select the list and then 8. Without any
// index the item itself is returned.
Result<Value> Index(std::span<const Value> args) {
  if (args.empty()) return ArgCount("index", 1, 0);
  Value item = args[0];
  if (item.is_null()) return Error::New("index of untyped nil");
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& k = args[i];
    switch (item.kind()) {
      case Kind::kList: {
        QV_ASSIGN_OR_RETURN(int64_t x, IndexArg(k));
        const List& l = item.AsList();
        if (x < 0 || static_cast<size_t>(x) >= l.size())
          return Errorf("error calling index: index out of range: {}", x);
        item = l[static_cast<size_t>(x)];
        break;
      }
      case Kind::kString: {
        QV_ASSIGN_OR_RETURN(int64_t x, IndexArg(k));
        const std::string& s = item.AsString();
        if (x < 0 || static_cast<size_t>(x) >= s.size())
          return Errorf("error calling index: index out of range: {}", x);
        // Indexing a string gives one byte as a number, 65 for "A", and not a substring or a
        // decoded character.
        item = Value(static_cast<uint8_t>(s[static_cast<size_t>(x)]));
        break;
      }
      case Kind::kMap: {
        if (k.kind() != Kind::kString)
          return Errorf("value has type {}; should be string", k.TypeName());
        const Value* f = item.FindField(k.AsString());
        // A missing key gives null whatever the set's missing-key option says; indexing further
        // into that null is then an error.
        item = f ? *f : Value();
        break;
      }
      case Kind::kNull:
        return Error::New("index of nil pointer");
      default:
        return Errorf("can't index item of type {}", item.TypeName());
    }
  }
  return item;
}

// Takes the item and up to two bounds for a string, or three indexes for a list. String bounds are
// byte offsets.
Result<Value> Slice(std::span<const Value> args) {
  if (args.empty()) return ArgCount("slice", 1, 0);
  const Value& item = args[0];
  if (args.size() > 4) return Errorf("too many slice indexes: {}", args.size() - 1);
  size_t len = 0;
  if (item.kind() == Kind::kString) {
    if (args.size() > 3) return Errorf("cannot 3-index slice a string");
    len = item.AsString().size();
  } else if (item.kind() == Kind::kList) {
    len = item.AsList().size();
  } else {
    return Errorf("can't slice item of type {}", item.TypeName());
  }
  // Bounds left out default to the whole item. For "hello" with 1 and 3 the array becomes {1, 3}
  // and the result is the two bytes "el"; with only 1 it is {1, 5}, giving "ello".
  int64_t idx[2] = {0, static_cast<int64_t>(len)};
  for (size_t i = 1; i < args.size() && i <= 2; ++i) {
    QV_ASSIGN_OR_RETURN(idx[i - 1], IndexArg(args[i]));
    // A bound equal to the length is allowed, since the end is exclusive and an empty result at
    // the end is valid.
    if (idx[i - 1] < 0 || idx[i - 1] > static_cast<int64_t>(len))
      return Errorf("index out of range: {}", idx[i - 1]);
  }
  if (idx[0] > idx[1]) return Errorf("invalid slice index: {} > {}", idx[0], idx[1]);
  if (item.kind() == Kind::kString)
    return Value(
        item.AsString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  const List& l = item.AsList();
  return Value(List(l.begin() + idx[0], l.begin() + idx[1]));
}

// For strings this is the number of bytes, so a two-byte UTF-8 character counts as 2. Null is an
// error here, not zero.
Result<Value> Len(std::span<const Value> args) {
  if (args.size() != 1) return ArgCount("len", 1, args.size());
  const Value& v = args[0];
  switch (v.kind()) {
    case Kind::kString:
      return Value(static_cast<int64_t>(v.AsString().size()));
    case Kind::kList:
      return Value(static_cast<int64_t>(v.AsList().size()));
    case Kind::kMap:
      return Value(static_cast<int64_t>(v.AsMap().size()));
    case Kind::kNull:
      return Error::New("len of nil pointer");
    default:
      return Errorf("len of type {}", v.TypeName());
  }
}

// Appends the text form of `v` as fmt's %v does; strings verbatim.
void AppendV(std::string& out, const Value& v) { v.AppendText(out); }

// Pads to at least width and never shortens. The minus flag wins over zero, because zeros on the
// right would change a number.
std::string Pad(std::string s, int width, bool minus, bool zero) {
  // width counts characters; good enough for the ASCII that printf sees.
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  if (width <= n) return s;
  size_t fill = static_cast<size_t>(width - n);
  if (minus) return s + std::string(fill, ' ');
  if (zero) {
    // Zeros go between the sign and the digits: "-5" at width 5 needs three of them and becomes
    // "-0005".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

}  // namespace

std::string Quote(std::string_view s) { return qv::Quote(s); }

// Puts a space only between neighbours that are both not strings, so 1, 2, "a", 3 gives "1 2a3".
std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_str = args[i].kind() == Kind::kString;
    if (i > 0 && !is_str && args[i - 1].kind() != Kind::kString) out += ' ';
    AppendV(out, args[i]);
  }
  return out;
}

// Scans the format once, reading flags, width, precision and verb after each percent sign, while
// argi tracks the next unused argument. Mistakes in the format or the arguments are written into
// the output as "%!" markers and are not returned as errors, so a wrong verb does not stop the
// template.
Result<std::string> Sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool minus = false, plus = false, zero = false, space = false, sharp = false;
    // Flags may come in any order. A leading 0 is taken here, so in "%05d" it becomes the flag and
    // the width that follows is 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        minus = true;
      else if (fl == '+')
        plus = true;
      else if (fl == '0')
        zero = true;
      else if (fl == ' ')
        space = true;
      else if (fl == '#')
        sharp = true;
      else
        break;
    }
    int width = -1, prec = -1;
    // Reads a number for width or precision and leaves -1 when there is none. For "12" v goes from
    // -1 to 1 to 12. A star takes the next argument instead, which is used up even when it is not
    // a signed integer.
    auto num = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == Kind::kInt)
          dst = static_cast<int>(args[argi].AsInt());
        ++argi;
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') v = (v < 0 ? 0 : v * 10) + (f[i++] - '0');
      dst = v;
    };
    num(width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      num(prec);
      // A dot without digits means precision zero, as in C, so "%.f" prints no decimals.
      if (prec < 0) prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // Handled before the argument check, because a literal percent sign uses no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& a = args[argi++];
    std::string s;
    // Marks a verb that does not fit the argument's kind, in the form %!d(type=text). The argument
    // still counts as used, so later verbs stay lined up with theirs.
    auto bad = [&]() {
      s = "%!" + std::string(1, verb) + "(" + a.TypeName() + "=" + a.ToText() + ")";
    };
    switch (verb) {
      case 'v':
      case 's':
        // A plain number without a stringer does not fit "%s", whereas "%v" accepts it.
        if (verb == 's' && a.kind() != Kind::kString && !a.HasStringer() && a.is_number()) {
          bad();
          break;
        }
        s = a.ToText();
        // Precision shortens string values only: "%.2s" of "hello" gives "he".
        if (prec >= 0 && a.kind() == Kind::kString && static_cast<int>(s.size()) > prec)
          s.resize(prec);
        break;
      case 'q':
        if (a.kind() == Kind::kString)
          s = Quote(a.AsString());
        else if (a.kind() == Kind::kInt)
          s = "'" + std::string(1, static_cast<char>(a.AsInt())) + "'";
        else
          bad();
        break;
      case 't':
        if (a.kind() == Kind::kBool)
          s = a.AsBool() ? "true" : "false";
        else
          bad();
        break;
      case 'd':
        if (a.kind() == Kind::kInt)
          s = std::to_string(a.AsInt());
        else if (a.kind() == Kind::kUint)
          s = std::to_string(a.AsUint());
        else
          bad();
        // Adds the sign to non-negative numbers, plus winning over space. The test for '%' keeps
        // it off the mismatch marker written just above.
        if ((plus || space) && !s.empty() && s[0] != '-' && s[0] != '%') s = (plus ? "+" : " ") + s;
        break;
      case 'c':
        if (a.kind() == Kind::kInt) {
          std::string u;
          qv::utf8::Append(u, static_cast<char32_t>(a.AsInt()));
          s = u;
        } else
          bad();
        break;
      case 'x':
      case 'X': {
        bool up = verb == 'X';
        if (a.kind() == Kind::kInt) {
          int64_t v = a.AsInt();
          // The magnitude is computed in unsigned arithmetic, because negating INT64_MIN as a
          // signed value would overflow. With the sharp flag -255 becomes "-0xff", the sign coming
          // before the prefix.
          uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          s = (v < 0 ? "-" : "") + std::string(sharp ? (up ? "0X" : "0x") : "") +
              (up ? fmt::format("{:X}", m) : fmt::format("{:x}", m));
        } else if (a.kind() == Kind::kUint) {
          s = std::string(sharp ? (up ? "0X" : "0x") : "") +
              (up ? fmt::format("{:X}", a.AsUint()) : fmt::format("{:x}", a.AsUint()));
        } else if (a.kind() == Kind::kString) {
          // Strings are written as two hex digits per byte, so "hi" gives "6869".
          for (unsigned char ch : a.AsString())
            s += up ? fmt::format("{:02X}", ch) : fmt::format("{:02x}", ch);
        } else
          bad();
        break;
      }
      case 'o':
        if (a.kind() == Kind::kInt)
          s = fmt::format("{:o}", a.AsInt());
        else if (a.kind() == Kind::kUint)
          s = fmt::format("{:o}", a.AsUint());
        else
          bad();
        break;
      case 'b':
        if (a.kind() == Kind::kInt)
          s = fmt::format("{:b}", a.AsInt());
        else if (a.kind() == Kind::kUint)
          s = fmt::format("{:b}", a.AsUint());
        else
          bad();
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        double d;
        // Integers are not converted to floating point, so "%f" with an integer gives the mismatch
        // marker.
        if (a.kind() == Kind::kFloat)
          d = a.AsFloat();
        else {
          bad();
          break;
        }
        if (std::isinf(d)) {
          s = d > 0 ? (plus ? "+Inf" : "+Inf") : "-Inf";
          break;
        }
        if (std::isnan(d)) {
          s = "NaN";
          break;
        }
        // Builds the equivalent fmt specification, whose grammar fixes the order of sign, '#',
        // precision and type. "%+.2f" becomes "{:+.2f}", which turns 3.14159 into "+3.14". The
        // width is left out because Pad applies it for all verbs below.
        std::string format_text = "{:";
        if (plus)
          format_text += '+';
        else if (space)
          format_text += ' ';
        if (sharp) format_text += '#';
        if (prec >= 0)
          format_text += "." + std::to_string(prec);
        else if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E')
          format_text += ".6";
        char fv = verb == 'F' ? 'f' : verb;
        if (verb == 'g' || verb == 'G') {
          // Without a precision, "%g" uses the value's own text form, so it matches what printing
          // the float directly gives. The break leaves the verb switch and skips the fmt call.
          if (prec < 0) {
            std::string t;
            Value(d).AppendText(t);
            if (plus && d >= 0) t = "+" + t;
            s = t;
            break;
          }
        }
        format_text += fv;
        format_text += '}';
        s = fmt::format(fmt::runtime(format_text), d);
        if (verb == 'e' || verb == 'E') {
          // Go prints at least two exponent digits, as C does.
        }
        break;
      }
      case 'T':
        s = a.TypeName();
        break;
      default:
        s = "%!" + std::string(1, verb) + "(" + a.TypeName() + "=" + a.ToText() + ")";
    }
    if (width >= 0)
      s = Pad(std::move(s), width, minus, zero && verb != 's' && verb != 'v' && verb != 'q');
    out += s;
  }
  // Unused arguments are listed at the end rather than dropped. A star or verb that ran out of
  // arguments can leave argi at or past the end, and then nothing is added.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName() + "=" + args[k].ToText();
    }
    out += ")";
  }
  return out;
}

FuncTable Builtins() {
  FuncTable t;
  auto add = [&](std::string name, Func fn, FuncEntry::Special sp = FuncEntry::kNone) {
    t[name] = Entry(name, std::move(fn), sp);
  };
  // These two have no function to call. The special tag makes the executor evaluate them itself,
  // since arguments evaluated beforehand could not be skipped.
  add("and", nullptr, FuncEntry::kAnd);
  add("or", nullptr, FuncEntry::kOr);
  add("not", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return ArgCount("not", 1, a.size());
    return Value(!a[0].Truth());
  });
  add("len", Len);
  add("index", Index);
  add("slice", Slice);
  add("print", [](std::span<const Value> a) -> Result<Value> { return Value(Sprint(a)); });
  // Unlike print, this puts a space between all arguments, strings included, and ends with a
  // newline.
  add("println", [](std::span<const Value> a) -> Result<Value> {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ' ';
      a[i].AppendText(out);
    }
    out += '\n';
    return Value(std::move(out));
  });
  add("printf", [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return Error::New("wrong number of args for printf: want at least 1 got 0");
    if (a[0].kind() != Kind::kString)
      return Errorf("wrong type for value; expected string; got {}", a[0].TypeName());
    QV_ASSIGN_OR_RETURN(std::string s, Sprintf(a[0].AsString(), a.subspan(1)));
    return Value(std::move(s));
  });
  // The three escaping built-ins join their arguments with Sprint first and then escape the result
  // as one string.
  add("html",
      [](std::span<const Value> a) -> Result<Value> { return Value(HTMLEscapeString(Sprint(a))); });
  add("urlquery",
      [](std::span<const Value> a) -> Result<Value> { return Value(URLQueryEscape(Sprint(a))); });
  add("js",
      [](std::span<const Value> a) -> Result<Value> { return Value(JSEscapeString(Sprint(a))); });
  // Calls a function held as a value. This is how a function stored in a map can be run, since
  // field access returns it uncalled there.
  add("call", [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return Error::New("wrong number of args for call: want at least 1 got 0");
    if (a[0].kind() != Kind::kFunc) return Errorf("non-function of type {}", a[0].TypeName());
    return a[0].AsFunc()(a.subspan(1));
  });
  // Compares the first argument with each of the others and is true on the first match. eq 3 1 3
  // "x" returns true before reaching "x", while eq 3 "x" 3 fails on the mismatched kinds.
  add("eq", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() < 2) return Error::New("missing argument for comparison");
    for (size_t i = 1; i < a.size(); ++i) {
      QV_ASSIGN_OR_RETURN(bool e, Eq(a[0], a[i]));
      if (e) return Value(true);
    }
    return Value(false);
  });
  add("ne", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return ArgCount("ne", 2, a.size());
    QV_ASSIGN_OR_RETURN(bool e, Eq(a[0], a[1]));
    return Value(!e);
  });
  add("lt", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return ArgCount("lt", 2, a.size());
    QV_ASSIGN_OR_RETURN(bool l, Lt(a[0], a[1]));
    return Value(l);
  });
  // Asks for less and then for equal, rather than negating a swapped Lt, so that a NaN operand
  // gives false as floating-point comparison requires.
  add("le", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return ArgCount("le", 2, a.size());
    QV_ASSIGN_OR_RETURN(bool l, Lt(a[0], a[1]));
    if (l) return Value(true);
    QV_ASSIGN_OR_RETURN(bool e, Eq(a[0], a[1]));
    return Value(e);
  });
  // The operands are swapped, so a > b is computed as b < a and follows the same kind rules as lt.
  add("gt", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return ArgCount("gt", 2, a.size());
    QV_ASSIGN_OR_RETURN(bool l, Lt(a[1], a[0]));
    return Value(l);
  });
  add("ge", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return ArgCount("ge", 2, a.size());
    QV_ASSIGN_OR_RETURN(bool l, Lt(a[1], a[0]));
    if (l) return Value(true);
    QV_ASSIGN_OR_RETURN(bool e, Eq(a[0], a[1]));
    return Value(e);
  });
  return t;
}

FuncTable EscaperFuncs() {
  FuncTable t;
  // The last argument sets the escaper flag, which tells these entries apart from the built-ins.
  for (const auto& [name, fn] : EscapingFunctions())
    t[name] = Entry(name, fn, FuncEntry::kNone, true);
  return t;
}

}  // namespace internal

}  // namespace qv::platform::tmpl
