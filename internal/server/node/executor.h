// The node's side of what the control server sends on one connection:
// messages applied one at a time in arrival order on the read loop (longer
// work goes to background tasks), and the three requests a control server
// makes of a node.
#pragma once

#include <memory>

#include "internal/server/clusterproto/conn.h"

namespace qv::node {

class channel;
struct connState;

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
