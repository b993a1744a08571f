// Client and server sessions against each other over loopback TCP: the
// stream contract (echo, half-close, reset, close, cancellation,
// back-pressure) and the session's end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>

#include "internal/platform/mux/queues.h"
#include "internal/platform/mux/test_util_test.h"

namespace qv::platform::mux {
namespace {

using namespace muxtest;
using boost::system::error_code;

// A stream's unread bytes: whatever the appends and takes, the bytes come out
// in order, across a small first block, the full blocks after it, and a
// queue that empties and fills again.
TEST(MuxByteQueue, BytesComeOutInOrderAcrossSmallAndFullBlocks) {
  struct Case {
    const char* name;
    std::vector<int> ops;  // > 0: append that many bytes; < 0: take that many
  };
  const int small = static_cast<int>(detail::kSmallBlockSize);
  const int full = static_cast<int>(detail::kBlockSize);
  const Case cases[] = {
      {"small message, read whole", {200, -200}},
      {"small then more than fits", {200, small, full + 10, -(200 + small + full + 10)}},
      {"many small appends past the small block", {100, 100, 100, 100, 100, 100, -600}},
      {"bulk first", {full * 2 + 3, -5, -(full * 2 - 2)}},
      {"empties, then small again", {small, -small, 50, -20, -30, 40, -40}},
      {"reads in pieces", {small + 1, -1, -small}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::ByteQueue q;
    uint8_t next_in = 0, next_out = 0;
    std::size_t held = 0;
    for (int op : c.ops) {
      if (op > 0) {
        std::vector<uint8_t> in(static_cast<std::size_t>(op));
        for (auto& b : in) b = next_in++;
        q.Append(in.data(), in.size());
        held += in.size();
      } else {
        std::vector<uint8_t> out(static_cast<std::size_t>(-op));
        ASSERT_EQ(q.Take(out.data(), out.size()), out.size());
        for (uint8_t b : out) ASSERT_EQ(b, next_out++);
        held -= out.size();
      }
      EXPECT_EQ(q.size(), held);
    }
    EXPECT_EQ(q.size(), 0u);
  }
}

struct Pair {
  Runtime rt{4};
  SessionPtr client, server;
  platform::StreamPtr ca, sb;

  explicit Pair(Settings cs = Quiet(), Settings ss = Quiet()) {
    auto [a, b] = TCPStreamPair(rt.executor());
    ca = a;
    sb = b;
    client = *Client(a, std::move(cs));
    server = *Server(b, std::move(ss));
  }
  ~Pair() {
    Drain(rt, client, {});
    Drain(rt, server, {});
  }
};

// Off the loops of a Runtime (a plain io_context run by several threads) a
// session keeps its state on a strand of its own and completes its callers'
// operations on the executor under it.
TEST(MuxSession, EchoesOnAPlainIoContextRunBySeveralThreads) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  {
    auto [a, b] = TCPStreamPair(io.get_executor());
    SessionPtr client = *Client(a, Quiet());
    SessionPtr server = *Server(b, Quiet());
    asio::co_spawn(asio::make_strand(io.get_executor()), EchoServer(server), asio::detached);
    auto data = std::make_shared<const std::string>(Pattern(300 * 1024, 7));
    auto fut = asio::co_spawn(
        asio::make_strand(io.get_executor()),
        [&]() -> asio::awaitable<std::string> {
          auto st = co_await client->Open(Context());
          if (!st.ok()) co_return std::string("open: ") + st.error().Message();
          platform::StreamPtr stream = *st;
          asio::co_spawn(
              asio::make_strand(io.get_executor()),
              [stream, data]() -> asio::awaitable<void> {
                co_await WriteAll(stream, *data);
                co_await CloseWrite(stream);
              },
              asio::detached);
          auto [got, ec] = co_await ReadToEnd(stream);
          co_return got;
        },
        asio::use_future);
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(fut.get() == *data);
    client->Close();
    server->Close();
    for (int i = 0; i < 1000 && !(client->IsClosed() && server->IsClosed()); ++i) {
      std::this_thread::sleep_for(2ms);
    }
  }
  work.reset();
  for (auto& t : threads) t.join();
}

TEST(MuxSession, SettingsAreChecked) {
  Runtime rt(1);
  auto [a, b] = TCPStreamPair(rt.executor());
  Settings s;
  s.MaxStreamWindowSize = 1000;
  EXPECT_FALSE(Server(a, s).ok());
  s = Settings();
  s.AcceptBacklog = 0;
  EXPECT_FALSE(Server(a, s).ok());
  s = Settings();
  EXPECT_EQ(s.AcceptBacklog, 256);
  EXPECT_EQ(s.KeepAliveInterval, 30s);
  EXPECT_EQ(s.ConnectionWriteTimeout, 10s);
  EXPECT_EQ(s.MaxStreamWindowSize, 256u * 1024);
  EXPECT_EQ(s.StreamOpenTimeout, 75s);
  EXPECT_EQ(s.StreamCloseTimeout, 300s);
  EXPECT_TRUE(static_cast<bool>(s.LogOutput));
}

TEST(MuxSession, EchoesInBothRolesWithHalfClose) {
  Pair p;
  asio::co_spawn(asio::make_strand(p.rt.executor()), EchoServer(p.server), asio::detached);
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{3 * 1024 * 1024}}) {
      auto st = co_await p.client->Open(Context());
      EXPECT_TRUE(st.ok());
      EXPECT_EQ((*st)->ID() % 2, 1u);
      // The detached writer holds what it writes: it may outlive this loop.
      auto data = std::make_shared<const std::string>(Pattern(size, static_cast<uint32_t>(size)));
      auto ex = co_await asio::this_coro::executor;
      StreamPtr s = *st;
      asio::co_spawn(
          ex,
          [s, data]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await WriteAll(s, *data));
            EXPECT_FALSE(co_await CloseWrite(s));
          },
          asio::detached);
      auto [got, ec] = co_await ReadToEnd(s);
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_TRUE(got == *data) << size;
      // After both FINs a write fails: this side closed its direction.
      EXPECT_EQ(co_await WriteAll(s, "x"), asio::error::broken_pipe);
    }
  });
}

