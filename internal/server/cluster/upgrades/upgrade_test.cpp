// Node upgrades in process: the hub on a real SQLite file with a fake
// clock, test nodes on loopback, a binaries directory with its manifest.
// The rollout's order and stop, the waits and texts of a run, the signed
// order, staff requests, the hash cache and the download's checks.
#include "internal/server/cluster/upgrades/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/format/format.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/errors.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::HasSubstr;

// Computes the digest straight through OpenSSL, so expected hashes do not come from the hashing
// under test. A SHA-256 sum has 32 bytes, which gives 64 hex digits.
std::string sha256Hex(const std::string& data) {
  unsigned char sum[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return HexEncode(sum, sizeof sum);
}

// Truncates and rewrites the file in place. The stream closes on return, so the bytes are written
// out before a caller hashes the file.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// An error without a service code gives "", so a comparison with an expected code fails instead of
// dereferencing null.
std::string codeOf(const Error& e) {
  const auto* c = service::AsCodedError(e);
  return c ? c->ServiceCode() : "";
}

TEST(UpgradeTextsTest, FailureTextsAndOrderPath) {
  struct tc {
    std::string state, error, want;
  };
  // The second row's control character and outer spaces are dropped before the prefix is added.
  // Its escape ends at "h" because that is not a hex digit; a text starting with a to f would be
  // swallowed into it. The last row is cut from 600 characters to 500.
  for (const auto& c : std::vector<tc>{
           {"rolled_back", "", "The new version did not become healthy; the node rolled back."},
           {"rolled_back", " \x01health check failed ",
            "The node rolled back: health check failed"},
           {"failed", "", "The node could not install the upgrade."},
           {"failed", "download failed: HTTP 503", "download failed: HTTP 503"},
           {"failed", std::string(600, 'x'), std::string(500, 'x')},
       }) {
    EXPECT_EQ(upgradeState::upgradeError({"0.2.1", c.state, c.error}), c.want) << c.state;
  }
  // The node signs the whole target, query included, so the order of the two parameters is part of
  // the contract.
  EXPECT_EQ(binaryPath("amd64", "0.2.1"), "/_quorvane/node/binary?arch=amd64&version=0.2.1");
}

// Tests add rows with Node and adjust cfg_ first, then call Start, connect nodes with Up and drive
// the rollout by calling Tick. Time for the hub is clock_, while the polling loops here use the
// real steady clock, since clock_ stands still between calls of Advance.
class UpgradeTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // Start takes the upgrades from the hub's parts record, so the extension has to be registered
    // before the hub starts.
    extensions_ = {installParts};
    bin_ = dir_.file("bin");
    std::filesystem::create_directories(bin_);
    // 300 * 1024 + 11 = 307,211 bytes, the size a signed order and a download's Content-Length
    // must show.
    binary_ = std::string(300 * 1024, 'b') + "node binary";
    writeFile(bin_ + "/quorvane-server-linux-amd64", binary_);
    // The manifest's hash has to match the file on disk, or binary() answers with a conflict. A
    // test that changes the file and still wants it served must write the manifest again.
    Manifest("0.2.1", sha256Hex(binary_));
    cfg_.Cluster.NodeBinariesDir = bin_;
    // Measured on the fake clock, so no test really waits; it also appears as "5m0s" in the
    // failure text.
    timing_.UpgradeWait = 5min;
  }
  // Replaces the whole manifest. Doubled braces are fmt's escape for literal ones. Only the amd64
  // file is listed, so a request for arm64 finds no entry.
  void Manifest(const std::string& version, const std::string& sha) {
    writeFile(
        bin_ + "/manifest.json",
        fmt::format(
            R"({{"version":"{}","commit":"abc","files":{{"quorvane-server-linux-amd64":"{}"}}}})",
            version, sha));
  }
  // Overrides the build's own version and architecture, so the rollout's target is 0.2.1 on amd64
  // whatever machine runs the tests. u_ is null before this call.
  void Start() {
    StartHub(&clock_);
    u_ = partsOf(*hub_)->upgrades;
    u_->ownVersion = "0.2.1";
    u_->ownArch = "amd64";
  }
  // An edge row with a key of its own.
  std::string Node(const std::string& name) {
    // The row gets the public half and keys_ the private half, with which the test node later
    // connects and signs its downloads.
    auto k = cp::GenerateKey();
    EXPECT_TRUE(k.ok());
    store::Server s;
    s.Name = name;
    s.Region = "eu";
    s.Role = "edge";
    s.Host = name + ".example.net";
    s.PublicKey = cp::FormatPublicKey(cp::PublicOf(*k));
    Error e = st_->CreateServer(ctx_, s);
    // An Error is true when something failed. EXPECT is used here because gtest's ASSERT macros
    // need a function returning void.
    EXPECT_FALSE(e) << e;
    // The ID is not set above; CreateServer fills it in, so the key can be filed only after the
    // call.
    keys_[s.ID] = *k;
    return s.ID;
  }
  // Call Node first: keys_[id] on an unknown ID would insert an empty key. Despite the name, tests
  // also pass equal and newer versions to get nodes the rollout must skip.
  testnode::Options Older(const std::string& id, const std::string& version = "0.2.0",
                          std::vector<std::string> caps = {"upgrade"}) {
    auto o = NodeOptions(id);
    o.key = keys_[id];
    o.capabilities = std::move(caps);
    // RawJSON holds JSON text, so a string value must bring its own quotes.
    o.hello.push_back({"version", json::RawJSON{"\"" + version + "\""}});
    return o;
  }
  // Connected and counted as synced (no "sync_done": the hub marks it).
  std::unique_ptr<RunningNode> Up(testnode::Options o) {
    // Copied before o is moved into Connect, because the loop below still needs the ID.
    std::string id = o.node_id;
    auto n = Connect(std::move(o));
    EXPECT_FALSE(n->connectErr) << n->connectErr;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto c = hub_->connected(id);
      if (c && c->synced.load()) break;
      std::this_thread::sleep_for(10ms);
    }
    // The caller's pointer keeps the node connected; the tests reset it to play a node that goes
    // away for its restart.
    return n;
  }
  // A request of staff, run on the blocking pool as the service layer does.
  Error Upgrade(const std::string& id) {
    auto h = hub_;
    // Captures copies, so the job uses nothing from this stack frame while it runs on a pool
    // thread.
    auto job = [h, id] { return h->UpgradeServer(Context(), id); };
    return RunCo(Blocking(std::move(job)));
  }
  // Runs one rollout step to its end, so a test can read running() right after it without polling.
  // Cancelling afterwards releases the 30-second deadline.
  void Tick() {
    Context c;
    CancelFunc cancel;
    std::tie(c, cancel) = WithTimeout(Context(), 30s);
    RunCo(u_->tick(c));
    cancel();
  }
  // A failed read is reported and gives an empty row, so callers can compare fields without
  // checking first. After a run has ended, tests call Flush before reading, as the row may be
  // written in the background.
  store::Server Stored(const std::string& id) {
    auto s = st_->GetServer(ctx_, id);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : store::Server{};
  }
  // Names come out grouped by the order of the argument, not by when the orders were sent. A
  // reconnected node has a fresh event list, so orders received on its earlier connection no
  // longer count.
  std::vector<std::string> Ordered(std::vector<RunningNode*> nodes) {
    std::vector<std::string> out;
    for (auto* n : nodes)
      for (const auto& e : n->events.All())
        if (e.Event == "message" && e.Type == "upgrade") out.push_back(n->node->ack().Name);
    return out;
  }
  // Waits until the connection's hook ran and the node has no run.
  void WaitNoRun(const std::string& id) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (u_->running(id) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(u_->running(id));
  }

  // Starts at Unix time 1,800,000,000 and moves only through Advance, which lets tests compare
  // deadlines exactly.
  FakeClock clock_{Time::FromUnix(1'800'000'000)};
  std::string bin_;
  std::string binary_;
  std::shared_ptr<upgradeState> u_;
  std::map<std::string, cp::PrivateKey> keys_;
};

TEST_F(UpgradeTest, RolloutGoesByNameOneAtATimeAndItsOrderIsSigned) {
  // Created and connected with beta first, so the expected order, Alpha then beta, cannot come
  // from either of those sequences.
  std::string beta = Node("beta"), alpha = Node("Alpha"), gamma = Node("gamma");
  Start();
  auto nb = Up(Older(beta)), na = Up(Older(alpha)), ng = Up(Older(gamma));
  ASSERT_EQ(u_->candidates().size(), 3u);
  EXPECT_EQ(u_->candidates()[0]->ID(), alpha);
  EXPECT_EQ(u_->candidates()[1]->ID(), beta);

  Tick();
  auto msg = na->events.Wait("message", 10s, "upgrade");
  ASSERT_TRUE(msg);
  cp::UpgradeOrder o;
  ASSERT_FALSE(json::Unmarshal(msg->Body.bytes, o));
  EXPECT_EQ(o.Path, "/_quorvane/node/binary?arch=amd64&version=0.2.1");
  EXPECT_EQ(o.Size, static_cast<int64_t>(binary_.size()));
  // Checked with the control key's public half and against this node's ID, so an order meant for
  // another node would not pass.
  auto st = cp::VerifyUpgrade(cp::PublicOf(hub_->keys().control), o.Statement, alpha, clock_.Now());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->Version, "0.2.1");
  EXPECT_EQ(st->Arch, "amd64");
  EXPECT_EQ(st->SHA256, sha256Hex(binary_));
  // The rollout orders only older nodes and never needs a downgrade; a staff request to a newer
  // node sets this flag.
  EXPECT_FALSE(st->AllowDowngrade);
  // The order is valid for 24 hours: 1,800,000,000 + 86,400 = 1,800,086,400.
  EXPECT_EQ(st->NotAfter, clock_.Now().Unix() + 24 * 3600);
  // The target is stored with the order, which is what lets load() restore the run after a restart
  // of the control server.
  EXPECT_EQ(Stored(alpha).TargetVersion, "0.2.1");
  ASSERT_TRUE(u_->running(alpha));
  EXPECT_TRUE(u_->running(alpha)->autoRun);

  // One run at a time: the next tick waits.
  Tick();
  EXPECT_EQ(Ordered({na.get(), nb.get(), ng.get()}), std::vector<std::string>{"Alpha"});

  // "staged" marks the run; "applied" on the old connection does not end it.
  ASSERT_FALSE(na->node->conn()->Send("upgrade_status", cp::UpgradeStatus{"0.2.1", "staged", ""}));
  ASSERT_FALSE(na->node->conn()->Send("upgrade_status", cp::UpgradeStatus{"0.2.1", "applied", ""}));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!(u_->running(alpha) && u_->running(alpha)->staged) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  // Asserted again because the wait above can also end by its deadline, and the next line
  // dereferences the optional.
  ASSERT_TRUE(u_->running(alpha));
  EXPECT_TRUE(u_->running(alpha)->staged);

  // The node comes back with the version: success, and the next one goes.
  na.reset();
  // The hello now carries 0.2.1, the run's version, and that ends the run as a success.
  auto na2 = Up(Older(alpha, "0.2.1"));
  WaitNoRun(alpha);
  Flush();
  EXPECT_EQ(Stored(alpha).TargetVersion, "");
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: node upgraded"));
  Tick();
  ASSERT_TRUE(nb->events.Wait("message", 10s, "upgrade"));
  // Alpha already runs the target and is no longer a candidate, so beta is next while gamma still
  // waits.
  EXPECT_EQ(Ordered({na2.get(), nb.get(), ng.get()}), std::vector<std::string>{"beta"});
}

