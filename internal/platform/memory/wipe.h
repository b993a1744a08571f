// The one secret wipe: overwrites memory that held a secret (keys,
// passwords, tokens, bytes derived from them) with zeros in a way the
// compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

void SecureWipe(void* p, std::size_t n) noexcept;
// Zeroes the whole string and leaves it empty (its buffer stays allocated).
void SecureWipe(std::string& s) noexcept;

}  // namespace qv
