// The client transport. Each pooled connection (Conn) belongs to one host
// pool. The idle connections are kept per loop: a round trip takes one that
// went idle on its own loop and a finished exchange puts its connection back
// on the loop it ran on, each under that loop's own small lock, so that the
// loops that serve one host never meet on a lock per request. The one mutex
// of the transport guards the counts, the waiter queues and the closed flag;
// it is taken to dial, to drop a connection, and when callers wait for a
// connection slot. The cap on idle connections is the host's, all loops
// together: an atomic count per host, reserved as a connection is listed and
// given back wherever one leaves a list, so that it holds without a lock the
// loops share. An idle connection is watched: when the peer closes it
// or sends anything while idle, the watch drops it. A stream with an idle
// notice of its own (a multiplexed stream) is armed as it goes idle and
// disarmed as a round trip takes it, and that round trip writes its request
// and reads the answer's first bytes in one operation of the stream (one
// hand-over to the stream's loop and one completion back, where a write and
// a read cost two of each). Any other idle connection keeps one read pending
// (the watcher), which becomes the first read of the answer when a round
// trip takes it. An answer head in the plain, common form is read by our own
// quick reader (plain_head.h), whose answers need no parser for their
// length-delimited bodies; every other answer is parsed with Beast's strict
// parser fed from our own buffer, as the server does, so no Beast stream
// algorithm is instantiated.
#include "internal/platform/http/transport.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/context/await.h"
#include "internal/platform/context/on_done_weak.h"
#include "internal/platform/http/conn_writer.h"
#include "internal/platform/http/parser_base.h"
#include "internal/platform/http/plain_head.h"
#include "internal/platform/http/spare_strings.h"
#include "internal/platform/memory/pool.h"
#include "internal/platform/stream/forwarding_stream.h"
#include "internal/platform/stream/prefix_stream.h"
#include "internal/platform/tasks/counted_mutex.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace asio = boost::asio;
using namespace std::string_view_literals;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

const Error ErrTransportClosed = Error::New("http: transport closed");
const Error ErrResponseHeadersTooLarge =
    Error::New("http: server response headers exceeded the limit");
const Error ErrMalformedResponse = Error::New("http: malformed response");
const Error ErrRequestBodyFailed = Error::New("http: request body failed");

namespace {

using SignalChannel = asio::experimental::concurrent_channel<void(error_code)>;
using ReadChannel = asio::experimental::concurrent_channel<void(error_code, std::size_t)>;

constexpr std::size_t kMaxChunkLine = 64 << 10;
constexpr std::size_t kMaxChunkSizeLine = 4096;
// The largest request body sent with its head in one write when the whole
// body is already in memory.
constexpr int64_t kGatherBodyBytes = 64 << 10;
// How long a finished answer waits for its request's writer to report.
constexpr auto kWriterGrace = std::chrono::seconds(1);

bool Idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

bool SaysZeroLength(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// Beast's response parser with our callbacks: fields into our Headers, body
// bytes (through the shared base) into the buffer a body read is filling.
class ResponseParser final : public detail::ParserBase<false> {
 public:
  explicit ResponseParser(TransportResponse* resp) : resp_(resp) {}
  int version = 11;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = {};
  }
  void on_response_impl(int code, boost::beast::string_view reason, int v,
                        error_code& ec) override {
    resp_->status = code;
    resp_->reason.assign(reason.data(), reason.size());
    version = v;
    resp_->proto_major = v / 10;
    resp_->proto_minor = v % 10;
    ec = {};
  }
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override {
    ec = {};
    if (header_done_) return;  // trailers are dropped
    resp_->header.AddCanonical(
        CanonicalFieldKey(static_cast<unsigned>(f), std::string_view(name.data(), name.size())),
        detail::FieldValue(std::string_view(value.data(), value.size())));
  }

  TransportResponse* resp_;
};

}  // namespace

struct HostPool;

// The read buffers of the usual size (a tunnel's pool and the default),
// recycled: a pool that keeps a few dozen idle connections under many more
// visitors drops and dials a connection for every few requests, and a fresh
// 32 KiB heap block each time went through the allocator's slow path for
// large blocks (with its merging of free neighbours) at the dial and again
// at the close. A loop keeps as many free as it has connections, up to 16
// (512 KiB). They are not wiped: like the heap blocks before them, they
// hold answers read from the peer, never this side's requests.
using DialReadBuffers =
    memory::BufferPool<memory::PoolConfig{.size = 32 << 10, .keep = 4, .keep_max = 16}>;

