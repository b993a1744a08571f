#include "internal/platform/stream/drain_read.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace qv::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A connected loopback pair on one loop; the reader is non-blocking, as the
// server's accepted sockets are.
struct Pair {
  asio::io_context io{1};
  tcp::socket reader{io};
  tcp::socket writer{io};
  Pair() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.connect(acc.local_endpoint());
    acc.accept(reader);
    reader.non_blocking(true);
    writer.set_option(tcp::no_delay(true));
  }
  void Write(std::string_view s) { asio::write(writer, asio::buffer(s.data(), s.size())); }
};

// Reads until want bytes came (each read its own call, buffer of cap bytes),
// running the loop; fails the test on an error.
std::string ReadN(Pair& p, std::size_t want, std::size_t cap) {
  std::string got;
  std::string buf(cap, '\0');
  while (got.size() < want) {
    bool done = false;
    error_code rec;
    std::size_t rn = 0;
    AsyncReadSomeDrained(p.reader, asio::buffer(buf), [&](error_code ec, std::size_t n) {
      rec = ec;
      rn = n;
      done = true;
    });
    p.io.restart();
    while (!done && p.io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_TRUE(done) << "a read waited past the bytes sent";
    if (!done || rec) {
      ADD_FAILURE() << "read: " << rec.message();
      return got;
    }
    got.append(buf.data(), rn);
  }
  return got;
}

TEST(DrainedReadTest, ReadsWhatComesBeforeAndAfterTheSocketWasDrained) {
  struct Case {
    const char* name;
    std::size_t cap;      // the read buffer
    std::string before;   // sent before the first read
    std::string after;    // sent once the first read drained the socket
  };
  const Case cases[] = {
      {"short read, then a later request", 8192, "GET / HTTP/1.1\r\n\r\n", "GET /2 HTTP/1.1\r\n\r\n"},
      {"buffer filled exactly, rest already there", 4, "abcdefgh", "ij"},
      {"buffer filled, then more later", 8, "abcdefgh", "xyz"},
      {"one byte reads", 1, "ab", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Write(c.before);
    EXPECT_EQ(ReadN(p, c.before.size(), c.cap), c.before);
    // The socket is empty now and the reactor was told so: a read issued
    // now must still complete when bytes come later, from another thread.
    std::string later;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.Write(c.after);
    });
    later = ReadN(p, c.after.size(), c.cap);
    t.join();
    EXPECT_EQ(later, c.after);
  }
}

TEST(DrainedReadTest, ManySmallPiecesFromAnotherThreadArriveWholeAndInOrder) {
  Pair p;
  std::string sent;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) sent += static_cast<char>('a' + rng() % 26);
  std::thread t([&] {
    std::mt19937 r(11);
    std::size_t at = 0;
    while (at < sent.size()) {
      std::size_t n = std::min<std::size_t>(1 + r() % 40, sent.size() - at);
      p.Write(std::string_view(sent).substr(at, n));
      at += n;
      if (r() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
    }
  });
  std::string got = ReadN(p, sent.size(), 64);
  t.join();
  EXPECT_EQ(got, sent);
}

TEST(DrainedReadTest, EndOfStreamAndCancellationReachTheReader) {
  {
    Pair p;
    p.Write("x");
    EXPECT_EQ(ReadN(p, 1, 16), "x");
    p.writer.close();
    error_code got;
    char buf[16];
    AsyncReadSomeDrained(p.reader, asio::buffer(buf), [&](error_code ec, std::size_t) { got = ec; });
    p.io.restart();
    p.io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, asio::error::eof);
  }
  {
    Pair p;
    asio::cancellation_signal sig;
    error_code got;
    bool done = false;
    char buf[16];
    AsyncReadSomeDrained(p.reader, asio::buffer(buf),
                         asio::bind_cancellation_slot(sig.slot(), [&](error_code ec, std::size_t) {
                           got = ec;
                           done = true;
                         }));
    asio::steady_timer tm(p.io, std::chrono::milliseconds(20));
    tm.async_wait([&](error_code) { sig.emit(asio::cancellation_type::terminal); });
    p.io.restart();
    while (!done && p.io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(got, asio::error::operation_aborted);
    // The socket still reads after the cancelled wait.
    p.Write("after");
    EXPECT_EQ(ReadN(p, 5, 16), "after");
  }
}

}  // namespace
}  // namespace qv::platform
