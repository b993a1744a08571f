/*
 * Turns the server binary's arguments into one action, runs it and returns the process exit
 * status. execute makes a serverCLI, whose run method builds the command tree, lets the parser
 * fill the flags and record an action, and calls that action only after the parse has succeeded.
 * The run action drives a control server or an edge node through the same stages: build, start,
 * wait for a listener error or a signal, release the signals, then shut down under a time limit.
 * The maintenance actions work directly on the database or the key files. Failures travel back as
 * Error values, and an exitError inside one selects the exit status.
 */
#include "cmd/quorvane-server/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/log/log.h"
#include "internal/server/app/app.h"
#include "internal/server/app/lock.h"
#include "internal/server/app/test_hooks.h"
#include "internal/server/certs/manager.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/node/app.h"
#include "internal/server/node/identity.h"
#include "internal/server/node/upgrade.h"
#include "internal/server/provision/provision.h"
#include "internal/server/secretbox/secretbox.h"
#include "internal/server/service/mail.h"
#include "internal/server/service/service.h"
#include "internal/server/store/store.h"
#include "internal/version/version.h"

namespace qv::cmd {

// Runs fn on a thread of its own and returns its Error, or nullopt when fn has not returned within
// limit plus overrun. With 15 s and 2 s, the context given to fn ends after 15 s and the wait
// gives up after 17 s. After nullopt the thread still runs, so fn must own what it uses and not
// refer to the caller's locals. fn must not throw either: an exception that escapes a std::thread
// ends the process.
std::optional<Error> runBounded(std::function<Error(const Context&)> fn,
                                std::chrono::milliseconds limit, std::chrono::milliseconds overrun) {
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context::Background(), limit);
  // The promise is shared because the worker may outlive this frame: after a detach, its copy of
  // the pointer keeps the promise alive for the later set_value.
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> done = result->get_future();
  std::thread worker([fn = std::move(fn), ctx, result]() mutable {
    Error e = fn(ctx);
    // What fn holds (the application) is released here, not by this thread
    // after the caller has returned.
    fn = nullptr;
    // Set last, after fn has been emptied, so that a ready future also means that the references
    // fn held are gone.
    result->set_value(std::move(e));
  });
  // A steady-clock wait of its own: it holds even when the contexts'
  // deadlines no longer fire.
  if (done.wait_for(limit + overrun) != std::future_status::ready) {
    // A std::thread that is still joinable when destroyed calls std::terminate, so the stuck
    // worker has to be detached before this return.
    worker.detach();
    return std::nullopt;
  }
  // The thread has set its result and still lets go of its context and its
  // thread-local state. It is waited for: left running, it could do that
  // while the process exits and destroys what those reach (the deadline
  // thread's queue, which the context leaves).
  worker.join();
  cancel();
  return done.get();
}

namespace {

// Set when ClearSSLKeyLogFile found the variable set (before any thread).
bool ssl_key_log_cleared = false;

// The variable is cleared before a logger exists, so the warning waits in a flag until runServer
// or runNode has built one.
void warnIfKeyLogCleared(const log::Logger& logger) {
  if (ssl_key_log_cleared) {
    logger.Warn("SSLKEYLOGFILE is set: ignored, TLS keys of outbound connections are never "
                "written to a file");
  }
}

using std::chrono::seconds;

// The same 15 seconds are written out as text in the footer of the run command and in the
// "shutting down" log line of runServer; change all of them together.
constexpr auto kShutdownLimit = seconds(15);
// How long past kShutdownLimit a shutdown may still return (its steps end at
// the limit, then log and close) before the run ends the process.
constexpr auto kShutdownOverrun = seconds(2);

// runNode takes its lock on this path and setPlan asks about the same path whether a server is
// running. Both must go through here, or the in-use test could look at another directory than the
// one in use.
std::string DataDirOf(const config::Config& cfg) { return cfg.DataDirOrDefault(); }

// A parsed command: the parser's flags land here, the action runs after
// the parse succeeded.
struct Parsed {
  // Stays empty when the parse reached no command that records an action; serverCLI::run then
  // prints the root help.
  std::function<Error()> action;
};

// A configuration with the file it came from. path is empty when there was neither --config nor a
// ./server.yml; the banner then reports defaults and environment only.
struct LoadedConfig {
  config::Config cfg;
  std::string path;
};

// Holds the state of one command line: the streams, the parent context and the values of the
// flags. The streams are kept by reference and must outlive the object. The actions capture this,
// so they may run only while the object exists.
class serverCLI {
 public:
  serverCLI(const Context& ctx, std::istream& in, std::ostream& out, std::ostream& err)
      : ctx_(ctx), in_(in), out_(out), err_(err) {}

  int run(const std::vector<std::string>& args);

 private:
  void rootCmd(CLI::App& root, Parsed& parsed);
  // With maintenance false, the whole configuration must be valid. With maintenance true, a node
  // configuration is refused, and faults in sections the maintenance commands do not use are
  // reduced to a warning. command is used only to choose which of those faults are worth a
  // warning.
  Result<LoadedConfig> loadConfig(std::string_view command, bool maintenance);
  log::Logger maintenanceLogger(const config::Config& cfg);

  Error runServer();
  Error boundedShutdown(const log::Logger& logger, std::function<Error(const Context&)> shutdown,
                        std::function<std::string()> where);
  Error runNode(const config::Config& cfg, const std::string& path);
  Error driveNode(const config::Config& cfg, const log::Logger& logger);
  void printBanner(const config::Config& cfg, const std::string& path, app::App& a);
  Error checkServer(const config::Config& cfg, const std::string& path, const log::Logger& logger);
  Error migrate();
  Error createAdmin(const std::string& email, const std::string& password);
  Error setPlan(const std::string& email, const std::string& plan, bool force);
  Error rotateTicketKey();
  Error refuseControlMode(std::string_view name);
  Error nodeKeygen(const std::string& out, const std::string& owner);
  Error nodeApplyUpgrade();

