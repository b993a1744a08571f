/*
 * Carries out what the control server sends to a node. connHandler receives frames on a
 * connection: HandleMessage applies one-way messages, HandleRequest answers requests, and both
 * pass the work to App, the tunnel registry or the mirror. App's methods change the running state
 * first and then, where it must survive a restart, copy it into nstate_ under stMu_ and mark
 * node.json dirty. The domain set has its own lock, domMu_, and its published copies for serving
 * and routing are replaced whole. Slow follow-ups, such as closing sessions or fetching
 * certificate bundles, run as background tasks so that the handler can go on.
 */
#include "internal/server/node/executor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "internal/names/names.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/net/host.h"
#include "internal/platform/format/text.h"
#include "internal/server/certs/node_source.h"
#include "internal/server/node/app.h"
#include "internal/server/node/client.h"
#include "internal/server/node/mirror.h"
#include "internal/server/node/upgrader.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry.h"
#include "internal/server/types/domains.h"

namespace qv::node {

namespace asio = boost::asio;
namespace cp = clusterproto;

namespace {

// A body that does not parse costs only that one message: it is logged and the caller skips it,
// while the connection stays open. The output must not be used after false.
template <class T>
bool decode(const cp::Frame& f, T& out, const log::Logger& log) {
  if (Error e = f.Unmarshal(out)) {
    log.Warn("node: ignoring a malformed control message", {{"type", f.Type}, {"err", e}});
    return false;
  }
  return true;
}

}  // namespace

// Sorts requests by urgency: closing goes to the control lane, while listing, whose pages can hold
// 2000 tunnels, goes to the bulk lane. Other types get no lane from here.
std::optional<cp::Lane> connHandler::Lane(std::string_view type) {
  if (type == "close_tunnel" || type == "close_sessions") return cp::Lane::kControl;
  if (type == "list_tunnels") return cp::Lane::kBulk;
  return std::nullopt;
}

// The handler holds its connection weakly, so a frame that arrives after the connection is gone is
// dropped. The frame's type picks the action, and no branch sends an error back: a malformed body
// is logged by decode.
asio::awaitable<void> connHandler::HandleMessage(Context, cp::Frame f) {
  auto cs = cs_.lock();
  if (!cs) co_return;
  cs->touch();
  channelContext* node = c_->node_;
  controlContext* ctl = c_->control_;
  const log::Logger& log = c_->log_;
  const std::string& type = f.Type;
  if (type == "settings") {
    cp::NodeSettings s;
    if (decode(f, s, log)) ctl->applySettings(s.ACMEEmail, s.ACMECA, s.DashboardURL);
  } else if (type == "set_state") {
    cp::SetState s;
    if (decode(f, s, log)) ctl->applyAdminState(s.AdminState);
  } else if (type == "domains") {
    cp::DomainSet s;
    if (decode(f, s, log)) {
      // A missing list is taken as an empty set, which makes every domain served so far depart.
      // The acknowledgement goes out once the set is published, even if entries were skipped and
      // while sessions of departed domains may still be closing.
      ctl->applyDomains(s.Version, s.Domains ? *s.Domains : std::vector<cp::Domain>{}, true);
      cp::DomainsApplied ack;
      ack.Version = s.Version;
      (void)cs->conn->Send("domains_applied", ack);
    }
  } else if (type == "cert_update") {
    cp::CertBundle b;
    if (decode(f, b, log)) {
      ctl->installBundle(b.Domain, cp::AsText(b.CertPEM), cp::AsText(b.KeyPEM));
    }
    // Outside the branch on purpose, so the private key is cleared from memory even when decoding
    // failed after filling it.
    SecureWipe(b.KeyPEM);
  } else if (type == "cert_remove") {
    cp::CertRemove r;
    if (decode(f, r, log)) ctl->certSource()->RemoveBundle(r.Domain);
  } else if (type == "reclaim_seed") {
    cp::ReclaimSeed r;
    if (decode(f, r, log)) {
      std::vector<tunnel::ReclaimEntry> entries;
      for (const auto& e : r.Entries.value_or(std::vector<cp::ReclaimEntry>{})) {
        entries.push_back({e.Host, e.Port, e.UserID});
      }
      node->Registry()->SeedReclaim(entries, std::chrono::seconds(r.TTLSeconds));
    }
  } else if (type == "notice") {
    cp::UserNotice n;
    // Ids below 1 name no user, so such a notice is dropped.
    if (decode(f, n, log) && n.UserID >= 1) node->Registry()->NotifyUser(n.UserID, n.Notice);
  } else if (type == "user_update") {
    cp::UserUpdate u;
    if (decode(f, u, log)) ctl->applyUserUpdate(u);
  } else if (type == "plan_update") {
    cp::PlanSnapshot p;
    if (decode(f, p, log)) ctl->applyPlanUpdate(p);
  } else if (type == "usage_totals") {
    cp::UsageTotals t;
    if (decode(f, t, log)) ctl->applyUsageTotals(t);
  } else if (type == "resync") {
    // The decoding error is ignored because the body only adds a reason for the log: a resync with
    // an unreadable body still runs, with an empty reason.
    cp::Resync r;
    (void)f.Unmarshal(r);
    std::string reason = "resync " + r.Reason.substr(0, 32);
    // The task captures its own copy of c_ and the reason, not this handler, which may be gone
    // before it finishes. Awaiting the snapshot here would hold up this message's handling until
    // it was done.
    auto ch = c_;
    node->goBackground(
        [ch, reason]() -> asio::awaitable<void> { co_await ch->resnapshot(reason); });
  } else if (type == "sync_done") {
    // onSynced runs only when markSynced reports a change, so a repeated sync_done does not start
    // the follow-up work again.
    if (cs->markSynced()) ctl->onSynced(cs);
  } else if (type == "shutdown") {
    cp::Shutdown s;
    if (decode(f, s, log)) shutdown(cs, s.Reason, s.Restart, s.Removal);
  } else if (type == "reservations") {
    cp::ReservationChunk c;
    if (decode(f, c, log)) ctl->mirror()->ApplyChunk(c);
  } else if (type == "resv_change") {
    cp::ReservationChange c;
    if (decode(f, c, log)) ctl->mirror()->ApplyChange(c);
  } else if (type == "upgrade") {
    cp::UpgradeOrder o;
    // Without an upgrader the order is dropped without a reply. The connection's context goes
    // along, so the order is tied to the connection that brought it.
    if (decode(f, o, log) && ctl->upgrades())
      ctl->upgrades()->order(cs, cs->context(), o.Statement, o.Path, o.Size);
  } else if (type == "user_update" || type == "plan_update" || type == "usage_totals") {
    // Handled by parts this build does not have yet: the user cache keeps
    // its empty state.
    log.Debug("node: control message not applied in this build", {{"type", type}});
  } else {
    cs->conn->LogUnknownOnce(type);
  }
}

// Ends the connection for one of two reasons. A removal statement takes the node out of the
// cluster for good and so needs a valid signature; without one this is an ordinary shutdown of the
// control server. The reason is cut to 200 bytes before it is logged.
void connHandler::shutdown(const std::shared_ptr<connState>& cs, const std::string& reason_in,
                           bool restart, const std::string& removal) {
  channelContext* node = c_->node_;
  const log::Logger& log = c_->log_;
  std::string reason = reason_in.substr(0, 200);
  if (!removal.empty()) {
    // The check covers the pinned control key, this node's id, this connection's nonce and the
    // current time, so a statement made for another node or taken from another connection does not
    // pass.
    auto st = cp::VerifyRemoval(node->controlKey(), removal, node->NodeID(), cs->nonce,
                                node->clock().Now());
    if (!st.ok()) {
      log.Warn("node: ignoring a removal statement that does not verify with the pinned control key",
               {{"err", st.error()}});
      // A failed check leaves everything as it was: the connection stays open and the message does
      // not count as a plain shutdown either.
      return;
    }
    log.Warn("node: removed from the Quorvane cluster by a signed statement",
             {{"node_id", st->NodeID}, {"reason", reason}});
    // The removal is recorded and started before the close, so it is already known when the
    // connection ends.
    c_->setRemoved();
    c_->control_->startRemoval();
    cs->conn->Close(1000, "removed");
    return;
  }
  cs->restart.store(true);
  log.Info("node: the control server is shutting down", {{"restart", restart}, {"reason", reason}});
  cs->conn->Close(1000, "control server shutdown");
}

// Each path returns a reply, so the control server is not left waiting: "invalid" for a bad body,
// "internal" for a failure on this side and "unknown_type" for the rest.
asio::awaitable<cp::Reply> connHandler::HandleRequest(Context, cp::Frame f) {
  auto cs = cs_.lock();
  if (!cs) co_return cp::Reply::Failure("internal", "connection closed");
  cs->touch();
  channelContext* node = c_->node_;
  controlContext* ctl = c_->control_;
  if (f.Type == "close_tunnel") {
    cp::CloseTunnel r;
    if (f.Unmarshal(r) || r.TunnelID.empty()) {
      co_return cp::Reply::Failure("invalid", "close_tunnel needs a tunnel_id");
    }
    // A tunnel that no longer exists is not a failure. The reply succeeds without setting Found,
    // so a close that loses a race with the agent's own disconnect stays harmless.
    Error e = node->Registry()->CloseTunnel(r.TunnelID, r.Reason);
    cp::CloseTunnelResult res;
    if (!e) {
      res.Found = true;
    } else if (!Is(e, tunnel::ErrTunnelNotFound)) {
      co_return cp::Reply::Failure("internal", "close_tunnel failed");
    }
    co_return cp::Reply::Of(res);
  }
  if (f.Type == "close_sessions") {
    cp::CloseSessions r;
    if (f.Unmarshal(r)) co_return cp::Reply::Failure("invalid", "malformed close_sessions");
    cp::CloseSessionsResult res;
    res.Closed = ctl->closeSessions(r.UserID, r.SessionIDs, r.RevokedBefore, r.Reason);
    co_return cp::Reply::Of(res);
  }
  if (f.Type == "list_tunnels") {
    cp::ListTunnels r;
    if (f.Unmarshal(r)) co_return cp::Reply::Failure("invalid", "malformed list_tunnels");
    auto page = ctl->listTunnels(r.UserID, r.Cursor, r.Limit);
    if (!page.ok()) {
      // An error meant for the peer, such as "invalid cursor", passes through with its own code;
      // other errors are reduced to a general text so that internal details stay on the node.
      const auto* pe = As<cp::PeerError>(page.error());
      if (pe) co_return cp::Reply::Failure(pe->Code, pe->Message);
      co_return cp::Reply::Failure("internal", "list_tunnels failed");
    }
    co_return cp::Reply::Of(*page);
  }
  co_return cp::Reply::Failure("unknown_type", "unknown request type");
}

// ---- the node's side of the messages and requests ----

void App::applySettings(const std::string& email, const std::string& ca, const std::string& dash) {
  certs_->SetACME(email, ca);
  {
    std::lock_guard g(stMu_);
    nstate_.Settings.ACMEEmail = email;
    nstate_.Settings.ACMECA = ca;
    // An empty dashboard URL keeps the stored one. Email and CA have no such rule: empty values
    // replace them.
    if (!dash.empty()) nstate_.Settings.DashboardURL = dash;
  }
  markDirty("node.json");
}

// The registry is set on each valid call, even when the state is the same, but node.json is marked
// only on a change. An unknown state returns before anything is touched, so the previous admission
// rule stays in force.
void App::applyAdminState(const std::string& state) {
  if (state == "active") {
    reg_->SetAdmission(tunnel::AdmissionState::AcceptAll);
  } else if (state == "draining") {
    reg_->SetAdmission(tunnel::AdmissionState::Draining);
  } else if (state == "disabled") {
    reg_->SetAdmission(tunnel::AdmissionState::Disabled);
  } else {
    log_.Warn("node: ignoring an unknown admin state", {{"admin_state", state.substr(0, 32)}});
    return;
  }
  bool changed;
  {
    std::lock_guard g(stMu_);
    changed = nstate_.AdminState != state;
    nstate_.AdminState = state;
  }
  if (changed) markDirty("node.json");
}

// Closes sessions picked by id, by user or by both, and returns how many were really closed. With
// ids and a user, a session must match both: ids {s1} with user 7 closes s1 only if it belongs to
// user 7.
int App::closeSessions(int64_t user_id, const std::vector<std::string>& ids, Time revoked,
                       const std::string& reason_in) {
  // An order that names neither ids nor a user selects nothing.
  if (ids.empty() && user_id == 0) return 0;
  std::set<std::string> want(ids.begin(), ids.end());
  std::string reason(TrimSpace(reason_in));
  // Credentials carry their issue time in whole seconds, so the revocation time is brought to the
  // same unit.
  int64_t revoked_unix = revoked.IsZero() ? 0
                                          : std::chrono::duration_cast<std::chrono::seconds>(
                                                revoked - Time::FromUnix(0))
                                                .count();
  int closed = 0;
  for (const auto& s : reg_->Snapshot().Sessions) {
    bool selected = want.empty() ? s.Info.UserID == user_id
                                 : want.count(s.Info.ID) > 0 &&
                                       (user_id == 0 || s.Info.UserID == user_id);
    if (!selected) continue;
    // Spares credentials issued at or after the revocation. With a revocation at second 1000, one
    // issued at 999 is closed and one issued at 1000 stays.
    if (!revoked.IsZero() && s.Credential.IssuedAt >= revoked_unix) continue;
    if (reg_->CloseSession(s.Info.ID, reason)) closed++;
  }
  return closed;
}

// Returns one page of tunnels, for one user or, with user 0, for all. The cursor is the LocalSeq
// of the last tunnel sent, as decimal text in base64url, so no paging state is kept between calls.
// This relies on the snapshot listing tunnels by rising LocalSeq. After a page ending at 37 the
// cursor is "Mzc", and the next call skips numbers up to 37.
Result<cp::TunnelPage> App::listTunnels(int64_t user_id, const std::string& cursor, int limit) {
  uint64_t after = 0;
  if (!cursor.empty()) {
    auto raw = base64::Decode(cursor, base64::kRawURL);
    bool ok = raw.has_value() && !raw->empty();
    if (ok) {
      auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), after);
      // The whole text must be digits: "12x" stops the parser early and is refused, as is a number
      // too large for 64 bits.
      ok = ec == std::errc() && p == raw->data() + raw->size();
    }
    if (!ok) return cp::PeerError{"invalid", "invalid cursor"}.AsError();
  }
  // A limit outside 1 to 2000 is replaced by 2000, so 0 and 5000 both give full-sized pages.
  int size = (limit >= 1 && limit <= 2000) ? limit : 2000;
  cp::TunnelPage page;
  page.Tunnels = std::vector<cp::TunnelSnapshot>{};
  uint64_t last = 0;
  for (const auto& t : reg_->Snapshot().Tunnels) {
    if (t.LocalSeq <= after || (user_id != 0 && t.Info.UserID != user_id)) continue;
    // Checked only once a further matching tunnel turns up, so a cursor is sent only when there
    // was more to list; a page that is exactly full at the end carries none.
    if (static_cast<int>(page.Tunnels->size()) >= size) {
      std::string text = std::to_string(last);
      page.NextCursor = base64::Encode(text, base64::kRawURL);
      return page;
    }
    cp::TunnelSnapshot ts;
    ts.Record = tunnelRecord(t);
    ts.Counter.TunnelID = t.Info.ID;
    ts.Counter.BytesIn = t.Info.BytesIn;
    ts.Counter.BytesOut = t.Info.BytesOut;
    ts.Counter.Requests = t.Info.Requests;
    ts.Counter.ActiveConns = t.Info.ActiveConns;
    page.Tunnels->push_back(std::move(ts));
    last = t.LocalSeq;
  }
  return page;
}

