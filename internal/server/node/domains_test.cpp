// The node's domain set: what a "domains" message publishes (serving,
// routing with forwards, agent hosts, the index for domainOf), what it
// refuses, what it remembers, and the sessions it closes when a domain
// leaves, through the tunnel registry with real agents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/server/clusterproto/auth.h"
#include "internal/server/node/app.h"
#include "internal/server/node/executor.h"
#include "internal/server/node/identity.h"
#include "internal/server/node/mirror.h"
#include "internal/server/node/testutil_test.h"
#include "internal/server/tunnel/testutil_test.h"

namespace qv::node {
namespace {

namespace cp = clusterproto;
namespace fs = std::filesystem;
using types::TunnelDomain;

// The node id written to the config that build() loads.
const std::string kDomainsNode = "srv_abcdefghijklmnopqrst";

// Builds one entry of a "domains" message. TCPHost and CNAMETarget are never set here, so the
// tests see what the node fills in when the control server leaves them out.
cp::Domain D(std::string name, bool serving, std::string id = "", std::string forward = "",
             std::string agent = "", bool def = false) {
  cp::Domain d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Serving = serving;
  d.ForwardTo = std::move(forward);
  d.AgentHost = std::move(agent);
  d.Default = def;
  return d;
}

// Runs a whole App on a data directory that outlives it. Calling build() twice in one test
// therefore acts as a restart of the same node.
class NodeDomainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::TestDir("nodedomains");
    data_ = dir_ / "data";
    fs::create_directories(data_);
    // The key is created once per test, before the first build(), so that a second App finds the
    // same identity in data_.
    auto pub = GenerateIdentity((data_ / "node.key").string(), "");
    ASSERT_TRUE(pub.ok()) << pub.error();
  }
  // Returns null on failure, and callers must check it: the fatal ASSERT macros cannot be used in
  // a function that returns a value. Each call writes node.yml anew with a fresh control key and
  // replaces sink_, while data_ keeps its contents. The tests call applyDomains directly, so no
  // control server has to answer at control_url.
  std::shared_ptr<App> build() {
    fs::path file = dir_ / "node.yml";
    std::ofstream(file) << "mode: node\nlisten:\n  http: 127.0.0.1:0\ntls:\n  mode: off\n"
                        << "data_dir: " << data_.string() << "\nnode:\n  id: " << kDomainsNode
                        << "\n  control_url: ws://127.0.0.1:9\n  insecure_control: true\n"
                        << "  control_key: "
                        << cp::FormatPublicKey(cp::PublicOf(*cp::GenerateKey())) << "\n";
    auto cfg = config::Load(file.string());
    EXPECT_TRUE(cfg.ok()) << cfg.error();
    sink_ = std::make_shared<log::MemorySink>();
    auto a = NewWithOptions(*cfg, log::Logger(sink_, log::Options{}), AppOptions{});
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? *a : nullptr;
  }
  // Counts occurrences in the whole log so far, which lets a test demand exactly one line instead
  // of at least one.
  size_t logged(std::string_view text) const {
    std::string all = sink_->Contents();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }

  fs::path dir_, data_;
  std::shared_ptr<log::MemorySink> sink_;
};

