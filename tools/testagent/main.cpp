// quorvane-testagent: connects one agent session (or a swarm of them) to an
// edge, opens the asked-for tunnels, serves them to local addresses and
// prints JSON lines (control messages, tunnels with public URLs and ports,
// a closing summary) until the duration ends or a signal comes. SIGUSR1
// prints the time its streams' writes have waited for the edge's window
// grants. With --handshake-only a swarm makes nothing but full TLS
// handshakes with the URL's server (any TLS server, such as nginx), timed as
// the sessions' answers are, for a reference beside an agent burst.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <semaphore>

#include "internal/platform/context/await.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "internal/platform/mux/mux.h"
#include "internal/platform/stream/tcp_stream.h"
#include "internal/platform/tls/tls.h"
#include "internal/platform/tasks/runtime.h"
#include "tools/testagent/agent.h"
#include "tools/testagent/credentials.h"

namespace asio = boost::asio;
using namespace qv;
using namespace qv::testagent;

namespace {

std::mutex out_mu;
void Line(const std::string& s) {
  std::lock_guard lk(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string ErrorLine(std::string_view where, int session, const Error& e) {
  return fmt::format(R"({{"event":"error","session_index":{},"where":"{}","error":{}}})", session,
                     where, json::Marshal(e.Message()).value_or("\"\""));
}

struct Config {
  Options opts;
  std::vector<std::string> tokens;  // one per user of a swarm
  std::vector<proto::TunnelReq> tunnels;
  int extra_streams = 0;
  bool extra_before_auth = false;
  int reconnects = 0;
  // Reconnecting: the pause after a round whose tunnel request was refused
  // (a real agent told to retry in a moment waits; without it a refused
  // swarm reconnects as fast as the server answers). 0: no pause.
  int refused_wait_ms = 0;
  // Reconnecting: the rounds per second of the whole swarm, each session
  // taking the next slot before it reconnects (0: as fast as the server
  // answers). A churn at a set rate, whatever the server's speed.
  double round_rate = 0;
  // Reconnecting with more tokens than sessions: round k of session i is
  // made by the user of token (i + k * swarm), so that a user's own
  // tunnel-request allowance does not bound the churn.
  bool rotate_users = false;
  bool close_tunnels = false;
  bool quiet = false;  // swarm: only the summary
  bool print_tunnels = false;  // swarm: the tunnel lines too
  bool handshake_only = false;  // only a full TLS handshake with the URL's server
  // Only a TCP connection to the URL's server per round, held until the
  // next round and closed: the accepts and closes of a churn without its
  // sessions, a bound beside it.
  bool connect_only = false;
  std::string ca_pem;           // handshake_only: the roots of --ca-file
  double duration = 0;
  // Broker mode: each connection asks the broker first (the credential as
  // its bearer token) and connects to the answer's URL with its ticket;
  // with resume, reconnections present the resume credential instead.
  std::string broker;
  std::string broker_ca_file;
  std::optional<ClientKey> client_key;
  bool resume = false;
  // Each resumption after the first sends the first one's proof again (its
  // time and signature unchanged) instead of a fresh one.
  bool resume_proof_twice = false;
  // A resume credential presented from the first connection on (with a
  // proof for server_id), without asking a broker.
  std::string resume_credential;
  std::string server_id;
};

// What the broker's last answer gave a session.
struct Placement {
  std::string url;
  std::string server_id;
  std::string resume;
  // The proof of the first resumption and its time.
  std::string proof;
  int64_t proof_time = 0;
};

proto::BrokerRequest BrokerRequestFor(const Config& cfg, const Options& o,
                                      const std::vector<proto::TunnelReq>& want,
                                      const Placement& last) {
  proto::BrokerRequest r;
  r.ProtocolVersion = 1;
  r.ClientVersion = o.client_version;
  r.OS = o.os;
  r.Arch = o.arch;
  r.Tunnels.emplace();
  for (const auto& t : want) {
    proto::BrokerTunnel b;
    b.Name = t.Name;
    b.Proto = t.Proto;
    b.Subdomain = t.Subdomain;
    b.Hostname = t.Hostname;
    b.RemotePort = t.RemotePort;
    b.ReclaimHostname = t.ReclaimHostname;
    b.ReclaimPort = t.ReclaimPort;
    r.Tunnels->push_back(b);
  }
  r.LastServerID = last.server_id;
  if (cfg.client_key) r.ClientKey = cfg.client_key->PublicText();
  return r;
}

struct Tally {
  std::atomic<int> connected{0}, authenticated{0}, tunnels{0}, failed{0};
  // Sessions that got as far as they will (tunnels held or failed); the
  // swarm says so once when every session has.
  std::atomic<int> settled{0};
  int swarm = 1;
  std::chrono::steady_clock::time_point start;
  // Sessions still setting up; the swarm starts the next one when one
  // settles (a thousand TLS handshakes at once only measure time-outs).
  std::counting_semaphore<1 << 20>* setting_up = nullptr;
  // Every "auth_resp": the handshake times (connect to answer), the latest
  // answer since the start, and the refusals by code.
  std::mutex mu;
  std::vector<double> handshake_ms;
  double auth_wait_ms_max = 0;  // "auth" sent to "auth_resp"
  double last_auth_resp = 0;
  std::map<std::string, int> refused;
  // Sessions that never connected, by the error's text (a swarm prints no
  // line per session).
  std::map<std::string, int> connect_errors;
  // Tunnel requests refused, by the answer's code (a reconnecting swarm
  // asks again, so a churn's rate says little without them).
  std::map<std::string, int> tunnels_refused;
  // --round-rate: when the next round of the swarm may begin.
  std::chrono::steady_clock::time_point next_round{};
  std::atomic<int64_t> bytes_to_local{0}, bytes_from_local{0};

  void Answered(std::chrono::steady_clock::time_point began,
                std::chrono::steady_clock::time_point auth_sent, const proto::AuthResp& r) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    handshake_ms.push_back(std::chrono::duration<double, std::milli>(now - began).count());
    auth_wait_ms_max = std::max(
        auth_wait_ms_max, std::chrono::duration<double, std::milli>(now - auth_sent).count());
    last_auth_resp = std::max(last_auth_resp, std::chrono::duration<double>(now - start).count());
    if (!r.OK) ++refused[r.ErrorCode];
  }

  void ConnectFailed(const Error& e) {
    std::lock_guard lk(mu);
    ++connect_errors[e.Message()];
  }

  void TunnelRefused(const std::string& code) {
    std::lock_guard lk(mu);
    ++tunnels_refused[code];
  }

  // The start of the caller's next round at rate rounds per second.
  std::chrono::steady_clock::time_point RoundSlot(double rate) {
    auto now = std::chrono::steady_clock::now();
    auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    std::lock_guard lk(mu);
    auto slot = std::max(now, next_round);
    next_round = slot + step;
    return slot;
  }

  // The answers' figures as JSON members.
  std::string AnswerFields() {
    std::lock_guard lk(mu);
    std::vector<double> v = handshake_ms;
    std::sort(v.begin(), v.end());
    auto pct = [&](double q) {
      if (v.empty()) return 0.0;
      auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
      return v[std::min(i, v.size() - 1)];
    };
    std::string codes;
    for (const auto& [code, n] : refused) {
      codes += fmt::format("{}\"{}\":{}", codes.empty() ? "" : ",", code, n);
    }
    std::string tunnel_codes;
    for (const auto& [code, n] : tunnels_refused) {
      tunnel_codes += fmt::format("{}\"{}\":{}", tunnel_codes.empty() ? "" : ",", code, n);
    }
    std::string failures;
    for (const auto& [text, n] : connect_errors) {
      failures += fmt::format("{}{}:{}", failures.empty() ? "" : ",",
                              json::Marshal(text).value_or("\"\""), n);
    }
    return fmt::format(
        R"("answered":{},"no_answer":{},"refused":{{{}}},"tunnels_refused":{{{}}},"connect_errors":{{{}}},"last_auth_resp_seconds":{:.3f},"handshake_ms_p50":{:.1f},"handshake_ms_p99":{:.1f},"handshake_ms_max":{:.1f},"auth_wait_ms_max":{:.1f})",
        v.size(), swarm - static_cast<int>(v.size()), codes, tunnel_codes, failures, last_auth_resp,
        pct(0.5), pct(0.99), v.empty() ? 0.0 : v.back(), auth_wait_ms_max);
  }

  void Settle() {
    if (setting_up) setting_up->release();
    if (settled.fetch_add(1) + 1 != swarm || swarm <= 1) return;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Line(fmt::format(
        R"({{"event":"swarm_ready","sessions":{},"connected":{},"authenticated":{},"tunnels":{},"failed":{},"seconds":{:.3f},{}}})",
        swarm, connected.load(), authenticated.load(), tunnels.load(), failed.load(), secs,
        AnswerFields()));
  }
};

// Counts the session as settled when it leaves the scope that sets it up.
struct SettleOnce {
  Tally* t;
  bool done = false;
  void operator()() {
    if (!done) t->Settle();
    done = true;
  }
  ~SettleOnce() { (*this)(); }
};

// Prints every control message after index `from` as it arrives.
asio::awaitable<void> Printer(std::shared_ptr<Agent> a, std::size_t from, Context ctx) {
  std::size_t i = from;
  const std::string any;
  for (;;) {
    auto m = co_await a->WaitMessage(ctx, any, i);
    if (!m.ok()) co_return;
    Line(EventLine("message", a->SessionID(), *m));
    i = m->index + 1;
  }
}

asio::awaitable<int> RunSession(const Config& cfg, int index, Context ctx, Tally& tally) {
  Options o = cfg.opts;
  if (!cfg.tokens.empty()) o.token = cfg.tokens[static_cast<std::size_t>(index) % cfg.tokens.size()];
  std::vector<proto::TunnelReq> want = cfg.tunnels;
  std::shared_ptr<Agent> agent;
  // Every way out closes the session: its accept loop holds the agent, so
  // an agent left open on an early return (a refused auth, a failed tunnel
  // request) would outlive the run.
  struct closeAtEnd {
    std::shared_ptr<Agent>& a;
    ~closeAtEnd() {
      if (a) a->Close();
    }
  } close_at_end{agent};
  SettleOnce settle{&tally};
  const std::string credential = o.token;
  Placement placed;
  const bool given_resume = !cfg.resume_credential.empty();
  if (given_resume) {
    placed.url = cfg.opts.url;
    placed.server_id = cfg.server_id;
    placed.resume = cfg.resume_credential;
  }
  for (int round = 0; round <= cfg.reconnects; ++round) {
    if (agent) agent->Close();
    if (round > 0 && cfg.round_rate > 0) {
      asio::steady_timer pace(co_await asio::this_coro::executor, tally.RoundSlot(cfg.round_rate));
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ctx.Done()) break;
    }
    if (cfg.rotate_users && !cfg.tokens.empty() && round > 0) {
      auto i = static_cast<std::size_t>(index), k = static_cast<std::size_t>(round);
      std::size_t at = (i + k * static_cast<std::size_t>(tally.swarm)) % cfg.tokens.size();
      // Another user cannot reclaim this one's hosts: it asks afresh.
      if (cfg.tokens[at] != o.token) want = cfg.tunnels;
      o.token = cfg.tokens[at];
    }
    auto began = std::chrono::steady_clock::now();
    const bool resuming =
        given_resume || (cfg.resume && round > 0 && !placed.resume.empty());
    if (!cfg.broker.empty() && !resuming) {
      proto::BrokerRequest breq = BrokerRequestFor(cfg, o, want, placed);
      auto asked = co_await AskBroker(ctx, cfg.broker, credential, breq, cfg.broker_ca_file);
      if (!asked.ok()) {
        ++tally.failed;
        Line(ErrorLine("broker", index, asked.error()));
        co_return 1;
      }
      if (!cfg.quiet) {
        Line(fmt::format(R"({{"event":"broker","session_index":{},"status":{},"answer":{}}})", index,
                         asked->status, asked->body.empty() ? "null" : asked->body));
      }
      if (asked->status != 200) {
        ++tally.failed;
        co_return 2;
      }
      placed.url = asked->resp.URL.empty() ? cfg.opts.url : asked->resp.URL;
      placed.server_id = asked->resp.ServerID;
      placed.resume = asked->resp.Resume;
      o.url = placed.url;
      o.token = asked->resp.Ticket;
      o.proof.clear();
      o.proof_time = 0;
    } else if (resuming) {
      o.url = placed.url;
      o.token = placed.resume;
    }
    auto c = co_await Agent::Connect(ctx, o);
    if (!c.ok()) {
      ++tally.failed;
      tally.ConnectFailed(c.error());
      if (!cfg.quiet) Line(ErrorLine("connect", index, c.error()));
      co_return 1;
    }
    agent = *c;
    if (resuming && cfg.client_key && cfg.resume_proof_twice && !placed.proof.empty()) {
      agent->SetProof(placed.proof, placed.proof_time);
    } else if (resuming && cfg.client_key) {
      // A fresh proof over this connection's exporter.
      int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
      auto proof = cfg.client_key->Proof(placed.server_id, at, agent->Exporter());
      if (!proof.ok()) {
        ++tally.failed;
        Line(ErrorLine("proof", index, proof.error()));
        co_return 1;
      }
      agent->SetProof(*proof, at);
      placed.proof = *proof;
      placed.proof_time = at;
    }
    ++tally.connected;
    if (cfg.extra_before_auth) {
      for (int i = 0; i < cfg.extra_streams; ++i) (void)co_await agent->OpenStream(ctx);
    }
    if (o.no_control_stream) {
      bool closed = co_await agent->WaitClosed(ctx);
      if (!cfg.quiet) {
        Line(fmt::format(R"({{"event":"closed","session_index":{},"by_server":{}}})", index,
                         closed ? "true" : "false"));
      }
      co_return 0;
    }
    auto auth_sent = std::chrono::steady_clock::now();
    auto ar = co_await agent->Authenticate(ctx);
    if (!ar.ok()) {
      // No answer at all: said even in a swarm, where it should never happen.
      ++tally.failed;
      Line(ErrorLine("auth", index, ar.error()));
      co_return 1;
    }
    if (round == 0) tally.Answered(began, auth_sent, *ar);
    if (!cfg.quiet) {
      for (const auto& m : agent->Messages()) Line(EventLine("message", agent->SessionID(), m));
    }
    if (!ar->OK) {
      ++tally.failed;
      co_return 2;
    }
    ++tally.authenticated;
    if (!cfg.extra_before_auth) {
      for (int i = 0; i < cfg.extra_streams; ++i) (void)co_await agent->OpenStream(ctx);
    }
    std::vector<proto::TunnelReq> next;
    bool refused = false;
    for (const auto& req : want) {
      auto r = co_await agent->RequestTunnel(ctx, req);
      if (!r.ok()) {
        ++tally.failed;
        if (!cfg.quiet) Line(ErrorLine("tunnel_req", index, r.error()));
        co_return 1;
      }
      if (!r->TunnelID.empty()) {
        ++tally.tunnels;
        if (!cfg.quiet || cfg.print_tunnels) Line(TunnelLine(agent->SessionID(), req, *r));
        next.push_back(ReclaimRequest(req, *r));
      } else {
        if (!cfg.quiet) {
          Line(fmt::format(R"({{"event":"tunnel_refused","session":"{}","error_code":"{}","error":{}}})",
                           agent->SessionID(), r->ErrorCode,
                           json::Marshal(r->Error).value_or("\"\"")));
        }
        tally.TunnelRefused(r->ErrorCode);
        next.push_back(req);
        refused = true;
      }
    }
    // The next round asks to get back what this one held.
    want = std::move(next);
    if (refused && cfg.refused_wait_ms > 0 && round < cfg.reconnects) {
      asio::steady_timer pause(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(cfg.refused_wait_ms));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ctx.Done()) break;
    }
  }
  settle();
  auto ex = co_await asio::this_coro::executor;
  if (!cfg.quiet && !o.no_read_control) {
    asio::co_spawn(ex, Printer(agent, agent->Messages().size(), ctx), asio::detached);
  }
  co_await agent->WaitClosed(ctx);
  if (cfg.close_tunnels && !agent->Closed()) {
    auto held = agent->Tunnels();
    for (const auto& t : held) (void)co_await agent->CloseTunnel(Context(), t.second.TunnelID);
  }
  auto st = agent->Stats();
  tally.bytes_to_local += st.bytes_to_local;
  tally.bytes_from_local += st.bytes_from_local;
  if (!cfg.quiet) {
    Line(fmt::format(
        R"({{"event":"stats","session":"{}","streams":{},"bytes_to_local":{},"bytes_from_local":{},"closed_by_server":{}}})",
        agent->SessionID(), st.streams, st.bytes_to_local, st.bytes_from_local,
        agent->Closed() && !ctx.Done() ? "true" : "false"));
  }
  agent->Close();
  co_return 0;
}

