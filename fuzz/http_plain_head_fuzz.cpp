// libFuzzer target: the quick readers of plain request and answer heads
// against Beast's parser on the same bytes. A reader may leave any head to
// the parser; a head it takes must be one the parser takes with the same
// reading: the start line, each field's name and value in order (and
// whether a name is already canonical, whether it is Host), the length,
// keep-alive, where the head ends and whether a body follows. The first
// byte picks a request or an answer, for an answer the request's method
// (HEAD or not) and the head limit; the rest is what the peer sent.
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/headers.h"
#include "internal/platform/http/plain_head.h"

namespace {

namespace bhttp = boost::beast::http;
namespace detail = qv::platform::http::detail;
using boost::beast::error_code;
using boost::beast::string_view;

[[noreturn]] void Differ(const char* what, std::string_view parser = {},
                         std::string_view reader = {}) {
  std::fprintf(stderr, "quick reader and parser differ: %s: parser [%.*s], reader [%.*s]\n", what,
               static_cast<int>(parser.size()), parser.data(), static_cast<int>(reader.size()),
               reader.data());
  std::abort();
}

// Beast's parser keeping what it reads in order, as the server's and the
// transport's own parsers do (Beast's field container would move a
// repeated name next to its first copy).
template <bool isRequest>
class Recorder final : public bhttp::basic_parser<isRequest> {
 public:
  int status = 0, version = 0;
  std::string start1, start2;  // method and target, or the reason
  std::vector<std::pair<std::string, std::string>> fields;

 private:
  void on_request_impl(bhttp::verb, string_view method, string_view target, int v,
                       error_code&) override {
    start1.assign(method.data(), method.size());
    start2.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int code, string_view reason, int v, error_code&) override {
    status = code;
    version = v;
    start1.assign(reason.data(), reason.size());
  }
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    fields.emplace_back(std::string(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Feeds buf to p's header and checks the reading of the field lines.
template <bool isRequest>
void CheckFields(Recorder<isRequest>& p, std::string_view buf, std::size_t head_len,
                 const detail::PlainFields& h) {
  p.eager(false);
  error_code ec;
  const std::size_t used = p.put(boost::asio::buffer(buf.data(), buf.size()), ec);
  if (ec && ec != bhttp::error::need_more) Differ("the parser refuses a head the reader took");
  if (!p.is_header_done()) Differ("the parser has not finished a head the reader took");
  if (used != head_len) Differ("head length");
  if (p.fields.size() != h.field_count) Differ("field count");
  int hosts = 0;
  for (std::size_t i = 0; i < h.field_count; ++i) {
    const auto& q = h.fields[i];
    const std::string_view name = buf.substr(q.name_at, q.name_len);
    const std::string_view value = buf.substr(q.value_at, q.value_len);
    if (p.fields[i].first != name) Differ("field name", p.fields[i].first, name);
    if (p.fields[i].second != value) Differ("field value", p.fields[i].second, value);
    if (q.canonical != (qv::platform::http::CanonicalHeaderKey(name) == name))
      Differ("whether a name is canonical", name);
    const bool host = qv::platform::http::CanonicalHeaderKey(name) == "Host";
    if (q.host != host) Differ("whether a name is Host", name);
    hosts += host;
  }
  if (hosts != h.host_count) Differ("Host count");
  const auto len = p.content_length();
  if (len.has_value() != h.content_length.has_value() || (len && *len != *h.content_length))
    Differ("content length");
}

void Request(std::string_view buf) {
  detail::RequestHead h;
  if (!detail::ReadPlainRequestHead(buf, &h)) return;
  Recorder<true> p;
  p.header_limit(UINT32_MAX);
  CheckFields(p, buf, h.head_len, h);
  if (p.start1 != h.method) Differ("method", p.start1, h.method);
  if (p.start2 != h.target) Differ("target", p.start2, h.target);
  if (p.version != h.version) Differ("version");
  if (p.keep_alive() != h.keep_alive) Differ("keep-alive");
  if (!p.is_done()) Differ("a request the reader took as bodiless has a body");
}

void Answer(std::string_view buf, bool head_req, std::size_t limit) {
  detail::ResponseHead h;
  if (!detail::ReadPlainResponseHead(buf, head_req, limit, &h)) return;
  // The parser as the transport sets it up for an answer.
  Recorder<false> p;
  p.header_limit(static_cast<std::uint32_t>(limit));
  p.body_limit(boost::none);
  p.skip(head_req);
  CheckFields(p, buf, h.head_len, h);
  if (p.status != h.status) Differ("status");
  if (p.version != h.version) Differ("version");
  if (p.start1 != h.reason) Differ("reason", p.start1, h.reason);
  if (p.keep_alive() != h.keep_alive) Differ("keep-alive");
  if ((h.body_length == 0) != p.is_done()) Differ("whether a body follows");
  const auto len = p.content_length();
  if (h.body_length > 0 && (!len || *len != h.body_length)) Differ("body length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view buf(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    Request(buf);
  } else {
    // From a tight limit (the end of the head near it) to a roomy one.
    Answer(buf, (data[0] & 1) != 0, 16 + static_cast<std::size_t>((data[0] >> 1) & 0x3f) * 64);
  }
  return 0;
}