TEST_F(NodeDomainsTest, ASetPublishesItsValidDomainsAndSkipsTheRest) {
  auto a = build();
  ASSERT_TRUE(a);
  std::vector<cp::Domain> set = {
      D("Beta.Example.COM.", true, "tdom_b", "", " Agents.Example.com. "),
      D("alpha.example.com", true, "tdom_a", "[2001:db8::1]:8443", "", true),
      D("BETA.example.com", true, "tdom_b2"),  // same name: the first is served
      D("localhost", true, "tdom_l"),
      D("intranet", true, "tdom_i"),  // one label, not localhost
      D("bad_name!.example.com", true, "tdom_x"),
      D("moving.example.com", false, "tdom_m", "10.0.0.7:443"),
      D("peers1.example.com", false, "tdom_p1", "peer.example.net:443"),
      D("peers2.example.com", false, "tdom_p2", "10.0.0.8"),
      D("peers3.example.com", false, "tdom_p3", "10.0.0.9:0"),
  };
  // Live, as when the message arrives over the channel, so the set is also recorded in the node's
  // state.
  a->applyDomains(41, set, true);

  EXPECT_EQ(a->domainsVersion(), 41u);
  // Three names come out of the five distinct serving names: "intranet" and "bad_name!" are
  // refused, and the two spellings of beta fold into one.
  EXPECT_EQ(a->Domains(),
            (std::vector<std::string>{"alpha.example.com", "beta.example.com", "localhost"}));
  for (const char* bad : {"intranet", "bad_name!.example.com"}) {
    EXPECT_EQ(logged(std::string("msg=\"node: ignoring an invalid tunnel domain from the control "
                                 "server\" domain=") +
                     bad),
              1u)
        << bad << "\n"
        << sink_->Contents();
  }
  for (const char* name : {"peers1.example.com", "peers2.example.com", "peers3.example.com"}) {
    EXPECT_EQ(
        logged(std::string("msg=\"node: ignoring an invalid forwarding peer\" domain=") + name), 1u)
        << name;
  }
  // Agent hosts: given ones normalized, the rest "edge." + name.
  EXPECT_TRUE(a->isServiceHost("agents.example.com"));
  // The host is matched without regard to case and with its port removed.
  EXPECT_TRUE(a->isServiceHost("EDGE.alpha.example.com:443"));
  EXPECT_TRUE(a->isServiceHost("edge.localhost"));
  EXPECT_FALSE(a->isServiceHost("edge.intranet"));
  EXPECT_FALSE(a->isServiceHost("edge.moving.example.com"));  // not served

  // Forwards of serving and non-serving domains reach the routing set only.
  EXPECT_EQ(a->routing()->Domains()->Forwards(),
            (std::map<std::string, std::string>{{"alpha.example.com", "[2001:db8::1]:8443"},
                                                {"moving.example.com", "10.0.0.7:443"}}));
  // Only serving domains count towards Len. The moving domain adds a forward but no entry, so Get
  // finds nothing for a host below it while ForwardFor still answers.
  EXPECT_EQ(a->routing()->Domains()->Len(), 3u);
  EXPECT_FALSE(a->routing()->Domains()->Get("x.moving.example.com"));
  EXPECT_EQ(a->routing()->Domains()->ForwardFor("x.moving.example.com"),
            std::optional<std::string>("10.0.0.7:443"));
  // The serving set completed TCP host and CNAME target.
  auto beta = a->routing()->Domains()->Get("beta.example.com");
  ASSERT_TRUE(beta);
  // The later entry with the same name carried tdom_b2, so this id shows which of the two won.
  EXPECT_EQ(beta->ID, "tdom_b");
  EXPECT_EQ(beta->TCPHost, "tcp.beta.example.com");
  EXPECT_EQ(beta->CNAMETarget, "custom.beta.example.com");
  // domainOf: the longest name, non-serving domains included.
  EXPECT_EQ(a->domainOf("x.moving.example.com"), std::optional<std::string>("moving.example.com"));
  EXPECT_EQ(a->domainOf("A.Beta.example.com."), std::optional<std::string>("beta.example.com"));
  // A parent of known domains is not under any of them; the match only works downwards.
  EXPECT_EQ(a->domainOf("example.com"), std::nullopt);
  EXPECT_EQ(a->domainOf("intranet"), std::nullopt);

  // The set as received is what "node.json" keeps.
  auto st = a->nodeStateSnapshot();
  // All ten entries are kept, the refused ones too, since the checks run again whenever the set is
  // applied.
  EXPECT_EQ(st.Domains.Version, 41u);
  ASSERT_TRUE(st.Domains.Domains);
  EXPECT_EQ(st.Domains.Domains->size(), set.size());
}

TEST(ValidPeerTest, OnlyIPLiteralsWithAPort) {
  struct row {
    const char* peer;
    bool ok;
  };
  // The rows cover both ends of the port range (1 and 65535) and the values just outside it, a
  // sign before the digits, an IPv6 address without brackets, a host name and the empty string.
  for (const row& r : std::vector<row>{{"10.0.0.1:8443", true},
                                       {"[2001:db8::1]:443", true},
                                       {"[::1]:1", true},
                                       {"127.0.0.1:65535", true},
                                       {"10.0.0.1", false},
                                       {"10.0.0.1:0", false},
                                       {"10.0.0.1:65536", false},
                                       {"10.0.0.1:+80", false},
                                       {"2001:db8::1:443", false},
                                       {"peer.example.net:443", false},
                                       {"", false}}) {
    EXPECT_EQ(App::validPeer(r.peer), r.ok) << r.peer;
  }
}

