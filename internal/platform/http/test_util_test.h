// Shared helpers of the http package's tests: a server on a loopback port
// with its own runtime, an echo handler, raw socket exchanges, a curl runner,
// and an in-memory response writer with requests made without a connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http::testing {

// Sun, 06 Nov 1994 08:49:37 GMT: the modification time of the conditional-request tests.
inline const std::chrono::system_clock::time_point kModTime =
    std::chrono::system_clock::from_time_t(784111777);

// A response writer that keeps everything in memory.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Error Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return Error();
  }
  void Flush() override {}
  int StatusCode() const override { return status; }
  Headers h;
  int status = 0;
  std::string body;
};

// Echoes method, path, query, remote address and the whole body.
inline HandlerPtr EchoHandler() {
  return Func([](Context, Request& r, ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body, 1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("X-Proto", r.proto);
    (void)w.Write(r.method + " " + r.path + "?" + r.raw_query +
                  " body=" + (body.ok() ? *body : "ERR"));
  });
}

// A request as the server would hand it over, without a connection.
inline Request MakeRequest(std::string method, std::string target,
                           std::string host = "example.com") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  r.host = std::move(host);
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.path = Unescape(r.raw_path, false).value_or(r.raw_path);
  return r;
}

class TestServer {
 public:
  explicit TestServer(HandlerPtr h, ServerOptions o = {},
                      std::shared_ptr<tls::TLSConfig> tls = nullptr)
      : rt_(4) {
    auto ln = Listen(rt_.executor(), "127.0.0.1:0");
    if (!ln.ok()) std::abort();
    ln_ = *ln;
    srv_ = std::make_unique<Server>(rt_.executor(), std::move(h), std::move(o));
    auto p = std::make_shared<std::promise<Error>>();
    served_ = p->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()),
                          srv_->Serve(ln_, std::move(tls)),
                          [p](std::exception_ptr, Error e) { p->set_value(e); });
  }
  ~TestServer() {
    (void)srv_->Close();
    if (served_.valid()) served_.wait_for(std::chrono::seconds(5));
  }
  int port() const { return ln_->Port(); }
  Server& server() { return *srv_; }
  Runtime& runtime() { return rt_; }
  std::future<Error>& served() { return served_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  Runtime rt_;
  ListenerPtr ln_;
  std::unique_ptr<Server> srv_;
  std::future<Error> served_;
};

inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct ReadResult {
  std::string data;
  bool closed = false;  // the peer ended the connection (EOF or reset)
};

// Reads until the peer closes, `until` appears in the data, or `limit` passes.
inline ReadResult ReadFor(int fd, std::chrono::milliseconds limit, std::string_view until = {}) {
  ReadResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!until.empty() && r.data.find(until) != std::string::npos) return r;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.data.append(buf, static_cast<std::size_t>(n));
  }
}

inline ReadResult Exchange(int port, std::string_view req,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  int fd = Dial(port);
  if (fd < 0) return {"", true};
  SendAll(fd, req);
  auto r = ReadFor(fd, limit);
  ::close(fd);
  return r;
}

// Runs a shell command; its standard output (and error when merged by the caller).
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

inline int StatusOf(std::string_view resp) {
  if (!resp.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(resp.substr(9, 3)).c_str());
}

}  // namespace qv::platform::http::testing
