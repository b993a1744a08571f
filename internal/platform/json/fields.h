// The light half of the JSON codec: a record's field list (QV_JSON_FIELDS),
// enum names (QV_JSON_ENUM) and the RawJSON and Bytes member types, without
// the codec's templates or Boost.JSON. Headers that declare records include
// this; the .cpp files that encode or decode include json.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::json {

using Bytes = std::vector<uint8_t>;

// A member whose value is JSON text kept as it is (like a payload that is
// decoded later). Empty means absent.
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// ---- Field lists -----------------------------------------------------------

// One field of a record: its JSON member name, whether it is omitted when
// empty, and the member pointer. Other packages (templates, stores) visit
// these to build their own views of a record.
template <class C, class M>
struct Field {
  using record_type = C;
  using value_type = M;
  std::string_view name;
  M C::*member;
  bool omitempty;
  // The member's identifier in the record ("ClientVersion"), for views that
  // address fields by their C++ names rather than their JSON names.
  std::string_view member_name = {};

  const M& Get(const C& obj) const { return obj.*member; }
  M& Get(C& obj) const { return obj.*member; }
};

template <class C, class M>
constexpr Field<C, M> MakeField(std::string_view name, M C::*member, bool omitempty,
                                std::string_view member_name = {}) {
  return Field<C, M>{name, member, omitempty, member_name};
}

// A record's name (for error texts) and its fields in order.
template <class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr size_t size = sizeof...(F);
};

template <class... F>
constexpr Record<F...> MakeRecord(std::string_view name, F... fields) {
  return Record<F...>{name, std::tuple<F...>(fields...)};
}

// Declares the fields of record `Type`. Write it at namespace scope, in the
// record's namespace, after the record:
//   QV_JSON_FIELDS(Auth, QV_FIELD(Token, "token"), QV_FIELD_OMITEMPTY(Proof, "proof"))
// Member names must be plain ASCII without quotes or backslashes.
#define QV_JSON_FIELDS(Type, ...)                                    \
  [[maybe_unused]] constexpr auto QvJsonRecord(const Type*) {        \
    using QvSelf [[maybe_unused]] = Type;                            \
    return ::qv::json::MakeRecord(#Type __VA_OPT__(, ) __VA_ARGS__); \
  }
#define QV_FIELD(member, name) ::qv::json::MakeField(name, &QvSelf::member, false, #member)
#define QV_FIELD_OMITEMPTY(member, name) ::qv::json::MakeField(name, &QvSelf::member, true, #member)

template <class T>
concept IsRecord = requires {
  QvJsonRecord(static_cast<const T*>(nullptr));
};

// The compile-time field list of record T.
template <IsRecord T>
inline constexpr auto kRecord = QvJsonRecord(static_cast<const T*>(nullptr));

// Calls f(field) for each field descriptor of T in order.
template <IsRecord T, class F>
constexpr void VisitFields(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kRecord<T>.fields);
}

// Calls f(field, obj.*field.member) for each field of obj in order; obj may
// be const.
template <class T, class F>
requires IsRecord<std::remove_const_t<T>>
constexpr void ForEachField(T& obj, F&& f) {
  std::apply([&](const auto&... field) { (f(field, obj.*(field.member)), ...); },
             kRecord<std::remove_const_t<T>>.fields);
}

// ---- Enums -----------------------------------------------------------------

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// Declares the JSON names of enum `Type`, at namespace scope in its namespace:
//   QV_JSON_ENUM(Level, {Level::kWarn, "warn"}, {Level::kError, "error"})
#define QV_JSON_ENUM(Type, ...)                                      \
  [[maybe_unused]] constexpr auto QvJsonEnum(const Type*) {          \
    return std::to_array<::qv::json::EnumName<Type>>({__VA_ARGS__}); \
  }

template <class T>
concept IsNamedEnum = std::is_enum_v<T> && requires {
  QvJsonEnum(static_cast<const T*>(nullptr));
};

template <IsNamedEnum E>
constexpr std::string_view EnumToString(E v) {
  for (const auto& e : QvJsonEnum(static_cast<const E*>(nullptr)))
    if (e.value == v) return e.name;
  return {};
}

template <IsNamedEnum E>
constexpr std::optional<E> EnumFromString(std::string_view s) {
  for (const auto& e : QvJsonEnum(static_cast<const E*>(nullptr)))
    if (e.name == s) return e.value;
  return std::nullopt;
}

}  // namespace qv::json
