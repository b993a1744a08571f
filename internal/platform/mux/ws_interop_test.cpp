// The multiplexer over a real WebSocket on loopback: frames that share a
// message or are spread over several decode, and many concurrent streams in
// the edge's direction (server role opens, agent role echoes) stay intact.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/platform/mux/agent_settings.h"
#include "internal/platform/mux/test_util_test.h"
#include "internal/platform/websocket/test_server_test.h"

namespace qv::platform::mux {
namespace {

using namespace muxtest;
namespace ws = qv::platform::websocket;

std::string Frame(Header h, std::string_view body = {}) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader(h, reinterpret_cast<uint8_t*>(out.data()));
  out.append(body);
  return out;
}

TEST(MuxOverWebSocket, FramesSharingAndSpanningMessagesDecode) {
  Runtime rt(4);
  ws::wstest::WSServer srv(rt, [](ws::ConnPtr c) -> asio::awaitable<void> {
    auto s = Server(ws::NetStream(c), AgentEndpointSettings());
    if (!s.ok()) co_return;
    SessionPtr session = *s;
    co_await EchoServer(session);
  });
  RunCo(rt, [&]() -> asio::awaitable<void> {
    std::string url = srv.url();
    auto c = co_await ws::Dial(Context(), url);
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) co_return;
    RawPeer agent{ws::NetStream(*c)};
    // One message: open stream 1, five bytes of data, and a ping.
    std::string one = Frame(Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}) +
                      Frame(Header{0, kTypeData, 0, 1, 5}, "hello") +
                      Frame(Header{0, kTypePing, kFlagSYN, 0, 9});
    EXPECT_FALSE(co_await WriteAll(agent.s, one));
    bool acked = false, ponged = false;
    std::string echoed;
    while (!(acked && ponged && echoed.size() == 5)) {
      auto f = co_await agent.Recv();
      if (!f.ok()) break;
      if (f->h.type == kTypeWindowUpdate && (f->h.flags & kFlagACK)) acked = true;
      if (f->h.type == kTypePing && f->h.flags == kFlagACK && f->h.length == 9) ponged = true;
      if (f->h.type == kTypeData) echoed += f->body;
    }
    EXPECT_TRUE(acked && ponged);
    EXPECT_EQ(echoed, "hello");
    // One frame over three messages: the header cut in two, then the body.
    std::string frame = Frame(Header{0, kTypeData, 0, 1, 5}, "world");
    EXPECT_FALSE(co_await WriteAll(agent.s, std::string_view(frame).substr(0, 5)));
    EXPECT_FALSE(co_await WriteAll(agent.s, std::string_view(frame).substr(5, 7)));
    EXPECT_FALSE(co_await WriteAll(agent.s, std::string_view(frame).substr(12)));
    echoed.clear();
    while (echoed.size() < 5) {
      auto f = co_await agent.Recv();
      if (!f.ok()) break;
      if (f->h.type == kTypeData) echoed += f->body;
    }
    EXPECT_EQ(echoed, "world");
    (*c)->Close();
  });
}

// How the data frames of one side lay in the WebSocket messages the other
// side read: for each data frame with a body, whether its header was the last
// bytes of a message and whether its body filled whole messages of its own.
struct DataFrameLayout {
  bool header_ends_message = false;
  bool body_alone = false;
};

// body_bytes: the data bytes in them.
std::vector<DataFrameLayout> LayoutOf(const std::vector<std::string>& messages,
                                      std::size_t* body_bytes = nullptr) {
  std::vector<DataFrameLayout> out;
  if (body_bytes) *body_bytes = 0;
  std::string hdr;
  uint32_t body_left = 0;
  bool body_started_message = false;
  for (const std::string& m : messages) {
    std::size_t at = 0;
    while (at < m.size()) {
      if (body_left > 0) {
        if (at == 0) body_started_message = true;
        std::size_t k = std::min<std::size_t>(body_left, m.size() - at);
        at += k;
        body_left -= static_cast<uint32_t>(k);
        if (body_bytes) *body_bytes += k;
        if (body_left == 0) out.back().body_alone = body_started_message && at == m.size();
        continue;
      }
      std::size_t k = std::min(kHeaderSize - hdr.size(), m.size() - at);
      hdr.append(m, at, k);
      at += k;
      if (hdr.size() < kHeaderSize) continue;
      Header h = DecodeHeader(reinterpret_cast<const uint8_t*>(hdr.data()));
      hdr.clear();
      if (h.type != kTypeData || h.length == 0) continue;
      out.push_back(DataFrameLayout{at == m.size(), false});
      body_left = h.length;
      body_started_message = false;
    }
  }
  return out;
}

