// Wire conformance of the server role: a raw peer writes and reads frames
// byte for byte against a server session over a loopback TCP pair. Time-outs
// are shortened through the settings.
#include <gtest/gtest.h>

#include <array>

#include "internal/platform/mux/session_impl.h"
#include "internal/platform/mux/test_util_test.h"
#include "internal/platform/stream/forwarding_stream.h"

namespace qv::platform::mux {
namespace {

using namespace muxtest;

constexpr uint32_t kMiB = 1024 * 1024;

Settings AgentEndpointSettings() {
  Settings s;
  s.AcceptBacklog = 512;
  s.EnableKeepAlive = false;  // tests that need pings turn them on
  s.KeepAliveInterval = 20s;
  s.ConnectionWriteTimeout = 15s;
  s.MaxStreamWindowSize = kMiB;
  s.StreamOpenTimeout = 30s;
  s.StreamCloseTimeout = 120s;
  s.LogOutput = nullptr;
  return s;
}

// The server's byte stream with a gate on its writes: while closed, the next
// write is held (as a peer that stops reading would hold it) and `held` ends,
// which is the signal that the session's writer is stalled on the wire.
class GateStream final : public ForwardingStream {
 public:
  // as_tls: the stream says it is a TLS connection (whose reads wait for
  // input before they read).
  explicit GateStream(platform::StreamPtr inner, bool as_tls = false)
      : ForwardingStream(std::move(inner)), as_tls_(as_tls) {
    auto [ctx, cancel] = WithCancel(Context());
    held = ctx;
    held_cancel_ = cancel;
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler h) override {
    writes.fetch_add(1);
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        bufs_.assign(bufs.begin(), bufs.end());
        pending_.emplace(std::move(h));
        held_cancel_();
        return;
      }
    }
    inner()->AsyncWriteSome(bufs, std::move(h));
  }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    reads.fetch_add(1);
    inner()->AsyncReadSome(buf, std::move(h));
  }
  void AsyncWaitReadable(DoneHandler h) override {
    waits.fetch_add(1);
    inner()->AsyncWaitReadable(std::move(h));
  }
  const TLSInfo* TLS() const override { return as_tls_ ? &tls_ : inner()->TLS(); }
  void CloseGate() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Lets the held write (if any) and every later one through.
  void Open() {
    std::optional<IoHandler> h;
    std::vector<asio::const_buffer> bufs;
    {
      std::lock_guard lk(mu_);
      closed_ = false;
      h.swap(pending_);
      bufs.swap(bufs_);
    }
    if (h) inner()->AsyncWriteSome(bufs, std::move(*h));
  }

  Context held;              // ends when a write is held
  std::atomic<int> writes{0};  // writes the session started
  std::atomic<int> reads{0};   // reads and waits for input it started
  std::atomic<int> waits{0};

 private:
  const bool as_tls_;
  TLSInfo tls_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<IoHandler> pending_;
  std::vector<asio::const_buffer> bufs_;
  CancelFunc held_cancel_;
};

struct Fixture {
  Runtime rt{2};
  RawPeer agent;
  SessionPtr server;
  std::shared_ptr<GateStream> gate;  // the server's side of the connection

  explicit Fixture(Settings s = AgentEndpointSettings(), bool tls = false) {
    auto [a, b] = TCPStreamPair(rt.executor());
    agent.s = a;
    gate = std::make_shared<GateStream>(b, tls);
    auto r = Server(gate, std::move(s));
    EXPECT_TRUE(r.ok()) << r.error();
    server = *r;
  }
  // Ends both sides and lets their handlers run before the runtime stops.
  ~Fixture() {
    gate->Open();
    Drain(rt, server, {agent.s});
  }
};

// Waits for the end of the connection on the raw side: EOF or an error.
asio::awaitable<bool> ConnectionEnds(RawPeer& p) {
  for (int i = 0; i < 100000; ++i) {
    auto f = co_await p.Recv();
    if (!f.ok()) co_return true;
  }
  co_return false;
}

TEST(MuxConformance, MalformedHeadersEndTheConnectionWithoutGoAway) {
  struct Case {
    const char* name;
    Header h;
    Error want;
  };
  for (const Case& c : {Case{"version 1", Header{1, kTypeData, kFlagSYN, 1, 0}, ErrInvalidVersion},
                        Case{"type 4", Header{0, 4, 0, 0, 0}, ErrInvalidType}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    RunCo(fx.rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await fx.agent.Send(c.h));
      auto f = co_await fx.agent.Recv();
      EXPECT_FALSE(f.ok()) << "got a frame of type " << int(f->h.type);  // no go away, just the end
    });
    EXPECT_TRUE(fx.server->IsClosed());
    EXPECT_TRUE(Is(fx.server->Err(), c.want)) << fx.server->Err();
  }
}

TEST(MuxConformance, ProtocolErrorsSendGoAwayOneAndEnd) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(RawPeer&)> act;
    Error want;
  };
  std::vector<Case> cases = {
      {"data beyond the window",
       [](RawPeer& p) -> asio::awaitable<void> {
         EXPECT_FALSE(co_await p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
         std::string body(kInitialWindow + 1, 'x');
         co_await p.Send(Header{0, kTypeData, 0, 1, static_cast<uint32_t>(body.size())}, body);
       },
       ErrRecvWindowExceeded},
      {"SYN for an ID in use",
       [](RawPeer& p) -> asio::awaitable<void> {
         EXPECT_FALSE(co_await p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
         EXPECT_FALSE(co_await p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
       },
       ErrDuplicateStream},
      {"FIN twice",
       [](RawPeer& p) -> asio::awaitable<void> {
         EXPECT_FALSE(co_await p.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
         EXPECT_FALSE(co_await p.Send(Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0}));
         EXPECT_FALSE(co_await p.Send(Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0}));
       },
       ErrUnexpectedFlag},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    RunCo(fx.rt, [&]() -> asio::awaitable<void> {
      co_await c.act(fx.agent);
      auto f = co_await fx.agent.RecvUntil([](const Header& h) { return h.type == kTypeGoAway; });
      EXPECT_TRUE(f.ok()) << f.error();
      if (f.ok()) {
        EXPECT_EQ(f->h.length, kGoAwayProtocolError);
        EXPECT_EQ(f->h.stream_id, 0u);
      }
      EXPECT_TRUE(co_await ConnectionEnds(fx.agent));
    });
    EXPECT_TRUE(fx.server->IsClosed());
    EXPECT_TRUE(Is(fx.server->Err(), c.want)) << fx.server->Err();
  }
}

TEST(MuxConformance, AcceptSendsAckWithTheWindowGrant) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, kFlagSYN, 1, 5}, "hello"));
    auto st = co_await fx.server->Accept(Context());
    EXPECT_TRUE(st.ok());
    auto f = co_await fx.agent.Recv();
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f->h.type, kTypeWindowUpdate);
    EXPECT_EQ(f->h.flags, kFlagACK);
    EXPECT_EQ(f->h.stream_id, 1u);
    EXPECT_EQ(f->h.length, kMiB - kInitialWindow);  // the 5 buffered bytes count as used window
    auto got = co_await ReadFull(*st, 5);
    EXPECT_EQ(got.value_or(""), "hello");
  });
}

