// The byte-stream view's own frame codec against raw frames on a socket:
// control frames between fragments, protocol violations, the closing
// handshake, masked 4 KiB fragments from our client, and bytes that arrive
// right behind the handshake's answer.
#include "internal/platform/websocket/frame_stream.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>
#include <random>
#include <set>
#include <utility>

#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/message_writer.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/websocket/test_server_test.h"

namespace qv::platform::websocket {
namespace {

using namespace wstest;
using namespace std::chrono_literals;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// What the server's byte-stream echo saw end its reads.
struct EchoResult {
  std::mutex mu;
  std::vector<error_code> ends;
  void Add(error_code ec) {
    std::lock_guard lk(mu);
    ends.push_back(ec);
  }
  std::vector<error_code> Get() {
    std::lock_guard lk(mu);
    return ends;
  }
};

// Echoes the byte stream until a read fails, then drops the connection.
WSServer::OnConn ByteEcho(std::shared_ptr<EchoResult> res) {
  return [res](ConnPtr c) -> asio::awaitable<void> {
    StreamPtr s = NetStream(c);
    AsyncStream as(s);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        res->Add(ec);
        break;
      }
      auto [wec, w] = co_await asio::async_write(as, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    s->Close();
  };
}

std::string ClientFrame(bool fin, uint8_t op, std::string_view payload, bool masked = true,
                        uint8_t rsv = 0) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | op));
  uint8_t mbit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mbit | payload.size()));
  } else {
    f.push_back(static_cast<char>(mbit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  }
  return f;
}

struct RawFrame {
  bool fin = false;
  uint8_t op = 0;
  std::string payload;
};

// A client that speaks WebSocket by hand over a loopback socket.
class RawClient {
 public:
  explicit RawClient(tcp::socket s) : s_(std::move(s)) {}

  static asio::awaitable<std::unique_ptr<RawClient>> Connect(int port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await s.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), tok);
    EXPECT_FALSE(ec) << ec.message();
    auto c = std::make_unique<RawClient>(std::move(s));
    std::string req =
        "GET /_quorvane/tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    co_await c->Send(req);
    auto [rec, n] = co_await asio::async_read_until(c->s_, asio::dynamic_buffer(c->in_),
                                                    "\r\n\r\n", tok);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(c->in_.substr(0, 12), "HTTP/1.1 101");
    c->in_.erase(0, n);
    co_return c;
  }

  asio::awaitable<void> Send(std::string data) {
    auto [ec, n] =
        co_await asio::async_write(s_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
  }

  // The next frame from the server (never masked); nullopt at the end.
  asio::awaitable<std::optional<RawFrame>> Recv() {
    if (!co_await Fill(2)) co_return std::nullopt;
    RawFrame f;
    auto b0 = static_cast<uint8_t>(in_[0]), b1 = static_cast<uint8_t>(in_[1]);
    EXPECT_EQ(b1 & 0x80, 0) << "a server frame is never masked";
    f.fin = b0 & 0x80;
    f.op = b0 & 0x0F;
    std::size_t len = b1 & 0x7F, at = 2;
    if (len == 126) {
      if (!co_await Fill(4)) co_return std::nullopt;
      len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
      at = 4;
    } else if (len == 127) {
      if (!co_await Fill(10)) co_return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
      at = 10;
    }
    if (!co_await Fill(at + len)) co_return std::nullopt;
    f.payload = in_.substr(at, len);
    in_.erase(0, at + len);
    co_return f;
  }

  // True when the server ended the TCP connection with nothing more to read.
  asio::awaitable<bool> AtEnd() {
    co_return !co_await Fill(in_.size() + 1);
  }

 private:
  asio::awaitable<bool> Fill(std::size_t n) {
    while (in_.size() < n) {
      char buf[4096];
      auto [ec, k] =
          co_await s_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      in_.append(buf, k);
    }
    co_return true;
  }

  tcp::socket s_;
  std::string in_;
};

