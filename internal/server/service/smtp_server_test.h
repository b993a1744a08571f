// Debian's aiosmtpd in a child process for the tests that send mail: it
// listens on a free loopback port (testdata/smtp_server.py) and reports
// every EHLO, AUTH, MAIL, RCPT and DATA as one JSON line, collected here.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/format/base64.h"

extern char** environ;

namespace qv::service::testing {

// aiosmtpd in a child process; its JSON event lines are collected.
class SMTPServer {
 public:
  explicit SMTPServer(std::vector<std::string> args) {
#ifdef QV_SMTP_SERVER_SCRIPT
    std::string script = QV_SMTP_SERVER_SCRIPT;  // a test of another package
#else
    std::string script = std::string(QV_PACKAGE_DIR) + "/testdata/smtp_server.py";
#endif
    std::vector<std::string> argv = {"/usr/bin/python3", "-u", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  ~SMTPServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits for the ready line; 0 when the server did not come up.
  int Port() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return port_ != 0 || eof_; });
    return port_;
  }

  // Every event of the given kind so far.
  std::vector<boost::json::object> Events(std::string_view kind) {
    std::lock_guard lk(mu_);
    std::vector<boost::json::object> out;
    for (const auto& e : events_) {
      if (e.at("event").as_string() == kind) out.push_back(e);
    }
    return out;
  }

  // Waits until `count` events of the kind arrived (after a delivery the
  // server may still be writing its line when the client returns).
  bool WaitFor(std::string_view kind, std::size_t count = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (e.at("event").as_string() == kind) ++seen;
      }
      return seen >= count || eof_;
    }) && !eof_;
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object()) continue;
        std::lock_guard lk(mu_);
        auto& o = v.as_object();
        if (o.at("event").as_string() == "ready") port_ = static_cast<int>(o.at("port").as_int64());
        events_.push_back(o);
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> events_;
  int port_ = 0;
  bool eof_ = false;
};

// The message of a "data" event.
inline std::string DataContent(const boost::json::object& data_event) {
  return base64::Decode(std::string(data_event.at("content").as_string()), base64::kStd)
      .value_or("");
}

// A quoted-printable body decoded: soft breaks joined, "=XX" turned into bytes.
inline std::string DecodeQuotedPrintable(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
    } else if (s.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace qv::service::testing
