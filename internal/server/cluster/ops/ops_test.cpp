// The hub extension: background tasks and their bounded stop, the error of
// cluster operations as the service layer reads it, the handlers and
// capabilities it installs.
#include "internal/server/cluster/ops/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/cluster/directory/reconcile.h"
#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/publish/antientropy.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/cluster/runtimes/runtimes.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/errors.h"
#include "internal/server/store/store.h"

namespace qv::cluster {
namespace {

using namespace hubtest;
using ::testing::HasSubstr;

TEST(OpErrorTest, TheServiceLayerReadsItsCodeAndSentenceThroughWrapping) {
  Error cause = Error::New("store: busy");
  Error e = newOpError("conflict", "The tunnel domain is moving; try again later.", cause);
  Error wrapped = Wrap(e, "service: move domain");
  const service::CodedError* coded = service::AsCodedError(wrapped);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->ServiceCode(), "conflict");
  EXPECT_EQ(coded->ErrorText(), "The tunnel domain is moving; try again later.");
  EXPECT_TRUE(Is(wrapped, cause));
  EXPECT_EQ(e.Message(), "The tunnel domain is moving; try again later.");
  EXPECT_EQ(service::StatusForCode(coded->ServiceCode()), 409);
}

class PartsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    extensions_ = {installParts};
  }
  hubParts& parts() { return *partsOf(*hub_); }
};

TEST_F(PartsTest, BackgroundTasksStopBoundedAndNoneStartAfterTheStop) {
  StartHub();
  auto& p = parts();
  // A task that never ends on its own (it waits for the hub's context).
  std::atomic<bool> ran{false};
  Context hub_ctx = hub_->context();
  ASSERT_TRUE(p.goBackground([&ran, hub_ctx]() -> asio::awaitable<void> {
    ran = true;
    (void)co_await Sleep(hub_ctx, 1h);
  }));
  // The stop waits no longer than its close's deadline (here 300 ms).
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  RunCo(stop(p, c));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ran.load());
  EXPECT_THAT(logs_->Contents(), HasSubstr("cluster: background tasks did not stop in time"));
  std::atomic<bool> late{false};
  EXPECT_FALSE(p.goBackground([&late]() -> asio::awaitable<void> {
    late = true;
    co_return;
  }));
  EXPECT_FALSE(late.load());
}