TEST_F(NodeDomainsTest, DepartedDomainsAreThoseNoLongerServedAndTheStoredSetAppliesQuietly) {
  {
    auto a = build();
    ASSERT_TRUE(a);
    // Nothing was served before the first set, so nothing can have departed.
    EXPECT_TRUE(
        a->applyDomains(1, {D("a.example.com", true, "tdom_a"), D("b.example.com", true, "tdom_b")},
                        true)
            .empty());
    // Domain b is still in the set but now only forwarded. That counts as a departure, because the
    // comparison is between served names.
    auto gone = a->applyDomains(
        2,
        {D("a.example.com", true, "tdom_a"), D("b.example.com", false, "tdom_b", "10.0.0.2:443")},
        true);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].Name, "b.example.com");
    EXPECT_EQ(gone[0].TCPHost, "tcp.b.example.com");  // as the serving set completed it
    // The same set again: nothing departs.
    EXPECT_TRUE(a->applyDomains(3,
                                {D("a.example.com", true, "tdom_a"),
                                 D("b.example.com", false, "tdom_b", "10.0.0.2:443")},
                                true)
                    .empty());
    // Not synced yet: no "domains updated" line.
    EXPECT_EQ(logged("node: domains updated"), 0u);
    // The second App reads what this one left in data_, so the first is shut down here and
    // released at the end of the block before build() runs again.
    ASSERT_FALSE(a->Shutdown(Context::Background()));
  }
  // The next start serves the stored set before any channel, quietly.
  auto b = build();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Domains(), std::vector<std::string>{"a.example.com"});
  EXPECT_EQ(b->domainsVersion(), 3u);
  // A domain that is no longer served stays in the index after the restart too.
  EXPECT_EQ(b->domainOf("x.b.example.com"), std::optional<std::string>("b.example.com"));
  // build() installed a new sink, so these two checks see only the second start's lines.
  EXPECT_EQ(sink_->Contents().find("node: domains updated"), std::string::npos);
  EXPECT_EQ(sink_->Contents().find("node: closed sessions"), std::string::npos);
}

// ---- closing the sessions of departed domains, with agents ----

class DepartedSessionsTest : public tunnel::testing::RegistryTest {};

