// The one secret wipe: overwrites memory that held a secret (keys,
// passwords, tokens, bytes derived from them) with zeros in a way the
// compiler may not drop as a dead store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

void SecureWipe(void* p, std::size_t n) noexcept;
// Zeroes the whole string and leaves it empty (its buffer stays allocated).
void SecureWipe(std::string& s) noexcept;
// The same for bytes.
void SecureWipe(std::vector<uint8_t>& b) noexcept;
void SecureWipe(std::vector<char>& b) noexcept;
// Zeroes a fixed-size key in place.
template <class T, std::size_t N>
void SecureWipe(std::array<T, N>& a) noexcept {
  SecureWipe(a.data(), sizeof(T) * N);
}

// Wipes a secret held in a local (a string, bytes or a fixed key) when the
// scope ends, whichever return or error path leaves it. The guard must not
// outlive what it names.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& secret) noexcept : secret_(secret) {}
  ~WipeOnExit() { SecureWipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& secret_;
};

}  // namespace qv
