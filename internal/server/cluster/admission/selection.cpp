// Server selection for a broker request, and the agent URL of a server.
//
// The order: hard pins (a reserved subdomain, host name or TCP port of the
// user binds the tunnels to the server of its tunnel domain), then soft
// preferences (the servers of the hosts to reclaim, then the last server),
// then the default domain, then any usable domain of an available server. A
// preferred server that went down moments ago makes the agent wait rather
// than move; a pinned one is never given up.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>

#include "internal/platform/format/text.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/cluster/admission/broker.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/config/config.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Every dead end in this file gives this same reply: a hub that is gone, a failed domain list or
// reservation look-up, and a search that found nothing. The agent cannot tell them apart, so the
// failed look-ups log their cause first.
brokerErr noServer() { return brokerErr{503, "unavailable", kBrokerNoServer, 5}; }

// The request's tunnels, read in place.
const std::vector<proto::BrokerTunnel>& tunnelsOf(const proto::BrokerRequest& req) {
  // The function returns a reference, so a request without a tunnel list needs an empty one that
  // outlives the call. Otherwise the reference points into the request and is good only as long as
  // that is.
  static const std::vector<proto::BrokerTunnel> kNone;
  return req.Tunnels ? *req.Tunnels : kNone;
}

// A tunnel bound to the server of one domain. The label is the text users read in the conflict and
// unavailable messages, a host name or "port 7000". The domain is a copy, not a pointer into the
// selector's list.
struct pin {
  std::string label;
  store::TunnelDomain domain;
};

// A server worth trying before the default. The domain is set when a host to reclaim led here, and
// null for the last server, whose domain is picked only once it proves available.
struct soft {
  std::string server;
  const store::TunnelDomain* domain;  // in the selector's list, or null
};

// The rules of a usable domain and of a server's TLS, on the hub a
// selection holds.
bool tlsOffOn(admissionHub& h, std::string_view server_id) {
  // The control server's mode comes from the configuration. Anything but the three named modes
  // counts as off, an empty mode included.
  if (server_id == kControlServerID) {
    std::string mode = qv::ToLower(std::string(qv::TrimSpace(h.cfg().TLS.Mode)));
    return mode != "acme" && mode != "manual" && mode != "cluster";
  }
  // For a node the live view wins and the stored row fills in when the view has no mode. If
  // neither knows, the mode stays empty, which is not "off", so TLS counts as on and a certificate
  // is required.
  std::string mode = h.nodeView(server_id).TLSMode;
  if (mode.empty()) {
    if (auto row = h.servers().get(server_id)) mode = row->TLSMode;
  }
  return mode == "off";
}

bool usableOn(admissionHub& h, const store::TunnelDomain& d) {
  if (!d.Enabled) return false;
  if (d.Origin == "config" && d.Serving() == kControlServerID) return true;
  // A domain in the middle of a move passes without DNSOK, provided a serving server is recorded.
  // The certificate test still applies: a status other than active or expiring is accepted only
  // where the serving server has TLS off.
  if (d.DNSOK || (d.Moving() && !d.ServingServerID.empty())) {
    return d.CertStatus == "active" || d.CertStatus == "expiring" || tlsOffOn(h, d.Serving());
  }
  return false;
}

}  // namespace

// The working record of one selection; it lives on the request's task and
// reads shared state through the hub's locked operations, one at a time.
class selector {
 public:
  // The time is read once, so every window in a selection is measured from the same instant, even
  // when the reservation look-ups take a while. The hub and the memory are held by reference and
  // must outlive the selector.
  selector(admissionHub& h, const broker& memory, int64_t user_id, domainRowsPtr domains)
      : h_(h), memory_(memory), uid_(user_id), now_(h.now()), domains_(std::move(domains)) {}

  asio::awaitable<brokerResult<std::vector<pin>>> collectPins(Context ctx,
                                                              const proto::BrokerRequest& req);
  // The first answer for a server holds for the whole selection, even if its node drops out
  // meanwhile. Several domains on one server therefore cost one computation, however often the
  // search returns to it.
  bool baseOK(const std::string& id) {
    for (const auto& [server, ok] : base_) {
      if (server == id) return ok;
    }
    bool ok = computeBase(id);
    base_.emplace_back(id, ok);
    return ok;
  }
  bool computeBase(const std::string& id);
  bool availableFor(const std::string& id);
  bool recentlyDown(const std::string& id);
  // Both point into the selector's list (null: none).
  const store::TunnelDomain* bestDomain(const std::string& id) const;
  const store::TunnelDomain* domainOfHost(std::string_view host) const;
  const domainRows& domains() const { return *domains_; }
  // A domain of the list, kept with the list rather than copied.
  std::shared_ptr<const store::TunnelDomain> keep(const store::TunnelDomain& d) const {
    // The pointer shares ownership of the whole list, so d must be an element of that list. A
    // domain from elsewhere, such as a pin's copy, would be left dangling once its owner goes.
    return std::shared_ptr<const store::TunnelDomain>(domains_, &d);
  }

