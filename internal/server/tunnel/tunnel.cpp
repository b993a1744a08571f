// The tunnel object: slots, request bucket, basic auth, counters, the
// dialled connections to the agent and the tunnel's end.
#include "internal/server/tunnel/tunnel.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "internal/platform/format/base64.h"
#include "internal/platform/memory/pool.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

namespace asio = boost::asio;

Tunnel::~Tunnel() = default;

std::string Tunnel::Hostname() const {
  std::lock_guard lk(mu);
  return hostname;
}
int Tunnel::Port() const {
  std::lock_guard lk(mu);
  return port;
}
std::string Tunnel::PublicURL() const {
  std::lock_guard lk(mu);
  return publicURLLocked();
}

std::string Tunnel::publicURLLocked() const {
  // An HTTP tunnel's URL follows from its host name and the configuration:
  // it is made when asked for (a few times in a tunnel's life, never per
  // request) rather than kept beside the name.
  if (!public_url.empty() || hostname.empty() || !reg) return public_url;
  return reg->state().cfg->TunnelURL(hostname);
}
std::string Tunnel::SessionID() const { return sess ? sess->id : std::string(); }

std::string Tunnel::String() const { return fmt::format("{} {} ({})", proto, PublicURL(), id); }

bool Tunnel::AllowRequest() { return !rl || rl->Allow(); }

namespace {

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

}  // namespace

bool Tunnel::CheckBasicAuth(const platform::http::Request& req) const {
  if (!basic_auth || basic_auth->empty()) return true;
  std::string_view h = req.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (h.size() < kPrefix.size() ||
      !platform::http::EqualFold(h.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  auto decoded = base64::Decode(h.substr(kPrefix.size()), base64::kStd);
  if (!decoded) return false;
  std::string_view pair(*decoded);
  auto colon = pair.find(':');
  if (colon == std::string_view::npos) return false;
  auto user = sha256(pair.substr(0, colon));
  auto pass = sha256(pair.substr(colon + 1));
  bool match = false;
  for (const auto& c : *basic_auth) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      diff |= static_cast<unsigned char>(c.User[i] ^ user[i]);
      diff |= static_cast<unsigned char>(c.Password[i] ^ pass[i]);
    }
    match |= (diff == 0);
  }
  return match;
}

void Tunnel::AddRequest() {
  requests.fetch_add(1);
  if (usage) {
    usage->AddRequest();
  } else if (reg) {
    reg->state().lim->AddRequest(user_id);
  }
}

boost::asio::awaitable<bool> Tunnel::QuotaExceeded(Context ctx, Limiter& lim) {
  if (usage && reg && reg->state().lim.get() == &lim) {
    auto u = usage;
    co_return co_await u->QuotaExceeded(std::move(ctx));
  }
  co_return co_await lim.QuotaExceeded(std::move(ctx), user_id);
}

bool Tunnel::QuotaExceededNow(const Limiter& lim, bool* over) const {
  return usage && reg && reg->state().lim.get() == &lim && usage->QuotaExceededNow(over);
}

void Tunnel::AddBytes(int64_t in, int64_t out) {
  if (in) bytes_in.fetch_add(in);
  if (out) bytes_out.fetch_add(out);
}

types::TunnelInfo Tunnel::Info() const {
  types::TunnelInfo i;
  i.BytesIn = bytes_in.load();
  i.BytesOut = bytes_out.load();
  i.Requests = requests.load();
  i.ActiveConns = active_conns.load();
  i.ID = id;
  i.SessionID = SessionID();
  i.UserID = user_id;
  if (sess) {
    i.UserEmail = sess->email;
    i.ClientIP = sess->clientIP;
    i.ClientVersion = sess->clientVersion;
  }
  i.Name = name;
  i.Proto = proto;
  {
    std::lock_guard lk(mu);
    i.PublicURL = publicURLLocked();
    i.Hostname = hostname;
    i.Port = port;
  }
  i.LocalAddr = local_addr;
  i.StartedAt = started_at;
  return i;
}

std::vector<log::Attr> Tunnel::logAttrs() const {
  std::vector<log::Attr> a;
  a.emplace_back("tunnel", id);
  a.emplace_back("user", user_id);
  a.emplace_back("session", SessionID());
  a.emplace_back("proto", proto);
  if (proto == "tcp") {
    a.emplace_back("port", Port());
  } else {
    a.emplace_back("host", Hostname());
  }
  return a;
}

bool Tunnel::track(ConnLink* l) {
  std::lock_guard lk(mu);
  if (closed) return false;
  l->prev = nullptr;
  l->next = conns;
  if (conns) conns->prev = l;
  conns = l;
  l->linked = true;
  return true;
}

