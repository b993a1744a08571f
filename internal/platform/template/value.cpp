/*
 * Implements the parts of Value that depend on its kind: building records and decorated values,
 * finding fields, truth, type names, the text form and equality. kind_ tells which type ptr_
 * really points to, so the methods test it before they cast. The optional named_ decoration comes
 * first for type name and text, while truth and equality ignore it. Printing goes through
 * AppendText, which recurses into lists, maps and records and appends to a single string owned by
 * the caller.
 */
#include "internal/platform/template/value.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>

namespace qv::platform::tmpl {

namespace {
// Returned by reference from AsString, AsList and AsMap when the kind doesn't match, so they must
// live as long as the program. A caller can thus read a null as an empty string or list without
// testing first.
const std::string kEmptyString;
const List kEmptyList;
const Map kEmptyMap;
}  // namespace

Value Value::Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields,
                    std::function<std::string()> stringer, std::vector<bool> omit_empty) {
  Value v;
  v.kind_ = Kind::kRecord;
  // The record is filled while still mutable and then stored as a pointer to const. Copies of the
  // Value share it from then on, so it must not change afterwards.
  auto rec = std::make_shared<RecordData>();
  rec->type_name = std::move(type_name);
  rec->fields = std::move(fields);
  rec->stringer = std::move(stringer);
  rec->omit_empty = std::move(omit_empty);
  v.ptr_ = std::move(rec);
  return v;
}

Value Value::WithStringer(std::string type_name,
                          std::function<std::string(const Value&)> stringer) const {
  Value v = *this;
  // Replaces an earlier decoration, if there is one. Kind and payload stay as they were, so a
  // decorated 1000 still equals a plain 1000.
  v.named_ = std::make_shared<const Named>(Named{std::move(type_name), std::move(stringer)});
  return v;
}

// The kind stays null: the value is false and prints "<nil>", and only TypeName shows the given
// name.
Value Value::NullOf(std::string type_name) {
  Value v;
  v.named_ = std::make_shared<const Named>(Named{std::move(type_name), nullptr});
  return v;
}

namespace {
// Compares without regard to ASCII case and underscores. Underscores are skipped on both sides
// before the end test, so trailing ones don't count either. With "BrandURL" and "brand_url", the
// "_" is skipped after "d" and "U" then meets "u".
bool LooseNameEq(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (true) {
    while (i < a.size() && a[i] == '_') ++i;
    while (j < b.size() && b[j] == '_') ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    // The cast is needed because tolower is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[j])))
      return false;
    ++i;
    ++j;
  }
}
}  // namespace

// Two full passes, so that an exact name wins even behind a loose match: with fields "a_b" and
// "ab", "ab" finds the second. Among equal names the first wins. The pointer refers into the
// record and is valid only while the record lives.
const Value* RecordData::Find(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  for (const auto& [k, v] : fields)
    if (LooseNameEq(k, name)) return &v;
  return nullptr;
}

const std::string& Value::AsString() const {
  return kind_ == Kind::kString ? *static_cast<const std::string*>(ptr_.get()) : kEmptyString;
}
const List& Value::AsList() const {
  return kind_ == Kind::kList ? *static_cast<const List*>(ptr_.get()) : kEmptyList;
}
const Map& Value::AsMap() const {
  return kind_ == Kind::kMap ? *static_cast<const Map*>(ptr_.get()) : kEmptyMap;
}

const Value* Value::FindField(std::string_view name) const {
  // The kind must be tested first, since AsRecord casts without a check. Map keys, unlike record
  // fields, match exactly. A nullptr means absent, which differs from a pointer to a null Value.
  if (kind_ == Kind::kRecord) return AsRecord().Find(name);
  if (kind_ == Kind::kMap) {
    const Map& m = AsMap();
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
  }
  return nullptr;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return u_.b;
    case Kind::kInt:
      return u_.i != 0;
    case Kind::kUint:
      return u_.u != 0;
    case Kind::kFloat:
      return u_.f != 0;
    case Kind::kString:
      return !AsString().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
    case Kind::kRecord:
    // True whatever they contain, even a record without fields or the zero time; templates must
    // call IsZero or the like to tell the latter.
    case Kind::kTime:
    case Kind::kFunc:
      return true;
  }
  return false;
}

bool Value::HasStringer() const {
  // named_ may be set without a stringer, as NullOf does, so both are tested.
  return (named_ && named_->stringer) || (kind_ == Kind::kRecord && AsRecord().stringer);
}

