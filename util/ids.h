#pragma once

#include <cstdint>

namespace kel::util {

// A 64-bit id: the first output of a Mersenne Twister (mt19937_64) seeded with the
// low 32 bits of the current system-clock time in microseconds. Calls within the
// same microsecond return the same id. Reentrant.
int64_t generate_id();

}  // namespace kel::util
