// Serving content held in memory: conditional requests against the entity
// tag and the modification time, byte ranges and HEAD; and StripPrefix, which
// hands a handler the path below a mount point.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"

namespace qv::platform::http {

// Answers r with content. The caller sets Content-Type (and ETag, when the
// content has one) on w.Header() first; modtime is the content's
// modification time, the epoch (the default) when unknown, in which case no
// Last-Modified goes out and the date conditions are ignored.
//
// If-Match and If-Unmodified-Since failing give 412; If-None-Match or
// If-Modified-Since matching give 304 for GET and HEAD (412 for other
// methods). A single satisfiable byte range gives 206 with Content-Range;
// several ranges are answered with the whole content, as the standard allows;
// a range that is malformed or lies past the end gives 416 with
// "Content-Range: bytes */<size>". A Range with an If-Range that no longer
// matches gets the whole content. HEAD gets the head without the body.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view content,
                  std::chrono::system_clock::time_point modtime = {});

// Wraps h so that it sees the request path with prefix removed (and the raw
// path too); requests whose path does not start with prefix get 404.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

// The HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), in whole seconds.
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);
// Reads the three date forms HTTP allows (the one above, RFC 850's
// "Monday, 02-Jan-06 15:04:05 GMT" and asctime's "Mon Jan  2 15:04:05 2006").
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view s);

}  // namespace qv::platform::http