// With AckWithFirstWrite the accept's ACK (the same frame, the same grant)
// waits in the stream and leaves with whatever the stream does first: its
// first write (in the same write to the wire), a read that must wait for
// input, a FIN of either side. A ping answered meanwhile shows that it was
// held until then.
TEST(MuxConformance, AHeldAckLeavesWithTheStreamsFirstWriteOrWait) {
  struct Case {
    const char* name;
    bool data_first;  // the agent's SYN carries data
    // What happens after the accept; the frames the agent then gets, after
    // the held ACK: their types and flags.
    std::function<asio::awaitable<void>(Fixture&, StreamPtr)> act;
    std::vector<std::pair<uint8_t, uint16_t>> then;
  };
  std::vector<Case> cases = {
      {"the first write",
       true,
       [](Fixture& fx, StreamPtr st) -> asio::awaitable<void> {
         EXPECT_EQ((co_await ReadFull(st, 4)).value_or(""), "auth");
         int w0 = fx.gate->writes.load();
         EXPECT_FALSE(co_await WriteAll(st, "resp"));
         EXPECT_EQ(fx.gate->writes.load(), w0 + 1) << "the ACK and the answer in one write";
       },
       {{kTypeData, 0}}},
      {"a read that waits",
       false,
       [](Fixture&, StreamPtr st) -> asio::awaitable<void> {
         auto buf = std::make_shared<std::string>(16, '\0');
         st->AsyncReadSome(asio::buffer(*buf), [buf](boost::system::error_code, std::size_t) {});
         co_return;
       },
       {}},
      {"the peer's FIN",
       true,
       [](Fixture& fx, StreamPtr) -> asio::awaitable<void> {
         EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0}));
       },
       {}},
      {"this side's FIN",
       true,
       [](Fixture&, StreamPtr st) -> asio::awaitable<void> {
         EXPECT_FALSE(co_await CloseWrite(st));
       },
       {{kTypeWindowUpdate, kFlagFIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = AgentEndpointSettings();
    s.AckWithFirstWrite = true;
    Fixture fx(s);
    RunCo(fx.rt, [&]() -> asio::awaitable<void> {
      if (c.data_first) {
        EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, kFlagSYN, 1, 4}, "auth"));
      } else {
        EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
      }
      auto st = co_await fx.server->Accept(Context());
      EXPECT_TRUE(st.ok());
      if (!st.ok()) co_return;
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypePing, kFlagSYN, 0, 7}));
      auto pong = co_await fx.agent.Recv();
      EXPECT_TRUE(pong.ok() && pong->h.type == kTypePing && pong->h.flags == kFlagACK)
          << "the ACK was not held";
      co_await c.act(fx, *st);
      auto ack = co_await fx.agent.Recv();
      EXPECT_TRUE(ack.ok());
      if (!ack.ok()) co_return;
      EXPECT_EQ(ack->h.type, kTypeWindowUpdate);
      EXPECT_EQ(ack->h.flags, kFlagACK);
      EXPECT_EQ(ack->h.stream_id, 1u);
      // The grant of the accept, however much was read since.
      EXPECT_EQ(ack->h.length, kMiB - kInitialWindow);
      for (auto [type, flags] : c.then) {
        auto f = co_await fx.agent.Recv();
        EXPECT_TRUE(f.ok() && f->h.type == type && f->h.flags == flags && f->h.stream_id == 1u);
      }
      (*st)->Close();
    });
  }
}

TEST(MuxConformance, ServerOpensEvenIDsWithSynAndWindowGrant) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    std::vector<StreamPtr> keep;  // a dropped handle would send its FIN
    for (uint32_t want : {2u, 4u}) {
      auto st = co_await fx.server->Open(Context());
      keep.push_back(*st);
      EXPECT_TRUE(st.ok());
      EXPECT_EQ((*st)->ID(), want);
      auto f = co_await fx.agent.Recv();
      EXPECT_EQ(f->h.type, kTypeWindowUpdate);
      EXPECT_EQ(f->h.flags, kFlagSYN);
      EXPECT_EQ(f->h.stream_id, want);
      EXPECT_EQ(f->h.length, kMiB - kInitialWindow);
    }
  });
}

