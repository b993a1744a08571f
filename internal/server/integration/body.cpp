// Answers, error translation and request decoding shared by every endpoint.
#include <charconv>
#include <strings.h>

#include <cmath>
#include <cstring>

#include "internal/platform/context/context.h"
#include "internal/platform/format/format.h"
#include "internal/server/integration/internal.h"
#include "internal/server/tunnel/errors.h"

namespace qv::integration {

// ---- Errors of the frame ----------------------------------------------------------------

qv::Error newRequestError(int status, std::string code, std::string message) {
  std::string text = message;
  return qv::Error::Typed(requestError{status, std::move(code), std::move(message)},
                          std::move(text));
}

qv::Error tooLarge(size_t limit) {
  return newRequestError(
      413, "payload_too_large",
      fmt::format("The request body is too large (the limit is {} KiB).", limit / 1024));
}

qv::Error internalOnly(const qv::Error& cause) {
  if (!cause) return {};
  qv::Error ctx_err;
  if (Is(cause, ErrCanceled)) {
    ctx_err = ErrCanceled;
  } else if (Is(cause, ErrDeadlineExceeded)) {
    ctx_err = ErrDeadlineExceeded;
  }
  return qv::Error::Typed(internalCause{cause}, cause.Message(), ctx_err);
}

// ---- Secrets ---------------------------------------------------------------------------

void wipeBytes(std::span<char> b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}
void wipeBytes(std::span<unsigned char> b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}

void secretString::wipe() {
  wipeBytes(std::span<unsigned char>(b_.data(), b_.capacity()));
  b_.clear();
}

unsigned char* secretString::reset(size_t n) {
  wipe();
  // A new buffer of exactly n bytes; the old (wiped) one is released.
  std::vector<unsigned char>(n).swap(b_);
  return b_.data();
}

}  // namespace qv::integration

qv::Error qv::json::Codec<qv::integration::secretString>::DecodeRaw(
    Decoder& d, std::string_view raw, qv::integration::secretString& out) {
  out.wipe();
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '"') {
    std::string_view kind = raw.empty()        ? "value"
                            : raw[0] == '{'    ? "object"
                            : raw[0] == '['    ? "array"
                            : raw[0] == 't' || raw[0] == 'f' ? "bool"
                                                             : "number";
    return d.TypeError(kind, kTypeName, TargetKind::kString);
  }
  auto n = UnquoteInto(raw, nullptr);
  if (!n.ok()) return n.error();
  unsigned char* buf = out.reset(*n);
  auto written = UnquoteInto(raw, reinterpret_cast<char*>(buf));
  if (!written.ok()) {
    out.wipe();
    return written.error();
  }
  return {};
}

