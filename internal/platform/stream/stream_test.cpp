#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/stream/tcp_stream.h"

namespace qv::platform {
namespace {

namespace asio = boost::asio;

TEST(StreamTest, GenericAlgorithmsRunOverTheAdapterWithHalfClose) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  EXPECT_NE(a->RemoteAddress(), "");
  EXPECT_EQ(a->RemoteAddress(), b->LocalAddress());
  std::string got;
  auto fut = asio::co_spawn(
      io,
      [&, a = a, b = b]() -> asio::awaitable<void> {
        AsyncStream wa(a), rb(b);
        std::string part1(70000, 'x'), part2 = "tail";
        std::array<asio::const_buffer, 2> bufs{asio::buffer(part1), asio::buffer(part2)};
        co_await asio::async_write(wa, bufs, asio::use_awaitable);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            [&](auto h) { a->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
        std::string buf;
        auto [ec, n] = co_await asio::async_read(rb, asio::dynamic_buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
        got = buf;
      },
      asio::use_future);
  io.run();
  fut.get();
  EXPECT_EQ(got.size(), 70004u);
  EXPECT_EQ(got.substr(70000), "tail");
}

}  // namespace
}  // namespace qv::platform
