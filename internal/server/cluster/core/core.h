// The cluster's core: the tables every part of the hub shares, each with
// its own lock. The control keys (keys), the server table (servers), the
// tunnel-domain table (domain_table) and the claim checks over it (claims),
// the session evidence (evidence), the leases of tunnels (leases), the
// nodes that may cache a user (holders), the user and plan cache
// (usercache), the pre-authentication limiter (limiter) and the batched
// store writer (writer). Beside them, what the rooms of the cluster share
// without a table: the node connection (node), the hooks (hooks), the
// durations (timing), the record of the parts with opError and
// goBackground (parts), the node endpoints' refusals (endpoint), and the
// views through which every room reaches the hub (env, nodes, users).
//
// It may call the store, the configuration, the secret box, the cluster
// protocol and the platform; never the hub or a part: the hub and the
// parts call into it.
#pragma once

#include "internal/server/cluster/core/claims.h"
#include "internal/server/cluster/core/domain_table.h"
#include "internal/server/cluster/core/evidence.h"
#include "internal/server/cluster/core/holders.h"
#include "internal/server/cluster/core/keys.h"
#include "internal/server/cluster/core/leases.h"
#include "internal/server/cluster/core/limiter.h"
#include "internal/server/cluster/core/servers.h"
#include "internal/server/cluster/core/usercache.h"
#include "internal/server/cluster/core/writer.h"
