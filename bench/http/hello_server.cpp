// A minimal server for the load test: every request gets "Hello, World!".
// Usage: http_hello_server <threads> <port-file>; it writes the bound port to
// port-file and serves until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"

namespace http = qv::platform::http;

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const char* port_file = argc > 2 ? argv[2] : nullptr;
  qv::Runtime rt(threads);
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) {
    std::fprintf(stderr, "listen: %s\n", ln.error().Message().c_str());
    return 1;
  }
  auto handler = http::Func(
      [](qv::Context, http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write("Hello, World!");
        co_return;
      });
  http::Server srv(rt.executor(), handler);
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), srv.Serve(*ln),
                        boost::asio::detached);
  if (port_file) {
    std::ofstream(port_file) << (*ln)->Port() << "\n";
  } else {
    std::printf("%d\n", (*ln)->Port());
    std::fflush(stdout);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Close();
  return 0;
}
