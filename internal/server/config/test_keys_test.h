// Key material in the forms the configuration accepts, shared by its tests.
#pragma once

#include <string>

namespace qv::config::testkeys {

inline const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 32 bytes 0x00..0x1f in unpadded base64url.
inline const std::string kKey43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

}  // namespace qv::config::testkeys
