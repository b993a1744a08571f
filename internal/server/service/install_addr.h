// The install address of an edge server: one IP address resolved from the
// install host, refused when it is special-purpose or the control server
// itself. The built-in check stands in for the address guard in a service
// built without one; the methods are in service.h.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/netguard/netguard.h"

namespace qv::service {

// "special-purpose address": every refusal of CheckInstallAddr wraps it.
extern const qv::Error ErrSpecialPurposeAddress;

// Refuses the invalid, unspecified and multicast addresses always; with
// allow_private unset also the special-purpose ranges, and a 6to4 address
// whose embedded IPv4 address is refused.
qv::Error CheckInstallAddr(const netguard::Addr& addr, bool allow_private);

// The first IPv4 address (IPv4-mapped ones count), else the first IPv6
// address, else the invalid address. Zones are dropped.
netguard::Addr pickAddr(const std::vector<netguard::Addr>& answer);

// The addresses of the machine's interfaces.
Result<std::vector<netguard::Addr>> interfaceAddrs();

// Parsed prefixes; a text that is not a prefix stops the program.
std::vector<netguard::Prefix> mustPrefixes(const std::vector<std::string>& texts);

}  // namespace qv::service