// A connection's read buffer. Its bytes are never read before a read of the
// stream has written them, so it is not zeroed when it is made: a pool that
// keeps a few dozen idle connections dials often under many visitors, and
// zeroing 32 KiB at each dial wrote the whole buffer (every page faulted in,
// the core's first-level cache flushed) for an answer of a few hundred bytes.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t n)
      : pooled_(n == DialReadBuffers::kSize),
        p_(pooled_ ? DialReadBuffers::Take() : new char[n]),
        n_(n) {}
  ~ReadBuffer() { Free(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  char* data() { return p_; }
  const char* data() const { return p_; }
  std::size_t size() const { return n_; }
  // Grows to n bytes, keeping the first size() as they are.
  void resize(std::size_t n) {
    if (n <= n_) return;
    char* q = new char[n];
    std::memcpy(q, p_, n_);
    Free();
    pooled_ = false;
    p_ = q;
    n_ = n;
  }

 private:
  void Free() {
    if (pooled_) {
      DialReadBuffers::Give(p_);
    } else {
      delete[] p_;
    }
  }
  bool pooled_;
  char* p_;
  std::size_t n_;
};

// The most room a pooled connection keeps for the next request's head.
constexpr std::size_t kKeptHeadBytes = 2048;

// The request heads' strings of connections that have closed, kept per
// thread with their room: a pool that keeps a few dozen idle connections
// under many more visitors dials a connection for every few requests, and
// each new one's first head grew a string of its own from the heap (and its
// close freed it). A loop keeps as many as it has connections, up to 512.
using HeadStrings = memory::Spares<
    std::string, memory::SparesConfig{.keep = 16, .max_bytes = kKeptHeadBytes, .keep_max = 512}>;

// One connection of a pool. Fields marked "pool" are guarded by State::mu,
// fields marked "idle" by the lock of the loop shard it last went idle in
// (and, for `dead`, by both); the buffer is used by one owner at a time (the
// watcher while idle, then the round trip that took the connection).
struct PConn : std::enable_shared_from_this<PConn> {
  PConn(StreamPtr s, std::size_t bufsize)
      : stream(std::move(s)), head(HeadStrings::Take()), buf(bufsize) {}
  ~PConn() {
    detail::GiveShortString(host);
    const std::size_t room = head.capacity();
    head.clear();
    HeadStrings::Give(std::move(head), room);
  }

  StreamPtr stream;
  std::string host;
  std::string head;  // the request head being written by the round trip that holds it
  ReadBuffer buf;
  std::size_t beg = 0, end = 0;

  // idle; written under the shard's lock, read without it by the watcher
  std::atomic<bool> in_use{true};
  // The loop shard it last went idle in; written by the holder of the
  // connection, read by the watcher and the sweeper to find the lock.
  std::atomic<int> shard{0};
  // pool and idle: closed and no longer counted (atomic for the sweeper, as
  // below)
  std::atomic<bool> dead{false};
  // The count of its host's idle connections (HostPool::idle), set at the
  // dial: one more while it is listed idle. Used only while the connection
  // counts for its host, which keeps the host's pool (and so the count).
  std::atomic<int>* idle_count = nullptr;
  // idle (or the exchange that holds the connection): the watcher's read is
  // pending or its result unclaimed
  bool watching = false;
  // Set at the dial: the stream watches itself while idle (SetIdleNotice),
  // so no read is kept pending on it.
  bool idle_notice = false;
  // Set at the dial: the loop whose thread alone may drive the stream, or
  // nullptr when any loop's may. A TLS stream runs its record engine on the
  // thread that calls it and on the one its socket completes on, so a round
  // trip on another loop would run it beside the idle watch (or the last
  // exchange's reads) on the same connection: such a connection serves only
  // round trips on the loop it was dialled on. A plain socket and a
  // multiplexed stream take their operations from any loop.
  asio::io_context* home = nullptr;
  // idle; atomic because the sweeper may glance at them under the lock of a
  // shard the connection has just left (it then checks again)
  std::atomic<uint64_t> idle_gen{0};
  std::atomic<std::chrono::steady_clock::rep> idle_since{0};  // when it last went idle
  int exchanges = 0;

  // The idle watch's result (see Watch): made at the dial for a stream
  // that has no idle notice; one that has (a multiplexed stream) never
  // needs it, and a channel costs two heap blocks to make.
  std::optional<ReadChannel> watch_ch;
  // The pool, for the watcher of an idle connection to drop it: set once at
  // the dial, so that the watch of every exchange holds the connection alone
  // and counts nothing on the pool's own count, which every loop's round
  // trips share.
  std::weak_ptr<Transport::State> pool;

  void Compact() {
    if (beg == end) {
      beg = end = 0;
    } else if (beg > 0) {
      std::memmove(buf.data(), buf.data() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
  }
  // The loop whose thread uses the stream now: the exchange that holds the
  // connection, or the one whose watch it waits under while idle (nullptr:
  // the stream's own executor). A connection goes idle on the loop of its
  // last exchange and may be taken by another loop's round trip, whose
  // reads and writes are then made from that loop's thread: a close posted
  // to the loop it was dialled on would run beside them.
  std::atomic<asio::io_context*> user_loop{nullptr};

  // From any thread: the stream is closed where it is used.
  void CloseStream() {
    auto s = stream;
    if (asio::io_context* io = user_loop.load(std::memory_order_acquire)) {
      asio::post(io->get_executor(), [s] { s->Close(); });
      return;
    }
    asio::post(s->get_executor(), [s] { s->Close(); });
  }
};
using PConnPtr = std::shared_ptr<PConn>;

static std::atomic<std::size_t> live_idle_reapers{0};

// What ends a round trip whose context ended: its connection is torn down.
void CloseConnStream(void* c) { static_cast<PConn*>(c)->CloseStream(); }

namespace {

// The loop the calling thread runs (nullptr off the runtime's loops).
asio::io_context* CallerLoop() {
  Runtime* rt = Runtime::Current();
  const int i = Runtime::CurrentLoopIndex();
  return rt && i >= 0 ? &rt->Loop(i) : nullptr;
}

struct Waiter {
  SignalChannel ch;
  asio::io_context* loop = CallerLoop();  // the loop it waits on (nullptr: none)
  bool delivered = false;  // pool
  PConnPtr conn;           // pool: an idle connection handed over, or none (a dial permit)
  Error err;               // pool: the transport closed
  explicit Waiter(asio::any_io_executor ex) : ch(ex, 1) {}
};

}  // namespace

struct HostPool {
  int total = 0;  // dialling, busy, idle and upgraded
  std::deque<std::shared_ptr<Waiter>> waiters;
  // The host's connections listed idle, on every loop's list together:
  // written without mu, by whoever lists a connection or takes one off a
  // list (under that list's lock), so that the idle cap is the host's and
  // not each loop's.
  std::atomic<int> idle{0};
};

// The idle connections that went idle on one loop, by host (most recently
// used last). Its lock is taken by that loop, and by other threads only to
// drop a connection, to serve a waiter or to close the transport.
struct IdleShard {
  using Idle = std::unordered_map<std::string, std::vector<PConnPtr>>;
  std::mutex mu;
  Idle idle;  // mu
  // The entry found last (mu): a loop's requests nearly always go to the
  // host of the one before (a tunnel's transport has one host), whose list
  // then costs a compare of the name instead of its hash and a search on
  // every take and every put. Entries outlive a rehash; the one erase
  // (EraseIfEmpty) clears this with its entry.
  Idle::value_type* last = nullptr;

  // The idle list of host, or null when it has none (mu).
  std::vector<PConnPtr>* Find(const std::string& host) {
    if (last != nullptr && last->first == host) return &last->second;
    auto it = idle.find(host);
    if (it == idle.end()) return nullptr;
    last = &*it;
    return &it->second;
  }
  // The idle list of host, made empty when it has none (mu).
  std::vector<PConnPtr>& List(const std::string& host) {
    if (auto* l = Find(host)) return *l;
    auto it = idle.try_emplace(host).first;
    last = &*it;
    return it->second;
  }
  // Drops host's list when it is empty (mu).
  void EraseIfEmpty(const std::string& host) {
    auto it = idle.find(host);
    if (it == idle.end() || !it->second.empty()) return;
    if (last == &*it) last = nullptr;
    idle.erase(it);
  }
};

struct Transport::State : std::enable_shared_from_this<Transport::State> {
  TransportOptions opts;
  // Taken by every loop that reaches the pool, so it is kept off the path
  // of a request that finds an idle connection on its own loop; counted, so
  // that a test can show it.
  mutable CountedMutex mu;
  std::atomic<bool> closed{false};                  // written under mu
  std::unordered_map<std::string, HostPool> pools;  // mu
  // Callers waiting for a connection slot, all hosts together (written
  // under mu): a connection going idle looks for a waiter only when some
  // caller waits.
  std::atomic<int> waiting{0};
  // Shard 0 for threads that run no loop, then one per loop index.
  std::unique_ptr<IdleShard[]> shards;
  int n_shards = 1;
  // Ends at Close: the idle sweeper stops waiting.
  Context close_ctx;
  CancelFunc close_cancel;
  // The sweeper that closes connections idle for the idle time-out runs
  // (see Sweep); set by whoever starts it, cleared by it as it ends.
  std::atomic<bool> sweeping{false};

  int CurrentShard() const {
    int loop = Runtime::CurrentLoopIndex();
    if (loop < 0 || n_shards == 1) return 0;
    return 1 + loop % (n_shards - 1);
  }

  // With mu held: one fewer connection counts for host; a waiter may dial.
  void ReleaseCountLocked(const std::string& host) {
    auto it = pools.find(host);
    if (it == pools.end()) return;
    HostPool& p = it->second;
    --p.total;
    GrantLocked(p);
    if (p.total == 0 && p.waiters.empty()) {
      // No connection of the host is left, idle ones included: its empty
      // idle lists go too.
      for (int i = 0; i < n_shards; ++i) {
        std::lock_guard sl(shards[i].mu);
        shards[i].EraseIfEmpty(host);
      }
      pools.erase(it);
    }
  }
  void GrantLocked(HostPool& p) {
    while (!p.waiters.empty() &&
           (opts.max_conns_per_host <= 0 || p.total < opts.max_conns_per_host)) {
      auto w = p.waiters.front();
      p.waiters.pop_front();
      waiting.fetch_sub(1);
      ++p.total;
      w->delivered = true;
      w->ch.try_send(error_code());
    }
  }

  // With the lock of a shard whose list c has just left: its host has one
  // idle connection fewer.
  static void LeftIdleList(const PConnPtr& c) {
    c->idle_count->fetch_sub(1, std::memory_order_relaxed);
  }

  // With the shard's lock held: takes c off its idle list.
  static void UnlistLocked(IdleShard& sh, const PConnPtr& c) {
    if (auto* list = sh.Find(c->host); list != nullptr && std::erase(*list, c) > 0) {
      LeftIdleList(c);
    }
  }

  // With mu held: marks a connection closed and no longer counted; false
  // when it already was.
  bool MarkDeadLocked(const PConnPtr& c) {
    {
      IdleShard& sh = shards[c->shard.load()];
      std::lock_guard sl(sh.mu);
      if (c->dead) return false;
      c->dead = true;
      if (!c->in_use) UnlistLocked(sh, c);
    }
    ReleaseCountLocked(c->host);
    return true;
  }

  // Takes an idle connection of host from shard i (its lock held by the
  // caller): the most recently used one. One whose idle notice reports that
  // something came while it was idle (its notice is on its way) is taken
  // off the list into stale instead, for the caller to drop once the
  // shard's lock is released.
  // A connection bound to another loop than caller's (PConn::home) is left
  // where it is.
  static bool TakeFromLocked(IdleShard& sh, const std::string& host, asio::io_context* caller,
                             PConnPtr* out, std::vector<PConnPtr>* stale) {
    auto* found = sh.Find(host);
    if (found == nullptr) return false;
    auto& list = *found;
    for (std::size_t i = list.size(); i-- > 0;) {
      if (list[i]->home != nullptr && list[i]->home != caller) continue;
      PConnPtr c = std::move(list[i]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      LeftIdleList(c);
      c->in_use = true;
      if (c->idle_notice && !c->stream->DisarmIdleNotice()) {
        stale->push_back(std::move(c));
        continue;
      }
      *out = std::move(c);
      return true;
    }
    return false;
  }

  // With mu held: an idle connection of host from any loop, this one's
  // first (a caller that would otherwise dial or wait), that a round trip on
  // caller may use.
  bool TakeAnyIdleLocked(const std::string& host, asio::io_context* caller, PConnPtr* out,
                         bool* watching) {
    int mine = CurrentShard();
    std::vector<PConnPtr> stale;
    bool found = false;
    for (int k = 0; k < n_shards && !found; ++k) {
      IdleShard& sh = shards[(mine + k) % n_shards];
      std::lock_guard sl(sh.mu);
      if (TakeFromLocked(sh, host, caller, out, &stale)) {
        *watching = (*out)->watching;
        found = true;
      }
    }
    for (auto& c : stale) {
      if (MarkDeadLocked(c)) c->CloseStream();
    }
    return found;
  }

  // With mu held: idle connections go to the callers waiting for host.
  void ServeWaitersLocked(const std::string& host) {
    auto it = pools.find(host);
    if (it == pools.end()) return;
    HostPool& p = it->second;
    while (!p.waiters.empty()) {
      PConnPtr c;
      bool watching = false;
      auto w = p.waiters.front();
      if (!TakeAnyIdleLocked(host, w->loop, &c, &watching)) {
        // What is idle is bound to other loops: one of those goes, and the
        // slot it frees lets the first waiter dial (its own loop's
        // connections may all be busy while the others idle for good).
        if (!DropBoundIdleLocked(host)) return;
        continue;
      }
      p.waiters.pop_front();
      waiting.fetch_sub(1);
      w->delivered = true;
      w->conn = std::move(c);
      w->ch.try_send(error_code());
    }
  }

  // With mu held: closes one idle connection of host that is bound to a loop
  // (PConn::home); false when there is none. Its slot goes to the first
  // waiter.
  bool DropBoundIdleLocked(const std::string& host) {
    PConnPtr victim;
    for (int i = 0; i < n_shards && !victim; ++i) {
      IdleShard& sh = shards[i];
      std::lock_guard sl(sh.mu);
      auto* list = sh.Find(host);
      if (list == nullptr) continue;
      for (auto it = list->begin(); it != list->end(); ++it) {
        if ((*it)->home == nullptr) continue;
        // Taken off the list as a round trip would take it, so that no
        // round trip on its loop takes it once the shard's lock is let go.
        victim = std::move(*it);
        list->erase(it);
        LeftIdleList(victim);
        victim->in_use = true;
        break;
      }
    }
    if (!victim) return false;
    if (MarkDeadLocked(victim)) victim->CloseStream();
    return true;
  }

  // Ends a connection that will not be reused.
  void Drop(const PConnPtr& c) {
    {
      std::lock_guard lk(mu);
      if (!MarkDeadLocked(c)) return;
    }
    c->CloseStream();
  }

  // Ends a connection that the calling thread's exchange has just used and
  // that is listed nowhere (Put's surplus): closed here, at once, where it
  // was used, instead of through a hand-over to the same loop (which cost
  // a queued operation for every surplus connection under many visitors).
  // Elsewhere (off the loops, or a stream bound to another loop) it goes
  // as Drop closes it.
  void DropAfterUse(const PConnPtr& c) {
    {
      std::lock_guard lk(mu);
      if (!MarkDeadLocked(c)) return;
    }
    asio::io_context* here = CallerLoop();
    if (here == nullptr ||
        (!c->idle_notice && c->user_loop.load(std::memory_order_acquire) != here)) {
      c->CloseStream();
      return;
    }
    c->stream->Close();
  }

  // Drops c only while it is idle (a round trip may take it meanwhile).
  bool DropIfIdle(const PConnPtr& c, uint64_t gen) {
    {
      std::lock_guard lk(mu);
      const int s = c->shard.load();
      {
        IdleShard& sh = shards[s];
        std::lock_guard sl(sh.mu);
        if (c->in_use || c->dead || c->shard.load() != s || (gen != 0 && c->idle_gen != gen)) {
          return false;
        }
        c->dead = true;
        UnlistLocked(sh, c);
      }
      ReleaseCountLocked(c->host);
    }
    c->CloseStream();
    return true;
  }

  // After a complete exchange: to a waiter, to this loop's idle list, or
  // closed. The usual case (nobody waits) takes only this loop's lock.
  void Put(const PConnPtr& c) {
    bool listed = false;
    c->beg = c->end = 0;
    if (closed.load()) {
      Drop(c);
      return;
    }
    if (waiting.load() > 0) {
      std::lock_guard lk(mu);
      if (c->dead) return;
      auto it = pools.find(c->host);
      if (!closed.load() && it != pools.end() && !it->second.waiters.empty()) {
        HostPool& p = it->second;
        auto w = p.waiters.front();
        p.waiters.pop_front();
        waiting.fetch_sub(1);
        w->delivered = true;
        w->conn = c;
        w->ch.try_send(error_code());
        return;
      }
    }
    const int s = CurrentShard();
    // The watch below starts on this loop (or on the stream's executor off
    // the loops): set before the connection is listed for takers.
    c->user_loop.store(c->idle_notice ? nullptr : CallerLoop(), std::memory_order_release);
    {
      IdleShard& sh = shards[s];
      std::lock_guard sl(sh.mu);
      if (c->dead) return;
      auto& list = sh.List(c->host);
      // A place among the host's idle connections, on any loop, is reserved
      // first: one that finds them all taken gives it back and goes, so the
      // cap holds exactly however many loops list connections at once.
      const int cap = opts.max_idle_conns_per_host;
      bool room = cap > 0 && c->idle_count->fetch_add(1, std::memory_order_relaxed) < cap;
      // Armed under the shard's lock, as takers disarm it, so that an arm
      // and a disarm never cross. An arm that fails found input, an end or a
      // reset already there: the connection is not idle, and goes.
      if (room && c->idle_notice && !c->stream->ArmIdleNotice()) room = false;
      // The place reserved (with a cap, always) is given back when unused.
      if (cap > 0 && !room) c->idle_count->fetch_sub(1, std::memory_order_relaxed);
      if (room) {
        c->shard.store(s);
        c->in_use = false;
        c->watching = !c->idle_notice;
        c->idle_gen.fetch_add(1, std::memory_order_relaxed);
        c->idle_since.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
        list.push_back(c);
        listed = true;
      }
    }
    if (!listed) {
      DropAfterUse(c);
      return;
    }
    // A caller that began to wait while the connection went on the list
    // saw no idle connection; it is served now. (It counts itself as
    // waiting before it looks at the lists, and this looks after the
    // connection is listed, so one of the two sees the other.)
    if (waiting.load() > 0) {
      std::lock_guard lk(mu);
      ServeWaitersLocked(c->host);
    }
    if (closed.load()) {
      // Closed while it was being listed: Close may have missed it.
      DropIfIdle(c, 0);
    }
    // The watch starts here, on the loop whose exchange has just used the
    // stream, as that exchange did (a multiplexed stream hands the read to
    // its session from any loop), so nothing is posted to the stream's own
    // loop to start it, and it completes on this loop too, where the next
    // round trip on the connection most likely runs (idle connections are
    // kept per loop): the stream hands the result over with its own
    // hand-over blocks, and the channel is then fed on the loop that reads
    // it, instead of by the stream's loop through a type-erased post whose
    // block is made on one thread and freed on the other. Off a loop it is
    // handed to the stream's executor.
    if (c->idle_notice) {
      // Watched by its idle notice, armed above.
    } else if (auto loop = Runtime::CurrentLoop()) {
      Watch(c, *loop);
    } else {
      // The stream's executor is asked for only here: a type-erased copy
      // that the usual cases above have no use for.
      auto ex = c->stream->get_executor();
      asio::dispatch(ex, [c, ex] { Watch(c, ex); });
    }
    // The sweeper, when none runs: it sleeps until the oldest idle
    // connection's time-out, so one listed now (the newest) needs no wake.
    if (opts.idle_conn_timeout.count() > 0 && !sweeping.load(std::memory_order_relaxed) &&
        !sweeping.exchange(true)) {
      asio::co_spawn(c->stream->get_executor(), Sweep(weak_from_this(), close_ctx, IdleTimeout()),
                     asio::detached);
    }
  }

  // The buffer is empty (Put checked it) and untouched by anyone else until
  // the result is claimed, so the watcher reads from its start. A plain read
  // with a handler, not a task: a connection goes idle after every exchange.
  static void Watch(PConnPtr c, const asio::any_io_executor& ex) {
    platform::Stream& s = *c->stream;
    auto buf = asio::buffer(c->buf.data() + c->end, c->buf.size() - c->end);
    auto done = [c](error_code ec, std::size_t n) {
      // Closed by the peer, unsolicited bytes, or torn down while idle:
      // never reused. Taken meanwhile: the result is the answer's first read.
      // A connection seen taken needs no lock: it goes back to the pool only
      // after its exchange has claimed this result. Without the pool (the
      // transport is gone) nobody claims it.
      if (!c->in_use.load(std::memory_order_acquire)) {
        auto st = c->pool.lock();
        if (!st || st->DropIfIdle(c, 0)) return;
      }
      c->watch_ch->try_send(ec, n);
    };
    // Bound to the loop itself where there is one: a handler bound to a
    // type-erased executor costs an allocation each time the stream asks
    // where to complete it.
    if (const auto* loop = ex.target<asio::io_context::executor_type>()) {
      s.AsyncReadSome(buf, asio::bind_executor(*loop, std::move(done)));
    } else {
      s.AsyncReadSome(buf, asio::bind_executor(ex, std::move(done)));
    }
  }

  SteadyClock::duration IdleTimeout() const {
    return std::chrono::duration_cast<SteadyClock::duration>(opts.idle_conn_timeout);
  }

  // Closes the connections idle for the time-out; gives how long until the
  // next one's time-out runs out, or nothing when none is idle.
  std::optional<SteadyClock::duration> SweepOnce(SteadyClock::duration timeout) {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::duration> next;
    std::vector<std::pair<PConnPtr, uint64_t>> expired;
    for (int i = 0; i < n_shards; ++i) {
      IdleShard& sh = shards[i];
      std::lock_guard sl(sh.mu);
      for (auto& [host, list] : sh.idle) {
        for (auto& c : list) {
          const auto since = SteadyClock::time_point(
              SteadyClock::duration(c->idle_since.load(std::memory_order_relaxed)));
          if (now - since >= timeout) {
            expired.emplace_back(c, c->idle_gen.load(std::memory_order_relaxed));
          } else if (!next || since + timeout - now < *next) {
            next = since + timeout - now;
          }
        }
      }
    }
    // Each only while it is still in the same idle spell: one taken (or
    // taken and put back) meanwhile goes on.
    for (auto& [c, gen] : expired) DropIfIdle(c, gen);
    return next;
  }

  // The one idle sweeper of the transport, not a task per connection: a
  // pool that dials and drops thousands of connections a second under many
  // visitors paid, for each new one, a task, a timer, a context and their
  // cancellation. It wakes when the oldest idle connection's time-out runs
  // out (connections go idle in time order, so one listed later is due
  // later), closes those idle that long and sleeps until the next is due;
  // with none idle it ends, and the next connection to go idle starts it
  // again. It ends with the transport (done) and holds no reference to it
  // while it sleeps.
  static asio::awaitable<void> Sweep(std::weak_ptr<State> wst, Context done,
                                     SteadyClock::duration timeout) {
    live_idle_reapers.fetch_add(1, std::memory_order_relaxed);
    struct Count {
      ~Count() { live_idle_reapers.fetch_sub(1, std::memory_order_relaxed); }
    } count;
    SteadyClock::duration wait = timeout;
    for (;;) {
      if (co_await Sleep(done, wait)) co_return;
      auto s = wst.lock();
      if (!s) co_return;
      auto next = s->SweepOnce(timeout);
      if (!next) {
        s->sweeping.store(false);
        // A connection that went idle just now saw the sweeper running and
        // started none: this one goes on for it.
        next = s->SweepOnce(timeout);
        if (!next || s->sweeping.exchange(true)) co_return;
      }
      wait = std::max<SteadyClock::duration>(*next, std::chrono::milliseconds(1));
    }
  }

  struct Got {
    PConnPtr conn;
    bool reused = false;
    bool watching = false;  // the idle watcher's read is pending or unclaimed
  };

  // An idle connection for host that went idle on this loop, taken at once
  // without a coroutine and under this loop's lock alone: the usual case of
  // a busy pool. False when Get must look further, wait or dial.
  bool TakeIdle(const std::string& host, Got* out) {
    if (closed.load()) return false;
    IdleShard& sh = shards[CurrentShard()];
    std::vector<PConnPtr> stale;
    bool found;
    {
      std::lock_guard sl(sh.mu);
      found = TakeFromLocked(sh, host, CallerLoop(), &out->conn, &stale);
    }
    for (auto& c : stale) Drop(c);
    if (!found) return false;
    out->reused = true;
    out->watching = out->conn->watching;
    return true;
  }

  asio::awaitable<Result<Got>> Get(Context ctx, const TransportRequest& req);
  // idle_count: the host's count of idle connections (HostPool::idle),
  // which the dial's permit keeps.
  asio::awaitable<Result<Got>> Dial(Context ctx, const TransportRequest& req,
                                    std::atomic<int>* idle_count);
};

asio::awaitable<Result<Transport::State::Got>> Transport::State::Dial(
    Context ctx, const TransportRequest& req, std::atomic<int>* idle_count) {
  DialTarget target;
  // The host becomes the connection's (below), whose end gives its memory
  // back to the spares.
  detail::AssignShort(target.host, req.host);
  target.remote_addr = req.remote_addr;
  Result<StreamPtr> s = co_await opts.dial(ctx, target);
  if (!s.ok()) {
    std::lock_guard lk(mu);
    ReleaseCountLocked(req.host);
    co_return Wrapf(s.error(), "http: dial {}", req.host);
  }
  // A block of the hand-off pool: a pool whose idle limit many visitors
  // exceed makes and drops one of these per new connection, on any loop.
  auto c = std::allocate_shared<PConn>(memory::HandoffAllocator<PConn>(), *s,
                                       std::max<std::size_t>(opts.read_buffer_size, 4096));
  // The dial is done with its target: its copy of the host becomes the
  // connection's.
  c->host = std::move(target.host);
  c->idle_count = idle_count;
  c->pool = weak_from_this();
  // Input, an end or a reset while idle drops the connection, as the
  // watcher's read would.
  c->idle_notice =
      c->stream->SetIdleNotice(c->stream->get_executor(), [w = std::weak_ptr<PConn>(c)] {
        auto conn = w.lock();
        if (!conn) return;
        if (auto st = conn->pool.lock()) {
          st->DropIfIdle(conn, 0);
        }
      });
  if (!c->idle_notice) {
    c->watch_ch.emplace(c->stream->get_executor(), 1);
    if (c->stream->TLS() != nullptr) c->home = CallerLoop();
  }
  if (closed.load()) {
    Drop(c);
    co_return ErrTransportClosed;
  }
  Got g;
  g.conn = std::move(c);
  co_return g;
}

asio::awaitable<Result<Transport::State::Got>> Transport::State::Get(
    Context ctx, const TransportRequest& req) {
  std::shared_ptr<Waiter> w;
  // The host's pool stays while this caller waits in it or holds a permit
  // to dial (its count), so the dial may keep its idle count.
  std::atomic<int>* idle_count = nullptr;
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(mu);
    if (closed.load()) co_return ErrTransportClosed;
    HostPool& p = pools[req.host];
    // A caller that may have to wait (the host's connections are all
    // counted) is counted as waiting before the idle lists are searched: a
    // connection listed meanwhile is then handed over by Put (see there).
    // One with room to dial is not: it dials when it finds none idle, so a
    // connection listed meanwhile has nobody to go to, and the Puts of every
    // loop would take this lock for nothing.
    const bool at_cap = opts.max_conns_per_host > 0 && p.total >= opts.max_conns_per_host;
    if (at_cap) waiting.fetch_add(1);
    Got g;
    // A caller with room to dial, when none is listed on any loop (the
    // usual case of one that found its own loop's list empty under many
    // visitors), takes no list's lock: one listed meanwhile is missed as one
    // listed just after the search would be, and it dials. One at the cap
    // searches the lists, whose locks order it with Put's listing.
    if ((at_cap || p.idle.load(std::memory_order_relaxed) > 0) &&
        TakeAnyIdleLocked(req.host, CallerLoop(), &g.conn, &g.watching)) {
      if (at_cap) waiting.fetch_sub(1);
      g.reused = true;
      co_return g;
    }
    // Stale connections dropped by the search may have made room, and when
    // they were the host's last its entry went with them: the caller counts
    // itself into the host's entry as it is now.
    HostPool& q = pools[req.host];
    idle_count = &q.idle;
    if (opts.max_conns_per_host <= 0 || q.total < opts.max_conns_per_host) {
      if (at_cap) waiting.fetch_sub(1);
      ++q.total;
    } else {
      w = std::make_shared<Waiter>(ex);
      q.waiters.push_back(w);
      // Idle connections bound to other loops would leave it waiting.
      ServeWaitersLocked(req.host);
    }
  }
  if (!w) co_return co_await Dial(ctx, req, idle_count);

  auto r = co_await Await(ctx, w->ch.async_receive(asio::as_tuple(asio::use_awaitable)));
  PConnPtr conn;
  Error err;
  {
    std::lock_guard lk(mu);
    if (!w->delivered) {
      auto& q = pools[req.host].waiters;
      if (std::erase(q, w) > 0) waiting.fetch_sub(1);
      if (!r.ok()) co_return r.error();
      co_return Error::New("http: connection wait ended");
    }
    conn = w->conn;
    err = w->err;
  }
  if (err) co_return err;
  if (!r.ok()) {
    // Handed something just as the caller gave up: pass it on.
    if (conn) {
      Put(conn);
    } else {
      std::lock_guard lk(mu);
      ReleaseCountLocked(req.host);
    }
    co_return r.error();
  }
  if (conn) {
    // Handed over under the lock: the connection is the caller's now.
    Got g;
    g.watching = conn->watching;
    g.conn = std::move(conn);
    g.reused = true;
    co_return g;
  }
  co_return co_await Dial(ctx, req, idle_count);
}

namespace {

// One request and its answer on one connection. The request body writer may
// run beside the answer's reader; the connection is released when both end.
struct Exchange : std::enable_shared_from_this<Exchange> {
  // The writer's channels exist only for a streamed body: each channel
  // looks its service up and registers with it under locks, which a plain
  // request has no use for.
  Exchange(std::shared_ptr<Transport::State> s, PConnPtr c, asio::any_io_executor e,
           bool streamed)
      : st(std::move(s)), conn(std::move(c)), ex(std::move(e)) {
    if (streamed) {
      writer_done.emplace(ex, 1);
      continue_ch.emplace(ex, 1);
    }
  }

  std::shared_ptr<Transport::State> st;
  PConnPtr conn;
  TransportResponse answer;           // the round trip's result, moved out when it returns
  TransportResponse* resp = nullptr;  // while the head is being read
  std::optional<ResponseParser> parser;  // in place: one allocation less per request
  // An answer whose head the quick reader took (TakePlainHead): its
  // framing is kept here and the parser stays unused for it.
  bool plain = false;
  bool plain_keep = false;                    // the connection can carry another exchange
  std::uint64_t plain_left = 0;               // body bytes not yet read
  std::optional<std::uint64_t> plain_length;  // its Content-Length, if any
  bool head_req = false;
  bool req_close = false;
  bool first_read_from_watch = false;
  // How the read that went with the request's write ended, when it failed:
  // the next read of the answer reports it.
  error_code early_ec;
  bool got_bytes = false;  // any byte of the answer has arrived
  bool broken = false;     // the connection cannot carry another exchange
  bool finished = false;
  bool body_done = false;
  Registration ctx_reg;
  Context ctx;

  // The writer's state, shared with the reader across threads.
  std::mutex wmu;
  bool writer_running = false;  // wmu
  bool writer_ok = true;        // wmu
  Error writer_err;             // wmu
  // The request's body could not be read (its sender broke off, stalled or
  // framed it badly): the writer cut the exchange, and the round trip
  // fails with writer_err rather than with what the cut did to the answer.
  bool body_failed = false;  // wmu
  bool expect_continue = false;
  asio::any_io_executor ex;
  std::optional<SignalChannel> writer_done;  // streamed bodies only
  std::optional<SignalChannel> continue_ch;  // streamed bodies only
  std::atomic<int> continue_verdict{0};  // 1 send the body, 2 skip it

  // The idle watch's read, which is the answer's first: its result is sent
  // on the stream's loop and taken here. The wait's operation and the
  // hand-over are made on one loop and freed on the other, so their blocks
  // come from the kit's hand-off pool. Awaited by ReadMore, and by ReadHead
  // in its own frame (the usual first read of an answer).
  auto ReceiveWatch() {
    first_read_from_watch = false;
    return conn->watch_ch->async_receive(asio::bind_allocator(memory::HandoffAllocator<void>(),
                                                              asio::as_tuple(asio::use_awaitable)));
  }
  error_code TookWatch(error_code ec, std::size_t n) {
    // No lock: the connection is this exchange's alone until it goes back
    // to the pool, whose lock then publishes the change.
    PConn& c = *conn;
    c.watching = false;
    c.end += n;
    if (n > 0) got_bytes = true;
    return ec;
  }

  asio::awaitable<error_code> ReadMore() {
    PConn& c = *conn;
    if (first_read_from_watch) {
      auto [ec, n] = co_await ReceiveWatch();
      co_return TookWatch(ec, n);
    }
    if (early_ec) co_return std::exchange(early_ec, error_code());
    c.Compact();
    if (c.end == c.buf.size()) c.buf.resize(c.buf.size() * 2);
    AsyncStream as(c.stream);
    auto [ec, n] = co_await as.async_read_some(asio::buffer(c.buf.data() + c.end,
                                                            c.buf.size() - c.end),
                                               asio::as_tuple(asio::use_awaitable));
    c.end += n;
    if (n > 0) got_bytes = true;
    co_return ec;
  }

  // The answer's framing, from the quick reader or from the parser.
  bool Chunked() const { return !plain && parser->chunked(); }
  std::optional<std::uint64_t> ContentLength() const {
    if (plain) return plain_length;
    auto cl = parser->content_length();
    return cl ? std::optional<std::uint64_t>(*cl) : std::nullopt;
  }
  bool IsDone() const { return plain ? plain_left == 0 : parser->is_done(); }
  bool KeepAlive() const { return plain ? plain_keep : parser->keep_alive(); }

  void SignalContinue(int verdict) {
    if (!expect_continue) return;
    int expected = 0;
    if (continue_verdict.compare_exchange_strong(expected, verdict)) {
      continue_ch->try_send(error_code());
    }
  }

  // The writer's error when the request's body failed, else none.
  Error BodyFailure() {
    if (!writer_done) return Error();
    std::lock_guard lk(wmu);
    return body_failed ? writer_err : Error();
  }

  bool WriterRunning() {
    // Without a streamed body there never is a writer (and no lock to take).
    if (!writer_done) return false;
    std::lock_guard lk(wmu);
    return writer_running;
  }

  // Waits for the writer to stop (it is stopped by closing the connection
  // when the exchange ends early).
  asio::awaitable<void> JoinWriter() {
    if (!WriterRunning()) co_return;
    co_await writer_done->async_receive(asio::as_tuple(asio::use_awaitable));
    writer_joined = true;
  }

  // Finish without a wait: true when the exchange is over now (no request
  // body writer runs, the usual case), false when Finish must be awaited.
  bool FinishNow(bool reusable) {
    if (finished) return true;
    if (WriterRunning()) return false;
    finished = true;
    Release(reusable);
    return true;
  }

  // Both sides are done: give the connection back or close it.
  asio::awaitable<void> Finish(bool reusable) {
    if (FinishNow(reusable)) co_return;
    finished = true;
    if (WriterRunning()) {
      if (reusable && !broken) {
        // The answer may overtake the writer's last completion: give it a
        // moment before the connection is given up.
        Context gctx;
        CancelFunc gcancel;
        std::tie(gctx, gcancel) = WithTimeout(ctx, kWriterGrace);
        auto r = co_await Await(gctx, writer_done->async_receive(asio::as_tuple(asio::use_awaitable)));
        gcancel();
        if (r.ok()) {
          writer_joined = true;
        } else {
          reusable = false;
        }
      } else {
        reusable = false;
      }
      if (!writer_joined) {
        // Closing the connection stops the writer.
        conn->CloseStream();
        co_await JoinWriter();
      }
    }
    Release(reusable);
  }

  // The connection goes back to the pool or is closed.
  void Release(bool reusable) {
    ctx_reg.Reset();
    if (writer_done) {
      std::lock_guard lk(wmu);
      if (!writer_ok) reusable = false;
    }
    if (broken || req_close || conn->beg != conn->end) reusable = false;
    if (reusable && !ctx.Err()) {
      st->Put(conn);
    } else {
      st->Drop(conn);
    }
  }
  bool writer_joined = false;
  bool keep_alive_end = false;
};

class ExchangeBody final : public ResponseBody {
 public:
  explicit ExchangeBody(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~ExchangeBody() override {
    if (x_ && !x_->finished) {
      // Dropped without Close: tear the connection down; the writer (if
      // any) fails and the count is released when it stops.
      x_->broken = true;
      x_->conn->CloseStream();
      auto x = x_;
      auto ex = x->ex;
      asio::co_spawn(ex, [x]() -> asio::awaitable<void> { co_await x->Finish(false); },
                     asio::detached);
    }
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    Exchange& x = *x_;
    if (take_failed_ && !x.finished) {
      co_return co_await Fail(Error::New("http: malformed response: body"), ErrMalformedResponse);
    }
    if (x.finished || out.empty()) co_return std::size_t{0};
    if (x.body_done) {
      co_await x.Finish(x.keep_alive_end);
      co_return std::size_t{0};
    }
    PConn& c = *x.conn;
    if (x.plain) {
      // A length-delimited body after a head the quick reader took: its
      // bytes are copied as they come, and the read that takes the last
      // one ends the exchange, as the parser's would.
      for (;;) {
        if (c.beg < c.end) {
          const std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>(x.plain_left, std::min(c.end - c.beg, out.size())));
          std::memcpy(out.data(), c.buf.data() + c.beg, n);
          c.beg += n;
          x.plain_left -= n;
          if (x.plain_left == 0 && !EndNow(x.plain_keep)) co_await End(x.plain_keep);
          co_return n;
        }
        error_code rec = co_await x.ReadMore();
        if (rec) co_return co_await FailRead(rec);
      }
    }
    ResponseParser& p = *x.parser;
    p.eager(true);
    p.SetOut(out.data(), out.size());
    for (;;) {
      if (c.beg < c.end) {
        error_code ec;
        std::size_t used = p.put(asio::buffer(c.buf.data() + c.beg, c.end - c.beg), ec);
        c.beg += used;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          co_return co_await Fail(Errorf("{}: body: {}", ErrMalformedResponse.Message(),
                                         ec.message()),
                                  ErrMalformedResponse);
        }
        if (p.is_done()) {
          std::size_t n = p.out_n();
          if (!EndNow(p.keep_alive())) co_await End(p.keep_alive());
          co_return n;
        }
        if (p.out_n() > 0 || ec == bhttp::error::need_buffer) co_return p.out_n();
      } else if (p.is_done()) {
        if (!EndNow(p.keep_alive())) co_await End(p.keep_alive());
        co_return std::size_t{0};
      }
      if (p.chunked()) {
        std::string_view why = p.BrokenChunkLine(
            std::string_view(c.buf.data() + c.beg, c.end - c.beg), kMaxChunkSizeLine);
        if (!why.empty()) {
          co_return co_await Fail(Errorf("{}: body: {}", ErrMalformedResponse.Message(), why),
                                  ErrMalformedResponse);
        }
      }
      if (c.end - c.beg > kMaxChunkLine) {
        co_return co_await Fail(Error::New("http: malformed response: chunk line too long"),
                                ErrMalformedResponse);
      }
      error_code rec = co_await x.ReadMore();
      if (rec == asio::error::eof && c.beg == c.end) {
        error_code eec;
        p.put_eof(eec);
        if (!eec && p.is_done()) {
          // A body that runs until the connection closes.
          x.broken = true;
          std::size_t n = p.out_n();
          co_await End(false);
          co_return n;
        }
      }
      if (rec) co_return co_await FailRead(rec);
    }
  }

  bool Done() const override { return x_->finished; }

  // The rest of a body of known length whose bytes have all arrived (a
  // small answer comes with its head in one read): decoded into out at
  // once, and the exchange ends here, as the read that reaches the end
  // would end it. Not while the request's body is still being written: the
  // exchange could not end without a wait then.
  bool TakeBuffered(std::string& out, std::size_t limit) override {
    Exchange& x = *x_;
    if (x.finished || x.body_done || x.WriterRunning()) return false;
    if (x.plain) {
      PConn& c = *x.conn;
      if (x.plain_left > limit || x.plain_left > c.end - c.beg) return false;
      const std::size_t want = static_cast<std::size_t>(x.plain_left);
      out.append(c.buf.data() + c.beg, want);
      c.beg += want;
      x.plain_left = 0;
      EndNow(x.plain_keep);
      return true;
    }
    ResponseParser& p = *x.parser;
    if (p.chunked()) return false;
    auto remaining = p.content_length_remaining();
    PConn& c = *x.conn;
    if (!remaining || *remaining > limit || *remaining > c.end - c.beg) return false;
    const std::size_t want = static_cast<std::size_t>(*remaining);
    const std::size_t at = out.size();
    out.resize(at + want);
    p.eager(true);
    p.SetOut(out.data() + at, want);
    std::size_t beg = c.beg;
    error_code ec;
    while (!p.is_done() && beg < c.end) {
      std::size_t used = p.put(asio::buffer(c.buf.data() + beg, c.end - beg), ec);
      beg += used;
      if ((ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) || used == 0) {
        break;
      }
    }
    if (!p.is_done() || p.out_n() != want) {
      // Cannot happen for a length-delimited body whose bytes are all here;
      // should it, what the parser took is gone: the next read fails the
      // body, as a read that met the fault would have.
      c.beg = beg;
      out.resize(at);
      take_failed_ = true;
      return false;
    }
    c.beg = beg;
    // No writer runs (checked above): the exchange ends now.
    EndNow(p.keep_alive());
    return true;
  }

  asio::awaitable<void> Close() override {
    if (x_->finished) co_return;
    x_->broken = true;
    x_->body_done = true;
    co_await x_->Finish(false);
  }

 private:
  // The end of the body without a frame of its own when nothing is left
  // to wait for; false when End must be awaited.
  bool EndNow(bool keep_alive) {
    x_->body_done = true;
    return x_->FinishNow(keep_alive);
  }
  asio::awaitable<void> End(bool keep_alive) {
    x_->body_done = true;
    co_await x_->Finish(keep_alive);
  }
  // A read of the body that failed before its end.
  asio::awaitable<Result<std::size_t>> FailRead(error_code rec) {
    if (Error e = x_->ctx.Err()) co_return co_await Fail(e, e);
    if (rec == asio::error::eof) {
      co_return co_await Fail(Error::New("http: unexpected EOF reading the response body"),
                              Error());
    }
    co_return co_await Fail(Errorf("http: read response body: {}", rec.message()), Error());
  }
  asio::awaitable<Result<std::size_t>> Fail(Error e, Error cause) {
    x_->broken = true;
    x_->body_done = true;
    co_await x_->Finish(false);
    if (cause && !(cause == e)) co_return Error::WithCauses(e.Message(), {cause});
    co_return e;
  }

  std::shared_ptr<Exchange> x_;
  bool take_failed_ = false;  // TakeBuffered met a fault: the next read fails
};

// The exchange and its body are made for every round trip: their blocks
// come from the pool kit, not the allocator, through the hand-off pool's
// depot: a loop with hundreds of round trips in flight frees and takes them
// in swings of a batch's worth (and the last holder may be another loop).
std::shared_ptr<ResponseBody> NewExchangeBody(std::shared_ptr<Exchange> x) {
  return std::allocate_shared<ExchangeBody>(memory::HandoffAllocator<ExchangeBody>(), std::move(x));
}

class EmptyBody final : public ResponseBody {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<char>) override { co_return std::size_t{0}; }
  asio::awaitable<void> Close() override { co_return; }
  bool Done() const override { return true; }
};

// An upgraded connection: it still counts for its host until it is closed.
class UpgradedStream final : public ForwardingStream {
 public:
  UpgradedStream(StreamPtr s, std::function<void()> release)
      : ForwardingStream(std::move(s)), release_(std::move(release)) {}
  ~UpgradedStream() override { Release(); }
  void Close() override {
    ForwardingStream::Close();
    Release();
  }

 private:
  void Release() {
    std::function<void()> r;
    {
      std::lock_guard lk(mu_);
      r = std::move(release_);
      release_ = nullptr;
    }
    if (r) r();
  }
  std::mutex mu_;
  std::function<void()> release_;
};

// Whether a field of the request is left out of its head: the host and
// the framing go from the request's own members.
bool LeftOutOfHead(const TransportRequest& req, std::string_view k) {
  return EqualFold(k, "Host") || EqualFold(k, "Content-Length") ||
         EqualFold(k, "Transfer-Encoding") || (req.close && EqualFold(k, "Connection"));
}

// Into h, so that a connection's head buffer serves each of its requests:
// its size is added up first and each piece copied into place, with no
// append (and no check for room) per piece.
void BuildHead(std::string& h, const TransportRequest& req, int64_t length, bool chunked) {
  constexpr std::string_view kVersion = " HTTP/1.1\r\nHost: ";
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  std::string_view target =
      req.target.empty() ? std::string_view("/") : std::string_view(req.target);
  char digits[24];
  std::size_t n_digits = 0;
  const bool says_length = !chunked && (length > 0 || (length == 0 && SaysZeroLength(req.method)));
  if (says_length) {
    n_digits = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr -
                                        digits);
  }
  const auto& fields = req.header.fields();
  std::size_t size = req.method.size() + 1 + target.size() + kVersion.size() + req.host.size() + 2;
  for (const auto& [k, v] : fields) {
    if (!LeftOutOfHead(req, k)) size += k.size() + v.size() + 4;
  }
  for (std::size_t i = 0; i < req.n_view_fields; ++i) {
    size += req.view_fields[i].key.size() + req.view_fields[i].value.size() + 4;
  }
  if (req.close) size += kClose.size();
  if (chunked) size += kChunked.size();
  if (says_length) size += kLength.size() + n_digits + 2;
  size += 2;

  h.resize(size);
  char* p = h.data();
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  auto put_field = [&](std::string_view k, std::string_view v) {
    put(k);
    *p++ = ':';
    *p++ = ' ';
    put(v);
    *p++ = '\r';
    *p++ = '\n';
  };
  put(req.method);
  *p++ = ' ';
  put(target);
  put(kVersion);
  put(req.host);
  *p++ = '\r';
  *p++ = '\n';
  for (const auto& [k, v] : fields) {
    if (!LeftOutOfHead(req, k)) put_field(k, v);
  }
  for (std::size_t i = 0; i < req.n_view_fields; ++i) {
    put_field(req.view_fields[i].key, req.view_fields[i].value);
  }
  if (req.close) put(kClose);
  if (chunked) {
    put(kChunked);
  } else if (says_length) {
    put(kLength);
    put(std::string_view(digits, n_digits));
    *p++ = '\r';
    *p++ = '\n';
  }
  *p++ = '\r';
  *p++ = '\n';
}

// Whether s holds none of NUL, CR, LF (nor, with no_space, a space): the
// bytes that would end a field or a request line early. Eight bytes at a
// time: a word none of whose bytes is below `below` (nearly every word of a
// value) passes with one test, and only a word with one is looked at byte
// by byte. A text of eight bytes or more ends with the word of its last
// eight, which overlaps the one before: no byte-by-byte tail (a host, a
// date, a user agent all have one).
template <bool no_space>
bool ValidText(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t below = no_space ? ' ' + 1 : '\r' + 1;
  auto bad = [](unsigned char c) {
    return c == 0 || c == '\r' || c == '\n' || (no_space && c == ' ');
  };
  const char* p = s.data();
  const std::size_t n = s.size();
  // The eight bytes from `at`: false when one of them is bad.
  auto word_ok = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, 8);
    // Not zero exactly when some byte of w is below `below`.
    if (((w - kOnes * below) & ~w & kHigh) == 0) return true;
    for (std::size_t j = at; j < at + 8; ++j) {
      if (bad(static_cast<unsigned char>(p[j]))) return false;
    }
    return true;
  };
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (bad(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (!word_ok(i)) return false;
  }
  return word_ok(n - 8);
}

