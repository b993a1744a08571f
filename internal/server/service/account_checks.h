// The account rules that other packages apply before they call the service:
// the canonical form of an e-mail address and the shape of an external ID.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace qv::service {

// The canonical form of an address, or a "validation" error.
Result<std::string> NormalizeEmail(std::string_view email);
// Nothing for 1 to 128 letters, digits and . _ : @ - (not "." or ".."),
// else a "validation" error.
qv::Error ValidateExternalID(std::string_view id);

}  // namespace qv::service