uint16_t CloseCode(const RawFrame& f) {
  if (f.payload.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) |
                               static_cast<uint8_t>(f.payload[1]));
}

TEST(FrameStream, PingsBetweenFragmentsAreAnsweredAndTheDataEchoed) {
  Runtime rt(2);
  auto res = std::make_shared<EchoResult>();
  WSServer srv(rt, ByteEcho(res));
  RunCo(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await RawClient::Connect(srv.port());
    // A fragmented message with a ping between its frames, all in one write.
    co_await c->Send(ClientFrame(false, 0x2, "ab") + ClientFrame(true, 0x9, "p1") +
                     ClientFrame(true, 0x0, "cd") + ClientFrame(true, 0x1, "ef"));
    std::string echoed;
    bool ponged = false;
    while (!(ponged && echoed.size() == 6)) {
      auto f = co_await c->Recv();
      if (!f) break;
      if (f->op == 0xA) {
        EXPECT_EQ(f->payload, "p1");
        ponged = true;
      } else {
        EXPECT_EQ(f->op, 0x2);  // the echo goes out binary
        echoed += f->payload;
      }
    }
    EXPECT_TRUE(ponged);
    EXPECT_EQ(echoed, "abcdef");
    // The closing handshake: our close is answered with the same code, then
    // the server ends the connection; its reader saw a clean end.
    co_await c->Send(ClientFrame(true, 0x8, std::string("\x03\xe8", 2)));
    auto f = co_await c->Recv();
    EXPECT_TRUE(f && f->op == 0x8 && CloseCode(*f) == 1000);
    EXPECT_TRUE(co_await c->AtEnd());
  });
  for (int i = 0; i < 500 && res->Get().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(res->Get().size(), 1u);
  EXPECT_EQ(res->Get()[0], asio::error::eof);
}

TEST(FrameStream, ProtocolViolationsGetACloseFrameAndTheConnectionEnds) {
  struct Case {
    const char* name;
    std::string frames;
    uint16_t want_code;
  };
  std::vector<Case> cases = {
      {"unmasked frame from a client", ClientFrame(true, 0x2, "x", false), 1002},
      {"reserved bit without an extension", ClientFrame(true, 0x2, "x", true, 0x40), 1002},
      {"continuation without a message", ClientFrame(true, 0x0, "x"), 1002},
      {"new message inside a fragmented one",
       ClientFrame(false, 0x2, "x") + ClientFrame(true, 0x2, "y"), 1002},
      {"unknown opcode", ClientFrame(true, 0x3, "x"), 1002},
      {"fragmented control frame", ClientFrame(false, 0x9, "x"), 1002},
      {"control frame over 125 bytes", ClientFrame(true, 0x9, std::string(126, 'p')), 1002},
  };
  Runtime rt(2);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = std::make_shared<EchoResult>();
    WSServer srv(rt, ByteEcho(res));
    RunCo(rt, [&]() -> asio::awaitable<void> {
      auto c = co_await RawClient::Connect(srv.port());
      co_await c->Send(tc.frames);
      std::optional<RawFrame> f;
      // Echoes of data before the violation may come first.
      do {
        f = co_await c->Recv();
      } while (f && f->op != 0x8);
      EXPECT_TRUE(f.has_value());
      if (f) {
        EXPECT_EQ(CloseCode(*f), tc.want_code);
      }
      EXPECT_TRUE(co_await c->AtEnd());
    });
    for (int i = 0; i < 500 && res->Get().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(res->Get().size(), 1u);
    EXPECT_EQ(res->Get()[0], boost::system::errc::protocol_error) << res->Get()[0].message();
  }
}

