// The hello and the node's registration: the hello read and cleaned, a
// freshly provisioned key promoted before the answer, the answer, the
// connection registered as the node's current one (replacing an older
// one), run to its end and unregistered, and the node's leases released
// when it stays away.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <regex>

#include "internal/platform/context/await.h"
#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/websocket/websocket.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/cluster/channel/channel.h"
#include "internal/server/cluster/channel/node.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/clusterproto/wire.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using namespace std::chrono_literals;

const Error errHubStopping = Error::New("cluster: the control server is stopping");
// runNode compares against this value to close with 4401; other registration errors close with
// 1001, which speaks of a restart and not of a bad key.
const Error errNodeKeyRevoked = Error::New("cluster: the node's key was revoked");

namespace {

// regex_match has to cover the whole string, so one bad character anywhere makes the field fail.
bool matches(const std::string& s, const std::regex& re) { return std::regex_match(s, re); }


bool inSet(const std::string& s, std::initializer_list<const char*> set) {
  for (const char* x : set) {
    if (s == x) return true;
  }
  return false;
}

// An advertised agent URL as the node may announce it: ws or wss, a host, no
// user information, the path "/_quorvane/tunnel" exactly, no query or
// fragment; its own written form, else empty.
std::string validAgentURL(std::string_view raw) {
  std::string t(qv::TrimSpace(raw));
  // The length limit applies after trimming, so surrounding blanks do not count towards the 512.
  if (t.empty() || t.size() > 512) return "";
  auto u = boost::urls::parse_absolute_uri(t);
  if (!u) return "";
  std::string scheme = qv::ToLower(std::string(u->scheme()));
  if (scheme != "ws" && scheme != "wss") return "";
  if (u->host().empty() || u->has_userinfo() || u->has_query() || u->has_fragment()) return "";
  // Compared in its encoded form, so a percent-escaped spelling such as "/_quorvane/%74unnel" is
  // turned down although it decodes to the same path.
  if (u->encoded_path() != "/_quorvane/tunnel") return "";
  return std::string(u->buffer());
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads a.size() bytes
// from both, so the two keys must have equal length.
bool sameKey(const clusterproto::PublicKey& a, const clusterproto::PublicKey& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Bounds a clock offset to 2^40 ms either way, about 34.8 years, so that an absurd time sent by a
// node still gives a number of modest size.
int64_t clampOffset(int64_t ms) {
  constexpr int64_t kMax = int64_t{1} << 40;
  return std::clamp<int64_t>(ms, -kMax, kMax);
}

// Copies the hello field by field and leaves a text field that fails its check at its default, so
// one odd value does not cost the node its connection. NodeID is copied as it is because
// processHello has already compared it with the authenticated id. A new field of the hello stays
// lost until it is copied here.
clusterproto::Hello nodeChannel::sanitizeHello(const clusterproto::Hello& in) const {
  static const std::regex version_re("^[0-9A-Za-z.+-]{1,64}$");
  static const std::regex host_re("^[A-Za-z0-9.-]{1,253}$");
  static const std::regex cap_re("^[a-z0-9_.-]{1,32}$");
  static const std::regex range_re("^[0-9]{1,5}-[0-9]{1,5}$");
  clusterproto::Hello out;
  out.NodeID = in.NodeID;
  out.ProtoMin = in.ProtoMin;
  out.ProtoMax = in.ProtoMax;
  out.SentAt = in.SentAt;
  out.StartedAt = in.StartedAt;
  out.Spool = in.Spool;
  out.Counts = in.Counts;
  out.MirrorVersion = in.MirrorVersion;
  out.DomainsVersion = in.DomainsVersion;
  out.Upgrade = in.Upgrade;
  if (matches(in.Version, version_re)) out.Version = in.Version;
  std::string os = qv::ToLower(in.OS);
  if (inSet(os, {"linux", "darwin", "windows", "freebsd", "openbsd", "netbsd"})) out.OS = os;
  std::string arch = qv::ToLower(in.Arch);
  if (inSet(arch, {"amd64", "arm64", "386", "arm", "riscv64", "ppc64le", "s390x"})) out.Arch = arch;
  if (matches(in.Hostname, host_re)) out.Hostname = in.Hostname;
  if (validWireID(in.InstanceID)) out.InstanceID = in.InstanceID;
  if (validWireID(in.LastCPEpoch)) out.LastCPEpoch = in.LastCPEpoch;
  std::string mode = qv::ToLower(in.TLSMode);
  if (mode == "off" || mode == "cluster") out.TLSMode = mode;
  std::string scheme = qv::ToLower(in.PublicScheme);
  if (scheme == "http" || scheme == "https") {
    out.PublicScheme = scheme;
  } else {
    // Falls back on the TLS mode as cleaned above: "off" gives "http", while "cluster" and a
    // missing or unknown mode give "https".
    out.PublicScheme = out.TLSMode == "off" ? "http" : "https";
  }
  if (in.PublicPort >= 1 && in.PublicPort <= 65535) out.PublicPort = in.PublicPort;
  if (matches(in.TCPRange, range_re)) out.TCPRange = in.TCPRange;
  if (in.Capabilities) {
    std::vector<std::string> caps;
    for (const auto& c : *in.Capabilities) {
      // Counts accepted names, so invalid entries do not use up the 64 places. A node that sent no
      // list keeps an unset one, which differs from an empty list.
      if (caps.size() >= 64) break;
      if (matches(c, cap_re)) caps.push_back(c);
    }
    out.Capabilities = std::move(caps);
  }
  auto h = hub();
  // The advertised URL is taken over only under this development setting; otherwise it stays empty
  // even if it is well formed.
  if (h && h->cfg().Cluster.DevAllowAdvertiseAgentURL) {
    out.AdvertiseAgentURL = validAgentURL(in.AdvertiseAgentURL);
  }
  return out;
}

// Tells whether the key the node signed with is still one of its stored keys, active or pending.
// It reads the row afresh on each call, which is why both processHello and registerConn ask: the
// key may be revoked between authentication and those steps. It does not take mu_ and so can be
// called with it held.
bool nodeChannel::keyTrusted(const nodeConn& c) {
  auto h = hub();
  if (!h) return false;
  auto row = h->servers().get(c.ID());
  if (!row || row->Role != "edge") return false;
  return (row->PublicKey && sameKey(*row->PublicKey, c.key)) ||
         (row->PendingKey && sameKey(*row->PendingKey, c.key));
}

// Finds or creates the node's state; the caller must hold mu_. The result is shared, so it
// outlives a later removal from the map.
std::shared_ptr<nodeState> nodeChannel::stateLocked(const std::string& id) {
  auto it = nodes_.find(id);
  if (it != nodes_.end()) return it->second;
  auto st = std::make_shared<nodeState>();
  st->id = id;
  nodes_.emplace(id, st);
  return st;
}

// Makes a pending key the active one, in the database first and then in the rows held in memory,
// so that memory never shows a promotion the database refused. After that it wakes those waiting
// for this key and runs the promoted hooks.
asio::awaitable<Error> nodeChannel::promote(std::shared_ptr<channelHub> h, Context ctx,
                                            std::string server_id, std::string key_text) {
  if (key_text.empty()) co_return Error::New("cluster: no pending key");
  Context c;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(ctx, 10s);
  auto st = h->st();
  Time at = h->now();
  // Everything is captured by value, so the work owns what it uses apart from this coroutine's
  // frame.
  auto work = [st, c, server_id, key_text, at] {
    return st->PromotePendingKey(c, server_id, key_text, "", at);
  };
  Error e = co_await Blocking(std::move(work));
  cancel();
  if (e) {
    // Both errors say that the row in memory no longer matches the stored one, so the rows are
    // read again before the promotion is refused.
    if (Is(e, store::ErrNotFound) || Is(e, store::ErrStaleUpdate)) {
      (void)co_await h->servers().reload(ctx);
    }
    co_return e;
  }
  std::optional<clusterproto::PublicKey> key = decodeNodeKey(key_text);
  std::function<void(serverRow&)> change = [key_text, key](serverRow& r) {
    r.PublicKey = key;
    r.PublicText = key_text;
    // The pending key is cleared only if it is still the one promoted; a newer one provisioned in
    // the meantime stays.
    if (r.PendingText == key_text) {
      r.PendingKey.reset();
      r.PendingText.clear();
    }
  };
  co_await h->servers().update(server_id, std::move(change));
  std::vector<std::shared_ptr<WaitGroup>> woken;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(server_id);
    if (it != waiters_.end()) {
      auto& list = it->second;
      for (auto w = list.begin(); w != list.end();) {
        // Waiters for a different key of the same server stay in the list. The matching ones are
        // collected under the lock and woken after it, so that no waiter resumes while mu_ is
        // held.
        if (w->pub == key_text) {
          woken.push_back(w->ch);
          w = list.erase(w);
        } else {
          ++w;
        }
      }
      if (list.empty()) waiters_.erase(it);
    }
  }
  for (auto& w : woken) w->Done();
  h->logger().Info("cluster: node key promoted", {{"server", server_id}});
  for (auto& fn : h->hookPoints().promoted) fn(server_id, key_text);
  co_return Error();
}

// Reads the hello, checks the node's key and version once more, promotes a pending key, answers
// and queues the facts for the database. False means that the socket is already closed and the
// caller has nothing left to do.
asio::awaitable<bool> nodeChannel::processHello(std::shared_ptr<channelHub> h,
                                                std::shared_ptr<ws::Conn> c, nodeConnPtr nc) {
  const Context& hub_ctx = h->context();
  const hooks& hk = h->hookPoints();
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(hub_ctx, h->timing().HelloTimeout);
  cancelOnExit cancel_on_exit(cancel);
  auto refuse = [c](uint16_t code, std::string_view why) -> asio::awaitable<bool> {
    co_await closeWith(c, code, why);
    co_return false;
  };
  // The limit is 1 MiB, against 16 KiB for the auth response, since a hello carries lists and
  // counts.
  Result<clusterproto::Frame> f = co_await readPreConnFrame(ctx, c, 1u << 20);
  if (!f.ok()) {
    // A timeout gets its own code, but not when the hub's end was what stopped the read.
    if (ctx.Done() && !hub_ctx.Done()) co_return co_await refuse(4408, "hello timed out");
    co_return co_await refuse(1008, "hello expected");
  }
  clusterproto::Hello hello;
  // The id must not be zero because the answer names it as the frame it replies to.
  if (f->Type != "hello" || f->ID == 0 || f->Body.bytes.empty() || f->Unmarshal(hello) ||
      hello.NodeID != nc->ID()) {
    co_return co_await refuse(1008, "hello expected");
  }
  if (!keyTrusted(*nc)) {
    nc->log.Warn("cluster: node hello refused: its key was revoked after authentication");
    co_return co_await refuse(4401, "server key revoked");
  }
  Time t = h->now();
  // A hello without a usable range keeps the version agreed from the request header. A usable one
  // can lower that version but not raise it.
  if (hello.ProtoMin >= 1 && hello.ProtoMax >= hello.ProtoMin) {
    int low = std::max(hello.ProtoMin, clusterproto::kProtocolVersion);
    int high = std::min(hello.ProtoMax, clusterproto::kProtocolVersion);
    if (high < low) co_return co_await refuse(1008, "no common cluster protocol version");
    nc->version = std::min(nc->version, high);
  }
  nc->hello = sanitizeHello(hello);
  nc->setCapabilities(nc->hello.Capabilities);
  nc->connectedAt = t;

  // Done before the answer, so a node that receives its hello can rely on its key being active.
  if (!nc->pendingKey.empty()) {
    if (Error e = co_await promote(h, ctx, nc->ID(), nc->pendingKey)) {
      nc->log.Warn("cluster: key promotion refused", {{"err", e}});
      co_return co_await refuse(4401, "authentication failed");
    }
  }

  // A row removed meanwhile gives an empty one, so the name and region go out empty and the state
  // as "active".
  auto row = h->servers().get(nc->ID()).value_or(serverRow{});
  clusterproto::HelloAck ack;
  ack.ServerID = nc->ID();
  ack.Name = row.Name;
  ack.Region = row.Region;
  ack.AdminState = row.AdminState.empty() ? "active" : row.AdminState;
  ack.DashboardURL = h->cfg().DashboardURL("");
  ack.ClusterVersion = nc->version;
  ack.Capabilities = hk.capabilities;
  ack.CPEpoch = h->epoch();
  ack.CPInstance = h->instance();
  ack.TicketKeys = h->keys().ticketKeys(t);
  ack.Usage = std::vector<clusterproto::EpochAck>{};
  auto flush = std::chrono::ceil<std::chrono::seconds>(h->timing().NodeFlush).count();
  // Rounded up to whole seconds and at least 1: 1500 ms gives 2, zero gives 1.
  ack.FlushSeconds = static_cast<int>(std::max<int64_t>(1, flush));
  ack.SentAt = t;

  // The hooks run in order before the answer is written, as each one is given it. The first error
  // refuses the hello and the remaining hooks do not run.
  for (auto& hook : hk.hello) {
    Error e = co_await hook(ctx, nc, nc->hello, ack);
    if (e) {
      nc->log.Error("cluster: hello refused", {{"err", e}});
      co_return co_await refuse(1011, "internal error");
    }
  }
  if (Error e = co_await clusterproto::WriteFrame(ctx, *c, "hello", 0, f->ID, ack)) {
    co_return co_await refuse(1001, "write failed");
  }
  if (!hello.LastCPEpoch.empty() && hello.LastCPEpoch != h->epoch()) {
    reportAnomaly(nc->ID(), "cp_epoch_changed",
                  "The node last talked to a different control-plane database (restored or "
                  "replaced).");
  }
  int64_t offset = 0;
  if (hello.SentAt != Time{}) {
    // Positive when the node's clock is behind: received at 10:00:05 and stamped 10:00:03 gives
    // 2000 ms. The time in transit is part of the figure. A hello without a time leaves the offset
    // at 0.
    offset = clampOffset(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - hello.SentAt).count());
  }
  store::HelloFacts facts;
  facts.Version = nc->hello.Version;
  facts.OS = nc->hello.OS;
  facts.Arch = nc->hello.Arch;
  facts.TLSMode = nc->hello.TLSMode;
  facts.AgentURL = nc->hello.AdvertiseAgentURL;
  facts.PublicPort = nc->hello.PublicPort;
  facts.Capabilities = nc->hello.Capabilities.value_or(std::vector<std::string>{});
  facts.ObservedIP = nc->peer.IsValid() ? nc->peer.String() : "";
  facts.ClockOffsetMillis = offset;
  facts.At = t;
  auto st = h->st();
  std::string id = nc->ID();
  // Queued and not awaited, so the connection does not wait for the database; the facts are copied
  // in because the write may run after this coroutine has ended.
  h->queueWrite("record server hello", [st, id, facts](const Context& wctx) {
    return st->RecordServerHello(wctx, id, facts);
  });
  {
    std::lock_guard lk(mu_);
    stateLocked(id)->offsetMillis = offset;
  }
  co_return true;
}

namespace {

// The connection's handler, holding its node connection and the hub
// weakly: the node connection holds the Conn, so a strong reference back
// would keep both.
class connHandler final : public clusterproto::Handler {
 public:
  connHandler(std::weak_ptr<channelHub> h, std::weak_ptr<nodeConn> nc)
      : h_(std::move(h)), nc_(std::move(nc)) {}