bool ValidFieldText(std::string_view s) { return ValidText<false>(s); }

Error CheckRequest(const TransportRequest& req) {
  if (!IsToken(req.method)) return Errorf("http: invalid method {}", req.method);
  if (req.host.empty() || !ValidText<true>(req.host)) {
    return Error::New("http: invalid or missing host");
  }
  if (!ValidText<true>(req.target)) {
    return Error::New("http: invalid request target");
  }
  // Fields the request parser proved valid (a proxied request's own) are
  // not scanned again; those added since are.
  const auto& fields = req.header.fields();
  for (std::size_t i = req.header.checked(); i < fields.size(); ++i) {
    const auto& [k, v] = fields[i];
    if (!IsToken(k)) return Errorf("http: invalid header field name {}", k);
    if (!ValidFieldText(v)) return Errorf("http: invalid header field value for {}", k);
  }
  for (std::size_t i = 0; i < req.n_view_fields; ++i) {
    const auto& f = req.view_fields[i];
    if (!(req.fixed_view_keys >> i & 1u) && !IsToken(f.key)) {
      return Errorf("http: invalid header field name {}", f.key);
    }
    if (!ValidFieldText(f.value)) return Errorf("http: invalid header field value for {}", f.key);
  }
  if (req.content_length < -1) return Error::New("http: invalid content length");
  return Error();
}

