// The server table over a stand-in list of stored servers: decoded keys,
// the order of all, updates of existing rows only, and a failed reload that
// leaves the table as it was.
#include <gtest/gtest.h>

#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/cluster/core/servers.h"

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

TEST(DecodeNodeKey, ThirtyTwoBytesOfUnpaddedBase64URLWithOrWithoutThePrefix) {
  std::string b64(43, 'A');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {b64, true},
      {"ed25519:" + b64, true},
      {"  " + b64 + "\n", true},
      {b64 + "=", false},
      {b64.substr(1), false},
      {std::string(42, 'A') + "B", false},  // stray bits in the last character
      {"", false},
      {"rsa:" + b64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeNodeKey(c.text).has_value(), c.ok) << c.text;
}

TEST(ServerTable, ControlFirstThenByCreationAndID) {
  Runtime rt(1);
  std::vector<store::Server> stored;
  auto add = [&](std::string id, std::string role, int created) {
    store::Server s;
    s.ID = std::move(id);
    s.Role = std::move(role);
    s.CreatedAt = Time(std::chrono::seconds(created));
    stored.push_back(s);
  };
  add("srv_b", "edge", 100);
  add("srv_a", "edge", 100);
  add("srv_main", "control", 500);
  add("srv_old", "edge", 50);
  bool fail = false;
  serverTable t([&](const Context&) -> Result<std::vector<store::Server>> {
    if (fail) return Error::New("disk on fire");
    return stored;
  });
  ASSERT_FALSE(t.loadNow(Context()));
  std::vector<std::string> ids;
  for (const auto& r : t.all()) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"srv_main", "srv_old", "srv_a", "srv_b"}));

  SyncWait(rt.executor(), t.update("srv_a", [](serverRow& r) { r.Name = "renamed"; }));
  SyncWait(rt.executor(), t.update("srv_gone", [](serverRow& r) { r.Name = "never"; }));
  EXPECT_EQ(t.get("srv_a")->Name, "renamed");
  EXPECT_FALSE(t.get("srv_gone"));

  fail = true;
  Error e = SyncWait(rt.executor(), t.reload(Context()));
  EXPECT_EQ(e.Message(), "cluster: list servers: disk on fire");
  EXPECT_EQ(t.get("srv_a")->Name, "renamed");
}

}  // namespace
}  // namespace qv::cluster
