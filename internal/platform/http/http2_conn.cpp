// One HTTP/2 server connection. Everything runs on the connection's executor
// (one loop thread or a strand): a reader task that exists while the
// connection is served, a writer task that exists only while bytes are
// waiting, and one task per stream running its handler.
//
// Flow control: the client may send a stream at most its window (65,535
// bytes) ahead of what the handler has read, and the whole connection at
// most the connection window, which grows to 1 MiB as handlers read. What
// the server buffers of request bodies is thus bounded by the windows.
// Answers go out round robin over the streams within the client's windows,
// each batch in one write.
#include "internal/platform/http/http2_conn.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/flat_map.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/format/text.h"
#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/conn_writer.h"
#include "internal/platform/http/http2_frames.h"
#include "internal/platform/http/server_internal.h"
#include "internal/platform/memory/release.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tls/tls.h"

namespace qv::platform::http::h2 {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

const auto kNever = Clock::time_point::max();

// Answer bytes that streams hold for their clients' windows, process-wide:
// a counter per thread slot, each on a cache line of its own, so that the
// loops do not pass one line between them on every answer; the total is
// their sum (exact whichever slot took an addition or a subtraction).
class HeldBytes {
 public:
  void Add(int64_t n) {
    if (n != 0) Mine().fetch_add(n, std::memory_order_relaxed);
  }
  int64_t Total() const {
    int64_t t = 0;
    for (const Slot& s : slots_) t += s.n.load(std::memory_order_relaxed);
    return t;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<int64_t> n{0};
  };
  std::atomic<int64_t>& Mine() {
    thread_local std::size_t slot = next_.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots_[slot].n;
  }
  Slot slots_[kSlots];
  std::atomic<std::size_t> next_{0};
};
HeldBytes answer_bytes_held;
constexpr std::size_t kBatchBytes = 64 << 10;
constexpr std::size_t kFlushAt = 32 << 10;
// The bytes of an answer's start that tell its content type.
constexpr std::size_t kSniffLen = 512;
constexpr auto kGoAwayLinger = std::chrono::seconds(1);
constexpr auto kLingerMost = std::chrono::seconds(10);
// A read that follows one that brought input goes to the socket at once
// and holds its buffers (and TLS's) for this long before it lets them go:
// a busy client's next frames are read without a wait for readability
// first, and a connection that falls quiet still keeps nothing.
constexpr auto kHotIdle = std::chrono::milliseconds(100);

// The connection's read buffer while it has input to read: one frame of
// the largest size we accept with its header, on pages of its own, wiped
// (request bodies pass through it) when given back.
using ReadBuffers = BufferPool<20480, 32>;
static_assert(ReadBuffers::kSize >= kFrameHeaderLen + kMaxFrameLen);

// A wake-up for one waiting task: Wait returns at Notify or at the
// deadline (true then). Callers check their condition before waiting; on
// one thread nothing can slip in between.
// The timer is made at the first wait: most streams' answers go out
// without their task ever waiting. ex (the owner's) outlives the signal.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ex_(&ex) {}
  asio::awaitable<bool> Wait(Clock::time_point deadline) {
    if (!t_) t_.emplace(*ex_);
    t_->expires_at(deadline);
    waiting_ = true;
    auto [ec] = co_await t_->async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    co_return !ec;
  }
  // Nothing to cancel (the timer's queue is not touched) when no task waits.
  void Notify() {
    if (waiting_) t_->cancel();
  }

 private:
  const asio::any_io_executor* ex_;
  std::optional<asio::steady_timer> t_;
  bool waiting_ = false;
};

// A token bucket: cap tokens, refilled at rate per second.
class Bucket {
 public:
  bool Take(uint32_t cap, uint32_t rate) {
    auto now = Clock::now();
    if (at_ == Clock::time_point{}) tokens_ = cap;
    double secs = std::chrono::duration<double>(now - at_).count();
    if (at_ != Clock::time_point{}) tokens_ = std::min<double>(cap, tokens_ + secs * rate);
    at_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_ = 0;
  Clock::time_point at_{};
};

// Byte classes of the checks on a header list, one lookup per byte.
namespace cls {
inline constexpr uint8_t kBad = 1;        // CR, LF, NUL: never in a name or value
inline constexpr uint8_t kNameChar = 2;   // a token character that is not upper case
inline constexpr uint8_t kTarget = 4;     // visible ASCII
inline constexpr uint8_t kAuthority = 8;  // visible ASCII but for / ? # @ and backslash
}  // namespace cls

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  t['\r'] = t['\n'] = t[0] = cls::kBad;
  for (int c = 0x21; c < 0x7f; ++c) {
    t[c] |= cls::kTarget;
    if (c != '/' && c != '?' && c != '#' && c != '@' && c != '\\') t[c] |= cls::kAuthority;
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    if (token) t[c] |= cls::kNameChar;
  }
  return t;
}();

bool AllOf(std::string_view s, uint8_t c) {
  for (unsigned char b : s) {
    if (!(kByteClass[b] & c)) return false;
  }
  return true;
}

bool HasBadByte(std::string_view s) {
  for (unsigned char b : s) {
    if (kByteClass[b] & cls::kBad) return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The canonical form of a name already known to be a lower-case token,
// as CanonicalHeaderKey makes it ("user-agent" -> "User-Agent") without
// its checks and tables: a letter after the start or a '-' is upper-cased.
std::string CanonicalLowerToken(std::string_view n) {
  std::string out(n);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

// Equality with a literal, compared in line (the library's compare of two
// views of one length is a call of its own, several per field).
template <std::size_t N>
bool Is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && __builtin_memcmp(s.data(), lit, N - 1) == 0;
}

bool ConnectionSpecific(std::string_view n) {
  return Is(n, "connection") || Is(n, "keep-alive") || Is(n, "proxy-connection") ||
         Is(n, "transfer-encoding") || Is(n, "upgrade");
}

// The same for a name in any case.
bool ConnectionSpecificFold(std::string_view n) {
  return EqualFold(n, "connection") || EqualFold(n, "keep-alive") ||
         EqualFold(n, "proxy-connection") || EqualFold(n, "transfer-encoding") ||
         EqualFold(n, "upgrade");
}

// The request-target's characters: visible ASCII only.
bool ValidTarget(std::string_view s) { return AllOf(s, cls::kTarget); }

bool ValidAuthority(std::string_view s) { return !s.empty() && AllOf(s, cls::kAuthority); }

struct Field {
  std::string_view name;
  std::string_view value;
};

// The fields of the header block being decoded, their bytes one after the
// other in one buffer (one copy each, no string of their own). One list
// per thread, which keeps its room from block to block; a block is decoded
// and made into a request before anything else runs on the thread.
struct FieldList {
  struct At {
    uint32_t name, name_len, value, value_len;
  };
  std::string bytes;
  std::vector<At> at;
  std::vector<Field> views;
  // Views of the fields, valid until the next Push or Done.
  std::span<Field> fields() {
    views.resize(at.size());
    const char* b = bytes.data();
    for (std::size_t i = 0; i < at.size(); ++i) {
      views[i] = {{b + at[i].name, at[i].name_len}, {b + at[i].value, at[i].value_len}};
    }
    return views;
  }
  // A list is at most max_header_list bytes: the offsets fit.
  void Push(std::string_view name, std::string_view value) {
    auto off = static_cast<uint32_t>(bytes.size());
    at.push_back({off, static_cast<uint32_t>(name.size()),
                  off + static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())});
    bytes.append(name);
    bytes.append(value);
  }
  void Drop() {
    bytes.clear();
    at.clear();
  }
  // After a large list the room goes back.
  void Done(std::size_t decoded) {
    Drop();
    views.clear();
    if (decoded > kKeepBytes || bytes.capacity() > kKeepBytes || at.capacity() > kKeepFields) {
      std::string().swap(bytes);
      std::vector<At>().swap(at);
      std::vector<Field>().swap(views);
    }
  }
  static constexpr std::size_t kKeepBytes = 4096;
  static constexpr std::size_t kKeepFields = 32;
};

FieldList& ThreadFields() {
  thread_local FieldList list;
  return list;
}

// What a header block made of a request: a request for the handler, a
// stream error, or a 400 answer without the handler.
struct Verdict {
  ErrorCode error = ErrorCode::kNoError;
  std::string bad_request;  // non-empty: answer 400 with this text
};

Verdict BuildRequest(std::span<Field> fields, Request& req, int64_t* declared) {
  Verdict v;
  auto protocol = [&] {
    v.error = ErrorCode::kProtocolError;
    return v;
  };
  bool regular = false;
  // Views into fields, which outlive the request's building.
  std::string_view method, scheme, path, authority;
  bool has_method = false, has_scheme = false, has_path = false, has_authority = false;
  std::string_view host;
  int hosts = 0;
  std::string cookie;
  bool has_cookie = false;
  std::string_view content_length;
  req.header.reserve(fields.size());
  for (Field& f : fields) {
    std::string_view n = f.name;
    std::string_view value = f.value;
    if (n.empty() || HasBadByte(value)) return protocol();
    if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) return protocol();
    if (n[0] == ':') {
      if (regular) return protocol();
      // A name with a bad byte in it is none of these.
      auto take = [&](bool& has, std::string_view& into) {
        if (has) return false;
        has = true;
        into = value;
        return true;
      };
      bool ok = false;
      if (Is(n, ":method")) {
        ok = take(has_method, method);
      } else if (Is(n, ":scheme")) {
        ok = take(has_scheme, scheme);
      } else if (Is(n, ":path")) {
        ok = take(has_path, path);
      } else if (Is(n, ":authority")) {
        ok = take(has_authority, authority);
      }
      if (!ok) return protocol();
      continue;
    }
    regular = true;
    // A token in lower case (which has no CR, LF or NUL either).
    if (!AllOf(n, cls::kNameChar) || ConnectionSpecific(n)) return protocol();
    if (Is(n, "te")) {
      if (!Is(value, "trailers")) return protocol();
    } else if (Is(n, "host")) {
      if (hosts++ == 0) host = value;
      continue;
    } else if (Is(n, "cookie")) {
      if (has_cookie) cookie += "; ";
      cookie += value;
      has_cookie = true;
      continue;
    } else if (Is(n, "content-length")) {
      if (!content_length.empty() && content_length != value) return protocol();
      content_length = value;
    }
    // A value too long to be held in place goes into one of the thread's
    // spare strings, as over HTTP/1.1.
    req.header.AddCanonical(CanonicalLowerToken(n), detail::FieldValue(value));
  }
  if (has_cookie) req.header.Add("cookie", cookie);
  if (Is(method, "CONNECT")) return protocol();
  if (!has_method || !has_scheme || !has_path || !IsToken(method) || scheme.empty()) {
    return protocol();
  }
  if (!ValidTarget(path)) return protocol();
  const bool asterisk = Is(path, "*");
  if (asterisk) {
    if (!Is(method, "OPTIONS")) return protocol();
  } else if (!path.starts_with("/")) {
    return protocol();
  }
  if (has_authority && !ValidAuthority(authority)) return protocol();
  if (hosts > 1) return protocol();
  if (hosts == 1 && !ValidAuthority(host)) return protocol();
  if (!content_length.empty()) {
    *declared = internal::ParseLength(content_length);
    if (*declared < 0) return protocol();
  }
  req.method.assign(method);
  detail::AssignShort(req.target, path);
  req.proto = "HTTP/2.0";
  req.proto_major = 2;
  req.proto_minor = 0;
  if (has_authority) {
    detail::AssignShort(req.host, authority);
    if (hosts == 1 && !EqualFold(host, authority)) {
      v.bad_request = "400 Bad Request: :authority and Host disagree";
      return v;
    }
  } else if (hosts == 1) {
    detail::AssignShort(req.host, host);
  }
  if (!asterisk) {
    auto q = path.find('?');
    std::string_view raw = path.substr(0, q);
    if (q != std::string_view::npos) detail::AssignShort(req.raw_query, path.substr(q + 1));
    if (raw.find('%') == std::string_view::npos) {
      // Nothing escaped: the path is the raw path (Unescape's own shortcut,
      // without its copy).
      detail::AssignShort(req.path, raw);
    } else {
      auto dec = Unescape(raw, false);
      if (!dec) {
        v.bad_request = "400 Bad Request: malformed path";
        return v;
      }
      req.path = std::move(*dec);
    }
    detail::AssignShort(req.raw_path, raw);
  }
  return v;
}

