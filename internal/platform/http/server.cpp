// The connection loop of the HTTP/1.1 server. One coroutine per connection on
// its loop (or its own strand) reads request heads, parses them with Beast's strict parser
// (fed synchronously from our own buffer, so no Beast stream algorithm is
// instantiated), runs the handler and writes the response. A per-connection
// timer enforces the header and idle time-outs by cancelling the pending read.
//
// Everything a connection owns is touched only on its loop (its "strand"
// below, see SerialExecutor); the server
// state (connection set, listeners, flags) is guarded by State::mu.
#include "internal/platform/http/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/content.h"
#include "internal/platform/http/http2_conn.h"
#include "internal/platform/http/parser_base.h"
#include "internal/platform/http/server_internal.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/serial.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http {

namespace asio = boost::asio;
using namespace std::string_view_literals;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

constexpr std::chrono::nanoseconds kDefaultReadHeaderTimeout = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::seconds(120);
constexpr std::size_t kDefaultMaxHeaderBytes = 1 << 20;
constexpr std::size_t kFlushThreshold = 64 << 10;
constexpr std::size_t kMaxDiscardBody = 256 << 10;
constexpr std::size_t kMaxChunkLine = 64 << 10;
constexpr std::chrono::nanoseconds kDefaultProgressTimeout = std::chrono::seconds(60);
// Lingering close: after our last answer, input is read and dropped for at
// most this long and this much, so the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 256 << 10;
// A body or an answer makes progress when this many bytes (or the rest of
// it) moved; the time a connection waits on its client for each such unit is
// bounded by the progress time-outs. A trickle of single bytes does not
// count as moving; any transfer at a usable rate does, however long.
constexpr std::size_t kProgressUnit = 1 << 10;
// A keep-alive connection that has just answered keeps its read buffer and
// reads at once, so that its next request costs one read: no wait for input
// first, no new task. Once it has been idle for this long (at most twice
// this), the read is cancelled and the buffer goes back: an idle connection
// holds neither a buffer nor a task, only a wait for input.
constexpr auto kHotIdle = std::chrono::milliseconds(100);

const auto kNever = Clock::time_point::max();

constexpr std::size_t kDefaultHeadBudget = 64u << 20;

// Read buffers of the standard size come from a pool per thread: an idle
// keep-alive connection holds none, and takes one when bytes arrive.
using ReadBuffers = ConnReadBuffers;
constexpr std::size_t kReadBufferSize = ReadBuffers::kSize;
char* TakeReadBuffer() { return ReadBuffers::Take(); }
// Wipes the bytes the buffer held (bodies, credentials) before it is reused
// or freed.
void GiveReadBuffer(char* p, std::size_t used) { ReadBuffers::Give(p, used); }

// Buffers larger than the standard one (large heads, long chunk lines) are
// pages of their own, mapped, grown in place or moved by the kernel and
// unmapped: their memory goes back to the system the moment a head is done or
// refused, so a burst of large heads leaves no heap behind, and growing one
// never holds the old and the new copy at once. The kernel zeroes pages
// before it hands them out again, so these need no wipe.
char* MapBuffer(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}
char* RemapBuffer(char* p, std::size_t old_n, std::size_t n) {
  void* q = ::mremap(p, old_n, n, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : static_cast<char*>(q);
}

}  // namespace

namespace internal {

std::string_view DateHeader() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::string d = FormatHTTPTime(std::chrono::system_clock::from_time_t(now));
    len = std::min(d.size(), sizeof buf);
    std::memcpy(buf, d.data(), len);
    last = now;
  }
  return std::string_view(buf, len);
}

