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
// that one loop has in flight at once (256 visitors' requests, each with a
// host, a target and a few answer fields too long to be held in place), and
// with more in flight as many as the loop has out, up to 8192. The floor is
// what a loop keeps however few it has out: the number in flight swings by
// hundreds as reads complete many requests at once and their answers go
// out together, and a floor below the swing sent the strings of every swing
// to the heap and back (a few tens of bytes each, so 2048 of them are
// little memory).
// Only strings with memory of their own are kept: one held in place would
// take a spare's place and then meet a long value that allocates after all.
using ShortStrings = memory::Spares<
    std::string, memory::SparesConfig{.keep = 2048, .max_bytes = 1024, .keep_max = 8192}>;

// The longest text a string holds without memory of its own.
inline std::size_t InPlaceChars() {
  static const std::size_t n = std::string().capacity();
  return n;
}

// Gives a short string back to the thread's spares, emptied, with its
// capacity; one that holds its text in place is only emptied.
inline void GiveShortString(std::string& s) {
  std::size_t bytes = s.capacity();
  s.clear();
  if (bytes <= InPlaceChars()) return;
  ShortStrings::Give(std::move(s), bytes);
}

// Room for n chars in s, from a spare when s holds less: a value that fits
// in place takes no spare, so the spares go to the values that need them.
inline void ReserveShort(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  std::string spare = ShortStrings::Take();
  std::swap(s, spare);
  GiveShortString(spare);
}

// s = v, in a spare's memory when v does not fit in what s holds.
inline void AssignShort(std::string& s, std::string_view v) {
  ReserveShort(s, v.size());
  s.assign(v);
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