// A stream tells its byte observer of every read and write exactly once,
// whichever way the operation completes: reads served from bytes already
// buffered, reads the receive loop fills, writes cut into frames by the
// window; and lets go of it once closed.
TEST(MuxSession, AByteObserverHearsEveryByteOnceAndIsDroppedAtClose) {
  struct Tally : platform::ByteObserver {
    std::atomic<std::size_t> read{0}, wrote{0}, calls{0};
    void Moved(std::size_t n, bool w) override {
      EXPECT_GT(n, 0u);
      (w ? wrote : read) += n;
      ++calls;
    }
  };
  Pair p;
  asio::co_spawn(asio::make_strand(p.rt.executor()), EchoServer(p.server), asio::detached);
  struct Case {
    std::size_t size;
    std::size_t read_piece;  // the reader's buffer
  } cases[] = {{1, 64 * 1024}, {1000, 7}, {3 * 1024 * 1024, 64 * 1024}, {600 * 1024, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto tally = std::make_shared<Tally>();
    std::weak_ptr<Tally> held = tally;
    RunCo(p.rt, [&]() -> asio::awaitable<void> {
      auto st = co_await p.client->Open(Context());
      EXPECT_TRUE(st.ok());
      if (!st.ok()) co_return;
      StreamPtr s = *st;
      EXPECT_TRUE(s->ObserveBytes(tally));
      auto data = std::make_shared<const std::string>(Pattern(c.size, 3));
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [s, data]() -> asio::awaitable<void> {
            EXPECT_FALSE(co_await WriteAll(s, *data));
            EXPECT_FALSE(co_await CloseWrite(s));
          },
          asio::detached);
      std::string got, buf(c.read_piece, '\0');
      for (;;) {
        auto tok = asio::as_tuple(asio::use_awaitable);
        auto [ec, n] = co_await asio::async_initiate<decltype(tok),
                                                     void(boost::system::error_code, std::size_t)>(
            [&](auto h) { s->AsyncReadSome(asio::buffer(buf), std::move(h)); }, tok);
        got.append(buf.data(), n);
        if (ec) break;
      }
      EXPECT_TRUE(got == *data);
      EXPECT_EQ(tally->read.load(), c.size);
      EXPECT_EQ(tally->wrote.load(), c.size);
      s->Close();
    });
    tally.reset();
    for (int i = 0; i < 500 && !held.expired(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(held.expired()) << "the closed stream still holds its observer";
  }
}

TEST(MuxSession, AQuietSessionHoldsNoLargeReadBuffer) {
  // A burst makes both sessions read into large buffers; once the bytes are
  // drained, each waits for input without one, and the next burst still
  // arrives whole.
  Pair p;
  asio::co_spawn(asio::make_strand(p.rt.executor()), EchoServer(p.server), asio::detached);
  StreamPtr s;
  auto burst = [&](uint32_t seed) {
    RunCo(p.rt, [&]() -> asio::awaitable<void> {
      auto data = std::make_shared<const std::string>(Pattern(1 << 20, seed));
      auto ex = co_await asio::this_coro::executor;
      StreamPtr w = s;
      asio::co_spawn(
          ex, [w, data]() -> asio::awaitable<void> { EXPECT_FALSE(co_await WriteAll(w, *data)); },
          asio::detached);
      auto got = co_await ReadFull(s, data->size());
      EXPECT_TRUE(got.ok() && *got == *data) << seed;
    });
  };
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    auto st = co_await p.client->Open(Context());
    EXPECT_TRUE(st.ok());
    if (st.ok()) s = *st;
  });
  ASSERT_TRUE(s);
  for (uint32_t round : {1u, 2u}) {
    SCOPED_TRACE(round);
    burst(round);
    // The echo's last window grants may still be on their way.
    for (int i = 0; i < 6000 && LargeReadBuffersHeld() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(LargeReadBuffersHeld(), 0u);
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
  }
  s->Close();
}

TEST(MuxSession, ServerOpenedStreamsReachTheClient) {
  Pair p;
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    auto st = co_await p.server->Open(Context());
    EXPECT_TRUE(st.ok());
    EXPECT_EQ((*st)->ID(), 2u);
    EXPECT_FALSE(co_await WriteAll(*st, "from server"));
    auto in = co_await p.client->Accept(Context());
    EXPECT_TRUE(in.ok());
    auto got = co_await ReadFull(*in, 11);
    EXPECT_EQ(got.value_or(""), "from server");
  });
}

