// HTTP cookies: reading a request's "Cookie" fields and formatting a
// "Set-Cookie" value (RFC 6265 attributes in the common order).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/headers.h"

namespace qv::platform::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Expires when set (a time_point of the system clock).
  std::optional<std::chrono::system_clock::time_point> expires;
  // Max-Age: nullopt leaves it out; 0 or less is written "Max-Age=0" (delete now).
  std::optional<int64_t> max_age;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // "name=value; Path=/; Expires=...; Max-Age=...; HttpOnly; Secure; SameSite=Lax"
  std::string String() const;
};

// Every cookie of the request's "Cookie" fields named name (or all when name
// is empty), in order; values in double quotes lose them; malformed pairs
// are skipped.
std::vector<Cookie> ReadCookies(const Headers& h, std::string_view name = {});
// The first cookie of that name.
std::optional<std::string> CookieValue(const Headers& h, std::string_view name);
// Adds a "Set-Cookie" field.
void SetCookie(Headers& h, const Cookie& c);

}  // namespace qv::platform::http
