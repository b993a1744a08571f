// Answer-head helpers that the HTTP/1.1 and HTTP/2 connections share.
#pragma once

#include <string_view>

namespace qv::platform::http::internal {

// The Date header, formatted once per second per thread.
std::string_view DateHeader();
// Whether an answer of this status carries a body.
bool BodyAllowed(int status);
// The Content-Type of a body that has none, from its first bytes.
std::string_view SniffContentType(std::string_view b);

}  // namespace qv::platform::http::internal