// One full TLS handshake with the server of the wss:// URL (no session
// resumption), timed from the dial like an agent's answer, then held until
// the end like a session.
asio::awaitable<int> RunHandshake(const Config& cfg, int index, Context ctx, Tally& tally) {
  SettleOnce settle{&tally};
  auto began = std::chrono::steady_clock::now();
  std::string_view url = cfg.opts.url;
  if (!url.starts_with("wss://")) {
    ++tally.failed;
    Line(ErrorLine("handshake", index, Error::New("testagent: --handshake-only needs a wss:// URL")));
    co_return 1;
  }
  std::string_view hostport = url.substr(6, url.find('/', 6) == std::string_view::npos
                                                ? std::string_view::npos
                                                : url.find('/', 6) - 6);
  auto colon = hostport.rfind(':');
  std::string host(hostport.substr(0, colon));
  std::string port(colon == std::string_view::npos ? "443" : hostport.substr(colon + 1));
  std::string dial_host = testagent::LoopbackFor(host);
  if (dial_host.empty()) dial_host = host;
  Context hctx;
  CancelFunc hcancel;
  std::tie(hctx, hcancel) = WithTimeout(ctx, cfg.opts.timeout);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  // Dialled as the agents' own dial does: an address given as such at once,
  // a name through the resolver, so that both edges meet the same client.
  platform::ConnectTCPResult c = co_await platform::ConnectTCP(hctx, sock, dial_host, port);
  Error err;
  if (c.at_resolve) {
    err = Wrapf(c.err, "testagent: resolve {}", hostport);
  } else if (c.err && hctx.Err()) {
    err = c.err;  // a connect the time-out cut short: the time-out alone
  } else {
    err = Wrapf(c.err, "testagent: connect {}", hostport);
  }
  platform::StreamPtr tls;
  if (!err) {
    platform::tls::TLSClientOptions to;
    to.server_name = cfg.opts.server_name.empty() ? host : cfg.opts.server_name;
    to.ca_pem = cfg.ca_pem;
    to.context = cfg.opts.tls_context;
    platform::StreamPtr raw = platform::NewTCPStream(std::move(sock));
    auto t = co_await platform::tls::TLSClientHandshake(hctx, raw, to);
    if (t.ok()) tls = *t;
    else err = t.error();
  }
  hcancel();
  if (err) {
    ++tally.failed;
    Line(ErrorLine("handshake", index, err));
    co_return 1;
  }
  ++tally.connected;
  proto::AuthResp done;
  done.OK = true;
  tally.Answered(began, began, done);
  settle();
  (void)co_await Sleep(ctx, std::chrono::hours(24 * 365));
  tls->Close();
  co_return 0;
}

