// RFC 4648 base64 in its two alphabets, padded or not, shared by the JSON
// codec (standard, padded), identifiers and keys (URL-safe, unpadded) and
// the settings that carry keys (the same, read leniently).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base64 {

struct Encoding {
  bool url = false;    // "-_" in place of "+/"
  bool padded = true;  // "=" fills the last group of four
};
inline constexpr Encoding kStd{false, true};
inline constexpr Encoding kRawURL{true, false};

enum class Strictness {
  // Only the alphabet (and "=" where padding belongs), no white space, and
  // no stray bits in the last character.
  kStrict,
  // As the usual decoders read it: line breaks (CR, LF) are skipped and
  // stray bits in the last character are ignored.
  kLenient,
};

void Append(std::string& out, std::string_view bytes, Encoding enc);
std::string Encode(std::string_view bytes, Encoding enc);

// nullopt for text the encoding and strictness do not allow.
std::optional<std::string> Decode(std::string_view text, Encoding enc,
                                  Strictness strictness = Strictness::kStrict);
std::optional<std::vector<uint8_t>> DecodeBytes(std::string_view text, Encoding enc,
                                                Strictness strictness = Strictness::kStrict);

}  // namespace qv::base64
