#pragma once

#include <cmath>

namespace kel::util {

// Floating-point classification helpers; reentrant.

inline bool isnan(double x) { return std::isnan(x); }
// Plus or minus infinity (false for NaN).
inline bool isinf(double x) { return std::isinf(x); }
inline bool iserr(double x) { return std::isnan(x) || std::isinf(x); }
// x, or 0.0 when x is a NaN or an infinity.
inline double get_valid_value(const double& x) { return iserr(x) ? 0.0 : x; }

}  // namespace kel::util
