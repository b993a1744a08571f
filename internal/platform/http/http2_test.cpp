// HTTP/2 on a TLS listener with a test certificate: curl and nghttp beside
// HTTP/1.1 for the same answers, and a raw client (testdata/h2raw.py, frames
// written without any client-side checks) for malformed requests, limits,
// attacks and time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <nghttp2/nghttp2.h>

#include <boost/asio/this_coro.hpp>

#include "internal/platform/context/await.h"
#include "internal/platform/http/content.h"
#include "internal/platform/http/http2_conn.h"
#include "internal/platform/http/http2_frames.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http {
namespace {

using testing::Shell;
namespace asio = boost::asio;

constexpr std::string_view kFile =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuv"
    "wxyz";

struct Fixture {
  testing::KeyCert ca = testing::MakeCert("Test CA", {}, nullptr);
  testing::KeyCert leaf = testing::MakeCert("h2.test", {"h2.test"}, &ca);
  std::string ca_file;
  std::atomic<int> counted{0};
  std::atomic<int> slow_started{0};
  std::atomic<int> huge_started{0};
  std::atomic<int> huge_done{0};

  Fixture() {
    ca_file = ::testing::TempDir() + "/qv_h2_ca_" + std::to_string(::getpid()) + ".pem";
    std::ofstream(ca_file) << ca.cert_pem;
  }
  ~Fixture() { std::remove(ca_file.c_str()); }

  std::shared_ptr<tls::TLSConfig> TLS(std::vector<std::string> protos = {"h2", "http/1.1"}) {
    tls::TLSServerOptions o;
    o.certificate = *tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
    o.next_protos = std::move(protos);
    return *tls::TLSConfig::New(std::move(o));
  }

  HandlerPtr Handler() {
    auto sync = SyncFunc([](ResponseWriter& w, const Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write(fmt::format("sync {} {} {}", r.proto, r.buffered_body.size(), r.host));
    });
    return Func([this, sync](Context ctx, Request& r,
                             ResponseWriter& w) -> asio::awaitable<void> {
      if (r.path == "/count") {
        ++counted;
        (void)w.Write("counted");
      } else if (r.path == "/hello") {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(fmt::format("hello {} {} cookie={}\n", r.proto, r.host,
                                  r.header.Get("Cookie")));
      } else if (r.path.starts_with("/echo")) {
        // The names as a handler sees them (canonical), in order.
        std::string names;
        for (const auto& [k, v] : r.header.fields()) names += k + ",";
        (void)w.Write(fmt::format("path={} raw_path={} query={} target={} agent={} host={} names={}\n",
                                  r.path, r.raw_path, r.raw_query, r.target,
                                  r.header.Get("User-Agent"), r.host, names));
      } else if (r.path == "/held") {
        // Holds its request (and so its decoded headers) for a while.
        co_await Sleep(ctx, std::chrono::milliseconds(1500));
        (void)w.Write("held");
      } else if (r.path == "/page") {
        // A page of 20,000 bytes, written at once: the connection keeps it
        // until the client's window takes it.
        (void)w.Write(std::string(20000, 'p'));
      } else if (r.path == "/slow") {
        ++slow_started;
        co_await Sleep(ctx, std::chrono::milliseconds(700));
        (void)w.Write("slow");
      } else if (r.path == "/stream") {
        for (int i = 0; i < 5; ++i) {
          (void)co_await w.AsyncWrite(fmt::format("piece {}\n", i));
          if (Error e = co_await w.AsyncFlush()) co_return;
          co_await Sleep(ctx, std::chrono::milliseconds(100));
        }
      } else if (r.path == "/upload") {
        // Reads slowly: the client must wait for the window.
        char buf[16384];
        uint64_t n = 0;
        uint32_t sum = 0;
        for (int i = 0;; ++i) {
          auto got = co_await r.body->Read(std::span<char>(buf, sizeof buf));
          if (!got.ok()) co_return;
          if (*got == 0) break;
          for (std::size_t k = 0; k < *got; ++k) sum = sum * 31 + static_cast<unsigned char>(buf[k]);
          n += *got;
          if (i % 16 == 0) co_await Sleep(ctx, std::chrono::milliseconds(1));
        }
        (void)w.Write(fmt::format("n={} sum={}", n, sum));
      } else if (r.path == "/big") {
        std::string chunk(64 << 10, 'z');
        for (int i = 0; i < 128; ++i) {
          if (Error e = co_await w.AsyncWrite(chunk)) co_return;
        }
      } else if (r.path == "/huge") {
        // One write of 1 MiB, as a handler that has its answer in memory.
        ++huge_started;
        std::string all(1 << 20, 'h');
        if (Error e = co_await w.AsyncWrite(all)) co_return;
        ++huge_done;
      } else if (r.path == "/file") {
        ServeContent(w, r, kFile, std::chrono::system_clock::from_time_t(1700000000));
      } else if (r.path == "/sync") {
        co_await sync->Serve(ctx, r, w);
      } else if (r.path == "/hijack") {
        auto h = co_await w.Hijack();
        (void)w.Write(h.ok() ? "hijacked" : h.error().Message());
      } else {
        NotFound(w);
      }
    });
  }

