#include "internal/platform/http/spare_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv::platform::http::detail {
namespace {

// Each case runs on a thread of its own, so that the thread's spares start
// empty. A string with memory of its own goes back to the spares; one held
// in place is only emptied; a value that fits in place takes no spare, a
// longer one takes the spare's memory.
TEST(SpareStringsTest, OnlyStringsWithMemoryOfTheirOwnAreKeptAndOnlyLongValuesTakeThem) {
  const std::size_t in_place = InPlaceChars();
  struct SpareStringCase {
    const char* name;
    std::size_t given_capacity;  // 0: nothing given first
    std::size_t value_length;
    bool kept;        // the given string went to the spares
    bool took_spare;  // the value went into the given string's memory
  } cases[] = {
      {"in place, short value", 0, 3, false, false},
      {"held in place is not kept", in_place, 3, false, false},
      {"kept, short value leaves it", 40, in_place, true, false},
      {"kept, long value takes it", 40, in_place + 1, true, true},
      {"kept, longer value takes it and grows", 40, 100, true, true},
      {"too large to keep", 2000, 100, false, false},
  };
  for (const SpareStringCase& c : cases) {
    std::thread([&] {
      const char* given_data = nullptr;
      if (c.given_capacity > 0) {
        std::string g;
        g.reserve(c.given_capacity);
        g.assign("old text");
        given_data = g.data();
        GiveShortString(g);
        EXPECT_TRUE(g.empty()) << c.name;
      }
      EXPECT_EQ(ShortStrings::FreeCount(), c.kept ? 1u : 0u) << c.name;
      std::string s;
      const std::string value(c.value_length, 'v');
      AssignShort(s, value);
      EXPECT_EQ(s, value) << c.name;
      EXPECT_EQ(ShortStrings::FreeCount(), c.kept && !c.took_spare ? 1u : 0u) << c.name;
      if (c.took_spare && c.value_length <= c.given_capacity) {
        EXPECT_EQ(s.data(), given_data) << c.name;
      }
      // Back to the spares once done, unless it holds its text in place.
      GiveShortString(s);
      std::size_t want = (c.kept && !c.took_spare ? 1u : 0u) + (c.value_length > in_place ? 1u : 0u);
      EXPECT_EQ(ShortStrings::FreeCount(), want) << c.name;
    }).join();
  }
}

// Room asked for first, then filled in pieces (a target and its query).
TEST(SpareStringsTest, ReserveShortTakesASpareOnlyWhenMoreRoomIsNeeded) {
  std::thread([] {
    std::string g;
    g.reserve(64);
    const char* given_data = g.data();
    GiveShortString(g);
    std::string s;
    ReserveShort(s, 5);
    EXPECT_EQ(ShortStrings::FreeCount(), 1u);
    ReserveShort(s, 50);
    EXPECT_EQ(ShortStrings::FreeCount(), 0u);
    EXPECT_EQ(s.data(), given_data);
    EXPECT_TRUE(s.empty());
    s.assign("/a/path/of/some/length");
    s.push_back('?');
    s += "and=a&query=too";
    EXPECT_EQ(s, "/a/path/of/some/length?and=a&query=too");
    EXPECT_EQ(s.data(), given_data);
    ReserveShort(s, 10);  // room enough already: the text stays
    EXPECT_EQ(s, "/a/path/of/some/length?and=a&query=too");
  }).join();
}

}  // namespace
}  // namespace qv::platform::http::detail
