#include "internal/server/cluster/hub.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/format/utf8.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json/json.h"
#include "internal/proto/messages.h"
#include "internal/server/clusterproto/rejection.h"
#include "internal/server/config/config.h"
#include "internal/server/meter/meter.h"
#include "internal/server/store/store.h"
#include "internal/server/tunnel/errors.h"
#include "internal/server/tunnel/registry.h"

namespace qv::cluster {

namespace {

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

// The printable characters of s, at most n of them.
std::string Printable(std::string_view s, size_t n) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < n;) {
    auto [r, len] = utf8::DecodeOrError(s, i);
    i += len;
    if (r == utf8::kRuneError || !IsPrint(r)) continue;
    utf8::Append(out, r);
    ++kept;
  }
  return out;
}

template <class T>
std::vector<T> mainServer(std::vector<T> list) {
  for (auto& x : list) {
    if (x.ServerID.empty()) x.ServerID = "srv_main";
  }
  return list;
}

}  // namespace

// The directory of the control server's own edge.
class localDirectory final : public types::Directory {
 public:
  explicit localDirectory(std::weak_ptr<Hub> h) : h_(std::move(h)) {}
  // The own edge's records carry no server ID; the directory names it.
  std::vector<types::TunnelInfo> ListTunnels() override {
    auto r = reg();
    return mainServer(r ? r->ListTunnels() : std::vector<types::TunnelInfo>{});
  }
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t user_id) override {
    auto r = reg();
    return mainServer(r ? r->ListUserTunnels(user_id) : std::vector<types::TunnelInfo>{});
  }
  std::vector<types::SessionInfo> ListSessions() override {
    auto r = reg();
    return mainServer(r ? r->ListSessions() : std::vector<types::SessionInfo>{});
  }
  Error CloseTunnel(std::string_view tunnel_id, std::string_view reason) override {
    auto r = reg();
    if (!r) return tunnel::ErrTunnelNotFound;
    std::string why =
        qv::TrimSpace(reason).empty() ? "closed by an administrator" : std::string(reason);
    return r->CloseTunnel(tunnel_id, why);
  }
  int CloseUserSessions(int64_t user_id, std::string_view reason) override {
    auto h = h_.lock();
    if (!h) return 0;
    // The revocation time, rounded up to the whole second, also refuses
    // credentials issued before it.
    auto now = h->deps_.Now->Now();
    auto secs = std::chrono::ceil<std::chrono::seconds>(now.time_since_epoch());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    if (Error e = h->deps_.Store->SetSessionsRevokedAt(ctx, user_id, Time(secs))) {
      h->deps_.Logger.Warn("cluster: record the session revocation", {{"user_id", user_id}, {"err", e}});
    }
    cancel();
    auto r = reg();
    if (!r) return 0;
    std::string msg = reason.empty() ? "Your agent session was closed by the server." : std::string(reason);
    return r->CloseUserSessions(user_id, msg);
  }
  std::optional<int64_t> HostnameOwner(std::string_view host) override {
    auto r = reg();
    return r ? r->HostnameOwner(host) : std::nullopt;
  }
  std::optional<int64_t> PortOwner(int port) override {
    auto r = reg();
    return r ? r->PortOwner(port) : std::nullopt;
  }
  types::DirectoryStats Stats() override {
    auto r = reg();
    return r ? r->Stats() : types::DirectoryStats{};
  }

 private:
  std::shared_ptr<tunnel::Registry> reg() {
    auto h = h_.lock();
    return h ? std::atomic_load(&h->reg_) : nullptr;
  }
  std::weak_ptr<Hub> h_;
};

class localPlanCache final : public types::PlanCache {
 public:
  explicit localPlanCache(std::weak_ptr<Hub> h) : h_(std::move(h)) {}
  void InvalidatePlan(int64_t plan_id) override {
    if (auto m = meter()) m->InvalidatePlan(plan_id);
  }
  void InvalidateUser(int64_t user_id) override {
    if (auto m = meter()) m->InvalidateUser(user_id);
  }

 private:
  std::shared_ptr<meter::Meter> meter() {
    auto h = h_.lock();
    return h ? std::atomic_load(&h->meter_) : nullptr;
  }
  std::weak_ptr<Hub> h_;
};

boost::asio::awaitable<Result<tunnel::Admission>> Hub::LocalAdmitAgent(Context ctx,
                                                                       tunnel::AgentAuth a) {
  if (!deps_.Authenticate) {
    co_return Error::WithCauses(
        fmt::format("{}: no agent authenticator on this server", tunnel::ErrAuthUnavailable),
        {tunnel::ErrAuthUnavailable});
  }
  std::string token = std::move(a.Token);
  std::string ip = a.ClientIP;
  auto check = deps_.Authenticate(ctx, std::move(token), std::move(ip));
  Result<store::User> user = co_await std::move(check);
  if (!user.ok()) co_return user.error();
  tunnel::Admission out;
  out.User = std::move(*user);
  co_return out;
}

void Hub::LegacyClient(int64_t, std::string_view) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(deps_.Now->Now().time_since_epoch()).count();
  int64_t cur = legacySeen_.load();
  while (secs > cur && !legacySeen_.compare_exchange_weak(cur, secs)) {
  }
}

void Hub::JobFinished(const Context& ctx, const store::ServerJob& job, const Error& err) {
  if (!err || !deps_.Events) return;
  // The server's name as stored; its ID when it has none or is gone.
  std::string name = job.ServerID;
  if (auto s = deps_.Store->GetServer(ctx, job.ServerID); s.ok() && !s->Name.empty()) {
    name = s->Name;
  }
  std::string why = Printable(job.Error, 500);
  if (why.empty()) why = "The installation failed.";
  deps_.Events->EmitSystem(
      ctx, "server.install_failed",
      {{"server_id", job.ServerID}, {"name", name}, {"job_id", job.ID}, {"error", why}});
}

Time Hub::LegacyLastSeen() const {
  int64_t s = legacySeen_.load();
  return s == 0 ? Time{} : Time(std::chrono::seconds(s));
}

Result<std::shared_ptr<Hub>> New(Deps deps) {
  if (deps.Cfg == nullptr) return Error::New("cluster: no configuration");
  if (!deps.Store) return Error::New("cluster: no store");
  if (!deps.Now) deps.Now = &SystemClock();
  auto keys = loadKeys(*deps.Cfg, deps.Box.get(), deps.Now->Now());
  if (!keys.ok()) return keys.error();
  std::shared_ptr<Hub> h(new Hub(std::move(deps)));
  h->keys_ = std::move(*keys);
  h->meterBackend_ = meter::StoreBackend(h->deps_.Store, kControlServerID);
  h->authority_ = tunnel::NewStoreAuthority(h->deps_.Store, kControlServerID,
                                            h->deps_.Logger.With("component", "tunnel"));
  h->directory_ = std::make_shared<localDirectory>(h);
  h->plans_ = std::make_shared<localPlanCache>(h);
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
    return {std::string(qv::TrimSpace(deps_.Cfg->Cluster.PublicIPv4)),
            std::string(qv::TrimSpace(deps_.Cfg->Cluster.PublicIPv6))};
  }
  return {};
}

std::string Hub::TLSMode(std::string_view server_id) const {
  if (server_id == kControlServerID)
    return qv::ToLower(std::string(qv::TrimSpace(deps_.Cfg->TLS.Mode)));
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
