// The reverse proxy: strips hop-by-hop fields (keeping an upgrade's
// handshake) and incoming forwarding headers, lets its owner rewrite the
// outgoing request, sends it through a round-tripper, streams the answer
// back with a flush after every upstream write (reading the request body
// while the answer flows), relays 101 upgrades both ways with half-close,
// and hands failures to an error handler. Copies use pooled 32 KiB buffers.
#pragma once

#include <any>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/transport.h"

namespace qv::platform::http {

// 32 KiB copy buffers. Get gives a fresh one when the pool is empty; Put
// keeps only buffers of exactly that size. Sharded by thread, so that copies
// on different event loops never meet on one lock.
class BufferPool {
 public:
  static constexpr std::size_t kSize = 32768;
  using Buffer = std::unique_ptr<std::vector<char>>;
  Buffer Get();
  void Put(Buffer b);

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kKeep = 64;
  struct Shard {
    std::mutex mu;
    std::vector<Buffer> free;
  };
  Shard& Mine();
  std::array<Shard, kShards> shards_;
};

// Copies src into dst until src ends or either side fails, with pooled
// buffers: the next read is already posted while the last piece is being
// written (so a multiplexed stream can hand its data straight into it), and
// pieces that arrived meanwhile leave in one gathered write. Two buffers
// take turns while dst keeps up; while dst holds its writes back, up to four
// fill and then leave together. True when src
// ended cleanly and everything read was written; false at the first error,
// at once (the caller then closes both streams, which ends a read still
// pending). Both streams must live on the caller's loop.
struct CopyHooks {
  // With true before each read is issued, with false when it completes (an
  // idle limit arms a timer around reads).
  std::function<void(bool reading)> on_read;
  // With the bytes of each completed write (byte counts).
  std::function<void(std::size_t n)> on_written;
};
boost::asio::awaitable<bool> CopyStream(StreamPtr dst, StreamPtr src,
                                        std::shared_ptr<BufferPool> pool, CopyHooks hooks = {});

// The fields a proxy never forwards: the standard hop-by-hop set and the
// ones the Connection header names. An upgrade request or a 101 answer keeps
// "Connection: Upgrade" and its "Upgrade" field.
void RemoveHopByHop(Headers& h, bool keep_upgrade);

struct ReverseProxy {
  // Per-request state of the owner, handed back to every hook.
  using State = std::any;
  // Changes the outgoing request; runs after hop-by-hop fields and incoming
  // "Forwarded" and "X-Forwarded-*" headers were removed.
  std::function<void(const Request& in, TransportRequest& out, const State& st)> rewrite;
  // Sends the request upstream.
  std::function<boost::asio::awaitable<Result<TransportResponse>>(
      Context ctx, TransportRequest& out, const State& st)>
      round_trip;
  // Sees the answer before anything is written; an error goes to the error
  // handler.
  std::function<Error(TransportResponse& resp, const State& st)> modify_response;
  // Answers a failure (the default writes 502).
  std::function<boost::asio::awaitable<void>(ResponseWriter& w, const Request& in, Error err,
                                             const State& st)>
      error_handler;
  // The proxy's own error lines.
  std::function<void(std::string_view)> error_log;
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>();

  // Serves one request. Its header fields move into the outgoing request
  // (hooks read them there); the rest of req stays as it was.
  boost::asio::awaitable<void> Serve(Context ctx, Request& req, ResponseWriter& w,
                                     State st = {}) const;

 private:
  boost::asio::awaitable<void> Fail(ResponseWriter& w, const Request& in, Error err,
                                    const State& st) const;
  boost::asio::awaitable<void> ServeUpgrade(ResponseWriter& w, TransportResponse& resp) const;
  boost::asio::awaitable<void> CopyBody(ResponseWriter& w, TransportResponse& resp) const;
};

}  // namespace qv::platform::http