void Tunnel::untrack(ConnLink* l) {
  std::lock_guard lk(mu);
  if (!l->linked) return;
  if (l->prev) {
    l->prev->next = l->next;
  } else {
    conns = l->next;
  }
  if (l->next) l->next->prev = l->prev;
  l->prev = l->next = nullptr;
  l->linked = false;
}

bool Tunnel::isClosed() const {
  std::lock_guard lk(mu);
  return closed;
}

Context Tunnel::Ctx() {
  {
    std::lock_guard lk(mu);
    ctx_taken = true;
    if (own_ctx) return own_ctx->ctx;
  }
  // Made outside mu: a context takes its parent's lock.
  auto made = std::make_unique<OwnCtx>();
  std::tie(made->ctx, made->cancel) = WithCancel(sess ? sess->ctx : Context::Background());
  Context c = made->ctx;
  CancelFunc end;
  {
    std::lock_guard lk(mu);
    if (own_ctx) {
      c = own_ctx->ctx;  // another caller's came first; ours goes unused
    } else {
      if (closed) end = made->cancel;
      own_ctx = std::move(made);
    }
  }
  end();
  return c;
}

void Tunnel::releaseIdleCtx() {
  std::unique_ptr<OwnCtx> dropped;
  {
    std::lock_guard lk(mu);
    if (ctx_taken || closed) return;
    dropped = std::move(own_ctx);
  }
  if (dropped) dropped->cancel();
}

bool Tunnel::shutdown() {
  std::vector<std::shared_ptr<ConnLink>> taken;
  platform::http::ListenerPtr listener;
  std::shared_ptr<platform::http::Transport> pool;
  CancelFunc end;
  {
    std::lock_guard lk(mu);
    if (closed) return false;
    closed = true;
    // Every link goes; a connection already being destroyed gives no hold
    // and closes itself. The others are closed below, outside mu: a close
    // reaches back into the tunnel (untrack, the slot's release).
    while (ConnLink* l = conns) {
      conns = l->next;
      l->prev = l->next = nullptr;
      l->linked = false;
      if (auto held = l->Hold()) taken.push_back(std::move(held));
    }
    listener = ln;
    pool = transport;
    if (own_ctx) end = own_ctx->cancel;
  }
  end();
  platform::http::CloseQuietly(listener);
  if (pool) pool->CloseIdleConnections();
  for (auto& c : taken) c->CloseAtEnd();
  return true;
}

Semaphore* Tunnel::connSlots() {
  if (maxConns <= 0) return nullptr;
  std::call_once(slots_once, [this] { slots = std::make_shared<Semaphore>(maxConns); });
  return slots.get();
}

asio::awaitable<Error> Tunnel::acquireSlot(const Context& caller, bool wait) {
  Context ctx = Ctx();
  if (ctx.Done()) co_return ErrSessionClosed;
  if (Semaphore* sem = connSlots()) {
    if (!sem->TryAcquire()) {
      if (!wait) co_return ErrTooManyConns;
      std::chrono::nanoseconds limit = reg ? reg->state().timing.SlotWait : std::chrono::seconds(5);
      Error err = co_await sem->Acquire(ctx, ErrSessionClosed, caller, limit, ErrTooManyConns);
      if (err) co_return err;
    }
  }
  active_conns.fetch_add(1);
  co_return Error();
}

void Tunnel::releaseSlot() {
  active_conns.fetch_sub(1);
  if (slots) slots->Release();
}

asio::awaitable<Result<std::function<void()>>> Tunnel::acquireConn(const Context& caller,
                                                                   bool wait) {
  if (Error err = co_await acquireSlot(caller, wait)) co_return err;
  auto self = shared_from_this();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> release = [self, once] {
    if (once->exchange(true)) return;
    self->releaseSlot();
  };
  co_return release;
}

