// An in-memory Stream for the fuzz targets: reads hand out the input in
// pieces of varying size, then the end of stream; writes are taken whole and
// dropped. Every completion is posted, as a socket's would be.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "internal/platform/stream/stream.h"

namespace qv::fuzz {

class MemStream final : public platform::Stream {
 public:
  MemStream(boost::asio::any_io_executor ex, std::string input)
      : ex_(std::move(ex)), in_(std::move(input)) {}

  Executor get_executor() override { return ex_; }
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) override {
    if (closed_) return Done(std::move(h), boost::asio::error::operation_aborted, 0);
    if (pos_ >= in_.size()) return Done(std::move(h), boost::asio::error::eof, 0);
    // Piece sizes vary with the input itself, so that split points move.
    std::size_t piece = 1 + (static_cast<unsigned char>(in_[pos_]) % 97) * 7;
    std::size_t n = std::min({buf.size(), in_.size() - pos_, piece});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    Done(std::move(h), boost::system::error_code(), n);
  }
  void AsyncWriteSome(std::span<const boost::asio::const_buffer> bufs, IoHandler h) override {
    if (closed_) return Done(std::move(h), boost::asio::error::broken_pipe, 0);
    std::size_t n = 0;
    for (const auto& b : bufs) {
      n += b.size();
      if (keep_output_) out_.append(static_cast<const char*>(b.data()), b.size());
    }
    written_ += n;
    Done(std::move(h), boost::system::error_code(), n);
  }
  void AsyncCloseWrite(DoneHandler h) override {
    boost::asio::post(ex_, boost::asio::append(std::move(h), boost::system::error_code()));
  }
  void Close() override { closed_ = true; }
  std::string RemoteAddress() const override { return "192.0.2.1:1234"; }
  std::string LocalAddress() const override { return "192.0.2.2:80"; }

  std::size_t written() const { return written_; }
  // Keeps every byte written, for output().
  void KeepOutput() { keep_output_ = true; }
  const std::string& output() const { return out_; }

 private:
  void Done(IoHandler h, boost::system::error_code ec, std::size_t n) {
    boost::asio::post(ex_, boost::asio::append(std::move(h), ec, n));
  }

  boost::asio::any_io_executor ex_;
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
  std::string out_;
  bool keep_output_ = false;
  bool closed_ = false;
};

}  // namespace qv::fuzz
