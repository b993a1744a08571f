/*
 * Tests the manager against a store in a temporary directory, a dnsmasq that answers for t.test,
 * and a fake Cloudflare that records calls and can hold them. SetUp creates one Cloudflare-managed
 * domain and a manager; tests that need other dependencies close that manager, change deps_ and
 * build a new one over the same store. Holding a call stops a check at a known point, which the
 * tests of collapsing, closing, the limit of four and deletion during a check rely on. The rest
 * covers address sources, tick intervals, the domain lock, state text and moves.
 */
#include "internal/server/domainops/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "internal/platform/dns/dnsmasq_test.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/domainops/cloudflare_fake_test.h"

namespace qv::domainops {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloudflare;

const std::string kManagerToken = "tok-abcdefghijklmnopqrstuvwxyz";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // An address rule covers the name and the names below it, so *.t.test and dash.t.test get the
    // same answer.
    dns_ = platform::dns::testing::Dnsmasq::Start({"address=/t.test/127.0.0.5"}, &why);
    ASSERT_NE(dns_, nullptr) << why;
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-domainops-mgr-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store_ = *store::Open((dir_ / "qv.db").string());
    box_ = *secretbox::New("k1", std::string(32, 'k'), {});
    ASSERT_TRUE(store_->EnsureControlServer(ctx_, "main", "dash.t.test").ok());
    cf_.addToken(kManagerToken);
    zone_ = cf_.addZone(kManagerToken, "t.test");
    cfg_.Cluster.PublicIPv4 = "127.0.0.5";
    cfg_.DashboardHost = "dash.t.test";

    row_.ID = "tdom_mgr1";
    row_.Domain = "t.test";
    row_.ServerID = "srv_main";
    row_.Origin = "api";
    row_.DNSProvider = "cloudflare";
    row_.Enabled = true;
    row_.CertSource = "acme";
    row_.CertStatus = "pending";
    // The second argument carries the row's id, so the id has to be set first, and a test that
    // copies row_ under another id seals the token again.
    auto sealed = box_->Seal(secretbox::View(kManagerToken), secretbox::View("tunnel_domain:" + row_.ID));
    row_.CloudflareTokenEnc = std::string(sealed->begin(), sealed->end());
    ASSERT_FALSE(store_->CreateTunnelDomain(ctx_, row_));

    Deps& d = deps_;
    d.Cfg = &cfg_;
    d.Store = store_;
    d.Box = box_;
    d.Resolver = NewDNSResolver(dns_->NewResolver());
    d.CloudflareAPIBase = cf_.base();
    d.Logger = log::Logger(sink_, {});
    d.Executor = rt_.executor();
    mgr_ = Manager::New(d);
  }
  // The held calls are released first, so that Close need not sit out its time limit waiting for
  // them.
  void TearDown() override {
    cf_.release();
    if (mgr_) mgr_->Close(Context::Background());
    mgr_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Runs the check on the runtime and blocks the test's thread for the result. An Error is true
  // when set, so ASSERT_FALSE(check()) means that the check succeeded, not that DNS is fine.
  Error check(bool force = false) {
    return boost::asio::co_spawn(rt_.executor(), mgr_->Check(ctx_, row_.ID, force),
                                 boost::asio::use_future)
        .get();
  }
  // Serves as a count of checks, since a check of a Cloudflare domain here asks for /zones once.
  int zoneCalls() {
    int n = 0;
    for (const auto& c : cf_.calls()) n += c.path == "/zones";
    return n;
  }

  FakeClock clock_;
  // Declared before mgr_ and so destroyed after it, because the manager's tasks run on this
  // executor.
  Runtime rt_{2};
  Context ctx_ = Context::Background();
  std::unique_ptr<platform::dns::testing::Dnsmasq> dns_;
  std::filesystem::path dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<secretbox::Box> box_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  FakeCloudflare cf_;
  std::string zone_;
  config::Config cfg_;
  store::TunnelDomain row_;
  Deps deps_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, ACheckCreatesRecordsResolvesThemAndStoresTheOutcome) {
  ASSERT_FALSE(check());
  auto got = *store_->GetTunnelDomain(ctx_, row_.ID);
  EXPECT_TRUE(got.DNSOK) << got.DNSError;
  EXPECT_EQ(got.DNSError, "");
  EXPECT_NE(got.DNSOKSince, Time{});
  EXPECT_NE(got.DNSCheckedAt, Time{});
  EXPECT_EQ(got.CloudflareZone, "t.test");
  auto states = *ParseDNSState(got.DNSState);
  // Two A records, for t.test and *.t.test. No IPv6 address is configured, so no AAAA record is
  // expected.
  ASSERT_EQ(states.size(), 2u);
  for (const auto& s : states) {
    EXPECT_EQ(s.Status, "ok") << s.Name;
    EXPECT_TRUE(s.Managed);
    auto rec = cf_.record(s.RecordID);
    ASSERT_TRUE(rec) << s.Name;
    EXPECT_EQ(rec->Content, "127.0.0.5");
  }
  EXPECT_EQ(states[1].Name, "*.t.test");

  // A second check keeps the time since which the DNS is fine and writes
  // nothing at Cloudflare.
  cf_.clearCalls();
  ASSERT_FALSE(check());
  auto again = *store_->GetTunnelDomain(ctx_, row_.ID);
  EXPECT_EQ(again.DNSOKSince, got.DNSOKSince);
  EXPECT_TRUE(cf_.writes().empty());
}

