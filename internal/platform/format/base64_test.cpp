/*
 * Runs a table of byte strings through Encode and Decode in both encodings, then checks texts that
 * strict decoding refuses and the few of them that lenient decoding takes.
 */
#include "internal/platform/format/base64.h"

#include <gtest/gtest.h>

namespace qv::base64 {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  struct Row {
    std::string_view bytes, raw_url, std;
  };
  // The rows leave 0, 1 or 2 spare bytes, and fb ff yields the values 62 and 63, where the
  // alphabets differ.
  const Row rows[] = {{"", "", ""},
                      {"f", "Zg", "Zg=="},
                      {"fo", "Zm8", "Zm8="},
                      {"foo", "Zm9v", "Zm9v"},
                      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                      {"\xfb\xff", "-_8", "+/8="}};
  for (const Row& r : rows) {
    EXPECT_EQ(Encode(r.bytes, kRawURL), r.raw_url) << r.bytes;
    EXPECT_EQ(Encode(r.bytes, kStd), r.std) << r.bytes;
    EXPECT_EQ(Decode(r.raw_url, kRawURL), r.bytes) << r.raw_url;
    EXPECT_EQ(Decode(r.std, kStd), r.bytes) << r.std;
  }
  EXPECT_EQ(DecodeBytes("+/8=", kStd), (std::vector<uint8_t>{0xfb, 0xff}));
}

TEST(Base64, RefusesWhatTheEncodingDoesNotAllow) {
  // "Zh" fails because h is 33, binary 100001, and its low four bits belong to no byte.
  for (const char* bad : {"Zm9v=", "Zm+v", "Zh", "Z", "Zm\n9v"}) {
    EXPECT_EQ(Decode(bad, kRawURL), std::nullopt) << bad;
  }
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "====", "Z===", "Zg==Zg==", "Zm=v", "-_8=", "Zm9v\n"}) {
    EXPECT_EQ(Decode(bad, kStd), std::nullopt) << bad;
  }
  // The lenient reader skips line breaks and ignores stray bits, nothing more.
  constexpr auto kLenient = Strictness::kLenient;
  EXPECT_EQ(Decode("Zm\r\n9v\n", kRawURL, kLenient), "foo");
  EXPECT_EQ(Decode("Zh", kRawURL, kLenient), "f");
  // Without its line break "Zm9vZ" has five characters, and the fifth alone cannot make a byte.
  for (const char* bad : {"Zm9v=", "Zm 9v", "Zm9vZ\n"}) {
    EXPECT_EQ(Decode(bad, kRawURL, kLenient), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qv::base64
