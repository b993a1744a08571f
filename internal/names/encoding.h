// The RFC 4648 encodings that identifiers and keys use: unpadded base64url
// and unpadded lower-case base32.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::names {

std::string Base64URLEncode(std::string_view bytes);

enum class Base64Strictness {
  // Only the URL-safe alphabet, no "=", no white space, and no stray bits in
  // the last character.
  kStrict,
  // As the usual decoders read it: line breaks (CR, LF) are skipped and
  // stray bits in the last character are ignored.
  kLenient,
};
// Unpadded base64url; nullopt for text the strictness does not allow.
std::optional<std::string> Base64URLDecode(std::string_view text,
                                           Base64Strictness strictness = Base64Strictness::kStrict);
std::string Base32LowerEncode(std::string_view bytes);

}  // namespace qv::names