std::string Value::TypeName() const {
  // Comes before the kind, so a null made by NullOf reports its type instead of "<nil>".
  if (named_ && !named_->type_name.empty()) return named_->type_name;
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      switch (safe_) {
        case Safe::kNone:
          return "string";
        case Safe::kHTML:
          return "template.HTML";
        case Safe::kHTMLAttr:
          return "template.HTMLAttr";
        case Safe::kURL:
          return "template.URL";
        case Safe::kCSS:
          return "template.CSS";
        case Safe::kJS:
          return "template.JS";
        case Safe::kJSStr:
          return "template.JSStr";
        case Safe::kSrcset:
          return "template.Srcset";
      }
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kRecord:
      return AsRecord().type_name.empty() ? "struct" : AsRecord().type_name;
    case Kind::kTime:
      return "time.Time";
    case Kind::kFunc:
      return "func";
  }
  return "?";
}

namespace {

// Go's %v of a float64: shortest digits, exponent form below 1e-4 or from
// 1e6 on ("1e+06"), like strconv 'g' with the shortest precision.
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double. It always has one digit before the point, so digits and exponent can be split here and
  // laid out again below: 1.5 becomes "1.5e+00", digits "15", exponent 0.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  // to_chars writes no terminating zero, which atoi needs, hence the copy. atoi accepts the sign,
  // so "+06" gives 6.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (exp < -4 || exp >= 6) {
    if (neg) out += '-';
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // At least two exponent digits: 1e6 prints as "1e+06".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return;
  }
  if (neg) out += '-';
  if (exp < 0) {
    out += "0.";
    // For 0.05 the exponent is -2 and the digit "5", so one zero goes between the point and the
    // digit.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // The number of digits before the point. For 100 it is 3 with the single digit "1", so two zeros
  // are added; for 1.5 it is 1, which leaves "5" after the point.
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len, std::string::npos);
  }
}

void AppendTime(std::string& out, const Time& t) {
  if (t.zero) {
    out += "0001-01-01 00:00:00 +0000 UTC";
    return;
  }
  // floor rather than truncation keeps ns from going negative before 1970: half a second before
  // the epoch gives second -1 and 500000000 ns, printed as 23:59:59.5.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.at);
  auto ns = (t.at - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  out += fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns) {
    // Padding to nine digits keeps the place value: 1500000 ns becomes "001500000" and, without
    // trailing zeros, ".0015".
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
}

}  // namespace

void Value::AppendText(std::string& out) const {
  if (named_ && named_->stringer) {
    Value plain = *this;
    // The stringer gets a copy without the decoration, so it can call ToText on its argument
    // without ending up here again.
    plain.named_.reset();
    out += named_->stringer(plain);
    return;
  }
  switch (kind_) {
    case Kind::kNull:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += u_.b ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(u_.i);
      return;
    case Kind::kUint:
      out += std::to_string(u_.u);
      return;
    case Kind::kFloat:
      AppendFloat(out, u_.f);
      return;
    case Kind::kString:
      out += AsString();
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : AsList()) {
        if (!first) out += ' ';
        first = false;
        e.AppendText(out);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        e.AppendText(out);
      }
      out += ']';
      return;
    }
    case Kind::kRecord: {
      if (AsRecord().stringer) {
        out += AsRecord().stringer();
        return;
      }
      out += '{';
      bool first = true;
      // Only the values are printed, without field names, and each value uses its own text form.
      for (const auto& [k, e] : AsRecord().fields) {
        if (!first) out += ' ';
        first = false;
        e.AppendText(out);
      }
      out += '}';
      return;
    }
    case Kind::kTime:
      AppendTime(out, time_);
      return;
    case Kind::kFunc:
      out += "func";
      return;
  }
}

std::string Value::ToText() const {
  std::string s;
  AppendText(s);
  return s;
}

// The safe mark and the decoration take no part. Two nulls are equal whatever their type names,
// NaN differs from itself, and lists, maps, records and functions are unequal even to themselves.
bool StrictEqual(const Value& a, const Value& b) {
  auto ak = a.kind_, bk = b.kind_;
  if ((ak == Kind::kInt || ak == Kind::kUint) && (bk == Kind::kInt || bk == Kind::kUint)) {
    if (ak == bk) return a.u_.u == b.u_.u;
    const Value& s = ak == Kind::kInt ? a : b;
    const Value& u = ak == Kind::kInt ? b : a;
    // The sign is tested before the cast, because -1 would otherwise turn into
    // 18446744073709551615 and equal that unsigned value.
    return s.u_.i >= 0 && static_cast<uint64_t>(s.u_.i) == u.u_.u;
  }
  // Integers and floats don't mix: 3 and 3.0 are unequal.
  if (ak != bk) return false;
  switch (ak) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.u_.b == b.u_.b;
    case Kind::kFloat:
      return a.u_.f == b.u_.f;
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kTime:
      return a.time_ == b.time_;
    default:
      return false;
  }
}

// Lets the container and pointer overloads take elements that already are Values; the copy shares
// its payload.
Value ToValue(const Value& v) { return v; }

}  // namespace qv::platform::tmpl
