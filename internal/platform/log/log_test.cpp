/*
 * Checks the logger's output byte for byte, in text and JSON form, by comparing whole lines. A
 * fake clock gives each record the same time, which is what lets the expected strings be written
 * out in full. Most tests log into a MemorySink and read it back; the last ones go through a
 * stream and a file descriptor, the latter shared by several threads.
 */
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qv::log {
namespace {

using namespace std::chrono_literals;

// 1700000000 s is 2023-11-14T22:13:20Z, so with the 42 ms a record's time reads 22:13:20.042Z.
Time Fixed() { return Time(std::chrono::seconds(1700000000)) + 42ms; }

Options Opts(Format f, Level l = Level::kInfo) {
  // Options holds only a pointer to the clock, so the clock is static and outlives the loggers
  // built from it.
  static const FakeClock fixed(Fixed());
  return Options{.level = l, .format = f, .now = &fixed};
}

TEST(LogTextTest, LineFormatAndQuoting) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, Opts(Format::kText));
  l.With("component", "edge")
      .Info("tunnel opened", {{"empty", ""},
                              {"plain", "abc-1.2_x/y:z"},
                              {"blank", "a b"},
                              {"equals", "a=b"},
                              {"quote", "say \"hi\""},
                              {"newline", "line\nbreak"},
                              {"backslash", "C:\\dir"},
                              {"unicode", "caf\xc3\xa9"},
                              {"nbsp",
                               "a\xc2\xa0"
                               "b"},
                              {"invalid", "\xff"},
                              {"del", "a\x7f"},
                              {"count", 42},
                              {"neg", int64_t{-7}},
                              {"big", uint64_t{18446744073709551615u}},
                              {"ok", true},
                              {"ratio", 0.5},
                              {"wait", 90s},
                              {"short", 250ms},
                              {"err", Error::New("store: not found")},
                              {"nil_err", Error()},
                              {"at", Time(std::chrono::seconds(1700000000)) + 5ms}});
  EXPECT_EQ(
      sink->Contents(),
      "time=2023-11-14T22:13:20.042Z level=INFO msg=\"tunnel opened\" component=edge "
      "empty=\"\" plain=abc-1.2_x/y:z blank=\"a b\" equals=\"a=b\" "
      "quote=\"say \\\"hi\\\"\" newline=\"line\\nbreak\" backslash=C:\\dir "
      "unicode=caf\xc3\xa9 nbsp=\"a\\u00a0b\" invalid=\"\\xff\" del=\"a\\x7f\" count=42 neg=-7 "
      "big=18446744073709551615 ok=true ratio=0.5 wait=1m30s short=250ms "
      "err=\"store: not found\" nil_err=<nil> at=2023-11-14T22:13:20.005Z\n");
}

TEST(LogTextTest, MessageAndKeysQuotedToo) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, Opts(Format::kText));
  // An empty message still prints as msg="", and a key holding a space is quoted like a value.
  l.Warn("", {{"odd key", 1}});
  l.Error("done");
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               "time=2023-11-14T22:13:20.042Z level=WARN msg=\"\" \"odd key\"=1",
                               "time=2023-11-14T22:13:20.042Z level=ERROR msg=done"}));
}

TEST(LogJSONTest, OneObjectPerLine) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, Opts(Format::kJSON));
  l.With({{"component", "tunnel"}})
      .Info("a <b> & \"c\"", {{"n", 3},
                              {"ok", false},
                              {"wait", 1500ms},
                              {"err", Error::New("x")},
                              {"at", Time(std::chrono::seconds(1700000000))},
                              {"ctl", "tab\there\xe2\x80\xa8"}});
  // Unlike the text form, a duration is a plain number of nanoseconds (1500ms gives 1500000000).
  // The "at" attribute has no fraction when it is zero, though the record's own time keeps its
  // milliseconds. U+2028 is escaped, but <, > and & are left alone.
  EXPECT_EQ(sink->Contents(),
            "{\"time\":\"2023-11-14T22:13:20.042Z\",\"level\":\"INFO\",\"msg\":\"a <b> & "
            "\\\"c\\\"\",\"component\":\"tunnel\",\"n\":3,\"ok\":false,\"wait\":1500000000,"
            "\"err\":\"x\",\"at\":\"2023-11-14T22:13:20Z\",\"ctl\":\"tab\\there\\u2028\"}\n");
}