TEST(FrameStream, MaskedFragmentsFromOurClientArriveByteForByte) {
  Runtime rt(2);
  auto res = std::make_shared<EchoResult>();
  WSServer srv(rt, ByteEcho(res));
  RunCo(rt, [&]() -> asio::awaitable<void> {
    DialOptions o;
    o.write_frame_size = 4096;
    std::string url = srv.url();
    auto c = co_await Dial(Context(), url, o);
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) co_return;
    StreamPtr s = NetStream(*c);
    AsyncStream as(s);
    std::mt19937 rng(7);
    auto data = std::make_shared<std::string>(3 * 1024 * 1024 + 17, '\0');
    for (auto& ch : *data) ch = static_cast<char>(rng());
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    // Writes of uneven sizes (many frames each, the last one short) while
    // the echo is read back. The writer holds what it uses.
    auto wrote = std::make_shared<std::promise<void>>();
    auto wrote_f = wrote->get_future();
    asio::co_spawn(
        ex,
        [s, data, wrote]() -> asio::awaitable<void> {
          AsyncStream w(s);
          std::size_t at = 0, step = 1;
          while (at < data->size()) {
            std::size_t n = std::min(data->size() - at, step * 9973);
            auto [ec, k] = co_await asio::async_write(w, asio::buffer(data->data() + at, n),
                                                      asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec);
            if (ec) break;
            at += n;
            step = step % 40 + 1;
          }
          wrote->set_value();
        },
        asio::detached);
    std::string back(data->size(), '\0');
    auto [ec, n] = co_await asio::async_read(as, asio::buffer(back), tok);
    EXPECT_EQ(wrote_f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(back == *data);
    // Our close frame: the server's reader ends cleanly and answers, and
    // our reader then sees the end of the stream.
    co_await asio::async_initiate<decltype(tok), void(error_code)>(
        [p = s.get()](auto h) { p->AsyncCloseWrite(std::move(h)); }, tok);
    char one;
    auto [ec2, n2] = co_await as.async_read_some(asio::buffer(&one, 1), tok);
    EXPECT_EQ(ec2, asio::error::eof);
  });
  for (int i = 0; i < 500 && res->Get().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(res->Get().size(), 1u);
  EXPECT_EQ(res->Get()[0], asio::error::eof);
}

// A connection that takes every write whole and keeps, per write, the bytes
// it was handed: what a cut message's frames look like on the socket.
class RecordingStream final : public Stream {
 public:
  explicit RecordingStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Executor get_executor() override { return ex_; }
  void AsyncReadSome(asio::mutable_buffer, IoHandler h) override {
    Complete(ex_, std::move(h), error_code(asio::error::eof), std::size_t{0});
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    std::string w;
    for (const auto& b : bufs) w.append(static_cast<const char*>(b.data()), b.size());
    std::size_t n = w.size();
    writes.push_back(std::move(w));
    Complete(ex_, std::move(h), error_code(), n);
  }
  void AsyncCloseWrite(DoneHandler h) override { Complete(ex_, std::move(h), error_code()); }
  void Close() override {}
  std::vector<std::string> writes;

 private:
  asio::any_io_executor ex_;
};

// Parses client frames (masked) from the front of in; false when in holds
// no whole frame there.
bool TakeClientFrame(std::string& in, RawFrame& f) {
  if (in.size() < 2) return false;
  auto b = [&](std::size_t i) { return static_cast<uint8_t>(in[i]); };
  if (!(b(1) & 0x80)) return false;
  std::size_t len = b(1) & 0x7f, at = 2;
  if (len == 126) {
    if (in.size() < 4) return false;
    len = (std::size_t{b(2)} << 8) | b(3);
    at = 4;
  } else if (len == 127) {
    return false;  // a 4 KiB frame never needs the long form
  }
  if (in.size() < at + 4 + len) return false;
  const std::size_t key = at;
  at += 4;
  f.fin = b(0) & 0x80;
  f.op = b(0) & 0x0f;
  f.payload.resize(len);
  for (std::size_t i = 0; i < len; ++i) {
    f.payload[i] = static_cast<char>(b(at + i) ^ b(key + (i & 3)));
  }
  in.erase(0, at + len);
  return true;
}

// A client's frame stream over rec that cuts messages into 4 KiB frames,
// per_write of them to a write.
std::shared_ptr<FrameStream> CuttingClient(asio::io_context& io, StreamPtr rec,
                                           uint32_t per_write) {
  FrameStreamOptions o;
  o.client = true;
  o.write_frame_size = 4096;
  o.frames_per_write = per_write;
  return NewFrameStream(std::move(rec), io.get_executor(), o);
}

// A cut message leaves as the same 4 KiB frames whatever the frames per
// write; only the number of socket writes changes (one per frame, or that
// many frames gathered into each write).
TEST(FrameStream, CutFramesGoOutFramesPerWriteAtATime) {
  struct Case {
    uint32_t per_write;
    std::size_t want_frames_per_write;  // of every write but the last
  };
  const Case cases[] = {{1, 1}, {4, 4}, {16, 16}, {40, 16} /* at most a gathered write */};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.per_write);
    asio::io_context io;
    auto rec = std::make_shared<RecordingStream>(io.get_executor());
    auto fs = CuttingClient(io, rec, tc.per_write);
    std::string data(50 * 4096 + 100, '\0');
    std::mt19937 rng(tc.per_write);
    for (auto& ch : data) ch = static_cast<char>(rng());
    error_code got_ec = asio::error::would_block;
    std::size_t got_n = 0;
    asio::const_buffer buf(data.data(), data.size());
    fs->AsyncWriteSome(std::span<const asio::const_buffer>(&buf, 1),
                       [&](error_code ec, std::size_t n) {
                         got_ec = ec;
                         got_n = n;
                       });
    io.run();
    ASSERT_FALSE(got_ec) << got_ec.message();
    EXPECT_EQ(got_n, data.size());
    const std::size_t frames = 51;
    const std::size_t k = tc.want_frames_per_write;
    ASSERT_EQ(rec->writes.size(), (frames + k - 1) / k);
    std::string back;
    std::size_t seen = 0;
    for (std::size_t w = 0; w < rec->writes.size(); ++w) {
      std::string in = rec->writes[w];
      std::size_t in_write = 0;
      RawFrame f;
      while (TakeClientFrame(in, f)) {
        EXPECT_EQ(f.op, seen == 0 ? 0x2 : 0x0);  // binary, then continuations
        EXPECT_EQ(f.fin, seen == frames - 1);
        EXPECT_LE(f.payload.size(), 4096u);
        back += f.payload;
        ++seen;
        ++in_write;
      }
      EXPECT_TRUE(in.empty()) << "a write ends inside a frame";
      if (w + 1 < rec->writes.size()) {
        EXPECT_EQ(in_write, k);
      }
    }
    EXPECT_EQ(seen, frames);
    EXPECT_TRUE(back == data);
  }
}

