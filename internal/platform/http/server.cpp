// The HTTP server: its listeners, the accept loop that starts a connection
// for each stream on that stream's loop, and the orderly and immediate stops.
// The connections themselves are in conn.cpp.
#include "internal/platform/http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>

#include "internal/platform/context/await.h"
#include "internal/platform/http/server_conn.h"
#include "internal/platform/tasks/serial.h"

namespace qv::platform::http {

namespace asio = boost::asio;
using detail::Conn;

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

constexpr std::chrono::nanoseconds kDefaultReadHeaderTimeout = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::seconds(120);
constexpr std::size_t kDefaultMaxHeaderBytes = 1 << 20;
constexpr std::chrono::nanoseconds kDefaultProgressTimeout = std::chrono::seconds(60);
constexpr std::size_t kDefaultHeadBudget = 64u << 20;

}  // namespace

Server::Server(asio::any_io_executor ex, HandlerPtr handler, ServerOptions opts)
    : st_(std::make_shared<State>()) {
  st_->ex = std::move(ex);
  st_->handler = std::move(handler);
  st_->header_timeout =
      opts.read_header_timeout.count() > 0 ? opts.read_header_timeout : kDefaultReadHeaderTimeout;
  st_->idle_timeout = opts.idle_timeout.count() > 0 ? opts.idle_timeout : kDefaultIdleTimeout;
  st_->body_timeout = opts.body_progress_timeout.count() > 0 ? opts.body_progress_timeout
                                                             : kDefaultProgressTimeout;
  st_->write_timeout = opts.write_progress_timeout.count() > 0 ? opts.write_progress_timeout
                                                               : kDefaultProgressTimeout;
  st_->max_header = opts.max_header_bytes > 0 ? opts.max_header_bytes : kDefaultMaxHeaderBytes;
  st_->head_budget = opts.head_budget_bytes > 0 ? opts.head_budget_bytes : kDefaultHeadBudget;
  st_->opts = std::move(opts);
  std::tie(st_->close_ctx, st_->close_cancel) = WithCancel(Context::Background());
}

Server::~Server() { (void)Close(); }

namespace {

// Takes ln out of the server's listeners; false when a stop took it first
// (and closed it).
bool Untrack(Server::State& st, const ListenerPtr& ln) {
  std::lock_guard lk(st.mu);
  auto it = std::find(st.listeners.begin(), st.listeners.end(), ln);
  if (it == st.listeners.end()) return false;
  st.listeners.erase(it);
  return true;
}

asio::awaitable<Error> AcceptLoop(std::shared_ptr<Server::State> st, ListenerPtr ln,
                                  std::shared_ptr<tls::TLSConfig> tls);

}  // namespace

asio::awaitable<Error> Server::Serve(ListenerPtr ln, std::shared_ptr<tls::TLSConfig> tls) {
  auto st = st_;
  {
    std::lock_guard lk(st->mu);
    if (st->shutting || st->closed) co_return ErrServerClosed;
    st->listeners.push_back(ln);
  }
  Error err = co_await AcceptLoop(st, ln, std::move(tls));
  // A listener whose serving ended is closed here, once: a later Shutdown
  // or Close does not close it again. Its close error says nothing beyond
  // the error that ended the serving, which is returned.
  if (Untrack(*st, ln)) (void)ln->Close();
  co_return err;
}