cp::SessionRecord App::sessionRecord(const tunnel::SessionState& s) const {
  cp::SessionRecord r;
  r.SessionID = s.Info.ID;
  r.UserID = s.Info.UserID;
  r.CredentialID = s.Credential.ID;
  r.IssuedAt = s.Credential.IssuedAt;
  r.Kind = s.Credential.Kind;
  r.Unredeemed = s.Credential.Unredeemed;
  // The proof is sent only while the credential is unredeemed.
  if (s.Credential.Unredeemed) r.Proof = s.Credential.Proof;
  r.ClientIP = s.Info.ClientIP;
  r.ClientVersion = s.Info.ClientVersion;
  // Keeps the part before the slash, so "linux/amd64" becomes "linux". Without a slash, find
  // returns npos and the whole text stays.
  r.OS = s.Info.OS.substr(0, s.Info.OS.find('/'));
  r.ConnectedAt = clock_.ToCP(s.Info.ConnectedAt);
  r.Tunnels = s.Info.Tunnels;
  return r;
}

// LocalSeq is copied into the record too; it is the number by which listTunnels resumes.
cp::TunnelRecord App::tunnelRecord(const tunnel::TunnelState& t) const {
  cp::TunnelRecord r;
  r.TunnelID = t.Info.ID;
  r.SessionID = t.Info.SessionID;
  r.UserID = t.Info.UserID;
  r.Name = t.Info.Name;
  r.Proto = t.Info.Proto;
  r.Hostname = t.Info.Hostname;
  r.Port = t.Info.Port;
  r.LocalAddr = t.Info.LocalAddr;
  r.ClientIP = t.Info.ClientIP;
  r.ClientVersion = t.Info.ClientVersion;
  r.StartedAt = clock_.ToCP(t.Info.StartedAt);
  r.Unconfirmed = t.Unconfirmed;
  r.LocalSeq = t.LocalSeq;
  return r;
}

