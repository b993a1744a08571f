/*
 * Drives the upgrader against an HTTPS server in the same process, with a fake application around
 * it. `FakeApp` generates the keys, signs statements, sends `fetch` through the node's control
 * client to `ControlServer`, and parks the background task in `pending` so that a test decides
 * when and on which thread it runs. Staging outcomes are checked by calling `stage` directly,
 * while status delivery and cancellation go through `order`. The scan runs in the upgrader's
 * constructor, so a test must lay out the upgrade directory before it builds one.
 */
#include "internal/server/node/upgrader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/test_certs_test.h"
#include "internal/platform/http/test_peers_test.h"
#include "internal/platform/json/json.h"
#include "internal/server/node/control_client.h"
#include "internal/server/node/files.h"
#include "internal/server/node/testutil_test.h"
#include "internal/server/node/upgrade.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

namespace ht = platform::http::testing;
namespace phttp = platform::http;

// The control server's binary download over HTTPS, on the platform's HTTP
// server with a leaf of a test CA: it checks "X-Quorvane-Node-Sig" with the
// verifier the control server uses and answers from a table by path and
// query.
struct ControlServer {
  struct Answer {
    int status = 200;
    std::string body;
    bool cut = false;    // the connection closes after half the body
    bool stall = false;  // half the body, then nothing until the client goes
  };
  clusterproto::PublicKey node_pub{};
  // A copy taken when `FakeApp` is built. Moving the application's clock later does not move this
  // one, so download signatures are still checked against the first time.
  Time clock;
  // The query is part of the key, so the paths for version 0.3.1 and version 0.2.9 are separate
  // entries.
  std::map<std::string, Answer> answers;  // by path with query
  std::atomic<int> hits{0};
  ht::KeyCert ca, leaf;
  std::unique_ptr<ht::TestServer> srv;

  ControlServer() {
    // The leaf is signed by this CA and names "localhost", the host that `base()` puts in the URL;
    // a client given the CA therefore accepts both chain and host name.
    ca = ht::MakeCert("Control CA", {}, nullptr);
    leaf = ht::MakeCert("localhost", {"localhost"}, &ca);
    srv = std::make_unique<ht::TestServer>(
        phttp::Func([this](Context ctx, phttp::Request& r,
                           phttp::ResponseWriter& w) -> boost::asio::awaitable<void> {
          // Counted before the checks, so refused requests are included. A failed TLS handshake
          // does not get here and is not counted.
          ++hits;
          std::string id(r.header.Get("X-Quorvane-Node"));
          // `VerifyDownload` returns an error that tests true on failure, so a wrong id or a bad
          // signature both give 403. `r.target` includes the query, which the signature must
          // therefore cover.
          if (id != "srv_test" || clusterproto::VerifyDownload(node_pub, id, r.target,
                                                               std::string(r.header.Get("X-Quorvane-Node-Sig")), clock)) {
            w.WriteHeader(403);
            co_return;
          }
          // Pins the header that `stage` builds from "quorvane-node/" and the fake's own version;
          // another value would show up in the tests as "HTTP 400".
          if (r.header.Get("User-Agent") != "quorvane-node/0.3.0") {
            w.WriteHeader(400);
            co_return;
          }
          auto it = answers.find(r.target);
          if (it == answers.end()) {
            w.WriteHeader(404);
            (void)w.Write("no such binary");
            co_return;
          }
          const Answer& a = it->second;
          if (a.status == 302) {
            // Where a client that follows redirects would find a good binary.
            phttp::Redirect(w, r, "/_quorvane/node/binary?redirected", 302);
            co_return;
          }
          // The full length is announced even when half the body is sent, so a cut transfer is
          // seen as a transport error and not as a complete, shorter file.
          w.Header().Set("Content-Length", std::to_string(a.body.size()));
          w.WriteHeader(a.status);
          std::string_view body = a.body;
          if (a.cut || a.stall) body = body.substr(0, body.size() / 2);
          // Written in pieces of at most 1000 bytes: a 4500-byte body takes five writes, the last
          // one of 500.
          for (size_t off = 0; off < body.size(); off += 1000) (void)w.Write(body.substr(off, 1000));
          // The flush pushes the first half out before the wait; without it the client might see
          // no body bytes and would create no part file. The wait takes `ctx`, so it need not last
          // the full minute once the request ends.
          if (a.stall) {
            (void)co_await w.AsyncFlush();
            (void)co_await qv::Sleep(ctx, std::chrono::seconds(60));
          }
        }),
        phttp::ServerOptions{}, ht::ServerTLS(leaf));
  }
  std::string base() const { return "https://localhost:" + std::to_string(srv->port()); }
};

