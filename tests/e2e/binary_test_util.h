// Helpers of the tests that run the real binary: a child process with its
// output captured, curl, the webhook receiver, and a tiny local HTTP or echo
// service.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/net/free_port_test.h"

namespace qv::cmd::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A new directory of its own for the running test, named after it. The
// random suffix keeps two runs of the same test (another build tree on the
// same machine) from sharing a data directory and its lock.
inline fs::path FreshTestDir(const std::string& prefix) {
  std::string tmpl =
      (fs::path(::testing::TempDir()) /
       (prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX"))
          .string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A loopback port that was free a moment ago, for a listener whose port must
// be known before the start (a URL names it, a peer dials it).
inline int FreePort() { return platform::net::testing::FreeLoopbackPort(); }

// A listener of another process's on 127.0.0.1:port, as a busy port looks
// to a start; the descriptor, -1 when the port could not be had.
inline int HoldLoopbackPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How often needle occurs in s (overlapping occurrences counted).
inline size_t Count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
  return n;
}

// The value of a JSON member (string or integer) in a flat answer.
inline std::string MemberOf(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + name + "\":(\"[^\"]*\"|-?[0-9]+)"))) return "";
  std::string v = m[1];
  return v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// Polls `pred` every 50 ms until it holds or `limit` passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Today's date in UTC, as the usage rows write it ("2006-01-02").