void App::onSynced(std::shared_ptr<connState> cs) {
  // The log line and the full save depend on setEverSynced answering true; the steps below run on
  // each call.
  if (ch_->setEverSynced()) {
    std::string domains;
    for (const auto& d : Domains()) domains += (domains.empty() ? "" : ",") + d;
    log_.Info("node: synced with the control server",
              {{"domains", domains},
               {"reservations_version", static_cast<int64_t>(mirror_->Version())}});
    persistAll();
  }
  std::string mode = ToLower(std::string(TrimSpace(cfg_.TLS.Mode)));
  // Bundles are fetched only in these three modes. The shared pointer keeps the App alive until
  // the task ends.
  if (mode == "acme" || mode == "manual" || mode == "cluster") {
    auto self = shared_from_this();
    goBackground([self, cs]() -> asio::awaitable<void> { co_await self->fetchMissingBundles(cs); });
  }
  cs->nudgeUsage();
}

// ---- the domain set ----

namespace {

constexpr std::string_view kMovedReason =
    "This tunnel domain moved to another Quorvane server; reconnecting";

// Trimmed, lower-cased, one trailing dot dropped: how the node compares the
// host names it keys by.
std::string keyName(std::string_view host) {
  std::string k = ToLower(std::string(TrimSpace(host)));
  if (!k.empty() && k.back() == '.') k.pop_back();
  return k;
}

// True for the name itself and for hosts below it. The dot check stops a mere text suffix: for
// "xb.test" and "b.test" the character before the suffix is x, so the answer is false.
bool underDomain(std::string_view host, std::string_view name) {
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

// Accepts only an IP literal with a port from 1 to 65535, so forwarding never depends on a DNS
// lookup. The buffer has the size of an IPv6 address, the larger of the two, and its content is
// not used. from_chars takes no plus sign, and comparing its end pointer refuses trailing text.
bool App::validPeer(std::string_view peer) {
  auto hp = platform::net::SplitHostPort(peer);
  if (!hp || hp->port.empty()) return false;
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, hp->host.c_str(), buf) != 1 &&
      ::inet_pton(AF_INET6, hp->host.c_str(), buf) != 1) {
    return false;
  }
  int port = 0;
  const std::string& p = hp->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return ec == std::errc() && end == p.data() + p.size() && port >= 1 && port <= 65535;
}

