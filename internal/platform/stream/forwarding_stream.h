// A Stream that passes every call to another stream: the base of wrappers
// that change one or two operations (a write cap, a release on close, byte
// counting) and forward the rest unchanged. AsyncWriteThenRead and the idle
// notice are not forwarded: the defaults go through this stream's own reads
// and writes, whichever of them a wrapper changes.
#pragma once

#include <string>
#include <utility>

#include "internal/platform/stream/stream.h"

namespace qv::platform {

class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(StreamPtr inner) : inner_(std::move(inner)) {}

  Executor get_executor() override { return inner_->get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override {
    inner_->AsyncReadSome(buf, std::move(handler));
  }
  void AsyncWriteSome(std::span<const boost::asio::const_buffer> bufs,
                      IoHandler handler) override {
    inner_->AsyncWriteSome(bufs, std::move(handler));
  }
  void AsyncCloseWrite(DoneHandler handler) override { inner_->AsyncCloseWrite(std::move(handler)); }
  void AsyncWaitReadable(DoneHandler handler) override {
    inner_->AsyncWaitReadable(std::move(handler));
  }
  void SetReadLowWater(std::size_t bytes) override { inner_->SetReadLowWater(bytes); }
  void Close() override { inner_->Close(); }
  const TLSInfo* TLS() const override { return inner_->TLS(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

 protected:
  const StreamPtr& inner() const { return inner_; }

 private:
  StreamPtr inner_;
};

}  // namespace qv::platform