TEST(MuxSession, ResetAndCloseFailOperations) {
  Pair p;
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    auto a = co_await p.client->Open(Context());
    EXPECT_FALSE(co_await WriteAll(*a, "hi"));
    auto b = co_await p.server->Accept(Context());
    EXPECT_TRUE(b.ok());
    // A pending read fails at once when its own stream is closed.
    auto ex = co_await asio::this_coro::executor;
    auto result = std::make_shared<std::optional<boost::system::error_code>>();
    StreamPtr bs = *b;
    co_await ReadFull(bs, 2);
    asio::co_spawn(
        ex,
        [bs, result]() -> asio::awaitable<void> {
          std::string buf(10, '\0');
          auto [n, ec] = co_await ReadSome(bs, buf);
          *result = ec;
        },
        asio::detached);
    co_await Sleep(Context(), 20ms);
    bs->Close();
    for (int i = 0; i < 500 && !result->has_value(); ++i) co_await Sleep(Context(), 2ms);
    EXPECT_EQ(result->value_or(boost::system::error_code()), asio::error::operation_aborted);
    // The peer sees the FIN of that close as the end of the stream.
    auto [rest, ec] = co_await ReadToEnd(*a);
    EXPECT_EQ(ec, asio::error::eof);

    // Reset ends both directions on the other side.
    auto c = co_await p.client->Open(Context());
    EXPECT_FALSE(co_await WriteAll(*c, "x"));
    auto d = co_await p.server->Accept(Context());
    (*c)->Reset();
    std::string buf(10, '\0');
    for (int i = 0; i < 3; ++i) {
      auto [n, rec] = co_await ReadSome(*d, buf);
      if (rec) {
        EXPECT_EQ(rec, asio::error::connection_reset);
        break;
      }
    }
    EXPECT_EQ(co_await WriteAll(*d, "y"), asio::error::connection_reset);
  });
}

TEST(MuxSession, ContextsCancelReadsAndAccepts) {
  Pair p;
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    auto r = co_await p.server->Accept(ctx);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
    auto a = co_await p.client->Open(Context());
    EXPECT_FALSE(co_await WriteAll(*a, "x"));
    auto b = co_await p.server->Accept(Context());
    std::string one(1, '\0');
    co_await ReadSome(*b, one);
    // A read under a deadline is cancelled; the stream stays usable.
    auto [rctx, rcancel] = WithTimeout(Context(), 50ms);
    std::string buf(10, '\0');
    AsyncStream as(*b);
    auto res = co_await Await(
        rctx, as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
    EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded));
    EXPECT_FALSE(co_await WriteAll(*a, "again"));
    auto got = co_await ReadFull(*b, 5);
    EXPECT_EQ(got.value_or(""), "again");
  });
}

