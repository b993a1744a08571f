// The hub extension: background tasks and their bounded stop, the error of
// cluster operations as the service layer reads it, the handlers and
// capabilities it installs.
#include "internal/server/cluster/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/cluster/hub_fixture_test.h"
#include "internal/server/cluster/reconcile.h"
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
    RegisterParts();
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
  RunCo(p.stop(c));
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
  RunCo(p.stop(Context()));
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
  // Without the capability that a hub test's extension adds when both run
  // in one process.
  std::vector<std::string> caps = *n->node->ack().Capabilities;
  std::erase(caps, "test_report");
  EXPECT_THAT(caps, ::testing::ElementsAre("snapshot", "snapshot_done", "usage_report",
                                           "usage_skip", "cert_get", "domains_applied",
                                           "upgrade_status"));
}

}  // namespace
}  // namespace qv::cluster