  std::string Curl(int port, std::string_view version, std::string_view args,
                   std::string_view path, std::string* body) {
    std::string out = ::testing::TempDir() + "/qv_h2_body_" + std::to_string(::getpid());
    std::string meta = Shell(fmt::format(
        "curl -sS {} --cacert {} --resolve h2.test:{}:127.0.0.1 -o {} -w '%{{http_code}} "
        "%{{http_version}}' {} 'https://h2.test:{}{}' 2>&1",
        version, ca_file, port, out, args, port, path));
    std::ifstream f(out, std::ios::binary);
    body->assign(std::istreambuf_iterator<char>(f), {});
    std::remove(out.c_str());
    return meta;
  }
};

std::string Raw(int port, std::string_view scenario) {
  return Shell(fmt::format("/usr/bin/python3 {}/testdata/h2raw.py {} {} 2>&1", QV_PACKAGE_DIR, port,
                           scenario));
}

// Answer heads decode, in a client's decoder, to the fields given (names
// lower-cased), credentials marked never-indexed, and insert nothing into
// the client's table.
TEST(HTTP2FramesTest, AnswerHeadsDecodeToTheirFields) {
  struct Case {
    std::string name, value, want_name;
    bool sensitive;
  };
  std::vector<Case> cases = {
      {"Content-Type", "text/plain", "content-type", false},
      {"date", "Sat, 26 Dec 2026 02:00:00 GMT", "date", false},
      {"Content-Length", "13", "content-length", false},
      {"WWW-Authenticate", "Basic realm=\"x\"", "www-authenticate", false},
      {"Accept-Charset", "utf-8", "accept-charset", false},
      {"Access-Control-Allow-Origin", "*", "access-control-allow-origin", false},
      {"Set-Cookie", "a=1; Path=/", "set-cookie", true},
      {"Authorization", "Basic eDp5", "authorization", true},
      {"X-Own-Field", "v", "x-own-field", false},
      {"Etag2", "v", "etag2", false},
      {"Etag", "", "etag", false},
      {"Location", std::string(126, 'l'), "location", false},
      {"Location", std::string(127, 'l'), "location", false},
      {"Link", std::string(5000, 'k'), "link", false},
      {std::string(70, 'N'), "long name", std::string(70, 'n'), false},
  };
  std::string block;
  h2::HeadEncoder enc(block);
  enc.Status(200);
  enc.Status(418);
  for (const Case& c : cases) enc.Field(c.name, c.value);

  nghttp2_hd_inflater* inf = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
  std::vector<std::tuple<std::string, std::string, bool>> got;
  auto* in = reinterpret_cast<uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int fl = 0;
    ssize_t rv = nghttp2_hd_inflate_hd2(inf, &nv, &fl, in, left, 1);
    ASSERT_GE(rv, 0);
    in += rv;
    left -= static_cast<std::size_t>(rv);
    if (fl & NGHTTP2_HD_INFLATE_EMIT) {
      got.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen),
                       (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0);
    }
    if (fl & NGHTTP2_HD_INFLATE_FINAL) break;
  }
  EXPECT_EQ(nghttp2_hd_inflate_get_dynamic_table_size(inf), 0u);
  nghttp2_hd_inflate_del(inf);
  ASSERT_EQ(got.size(), cases.size() + 2);
  EXPECT_EQ(got[0], std::make_tuple(std::string(":status"), std::string("200"), false));
  EXPECT_EQ(got[1], std::make_tuple(std::string(":status"), std::string("418"), false));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(std::get<0>(got[i + 2]), cases[i].want_name) << i;
    EXPECT_EQ(std::get<1>(got[i + 2]), cases[i].value) << cases[i].name;
    EXPECT_EQ(std::get<2>(got[i + 2]), cases[i].sensitive) << cases[i].name;
  }
}

