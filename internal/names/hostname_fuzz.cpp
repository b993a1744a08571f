// libFuzzer target: the name checks on arbitrary input never fail abnormally,
// every refusal carries its kind, and an accepted host name is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/names/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto host = qv::names::NormalizeHostname(in);
  if (host.ok()) {
    if (host->empty() || host->size() > 253) std::abort();
    auto again = qv::names::NormalizeHostname(*host);
    if (!again.ok() || *again != *host) std::abort();
  } else if (!qv::Is(host.error(), qv::names::ErrInvalidHostname)) {
    std::abort();
  }
  qv::Error sub = qv::names::ValidateSubdomain(in);
  if (sub && !qv::Is(sub, qv::names::ErrInvalidSubdomain) &&
      !qv::Is(sub, qv::names::ErrReservedSubdomain)) {
    std::abort();
  }
  qv::Error custom = qv::names::ValidateCustomDomain(in, "tunnels.example.net");
  if (custom && !qv::Is(custom, qv::names::ErrInvalidCustomDomain)) std::abort();
  (void)qv::names::RegistrableDomain(in);
  return 0;
}
