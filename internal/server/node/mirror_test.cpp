// The reservation mirror: full resends through a staging set, versioned
// changes with tombstones and their bound, the look-ups' conversions, the
// digest against the control server's own computation, and "mirror.json".
#include "internal/server/node/mirror.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/server/clusterproto/digest.h"
#include "internal/server/node/state.h"
#include "internal/server/node/testutil_test.h"
#include "internal/server/records/records.h"

namespace qv::node {
namespace {

namespace cp = clusterproto;

cp::HostReservation H(std::string host, int64_t user, uint64_t v, std::string kind = "subdomain",
                      bool verified = false, std::string dom = "tdom_a") {
  return cp::HostReservation{std::move(host), user, std::move(kind), verified, std::move(dom), v};
}
cp::PortReservation P(int port, int64_t user, uint64_t v, std::string dom = "tdom_a") {
  return cp::PortReservation{port, user, std::move(dom), v};
}
cp::ReservationChunk Chunk(uint64_t v, bool reset, bool final_chunk,
                           std::vector<cp::HostReservation> hosts,
                           std::vector<cp::PortReservation> ports = {}) {
  cp::ReservationChunk c;
  c.Version = v;
  c.Reset = reset;
  c.Final = final_chunk;
  c.Hosts = std::move(hosts);
  c.Ports = std::move(ports);
  return c;
}

bool Reserved(Mirror& m, std::string_view host) {
  return m.GetReservedDomainByHostname(Context::Background(), host).ok();
}

struct counted {
  Mirror m;
  int changes = 0;
  counted() {
    m.setOnChange([this] { changes++; });
  }
};

TEST(MirrorTest, AFullResendBecomesLiveOnlyAtItsFinalChunk) {
  counted c;
  // Nothing in progress: a plain chunk is dropped.
  EXPECT_FALSE(c.m.ApplyChunk(Chunk(5, false, true, {H("lost.example.com", 1, 5)})));
  EXPECT_FALSE(Reserved(c.m, "lost.example.com"));
  EXPECT_EQ(c.m.Version(), 0u);

  EXPECT_FALSE(c.m.ApplyChunk(Chunk(7, true, false, {H("a.example.com", 1, 3)})));
  EXPECT_FALSE(c.m.ApplyChunk(Chunk(7, false, false, {H("b.example.com", 2, 4)})));
  // A new reset discards the two chunks before it.
  EXPECT_FALSE(c.m.ApplyChunk(Chunk(8, true, false, {H("c.example.com", 3, 5)})));
  EXPECT_FALSE(c.m.ApplyChunk(Chunk(8, false, false, {}, {P(2222, 3, 6)})));
  EXPECT_FALSE(Reserved(c.m, "c.example.com"));
  EXPECT_EQ(c.changes, 0);
  EXPECT_TRUE(c.m.ApplyChunk(Chunk(9, false, true, {H("d.example.com", 4, 7)})));
  EXPECT_EQ(c.changes, 1);
  EXPECT_EQ(c.m.Version(), 9u);  // raised to the final chunk's version
  EXPECT_FALSE(Reserved(c.m, "a.example.com"));
  EXPECT_FALSE(Reserved(c.m, "b.example.com"));
  EXPECT_TRUE(Reserved(c.m, "c.example.com"));
  EXPECT_TRUE(Reserved(c.m, "d.example.com"));
  EXPECT_TRUE(c.m.GetReservedPort(Context::Background(), 2222).ok());
  EXPECT_EQ(c.m.Len(), (std::pair<size_t, size_t>{2, 1}));

  // Reset and final in one chunk, empty: the live set empties at once.
  EXPECT_TRUE(c.m.ApplyChunk(Chunk(12, true, true, {})));
  EXPECT_EQ(c.m.Len(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(c.m.Version(), 12u);
  EXPECT_EQ(c.changes, 2);
}

TEST(MirrorTest, ChangesApplyOnlyWhenNewerAndReachAResendInProgress) {
  counted c;
  ASSERT_TRUE(c.m.ApplyChunk(Chunk(10, true, true, {H("a.example.com", 1, 10)})));
  c.changes = 0;
  for (uint64_t v : {9u, 10u}) {
    cp::ReservationChange ch;
    ch.Version = v;
    ch.UpsertHosts = {H("stale.example.com", 1, v)};
    EXPECT_FALSE(c.m.ApplyChange(ch)) << v;
  }
  EXPECT_EQ(c.changes, 0);
  EXPECT_FALSE(Reserved(c.m, "stale.example.com"));

  // A resend starts; a change newer than both sets reaches both, so the
  // resend does not lose it at its final chunk. Gaps are accepted.
  ASSERT_FALSE(c.m.ApplyChunk(Chunk(11, true, false, {H("a.example.com", 1, 10)})));
  cp::ReservationChange ch;
  ch.Version = 12;
  ch.UpsertHosts = {H("new.example.com", 2, 12)};
  ch.UpsertPorts = {P(3000, 2, 12)};
  EXPECT_TRUE(c.m.ApplyChange(ch));
  EXPECT_EQ(c.changes, 1);
  EXPECT_TRUE(Reserved(c.m, "new.example.com"));
  ASSERT_TRUE(c.m.ApplyChunk(Chunk(11, false, true, {})));
  EXPECT_TRUE(Reserved(c.m, "new.example.com"));
  EXPECT_TRUE(c.m.GetReservedPort(Context::Background(), 3000).ok());
  EXPECT_EQ(c.m.Version(), 12u);
}

TEST(MirrorTest, TombstonesOrderUpsertsAndDeletions) {
  mirrorSet s;
  s.version = 1;
  s.putHost(H("keep.example.com", 1, 5));
  s.putPort(P(4000, 1, 5));

  // An older deletion than the record: ignored, no tombstone either.
  cp::ReservationChange ch;
  ch.Version = 2;
  ch.DeleteHosts = {{"keep.example.com", 4}};
  ch.DeletePorts = {{" 4000 ", 4}, {"0", 9}, {"65536", 9}, {"x1", 9}};
  ASSERT_TRUE(s.applyChange(ch));
  EXPECT_EQ(s.hosts.count("keep.example.com"), 1u);
  EXPECT_EQ(s.ports.count(4000), 1u);
  EXPECT_TRUE(s.tombs.empty());

  // A deletion at or above the record's version removes it and leaves a
  // tombstone; an upsert not above the tombstone's version stays out.
  ch = {};
  ch.Version = 3;
  ch.DeleteHosts = {{"KEEP.example.com.", 6}};
  ch.DeletePorts = {{"4000", 5}};
  ASSERT_TRUE(s.applyChange(ch));
  EXPECT_TRUE(s.hosts.empty());
  EXPECT_TRUE(s.ports.empty());
  EXPECT_EQ(s.tombs.at("h:keep.example.com"), 6u);
  EXPECT_EQ(s.tombs.at("p:4000"), 5u);
  ch = {};
  ch.Version = 4;
  ch.UpsertHosts = {H("keep.example.com", 1, 6)};
  ch.UpsertPorts = {P(4000, 1, 5)};
  ASSERT_TRUE(s.applyChange(ch));
  EXPECT_TRUE(s.hosts.empty());
  EXPECT_TRUE(s.ports.empty());
  EXPECT_EQ(s.digest.count, 0);

  // A chunk's record is stored regardless and clears the tombstone.
  s.putHost(H("keep.example.com", 1, 1));
  EXPECT_EQ(s.hosts.count("keep.example.com"), 1u);
  EXPECT_EQ(s.tombs.count("h:keep.example.com"), 0u);
  // A newer upsert replaces it; a deletion of an unknown key still leaves a
  // tombstone that holds off an older upsert.
  ch = {};
  ch.Version = 5;
  ch.UpsertHosts = {H("keep.example.com", 7, 2)};
  ch.DeleteHosts = {{"gone.example.com", 9}};
  ASSERT_TRUE(s.applyChange(ch));
  EXPECT_EQ(s.hosts.at("keep.example.com").UserID, 7);
  EXPECT_EQ(s.tombs.at("h:gone.example.com"), 9u);
  EXPECT_EQ(s.digest.count, 1);
}

TEST(MirrorTest, ThePrunedTombstoneIsTheOneWithTheLowestVersion) {
  mirrorSet s;
  cp::ReservationChange ch;
  ch.Version = 1;
  for (size_t i = 0; i <= kMaxMirrorTombs; ++i) {
    // Versions 2 .. 100,002 spread over the keys (7919 is coprime with
    // 100,001); key 0 holds the lowest, 2.
    uint64_t v = 2 + (i * 7919) % (kMaxMirrorTombs + 1);
    ch.DeleteHosts.push_back({"h" + std::to_string(i) + ".example.com", v});
  }
  ASSERT_TRUE(s.applyChange(ch));
  ASSERT_EQ(s.tombs.size(), kMaxMirrorTombs);
  uint64_t lowest = UINT64_MAX;
  for (const auto& [k, v] : s.tombs) lowest = std::min(lowest, v);
  EXPECT_EQ(lowest, 3u);
  EXPECT_EQ(s.tombs.count("h0.example.com"), 0u);  // i = 0 had version 2
}

TEST(MirrorTest, LookUpsNormaliseHostsAndConvertRecords) {
  Mirror m;
  ASSERT_TRUE(m.ApplyChunk(
      Chunk(3, true, true,
            {H("Shop.Example.COM.", 5, 2, "", false, "tdom_a"),
             H("app.example.com", 5, 3, "custom", true, "tdom_b"), H("other.example.com", 6, 3),
             H("  ", 6, 3), H("nouser.example.com", 0, 3)},
            {P(0, 5, 1), P(65536, 5, 1), P(2000, 0, 1), P(65535, 5, 4, "tdom_c")})));
  auto ctx = Context::Background();
  for (std::string_view host :
       {"shop.example.com", "SHOP.example.com:8443", " shop.example.com. "}) {
    auto d = m.GetReservedDomainByHostname(ctx, host);
    ASSERT_TRUE(d.ok()) << host;
    EXPECT_EQ(d->Hostname, "shop.example.com");
    EXPECT_EQ(d->Kind, "subdomain");
    EXPECT_EQ(d->UserID, 5);
    EXPECT_EQ(d->TunnelDomainID, "tdom_a");
    EXPECT_EQ(d->Version, 2u);
    EXPECT_FALSE(d->Verified());
  }
  auto custom = m.GetReservedDomainByHostname(ctx, "app.example.com");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->Kind, "custom");
  EXPECT_EQ(custom->VerifiedAt, Time::FromUnix(1));
  EXPECT_TRUE(
      Is(m.GetReservedDomainByHostname(ctx, "nouser.example.com").error(), records::ErrNotFound));
  EXPECT_TRUE(Is(m.GetReservedPort(ctx, 2000).error(), records::ErrNotFound));
  auto port = m.GetReservedPort(ctx, 65535);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port->UserID, 5);
  EXPECT_EQ(port->TunnelDomainID, "tdom_c");
  EXPECT_EQ(m.ReservedPortSet(), (std::map<int, int64_t>{{65535, 5}}));

  auto hosts = m.UserHosts(5);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].Hostname, "app.example.com");
  EXPECT_EQ(hosts[1].Hostname, "shop.example.com");
  EXPECT_TRUE(m.UserHosts(99).empty());
  // Only the three usable hosts and the one usable port are counted.
  EXPECT_EQ(m.Digest().Count, 4);
}