namespace {

// Accepts from ln and starts a connection for each, until ln fails or the
// server stops.
asio::awaitable<Error> AcceptLoop(std::shared_ptr<Server::State> st, ListenerPtr ln,
                                  std::shared_ptr<tls::TLSConfig> tls) {
  if (std::string line = RaiseOpenFileLimit(); !line.empty()) st->Log(line);
  // Out of descriptors (or kernel memory), accept fails until connections
  // end: back off, 5 ms doubling to 1 s, and keep the listener. The pending
  // connections wait in the kernel's backlog meanwhile.
  constexpr auto kMinBackoff = std::chrono::milliseconds(5);
  constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);
  auto backoff = kMinBackoff;
  bool backing_off = false;
  for (;;) {
    auto r = co_await ln->Accept();
    if (!r.ok()) {
      {
        std::lock_guard lk(st->mu);
        if (st->shutting || st->closed) co_return ErrServerClosed;
      }
      bool exhausted = Is(r.error(), ErrAcceptExhausted);
      if (!exhausted) co_return r.error();
      if (!backing_off) {
        // Once when an episode begins (and once when it ends): every retry
        // would flood the log.
        st->Log(fmt::format("http: {}; backing off from {}ms up to {}ms, the listener stays open",
                            r.error().Message(), backoff.count(), kMaxBackoff.count()));
      }
      backing_off = true;
      co_await Sleep(st->close_ctx, backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    if (backing_off) {
      st->Log(fmt::format("http: accepting again after descriptors ran out"));
      backing_off = false;
    }
    backoff = kMinBackoff;
    // The connection lives on the loop its socket belongs to.
    auto strand = SerialExecutor((*r)->get_executor());
    auto conn = std::make_shared<Conn>(st, *r, tls, strand);
    {
      std::lock_guard lk(st->mu);
      if (st->shutting || st->closed) {
        (*r)->Close();
        co_return ErrServerClosed;
      }
      conn->id = st->next_id++;
      st->conns.emplace(conn->id, conn);
    }
    asio::co_spawn(strand, Conn::Run(std::move(conn)), asio::detached);
  }
}

std::vector<std::shared_ptr<Conn>> BeginStop(Server::State& st, bool force,
                                             std::vector<ListenerPtr>* lns) {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(st.mu);
  st.shutting = true;
  st.stopping.store(true);
  if (force) st.closed = true;
  lns->swap(st.listeners);
  for (auto& [id, w] : st.conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

namespace {

// Closes the listeners a stop took and returns their close errors.
std::vector<Error> CloseListeners(const std::vector<ListenerPtr>& lns) {
  std::vector<Error> errs;
  for (const auto& ln : lns) {
    if (Error e = ln->Close()) errs.push_back(std::move(e));
  }
  return errs;
}

// What a Shutdown returns once no connection is left: the close errors of
// the listeners it closed. When its context ended first they are kept for
// Close instead.
Error ShutdownResult(Server::State& st, std::vector<Error> errs, Error ctx_err) {
  if (ctx_err) {
    std::lock_guard lk(st.mu);
    for (auto& e : errs) st.close_errs.push_back(std::move(e));
    return ctx_err;
  }
  return errs.empty() ? Error() : Join(std::move(errs));
}

}  // namespace

asio::awaitable<Error> Server::Shutdown(Context ctx) {
  std::vector<ListenerPtr> lns;
  auto conns = BeginStop(*st_, false, &lns);
  std::vector<Error> errs = CloseListeners(lns);
  auto wake = [&conns] {
    for (auto& c : conns) {
      asio::post(c->strand(), [c] { c->CloseIfIdle(); });
    }
  };
  wake();
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    if (ConnectionCount() == 0) co_return ShutdownResult(*st_, std::move(errs), Error());
    if (Error e = co_await Sleep(ctx, delay)) {
      co_return ShutdownResult(*st_, std::move(errs), std::move(e));
    }
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
    // Connections that were mid-handshake or just finishing a request may
    // have become idle since.
    std::vector<ListenerPtr> none;
    conns = BeginStop(*st_, false, &none);
    wake();
  }
}

Error Server::ShutdownBlocking(Context ctx) {
  std::vector<ListenerPtr> lns;
  auto conns = BeginStop(*st_, false, &lns);
  std::vector<Error> errs = CloseListeners(lns);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    for (auto& c : conns) asio::post(c->strand(), [c] { c->CloseIfIdle(); });
    conns.clear();
    if (ConnectionCount() == 0) return ShutdownResult(*st_, std::move(errs), Error());
    if (Error e = ctx.Err()) return ShutdownResult(*st_, std::move(errs), std::move(e));
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
    std::vector<ListenerPtr> none;
    conns = BeginStop(*st_, false, &none);
  }
}

Error Server::Close() {
  std::vector<ListenerPtr> lns;
  auto conns = BeginStop(*st_, true, &lns);
  st_->close_cancel();
  std::vector<Error> errs;
  {
    std::lock_guard lk(st_->mu);
    errs.swap(st_->close_errs);
  }
  for (auto& e : CloseListeners(lns)) errs.push_back(std::move(e));
  for (auto& c : conns) asio::post(c->strand(), [c] { c->ForceClose(); });
  return errs.empty() ? Error() : Join(std::move(errs));
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

}  // namespace qv::platform::http