TEST_F(ManagerTest, AnUnknownIPv4IsReportedAndNeverFine) {
  cfg_.Cluster.PublicIPv4 = "";
  // An IPv6 literal, so the fallback to the dashboard host supplies IPv6 and leaves IPv4 unknown.
  // The manager sees the change at once because Deps holds a pointer to cfg_.
  cfg_.DashboardHost = "[2001:db8::7]";
  ASSERT_FALSE(check());
  auto got = *store_->GetTunnelDomain(ctx_, row_.ID);
  EXPECT_FALSE(got.DNSOK);
  EXPECT_NE(got.DNSError.find("The public IPv4 address of server main is unknown; set "
                              "cluster.public_ipv4 in server.yml (or QUORVANE_PUBLIC_IPV4) and "
                              "restart the server."),
            std::string::npos)
      << got.DNSError;
  auto states = *ParseDNSState(got.DNSState);
  // The two A records stay in the list with an empty value, followed by two AAAA records, so index
  // 2 is the AAAA record of t.test.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[2].Value, "2001:db8::7");
}

TEST_F(ManagerTest, SyncsDuringACheckCollapseIntoOneMore) {
  // The hold keeps the first check running, so the three later requests meet a busy worker and set
  // one shared flag. The empty id is ignored. That makes 1 + 1 zone requests, not 1 + 3.
  cf_.hold("/zones");
  mgr_->Sync(row_.ID);
  ASSERT_TRUE(cf_.waitHeld());
  mgr_->Sync(row_.ID);
  mgr_->Sync(row_.ID);
  mgr_->Sync(row_.ID);
  mgr_->Sync("");
  cf_.release();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (zoneCalls() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // Gives an unwanted third check time to show itself before the count is compared.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(zoneCalls(), 2);
}

TEST_F(ManagerTest, CloseEndsWithItsContextWhileACallHangs) {
  cf_.hold("/zones");
  mgr_->Sync(row_.ID);
  ASSERT_TRUE(cf_.waitHeld());
  // Shorter than the default CloseWait of 10 seconds, so the bound below shows that the caller's
  // context ends the wait; the extra half second is slack.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto start = std::chrono::steady_clock::now();
  mgr_->Close(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  cancel();
  mgr_->Sync(row_.ID);  // after Close: nothing
  cf_.release();
  // The cancelled check stored nothing.
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, row_.ID)->DNSCheckedAt, Time{});
}