TEST(MuxSession, SlowReaderHoldsTheWriterBack) {
  Pair p;
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    auto a = co_await p.client->Open(Context());
    StreamPtr as = *a;
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [as, written]() -> asio::awaitable<void> {
          std::string chunk(64 * 1024, 'w');
          for (int i = 0; i < 32; ++i) {  // 2 MiB
            if (co_await WriteAll(as, chunk)) co_return;
            *written += chunk.size();
          }
        },
        asio::detached);
    co_await Sleep(Context(), 200ms);
    // Nobody reads: no more than the initial window (256 KiB) has gone out.
    EXPECT_LE(written->load(), kInitialWindow);
    auto b = co_await p.server->Accept(Context());
    auto got = co_await ReadFull(*b, 2 * 1024 * 1024);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got->find_first_not_of('w'), std::string::npos);
  });
}

TEST(MuxSession, BytesQueuedForALateReaderComeOutInOrderWhateverTheReadSizes) {
  Settings big = Quiet();
  big.MaxStreamWindowSize = 1024 * 1024;
  Pair p(Quiet(), big);
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    auto a = co_await p.client->Open(Context());
    StreamPtr as = *a;
    auto b = co_await p.server->Accept(Context());
    StreamPtr bs = *b;
    // A whole window of distinct bytes waits before the first read, then
    // more follows while reads of odd sizes (one byte, across block
    // boundaries, larger than anything queued) take it out.
    const std::string want = Pattern(3 * 1024 * 1024 + 4321, 7);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [as, &want]() -> asio::awaitable<void> {
          if (co_await WriteAll(as, want)) co_return;
          co_await CloseWrite(as);
        },
        asio::detached);
    co_await Sleep(Context(), 200ms);
    const std::size_t sizes[] = {1, 13, 4095, 16 * 1024 + 1, 70000, 300 * 1024, 2};
    std::string got;
    boost::system::error_code ec;
    for (std::size_t i = 0; !ec; ++i) {
      std::string buf(sizes[i % std::size(sizes)], '\0');
      auto [n, e] = co_await ReadSome(bs, buf);
      got.append(buf.data(), n);
      ec = e;
    }
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  });
}

TEST(MuxSession, SessionEndFailsStreamsAndEndsDone) {
  Pair p;
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    auto a = co_await p.client->Open(Context());
    EXPECT_FALSE(p.client->Done().Done());
    EXPECT_EQ(p.client->NumStreams(), 1u);
    // The end hook runs once when the session ends (the second one set
    // replaces the first); one set after the end runs at once. Done() first
    // asked after the end is done already.
    std::atomic<int> first{0}, hook{0}, late{0};
    p.client->OnEnd([&] { ++first; });
    p.client->OnEnd([&] { ++hook; });
    p.server->Close();
    for (int i = 0; i < 500 && !p.client->IsClosed(); ++i) co_await Sleep(Context(), 2ms);
    EXPECT_TRUE(p.client->IsClosed());
    EXPECT_TRUE(p.client->Done().Done());
    EXPECT_TRUE(p.server->Done().Done());
    // The hook runs right after the end turns visible, on the session's side.
    for (int i = 0; i < 5000 && hook.load() == 0; ++i) co_await Sleep(Context(), 2ms);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(hook.load(), 1);
    p.client->OnEnd([&] { ++late; });
    EXPECT_EQ(late.load(), 1);
    EXPECT_TRUE(Is(p.client->Err(), ErrConnectionEnded)) << p.client->Err();
    EXPECT_TRUE(Is(p.server->Err(), ErrSessionShutdown));
    std::string buf(4, '\0');
    auto [n, ec] = co_await ReadSome(*a, buf);
    EXPECT_EQ(ec, asio::error::connection_aborted);
    EXPECT_TRUE(Is(ToError(ec), ErrSessionShutdown));
    auto o = co_await p.client->Open(Context());
    EXPECT_TRUE(Is(o.error(), ErrSessionShutdown));
  });
}

TEST(MuxSession, GoAwayRefusesNewStreams) {
  Pair p;
  RunCo(p.rt, [&]() -> asio::awaitable<void> {
    p.server->GoAway();
    // Frames arrive in order: once the client has taken a stream the server
    // opened after its go away, the go away has been seen too.
    auto opened = co_await p.server->Open(Context());
    EXPECT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(co_await WriteAll(*opened, "x"));
    auto in = co_await p.client->Accept(Context());
    EXPECT_TRUE(in.ok()) << in.error();
    auto a = co_await p.client->Open(Context());
    EXPECT_TRUE(Is(a.error(), ErrRemoteGoAway)) << a.error();
    // The side that went away takes no stream of the peer's either: its
    // SYNs are reset.
    EXPECT_FALSE(p.server->IsClosed());
  });
}