// Replaces the node's domain set and returns the domains that were served before and are not now.
// The new state is built completely before domMu_ is taken, so readers see the old set or the new
// one but no mixture. An invalid entry is skipped with a warning and does not spoil the rest.
std::vector<types::TunnelDomain> App::applyDomains(uint64_t version,
                                                  const std::vector<cp::Domain>& domains,
                                                  bool live) {
  domainState next;
  next.set.Version = version;
  next.set.Domains = domains;
  std::vector<types::TunnelDomain> serving_list;
  std::map<std::string, std::string> forwards;
  for (const auto& d : domains) {
    auto norm = names::NormalizeHostname(d.Name);
    // A name without a dot is refused, except localhost: "intranet" is skipped.
    if (!norm.ok() || norm->empty() || (norm->find('.') == std::string::npos && *norm != "localhost")) {
      log_.Warn("node: ignoring an invalid tunnel domain from the control server",
                {{"domain", cut(d.Name, 253)}});
      continue;
    }
    const std::string& name = *norm;
    std::string agent = keyName(d.AgentHost);
    if (agent.empty()) agent = "edge." + name;
    types::TunnelDomain td{d.ID, name, d.TCPHost, d.CNAMETarget, agent, d.Default};
    // Holds domains that are not served as well; domainOf and fetchMissingBundles work from this
    // map.
    next.all[name] = td;
    if (d.Serving) {
      serving_list.push_back(td);
      next.serving[name] = td;
      next.agentHosts.insert(agent);
    }
    std::string peer(TrimSpace(d.ForwardTo));
    // A bad peer costs only the forward; the domain itself has already been recorded.
    if (peer.empty()) continue;
    if (validPeer(peer)) {
      forwards[name] = peer;
    } else {
      log_.Warn("node: ignoring an invalid forwarding peer", {{"domain", name}});
    }
  }
  types::DomainsPtr built = types::NewDomains(serving_list);
  // Writes the completed entries back, with TCP host and CNAME target filled in. When a domain
  // departs later, its TCP tunnels can be found only through that TCP host.
  for (const auto& td : built->List()) next.serving[td.Name] = td;
  auto agent_hosts = std::make_shared<const std::set<std::string>>(next.agentHosts);

  std::map<std::string, types::TunnelDomain> before;
  std::vector<std::string> serving_names;
  for (const auto& td : built->List()) serving_names.push_back(td.Name);
  std::vector<types::TunnelDomain> departed;
  {
    std::unique_lock g(domMu_);
    // The old map is moved out before dom_ is overwritten. Departure is judged by name alone, so a
    // served domain whose other fields changed is not in the list.
    before = std::move(dom_.serving);
    dom_ = std::move(next);
    for (const auto& [name, td] : before) {
      if (dom_.serving.count(name) == 0) departed.push_back(td);
    }
  }
  // These hold their own published copies and are replaced one after another once domMu_ is
  // released. Only the routing set learns of the forwards.
  agentHosts_.store(agent_hosts);
  serving_->Set(built);
  routing_->Set(built->WithForwards(forwards));

  // With live false the set is published and nothing more: no sessions are closed and node.json is
  // not marked.
  if (!live) return departed;
  if (!departed.empty()) {
    auto self = shared_from_this();
    // Closing many sessions may take a while, so it runs in the background, and the caller gets
    // the departed list before it is done.
    goBackground([self, departed]() -> asio::awaitable<void> {
      self->closeDeparted(departed);
      co_return;
    });
  }
  {
    std::lock_guard g(stMu_);
    nstate_.Domains.Version = version;
    // Stores the list as received, not the filtered one, so the same checks apply when it is read
    // back.
    nstate_.Domains.Domains = domains;
  }
  markDirty("node.json");
  if (ch_->everSynced()) {
    std::string list;
    for (const auto& n : serving_names) list += (list.empty() ? "" : ",") + n;
    log_.Info("node: domains updated", {{"version", static_cast<int64_t>(version)},
                                        {"serving", list},
                                        {"forwarding", static_cast<int64_t>(forwards.size())}});
  }
  return departed;
}

