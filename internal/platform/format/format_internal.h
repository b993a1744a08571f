// Tables shared between the files of the format package.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::format_internal {

struct PrintRange {
  uint32_t lo, hi;
};
extern const PrintRange kPrintRanges[];
extern const size_t kPrintRangeCount;

}  // namespace qv::format_internal
