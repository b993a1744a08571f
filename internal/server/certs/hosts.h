// Host-name helpers of the certificate code: names are compared after
// trimming, lowering the case and dropping one trailing dot.
#pragma once

#include <string>
#include <string_view>

namespace qv::certs {

// Trimmed and lower-cased (configuration words).
std::string normKeyword(std::string_view s);
// normKeyword without one trailing dot (host names).
std::string normHost(std::string_view s);
// Whether the text is an IPv4 or IPv6 address.
bool isIP(std::string_view s);

}  // namespace qv::certs
