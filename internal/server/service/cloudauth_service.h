// The Service as the agent authenticator of cloud-linked accounts sees it:
// the account upsert and plan sync of a verified key, the user look-up,
// and the directory that closes the sessions of a revoked key. The
// authenticator includes this header, never service.h.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/results.h"
#include "internal/server/store/records.h"

namespace qv::store {
class Store;
}
namespace qv::types {
class Directory;
}

namespace qv::service {

class CloudAuthService {
 public:
  virtual Result<UpsertResult> UpsertExternalAccount(const Context& ctx,
                                                     std::string_view external_id,
                                                     std::string_view email, std::string_view name,
                                                     std::string_view plan_slug) = 0;
  virtual Result<bool> SyncVerifiedPlan(const Context& ctx, const store::User* user,
                                        std::string_view slug, std::optional<Time> version) = 0;

  virtual std::shared_ptr<store::Store> store() const = 0;
  virtual const qv::log::Logger& log() const = 0;
  // The directory attached with the cluster; null before AttachCluster.
  virtual std::shared_ptr<types::Directory> attachedDirectory() const = 0;

 protected:
  ~CloudAuthService() = default;
};

}  // namespace qv::service
