// TCP listeners. Every acceptor operation runs on the listener's own strand
// (Accept hops there), so Close from any thread never races an accept. On a
// runtime with several loops, each accepted socket is created directly on
// the next loop in turn, where the connection then lives its whole life.
//
// A burst of connections is taken in one go: once an accept completes, the
// rest of the kernel's backlog is accepted at once (without waiting, up to a
// whole queue's worth) and handed out by the next Accept calls without a
// hop. Taken one per turn of a busy loop, 500 connections of a client's
// connect burst waited up to a second in the backlog, which showed as that
// client's worst latencies; taken 64 per turn, a burst of 10,000 TLS agents
// filled the queue while the loop ran the handshakes of the ones before
// (one turn of the listener every few hundred of them), and each
// connection beyond the full queue was dropped and waited a second or more
// for its client's retransmission, with the loops half idle.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <atomic>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include "internal/platform/http/server.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const Error ErrAcceptExhausted =
    Error::New("http: out of descriptors or kernel memory for new connections");

namespace {

// Connections taken from the backlog at once after an accept completes: as
// many as a listener's queue holds by default (net.core.somaxconn), so that
// one turn empties a full queue. Each costs an accept and a registration
// with its loop, a few microseconds: a full queue is some 20 ms of one turn,
// against the second that a dropped connection waits.
constexpr int kAcceptBatch = 4096;

// A connection its client reset before we took it: the next one is taken.
bool AbortedBeforeAccept(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error ||
         ec == boost::system::errc::interrupted;
}

class TCPListener final : public Listener, public std::enable_shared_from_this<TCPListener> {
 public:
  // acc is non-blocking and has TCP_NODELAY set, which the connections it
  // accepts inherit.
  TCPListener(asio::any_io_executor ex, tcp::acceptor acc)
      : ex_(std::move(ex)), strand_(asio::make_strand(ex_)), acc_(std::move(acc)) {
    boost::system::error_code ec;
    ep_ = acc_.local_endpoint(ec);
    // An address of one host is every accepted connection's local address;
    // behind a wildcard each connection asks its own socket, if ever.
    if (!ec && !ep_.address().is_unspecified()) local_ = FormatEndpoint(ep_);
    rt_ = Runtime::Of(ex_);
  }

  asio::awaitable<Result<StreamPtr>> Accept() override {
    if (StreamPtr s = PopReady()) co_return s;
    auto [err, s] =
        co_await asio::co_spawn(strand_, DoAccept(shared_from_this()), asio::use_awaitable);
    if (err) co_return err;
    co_return s;
  }