// Checks of five domains at once: four reach Cloudflare, the fifth waits for
// a slot and runs when one is free.
TEST_F(ManagerTest, FiveDueDomainsAreCheckedFourAtATime) {
  std::vector<std::string> ids = {row_.ID};
  for (int i = 2; i <= 5; ++i) {
    store::TunnelDomain d = row_;
    d.ID = "tdom_mgr" + std::to_string(i);
    // These names need not resolve: the test waits for DNSCheckedAt, which a check sets whether or
    // not DNS is fine.
    d.Domain = "d" + std::to_string(i) + ".test";
    auto sealed = box_->Seal(secretbox::View(kManagerToken), secretbox::View("tunnel_domain:" + d.ID));
    d.CloudflareTokenEnc = std::string(sealed->begin(), sealed->end());
    ASSERT_FALSE(store_->CreateTunnelDomain(ctx_, d));
    cf_.addZone(kManagerToken, d.Domain);
    ids.push_back(d.ID);
  }
  cf_.hold("/zones");
  for (const auto& id : ids) mgr_->Sync(id);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (cf_.holding() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);  // time for a fifth, were it let through
  // Four calls are held and four were made, so the fifth check is waiting for a slot before it has
  // reached Cloudflare.
  EXPECT_EQ(cf_.holding(), 4);
  EXPECT_EQ(zoneCalls(), 4);
  cf_.release();
  auto checked = [&] {
    for (const auto& id : ids) {
      if (store_->GetTunnelDomain(ctx_, id)->DNSCheckedAt == Time{}) return false;
    }
    return true;
  };
  until = std::chrono::steady_clock::now() + 20s;
  while (!checked() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(checked());
  EXPECT_EQ(zoneCalls(), 5);
}

// A domain deleted while its check waits for Cloudflare: the records that
// check goes on to create are deleted again at its end.
TEST_F(ManagerTest, ADomainDeletedDuringItsCheckHasTheRecordsItCreatedDeleted) {
  cf_.hold("/zones");
  auto done = boost::asio::co_spawn(rt_.executor(), mgr_->Check(ctx_, row_.ID, false),
                                    boost::asio::use_future);
  ASSERT_TRUE(cf_.waitHeld());
  // The check has already read its row and goes on with that copy; it learns of the deletion when
  // it stores the outcome.
  ASSERT_FALSE(store_->DeleteTunnelDomain(ctx_, row_.ID));
  cf_.release();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(Is(done.get(), store::ErrNotFound));
  std::vector<std::string> posts, deletes;
  for (const auto& c : cf_.writes()) {
    (c.method == "POST" ? posts : deletes).push_back(c.method + " " + c.path);
  }
  // One creation for each expected record, t.test and *.t.test, and below one deletion for each.
  EXPECT_EQ(posts, std::vector<std::string>(2, "POST /zones/" + zone_ + "/dns_records"));
  ASSERT_EQ(deletes.size(), 2u);
  for (const auto& d : deletes) {
    EXPECT_EQ(d.rfind("DELETE /zones/" + zone_ + "/dns_records/rec", 0), 0u) << d;
  }
  EXPECT_TRUE(cf_.records(zone_).empty());
  EXPECT_NE(sink_->Contents().find("the tunnel domain was deleted during its DNS check"),
            std::string::npos);
}

// The clock stands still at a fixed time, so the age of a check is exact. The loop's timer runs on
// real time and is shortened to 100 ms, while the intervals under test keep their defaults.
TEST_F(ManagerTest, TheTickSyncsDomainsByTheirIntervals) {
  const Time now = Time(std::chrono::seconds(1800000000));
  mgr_->Close(Context::Background());
  clock_.Set(now);
  // The manager takes its clock and timing when it is built, so the changes need a new one.
  deps_.Clock = &clock_;
  deps_.Timing.Tick = 100ms;
  mgr_ = Manager::New(deps_);

  store::Server edge;
  edge.Name = "edge1";
  edge.Role = "edge";
  edge.Host = "edge1.t.test";
  ASSERT_FALSE(store_->CreateServer(ctx_, edge));
  // Adds a domain with manual DNS, whose check leaves Cloudflare alone, and returns the id that
  // the store filled in.
  auto add = [&](const std::string& name) {
    store::TunnelDomain d;
    d.Domain = name;
    d.ServerID = "srv_main";
    d.Origin = "api";
    d.DNSProvider = "manual";
    d.Enabled = name != "off.test";
    d.CertSource = "none";
    d.CertStatus = "none";
    EXPECT_FALSE(store_->CreateTunnelDomain(ctx_, d));
    return d.ID;
  };
  std::string fine5h = add("fine5h.test"), fine7h = add("fine7h.test"),
              retry3m = add("retry3m.test"), retry1m = add("retry1m.test"),
              moving = add("moving.test"), off = add("off.test");
  ASSERT_FALSE(store_->StartDomainMove(ctx_, moving, edge.ID, now - 40s));
  // Stores an earlier outcome directly, dated the given time before now.
  auto checked = [&](const std::string& id, bool ok, std::chrono::seconds ago) {
    ASSERT_FALSE(store_->SetTunnelDomainDNS(ctx_, id, ok, ok ? now - 24h : Time{}, "[]", "",
                                            now - ago));
  };
  // Against the defaults of 6 hours for fine domains and 2 minutes for the others, 5 h is not due
  // and 7 h is; 3 min is due and 1 min is not.
  checked(fine5h, true, 5h);
  checked(fine7h, true, 7h);
  checked(retry3m, false, 3min);
  checked(retry1m, false, 1min);
  checked(moving, true, 31s);  // fine, but a started move checks every 30 s

  mgr_->Start();
  // off and row_ have no check time yet and are due at once. The tick does not look at Enabled, so
  // the disabled domain is expected here too.
  std::vector<std::string> due = {fine7h, retry3m, moving, off, row_.ID};
  auto until = std::chrono::steady_clock::now() + 10s;
  auto allChecked = [&] {
    for (const auto& id : due) {
      // A new check is stamped with exactly the clock's time, which tells it from the earlier
      // outcomes stored above.
      if (store_->GetTunnelDomain(ctx_, id)->DNSCheckedAt != now) return false;
    }
    return true;
  };
  while (!allChecked() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(allChecked());
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, fine5h)->DNSCheckedAt, now - 5h);
  EXPECT_EQ(store_->GetTunnelDomain(ctx_, retry1m)->DNSCheckedAt, now - 1min);
}

}  // namespace
}  // namespace qv::domainops