 private:
  // The domain a reservation names, or the configuration's own domain when
  // it names none.
  std::optional<store::TunnelDomain> reservationDomain(std::string_view domain_id) const;

  admissionHub& h_;
  const broker& memory_;
  int64_t uid_;
  Time now_;
  domainRowsPtr domains_;
  // A request meets one to a few servers: a short list, held inline.
  boost::container::small_vector<std::pair<std::string, bool>, 4> base_;
};

// The conditions that do not depend on the user: a row that is not disabled, a healthy link for a
// node, and at least one usable domain served there. What depends on the user is added in
// availableFor.
bool selector::computeBase(const std::string& id) {
  // Starts as true because the callback does not run for a server without a row, which must count
  // as disabled.
  bool disabled = true;
  h_.servers().read(id, [&](const serverRow& row) { disabled = row.AdminState == "disabled"; });
  if (disabled) return false;
  if (id != kControlServerID) {
    struct nodeView v = h_.nodeView(id);
    if (!v.Connected || !v.Synced) return false;
    // The offset may lie on either side and the limit itself still passes: with a limit of 30 s,
    // offsets from -30 s to 30 s are accepted and 31 s is not.
    auto limit = h_.timing().SkewExclude;
    if (v.ClockOffset > limit || v.ClockOffset < -limit) return false;
  }
  return std::any_of(domains_->begin(), domains_->end(), [&](const store::TunnelDomain& d) {
    return d.Serving() == id && usableOn(h_, d);
  });
}

// Adds the administrative state to the base test. An active server, or one with no state set,
// takes anyone; a draining one takes only users it served lately; any other state, or a row that
// has vanished since the base test, takes nobody.
bool selector::availableFor(const std::string& id) {
  if (!baseOK(id)) return false;
  enum { kNone, kActive, kDraining, kOther } state = kNone;
  h_.servers().read(id, [&](const serverRow& row) {
    if (row.AdminState.empty() || row.AdminState == "active") {
      state = kActive;
    } else {
      state = row.AdminState == "draining" ? kDraining : kOther;
    }
  });
  if (state == kActive) return true;
  if (state != kDraining) return false;
  // The later of the session evidence and the broker's own memory counts, and a zero time means
  // the user was never seen there. With a DrainReturn of 10 minutes, a user last seen 9 minutes
  // ago may return and one seen 11 minutes ago goes elsewhere.
  Time last = std::max(h_.sessionEvidence().lastActive(id, uid_, now_), memory_.lastSeen(uid_, id));
  return !last.IsZero() && now_ - last <= h_.timing().DrainReturn;
}

// Asked only after availableFor has said no; true makes the agent wait instead of moving. A node
// that is still connected but unsynced or skewed is not down in this sense, so the search passes
// it over.
bool selector::recentlyDown(const std::string& id) {
  if (id == kControlServerID) return false;
  bool candidate = false;
  Time last_seen{};
  h_.servers().read(id, [&](const serverRow& row) {
    candidate = row.Role == "edge" && row.AdminState != "disabled";
    last_seen = row.LastSeenAt;
  });
  if (!candidate) return false;
  struct nodeView v = h_.nodeView(id);
  if (v.Connected) return false;
  const auto pin_for = h_.timing().SoftPin;
  if (v.EverConnected) return now_ - v.DisconnectedAt < pin_for;
  // A node with no connection on record is given the window from the hub's start, since after a
  // restart of the hub its nodes still have to come back. With a SoftPin of 60 s, agents wait for
  // it at 20 s and move on at 70 s. A server whose row was never seen gets no such grace.
  return now_ - h_.startedAt() < pin_for && !last_seen.IsZero();
}

// The first match in list order, or null. The pointer is valid while the selector holds its list.
const store::TunnelDomain* selector::bestDomain(const std::string& id) const {
  for (const auto& d : *domains_) {
    if (d.Serving() == id && usableOn(h_, d)) return &d;
  }
  return nullptr;
}