// Small frames: an opener's first data shares the write of its SYN; a lone
// write on a session that has not written just now goes to the wire inside
// the call that makes it; the frames of many streams written while that
// write is out share the next one.
TEST(MuxConformance, ALoneWriteLeavesAtOnceAndABurstSharesOneWrite) {
  Fixture fx;
  // This coroutine runs on the session's loop itself (not a strand over it):
  // nothing else runs between its steps, and a completion queued for it runs
  // before work the session queues after it.
  auto done = asio::co_spawn(fx.rt.executor(), [&]() -> asio::awaitable<void> {
    auto noop = [](boost::system::error_code, std::size_t) {};
    int w0 = fx.gate->writes.load();
    auto st = co_await fx.server->Open(Context());
    EXPECT_TRUE(st.ok());
    if (!st.ok()) co_return;
    StreamPtr first = *st;
    EXPECT_EQ(fx.gate->writes.load(), w0) << "the SYN waits for the opener's first data";
    first->AsyncWriteSome(std::array{asio::buffer("ping", 4)}, noop);
    EXPECT_EQ(fx.gate->writes.load(), w0 + 1) << "the SYN and the data leave in one write at once";
    auto syn = co_await fx.agent.Recv();
    EXPECT_TRUE(syn.ok() && syn->h.type == kTypeWindowUpdate && syn->h.flags == kFlagSYN);
    auto data = co_await fx.agent.Recv();
    EXPECT_TRUE(data.ok() && data->h.type == kTypeData && data->body == "ping");

    constexpr int kStreams = 8;
    std::vector<StreamPtr> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto o = co_await fx.server->Open(Context());
      EXPECT_TRUE(o.ok());
      if (!o.ok()) co_return;
      streams.push_back(*o);
      co_await fx.agent.Recv();  // its SYN
    }
    // A few rounds of the loop and a pause: the last SYN's write completes,
    // the writer is idle again, and the session has not written just now
    // (writes that follow each other closely wait for the round's end).
    for (int i = 0; i < 4; ++i) co_await asio::post(fx.rt.executor(), asio::use_awaitable);
    asio::steady_timer pause(fx.rt.executor(), 5ms);
    co_await pause.async_wait(asio::use_awaitable);
    int w1 = fx.gate->writes.load();
    for (auto& s : streams) s->AsyncWriteSome(std::array{asio::buffer("burst", 5)}, noop);
    EXPECT_EQ(fx.gate->writes.load(), w1 + 1) << "the first write leaves at once";
    for (int i = 0; i < kStreams; ++i) {
      auto f = co_await fx.agent.Recv();
      EXPECT_TRUE(f.ok() && f->h.type == kTypeData && f->body == "burst");
    }
    EXPECT_EQ(fx.gate->writes.load(), w1 + 2) << "the other streams' frames share one write";
  }, asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
}

// A busy session's stream that half-closes right after its last write
// completed (an echo, an answer that ends with its last bytes) sends its FIN
// in no write of its own: the FIN waits past the loop's next look at its
// sockets and leaves with what the peer's frames that came meanwhile make
// the session send (here a ping's answer).
TEST(MuxConformance, AFinRightAfterTheLastWriteSharesTheNextWrite) {
  Settings settings = AgentEndpointSettings();
  settings.QuietReadGap = 1h;  // however slow the machine, the frames count as traffic
  Fixture fx(settings);
  auto done = asio::co_spawn(fx.rt.executor(), [&]() -> asio::awaitable<void> {
    const std::string first = Pattern(200, 1);  // more than a small read's half: busy
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, kFlagSYN, 1, 200}, first));
    auto st = co_await fx.server->Accept(Context());
    EXPECT_TRUE(st.ok());
    if (!st.ok()) co_return;
    StreamPtr s = *st;
    EXPECT_EQ((co_await ReadFull(s, 200)).value_or(""), first);
    // A few rounds of the session's loop: its next read is under way.
    for (int i = 0; i < 4; ++i) co_await asio::post(fx.rt.executor(), asio::use_awaitable);
    EXPECT_FALSE(co_await WriteAll(s, "last"));
    // Resumed by the session's handling of that write's completion. The
    // peer's ping reaches the server's socket before the FIN is queued.
    const int w0 = fx.gate->writes.load();
    std::array<uint8_t, kHeaderSize> ping{};
    EncodeHeader(Header{0, kTypePing, kFlagSYN, 0, 7}, ping.data());
    boost::system::error_code ec;
    EXPECT_EQ(TryWriteSome(*fx.agent.s, std::array{asio::const_buffer(asio::buffer(ping))}, ec),
              kHeaderSize);
    EXPECT_FALSE(ec);
    s->AsyncCloseWrite([](boost::system::error_code) {});
    auto data = co_await fx.agent.RecvUntil([](const Header& h) { return h.type == kTypeData; });
    EXPECT_TRUE(data.ok() && data->body == "last");
    bool pong = false, fin = false;
    for (int i = 0; i < 2; ++i) {
      auto f = co_await fx.agent.Recv();
      EXPECT_TRUE(f.ok());
      if (!f.ok()) co_return;
      pong = pong || (f->h.type == kTypePing && f->h.flags == kFlagACK && f->h.length == 7);
      fin = fin || (f->h.type == kTypeWindowUpdate && f->h.flags == kFlagFIN && f->h.stream_id == 1);
    }
    EXPECT_TRUE(pong);
    EXPECT_TRUE(fin);
    EXPECT_EQ(fx.gate->writes.load(), w0 + 1) << "the FIN and the ping's answer share one write";
  }, asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
}

// A session that has seen traffic takes a lone small frame with one read of
// the connection, not a wait for input and then a read. Over TLS, whose reads
// wait for input before they read, it waits between frames as a quiet
// session does, however close together its reads came: a session that goes
// idle right after traffic holds no read.
struct LoneFrameCase {
  const char* name;
  bool tls;
  int waits, reads;  // per frame
  friend void PrintTo(const LoneFrameCase& c, std::ostream* os) { *os << c.name; }
};
class MuxLoneFrame : public ::testing::TestWithParam<LoneFrameCase> {};
INSTANTIATE_TEST_SUITE_P(MuxConformance, MuxLoneFrame,
                         ::testing::Values(LoneFrameCase{"Plain", false, 0, 1},
                                           LoneFrameCase{"OverTLS", true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });
TEST_P(MuxLoneFrame, ABusySessionTakesALoneSmallFrame) {
  const LoneFrameCase& tc = GetParam();
  Settings s = AgentEndpointSettings();
  s.QuietReadGap = 1h;  // however slow the machine, the frames count as traffic
  Fixture fx(s, tc.tls);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    const std::string first = Pattern(200, 1);  // more than a small read's half: busy
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, kFlagSYN, 1, 200}, first));
    auto st = co_await fx.server->Accept(Context());
    EXPECT_TRUE(st.ok());
    if (!st.ok()) co_return;
    EXPECT_EQ((co_await ReadFull(*st, 200)).value_or(""), first);
    // A few rounds of the session's loop: its next read is under way.
    auto settle = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 4; ++i) co_await asio::post(fx.rt.executor(), asio::use_awaitable);
    };
    co_await settle();
    int r0 = fx.gate->reads.load(), w0 = fx.gate->waits.load();
    for (uint32_t i = 0; i < 3; ++i) {
      const std::string body = Pattern(20, 2 + i);
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, 0, 1, 20}, body));
      EXPECT_EQ((co_await ReadFull(*st, 20)).value_or(""), body);
      co_await settle();
    }
    EXPECT_EQ(fx.gate->waits.load(), w0 + 3 * tc.waits);
    EXPECT_EQ(fx.gate->reads.load(), r0 + 3 * tc.reads);
  });
}

