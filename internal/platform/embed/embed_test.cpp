/*
 * Checks lookup, listing, walking, globbing and pattern matching of embedded trees. TestFS is the
 * tree that most tests read, and the expected lists spell out its whole contents, so adding a file
 * to it changes several of them. TestFSAll serves only to show names that begin with a dot or an
 * underscore. The tests reach both trees by const reference and share no other state, so they can
 * run in any order.
 */
#include "internal/platform/embed/embed.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::embed::testing {
const FS& TestFS();
const FS& TestFSAll();
}  // namespace qv::embed::testing

namespace qv::embed {
namespace {

using ::qv::embed::testing::TestFS;
using ::qv::embed::testing::TestFSAll;

TEST(EmbedTest, ReadsBytesExactly) {
  const FS& fs = TestFS();
  EXPECT_EQ(*fs.ReadFile("a.txt"), "alpha\n");
  // The length 5 is given because the first byte is zero: built from the literal alone, the view
  // would be empty.
  EXPECT_EQ(*fs.ReadFile("b/d.bin"), std::string_view("\x00\x01\xff\x22\x5c", 5));
  EXPECT_EQ(*fs.ReadFile("b/empty.txt"), "");
  EXPECT_EQ(*fs.ReadFile("b/e/f.html"), "<p>f</p>\n");

  auto missing = fs.ReadFile("nope.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open nope.txt: file does not exist");
  // A folder has no bytes to read, and a path with a leading "./" or "/" is refused rather than
  // cleaned up to a.txt.
  EXPECT_FALSE(fs.ReadFile("b").ok());
  EXPECT_FALSE(fs.ReadFile("./a.txt").ok());
  EXPECT_FALSE(fs.ReadFile("/a.txt").ok());
}

TEST(EmbedTest, HiddenAndUnderscoreNamesOnlyWithAll) {
  EXPECT_FALSE(TestFS().Exists("_skip.txt"));
  EXPECT_FALSE(TestFS().Exists(".hidden/x.txt"));
  EXPECT_EQ(*TestFSAll().ReadFile("_skip.txt"), "under");
  EXPECT_EQ(*TestFSAll().ReadFile(".hidden/x.txt"), "dot");
}

TEST(EmbedTest, StatAndReadDir) {
  const FS& fs = TestFS();
  auto st = fs.Stat("b/c.txt");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "c.txt");
  EXPECT_EQ(st->size, 3u);
  EXPECT_FALSE(st->is_dir);
  EXPECT_TRUE(fs.Stat("b/e")->is_dir);
  EXPECT_TRUE(fs.Stat(".")->is_dir);
  EXPECT_TRUE(Is(fs.Stat("zz").error(), ErrNotExist));

  auto root = fs.ReadDir(".");
  ASSERT_TRUE(root.ok());
  std::vector<std::string> names;
  // The slash marks folders for this test only. ReadDir sorts by the bare name, so "b" precedes
  // "b.txt"; sorted with the slash they would swap, as "." is below "/".
  for (const auto& e : *root) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b/", "b.txt"}));
  auto b = fs.ReadDir("b");
  ASSERT_TRUE(b.ok());
  names.clear();
  for (const auto& e : *b) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "d.bin", "e", "empty.txt"}));
  EXPECT_FALSE(fs.ReadDir("a.txt").ok());
}

TEST(EmbedTest, WalkInLexicalOrderWithSkipDir) {
  const FS& fs = TestFS();
  std::vector<std::string> seen;
  ASSERT_EQ(fs.WalkDir(".",
                       [&](std::string_view p, const FileInfo&) {
                         seen.emplace_back(p);
                         return Error();
                       }),
            Error());
  // The order goes by path element, not by whole string: the contents of b come before b.txt,
  // although "b.txt" sorts below "b/c.txt" byte for byte.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a.txt", "b", "b/c.txt", "b/d.bin", "b/e",
                                            "b/e/f.html", "b/empty.txt", "b.txt"}));
  seen.clear();
  EXPECT_FALSE(fs.WalkDir("b", [&](std::string_view p, const FileInfo& fi) {
    seen.emplace_back(p);
    return fi.is_dir && p == "b/e" ? SkipDir : Error();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b/c.txt", "b/d.bin", "b/e", "b/empty.txt"}));
  Error stop = Error::New("stop");
  // Errors compare by identity, so this passes only if the callback's error comes back unwrapped.
  EXPECT_EQ(fs.WalkDir(".", [&](std::string_view, const FileInfo&) { return stop; }), stop);
  EXPECT_EQ(*fs.Files(), (std::vector<std::string>{"a.txt", "b/c.txt", "b/d.bin", "b/e/f.html",
                                                  "b/empty.txt", "b.txt"}));
}

// A tree that cannot be walked reports why, instead of looking like a tree
// without files.
TEST(EmbedTest, FilesReportsTheWalksError) {
  const FS rootless;
  auto files = rootless.Files();
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(Is(files.error(), ErrNotExist)) << files.error();
  EXPECT_EQ(files.error().Message(), "stat .: file does not exist");
  EXPECT_THROW(BuiltinFiles(rootless), std::logic_error);
  // Six files; the root and the folders b and b/e are not counted.
  EXPECT_EQ(BuiltinFiles(TestFS()).size(), 6u);
}

TEST(EmbedTest, GlobAndSub) {
  const FS& fs = TestFS();
  using V = std::vector<std::string>;
  EXPECT_EQ(*fs.Glob("*.txt"), (V{"a.txt", "b.txt"}));
  // A star stops at a slash, so b/e is listed but b/e/f.html is not.
  EXPECT_EQ(*fs.Glob("b/*"), (V{"b/c.txt", "b/d.bin", "b/e", "b/empty.txt"}));
  EXPECT_EQ(*fs.Glob("*/*.txt"), (V{"b/c.txt", "b/empty.txt"}));
  EXPECT_EQ(*fs.Glob("b/?/*.html"), (V{"b/e/f.html"}));
  EXPECT_EQ(*fs.Glob("b/[cd].*"), (V{"b/c.txt", "b/d.bin"}));
  EXPECT_EQ(*fs.Glob("b/[^c-d]*"), (V{"b/e", "b/empty.txt"}));
  EXPECT_EQ(*fs.Glob("a.txt"), (V{"a.txt"}));
  // A pattern without matches gives an empty list, while a malformed one is an error.
  EXPECT_EQ(*fs.Glob("zz/*"), V{});
  EXPECT_TRUE(Is(fs.Glob("b/[").error(), ErrBadPattern));

  auto sub = fs.Sub("b");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(*sub->ReadFile("e/f.html"), "<p>f</p>\n");
  EXPECT_EQ(*sub->Files(), (V{"c.txt", "d.bin", "e/f.html", "empty.txt"}));
  EXPECT_FALSE(fs.Sub("a.txt").ok());
}

TEST(EmbedMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    // Set when the pattern is malformed; match is then not looked at.
    bool bad;
  };
  const Case cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a???b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"a[^a][^a][^a]b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"[a-\xce\xb6]*", "\xce\xb1", true, false},
      {"*[a-\xce\xb6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r.ok()) << c.pattern << " " << c.name;
      EXPECT_TRUE(Is(r.error(), ErrBadPattern));
    } else {
      // The dereference below needs a value, so a wrong kind of result ends the test, while a
      // wrong answer lets the remaining rows run.
      ASSERT_TRUE(r.ok()) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::embed
