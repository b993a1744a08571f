// The node's side of what the control server sends on one connection:
// messages applied one at a time in arrival order on the read loop (longer
// work goes to background tasks), and the three requests a control server
// makes of a node.
#pragma once

#include <memory>
#include <vector>

#include "internal/platform/log/log.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/types/domains.h"

namespace qv::tunnel {
class Registry;
struct TunnelState;
}  // namespace qv::tunnel

namespace qv::node {

class channel;
struct connState;
class Mirror;

// Whether the tunnel sits on one of the domains: a TCP tunnel on a domain's
// TCP host, an HTTP tunnel on a domain's name or below it, or on a custom
// domain reserved under one of them.
bool tunnelOnDomains(const std::vector<types::TunnelDomain>& domains, const tunnel::TunnelState& t,
                     Mirror& mirror);
// Closes every session with a tunnel on one of the departed domains (each
// once, whole); the number closed.
int closeDepartedSessions(tunnel::Registry& reg, Mirror& mirror,
                          const std::vector<types::TunnelDomain>& departed, const log::Logger& log);

class connHandler final : public clusterproto::Handler {
 public:
  connHandler(std::shared_ptr<channel> c, std::weak_ptr<connState> cs)
      : c_(std::move(c)), cs_(std::move(cs)) {}

  boost::asio::awaitable<void> HandleMessage(Context ctx, clusterproto::Frame f) override;
  boost::asio::awaitable<clusterproto::Reply> HandleRequest(Context ctx,
                                                            clusterproto::Frame f) override;
  std::optional<clusterproto::Lane> Lane(std::string_view type) override;

 private:
  void shutdown(const std::shared_ptr<connState>& cs, const std::string& reason, bool restart,
                const std::string& removal);

  std::shared_ptr<channel> c_;
  // Weak: the connection owns its handler, and its state owns the connection.
  std::weak_ptr<connState> cs_;
};

}  // namespace qv::node