// A quiet session waits for input without its receive loop (here every
// session is quiet after each read): each frame that ends a wait is read
// with one read and reaches its stream, and the peer's end during a wait
// ends the session.
TEST(MuxConformance, AQuietSessionWaitsForInputAndReadsWhatEndsTheWait) {
  Settings s = AgentEndpointSettings();
  s.QuietReadGap = 0ms;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    auto settle = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 4; ++i) co_await asio::post(fx.rt.executor(), asio::use_awaitable);
    };
    const std::string first = Pattern(200, 1);
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, kFlagSYN, 1, 200}, first));
    auto st = co_await fx.server->Accept(Context());
    EXPECT_TRUE(st.ok());
    if (!st.ok()) co_return;
    EXPECT_EQ((co_await ReadFull(*st, 200)).value_or(""), first);
    co_await settle();
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      int r0 = fx.gate->reads.load(), w0 = fx.gate->waits.load();
      const std::string body = Pattern(20, 2 + i);
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, 0, 1, 20}, body));
      EXPECT_EQ((co_await ReadFull(*st, 20)).value_or(""), body);
      co_await settle();
      EXPECT_EQ(fx.gate->reads.load(), r0 + 1);
      EXPECT_EQ(fx.gate->waits.load(), w0 + 1) << "waits again after the read";
    }
    fx.agent.s->Close();
    co_await Sleep(fx.server->Done(), 30s);
  });
  EXPECT_TRUE(fx.server->IsClosed());
  EXPECT_TRUE(Is(fx.server->Err(), ErrConnectionEnded)) << fx.server->Err();
}

TEST(MuxConformance, BacklogOverflowGetsReset) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    for (uint32_t i = 0; i < 513; ++i) {
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 2 * i + 1, 0}));
    }
    auto f = co_await fx.agent.Recv();
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f->h.type, kTypeWindowUpdate);
    EXPECT_EQ(f->h.flags, kFlagRST);
    EXPECT_EQ(f->h.stream_id, 2u * 512 + 1);
    EXPECT_EQ(f->h.length, 0u);
    // The first 512 are all there to be accepted.
    for (uint32_t i = 0; i < 512; ++i) {
      auto st = co_await fx.server->Accept(Context());
      EXPECT_TRUE(st.ok());
      if (st.ok()) {
        EXPECT_EQ((*st)->ID(), 2 * i + 1);
      }
    }
  });
  EXPECT_FALSE(fx.server->IsClosed());
}

TEST(MuxConformance, PingWithSynIsAnsweredWithTheSameValue) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    for (uint32_t v : {0u, 7u, 0xDEADBEEFu}) {
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypePing, kFlagSYN, 0, v}));
      auto f = co_await fx.agent.Recv();
      EXPECT_TRUE(f.ok());
      EXPECT_EQ(f->h.type, kTypePing);
      EXPECT_EQ(f->h.flags, kFlagACK);
      EXPECT_EQ(f->h.length, v);
    }
  });
}

TEST(MuxConformance, PingsCountUpAndAnAgentThatStopsAnsweringIsDropped) {
  Settings s = AgentEndpointSettings();
  s.EnableKeepAlive = true;
  s.KeepAliveInterval = 200ms;
  s.ConnectionWriteTimeout = 150ms;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    // Answer the first two pings, then go silent. The next ping waits a
    // whole interval after the answer reached the session, so the second
    // comes at least one interval after the first (measured between the
    // pings: the session's first interval began before this coroutine ran,
    // by however long a loaded machine took to get here).
    std::chrono::steady_clock::time_point pinged[2];
    for (uint32_t want : {0u, 1u}) {
      auto f = co_await fx.agent.Recv();
      pinged[want] = std::chrono::steady_clock::now();
      EXPECT_TRUE(f.ok());
      EXPECT_EQ(f->h.type, kTypePing);
      EXPECT_EQ(f->h.flags, kFlagSYN);
      EXPECT_EQ(f->h.length, want);
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypePing, kFlagACK, 0, f->h.length}));
    }
    auto answered = std::chrono::steady_clock::now();
    EXPECT_GE(pinged[1] - pinged[0], 200ms);
    auto f = co_await fx.agent.Recv();  // the third ping, unanswered
    EXPECT_EQ(f->h.length, 2u);
    EXPECT_TRUE(co_await ConnectionEnds(fx.agent));
    auto gone = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(gone, 330ms);  // interval plus the answer time-out
    EXPECT_LT(gone, 2s);
  });
  EXPECT_TRUE(Is(fx.server->Err(), ErrKeepAliveTimeout)) << fx.server->Err();
}

