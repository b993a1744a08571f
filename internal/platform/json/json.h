// The system's one JSON codec. A record lists its fields once (QV_JSON_FIELDS)
// and both directions come from that list: members in field order, maps in
// key order, omitted-when-empty, null for absent lists and maps, HTML-safe
// string escapes, RFC 3339 times, base64 bytes and raw members on writing;
// case-insensitive member names, unknown members ignored and null leaving a
// field unchanged on reading. Parsing is Boost.JSON's; the writer is our own.
//
// Namespace qv::json. Mapping of C++ types to JSON:
//   bool, integers, float/double   true/false, numbers (NaN/Inf fail to encode)
//   std::string                    string (invalid UTF-8 written as U+FFFD)
//   std::vector<uint8_t> (Bytes)   standard base64 with padding
//   std::vector<T>                 array; an empty vector is written as []
//   std::optional<std::vector<T>>  array, or null when absent (nullopt)
//   std::map<std::string, T>       object in ascending key order
//   std::optional<std::map<...>>   object, or null when absent
//   std::optional<T>               T, or null when absent (a Go pointer)
//   qv::Time                       RFC 3339 text, UTC ("Z"), only the needed
//                                  fraction, years 0000 to 9999 (others fail
//                                  to encode); Time{} is the zero time
//                                  "0001-01-01T00:00:00Z" both ways
//   std::chrono::nanoseconds       integer nanoseconds
//   RawJSON                        the bytes as they are (compacted); an
//                                  empty RawJSON is absent (null / omitted).
//                                  On reading it holds the member re-encoded
//                                  compactly: same members and order, numbers
//                                  as parsed (integers exact up to 64 bits)
//   boost::json::value             dynamic JSON (objects keep their order)
//   enums with QV_JSON_ENUM        their names as strings
//   records with QV_JSON_FIELDS    objects
//   anything else                  specialise qv::json::Codec<T>
//
// Omitted-when-empty means: empty text, 0, false, an empty or absent list or
// map, an absent optional, an empty RawJSON, an enum whose value is 0. Records
// and times are never omitted.
#pragma once

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/json/fields.h"