void* MemMalloc(size_t n, void*) { return std::malloc(n); }
void MemFree(void* p, void*) { std::free(p); }
void* MemCalloc(size_t n, size_t s, void*) { return std::calloc(n, s); }
void* MemRealloc(void* p, size_t n, void*) { return std::realloc(p, n); }
nghttp2_mem kMem = {nullptr, MemMalloc, MemFree, MemCalloc, MemRealloc};

struct H2Stream {
  H2Stream(uint32_t id_, const asio::any_io_executor& ex) : id(id_), sig(ex) {}
  ~H2Stream() {
    answer_bytes_held.Add(-static_cast<int64_t>(out.size() - out_off));
  }
  uint32_t id;
  Signal sig;
  Context ctx;
  CancelFunc cancel;
  // Request body bytes received and not yet read.
  std::string in;
  std::size_t in_off = 0;
  bool remote_done = false;
  bool body_failed = false;
  int64_t declared = -1;
  int64_t received = 0;
  int64_t recv_window = 0;
  uint32_t unacked = 0;
  bool expect_continue = false;
  bool sent_continue = false;
  bool reading = true;  // a handler may still read the body
  // Answer bytes waiting for the client's windows.
  std::string out;
  std::size_t out_off = 0;
  // Answer bytes of the handler's own that go out after out, without a
  // copy: the handler waits in AsyncWrite until they have all gone.
  std::string_view borrowed;
  bool out_end = false;
  bool local_done = false;
  bool rst_after_end = false;
  bool queued = false;
  bool reset = false;
  // The handler has returned with the whole answer queued: the connection
  // sends the rest and forgets the stream once its end has gone.
  bool detached = false;
  bool watched = false;  // a task holds it to the write time-out
  // No byte of the answer's body has gone out yet.
  bool nothing_sent = true;
  int64_t send_window = 0;
  Clock::time_point progress;
  // The decoded size of the request's header list, charged to the
  // connection's and the server's budgets while the request lives.
  std::size_t head_charge = 0;
  std::size_t Pending() const { return out.size() - out_off + borrowed.size(); }
};
using StreamRef = std::shared_ptr<H2Stream>;

class Impl;

class H2Body final : public BodyReader {
 public:
  H2Body(Impl* c, StreamRef st) : c_(c), st_(std::move(st)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override;

 private:
  Impl* c_;
  StreamRef st_;
};

class H2Writer final : public ResponseWriter {
 public:
  // The answer's fields come from the thread's spare lists and go back
  // with their capacity, as an HTTP/1.1 answer's do.
  H2Writer(Impl* c, StreamRef st, Request* req)
      : c_(c), st_(std::move(st)), req_(req), h_(detail::Spares<Headers>::Take()) {}
  ~H2Writer() override {
    std::size_t n = h_.size();
    detail::ClearFields(h_);
    detail::Spares<Headers>::Give(std::move(h_), n * sizeof(Headers::Field));
  }
  Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || head_sent_) return;
    if (status >= 100 && status < 200) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  Error Write(std::string_view d) override {
    if (Error e = Account(d)) return e;
    if (req_->method != "HEAD") buf_.append(d);
    return Error();
  }
  void Flush() override {}
  int StatusCode() const override { return status_; }
  asio::awaitable<Error> AsyncWrite(std::string_view d) override {
    if (Error e = Account(d)) co_return e;
    if (req_->method == "HEAD") co_return Error();
    if (buf_.size() + d.size() < kFlushAt) {
      buf_.append(d);
      co_return Error();
    }
    // A large write is not copied: the frames are cut from the handler's
    // own bytes as the client's windows take them, and the write returns
    // once they all have. A stream whose client keeps its window shut thus
    // holds no copy of its answer, however large.
    co_return co_await Send(false, d);
  }
  asio::awaitable<Error> AsyncFlush() override {
    if (status_ == 0) status_ = 200;
    co_return co_await Send(false);
  }
  asio::awaitable<Error> AsyncWriteInformational(int status, const Headers& h) override;

  // Queues the rest of the answer and its end; Sent(true) tells whether
  // it has all gone, else WaitSent(true) waits for that.
  Error QueueFinal() {
    if (status_ == 0) status_ = 200;
    return Queue(true, {});
  }
  bool Sent(bool final) const { return st_->Pending() == 0 && (!final || st_->local_done); }
  asio::awaitable<Error> WaitSent(bool final);
  bool head_sent() const { return head_sent_; }
  void Reset() {
    h_.clear();
    status_ = 0;
    buf_.clear();
    written_ = 0;
    declared_ = -1;
    declared_checked_ = false;
  }