// The sessions of one loop share its keep-alive timer, and each still ends
// at its own deadline: a peer that stops answering is dropped at its
// interval plus the answer time-out, its neighbour that answers keeps its
// connection and its pings, and a session closed in between takes its
// keep-alive with it (its neighbours' deadlines still fire).
TEST(MuxConformance, SessionsOfOneLoopShareTheKeepAliveTimerAndEachEndsAtItsOwnDeadline) {
  Settings s = AgentEndpointSettings();
  s.EnableKeepAlive = true;
  s.KeepAliveInterval = 200ms;
  s.ConnectionWriteTimeout = 150ms;
  Runtime rt{1};
  struct Side {
    RawPeer agent;
    SessionPtr server;
  };
  Side live, dead, closed;
  auto start = std::chrono::steady_clock::now();
  for (Side* side : {&live, &dead, &closed}) {
    auto [a, b] = TCPStreamPair(rt.executor());
    side->agent.s = a;
    auto r = Server(b, s);
    ASSERT_TRUE(r.ok()) << r.error();
    side->server = *r;
  }
  RunCo(rt, [&]() -> asio::awaitable<void> {
    for (Side* side : {&live, &dead, &closed}) {
      auto f = co_await side->agent.Recv();  // ping 0 of each
      EXPECT_TRUE(f.ok());
      EXPECT_EQ(f->h.type, kTypePing);
      EXPECT_EQ(f->h.length, 0u);
    }
    EXPECT_FALSE(co_await live.agent.Send(Header{0, kTypePing, kFlagACK, 0, 0}));
    closed.server->Close();
    EXPECT_TRUE(co_await ConnectionEnds(dead.agent));
    auto gone = std::chrono::steady_clock::now() - start;
    EXPECT_GE(gone, 350ms);  // interval plus the answer time-out
    EXPECT_LT(gone, 5s);
    EXPECT_FALSE(live.server->IsClosed());
    for (uint32_t want : {1u, 2u}) {  // the neighbour's rounds go on
      auto f = co_await live.agent.Recv();
      EXPECT_TRUE(f.ok());
      EXPECT_EQ(f->h.type, kTypePing);
      EXPECT_EQ(f->h.length, want);
      EXPECT_FALSE(co_await live.agent.Send(Header{0, kTypePing, kFlagACK, 0, want}));
    }
    EXPECT_FALSE(live.server->IsClosed());
  });
  EXPECT_TRUE(Is(dead.server->Err(), ErrKeepAliveTimeout)) << dead.server->Err();
  EXPECT_TRUE(Is(closed.server->Err(), ErrSessionShutdown)) << closed.server->Err();
  for (Side* side : {&live, &dead, &closed}) Drain(rt, side->server, {side->agent.s});
}

TEST(MuxConformance, UnacknowledgedServerStreamEndsTheConnection) {
  Settings s = AgentEndpointSettings();
  s.StreamOpenTimeout = 200ms;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    auto st = co_await fx.server->Open(Context());
    EXPECT_TRUE(st.ok());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await ConnectionEnds(fx.agent));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // Every stream of the session is gone with it.
    std::string buf(10, '\0');
    auto [n, ec] = co_await ReadSome(*st, buf);
    EXPECT_EQ(ec, asio::error::connection_aborted);
  });
  EXPECT_TRUE(Is(fx.server->Err(), ErrOpenTimeout)) << fx.server->Err();
}

TEST(MuxConformance, AcknowledgedStreamKeepsTheConnection) {
  Settings s = AgentEndpointSettings();
  s.StreamOpenTimeout = 200ms;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    auto st = co_await fx.server->Open(Context());
    auto f = co_await fx.agent.Recv();
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagACK, f->h.stream_id, 0}));
    co_await Sleep(Context(), 400ms);
  });
  EXPECT_FALSE(fx.server->IsClosed()) << fx.server->Err();
}

TEST(MuxConformance, FinWithoutAnswerGetsResetAfterTheCloseTimeout) {
  Settings s = AgentEndpointSettings();
  s.StreamCloseTimeout = 200ms;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
    auto st = co_await fx.server->Accept(Context());
    auto ack = co_await fx.agent.Recv();
    EXPECT_EQ(ack->h.flags, kFlagACK);
    EXPECT_FALSE(co_await CloseWrite(*st));
    auto fin = co_await fx.agent.Recv();
    EXPECT_EQ(fin->h.type, kTypeWindowUpdate);
    EXPECT_EQ(fin->h.flags, kFlagFIN);
    EXPECT_EQ(fin->h.length, 0u);
    auto start = std::chrono::steady_clock::now();
    auto rst = co_await fx.agent.Recv();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(rst->h.type, kTypeWindowUpdate);
    EXPECT_EQ(rst->h.flags, kFlagRST);
    EXPECT_EQ(rst->h.stream_id, 1u);
    // Reading went on until then; now the stream is discarded.
    std::string buf(10, '\0');
    auto [n, ec] = co_await ReadSome(*st, buf);
    EXPECT_TRUE(ec) << "read after the close time-out must fail";
    EXPECT_EQ(fx.server->NumStreams(), 0u);
  });
  EXPECT_FALSE(fx.server->IsClosed());
}

TEST(MuxConformance, HalfCloseThenPeerFinEndsTheStreamCleanly) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
    auto st = co_await fx.server->Accept(Context());
    co_await fx.agent.Recv();  // ACK
    EXPECT_FALSE(co_await CloseWrite(*st));
    co_await fx.agent.Recv();  // FIN
    // Reads still work after our half-close.
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, kFlagFIN, 1, 3}, "end"));
    auto [data, ec] = co_await ReadToEnd(*st);
    EXPECT_EQ(data, "end");
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(fx.server->NumStreams(), 0u);
  });
}

// A frame body that arrives in pieces (a peer whose WebSocket library writes
// 4 KiB frames) reaches a waiting reader in one completion, up to the
// reader's buffer; a session that ends mid-body still hands over what came.
TEST(MuxConformance, AFrameArrivingInPiecesCompletesAReadOnce) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
    auto st = co_await fx.server->Accept(Context());
    EXPECT_TRUE(st.ok());
    if (!st.ok()) co_return;
    StreamPtr s = *st;
    co_await fx.agent.Recv();  // ACK
    auto ex = co_await asio::this_coro::executor;
    // Pieces of 4000 bytes, each its own write, with the loop let run between.
    auto send_pieces = [&](uint32_t stream, const std::string& body,
                           std::size_t upto) -> asio::awaitable<void> {
      EXPECT_FALSE(co_await fx.agent.Send(
          Header{0, kTypeData, 0, stream, static_cast<uint32_t>(body.size())}));
      for (std::size_t at = 0; at < upto; at += 4000) {
        EXPECT_FALSE(co_await WriteAll(fx.agent.s, std::string_view(body).substr(
                                                       at, std::min<std::size_t>(4000, upto - at))));
        co_await asio::post(ex, asio::use_awaitable);
      }
    };
    const std::string body = Pattern(40000, 3);
    for (std::size_t bufsize : {64 * 1024, 16 * 1024, 3000}) {
      std::string got;
      std::vector<std::size_t> reads;
      asio::co_spawn(ex, send_pieces(1, body, body.size()), asio::detached);
      std::string buf(bufsize, '\0');
      while (got.size() < body.size()) {
        auto [n, ec] = co_await ReadSome(s, buf);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) co_return;
        reads.push_back(n);
        got.append(buf.data(), n);
      }
      EXPECT_EQ(got, body);
      // Every read but the last one filled its buffer.
      for (std::size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i], bufsize) << i;
      EXPECT_EQ(reads.size(), (body.size() + bufsize - 1) / bufsize) << bufsize;
    }
    // The session ends 12000 bytes into a body: the waiting read gets them,
    // the next one learns of the end.
    asio::co_spawn(ex, send_pieces(1, body, 12000), asio::detached);
    std::string buf(64 * 1024, '\0');
    auto read = asio::co_spawn(ex, ReadSome(s, buf), asio::use_awaitable);
    // The bytes are in once the server has granted window for them or
    // answered a ping sent after them: a ping cannot go mid-body, so wait
    // for the pieces to have left, then end the connection.
    for (int i = 0; i < 1000 && fx.server->NumStreams() == 1; ++i) {
      co_await asio::post(ex, asio::use_awaitable);
      if (i == 100) fx.agent.s->Close();
    }
    auto [n, ec] = co_await std::move(read);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buf.data(), n), body.substr(0, n));
    EXPECT_GT(n, 0u);
    auto [n2, ec2] = co_await ReadSome(s, buf);
    EXPECT_EQ(n2, 0u);
    EXPECT_TRUE(ec2) << "after the session ended";
  });
}