// The client role (an agent) writes a data frame's header and its body as
// two WebSocket messages, as agents do, also when the WebSocket gathers
// several frames into one socket write; the server role writes each frame
// whole in one message. Either way the frames decode on the other side.
TEST(MuxOverWebSocket, ClientWritesEachDataHeaderAndBodyAsMessagesOfTheirOwn) {
  struct Case {
    const char* name;
    bool client;
    uint32_t frames_per_write;
    bool want_split;
  };
  const Case cases[] = {
      {"client role", true, 1, true},
      {"client role, 16 frames per socket write", true, 16, true},
      {"server role", false, 1, false},
  };
  // 32 KiB (cut into 4 KiB WebSocket frames), a body small enough to be
  // copied into the write, and 100 KiB.
  const std::vector<std::size_t> sizes = {32 * 1024, 5, 100 * 1024};
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Runtime rt(2);
    auto got = std::make_shared<std::promise<std::vector<std::string>>>();
    auto got_fut = got->get_future();
    ws::wstest::WSServer srv(rt, [got, total](ws::ConnPtr c) -> asio::awaitable<void> {
      std::vector<std::string> messages;
      std::size_t data = 0;
      while (data < total) {  // until every byte written has come
        auto m = co_await c->Read(Context());
        if (!m.ok()) break;
        messages.push_back(std::move(m->data));
        LayoutOf(messages, &data);
      }
      got->set_value(std::move(messages));
      c->Close();
    });
    SessionPtr session;
    RunCo(rt, [&]() -> asio::awaitable<void> {
      std::string url = srv.url();
      ws::DialOptions opts;
      opts.write_frame_size = 4096;
      opts.frames_per_write = tc.frames_per_write;
      auto c = co_await ws::Dial(Context(), url, opts);
      EXPECT_TRUE(c.ok()) << c.error();
      if (!c.ok()) co_return;
      auto s = tc.client ? Client(ws::NetStream(*c), Quiet()) : Server(ws::NetStream(*c), Quiet());
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      session = *s;
      auto st = co_await session->Open(Context());
      EXPECT_TRUE(st.ok());
      if (!st.ok()) co_return;
      for (std::size_t n : sizes) {
        std::string body(n, static_cast<char>('a' + n % 26));
        EXPECT_FALSE(co_await WriteAll(*st, body));
      }
    });
    ASSERT_EQ(got_fut.wait_for(30s), std::future_status::ready);
    std::vector<std::string> messages = got_fut.get();
    std::vector<DataFrameLayout> layout = LayoutOf(messages);
    std::size_t bodies = 0;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      EXPECT_EQ(layout[i].header_ends_message, tc.want_split) << "data frame " << i;
      EXPECT_EQ(layout[i].body_alone, tc.want_split) << "data frame " << i;
      ++bodies;
    }
    EXPECT_GE(bodies, sizes.size());
    Drain(rt, session, {});
  }
}

TEST(MuxOverWebSocket, SessionCloseEndsTheWebSocketWithACloseFrame) {
  Runtime rt(2);
  auto edge = std::make_shared<std::promise<SessionPtr>>();
  auto edge_fut = edge->get_future();
  ws::wstest::WSServer srv(rt, [edge](ws::ConnPtr c) -> asio::awaitable<void> {
    auto s = Server(ws::NetStream(c), AgentEndpointSettings());
    if (s.ok()) edge->set_value(*s);
    co_return;
  });
  ws::ConnPtr conn;
  RunCo(rt, [&]() -> asio::awaitable<void> {
    std::string url = srv.url();
    auto c = co_await ws::Dial(Context(), url);
    EXPECT_TRUE(c.ok()) << c.error();
    if (c.ok()) conn = *c;
  });
  ASSERT_TRUE(conn);
  ASSERT_EQ(edge_fut.wait_for(10s), std::future_status::ready);
  SessionPtr session = edge_fut.get();
  session->Close();
  RunCo(rt, [&]() -> asio::awaitable<void> {
    // A peer reading messages sees the closing handshake, not a dropped
    // connection.
    Error end;
    for (;;) {
      auto m = co_await conn->Read(Context());
      if (!m.ok()) {
        end = m.error();
        break;
      }
    }
    EXPECT_TRUE(Is(end, ws::ErrClosed)) << end;
  });
}

