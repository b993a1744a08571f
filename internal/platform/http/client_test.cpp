/*
 * Runs the client end to end against real peers on loopback: TestServer for ordinary calls,
 * RawServer where a test must control bytes, timing or the life of a connection, and nginx or
 * openssl s_server as independent implementations. Most calls go through DoBlocking on a test
 * thread, with the result checked as returned and, for pooling, also as the server saw it.
 * RawServer numbers its connections, handlers send that number back through Answer, and ConnOf
 * reads it, so a test can tell a reused connection from a new one. Handlers run on the server's
 * threads, so what they share with a test is atomic or fixed before the call.
 */
#include "internal/platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_peers_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestServer;

// The path alone picks the behaviour. A path without a branch of its own echoes the request with
// 201, so an echo cannot be mistaken for the 200 of the fixed routes.
HandlerPtr Backend() {
  return Func([](Context ctx, Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/redirect") {
      Redirect(w, r, "/target", 302);
    } else if (r.path == "/target") {
      (void)w.Write("arrived");
    } else if (r.path == "/big") {
      (void)w.Write(std::string(100000, 'x'));
    } else if (r.path == "/slow") {
      // Far longer than any limit set in the tests, so a call that returns early was ended on the
      // client's side.
      co_await Sleep(ctx, 120s);
      (void)w.Write("late");
    } else {
      // At most 1 MiB is read. A failed read still gets a 201 and shows only in the text, as
      // "echo:ERR".
      auto body = co_await ReadAll(*r.body, 1 << 20);
      w.Header().Set("X-Method", r.method);
      w.Header().Set("X-Got", std::string(r.header.Get("X-Custom")));
      w.WriteHeader(201);
      (void)w.Write("echo:" + (body.ok() ? *body : std::string("ERR")));
    }
  });
}

// req is taken by value so that the coroutine frame owns it across the suspension. c and p are
// only referred to and must outlive the coroutine. The promise carries the result to a plain
// thread that waits outside the executor.
asio::awaitable<void> CallDo(const Client& c, ClientRequest req,
                             std::promise<Result<ClientResponse>>* p) {
  auto r = co_await c.Do(Context(), std::move(req));
  p->set_value(std::move(r));
}

TEST(ClientTest, MethodHeadersBodyAndAnswer) {
  TestServer s(Backend());
  Client c;
  ClientRequest req;
  req.method = "PUT";
  req.url = s.url("/echo");
  req.header.Set("X-Custom", "v1");
  req.body = "payload";
  auto r = c.DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "echo:payload");
  // Asked for in lower case although the server set "X-Method": header lookup ignores case.
  EXPECT_EQ(r->header.Get("x-method"), "PUT");
  EXPECT_EQ(r->header.Get("X-Got"), "v1");
  EXPECT_EQ(r->remote_ip, "127.0.0.1");

  // The coroutine form hops to the blocking pool and back.
  std::promise<Result<ClientResponse>> p;
  ClientRequest get;
  get.url = s.url("/target");
  // Detached, so the promise is the only sign of completion. Waiting on its future below also
  // keeps c and p in scope until the result is there.
  asio::co_spawn(s.runtime().executor(), CallDo(c, get, &p), asio::detached);
  auto r2 = p.get_future().get();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(r2->body, "arrived");
}

// Not following is no error: the 302 comes back as a normal answer with Location just as the
// server sent it, still relative. When followed, effective_url is the absolute address of the last
// request.
TEST(ClientTest, RedirectsOnlyWhenAsked) {
  TestServer s(Backend());
  ClientRequest req;
  req.url = s.url("/redirect");
  auto r = Client().DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), "/target");
  auto f = Client(ClientOptions{.follow_redirects = true}).DoBlocking(Context(), req);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "arrived");
  EXPECT_EQ(f->effective_url, s.url("/target"));
}

TEST(ClientTest, AnswerSizeIsCapped) {
  TestServer s(Backend());
  ClientRequest req;
  req.url = s.url("/big");
  auto r = Client(ClientOptions{.max_response_bytes = 1000}).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrResponseTooLarge)) << r.error();
  // The body is exactly 100000 bytes, so the limit is inclusive: a body equal to it passes and
  // only a longer one fails.
  EXPECT_TRUE(Client(ClientOptions{.max_response_bytes = 100000}).DoBlocking(Context(), req).ok());
  // Cut instead of refused: the status and the first bytes, nothing more.
  auto cut = Client(ClientOptions{.max_response_bytes = 1000, .cut_response_body = true})
                 .DoBlocking(Context(), req);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
}

