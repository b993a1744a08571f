#include "internal/platform/stream/tcp_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "internal/platform/context/await.h"
#include "internal/platform/net/host.h"

namespace qv::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The default AsyncWriteThenRead: writes until every byte is out, then
// reads. Each step runs on the caller's executor with its cancellation
// slot, so a cancellation reaches whichever operation is under way.
struct WriteThenReadState {
  // The handler is move-constructed in place: this Asio's
  // any_completion_handler assignment wraps the handler in itself forever.
  WriteThenReadState(Stream* stream, Stream::WriteReadHandler handler)
      : s(stream), h(std::move(handler)) {}
  Stream* s;
  std::array<asio::const_buffer, Stream::kMaxWriteThenReadBuffers> bufs;
  std::size_t nbufs = 0;
  std::size_t at = 0;  // the first buffer not yet written whole
  asio::mutable_buffer rbuf;
  Stream::WriteReadHandler h;
  bool reading = false;
};

struct WriteThenReadStep {
  std::unique_ptr<WriteThenReadState> st;
  using executor_type = asio::any_completion_executor;
  executor_type get_executor() const noexcept {
    return asio::get_associated_executor(st->h, executor_type());
  }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return st->h.get_cancellation_slot();
  }
  static void Next(std::unique_ptr<WriteThenReadState> st) {
    WriteThenReadState& s = *st;
    while (s.at < s.nbufs && s.bufs[s.at].size() == 0) ++s.at;
    if (s.at < s.nbufs) {
      s.s->AsyncWriteSome(std::span<const asio::const_buffer>(s.bufs.data() + s.at, s.nbufs - s.at),
                          WriteThenReadStep{std::move(st)});
      return;
    }
    s.reading = true;
    s.s->AsyncReadSome(s.rbuf, WriteThenReadStep{std::move(st)});
  }
  void operator()(boost::system::error_code ec, std::size_t n) {
    WriteThenReadState& s = *st;
    if (s.reading) {
      auto h = std::move(s.h);
      st.reset();
      std::move(h)(boost::system::error_code(), ec, n);
      return;
    }
    if (!ec && n == 0) ec = asio::error::broken_pipe;
    if (ec) {
      auto h = std::move(s.h);
      st.reset();
      std::move(h)(ec, boost::system::error_code(), std::size_t{0});
      return;
    }
    for (std::size_t i = s.at; i < s.nbufs && n > 0; ++i) {
      std::size_t take = std::min(n, s.bufs[i].size());
      s.bufs[i] += take;
      n -= take;
    }
    Next(std::move(st));
  }
};

// Completes a wait with the peek's outcome. Its allocator and cancellation
// slot are the waiter's own, taken from the handler itself rather than
// copied beside it, so that an idle connection's wait stays small. It has no
// executor of its own: the operation then keeps only the socket's, instead
// of also the waiter's converted to the type-erased handler's (a heap
// object that every idle connection would keep); the waiter's executor is
// looked up once the wait is over.
struct PeekDone {
  Stream::DoneHandler h;
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return h.get_cancellation_slot(); }
  void operator()(boost::system::error_code ec, std::size_t) {
    auto ex = asio::get_associated_executor(h);
    asio::dispatch(ex, asio::append(std::move(h), ec));
  }
};

}  // namespace
}  // namespace qv::platform

template <class Default>
struct boost::asio::associated_allocator<qv::platform::PeekDone, Default> {
  using type = boost::asio::associated_allocator_t<qv::platform::Stream::DoneHandler, Default>;
  static type get(const qv::platform::PeekDone& d, const Default& a = Default()) noexcept {
    return boost::asio::get_associated_allocator(d.h, a);
  }
};