  asio::awaitable<void> HandleMessage(Context ctx, clusterproto::Frame f) override {
    auto nc = nc_.lock();
    // The hub is locked only if the node connection still exists, so a null h covers both being
    // gone.
    auto h = nc ? h_.lock() : nullptr;
    if (!h) co_return;
    auto it = h->hookPoints().messages.find(f.Type);
    if (it == h->hookPoints().messages.end()) {
      if (auto c = nc->conn()) c->LogUnknownOnce(f.Type);
      co_return;
    }
    // Copied out of the map so that the callable lives in this frame for as long as the coroutine
    // it starts.
    auto fn = it->second;
    co_await fn(std::move(ctx), nc, std::move(f));
  }

  asio::awaitable<clusterproto::Reply> HandleRequest(Context ctx, clusterproto::Frame f) override {
    auto nc = nc_.lock();
    auto h = nc ? h_.lock() : nullptr;
    if (!h) co_return clusterproto::Reply::Failure("unknown_type", "unknown request type");
    auto it = h->hookPoints().requests.find(f.Type);
    if (it == h->hookPoints().requests.end()) {
      co_return clusterproto::Reply::Failure("unknown_type", "unknown request type");
    }
    auto fn = it->second;
    co_return co_await fn(std::move(ctx), nc, std::move(f));
  }