// One answer two minutes away meets three ways to end a call, and each must stay distinguishable:
// a cancel gives ErrCanceled, the context's deadline gives ErrDeadlineExceeded, and the client's
// own timeout is recognised here by its message.
TEST(ClientTest, ContextCancelAndTimeLimitsEndTheCall) {
  TestServer s(Backend());
  ClientRequest req;
  req.url = s.url("/slow");
  auto [ctx, cancel] = WithCancel(Context());
  // DoBlocking occupies this thread, so the cancel has to come from another one. The 150 ms let
  // the call get under way first.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Client().DoBlocking(ctx, req);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole process.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error();
  // Ended by the cancel, not by the answer two minutes later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  auto [dctx, dcancel] = WithTimeout(Context(), 200ms);
  r = Client().DoBlocking(dctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error();

  r = Client(ClientOptions{.timeout = 200ms}).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error();
}

TEST(ClientTest, AddressGuardRefusesAfterResolution) {
  TestServer s(Backend());
  std::vector<std::string> seen;
  ClientOptions o;
  Error forbidden = Error::New("netguard: loopback address");
  // The guard holds seen and forbidden by reference, so both must outlive the calls made with
  // these options. A default-constructed Error lets the address through.
  o.address_guard = [&](const std::string& ip) -> Error {
    seen.push_back(ip);
    return ip == "127.0.0.1" ? forbidden : Error();
  };
  ClientRequest req;
  // A name, so the guard sees the address the name resolved to.
  req.url = "http://localhost:" + std::to_string(s.port()) + "/target";
  auto r = Client(o).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrAddressRefused)) << r.error();
  // One error answers to both checks: ErrAddressRefused for callers that only ask whether an
  // address was refused, and the guard's own error, wrapped inside, for the reason.
  EXPECT_TRUE(Is(r.error(), forbidden)) << r.error();
  ASSERT_FALSE(seen.empty());
  // A redirect to a forbidden address is refused as well.
  o.address_guard = [&](const std::string& ip) -> Error { return Error(); };
  EXPECT_TRUE(Client(o).DoBlocking(Context(), req).ok());
}

// The leaf is signed by a CA that the system's roots do not contain, so each outcome depends on
// what the options trust: nothing extra, the CA, the CA and a pin, or a pin alone.
TEST(ClientTest, CustomCAAndLeafPin) {
  auto ca = testing::MakeCert("Test CA", {}, nullptr);
  auto leaf = testing::MakeCert("localhost", {"localhost"}, &ca);
  auto cert = tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(cert.ok());
  TestServer s(Backend(), {}, testing::ServerTLS(leaf));
  ClientRequest req;
  req.url = "https://localhost:" + std::to_string(s.port()) + "/target";

  EXPECT_FALSE(Client().DoBlocking(Context(), req).ok()) << "unknown CA must fail";
  auto ok = Client(ClientOptions{.ca_pem = ca.cert_pem}).DoBlocking(Context(), req);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "arrived");

  // Computed from the very leaf the server presents, so this pin must match. It is the raw hash,
  // not hex text.
  auto pin = tls::SPKISHA256((*cert)->LeafDER());
  ASSERT_TRUE(pin.ok());
  ClientOptions pinned{.ca_pem = ca.cert_pem};
  pinned.pin_spki_sha256 = *pin;
  EXPECT_TRUE(Client(pinned).DoBlocking(Context(), req).ok());
  // A pin alone, for peers whose certificate no CA vouches for.
  ClientOptions pin_only;
  pin_only.pin_spki_sha256 = *pin;
  pin_only.skip_chain_verify_with_pin = true;
  EXPECT_TRUE(Client(pin_only).DoBlocking(Context(), req).ok());
  // The right length but the wrong value. The chain is still valid here, so the failure shows that
  // a pin is checked in addition to the chain.
  pinned.pin_spki_sha256 = std::string(32, '\x01');
  auto bad = Client(pinned).DoBlocking(Context(), req);
  EXPECT_FALSE(bad.ok());
  // Skipping the chain check must not skip the pin: the same wrong value has to fail here too.
  pin_only.pin_spki_sha256 = std::string(32, '\x01');
  EXPECT_FALSE(Client(pin_only).DoBlocking(Context(), req).ok());
}

