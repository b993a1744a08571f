/*
 * Pins down the digest texts, the accumulator's XOR arithmetic, the splitting of lists by JSON
 * size and the filtering of ticket keys. Expected values are written out by hand or built by a
 * second route, such as adding the same records in another order, so that a change of format shows
 * up as a failure.
 */
#include "internal/server/clusterproto/digest.h"

#include <gtest/gtest.h>

#include "internal/server/clusterproto/chunk.h"

namespace qv::clusterproto {
namespace {

TEST(Digest, FNVOverExactTermTexts) {
  // Published FNV-1a 64 values.
  EXPECT_EQ(FNV1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cull);
  // Version is set to 99 but does not occur in the expected texts, which shows that it is not
  // hashed.
  HostReservation h{.Host = "H", .UserID = 7, .Kind = "K", .Verified = true, .DomainID = "D", .Version = 99};
  EXPECT_EQ(HostTerm(h), FNV1a64("H|7|K|1|D"));
  h.Verified = false;
  // A negative user ID goes into the text with its sign.
  h.UserID = -3;
  EXPECT_EQ(HostTerm(h), FNV1a64("H|-3|K|0|D"));
  PortReservation p{.Port = 20001, .UserID = 7, .DomainID = "D", .Version = 5};
  EXPECT_EQ(PortTerm(p), FNV1a64("20001|7|D"));
}

TEST(Digest, Accumulator) {
  DigestAccumulator acc;
  EXPECT_EQ(acc.Digest(3), (MirrorDigest{3, 0, "0000000000000000"}));
  HostReservation h{.Host = "a.example.net", .UserID = 1, .Kind = "subdomain", .DomainID = "d"};
  PortReservation p{.Port = 20001, .UserID = 1, .DomainID = "d"};
  DigestAccumulator onlyPort;
  onlyPort.AddPort(p);
  acc.AddHost(h);
  acc.AddPort(p);
  acc.RemoveHost(h);
  // Removing h XORs its term in a second time and cancels it, and the count goes 1, 2, 1, so only
  // the port is left.
  EXPECT_EQ(acc.Digest(4), onlyPort.Digest(4));
  DigestAccumulator twice;
  twice.AddHost(h);
  twice.AddHost(h);
  // Two equal terms also cancel when both are added; only the count of 2 tells this state from the
  // empty set.
  EXPECT_EQ(twice.x, 0u);
  EXPECT_EQ(twice.count, 2);
  // The one-pass summary agrees, whatever the order.
  std::vector<HostReservation> hosts{h, {.Host = "b", .UserID = 2, .Kind = "custom", .Verified = true, .DomainID = "d"}};
  std::vector<PortReservation> ports{p};
  DigestAccumulator all;
  all.AddPort(p);
  all.AddHost(hosts[1]);
  all.AddHost(hosts[0]);
  EXPECT_EQ(MirrorDigestOf(9, hosts, ports), all.Digest(9));
  EXPECT_EQ(MirrorDigestOf(9, hosts, ports).Hash.size(), 16u);
  // With one record the XOR starts from zero, so the hash is that record's term itself.
  EXPECT_EQ(onlyPort.Digest(1).Hash, fmt::format("{:016x}", PortTerm(p)));
}

struct Small {
  int v = 0;
  bool operator==(const Small&) const = default;
};
QV_JSON_FIELDS(Small, QV_FIELD(v, "v"))  // {"v":N} is 7 bytes for one digit

TEST(Chunk, Budgets) {
  // Three records of 3 bytes each ("abc" strings) under a budget of 10.
  std::vector<std::string> three{"a", "b", "c"};
  // The array brackets and commas count too: ["a","b"] takes 9 bytes, and adding "c" would make
  // 13, over the budget of 10.
  auto pieces = Chunk(three, 10);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pieces[1], (std::vector<std::string>{"c"}));
  EXPECT_TRUE(Chunk(std::vector<std::string>{}, 10).empty());
  // An oversized record travels alone between its neighbours.
  std::vector<std::string> mixed{"a", std::string(50, 'x'), "b"};
  pieces = Chunk(mixed, 10);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], (std::vector<std::string>{std::string(50, 'x')}));
  // A budget below 2 puts every record in a piece of its own.
  EXPECT_EQ(Chunk(three, 0).size(), 3u);
  // Records: every piece's JSON stays within the budget, order kept.
  std::vector<Small> recs;
  for (int i = 0; i < 100; ++i) recs.push_back({i % 10});
  // An array of n such records takes 8n+1 bytes, so 7 of them (57 bytes) fit into 64 and 8 (65
  // bytes) do not.
  auto rpieces = Chunk(recs, 64);
  std::vector<Small> joined;
  for (const auto& p : rpieces) {
    EXPECT_LE(json::Marshal(p)->size(), 64u);
    joined.insert(joined.end(), p.begin(), p.end());
  }
  EXPECT_EQ(joined, recs);
}

TEST(TicketKeyMap, SkipsAndReplaces) {
  Time now = Time::FromUnix(1765000000);
  std::vector<TicketKey> keys{
      {"a", Bytes(32, 1), Time{}},
      {"b", Bytes(32, 2), now - std::chrono::seconds(1)},
      {"c", Bytes(32, 3), now},
      {"", Bytes(32, 4), Time{}},
      {"d", Bytes(31, 5), Time{}},
      {"a", Bytes(32, 6), Time{}},
  };
  TicketKeys m = TicketKeyMap(keys, now);
  // Only a and c remain: b ended a second before now, one key has no ID, and d is a byte short.
  ASSERT_EQ(m.size(), 2u);
  // The second key named a replaces the first, so the byte is 6 and not 1.
  EXPECT_EQ(m["a"][0], 6);
  EXPECT_EQ(m["c"][0], 3);
}

}  // namespace
}  // namespace qv::clusterproto
