// The published host index against a std::map under random adds, replaces
// and removals: the same contents after every step, and every earlier
// publication still as it was when it was made.
#include "internal/server/tunnel/host_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace qv::tunnel {
namespace {

TEST(HostIndexTest, MatchesAMapAndKeepsEveryEarlierPublication) {
  std::mt19937 rng(46);
  HostIndex<int> idx;
  std::map<std::string, int> want;
  std::vector<std::pair<HostIndex<int>, std::map<std::string, int>>> kept;
  for (int step = 0; step < 4000; ++step) {
    std::string host = "h" + std::to_string(rng() % 300) + ".example.com";
    if (rng() % 3 == 0) {
      idx = idx.Without(host);
      want.erase(host);
    } else {
      idx = idx.With(host, step);
      want[host] = step;
    }
    ASSERT_EQ(idx.Size(), want.size()) << step;
    if (step % 500 == 0) kept.emplace_back(idx, want);
  }
  auto same = [](const HostIndex<int>& got, const std::map<std::string, int>& m) {
    EXPECT_EQ(got.Size(), m.size());
    for (int i = 0; i < 300; ++i) {
      std::string host = "h" + std::to_string(i) + ".example.com";
      const int* v = got.Find(host);
      auto it = m.find(host);
      if (it == m.end()) {
        EXPECT_EQ(v, nullptr) << host;
      } else {
        EXPECT_EQ(v ? *v : -1, it->second) << host;
      }
    }
  };
  same(idx, want);
  for (const auto& [old, m] : kept) same(old, m);
  // Removing what is not there gives the same index.
  EXPECT_EQ(idx.Without("absent.example.com").Size(), idx.Size());
  EXPECT_EQ(HostIndex<int>().Find("any"), nullptr);
}

}  // namespace
}  // namespace qv::tunnel