namespace qv::platform {
namespace {

// Asio's socket, told about a descriptor we accepted ourselves what it would
// otherwise find out (or set) with system calls of its own.
class AdoptedSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  // The descriptor is non-blocking already (accept4 made it so), so Asio
  // sets no mode before the first operation; and no other handle refers to
  // it, so closing it needs no epoll_ctl (the kernel drops a closed
  // descriptor from epoll by itself; Asio assumes an assigned descriptor may
  // have been duplicated).
  void MarkAccepted() {
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state |= ops::user_set_non_blocking | ops::internal_non_blocking;
    state &= static_cast<ops::state_type>(~ops::possible_dup);
  }
};

// Up to 16 buffers by value, as many as given: a buffer sequence that an
// asynchronous write may keep after its caller's list is gone.
struct BufferList {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  explicit BufferList(std::span<const asio::const_buffer> bufs)
      : n(std::min<std::size_t>(bufs.size(), b.size())) {
    std::copy_n(bufs.begin(), n, b.begin());
  }
  const_iterator begin() const { return b.data(); }
  const_iterator end() const { return b.data() + n; }
  std::array<asio::const_buffer, 16> b;
  std::size_t n;
};

class TCPStream final : public Stream, public std::enable_shared_from_this<TCPStream> {
 public:
  explicit TCPStream(tcp::socket s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.set_option(tcp::no_delay(true), ec);
    // Synchronous calls below must fail with would_block instead of
    // waiting; asynchronous operations behave the same either way.
    s_.non_blocking(true, ec);
    sync_writes_ = !ec;
    auto r = s_.remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(r);
    auto l = s_.local_endpoint(ec);
    if (!ec) local_ = FormatEndpoint(l);
  }
  // A descriptor accepted by accept4: see AdoptAcceptedTCPSocket.
  TCPStream(tcp::socket s, std::string remote, std::string local)
      : s_(std::move(s)), sync_writes_(true), remote_(std::move(remote)), local_(std::move(local)) {}
  Executor get_executor() override { return s_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    if (lowat_ > 1 && sync_writes_ && buf.size() > 0) return WaitThenRead(buf, std::move(handler));
    s_.async_read_some(buf, std::move(handler));
  }
  void AsyncWriteSome(std::span<const asio::const_buffer> bufs, IoHandler handler) override {
    // As many buffers as given (at most 16): the kernel copies in and checks
    // every entry of the vector, empty ones too. The list is a copy: a write
    // that waits for the reactor keeps it past this call.
    BufferList arr(bufs);
    // A write the kernel takes at once completes on this thread: the
    // completion is deferred to the caller's executor as a continuation,
    // which Asio queues on this thread, instead of being posted (which wakes
    // another I/O thread) as the reactor's own speculative write would be.
    // Only a full socket buffer goes through the reactor.
    if (sync_writes_) {
      boost::system::error_code ec;
      std::size_t n = s_.write_some(arr, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        asio::defer(s_.get_executor(), asio::append(std::move(handler), ec, n));
        return;
      }
    }
    s_.async_write_some(arr, std::move(handler));
  }
  void AsyncCloseWrite(DoneHandler handler) override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    // Completing through post with the handler itself runs it on the
    // handler's own executor (the caller's strand), not a bare I/O thread.
    asio::post(s_.get_executor(), asio::append(std::move(handler), ec));
  }
  // A one-byte peek rather than async_wait: Asio re-arms the descriptor in
  // epoll (an epoll_ctl) on every async_wait, but a read waits on the
  // registration the socket already has. The byte stays in the socket. An
  // end or an error is reported by the wait itself (eof at a clean end):
  // the peek has consumed the error, and after an end Asio would not try a
  // later read before the next readiness event, which never comes.
  void AsyncWaitReadable(DoneHandler handler) override {
    s_.async_receive(asio::buffer(&peek_, 1), tcp::socket::message_peek,
                     PeekDone{std::move(handler)});
  }
  std::size_t TryReadSome(asio::mutable_buffer buf, boost::system::error_code& ec) override {
    if (!sync_writes_) {  // a blocking socket would wait
      ec = asio::error::operation_not_supported;
      return 0;
    }
    ec = {};
    if (buf.size() == 0) return 0;
    std::size_t n = s_.read_some(buf, ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
  }
  // The socket's receive low-water mark: epoll reports it readable (and a
  // waiting read wakes) once that many bytes are queued. A read that finds
  // bytes there takes them, however few.
  void SetReadLowWater(std::size_t bytes) override {
    const int v = static_cast<int>(std::clamp<std::size_t>(bytes, 1, kMaxLowWater));
    if (v == lowat_) return;
    lowat_ = v;
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
  }
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override {
    if (local_.empty()) {
      // Asked for the first time (wildcard listeners): the connection's
      // loop is the only caller, so the cache needs no lock.
      boost::system::error_code ec;
      auto l = s_.local_endpoint(ec);
      if (!ec) local_ = FormatEndpoint(l);
    }
    return local_;
  }

  tcp::socket& socket() { return s_; }

  // A read under a raised mark: the wait for the mark comes first, then
  // the read. Asio's read would first try a read of its own whenever the
  // socket was reported readable since its last drained read, and take the
  // first piece of what is on its way (a peer's 4 KiB WebSocket frame) in
  // spite of the mark; its caller then waited again for the rest, a read,
  // a wake-up and a change of the mark more for every piece. The wait costs
  // a re-arm of the socket's registration instead.
  void WaitThenRead(asio::mutable_buffer buf, IoHandler handler) {
    auto ex = asio::get_associated_executor(handler, s_.get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    s_.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(ex, [self = shared_from_this(), buf, h = std::move(handler)](
                                              boost::system::error_code ec) mutable {
              if (ec) return std::move(h)(ec, std::size_t{0});
              std::size_t n = self->s_.read_some(buf, ec);
              // Readable, yet nothing there (the mark went down meanwhile
              // and the bytes were taken): an ordinary read then.
              if (ec == asio::error::would_block || ec == asio::error::try_again) {
                return self->s_.async_read_some(buf, std::move(h));
              }
              std::move(h)(ec, n);
            })));
  }
  bool non_blocking() const { return sync_writes_; }

  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
    if (!sync_writes_) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    std::size_t n = s_.write_some(bufs.first(std::min<std::size_t>(bufs.size(), 16)), ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
  }

