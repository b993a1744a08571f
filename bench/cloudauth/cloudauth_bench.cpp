// Cache hits of the key verifier (one key MAC, the map and the LRU list
// under one mutex, the outcome copied out) over 10,000 keys, beside a bare
// HMAC-SHA256 of the same keys in the same run, on 1 and 8 threads; prints
// the time per operation and the ratio of a hit to the bare HMAC.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/tasks/runtime.h"
#include "internal/server/cloudauth/internal.h"
#include "internal/server/config/config.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 10000;
constexpr int kRounds = 20;
const std::string kMACKey = "bench-mac-key-0123456789abcdef0123456789";

std::vector<std::string> makeKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) keys.push_back("ck_live_" + std::to_string(1000000 + i) + "_abcdefghijklmnop");
  return keys;
}

// One pass per round over the keys from a starting offset; the ns per hit.
boost::asio::awaitable<uint64_t> hits(std::shared_ptr<cloudauth::Verifier> v,
                                      const std::vector<std::string>* keys, int offset) {
  uint64_t failures = 0;
  for (int r = 0; r < kRounds; r++) {
    for (int i = 0; i < kKeys; i++) {
      const std::string& k = (*keys)[(i + offset) % kKeys];
      auto out = co_await v->Verify(Context::Background(), k, "203.0.113.9");
      if (!out.ok() || out->fresh) failures++;
    }
  }
  co_return failures;
}

double bareHMAC(const std::vector<std::string>& keys, int threads) {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::atomic<uint64_t> sink{0};
  auto work = [&](int offset) {
    unsigned char out[32];
    unsigned int len = 0;
    uint64_t x = 0;
    for (int r = 0; r < kRounds; r++) {
      for (int i = 0; i < kKeys; i++) {
        const std::string& k = keys[(i + offset) % kKeys];
        HMAC(md, kMACKey.data(), static_cast<int>(kMACKey.size()),
             reinterpret_cast<const unsigned char*>(k.data()), k.size(), out, &len);
        x += out[0];
      }
    }
    sink += x;
  };
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) ts.emplace_back(work, t * 997);
  for (auto& t : ts) t.join();
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / (static_cast<double>(kKeys) * kRounds * threads);
}

double verifierHits(std::shared_ptr<cloudauth::Verifier> v, const std::vector<std::string>& keys,
                    int threads) {
  Runtime rt(threads);
  auto start = Clock::now();
  std::vector<std::future<uint64_t>> fs;
  for (int t = 0; t < threads; t++) {
    fs.push_back(boost::asio::co_spawn(rt.LoopExecutor(t), hits(v, &keys, t * 997),
                                       boost::asio::use_future));
  }
  uint64_t failures = 0;
  for (auto& f : fs) failures += f.get();
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (failures != 0) std::printf("warning: %llu lookups were not cache hits\n",
                                 static_cast<unsigned long long>(failures));
  return ns / (static_cast<double>(kKeys) * kRounds * threads);
}

}  // namespace

int main() {
  config::Config cfg;
  // Never called: every lookup below is a hit.
  cfg.Integration.VerifyURL = "http://127.0.0.1:9/verify";
  cfg.Integration.VerifySecret = std::string(40, 's');
  FakeClock clock;
  auto v = cloudauth::NewVerifier(&cfg, nullptr, kMACKey, nullptr, log::Logger::Discard(), &clock);
  auto keys = makeKeys();
  auto& s = v->state();
  {
    std::lock_guard lk(s.mu);
    for (int i = 0; i < kKeys; i++) {
      cloudauth::entry e;
      e.mac = v->KeyMAC(keys[i]);
      e.positive = true;
      e.ident = cloudauth::Identity{"cust_" + std::to_string(i), "", "", "pro", "active", {}};
      e.at = clock.Now();
      e.userID = i + 1;
      e.gen = v->Generation(i + 1);
      s.putLocked(std::move(e));
    }
  }
  std::printf("cloudauth cache-hit verify over %d keys, %d rounds\n", kKeys, kRounds);
  for (int threads : {1, 8}) {
    // Alternate the two so that neither gets a warmer machine.
    double hmac1 = bareHMAC(keys, threads);
    double hit = verifierHits(v, keys, threads);
    double hmac2 = bareHMAC(keys, threads);
    double hmac = (hmac1 + hmac2) / 2;
    std::printf("threads=%d  bare HMAC-SHA256 %.0f ns/op  cache hit %.0f ns/op  ratio %.2f\n",
                threads, hmac, hit, hit / hmac);
  }
  (void)v->Close(Context::Background());
  return 0;
}