  Context ctx_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::string configPath_;
  // Kept so that count() can tell a --config that was given from one left out, which the string
  // alone cannot. It points into the CLI::App that is a local of run(), so it is valid only while
  // run() is active.
  CLI::Option* configOpt_ = nullptr;
  bool check_ = false;  // run --check
};

// ---- the command tree ----

constexpr const char* kRootLong =
    "One binary runs in two modes, chosen by the configuration key mode:\n"
    "\n"
    "  control (the default)  the control server: website, user dashboard, REST API,\n"
    "                         admin panel, Integration API, CLI broker and agent\n"
    "                         endpoint, the cluster hub for edge servers, and every\n"
    "                         HTTP and TCP tunnel of the domains it serves itself; its\n"
    "                         state lives in one SQLite database.\n"
    "  node                   an edge server that the control server installed over\n"
    "                         SSH (configuration /etc/quorvane/node.yml); it serves the\n"
    "                         tunnels of its tunnel domains and keeps no database.\n"
    "\n"
    "The configuration comes from the YAML file given with --config (default\n"
    "./server.yml when it exists), then from environment variables whose names begin\n"
    "with QUORVANE_, for example QUORVANE_BASE_DOMAIN.\n"
    "\n"
    "Examples:\n"
    "  quorvane-server run --config /etc/quorvane/server.yml\n"
    "  quorvane-server migrate --config /etc/quorvane/server.yml\n"
    "  QUORVANE_ADMIN_PASSWORD='...' quorvane-server create-admin --email admin@example.com\n"
    "  quorvane-server set-plan --email user@example.com --plan pro\n"
    "  quorvane-server rotate-ticket-key --config /etc/quorvane/server.yml\n"
    "  quorvane-server run --config /etc/quorvane/node.yml   # on an edge server\n";

// Registers the commands and their flags. The callbacks run during the parse and do no work
// themselves: each one only stores a closure in parsed, so a later parse error cannot leave a
// command half done. The callbacks hold parsed by reference, so it must live until the parse has
// ended.
void serverCLI::rootCmd(CLI::App& root, Parsed& parsed) {
  root.description(std::string("Quorvane Tunnels server (control server or edge node)\n\n") + kRootLong);
  root.set_version_flag("-v,--version", versionString(), "print the version");
  // The global --config is accepted after any command too.
  root.fallthrough(true);
  configOpt_ = root.add_option("--config", configPath_,
                               "path to the server configuration file (default ./server.yml if it "
                               "exists, else environment only)");
  configOpt_->expected(1);

  auto* run = root.add_subcommand("run", "Run the server until SIGINT or SIGTERM");
  run->footer(
      "Runs the server until SIGINT or SIGTERM, then shuts down gracefully within 15 seconds.\n"
      "A control server locks the data directory (a second server on it refuses to start),\n"
      "opens and migrates the database, bootstraps the configured admin account, binds the\n"
      "HTTP (and HTTPS) listeners and serves. An edge node loads the node key, connects to\n"
      "the control server and serves the tunnel domains that it is assigned; a node that the\n"
      "control server removed from the cluster exits with status 78 and does not start\n"
      "again until it is reinstalled.");
  run->add_flag("--check", check_,
                "check what run needs and exit: load and validate the configuration, open the "
                "data directory, the database (creating or upgrading it), the secrets key and the "
                "TLS files, without binding a port or starting a task");
  run->callback([this, &parsed] { parsed.action = [this] { return runServer(); }; });

  auto* migrate = root.add_subcommand("migrate", "Create or upgrade the database schema, then exit");
  migrate->footer(
      "Opens the configured database, applies pending schema migrations (seeding the default\n"
      "plans in a new database) and exits. \"run\" does the same automatically at start-up.");
  migrate->callback([this, &parsed] { parsed.action = [this] { return this->migrate(); }; });

  auto* ca = root.add_subcommand("create-admin",
                                 "Create an administrator account, or promote an existing account");
  // This function returns before the parser writes the flag values, so they cannot be plain
  // locals. The callback's copies of the pointers, stored in the command tree, keep the targets
  // alive that add_option refers to. The other commands with flags of their own use the same
  // pattern.
  auto email = std::make_shared<std::string>();
  auto password = std::make_shared<std::string>();
  auto password_stdin = std::make_shared<bool>(false);
  ca->add_option("--email", *email, "email address of the administrator (required)")->required();
  ca->add_flag("--password-stdin", *password_stdin,
               "read the password for a new account from the first line of standard input");
  auto* pw_opt = ca->add_option("--password", *password,
                                "password for a new account (visible to other local users; prefer "
                                "--password-stdin or $QUORVANE_ADMIN_PASSWORD)");
  ca->footer(
      "Creates an administrator account with the given email and password, or grants\n"
      "administrator rights to an existing account, which keeps its password. The password\n"
      "comes from the first line of standard input (--password-stdin), from\n"
      "QUORVANE_ADMIN_PASSWORD, or from --password; --password is discouraged because\n"
      "command-line arguments are visible to other local users and end up in logs\n"
      "(systemd-run puts the command line into the journal). The password is needed only\n"
      "when the account does not exist yet.\n\n"
      "Examples:\n"
      "  QUORVANE_ADMIN_PASSWORD='...' quorvane-server create-admin --email admin@example.com\n"
      "  read -rs PW && printf '%s\\n' \"$PW\" | quorvane-server create-admin --email admin@example.com --password-stdin");
  // The sources of the password rank as follows: --password-stdin, then --password, then
  // QUORVANE_ADMIN_PASSWORD. The first two together are an error. The environment is read only
  // when the password is still empty, so an empty --password falls through to it as well.
  ca->callback([this, &parsed, email, password, password_stdin, pw_opt] {
    parsed.action = [this, email, password, password_stdin, pw_opt]() -> Error {
      std::string pw = *password;
      if (pw_opt->count() > 0) {
        err_ << "warning: --password is visible to other local users; prefer --password-stdin or "
                "QUORVANE_ADMIN_PASSWORD\n";
      }
      if (*password_stdin) {
        if (pw_opt->count() > 0) {
          return Error::New("--password and --password-stdin are mutually exclusive");
        }
        // Standard input: at most 4096 bytes up to the first line break.
        std::string line;
        char c;
        bool newline = false;
        // The size is tested before each read, so at most 4097 bytes are taken. A password of 4096
        // bytes followed by a line break passes: the size is still 4096 when the break is read.
        // With 4097 bytes the loop stops before it sees the break, and the length test below
        // refuses the line.
        while (line.size() <= 4096 && in_.get(c)) {
          if (c == '\n') {
            newline = true;
            break;
          }
          line.push_back(c);
        }
        // Only bad() is an error here. End of input also stops the loop, and a password that ends
        // without a line break is accepted.
        if (in_.bad()) return Error::New("read the password from standard input: read error");
        if (!newline && line.size() > 4096) {
          SecureWipe(line);
          return Error::New("the password on standard input is too long");
        }
        // Input with CRLF line ends leaves the carriage return on the line: "secret\r\n" must give
        // "secret", or the stored password would hold a character the user never typed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return Error::New("--password-stdin: standard input has no password");
        pw = std::move(line);
      }
      if (pw.empty()) {
        if (const char* env = std::getenv("QUORVANE_ADMIN_PASSWORD")) pw = env;
      }
      Error e = createAdmin(*email, pw);
      SecureWipe(pw);
      return e;
    };
  });

  auto* sp = root.add_subcommand("set-plan", "Move a user to another plan (server stopped)");
  auto sp_email = std::make_shared<std::string>();
  auto sp_plan = std::make_shared<std::string>();
  auto sp_force = std::make_shared<bool>(false);
  sp->add_option("--email", *sp_email, "email address of the user (required)")->required();
  sp->add_option("--plan", *sp_plan, "slug of the plan, e.g. pro (required)")->required();
  sp->add_flag("--force", *sp_force,
               "write the plan even while a server is running (it applies the change within about "
               "a minute)");
  sp->footer(
      "Moves the account with the given email to the plan with the given slug (for example\n"
      "free, pro, business) by writing the database directly. It is meant for a stopped server\n"
      "(recovery, scripted set-up) and refuses while a control server is running, because the\n"
      "running server would pick the change up only at its next periodic check of users'\n"
      "plans; the admin panel (Admin > Users) and the Integration API call\n"
      "\"PUT /api/integration/v1/accounts/{external_id}/plan\" apply a plan on every server at\n"
      "once. --force writes anyway; the running control server then applies the plan, to its\n"
      "own limits and to the edge servers, within about a minute.");
  sp->callback([this, &parsed, sp_email, sp_plan, sp_force] {
    parsed.action = [this, sp_email, sp_plan, sp_force] {
      return setPlan(*sp_email, *sp_plan, *sp_force);
    };
  });

  auto* rk = root.add_subcommand("rotate-ticket-key",
                                 "Replace the key that signs CLI connection tickets");
  rk->footer(
      "Creates a new ticket key, which signs the short-lived connection tickets and the 24-hour\n"
      "resume credentials that the control server hands to CLIs. The current key stays valid\n"
      "for verification for 25 hours, so nothing in flight breaks. The running control server\n"
      "uses the new key after its next restart; edge nodes receive both keys at their next\n"
      "connection. The key files live in the directory \"cluster\" of the data directory and\n"
      "are sealed with cluster.secrets_key when it is set.");
  rk->callback([this, &parsed] { parsed.action = [this] { return rotateTicketKey(); }; });

  auto* node = root.add_subcommand("node", "Edge node helpers used by the installer and the upgrade unit");
  node->footer(
      "Commands for edge servers (mode node), run by the control server's SSH installer and by\n"
      "the unit quorvane-node-upgrade; operators rarely need them by hand.");
  // The parser calls this for "node keygen" as well as for a bare "node". Without the early
  // return, the help action could replace the one that the subcommand has recorded.
  node->callback([this, &parsed, node] {
    if (!node->get_subcommands().empty()) return;
    parsed.action = [this, node]() -> Error {
      out_ << node->help();
      return {};
    };
  });
  auto* kg = node->add_subcommand("keygen", "Create a new node key pair and print its public key");
  auto kg_out = std::make_shared<std::string>();
  auto kg_owner = std::make_shared<std::string>();
  kg->add_option("--out", *kg_out,
                 "path of the private key file to write (required), e.g. /var/lib/quorvane/node.key")
      ->required();
  kg->add_option("--owner", *kg_owner, "user that will own the key file (Linux), e.g. quorvane");
  kg->footer(
      "Creates a new Ed25519 node key pair, writes the private key to --out (PKCS#8 PEM, mode\n"
      "0600, owned by --owner; an existing key is replaced) and prints the public key as one\n"
      "line \"::pubkey::<key>\". The private key never leaves the machine; the installer runs\n"
      "the command as root and the control server learns the public key from that line.");
  kg->callback([this, &parsed, kg_out, kg_owner] {
    parsed.action = [this, kg_out, kg_owner] { return nodeKeygen(*kg_out, *kg_owner); };
  });
  auto* au = node->add_subcommand("apply-upgrade",
                                  "Apply a node upgrade staged by the control server (root)");
  au->footer(
      "Applies the upgrade that the running node staged in the directory \"upgrade\" of its data\n"
      "directory: verify the control server's signed statement against node.control_key and\n"
      "the binary's SHA-256, keep the current binary as quorvane-server.prev, swap it, restart\n"
      "the service quorvane-node and wait for the new node to report healthy, otherwise roll\n"
      "back. It is run as root by quorvane-node-upgrade.service with\n"
      "--config /etc/quorvane/node.yml.");
  au->callback([this, &parsed] { parsed.action = [this] { return nodeApplyUpgrade(); }; });

  auto* version = root.add_subcommand("version", "Print the version");
  version->callback([this, &parsed] {
    parsed.action = [this]() -> Error {
      out_ << versionString() << "\n";
      return {};
    };
  });

  // "help [command...]" is answered before parsing (see run), so that the
  // named command's own required flags do not apply; it is listed here.
  root.add_subcommand("help", "Help about any command")->allow_extras();
}

// The full path of the deepest command the parser reached.
std::string CommandPath(CLI::App* app) {
  std::string path = app->get_name();
  CLI::App* cur = app;
  for (;;) {
    // Called without a filter, get_subcommands() lists the commands that the parse reached, not
    // those that are registered. A wrong flag after "node keygen" therefore gives "quorvane-server
    // node keygen".
    auto subs = cur->get_subcommands();
    if (subs.empty()) break;
    cur = subs.front();
    path += " " + cur->get_name();
  }
  return path;
}

// The same walk as CommandPath, but it returns the command itself. run() uses it to print the help
// of the command that --help was given to; with no command reached, that is the root.
CLI::App* Deepest(CLI::App* app) {
  CLI::App* cur = app;
  for (;;) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.front();
  }
}