  // Gives the lane of a request type. A type without a hook has none, and neither has a type with
  // a hook that is missing from the lists below, so a new request hook that needs a lane must also
  // be entered here.
  std::optional<clusterproto::Lane> Lane(std::string_view type) override {
    auto nc = nc_.lock();
    auto h = nc ? h_.lock() : nullptr;
    if (!h || !h->hookPoints().requests.contains(type)) return std::nullopt;
    if (type == "heartbeat" || type == "ticket_redeem" || type == "resume_redeem" ||
        type == "tunnel_admit" || type == "plan_get")
      return clusterproto::Lane::kControl;
    if (type == "usage_report" || type == "usage_skip") return clusterproto::Lane::kUsage;
    if (type == "cert_get" || type == "snapshot_done") return clusterproto::Lane::kBulk;
    return std::nullopt;
  }

 private:
  std::weak_ptr<channelHub> h_;
  std::weak_ptr<nodeConn> nc_;
};

}  // namespace

// Makes c the node's current connection and returns the one it replaced, null if there was none.
// The checks and the swap share one hold of mu_, so two connections of one node cannot both take
// the same predecessor. The caller closes the returned one after the lock is released.
Result<nodeConnPtr> nodeChannel::registerConn(channelHub& h, const nodeConnPtr& c) {
  bool duplicate = false;
  nodeConnPtr old;
  {
    std::lock_guard lk(mu_);
    if (h.stopping() || h.context().Done()) return errHubStopping;
    if (!keyTrusted(*c)) return errNodeKeyRevoked;
    Time t = h.now();
    auto st = stateLocked(c->ID());
    old = st->cur;
    st->cur = c;
    st->everConnected = true;
    st->connectedAt = t;
    st->lastSeen = t;
    st->hello = c->hello;
    st->observedIP = c->peer.IsValid() ? c->peer.String() : "";
    // The node is back, so a waiting lease release is cancelled. The new generation covers a
    // release task that has already finished its sleep: releaseOffline sees the difference and
    // gives up.
    if (st->release) (*st->release)();
    st->release.reset();
    st->releaseGen++;
    // A reconnect of the same process keeps its instance id and is not counted.
    if (old && old->hello.InstanceID != c->hello.InstanceID) {
      st->replacements.push_back({t, old->hello.InstanceID, c->hello.InstanceID});
      std::erase_if(st->replacements, [t](const replacement& r) { return t - r.at > 600s; });
      // True from the fourth change of instance within 600 s, so a few quick restarts of a node
      // raise no report.
      duplicate = st->replacements.size() > 3;
    }
  }
  if (duplicate) {
    // On a task of its own, outside the node lock and the caller's task.
    auto self = shared_from_this();
    std::string id = c->ID();
    asio::co_spawn(asio::make_strand(h.executor()),
                   [self, id]() -> asio::awaitable<void> {
                     self->reportAnomaly(id, "duplicate_instance",
                                         "Several node processes with different instance ids "
                                         "replace each other's connection (a cloned machine?).");
                     co_return;
                   },
                   asio::detached);
  }
  return old;
}

void nodeChannel::unregister(channelHub& h, const nodeConnPtr& c) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(c->ID());
  // A connection that was replaced is no longer the current one, so its late end must not mark the
  // node offline or start the release of leases its successor uses.
  if (it == nodes_.end() || it->second->cur != c) return;
  auto& st = *it->second;
  Time t = h.now();
  st.cur.reset();
  st.disconnectedAt = t;
  st.lastSeen = t;
  // With the row still there, the node gets the LeaseRelease delay to return before its leases go.
  // Once the server was deleted there is nothing to wait for, and its state is dropped at once.
  if (h.servers().get(c->ID())) {
    scheduleReleaseLocked(h, st, h.timing().LeaseRelease);
    auto store = h.st();
    std::string id = c->ID();
    h.queueWrite("touch server",
               [store, id, t](const Context& wctx) { return store->TouchServer(wctx, id, t); });
  } else {
    if (st.release) (*st.release)();
    st.release.reset();
    st.releaseGen++;
    // Must come last: st refers to the state that this entry owns.
    nodes_.erase(it);
  }
}

