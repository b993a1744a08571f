// The nodes' reservation mirrors: a full copy in "reservations" chunks, or
// the changes since the version last sent as "resv_change", always limited
// to the tunnel domains of the node's current set; and the short wait of a
// reservation change until every node has been sent it.

#include "internal/platform/context/await.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/core/node.h"
#include "internal/server/cluster/publish/publish.h"
#include "internal/server/clusterproto/chunk.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

constexpr int kDeltaPage = 2000;
// Bounds one sendDeltas call to 1000 reads. If more is left, sentResv_ marks the place reached.
constexpr int kDeltaPages = 1000;

std::vector<cp::Tombstone> tombstones(const std::vector<store::ReservationTombstone>& in) {
  std::vector<cp::Tombstone> out;
  out.reserve(in.size());
  for (const auto& t : in) out.push_back({t.Key, t.Version});
  return out;
}

}  // namespace

cp::HostReservation hostRecord(const store::ReservedDomain& r) {
  cp::HostReservation h;
  h.Host = r.Hostname;
  h.UserID = r.UserID;
  // Any kind other than "custom" goes out as "subdomain", so the node sees just these two values.
  h.Kind = r.Kind == "custom" ? "custom" : "subdomain";
  h.Verified = r.Verified();
  h.DomainID = r.TunnelDomainID;
  h.Version = r.Version;
  return h;
}

cp::PortReservation portRecord(const store::ReservedPort& r) {
  cp::PortReservation p;
  p.Port = r.Port;
  p.UserID = r.UserID;
  p.DomainID = r.TunnelDomainID;
  p.Version = r.Version;
  return p;
}

// Hosts and ports are cut separately, so a chunk carries one of them and an empty list for the
// other. Two pieces of hosts and one of ports give three chunks, with Reset on the first and Final
// on the third.
std::vector<cp::ReservationChunk> reservationChunks(uint64_t version,
                                                    const std::vector<cp::HostReservation>& hosts,
                                                    const std::vector<cp::PortReservation>& ports,
                                                    size_t budget) {
  std::vector<cp::ReservationChunk> out;
  for (auto& piece : cp::Chunk(hosts, budget)) {
    cp::ReservationChunk c;
    c.Version = version;
    c.Hosts = std::move(piece);
    c.Ports.emplace();
    out.push_back(std::move(c));
  }
  for (auto& piece : cp::Chunk(ports, budget)) {
    cp::ReservationChunk c;
    c.Version = version;
    c.Hosts.emplace();
    c.Ports = std::move(piece);
    out.push_back(std::move(c));
  }
  // With no reservations a chunk must still go out, or the node would keep its old mirror. This
  // one carries both Reset and Final.
  if (out.empty()) {
    cp::ReservationChunk c;
    c.Version = version;
    c.Hosts.emplace();
    c.Ports.emplace();
    out.push_back(std::move(c));
  }
  out.front().Reset = true;
  out.back().Final = true;
  return out;
}

// Replaces the node's whole mirror with one snapshot of the domains in setIDs_, so the set has to
// be sent before this runs.
asio::awaitable<bool> publisher::sendFullReservations(Context ctx) {
  auto h = h_.lock();
  if (!h) co_return false;
  std::shared_ptr<store::Store> st = h->st();
  std::vector<std::string> ids = setIDs_;
  auto read = [st, ctx, ids] { return st->ListReservationsForDomains(ctx, ids); };
  Result<store::ReservationSnapshot> snap = co_await Blocking(std::move(read));
  if (!snap.ok()) {
    if (ctx.Done()) co_return false;
    h->logger().Warn("cluster: read reservations for a node",
                     {{"server", nodeID()}, {"err", snap.error()}});
    // The flag asks for another full copy later. Returning true keeps the connection, since the
    // fault lies with the store and not with the node.
    std::lock_guard lk(mu_);
    fullResv_ = true;
    co_return true;
  }
  if (!nc_->announced("reservations")) {
    // A node that takes no reservations still counts as up to date, so that later changes start
    // from here.
    sentResv_.store(snap->Version);
    co_return true;
  }
  std::vector<cp::HostReservation> hosts;
  hosts.reserve(snap->Hosts.size());
  for (const auto& r : snap->Hosts) hosts.push_back(hostRecord(r));
  std::vector<cp::PortReservation> ports;
  ports.reserve(snap->Ports.size());
  for (const auto& r : snap->Ports) ports.push_back(portRecord(r));
  for (const auto& chunk : reservationChunks(snap->Version, hosts, ports)) {
    if (nc_->send("reservations", chunk)) co_return false;
  }
  // Set after the last chunk has gone out; a copy that broke off midway does not count as sent.
  sentResv_.store(snap->Version);
  co_return true;
}

