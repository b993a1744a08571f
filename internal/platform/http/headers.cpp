/*
 * Stores header fields as an ordered list of pairs and looks them up by a linear scan that
 * compares names through EqualFold. Add and Set write names in canonical form, using case tables
 * built at compile time that also mark which bytes may occur in a token. CanonicalFieldKey gives
 * the same form for fields Beast has already recognised, from a table filled once.
 */
#include "internal/platform/http/headers.h"

#include <array>
#include <boost/beast/http/field.hpp>

#include "internal/platform/format/text.h"

namespace qv::platform::http {

namespace {

// ASCII only and independent of the locale; constexpr because the tables below are computed from
// it.
constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The token characters of field names and methods (RFC 9110, "tchar").
constexpr std::array<bool, 256> kTokenChars = AlnumAnd("!#$%&'*+-.^_`|~");

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // The unsigned type keeps the index within 0 to 255; a plain char may be negative for bytes from
  // 0x80 up.
  for (unsigned char c : s) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// Each byte in its upper- and its lower-case form, 0 for bytes outside
// the token set (0 is not one), so that making a key canonical is one
// lookup per byte.
constexpr std::array<char, 256> kAsUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kTokenChars[c] ? Upper(static_cast<char>(c)) : 0;
  return t;
}();
constexpr std::array<char, 256> kAsLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kTokenChars[c] ? Lower(static_cast<char>(c)) : 0;
  return t;
}();

// Upper-cases the first letter and each one after a "-", and lower-cases the rest: "content-TYPE"
// becomes "Content-Type".
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    char m = upper ? kAsUpper[u] : kAsLower[u];
    if (m == 0) {
      // Earlier bytes may have changed already ("foo bar" is "Foo bar" when the blank is met), so
      // the original is restored and an invalid key comes back as given.
      out.assign(key.data(), key.size());
      return out;
    }
    c = m;
    upper = m == '-';
  }
  return out;
}

std::string CanonicalFieldKey(unsigned field, std::string_view name) {
  namespace bhttp = boost::beast::http;
  constexpr unsigned kFields = static_cast<unsigned>(bhttp::field::xref) + 1;
  // Built on the first call and only read afterwards. Entry 0 stays empty and is never returned,
  // since field 0 takes the path through name.
  static const std::vector<std::string> known = [] {
    std::vector<std::string> t(kFields);
    for (unsigned i = 1; i < kFields; ++i) {
      auto n = bhttp::to_string(static_cast<bhttp::field>(i));
      t[i] = CanonicalHeaderKey(std::string_view(n.data(), n.size()));
    }
    return t;
  }();
  // The parser matched the name without regard to case, and the canonical
  // form depends on nothing else.
  if (field == 0 || field >= kFields) return CanonicalHeaderKey(name);
  return known[field];
}

// The first match wins. An absent field and an empty one both give an empty view; Has tells them
// apart. The view points into the stored value and does not outlive it.
std::string_view Headers::Get(std::string_view key) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, key)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, key)) out.emplace_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view key) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, key)) return true;
  }
  return false;
}

void Headers::Set(std::string_view key, std::string_view value) {
  // Removes every field of that name, so exactly one remains, at the end of the list.
  Del(key);
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Headers::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Headers::Del(std::string_view key) {
  DelIf([&](const Field& f) { return EqualFold(f.first, key); });
}

bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // Whole items are compared after trimming: "keep-alive, upgrade" contains "upgrade" but not
    // "keep".
    if (EqualFold(qv::TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool Headers::HasToken(std::string_view key, std::string_view token) const {
  // A list may be spread over several fields of the same name, so all are searched, not just the
  // first as Get would.
  for (const auto& f : fields_) {
    if (EqualFold(f.first, key) && ListHasToken(f.second, token)) return true;
  }
  return false;
}

}  // namespace qv::platform::http
