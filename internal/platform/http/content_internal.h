// The answer's head for content of a known size, shared by ServeContent
// (content in memory) and ServeFile (a file on disk), so that both follow
// one set of conditional and range rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace qv::platform::http {

// The bytes of the content that the answer carries.
struct ContentSpan {
  int64_t offset = 0;
  int64_t length = 0;
  bool send_body = true;  // false for HEAD
};

// Evaluates the preconditions and the Range header of r against content of
// `size` bytes modified at modtime (the epoch when unknown), sets the head on
// w (status, Last-Modified, Accept-Ranges, Content-Length, Content-Range) and
// returns the span to send; nullopt when the answer is already complete
// (304, 412 or 416).
std::optional<ContentSpan> PrepareContent(ResponseWriter& w, const Request& r, int64_t size,
                                          std::chrono::system_clock::time_point modtime);

}  // namespace qv::platform::http