// A flag error: a value of the wrong type or count, or an unexpected
// argument that is a flag (an unexpected word is a command or a positional
// argument, which the parser's message covers alone).
bool IsFlagError(const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) return true;
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) return true;
  // The parser gives the unexpected arguments only inside its message, so they are taken from the
  // text after the first ": " and split at spaces. "...: foo --bar" yields "foo" and then "--bar",
  // which makes it a flag error; "...: foo" alone does not. A message without ": " counts as no
  // flag error.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::string_view msg = e.what();
    size_t colon = msg.find(": ");
    if (colon == std::string_view::npos) return false;
    msg.remove_prefix(colon + 2);
    while (!msg.empty()) {
      size_t sp = msg.find(' ');
      std::string_view word = msg.substr(0, sp);
      if (!word.empty() && word[0] == '-') return true;
      if (sp == std::string_view::npos) break;
      msg.remove_prefix(sp + 1);
    }
  }
  return false;
}

// Returns 0 for success, help and version, the code of an exitError when the failure carries one,
// and otherwise 1. root and parsed are locals here and the recorded actions point into them, so
// the action has to be run before this method returns.
int serverCLI::run(const std::vector<std::string>& args) {
  CLI::App root{"", "quorvane-server"};
  Parsed parsed;
  rootCmd(root, parsed);

  Error failure;
  bool help_printed = false;
  // Only a leading "help" is handled here: "help node keygen" goes down two levels and prints the
  // help of keygen, although its required --out is missing. With another argument in front, the
  // parser handles the word; that command records no action, so the root help is printed.
  if (!args.empty() && args[0] == "help") {
    CLI::App* target = &root;
    for (size_t i = 1; i < args.size(); i++) {
      CLI::App* sub = nullptr;
      try {
        // get_subcommand throws OptionNotFound for a name it does not know. The empty handler
        // leaves sub null, and the test below turns that into the error message.
        sub = target->get_subcommand(args[i]);
      } catch (const CLI::OptionNotFound&) {
      }
      if (sub == nullptr) {
        err_ << fmt::format("quorvane-server: unknown help topic {}\n", Quote(args[i]));
        return 1;
      }
      target = sub;
    }
    out_ << target->help();
    return 0;
  }
  // CallForHelp, CallForAllHelp and CallForVersion derive from ParseError in CLI11. Their handlers
  // must stay ahead of the general one, or a request for help would be reported as a failure.
  try {
    // This overload of parse takes the arguments last first and consumes them from the back of a
    // vector it may change, so it gets a reversed copy: "run --check" goes in as {"--check",
    // "run"}.
    std::vector<std::string> rev(args.rbegin(), args.rend());
    root.parse(rev);
  } catch (const CLI::CallForHelp&) {
    out_ << Deepest(&root)->help();
    help_printed = true;
  } catch (const CLI::CallForAllHelp&) {
    out_ << root.help("", CLI::AppFormatMode::All);
    help_printed = true;
  } catch (const CLI::CallForVersion&) {
    out_ << versionString() << "\n";
    help_printed = true;
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    if (IsFlagError(e)) {
      msg += fmt::format("\nRun '{} --help' for usage.", CommandPath(&root));
    }
    failure = Error::New(msg);
  }
  if (!failure && !help_printed) {
    if (parsed.action) {
      // The one place where a command does its work. Neither a failed parse nor a printed help
      // text gets here.
      failure = parsed.action();
    } else {
      out_ << root.help();
    }
  }
  if (!failure) return 0;
  err_ << fmt::format("quorvane-server: {}\n", failure);
  // A failure must not look like success to the shell, so an exitError with code 0 still gives
  // status 1.
  if (const exitError* x = As<exitError>(failure)) return x->code == 0 ? 1 : x->code;
  return 1;
}

// ---- configuration ----

Result<LoadedConfig> serverCLI::loadConfig(std::string_view command, bool maintenance) {
  std::string path = configPath_;
  // An explicit --config is used as given. Only without it is ./server.yml tried, and only when it
  // is a regular file or a link to one. Otherwise the path stays empty.
  if (configOpt_->count() == 0) {
    struct stat st;
    if (::stat("server.yml", &st) == 0 && S_ISREG(st.st_mode)) path = "server.yml";
  }
  static const char* kNodeRefusal =
      "this command needs the control server database; the configuration is for an edge node "
      "(mode: node), whose state lives on the control server";
  auto loaded = config::Load(path);
  if (loaded.ok()) {
    if (maintenance && loaded->IsNode()) return Error::New(kNodeRefusal);
    return LoadedConfig{std::move(*loaded), path};
  }
  // A second attempt is made only for a maintenance command, and only when the settings failed
  // validation. Other load errors are returned as they are.
  const config::ValidationError* verr = As<config::ValidationError>(loaded.error());
  if (!maintenance || verr == nullptr) return loaded.error();

  // Loads the settings again without validation and empties the four sections that the maintenance
  // commands do not need. Defaults are applied after that and before Validate, so that what is
  // validated is the configuration the command will use. If it still fails, the first error is
  // returned, since it lists the problems of the full configuration.
  auto raw = config::loadUnvalidated(path, config::ProcessEnv());
  if (!raw.ok()) return loaded.error();
  if (raw->IsNode()) return Error::New(kNodeRefusal);
  config::Config reduced = std::move(*raw);
  reduced.TLS = {};
  reduced.Admin = {};
  reduced.SMTP = {};
  reduced.Integration = {};
  reduced.ApplyDefaults();
  if (reduced.Validate()) return loaded.error();
  std::vector<std::string> ignored;
  // The reduced configuration is valid, so the problems listed here went away with the emptied
  // sections. create-admin leaves out those that begin with "admin.", because it takes the account
  // from its own flags.
  for (const auto& p : verr->Problems) {
    if (command == "create-admin" && p.rfind("admin.", 0) == 0) continue;
    ignored.push_back(p);
  }
  if (!ignored.empty()) {
    err_ << "warning: ignoring settings this command does not use: " << fmt::format("{}", fmt::join(ignored, "; "))
         << "\n";
  }
  return LoadedConfig{std::move(reduced), path};
}