TEST(MuxConformance, DataForUnknownStreamsIsDiscarded) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    std::string junk(100000, 'j');
    EXPECT_FALSE(co_await fx.agent.Send(
        Header{0, kTypeData, 0, 99, static_cast<uint32_t>(junk.size())}, junk));
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagACK, 77, 1000}));
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypePing, kFlagSYN, 0, 42}));
    auto f = co_await fx.agent.Recv();
    EXPECT_EQ(f->h.type, kTypePing);
    EXPECT_EQ(f->h.length, 42u);
  });
  EXPECT_FALSE(fx.server->IsClosed());
}

TEST(MuxConformance, RemoteGoAwayNormalStopsOpensOtherReasonsEnd) {
  {
    Fixture fx;
    RunCo(fx.rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeGoAway, 0, 0, kGoAwayNormal}));
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypePing, kFlagSYN, 0, 1}));
      co_await fx.agent.Recv();  // processed in order: the go away came first
      auto st = co_await fx.server->Open(Context());
      EXPECT_TRUE(Is(st.error(), ErrRemoteGoAway));
    });
    EXPECT_FALSE(fx.server->IsClosed());
  }
  for (uint32_t code : {1u, 2u, 9u}) {
    Fixture fx;
    RunCo(fx.rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeGoAway, 0, 0, code}));
      EXPECT_TRUE(co_await ConnectionEnds(fx.agent));
    });
    EXPECT_TRUE(fx.server->IsClosed()) << code;
  }
}

TEST(MuxConformance, ResetFromPeerFailsBothDirections) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
    auto st = co_await fx.server->Accept(Context());
    co_await fx.agent.Recv();
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagRST, 1, 0}));
    std::string buf(10, '\0');
    auto [n, ec] = co_await ReadSome(*st, buf);
    EXPECT_EQ(ec, asio::error::connection_reset);
    EXPECT_EQ(co_await WriteAll(*st, "x"), asio::error::connection_reset);
  });
}

// The grant rule at the agent endpoint's window and at the multiplexer's
// default, which the reference agent and the test agent run with: an update
// once half the window is consumed, never more than was read. A writer held
// by a spent window is counted until the peer's grant lets it go on.
TEST(MuxConformance, WindowIsRespectedAndRegrantedAtHalf) {
  for (uint32_t max : {kMiB, kInitialWindow}) {
    SCOPED_TRACE(max);
    Settings set = AgentEndpointSettings();
    set.MaxStreamWindowSize = max;
    Fixture fx(set);
    RunCo(fx.rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
      auto st = co_await fx.server->Accept(Context());
      auto ack = co_await fx.agent.Recv();  // ACK, window now max
      EXPECT_EQ(ack->h.flags, kFlagACK);
      EXPECT_EQ(ack->h.length, max - kInitialWindow);
      // Fill the whole window; no grant comes until the reader has taken half.
      std::string chunk(max / 4, 'a');
      for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, 0, 1, max / 4}, chunk));
      }
      auto got = co_await ReadFull(*st, max / 2);
      EXPECT_TRUE(got.ok());
      auto f = co_await fx.agent.Recv();
      EXPECT_EQ(f->h.type, kTypeWindowUpdate);
      EXPECT_EQ(f->h.flags, 0);
      // The grant comes once half the window is free, and never exceeds what was read.
      EXPECT_GE(f->h.length, max / 2 - max / 16);
      EXPECT_LE(f->h.length, max / 2);
      // Server writes never exceed the agent's window: 256 KiB until granted.
      const WindowWaits before = SendWindowWaits();
      std::string big(kInitialWindow + 1000, 'b');
      auto wrote = std::make_shared<std::optional<boost::system::error_code>>();
      auto ex = co_await asio::this_coro::executor;  // no co_await beside temporaries
      asio::co_spawn(ex, WriteAll(*st, big),
                     [wrote](std::exception_ptr, boost::system::error_code ec) { *wrote = ec; });
      std::size_t seen = 0;
      while (seen < kInitialWindow) {
        auto d = co_await fx.agent.Recv();
        EXPECT_EQ(d->h.type, kTypeData);
        seen += d->h.length;
      }
      EXPECT_EQ(seen, kInitialWindow);
      // The writer now waits for a grant, and is counted as waiting.
      for (int i = 0; i < 5000 && SendWindowWaits().waiting <= before.waiting; ++i) {
        co_await Sleep(Context(), 2ms);
      }
      EXPECT_EQ(SendWindowWaits().waiting, before.waiting + 1);
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, 0, 1, 1000}));
      auto d = co_await fx.agent.Recv();
      EXPECT_EQ(d->h.length, 1000u);
      for (int i = 0; i < 1000 && !wrote->has_value(); ++i) co_await Sleep(Context(), 2ms);
      EXPECT_TRUE(wrote->has_value() && !**wrote);
      const WindowWaits after = SendWindowWaits();
      EXPECT_EQ(after.stalls, before.stalls + 1);
      EXPECT_GT(after.waited, before.waited);
      EXPECT_EQ(after.waiting, before.waiting);
    });
  }
}

