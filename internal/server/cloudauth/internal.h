// The verifier's private state, shared by its source files and its tests:
// the cache entries with their LRU list, flights, generations, buckets,
// the call semaphore and the queue of stored copies.
//
// Lock order: genMu may be taken while mu or persistMu is held; mu and
// persistMu are never held together; nothing is taken while genMu is held.
// No database or network call and no suspension happens under any of them.
#pragma once

#include <openssl/evp.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/http/client.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/ratelimit/ratelimit.h"
#include "internal/platform/tasks/sync.h"
#include "internal/platform/tasks/wake.h"
#include "internal/server/cloudauth/cloudauth.h"
#include "internal/server/store/store.h"

namespace qv::cloudauth {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Most entries held; the least recently used goes first.
inline constexpr std::size_t kMaxEntries = 50000;
inline constexpr auto kRefusalLife = seconds(30);
inline constexpr auto kConfirmLife = seconds(60);
inline constexpr auto kRefreshPoint = seconds(45);
inline constexpr auto kAdmissionWait = seconds(3);
inline constexpr auto kStoreRead = seconds(5);
inline constexpr auto kGraceWarnEvery = seconds(60);
inline constexpr auto kCallDeadline = seconds(5);
inline constexpr auto kClientTimeout = seconds(6);
inline constexpr auto kRefreshAdmission = seconds(30);
inline constexpr auto kBatchDelay = milliseconds(200);
inline constexpr std::size_t kBatchRows = 100;
inline constexpr std::size_t kWriteQueue = 1024;
inline constexpr auto kBatchWrite = seconds(10);
inline constexpr auto kDeleteDeadline = seconds(5);
inline constexpr std::size_t kMaxAnswer = 16384;
inline constexpr int kCallSlots = 32;
inline constexpr int kRefreshSlots = 8;
inline constexpr uint64_t kMaxGen = uint64_t{1} << 62;

// A string that overwrites its bytes when it goes: for copies of keys.
class secretString {
 public:
  secretString() = default;
  explicit secretString(std::string_view s) : s_(s) {}
  secretString(secretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  secretString& operator=(secretString&&) = delete;
  secretString(const secretString&) = delete;
  ~secretString() { wipe(); }
  const std::string& str() const { return s_; }
  void wipe();

 private:
  std::string s_;
};

// The outcome of one call.
struct answer {
  std::optional<Identity> ident;
  std::optional<std::string> rejected;  // the refusal's reason
  qv::Error err;                        // temporary; wraps ErrVerifyUnavailable
  Time at{};
  uint64_t callSeq = 0;
};

struct entry {
  std::string mac;
  bool positive = false;
  std::optional<Identity> ident;
  std::string reason;
  Time at{};
  int64_t userID = 0;
  uint64_t gen = 0;
  std::optional<Identity> pending;
  Time pendingAt{};
  uint64_t pendingSeq = 0;
};

struct flight {
  uint64_t seq = 0;
  answer ans;  // written once, before answered is done
  // One count, done once ans is written: every waiter of the flight awaits
  // it with its own context.
  WaitGroup answered;
  flight() { answered.Add(); }
};

struct verifierState : std::enable_shared_from_this<verifierState> {
  ~verifierState();

  std::shared_ptr<store::Store> st;
  std::string macKey;
  EVP_MD_CTX* macInner = nullptr;  // SHA-256 after the key's inner pad
  EVP_MD_CTX* macOuter = nullptr;  // SHA-256 after the key's outer pad
  platform::http::Client client;
  log::Logger log;
  const Clock* clock = nullptr;
  std::string url;
  std::string secret;
  std::unique_ptr<re2::RE2> pattern;
  bool patternBad = false;
  std::chrono::nanoseconds grace{};
  bool requireSig = false;

  std::mutex mu;
  std::list<entry> lru;  // front: most recently used
  std::unordered_map<std::string, std::list<entry>::iterator> entries;
  std::unordered_map<int64_t, std::unordered_set<std::string>> byUser;
  std::unordered_map<std::string, std::shared_ptr<flight>> flights;
  std::unordered_set<std::string> refreshing;
  std::unordered_map<int64_t, bool> revoking;
  int bgFree = kRefreshSlots;
  bool writerStarted = false;
  std::optional<boost::asio::any_io_executor> writerEx;  // where the writer runs

  mutable std::mutex genMu;
  uint64_t base = 1;
  uint64_t counter = 1;
  std::unordered_map<int64_t, uint64_t> gens;