TEST(MirrorTest, TheDigestEqualsTheControlServersForTheSameRecords) {
  EXPECT_EQ(Mirror().Digest(), (cp::MirrorDigest{0, 0, "0000000000000000"}));

  Mirror m;
  ASSERT_TRUE(m.ApplyChunk(
      Chunk(4, true, true, {H("a.example.com", 1, 1), H("b.example.com", 2, 2, "custom", true)},
            {P(2000, 1, 3)})));
  cp::ReservationChange ch;
  ch.Version = 6;
  ch.UpsertHosts = {H("a.example.com", 3, 5), H("c.example.com", 4, 5)};
  ch.DeleteHosts = {{"b.example.com", 6}};
  ch.UpsertPorts = {P(2001, 4, 6)};
  ch.DeletePorts = {{"2000", 6}};
  ASSERT_TRUE(m.ApplyChange(ch));

  std::vector<cp::HostReservation> hosts = {H("a.example.com", 3, 5), H("c.example.com", 4, 5)};
  std::vector<cp::PortReservation> ports = {P(2001, 4, 6)};
  EXPECT_EQ(m.Digest(), cp::MirrorDigestOf(6, hosts, ports));
}

TEST(MirrorTest, TheStateFileRestoresTheSameLiveSet) {
  auto dir = testutil::TestDir("mirror");
  Mirror m;
  ASSERT_TRUE(m.ApplyChunk(
      Chunk(8, true, true, {H("b.example.com", 1, 2), H("A.example.com", 2, 3, "custom", true)},
            {P(3001, 1, 4), P(3000, 2, 4)})));
  auto store = stateStore::New(dir.string(), std::chrono::seconds(1), log::Logger(), nullptr);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_FALSE((*store)->write("mirror.json", m.state()));
  std::string body = testutil::ReadFile(dir / "mirror.json");
  // Hosts by their text as received ("A" before "b"), ports ascending.
  EXPECT_LT(body.find("A.example.com"), body.find("b.example.com"));
  EXPECT_LT(body.find("3000"), body.find("3001"));

  mirrorState loaded;
  ASSERT_TRUE(*(*store)->load("mirror.json", loaded));
  counted back;
  back.m.restore(loaded.Version, loaded.Hosts, loaded.Ports);
  EXPECT_EQ(back.changes, 0);
  EXPECT_EQ(back.m.Digest(), m.Digest());
  EXPECT_EQ(back.m.state(), m.state());
  EXPECT_TRUE(Reserved(back.m, "a.example.com"));
}

}  // namespace
}  // namespace qv::node
