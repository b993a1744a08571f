#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/copy.h"
#include "internal/platform/stream/prefix_stream.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"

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
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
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

// A coroutine's reads and writes through the adapter reach the stream with
// the coroutine's loop itself as their executor (not the coroutine's
// type-erased one, which a stream asking where to complete would get wrapped
// once more, an allocation per completion); a strand stays a strand.
TEST(StreamTest, AdapterHandsCoroutineOperationsToTheStreamOnTheirLoop) {
  // Completes every operation at once through the handler's own executor,
  // after noting what that executor is.
  class Recording final : public Stream {
   public:
    explicit Recording(Executor ex) : ex_(std::move(ex)) {}
    std::vector<bool> on_loop;
    Executor get_executor() override { return ex_; }
    void AsyncReadSome(asio::mutable_buffer b, IoHandler h) override {
      Finish(std::move(h), b.size());
    }
    void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
      Finish(std::move(h), bufs.empty() ? 0 : bufs[0].size());
    }
    void AsyncCloseWrite(DoneHandler h) override { std::move(h)(boost::system::error_code()); }
    void Close() override {}

   private:
    void Finish(IoHandler h, std::size_t n) {
      using Loop = asio::io_context::executor_type;
      auto ex = asio::get_associated_executor(h, *ex_.target<Loop>());
      on_loop.push_back(ex.target<Loop>() != nullptr);
      Complete(ex_, std::move(h), boost::system::error_code(), n);
    }
    Executor ex_;
  };
  asio::io_context io;
  auto rec = std::make_shared<Recording>(io.get_executor());
  auto strand = asio::make_strand(io.get_executor());
  std::size_t total = 0;
  auto run = [&](Stream::Executor ex) {
    return asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          AsyncStream as(rec);
          char buf[8];
          total += co_await as.async_read_some(asio::buffer(buf), asio::use_awaitable);
          total += co_await as.async_write_some(asio::buffer("abc", 3), asio::use_awaitable);
        },
        asio::use_future);
  };
  auto on_loop = run(io.get_executor());
  auto on_strand = run(strand);
  io.run();
  on_loop.get();
  on_strand.get();
  EXPECT_EQ(total, 2u * (8u + 3u));
  // Two operations of each coroutine; the two interleave on the loop.
  ASSERT_EQ(rec->on_loop.size(), 4u);
  EXPECT_EQ(std::count(rec->on_loop.begin(), rec->on_loop.end(), true), 2);
}

