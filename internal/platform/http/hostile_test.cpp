// The server under clients that misbehave on purpose: bodies and readers
// that stall, bodies left unread before a close, over real loopback sockets
// with the progress time-outs shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/test_util_test.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Dial;
using testing::ReadFor;
using testing::SendAll;
using testing::StatusOf;
using testing::TestServer;

constexpr auto kProgress = 2000ms;

// What the handlers saw, by the request's "id" query value.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> by_id;

  void Put(const std::string& id, std::string what) {
    std::lock_guard lk(mu);
    by_id[id] = std::move(what);
    cv.notify_all();
  }
  // Waits for the outcome of id (a bound only against a hung test).
  std::string Wait(const std::string& id) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 120s, [&] { return by_id.count(id) > 0; });
    auto it = by_id.find(id);
    return it == by_id.end() ? "none" : it->second;
  }
};

std::string IdOf(const Request& r) {
  auto q = r.raw_query.find("id=");
  return q == std::string::npos ? "" : r.raw_query.substr(q + 3);
}

// /upload reads the body and reports its size or error; /download?id=&n=
// writes n bytes; /ignore leaves the body unread; /upgrade hijacks and
// echoes.
HandlerPtr HostileHandler(Outcomes* out) {
  return Func([out](Context, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string id = IdOf(r);
    if (r.path == "/upload") {
      std::vector<char> buf(65536);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await r.body->Read(std::span<char>(buf.data(), buf.size()));
        if (!n.ok()) {
          out->Put(id, "error: " + n.error().Message());
          co_return;
        }
        if (*n == 0) break;
        total += *n;
      }
      out->Put(id, "read " + std::to_string(total));
      (void)w.Write("got " + std::to_string(total));
    } else if (r.path == "/download") {
      std::size_t n = 4u << 20;
      if (auto p = r.raw_query.find("&n="); p != std::string::npos) {
        n = std::stoul(r.raw_query.substr(p + 3));
        id = id.substr(0, id.find('&'));
      }
      w.Header().Set("Content-Length", std::to_string(n));
      std::string chunk(65536, 'd');
      std::size_t sent = 0;
      while (sent < n) {
        std::size_t k = std::min(chunk.size(), n - sent);
        if (Error e = co_await w.AsyncWrite(std::string_view(chunk).substr(0, k))) {
          out->Put(id, "error: " + e.Message());
          co_return;
        }
        sent += k;
      }
      if (Error e = co_await w.AsyncFlush()) {
        out->Put(id, "error: " + e.Message());
        co_return;
      }
      out->Put(id, "wrote " + std::to_string(sent));
    } else if (r.path == "/ignore") {
      // With skip=N, reads N bytes of the body first (so that the rest is
      // surely on its way), then leaves the rest unread.
      if (auto p = r.raw_query.find("skip="); p != std::string::npos) {
        std::size_t skip = std::stoul(r.raw_query.substr(p + 5));
        std::vector<char> buf(skip);
        std::size_t got = 0;
        while (got < skip) {
          auto n = co_await r.body->Read(std::span<char>(buf.data() + got, skip - got));
          if (!n.ok() || *n == 0) break;
          got += *n;
        }
      }
      (void)w.Write("ignored");
    } else if (r.path == "/upgrade") {
      w.Header().Set("Upgrade", "echo");
      w.Header().Set("Connection", "Upgrade");
      w.WriteHeader(101);
      auto h = co_await w.Hijack();
      if (!h.ok()) co_return;
      AsyncStream as(h->stream);
      char buf[256];
      for (;;) {
        auto [ec, n] =
            co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(as, asio::buffer(buf, n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      h->stream->Close();
    }
  });
}

// Sends size bytes in steps of step bytes every interval (a steady sender).
bool SendSteadily(int fd, std::size_t size, std::size_t step, std::chrono::milliseconds every) {
  std::string chunk(step, 'u');
  auto next = Clock::now();
  for (std::size_t sent = 0; sent < size; sent += step) {
    std::this_thread::sleep_until(next);
    next += every;
    if (!SendAll(fd, std::string_view(chunk).substr(0, std::min(step, size - sent)))) return false;
  }
  return true;
}

int DialSmallWindow(int port) {
  // A modest receive buffer, so that a reader that stops is felt by the
  // server's writes sooner. (Far below loopback's 64 KiB segments it would
  // stall on zero-window probes, which no real reader meets.)
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 256 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HostileTest, ProgressTimeOutsCutWhatStallsAndSpareWhatMoves) {
  Outcomes out;
  ServerOptions o;
  o.body_progress_timeout = kProgress;
  o.write_progress_timeout = kProgress;
  o.read_header_timeout = 60s;
  o.idle_timeout = 60s;
  TestServer s(HostileHandler(&out), o);
  // 5 MiB in 64 KiB steps at 1 MiB/s: more than two time-outs in all.
  constexpr std::size_t kSteady = 5u << 20;

  struct Case {
    std::string name;
    std::function<void(int port, Clock::time_point start)> client;
    std::function<void(const std::string& outcome, Clock::duration took)> check;
  };
  std::vector<Case> cases = {
      {"trickled body is cut",
       [](int port, Clock::time_point) {
         int fd = Dial(port);
         SendAll(fd,
                 "POST /upload?id=trickle HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
         // One byte a second until the server cuts us off (or 100 s pass).
         for (int i = 0; i < 100; ++i) {
           if (!SendAll(fd, "t")) break;
           auto r = ReadFor(fd, 1000ms);
           if (r.closed) break;
         }
         ::close(fd);
       },
       [](const std::string& outcome, Clock::duration took) {
         EXPECT_NE(outcome.find("request body made no progress"), std::string::npos) << outcome;
         EXPECT_GE(took, kProgress - 100ms);
         EXPECT_LT(took, 60s) << "cut long after the time-out";
       }},
      {"steady body arrives whole",
       [kSteady](int port, Clock::time_point) {
         int fd = Dial(port);
         SendAll(fd, "POST /upload?id=steady HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(kSteady) + "\r\n\r\n");
         SendSteadily(fd, kSteady, 64 << 10, 62ms);
         auto r = ReadFor(fd, 60000ms, "got " + std::to_string(kSteady));
         EXPECT_EQ(StatusOf(r.data), 200) << r.data;
         ::close(fd);
       },
       [kSteady](const std::string& outcome, Clock::duration took) {
         EXPECT_EQ(outcome, "read " + std::to_string(kSteady));
         EXPECT_GT(took, 2 * kProgress);
       }},
      {"reader that stops is cut",
       [&out](int port, Clock::time_point) {
         int fd = DialSmallWindow(port);
         SendAll(fd, "GET /download?id=stopped&n=268435456 HTTP/1.1\r\nHost: x\r\n\r\n");
         // Never reads; holds the socket until the server gave up on it.
         out.Wait("stopped");
         ::close(fd);
       },
       [](const std::string& outcome, Clock::duration took) {
         EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
         EXPECT_GE(took, kProgress - 100ms);
       }},
      {"slow steady reader gets the whole answer",
       [kSteady](int port, Clock::time_point) {
         int fd = DialSmallWindow(port);
         SendAll(fd, "GET /download?id=slowreader&n=" + std::to_string(kSteady) +
                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         std::string got;
         std::vector<char> buf(64 << 10);
         auto next = Clock::now();
         for (;;) {
           std::this_thread::sleep_until(next);
           next += 62ms;
           pollfd p{fd, POLLIN, 0};
           if (::poll(&p, 1, 60000) <= 0) break;
           ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
           if (n <= 0) break;
           got.append(buf.data(), static_cast<std::size_t>(n));
         }
         auto body = got.find("\r\n\r\n");
         ASSERT_NE(body, std::string::npos);
         EXPECT_EQ(StatusOf(got), 200);
         EXPECT_EQ(got.size() - body - 4, kSteady);
         ::close(fd);
       },
       [kSteady](const std::string& outcome, Clock::duration took) {
         EXPECT_EQ(outcome, "wrote " + std::to_string(kSteady));
         EXPECT_GT(took, 2 * kProgress);
       }},
  };

  std::vector<std::thread> threads;
  std::vector<Clock::time_point> starts(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    starts[i] = Clock::now();
    threads.emplace_back([&, i] { cases[i].client(s.port(), starts[i]); });
  }
  // Meanwhile: an upgraded connection that stays idle for longer than both
  // time-outs is its new owner's, and stays open.
  int up = Dial(s.port());
  SendAll(up, "GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  auto head = ReadFor(up, 10000ms, "\r\n\r\n");
  EXPECT_EQ(StatusOf(head.data), 101) << head.data;

  const std::vector<std::string> ids = {"trickle", "steady", "stopped", "slowreader"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string outcome = out.Wait(ids[i]);
    auto took = Clock::now() - starts[i];
    SCOPED_TRACE(cases[i].name);
    cases[i].check(outcome, took);
  }
  for (auto& t : threads) t.join();

  std::this_thread::sleep_for(2 * kProgress);
  ASSERT_TRUE(SendAll(up, "still here"));
  auto echo = ReadFor(up, 10000ms, "still here");
  EXPECT_EQ(echo.data, "still here");
  EXPECT_FALSE(echo.closed);
  ::close(up);
}

TEST(HostileTest, CloseAfterUnreadBodyLingersSoTheClientSeesFINNotReset) {
  Outcomes out;
  TestServer s(HostileHandler(&out));
  constexpr std::size_t kBody = 1u << 20;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0);
    std::thread sender([fd] {
      SendAll(fd, "POST /ignore?skip=262144 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b'));  // fails once the server is gone: fine
    });
    std::string got;
    char buf[65536];
    int last_errno = 0;
    bool fin = false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        fin = true;
        break;
      }
      if (n < 0) {
        last_errno = errno;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(StatusOf(got), 200) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nignored")) << got;
    EXPECT_TRUE(fin) << "no FIN; errno " << last_errno;
  }
}

TEST(HostileTest, UnreadSmallBodyIsSkippedAndTheConnectionKept) {
  Outcomes out;
  TestServer s(HostileHandler(&out));
  int fd = Dial(s.port());
  std::string body(100 << 10, 's');
  SendAll(fd, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body + "GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::ReadResult r;
  for (int i = 0; i < 100; ++i) {
    auto more = ReadFor(fd, 100ms);
    r.data += more.data;
    r.closed = more.closed;
    auto one = r.data.find("ignored");
    if (more.closed || (one != std::string::npos && r.data.find("ignored", one + 1) != std::string::npos))
      break;
  }
  auto first = r.data.find("ignored");
  ASSERT_NE(first, std::string::npos) << r.data;
  EXPECT_NE(r.data.find("ignored", first + 1), std::string::npos) << r.data;
  EXPECT_EQ(r.data.find("Connection: close"), std::string::npos) << r.data;
  EXPECT_FALSE(r.closed);
  ::close(fd);
}

TEST(HostileTest, HeadsInProgressShareOneBudget) {
  Outcomes out;
  ServerOptions o;
  o.head_budget_bytes = 512 << 10;
  o.read_header_timeout = 60s;
  TestServer s(HostileHandler(&out), o);
  // Five heads of 150 KiB that never end each need a 256 KiB buffer: at most
  // two fit in the budget, the others are refused with 431 and closed,
  // whatever order the server reads them in. (When several grow at the same
  // moment, only one may be left.)
  const std::string start = "GET /ignore HTTP/1.1\r\nHost: x\r\nX-Long: ";
  const std::string part(150 << 10, 'h');
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(Dial(s.port()));
    SendAll(fds.back(), start + part);
  }
  int refused = 0;
  std::vector<bool> done(fds.size());
  auto poll_all = [&] {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      auto r = ReadFor(fds[i], 10ms);
      if (r.data.empty() && !r.closed) continue;
      done[i] = true;
      EXPECT_EQ(StatusOf(r.data), 431) << r.data;
      EXPECT_NE(r.data.find("Connection: close"), std::string::npos) << r.data;
      ++refused;
    }
  };
  for (int round = 0; round < 600 && refused < 3; ++round) poll_all();
  poll_all();
  EXPECT_GE(refused, 3);
  EXPECT_LE(refused, 4) << "a head that fitted in the budget was refused";
  for (int fd : fds) ::close(fd);
  // With them gone the budget is free again for a whole large head.
  bool served = false;
  for (int i = 0; i < 300 && !served; ++i) {
    auto r = testing::Exchange(
        s.port(), start + part + "\r\nConnection: close\r\n\r\n", 30000ms);
    served = StatusOf(r.data) == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(HostileTest, DescriptorLimitBacksOffAndKeepsServing) {
  // The child server runs with 256 descriptors (soft and hard, so that it
  // cannot raise them); 300 clients trickle bodies and reconnect when cut.
  std::string cmd = std::string("prlimit --nofile=256:256 ") + QV_BINARY_DIR +
                    "/internal/platform/http/qv_http_fd_limit_child 2>&1";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::mutex mu;
  std::vector<std::string> lines;
  std::condition_variable cv;
  int port = 0;
  std::thread reader([&] {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, child)) {
      std::lock_guard lk(mu);
      std::string line(buf);
      if (line.starts_with("port ")) port = std::atoi(line.c_str() + 5);
      lines.push_back(std::move(line));
      cv.notify_all();
    }
  });
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return port != 0; });
  }
  ASSERT_NE(port, 0);

  constexpr int kTricklers = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::thread trickle([&] {
    std::vector<int> fds(kTricklers, -1);
    auto open_one = [&](int i) {
      fds[i] = Dial(port);  // completes in the kernel's backlog even unaccepted
      if (fds[i] >= 0)
        SendAll(fds[i], "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    };
    for (int i = 0; i < kTricklers; ++i) open_one(i);
    while (!stop) {
      for (int i = 0; i < kTricklers && !stop; ++i) {
        bool gone = fds[i] < 0;
        if (!gone) {
          // Any answer (or end) means the server is done with this one.
          char c;
          ssize_t n = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
          gone = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !SendAll(fds[i], "t");
        }
        if (gone) {
          if (fds[i] >= 0) {
            ::close(fds[i]);
            ++cut;
          }
          open_one(i);
        }
      }
      std::this_thread::sleep_for(1000ms);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });

  // Wait until the server has run out of descriptors.
  auto saw = [&](std::string_view what) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 600 && !saw("backing off"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(saw("Too many open files; backing off"));
  auto dump = [&] {
    std::lock_guard lk(mu);
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  };

  // A normal client still gets its answer: the stalled connections are cut
  // at the body time-out, and the listener is still there to accept it.
  auto start = Clock::now();
  int fd = Dial(port);
  ASSERT_GE(fd, 0) << "errno " << errno << "\n" << dump();
  SendAll(fd, "GET /normal HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = ReadFor(fd, 60000ms, "\r\n\r\nok");
  ::close(fd);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(StatusOf(r.data), 200) << r.data;
  EXPECT_TRUE(r.data.ends_with("ok")) << r.data;
  std::printf("normal client answered after %lld ms; %d trickling connections cut\n",
              static_cast<long long>(took.count()), cut.load());

  stop = true;
  trickle.join();
  // The listener is still up after it all, and the child ends on request.
  auto q = testing::Exchange(port, "GET /quit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                             60000ms);
  EXPECT_EQ(StatusOf(q.data), 200) << q.data;
  reader.join();  // the child has ended its output
  int status = ::pclose(child);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(saw("open-file limit 256"));
  EXPECT_FALSE(saw("listener closed"));
}

}  // namespace
}  // namespace qv::platform::http
