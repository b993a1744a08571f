// Fixed keys for the committed vectors of the signing tests.
#pragma once

#include <string>

#include "internal/platform/format/format.h"
#include "internal/server/clusterproto/auth.h"

namespace qv::clusterproto::testkeys {

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string Hex(ByteView b) { return HexEncode(b.data(), b.size()); }

// RFC 8032, section 7.1, test 1: the seed followed by its public key.
inline Bytes KeyA() {
  return FromHex(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}
// RFC 8032, section 7.1, test 2.
inline Bytes KeyB() {
  return FromHex(
      "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
}
inline Bytes PubOf(const Bytes& key) { return Bytes(key.begin() + 32, key.end()); }

inline Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

}  // namespace qv::clusterproto::testkeys