// Raises the log level to at least warn, so that routine messages do not mix with the output of a
// short command: info becomes warn, while error stays error. The change is made on a copy, so the
// caller's configuration keeps its level.
log::Logger serverCLI::maintenanceLogger(const config::Config& cfg) {
  config::Config copy = cfg;
  if (copy.LogLevelNumber() < static_cast<int>(log::Level::kWarn)) copy.LogLevel = "warn";
  return copy.NewLogger(err_);
}

// ---- run ----

// SIGINT and SIGTERM end the run context until Release, after which the
// signals take their default action again.
class SignalWatch {
 public:
  // The wait is armed before the thread starts. In the other order, io_.run() could find no work
  // and return at once, and signals would go unnoticed. The wait is armed only once: a second
  // signal before Release is still caught by the signal set but does nothing.
  explicit SignalWatch(CancelFunc cancel) : sigs_(io_, SIGINT, SIGTERM) {
    sigs_.async_wait([cancel](const boost::system::error_code& ec, int) {
      // A cancelled wait arrives with an error code. The test keeps Release from ending the run
      // context as if a signal had come.
      if (!ec) cancel();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalWatch() { Release(); }
  // May be called more than once: the run methods call it before the shutdown and the destructor
  // calls it again. released_ has no lock, so the calls must come from one thread.
  void Release() {
    if (released_) return;
    released_ = true;
    boost::system::error_code ec;
    sigs_.clear(ec);
    sigs_.cancel(ec);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must stay declared before sigs_, which is constructed from it and must be destroyed before it.
  boost::asio::io_context io_{1};
  boost::asio::signal_set sigs_;
  std::thread thread_;
  bool released_ = false;
};

// The shutdown within kShutdownLimit, on a thread of its own: when it has
// not returned a moment after the limit (a component that ignores its
// context, or waits on a loop that no longer runs), the process ends at once
// with status 1 rather than hang until a supervisor kills it. The
// destructors are skipped then: they would wait on the same component. The
// kernel releases the data-directory lock; the database is left as its last
// committed transaction. where names the step the shutdown is at.
Error serverCLI::boundedShutdown(const log::Logger& logger,
                                 std::function<Error(const Context&)> shutdown,
                                 std::function<std::string()> where) {
  // The extra kShutdownOverrun leaves a shutdown that reaches its limit time to log, close and
  // return its own error before it is taken for stuck.
  std::optional<Error> done = runBounded(std::move(shutdown), kShutdownLimit, kShutdownOverrun);
  if (!done) {
    std::vector<log::Attr> attrs{{"timeout", FormatDuration(kShutdownLimit)}};
    // where is called on this thread while the shutdown still runs on the other, so it has to cope
    // with that. It may be empty: driveNode passes nullptr, and the log line then has no step.
    if (where) attrs.emplace_back("step", where());
    logger.Log(log::Level::kError, "shutdown did not finish within its limit; exiting now", attrs);
    // _Exit does not flush streams, so what is still buffered would be lost without these two
    // calls.
    out_.flush();
    err_.flush();
    std::_Exit(1);
  }
  return *done;
}

// Runs the control server from configuration to shutdown, or hands over to runNode or checkServer.
// A listener error and a shutdown error are both returned; an end by signal with a clean shutdown
// returns no error, which gives exit status 0.
Error serverCLI::runServer() {
  auto loaded = loadConfig("run", false);
  if (!loaded.ok()) return loaded.error();
  const config::Config& cfg = loaded->cfg;
  if (cfg.IsNode()) return runNode(cfg, loaded->path);
  log::Logger logger = cfg.NewLogger(err_);
  if (check_) return checkServer(cfg, loaded->path, logger);
  warnIfKeyLogCleared(logger);
  // Keys enter this line only as set or not set, as with staff_key and secrets_key_set. Keep to
  // that when adding a field: the log is no place for their values.
  logger.Debug(
      "configuration loaded",
      {{"file", loaded->path},
       {"base_domain", cfg.BaseDomain},
       {"dashboard_host", cfg.DashboardHost},
       {"tcp_host", cfg.TCPHost},
       {"public_scheme", cfg.PublicScheme},
       {"public_port", cfg.PublicPort},
       {"listen_http", cfg.Listen.HTTP},
       {"listen_https", cfg.Listen.HTTPS},
       {"tcp_bind", cfg.TCP.BindAddr},
       {"tcp_ports", cfg.TCP.PortRange},
       {"data_dir", cfg.DataDir},
       {"database", cfg.Database},
       {"downloads_dir", cfg.DownloadsDir},
       {"tls_mode", cfg.TLS.Mode},
       {"tls_storage", cfg.TLS.Storage},
       {"dns_provider", cfg.TLS.DNSProvider},
       {"on_demand_tls", cfg.OnDemandTLS()},
       {"redirect_https", cfg.ShouldRedirectHTTPS()},
       {"signup", cfg.SignupAllowed()},
       {"smtp", !qv::TrimSpace(cfg.SMTP.Host).empty()},
       {"admin", cfg.Admin.Email},
       {"mode", "control"},
       {"verify_api_keys", cfg.VerifyEnabled()},
       {"staff_key", cfg.StaffKeyConfigured()},
       {"secrets_key_set", !cfg.Cluster.SecretsKey.empty()},
       {"host_key_policy", cfg.HostKeyPolicyOrDefault()},
       {"channel_binding", cfg.ChannelBindingOrDefault()},
       {"node_binaries_dir", cfg.NodeBinariesDirOrDefault()},
       {"node_auto_upgrade", cfg.NodeAutoUpgradeEnabled()},
       {"alert_email", cfg.Cluster.AlertEmail}});

  auto [run_ctx, run_cancel] = WithCancel(ctx_);
  // Installed before the application is built, so that a signal during a slow build no longer
  // kills the process. It ends run_ctx instead, which Start then receives already cancelled.
  SignalWatch signals(run_cancel);

  auto built = app::New(&cfg, logger);
  if (!built.ok()) return built.error();
  std::shared_ptr<app::App> a = *built;

  // Both closures hold their own reference to the application, because the first runs on the
  // thread of runBounded and must not depend on this frame.
  auto shutdown_app = [&] {
    return boundedShutdown(
        logger, [a](const Context& c) { return a->Shutdown(c); },
        [a] { return a->ShutdownStep(); });
  };
  // A failed start may leave parts of the application running, so it is shut down here too. The
  // start error is the one that counts; a shutdown error is only logged.
  if (Error start_err = a->Start(run_ctx)) {
    if (Error e = shutdown_app()) logger.Warn("shutdown after failed start", {{"err", e}});
    // A signal during the start makes Start fail with a cancellation. That is an ordinary stop,
    // not a failure, so no error is returned. Both conditions are needed: a cancellation or
    // deadline error while run_ctx still lives is a real start error.
    if (run_ctx.Done() && (Is(start_err, ErrCanceled) || Is(start_err, ErrDeadlineExceeded))) {
      return {};
    }
    return start_err;
  }
  // Comes after a successful start because the banner states facts of the running server: the
  // addresses the application reports and that the administrator account exists.
  printBanner(a->Config(), loaded->path, *a);
  logger.Info("quorvane-server started", {{"version", std::string(version::Version)},
                                          {"dashboard", cfg.DashboardURL("/")},
                                          {"agent_url", cfg.AgentURL()},
                                          {"base_domain", cfg.BaseDomain},
                                          {"tls", cfg.TLS.Mode}});

  // Blocks here for the life of the server. A value means that a listener failed; no value means
  // that run_ctx ended, through a signal or the caller's context.
  std::optional<Error> listener_err = a->ServeErr().Receive(run_ctx);
  if (listener_err) {
    logger.Error("a listener failed; shutting down", {{"err", *listener_err}});
  } else {
    logger.Info("shutting down", {{"timeout", "15s"}});
  }
  // From here on the signals have their default action, so a second Ctrl+C ends the process at
  // once instead of waiting for the graceful shutdown.
  signals.Release();

  Error shut = shutdown_app();
  Error result;
  if (shut) {
    result = listener_err ? Join({*listener_err, shut}) : shut;
  } else if (listener_err) {
    result = *listener_err;
  }
  if (!result) logger.Info("quorvane-server stopped");
  return result;
}

// The mode and the public scheme are compared trimmed and in lower case, while the CA is compared
// exactly and otherwise shown as written. Mode " ACME " with CA "production" and no DNS provider
// gives "acme (Let's Encrypt)". Any mode other than acme and manual is described as off, with a
// hint when the public links still use https.
std::string DescribeTLS(const config::Config& cfg) {
  std::string mode = qv::ToLower(std::string(qv::TrimSpace(cfg.TLS.Mode)));
  if (mode == "acme") {
    std::string ca = cfg.TLS.CA == "staging"      ? "Let's Encrypt staging"
                     : cfg.TLS.CA == "production" ? "Let's Encrypt"
                                                  : cfg.TLS.CA;
    std::string out = "acme (" + ca;
    if (!std::string(qv::TrimSpace(cfg.TLS.DNSProvider)).empty()) {
      out += ", wildcard via " + std::string(qv::TrimSpace(cfg.TLS.DNSProvider)) + " DNS-01";
    }
    return out + ")";
  }
  if (mode == "manual") return "manual (" + cfg.TLS.CertFile + ")";
  if (qv::ToLower(std::string(qv::TrimSpace(cfg.PublicScheme))) == "https") {
    return "off (terminated upstream; public links use https)";
  }
  return "off";
}

std::string DescribeIntegrationAPI(const config::Config& cfg) {
  if (std::string(qv::TrimSpace(cfg.Integration.APIKey)).empty())
    return "off (integration.api_key not set)";
  std::string callers = cfg.Integration.AllowedIPs.empty()
                            ? "any address"
                            : fmt::format("{}", fmt::join(cfg.Integration.AllowedIPs, ", "));
  return "on at " + cfg.DashboardURL("/api/integration/v1/") + " (callers: " + callers + ")";
}

// The URL goes through publicURL because webhook addresses may carry credentials or a token in the
// query, and the banner often ends up in a journal. DescribeVerify does the same.
std::string DescribeWebhooks(const config::Config& cfg) {
  if (std::string(qv::TrimSpace(cfg.Integration.WebhookURL)).empty())
    return "off (integration.webhook_url not set)";
  return "on, signed POST to " + publicURL(cfg.Integration.WebhookURL);
}

std::string DescribeVerify(const config::Config& cfg) {
  if (std::string(qv::TrimSpace(cfg.Integration.VerifyURL)).empty()) {
    return "off (integration.verify_url not set; CLIs use qvn_ authtokens)";
  }
  return "on, verified by " + publicURL(cfg.Integration.VerifyURL);
}

// The key id helps the operator compare both ends of the channel. A key that does not parse only
// shortens the row to the URL; the running server is not stopped for it.
std::string DescribeNodeChannel(const config::Config& cfg, app::App& a) {
  std::string url = provision::ControlURL(cfg);
  auto pub = clusterproto::ParsePublicKey(a.Hub()->ControlPublicKey());
  if (!pub.ok()) return url;
  return url + " (control key " + clusterproto::KeyID(*pub) + ")";
}

// Counts the edge servers under a 5-second limit of its own, so that a slow database query does
// not hold up the banner for long. A failed query shows as "(unknown)" and is not an error. Two
// edges give "2, host_key_policy ...".
std::string DescribeEdges(const config::Config& cfg, app::App& a) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(5));
  auto servers = a.Store()->ListServers(ctx);
  cancel();
  std::string head;
  if (!servers.ok()) {
    head = "(unknown), ";
  } else {
    int edges = 0;
    for (const auto& s : *servers) edges += s.Role == "edge";
    head = edges > 0 ? std::to_string(edges) + ", " : "none yet (add them through the Integration API), ";
  }
  return head + "host_key_policy " + cfg.HostKeyPolicyOrDefault();
}

// Tells the operator where the secrets key comes from. For a configured key it shows the id and
// not the key itself.
std::string DescribeSecretsKey(app::App& a) {
  auto box = a.Secrets();
  if (box->FromFile()) return "data-dir key file (set QUORVANE_SECRETS_KEY for production)";
  return "cluster.secrets_key (key id " + box->KeyID() + ")";
}

// Pads each label to the longest one plus two spaces, so that the values line up. With "TLS" and
// "Database" the width is 8: "TLS" is followed by 7 spaces and "Database" by 2. The width is taken
// over the same rows, so the subtraction cannot go below zero.
void WriteRows(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [label, value] : rows) {
    out << "  " << label << std::string(width + 2 - label.size(), ' ') << value << "\n";
  }
}

// run --check: the application is built (configuration, data directory and
// its lock, database, secrets key, bootstrap administrator, certificates)
// and released again without a listener or a task; what it found is
// printed as the banner would show it.
Error serverCLI::checkServer(const config::Config& cfg, const std::string& path,
                             const log::Logger& logger) {
  auto built = app::New(&cfg, logger);
  if (!built.ok()) return built.error();
  std::shared_ptr<app::App> a = *built;
  // The rows are collected while the application still exists and are printed only after it has
  // shut down without error. "Ready to run" therefore also covers a clean release.
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Config", path.empty() ? "(defaults and environment only)" : path);
  rows.emplace_back("Database", fmt::format("{} (schema version {})", a->Config().Database,
                                            store::StoreCore::SchemaVersion()));
  rows.emplace_back("Secrets key", DescribeSecretsKey(*a));
  rows.emplace_back("TLS", DescribeTLS(a->Config()));
  std::string notice;
  if (auto m = a->Certificates(); m) notice = m->RandomHostsNotice();
  if (!notice.empty()) rows.emplace_back("Warning", notice);
  // These are the configured addresses, since a check binds nothing. printBanner asks the running
  // application for its addresses instead.
  rows.emplace_back("Listen", "http " + cfg.Listen.HTTP +
                                  (cfg.TLSEnabled() ? ", https " + cfg.Listen.HTTPS : "") +
                                  ", tcp " + cfg.TCP.BindAddr + " ports " + cfg.TCP.PortRange);
  Error shut = boundedShutdown(
      logger, [a](const Context& c) { return a->Shutdown(c); }, [a] { return a->ShutdownStep(); });
  if (shut) return Wrap(shut, "check: release");
  out_ << "The configuration is ready to run.\n";
  WriteRows(out_, rows);
  out_.flush();
  return {};
}

// Collects all rows first and writes them in one go, because the column width depends on the
// longest label. The rows for password reset, customer portal and administrator appear only when
// there is something to say.
void serverCLI::printBanner(const config::Config& cfg, const std::string& path, app::App& a) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Dashboard", cfg.DashboardURL("/"));
  rows.emplace_back("Admin panel", cfg.DashboardURL("/admin"));
  rows.emplace_back("Agent URL", cfg.AgentURL());
  rows.emplace_back("Base domain", cfg.BaseDomain + "  (tunnels: " +
                                       cfg.TunnelURL("<name>." + cfg.BaseDomain) + ")");
  rows.emplace_back("TCP tunnels", fmt::format("{}, ports {} (bind {})", cfg.TCPHost,
                                               cfg.TCP.PortRange, cfg.TCP.BindAddr));
  // Said here as plainly as the start-up log says it: the agent, the
  // dashboard and the REST API all hand out https:// URLs for these hosts.
  std::string tls = DescribeTLS(cfg);
  // Certificates() may be null, so the pointer is tested before the notice is read; an empty
  // notice adds nothing to the row.
  if (auto m = a.Certificates(); m) {
    if (std::string notice = m->RandomHostsNotice(); !notice.empty()) tls += ". " + notice;
  }
  rows.emplace_back("TLS", tls);
  rows.emplace_back("Integration API", DescribeIntegrationAPI(cfg));
  rows.emplace_back("Webhooks", DescribeWebhooks(cfg));
  rows.emplace_back("API keys", DescribeVerify(cfg));
  rows.emplace_back("Node channel", DescribeNodeChannel(cfg, a));
  rows.emplace_back("Edge servers", DescribeEdges(cfg, a));
  rows.emplace_back("Secrets key", DescribeSecretsKey(a));
  // Only when no mail can leave: the forgot form still tells users a link
  // was sent, so the operator must hear it here.
  if (std::string notice = service::MailOffNotice(a.Service()->Mailer.get()); !notice.empty()) {
    rows.emplace_back("Password reset", "off: " + notice);
  }
  if (!cfg.Integration.PortalURL.empty()) {
    rows.emplace_back("Customer portal", publicURL(cfg.Integration.PortalURL));
  }
  std::string listening = "http " + a.HTTPAddr();
  if (std::string https = a.HTTPSAddr(); !https.empty()) listening += ", https " + https;
  rows.emplace_back("Listening", listening);
  rows.emplace_back("Database", cfg.Database);
  rows.emplace_back("Config", path.empty() ? "(defaults and environment only)" : path);
  if (!cfg.Admin.Email.empty()) {
    // The password only creates the account; once the server is up the
    // account exists, and a password left in the environment is a secret
    // kept for nothing.
    rows.emplace_back("Admin", cfg.Admin.Password.empty()
                                   ? cfg.Admin.Email
                                   : cfg.Admin.Email +
                                         " (the account exists now: remove "
                                         "QUORVANE_ADMIN_PASSWORD or admin.password, only read "
                                         "to create it)");
  }