// Partial writes are taken up here rather than by asio::async_write: its
// composed operation would be one more handler layer (and its executor one
// more type-erased look-up) on every write of every request.
asio::awaitable<error_code> WriteAll(const StreamPtr& s, std::string_view a, std::string_view b = {}) {
  std::array<asio::const_buffer, 2> bufs{asio::const_buffer(a.data(), a.size()),
                                         asio::const_buffer(b.data(), b.size())};
  AsyncStream as(s);
  // The adapter hands on only the buffers that are not empty.
  while (bufs[0].size() + bufs[1].size() != 0) {
    auto [ec, n] = co_await as.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    if (n == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
    for (auto& buf : bufs) {
      std::size_t take = std::min(n, buf.size());
      buf += take;
      n -= take;
    }
  }
  co_return error_code();
}

// Streams the request body (and, with expect-continue, waits for the go-ahead).
asio::awaitable<void> WriteBody(std::shared_ptr<Exchange> x, BodyReader* body, int64_t length,
                                bool chunked, std::size_t bufsize,
                                std::chrono::nanoseconds continue_wait) {
  Error err;
  if (x->expect_continue) {
    Context wctx;
    CancelFunc wcancel;
    std::tie(wctx, wcancel) = WithTimeout(x->ctx, continue_wait);
    auto r = co_await Await(wctx, x->continue_ch->async_receive(asio::as_tuple(asio::use_awaitable)));
    wcancel();
    (void)r;
    if (x->continue_verdict.load() == 2) {
      // A final answer came first: the body is not sent, so the connection
      // cannot carry another request.
      std::lock_guard lk(x->wmu);
      x->writer_running = false;
      x->writer_ok = false;
      x->writer_done->try_send(error_code());
      co_return;
    }
  }
  std::vector<char> buf(bufsize);
  int64_t sent = 0;
  for (;;) {
    std::size_t room = chunked ? buf.size() - 16 : buf.size();
    auto n = co_await body->Read(std::span<char>(buf.data() + (chunked ? 10 : 0), room));
    if (!n.ok()) {
      // The upstream already holds part of a request that can never be
      // completed, and would wait for the rest for as long as it likes:
      // the exchange is cut now, which tells the upstream and wakes the
      // reader waiting for its answer.
      err = Error::WithCauses(fmt::format("http: read request body: {}", n.error().Message()),
                              {ErrRequestBodyFailed, n.error()});
      {
        std::lock_guard lk(x->wmu);
        x->body_failed = true;
        x->writer_err = err;
        x->writer_ok = false;
      }
      x->conn->CloseStream();
      break;
    }
    if (*n == 0) {
      if (chunked) {
        if (auto ec = co_await WriteAll(x->conn->stream, "0\r\n\r\n")) {
          err = Errorf("http: write request body: {}", ec.message());
        }
      } else if (sent != length) {
        err = Errorf("http: ContentLength={} with Body length {}", length, sent);
      }
      break;
    }
    sent += static_cast<int64_t>(*n);
    if (!chunked && sent > length) {
      err = Errorf("http: ContentLength={} with Body length {} or more", length, sent);
      break;
    }
    error_code ec;
    if (chunked) {
      // The chunk size line goes into the room left before the data.
      std::string line = fmt::format("{:x}\r\n", *n);
      char* start = buf.data() + 10 - line.size();
      std::memcpy(start, line.data(), line.size());
      std::memcpy(buf.data() + 10 + *n, "\r\n", 2);
      ec = co_await WriteAll(x->conn->stream, std::string_view(start, line.size() + *n + 2));
    } else {
      ec = co_await WriteAll(x->conn->stream, std::string_view(buf.data(), *n));
    }
    if (ec) {
      err = Errorf("http: write request body: {}", ec.message());
      break;
    }
  }
  std::lock_guard lk(x->wmu);
  x->writer_running = false;
  x->writer_ok = !err;
  x->writer_err = err;
  x->writer_done->try_send(error_code());
}

}  // namespace