TEST_F(UpgradeTest, ANodeThatDoesNotComeBackFailsAndTheRolloutWaitsForASuccess) {
  std::string alpha = Node("Alpha"), beta = Node("beta");
  Start();
  auto na = Up(Older(alpha)), nb = Up(Older(beta));
  Tick();
  ASSERT_TRUE(na->events.Wait("message", 10s, "upgrade"));

  // One second short of the limit the run survives. The next second brings its age to exactly 5
  // minutes, which already counts as overdue.
  clock_.Advance(5min - 1s);
  Tick();
  EXPECT_TRUE(u_->running(alpha));
  clock_.Advance(1s);
  Tick();
  EXPECT_FALSE(u_->running(alpha));
  EXPECT_TRUE(u_->rolloutStopped());
  Flush();
  EXPECT_EQ(Stored(alpha).UpgradeError,
            "The node did not come back with version 0.2.1 within 5m0s.");
  EXPECT_EQ(Stored(alpha).TargetVersion, "");
  EXPECT_THAT(logs_->Contents(),
              HasSubstr("cluster: node upgrade failed; the automatic rollout stops"));

  // Stopped: no tick orders anything, however often.
  Tick();
  Tick();
  // Waits a real second, so that a wrongly sent order would have time to arrive.
  EXPECT_FALSE(nb->events.Wait("message", 1s, "upgrade"));
  EXPECT_FALSE(u_->running(beta));

  // A request of staff still works, and its success resumes the rollout.
  Error e = Upgrade(beta);
  ASSERT_FALSE(e) << e;
  ASSERT_TRUE(nb->events.Wait("message", 10s, "upgrade"));
  EXPECT_FALSE(u_->running(beta)->autoRun);
  nb.reset();
  auto nb2 = Up(Older(beta, "0.2.1"));
  WaitNoRun(beta);
  EXPECT_FALSE(u_->rolloutStopped());
  Tick();
  // Alpha still runs 0.2.0, so after beta's success it is a candidate again; its earlier failure
  // does not exclude it.
  EXPECT_TRUE(u_->running(alpha));
}

