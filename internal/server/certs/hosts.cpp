/*
 * Works out the directory that certificates are stored in from the configuration, with defaults
 * for unset values.
 */
#include "internal/server/certs/hosts.h"

#include <filesystem>
#include <system_error>

#include "internal/platform/format/text.h"
#include "internal/server/config/config.h"

namespace qv::certs {

std::string storagePath(const config::Config& cfg) {
  std::string storage(TrimSpace(cfg.TLS.Storage));
  if (storage.empty()) {
    std::string data(TrimSpace(cfg.DataDir));
    storage = (std::filesystem::path(data.empty() ? "data" : data) / "certs").string();
  }
  // The error_code overload does not throw for a filesystem error; the path then stays as it was
  // configured.
  std::error_code ec;
  auto abs = std::filesystem::absolute(storage, ec);
  return ec ? storage : abs.string();
}

}  // namespace qv::certs