// Every frame a client writes carries a mask key of its own, across the
// streams of one thread too (their seeds come from one generator per
// thread): streams that started from the same seed would mask alike.
TEST(FrameStream, ClientStreamsOfOneThreadMaskEveryFrameDifferently) {
  asio::io_context io;
  std::vector<std::shared_ptr<RecordingStream>> recs;
  std::vector<std::shared_ptr<FrameStream>> streams;
  for (int i = 0; i < 8; ++i) {
    recs.push_back(std::make_shared<RecordingStream>(io.get_executor()));
    streams.push_back(CuttingClient(io, recs.back(), 1));
  }
  const std::string data(4 * 4096, 'm');
  for (auto& fs : streams) {
    asio::const_buffer buf(data.data(), data.size());
    fs->AsyncWriteSome(std::span<const asio::const_buffer>(&buf, 1),
                       [](error_code ec, std::size_t) { EXPECT_FALSE(ec) << ec.message(); });
  }
  io.run();
  std::set<std::string> keys;
  std::size_t frames = 0;
  for (const auto& rec : recs) {
    ASSERT_EQ(rec->writes.size(), 4u);
    for (const std::string& w : rec->writes) {
      // A 4 KiB frame: two header bytes, the 16-bit length, then the key.
      ASSERT_GE(w.size(), 8u);
      ASSERT_EQ(static_cast<uint8_t>(w[1]), 0x80 | 126) << "masked, 16-bit length";
      keys.insert(w.substr(4, 4));
      ++frames;
      std::string in = w;
      RawFrame f;
      ASSERT_TRUE(TakeClientFrame(in, f));
      EXPECT_EQ(f.payload, std::string(4096, 'm'));
    }
  }
  EXPECT_EQ(keys.size(), frames);
}

