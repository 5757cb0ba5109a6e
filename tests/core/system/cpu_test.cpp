/*
 * Checks the static CPU queries against what shell tools and kernel files report on the same
 * machine. Core counts are compared with getconf, nproc and lscpu, the model name with
 * /proc/cpuinfo, and the clock speed with the cpufreq maximum.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/system/cpu.h"
#include "system_test_support.h"

using kel::util::CPU;

TEST(CPUTest, LogicalCoresAreTheOnlineProcessors) {
    const int online = std::stoi(kel_test::shell("getconf _NPROCESSORS_ONLN"));
    // nproc counts the processors this process may run on, the same unless
    // the test runs under a narrowed CPU set.
    const int usable = std::stoi(kel_test::shell("nproc"));
    EXPECT_EQ(CPU::logical_cores(), online);
    EXPECT_GE(CPU::logical_cores(), usable);
    EXPECT_EQ(CPU::affinity(), CPU::logical_cores());
}

TEST(CPUTest, PhysicalCoresAreTheDistinctCoresOfLscpu) {
    // One "core,socket" line per online logical processor.
    std::istringstream lines(kel_test::shell("lscpu -p=CORE,SOCKET --online"));
    std::set<std::string> cores;
    std::string line;
    while (std::getline(lines, line)) {
        // Lines starting with '#' are lscpu's header; each distinct core and socket pair counts as
        // one physical core.
        if (!line.empty() && line[0] != '#') cores.insert(line);
    }
    EXPECT_EQ(CPU::physical_cores(), static_cast<int>(cores.size()));
    const auto total = CPU::total_cores();
    EXPECT_EQ(total.first, CPU::logical_cores());
    EXPECT_EQ(total.second, CPU::physical_cores());
    EXPECT_EQ(CPU::hyper_threading(), total.first != total.second);
}

TEST(CPUTest, ArchitectureIsTheModelName) {
    const std::string model = kel_test::shell("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'");
    EXPECT_EQ(CPU::architecture(), kel_test::trim(model));
}

TEST(CPUTest, ClockSpeedFromCpufreqElseMinusOne) {
    std::ifstream in("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    long long khz = 0;
    if (in >> khz) {
        // cpuinfo_max_freq is given in kHz, so multiplying by 1000 gives the Hz that clock_speed
        // is expected to return.
        EXPECT_EQ(CPU::clock_speed(), khz * 1000);
    } else {
        EXPECT_EQ(CPU::clock_speed(), -1);
    }
}
