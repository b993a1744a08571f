/*
 * Runs the server's command line inside the test process and compares exit status, standard output
 * and standard error, often word for word. Exec hands argument words and input text to execute and
 * collects the result; helpers such as publicURL, runBounded and dataDirOwnerProblem are also
 * called directly. MaintenanceTest gives commands a fresh directory with a configuration file, and
 * its tests alternate between commands and direct access to the store, keys or directory lock, so
 * that state left by one step is the input of the next. The working directory and environment
 * variables belong to the whole process, so these tests cannot share it with others running at the
 * same time.
 */
#include "cmd/quorvane-server/commands.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/server/app/lock.h"
#include "internal/server/app/sockets_test.h"
#include "internal/server/auth/auth.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"

#include "internal/version/version.h"

namespace qv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one command left behind. The two streams are kept apart because tests check that results go
// to standard output while warnings and errors go to standard error.
struct Outcome {
  int status;
  std::string out, err;
};

// Blocks until the command returns, under a background context that nothing here cancels. A
// command that keeps serving therefore cannot be tested through it; the listener test calls
// execute on a second thread instead.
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
  // The flag form must give exactly the text of the subcommand, so scripts may use either.
  Outcome flag = Exec({"--version"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, v.out);

  // An empty command line is a request for help, not an error: status 0, text on standard output.
  // The command group `node` behaves the same when no subcommand follows.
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
      // The leading line break pins the hint to the start of its own line, after the error, and
      // the path must name the subcommand and not just the program.
      EXPECT_THAT(r.err, HasSubstr("\nRun '" + c.hint_path + " --help' for usage.\n")) << r.err;
    } else {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("--help' for usage"))) << r.err;
    }
    // One error line (the usage hint is its second line).
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.usage_hint ? 2 : 1) << r.err;
  }
}

// Wrapping an error with a status must change neither its text nor its identity, since callers
// still compare the cause with Is.
TEST(CommandLineTest, ExitErrorStatus) {
  Error base = Error::New("node: removed");
  EXPECT_EQ(WithExitCode(78, base).Message(), "node: removed");
  EXPECT_TRUE(Is(WithExitCode(78, base), base));
}

// The suffix tells the reader that something was held back. User information or a query brings it,
// and a bare `?` with nothing after it counts as a query; a fragment alone is dropped without a
// word. Text without a scheme and host, such as `/relative/path`, is replaced as a whole and not
// echoed.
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


// Sets its flag when runBounded's worker thread lets go of its
// thread-local state, slowly on purpose: a caller that returned before the
// worker's thread had ended would find the flag still clear.
std::atomic<bool> bounded_worker_gone{false};
// A flag of its own for the second run, so the first worker's end cannot be mistaken for the
// stalled worker's. Both flags have static storage because a worker that was left running may
// outlive the call that started it.
std::atomic<bool> stalled_worker_gone{false};
struct BoundedWorkerState {
  std::atomic<bool>* flag = nullptr;
  // Runs at thread exit, after the worker's function has already returned. The 300 ms delay widens
  // the gap between those two moments, so waiting only for the function's result would be caught.
  ~BoundedWorkerState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (flag) *flag = true;
  }
};