int64_t ParseLength(std::string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9' || v > (int64_t{1} << 50)) return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

int64_t DeclaredLength(Headers& h) {
  auto cl = h.Get("Content-Length");
  if (cl.empty()) return -1;
  int64_t v = ParseLength(cl);
  if (v < 0) h.Del("Content-Length");
  return v;
}

bool BodyAllowed(int status) {
  if (status >= 100 && status < 200) return false;
  return status != 204 && status != 304;
}

std::string_view SniffContentType(std::string_view b) {
  std::string_view s = b.substr(0, 512);
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  auto starts_ci = [&](std::string_view p) {
    return s.size() >= p.size() && EqualFold(s.substr(0, p.size()), p);
  };
  for (std::string_view p : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<TITLE",
                             "<DIV", "<TABLE", "<P", "<!--", "<H1", "<A", "<BR"}) {
    if (starts_ci(p) && (s.size() == p.size() || s[p.size()] == ' ' || s[p.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (s.starts_with("%PDF-")) return "application/pdf";
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
  for (unsigned char c : b.substr(0, 512)) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != 0x0c && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace internal

namespace {

using internal::BodyAllowed;
using internal::DateHeader;
using internal::SniffContentType;

// Beast's request parser with our own callbacks: fields go straight into our
// Headers, body bytes (through the shared base) into the buffer the
// BodyReader is filling.
class RequestParser final : public detail::ParserBase<true> {
 public:
  explicit RequestParser(Request* req) : req_(req) {}
  // Moving keeps the parse state; the request it fills moves with it.
  RequestParser(RequestParser&& o, Request* req) : RequestParser(std::move(o)) { req_ = req; }

  int version = 11;
  int host_count = 0;
  int te_count = 0;
  bool has_content_length = false;
  std::vector<std::string> te_values;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v, error_code& ec) override {
    req_->method.assign(method.data(), method.size());
    req_->target.assign(target.data(), target.size());
    version = v;
    ec = {};
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override {
    ec = {};
    if (header_done_) return;  // trailers of a chunked body are dropped
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::host) {
      ++host_count;
      req_->host.assign(v);
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      ++te_count;
      te_values.emplace_back(v);
    }
    if (f == bhttp::field::content_length) has_content_length = true;
    req_->header.AddCanonical(
        CanonicalFieldKey(static_cast<unsigned>(f), std::string_view(name.data(), name.size())),
        std::string(v));
  }

  Request* req_;
};

// A parsed request with its parser (which points into it): what a connection
// that moves to another loop hands to its continuation there. Only such a
// move puts them on the heap; every other request keeps them in its frame.
struct Pending {
  Pending(Request&& r, RequestParser&& q) : req(std::move(r)), p(std::move(q), &req) {}
  Request req;
  RequestParser p;
};

// Whether the request line is "method SP target SP HTTP/d.d": a version we
// do not serve (505), as opposed to a malformed line, such as a raw space
// inside the target (400).
bool WellFormedVersion(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  if (std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(line.rfind(' ') + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

// The characters a Host header may hold (reg-name, IP literals, port).
bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Splits the request-target into path and query (origin-form, absolute-form,
// authority-form for CONNECT, "*" for OPTIONS). False for anything else.
bool ParseTarget(Request& req) {
  std::string_view t = req.target;
  if (req.method == "CONNECT") {
    if (t.empty() || t.front() == '/') return false;
    if (req.host.empty()) req.host.assign(t);
    return true;
  }
  if (t == "*") return req.method == "OPTIONS";
  if (!t.starts_with("/")) {
    std::string_view rest;
    if (t.size() > 7 && EqualFold(t.substr(0, 7), "http://")) {
      rest = t.substr(7);
    } else if (t.size() > 8 && EqualFold(t.substr(0, 8), "https://")) {
      rest = t.substr(8);
    } else {
      return false;
    }
    auto slash = rest.find_first_of("/?");
    req.host.assign(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (t.starts_with("?")) {
      req.raw_path = "/";
      req.path = "/";
      req.raw_query.assign(t.substr(1));
      return true;
    }
  }
  auto q = t.find('?');
  std::string_view raw = t.substr(0, q);
  if (q != std::string_view::npos) req.raw_query.assign(t.substr(q + 1));
  auto dec = Unescape(raw, false);
  if (!dec) return false;
  req.raw_path.assign(raw);
  req.path = std::move(*dec);
  return true;
}

}  // namespace

class Conn;

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor ex;
  HandlerPtr handler;
  ServerOptions opts;
  std::chrono::nanoseconds header_timeout;
  std::chrono::nanoseconds idle_timeout;
  std::chrono::nanoseconds body_timeout;
  std::chrono::nanoseconds write_timeout;
  std::size_t max_header;
  // Bytes of read buffers held by heads still arriving, across connections.
  std::size_t head_budget;
  std::atomic<std::size_t> head_bytes{0};

  mutable std::mutex mu;
  bool shutting = false;                                    // guarded by mu
  bool closed = false;                                      // guarded by mu
  std::vector<ListenerPtr> listeners;                       // guarded by mu
  // Close errors of listeners that Shutdown closed and did not report
  // (its context ended first): Close reports them.
  std::vector<Error> close_errs;                            // guarded by mu
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;  // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  std::atomic<bool> stopping{false};                        // mirrors shutting for the hot path

  Context close_ctx;
  CancelFunc close_cancel;

  void Log(std::string_view line) const {
    if (opts.error_log) opts.error_log(line);
  }
  void Forget(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
  }
};

namespace {

// A connection's executor (SerialExecutor): its loop itself when that loop
// is one of a runtime's (one thread each, so the loop already serialises
// everything the connection does, and a strand would only cost memory and
// an allocation per executor copy), else a strand.
using StrandEx = asio::any_io_executor;

}  // namespace

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::State> st, StreamPtr raw, std::shared_ptr<tls::TLSConfig> tls,
       StrandEx strand)
      : st_(std::move(st)),
        stream_(std::move(raw)),
        tls_(std::move(tls)),
        strand_(strand),
        timer_(strand),
        sock_(tls_ ? nullptr : TCPSocketOf(*stream_)),
        direct_park_(sock_ != nullptr && strand_ == sock_->get_executor()),
        hot_reads_(IsTCPStream(*stream_)) {}

  uint64_t id = 0;
  StrandEx strand() const { return strand_; }

  // The connection's task; it holds its connection for its whole run. Its
  // frame is the only one an idle connection keeps.
  // resumed: started by the wait of an idle connection, which completed with
  // wec.
  static asio::awaitable<void> Run(std::shared_ptr<Conn> self, bool resumed = false,
                                   error_code wec = {});
  // Waits for input without a task: its completion starts Run again.
  // The wait's memory comes from the heap at its own size: Asio's
  // per-thread recycling would hand it a block left by a larger coroutine
  // frame, which every idle connection would then keep.
  void Park(std::shared_ptr<Conn> self) {
    if (direct_park_) {
      // A plain socket on the connection's own loop waits with a one-byte
      // peek of its own: a handler of its own type, so no type-erased one,
      // no converted executor, no cancellation slot (CancelWaits cancels it
      // through the socket); and the slot's memory goes too.
      sig_.reset();
      parked_ = true;
      sock_->async_receive(
          asio::buffer(&peek_, 1), asio::socket_base::message_peek,
          asio::bind_allocator(ExactAllocator<void>(),
                               [self = std::move(self)](error_code ec, std::size_t) mutable {
                                 self->parked_ = false;
                                 auto ex = self->strand_;
                                 asio::co_spawn(ex, Run(std::move(self), true, ec),
                                                asio::detached);
                               }));
      return;
    }
    Stream* sp = stream_.get();
    auto ex = strand_;
    AsyncWaitReadable(
        *sp, asio::bind_allocator(
                 ExactAllocator<void>(),
                 asio::bind_cancellation_slot(
                     Slot(),
                     asio::bind_executor(ex, [self = std::move(self)](error_code ec) mutable {
                       auto ex = self->strand_;
                       asio::co_spawn(ex, Run(std::move(self), true, ec), asio::detached);
                     }))));
  }
  // The slot that cancels the connection's pending read or wait.
  asio::cancellation_slot Slot() {
    if (!sig_) sig_.emplace();
    return sig_->slot();
  }
  // Cancels the connection's pending read or wait, whichever it is.
  void CancelWaits() {
    if (sig_) sig_->emit(asio::cancellation_type::terminal);
    if (parked_) {
      error_code ec;
      sock_->cancel(ec);
    }
  }
  bool served_ = false;  // a request has begun: later waits take the idle time-out

  // On the strand: a graceful shutdown closes connections between requests
  // (and cuts a lingering close short).
  void CloseIfIdle() {
    if (h2_) {
      h2_->Shutdown();
      return;
    }
    if (phase_ == Phase::kIdle || phase_ == Phase::kHandshake || phase_ == Phase::kLinger) {
      closing_ = true;
      cancel_();
      CancelWaits();
      // A handshake stops only when its stream does.
      if (phase_ == Phase::kHandshake && stream_) stream_->Close();
    }
  }
  // On the strand: Close of the server.
  void ForceClose() {
    closing_ = true;
    if (h2_) h2_->Close();
    cancel_();
    CancelWaits();
    if (!hijacked_ && stream_) stream_->Close();
  }

  // --- used by the body reader and the response writer (on the strand) ---
  // One read or write of the connection's stream: a plain socket directly,
  // with the caller's own handler; other streams through their type-erased
  // interface. (Not coroutines: the caller's frame waits.)
  template <class Token>
  auto ReadSome(asio::mutable_buffer into, Token tok) {
    if (sock_) return sock_->async_read_some(into, std::move(tok));
    return AsyncStream(stream_).async_read_some(into, std::move(tok));
  }
  template <class Token>
  auto WriteSome(std::span<const asio::const_buffer> bufs, Token tok) {
    if (sock_) return sock_->async_write_some(bufs, std::move(tok));
    return AsyncStream(stream_).async_write_some(bufs, std::move(tok));
  }
  asio::awaitable<error_code> ReadMore();
  // Writes every byte of bufs. The time spent waiting for the client to take
  // them is bounded by the write progress time-out.
  // The first skip bytes are already written.
  asio::awaitable<error_code> WriteBufs(std::span<const asio::const_buffer> bufs,
                                        std::size_t skip = 0) {
    std::array<asio::const_buffer, 8> arr{};
    std::size_t n = 0;
    for (const auto& b : bufs) {
      if (b.size() != 0 && n < arr.size()) arr[n++] = b;
    }
    std::size_t i = 0;
    while (i < n && skip >= arr[i].size()) {
      skip -= arr[i].size();
      ++i;
    }
    if (i < n) arr[i] += skip;
    while (i < n) {
      if (write_timed_out_) co_return asio::error::operation_aborted;
      auto start = Clock::now();
      SetWriteDeadline(start + (st_->write_timeout - write_prog_.waited));
      std::span<const asio::const_buffer> rest(arr.data() + i, n - i);
      auto [ec, written] = co_await WriteSome(rest, asio::as_tuple(asio::use_awaitable));
      write_deadline_ = kNever;
      write_prog_.Add(Clock::now() - start, written);
      if (!ec && write_timed_out_) ec = asio::error::timed_out;
      if (ec) {
        broken_ = true;
        co_return ec;
      }
      while (i < n && written >= arr[i].size()) {
        written -= arr[i].size();
        ++i;
      }
      if (i < n) arr[i] += written;
    }
    co_return error_code();
  }
  // Writes what a plain socket takes now, without waiting; 0 for other
  // streams (the caller then goes on with WriteBufs).
  std::size_t WriteNow(std::span<const asio::const_buffer> bufs, error_code& ec) {
    if (!sock_ || write_timed_out_) return 0;
    std::size_t n = sock_->write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
    } else if (ec) {
      broken_ = true;
    }
    write_prog_.Add({}, n);
    return n;
  }
  asio::awaitable<error_code> WriteString(std::string_view s) {
    asio::const_buffer b(s.data(), s.size());
    co_return co_await WriteBufs(std::span<const asio::const_buffer>(&b, 1));
  }
  std::string TakeBuffered() {
    std::string out(buf_ + beg_, end_ - beg_);
    beg_ = end_ = 0;
    return out;
  }
  void MarkHijacked() {
    hijacked_ = true;
    done_ = true;
    timer_.cancel();
    st_->Forget(id);
  }
  const StreamPtr& stream() const { return stream_; }

  // From the handler, through the writer: moves the connection to ex's loop
  // at once (the descriptor leaves this loop), to go on there when the
  // handler returns. False, with nothing changed, when it cannot.
  bool RequestMove(asio::any_io_executor ex) {
    if (!ex || moved_ || serving_moved_ || body_started_ || sent_continue_ || closing_ || tls_ ||
        stream_->TLS()) {
      return false;
    }
    if (&asio::query(ex, asio::execution::context) ==
        &asio::query(strand_, asio::execution::context)) {
      return false;
    }
    auto moved = MoveTCPStream(stream_, ex);
    if (!moved.ok()) return false;
    moved_ = std::make_unique<Moved>(Moved{*moved, std::move(ex)});
    return true;
  }

  // Body state of the current request.
  RequestParser* parser_ = nullptr;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool broken_ = false;          // the connection cannot carry another request
  bool body_malformed_ = false;  // the body's framing was bad (answered with 400)
  bool body_started_ = false;    // the handler has read from the body

  // A move to another loop: the stream there, its executor, and the request
  // to serve again there; serving_moved_ while that request is served.
  // (Apart, so that a connection that never moves holds only a pointer.)
  struct Moved {
    StreamPtr stream;
    asio::any_io_executor to;
  };
  std::unique_ptr<Moved> moved_;
  std::unique_ptr<Pending> pending_;
  bool serving_moved_ = false;

 public:
  // Everything below is touched only on the connection's strand.
  enum class Phase { kHandshake, kIdle, kHead, kHandler, kLinger };

  void SetDeadline(Clock::time_point d) {
    deadline_ = d;
    if (d < armed_) Arm(d);
  }
  void SetWriteDeadline(Clock::time_point d) {
    write_deadline_ = d;
    if (d < armed_) Arm(d);
  }
  // When a read held while idle gives its buffer back.
  void SetRelease(Clock::time_point d) {
    release_at_ = d;
    if (d < armed_) Arm(d);
  }
  void Arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    uint64_t gen = ++gen_;
    // Its memory at its own size, as for the idle wait: every idle
    // connection keeps this wait armed for its idle time-out.
    timer_.async_wait(asio::bind_allocator(
        ExactAllocator<void>(),
        [self = shared_from_this(), gen](error_code ec) { self->OnTimer(ec, gen); }));
  }
  void OnTimer(error_code ec, uint64_t gen) {
    if (gen != gen_ || done_) return;
    if (ec == asio::error::operation_aborted) return;
    armed_ = kNever;
    auto now = Clock::now();
    if (deadline_ != kNever && now >= deadline_) {
      deadline_ = kNever;
      timed_out_ = true;
      CancelWaits();
      if (phase_ == Phase::kHandshake) stream_->Close();
    }
    if (hot_ && now >= release_at_) {
      // Idle for long enough: the read held with its buffer is cancelled,
      // and the connection waits for input without one.
      release_at_ = kNever;
      released_ = true;
      CancelWaits();
    }
    if (write_deadline_ != kNever && now >= write_deadline_) {
      // The client has not taken our answer for the whole write time-out:
      // the connection ends (a cancelled TLS write cannot be resumed), and
      // closing the stream ends the pending write. (No cancellation slot on
      // writes: its handler memory would stay with every idle connection.)
      write_deadline_ = kNever;
      write_timed_out_ = true;
      broken_ = true;
      st_->Log(fmt::format("http: write to {} made no progress for {}s; closing",
                           stream_->RemoteAddress(),
                           std::chrono::duration_cast<std::chrono::seconds>(st_->write_timeout)
                               .count()));
      stream_->Close();
    }
    auto next = std::min(deadline_, write_deadline_);
    // A release still ahead keeps the timer for it even while the
    // connection is busy: its next idle spell then arms nothing.
    if (release_at_ > now) next = std::min(next, release_at_);
    if (next != kNever) Arm(next);
  }

  // Time spent waiting on the client for the current unit of progress.
  struct Progress {
    Clock::duration waited{};
    std::size_t bytes = 0;
    void Add(Clock::duration d, std::size_t n) {
      waited += d;
      bytes += n;
      if (bytes >= kProgressUnit) {
        waited = {};
        bytes = 0;
      }
    }
  };
  // Before the answer goes out: reads what the handler left of the body, up
  // to a bound, so the connection can carry another request; past the bound
  // (or when the client still waits for 100 Continue) it must close.
  asio::awaitable<void> SettleBody();

  // Completes once the stream has input (or fails), without a buffer.
  // Not a coroutine of its own: an idle connection waits in its one frame.
  asio::awaitable<std::tuple<error_code>> WaitReadable() {
    auto tok =
        asio::bind_cancellation_slot(Slot(), asio::as_tuple(asio::use_awaitable));
    Stream* sp = stream_.get();
    return asio::async_initiate<decltype(tok), void(error_code)>(
        [sp](auto h) { AsyncWaitReadable(*sp, std::move(h)); }, tok);
  }
  bool input_ready_ = false;  // WaitReadable completed; the next read need not wait

  asio::awaitable<bool> Handshake();
  // Serves a TLS connection that negotiated "h2" until it ends.
  asio::awaitable<void> ServeHTTP2();
  // An answer that refuses a request, for the checks that are not coroutines.
  struct Refusal {
    int status = 0;
    std::string text;
    void Set(int st, std::string_view t) {
      status = st;
      text.assign(t);
    }
  };
  // Looks for a whole request head in what is buffered (not a coroutine: a
  // head that arrived with one read costs no frame).
  enum class HeadScan { kComplete, kIncomplete, kRefused };
  HeadScan ScanHead(std::size_t* head_len, Refusal* refuse);
  // Reads until ScanHead finds the head; returns false when the connection
  // should end (after answering a refusal, when one was due).
  asio::awaitable<bool> ReadHead(std::size_t* head_len);
  asio::awaitable<void> Refuse(int status, std::string_view text);
  asio::awaitable<void> Linger();
  // Parses a head into req and p; false when it is bad, with the answer
  // that refuses it in *refuse. (Not a coroutine: a request's head costs no
  // frame of its own.)
  bool ParseHead(Request& req, RequestParser& p, std::size_t head_len, Refusal* refuse);
  // Runs the handler on a parsed request and finishes its answer; false when
  // the connection should end (or has moved to another loop).
  asio::awaitable<bool> ServeRequest(Request& req, RequestParser& p);
  // Hands the connection and its pending request to a new Conn on the
  // loop it moved to.
  void Continue();
  void Compact() {
    if (beg_ == end_) {
      beg_ = end_ = 0;
    } else if (beg_ > 0 && (beg_ > cap_ / 2 || end_ == cap_)) {
      std::memmove(buf_, buf_ + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
  }

  std::shared_ptr<Server::State> st_;
  StreamPtr stream_;
  std::shared_ptr<tls::TLSConfig> tls_;
  StrandEx strand_;
  asio::steady_timer timer_;
  // The plain TCP socket under stream_, read and written directly (see
  // TCPSocketOf); nullptr for TLS and other streams.
  asio::ip::tcp::socket* const sock_;
  const bool direct_park_;  // sock_ runs on strand_ itself: Park peeks on it
  Clock::time_point deadline_ = kNever;        // of the pending read
  Clock::time_point write_deadline_ = kNever;  // of the pending write
  Progress body_prog_, write_prog_;
  bool write_timed_out_ = false;
  bool must_close_ = false;  // the answer ends the connection (unread body)
  Clock::time_point armed_ = kNever;
  uint64_t gen_ = 0;
  // Reads held while idle (see kHotIdle): TCP streams and TLS over them,
  // whose reads can be cancelled without losing input.
  const bool hot_reads_;
  bool hot_ = false;       // such a read is pending
  bool released_ = false;  // the timer cancelled it
  Clock::time_point release_at_ = kNever;
  bool CanReadHot() const { return hot_reads_ && buf_ != nullptr && cap_ == kReadBufferSize; }
  // Made when a read first needs it, dropped while parked.
  std::optional<asio::cancellation_signal> sig_;
  bool parked_ = false;  // waiting in Park's own peek on sock_
  char peek_ = 0;        // where that peek lands
  Context ctx_;
  CancelFunc cancel_;
  Phase phase_ = Phase::kHandshake;
  // Set while the connection speaks HTTP/2.
  std::shared_ptr<h2::Connection> h2_;
  bool timed_out_ = false;
  bool closing_ = false;
  bool done_ = false;
  bool hijacked_ = false;
  // The read buffer: none while idle, a pooled one of the standard size, or
  // a larger one while a large head arrives. Bytes charged to the server's
  // head budget are in charged_.
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t used_ = 0;  // the most bytes buf_ has held: what FreeBuffer wipes
  std::size_t charged_ = 0;
  bool over_budget_ = false;  // a head could not grow within the budget

  bool HeadPhase() const { return phase_ == Phase::kIdle || phase_ == Phase::kHead; }
  // Makes room for more input; false when a head would exceed the budget.
  bool Reserve() {
    std::size_t want = buf_ == nullptr ? kReadBufferSize : (end_ == cap_ ? cap_ * 2 : cap_);
    std::size_t add = 0;
    if (HeadPhase() && want > charged_) {
      add = want - charged_;
      std::size_t before = st_->head_bytes.fetch_add(add, std::memory_order_relaxed);
      if (before + add > st_->head_budget) {
        st_->head_bytes.fetch_sub(add, std::memory_order_relaxed);
        over_budget_ = true;
        return false;
      }
      charged_ += add;
    }
    if (buf_ == nullptr) {
      buf_ = TakeReadBuffer();
      cap_ = kReadBufferSize;
    } else if (want > cap_) {
      char* bigger = nullptr;
      if (cap_ == kReadBufferSize) {
        bigger = MapBuffer(want);
        if (bigger) {
          std::memcpy(bigger, buf_, end_);
          std::size_t kept = end_;
          FreeBuffer();
          used_ = kept;
        }
      } else {
        bigger = RemapBuffer(buf_, cap_, want);
      }
      if (bigger == nullptr) {
        // Out of memory for this head: refused like one over the budget.
        st_->head_bytes.fetch_sub(add, std::memory_order_relaxed);
        charged_ -= add;
        over_budget_ = true;
        return false;
      }
      buf_ = bigger;
      cap_ = want;
    }
    return true;
  }
  void Uncharge() {
    if (charged_ > 0) st_->head_bytes.fetch_sub(charged_, std::memory_order_relaxed);
    charged_ = 0;
  }
  void FreeBuffer() {
    if (buf_ == nullptr) return;
    if (cap_ == kReadBufferSize) {
      GiveReadBuffer(buf_, used_);
    } else {
      ::munmap(buf_, cap_);
    }
    buf_ = nullptr;
    cap_ = 0;
    used_ = 0;
  }
  // Between requests with nothing buffered: the buffer goes back.
  void ReleaseBuffer() {
    if (beg_ != end_) return;
    beg_ = end_ = 0;
    FreeBuffer();
    Uncharge();
  }
  // After a head: what follows of the input moves back into a buffer of the
  // standard size when it fits, and the head's charge ends.
  void SettleHead() {
    Uncharge();
    std::size_t left = end_ - beg_;
    if (cap_ > kReadBufferSize && left <= kReadBufferSize) {
      char* small = TakeReadBuffer();
      std::memcpy(small, buf_ + beg_, left);
      FreeBuffer();
      buf_ = small;
      cap_ = kReadBufferSize;
      used_ = left;
      beg_ = 0;
      end_ = left;
    } else if (left == 0) {
      beg_ = end_ = 0;
    }
  }
  std::size_t beg_ = 0, end_ = 0;
  std::size_t scanned_ = 0;  // bytes of the pending head already searched for its end
};

asio::awaitable<error_code> Conn::ReadMore() {
  if (timed_out_ || closing_) co_return asio::error::operation_aborted;
  if (buf_ == nullptr && !input_ready_) {
    // Idle: wait for the socket to have input before taking a buffer.
    auto [wec] = co_await WaitReadable();
    if (wec) co_return wec;
    if (timed_out_ || closing_) co_return asio::error::operation_aborted;
  }
  input_ready_ = false;
  Compact();
  if (!Reserve()) co_return asio::error::no_buffer_space;
  // While a handler runs, reads are body reads: the time they wait on the
  // client counts against the body progress time-out.
  bool body = phase_ == Phase::kHandler;
  auto start = Clock::now();
  if (body) SetDeadline(start + (st_->body_timeout - body_prog_.waited));
  auto into = asio::buffer(buf_ + end_, cap_ - end_);
  auto [ec, n] = co_await ReadSome(
      into, asio::bind_cancellation_slot(Slot(), asio::as_tuple(asio::use_awaitable)));
  if (body) {
    deadline_ = kNever;
    body_prog_.Add(Clock::now() - start, n);
  }
  end_ += n;
  used_ = std::max(used_, end_);
  if (!ec && (timed_out_ || closing_) && n == 0) ec = asio::error::operation_aborted;
  co_return ec;
}

namespace {

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn* c) : c_(c) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    Conn& c = *c_;
    c.body_started_ = true;
    if (c.body_done_ || out.empty()) co_return std::size_t{0};
    if (c.expect_continue_ && !c.sent_continue_) {
      c.sent_continue_ = true;
      if (auto ec = co_await c.WriteString("HTTP/1.1 100 Continue\r\n\r\n")) {
        co_return Errorf("http: write 100 continue: {}", ec.message());
      }
    }
    RequestParser& p = *c.parser_;
    p.SetOut(out.data(), out.size());
    for (;;) {
      if (c.beg_ < c.end_) {
        error_code ec;
        std::size_t used = p.put(asio::buffer(c.buf_ + c.beg_, c.end_ - c.beg_), ec);
        c.beg_ += used;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          c.broken_ = true;
          c.body_malformed_ = true;
          c.body_done_ = true;
          co_return Errorf("http: malformed request body: {}", ec.message());
        }
        if (p.is_done()) c.body_done_ = true;
        if (p.out_n() > 0 || c.body_done_) co_return p.out_n();
        if (ec == bhttp::error::need_buffer) co_return p.out_n();
      } else if (p.is_done()) {
        c.body_done_ = true;
        co_return std::size_t{0};
      }
      // The parser wants more input for a chunk header or trailer it could
      // not finish: a bound keeps a never-ending line from filling memory.
      if (c.end_ - c.beg_ > kMaxChunkLine) {
        c.broken_ = true;
        c.body_malformed_ = true;
        c.body_done_ = true;
        co_return Error::New("http: malformed request body: chunk header or trailer too long");
      }
      if (auto ec = co_await c.ReadMore()) {
        c.broken_ = true;
        c.body_done_ = true;
        if (ec == asio::error::eof)
          co_return Error::New("http: unexpected EOF reading the request body");
        if (c.timed_out_) {
          co_return Errorf("http: request body made no progress for {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(c.st_->body_timeout)
                               .count());
        }
        co_return Errorf("http: read request body: {}", ec.message());
      }
    }
  }

 private:
  Conn* c_;
};

// Objects each answer needs and gives back when done, kept per thread with
// their capacity: a usual answer's head and header fields then allocate
// nothing.
template <class T>
using Spares = memory::Spares<T, memory::SparesConfig{.keep = 64, .max_bytes = 4096}>;

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn* c, Request* req) : c_(c), req_(req), h_(Spares<Headers>::Take()) {}
  ~ConnWriter() override {
    std::size_t n = h_.size();
    h_.clear();
    Spares<Headers>::Give(std::move(h_), n * sizeof(Headers::Field));
  }

  Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || head_sent_ || hijacked_) return;
    if (status >= 100 && status < 200 && status != 101) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  Error Write(std::string_view d) override {
    if (Error e = Account(d)) return e;
    if (req_->method != "HEAD") out_.append(d);
    return Error();
  }
  void Flush() override {}
  int StatusCode() const override { return status_; }

  asio::awaitable<Error> AsyncWrite(std::string_view d) override {
    if (out_.size() + d.size() < kFlushThreshold || req_->method == "HEAD") {
      if (Error e = Write(d)) co_return e;
      co_return Error();
    }
    // A large write goes out from the caller's bytes, after what is
    // buffered, in one gathered write: copying it into the buffer first
    // costs as much again as the send itself, and page faults besides.
    if (Error e = Account(d)) co_return e;
    co_return co_await Send(false, d);
  }

  asio::awaitable<Error> AsyncFlush() override {
    if (hijacked_) co_return ErrHijacked;
    if (status_ == 0) status_ = 200;
    co_return co_await Send(false);
  }

  asio::awaitable<Error> AsyncWriteInformational(int status, const Headers& h) override {
    if (hijacked_) co_return ErrHijacked;
    if (head_sent_ || status_ != 0) {
      co_return Error::New("http: informational answer after the final status");
    }
    if (status < 100 || status > 199 || status == 101) {
      co_return Errorf("http: {} is not an informational status", status);
    }
    if (!req_->ProtoAtLeast(1, 1)) co_return Error();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const auto& [k, v] : h.fields()) head += fmt::format("{}: {}\r\n", k, v);
    head += "\r\n";
    if (auto ec = co_await c_->WriteString(head)) {
      co_return Errorf("http: write informational answer: {}", ec.message());
    }
    co_return Error();
  }

  bool MoveTo(asio::any_io_executor ex) override {
    if (hijacked_ || head_sent_ || status_ != 0 || !out_.empty()) return false;
    return c_->RequestMove(std::move(ex));
  }

  asio::awaitable<Result<Hijacked>> Hijack() override {
    if (hijacked_) co_return ErrHijacked;
    if (head_sent_) co_return Error::New("http: hijack after the response was sent");
    hijacked_ = true;
    if (status_ != 0) {
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
      for (const auto& [k, v] : h_.fields()) head += fmt::format("{}: {}\r\n", k, v);
      head += "\r\n";
      head_sent_ = true;
      if (auto ec = co_await c_->WriteString(head)) {
        c_->MarkHijacked();
        c_->stream()->Close();
        co_return Errorf("http: hijack: write head: {}", ec.message());
      }
    }
    Hijacked out;
    out.buffered = c_->TakeBuffered();
    out.stream = c_->stream();
    c_->MarkHijacked();
    // The connection's new owner reads on its own: only the bytes read past
    // the handshake go along, the read buffer goes back to the pool now
    // rather than when the handler returns (often the connection's end).
    c_->ReleaseBuffer();
    co_return out;
  }

  // After the handler, never after a hijack: sends what is left and ends
  // the body's framing. (Not a coroutine of its own: one frame less.)
  asio::awaitable<Error> Finish() {
    if (status_ == 0) status_ = 200;
    return Send(true);
  }

  bool hijacked() const { return hijacked_; }
  bool head_sent() const { return head_sent_; }
  bool close() const { return close_; }
  void Reset() {
    h_.clear();
    status_ = 0;
    out_.clear();
    written_ = 0;
    declared_ = -1;
    declared_checked_ = false;
  }

 private:
  // The checks and the length bookkeeping of a body write.
  Error Account(std::string_view d) {
    if (hijacked_) return ErrHijacked;
    if (status_ == 0) status_ = 200;
    if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (d.empty()) return Error();
    if (!declared_checked_) CheckDeclared();
    written_ += static_cast<int64_t>(d.size());
    if (declared_ >= 0 && written_ > declared_) {
      written_ -= static_cast<int64_t>(d.size());
      return ErrContentLength;
    }
    return Error();
  }

  void CheckDeclared() {
    declared_checked_ = true;
    declared_ = internal::DeclaredLength(h_);
  }

  // Sends the head when due, then the buffered body followed by extra (body
  // bytes of the caller's, already accounted for, never copied).
  asio::awaitable<Error> Send(bool final, std::string_view extra = {}) {
    bool head_req = req_->method == "HEAD";
    std::string head = Spares<std::string>::Take();
    // Given back when this step is done, however it ends.
    struct GiveBack {
      std::string* s;
      ~GiveBack() {
        std::size_t n = s->capacity();
        s->clear();
        Spares<std::string>::Give(std::move(*s), n);
      }
    } give_back{&head};
    std::string chunk_prefix;
    std::array<asio::const_buffer, 5> bufs;
    std::size_t nb = 0;
    if (!head_sent_ && final && !c_->body_done_ && c_->parser_) co_await c_->SettleBody();
    if (!head_sent_) {
      if (!declared_checked_) CheckDeclared();
      head.reserve(256);
      head += "HTTP/1.1 "sv;
      head += std::to_string(status_);
      head.push_back(' ');
      head += StatusText(status_);
      head += "\r\n"sv;
      bool body_ok = BodyAllowed(status_);
      if (h_.HasToken("Connection", "close") || c_->must_close_) close_ = true;
      if (req_->close || c_->st_->stopping.load(std::memory_order_relaxed) ||
          c_->st_->opts.disable_keep_alives) {
        close_ = true;
      }
      bool framed = true;
      std::string length_field;
      if (!body_ok) {
        h_.Del("Content-Length");
      } else if (declared_ >= 0) {
        // The handler's own length.
      } else if (final) {
        if (!head_req || written_ > 0) length_field = std::to_string(written_);
      } else if (head_req) {
        // No body goes out for HEAD.
      } else if (req_->ProtoAtLeast(1, 1)) {
        chunked_ = true;
      } else {
        framed = false;
        close_ = true;
      }
      if (!framed) close_ = true;
      for (const auto& [k, v] : h_.fields()) {
        if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
        head += k;
        head += ": "sv;
        head += v;
        head += "\r\n"sv;
      }
      if (!h_.Has("Date")) {
        head += "Date: "sv;
        head += DateHeader();
        head += "\r\n"sv;
      }
      if (body_ok && !h_.Has("Content-Type") && written_ > 0 && !head_req) {
        head += "Content-Type: "sv;
        head += SniffContentType(out_.empty() ? extra : std::string_view(out_));
        head += "\r\n"sv;
      }
      if (!length_field.empty()) {
        head += "Content-Length: "sv;
        head += length_field;
        head += "\r\n"sv;
      }
      if (chunked_) head += "Transfer-Encoding: chunked\r\n"sv;
      if (close_) {
        head += "Connection: close\r\n"sv;
      } else if (!req_->ProtoAtLeast(1, 1)) {
        head += "Connection: keep-alive\r\n"sv;
      }
      head += "\r\n"sv;
      head_sent_ = true;
      bufs[nb++] = asio::buffer(head);
    }
    if (!out_.empty() || !extra.empty()) {
      if (chunked_) {
        chunk_prefix = fmt::format("{:x}\r\n", out_.size() + extra.size());
        bufs[nb++] = asio::buffer(chunk_prefix);
        if (!out_.empty()) bufs[nb++] = asio::buffer(out_);
        if (!extra.empty()) bufs[nb++] = asio::buffer(extra);
        bufs[nb++] =
            asio::buffer(final ? std::string_view("\r\n0\r\n\r\n") : std::string_view("\r\n"));
        if (final) chunked_done_ = true;
      } else {
        if (!out_.empty()) bufs[nb++] = asio::buffer(out_);
        if (!extra.empty()) bufs[nb++] = asio::buffer(extra);
      }
    }
    if (final && chunked_ && !chunked_done_) {
      bufs[nb++] = asio::buffer(std::string_view("0\r\n\r\n"));
      chunked_done_ = true;
    }
    if (final && declared_ >= 0 && written_ < declared_ && !head_req) close_ = true;
    if (nb == 0) co_return Error();
    std::span<const asio::const_buffer> span(bufs.data(), nb);
    // What the socket takes at once goes out without a wait (the usual
    // answer entirely): no frame, no handler, no trip through the loop.
    error_code ec;
    std::size_t sent = c_->WriteNow(span, ec);
    if (!ec && sent < asio::buffer_size(span)) ec = co_await c_->WriteBufs(span, sent);
    out_.clear();
    if (ec) co_return Errorf("http: write response: {}", ec.message());
    co_return Error();
  }

  Conn* c_;
  Request* req_;
  Headers h_;
  int status_ = 0;
  bool head_sent_ = false;
  bool hijacked_ = false;
  bool chunked_ = false;
  bool chunked_done_ = false;
  bool close_ = false;
  bool declared_checked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string out_;
};

}  // namespace

