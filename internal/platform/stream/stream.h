// One type-erased async byte stream for TCP sockets, TLS streams, WebSocket
// byte streams and multiplexed streams alike. HTTP parsing, the WebSocket
// layer, proxy copy loops and the multiplexer are written once against it.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/platform/errors/errors.h"

namespace qv::platform {

// What a TLS connection negotiated, for handlers that need it.
struct TLSInfo {
  std::string server_name;  // SNI, empty when none was sent
  std::string alpn;         // negotiated protocol, empty when none
  std::string version;      // "TLSv1.3", ...
  // RFC 5705 keying-material exporter of this session (nullopt context means
  // "no context", which differs from an empty one).
  std::function<Result<std::string>(std::string_view label, std::optional<std::string_view> context,
                                    std::size_t length)>
      export_keying_material;
};

// Told of the bytes that a stream's reads and writes moved, by the stream
// itself as each one completes (on the stream's own executor, before the
// caller's handler runs), so that a layer that only counts bytes passes
// every handler through as it is instead of wrapping each one in another.
class ByteObserver {
 public:
  virtual ~ByteObserver() = default;
  // n > 0 bytes read (wrote false) or written (wrote true).
  virtual void Moved(std::size_t n, bool wrote) = 0;
};

class Stream {
 public:
  using Executor = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // A write followed by a read (AsyncWriteThenRead): the write's error, or
  // none and then the read's result.
  using WriteReadHandler = boost::asio::any_completion_handler<void(
      boost::system::error_code write_ec, boost::system::error_code read_ec, std::size_t n)>;

  virtual ~Stream() = default;
  virtual Executor get_executor() = 0;

  // Reads at least one byte into buf, or fails (boost::asio::error::eof at a
  // clean end of the peer's direction).
  virtual void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) = 0;
  // Writes at least one byte of the buffers. The span itself is consumed
  // before the call returns; the bytes must stay valid until completion.
  virtual void AsyncWriteSome(std::span<const boost::asio::const_buffer> bufs,
                              IoHandler handler) = 0;
  // Writes all of the buffers, then reads at least one byte into buf, and
  // completes once, with the read's result; when the write fails, with its
  // error (write_ec) and no read. For a caller that sends a whole request
  // and waits for its answer: a stream whose operations are handed to
  // another thread (a multiplexed stream) does both in one hand-over and
  // one completion, instead of two of each. The span is consumed before
  // the call returns; the bytes and buf must stay valid until completion.
  // The handler's cancellation slot cancels whichever half is under way.
  // At most kMaxWriteThenReadBuffers non-empty buffers: with more, it fails
  // at once with invalid_argument as its write error and writes nothing (a
  // write that must send all cannot leave some out). The default writes
  // with AsyncWriteSome until all is written, then reads with AsyncReadSome.
  static constexpr std::size_t kMaxWriteThenReadBuffers = 16;
  virtual void AsyncWriteThenRead(std::span<const boost::asio::const_buffer> bufs,
                                  boost::asio::mutable_buffer buf, WriteReadHandler handler);
  // Half-close: this side sends no more; the peer reads end of stream.
  virtual void AsyncCloseWrite(DoneHandler handler) = 0;
  // Completes once a read would find input (or an end or an error), without
  // taking a buffer, so that an idle connection can hold none; honours the
  // handler's cancellation slot. The default completes at once (the caller
  // then reads as usual).
  virtual void AsyncWaitReadable(DoneHandler handler);
  // Reads what is there at once, on the stream's own executor, without
  // waiting: the bytes read, or 0 with boost::asio::error::would_block when
  // a read would wait (or with the error or end a read would report). A busy
  // reader drains its input this way without a trip through the loop per
  // read, and takes a large buffer only while bytes are there. The default
  // fails with operation_not_supported (the caller then reads as usual).
  virtual std::size_t TryReadSome(boost::asio::mutable_buffer buf, boost::system::error_code& ec);
  // Asks that a wait for input (a read that finds nothing there, or
  // AsyncWaitReadable) end only once at least bytes of input have arrived,
  // or the end or an error: a reader that knows that many bytes are on their
  // way (the rest of a frame whose header gave its length) is woken once for
  // them, not once for every piece its peer writes. A read that finds input
  // still takes what is there. 1 wakes at the first byte again. Only ask
  // for bytes the peer is bound to send: a wait for more may never end. The
  // bytes count at the lowest layer (a TLS record or a WebSocket frame
  // header only adds to them), so a layer above passes the figure down
  // unchanged. The default does nothing (every wait ends at the first byte).
  virtual void SetReadLowWater(std::size_t bytes);
  // Installs the observer of this stream's bytes: every read and write that
  // completes with bytes from then on tells it how many. Called once,
  // before the first read or write. False when the stream cannot report
  // its bytes (the default): the caller then counts them itself.
  virtual bool ObserveBytes(std::shared_ptr<ByteObserver> observer);
  // A standing watch for a stream that sits between uses with no read
  // pending (a pooled connection): while armed, the first input, end or
  // reset that arrives with no read pending posts notice to ex, so that an
  // idle stream needs no read of its own to learn that its peer went away
  // or spoke out of turn. Set once, before the first read or write; false
  // when the stream keeps no such watch (the default): the caller then
  // keeps a read pending instead. Arm and disarm run on any thread, cost
  // no hand-over and never call notice themselves.
  virtual bool SetIdleNotice(Executor ex, std::function<void()> notice);
  // Arms the watch: false when input, an end or a reset is already there
  // unread (the stream is not idle then, and no notice comes for it).
  virtual bool ArmIdleNotice();
  // Disarms it: false when something arrived while it was armed (its
  // notice has been or will be posted).
  virtual bool DisarmIdleNotice();
  // Tears the stream down at once; pending operations complete with an error.
  virtual void Close() = 0;

