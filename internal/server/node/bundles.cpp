#include "internal/server/node/bundles.h"

namespace qv::node {

const Error ErrBundlesNotKept =
    Error::New("node: certificate bundles are not kept on disk in this build");

Error bundleStore::Load(std::map<std::string, certs::DomainBundle>* out) {
  out->clear();
  return {};
}

Error bundleStore::Save(const std::string&, const certs::DomainBundle&) { return ErrBundlesNotKept; }

Error bundleStore::Delete(const std::string& domain) {
  return Wrapf(certs::ErrBundleNotExist, "node: bundle of {}", domain);
}

}  // namespace qv::node
