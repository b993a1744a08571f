// The collaborators that the assembly attaches once the hub exists, and the
// stand-ins of those that may be absent: one per collaborator, so that the
// operations call them without checking for null themselves.
#include <utility>

#include "internal/server/service/service.h"
#include "internal/server/tunnel/errors.h"

namespace qv::service {

namespace {

// No directory: nothing is live, so nothing is found or closed.
class absentDirectory final : public types::Directory {
 public:
  std::vector<types::TunnelInfo> ListTunnels() override { return {}; }
  std::vector<types::TunnelInfo> ListUserTunnels(int64_t) override { return {}; }
  std::vector<types::SessionInfo> ListSessions() override { return {}; }
  qv::Error CloseTunnel(std::string_view, std::string_view) override {
    return tunnel::ErrTunnelNotFound;
  }
  int CloseUserSessions(int64_t, std::string_view) override { return 0; }
  std::optional<int64_t> HostnameOwner(std::string_view) override { return std::nullopt; }
  std::optional<int64_t> PortOwner(int) override { return std::nullopt; }
  types::DirectoryStats Stats() override { return {}; }
};

qv::Error clusterUnavailable() { return Unavailable("Cluster management is not available."); }

// No cluster: operations that need one are refused, notifications of
// changes go nowhere, and no edge server is connected.
class absentCluster final : public types::ClusterOps {
 public:
  qv::Error CheckDomain(const Context&, std::string_view, bool) override {
    return clusterUnavailable();
  }
  qv::Error DomainChanged(const Context&, std::string_view) override { return {}; }
  qv::Error DomainDeleted(const Context&, const types::DeletedDomain&) override { return {}; }
  qv::Error InstallCertificate(const Context&, std::string_view, std::string_view,
                               std::string_view) override {
    return clusterUnavailable();
  }
  Time LegacyLastSeen() override { return Time{}; }
  qv::Error MoveDomain(const Context&, std::string_view, std::string_view, bool) override {
    return clusterUnavailable();
  }
  qv::Error ReservationsChanged(const Context&, const types::ReservationChange&) override {
    return {};
  }
  qv::Error ServerChanged(const Context&, std::string_view) override { return {}; }
  qv::Error ServerCompromised(const Context&, std::string_view) override { return {}; }
  qv::Error ServerDeleted(const Context&, std::string_view, bool) override { return {}; }
  types::ServerRuntime ServerRuntime(std::string_view) override { return {}; }
  qv::Error StartInstall(const Context&, std::string_view, types::SSHCredentials creds) override {
    creds.Wipe();
    return clusterUnavailable();
  }
  qv::Error UpgradeServer(const Context&, std::string_view) override {
    return clusterUnavailable();
  }
  qv::Error UserDeleted(const Context&, int64_t) override { return {}; }
};

// No on-demand certificates: none failed, so none is tried again.
class absentCerts final : public OnDemandCerts {
 public:
  std::optional<CertFailure> Failure(std::string_view) override { return std::nullopt; }
  std::vector<CertFailure> Failures() override { return {}; }
  bool Retry(std::string_view) override { return false; }
};

}  // namespace

void Service::AttachCluster(ClusterLinks links) {
  Dir = std::move(links.Dir);
  Plans = std::move(links.Plans);
  Cluster = std::move(links.Cluster);
}

types::Directory& Service::directory() const {
  static absentDirectory none;
  return Dir ? *Dir : none;
}

types::ClusterOps& Service::cluster() const {
  static absentCluster none;
  return Cluster ? *Cluster : none;
}

qv::Error Service::requireCluster() const {
  if (!Cluster) return clusterUnavailable();
  return {};
}

Result<const secretbox::Box*> Service::secrets() const {
  if (!Secrets) {
    return Unavailable("The control server cannot store secrets (no secrets key is loaded).");
  }
  return Secrets.get();
}

OnDemandCerts& Service::onDemandCerts() const {
  static absentCerts none;
  return Certs ? *Certs : none;
}

const Clock& Service::clock() const { return Now ? *Now : SystemClock(); }

std::shared_ptr<AppService> AppView(std::shared_ptr<Service> svc) { return svc; }

}  // namespace qv::service
