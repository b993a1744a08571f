// Overwrites memory that held a secret (keys, passwords, tokens) with zeros
// in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

void SecureWipe(void* p, size_t n) noexcept;
// Zeroes the whole string and leaves it empty (its buffer stays allocated).
void SecureWipe(std::string& s) noexcept;

}  // namespace qv
