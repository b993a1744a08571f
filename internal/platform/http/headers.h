// HTTP header maps: case-insensitive, multi-valued, keys kept in their
// canonical form ("Content-Type", "X-Forwarded-For"), insertion order kept so
// that responses go out as the handler built them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::platform::http {

// "content-type" -> "Content-Type". Keys holding characters outside the
// token set are returned unchanged, as other HTTP stacks do.
std::string CanonicalHeaderKey(std::string_view key);

// CanonicalHeaderKey(name) for a name the HTTP parser knows: field is the
// parser's number for it (0 for a name it does not know, which is then
// made canonical as above). Known names come from a table made once, so
// that the parsers spend a copy, not a pass, on each of them.
std::string CanonicalFieldKey(unsigned field, std::string_view name);

namespace detail {

// Whether a[i, end) and b[i, end) are equal but for the case of letters.
inline bool EqualFoldBytes(const char* a, const char* b, std::size_t i, std::size_t end) {
  for (; i < end; ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    // Unequal bytes match only as the two cases of one letter.
    char lx = static_cast<char>(x | 0x20);
    if (lx != static_cast<char>(y | 0x20) || lx < 'a' || lx > 'z') return false;
  }
  return true;
}

inline std::uint64_t LoadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace detail

// ASCII case-insensitive equality. Always inline: header code calls it for
// every field against every name it looks for, mostly on keys of another
// length, which the first compare settles (left to itself the compiler
// kept it out of line in the hop-by-hop filter, a call per field).
// A name of eight bytes or more is compared a word at a time, the last
// word overlapping the one before: the usual match (both names canonical,
// "Content-Length") is then a few word compares, and only a word that
// differs is looked at byte by byte.
[[gnu::always_inline]] inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  const char* pa = a.data();
  const char* pb = b.data();
  if (n < 8) return detail::EqualFoldBytes(pa, pb, 0, n);
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (detail::LoadWord(pa + i) != detail::LoadWord(pb + i) &&
        !detail::EqualFoldBytes(pa, pb, i, i + 8)) {
      return false;
    }
  }
  return detail::LoadWord(pa + n - 8) == detail::LoadWord(pb + n - 8) ||
         detail::EqualFoldBytes(pa, pb, n - 8, n);
}

// A non-empty run of token characters: a valid field name or method.
bool IsToken(std::string_view s);

// True when the comma-separated list, each element trimmed, holds token
// without regard to case ("keep-alive, Upgrade" holds "upgrade").
bool ListHasToken(std::string_view list, std::string_view token);

// A byte table of the characters a syntax allows: ASCII letters and digits
// and the given punctuation (the token set, a Host header's set).
constexpr std::array<bool, 256> AlnumAnd(std::string_view punctuation) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : punctuation) t[static_cast<unsigned char>(c)] = true;
  return t;
}

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(const Headers&) = default;
  Headers& operator=(const Headers&) = default;
  // A list moved from is empty, and so holds no checked fields either.
  Headers(Headers&& o) noexcept
      : fields_(std::move(o.fields_)), checked_(std::exchange(o.checked_, 0)) {
    o.fields_.clear();
  }
  Headers& operator=(Headers&& o) noexcept {
    if (this != &o) {
      fields_ = std::move(o.fields_);
      o.fields_.clear();
      checked_ = std::exchange(o.checked_, 0);
    }
    return *this;
  }

  // The first value, or empty.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with one.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // Removes every field for which drop(field) is true, in one pass.
  template <class Pred>
  void DelIf(Pred drop) {
    std::size_t kept = 0, kept_checked = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (drop(fields_[i])) continue;
      if (i < checked_) ++kept_checked;
      if (kept != i) fields_[kept] = std::move(fields_[i]);
      ++kept;
    }
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(kept), fields_.end());
    checked_ = kept_checked;
  }
  // True when any value of key, split at commas and trimmed, equals token
  // without regard to case ("Connection: keep-alive, Upgrade").
  bool HasToken(std::string_view key, std::string_view token) const;

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() {
    fields_.clear();
    checked_ = 0;
  }
  void reserve(std::size_t n) { fields_.reserve(n); }

  // How many of the first fields are known to be valid on the wire (a token
  // for a name, a value without CR, LF or NUL): the request parser proved
  // them while it scanned the head, so that a transport sending them on
  // need not scan them again. Fields added later are beyond this count;
  // removing fields keeps it right for those that remain.
  std::size_t checked() const { return checked_; }
  // Every field so far is valid: only for fields the caller has proved so.
  void MarkChecked() { checked_ = fields_.size(); }

  // Adds a field whose key is already canonical (the parser's fast path).
  void AddCanonical(std::string key, std::string value) {
    fields_.emplace_back(std::move(key), std::move(value));
  }

 private:
  std::vector<Field> fields_;
  std::size_t checked_ = 0;
};

}  // namespace qv::platform::http