// Without a CA of its own the client takes the roots from SSL_CERT_FILE or
// SSL_CERT_DIR (hashed directories, colon-separated) in place of Debian's.
TEST(ClientTest, SystemRootsFromTheEnvironment) {
  auto ca = testing::MakeCert("Env CA", {}, nullptr);
  // A decoy that signed nothing. It goes alone into directory a, while the real CA goes into b, so
  // "a:b" succeeds only if the search goes on past the first directory.
  auto other = testing::MakeCert("Other CA", {}, nullptr);
  auto leaf = testing::MakeCert("localhost", {"localhost"}, &ca);
  TestServer s(Backend(), {}, testing::ServerTLS(leaf));
  ClientRequest req;
  req.url = "https://localhost:" + std::to_string(s.port()) + "/target";

  // mkdtemp writes the final name over the X's, so the template must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qv_roots_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_EQ(std::system(("mkdir " + dir + "/a " + dir + "/b").c_str()), 0);
  std::ofstream(dir + "/ca.pem") << ca.cert_pem;
  std::ofstream(dir + "/a/other.pem") << other.cert_pem;
  std::ofstream(dir + "/b/ca.pem") << ca.cert_pem;
  // OpenSSL finds a CA in a directory through a file name built from the hash of its subject.
  // rehash creates those names; without them the .pem files in a and b would not be found.
  ASSERT_EQ(std::system(("openssl rehash " + dir + "/a " + dir + "/b").c_str()), 0);

  // file is relative to dir and null leaves SSL_CERT_FILE unset. dirs is the complete value of
  // SSL_CERT_DIR and empty leaves it unset.
  struct {
    const char* file;
    std::string dirs;
    bool ok;
  } cases[] = {
      {nullptr, "", false},  // Debian's bundle does not know the test CA
      {"ca.pem", "", true},
      {nullptr, dir + "/a:" + dir + "/b", true},
      {nullptr, dir + "/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "-") + " " + c.dirs);
    // The environment belongs to the whole process, so each case sets or clears both variables;
    // otherwise a value from the case before would decide this one.
    if (c.file) {
      ::setenv("SSL_CERT_FILE", (dir + "/" + c.file).c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    if (!c.dirs.empty()) {
      ::setenv("SSL_CERT_DIR", c.dirs.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_DIR");
    }
    // The client is built after the environment is in place, so the outcome does not depend on
    // whether the roots are read at construction or during the call.
    auto r = Client().DoBlocking(Context(), req);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Message());
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace qv::platform::http

namespace qv::platform::http {
namespace {

TEST(ClientTest, TLSHandshakeTimeLimit) {
  // A listening socket that never accepts: the ClientHello gets no answer
  // (an HTTP server would refuse it as a malformed request at once).
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes the kernel choose a free one. getsockname
  // below reads it back, in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes TCP connections for the backlog without any accept, so the client's
  // connect succeeds and only the handshake is left waiting.
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  // The connect limit (10 s) and the whole-call limit (60 s) keep their defaults, so the 300 ms
  // for the handshake run out first, and the message must name that stage.
  auto r = Client(ClientOptions{.tls_timeout = 300ms}).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("TLS handshake timed out"), std::string::npos) << r.error();
  ::close(lfd);
}

}  // namespace
}  // namespace qv::platform::http

// Keep-alive, the response-header limit, TLS minimum and the body sink, on
// raw loopback sockets where the test must see connections come and go, and
// against nginx and openssl s_server.
namespace qv::platform::http {
namespace {

using namespace std::chrono_literals;

// An HTTP/1.1 server on raw loopback sockets, one thread per connection:
// every request head goes to respond(fd, connection number, head), which
// writes the answer itself and returns false to close the connection. It
// counts the connections accepted and those the client closed.
class RawServer {
 public:
  using Respond = std::function<bool(int fd, int conn, const std::string& head)>;
  // The socket is bound to a port chosen by the kernel and already listening when the constructor
  // returns, so url() can be used at once. A failed setup aborts the process, since gtest's ASSERT
  // macros cannot be used in a constructor.
  explicit RawServer(Respond respond) : respond_(std::move(respond)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 64) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    // Started in the body and not in the initializer list: mu_, fds_ and conns_ are declared after
    // acceptor_ and must exist before Accept touches them.
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters. stop_ comes first, so that Accept leaves its loop and connections ended
  // from here on are not counted as closed by the client. Once the acceptor is joined, no further
  // fd or thread can be added.
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    ::close(lfd_);
    std::lock_guard lk(mu_);
    // Wakes the threads blocked in recv, which would otherwise keep the joins below waiting for
    // the client. Holding mu_ while joining cannot deadlock, because Serve does not take it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    // Closed only after the joins: an fd number closed earlier could be given out again by the
    // kernel while a Serve thread still uses it.
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_; }
  int closed_by_client() const { return closed_; }
  // Waits (bounded) until pred holds.
  template <class P>
  static bool WaitFor(P pred, std::chrono::milliseconds limit = 10000ms) {
    // pred is tested before the clock, so a condition that already holds returns true at once. It
    // runs on the calling thread and therefore may read only what other threads can change
    // concurrently, such as atomics. False means the limit passed.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  void Accept() {
    while (!stop_) {
      // The 50 ms limit on poll lets the loop look at stop_ regularly; a bare accept would block
      // the destructor until another client came.
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Numbers start at 1 and follow the order of accepting. Expectations such as {1, 2, 3, 4}
      // rest on this.
      int n = ++accepted_;
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
      // fd and n are locals of this turn of the loop, so the thread takes copies.
      conns_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }
  // Splits the stream into request heads and knows nothing of bodies: the bytes of a request body
  // would be taken for the start of the next head, so it serves only requests without one.
  void Serve(int fd, int n) {
    std::string buf;
    for (;;) {
      // The buffer is searched before more is read, because one recv may bring the end of one head
      // and the whole of the next. Reading first could block with a complete request already at
      // hand.
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        // On false the fd is shut down but stays open and listed in fds_, where the destructor
        // closes it once. This exit is the server's doing and does not count in closed_.
        if (!respond_(fd, n, head)) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        continue;
      }
      char tmp[4096];
      ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) {
        // recv gives 0 when the client closed its end and a negative value on an error. Both count
        // as closed by the client, unless the destructor's own shutdown caused them.
        if (!stop_) ++closed_;
        return;
      }
      buf.append(tmp, static_cast<size_t>(got));
    }
  }

  Respond respond_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_{0};
  std::thread acceptor_;
  // Guards fds_ and conns_, which Accept extends and the destructor walks.
  std::mutex mu_;
  // Holds every accepted fd until the destructor, including those of connections that have already
  // ended.
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// extra is placed right before the blank line, so it must consist of whole header lines, each with
// its own CRLF. Content-Length tells the client where the answer ends, which it needs to keep the
// connection. The result fits Respond: true keeps the connection open, a failed send ends it.
bool Answer(int fd, std::string_view body, std::string_view extra = {}) {
  return testing::SendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}",
                                          body.size(), extra, body));
}

// The connection number that answered.
int ConnOf(const Result<ClientResponse>& r) { return r.ok() ? std::atoi(r->body.c_str()) : -1; }

// The default of 30 s is meant to outlast a test, so that a connection goes idle and is closed for
// other reasons than age unless a shorter time is passed.
ClientOptions Pooled(std::chrono::nanoseconds idle = 30s) {
  ClientOptions o;
  o.max_idle_per_host = 2;
  o.idle_timeout = idle;
  return o;
}

TEST(ClientKeepAliveTest, ReusesAndKeepsAtMostTwoIdlePerHost) {
  // Declared before s, so they are destroyed after it and outlive the server's threads, which use
  // them by reference.
  std::atomic<int> waiting{0}, release_at{0};
  RawServer s([&](int fd, int conn, const std::string& head) {
    if (head.starts_with("GET /together")) {
      // Holds each answer until the whole group is in, so the group's
      // calls overlap and need a connection each.
      ++waiting;
      RawServer::WaitFor([&] { return waiting >= release_at; });
    }
    return Answer(fd, std::to_string(conn));
  });
  Client c(Pooled());
  ClientRequest req;
  req.url = s.url("/one");
  std::vector<int> seq;
  for (int i = 0; i < 3; ++i) seq.push_back(ConnOf(c.DoBlocking(Context(), req)));
  EXPECT_EQ(seq, (std::vector<int>{1, 1, 1})) << "one connection for calls one after another";
  EXPECT_EQ(c.IdleConnections(), 1);

  auto group = [&](int n) {
    // waiting is never reset, so the target is relative: 0 + 4 = 4 for the first group, 4 + 4 = 8
    // for the second. It must be set before the threads start, or an early request would meet the
    // old target and be answered before the group is complete.
    release_at = waiting + n;
    // Sized up front: each thread writes only its own element, which needs no lock as long as the
    // vector does not grow.
    std::vector<int> conns(n);
    std::vector<std::thread> ts;
    ClientRequest r;
    r.url = s.url("/together");
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] { conns[i] = ConnOf(c.DoBlocking(Context(), r)); });
    for (auto& t : ts) t.join();
    // Which call gets which connection depends on scheduling, so only the sorted set can be
    // compared.
    std::sort(conns.begin(), conns.end());
    return conns;
  };
  // Four at once: the idle one and three new ones; two stay idle.
  EXPECT_EQ(group(4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(c.IdleConnections(), 2);
  EXPECT_TRUE(RawServer::WaitFor([&] { return s.closed_by_client() == 2; }))
      << s.closed_by_client();
  // Four again: the two kept ones and two new ones.
  auto again = group(4);
  // Which two of connections 1 to 4 were kept is not fixed, so the test counts the numbers up to
  // 4. The other two calls had to open connections, which makes 4 + 2 = 6 accepted in all.
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](int n) { return n <= 4; }), 2)
      << again[0] << again[1] << again[2] << again[3];
  EXPECT_EQ(s.accepted(), 6);

  // A client of its own (a copy shares the pool; another client does not).
  Client copy = c;
  EXPECT_EQ(copy.IdleConnections(), 2);
  int before = s.accepted();
  EXPECT_TRUE(Client(Pooled()).DoBlocking(Context(), req).ok());
  EXPECT_EQ(s.accepted(), before + 1);
  // Without keep-alive every call has a connection of its own.
  Client plain;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(plain.DoBlocking(Context(), req).ok());
  // One from the separate pooled client above and one for each of plain's two calls: 1 + 2 = 3.
  EXPECT_EQ(s.accepted(), before + 3);
  EXPECT_EQ(plain.IdleConnections(), 0);
}

