#include <crypt.h>
#include <openssl/crypto.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/format/utf8.h"
#include "internal/platform/memory/wipe.h"
#include "internal/server/auth/auth.h"
#include "internal/server/auth/password_internal.h"

namespace qv::auth {

namespace {

constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 72;
constexpr unsigned long kCost = 12;
// Only ever compared against, to spend the same work where no real hash exists.
constexpr std::string_view kDummyPassword = "quorvane-dummy-password-x";

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? static_cast<int>(hc) : 1;
}

// The process-wide counting semaphore of bcrypt computations.
struct slots {
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;
  int capacity = 0;
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
};

slots& theSlots() {
  static slots* s = [] {
    auto* p = new slots;
    p->capacity = std::max(2, processors() / 2);
    p->free = p->capacity;
    return p;
  }();
  return *s;
}

std::atomic<uint64_t> computations{0};

// One bcrypt computation; the output, or empty on any failure.
std::string bcryptRun(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();  // about 32 KB: never on a small stack
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  SecureWipe(phrase.data(), phrase.size());
  std::string result;
  // Only a produced hash cost a computation: a refused setting costs none.
  if (out != nullptr && out[0] != '*') {
    result = out;
    computations.fetch_add(1, std::memory_order_relaxed);
  }
  SecureWipe(data.get(), sizeof(crypt_data));
  return result;
}

Result<std::string> bcryptHash(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Errorf("bcrypt: gensalt: {}", std::strerror(errno));
  }
  std::string h = bcryptRun(password, setting);
  if (h.empty()) return Error::New("bcrypt: hashing failed");
  return h;
}

// "$2a$", "$2b$" or "$2y$", a cost of 04 to 31, "$" and 53 characters of
// bcrypt's base64: anything else is not a hash this system can check.
bool looksLikeBcrypt(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (unsigned char c : h.substr(7)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::once_flag dummyOnce;
std::string dummyHash;  // empty when its computation failed

void burnPasswordCheck(std::string_view password) {
  std::call_once(dummyOnce, [] {
    auto h = bcryptHash(kDummyPassword);
    if (h.ok()) dummyHash = std::move(*h);
  });
  if (dummyHash.empty()) return;
  (void)bcryptRun(password, dummyHash.c_str());
}

}  // namespace

PasswordSlot::PasswordSlot() {
  slots& s = theSlots();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.free > 0; });
  --s.free;
  int now = s.active.fetch_add(1) + 1;
  int peak = s.peak.load();
  while (now > peak && !s.peak.compare_exchange_weak(peak, now)) {
  }
}

PasswordSlot::~PasswordSlot() {
  slots& s = theSlots();
  {
    std::lock_guard lk(s.mu);
    ++s.free;
    s.active.fetch_sub(1);
  }
  s.cv.notify_one();
}

int passwordSlots() { return theSlots().capacity; }

uint64_t passwordComputations() { return computations.load(); }
int passwordSlotPeak() { return theSlots().peak.load(); }
void resetPasswordSlotPeak() { theSlots().peak.store(theSlots().active.load()); }

Error ValidatePassword(std::string_view password) {
  if (password.size() < kMinPassword) return ErrPasswordTooShort;
  if (password.size() > kMaxPassword) return ErrPasswordTooLong;
  for (std::size_t i = 0; i < password.size();) {
    char32_t r;
    std::size_t n = utf8::Decode(password, i, &r);
    if (n == 0 || r == 0) return ErrPasswordInvalid;
    i += n;
  }
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return ErrPasswordTooShort;
  if (password.size() > kMaxPassword) return ErrPasswordTooLong;
  PasswordSlot slot;
  return bcryptHash(password);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPassword) return false;
  PasswordSlot slot;
  // No password (empty), a broken hash, or a password holding a NUL byte
  // (bcrypt would read it only up to there): never a match, after the same
  // work as a real check.
  if (!looksLikeBcrypt(hash) || password.find('\0') != std::string_view::npos) {
    burnPasswordCheck(password);
    return false;
  }
  std::string stored(hash);
  std::string got = bcryptRun(password, stored.c_str());
  if (got.empty()) {
    // bcrypt refused a hash that looked like one.
    burnPasswordCheck(password);
    return false;
  }
  return got.size() == stored.size() && CRYPTO_memcmp(got.data(), stored.data(), got.size()) == 0;
}

}  // namespace qv::auth