TEST_F(UpgradeTest, AFailedStatusOrHelloEndsTheRunAndOtherVersionsChangeNothing) {
  std::string alpha = Node("Alpha");
  Start();
  auto na = Up(Older(alpha));
  Tick();
  ASSERT_TRUE(na->events.Wait("message", 10s, "upgrade"));
  // A status of another version is ignored.
  ASSERT_FALSE(na->node->conn()->Send("upgrade_status", cp::UpgradeStatus{"0.3.0", "failed", "x"}));
  ASSERT_FALSE(na->node->conn()->Send(
      "upgrade_status", cp::UpgradeStatus{"0.2.1", "failed", "download failed: HTTP 429"}));
  WaitNoRun(alpha);
  Flush();
  // Had the status for 0.3.0 counted, the stored text would be "x".
  EXPECT_EQ(Stored(alpha).UpgradeError, "download failed: HTTP 429");

  // A run loaded from the store ends by the hello's rolled-back report.
  ASSERT_FALSE(st_->SetServerUpgrade(ctx_, alpha, "0.2.1", ""));
  auto rows = st_->ListServers(ctx_);
  ASSERT_TRUE(rows.ok());
  u_->load(*rows);
  ASSERT_TRUE(u_->running(alpha));
  EXPECT_EQ(u_->running(alpha)->version, "0.2.1");
  na.reset();
  auto o = Older(alpha);
  // The hello's own version is still 0.2.0, so it is no success. The report names the run's
  // version and gives no error text, hence the fixed sentence below.
  o.hello.push_back({"upgrade", json::RawJSON{R"({"version":"0.2.1","state":"rolled_back"})"}});
  auto na2 = Up(o);
  WaitNoRun(alpha);
  Flush();
  EXPECT_EQ(Stored(alpha).UpgradeError,
            "The new version did not become healthy; the node rolled back.");
}