 private:
  Error Account(std::string_view d) {
    if (status_ == 0) status_ = 200;
    if (!internal::BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (d.empty()) return Error();
    if (!declared_checked_) CheckDeclared();
    if (declared_ >= 0 && written_ + static_cast<int64_t>(d.size()) > declared_) {
      return ErrContentLength;
    }
    written_ += static_cast<int64_t>(d.size());
    return Error();
  }
  void CheckDeclared() {
    declared_checked_ = true;
    declared_ = internal::DeclaredLength(h_);
  }
  // Sends the head (the first time), what buf_ holds, then borrowed (the
  // caller's bytes, not copied); returns once all of it went out.
  asio::awaitable<Error> Send(bool final, std::string_view borrowed = {});
  // Send's first step, which does not wait: the head, buf_ and borrowed go
  // to the connection.
  Error Queue(bool final, std::string_view borrowed);

  Impl* c_;
  StreamRef st_;
  Request* req_;
  Headers h_;
  int status_ = 0;
  bool head_sent_ = false;
  bool declared_checked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
};

class Impl final : public Connection, public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor ex, StreamPtr stream, Config cfg)
      : ex_(std::move(ex)),
        stream_(std::move(stream)),
        cfg_(std::move(cfg)),
        rtimer_(ex_),
        wtimer_(ex_),
        done_(ex_) {}
  ~Impl() override {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    DropStreamsContext();
    GiveReadBuffer();
    Uncharge();
  }

  void Start(std::function<void()> done) override;
  void Shutdown() override {
    if (going_away_ || closing_) return;
    going_away_ = true;
    goaway_last_ = last_stream_;
    AppendGoAway(out_, last_stream_, ErrorCode::kNoError);
    Kick();
    if (streams_.empty()) StopReading();
  }
  void Close() override {
    closed_ = true;
    closing_ = true;
    StopReading();
    AbortAll();
    if (stream_) stream_->Close();
    done_.Notify();
  }
  std::size_t DecoderTableBytes() const override {
    return inflater_ ? nghttp2_hd_inflate_get_dynamic_table_size(inflater_) : 0;
  }

  // --- for the body reader and the writer ---
  const Config& cfg() const { return cfg_; }
  bool closed() const { return closed_; }
  void Consume(H2Stream& st, std::size_t n) {
    st.unacked += static_cast<uint32_t>(n);
    if (!st.remote_done && !st.reset && st.unacked >= cfg_.initial_window / 2) {
      AppendWindowUpdate(out_, st.id, st.unacked);
      st.recv_window += st.unacked;
      st.unacked = 0;
      Kick();
    }
    ConsumeConn(n);
  }
  void QueueHead(H2Stream& st, std::string_view block, bool end_stream) {
    AppendHeaderBlock(out_, st.id, block, end_stream);
    if (end_stream) {
      st.local_done = true;
      if (st.rst_after_end || !st.remote_done) {
        AppendRstStream(out_, st.id, ErrorCode::kNoError);
        st.rst_after_end = false;
      }
    }
    Kick();
  }
  void QueueData(H2Stream& st, std::string& data, bool end) {
    if (st.out_off == st.out.size()) {
      st.out.clear();
      st.out_off = 0;
    }
    answer_bytes_held.Add(static_cast<int64_t>(data.size()));
    if (st.out.empty()) {
      st.out.swap(data);
    } else {
      st.out.append(data);
    }
    data.clear();
    if (end) st.out_end = true;
    st.progress = Clock::now();
    Schedule(st);
    if (Stalled(st)) BoundStalled();
    Kick();
  }
  // Queues the handler's own bytes, which stay valid until they have gone
  // (Pending() is 0) or the stream is reset.
  void QueueBorrowed(H2Stream& st, std::string_view data) {
    if (st.reset) return;
    st.borrowed = data;
    st.progress = Clock::now();
    Schedule(st);
    if (Stalled(st)) BoundStalled();
    Kick();
  }
  void ResetStream(H2Stream& st, ErrorCode code) {
    if (st.reset) return;
    if (!st.local_done || !st.remote_done) {
      AppendRstStream(out_, st.id, code);
      QueueControl();
    }
    Abort(st);
    Forget(st.id);
    Kick();
  }

 private:
  friend class H2Body;
  friend class H2Writer;

  void Abort(H2Stream& st) {
    if (st.reset) return;
    st.reset = true;
    st.cancel();
    // Body bytes nobody will read go back to the connection window.
    std::size_t left = st.in.size() - st.in_off;
    st.in.clear();
    st.in_off = 0;
    answer_bytes_held.Add(-static_cast<int64_t>(st.out.size() - st.out_off));
    st.borrowed = {};
    st.out.clear();
    st.out_off = 0;
    if (left > 0 && !closing_) ConsumeConn(left);
    st.sig.Notify();
  }
  // Aborts every open stream. What an abort calls (the streams' context
  // callbacks) may forget streams: the table is not walked meanwhile.
  void AbortAll() {
    std::vector<StreamRef> open;
    open.reserve(streams_.size());
    for (auto& [id, st] : streams_) open.push_back(st);
    for (auto& st : open) Abort(*st);
  }
  void Forget(uint32_t id) {
    streams_.erase(id);
    if (streams_.empty()) {
      idle_since_ = Clock::now();
      // The stream table and the turn list keep their room while the
      // connection is busy; a parked one gives it back (see Park).
      if (read_pending_ && hot_until_ == kNever && in_len_ == 0 && !in_block_) {
        // Let the read go, so that its buffer does too: the idle wait
        // takes none. (A hot read lets it go at its own time.)
        release_ = true;
        rsig_.emit(asio::cancellation_type::terminal);
      } else if (read_pending_) {
        ArmRead();
      }
    }
  }
  void StopReading() {
    stop_ = true;
    if (read_pending_) rsig_.emit(asio::cancellation_type::terminal);
  }
  void Fail(ErrorCode code) {
    if (closing_) return;
    closing_ = true;
    AppendGoAway(out_, last_stream_, code);
    Kick();
    StopReading();
  }
  void QueueControl() {
    if (++ctrl_pending_ > cfg_.max_queued_control) Fail(ErrorCode::kEnhanceYourCalm);
  }
  bool Flood() {
    if (flood_.Take(cfg_.reset_bucket, cfg_.reset_rate)) return false;
    Fail(ErrorCode::kEnhanceYourCalm);
    return true;
  }
  void ConsumeConn(std::size_t n) {
    conn_unacked_ += n;
    if (conn_target_ < cfg_.connection_window) {
      std::size_t g = std::min<std::size_t>(cfg_.connection_window - conn_target_,
                                            std::max<std::size_t>(n, 1));
      conn_target_ += g;
      conn_unacked_ += g;
    }
    if (conn_unacked_ >= conn_target_ / 4 && !closing_) {
      AppendWindowUpdate(out_, 0, static_cast<uint32_t>(conn_unacked_));
      conn_recv_ += static_cast<int64_t>(conn_unacked_);
      conn_unacked_ = 0;
      Kick();
    }
  }
  void Schedule(H2Stream& st) {
    if (st.queued || st.reset) return;
    if (st.Pending() == 0 && !st.out_end) return;
    // Only a stream the connection still holds goes out.
    auto it = streams_.find(st.id);
    if (it == streams_.end() || it->second.get() != &st) return;
    st.queued = true;
    ready_.push_back(it->second);
  }
  // Whether a stream whose handler returned with its answer queued can be
  // left to the connection: the answer is owned, one frame at most, and
  // fits its window and, with every answer queued before it, the
  // connection's, so that the next batch takes all of it. Only a client
  // that lowers its initial window can hold it back then (see OnSettings).
  bool CanDetach(const H2Stream& st) const {
    if (st.reset || closed_ || !st.queued || !st.out_end || !st.borrowed.empty()) return false;
    std::size_t pend = st.Pending();
    if (pend > kMaxFrameLen || static_cast<int64_t>(pend) > st.send_window) return false;
    int64_t ahead = 0;
    for (const StreamRef& s : ready_) ahead += static_cast<int64_t>(s->Pending());
    return ahead <= conn_send_;
  }
  // An answer that waits on a shut stream window without having sent a
  // byte: what it holds counts against max_stalled_bytes.
  bool Stalled(const H2Stream& st) const {
    return !st.reset && st.nothing_sent && st.send_window <= 0 && (st.Pending() > 0 || st.out_end);
  }
  std::size_t StalledCost(const H2Stream& st) const {
    return st.out.size() - st.out_off + st.head_charge + kStalledStreamCost;
  }
  // Resets the streams that have waited longest until what the stalled
  // ones hold fits the bound again.
  void BoundStalled() {
    std::size_t total = 0;
    for (auto& [id, s] : streams_) {
      if (Stalled(*s)) total += StalledCost(*s);
    }
    while (total > cfg_.max_stalled_bytes) {
      StreamRef oldest;
      for (auto& [id, s] : streams_) {
        if (Stalled(*s) && (!oldest || s->progress < oldest->progress)) oldest = s;
      }
      if (!oldest) break;
      total -= std::min(total, StalledCost(*oldest));
      burst_ = true;
      ResetStream(*oldest, ErrorCode::kCancel);
      if (closing_) break;
    }
  }
  bool Amplified() const {
    return cfg_.max_header_ratio > 0 && decoded_in_ > kHeaderRatioFloor &&
           decoded_in_ > static_cast<uint64_t>(cfg_.max_header_ratio) * wire_in_;
  }
  std::size_t HeldHeadersLimit() const {
    return cfg_.max_held_headers > 0 ? cfg_.max_held_headers : cfg_.max_header_list;
  }
  // Takes n decoded bytes from the server's budget, which other
  // connections' threads take from too; false (nothing taken) when they do
  // not fit.
  bool ReserveHeaders(std::size_t n) {
    if (!cfg_.head_bytes) return true;
    std::size_t before = cfg_.head_bytes->fetch_add(n, std::memory_order_relaxed);
    if (before + n <= cfg_.head_budget) return true;
    cfg_.head_bytes->fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void UnreserveHeaders(std::size_t n) {
    if (cfg_.head_bytes && n > 0) cfg_.head_bytes->fetch_sub(n, std::memory_order_relaxed);
  }
  // The stream's request holds n decoded bytes, taken from the server's
  // budget already.
  void ChargeHeaders(H2Stream& st, std::size_t n) {
    st.head_charge = n;
    held_headers_ += n;
    if (held_headers_ >= HeldHeadersLimit() / 2) burst_ = true;
  }
  void ReleaseHeaders(H2Stream& st) {
    if (st.head_charge == 0) return;
    held_headers_ -= st.head_charge;
    if (cfg_.head_bytes) cfg_.head_bytes->fetch_sub(st.head_charge, std::memory_order_relaxed);
    st.head_charge = 0;
  }
  void Charge(std::size_t n) {
    if (cfg_.head_bytes) cfg_.head_bytes->fetch_add(n, std::memory_order_relaxed);
    charged_ += n;
  }
  void Uncharge() {
    if (cfg_.head_bytes && charged_ > 0) {
      cfg_.head_bytes->fetch_sub(charged_, std::memory_order_relaxed);
    }
    charged_ = 0;
  }

  Clock::time_point ReadDeadline() const {
    if (lingering_) return linger_until_;
    if (!settings_seen_) return preface_deadline_;
    if (in_block_) return std::min(block_deadline_, hot_until_);
    if (streams_.empty()) return std::min(idle_since_ + cfg_.idle_timeout, hot_until_);
    return hot_until_;
  }
  void ArmRead() {
    auto dl = ReadDeadline();
    uint64_t gen = ++read_gen_;
    if (dl == kNever) {
      rtimer_.cancel();
      return;
    }
    rtimer_.expires_at(dl);
    rtimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->read_gen_ || !self->read_pending_) return;
      self->OnReadTimer();
    });
  }
  void OnReadTimer() {
    if (hot_until_ != kNever && Clock::now() >= hot_until_) {
      hot_until_ = kNever;
      if (in_len_ == 0 && !in_block_) {
        // The hot read has waited long enough: it goes, with its buffers;
        // the next read waits for input first (or the connection parks).
        release_ = true;
        rsig_.emit(asio::cancellation_type::terminal);
        return;
      }
      // Part of a frame is held: the read goes on until the real deadline.
      if (ReadDeadline() > Clock::now()) {
        ArmRead();
        return;
      }
    }
    timed_out_ = true;
    rsig_.emit(asio::cancellation_type::terminal);
  }
  void TakeReadBuffer() {
    if (in_ == nullptr) in_ = reinterpret_cast<unsigned char*>(ReadBuffers::Take());
  }
  void GiveReadBuffer() {
    if (in_ == nullptr) return;
    ReadBuffers::Give(in_, in_used_);
    in_ = nullptr;
    in_used_ = 0;
  }

  // The connection's task: reads and dispatches frames until it ends, or
  // until no stream is open, when it parks (ends, leaving a wait for input
  // that starts it again). resumed: started by that wait, which completed
  // with wec.
  asio::awaitable<void> Serve(std::shared_ptr<Impl> self, bool resumed, error_code wec);
  void Park(std::shared_ptr<Impl> self);
  asio::awaitable<void> Finish(std::shared_ptr<Impl> self);
  asio::awaitable<void> ServeStream(std::shared_ptr<Impl> self, StreamRef st,
                                    std::unique_ptr<Request> req, std::string bad_request);
  // Holds a detached stream that a smaller window keeps back to the write
  // time-out, as its handler would have.
  asio::awaitable<void> WatchDetached(std::shared_ptr<Impl> self, StreamRef st);
  void Kick() {
    // While a read's frames are dispatched, what they answer (handlers
    // that finish at once, acknowledgements) is gathered into one write
    // after the last of them.
    if (writing_ || closed_ || dispatching_) return;
    if (out_.empty() && ready_.empty()) return;
    writing_ = true;
    asio::co_spawn(ex_, WriteLoop(shared_from_this()), asio::detached);
  }
  void Build(std::string& batch);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Impl> self);
  // Reads and drops what the client sends (4 MiB at most) while go_on
  // holds, until a read fails or times out; on_input after each read that
  // brought some.
  asio::awaitable<void> DropInput(std::function<bool()> go_on, std::function<void()> on_input);
  asio::awaitable<void> DropWhileWriting();
  asio::awaitable<void> Linger();

  bool Process();
  bool OnFrame(const FrameHeader& h, const unsigned char* p);
  bool OnData(const FrameHeader& h, const unsigned char* p);
  bool OnHeaders(const FrameHeader& h, const unsigned char* p);
  bool OnSettings(const FrameHeader& h, const unsigned char* p);
  bool AppendBlock(const unsigned char* p, std::size_t n);
  // Decodes the block: block_, or one that came whole in its HEADERS frame.
  bool EndBlock() { return EndBlock(block_); }
  bool EndBlock(std::string_view block);
  // Whether n more bytes of a block fit the limits (else the connection
  // fails).
  bool BlockFits(std::size_t n);
  bool Decode(std::string_view block, FieldList* fields, std::size_t* decoded, bool* fits);
  void NewStream(uint32_t id, std::span<Field> fields, bool end_stream, std::size_t* reserved,
                 bool fits);
  // The parent of the streams' contexts while the connection has streams:
  // a stream's context then registers with its connection, not with the
  // server's, which every loop's streams would share.
  const Context& StreamsContext() {
    if (!has_streams_ctx_) {
      std::tie(streams_ctx_, streams_cancel_) = WithCancel(cfg_.close_ctx);
      has_streams_ctx_ = true;
    }
    return streams_ctx_;
  }
  void DropStreamsContext() {
    if (!has_streams_ctx_) return;
    streams_cancel_();
    streams_ctx_ = Context();
    streams_cancel_ = CancelFunc();
    has_streams_ctx_ = false;
  }
  void ReleaseWriteBuffers() {
    std::string().swap(wbuf_);
    if (out_.empty()) std::string().swap(out_);
  }
  H2Stream* Find(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  asio::any_io_executor ex_;
  StreamPtr stream_;
  Config cfg_;
  asio::steady_timer rtimer_;
  asio::steady_timer wtimer_;
  Signal done_;
  asio::cancellation_signal rsig_;
  uint64_t read_gen_ = 0;
  uint64_t write_gen_ = 0;
  bool read_pending_ = false;
  bool release_ = false;
  bool stop_ = false;
  bool timed_out_ = false;
  bool lingering_ = false;
  bool dropping_ = false;
  Clock::time_point linger_until_;
  std::function<void()> on_done_;

  // By stream ID, which rises: a new stream goes at the end, with no node
  // of its own.
  using StreamTable = boost::container::flat_map<uint32_t, StreamRef>;
  StreamTable streams_;
  Context streams_ctx_;
  CancelFunc streams_cancel_;
  bool has_streams_ctx_ = false;
  // Streams with answer bytes waiting, in turn (a vector: an empty deque
  // would still hold blocks on an idle connection).
  std::vector<StreamRef> ready_;
  uint32_t last_stream_ = 0;
  uint32_t goaway_last_ = 0;
  int handlers_ = 0;
  nghttp2_hd_inflater* inflater_ = nullptr;

  unsigned char* in_ = nullptr;
  std::size_t in_len_ = 0;
  std::size_t in_used_ = 0;  // the most bytes in_ has held: what its give-back wipes
  // The pending read is hot until then (kNever: it is not).
  Clock::time_point hot_until_ = kNever;
  bool dispatching_ = false;
  bool preface_done_ = false;
  bool settings_seen_ = false;
  Clock::time_point preface_deadline_;
  Clock::time_point idle_since_;

  bool in_block_ = false;
  uint32_t block_stream_ = 0;
  bool block_end_stream_ = false;
  Clock::time_point block_deadline_;
  std::string block_;
  std::size_t charged_ = 0;
  // Decoded header bytes of the open streams' requests.
  std::size_t held_headers_ = 0;
  // Every byte of the client's frames, and what all its header lists
  // decoded to as HTTP/1.1 text (see max_header_ratio).
  uint64_t wire_in_ = 0;
  uint64_t decoded_in_ = 0;
  // Lists refused for the connection's own cap (see max_refused_lists).
  uint32_t refused_lists_ = 0;
  // The connection held much at some time (large header lists, stalled
  // answers, every stream it allows): its end gives the memory back.
  bool burst_ = false;

  int64_t conn_recv_ = kDefaultWindow;
  std::size_t conn_target_ = kDefaultWindow;
  std::size_t conn_unacked_ = 0;
  int64_t conn_send_ = kDefaultWindow;
  int64_t peer_initial_ = kDefaultWindow;

  std::string out_;
  // The batch being written; with out_, kept while the connection is busy.
  std::string wbuf_;
  bool parked_ = false;
  uint32_t ctrl_pending_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool going_away_ = false;
  Bucket resets_;
  Bucket flood_;
};