namespace qv::json {

// ---- Building blocks (json.cpp) --------------------------------------------

// Appends s as a JSON string literal. With escape_html, "<", ">" and "&" are
// written as \u003c style escapes; U+2028 and U+2029 are always escaped;
// invalid UTF-8 bytes become U+FFFD.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a double the way the system writes numbers (shortest form, no
// exponent between 1e-6 and 1e21). False for NaN and infinities.
bool AppendDouble(std::string& out, double d);
// RFC 3339 with only the needed fractional digits, in UTC; the zero time is
// "0001-01-01T00:00:00Z". Years past 9999 (or before 0) are written with
// more digits (or a sign); TimeInRange tells whether a time can be encoded.
std::string FormatTime(Time t);
void AppendTime(std::string& out, Time t);
bool TimeInRange(Time t);
// Parses RFC 3339 text (any zone offset, years 0000 to 9999);
// "0001-01-01T00:00:00Z" gives Time{}.
Result<Time> ParseTime(std::string_view s);
// Checks that raw is one JSON value and appends it compactly (insignificant
// white space dropped, HTML characters escaped inside strings).
Error AppendCompact(std::string& out, std::string_view raw);
// Checks that data is exactly one JSON value.
Error Valid(std::string_view data);

// ---- Errors of reading ------------------------------------------------------

// "json: unexpected end of JSON input": the input ended inside a value (or
// held no value at all). Every such failure is this value or wraps it.
extern const Error ErrUnexpectedEnd;

// The payload of a syntax error ("json: invalid character 'x' looking for
// beginning of value"), reached with As<SyntaxError>.
struct SyntaxError {
  // The number of bytes read up to and including the offending one, so the
  // first byte of the input is offset 1.
  int64_t Offset = 0;
};

// The JSON kind a target type expects, for messages to the sender.
enum class TargetKind { kOther, kBool, kInteger, kNumber, kString, kArray, kObject };

// The payload of a value of the wrong kind for its target ("json: cannot
// unmarshal string into field Rec.port of type int"), reached with
// As<TypeError>.
struct TypeError {
  // The member names from the top-level record down to the field, joined by
  // dots ("limits.max_tunnels"); empty when the top-level value itself had
  // the wrong kind.
  std::string Field;
  // The target's type name as the message shows it ("int", "[]string", a
  // record's name) and its kind.
  std::string Type;
  TargetKind Kind = TargetKind::kOther;
};

// The kind of a type named as the codecs name them: "bool"; "int", "uint8"
// and the other integers, "Duration"; "float32", "float64"; "string", "Time";
// "[]..." arrays; "map[...]" and record names objects.
TargetKind KindOfTypeName(std::string_view type_name);

// The length of the first JSON value of data, leading white space included,
// for reading a stream of values (what follows is the caller's). Fails with
// the syntax errors of Unmarshal, or ErrUnexpectedEnd when data ends before
// the value does (also when it holds only white space).
Result<size_t> ScanValue(std::string_view data);

// One member of an object, as ScanObject finds it: the unescaped name and
// where the member's value lies in the input.
struct MemberSpan {
  std::string Key;
  size_t ValueBegin = 0;
  size_t ValueEnd = 0;
};

// The members of data, which must be exactly one JSON object (white space
// around it allowed), in input order, without building any value: the bytes
// of the values are left where they are. Syntax errors and ErrUnexpectedEnd
// as Unmarshal gives them; a top-level value that is not an object is a
// TypeError with an empty Field naming type_name.
Result<std::vector<MemberSpan>> ScanObject(std::string_view data,
                                           std::string_view type_name = "object");

// Unescapes the JSON string literal `literal` (quotes included) into out,
// which must have room for the result, and returns the number of bytes; with
// out == nullptr it only counts them, so a caller can allocate exactly once:
//   n = UnquoteInto(lit, nullptr); buf.resize(n); UnquoteInto(lit, buf.data());
// No other copy of the text is made. Raw control characters and raw quotes
// inside are refused, as are unknown or truncated escapes; a \u surrogate
// pair gives one character, a lone surrogate U+FFFD, and each byte of invalid
// UTF-8 becomes U+FFFD.
Result<size_t> UnquoteInto(std::string_view literal, char* out);

// Dynamic JSON. ParseValue fails on syntax errors and trailing data with the
// same texts as Unmarshal.
Result<boost::json::value> ParseValue(std::string_view data);
void AppendValue(std::string& out, const boost::json::value& v);
Result<std::string> MarshalValue(const boost::json::value& v);

// ---- Encoder ---------------------------------------------------------------

// Writes JSON into a string. The first failure (an unsupported value such as
// NaN or invalid raw JSON) sticks and is returned by Marshal.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  std::string& out() { return out_; }
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  const Error& err() const { return err_; }

 private:
  std::string& out_;
  Error err_;
};

// ---- Decoder ---------------------------------------------------------------

struct DecodeOptions {
  // Refuse members that match no field ("json: unknown field \"x\"").
  bool disallow_unknown_fields = false;
};

// Carries the path of JSON member names for error texts while decoding.
class Decoder {
 public:
  explicit Decoder(DecodeOptions opts = {}) : opts_(opts) {}
  const DecodeOptions& options() const { return opts_; }

  // "json: cannot unmarshal <what> into field <Record>.<path> of type <type>",
  // or "... into value of type <type>" outside any record; it carries a
  // json::TypeError with the member path and the target's kind (by default
  // the kind of type_name).
  Error TypeError(std::string_view what, std::string_view type_name) const;
  Error TypeError(std::string_view what, std::string_view type_name, TargetKind kind) const;
  // The JSON kind of v as the error texts name it: string, number, bool,
  // array, object, null.
  static std::string_view KindName(const boost::json::value& v);
  // The same for a value's text as it was sent (a member's raw bytes), by
  // its first character; "value" for no text.
  static std::string_view KindOfText(std::string_view raw);

  void Push(std::string_view record, std::string_view field) {
    if (depth_ < kMaxDepth) stack_[depth_] = {record, field};
    ++depth_;
  }
  void Pop() { --depth_; }

 private:
  static constexpr size_t kMaxDepth = 32;
  struct Frame {
    std::string_view record, field;
  };
  DecodeOptions opts_;
  Frame stack_[kMaxDepth];
  size_t depth_ = 0;
};

namespace detail {
// Parses data into a value held by the document; fails on syntax errors and
// trailing data ("json: invalid character 'x' after top-level value").
class ParsedDoc {
 public:
  ParsedDoc() = default;
  ParsedDoc(const ParsedDoc&) = delete;
  ParsedDoc& operator=(const ParsedDoc&) = delete;
  Error Parse(std::string_view data);
  const boost::json::value& value() const { return value_; }

