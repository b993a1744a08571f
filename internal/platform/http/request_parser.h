// The server's request parser (private to the package): Beast's strict
// parser over the package's one parser base, with the request fields going
// straight into our Headers.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "internal/platform/http/headers.h"
#include "internal/platform/http/parser_base.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/spare_strings.h"

namespace qv::platform::http::detail {

// Beast's request parser with our own callbacks: fields go straight into our
// Headers, body bytes (through the shared base) into the buffer the
// BodyReader is filling.
class RequestParser final : public ParserBase<true> {
 public:
  explicit RequestParser(Request* req) : req_(req) {}

  int version = 11;
  int host_count = 0;
  int te_count = 0;
  bool has_content_length = false;
  std::vector<std::string> te_values;
  // The head was read by the quick reader (ReadPlainRequestHead), not by
  // Beast: the request has no body, and the parser's state is unused.
  bool plain = false;
  bool plain_keep_alive = false;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v, boost::system::error_code& ec) override {
    req_->method.assign(method.data(), method.size());
    AssignShort(req_->target, std::string_view(target.data(), target.size()));
    version = v;
    ec = {};
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override { ec = {}; }
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    ec = {};
    if (header_done_) return;  // trailers of a chunked body are dropped
    std::string_view v(value.data(), value.size());
    if (f == boost::beast::http::field::host) {
      ++host_count;
      AssignShort(req_->host, v);
      return;
    }
    if (f == boost::beast::http::field::transfer_encoding) {
      ++te_count;
      te_values.emplace_back(v);
    }
    if (f == boost::beast::http::field::content_length) has_content_length = true;
    req_->header.AddCanonical(
        CanonicalFieldKey(static_cast<unsigned>(f), std::string_view(name.data(), name.size())),
        FieldValue(v));
  }

  Request* req_;
};

}  // namespace qv::platform::http::detail