// The application as the upgrader sees it: its downloads go through the
// node's control client (control_ca_file holding the test CA) to the
// ControlServer above.
class FakeApp : public upgraderApp {
 public:
  fs::path data;
  clusterproto::PrivateKey node_key{}, control{};
  clusterproto::PublicKey node_pub{}, control_pub{};
  // Fixed at 2025-06-15T15:06:40Z, so that statement expiry and the time in the health marker can
  // be worked out in advance.
  Time clock = Time::FromUnix(1750000000);
  ControlServer server;
  std::string base;
  std::string ca_file;
  std::unique_ptr<phttp::Client> client;
  // Counts attempts on the client's side, including those that fail in the handshake, whereas
  // `server.hits` counts requests that arrived.
  int fetches = 0;
  std::vector<clusterproto::UpgradeStatus> sent;
  bool send_fails = false;  // the order's connection closed before the status
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::function<void()> pending;  // the background task, run by the test

  // The server member is already running when this body starts, so `base()` has a port. The URL
  // and the data directory must both be set before `Connect`, which uses them.
  FakeApp() {
    node_key = *clusterproto::GenerateKey();
    control = *clusterproto::GenerateKey();
    node_pub = clusterproto::PublicOf(node_key);
    control_pub = clusterproto::PublicOf(control);
    server.node_pub = node_pub;
    server.clock = clock;
    base = server.base();
    data = testutil::TestDir("upgrader");
    Connect(data, server.ca.cert_pem);
  }
  // The control client as the node builds it, trusting the CA in ca_pem.
  void Connect(const fs::path& dir, const std::string& ca_pem) {
    // Can be called again to swap the CA: the file is overwritten and a new client replaces the
    // old one, while the server keeps its certificate.
    ca_file = (dir / "control-ca.pem").string();
    WriteFile(ca_file, ca_pem);
    auto tls = controlTLSConfig(base, ca_file);
    // A fatal assertion returns from `Connect` alone, so the caller goes on with the client it
    // had, or with none.
    ASSERT_TRUE(tls.ok()) << tls.error();
    client = std::make_unique<phttp::Client>(controlClientOptions(*tls, "quorvane-node/0.3.0"));
  }
  std::string dataDir() const override { return data.string(); }
  std::string nodeID() const override { return "srv_test"; }
  clusterproto::ByteView nodeKey() const override { return node_key; }
  clusterproto::ByteView controlKey() const override { return control_pub; }
  std::string controlBaseURL() const override { return base; }
  Time now() const override { return clock; }
  std::string ownVersion() const override { return "0.3.0"; }
  std::string ownArch() const override { return "amd64"; }
  Result<int> fetch(const Context& ctx, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::function<bool(std::string_view)>& body_sink) override {
    ++fetches;
    return controlFetch(*client, ctx, url, headers, body_sink);
  }
  bool goBackground(std::function<void()> fn) override {
    // Holds one task at a time. A second one would overwrite the first, so a test takes the task
    // out before it gives another order.
    pending = std::move(fn);
    return true;
  }
  Error sendStatus(const std::shared_ptr<void>&, const clusterproto::UpgradeStatus& s) override {
    // A failed send leaves `sent` empty, which lets a test tell a delivered status from one kept
    // for the next hello.
    if (send_fails) return Error::New("websocket: connection closed");
    sent.push_back(s);
    return {};
  }
  log::Logger logger() const override { return log::Logger(sink, log::Options{}); }