asio::awaitable<Result<std::size_t>> H2Body::Read(std::span<char> buf) {
  H2Stream& st = *st_;
  if (st.expect_continue && !st.sent_continue && !st.remote_done) {
    st.sent_continue = true;
    std::string block;
    HeadEncoder(block).Status(100);
    c_->QueueHead(st, block, false);
  }
  Clock::time_point deadline = Clock::now() + c_->cfg().body_timeout;
  for (;;) {
    if (st.reset || c_->closed()) co_return Error::New("http2: stream reset");
    if (st.body_failed) co_return Error::New("http2: malformed request body");
    if (std::size_t have = st.in.size() - st.in_off; have > 0) {
      std::size_t n = std::min(have, buf.size());
      std::memcpy(buf.data(), st.in.data() + st.in_off, n);
      st.in_off += n;
      if (st.in_off == st.in.size()) {
        st.in.clear();
        st.in_off = 0;
      }
      c_->Consume(st, n);
      co_return n;
    }
    if (st.remote_done) co_return std::size_t{0};
    if (co_await st.sig.Wait(deadline)) {
      if (Clock::now() < deadline) continue;
      // The body stalled: this stream alone ends.
      c_->ResetStream(st, ErrorCode::kCancel);
      co_return Error::New("http2: request body stalled");
    }
  }
}

