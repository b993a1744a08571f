// The secrets key parser leaves no copy of the key text in freed memory, on
// success and on every refusal. The test replaces the global allocation
// functions to look into each block as it is freed while a parse runs.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/server/config/config.h"

namespace {

std::atomic<bool> g_watching{false};
const char* g_needle = nullptr;
size_t g_needle_len = 0;
std::atomic<int> g_leaks{0};

void Inspect(void* p) {
  if (p == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  size_t n = malloc_usable_size(p);
  if (n >= g_needle_len && memmem(p, n, g_needle, g_needle_len) != nullptr) ++g_leaks;
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Every form that pairs with the deletes below comes from malloc too, so the
// standard library's nothrow allocations (temporary buffers) stay matched.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace qv::config {
namespace {

TEST(ConfigParseSecretsKey, WipesTheKeyTextOnEveryPath) {
  // A key text long enough that every copy of it lives on the heap; the
  // needle is a run of it that no other data in the test holds.
  const std::string key = "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string needle = key.substr(8, 40);
  g_needle = needle.data();
  g_needle_len = needle.size();
  const std::string inputs[] = {
      "  " + key + "\n",             // accepted
      "  prod:" + key + " ",         // accepted, with an id
      "  " + key + "00 ",            // too long
      "  " + key.substr(0, 63) + "x",  // not hex
      "  Bad:" + key + " ",          // bad key id
  };
  for (const auto& in : inputs) {
    g_leaks = 0;
    g_watching = true;
    {
      auto r = ParseSecretsKey(in);
      (void)r;
    }
    g_watching = false;
    EXPECT_EQ(g_leaks.load(), 0) << in;
  }
}

}  // namespace
}  // namespace qv::config