  // Builds a statement that verifies: right node, right architecture, expiry 600 seconds ahead.
  // `edit` runs before the signing, so an edited statement still carries a good signature and is
  // refused for the changed field alone.
  std::string Statement(const std::string& version, const std::string& sha,
                        std::function<void(clusterproto::Statement&)> edit = nullptr) {
    clusterproto::Statement st;
    st.V = 1;
    st.Purpose = "upgrade";
    st.NodeID = "srv_test";
    st.Version = version;
    st.Arch = "amd64";
    st.SHA256 = sha;
    st.NotAfter = clock.Unix() + 600;
    if (edit) edit(st);
    return *clusterproto::SignStatement(control, st);
  }
};

std::string Sha(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexLower(md, len);
}

bool NoPart(const fs::path& dir) { return !fs::exists(dir / "quorvane-server.new.part"); }

TEST(UpgraderTest, StagingTable) {
  // 4500 bytes is more than one server write, so with an ordered size of 1000 the limit is passed
  // in the middle of the body.
  std::string bin(4500, 'b');
  std::string path = "/_quorvane/node/binary?arch=amd64&version=0.3.1";
  struct Case {
    std::string name;
    std::function<void(FakeApp&, std::string& stmt, std::string& p, int64_t& size)> prepare;
    upgrader::result want;
    // Whether the case is meant to reach `fetch`; false means that a check made before the
    // download refuses the order or finds nothing to do.
    bool fetched;
    bool error_prefix = false;  // want.error begins the error text (a transport's own words follow)
  };
  auto other_key = *clusterproto::GenerateKey();
  std::vector<Case> cases = {
      {"good", [](FakeApp&, std::string&, std::string&, int64_t&) {}, {"0.3.1", "staged", ""}, true},
      {"upper-case digest",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // `Sha` gives lower-case hex, so this changes the spelling of the digest without changing
         // its value.
         std::string up = Sha(bin);
         for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         s = a.Statement("0.3.1", up);
       },
       {"0.3.1", "staged", ""}, true},
      {"redirect",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) { a.server.answers[path].status = 302; },
       {"0.3.1", "failed", "download failed: HTTP 302"}, true},
      {"not found",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) { a.server.answers.clear(); },
       {"0.3.1", "failed", "download failed: HTTP 404"}, true},
      {"longer body",
       [&](FakeApp&, std::string&, std::string&, int64_t& size) { size = 4499; },
       {"0.3.1", "failed", "the binary has 4500 bytes, 4499 expected"}, true},
      {"shorter body",
       [&](FakeApp&, std::string&, std::string&, int64_t& size) { size = 4600; },
       {"0.3.1", "failed", "the binary has 4500 bytes, 4600 expected"}, true},
      {"digest mismatch",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // The digest of a 4501-byte string, while the body and the ordered size are both 4500.
         // The length check passes and the digest alone fails.
         s = a.Statement("0.3.1", Sha(bin + "x"));
       },
       {"0.3.1", "failed", "the binary does not match the signed sha256"}, true},
      {"much longer body: the copy stops after size + 1 bytes",
       [&](FakeApp&, std::string&, std::string&, int64_t& size) { size = 1000; },
       {"0.3.1", "failed", "the binary has 1001 bytes, 1000 expected"}, true},
      {"closed mid-download",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) { a.server.answers[path].cut = true; },
       {"0.3.1", "failed", "download failed: http client: GET https://localhost:"}, true, true},
      {"server certificate of another CA",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) {
         // Replaces the CA file with one that did not sign the server's leaf, so the handshake
         // fails and no request is made.
         a.Connect(a.data, ht::MakeCert("Other CA", {}, nullptr).cert_pem);
       },
       {"0.3.1", "failed", "download failed: http client: GET https://localhost:"}, true, true},
      {"bad signature",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // Replaces the last three characters and picks "BBB" if they already were "AAA", so the
         // text is certain to change.
         s = s.substr(0, s.size() - 3) + (s.substr(s.size() - 3) == "AAA" ? "BBB" : "AAA");
       },
       {"unknown", "failed", "the upgrade statement does not verify with the pinned control key"},
       false},
      {"expired",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // One second before the fixed clock. The edit happens before signing, so expiry is the
         // one thing wrong with this statement.
         s = a.Statement("0.3.1", Sha(bin), [&](auto& st) { st.NotAfter = a.clock.Unix() - 1; });
       },
       {"unknown", "failed", "the upgrade statement does not verify with the pinned control key"},
       false},
      {"foreign key",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // Built by hand because `Statement` signs with the control key. Each field is right here
         // and just the signing key is foreign.
         clusterproto::Statement st;
         st.V = 1;
         st.Purpose = "upgrade";
         st.NodeID = "srv_test";
         st.Version = "0.3.1";
         st.Arch = "amd64";
         st.SHA256 = Sha(bin);
         st.NotAfter = a.clock.Unix() + 600;
         s = *clusterproto::SignStatement(other_key, st);
       },
       {"unknown", "failed", "the upgrade statement does not verify with the pinned control key"},
       false},
      {"other node",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // The signature is good but names another node. The version stays "unknown", because the
         // statement as a whole did not verify.
         s = a.Statement("0.3.1", Sha(bin), [](auto& st) { st.NodeID = "srv_other"; });
       },
       {"unknown", "failed", "the upgrade statement does not verify with the pinned control key"},
       false},
      {"architecture",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // This statement does verify, so the refusal can name its version, unlike the cases above
         // that report "unknown".
         s = a.Statement("0.3.1", Sha(bin), [](auto& st) { st.Arch = "arm64"; });
       },
       {"0.3.1", "failed", "the upgrade is for arm64, this node is amd64"}, false},
      {"equal version",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) { s = a.Statement("0.3.0", Sha(bin)); },
       {"0.3.0", "applied", ""}, false},
      {"downgrade",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) { s = a.Statement("0.2.9", Sha(bin)); },
       {"0.2.9", "failed", "refusing to downgrade from 0.3.0 to 0.2.9"}, false},
      {"allowed downgrade",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         // The same version as the refused downgrade; the signed flag is the one difference, and
         // it lets the staging go on to the download.
         s = a.Statement("0.2.9", Sha(bin), [](auto& st) { st.AllowDowngrade = true; });
       },
       {"0.2.9", "staged", ""}, true},
      {"path continues",
       [&](FakeApp&, std::string&, std::string& p, int64_t&) { p = "/_quorvane/node/binaryx"; },
       {"0.3.1", "failed", "invalid binary path in the upgrade order"}, false},
      {"path with dots",
       [&](FakeApp&, std::string&, std::string& p, int64_t&) { p = "/_quorvane/node/binary?x=.."; },
       {"0.3.1", "failed", "invalid binary path in the upgrade order"}, false},
      {"size zero",
       [&](FakeApp&, std::string&, std::string&, int64_t& size) { size = 0; },
       {"0.3.1", "failed", "invalid binary size in the upgrade order"}, false},
      {"size over 512 MiB",
       [&](FakeApp&, std::string&, std::string&, int64_t& size) { size = kMaxBinarySize + 1; },
       {"0.3.1", "failed", "invalid binary size in the upgrade order"}, false},
      {"no control URL",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) { a.base = ""; },
       {"0.3.1", "failed", "no control server URL"}, false},
  };
  // Each case gets its own keys, server and data directory, so files and counters do not carry
  // over.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp a;
    a.server.answers[path] = {200, bin};
    a.server.answers["/_quorvane/node/binary?arch=amd64&version=0.2.9"] = {200, bin};
    // The place the 302 answer points to holds a good binary, so a client that followed it would
    // end as "staged" and fail the redirect case.
    a.server.answers["/_quorvane/node/binary?redirected"] = {200, bin};
    std::string stmt = a.Statement("0.3.1", Sha(bin));
    std::string p = path;
    int64_t size = static_cast<int64_t>(bin.size());
    // Runs after the defaults are set and before the upgrader is built, so a case has to change
    // just what it tests.
    c.prepare(a, stmt, p, size);
    // Makes the requested path name the same version as this case's statement.
    if (c.name == "allowed downgrade") p = "/_quorvane/node/binary?arch=amd64&version=0.2.9";
    upgrader u(&a);
    upgrader::result r = u.stage(Context::Background(), stmt, p, size);
    EXPECT_EQ(r.version, c.want.version);
    EXPECT_EQ(r.state, c.want.state);
    if (c.error_prefix) {
      EXPECT_TRUE(r.error.starts_with(c.want.error)) << r.error;
    } else {
      EXPECT_EQ(r.error, c.want.error);
    }
    EXPECT_EQ(a.fetches > 0, c.fetched);
    // One request each, never a second one for a redirect (a handshake
    // with an untrusted server never gets as far as a request).
    EXPECT_EQ(a.server.hits.load(), c.fetched && c.name != "server certificate of another CA" ? 1 : 0);
    EXPECT_TRUE(NoPart(a.data / "upgrade"));
    fs::path staged = a.data / "upgrade" / "quorvane-server.new";
    fs::path request = a.data / "upgrade" / "request.json";
    if (r.state == "staged") {
      EXPECT_EQ(ReadFile(staged), bin);
      upgradeRequest req;
      ASSERT_FALSE(json::Unmarshal(ReadFile(request), req));
      // The request must carry the ordered statement unchanged, since `scan` verifies its
      // signature again after the restart.
      EXPECT_EQ(req.Statement, stmt);
      struct stat st;
      ASSERT_EQ(::stat(request.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(staged.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      // A refused order may leave neither file, or a request could stand without the binary it
      // belongs to.
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_FALSE(fs::exists(request));
    }
  }
}

// A part file that cannot be written, or not even opened: the staging
// fails with that file's error, never with a byte count that only follows
// from it. The full disk is a small tmpfs over the upgrade directory, filled
// up before the download (root only).
TEST(UpgraderTest, AFileThatCannotBeWrittenGivesItsError) {
  std::string bin(64 * 1024, 'b');
  std::string path = "/_quorvane/node/binary?arch=amd64&version=0.3.1";
  struct Case {
    std::string name;
    // Prepares the upgrade directory; false: this machine cannot.
    std::function<bool(const fs::path& dir)> prepare;
    std::string want;
  };
  std::vector<Case> cases = {
      {"full disk",
       [](const fs::path& dir) {
         // Mounting over the upgrade directory needs privileges; where it is not allowed, the case
         // is skipped and does not fail.
         if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0750") != 0) return false;
         int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         std::string block(4096, 'f');
         // Writes until the file system takes no more, so that the download's own write is the one
         // that meets the full disk. Four blocks of 4096 bytes already make up the 16 KiB.
         while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
         }
         if (fd >= 0) ::close(fd);
         return true;
       },
       "download failed: write {dir}/quorvane-server.new.part: No space left on device"},
      {"part file that is a directory",
       [](const fs::path& dir) {
         // Opening a directory for writing fails with "Is a directory", which gives the open error
         // in place of the write error.
         fs::create_directories(dir / "quorvane-server.new.part");
         return true;
       },
       "cannot write the staged binary: open {dir}/quorvane-server.new.part: Is a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp a;
    a.server.answers[path] = {200, bin};
    fs::path dir = a.data / "upgrade";
    fs::create_directories(dir);
    if (!c.prepare(dir)) {
      std::cout << "[ skipped  ] " << c.name << ": no tmpfs mount here (" << std::strerror(errno)
                << ")" << std::endl;
      continue;
    }
    // Declared before the upgrader, so it runs after the upgrader is gone. In the directory case
    // nothing is mounted and the call fails without effect.
    struct Unmount {
      fs::path d;
      ~Unmount() { ::umount2(d.c_str(), MNT_DETACH); }
    } unmount{dir};
    upgrader u(&a);
    upgrader::result r = u.stage(Context::Background(), a.Statement("0.3.1", Sha(bin)), path,
                                 static_cast<int64_t>(bin.size()));
    std::string want = c.want;
    want.replace(want.find("{dir}"), 5, dir.string());
    EXPECT_EQ(r.state, "failed");
    EXPECT_EQ(r.error, want);
    // Asks for a regular file because, in the second case, the directory of that name is still
    // there: `unlink` does not remove directories.
    EXPECT_FALSE(fs::is_regular_file(dir / "quorvane-server.new.part"));
    EXPECT_FALSE(fs::exists(dir / "quorvane-server.new"));
    EXPECT_FALSE(fs::exists(dir / "request.json"));
  }
}

TEST(UpgraderTest, OneStagingAtATimeAndItsStatus) {
  FakeApp a;
  std::string bin(100, 'b');
  std::string path = "/_quorvane/node/binary";
  a.server.answers[path] = {200, bin};
  upgrader u(&a);
  // The fake ignores the connection, so a pointer to an int is enough to stand for one.
  auto conn = std::make_shared<int>(1);
  u.order(conn, Context::Background(), a.Statement("0.3.1", Sha(bin)), path, 100);
  ASSERT_TRUE(a.pending);
  // A moved-from `std::function` has an unspecified value, so `pending` is set to null explicitly;
  // otherwise the check that the second order queued nothing would prove little.
  auto first = std::move(a.pending);
  a.pending = nullptr;
  // A second order while the first runs is dropped with a warning, no status.
  u.order(conn, Context::Background(), a.Statement("0.3.1", Sha(bin)), path, 100);
  EXPECT_FALSE(a.pending);
  EXPECT_NE(a.sink->Contents().find("node: an upgrade is already being staged; ignoring a new order"),
            std::string::npos);
  // Runs the whole staging on this thread, so its status is recorded and `busy_` is free again by
  // the next line.
  first();
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0], (clusterproto::UpgradeStatus{"0.3.1", "staged", ""}));
  // Free again.
  u.order(conn, Context::Background(), a.Statement("0.3.1", Sha(bin)), path, 100);
  EXPECT_TRUE(a.pending);
}