// The agent stops reading while 4 MiB go out on `as`: the writer stalls in
// the middle of that stream's data, which has to finish once started.
asio::awaitable<void> StallTheWriterIn(Fixture& fx, const StreamPtr& as) {
  fx.gate->CloseGate();
  auto big = std::make_shared<std::string>(4 * kMiB, 'z');
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [as, big]() { return WriteAll(as, *big); },
                 [](std::exception_ptr, boost::system::error_code) {});
  co_await Sleep(fx.gate->held, 60s);
  EXPECT_TRUE(fx.gate->held.Done());
}

// Stream 3's data as the agent receives it, until `text` is in it or the
// connection ends.
asio::awaitable<std::string> StreamThreeUntil(Fixture& fx, std::string_view text) {
  std::string got;
  while (got.find(text) == std::string::npos) {
    auto f = co_await fx.agent.Recv();
    if (!f.ok()) break;
    if (f->h.type == kTypeData && f->h.stream_id == 3) got += f->body;
  }
  co_return got;
}

TEST(MuxConformance, QueuedWritesTimeOutButTheConnectionStays) {
  Settings s = AgentEndpointSettings();
  s.ConnectionWriteTimeout = 300ms;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0x7FFFFFFF}));
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 3, 0}));
    auto a = co_await fx.server->Accept(Context());
    auto b = co_await fx.server->Accept(Context());
    co_await StallTheWriterIn(fx, *a);
    // A frame queued behind it is withdrawn at its deadline.
    auto start = std::chrono::steady_clock::now();
    auto ec = co_await WriteAll(*b, "late");
    EXPECT_EQ(ec, asio::error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // Once the wire moves again, the stream that timed out still works and
    // nothing of the withdrawn frame was sent.
    fx.gate->Open();
    StreamPtr bs = *b;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [bs]() { return WriteAll(bs, "again"); },
                   [](std::exception_ptr, boost::system::error_code) {});
    std::string rest = co_await StreamThreeUntil(fx, "again");
    EXPECT_NE(rest.find("again"), std::string::npos);
    EXPECT_EQ(rest.find("late"), std::string::npos);
  });
  EXPECT_FALSE(fx.server->IsClosed()) << fx.server->Err();
}

// The write time-out counts from each frame's own queueing, also when the
// timer was set for an earlier frame that has long left: a frame queued
// half a time-out after it is withdrawn no sooner than a whole time-out
// later.
TEST(MuxConformance, AFrameQueuedAfterEarlierWritesLeftTimesOutAtItsOwnDeadline) {
  Settings s = AgentEndpointSettings();
  s.ConnectionWriteTimeout = 400ms;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0x7FFFFFFF}));
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 3, 0}));
    auto a = co_await fx.server->Accept(Context());
    auto b = co_await fx.server->Accept(Context());
    EXPECT_FALSE(co_await WriteAll(*b, "early"));
    std::string got = co_await StreamThreeUntil(fx, "early");
    EXPECT_EQ(got, "early");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer half(ex, 200ms);
    co_await half.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await StallTheWriterIn(fx, *a);
    auto start = std::chrono::steady_clock::now();
    auto ec = co_await WriteAll(*b, "late");
    EXPECT_EQ(ec, asio::error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  });
  EXPECT_FALSE(fx.server->IsClosed()) << fx.server->Err();
}

// A stream's end (its close, its reset, the peer's reset) that comes while
// the stream's write is on the wire cannot take those bytes back: that write
// reports them (and they count), and its end follows them. A write still
// queued behind it is withdrawn instead: it fails and none of it is sent.
TEST(MuxConformance, AnEndBehindAWriteOnTheWireLetsItFinishAndWithdrawsAQueuedOne) {
  enum End { kClose, kReset, kPeerReset };
  struct Case {
    const char* name;
    End end;
    boost::system::error_code queued_fails;  // what the withdrawn write reports
    uint16_t end_flag;                       // what the agent sees after the data
  };
  const Case cases[] = {
      {"close", kClose, asio::error::operation_aborted, kFlagFIN},
      {"reset", kReset, asio::error::connection_reset, kFlagRST},
      {"peer reset", kPeerReset, asio::error::connection_reset, 0},
  };
  struct Count final : platform::ByteObserver {
    void Moved(std::size_t n, bool wrote) override {
      if (wrote) written += n;
    }
    std::atomic<std::size_t> written{0};
  };
  struct Wrote {
    std::atomic<bool> done{false};
    boost::system::error_code ec;
    std::size_t n = 0;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture fx;
    RunCo(fx.rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagSYN, 3, 0}));
      auto a = co_await fx.server->Accept(Context());
      auto b = co_await fx.server->Accept(Context());
      EXPECT_TRUE(a.ok() && b.ok());
      if (!a.ok() || !b.ok()) co_return;
      StreamPtr on_wire = *a, queued = *b;
      auto counts = std::make_shared<std::array<Count, 2>>();
      EXPECT_TRUE(on_wire->ObserveBytes(std::shared_ptr<Count>(counts, &(*counts)[0])));
      EXPECT_TRUE(queued->ObserveBytes(std::shared_ptr<Count>(counts, &(*counts)[1])));
      // Both acknowledgements are out: the next write of the connection is
      // stream 1's data alone.
      for (int k = 0; k < 2; ++k) EXPECT_TRUE((co_await fx.agent.Recv()).ok());
      fx.gate->CloseGate();
      auto wrote = std::make_shared<std::array<Wrote, 2>>();
      auto write = [wrote](const StreamPtr& s, int i, std::string_view text) {
        std::array<asio::const_buffer, 1> bufs{asio::buffer(text)};
        s->AsyncWriteSome(bufs, [wrote, i](boost::system::error_code ec, std::size_t n) {
          (*wrote)[i].ec = ec;
          (*wrote)[i].n = n;
          (*wrote)[i].done = true;
        });
      };
      write(on_wire, 0, "on the wire");
      co_await Sleep(fx.gate->held, 10s);
      EXPECT_TRUE(fx.gate->held.Done()) << "stream 1's write is held on the wire";
      write(queued, 1, "queued");
      switch (tc.end) {
        case kClose:
          on_wire->Close();
          queued->Close();
          break;
        case kReset:
          on_wire->Reset();
          queued->Reset();
          break;
        case kPeerReset:
          EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagRST, 1, 0}));
          EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagRST, 3, 0}));
          break;
      }
      for (int i = 0; i < 5000 && !(*wrote)[1].done; ++i) co_await Sleep(Context(), 1ms);
      EXPECT_TRUE((*wrote)[1].done);
      EXPECT_EQ((*wrote)[1].ec, tc.queued_fails) << (*wrote)[1].ec.message();
      EXPECT_EQ((*wrote)[1].n, 0u);
      EXPECT_FALSE((*wrote)[0].done) << "the write on the wire waits for the wire";
      fx.gate->Open();
      for (int i = 0; i < 5000 && !(*wrote)[0].done; ++i) co_await Sleep(Context(), 1ms);
      EXPECT_TRUE((*wrote)[0].done);
      EXPECT_FALSE((*wrote)[0].ec) << (*wrote)[0].ec.message();
      EXPECT_EQ((*wrote)[0].n, std::string_view("on the wire").size());
      EXPECT_EQ((*counts)[0].written.load(), (*wrote)[0].n);
      EXPECT_EQ((*counts)[1].written.load(), 0u);
      // What the agent gets, up to the answer of a ping sent once both
      // writes are done: stream 1's data, then each stream's end.
      EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypePing, kFlagSYN, 0, 9}));
      std::string body[2];
      uint16_t ends[2] = {0, 0};
      bool after_end = false;
      for (;;) {
        auto f = co_await fx.agent.Recv();
        EXPECT_TRUE(f.ok());
        if (!f.ok() || f->h.type == kTypePing) break;
        if (f->h.stream_id != 1 && f->h.stream_id != 3) continue;
        int i = f->h.stream_id == 1 ? 0 : 1;
        if (ends[i] != 0) after_end = true;
        body[i] += f->body;
        ends[i] |= f->h.flags & (kFlagFIN | kFlagRST);
      }
      EXPECT_EQ(body[0], "on the wire");
      EXPECT_EQ(body[1], "");
      EXPECT_EQ(ends[0], tc.end_flag);
      EXPECT_EQ(ends[1], tc.end_flag);
      EXPECT_FALSE(after_end);
    });
    EXPECT_FALSE(fx.server->IsClosed()) << fx.server->Err();
  }
}

