/*
 * Reports processor facts on Linux from /proc/cpuinfo, the /sys/devices/system/cpu tree and
 * sysconf. The small readers return false for an unreadable file, and the CPU members map such
 * failures to -1, or to "<unknown>" for the model name. physical_cores walks the online CPU list
 * and counts distinct package and core pairs. total_cores and hyper_threading combine that count
 * with the sysconf count.
 */
#include "core/system/cpu.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace kel {
namespace util {

namespace {

// The first line of a small kernel file; false when it cannot be read.
bool read_first_line(const std::string& path, std::string& line) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, line));
}

bool read_number(const std::string& path, long long& value) {
    std::string line;
    if (!read_first_line(path, line)) return false;
    char* end = nullptr;
    value = std::strtoll(line.c_str(), &end, 10);
    // Success means at least one digit was read, and any text after the number is ignored.
    return end != line.c_str();
}

// The processor numbers of a kernel list such as "0-3,6,8-9".
std::set<int> parse_cpu_list(const std::string& text) {
    std::set<int> cpus;
    const char* p = text.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const long first = std::strtol(p, &end, 10);
        // Parsing stops at the first entry without a number and keeps what was read so far. For
        // example, "0-3,6" gives 0, 1, 2, 3 and 6.
        if (end == p) break;
        long last = first;
        p = end;
        if (*p == '-') {
            ++p;
            last = std::strtol(p, &end, 10);
            if (end == p) break;
            p = end;
        }
        for (long cpu = first; cpu <= last; ++cpu) cpus.insert(static_cast<int>(cpu));
        if (*p == ',') ++p;
        else break;
    }
    return cpus;
}

}  // namespace

std::string CPU::architecture() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first "model name" line is used. The text after the colon, minus leading
        // blanks, is returned, or an empty string when nothing follows.
        if (line.compare(0, 10, "model name") != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return "<unknown>";
}

int32_t CPU::affinity() { return logical_cores(); }

int32_t CPU::logical_cores() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int32_t>(count) : -1;
}

int32_t CPU::physical_cores() {
    std::string online;
    if (!read_first_line("/sys/devices/system/cpu/online", online)) return -1;
    std::set<std::pair<long long, long long>> cores;
    for (int cpu : parse_cpu_list(online)) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long long package = 0;
        long long core = 0;
        // If the topology of any one CPU cannot be read, the whole count becomes -1 rather than a
        // partial count.
        if (!read_number(base + "physical_package_id", package) || !read_number(base + "core_id", core)) {
            return -1;
        }
        // Threads on the same core share package and core ids, so the set holds one entry per
        // physical core.
        cores.emplace(package, core);
    }
    return cores.empty() ? -1 : static_cast<int32_t>(cores.size());
}

std::pair<int32_t, int32_t> CPU::total_cores() { return {logical_cores(), physical_cores()}; }

int64_t CPU::clock_speed() {
    long long khz = 0;
    if (!read_number("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", khz) || khz <= 0) return -1;
    // The kernel file gives kilohertz, so 3600000 becomes 3600000000 Hz.
    return static_cast<int64_t>(khz) * 1000;
}

bool CPU::hyper_threading() { return logical_cores() != physical_cores(); }

}  // namespace util
}  // namespace kel