const store::TunnelDomain* selector::domainOfHost(std::string_view host) const {
  for (const auto& d : *domains_) {
    // The host needs at least one character and a dot before the domain, which also keeps the
    // index below in range. For the domain "tun.test", "app.tun.test" matches with the label
    // "app", while "a.b.tun.test" fails because its label holds a dot. Whether the domain is
    // usable is left to the caller.
    if (host.size() < d.Domain.size() + 2) continue;
    if (!host.ends_with(d.Domain) || host[host.size() - d.Domain.size() - 1] != '.') continue;
    std::string_view label = host.substr(0, host.size() - d.Domain.size() - 1);
    if (!label.empty() && label.find('.') == std::string_view::npos) return &d;
  }
  return nullptr;
}

// Without a match the result is empty, and collectPins then drops the reservation instead of
// failing the request.
std::optional<store::TunnelDomain> selector::reservationDomain(std::string_view domain_id) const {
  for (const auto& d : *domains_) {
    if (domain_id.empty() ? d.Origin == "config" : d.ID == domain_id) return d;
  }
  return std::nullopt;
}

// Gives at most one pin per tunnel, in request order. A name nobody reserved, or one reserved by
// another user, gives no pin and no error. Any other store failure ends the whole collection,
// because a missed pin could send the tunnels to the wrong server.
asio::awaitable<brokerResult<std::vector<pin>>> selector::collectPins(
    Context ctx, const proto::BrokerRequest& req) {
  std::vector<pin> pins;
  auto st = h_.st();
  std::optional<std::vector<store::ReservedDomain>> mine;  // loaded once, when needed
  auto failed = [this](const Error& e) {
    h_.logger().Warn("cluster: broker reservation lookup", {{"err", e}});
    return noServer();
  };
  const std::string last = std::string(qv::TrimSpace(req.LastServerID));
  for (const auto& t : tunnelsOf(req)) {
    // The host name takes precedence: a tunnel with both a host name and a subdomain is looked up
    // by the host name only, even if that finds nothing.
    if (t.Proto == "http" && !t.Hostname.empty()) {
      std::string host = t.Hostname;
      auto work = [st, ctx, host] { return st->GetReservedDomainByHostname(ctx, host); };
      Result<store::ReservedDomain> r = co_await Blocking(std::move(work));
      if (!r.ok()) {
        if (Is(r.error(), store::ErrNotFound)) continue;
        co_return failed(r.error());
      }
      if (r->UserID != uid_) continue;
      if (auto d = reservationDomain(r->TunnelDomainID)) pins.push_back(pin{r->Hostname, *d});
    } else if (t.Proto == "http" && !t.Subdomain.empty()) {
      if (!mine) {
        int64_t uid = uid_;
        auto work = [st, ctx, uid] { return st->ListReservedDomains(ctx, uid); };
        Result<std::vector<store::ReservedDomain>> r = co_await Blocking(std::move(work));
        if (!r.ok()) co_return failed(r.error());
        mine = std::move(*r);
      }
      std::vector<store::TunnelDomain> candidates;
      for (const auto& r : *mine) {
        if (r.Kind != "subdomain") continue;
        auto d = reservationDomain(r.TunnelDomainID);
        if (d && r.Hostname == t.Subdomain + "." + d->Domain) candidates.push_back(*d);
      }
      if (candidates.empty()) continue;
      // One label can be reserved under several domains. The default domain wins, then one served
      // by the last server, then the first found. If "app" is reserved under a.test and b.test and
      // neither is the default, a last server that serves b.test gives the pin "app.b.test".
      auto chosen = std::find_if(candidates.begin(), candidates.end(),
                                 [](const store::TunnelDomain& d) { return d.IsDefault; });
      if (chosen == candidates.end() && !last.empty()) {
        chosen = std::find_if(candidates.begin(), candidates.end(),
                              [&](const store::TunnelDomain& d) { return d.Serving() == last; });
      }
      if (chosen == candidates.end()) chosen = candidates.begin();
      pins.push_back(pin{t.Subdomain + "." + chosen->Domain, *chosen});
    } else if (t.Proto == "tcp" && t.RemotePort > 0) {
      int port = t.RemotePort;
      auto work = [st, ctx, port] { return st->GetReservedPort(ctx, port); };
      Result<store::ReservedPort> r = co_await Blocking(std::move(work));
      if (!r.ok()) {
        if (Is(r.error(), store::ErrNotFound)) continue;
        co_return failed(r.error());
      }
      if (r->UserID != uid_) continue;
      if (auto d = reservationDomain(r->TunnelDomainID)) {
        pins.push_back(pin{"port " + std::to_string(port), *d});
      }
    }
  }
  co_return pins;
}

