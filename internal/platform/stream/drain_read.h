// A socket read that tells the socket's reactor when it has drained the
// socket, so that the socket's next read waits for input instead of first
// trying a read that finds nothing.
//
// Asio's reactor tries every read at once when it starts, unless the last
// read found the socket exhausted, which its own reads report only at the
// end of the stream. A client that sends a request and waits for the answer
// (every browser, every benchmark) therefore costs a server a failed read
// per request: the read that follows each answer. A TCP read that returns
// less than it was asked for has emptied the receive queue, so this read
// reports exactly that; bytes that come later raise an edge event, which
// starts the waiting read (or, with no read waiting, lets the next one try
// at once again). The report and the read are made under the descriptor's
// lock, as the reactor's own are, so no event is lost between them.
//
// What the report cannot know: a peer's end of stream that came together
// with the bytes this read took raises no later event, so a read that then
// waits sees it only when something else looks. A caller that may meet one
// reads with AsyncReadSomeTryingFirst (below), or peeks at once itself, where
// a read of a socket it may have drained could otherwise wait for good.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace qv::platform {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
inline constexpr bool kDrainAwareReads = true;
#else
inline constexpr bool kDrainAwareReads = false;
#endif

namespace drain_read {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using Reactor = ad::reactor;

// The socket's reactor state, which basic_socket keeps protected.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& Impl(asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

// Per-operation cancellation, as the socket service's own reads have it.
class Cancel {
 public:
  Cancel(Reactor* r, Reactor::per_descriptor_data* d, int fd) : r_(r), d_(d), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      r_->cancel_ops_by_key(fd_, *d_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* r_;
  Reactor::per_descriptor_data* d_;
  int fd_;
};

class OpBase : public ad::reactor_op {
 public:
  OpBase(int fd, asio::mutable_buffer buf, func_type complete)
      : reactor_op(boost::system::error_code(), &OpBase::Perform, complete), fd_(fd), buf_(buf) {}

  // Runs under the descriptor's lock (at the start and on each event).
  static status Perform(reactor_op* base) {
    auto* o = static_cast<OpBase*>(base);
    if (!ad::socket_ops::non_blocking_recv1(o->fd_, o->buf_.data(), o->buf_.size(), 0, true,
                                            o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // The end of the stream, or a short read: the queue is empty.
    if (o->ec_ || o->bytes_transferred_ < o->buf_.size()) return done_and_exhausted;
    return done;
  }

 private:
  int fd_;
  asio::mutable_buffer buf_;
};

template <class Handler, class IoExecutor>
class Op : public OpBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(int fd, asio::mutable_buffer buf, Handler& h, const IoExecutor& io_ex)
      : OpBase(fd, buf, &Op::DoComplete), handler_(std::move(h)), work_(handler_, io_ex) {}

  static void DoComplete(void* owner, ad::operation* base, const boost::system::error_code&,
                         std::size_t) {
    Op* o = static_cast<Op*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler leaves the operation's memory before that is freed.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                         o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct Initiate {
  asio::ip::tcp::socket* s;
  template <class Handler>
  void operator()(Handler&& handler, asio::mutable_buffer buf) const {
    using H = std::decay_t<Handler>;
    using Ex = asio::ip::tcp::socket::executor_type;
    H h(std::forward<Handler>(handler));
    auto& impl = SocketAccess::Impl(*s);
    auto ex = s->get_executor();
    auto& reactor = asio::use_service<Reactor>(asio::query(ex, asio::execution::context));
    const bool cont = boost_asio_handler_cont_helpers::is_continuation(h);
    auto slot = asio::get_associated_cancellation_slot(h);
    using op = Op<H, Ex>;
    typename op::ptr p = {std::addressof(h), op::ptr::allocate(h), 0};
    p.p = new (p.v) op(impl.socket_, buf, h, ex);
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<Cancel>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    // The descriptor is non-blocking (the connection set it so); one that
    // is not falls back to the reactor's completion with an error, as
    // Asio's own reads do when the mode cannot be set.
    if ((impl.state_ & ad::socket_ops::non_blocking) ||
        ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, cont, true);
    } else {
      reactor.post_immediate_completion(p.p, cont);
    }
    p.v = p.p = 0;
  }
};

}  // namespace drain_read

// async_read_some of a plain TCP socket, with the drained socket reported
// to its reactor (above). An empty buffer takes the socket's own read.
template <class Token>
auto AsyncReadSomeDrained(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf,
                          Token&& tok) {
  if constexpr (kDrainAwareReads) {
    if (buf.size() > 0) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          drain_read::Initiate{&s}, tok, buf);
    }
  }
  return s.async_read_some(buf, std::forward<Token>(tok));
}

// async_read_some of a plain non-blocking TCP socket that first reads at
// once itself, whatever the reactor was told: the read after one that may
// have drained the socket together with the peer's end of stream (above),
// where waiting for an event could wait for good. Only what would block
// waits (no bytes, no end: a later arrival raises an event).
template <class Token>
auto AsyncReadSomeTryingFirst(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf,
                              Token&& tok) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&s](auto handler, boost::asio::mutable_buffer b) {
        boost::system::error_code ec;
        std::size_t n = s.read_some(b, ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
          return s.async_read_some(b, std::move(handler));
        }
        auto ex = boost::asio::get_associated_executor(handler, s.get_executor());
        boost::asio::post(ex, boost::asio::append(std::move(handler), ec, n));
      },
      tok, buf);
}

}  // namespace qv::platform