TEST_F(PartsTest, NoBackgroundTaskOnceTheHubsContextEndedAndAnEmptyStopIsImmediate) {
  StartHub();
  auto& p = parts();
  auto start = std::chrono::steady_clock::now();
  RunCo(stop(p, Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(logs_->Contents(), ::testing::Not(HasSubstr("did not stop in time")));
  // A record whose context has ended refuses before any stop.
  auto other = std::make_shared<hubParts>();
  other->h = hub_;
  CancelFunc end;
  std::tie(other->ctx, end) = WithCancel(Context());
  end();
  bool ran = false;
  EXPECT_FALSE(other->goBackground([&ran]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  }));
  EXPECT_FALSE(ran);
}

TEST_F(PartsTest, TheHubAnnouncesTheSnapshotCapabilitiesAndHandlesSnapshots) {
  std::string id = Edge();
  StartHub();
  EXPECT_TRUE(hub_->hookPoints().requests.contains("snapshot_done"));
  EXPECT_TRUE(hub_->hookPoints().messages.contains("snapshot"));
  EXPECT_TRUE(hub_->hookPoints().requests.contains("cert_get"));
  EXPECT_TRUE(hub_->hookPoints().messages.contains("domains_applied"));
  auto n = Connect(NodeOptions(id));
  ASSERT_FALSE(n->connectErr) << n->connectErr;
  ASSERT_TRUE(n->node->ack().Capabilities);
  // Exactly these: no other test's extension reaches this hub.
  EXPECT_THAT(*n->node->ack().Capabilities, ::testing::ElementsAre("snapshot", "snapshot_done", "usage_report",
                                           "usage_skip", "cert_get", "domains_applied",
                                           "upgrade_status"));
}

// Probes put around the entries of the connected and disconnected lists
// (before the first and after each) write down which part each entry
// changed: the reconciler's link, the node runtimes' armed offline notice,
// the publisher and the anti-entropy state of the connection. So the order
// in which the parts hear of a node connecting and leaving is the order of
// the changes, whatever the lists hold.
class hookOrder {
 public:
  explicit hookOrder(hubParts& p) : p_(p) {}

  void install(hooks& hk) {
    wrap(hk.connected, "connected");
    wrap(hk.disconnected, "disconnected");
  }

  // One line per event, oldest first: "connected: reconciler, ...".
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  struct seen {
    bool recon = false;
    bool offlineArmed = false;
    bool publisher = false;
    bool anti = false;
  };

  template <class F>
  void wrap(std::vector<F>& list, const std::string& event) {
    size_t n = list.size();
    std::vector<F> out;
    for (size_t i = 0; i <= n; i++) {
      out.push_back([this, event, i, n](const nodeConnPtr& c, auto&&...) { probe(event, i, n, c); });
      if (i < n) out.push_back(list[i]);
    }
    list = std::move(out);
  }

  seen look(const nodeConnPtr& c) {
    seen s;
    s.recon = p_.recon->link(*c) != nullptr;
    s.offlineArmed = p_.nodes->offlineArmed(c->ID());
    s.publisher = p_.pubs->get(c) != nullptr;
    s.anti = p_.anti->tracks(c);
    return s;
  }

  void probe(const std::string& event, size_t i, size_t n, const nodeConnPtr& c) {
    seen now = look(c);
    std::lock_guard lk(mu_);
    if (i == 0) {
      line_ = event + ":";
    } else {
      std::string changed;
      auto note = [&changed](bool was, bool is, const char* name) {
        if (was == is) return;
        changed += changed.empty() ? name : std::string("+") + name;
      };
      note(last_.recon, now.recon, "reconciler");
      note(last_.offlineArmed, now.offlineArmed, "node runtimes");
      note(last_.publisher, now.publisher, "publishers");
      note(last_.anti, now.anti, "anti-entropy");
      line_ += (i == 1 ? " " : ", ") + (changed.empty() ? std::string("(nothing)") : changed);
    }
    last_ = now;
    if (i == n) done_.push_back(line_);
  }

  hubParts& p_;
  std::mutex mu_;
  seen last_;
  std::string line_;
  std::vector<std::string> done_;
};

// The order in which the parts hear of a node's connection and of its end
// is behaviour: the reconciler records events before the publisher can
// start the initial sync, the publisher stops first when the node leaves,
// the anti-entropy checks come last on both.
TEST_F(PartsTest, PartsHearOfANodeConnectingAndLeavingInTheirOrder) {
  std::string id = Edge();
  StartHub();
  hookOrder order(parts());
  order.install(hub_->hookPoints());
  auto wait_events = [&order](size_t count) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (order.events().size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    return order.events().size() >= count;
  };
  testnode::Options o = NodeOptions(id);
  o.capabilities = {"sync_done"};
  for (int round = 0; round < 2; round++) {
    auto n = Connect(o);
    ASSERT_FALSE(n->connectErr) << n->connectErr;
    ASSERT_TRUE(wait_events(2 * round + 1));
    n.reset();  // the node closes its channel
    ASSERT_TRUE(wait_events(2 * round + 2));
  }
  // The first connection finds no offline notice armed (the node was never
  // seen); the second finds the one its predecessor's end armed.
  EXPECT_THAT(
      order.events(),
      ::testing::ElementsAre(
          "connected: reconciler, (nothing), publishers, anti-entropy",
          "disconnected: publishers, reconciler, node runtimes, anti-entropy",
          "connected: reconciler, node runtimes, publishers, anti-entropy",
          "disconnected: publishers, reconciler, node runtimes, anti-entropy"));
}

}  // namespace
}  // namespace qv::cluster
