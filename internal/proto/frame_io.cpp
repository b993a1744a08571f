// Frame I/O over the type-erased Stream.
#include "internal/proto/frame_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::proto {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error FromCode(const boost::system::error_code& ec) { return Error::New(ec.message()); }

bool IsEnd(const boost::system::error_code& ec) { return ec == asio::error::eof; }

}  // namespace

asio::awaitable<Error> WriteEncoded(platform::Stream& s, Result<std::string> frame) {
  if (!frame.ok()) co_return frame.error();
  // The whole frame goes to the stream in one write call; a stream that
  // takes only part of it gets the rest in the next call, so the frame's
  // bytes still follow each other (writers are serialised by the caller).
  std::size_t done = 0;
  while (done < frame->size()) {
    asio::const_buffer buf(frame->data() + done, frame->size() - done);
    auto [ec, n] = co_await asio::async_initiate<decltype(kTuple),
                                                 void(boost::system::error_code, std::size_t)>(
        [&s](auto handler, asio::const_buffer b) {
          s.AsyncWriteSome(std::span<const asio::const_buffer>(&b, 1), std::move(handler));
        },
        kTuple, buf);
    if (ec) co_return FromCode(ec);
    if (n == 0) co_return Error::New("short write");
    done += n;
  }
  co_return Error();
}

asio::awaitable<Error> WriteMsg(platform::Stream& s, std::string_view type) {
  return WriteEncoded(s, EncodeMsg(type));
}

asio::awaitable<Error> WriteStreamHeader(platform::Stream& s, std::string_view tunnel_id,
                                         std::string_view proto, std::string_view remote_addr) {
  return WriteEncoded(s, EncodeStreamHeader(tunnel_id, proto, remote_addr));
}

// The caller's stream, not owned: an aliasing pointer, which allocates no
// control block (each frame read makes one).
namespace {
std::shared_ptr<platform::Stream> Borrowed(platform::Stream& s) {
  return std::shared_ptr<platform::Stream>(std::shared_ptr<void>(), &s);
}
}  // namespace

asio::awaitable<Result<std::string>> ReadFrame(platform::Stream& s, uint32_t max, Error too_large) {
  platform::AsyncStream r(Borrowed(s));
  unsigned char header[FrameHeaderSize];
  {
    auto [ec, n] = co_await asio::async_read(r, asio::buffer(header), kTuple);
    if (ec) {
      if (IsEnd(ec)) co_return n == 0 ? ErrEOF : ErrUnexpectedEOF;
      co_return FromCode(ec);
    }
    // A stream that reports no progress without an error ends the read early.
    if (n != sizeof header) co_return n == 0 ? ErrEOF : ErrUnexpectedEOF;
  }
  co_return co_await ReadFrameBody(s, header, max, too_large);
}

asio::awaitable<Result<std::string>> ReadFrameBody(platform::Stream& s, const unsigned char* header,
                                                   uint32_t max, const Error& too_large) {
  platform::AsyncStream r(Borrowed(s));
  auto len = CheckFrameLength(header, max, too_large);
  if (!len.ok()) co_return len.error();
  std::string body(*len, '\0');
  auto [ec, n] = co_await asio::async_read(r, asio::buffer(body), kTuple);
  if (ec) {
    if (IsEnd(ec)) co_return ErrUnexpectedEOF;
    co_return FromCode(ec);
  }
  if (n != body.size()) co_return ErrUnexpectedEOF;
  co_return body;
}

asio::awaitable<Result<Envelope>> ReadMsg(platform::Stream& s) {
  auto body = co_await ReadFrame(s, MaxControlMessage, ErrControlMessageTooLarge);
  if (!body.ok()) co_return body.error();
  co_return DecodeEnvelope(*body);
}

asio::awaitable<Result<Envelope>> ReadMsgBody(platform::Stream& s, const unsigned char* header) {
  auto body = co_await ReadFrameBody(s, header, MaxControlMessage, ErrControlMessageTooLarge);
  if (!body.ok()) co_return body.error();
  co_return DecodeEnvelope(*body);
}

asio::awaitable<Result<StreamHeader>> ReadStreamHeader(platform::Stream& s) {
  auto body = co_await ReadFrame(s, MaxStreamHeader, ErrStreamHeaderTooLarge);
  if (!body.ok()) co_return body.error();
  co_return DecodeStreamHeader(*body);
}

}  // namespace qv::proto
