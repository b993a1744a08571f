// Counters of the password functions, read by tests that count bcrypt work
// instead of timing it.
#pragma once

#include <cstdint>

namespace qv::auth {

// bcrypt computations run by this process so far (the dummy hash included).
uint64_t passwordComputations();
// The most slots held at once since the last reset.
int passwordSlotPeak();
void resetPasswordSlotPeak();

}  // namespace qv::auth
