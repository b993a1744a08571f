// The node application as the upgrader sees it: its identity and keys, the
// control server's base URL, the adjusted clock, the control server's HTTP
// client for the binary download, background work on the transfer pool and
// "upgrade_status" on the connection that carried the order.
#pragma once

#include <memory>

#include "internal/server/node/upgrader.h"

namespace qv::node {

class App;

// What the upgrader asks of the application; the application holds it
// beside its upgrader and outlives both.
std::unique_ptr<upgraderApp> newUpgraderHost(App* a);

}  // namespace qv::node