namespace qv::integration {

// ---- Answers -----------------------------------------------------------------------------

void setJSONHeaders(http::Headers& h) {
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
}

namespace {
struct ErrorDetail {
  std::string Code;
  std::string Message;
};
QV_JSON_FIELDS(ErrorDetail, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"))
struct ErrorResponse {
  ErrorDetail Error;
};
QV_JSON_FIELDS(ErrorResponse, QV_FIELD(Error, "error"))
}  // namespace

void writeJSONBytes(http::ResponseWriter& w, int status, Result<std::string> body) {
  std::string out;
  if (body.ok()) {
    out = std::move(*body);
  } else {
    status = 500;
    out = *json::Marshal(ErrorResponse{{"internal", std::string(service::kGenericMessage)}});
  }
  out.push_back('\n');
  setJSONHeaders(w.Header());
  w.WriteHeader(status);
  (void)w.Write(out);
}

void writeError(http::ResponseWriter& w, int status, std::string_view code,
                std::string_view message) {
  writeJSON(w, status, ErrorResponse{{std::string(code), std::string(message)}});
}

void writeNoContent(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

// ---- Answering errors ---------------------------------------------------------------------

void handler::fail(http::ResponseWriter& w, const http::Request& r, const qv::Error& err) {
  std::string path = r.path;
  if (const service::Error* se = service::AsError(err); se != nullptr) {
    int status = service::HTTPStatus(err);
    std::string message = service::PublicMessage(err);
    if (se->Code == "unavailable") {
      writeError(w, 503, se->Code, message);
      return;
    }
    if (se->Code.empty() || se->Code == "internal" || status >= 500) {
      logger.Debug("integration: service internal error",
                   {{"method", r.method}, {"path", path}, {"err", err}});
      writeError(w, 500, "internal", service::kGenericMessage);
      return;
    }
    writeError(w, status, se->Code, message);
    return;
  }
  if (const requestError* re = As<requestError>(err); re != nullptr) {
    writeError(w, re->status, re->code, re->message);
    return;
  }
  if (As<internalCause>(err) == nullptr) {
    if (Is(err, tunnel::ErrTunnelNotFound)) {
      writeError(w, 404, "not_found", "Tunnel not found. It may already have stopped.");
      return;
    }
    if (Is(err, store::ErrNotFound)) {
      writeError(w, 404, "not_found", "Not found.");
      return;
    }
  }
  if (Is(err, ErrCanceled)) {
    logger.Debug("integration: request cancelled",
                 {{"method", r.method}, {"path", path}, {"err", err}});
  } else {
    logger.Error("integration: request failed",
                 {{"method", r.method}, {"path", path}, {"err", err}});
  }
  writeError(w, 500, "internal", service::kGenericMessage);
}

namespace {
bool saysNotFound(const qv::Error& err) {
  if (service::IsCode(err, "not_found")) return true;
  if (const requestError* re = As<requestError>(err); re != nullptr && re->code == "not_found")
    return true;
  if (As<internalCause>(err) != nullptr) return false;
  return Is(err, tunnel::ErrTunnelNotFound) || Is(err, store::ErrNotFound);
}
}  // namespace

void handler::deleted(http::ResponseWriter& w, const http::Request& r, const qv::Error& err) {
  if (!err || saysNotFound(err)) {
    writeNoContent(w);
    return;
  }
  fail(w, r, err);
}

// ---- Decoding -------------------------------------------------------------------------------

std::string& bodyOf(const http::Request& r) {
  // The frame serves its own, non-const request; endpoints see it as const.
  return const_cast<http::Request&>(r).buffered_body;
}

std::string clip(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

namespace {
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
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
  std::string_view t = trimOWS(v.substr(0, semi));
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || !isToken(t.substr(0, slash)) ||
      !isToken(t.substr(slash + 1)))
    return false;
  *type = lowerASCII(t);
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    std::string_view rest = trimOWS(v);
    if (rest.empty()) return true;  // a trailing ";"
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = trimOWS(rest.substr(0, eq));
    if (!isToken(key)) return false;
    std::string_view after = rest.substr(eq + 1);
    std::string value;
    size_t used = 0;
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
    std::string_view tail = trimOWS(after.substr(used));
    if (!tail.empty() && tail.front() != ';') return false;
    params->emplace_back(lowerASCII(key), value);
    size_t off = static_cast<size_t>(tail.data() - v.data());
    semi = tail.empty() ? std::string_view::npos : off;
  }
  return true;
}
}  // namespace

qv::Error checkContentType(const http::Headers& h) {
  std::string_view ct = h.Get("Content-Type");
  if (trimOWS(ct).empty()) {
    return newRequestError(415, "unsupported_media_type",
                           "The Content-Type header is missing. Send the request body as JSON "
                           "with the header \"Content-Type: application/json\".");
  }
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parseMediaType(ct, &type, &params) || type != "application/json") {
    return newRequestError(415, "unsupported_media_type",
                           "Unsupported Content-Type. Send the request body as JSON with the "
                           "header \"Content-Type: application/json\".");
  }
  for (const auto& [k, v] : params) {
    if (k != "charset") continue;
    std::string cs = lowerASCII(v);
    if (cs != "utf-8" && cs != "utf8") {
      return newRequestError(415, "unsupported_media_type",
                             "Only the UTF-8 charset is supported for JSON request bodies.");
    }
  }
  std::string enc = lowerASCII(trimOWS(h.Get("Content-Encoding")));
  if (!enc.empty() && enc != "identity") {
    return newRequestError(415, "unsupported_media_type",
                           "Compressed request bodies are not supported.");
  }
  return {};
}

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
    if (te->Field.empty()) return invalid("The request body must be a JSON object.");
    return invalid(fmt::format("The field {} must be {}.", Quote(clip(te->Field, 64)),
                               jsonKind(te->Kind)));
  }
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
  const std::string& body = bodyOf(r);
  if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > limit)
    return tooLarge(limit);
  if (body.empty()) return {};
  if (body.size() > limit) return tooLarge(limit);
  QV_RETURN_IF_ERROR(checkContentType(r.header));
  if (blank(body)) return {};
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

Result<std::span<char>> readBody(http::ResponseWriter&, const http::Request& r) {
  std::string& body = bodyOf(r);
  if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > kBodyLimit) {
    wipeBytes(std::span<char>(body.data(), body.size()));
    return tooLarge(kBodyLimit);
  }
  if (body.empty()) return std::span<char>();
  if (body.size() > kBodyLimit) {
    wipeBytes(std::span<char>(body.data(), body.size()));
    return tooLarge(kBodyLimit);
  }
  return std::span<char>(body.data(), body.size());
}

