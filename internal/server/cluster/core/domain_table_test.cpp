/*
 * Tests the domain table against a scripted List callback, a fake clock and a real DynamicDomains,
 * then once against a real store. Most cases set rows, load them synchronously and inspect what
 * was published. The freshness and background cases run the coroutine paths on a runtime loop. The
 * flags and counters behind the callback let a test make reads fail and tell whether a read took
 * place.
 */
#include "internal/server/cluster/core/domain_table.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testutil.h"

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

// The defaults describe an enabled, non-default API row. ServingServerID stays unset unless a test
// fills it in.
store::TunnelDomain row(const char* id, const char* domain, const char* server,
                        const char* origin = "api", bool is_default = false, bool enabled = true) {
  store::TunnelDomain d;
  d.ID = id;
  d.Domain = domain;
  d.ServerID = server;
  d.Origin = origin;
  d.IsDefault = is_default;
  d.Enabled = enabled;
  return d;
}

class DomainTableTest : public ::testing::Test {
 protected:
  DomainTableTest() {
    cfg_ = config::DefaultConfig();
    // The mixed case is deliberate input: the first test expects the published name in lower case.
    cfg_.BaseDomain = "Tunnels.Example.NET";
    cfg_.DashboardHost = "dash.example.net";
    cfg_.TCPHost = "tcp.example.net";
    cfg_.ApplyDefaults();
    domainTableDeps d;
    d.Cfg = &cfg_;
    d.List = [this](const Context&) -> Result<domainRows> {
      // reload runs this callback on the blocking pool, away from the test's thread, so the
      // scripted state needs the lock.
      std::lock_guard<std::mutex> g(mu_);
      // Counted before the failure check, so failed reads show up in lists_ too.
      ++lists_;
      if (fail_) return Error::New("database gone");
      return rows_;
    };
    d.Local = local_;
    d.Forwards = [this] {
      std::lock_guard<std::mutex> g(mu_);
      return forwards_;
    };
    d.Now = &clock_;
    table_ = std::make_shared<domainTable>(std::move(d));
  }
  std::vector<types::TunnelDomain> published() { return local_->Domains()->List(); }
  void setRows(domainRows r) {
    std::lock_guard<std::mutex> g(mu_);
    rows_ = std::move(r);
  }
  void fail(bool f) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = f;
  }

  config::Config cfg_;
  FakeClock clock_;
  std::shared_ptr<types::DynamicDomains> local_ = std::make_shared<types::DynamicDomains>();
  std::mutex mu_;
  domainRows rows_;
  bool fail_ = false;
  int lists_ = 0;
  std::map<std::string, std::string> forwards_;
  std::shared_ptr<domainTable> table_;
  // Declared last and therefore destroyed first, while the table, clock and scripted state that
  // its work uses still exist.
  Runtime rt_{1};
};

TEST_F(DomainTableTest, NoRowsPublishTheConfiguredDomain) {
  ASSERT_FALSE(table_->loadNow(Context()));
  auto list = published();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "tunnels.example.net");
  EXPECT_TRUE(list[0].Default);
}

TEST_F(DomainTableTest, RowsOfOtherServersPublishAnEmptySet) {
  // The first row is enabled but belongs to another server, the second belongs to srv_main but is
  // disabled. Each misses one of the two conditions, and the table must still keep both rows.
  setRows({row("tdom_1", "a.example.org", "srv_node"), row("tdom_2", "b.example.org", "srv_main", "api", false, false)});
  ASSERT_FALSE(table_->loadNow(Context()));
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(table_->snapshot()->size(), 2u);
}

TEST_F(DomainTableTest, TheConfigDomainIsDefaultOnlyWhenNoOtherIs) {
  auto moving = row("tdom_m", "m.example.org", "srv_node");
  // The row's owner is srv_node, but srv_main serves it for now. It must be published, which shows
  // that the serving server decides and not ServerID.
  moving.ServingServerID = "srv_main";
  setRows({row("tdom_c", "tunnels.example.net", "srv_main", "config"),
           row("tdom_a", "a.example.org", "srv_main"), moving});
  ASSERT_FALSE(table_->loadNow(Context()));
  auto list = published();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "tdom_c");
  EXPECT_TRUE(list[0].Default);
  EXPECT_EQ(list[0].TCPHost, "tcp.example.net");
  EXPECT_EQ(list[0].AgentHost, "dash.example.net");
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_FALSE(list[i].Default) << list[i].ID;
    // These rows leave typesDomain without a TCP host, so this checks the "tcp." name filled in
    // when the set is built.
    EXPECT_EQ(list[i].TCPHost, "tcp." + list[i].Name);
    EXPECT_EQ(list[i].AgentHost, "dash.example.net");
  }
  // A default of the control server's own wins over the config domain.
  setRows({row("tdom_c", "tunnels.example.net", "srv_main", "config"),
           row("tdom_a", "a.example.org", "srv_main", "api", true)});
  ASSERT_FALSE(table_->loadNow(Context()));
  auto d = local_->Domains()->Default();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ID, "tdom_a");
  // Without a config row nothing becomes default.
  setRows({row("tdom_a", "a.example.org", "srv_main")});
  ASSERT_FALSE(table_->loadNow(Context()));
  ASSERT_EQ(published().size(), 1u);
  EXPECT_FALSE(published()[0].Default);
}

