// Helpers shared by the application's files.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "internal/platform/http/handler.h"
#include "internal/server/config/config.h"

namespace qv::app::internal {

inline std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// data_dir trimmed, "data" when empty.
inline std::string DataDir(const config::Config& cfg) {
  std::string d = Trim(cfg.DataDir);
  return d.empty() ? "data" : d;
}

// The host part of a remote address: no port, brackets or zone.
std::string ClientIP(std::string_view remote_addr);

// The page kit's 404 page, for the front ends this build does not have.
platform::http::HandlerPtr NotFoundPage(const config::Config& cfg);
// The API's JSON 404 body.
platform::http::HandlerPtr APINotFound();
// 503 with the JSON error body, for an endpoint whose subsystem is absent.
platform::http::HandlerPtr Unavailable(std::string message);

}  // namespace qv::app::internal