std::shared_ptr<Transport> Transport::New(TransportOptions opts) {
  auto st = std::make_shared<State>();
  st->opts = std::move(opts);
  // One idle shard per loop of the runtime that makes the transport (or of
  // the default size), and one for threads that run no loop.
  Runtime* rt = Runtime::Current();
  st->n_shards = 1 + std::max(1, rt ? rt->LoopCount() : Runtime::DefaultLoopCount());
  st->shards = std::make_unique<IdleShard[]>(st->n_shards);
  std::tie(st->close_ctx, st->close_cancel) = WithCancel(Context());
  if (st->opts.write_buffer_size < 64) st->opts.write_buffer_size = 64;
  if (st->opts.max_response_header_bytes == 0) st->opts.max_response_header_bytes = 1 << 20;
  return std::shared_ptr<Transport>(new Transport(std::move(st)));
}

Transport::~Transport() { Close(); }

void Transport::CloseIdleConnections() {
  std::vector<PConnPtr> idle;
  for (int i = 0; i < st_->n_shards; ++i) {
    std::lock_guard sl(st_->shards[i].mu);
    for (auto& [host, list] : st_->shards[i].idle) {
      for (auto& c : list) idle.push_back(c);
    }
  }
  // Each only while it is still idle: one taken meanwhile goes on.
  for (auto& c : idle) st_->DropIfIdle(c, 0);
}

