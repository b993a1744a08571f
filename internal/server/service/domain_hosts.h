// The service layer's view of one tunnel domain (its name and the hosts
// derived from it, the assigned and the serving server) and TCP port ranges
// of servers and domains. The operations that produce these views are
// methods of Service (service.h); the plain functions live here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tasks/clock.h"

namespace qv::service {

// One tunnel domain as reservations, custom domains and TCP addresses use it.
struct DomainHosts {
  std::string ID;  // empty for the entry built from the configuration alone
  std::string Name;
  std::string TCPHost;
  std::string CNAMETarget;
  std::string ServerID;         // during a move: the new server
  std::string ServingServerID;  // the server that serves the domain now
  bool Default = false;
  bool Enabled = false;
  bool Config = false;  // the domain of base_domain
  bool operator==(const DomainHosts&) const = default;
};

struct domainCacheEntry {
  DomainHosts hosts;
  Time at{};
};

// A TCP port range, both ends inclusive.
struct PortRange {
  int First = 0;
  int Last = 0;
  bool operator==(const PortRange&) const = default;
};

// The entry named by the choice (a name, compared normalised, or an ID,
// compared exactly), or with an empty choice the default enabled entry, else
// the first enabled one.
Result<DomainHosts> pickDomain(const std::vector<DomainHosts>& list, std::string_view choice);

// "A-B" with 1 <= A <= B <= 65535 (spaces around the numbers allowed); a
// plain error otherwise.
Result<PortRange> ParsePortRange(std::string_view text);

// Staff input of a server's range: ParsePortRange, A >= 1024 and fewer than
// 50000 ports; the range as "A-B" or a "validation" error.
Result<std::string> validateTCPRange(std::string_view text);

// The label in front of "." + name when it is a single label.
std::optional<std::string> splitTunnelHost(std::string_view host, std::string_view name);

// host:port with an IPv6 host in square brackets.

}  // namespace qv::service