 private:
  // The value lives only as long as one Unmarshal, so a monotonic arena
  // starting on the stack serves all its allocations.
  alignas(std::max_align_t) unsigned char buf_[4096];
  boost::json::monotonic_resource mr_{buf_, sizeof buf_};
  // Built on the arena so that taking the parser's result is a move.
  boost::json::value value_ = boost::json::value(boost::json::storage_ptr(&mr_));
};
bool FoldEqual(std::string_view a, std::string_view b);
}  // namespace detail

// ---- Codec customisation point -------------------------------------------

// Specialise for a type of your own:
//   template <> struct qv::json::Codec<MyType> {
//     static constexpr std::string_view kTypeName = "MyType";
//     static void Encode(Encoder& e, const MyType& v);
//     static Error Decode(Decoder& d, const boost::json::value& v, MyType& out);
//     static bool IsEmpty(const MyType& v);
//   };
template <class T, class Enable = void>
struct Codec;

template <class T>
concept Encodable = requires(Encoder& e, const T& v) {
  Codec<T>::Encode(e, v);
};

template <class T>
void EncodeValue(Encoder& e, const T& v) {
  Codec<T>::Encode(e, v);
}

template <class T>
Error DecodeValue(Decoder& d, const boost::json::value& v, T& out) {
  // A null leaves the value as it was, for every type.
  if (v.is_null()) return {};
  return Codec<T>::Decode(d, v, out);
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;
  }
}

// The type's name in error texts ("int", "string", "[]Auth", "map[string]int").
template <class T>
std::string TypeName() {
  if constexpr (requires { Codec<T>::TypeNameOf(); }) {
    return Codec<T>::TypeNameOf();
  } else {
    return std::string(Codec<T>::kTypeName);
  }
}

namespace detail {
template <class T>
struct IsListOrMap : std::false_type {};
template <class T>
struct IsListOrMap<std::vector<T>> : std::true_type {};
template <class K, class V>
struct IsListOrMap<std::map<K, V>> : std::true_type {};
}  // namespace detail