namespace {

// Only tunnels that name a reservation can pin; most requests name none
// and skip the look-ups altogether.
bool mayPin(const proto::BrokerRequest& req) {
  // These conditions mirror the branches of collectPins. A kind of pin added there but not here
  // would not be looked up when it is the only one in the request.
  return std::any_of(tunnelsOf(req).begin(), tunnelsOf(req).end(), [](const auto& t) {
    return (t.Proto == "http" && (!t.Hostname.empty() || !t.Subdomain.empty())) ||
           (t.Proto == "tcp" && t.RemotePort > 0);
  });
}

// The answer's part of a server's row, read in place; none without a row.
std::optional<chosenServer> chosenRow(admissionHub& h, std::string_view id) {
  std::optional<chosenServer> out;
  h.servers().read(id, [&](const serverRow& r) { out = chosenServer{r.ID, r.Name, r.Region}; });
  return out;
}

// Checks neither usability nor the server; the callers do that before they use the result.
const store::TunnelDomain* defaultDomain(const selector& sel) {
  for (const auto& d : sel.domains()) {
    if (d.IsDefault) return &d;
  }
  return nullptr;
}

// The choice once the domain list and the pins are at hand: it reads only
// the hub's in-memory tables.
brokerResult<selection> choose(admissionHub& h, selector& sel, const std::vector<pin>& pins,
                               const proto::BrokerRequest& req) {
  auto is_default = [&sel] { return defaultDomain(sel); };
  // The pins grouped by server, in order of first appearance.
  std::vector<std::pair<std::string, const pin*>> servers;
  // Only the first pin of each server is kept, and it speaks for that server in the messages. The
  // pointers lead into pins, which outlives this function.
  for (const auto& p : pins) {
    const std::string& s = p.domain.Serving();
    if (std::none_of(servers.begin(), servers.end(), [&](const auto& x) { return x.first == s; })) {
      servers.emplace_back(s, &p);
    }
  }
  // Two servers cannot be served by one answer, so the user is told which tunnel belongs where, as
  // in "app.a.test on Paris, port 7000 on s2", where s2 is a server without a name.
  if (servers.size() >= 2) {
    std::vector<std::string> parts;
    for (const auto& [id, p] : servers) {
      auto row = chosenRow(h, id);
      std::string name = row && !row->Name.empty() ? row->Name : id;
      parts.push_back(p->label + " on " + name);
    }
    return brokerErr{409, "conflict",
                     "These tunnels are on different Quorvane servers (" +
                         fmt::format("{}", fmt::join(parts, ", ")) +
                         "). Run them in separate quorvane processes.",
                     0};
  }
  if (servers.size() == 1) {
    const std::string& id = servers[0].first;
    const pin& first = *servers[0].second;
    if (!sel.availableFor(id)) {
      return brokerErr{
          503, "unavailable",
          "The Quorvane server for " + first.label + " is unavailable right now; retrying.", 5};
    }
    const store::TunnelDomain* def = is_default();
    std::shared_ptr<const store::TunnelDomain> dom;
    // The answer's domain may differ from the pin's: the default if this server serves it, then
    // the first pin's, then any usable one here. The last branch is reached only if the usable
    // domain that availableFor relied on has stopped being usable since.
    if (def != nullptr && def->Serving() == id && usableOn(h, *def)) {
      dom = sel.keep(*def);
    } else if (usableOn(h, first.domain)) {
      dom = std::make_shared<const store::TunnelDomain>(first.domain);
    } else if (const auto* best = sel.bestDomain(id)) {
      dom = sel.keep(*best);
    } else {
      dom = std::make_shared<const store::TunnelDomain>(first.domain);
    }
    return selection{*chosenRow(h, id), std::move(dom)};
  }

  std::vector<soft> candidates;
  auto seen = [&candidates](const std::string& id) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const soft& c) { return c.server == id; });
  };
  // When several tunnels reclaim hosts on one server, the first sets the domain. A host that fits
  // no domain of the list adds no candidate.
  for (const auto& t : tunnelsOf(req)) {
    if (t.ReclaimHostname.empty()) continue;
    if (const auto* d = sel.domainOfHost(t.ReclaimHostname); d && !seen(d->Serving())) {
      candidates.push_back(soft{d->Serving(), d});
    }
  }
  std::string last = std::string(qv::TrimSpace(req.LastServerID));
  // The empty callback makes this a plain test that the row exists, so an unknown ID sent by the
  // agent is dropped.
  const bool known = !last.empty() && h.servers().read(last, [](const serverRow&) {});
  if (known && !seen(last)) candidates.push_back(soft{last, nullptr});
  // The order matters: a candidate that went down moments ago ends the search with a request to
  // wait, even if a later candidate is up. One that is down for longer, or disabled, is skipped.
  for (const auto& c : candidates) {
    if (sel.availableFor(c.server)) {
      const store::TunnelDomain* dom = nullptr;
      // The domain of the reclaimed host comes first, so that the agent can get the same host name
      // back.
      if (c.domain && c.domain->Serving() == c.server && usableOn(h, *c.domain)) {
        dom = c.domain;
      } else {
        dom = sel.bestDomain(c.server);
      }
      if (dom) {
        if (auto row = chosenRow(h, c.server)) return selection{std::move(*row), sel.keep(*dom)};
      }
    } else if (sel.recentlyDown(c.server)) {
      return brokerErr{503, "unavailable", kBrokerRestarting, 5};
    }
  }
  if (const store::TunnelDomain* def = is_default();
      def != nullptr && usableOn(h, *def) && sel.availableFor(def->Serving())) {
    if (auto row = chosenRow(h, def->Serving()))
      return selection{std::move(*row), sel.keep(*def)};
  }
  for (const auto& d : sel.domains()) {
    if (usableOn(h, d) && sel.availableFor(d.Serving())) {
      if (auto row = chosenRow(h, d.Serving())) return selection{std::move(*row), sel.keep(d)};
    }
  }
  return noServer();
}

}  // namespace