// Starts the countdown to releaseOffline, replacing one that is already running; the caller holds
// mu_. The generation taken here goes with the task and is compared when it wakes. While the hub
// is stopping, the old countdown is cancelled and no new one starts.
void nodeChannel::scheduleReleaseLocked(channelHub& h, nodeState& st, nanoseconds delay) {
  if (st.release) (*st.release)();
  st.release.reset();
  uint64_t gen = ++st.releaseGen;
  if (h.stopping()) return;
  Context tctx;
  CancelFunc tcancel;
  std::tie(tctx, tcancel) = WithCancel(h.context());
  st.release = tcancel;
  // The sleeping task holds the channel weakly, so a long delay does not keep it alive.
  std::weak_ptr<nodeChannel> weak = weak_from_this();
  std::string id = st.id;
  asio::co_spawn(asio::make_strand(h.executor()),
                 [weak, id, gen, tctx, delay]() -> asio::awaitable<void> {
                   // An error from the sleep means the countdown was cancelled or the hub ended,
                   // and the leases stay.
                   if (co_await Sleep(tctx, delay)) co_return;
                   if (auto h = weak.lock()) h->releaseOffline(id, gen);
                 },
                 asio::detached);
}

void nodeChannel::forgetNodeState(std::string_view server_id) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(server_id);
  // A connected node keeps its state, since unregister still needs to find it when the connection
  // ends.
  if (it == nodes_.end() || it->second->cur) return;
  if (it->second->release) (*it->second->release)();
  it->second->release.reset();
  ++it->second->releaseGen;
  nodes_.erase(it);
}

