/*
 * Creates a Store and hands it to the caller only after openAt has succeeded.
 */
#include "internal/server/store/store.h"

#include "internal/platform/format/format.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

Result<std::shared_ptr<Store>> Open(std::string_view path) { return OpenWithOptions(path, {}); }

Result<std::shared_ptr<Store>> OpenWithOptions(std::string_view path, const Options& opts) {
  // The constructor is private and this function a friend, so std::make_shared could not call it.
  std::shared_ptr<Store> s(new Store());
  if (Error e = s->openAt(path, opts)) return e;
  return s;
}

std::string quoteText(std::string_view s) { return Quote(s); }

}  // namespace qv::store
