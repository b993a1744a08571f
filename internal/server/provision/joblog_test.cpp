#include <gtest/gtest.h>

#include "internal/server/provision/internal.h"

namespace qv::provision {
namespace {

using namespace std::chrono_literals;

struct line {
  std::string source, text;
};

class memSink : public Sink {
 public:
  std::vector<line> lines;
  std::vector<std::string> steps;
  void Log(std::string_view s, std::string_view l) override {
    lines.push_back({std::string(s), std::string(l)});
  }
  void Step(std::string_view s) override { steps.emplace_back(s); }
};

TEST(Sanitize, Table) {
  struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "hello world", "hello world"},
      {"colour codes around a word", "\x1b[1;31mred\x1b[0m", "red"},
      {"OSC title ended by BEL", "\x1b]0;title\x07", ""},
      {"OSC title ended by ESC backslash", "\x1b]0;title\x1b\\after", "after"},
      {"C1 CSI",
       "a\xc2\x9b"
       "31mb",
       "ab"},
      {"right-to-left override",
       "abc\xe2\x80\xae"
       "def",
       "abcdef"},
      {"isolates",
       "a\xe2\x81\xa6"
       "b\xe2\x81\xa9",
       "ab"},
      {"tab kept", "a\tb", "a\tb"},
      {"other controls dropped",
       std::string("a\x01\x7f"
                   "b\r",
                   5),
       "ab"},
      {"invalid byte is one replacement each",
       "a\xff\xfe"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"escape then plain letter",
       "\x1b"
       "ab",
       "ab"},
      {"DCS string", "\x1bPdata\x1b\\x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.name;
  EXPECT_EQ(sanitize(std::string(5000, 'x')).size(), 1000u);
  // Characters, not bytes: 1000 two-byte characters.
  std::string wide;
  for (int i = 0; i < 1500; i++) wide += "\xc3\xa9";
  EXPECT_EQ(sanitize(wide).size(), 2000u);
}

TEST(ShortText, CutsAndJoins) {
  EXPECT_EQ(shortText(" one\ntwo "), "one two");
  std::string s(250, 'a');
  EXPECT_EQ(shortText(s), std::string(200, 'a') + "…");
  EXPECT_EQ(shortText(std::string(200, 'a')), std::string(200, 'a'));
}

TEST(JobLog, RedactsAndDrops) {
  memSink sink;
  redactor red;
  red.secrets = {"pw", "hunter22"};  // every non-empty secret, even a short one
  jobLog log(&sink, &red);
  log.remote("password is hunter22 and pw");
  log.remote("-----BEGIN OPENSSH PRIVATE KEY-----");
  log.remote("the p\x1b[0mrivate key follows");  // only after cleaning
  log.remote("hun\x1b[1mter22 split by colour");
  log.cp("Connecting as {}.", "root");
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0].text, "> password is [redacted] and [redacted]");
  EXPECT_EQ(sink.lines[0].source, "remote");
  EXPECT_EQ(sink.lines[1].text, "> [redacted] split by colour");
  EXPECT_EQ(sink.lines[2].source, "cp");
  EXPECT_EQ(sink.lines[2].text, "Connecting as root.");
  log.wipe();
  EXPECT_TRUE(red.secrets.empty());
}

TEST(JobLog, BannerEmptyLineShown) {
  memSink sink;
  redactor red;
  jobLog log(&sink, &red);
  log.remoteText("Welcome\n\nbye\r\n");
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[1].text, "> ");
}

TEST(JobLog, Limits) {
  memSink sink;
  redactor red;
  jobLog log(&sink, &red);
  for (int i = 0; i < 10000; i++) log.remote("line " + std::to_string(i));
  ASSERT_EQ(sink.lines.size(), 4901u);
  EXPECT_EQ(sink.lines[4899].text, "> line 4899");
  EXPECT_EQ(sink.lines[4900].text, "… log truncated");
  EXPECT_EQ(sink.lines[4900].source, "cp");
  for (int i = 0; i < 200; i++) log.cp("remark {}", i);
  EXPECT_EQ(sink.lines.size(), 5000u);
  EXPECT_EQ(sink.lines.back().text, "remark 98");
}

TEST(JobLog, ByteLimit) {
  memSink sink;
  redactor red;
  jobLog log(&sink, &red);
  std::string big(1000, 'y');
  int64_t bytes = 0;
  for (int i = 0; i < 3000; i++) log.remote(big);
  for (const auto& l : sink.lines) bytes += static_cast<int64_t>(l.text.size());
  EXPECT_LE(bytes, kRemoteCutBytes + 64);
  EXPECT_EQ(sink.lines.back().text, "… log truncated");
}

std::vector<std::string> split(std::initializer_list<std::string> chunks) {
  std::vector<std::string> out;
  lineReader r([&](std::string_view l) { out.emplace_back(l); });
  for (const auto& c : chunks) r.feed(c);
  r.finish();
  return out;
}

TEST(LineReader, Table) {
  EXPECT_EQ(split({"a\nb\r\n\n\r\nc"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split({"ab", "c\nd", "e"}), (std::vector<std::string>{"abc", "de"}));
  auto long_line = split({std::string(6000, 'x') + "\nnext\n"});
  ASSERT_EQ(long_line.size(), 2u);
  EXPECT_EQ(long_line[0], std::string(4096, 'x'));
  EXPECT_EQ(long_line[1], "next");
  auto chunked = split({std::string(3000, 'x'), std::string(3000, 'x'), "\nnext"});
  ASSERT_EQ(chunked.size(), 2u);
  EXPECT_EQ(chunked[0].size(), 4096u);
  EXPECT_EQ(chunked[1], "next");
  auto exact = split({std::string(4096, 'z'), "\n", "after\n"});
  EXPECT_EQ(exact, (std::vector<std::string>{std::string(4096, 'z'), "after"}));
}

TEST(Texts, DurationAndSize) {
  EXPECT_EQ(durationText(600s), "10 minutes");
  EXPECT_EQ(durationText(60s), "1 minute");
  EXPECT_EQ(durationText(90s), "90 seconds");
  EXPECT_EQ(durationText(120s), "2 minutes");
  EXPECT_EQ(durationText(1500ms), "1 seconds");
  EXPECT_EQ(durationText(500ms), "500ms");
  EXPECT_EQ(sizeText(1023), "1023 bytes");
  EXPECT_EQ(sizeText(1024), "1.0 KiB");
  EXPECT_EQ(sizeText(1536), "1.5 KiB");
  EXPECT_EQ(sizeText(1048576), "1.0 MiB");
  EXPECT_EQ(sizeText(31457280), "30.0 MiB");
}

TEST(Message, Table) {
  EXPECT_EQ(Message({}), "");
  EXPECT_EQ(Message(Fail("Invalid SSH port.")), "Invalid SSH port.");
  EXPECT_EQ(Message(Wrap(Fail("Invalid SSH port."), "outer")), "Invalid SSH port.");
  EXPECT_EQ(Message(ErrRunnerClosed), "Interrupted by a control server shutdown; run Reinstall.");
  EXPECT_EQ(Message(ErrCanceled), "Interrupted by a control server shutdown; run Reinstall.");
  EXPECT_EQ(Message(Wrap(ErrDeadlineExceeded, "x")), "The installation did not finish in time.");
  EXPECT_EQ(Message(ErrTooManyInstalls),
            "Too many installations are waiting; try again in a few minutes.");
  EXPECT_EQ(Message(qv::Error::New("boom")), "The installation failed.");
}

}  // namespace
}  // namespace qv::provision