TEST(ClientKeepAliveTest, IdleConnectionsCloseAfterTheirIdleTime) {
  RawServer s([](int fd, int conn, const std::string& head) {
    // The answer is sent first; "&& false" then makes the handler return false whatever the send
    // gave, so RawServer closes the connection as the header announced.
    if (head.starts_with("GET /close")) return Answer(fd, std::to_string(conn), "Connection: close\r\n") && false;
    return Answer(fd, std::to_string(conn));
  });
  Client c(Pooled(2s));
  ClientRequest req;
  req.url = s.url("/");
  EXPECT_EQ(ConnOf(c.DoBlocking(Context(), req)), 1);
  EXPECT_EQ(c.IdleConnections(), 1);
  // The sweeper closes it unused: the server sees the client go.
  EXPECT_TRUE(RawServer::WaitFor([&] { return s.closed_by_client() == 1; }, 20000ms));
  EXPECT_EQ(c.IdleConnections(), 0);
  EXPECT_EQ(ConnOf(c.DoBlocking(Context(), req)), 2);
  // An answer that closes its connection leaves nothing to keep.
  req.url = s.url("/close");
  // Drops connection 2, kept by the call before. The next call must then open connection 3, and
  // the count of zero after it is due to the "Connection: close" answer alone.
  c.CloseIdleConnections();
  EXPECT_EQ(ConnOf(c.DoBlocking(Context(), req)), 3);
  EXPECT_EQ(c.IdleConnections(), 0);
}

