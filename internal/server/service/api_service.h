// The Service as the REST API sees it: an authenticated user's authtokens,
// reservations, custom domains and usage. The API includes this header,
// never service.h, so a change to another front end's operations does not
// rebuild it.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/server/service/account_resources.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/store/records.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
}
namespace qv::types {
class Directory;
}

namespace qv::service {

class APIService : public AccountResources {
 public:
  // Empty when there is nothing to say or the tunnel domain cannot be read.
  virtual std::string CNAMEWarning(const Context& ctx, const store::ReservedDomain& rec) = 0;
  // The configuration's own tunnel domain.
  virtual DomainHosts configDomainHosts() const = 0;

  // The collaborators the API falls back to when its own are not given.
  virtual std::shared_ptr<store::Store> store() const = 0;
  virtual std::shared_ptr<const config::Config> config() const = 0;
  // The directory attached with the cluster; null before AttachCluster.
  virtual std::shared_ptr<types::Directory> attachedDirectory() const = 0;

 protected:
  ~APIService() = default;
};

}  // namespace qv::service
