/*
 * Checks that SSH credentials are zeroed by a wipe and leave their source on a move, that records
 * start from zero values, and that the JSON views keep their field names and order. A small fake
 * also drives ByteCounter through its base class. The tests share no state, so they can run in any
 * order.
 */
#include "internal/server/types/records.h"

#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/server/types/interfaces.h"

namespace qv::types {
namespace {

TEST(SSHCredentials, WipeZeroesAndEmpties) {
  SSHCredentials c("hunter2", "-----BEGIN KEY-----", "pass");
  // Pointers and lengths are taken before the wipe, because afterwards the vectors report size
  // zero. The later reads count on Wipe keeping the buffers allocated; releasing them would leave
  // these pointers dangling.
  const unsigned char* pw = c.Password.data();
  const unsigned char* key = c.PrivateKey.data();
  std::size_t pw_len = c.Password.size(), key_len = c.PrivateKey.size();
  c.Wipe();
  EXPECT_TRUE(c.Password.empty());
  EXPECT_TRUE(c.PrivateKey.empty());
  EXPECT_TRUE(c.Passphrase.empty());
  // The buffers still belong to the vectors; what they held reads as zero.
  for (std::size_t i = 0; i < pw_len; ++i) EXPECT_EQ(pw[i], 0) << i;
  for (std::size_t i = 0; i < key_len; ++i) EXPECT_EQ(key[i], 0) << i;
  c.Wipe();  // again: harmless
  // The free function must accept a missing record and do nothing.
  Wipe(nullptr);
}

TEST(SSHCredentials, MoveLeavesSourceEmpty) {
  SSHCredentials a("secret", "", "");
  // Covers the move constructor; the assignment to c below covers the separate move operator,
  // which wipes its target first.
  SSHCredentials b(std::move(a));
  EXPECT_TRUE(a.Password.empty());  // NOLINT: checking the moved-from state on purpose
  EXPECT_EQ(std::string(b.Password.begin(), b.Password.end()), "secret");
  SSHCredentials c;
  c = std::move(b);
  EXPECT_TRUE(b.Password.empty());  // NOLINT
  EXPECT_EQ(c.Password.size(), 6u);
}

TEST(TypesRecords, ZeroValues) {
  EXPECT_EQ(ServerRuntime{}, ServerRuntime{});
  ServerRuntime r;
  EXPECT_FALSE(r.Connected);
  EXPECT_EQ(r.LastSeen, Time{});
  EXPECT_EQ(r.ClockOffset.count(), 0);
}

TEST(TypesRecords, JSONViews) {
  // Some fields are left unset on purpose, so the expected text shows that empty strings and zeros
  // are written out and not omitted.
  TunnelInfo t{.ID = "tn_a",
               .UserID = 7,
               .Proto = "tcp",
               .Port = 20001,
               .StartedAt = Time(std::chrono::seconds(1700000000)),
               .BytesIn = 5,
               .ServerID = "srv_main"};
  auto got = json::Marshal(t);
  ASSERT_TRUE(got.ok());
  // The comparison is exact, so renaming or reordering a field fails here. The start time of
  // 1700000000 seconds must appear as "2023-11-14T22:13:20Z".
  EXPECT_EQ(*got,
            R"({"id":"tn_a","session_id":"","user_id":7,"user_email":"","name":"","proto":"tcp",)"
            R"("public_url":"","hostname":"","port":20001,"local_addr":"","client_ip":"",)"
            R"("client_version":"","started_at":"2023-11-14T22:13:20Z","bytes_in":5,)"
            R"("bytes_out":0,"requests":0,"active_conns":0,"server_id":"srv_main"})");
  TunnelInfo back;
  // Unmarshal answers an Error, so false means success; the round trip must then restore every
  // field of the record.
  ASSERT_FALSE(json::Unmarshal(*got, back));
  EXPECT_EQ(back, t);
  EXPECT_EQ(*json::Marshal(DirectoryStats{1, 2, 3}),
            R"({"sessions":1,"http_tunnels":2,"tcp_tunnels":3})");
}

// The interfaces can be implemented and called through their base.
class FakeCounter : public ByteCounter {
 public:
  // Adds to running totals, so the two calls in the test below, (10, 0) and (0, 7), must end at 10
  // and 7.
  void AddBytes(int64_t in, int64_t out) override {
    in_ += in;
    out_ += out;
  }
  int64_t in_ = 0, out_ = 0;
};

TEST(TypesInterfaces, ByteCounterThroughBase) {
  FakeCounter f;
  ByteCounter& c = f;
  c.AddBytes(10, 0);
  c.AddBytes(0, 7);
  EXPECT_EQ(f.in_, 10);
  EXPECT_EQ(f.out_, 7);
}

}  // namespace
}  // namespace qv::types