void Transport::Close() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->close_cancel();
    for (auto& [host, p] : st_->pools) {
      for (auto& w : p.waiters) waiters.push_back(w);
      st_->waiting.fetch_sub(static_cast<int>(p.waiters.size()));
      p.waiters.clear();
    }
    for (auto& w : waiters) {
      w->delivered = true;
      w->err = ErrTransportClosed;
      w->ch.try_send(error_code());
    }
  }
  CloseIdleConnections();
}

std::size_t Transport::LiveIdleReapers() {
  return live_idle_reapers.load(std::memory_order_relaxed);
}

Transport::HostStats Transport::Stats(const std::string& host) const {
  std::lock_guard lk(st_->mu);
  HostStats s;
  auto it = st_->pools.find(host);
  if (it == st_->pools.end()) return s;
  s.idle = it->second.idle.load(std::memory_order_relaxed);
  s.total = it->second.total;
  s.waiting = static_cast<int>(it->second.waiters.size());
  return s;
}

namespace {

// A parser for the next answer head of the exchange into resp.
// Room for a usual answer's fields at once, not grown one doubling at a
// time (four allocations for the five fields of a small static answer).
constexpr std::size_t kAnswerFields = 16;

std::size_t HeadLimit(const Transport::State& st) {
  return std::min<std::size_t>(st.opts.max_response_header_bytes, 0xffffffffu);
}

void NewResponseParser(const Transport::State& st, Exchange& x, TransportResponse* resp) {
  resp->header.reserve(kAnswerFields);
  x.plain = false;
  x.parser.emplace(resp);
  x.parser->header_limit(static_cast<std::uint32_t>(HeadLimit(st)));
  x.parser->body_limit(boost::none);
  if (x.head_req) x.parser->skip(true);
}

// Takes a whole head in the plain form at the start of the connection's
// buffer into resp (see ReadPlainResponseHead); false leaves it to the
// parser, untouched. Not a coroutine: the reader's record stays off the
// frames.
bool TakePlainHead(const Transport::State& st, Exchange& x, TransportResponse& resp) {
  PConn& c = *x.conn;
  const std::string_view buf(c.buf.data() + c.beg, c.end - c.beg);
  detail::ResponseHead h;
  if (!detail::ReadPlainResponseHead(buf, x.head_req, HeadLimit(st), &h)) return false;
  resp.status = h.status;
  resp.reason.assign(h.reason);
  resp.proto_major = h.version / 10;
  resp.proto_minor = h.version % 10;
  for (std::size_t i = 0; i < h.field_count; ++i) {
    const auto& f = h.fields[i];
    const std::string_view name = buf.substr(f.name_at, f.name_len);
    // The canonical form of a name depends on its letters alone, so this is
    // what the parser's known-field table gives too.
    resp.header.AddCanonical(f.canonical ? std::string(name) : CanonicalHeaderKey(name),
                             detail::FieldValue(buf.substr(f.value_at, f.value_len)));
  }
  c.beg += h.head_len;
  x.plain = true;
  x.plain_keep = h.keep_alive;
  x.plain_left = h.body_length;
  x.plain_length = h.content_length;
  return true;
}

// Reads the answer's head into resp (interim 1xx answers passed to the
// request's hook and skipped, except 101); a frame of its own, so that the
// round trip's stays small.
asio::awaitable<Error> ReadHead(Exchange& xr, TransportRequest& req, TransportResponse& resp) {
  Exchange* x = &xr;
  // The exchange holds the transport's state and the request's context
  // throughout: this frame takes no references of its own (counts on lines
  // that the requests of every loop write).
  const Transport::State* st = x->st.get();
  const bool timed = st->opts.response_header_timeout.count() > 0;
  Context hctx;
  CancelFunc hcancel;
  Registration hreg;
  if (timed) {
    std::tie(hctx, hcancel) = WithTimeout(x->ctx, st->opts.response_header_timeout);
    hreg = OnDoneWeak(hctx, std::weak_ptr<PConn>(x->conn), CloseConnStream);
  }
  Error herr;
  PConn& c = *x->conn;
  // The parser has taken bytes of this head: it reads the rest of it.
  bool fed = false;
  for (;;) {
    if (c.beg < c.end) {
      std::size_t used = 0;
      if (fed || !TakePlainHead(*st, *x, resp)) {
        error_code ec;
        used = x->parser->put(asio::buffer(c.buf.data() + c.beg, c.end - c.beg), ec);
        c.beg += used;
        if (used > 0) fed = true;
        if (ec == bhttp::error::header_limit) {
          herr = ErrResponseHeadersTooLarge;
          break;
        }
        if (ec && ec != bhttp::error::need_more) {
          herr =
              Error::WithCauses(fmt::format("{}: {}", ErrMalformedResponse.Message(), ec.message()),
                                {ErrMalformedResponse});
          break;
        }
      }
      if (x->plain || x->parser->is_header_done()) {
        int status = resp.status;
        if (status >= 100 && status < 200 && status != 101) {
          if (status == 100) x->SignalContinue(1);
          if (req.on_informational) co_await req.on_informational(status, resp.header);
          // Start over for the next head.
          resp.header.clear();
          NewResponseParser(*st, *x, &resp);
          fed = false;
          continue;
        }
        break;
      }
      if (used > 0) continue;
    }
    if (c.end - c.beg > st->opts.max_response_header_bytes + 4096) {
      herr = ErrResponseHeadersTooLarge;
      break;
    }
    error_code rec;
    if (x->first_read_from_watch) {
      auto [ec, n] = co_await x->ReceiveWatch();
      rec = x->TookWatch(ec, n);
    } else {
      rec = co_await x->ReadMore();
    }
    if (rec) {
      if (Error e = timed ? hctx.Err() : x->ctx.Err()) {
        herr = x->ctx.Err() ? e : Wrap(e, "http: timeout awaiting response headers");
      } else if (rec == asio::error::eof) {
        herr = Error::New(c.beg == c.end && !x->got_bytes
                              ? "http: server closed the connection before answering"
                              : "http: unexpected EOF reading the response head");
      } else {
        herr = Errorf("http: read response: {}", rec.message());
      }
      break;
    }
  }
  hreg.Reset();
  if (timed) hcancel();
  co_return herr;
}

// A 101 answer: the connection leaves the pool as the answer's upgraded
// stream (bytes read past the head replayed first); it counts for its host
// until it is closed.
void HandOver(const std::shared_ptr<Transport::State>& st, Exchange& x, TransportResponse& resp) {
  x.finished = true;
  x.ctx_reg.Reset();
  PConn& c = *x.conn;
  std::string rest(c.buf.data() + c.beg, c.end - c.beg);
  c.beg = c.end = 0;
  auto conn = x.conn;
  resp.upgraded = std::make_shared<UpgradedStream>(
      NewPrefixStream(c.stream, std::move(rest)), [st, conn] {
        std::lock_guard lk(st->mu);
        st->MarkDeadLocked(conn);
      });
  resp.body = std::make_shared<EmptyBody>();
}

// The round trip's steps that do not wait are functions of their own, and
// its rare waits coroutines of their own, so that their locals stay out of
// the round trip's frame: every frame of a request that waits for its
// answer is held for that long, and one of over a kilobyte is a size of
// which the frame pool keeps only a few per loop, so that a loop with
// dozens of requests in flight took most of those frames from the heap and
// freed them again.

// The checks of a request before its round trip, and a small body that is
// already in memory taken to go with the head in one write (it then needs
// no writer beside the answer's reader). Not a coroutine: its errors stay
// off the round trip's frame.
Error Prepare(const Transport::State& st, const Context& ctx, TransportRequest& req) {
  if (!st.opts.dial) return Error::New("http: transport has no dialler");
  if (Error e = CheckRequest(req)) return e;
  if (Error e = ctx.Err()) return e;
  if (req.body && req.body_bytes.empty() && req.content_length > 0 &&
      req.content_length <= kGatherBodyBytes && !req.header.HasToken("Expect", "100-continue") &&
      req.body->TakeBuffered(req.body_bytes, kGatherBodyBytes)) {
    req.body = nullptr;
    if (static_cast<int64_t>(req.body_bytes.size()) != req.content_length) {
      return Errorf("http: ContentLength={} with Body length {}", req.content_length,
                    req.body_bytes.size());
    }
  }
  return Error();
}

// Starts the writer of a streamed body beside the answer's reader.
void StartWriter(const std::shared_ptr<Exchange>& x, const TransportRequest& req, int64_t length,
                 bool chunked) {
  {
    std::lock_guard lk(x->wmu);
    x->writer_running = true;
  }
  const TransportOptions& o = x->st->opts;
  asio::co_spawn(
      x->ex,
      WriteBody(x, req.body, length, chunked, o.write_buffer_size, o.expect_continue_timeout),
      asio::detached);
}

// Once the final answer's head is read: its framing into resp. A final
// answer before the go-ahead means the body is not sent.
void SettleAnswer(Exchange& x, TransportResponse& resp) {
  x.SignalContinue(2);
  x.resp = nullptr;
  resp.chunked = x.Chunked();
  if (auto cl = x.ContentLength()) {
    resp.content_length = static_cast<int64_t>(*cl);
  } else if (x.IsDone()) {
    resp.content_length = 0;
  }
}

// An answer without a body (HEAD, 204, 304, a zero length) ends its
// exchange now, or, when the request is still going, when the caller reads
// the (empty) body or closes it.
void EndIfDone(Exchange& x, TransportResponse& resp) {
  if (!x.IsDone()) return;
  bool keep = x.KeepAlive();
  x.body_done = true;
  resp.content_length = x.head_req ? resp.content_length : 0;
  if (!x.WriterRunning()) {
    x.FinishNow(keep);
  } else {
    x.keep_alive_end = keep;
  }
}

// Waits for a connection for req when none is idle: into *got.
asio::awaitable<Error> AwaitConn(Transport::State* st, const Context& ctx,
                                 const TransportRequest& req, Transport::State::Got* got) {
  auto waited = co_await st->Get(ctx, req);
  if (!waited.ok()) co_return waited.error();
  *got = std::move(*waited);
  co_return Error();
}

// The head (with a small whole body) written on its own, without the
// answer's first read: its first write usually takes everything (a
// multiplexed stream takes up to its window at once), and WriteAll's frame
// is then spared. A frame of its own: the round trip's usual write, with
// the answer's first read, leaves these locals out of the round trip's.
asio::awaitable<error_code> WriteHead(Exchange* x, const TransportRequest& req) {
  const std::string& head = x->conn->head;
  std::string_view body_now =
      req.body != nullptr ? std::string_view() : std::string_view(req.body_bytes);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body_now)};
  AsyncStream as(x->conn->stream);
  auto [ec, n] = co_await as.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  if (n == 0) co_return asio::error::make_error_code(asio::error::broken_pipe);
  if (n == head.size() + body_now.size()) co_return error_code();
  std::size_t in_head = std::min(n, head.size());
  co_return co_await WriteAll(x->conn->stream, std::string_view(head).substr(in_head),
                              body_now.substr(n - in_head));
}

}  // namespace