// Gives up what an offline node held: its leases, its directory entries and its open tunnel
// records. The node is checked under mu_, and the slower work follows without the lock.
void nodeChannel::releaseOffline(const std::string& server_id, uint64_t gen) {
  auto h = hub();
  if (!h) return;
  Time last{};
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(server_id);
    if (it == nodes_.end()) return;
    auto& st = *it->second;
    // Checked again because the node may have reconnected, or a newer countdown begun, between the
    // end of the sleep and this lock.
    if (st.releaseGen != gen || st.cur || h->stopping()) return;
    st.release.reset();
    last = st.lastSeen;
  }
  // No time seen in this run: the stored one is used, and failing that the hub's start, so the
  // records do not close with an empty time.
  if (last == Time{}) {
    auto row = h->servers().get(server_id);
    last = row && row->LastSeenAt != Time{} ? row->LastSeenAt : h->startedAt();
  }
  int64_t released = h->leases().releaseServer(server_id);
  // What the node last reported of its tunnels goes into their records:
  // a node that crashed sends no end report of its own.
  auto counts = h->dir().reportedCounters(server_id);
  // Follows the reading of the counters, which come from the same directory.
  h->dir().dropServer(server_id);
  auto store = h->st();
  h->queueWrite("end records of an offline server",
             [store, server_id, last, counts = std::move(counts)](const Context& wctx) {
               // The counters go in while the records are still open; the next call closes them.
               // An error here ends the write before that close.
               QV_RETURN_IF_ERROR(store->RaiseOpenTunnelCounters(wctx, server_id, counts));
               auto n = store->CloseOpenTunnelRecordsForServer(wctx, server_id, false, last);
               return n.ok() ? Error() : n.error();
             });
  h->logger().Info("cluster: released the leases of an offline node",
                   {{"server", server_id}, {"leases", released}});
  for (auto& fn : h->hookPoints().released) fn(server_id);
}

