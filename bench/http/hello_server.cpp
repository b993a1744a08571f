// A minimal server for the load tests: "/" answers "Hello, World!", "/file"
// answers the bytes of a file read once at start.
// Usage: http_hello_server <threads> <port-file> [--file PATH]
//        [--tls CERT.pem KEY.pem]
// It writes the bound port to port-file and serves until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/lib/stop_signals.h"
#include "internal/platform/http/server.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tls/tls.h"

namespace http = qv::platform::http;
namespace tls = qv::platform::tls;

static std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int main(int argc, char** argv) {
  qv::bench::StopSignals stop;  // before any thread starts
  int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const char* port_file = argc > 2 ? argv[2] : nullptr;
  std::string file;
  std::shared_ptr<tls::TLSConfig> tls;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
      file = ReadFile(argv[++i]);
    } else if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      std::string cert = ReadFile(argv[i + 1]), key = ReadFile(argv[i + 2]);
      i += 2;
      auto c = tls::Certificate::FromPEM(cert, key);
      if (!c.ok()) {
        std::fprintf(stderr, "certificate: %s\n", c.error().Message().c_str());
        return 1;
      }
      tls::TLSServerOptions o;
      o.certificate = *c;
      // As the edge's TLS listeners: HTTP/2 for the clients that take it.
      o.next_protos = {"h2", "http/1.1"};
      auto cfg = tls::TLSConfig::New(o);
      if (!cfg.ok()) {
        std::fprintf(stderr, "tls: %s\n", cfg.error().Message().c_str());
        return 1;
      }
      tls = *cfg;
    }
  }
  qv::Runtime rt(threads);
  auto ln = http::Listen(rt.executor(), "127.0.0.1:0");
  if (!ln.ok()) {
    std::fprintf(stderr, "listen: %s\n", ln.error().Message().c_str());
    return 1;
  }
  auto handler = http::Func([&file](qv::Context, http::Request& r,
                                    http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    if (r.path == "/file") {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(file.size()));
      (void)co_await w.AsyncWrite(file);
      co_return;
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("Hello, World!");
  });
  http::ServerOptions opts;
  opts.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  http::Server srv(rt.executor(), handler, opts);
  boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), srv.Serve(*ln, tls),
                        boost::asio::detached);
  if (port_file) {
    std::ofstream(port_file) << (*ln)->Port() << "\n";
  } else {
    std::printf("%d\n", (*ln)->Port());
    std::fflush(stdout);
  }
  stop.Wait();
  (void)srv.Close();
  return 0;
}