namespace {

// The connection of one dial: the metered agent stream, its slot and its
// place among the tunnel's open connections. Once this side has
// half-closed, reads that stay idle for the linger end the connection.
class TrackedConn final : public platform::Stream,
                          public Tunnel::ConnLink,
                          public std::enable_shared_from_this<TrackedConn> {
 public:
  // t: the tunnel, held while the connection lives; the slot the dial took
  // (acquireSlot) is freed at the close.
  TrackedConn(platform::StreamPtr inner, TunnelPtr t, std::chrono::nanoseconds linger)
      : inner_(std::move(inner)), t_(std::move(t)), linger_(linger) {}
  // A connection dropped without Close still frees its slot.
  ~TrackedConn() override { Close(); }

  Executor get_executor() override { return inner_->get_executor(); }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    if (lingering_.load()) {
      // Idle reads of a lingering connection end it after the linger. The
      // timer is made here, for the few connections that linger: most
      // dialled ones never do, and each paid a timer's making and
      // unmaking.
      if (!timer_) timer_.emplace(inner_->get_executor());
      timer_->expires_after(linger_);
      std::weak_ptr<TrackedConn> w = weak_from_this();
      timer_->async_wait([w](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = w.lock()) self->inner_->Close();
      });
      inner_->AsyncReadSome(buf, LingerHandler{std::move(handler), weak_from_this()});
      return;
    }
    inner_->AsyncReadSome(buf, std::move(handler));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler handler) override {
    inner_->AsyncWriteSome(bufs, std::move(handler));
  }
  // A lingering connection's reads go through AsyncReadSome (the default
  // does both halves with this stream's own operations).
  void AsyncWriteThenRead(std::span<const asio::const_buffer> bufs, asio::mutable_buffer buf,
                          WriteReadHandler handler) override {
    if (lingering_.load())
      return platform::Stream::AsyncWriteThenRead(bufs, buf, std::move(handler));
    inner_->AsyncWriteThenRead(bufs, buf, std::move(handler));
  }
  bool SetIdleNotice(Executor ex, std::function<void()> notice) override {
    return inner_->SetIdleNotice(std::move(ex), std::move(notice));
  }
  bool ArmIdleNotice() override { return inner_->ArmIdleNotice(); }
  bool DisarmIdleNotice() override { return inner_->DisarmIdleNotice(); }
  void AsyncCloseWrite(DoneHandler handler) override {
    std::weak_ptr<TrackedConn> w = weak_from_this();
    inner_->AsyncCloseWrite(CloseWriteHandler{std::move(handler), w});
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    inner_->Close();
    t_->untrack(this);
    t_->releaseSlot();
  }
  std::shared_ptr<Tunnel::ConnLink> Hold() override { return weak_from_this().lock(); }
  void CloseAtEnd() override { Close(); }
  const platform::TLSInfo* TLS() const override { return inner_->TLS(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  struct LingerHandler {
    IoHandler h;
    std::weak_ptr<TrackedConn> w;
    using executor_type = asio::any_completion_executor;
    executor_type get_executor() const noexcept {
      return asio::get_associated_executor(h, executor_type());
    }
    void operator()(boost::system::error_code ec, std::size_t n) {
      if (auto self = w.lock(); self && self->timer_) self->timer_->cancel();
      std::move(h)(ec, n);
    }
  };
  struct CloseWriteHandler {
    DoneHandler h;
    std::weak_ptr<TrackedConn> w;
    using executor_type = asio::any_completion_executor;
    executor_type get_executor() const noexcept {
      return asio::get_associated_executor(h, executor_type());
    }
    void operator()(boost::system::error_code ec) {
      if (!ec) {
        if (auto self = w.lock(); self && self->linger_ > std::chrono::nanoseconds::zero()) {
          self->lingering_.store(true);
        }
      }
      std::move(h)(ec);
    }
  };

  platform::StreamPtr inner_;
  TunnelPtr t_;
  std::chrono::nanoseconds linger_;
  std::optional<asio::steady_timer> timer_;  // made at the first lingering read
  std::atomic<bool> lingering_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

bool Tunnel::tryAcquireSlot() {
  if (Ctx().Done()) return false;
  Semaphore* sem = connSlots();
  if (sem && !sem->TryAcquire()) return false;
  active_conns.fetch_add(1);
  return true;
}

asio::awaitable<Result<platform::StreamPtr>> Tunnel::dial(const Context& caller,
                                                          const std::string& remote_addr,
                                                          bool wait) {
  // A free slot is taken without the waiting coroutine (each dial's usual
  // case); acquireSlot gives the refusals and the wait.
  if (!tryAcquireSlot()) {
    if (Error err = co_await acquireSlot(caller, wait)) co_return err;
  }
  if (!sess) {
    releaseSlot();
    co_return ErrSessionClosed;
  }
  // The HTTP pool (wait) writes its request as soon as it has the
  // connection: the header goes with it.
  std::string_view head;
  if (wait) {
    std::call_once(header_once, [this] { header_head = streamHeaderHead(id, proto); });
    head = header_head;
  }
  auto opened = co_await sess->openStream(caller, id, proto, remote_addr, wait, head);
  if (!opened.ok()) {
    releaseSlot();
    co_return opened.error();
  }
  auto self = shared_from_this();
  platform::StreamPtr metered =
      reg ? reg->state().lim->WrapAgentConn(user_id, std::move(*opened), self)
          : std::move(*opened);
  std::chrono::nanoseconds linger = reg ? reg->state().linger : std::chrono::seconds(60);
  // From here the connection frees the slot at its close.
  // A block of the hand-off pool: a pool of 64 idle connections under many
  // visitors makes and drops thousands of these a second, on any loop.
  auto conn = std::allocate_shared<TrackedConn>(platform::memory::HandoffAllocator<TrackedConn>(),
                                                std::move(metered), std::move(self), linger);
  if (!track(conn.get())) {
    conn->Close();
    co_return ErrSessionClosed;
  }
  co_return platform::StreamPtr(conn);
}

asio::awaitable<Result<platform::StreamPtr>> Tunnel::OpenStream(const Context& caller,
                                                                const std::string& remote_addr) {
  Context c = caller;
  std::string addr = remote_addr;
  co_return co_await dial(c, addr, false);
}

asio::awaitable<Result<platform::StreamPtr>> Tunnel::DialTransport(const Context& caller,
                                                                   const std::string& remote_addr) {
  Context c = caller;
  std::string addr = remote_addr;
  co_return co_await dial(c, addr, true);
}

connPair::~connPair() { untrack(); }

bool connPair::trackIn(const TunnelPtr& t) {
  if (!t->track(this)) return false;
  tracker_ = t;
  return true;
}

void connPair::untrack() {
  if (!tracker_) return;
  tracker_->untrack(this);
  tracker_.reset();
}

std::shared_ptr<Tunnel::ConnLink> connPair::Hold() { return weak_from_this().lock(); }

bool connPair::setStream(platform::StreamPtr s) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  stream_ = std::move(s);
  return true;
}

platform::StreamPtr connPair::stream() const {
  std::lock_guard lk(mu_);
  return stream_;
}

void connPair::Close() {
  platform::StreamPtr st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    st = stream_;
  }
  // The public connection is closed on its own loop: a tunnel's close comes
  // from any thread, and a socket closed there while its loop closes or
  // uses it too (the pipe's own end) broke the loop's reactor.
  if (pub_) {
    platform::StreamPtr pub = pub_;
    asio::dispatch(pub->get_executor(), [pub] { pub->Close(); });
  }
  if (st) st->Close();
}

