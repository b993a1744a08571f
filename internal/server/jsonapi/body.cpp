// The request body of the JSON APIs: read on the connection's loop, then
// checked and decoded strictly with the sender's messages.
#include <strings.h>

#include <cstring>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/jsonapi/jsonapi.h"

namespace qv::jsonapi {


// Reads a request body into memory, then checks and decodes it with messages meant for the sender.
// BufferBody must run first, because decodeBody looks only at buffered_body and the declared
// length and never reads from the connection. Oversized bodies are not refused while reading:
// BufferBody stops early and marks the connection to close, and decodeBody later returns the 413.
// Content type, JSON syntax and trailing data are then checked in that order, and decoding
// failures pass through decodeError.
bool HasPendingBody(const http::Request& req) {
  return req.body != nullptr && (req.content_length != 0 || req.chunked);
}

boost::asio::awaitable<void> BufferBody(http::Request& req, size_t limit) {
  if (!HasPendingBody(req)) co_return;
  // A declared length over the limit is not read at all. The unread bytes would be taken for the
  // next request, so the connection must close; decodeBody sees the same length and answers 413.
  if (req.content_length > 0 && static_cast<uint64_t>(req.content_length) > limit) {
    req.close = true;
    co_return;
  }
  // The extra byte lets the loop see the end of the body. With a length of 10, cap is 11: ten
  // bytes arrive, one slot remains, and the next read returns 0. Without a known length, limit + 1
  // bytes are enough to prove the body too large.
  size_t cap = req.content_length > 0 ? static_cast<size_t>(req.content_length) + 1 : limit + 1;
  std::string& b = req.buffered_body;
  b.reserve(cap);
  b.resize(cap);
  size_t n = 0;
  bool eof = false;
  while (n < cap) {
    auto got = co_await req.body->Read(std::span<char>(b.data() + n, cap - n));
    if (!got.ok()) throw http::AbortHandler();  // the client broke off
    if (*got == 0) {
      eof = true;
      break;
    }
    n += *got;
  }
  // Must come before the resize, since shrinking a string does not clear the bytes beyond its new
  // end.
  SecureWipe(b.data() + n, cap - n);  // bytes the body buffer will not hand out
  b.resize(n);
  // The buffer filled up before the end was seen, so bytes may remain on the connection and it
  // cannot be reused.
  if (!eof) req.close = true;
}

namespace {
// The characters allowed in an HTTP token. strchr also matches the terminating zero, which is why
// isToken tests for a zero byte itself.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c) || c == 0) return false;
  }
  return true;
}

// A media type "type/subtype" with parameters; false when it does not parse.
bool parseMediaType(std::string_view v, std::string* type,
                    std::vector<std::pair<std::string, std::string>>* params) {
  size_t semi = v.find(';');
  std::string_view t = qv::TrimOWS(v.substr(0, semi));
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || !isToken(t.substr(0, slash)) ||
      !isToken(t.substr(slash + 1)))
    return false;
  *type = qv::ToLower(t);
  // Each pass handles one parameter, with semi at the ";" before it as an offset into v. For "
  // a=1; b=2" the tail after the value begins at offset 4, so the next pass starts at " b=2".
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    std::string_view rest = qv::TrimOWS(v);
    if (rest.empty()) return true;  // a trailing ";"
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = qv::TrimOWS(rest.substr(0, eq));
    if (!isToken(key)) return false;
    std::string_view after = rest.substr(eq + 1);
    std::string value;
    size_t used = 0;
    // A quoted value may contain ";" and escaped characters: "a\"b" yields a"b. The index i ends
    // just past the closing quote, so used covers the quotes as well.
    if (!after.empty() && after.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < after.size(); ++i) {
        if (after[i] == '\\' && i + 1 < after.size()) {
          value.push_back(after[++i]);
        } else if (after[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(after[i]);
        }
      }
      if (!closed) return false;
      used = i;
    } else {
      while (used < after.size() && isTokenChar(after[used])) ++used;
      value = std::string(after.substr(0, used));
      if (value.empty()) return false;
    }
    std::string_view tail = qv::TrimOWS(after.substr(used));
    if (!tail.empty() && tail.front() != ';') return false;
    params->emplace_back(qv::ToLower(key), value);
    // The tail is a view into the same text as v, so the pointer difference is its offset. With an
    // empty tail the offset is dropped and the loop ends.
    size_t off = static_cast<size_t>(tail.data() - v.data());
    semi = tail.empty() ? std::string_view::npos : off;
  }
  return true;
}
}  // namespace

