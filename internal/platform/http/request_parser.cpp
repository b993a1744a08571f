// Request heads: the scan for a whole head in the read buffer, the framing
// checks Beast leaves to us, and the parse into a Request with the rules
// that keep ambiguous framing from being passed on.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstring>
#include <string_view>

#include "internal/platform/format/format.h"
#include "internal/platform/http/plain_head.h"
#include "internal/platform/http/server_conn.h"

namespace qv::platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// Whether the request line is "method SP target SP HTTP/d.d": a version we
// do not serve (505), as opposed to a malformed line, such as a raw space
// inside the target (400).
bool WellFormedVersion(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(line.rfind(' ') + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

// The characters a Host header may hold (reg-name, IP literals, port).
constexpr std::array<bool, 256> kHostChars = AlnumAnd("!$%&'()*+,-.:;=[]_~");

bool ValidHost(std::string_view h) {
  const auto* p = reinterpret_cast<const unsigned char*>(h.data());
  const std::size_t n = h.size();
  std::size_t i = 0;
  // Four bytes a step, their entries combined: one test and branch per
  // step instead of one per byte.
  for (; i + 4 <= n; i += 4) {
    if (!(kHostChars[p[i]] & kHostChars[p[i + 1]] & kHostChars[p[i + 2]] & kHostChars[p[i + 3]])) {
      return false;
    }
  }
  for (; i < n; ++i) {
    if (!kHostChars[p[i]]) return false;
  }
  return true;
}

// Splits the request-target into path and query (origin-form, absolute-form,
// authority-form for CONNECT, "*" for OPTIONS). False for anything else.
bool ParseTarget(Request& req) {
  std::string_view t = req.target;
  if (req.method == "CONNECT") {
    if (t.empty() || t.front() == '/') return false;
    if (req.host.empty()) AssignShort(req.host, t);
    return true;
  }
  if (t == "*") return req.method == "OPTIONS";
  if (!t.starts_with("/")) {
    std::string_view rest;
    if (t.size() > 7 && EqualFold(t.substr(0, 7), "http://")) {
      rest = t.substr(7);
    } else if (t.size() > 8 && EqualFold(t.substr(0, 8), "https://")) {
      rest = t.substr(8);
    } else {
      return false;
    }
    auto slash = rest.find_first_of("/?");
    AssignShort(req.host, rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (t.starts_with("?")) {
      req.raw_path = "/";
      req.path = "/";
      AssignShort(req.raw_query, t.substr(1));
      return true;
    }
  }
  auto q = t.find('?');
  std::string_view raw = t.substr(0, q);
  if (q != std::string_view::npos) AssignShort(req.raw_query, t.substr(q + 1));
  AssignShort(req.raw_path, raw);
  // A path that escapes nothing is its own decoded form: it goes into the
  // path's own (or a spare's) memory instead of a new string.
  if (raw.find('%') == std::string_view::npos) {
    AssignShort(req.path, raw);
    return true;
  }
  auto dec = Unescape(raw, false);
  if (!dec) return false;
  req.path = std::move(*dec);
  return true;
}

// Takes a head without a body in the plain form (see
// ReadPlainRequestHead) into req and p as the parser's callbacks would;
// false leaves it to the parser, untouched. head is the whole head.
bool TakePlainHead(Request& req, RequestParser& p, std::string_view head) {
  RequestHead h;
  if (!ReadPlainRequestHead(head, &h) || h.head_len != head.size()) return false;
  req.method.assign(h.method);
  AssignShort(req.target, h.target);
  p.version = h.version;
  p.host_count = h.host_count;
  for (std::size_t i = 0; i < h.field_count; ++i) {
    const auto& f = h.fields[i];
    const std::string_view name = head.substr(f.name_at, f.name_len);
    const std::string_view value = head.substr(f.value_at, f.value_len);
    if (f.host) {
      AssignShort(req.host, value);
      continue;
    }
    // The canonical form of a name depends on its letters alone, so this is
    // what the parser's known-field table gives too.
    req.header.AddCanonical(f.canonical ? std::string(name) : CanonicalHeaderKey(name),
                            FieldValue(value));
  }
  p.plain = true;
  p.plain_keep_alive = h.keep_alive;
  return true;
}

// Framing checks Beast leaves to us: bare CR, obs-fold, NUL (ScanHead
// has refused a bare LF anywhere in the head). The faults are taken in the
// order they come in the head; NUL is rare, so one search for it bounds the
// walk over the line ends. False, with the refusal set, at the first fault.
bool FramingSound(std::string_view head, Conn::Refusal* refuse) {
  const char* h = head.data();
  const std::size_t head_len = head.size();
  const void* nul = std::memchr(h, '\0', head_len);
  const std::size_t stop =
      nul == nullptr ? head_len : static_cast<std::size_t>(static_cast<const char*>(nul) - h);
  for (std::size_t i = 0; i < stop; i += 2) {
    const void* cr = std::memchr(h + i, '\r', stop - i);
    if (cr == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(cr) - h);
    if (i + 1 >= head_len || h[i + 1] != '\n') {
      refuse->Set(400, "400 Bad Request: bare CR in request head");
      return false;
    }
    if (i + 2 < head_len && (h[i + 2] == ' ' || h[i + 2] == '\t')) {
      refuse->Set(400, "400 Bad Request: obsolete line folding");
      return false;
    }
  }
  if (nul != nullptr) {
    refuse->Set(400, "400 Bad Request: NUL in request head");
    return false;
  }
  return true;
}

}  // namespace

Conn::HeadScan Conn::ScanHead(std::size_t* head_len, Refusal* refuse) {
  // Empty lines ahead of a request line are tolerated. Skipping them moves
  // the start of the head, so what was searched is searched again.
  if (end_ - beg_ >= 2 && buf_[beg_] == '\r' && buf_[beg_ + 1] == '\n') {
    while (end_ - beg_ >= 2 && buf_[beg_] == '\r' && buf_[beg_ + 1] == '\n') beg_ += 2;
    scanned_ = 0;
  }
  const char* avail = buf_ + beg_;
  const std::size_t n = end_ - beg_;
  // One walk over the line feeds finds the head's end, the first CRLF
  // CRLF, and proves every line feed ahead of it follows a CR, which
  // ParseHead then counts on. A line ended by a bare LF can never complete
  // a head: it is refused now instead of at the time-out. Bytes after the
  // head's end are the body (or the next request) and may hold any line
  // feeds.
  for (std::size_t i = scanned_; i < n; ++i) {
    const void* lf = std::memchr(avail + i, '\n', n - i);
    if (lf == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - avail);
    if (i == 0 || avail[i - 1] != '\r') {
      refuse->Set(400, "400 Bad Request: bare LF in request head");
      return HeadScan::kRefused;
    }
    if (i >= 3 && avail[i - 2] == '\n' && avail[i - 3] == '\r') {
      *head_len = i + 1;
      if (*head_len > st_->max_header) {
        refuse->Set(431, "431 Request Header Fields Too Large");
        return HeadScan::kRefused;
      }
      return HeadScan::kComplete;
    }
  }
  scanned_ = n;
  if (n > st_->max_header) {
    refuse->Set(431, "431 Request Header Fields Too Large");
    return HeadScan::kRefused;
  }
  return HeadScan::kIncomplete;
}

bool Conn::ParseHead(Request& req, RequestParser& p, std::size_t head_len, Refusal* refuse) {
  p.eager(true);
  p.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(st_->max_header + 8, UINT32_MAX)));
  p.body_limit(boost::none);

  std::string_view head(buf_ + beg_, head_len);

  // The parser knows HTTP/1.0 and 1.1 only; a later 1.x minor is served as
  // 1.1 (the request keeps its own version).
  int later_minor = 0;
  if (std::size_t eol = head.find("\r\n"); eol != std::string_view::npos && eol >= 9) {
    std::string_view v = head.substr(eol - 9, 9);
    if (v.starts_with(" HTTP/1.") && v[8] >= '2' && v[8] <= '9') {
      later_minor = v[8] - '0';
      buf_[beg_ + eol - 1] = '1';
    }
  }
  error_code ec;
  std::size_t used = 0;
  if (TakePlainHead(req, p, head)) {
    // The quick reader took every byte of the head as a token, a target or
    // a value's text, each line ended by CR LF and none folded: the head
    // has no fault that the checks below look for.
    used = head_len;
  } else {
    if (!FramingSound(head, refuse)) return false;
    used = p.put(asio::buffer(buf_ + beg_, head_len), ec);
    if (ec == bhttp::error::need_more && p.is_header_done()) ec = {};
  }
  if (!p.plain && (ec || !p.is_header_done())) {
    if (ec == bhttp::error::header_limit) {
      refuse->Set(431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::bad_version && WellFormedVersion(head)) {
      refuse->Set(505, "505 HTTP Version Not Supported");
    } else {
      // A named local: g++ 12 mishandles class temporaries in co_await operands.
      std::string text = fmt::format("400 Bad Request: {}", ec ? ec.message() : "incomplete head");
      refuse->Set(400, text);
    }
    return false;
  }
  beg_ += used;
  SettleHead();
  // The parser took only token names, and the scan above refused NUL and
  // every CR or LF outside a line's end: each field is valid on the wire.
  req.header.MarkChecked();

  req.proto_major = p.version / 10;
  req.proto_minor = later_minor > 0 ? later_minor : p.version % 10;
  // Any HTTP/1.x is served (and answered as HTTP/1.1); other majors are not.
  if (req.proto_major != 1) {
    refuse->Set(505, "505 HTTP Version Not Supported");
    return false;
  }
  req.proto = "HTTP/1.";
  req.proto.push_back(static_cast<char>('0' + req.proto_minor));
  if (p.host_count > 1 || (p.version >= 11 && p.host_count == 0)) {
    refuse->Set(400, p.host_count > 1 ? "400 Bad Request: too many Host headers"
                                      : "400 Bad Request: missing required Host header");
    return false;
  }
  if (p.te_count > 0) {
    // Only a lone, final "chunked" is a framing we can trust; the rest is
    // how requests get smuggled past a proxy.
    if (p.version == 10 || p.has_content_length) {
      refuse->Set(400, "400 Bad Request: Transfer-Encoding with Content-Length or HTTP/1.0");
      return false;
    }
    std::vector<std::string_view> codings;
    for (const auto& v : p.te_values) {
      std::string_view s = v;
      while (true) {
        auto comma = s.find(',');
        std::string_view part = s.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
          part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        codings.push_back(part);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
    }
    bool lone_chunked = codings.size() == 1 && EqualFold(codings[0], "chunked");
    if (!lone_chunked) {
      bool final_chunked = !codings.empty() && EqualFold(codings.back(), "chunked");
      int chunked_count = 0;
      for (auto c : codings) chunked_count += EqualFold(c, "chunked") ? 1 : 0;
      if (final_chunked && chunked_count == 1 &&
          std::none_of(codings.begin(), codings.end(), [](auto c) { return c.empty(); })) {
        refuse->Set(501, "501 Not Implemented: unsupported transfer encoding");
      } else {
        refuse->Set(400, "400 Bad Request: invalid Transfer-Encoding");
      }
      return false;
    }
  }
  if (!ValidHost(req.host)) {
    refuse->Set(400, "400 Bad Request: malformed Host header");
    return false;
  }
  if (!ParseTarget(req)) {
    refuse->Set(400, "400 Bad Request: malformed request target");
    return false;
  }
  if (req.method == "CONNECT" && req.target.starts_with("/")) {
    refuse->Set(400, "400 Bad Request");
    return false;
  }
  req.chunked = !p.plain && p.chunked();
  if (req.chunked) {
    req.content_length = -1;
  } else if (auto cl = p.plain ? boost::none : p.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
  req.close = !(p.plain ? p.plain_keep_alive : p.keep_alive());
  expect_continue_ = false;
  sent_continue_ = false;
  if (auto ex = req.header.Get("Expect"); !ex.empty() && req.ProtoAtLeast(1, 1)) {
    if (EqualFold(ex, "100-continue")) {
      expect_continue_ = req.content_length != 0;
    } else {
      refuse->Set(417, "417 Expectation Failed");
      return false;
    }
  }
  return true;
}

}  // namespace qv::platform::http::detail
