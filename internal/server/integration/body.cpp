// Answers, error translation and request decoding shared by every endpoint.
#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/names/names.h"
#include "internal/platform/context/context.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/integration/internal.h"
#include "internal/server/tunnel/errors.h"

namespace qv::integration {

// ---- Secrets ---------------------------------------------------------------------------

void secretString::wipe() {
  // The whole capacity is overwritten, not just size(), so bytes left behind by an earlier, longer
  // value go too. It has to run before clear(), which only sets the size to zero and leaves the
  // bytes in memory.
  SecureWipe(b_.data(), b_.capacity());
  b_.clear();
}

// Gives the caller n zeroed bytes to fill, and the pointer holds until the next reset. The wipe
// comes first because the swap hands the old buffer back to the heap, where an unwiped secret
// would linger.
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
  // A null counts as success and leaves the value empty, because out was wiped just before.
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '"') {
    return d.TypeError(Decoder::KindOfText(raw), kTypeName, TargetKind::kString);
  }
  auto n = UnquoteInto(raw, nullptr);
  if (!n.ok()) return n.error();
  unsigned char* buf = out.reset(*n);
  auto written = UnquoteInto(raw, reinterpret_cast<char*>(buf));
  if (!written.ok()) {
    // The second pass may have written part of the secret before it failed.
    out.wipe();
    return written.error();
  }
  return {};
}

namespace qv::integration {

// ---- Answering errors ---------------------------------------------------------------------

void handler::fail(http::ResponseWriter& w, const http::Request& r, const qv::Error& err) {
  jsonapi::answerFailure(w, r, err, logger, "integration", /*show_unavailable=*/true);
}

namespace {
// The same condition arrives in several forms: a service error code, a requestError with that
// code, or one of the two sentinel errors, which are also found when wrapped.
bool saysNotFound(const qv::Error& err) {
  if (service::IsCode(err, "not_found")) return true;
  if (const requestError* re = As<requestError>(err); re != nullptr && re->code == "not_found")
    return true;
  return Is(err, tunnel::ErrTunnelNotFound) || Is(err, store::ErrNotFound);
}
}  // namespace

// Deleting something that is already gone answers 204 like a first delete, so a client can repeat
// the call. Other errors take the normal path through fail.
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

// Returns a writable view of the request's own buffer, not a copy, so a caller that wipes the span
// wipes the request body itself.
Result<std::span<char>> readBody(http::ResponseWriter&, const http::Request& r) {
  std::string& body = bodyOf(r);
  // The sign is tested before the cast, since a negative length such as -1 would turn into a huge
  // unsigned number and be refused as too large.
  if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > kBodyLimit) {
    SecureWipe(body.data(), body.size());
    return tooLarge(kBodyLimit);
  }
  if (body.empty()) return std::span<char>();
  // Catches bodies whose length was not declared, as with chunked transfer.
  if (body.size() > kBodyLimit) {
    SecureWipe(body.data(), body.size());
    return tooLarge(kBodyLimit);
  }
  return std::span<char>(body.data(), body.size());
}

// Looks only at the top-level members and decodes no values, so a bad body is refused before any
// secret is copied out of it.
qv::Error checkSecretBody(const http::Headers& h, std::string_view body,
                          const std::vector<jsonField>& fields) {
  QV_RETURN_IF_ERROR(checkContentType(h));
  auto members = json::ScanObject(body, "map[string]integration.jsonKindOf");
  if (!members.ok()) return decodeError(members.error());
  for (const json::MemberSpan& m : *members) {
    const jsonField* f = nullptr;
    for (const jsonField& x : fields) {
      // Names match without regard to case, so SSH_PASSWORD finds ssh_password and gets the same
      // secret check.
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
    // In JSON a value that starts with n can only be null, so one byte is enough: 12345678 starts
    // with 1 and is refused.
    char first = body[m.ValueBegin];
    if (f->secret && first != '"' && first != 'n') {
      return newRequestError(400, "invalid_request",
                             fmt::format("The field {} must be a string.", Quote(f->name)));
    }
  }
  return {};
}

// ---- Path, query and time parsing -------------------------------------------------------------

Result<std::optional<std::string>> singleQuery(const http::Request& r, std::string_view name) {
  // Keeps "absent" (no value) apart from "given but empty" (an empty string). A repeated parameter
  // is an error instead of a silent choice between the values.
  auto q = r.Query();
  auto values = q.Values(name);
  if (values.empty()) return std::optional<std::string>();
  if (values.size() > 1) {
    return service::Validation(
        fmt::format("The {} parameter must be given at most once.", Quote(name)));
  }
  std::string_view v = values[0];
  v = TrimASCIISpace(v);
  return std::optional<std::string>(std::string(v));
}

Result<bool> parseBool(const http::Request& r, std::string_view name) {
  QV_ASSIGN_OR_RETURN(std::optional<std::string> v, singleQuery(r, name));
  if (!v) return false;
  // YES is lowered to yes and reads as true; an empty value is false, and other words, such as on,
  // are refused.
  std::string s = qv::ToLower(*v);
  if (s.empty() || s == "0" || s == "false" || s == "no") return false;
  if (s == "1" || s == "true" || s == "yes") return true;
  return service::Validation(fmt::format("The {} parameter must be true or false.", Quote(name)));
}

Result<std::optional<Time>> parseOptionalTime(const std::optional<std::string>& text,
                                              std::string_view member) {
  if (!text) return std::optional<Time>();
  std::string_view t = *text;
  t = TrimASCIISpace(t);
  if (t.empty()) return std::optional<Time>();
  // RFC 3339 with a "T", a zone, optional fractional seconds.
  auto parsed = json::ParseTime(t);
  // The shortest accepted form, 2026-10-14T09:30:00Z, has 20 characters. The length test also
  // keeps t[10] inside the text.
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
  v = TrimASCIISpace(v);
  if (v.empty()) return monthParam{};
  const qv::Error bad = service::Validation(
      "The \"month\" parameter must be a month in the form YYYY-MM, e.g. 2026-10.");
  // After this test and the loop, the text is known to be four digits, a dash and two digits, so
  // the std::stoi calls below cannot throw.
  if (v.size() != 7 || v[4] != '-') return bad;
  int year = 0, month = 0;
  for (size_t i = 0; i < 7; ++i) {
    if (i == 4) continue;
    if (v[i] < '0' || v[i] > '9') return bad;
  }
  year = std::stoi(std::string(v.substr(0, 4)));
  month = std::stoi(std::string(v.substr(5, 2)));
  if (year < 2000 || month < 1 || month > 12) return bad;
  // The month is returned as its first instant in UTC: 2026-10 becomes 2026-10-01T00:00:00Z.
  auto t = json::ParseTime(fmt::format("{:04d}-{:02d}-01T00:00:00Z", year, month));
  if (!t.ok()) return bad;
  return monthParam{*t, true};
}

}  // namespace qv::integration
