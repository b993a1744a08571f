/*
 * Checks how the control server's routes answer, in two ways. Serve calls the dashboard handler
 * directly with an invented peer address, while RunCurl sends real requests to a started app over
 * loopback. The RoutesTest fixture builds the app: Build comes first in each of its tests, Start
 * follows where curl is used, and TearDown shuts the app down. Log lines collect in a memory sink,
 * which the tests search to see which front end answered. ObservedServer does the same for a
 * single handler wrapped in observe.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>

#include <unistd.h>

#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/app/app.h"
#include "tests/scratch_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using ::testing::HasSubstr;
using ::testing::Not;

// Built on first use and then shared by the handlers, apps and servers of the whole process; the
// static pointer keeps it alive between tests.
std::shared_ptr<Runtime> SharedRuntime() {
  static auto rt = std::make_shared<Runtime>(2);
  return rt;
}

// Keeps a response in memory; status stays 0 until the handler writes a final status or a body.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    // The first final status wins. Informational ones are passed over, except 101, which ends the
    // HTTP exchange: 103 then 404 records 404.
    if (status == 0 && (s >= 200 || s == 101)) status = s;
  }
  Error Write(std::string_view d) override {
    // A body without a preceding WriteHeader implies 200.
    if (status == 0) status = 200;
    body.append(d);
    return {};
  }
  void Flush() override {}
  int StatusCode() const override { return status; }
  http::Headers h;
  int status = 0;
  std::string body;
};

// Runs one request through the handler without a connection.
Recorder Serve(const http::HandlerPtr& h, std::string path, std::string remote) {
  auto req = std::make_shared<http::Request>();
  req->method = "GET";
  // The same text goes into all three forms, so no parsing or unescaping takes place here.
  req->target = req->path = req->raw_path = path;
  req->host = "dashboard.example.com";
  // Taken as given, so a test can pose as a distant peer or pass text that is no address.
  req->remote_addr = std::move(remote);
  auto rec = std::make_shared<Recorder>();
  std::promise<void> done;
  auto fut = done.get_future();
  // The coroutine holds references to req and rec, so both must live until it ends. The completion
  // callback also runs when the handler throws, so the wait below ends either way.
  boost::asio::co_spawn(boost::asio::make_strand(SharedRuntime()->executor()),
                        h->Serve(Context(), *req, *rec),
                        [&done](std::exception_ptr) { done.set_value(); });
  fut.wait();
  return *rec;
}

// status is the HTTP code, 0 when curl got no answer; exit is curl's own exit code, which reveals
// a transfer that broke off.
struct Curl {
  int status = 0;
  std::string headers, body;
  int exit = 0;
};

Curl RunCurl(const std::string& url, const std::string& extra = "") {
  // One header file per process and call: ctest runs the cases of this binary in parallel.
  static std::atomic<int> seq{0};
  // Process id plus counter: the id separates parallel processes, the counter the calls within
  // one.
  std::string hdr = ::testing::TempDir() + "/curl-headers-" + std::to_string(::getpid()) + "-" +
                    std::to_string(seq.fetch_add(1)) + ".txt";
  // The body goes to stdout, followed by a line feed and the status code; the headers go to their
  // own file. extra is pasted in unquoted, so it can carry several options with their own quoting.
  std::string cmd = "curl -s -S -o - -D " + hdr + " -w '\\n%{http_code}' " + extra + " '" + url +
                    "' 2>/dev/null";
  Curl out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  std::string all;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) all.append(buf.data(), n);
  out.exit = WEXITSTATUS(pclose(p));
  // The last line feed is the one added by -w, so those of the body survive: "gone\n" and 404
  // arrive as "gone\n\n404" and split into "gone\n" and 404. With no output at all, npos + 1 wraps
  // to 0, giving an empty body and status 0.
  size_t nl = all.rfind('\n');
  out.body = all.substr(0, nl);
  out.status = std::atoi(all.substr(nl + 1).c_str());
  FILE* f = fopen(hdr.c_str(), "r");
  if (f) {
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.headers.append(buf.data(), n);
    fclose(f);
  }
  std::remove(hdr.c_str());
  return out;
}

class RoutesTest : public ::qv::testutil::ScratchDirTest {
 protected:
  void Build(const std::string& tls_mode) {
    fs::path dir = ScratchDir("routes");
    cfg_ = config::DefaultConfig();
    cfg_.BaseDomain = "example.com";
    cfg_.DataDir = dir.string();
    // Port 0 lets the system pick a free port, so parallel test processes do not collide; HTTPAddr
    // tells which one it was.
    cfg_.Listen.HTTP = "127.0.0.1:0";
    cfg_.Listen.HTTPS = "127.0.0.1:0";
    cfg_.TLS.Mode = tls_mode;
    cfg_.TLS.CertFile = (dir / "cert.pem").string();
    cfg_.TLS.KeyFile = (dir / "key.pem").string();
    // Only this mode gets certificate files, made before the app is built. The wildcard name
    // covers dashboard.example.com.
    if (tls_mode == "manual") {
      fs::create_directories(dir);
      ASSERT_EQ(std::system(("cd " + dir.string() +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                             " -nodes -keyout key.pem -out cert.pem -days 30 -subj /CN=example.com"
                             " -addext subjectAltName=DNS:example.com,DNS:*.example.com"
                             " >/dev/null 2>&1")
                                .c_str()),
                0);
    }
    cfg_.ApplyDefaults();
    logs_ = std::make_shared<log::MemorySink>();
    Options o;
    o.Runtime = SharedRuntime();
    // The app receives a pointer to cfg_, which is a fixture member and so outlives app_. Debug
    // level lets low-level messages into the sink too.
    auto a = NewWithOptions(&cfg_, log::Logger(logs_, {log::Level::kDebug}), o);
    ASSERT_TRUE(a.ok()) << a.error();
    app_ = *a;
  }
  void TearDown() override {
    // app_ is still null when an assertion in Build failed.
    if (app_) {
      // An Error converts to true when it holds one, so this expects a clean shutdown within 15
      // seconds.
      EXPECT_FALSE(app_->Shutdown(WithTimeout(Context(), std::chrono::seconds(15)).first));
      app_.reset();
    }
    ScratchDirTest::TearDown();
  }
  config::Config cfg_;
  std::shared_ptr<log::MemorySink> logs_;
  std::shared_ptr<App> app_;
};

TEST_F(RoutesTest, TLSCheckRefusesPlainRequestsFromOtherPeers) {
  Build("manual");
  auto h = app_->DashboardHandler();
  struct Case {
    std::string path, code_msg;
    // Whether the refusal must carry the X-Quorvane-Broker header.
    bool broker;
  } cases[] = {
      {"/_quorvane/tunnel", "This Quorvane server only accepts agent connections over https (wss://).", false},
      {"/_quorvane/node", "The node channel of this control server requires HTTPS.", false},
      {"/_quorvane/node/binary", "The node channel of this control server requires HTTPS.", false},
      {"/api/v1/agent/connect", "This Quorvane server only accepts connections over https.", true},
  };
  for (const auto& c : cases) {
    // A peer whose address cannot be parsed is refused just like a distant one.
    for (std::string remote : {"203.0.113.5:4000", "not an address"}) {
      Recorder r = Serve(h, c.path, remote);
      EXPECT_EQ(r.status, 403) << c.path;
      EXPECT_EQ(r.body, "{\"error\":{\"code\":\"https_required\",\"message\":\"" + c.code_msg + "\"}}\n");
      EXPECT_EQ(r.h.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.h.Get("Cache-Control"), "no-store");
      EXPECT_EQ(r.h.Get("X-Quorvane-Broker"), c.broker ? "1" : "") << c.path;
    }
    // Any 127.x address, its IPv4-mapped IPv6 form and ::1 pass the check. What the routes then
    // answer differs, so only the refusal is ruled out.
    for (std::string remote : {"127.0.0.2:4000", "[::ffff:127.0.0.1]:4000", "[::1]:4000"}) {
      Recorder r = Serve(h, c.path, remote);
      EXPECT_NE(r.status, 403) << c.path << " from " << remote;
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("https_required")));
    }
  }
  // The refused broker request is not in the request log.
  EXPECT_THAT(logs_->Contents(), ::testing::Not(HasSubstr("remote=203.0.113.5")));
}

// The same path and peer get 403 in manual mode.
TEST_F(RoutesTest, TLSOffHasNoCheck) {
  Build("off");
  // The hub itself answers: no node header, so an unknown node.
  Recorder r = Serve(app_->DashboardHandler(), "/_quorvane/node", "203.0.113.5:4000");
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, HasSubstr("\"code\":\"node_unknown\""));
}

// The port and the brackets are optional. Names are not resolved, so "localhost:80" is no loopback
// peer, and neither is empty or malformed text.
TEST(LoopbackPeerTest, Forms) {
  struct Case {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true}, {"127.0.0.2:4000", true},   {"[::1]:5000", true},
      {"[::ffff:127.0.0.1]:4000", true}, {"::1", true},     {"[::1]", true},
      {"127.0.0.1", true},      {"10.0.0.1:5000", false},   {"[2001:db8::1]:80", false},
      {"garbage", false},       {"", false},                {"localhost:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackPeer(c.addr), c.loopback) << c.addr;
}

TEST_F(RoutesTest, RouteTableOverHTTP) {
  Build("off");
  ASSERT_FALSE(app_->Start(Context()));
  // Through the public edge, as the dashboard host.
  std::string addr = app_->HTTPAddr();
  std::string port = addr.substr(addr.rfind(':') + 1);
  std::string base = "http://dashboard.example.com:" + port;
  // Pins the dashboard's name to loopback without DNS, while the Host header still carries the
  // name the edge routes by.
  std::string resolve = "--resolve dashboard.example.com:" + port + ":127.0.0.1";
  // curl does not follow redirects unless told to, so the 301 itself is seen.
  Curl redirect = RunCurl(base + "/api/v1", resolve);
  EXPECT_EQ(redirect.status, 301);
  EXPECT_THAT(redirect.headers, HasSubstr("Location: /api/v1/"));
  // The REST API asks for an authtoken first, on every path.
  for (std::string path : {"/api/v1/tunnels", "/api/v1/nothing"}) {
    Curl api = RunCurl(base + path, resolve);
    EXPECT_EQ(api.status, 401) << path;
    EXPECT_THAT(api.headers, HasSubstr("Www-Authenticate: Bearer realm=\"quorvane\""));
    EXPECT_THAT(api.body, HasSubstr("\"code\":\"unauthorized\""));
  }
  // Shares only its first letters with /admin, so it belongs to the website. Its body is the
  // yardstick for the admin pages below.
  Curl other = RunCurl(base + "/adminx", resolve);
  EXPECT_EQ(other.status, 404);
  EXPECT_THAT(other.headers, HasSubstr("text/html"));
  // The admin panel does not show itself to a visitor: the site's own
  // not-found page, as for any unknown address.
  for (std::string path : {"/admin", "/admin/", "/admin/users"}) {
    Curl page = RunCurl(base + path, resolve);
    EXPECT_EQ(page.status, 404) << path;
    EXPECT_EQ(page.body, other.body) << path;
    EXPECT_THAT(page.headers, HasSubstr("text/html")) << path;
    // These headers would give the panel away even with an identical body.
    EXPECT_THAT(page.headers, Not(HasSubstr("X-Frame-Options"))) << path;
    EXPECT_THAT(page.headers, Not(HasSubstr("X-Robots-Tag"))) << path;
  }
  // The website answers its landing page under "/".
  Curl landing = RunCurl(base + "/", resolve);
  EXPECT_EQ(landing.status, 200);
  EXPECT_THAT(landing.body, HasSubstr("Expose localhost to the internet in one command"));
  // The visitor sees the same page, but the area in the log tells which front end handled the
  // request.
  std::string logs = logs_->Contents();
  EXPECT_THAT(logs, HasSubstr("area=web method=GET path=/adminx status=404"));
  EXPECT_THAT(logs, HasSubstr("area=admin method=GET path=/admin status=404"));
  EXPECT_THAT(logs, HasSubstr("area=admin method=GET path=/admin/users status=404"));
  EXPECT_THAT(logs, HasSubstr("area=api method=GET path=/api/v1/tunnels status=401"));
  EXPECT_THAT(logs, HasSubstr("remote=127.0.0.1"));
}

// An unclean path under the REST API is the API's to answer: 401 without an
// authtoken, 404 with one (a path that is not canonical names no resource),
// never the route table's redirect; other unclean paths are still redirected.
TEST_F(RoutesTest, UncleanAPIPathsGetTheAPIsAnswer) {
  Build("off");
  ASSERT_FALSE(app_->Start(Context()));
  // Supplies a valid token, so the second request of each case gets past authentication.
  auto signup =
      app_->Service()->Signup(Context(), "unclean@example.com", "", "long enough password");
  ASSERT_TRUE(signup.ok()) << signup.error();
  std::string addr = app_->HTTPAddr();
  std::string port = addr.substr(addr.rfind(':') + 1);
  std::string base = "http://dashboard.example.com:" + port;
  // Without --path-as-is curl would resolve "/./" and "/../" itself, and the server would never
  // see the unclean path.
  std::string resolve = "--path-as-is --resolve dashboard.example.com:" + port + ":127.0.0.1";
  std::string bearer = " -H 'Authorization: Bearer " + signup->token + "'";
  struct Case {
    std::string path;
    int anonymous, with_token;
  };
  // The last case is the control: the clean path gives 200 with the same token, so the 404s come
  // from the shape of the path.
  const Case cases[] = {
      {"/api/v1//me", 401, 404},
      {"//api/v1/me", 401, 404},
      {"/api/v1/./me", 401, 404},
      {"/api/v1/x/../me", 401, 404},
      {"/api/v1//tunnels", 401, 404},
      {"/api/v1/me", 401, 200},
  };
  for (const auto& c : cases) {
    Curl anon = RunCurl(base + c.path, resolve);
    EXPECT_EQ(anon.status, c.anonymous) << c.path << "\n" << anon.headers;
    EXPECT_THAT(anon.headers, Not(HasSubstr("Location:"))) << c.path;
    EXPECT_THAT(anon.body, HasSubstr("\"code\":\"unauthorized\"")) << c.path;
    Curl owner = RunCurl(base + c.path, resolve + bearer);
    EXPECT_EQ(owner.status, c.with_token) << c.path << "\n" << owner.headers << owner.body;
    EXPECT_THAT(owner.headers, Not(HasSubstr("Location:"))) << c.path;
  }
  // The other front ends keep the route table's redirect.
  Curl admin = RunCurl(base + "//admin", resolve);
  EXPECT_EQ(admin.status, 301);
  EXPECT_THAT(admin.headers, HasSubstr("Location: /admin"));
}

// A server over one handler behind observe, on a loopback port.
class ObservedServer {
 public:
  ObservedServer(log::Logger lg, http::HandlerPtr h)
      : srv_(SharedRuntime()->executor(), observe(lg, "web", std::move(h))) {
    // Listening starts before the constructor returns, so a client can connect at once even if
    // Serve has not run yet.
    ln_ = *http::Listen(SharedRuntime()->executor(), "127.0.0.1:0");
    boost::asio::co_spawn(boost::asio::make_strand(SharedRuntime()->executor()), srv_.Serve(ln_),
                          [p = done_](std::exception_ptr, Error) { p->set_value(); });
  }
  // The Serve coroutine uses srv_, so the destructor closes the server and waits for the coroutine
  // to end before the members go. The callback owns a share of the promise.
  ~ObservedServer() {
    (void)srv_.Close();
    done_->get_future().wait();
  }
  std::string url(const std::string& path) { return "http://" + ln_->Addr() + path; }

 private:
  http::Server srv_;
  http::ListenerPtr ln_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
};

TEST(ObserveTest, RequestLogAndCrashGuard) {
  auto logs = std::make_shared<log::MemorySink>();
  log::Logger lg(logs, {log::Level::kDebug});
  ObservedServer s(lg, http::Func([](Context, http::Request& r, http::ResponseWriter& w)
                                      -> boost::asio::awaitable<void> {
    // The interim 103 must not be logged as the result: the log shows 404 and the 4 bytes of
    // "gone".
    if (r.path == "/early") {
      w.WriteHeader(103);
      w.WriteHeader(404);
      (void)w.Write("gone");
    } else if (r.path == "/crash") {
      // Nothing has been sent yet, so the guard can still answer 500.
      throw std::runtime_error("boom before");
    } else if (r.path == "/crash-late") {
      // Header and partial body are flushed before the throw, so the status can no longer change
      // and dropping the connection is the only signal left.
      w.WriteHeader(200);
      (void)co_await w.AsyncWrite("partial");
      (void)co_await w.AsyncFlush();
      throw std::runtime_error("boom after");
    }
    // "/nothing" ends here without writing, which the server turns into an empty 200.
    co_return;
  }));
  Curl nothing = RunCurl(s.url("/nothing"));
  EXPECT_EQ(nothing.status, 200);
  Curl early = RunCurl(s.url("/early"));
  EXPECT_EQ(early.status, 404);
  Curl crash = RunCurl(s.url("/crash"));
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(crash.body, "500 Internal Server Error\n");
  Curl late = RunCurl(s.url("/crash-late"));
  EXPECT_NE(late.exit, 0) << "the connection is dropped after the header went out";

  std::string l = logs->Contents();
  EXPECT_THAT(l, HasSubstr("path=/nothing status=200 bytes=0"));
  EXPECT_THAT(l, HasSubstr("path=/early status=404 bytes=4"));
  EXPECT_THAT(l, HasSubstr("msg=\"dashboard: handler panic\" area=web method=GET path=/crash panic=\"boom before\""));
  EXPECT_THAT(l, HasSubstr("path=/crash-late panic=\"boom after\""));
  // A crash logs the panic line in place of the request line. The space after /crash keeps the
  // pattern from matching /crash-late.
  EXPECT_THAT(l, ::testing::Not(HasSubstr("msg=\"dashboard: request\" area=web method=GET path=/crash ")));
}

}  // namespace
}  // namespace qv::app