  virtual const TLSInfo* TLS() const { return nullptr; }
  virtual std::string RemoteAddress() const { return {}; }  // "ip:port" when known
  virtual std::string LocalAddress() const { return {}; }
};

using StreamPtr = std::shared_ptr<Stream>;

inline std::size_t CountNonEmpty(std::span<const boost::asio::const_buffer> bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) n += b.size() != 0;
  return n;
}

// Adapts a StreamPtr to Asio's AsyncReadStream/AsyncWriteStream concepts so
// that generic algorithms (async_read, Beast) can run over it.
class AsyncStream {
 public:
  using executor_type = Stream::Executor;

  explicit AsyncStream(StreamPtr s) : s_(std::move(s)) {}
  executor_type get_executor() { return s_->get_executor(); }
  Stream& stream() { return *s_; }
  const StreamPtr& ptr() const { return s_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Stream* s, boost::asio::mutable_buffer b) {
          s->AsyncReadSome(b, OnItsLoop(std::move(handler)));
        },
        token, s_.get(), FirstNonEmpty(bufs));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Stream* s, const ConstBufferSequence& bufs) {
          std::array<boost::asio::const_buffer, kMaxBuffers> arr;
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && n < kMaxBuffers; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() != 0) arr[n++] = b;
          }
          s->AsyncWriteSome(std::span<const boost::asio::const_buffer>(arr.data(), n),
                            OnItsLoop(std::move(handler)));
        },
        token, s_.get(), bufs);
  }

  // Stream::AsyncWriteThenRead: completes with (write_ec, read_ec, n).
  template <class ConstBufferSequence, class Token>
  auto async_write_then_read(const ConstBufferSequence& bufs, boost::asio::mutable_buffer buf,
                             Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code,
                                                   boost::system::error_code, std::size_t)>(
        [](auto handler, Stream* s, const ConstBufferSequence& bufs,
           boost::asio::mutable_buffer b) {
          // One more than the stream takes, so that a sequence too long for
          // it reaches it as such and fails, rather than losing its tail.
          std::array<boost::asio::const_buffer, Stream::kMaxWriteThenReadBuffers + 1> arr;
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs);
               it != boost::asio::buffer_sequence_end(bufs) && n < arr.size(); ++it) {
            boost::asio::const_buffer one(*it);
            if (one.size() != 0) arr[n++] = one;
          }
          s->AsyncWriteThenRead(std::span<const boost::asio::const_buffer>(arr.data(), n), b,
                                OnItsLoop<Stream::WriteReadHandler>(std::move(handler)));
        },
        token, s_.get(), bufs, buf);
  }

 private:
  static constexpr std::size_t kMaxBuffers = 16;
  // A handler whose executor is a type-erased one over an event loop (a
  // coroutine's) is bound to the loop itself before it is type-erased: a
  // stream that asks the type-erased handler where to complete would get
  // the type-erased executor wrapped once more, which never fits in place
  // (an allocation on every completion). The same loop either way.
  template <class Erased = Stream::IoHandler, class Handler>
  static Erased OnItsLoop(Handler handler) {
    using Loop = boost::asio::io_context::executor_type;
    auto ex = boost::asio::get_associated_executor(handler);
    if constexpr (std::is_same_v<decltype(ex), boost::asio::any_io_executor>) {
      if (const Loop* loop = ex.template target<Loop>()) {
        return Erased(boost::asio::bind_executor(*loop, std::move(handler)));
      }
    }
    return Erased(std::move(handler));
  }

  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer FirstNonEmpty(const MutableBufferSequence& bufs) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs);
         it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  StreamPtr s_;
};

}  // namespace qv::platform
