// Edge servers as staff see and change them: the view (stored row, runtime,
// latest job, domains, warnings, today's traffic) with its status word, the
// install data of a new server and the partial update. The operations are
// methods of Service (service.h); the plain checks live here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/store/store.h"
#include "internal/server/types/records.h"

namespace qv::service {

struct ServerDomain {
  std::string ID;
  std::string Domain;
  bool operator==(const ServerDomain&) const = default;
};

struct ServerView {
  store::Server Server;
  std::string Status;
  types::ServerRuntime Runtime;
  std::string Version;
  std::string PublicIP;
  Time LastSeenAt{};
  std::vector<ServerDomain> Domains;
  std::vector<store::ServerWarning> Warnings;
  int64_t BytesToday = 0;
  std::optional<store::ServerJob> LatestJob;
};

// What every view of one call shares.
struct viewContext {
  std::vector<store::TunnelDomain> domains;
  std::map<std::string, int64_t> bytes;
};

struct ServerInput {
  std::string Name;
  std::string Region;
  std::string Host;
  int SSHPort = 0;      // 0: 22
  std::string SSHUser;  // empty: "root"
  std::string HostKeyFingerprint;
  std::string TCPPortRange;  // empty: "20000-29999"
};

struct ReinstallInput {
  int SSHPort = 0;                 // 0 keeps the stored port
  std::string SSHUser;             // blank keeps the stored user
  std::string HostKeyFingerprint;  // empty keeps what is stored
};

struct CreatedServer {
  ServerView View;
  store::ServerJob Job;
};

struct ServerJobLog {
  store::ServerJob Job;
  std::vector<store::JobLogLine> Lines;
};

// Absent fields change nothing.
struct ServerPatch {
  std::optional<std::string> Name;
  std::optional<std::string> Region;
  std::optional<std::string> TCPPortRange;
  std::optional<std::string> PublicIPv4;
  std::optional<std::string> PublicIPv6;
  std::optional<int> CapacityMbps;
};

// The word that sums a server up: "online", "draining", "disabled",
// "provisioning", "failed" or "offline".
std::string ServerStatus(const store::Server& s, const store::ServerJob* latest,
                         const types::ServerRuntime& rt);
// The "ip_mismatch" warning of a view, when it applies.
std::optional<store::ServerWarning> ipMismatch(const ServerView& v, std::string_view v4,
                                               std::string_view v6);
std::vector<std::string> itoaList(const std::vector<int>& list);

Result<std::string> validateServerName(std::string_view name);
Result<std::string> validateRegion(std::string_view region);
Result<std::string> validateSSHUser(std::string_view user);
Result<std::string> validateFingerprint(std::string_view fp);
Result<std::string> normalizeInstallHost(std::string_view host);
// Parses the key with libssh; a passphrase is used only for an encrypted key.
qv::Error checkPrivateKey(std::string_view key, std::string_view passphrase);

}  // namespace qv::service