// Callers on another loop than their session's: what one read of the
// connection completes for many of them at once (and what one write of it
// takes) reaches each on its own loop. Each stream's completions keep their
// order, and a reset right behind a stream's data still lets that data
// through first.
TEST(MuxSession, CallersOnAnotherLoopGetEachStreamsCompletionsInOrder) {
  Runtime rt{2};
  auto [a, b] = TCPStreamPair(rt.LoopExecutor(0));
  RawPeer agent{a};
  SessionPtr server = *Server(b, Quiet());
  constexpr int kStreams = 20;
  // Stream i is the agent's stream 2i+1; every third one ends with a reset
  // instead of a FIN.
  auto resets = [](int i) { return i % 3 == 0; };
  struct Side {
    platform::StreamPtr s;
    std::string buf = std::string(64, '\0');
    std::string got;
    std::string out;
    error_code end;
    error_code wrote;
    bool wrote_done = false;
    bool off_loop = false;  // a completion ran on another loop than the caller's
  };
  auto sides = std::make_shared<std::vector<Side>>(kStreams);
  auto reading = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  // Loop 1, or loop 0 again when the runtime has one loop (QV_RUNTIME_LOOPS).
  const int loop_index = 1 % rt.LoopCount();
  auto loop1 = rt.Loop(1).get_executor();

  // Reads on loop 1 until the stream ends.
  struct Reader {
    std::shared_ptr<std::vector<Side>> sides;
    std::shared_ptr<std::atomic<int>> done;
    int i;
    int loop;
    void Start() {
      Side& sd = (*sides)[i];
      auto loop = Runtime::CurrentLoop();
      sd.s->AsyncReadSome(asio::buffer(sd.buf),
                          asio::bind_executor(*loop, [r = *this](error_code ec, std::size_t n) {
                            Side& sd = (*r.sides)[r.i];
                            if (Runtime::CurrentLoopIndex() != r.loop) sd.off_loop = true;
                            sd.got.append(sd.buf.data(), n);
                            if (ec) {
                              sd.end = ec;
                              ++*r.done;
                              return;
                            }
                            Reader(r).Start();
                          }));
    }
  };
  asio::co_spawn(
      loop1,
      [server, sides, reading, done, loop_index]() -> asio::awaitable<void> {
        for (int k = 0; k < kStreams; ++k) {
          auto st = co_await server->Accept(Context());
          if (!st.ok()) co_return;
          uint32_t id = (*st)->ID();
          int i = static_cast<int>((id - 1) / 2);
          Side& sd = (*sides)[i];
          sd.s = *st;
          sd.out = fmt::format("answer-{}", i);
          auto loop = Runtime::CurrentLoop();
          // Every stream's write starts before any has completed: their
          // frames share the connection's writes, their completions the
          // hand-overs back.
          std::array<asio::const_buffer, 1> bufs{asio::buffer(sd.out)};
          sd.s->AsyncWriteSome(
              bufs, asio::bind_executor(*loop, [sides, i, loop_index](error_code ec, std::size_t) {
                Side& sd = (*sides)[i];
                if (Runtime::CurrentLoopIndex() != loop_index) sd.off_loop = true;
                sd.wrote = ec;
                sd.wrote_done = true;
              }));
          Reader{sides, done, i, loop_index}.Start();
          ++*reading;
        }
      },
      asio::detached);

  RunCo(rt, [&]() -> asio::awaitable<void> {
    auto frame = [](std::string& to, Header h, std::string_view body = {}) {
      std::size_t at = to.size();
      to.resize(at + kHeaderSize);
      EncodeHeader(h, reinterpret_cast<uint8_t*>(to.data() + at));
      to.append(body);
    };
    std::string syns;
    for (int i = 0; i < kStreams; ++i) {
      frame(syns, Header{0, kTypeWindowUpdate, kFlagSYN, static_cast<uint32_t>(2 * i + 1), 0});
    }
    EXPECT_FALSE(co_await WriteAll(agent.s, syns));
    // Each side's read waits (its hand-over reaches loop 0 before the count
    // does), so the next write's frames complete waiting reads.
    for (int w = 0; w < 10000 && reading->load() < kStreams; ++w) co_await Sleep(Context(), 1ms);
    EXPECT_EQ(reading->load(), kStreams);
    co_await Sleep(Context(), 50ms);
    std::string all;  // every stream's data and end in one write
    for (int i = 0; i < kStreams; ++i) {
      uint32_t id = static_cast<uint32_t>(2 * i + 1);
      std::string first = fmt::format("first-{}|", i), second = fmt::format("second-{}", i);
      frame(all, Header{0, kTypeData, 0, id, static_cast<uint32_t>(first.size())}, first);
      if (resets(i)) {
        frame(all, Header{0, kTypeWindowUpdate, kFlagRST, id, 0});
      } else {
        frame(all, Header{0, kTypeData, 0, id, static_cast<uint32_t>(second.size())}, second);
        frame(all, Header{0, kTypeWindowUpdate, kFlagFIN, id, 0});
      }
    }
    EXPECT_FALSE(co_await WriteAll(agent.s, all));
    // Every answer reaches the agent whole, on its own stream.
    std::map<uint32_t, std::string> answers;
    for (int k = 0; k < 1000 && static_cast<int>(answers.size()) < kStreams; ++k) {
      auto f = co_await agent.Recv();
      if (!f.ok()) break;
      if (f->h.type == kTypeData) answers[f->h.stream_id] += f->body;
    }
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_EQ(answers[static_cast<uint32_t>(2 * i + 1)], fmt::format("answer-{}", i));
    }
    for (int w = 0; w < 10000 && done->load() < kStreams; ++w) co_await Sleep(Context(), 1ms);
  });
  ASSERT_EQ(done->load(), kStreams);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    const Side& sd = (*sides)[i];
    EXPECT_FALSE(sd.off_loop);
    EXPECT_TRUE(sd.wrote_done);
    EXPECT_FALSE(sd.wrote) << sd.wrote.message();
    if (resets(i)) {
      EXPECT_EQ(sd.got, fmt::format("first-{}|", i));
      EXPECT_EQ(sd.end, asio::error::connection_reset);
    } else {
      EXPECT_EQ(sd.got, fmt::format("first-{}|second-{}", i, i));
      EXPECT_EQ(sd.end, asio::error::eof);
    }
  }
  std::vector<platform::StreamPtr> streams;
  for (auto& sd : *sides) streams.push_back(sd.s);
  Drain(rt, server, streams);
}

