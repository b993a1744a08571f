// What the node endpoints share, the channel and the binary download: the
// shape of a node ID and the refusal written before any upgrade.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http/handler.h"

namespace qv::cluster {

// A node ID of the right shape: "srv_" and 20 characters of a-z and 2-7.
bool validNodeID(std::string_view id);
// A refusal of the node endpoints (the channel and the binary download): the
// status, "Content-Type" "application/json", "Cache-Control" "no-store" and
// the JSON rejection body; headers the caller set (Retry-After) go out too.
void writeRejection(platform::http::ResponseWriter& w, int status, std::string code,
                    std::string message, std::string node_range = "", std::string cp_range = "");

}  // namespace qv::cluster