asio::awaitable<Error> H2Writer::AsyncWriteInformational(int status, const Headers& h) {
  if (head_sent_ || status_ != 0) {
    co_return Error::New("http: informational answer after the final status");
  }
  if (status < 100 || status > 199 || status == 101) {
    co_return Errorf("http: {} is not an informational status", status);
  }
  if (st_->reset) co_return Error::New("http2: stream reset");
  std::string block;
  HeadEncoder enc(block);
  enc.Status(status);
  for (const auto& [k, v] : h.fields()) enc.Field(k, v);
  c_->QueueHead(*st_, block, false);
  co_return Error();
}

asio::awaitable<Error> H2Writer::Send(bool final, std::string_view borrowed) {
  if (Error e = Queue(final, borrowed)) co_return e;
  if (Sent(final)) co_return Error();
  co_return co_await WaitSent(final);
}

Error H2Writer::Queue(bool final, std::string_view borrowed) {
  H2Stream& st = *st_;
  if (st.reset || c_->closed()) return Error::New("http2: stream reset");
  bool head_req = std::string_view(req_->method) == "HEAD";
  if (!head_sent_) {
    if (!declared_checked_) CheckDeclared();
    bool body_ok = internal::BodyAllowed(status_);
    // The thread's scratch block: QueueHead copies it out at once.
    thread_local std::string block;
    block.clear();
    HeadEncoder enc(block);
    enc.Status(status_);
    char length_buf[24];
    std::string_view length_field;
    if (!body_ok) {
      h_.Del("Content-Length");
    } else if (declared_ < 0 && final && (!head_req || written_ > 0)) {
      auto r = std::to_chars(length_buf, length_buf + sizeof length_buf, written_);
      length_field = std::string_view(length_buf, static_cast<std::size_t>(r.ptr - length_buf));
    }
    for (const auto& [k, v] : h_.fields()) {
      if (ConnectionSpecificFold(k)) continue;
      enc.Field(k, v);  // lower-cases the name
    }
    if (!h_.Has("Date")) enc.Field("date", internal::DateHeader());
    if (body_ok && !h_.Has("Content-Type") && written_ > 0 && !head_req) {
      std::string first = buf_.substr(0, kSniffLen);
      first.append(borrowed.substr(0, kSniffLen - first.size()));
      enc.Field("content-type", internal::SniffContentType(first));
    }
    if (!length_field.empty()) enc.Field("content-length", length_field);
    head_sent_ = true;
    bool end = final && buf_.empty();
    if (end && !st.remote_done) st.rst_after_end = true;
    c_->QueueHead(st, block, end);
    if (block.capacity() > kFlushAt) std::string().swap(block);
  }
  if (!buf_.empty() || (final && !st.local_done)) {
    if (final && !st.remote_done) st.rst_after_end = true;
    c_->QueueData(st, buf_, final);
  }
  if (!borrowed.empty()) c_->QueueBorrowed(st, borrowed);
  return Error();
}

asio::awaitable<Error> H2Writer::WaitSent(bool final) {
  H2Stream& st = *st_;
  // The bytes are with the connection once they fit the client's windows;
  // an answer the client does not take for the write time-out ends this
  // stream alone.
  while (!st.reset && !c_->closed() && (st.Pending() > 0 || (final && !st.local_done))) {
    auto deadline = st.progress + c_->cfg().write_timeout;
    if (co_await st.sig.Wait(deadline) && Clock::now() >= st.progress + c_->cfg().write_timeout) {
      c_->ResetStream(st, ErrorCode::kCancel);
      co_return Error::New("http2: the client does not take the answer");
    }
  }
  if (st.reset || c_->closed()) co_return Error::New("http2: stream reset");
  co_return Error();
}

asio::awaitable<void> Impl::ServeStream(std::shared_ptr<Impl> self, StreamRef st,
                                        std::unique_ptr<Request> req, std::string bad_request) {
  H2Body body(this, st);
  req->body = &body;
  H2Writer w(this, st, req.get());
  bool aborted = false;
  bool crashed = false;
  bool detach = false;
  try {
    if (!bad_request.empty()) {
      WriteError(w, bad_request, 400);
    } else {
      co_await cfg_.handler->Serve(st->ctx, *req, w);
    }
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    crashed = true;
    if (cfg_.log) cfg_.log(fmt::format("http: panic serving {}: {}", req->remote_addr, e.what()));
  } catch (...) {
    crashed = true;
    if (cfg_.log) cfg_.log(fmt::format("http: panic serving {}", req->remote_addr));
  }
  if (aborted) {
    ResetStream(*st, ErrorCode::kCancel);
  } else if (crashed && w.head_sent()) {
    ResetStream(*st, ErrorCode::kInternalError);
  } else {
    if (crashed) {
      w.Reset();
      WriteError(w, "500 Internal Server Error", 500);
    }
    // The common answer, small and within the client's windows, is left
    // to the connection to send: the handler's task ends at once.
    if (!w.QueueFinal() && !w.Sent(true)) {
      if (CanDetach(*st)) {
        detach = true;
      } else {
        (void)co_await w.WaitSent(true);
      }
    }
  }
  st->reading = false;
  if (std::size_t left = st->in.size() - st->in_off; left > 0 && !st->reset) {
    st->in.clear();
    st->in_off = 0;
    ConsumeConn(left);
  }
  if (!st->reset) {
    st->cancel();
    if (detach && !w.Sent(true)) {
      st->detached = true;
    } else {
      st->reset = true;  // nothing more goes out for it
      Forget(st->id);
    }
  }
  // The request's field list and its longer strings go back to the
  // thread's spares with their capacity.
  std::size_t fields = req->header.size();
  detail::ClearFields(req->header);
  detail::Spares<Headers>::Give(std::move(req->header), fields * sizeof(Headers::Field));
  for (std::string* v : {&req->target, &req->path, &req->raw_path, &req->raw_query, &req->host}) {
    detail::GiveShortString(*v);
  }
  req.reset();
  ReleaseHeaders(*st);
  --handlers_;
  done_.Notify();
  (void)self;
}

asio::awaitable<void> Impl::WatchDetached(std::shared_ptr<Impl> self, StreamRef st) {
  while (!st->reset && !closed_ && (st->Pending() > 0 || !st->local_done)) {
    auto deadline = st->progress + cfg_.write_timeout;
    if (co_await st->sig.Wait(deadline) && Clock::now() >= st->progress + cfg_.write_timeout) {
      ResetStream(*st, ErrorCode::kCancel);
      break;
    }
  }
  (void)self;
}

void Impl::Build(std::string& batch) {
  // The queue and the batch trade buffers, which both keep while the
  // connection is busy; a parked connection keeps neither (see
  // ReleaseWriteBuffers).
  if (batch.empty()) {
    batch.swap(out_);
  } else {
    batch.append(out_);
    out_.clear();
  }
  auto now = Clock::now();
  std::size_t rounds = ready_.size() * 64 + 1;
  while (!ready_.empty() && batch.size() < kBatchBytes && rounds-- > 0) {
    StreamRef st = std::move(ready_.front());
    ready_.erase(ready_.begin());
    st->queued = false;
    if (st->reset) continue;
    std::size_t pend = st->Pending();
    int64_t win = std::min(st->send_window, conn_send_);
    std::size_t n = std::min<std::size_t>({pend, kMaxFrameLen, static_cast<std::size_t>(
                                                                   std::max<int64_t>(win, 0))});
    bool end = st->out_end && n == pend;
    if (n == 0 && !end) {
      // No window: the stream waits for a WINDOW_UPDATE, the others go on.
      if (conn_send_ <= 0 && st->send_window > 0) {
        st->queued = true;
        ready_.push_back(std::move(st));
        break;
      }
      continue;
    }
    AppendFrameHeader(batch, n, FrameType::kData, end ? flags::kEndStream : 0, st->id);
    std::size_t own = std::min(n, st->out.size() - st->out_off);
    batch.append(st->out, st->out_off, own);
    st->out_off += own;
    answer_bytes_held.Add(-static_cast<int64_t>(own));
    batch.append(st->borrowed.substr(0, n - own));
    st->borrowed.remove_prefix(n - own);
    st->send_window -= static_cast<int64_t>(n);
    conn_send_ -= static_cast<int64_t>(n);
    st->progress = now;
    if (n > 0) st->nothing_sent = false;
    if (st->out_off == st->out.size()) {
      st->out.clear();
      st->out_off = 0;
    }
    if (end) {
      st->out_end = false;
      st->local_done = true;
      if (st->rst_after_end) {
        AppendRstStream(batch, st->id, ErrorCode::kNoError);
        st->rst_after_end = false;
      }
      if (st->detached) {
        st->reset = true;
        Forget(st->id);
        st->sig.Notify();
        continue;
      }
    } else if (st->Pending() > 0) {
      st->queued = true;
      ready_.push_back(st);
    }
    st->sig.Notify();
  }
}

