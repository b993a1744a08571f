// The transport's quick reading of an answer head in its plain, common form
// (a status line, token names, printable values, at most a lone
// Content-Length and a Connection of "close" or "keep-alive"), which costs a
// fraction of Beast's general parser. Anything it does not take whole is
// left to Beast's parser, which then gives its own answer, refusals
// included. Private to the package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::platform::http::detail {

struct ResponseHead {
  // More fields than this go to the full parser.
  static constexpr std::size_t kMaxFields = 32;
  // Offsets into the buffer read. Left uninitialised until read: a head
  // costs no clearing of the whole table.
  struct Field {
    std::uint32_t name_at, name_len;
    std::uint32_t value_at, value_len;  // without the blanks around it
    bool canonical;                     // the name is in its canonical form already
  };

  std::size_t head_len = 0;  // bytes of the head, its blank line included
  int version = 11;          // 10 or 11
  int status = 0;
  std::string_view reason;
  std::array<Field, kMaxFields> fields;
  std::size_t field_count = 0;
  std::optional<std::uint64_t> content_length;
  bool keep_alive = false;
  // Bytes of the body that follow the head (0: the answer ends with it).
  std::uint64_t body_length = 0;
};

// Reads a whole answer head at the start of buf (shorter than 4 GiB), no
// longer than limit bytes, into *out, with Beast's reading of it: the same status, reason,
// fields, length and keep-alive, a HEAD request's answer, 1xx, 204 and 304
// without a body. False when the head is not all in buf or has anything
// else (an obsolete line fold, a control byte, a transfer coding, an
// Upgrade, a Proxy-Connection, a length list, a body that runs until the
// close, ...): the full parser reads it then. *out is unspecified after
// false.
bool ReadPlainResponseHead(std::string_view buf, bool head_req, std::size_t limit,
                           ResponseHead* out);

}  // namespace qv::platform::http::detail