// The host and port of a ws:// or wss:// URL (the scheme's port when none).
std::pair<std::string, std::string> URLHostPort(std::string_view url) {
  std::string_view rest = url;
  std::string def = "80";
  if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
    def = "443";
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  }
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {std::string(rest), def};
  return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// Rounds of bare TCP connections to the URL's server at the swarm's round
// rate: each round closes the last connection and opens the next, which it
// holds until its following round, as a churning session holds its own.
asio::awaitable<int> RunConnectOnly(const Config& cfg, int index, Context ctx, Tally& tally) {
  SettleOnce settle{&tally};
  auto [host, port] = URLHostPort(cfg.opts.url);
  std::string dial_host = testagent::LoopbackFor(host);
  if (dial_host.empty()) dial_host = host;
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::ip::tcp::socket> held;
  for (int round = 0; round <= cfg.reconnects; ++round) {
    if (held) {
      boost::system::error_code ignored;
      held->close(ignored);
      held.reset();
    }
    if (round > 0 && cfg.round_rate > 0) {
      asio::steady_timer pace(ex, tally.RoundSlot(cfg.round_rate));
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (ctx.Done()) break;
    auto [cctx, ccancel] = WithTimeout(ctx, cfg.opts.timeout);
    asio::ip::tcp::socket sock(ex);
    platform::ConnectTCPResult c = co_await platform::ConnectTCP(cctx, sock, dial_host, port);
    ccancel();
    if (c.err) {
      if (ctx.Done()) break;
      ++tally.failed;
      tally.ConnectFailed(c.err);
      co_return 1;
    }
    ++tally.connected;
    if (round == 0) settle();
    held.emplace(std::move(sock));
  }
  if (held) {
    boost::system::error_code ignored;
    held->close(ignored);
  }
  co_return 0;
}

proto::TunnelReq ParseTunnel(const std::string& proto_name, const std::string& local) {
  proto::TunnelReq r;
  r.Proto = proto_name;
  r.LocalAddr = local;
  r.Name = proto_name;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quorvane-testagent: a tunnel agent for tests and benchmarks"};
  Config cfg;
  std::vector<std::string> http, tcp, basic_auth;
  std::string subdomain, hostname, name, token_file, reclaim_hostname;
  int remote_port = 0, reclaim_port = 0, swarm = 1, threads = 0;
  app.add_option("--url", cfg.opts.url, "agent endpoint, ws://HOST:PORT/_quorvane/tunnel or wss://...")
      ->required();
  app.add_option("--ca-file", cfg.opts.ca_file, "wss: PEM file of trusted roots");
  app.add_option("--server-name", cfg.opts.server_name, "wss: TLS server name to send and verify");
  std::vector<std::string> resolve;
  app.add_option("--resolve", resolve,
                 "HOST:PORT:ADDRESS: dial ADDRESS for URLs (--url or the broker's) of HOST:PORT, "
                 "keeping HOST as the Host header and TLS name (repeatable)");
  app.add_option("--token", cfg.opts.token,
                 "authtoken (better: the environment variable QUORVANE_AUTHTOKEN)");
  app.add_option("--token-file", token_file, "file of authtokens, one per line (a swarm's users)");
  app.add_option("--client-version", cfg.opts.client_version, "\"client_version\" sent in auth");
  app.add_option("--protocol-version", cfg.opts.protocol_version, "\"protocol_version\" sent in auth");
  app.add_option("--os", cfg.opts.os);
  app.add_option("--arch", cfg.opts.arch);
  app.add_option("--http", http, "open an http tunnel to this local address (repeatable)");
  app.add_option("--tcp", tcp, "open a tcp tunnel to this local address (repeatable)");
  app.add_option("--name", name, "\"name\" of the tunnels");
  app.add_option("--subdomain", subdomain, "\"subdomain\" of the http tunnels");
  app.add_option("--hostname", hostname, "\"hostname\" of the http tunnels");
  app.add_option("--reclaim-hostname", reclaim_hostname,
                 "\"reclaim_hostname\" of the http tunnels (a host name held before)");
  app.add_option("--remote-port", remote_port, "\"remote_port\" of the tcp tunnels");
  app.add_option("--reclaim-port", reclaim_port,
                 "\"reclaim_port\" of the tcp tunnels (a port held before)");
  app.add_option("--basic-auth", basic_auth, "USER:PASSWORD for the http tunnels (repeatable)");
  app.add_option("--frame-size", cfg.opts.frame_size,
                 "largest WebSocket frame written: messages are cut into frames of at most this "
                 "size, one socket write each (0: one frame per message)");
  app.add_option("--frames-per-write", cfg.opts.frames_per_write,
                 "WebSocket frames gathered into one socket write, of one cut message or of the "
                 "multiplexer's messages written together (1-16; default 1, each its own write)")
      ->check(CLI::Range(1, 16));
  app.add_flag("--no-control-stream", cfg.opts.no_control_stream, "open no control stream");
  app.add_option("--first-type", cfg.opts.first_type, "send this message type instead of auth");
  app.add_option("--first-payload", cfg.opts.first_payload, "JSON payload of --first-type");
  app.add_option("--extra-streams", cfg.extra_streams, "open this many streams of our own");
  app.add_flag("--extra-streams-before-auth", cfg.extra_before_auth, "open them before auth");
  app.add_flag("--no-read-control", cfg.opts.no_read_control,
               "never read the control stream after auth_resp");
  app.add_option("--reconnect", cfg.reconnects,
                 "reconnect this many times, asking for the same tunnels with the reclaim fields");
  app.add_option("--refused-wait", cfg.refused_wait_ms,
                 "reconnecting: milliseconds to wait after a refused tunnel request");
  app.add_option("--round-rate", cfg.round_rate,
                 "reconnecting: rounds per second of the whole swarm (0: as fast as answered)");
  app.add_flag("--rotate-users", cfg.rotate_users,
               "reconnecting: each round of a session with the next unused token of the file");
  app.add_option("--swarm", swarm, "hold this many sessions at once");
  int swarm_ramp = 256;
  app.add_option("--swarm-ramp", swarm_ramp,
                 "sessions of a swarm setting up at the same time (0: all at once)");
  double wait_secs = 0;
  app.add_option("--timeout", wait_secs,
                 "seconds to wait for each answer of the server (default 10)");
  app.add_flag("--print-tunnels", cfg.print_tunnels, "swarm: print each tunnel's line too");
  app.add_option("--duration", cfg.duration, "seconds to hold the sessions (0: until a signal)");
  app.add_flag("--close-tunnels", cfg.close_tunnels, "send tunnel_close for each tunnel at the end");
  app.add_option("--threads", threads, "event-loop threads (0: one per core)");
  app.add_flag("--handshake-only", cfg.handshake_only,
               "only a full TLS handshake with the wss:// URL's server per session, held until "
               "the end (a reference for a burst of agents)");
  app.add_flag("--connect-only", cfg.connect_only,
               "only a TCP connection to the URL's server per round, held until the next "
               "round (with --reconnect and --round-rate: a churn's accepts and closes without "
               "its sessions)");
  std::string client_key_file;
  app.add_option("--client-key", client_key_file,
                 "Ed25519 client key file (PKCS#8 PEM; made when missing): its public key goes "
                 "to the broker as \"client_key\" for a resume credential");
  app.add_option("--broker", cfg.broker,
                 "broker mode: POST the credential and tunnels to this URL (.../api/v1/agent/"
                 "connect), print the answer, connect to its \"url\" (--url when empty) with "
                 "the ticket");
  app.add_option("--broker-ca-file", cfg.broker_ca_file, "https broker: PEM file of trusted roots");
  app.add_flag("--resume", cfg.resume,
               "broker mode: reconnections present the resume credential with a fresh proof "
               "instead of asking the broker again");
  app.add_option("--resume-credential", cfg.resume_credential,
                 "present this resume credential (with --client-key and --server-id) from the "
                 "first connection on, each time with a proof over the connection");
  app.add_option("--server-id", cfg.server_id,
                 "the server a --resume-credential's proofs are signed for");
  app.add_flag("--resume-proof-twice", cfg.resume_proof_twice,
               "with --resume or --resume-credential: every resumption after the first sends the first one's proof "
               "again instead of a fresh one (a replayed proof)");
  CLI11_PARSE(app, argc, argv);
  for (const auto& r : resolve) {
    std::size_t last = r.rfind(':');
    if (last == std::string::npos || last == 0 || r.rfind(':', last - 1) == std::string::npos) {
      std::fprintf(stderr, "quorvane-testagent: --resolve wants HOST:PORT:ADDRESS, not %s\n",
                   r.c_str());
      return 1;
    }
    cfg.opts.resolve[r.substr(0, last)] = r.substr(last + 1);
  }

  if (!client_key_file.empty()) {
    auto k = ClientKey::LoadOrCreate(client_key_file);
    if (!k.ok()) {
      std::fprintf(stderr, "quorvane-testagent: %s\n", k.error().Message().c_str());
      return 1;
    }
    cfg.client_key = std::move(*k);
  }
  if (wait_secs > 0) {
    cfg.opts.timeout = std::chrono::milliseconds(static_cast<int64_t>(wait_secs * 1000));
  }
  if (cfg.opts.token.empty()) {
    if (const char* t = std::getenv("QUORVANE_AUTHTOKEN")) cfg.opts.token = t;
  }
  if (cfg.handshake_only && !cfg.opts.ca_file.empty()) {
    std::ifstream f(cfg.opts.ca_file);
    if (!f) {
      std::fprintf(stderr, "quorvane-testagent: cannot read %s\n", cfg.opts.ca_file.c_str());
      return 1;
    }
    cfg.ca_pem.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (cfg.opts.url.starts_with("wss://")) {
    // One OpenSSL client context for every session of the process: built
    // per dial (roots parsed, store set up), it cost the swarm about as
    // much CPU as the handshakes themselves, on the machine the servers it
    // measures run on.
    platform::tls::TLSClientOptions to;
    if (!cfg.opts.ca_file.empty()) {
      std::ifstream f(cfg.opts.ca_file);
      if (!f) {
        std::fprintf(stderr, "quorvane-testagent: cannot read %s\n", cfg.opts.ca_file.c_str());
        return 1;
      }
      to.ca_pem.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    auto made = platform::tls::TLSClientContext::New(to);
    if (!made.ok()) {
      std::fprintf(stderr, "quorvane-testagent: %s\n", made.error().Message().c_str());
      return 1;
    }
    cfg.opts.tls_context = *made;
  }
  if (!token_file.empty()) {
    std::ifstream f(token_file);
    if (!f) {
      std::fprintf(stderr, "quorvane-testagent: cannot read %s\n", token_file.c_str());
      return 1;
    }
    for (std::string line; std::getline(f, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) cfg.tokens.push_back(line);
    }
  }
  for (const auto& l : http) {
    auto r = ParseTunnel("http", l);
    r.Subdomain = subdomain;
    r.Hostname = hostname;
    r.ReclaimHostname = reclaim_hostname;
    r.BasicAuth = basic_auth;
    if (!name.empty()) r.Name = name;
    cfg.tunnels.push_back(r);
  }
  for (const auto& l : tcp) {
    auto r = ParseTunnel("tcp", l);
    r.RemotePort = remote_port;
    r.ReclaimPort = reclaim_port;
    if (!name.empty()) r.Name = name;
    cfg.tunnels.push_back(r);
  }
  cfg.quiet = swarm > 1;
  if (swarm < 1) swarm = 1;

  // A swarm holds a socket per session: the whole allowance of open files.
  (void)platform::http::RaiseOpenFileLimit();
  // A swarm's sessions set up at once on every loop, each thread with its own
  // malloc arena, whose heap glibc grew and trimmed again page by page as the
  // handshakes came and went: in a burst of 3,000 about 7.5 mprotect calls
  // per session, each a TLB shoot-down on every CPU running the swarm (the
  // nginx reference pays less of it, its swarm holding only handshakes).
  // The test agent keeps what it freed for the next session instead.
  if (swarm > 1) {
    mallopt(M_TOP_PAD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
  }
  Runtime rt(threads);
  auto [root, cancel] = WithCancel(Context());
  if (cfg.duration > 0) {
    auto [tctx, tcancel] = WithTimeout(root, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::duration<double>(cfg.duration)));
    root = tctx;
    cancel = tcancel;
  }
  asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([cancel](boost::system::error_code ec, int) {
    if (!ec) cancel();
  });
  asio::signal_set report(rt.io(), SIGUSR1);
  std::function<void(boost::system::error_code, int)> on_report =
      [&report, &on_report](boost::system::error_code ec, int) {
        if (ec) return;
        auto w = platform::mux::SendWindowWaits();
        Line(fmt::format(R"({{"event":"window_waits","stalls":{},"waited_ns":{},"waiting":{}}})",
                         w.stalls, w.waited.count(), w.waiting));
        report.async_wait(on_report);
      };
  report.async_wait(on_report);

  Tally tally;
  auto start = std::chrono::steady_clock::now();
  tally.swarm = swarm;
  tally.start = start;
  std::unique_ptr<std::counting_semaphore<1 << 20>> ramp;
  if (swarm > 1 && swarm_ramp > 0) {
    ramp = std::make_unique<std::counting_semaphore<1 << 20>>(swarm_ramp);
    tally.setting_up = ramp.get();
  }
  std::vector<std::future<int>> results;
  for (int i = 0; i < swarm; ++i) {
    if (ramp) ramp->acquire();
    auto p = std::make_shared<std::promise<int>>();
    results.push_back(p->get_future());
    auto done = [p](std::exception_ptr e, int rc) { p->set_value(e ? 1 : rc); };
    // The sessions in turn on every loop: on loop 0 alone a swarm was one
    // thread whatever --threads said, and its TLS handshakes, not the
    // server, set the pace of a burst. A loop is one thread, so a session
    // runs on the loop's own executor: a strand around it serialised
    // nothing more and cost a hop through the strand's queue at every
    // completion of the session's handshake, upgrade and control stream.
    auto ex = rt.NextLoop();
    if (cfg.connect_only) {
      asio::co_spawn(ex, RunConnectOnly(cfg, i, root, tally), done);
    } else if (cfg.handshake_only) {
      asio::co_spawn(ex, RunHandshake(cfg, i, root, tally), done);
    } else {
      asio::co_spawn(ex, RunSession(cfg, i, root, tally), done);
    }
  }
  int rc = 0;
  for (auto& f : results) rc = std::max(rc, f.get());
  signals.cancel();
  report.cancel();
  if (swarm > 1) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Line(fmt::format(
        R"({{"event":"swarm","sessions":{},"connected":{},"authenticated":{},"tunnels":{},"failed":{},"seconds":{:.3f},"bytes_to_local":{},"bytes_from_local":{},{}}})",
        swarm, tally.connected.load(), tally.authenticated.load(), tally.tunnels.load(),
        tally.failed.load(), secs, tally.bytes_to_local.load(), tally.bytes_from_local.load(),
        tally.AnswerFields()));
  }
  return rc;
}