 private:
  tcp::socket s_;
  static constexpr std::size_t kMaxLowWater = 1 << 20;
  bool sync_writes_ = false;  // the socket is in non-blocking mode
  char peek_ = 0;             // where AsyncWaitReadable's peek lands
  int lowat_ = 1;             // SO_RCVLOWAT as last set
  std::string remote_;
  mutable std::string local_;
};

}  // namespace

Result<StreamPtr> MoveTCPSocket(tcp::socket socket, asio::any_io_executor target) {
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  if (ec) return Errorf("stream: move socket: {}", ec.message());
  auto fd = socket.release(ec);
  if (ec) return Errorf("stream: move socket: {}", ec.message());
  tcp::socket moved(target);
  moved.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("stream: move socket: {}", ec.message());
  }
  return NewTCPStream(std::move(moved));
}

Result<StreamPtr> MoveTCPStream(const StreamPtr& stream, asio::any_io_executor target) {
  auto* tcp_stream = dynamic_cast<TCPStream*>(stream.get());
  if (!tcp_stream) return Error::New("stream: only a TCP stream can move to another loop");
  return MoveTCPSocket(std::move(tcp_stream->socket()), std::move(target));
}

std::size_t TryWriteSome(Stream& stream, std::span<const asio::const_buffer> bufs,
                         boost::system::error_code& ec) {
  auto* tcp_stream = dynamic_cast<TCPStream*>(&stream);
  if (!tcp_stream) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  return tcp_stream->TryWrite(bufs, ec);
}

bool IsTCPStream(const Stream& stream) { return dynamic_cast<const TCPStream*>(&stream) != nullptr; }

tcp::socket* TCPSocketOf(Stream& stream) {
  auto* tcp_stream = dynamic_cast<TCPStream*>(&stream);
  return tcp_stream && tcp_stream->non_blocking() ? &tcp_stream->socket() : nullptr;
}

void Stream::AsyncWaitReadable(DoneHandler handler) {
  asio::post(get_executor(), asio::append(std::move(handler), boost::system::error_code()));
}

std::size_t Stream::TryReadSome(asio::mutable_buffer, boost::system::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

void Stream::SetReadLowWater(std::size_t) {}

void Stream::AsyncWriteThenRead(std::span<const asio::const_buffer> bufs, asio::mutable_buffer buf,
                                WriteReadHandler handler) {
  if (CountNonEmpty(bufs) > kMaxWriteThenReadBuffers) {
    asio::post(get_executor(),
               asio::append(std::move(handler),
                            boost::system::error_code(asio::error::invalid_argument),
                            boost::system::error_code(), std::size_t{0}));
    return;
  }
  auto st = std::make_unique<WriteThenReadState>(this, std::move(handler));
  for (const auto& b : bufs) {
    if (b.size() != 0) st->bufs[st->nbufs++] = b;
  }
  st->rbuf = buf;
  WriteThenReadStep::Next(std::move(st));
}

bool Stream::SetIdleNotice(Executor, std::function<void()>) { return false; }
bool Stream::ArmIdleNotice() { return false; }
bool Stream::DisarmIdleNotice() { return false; }

bool Stream::ObserveBytes(std::shared_ptr<ByteObserver>) { return false; }

void AsyncWaitReadable(Stream& stream, Stream::DoneHandler handler) {
  stream.AsyncWaitReadable(std::move(handler));
}

std::optional<tcp::endpoint> LiteralEndpoint(std::string_view host, std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(n));
}

