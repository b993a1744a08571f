// The HTTP transport's pool over multiplexed streams, as a tunnel's
// transport uses it: an idle connection holds no read, and still leaves the
// pool when its peer speaks out of turn, ends or resets it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/platform/http/transport.h"
#include "internal/platform/mux/test_util_test.h"

namespace qv::platform::mux {
namespace {

using namespace muxtest;

// The HTTP transport's pool over multiplexed streams keeps no read pending
// on an idle connection: the stream's idle notice drops it when its peer
// sends out of turn, ends or resets it, before another request takes it;
// one that heard nothing is reused.
TEST(MuxPooledHTTP, AnIdleConnectionThatHearsFromItsPeerLeavesThePool) {
  enum Idle { kNothing, kBytes, kEnd, kReset, kEndWithTheAnswer };
  struct Case {
    const char* name;
    Idle idle;  // what the peer does once it has answered on its first stream
    bool reused;
  };
  const Case cases[] = {
      {"nothing: the connection is reused", kNothing, true},
      {"bytes out of turn", kBytes, false},
      {"the peer's end", kEnd, false},
      {"the peer's reset", kReset, false},
      {"the end right behind the answer", kEndWithTheAnswer, false},
  };
  constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (int at : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", requests on loop " << at);
      TwoSides s;
      auto accepted = std::make_shared<std::atomic<int>>(0);
      // The agent's side: answers every request; on its first stream it
      // then does what the case says.
      asio::co_spawn(
          s.rt.LoopExecutor(0),
          [peer = s.peer, accepted, idle = c.idle, kAnswer]() -> asio::awaitable<void> {
            for (;;) {
              auto st = co_await peer->Accept(Context());
              if (!st.ok()) co_return;
              const int index = (*accepted)++;
              auto here = co_await asio::this_coro::executor;
              asio::co_spawn(
                  here,
                  [stream = *st, index, idle, kAnswer]() -> asio::awaitable<void> {
                    std::string got, buf(4096, '\0');
                    for (;;) {
                      while (got.find("\r\n\r\n") == std::string::npos) {
                        auto [n, ec] = co_await ReadSome(stream, buf);
                        if (ec) co_return;
                        got.append(buf.data(), n);
                      }
                      got.erase(0, got.find("\r\n\r\n") + 4);
                      if (index > 0 || idle == kNothing) {
                        co_await WriteAll(stream, kAnswer);
                        continue;
                      }
                      if (idle == kEndWithTheAnswer) {
                        co_await WriteAll(stream, kAnswer);
                        co_await CloseWrite(stream);
                        co_return;
                      }
                      co_await WriteAll(stream, kAnswer);
                      co_await Sleep(Context(), 50ms);
                      if (idle == kBytes) co_await WriteAll(stream, kAnswer);
                      if (idle == kEnd) co_await CloseWrite(stream);
                      if (idle == kReset) stream->Reset();
                    }
                  },
                  asio::detached);
            }
          },
          asio::detached);
      RunOn(s.Caller(at), [&]() -> asio::awaitable<void> {
        http::TransportOptions o;
        SessionPtr ours = s.ours;
        o.dial = [ours](Context ctx,
                        const http::DialTarget&) -> asio::awaitable<Result<platform::StreamPtr>> {
          auto st = co_await ours->Open(ctx);
          if (!st.ok()) co_return st.error();
          co_return platform::StreamPtr(*st);
        };
        auto t = http::Transport::New(o);
        auto get = [&]() -> asio::awaitable<std::pair<std::string, bool>> {
          http::TransportRequest req;
          req.host = "h";
          auto r = co_await t->RoundTrip(Context(), req);
          EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
          if (!r.ok()) co_return std::make_pair(std::string(), false);
          std::string body, buf(64, '\0');
          for (;;) {
            auto n = co_await r->body->Read(std::span<char>(buf.data(), buf.size()));
            if (!n.ok() || *n == 0) break;
            body.append(buf.data(), *n);
          }
          co_return std::make_pair(body, r->reused);
        };
        auto first = co_await get();
        EXPECT_EQ(first.first, "ok");
        EXPECT_FALSE(first.second);
        if (c.reused) {
          co_await Sleep(Context(), 100ms);
          EXPECT_EQ(t->Stats("h").idle, 1);
        } else {
          // Dropped while idle, with no request to find out.
          for (int i = 0; i < 2000 && t->Stats("h").total != 0; ++i) co_await Sleep(Context(), 1ms);
          EXPECT_EQ(t->Stats("h").total, 0);
        }
        auto second = co_await get();
        EXPECT_EQ(second.first, "ok");
        EXPECT_EQ(second.second, c.reused);
        EXPECT_EQ(accepted->load(), c.reused ? 1 : 2);
        t->Close();
        co_await Sleep(Context(), 20ms);
      });
    }
  }
}

}  // namespace
}  // namespace qv::platform::mux
