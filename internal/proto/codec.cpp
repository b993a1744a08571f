// Frame and message encoding and decoding on byte buffers.
#include "internal/proto/codec.h"

#include <cstring>

#include "internal/platform/format/base64.h"

namespace qv::proto {

// Turns control messages and stream headers into length-prefixed JSON frames and back. A message
// with a payload is written into one buffer between BeginEnvelope and EndEnvelope, while one
// without goes through EncodeEnvelope and EncodeFrame. On the way in, ReadMsg takes a frame off
// the front of the caller's view with ReadFrame, which has CheckFrameLength judge the length
// first, and passes the body to DecodeEnvelope. Failures wrap the constants below, so callers can
// match the kind of error while its text carries the detail.
const Error ErrInvalidMessage = Error::New("proto: invalid message");
const Error ErrControlMessageTooLarge = Error::New("proto: control message too large");
const Error ErrStreamHeaderTooLarge = Error::New("proto: stream header too large");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace detail {

// The sentinel is both the start of the text and the cause, as in "proto: invalid message: empty
// frame".
Error WithDetail(const Error& sentinel, std::string detail) {
  return Error::WithCauses(sentinel.Message() + ": " + detail, {sentinel});
}

Error Wrapped(std::string prefix, const Error& cause) {
  return Error::WithCauses(prefix + ": " + cause.Message(), {cause});
}

Result<std::string> EncodeEnvelope(std::string_view type, json::RawJSON payload) {
  Envelope env{std::string(type), std::move(payload)};
  auto body = json::Marshal(env);
  if (!body.ok()) {
    return Wrapped(fmt::format("proto: encode {} envelope", type), body.error());
  }
  // The limit covers the whole envelope, not just the payload, and is inclusive: 1048576 bytes
  // pass, 1048577 do not.
  if (body->size() > MaxControlMessage) {
    return WithDetail(ErrControlMessageTooLarge, fmt::format("{} is {} bytes (max {})", type,
                                                             body->size(), MaxControlMessage));
  }
  return EncodeFrame(*body);
}

// Leaves the JSON object open: the caller must append exactly one JSON value and then call
// EndEnvelope. For the type ping the buffer holds four zero bytes and then
// {"type":"ping","payload": with nothing after the colon. Earlier content of frame is discarded.
void BeginEnvelope(std::string& frame, std::string_view type) {
  frame.reserve(256);  // most messages fit, so the payload grows it rarely
  // Holds the place of the length, which is known only once the payload has been written.
  frame.assign(FrameHeaderSize, '\0');
  frame.append(R"({"type":)");
  json::AppendString(frame, type);
  frame.append(R"(,"payload":)");
}

// Expects a buffer begun by BeginEnvelope, since it subtracts the four reserved bytes from the
// size and then overwrites them.
Result<std::string> EndEnvelope(std::string frame, std::string_view type) {
  frame.push_back('}');
  std::size_t body = frame.size() - FrameHeaderSize;
  if (body > MaxControlMessage) {
    return WithDetail(ErrControlMessageTooLarge,
                      fmt::format("{} is {} bytes (max {})", type, body, MaxControlMessage));
  }
  // The check above keeps the value far below 32 bits. A body of 300 bytes, 0x12C, gives the
  // header bytes 0, 0, 1 and 44.
  auto n = static_cast<uint32_t>(body);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame;
}

}  // namespace detail

// Applies no limit itself; EncodeEnvelope and EncodeStreamHeader check theirs before calling. An
// empty body gives four zero bytes, a frame that CheckFrameLength refuses.
std::string EncodeFrame(std::string_view body) {
  std::string frame;
  frame.resize(FrameHeaderSize + body.size());
  auto n = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!body.empty()) std::memcpy(frame.data() + FrameHeaderSize, body.data(), body.size());
  return frame;
}

Result<std::string> EncodeMsg(std::string_view type) {
  if (type.empty()) return detail::WithDetail(ErrInvalidMessage, "empty message type");
  return detail::EncodeEnvelope(type, json::RawJSON{});
}

Result<std::string> EncodeStreamHeader(std::string_view tunnel_id, std::string_view proto,
                                       std::string_view remote_addr) {
  StreamHeader h{std::string(tunnel_id), std::string(proto), std::string(remote_addr)};
  auto body = json::Marshal(h);
  if (!body.ok()) return detail::Wrapped("proto: encode stream header", body.error());
  if (body->size() > MaxStreamHeader) {
    return detail::WithDetail(ErrStreamHeaderTooLarge,
                              fmt::format("{} bytes (max {})", body->size(), MaxStreamHeader));
  }
  return EncodeFrame(*body);
}

Result<uint32_t> CheckFrameLength(const unsigned char header[FrameHeaderSize], uint32_t max,
                                  const Error& too_large) {
  // Each byte is widened to uint32_t before the shift; as a promoted int, a first byte of 128 or
  // more would be shifted into the sign bit.
  uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
               (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n == 0) return detail::WithDetail(ErrInvalidMessage, "empty frame");
  if (n > max) return detail::WithDetail(too_large, fmt::format("{} bytes (max {})", n, max));
  return n;
}

