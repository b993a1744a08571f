// The writer of an HTTP/1.1 connection and the answer-head helpers it
// shares with HTTP/2: the Date header, lengths, which statuses carry a
// body, and the sniffed Content-Type.
#include "internal/platform/http/conn_writer.h"

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "internal/platform/format/format.h"
#include "internal/platform/http/content.h"
#include "internal/platform/http/server_conn.h"

namespace qv::platform::http {

namespace internal {

std::string_view DateHeader() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::string d = FormatHTTPTime(std::chrono::system_clock::from_time_t(now));
    len = std::min(d.size(), sizeof buf);
    std::memcpy(buf, d.data(), len);
    last = now;
  }
  return std::string_view(buf, len);
}

int64_t ParseLength(std::string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9' || v > (int64_t{1} << 50)) return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

int64_t DeclaredLength(Headers& h) {
  auto cl = h.Get("Content-Length");
  if (cl.empty()) return -1;
  int64_t v = ParseLength(cl);
  if (v < 0) h.Del("Content-Length");
  return v;
}

bool BodyAllowed(int status) {
  if (status >= 100 && status < 200) return false;
  return status != 204 && status != 304;
}

std::string_view SniffContentType(std::string_view b) {
  std::string_view s = b.substr(0, 512);
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  auto starts_ci = [&](std::string_view p) {
    return s.size() >= p.size() && EqualFold(s.substr(0, p.size()), p);
  };
  for (std::string_view p : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE",
                             "<DIV", "<TABLE", "<P", "<!--", "<H1", "<A", "<BR"}) {
    if (starts_ci(p) && (s.size() == p.size() || s[p.size()] == ' ' || s[p.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (s.starts_with("%PDF-")) return "application/pdf";
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
  for (unsigned char c : b.substr(0, 512)) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != 0x0c && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace internal

namespace detail {

namespace bhttp = boost::beast::http;
using namespace std::string_view_literals;
using internal::BodyAllowed;
using internal::DateHeader;
using internal::SniffContentType;

namespace {

// What the answer's head needs to know of the handler's fields, and the
// bytes they take in it, from one pass over them.
struct HeadFacts {
  bool connection_close = false;  // a "Connection" field lists "close"
  bool has_date = false;
  bool has_content_type = false;
  std::size_t fields_size = 0;  // "name: value\r\n" of every field that goes out
};

// The handler's fields that the head leaves out: the server frames the
// body and says whether the connection stays itself.
bool SkippedInHead(std::string_view name) {
  return (name.size() == 17 && EqualFold(name, "Transfer-Encoding")) ||
         (name.size() == 10 && EqualFold(name, "Connection"));
}

HeadFacts ScanFields(const Headers& h) {
  HeadFacts f;
  for (const auto& [k, v] : h.fields()) {
    switch (k.size()) {
      case 4:
        if (EqualFold(k, "Date")) f.has_date = true;
        break;
      case 10:
        if (EqualFold(k, "Connection")) {
          if (!f.connection_close && ListHasToken(v, "close")) f.connection_close = true;
          continue;
        }
        break;
      case 12:
        if (EqualFold(k, "Content-Type")) f.has_content_type = true;
        break;
      case 17:
        if (EqualFold(k, "Transfer-Encoding")) continue;
        break;
      default:
        break;
    }
    f.fields_size += k.size() + 2 + v.size() + 2;
  }
  return f;
}

// Copies piece to p and gives the end: in line, so that the fixed pieces
// ("\r\n", ": ") are plain stores rather than calls.
[[gnu::always_inline]] inline char* PutPiece(char* p, std::string_view piece) {
  if (piece.empty()) return p;  // its data may be null, which memcpy must not see
  std::memcpy(p, piece.data(), piece.size());
  return p + piece.size();
}

// The status code's digits, written into buf.
std::string_view FormatStatus(int status, char (&buf)[16]) {
  auto r = std::to_chars(buf, buf + sizeof buf, status);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// What goes into an answer's head besides the handler's fields; the views
// outlive the layout.
struct HeadParts {
  int status = 0;
  const Headers* fields = nullptr;
  const HeadFacts* facts = nullptr;
  std::string_view date;          // the server's, when the handler set none
  std::string_view content_type;  // sniffed, when the handler set none
  std::string_view length;        // the server's Content-Length value, if any
  bool chunked = false;
  std::string_view connection;  // the whole Connection line, if any
};

// Lays the head out once its size is known: one sizing of the string and
// plain copies, not an append (and its capacity check) for every piece of
// every field.
void LayOutHead(std::string& head, const HeadParts& hp) {
  using namespace std::string_view_literals;
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n"sv;
  char status_digits[16];
  const std::string_view status_text = FormatStatus(hp.status, status_digits);
  const std::string_view reason = StatusText(hp.status);
  const bool has_date = hp.facts->has_date;
  std::size_t size = "HTTP/1.1 "sv.size() + status_text.size() + 1 + reason.size() + 2 +
                     hp.facts->fields_size + hp.connection.size() + 2;
  if (!has_date) size += "Date: "sv.size() + hp.date.size() + 2;
  if (!hp.content_type.empty()) size += "Content-Type: "sv.size() + hp.content_type.size() + 2;
  if (!hp.length.empty()) size += "Content-Length: "sv.size() + hp.length.size() + 2;
  if (hp.chunked) size += kChunked.size();
  head.resize(size);
  char* p = head.data();
  p = PutPiece(p, "HTTP/1.1 "sv);
  p = PutPiece(p, status_text);
  *p++ = ' ';
  p = PutPiece(p, reason);
  p = PutPiece(p, "\r\n"sv);
  for (const auto& [k, v] : hp.fields->fields()) {
    if (SkippedInHead(k)) continue;
    p = PutPiece(p, k);
    p = PutPiece(p, ": "sv);
    p = PutPiece(p, v);
    p = PutPiece(p, "\r\n"sv);
  }
  if (!has_date) {
    p = PutPiece(p, "Date: "sv);
    p = PutPiece(p, hp.date);
    p = PutPiece(p, "\r\n"sv);
  }
  if (!hp.content_type.empty()) {
    p = PutPiece(p, "Content-Type: "sv);
    p = PutPiece(p, hp.content_type);
    p = PutPiece(p, "\r\n"sv);
  }
  if (!hp.length.empty()) {
    p = PutPiece(p, "Content-Length: "sv);
    p = PutPiece(p, hp.length);
    p = PutPiece(p, "\r\n"sv);
  }
  if (hp.chunked) p = PutPiece(p, kChunked);
  p = PutPiece(p, hp.connection);
  PutPiece(p, "\r\n"sv);
}

}  // namespace

asio::awaitable<Result<std::size_t>> ConnBody::Read(std::span<char> out) {
  Conn& c = *c_;
  c.body_started_ = true;
  if (c.body_done_ || out.empty()) co_return std::size_t{0};
  if (c.expect_continue_ && !c.sent_continue_) {
    c.sent_continue_ = true;
    if (auto ec = co_await c.WriteString("HTTP/1.1 100 Continue\r\n\r\n")) {
      co_return Errorf("http: write 100 continue: {}", ec.message());
    }
  }
  RequestParser& p = *c.parser_;
  p.SetOut(out.data(), out.size());
  for (;;) {
    if (c.beg_ < c.end_) {
      error_code ec;
      std::size_t used = p.put(asio::buffer(c.buf_ + c.beg_, c.end_ - c.beg_), ec);
      c.beg_ += used;
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        c.broken_ = true;
        c.body_malformed_ = true;
        c.body_done_ = true;
        co_return Errorf("http: malformed request body: {}", ec.message());
      }
      if (p.is_done()) {
        c.body_done_ = true;
        c.WatchGone();
      }
      if (p.out_n() > 0 || c.body_done_) co_return p.out_n();
      if (ec == bhttp::error::need_buffer) co_return p.out_n();
    } else if (p.is_done()) {
      c.body_done_ = true;
      c.WatchGone();
      co_return std::size_t{0};
    }
    // The parser wants more input for a chunk header or trailer it could
    // not finish: a chunk line that can no longer end well is refused now,
    // and a bound keeps a never-ending one from filling memory.
    if (p.chunked()) {
      std::string_view why = p.BrokenChunkLine(
          std::string_view(c.buf_ + c.beg_, c.end_ - c.beg_), kMaxChunkSizeLine);
      if (!why.empty()) {
        c.broken_ = true;
        c.body_malformed_ = true;
        c.body_done_ = true;
        co_return Errorf("http: malformed request body: {}", why);
      }
    }
    if (c.end_ - c.beg_ > kMaxChunkLine) {
      c.broken_ = true;
      c.body_malformed_ = true;
      c.body_done_ = true;
      co_return Error::New("http: malformed request body: chunk header or trailer too long");
    }
    if (auto ec = co_await c.ReadMore()) {
      c.broken_ = true;
      c.body_done_ = true;
      if (ec == asio::error::eof)
        co_return Error::New("http: unexpected EOF reading the request body");
      if (c.timed_out_) {
        c.body_timed_out_ = true;
        co_return Errorf("http: request body made no progress for {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(c.st_->body_timeout)
                             .count());
      }
      co_return Errorf("http: read request body: {}", ec.message());
    }
  }
}

bool ConnBody::TakeBuffered(std::string& out, std::size_t limit) {
  Conn& c = *c_;
  if (c.body_done_) {
    c.body_started_ = true;
    return true;
  }
  if (c.expect_continue_ && !c.sent_continue_) return false;
  RequestParser& p = *c.parser_;
  if (p.chunked()) return false;
  auto remaining = p.content_length_remaining();
  if (!remaining || *remaining > limit || *remaining > c.end_ - c.beg_) return false;
  const std::size_t want = static_cast<std::size_t>(*remaining);
  const std::size_t at = out.size();
  out.resize(at + want);
  p.SetOut(out.data() + at, want);
  error_code ec;
  c.body_started_ = true;
  while (!p.is_done() && c.beg_ < c.end_) {
    std::size_t used = p.put(asio::buffer(c.buf_ + c.beg_, c.end_ - c.beg_), ec);
    c.beg_ += used;
    if ((ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) || used == 0) break;
  }
  if (!p.is_done() || p.out_n() != want) {
    // Cannot happen for a length-delimited body whose bytes are all here;
    // should it, the body ends short (a forwarder's length check then fails
    // the request) and the connection is not used again.
    out.resize(at);
    c.broken_ = true;
    c.body_malformed_ = true;
    c.body_done_ = true;
    return false;
  }
  c.body_done_ = true;
  c.WatchGone();
  return true;
}

asio::awaitable<Error> ConnWriter::AsyncWrite(std::string_view d) {
  if (out_.size() + d.size() < kFlushThreshold || req_->method == "HEAD") {
    if (Error e = Write(d)) co_return e;
    co_return Error();
  }
  // A large write goes out from the caller's bytes, after what is
  // buffered, in one gathered write: copying it into the buffer first
  // costs as much again as the send itself, and page faults besides.
  if (Error e = Account(d)) co_return e;
  co_return co_await Send(false, d);
}

asio::awaitable<Error> ConnWriter::AsyncFlush() {
  if (hijacked_) co_return ErrHijacked;
  if (status_ == 0) status_ = 200;
  co_return co_await Send(false);
}

asio::awaitable<Error> ConnWriter::AsyncWriteInformational(int status, const Headers& h) {
  if (hijacked_) co_return ErrHijacked;
  if (head_sent_ || status_ != 0) {
    co_return Error::New("http: informational answer after the final status");
  }
  if (status < 100 || status > 199 || status == 101) {
    co_return Errorf("http: {} is not an informational status", status);
  }
  if (!req_->ProtoAtLeast(1, 1)) co_return Error();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  for (const auto& [k, v] : h.fields()) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  if (auto ec = co_await c_->WriteString(head)) {
    co_return Errorf("http: write informational answer: {}", ec.message());
  }
  co_return Error();
}

asio::awaitable<Result<Hijacked>> ConnWriter::Hijack() {
  if (hijacked_) co_return ErrHijacked;
  if (head_sent_) co_return Error::New("http: hijack after the response was sent");
  hijacked_ = true;
  c_->StopWatchingGone();
  if (status_ != 0) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : h_.fields()) head += fmt::format("{}: {}\r\n", k, v);
    head += "\r\n";
    head_sent_ = true;
    if (auto ec = co_await c_->WriteString(head)) {
      c_->MarkHijacked();
      c_->stream()->Close();
      co_return Errorf("http: hijack: write head: {}", ec.message());
    }
  }
  Hijacked out;
  out.buffered = c_->TakeBuffered();
  out.stream = c_->stream();
  c_->RearmIfDrained();
  c_->MarkHijacked();
  // The connection's new owner reads on its own: only the bytes read past
  // the handshake go along, the read buffer goes back to the pool now
  // rather than when the handler returns (often the connection's end).
  c_->ReleaseBuffer();
  co_return out;
}

asio::awaitable<Error> ConnWriter::Finish() {
  if (status_ == 0) status_ = 200;
  return Send(true);
}

asio::awaitable<Error> ConnWriter::Send(bool final, std::string_view extra) {
  bool head_req = req_->method == "HEAD";
  std::string head = Spares<std::string>::Take();
  // Given back when this step is done, however it ends.
  struct GiveBack {
    std::string* s;
    ~GiveBack() {
      std::size_t n = s->capacity();
      s->clear();
      Spares<std::string>::Give(std::move(*s), n);
    }
  } give_back{&head};
  std::string chunk_prefix;
  std::array<asio::const_buffer, 5> bufs;
  std::size_t nb = 0;
  if (!head_sent_ && final && !c_->body_done_ && c_->parser_) co_await c_->SettleBody();
  if (!head_sent_) {
    if (!declared_checked_) CheckDeclared();
    bool body_ok = BodyAllowed(status_);
    if (!body_ok) h_.Del("Content-Length");
    const HeadFacts facts = ScanFields(h_);
    if (facts.connection_close || c_->must_close_) close_ = true;
    if (req_->close || c_->st_->stopping.load(std::memory_order_relaxed) ||
        c_->st_->opts.disable_keep_alives) {
      close_ = true;
    }
    bool framed = true;
    std::string length_field;
    if (!body_ok) {
      // Its length field is gone already.
    } else if (declared_ >= 0) {
      // The handler's own length.
    } else if (final) {
      if (!head_req || written_ > 0) length_field = std::to_string(written_);
    } else if (head_req) {
      // No body goes out for HEAD.
    } else if (req_->ProtoAtLeast(1, 1)) {
      chunked_ = true;
    } else {
      framed = false;
      close_ = true;
    }
    if (!framed) close_ = true;
    HeadParts parts;
    parts.status = status_;
    parts.fields = &h_;
    parts.facts = &facts;
    if (!facts.has_date) parts.date = DateHeader();
    if (body_ok && !facts.has_content_type && written_ > 0 && !head_req) {
      parts.content_type = SniffContentType(out_.empty() ? extra : std::string_view(out_));
    }
    parts.length = length_field;
    parts.chunked = chunked_;
    if (close_) {
      parts.connection = "Connection: close\r\n"sv;
    } else if (!req_->ProtoAtLeast(1, 1)) {
      parts.connection = "Connection: keep-alive\r\n"sv;
    }
    LayOutHead(head, parts);
    head_sent_ = true;
    bufs[nb++] = asio::buffer(head);
  }
  if (!out_.empty() || !extra.empty()) {
    if (chunked_) {
      chunk_prefix = fmt::format("{:x}\r\n", out_.size() + extra.size());
      bufs[nb++] = asio::buffer(chunk_prefix);
      if (!out_.empty()) bufs[nb++] = asio::buffer(out_);
      if (!extra.empty()) bufs[nb++] = asio::buffer(extra);
      bufs[nb++] =
          asio::buffer(final ? std::string_view("\r\n0\r\n\r\n") : std::string_view("\r\n"));
      if (final) chunked_done_ = true;
    } else {
      if (!out_.empty()) bufs[nb++] = asio::buffer(out_);
      if (!extra.empty()) bufs[nb++] = asio::buffer(extra);
    }
  }
  if (final && chunked_ && !chunked_done_) {
    bufs[nb++] = asio::buffer(std::string_view("0\r\n\r\n"));
    chunked_done_ = true;
  }
  if (final && declared_ >= 0 && written_ < declared_ && !head_req) close_ = true;
  if (nb == 0) co_return Error();
  std::span<const asio::const_buffer> span(bufs.data(), nb);
  // What the socket takes at once goes out without a wait (the usual
  // answer entirely): no frame, no handler, no trip through the loop.
  error_code ec;
  std::size_t sent = c_->WriteNow(span, ec);
  if (!ec && sent < asio::buffer_size(span)) ec = co_await c_->WriteBufs(span, sent);
  out_.clear();
  if (ec) co_return Errorf("http: write response: {}", ec.message());
  co_return Error();
}

}  // namespace detail
}  // namespace qv::platform::http
