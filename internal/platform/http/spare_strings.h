// Strings kept per thread with their capacity (private to the package): a
// request's target, path and host, and the field values of requests and
// answers that are too long to be held in place (a date, a validator, a
// user agent), so that a loop that serves or proxies the same kind of
// request again and again allocates none of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/http/headers.h"
#include "internal/platform/memory/pool.h"

namespace qv::platform::http::detail {

// Kept apart from the answers' heads, which are larger, so that neither
// takes the other's and grows it. Enough for the strings of the requests
// that one loop has in flight at once.
using ShortStrings =
    memory::Spares<std::string, memory::SparesConfig{.keep = 256, .max_bytes = 1024}>;

// The longest text a string holds without memory of its own.
inline std::size_t InPlaceChars() {
  static const std::size_t n = std::string().capacity();
  return n;
}

// Gives a short string back to the thread's spares, emptied, with its
// capacity.
inline void GiveShortString(std::string& s) {
  std::size_t bytes = s.capacity();
  s.clear();
  ShortStrings::Give(std::move(s), bytes);
}

// A field value: in place when it fits, else in a spare string.
inline std::string FieldValue(std::string_view v) {
  if (v.size() <= InPlaceChars()) return std::string(v);
  std::string s = ShortStrings::Take();
  s.assign(v);
  return s;
}

// Empties h; the values that hold memory of their own go to the spares.
inline void ClearFields(Headers& h) {
  h.DelIf([](Headers::Field& f) {
    if (f.second.capacity() > InPlaceChars()) GiveShortString(f.second);
    return true;
  });
}

}  // namespace qv::platform::http::detail
