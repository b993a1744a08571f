// What an administrator's release of a reserved TCP port reports.
#pragma once

namespace qv::service {

struct ReleasedPort {
  int Port = 0;
  int Closed = 0;  // live tunnels closed on the port
};

}  // namespace qv::service