TEST_F(DomainTableTest, ForwardsGoWithTheSet) {
  setRows({row("tdom_a", "a.example.org", "srv_main")});
  // The forward is keyed by the tunnel domain, while the lookup below uses a host under it.
  forwards_["a.example.org"] = "10.0.0.5:443";
  ASSERT_FALSE(table_->loadNow(Context()));
  EXPECT_EQ(local_->Domains()->ForwardFor("x.a.example.org"), "10.0.0.5:443");
}

TEST_F(DomainTableTest, FreshReloadsWhenOldAndHidesAFailureBehindOldRows) {
  // Failing before the first success is the one case in which fresh has no older rows to fall back
  // on and must return the error.
  fail(true);
  auto never = SyncWait(rt_.NextLoop(), table_->fresh(Context(), 2s));
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().Message(), "cluster: list tunnel domains: database gone");
  fail(false);
  setRows({row("tdom_a", "a.example.org", "srv_main")});
  auto first = SyncWait(rt_.NextLoop(), table_->fresh(Context(), 2s));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->size(), 1u);
  int lists = lists_;
  clock_.Advance(1s);
  ASSERT_TRUE(SyncWait(rt_.NextLoop(), table_->fresh(Context(), 2s)).ok());
  EXPECT_EQ(lists_, lists);  // fresh enough
  // The rows are now exactly 2 s old, which is no longer less than max_age, so the next call has
  // to read again.
  clock_.Advance(1s);
  fail(true);
  auto old = SyncWait(rt_.NextLoop(), table_->fresh(Context(), 2s));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ((*old)->size(), 1u);
  // One more read proves that the old rows came back after a failed attempt and not because they
  // were taken for fresh.
  EXPECT_EQ(lists_, lists + 1);
  // A failed reload leaves the published set.
  EXPECT_EQ(published().size(), 1u);
}

// Covers the three outcomes of typesTCPHost: the configured host for the config row, a trimmed and
// lower-cased name behind "tcp." for an API row, and nothing for a row without a domain.
TEST_F(DomainTableTest, TheTCPHostOfADomainIsTheConfiguredOneOnlyForTheConfigDomain) {
  struct Case {
    store::TunnelDomain row;
    std::string want;
  } cases[] = {
      {row("td_cfg", "tunnels.example.net", "srv_main", "config"), "tcp.example.net"},
      {row("td_api", " Edge.Example.ORG ", "srv_main"), "tcp.edge.example.org"},
      {row("td_none", "", "srv_main"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(typesTCPHost(cfg_, c.row), c.want) << c.row.ID;
}

TEST_F(DomainTableTest, BackgroundReloadPublishes) {
  setRows({row("tdom_a", "a.example.org", "srv_main")});
  std::promise<void> done;
  table_->reloadAsync(rt_.NextLoop(), Context(), [&] { done.set_value(); });
  // on_done runs after the reload has finished, so once the wait returns the published set can be
  // read without polling.
  done.get_future().wait();
  EXPECT_EQ(published().size(), 1u);
}

// The rows as the store keeps them.
class DomainTableStoreTest : public store::testing::StoreTest {};

TEST_F(DomainTableStoreTest, ReadsTheStoredRows) {
  ASSERT_TRUE(st().EnsureControlServer(ctx_, "main", "dash.example.net").ok());
  store::TunnelDomain d;
  d.Domain = "stored.example.org";
  d.DNSProvider = "manual";
  d.ServerID = "srv_main";
  d.Enabled = true;
  Error e = st().CreateTunnelDomain(ctx_, d);
  ASSERT_FALSE(e) << e;
  config::Config cfg = config::DefaultConfig();
  cfg.BaseDomain = "tunnels.example.net";
  cfg.ApplyDefaults();
  // Forwards and Now are left out, so this also runs the table with no forwards and with the wall
  // clock.
  domainTableDeps deps;
  deps.Cfg = &cfg;
  auto s = store_;
  // Capturing a copy of the store pointer lets the callback run on the blocking pool without
  // touching the fixture.
  deps.List = [s](const Context& c) { return s->ListTunnelDomains(c); };
  deps.Local = std::make_shared<types::DynamicDomains>();
  auto table = std::make_shared<domainTable>(deps);
  Runtime rt(1);
  ASSERT_FALSE(SyncWait(rt.NextLoop(), table->reload(Context())));
  auto list = deps.Local->Domains()->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "stored.example.org");
  EXPECT_EQ(list[0].ID, d.ID);
}

}  // namespace
}  // namespace qv::cluster