TEST_F(UpgradeTest, StaffRequestsAndTheirRefusals) {
  std::string alpha = Node("Alpha"), off = Node("offline"), nocap = Node("nocap"),
              same = Node("same"), newer = Node("newer"), arm = Node("riscy");
  // With the rollout off, the runs in this test come from staff requests alone, and the hub's
  // periodic step cannot order an upgrade in between.
  cfg_.Cluster.NodeAutoUpgrade = false;
  Start();
  auto na = Up(Older(alpha));
  auto nc = Up(Older(nocap, "0.2.0", {}));
  auto ns = Up(Older(same, "0.2.1"));
  auto nn = Up(Older(newer, "0.3.0"));
  auto o = Older(arm);
  o.hello.push_back({"arch", json::RawJSON{"\"riscv64\""}});
  auto nr = Up(o);
  auto upgrade = [&](const std::string& id) { return Upgrade(id); };
  // Starts the run that the table's third row then collides with. It stays open to the end, so the
  // later order to the newer node also shows that staff requests are limited per node, not to one
  // run overall.
  ASSERT_FALSE(upgrade(alpha));
  struct tc {
    std::string id, code, msg;
  };
  // The offline node has a row but never connects. The second ID is well formed but belongs to no
  // row.
  for (const auto& c : std::vector<tc>{
           {"srv_main", "not_allowed", "The control server is updated by its own deployment."},
           {"srv_aaaaaaaaaaaaaaaaaaaa", "not_found", "Server not found."},
           {alpha, "conflict", "An upgrade of Alpha to 0.2.1 is already running."},
           {off, "conflict", "offline is offline; it can be upgraded when it is online."},
           {nocap, "conflict", "nocap cannot be upgraded over its channel; reinstall it."},
           {same, "conflict", "same already runs 0.2.1."},
           {arm, "conflict",
            "riscy runs on riscv64; channel upgrades exist for linux/amd64 and linux/arm64 only."},
       }) {
    Error e = upgrade(c.id);
    EXPECT_EQ(codeOf(e), c.code) << c.id;
    EXPECT_EQ(e.Message(), c.msg) << c.id;
  }
  // A newer node is downgraded on request, never by the rollout.
  ASSERT_FALSE(upgrade(newer));
  auto msg = nn->events.Wait("message", 10s, "upgrade");
  ASSERT_TRUE(msg);
  cp::UpgradeOrder order;
  ASSERT_FALSE(json::Unmarshal(msg->Body.bytes, order));
  auto st =
      cp::VerifyUpgrade(cp::PublicOf(hub_->keys().control), order.Statement, newer, clock_.Now());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->AllowDowngrade);
}

