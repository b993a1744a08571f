// libFuzzer target: the WebSocket frame decoder on the server side (masks,
// lengths, fragments, control frames, close codes, UTF-8 of text), fed the
// input as the client's bytes after an accepted upgrade.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz/mem_stream.h"
#include "internal/platform/websocket/websocket.h"

namespace {

boost::asio::awaitable<void> ReadAllMessages(qv::platform::StreamPtr stream, std::string input) {
  namespace ws = qv::platform::websocket;
  qv::platform::http::Request r;
  r.method = "GET";
  r.target = "/ws";
  r.path = "/ws";
  r.raw_path = "/ws";
  r.host = "example.com";
  r.proto = "HTTP/1.1";
  r.proto_major = 1;
  r.proto_minor = 1;
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Sec-WebSocket-Version", "13");
  r.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  ws::AcceptOptions opts;
  opts.read_limit = 1 << 20;
  auto conn = co_await ws::AcceptHijacked(qv::Context::Background(), stream, std::move(input), r,
                                          opts);
  if (!conn.ok()) co_return;
  for (int i = 0; i < 1000; ++i) {
    auto m = co_await (*conn)->Read(qv::Context::Background());
    if (!m.ok()) break;
  }
  (*conn)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io(1);
  // The frames come as bytes read past the head and from the stream alike.
  std::string all(reinterpret_cast<const char*>(data), size);
  std::size_t split = size == 0 ? 0 : static_cast<unsigned char>(all[0]) % (size + 1);
  auto stream = std::make_shared<qv::fuzz::MemStream>(io.get_executor(), all.substr(split));
  boost::asio::co_spawn(io, ReadAllMessages(stream, all.substr(0, split)), boost::asio::detached);
  io.run();
  return 0;
}