qv::Error checkSecretBody(const http::Headers& h, std::string_view body,
                          const std::vector<jsonField>& fields) {
  QV_RETURN_IF_ERROR(checkContentType(h));
  auto members = json::ScanObject(body, "map[string]integration.jsonKindOf");
  if (!members.ok()) return decodeError(members.error());
  for (const json::MemberSpan& m : *members) {
    const jsonField* f = nullptr;
    for (const jsonField& x : fields) {
      if (json::detail::FoldEqual(x.name, m.Key)) {
        f = &x;
        break;
      }
    }
    if (f == nullptr) {
      return newRequestError(
          400, "invalid_request",
          fmt::format("Unknown field {} in the request body.", Quote(clip(m.Key, 64))));
    }
    char first = body[m.ValueBegin];
    if (f->secret && first != '"' && first != 'n') {
      return newRequestError(400, "invalid_request",
                             fmt::format("The field {} must be a string.", Quote(f->name)));
    }
  }
  return {};
}

// ---- Path, query and time parsing -------------------------------------------------------------

Result<int64_t> pathID(const http::Request& r, std::string message) {
  std::string_view v = r.PathValue("id");
  int64_t id = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), id);
  bool ok = !v.empty() && res.ec == std::errc() && res.ptr == v.data() + v.size() && id > 0 &&
            v.front() != '+';
  if (!ok) return newRequestError(404, "not_found", std::move(message));
  return id;
}

Result<std::optional<std::string>> singleQuery(const http::Request& r, std::string_view name) {
  auto q = r.Query();
  auto values = q.Values(name);
  if (values.empty()) return std::optional<std::string>();
  if (values.size() > 1) {
    return service::Validation(
        fmt::format("The {} parameter must be given at most once.", Quote(name)));
  }
  std::string_view v = values[0];
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return std::optional<std::string>(std::string(v));
}

Result<bool> parseBool(const http::Request& r, std::string_view name) {
  QV_ASSIGN_OR_RETURN(std::optional<std::string> v, singleQuery(r, name));
  if (!v) return false;
  std::string s = lowerASCII(*v);
  if (s.empty() || s == "0" || s == "false" || s == "no") return false;
  if (s == "1" || s == "true" || s == "yes") return true;
  return service::Validation(fmt::format("The {} parameter must be true or false.", Quote(name)));
}

Result<std::optional<Time>> parseOptionalTime(const std::optional<std::string>& text,
                                              std::string_view member) {
  if (!text) return std::optional<Time>();
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return std::optional<Time>();
  // RFC 3339 with a "T", a zone, optional fractional seconds.
  auto parsed = json::ParseTime(t);
  if (!parsed.ok() || t.size() < 20 || t[10] != 'T') {
    return service::Validation(
        fmt::format("{} must be an RFC 3339 time such as 2026-10-14T09:30:00Z.", member));
  }
  return std::optional<Time>(*parsed);
}

Result<monthParam> parseMonth(const http::Request& r) {
  auto q = r.Query();
  auto values = q.Values("month");
  if (values.size() > 1) {
    return service::Validation("The \"month\" parameter must be given at most once.");
  }
  if (values.empty()) return monthParam{};
  std::string_view v = values[0];
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.empty()) return monthParam{};
  const qv::Error bad = service::Validation(
      "The \"month\" parameter must be a month in the form YYYY-MM, e.g. 2026-10.");
  if (v.size() != 7 || v[4] != '-') return bad;
  int year = 0, month = 0;
  for (size_t i = 0; i < 7; ++i) {
    if (i == 4) continue;
    if (v[i] < '0' || v[i] > '9') return bad;
  }
  year = std::stoi(std::string(v.substr(0, 4)));
  month = std::stoi(std::string(v.substr(5, 2)));
  if (year < 2000 || month < 1 || month > 12) return bad;
  auto t = json::ParseTime(fmt::format("{:04d}-{:02d}-01T00:00:00Z", year, month));
  if (!t.ok()) return bad;
  return monthParam{*t, true};
}

Time apiTime(Time t) {
  if (t == Time{}) return t;
  return Time(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()));
}

std::optional<Time> optTime(Time t) {
  if (t == Time{}) return std::nullopt;
  return apiTime(t);
}

double roundPercent(double p) {
  if (std::isnan(p) || std::isinf(p)) return 0;
  return std::round(p * 100) / 100;
}

}  // namespace qv::integration