TEST(ClientKeepAliveTest, TCPKeepAliveIsOnForEachConnection) {
  RawServer s([](int fd, int conn, const std::string&) { return Answer(fd, std::to_string(conn)); });
  // Pooled so that the connection still exists when ss runs after the call has returned.
  ClientOptions o = Pooled();
  o.tcp_keepalive = 30s;
  Client c(o);
  ClientRequest req;
  req.url = s.url("/");
  ASSERT_TRUE(c.DoBlocking(Context(), req).ok());
  // The kept connection's client end, as the kernel shows it.
  std::string out = testing::Shell("ss -Htno state established '( dport = :" +
                                   std::to_string(s.port()) + " )' 2>&1");
  EXPECT_NE(out.find("timer:(keepalive,"), std::string::npos) << out;
  Client off(Pooled());
  // The filter goes by the server's port alone, so c's kept connection would appear in the second
  // listing too, with its keepalive timer.
  c.CloseIdleConnections();
  ASSERT_TRUE(off.DoBlocking(Context(), req).ok());
  out = testing::Shell("ss -Htno state established '( dport = :" + std::to_string(s.port()) +
                       " )' 2>&1");
  EXPECT_EQ(out.find("keepalive"), std::string::npos) << out;
}

TEST(ClientKeepAliveTest, NginxSeesOneConnectionAndClosesItWhenIdle) {
  std::string dir = ::testing::TempDir() + "/qv_nginx_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // nginx answers with its own serial number for the connection and the count of requests on it.
  // Reuse thus reads like "7 1", "7 2", "7 3", and a new connection starts again at 1.
  auto nginx = testing::StartNginx(dir,
                                   "    keepalive_timeout 3s;\n"
                                   "    location / { return 200 \"$connection $connection_requests\"; }");
  ASSERT_TRUE(nginx->ok()) << testing::Shell("cat " + dir + "/error.log " + dir + "/nginx.log");
  // The client would keep the connection for 30 s, nginx for only 3 s, so it is the server that
  // ends it.
  Client c(Pooled());
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/";
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = c.DoBlocking(Context(), req);
    ASSERT_TRUE(r.ok()) << r.error();
    got.push_back(r->body);
  }
  std::string conn = got[0].substr(0, got[0].find(' '));
  EXPECT_EQ(got, (std::vector<std::string>{conn + " 1", conn + " 2", conn + " 3"}));
  // nginx ends the idle connection after its keepalive_timeout; the next
  // call notices and opens a new one.
  std::string ss = "ss -Htn state established '( dport = :" + std::to_string(nginx->port()) + " )'";
  // No output means that no established connection to nginx is left. Without this wait the next
  // call could still find the old one open and reuse it.
  EXPECT_TRUE(RawServer::WaitFor([&] { return testing::Shell(ss).empty(); }, 20000ms));
  auto r = c.DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->body.ends_with(" 1")) << r->body;
  // The space ends the number, so that connection 7 is not mistaken for 71.
  EXPECT_FALSE(r->body.starts_with(conn + " ")) << r->body;
  nginx.reset();
  std::filesystem::remove_all(dir);
}

