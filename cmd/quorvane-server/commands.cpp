#include "cmd/quorvane-server/commands.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <functional>

#include "internal/version/version.h"

namespace qv::cmd {

namespace {

// Exit status of a failed command: the error's own code when it carries one.
int ExitStatusOf(const Error& e) {
  if (const ExitCode* c = As<ExitCode>(e)) return c->code;
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"quorvane-server: the server side of the quorvane tunnel service",
               "quorvane-server"};
  app.require_subcommand(1);
  std::string config_path;
  app.add_option("--config", config_path,
                 "configuration file (default server.yml in the working directory when it exists)");

  std::function<Error()> action;
  CLI::App* version = app.add_subcommand("version", "print the version and exit");
  version->callback([&] {
    action = [&]() -> Error {
      out << qv::version::String() << "\n";
      return {};
    };
  });

  // CLI11 wants argv order reversed for its vector form.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "quorvane-server: " << e.what() << "\n";
    err << "Run 'quorvane-server --help' for usage.\n";
    return 2;
  }
  if (!action) return 0;
  if (Error e = action()) {
    err << fmt::format("quorvane-server: {}\n", e);
    return ExitStatusOf(e);
  }
  return 0;
}

}  // namespace qv::cmd
