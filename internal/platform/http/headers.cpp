#include "internal/platform/http/headers.h"

#include <array>

namespace qv::platform::http {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The token characters of field names and methods (RFC 9110, "tchar").
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  // Most keys come canonical already (peers write them so): they are
  // checked first and copied once.
  bool upper = true;
  std::size_t i = 0;
  for (; i < key.size(); ++i) {
    char c = key[i];
    if (!kTokenChars[static_cast<unsigned char>(c)]) return std::string(key);
    if ((upper ? Upper(c) : Lower(c)) != c) break;
    upper = c == '-';
  }
  std::string out(key);
  for (; i < out.size(); ++i) {
    char& c = out[i];
    if (!kTokenChars[static_cast<unsigned char>(c)]) return std::string(key);
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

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
  Del(key);
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Headers::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Headers::Del(std::string_view key) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, key); });
}

bool Headers::HasToken(std::string_view key, std::string_view token) const {
  for (const auto& f : fields_) {
    if (!EqualFold(f.first, key)) continue;
    std::string_view v = f.second;
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view part = Trim(v.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace qv::platform::http
