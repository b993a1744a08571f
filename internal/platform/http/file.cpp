#include "internal/platform/http/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/content_internal.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace {

// One chunk buffer per file answer in progress; a loop keeps a few spare.
using FileChunkBuffers = BufferPool<kFileChunkSize, 4>;

struct ReadResult {
  std::size_t n = 0;
  int err = 0;
};

// Fills buf from the file at offset, up to want bytes; fewer only at the
// end of the file or on an error.
ReadResult ReadChunk(int fd, char* buf, std::size_t want, int64_t offset) {
  ReadResult out;
  while (out.n < want) {
    ssize_t got = ::pread(fd, buf + out.n, want - out.n,
                          static_cast<off_t>(offset) + static_cast<off_t>(out.n));
    if (got < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      break;
    }
    if (got == 0) break;
    out.n += static_cast<std::size_t>(got);
  }
  return out;
}

class ChunkBuffer {
 public:
  ChunkBuffer() : p_(FileChunkBuffers::Take()) {}
  ~ChunkBuffer() { FileChunkBuffers::Give(p_, used_); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  char* data() { return p_; }
  void Used(std::size_t n) {
    if (n > used_) used_ = n;
  }

 private:
  char* p_;
  std::size_t used_ = 0;
};

}  // namespace

boost::asio::awaitable<Error> CopyFileBody(ResponseWriter& w, int fd, int64_t offset,
                                           int64_t length) {
  if (length <= 0) co_return Error();
  ChunkBuffer buf;
  while (length > 0) {
    const std::size_t want = length < static_cast<int64_t>(kFileChunkSize)
                                 ? static_cast<std::size_t>(length)
                                 : kFileChunkSize;
    char* data = buf.data();
    auto read = [fd, data, want, offset] { return ReadChunk(fd, data, want, offset); };
    ReadResult got = co_await qv::Blocking(read);
    buf.Used(got.n);
    if (got.err != 0) co_return Errorf("http: read file: {}", std::strerror(got.err));
    if (got.n < want) co_return Error::New("http: read file: the file ended early");
    // The write is done (or refused) when it returns, so the buffer is free
    // for the next read.
    if (Error e = co_await w.AsyncWrite(std::string_view(data, got.n))) co_return e;
    offset += static_cast<int64_t>(got.n);
    length -= static_cast<int64_t>(got.n);
  }
  co_return Error();
}

boost::asio::awaitable<Error> ServeFile(ResponseWriter& w, const Request& r, int fd, int64_t size,
                                        std::chrono::system_clock::time_point modtime) {
  auto span = PrepareContent(w, r, size, modtime);
  if (!span || !span->send_body) co_return Error();
  co_return co_await CopyFileBody(w, fd, span->offset, span->length);
}

}  // namespace qv::platform::http
