// The node binary download through the real binary (`run` on a temporary
// data directory) with curl: requests signed with openssl over node keys
// from `node keygen`, each from its own loopback source address so that
// the per-address limiter stays out of the way. The served bytes and their
// hash, HEAD, the signature checks and their time window, the download
// slots, a version that is not served, and a binary that is a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/binary_test_util.h"

namespace {

using namespace qv::cmd::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct DownloadAnswer {
  int status = 0;
  std::string headers;
  std::string body;
  std::string Header(const std::string& name) const {
    std::smatch m;
    // Header names are case-insensitive (the server writes them canonical).
    if (std::regex_search(headers, m,
                          std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
      return m[1];
    return "";
  }
};

class NodeDownloadBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("download-");
    port_ = FreePort();
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "server.yml")
        << "base_domain: localhost\n"
           "log_level: debug\n"
           "listen:\n  http: 127.0.0.1:"
        << port_ << "\ntcp:\n  bind_addr: 127.0.0.1\n"
        << "data_dir: " << (dir_ / "data").string() << "\n"
        << "cluster:\n  node_auto_upgrade: false\n"
        << "  node_binaries_dir: " << (dir_ / "bin").string() << "\n";
  }
  void TearDown() override {
    server_.reset();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  // A binary of n bytes and its manifest; its sha256sum.
  std::string Binary(const std::string& size) {
    std::string file = (dir_ / "bin" / "quorvane-server-linux-amd64").string();
    Shell("head -c " + size + " /dev/urandom > " + file);
    std::string sum = Shell("sha256sum " + file + " | cut -d' ' -f1");
    sum = TrimEnd(sum);
    std::ofstream(dir_ / "bin" / "manifest.json")
        << R"({"version":"0.2.1","commit":"test","files":{"quorvane-server-linux-amd64":")" << sum
        << "\"}}";
    return sum;
  }
  std::string EdgeRow(const std::string& id, const std::string& name, const std::string& key) {
    return "INSERT INTO servers (id, name, region, role, host, public_key, created_at, "
           "updated_at) VALUES ('" +
           id + "', '" + name + "', 'eu', 'edge', '" + name + ".example.net', '" + key +
           "', 1700000000, 1700000000)";
  }
  // The node's signature of the URI made at unix time ts with key_file.
  std::string Sign(const std::string& key_file, const std::string& id, int64_t ts,
                   const std::string& uri) {
    std::string msg = (dir_ / "msg.bin").string();
    {
      std::ofstream f(msg, std::ios::binary | std::ios::trunc);
      f << "quorvane-cluster-v1\ndownload\n" << id << ts << uri;
    }
    std::string sig = TrimEnd(Shell("openssl pkeyutl -sign -rawin -inkey " + key_file + " -in " +
                                    msg + " | base64 -w0 | tr '+/' '-_' | tr -d '='"));
    return std::to_string(ts) + "." + sig;
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string Source() { return "127.0.0." + std::to_string(++source_); }
  std::string URL(const std::string& uri) {
    return "http://127.0.0.1:" + std::to_string(port_) + uri;
  }
  // curl's arguments for a signed request (sig empty: no signature).
  std::vector<std::string> Args(const std::string& id, const std::string& sig,
                                const std::string& uri, const std::vector<std::string>& extra) {
    std::vector<std::string> a{"/usr/bin/curl", "-s", "--interface",
                               Source(),        "-H", "X-Quorvane-Node: " + id};
    if (!sig.empty()) {
      a.push_back("-H");
      a.push_back("X-Quorvane-Node-Sig: " + sig);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(URL(uri));
    return a;
  }
  DownloadAnswer Get(const std::string& id, const std::string& sig,
             const std::string& uri = "/_quorvane/node/binary?arch=amd64&version=0.2.1",
             bool head = false) {
    std::string hdr = (dir_ / "headers.txt").string(), body = (dir_ / "body.bin").string();
    fs::remove(hdr);
    fs::remove(body);
    std::vector<std::string> extra{"--max-time", "120", "-D", hdr, "-o", body};
    if (head) extra.insert(extra.begin(), "-I");
    Child c(Args(id, sig, uri, extra), dir_);
    EXPECT_EQ(c.Wait(180s), 0) << c.Err();
    DownloadAnswer a;
    std::ifstream hf(hdr, std::ios::binary);
    a.headers.assign(std::istreambuf_iterator<char>(hf), {});
    std::smatch m;
    if (std::regex_search(a.headers, m, std::regex("^HTTP/1.1 ([0-9]+)")))
      a.status = std::stoi(m[1]);
    std::ifstream bf(body, std::ios::binary);
    a.body.assign(std::istreambuf_iterator<char>(bf), {});
    return a;
  }

  fs::path dir_;
  int port_ = 0;
  int source_ = 1;
  std::unique_ptr<Child> server_;
};

const std::string kPath = "/_quorvane/node/binary?arch=amd64&version=0.2.1";

TEST_F(NodeDownloadBinaryTest, SignedNodesGetTheBinaryAndEverythingElseIsRefused) {
  std::string sum = Binary("3000000");
  StartServer(dir_, &server_);
  StopServer(*server_);
  std::string key = NodeKeygen(dir_, "node.key");
  std::string other = NodeKeygen(dir_, "other.key");
  const std::string id = "srv_abcdefghijklmnopqrst", id2 = "srv_bbbbbbbbbbbbbbbbbbbb";
  ASSERT_EQ(SQLite(dir_, EdgeRow(id, "edge-1", key)), "");
  ASSERT_EQ(SQLite(dir_, EdgeRow(id2, "edge-2", other)), "");
  StartServer(dir_, &server_);
  std::string node_key = (dir_ / "node.key").string(), other_key = (dir_ / "other.key").string();

  DownloadAnswer ok = Get(id, Sign(node_key, id, Now(), kPath));
  ASSERT_EQ(ok.status, 200) << ok.headers << ok.body << server_->Err();
  EXPECT_EQ(ok.Header("X-Quorvane-SHA256"), sum);
  EXPECT_EQ(ok.Header("Content-Length"), "3000000");
  EXPECT_EQ(ok.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");
  EXPECT_EQ(ok.Header("X-Content-Type-Options"), "nosniff");
  ASSERT_EQ(ok.body.size(), 3000000u);
  EXPECT_EQ(TrimEnd(Shell("sha256sum " + (dir_ / "body.bin").string() + " | cut -d' ' -f1")), sum);
  EXPECT_THAT(server_->Err(), HasSubstr("cluster: node binary downloaded"));

  DownloadAnswer head = Get(id, Sign(node_key, id, Now(), kPath), kPath, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("X-Quorvane-SHA256"), sum);
  EXPECT_EQ(head.Header("Content-Length"), "3000000");
  EXPECT_EQ(head.body, head.headers);  // curl -I writes the headers alone

  const std::string unauthorized =
      R"({"error":{"code":"unauthorized","message":"The download is not signed by a known node."}})"
      "\n";
  // Each signature is made just before its request, at now + offset. The
  // request reaches the server a moment after that time (the signing and
  // curl are processes of their own, slow on a loaded machine), which makes
  // a signature look older, never newer: the boundaries that this moves
  // towards the other side (ahead, and old but valid) keep a margin of a few
  // seconds, the others stay one second past the limit.
  struct tc {
    std::string name, id, key;
    int64_t offset;
    std::string uri;
    int status;
  };
  for (const auto& c : std::vector<tc>{
           {"unsigned", id, "", 0, kPath, 401},
           {"another node's key", id, other_key, 0, kPath, 401},
           {"61 s old", id, node_key, -61, kPath, 401},
           {"64 s ahead", id, node_key, 64, kPath, 401},
           {"signed for another path", id, node_key, 0, "/_quorvane/node/binary", 401},
           {"56 s old", id, node_key, -56, kPath, 200},
           {"59 s ahead", id, node_key, 59, kPath, 200},
           {"the other node itself", id2, other_key, 0, kPath, 200},
       }) {
    DownloadAnswer a = Get(c.id, c.key.empty() ? "" : Sign(c.key, c.id, Now() + c.offset, c.uri));
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(a.body, unauthorized) << c.name;
      EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.name;
    }
  }

  std::string old_uri = "/_quorvane/node/binary?arch=amd64&version=0.0.1";
  DownloadAnswer old = Get(id, Sign(node_key, id, Now(), old_uri), old_uri);
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(
      old.body,
      R"({"error":{"code":"not_found","message":"This control server serves quorvane-server 0.2.1 for linux/amd64 and linux/arm64 only."}})"
      "\n");

  // A link in the binaries directory is not served, even to its target.
  fs::path file = dir_ / "bin" / "quorvane-server-linux-amd64";
  fs::rename(file, dir_ / "real-binary");
  fs::create_symlink(dir_ / "real-binary", file);
  DownloadAnswer link = Get(id, Sign(node_key, id, Now(), kPath));
  EXPECT_EQ(link.status, 404);
  EXPECT_EQ(
      link.body,
      R"({"error":{"code":"not_found","message":"No node binary for linux/amd64 on this control server."}})"
      "\n");
}

TEST_F(NodeDownloadBinaryTest, FourDownloadsAtOnceAndOnePerNode) {
  Binary("64000000");
  StartServer(dir_, &server_);
  StopServer(*server_);
  std::vector<std::string> ids, keys;
  for (char c : std::string("abcde")) {
    ids.push_back("srv_" + std::string(20, c));
    keys.push_back((dir_ / (std::string("node-") + c + ".key")).string());
    std::string pub = NodeKeygen(dir_, std::string("node-") + c + ".key");
    ASSERT_EQ(SQLite(dir_, EdgeRow(ids.back(), std::string("edge-") + c, pub)), "");
  }
  StartServer(dir_, &server_);

  // Four slow readers hold the four slots.
  std::vector<std::unique_ptr<Child>> slow;
  for (int i = 0; i < 4; ++i) {
    std::string out = (dir_ / ("slow" + std::to_string(i))).string();
    slow.push_back(
        std::make_unique<Child>(Args(ids[i], Sign(keys[i], ids[i], Now(), kPath), kPath,
                                     {"--limit-rate", "50k", "--max-time", "600", "-o", out}),
                                dir_));
  }
  auto end = Clock::now() + 120s;
  for (int i = 0; i < 4; ++i) {
    fs::path out = dir_ / ("slow" + std::to_string(i));
    while (Clock::now() < end && (!fs::exists(out) || fs::file_size(out) == 0))
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(out) && fs::file_size(out) > 0) << i << server_->Err();
  }
  const std::string busy =
      R"({"error":{"code":"too_many_requests","message":"Too many binary downloads in progress; retry shortly."}})"
      "\n";
  DownloadAnswer fifth = Get(ids[4], Sign(keys[4], ids[4], Now(), kPath));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.Header("Retry-After"), "10");
  EXPECT_EQ(fifth.body, busy);
  DownloadAnswer again = Get(ids[0], Sign(keys[0], ids[0], Now(), kPath));
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.Header("Retry-After"), "10");

  // A slot freed lets the fifth node in.
  slow[3].reset();
  DownloadAnswer later;
  end = Clock::now() + 60s;
  do {
    later = Get(ids[4], Sign(keys[4], ids[4], Now(), kPath), kPath, true);
  } while (later.status == 429 && Clock::now() < end);
  EXPECT_EQ(later.status, 200);
}

}  // namespace