// A status that cannot be sent on the order's connection goes out with the
// next hello, once: the first accepted hello clears it.
TEST(UpgraderTest, AStatusNotSentRidesTheNextHello) {
  struct Case {
    std::string name;
    std::string version;  // ordered; the node runs 0.3.0
    clusterproto::UpgradeStatus want;
  };
  std::string bin(100, 'b');
  std::string path = "/_quorvane/node/binary";
  // The three cases leave `stage` at different points: after a full download, at the equal-version
  // shortcut, and at the downgrade check. Each outcome must reach the next hello in the same way.
  for (const auto& c :
       std::vector<Case>{{"staged", "0.3.1", {"0.3.1", "staged", ""}},
                         {"already running", "0.3.0", {"0.3.0", "applied", ""}},
                         {"refused",
                          "0.2.9",
                          {"0.2.9", "failed", "refusing to downgrade from 0.3.0 to 0.2.9"}}}) {
    SCOPED_TRACE(c.name);
    FakeApp a;
    a.server.answers[path] = {200, bin};
    a.send_fails = true;
    upgrader u(&a);
    // The upgrade directory is new and empty, so the start-up scan had nothing to report and what
    // comes later is from the order.
    EXPECT_FALSE(u.helloStatus());
    u.order(std::make_shared<int>(1), Context::Background(), a.Statement(c.version, Sha(bin)), path,
            100);
    ASSERT_TRUE(a.pending);
    a.pending();
    EXPECT_TRUE(a.sent.empty());
    EXPECT_NE(a.sink->Contents().find("node: upgrade status not sent; the next hello carries it"),
              std::string::npos);
    auto st = u.helloStatus();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, c.want);
    EXPECT_EQ(*u.helloStatus(), c.want);  // every hello until one is accepted
    u.afterHelloAck();
    // The accepted hello has used up the report, so a later hello does not repeat it.
    EXPECT_FALSE(u.helloStatus());
  }
}