TEST_F(UpgradeTest, TheBinaryComesFromTheManifestOrTheOwnExecutable) {
  Start();
  auto got = u_->binary("0.2.1", "amd64");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->sha256, sha256Hex(binary_));
  EXPECT_EQ(got->path, bin_ + "/quorvane-server-linux-amd64");

  // The own executable stands in when the manifest names another version.
  std::string self = dir_.file("self-exe");
  writeFile(self, "own build");
  // hashFile refuses links, so this passes only because binary() resolves selfExe before hashing
  // it.
  std::string link = dir_.file("self-link");
  ASSERT_EQ(::symlink(self.c_str(), link.c_str()), 0);
  u_->selfExe = link;
  Manifest("0.2.0", sha256Hex(binary_));
  got = u_->binary("0.2.1", "amd64");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->sha256, sha256Hex("own build"));

  struct tc {
    std::string manifestVersion, sha, version, arch, msg;
  };
  // In the first row the own executable would fit, yet a listed file with the wrong hash is an
  // error and not a reason to fall back. In the second the manifest lists no arm64 file and the
  // own build is amd64, so nothing is left to serve.
  for (const auto& c : std::vector<tc>{
           {"0.2.1", std::string(64, 'a'), "0.2.1", "amd64",
            "quorvane-server-linux-amd64 in " + bin_ +
                " does not match the sha256 in manifest.json."},
           {"0.2.1", sha256Hex(binary_), "0.2.1", "arm64",
            "No quorvane-server 0.2.1 binary for linux/arm64 in " + bin_ + "."},
       }) {
    Manifest(c.manifestVersion, c.sha);
    auto r = u_->binary(c.version, c.arch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(codeOf(r.error()), "conflict");
    EXPECT_EQ(r.error().Message(), c.msg);
  }
  // A listed file that is missing falls back to the own executable.
  Manifest("0.2.1", sha256Hex(binary_));
  std::filesystem::remove(bin_ + "/quorvane-server-linux-amd64");
  got = u_->binary("0.2.1", "amd64");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->sha256, sha256Hex("own build"));
}

