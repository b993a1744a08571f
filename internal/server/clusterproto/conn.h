// The cluster channel once its handshake is done: one-way sends and requests
// with replies over one WebSocket, the peer's requests run on lanes (worker
// pools with their own queues, rate limits, budgets and shared slots), the
// peer's one-way messages handled in order, keep-alive pings, a bounded send
// queue, and closes with a WebSocket status code and reason. Both ends of the
// channel use it. A Conn lives on its WebSocket's loop; Send, Request, Close
// and Stats may be called from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/sync.h"
#include "internal/server/clusterproto/wire.h"

namespace qv::platform::websocket {
class Conn;
}

namespace qv::clusterproto {

extern const qv::Error ErrConnectionClosed;    // "clusterproto: connection closed"
extern const qv::Error ErrRequestTimedOut;     // "clusterproto: request timed out"
extern const qv::Error ErrSendQueueOverflow;   // "clusterproto: send queue overflow"
extern const qv::Error ErrNothingReceived;     // "clusterproto: nothing received from the peer"
extern const qv::Error ErrSustainedRateLimit;  // "clusterproto: sustained rate-limit excess"

// What a request handler answers: a value for the reply's body (none, raw
// JSON text, or a record written with the codec) or a failure.
struct Reply {
  std::optional<PeerError> Err;
  // Absent: the reply has no body. A record that could not be written holds
  // the codec's error; the connection then answers "internal".
  std::optional<Result<json::RawJSON>> Body;

  static Reply None() { return {}; }
  static Reply Raw(json::RawJSON body) {
    Reply r;
    r.Body.emplace(std::move(body));
    return r;
  }
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, json::RawJSON>)
  static Reply Of(const T& value) {
    Reply r;
    auto text = json::Marshal(value);
    if (text.ok()) {
      r.Body.emplace(json::RawJSON{std::move(*text)});
    } else {
      r.Body.emplace(text.error());
    }
    return r;
  }
  static Reply Failure(std::string code, std::string message) {
    Reply r;
    r.Err = PeerError{std::move(code), std::move(message)};
    return r;
  }
};

// The receiving side's table of types, implemented by the owner.
class Handler {
 public:
  virtual ~Handler() = default;
  // Every one-way message, in arrival order, in the reading task: while it
  // runs no other frame is read, so it must return quickly.
  virtual boost::asio::awaitable<void> HandleMessage(qv::Context ctx, Frame f) = 0;
  // One request, on a worker of its lane; ctx carries the lane's deadline.
  virtual boost::asio::awaitable<Reply> HandleRequest(qv::Context ctx, Frame f) = 0;
  // The lane of a request type; nullopt for a type the handler does not know.
  virtual std::optional<clusterproto::Lane> Lane(std::string_view type) = 0;
};

// An inbound token bucket: PerSecond of 0 or below means no limit.
struct RateLimit {
  double PerSecond = 0;
  int Burst = 0;
};

// A fixed number of slots that the requests of several connections' lanes
// must also hold (the hub gives every node's bulk lane one pool).
class SharedPool {
 public:
  explicit SharedPool(int capacity) : sem_(capacity < 1 ? 1 : capacity) {}
  // Empty once a slot is held; ctx's error when it ends first.
  boost::asio::awaitable<qv::Error> Acquire(qv::Context ctx) { return sem_.Acquire(std::move(ctx)); }
  void Release() { sem_.Release(); }
  int Free() const { return sem_.Free(); }

 private:
  Semaphore sem_;
};
std::shared_ptr<SharedPool> NewSharedPool(int capacity);

// Zero values take the defaults.
struct ConnOptions {
  std::map<clusterproto::Lane, RateLimit> Limits;
  std::map<clusterproto::Lane, int> LanePools;  // control 16, usage 1, bulk 2
  int QueueFrames = 0;                          // 10,000
  int64_t QueueBytes = 0;                       // 64 MiB
  std::map<clusterproto::Lane, std::chrono::nanoseconds> LaneTimeouts;  // 2 s, 30 s, 120 s
  int LaneQueue = 0;                                                    // 4,096
  std::map<clusterproto::Lane, std::shared_ptr<SharedPool>> Shared;
  std::chrono::nanoseconds PingInterval{0};     // 15 s
  std::chrono::nanoseconds IdleTimeout{0};      // 45 s
  std::chrono::nanoseconds WriteTimeout{0};     // 10 s
  std::chrono::nanoseconds RequestTimeout{0};   // 30 s
  std::chrono::nanoseconds SustainedExcess{0};  // 30 s
  std::string Name;  // the peer's name: every log line then carries "peer"
};