TEST(HTTP2Test, CurlGetsTheSameAnswersAsOverHTTP11) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  std::string upload = ::testing::TempDir() + "/qv_h2_upload_" + std::to_string(::getpid());
  {
    std::ofstream f(upload, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 8; ++i) {
      for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<char>((k * 7 + i) & 0xff);
      f << chunk;
    }
  }
  struct Case {
    std::string name, path, args, code;
  };
  std::vector<Case> cases = {
      {"get", "/hello", "-b 'a=1'", "200"},
      {"head", "/file", "-I", "200"},
      {"not modified", "/file", "-H 'If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT'", "304"},
      {"range", "/file", "-H 'Range: bytes=2-5'", "206"},
      {"post 8 MiB read slowly", "/upload", "--data-binary @" + upload, "200"},
      {"streamed with flushes", "/stream", "-N", "200"},
      {"sync handler", "/sync", "--data-binary 'abc'", "200"},
      {"not found", "/nothing", "", "404"},
      {"escaped path and query", "/echo%20a/b%2Fc?x=1&y=%41",
       "-A 'agent/1.0 (test)' -H 'x-lower-case-name: 1' -H 'X-Mixed-Case2: 2' -H 'a-b-c-: 3'", "200"},
  };
  for (const Case& c : cases) {
    std::string b2, b1;
    std::string m2 = fx.Curl(s.port(), "--http2", c.args, c.path, &b2);
    std::string m1 = fx.Curl(s.port(), "--http1.1", c.args, c.path, &b1);
    EXPECT_EQ(m2, c.code + " 2") << c.name;
    EXPECT_EQ(m1, c.code + " 1.1") << c.name;
    // The protocol's own name is the one difference a handler shows.
    std::string want = b1;
    for (auto pos = want.find("HTTP/1.1"); pos != std::string::npos; pos = want.find("HTTP/1.1"))
      want.replace(pos, 8, "HTTP/2.0");
    if (c.name != "head") {
      EXPECT_EQ(b2, want) << c.name;
    }
  }
  std::string b;
  fx.Curl(s.port(), "--http2", "-b 'a=1'", "/hello", &b);
  EXPECT_EQ(b, fmt::format("hello HTTP/2.0 h2.test:{} cookie=a=1\n", s.port()));
  fx.Curl(s.port(), "--http2", "--data-binary @" + upload, "/upload", &b);
  std::string b11;
  fx.Curl(s.port(), "--http1.1", "--data-binary @" + upload, "/upload", &b11);
  EXPECT_TRUE(b.starts_with("n=8388608 sum=")) << b;
  EXPECT_EQ(b, b11);
  fx.Curl(s.port(), "--http2", "", "/hijack", &b);
  EXPECT_EQ(b, "http: hijack not supported by this response writer");
  fx.Curl(s.port(), "--http2", "", "/stream", &b);
  EXPECT_EQ(b, "piece 0\npiece 1\npiece 2\npiece 3\npiece 4\n");
  std::string head = Shell(fmt::format(
      "curl -sS --http2 -I --cacert {} --resolve h2.test:{}:127.0.0.1 https://h2.test:{}/file",
      fx.ca_file, s.port(), s.port()));
  EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-length: 98"), std::string::npos) << head;
  std::remove(upload.c_str());
}

TEST(HTTP2Test, Nghttp) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  std::string out = Shell(fmt::format("nghttp -s https://127.0.0.1:{}/hello 2>&1", s.port()));
  EXPECT_NE(out.find("hello HTTP/2.0 127.0.0.1:"), std::string::npos) << out;
  // Ten concurrent streams of one connection, all answered.
  out = Shell(fmt::format("nghttp -n -s -m 10 https://127.0.0.1:{}/slow 2>&1", s.port()));
  int answered = 0;
  for (auto p = out.find(" 200 "); p != std::string::npos; p = out.find(" 200 ", p + 1)) ++answered;
  EXPECT_EQ(answered, 10) << out;
  EXPECT_EQ(fx.slow_started.load(), 10);
}

