#include "internal/platform/http/handler.h"

#include <algorithm>
#include <span>

#include "internal/platform/errors/check.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::platform::http {

namespace {

// The key of the deferred step's slot in a request's context. The slot is
// touched by the pool thread while the handler runs, then by the loop after
// the pool's completion, never by both at once.
const char kDeferKey = 0;
struct deferSlot {
  mutable DeferredStep step;  // contexts hold their values as const
};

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
    AcceptDeferred(req);
    SyncHandler* h = h_.get();
    const Request& creq = req;
    auto call = [h, &w, &creq] { h->ServeHTTP(w, creq); };
    co_await qv::Blocking(call);
    co_await RunDeferred(req, w);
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

bool Defer(const Request& r, DeferredStep step) {
  auto v = r.ctx.Value(&kDeferKey);
  if (!v) return false;
  const auto* slot = static_cast<const deferSlot*>(v.get());
  QV_CHECK(!slot->step, "http: a second deferred step for one request");
  slot->step = std::move(step);
  return true;
}

void AcceptDeferred(Request& req) {
  req.ctx = WithValue(req.ctx, &kDeferKey, std::make_shared<deferSlot>());
}

boost::asio::awaitable<void> RunDeferred(Request& req, ResponseWriter& w) {
  auto v = req.ctx.Value(&kDeferKey);
  if (!v) co_return;
  const auto* slot = static_cast<const deferSlot*>(v.get());
  if (!slot->step) co_return;
  DeferredStep step = std::move(slot->step);
  slot->step = nullptr;
  co_await step(req, w);
}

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