  out_ << "\nQuorvane Tunnels server " << version::Version << "\n\n";
  WriteRows(out_, rows);
  out_ << "\nPress Ctrl+C to stop.\n";
  out_.flush();
}

// ---- edge node ----

}  // namespace

// Returns an error only for uid 0 on a directory that exists and belongs to another user. Root on
// a directory of uid 998 is refused; uid 998 itself, and root on its own directory, pass. A
// directory that cannot be examined passes too, since runNode creates a missing one later. The uid
// is a parameter, so the rule can be evaluated without being root.
Error dataDirOwnerProblem(const std::string& dir, unsigned uid) {
  if (uid != 0) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == 0) return {};
  return Errorf(
      "refusing to run the edge node as root: {} belongs to uid {}, the service user. Files root "
      "creates there would stop quorvane-node.service from writing its usage spool. Manage the "
      "node with \"systemctl restart quorvane-node\" and \"journalctl -u quorvane-node\", or run "
      "it as that user (sudo -u '#{}' quorvane-server run --config ...)",
      dir, st.st_uid, st.st_uid);
}

// The effective uid is the one that counts, because it decides who owns newly created files.
Error checkNodeDataDirOwner(const std::string& dir) { return dataDirOwnerProblem(dir, ::geteuid()); }

namespace {

// Prepares the data directory for driveNode. The owner is checked before anything is created or
// locked there, since a root process would otherwise leave files that the service user cannot
// write. A --check ends before the directory is touched.
Error serverCLI::runNode(const config::Config& cfg, const std::string& path) {
  log::Logger logger = cfg.NewLogger(err_);
  warnIfKeyLogCleared(logger);
  logger.Debug("configuration loaded", {{"file", path},
                                        {"mode", "node"},
                                        {"node_id", cfg.Node.ID},
                                        {"control_url", cfg.Node.ControlURL},
                                        {"listen_http", cfg.Listen.HTTP},
                                        {"listen_https", cfg.Listen.HTTPS},
                                        {"tcp_bind", cfg.TCP.BindAddr},
                                        {"tcp_ports", cfg.TCP.PortRange},
                                        {"data_dir", cfg.DataDir},
                                        {"tls_mode", cfg.TLS.Mode}});
  std::string dir = DataDirOf(cfg);
  QV_RETURN_IF_ERROR(checkNodeDataDirOwner(dir));
  if (check_) {
    // The node key and the control channel are checked by the node's own
    // start: they need the control server.
    out_ << "The configuration is ready to run (edge node " << cfg.Node.ID << ").\n";
    return {};
  }
  std::error_code ec;
  // An existing directory is no error for create_directories, so a normal restart passes through
  // here as well.
  if (std::filesystem::create_directories(dir, ec); ec) {
    return Errorf("create data directory: mkdir {}: {}", dir, ec.message());
  }
  ::chmod(dir.c_str(), 0750);
  auto lock = app::LockDataDir(dir);
  if (!lock.ok()) return lock.error();
  // The lock is held for the whole life of the node. driveNode has shut the node down and dropped
  // its reference by the time it returns, so the directory is released last. A failed release is
  // only logged and leaves the node's result unchanged.
  Error result = driveNode(cfg, logger);
  if (Error e = (*lock)->Release()) logger.Warn("release the data-dir lock", {{"err", e}});
  return result;
}

namespace {

// The wall clock moved by a fixed skew: a test build's node on a machine
// whose clock is off.
class skewedClock final : public Clock {
 public:
  explicit skewedClock(std::chrono::nanoseconds skew) : skew_(skew) {}
  Time Now() const override { return SystemClock().Now() + skew_; }