TEST(HTTP2Test, ALPNChoosesTheProtocol) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  EXPECT_EQ(Raw(s.port(), "alpn-h2"), "alpn h2\n");
  EXPECT_EQ(Raw(s.port(), "alpn-http11"), "alpn http/1.1\n");
  EXPECT_EQ(Raw(s.port(), "alpn-none"), "alpn None\n");
  // A listener without "h2" in its list speaks HTTP/1.1 to everyone.
  testing::TestServer h1(fx.Handler(), {}, fx.TLS({"http/1.1"}));
  EXPECT_EQ(Raw(h1.port(), "alpn-h2"), "alpn http/1.1\n");
  std::string b;
  EXPECT_EQ(fx.Curl(h1.port(), "--http2", "", "/hello", &b), "200 1.1");
  // A plain listener never speaks HTTP/2 by prior knowledge.
  testing::TestServer plain(fx.Handler());
  std::string out = Shell(fmt::format(
      "curl -sS --http2-prior-knowledge -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/hello "
      "2>&1",
      plain.port()));
  EXPECT_EQ(out.find("200"), std::string::npos) << out;
}

TEST(HTTP2Test, MalformedRequestsNeverReachTheHandler) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  std::string out = Raw(s.port(), "malformed");
  std::string want =
      "upper-case-name rst=1\n"
      "cr-in-value rst=1\n"
      "lf-in-value rst=1\n"
      "nul-in-value rst=1\n"
      "lf-in-name rst=1\n"
      "leading-blank rst=1\n"
      "trailing-blank rst=1\n"
      "pseudo-after-regular rst=1\n"
      "pseudo-twice rst=1\n"
      "two-authorities rst=1\n"
      "response-pseudo rst=1\n"
      "unknown-pseudo rst=1\n"
      "no-method rst=1\n"
      "no-scheme rst=1\n"
      "no-path rst=1\n"
      "empty-path rst=1\n"
      "relative-path rst=1\n"
      "path-with-space rst=1\n"
      "star-not-options rst=1\n"
      "connect rst=1\n"
      "connection rst=1\n"
      "keep-alive rst=1\n"
      "proxy-connection rst=1\n"
      "transfer-encoding rst=1\n"
      "upgrade rst=1\n"
      "te-gzip rst=1\n"
      "bad-content-length rst=1\n"
      "two-content-lengths rst=1\n"
      "authority-with-userinfo rst=1\n"
      "authority-host-disagree status=400\n"
      "two-hosts rst=1\n"
      "host-with-slash rst=1\n"
      "space-in-name rst=1\n"
      "colon-in-name rst=1\n"
      "bad-escape status=400\n"
      "body-longer-than-length rst=1\n"
      "body-shorter-than-length rst=1\n"
      "pseudo-in-trailers rst=1\n";
  EXPECT_EQ(out.substr(0, want.size()), want) << out;
  EXPECT_NE(out.find("after status=200 hello HTTP/2.0 h2.test cookie=a=1; b=2"), std::string::npos) << out;
  EXPECT_EQ(fx.counted.load(), 0);
}

TEST(HTTP2Test, ConcurrentStreamsBeyondTheLimitAreRefused) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  EXPECT_EQ(Raw(s.port(), "concurrent"), "rst=7 1\nstatus=200 100\nretry status=200\n");
}

TEST(HTTP2Test, StreamedAnswerArrivesAsWritten) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  EXPECT_EQ(Raw(s.port(), "streamed"), "pieces 5\nspread yes\n");
}

TEST(HTTP2Test, UploadIsHeldBackByTheWindow) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  std::string out = Raw(s.port(), "upload-window");
  EXPECT_TRUE(out.starts_with("answer status=200 n=8388608 sum=")) << out;
  EXPECT_NE(out.find("stream window at most 65535"), std::string::npos) << out;
}

