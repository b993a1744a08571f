#include "internal/server/cluster/core/endpoint.h"

#include <algorithm>

#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/rejection.h"

namespace qv::cluster {

bool validNodeID(std::string_view id) {
  if (id.size() != 24 || !id.starts_with("srv_")) return false;
  return std::all_of(id.begin() + 4, id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Every refusal before the upgrade: the JSON body and a newline, never
// cached; headers the caller set (Retry-After) go out with it.
void writeRejection(platform::http::ResponseWriter& w, int status, std::string code,
                    std::string message, std::string node_range, std::string cp_range) {
  clusterproto::Rejection r;
  r.Error = {std::move(code), std::move(message)};
  r.NodeRange = std::move(node_range);
  r.CPRange = std::move(cp_range);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(json::Marshal(r).value_or("{}") + "\n");
}

}  // namespace qv::cluster
