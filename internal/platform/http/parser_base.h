// The one Beast parser base of the package, for the server's request parser
// and the transport's response parser: header fields go into our Headers by
// the derived parser's on_field_impl, and body bytes (plain or chunked) go
// straight into the buffer the current body read is filling. Private to the
// package; Beast stays out of every other header.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace qv::platform::http::detail {

template <bool isRequest>
class ParserBase : public boost::beast::http::basic_parser<isRequest> {
 public:
  using error_code = boost::system::error_code;

  // The buffer the next body bytes go into, cap bytes from p.
  void SetOut(char* p, std::size_t cap) {
    out_ = p;
    cap_ = cap;
    n_ = 0;
  }
  std::size_t out_n() const { return n_; }

  // Why the chunk line at the start of pending, which the parser wants more
  // input to finish, can never be a well-formed one; empty while it still
  // can. A quoted extension value may not hold CR or LF (qdtext excludes
  // them), so a quote still open at the line's end is refused there rather
  // than read on into what follows; a bare CR or LF, or a line longer than
  // max_line, is refused too. The parser itself would wait for the closing
  // quote, however far on, and frame what a front proxy read as the next
  // request as this one's extension.
  std::string_view BrokenChunkLine(std::string_view pending, std::size_t max_line) const {
    // After a chunk's data, its CRLF comes first.
    if (chunk_seen_ && pending.starts_with("\r\n")) pending.remove_prefix(2);
    bool quoted = false;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      char c = pending[i];
      if (c == '\n') return "bare LF in chunk line";
      if (c == '\r') {
        if (i + 1 < pending.size() && pending[i + 1] != '\n') return "bare CR in chunk line";
        if (quoted) return "quoted chunk extension spans the line's end";
        return {};  // the line is whole: what may follow (trailers) is not ours
      }
      if (i >= max_line) return "chunk line too long";
      if (quoted && c == '\\') {
        ++i;  // a quoted pair: the next byte is taken as it is, unless it ends the line
        if (i < pending.size() && (pending[i] == '\r' || pending[i] == '\n')) {
          return "quoted chunk extension spans the line's end";
        }
      } else if (c == '"') {
        quoted = !quoted;
      }
    }
    return {};
  }

 protected:
  // Fields after the head are a chunked body's trailers: dropped.
  bool header_done_ = false;

 private:
  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    ec = {};
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t Take(std::string_view s, error_code& ec) {
    std::size_t n = std::min(s.size(), cap_ - n_);
    if (n == 0 && !s.empty()) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::memcpy(out_ + n_, s.data(), n);
    n_ += n;
    ec = {};
    if (n < s.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return Take(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view ext,
                            error_code& ec) override {
    chunk_seen_ = true;
    ec = {};
    // A quoted extension value that holds CR or LF: the parser takes any
    // byte inside quotes, RFC 9112 none of these.
    if (std::string_view(ext.data(), ext.size()).find_first_of("\r\n") != std::string_view::npos) {
      ec = boost::beast::http::error::bad_chunk_extension;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return Take(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  bool chunk_seen_ = false;
  char* out_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t n_ = 0;
};

}  // namespace qv::platform::http::detail
