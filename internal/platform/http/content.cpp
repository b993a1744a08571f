/*
 * Decides how a piece of content answers a request: whole, as one byte range, as 304, 412 or 416.
 * PrepareContent evaluates the conditional headers first and the range last, writing fields and
 * status to the ResponseWriter, and ServeContent then writes the span it returns. The checks
 * compare against the writer's own header, so a handler has to set ETag, Content-Type and
 * Content-Encoding before calling in. The HTTP date functions serve both the conditions and the
 * Last-Modified field. A separate handler wrapper removes a path prefix before passing a request
 * on.
 */
#include "internal/platform/http/content.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "internal/platform/http/content_internal.h"

namespace qv::platform::http {

namespace {

using SysClock = std::chrono::system_clock;

bool IsZeroTime(SysClock::time_point t) { return t == SysClock::time_point{}; }

// Floors to whole seconds, as HTTP dates carry no fraction: content changed at 10.7 s is
// advertised as 10, and the client's 10 sent back must compare as equal.
int64_t UnixSeconds(SysClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Whether a comma-separated list of entity tags ("*" for any) holds etag,
// compared weakly (W/ ignored on both sides) or strongly (both strong and
// equal). A malformed list holds nothing.
bool ETagListMatches(std::string_view header, std::string_view etag, bool weak) {
  // Under weak comparison W/"a" and "a" match; under strong comparison that pair does not.
  auto strip_weak = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    // Matches whatever etag is, even when it is empty.
    if (header[i] == '*') return true;
    size_t start = i;
    if (header.substr(i, 2) == "W/") i += 2;
    if (i >= header.size() || header[i] != '"') return false;
    // Searching from quote to quote lets a tag contain a comma; the slice keeps its quotes and any
    // W/ so it compares directly with etag.
    size_t end = header.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    std::string_view tag = header.substr(start, end + 1 - start);
    if (weak) {
      if (strip_weak(tag) == strip_weak(etag)) return true;
    } else if (tag.substr(0, 2) != "W/" && tag == etag) {
      return true;
    }
    i = end + 1;
  }
  return false;
}

struct Range {
  int64_t start, length;
};

// Parses "bytes=a-b,c-d" against size; nullopt for a malformed header,
// no_overlap when no range lies within the content.
std::optional<std::vector<Range>> ParseRanges(std::string_view h, int64_t size, bool& no_overlap) {
  no_overlap = false;
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  h.remove_prefix(6);
  std::vector<Range> out;
  bool any_overlap = false;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = h.find(',', i);
    if (j == std::string_view::npos) j = h.size();
    std::string_view r = h.substr(i, j - i);
    while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t')) r.remove_suffix(1);
    // Advanced before the checks below, so that each continue moves on to the next item.
    i = j + 1;
    if (r.empty()) continue;
    size_t dash = r.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = r.substr(0, dash), b = r.substr(dash + 1);
    auto num = [](std::string_view s, int64_t& v) {
      // Eighteen digits always fit in int64_t, so the sum below cannot overflow. An empty number
      // is refused, which makes a lone "-" malformed.
      if (s.empty() || s.size() > 18) return false;
      v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    Range rg{};
    // No first position means a suffix: "-30" of 100 bytes gives start 70, length 30, and "-500"
    // is cut down to the whole 100.
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n == 0) continue;
      if (n > size) n = size;
      rg = {size - n, n};
    } else {
      int64_t s;
      if (!num(a, s)) return std::nullopt;
      // A range starting past the end is dropped without failing the header; other ranges in the
      // list may still apply.
      if (s >= size) continue;
      int64_t e = size - 1;
      if (!b.empty()) {
        if (!num(b, e) || e < s) return std::nullopt;
        // The last position is inclusive and is clamped to the content: "90-200" of 100 bytes
        // becomes start 90, length 10.
        if (e >= size) e = size - 1;
      }
      rg = {s, e - s + 1};
    }
    any_overlap = true;
    out.push_back(rg);
    if (j == h.size()) break;
  }
  if (!any_overlap) no_overlap = true;
  return out;
}

// kNone means the condition is absent or unusable, for example an unparsable date, and so decides
// nothing; only kFalse makes PrepareContent act.
enum class Cond { kNone, kTrue, kFalse };

