// The dynamic value that templates read: null, booleans, numbers, strings
// (optionally marked safe for one context), lists, maps in key order,
// records with ordered named fields, times and callable functions.
// Values are cheap to copy: aggregates are shared and immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::platform::tmpl {

class Value;

// A function callable from templates: the arguments as evaluated, a value
// or an error that stops the execution.
using Func = std::function<Result<Value>(std::span<const Value> args)>;

// Content that the escaper trusts in its own context only.
enum class Safe : uint8_t { kNone, kHTML, kHTMLAttr, kURL, kCSS, kJS, kJSStr, kSrcset };

enum class Kind : uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kList,
  kMap,
  kRecord,
  kTime,
  kFunc
};

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A time instant with nanosecond precision in UTC; the zero time (Go's
// zero value, year 1) is kept apart so templates can test for "never".
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  bool zero = true;
  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t) { return Time{t, false}; }
  static Time FromUnix(int64_t seconds) {
    return Time{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds)),
                false};
  }
  bool IsZero() const { return zero; }
  friend bool operator==(const Time&, const Time&) = default;
};

struct RecordData;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool) { u_.b = b; }
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) Value(I i)
      : kind_(Kind::kInt) {
    u_.i = static_cast<int64_t>(i);
  }
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) Value(I i)
      : kind_(Kind::kUint) {
    u_.u = static_cast<uint64_t>(i);
  }
  Value(double f) : kind_(Kind::kFloat) { u_.f = f; }
  Value(float f) : kind_(Kind::kFloat) { u_.f = f; }
  Value(std::string s)
      : kind_(Kind::kString), ptr_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(List l) : kind_(Kind::kList), ptr_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : kind_(Kind::kMap), ptr_(std::make_shared<const Map>(std::move(m))) {}
  Value(Time t) : kind_(Kind::kTime), time_(t) {}
  Value(Func f) : kind_(Kind::kFunc), ptr_(std::make_shared<const Func>(std::move(f))) {}

  // A string marked as safe content of the given kind.
  static Value SafeString(std::string s, Safe kind) {
    Value v(std::move(s));
    v.safe_ = kind;
    return v;
  }
  // The same string (shared, not copied) marked as `kind` of content.
  Value WithSafe(Safe kind) const {
    Value v = *this;
    v.safe_ = kind;
    return v;
  }
  static Value HTML(std::string s) { return SafeString(std::move(s), Safe::kHTML); }
  static Value HTMLAttr(std::string s) { return SafeString(std::move(s), Safe::kHTMLAttr); }
  static Value URL(std::string s) { return SafeString(std::move(s), Safe::kURL); }
  static Value CSS(std::string s) { return SafeString(std::move(s), Safe::kCSS); }
  static Value JS(std::string s) { return SafeString(std::move(s), Safe::kJS); }
  static Value JSStr(std::string s) { return SafeString(std::move(s), Safe::kJSStr); }

  // A record: `type_name` names it in error texts; the fields keep their
  // order. `stringer`, when set, is the record's text form when printed.
  static Value Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields,
                      std::function<std::string()> stringer = nullptr,
                      std::vector<bool> omit_empty = {});
  // A value of a named type that prints through `stringer` (a counter with
  // thousands separators, say) while still reading as its underlying value
  // in comparisons and number functions.
  Value WithStringer(std::string type_name,
                     std::function<std::string(const Value&)> stringer) const;
  // Null with a type name, for absent references ("*ui.NavUser").
  static Value NullOf(std::string type_name);

  Kind kind() const { return kind_; }
  Safe safe() const { return safe_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_number() const {
    return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kFloat;
  }

  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsFloat() const { return u_.f; }
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;
  const Time& AsTime() const { return time_; }
  const Func& AsFunc() const { return *static_cast<const Func*>(ptr_.get()); }
  const RecordData& AsRecord() const { return *static_cast<const RecordData*>(ptr_.get()); }

  // A record field or map entry by name; nullptr when absent.
  const Value* FindField(std::string_view name) const;

  // Go's notion of truth: false, 0, "", empty list or map, null are false.
  bool Truth() const;
  // Go-like type name for error texts ("string", "int", "[]interface {}").
  std::string TypeName() const;
  // The default text form (Go's %v): what {{.}} prints in text templates.
  std::string ToText() const;
  void AppendText(std::string& out) const;
  // A custom text form set through WithStringer or Record.
  bool HasStringer() const;

  // Strict equality as eq uses it: same basic kind (integers compare across
  // signed and unsigned), equal value. Lists, maps and records are not
  // comparable.
  friend bool StrictEqual(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  Safe safe_ = Safe::kNone;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } u_{};
  // The aggregate of a string, list, map, record or function value; which
  // one follows from kind_. One pointer keeps copies cheap.
  std::shared_ptr<const void> ptr_;
  Time time_{};
  // Named-type decoration (type name and text form), shared.
  struct Named {
    std::string type_name;
    std::function<std::string(const Value&)> stringer;
  };
  std::shared_ptr<const Named> named_;
};

struct RecordData {
  std::string type_name;
  std::vector<std::pair<std::string, Value>> fields;
  std::function<std::string()> stringer;
  // Optional JSON view of the fields (same order): member names ("-" skips
  // the field) and omitted-when-empty flags, for the json function.
  std::vector<std::string> json_names;
  std::vector<bool> omit_empty;
  // By exact name first; then ignoring case and underscores, so that a
  // template's .BrandURL finds a field listed as "brand_url".
  const Value* Find(std::string_view name) const;
};

// ---- Conversion of C++ values into template values -------------------------
//
// ToValue covers the basic types, containers, optionals and shared pointers.
// Records become template values through ValueTraits<T>, which a record
// specialises once (usually through the same field list its JSON codec uses,
// see record.h); nothing is converted by hand per page.

template <class T, class = void>
struct ValueTraits;  // specialise: static Value Convert(const T&)

Value ToValue(const Value& v);
inline Value ToValue(bool b) { return Value(b); }
inline Value ToValue(const std::string& s) { return Value(s); }
inline Value ToValue(std::string_view s) { return Value(s); }
inline Value ToValue(const char* s) { return Value(s); }
inline Value ToValue(double d) { return Value(d); }
inline Value ToValue(float d) { return Value(d); }
inline Value ToValue(const Time& t) { return Value(t); }
// A default time point (the epoch) is the system's zero time, as in JSON.
inline Value ToValue(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return Value(Time{});
  return Value(Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
}
inline Value ToValue(std::chrono::nanoseconds d) { return Value(static_cast<int64_t>(d.count())); }
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value ToValue(I i) { return Value(i); }
template <class T>
requires requires(const T& t) { ValueTraits<T>::Convert(t); }
Value ToValue(const T& t) { return ValueTraits<T>::Convert(t); }
template <class T>
Value ToValue(const std::vector<T>& v) {
  List out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(ToValue(e));
  return Value(std::move(out));
}
template <class T>
Value ToValue(const std::map<std::string, T>& m) {
  Map out;
  for (const auto& [k, e] : m) out.emplace(k, ToValue(e));
  return Value(std::move(out));
}
template <class T>
Value ToValue(const std::optional<T>& o) {
  return o ? ToValue(*o) : Value();
}
template <class T>
Value ToValue(const std::shared_ptr<T>& p) {
  return p ? ToValue(*p) : Value();
}
template <class T>
Value ToValue(const T* p) {
  return p ? ToValue(*p) : Value();
}

}  // namespace qv::platform::tmpl
