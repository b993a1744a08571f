#include "internal/platform/http/http2_frames.h"

#include <array>
#include <cstring>

namespace qv::platform::http::h2 {

namespace {

void AppendU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, sizeof b);
}

// Names of the static table (RFC 7541 appendix A), by index from 1; the
// entries from 15 on carry no value, so only their names are used.
constexpr std::array<std::string_view, 62> kStaticNames = {
    "",
    ":authority",
    ":method",
    ":method",
    ":path",
    ":path",
    ":scheme",
    ":scheme",
    ":status",
    ":status",
    ":status",
    ":status",
    ":status",
    ":status",
    ":status",
    "accept-charset",
    "accept-encoding",
    "accept-language",
    "accept-ranges",
    "accept",
    "access-control-allow-origin",
    "age",
    "allow",
    "authorization",
    "cache-control",
    "content-disposition",
    "content-encoding",
    "content-language",
    "content-length",
    "content-location",
    "content-range",
    "content-type",
    "cookie",
    "date",
    "etag",
    "expect",
    "expires",
    "from",
    "host",
    "if-match",
    "if-modified-since",
    "if-none-match",
    "if-range",
    "if-unmodified-since",
    "last-modified",
    "link",
    "location",
    "max-forwards",
    "proxy-authenticate",
    "proxy-authorization",
    "range",
    "referer",
    "refresh",
    "retry-after",
    "server",
    "set-cookie",
    "strict-transport-security",
    "transfer-encoding",
    "user-agent",
    "vary",
    "via",
    "www-authenticate",
};

// The static table's names from entry 15 on, bucketed by length, so that
// a name is compared with the few of its own length only (at most 6).
constexpr std::size_t kLongestStaticName = 27;  // "access-control-allow-origin"
struct NameBuckets {
  std::array<std::array<uint8_t, 8>, kLongestStaticName + 1> index{};
  std::array<uint8_t, kLongestStaticName + 1> count{};
};
constexpr NameBuckets MakeNameBuckets() {
  NameBuckets b;
  for (std::size_t i = 15; i < kStaticNames.size(); ++i) {
    std::size_t len = kStaticNames[i].size();
    b.index[len][b.count[len]++] = static_cast<uint8_t>(i);
  }
  return b;
}
constexpr NameBuckets kNameBuckets = MakeNameBuckets();
static_assert([] {
  for (std::size_t i = 15; i < kStaticNames.size(); ++i) {
    if (kStaticNames[i].size() > kLongestStaticName) return false;
  }
  for (uint8_t c : kNameBuckets.count) {
    if (c > 8) return false;
  }
  return true;
}());

// Each byte in lower case: letters folded, every other byte itself, so
// that a name matches a (lower-case) table name exactly when its
// lower-case form equals it.
constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

// The static-table index of the name in any case (0: none).
int StaticNameIndex(std::string_view name) {
  if (name.empty() || name.size() > kLongestStaticName) return 0;
  const std::size_t len = name.size();
  const char first = kLower[static_cast<unsigned char>(name[0])];
  for (uint8_t k = 0; k < kNameBuckets.count[len]; ++k) {
    uint8_t i = kNameBuckets.index[len][k];
    const char* n = kStaticNames[i].data();
    if (n[0] != first) continue;
    std::size_t j = 1;
    while (j < len && kLower[static_cast<unsigned char>(name[j])] == n[j]) ++j;
    if (j == len) return i;
  }
  return 0;
}

constexpr int kAuthorizationIndex = 23;
constexpr int kSetCookieIndex = 55;
static_assert(kStaticNames[kAuthorizationIndex] == "authorization" &&
              kStaticNames[kSetCookieIndex] == "set-cookie");

}  // namespace

uint32_t ReadU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

FrameHeader ParseFrameHeader(const unsigned char* p) {
  FrameHeader h;
  h.length = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
  h.type = static_cast<FrameType>(p[3]);
  h.flags = p[4];
  h.stream = ReadU32(p + 5) & 0x7fffffff;
  return h;
}

void AppendFrameHeader(std::string& out, std::size_t length, FrameType type, uint8_t fl,
                       uint32_t stream) {
  // One append: every answer takes two or three of these.
  stream &= 0x7fffffff;
  const char h[kFrameHeaderLen] = {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8),
      static_cast<char>(length),       static_cast<char>(type),
      static_cast<char>(fl),           static_cast<char>(stream >> 24),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
      static_cast<char>(stream)};
  out.append(h, sizeof h);
}