// 1,000 streams of 1 MiB each by default; QV_MUX_STRESS_KIB sets the size.
// The test checks integrity under load, not speed: under the sanitizers on
// two busy cores it can run for minutes, so the time-outs that would end a
// stream or the connection are stretched beyond the test's own limit. The
// close time-out matters most: a stream whose writer finished early may
// wait for its echo until the last of the 1,000 MiB has passed, and the
// edge's 120 seconds reset such streams in a loaded run.
Settings StressSettings() {
  Settings s = AgentEndpointSettings();
  s.StreamOpenTimeout = 240s;
  s.StreamCloseTimeout = 300s;
  s.ConnectionWriteTimeout = 120s;
  s.KeepAliveInterval = 60s;
  return s;
}

TEST(MuxOverWebSocket, ThousandConcurrentStreamsEchoOneMiBEach) {
  constexpr int kStreams = 1000;
  const char* kib = std::getenv("QV_MUX_STRESS_KIB");
  const std::size_t kSize = (kib ? std::strtoul(kib, nullptr, 10) : 1024) * 1024;
  Runtime rt(4);
  auto edge = std::make_shared<std::promise<SessionPtr>>();
  auto edge_fut = edge->get_future();
  ws::wstest::WSServer srv(rt, [edge](ws::ConnPtr c) -> asio::awaitable<void> {
    auto s = Server(ws::NetStream(c), StressSettings());
    if (!s.ok()) co_return;
    edge->set_value(*s);
  });
  // The agent: dials, runs the client role and echoes what the edge opens.
  SessionPtr agent;
  RunCo(rt, [&]() -> asio::awaitable<void> {
    std::string url = srv.url();
    auto c = co_await ws::Dial(Context(), url);
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) co_return;
    Settings as = StressSettings();
    as.AcceptBacklog = kStreams;
    auto s = Client(ws::NetStream(*c), as);
    EXPECT_TRUE(s.ok());
    agent = *s;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, EchoServer(agent), asio::detached);
  });
  ASSERT_TRUE(agent);
  ASSERT_EQ(edge_fut.wait_for(10s), std::future_status::ready);
  SessionPtr server = edge_fut.get();
  std::atomic<int> ok{0}, done{0};
  // Why the streams that failed did: a failure then says which time-out or
  // error it met, not only how many streams it cost.
  std::mutex why_mu;
  std::map<std::string, int> why;
  auto failed = [&](std::string reason) {
    std::lock_guard lk(why_mu);
    ++why[std::move(reason)];
  };
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        asio::make_strand(rt.executor()),
        [&, i]() -> asio::awaitable<void> {
          auto st = co_await server->Open(Context());
          if (st.ok()) {
            StreamPtr s = *st;
            auto data = std::make_shared<std::string>(Pattern(kSize, i));
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(
                ex,
                [s, data]() -> asio::awaitable<void> {
                  co_await WriteAll(s, *data);
                  co_await CloseWrite(s);
                },
                asio::detached);
            auto [got, ec] = co_await ReadToEnd(s);
            if (ec != asio::error::eof) {
              failed("read: " + ec.message());
            } else if (got != *data) {
              failed("echo differs");
            } else {
              ++ok;
            }
          } else {
            failed("open: " + st.error().Message());
          }
          ++done;
        },
        asio::detached);
  }
  while (done.load() < kStreams && std::chrono::steady_clock::now() - start < 280s) {
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(why_mu);
    std::string reasons;
    for (const auto& [reason, n] : why) reasons += "\n  " + std::to_string(n) + " x " + reason;
    EXPECT_EQ(ok.load(), kStreams) << "failed streams:" << reasons;
  }
  EXPECT_FALSE(server->IsClosed()) << server->Err();
  EXPECT_FALSE(agent->IsClosed()) << agent->Err();
  std::printf("%d streams x %zu bytes echoed in %.1f s\n", kStreams, kSize,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  Drain(rt, server, {});
  Drain(rt, agent, {});
}

}  // namespace
}  // namespace qv::platform::mux
