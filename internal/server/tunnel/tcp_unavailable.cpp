// TCP allocation while this server has no TCP tunnel support built in: the
// plan check, then the refusal. The TCP tunnel files (listeners, port choice,
// forwarding) replace this file.
#include <fmt/format.h>

#include "internal/server/tunnel/registry_internal.h"

namespace qv::tunnel {

boost::asio::awaitable<Error> allocTCP(Registry& r, const Context& ctx, allocRequest& a) {
  if (a.plan.MaxTCPTunnels <= 0) {
    co_return allocErr("tcp_not_allowed",
                       fmt::format("TCP tunnels are not available on the {} plan. Upgrade at {}",
                                   a.plan.Name, billingURL(r.state())));
  }
  co_return allocErr("port_unavailable", "TCP tunnels are not available on this server.");
}

}  // namespace qv::tunnel
