// Helpers shared by the multiplexer's tests: running coroutines on a runtime,
// whole reads and writes over platform streams, and raw frames.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/await.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::mux::muxtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a coroutine on a strand of rt and waits for it (with a generous cap).
template <class F>
void RunCo(Runtime& rt, F f, std::chrono::seconds cap = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), std::move(f), asio::use_future);
  ASSERT_EQ(fut.wait_for(cap), std::future_status::ready) << "coroutine did not finish";
  fut.get();
}

// Closes the session and the given streams and waits until the session has
// ended and its last handlers ran, so that nothing is left for the runtime's
// teardown to destroy half-way.
inline void Drain(Runtime& rt, const SessionPtr& s, std::vector<platform::StreamPtr> others) {
  if (s) s->Close();
  for (auto& o : others) {
    if (o) o->Close();
  }
  for (int i = 0; i < 500 && s && !s->IsClosed(); ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
}

inline asio::awaitable<Result<std::string>> ReadFull(platform::StreamPtr s, std::size_t n) {
  std::string buf(n, '\0');
  AsyncStream as(s);
  auto [ec, got] =
      co_await asio::async_read(as, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::New("read: " + ec.message());
  co_return buf;
}

// Reads until the peer's end; returns the bytes and the final error code.
inline asio::awaitable<std::pair<std::string, boost::system::error_code>> ReadToEnd(
    platform::StreamPtr s) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] =
        co_await asio::async_initiate<decltype(tok), void(boost::system::error_code, std::size_t)>(
            [&](auto h) { s->AsyncReadSome(asio::buffer(buf), std::move(h)); }, tok);
    out.append(buf.data(), n);
    if (ec) co_return std::make_pair(out, ec);
  }
}

inline asio::awaitable<boost::system::error_code> WriteAll(platform::StreamPtr s,
                                                           std::string_view data) {
  AsyncStream as(s);
  auto [ec, n] =
      co_await asio::async_write(as, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

inline asio::awaitable<boost::system::error_code> CloseWrite(platform::StreamPtr s) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
      [&](auto h) { s->AsyncCloseWrite(std::move(h)); }, tok);
  co_return ec;
}

// One read of at most n bytes.
inline asio::awaitable<std::pair<std::size_t, boost::system::error_code>> ReadSome(
    platform::StreamPtr s, std::string& buf) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] =
      co_await asio::async_initiate<decltype(tok), void(boost::system::error_code, std::size_t)>(
          [&](auto h) { s->AsyncReadSome(asio::buffer(buf), std::move(h)); }, tok);
  co_return std::make_pair(n, ec);
}

inline std::string Pattern(std::size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// The multiplexer's own settings without its log.
inline Settings Quiet() {
  Settings s;
  s.LogOutput = nullptr;
  return s;
}

// A peer that speaks raw frames.
struct RawPeer {
  platform::StreamPtr s;

  asio::awaitable<boost::system::error_code> Send(Header h, std::string_view body = {}) {
    std::string out(kHeaderSize, '\0');
    EncodeHeader(h, reinterpret_cast<uint8_t*>(out.data()));
    out.append(body);
    co_return co_await WriteAll(s, out);
  }
  struct Frame {
    Header h;
    std::string body;
  };
  // The next frame, or an error at the end of the connection.
  asio::awaitable<Result<Frame>> Recv() {
    QV_CO_ASSIGN_OR_RETURN(std::string hb, co_await ReadFull(s, kHeaderSize));
    Frame f;
    f.h = DecodeHeader(reinterpret_cast<const uint8_t*>(hb.data()));
    if (f.h.type == kTypeData && f.h.length > 0) {
      QV_CO_ASSIGN_OR_RETURN(f.body, co_await ReadFull(s, f.h.length));
    }
    co_return f;
  }
  // Frames until one matches pred (pings are answered on the way when asked).
  template <class Pred>
  asio::awaitable<Result<Frame>> RecvUntil(Pred pred) {
    for (;;) {
      QV_CO_ASSIGN_OR_RETURN(Frame f, co_await Recv());
      if (pred(f.h)) co_return f;
    }
  }
};

// Accepts streams and echoes each until its FIN, then half-closes back.
inline asio::awaitable<void> EchoServer(SessionPtr s) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await s->Accept(Context());
    if (!st.ok()) co_return;
    StreamPtr stream = *st;
    asio::co_spawn(
        asio::make_strand(ex),
        [stream]() -> asio::awaitable<void> {
          std::string buf(32 * 1024, '\0');
          for (;;) {
            auto [n, ec] = co_await ReadSome(stream, buf);
            if (n > 0 && co_await WriteAll(stream, std::string_view(buf.data(), n))) co_return;
            if (ec) break;
          }
          co_await CloseWrite(stream);
        },
        asio::detached);
  }
}

// Our side in the server role (as the edge) and a peer in the client role
// (as an agent) over loopback TCP, both on loop 0.
struct TwoSides {
  Runtime rt{2};
  SessionPtr ours, peer;
  TwoSides() {
    auto [a, b] = TCPStreamPair(rt.LoopExecutor(0));
    ours = *Server(a, Quiet());
    peer = *Client(b, Quiet());
  }
  ~TwoSides() {
    Drain(rt, ours, {});
    Drain(rt, peer, {});
  }
  // The loop callers run on: 0 (the session's), or 1 when there is one.
  asio::any_io_executor Caller(int at) { return rt.LoopExecutor(at % rt.LoopCount()); }
  // A stream opened by ours and accepted by peer: {mine, theirs}, both null
  // (with a failure recorded) when either fails.
  asio::awaitable<std::pair<StreamPtr, StreamPtr>> OpenPair() {
    auto opened = co_await ours->Open(Context());
    auto accepted = co_await peer->Accept(Context());
    EXPECT_TRUE(opened.ok() && accepted.ok());
    if (!opened.ok() || !accepted.ok()) co_return std::pair<StreamPtr, StreamPtr>{};
    co_return std::pair{*opened, *accepted};
  }
};

// Runs f on ex and waits for it.
template <class F>
void RunOn(asio::any_io_executor ex, F f) {
  auto fut = asio::co_spawn(ex, std::move(f), asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  fut.get();
}

inline asio::awaitable<void> WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) co_await Sleep(Context(), 1ms);
}

}  // namespace qv::platform::mux::muxtest
