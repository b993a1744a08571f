#include "internal/platform/http/proxy.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "internal/platform/format/text.h"
#include "internal/platform/http/conn_writer.h"
#include "internal/platform/memory/pool.h"

namespace qv::platform::http {

namespace asio = boost::asio;

// ---------------------------------------------------------------- headers

namespace {

// Whether name is a hop-by-hop field: Connection, Proxy-Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer,
// Transfer-Encoding or Upgrade. The length picks the one or two names it can
// be, so that a field that is none (nearly all) costs one switch.
[[gnu::always_inline]] inline bool IsHopByHop(std::string_view name) {
  switch (name.size()) {
    case 2:
      return EqualFold(name, "Te");
    case 7:
      return EqualFold(name, "Trailer") || EqualFold(name, "Upgrade");
    case 10:
      return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 16:
      return EqualFold(name, "Proxy-Connection");
    case 17:
      return EqualFold(name, "Transfer-Encoding");
    case 18:
      return EqualFold(name, "Proxy-Authenticate");
    case 19:
      return EqualFold(name, "Proxy-Authorization");
    default:
      return false;
  }
}

// Incoming forwarding headers: the owner sets its own.
constexpr std::string_view kForwarding[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                            "X-Forwarded-Proto"};

bool IsUpgrade(const Headers& h) { return h.HasToken("Connection", "upgrade") && h.Has("Upgrade"); }

}  // namespace

void RemoveHopByHop(Headers& h, bool keep_upgrade) {
  // One pass finds whether there is anything to remove and gathers the
  // names that Connection lists; a head with no hop-by-hop field is left
  // as it is.
  bool any = false;
  std::vector<std::string> named;
  for (const auto& f : h.fields()) {
    if (!IsHopByHop(f.first)) continue;
    any = true;
    if (!EqualFold(f.first, "Connection")) continue;
    std::string_view v = f.second;
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view tok = qv::TrimOWS(v.substr(0, comma));
      // "close", and names of the fixed set ("keep-alive"), need no entry
      // of their own: the usual answer then costs no allocation.
      if (!tok.empty() && !EqualFold(tok, "close") && !IsHopByHop(tok)) named.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return;
  std::string upgrade;
  if (keep_upgrade) upgrade = std::string(h.Get("Upgrade"));
  h.DelIf([&](const Headers::Field& f) {
    if (IsHopByHop(f.first)) return true;
    for (const std::string& n : named) {
      if (EqualFold(f.first, n)) return true;
    }
    return false;
  });
  if (keep_upgrade && !upgrade.empty()) {
    h.Set("Connection", "Upgrade");
    h.Set("Upgrade", upgrade);
  }
}

// ---------------------------------------------------------------- serving

namespace {

// Copies one direction of an upgraded connection, then half-closes the
// destination; a failure closes both.
asio::awaitable<void> Relay(StreamPtr from, StreamPtr to) {
  CopyHooks no_hooks;
  bool clean = co_await CopyStream(to, from, std::move(no_hooks));
  if (clean) {
    auto init = [to](auto handler) { to->AsyncCloseWrite(std::move(handler)); };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto done = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        std::move(init), token);
    if (!std::get<0>(done)) co_return;
  }
  from->Close();
  to->Close();
}

// Appends the answer's fields (canonical already: the transport's parser
// made them so) to the writer's; into an empty set they move whole.
void MoveFields(Headers&& from, Headers& to) {
  if (to.empty()) {
    // A swap: the list the writer held goes back with `from` instead of
    // being freed.
    std::swap(to, from);
    return;
  }
  for (const auto& f : from.fields()) to.AddCanonical(f.first, f.second);
}

// The largest answer body handed over whole when it is all buffered: well
// below what a writer buffers before it sends, so that it goes out as the
// copy loop's write of it would.
constexpr std::size_t kBodyAtOnce = 16 << 10;

// The outgoing request of Serve and its answer. They live in a block of
// their own rather than in Serve's frame: with them the frame was over a
// kilobyte, a size of which the frame pool keeps only a few free per loop,
// so that a loop with dozens of proxied requests in flight took most of
// those frames from the heap and freed them again; the blocks of this pool
// are kept for as many requests as a loop usually has in flight.
struct Outgoing {
  TransportRequest out;
  std::optional<Result<TransportResponse>> got;
};

struct OutgoingBlock {
  // The hand-off pool's depot takes what a loop frees beyond what it keeps:
  // a loop with hundreds of requests in flight frees and takes them in
  // swings of a batch's worth, which otherwise went to the heap and back.
  using Alloc = memory::HandoffAllocator<Outgoing>;
  Outgoing* p;
  OutgoingBlock() : p(new (Alloc().allocate(1)) Outgoing()) {}
  OutgoingBlock(const OutgoingBlock&) = delete;
  OutgoingBlock& operator=(const OutgoingBlock&) = delete;
  ~OutgoingBlock() {
    p->~Outgoing();
    Alloc().deallocate(p, 1);
  }
};

// The answer's head into w, and its body too when it is small and all
// here already; false when the body is still to be copied. Not a
// coroutine: nothing of it waits, and its locals stay off Serve's frame.
bool WriteAnswer(ResponseWriter& w, TransportResponse& resp) {
  RemoveHopByHop(resp.header, false);
  MoveFields(std::move(resp.header), w.Header());
  {
    // Whichever list the answer's fields left behind goes to the spares
    // that the server's writers and the transport take theirs from.
    std::size_t n = resp.header.size();
    detail::ClearFields(resp.header);
    detail::Spares<Headers>::Give(std::move(resp.header), n * sizeof(Headers::Field));
  }
  if (resp.content_length >= 0 && !w.Header().Has("Content-Length")) {
    w.Header().Set("Content-Length", std::to_string(resp.content_length));
  }
  w.WriteHeader(resp.status);
  // A small answer of known length whose body came with its head (the
  // usual one) is handed to the writer at once, which sends it with the head
  // when the handler returns, as the copy loop's one write would have: no
  // loop, no copy buffer, no read of a body that is all here already.
  if (resp.content_length > 0 && resp.content_length <= static_cast<int64_t>(kBodyAtOnce) &&
      !resp.body->Done()) {
    std::string bytes = detail::Spares<std::string>::Take();
    struct GiveBytes {
      std::string& s;
      ~GiveBytes() {
        std::size_t n = s.capacity();
        s.clear();
        detail::Spares<std::string>::Give(std::move(s), n);
      }
    } give_bytes{bytes};
    if (resp.body->TakeBuffered(bytes, kBodyAtOnce)) {
      (void)w.Write(bytes);
      return true;
    }
  }
  return false;
}

asio::awaitable<void> DefaultError(ResponseWriter& w, const Request&, Error,
                                   const ReverseProxy::State&) {
  w.WriteHeader(502);
  co_return;
}

}  // namespace

// The pieces of Serve are coroutines of their own: a frame holds every local
// of its function, and one frame for the whole of Serve was too large for the
// runtime's recycled frame blocks (each request then took fresh memory from
// the allocator's slow path).

asio::awaitable<void> ReverseProxy::Fail(ResponseWriter& w, const Request& in, Error err,
                                         const State& st) const {
  if (error_handler) {
    co_await error_handler(w, in, err, st);
  } else {
    co_await DefaultError(w, in, err, st);
  }
}

asio::awaitable<void> ReverseProxy::ServeUpgrade(ResponseWriter& w,
                                                 TransportResponse& resp) const {
  RemoveHopByHop(resp.header, true);
  MoveFields(std::move(resp.header), w.Header());
  w.WriteHeader(101);
  auto hj = co_await w.Hijack();
  if (!hj.ok()) {
    resp.upgraded->Close();
    if (error_log) error_log(fmt::format("http: proxy hijack failed: {}", hj.error()));
    co_return;
  }
  StreamPtr client = hj->stream;
  StreamPtr up = resp.upgraded;
  if (!hj->buffered.empty()) {
    AsyncStream a(up);
    std::string early = std::move(hj->buffered);
    auto wr = co_await asio::async_write(a, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(wr)) {
      client->Close();
      up->Close();
      co_return;
    }
  }
  using namespace asio::experimental::awaitable_operators;
  auto a = Relay(client, up);
  auto b = Relay(up, client);
  co_await (std::move(a) && std::move(b));
  client->Close();
  up->Close();
}

asio::awaitable<void> ReverseProxy::CopyBody(ResponseWriter& w, TransportResponse& resp) const {
  // An answer of unknown length may be a stream (server-sent events): its
  // head goes out at once. One of known length goes out with its first
  // piece in one write, which spares small answers a packet and a wake-up.
  if (resp.content_length < 0 || resp.content_length == 0) {
    if (Error e = co_await w.AsyncFlush()) {
      co_await resp.body->Close();
      co_return;
    }
  }
  auto buf = memory::Lease<CopyBuffers>::Take();
  bool cut = false;
  for (;;) {
    std::span<char> span(buf.data(), buf.size());
    auto rd = co_await resp.body->Read(span);
    if (!rd.ok()) {
      if (error_log) {
        error_log(fmt::format("http: reverse proxy read error during body copy: {}", rd.error()));
      }
      cut = true;
      break;
    }
    if (*rd == 0) break;
    std::string_view chunk(buf.data(), *rd);
    if (Error e = co_await w.AsyncWrite(chunk)) break;
    // The body's last piece needs no flush of its own: the server sends
    // what is left as soon as the handler returns, which it does now (one
    // write step and one read of the ended body less per answer).
    if (resp.body->Done()) break;
    if (Error e = co_await w.AsyncFlush()) break;
  }
  buf.reset();
  if (!resp.body->Done()) co_await resp.body->Close();
  // The answer is cut: the visitor must not take it as complete.
  if (cut) throw AbortHandler();
}

asio::awaitable<void> ReverseProxy::Serve(Context ctx, Request& req, ResponseWriter& w,
                                          State st) const {
  bool upgrade = IsUpgrade(req.header);
  // The outgoing request and its answer live in a block of the loop's
  // spares, not in this frame (see Outgoing). Declared first: it outlives
  // the guards below, which hand its strings and fields back.
  OutgoingBlock block;
  TransportRequest* out = &block.p->out;
  // The target and the host are strings of every request: when too long to
  // be held in place they take their memory from the thread's spares, and
  // it goes back there at the end.
  struct GiveStrings {
    TransportRequest& out;
    ~GiveStrings() {
      detail::GiveShortString(out.target);
      detail::GiveShortString(out.host);
    }
  } give_strings{*out};
  out->method = req.method;
  std::string_view path = req.raw_path.empty() ? std::string_view("/") : std::string_view(req.raw_path);
  detail::ReserveShort(out->target,
                       path.size() + (req.raw_query.empty() ? 0 : 1 + req.raw_query.size()));
  out->target.assign(path);
  if (!req.raw_query.empty()) {
    out->target.push_back('?');
    out->target += req.raw_query;
  }
  detail::AssignShort(out->host, req.host);
  // The fields move into the outgoing request: nothing after this point
  // (hooks included) reads them from the incoming one, and a copy would cost
  // an allocation per field on every request.
  out->header = std::move(req.header);
  req.header.clear();
  // ... and go back once the request is over, so that the list the server
  // took for them (it keeps its capacity from request to request) is not
  // lost with each proxied request.
  struct GiveBack {
    Headers& from;
    Headers& to;
    ~GiveBack() {
      from.clear();
      to = std::move(from);
    }
  } give_back{out->header, req.header};
  RemoveHopByHop(out->header, upgrade);
  out->header.DelIf([](const Headers::Field& f) {
    for (std::string_view k : kForwarding) {
      if (EqualFold(f.first, k)) return true;
    }
    return false;
  });
  out->content_length = req.chunked ? -1 : req.content_length;
  if (out->content_length != 0) out->body = req.body;
  out->remote_addr = req.remote_addr;
  // Interim answers go on to the client at once; "100 Continue" is the
  // server's own, which it sends when the body is first read.
  out->on_informational = [&w](int status, const Headers& h) -> asio::awaitable<void> {
    if (status == 100) co_return;
    Headers fields = h;
    RemoveHopByHop(fields, false);
    (void)co_await w.AsyncWriteInformational(status, fields);
  };
  if (rewrite) rewrite(req, *out, st);

  // One wait for the error handler, whichever step failed: each wait
  // takes room of its own in the frame.
  Error fail;
  if (!round_trip) {
    fail = Error::New("http: reverse proxy without a transport");
  } else {
    block.p->got.emplace(co_await round_trip(ctx, *out, st));
    if (!block.p->got->ok()) fail = block.p->got->error();
  }
  if (!fail) {
    // A pointer, not a reference: references held across a suspension are
    // unreliable with this compiler.
    TransportResponse* resp = &block.p->got->value();
    if (modify_response) {
      if (Error e = modify_response(*resp, st)) {
        if (resp->upgraded) resp->upgraded->Close();
        co_await resp->body->Close();
        fail = e;
      }
    }
    if (!fail && resp->status == 101) {
      if (upgrade && resp->upgraded) {
        co_await ServeUpgrade(w, *resp);
        co_return;
      }
      if (resp->upgraded) resp->upgraded->Close();
      fail = Error::New("http: upstream switched protocols without an upgrade request");
    }
    if (!fail) {
      if (!WriteAnswer(w, *resp)) co_await CopyBody(w, *resp);
      co_return;
    }
  }
  if (Is(fail, ErrRequestBodyFailed)) {
    // The client's own body broke off, stalled or was malformed: the
    // upstream exchange is cut already, and the server, which knows which
    // of these it was, answers (400, 408) or closes. No page of ours.
    if (error_log) error_log(fmt::format("http: reverse proxy: {}", fail));
    co_return;
  }
  co_await Fail(w, req, fail, st);
}

}  // namespace qv::platform::http
