// Helpers the package's files share.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace qv::clusterproto::detail {

// "<sentinel text>: <detail>", still testable against the sentinel (Is).
inline Error WithDetail(const Error& sentinel, std::string_view detail) {
  return Error::WithCauses(sentinel.Message() + ": " + std::string(detail), {sentinel});
}

}  // namespace qv::clusterproto::detail
