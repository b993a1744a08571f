// The WebSocket engine over one type-erased stream (so the protocol code is
// instantiated once for TCP, TLS and mux streams alike). Every operation on
// a connection runs on its strand (SerialExecutor: the loop itself when the
// connection lives on a loop, which one thread runs): public calls hop onto
// it (inline when the caller is on it already), engine completions are bound
// to it. Byte-stream
// results are dispatched to the caller's executor, so that a caller sharing
// the strand (the multiplexer) continues in the same handler; other results
// are posted.
#include "internal/platform/websocket/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/platform/context/await.h"
#include "internal/platform/stream/completion.h"
#include "internal/platform/stream/forwarding_stream.h"
#include "internal/platform/stream/prefix_stream.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tasks/serial.h"
#include "internal/platform/tls/tls.h"
#include "internal/platform/websocket/frame_stream.h"

namespace qv::platform::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

const Error ErrClosed = Error::New("websocket: connection closed");

std::optional<CloseStatus> CloseStatusOf(const Error& err) {
  if (const CloseStatus* c = As<CloseStatus>(err)) return *c;
  return std::nullopt;
}

namespace {

// The engine's next layer: a platform stream.
class Layer : public AsyncStream {
 public:
  using AsyncStream::AsyncStream;
};

void beast_close_socket(Layer& s) { s.stream().Close(); }

// Closing a connection through the engine just drops the stream: the closing
// handshake, when there is one, has already run at the WebSocket level.
[[maybe_unused]] void teardown(beast::role_type, Layer& s, error_code& ec) {
  s.stream().Close();
  ec = {};
}

template <class TeardownHandler>
void async_teardown(beast::role_type, Layer& s, TeardownHandler&& handler) {
  s.stream().Close();
  auto ex = s.get_executor();
  asio::post(ex, beast::bind_front_handler(std::forward<TeardownHandler>(handler), error_code{}));
}

Error Refusal(int status, std::string message,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string text = "websocket: " + message;
  return Error::Typed(HandshakeError{status, message, std::move(headers), {}}, std::move(text));
}

// The client's stream during the handshake: reads hand the engine bytes only
// up to the end of the answer's head (the blank line), so that frames the
// server sends right behind it stay here for whoever reads next (the
// byte-stream view or the message reader) instead of in the engine's own
// buffer.
class HeadStream final : public ForwardingStream, public std::enable_shared_from_this<HeadStream> {
 public:
  using ForwardingStream::ForwardingStream;

  // Where the writes go: unchanged, to the connection itself.
  const StreamPtr& writer() const { return inner(); }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (off_ < pending_.size() && buf.size() > 0) {
      std::size_t n = Deliver(buf);
      return Complete(inner()->get_executor(), std::move(h), error_code(), n);
    }
    if (head_done_ || buf.size() == 0) return inner()->AsyncReadSome(buf, std::move(h));
    pending_.resize(4096);
    off_ = 0;
    inner()->AsyncReadSome(
        asio::buffer(pending_),
        [self = shared_from_this(), buf, h = std::move(h)](error_code ec, std::size_t n) mutable {
          self->pending_.resize(ec ? 0 : n);
          std::size_t k = ec ? 0 : self->Deliver(buf);
          Dispatch(self->inner()->get_executor(), std::move(h), ec, k);
        });
  }
  // Once the head is read, what the connection holds at once (a busy
  // client drains its echoes as a server does).
  std::size_t TryReadSome(asio::mutable_buffer buf, error_code& ec) override {
    if (off_ < pending_.size() && buf.size() > 0) {
      ec = {};
      return Deliver(buf);
    }
    if (!head_done_) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    return inner()->TryReadSome(buf, ec);
  }