qv::Error checkContentType(const http::Headers& h) {
  std::string_view ct = h.Get("Content-Type");
  if (qv::TrimOWS(ct).empty()) {
    return newRequestError(415, "unsupported_media_type",
                           "The Content-Type header is missing. Send the request body as JSON "
                           "with the header \"Content-Type: application/json\".");
  }
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The parser lower-cases the type, so "Application/JSON" passes.
  if (!parseMediaType(ct, &type, &params) || type != "application/json") {
    return newRequestError(415, "unsupported_media_type",
                           "Unsupported Content-Type. Send the request body as JSON with the "
                           "header \"Content-Type: application/json\".");
  }
  // Parameters other than charset are ignored. Values keep the sender's case, hence the
  // lower-casing before the comparison.
  for (const auto& [k, v] : params) {
    if (k != "charset") continue;
    std::string cs = qv::ToLower(v);
    if (cs != "utf-8" && cs != "utf8") {
      return newRequestError(415, "unsupported_media_type",
                             "Only the UTF-8 charset is supported for JSON request bodies.");
    }
  }
  std::string enc = qv::ToLower(qv::TrimOWS(h.Get("Content-Encoding")));
  if (!enc.empty() && enc != "identity") {
    return newRequestError(415, "unsupported_media_type",
                           "Compressed request bodies are not supported.");
  }
  return {};
}

// The phrases complete "The field ... must be ..." in decodeError, articles included.
std::string_view jsonKind(json::TargetKind k) {
  switch (k) {
    case json::TargetKind::kBool:
      return "true or false";
    case json::TargetKind::kInteger:
      return "an integer";
    case json::TargetKind::kNumber:
      return "a number";
    case json::TargetKind::kString:
      return "a string";
    case json::TargetKind::kArray:
      return "an array";
    case json::TargetKind::kObject:
      return "an object";
    case json::TargetKind::kOther:
      break;
  }
  return "a different type";
}

qv::Error decodeError(const qv::Error& err) {
  // Already worded for the client with its own status, so it must not be flattened into a 400.
  if (As<requestError>(err) != nullptr) return err;
  auto invalid = [](std::string message) {
    return newRequestError(400, "invalid_request", std::move(message));
  };
  if (const auto* se = As<json::SyntaxError>(err); se != nullptr) {
    return invalid(fmt::format("The request body is not valid JSON (syntax error at byte {}).",
                               se->Offset));
  }
  if (Is(err, json::ErrUnexpectedEnd)) {
    return invalid("The request body ends in the middle of a JSON value.");
  }
  if (const auto* te = As<json::TypeError>(err); te != nullptr) {
    // An empty field name means the mismatch is at the top level, for example an array sent in
    // place of an object.
    if (te->Field.empty()) return invalid("The request body must be a JSON object.");
    return invalid(fmt::format("The field {} must be {}.", Quote(clip(te->Field, 64)),
                               jsonKind(te->Kind)));
  }
  // Unknown fields are recognised by message text, so a change to that wording in the JSON library
  // would lead to the general message at the end.
  constexpr std::string_view kUnknown = "json: unknown field ";
  if (std::string_view msg = err.Message(); msg.starts_with(kUnknown)) {
    return invalid(fmt::format("Unknown field {} in the request body.",
                               clip(msg.substr(kUnknown.size()), 66)));
  }
  return invalid("The request body could not be decoded as JSON.");
}

namespace {
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }
}  // namespace

qv::Error decodeBody(const http::Request& r, size_t limit,
                     const std::function<qv::Error(std::string_view)>& unmarshal) {
  const std::string& body = r.buffered_body;
  if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > limit)
    return tooLarge(limit);
  // No body counts as success: unmarshal is not called and the caller's defaults stand. This
  // precedes the header check, so such a request needs no Content-Type, whereas one of only
  // whitespace does.
  if (body.empty()) return {};
  if (body.size() > limit) return tooLarge(limit);
  QV_RETURN_IF_ERROR(checkContentType(r.header));
  if (blank(body)) return {};
  // Yields the offset just past the first value. For `{"a":1} x` it is 7: the object is decoded,
  // then the remaining " x" causes the refusal, so errors inside the object are reported first.
  auto end = json::ScanValue(body);
  if (!end.ok()) return decodeError(end.error());
  std::string_view first(body.data(), *end);
  if (qv::Error err = unmarshal(first)) return decodeError(err);
  if (!blank(std::string_view(body).substr(*end))) {
    return newRequestError(400, "invalid_request",
                           "The request body must contain a single JSON object and nothing "
                           "after it.");
  }
  return {};
}

}  // namespace qv::jsonapi