// Opens n streams of the server's session from a task on ex; fewer if an
// open fails, none if they take more than 30 s.
std::vector<StreamPtr> OpenStreamsOn(const asio::any_io_executor& ex, const SessionPtr& server,
                                     int n) {
  auto opened = asio::co_spawn(
      ex,
      [server, n]() -> asio::awaitable<std::vector<StreamPtr>> {
        std::vector<StreamPtr> out;
        for (int i = 0; i < n; ++i) {
          auto st = co_await server->Open(Context());
          if (!st.ok()) break;
          out.push_back(*st);
        }
        co_return out;
      },
      asio::use_future);
  if (opened.wait_for(30s) != std::future_status::ready) return {};
  return opened.get();
}

// What the agent saw of each of the server's first streams (ids 2, 4, ...):
// its data, how it ended, and whether anything came after the end.
struct SeenStream {
  std::string body;
  bool fin = false, rst = false, after_end = false;
};

// Reads the agent's frames until every stream in seen has ended (FIN or RST).
asio::awaitable<void> RecvUntilEnded(RawPeer& agent, std::vector<SeenStream>& seen) {
  std::size_t ended = 0;
  while (ended < seen.size()) {
    auto f = co_await agent.Recv();
    if (!f.ok()) break;
    uint32_t id = f->h.stream_id;
    if (id == 0 || id % 2 != 0 || id / 2 > seen.size()) continue;
    SeenStream& sn = seen[id / 2 - 1];
    bool ends = (f->h.flags & (kFlagFIN | kFlagRST)) != 0;
    if (sn.fin || sn.rst) {
      if (!f->body.empty() || ends) sn.after_end = true;
      continue;
    }
    sn.body += f->body;
    if (f->h.flags & kFlagRST) sn.rst = true;
    if (f->h.flags & kFlagFIN) sn.fin = true;
    if (ends) ++ended;
  }
}

