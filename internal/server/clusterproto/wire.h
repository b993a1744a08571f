// Frames of the cluster channel: one JSON object per binary WebSocket
// message, a request, a reply or a one-way message. Encoding checks the
// frame and its size before anything is written; decoding checks the size
// before anything is parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"

namespace qv::platform::websocket {
class Conn;
}

namespace qv::clusterproto {

// The name of a message type, such as "heartbeat".
using Type = std::string;

// The failure carried in a reply.
struct PeerError {
  std::string Code;
  std::string Message;

  // "clusterproto: peer error <code>[: <message>]".
  std::string Text() const;
  // The failure as an error value with that text (it carries the record).
  qv::Error AsError() const;
  bool operator==(const PeerError&) const = default;
};
QV_JSON_FIELDS(PeerError, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"))

struct Frame {
  std::string Type;  // a Type
  uint64_t ID = 0;
  uint64_t Reply = 0;
  std::optional<PeerError> Err;
  json::RawJSON Body;

  bool IsRequest() const { return ID != 0; }
  bool IsReply() const { return Reply != 0; }

  // Reads the body into target: an empty body or null leaves it unchanged;
  // a failure gives "clusterproto: <type> body: <cause>".
  template <class T>
  qv::Error Unmarshal(T& target) const {
    if (Body.bytes.empty() || Body.bytes == "null") return {};
    return Wrapf(json::Unmarshal(Body.bytes, target), "clusterproto: {} body", Type);
  }
  bool operator==(const Frame&) const = default;
};
QV_JSON_FIELDS(Frame, QV_FIELD(Type, "type"), QV_FIELD_OMITEMPTY(ID, "id"),
               QV_FIELD_OMITEMPTY(Reply, "reply"), QV_FIELD_OMITEMPTY(Err, "error"),
               QV_FIELD_OMITEMPTY(Body, "body"))

// The worker queue on which the receiver runs a request.
enum class Lane : int { kControl = 0, kUsage = 1, kBulk = 2, kMessage = 3 };
inline constexpr int kLaneCount = 4;
// "control", "usage", "bulk", "message"; "lane?" for any other value.
std::string_view LaneName(Lane l);

inline constexpr size_t kMaxFrameOut = 4u << 20;  // exactly 4 MiB is allowed
inline constexpr size_t kMaxFrameIn = 8u << 20;

extern const qv::Error ErrFrameTooLarge;      // "clusterproto: frame too large"
extern const qv::Error ErrInvalidFrame;       // "clusterproto: invalid frame"
extern const qv::Error ErrProtocolViolation;  // "clusterproto: protocol violation"

// Checks and writes one frame.
Result<std::string> EncodeFrame(const Frame& f);

// Builds a frame of the given type and numbers and writes it. The body is
// absent (std::nullopt), raw JSON (used as it is, compacted) or a record
// written with the codec.
Result<std::string> Encode(std::string_view type, uint64_t id, uint64_t reply,
                           std::nullopt_t = std::nullopt);
Result<std::string> Encode(std::string_view type, uint64_t id, uint64_t reply,
                           const json::RawJSON& body);
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, json::RawJSON>)
Result<std::string> Encode(std::string_view type, uint64_t id, uint64_t reply, const T& body) {
  auto text = json::Marshal(body);
  if (!text.ok()) return Wrapf(text.error(), "clusterproto: encode {}", type);
  return Encode(type, id, reply, json::RawJSON{std::move(*text)});
}

// Reads one frame.
Result<Frame> Decode(std::string_view data);

// The handshake's frames, exchanged before the connection runs.
// ReadFrame sets the WebSocket's read limit to 8 MiB, reads one message and
// decodes it; a text message is "clusterproto: invalid frame: text message";
// errors of the WebSocket read are returned as they are.
boost::asio::awaitable<Result<Frame>> ReadFrame(Context ctx, platform::websocket::Conn& ws);
// Encode, then one binary message.
boost::asio::awaitable<qv::Error> WriteFrame(Context ctx, platform::websocket::Conn& ws,
                                             std::string_view type, uint64_t id, uint64_t reply,
                                             json::RawJSON body);
template <class T>
boost::asio::awaitable<qv::Error> WriteFrame(Context ctx, platform::websocket::Conn& ws,
                                             std::string_view type, uint64_t id, uint64_t reply,
                                             const T& body) {
  auto text = json::Marshal(body);
  if (!text.ok()) co_return Wrapf(text.error(), "clusterproto: encode {}", type);
  // A named value, not a temporary in the co_await expression (g++ 12
  // relocates those bitwise, which breaks strings).
  json::RawJSON raw{std::move(*text)};
  qv::Error err = co_await WriteFrame(ctx, ws, type, id, reply, std::move(raw));
  co_return err;
}

// "1-1": the range of protocol versions this build speaks.
std::string VersionHeader();
inline constexpr int kProtocolVersion = 1;
// Reads "min-max" (or one number for both ends).
Result<std::pair<int, int>> ParseVersionHeader(std::string_view text);

}  // namespace qv::clusterproto