 private:
  std::chrono::nanoseconds skew_;
};

// The test build's knobs of a node: its timings, a clock skew and the
// version it reports.
Result<node::AppOptions> nodeTestOptions(const log::Logger& logger) {
  // Gathers the hook names first, reads them from the environment in one call, and then copies the
  // values into the options.
  std::vector<std::string> names;
  for (const auto& f : node::timingFields()) names.push_back(f.name);
  names.push_back("node.clock_skew");
  auto h = app::readTestHooks(names, [](const char* n) { return std::getenv(n); },
                              {"node.version"}, {"node.clock_skew"});
  if (!h.ok()) return h.error();
  app::warnTestHooks(*h, logger);
  node::AppOptions o;
  // field is a pointer to a member of the timing options. A new timing therefore needs only its
  // entry in timingFields(): this loop and the list of names above pick it up.
  for (const auto& f : node::timingFields()) h->get(f.name, &(o.timing.*(f.field)));
  std::chrono::nanoseconds skew{0};
  if (h->get("node.clock_skew", &skew)) {
    // The options keep a bare pointer to the clock, so it must outlive this function, hence
    // static. It is built once, on the first pass, with the skew of that pass.
    static skewedClock clock(skew);
    o.Now = &clock;
  }
  if (auto it = h->texts.find("node.version"); it != h->texts.end()) o.Version = it->second;
  return o;
}

}  // namespace

// Builds the node, starts it, waits, and shuts it down even when the start failed. The order of
// the tests after the shutdown decides what is reported: first a start error, then removal from
// the cluster, then a listener error joined with a shutdown error, and last a shutdown error
// alone.
Error serverCLI::driveNode(const config::Config& cfg, const log::Logger& logger) {
  auto opts = nodeTestOptions(logger);
  if (!opts.ok()) return opts.error();
  auto built = node::NewWithOptions(cfg, logger, *opts);
  if (!built.ok()) {
    // Status 78 is what the help of the run command promises for a node removed from the cluster.
    // Removal can show up here, while the node is built, or later while it serves, and both paths
    // must give the same status.
    return Is(built.error(), node::ErrRemoved) ? WithExitCode(78, built.error()) : built.error();
  }
  std::shared_ptr<node::App> a = *built;
  auto [run_ctx, run_cancel] = WithCancel(ctx_);
  SignalWatch signals(run_cancel);
  Error start_err = a->Start(run_ctx);
  std::optional<Error> serve_err;
  if (!start_err) {
    logger.Info("node: started", {{"node_id", a->NodeID()},
                                  {"version", a->version()},
                                  {"control", a->ControlURL()},
                                  {"control_key_id", a->ControlKeyID()},
                                  {"public_key", a->PublicKey()}});
    out_ << "\nQuorvane edge node " << a->version() << "\n\n";
    std::vector<std::pair<std::string, std::string>> rows;
    rows.emplace_back("Node ID", a->NodeID());
    rows.emplace_back("Control server", a->ControlURL() + " (control key " + a->ControlKeyID() + ")");
    std::string listening = "http " + a->HTTPAddr();
    if (std::string https = a->HTTPSAddr(); !https.empty()) listening += ", https " + https;
    rows.emplace_back("Listening", listening);
    WriteRows(out_, rows);
    out_.flush();
    // Stays without a value when run_ctx ends, as it does when the start failed. Otherwise it
    // holds a listener failure or ErrRemoved, which is an instruction from the cluster and so is
    // not logged as a failed listener.
    serve_err = a->ServeErr().Receive(run_ctx);
    if (serve_err && !Is(*serve_err, node::ErrRemoved)) {
      logger.Error("a listener failed; shutting down", {{"err", *serve_err}});
    }
  }
  signals.Release();
  Error shut = boundedShutdown(logger, [a](const Context& c) { return a->Shutdown(c); }, nullptr);
  if (start_err) {
    if (shut) logger.Warn("shutdown after failed start", {{"err", shut}});
    if (run_ctx.Done() && (Is(start_err, ErrCanceled) || Is(start_err, ErrDeadlineExceeded))) {
      return {};
    }
    return start_err;
  }
  if (serve_err && Is(*serve_err, node::ErrRemoved)) {
    // ErrRemoved is kept as a cause, so callers can still recognise it with Is() behind the longer
    // text and the exit code. This return comes ahead of a shutdown error, so that a removed node
    // exits with 78 even if its shutdown failed.
    return WithExitCode(78, Error::WithCauses(node::ErrRemoved.Message() +
                                                  ": this node was removed from the Quorvane "
                                                  "cluster. Add the server again to reinstall it",
                                              {node::ErrRemoved}));
  }
  if (serve_err) return shut ? Join({*serve_err, shut}) : *serve_err;
  return shut;
}

// Lets a node command pass unless the machine is clearly set up for control mode. A --config file
// decides over QUORVANE_MODE, and a file without a mode counts as control. With neither a file nor
// the variable, the mode stays empty and the command passes, so keygen works before any
// configuration exists.
Error serverCLI::refuseControlMode(std::string_view name) {
  std::string mode;
  if (const char* env = std::getenv("QUORVANE_MODE"))
    mode = qv::ToLower(std::string(qv::TrimSpace(env)));
  if (configOpt_->count() > 0 && !std::string(qv::TrimSpace(configPath_)).empty()) {
    // Only the mode matters here, so the file is read without validation; a node configuration
    // that is still incomplete does not stop the command.
    auto raw = config::loadUnvalidated(configPath_, config::ProcessEnv());
    if (!raw.ok()) return raw.error();
    mode = qv::ToLower(std::string(qv::TrimSpace(raw->Mode)));
    if (mode.empty()) mode = "control";
  }
  if (mode.empty() || mode == "node") return {};
  return Errorf("{} runs on edge nodes only (mode: node); this is a control server configuration",
                name);
}

Error serverCLI::nodeKeygen(const std::string& out, const std::string& owner) {
  QV_RETURN_IF_ERROR(refuseControlMode("node keygen"));
  auto pub = node::GenerateIdentity(out, owner);
  if (!pub.ok()) return pub.error();
  // The installer reads the public key from this line, so the prefix and the single-line form are
  // an interface and not mere output.
  out_ << "::pubkey::" << *pub << "\n";
  return {};
}

Error serverCLI::nodeApplyUpgrade() {
  // The path must be given: this command does not fall back to ./server.yml, which would describe
  // a control server.
  if (configOpt_->count() == 0 || std::string(qv::TrimSpace(configPath_)).empty()) {
    return Error::New("--config is required (the node configuration, e.g. /etc/quorvane/node.yml)");
  }
  auto cfg = config::Load(configPath_);
  if (!cfg.ok()) return cfg.error();
  if (!cfg->IsNode()) return Error::New("node apply-upgrade runs on edge nodes only (mode: node)");
  log::Logger logger = cfg->NewLogger(err_);
  Error e = node::ApplyUpgradeWith(ctx_, &*cfg, node::ApplyParams{}, logger);
  // Nothing staged counts as success, so that running the upgrade unit without an upgrade does not
  // look like a failure. The test must come before the general one below.
  if (Is(e, node::ErrNoUpgradeStaged)) {
    out_ << "No upgrade is staged.\n";
    return {};
  }
  if (e) return e;
  out_ << "Upgrade applied; the node reported healthy.\n";
  return {};
}

// ---- maintenance ----

Error serverCLI::migrate() {
  auto loaded = loadConfig("migrate", true);
  if (!loaded.ok()) return loaded.error();
  const std::string& db = loaded->cfg.Database;
  // An empty file counts as absent: SQLite writes the schema into it.
  std::error_code ec;
  // Has to be found out before the store is opened, because opening creates the file. For a
  // missing file, file_size returns the largest value and sets ec: the comparison alone would be
  // true, and only the test of ec makes the result false.
  const bool existed = std::filesystem::file_size(db, ec) > 0 && !ec;
  auto st = store::Open(db);
  if (!st.ok()) return Wrapf(st.error(), "open database {}", db);
  // Opening and closing is all there is to this command. An error on close is reported too, so
  // that success is printed only after the database has been closed properly.
  if (Error e = (*st)->Close()) return Wrap(e, "close database");
  out_ << fmt::format("Database {} {} (schema version {}).\n", db,
                      existed ? "is up to date" : "created", store::StoreCore::SchemaVersion());
  return {};
}

// The database of a maintenance command, open for the command's run, with
// the 60-second limit that bounds its work; both end with the command.
struct OpenedStore {
  std::shared_ptr<store::Store> store;
  Context ctx;
  CancelFunc cancel;
  ~OpenedStore() {
    // Cancelled first, so that work still tied to the context ends before the store under it is
    // closed.
    cancel();
    (void)store->Close();
  }
  static Result<std::unique_ptr<OpenedStore>> Open(const Context& parent, const std::string& path) {
    auto st = store::Open(path);
    if (!st.ok()) return Wrapf(st.error(), "open database {}", path);
    // The 60 seconds start once the store is open, so a long schema upgrade during the open does
    // not use up the time for the command itself.
    auto [ctx, cancel] = WithTimeout(parent, seconds(60));
    // Handed out by pointer because the destructor closes the store: a copy of the struct would
    // close it a second time.
    return std::unique_ptr<OpenedStore>(new OpenedStore{*st, ctx, cancel});
  }
};

// Creates or promotes the account through EnsureAdmin. The lookup before it only serves the
// messages at the end and changes nothing.
Error serverCLI::createAdmin(const std::string& email_in, const std::string& password) {
  auto loaded = loadConfig("create-admin", true);
  if (!loaded.ok()) return loaded.error();
  const config::Config& cfg = loaded->cfg;
  auto email = service::NormalizeEmail(email_in);
  if (!email.ok()) return email.error();
  auto opened = OpenedStore::Open(ctx_, cfg.Database);
  if (!opened.ok()) return opened.error();
  store::Store* s = (*opened)->store.get();
  const Context& ctx = (*opened)->ctx;

  // The state is recorded before EnsureAdmin runs, because afterwards the account is an
  // administrator in every case and the three outcomes could not be told apart. An account that is
  // not found is the normal case of a new one; any other lookup error stops the command.
  bool existed = false, was_admin = false, was_active = false;
  auto user = s->GetUserByEmail(ctx, *email);
  if (user.ok()) {
    existed = true;
    was_admin = user->IsAdmin;
    was_active = user->Active();
  } else if (!Is(user.error(), store::ErrNotFound)) {
    return Wrapf(user.error(), "look up {}", *email);
  }
  auto svc = service::New((*opened)->store, &cfg, maintenanceLogger(cfg));
  Error e = svc->EnsureAdmin(ctx, *email, password);
  // Called before the result is tested, so that it also runs on failure: either return destroys
  // opened, which closes the store the service uses.
  svc->Wait();
  if (e) return e;
  if (!existed) {
    out_ << fmt::format("Created administrator account {}.\n", *email);
  } else if (was_admin) {
    out_ << fmt::format("{} is already an administrator; the password is unchanged.\n", *email);
  } else {
    out_ << fmt::format("{} is now an administrator; the password is unchanged.\n", *email);
  }
  // An existing account keeps its password. Promoting one with --password set therefore prints
  // both "is now an administrator" and this note, or the operator would try to sign in with the
  // wrong password.
  if (existed && !password.empty()) {
    err_ << "note: the given password was not applied to the existing account; use the password "
            "reset or the admin panel to change it.\n";
  }
  if (existed && !was_active) {
    err_ << "warning: this account is suspended; reactivate it from the admin panel before "
            "signing in.\n";
  }
  return {};
}

// Refuses or accepts before it opens the database: the email and the slug are checked, then
// whether a server is running. Only after that are the user and the plan looked up and the change
// written.
Error serverCLI::setPlan(const std::string& email_in, const std::string& plan_in, bool force) {
  auto loaded = loadConfig("set-plan", true);
  if (!loaded.ok()) return loaded.error();
  const config::Config& cfg = loaded->cfg;
  auto email = service::NormalizeEmail(email_in);
  if (!email.ok()) return email.error();
  // The slug is trimmed and put in lower case, so " Pro " finds the plan "pro".
  std::string slug = qv::ToLower(std::string(qv::TrimSpace(plan_in)));
  if (slug.empty()) return Error::New("--plan must not be empty");

  bool running = false;
  auto in_use = app::DataDirInUse(DataDirOf(cfg));
  if (!in_use.ok()) {
    // Not knowing whether a server is running is treated as if one were: without --force the
    // command refuses, and with it running becomes true, so the warning at the end is printed.
    if (!force) {
      return Error::WithCauses(
          fmt::format("cannot tell whether a server is running ({}); stop it and retry, or pass "
                      "--force",
                      in_use.error()),
          {in_use.error()});
    }
    running = true;
  } else {
    running = *in_use;
  }
  if (running && !force) {
    return Error::New(
        "a quorvane-server is running on this data directory; it would apply a plan written here "
        "only at its next periodic check (within about a minute). Change the plan in the admin "
        "panel (Admin > Users) or with the Integration API (PUT "
        "/api/integration/v1/accounts/{external_id}/plan), which apply it everywhere at once; or "
        "stop the server first, or pass --force to write it anyway");
  }
  auto opened = OpenedStore::Open(ctx_, cfg.Database);
  if (!opened.ok()) return opened.error();
  store::Store* s = (*opened)->store.get();
  const Context& ctx = (*opened)->ctx;

  auto user = s->GetUserByEmail(ctx, *email);
  if (!user.ok()) {
    if (Is(user.error(), store::ErrNotFound)) return Errorf("no account with email {}", *email);
    return Wrapf(user.error(), "look up {}", *email);
  }
  auto plan = s->GetPlanBySlug(ctx, slug);
  if (!plan.ok()) {
    if (Is(plan.error(), store::ErrNotFound)) {
      // The message lists the existing slugs to help with a typing error. If the list cannot be
      // read or is empty, "none found" stands in, and the error still names the unknown slug.
      std::string slugs = "none found";
      if (auto plans = s->ListPlans(ctx); plans.ok() && !plans->empty()) {
        std::vector<std::string> names;
        for (const auto& p : *plans) names.push_back(p.Slug);
        slugs = fmt::format("{}", fmt::join(names, ", "));
      }
      return Errorf("no plan with slug {} (available: {})", Quote(slug), slugs);
    }
    return Wrapf(plan.error(), "look up plan {}", Quote(slug));
  }
  // Nothing is written and no audit entry is made when the plan would not change, so the command
  // can be repeated without effect.
  if (user->PlanID == plan->ID) {
    out_ << fmt::format("{} is already on plan {}.\n", user->Email, slug);
    return {};
  }
  // The old plan is needed only for the messages. If it cannot be read, its number is shown
  // instead: plan id 7 appears as "#7".
  std::string old_slug = "#" + std::to_string(user->PlanID);
  if (auto old = s->GetPlan(ctx, user->PlanID); old.ok()) old_slug = old->Slug;
  if (Error e = s->SetUserPlan(ctx, user->ID, plan->ID)) return Wrap(e, "set plan");
  // The plan is already written at this point, so a failed audit entry is only a warning. Returned
  // as an error, it would suggest that the plan had not changed.
  if (Error e = s->AddAudit(ctx, 0, "user.plan", user->Email,
                            fmt::format("plan {} -> {} (quorvane-server set-plan)", old_slug, slug))) {
    err_ << fmt::format("warning: the plan was changed but the audit log entry failed: {}\n", e);
  }
  out_ << fmt::format("{}: plan {} -> {} ({}).\n", user->Email, old_slug, slug, plan->Name);
  if (running) {
    err_ << "warning: a server is running: it applies the new plan (on the control server and the "
            "edge servers) at its next periodic check, within about a minute. Change plans in the "
            "admin panel or with the Integration API to apply them everywhere at once.\n";
  }
  return {};
}

// Works on the key files alone and opens no database. The running server is not told; it uses the
// new key after its next restart, which the output says.
Error serverCLI::rotateTicketKey() {
  auto loaded = loadConfig("rotate-ticket-key", true);
  if (!loaded.ok()) return loaded.error();
  auto box = secretbox::Load(&loaded->cfg);
  if (!box.ok()) {
    // This one cause gets its own text, because the operator can fix it by setting the named
    // variable; other errors are passed on unchanged.
    if (Is(box.error(), secretbox::ErrSecretsKeyRequired)) {
      return Error::New(
          "cluster.require_secrets_key is set but no secrets key is configured; set "
          "QUORVANE_SECRETS_KEY");
    }
    return box.error();
  }
  for (const auto& w : (*box)->Warnings()) err_ << "warning: " << w << "\n";
  std::string dropped;
  auto kid = cluster::RotateTicketKey(loaded->cfg, box->get(), std::chrono::system_clock::now(),
                                      &dropped);
  // Printed before kid is tested, so that the note about a dropped key is not lost when the
  // rotation fails afterwards.
  if (!dropped.empty()) err_ << dropped << "\n";
  if (!kid.ok()) return kid.error();
  out_ << fmt::format(
      "New ticket key {} created. Restart the control server to use it; the previous key stays "
      "valid for {}.\n",
      *kid, FormatDuration(cluster::kPrevTicketKeyValidity));
  return {};
}

}  // namespace

