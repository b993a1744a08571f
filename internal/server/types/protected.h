// The hosts on which the platform itself lives, which no tunnel domain may
// overlap, and the checks against them: CheckProtected for a tunnel domain,
// CoveredByProtected for a custom domain or an on-demand certificate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace qv::types {

struct ProtectedSet {
  std::vector<std::string> Hosts;        // normalised protected hosts
  std::vector<std::string> Registrable;  // their registrable domains
  std::string Dashboard;                 // the dashboard host (a node: the control server's)

  bool operator==(const ProtectedSet&) const = default;
};

extern const Error ErrProtectedOverlap;     // "tunnel domain overlaps a protected host"
extern const Error ErrContainsControlHost;  // "tunnel domain contains the control server's host"

// The payload of a refusal. The Error's text is `msg` (a sentence for the
// user) and its cause is `err`, one of the two sentinels above.
struct ProtectedError {
  std::string Rule;    // "R1a", "R1b", "R1c" or "R2"
  std::string Domain;  // the normalised domain under test
  std::string Host;    // the protected host or registrable domain it met
  Error err;
  std::string msg;
};

// Checks a tunnel domain against the set; `control_edge` is set when the
// domain is served by the control server's own edge, which may then contain
// the dashboard host.
Error CheckProtected(std::string_view domain, bool control_edge, const ProtectedSet& set);
inline Error CheckProtected(std::string_view domain, bool control_edge,
                            const std::vector<std::string>& hosts,
                            const std::vector<std::string>& registrable,
                            std::string_view dashboard) {
  return CheckProtected(domain, control_edge,
                        ProtectedSet{hosts, registrable, std::string(dashboard)});
}

// Whether the host (a port allowed) equals or lies under the dashboard host,
// a protected host or a registrable domain.
bool CoveredByProtected(std::string_view host, const std::vector<std::string>& hosts,
                        const std::vector<std::string>& registrable, std::string_view dashboard);
inline bool CoveredByProtected(std::string_view host, const ProtectedSet& set) {
  return CoveredByProtected(host, set.Hosts, set.Registrable, set.Dashboard);
}

}  // namespace qv::types
