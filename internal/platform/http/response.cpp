/*
 * Supplies the default behaviour of a response writer and the ready-made answers built on it. The
 * async defaults do their work through the plain virtual calls Write and Flush, so a purely
 * buffering writer need not override them. The free functions build an answer through the same
 * interface: they set header fields first, then call WriteHeader, then Write. That order matters,
 * because header changes have no effect once the head has gone out. The router's redirect and
 * error handlers end in Redirect and WriteError.
 */
#include "internal/platform/http/response.h"

#include <fmt/format.h>

#include "internal/platform/format/html.h"
#include "internal/platform/http/request.h"

namespace qv::platform::http {

const Error ErrHijacked = Error::New("http: connection has been hijacked");
const Error ErrNotHijackable = Error::New("http: hijack not supported by this response writer");
const Error ErrBodyNotAllowed =
    Error::New("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");

// An Asio awaitable starts only when it is awaited, and data is a view: the bytes behind it must
// stay alive until the co_await on this call finishes.
boost::asio::awaitable<Error> ResponseWriter::AsyncWrite(std::string_view data) {
  co_return Write(data);
}

// Flush returns nothing, so this default has no failure to report and gives the empty Error, which
// stands for success.
boost::asio::awaitable<Error> ResponseWriter::AsyncFlush() {
  Flush();
  co_return Error();
}

// Unlike AsyncWriteInformational, this default does not look at Unwrap. A wrapping writer has to
// override Hijack if the writer inside it should be reachable.
boost::asio::awaitable<Result<Hijacked>> ResponseWriter::Hijack() { co_return ErrNotHijackable; }

boost::asio::awaitable<Error> ResponseWriter::AsyncWriteInformational(int status,
                                                                      const Headers& h) {
  // Each wrapper that keeps this default hands the call one layer inward, until a writer overrides
  // it or Unwrap gives nullptr, which ends in the error below.
  if (ResponseWriter* inner = Unwrap()) co_return co_await inner->AsyncWriteInformational(status, h);
  co_return Error::New("http: informational answers are not supported by this response writer");
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // An unlisted code, such as 306 or 599, gives an empty text rather than a generic phrase;
    // Redirect's link would then have no visible label.
    default:
      return "";
  }
}

void WriteError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set earlier by the handler was meant for another body; left in place, it would
  // contradict the error text written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string loc(url);
  bool has_scheme = loc.find("://") != std::string::npos && loc.find("://") < loc.find('/');
  if (!has_scheme && !loc.starts_with("/") && !loc.starts_with("//")) {
    // Relative to the request's directory, then cleaned (keeping a final slash).
    std::string dir = r.path.empty() ? "/" : r.path;
    auto slash = dir.rfind('/');
    dir = dir.substr(0, slash + 1);
    std::string query;
    // The query is set aside so that CleanPath does not work on dots or slashes in it. For request
    // path "/a/b" and url "c/?d=../e", dir is "/a/", the cleaned path "/a/c/" and the Location
    // "/a/c/?d=../e".
    auto q = loc.find('?');
    if (q != std::string::npos) {
      query = loc.substr(q);
      loc.resize(q);
    }
    bool trailing = !loc.empty() && loc.back() == '/';
    loc = CleanPath(dir + loc);
    if (trailing && !loc.ends_with("/")) loc.push_back('/');
    loc += query;
  }
  auto& h = w.Header();
  h.Set("Location", loc);
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (get_or_head) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  // HEAD gets the same Content-Type as GET but no body. The target is HTML-escaped because a quote
  // in it would otherwise end the href attribute.
  if (get_or_head && r.method != "HEAD") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", qv::HTMLEscape(loc), StatusText(code)));
  }
}

void NotFound(ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

}  // namespace qv::platform::http
