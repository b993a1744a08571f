// One live public endpoint of an agent: an HTTP tunnel (a public host name)
// or a TCP tunnel (a public port), with its owner's plan, request bucket,
// connection slots, basic-auth list, counters, open connections and the
// dialler of its streams to the agent. The edge proxies requests through it;
// the registry indexes it and ends it once.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/transport.h"
#include "internal/platform/log/log.h"
#include "internal/platform/stream/stream.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/store/records.h"
#include "internal/server/tunnel/authority.h"
#include "internal/server/types/records.h"

namespace qv::ratelimit {
class Limiter;
}

namespace qv {
class Semaphore;
}

namespace qv::tunnel {

class Registry;
class Session;

// One basic-auth credential: the SHA-256 of the user name and of the password.
struct BasicCredential {
  std::array<unsigned char, 32> User{};
  std::array<unsigned char, 32> Password{};
};

class Tunnel : public types::ByteCounter, public std::enable_shared_from_this<Tunnel> {
 public:
  ~Tunnel() override;

  const std::string& ID() const { return id; }
  const std::string& Name() const { return name; }
  const std::string& Proto() const { return proto; }
  std::string Hostname() const;
  int Port() const;
  std::string PublicURL() const;
  int64_t UserID() const { return user_id; }
  std::string SessionID() const;
  // A fresh copy of the plan the tunnel was built with.
  store::Plan Plan() const { return *plan; }
  // Whether the plan shows browsers the interstitial (asked on every request:
  // no copy of the plan).
  bool ShowInterstitial() const { return plan->ShowInterstitial; }
  bool Unconfirmed() const { return unconfirmed.load(); }
  uint64_t LocalSeq() const { return local_seq; }
  // "%s %s (%s)" of proto, public URL and ID.
  std::string String() const;

  // The HTTP pool of connections to the agent; for a TCP tunnel a sender
  // that refuses every request ("tunnel: not an http tunnel").
  std::shared_ptr<platform::http::RoundTripper> Transport() const;
  // The same for a caller that holds the tunnel for as long as it uses the
  // answer: no reference taken, where every loop's requests of one tunnel
  // would otherwise share the count of one object.
  platform::http::RoundTripper& TransportRef() const;

  // A connection to the agent on a new stream whose header names this
  // tunnel, its proto and remote_addr; never waits for a slot.
  boost::asio::awaitable<Result<platform::StreamPtr>> OpenStream(const Context& ctx,
                                                                 const std::string& remote_addr);
  // The HTTP pool's dialler: the same, waiting up to 5 s for a slot.
  boost::asio::awaitable<Result<platform::StreamPtr>> DialTransport(const Context& ctx,
                                                                    const std::string& remote_addr);

  // One token of the request bucket; true without a bucket.
  bool AllowRequest();
  // The basic-auth gate, in constant time over every credential.
  bool CheckBasicAuth(const platform::http::Request& req) const;
  // Counts one proxied request (here and at the limiter).
  void AddRequest();
  // Whether the user's monthly quota is used up, asked of lim: through the
  // tunnel's own user handle when lim is the registry's limiter (no look-up
  // of the user), else by user id.
  boost::asio::awaitable<bool> QuotaExceeded(Context ctx, Limiter& lim);
  // Its answer at once when the tunnel's user handle knows it without a wait
  // (*over set, true); false: await QuotaExceeded.
  bool QuotaExceededNow(const Limiter& lim, bool* over) const;
  void AddBytes(int64_t bytes_in, int64_t bytes_out) override;
  // The listing view; ServerID empty.
  types::TunnelInfo Info() const;

  // ---- Package-internal (registry, sessions, allocation, TCP) ----

  // Takes a connection slot; the release function frees it once.
  boost::asio::awaitable<Result<std::function<void()>>> acquireConn(const Context& ctx, bool wait);
  // Takes a connection slot that the caller frees with releaseSlot, exactly
  // once (the dial's connection does at its close).
  boost::asio::awaitable<Error> acquireSlot(const Context& ctx, bool wait);
  // acquireSlot's case without a wait: a free slot taken at once; false when
  // none is free or the tunnel has ended (acquireSlot then decides).
  bool tryAcquireSlot();
  void releaseSlot();
  boost::asio::awaitable<Result<platform::StreamPtr>> dial(const Context& ctx,
                                                           const std::string& remote_addr,
                                                           bool wait);
  // An open connection's place among the tunnel's open connections: a link
  // kept in the connection itself, so that tracking one allocates nothing
  // (a pool under many visitors dials and closes one for every few
  // requests, and a TCP tunnel tracks every visitor). The dialled
  // connections of the HTTP pool and the TCP tunnel's visitor pairs alike.
  struct ConnLink {
    ConnLink* prev = nullptr;  // mu
    ConnLink* next = nullptr;  // mu
    bool linked = false;       // mu
    // Called under mu: a hold on the connection, or none once its
    // destructor runs (which unlinks it under mu before its memory goes,
    // see untrack). Takes no lock.
    virtual std::shared_ptr<ConnLink> Hold() = 0;
    // Called outside mu, once, on the hold shutdown took: closes the
    // connection (it may call untrack, which then finds it unlinked).
    virtual void CloseAtEnd() = 0;

