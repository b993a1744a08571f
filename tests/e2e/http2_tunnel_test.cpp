// HTTP/2 visitors through the harness's TLS edge: the edge speaks HTTP/2 to
// the visitor and HTTP/1.1 through the tunnel to the server behind the test
// agent. curl with --http2 (an 8 MiB upload, a streamed 8 MiB download, the
// fallback to HTTP/1.1), a raw python3-h2 client whose malformed requests
// must never arrive whole at the server behind, and headless chromium
// loading a page over h2 whose WebSocket to the same host works.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/platform/format/format.h"
#include "internal/platform/websocket/websocket.h"
#include "tests/e2e/binary_test_util.h"
#include "tests/e2e/tunnel_fixture_test.h"

namespace qv::e2e {
namespace {

using namespace qv::e2e::testing;
namespace websocket = qv::platform::websocket;
using ::testing::HasSubstr;
using http::testing::Shell;

std::string HexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The page chromium loads: it opens a WebSocket to its own host and shows
// the echo in its title.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title>
<link rel="icon" href="data:,"></head>
<body><p>through the tunnel</p>
<script>
const ws = new WebSocket("wss://" + location.host + "/ws");
ws.onopen = () => ws.send("ping over the tunnel");
ws.onmessage = (e) => { document.title = "ws:" + e.data; ws.close(); };
ws.onerror = () => { document.title = "ws-error"; };
</script></body></html>
)HTML";

// The server behind the agent, HTTP/1.1 only: what each request looked like
// when it arrived, and whether its body arrived whole.
struct Backend {
  std::mutex mu;
  std::vector<std::string> heads;     // "METHOD path proto", one per request that arrived
  std::vector<std::string> complete;  // the same for requests whose body was read whole
  http::HandlerPtr blob = Downloads();

  http::HandlerPtr Handler() {
    return http::Func([this](Context ctx, http::Request& r,
                             http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      std::string line = r.method + " " + r.path + " " + r.proto;
      {
        std::lock_guard lk(mu);
        heads.push_back(line);
      }
      if (r.path == "/ws") {
        auto c = co_await websocket::Accept(ctx, w, r);
        if (!c.ok()) co_return;
        auto m = co_await (*c)->Read(ctx);
        // Named locals: g++ 12 mishandles class temporaries in co_await operands.
        std::string echo = m.ok() ? "echo " + m->data : std::string();
        if (m.ok()) (void)co_await (*c)->Write(ctx, m->type, echo);
        (void)co_await (*c)->CloseHandshake(ctx, 1000, "");
        co_return;
      }
      if (r.path == "/blob") {
        // Written in flushed pieces: the visitor's download streams.
        co_await blob->Serve(ctx, r, w);
        std::lock_guard lk(mu);
        complete.push_back(line);
        co_return;
      }
      auto body = co_await http::ReadAll(*r.body, 64 << 20);
      if (!body.ok()) co_return;
      {
        std::lock_guard lk(mu);
        complete.push_back(line);
      }
      std::string answer;
      if (r.path == "/page") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        answer = kPage;
      } else if (r.path == "/upload") {
        answer = fmt::format("got {} {}", body->size(), HexSHA256(*body));
      } else {
        answer = fmt::format("{} host={}", r.proto, r.host);
      }
      co_await w.AsyncWrite(answer);
    });
  }
  int Arrived(std::string_view prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& h : heads) n += h.find(prefix) != std::string::npos ? 1 : 0;
    return n;
  }
  int Completed(std::string_view prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& h : complete) n += h.find(prefix) != std::string::npos ? 1 : 0;
    return n;
  }
};

struct H2Fixture : TunnelFixture {
  Backend backend;
  http::testing::TestServer local{backend.Handler()};
  std::shared_ptr<testagent::Agent> agent;
  std::string host;