// Hand-overs from another loop: the writes, half-closes, closes and resets
// that one handler there makes on many streams of a session reach the
// session in the order they were made, while the session's loop writes
// and completes what came before them. A stream's FIN follows its data;
// a close or reset right behind a write either withdraws the write (which
// then fails and sent nothing) or follows its data; nothing of a stream
// arrives after its end.
TEST(MuxSession, HandOversFromAnotherLoopKeepEachStreamsOrder) {
  Runtime rt{2};
  auto [a, b] = TCPStreamPair(rt.LoopExecutor(0));
  RawPeer agent{a};
  SessionPtr server = *Server(b, Quiet());
  auto loop1 = rt.Loop(1).get_executor();
  constexpr int kStreams = 40;
  enum End { kCloseWrite, kClose, kReset };
  auto end_of = [](int i) { return static_cast<End>(i % 3); };
  std::vector<std::string> data;
  for (int i = 0; i < kStreams; ++i) {
    data.push_back(fmt::format("request-{}-", i) + std::string(100 + i, 'x'));
  }
  std::vector<StreamPtr> streams = OpenStreamsOn(loop1, server, kStreams);
  ASSERT_EQ(streams.size(), static_cast<std::size_t>(kStreams));

  struct Wrote {
    error_code ec;
    std::size_t n = 0;
  };
  auto wrote = std::make_shared<std::vector<Wrote>>(kStreams);
  auto completed = std::make_shared<std::atomic<int>>(0);
  asio::post(loop1, [&, wrote, completed] {
    for (int i = 0; i < kStreams; ++i) {
      std::array<asio::const_buffer, 1> bufs{asio::buffer(data[i])};
      streams[i]->AsyncWriteSome(
          bufs, asio::bind_executor(loop1, [wrote, completed, i](error_code ec, std::size_t n) {
            (*wrote)[i] = Wrote{ec, n};
            ++*completed;
          }));
      switch (end_of(i)) {
        case kCloseWrite:
          streams[i]->AsyncCloseWrite([](error_code) {});
          break;
        case kClose:
          streams[i]->Close();
          break;
        case kReset:
          streams[i]->Reset();
          break;
      }
    }
  });

  std::vector<SeenStream> seen(kStreams);
  RunCo(rt, [&]() -> asio::awaitable<void> {
    co_await RecvUntilEnded(agent, seen);
    for (int w = 0; w < 10000 && completed->load() < kStreams; ++w) co_await Sleep(Context(), 1ms);
  });
  ASSERT_EQ(completed->load(), kStreams);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    const SeenStream& sn = seen[i];
    const Wrote& w = (*wrote)[i];
    EXPECT_FALSE(sn.after_end);
    // The write went out whole exactly when it reports so.
    if (w.ec) {
      EXPECT_EQ(sn.body, "") << w.ec.message();
    } else {
      EXPECT_EQ(w.n, data[i].size());
      EXPECT_EQ(sn.body, data[i]);
    }
    switch (end_of(i)) {
      case kCloseWrite:
        EXPECT_FALSE(w.ec) << w.ec.message();
        EXPECT_TRUE(sn.fin);
        EXPECT_FALSE(sn.rst);
        break;
      case kClose:
        EXPECT_TRUE(sn.fin);
        EXPECT_FALSE(sn.rst);
        break;
      case kReset:
        EXPECT_TRUE(sn.rst);
        EXPECT_FALSE(sn.fin);
        break;
    }
  }
  Drain(rt, server, std::vector<platform::StreamPtr>(streams.begin(), streams.end()));
}