void nodeChannel::markReady(nodeConn& c) { c.giveReady(); }

// Builds the framed connection, registers it, closes the one it replaced and runs until the
// connection ends. The connected hooks run before the registration, so both exits run the
// disconnected hooks to match them.
asio::awaitable<void> nodeChannel::runNode(std::shared_ptr<channelHub> h,
                                           std::shared_ptr<ws::Conn> c, nodeConnPtr nc) {
  const hooks& hk = h->hookPoints();
  clusterproto::ConnOptions o;
  o.Limits[clusterproto::Lane::kControl] = {300, 600};
  o.Limits[clusterproto::Lane::kUsage] = {2, 4};
  o.Limits[clusterproto::Lane::kBulk] = {20, 40};
  o.Limits[clusterproto::Lane::kMessage] = {2000, 4000};
  // The pool belongs to the channel, so the bulk lanes of its node connections share it, on top of
  // the limit each has for itself.
  o.Shared[clusterproto::Lane::kBulk] = bulkPool_;
  o.Name = nc->ID();
  auto conn = clusterproto::NewConn(c, std::make_shared<connHandler>(h, nc), nc->log, std::move(o));
  // Set before the registration: as soon as nc is current, a newer connection may want to close it
  // through conn().
  nc->setConn(conn);
  for (auto& fn : hk.connected) fn(nc);
  Result<nodeConnPtr> reg = registerConn(*h, nc);
  if (!reg.ok()) {
    Error e = reg.error();
    if (e == errNodeKeyRevoked) {
      nc->log.Warn("cluster: node connection refused: its key was revoked after authentication");
      conn->Close(4401, "server key revoked");
    } else {
      conn->Close(1001, "control server restarting");
    }
    // Run lets the close go out; it ends at once.
    (void)co_await conn->Run(h->context());
    for (auto& fn : hk.disconnected) fn(nc, e);
    nc->setConn(nullptr);
    co_return;
  }
  if (nodeConnPtr old = *reg) {
    // Closed after the new one became current, so when the old one's runNode reaches unregister it
    // finds itself replaced and leaves the state alone.
    if (auto oc = old->conn()) oc->Close(4000, "replaced");
  }
  const auto& caps = nc->hello.Capabilities;
  // A node that announces "sync_done" is not marked ready here, provided the hub has parts to
  // sync. Without either, no such signal is to be waited for, and the node is ready and synced at
  // once.
  bool sync_done = h->hasParts() && caps &&
                   std::find(caps->begin(), caps->end(), "sync_done") != caps->end();
  if (!sync_done) {
    markReady(*nc);
    nc->synced.store(true);
  }
  nc->log.Info("cluster: node connected",
               {{"version", nc->hello.Version},
                {"peer", nc->peer.IsValid() ? nc->peer.String() : ""},
                {"cluster_version", nc->version}});
  Error e = co_await conn->Run(h->context());
  // Unregistered before the hooks run, so they find the node without this connection as its
  // current one.
  unregister(*h, nc);
  if (Is(e, clusterproto::ErrSustainedRateLimit)) {
    reportAnomaly(nc->ID(), "rate_limited", "The node exceeded its channel rate limits for 30 s.");
  } else if (Is(e, clusterproto::ErrSendQueueOverflow)) {
    nc->log.Warn("cluster: node channel send queue overflowed; the node re-syncs on reconnect");
  } else if (Is(e, clusterproto::ErrNothingReceived)) {
    nc->log.Info("cluster: node channel idle; closed");
  } else if (Is(e, clusterproto::ErrProtocolViolation)) {
    nc->log.Warn("cluster: node channel protocol violation", {{"err", e}});
  } else if (e) {
    nc->log.Info("cluster: node disconnected", {{"err", e}});
  } else {
    nc->log.Info("cluster: node connection closed");
  }
  for (auto& fn : hk.disconnected) fn(nc, e);
  // Cleared after the hooks, which can still reach the Conn through nc until then.
  nc->setConn(nullptr);
}

}  // namespace qv::cluster