 private:
  // Copies pending bytes into buf, stopping after "\r\n\r\n" while the head
  // is still being read.
  std::size_t Deliver(asio::mutable_buffer buf) {
    std::size_t avail = std::min(buf.size(), pending_.size() - off_);
    std::size_t n = 0;
    if (head_done_) {
      n = avail;
    } else {
      static constexpr char kEnd[] = "\r\n\r\n";
      while (n < avail && !head_done_) {
        char c = pending_[off_ + n++];
        matched_ = c == kEnd[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
        head_done_ = matched_ == 4;
      }
    }
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    if (off_ == pending_.size()) {
      std::string().swap(pending_);
      off_ = 0;
    }
    return n;
  }

  std::string pending_;
  std::size_t off_ = 0;
  int matched_ = 0;
  bool head_done_ = false;
};

using DoneFn = asio::any_completion_handler<void(error_code)>;
using IoFn = asio::any_completion_handler<void(error_code, std::size_t)>;

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(StreamPtr s, bool client, uint64_t read_limit, uint32_t write_frame_size = 0,
           uint32_t frames_per_write = 1)
      : stream_(client ? std::make_shared<HeadStream>(std::move(s)) : std::move(s)),
        ex_(stream_->get_executor()),
        strand_(SerialExecutor(ex_)),
        sx_(strand_),
        ws_(std::in_place, Layer(stream_)),
        remote_(stream_->RemoteAddress()),
        client_(client),
        read_limit_(read_limit),
        write_frame_size_(write_frame_size),
        frames_per_write_(frames_per_write) {
    ws_->read_message_max(read_limit);  // 0: no limit
    ws_->control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong) GotPong(std::string_view(payload.data(), payload.size()));
    });
    ws_->auto_fragment(false);
    ws_->binary(true);
    // A client masks through this buffer: larger means fewer socket writes.
    if (client) ws_->write_buffer_bytes(128 * 1024);
  }

  // --- handshakes (strand) ---

  void StartAccept(bhttp::request<bhttp::empty_body> req, DoneFn h) {
    WatchCancel(h);
    asio::dispatch(
        strand_, [self = shared_from_this(), req = std::move(req), h = std::move(h)]() mutable {
          self->ws_->set_option(bws::stream_base::decorator(
              [](bws::response_type& res) { res.erase(bhttp::field::server); }));
          self->req_ = std::make_unique<bhttp::request<bhttp::empty_body>>(std::move(req));
          self->ws_->async_accept(
              *self->req_,
              asio::bind_executor(self->sx_, [self, h = std::move(h)](error_code ec) mutable {
                // The request is needed only while the answer is made: its
                // fields would otherwise stay as long as the connection.
                self->req_.reset();
                Complete(self->ex_, std::move(h), ec);
              }));
        });
  }

  void StartHandshake(std::string host, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers,
                      asio::any_completion_handler<void(error_code, int)> h) {
    WatchCancel(h);
    asio::dispatch(
        strand_, [self = shared_from_this(), host = std::move(host), target = std::move(target),
                  headers = std::move(headers), h = std::move(h)]() mutable {
          self->ws_->set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
            req.erase(bhttp::field::user_agent);
            for (auto& [k, v] : headers) req.set(k, v);
          }));
          self->res_ = std::make_unique<bws::response_type>();
          self->ws_->async_handshake(
              *self->res_, host, target,
              asio::bind_executor(self->sx_, [self, h = std::move(h)](error_code ec) mutable {
                int status = static_cast<int>(self->res_->result_int());
                if (ec == bws::error::upgrade_declined) {
                  // A refusal keeps what the server said, for the caller.
                  for (const auto& f : *self->res_) {
                    self->refusedHeaders_.emplace_back(std::string(f.name_string()),
                                                       std::string(f.value()));
                  }
                  // Bounded: a refusal explains itself in a few lines, and
                  // nothing of a huge answer is kept.
                  self->refusedBody_ = std::move(self->res_->body());
                  if (self->refusedBody_.size() > kRefusedBodyLimit) {
                    self->refusedBody_.resize(kRefusedBodyLimit);
                    self->refusedBody_.shrink_to_fit();
                  }
                }
                self->res_.reset();  // likewise the answer, once its status is read
                Complete(self->ex_, std::move(h), ec, status);
              }));
        });
  }

  // --- byte stream ---

  // The byte-stream view, made once: from then on our own frame codec
  // carries the connection and the engine above is no longer used on it.
  // The view holds the connection's stream itself, so this object may go
  // while the view lives (an idle agent session keeps the view alone).
  std::shared_ptr<FrameStream> ByteStream() {
    std::lock_guard lk(bytes_mu_);
    auto bytes = bytes_.lock();
    if (!bytes) {
      FrameStreamOptions o;
      o.client = client_;
      o.read_limit = read_limit_;
      o.write_frame_size = write_frame_size_;
      o.frames_per_write = frames_per_write_;
      StreamPtr writer = client_ ? static_cast<HeadStream&>(*stream_).writer() : nullptr;
      bytes = NewFrameStream(stream_, sx_, o, std::move(writer));
      bytes_ = bytes;
      // The engine has done its part (the handshake) and is not used on
      // this connection again: it goes, with its read buffer and its
      // state, instead of staying as long as the connection.
      asio::dispatch(strand_, [self = shared_from_this()] { self->ws_.reset(); });
    }
    return bytes;
  }

  void StartClose(uint16_t code, std::string reason, DoneFn h) {
    WatchCancel(h);
    asio::dispatch(strand_, [self = shared_from_this(), code, reason = std::move(reason),
                             h = std::move(h)]() mutable {
      if (!self->ws_) return self->EngineGone(std::move(h));
      self->ws_->async_close(
          bws::close_reason(static_cast<bws::close_code>(code), reason),
          asio::bind_executor(self->sx_, [self, h = std::move(h)](error_code ec) mutable {
            Complete(self->ex_, std::move(h), ec);
          }));
    });
  }

  // --- pings ---

  void StartPing(std::string payload, DoneFn h) {
    asio::dispatch(strand_, [self = shared_from_this(), payload = std::move(payload),
                             h = std::move(h)]() mutable {
      if (!self->ws_) return self->EngineGone(std::move(h));
      bws::ping_data data(payload.c_str());
      self->ws_->async_ping(
          data, asio::bind_executor(self->sx_, [self, h = std::move(h)](error_code ec) mutable {
            Complete(self->ex_, std::move(h), ec);
          }));
    });
  }

  // --- messages ---

  void StartRead(asio::any_completion_handler<void(error_code, Message)> h) {
    WatchCancel(h);
    asio::dispatch(strand_, [self = shared_from_this(), h = std::move(h)]() mutable {
      if (!self->ws_) return Complete(self->ex_, std::move(h), EngineGoneError(), Message());
      auto buf = std::make_shared<beast::flat_buffer>();
      self->ws_->async_read(
          *buf, asio::bind_executor(
                    self->sx_, [self, buf, h = std::move(h)](error_code ec, std::size_t) mutable {
                      Message m;
                      // The peer's close frame came, but the answer to it
                      // could not be written (the peer dropped the
                      // connection right after its close): still the close.
                      if (ec && ec != bws::error::closed &&
                          self->ws_->reason().code != bws::close_code::none)
                        ec = bws::error::closed;
                      if (ec == bws::error::closed) {
                        const auto& why = self->ws_->reason();
                        m.data = std::string(why.reason.data(), why.reason.size());
                        m.type = static_cast<MessageType>(0);
                        self->close_code_ = static_cast<uint16_t>(why.code);
                      }
                      if (ec) self->EndPongs();
                      if (!ec) {
                        m.type = self->ws_->got_text() ? MessageType::kText : MessageType::kBinary;
                        m.data.assign(static_cast<const char*>(buf->data().data()), buf->size());
                      }
                      Complete(self->ex_, std::move(h), ec, std::move(m));
                    }));
    });
  }

  void StartWrite(MessageType type, std::string_view data, IoFn h) {
    WatchCancel(h);
    asio::dispatch(strand_, [self = shared_from_this(), type, data, h = std::move(h)]() mutable {
      if (!self->ws_) return Complete(self->ex_, std::move(h), EngineGoneError(), std::size_t{0});
      self->ws_->text(type == MessageType::kText);
      self->ws_->async_write(
          asio::buffer(data),
          asio::bind_executor(self->sx_,
                              [self, h = std::move(h)](error_code ec, std::size_t n) mutable {
                                self->ws_->binary(true);
                                Complete(self->ex_, std::move(h), ec, n);
                              }));
    });
  }

  // --- Conn ---

  asio::awaitable<Result<Message>> Read(Context ctx) override {
    ConnImpl* c = this;
    auto keep = shared_from_this();
    auto init = [c](auto h) { c->StartRead(std::move(h)); };
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto r = co_await Await(
        ctx, asio::async_initiate<decltype(tok), void(error_code, Message)>(init, tok));
    if (!r.ok()) co_return r.error();
    error_code ec = std::get<0>(r.value());
    if (ec == bws::error::closed) {
      // The close frame's code and reason, handed over in the message.
      CloseStatus st{close_code_, std::move(std::get<1>(r.value()).data)};
      std::string text = ErrClosed.Message();
      co_return Error::Typed(std::move(st), std::move(text), ErrClosed);
    }
    if (ec) co_return Error::New("websocket: read: " + ec.message());
    co_return std::move(std::get<1>(r.value()));
  }

  asio::awaitable<Error> Ping(Context ctx) override {
    auto sent = co_await SendPing(ctx);
    if (!sent.ok()) co_return sent.error();
    PendingPongPtr pong = *sent;
    co_return co_await pong->Wait(ctx);
  }

  asio::awaitable<Result<PendingPongPtr>> SendPing(Context ctx) override {
    auto keep = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<PongWaiter>(ex);
    waiter->conn = keep;
    {
      std::lock_guard lk(pong_mu_);
      if (pongs_ended_) co_return ErrClosed;
      waiter->payload = std::to_string(++ping_seq_);
      pongs_.push_back(waiter);
    }
    ConnImpl* c = this;
    std::string payload = waiter->payload;
    auto init = [c, &payload](auto h) { c->StartPing(payload, std::move(h)); };
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto sent = co_await Await(ctx, asio::async_initiate<decltype(tok), void(error_code)>(init, tok));
    if (!sent.ok()) {
      Forget(waiter);
      co_return sent.error();
    }
    if (auto [ec] = sent.value(); ec) {
      Forget(waiter);
      if (ec == bws::error::closed) co_return ErrClosed;
      co_return Error::New("websocket: ping: " + ec.message());
    }
    co_return PendingPongPtr(waiter);
  }

  void SetReadLimit(uint64_t limit) override {
    asio::dispatch(strand_, [self = shared_from_this(), limit] {
      if (self->ws_) self->ws_->read_message_max(limit);
    });
  }

  asio::awaitable<Error> Write(Context ctx, MessageType type, std::string_view data) override {
    ConnImpl* c = this;
    auto keep = shared_from_this();
    auto init = [c, type, data](auto h) { c->StartWrite(type, data, std::move(h)); };
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto r = co_await Await(
        ctx, asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(init, tok));
    if (!r.ok()) co_return r.error();
    auto [ec, n] = r.value();
    if (ec == bws::error::closed) co_return ErrClosed;
    if (ec) co_return Error::New("websocket: write: " + ec.message());
    co_return Error();
  }

  asio::awaitable<Error> CloseHandshake(Context ctx, uint16_t code,
                                        std::string_view reason) override {
    ConnImpl* c = this;
    auto keep = shared_from_this();
    std::string why(reason);
    std::shared_ptr<FrameStream> bytes;
    {
      std::lock_guard lk(bytes_mu_);
      bytes = bytes_.lock();
    }
    if (bytes) {
      // The byte-stream view carries the connection: its close frame, then
      // the end of the connection.
      FrameStream* fs = bytes.get();
      auto init = [fs, code, &why](auto h) { fs->AsyncClose(code, why, std::move(h)); };
      auto tok = asio::as_tuple(asio::use_awaitable);
      auto r =
          co_await Await(ctx, asio::async_initiate<decltype(tok), void(error_code)>(init, tok));
      fs->Close();
      if (!r.ok()) co_return r.error();
      auto [ec] = r.value();
      if (ec) co_return Error::New("websocket: close: " + ec.message());
      co_return Error();
    }
    auto init = [c, code, &why](auto h) { c->StartClose(code, why, std::move(h)); };
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto r = co_await Await(ctx, asio::async_initiate<decltype(tok), void(error_code)>(init, tok));
    if (!r.ok()) co_return r.error();
    auto [ec] = r.value();
    if (ec && ec != bws::error::closed) co_return Error::New("websocket: close: " + ec.message());
    co_return Error();
  }

  void Close() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->stream_->Close(); });
  }
  std::string RemoteAddress() const override { return remote_; }
  const TLSInfo* TLS() const override { return stream_->TLS(); }
  const asio::any_io_executor& Executor() const override { return sx_; }
  // The strand, type-erased: a byte-stream user that runs its own state on
  // this executor shares the connection's strand and hops nowhere.
  const asio::any_io_executor& strand_executor() const { return sx_; }

  // The fields and body of an answer that refused the client's upgrade,
  // kept by the handshake's completion for the refusal's error.
  std::vector<std::pair<std::string, std::string>> refusedHeaders_;
  std::string refusedBody_;

 private:
  // Messages once the byte-stream view has taken the connection (and the
  // engine is gone): a caller's mistake, reported rather than undefined.
  static error_code EngineGoneError() { return asio::error::operation_not_supported; }
  void EngineGone(DoneFn h) { Complete(ex_, std::move(h), EngineGoneError()); }

  // A cancelled operation (a context that ended) drops the connection, which
  // makes the engine's pending operation complete.
  template <class H>
  void WatchCancel(H& h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (!slot.is_connected()) return;
    std::weak_ptr<ConnImpl> w = weak_from_this();
    slot.assign([w](asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      if (auto c = w.lock()) c->Close();
    });
  }

  struct PongWaiter final : PendingPong {
    explicit PongWaiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<Error> Wait(Context ctx) override {
      // The pong (or the end of the connection) moves the timer's expiry to
      // the past, so a wait that starts after it completes at once.
      auto waited = co_await Await(ctx, timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      auto c = conn.lock();
      if (c) c->Forget(this);
      if (!waited.ok()) co_return waited.error();
      if (!c) co_return ErrClosed;
      std::lock_guard lk(c->pong_mu_);
      if (!answered) co_return ErrClosed;
      co_return Error();
    }
    std::string payload;
    bool answered = false;  // pong_mu_
    asio::steady_timer timer;
    std::weak_ptr<ConnImpl> conn;
  };
  using PongPtr = std::shared_ptr<PongWaiter>;

  static void Wake(const PongPtr& w) {
    asio::post(w->timer.get_executor(),
               [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
  }
  // A pong answers the ping with its payload and every earlier one.
  void GotPong(std::string_view payload) {
    std::lock_guard lk(pong_mu_);
    auto it = std::find_if(pongs_.begin(), pongs_.end(),
                           [&](const PongPtr& w) { return w->payload == payload; });
    if (it == pongs_.end()) return;
    for (auto i = pongs_.begin(); i != it + 1; ++i) {
      (*i)->answered = true;
      Wake(*i);
    }
    pongs_.erase(pongs_.begin(), it + 1);
  }
  void Forget(const PongWaiter* w) {
    std::lock_guard lk(pong_mu_);
    std::erase_if(pongs_, [w](const PongPtr& p) { return p.get() == w; });
  }
  void Forget(const PongPtr& w) { Forget(w.get()); }
  // The connection ended: no pong will come.
  void EndPongs() {
    std::lock_guard lk(pong_mu_);
    pongs_ended_ = true;
    for (const auto& w : pongs_) Wake(w);
    pongs_.clear();
  }

  std::mutex pong_mu_;
  std::vector<PongPtr> pongs_;  // pong_mu_, in the order sent
  uint64_t ping_seq_ = 0;       // pong_mu_
  bool pongs_ended_ = false;    // pong_mu_
  uint16_t close_code_ = 0;     // the peer's close code, set on the strand before Read completes

  StreamPtr stream_;
  asio::any_io_executor ex_;
  asio::any_io_executor strand_;  // SerialExecutor: the loop itself, or a strand
  // The strand type-erased: the engine tracks work on handler executors the
  // modern way only through this form.
  asio::any_io_executor sx_;
  // The engine, until the byte-stream view takes the connection over.
  std::optional<bws::stream<Layer>> ws_;
  // The upgrade request (server) or its answer (client), only while the
  // handshake runs: the connection keeps no room for them after it.
  std::unique_ptr<bhttp::request<bhttp::empty_body>> req_;
  std::unique_ptr<bws::response_type> res_;

  const std::string remote_;
  const bool client_;
  const uint64_t read_limit_;
  // Two halves of one word: a server's connections carry them too.
  const uint32_t write_frame_size_;
  const uint32_t frames_per_write_;
  std::mutex bytes_mu_;
  // The view holds this connection, not the reverse.
  std::weak_ptr<FrameStream> bytes_;  // bytes_mu_
};

bool HeaderHasToken(const http::Headers& h, std::string_view key, std::string_view token) {
  return h.HasToken(key, token);
}

// The default origin rule: no "Origin", or one whose host (with port) is the
// request's host without regard to case.
Error CheckOrigin(const http::Request& r) {
  std::string_view origin = r.header.Get("Origin");
  if (origin.empty()) return {};
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u || u->encoded_host_and_port().empty()) {
    return Refusal(403,
                   fmt::format("request Origin \"{}\" is not a valid URL with a host", origin));
  }
  std::string host(u->encoded_host_and_port());
  if (!http::EqualFold(host, r.host)) {
    return Refusal(403, fmt::format("request Origin \"{}\" is not authorized for Host \"{}\"",
                                    origin, r.host));
  }
  return {};
}

std::string ResponseHead(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, http::StatusText(status));
  for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out.append(body);
  return out;
}

