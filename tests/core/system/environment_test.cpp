/*
 * Checks Environment against the running system: fixed facts about word size, build type and byte
 * order, the line-end strings, and the OS version against uname -r. It also covers setting,
 * reading and clearing this process's variables, refusal of names that setenv and unsetenv reject,
 * and parsing of the full variable map. Cases that need full control of the environment run the
 * system helper with a chosen variable list and compare what it prints.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/exception/exception.h"
#include "core/system/environment.h"
#include "system_test_support.h"

using kel::util::Environment;

TEST(EnvironmentTest, BuildFacts) {
    EXPECT_FALSE(Environment::is_32bit_os());
    EXPECT_TRUE(Environment::is_64bit_os());
    EXPECT_FALSE(Environment::is_32bit_process());
    EXPECT_TRUE(Environment::is_64bit_process());
    // Assertions stay active in every build, which is the debug configuration.
    EXPECT_TRUE(Environment::is_debug());
    EXPECT_FALSE(Environment::is_release());
    EXPECT_FALSE(Environment::is_big_endian());
    EXPECT_TRUE(Environment::is_little_endian());
}

TEST(EnvironmentTest, LineEnds) {
    EXPECT_EQ(Environment::end_line(), "\n");
    EXPECT_EQ(Environment::unix_end_line(), "\n");
    EXPECT_EQ(Environment::windows_end_line(), "\r\n");
}

TEST(EnvironmentTest, OSVersionIsTheKernelRelease) {
    EXPECT_EQ(Environment::OSVersion(), kel_test::trim(kel_test::shell("uname -r")));
}

TEST(EnvironmentTest, SetGetClear) {
    // The pid in the name keeps concurrent test runs from sharing one variable.
    const std::string name = "KEL_ENV_TEST_" + std::to_string(::getpid());
    EXPECT_EQ(Environment::get_envar(name), "");
    Environment::set_envar(name, "one");
    EXPECT_EQ(Environment::get_envar(name), "one");
    // envars() reads the whole environment into a map, so after each change it must agree with
    // get_envar.
    EXPECT_EQ(Environment::envars().at(name), "one");
    // The value may contain '='; only the separator after the name splits an entry.
    Environment::set_envar(name, "two=2");
    EXPECT_EQ(Environment::get_envar(name), "two=2");
    EXPECT_EQ(Environment::envars().at(name), "two=2");
    // Set to the empty string reads the same as not set.
    Environment::set_envar(name, "");
    EXPECT_EQ(Environment::get_envar(name), "");
    Environment::clear_envar(name);
    EXPECT_EQ(Environment::get_envar(name), "");
    // After clearing, the name is gone from the map, not merely empty.
    EXPECT_EQ(Environment::envars().count(name), 0u);
}

TEST(EnvironmentTest, NamesWithEqualSignsAreRefused) {
    struct Case {
        bool set;
        std::string name;
        std::string message;
    };
    // An empty name or one containing '=' is refused with EINVAL. The message ends with the name,
    // so the empty case ends with a dash and a space.
    const Case cases[] = {
        {true, "BAD=NAME", "Cannot set environment variable - BAD=NAME"},
        {true, "", "Cannot set environment variable - "},
        {false, "BAD=NAME", "Cannot clear environment variable - BAD=NAME"},
    };
    for (const Case& c : cases) {
        try {
            if (c.set) Environment::set_envar(c.name, "v");
            else Environment::clear_envar(c.name);
            ADD_FAILURE() << "no exception for " << c.name;
        } catch (const kel::util::SystemException& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.system_error(), EINVAL);
        }
    }
}

TEST(EnvironmentTest, EnvarsMatchesTheShell) {
    const std::string name = "KEL_ENV_SHELL_" + std::to_string(::getpid());
    Environment::set_envar(name, "a b=c");
    // printenv in a child shell shows that set_envar changed the environment that child processes
    // inherit.
    const std::string printed = kel_test::shell("printenv " + name);
    EXPECT_EQ(printed, "a b=c\n");
    const auto vars = Environment::envars();
    EXPECT_EQ(vars.at(name), "a b=c");
    EXPECT_EQ(vars.at("PATH"), std::getenv("PATH"));
    Environment::clear_envar(name);
}

TEST(EnvironmentTest, LaterDuplicateWinsAndLeadingEqualBelongsToTheName) {
    const std::string helper = KEL_SYSTEM_HELPER;
    // The helper prints the variable's value and then the number of variables. KEL_DUP given twice
    // keeps the later value, and the map holds 2 names. An entry starting with '=' keeps that '='
    // in its name and splits at the next one. EMPTY= gives an empty value that still counts.
    EXPECT_EQ(kel_test::spawn_output({helper, "envar", "KEL_DUP"}, {"KEL_DUP=first", "OTHER=1", "KEL_DUP=second"}),
              "second\n2\n");
    EXPECT_EQ(kel_test::spawn_output({helper, "envar", "=lead"}, {"=lead=x"}), "x\n1\n");
    EXPECT_EQ(kel_test::spawn_output({helper, "envar", "EMPTY"}, {"EMPTY="}), "\n1\n");
}

TEST(ModulePathTest, IsTheExecutableDirectoryWithASlash) {
    const std::string path = kel::util::get_current_module_path();
    // Unlike Path::parent(), get_current_module_path ends with a slash.
    EXPECT_EQ(path, kel::util::Path::executable().parent().string() + "/");
}
