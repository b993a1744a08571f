// Helpers the package's files share.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace qv::clusterproto::detail {

// "<sentinel text>: <detail>", still testable against the sentinel (Is).
inline Error WithDetail(const Error& sentinel, std::string_view detail) {
  return Error::WithCauses(sentinel.Message() + ": " + std::string(detail), {sentinel});
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of OpenSSL's oldest queued error, which clears the queue.
inline std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace qv::clusterproto::detail
