/*
 * Checks address parsing and formatting, the header and body encodings, and the loopback test by
 * comparing results with literal values. Nothing here opens a connection, so Send is not
 * exercised.
 */
#include <gtest/gtest.h>

#include "internal/platform/smtp/smtp.h"

namespace qv::platform::smtp {
namespace {

TEST(SMTPAddressTest, ParsesBareAndNamedAddresses) {
  struct Case {
    std::string in;
    bool ok;
    std::string name, address;
  };
  // Quotes around a local part survive only where needed: "john" loses them, "john doe" keeps
  // them. Rows with ok false leave name and address empty, as they are not compared.
  const Case cases[] = {
      {"user@example.com", true, "", "user@example.com"},
      {"  user@example.com ", true, "", "user@example.com"},
      {"Quorvane <noreply@example.com>", true, "Quorvane", "noreply@example.com"},
      {"\"Quorvane, Tunnels\" <noreply@example.com>", true, "Quorvane, Tunnels",
       "noreply@example.com"},
      {"<a@b.example>", true, "", "a@b.example"},
      {"a(comment)@example.com", true, "", "a@example.com"},
      {"\"john\"@example.com", true, "", "john@example.com"},
      {"\"john doe\"@example.com", true, "", "\"john doe\"@example.com"},
      {"user@[192.0.2.1]", true, "", "user@[192.0.2.1]"},
      {"j\xc3\xb6rg@example.com", true, "", "j\xc3\xb6rg@example.com"},
      {"", false, "", ""},
      {"user", false, "", ""},
      {"user@", false, "", ""},
      {"a..b@example.com", false, "", ""},
      {".a@example.com", false, "", ""},
      {"a@b@example.com", false, "", ""},
      {"a@example.com, b@example.com", false, "", ""},
      {"Name <a@example.com", false, "", ""},
      {"a@example.com (unclosed", false, "", ""},
      {"bad\xff@example.com", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.in);
    // ASSERT, not EXPECT: a mismatch must end the test before got is dereferenced without a value.
    ASSERT_EQ(got.ok(), c.ok) << c.in << ": " << (got.ok() ? "" : got.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(got->name, c.name) << c.in;
    EXPECT_EQ(got->address, c.address) << c.in;
  }
}

TEST(SMTPAddressTest, FormatsNamesQuotedOrEncoded) {
  EXPECT_EQ(FormatAddress({"", "a@example.com"}), "<a@example.com>");
  EXPECT_EQ(FormatAddress({"Quorvane Tunnels", "a@example.com"}),
            "\"Quorvane Tunnels\" <a@example.com>");
  // Quotes inside the name come back escaped with a backslash.
  EXPECT_EQ(FormatAddress({"Say \"hi\"", "a@example.com"}), "\"Say \\\"hi\\\"\" <a@example.com>");
  EXPECT_EQ(FormatAddress({"J\xc3\xb6rg", "a@example.com"}), "=?utf-8?q?J=C3=B6rg?= <a@example.com>");
  // The comma makes the difference: the same name without it takes the "q" form above, with it the
  // "b" form.
  EXPECT_EQ(FormatAddress({"J\xc3\xb6rg, Inc.", "a@example.com"}),
            "=?utf-8?b?SsO2cmcsIEluYy4=?= <a@example.com>");
}

TEST(SMTPEncodingTest, EncodedWordsStayWithinSeventyFiveCharacters) {
  EXPECT_FALSE(NeedsEncoding("Reset your password\twith a tab"));
  EXPECT_TRUE(NeedsEncoding("Caf\xc3\xa9"));
  // A line break counts as needing encoding, although the tab above does not.
  EXPECT_TRUE(NeedsEncoding("line\nbreak"));
  // The space turns into "_", so a literal "_" has to be escaped, as do "?" and "=".
  EXPECT_EQ(QEncode("Caf\xc3\xa9 ouvert_?="), "=?utf-8?q?Caf=C3=A9_ouvert=5F=3F=3D?=");
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "\xc3\xa9";  // 40 runes of 6 encoded bytes each
  std::string enc = QEncode(long_text);
  std::size_t start = 0;
  int words = 0;
  // Splitting at spaces is sound because a space within the text would have been written as "_".
  while (start < enc.size()) {
    auto sp = enc.find(' ', start);
    std::string word = enc.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    // A rune is never split across words.
    EXPECT_EQ((word.size() - 12) % 6, 0u) << word;
    ++words;
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  // Each word has room for 63 characters, thus 10 runes of 6; 40 runes fill four words of 72
  // characters.
  EXPECT_EQ(words, 4);
}

TEST(SMTPEncodingTest, QuotedPrintableLinesAndSoftBreaks) {
  // Bare LF line ends come out as CR LF, and the blank line stays.
  EXPECT_EQ(QuotedPrintable("Hi,\n\nbye\n"), "Hi,\r\n\r\nbye\r\n");
  // A blank is escaped both before a line end and at the very end of the text.
  EXPECT_EQ(QuotedPrintable("a=b \nx\t"), "a=3Db=20\r\nx=09");
  EXPECT_EQ(QuotedPrintable("caf\xc3\xa9"), "caf=C3=A9");
  std::string line(200, 'x');
  std::string enc = QuotedPrintable(line);
  // 200 splits into 75 + 75 + 50; each "=" brings a full line to 76.
  EXPECT_EQ(enc, std::string(75, 'x') + "=\r\n" + std::string(75, 'x') + "=\r\n" +
                     std::string(50, 'x'));
  // An escape is never cut by a soft break.
  std::string eq = std::string(74, 'x') + "=";
  // After 74 characters only one column is left before the soft break, too few for "=3D".
  EXPECT_EQ(QuotedPrintable(eq), std::string(74, 'x') + "=\r\n=3D");
}

TEST(SMTPSessionTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.5.6.7", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // Near misses: a first number other than 127, three or five parts, a trailing dot, and a stray
  // letter, which alone spoils the last entry.
  for (const char* h : {"mail.example.com", "128.0.0.1", "127.0.0", "127.0.0.1.5", "localhost.",
                        "::2", "0127.0.0.1x"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace qv::platform::smtp
