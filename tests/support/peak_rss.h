#pragma once

// The growth of this process's resident memory over a stretch of a test:
// the kernel's peak mark (VmHWM) is reset when the object is made and read
// against the resident size of that moment. A measure to report (not a
// timed assertion); 0 when /proc cannot be read.

#include <fstream>
#include <string>

namespace kel_test {

class PeakRss {
public:
    PeakRss() {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_start_kib = read_kib("VmRSS:");
    }

    // Peak resident size since construction minus the size then, in KiB.
    long growth_kib() const {
        const long peak = read_kib("VmHWM:");
        return peak > m_start_kib ? peak - m_start_kib : 0;
    }

    static long read_kib(const std::string& key) {
        std::ifstream status("/proc/self/status");
        std::string word;
        while (status >> word) {
            if (word == key) {
                long kib = 0;
                status >> kib;
                return kib;
            }
        }
        return 0;
    }

private:
    long m_start_kib = 0;
};

}  // namespace kel_test
