#pragma once

namespace kel::util {

// Suspends the calling thread for ms milliseconds; returns at once for ms <= 0.
void sleep(int ms);

}  // namespace kel::util
