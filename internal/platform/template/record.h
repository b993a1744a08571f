// Template values from records: a record that lists its fields for the JSON
// codec (QV_JSON_FIELDS) becomes a template record with the same fields in
// the same order, so no page needs conversion code of its own. Templates
// address fields by name; see RecordData::Find for the matching rule.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/platform/json/fields.h"
#include "internal/platform/template/value.h"

namespace qv::platform::tmpl {

// Optional hooks, found by argument-dependent lookup in the record's
// namespace:
//   void QvTemplateMethods(const T&, std::vector<std::pair<std::string, Value>>&)
//     adds callable members (methods) after the fields;
//   std::string QvTemplateString(const T&)
//     the record's text form when printed.
template <class T>
requires qv::json::IsRecord<T>
struct ValueTraits<T> {
  static Value Convert(const T& obj) {
    std::vector<std::pair<std::string, Value>> fields;
    std::vector<bool> omit;
    fields.reserve(qv::json::kRecord<T>.size);
    qv::json::ForEachField(obj, [&](const auto& field, const auto& member) {
      fields.emplace_back(std::string(field.name), ToValue(member));
      omit.push_back(field.omitempty);
    });
    if constexpr (requires { QvTemplateMethods(obj, fields); }) {
      QvTemplateMethods(obj, fields);
    }
    std::function<std::string()> str;
    if constexpr (requires { QvTemplateString(obj); }) {
      str = [s = QvTemplateString(obj)] { return s; };
    }
    return Value::Record(std::string(qv::json::kRecord<T>.name), std::move(fields), std::move(str),
                         std::move(omit));
  }
};

// Enums with JSON names read as their names.
template <class E>
requires qv::json::IsNamedEnum<E>
struct ValueTraits<E> {
  static Value Convert(const E& e) { return Value(std::string(qv::json::EnumToString(e))); }
};

}  // namespace qv::platform::tmpl
