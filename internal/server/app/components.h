// The certificate manager as far as this build has it: TLS off only (a TLS
// mode has no TLS configuration, so Start refuses it).
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/handler.h"
#include "internal/server/types/records.h"

namespace qv::platform::tls {
class TLSConfig;
}

namespace qv::integration {
class Dispatcher;
}

namespace qv::app {

class Certificates {
 public:
  // No TLS configuration: certificates are not managed by this build.
  std::shared_ptr<platform::tls::TLSConfig> TLSConfig() const { return nullptr; }
  // Without ACME there are no challenges to answer: the handler as it is.
  platform::http::HandlerPtr HTTPChallengeHandler(platform::http::HandlerPtr next) const {
    return next;
  }
  Error Start(const Context&) { return {}; }
  Error Close() { return {}; }
};

}  // namespace qv::app