  std::unique_ptr<ratelimit::Limiter> general;
  std::unique_ptr<ratelimit::Limiter> reserved;
  Semaphore sem{kCallSlots};

  std::mutex persistMu;
  std::mutex queueMu;  // guards queue only; taken alone
  std::deque<store::VerifiedKey> queue;
  // The writer's wake-up, parked on the writer's strand (set under mu by the
  // writer when it starts; persist wakes it after queueing a row).
  ParkedTimer wake;

  Context ctx;
  CancelFunc cancel;
  // The spawned tasks still running; shut by Close (under mu) and the
  // Verifier's end, after which the state counts as closed.
  Gate tasks;
  std::mutex revokeMu;  // guards the handler slot's value
  std::shared_ptr<std::function<void(int64_t)>> revoke;
  std::atomic<int64_t> lastGraceWarn{0};

  Time now() const { return clock->Now(); }
  std::string keyMAC(std::string_view key) const;

  // ---- Generations (genMu) ----
  uint64_t generation(int64_t user) const;
  uint64_t currentSeq() const;
  bool genCurrent(int64_t user, uint64_t g) const;

  // ---- Cache (callers hold mu) ----
  void putLocked(entry e);
  void removeLocked(std::list<entry>::iterator it);
  void touchLocked(std::list<entry>::iterator it);

  // ---- Tasks ----
  // Starts fn on ex, counted until it ends.
  void spawn(boost::asio::any_io_executor ex, std::function<boost::asio::awaitable<void>()> fn);

  // ---- The call ----
  answer temporary(const std::string& text) const;
  // One verify call, synchronously (on the transfer pool).
  answer callBlocking(const Context& ctx, const std::string& key, const std::string& client_ip);
  boost::asio::awaitable<answer> call(Context ctx, const std::string& key,
                                      const std::string& client_ip);

  // ---- Flow ----
  bool prefilter(std::string_view key) const;
  boost::asio::awaitable<Result<result>> verifyCo(Context ctx, std::string key,
                                                  std::string client_ip, uint64_t min_seq);
  std::optional<entry> loadPersisted(const Context& ctx, const std::string& mac, Time now);
  bool usable(const Context& ctx, const entry& cand, Time now);
  uint64_t stage(const std::string& mac, const Identity& ident, Time at, uint64_t call_seq);
  boost::asio::awaitable<answer> upstream(Context ctx, std::string mac, const std::string& key,
                                          const std::string& client_ip, bool grace,
                                          uint64_t min_seq);
  boost::asio::awaitable<answer> direct(Context ctx, const std::string& key,
                                        const std::string& client_ip, bool grace);
  boost::asio::awaitable<qv::Error> acquire(Context ctx, bool grace);
  void warnGrace(std::string_view key, const qv::Error& err);

  // ---- Background ----
  void background(boost::asio::any_io_executor ex, const std::string& mac, std::string_view key,
                  const std::string& client_ip, int64_t user_id);
  boost::asio::awaitable<void> refreshTask(std::string mac, std::shared_ptr<secretString> key,
                                           std::string client_ip, int64_t user_id);
  // The refusal's users when the answer is one (to be rejected off the loop).
  std::optional<std::vector<int64_t>> applyBackground(const std::string& mac, const answer& a,
                                                      int64_t user_id, uint64_t s0);
  // Blocking: database deletions and, after Close, the handler itself.
  void reject(boost::asio::any_io_executor ex, const std::string& mac, const std::string& masked,
              const std::string& reason, Time at, const std::vector<int64_t>& users);
  void revokeUser(boost::asio::any_io_executor ex, int64_t user);
  boost::asio::awaitable<void> revokeTask(int64_t user);
  void persist(const std::string& mac, int64_t user, const std::string& external_id,
               const std::string& plan, Time at, uint64_t gen);
  void forgetUser(int64_t user);
  void flush(std::vector<store::VerifiedKey>& batch);
  boost::asio::awaitable<void> writer();
  std::shared_ptr<std::function<void(int64_t)>> handler();
};

// Age of an instant at now; 0 for instants in the future.
inline std::chrono::nanoseconds age(Time at, Time now) {
  return now > at ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - at)
                  : std::chrono::nanoseconds(0);
}

// The client IP's canonical text, IPv4 for a mapped address, empty when the
// text is not an address.
std::string normalizeIP(std::string_view ip);
std::string trimSpace(std::string_view s);

}  // namespace qv::cloudauth
