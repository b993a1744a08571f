#include "internal/server/certs/hosts.h"

#include <arpa/inet.h>

#include <filesystem>
#include <system_error>

#include "internal/platform/format/text.h"
#include "internal/server/config/config.h"

namespace qv::certs {

bool isIP(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::string storagePath(const config::Config& cfg) {
  std::string storage(TrimSpace(cfg.TLS.Storage));
  if (storage.empty()) {
    std::string data(TrimSpace(cfg.DataDir));
    storage = (std::filesystem::path(data.empty() ? "data" : data) / "certs").string();
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(storage, ec);
  return ec ? storage : abs.string();
}

}  // namespace qv::certs
