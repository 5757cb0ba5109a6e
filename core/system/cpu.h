#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kel {
namespace util {

// CPU: processor facts of the machine, read anew on every call from the
// kernel (/proc/cpuinfo, sysconf, the /sys/devices/system/cpu topology and
// cpufreq). Static only; reentrant. Nothing throws: a fact that cannot be
// read gives "<unknown>" or -1.
class CPU {
public:
    CPU() = delete;

    // The processor's brand text ("model name"); "<unknown>" when missing.
    static std::string architecture();
    // The number of logical processors online.
    static int32_t affinity();
    static int32_t logical_cores();
    // Distinct cores (package and core id) among the online processors.
    static int32_t physical_cores();
    // The logical count, then the physical count.
    static std::pair<int32_t, int32_t> total_cores();
    // The highest clock rate in cycles per second; -1 when the kernel does
    // not publish one.
    static int64_t clock_speed();
    // The logical count differs from the physical count.
    static bool hyper_threading();
};

}  // namespace util
}  // namespace kel