// Writes handed over in one call (a multiplexer's frame headers and bodies)
// leave as the messages that one write each would make, cut into the same
// 4 KiB frames, an empty one making none; frames per write then gathers the
// frames of consecutive messages as it does those of one cut message.
TEST(FrameStream, WritesOfOneCallStayMessagesOfTheirOwn) {
  struct Case {
    uint32_t per_write;
    std::size_t want_writes;
  };
  // Five frames: 12, 4096 + 1904 (one message cut in two), 12, 100.
  const Case cases[] = {{1, 5}, {2, 3}, {16, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.per_write);
    asio::io_context io;
    auto rec = std::make_shared<RecordingStream>(io.get_executor());
    auto fs = CuttingClient(io, rec, tc.per_write);
    auto* mw = dynamic_cast<MessageWriter*>(fs.get());
    ASSERT_NE(mw, nullptr);
    std::mt19937 rng(tc.per_write);
    auto bytes = [&](std::size_t n) {
      std::string s(n, '\0');
      for (auto& ch : s) ch = static_cast<char>(rng());
      return s;
    };
    // The second message in two buffers; the fourth write is empty.
    const std::string h1 = bytes(12), b1a = bytes(5000), b1b = bytes(1000), h2 = bytes(12),
                      b2 = bytes(100);
    const std::vector<asio::const_buffer> bufs = {
        asio::buffer(h1), asio::buffer(b1a), asio::buffer(b1b), asio::buffer(h2),
        asio::const_buffer(), asio::buffer(b2)};
    const std::vector<std::size_t> ends = {1, 3, 4, 5, 6};
    error_code got_ec = asio::error::would_block;
    std::size_t got_n = 0;
    mw->AsyncWriteMessages(bufs, ends, [&](error_code ec, std::size_t n) {
      got_ec = ec;
      got_n = n;
    });
    io.run();
    ASSERT_FALSE(got_ec) << got_ec.message();
    EXPECT_EQ(got_n, 12u + 6000 + 12 + 100);
    EXPECT_EQ(rec->writes.size(), tc.want_writes);
    std::vector<std::string> messages;
    std::string current;
    bool in_message = false;
    for (const auto& w : rec->writes) {
      std::string in = w;
      RawFrame f;
      while (TakeClientFrame(in, f)) {
        EXPECT_EQ(f.op, in_message ? 0x0 : 0x2);  // binary, then continuations
        EXPECT_LE(f.payload.size(), 4096u);
        current += f.payload;
        in_message = !f.fin;
        if (f.fin) messages.push_back(std::exchange(current, std::string()));
      }
      EXPECT_TRUE(in.empty()) << "a write ends inside a frame";
    }
    EXPECT_FALSE(in_message);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_TRUE(messages[0] == h1);
    EXPECT_TRUE(messages[1] == b1a + b1b);
    EXPECT_TRUE(messages[2] == h2);
    EXPECT_TRUE(messages[3] == b2);
  }
}