  H2Fixture() {
    if (!h) return;
    agent = Agent(User("h2@example.com"));
    if (!agent) return;
    auto t = Tunnel(agent, "127.0.0.1:" + std::to_string(local.port()), 0, "http");
    EXPECT_TRUE(t.ErrorCode.empty()) << t.Error;
    host = t.Hostname;
  }
  std::string URL(const std::string& path) const {
    return fmt::format("https://{}:{}{}", host, h->EdgePort(true), path);
  }
  // curl through the TLS edge; the last line of its output is the HTTP
  // version it spoke.
  std::string Curl(const std::string& flags, const std::string& path,
                   const std::string& extra = "") {
    return Shell(fmt::format("curl -sS --max-time 120 {} --cacert {} --resolve {}:{}:127.0.0.1 {} "
                             "-w '\\n%{{http_version}}' '{}' 2>&1",
                             flags, h->CAFile(), host, h->EdgePort(true), extra, URL(path)));
  }
};

TEST(HTTP2TunnelE2ETest, CurlSpeaksHTTP2ToTheEdgeAndTheTunnelCarriesHTTP11) {
  H2Fixture f;
  ASSERT_TRUE(f.h && f.agent && !f.host.empty());
  // The visitor's :authority arrives as the Host of the HTTP/1.1 request.
  std::string authority = fmt::format("{}:{}", f.host, f.h->EdgePort(true));
  EXPECT_EQ(f.Curl("--http2", "/hello"), "HTTP/1.1 host=" + authority + "\n2");
  // A client that offers only HTTP/1.1 gets HTTP/1.1.
  EXPECT_EQ(f.Curl("--http1.1", "/hello"), "HTTP/1.1 host=" + authority + "\n1.1");

  // An 8 MiB upload arrives whole and unchanged behind the agent.
  std::string upload = f.dir + "/upload.bin";
  std::string data;
  data.reserve(8 << 20);
  for (int i = 0; data.size() < (8u << 20); ++i) data += fmt::format("{:08d}", i);
  data.resize(8 << 20);
  std::ofstream(upload, std::ios::binary) << data;
  EXPECT_EQ(f.Curl("--http2", "/upload", "--data-binary @" + upload),
            fmt::format("got {} {}\n2", data.size(), HexSHA256(data)));

  // A download the server behind writes in flushed pieces arrives whole.
  std::string out = f.dir + "/download.bin";
  EXPECT_EQ(f.Curl("--http2", "/blob?n=8388608", "-o " + out), "\n2");
  EXPECT_EQ(fs::file_size(out), 8388608u);
  EXPECT_EQ(f.backend.Completed("GET /blob HTTP/1.1"), 1);
}

// Requests that an HTTP/2 front must refuse, sent raw by python3-h2 with its
// own checks off, each on a connection of its own; then one good request.
// Prints one line per case: its name and "reset <code>", "status <n>" or
// "closed".
constexpr const char* kMalformed = R"PY(
import socket, ssl, sys
import h2.connection, h2.config, h2.events
host, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def base(path):
    return [(":method", "POST"), (":scheme", "https"), (":authority", host), (":path", path)]
cases = [
    ("te-chunked", base("/evil-te") + [("transfer-encoding", "chunked")], b"5\r\nhello\r\n0\r\n\r\n"),
    ("lying-length", base("/evil-cl") + [("content-length", "10")], b"hello"),
    ("cr-in-value", base("/evil-cr") + [("x-a", "a\rx-b: b")], b""),
    ("lf-in-value", base("/evil-lf") + [("x-a", "a\nx-b: b")], b""),
    ("space-in-path", base("/evil-sp ace HTTP/1.1"), b""),
    ("two-authorities", base("/evil-auth") + [(":authority", "other.example")], b""),
    ("good", base("/good"), b"fine"),
]
for name, headers, body in cases:
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    s = ctx.wrap_socket(raw, server_hostname=host)
    assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
    cfg = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                    normalize_outbound_headers=False,
                                    validate_inbound_headers=False)
    c = h2.connection.H2Connection(config=cfg)
    c.initiate_connection()
    c.send_headers(1, [(k.encode(), v.encode()) for k, v in headers], end_stream=not body)
    if body:
        c.send_data(1, body, end_stream=True)
    s.sendall(c.data_to_send())
    result, status, got = "closed", None, b""
    try:
        while result == "closed":
            d = s.recv(65536)
            if not d:
                break
            for ev in c.receive_data(d):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict(ev.headers)[b":status"].decode()
                elif isinstance(ev, h2.events.DataReceived):
                    got += ev.data
                    c.acknowledge_received_data(len(ev.data), ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    result = "status " + status
                elif isinstance(ev, h2.events.StreamReset):
                    result = "reset " + str(int(ev.error_code))
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    result = "goaway " + str(int(ev.error_code))
            s.sendall(c.data_to_send())
    except (ConnectionError, socket.timeout, ssl.SSLError):
        pass
    print(name, result, flush=True)
    s.close()
)PY";