// Three sessions cover the cases: one with no tunnel on the departed domain, one with a tunnel on
// it and one elsewhere, and one whose custom domain is tied to it only through its reservation.
TEST_F(DepartedSessionsTest, WholeSessionsOnADepartedDomainCloseOnce) {
  int64_t user = UserOnPlan("u@example.com", 10, 5, 5);
  // The store's rows let the registry hand the names out; the mirror's
  // records say under which tunnel domain each custom domain was reserved.
  Reserve(user, "lab.other.test", "subdomain", true);
  Reserve(user, "shop.example.org", "custom", true);
  Reserve(user, "own.example.org", "custom", true);
  Mirror mirror;
  cp::ReservationChunk c;
  c.Version = 1;
  // Reset and Final on one chunk make it a complete snapshot by itself, so the mirror needs no
  // further chunks.
  c.Reset = c.Final = true;
  c.Hosts =
      std::vector<cp::HostReservation>{{"shop.example.org", user, "custom", true, "tdom_other", 1},
                                       {"own.example.org", user, "custom", true, "tdom_main", 1}};
  mirror.ApplyChunk(c);
  Start();

  // Opens one HTTP tunnel and expects success. The request id is built from both names, so
  // requests of one agent with different names do not share an id.
  auto open = [&](const tunnel::testing::Agent& agent, std::string sub, std::string host) {
    proto::TunnelReq r;
    r.ReqID = "r" + sub + host;
    r.Proto = "http";
    r.LocalAddr = "127.0.0.1:9";
    r.Subdomain = std::move(sub);
    r.Hostname = std::move(host);
    auto resp = Request(agent, r);
    EXPECT_TRUE(resp.Error.empty()) << resp.ErrorCode << " " << resp.Error;
  };
  auto stays = Connect("tok:u@example.com");
  open(stays, "", "");                 // a random name on tunnel.test
  open(stays, "", "own.example.org");  // a custom domain under another domain
  auto mixed = Connect("tok:u@example.com");
  open(mixed, "", "");
  open(mixed, "lab", "");  // lab.other.test
  auto custom = Connect("tok:u@example.com");
  open(custom, "", "shop.example.org");  // reserved under tdom_other
  ASSERT_EQ(reg_->Snapshot().Sessions.size(), 3u);

  auto sink = std::make_shared<log::MemorySink>();
  log::Logger log(sink, log::Options{});
  // The id ties shop.example.org to this domain through the mirror, and the name matches
  // lab.other.test by suffix.
  std::vector<TunnelDomain> departed = {
      {"tdom_other", "other.test", "tcp.other.test", "", "", false}};
  // Two sessions close although three tunnels end: the mixed one takes its tunnel on the other
  // domain down with it.
  EXPECT_EQ(closeDepartedSessions(*reg_, mirror, departed, log), 2);
  // Polled, because the sessions may leave the snapshot only some time after the call has
  // returned.
  ASSERT_TRUE(Eventually([&] { return reg_->Snapshot().Sessions.size() == 1; }));
  auto left = reg_->Snapshot();
  ASSERT_EQ(left.Tunnels.size(), 2u);  // both of the first agent's tunnels
  EXPECT_NE(sink->Contents().find(
                "msg=\"node: closed sessions of domains this node no longer serves\" sessions=2"),
            std::string::npos)
      << sink->Contents();
  // Again: nothing left to close, nothing logged.
  EXPECT_EQ(closeDepartedSessions(*reg_, mirror, departed, log), 0);
  // Still the single line of the first call.
  EXPECT_EQ(sink->Lines().size(), 1u);
  for (auto* a : {&stays, &mixed, &custom}) a->Close();
}

// Exercises the ownership rule without a registry: each tunnel state is filled by hand with just
// the fields the rule reads.
TEST(TunnelOnDomainsTest, HostsTCPAddressesAndCustomDomains) {
  Mirror mirror;
  cp::ReservationChunk c;
  c.Version = 1;
  c.Reset = c.Final = true;
  // Only the first record may match. The second has no tunnel domain id, and the third has the
  // right id but is a subdomain reservation.
  c.Hosts =
      std::vector<cp::HostReservation>{{"shop.example.org", 3, "custom", true, "tdom_b", 1},
                                       {"noid.example.org", 3, "custom", true, "", 1},
                                       {"sub.elsewhere.test", 3, "subdomain", false, "tdom_b", 1}};
  mirror.ApplyChunk(c);
  std::vector<TunnelDomain> doms = {{"tdom_b", "b.test", "tcp.b.test", "", "", false}};
  struct row {
    const char* proto;
    const char* host;
    const char* url;
    bool on;
  };
  // "xb.test" ends with "b.test" but has no dot before it, so it must not match. The tcp rows are
  // judged by the public URL alone, and an unreadable URL or another protocol belongs to no
  // domain.
  for (const row& r : std::vector<row>{
           {"http", "App.B.test", "", true},
           {"http", "b.test", "", true},
           {"http", "x.y.b.test", "", true},
           {"http", "xb.test", "", false},
           {"http", "shop.example.org", "", true},
           {"http", "noid.example.org", "", false},
           {"http", "sub.elsewhere.test", "", false},  // not a custom domain
           {"tcp", "", "tcp://TCP.b.test:20001", true},
           {"tcp", "", "tcp://tcp.other.test:20001", false},
           {"tcp", "", "::not a url", false},
           {"udp", "a.b.test", "", false},
       }) {
    tunnel::TunnelState t;
    t.Info.Proto = r.proto;
    t.Info.Hostname = r.host;
    t.Info.PublicURL = r.url;
    EXPECT_EQ(tunnelOnDomains(doms, t, mirror), r.on) << r.proto << " " << r.host << r.url;
  }
}

}  // namespace
}  // namespace qv::node