// The write time-out's timer stays armed across writes, but not for long
// once the writer has nothing more to write: the loop's next sweep after a
// short while drops it (here the wait for input after the peer's next
// bytes), and the next write arms one again.
TEST(MuxConformance, AWriterThatRanDryGivesItsTimerBack) {
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, kFlagSYN, 1, 2}, "hi"));
    auto st = co_await fx.server->Accept(Context());
    EXPECT_TRUE(st.ok());
    if (!st.ok()) co_return;
    StreamPtr s = *st;
    EXPECT_EQ((co_await ReadFull(s, 2)).value_or(""), "hi");
    auto data = [](const Header& h) { return h.type == kTypeData; };
    EXPECT_FALSE(co_await WriteAll(s, "answer"));
    auto a = co_await fx.agent.RecvUntil(data);
    EXPECT_TRUE(a.ok() && a->body == "answer");
    EXPECT_EQ(detail::live_write_timers.load(), 1u) << "armed by the answer, and still";
    co_await Sleep(Context(), 200ms);
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeData, 0, 1, 2}, "yo"));
    EXPECT_EQ((co_await ReadFull(s, 2)).value_or(""), "yo");
    for (int i = 0; i < 4; ++i) co_await asio::post(fx.rt.executor(), asio::use_awaitable);
    EXPECT_EQ(detail::live_write_timers.load(), 0u);
    EXPECT_FALSE(co_await WriteAll(s, "again"));
    auto b = co_await fx.agent.RecvUntil(data);
    EXPECT_TRUE(b.ok() && b->body == "again");
    EXPECT_EQ(detail::live_write_timers.load(), 1u);
  });
}

TEST(MuxConformance, OpensWaitForABacklogSlot) {
  Settings s = AgentEndpointSettings();
  s.AcceptBacklog = 2;
  Fixture fx(s);
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    auto a = co_await fx.server->Open(Context());
    auto b = co_await fx.server->Open(Context());
    EXPECT_TRUE(a.ok() && b.ok());
    auto [ctx, cancel] = WithTimeout(Context(), 150ms);
    auto c = co_await fx.server->Open(ctx);
    EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded)) << c.error();
    co_await fx.agent.Recv();
    co_await fx.agent.Recv();
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagACK, 2, 0}));
    auto d = co_await fx.server->Open(Context());
    EXPECT_TRUE(d.ok());
    if (d.ok()) {
      EXPECT_EQ((*d)->ID(), 6u);
    }
  });
}

TEST(MuxConformance, AtMost256OpenedStreamsAwaitTheirAcknowledgement) {
  // Backlog 512, as the agent endpoint sets it: still no more than 256 SYNs
  // are unanswered at once, since common peers reset any beyond 256.
  Fixture fx;
  RunCo(fx.rt, [&]() -> asio::awaitable<void> {
    std::vector<StreamPtr> opened;
    for (int i = 0; i < 256; ++i) {
      auto st = co_await fx.server->Open(Context());
      EXPECT_TRUE(st.ok());
      if (!st.ok()) co_return;
      opened.push_back(*st);
    }
    auto [ctx, cancel] = WithTimeout(Context(), 150ms);
    auto waiting = co_await fx.server->Open(ctx);
    EXPECT_TRUE(Is(waiting.error(), ErrDeadlineExceeded)) << waiting.error();
    // The peer acknowledges the first: one more open goes through.
    auto syn = co_await fx.agent.Recv();
    EXPECT_TRUE(syn.ok() && (syn->h.flags & kFlagSYN));
    if (!syn.ok()) co_return;
    EXPECT_FALSE(co_await fx.agent.Send(Header{0, kTypeWindowUpdate, kFlagACK, syn->h.stream_id, 0}));
    auto next = co_await fx.server->Open(Context());
    EXPECT_TRUE(next.ok());
  });
}

}  // namespace
}  // namespace qv::platform::mux
