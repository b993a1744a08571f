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
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return Take(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  char* out_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t n_ = 0;
};

}  // namespace qv::platform::http::detail