Cond CheckIfUnmodifiedSince(const Request& r, SysClock::time_point modtime) {
  std::string_view ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::kNone;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, SysClock::time_point modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string_view ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  // The sense is the reverse of CheckIfUnmodifiedSince: kFalse says the content has not changed
  // since the date, which leads to a 304.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

// Whether a Range may be honoured under If-Range: an entity tag must match
// strongly, a date must equal the modification time to the second.
Cond CheckIfRange(const Request& r, std::string_view etag, SysClock::time_point modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string_view ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir.front() == '"' || ir.starts_with("W/")) {
    // Requiring etag to begin with a quote rules out a weak tag of our own, so two identical W/
    // tags still do not match.
    return !etag.empty() && etag.front() == '"' && ir == etag ? Cond::kTrue : Cond::kFalse;
  }
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  return t && UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

// Removes the fields describing a body, since a 304 has none. Last-Modified goes too when an ETag
// is there to identify the content.
void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("ETag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

class StripPrefixHandler final : public Handler {
 public:
  StripPrefixHandler(std::string prefix, HandlerPtr h)
      : prefix_(std::move(prefix)), h_(std::move(h)) {}

  boost::asio::awaitable<void> Serve(Context ctx, Request& req, ResponseWriter& w) override {
    if (!req.path.starts_with(prefix_)) {
      NotFound(w);
      co_return;
    }
    // The wrapped handler gets a changed copy, so the caller's request keeps its full path. The
    // copy lives in this coroutine's frame until the awaited handler is done.
    Request stripped = req;
    stripped.path = req.path.substr(prefix_.size());
    // The raw path loses the same prefix when it was sent unescaped;
    // otherwise it is rebuilt from the stripped path.
    stripped.raw_path = req.raw_path.starts_with(prefix_) ? req.raw_path.substr(prefix_.size())
                                                          : EscapePath(stripped.path);
    co_await h_->Serve(std::move(ctx), stripped, w);
    // A handler asking for the connection to close sets that on the copy; it has to be carried
    // back to be seen by the request's owner.
    req.close = req.close || stripped.close;
  }

 private:
  std::string prefix_;
  HandlerPtr h_;
};

}  // namespace

// Returns nullopt when the answer is already decided (304, 412 or 416) and the caller must write
// no content; otherwise the status and fields are set and the caller sends the span.
std::optional<ContentSpan> PrepareContent(ResponseWriter& w, const Request& r, int64_t size,
                                          SysClock::time_point modtime) {
  auto& h = w.Header();
  if (!IsZeroTime(modtime)) h.Set("Last-Modified", FormatHTTPTime(modtime));
  // With no ETag set this is empty, and then only "*" can match in the lists below.
  const std::string etag(h.Get("ETag"));

  // Preconditions in the order the standard gives them.
  Cond match = Cond::kNone;
  if (std::string_view im = r.header.Get("If-Match"); !im.empty()) {
    match = ETagListMatches(im, etag, false) ? Cond::kTrue : Cond::kFalse;
  }
  // The date is consulted only when If-Match is absent; a matching tag settles the question alone.
  if (match == Cond::kNone) match = CheckIfUnmodifiedSince(r, modtime);
  if (match == Cond::kFalse) {
    h.Del("Content-Type");
    w.WriteHeader(412);
    return std::nullopt;
  }
  std::string_view inm = r.header.Get("If-None-Match");
  // The presence of If-None-Match, matched or not, keeps If-Modified-Since from being looked at.
  if (!inm.empty()) {
    if (ETagListMatches(inm, etag, true)) {
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        h.Del("Content-Type");
        w.WriteHeader(412);
      }
      return std::nullopt;
    }
  } else if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
    WriteNotModified(w);
    return std::nullopt;
  }

  // HEAD turns off only the body; the length stays, so Content-Length reports what GET would send.
  ContentSpan span{0, size, r.method != "HEAD"};
  int status = 200;
  std::string_view range = r.header.Get("Range");
  // A failed If-Range drops the range and the whole content goes out with 200, so a client never
  // joins parts of two versions. Without If-Range the result is kNone and the range stands.
  if (!range.empty() && CheckIfRange(r, etag, modtime) == Cond::kFalse) range = {};
  const bool encoded = !h.Get("Content-Encoding").empty();
  if (!encoded) h.Set("Accept-Ranges", "bytes");
  if (!range.empty()) {
    bool no_overlap = false;
    auto ranges = ParseRanges(range, size, no_overlap);
    if (ranges && no_overlap && size == 0) {
      // Some clients ask every request for a range: an empty body is
      // answered whole rather than refused.
      ranges->clear();
    } else if (!ranges || no_overlap) {
      // Tells the client the actual size, so that it can ask again with a range that fits.
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      WriteError(w, ranges ? "invalid range: failed to overlap" : "invalid range", 416);
      return std::nullopt;
    }
    // One range is answered with 206; several are answered whole.
    if (ranges->size() == 1) {
      const Range& rg = (*ranges)[0];
      span.offset = rg.start;
      span.length = rg.length;
      // Content-Range names the last byte inclusively: offset 10 and length 10 of 100 give "bytes
      // 10-19/100".
      h.Set("Content-Range",
            fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
      status = 206;
    }
  }
  // For encoded content no length is declared here; ConnWriter then counts the body or sends it
  // chunked.
  if (!encoded) h.Set("Content-Length", std::to_string(span.length));
  w.WriteHeader(status);
  return span;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view content,
                  SysClock::time_point modtime) {
  auto span = PrepareContent(w, r, static_cast<int64_t>(content.size()), modtime);
  if (!span || !span->send_body) return;
  (void)w.Write(
      content.substr(static_cast<size_t>(span->offset), static_cast<size_t>(span->length)));
}

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return std::make_shared<StripPrefixHandler>(std::move(prefix), std::move(h));
}

std::string FormatHTTPTime(SysClock::time_point t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<SysClock::time_point> ParseHTTPTime(std::string_view s) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  // strptime needs a terminated string, which a view does not promise.
  std::string text(s);
  for (const char* form : kForms) {
    // Fresh for every form, so fields filled by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // Text left over after the date rejects the form.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would apply the process's local time zone.
    return SysClock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace qv::platform::http
