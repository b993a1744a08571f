// HTTP/2 framing for the server side: frame headers, the frames the server
// sends, and the encoding of answer heads. Answers are encoded with indices
// into the static table and literals that are never indexed, so the server
// keeps no encoder table; decoding stays with the inflater of libnghttp2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::platform::http::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kFrameHeaderLen = 9;
inline constexpr uint32_t kMaxWindow = 0x7fffffff;
inline constexpr uint32_t kDefaultWindow = 65535;
inline constexpr std::size_t kMaxFrameLen = 16384;

enum class FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

namespace flags {
inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;
inline constexpr uint8_t kPadded = 0x8;
inline constexpr uint8_t kPriority = 0x20;
}  // namespace flags

enum class ErrorCode : uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHTTP11Required = 0xd,
};

enum class Setting : uint16_t {
  kHeaderTableSize = 1,
  kEnablePush = 2,
  kMaxConcurrentStreams = 3,
  kInitialWindowSize = 4,
  kMaxFrameSize = 5,
  kMaxHeaderListSize = 6,
};

struct FrameHeader {
  uint32_t length = 0;
  FrameType type = FrameType::kData;
  uint8_t flags = 0;
  uint32_t stream = 0;
};

// Reads the 9 bytes at p.
FrameHeader ParseFrameHeader(const unsigned char* p);
// Appends a frame header.
void AppendFrameHeader(std::string& out, std::size_t length, FrameType type, uint8_t flags,
                       uint32_t stream);
uint32_t ReadU32(const unsigned char* p);

void AppendSettings(std::string& out, std::initializer_list<std::pair<Setting, uint32_t>> s);
void AppendSettingsAck(std::string& out);
void AppendPing(std::string& out, std::string_view opaque8, bool ack);
void AppendRstStream(std::string& out, uint32_t stream, ErrorCode code);
void AppendGoAway(std::string& out, uint32_t last_stream, ErrorCode code);
void AppendWindowUpdate(std::string& out, uint32_t stream, uint32_t increment);

// An answer head as one header block: ":status" then the fields (names are
// lower-cased). Encoded without touching any table.
class HeadEncoder {
 public:
  explicit HeadEncoder(std::string& block) : out_(block) {}
  void Status(int code);
  void Field(std::string_view name, std::string_view value);

 private:
  void Integer(uint32_t v, int prefix_bits, uint8_t first);
  void String(std::string_view s);
  std::string& out_;
};

// Appends a HEADERS frame (and CONTINUATIONs when the block is longer than
// one frame) carrying block.
void AppendHeaderBlock(std::string& out, uint32_t stream, std::string_view block, bool end_stream);

}  // namespace qv::platform::http::h2
