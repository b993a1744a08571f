// The body reader and the answer writer of an HTTP/1.1 connection (private
// to the package): the request body through the connection's parser, and
// the answer's head, framing (length, chunked, close) and gathered writes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/server_internal.h"
#include "internal/platform/http/spare_strings.h"
#include "internal/platform/memory/pool.h"

namespace qv::platform::http::detail {

namespace asio = boost::asio;

class Conn;

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn* c) : c_(c) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override;
  bool TakeBuffered(std::string& out, std::size_t limit) override;

 private:
  Conn* c_;
};

// Objects each answer needs and gives back when done, kept per thread with
// their capacity: a usual answer's head and header fields then allocate
// nothing. A proxied request holds three field lists at once (the visitor's
// request, the upstream answer, the answer's writer), so a loop with 256
// requests in flight keeps 768 of them at least, however few it has out
// (the number in flight swings by hundreds, see ShortStrings), and 64
// answer heads, each held only while it is written; a loop with more in
// flight keeps as many as it has out, up to 4096 lists and 1024 heads (512
// visitors on one loop).
template <class T>
using Spares =
    memory::Spares<T, memory::SparesConfig{.keep = std::is_same_v<T, Headers> ? 768u : 64u,
                                           .max_bytes = 4096,
                                           .keep_max = std::is_same_v<T, Headers> ? 4096u : 1024u}>;

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn* c, Request* req) : c_(c), req_(req), h_(Spares<Headers>::Take()) {}
  ~ConnWriter() override {
    std::size_t n = h_.size();
    ClearFields(h_);
    Spares<Headers>::Give(std::move(h_), n * sizeof(Headers::Field));
  }

  Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || head_sent_ || hijacked_) return;
    if (status >= 100 && status < 200 && status != 101) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  Error Write(std::string_view d) override {
    if (Error e = Account(d)) return e;
    if (req_->method != "HEAD") out_.append(d);
    return Error();
  }
  void Flush() override {}
  int StatusCode() const override { return status_; }

  asio::awaitable<Error> AsyncWrite(std::string_view d) override;

  asio::awaitable<Error> AsyncFlush() override;

  asio::awaitable<Error> AsyncWriteInformational(int status, const Headers& h) override;

  asio::awaitable<Result<Hijacked>> Hijack() override;

  // After the handler, never after a hijack: sends what is left and ends
  // the body's framing. (Not a coroutine of its own: one frame less.)
  asio::awaitable<Error> Finish();

  bool hijacked() const { return hijacked_; }
  bool head_sent() const { return head_sent_; }
  bool close() const { return close_; }
  void Reset() {
    ClearFields(h_);
    status_ = 0;
    out_.clear();
    written_ = 0;
    declared_ = -1;
    declared_checked_ = false;
  }

 private:
  // The checks and the length bookkeeping of a body write.
  Error Account(std::string_view d) {
    if (hijacked_) return ErrHijacked;
    if (status_ == 0) status_ = 200;
    if (!internal::BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (d.empty()) return Error();
    if (!declared_checked_) CheckDeclared();
    written_ += static_cast<int64_t>(d.size());
    if (declared_ >= 0 && written_ > declared_) {
      written_ -= static_cast<int64_t>(d.size());
      return ErrContentLength;
    }
    return Error();
  }

  void CheckDeclared() {
    declared_checked_ = true;
    declared_ = internal::DeclaredLength(h_);
  }

  // Sends the head when due, then the buffered body followed by extra (body
  // bytes of the caller's, already accounted for, never copied).
  asio::awaitable<Error> Send(bool final, std::string_view extra = {});

  Conn* c_;
  Request* req_;
  Headers h_;
  int status_ = 0;
  bool head_sent_ = false;
  bool hijacked_ = false;
  bool chunked_ = false;
  bool chunked_done_ = false;
  bool close_ = false;
  bool declared_checked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string out_;
};

}  // namespace qv::platform::http::detail
