// Sessions under load: a burst of server-opened streams toward a peer that
// resets SYNs beyond its accept backlog, and many sessions spread over the
// loops with streams opened from both sides and closed from other loops
// while data flows, after which nothing of them may be left.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/platform/mux/test_util_test.h"

namespace qv::platform::mux {
namespace {

using namespace muxtest;

// Without pings: a busy machine must not end a session for a late answer.
Settings Calm() {
  Settings s = Quiet();
  s.EnableKeepAlive = false;
  return s;
}

// Waits (without a fixed sleep standing in for it) until every session and
// stream of the process is gone; false after the limit.
bool AllGone(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (LiveSessions() != 0 || LiveStreams() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Shared by the detached tasks of a test: they hold it, never the test's
// locals.
struct Tally {
  std::atomic<int> ok{0}, failed{0}, left{0};
};

TEST(MuxStress, BurstOfOpensTowardAPeerWithBacklog256AllSucceed) {
  // The peer is a client session with an accept backlog of 256: it resets
  // every SYN beyond 256 streams not yet accepted, as common agents do. It
  // accepts one stream at a time and echoes it to the end before taking
  // the next, so the burst piles up on its side unless the opener holds back.
  constexpr int kStreams = 1000;
  Runtime rt(2);
  auto [a, b] = TCPStreamPair(rt.executor());
  Settings peer_settings = Calm();
  peer_settings.AcceptBacklog = 256;
  SessionPtr peer = *Client(a, peer_settings);
  Settings edge_settings = Calm();
  edge_settings.AcceptBacklog = 512;  // the edge's own backlog, as it sets it
  SessionPtr edge = *Server(b, edge_settings);
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [peer]() -> asio::awaitable<void> {
        for (;;) {
          auto st = co_await peer->Accept(Context());
          if (!st.ok()) co_return;
          StreamPtr s = *st;
          auto [got, ec] = co_await ReadToEnd(s);
          if (co_await WriteAll(s, got)) continue;
          co_await CloseWrite(s);
        }
      },
      asio::detached);
  auto t = std::make_shared<Tally>();
  t->left = kStreams;
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        asio::make_strand(rt.LoopExecutor(i)),
        [edge, t, i]() -> asio::awaitable<void> {
          auto st = co_await edge->Open(Context());
          if (st.ok()) {
            StreamPtr s = *st;
            std::string data = Pattern(100 + i, i);
            bool ok = !co_await WriteAll(s, data) && !co_await CloseWrite(s);
            auto [got, ec] = co_await ReadToEnd(s);
            ok = ok && ec == asio::error::eof && got == data;
            ++(ok ? t->ok : t->failed);
          } else {
            ++t->failed;
          }
          --t->left;
        },
        asio::detached);
  }
  auto until = std::chrono::steady_clock::now() + 120s;
  while (t->left.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(t->ok.load(), kStreams);
  EXPECT_EQ(t->failed.load(), 0);
  EXPECT_FALSE(edge->IsClosed()) << edge->Err();
  Drain(rt, edge, {});
  Drain(rt, peer, {});
  edge.reset();
  peer.reset();
  EXPECT_TRUE(AllGone(30s)) << LiveSessions() << " sessions, " << LiveStreams() << " streams";
}

// One side's streams: each writes until it fails (the stream is closed or
// reset under it) or has sent kMax; the peer reads, and once some bytes have
// arrived it ends the stream from another loop in one of three ways.
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMax = 256 * 1024;
constexpr std::size_t kCloseAfter = 32 * 1024;

asio::awaitable<void> Writer(StreamPtr s) {
  auto chunk = std::make_shared<const std::string>(kChunk, 'd');
  for (std::size_t sent = 0; sent < kMax; sent += kChunk) {
    if (co_await WriteAll(s, *chunk)) co_return;
  }
  co_await CloseWrite(s);
}

// How a reader ends its stream once data flows.
enum class End { kClose, kReset, kPeerClose, kSession };

asio::awaitable<void> Reader(StreamPtr s, StreamPtr opener_end, SessionPtr session, End how,
                             Runtime::Executor other_loop, std::shared_ptr<Tally> t) {
  std::string buf(kChunk, '\0');
  std::size_t got = 0;
  bool ended = false;
  for (;;) {
    auto [n, ec] = co_await ReadSome(s, buf);
    got += n;
    if (ec) break;
    if (!ended && got >= kCloseAfter) {
      ended = true;
      // From another loop, while the writer is still going.
      asio::post(other_loop, [s, opener_end, session, how] {
        switch (how) {
          case End::kClose:
            s->Close();
            break;
          case End::kReset:
            s->Reset();
            break;
          case End::kPeerClose:
            opener_end->Close();
            break;
          case End::kSession:
            session->Close();
            break;
        }
      });
    }
  }
  ++t->ok;
  --t->left;
}

TEST(MuxStress, TwoHundredSessionsOverEightLoopsEndWithNothingLeft) {
  constexpr int kSessions = 200;
  constexpr int kStreamsPerSide = 2;
  Runtime rt(8);
  ASSERT_EQ(LiveSessions(), 0u);
  std::vector<SessionPtr> sessions;
  auto t = std::make_shared<Tally>();
  t->left = kSessions * kStreamsPerSide * 2;
  for (int i = 0; i < kSessions; ++i) {
    // The two ends live on different loops: one end is moved there.
    auto [a, b] = TCPStreamPair(rt.LoopExecutor(i));
    auto moved = MoveTCPStream(b, rt.LoopExecutor(i + 3));
    ASSERT_TRUE(moved.ok()) << moved.error();
    SessionPtr server = *Server(a, Calm());
    SessionPtr client = *Client(*moved, Calm());
    sessions.push_back(server);
    sessions.push_back(client);
    for (int side = 0; side < 2; ++side) {
      SessionPtr opener = side == 0 ? server : client;
      SessionPtr acceptor = side == 0 ? client : server;
      Runtime::Executor opener_loop = rt.LoopExecutor(side == 0 ? i : i + 3);
      Runtime::Executor other_loop = rt.LoopExecutor(i + 5);
      for (int j = 0; j < kStreamsPerSide; ++j) {
        // Sessions whose number ends in 7 are closed whole by one reader.
        End how = i % 10 == 7 && j == 0 ? End::kSession : static_cast<End>((i + j + side) % 3);
        asio::co_spawn(
            asio::make_strand(opener_loop),
            [opener, acceptor, how, other_loop, t]() -> asio::awaitable<void> {
              auto st = co_await opener->Open(Context());
              auto in = co_await acceptor->Accept(Context());
              if (!st.ok() || !in.ok()) {
                // Only a session closed whole by another reader fails here.
                ++t->failed;
                --t->left;
                co_return;
              }
              StreamPtr out = *st;
              StreamPtr s = *in;
              auto ex = co_await asio::this_coro::executor;
              asio::co_spawn(ex, Writer(out), asio::detached);
              co_await Reader(s, out, acceptor, how, other_loop, t);
            },
            asio::detached);
      }
    }
  }
  auto until = std::chrono::steady_clock::now() + 120s;
  while (t->left.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(t->left.load(), 0);
  EXPECT_GT(t->ok.load(), kSessions * kStreamsPerSide);
  for (auto& s : sessions) s->Close();
  for (auto& s : sessions) {
    for (int k = 0; k < 1000 && !s->IsClosed(); ++k) std::this_thread::sleep_for(2ms);
  }
  sessions.clear();
  EXPECT_TRUE(AllGone(30s)) << LiveSessions() << " sessions, " << LiveStreams() << " streams";
}

}  // namespace
}  // namespace qv::platform::mux