namespace qv::domainops {
namespace {

// Gives the same addresses for any server id; the test changes them between cases.
class FixedFacts final : public ServerFacts {
 public:
  std::pair<std::string, std::string> IPs(std::string_view) override { return {v4, v6}; }
  std::string TLSMode(std::string_view) override { return ""; }
  std::string v4, v6;
};

TEST_F(ManagerTest, ExpectedRecordsTable) {
  auto facts = std::make_shared<FixedFacts>();
  mgr_->Close(Context::Background());
  deps_.Servers = facts;
  mgr_ = Manager::New(deps_);
  struct Case {
    std::string server, domain, cfg4, cfg6, dash, fact4, fact6;
    std::vector<std::string> want;  // "type name value"
  };
  std::vector<Case> cases = {
      {"srv_main", "T.Test.", "127.0.0.5", "", "dash.t.test", "", "",
       {"A t.test 127.0.0.5", "A *.t.test 127.0.0.5"}},
      {"srv_main", "t.test", " ::ffff:127.0.0.7 ", "2001:DB8::1", "", "", "",
       {"A t.test 127.0.0.7", "A *.t.test 127.0.0.7", "AAAA t.test 2001:db8::1",
        "AAAA *.t.test 2001:db8::1"}},
      {"srv_main", "t.test", "", "fe80::1%eth0", "[2001:db8::7]", "", "",
       {"A t.test ", "A *.t.test ", "AAAA t.test 2001:db8::7", "AAAA *.t.test 2001:db8::7"}},
      {"srv_edge", "t.test", "127.0.0.5", "", "", "198.51.100.4", "2001:db8::4",
       {"A t.test 198.51.100.4", "A *.t.test 198.51.100.4", "AAAA t.test 2001:db8::4",
        "AAAA *.t.test 2001:db8::4"}},
      {"srv_edge", "t.test", "", "", "", "", "", {"A t.test ", "A *.t.test "}},
  };
  for (const auto& c : cases) {
    // One manager serves the whole table, since it reads the configuration through a pointer and
    // shares the facts object.
    cfg_.Cluster.PublicIPv4 = c.cfg4;
    cfg_.Cluster.PublicIPv6 = c.cfg6;
    cfg_.DashboardHost = c.dash;
    facts->v4 = c.fact4;
    facts->v6 = c.fact6;
    store::TunnelDomain row;
    row.Domain = c.domain;
    row.ServerID = c.server;
    std::vector<std::string> got;
    for (const auto& r : mgr_->ExpectedRecords(row)) {
      got.push_back(r.Type + " " + r.Name + " " + r.Value);
    }
    EXPECT_EQ(got, c.want) << c.domain << " on " << c.server << " " << c.cfg4 << c.dash;
  }
}

// The per-domain lock: one holder at a time, a wait that ends with its
// context holds nothing afterwards, and two domains never share a lock.
TEST_F(ManagerTest, TheDomainLockHasOneHolderAndAWaitEndsWithItsContext) {
  using taken = std::pair<std::shared_ptr<heldLock>, Error>;
  auto m = mgr_;
  auto take = [&](Context ctx, std::string id) {
    // The lambda is passed uncalled, so co_spawn keeps it, and with it the captures, while the
    // coroutine runs. Calling it here would leave the coroutine with captures of a destroyed
    // temporary.
    return boost::asio::co_spawn(
        rt_.NextLoop(),
        [m, ctx, id]() -> boost::asio::awaitable<taken> {
          auto r = co_await m->lock(ctx, id);
          if (!r.ok()) co_return taken{nullptr, r.error()};
          co_return taken{*r, Error{}};
        },
        boost::asio::use_future);
  };
  taken first = take(Context::Background(), "a").get();
  ASSERT_NE(first.first, nullptr);
  // The result is a temporary, so the lock of "b" is given back at the end of this statement.
  EXPECT_NE(take(Context::Background(), "b").get().first, nullptr);  // another domain
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto timed = take(ctx, "a");
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(timed.get().second, ErrDeadlineExceeded));
  auto next = take(Context::Background(), "a");
  // Still waiting after 100 ms shows that the first holder keeps it out. Once that lock is dropped
  // it gets through, although an earlier waiter timed out.
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  first.first.reset();  // released
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_NE(next.get().first, nullptr);
  cancel();
}

TEST(DNSStateText, EncodingAndComparisons) {
  EXPECT_EQ(*encodeStates({}), "[]");
  // Blank text counts as an empty state, while broken JSON is an error with this package's prefix.
  EXPECT_TRUE(ParseDNSState("   ")->empty());
  auto bad = ParseDNSState("{");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("domainops: decoding dns state: "));
  std::vector<RecordState> a = {{"A", "t.test", "192.0.2.1", "ok", true, "r1"},
                                {"A", "*.t.test", "192.0.2.1", "ok", false, ""}};
  auto text = *encodeStates(a);
  // The first 89 characters end just after the key "record_id", which pins the names and order of
  // the keys up to there; the round trip below covers the rest.
  EXPECT_EQ(text.substr(0, 89),
            R"([{"type":"A","name":"t.test","value":"192.0.2.1","status":"ok","managed":true,"record_id")");
  EXPECT_EQ(*ParseDNSState(text), a);
  auto b = a;
  b[0].Status = "wrong";
  b[1].Managed = true;
  EXPECT_TRUE(sameTargets(a, b));  // statuses and ownership only
  b[1].Value = "192.0.2.2";
  EXPECT_FALSE(sameTargets(a, b));
  b.pop_back();
  EXPECT_FALSE(sameTargets(a, b));
  // The lookup ignores case in both type and name and returns a pointer into the given vector, so
  // that vector has to outlive it.
  EXPECT_EQ(findState(a, "a", "*.T.TEST"), &a[1]);
}

}  // namespace
}  // namespace qv::domainops

