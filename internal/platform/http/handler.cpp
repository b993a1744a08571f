#include "internal/platform/http/handler.h"

#include <algorithm>
#include <span>

#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  // The function's own coroutine, without one of ours around it.
  boost::asio::awaitable<void> Serve(Context ctx, Request& req, ResponseWriter& w) override {
    return fn_(std::move(ctx), req, w);
  }

 private:
  HandlerFunc fn_;
};

class SyncAdapter final : public Handler {
 public:
  SyncAdapter(std::shared_ptr<SyncHandler> h, SyncOptions opts) : h_(std::move(h)), opts_(opts) {}

  boost::asio::awaitable<void> Serve(Context ctx, Request& req, ResponseWriter& w) override {
    if (req.body != nullptr && (req.content_length != 0 || req.chunked) &&
        opts_.over_limit_to_handler) {
      co_await readMarkingOverLimit(req);
    } else if (req.body != nullptr && (req.content_length != 0 || req.chunked)) {
      if (req.content_length > 0 &&
          static_cast<uint64_t>(req.content_length) > opts_.max_body_bytes) {
        req.close = true;
        WriteError(w, "http: request body too large", 413);
        co_return;
      }
      auto body = co_await ReadAll(*req.body, opts_.max_body_bytes);
      if (!body.ok()) {
        req.close = true;
        if (Is(body.error(), ErrBodyTooLarge)) {
          WriteError(w, "http: request body too large", 413);
        } else {
          // The client went away or broke the framing: nothing to answer.
          throw AbortHandler();
        }
        co_return;
      }
      req.buffered_body = std::move(*body);
    }
    // The writer only buffers (no I/O), so the handler may use it from the
    // pool thread while this coroutine waits; nothing else touches it then.
    SyncHandler* h = h_.get();
    const Request& creq = req;
    auto call = [h, &w, &creq] { h->ServeHTTP(w, creq); };
    co_await qv::Blocking(call);
  }

 private:
  // Reads at most the limit and one byte more; a longer body leaves the
  // request marked for the handler, and the connection closes after the
  // answer (what is left of the body is never read as a request).
  boost::asio::awaitable<void> readMarkingOverLimit(Request& req) {
    const std::size_t limit = opts_.max_body_bytes;
    if (req.content_length > 0 && static_cast<uint64_t>(req.content_length) > limit) {
      req.body_over_limit = true;
      req.close = true;
      co_return;
    }
    std::string body;
    char buf[16384];
    for (;;) {
      std::size_t room = limit + 1 - body.size();
      auto n = co_await req.body->Read(std::span<char>(buf, std::min(room, sizeof buf)));
      if (!n.ok()) {
        req.close = true;
        throw AbortHandler();
      }
      if (*n == 0) break;
      body.append(buf, *n);
      if (body.size() > limit) {
        req.body_over_limit = true;
        req.close = true;
        co_return;
      }
    }
    req.buffered_body = std::move(body);
  }

  std::shared_ptr<SyncHandler> h_;
  SyncOptions opts_;
};

class SyncFuncHandler final : public SyncHandler {
 public:
  explicit SyncFuncHandler(SyncHandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  SyncHandlerFunc fn_;
};

}  // namespace

HandlerPtr Func(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

HandlerPtr Sync(std::shared_ptr<SyncHandler> h, SyncOptions opts) {
  return std::make_shared<SyncAdapter>(std::move(h), opts);
}

HandlerPtr SyncFunc(SyncHandlerFunc fn, SyncOptions opts) {
  return Sync(SyncHandlerOf(std::move(fn)), opts);
}

std::shared_ptr<SyncHandler> SyncHandlerOf(SyncHandlerFunc fn) {
  return std::make_shared<SyncFuncHandler>(std::move(fn));
}

}  // namespace qv::platform::http
