// The cluster operations that the service layer calls after it changed
// servers, tunnel domains, reservations or users: the tables follow, the
// publishers are woken, a removed or compromised server loses its live
// state and its certificates, installs are queued with the runner.
//
// Threads: the service layer calls these on the blocking pool. Store calls
// are made on the calling thread; a step that needs a coroutine (the
// manager's work, the publishers' reservation wait, certificate rotation)
// runs as a background task, never waited for from here. The two that
// must answer with the manager's result (CheckDomain, InstallCertificate)
// wait for it on the hub's loop under the caller's limit.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "internal/platform/format/text.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/platform/tasks/sync_wait.h"
#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/limited.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
#include "internal/server/cluster/directory/directory.h"
#include "internal/server/cluster/directory/reconcile.h"
#include "internal/server/cluster/moves/moves.h"
#include "internal/server/cluster/ops/ops.h"
#include "internal/server/cluster/runtimes/runtimes.h"
#include "internal/server/config/config.h"
#include "internal/server/domainops/manager.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/registry.h"
#include "internal/version/version.h"

namespace qv::cluster {

namespace asio = boost::asio;
namespace cp = clusterproto;
using namespace std::chrono_literals;

namespace {

// Runs op on a strand of the hub's executor and waits for it at most
// until ctx's deadline (and never past limit), for callers on a thread that
// may block; the service layer awaits the coroutine forms instead. The
// answer is op's error, or ctx's when the wait ran out.
Error awaitBounded(opsHub& h, const Context& ctx, std::chrono::nanoseconds limit,
                   asio::awaitable<Error> op) {
  // The operation's own steps run on the hub's loops and the blocking pool:
  // a loop or a pool thread waiting for it could leave it queued behind its
  // own waiter, so those are refused in every build, not only in debug ones.
  if (!MayWaitForCoroutine()) {
    // An operation started from a loop or pool thread gets this error without being run. Code on
    // such a thread must co_await checkDomainAsync or installCertificateAsync instead.
    return newOpError("unavailable",
                      "cluster: this operation must be awaited, not waited for on an event loop "
                      "or a pool thread");
  }
  // The shorter of the two bounds wins: with a limit of 150 s and a context that ends in 20 s,
  // wait becomes 20 s; without a deadline it stays at 150 s.
  auto wait = limit;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        *dl - std::chrono::steady_clock::now());
    if (left < wait) wait = left;
  }
  // A deadline that has already passed gives a negative remainder, which is raised to zero here so
  // that SyncWaitFor gets a valid duration.
  if (wait < 0ns) wait = 0ns;
  std::optional<Error> out = SyncWaitFor(h.executor(), std::move(op), wait);
  // An empty optional means that the wait ran out, which is different from an operation that
  // finished with an empty Error. The context's own error is preferred, and the fixed text covers
  // the case where only limit was reached.
  if (!out) {
    Error e = ctx.Err();
    return e ? e : Error::New("cluster: the tunnel-domain manager did not answer in time");
  }
  return *out;
}

// IPs' and controlAddrs' cleaning: unmapped, without a zone.
netguard::Addr cleanAddr(const netguard::Addr& a) { return a.Unmap().WithoutZone(); }