namespace qv::domainops {
namespace {

// During a move the records belong at the target: Cloudflare gets the
// target's address and the resolver check looks for it, while DNS that still
// answers the old server's address leaves the domain not fine, with that
// answer kept in the state. Once the move has flipped nothing changes.
TEST_F(ManagerTest, DuringAMoveTheRecordsPointAtTheTarget) {
  store::Server edge;
  edge.Name = "edge-m";
  edge.Region = "eu";
  edge.Role = "edge";
  edge.Host = "edge-m.example.net";
  edge.PublicIPv4 = "127.0.0.6";
  ASSERT_FALSE(store_->CreateServer(ctx_, edge));
  // The old server, srv_main, is where the resolver still points.
  ASSERT_FALSE(store_->StartDomainMove(ctx_, row_.ID, edge.ID, SystemClock().Now()));
  ASSERT_FALSE(check());
  auto got = *store_->GetTunnelDomain(ctx_, row_.ID);
  ASSERT_EQ(got.ServingServerID, "srv_main");
  EXPECT_FALSE(got.DNSOK) << got.DNSState;
  auto states = *ParseDNSState(got.DNSState);
  ASSERT_EQ(states.size(), 2u);
  for (const auto& s : states) {
    EXPECT_EQ(s.Value, "127.0.0.6") << s.Name;
    // The record at Cloudflare already has the new address, but the status follows what the
    // resolver answers, here still the old server's address.
    EXPECT_EQ(s.Status, "wrong") << s.Name;
    EXPECT_EQ(s.Answers, std::vector<std::string>{"127.0.0.5"}) << s.Name;
    ASSERT_TRUE(s.Managed) << s.Name;
    auto rec = cf_.record(s.RecordID);
    ASSERT_TRUE(rec) << s.Name;
    EXPECT_EQ(rec->Content, "127.0.0.6") << "Cloudflare keeps the record on the old address";
  }
  EXPECT_NE(got.DNSState.find("\"answers\":[\"127.0.0.5\"]"), std::string::npos) << got.DNSState;

  // DNS repointed at the target: fine.
  dns_.reset();
  std::string why;
  dns_ = platform::dns::testing::Dnsmasq::Start({"address=/t.test/127.0.0.6"}, &why);
  ASSERT_NE(dns_, nullptr) << why;
  mgr_->Close(Context::Background());
  // The resolver is fixed when the manager is built, so the new dnsmasq needs a new manager. The
  // domain's state carries over through the store.
  deps_.Resolver = NewDNSResolver(dns_->NewResolver());
  mgr_ = Manager::New(deps_);
  ASSERT_FALSE(check());
  got = *store_->GetTunnelDomain(ctx_, row_.ID);
  EXPECT_TRUE(got.DNSOK) << got.DNSState << " " << got.DNSError;
  // The flip passes serving to the target. The records already pointed there, so the next check
  // expects the same address and stays fine.
  ASSERT_FALSE(store_->FlipDomainMove(ctx_, row_.ID, SystemClock().Now()));
  ASSERT_FALSE(check());
  got = *store_->GetTunnelDomain(ctx_, row_.ID);
  EXPECT_TRUE(got.DNSOK) << got.DNSState;
  auto flipped = ParseDNSState(got.DNSState);
  ASSERT_TRUE(flipped.ok());
  for (const auto& s : *flipped) EXPECT_EQ(s.Value, "127.0.0.6") << s.Name;
}

}  // namespace
}  // namespace qv::domainops
