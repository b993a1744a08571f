// The real binary serving the website: a fresh data directory, a fixed
// loopback port (so the dashboard's own URLs are right), and curl through the
// dashboard host.
#pragma once

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "internal/platform/net/free_port_test.h"
#include "tests/e2e/binary_test_util.h"

namespace qv::cmd::testing {

struct CurlReply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Field(const std::string& name) const {
    std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? std::string(m[1]) : std::string();
  }
  std::vector<std::string> SetCookies() const {
    std::vector<std::string> out;
    std::regex re("\r\nSet-Cookie: ([^\r]*)", std::regex::icase);
    for (std::sregex_iterator it(head.begin(), head.end(), re), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

class Site {
 public:
  // Starts `quorvane-server run` with the public scheme and extra YAML lines.
  Site(const fs::path& dir, const std::string& scheme, const std::string& extra = "")
      : dir_(dir), port_(platform::net::testing::FreeLoopbackPort()) {
    config_ = (dir_ / "server.yml").string();
    std::ofstream(config_) << "base_domain: localhost\n"
                           << "public_scheme: " << scheme << "\n"
                           << "public_port: " << port_ << "\n"
                           << "listen:\n  http: 127.0.0.1:" << port_ << "\n"
                           << "tcp:\n  bind_addr: 127.0.0.1\n  port_range: 43100-43999\n"
                           << "data_dir: " << (dir_ / "data").string() << "\n"
                           << extra;
  }
  // `wrap` is a shell line that runs the binary's command line given as "$@".
  bool Start(const std::string& wrap = "") {
    std::vector<std::string> args = {QV_SERVER_BIN, "run", "--config", config_};
    if (!wrap.empty()) {
      args.insert(args.begin(), {"/bin/sh", "-c", wrap, "sh"});
    }
    server_ = std::make_unique<Child>(args, dir_);
    return server_->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60));
  }
  Child& server() { return *server_; }
  int port() const { return port_; }
  std::string host() const { return "dashboard.localhost"; }
  std::string base() const { return "http://" + host() + ":" + std::to_string(port_); }
  const std::string& config() const { return config_; }

  // curl -i through the dashboard host; `args` go before the URL.
  CurlReply Curl(const std::string& path, const std::string& args = "") const {
    std::string cmd = "curl -sS -i --max-time 30 --resolve " + host() + ":" +
                      std::to_string(port_) + ":127.0.0.1 " + args + " " +
                      ShellQuote(base() + path) + " 2>&1";
    std::string out = Shell(cmd);
    CurlReply r;
    // Skip interim answers (100 Continue).
    std::size_t at = 0;
    for (;;) {
      auto end = out.find("\r\n\r\n", at);
      if (end == std::string::npos) {
        r.head = out.substr(at);
        break;
      }
      std::string head = out.substr(at, end - at);
      if (head.rfind("HTTP/1.1 1", 0) == 0) {
        at = end + 4;
        continue;
      }
      r.head = "\r\n" + head;
      r.body = out.substr(end + 4);
      break;
    }
    std::smatch m;
    if (std::regex_search(r.head, m, std::regex("HTTP/1\\.[01] ([0-9]{3})"))) {
      r.status = std::stoi(m[1]);
    }
    return r;
  }

 private:
  fs::path dir_;
  int port_;
  std::string config_;
  std::unique_ptr<Child> server_;
};

}  // namespace qv::cmd::testing