uint64_t App::domainsVersion() const {
  std::shared_lock g(domMu_);
  return dom_.set.Version;
}

bool tunnelOnDomains(const std::vector<types::TunnelDomain>& domains, const tunnel::TunnelState& t,
                     Mirror& mirror) {
  if (t.Info.Proto == "tcp") {
    auto u = boost::urls::parse_uri(t.Info.PublicURL);
    if (!u) return false;
    std::string host = ToLower(std::string(u->host_name()));
    if (host.empty()) return false;
    for (const auto& d : domains) {
      if (host == ToLower(d.TCPHost)) return true;
    }
    return false;
  }
  if (t.Info.Proto != "http") return false;
  std::string host = ToLower(t.Info.Hostname);
  for (const auto& d : domains) {
    if (underDomain(host, d.Name)) return true;
  }
  // A custom domain belongs to the tunnel domain it was reserved under.
  auto r = mirror.GetReservedDomainByHostname(Context::Background(), host);
  // The empty id is ruled out explicitly; otherwise a reservation without a tunnel domain would
  // match a domain that has no id either.
  if (!r.ok() || r->Kind != "custom" || r->TunnelDomainID.empty()) return false;
  for (const auto& d : domains) {
    if (d.ID == r->TunnelDomainID) return true;
  }
  return false;
}

