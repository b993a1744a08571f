/*
 * Zeroes memory with explicit_bzero; the container overloads pass their size() bytes, not spare
 * capacity, to the pointer overload.
 */
#include "internal/platform/memory/wipe.h"

#include <string.h>

namespace qv {

void SecureWipe(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void SecureWipe(std::string& s) noexcept {
  // Must precede clear(), after which size() is 0 and nothing would be wiped.
  SecureWipe(s.data(), s.size());
  s.clear();
}

void SecureWipe(std::vector<uint8_t>& b) noexcept {
  SecureWipe(b.data(), b.size());
  b.clear();
}

void SecureWipe(std::vector<char>& b) noexcept {
  SecureWipe(b.data(), b.size());
  b.clear();
}

}  // namespace qv