// The staging lives within the connection that carried the order: when
// that connection ends mid-download, the transfer stops at once, the part
// file goes and the status carries the cancellation.
TEST(UpgraderTest, TheOrdersConnectionEndingStopsTheDownload) {
  FakeApp a;
  // The server sends the first 100000 bytes and then stalls, so the transfer cannot finish by
  // itself during the test.
  std::string bin(200000, 'b');
  std::string path = "/_quorvane/node/binary";
  a.server.answers[path] = {200, bin, false, true};
  upgrader u(&a);
  auto [conn_ctx, close_conn] = WithCancel(Context::Background());
  u.order(std::make_shared<int>(1), conn_ctx, a.Statement("0.3.1", Sha(bin)), path,
          static_cast<int64_t>(bin.size()));
  ASSERT_TRUE(a.pending);
  // The background task on a thread of its own, as on the transfer pool.
  std::thread task(std::move(a.pending));
  fs::path part = a.data / "upgrade" / "quorvane-server.new.part";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the part file holds data, so the cancellation falls in the middle of the transfer
  // and not before it. The 20-second limit keeps a broken download from hanging the test.
  while (!(fs::exists(part) && fs::file_size(part) > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(part)) << "the first half arrives before the server stalls";
  close_conn();
  // The join comes before `sent` is read, because the task's thread writes to it.
  task.join();
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0].State, "failed");
  EXPECT_TRUE(a.sent[0].Error.starts_with("download failed: http client: GET https://localhost:"))
      << a.sent[0].Error;
  // The ending ties the failure to the closed connection; the beginning is compared by prefix
  // because the port differs from run to run.
  EXPECT_TRUE(a.sent[0].Error.ends_with("context canceled")) << a.sent[0].Error;
  EXPECT_TRUE(NoPart(a.data / "upgrade"));
  EXPECT_FALSE(fs::exists(a.data / "upgrade" / "quorvane-server.new"));
}