// A wait for input sees what an earlier read left in the socket (data, then
// the peer's end, which the wait itself reports), not only what arrives after
// the wait began.
TEST(StreamTest, TCPWaitReadableSeesInputAlreadyThere) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  bool done = false;
  asio::co_spawn(
      io,
      [&, a = a, b = b]() -> asio::awaitable<void> {
        auto wait = [&]() {
          auto tok = asio::as_tuple(asio::use_awaitable);
          return asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
              [&](auto h) { b->AsyncWaitReadable(std::move(h)); }, tok);
        };
        AsyncStream wa(a), rb(b);
        co_await asio::async_write(wa, asio::buffer(std::string_view("0123456789")),
                                   asio::use_awaitable);
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
            [&](auto h) { a->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
        char buf[16];
        auto [w1] = co_await wait();
        EXPECT_FALSE(w1);
        auto [e1, n1] =
            co_await rb.async_read_some(asio::buffer(buf, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(e1);
        EXPECT_EQ(n1, 1u);
        auto [w2] = co_await wait();  // nine bytes still in the socket
        EXPECT_FALSE(w2);
        auto [e2, n2] = co_await asio::async_read(rb, asio::buffer(buf, 9),
                                                  asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(e2);
        EXPECT_EQ(std::string_view(buf, n2), "123456789");
        auto [w3] = co_await wait();  // the peer's end is there: the wait reports it
        EXPECT_EQ(w3, asio::error::eof);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(done) << "a wait missed input that was already there";
}

// A read that does not wait takes what is there: bytes replayed in front of
// the socket first, would_block while the socket is empty, the peer's bytes
// once they are in, and the peer's end as a read would report it.
TEST(StreamTest, TCPReadThatDoesNotWaitTakesWhatIsThere) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  StreamPtr r = NewPrefixStream(b, "pre");
  bool done = false;
  asio::co_spawn(
      io,
      [&, a = a]() -> asio::awaitable<void> {
        char buf[16];
        boost::system::error_code ec;
        std::size_t n = r->TryReadSome(asio::buffer(buf), ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string_view(buf, n), "pre");
        n = r->TryReadSome(asio::buffer(buf), ec);
        EXPECT_EQ(ec, asio::error::would_block);
        EXPECT_EQ(n, 0u);
        AsyncStream wa(a);
        co_await asio::async_write(wa, asio::buffer(std::string_view("hello")),
                                   asio::use_awaitable);
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
            [&](auto h) { a->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
        // Loopback delivers at once, but poll anyway: nothing here may wait.
        asio::steady_timer t(io);
        auto next = [&]() -> asio::awaitable<std::size_t> {
          for (int i = 0; i < 30000; ++i) {
            std::size_t k = r->TryReadSome(asio::buffer(buf), ec);
            if (ec != asio::error::would_block) co_return k;
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          co_return 0;
        };
        n = co_await next();
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string_view(buf, n), "hello");
        n = co_await next();
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(n, 0u);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(done);
}

// A read low-water mark: a read that waits for input wakes once that many
// bytes are in, not at the first piece; a read that finds input takes it
// however little; and 1 wakes at the first byte again.
TEST(StreamTest, TCPReadLowWaterWakesAWaitingReadOnceThatMuchIsIn) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  bool done = false;
  asio::co_spawn(
      io,
      [&, a = a, b = b]() -> asio::awaitable<void> {
        auto tok = asio::as_tuple(asio::use_awaitable);
        auto write = [&](std::size_t n, char c) -> asio::awaitable<void> {
          AsyncStream wa(a);
          std::string data(n, c);
          co_await asio::async_write(wa, asio::buffer(data), tok);
        };
        asio::steady_timer t(io);
        std::vector<char> buf(64 * 1024);
        std::size_t got = 0;
        bool read_done = false;
        auto start_read = [&] {
          read_done = false;
          b->AsyncReadSome(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            got = n;
            read_done = true;
          });
        };
        // Polls every millisecond, for at most a minute, until `ready`.
        auto wait_until = [&](auto ready) -> asio::awaitable<void> {
          for (int i = 0; i < 60000 && !ready(); ++i) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(tok);
          }
        };
        auto wait_read = [&]() { return wait_until([&] { return read_done; }); };
        b->SetReadLowWater(6000);
        start_read();
        co_await write(3000, 'x');
        // Time for a read that woke at the first piece to show it.
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(tok);
        EXPECT_FALSE(read_done) << "woke with " << got << " bytes";
        co_await write(3000, 'y');
        co_await wait_read();
        EXPECT_TRUE(read_done);
        EXPECT_EQ(got, 6000u);
        // Bytes already there are taken at once, under the mark.
        co_await write(100, 'z');
        boost::system::error_code ec;
        for (int i = 0; i < 60000; ++i) {
          std::size_t n = b->TryReadSome(asio::buffer(buf), ec);
          if (ec != asio::error::would_block) {
            EXPECT_EQ(n, 100u);
            break;
          }
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(tok);
        }
        EXPECT_FALSE(ec);
        // Input already there when a read starts under the mark does not end
        // it early either: the read waits for the whole mark.
        co_await write(3000, 'p');
        asio::ip::tcp::socket* sock = TCPSocketOf(*b);
        EXPECT_NE(sock, nullptr);
        co_await wait_until([&] { return !sock || sock->available(ec) >= 3000; });
        start_read();
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(tok);
        EXPECT_FALSE(read_done) << "woke with " << got << " bytes";
        co_await write(3000, 'q');
        co_await wait_read();
        EXPECT_TRUE(read_done);
        EXPECT_EQ(got, 6000u);
        EXPECT_EQ(buf[0], 'p');
        EXPECT_EQ(buf[5999], 'q');
        b->SetReadLowWater(1);
        start_read();
        co_await write(10, 'w');
        co_await wait_read();
        EXPECT_TRUE(read_done);
        EXPECT_EQ(got, 10u);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(120));
  EXPECT_TRUE(done);
}

// Writes the kernel takes at once complete later on the caller's strand,
// never inside the initiating call; a write to a full socket waits in the
// reactor and can be cancelled through its own slot; errors stay Asio's.
// A write that the socket cannot take at once waits with its own copy of
// the caller's buffer list (the list here is freed as soon as the call
// returns; the bytes it points to stay), and every byte arrives in order.
TEST(StreamTest, TCPWriteThatWaitsKeepsItsBufferListPastTheCall) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  const std::string data = [] {
    std::string s(4 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
  }();
  std::size_t sent = 0;
  std::function<void()> write_next = [&] {
    if (sent == data.size()) return a->Close();
    std::size_t n = std::min<std::size_t>(data.size() - sent, 256 << 10);
    auto list = std::make_unique<std::vector<asio::const_buffer>>();
    list->push_back(asio::buffer(data.data() + sent, n / 2));
    list->push_back(asio::buffer(data.data() + sent + n / 2, n - n / 2));
    a->AsyncWriteSome(*list, [&](boost::system::error_code ec, std::size_t k) {
      ASSERT_FALSE(ec) << ec.message();
      sent += k;
      write_next();
    });
    list.reset();
  };
  // The reader starts late, so the first writes fill the socket and wait.
  std::string got;
  std::string buf(64 << 10, '\0');
  std::function<void()> read_next = [&] {
    b->AsyncReadSome(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      got.append(buf.data(), n);
      if (!ec) read_next();
    });
  };
  write_next();
  for (int i = 0; i < 50; ++i) io.poll();
  // A poll that finds no work left (the writer already done, which a slow
  // machine allows) stops the context: without a restart the run below
  // would return at once and the reader would never start.
  io.restart();
  read_next();
  io.run();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes differ";
}

TEST(StreamTest, TCPWriteCompletionsCancellationAndErrors) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [a, b] = TCPStreamPair(io.get_executor());
  std::string small = "hello";
  std::array<asio::const_buffer, 1> sb{asio::buffer(small)};

  bool in_call = true, done = false, on_strand = false;
  boost::system::error_code ec1;
  std::size_t n1 = 0;
  asio::dispatch(strand, [&] {
    a->AsyncWriteSome(sb,
                      asio::bind_executor(strand, [&](boost::system::error_code ec, std::size_t n) {
                        EXPECT_FALSE(in_call);
                        on_strand = strand.running_in_this_thread();
                        ec1 = ec;
                        n1 = n;
                        done = true;
                      }));
    in_call = false;
  });
  io.run();
  io.restart();
  EXPECT_TRUE(done);
  EXPECT_TRUE(on_strand);
  EXPECT_FALSE(ec1);
  EXPECT_EQ(n1, small.size());

  // Nobody reads b: fill the socket buffers until a write waits.
  std::string big(1 << 20, 'x');
  std::array<asio::const_buffer, 1> bb{asio::buffer(big)};
  asio::cancellation_signal sig;
  boost::system::error_code last;
  for (int i = 0; i < 1000 && !last; ++i) {
    bool fin = false;
    a->AsyncWriteSome(bb, asio::bind_cancellation_slot(
                              sig.slot(), [&](boost::system::error_code ec, std::size_t) {
                                last = ec;
                                fin = true;
                              }));
    io.poll();
    io.restart();
    if (!fin) {
      sig.emit(asio::cancellation_type::all);
      io.run();
      io.restart();
      EXPECT_TRUE(fin);
      break;
    }
  }
  EXPECT_EQ(last, asio::error::operation_aborted);

  // The peer goes away: writes fail with the socket's own error.
  b->Close();
  boost::system::error_code werr;
  for (int i = 0; i < 100 && !werr; ++i) {
    a->AsyncWriteSome(sb, [&](boost::system::error_code ec, std::size_t) { werr = ec; });
    io.run();
    io.restart();
  }
  EXPECT_TRUE(werr == asio::error::connection_reset || werr == asio::error::broken_pipe)
      << werr.message();

  a->Close();
  a->AsyncWriteSome(sb, [&](boost::system::error_code ec, std::size_t) { werr = ec; });
  io.run();
  EXPECT_EQ(werr, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace qv::platform

namespace qv::platform {
namespace {

TEST(StreamTest, MovedTCPStreamLivesOnItsNewLoop) {
  Runtime rt(2);
  // A move needs a second loop, which the one-loop setting takes away.
  if (rt.LoopCount() < 2) GTEST_SKIP() << "the runtime has one loop";
  auto [a, b] = TCPStreamPair(rt.LoopExecutor(0));
  auto moved = MoveTCPStream(a, rt.LoopExecutor(1));
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  StreamPtr m = *moved;
  int idx = -1;
  EXPECT_EQ(Runtime::Of(m->get_executor(), &idx), &rt);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(m->RemoteAddress(), b->LocalAddress());
  // Bytes flow both ways and the moved stream's completions run on loop 1.
  auto fut = asio::co_spawn(
      rt.LoopExecutor(1),
      [&]() -> asio::awaitable<std::pair<std::string, int>> {
        AsyncStream ms(m);
        std::string ping = "ping";
        co_await asio::async_write(ms, asio::buffer(ping), asio::use_awaitable);
        std::string got(4, '\0');
        co_await asio::async_read(ms, asio::buffer(got), asio::use_awaitable);
        std::pair<std::string, int> r{got, Runtime::CurrentLoopIndex()};
        co_return r;
      },
      asio::use_future);
  auto echo = asio::co_spawn(
      rt.LoopExecutor(0),
      [&]() -> asio::awaitable<void> {
        AsyncStream bs(b);
        std::string in(4, '\0');
        co_await asio::async_read(bs, asio::buffer(in), asio::use_awaitable);
        std::string out = in == "ping" ? "pong" : in;
        co_await asio::async_write(bs, asio::buffer(out), asio::use_awaitable);
      },
      asio::use_future);
  echo.get();
  auto [got, loop] = fut.get();
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(loop, 1);

  // Only TCP streams move.
  auto wrapped = NewPrefixStream(b, "x");
  auto refused = MoveTCPStream(wrapped, rt.LoopExecutor(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "stream: only a TCP stream can move to another loop");
  m->Close();
  b->Close();
}

// A copy run on one loop between streams of another runs every step of its
// own on the caller's loop (a visitor's socket and a multiplexed stream of
// an agent session's loop): its read and write halves never run at once on
// two threads, and every byte arrives in order.
TEST(StreamTest, CopyBetweenStreamsOfAnotherLoopRunsOnTheCallersLoop) {
  Runtime rt(2);
  if (rt.LoopCount() < 2) GTEST_SKIP() << "the runtime has one loop";
  auto [src, src_peer] = TCPStreamPair(rt.LoopExecutor(1));
  auto [dst, dst_peer] = TCPStreamPair(rt.LoopExecutor(1));
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4099);
  std::atomic<int> elsewhere{0}, steps{0};
  auto on_loop0 = [&] {
    steps.fetch_add(1);
    if (Runtime::CurrentLoopIndex() != 0) elsewhere.fetch_add(1);
  };
  auto copied = asio::co_spawn(
      rt.LoopExecutor(0),
      [&, src = src, dst = dst]() -> asio::awaitable<bool> {
        CopyHooks hooks;
        hooks.on_read = [&](bool) { on_loop0(); };
        hooks.on_written = [&](std::size_t) { on_loop0(); };
        bool clean = co_await CopyStream(dst, src, std::move(hooks));
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
            [&](auto h) { dst->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
        co_return clean;
      },
      asio::use_future);
  auto writer = asio::co_spawn(
      rt.LoopExecutor(1),
      [&, p = src_peer]() -> asio::awaitable<void> {
        AsyncStream w(p);
        co_await asio::async_write(w, asio::buffer(sent), asio::use_awaitable);
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
            [&](auto h) { p->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
      },
      asio::use_future);
  auto reader = asio::co_spawn(
      rt.LoopExecutor(1),
      [p = dst_peer]() -> asio::awaitable<std::string> {
        AsyncStream r(p);
        std::string buf;
        auto [ec, n] = co_await asio::async_read(r, asio::dynamic_buffer(buf),
                                                 asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
        co_return buf;
      },
      asio::use_future);
  writer.get();
  EXPECT_TRUE(copied.get());
  std::string got = reader.get();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_GT(steps.load(), 2);
  EXPECT_EQ(elsewhere.load(), 0);
  for (auto* s : {&src, &src_peer, &dst, &dst_peer}) (*s)->Close();
}

// The split copy between streams of two loops: src read on its loop (the
// read hook there), dst written on its own (the write hook there), every
// byte in order with more than the read-ahead waiting at times (a reader
// slower than the writer), the end of src reported once all is written; a
// source that fails, or a destination that fails, ends the copy with false.
TEST(StreamTest, CopyAcrossLoopsReadsAndWritesEachStreamOnItsOwnLoop) {
  Runtime rt(2);
  if (rt.LoopCount() < 2) GTEST_SKIP() << "the runtime has one loop";
  enum class End { kClean, kSourceReset, kDestinationGone };
  for (End end : {End::kClean, End::kSourceReset, End::kDestinationGone}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [src, src_peer] = TCPStreamPair(rt.LoopExecutor(0));
    auto [dst, dst_peer] = TCPStreamPair(rt.LoopExecutor(1));
    std::string sent(6 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4099);
    std::atomic<int> reads_elsewhere{0}, writes_elsewhere{0}, reads{0};
    std::atomic<std::size_t> written{0};
    auto copied = asio::co_spawn(
        rt.LoopExecutor(1),
        [&, src = src, dst = dst]() -> asio::awaitable<bool> {
          CopyHooks hooks;
          hooks.on_read = [&](bool) {
            reads.fetch_add(1);
            if (Runtime::CurrentLoopIndex() != 0) reads_elsewhere.fetch_add(1);
          };
          hooks.on_written = [&](std::size_t n) {
            written.fetch_add(n);
            if (Runtime::CurrentLoopIndex() != 1) writes_elsewhere.fetch_add(1);
          };
          bool clean = co_await CopyAcrossLoops(dst, src, std::move(hooks));
          co_return clean;
        },
        asio::use_future);
    auto writer = asio::co_spawn(
        rt.LoopExecutor(0),
        [&, p = src_peer, src = src]() -> asio::awaitable<void> {
          AsyncStream w(p);
          const std::size_t n = end == End::kSourceReset ? sent.size() / 2 : sent.size();
          auto [ec, k] = co_await asio::async_write(w, asio::buffer(sent.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
          if (end == End::kSourceReset) {
            // The source fails under a pending read (closed on its loop):
            // the copy ends without waiting for what is still being
            // written.
            src->Close();
            co_return;
          }
          if (ec) co_return;  // the copy stopped taking them
          auto tok = asio::as_tuple(asio::use_awaitable);
          co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
              [&](auto h) { p->AsyncCloseWrite(std::move(h)); }, tok);
        },
        asio::use_future);
    auto reader = asio::co_spawn(
        rt.LoopExecutor(1),
        [&, p = dst_peer]() -> asio::awaitable<std::string> {
          AsyncStream r(p);
          std::string buf;
          if (end == End::kDestinationGone) {
            // Takes a little, then goes: the copy's next writes fail.
            buf.resize(1 << 20);
            auto [ec, n] = co_await asio::async_read(r, asio::buffer(buf),
                                                     asio::as_tuple(asio::use_awaitable));
            buf.resize(n);
            p->Close();
            co_return buf;
          }
          // Slower than the copy: 16 KiB at a time.
          std::vector<char> piece(16384);
          for (;;) {
            auto [ec, n] = co_await r.async_read_some(asio::buffer(piece),
                                                      asio::as_tuple(asio::use_awaitable));
            buf.append(piece.data(), n);
            if (ec) break;
          }
          co_return buf;
        },
        asio::use_future);
    if (end == End::kSourceReset) {
      writer.get();
      EXPECT_FALSE(copied.get());
      asio::post(rt.LoopExecutor(1), [d = dst] { d->Close(); });
      std::string got = reader.get();
      EXPECT_LE(got.size(), sent.size() / 2);
      EXPECT_EQ(got, sent.substr(0, got.size()));
    } else if (end == End::kDestinationGone) {
      EXPECT_FALSE(copied.get());
      asio::post(rt.LoopExecutor(0), [a = src, b = src_peer] {
        a->Close();
        b->Close();
      });
      writer.get();
      std::string got = reader.get();
      EXPECT_EQ(got, sent.substr(0, got.size()));
    } else {
      writer.get();
      EXPECT_TRUE(copied.get());
      EXPECT_EQ(written.load(), sent.size());
      asio::post(rt.LoopExecutor(1), [d = dst] { d->Close(); });
      std::string got = reader.get();
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent);
      EXPECT_GT(reads.load(), 2 * 8);  // more reads than pieces fit ahead
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(reads_elsewhere.load(), 0);
    EXPECT_EQ(writes_elsewhere.load(), 0);
    for (auto* s : {&src, &src_peer, &dst, &dst_peer}) (*s)->Close();
  }
}

// A copy that fails on its destination returns at once, with a read of the
// source still pending; that read completes only when the caller closes the
// source, after it was told, and must not reach the caller's hooks then:
// they may be gone with the caller's frame. Both copies, on one loop and
// across two.
TEST(StreamTest, NoCopyHookRunsAfterTheCopyHasReturned) {
  Runtime rt(2);
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "across loops" : "one loop");
    if (across && rt.LoopCount() < 2) continue;
    auto src_ex = rt.LoopExecutor(0);
    auto dst_ex = rt.LoopExecutor(across ? 1 : 0);
    auto [src, src_peer] = TCPStreamPair(src_ex);
    auto [dst, dst_peer] = TCPStreamPair(dst_ex);
    dst->Close();  // every write of the copy fails
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto copied = asio::co_spawn(
        dst_ex,
        [&, src = src, dst = dst]() -> asio::awaitable<bool> {
          CopyHooks hooks;
          hooks.on_read = [returned, late](bool) {
            if (returned->load()) late->fetch_add(1);
          };
          hooks.on_written = [returned, late](std::size_t) {
            if (returned->load()) late->fetch_add(1);
          };
          bool clean = across ? co_await CopyAcrossLoops(dst, src, std::move(hooks))
                              : co_await CopyStream(dst, src, std::move(hooks));
          returned->store(true);
          co_return clean;
        },
        asio::use_future);
    asio::co_spawn(
        src_ex,
        [p = src_peer]() -> asio::awaitable<void> {
          AsyncStream w(p);
          co_await asio::async_write(w, asio::buffer("some bytes", 10),
                                     asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    EXPECT_FALSE(copied.get());
    // The next read was issued before the write failed: closing the source
    // completes it. Two rounds of the loop later its completion has run.
    std::promise<void> ran;
    asio::post(src_ex, [&, s = src] {
      s->Close();
      asio::post(src_ex, [&] { asio::post(src_ex, [&] { ran.set_value(); }); });
    });
    ran.get_future().wait();
    EXPECT_EQ(late->load(), 0);
    for (auto* s : {&src_peer, &dst_peer}) (*s)->Close();
  }
}

TEST(StreamTest, TCPTryWriteTakesWhatTheSocketHoldsAndNeverWaits) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  // Written at once, in order, across two buffers.
  std::string head = "hello ", tail = "world";
  std::array<asio::const_buffer, 2> two{asio::buffer(head), asio::buffer(tail)};
  boost::system::error_code ec;
  EXPECT_EQ(TryWriteSome(*a, two, ec), head.size() + tail.size());
  EXPECT_FALSE(ec) << ec.message();
  // A peer that reads nothing: the socket fills and the call reports
  // would_block instead of waiting.
  std::string chunk(64 * 1024, 'z');
  std::array<asio::const_buffer, 1> one{asio::buffer(chunk)};
  std::size_t queued = head.size() + tail.size();
  for (int i = 0; i < 100000 && !ec; ++i) queued += TryWriteSome(*a, one, ec);
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
  // Every byte taken arrives, the first ones first.
  std::string got(queued, '\0');
  auto fut = asio::co_spawn(
      io,
      [&, b = b]() -> asio::awaitable<void> {
        AsyncStream rb(b);
        co_await asio::async_read(rb, asio::buffer(got), asio::use_awaitable);
      },
      asio::use_future);
  io.run();
  fut.get();
  EXPECT_EQ(got.substr(0, 11), "hello world");
  EXPECT_EQ(got.find_first_not_of('z', 11), std::string::npos);
  // Only TCP streams write this way.
  auto wrapped = NewPrefixStream(b, "x");
  ec = {};
  EXPECT_EQ(TryWriteSome(*wrapped, two, ec), 0u);
  EXPECT_EQ(ec, asio::error::operation_not_supported);
  a->Close();
  b->Close();
}

// The default write-then-read, over TCP: every byte goes out (in as many
// writes as the socket takes), then one read; the write's failure, the
// read's end and a cancellation each complete it once.
TEST(StreamTest, WriteThenReadWritesEverythingThenReads) {
  enum Peer { kAnswers, kEnds, kSilent, kGone };
  struct Case {
    const char* name;
    std::size_t request;
    Peer peer;
    bool cancel;  // cancelled once the peer has the request
    bool write_fails;
    boost::system::error_code read_ec;
    std::string read;
  };
  const Case cases[] = {
      {"an answer", 100, kAnswers, false, false, {}, "answer"},
      {"more than the socket takes at once", 8 << 20, kAnswers, false, false, {}, "answer"},
      {"the peer ends after the request", 100, kEnds, false, false, asio::error::eof, ""},
      {"cancelled while it reads", 100, kSilent, true, false, asio::error::operation_aborted, ""},
      {"the peer is gone", 8 << 20, kGone, false, true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = TCPStreamPair(io.get_executor());
    const std::string request(c.request, 'q');
    std::atomic<bool> peer_has_it{false};
    asio::cancellation_signal sig;
    auto fut = asio::co_spawn(
        io,
        [&, a = a, b = b]() -> asio::awaitable<void> {
          if (c.peer == kGone) {
            b->Close();
          } else {
            asio::co_spawn(
                io,
                [&, b]() -> asio::awaitable<void> {
                  std::string got(c.request, '\0');
                  AsyncStream rb(b);
                  co_await asio::async_read(rb, asio::buffer(got),
                                            asio::as_tuple(asio::use_awaitable));
                  EXPECT_TRUE(got == request);
                  peer_has_it = true;
                  if (c.peer == kAnswers) {
                    co_await asio::async_write(rb, asio::buffer(std::string_view("answer")),
                                               asio::as_tuple(asio::use_awaitable));
                  }
                  if (c.peer == kEnds) {
                    co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                  void(boost::system::error_code)>(
                        [&](auto h) { b->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
                  }
                  if (c.cancel) {
                    asio::steady_timer t(io, std::chrono::milliseconds(20));
                    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                    sig.emit(asio::cancellation_type::terminal);
                  }
                },
                asio::detached);
          }
          std::string buf(64, '\0');
          AsyncStream wa(a);
          auto [wec, rec, n] = co_await wa.async_write_then_read(
              asio::buffer(request), asio::buffer(buf),
              asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
          EXPECT_EQ(static_cast<bool>(wec), c.write_fails) << wec.message();
          if (!c.write_fails) {
            EXPECT_TRUE(peer_has_it.load());
            EXPECT_EQ(rec, c.read_ec);
            EXPECT_EQ(buf.substr(0, n), c.read);
          }
          a->Close();
          b->Close();
        },
        asio::use_future);
    io.run();
    fut.get();
  }
}

// The default write-then-read sends all it is given: a sequence longer
// than a stream takes fails before any of it goes.
TEST(StreamTest, WriteThenReadRefusesMoreBuffersThanItTakes) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  auto fut = asio::co_spawn(
      io,
      [&, a = a, b = b]() -> asio::awaitable<void> {
        const std::string bytes(Stream::kMaxWriteThenReadBuffers + 1, 'a');
        std::vector<asio::const_buffer> bufs;
        for (const char& c : bytes) bufs.push_back(asio::buffer(&c, 1));
        std::string buf(8, '\0');
        AsyncStream wa(a);
        auto [wec, rec, n] = co_await wa.async_write_then_read(
            bufs, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(wec, asio::error::invalid_argument);
        co_await asio::async_write(wa, asio::buffer(std::string_view("next")),
                                   asio::as_tuple(asio::use_awaitable));
        std::string got(4, '\0');
        AsyncStream rb(b);
        co_await asio::async_read(rb, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(got, "next");
        a->Close();
        b->Close();
      },
      asio::use_future);
  io.run();
  fut.get();
}

// Only an address given as such, with a port of digits, skips the look-up;
// everything else (names, bracketed or bad forms, service names, ports out
// of range) is left to the resolver, which reports its own errors.
TEST(StreamTest, LiteralEndpointTakesOnlyAddressesAndNumericPorts) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;  // FormatEndpoint of the result, or null for none
  };
  const Case cases[] = {
      {"127.0.0.1", "8080", "127.0.0.1:8080"},
      {"::1", "443", "[::1]:443"},
      {"10.0.0.7", "65535", "10.0.0.7:65535"},
      // A dual-stack listener's IPv4 peer is reported as IPv4.
      {"::ffff:203.0.113.10", "443", "203.0.113.10:443"},
      {"localhost", "80", nullptr},
      {"example.com", "80", nullptr},
      {"[::1]", "80", nullptr},
      {"127.0.0.1", "http", nullptr},
      {"127.0.0.1", "65536", nullptr},
      {"127.0.0.1", "", nullptr},
      {"127.0.0.1", "-1", nullptr},
      {"127.0.0.1", "123456", nullptr},
      {"", "80", nullptr},
      {"127.0.0.1 ", "80", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = LiteralEndpoint(c.host, c.port);
    if (c.want == nullptr) {
      EXPECT_FALSE(ep.has_value()) << c.host << " " << c.port;
    } else {
      ASSERT_TRUE(ep.has_value()) << c.host << " " << c.port;
      EXPECT_EQ(FormatEndpoint(*ep), c.want);
    }
  }
}

// A dial either connects or says which step failed and why: the look-up or
// the connect, on its own error or because the context ended the wait (a
// connect to a listener whose queue is full waits for the context).
TEST(StreamTest, ConnectTCPConnectsAddressesAndNamesAndSaysWhichStepFailed) {
  using tcp = asio::ip::tcp;
  enum Target { kListening, kRefused, kQueueFull };
  enum Ends { kRuns, kCancelled, kTimesOut };
  struct Case {
    const char* name;
    const char* host;
    Target target;
    Ends ends;
    bool ok;
    bool at_resolve;
    bool ctx_ended;
  };
  const Case cases[] = {
      {"an address", "127.0.0.1", kListening, kRuns, true, false, false},
      {"a name", "localhost", kListening, kRuns, true, false, false},
      {"a refused port", "127.0.0.1", kRefused, kRuns, false, false, false},
      {"a name that does not resolve", "nonexistent.invalid", kListening, kRuns, false, true,
       false},
      {"an address, the context cancelled", "127.0.0.1", kListening, kCancelled, false, false,
       true},
      {"a name, the context cancelled", "localhost", kListening, kCancelled, false, true, true},
      {"an address whose connect waits", "127.0.0.1", kQueueFull, kTimesOut, false, false, true},
      {"a name whose connect waits", "localhost", kQueueFull, kTimesOut, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    tcp::acceptor acc(io);
    tcp::socket bound(io), queued(io);
    acc.open(tcp::v4());
    acc.bind(loopback);
    if (c.target == kRefused) {
      // Bound but not listening: a connect to it is refused, and the port
      // stays held meanwhile.
      bound.open(tcp::v4());
      bound.bind(loopback);
    } else {
      // A queue of one, taken by a connection nobody accepts: the kernel
      // drops the next connection's handshake and its connect waits.
      acc.listen(c.target == kQueueFull ? 0 : asio::socket_base::max_listen_connections);
      if (c.target == kQueueFull) queued.connect(acc.local_endpoint());
    }
    const std::string port = std::to_string(c.target == kRefused ? bound.local_endpoint().port()
                                                                 : acc.local_endpoint().port());
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = c.ends == kTimesOut
                                ? WithTimeout(Context(), std::chrono::milliseconds(100))
                                : WithCancel(Context());
    if (c.ends == kCancelled) cancel();
    tcp::socket sock(io);
    auto fut = asio::co_spawn(io, ConnectTCP(ctx, sock, c.host, port), asio::use_future);
    io.run();
    ConnectTCPResult r = fut.get();
    EXPECT_EQ(!r.err, c.ok) << r.err.Message();
    EXPECT_EQ(r.at_resolve, c.at_resolve) << r.err.Message();
    EXPECT_EQ(static_cast<bool>(ctx.Err()), c.ctx_ended) << r.err.Message();
    if (c.ok) {
      boost::system::error_code ec;
      EXPECT_EQ(sock.remote_endpoint(ec), acc.local_endpoint());
    } else if (c.ctx_ended) {
      EXPECT_TRUE(Is(r.err, c.ends == kCancelled ? ErrCanceled : ErrDeadlineExceeded))
          << r.err.Message();
    } else if (c.target == kRefused) {
      EXPECT_EQ(r.err.Message(), "Connection refused");
    } else {
      EXPECT_FALSE(r.err.Message().empty());
    }
    cancel();
  }
}

}  // namespace
}  // namespace qv::platform