template <>
struct Codec<bool> {
  static constexpr std::string_view kTypeName = "bool";
  static void Encode(Encoder& e, bool v) { e.out().append(v ? "true" : "false"); }
  static Error Decode(Decoder& d, const boost::json::value& v, bool& out) {
    if (!v.is_bool()) return d.TypeError(Decoder::KindName(v), kTypeName);
    out = v.get_bool();
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
};

namespace detail {
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
std::string NumberText(const boost::json::value& v);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int>)
    return "int";
  else if constexpr (std::is_same_v<T, unsigned>)
    return "uint";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kTypeName = detail::IntName<T>();
  static void Encode(Encoder& e, T v) {
    if constexpr (std::is_signed_v<T>)
      detail::AppendInt(e.out(), v);
    else
      detail::AppendUint(e.out(), v);
  }
  static Error Decode(Decoder& d, const boost::json::value& v, T& out) {
    if (v.is_int64()) {
      int64_t x = v.get_int64();
      if constexpr (std::is_signed_v<T>) {
        if (x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(x);
          return {};
        }
      } else {
        if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(x);
          return {};
        }
      }
    } else if (v.is_uint64()) {
      uint64_t x = v.get_uint64();
      if (x <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(x);
        return {};
      }
    } else if (!v.is_double()) {
      return d.TypeError(Decoder::KindName(v), kTypeName);
    }
    return d.TypeError("number " + detail::NumberText(v), kTypeName);
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view kTypeName = sizeof(T) == 4 ? "float32" : "float64";
  static void Encode(Encoder& e, T v) {
    if (!AppendDouble(e.out(), static_cast<double>(v)))
      e.Fail(Error::New(fmt::format("json: unsupported value: {}", static_cast<double>(v))));
  }
  static Error Decode(Decoder& d, const boost::json::value& v, T& out) {
    if (v.is_double())
      out = static_cast<T>(v.get_double());
    else if (v.is_int64())
      out = static_cast<T>(v.get_int64());
    else if (v.is_uint64())
      out = static_cast<T>(v.get_uint64());
    else
      return d.TypeError(Decoder::KindName(v), kTypeName);
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kTypeName = "string";
  static void Encode(Encoder& e, const std::string& v) { AppendString(e.out(), v); }
  static Error Decode(Decoder& d, const boost::json::value& v, std::string& out) {
    if (!v.is_string()) return d.TypeError(Decoder::KindName(v), kTypeName);
    const auto& s = v.get_string();
    out.assign(s.data(), s.size());
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Bytes> {
  static constexpr std::string_view kTypeName = "[]uint8";
  static void Encode(Encoder& e, const Bytes& v) {
    e.out().push_back('"');
    base64::Append(e.out(), std::string_view(reinterpret_cast<const char*>(v.data()), v.size()),
                   base64::kStd);
    e.out().push_back('"');
  }
  static Error Decode(Decoder& d, const boost::json::value& v, Bytes& out) {
    if (!v.is_string()) return d.TypeError(Decoder::KindName(v), kTypeName);
    auto b = base64::DecodeBytes(std::string_view(v.get_string().data(), v.get_string().size()),
                                 base64::kStd);
    if (!b) return Error::New("json: illegal base64 data in string");
    out = std::move(*b);
    return {};
  }
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
};

template <>
struct Codec<Time> {
  static constexpr std::string_view kTypeName = "Time";
  static void Encode(Encoder& e, Time v) {
    if (!TimeInRange(v)) {
      e.Fail(Error::New(
          "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
          "range [0,9999]"));
      e.out().append("null");
      return;
    }
    e.out().push_back('"');
    AppendTime(e.out(), v);
    e.out().push_back('"');
  }
  static Error Decode(Decoder& d, const boost::json::value& v, Time& out) {
    if (!v.is_string()) return d.TypeError(Decoder::KindName(v), kTypeName);
    auto t = ParseTime(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t.ok()) return t.error();
    out = *t;
    return {};
  }
};

template <>
struct Codec<std::chrono::nanoseconds> {
  static constexpr std::string_view kTypeName = "Duration";
  static void Encode(Encoder& e, std::chrono::nanoseconds v) {
    detail::AppendInt(e.out(), v.count());
  }
  static Error Decode(Decoder& d, const boost::json::value& v, std::chrono::nanoseconds& out) {
    int64_t n = 0;
    if (Error err = Codec<int64_t>::Decode(d, v, n)) return err;
    out = std::chrono::nanoseconds(n);
    return {};
  }
  static bool IsEmpty(std::chrono::nanoseconds v) { return v.count() == 0; }
};

template <>
struct Codec<RawJSON> {
  static constexpr std::string_view kTypeName = "RawJSON";
  static void Encode(Encoder& e, const RawJSON& v) {
    if (v.bytes.empty()) {
      e.out().append("null");
      return;
    }
    if (Error err = AppendCompact(e.out(), v.bytes)) e.Fail(Wrap(err, "json: invalid RawJSON"));
  }
  static Error Decode(Decoder&, const boost::json::value& v, RawJSON& out) {
    out.bytes.clear();
    AppendValue(out.bytes, v);
    return {};
  }
  static bool IsEmpty(const RawJSON& v) { return v.bytes.empty(); }
};

template <>
struct Codec<boost::json::value> {
  static constexpr std::string_view kTypeName = "value";
  static void Encode(Encoder& e, const boost::json::value& v) {
    auto r = MarshalValue(v);
    if (!r.ok()) {
      e.Fail(r.error());
      return;
    }
    e.out().append(*r);
  }
  static Error Decode(Decoder&, const boost::json::value& v, boost::json::value& out) {
    out = v;
    return {};
  }
  static bool IsEmpty(const boost::json::value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static constexpr std::string_view kTypeName = "array";
  static std::string TypeNameOf() { return "[]" + TypeName<T>(); }
  static void Encode(Encoder& e, const std::vector<T>& v) {
    e.out().push_back('[');
    bool first = true;
    for (const auto& x : v) {
      if (!first) e.out().push_back(',');
      first = false;
      EncodeValue(e, x);
    }
    e.out().push_back(']');
  }
  static Error Decode(Decoder& d, const boost::json::value& v, std::vector<T>& out) {
    if (!v.is_array()) return d.TypeError(Decoder::KindName(v), TypeNameOf());
    const auto& a = v.get_array();
    out.clear();
    out.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i)
      if (Error err = DecodeValue(d, a[i], out[i])) return err;
    return {};
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kTypeName = "map";
  static std::string TypeNameOf() { return "map[string]" + TypeName<T>(); }
  static void Encode(Encoder& e, const std::map<std::string, T>& m) {
    // std::map orders keys bytewise, which is the order the system writes.
    e.out().push_back('{');
    bool first = true;
    for (const auto& [k, x] : m) {
      if (!first) e.out().push_back(',');
      first = false;
      AppendString(e.out(), k);
      e.out().push_back(':');
      EncodeValue(e, x);
    }
    e.out().push_back('}');
  }
  static Error Decode(Decoder& d, const boost::json::value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return d.TypeError(Decoder::KindName(v), TypeNameOf());
    // Members are merged into the map; each entry is decoded into a fresh
    // value, so a null entry stores the zero value.
    for (const auto& kv : v.get_object()) {
      T slot{};
      if (Error err = DecodeValue(d, kv.value(), slot)) return err;
      out.insert_or_assign(std::string(kv.key().data(), kv.key().size()), std::move(slot));
    }
    return {};
  }
  static bool IsEmpty(const std::map<std::string, T>& m) { return m.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string TypeNameOf() { return TypeName<T>(); }
  static void Encode(Encoder& e, const std::optional<T>& v) {
    if (!v) {
      e.out().append("null");
      return;
    }
    EncodeValue(e, *v);
  }
  static Error Decode(Decoder& d, const boost::json::value& v, std::optional<T>& out) {
    if (!out) out.emplace();
    return DecodeValue(d, v, *out);
  }
  // Absent; for lists and maps also present but empty (an empty list is
  // omitted either way).
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (detail::IsListOrMap<T>::value) return v->empty();
    return false;
  }
};

template <IsNamedEnum E>
struct Codec<E> {
  static constexpr std::string_view kTypeName = "string";
  static void Encode(Encoder& e, E v) {
    std::string_view name = EnumToString(v);
    if (name.empty() && static_cast<std::underlying_type_t<E>>(v) != 0) {
      e.Fail(Errorf("json: unsupported value: {}", static_cast<int64_t>(v)));
      e.out().append("null");
      return;
    }
    AppendString(e.out(), name);
  }
  static Error Decode(Decoder& d, const boost::json::value& v, E& out) {
    if (!v.is_string()) return d.TypeError(Decoder::KindName(v), kTypeName);
    auto s = std::string_view(v.get_string().data(), v.get_string().size());
    auto x = EnumFromString<E>(s);
    if (!x) {
      std::string q;
      AppendString(q, s, false);
      return d.TypeError("string " + q, kTypeName);
    }
    out = *x;
    return {};
  }
  static bool IsEmpty(E v) { return static_cast<std::underlying_type_t<E>>(v) == 0; }
};

template <IsRecord T>
struct Codec<T> {
  static constexpr std::string_view kTypeName = kRecord<T>.name;

  static void Encode(Encoder& e, const T& obj) {
    std::string& out = e.out();
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& value = obj.*(field.member);
                if (field.omitempty && IsEmptyValue(value)) return;
                if (!first) out.push_back(',');
                first = false;
                out.push_back('"');
                out.append(field.name);
                out.append("\":", 2);
                EncodeValue(e, value);
              }(),
              ...);
        },
        kRecord<T>.fields);
    out.push_back('}');
  }

