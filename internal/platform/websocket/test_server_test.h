// A WebSocket server on a loopback port for tests: the HTTP server with a
// handler that accepts the upgrade and hands each connection to a callback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "internal/platform/http/handler.h"
#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tls/tls.h"
#include "internal/platform/websocket/websocket.h"

namespace qv::platform::websocket::wstest {

namespace asio = boost::asio;

// Runs a coroutine on a strand of rt and waits for it (with a generous cap).
template <class F>
void RunCo(Runtime& rt, F f) {
  // The callable is moved into the spawned operation, so its captures live until the coroutine
  // ends. The calling thread then blocks, so other threads must be running rt.
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), std::move(f), asio::use_future);
  // A fatal assertion returns from this helper alone: after a timeout the test body goes on, and
  // the coroutine is not cancelled.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Rethrows in the test's thread whatever exception the coroutine ended with.
  fut.get();
}

class WSServer {
 public:
  using OnConn = std::function<asio::awaitable<void>(ConnPtr)>;

  WSServer(Runtime& rt, OnConn on_conn, AcceptOptions opts = {},
           std::shared_ptr<tls::TLSConfig> tls = nullptr)
      : tls_(tls != nullptr) {
    // Port 0 lets the system pick a free port, which port() reads back, so tests running side by
    // side do not collide.
    auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    ln_ = *ln;
    auto h = http::Func([on_conn, opts](Context ctx, http::Request& r,
                                        http::ResponseWriter& w) -> asio::awaitable<void> {
      auto c = co_await Accept(ctx, w, r, opts);
      // A refused upgrade has already been answered by Accept, so the callback runs only for an
      // established connection.
      if (c.ok()) co_await on_conn(*c);
    });
    srv_ = std::make_unique<http::Server>(rt.executor(), h);
    // Shared with the completion handler, so the promise outlives this object if Serve ends late.
    auto p = std::make_shared<std::promise<Error>>();
    served_ = p->get_future();
    asio::co_spawn(asio::make_strand(rt.executor()), srv_->Serve(ln_, std::move(tls)),
                   [p](std::exception_ptr, Error e) { p->set_value(e); });
  }
  ~WSServer() {
    (void)srv_->Close();
    // Serve runs on srv_, so it gets up to five seconds to finish before the members go.
    served_.wait_for(std::chrono::seconds(5));
  }
  int port() const { return ln_->Port(); }
  std::string url(std::string_view path = "/_quorvane/tunnel") const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
           std::string(path);
  }

 private:
  bool tls_;
  http::ListenerPtr ln_;
  std::unique_ptr<http::Server> srv_;
  std::future<Error> served_;
};

// A throw-away self-signed certificate for localhost and 127.0.0.1.
struct TestCert {
  std::string cert_pem, key_pem;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline TestCert MakeCert() {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/qvwsXXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string d = dir;
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // Both files are read into memory before their directory is removed.
  TestCert c{Slurp(d + "/cert.pem"), Slurp(d + "/key.pem")};
  std::system(("rm -rf " + d).c_str());
  return c;
}

}  // namespace qv::platform::websocket::wstest
