#include "internal/server/node/upgrader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/platform/json/json.h"
#include "internal/server/node/files.h"
#include "internal/server/node/testutil_test.h"
#include "internal/server/node/upgrade.h"

namespace qv::node {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// The application as the upgrader sees it, with a control server in memory
// that checks the download signature as the real one does.
class FakeApp : public upgraderApp {
 public:
  fs::path data;
  clusterproto::PrivateKey node_key{}, control{};
  clusterproto::PublicKey node_pub{}, control_pub{};
  Time clock = Time::FromUnix(1750000000);
  std::string base = "https://control.example.net";
  struct Answer {
    int status = 200;
    std::string body;
    bool cut = false;  // the connection closes after half the body
  };
  std::map<std::string, Answer> answers;  // by path with query
  int fetches = 0;
  std::vector<clusterproto::UpgradeStatus> sent;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::function<void()> pending;  // the background task, run by the test

  FakeApp() {
    node_key = *clusterproto::GenerateKey();
    control = *clusterproto::GenerateKey();
    node_pub = clusterproto::PublicOf(node_key);
    control_pub = clusterproto::PublicOf(control);
  }
  std::string dataDir() const override { return data.string(); }
  std::string nodeID() const override { return "srv_test"; }
  clusterproto::ByteView nodeKey() const override { return node_key; }
  clusterproto::ByteView controlKey() const override { return control_pub; }
  std::string controlBaseURL() const override { return base; }
  Time now() const override { return clock; }
  std::string ownVersion() const override { return "0.3.0"; }
  std::string ownArch() const override { return "amd64"; }
  Result<int> fetch(const Context&, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::function<bool(std::string_view)>& body_sink) override {
    ++fetches;
    std::string path = url.substr(base.size());
    std::map<std::string, std::string> h(headers.begin(), headers.end());
    if (h["X-Quorvane-Node"] != "srv_test" ||
        clusterproto::VerifyDownload(node_pub, "srv_test", path, h["X-Quorvane-Node-Sig"], clock))
      return 403;
    if (h["User-Agent"] != "quorvane-node/0.3.0") return 400;
    auto it = answers.find(path);
    if (it == answers.end()) return 404;
    const Answer& a = it->second;
    std::string_view body = a.body;
    if (a.cut) body = body.substr(0, body.size() / 2);
    // In chunks, as a transfer delivers them.
    for (size_t off = 0; off < body.size(); off += 1000) {
      if (!body_sink(body.substr(off, 1000))) return a.status;
    }
    if (a.cut) return Error::New("connection closed");
    return a.status;
  }
  bool goBackground(std::function<void()> fn) override {
    pending = std::move(fn);
    return true;
  }
  void sendStatus(const std::shared_ptr<void>&, const clusterproto::UpgradeStatus& s) override {
    sent.push_back(s);
  }
  log::Logger logger() const override { return log::Logger(sink, log::Options{}); }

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
  std::string bin(4500, 'b');
  std::string path = "/_quorvane/node/binary?arch=amd64&version=0.3.1";
  struct Case {
    std::string name;
    std::function<void(FakeApp&, std::string& stmt, std::string& p, int64_t& size)> prepare;
    upgrader::result want;
    bool fetched;
  };
  auto other_key = *clusterproto::GenerateKey();
  std::vector<Case> cases = {
      {"good", [](FakeApp&, std::string&, std::string&, int64_t&) {}, {"0.3.1", "staged", ""}, true},
      {"upper-case digest",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         std::string up = Sha(bin);
         for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         s = a.Statement("0.3.1", up);
       },
       {"0.3.1", "staged", ""}, true},
      {"redirect",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) { a.answers[path].status = 302; },
       {"0.3.1", "failed", "download failed: HTTP 302"}, true},
      {"not found",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) { a.answers.clear(); },
       {"0.3.1", "failed", "download failed: HTTP 404"}, true},
      {"longer body",
       [&](FakeApp&, std::string&, std::string&, int64_t& size) { size = 4499; },
       {"0.3.1", "failed", "the binary has 4500 bytes, 4499 expected"}, true},
      {"shorter body",
       [&](FakeApp&, std::string&, std::string&, int64_t& size) { size = 4600; },
       {"0.3.1", "failed", "the binary has 4500 bytes, 4600 expected"}, true},
      {"digest mismatch",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         s = a.Statement("0.3.1", Sha(bin + "x"));
       },
       {"0.3.1", "failed", "the binary does not match the signed sha256"}, true},
      {"closed mid-download",
       [&](FakeApp& a, std::string&, std::string&, int64_t&) { a.answers[path].cut = true; },
       {"0.3.1", "failed", "download failed: connection closed"}, true},
      {"bad signature",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         s = s.substr(0, s.size() - 3) + (s.substr(s.size() - 3) == "AAA" ? "BBB" : "AAA");
       },
       {"unknown", "failed", "the upgrade statement does not verify with the pinned control key"},
       false},
      {"expired",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
         s = a.Statement("0.3.1", Sha(bin), [&](auto& st) { st.NotAfter = a.clock.Unix() - 1; });
       },
       {"unknown", "failed", "the upgrade statement does not verify with the pinned control key"},
       false},
      {"foreign key",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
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
         s = a.Statement("0.3.1", Sha(bin), [](auto& st) { st.NodeID = "srv_other"; });
       },
       {"unknown", "failed", "the upgrade statement does not verify with the pinned control key"},
       false},
      {"architecture",
       [&](FakeApp& a, std::string& s, std::string&, int64_t&) {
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
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp a;
    a.data = testutil::TestDir("upgrader");
    a.answers[path] = {200, bin, false};
    a.answers["/_quorvane/node/binary?arch=amd64&version=0.2.9"] = {200, bin, false};
    std::string stmt = a.Statement("0.3.1", Sha(bin));
    std::string p = path;
    int64_t size = static_cast<int64_t>(bin.size());
    c.prepare(a, stmt, p, size);
    if (c.name == "allowed downgrade") p = "/_quorvane/node/binary?arch=amd64&version=0.2.9";
    upgrader u(&a);
    upgrader::result r = u.stage(Context::Background(), stmt, p, size);
    EXPECT_EQ(r.version, c.want.version);
    EXPECT_EQ(r.state, c.want.state);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(a.fetches > 0, c.fetched);
    EXPECT_TRUE(NoPart(a.data / "upgrade"));
    fs::path staged = a.data / "upgrade" / "quorvane-server.new";
    fs::path request = a.data / "upgrade" / "request.json";
    if (r.state == "staged") {
      EXPECT_EQ(ReadFile(staged), bin);
      upgradeRequest req;
      ASSERT_FALSE(json::Unmarshal(ReadFile(request), req));
      EXPECT_EQ(req.Statement, stmt);
      struct stat st;
      ASSERT_EQ(::stat(request.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(staged.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_FALSE(fs::exists(request));
    }
  }
}

TEST(UpgraderTest, OneStagingAtATimeAndItsStatus) {
  FakeApp a;
  a.data = testutil::TestDir("upgrader");
  std::string bin(100, 'b');
  std::string path = "/_quorvane/node/binary";
  a.answers[path] = {200, bin, false};
  upgrader u(&a);
  auto conn = std::make_shared<int>(1);
  u.order(conn, Context::Background(), a.Statement("0.3.1", Sha(bin)), path, 100);
  ASSERT_TRUE(a.pending);
  auto first = std::move(a.pending);
  a.pending = nullptr;
  // A second order while the first runs is dropped with a warning, no status.
  u.order(conn, Context::Background(), a.Statement("0.3.1", Sha(bin)), path, 100);
  EXPECT_FALSE(a.pending);
  EXPECT_NE(a.sink->Contents().find("node: an upgrade is already being staged; ignoring a new order"),
            std::string::npos);
  first();
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(a.sent[0], (clusterproto::UpgradeStatus{"0.3.1", "staged", ""}));
  // Free again.
  u.order(conn, Context::Background(), a.Statement("0.3.1", Sha(bin)), path, 100);
  EXPECT_TRUE(a.pending);
}

TEST(UpgraderTest, ScanReportsTheNewestResultAndTheAppliedVersion) {
  FakeApp a;
  a.data = testutil::TestDir("upgrader");
  fs::path dir = a.data / "upgrade";
  fs::create_directories(dir);
  WriteFile(dir / "failed-0.3.0", "{\"state\":\"rolled_back\",\"error\":\"old\"}");
  WriteFile(dir / "failed-0.3.1", "{\"state\":\"weird\",\"error\":\"line\\nbreak\"}");
  WriteFile(dir / "healthy-0.2.0", "stale\n");
  struct timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "failed-0.3.0").c_str(), ts, 0);
  upgrader u(&a);
  auto st = u.helloStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (clusterproto::UpgradeStatus{"0.3.1", "failed", "line break"}));
  EXPECT_FALSE(fs::exists(dir / "healthy-0.2.0"));
  u.afterHelloAck();
  EXPECT_FALSE(u.helloStatus());
  EXPECT_FALSE(fs::exists(dir / "failed-0.3.0"));
  EXPECT_FALSE(fs::exists(dir / "failed-0.3.1"));

  // The new version finds its own request: it reports "applied" and, once
  // the hello is accepted, writes the health marker the apply command waits for.
  WriteFile(dir / "request.json", *json::Marshal(upgradeRequest{a.Statement("0.3.0", Sha("x"))}));
  a.clock = a.clock + std::chrono::hours(24);  // the statement's expiry does not matter here
  upgrader v(&a);
  EXPECT_EQ(*v.helloStatus(), (clusterproto::UpgradeStatus{"0.3.0", "applied", ""}));
  v.afterHelloAck();
  EXPECT_EQ(ReadFile(dir / "healthy-0.3.0"), "2025-06-16T15:06:40Z\n");
  struct stat s;
  ASSERT_EQ(::stat((dir / "healthy-0.3.0").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qv::node
