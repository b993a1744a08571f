// Frame and message encoding and decoding on byte buffers.
#include "internal/proto/codec.h"

#include <cstring>

#include "internal/platform/format/base64.h"

namespace qv::proto {

const Error ErrInvalidMessage = Error::New("proto: invalid message");
const Error ErrControlMessageTooLarge = Error::New("proto: control message too large");
const Error ErrStreamHeaderTooLarge = Error::New("proto: stream header too large");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace detail {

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
  if (body->size() > MaxControlMessage) {
    return WithDetail(ErrControlMessageTooLarge, fmt::format("{} is {} bytes (max {})", type,
                                                             body->size(), MaxControlMessage));
  }
  return EncodeFrame(*body);
}

void BeginEnvelope(std::string& frame, std::string_view type) {
  frame.reserve(256);  // most messages fit, so the payload grows it rarely
  frame.assign(FrameHeaderSize, '\0');
  frame.append(R"({"type":)");
  json::AppendString(frame, type);
  frame.append(R"(,"payload":)");
}

Result<std::string> EndEnvelope(std::string frame, std::string_view type) {
  frame.push_back('}');
  std::size_t body = frame.size() - FrameHeaderSize;
  if (body > MaxControlMessage) {
    return WithDetail(ErrControlMessageTooLarge,
                      fmt::format("{} is {} bytes (max {})", type, body, MaxControlMessage));
  }
  auto n = static_cast<uint32_t>(body);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame;
}

}  // namespace detail

std::string EncodeFrame(std::string_view body) {
  std::string frame;
  frame.resize(FrameHeaderSize + body.size());
  auto n = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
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
  if (in.size() - FrameHeaderSize < *n) return ErrUnexpectedEOF;
  std::string body(in.substr(FrameHeaderSize, *n));
  in.remove_prefix(FrameHeaderSize + *n);
  return body;
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves i past the string that starts at body[i] (a double quote). When key
// is given, it receives the string's ASCII text with escapes resolved and
// ascii is cleared if any character is outside ASCII.
bool SkipString(std::string_view body, std::size_t& i, std::string* key, bool* ascii) {
  ++i;
  while (i < body.size()) {
    char c = body[i++];
    if (c == '"') return true;
    if (c != '\\') {
      if (static_cast<unsigned char>(c) >= 0x80 && ascii != nullptr) *ascii = false;
      if (key != nullptr) key->push_back(c);
      continue;
    }
    if (i >= body.size()) return false;
    char e = body[i++];
    if (e == 'u') {
      if (i + 4 > body.size()) return false;
      unsigned v = 0;
      for (int k = 0; k < 4; ++k) {
        char h = body[i++];
        v <<= 4;
        if (h >= '0' && h <= '9') {
          v |= static_cast<unsigned>(h - '0');
        } else if (h >= 'a' && h <= 'f') {
          v |= static_cast<unsigned>(h - 'a' + 10);
        } else if (h >= 'A' && h <= 'F') {
          v |= static_cast<unsigned>(h - 'A' + 10);
        } else {
          return false;
        }
      }
      if (v >= 0x80) {
        if (ascii != nullptr) *ascii = false;
      } else if (key != nullptr) {
        key->push_back(static_cast<char>(v));
      }
      continue;
    }
    if (key != nullptr) {
      switch (e) {
        case 'b':
          e = '\b';
          break;
        case 'f':
          e = '\f';
          break;
        case 'n':
          e = '\n';
          break;
        case 'r':
          e = '\r';
          break;
        case 't':
          e = '\t';
          break;
        default:  // \" \\ \/
          break;
      }
      key->push_back(e);
    }
  }
  return false;
}

// Moves i past the JSON value that starts at body[i].
bool SkipValue(std::string_view body, std::size_t& i) {
  if (i >= body.size()) return false;
  char c = body[i];
  if (c == '"') return SkipString(body, i, nullptr, nullptr);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < body.size()) {
      char d = body[i];
      if (d == '"') {
        if (!SkipString(body, i, nullptr, nullptr)) return false;
        continue;
      }
      ++i;
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return true;
    }
    return false;
  }
  while (i < body.size() && !IsJSONSpace(body[i]) && body[i] != ',' && body[i] != '}' &&
         body[i] != ']') {
    ++i;
  }
  return true;
}

// The text of the envelope's "payload" member exactly as the peer wrote it:
// the last member whose name matches without regard to case and whose value
// is not null, as the decoder picks it. body is a JSON object that the
// decoder has already accepted; nullopt when there is no such member.
std::optional<std::string_view> RawPayload(std::string_view body) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < body.size() && IsJSONSpace(body[i])) ++i;
  };
  skip_space();
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  while (true) {
    skip_space();
    if (i >= body.size()) return std::nullopt;
    if (body[i] == '}') return found;
    if (body[i] != '"') return std::nullopt;
    std::string key;
    bool ascii = true;
    if (!SkipString(body, i, &key, &ascii)) return std::nullopt;
    skip_space();
    if (i >= body.size() || body[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    std::size_t start = i;
    if (!SkipValue(body, i)) return std::nullopt;
    std::string_view value = body.substr(start, i - start);
    if (ascii && key.size() == 7 && value != "null") {
      bool match = true;
      for (std::size_t k = 0; k < 7 && match; ++k) {
        char ch = key[k];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        match = ch == "payload"[k];
      }
      if (match) found = value;
    }
    skip_space();
    if (i < body.size() && body[i] == ',') {
      ++i;
      continue;
    }
    if (i < body.size() && body[i] == '}') return found;
    return std::nullopt;
  }
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view body) {
  Envelope env;
  if (Error err = json::Unmarshal(body, env)) {
    return detail::WithDetail(ErrInvalidMessage, err.Message());
  }
  if (env.Type.empty()) return detail::WithDetail(ErrInvalidMessage, "missing message type");
  // The decoder hands back the payload re-written from its parsed form, in
  // which 1.0 has become 1; Decode must judge the bytes the agent sent, so
  // the payload keeps its original text.
  if (!env.Payload.empty()) {
    if (auto raw = RawPayload(body)) env.Payload.bytes.assign(raw->data(), raw->size());
  }
  return env;
}

Result<StreamHeader> DecodeStreamHeader(std::string_view body) {
  StreamHeader h;
  if (Error err = json::Unmarshal(body, h)) {
    return detail::WithDetail(ErrInvalidMessage, err.Message());
  }
  return h;
}

Result<Envelope> ReadMsg(std::string_view& in) {
  auto body = ReadFrame(in, MaxControlMessage, ErrControlMessageTooLarge);
  if (!body.ok()) return body.error();
  return DecodeEnvelope(*body);
}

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
  if (text.size() != 43) return std::nullopt;
  auto raw = base64::Decode(text, base64::kRawURL);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

}  // namespace qv::proto