asio::awaitable<Result<TransportResponse>> Transport::RoundTrip(Context ctx,
                                                                TransportRequest& req) {
  if (Error e = Prepare(*st_, ctx, req)) co_return e;
  const bool streamed = req.body != nullptr;
  int64_t length = streamed ? req.content_length : static_cast<int64_t>(req.body_bytes.size());
  const bool chunked = streamed && length < 0;
  const bool expect_continue =
      streamed && length != 0 && req.header.HasToken("Expect", "100-continue");
  auto ex = co_await asio::this_coro::executor;

  for (int attempt = 0;; ++attempt) {
    State::Got got;
    if (!st_->TakeIdle(req.host, &got)) {
      if (Error e = co_await AwaitConn(st_.get(), ctx, req, &got)) co_return e;
    }
    // This round trip's thread uses the stream from here on, wherever the
    // connection was dialled or last went idle.
    got.conn->user_loop.store(got.conn->idle_notice ? nullptr : CallerLoop(),
                              std::memory_order_release);
    auto x = std::allocate_shared<Exchange>(memory::HandoffAllocator<Exchange>(), st_, got.conn, ex,
                                            streamed);
    // The head is kept by the connection, whose one round trip at a time
    // writes it before anything else uses the buffer.
    BuildHead(x->conn->head, req, length, chunked);
    x->ctx = ctx;
    x->head_req = req.method == "HEAD";
    x->req_close = req.close;
    x->expect_continue = expect_continue;
    x->first_read_from_watch = got.watching;
    ++x->conn->exchanges;
    x->ctx_reg = OnDoneWeak(ctx, x->conn, CloseConnStream);

    // The answer is built in the exchange, not in this frame: the frame
    // stays small enough for the allocator's fast path.
    TransportResponse* resp = &x->answer;
    resp->reused = got.reused;
    x->resp = resp;
    // The answer's field list comes from the server's spares: a proxy hands
    // it to its answer's writer, which gives it back when the answer is
    // done, so a loop that proxies reuses the same few lists.
    resp->header = detail::Spares<Headers>::Take();
    NewResponseParser(*st_, *x, resp);

    // The head (with a small whole body) in one write; a streamed body goes
    // on beside the answer's reader. A whole request on a connection with
    // no read pending goes in one operation with the answer's first read
    // (not under a head time-out, which counts from the write's end).
    error_code wec;
    if (!streamed && !got.watching && st_->opts.response_header_timeout.count() == 0) {
      PConn* c = x->conn.get();
      c->Compact();
      std::array<asio::const_buffer, 2> bufs{asio::buffer(c->head), asio::buffer(req.body_bytes)};
      AsyncStream as(c->stream);
      auto [ec, rec, n] = co_await as.async_write_then_read(
          bufs, asio::buffer(c->buf.data() + c->end, c->buf.size() - c->end),
          asio::as_tuple(asio::use_awaitable));
      wec = ec;
      if (!wec) {
        c->end += n;
        if (n > 0) x->got_bytes = true;
        x->early_ec = rec;
      }
    } else {
      wec = co_await WriteHead(x.get(), req);
    }
    // A pooled connection keeps room for an ordinary head, not for the
    // largest one it ever sent.
    if (x->conn->head.capacity() > kKeptHeadBytes) std::string().swap(x->conn->head);

    // The failure of this attempt: of the write first, then of the head.
    Error err;
    bool write_failed = false, retry = false;
    if (wec) {
      x->broken = true;
      write_failed = true;
      err = ctx.Err();
      if (!err) err = Errorf("http: write request: {}", wec.message());
    } else {
      if (streamed) StartWriter(x, req, length, chunked);
      // The head of the answer (interim 1xx answers skipped, except 101).
      err = co_await ReadHead(*x, req, *resp);
      if (err) {
        if (Error be = x->BodyFailure()) err = be;
        x->broken = true;
        x->SignalContinue(2);
        retry = !ctx.Err() && got.reused && !x->got_bytes && !streamed && Idempotent(req.method) &&
                attempt == 0;
      }
    }
    if (err) {
      co_await x->Finish(false);
      // A request that the connection did not take goes again on another
      // one when it can; the decision comes once the exchange has ended.
      if (write_failed) {
        retry = !ctx.Err() && got.reused && !streamed && Idempotent(req.method) && attempt == 0;
      }
      if (retry) continue;
      co_return err;
    }

    SettleAnswer(*x, *resp);
    if (resp->status == 101) {
      co_await x->JoinWriter();
      HandOver(st_, *x, *resp);
      co_return std::move(*resp);
    }
    EndIfDone(*x, *resp);
    resp->body = NewExchangeBody(std::move(x));
    co_return std::move(*resp);
  }
}

}  // namespace qv::platform::http