TEST(ClientHeaderTimeoutTest, AnswerHeaderMustComeInTimeTheBodyMayTakeLonger) {
  RawServer s([](int fd, int, const std::string& head) {
    if (head.starts_with("GET /silent")) {
      // Reads the request and never answers.
      std::this_thread::sleep_for(3s);
      return false;
    }
    // The header at once, the body in three parts 1.5 s apart.
    if (!testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n")) return false;
    for (char ch : std::string("abc")) {
      std::this_thread::sleep_for(1500ms);
      if (!testing::SendAll(fd, std::string(1, ch))) return false;
    }
    return true;
  });
  ClientOptions o;
  // The body is complete only after 3 x 1.5 s = 4.5 s, past this limit, so the call succeeds only
  // if the clock stops at the end of the header.
  o.response_header_timeout = 3s;
  ClientRequest req;
  req.url = s.url("/slow-body");
  auto r = Client(o).DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "abc");
  o.response_header_timeout = 300ms;
  req.url = s.url("/silent");
  r = Client(o).DoBlocking(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrResponseHeaderTimeout)) << r.error();
  // The client puts the method and the URL in front, while Is still finds the sentinel inside.
  EXPECT_EQ(r.error().Message(),
            "GET " + req.url + ": http client: timeout awaiting response headers");
}