// The worker's thread has ended, its thread-local state let go, when
// runBounded returns its result: a worker left running past that would do
// so while the process exits. A worker past its limit leaves the answer
// empty, at the limit and its overrun.
TEST(RunBoundedTest, ReturnsOnceTheWorkerHasEndedAndNothingPastTheLimit) {
  auto r = runBounded(
      [](const Context& c) -> Error {
        // Built when the worker thread first reaches this line and destroyed when that thread
        // ends. The flag has to be set from inside the function, because another thread would get
        // its own separate instance.
        thread_local BoundedWorkerState state;
        state.flag = &bounded_worker_gone;
        // The two messages tell a context that was already done at the start from the normal path;
        // with a limit of 10 seconds only the second is expected.
        return c.Done() ? Error::New("context ended early") : Error::New("shutdown step failed");
      },
      std::chrono::seconds(10), std::chrono::seconds(1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Message(), "shutdown step failed");
  EXPECT_TRUE(bounded_worker_gone);

  // The worker captures the shared future by value, so it holds no reference to this test's stack
  // while it runs on after runBounded has given up on it.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = released->get_future().share();
  auto start = std::chrono::steady_clock::now();
  auto stalled = runBounded(
      [go](const Context& c) -> Error {
        thread_local BoundedWorkerState state;
        state.flag = &stalled_worker_gone;
        // Ignores its context, as a stuck component does, until the test
        // lets it go.
        go.wait();
        return {};
      },
      std::chrono::milliseconds(200), std::chrono::milliseconds(100));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(stalled.has_value());
  // The limit of 200 ms plus the overrun of 100 ms gives the lower bound of 300 ms. The upper
  // bound is generous for slow machines, yet still shows that the call did not wait for the
  // blocked worker. These checks are non-fatal, so the release below is reached even when one
  // fails.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The abandoned worker ends before the test does.
  released->set_value();
  // Waits at most 100 times 50 ms, about 5 seconds, for a worker that needs some 300 ms in its
  // destructor once released.
  for (int i = 0; i < 100 && !stalled_worker_gone; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stalled_worker_gone);
}

namespace fs = std::filesystem;

// A temporary directory with one configuration file; the commands run in it.
class MaintenanceTest : public ::testing::Test {
 protected:
  // Clears what an earlier run left, since TearDown only restores the working directory and does
  // not delete files. Entering the directory matters for commands run without --config, which look
  // for server.yml in the working directory.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a command reads it. An existing file of that name is replaced.
  void Write(const std::string& name, const std::string& yaml) {
    std::ofstream(dir_ / name) << yaml;
  }
  // A control configuration on a data directory of its own plus `extra`.
  std::string Config(const std::string& extra = "") {
    // `extra` is appended after complete top-level lines, so it must itself start at top level and
    // end its last line. A second call overwrites the same server.yml, and a path returned earlier
    // then names the new content.
    Write("server.yml", "base_domain: example.com\ndata_dir: " + (dir_ / "data").string() + "\n" + extra);
    return (dir_ / "server.yml").string();
  }
  // Opens the same database file the commands use, given the data_dir that Config writes. Callers
  // close the store before running the next command.
  std::shared_ptr<store::Store> OpenStore() {
    auto st = store::Open((dir_ / "data" / "quorvane.db").string());
    EXPECT_TRUE(st.ok()) << st.error();
    return *st;
  }
  // Inserts the account straight into the store, bypassing the commands and their checks. The
  // database must already have its default plan, hence the `migrate` run before each use. The
  // stored hash is only a filler: no test signs in as this user.
  void AddUser(const std::string& email) {
    auto st = OpenStore();
    store::User u;
    u.Email = email;
    u.PasswordHash = "x";
    u.Status = "active";
    u.PlanID = st->DefaultPlan(Context())->ID;
    ASSERT_FALSE(st->CreateUser(Context(), u));
    ASSERT_FALSE(st->Close());
  }
  fs::path dir_, old_cwd_;
};

TEST_F(MaintenanceTest, ValidationFallbackWarnsOnceAboutUnusedSections) {
  // Port 99999 lies above 65535, so full validation fails, but `migrate` sends no mail and is
  // expected to carry on with a warning. Comparing standard error as a whole proves that the
  // warning appears exactly once.
  std::string cfg = Config("smtp:\n  host: mail.example.com\n  port: 99999\n  from: a@example.com\n");
  Outcome m = Exec({"migrate", "--config", cfg});
  EXPECT_EQ(m.status, 0) << m.err;
  const std::string db = (dir_ / "data" / "quorvane.db").string();
  const std::string version = std::to_string(store::StoreCore::SchemaVersion());
  EXPECT_EQ(m.out, "Database " + db + " created (schema version " + version + ").\n");
  EXPECT_EQ(m.err,
            "warning: ignoring settings this command does not use: smtp.port 99999 must be between "
            "1 and 65535\n");
  // The second run finds the schema current and must say so instead of claiming to have created
  // the database again.
  Outcome again = Exec({"migrate", "--config", cfg});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Database " + db + " is up to date (schema version " + version + ").\n");

  // A problem outside the four sections fails with the whole validation error.
  cfg = Config("public_scheme: gopher\nsmtp:\n  port: 99999\n");
  Outcome bad = Exec({"migrate", "--config", cfg});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("quorvane-server: config " + cfg + ": invalid configuration: "));
  EXPECT_THAT(bad.err, HasSubstr("public_scheme"));
  // The smtp problem is reported as well: once validation fails for good, the tolerated sections
  // are no longer filtered out of the message.
  EXPECT_THAT(bad.err, HasSubstr("smtp.port"));
}