TEST(HTTP2Test, AbuseEndsTheConnectionWhileOthersAreServed) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  // GOAWAY codes: 1 PROTOCOL_ERROR, 3 FLOW_CONTROL_ERROR, 11 ENHANCE_YOUR_CALM.
  // The last stream of a rapid reset depends on where the bucket ran out.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"rapid-reset", ""},
      {"endless-continuation", "goaway (0, 11)\n"},
      {"hpack-bomb", "goaway (1, 11)\n"},
      {"settings-flood", "goaway (0, 11)\n"},
      {"ping-flood", "goaway (0, 11)\n"},
      {"settings-flood-small-window", "goaway (0, 11)\n"},
      {"ping-flood-small-window", "goaway (0, 11)\n"},
      {"empty-data-flood", "goaway (1, 11)\n"},
      {"window-zero", "goaway (0, 1)\n"},
      {"window-overflow", "goaway (0, 3)\n"},
      {"stream-window-overflow", "goaway (1, 3)\n"},
  };
  for (const auto& [scenario, want] : cases) {
    int slow_before = fx.slow_started.load();
    std::string out = Raw(s.port(), scenario);
    if (want.empty()) {
      EXPECT_TRUE(out.starts_with("goaway (") && out.ends_with(", 11)\n")) << out;
      // Of the 10,000 streams opened and reset, only about the bucket's
      // worth reached a handler before the connection ended.
      EXPECT_LT(fx.slow_started.load() - slow_before, 3000) << scenario;
    } else {
      EXPECT_EQ(out, want) << scenario;
    }
    std::string b;
    EXPECT_EQ(fx.Curl(s.port(), "--http2", "", "/hello", &b), "200 2") << scenario;
  }
  EXPECT_EQ(fx.counted.load(), 0);
}

TEST(HTTP2Test, ShutWindowsHoldBackAnswersWithinABound) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  int64_t before = h2::AnswerBytesHeld();
  auto raw = std::async(std::launch::async, [&] { return Raw(s.port(), "zero-window"); });
  // Twenty handlers each hand over 1 MiB at once to a client whose windows
  // are shut: the answers wait in the handlers' own memory, the server
  // copies none of them while it holds them back.
  int64_t most = 0;
  while (raw.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    most = std::max(most, h2::AnswerBytesHeld() - before);
  }
  EXPECT_EQ(raw.get(), "heads 20 data 0\nheld\n");
  EXPECT_EQ(fx.huge_started.load(), 20);
  EXPECT_EQ(fx.huge_done.load(), 0);
  EXPECT_LE(most, 20 * (16 << 10));
  // The connection's end releases every held byte.
  for (int i = 0; i < 500 && h2::AnswerBytesHeld() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h2::AnswerBytesHeld(), before);
}

TEST(HTTP2Test, DecodedHeadersAreChargedToTheBudgets) {
  // Each stream's list is about 1 MiB decoded from about 300 bytes on the
  // wire (references to one large table entry): what a connection's open
  // streams hold together, and what the server's do, is bounded by what
  // they decode to; the streams past it are refused and a later one that
  // fits is served.
  Fixture fx;
  // The lists are amplified far past what any client sends: that bound,
  // which ends the connection, is lifted here, so that the budgets alone
  // are seen (and each connection has fewer refusals than end it).
  ServerOptions one_conn;
  one_conn.http2.max_header_ratio = UINT32_MAX;
  ServerOptions one_budget = one_conn;
  one_budget.head_budget_bytes = 3 << 19;  // 1.5 MiB for the whole server
  struct Case {
    std::string name, scenario;
    ServerOptions opts;
    std::string want;
  };
  std::vector<Case> cases = {
      {"one connection", "hpack-held", one_conn, "rst=7 2\nstatus=200 1\nretry 0 status=200\n"},
      {"two connections, the server's budget", "hpack-held-2", one_budget,
       "rst=7 5\nstatus=200 1\nretry 0 status=200\nretry 1 status=200\n"},
  };
  for (const Case& c : cases) {
    testing::TestServer s(fx.Handler(), c.opts, fx.TLS());
    EXPECT_EQ(Raw(s.port(), c.scenario), c.want) << c.name;
    std::string b;
    EXPECT_EQ(fx.Curl(s.port(), "--http2", "", "/hello", &b), "200 2") << c.name;
  }
}

