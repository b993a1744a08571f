#include "internal/server/web/flash.h"

#include <gtest/gtest.h>

#include "internal/platform/http/cookie.h"
#include "internal/platform/tasks/clock.h"

namespace qv::web {
namespace {

namespace http = ::qv::platform::http;
using namespace std::chrono_literals;

// A buffered writer for the codec's cookies.
class recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override { status = s; }
  Error Write(std::string_view) override { return {}; }
  void Flush() override {}
  int StatusCode() const override { return status; }
  http::Headers h;
  int status = 0;
};

std::string cookieValue(const recorder& w) {
  auto v = w.h.Values("Set-Cookie");
  if (v.empty()) return "";
  std::string s(v.front());
  auto eq = s.find('=');
  return s.substr(eq + 1, s.find(';') - eq - 1);
}

http::Request withCookie(const std::string& name, const std::string& value) {
  http::Request r;
  r.header.Set("Cookie", name + "=" + value);
  return r;
}

class FlashTest : public ::testing::Test {
 protected:
  FakeClock clock;
  flashCodec codec{false, &clock};

  std::vector<ui::Flash> roundTrip(const std::vector<ui::Flash>& in, recorder* set = nullptr) {
    recorder w;
    codec.set(w, in);
    if (set) *set = w;
    std::string v = cookieValue(w);
    if (v.empty()) return {};
    recorder w2;
    return codec.take(w2, withCookie(codec.name(), v));
  }
};

TEST_F(FlashTest, FirstFiveNonEmptyAfterTrimming) {
  std::vector<ui::Flash> in = {{"success", "one"}, {"error", "  "}, {"info", " two "},
                               {"warning", ""},   {"x", "three"},  {"info", "six"},
                               {"info", "seven"}};
  auto out = roundTrip(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Message, "one");
  EXPECT_EQ(out[1].Message, "two");
  EXPECT_EQ(out[2].Kind, "x");
}

TEST_F(FlashTest, MessageAndValueLimits) {
  std::string four00;
  for (int i = 0; i < 400; ++i) four00 += "é";
  auto out = roundTrip({{"info", four00}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Message, four00);
  out = roundTrip({{"info", four00 + "x"}});
  ASSERT_EQ(out.size(), 1u);
  std::string want;
  for (int i = 0; i < 399; ++i) want += "é";
  EXPECT_EQ(out[0].Message, want + "\u2026");

  // Three messages whose value passes 3000 bytes arrive as fewer.
  std::string e399;
  for (int i = 0; i < 399; ++i) e399 += "é";
  recorder w;
  codec.set(w, {{"info", e399}, {"info", e399}, {"info", e399}});
  std::string v = cookieValue(w);
  EXPECT_LE(v.size(), flashCodec::kMaxValue);
  EXPECT_GT(codec.encode(0, {{"info", e399}, {"info", e399}, {"info", e399}}).size(),
            flashCodec::kMaxValue);
  recorder w2;
  auto got = codec.take(w2, withCookie(codec.name(), v));
  EXPECT_EQ(got.size(), 2u);
  // A single flash that alone is too long (every "<" is written \u003c) is not sent.
  recorder w3;
  codec.set(w3, {{"info", std::string(400, '<')}});
  EXPECT_TRUE(w3.h.Values("Set-Cookie").empty());
}

TEST_F(FlashTest, ExpiryForgeryNamesAndAttributes) {
  recorder set;
  codec.set(set, {{"success", "Saved."}});
  std::string line(set.h.Values("Set-Cookie").front());
  EXPECT_EQ(line.rfind("qv_flash=", 0), 0u) << line;
  EXPECT_NE(line.find("Path=/"), std::string::npos);
  EXPECT_NE(line.find("Max-Age=300"), std::string::npos);
  EXPECT_NE(line.find("HttpOnly"), std::string::npos);
  EXPECT_NE(line.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(line.find("Secure"), std::string::npos);
  EXPECT_EQ(line.find("Domain"), std::string::npos);
  std::string v = cookieValue(set);

  // One second past the expiry: nothing, and the cookie is cleared.
  clock.Advance(301s);
  recorder late;
  EXPECT_TRUE(codec.take(late, withCookie("qv_flash", v)).empty());
  std::string clear(late.h.Values("Set-Cookie").front());
  EXPECT_NE(clear.find("Max-Age=0"), std::string::npos) << clear;

  clock.Advance(-301s);
  recorder ok;
  EXPECT_EQ(codec.take(ok, withCookie("qv_flash", v)).size(), 1u);
  // Altered or truncated values.
  for (std::string bad : {v.substr(0, v.size() - 1), "x" + v, v.substr(v.find('.')), std::string("nodot")}) {
    recorder w;
    EXPECT_TRUE(codec.take(w, withCookie("qv_flash", bad)).empty()) << bad;
    EXPECT_FALSE(w.h.Values("Set-Cookie").empty());
  }
  // The name is part of the signed text; a restarted process has another key.
  flashCodec secure(true, &clock);
  EXPECT_EQ(secure.name(), "__Host-qv_flash");
  recorder ws;
  EXPECT_TRUE(secure.take(ws, withCookie("__Host-qv_flash", v)).empty());
  flashCodec restarted(false, &clock);
  recorder wr;
  EXPECT_TRUE(restarted.take(wr, withCookie("qv_flash", v)).empty());
  recorder secure_set;
  secure.set(secure_set, {{"info", "x"}});
  EXPECT_NE(std::string(secure_set.h.Values("Set-Cookie").front()).find("; Secure"),
            std::string::npos);
  // No cookie: nothing written.
  recorder none;
  EXPECT_TRUE(codec.take(none, http::Request{}).empty());
  EXPECT_TRUE(none.h.Values("Set-Cookie").empty());
}

TEST(FlashKeyTest, TheKeyComesFromTheRandomSource) {
  FakeClock clock;
  const Clock* now = &clock;
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  int calls = 0;
  randomFill fixed = [&](std::span<unsigned char> out, std::string&) {
    ++calls;
    EXPECT_EQ(out.size(), key.size());
    std::copy(key.begin(), key.end(), out.begin());
    return true;
  };
  flashCodec drawn(false, now, fixed);
  flashCodec given(false, now, key);
  EXPECT_EQ(calls, 1) << "drawn once at construction";
  EXPECT_EQ(drawn.mac("abc"), given.mac("abc"));
  // The system's source gives each codec a key of its own.
  flashCodec a(false, now), b(false, now);
  EXPECT_NE(a.mac("abc"), b.mac("abc"));
}

TEST(FlashKeyDeathTest, AFailedRandomSourceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  randomFill failing = [](std::span<unsigned char>, std::string& err) {
    err = "entropy pool unavailable";
    return false;
  };
  EXPECT_DEATH(flashCodec(true, nullptr, failing),
               "^web: the secure random source failed while making the flash key: entropy pool "
               "unavailable\n");
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

// Messages longer than a flash holds lose their end at a word boundary, never
// in the middle of a word; messages that fit stay as they are.
TEST(FitFlashMessageTest, CutsAtAWordBoundary) {
  const std::string words = [] {
    std::string s;
    while (s.size() < 420) s += "check ";
    return s;  // "check check ... " past the limit
  }();
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"short", "Add a TXT record.", "Add a TXT record."},
      {"exactly the limit", std::string(400, 'a'), std::string(400, 'a')},
      // 399 code points end inside the 67th "check": back to the blank before it.
      {"words", words, words.substr(0, 6 * 66 - 1) + "\u2026"},
      // A cut that falls right before a blank keeps the word it ends.
      {"cut before a blank", std::string(399, 'b') + " tail and more" + std::string(10, 'c'),
       std::string(399, 'b') + "\u2026"},
      // No blank close enough: the limit itself.
      {"one long word", "short " + std::string(450, 'x'), "short " + std::string(393, 'x') + "\u2026"},
      // Punctuation before the cut goes with the blank.
      {"comma", std::string(380, 'd') + ", then " + std::string(30, 'e'),
       std::string(380, 'd') + ", then\u2026"},
      // Multi-byte text counts code points, not bytes.
      {"code points", std::string(1, ' ') + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\u00e9t\u00e9 ";
         return s;
       }(),
       std::string(1, ' ') + [] {
         std::string s;
         for (int i = 0; i < 98; ++i) s += "\u00e9t\u00e9 ";
         s += "\u00e9t\u00e9";
         return s;
       }() + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitFlashMessage(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::web