asio::awaitable<void> Impl::WriteLoop(std::shared_ptr<Impl> self) {
  std::string& batch = wbuf_;
  while (!closed_) {
    uint32_t ctrl = ctrl_pending_;
    Build(batch);
    if (batch.empty()) break;
    uint64_t gen = ++write_gen_;
    wtimer_.expires_after(cfg_.write_timeout);
    wtimer_.async_wait([self, gen](error_code ec) {
      // The client takes nothing at all: the connection ends.
      if (!ec && gen == self->write_gen_ && self->stream_) self->stream_->Close();
    });
    AsyncStream out(stream_);
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(batch),
                                              asio::as_tuple(asio::use_awaitable));
    ++write_gen_;
    wtimer_.cancel();
    ctrl_pending_ -= std::min(ctrl, ctrl_pending_);
    batch.clear();
    if (ec) {
      closing_ = true;
      closed_ = true;
      StopReading();
      AbortAll();
      break;
    }
    for (auto& [id, st] : streams_) st->sig.Notify();
  }
  writing_ = false;
  if (parked_ || closed_ || batch.capacity() > 2 * kBatchBytes) ReleaseWriteBuffers();
  // The read that drops input while the last frames went out ends with them.
  if (dropping_ && read_pending_) rsig_.emit(asio::cancellation_type::terminal);
  done_.Notify();
}

void Impl::Start(std::function<void()> done) {
  on_done_ = std::move(done);
  idle_since_ = Clock::now();
  preface_deadline_ = idle_since_ + cfg_.header_timeout;
  conn_target_ = kDefaultWindow;
  AppendSettings(out_, {{Setting::kMaxConcurrentStreams, cfg_.max_concurrent_streams},
                        {Setting::kHeaderTableSize, cfg_.header_table_bytes},
                        {Setting::kInitialWindowSize, cfg_.initial_window},
                        {Setting::kMaxFrameSize, static_cast<uint32_t>(kMaxFrameLen)},
                        {Setting::kMaxHeaderListSize,
                         static_cast<uint32_t>(cfg_.advertised_header_list > 0
                                                   ? cfg_.advertised_header_list
                                                   : cfg_.max_header_list)}});
  Kick();
  asio::co_spawn(ex_, Serve(shared_from_this(), false, error_code()), asio::detached);
}

void Impl::Park(std::shared_ptr<Impl> self) {
  // No stream and no input: no buffer, no task, no decoder while the
  // client's table is empty (a new one decodes the next block alike), only
  // the wait, whose memory is its own size (see ExactAllocator).
  GiveReadBuffer();
  hot_until_ = kNever;
  parked_ = true;
  if (!writing_) ReleaseWriteBuffers();
  if (handlers_ == 0) DropStreamsContext();
  if (streams_.empty()) StreamTable().swap(streams_);
  if (ready_.empty()) std::vector<StreamRef>().swap(ready_);
  if (inflater_ && nghttp2_hd_inflate_get_dynamic_table_size(inflater_) == 0) {
    nghttp2_hd_inflate_del(inflater_);
    inflater_ = nullptr;
  }
  read_pending_ = true;
  ArmRead();
  auto ex = ex_;
  platform::AsyncWaitReadable(
      *stream_,
      asio::bind_allocator(
          ExactAllocator<void>(),
          asio::bind_cancellation_slot(
              rsig_.slot(), asio::bind_executor(ex, [self = std::move(self)](error_code ec) mutable {
                self->read_pending_ = false;
                self->parked_ = false;
                ++self->read_gen_;
                self->rtimer_.cancel();
                self->release_ = false;
                auto ex = self->ex_;
                Impl* c = self.get();
                asio::co_spawn(ex, c->Serve(std::move(self), true, ec), asio::detached);
              }))));
}

asio::awaitable<void> Impl::Serve(std::shared_ptr<Impl> self, bool resumed, error_code wec) {
  const std::size_t cap = ReadBuffers::kSize;
  bool go = true;
  if (resumed) {
    if (timed_out_) {
      // Idle: a GOAWAY says no stream was dropped.
      Fail(ErrorCode::kNoError);
      go = false;
    } else if (wec || stop_ || closing_) {
      go = false;
    }
  }
  // Input is waiting: read it even though the connection looks idle.
  bool input = resumed;
  // The last read brought input: the next one is hot (kHotIdle).
  bool busy = false;
  try {
    while (go && !stop_ && !closing_) {
      if (going_away_ && streams_.empty() && settings_seen_) break;
      bool idle = streams_.empty() && in_len_ == 0 && !in_block_ && settings_seen_;
      if (idle && !input && !busy) {
        Park(std::move(self));
        co_return;
      }
      input = false;
      TakeReadBuffer();
      hot_until_ = kNever;
      if (busy) {
        hot_until_ = Clock::now() + kHotIdle;
        tls::MarkTLSReadHot(*stream_);
      }
      read_pending_ = true;
      ArmRead();
      AsyncStream in(stream_);
      auto [ec, n] = co_await in.async_read_some(
          asio::buffer(in_ + in_len_, cap - in_len_),
          asio::bind_cancellation_slot(rsig_.slot(), asio::as_tuple(asio::use_awaitable)));
      read_pending_ = false;
      ++read_gen_;
      rtimer_.cancel();
      hot_until_ = kNever;
      in_len_ += n;
      in_used_ = std::max(in_used_, in_len_);
      busy = n > 0;
      if (n > 0) {
        dispatching_ = true;
        bool ok = Process();
        dispatching_ = false;
        Kick();
        if (!ok) break;
      }
      if (timed_out_) {
        Fail(settings_seen_ && !in_block_ ? ErrorCode::kNoError : ErrorCode::kEnhanceYourCalm);
        break;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted && release_ && !stop_) {
          release_ = false;
          continue;
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    dispatching_ = false;
    if (cfg_.log) cfg_.log(fmt::format("http2: connection {}: {}", stream_->RemoteAddress(), e.what()));
    Fail(ErrorCode::kInternalError);
  }
  co_await Finish(std::move(self));
}

asio::awaitable<void> Impl::Finish(std::shared_ptr<Impl> self) {
  release_ = false;
  hot_until_ = kNever;
  GiveReadBuffer();
  in_len_ = 0;
  block_.clear();
  block_.shrink_to_fit();
  Uncharge();
  // Whatever is still open ends now; a graceful end has none left.
  AbortAll();
  streams_.clear();
  ready_.clear();
  while (handlers_ > 0) co_await done_.Wait(kNever);
  DropStreamsContext();
  // The last frames (a GOAWAY) go out if the client takes them soon.
  Kick();
  if (writing_) co_await DropWhileWriting();
  if (!closed_) co_await Linger();
  if (auto done = std::move(on_done_)) {
    on_done_ = nullptr;
    done();
  }
  // What the burst freed waits in this thread's allocator cache, which a
  // quiet thread never returns by itself.
  if (burst_) memory::ReturnFreedMemory();
  (void)self;
}

asio::awaitable<void> Impl::DropInput(std::function<bool()> go_on, std::function<void()> on_input) {
  auto buf = std::make_unique<char[]>(kMaxFrameLen);
  std::size_t dropped = 0;
  timed_out_ = false;
  stop_ = false;
  while (!closed_ && !timed_out_ && dropped < (4u << 20) && go_on()) {
    read_pending_ = true;
    ArmRead();
    AsyncStream in(stream_);
    auto [ec, n] = co_await in.async_read_some(
        asio::buffer(buf.get(), kMaxFrameLen),
        asio::bind_cancellation_slot(rsig_.slot(), asio::as_tuple(asio::use_awaitable)));
    read_pending_ = false;
    ++read_gen_;
    rtimer_.cancel();
    dropped += n;
    if (ec) break;
    if (n > 0) on_input();
  }
}

asio::awaitable<void> Impl::DropWhileWriting() {
  // A client that floods us sends without reading until what it sends is
  // read: with our answers to its flood filling its buffers, the GOAWAY
  // behind them would never reach it. What it sends meanwhile is read and
  // dropped, so that it gets to reading, for as long as its input keeps
  // coming (within kLingerMost and 4 MiB) and our write is not done; a
  // client that neither sends nor reads for kGoAwayLinger is closed.
  const auto start = Clock::now();
  lingering_ = true;
  linger_until_ = start + kGoAwayLinger;
  dropping_ = true;
  co_await DropInput([this] { return writing_; }, [this, start] {
    linger_until_ = std::min(start + kLingerMost, Clock::now() + kGoAwayLinger);
  });
  dropping_ = false;
  lingering_ = false;
  // A client that stopped sending may still read: the write has until
  // then. One that takes nothing ends with the connection.
  while (writing_ && !closed_) {
    if (co_await done_.Wait(linger_until_) && Clock::now() >= linger_until_) {
      closed_ = true;
      stream_->Close();
    }
  }
  while (writing_) co_await done_.Wait(kNever);
}

asio::awaitable<void> Impl::Linger() {
  // Our side ends first (close_notify and FIN); then what the client still
  // sends is read and dropped for a moment, so that closing with unread
  // input does not reset the connection and destroy the GOAWAY in the
  // client's buffers.
  lingering_ = true;
  const auto start = Clock::now();
  auto close_at = [this](Clock::time_point at) {
    linger_until_ = at;
    uint64_t gen = ++write_gen_;
    wtimer_.expires_at(at);
    wtimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (!ec && gen == self->write_gen_ && self->stream_) self->stream_->Close();
    });
  };
  close_at(start + kGoAwayLinger);
  Stream* sp = stream_.get();
  auto tok = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(tok), void(error_code)>(
      [sp](auto h) { sp->AsyncCloseWrite(std::move(h)); }, tok);
  // A client still writing (a flood it has not finished sending) reads
  // what we sent once it is done: the linger lasts while its input keeps
  // coming, within kLingerMost and the bytes DropInput reads at most.
  co_await DropInput([] { return true; }, [&close_at, start] {
    close_at(std::min(start + kLingerMost, Clock::now() + kGoAwayLinger));
  });
  ++write_gen_;
  wtimer_.cancel();
  lingering_ = false;
}

