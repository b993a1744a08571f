// Serving files from disk. ServeFile answers a request with a regular file
// that the caller opened and checked, under the same conditional and range
// rules as ServeContent; CopyFileBody sends a span of such a file as the
// body, one 64 KiB pread at a time on the blocking pool, each chunk written
// out before the next is read, so an answer never holds more than one chunk
// of a file in memory however large the file is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace qv::platform::http {

// The size of one read of CopyFileBody.
inline constexpr std::size_t kFileChunkSize = 64 << 10;

// Sends `length` bytes of the file open at fd, starting at `offset`, as (the
// rest of) w's body. The descriptor stays the caller's. An error when a
// read fails, the file ends before `length` bytes (it shrank after it was
// checked) or a write fails; the server then closes the connection, since
// the body came out shorter than its announced length.
boost::asio::awaitable<Error> CopyFileBody(ResponseWriter& w, int fd, int64_t offset,
                                           int64_t length);

// Answers r with the regular file open at fd, whose size and modification
// time the caller took from fstat of that same descriptor. The caller sets
// Content-Type (and any other header) on w first. Conditions, ranges and HEAD
// are answered as by ServeContent (content.h); the body goes through
// CopyFileBody, whose error is returned (nothing is logged here).
boost::asio::awaitable<Error> ServeFile(ResponseWriter& w, const Request& r, int fd, int64_t size,
                                        std::chrono::system_clock::time_point modtime);

}  // namespace qv::platform::http
