// The header frame a dial writes: the same bytes as the protocol's encoder
// for every kind of field (agents parse it), and the same refusal when it
// is too large.
#include <gtest/gtest.h>

#include <string>

#include "internal/proto/codec.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {
namespace {

TEST(StreamHeaderFrameTest, MatchesTheProtocolEncoderByteForByte) {
  struct Case {
    const char* name;
    std::string id, proto, remote;
    bool round_trips = true;  // invalid UTF-8 comes back replaced
  };
  const Case cases[] = {
      {"typical http", "tun_2b7f9c1e4d6a8b0c3e5f7a9d", "http", "203.0.113.7:51234"},
      {"ipv6 tcp", "t1", "tcp", "[2001:db8::1]:443"},
      {"empty fields", "", "", ""},
      {"escapes", "a\"b\\c\n\r\t\x01\x1f", "<http>&", "\x7f"},
      {"non-ascii and line separators", "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9", "tcp", "x"},
      {"invalid utf-8", "\xff\xfe", "\xc3", "ok", false},
      {"at the size limit", std::string(proto::MaxStreamHeader - 48, 'x'), "http", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = proto::EncodeStreamHeader(c.id, c.proto, c.remote);
    auto got = streamHeaderFrame(c.id, c.proto, c.remote);
    ASSERT_TRUE(want.ok()) << want.error().Message();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *want);
    auto decoded = proto::DecodeStreamHeader(got->substr(proto::FrameHeaderSize));
    ASSERT_TRUE(decoded.ok());
    if (c.round_trips) {
      EXPECT_EQ(decoded->TunnelID, c.id);
      EXPECT_EQ(decoded->Proto, c.proto);
      EXPECT_EQ(decoded->RemoteAddr, c.remote);
    }
  }
}

// The frame made in the dial's own buffer from the tunnel's shared head:
// the encoder's bytes whenever it is made there (an address that needs no
// escape, a frame that fits), and nothing written otherwise.
TEST(StreamHeaderFrameTest, InPlaceFrameIsTheEncodersOrNone) {
  struct Case {
    const char* name;
    std::string id, proto, remote;
    bool in_place;
  };
  // 44 bytes of JSON around the fields, and the one byte of proto "h".
  const std::string fits(kInlineStreamHeader - proto::FrameHeaderSize - 44 - 1, 'x');
  const Case cases[] = {
      {"typical http", "tun_2b7f9c1e4d6a8b0c3e5f7a9d", "http", "203.0.113.7:51234", true},
      {"ipv6 tcp", "t1", "tcp", "[2001:db8::1]:443", true},
      {"empty fields", "", "", "", true},
      {"delete and tilde", "~", "tcp", "\x7f", true},
      {"escapes in the shared head", "a\"b\\c\n<&>", "\xc3\xa9\xe2\x80\xa8", "x", true},
      {"exactly fills the buffer", fits, "h", "", true},
      {"one byte beyond the buffer", fits + "x", "h", "", false},
      {"quote", "a", "tcp", "a\"b", false},
      {"backslash", "a", "tcp", "a\\b", false},
      {"control byte", "a", "tcp", "x\n", false},
      {"less-than", "a", "tcp", "<", false},
      {"ampersand", "a", "tcp", "x&y", false},
      {"non-ascii", "a", "tcp", "\xc3\xa9", false},
      {"line separator", "a", "tcp", "\xe2\x80\xa8", false},
      // The same inside a run of eight bytes, which is tested as one word.
      {"quote in a word", "a", "tcp", "abcdef\"hijklmnop", false},
      {"backslash in a word", "a", "tcp", "1.2.3.4\\:5678", false},
      {"control byte in a word", "a", "tcp", "abc\x1f""defghij", false},
      {"less-than in a word", "a", "tcp", "12345<78", false},
      {"greater-than in a word", "a", "tcp", "1234567>", false},
      {"ampersand in a word", "a", "tcp", "ab&cdefghi", false},
      {"high byte in a word", "a", "tcp", "abcdefg\x80", false},
      {"space and tilde words", "a", "tcp", "a b c d ~~~~~~~~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = proto::EncodeStreamHeader(c.id, c.proto, c.remote);
    ASSERT_TRUE(want.ok()) << want.error().Message();
    std::string buf(kInlineStreamHeader, '\0');
    std::size_t n =
        streamHeaderInto(buf.data(), buf.size(), streamHeaderHead(c.id, c.proto), c.remote);
    if (!c.in_place) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(buf, std::string(kInlineStreamHeader, '\0'));
      continue;
    }
    ASSERT_EQ(n, want->size());
    EXPECT_EQ(buf.substr(0, n), *want);
  }
}

TEST(StreamHeaderFrameTest, TooLargeIsRefusedLikeTheEncoder) {
  std::string id(proto::MaxStreamHeader, 'x');
  auto got = streamHeaderFrame(id, "http", "1.2.3.4:5");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), proto::ErrStreamHeaderTooLarge));
  EXPECT_EQ(got.error().Message(),
            proto::EncodeStreamHeader(id, "http", "1.2.3.4:5").error().Message());
}

}  // namespace
}  // namespace qv::tunnel