namespace {

class NotHTTP final : public platform::http::RoundTripper {
 public:
  asio::awaitable<Result<platform::http::TransportResponse>> RoundTrip(
      Context, platform::http::TransportRequest&) override {
    co_return Error::New("tunnel: not an http tunnel");
  }
};

const std::shared_ptr<NotHTTP>& refuser() {
  static const auto refuse = std::make_shared<NotHTTP>();
  return refuse;
}

}  // namespace

platform::http::RoundTripper& Tunnel::TransportRef() const {
  if (proto == "http") {
    // Made at the first request: a tunnel that serves none (most of an
    // edge's idle tunnels) holds no pool, nor the pool's context.
    std::call_once(transport_once, [this] {
      auto made = newTunnelTransport(std::const_pointer_cast<Tunnel>(shared_from_this()));
      std::lock_guard lk(mu);
      transport = std::move(made);
    });
    // Written once, above, and never reset while the tunnel lives.
    return *transport;
  }
  return *refuser();
}

std::shared_ptr<platform::http::RoundTripper> Tunnel::Transport() const {
  if (proto == "http") {
    TransportRef();
    return transport;
  }
  return refuser();
}

std::shared_ptr<platform::http::Transport> newTunnelTransport(const TunnelPtr& t) {
  platform::http::TransportOptions o;
  std::weak_ptr<Tunnel> w = t;
  o.dial = [w](Context ctx, const platform::http::DialTarget& target)
      -> asio::awaitable<Result<platform::StreamPtr>> {
    auto self = w.lock();
    if (!self) co_return ErrSessionClosed;
    // dial itself, not DialTransport: its own coroutine only copied what
    // this frame (ctx) and the pool's (target, awaited meanwhile) hold.
    co_return co_await self->dial(ctx, target.remote_addr, true);
  };
  o.max_idle_conns_per_host = 64;
  o.idle_conn_timeout = std::chrono::seconds(90);
  o.max_conns_per_host = std::max(0, t->plan->MaxConnsPerTunnel);
  o.response_header_timeout = std::chrono::nanoseconds::zero();
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.max_response_header_bytes = 1 << 20;
  o.write_buffer_size = 32 << 10;
  o.read_buffer_size = 32 << 10;
  return platform::http::Transport::New(std::move(o));
}

}  // namespace qv::tunnel