// A reader that takes what the connection holds without waiting (as a busy
// multiplexer does) meets a ping and data in one write, and then the peer's
// close: the pong goes out from inside that read, and the close is answered
// and the stream dropped while that pong's write may still be finishing.
TEST(FrameStream, ReadsWithoutWaitingAnswerPingsAndThePeersClose) {
  struct Case {
    const char* name;
    bool close_in_same_write;  // the close frame follows the data in the one write
    bool echo;                 // the reader writes what it read back at once
  };
  const Case cases[] = {{"close in its own write", false, false},
                        {"close in the same write", true, false},
                        {"echo, close in its own write", false, true},
                        {"echo, close in the same write", true, true}};
  Runtime rt(2);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    struct Seen {
      std::mutex mu;
      std::string data;
      error_code end;
      bool done = false;
    };
    auto seen = std::make_shared<Seen>();
    const bool echo = tc.echo;
    WSServer srv(rt, [seen, echo](ConnPtr c) -> asio::awaitable<void> {
      StreamPtr s = NetStream(c);
      c.reset();
      // The engine's own executor: reads without waiting are taken there.
      co_await asio::dispatch(s->get_executor(), asio::use_awaitable);
      auto tok = asio::as_tuple(asio::use_awaitable);
      std::string got;
      error_code end;
      char buf[256];
      for (;;) {
        error_code ec;
        std::size_t n = s->TryReadSome(asio::buffer(buf), ec);
        got.append(buf, n);
        if (echo && n > 0) {
          // Started while the pong may still be on its way out.
          co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
              [p = s.get(), &buf, n](auto h) {
                asio::const_buffer b(buf, n);
                p->AsyncWriteSome(std::span<const asio::const_buffer>(&b, 1), std::move(h));
              },
              tok);
        }
        if (ec == asio::error::would_block) {
          co_await asio::async_initiate<decltype(tok), void(error_code)>(
              [p = s.get()](auto h) { p->AsyncWaitReadable(std::move(h)); }, tok);
          continue;
        }
        if (ec == asio::error::operation_not_supported) {
          auto [rec, k] =
              co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
                  [p = s.get(), &buf](auto h) {
                    p->AsyncReadSome(asio::buffer(buf), std::move(h));
                  },
                  tok);
          got.append(buf, k);
          ec = rec;
        }
        if (ec) {
          end = ec;
          break;
        }
      }
      {
        std::lock_guard lk(seen->mu);
        seen->data = got;
        seen->end = end;
        seen->done = true;
      }
      // The stream goes with this frame, whatever its writes still do.
    });
    RunCo(rt, [&]() -> asio::awaitable<void> {
      auto c = co_await RawClient::Connect(srv.port());
      std::string close = ClientFrame(true, 0x8, std::string("\x03\xe8", 2));
      std::string first = ClientFrame(true, 0x9, "p1") + ClientFrame(true, 0x2, "hello");
      if (tc.close_in_same_write) first += close;
      co_await c->Send(first);
      bool ponged = false;
      std::string echoed;
      std::optional<RawFrame> f;
      while ((f = co_await c->Recv())) {
        if (f->op == 0xA) {
          EXPECT_EQ(f->payload, "p1");
          ponged = true;
          if (!tc.close_in_same_write) co_await c->Send(close);
        } else if (f->op == 0x2) {
          echoed += f->payload;
        } else {
          break;
        }
      }
      EXPECT_TRUE(ponged);
      // A close read with the data is answered at once: the echo then
      // comes too late and is refused (broken pipe).
      EXPECT_EQ(echoed, tc.echo && !tc.close_in_same_write ? "hello" : "");
      EXPECT_TRUE(f && f->op == 0x8 && CloseCode(*f) == 1000);
      EXPECT_TRUE(co_await c->AtEnd());
    });
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(seen->mu);
        if (seen->done) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(seen->mu);
    ASSERT_TRUE(seen->done);
    EXPECT_EQ(seen->data, "hello");
    EXPECT_EQ(seen->end, asio::error::eof) << seen->end.message();
  }
}

