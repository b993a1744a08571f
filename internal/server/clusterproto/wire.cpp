/*
 * Encodes, decodes and checks the frames of the cluster channel, and writes and reads protocol
 * version ranges. Both Encode functions fill a Frame and go through EncodeFrame, which enforces
 * the type, ID and size rules; Decode applies the same type and ID rules to what comes in, with a
 * larger size limit. The functions keep no state between calls.
 */
#include "internal/server/clusterproto/detail.h"
#include "internal/server/clusterproto/wire.h"

#include <charconv>

#include <fmt/format.h>

namespace qv::clusterproto {

const qv::Error ErrFrameTooLarge = qv::Error::New("clusterproto: frame too large");
const qv::Error ErrInvalidFrame = qv::Error::New("clusterproto: invalid frame");
const qv::Error ErrProtocolViolation = qv::Error::New("clusterproto: protocol violation");

namespace {

using detail::WithDetail;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be a number: "1x" and "+1" fail, and so does a value beyond 64 bits. Spaces
// around it are dropped, so "1 - 2" is a valid range.
bool ParseInt(std::string_view s, int64_t& out) {
  s = Trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string PeerError::Text() const {
  std::string t = "clusterproto: peer error " + Code;
  if (!Message.empty()) t += ": " + Message;
  return t;
}

qv::Error PeerError::AsError() const { return qv::Error::Typed(*this, Text()); }

std::string_view LaneName(Lane l) {
  switch (l) {
    case Lane::kControl: return "control";
    case Lane::kUsage: return "usage";
    case Lane::kBulk: return "bulk";
    case Lane::kMessage: return "message";
  }
  // The switch has no default label, so a compiler can warn when a new lane has no name.
  return "lane?";
}

Result<std::string> EncodeFrame(const Frame& f) {
  // A reply may go without a type because its Reply number ties it to a request.
  if (f.Type.empty() && f.Reply == 0) return WithDetail(ErrInvalidFrame, "missing type");
  if (f.ID != 0 && f.Reply != 0)
    return WithDetail(ErrInvalidFrame, "a frame cannot be both a request and a reply");
  auto out = json::Marshal(f);
  if (!out.ok()) return Wrapf(out.error(), "clusterproto: encode {}", f.Type);
  if (out->size() > kMaxFrameOut)
    return WithDetail(ErrFrameTooLarge, fmt::format("{} is {} bytes (limit {})", f.Type,
                                                    out->size(), kMaxFrameOut));
  return out;
}

Result<std::string> Encode(std::string_view type, uint64_t id, uint64_t reply, std::nullopt_t) {
  Frame f;
  f.Type = type;
  f.ID = id;
  f.Reply = reply;
  return EncodeFrame(f);
}

Result<std::string> Encode(std::string_view type, uint64_t id, uint64_t reply,
                           const json::RawJSON& body) {
  Frame f;
  f.Type = type;
  f.ID = id;
  f.Reply = reply;
  f.Body = body;
  return EncodeFrame(f);
}

Result<Frame> Decode(std::string_view data) {
  if (data.size() > kMaxFrameIn) return ErrFrameTooLarge;
  Frame f;
  // Both errors are kept as causes, so callers can match ErrInvalidFrame and still reach the JSON
  // error.
  if (qv::Error err = json::Unmarshal(data, f))
    return qv::Error::WithCauses(ErrInvalidFrame.Message() + ": " + err.Message(),
                                 {ErrInvalidFrame, err});
  if (f.Type.empty() && f.Reply == 0) return WithDetail(ErrInvalidFrame, "missing type");
  if (f.ID != 0 && f.Reply != 0) return WithDetail(ErrInvalidFrame, "both id and reply set");
  return f;
}

std::string VersionHeader() {
  return fmt::format("{}-{}", kProtocolVersion, kProtocolVersion);
}

Result<std::pair<int, int>> ParseVersionHeader(std::string_view text) {
  auto invalid = [&] {
    std::string q;
    json::AppendString(q, text, false);
    return qv::Errorf("clusterproto: invalid version range {}", q);
  };
  std::string_view s = Trim(text);
  int64_t lo = 0, hi = 0;
  // Splitting at the first dash makes "-1" fail on its empty left side and "1-2-3" on "2-3".
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseInt(s, lo)) return invalid();
    hi = lo;
  } else if (!ParseInt(s.substr(0, dash), lo) || !ParseInt(s.substr(dash + 1), hi)) {
    return invalid();
  }
  // The upper bound also keeps both values within int for the casts below; "3-2" fails here as a
  // reversed range.
  if (lo < 1 || hi < lo || hi > 1048576) return invalid();
  return std::pair<int, int>(static_cast<int>(lo), static_cast<int>(hi));
}

}  // namespace qv::clusterproto