namespace {

// A look-up whose wait ends with its context. The resolver's operation does
// not take cancellation (getaddrinfo runs to its end on the resolver's
// thread), and a race of it against the context would still wait for it; so
// the look-up completes into this state, shared with a timer the caller waits
// on, and one given up finishes later by itself, its answer dropped. Resolver,
// timer and the completion all live on the caller's executor.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex)
      : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
  tcp::resolver resolver;
  asio::steady_timer done;
  bool finished = false;
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
};

// The endpoints of a name, or why there are none: the resolver's message,
// or ctx's own error when the context ended the wait.
asio::awaitable<Result<tcp::resolver::results_type>> Resolve(const Context& ctx,
                                                             std::string_view host,
                                                             std::string_view port) {
  if (Error e = ctx.Err()) co_return e;  // no look-up for a dial already over
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->resolver.async_resolve(
      host, port, [lookup](boost::system::error_code ec, tcp::resolver::results_type found) {
        lookup->ec = ec;
        lookup->endpoints = std::move(found);
        lookup->finished = true;
        // Also wakes a wait that has not begun yet.
        lookup->done.expires_at(asio::steady_timer::time_point::min());
      });
  auto w = co_await Await(ctx, lookup->done.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (!lookup->finished) {
    lookup->resolver.cancel();  // skips the look-up if it has not started
    // Either the context ended the wait, or the caller's own cancellation
    // reached it.
    if (!w.ok()) co_return w.error();
    co_return Error::New(boost::system::error_code(asio::error::operation_aborted).message());
  }
  if (lookup->ec) co_return Error::New(lookup->ec.message());
  co_return std::move(lookup->endpoints);
}

}  // namespace

asio::awaitable<ConnectTCPResult> ConnectTCP(const Context& ctx, tcp::socket& sock,
                                             std::string_view host, std::string_view port) {
  tcp::resolver::results_type endpoints;
  // The resolver hands even a literal to its own thread and back: an address
  // given as such is connected to at once.
  if (std::optional<tcp::endpoint> literal = LiteralEndpoint(host, port)) {
    endpoints = tcp::resolver::results_type::create(*literal, std::string(host), std::string(port));
  } else {
    auto found = co_await Resolve(ctx, host, port);
    if (!found.ok()) co_return ConnectTCPResult{found.error(), true};
    endpoints = std::move(*found);
  }
  auto r = co_await Await(
      ctx, asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable)));
  if (!r.ok()) co_return ConnectTCPResult{r.error(), false};
  if (boost::system::error_code ec = std::get<0>(r.value())) {
    co_return ConnectTCPResult{Error::New(ec.message()), false};
  }
  co_return ConnectTCPResult{};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; they are IPv4
  // peers to everyone who reads the address (dashboard, logs, limits).
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return net::JoinHostPort(a.to_string(), ep.port());
}

StreamPtr NewTCPStream(tcp::socket socket) {
  return std::make_shared<TCPStream>(std::move(socket));
}

Result<StreamPtr> AdoptAcceptedTCPSocket(asio::any_io_executor ex, int fd,
                                         const tcp::endpoint& peer, std::string local) {
  AdoptedSocket sock(ex);
  boost::system::error_code ec;
  sock.assign(peer.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("stream: adopt accepted socket: {}", ec.message());
  }
  sock.MarkAccepted();
  return StreamPtr(std::make_shared<TCPStream>(std::move(sock), FormatEndpoint(peer),
                                               std::move(local)));
}

std::pair<StreamPtr, StreamPtr> TCPStreamPair(asio::any_io_executor ex) {
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex), b(ex);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {NewTCPStream(std::move(a)), NewTCPStream(std::move(b))};
}

}  // namespace qv::platform