// A large message cut into 4 KiB frames, a write each, that the socket would
// take whole still leaves in runs of about 64 KiB, with the loop's turn
// between them (the peer's window grants wait on it), and arrives whole.
TEST(FrameStream, ALongRunOfFrameWritesGivesTheLoopTurns) {
  asio::io_context io;
  auto [a, b] = TCPStreamPair(io.get_executor());
  const int big = 8 << 20;
  for (auto* sock : {TCPSocketOf(*a), TCPSocketOf(*b)}) {
    ASSERT_NE(sock, nullptr);
    ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  FrameStreamOptions co;
  co.client = true;
  co.write_frame_size = 4096;
  auto client = NewFrameStream(a, io.get_executor(), co);
  auto server = NewFrameStream(b, io.get_executor(), FrameStreamOptions{});
  std::string data(1 << 20, '\0');
  std::mt19937 rng(11);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::size_t queued_at_return = 0;
  bool wrote = false;
  std::string back;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto tok = asio::as_tuple(asio::use_awaitable);
        auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
            [&](auto h) {
              asio::const_buffer buf(data.data(), data.size());
              client->AsyncWriteSome(std::span<const asio::const_buffer>(&buf, 1), std::move(h));
              int q = 0;
              ::ioctl(TCPSocketOf(*b)->native_handle(), FIONREAD, &q);
              queued_at_return = static_cast<std::size_t>(q);
            },
            tok);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, data.size());
        wrote = true;
        AsyncStream as(server);
        back.resize(data.size());
        auto [rec, k] = co_await asio::async_read(as, asio::buffer(back), tok);
        EXPECT_FALSE(rec) << rec.message();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(wrote);
  EXPECT_LT(queued_at_return, std::size_t{128} << 10) << "the whole message went out in one run";
  EXPECT_TRUE(back == data);
}

TEST(FrameStream, BytesRightBehindTheHandshakeAnswerReachTheClient) {
  Runtime rt(2);
  WSServer srv(rt, [](ConnPtr c) -> asio::awaitable<void> {
    StreamPtr s = NetStream(c);
    AsyncStream as(s);
    std::string hello = "early bytes";
    co_await asio::async_write(as, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
    char one;
    co_await as.async_read_some(asio::buffer(&one, 1), asio::as_tuple(asio::use_awaitable));
    s->Close();
  });
  // Read as usual, and read without waiting (as a busy client session
  // drains its connection): the bytes that came with the head come first.
  for (bool without_waiting : {false, true}) {
    SCOPED_TRACE(without_waiting ? "without waiting" : "as usual");
    for (int round = 0; round < 20; ++round) {
      RunCo(rt, [&]() -> asio::awaitable<void> {
        std::string url = srv.url();
        auto c = co_await Dial(Context(), url);
        EXPECT_TRUE(c.ok()) << c.error();
        if (!c.ok()) co_return;
        StreamPtr s = NetStream(*c);
        AsyncStream as(s);
        auto tok = asio::as_tuple(asio::use_awaitable);
        std::string got;
        if (without_waiting) {
          co_await asio::dispatch(s->get_executor(), asio::use_awaitable);
          char buf[64];
          while (got.size() < 11) {
            error_code ec;
            std::size_t n = s->TryReadSome(asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec == asio::error::would_block) {
              co_await asio::async_initiate<decltype(tok), void(error_code)>(
                  [p = s.get()](auto h) { p->AsyncWaitReadable(std::move(h)); }, tok);
            } else if (ec) {
              ADD_FAILURE() << ec.message();
              break;
            }
          }
        } else {
          got.resize(11);
          auto [ec, n] = co_await asio::async_read(as, asio::buffer(got), tok);
          EXPECT_FALSE(ec);
        }
        EXPECT_EQ(got, "early bytes");
        s->Close();
      });
    }
  }
}

}  // namespace
}  // namespace qv::platform::websocket