bool Impl::Process() {
  std::size_t pos = 0;
  if (!preface_done_) {
    std::size_t k = std::min(in_len_, kPreface.size());
    if (std::memcmp(in_, kPreface.data(), k) != 0) {
      Fail(ErrorCode::kProtocolError);
      return false;
    }
    if (in_len_ < kPreface.size()) return true;
    preface_done_ = true;
    pos = kPreface.size();
    wire_in_ += pos;
  }
  while (in_len_ - pos >= kFrameHeaderLen) {
    FrameHeader h = ParseFrameHeader(in_ + pos);
    if (h.length > kMaxFrameLen) {
      Fail(ErrorCode::kFrameSizeError);
      return false;
    }
    if (in_len_ - pos - kFrameHeaderLen < h.length) break;
    wire_in_ += kFrameHeaderLen + h.length;
    if (!settings_seen_ && (h.type != FrameType::kSettings || (h.flags & flags::kAck))) {
      Fail(ErrorCode::kProtocolError);
      return false;
    }
    if (!OnFrame(h, in_ + pos + kFrameHeaderLen)) return false;
    if (closing_) return false;
    pos += kFrameHeaderLen + h.length;
  }
  if (pos > 0) {
    std::memmove(in_, in_ + pos, in_len_ - pos);
    in_len_ -= pos;
  }
  return true;
}

bool Impl::OnFrame(const FrameHeader& h, const unsigned char* p) {
  if (in_block_ && (h.type != FrameType::kContinuation || h.stream != block_stream_)) {
    Fail(ErrorCode::kProtocolError);
    return false;
  }
  auto fail = [this](ErrorCode c) {
    Fail(c);
    return false;
  };
  switch (h.type) {
    case FrameType::kData:
      return OnData(h, p);
    case FrameType::kHeaders:
      return OnHeaders(h, p);
    case FrameType::kPriority:
      if (h.stream == 0) return fail(ErrorCode::kProtocolError);
      if (h.length != 5) return fail(ErrorCode::kFrameSizeError);
      return !Flood();
    case FrameType::kRstStream: {
      if (h.stream == 0 || h.stream > last_stream_) return fail(ErrorCode::kProtocolError);
      if (h.length != 4) return fail(ErrorCode::kFrameSizeError);
      if (!resets_.Take(cfg_.reset_bucket, cfg_.reset_rate)) {
        return fail(ErrorCode::kEnhanceYourCalm);
      }
      if (H2Stream* st = Find(h.stream)) {
        Abort(*st);
        Forget(h.stream);
      }
      return true;
    }
    case FrameType::kSettings:
      return OnSettings(h, p);
    case FrameType::kPushPromise:
      return fail(ErrorCode::kProtocolError);
    case FrameType::kPing:
      if (h.stream != 0) return fail(ErrorCode::kProtocolError);
      if (h.length != 8) return fail(ErrorCode::kFrameSizeError);
      if (h.flags & flags::kAck) return true;
      if (Flood()) return false;
      AppendPing(out_, std::string_view(reinterpret_cast<const char*>(p), 8), true);
      QueueControl();
      Kick();
      return !closing_;
    case FrameType::kGoAway:
      if (h.stream != 0) return fail(ErrorCode::kProtocolError);
      if (h.length < 8) return fail(ErrorCode::kFrameSizeError);
      // The client goes: the streams it opened finish, no new ones come.
      going_away_ = true;
      goaway_last_ = last_stream_;
      if (streams_.empty()) StopReading();
      return true;
    case FrameType::kWindowUpdate: {
      if (h.length != 4) return fail(ErrorCode::kFrameSizeError);
      uint32_t inc = ReadU32(p) & 0x7fffffff;
      if (inc == 0) return fail(ErrorCode::kProtocolError);
      if (h.stream == 0) {
        conn_send_ += inc;
        if (conn_send_ > kMaxWindow) return fail(ErrorCode::kFlowControlError);
        for (auto& [id, st] : streams_) Schedule(*st);
      } else {
        if (h.stream > last_stream_) return fail(ErrorCode::kProtocolError);
        if (H2Stream* st = Find(h.stream)) {
          st->send_window += inc;
          if (st->send_window > kMaxWindow) return fail(ErrorCode::kFlowControlError);
          Schedule(*st);
        }
      }
      Kick();
      return true;
    }
    case FrameType::kContinuation:
      if (!in_block_) return fail(ErrorCode::kProtocolError);
      if (h.length == 0 && !(h.flags & flags::kEndHeaders) && Flood()) return false;
      if (!AppendBlock(p, h.length)) return false;
      if (h.flags & flags::kEndHeaders) return EndBlock();
      return true;
  }
  return true;  // unknown frame types are ignored
}

bool Impl::OnSettings(const FrameHeader& h, const unsigned char* p) {
  if (h.stream != 0) {
    Fail(ErrorCode::kProtocolError);
    return false;
  }
  if (h.flags & flags::kAck) {
    if (h.length != 0) {
      Fail(ErrorCode::kFrameSizeError);
      return false;
    }
    return true;
  }
  if (h.length % 6 != 0) {
    Fail(ErrorCode::kFrameSizeError);
    return false;
  }
  if (settings_seen_ && Flood()) return false;
  for (std::size_t i = 0; i < h.length; i += 6) {
    auto id = static_cast<Setting>((p[i] << 8) | p[i + 1]);
    uint32_t v = ReadU32(p + i + 2);
    switch (id) {
      case Setting::kEnablePush:
        if (v > 1) {
          Fail(ErrorCode::kProtocolError);
          return false;
        }
        break;
      case Setting::kInitialWindowSize: {
        if (v > kMaxWindow) {
          Fail(ErrorCode::kFlowControlError);
          return false;
        }
        int64_t delta = static_cast<int64_t>(v) - peer_initial_;
        peer_initial_ = v;
        for (auto& [sid, st] : streams_) {
          st->send_window += delta;
          if (st->send_window > kMaxWindow) {
            Fail(ErrorCode::kFlowControlError);
            return false;
          }
          Schedule(*st);
          if (st->detached && !st->watched && delta < 0 &&
              static_cast<int64_t>(st->Pending()) > st->send_window) {
            st->watched = true;
            asio::co_spawn(ex_, WatchDetached(shared_from_this(), st), asio::detached);
          }
        }
        if (delta < 0) BoundStalled();
        if (closing_) return false;
        break;
      }
      case Setting::kMaxFrameSize:
        if (v < kMaxFrameLen || v > 0xffffff) {
          Fail(ErrorCode::kProtocolError);
          return false;
        }
        break;
      default:
        break;  // the others change nothing here; unknown ones are ignored
    }
  }
  settings_seen_ = true;
  AppendSettingsAck(out_);
  QueueControl();
  Kick();
  return !closing_;
}

bool Impl::OnData(const FrameHeader& h, const unsigned char* p) {
  if (h.stream == 0 || h.stream > last_stream_) {
    Fail(ErrorCode::kProtocolError);
    return false;
  }
  std::size_t pad = 0, off = 0;
  if (h.flags & flags::kPadded) {
    if (h.length < 1 || p[0] >= h.length) {
      Fail(ErrorCode::kProtocolError);
      return false;
    }
    pad = p[0];
    off = 1;
  }
  if (h.length > conn_recv_) {
    Fail(ErrorCode::kFlowControlError);
    return false;
  }
  conn_recv_ -= h.length;
  std::size_t n = h.length - off - pad;
  bool end = h.flags & flags::kEndStream;
  if (n == 0 && !end && Flood()) return false;
  H2Stream* st = Find(h.stream);
  if (st == nullptr || st->remote_done) {
    // A stream that ended (or was reset) meanwhile: the bytes only count
    // against the connection window.
    ConsumeConn(h.length);
    if (st != nullptr) ResetStream(*st, ErrorCode::kStreamClosed);
    return !closing_;
  }
  if (h.length > st->recv_window) {
    ConsumeConn(h.length);
    ResetStream(*st, ErrorCode::kFlowControlError);
    return !closing_;
  }
  st->recv_window -= h.length;
  if (off + pad > 0) Consume(*st, off + pad);
  st->received += static_cast<int64_t>(n);
  if (st->declared >= 0 &&
      (st->received > st->declared || (end && st->received != st->declared))) {
    // The body contradicts its content-length.
    st->body_failed = true;
    ConsumeConn(n);
    ResetStream(*st, ErrorCode::kProtocolError);
    return !closing_;
  }
  if (st->reading) {
    st->in.append(reinterpret_cast<const char*>(p + off), n);
  } else if (n > 0) {
    Consume(*st, n);
  }
  if (end) st->remote_done = true;
  st->sig.Notify();
  return true;
}

