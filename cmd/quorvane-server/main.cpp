// Program entry: hands the arguments to the command line.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvane-server/commands.h"
#include "internal/server/cluster/cluster.h"

int main(int argc, char** argv) {
  qv::cmd::ClearSSLKeyLogFile();
  // The hub extensions, before any hub is built.
  qv::cluster::RegisterExtensions();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::cmd::execute(qv::Context::Background(), args, std::cin, std::cout, std::cerr);
}