  static Error Decode(Decoder& d, const boost::json::value& v, T& obj) {
    if (!v.is_object()) return d.TypeError(Decoder::KindName(v), kTypeName);
    constexpr size_t n = std::tuple_size_v<decltype(kRecord<T>.fields)>;
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      size_t idx = FindField(key);
      if (idx == n) {
        if (d.options().disallow_unknown_fields) {
          std::string q;
          AppendString(q, key, false);
          return Error::New("json: unknown field " + q);
        }
        continue;
      }
      if (kv.value().is_null()) continue;
      Error err;
      DecodeAt(d, kv.value(), obj, idx, err, std::make_index_sequence<n>{});
      if (err) return err;
    }
    return {};
  }

  static constexpr auto kNames = std::apply(
      [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.name...};
      },
      kRecord<T>.fields);

  // The index of the field that a member name selects, or the number of
  // fields when none does. An exact match wins over a case-insensitive one.
  static size_t FindField(std::string_view key) {
    for (size_t i = 0; i < kNames.size(); ++i)
      if (kNames[i] == key) return i;
    for (size_t i = 0; i < kNames.size(); ++i)
      if (detail::FoldEqual(kNames[i], key)) return i;
    return kNames.size();
  }

 private:
  template <size_t... I>
  static void DecodeAt(Decoder& d, const boost::json::value& v, T& obj, [[maybe_unused]] size_t idx,
                       Error& err, std::index_sequence<I...>) {
    (
        [&] {
          if (idx != I) return;
          const auto& field = std::get<I>(kRecord<T>.fields);
          d.Push(kTypeName, field.name);
          err = DecodeValue(d, v, obj.*(field.member));
          d.Pop();
        }(),
        ...);
  }
};