// Collects the session ids from one snapshot first and closes them afterwards. The set keeps a
// session with several affected tunnels from being listed twice, and only closes that succeed are
// counted.
int closeDepartedSessions(tunnel::Registry& reg, Mirror& mirror,
                          const std::vector<types::TunnelDomain>& departed,
                          const log::Logger& log) {
  std::vector<std::string> sessions;
  std::set<std::string> noted;
  for (const auto& t : reg.Snapshot().Tunnels) {
    if (tunnelOnDomains(departed, t, mirror) && noted.insert(t.Info.SessionID).second) {
      sessions.push_back(t.Info.SessionID);
    }
  }
  // Whole sessions: an agent reconnects once and lands where each of its
  // domains is served now.
  int closed = 0;
  for (const auto& id : sessions) {
    if (reg.CloseSession(id, kMovedReason)) closed++;
  }
  if (closed > 0) {
    log.Info("node: closed sessions of domains this node no longer serves",
             {{"sessions", static_cast<int64_t>(closed)}});
  }
  return closed;
}

int App::closeDeparted(const std::vector<types::TunnelDomain>& departed) {
  return closeDepartedSessions(*reg_, *mirror_, departed, log_);
}

std::optional<std::string> App::domainOf(std::string_view raw) const {
  std::string host = keyName(raw);
  std::optional<std::string> best;
  std::shared_lock g(domMu_);
  for (const auto& [name, td] : dom_.all) {
    // Domains can nest, so the longest match wins: with "example.com" and "b.example.com" known,
    // "x.b.example.com" belongs to the second.
    if (underDomain(host, name) && (!best || name.size() > best->size())) best = name;
  }
  return best;
}

