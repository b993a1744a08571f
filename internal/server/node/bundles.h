// The node's store of certificate bundles under data_dir/certs/bundles. This
// build keeps none on disk: a bundle that the control server pushes is served
// from memory for the process's life (the certificate source says so when it
// saves), and a restart fetches the node's bundles again after the sync.
#pragma once

#include <map>
#include <string>

#include "internal/server/certs/node_source.h"

namespace qv::node {

// "node: certificate bundles are not kept on disk in this build"
extern const Error ErrBundlesNotKept;

class bundleStore final : public certs::BundleStore {
 public:
  explicit bundleStore(std::string dir) : dir_(std::move(dir)) {}
  Error Load(std::map<std::string, certs::DomainBundle>* out) override;
  Error Save(const std::string& domain, const certs::DomainBundle& b) override;
  Error Delete(const std::string& domain) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace qv::node