// Pages through the changes after from. Starting at 40, a page that ends at 55 with More set is
// sent, moves sentResv_ to 55, and the next read starts there.
asio::awaitable<bool> publisher::sendDeltas(Context ctx, uint64_t from) {
  auto h = h_.lock();
  if (!h) co_return false;
  std::shared_ptr<store::Store> st = h->st();
  std::vector<std::string> ids = setIDs_;
  for (int page = 0; page < kDeltaPages; ++page) {
    auto read = [st, ctx, ids, from] {
      return st->ReservationChangesSince(ctx, ids, from, kDeltaPage);
    };
    Result<store::ReservationDelta> d = co_await Blocking(std::move(read));
    if (!d.ok()) {
      if (ctx.Done()) co_return false;
      h->logger().Warn("cluster: read reservation changes for a node",
                       {{"server", nodeID()}, {"err", d.error()}});
      // Pages already sent stay counted, so the next attempt can resume after them.
      co_return true;
    }
    // The store can no longer give the changes from this version, so the full copy takes over and
    // sets sentResv_ itself.
    if (d->NeedSnapshot) co_return co_await sendFullReservations(ctx);
    if (from >= d->Version) break;
    if (nc_->announced("resv_change")) {
      cp::ReservationChange m;
      m.Version = d->Version;
      for (const auto& r : d->Hosts) m.UpsertHosts.push_back(hostRecord(r));
      m.DeleteHosts = tombstones(d->DeletedHosts);
      for (const auto& r : d->Ports) m.UpsertPorts.push_back(portRecord(r));
      m.DeletePorts = tombstones(d->DeletedPorts);
      if (nc_->send("resv_change", m)) co_return false;
    }
    from = d->Version;
    // The version is raised and not lowered, even if from started below what was already sent.
    if (sentResv_.load() < from) sentResv_.store(from);
    if (!d->More) break;
  }
  // Needed for the exit with nothing new, where the loop has not stored from.
  if (sentResv_.load() < from) sentResv_.store(from);
  co_return true;
}

asio::awaitable<void> publishers::syncReservations(Context ctx) {
  std::vector<publisherPtr> pubs = all();
  if (pubs.empty()) co_return;
  auto h = h_.lock();
  if (!h) co_return;
  Context wctx;
  CancelFunc cancel;
  // One deadline of two seconds covers the version read and all the waits together, so many slow
  // nodes do not add up.
  std::tie(wctx, cancel) = WithTimeout(ctx, 2s);
  // Cancels the context on each way out of the coroutine, the early returns included.
  struct cancelAtEnd {
    CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } at_end{cancel};
  std::shared_ptr<store::Store> st = h->st();
  auto read = [st, wctx] { return st->ReservationVersion(wctx); };
  Result<uint64_t> v = co_await Blocking(std::move(read));
  if (!v.ok()) {
    h->logger().Warn("cluster: reservation version", {{"err", v.error()}});
    // Without a version there is nothing to wait for, but the publishers are still woken so that
    // the change can go out.
    for (const auto& p : pubs) p->wake();
    co_return;
  }
  std::vector<pubSignalPtr> waits;
  waits.reserve(pubs.size());
  for (const auto& p : pubs) {
    // The wait is registered before the wake, so a publisher that finishes at once is not missed.
    // All are woken before the first wait, which lets the nodes be served side by side.
    waits.push_back(p->waitFor(*v));
    p->wake();
  }
  for (const auto& w : waits) {
    if (w->fired()) continue;
    if (co_await w->wait(wctx)) {
      h->logger().Warn(
          "cluster: a node did not take the reservation change in time; it gets it with its next "
          "delta");
      // The deadline is shared, so once it has run out the remaining waits would fail too. Those
      // publishers were already woken and carry on without this call.
      co_return;
    }
  }
}

}  // namespace qv::cluster