void App::installBundle(const std::string& domain, std::string_view cert_pem,
                        std::string_view key_pem) {
  if (Error e = certs_->SetBundle(domain, cert_pem, key_pem)) {
    log_.Warn("node: certificate bundle from the control server not fully installed",
              {{"domain", cut(domain, 253)}, {"err", e}});
  }
}

// Asks the control server, one domain at a time, for the certificates the node lacks. A failed
// request is logged and the next name is tried, unless the connection itself has ended; then the
// remaining requests could not succeed and the task stops.
asio::awaitable<void> App::fetchMissingBundles(std::shared_ptr<connState> cs) {
  std::vector<std::string> missing;
  {
    // The names are copied so that the lock is gone before the first co_await. A coroutine may
    // resume on another thread, and a shared_mutex must be unlocked by the thread that locked it.
    std::shared_lock g(domMu_);
    for (const auto& [name, td] : dom_.all) {
      if (!certs_->Bundle(name)) missing.push_back(name);
    }
  }
  for (const auto& name : missing) {
    // Each request gets its own time limit, so a slow answer for one domain does not use up the
    // time of the next.
    auto [ctx, cancel] = WithTimeout(cs->context(), t_.BulkTimeout);
    cp::CertGet req;
    req.Domain = name;
    cp::CertBundle reply;
    Error e = co_await ch_->request(ctx, cs, "cert_get", req, &reply);
    cancel();
    if (e) {
      if (cs->context().Err()) co_return;
      log_.Warn("node: no certificate bundle for an assigned domain yet",
                {{"domain", name}, {"err", e}});
      continue;
    }
    // A reply that leaves out the domain is taken to answer the name that was asked for.
    if (reply.Domain.empty()) reply.Domain = name;
    installBundle(reply.Domain, cp::AsText(reply.CertPEM), cp::AsText(reply.KeyPEM));
    SecureWipe(reply.KeyPEM);
  }
}

}  // namespace qv::node
