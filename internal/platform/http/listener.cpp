// TCP listeners, in two modes.
//
// Accepting on every loop (AcceptOn, what the HTTP server uses on a
// runtime): each loop of the runtime holds its own descriptor of the one
// listening socket (a dup, registered with that loop's reactor) and accepts
// on it for itself, and the connection it takes lives on that loop. Every
// new connection makes the socket readable for every loop, so whichever
// loop is free takes it, while a loop busy with a TLS handshake leaves it to
// the others. (Handed out in turn by one acceptor instead, a new connection
// waited up to about 700 us behind a handshake on a busy loop while another
// loop idled. SO_REUSEPORT sockets would not help: the kernel hashes each
// connection to a socket whatever its loop is doing.)
//
// A loop takes a burst in one go, but only its share: once an accept
// completes, the loop takes up to the backlog's length divided by the loop
// count more (at most kAcceptBatch in all) without waiting, and waits for
// readiness again after that, so the loop's own work runs before its next
// turn and the rest of the burst goes to the other loops. Taken one per
// turn of a busy loop, 500 connections of a client's connect burst waited
// up to a second in the backlog, which showed as that client's worst
// latencies; taken whole by one loop, they would all wait on that loop.
//
// Accept (for every other user): every acceptor operation runs on the
// listener's own strand (Accept hops there), so Close from any thread never
// races an accept. Each accepted socket is created directly on the next
// loop in turn, and the rest of the backlog is taken at once after an
// accept completes (up to kAcceptBatch) and handed out by the next Accept
// calls without a hop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/platform/http/server.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const Error ErrAcceptExhausted =
    Error::New("http: out of descriptors or kernel memory for new connections");

namespace {

// Connections taken from the backlog at once after an accept completes.
constexpr int kAcceptBatch = 64;

// A connection its client reset before we took it: the next one is taken.
bool AbortedBeforeAccept(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error ||
         ec == boost::system::errc::interrupted;
}

Error ListenerClosed() { return Error::New("http: listener closed"); }

// What an accept that failed with ec returns. Exhausted descriptors or
// kernel memory wrap ErrAcceptExhausted, so that the server backs off and
// keeps the listener. (A sentinel, not a typed payload: nothing new is
// allocated while descriptors are out, when even a sanitizer's own checks
// cannot open a file.)
Error AcceptFailure(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  bool exhausted = ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
                   ec == errc::no_buffer_space || ec == errc::not_enough_memory;
  std::string text = fmt::format("http: accept: {}", ec.message());
  return exhausted ? Error::WithCauses(std::move(text), {ErrAcceptExhausted})
                   : Error::New(std::move(text));
}

// accept4 on a non-blocking listening descriptor: the peer's address and a
// non-blocking descriptor in one call, so the stream over it costs no
// further system call than its registration with its loop. Returns the
// descriptor, or -1 with ec set (would_block when the backlog is empty).
int Accept4(int listen_fd, tcp::endpoint& peer, boost::system::error_code& ec) {
  socklen_t len = static_cast<socklen_t>(peer.capacity());
  int fd = ::accept4(listen_fd, peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ec = e == EWOULDBLOCK ? asio::error::would_block
                          : boost::system::error_code(e, asio::error::get_system_category());
    return -1;
  }
  peer.resize(len);
  ec = {};
  return fd;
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
    listen_fd_ = acc_.native_handle();
    rt_ = Runtime::Of(ex_);
    if (rt_) {
      lanes_ = std::vector<Lane>(static_cast<std::size_t>(rt_->LoopCount()));
      for (int i = 0; i < rt_->LoopCount(); ++i) lanes_[i].ex = rt_->LoopExecutor(i);
    }
  }

  int AcceptLoops() const override { return static_cast<int>(lanes_.size()); }
  asio::any_io_executor AcceptLoopExecutor(int i) const override { return lanes_.at(i).ex; }