TEST(LogLevelTest, FilterAndNames) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, Opts(Format::kText, Level::kWarn));
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Error("e");
  EXPECT_EQ(sink->Lines().size(), 2u);
  EXPECT_FALSE(l.Enabled(Level::kInfo));
  EXPECT_TRUE(l.Enabled(Level::kError));

  struct Case {
    int n;
    const char* want;
  };
  // A number between two levels counts up from the lower one: 2 is INFO+2. Below the lowest name
  // the difference turns negative, so -5 is DEBUG-1.
  for (auto [n, want] : {Case{-4, "DEBUG"}, Case{0, "INFO"}, Case{4, "WARN"}, Case{8, "ERROR"},
                         Case{2, "INFO+2"}, Case{-5, "DEBUG-1"}, Case{10, "ERROR+2"}})
    EXPECT_EQ(LevelString(static_cast<Level>(n)), want);

  // The minimum is inclusive: a logger at kDebug accepts kDebug itself.
  Logger debug(sink, Opts(Format::kText, Level::kDebug));
  EXPECT_TRUE(debug.Enabled(Level::kDebug));
}

TEST(LogTest, WithDoesNotChangeParentAndDiscardWritesNothing) {
  auto sink = std::make_shared<MemorySink>();
  Logger base(sink, Opts(Format::kText));
  Logger child = base.With("component", "a").With("id", 7);
  // Logged after the child was derived, so an attribute leaking into the parent would show in this
  // line.
  base.Info("base");
  child.Info("child");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "time=2023-11-14T22:13:20.042Z level=INFO msg=base");
  EXPECT_EQ(lines[1], "time=2023-11-14T22:13:20.042Z level=INFO msg=child component=a id=7");

  // A default logger has no sink, yet logging and With must still work on it, and even kError
  // counts as disabled.
  Logger none;
  none.Error("dropped");
  none.With("k", "v").Info("dropped");
  EXPECT_FALSE(none.Enabled(Level::kError));

  std::ostringstream os;
  Logger streamed(StreamSink(os), Opts(Format::kText));
  streamed.Info("to stream");
  EXPECT_EQ(os.str(), "time=2023-11-14T22:13:20.042Z level=INFO msg=\"to stream\"\n");
}

// Many threads writing long lines through one descriptor: every line must
// come out whole.
TEST(LogTest, ConcurrentLinesAreNotTorn) {
  // mkstemp replaces the X's in place, so this must be a writable array; the final name is used
  // again to read and unlink the file.
  char path[] = "/tmp/qv_log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    Logger l(FdSink(fd), Opts(Format::kJSON));
    std::string filler(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // The derived loggers share one sink and so one lock. With puts "thread" ahead of "i", the
        // order the sscanf below relies on.
        Logger lt = l.With("thread", t);
        for (int i = 0; i < 200; ++i) lt.Info("line", {{"i", i}, {"filler", filler}});
      });
    for (auto& th : threads) th.join();
  }
  close(fd);
  std::ifstream in(path);
  std::string line;
  std::set<std::pair<int, int>> seen;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "{\"time\":\"2023-11-14T22:13:20.042Z\",\"level\":\"INFO\",\"msg\":"
                          "\"line\",\"thread\":%d,\"i\":%d,",
                          &t, &i),
              2)
        << line.substr(0, 120);
    // Counts from the start of the filler key: 10 characters up to its opening quote, 3000 x's,
    // then the closing quote and brace, hence the 12.
    EXPECT_EQ(line.size(), 3000 + line.find("\"filler\":\"") + 12) << "torn line";
    seen.insert({t, i});
  }
  unlink(path);
  EXPECT_EQ(count, 1600);
  // 8 threads times 200 records is 1600; distinct pairs rule out one line lost and another written
  // twice.
  EXPECT_EQ(seen.size(), 1600u);
}

}  // namespace
}  // namespace qv::log