TEST_F(UpgradeTest, HashesAreCachedBySizeAndModificationTimeAndLinksAreRefused) {
  Start();
  int reads = 0;
  // The hook runs just before the bytes are read and is skipped on a cache hit, so it counts real
  // hashes.
  u_->hashHook = [&reads](const std::string&) { ++reads; };
  std::string path = bin_ + "/quorvane-server-linux-amd64";
  auto a = u_->hashFile(path);
  auto b = u_->hashFile(path);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(a->size, static_cast<int64_t>(binary_.size()));
  // One byte more changes the size, so the entry is dropped even if the file system gives both
  // writes the same modification time.
  writeFile(path, binary_ + "!");
  auto c = u_->hashFile(path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(c->sha256, sha256Hex(binary_ + "!"));

  std::string link = bin_ + "/link";
  // The link points to a good file. lstat looks at the link itself, so it is refused, as is the
  // directory below.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto l = u_->hashFile(link);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(Is(l.error(), errNotRegularFile));
  auto d = u_->hashFile(bin_);
  EXPECT_TRUE(!d.ok() && Is(d.error(), errNotRegularFile));
}

class DownloadTest : public UpgradeTest {
 protected:
  // A signed GET (or HEAD) of the order's path by the node, served in
  // process.
  struct answer {
    int status = 0;
    std::string body;
    http::Headers header;
  };
  // Calls the endpoint without a socket. The target is split at "?" into path and query, while the
  // signature covers the unsplit target, the node's ID and the time.
  answer Get(const std::string& id, std::string target = binaryPath("amd64", "0.2.1"),
             std::string method = "GET") {
    http::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    r.remote_addr = fmt::format("10.0.{}.1:4000", ++source_);  // one source per request
    r.header.Set("X-Quorvane-Node", id);
    auto it = keys_.find(id);
    // An ID without a key here signs with the fixture's key_, so the refusal of an unknown node is
    // not caused by a missing signature header.
    auto sig = cp::SignDownload(it == keys_.end() ? key_ : it->second, id, target, clock_.Now());
    EXPECT_TRUE(sig.ok());
    r.header.Set("X-Quorvane-Node-Sig", *sig);
    recordingWriter w;
    RunCo(u_->serveBinary(Context(), r, w));
    return {w.StatusCode(), w.body(), w.Header()};
  }
  int source_ = 0;
};

TEST_F(DownloadTest, ServesTheHashedFileAndRefusesAFileReplacedWhileHashed) {
  std::string id = Node("Alpha");
  Start();
  auto a = Get(id);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == binary_) << a.body.substr(0, 200);
  EXPECT_EQ(a.header.Get("X-Quorvane-SHA256"), sha256Hex(binary_));
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(binary_.size()));
  // The slot is given back once the answer has been written.
  EXPECT_EQ(u_->activeDownloads(), 0);

  // The file changes between the metadata read and the bytes: the entry
  // holds the old metadata, the open file has other, so the answer is 503.
  std::string path = bin_ + "/quorvane-server-linux-amd64";
  std::string next = std::string(binary_.size() + 7, 'n');
  // Without this change of size the cached hash would be used and the hook below would never run.
  writeFile(path, binary_ + "x");  // no longer the cached metadata
  // The hook swaps the file before its bytes are read, so the hash will be that of next and match
  // this manifest. That leaves the metadata comparison as the check that has to catch the swap.
  Manifest("0.2.1", sha256Hex(next));
  bool replaced = false;
  u_->hashHook = [&](const std::string&) {
    if (replaced) return;
    // Swaps the file once only; the hook runs again when the third request hashes the new file,
    // and then must leave it alone.
    replaced = true;
    writeFile(path + ".new", next);
    // Written within the same clock tick as the file it replaces; an older
    // time stands for the copy's own.
    std::filesystem::last_write_time(path + ".new", std::filesystem::last_write_time(path) - 1h);
    // The rename puts a complete file in place in one step, so the hash reads all of next and
    // never a half-written copy.
    std::filesystem::rename(path + ".new", path);
  };
  auto b = Get(id);
  EXPECT_EQ(b.status, 503);
  EXPECT_THAT(b.body, HasSubstr("The node binary is being replaced; retry shortly."));
  // The next request hashes the new file and serves it.
  auto c = Get(id);
  EXPECT_EQ(c.status, 200);
  EXPECT_TRUE(c.body == next) << c.body.substr(0, 200);
}

