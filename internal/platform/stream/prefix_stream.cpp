/*
 * Both read paths drain one shared buffer, tracked by prefix_ and off_, before they touch the
 * wrapped stream, so blocking-style and non-waiting reads can be mixed without losing or repeating
 * a byte. Once the buffer is used up, reads pass straight through. No lock guards this state, so
 * reads must not run at once on two threads.
 */
#include "internal/platform/stream/prefix_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/platform/stream/completion.h"

namespace qv::platform {
namespace {

class PrefixStream final : public Stream {
 public:
  PrefixStream(StreamPtr s, std::string prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}
  Executor get_executor() override { return s_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override {
    // One read never joins the two sources: with 3 bytes left and room for 16 it yields 3, and the
    // next read goes to s_.
    if (off_ < prefix_.size() && buf.size() > 0) {
      std::size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      // The replayed bytes are freed as soon as they have all been read.
      if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
      // prefix_ and off_ are settled before this, because the handler may start the next read.
      Complete(s_->get_executor(), std::move(handler), boost::system::error_code(), n);
      return;
    }
    s_->AsyncReadSome(buf, std::move(handler));
  }
  std::size_t TryReadSome(boost::asio::mutable_buffer buf, boost::system::error_code& ec) override {
    if (off_ < prefix_.size() && buf.size() > 0) {
      // The caller may reuse an ec that still holds would_block from an earlier try.
      ec = {};
      std::size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
      return n;
    }
    return s_->TryReadSome(buf, ec);
  }
  // Replayed bytes are taken before any wait: the mark only matters below.
  void SetReadLowWater(std::size_t bytes) override { s_->SetReadLowWater(bytes); }
  void AsyncWriteSome(std::span<const boost::asio::const_buffer> bufs, IoHandler handler) override {
    s_->AsyncWriteSome(bufs, std::move(handler));
  }
  void AsyncCloseWrite(DoneHandler handler) override { s_->AsyncCloseWrite(std::move(handler)); }
  void Close() override { s_->Close(); }
  const TLSInfo* TLS() const override { return s_->TLS(); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }
  std::string LocalAddress() const override { return s_->LocalAddress(); }

 private:
  StreamPtr s_;
  std::string prefix_;
  // Stays below prefix_.size() until the last byte is taken, then both are 0 and the replay test
  // fails for good.
  std::size_t off_ = 0;
};

}  // namespace

StreamPtr NewPrefixStream(StreamPtr s, std::string prefix) {
  if (prefix.empty()) return s;
  return std::make_shared<PrefixStream>(std::move(s), std::move(prefix));
}

}  // namespace qv::platform