  // Stops the socket listening at once, from any thread: shutdown(2) on a
  // listening socket ends its listening state and wakes the pending wait,
  // and it touches no state of the acceptor, which only its strand may use
  // (the descriptor number stays valid until the strand's close below). Its
  // error is the close's error. The descriptor itself is then released on
  // the strand; close(2) of a valid socket descriptor does not fail.
  Error Close() override {
    if (closed_.exchange(true)) {
      return Errorf("http: close listener {}: listener already closed", Addr());
    }
    Error err;
    if (::shutdown(acc_.native_handle(), SHUT_RDWR) != 0) {
      err = Errorf("http: close listener {}: {}", Addr(), std::strerror(errno));
    }
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      boost::system::error_code ec;
      self->acc_.close(ec);
      std::deque<StreamPtr> left;
      {
        std::lock_guard lk(self->ready_mu_);
        left.swap(self->ready_);
      }
      for (auto& s : left) s->Close();
    });
    return err;
  }

  std::string Addr() const override { return FormatEndpoint(ep_); }
  int Port() const override { return ep_.port(); }

 private:
  // A connection taken by an earlier batch, if any (and not closed).
  StreamPtr PopReady() {
    std::lock_guard lk(ready_mu_);
    if (ready_.empty() || closed_) return nullptr;
    StreamPtr s = std::move(ready_.front());
    ready_.pop_front();
    return s;
  }

  // The loop the next connection goes to. One chosen for an accept that
  // found the backlog empty is kept for the next, so the spread stays even.
  asio::any_io_executor Target() {
    if (!target_) target_ = rt_ ? rt_->NextLoop() : ex_;
    return target_;
  }

  // Runs on strand_: takes one connection from the backlog without waiting.
  // accept4 returns the peer's address and a non-blocking descriptor in one
  // call, so the stream over it costs no further system call than its
  // registration with its loop. ec is would_block when the backlog is empty.
  StreamPtr TryAccept(boost::system::error_code& ec) {
    tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acc_.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      ec = e == EWOULDBLOCK ? asio::error::would_block
                            : boost::system::error_code(e, asio::error::get_system_category());
      drained_ = e == EWOULDBLOCK;
      return nullptr;
    }
    drained_ = false;
    peer.resize(len);
    auto s = AdoptAcceptedTCPSocket(Target(), fd, peer, local_);
    if (!s.ok()) {
      // The loop could not register it (out of kernel memory): the
      // connection is dropped, as if its client had reset it.
      ec = asio::error::connection_aborted;
      return nullptr;
    }
    target_ = nullptr;
    ec = {};
    return *s;
  }

  // Runs on strand_, after an accept: takes what else waits in the backlog.
  void TakeBacklog() {
    for (int i = 0; i < kAcceptBatch && !closed_; ++i) {
      boost::system::error_code ec;
      StreamPtr s = TryAccept(ec);
      if (AbortedBeforeAccept(ec)) continue;
      // An empty backlog ends the batch; so does a failure, which the next
      // accept meets and reports.
      if (!s) return;
      std::lock_guard lk(ready_mu_);
      ready_.push_back(std::move(s));
    }
  }

  // Runs on strand_.
  static asio::awaitable<std::pair<Error, StreamPtr>> DoAccept(std::shared_ptr<TCPListener> self) {
    auto closed = [] {
      return std::pair<Error, StreamPtr>{Error::New("http: listener closed"), nullptr};
    };
    for (;;) {
      if (self->closed_) co_return closed();
      // Another Accept's batch may have filled the queue meanwhile.
      if (StreamPtr s = self->PopReady()) co_return std::pair<Error, StreamPtr>{Error(), s};
      boost::system::error_code ec = asio::error::would_block;
      // A backlog found empty by the last attempt is not tried again before
      // the listener is readable.
      if (!self->drained_) {
        if (StreamPtr s = self->TryAccept(ec)) {
          self->TakeBacklog();
          co_return std::pair<Error, StreamPtr>{Error(), std::move(s)};
        }
      }
      if (AbortedBeforeAccept(ec)) continue;
      if (ec == asio::error::would_block) {
        auto [wec] = co_await self->acc_.async_wait(tcp::acceptor::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
        self->drained_ = false;
        if (self->closed_) co_return closed();
        if (!wec) continue;
        ec = wec;
      }
      // Exhausted descriptors or kernel memory wrap ErrAcceptExhausted, so
      // that the server backs off and keeps the listener. (A sentinel, not a
      // typed payload: nothing new is allocated while descriptors are out,
      // when even a sanitizer's own checks cannot open a file.)
      namespace errc = boost::system::errc;
      bool exhausted = ec == errc::too_many_files_open ||
                       ec == errc::too_many_files_open_in_system ||
                       ec == errc::no_buffer_space || ec == errc::not_enough_memory;
      std::string text = fmt::format("http: accept: {}", ec.message());
      co_return std::pair<Error, StreamPtr>{
          exhausted ? Error::WithCauses(std::move(text), {ErrAcceptExhausted})
                    : Error::New(std::move(text)),
          nullptr};
    }
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acc_;
  tcp::endpoint ep_;
  std::string local_;      // every connection's local address, when the listener names one host
  Runtime* rt_ = nullptr;  // the runtime whose loops take the connections, if any
  std::atomic<bool> closed_{false};  // set once, by Close
  bool drained_ = false;             // on strand_: the last accept found the backlog empty
  asio::any_io_executor target_;     // on strand_: see Target
  std::mutex ready_mu_;
  std::deque<StreamPtr> ready_;      // accepted by a batch, not yet handed out
};

}  // namespace

std::string RaiseOpenFileLimit() {
  static std::once_flag once;
  static std::string line;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
      line = fmt::format("http: open-file limit unknown: {}", std::strerror(errno));
      return;
    }
    rlim_t before = lim.rlim_cur;
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        line = fmt::format("http: open-file limit {} (raising it to {} failed: {})", before,
                           lim.rlim_max, std::strerror(errno));
        return;
      }
    }
    if (lim.rlim_cur == before) {
      line = fmt::format("http: open-file limit {}", lim.rlim_cur);
    } else {
      line = fmt::format("http: open-file limit {} (raised from {})", lim.rlim_cur, before);
    }
  });
  static std::atomic<bool> told{false};
  return told.exchange(true) ? std::string() : line;
}

Result<ListenerPtr> Listen(asio::any_io_executor ex, std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with("[")) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errorf("http: listen {}: missing port in address", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return Errorf("http: listen {}: missing port in address", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (perr != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return Errorf("http: listen {}: invalid port", addr);
  }
  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  if (host.empty()) {
    eps.emplace_back(asio::ip::address_v6::any(), static_cast<uint16_t>(p));
    eps.emplace_back(asio::ip::address_v4::any(), static_cast<uint16_t>(p));
  } else if (host == "localhost") {
    eps.emplace_back(asio::ip::address_v4::loopback(), static_cast<uint16_t>(p));
  } else {
    auto a = asio::ip::make_address(std::string(host), ec);
    if (ec) return Errorf("http: listen {}: host must be an IP address", addr);
    eps.emplace_back(a, static_cast<uint16_t>(p));
  }
  std::string last;
  for (const auto& ep : eps) {
    tcp::acceptor acc(ex);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    // Accepted connections inherit TCP_NODELAY from the listener, and the
    // accepts themselves must find an empty backlog rather than wait.
    acc.set_option(tcp::no_delay(true), ec);
    if (!ec) acc.non_blocking(true, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    return ListenerPtr(std::make_shared<TCPListener>(ex, std::move(acc)));
  }
  return Errorf("http: listen {}: {}", addr, last);
}

}  // namespace qv::platform::http