// ---- Reading members straight from the input ---------------------------------

// A codec may read a member from its bytes in the input instead of from a
// parsed value:
//   static Error DecodeRaw(Decoder& d, std::string_view raw, T& out);
// where raw is the member's JSON text exactly as sent (null included). Only
// UnmarshalMembers uses it, for the members of the top-level record, so that
// a value such as a secret is never copied into a parser's buffer or a value
// tree on its way into out. A type with DecodeRaw and no Decode can only be
// read this way.
template <class T>
concept RawDecodable = requires(Decoder& d, std::string_view raw, T& out) {
  { Codec<T>::DecodeRaw(d, raw, out) } -> std::same_as<Error>;
};

namespace detail {
template <IsRecord T, size_t... I>
Error DecodeMemberAt(Decoder& d, std::string_view raw, T& obj, size_t idx,
                     std::index_sequence<I...>) {
  Error err;
  (
      [&] {
        if (idx != I) return;
        const auto& field = std::get<I>(kRecord<T>.fields);
        using M = std::remove_cvref_t<decltype(obj.*(field.member))>;
        d.Push(kRecord<T>.name, field.name);
        if constexpr (RawDecodable<M>) {
          err = Codec<M>::DecodeRaw(d, raw, obj.*(field.member));
        } else {
          ParsedDoc doc;
          err = doc.Parse(raw);
          if (!err) err = DecodeValue(d, doc.value(), obj.*(field.member));
        }
        d.Pop();
      }(),
      ...);
  return err;
}
}  // namespace detail

// Fills the record out from data, which must be one JSON object, member by
// member in input order with the rules of Unmarshal; members whose field type
// is RawDecodable are handed their raw bytes, the others are parsed one at a
// time. On an error out may be partly filled.
template <IsRecord T>
Error UnmarshalMembers(std::string_view data, T& out, DecodeOptions opts = {}) {
  auto members = ScanObject(data, kRecord<T>.name);
  if (!members.ok()) return members.error();
  Decoder d(opts);
  constexpr size_t n = std::tuple_size_v<decltype(kRecord<T>.fields)>;
  for (const MemberSpan& m : *members) {
    size_t idx = Codec<T>::FindField(m.Key);
    if (idx == n) {
      if (opts.disallow_unknown_fields) {
        std::string q;
        AppendString(q, m.Key, false);
        return Error::New("json: unknown field " + q);
      }
      continue;
    }
    std::string_view raw = data.substr(m.ValueBegin, m.ValueEnd - m.ValueBegin);
    QV_RETURN_IF_ERROR(detail::DecodeMemberAt(d, raw, out, idx, std::make_index_sequence<n>{}));
  }
  return {};
}

// ---- Entry points ----------------------------------------------------------

// Appends the JSON of v to out.
template <class T>
Error MarshalAppend(std::string& out, const T& v) {
  Encoder e(out);
  EncodeValue(e, v);
  return e.err();
}

// The JSON of v, or the first unsupported value.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = MarshalAppend(out, v)) return err;
  return out;
}

// v as a dynamic value (for views that want a tree rather than text).
template <class T>
Result<boost::json::value> ToValue(const T& v) {
  std::string text;
  if (Error err = MarshalAppend(text, v)) return err;
  return ParseValue(text);
}

// Fills out from an already parsed value.
template <class T>
Error FromValue(const boost::json::value& v, T& out, DecodeOptions opts = {}) {
  Decoder d(opts);
  return DecodeValue(d, v, out);
}

// Fills out from data. Fields whose members are missing or null keep their
// values (a null entry of a map stores the zero value); lists are replaced,
// maps merged; on an error out may be partly filled.
template <class T>
Error Unmarshal(std::string_view data, T& out, DecodeOptions opts = {}) {
  detail::ParsedDoc doc;
  if (Error err = doc.Parse(data)) return err;
  return FromValue(doc.value(), out, opts);
}

}  // namespace qv::json