asio::awaitable<void> Conn::Run(std::shared_ptr<Conn> self, bool resumed, error_code wec) {
  Conn& c = *self;
  // Whatever ends the connection (an exception of any type included), its
  // clean-up below runs, and a failure is logged once.
  try {
    bool go = true;
    bool input = false;  // input has arrived after an idle wait
    if (resumed) {
      go = !wec && !c.timed_out_ && !c.closing_;
      input = go;
    } else {
      if (c.tls_) go = co_await c.Handshake();
      if (go && c.tls_ && c.stream_->TLS() && c.stream_->TLS()->alpn == "h2") {
        co_await c.ServeHTTP2();
        go = false;
      }
      if (go && c.pending_) {
        // A request that moved here with its connection is served again,
        // the connection's later requests as usual.
        std::unique_ptr<Pending> pd = std::move(c.pending_);
        c.phase_ = Phase::kHandler;
        c.serving_moved_ = true;
        go = co_await c.ServeRequest(pd->req, pd->p);
        c.serving_moved_ = false;
        c.served_ = true;
      }
    }
    while (go) {
      if (input) {
        input = false;
        c.input_ready_ = true;
      } else if (c.beg_ == c.end_) {
        c.phase_ = Phase::kIdle;
        if (c.closing_ || c.st_->stopping.load(std::memory_order_relaxed)) break;
        auto now = Clock::now();
        c.SetDeadline(now + (c.served_ ? c.st_->idle_timeout : c.st_->header_timeout));
        bool park = true;
        if (c.CanReadHot()) {
          // Just answered: read at once with the buffer this task holds.
          // The read takes no share of the head budget (nothing of a head
          // is held yet); what is still missing of a head after it does.
          c.beg_ = c.end_ = 0;
          c.hot_ = true;
          c.SetRelease(now + kHotIdle);
          // TLS reads the socket at once too, into a buffer it keeps.
          if (c.tls_) tls::MarkTLSReadHot(*c.stream_);
          auto [ec, n] = co_await c.ReadSome(
              asio::buffer(c.buf_, c.cap_),
              asio::bind_cancellation_slot(c.Slot(), asio::as_tuple(asio::use_awaitable)));
          c.hot_ = false;
          bool released = std::exchange(c.released_, false);
          c.end_ = n;
          c.used_ = std::max(c.used_, n);
          if (c.timed_out_ || c.closing_) break;
          if (n == 0 && !(released && ec == asio::error::operation_aborted)) break;
          park = n == 0;
        }
        if (park) {
          // Idle: this task ends, and the wait for input starts a new one.
          // An idle connection keeps no coroutine frame, no buffer, no
          // context (the last request's ends here; the next request gets a
          // new one), only the wait.
          c.ReleaseBuffer();
          c.cancel_();
          c.ctx_ = Context();
          c.cancel_ = CancelFunc();
          c.Park(std::move(self));
          co_return;
        }
        // The first bytes of a request: from here the header time-out runs.
        c.phase_ = Phase::kHead;
        c.SetDeadline(Clock::now() + c.st_->header_timeout);
      } else {
        c.phase_ = Phase::kHead;
        c.SetDeadline(Clock::now() + c.st_->header_timeout);
      }
      c.served_ = true;
      // The head, parsed and served in this frame: a request that arrived
      // with one read takes no coroutine frame of its own until its handler.
      std::size_t head_len = 0;
      c.scanned_ = 0;
      Refusal refuse;
      HeadScan scan = c.ScanHead(&head_len, &refuse);
      if (scan == HeadScan::kRefused) {
        co_await c.Refuse(refuse.status, refuse.text);
        break;
      }
      if (scan == HeadScan::kIncomplete) {
        bool got = co_await c.ReadHead(&head_len);
        if (!got) break;
      }
      c.phase_ = Phase::kHandler;
      c.deadline_ = kNever;
      Request req;
      // The fields go into a list that keeps its capacity from request to
      // request: a head of ten fields does not grow a new one step by step.
      req.header = Spares<Headers>::Take();
      RequestParser p(&req);
      if (!c.ParseHead(req, p, head_len, &refuse)) {
        co_await c.Refuse(refuse.status, refuse.text);
        break;
      }
      go = co_await c.ServeRequest(req, p);
      if (c.moved_) {
        c.pending_ = std::make_unique<Pending>(std::move(req), std::move(p));
        break;
      }
      std::size_t fields = req.header.size();
      req.header.clear();
      Spares<Headers>::Give(std::move(req.header), fields * sizeof(Headers::Field));
    }
    if (!c.hijacked_ && c.stream_->TLS() && !c.broken_ && !c.closing_) {
      // A clean TLS end: close_notify, so clients can tell it from a cut.
      auto tok = asio::as_tuple(asio::use_awaitable);
      Conn* cp = &c;
      co_await asio::async_initiate<decltype(tok), void(error_code)>(
          [cp](auto h) { cp->stream_->AsyncCloseWrite(std::move(h)); }, tok);
      co_await asio::post(c.strand_, asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    c.st_->Log(fmt::format("http: connection {}: {}", c.stream_ ? c.stream_->RemoteAddress() : "",
                           e.what()));
  } catch (...) {
    c.st_->Log(fmt::format("http: connection {}: unknown exception",
                           c.stream_ ? c.stream_->RemoteAddress() : ""));
  }
  c.done_ = true;
  c.timer_.cancel();
  c.cancel_();
  c.Uncharge();
  if (c.moved_) {
    c.Continue();
    co_return;
  }
  c.beg_ = c.end_ = 0;
  c.FreeBuffer();
  if (!c.hijacked_) {
    if (c.stream_) c.stream_->Close();
    c.st_->Forget(c.id);
  }
}

void Conn::Continue() {
  std::unique_ptr<Moved> moved = std::move(moved_);
  auto nc = std::make_shared<Conn>(st_, std::move(moved->stream), nullptr,
                                   SerialExecutor(moved->to));
  nc->pending_ = std::move(pending_);
  nc->expect_continue_ = expect_continue_;
  // The bytes read past the head (a body's start, pipelined requests) go
  // along with their buffer.
  nc->buf_ = buf_;
  nc->cap_ = cap_;
  nc->used_ = used_;
  nc->beg_ = beg_;
  nc->end_ = end_;
  buf_ = nullptr;
  cap_ = 0;
  used_ = 0;
  beg_ = end_ = 0;
  bool closed = false;
  {
    std::lock_guard lk(st_->mu);
    closed = st_->closed;
    if (!closed) {
      nc->id = st_->next_id++;
      st_->conns.emplace(nc->id, nc);
    }
  }
  st_->Forget(id);
  if (closed || !nc->pending_) {
    nc->stream_->Close();
    nc->FreeBuffer();
    return;
  }
  auto strand = nc->strand_;
  asio::co_spawn(strand, Conn::Run(std::move(nc)), asio::detached);
}

// Its own coroutine, so that the handshake's result does not stay in the
// frame of a connection that then idles for long. The header time-out bounds
// it through the connection's own timer, which closes the stream (as a
// shutdown does), rather than through a context: a context deadline costs
// every handshake a lock shared by all loops and a race of each read against
// the context.
asio::awaitable<void> Conn::ServeHTTP2() {
  phase_ = Phase::kHandler;
  deadline_ = kNever;
  const auto& h2o = st_->opts.http2;
  h2::Config cfg;
  cfg.handler = st_->handler;
  cfg.header_timeout = st_->header_timeout;
  cfg.idle_timeout = st_->idle_timeout;
  cfg.body_timeout = st_->body_timeout;
  cfg.write_timeout = st_->write_timeout;
  cfg.max_header_list = st_->max_header;
  cfg.head_bytes = &st_->head_bytes;
  cfg.head_budget = st_->head_budget;
  if (h2o.max_concurrent_streams > 0) cfg.max_concurrent_streams = h2o.max_concurrent_streams;
  if (h2o.header_table_bytes > 0) cfg.header_table_bytes = h2o.header_table_bytes;
  if (h2o.initial_window > 0) cfg.initial_window = h2o.initial_window;
  if (h2o.connection_window > 0) cfg.connection_window = h2o.connection_window;
  cfg.close_ctx = st_->close_ctx;
  cfg.log = st_->opts.error_log;
  h2_ = h2::NewConnection(strand_, stream_, std::move(cfg));
  if (closing_ || st_->stopping.load()) h2_->Shutdown();
  co_await h2_->Run();
  // The HTTP/2 connection ended its TLS side itself.
  broken_ = true;
}

asio::awaitable<bool> Conn::Handshake() {
  phase_ = Phase::kHandshake;
  SetDeadline(Clock::now() + st_->header_timeout);
  auto r = co_await tls::TLSServerHandshake(Context::Background(), stream_, tls_);
  deadline_ = kNever;
  if (!r.ok()) {
    if (!closing_) {
      std::string why = timed_out_ ? "no handshake within " + FormatDuration(st_->header_timeout)
                                   : r.error().Message();
      st_->Log(fmt::format("http: TLS handshake error from {}: {}", stream_->RemoteAddress(), why));
    }
    co_return false;
  }
  stream_ = *r;
  co_return true;
}

Conn::HeadScan Conn::ScanHead(std::size_t* head_len, Refusal* refuse) {
  // Empty lines ahead of a request line are tolerated.
  while (end_ - beg_ >= 2 && buf_[beg_] == '\r' && buf_[beg_ + 1] == '\n') beg_ += 2;
  std::string_view avail(buf_ + beg_, end_ - beg_);
  std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  auto pos = avail.find("\r\n\r\n", from);
  // A line ended by a bare LF can never complete a head: refuse it now
  // instead of waiting for the time-out. Bytes after the head's end are
  // the body (or the next request) and may hold any line feeds.
  std::size_t head_end = pos == std::string_view::npos ? avail.size() : pos + 4;
  for (std::size_t i = scanned_; i < head_end; ++i) {
    if (avail[i] == '\n' && (i == 0 || avail[i - 1] != '\r')) {
      refuse->Set(400, "400 Bad Request: bare LF in request head");
      return HeadScan::kRefused;
    }
  }
  if (pos != std::string_view::npos) {
    *head_len = pos + 4;
    if (*head_len > st_->max_header) {
      refuse->Set(431, "431 Request Header Fields Too Large");
      return HeadScan::kRefused;
    }
    return HeadScan::kComplete;
  }
  scanned_ = avail.size();
  if (avail.size() > st_->max_header) {
    refuse->Set(431, "431 Request Header Fields Too Large");
    return HeadScan::kRefused;
  }
  return HeadScan::kIncomplete;
}

asio::awaitable<bool> Conn::ReadHead(std::size_t* head_len) {
  for (;;) {
    bool had_bytes = end_ > beg_;
    auto ec = co_await ReadMore();
    if (ec && over_budget_) {
      // Heads in progress hold all the memory the server allows them. This
      // one is refused: its buffer and its share go at once, not after the
      // answer is written, so that the heads still arriving can use them.
      beg_ = end_ = 0;
      FreeBuffer();
      Uncharge();
      co_await Refuse(431, "431 Request Header Fields Too Large");
      co_return false;
    }
    if (ec) {
      bool started = had_bytes || end_ > beg_;
      if (timed_out_ && started && !closing_) {
        timed_out_ = false;
        co_await Refuse(408, "408 Request Timeout");
      }
      co_return false;
    }
    if (phase_ == Phase::kIdle) {
      // The first bytes of a request: from here the header time-out runs.
      phase_ = Phase::kHead;
      SetDeadline(Clock::now() + st_->header_timeout);
    }
    Refusal refuse;
    switch (ScanHead(head_len, &refuse)) {
      case HeadScan::kComplete:
        co_return true;
      case HeadScan::kRefused:
        co_await Refuse(refuse.status, refuse.text);
        co_return false;
      case HeadScan::kIncomplete:
        break;
    }
  }
}

asio::awaitable<void> Conn::Refuse(int status, std::string_view text) {
  std::string resp = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  if (!co_await WriteString(resp)) co_await Linger();
}

// Half-closes and reads what the client still sends for a moment, so that
// our answer is not lost to a reset caused by unread input.
asio::awaitable<void> Conn::Linger() {
  phase_ = Phase::kLinger;
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto [ec0] = co_await asio::async_initiate<decltype(tok), void(error_code)>(
      [this](auto h) { stream_->AsyncCloseWrite(std::move(h)); }, tok);
  // Some streams complete the half-close off our strand: come back to it.
  co_await asio::post(strand_, asio::use_awaitable);
  if (ec0 && ec0 != asio::error::operation_not_supported) co_return;
  timed_out_ = false;
  SetDeadline(Clock::now() + kLingerTime);
  std::size_t dropped = 0;
  Uncharge();
  // What arrives now is dropped: the read buffer (a large head's above all,
  // which the budget no longer counts) goes at once, and input lands in a
  // small scratch of this frame, so a crowd of refused clients holds little.
  beg_ = end_ = 0;
  FreeBuffer();
  char drop[512];
  std::size_t most = 0;
  AsyncStream as(stream_);
  while (dropped <= kLingerBytes && !timed_out_ && !closing_) {
    auto [ec, n] = co_await as.async_read_some(
        asio::buffer(drop, sizeof drop),
        asio::bind_cancellation_slot(Slot(), asio::as_tuple(asio::use_awaitable)));
    most = std::max(most, n);
    if (ec) break;
    dropped += n;
  }
  SecureWipe(drop, most);
}

asio::awaitable<void> Conn::SettleBody() {
  if (body_done_ || !parser_) co_return;
  if (expect_continue_ && !sent_continue_) {
    // The client has not sent the body and may send it late: what follows
    // on the wire could be either, so the connection cannot be reused.
    must_close_ = true;
    co_return;
  }
  if (!parser_->chunked()) {
    auto rem = parser_->content_length_remaining();
    if (rem && *rem > kMaxDiscardBody) {
      must_close_ = true;
      co_return;
    }
  }
  ConnBody body(this);
  std::vector<char> scratch(16384);
  std::size_t skipped = 0, most = 0;
  while (!body_done_) {
    auto n = co_await body.Read(std::span<char>(scratch.data(), scratch.size()));
    if (n.ok()) most = std::max(most, *n);
    if (!n.ok() || (skipped += *n) > kMaxDiscardBody) {
      must_close_ = true;
      break;
    }
  }
  // The skipped body may hold secrets as much as a read one.
  SecureWipe(scratch.data(), most);
}

bool Conn::ParseHead(Request& req, RequestParser& p, std::size_t head_len, Refusal* refuse) {
  p.eager(true);
  p.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(st_->max_header + 8, UINT32_MAX)));
  p.body_limit(boost::none);

  // Framing checks Beast leaves to us: bare CR or LF, obs-fold, NUL.
  std::string_view head(buf_ + beg_, head_len);
  for (std::size_t i = 0; i < head.size(); ++i) {
    char ch = head[i];
    // Printable bytes (nearly all of a head) pass with one test.
    if (static_cast<unsigned char>(ch) > '\r') continue;
    if (ch == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') {
        refuse->Set(400, "400 Bad Request: bare CR in request head");
        return false;
      }
    } else if (ch == '\n') {
      if (i == 0 || head[i - 1] != '\r') {
        refuse->Set(400, "400 Bad Request: bare LF in request head");
        return false;
      }
      if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
        refuse->Set(400, "400 Bad Request: obsolete line folding");
        return false;
      }
    } else if (ch == '\0') {
      refuse->Set(400, "400 Bad Request: NUL in request head");
      return false;
    }
  }

  // The parser knows HTTP/1.0 and 1.1 only; a later 1.x minor is served as
  // 1.1 (the request keeps its own version).
  int later_minor = 0;
  if (std::size_t eol = head.find("\r\n"); eol != std::string_view::npos && eol >= 9) {
    std::string_view v = head.substr(eol - 9, 9);
    if (v.starts_with(" HTTP/1.") && v[8] >= '2' && v[8] <= '9') {
      later_minor = v[8] - '0';
      buf_[beg_ + eol - 1] = '1';
    }
  }
  error_code ec;
  std::size_t used = p.put(asio::buffer(buf_ + beg_, head_len), ec);
  if (ec == bhttp::error::need_more && p.is_header_done()) ec = {};
  if (ec || !p.is_header_done()) {
    if (ec == bhttp::error::header_limit) {
      refuse->Set(431, "431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::bad_version && WellFormedVersion(head)) {
      refuse->Set(505, "505 HTTP Version Not Supported");
    } else {
      // A named local: g++ 12 mishandles class temporaries in co_await operands.
      std::string text = fmt::format("400 Bad Request: {}", ec ? ec.message() : "incomplete head");
      refuse->Set(400, text);
    }
    return false;
  }
  beg_ += used;
  SettleHead();

  req.proto_major = p.version / 10;
  req.proto_minor = later_minor > 0 ? later_minor : p.version % 10;
  // Any HTTP/1.x is served (and answered as HTTP/1.1); other majors are not.
  if (req.proto_major != 1) {
    refuse->Set(505, "505 HTTP Version Not Supported");
    return false;
  }
  req.proto = "HTTP/1.";
  req.proto.push_back(static_cast<char>('0' + req.proto_minor));
  if (p.host_count > 1 || (p.version >= 11 && p.host_count == 0)) {
    refuse->Set(400, p.host_count > 1 ? "400 Bad Request: too many Host headers"
                                          : "400 Bad Request: missing required Host header");
    return false;
  }
  if (p.te_count > 0) {
    // Only a lone, final "chunked" is a framing we can trust; the rest is
    // how requests get smuggled past a proxy.
    if (p.version == 10 || p.has_content_length) {
      refuse->Set(400, "400 Bad Request: Transfer-Encoding with Content-Length or HTTP/1.0");
      return false;
    }
    std::vector<std::string_view> codings;
    for (const auto& v : p.te_values) {
      std::string_view s = v;
      while (true) {
        auto comma = s.find(',');
        std::string_view part = s.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
          part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        codings.push_back(part);
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
      }
    }
    bool lone_chunked = codings.size() == 1 && EqualFold(codings[0], "chunked");
    if (!lone_chunked) {
      bool final_chunked = !codings.empty() && EqualFold(codings.back(), "chunked");
      int chunked_count = 0;
      for (auto c : codings) chunked_count += EqualFold(c, "chunked") ? 1 : 0;
      if (final_chunked && chunked_count == 1 &&
          std::none_of(codings.begin(), codings.end(), [](auto c) { return c.empty(); })) {
        refuse->Set(501, "501 Not Implemented: unsupported transfer encoding");
      } else {
        refuse->Set(400, "400 Bad Request: invalid Transfer-Encoding");
      }
      return false;
    }
  }
  if (!ValidHost(req.host)) {
    refuse->Set(400, "400 Bad Request: malformed Host header");
    return false;
  }
  if (!ParseTarget(req)) {
    refuse->Set(400, "400 Bad Request: malformed request target");
    return false;
  }
  if (req.method == "CONNECT" && req.target.starts_with("/")) {
    refuse->Set(400, "400 Bad Request");
    return false;
  }
  req.chunked = p.chunked();
  if (req.chunked) {
    req.content_length = -1;
  } else if (auto cl = p.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
  req.close = !p.keep_alive();
  expect_continue_ = false;
  sent_continue_ = false;
  if (auto ex = req.header.Get("Expect"); !ex.empty() && req.ProtoAtLeast(1, 1)) {
    if (EqualFold(ex, "100-continue")) {
      expect_continue_ = req.content_length != 0;
    } else {
      refuse->Set(417, "417 Expectation Failed");
      return false;
    }
  }
  return true;
}

asio::awaitable<bool> Conn::ServeRequest(Request& req, RequestParser& p) {
  req.remote_addr = stream_->RemoteAddress();
  req.local_addr = stream_->LocalAddress();
  req.tls = stream_->TLS();
  // Each request ends the context of the one before it only when the
  // connection goes idle, so busy connections reuse theirs.
  if (!ctx_.CanEnd()) std::tie(ctx_, cancel_) = WithCancel(st_->close_ctx);
  req.ctx = ctx_;
  ConnBody body(this);
  req.body = &body;
  parser_ = &p;
  body_done_ = p.is_done();
  broken_ = false;
  body_malformed_ = false;
  body_started_ = false;

  ConnWriter w(this, &req);
  bool aborted = false;
  bool crashed = false;
  try {
    co_await st_->handler->Serve(ctx_, req, w);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    crashed = true;
    st_->Log(fmt::format("http: panic serving {}: {}", req.remote_addr, e.what()));
  } catch (...) {
    crashed = true;
    st_->Log(fmt::format("http: panic serving {}", req.remote_addr));
  }
  if (moved_) {
    // The connection went to another loop, where this request is served.
    parser_ = nullptr;
    co_return false;
  }
  if (w.hijacked()) {
    parser_ = nullptr;
    co_return false;
  }
  if (body_malformed_) {
    parser_ = nullptr;
    if (!w.head_sent()) {
      co_await Refuse(400, "400 Bad Request: malformed request body");
    } else {
      co_await Linger();
    }
    co_return false;
  }
  if (aborted || broken_) {
    parser_ = nullptr;
    co_return false;
  }
  if (crashed) {
    if (w.head_sent()) {
      parser_ = nullptr;
      co_return false;
    }
    w.Reset();
    req.close = true;
    WriteError(w, "500 Internal Server Error", 500);
  }
  // Finish reads what the handler left of a small body before the head goes
  // out, or marks the answer as the connection's last.
  Error fin = co_await w.Finish();
  parser_ = nullptr;
  if (fin || broken_) co_return false;
  if (w.close() || req.close || !body_done_) {
    // Unread input (a body, pipelined requests, a client that did not ask
    // to close) must not turn our close into a reset that destroys the
    // answer: half-close and drain first.
    if (!body_done_ || beg_ < end_ || !req.close) co_await Linger();
    co_return false;
  }
  co_return true;
}

Server::Server(asio::any_io_executor ex, HandlerPtr handler, ServerOptions opts)
    : st_(std::make_shared<State>()) {
  st_->ex = std::move(ex);
  st_->handler = std::move(handler);
  st_->header_timeout =
      opts.read_header_timeout.count() > 0 ? opts.read_header_timeout : kDefaultReadHeaderTimeout;
  st_->idle_timeout = opts.idle_timeout.count() > 0 ? opts.idle_timeout : kDefaultIdleTimeout;
  st_->body_timeout = opts.body_progress_timeout.count() > 0 ? opts.body_progress_timeout
                                                             : kDefaultProgressTimeout;
  st_->write_timeout = opts.write_progress_timeout.count() > 0 ? opts.write_progress_timeout
                                                               : kDefaultProgressTimeout;
  st_->max_header = opts.max_header_bytes > 0 ? opts.max_header_bytes : kDefaultMaxHeaderBytes;
  st_->head_budget = opts.head_budget_bytes > 0 ? opts.head_budget_bytes : kDefaultHeadBudget;
  st_->opts = std::move(opts);
  std::tie(st_->close_ctx, st_->close_cancel) = WithCancel(Context::Background());
}

Server::~Server() { (void)Close(); }

namespace {

// Takes ln out of the server's listeners; false when a stop took it first
// (and closed it).
bool Untrack(Server::State& st, const ListenerPtr& ln) {
  std::lock_guard lk(st.mu);
  auto it = std::find(st.listeners.begin(), st.listeners.end(), ln);
  if (it == st.listeners.end()) return false;
  st.listeners.erase(it);
  return true;
}

asio::awaitable<Error> AcceptLoop(std::shared_ptr<Server::State> st, ListenerPtr ln,
                                  std::shared_ptr<tls::TLSConfig> tls);

}  // namespace

asio::awaitable<Error> Server::Serve(ListenerPtr ln, std::shared_ptr<tls::TLSConfig> tls) {
  auto st = st_;
  {
    std::lock_guard lk(st->mu);
    if (st->shutting || st->closed) co_return ErrServerClosed;
    st->listeners.push_back(ln);
  }
  Error err = co_await AcceptLoop(st, ln, std::move(tls));
  // A listener whose serving ended is closed here, once: a later Shutdown
  // or Close does not close it again. Its close error says nothing beyond
  // the error that ended the serving, which is returned.
  if (Untrack(*st, ln)) (void)ln->Close();
  co_return err;
}

namespace {

// Accepts from ln and starts a connection for each, until ln fails or the
// server stops.
asio::awaitable<Error> AcceptLoop(std::shared_ptr<Server::State> st, ListenerPtr ln,
                                  std::shared_ptr<tls::TLSConfig> tls) {
  if (std::string line = RaiseOpenFileLimit(); !line.empty()) st->Log(line);
  // Out of descriptors (or kernel memory), accept fails until connections
  // end: back off, 5 ms doubling to 1 s, and keep the listener. The pending
  // connections wait in the kernel's backlog meanwhile.
  constexpr auto kMinBackoff = std::chrono::milliseconds(5);
  constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
  auto backoff = kMinBackoff;
  bool backing_off = false;
  for (;;) {
    auto r = co_await ln->Accept();
    if (!r.ok()) {
      {
        std::lock_guard lk(st->mu);
        if (st->shutting || st->closed) co_return ErrServerClosed;
      }
      bool exhausted = Is(r.error(), ErrAcceptExhausted);
      if (!exhausted) co_return r.error();
      if (!backing_off) {
        // Once when an episode begins (and once when it ends): every retry
        // would flood the log.
        st->Log(fmt::format("http: {}; backing off from {}ms up to {}ms, the listener stays open",
                            r.error().Message(), backoff.count(), kMaxBackoff.count()));
      }
      backing_off = true;
      co_await Sleep(st->close_ctx, backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    if (backing_off) {
      st->Log(fmt::format("http: accepting again after descriptors ran out"));
      backing_off = false;
    }
    backoff = kMinBackoff;
    // The connection lives on the loop its socket belongs to.
    auto strand = SerialExecutor((*r)->get_executor());
    auto conn = std::make_shared<Conn>(st, *r, tls, strand);
    {
      std::lock_guard lk(st->mu);
      if (st->shutting || st->closed) {
        (*r)->Close();
        co_return ErrServerClosed;
      }
      conn->id = st->next_id++;
      st->conns.emplace(conn->id, conn);
    }
    asio::co_spawn(strand, Conn::Run(std::move(conn)), asio::detached);
  }
}

std::vector<std::shared_ptr<Conn>> BeginStop(Server::State& st, bool force,
                                             std::vector<ListenerPtr>* lns) {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(st.mu);
  st.shutting = true;
  st.stopping.store(true);
  if (force) st.closed = true;
  lns->swap(st.listeners);
  for (auto& [id, w] : st.conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

namespace {

// Closes the listeners a stop took and returns their close errors.
std::vector<Error> CloseListeners(const std::vector<ListenerPtr>& lns) {
  std::vector<Error> errs;
  for (const auto& ln : lns) {
    if (Error e = ln->Close()) errs.push_back(std::move(e));
  }
  return errs;
}

// What a Shutdown returns once no connection is left: the close errors of
// the listeners it closed. When its context ended first they are kept for
// Close instead.
Error ShutdownResult(Server::State& st, std::vector<Error> errs, Error ctx_err) {
  if (ctx_err) {
    std::lock_guard lk(st.mu);
    for (auto& e : errs) st.close_errs.push_back(std::move(e));
    return ctx_err;
  }
  return errs.empty() ? Error() : Join(std::move(errs));
}

}  // namespace

asio::awaitable<Error> Server::Shutdown(Context ctx) {
  std::vector<ListenerPtr> lns;
  auto conns = BeginStop(*st_, false, &lns);
  std::vector<Error> errs = CloseListeners(lns);
  auto wake = [&conns] {
    for (auto& c : conns) {
      asio::post(c->strand(), [c] { c->CloseIfIdle(); });
    }
  };
  wake();
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    if (ConnectionCount() == 0) co_return ShutdownResult(*st_, std::move(errs), Error());
    if (Error e = co_await Sleep(ctx, delay)) {
      co_return ShutdownResult(*st_, std::move(errs), std::move(e));
    }
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
    // Connections that were mid-handshake or just finishing a request may
    // have become idle since.
    std::vector<ListenerPtr> none;
    conns = BeginStop(*st_, false, &none);
    wake();
  }
}

Error Server::ShutdownBlocking(Context ctx) {
  std::vector<ListenerPtr> lns;
  auto conns = BeginStop(*st_, false, &lns);
  std::vector<Error> errs = CloseListeners(lns);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    for (auto& c : conns) asio::post(c->strand(), [c] { c->CloseIfIdle(); });
    conns.clear();
    if (ConnectionCount() == 0) return ShutdownResult(*st_, std::move(errs), Error());
    if (Error e = ctx.Err()) return ShutdownResult(*st_, std::move(errs), std::move(e));
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
    std::vector<ListenerPtr> none;
    conns = BeginStop(*st_, false, &none);
  }
}

Error Server::Close() {
  std::vector<ListenerPtr> lns;
  auto conns = BeginStop(*st_, true, &lns);
  st_->close_cancel();
  std::vector<Error> errs;
  {
    std::lock_guard lk(st_->mu);
    errs.swap(st_->close_errs);
  }
  for (auto& e : CloseListeners(lns)) errs.push_back(std::move(e));
  for (auto& c : conns) asio::post(c->strand(), [c] { c->ForceClose(); });
  return errs.empty() ? Error() : Join(std::move(errs));
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

}  // namespace qv::platform::http
