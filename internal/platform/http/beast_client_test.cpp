// Keep-alive with Beast's own client: the one test that instantiates Beast's
// stream algorithms, in a file of its own to keep compile times down.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/platform/http/server.h"
#include "internal/platform/http/test_util_test.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::EchoHandler;
using testing::TestServer;

// Sends three POST requests in turn over one socket and checks each echoed answer, then that the
// server counts a single connection.
TEST(ServerTest, BeastClientKeepsAliveAcrossRequests) {
  TestServer s(EchoHandler());
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(s.port())});
  // Declared outside the loop because a read may take in bytes beyond the current response, and
  // the next read has to find them here.
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    // 11 means HTTP/1.1, where a connection persists unless a side asks to close it.
    beast::http::request<beast::http::string_body> req{beast::http::verb::post,
                                                       "/n" + std::to_string(i), 11};
    req.set(beast::http::field::host, "localhost");
    req.body() = "payload" + std::to_string(i);
    // Sets Content-Length from the body, so it must follow the body's assignment.
    req.prepare_payload();
    beast::http::write(sock, req);
    // A fresh response each round, so no header or body carries over.
    beast::http::response<beast::http::string_body> resp;
    beast::http::read(sock, buf, resp);
    EXPECT_EQ(resp.result_int(), 200);
    EXPECT_EQ(resp.body(), "POST /n" + std::to_string(i) + "? body=payload" + std::to_string(i));
    EXPECT_TRUE(resp.keep_alive());
  }
  EXPECT_EQ(s.server().ConnectionCount(), 1u);
}

}  // namespace
}  // namespace qv::platform::http