TEST(HTTP2TunnelE2ETest, MalformedRequestsNeverArriveWholeBehindTheAgent) {
  H2Fixture f;
  ASSERT_TRUE(f.h && f.agent && !f.host.empty());
  std::string script = f.dir + "/malformed.py";
  std::ofstream(script) << kMalformed;
  cmd::testing::Child c({"/usr/bin/python3", script, f.host, std::to_string(f.h->EdgePort(true)),
                         f.h->CAFile()},
                        f.dir);
  ASSERT_EQ(c.Wait(std::chrono::seconds(120)), 0) << c.Err();
  std::string out = c.Out();
  // PROTOCOL_ERROR (1) for each field rule, 400 for two ":authority" (a
  // well-formed request that contradicts itself), the lying length a reset.
  for (const char* want : {"te-chunked reset 1\n", "lying-length reset 1\n", "cr-in-value reset 1\n",
                           "lf-in-value reset 1\n", "space-in-path reset 1\n",
                           "good status 200\n"}) {
    EXPECT_THAT(out, HasSubstr(want));
  }
  EXPECT_THAT(out, ::testing::ContainsRegex("two-authorities (status 400|reset 1)\n"));
  // None of them arrived whole behind the agent; the field rules stop all
  // but the lying length before any handler, so those never arrived at all.
  EXPECT_EQ(f.backend.Completed("/evil"), 0) << out;
  for (const char* p : {"/evil-te", "/evil-cr", "/evil-lf", "/evil-sp", "/evil-auth"}) {
    EXPECT_EQ(f.backend.Arrived(p), 0) << p;
  }
  EXPECT_EQ(f.backend.Completed("POST /good HTTP/1.1"), 1);
}

// The page's navigation over h2, its WebSocket's echo (the browser opens it
// over HTTP/1.1: no extended CONNECT is offered), and its console errors.
constexpr const char* kH2BrowserScript = R"JS(
const { chromium } = require(process.env.QV_NODE_MODULES + "/playwright-core");
(async () => {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--host-resolver-rules=MAP * 127.0.0.1"] });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(process.argv[2], { waitUntil: "load" });
  await page.waitForFunction(() => document.title.startsWith("ws"), null, { timeout: 30000 });
  const proto = await page.evaluate(() => performance.getEntriesByType("navigation")[0].nextHopProtocol);
  console.log(JSON.stringify({ proto, title: await page.title(), errors }));
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

TEST(HTTP2TunnelE2ETest, ChromiumLoadsAPageOverH2AndItsWebSocketWorks) {
  const std::string modules = "/opt/qv-node/node_modules";
  std::string node = Shell("command -v node");
  while (!node.empty() && node.back() == '\n') node.pop_back();
  if (!fs::exists("/usr/bin/chromium") || node.empty() ||
      !fs::exists(modules + "/playwright-core")) {
    GTEST_SKIP() << "chromium, node or playwright-core missing (scripts/install-deps.sh)";
  }
  H2Fixture f;
  ASSERT_TRUE(f.h && f.agent && !f.host.empty());
  std::string script = f.dir + "/browser.js";
  std::ofstream(script) << kH2BrowserScript;
  ::setenv("QV_NODE_MODULES", modules.c_str(), 1);
  cmd::testing::Child c({node, script, f.URL("/page")}, f.dir);
  ASSERT_EQ(c.Wait(std::chrono::seconds(120)), 0) << c.Out() << c.Err();
  EXPECT_EQ(c.Out(),
            "{\"proto\":\"h2\",\"title\":\"ws:echo ping over the tunnel\",\"errors\":[]}\n")
      << c.Err();
  // The page came over HTTP/2 and went through the tunnel as HTTP/1.1; the
  // WebSocket arrived as an HTTP/1.1 upgrade.
  EXPECT_EQ(f.backend.Completed("GET /page HTTP/1.1"), 1);
  EXPECT_EQ(f.backend.Arrived("GET /ws HTTP/1.1"), 1);
}

}  // namespace
}  // namespace qv::e2e