struct ConnStats {
  int64_t DroppedMessages = 0;
  int64_t RateLimited = 0;
  int64_t Busy = 0;
  int64_t QueuedFrames = 0;
  int64_t QueuedBytes = 0;
};

namespace detail {
class ConnImpl;
}

class Conn {
 public:
  explicit Conn(std::shared_ptr<detail::ConnImpl> impl) : impl_(std::move(impl)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the connection until it ends: the recorded cause, nothing after an
  // asked-for close, else the read's error (the peer's close, for one). The
  // end of ctx closes with 1001 "shutting down". A second call fails.
  boost::asio::awaitable<qv::Error> Run(qv::Context ctx);

  // Queues a one-way message.
  qv::Error Send(std::string_view type, std::nullopt_t = std::nullopt);
  qv::Error Send(std::string_view type, const json::RawJSON& body);
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, json::RawJSON>)
  qv::Error Send(std::string_view type, const T& body) {
    auto raw = MarshalBody(type, body);
    if (!raw.ok()) return raw.error();
    return Send(type, *raw);
  }

  // Sends a request and waits for its reply within ctx (RequestTimeout when
  // ctx has no deadline); the reply's body is read into *target when given.
  // The body is encoded before this returns, so temporaries may be passed.
  template <class B, class T = std::nullptr_t>
  boost::asio::awaitable<qv::Error> Request(qv::Context ctx, std::string_view type, const B& body,
                                            T* target = nullptr) {
    std::optional<Result<json::RawJSON>> raw;
    if constexpr (std::is_same_v<std::remove_cvref_t<B>, std::nullopt_t>) {
      // no body
    } else if constexpr (std::is_same_v<std::remove_cvref_t<B>, json::RawJSON>) {
      if (!body.empty()) raw.emplace(body);
    } else {
      raw.emplace(MarshalBody(type, body));
    }
    std::function<qv::Error(const Frame&)> read;
    if constexpr (!std::is_same_v<T, std::nullptr_t>) {
      if (target != nullptr) read = [target](const Frame& f) { return f.Unmarshal(*target); };
    }
    return request(std::move(ctx), std::string(type), std::move(raw), std::move(read));
  }

  // The orderly close: queued frames go out, then the closing handshake,
  // whose wait for the peer ends after 10 s, or after `within` when that is
  // shorter (also when the close had begun already).
  void Close(uint16_t code, std::string reason);
  void Close(uint16_t code, std::string reason, std::chrono::nanoseconds within);
  // Ends when Run has ended and all the connection's tasks have stopped.
  const qv::Context& Done() const;
  // The connection's own context; it ends when the connection ends.
  const qv::Context& Context() const;
  ConnStats Stats() const;
  // Logs a message type the handler does not know, once per type.
  void LogUnknownOnce(std::string_view type);

 private:
  template <class T>
  static Result<json::RawJSON> MarshalBody(std::string_view type, const T& body) {
    auto text = json::Marshal(body);
    if (!text.ok()) return Wrapf(text.error(), "clusterproto: encode {}", type);
    return json::RawJSON{std::move(*text)};
  }
  boost::asio::awaitable<qv::Error> request(qv::Context ctx, std::string type,
                                            std::optional<Result<json::RawJSON>> body,
                                            std::function<qv::Error(const Frame&)> read);

  std::shared_ptr<detail::ConnImpl> impl_;
};
using ConnPtr = std::shared_ptr<Conn>;

// Applies the defaults, sets the WebSocket's read limit to 8 MiB and builds
// the lanes; nothing starts before Run. No logger: the process's default.
ConnPtr NewConn(std::shared_ptr<platform::websocket::Conn> ws, std::shared_ptr<Handler> handler,
                std::optional<log::Logger> logger, ConnOptions opts);

}  // namespace qv::clusterproto