   protected:
    ~ConnLink() = default;
  };
  // Links an open connection; false once shut down (the caller then closes
  // it). untrack unlinks it, nothing when it no longer is linked (after
  // shutdown took it, or twice); shutdown closes the linked ones.
  bool track(ConnLink* l);
  void untrack(ConnLink* l);
  bool isClosed() const;
  // Ends the tunnel's connections; true only for the call that did it.
  bool shutdown();
  std::vector<log::Attr> logAttrs() const;

  std::string id;
  std::string name;
  std::string proto;
  int64_t user_id = 0;
  // Never null once built; one immutable record shared by every tunnel made
  // under an equal plan (thousands of tunnels, a handful of plans).
  std::shared_ptr<const store::Plan> plan;
  Time started_at{};
  std::string local_addr;
  std::shared_ptr<Registry> reg;
  // The user's handle at the registry's limiter; null for a tunnel built
  // without one (requests then go by user id).
  std::shared_ptr<UserLimiter> usage;
  std::shared_ptr<Session> sess;
  // Null without credentials (nearly every tunnel): no gate.
  std::unique_ptr<const std::vector<BasicCredential>> basic_auth;
  std::unique_ptr<ratelimit::Limiter> rl;
  // The connection slots of a plan with a connection limit (maxConns > 0),
  // made by the first connection (connSlots): an idle tunnel holds none.
  int maxConns = 0;
  std::once_flag slots_once;
  std::shared_ptr<Semaphore> slots;
  Semaphore* connSlots();
  uint64_t local_seq = 0;

  std::atomic<int64_t> bytes_in{0};
  std::atomic<int64_t> bytes_out{0};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> active_conns{0};

  // The tunnel's context: a child of its session's, ended by shutdown; once
  // shut down, one that has ended. Made by the first caller that needs it
  // (a connection's dial, a TCP tunnel's listener): an idle HTTP tunnel
  // holds none.
  Context Ctx();
  // Once the allocation is done: gives up the context that it made for the
  // tunnel (ending it), unless someone has taken it or the tunnel has ended.
  void releaseIdleCtx();

  // Under mu: the public name, the TCP listener, the closed flag, the
  // context and the open connections.
  mutable std::mutex mu;
  std::string hostname;
  // A TCP tunnel's URL; empty for an HTTP tunnel, whose URL is made from
  // hostname when asked for (publicURLLocked).
  std::string public_url;
  std::string publicURLLocked() const;
  platform::http::ListenerPtr ln;
  int port = 0;
  bool closed = false;
  bool ctx_taken = false;  // Ctx() has given it out
  // The flags of other guards, here where they take no padding.
  std::atomic<bool> unconfirmed{false};
  // The start and end reports, a state machine of flags with no lock held
  // across the authority's calls: admitted (the admission was asked), then
  // starting and started around the start report, ended once by whichever
  // end comes first. An end that comes while the start is being reported
  // only sets ended; the starter then reports the end after its start, so
  // the authority hears each once and the start first.
  enum : uint8_t { recAdmitted = 1, recStarting = 2, recStarted = 4, recEnded = 8 };
  std::atomic<uint8_t> rec{0};
  // Guarded by the registry's mutex.
  bool detached = false;
  // The tunnel's context and its cancel function while made.
  struct OwnCtx {
    Context ctx;
    CancelFunc cancel;
  };
  std::unique_ptr<OwnCtx> own_ctx;
  ConnLink* conns = nullptr;  // the open connections, newest first (mu)
  // HTTP tunnels: the pool, whose dialler opens this tunnel's streams; made
  // by the first Transport() (written once, under mu).
  mutable std::once_flag transport_once;
  mutable std::shared_ptr<platform::http::Transport> transport;
  // The stream header's JSON up to the visitor's address, the same for
  // every stream of the tunnel: made at the first dial that sends its
  // header with the first write (written once, under header_once).
  std::once_flag header_once;
  std::string header_head;

  // The TunnelOpen saved at admission, kept only until the start report has
  // used it. Used only by the allocation's own steps, one after another.
  std::unique_ptr<TunnelOpen> open;
};

using TunnelPtr = std::shared_ptr<Tunnel>;

// A public TCP connection and the agent stream that serves it. The lock
// orders attaching the stream against closing the pair, so a stream opened
// while the tunnel closes is always closed. Tracked among its tunnel's open
// connections (trackIn), which then needs it owned by a shared_ptr.
class connPair final : public Tunnel::ConnLink, public std::enable_shared_from_this<connPair> {
 public:
  explicit connPair(platform::StreamPtr pub) : pub_(std::move(pub)) {}
  // A pair dropped while still tracked leaves its tunnel's list first.
  ~connPair();
  // Tracks the pair in t until untrack (or its destruction); false once t
  // has ended. Called by the pair's owner alone, as is untrack.
  bool trackIn(const TunnelPtr& t);
  void untrack();
  // Stores the stream unless the pair is closed already (then false).
  bool setStream(platform::StreamPtr s);
  // Marks the pair closed, closes the public connection (on its own loop,
  // from whichever thread this is called), then the stream.
  void Close();
  const platform::StreamPtr& conn() const { return pub_; }
  platform::StreamPtr stream() const;

  std::shared_ptr<ConnLink> Hold() override;
  void CloseAtEnd() override { Close(); }

 private:
  TunnelPtr tracker_;  // the tunnel that tracks the pair (owner only)
  mutable std::mutex mu_;
  bool closed_ = false;
  platform::StreamPtr pub_;
  platform::StreamPtr stream_;
};

}  // namespace qv::tunnel
