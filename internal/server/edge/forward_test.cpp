// Move forwarding pieces: the choice of the peer, the pin check, the trust
// rule for forwarded requests and the bounded transport cache. The relay
// between two edges runs end to end in tests/e2e.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "internal/server/edge/internal.h"
#include "internal/server/edge/serve_test.h"

namespace qv::edge {
namespace {

namespace asio = boost::asio;
using platform::http::testing::MakeRequest;
using ::testing::HasSubstr;

// The forward for moving.test is present in both variants; the flag decides only whether this
// server still lists the domain, which is what separates the two bare-name cases.
types::DomainsPtr Moving(bool list_moving) {
  std::vector<types::TunnelDomain> list = {{"", "home.test", "", "", "", true}};
  if (list_moving) list.push_back({"tdom_m", "moving.test", "", "", "", false});
  return types::WithForwards(types::NewDomains(list), {{"moving.test", "10.0.0.9:443"}});
}

// The expected values show that the service-host check wins over the forward: "moving.test" and
// "tcp.moving.test" have a forwarded domain yet give no peer while the domain is listed.
TEST(ForwardPeerTest, OneLabelUnderAForwardedDomainOrItsBareName) {
  struct Case {
    const char* name;
    bool listed;
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {"tunnel host", true, "abc.moving.test", "10.0.0.9:443"},
      {"two labels deep", true, "a.b.moving.test", std::nullopt},
      {"bare name still listed is a service host", true, "moving.test", std::nullopt},
      {"bare name no longer listed", false, "moving.test", "10.0.0.9:443"},
      {"tcp host of the listed domain", true, "tcp.moving.test", std::nullopt},
      {"domain without a forward", true, "abc.home.test", std::nullopt},
      {"empty host", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwardPeer(*Moving(c.listed), c.host), c.want);
  }
}

TEST(VerifyPinnedLeafTest, TheLeafsHashMustMatch) {
  // Any bytes will do, because the check hashes the certificate without parsing it.
  std::string leaf = "leaf certificate DER";
  std::string pin(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(leaf.data()), leaf.size(),
         reinterpret_cast<unsigned char*>(pin.data()));
  // An empty error counts as false, so this is the success case; the extra certificate after the
  // leaf is ignored.
  EXPECT_FALSE(verifyPinnedLeaf(pin, {leaf, "intermediate"}));
  EXPECT_EQ(verifyPinnedLeaf(pin, {}).Message(), "edge: move peer presented no certificate");
  // The right certificate is present but second, which must not be enough.
  EXPECT_EQ(verifyPinnedLeaf(pin, {"intermediate", leaf}).Message(),
            "edge: move peer certificate does not match the pinned leaf");
  // A pin cut to 31 bytes agrees in every byte it has and is refused for its length alone.
  EXPECT_EQ(verifyPinnedLeaf(pin.substr(0, 31), {leaf}).Message(),
            "edge: move peer certificate does not match the pinned leaf");
}

// Builds edges from fixed domain sets and sends single requests through their full handling,
// without a real listener.
class ForwardEdgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Edge> Make(types::DomainsPtr d, bool plain) {
    auto cfg = std::make_shared<config::Config>();
    cfg->BaseDomain = "home.test";
    cfg->DashboardHost = "app.home.test";
    cfg->ApplyDefaults();
    Options o;
    o.Cfg = cfg;
    o.Logger = log::Logger::Discard();
    o.Domains = std::make_shared<types::StaticDomains>(d);
    // True lets the edge forward over plain HTTP, which needs no certificate pin; no pin function
    // is set here.
    o.PlainForward = plain;
    return New(std::move(o));
  }
  // The remote address is set by hand because there is no connection to take it from. Extra
  // headers are added before the request is served on the fixture's own io_context.
  platform::http::testing::Recorder Get(Edge& e, std::string host, std::string remote,
                                        std::vector<std::pair<std::string, std::string>> hdr = {}) {
    auto req = MakeRequest("GET", "/", host);
    req.remote_addr = remote;
    for (auto& [k, v] : hdr) req.header.Add(k, v);
    return ServeThrough(io_, e, false, std::move(req));
  }
  asio::io_context io_;
};

TEST_F(ForwardEdgeTest, AnUnreachablePeerGivesTheMovingPage) {
  // Port 1 on loopback refuses at once.
  auto d = types::WithForwards(types::NewDomains({{"", "home.test", "", "", "", true}}),
                               {{"moving.test", "127.0.0.1:1"}});
  auto e = Make(d, true);
  auto rec = Get(*e, "abc.moving.test", "127.0.0.2:4000");
  EXPECT_EQ(rec.StatusCode(), 502);
  EXPECT_EQ(rec.Header().Get("X-Quorvane-Error"), "QV-502");
  EXPECT_THAT(rec.body, HasSubstr("The tunnel at abc.moving.test is moving to another Quorvane "
                                  "server. Please try again in a moment."));
  // Already forwarded once: never again, whoever sent it.
  auto again = Get(*e, "abc.moving.test", "127.0.0.2:4000", {{"X-Quorvane-Forwarded", "1"}});
  // The marker header turns the same host into an unknown one: a 404 instead of a second relay, so
  // two servers that point at each other cannot loop.
  EXPECT_EQ(again.StatusCode(), 404);
  EXPECT_EQ(again.Header().Get("X-Quorvane-Error"), "QV-404");
}

TEST_F(ForwardEdgeTest, TheSixtyFifthPeerEmptiesTheTransportCache) {
  std::map<std::string, std::string> fwd;
  for (int i = 1; i <= 65; ++i) fwd["m" + std::to_string(i) + ".test"] = "127.0.0.1:" + std::to_string(i);
  auto e = Make(types::WithForwards(types::NewDomains({{"", "home.test", "", "", "", true}}), fwd),
                true);
  // Whether the dials succeed does not matter: a transport enters the cache before its first
  // connection is tried.
  for (int i = 1; i <= 64; ++i) Get(*e, "a.m" + std::to_string(i) + ".test", "127.0.0.2:1");
  EXPECT_EQ(e->impl()->fwd->transportCount(), 64u);
  Get(*e, "a.m65.test", "127.0.0.2:1");
  // The 65th key finds 64 entries, clears them and adds itself, hence 1 and not 65.
  EXPECT_EQ(e->impl()->fwd->transportCount(), 1u);
}

// The forward target is written as an IPv4-mapped address, so trust must compare normalised
// addresses without the port: senders use port 5000, the target 443. The unparsable second target
// must not disturb the first.
TEST_F(ForwardEdgeTest, OnlyForwardTargetsAreTrustedForwarders) {
  auto d = types::WithForwards(types::NewDomains({{"", "home.test", "", "", "", true}}),
                               {{"moving.test", "[::ffff:10.1.1.1]:443"}, {"bad.test", "nonsense"}});
  auto e = Make(d, false);
  struct Case {
    const char* name;
    std::string remote, xff, proto;
    std::string want_remote, want_proto;
  } cases[] = {
      {"trusted peer", "10.1.1.1:5000", "1.1.1.1, 203.0.113.7", "HTTPS", "203.0.113.7:0", "https"},
      {"mapped sender", "[::ffff:10.1.1.1]:5000", "2001:db8::7", "http", "[2001:db8::7]:0", "http"},
      {"unknown scheme", "10.1.1.1:5000", "203.0.113.7", "gopher", "203.0.113.7:0", ""},
      {"other sender", "10.1.1.2:5000", "203.0.113.7", "https", "10.1.1.2:5000", ""},
      {"no port", "10.1.1.1", "203.0.113.7", "https", "10.1.1.1", ""},
      {"bad last element", "10.1.1.1:5000", "203.0.113.7, junk", "https", "10.1.1.1:5000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = MakeRequest("GET", "/", "abc.moving.test");
    req.remote_addr = c.remote;
    req.header.Set("X-Forwarded-For", c.xff);
    req.header.Set("X-Forwarded-Proto", c.proto);
    // Starts empty, so an empty result shows that no scheme was accepted.
    std::string proto;
    e->impl()->acceptForwarded(req, *d, &proto);
    EXPECT_EQ(req.remote_addr, c.want_remote);
    EXPECT_EQ(proto, c.want_proto);
  }
}

}  // namespace
}  // namespace qv::edge