inline std::string UTCDay() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A child process with its standard output and error captured.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& cwd) {
    // Close-on-exec: another child started meanwhile must not keep a copy
    // (dup2 onto 1 and 2 clears the flag for this one).
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls are sound. Another thread may hold
    // the allocator's lock at the fork, and a child that allocates then
    // waits for it forever (seen: `migrate` that never started).
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string dir = cwd.string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Pump(fd, err_); });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    for (auto& t : readers_) t.join();
  }
  std::string Out() {
    std::lock_guard<std::mutex> g(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> g(mu_);
    return err_;
  }
  // Waits until standard output holds `needle`, or the child exits.
  bool WaitOut(const std::string& needle, std::chrono::seconds limit) {
    return waitFor([&] { return Out().find(needle) != std::string::npos; }, limit);
  }
  // The same for standard error, where the server logs: a line logged just
  // after the message a peer has seen may not be there yet when the peer is.
  bool WaitErr(const std::string& needle, std::chrono::seconds limit) {
    return waitFor([&] { return Err().find(needle) != std::string::npos; }, limit);
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // The exit status, or -1 when the child is still running after `limit`.
  int Wait(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!exited_) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    awaitOutput();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  template <typename Pred>
  bool waitFor(Pred holds, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (holds()) return true;
      if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
      if (exited_) {
        awaitOutput();
        return holds();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Pump(int fd, std::string& into) {
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      std::lock_guard<std::mutex> g(mu_);
      into.append(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    pumped_.fetch_add(1);
  }
  // Once the child has exited, what it wrote may still be in the pipes:
  // a caller reading Out() right after Wait must see all of it. A process
  // the child left behind can hold the pipes open, so the wait is bounded.
  void awaitOutput() {
    auto end = Clock::now() + std::chrono::seconds(5);
    while (pumped_.load() < static_cast<int>(readers_.size()) && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
  std::atomic<int> pumped_{0};
};

inline std::string Curl(const std::string& url, const std::string& extra = "") {
  std::string cmd =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 20 " + extra + " '" + url + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 64> buf;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  return out;
}

// The whole output of a shell command.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The webhook receiver of the dispatcher's tests: checks every signature,
// logs each delivery as a JSON line and answers as scripted (204, or
// "hang": never, "200big": 200 with a 1 MiB body). For tests built with the
// receiver's path.
#ifdef QV_WEBHOOK_RECEIVER
class WebhookReceiver {
 public:
  WebhookReceiver(const std::string& secret, const fs::path& dir)
      : log_(dir / "webhooks.jsonl"),
        child_({"/usr/bin/python3", QV_WEBHOOK_RECEIVER, secret, log_.string()}, dir) {
    if (child_.WaitOut("\n", std::chrono::seconds(30)))
      port_ = std::to_string(std::atoi(child_.Out().c_str()));
  }
  const std::string& port() const { return port_; }
  void Mode(const std::string& mode) {
    Shell("curl -s -o /dev/null --max-time 20 -X POST --data-binary '{\"mode\":\"" + mode +
          "\"}' http://127.0.0.1:" + port_ + "/_control");
  }
  // The deliveries so far, one JSON line each.
  std::vector<std::string> Lines() {
    std::ifstream f(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // The deliveries of one event type (the X-Quorvane-Event header), waiting
  // up to limit for at least n of them.
  std::vector<std::string> Await(const std::string& event, size_t n, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    std::vector<std::string> got;
    for (;;) {
      got.clear();
      for (const auto& l : Lines())
        if (l.find("\"event\": \"" + event + "\"") != std::string::npos) got.push_back(l);
      if (got.size() >= n || Clock::now() > end) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static std::string Delivery(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("\"delivery\": \"(evt_[a-z2-7]+)\""))
               ? std::string(m[1])
               : std::string();
  }

 private:
  fs::path log_;
  Child child_;
  std::string port_;
};
#endif

// A tiny local service: HTTP that answers one text, or a TCP echo; it
// prints its port on the first line.
constexpr const char* kLocalServers = R"PY(
import socket, sys, threading
mode = sys.argv[1]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
print(srv.getsockname()[1], flush=True)
def serve(c):
    with c:
        if mode == "echo":
            while True:
                b = c.recv(4096)
                if not b:
                    return
                c.sendall(b)
        data = b""
        while b"\r\n\r\n" not in data:
            b = c.recv(4096)
            if not b:
                return
            data += b
        body = b"hello from the local service\n"
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// The cloud service's verify endpoint stand-in of the key verifier's tests,
// scripted over HTTP.
class FakeVerify {
 public:
  FakeVerify(const std::string& script, const std::string& secret, const fs::path& dir)
      : child_({"/usr/bin/python3", script, secret}, dir) {
    if (child_.WaitOut("\n", std::chrono::seconds(30))) {
      std::smatch m;
      std::string out = child_.Out();
      if (std::regex_search(out, m, std::regex("PORT ([0-9]+)"))) port_ = m[1];
    }
  }
  const std::string& port() const { return port_; }
  // Each key's answers, used once each (the last one sticks).
  void Script(const std::string& key, const std::string& responses_json) {
    std::string body = "{\"key\":\"" + key + "\",\"responses\":" + responses_json + "}";
    Shell("curl -s -o /dev/null --max-time 20 -X POST --data-binary '" + body +
          "' http://127.0.0.1:" + port_ + "/_script");
  }
  void Release() {
    Shell("curl -s -o /dev/null --max-time 20 -X POST http://127.0.0.1:" + port_ + "/_release");
  }

 private:
  Child child_;
  std::string port_;
};

#ifdef QV_SERVER_BIN
// `quorvane-server run` on dir's server.yml, in dir, once its banner is out.
inline void StartServer(const fs::path& dir, std::unique_ptr<Child>* server) {
  *server = std::make_unique<Child>(
      std::vector<std::string>{QV_SERVER_BIN, "run", "--config", (dir / "server.yml").string()},
      dir);
  ASSERT_TRUE((*server)->WaitOut("Press Ctrl+C to stop.\n", std::chrono::seconds(60)))
      << (*server)->Out() << (*server)->Err();
}

// SIGTERM: the binary exits 0, within the 15 seconds a shutdown may take.
inline void StopServer(Child& server) {
  auto signalled = Clock::now();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(60)), 0) << server.Err();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(15));
}
// The text without its trailing line breaks and blanks.
inline std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// sqlite3 on the data directory's database (dir/data/quorvane.db): its output
// and errors, trimmed.
inline std::string SQLite(const fs::path& dir, const std::string& sql) {
  return TrimEnd(Shell("sqlite3 -cmd '.timeout 10000' " + (dir / "data" / "quorvane.db").string() +
                       " \"" + sql + "\" 2>&1"));
}

// A node key from `node keygen`, run in dir/keygen, written to dir/name; its
// public key text.
inline std::string NodeKeygen(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir / "keygen");
  std::string out = Shell("cd " + (dir / "keygen").string() + " && " + QV_SERVER_BIN +
                          " node keygen --out " + (dir / name).string());
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, std::regex("::pubkey::([A-Za-z0-9_-]+)"))) << out;
  return m.size() > 1 ? m[1].str() : "";
}

// A tunnel domain's certificate and key uploaded the way an operator's
// upload leaves them in the control server's data directory (dir/data).
inline void UploadManualCert(const fs::path& dir, const std::string& domain,
                             const fs::path& cert, const fs::path& key) {
  fs::path upload = dir / "data" / "cluster" / "manual-certs" / domain;
  fs::create_directories(upload);
  fs::copy_file(cert, upload / "fullchain.pem");
  fs::copy_file(key, upload / "privkey.pem");
  fs::permissions(upload / "privkey.pem", fs::perms(0600));
}

// The control server's public key text, from its key file in the data
// directory.
inline std::string ControlKeyText(const fs::path& dir) {
  std::string b64 = TrimEnd(
      Shell("grep -v ': ' '" + (dir / "data" / "cluster" / "control_ed25519.key").string() +
            "' | grep -v '^$' | openssl pkey -pubout -outform DER | tail -c 32 | base64 | tr '+/' "
            "'-_' | tr -d '='"));
  return "ed25519:" + b64;
}
#endif

}  // namespace qv::cmd::testing
