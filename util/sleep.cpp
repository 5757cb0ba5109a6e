/*
 * Sleeps the calling thread for a number of milliseconds, doing nothing for zero or negative
 * values.
 */
#include "util/sleep.h"

#include <chrono>
#include <thread>

namespace kel::util {

void sleep(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace kel::util