// True for 10/8, 172.16/12 and 192.168/16, and for fc00::/7 in IPv6. Whatever is not IPv4 is read
// as IPv6, so the caller must pass a valid address; controlAddrs runs isGlobalUnicast first, which
// turns away anything that is neither.
bool isPrivate(const netguard::Addr& a) {
  const uint8_t* b = a.bytes();
  if (a.Is4()) {
    // The mask keeps the upper four bits of the second octet: 172.20.x.x gives 20 & 0xF0 = 16 and
    // matches, while 172.32.x.x gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Clearing the lowest bit lets one comparison cover both halves of the range, since 0xFC and
  // 0xFD both become 0xFC.
  return (b[0] & 0xFE) == 0xFC;
}

// Global unicast: not unspecified, loopback, multicast, link-local or the
// IPv4 broadcast address.
bool isGlobalUnicast(const netguard::Addr& a) {
  const uint8_t* b = a.bytes();
  if (a.Is4()) {
    // The octets are widened before the shift, because a uint8_t promotes to int and a first octet
    // of 128 or more shifted by 24 would reach the sign bit.
    uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (v == 0 || v == 0xFFFFFFFFu) return false;
    // Multicast is recognised by the upper four bits of the first octet: 239 is 0xEF, and 0xEF &
    // 0xF0 gives 0xE0, so 224 to 239 are all turned away.
    if (b[0] == 127 || (b[0] & 0xF0) == 0xE0) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  if (!a.Is6()) return false;
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero = zero && b[i] == 0;
  if (zero) return false;
  // Only ::1 is loopback: the last byte must be 1 and the fifteen before it zero, so 2001:db8::1
  // passes this test.
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  if (loopback) return false;
  if (b[0] == 0xFF) return false;
  // Link-local is fe80::/10, so only the top two bits of the second byte count: fe80 and febf are
  // both rejected, while fec0 gives 0xC0 and is not.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
  return true;
}

// Appends a unless an equal address is already there, keeping the order of first appearance. The
// linear search suits the handful of addresses a host has. Equality is exact, so callers clean the
// address first; otherwise a mapped and a plain form of one IPv4 address could both be listed.
void addOnce(std::vector<netguard::Addr>& out, const netguard::Addr& a) {
  for (const auto& o : out) {
    if (o == a) return;
  }
  out.push_back(a);
}

}  // namespace

// ---- The defaults behind the seams ---------------------------------------------------------

Result<std::vector<netguard::Addr>> systemInterfaceAddrs() {
  // On success the list belongs to this function and is released once below, after the loop. On
  // failure getifaddrs leaves nothing to free, so the early return skips that step.
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Wrap(Error::New(std::strerror(errno)), "cluster: interface addresses");
  }
  std::vector<netguard::Addr> out;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may report an interface without an address, and reading its family would then
    // dereference null.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<uint8_t, 4> b;
      // The bytes are copied as they lie in memory, in network order, so b[0] is the first octet,
      // which is what isPrivate and isGlobalUnicast expect.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(netguard::Addr::V4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(netguard::Addr::V6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

namespace {

// Adapts the domain manager to the domainWork interface, so the rest of the code can work with
// either this or the implementation held in hubParts. It shares ownership of the manager, which
// therefore stays alive while a background task still holds the adapter.
class managerDomainWork final : public domainWork {
 public:
  explicit managerDomainWork(std::shared_ptr<domainops::Manager> m) : m_(std::move(m)) {}
  void sync(const std::string& domain_id) override { m_->Sync(domain_id); }
  asio::awaitable<Error> check(Context ctx, std::string domain_id, bool forced) override {
    co_return co_await m_->Check(std::move(ctx), std::move(domain_id), forced);
  }
  asio::awaitable<Error> installManual(Context ctx, std::string domain_id, std::string cert_pem,
                                       std::string key_pem) override {
    // The key is passed on as an lvalue, not moved like the other arguments, so that this frame
    // still holds its text when the wipe below runs.
    Error e = co_await m_->InstallManual(std::move(ctx), std::move(domain_id), std::move(cert_pem),
                                         key_pem);
    SecureWipe(key_pem);
    co_return e;
  }
  asio::awaitable<Error> rotate(Context ctx, std::string domain_id, int reason) override {
    co_return co_await m_->Rotate(std::move(ctx), std::move(domain_id), reason);
  }
  asio::awaitable<Error> revoke(Context ctx, std::string domain_id, std::string serial,
                                int reason) override {
    co_return co_await m_->Revoke(std::move(ctx), std::move(domain_id), std::move(serial), reason);
  }
  asio::awaitable<void> remove(Context ctx, types::DeletedDomain d) override {
    co_await m_->Remove(std::move(ctx), std::move(d));
  }

 private:
  std::shared_ptr<domainops::Manager> m_;
};

// Chooses who does the domain work. Once the hub has its parts, their domainOps is the answer even
// when it is null; there is no fallback to the manager in that case. Callers must test the result,
// and a null one means the feature is unavailable.
std::shared_ptr<domainWork> workOf(opsHub& h) {
  if (hubParts* p = partsOf(h)) return p->domainOps;
  return managerWork(h);
}

}  // namespace

// Builds a new adapter on each call, which costs little because it holds nothing but the manager
// pointer. Null when the hub has no manager.
std::shared_ptr<domainWork> managerWork(opsHub& h) {
  if (!h.domainManager()) return nullptr;
  return std::make_shared<managerDomainWork>(h.domainManager());
}

// ---- Shared steps ---------------------------------------------------------------------------

namespace {

// Reload, else invalidate; then the publishers.
void reloadAndWake(opsHub& h, const Context& ctx) {
  // The callback may run after the caller has returned, so it holds the hub weakly: a pending
  // reload neither keeps the hub alive nor touches it once it is gone.
  std::weak_ptr<opsHub> weak = h.self();
  reloadDomainsThen(h, ctx, [weak] {
    if (auto hub = weak.lock()) wakeEveryPublisher(*hub);
  });
}

// Translates the domain ID to its name through the table snapshot, because certChanged takes the
// name. A domain missing from the snapshot is passed over silently, so callers run this from the
// callback of a reload, not before it.
void certChangedEverywhere(opsHub& h, const std::string& domain_id) {
  hubParts* p = partsOf(h);
  if (!p || !p->calls.certChanged) return;
  domainRowsPtr rows = h.tunnelDomains().snapshot();
  for (const auto& row : *rows) {
    if (row.ID == domain_id) {
      p->calls.certChanged(row.Domain);
      return;
    }
  }
}

}  // namespace

// ---- Installs -------------------------------------------------------------------------------

std::vector<netguard::Addr> controlAddrs(opsHub& h) {
  std::vector<netguard::Addr> out;
  for (const std::string& text : {h.cfg().Cluster.PublicIPv4, h.cfg().Cluster.PublicIPv6}) {
    netguard::Addr a = netguard::Addr::Parse(qv::TrimSpace(text));
    if (!a.IsValid()) continue;
    addOnce(out, cleanAddr(a));
  }
  hubParts* p = partsOf(h);
  // A function set in the parts replaces the system query, which lets the interface list be
  // supplied from outside.
  auto listed = p && p->interfaces ? p->interfaces() : systemInterfaceAddrs();
  // Failing to read the interfaces is not an error for the caller: the configured addresses are
  // still returned, and the list may then be shorter or empty.
  if (!listed.ok()) return out;
  for (const netguard::Addr& raw : *listed) {
    if (!raw.IsValid()) continue;
    netguard::Addr a = cleanAddr(raw);
    if (!isGlobalUnicast(a) || isPrivate(a)) continue;
    addOnce(out, a);
  }
  return out;
}

// Checks that the job can still run, builds the runner's input from the stored server row and
// queues it. The credentials come by reference and are consumed: each refusal before the queueing
// wipes them, and otherwise they are moved to the enqueue function. The caller must not use them
// again in either case.
Error startInstall(opsHub& h, const Context& ctx, std::string_view job_id,
                   types::SSHCredentials& creds) {
  hubParts* p = partsOf(h);
  enqueueFunc enqueue = p && p->enqueue ? p->enqueue : nullptr;
  if (!enqueue && h.runner()) {
    std::shared_ptr<provision::Runner> runner = h.runner();
    // The lambda holds its own reference to the runner, so the runner outlives the call even if
    // the hub lets go of it meanwhile.
    enqueue = [runner](std::string_view id, provision::Target t, types::SSHCredentials c,
                       provision::InstallParams s) {
      return runner->Enqueue(id, std::move(t), std::move(c), std::move(s));
    };
  }
  if (!enqueue) {
    creds.Wipe();
    return newOpError("unavailable", "SSH installs are not available on this control server.");
  }
  // One 30 s budget covers both store reads together, within whatever time the caller's context
  // leaves.
  limited lim(ctx, 30s);
  auto job = h.st()->GetServerJob(lim.ctx, job_id);
  if (!job.ok()) {
    creds.Wipe();
    if (Is(job.error(), store::ErrNotFound)) {
      return newOpError("not_found", "Install job not found.", job.error());
    }
    return job.error();
  }
  // Only a job still in the queued state may start. This reads the stored status; a second request
  // for a job that the runner already holds is reported by enqueue as ErrJobQueued further down.
  if (job->Status != "queued") {
    creds.Wipe();
    return newOpError("conflict", "This installation is not waiting to run any more.");
  }
  auto srv = h.st()->GetServer(lim.ctx, job->ServerID);
  if (!srv.ok()) {
    creds.Wipe();
    if (Is(srv.error(), store::ErrNotFound)) {
      return newOpError("not_found", "Server not found.", srv.error());
    }
    return srv.error();
  }
  if (srv->Role != "edge") {
    creds.Wipe();
    return newOpError("not_allowed", "The control server is updated by its own deployment.");
  }
  netguard::Addr addr = netguard::Addr::Parse(qv::TrimSpace(srv->InstallAddr));
  if (!addr.IsValid()) {
    creds.Wipe();
    return newOpError("validation", "The server has no install address; run Reinstall.");
  }
  provision::Target t;
  t.Host = srv->Host;
  t.Addr = addr.Unmap();
  t.Port = srv->SSHPort;
  t.User = srv->SSHUser;
  t.PinnedHostKey = srv->HostKey;
  // The stored fingerprint is passed only while no full host key is pinned; with a pinned key,
  // that key alone identifies the server.
  if (srv->HostKey.empty()) t.ExpectedFingerprint = srv->HostKeyFingerprint;
  // Without a configured policy a password login needs a known fingerprint:
  // trusting the first key seen would hand the password to whoever answers.
  t.Policy = h.cfg().HostKeyPolicyOrDefault();
  provision::InstallParams params;
  params.JobID = job->ID;
  params.ServerID = srv->ID;
  // Any kind other than "reinstall" is treated as a first install, so the runner sees one of two
  // values.
  params.Kind = job->Kind == "reinstall" ? "reinstall" : "install";
  params.ControlURL = provision::ControlURL(h.cfg());
  params.ControlKey = h.ControlPublicKey();
  // Channel binding is on for every configured value except "off".
  params.ChannelBinding = h.cfg().ChannelBindingOrDefault() != "off";
  params.TCPRange = srv->TCPPortRange;
  params.Version = std::string(version::Version);
  params.BinariesDir = h.cfg().NodeBinariesDirOrDefault();
  params.ForbiddenAddrs = controlAddrs(h);
  // Kept as copies because params is moved into enqueue, while the log line after it still needs
  // both values.
  std::string kind = params.Kind;
  std::string server_id = srv->ID;
  Error e = enqueue(job->ID, std::move(t), std::move(creds), std::move(params));
  if (e) {
    // The runner's known refusals are mapped to codes and texts for the user, with the original
    // error kept as the cause. Anything else is returned unchanged.
    if (Is(e, provision::ErrTooManyInstalls)) {
      return newOpError("limit_reached",
                        "Too many installations are waiting; try again in a few minutes.", e);
    }
    if (Is(e, provision::ErrJobQueued)) {
      return newOpError("conflict", "An installation is already running.", e);
    }
    if (Is(e, provision::ErrRunnerClosed)) {
      return newOpError("unavailable",
                        "The control server is shutting down; try again in a moment.", e);
    }
    return e;
  }
  h.logger().Info("cluster: install job queued",
                  {{"server", server_id}, {"job", job->ID}, {"kind", kind}});
  return Error();
}

// ---- Servers --------------------------------------------------------------------------------

namespace {

// The hub's server table read again on the calling thread.
Error reloadServersNow(opsHub& h, const Context& ctx) { return h.servers().tryReloadNow(ctx); }

}  // namespace

// Brings this process in line with a changed server row: first the server table, then admission
// and connection warnings, which read that table, and last the domain table. A failed reload is
// only logged, and the later steps then work with the row already in memory.
void serverChanged(opsHub& h, const Context& ctx, std::string_view server_id_in) {
  std::string server_id(server_id_in);
  limited lim(ctx, 30s);
  if (Error e = reloadServersNow(h, lim.ctx)) {
    h.logger().Warn("cluster: reload servers after a change", {{"server", server_id}, {"err", e}});
  }
  auto row = h.servers().get(server_id);
  // Only the control server's own row governs the local tunnel registry. An admin state other than
  // "disabled" or "draining" means AcceptAll, so switching the server back to active reopens
  // admission through the same path.
  if (server_id == kControlServerID && row) {
    if (auto reg = h.registry()) {
      tunnel::AdmissionState s = tunnel::AdmissionState::AcceptAll;
      if (row->AdminState == "disabled") s = tunnel::AdmissionState::Disabled;
      if (row->AdminState == "draining") s = tunnel::AdmissionState::Draining;
      reg->SetAdmission(s);
    }
  }
  hubParts* p = partsOf(h);
  if (row && p) {
    if (auto c = h.connected(server_id)) {
      if (auto rt = h.runtimes()) rt->checkConnectionWarnings(c);
    }
  }
  if (p) {
    reloadAndWake(h, lim.ctx);
  } else {
    // Without the parts there are no publishers to wake, so the table is reloaded with no
    // follow-up.
    reloadDomainsThen(h, lim.ctx, nullptr);
  }
}

// Runs domainChanged for each domain that is assigned to the server or currently served by it. The
// two can differ, and either one is enough. If the load fails, the loop uses the rows already in
// memory.
void syncDomainsOf(opsHub& h, const Context& ctx, std::string_view server_id) {
  if (Error e = h.tunnelDomains().loadNow(ctx)) {
    h.logger().Warn("cluster: reload tunnel domains", {{"err", e}});
  }
  // The loop walks this one snapshot, although each domainChanged asks for another reload of the
  // table.
  domainRowsPtr rows = h.tunnelDomains().snapshot();
  for (const auto& row : *rows) {
    if (row.ServerID == server_id || row.ServingServerID == server_id)
      domainChanged(h, ctx, row.ID);
  }
}

// Cuts off a server whose key can no longer be relied on: its live state goes first, then its
// certificates are replaced or revoked in the background. The row itself stays, so the node is
// told that it is disabled, not removed. The control server is exempt, since it cannot drop
// itself.
void serverCompromised(opsHub& h, const Context& ctx, std::string_view server_id) {
  if (server_id == kControlServerID) return;
  dropServerState(h, ctx, server_id, false);
  revokePushedCertificates(h, server_id, true, false);
}

// Does what serverCompromised does and also forgets the in-memory traces of the server. The state
// is dropped before the forget calls, so the connection has been told to close by the time they
// run. Certificates are revoked only if compromised is set; otherwise they are at most rotated.
void serverDeleted(opsHub& h, const Context& ctx, std::string_view server_id_in, bool compromised) {
  if (server_id_in == kControlServerID) return;
  std::string server_id(server_id_in);
  dropServerState(h, ctx, server_id, true);
  if (hubParts* p = partsOf(h)) {
    if (auto rt = h.runtimes()) rt->forget(server_id);
    if (p->calls.forgetNotices) p->calls.forgetNotices(server_id);
    if (p->recon) p->recon->forget(server_id);
    if (p->calls.forgetUpgrades) p->calls.forgetUpgrades(server_id);
    if (p->calls.forgetUsageServer) p->calls.forgetUsageServer(server_id);
  }
  h.forgetNodeState(server_id);
  // The remembered certificate pushes are deliberately not forgotten with the rest above: the
  // revocation pass reads them first and then forgets them itself.
  revokePushedCertificates(h, server_id, compromised, true);
}

// Ends everything a server has open here: connection, leases, directory entries, sessions and
// stored records. With removal the node receives a signed farewell, without it a disabled state.
// The server table is refreshed before the connection closes, because a node that reconnects at
// once must meet the new row, not the old one.
void dropServerState(opsHub& h, const Context& ctx, std::string_view server_id_in, bool removal) {
  std::string server_id(server_id_in);
  limited lim(ctx, 30s);
  if (Error e = reloadServersNow(h, lim.ctx)) {
    h.logger().Warn("cluster: reload servers", {{"server", server_id}, {"err", e}});
    // The node must not authenticate again while the table is stale.
    h.servers().updateNow(server_id, [](serverRow& r) {
      // The keys are cleared as well as the state, both pending and current, so the cached row has
      // no key left that could match the node.
      r.AdminState = "disabled";
      r.PublicKey.reset();
      r.PendingKey.reset();
      r.PublicText.clear();
      r.PendingText.clear();
    });
  }
  Time now = h.now();
  if (nodeConnPtr c = h.connected(server_id)) {
    cp::ConnPtr conn = c->conn();
    if (removal) {
      // The statement names this server and carries the nonce of this connection, which ties it to
      // one node and one session. It ends five minutes from now, in whole seconds: if now is 1000,
      // NotAfter is 1300.
      cp::Statement st;
      st.Purpose = "remove";
      st.NodeID = server_id;
      st.Nonce = c->nodeNonce;
      st.NotAfter =
          std::chrono::duration_cast<std::chrono::seconds>((now + 5min).time_since_epoch()).count();
      auto signed_text = cp::SignStatement(h.keys().control, st);
      if (signed_text.ok()) {
        cp::Shutdown msg;
        msg.Reason = "This server was removed from the Quorvane cluster.";
        msg.Removal = *signed_text;
        (void)c->sendUngated("shutdown", msg);
      } else {
        h.logger().Error("cluster: sign removal statement",
                         {{"server", server_id}, {"err", signed_text.error()}});
      }
      // The message is sent before the close, as nothing can follow it on a closed connection. A
      // failed signature or send does not stop the close, so the node may be cut off without a
      // farewell.
      if (conn) conn->Close(1000, "removed");
    } else {
      // Sent only to nodes that announced support for set_state; the others learn of the change
      // from the close code alone.
      if (c->announced("set_state")) {
        cp::SetState msg;
        msg.AdminState = "disabled";
        (void)c->send("set_state", msg);
      }
      if (conn) conn->Close(4401, "server key revoked");
    }
  }
  int leases = h.leases().releaseServer(server_id);
  // The reported counters are read before dropServer discards the directory entries, because the
  // queued write below still needs them for the final totals.
  auto counts = h.dir().reportedCounters(server_id);
  h.dir().dropServer(server_id);
  auto ended = h.sessionEvidence().closeServer(server_id, nullptr, now);
  auto st = h.st();
  h.queueWrite("end the sessions of a dropped server", [st, server_id, now](const Context& w) {
    auto n = st->EndOpenNodeSessionsForServer(w, server_id, now);
    return n.ok() ? Error() : n.error();
  });
  // The counters are raised before the records are closed, because the raise applies to open
  // records. If it fails, the write returns its error and leaves the records open.
  h.queueWrite("end the records of a dropped server",
               [st, server_id, now, counts = std::move(counts)](const Context& w) {
                 QV_RETURN_IF_ERROR(st->RaiseOpenTunnelCounters(w, server_id, counts));
                 auto n = st->CloseOpenTunnelRecordsForServer(w, server_id, false, now);
                 return n.ok() ? Error() : n.error();
               });
  h.logger().Info("cluster: server state dropped",
                  {{"server", server_id},
                   {"removal", removal},
                   {"leases", static_cast<int64_t>(leases)},
                   {"sessions", static_cast<int64_t>(ended.size())}});
}

// Lists the domains whose certificate this server may hold: those assigned to it, those it serves,
// and those being moved away from it. For a domain moving from A to B, A still counts through the
// move record even when the row no longer names it.
std::vector<std::string> domainsHeldBy(opsHub& h, std::string_view server_id) {
  std::vector<std::string> out;
  hubParts* p = partsOf(h);
  domainRowsPtr rows = h.tunnelDomains().snapshot();
  for (const auto& row : *rows) {
    bool held = row.ServerID == server_id || row.ServingServerID == server_id;
    if (!held && row.Moving() && p && p->moves) {
      auto r = p->moves->rec(row.ID);
      held = r && r->From == server_id;
    }
    if (held) out.push_back(row.ID);
  }
  return out;
}

namespace {

// The revocation pass of one server, in the background (10 minutes).
asio::awaitable<void> revokePass(std::shared_ptr<opsHub> h, std::string server_id, bool compromised,
                                 bool deleted, std::vector<std::string> held) {
  hubParts* p = partsOf(*h);
  std::shared_ptr<domainWork> work = workOf(*h);
  if (!p || !work) co_return;
  // The time limit hangs on the parts' context, not on the request that started the pass, so the
  // end of that request does not interrupt it.
  limited lim(p->ctx, 10min);
  Context ctx = lim.ctx;
  // Recent pushes may still sit in the batched writer, and the read below would miss them. A
  // failed flush is only logged, since the pushes held in memory are added later.
  if (Error e = co_await h->writer()->flush(ctx)) {
    h->logger().Warn("cluster: batched writer not flushed before reading certificate pushes",
                     {{"server", server_id}, {"err", e}});
  }
  auto st = h->st();
  auto read = [st, ctx, server_id] { return st->CertPushesForServer(ctx, server_id); };
  Result<std::vector<store::CertPush>> stored = co_await Blocking(std::move(read));
  std::vector<store::CertPush> pushes;
  if (stored.ok()) {
    pushes = std::move(*stored);
  } else {
    h->logger().Error("cluster: certificate pushes of a server",
                      {{"server", server_id}, {"err", stored.error()}});
  }
  // The caller collected held from the table as it was then. The reload can reveal more domains,
  // so the two lists are merged, and a domain that has since moved away stays included.
  if (compromised) {
    if (Error e = co_await h->tunnelDomains().reload(ctx)) {
      h->logger().Warn("cluster: reload tunnel domains", {{"err", e}});
    }
    for (const std::string& id : domainsHeldBy(*h, server_id)) {
      if (std::find(held.begin(), held.end(), id) == held.end()) held.push_back(id);
    }
  }
  // Pushes from memory are added to the stored ones, and duplicates vanish in the sets below. They
  // must be read before forgetPushes, which would otherwise take away the only trace of a push
  // that never reached the store.
  if (p->calls.pushedCerts) {
    for (auto& push : p->calls.pushedCerts(server_id)) pushes.push_back(std::move(push));
  }
  if (deleted && p->calls.forgetPushes) p->calls.forgetPushes(server_id);

  std::map<std::string, std::set<std::string>> serials;
  for (const auto& push : pushes) serials[push.DomainID].insert(push.Serial);
  std::set<std::string> held_set(held.begin(), held.end());
  if (compromised) {
    // Indexing creates an empty set for a domain without a recorded push, so the loop below still
    // visits it and can rotate its current certificate.
    for (const auto& id : held) serials[id];
  }
  for (auto& [domain_id, set] : serials) {
    // Once the time is up the remaining domains are left alone, but the invalidation after the
    // loop still runs for those already changed.
    if (ctx.Done()) break;
    // The lambda runs on the blocking pool and takes its own copy of the ID.
    std::string id = domain_id;
    auto get = [st, ctx, id] { return st->GetTunnelDomain(ctx, id); };
    Result<store::TunnelDomain> row = co_await Blocking(std::move(get));
    // A domain deleted in the meantime is skipped quietly, while other read errors are logged.
    // Neither ends the pass for the remaining domains.
    if (!row.ok()) {
      if (!Is(row.error(), store::ErrNotFound)) {
        h->logger().Warn("cluster: tunnel domain of a certificate push",
                         {{"domain", domain_id}, {"err", row.error()}});
      }
      continue;
    }
    const std::string current = row->CertSerial;
    if (compromised) {
      bool rotated = false;
      // The current certificate is replaced if it was pushed to this server or if the server held
      // the domain, even without a recorded push. Say serials a and b were pushed and b is
      // current: b is rotated, and then only a is revoked. If the rotation fails, b joins the set
      // and is revoked as well.
      if (!current.empty() && (set.contains(current) || held_set.contains(domain_id))) {
        Error e = co_await work->rotate(ctx, domain_id, 1);
        if (e) {
          h->logger().Error("cluster: rotate a certificate pushed to a compromised server",
                            {{"domain", row->Domain}, {"err", e}});
          set.insert(current);
        } else {
          rotated = true;
        }
      }
      for (const std::string& serial : set) {
        // After a successful rotation the replaced serial is left to rotate and not revoked a
        // second time here.
        if (serial.empty() || (rotated && serial == current)) continue;
        if (Error e = co_await work->revoke(ctx, domain_id, serial, 1)) {
          h->logger().Warn("cluster: revoke a certificate pushed to a compromised server",
                           {{"domain", row->Domain}, {"err", e}});
        }
      }
    } else if (row->ServerID != server_id && row->ServingServerID != server_id &&
               !current.empty() && set.contains(current)) {
      if (Error e = co_await work->rotate(ctx, domain_id, 4)) {
        h->logger().Warn("cluster: rotate the certificate of a deleted server's domain",
                         {{"domain", row->Domain}, {"err", e}});
      }
    }
  }
  // The rotations change stored rows, so the cached domain table is marked stale at the end,
  // whatever the individual results were.
  h->invalidateDomains();
}

}  // namespace

// Starts the revocation pass as a background task and returns at once. Without domain work there
// is nothing to rotate or revoke, yet the remembered pushes of a deleted server are still dropped,
// as no pass will do it.
void revokePushedCertificates(opsHub& h, std::string_view server_id_in, bool compromised,
                              bool deleted) {
  std::string server_id(server_id_in);
  hubParts* p = partsOf(h);
  if (!p || !p->domainOps) {
    if (deleted && p && p->calls.forgetPushes) p->calls.forgetPushes(server_id);
    return;
  }
  std::vector<std::string> held;
  // Collected here and not in the task, because the domains may be reassigned before the task
  // runs, and the table would then no longer show that this server held them.
  if (compromised) held = domainsHeldBy(h, server_id);
  std::shared_ptr<opsHub> hub = h.self();
  (void)p->goBackground([hub, server_id, compromised, deleted, held]() {
    return revokePass(hub, server_id, compromised, deleted, held);
  });
}

// ---- Tunnel domains -------------------------------------------------------------------------

void domainChanged(opsHub& h, const Context& ctx, std::string_view domain_id_in) {
  std::string domain_id(domain_id_in);
  limited lim(ctx, 30s);
  std::weak_ptr<opsHub> weak = h.self();
  // Both steps belong in the callback: the publishers and the name lookup in certChangedEverywhere
  // should see the reloaded rows, not the ones from before the change.
  reloadDomainsThen(h, lim.ctx, [weak, domain_id] {
    auto hub = weak.lock();
    if (!hub || !partsOf(*hub)) return;
    wakeEveryPublisher(*hub);
    certChangedEverywhere(*hub, domain_id);
  });
  // The manager is told even when the hub has no parts, through the fallback in workOf.
  if (auto work = workOf(h)) work->sync(domain_id);
}

// Any move of the domain is forgotten before the table reload wakes the publishers. The manager's
// cleanup then runs in the background with its own two minutes. It works from a copy of d, because
// the row is already gone from the store and the caller's reference ends with this call.
void domainDeleted(opsHub& h, const Context& ctx, const types::DeletedDomain& d) {
  hubParts* p = partsOf(h);
  if (p && p->moves) p->moves->forgetDomain(d.ID);
  limited lim(ctx, 30s);
  if (p) {
    reloadAndWake(h, lim.ctx);
  } else {
    reloadDomainsThen(h, lim.ctx, nullptr);
  }
  std::shared_ptr<domainWork> work = workOf(h);
  if (!p || !work) return;
  hubParts* parts = p;
  (void)p->goBackground([parts, work, d]() -> asio::awaitable<void> {
    limited l(parts->ctx, 2min);
    co_await work->remove(l.ctx, d);
  });
}

// Runs the manager's check and then refreshes the domain table, whether the check succeeded or
// not, so the table shows whatever the check stored. The result is the check's own error; trouble
// with the reload does not change it.
asio::awaitable<Error> checkDomainAsync(std::shared_ptr<opsHub> hub, Context ctx,
                                        std::string domain_id, bool forced) {
  opsHub& h = *hub;
  std::shared_ptr<domainWork> work = workOf(h);
  if (!work) {
    co_return newOpError("unavailable", "DNS checks are not available on this control server.");
  }
  Error e;
  {
    // The scope ends this limit before the reload begins, so a check that used up its two minutes
    // does not shorten the 30 s below.
    limited l(ctx, 2min);
    e = co_await work->check(l.ctx, domain_id, forced);
  }
  // The reload reads the store: the pool's work, not this loop's.
  std::function<void()> reload = [hub, ctx] {
    // The caller's cancellation is removed for the reload: a caller that gave up during the check
    // must not leave the table behind the store.
    limited lim(WithoutCancel(ctx), 30s);
    if (partsOf(*hub)) {
      reloadAndWake(*hub, lim.ctx);
    } else {
      reloadDomainsThen(*hub, lim.ctx, nullptr);
    }
  };
  co_await Blocking(std::move(reload));
  co_return e;
}

// Installs a certificate supplied by the user and then tells the certificate users about it.
// Unlike checkDomainAsync it returns on failure without a reload, and after success it does not
// wake the publishers, only announces the changed certificate.
asio::awaitable<Error> installCertificateAsync(std::shared_ptr<opsHub> hub, Context ctx,
                                               std::string domain_id, std::string cert_pem,
                                               std::string key_pem) {
  WipeOnExit wipe_key(key_pem);
  opsHub& h = *hub;
  std::shared_ptr<domainWork> work = workOf(h);
  if (!work) {
    co_return newOpError("unavailable",
                         "Certificate management is not available on this control server.");
  }
  Error e;
  {
    limited l(ctx, 2min);
    // installManual takes its strings by value, so the key exists twice during the call;
    // managerDomainWork wipes its copy and wipe_key takes care of this one.
    e = co_await work->installManual(l.ctx, domain_id, cert_pem, key_pem);
  }
  if (e) {
    if (Is(e, domainops::ErrInvalidCertificate)) {
      // The manager's message explains what is wrong with the certificate, so it becomes the text
      // shown to the user.
      co_return newOpError("validation", std::string(qv::TrimSpace(e.Message())), e);
    }
    if (Is(e, store::ErrNotFound)) co_return newOpError("not_found", "Tunnel domain not found.", e);
    co_return e;
  }
  std::weak_ptr<opsHub> weak = hub;
  std::function<void()> reload = [hub, ctx, weak, domain_id] {
    limited lim(WithoutCancel(ctx), 30s);
    reloadDomainsThen(*hub, lim.ctx, [weak, domain_id] {
      if (auto h = weak.lock()) certChangedEverywhere(*h, domain_id);
    });
  };
  co_await Blocking(std::move(reload));
  co_return Error();
}

Error checkDomain(opsHub& h, const Context& ctx, std::string_view domain_id, bool forced) {
  // The 2 min 30 s is the sum of the coroutine's own limits, two minutes for the check and 30 s
  // for the reload, so the inner limits normally expire first.
  return awaitBounded(h, ctx, 2min + 30s,
                      checkDomainAsync(h.self(), ctx, std::string(domain_id), forced));
}

// The views are copied into strings because the coroutine may still be using them after a wait
// that ran out has returned to the caller.
Error installCertificate(opsHub& h, const Context& ctx, std::string_view domain_id,
                         std::string_view cert_pem, std::string_view key_pem) {
  return awaitBounded(h, ctx, 2min + 30s,
                      installCertificateAsync(h.self(), ctx, std::string(domain_id),
                                              std::string(cert_pem), std::string(key_pem)));
}

// ---- Reservations and users -----------------------------------------------------------------

void reservationsChanged(opsHub& h, const Context& ctx) {
  hubParts* p = partsOf(h);
  if (!p || !p->calls.syncReservations) return;
  // The wait for the publishers is theirs; the caller does not wait for it.
  auto sync = p->calls.syncReservations;
  // The task outlives this call, so the caller's cancellation must not reach it.
  Context c = WithoutCancel(ctx);
  (void)p->goBackground([sync, c]() -> asio::awaitable<void> { co_await sync(c); });
}

// The deletion is recorded in the user cache first and pushed last, after tickets, usage and
// reservations have been dealt with, so the push starts from the updated state.
void userDeleted(opsHub& h, const Context& ctx, int64_t user_id) {
  h.users()->markDeleted(user_id);
  h.forgetUserTickets(user_id);
  if (hubParts* p = partsOf(h)) {
    if (p->calls.forgetUsageUser) p->calls.forgetUsageUser(user_id);
    reservationsChanged(h, ctx);
  }
  h.pushUser(user_id);
}

// ---- The service layer's view ---------------------------------------------------------------

namespace {

// The service layer's handle to the cluster. It holds the hub weakly, and each method locks it for
// the length of the call, so the hub cannot disappear midway. Once the hub is gone, requests that
// need an answer return gone(), while change notices return success, as there is no live state
// left to update.
class clusterOps final : public types::ClusterOps {
 public:
  explicit clusterOps(std::weak_ptr<opsHub> h) : h_(std::move(h)) {}

  Error CheckDomain(const Context& ctx, std::string_view domain_id, bool forced) override {
    auto h = h_.lock();
    if (!h) return gone();
    return checkDomain(*h, ctx, domain_id, forced);
  }
  Error DomainChanged(const Context& ctx, std::string_view domain_id) override {
    if (auto h = h_.lock()) domainChanged(*h, ctx, domain_id);
    // Notices such as this one report success in every case: the functions behind them return
    // nothing and log their own failures, so the caller's stored change is not reported as failed.
    return Error();
  }
  Error DomainDeleted(const Context& ctx, const types::DeletedDomain& d) override {
    if (auto h = h_.lock()) domainDeleted(*h, ctx, d);
    return Error();
  }
  Error InstallCertificate(const Context& ctx, std::string_view domain_id,
                           std::string_view cert_pem, std::string_view key_pem) override {
    auto h = h_.lock();
    if (!h) return gone();
    return installCertificate(*h, ctx, domain_id, cert_pem, key_pem);
  }
  asio::awaitable<Error> CheckDomainAsync(Context ctx, std::string domain_id,
                                          bool forced) override {
    auto h = h_.lock();
    if (!h) co_return gone();
    co_return co_await checkDomainAsync(std::move(h), std::move(ctx), std::move(domain_id), forced);
  }
  asio::awaitable<Error> InstallCertificateAsync(Context ctx, std::string domain_id,
                                                 std::string cert_pem,
                                                 std::string key_pem) override {
    // Covers the early return below, where the key is never moved on to the inner coroutine, which
    // has a guard of its own.
    WipeOnExit wipe_key(key_pem);
    auto h = h_.lock();
    if (!h) co_return gone();
    co_return co_await installCertificateAsync(std::move(h), std::move(ctx), std::move(domain_id),
                                               std::move(cert_pem), std::move(key_pem));
  }
  Time LegacyLastSeen() override {
    auto h = h_.lock();
    // With the hub gone this is the default Time, which callers have to tell apart from a real
    // moment.
    return h ? h->LegacyLastSeen() : Time{};
  }
  Error MoveDomain(const Context& ctx, std::string_view domain_id, std::string_view target,
                   bool forced) override {
    auto h = h_.lock();
    if (!h) return gone();
    hubParts* p = partsOf(*h);
    if (!p || !p->moves) return newOpError("unavailable", "Domain moves are not available.");
    return p->moves->moveDomain(ctx, domain_id, target, forced);
  }
  Error ReservationsChanged(const Context& ctx, const types::ReservationChange&) override {
    if (auto h = h_.lock()) reservationsChanged(*h, ctx);
    return Error();
  }
  Error ServerChanged(const Context& ctx, std::string_view server_id) override {
    if (auto h = h_.lock()) serverChanged(*h, ctx, server_id);
    return Error();
  }
  Error ServerCompromised(const Context& ctx, std::string_view server_id) override {
    if (auto h = h_.lock()) serverCompromised(*h, ctx, server_id);
    return Error();
  }
  Error ServerDeleted(const Context& ctx, std::string_view server_id, bool compromised) override {
    if (auto h = h_.lock()) serverDeleted(*h, ctx, server_id, compromised);
    return Error();
  }
  types::ServerRuntime ServerRuntime(std::string_view server_id) override {
    auto h = h_.lock();
    return h ? h->ServerRuntime(server_id) : types::ServerRuntime{};
  }
  Error StartInstall(const Context& ctx, std::string_view job_id,
                     types::SSHCredentials creds) override {
    auto h = h_.lock();
    if (!h) {
      // startInstall is not reached on this path, so the credentials have to be wiped here; on the
      // other path it takes care of them through the reference.
      creds.Wipe();
      return gone();
    }
    return startInstall(*h, ctx, job_id, creds);
  }
  Error UpgradeServer(const Context& ctx, std::string_view server_id) override {
    auto h = h_.lock();
    if (!h) return gone();
    hubParts* p = partsOf(*h);
    // The parts can exist without an upgrade function, so both are tested before the call.
    if (!p || !p->upgradeServer) {
      return newOpError("unavailable", "Node upgrades are not available on this control server.");
    }
    return p->upgradeServer(ctx, server_id);
  }
  Error UserDeleted(const Context& ctx, int64_t user_id) override {
    if (auto h = h_.lock()) userDeleted(*h, ctx, user_id);
    return Error();
  }

 private:
  static Error gone() {
    return newOpError("unavailable", "The control server is shutting down; try again in a moment.");
  }
  std::weak_ptr<opsHub> h_;
};

}  // namespace

std::shared_ptr<types::ClusterOps> newClusterOps(std::weak_ptr<opsHub> h) {
  return std::make_shared<clusterOps>(std::move(h));
}

}  // namespace qv::cluster
