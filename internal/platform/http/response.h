// The response side of a request: status, headers and body, sent when the
// handler flushes or returns. A body without a known length goes out chunked
// (or close-delimited to HTTP/1.0 clients). Async handlers stream with
// AsyncWrite/AsyncFlush and may take the connection over with Hijack.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/stream/stream.h"

namespace qv::platform::http {

struct Request;

// "http: connection has been hijacked"
extern const Error ErrHijacked;
// "http: hijack not supported by this response writer"
extern const Error ErrNotHijackable;
// "http: request method or response status code does not allow body"
extern const Error ErrBodyNotAllowed;
// "http: wrote more than the declared Content-Length"
extern const Error ErrContentLength;

// Thrown by a handler to end its response at once: the connection is
// dropped without an error log line (the server's abort sentinel).
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "http: abort handler"; }
};

// What Hijack hands over: the connection's stream, and the bytes the server
// had already read past the request head (pipelined data, early WebSocket
// frames). The server keeps no time-outs on it and no longer counts it.
struct Hijacked {
  StreamPtr stream;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the head went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status once (later calls are ignored). 1xx codes other than
  // 101 are informational and not recorded.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (status 200 when none was set). Never does I/O:
  // the connection writer buffers until AsyncFlush or the handler's end;
  // Sync handlers' output is buffered whole.
  virtual Error Write(std::string_view data) = 0;
  // For synchronous handlers: a no-op on the buffered writer.
  virtual void Flush() = 0;
  // The status recorded so far, 0 when none.
  virtual int StatusCode() const = 0;

  // Write, then send when enough is buffered. The default only buffers.
  virtual boost::asio::awaitable<Error> AsyncWrite(std::string_view data);
  // Sends the head (when not yet sent) and everything buffered.
  virtual boost::asio::awaitable<Error> AsyncFlush();
  // Sends an informational (1xx) answer with these fields at once, ahead of
  // the final head; nothing for an HTTP/1.0 client. An error after the final
  // head went out. The default passes it to the wrapped writer, if any.
  virtual boost::asio::awaitable<Error> AsyncWriteInformational(int status, const Headers& h);
  // Takes the connection over. A head set up with WriteHeader (101 with its
  // headers, for instance) is sent first; without one nothing is written.
  virtual boost::asio::awaitable<Result<Hijacked>> Hijack();
  // The writer this one wraps, for middleware; nullptr for the server's own.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

std::string_view StatusText(int code);

// The plain-text error answer: "text/plain; charset=utf-8", nosniff, the
// text and a newline.
void WriteError(ResponseWriter& w, std::string_view text, int code);
// A redirect to url (made absolute-path relative to the request when it is
// relative), with a short HTML body for GET and HEAD.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
void NotFound(ResponseWriter& w);

}  // namespace qv::platform::http