// The last handle of each stream is dropped on the session's loop while a
// write and a read that another loop made on it are still on their way
// there: they reach the stream before its end does. The read fails as a
// closed stream's reads do; the write either went out whole, ahead of the
// stream's FIN, or was withdrawn and sent nothing; nothing follows the FIN.
TEST(MuxSession, AHandleDroppedOnTheSessionsLoopEndsItsStreamBehindOperationsOnTheirWay) {
  Runtime rt{2};
  auto [a, b] = TCPStreamPair(rt.LoopExecutor(0));
  RawPeer agent{a};
  SessionPtr server = *Server(b, Quiet());
  const bool two_loops = rt.LoopCount() > 1;
  auto loop0 = rt.Loop(0).get_executor();
  auto loop1 = rt.Loop(1 % rt.LoopCount()).get_executor();
  constexpr int kStreams = 24;
  auto streams = std::make_shared<std::vector<StreamPtr>>(OpenStreamsOn(loop1, server, kStreams));
  ASSERT_EQ(streams->size(), static_cast<std::size_t>(kStreams));
  const std::size_t live_before = LiveStreams();

  struct Op {
    error_code wec, rec;
    std::size_t wn = 0, rn = 0;
    bool wdone = false, rdone = false;
  };
  auto ops = std::make_shared<std::vector<Op>>(kStreams);
  auto completed = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> data;
  for (int i = 0; i < kStreams; ++i)
    data.push_back(fmt::format("write-{}-", i) + std::string(64, 'w'));
  auto rbufs = std::make_shared<std::vector<std::array<char, 32>>>(kStreams);
  auto issue = [&data, streams, ops, completed, rbufs](const asio::any_io_executor& ex) {
    for (int i = 0; i < kStreams; ++i) {
      std::array<asio::const_buffer, 1> bufs{asio::buffer(data[i])};
      (*streams)[i]->AsyncWriteSome(
          bufs, asio::bind_executor(ex, [ops, completed, i](error_code ec, std::size_t n) {
            (*ops)[i].wec = ec;
            (*ops)[i].wn = n;
            (*ops)[i].wdone = true;
            ++*completed;
          }));
      (*streams)[i]->AsyncReadSome(
          asio::buffer((*rbufs)[i]),
          asio::bind_executor(ex, [ops, completed, i](error_code ec, std::size_t n) {
            (*ops)[i].rec = ec;
            (*ops)[i].rn = n;
            (*ops)[i].rdone = true;
            ++*completed;
          }));
    }
  };
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto issued = std::make_shared<std::atomic<bool>>(false);
  auto spin = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 10000 && !flag.load(); ++i) std::this_thread::sleep_for(1ms);
    return flag.load();
  };
  if (two_loops) {
    // Loop 1 makes the operations while loop 0 is held in one handler,
    // which then drops the handles: the hand-overs wait in loop 0's queue.
    asio::post(loop1, [=] {
      if (!spin(*go)) return;
      issue(loop1);
      issued->store(true);
    });
  }
  asio::post(loop0, [=] {
    if (two_loops) {
      go->store(true);
      if (!spin(*issued)) return;
    } else {
      issue(loop0);
    }
    streams->clear();  // the last handles
  });

  std::vector<SeenStream> seen(kStreams);
  RunCo(rt, [&]() -> asio::awaitable<void> {
    co_await RecvUntilEnded(agent, seen);
    for (int w = 0; w < 10000 && completed->load() < 2 * kStreams; ++w)
      co_await Sleep(Context(), 1ms);
  });
  ASSERT_EQ(completed->load(), 2 * kStreams);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    const Op& op = (*ops)[i];
    const SeenStream& sn = seen[i];
    EXPECT_TRUE(sn.fin);
    EXPECT_FALSE(sn.rst);
    EXPECT_FALSE(sn.after_end);
    if (op.wec) {
      EXPECT_EQ(sn.body, "") << op.wec.message();
      EXPECT_EQ(op.wn, 0u);
    } else {
      EXPECT_EQ(op.wn, data[i].size());
      EXPECT_EQ(sn.body, data[i]);
    }
    EXPECT_EQ(op.rec, asio::error::operation_aborted) << op.rec.message();
    EXPECT_EQ(op.rn, 0u);
  }
  // The streams wait for the agent's FIN; once it comes nothing is left.
  RunCo(rt, [&]() -> asio::awaitable<void> {
    std::string fins;
    for (int i = 0; i < kStreams; ++i) {
      std::size_t at = fins.size();
      fins.resize(at + kHeaderSize);
      EncodeHeader(Header{0, kTypeWindowUpdate, kFlagFIN, static_cast<uint32_t>(2 * (i + 1)), 0},
                   reinterpret_cast<uint8_t*>(fins.data() + at));
    }
    EXPECT_FALSE(co_await WriteAll(agent.s, fins));
    for (int w = 0; w < 10000 && LiveStreams() > live_before - kStreams; ++w) {
      co_await Sleep(Context(), 1ms);
    }
  });
  EXPECT_EQ(LiveStreams(), live_before - kStreams);
  Drain(rt, server, {});
}

TEST(MuxSession, ManyConcurrentStreamsEchoIntact) {
  Pair p;
  asio::co_spawn(asio::make_strand(p.rt.executor()), EchoServer(p.server), asio::detached);
  constexpr int kStreams = 100;
  constexpr std::size_t kSize = 256 * 1024;
  // Detached tasks hold what they share: never the fixture or a local.
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(kStreams);
  SessionPtr client = p.client;
  RunCo(p.rt, [client, ok, left]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          asio::make_strand(ex),
          [client, ok, left, i]() -> asio::awaitable<void> {
            auto st = co_await client->Open(Context());
            if (st.ok()) {
              StreamPtr s = *st;
              auto data = std::make_shared<const std::string>(Pattern(kSize, i));
              auto inner = co_await asio::this_coro::executor;
              asio::co_spawn(
                  inner,
                  [s, data]() -> asio::awaitable<void> {
                    co_await WriteAll(s, *data);
                    co_await CloseWrite(s);
                  },
                  asio::detached);
              auto [got, ec] = co_await ReadToEnd(s);
              if (ec == asio::error::eof && got == *data) ++*ok;
            }
            --*left;
          },
          asio::detached);
    }
    while (left->load() > 0) co_await Sleep(Context(), 5ms);
  });
  EXPECT_EQ(ok->load(), kStreams);
}

}  // namespace
}  // namespace qv::platform::mux
