// The RFC 4648 encodings that identifiers and keys use: unpadded base64url
// and unpadded lower-case base32.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::names {

std::string Base64URLEncode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no "=", no white space, and no stray
// bits in the last character. nullopt for anything else.
std::optional<std::string> Base64URLDecode(std::string_view text);
std::string Base32LowerEncode(std::string_view bytes);

}  // namespace qv::names