TEST_F(MaintenanceTest, NodeConfigurationIsRefusedWhetherOrNotItValidates) {
  // The first text is incomplete as a node configuration. The second shows that the mode is
  // recognised despite surrounding spaces and capitals. Both must give the same message about the
  // mode, not a list of validation errors.
  for (std::string yaml : {"mode: node\n", "mode: ' Node '\nnode:\n  id: srv_aaaaaaaaaaaaaaaaaaaa\n"}) {
    Write("node.yml", yaml);
    for (std::string cmd : {"migrate", "rotate-ticket-key"}) {
      Outcome r = Exec({cmd, "--config", (dir_ / "node.yml").string()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "quorvane-server: this command needs the control server database; the "
                "configuration is for an edge node (mode: node), whose state lives on the control "
                "server\n")
          << cmd << " " << yaml;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(MaintenanceTest, ServerYmlInTheWorkingDirectoryIsReadOnlyWhenItIsAFile) {
  // A directory with the default file name must be passed over. The error prefix proves it:
  // `config: ` with no path, whereas a configuration that was read from a file is named there.
  fs::create_directories(dir_ / "server.yml");
  Outcome dir_case = Exec({"migrate"});
  // Defaults and environment only: base_domain is missing.
  EXPECT_EQ(dir_case.status, 1);
  EXPECT_THAT(dir_case.err, StartsWith("quorvane-server: config: invalid configuration: "));
  fs::remove(dir_ / "server.yml");
  // Now a regular file has the same name, so it must be read. The unknown key is refused, and the
  // message names both file and key.
  Write("server.yml", "no_such_key: 1\n");
  Outcome file_case = Exec({"migrate"});
  EXPECT_EQ(file_case.status, 1);
  EXPECT_THAT(file_case.err, HasSubstr("server.yml"));
  EXPECT_THAT(file_case.err, HasSubstr("no_such_key"));
}

// The root help's set-plan example runs as written (with the test's
// configuration added).
TEST_F(MaintenanceTest, RootHelpSetPlanExampleRuns) {
  std::string cfg = Config();
  ASSERT_EQ(Exec({"migrate", "--config", cfg}).status, 0);
  // The account has to exist under the very address printed in the help example, or the command
  // would stop at the lookup.
  AddUser("user@example.com");
  std::string help = Exec({}).out;
  std::string marker = "  quorvane-server set-plan ";
  auto at = help.find(marker);
  ASSERT_NE(at, std::string::npos) << help;
  // Skips the 18 characters of the two leading spaces, `quorvane-server` and one space (2 + 15 +
  // 1), so the text begins with `set-plan` and runs to the end of that line. Changing the marker's
  // indentation or program name means changing both uses of 18.
  std::string line = help.substr(at + 18, help.find('\n', at) - at - 18);
  std::vector<std::string> args;
  std::istringstream words(line);
  // Splits on white space only, with no shell quoting, so the example in the help must not need
  // quotes.
  for (std::string w; words >> w;) args.push_back(w);
  args.insert(args.end(), {"--config", cfg});
  Outcome ran = Exec(args);
  EXPECT_EQ(ran.status, 0) << line << ": " << ran.err;
  EXPECT_THAT(ran.out, StartsWith("user@example.com: plan ")) << line;
}

TEST_F(MaintenanceTest, SetPlan) {
  std::string cfg = Config();
  ASSERT_EQ(Exec({"migrate", "--config", cfg}).status, 0);
  AddUser("user@example.com");

  // The account exists and only the plan is wrong; the later `nobody` case turns this round with a
  // valid plan and an unknown address. Each error can thus have just one cause.
  Outcome unknown = Exec({"set-plan", "--config", cfg, "--email", "user@example.com", "--plan", "gold"});
  EXPECT_EQ(unknown.status, 1);
  std::vector<std::string> slugs;
  {
    auto st = OpenStore();
    auto plans = st->ListPlans(Context());
    ASSERT_TRUE(plans.ok());
    // The expected message is built from the store's own list, in its order, so the test does not
    // hard-code plan names. Later steps also rely on that order: slugs[0] has to be the default
    // plan that AddUser assigned.
    for (const auto& p : *plans) slugs.push_back(p.Slug);
    ASSERT_FALSE(st->Close());
  }
  ASSERT_GE(slugs.size(), 2u);
  EXPECT_EQ(unknown.err, "quorvane-server: no plan with slug \"gold\" (available: " +
                             fmt::format("{}", fmt::join(slugs, ", ")) + ")\n");

  Outcome nobody = Exec({"set-plan", "--config", cfg, "--email", "x@example.com", "--plan", slugs[1]});
  EXPECT_EQ(nobody.err, "quorvane-server: no account with email x@example.com\n");

  // Plan and address are both given with stray spaces and the wrong case. The command must
  // normalise them before the lookup, and its output shows the stored lower-case forms.
  std::string upper = "  " + slugs[1] + "  ";
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Outcome moved = Exec({"set-plan", "--config", cfg, "--email", " User@Example.com ", "--plan", upper});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_THAT(moved.out, StartsWith("user@example.com: plan " + slugs[0] + " -> " + slugs[1] + " ("));
  EXPECT_EQ(moved.err, "");
  Outcome again = Exec({"set-plan", "--config", cfg, "--email", "user@example.com", "--plan", slugs[1]});
  EXPECT_EQ(again.out, "user@example.com is already on plan " + slugs[1] + ".\n");
  {
    auto st = OpenStore();
    auto audit = st->ListAudit(Context(), 10, 0);
    ASSERT_TRUE(audit.ok());
    // Of the four commands so far, only the one that really changed the plan may leave an entry:
    // two were refused and one found nothing to do.
    ASSERT_EQ(audit->Items.size(), 1u) << "the unchanged plan writes no audit entry";
    EXPECT_EQ(audit->Items[0].Action, "user.plan");
    EXPECT_EQ(audit->Items[0].Detail,
              "plan " + slugs[0] + " -> " + slugs[1] + " (quorvane-server set-plan)");
    ASSERT_FALSE(st->Close());
  }

  // A server holding the data directory: refused, unless --force.
  auto lock = app::LockDataDir((dir_ / "data").string());
  ASSERT_TRUE(lock.ok());
  // Asks to go back to slugs[0], which is a real change, so the refusal cannot be confused with
  // the answer for an account already on the plan.
  Outcome refused = Exec({"set-plan", "--config", cfg, "--email", "user@example.com", "--plan", slugs[0]});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, StartsWith("quorvane-server: a quorvane-server is running on this data directory;"));
  Outcome forced = Exec({"set-plan", "--config", cfg, "--email", "user@example.com", "--plan", slugs[0], "--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_THAT(forced.err, StartsWith("warning: a server is running: it applies the new plan"));
  EXPECT_FALSE((*lock)->Release());
}

TEST_F(MaintenanceTest, RotateTicketKeyTwice) {
  std::string cfg = Config();
  Outcome first = Exec({"rotate-ticket-key", "--config", cfg});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, StartsWith("New ticket key "));
  EXPECT_THAT(first.out, HasSubstr(" created. Restart the control server to use it; the previous "
                                   "key stays valid for 25h0m0s.\n"));
  // `New ticket key ` is 15 characters long, so the 16-character key id starts at offset 15. The
  // same cut is used for the other two rotations.
  std::string kid1 = first.out.substr(15, 16);
  // A start puts the first key in use; the next rotation keeps it as the
  // previous key.
  auto c = config::Load(cfg);
  ASSERT_TRUE(c.ok());
  // Loading the keys as a starting server would is what marks the first key as used. Without this
  // step the next rotation would treat it as never used and replace it, and kid1 could not become
  // the previous key.
  ASSERT_TRUE(cluster::loadKeys(*c, nullptr, std::chrono::system_clock::now()).ok());
  Outcome second = Exec({"rotate-ticket-key", "--config", cfg});
  ASSERT_EQ(second.status, 0);
  std::string kid2 = second.out.substr(15, 16);
  // A key that never signed is replaced without touching the previous key.
  Outcome third = Exec({"rotate-ticket-key", "--config", cfg});
  ASSERT_EQ(third.status, 0);
  std::string kid3 = third.out.substr(15, 16);
  // No load took place between the second and third rotation, so kid2 was never in use. The
  // expected result is kid3 as the current key and kid1 still as the previous one, with kid2 gone.
  auto ks = cluster::loadKeys(*c, nullptr, std::chrono::system_clock::now());
  ASSERT_TRUE(ks.ok()) << ks.error();
  EXPECT_EQ(ks->ticketKID, kid3);
  EXPECT_EQ(ks->prevKID, kid1);
  EXPECT_NE(kid2, kid3);
}

TEST_F(MaintenanceTest, NodeCommandsGuardTheirMode) {
  std::string cfg = Config();
  // The parent directory `k` does not exist yet, so a successful keygen also shows that the
  // command creates it.
  std::string key = (dir_ / "k" / "node.key").string();
  Outcome refused = Exec({"node", "keygen", "--config", cfg, "--out", key});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "quorvane-server: node keygen runs on edge nodes only (mode: node); this is a control "
            "server configuration\n");
  ::unsetenv("QUORVANE_MODE");
  // Without --config the command must succeed even though the control server's server.yml from
  // Config still lies in the working directory.
  Outcome made = Exec({"node", "keygen", "--out", key});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, StartsWith("::pubkey::"));
  // The line consists of the prefix, 43 characters of key text and the final line break, with
  // nothing else on standard output.
  EXPECT_EQ(made.out.size(), std::string("::pubkey::").size() + 43 + 1);
  EXPECT_TRUE(fs::exists(key));

  Outcome up = Exec({"node", "apply-upgrade"});
  EXPECT_EQ(up.err,
            "quorvane-server: --config is required (the node configuration, e.g. "
            "/etc/quorvane/node.yml)\n");
}

// create-admin over one database, case by case: status, standard output
// and standard error exactly.
TEST_F(MaintenanceTest, CreateAdmin) {
  // The invalid admin address in the configuration must not get in the way: the commands below
  // take the address from --email and are expected to print no warning about it.
  std::string cfg = Config("admin:\n  email: not-an-address\n");
  ::unsetenv("QUORVANE_ADMIN_PASSWORD");
  const std::string warn =
      "warning: --password is visible to other local users; prefer --password-stdin or "
      "QUORVANE_ADMIN_PASSWORD\n";
  const std::string note =
      "note: the given password was not applied to the existing account; use the password reset "
      "or the admin panel to change it.\n";
  // The order of the cases matters because they share one database. The refused ones come first
  // and must leave no account behind, or the later case could not report `Created`; the --password
  // case then needs that account to exist. The sizes sit at the limits: 7 bytes is one short of
  // the minimum of 8, and 4097 is one more than standard input may supply without a line break.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    int status;
    std::string out, err;
  } cases[] = {
      {"no password for a new account", {"--email", "root@example.com"}, "", 1, "",
       "quorvane-server: A password is required to create the administrator account "
       "root@example.com.\n"},
      {"seven bytes", {"--email", "root@example.com", "--password-stdin"}, "1234567\n", 1, "",
       "quorvane-server: Password must be at least 8 characters.\n"},
      {"empty first line", {"--email", "root@example.com", "--password-stdin"}, "\nsecond\n", 1,
       "", "quorvane-server: --password-stdin: standard input has no password\n"},
      {"4097 bytes without a line break",
       {"--email", "root@example.com", "--password-stdin"}, std::string(4097, 'p'), 1, "",
       "quorvane-server: the password on standard input is too long\n"},
      {"both sources", {"--email", "root@example.com", "--password", "", "--password-stdin"},
       "pw\n", 1, "", warn + "quorvane-server: --password and --password-stdin are mutually "
       "exclusive\n"},
      {"bad address", {"--email", "nobody"}, "", 1, "",
       "quorvane-server: Please enter a valid email address, e.g. name@example.com.\n"},
      {"created from standard input with CR LF",
       {"--email", " Root@Example.com ", "--password-stdin"}, "correct horse\r\nignored\n", 0,
       "Created administrator account root@example.com.\n", ""},
      {"existing administrator with --password",
       {"--email", "root@example.com", "--password", "other password"}, "", 0,
       "root@example.com is already an administrator; the password is unchanged.\n",
       warn + note},
      {"existing user promoted", {"--email", "user@example.com"}, "", 0,
       "user@example.com is now an administrator; the password is unchanged.\n", ""},
  };
  ASSERT_EQ(Exec({"migrate", "--config", cfg}).status, 0);
  AddUser("user@example.com");
  for (const auto& c : cases) {
    std::vector<std::string> args{"create-admin", "--config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(args, c.in);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The password from standard input is the line without CR LF, and the
  // later --password did not replace it.
  auto st = OpenStore();
  auto u = st->GetUserByEmail(Context(), "root@example.com");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->IsAdmin);
  // Checks the stored hash against `correct horse`, which fails if the carriage return had been
  // kept, if the second input line had been added, or if `other password` had been applied.
  EXPECT_TRUE(auth::CheckPassword(u->PasswordHash, "correct horse"));
  // Suspends the account directly in the store and closes it, so the next command meets an
  // administrator that exists but cannot sign in. That command gives no password, as none is
  // needed for an existing account, and still ends with status 0.
  ASSERT_FALSE(st->SetUserStatus(Context(), u->ID, "suspended"));
  ASSERT_FALSE(st->Close());
  Outcome suspended = Exec({"create-admin", "--config", cfg, "--email", "root@example.com"});
  EXPECT_EQ(suspended.status, 0);
  // The service layer's own warning comes through the maintenance logger.
  EXPECT_THAT(suspended.err, HasSubstr("level=WARN msg=\"bootstrap admin account is suspended"));
  EXPECT_THAT(suspended.err,
              ::testing::EndsWith("\nwarning: this account is suspended; reactivate it from the "
                                  "admin panel before signing in.\n"));
  // QUORVANE_ADMIN_PASSWORD serves when no flag gives one; 4096 bytes on
  // standard input without a line break are accepted as far as length goes.
  ::setenv("QUORVANE_ADMIN_PASSWORD", "from the environment", 1);
  Outcome env = Exec({"create-admin", "--config", cfg, "--email", "env@example.com"});
  ::unsetenv("QUORVANE_ADMIN_PASSWORD");
  EXPECT_EQ(env.status, 0) << env.err;
  Outcome long_in = Exec({"create-admin", "--config", cfg, "--email", "long@example.com",
                          "--password-stdin"},
                         std::string(4096, 'p'));
  // Being refused by the 72-byte password rule shows that 4096 bytes got past the input limit; one
  // byte more gives the `too long` message seen in the table above.
  EXPECT_EQ(long_in.err, "quorvane-server: Password must be at most 72 bytes.\n");
}

TEST_F(MaintenanceTest, EdgeNodeOwnerCheck) {
  fs::path owned = dir_ / "owned";
  fs::create_directories(owned);
  ASSERT_EQ(::chown(owned.c_str(), 997, 997), 0);
  std::string want =
      "refusing to run the edge node as root: " + owned.string() +
      " belongs to uid 997, the service user. Files root creates there would stop "
      "quorvane-node.service from writing its usage spool. Manage the node with \"systemctl "
      "restart quorvane-node\" and \"journalctl -u quorvane-node\", or run it as that user (sudo "
      "-u '#997' quorvane-server run --config ...)";
  // The uid is passed in as an argument, so the answers for root and for the service user can both
  // be checked without changing the identity of the process.
  EXPECT_EQ(dataDirOwnerProblem(owned.string(), 0).Message(), want);
  EXPECT_FALSE(dataDirOwnerProblem(owned.string(), 997)) << "the service user itself runs";
  EXPECT_FALSE(dataDirOwnerProblem((dir_ / "missing").string(), 0));
  EXPECT_FALSE(dataDirOwnerProblem(dir_.string(), 0)) << "root's own directory";

  if (::geteuid() != 0) GTEST_SKIP() << "the run as root needs root";
  std::string node = "mode: node\ndata_dir: " + owned.string() +
                     "\nnode:\n  id: srv_aaaaaaaaaaaaaaaaaaaa\n  control_url: "
                     "wss://control.example.com\n  control_key: ed25519:" +
                     std::string(43, 'A') + "\n";
  Write("node.yml", node);
  Outcome refused = Exec({"run", "--config", (dir_ / "node.yml").string()});
  EXPECT_EQ(refused.status, 1);
  // The `run` command must print the same text as the direct call, as its last line.
  EXPECT_THAT(refused.err, ::testing::EndsWith("quorvane-server: " + want + "\n"));
  // The owner check has to come before the directory is locked: a lock file made by root would be
  // just the kind of file the check is there to prevent.
  EXPECT_FALSE(fs::exists(owned / ".quorvane.lock")) << "nothing is created in it";
  // A directory that does not exist yet is created with mode 0750.
  fs::path fresh = dir_ / "fresh";
  std::string fresh_cfg = node;
  // Swaps only the data directory's path, leaving the rest of the node configuration as it was, so
  // the different outcome comes from the directory alone.
  fresh_cfg.replace(fresh_cfg.find(owned.string()), owned.string().size(), fresh.string());
  Write("fresh.yml", fresh_cfg);
  Outcome made = Exec({"run", "--config", (dir_ / "fresh.yml").string()});
  // The status is left unchecked on purpose of scope: what counts is that the missing directory
  // raised no objection and was created before the command ended.
  EXPECT_THAT(made.err, ::testing::Not(HasSubstr("refusing to run")));
  ASSERT_TRUE(fs::exists(fresh));
  // Masking with perms::all keeps only the nine read, write and execute bits, so a set-group-id
  // bit inherited from the parent directory does not upset the comparison.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// An output stream that another thread may read while the command writes.
class SharedOut : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the command goes on
  // appending.
  std::string Text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 protected:
  // No put area is ever set, so single characters arrive here and blocks go to xsputn, and text is
  // visible to the reader at once without a flush. For EOF there is nothing to store, and 0
  // reports success because it differs from EOF.
  int overflow(int c) override {
    if (c == EOF) return 0;
    std::lock_guard<std::mutex> g(mu_);
    text_.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard<std::mutex> g(mu_);
    text_.append(p, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(MaintenanceTest, RunEndsWithStatusOneWhenAListenerFails) {
  std::string cfg = (dir_ / "run.yml").string();
  std::ofstream(cfg) << "base_domain: localhost\nlisten:\n  http: 127.0.0.1:0\ndata_dir: "
                     << (dir_ / "data").string() << "\n";
  SharedOut out_buf, err_buf;
  std::ostream out(&out_buf), err(&err_buf);
  std::istringstream in;
  // Declared after the streams and input it uses. If a fatal check leaves the test early, the
  // future's destructor waits for the task while those objects still exist.
  auto run = std::async(std::launch::async, [&] {
    return execute(Context::Background(), {"run", "--config", cfg}, in, out, err);
  });
  std::smatch m;
  std::string banner;
  // Port 0 lets the system choose, so the real port has to be read from the banner. Polls up to
  // 3000 times at 20 ms, about a minute, and stops early with the error text if the command ends
  // first. The match refers into `banner`, which is not assigned again once a search succeeds, so
  // m[1] stays valid below.
  for (int i = 0; i < 3000 && !std::regex_search(banner, m, std::regex("Listening +http 127\\.0\\.0\\.1:([0-9]+)\n")); i++) {
    ASSERT_NE(run.wait_for(std::chrono::milliseconds(20)), std::future_status::ready)
        << err_buf.Text();
    banner = out_buf.Text();
  }
  ASSERT_FALSE(m.empty()) << banner;
  int port = std::stoi(m[1]);
  int fd = app::testing::ListeningFd(port);
  ASSERT_GE(fd, 0);
  // Shuts the listening socket down behind the server's back, so its accept fails as it would
  // after a real fault. The descriptor is not closed here; that remains the server's task.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), 1);
  std::string log = err_buf.Text();
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"a listener failed; shutting down\""));
  // The leading line break requires the final error to stand on a line of its own after the log,
  // naming the port actually bound and not the configured 0.
  EXPECT_THAT(log, HasSubstr("\nquorvane-server: http listener 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("quorvane-server stopped")));
  // The shutdown released the directory.
  auto lock = app::LockDataDir((dir_ / "data").string());
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_FALSE((*lock)->Release());
}

}  // namespace
}  // namespace qv::cmd
