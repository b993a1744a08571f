// Quick readers of request and answer heads in their plain, common form (a
// start line, token names, printable values, no transfer coding, at most a
// lone Content-Length and a Connection of "close" or "keep-alive"), which
// cost a fraction of Beast's general parser. Whatever a reader does not
// take whole is left to Beast's parser, which then gives its own answer,
// refusals included. Private to the package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::platform::http::detail {

// The field lines of a head, as offsets into the buffer read.
struct PlainFields {
  // More fields than this go to the full parser.
  static constexpr std::size_t kMaxFields = 32;
  // Left uninitialised until read: a head costs no clearing of the table.
  struct Field {
    std::uint32_t name_at, name_len;
    std::uint32_t value_at, value_len;  // without the blanks around it
    bool canonical;                     // the name is in its canonical form already
    bool host;                          // the name is Host (in any case)
  };
  std::array<Field, kMaxFields> fields;
  std::size_t field_count = 0;
  std::optional<std::uint64_t> content_length;
  int host_count = 0;
  bool conn_close = false;       // a Connection of "close"
  bool conn_keep_alive = false;  // a Connection of "keep-alive"
};

struct ResponseHead : PlainFields {
  std::size_t head_len = 0;  // bytes of the head, its blank line included
  int version = 11;          // 10 or 11
  int status = 0;
  std::string_view reason;
  bool keep_alive = false;
  // Bytes of the body that follow the head (0: the answer ends with it).
  std::uint64_t body_length = 0;
};

// Reads a whole answer head at the start of buf (shorter than 4 GiB), no
// longer than limit bytes, into *out, with Beast's reading of it: the same
// status, reason, fields, length and keep-alive, a HEAD request's answer,
// 1xx, 204 and 304 without a body. False when the head is not all in buf or
// has anything else (an obsolete line fold, a control byte, a transfer
// coding, an Upgrade, a Proxy-Connection, a length list, a body that runs
// until the close, ...): the full parser reads it then. *out is unspecified
// after false.
bool ReadPlainResponseHead(std::string_view buf, bool head_req, std::size_t limit,
                           ResponseHead* out);

struct RequestHead : PlainFields {
  std::size_t head_len = 0;  // bytes of the head, its blank line included
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11
  bool keep_alive = false;
};

// Reads a whole request head without a body (no Content-Length, no
// Transfer-Encoding) at the start of buf (shorter than 4 GiB) into *out,
// with Beast's reading of it: the same method, target, version, fields and
// keep-alive. False for anything else, as above, and for a request with a
// body, whose framing the full parser keeps.
bool ReadPlainRequestHead(std::string_view buf, RequestHead* out);

}  // namespace qv::platform::http::detail
