// libFuzzer target: the HTTP/2 server connection (framing, stream states,
// flow control, header decoding and field checks), fed the input as the
// frames a client sends after its preface and first SETTINGS. The handler
// reads the whole body and answers, so request streams run to their end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/mem_stream.h"
#include "internal/platform/http/http2_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = qv::platform::http;
  boost::asio::io_context io(1);
  std::string input("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  input.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  input.append(reinterpret_cast<const char*>(data), size);
  auto stream = std::make_shared<qv::fuzz::MemStream>(io.get_executor(), std::move(input));
  http::h2::Config cfg;
  cfg.handler = http::Func([](qv::Context, http::Request& r,
                              http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto body = co_await http::ReadAll(*r.body, 1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    (void)co_await w.AsyncWrite(body.ok() ? r.method + " " + r.path : "body error");
    (void)co_await w.AsyncFlush();
    (void)w.Write(std::string(20000, 'x'));
  });
  cfg.max_header_list = 64 << 10;
  auto conn = http::h2::NewConnection(io.get_executor(), stream, std::move(cfg));
  conn->Start([] {});
  io.run();
  return 0;
}
