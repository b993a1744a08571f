// Unpadded lower-case base32 (RFC 4648), the alphabet of identifiers; their
// base64url lives in platform/format's base64.
#pragma once

#include <string>
#include <string_view>

namespace qv::names {

std::string Base32LowerEncode(std::string_view bytes);

}  // namespace qv::names
