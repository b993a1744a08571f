#include "internal/server/cluster/hub.h"

#include <algorithm>

#include "internal/names/names.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json/json.h"
#include "internal/proto/messages.h"
#include "internal/server/clusterproto/rejection.h"
#include "internal/server/config/config.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"

namespace qv::cluster {

namespace {

std::string Lower(std::string_view s) { return names::ToLower(s); }
std::string Trim(std::string_view s) { return std::string(names::TrimSpace(s)); }

void WriteUnavailable(platform::http::ResponseWriter& w, const std::string& body, bool broker) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  if (broker) w.Header().Set("X-Quorvane-Broker", "1");
  w.WriteHeader(503);
  (void)w.Write(body + "\n");
}

template <class T>
platform::http::HandlerPtr Unavailable(T record, bool broker) {
  std::string body = json::Marshal(record).value_or("{}");
  return platform::http::Func(
      [body, broker](Context, platform::http::Request&,
                     platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
        WriteUnavailable(w, body, broker);
        co_return;
      });
}

}  // namespace

Result<std::shared_ptr<Hub>> New(Deps deps) {
  if (deps.Cfg == nullptr) return Error::New("cluster: no configuration");
  if (!deps.Store) return Error::New("cluster: no store");
  if (!deps.Now) deps.Now = [] { return std::chrono::system_clock::now(); };
  auto keys = loadKeys(*deps.Cfg, deps.Box.get(), deps.Now());
  if (!keys.ok()) return keys.error();
  std::shared_ptr<Hub> h(new Hub(std::move(deps)));
  h->keys_ = std::move(*keys);
  h->meterBackend_ = meter::StoreBackend(h->deps_.Store, kControlServerID);
  // Until Start reads the stored domains, the configured one is served.
  h->local_->Set(types::NewDomains({h->deps_.Cfg->ConfigDomain()}));
  return h;
}

Hub::~Hub() = default;

Error Hub::loadLocalDomains(const Context& ctx) {
  auto rows = deps_.Store->ListTunnelDomains(ctx);
  if (!rows.ok()) return rows.error();
  std::vector<types::TunnelDomain> list;
  for (const auto& r : *rows) {
    if (!r.Enabled || r.Serving() != kControlServerID) continue;
    types::TunnelDomain d;
    if (r.Origin == "config") {
      d = deps_.Cfg->ConfigDomain();
    } else {
      d.Name = r.Domain;
      d.TCPHost = r.Domain;
      d.CNAMETarget = deps_.Cfg->ConfigDomain().CNAMETarget;
    }
    d.ID = r.ID;
    d.Name = r.Domain;
    d.Default = r.IsDefault;
    list.push_back(std::move(d));
  }
  local_->Set(types::NewDomains(list));
  return {};
}

Error Hub::Start(const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return Error::New("cluster: hub is closed");
    if (started_) return Error::New("cluster: hub already started");
    started_ = true;
  }
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(60));
  Error e = loadLocalDomains(c);
  cancel();
  if (e) {
    deps_.Logger.Error("cluster: start state not loaded; node channels wait until it is (retrying)",
                       {{"err", e}});
  }
  return {};
}

void Hub::StopAccepting() { accepting_.store(false); }

Error Hub::CloseContext(const Context&) {
  Close();
  return {};
}

void Hub::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  accepting_.store(false);
}

std::string Hub::ControlPublicKey() const { return clusterproto::FormatPublicKey(keys_.controlPub); }

std::pair<std::string, std::string> Hub::IPs(std::string_view server_id) const {
  if (server_id == kControlServerID) {
    return {Trim(deps_.Cfg->Cluster.PublicIPv4), Trim(deps_.Cfg->Cluster.PublicIPv6)};
  }
  return {};
}

std::string Hub::TLSMode(std::string_view server_id) const {
  if (server_id == kControlServerID) return Lower(Trim(deps_.Cfg->TLS.Mode));
  return "";
}

platform::http::HandlerPtr Hub::NodeHandler() {
  clusterproto::Rejection r;
  r.Error = {"unavailable", "This control server does not accept edge nodes yet."};
  return Unavailable(r, false);
}

platform::http::HandlerPtr Hub::BinaryHandler() {
  clusterproto::Rejection r;
  r.Error = {"unavailable", "This control server does not serve node binaries yet."};
  return Unavailable(r, false);
}

platform::http::HandlerPtr Hub::BrokerHandler() {
  proto::BrokerError r;
  r.Error = {"unavailable",
             "The connection broker is not available on this server; connect the agent to its "
             "agent URL directly."};
  return Unavailable(r, true);
}

}  // namespace qv::cluster