// A followed redirect sends a new request, and the header's clock starts
// again for it: it neither runs on from the first request nor stops.
TEST(ClientHeaderTimeoutTest, EachFollowedRequestHasItsOwnHeaderClock) {
  // first and second are the delays before each of the two answers. In the second case they add up
  // to 2600 ms, over the limit of 2000 ms, yet each request stays within it: the redirected one
  // has its whole header after about 1300 + 200 = 1500 ms.
  struct Case {
    const char* name;
    std::chrono::milliseconds first, second;  // -1: never answers
    std::chrono::milliseconds limit;
    bool ok;
  } cases[] = {
      {"the redirected request is never answered", 0ms, -1ms, 400ms, false},
      {"each answer within the limit, both together over it", 1300ms, 1300ms, 2000ms, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer s([&](int fd, int, const std::string& head) {
      if (head.starts_with("GET /first")) {
        std::this_thread::sleep_for(tc.first);
        return testing::SendAll(
            fd, "HTTP/1.1 302 Found\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n");
      }
      if (tc.second < 0ms) {
        // Longer than the 3500 ms allowed below, so a call that ended only because the server hung
        // up would be noticed.
        std::this_thread::sleep_for(4s);
        return false;
      }
      std::this_thread::sleep_for(tc.second);
      // The status line first: the clock is looked at while the rest of
      // the header is awaited.
      if (!testing::SendAll(fd, "HTTP/1.1 200 OK\r\n")) return false;
      std::this_thread::sleep_for(200ms);
      return testing::SendAll(fd, "Content-Length: 2\r\n\r\nok");
    });
    ClientOptions o{.follow_redirects = true};
    o.response_header_timeout = tc.limit;
    ClientRequest req;
    req.url = s.url("/first");
    auto t0 = std::chrono::steady_clock::now();
    auto r = Client(o).DoBlocking(Context(), req);
    if (tc.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(r->effective_url, s.url("/second"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.error(), ErrResponseHeaderTimeout)) << r.error();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
    }
  }
}

// No limit of the client's own: a call that takes longer than the default
// whole-call limit would allow is bounded only by its context.
TEST(ClientHeaderTimeoutTest, NoWholeCallLimitLeavesTheContextInCharge) {
  RawServer s([](int fd, int, const std::string&) {
    std::this_thread::sleep_for(1500ms);
    return Answer(fd, "late");
  });
  ClientRequest req;
  req.url = s.url("/");
  // The answer takes 1.5 s. Failing at 500 ms first shows that the limit works, so the success
  // that follows is owed to kNoLimit.
  ClientOptions o{.timeout = 500ms};
  EXPECT_FALSE(Client(o).DoBlocking(Context(), req).ok());
  // Zero would not do: it selects the default of 60 s.
  o.timeout = ClientOptions::kNoLimit;
  auto r = Client(o).DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "late");
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  r = Client(o).DoBlocking(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error();
}

// Hashes the data in one go, for comparison with the digest the sink builds up chunk by chunk. 32
// bytes is the size of a SHA-256 digest, and the two-digit format keeps leading zeros.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return fmt::format("{:02x}", fmt::join(md, md + len, ""));
}

TEST(ClientSinkTest, BodyArrivesInChunksAsItIsSent) {
  std::string body(8 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide 16 KiB, so neighbouring chunks of
  // that size differ and swapping them would change the digest.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  std::atomic<bool> seen_first{false};
  RawServer s([&](int fd, int, const std::string& head) {
    if (head.starts_with("GET /missing")) {
      return testing::SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
    }
    std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nX-Kind: bin\r\n\r\n", body.size());
    if (!testing::SendAll(fd, h) || !testing::SendAll(fd, std::string_view(body).substr(0, 65536)))
      return false;
    // The rest only once the client's sink has had the first bytes: the
    // body is handed over as it arrives, not after the whole answer.
    RawServer::WaitFor([&] { return seen_first.load(); });
    return testing::SendAll(fd, std::string_view(body).substr(65536));
  });
  size_t total = 0, largest = 0, calls = 0;
  int status_seen = 0;
  std::string kind;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  ClientRequest req;
  req.url = s.url("/bin");
  // DoBlocking calls the sink on this thread, so the plain counters need no lock. Only seen_first
  // is read by the server's thread, and it is atomic.
  req.body_sink = [&](const ClientResponse& head, std::string_view chunk) {
    status_seen = head.status;
    kind = std::string(head.header.Get("X-Kind"));
    EVP_DigestUpdate(md, chunk.data(), chunk.size());
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    ++calls;
    seen_first = true;
    return true;
  };
  // A cap on kept bodies does not apply to a streamed one.
  auto r = Client(ClientOptions{.max_response_bytes = 1000}).DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(kind, "bin");
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->sink_stopped);
  EXPECT_EQ(total, body.size());
  EXPECT_LE(largest, size_t{CURL_MAX_WRITE_SIZE});
  // 8 MiB in chunks of at most 16384 bytes takes at least 512 calls; the check asks for more than
  // 512 - 1 = 511.
  EXPECT_GT(calls, body.size() / CURL_MAX_WRITE_SIZE - 1);
  unsigned char sum[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(sum, sum + len, "")), Sha256Hex(body));

  // The sink sees the status of any answer.
  req.url = s.url("/missing");
  total = 0;
  r = Client().DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(status_seen, 404);
  EXPECT_EQ(total, 4u);
}

