#include "internal/platform/format/base64.h"

#include <gtest/gtest.h>

namespace qv::base64 {
namespace {

TEST(Base64, RawURL) {
  EXPECT_EQ(Encode("", kRawURL), "");
  EXPECT_EQ(Encode("f", kRawURL), "Zg");
  EXPECT_EQ(Encode("fo", kRawURL), "Zm8");
  EXPECT_EQ(Encode("foo", kRawURL), "Zm9v");
  EXPECT_EQ(Encode("\xfb\xff", kRawURL), "-_8");
  EXPECT_EQ(Decode("-_8", kRawURL), std::string("\xfb\xff"));
  EXPECT_EQ(Decode("Zm9v", kRawURL), "foo");
  EXPECT_EQ(Decode("Zm9v=", kRawURL), std::nullopt);
  EXPECT_EQ(Decode("Zm+v", kRawURL), std::nullopt);
  EXPECT_EQ(Decode("Zh", kRawURL), std::nullopt);  // stray bits
  EXPECT_EQ(Decode("Z", kRawURL), std::nullopt);
  EXPECT_EQ(Decode("Zm\n9v", kRawURL), std::nullopt);
  // The lenient reader skips line breaks and ignores stray bits, nothing more.
  constexpr auto kLenient = Strictness::kLenient;
  EXPECT_EQ(Decode("Zm\r\n9v\n", kRawURL, kLenient), "foo");
  EXPECT_EQ(Decode("Zh", kRawURL, kLenient), "f");
  EXPECT_EQ(Decode("Zm9v=", kRawURL, kLenient), std::nullopt);
  EXPECT_EQ(Decode("Zm 9v", kRawURL, kLenient), std::nullopt);
  EXPECT_EQ(Decode("Zm9vZ\n", kRawURL, kLenient), std::nullopt);
}

TEST(Base64, StdPadded) {
  EXPECT_EQ(Encode("", kStd), "");
  EXPECT_EQ(Encode("f", kStd), "Zg==");
  EXPECT_EQ(Encode("fo", kStd), "Zm8=");
  EXPECT_EQ(Encode("foo", kStd), "Zm9v");
  EXPECT_EQ(Encode("\xfb\xff", kStd), "+/8=");
  EXPECT_EQ(DecodeBytes("+/8=", kStd), (std::vector<uint8_t>{0xfb, 0xff}));
  EXPECT_EQ(Decode("Zg==", kStd), "f");
  EXPECT_EQ(Decode("Zm9vYmFy", kStd), "foobar");
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "====", "Z===", "Zg==Zg==", "Zm=v", "-_8=", "Zm9v\n"}) {
    EXPECT_EQ(Decode(bad, kStd), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qv::base64
