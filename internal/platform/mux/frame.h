// Wire format of the multiplexer: a 12-byte big-endian header in front of
// every frame (version, type, flags, stream ID, length). Shared by the
// session and by tests that speak raw frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::platform::mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint8_t kProtoVersion = 0;
// Every stream starts with this window in each direction.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum FrameType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};

enum FrameFlag : uint16_t {
  kFlagSYN = 0x1,
  kFlagACK = 0x2,
  kFlagFIN = 0x4,
  kFlagRST = 0x8,
};

enum GoAwayCode : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtocolError = 1,
  kGoAwayInternalError = 2,
};

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

inline void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
}

inline Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) | (uint32_t{in[6]} << 8) | in[7];
  h.length = (uint32_t{in[8]} << 24) | (uint32_t{in[9]} << 16) | (uint32_t{in[10]} << 8) | in[11];
  return h;
}

}  // namespace qv::platform::mux