bhttp::request<bhttp::empty_body> EngineRequest(const http::Request& r) {
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(r.proto_major * 10 + r.proto_minor);
  req.set(bhttp::field::host, r.host);
  for (const auto& [k, v] : r.header.fields()) req.insert(k, v);
  return req;
}

}  // namespace

Error VerifyUpgrade(const http::Request& r, const AcceptOptions& opts) {
  if (!r.ProtoAtLeast(1, 1)) {
    return Refusal(426, "handshake request must be at least HTTP/1.1",
                   {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  }
  if (!HeaderHasToken(r.header, "Connection", "upgrade")) {
    return Refusal(426,
                   fmt::format("Connection header \"{}\" does not contain Upgrade",
                               r.header.Get("Connection")),
                   {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  }
  if (!HeaderHasToken(r.header, "Upgrade", "websocket")) {
    return Refusal(
        426,
        fmt::format("Upgrade header \"{}\" does not contain websocket", r.header.Get("Upgrade")),
        {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  }
  if (r.method != "GET") {
    return Refusal(405, fmt::format("handshake request method is not GET but \"{}\"", r.method));
  }
  if (r.header.Get("Sec-WebSocket-Version") != "13") {
    return Refusal(
        400,
        fmt::format("unsupported WebSocket protocol version (only 13 is supported): \"{}\"",
                    r.header.Get("Sec-WebSocket-Version")),
        {{"Sec-WebSocket-Version", "13"}});
  }
  auto keys = r.header.Values("Sec-WebSocket-Key");
  if (keys.empty()) return Refusal(400, "missing Sec-WebSocket-Key");
  if (keys.size() > 1) return Refusal(400, "multiple Sec-WebSocket-Key headers");
  std::string_view key = keys[0];
  // Standard base64 with padding, decoding to exactly 16 bytes (24 characters).
  bool valid = key.size() == 24 && key.substr(22) == "==";
  if (valid) {
    char out[18];
    auto [n, used] = beast::detail::base64::decode(out, key.data(), key.size());
    // The decoder stops at the padding or at the first foreign character.
    valid = n == 16 && used >= 22;
  }
  if (!valid) {
    return Refusal(
        400, fmt::format(
                 "invalid Sec-WebSocket-Key \"{}\", must be a 16 byte base64 encoded string", key));
  }
  if (!opts.insecure_skip_verify_origin) QV_RETURN_IF_ERROR(CheckOrigin(r));
  return {};
}

StreamPtr NetStream(ConnPtr conn) {
  auto impl = std::dynamic_pointer_cast<ConnImpl>(conn);
  if (!impl) return nullptr;
  return impl->ByteStream();
}

asio::awaitable<Result<ConnPtr>> Accept(Context ctx, http::ResponseWriter& w,
                                        const http::Request& r, AcceptOptions opts) {
  if (Error e = VerifyUpgrade(r, opts)) {
    const auto* he = As<HandshakeError>(e);
    for (auto& [k, v] : he->headers) w.Header().Set(k, v);
    http::WriteError(w, e.Message(), he->status);
    co_return e;
  }
  auto hj = co_await w.Hijack();
  if (!hj.ok()) {
    int status = Is(hj.error(), http::ErrNotHijackable) ? 501 : 500;
    Error e = Refusal(status, "cannot take the connection over: " + hj.error().Message());
    http::WriteError(w, e.Message(), status);
    co_return e;
  }
  http::Hijacked taken = std::move(hj).value();
  auto op = AcceptHijacked(ctx, std::move(taken.stream), std::move(taken.buffered), r, opts);
  co_return co_await std::move(op);
}

namespace {

// Coroutines below take their arguments in one shared record: this compiler
// mishandles class-type coroutine parameters that arrive as temporaries.
struct AcceptArgs {
  Context ctx;
  StreamPtr stream;
  std::string buffered;
  const http::Request* r;
  AcceptOptions opts;
};

asio::awaitable<Result<ConnPtr>> AcceptHijackedImpl(std::shared_ptr<AcceptArgs> a) {
  // Plain copies and pointers only: reference locals to class objects are
  // not reliable in this compiler's coroutine frames.
  Context ctx = a->ctx;
  StreamPtr stream = a->stream;
  const http::Request* r = a->r;
  AcceptOptions opts = a->opts;
  if (Error e = VerifyUpgrade(*r, opts)) {
    const auto* he = As<HandshakeError>(e);
    std::string answer = ResponseHead(he->status, he->headers, e.Message() + "\n");
    AsyncStream as(stream);
    auto tok = asio::as_tuple(asio::use_awaitable);
    co_await Await(ctx, asio::async_write(as, asio::buffer(answer), tok));
    stream->Close();
    co_return e;
  }
  StreamPtr s = NewPrefixStream(stream, std::move(a->buffered));
  auto conn = std::make_shared<ConnImpl>(s, false, opts.read_limit);
  ConnImpl* c = conn.get();
  auto req = std::make_shared<bhttp::request<bhttp::empty_body>>(EngineRequest(*r));
  auto init = [c, req](auto h) { c->StartAccept(std::move(*req), std::move(h)); };
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto res = co_await Await(ctx, asio::async_initiate<decltype(tok), void(error_code)>(init, tok));
  if (!res.ok()) {
    conn->Close();
    co_return Wrap(res.error(), "websocket: accept");
  }
  auto [ec] = res.value();
  if (ec) {
    conn->Close();
    co_return Error::New("websocket: accept: " + ec.message());
  }
  co_return ConnPtr(conn);
}

struct HandshakeArgs {
  Context ctx;
  StreamPtr stream;
  std::string host, target;
  DialOptions opts;
};

asio::awaitable<Result<ConnPtr>> ClientHandshakeImpl(std::shared_ptr<HandshakeArgs> a) {
  Context ctx = a->ctx;
  auto conn = std::make_shared<ConnImpl>(
      a->stream, true, a->opts.read_limit,
      static_cast<uint32_t>(std::min<std::size_t>(a->opts.write_frame_size, UINT32_MAX)),
      a->opts.frames_per_write);
  ConnImpl* c = conn.get();
  HandshakeArgs* args = a.get();
  auto init = [c, args](auto h) {
    c->StartHandshake(args->host, args->target, std::move(args->opts.headers), std::move(h));
  };
  auto tok = asio::as_tuple(asio::use_awaitable);
  // ctx's end closes the connection, which ends the handshake: the same
  // as a race of the handshake against ctx, without the race's task, timer
  // and group for every dial.
  Registration on_end;
  if (ctx.CanEnd()) {
    std::weak_ptr<ConnImpl> weak = conn;
    on_end = ctx.OnDone([weak] {
      if (auto live = weak.lock()) live->Close();
    });
  }
  auto [ec, status] =
      co_await asio::async_initiate<decltype(tok), void(error_code, int)>(init, tok);
  on_end.Reset();
  if (Error ended = ctx.Err()) {
    conn->Close();
    co_return Wrap(ended, "websocket: handshake");
  }
  if (ec == bws::error::upgrade_declined) {
    conn->Close();
    HandshakeError he{status, fmt::format("handshake refused with status {}", status),
                      std::move(conn->refusedHeaders_), std::move(conn->refusedBody_)};
    std::string text = "websocket: " + he.message;
    co_return Error::Typed(std::move(he), std::move(text));
  }
  if (ec) {
    conn->Close();
    co_return Error::New("websocket: handshake: " + ec.message());
  }
  co_return ConnPtr(conn);
}

struct DialArgs {
  Context ctx;
  std::string url;
  DialOptions opts;
};

asio::awaitable<Result<ConnPtr>> DialImpl(std::shared_ptr<DialArgs> a) {
  Context ctx = a->ctx;
  std::string_view url = a->url;
  DialOptions* opts = &a->opts;
  auto u = boost::urls::parse_uri(url);
  if (!u) co_return Errorf("websocket: bad URL \"{}\"", url);
  std::string scheme(u->scheme());
  bool tls = scheme == "wss";
  if (!tls && scheme != "ws")
    co_return Errorf("websocket: bad scheme \"{}\" (want ws or wss)", scheme);
  std::string host(u->host_type() == boost::urls::host_type::name ? u->encoded_host_name()
                                                                  : u->encoded_host_address());
  if (host.empty()) co_return Errorf("websocket: URL \"{}\" has no host", url);
  std::string port = u->has_port() ? std::string(u->port()) : (tls ? "443" : "80");
  std::string target(u->encoded_path());
  if (target.empty()) target = "/";
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  std::string host_header(u->encoded_host_and_port());
  if (u->has_port() && ((tls && port == "443") || (!tls && port == "80"))) {
    host_header = std::string(u->encoded_host());
  }

  auto ex = co_await asio::this_coro::executor;
  const std::string dial_host = opts->connect_host.empty() ? host : opts->connect_host;
  asio::ip::tcp::socket sock(ex);
  ConnectTCPResult c = co_await ConnectTCP(ctx, sock, dial_host, port);
  if (c.err) {
    if (c.at_resolve) co_return Wrapf(c.err, "websocket: resolve {}", host);
    co_return Wrapf(c.err, "websocket: dial {}:{}", host, port);
  }
  StreamPtr stream = NewTCPStream(std::move(sock));
  if (tls) {
    tls::TLSClientOptions topts;
    topts.server_name = opts->server_name.empty() ? host : opts->server_name;
    topts.alpn = {"http/1.1"};
    topts.ca_pem = opts->ca_pem;
    topts.max_version = opts->tls_max_version;
    topts.context = opts->tls_context;
    auto ts = co_await tls::TLSClientHandshake(ctx, stream, std::move(topts));
    if (!ts.ok()) co_return Wrap(ts.error(), "websocket: tls");
    stream = *ts;
    if (opts->keep_tls_buffers) tls::KeepTLSBuffers(*stream);
  }
  auto hs = std::make_shared<HandshakeArgs>();
  hs->ctx = ctx;
  hs->stream = std::move(stream);
  hs->host = std::move(host_header);
  hs->target = std::move(target);
  hs->opts = std::move(*opts);
  co_return co_await ClientHandshakeImpl(std::move(hs));
}

}  // namespace

asio::awaitable<Result<ConnPtr>> AcceptHijacked(Context ctx, StreamPtr stream, std::string buffered,
                                                const http::Request& r, AcceptOptions opts) {
  return AcceptHijackedImpl(std::make_shared<AcceptArgs>(
      AcceptArgs{std::move(ctx), std::move(stream), std::move(buffered), &r, opts}));
}

asio::awaitable<Result<ConnPtr>> ClientHandshake(Context ctx, StreamPtr stream, std::string host,
                                                 std::string target, DialOptions opts) {
  return ClientHandshakeImpl(std::make_shared<HandshakeArgs>(HandshakeArgs{
      std::move(ctx), std::move(stream), std::move(host), std::move(target), std::move(opts)}));
}

asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string_view url, DialOptions opts) {
  return DialImpl(
      std::make_shared<DialArgs>(DialArgs{std::move(ctx), std::string(url), std::move(opts)}));
}

asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string_view url) {
  return DialImpl(
      std::make_shared<DialArgs>(DialArgs{std::move(ctx), std::string(url), DialOptions{}}));
}

}  // namespace qv::platform::websocket
