// Small helpers the certificate code's files share. Host names are compared
// in the form platform/net's LowerHost gives (trimmed, lower case, one
// trailing dot dropped).
#pragma once

#include <string>
#include <string_view>

namespace qv::config {
class Config;
}

namespace qv::certs {

// The certificate storage directory: tls.storage, else "certs" in the data
// directory ("data" when that is unset), made absolute where it can be.
std::string storagePath(const config::Config& cfg);

}  // namespace qv::certs
