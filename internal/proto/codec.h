// The agent protocol's frame codec on byte buffers: a 4-byte big-endian
// length and one JSON body per frame, the control-message and stream-header
// limits, the envelope of control messages, the resume-proof payload and the
// client-key text. The Stream forms of reading and writing are in frame_io.h;
// these pure forms serve them, the tests and the fuzzers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"
#include "internal/proto/messages.h"

namespace qv::proto {

// The largest body of a control-stream frame, and of a stream header.
inline constexpr uint32_t MaxControlMessage = 1048576;
inline constexpr uint32_t MaxStreamHeader = 16384;
inline constexpr std::size_t FrameHeaderSize = 4;

extern const Error ErrInvalidMessage;          // "proto: invalid message"
extern const Error ErrControlMessageTooLarge;  // "proto: control message too large"
extern const Error ErrStreamHeaderTooLarge;    // "proto: stream header too large"

// The end of input between two frames ("EOF"), and inside one ("unexpected
// EOF"), so that a caller tells a clean close from a cut frame.
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

namespace detail {
// "<sentinel text>: <detail>", wrapping the sentinel.
Error WithDetail(const Error& sentinel, std::string detail);
// "<prefix>: <cause text>", wrapping the cause (a "%w" at the end).
Error Wrapped(std::string prefix, const Error& cause);
Result<std::string> EncodeEnvelope(std::string_view type, json::RawJSON payload);
// A message's frame written in place: room for the length and the
// envelope's head, then (by the caller) the payload's JSON, then the end,
// the size check and the length.
void BeginEnvelope(std::string& frame, std::string_view type);
Result<std::string> EndEnvelope(std::string frame, std::string_view type);
}  // namespace detail

// The bytes of one frame: the length of body, then body.
std::string EncodeFrame(std::string_view body);

// The frame of one control message; the payload (a record) is written as
// JSON. Refuses an empty type and an envelope above MaxControlMessage.
// The bytes are those of the envelope record with the payload's JSON as its
// raw member, written once into the frame: the codec's own output needs no
// second pass (a raw member is compacted and escaped, which leaves the
// codec's output as it is).
template <class T>
Result<std::string> EncodeMsg(std::string_view type, const T& payload) {
  if (type.empty()) return detail::WithDetail(ErrInvalidMessage, "empty message type");
  std::string frame;
  detail::BeginEnvelope(frame, type);
  if (Error err = json::MarshalAppend(frame, payload)) {
    return detail::Wrapped(fmt::format("proto: encode {} payload", type), err);
  }
  return detail::EndEnvelope(std::move(frame), type);
}
// The frame of a control message without payload.
Result<std::string> EncodeMsg(std::string_view type);

// The frame of a stream header; refused above MaxStreamHeader.
Result<std::string> EncodeStreamHeader(std::string_view tunnel_id, std::string_view proto,
                                       std::string_view remote_addr);

// The body length announced by a frame header, checked against max before
// anything is allocated: zero is ErrInvalidMessage ("empty frame"), above max
// is too_large with "%d bytes (max %d)".
Result<uint32_t> CheckFrameLength(const unsigned char header[FrameHeaderSize], uint32_t max,
                                  const Error& too_large);

// Reads one frame from the front of in and removes it: ErrEOF when in is
// empty, ErrUnexpectedEOF when it ends inside the frame, and the errors of
// CheckFrameLength (in is then left as it was).
Result<std::string> ReadFrame(std::string_view& in, uint32_t max, const Error& too_large);

// The envelope in a frame body: ErrInvalidMessage with the decoder's message
// for anything that is not a JSON object of an envelope, and with "missing
// message type" when the type is empty. The payload is not decoded.
Result<Envelope> DecodeEnvelope(std::string_view body);
// The stream header in a frame body.
Result<StreamHeader> DecodeStreamHeader(std::string_view body);

// ReadFrame with the control-message limit, then DecodeEnvelope.
Result<Envelope> ReadMsg(std::string_view& in);

// A payload that fails to decode leaves out untouched: the record is filled
// on a copy and moved over only when every member decoded.
template <class T>
Error Envelope::Decode(T& out) const {
  if (Payload.empty()) return {};  // read as null: out stays as it was
  T filled = out;
  if (Error err = json::Unmarshal(Payload.bytes, filled)) {
    return detail::Wrapped(fmt::format("proto: decode {} payload", Type), err);
  }
  out = std::move(filled);
  return {};
}

// Decode on a possibly missing envelope.
template <class T>
Error Decode(const Envelope* env, T& out) {
  if (env == nullptr) return detail::WithDetail(ErrInvalidMessage, "nil envelope");
  return env->Decode(out);
}

// What an agent signs with its client key to use a resume credential:
// "quorvane-resume-proof-v1\n", the server ID and "\n", the proof time in
// decimal and "\n", the TLS exporter in unpadded base64url.
std::string ResumeProofPayload(std::string_view server_id, int64_t proof_time,
                               std::string_view exporter);

// The 32 bytes of an Ed25519 public key in its text form: exactly 43
// characters of unpadded base64url. nullopt for any other text.
std::optional<std::array<uint8_t, 32>> DecodeClientKey(std::string_view text);

}  // namespace qv::proto