Error WithExitCode(int code, Error cause) {
  // The text is copied before cause is moved. Inside the call below, the order in which the
  // arguments are evaluated is not fixed, so the message could be read from an error that is
  // already empty.
  std::string text = cause.Message();
  return Error::Typed(exitError{code}, std::move(text), std::move(cause));
}

// Replaces the common product prefix with the name of this binary: "quorvane 1.2.3" becomes
// "quorvane-server 1.2.3". Text without that prefix is returned unchanged.
std::string versionString() {
  std::string v = version::String();
  constexpr std::string_view kPrefix = "quorvane ";
  if (v.rfind(kPrefix, 0) == 0) return "quorvane-server " + v.substr(kPrefix.size());
  return v;
}

// Makes a URL fit for the terminal and the log: user info, query and fragment are removed, and
// scheme, host, port and path remain. A text that does not parse or has no host is replaced by a
// fixed phrase and not echoed, since it could still contain a password.
std::string publicURL(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return "(invalid URL)";
  // The parse result is a read-only view into text, so the parts are removed from a copy that owns
  // its buffer.
  boost::urls::url u(*parsed);
  // Must be read before the parts are removed. The fragment is left out of it: dropping one alone
  // does not add the remark.
  bool hidden = u.has_userinfo() || u.has_query();
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  std::string out(u.buffer());
  if (hidden) out += " (credentials and query hidden)";
  return out;
}

// Must be called before any thread starts: changing the environment while another thread reads it
// is a data race, and the flag set here has no lock. A second call finds the variable gone and
// leaves the flag as it is.
void ClearSSLKeyLogFile() {
  if (std::getenv("SSLKEYLOGFILE") == nullptr) return;
  ::unsetenv("SSLKEYLOGFILE");
  ssl_key_log_cleared = true;
}

// Each call gets a fresh serverCLI, so no flag value carries over from one command line to the
// next. The status is returned and not passed to exit; only a shutdown that overruns its limit
// ends the process from within.
int execute(const Context& ctx, const std::vector<std::string>& args, std::istream& in,
            std::ostream& out, std::ostream& err) {
  serverCLI cli(ctx, in, out, err);
  return cli.run(args);
}

}  // namespace qv::cmd
