// The control server's own server ID, which every part and the facade name.
#pragma once

namespace qv::cluster {

inline constexpr const char* kControlServerID = "srv_main";

}  // namespace qv::cluster
