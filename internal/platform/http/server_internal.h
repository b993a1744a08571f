// Answer-head helpers that the HTTP/1.1 and HTTP/2 connections share.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/http/headers.h"

namespace qv::platform::http::internal {

// The Date header, formatted once per second per thread.
std::string_view DateHeader();
// A decimal length field ("0" to 2^50); -1 when empty or malformed.
int64_t ParseLength(std::string_view s);
// The answer's own Content-Length, -1 when none; a malformed one is removed.
int64_t DeclaredLength(Headers& h);
// Whether an answer of this status carries a body.
bool BodyAllowed(int status);
// The Content-Type of a body that has none, from its first bytes.
std::string_view SniffContentType(std::string_view b);

}  // namespace qv::platform::http::internal
