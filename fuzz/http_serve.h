// Serves one in-memory connection with the HTTP server, for the fuzz
// targets of the request head parser and the chunked body decoder: the
// handler reads the whole body (so chunked framing is decoded) and answers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "fuzz/mem_stream.h"
#include "internal/platform/http/server.h"

namespace qv::fuzz {

// Hands out one stream, then fails as a closed listener does.
class OneShotListener final : public platform::http::Listener {
 public:
  explicit OneShotListener(platform::StreamPtr s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<platform::StreamPtr>> Accept() override {
    if (s_) co_return std::move(s_);
    co_return Error::New("fuzz: listener closed");
  }
  Error Close() override {
    s_.reset();
    return {};
  }
  std::string Addr() const override { return "192.0.2.2:80"; }
  int Port() const override { return 80; }

 private:
  platform::StreamPtr s_;
};

inline void ServeInput(std::string input) {
  namespace http = platform::http;
  boost::asio::io_context io(1);
  auto handler = http::Func([](Context, http::Request& r,
                               http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto body = co_await http::ReadAll(*r.body, 1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(body.ok() ? r.method + " " + r.path : "body error");
  });
  http::ServerOptions o;
  o.max_header_bytes = 64 << 10;
  auto srv = std::make_unique<http::Server>(io.get_executor(), handler, o);
  auto stream = std::make_shared<MemStream>(io.get_executor(), std::move(input));
  auto ln = std::make_shared<OneShotListener>(stream);
  boost::asio::co_spawn(io, srv->Serve(ln), boost::asio::detached);
  io.run();
  srv->Close();
  io.restart();
  io.run();
}

}  // namespace qv::fuzz