TEST(HTTP2Test, HeaderListsFarLargerThanTheirBytesEndTheConnection) {
  // One 4,000-byte table entry, then requests of about 80 bytes that
  // reference it 15 times (60 KB decoded each): a few are served, then the
  // connection ends. A browser's session with a cookie of 1,500 bytes,
  // encoded by a real encoder, is served whole.
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  EXPECT_EQ(Raw(s.port(), "amplified"), "answered 4 goaway (9, 11)\n");
  EXPECT_EQ(Raw(s.port(), "browser"), "answered 300 goaway None\n");
  std::string b;
  EXPECT_EQ(fx.Curl(s.port(), "--http2", "", "/hello", &b), "200 2");
}

TEST(HTTP2Test, ListsTheConnectionCannotHoldEndItAfterAFew) {
  // Lists of 25,000 literal bytes held by their handler, on a connection
  // that may hold 64 KiB of them: two are taken, two refused, and the next
  // ends the connection (the two it held with it) rather than being refused
  // as well; the five after it are never read.
  Fixture fx;
  ServerOptions o;
  o.max_header_bytes = 64 << 10;
  testing::TestServer s(fx.Handler(), o, fx.TLS());
  EXPECT_EQ(Raw(s.port(), "held-refusals"), "rst=7 2\nstatus=none 8\ngoaway (7, 11)\n");
}

TEST(HTTP2Test, TheAdvertisedHeaderListSizeIsItsOwnSetting) {
  Fixture fx;
  ServerOptions o;
  o.http2.advertised_header_list = 64 << 10;
  testing::TestServer s(fx.Handler(), o, fx.TLS());
  std::string out = Raw(s.port(), "settings");
  EXPECT_NE(out.find("\n6 65536\n"), std::string::npos) << out;
}

TEST(HTTP2Test, StalledAnswersAreBoundedPerConnection) {
  // Forty pages of 20,000 bytes for a client whose stream windows are shut:
  // the connection keeps as many as fit its bound for stalled streams and
  // resets the others (CANCEL) at once rather than after the write
  // time-out; the ones it kept go out when the windows open.
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  int64_t before = h2::AnswerBytesHeld();
  auto raw = std::async(std::launch::async, [&] { return Raw(s.port(), "stalled"); });
  int64_t most = 0;
  while (raw.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    most = std::max(most, h2::AnswerBytesHeld() - before);
  }
  // A stalled page counts 20,000 bytes, its decoded headers and the cost of
  // a stream: ten fit in 256 KiB.
  EXPECT_EQ(raw.get(), "heads 40 data 0 reset 30 codes [8] waiting 10\npages 10\n");
  EXPECT_LE(most, 256 << 10);
}

TEST(HTTP2Test, StreamTimeOutsResetOnlyTheirStream) {
  Fixture fx;
  ServerOptions o;
  o.body_progress_timeout = std::chrono::milliseconds(800);
  o.write_progress_timeout = std::chrono::milliseconds(800);
  o.idle_timeout = std::chrono::milliseconds(1500);
  testing::TestServer s(fx.Handler(), o, fx.TLS());
  std::string out = Raw(s.port(), "timeouts");
  EXPECT_EQ(out,
            "1 rst=8\n"
            "3 rst=8\n"
            "5 done 8388608\n"
            "goaway before None\n"
            "idle end (5, 0) after ok\n");
}

TEST(HTTP2Test, AQueuedAnswerHeldBackByALoweredWindowWaitsOrTimesOut) {
  Fixture fx;
  ServerOptions o;
  o.write_progress_timeout = std::chrono::milliseconds(800);
  testing::TestServer s(fx.Handler(), o, fx.TLS());
  EXPECT_EQ(Raw(s.port(), "lowered-window"),
            "1 heads 1 data 0\n"
            "1 hello HTTP/2.0 h2.test cookie=\n"
            "3 rst=8\n");
}

TEST(HTTP2Test, ShutdownLetsARunningStreamFinish) {
  Fixture fx;
  testing::TestServer s(fx.Handler(), {}, fx.TLS());
  auto raw = std::async(std::launch::async, [&] { return Raw(s.port(), "shutdown"); });
  for (int i = 0; i < 200 && fx.slow_started.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fx.slow_started.load(), 1);
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(s.server().ShutdownBlocking(ctx));
  EXPECT_EQ(raw.get(), "ready\nanswer status=200\ngoaway (1, 0)\n");
}

}  // namespace
}  // namespace qv::platform::http