TEST_F(DownloadTest, RefusalsInTheirOrder) {
  std::string id = Node("Alpha");
  Start();
  struct tc {
    std::string name, method, target, node;
    int status;
    std::string code;
  };
  std::string good = binaryPath("amd64", "0.2.1");
  // Each row changes one thing in a request that would otherwise be served, which ties the status
  // to that change.
  for (const auto& c : std::vector<tc>{
           {"post", "POST", good, id, 405, "method_not_allowed"},
           {"unknown node", "GET", good, "srv_bbbbbbbbbbbbbbbbbbbb", 401, "unauthorized"},
           {"bad id", "GET", good, "srv_main", 401, "unauthorized"},
           {"other version", "GET", binaryPath("amd64", "0.0.1"), id, 404, "not_found"},
           {"other arch", "GET", binaryPath("riscv64", "0.2.1"), id, 404, "not_found"},
           {"no arm64 file", "GET", binaryPath("arm64", "0.2.1"), id, 404, "not_found"},
       }) {
    auto a = Get(c.node, c.target, c.method);
    EXPECT_EQ(a.status, c.status) << c.name;
    // The added quotes match the code as a whole JSON string, not as part of the message.
    EXPECT_THAT(a.body, HasSubstr("\"" + c.code + "\"")) << c.name;
  }
  auto v = Get(id, binaryPath("amd64", "0.0.1"));
  EXPECT_THAT(v.body, HasSubstr("This control server serves quorvane-server 0.2.1 for linux/amd64 "
                                "and linux/arm64 only."));
  auto arm = Get(id, binaryPath("arm64", "0.2.1"));
  EXPECT_THAT(arm.body, HasSubstr("No node binary for linux/arm64 on this control server."));
  auto head = Get(id, good, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("X-Quorvane-SHA256"), sha256Hex(binary_));

  // Slots: four at once, one per node.
  EXPECT_TRUE(u_->beginDownload(id));
  auto busy = Get(id);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header.Get("Retry-After"), "10");
  // With the node's own slot these make four, so a fifth is refused until "srv_a" gives its slot
  // back.
  for (const char* other : {"srv_a", "srv_b", "srv_c"}) EXPECT_TRUE(u_->beginDownload(other));
  EXPECT_FALSE(u_->beginDownload("srv_d"));
  u_->endDownload("srv_a");
  EXPECT_TRUE(u_->beginDownload("srv_d"));
  // Ending a download that was never begun leaves the count at four; lowering it would let in more
  // than the limit.
  u_->endDownload("srv_unknown");
  EXPECT_EQ(u_->activeDownloads(), 4);
}

}  // namespace
}  // namespace qv::cluster