void AppendSettings(std::string& out, std::initializer_list<std::pair<Setting, uint32_t>> s) {
  AppendFrameHeader(out, s.size() * 6, FrameType::kSettings, 0, 0);
  for (auto [id, v] : s) {
    auto n = static_cast<uint16_t>(id);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    AppendU32(out, v);
  }
}

void AppendSettingsAck(std::string& out) {
  AppendFrameHeader(out, 0, FrameType::kSettings, flags::kAck, 0);
}

void AppendPing(std::string& out, std::string_view opaque8, bool ack) {
  AppendFrameHeader(out, 8, FrameType::kPing, ack ? flags::kAck : 0, 0);
  out.append(opaque8.substr(0, 8));
}

void AppendRstStream(std::string& out, uint32_t stream, ErrorCode code) {
  AppendFrameHeader(out, 4, FrameType::kRstStream, 0, stream);
  AppendU32(out, static_cast<uint32_t>(code));
}

void AppendGoAway(std::string& out, uint32_t last_stream, ErrorCode code) {
  AppendFrameHeader(out, 8, FrameType::kGoAway, 0, 0);
  AppendU32(out, last_stream & 0x7fffffff);
  AppendU32(out, static_cast<uint32_t>(code));
}

void AppendWindowUpdate(std::string& out, uint32_t stream, uint32_t increment) {
  AppendFrameHeader(out, 4, FrameType::kWindowUpdate, 0, stream);
  AppendU32(out, increment & 0x7fffffff);
}

void HeadEncoder::Integer(uint32_t v, int prefix_bits, uint8_t first) {
  uint32_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out_.push_back(static_cast<char>(first | v));
    return;
  }
  out_.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void HeadEncoder::String(std::string_view s) {
  Integer(static_cast<uint32_t>(s.size()), 7, 0);
  out_.append(s);
}

void HeadEncoder::Status(int code) {
  switch (code) {
    case 200: out_.push_back(static_cast<char>(0x80 | 8)); return;
    case 204: out_.push_back(static_cast<char>(0x80 | 9)); return;
    case 206: out_.push_back(static_cast<char>(0x80 | 10)); return;
    case 304: out_.push_back(static_cast<char>(0x80 | 11)); return;
    case 400: out_.push_back(static_cast<char>(0x80 | 12)); return;
    case 404: out_.push_back(static_cast<char>(0x80 | 13)); return;
    case 500: out_.push_back(static_cast<char>(0x80 | 14)); return;
    default: break;
  }
  // Literal without indexing, the name ":status" by index.
  Integer(8, 4, 0x00);
  String(std::to_string(code));
}

void HeadEncoder::Field(std::string_view name, std::string_view value) {
  int idx = StaticNameIndex(name);
  // Credentials are marked never-indexed, so no intermediary compresses them.
  bool sensitive = idx == kSetCookieIndex || idx == kAuthorizationIndex;
  uint8_t first = sensitive ? 0x10 : 0x00;
  if (idx >= 15 && idx - 15 < 128 && value.size() < 127) {
    // The common field, a static name and a short value: its three
    // prefix bytes (name index on a 4-bit prefix, then the value's
    // length) in one append, as Integer and String would write them.
    const char prefix[3] = {static_cast<char>(first | 0x0f), static_cast<char>(idx - 15),
                            static_cast<char>(value.size())};
    out_.append(prefix, sizeof prefix);
    out_.append(value);
    return;
  }
  if (idx > 0) {
    Integer(static_cast<uint32_t>(idx), 4, first);
  } else {
    // A name of our own, as a literal in lower case: short ones are
    // lowered on the stack, a long one in a string.
    char small[64];
    std::string large;
    char* p = small;
    if (name.size() > sizeof small) {
      large.resize(name.size());
      p = large.data();
    }
    for (std::size_t i = 0; i < name.size(); ++i) p[i] = kLower[static_cast<unsigned char>(name[i])];
    out_.push_back(static_cast<char>(first));
    String(std::string_view(p, name.size()));
  }
  String(value);
}

void AppendHeaderBlock(std::string& out, uint32_t stream, std::string_view block,
                       bool end_stream) {
  bool first = true;
  do {
    std::string_view part = block.substr(0, kMaxFrameLen);
    block.remove_prefix(part.size());
    uint8_t fl = block.empty() ? flags::kEndHeaders : 0;
    if (first && end_stream) fl |= flags::kEndStream;
    AppendFrameHeader(out, part.size(), first ? FrameType::kHeaders : FrameType::kContinuation, fl,
                      stream);
    out.append(part);
    first = false;
  } while (!block.empty());
}

}  // namespace qv::platform::http::h2