// With the hub gone this answers false, as usable does: TLS then counts as on, and a domain as not
// usable.
bool serverSelection::tlsOff(std::string_view server_id) {
  auto h = h_.lock();
  return h && tlsOffOn(*h, server_id);
}

bool serverSelection::usable(const store::TunnelDomain& d) {
  auto h = h_.lock();
  return h && usableOn(*h, d);
}

// Empty for the control server and when the hub is gone, so callers must expect an empty URL. The
// port appears only when it is set and not the scheme's own: for tun.test, port 8443 gives the
// host part edge.tun.test:8443, while 443 or 0 under https gives edge.tun.test.
std::string serverSelection::agentURLFor(std::string_view server_id, const store::TunnelDomain& d) {
  if (server_id == kControlServerID) return "";
  auto h = h_.lock();
  if (!h) return "";
  struct nodeView v = h->nodeView(server_id);
  if (h->cfg().Cluster.DevAllowAdvertiseAgentURL && !v.AdvertiseAgentURL.empty()) {
    return v.AdvertiseAgentURL;
  }
  // Only the exact scheme "http" gives an unencrypted socket; an empty or unknown one gives wss.
  const bool plain = v.PublicScheme == "http";
  std::string host = "edge." + d.Domain;
  if (v.PublicPort > 0 && v.PublicPort != (plain ? 80 : 443)) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + std::to_string(v.PublicPort);
  }
  return std::string(plain ? "ws" : "wss") + "://" + host + "/_quorvane/tunnel";
}

// Decides without waiting, or returns nullopt when it would have to wait: for reservation
// look-ups, or for a domain list because none is recent enough. The caller then needs
// selectServer. A value that is returned is final, even when it is an error.
std::optional<brokerResult<selection>> serverSelection::selectNow(int64_t user_id,
                                                                  const proto::BrokerRequest& req) {
  if (mayPin(req)) return std::nullopt;
  auto h = h_.lock();
  if (!h) return noServer();
  domainRowsPtr rows = h->tunnelDomains().recent(2s);
  if (!rows) return std::nullopt;
  selector sel(*h, memory_, user_id, std::move(rows));
  return choose(*h, sel, {}, req);
}

// The waiting form of selectNow. The local h keeps the hub alive across the waits, which the
// selector's reference to it depends on.
asio::awaitable<brokerResult<selection>> serverSelection::selectServer(
    Context ctx, int64_t user_id, const proto::BrokerRequest& req) {
  auto h = h_.lock();
  if (!h) co_return noServer();
  domainRowsPtr rows = h->tunnelDomains().recent(2s);
  if (!rows) {
    auto list = co_await h->tunnelDomains().fresh(ctx, 2s);
    if (!list.ok()) {
      h->logger().Warn("cluster: broker domain table", {{"err", list.error()}});
      co_return noServer();
    }
    rows = std::move(*list);
  }
  selector sel(*h, memory_, user_id, std::move(rows));
  std::vector<pin> pins;
  if (mayPin(req)) {
    auto collected = co_await sel.collectPins(ctx, req);
    if (auto* e = std::get_if<brokerErr>(&collected)) co_return *e;
    pins = std::move(std::get<std::vector<pin>>(collected));
  }
  co_return choose(*h, sel, pins, req);
}

}  // namespace qv::cluster
