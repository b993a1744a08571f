/*
 * Exercises the frame readers and writers, which put a four-byte length before a JSON body, in two
 * settings. ScriptedStream works in memory: it limits how many bytes a read returns, chooses how
 * the input ends and keeps the bytes of each write call, so tests can check exact positions and
 * call counts. TCPStreamPair supplies connected sockets for split writes and closes. Tests build
 * their streams on an io_context and pass a coroutine to RunCo, which drives that context and
 * returns the coroutine's value; the expectations are checked afterwards, outside the coroutine.
 */
#include "internal/proto/frame_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/stream/tcp_stream.h"

namespace qv::proto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stream over fixed input that hands out at most `chunk` bytes per read and
// records every write call.
class ScriptedStream : public platform::Stream {
 public:
  // With silent_end, the end of input is reported as a read of zero bytes
  // without an error, as a misbehaving stream might.
  ScriptedStream(asio::any_io_executor ex, std::string input, std::size_t chunk,
                 bool silent_end = false)
      : ex_(std::move(ex)), input_(std::move(input)), chunk_(chunk), silent_end_(silent_end) {}
  Executor get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    // The smallest of the caller's buffer, the chunk limit and the input left. pos_ never passes
    // the end of input_, so the subtraction cannot wrap, and at the end n is 0.
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    reads_++;
    // Zero bytes means end of input only when the buffer had room; a read into an empty buffer
    // succeeds with 0, wherever pos_ stands.
    auto ec =
        n == 0 && buf.size() > 0 && !silent_end_ ? asio::error::eof : boost::system::error_code();
    // Posting keeps the handler from running inside the call that started the read, as a real
    // asynchronous operation would behave.
    asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  // Joins the buffers of one call into one entry of writes_, so a prefix and a body passed
  // together count as a single write. It accepts all bytes at once and ignores chunk_, so the
  // caller has no remainder to send.
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler handler) override {
    std::size_t n = 0;
    std::string call;
    for (const auto& b : bufs) {
      call.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    writes_.push_back(std::move(call));
    asio::post(ex_, [h = std::move(handler), n]() mutable {
      std::move(h)(boost::system::error_code(), n);
    });
  }
  void AsyncCloseWrite(DoneHandler handler) override {
    asio::post(ex_,
               [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
  }
  void Close() override {}

  std::size_t pos() const { return pos_; }
  int reads() const { return reads_; }
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  asio::any_io_executor ex_;
  std::string input_;
  std::size_t chunk_;
  bool silent_end_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  std::vector<std::string> writes_;
};

// Runs the coroutine f on io until it finishes (10 s at most) and returns
// its value.
template <class F>
auto RunCo(asio::io_context& io, F f) {
  using T = typename decltype(f())::value_type;
  // Optional because T need not have a default constructor, and because an empty value afterwards
  // tells that f did not return one. An exception thrown by f is dropped by detached and shows up
  // the same way.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
  // A context whose earlier run ended for lack of work stays stopped, and run_for would return at
  // once. The restart lets a test call RunCo several times on one io.
  io.restart();
  io.run_for(10s);
  if (!out) {
    ADD_FAILURE() << "coroutine did not finish";
    // There is no T to return, and a coroutine still suspended here would hold references to f and
    // out, which die with this call.
    std::abort();
  }
  return std::move(*out);
}

// Four bytes, the most significant first; each cast keeps the low eight bits of the shifted value.
// 16385 is 0x4001 and gives 00 00 40 01.
std::string LengthPrefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The token contains <, & and >, which some JSON encoders escape, so comparing a decoded Auth with
// this one also covers those characters. Proof and ProofTime keep their defaults.
const Auth kAuth{.Token = "tok_<&>",
                 .ClientVersion = "1.4.0",
                 .ProtocolVersion = 1,
                 .OS = "linux",
                 .Arch = "amd64"};

TEST(ProtoFrameIO, OneWriteCallPerFrame) {
  asio::io_context io;
  ScriptedStream s(io.get_executor(), "", 1);
  // A body of a million bytes shows that size alone does not make the writer split a frame into
  // several calls.
  Notice big{.Level = "warn", .Code = "c", .Message = std::string(1000000, 'x')};
  Error err = RunCo(io, [&]() -> asio::awaitable<Error> {
    QV_CO_RETURN_IF_ERROR(co_await WriteMsg(s, MsgNotice, big));
    QV_CO_RETURN_IF_ERROR(co_await WriteMsg(s, MsgNotice));
    co_return co_await WriteStreamHeader(s, "tn_x", "http", "192.0.2.1:4000");
  });
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(s.writes().size(), 3u);
  EXPECT_EQ(s.writes()[0], *EncodeMsg(MsgNotice, big));
  // Without a payload the envelope holds just the type: {"type":"notice"} is 17 bytes, and no
  // "payload" member is written.
  EXPECT_EQ(s.writes()[1], LengthPrefix(17) + R"({"type":"notice"})");
  EXPECT_EQ(s.writes()[2], *EncodeStreamHeader("tn_x", "http", "192.0.2.1:4000"));
}

TEST(ProtoFrameIO, RefusedMessagesWriteNothing) {
  asio::io_context io;
  ScriptedStream s(io.get_executor(), "", 1);
  auto errs = RunCo(io, [&]() -> asio::awaitable<std::vector<Error>> {
    std::vector<Error> out;
    // With three empty values the header's JSON takes 44 bytes. Adding MaxStreamHeader - 43
    // letters makes MaxStreamHeader + 1, one byte over the limit.
    out.push_back(co_await WriteStreamHeader(s, "", std::string(MaxStreamHeader - 43, 'p'), ""));
    out.push_back(co_await WriteMsg(s, "", kAuth));
    // Named: GCC 12 mishandles aggregate temporaries inside co_await.
    const Notice huge{.Message = std::string(MaxControlMessage, 'x')};
    // The message text alone fills the whole limit, so the JSON around it must push the body over.
    out.push_back(co_await WriteMsg(s, MsgNotice, huge));
    co_return out;
  });
  EXPECT_TRUE(Is(errs[0], ErrStreamHeaderTooLarge));
  EXPECT_TRUE(Is(errs[1], ErrInvalidMessage));
  EXPECT_TRUE(Is(errs[2], ErrControlMessageTooLarge));
  EXPECT_TRUE(s.writes().empty());
}

// One byte per read: the reader takes exactly the frame's bytes and no more.
TEST(ProtoFrameIO, ByteAtATimeReadsExactlyOneFrame) {
  asio::io_context io;
  std::string input =
      *EncodeMsg(MsgAuth, kAuth) + *EncodeStreamHeader("tn_x", "tcp", "[2001:db8::1]:1") + "RAW";
  ScriptedStream s(io.get_executor(), input, 1);
  auto frame_len = EncodeMsg(MsgAuth, kAuth)->size();
  auto [env, hdr, pos_after_msg] = RunCo(
      io,
      [&]() -> asio::awaitable<std::tuple<Result<Envelope>, Result<StreamHeader>, std::size_t>> {
        auto e = co_await ReadMsg(s);
        // Taken between the two reads: any byte that ReadMsg took beyond its own frame would show
        // here, and would be missing from the header read next.
        std::size_t p = s.pos();
        auto h = co_await ReadStreamHeader(s);
        co_return std::make_tuple(std::move(e), std::move(h), p);
      });
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(pos_after_msg, frame_len);
  Auth a;
  ASSERT_FALSE(env->Decode(a));
  EXPECT_EQ(a, kAuth);
  ASSERT_TRUE(hdr.ok()) << hdr.error();
  EXPECT_EQ(*hdr, (StreamHeader{"tn_x", "tcp", "[2001:db8::1]:1"}));
  EXPECT_EQ(s.pos(), input.size() - 3);  // the raw bytes after the header stay unread
}

TEST(ProtoFrameIO, OversizedPrefixReadsNoBody) {
  asio::io_context io;
  // Only the prefix: a reader that waited for the body would see the end of
  // input and report an unexpected end instead.
  ScriptedStream s(io.get_executor(), LengthPrefix(MaxControlMessage + 1) + "xyz", 64);
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<Envelope>> { co_return co_await ReadMsg(s); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrControlMessageTooLarge));
  // The stream would have handed over all seven bytes to a large enough buffer, so a position of 4
  // proves that the reader asked for the prefix alone.
  EXPECT_EQ(s.pos(), 4u);

  ScriptedStream h(io.get_executor(), LengthPrefix(MaxStreamHeader + 1), 64);
  auto rh = RunCo(io, [&]() -> asio::awaitable<Result<StreamHeader>> {
    co_return co_await ReadStreamHeader(h);
  });
  ASSERT_FALSE(rh.ok());
  EXPECT_TRUE(Is(rh.error(), ErrStreamHeaderTooLarge));
  EXPECT_EQ(rh.error().Message(), "proto: stream header too large: 16385 bytes (max 16384)");
}

TEST(ProtoFrameIO, ZeroByteReadsWithoutErrorEndTheFrame) {
  asio::io_context io;
  std::string frame = *EncodeMsg(MsgNotice);
  struct Case {
    std::string input;
    Error want;
  };
  // The whole frame is 21 bytes, a 4-byte prefix and a 17-byte body. Nothing at all is a plain
  // end; 3 bytes stop inside the prefix, and 9 stop five bytes into the body. A reader that
  // ignored zero-byte reads would keep reading without end.
  for (const Case& c : std::vector<Case>{{"", ErrEOF},
                                         {frame.substr(0, 3), ErrUnexpectedEOF},
                                         {frame.substr(0, 9), ErrUnexpectedEOF}}) {
    ScriptedStream s(io.get_executor(), c.input, 2, /*silent_end=*/true);
    auto r =
        RunCo(io, [&]() -> asio::awaitable<Result<Envelope>> { co_return co_await ReadMsg(s); });
    ASSERT_FALSE(r.ok()) << c.input.size();
    EXPECT_EQ(r.error(), c.want) << c.input.size();
  }
}

// Over a real socket pair, a frame written in two parts split at every byte
// boundary decodes the same; the last frame is followed by a clean close.
TEST(ProtoFrameIO, SplitAtEveryBoundaryOverSockets) {
  asio::io_context io;
  auto [a, b] = platform::TCPStreamPair(io.get_executor());
  std::string frame = *EncodeMsg(MsgAuth, kAuth);
  // A frame of n bytes has n - 1 inner boundaries, so the writer sends n - 1 frames, cut after
  // byte 1, 2 and so on up to n - 1.
  const std::size_t cuts = frame.size() - 1;
  asio::co_spawn(
      io,
      [&, a = a]() -> asio::awaitable<void> {
        platform::AsyncStream w(a);
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (std::size_t cut = 1; cut <= cuts; ++cut) {
          co_await asio::async_write(w, asio::buffer(frame.data(), cut), asio::use_awaitable);
          // The pause gives the reader time to see the first part alone; written back to back,
          // both parts could arrive in one read.
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
          co_await asio::async_write(w, asio::buffer(frame.data() + cut, frame.size() - cut),
                                     asio::use_awaitable);
        }
        // Turns the callback-style AsyncCloseWrite into something the coroutine can await.
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(boost::system::error_code)>(
            [&](auto h) { a->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
      },
      asio::detached);
  auto results = RunCo(io, [&, b = b]() -> asio::awaitable<std::vector<Result<Envelope>>> {
    std::vector<Result<Envelope>> out;
    // One read more than there are frames; the last one meets the close and must report ErrEOF.
    for (std::size_t i = 0; i <= cuts; ++i) out.push_back(co_await ReadMsg(*b));
    co_return out;
  });
  ASSERT_EQ(results.size(), cuts + 1);
  for (std::size_t i = 0; i < cuts; ++i) {
    ASSERT_TRUE(results[i].ok()) << "cut " << i + 1 << ": " << results[i].error();
    Auth got;
    ASSERT_FALSE(results[i]->Decode(got));
    EXPECT_EQ(got, kAuth) << "cut " << i + 1;
  }
  ASSERT_FALSE(results[cuts].ok());
  EXPECT_EQ(results[cuts].error(), ErrEOF);
}

// A close inside the prefix or the body is an unexpected end; at a frame
// boundary it is the plain end.
TEST(ProtoFrameIO, EndsOverSockets) {
  std::string frame = *EncodeMsg(MsgNotice, Notice{.Level = "warn"});
  struct Case {
    std::string sent;
    Error want;
  };
  // The 4-byte case delivers a complete prefix but no body. Since the prefix has announced one,
  // this is an unexpected end, although no body byte was lost halfway.
  const std::vector<Case> cases = {
      {"", ErrEOF},
      {frame.substr(0, 2), ErrUnexpectedEOF},
      {frame.substr(0, 4), ErrUnexpectedEOF},
      {frame.substr(0, frame.size() - 1), ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = platform::TCPStreamPair(io.get_executor());
    auto r = RunCo(io, [&, a = a, b = b]() -> asio::awaitable<Result<Envelope>> {
      platform::AsyncStream w(a);
      if (!c.sent.empty()) co_await asio::async_write(w, asio::buffer(c.sent), asio::use_awaitable);
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
          [&](auto h) { a->AsyncCloseWrite(std::move(h)); }, asio::use_awaitable);
      co_return co_await ReadMsg(*b);
    });
    ASSERT_FALSE(r.ok()) << c.sent.size();
    EXPECT_EQ(r.error(), c.want) << c.sent.size() << ": " << r.error();
  }
}

TEST(ProtoFrameIO, ZeroLengthAndBadBodyOverSockets) {
  asio::io_context io;
  auto [a, b] = platform::TCPStreamPair(io.get_executor());
  // Three frames back to back in one write: an empty one, one that is not JSON, and valid JSON
  // without a type.
  std::string bad = LengthPrefix(0) + EncodeFrame("not json") + EncodeFrame(R"({"payload":{}})");
  auto errs = RunCo(io, [&, a = a, b = b]() -> asio::awaitable<std::vector<Error>> {
    platform::AsyncStream w(a);
    co_await asio::async_write(w, asio::buffer(bad), asio::use_awaitable);
    std::vector<Error> out;
    // Each failed read must still consume exactly its own frame, otherwise the next one would
    // start at the wrong byte and the later errors would differ.
    for (int i = 0; i < 3; ++i) out.push_back((co_await ReadMsg(*b)).error());
    co_return out;
  });
  EXPECT_EQ(errs[0].Message(), "proto: invalid message: empty frame");
  EXPECT_TRUE(Is(errs[1], ErrInvalidMessage));
  EXPECT_EQ(errs[2].Message(), "proto: invalid message: missing message type");
}

}  // namespace
}  // namespace qv::proto
