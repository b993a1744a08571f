// Register and unregister rates of the registry's published host index at
// 100,000 live tunnels: each step publishes a new index (one host added,
// then removed) while a reader keeps the previous one, beside the former
// way, a copy of the whole map per publication. Lookups per second in the
// published index are printed beside a hash map's.
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/server/tunnel/host_index.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string Host(uint64_t i) {
  std::string h = std::to_string(i);
  h.insert(0, 1, 't');
  h.append(".tunnel.example.com");
  return h;
}

double Seconds(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

// The machine's load average, printed with the figures.
std::string Load() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char buf[64] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  // The three averages only.
  std::size_t cut = 0;
  for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = s.find(' ', cut + 1);
  return cut == std::string::npos ? s : s.substr(0, cut);
}

}  // namespace

int main() {
  std::printf("load average at the start: %s\n", Load().c_str());
  constexpr int kLive = 100'000;
  using Index = qv::tunnel::HostIndex<std::weak_ptr<int>>;
  using Map = std::unordered_map<std::string, std::weak_ptr<int>>;
  auto value = std::make_shared<int>(1);
  Index idx;
  Map map;
  for (int i = 0; i < kLive; ++i) {
    idx = idx.With(Host(i), value);
    map.emplace(Host(i), value);
  }
  // Each step: register a new host, then unregister it; two publications.
  int steps = 100'000;
  auto idx_ptr = std::make_shared<const Index>(idx);
  auto t0 = Clock::now();
  for (int s = 0; s < steps; ++s) {
    std::string h = Host(kLive + s);
    auto reader = idx_ptr;  // a loop still holding the previous publication
    idx_ptr = std::make_shared<const Index>(idx_ptr->With(h, value));
    idx_ptr = std::make_shared<const Index>(idx_ptr->Without(h));
  }
  double tree = Seconds(t0);
  int copy_steps = 50;
  auto map_ptr = std::make_shared<const Map>(map);
  t0 = Clock::now();
  for (int s = 0; s < copy_steps; ++s) {
    std::string h = Host(kLive + s);
    auto m = std::make_shared<Map>(*map_ptr);
    m->emplace(h, value);
    map_ptr = m;
    m = std::make_shared<Map>(*map_ptr);
    m->erase(h);
    map_ptr = m;
  }
  double copy = Seconds(t0);
  std::printf("host index at %d live tunnels: %.0f register+unregister pairs/s (%.2f us a pair), "
              "whole-map copy per publication %.1f pairs/s (%.2f ms a pair)\n",
              kLive, steps / tree, tree / steps * 1e6, copy_steps / copy, copy / copy_steps * 1e3);
  std::mt19937 rng(46);
  std::vector<std::string> keys;
  for (int i = 0; i < 1'000'000; ++i) keys.push_back(Host(rng() % kLive));
  std::size_t found = 0;
  t0 = Clock::now();
  for (const auto& k : keys) found += idx_ptr->Find(k) != nullptr;
  double look_tree = Seconds(t0);
  t0 = Clock::now();
  for (const auto& k : keys) found += map_ptr->count(k);
  double look_map = Seconds(t0);
  // One tunnel's host again and again (the path stays in cache).
  std::string hot = Host(kLive / 2);
  t0 = Clock::now();
  for (std::size_t i = 0; i < keys.size(); ++i) found += idx_ptr->Find(hot) != nullptr;
  double hot_tree = Seconds(t0);
  t0 = Clock::now();
  for (std::size_t i = 0; i < keys.size(); ++i) found += map_ptr->count(hot);
  double hot_map = Seconds(t0);
  std::printf("lookups of random live hosts: index %.1f M/s, hash map %.1f M/s; of one host: "
              "index %.1f M/s, hash map %.1f M/s (%zu found)\n",
              keys.size() / look_tree / 1e6, keys.size() / look_map / 1e6,
              keys.size() / hot_tree / 1e6, keys.size() / hot_map / 1e6, found);
  std::printf("load average at the end: %s\n", Load().c_str());
  return found == 4 * keys.size() ? 0 : 1;
}