TEST(UpgraderTest, ScanReportsTheNewestResultAndTheAppliedVersion) {
  FakeApp a;
  fs::path dir = a.data / "upgrade";
  fs::create_directories(dir);
  WriteFile(dir / "failed-0.3.0", "{\"state\":\"rolled_back\",\"error\":\"old\"}");
  // Covers two clean-ups at once: an unknown state is reported as "failed", and the line break in
  // the error becomes a space.
  WriteFile(dir / "failed-0.3.1", "{\"state\":\"weird\",\"error\":\"line\\nbreak\"}");
  WriteFile(dir / "healthy-0.2.0", "stale\n");
  // Moves "failed-0.3.0" back to November 2023. The two files are written moments apart, so
  // without this their order by time would not be dependable.
  struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "failed-0.3.0").c_str(), ts, 0);
  upgrader u(&a);
  auto st = u.helloStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (clusterproto::UpgradeStatus{"0.3.1", "failed", "line break"}));
  // No request file exists yet, so the scan treats the marker as a leftover and deletes it.
  EXPECT_FALSE(fs::exists(dir / "healthy-0.2.0"));
  u.afterHelloAck();
  EXPECT_FALSE(u.helloStatus());
  // The older file was not the one reported, yet it is removed too and cannot come back at the
  // next start.
  EXPECT_FALSE(fs::exists(dir / "failed-0.3.0"));
  EXPECT_FALSE(fs::exists(dir / "failed-0.3.1"));

  // The new version finds its own request: it reports "applied" and, once
  // the hello is accepted, writes the health marker the apply command waits for.
  WriteFile(dir / "request.json", *json::Marshal(upgradeRequest{a.Statement("0.3.0", Sha("x"))}));
  // A day is well past the 600 seconds the statement allows. The scan still accepts it because it
  // verifies as of Unix second 1.
  a.clock = a.clock + std::chrono::hours(24);  // the statement's expiry does not matter here
  upgrader v(&a);
  EXPECT_EQ(*v.helloStatus(), (clusterproto::UpgradeStatus{"0.3.0", "applied", ""}));
  v.afterHelloAck();
  // The marker holds the application's clock at acceptance: the fixed start of
  // 2025-06-15T15:06:40Z plus the 24 hours added above.
  EXPECT_EQ(ReadFile(dir / "healthy-0.3.0"), "2025-06-16T15:06:40Z\n");
  struct stat s;
  ASSERT_EQ(::stat((dir / "healthy-0.3.0").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qv::node
