// The service's Resolver and IPResolver on the c-ares resolver of
// platform/dns: the defaults of a service whose assembly sets none, and what
// tests aim at their own DNS server.
#pragma once

#include <memory>

#include "internal/platform/dns/dns.h"
#include "internal/server/service/interfaces.h"

namespace qv::service {

std::shared_ptr<Resolver> NewDNSResolver(std::shared_ptr<const platform::dns::Resolver> r);
std::shared_ptr<IPResolver> NewDNSIPResolver(std::shared_ptr<const platform::dns::Resolver> r);
// On the system's resolver configuration.
std::shared_ptr<Resolver> SystemResolver();
std::shared_ptr<IPResolver> SystemIPResolver();

}  // namespace qv::service
