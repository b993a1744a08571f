#include "cmd/quorvane-server/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/version/version.h"

namespace qv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Exec(std::vector<std::string> args, std::string stdin_text = "") {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  int st = execute(Context::Background(), args, in, out, err);
  return {st, out.str(), err.str()};
}

TEST(CommandLineTest, VersionAndHelp) {
  Outcome v = Exec({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, StartsWith("quorvane-server " + std::string(version::Version) + " ("));
  EXPECT_EQ(v.err, "");
  Outcome flag = Exec({"--version"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, v.out);

  Outcome root = Exec({});
  EXPECT_EQ(root.status, 0);
  EXPECT_THAT(root.out, HasSubstr("Quorvane Tunnels server (control server or edge node)"));
  EXPECT_EQ(root.err, "");
  Outcome node = Exec({"node"});
  EXPECT_EQ(node.status, 0);
  EXPECT_THAT(node.out, HasSubstr("keygen"));
  Outcome help = Exec({"help", "set-plan"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--force"));
  Outcome h = Exec({"migrate", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, HasSubstr("migrate"));
}

TEST(CommandLineTest, ParserRefusalsMakeOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
    bool usage_hint;
    std::string hint_path;
  } cases[] = {
      {{"run", "extra"}, "quorvane-server: ", false, ""},
      {{"frobnicate"}, "quorvane-server: ", false, ""},
      {{"set-plan", "--email", "a@example.com"}, "quorvane-server: ", false, ""},
      {{"migrate", "--bogus"}, "quorvane-server: ", true, "quorvane-server migrate"},
      {{"set-plan", "--email"}, "quorvane-server: ", true, "quorvane-server set-plan"},
  };
  for (const auto& c : cases) {
    Outcome r = Exec(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    if (c.usage_hint) {
      EXPECT_THAT(r.err, HasSubstr("\nRun '" + c.hint_path + " --help' for usage.\n")) << r.err;
    } else {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("--help' for usage"))) << r.err;
    }
    // One error line (the usage hint is its second line).
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.usage_hint ? 2 : 1) << r.err;
  }
}

TEST(CommandLineTest, ExitErrorStatus) {
  Error base = Error::New("node: removed");
  EXPECT_EQ(WithExitCode(78, base).Message(), "node: removed");
  EXPECT_TRUE(Is(WithExitCode(78, base), base));
}

TEST(CommandLineTest, PublicURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:pw@hooks.example.com/in?token=1#frag",
       "https://hooks.example.com/in (credentials and query hidden)"},
      {"https://hooks.example.com/in#frag", "https://hooks.example.com/in"},
      {"https://hooks.example.com/in?", "https://hooks.example.com/in (credentials and query hidden)"},
      {"not a url", "(invalid URL)"},
      {"/relative/path", "(invalid URL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(publicURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::cmd