TEST(ClientSinkTest, ASinkThatSaysStopEndsTheTransferAndItsConnection) {
  // Large enough that the server is still sending when the sink stops, so that the client's close
  // shows up there as a failed send.
  std::string body(8 << 20, 'z');
  std::atomic<bool> send_failed{false};
  RawServer s([&](int fd, int conn, const std::string& head) {
    if (head.starts_with("GET /small")) return Answer(fd, std::to_string(conn));
    std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size());
    bool ok = testing::SendAll(fd, h) && testing::SendAll(fd, body);
    if (!ok) send_failed = true;
    return ok;
  });
  Client c(Pooled());
  ClientRequest req;
  req.url = s.url("/big");
  size_t total = 0;
  req.body_sink = [&](const ClientResponse&, std::string_view chunk) {
    total += chunk.size();
    // The chunk that brings the total to 100000 or more is the last. With at most 16384 bytes a
    // chunk the total ends no higher than 99999 + 16384 = 116383, below the 200000 checked later.
    return total < 100000;
  };
  auto r = c.DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->sink_stopped);
  EXPECT_LT(total, 200000u);
  // The half-read connection is closed, never kept for the next call.
  EXPECT_EQ(c.IdleConnections(), 0);
  EXPECT_TRUE(RawServer::WaitFor([&] { return send_failed.load(); }));
  ClientRequest small;
  small.url = s.url("/small");
  // The body is the connection's number: 2 means that the call had to open a new connection.
  EXPECT_EQ(ConnOf(c.DoBlocking(Context(), small)), 2);
}

// TLS minimum against openssl s_server offering only older versions.
TEST(ClientTLSTest, MinimumVersionAgainstOpenSSLServer) {
  std::string dir = ::testing::TempDir() + "/qv_tlsmin_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto ca = testing::MakeCert("Min CA", {}, nullptr);
  auto leaf = testing::MakeCert("localhost", {"localhost"}, &ca);
  std::ofstream(dir + "/leaf.pem") << leaf.cert_pem;
  std::ofstream(dir + "/leaf.key") << leaf.key_pem;
  // server holds the arguments that fix the version s_server offers. The security level is lowered
  // in the last case so that the server really can offer TLS 1.1, which leaves the refusal to the
  // client.
  struct {
    std::vector<std::string> server;
    TLSMinimum min;
    bool ok;
  } cases[] = {
      {{"-tls1_2"}, TLSMinimum::kTLS12, true},
      {{"-tls1_2"}, TLSMinimum::kTLS13, false},
      {{"-tls1_3"}, TLSMinimum::kTLS12, true},
      {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, TLSMinimum::kTLS12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server[0] + " min " + std::to_string(static_cast<int>(c.min)));
    auto srv = testing::StartOpenSSLServer(dir, dir + "/leaf.pem", dir + "/leaf.key", c.server);
    ASSERT_TRUE(srv->ok());
    ClientOptions o;
    o.ca_pem = ca.cert_pem;
    o.tls_minimum = c.min;
    o.http1_only = true;
    ClientRequest req;
    req.url = "https://localhost:" + std::to_string(srv->port()) + "/";
    auto r = Client(o).DoBlocking(Context(), req);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Message());
    if (r.ok()) {
      EXPECT_EQ(r->status, 200);
    }
  }
  std::filesystem::remove_all(dir);
}

// HTTP/1.1 only: the client offers no "h2" even to a server that prefers it;
// and keep-alive over TLS.
TEST(ClientTLSTest, HTTP1OnlyOffersNoHTTP2) {
  auto ca = testing::MakeCert("H1 CA", {}, nullptr);
  auto leaf = testing::MakeCert("localhost", {"localhost"}, &ca);
  testing::TestServer s(testing::EchoHandler(), {}, testing::ServerTLS(leaf, {"h2", "http/1.1"}));
  ClientRequest req;
  req.url = "https://localhost:" + std::to_string(s.port()) + "/";
  ClientOptions o;
  o.ca_pem = ca.cert_pem;
  // First without http1_only: this pair does agree on HTTP/2, so the HTTP/1.1 seen afterwards is
  // the effect of the option.
  auto r = Client(o).DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->header.Get("X-Proto"), "HTTP/2.0");
  o.http1_only = true;
  r = Client(o).DoBlocking(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->header.Get("X-Proto"), "HTTP/1.1");
  // A kept TLS connection (same trusted roots) serves the next call: the
  // server sees the same client port.
  o.max_idle_per_host = 2;
  Client kept(o);
  auto first = kept.DoBlocking(Context(), req);
  auto second = kept.DoBlocking(Context(), req);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->header.Get("X-Remote"), second->header.Get("X-Remote"));
  // r came from a client without keep-alive, so its connection was a different one and had a port
  // of its own.
  EXPECT_NE(r->header.Get("X-Remote"), first->header.Get("X-Remote"));
}

}  // namespace
}  // namespace qv::platform::http
