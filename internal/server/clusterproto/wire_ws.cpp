// The handshake's frames over the platform WebSocket.
#include "internal/platform/websocket/websocket.h"
#include "internal/server/clusterproto/wire.h"

namespace qv::clusterproto {

boost::asio::awaitable<Result<Frame>> ReadFrame(Context ctx, platform::websocket::Conn& ws) {
  // Set before the read so that the limit already applies to the message being received.
  ws.SetReadLimit(kMaxFrameIn);
  auto m = co_await ws.Read(ctx);
  if (!m.ok()) co_return m.error();
  // Frames travel as binary messages. ErrInvalidFrame is attached as a cause so that callers can
  // match it with Is despite the longer text.
  if (m->type == platform::websocket::MessageType::kText)
    co_return qv::Error::WithCauses(ErrInvalidFrame.Message() + ": text message", {ErrInvalidFrame});
  co_return Decode(m->data);
}

boost::asio::awaitable<qv::Error> WriteFrame(Context ctx, platform::websocket::Conn& ws,
                                             std::string_view type, uint64_t id, uint64_t reply,
                                             json::RawJSON body) {
  // Empty text is not a JSON value, so an empty body takes the overload that omits the member.
  auto bytes = body.empty() ? Encode(type, id, reply) : Encode(type, id, reply, body);
  if (!bytes.ok()) co_return bytes.error();
  co_return co_await ws.Write(ctx, platform::websocket::MessageType::kBinary, *bytes);
}

}  // namespace qv::clusterproto