Result<std::string> ReadFrame(std::string_view& in, uint32_t max, const Error& too_large) {
  if (in.empty()) return ErrEOF;
  if (in.size() < FrameHeaderSize) return ErrUnexpectedEOF;
  unsigned char header[FrameHeaderSize];
  std::memcpy(header, in.data(), FrameHeaderSize);
  auto n = CheckFrameLength(header, max, too_large);
  if (!n.ok()) return n.error();
  // Subtracting on the left cannot wrap, since at least the header's size is known to be present.
  if (in.size() - FrameHeaderSize < *n) return ErrUnexpectedEOF;
  // Copied out, so the result does not depend on the caller's buffer.
  std::string body(in.substr(FrameHeaderSize, *n));
  // Reached only on success: with a 2-byte body in a 10-byte view, 6 bytes go and 4 remain for the
  // next frame.
  in.remove_prefix(FrameHeaderSize + *n);
  return body;
}

// The envelope as it is read: its members found by one scan of the body,
// the type unescaped from its literal, the payload left as the bytes the
// peer wrote (Decode judges those, not a re-written form in which 1.0 has
// become 1), without parsing the payload into a tree and writing it out
// again before its reader parses it once more.
namespace wire {
struct payloadText {
  std::string_view raw;  // into the body; empty when absent or null
};
// A string read from its literal in place, without a parser of its own.
struct typeText {
  MsgType text;
};
struct Envelope {
  typeText Type;
  payloadText Payload;
};
QV_JSON_FIELDS(Envelope, QV_FIELD(Type, "type"), QV_FIELD(Payload, "payload"))
}  // namespace wire

}  // namespace qv::proto

// This specialization and the next must be declared before DecodeEnvelope, whose call of
// UnmarshalMembers needs them.
template <>
struct qv::json::Codec<qv::proto::wire::payloadText> {
  static constexpr std::string_view kTypeName = "RawJSON";
  // The scan has checked the value's syntax. Null leaves the member as it
  // was, as for every field: of several members the last one not null wins.
  static Error DecodeRaw(Decoder&, std::string_view raw, qv::proto::wire::payloadText& out) {
    if (raw != "null") out.raw = raw;
    return {};
  }
};

template <>
struct qv::json::Codec<qv::proto::wire::typeText> {
  static constexpr std::string_view kTypeName = "string";
  static Error DecodeRaw(Decoder& d, std::string_view raw, qv::proto::wire::typeText& out) {
    // The text stays empty if no other member sets it, and DecodeEnvelope then reports a missing
    // type.
    if (raw == "null") return {};
    if (raw.empty() || raw.front() != '"') {
      return d.TypeError(Decoder::KindOfText(raw), kTypeName, TargetKind::kString);
    }
    // The first pass, without a destination, gives the unescaped length; the second writes into a
    // string of exactly that size.
    auto n = UnquoteInto(raw, nullptr);
    if (!n.ok()) return n.error();
    out.text.resize(*n);
    auto written = UnquoteInto(raw, out.text.data());
    if (!written.ok()) return written.error();
    return {};
  }
};

namespace qv::proto {

Result<Envelope> DecodeEnvelope(std::string_view body) {
  wire::Envelope got;
  if (Error err = json::UnmarshalMembers(body, got)) {
    return detail::WithDetail(ErrInvalidMessage, err.Message());
  }
  // Tested after unescaping, so an absent, a null and an empty type all end here.
  if (got.Type.text.empty()) {
    return detail::WithDetail(ErrInvalidMessage, "missing message type");
  }
  Envelope env;
  env.Type = std::move(got.Type.text);
  // Copies the payload out of body, to which raw only points, so the envelope can outlive the
  // frame. An absent or null payload becomes empty.
  env.Payload.bytes.assign(got.Payload.raw.data(), got.Payload.raw.size());
  return env;
}

Result<StreamHeader> DecodeStreamHeader(std::string_view body) {
  StreamHeader h;
  if (Error err = json::Unmarshal(body, h)) {
    return detail::WithDetail(ErrInvalidMessage, err.Message());
  }
  return h;
}

// The frame is already removed from in when its envelope proves invalid, so after such an error in
// stands at the next frame. A failure in ReadFrame leaves it unmoved.
Result<Envelope> ReadMsg(std::string_view& in) {
  auto body = ReadFrame(in, MaxControlMessage, ErrControlMessageTooLarge);
  if (!body.ok()) return body.error();
  return DecodeEnvelope(*body);
}

// These bytes are signed, so signer and verifier must build them identically, down to the missing
// newline after the last field.
std::string ResumeProofPayload(std::string_view server_id, int64_t proof_time,
                               std::string_view exporter) {
  std::string out = "quorvane-resume-proof-v1\n";
  out.append(server_id);
  out.push_back('\n');
  out += std::to_string(proof_time);
  out.push_back('\n');
  out += base64::Encode(exporter, base64::kRawURL);
  return out;
}

std::optional<std::array<uint8_t, 32>> DecodeClientKey(std::string_view text) {
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
  if (text.size() != 43) return std::nullopt;
  auto raw = base64::Decode(text, base64::kRawURL);
  // The size is checked again because the copy below reads exactly 32 bytes.
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

}  // namespace qv::proto