  // Runs on loop i, one call at a time.
  asio::awaitable<Result<StreamPtr>> AcceptOn(int i) override {
    auto self = shared_from_this();
    Lane* l = &lanes_.at(i);
    for (;;) {
      if (closed_) co_return ListenerClosed();
      if (!l->acc) {
        if (Error e = OpenLane(*l)) co_return e;
      }
      boost::system::error_code ec = asio::error::would_block;
      if (!l->held.empty()) {
        StreamPtr s = std::move(l->held.front());
        l->held.pop_front();
        co_return s;
      }
      if (l->ready) {
        if (StreamPtr s = AcceptOneOn(*l, ec)) {
          TakeShare(*l);
          co_return s;
        }
        if (AbortedBeforeAccept(ec)) continue;
        if (ec != asio::error::would_block) co_return AcceptFailure(ec);
      }
      // The wait re-arms the descriptor with its reactor, which reports a
      // backlog that is not empty at the loop's next poll, after the work
      // the loop has queued.
      auto [wec] = co_await l->acc->async_wait(tcp::acceptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return ListenerClosed();
      if (wec) co_return AcceptFailure(wec);
      l->ready = true;
    }
  }

  asio::awaitable<Result<StreamPtr>> Accept() override {
    if (StreamPtr s = PopReady()) co_return s;
    auto [err, s] =
        co_await asio::co_spawn(strand_, DoAccept(shared_from_this()), asio::use_awaitable);
    if (err) co_return err;
    co_return s;
  }

  void Close() override {
    auto self = shared_from_this();
    {
      // No loop dups the listening descriptor once this is set, so the
      // descriptor closed below is never dup'ed after (its number may be
      // reused at once).
      std::lock_guard lk(lane_mu_);
      closed_ = true;
    }
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      asio::post(lanes_[i].ex, [self, i] {
        Lane& l = self->lanes_[i];
        boost::system::error_code ec;
        if (l.acc) l.acc->close(ec);
        std::deque<StreamPtr> left;
        left.swap(l.held);
        for (auto& s : left) s->Close();
      });
    }
    asio::post(strand_, [self] {
      self->closed_ = true;
      boost::system::error_code ec;
      self->acc_.close(ec);
      std::deque<StreamPtr> left;
      {
        std::lock_guard lk(self->ready_mu_);
        left.swap(self->ready_);
      }
      for (auto& s : left) s->Close();
    });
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

  // One loop's own accept state, touched only on that loop's thread.
  struct alignas(64) Lane {
    asio::any_io_executor ex;
    std::optional<tcp::acceptor> acc;  // over a dup of the listening socket, made by OpenLane
    bool ready = true;                 // readiness reported and the turn not ended since
    std::deque<StreamPtr> held;        // taken by this turn, not yet handed out
  };

  // Runs on the lane's loop: registers its own descriptor of the listening
  // socket with that loop's reactor.
  Error OpenLane(Lane& l) {
    int fd;
    {
      std::lock_guard lk(lane_mu_);
      if (closed_) return ListenerClosed();
      fd = ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) {
      return AcceptFailure(boost::system::error_code(errno, asio::error::get_system_category()));
    }
    boost::system::error_code ec;
    tcp::acceptor acc(l.ex);
    acc.assign(ep_.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return AcceptFailure(ec);
    }
    l.acc.emplace(std::move(acc));
    return Error();
  }

  // Runs on the lane's loop: takes one connection from the backlog without
  // waiting, for that loop. ec is would_block when the backlog is empty.
  StreamPtr AcceptOneOn(Lane& l, boost::system::error_code& ec) {
    tcp::endpoint peer;
    int fd = Accept4(l.acc->native_handle(), peer, ec);
    if (fd < 0) {
      if (ec == asio::error::would_block) l.ready = false;
      return nullptr;
    }
    auto s = AdoptAcceptedTCPSocket(l.ex, fd, peer, local_);
    if (!s.ok()) {
      // The loop could not register it (out of kernel memory): the
      // connection is dropped, as if its client had reset it.
      ec = asio::error::connection_aborted;
      return nullptr;
    }
    return *s;
  }

  // Runs on the lane's loop after the first connection of a turn: takes the
  // loop's share of the rest at once (so that the other loops see what is
  // left), and ends the turn: the next accept after them waits for
  // readiness. A failure other than an empty backlog leaves the lane ready,
  // so that the next accept meets it and reports it.
  void TakeShare(Lane& l) {
    const int share = TurnShare(l);
    bool failed = false;
    for (int i = 0; i < share && !closed_; ++i) {
      boost::system::error_code ec;
      StreamPtr s = AcceptOneOn(l, ec);
      if (AbortedBeforeAccept(ec)) continue;
      if (!s) {
        failed = ec != asio::error::would_block;
        break;
      }
      l.held.push_back(std::move(s));
    }
    if (!failed) l.ready = false;
  }

  // This loop's share of what waits in the backlog now: its length (which
  // TCP_INFO reports for a listening socket) divided by the loop count, so
  // that a connection or two that arrived together go to the loops that are
  // free rather than all to the first one awake.
  int TurnShare(Lane& l) const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(l.acc->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    auto waiting = static_cast<std::size_t>(info.tcpi_unacked);
    return static_cast<int>(std::min<std::size_t>(kAcceptBatch - 1, waiting / lanes_.size()));
  }

  // Runs on strand_: takes one connection from the backlog without waiting.
  // ec is would_block when the backlog is empty.
  StreamPtr TryAccept(boost::system::error_code& ec) {
    tcp::endpoint peer;
    int fd = Accept4(acc_.native_handle(), peer, ec);
    drained_ = ec == asio::error::would_block;
    if (fd < 0) return nullptr;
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
    auto closed = [] { return std::pair<Error, StreamPtr>{ListenerClosed(), nullptr}; };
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
      co_return std::pair<Error, StreamPtr>{AcceptFailure(ec), nullptr};
    }
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acc_;
  tcp::endpoint ep_;
  std::string local_;      // every connection's local address, when the listener names one host
  int listen_fd_ = -1;     // acc_'s descriptor, for the lanes' dups
  Runtime* rt_ = nullptr;  // the runtime whose loops take the connections, if any
  std::vector<Lane> lanes_;  // one per loop of rt_; sized once, each touched on its loop only
  std::mutex lane_mu_;       // orders OpenLane's dup before Close
  std::atomic<bool> closed_{false};  // set by Close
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
