// Running shell commands from tests: the real scripts under the real dash.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::provision::testing {

struct shellOut {
  int status = -1;
  std::string out, err;
};

inline std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Runs `cmd` through sh -c with `input` as its standard input.
inline shellOut shell(const std::string& cmd, const std::string& input = "") {
  char dir[] = "/tmp/qvsh.XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string d = dir;
  writeFile(d + "/in", input);
  std::string full = "(" + cmd + ") <" + d + "/in >" + d + "/out 2>" + d + "/err";
  int rc = std::system(full.c_str());
  shellOut o;
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = readFile(d + "/out");
  o.err = readFile(d + "/err");
  std::system(("rm -rf " + d).c_str());
  return o;
}

}  // namespace qv::provision::testing
