// The connection loop of the HTTP/1.1 server. One coroutine per connection on
// its loop (or its own strand) reads request heads, parses them with Beast's strict parser
// (fed synchronously from our own buffer, so no Beast stream algorithm is
// instantiated), runs the handler and writes the response. A per-connection
// timer enforces the header and idle time-outs by cancelling the pending read.
// An idle connection parks: no task, no buffer, only a wait for input.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <vector>

#include "internal/platform/context/await.h"
#include "internal/platform/format/format.h"
#include "internal/platform/http/conn_writer.h"
#include "internal/platform/http/server_conn.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/serial.h"

namespace qv::platform::http::detail {

namespace {

// The strings of a request's head that are assigned in place, so that ones
// taken from the thread's spares keep their capacity.
std::array<std::string*, 5> RecycledStrings(Request& req) {
  return {&req.target, &req.path, &req.raw_path, &req.raw_query, &req.host};
}

}  // namespace

asio::awaitable<error_code> Conn::ReadMore() {
  if (timed_out_ || closing_) co_return asio::error::operation_aborted;
  if (buf_ == nullptr && !input_ready_) {
    // Idle: wait for the socket to have input before taking a buffer.
    auto [wec] = co_await WaitReadable();
    if (wec) co_return wec;
    if (timed_out_ || closing_) co_return asio::error::operation_aborted;
  }
  input_ready_ = false;
  Compact();
  if (!Reserve()) co_return asio::error::no_buffer_space;
  // While a handler runs, reads are body reads: the time they wait on the
  // client counts against the body progress time-out.
  bool body = phase_ == Phase::kHandler;
  auto start = Clock::now();
  if (body) SetDeadline(start + (st_->body_timeout - body_prog_.waited));
  auto into = asio::buffer(buf_ + end_, cap_ - end_);
  auto [ec, n] = co_await ReadSome(
      into, asio::bind_cancellation_slot(Slot(), asio::as_tuple(asio::use_awaitable)));
  if (body) {
    deadline_ = kNever;
    body_prog_.Add(Clock::now() - start, n);
  }
  end_ += n;
  used_ = std::max(used_, end_);
  if (!ec && (timed_out_ || closing_) && n == 0) ec = asio::error::operation_aborted;
  co_return ec;
}

asio::awaitable<void> Conn::Run(std::shared_ptr<Conn> self, bool resumed, error_code wec) {
  Conn& c = *self;
  // Whatever ends the connection (an exception of any type included), its
  // clean-up below runs, and a failure is logged once.
  try {
    bool go = true;
    bool input = false;  // input has arrived after an idle wait
    if (resumed) {
      go = !wec && !c.timed_out_ && !c.closing_;
      input = go;
    } else {
      if (c.tls_) go = co_await c.Handshake();
      if (go && c.tls_ && c.stream_->TLS() && c.stream_->TLS()->alpn == "h2") {
        // This frame goes: an idle HTTP/2 connection keeps none.
        c.StartHTTP2(std::move(self));
        co_return;
      }
    }
    while (go) {
      if (input) {
        input = false;
        c.input_ready_ = true;
      } else if (c.beg_ == c.end_) {
        c.phase_ = Phase::kIdle;
        if (c.closing_ || c.st_->stopping.load(std::memory_order_relaxed)) break;
        auto now = Clock::now();
        c.SetDeadline(now + (c.served_ ? c.st_->idle_timeout : c.st_->header_timeout));
        bool park = true;
        if (c.CanReadHot()) {
          // Just answered: read at once with the buffer this task holds.
          // The read takes no share of the head budget (nothing of a head
          // is held yet); what is still missing of a head after it does.
          c.beg_ = c.end_ = 0;
          c.hot_ = true;
          c.ArmRelease();
          // TLS reads the socket at once too, into a buffer it keeps.
          if (c.tls_) tls::MarkTLSReadHot(*c.stream_);
          auto [ec, n] = co_await c.ReadSomeHot(
              asio::buffer(c.buf_, c.cap_),
              asio::bind_cancellation_slot(c.Slot(), asio::as_tuple(asio::use_awaitable)));
          c.hot_ = false;
          c.release_.Cancel();
          // A short read emptied the socket (ReadSomeHot); a released one
          // keeps what the read before it found.
          if (n > 0) c.drained_ = c.sock_ && n < c.cap_;
          bool released = std::exchange(c.released_, false);
          c.end_ = n;
          c.used_ = std::max(c.used_, n);
          if (c.timed_out_ || c.closing_) break;
          if (n == 0 && !(released && ec == asio::error::operation_aborted)) break;
          park = n == 0;
        }
        if (park) {
          // Idle: this task ends, and the wait for input starts a new one.
          // An idle connection keeps no coroutine frame, no buffer, no
          // context (the last request's ends here; the next request gets a
          // new one), only the wait.
          c.ReleaseBuffer();
          c.cancel_();
          c.ctx_ = Context();
          c.cancel_ = CancelFunc();
          c.Park(std::move(self));
          co_return;
        }
        // The first bytes of a request: from here the header time-out runs.
        c.phase_ = Phase::kHead;
        c.SetDeadline(Clock::now() + c.st_->header_timeout);
      } else {
        c.phase_ = Phase::kHead;
        c.SetDeadline(Clock::now() + c.st_->header_timeout);
      }
      c.served_ = true;
      // The head, parsed and served in this frame: a request that arrived
      // with one read takes no coroutine frame of its own until its handler.
      std::size_t head_len = 0;
      c.scanned_ = 0;
      Refusal refuse;
      HeadScan scan = c.ScanHead(&head_len, &refuse);
      if (scan == HeadScan::kRefused) {
        co_await c.Refuse(refuse.status, refuse.text);
        break;
      }
      if (scan == HeadScan::kIncomplete) {
        bool got = co_await c.ReadHead(&head_len);
        if (!got) break;
      }
      c.phase_ = Phase::kHandler;
      c.deadline_ = kNever;
      Request req;
      // The fields go into a list that keeps its capacity from request to
      // request: a head of ten fields does not grow a new one step by step.
      req.header = Spares<Headers>::Take();
      // So do the head's strings that are longer than a string holds in
      // place (a host with its port, a target): the parser takes a spare
      // for each of those, and they go back once the request is done.
      RequestParser p(&req);
      if (!c.ParseHead(req, p, head_len, &refuse)) {
        co_await c.Refuse(refuse.status, refuse.text);
        break;
      }
      go = co_await c.ServeRequest(req, p);
      std::size_t fields = req.header.size();
      ClearFields(req.header);
      Spares<Headers>::Give(std::move(req.header), fields * sizeof(Headers::Field));
      for (std::string* v : RecycledStrings(req)) GiveShortString(*v);
    }
    if (c.phase_ != Phase::kHijacked && c.stream_->TLS() && !c.broken_ && !c.closing_) {
      // A clean TLS end: close_notify, so clients can tell it from a cut.
      auto tok = asio::as_tuple(asio::use_awaitable);
      Conn* cp = &c;
      co_await asio::async_initiate<decltype(tok), void(error_code)>(
          [cp](auto h) { cp->stream_->AsyncCloseWrite(std::move(h)); }, tok);
      co_await asio::post(c.strand_, asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    c.st_->Log(fmt::format("http: connection {}: {}", c.stream_ ? c.stream_->RemoteAddress() : "",
                           e.what()));
  } catch (...) {
    c.st_->Log(fmt::format("http: connection {}: unknown exception",
                           c.stream_ ? c.stream_->RemoteAddress() : ""));
  }
  if (c.phase_ != Phase::kHijacked) c.phase_ = Phase::kDone;
  c.timer_.cancel();
  c.cancel_();
  c.Uncharge();
  c.beg_ = c.end_ = 0;
  c.FreeBuffer();
  if (c.phase_ != Phase::kHijacked) {
    if (c.stream_) c.stream_->Close();
    c.st_->Forget(c.id);
  }
}

void Conn::StartHTTP2(std::shared_ptr<Conn> self) {
  phase_ = Phase::kHTTP2;
  deadline_ = kNever;
  const auto& h2o = st_->opts.http2;
  h2::Config cfg;
  cfg.handler = st_->handler;
  cfg.header_timeout = st_->header_timeout;
  cfg.idle_timeout = st_->idle_timeout;
  cfg.body_timeout = st_->body_timeout;
  cfg.write_timeout = st_->write_timeout;
  cfg.max_header_list = st_->max_header;
  cfg.head_bytes = &st_->head_bytes;
  cfg.head_budget = st_->head_budget;
  if (h2o.max_concurrent_streams > 0) cfg.max_concurrent_streams = h2o.max_concurrent_streams;
  if (h2o.header_table_bytes > 0) cfg.header_table_bytes = h2o.header_table_bytes;
  if (h2o.initial_window > 0) cfg.initial_window = h2o.initial_window;
  if (h2o.connection_window > 0) cfg.connection_window = h2o.connection_window;
  cfg.advertised_header_list = h2o.advertised_header_list;
  if (h2o.max_header_ratio > 0) cfg.max_header_ratio = h2o.max_header_ratio;
  cfg.close_ctx = st_->close_ctx;
  cfg.log = st_->opts.error_log;
  h2_ = h2::NewConnection(strand_, stream_, std::move(cfg));
  bool stop = closing_ || st_->stopping.load();
  h2_->Start([self = std::move(self)] { self->EndHTTP2(); });
  if (stop) h2_->Shutdown();
}

void Conn::EndHTTP2() {
  // The HTTP/2 connection ended its TLS side itself.
  broken_ = true;
  phase_ = Phase::kDone;
  timer_.cancel();
  cancel_();
  Uncharge();
  beg_ = end_ = 0;
  FreeBuffer();
  if (stream_) stream_->Close();
  st_->Forget(id);
}

// Its own coroutine, so that the handshake's result does not stay in the
// frame of a connection that then idles for long. The header time-out bounds
// it through the connection's own timer, which closes the stream (as a
// shutdown does), rather than through a context: a context deadline costs
// every handshake a lock shared by all loops and a race of each read against
// the context.
asio::awaitable<bool> Conn::Handshake() {
  phase_ = Phase::kHandshake;
  SetDeadline(Clock::now() + st_->header_timeout);
  auto r = co_await tls::TLSServerHandshake(Context::Background(), stream_, tls_);
  deadline_ = kNever;
  if (!r.ok()) {
    if (!closing_) {
      std::string why = timed_out_ ? "no handshake within " + FormatDuration(st_->header_timeout)
                                   : r.error().Message();
      st_->Log(fmt::format("http: TLS handshake error from {}: {}", stream_->RemoteAddress(), why));
    }
    co_return false;
  }
  stream_ = *r;
  co_return true;
}

asio::awaitable<bool> Conn::ReadHead(std::size_t* head_len) {
  for (;;) {
    bool had_bytes = end_ > beg_;
    auto ec = co_await ReadMore();
    if (ec && over_budget_) {
      // Heads in progress hold all the memory the server allows them. This
      // one is refused: its buffer and its share go at once, not after the
      // answer is written, so that the heads still arriving can use them.
      beg_ = end_ = 0;
      FreeBuffer();
      Uncharge();
      co_await Refuse(431, "431 Request Header Fields Too Large");
      co_return false;
    }
    if (ec) {
      bool started = had_bytes || end_ > beg_;
      if (timed_out_ && started && !closing_) {
        timed_out_ = false;
        co_await Refuse(408, "408 Request Timeout");
      }
      co_return false;
    }
    if (phase_ == Phase::kIdle) {
      // The first bytes of a request: from here the header time-out runs.
      phase_ = Phase::kHead;
      SetDeadline(Clock::now() + st_->header_timeout);
    }
    Refusal refuse;
    switch (ScanHead(head_len, &refuse)) {
      case HeadScan::kComplete:
        co_return true;
      case HeadScan::kRefused:
        co_await Refuse(refuse.status, refuse.text);
        co_return false;
      case HeadScan::kIncomplete:
        break;
    }
  }
}

asio::awaitable<void> Conn::Refuse(int status, std::string_view text) {
  std::string resp = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  if (!co_await WriteString(resp)) co_await Linger();
}

// Half-closes and reads what the client still sends for a moment, so that
// our answer is not lost to a reset caused by unread input.
asio::awaitable<void> Conn::Linger() {
  phase_ = Phase::kLinger;
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto [ec0] = co_await asio::async_initiate<decltype(tok), void(error_code)>(
      [this](auto h) { stream_->AsyncCloseWrite(std::move(h)); }, tok);
  // Some streams complete the half-close off our strand: come back to it.
  co_await asio::post(strand_, asio::use_awaitable);
  if (ec0 && ec0 != asio::error::operation_not_supported) co_return;
  timed_out_ = false;
  SetDeadline(Clock::now() + kLingerTime);
  std::size_t dropped = 0;
  Uncharge();
  // What arrives now is dropped: the read buffer (a large head's above all,
  // which the budget no longer counts) goes at once, and input lands in a
  // small scratch of this frame, so a crowd of refused clients holds little.
  beg_ = end_ = 0;
  FreeBuffer();
  char drop[512];
  std::size_t most = 0;
  AsyncStream as(stream_);
  while (dropped <= kLingerBytes && !timed_out_ && !closing_) {
    auto [ec, n] = co_await as.async_read_some(
        asio::buffer(drop, sizeof drop),
        asio::bind_cancellation_slot(Slot(), asio::as_tuple(asio::use_awaitable)));
    most = std::max(most, n);
    if (ec) break;
    dropped += n;
  }
  SecureWipe(drop, most);
}

asio::awaitable<void> Conn::SettleBody() {
  if (body_done_ || !parser_) co_return;
  if (expect_continue_ && !sent_continue_) {
    // The client has not sent the body and may send it late: what follows
    // on the wire could be either, so the connection cannot be reused.
    must_close_ = true;
    co_return;
  }
  if (!parser_->chunked()) {
    auto rem = parser_->content_length_remaining();
    if (rem && *rem > kMaxDiscardBody) {
      must_close_ = true;
      co_return;
    }
  }
  ConnBody body(this);
  std::vector<char> scratch(16384);
  std::size_t skipped = 0, most = 0;
  while (!body_done_) {
    auto n = co_await body.Read(std::span<char>(scratch.data(), scratch.size()));
    if (n.ok()) most = std::max(most, *n);
    if (!n.ok() || (skipped += *n) > kMaxDiscardBody) {
      must_close_ = true;
      break;
    }
  }
  // The skipped body may hold secrets as much as a read one.
  SecureWipe(scratch.data(), most);
}

asio::awaitable<bool> Conn::ServeRequest(Request& req, RequestParser& p) {
  req.remote_addr = stream_->RemoteAddress();
  req.local_addr = stream_->LocalAddress();
  req.tls = stream_->TLS();
  // Each request ends the context of the one before it only when the
  // connection goes idle, so busy connections reuse theirs.
  if (!ctx_.CanEnd()) std::tie(ctx_, cancel_) = WithCancel(st_->close_ctx);
  req.ctx = ctx_;
  ConnBody body(this);
  req.body = &body;
  parser_ = &p;
  body_done_ = p.plain || p.is_done();
  broken_ = false;
  body_malformed_ = false;
  body_started_ = false;
  body_timed_out_ = false;
  may_watch_gone_ = true;

  ConnWriter w(this, &req);
  bool aborted = false;
  bool crashed = false;
  try {
    co_await st_->handler->Serve(ctx_, req, w);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    crashed = true;
    st_->Log(fmt::format("http: panic serving {}: {}", req.remote_addr, e.what()));
  } catch (...) {
    crashed = true;
    st_->Log(fmt::format("http: panic serving {}", req.remote_addr));
  }
  StopWatchingGone();
  if (w.hijacked()) {
    parser_ = nullptr;
    co_return false;
  }
  if (body_malformed_) {
    parser_ = nullptr;
    if (!w.head_sent()) {
      co_await Refuse(400, "400 Bad Request: malformed request body");
    } else {
      co_await Linger();
    }
    co_return false;
  }
  if (body_timed_out_) {
    // The client may still read: it is told why its request ends.
    parser_ = nullptr;
    if (!w.head_sent() && !closing_) {
      timed_out_ = false;
      co_await Refuse(408, "408 Request Timeout: the request body made no progress");
    }
    co_return false;
  }
  if (aborted || broken_) {
    parser_ = nullptr;
    co_return false;
  }
  if (crashed) {
    if (w.head_sent()) {
      parser_ = nullptr;
      co_return false;
    }
    w.Reset();
    req.close = true;
    WriteError(w, "500 Internal Server Error", 500);
  }
  // Finish reads what the handler left of a small body before the head goes
  // out, or marks the answer as the connection's last.
  Error fin = co_await w.Finish();
  parser_ = nullptr;
  if (fin || broken_) co_return false;
  if (w.close() || req.close || !body_done_) {
    // Unread input (a body, pipelined requests, a client that did not ask
    // to close) must not turn our close into a reset that destroys the
    // answer: half-close and drain first.
    if (!body_done_ || beg_ < end_ || !req.close) co_await Linger();
    co_return false;
  }
  co_return true;
}

}  // namespace qv::platform::http::detail
