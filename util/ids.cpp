/*
 * Makes a 64-bit id from the first output of a Mersenne Twister seeded with the low 32 bits of the
 * current microsecond count.
 */
#include "util/ids.h"

#include <chrono>
#include <random>

namespace kel::util {

int64_t generate_id() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Going through uint64_t keeps the low 32 bits, so the seed repeats every 2^32 microseconds,
    // about 71.6 minutes.
    std::mt19937_64 engine(static_cast<uint32_t>(static_cast<uint64_t>(micros)));
    return static_cast<int64_t>(engine());
}

}  // namespace kel::util