bool Impl::OnHeaders(const FrameHeader& h, const unsigned char* p) {
  if (h.stream == 0) {
    Fail(ErrorCode::kProtocolError);
    return false;
  }
  std::size_t off = 0, pad = 0, len = h.length;
  if (h.flags & flags::kPadded) {
    if (len < 1) {
      Fail(ErrorCode::kProtocolError);
      return false;
    }
    pad = p[0];
    off = 1;
  }
  if (h.flags & flags::kPriority) off += 5;
  if (off + pad > len) {
    Fail(ErrorCode::kProtocolError);
    return false;
  }
  in_block_ = true;
  block_stream_ = h.stream;
  block_end_stream_ = h.flags & flags::kEndStream;
  if (h.flags & flags::kEndHeaders) {
    // The whole block in this frame, the common case: decoded where it
    // lies, neither copied nor charged (it is held no longer than this
    // call, and what its list decodes to is charged then).
    const std::size_t n = len - off - pad;
    if (!BlockFits(n)) return false;
    return EndBlock(std::string_view(reinterpret_cast<const char*>(p + off), n));
  }
  if (!AppendBlock(p + off, len - off - pad)) return false;
  // Only a block that goes on in CONTINUATION frames needs its deadline.
  block_deadline_ = Clock::now() + cfg_.header_timeout;
  if (read_pending_) ArmRead();
  return true;
}

bool Impl::BlockFits(std::size_t n) {
  if (block_.size() + n > cfg_.max_header_list) {
    Fail(ErrorCode::kEnhanceYourCalm);
    return false;
  }
  if (cfg_.head_bytes && n > 0) {
    std::size_t before = cfg_.head_bytes->load(std::memory_order_relaxed);
    if (before + n > cfg_.head_budget) {
      Fail(ErrorCode::kEnhanceYourCalm);
      return false;
    }
  }
  return true;
}

bool Impl::AppendBlock(const unsigned char* p, std::size_t n) {
  if (!BlockFits(n)) return false;
  Charge(n);
  block_.append(reinterpret_cast<const char*>(p), n);
  return true;
}

// fits (null for trailers, which are dropped at once): whether the list
// fits the budgets of what open streams hold, the connection's and the
// server's; one that fits has its decoded size taken from the server's.
// One that does not is still decoded whole, so that the table stays in
// step with the client's, but its fields are not kept. Lists that decode
// far past what the client sent (max_header_ratio), and the connection's cap
// refusing one list too many (max_refused_lists), end the connection instead.
bool Impl::Decode(std::string_view block, FieldList* fields, std::size_t* decoded, bool* fits) {
  if (!inflater_) {
    if (nghttp2_hd_inflate_new2(&inflater_, &kMem) != 0) {
      inflater_ = nullptr;
      Fail(ErrorCode::kInternalError);
      return false;
    }
    nghttp2_hd_inflate_change_table_size(inflater_, cfg_.header_table_bytes);
  }
  const auto* in = reinterpret_cast<const uint8_t*>(block.data());
  std::size_t left = block.size();
  std::size_t total = 0;
  for (;;) {
    nghttp2_nv nv;
    int fl = 0;
    ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &fl, in, left, 1);
    if (rv < 0) {
      Fail(ErrorCode::kCompressionError);
      return false;
    }
    in += rv;
    left -= static_cast<std::size_t>(rv);
    if (fl & NGHTTP2_HD_INFLATE_EMIT) {
      total += nv.namelen + nv.valuelen + 32;
      decoded_in_ += nv.namelen + nv.valuelen + 4;
      *decoded = total;
      if (total > cfg_.max_header_list) {
        // A list that decompresses past the limit (one large entry
        // referenced again and again).
        Fail(ErrorCode::kEnhanceYourCalm);
        return false;
      }
      if (Amplified()) {
        // Checked field by field: the connection ends before the list that
        // crosses the bound is decoded whole.
        if (cfg_.log) {
          cfg_.log(fmt::format(
              "http2: connection {}: header lists decoded to {} bytes from {} bytes sent; closing",
              stream_->RemoteAddress(), decoded_in_, wire_in_));
        }
        Fail(ErrorCode::kEnhanceYourCalm);
        return false;
      }
      if (fits && *fits && held_headers_ + total > HeldHeadersLimit()) {
        *fits = false;
        fields->Drop();
        // The connection's own streams hold what it may hold: a client
        // that keeps sending such lists pays nothing for them while each
        // one is decoded whole, so after a few the connection ends.
        if (cfg_.max_refused_lists > 0 && ++refused_lists_ >= cfg_.max_refused_lists) {
          Fail(ErrorCode::kEnhanceYourCalm);
          return false;
        }
      }
      if (!fits || *fits) {
        fields->Push(std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen),
                     std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
    }
    if (fl & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    if ((fl & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  *decoded = total;
  if (fits && *fits && !ReserveHeaders(total)) {
    *fits = false;
    fields->Drop();
  }
  return true;
}

bool Impl::EndBlock(std::string_view block) {
  in_block_ = false;
  FieldList& list = ThreadFields();
  std::size_t decoded = 0;
  bool fits = true;
  bool trailers = Find(block_stream_) != nullptr;
  bool ok = Decode(block, &list, &decoded, trailers ? nullptr : &fits);
  struct Clear {
    FieldList& l;
    std::size_t& d;
    ~Clear() { l.Done(d); }
  } clear{list, decoded};
  std::span<Field> fields = list.fields();
  block_.clear();
  if (block_.capacity() > 4096) block_.shrink_to_fit();
  Uncharge();
  if (!ok) return false;
  // What a new stream's list took from the server's budget: the stream
  // keeps it, or it goes back on every other path.
  std::size_t reserved = !trailers && fits ? decoded : 0;
  struct GiveBack {
    Impl* c;
    std::size_t* n;
    ~GiveBack() { c->UnreserveHeaders(*n); }
  } give_back{this, &reserved};
  uint32_t id = block_stream_;
  if (H2Stream* st = Find(id)) {
    // Trailers: read and dropped, after a check that they end the body.
    bool pseudo = false;
    for (const Field& f : fields) pseudo = pseudo || (!f.name.empty() && f.name[0] == ':');
    if (!block_end_stream_ || pseudo || st->remote_done) {
      st->body_failed = true;
      ResetStream(*st, ErrorCode::kProtocolError);
      return !closing_;
    }
    st->remote_done = true;
    if (st->declared >= 0 && st->received != st->declared) {
      st->body_failed = true;
      ResetStream(*st, ErrorCode::kProtocolError);
      return !closing_;
    }
    st->sig.Notify();
    return true;
  }
  if (id <= last_stream_) return true;  // a stream that ended: nothing to do
  if (id % 2 == 0) {
    Fail(ErrorCode::kProtocolError);
    return false;
  }
  last_stream_ = id;
  if (going_away_) return true;
  NewStream(id, fields, block_end_stream_, &reserved, fits);
  return !closing_;
}

void Impl::NewStream(uint32_t id, std::span<Field> fields, bool end_stream, std::size_t* reserved,
                     bool fits) {
  auto stream_error = [&](ErrorCode code) {
    AppendRstStream(out_, id, code);
    QueueControl();
    Kick();
    if (!resets_.Take(cfg_.reset_bucket, cfg_.reset_rate)) Fail(ErrorCode::kEnhanceYourCalm);
  };
  if (!fits || streams_.size() >= cfg_.max_concurrent_streams ||
      handlers_ >= 2 * static_cast<int>(cfg_.max_concurrent_streams)) {
    burst_ = true;
    stream_error(ErrorCode::kRefusedStream);
    return;
  }
  auto req = std::make_unique<Request>();
  req->header = detail::Spares<Headers>::Take();
  int64_t declared = -1;
  Verdict v = BuildRequest(fields, *req, &declared);
  if (v.error != ErrorCode::kNoError) {
    stream_error(v.error);
    return;
  }
  if (end_stream && declared > 0) {
    stream_error(ErrorCode::kProtocolError);
    return;
  }
  auto st = std::make_shared<H2Stream>(id, ex_);
  st->recv_window = cfg_.initial_window;
  st->send_window = peer_initial_;
  st->remote_done = end_stream;
  st->declared = declared;
  st->progress = Clock::now();
  ChargeHeaders(*st, *reserved);
  *reserved = 0;
  if (auto ex = req->header.Get("Expect"); !ex.empty() && EqualFold(ex, "100-continue")) {
    st->expect_continue = true;
  }
  req->content_length = end_stream ? 0 : declared;
  req->remote_addr = stream_->RemoteAddress();
  req->local_addr = stream_->LocalAddress();
  req->tls = stream_->TLS();
  std::tie(st->ctx, st->cancel) = WithCancel(StreamsContext());
  req->ctx = st->ctx;
  streams_.emplace(id, st);
  ++handlers_;
  if (read_pending_) ArmRead();
  asio::co_spawn(ex_, ServeStream(shared_from_this(), st, std::move(req), std::move(v.bad_request)),
                 asio::detached);
}

}  // namespace

int64_t AnswerBytesHeld() { return answer_bytes_held.Total(); }

std::shared_ptr<Connection> NewConnection(asio::any_io_executor ex, StreamPtr stream, Config cfg) {
  return std::make_shared<Impl>(std::move(ex), std::move(stream), std::move(cfg));
}

}  // namespace qv::platform::http::h2
