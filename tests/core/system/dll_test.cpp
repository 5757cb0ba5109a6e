/*
 * Checks the DLL wrapper: how a short or partial name becomes a full library path beside the
 * executable, loading and symbol lookup in the project's test plugin, error text kept across
 * loads, unload and reload, and how copies, moves and swap treat the loaded handle. The
 * constructor's second argument either loads at once or leaves loading to a later load(). Misuse,
 * such as loading twice or resolving while unloaded, aborts with an assertion message that the
 * death tests check.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/fs/path.h"
#include "core/system/dll.h"

using kel::util::DLL;
using kel::util::Path;

namespace {

// Relative library names are resolved against this directory, so the expected paths below are
// built from it too.
std::string executable_dir() { return Path::executable().parent().string(); }

using AnswerFunction = int (*)();

}  // namespace

TEST(DLLTest, Constants) {
    EXPECT_EQ(DLL::prefix(), "lib");
    EXPECT_EQ(DLL::extension(), ".dylib");
}

TEST(DLLTest, PathNormalisation) {
    struct Case {
        std::string given;
        std::string expected;
    };
    // A name with no leading slash is placed under the executable directory. The last component
    // gets the lib prefix unless it already starts with it, and .dylib is appended unless it
    // already ends with it, so foo.so becomes libfoo.so.dylib.
    const Case cases[] = {
        {"codec", executable_dir() + "/libcodec.dylib"},
        {"sub/codec", executable_dir() + "/sub/libcodec.dylib"},
        {"/opt/x/libfoo.dylib", "/opt/x/libfoo.dylib"},
        {"/opt/x/foo.so", "/opt/x/libfoo.so.dylib"},
        {"/opt/x/libbar", "/opt/x/libbar.dylib"},
    };
    for (const Case& c : cases) {
        // false defers loading, so only the computed path is checked, and no error text may exist
        // yet.
        DLL dll(c.given, false);
        EXPECT_EQ(dll.path().string(), c.expected) << c.given;
        EXPECT_FALSE(dll.is_loaded());
        EXPECT_TRUE(dll.last_error().empty());
    }
}

TEST(DLLTest, LoadsProjectLibraryByRelativeNameAndResolves) {
    // The short name must turn into exactly the path given by KEL_TEST_PLUGIN, and true loads it
    // at once.
    DLL dll("kel_test_plugin", true);
    EXPECT_EQ(dll.path().string(), std::string(KEL_TEST_PLUGIN));
    ASSERT_TRUE(dll.is_loaded()) << dll.last_error();
    EXPECT_TRUE(dll.is_resolve("kel_test_plugin_answer"));
    // The address is cast to the plugin function's int() signature; the plugin returns 42.
    auto answer = reinterpret_cast<AnswerFunction>(dll.resolve_address("kel_test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    // A missing symbol gives false and a null address rather than an assertion.
    EXPECT_FALSE(dll.is_resolve("no_such_symbol"));
    EXPECT_EQ(dll.resolve_address("no_such_symbol"), nullptr);
}

TEST(DLLTest, FailedLoadKeepsItsErrorAfterALaterSuccess) {
    DLL dll("kel_no_such_library", false);
    EXPECT_FALSE(dll.load());
    EXPECT_FALSE(dll.is_loaded());
    // The failed load's message names the computed file name.
    const std::string error = dll.last_error();
    EXPECT_NE(error.find("libkel_no_such_library.dylib"), std::string::npos) << error;

    // A later successful load through load(Path, flags) leaves last_error unchanged, so that text
    // cannot tell whether the latest load worked.
    EXPECT_TRUE(dll.load(Path("kel_test_plugin"), 0));
    EXPECT_TRUE(dll.is_loaded());
    EXPECT_EQ(dll.last_error(), error);
}

TEST(DLLTest, UnloadAndLoadAgain) {
    DLL dll("kel_test_plugin", false);
    dll.unload();  // nothing loaded: nothing happens
    EXPECT_TRUE(dll.load());
    // After unload, the same object can load its path again and resolve symbols.
    dll.unload();
    EXPECT_FALSE(dll.is_loaded());
    EXPECT_TRUE(dll.load());
    EXPECT_TRUE(dll.is_resolve("kel_test_plugin_name"));
}

TEST(DLLTest, CopiesStartUnloadedAndMovesHandOn) {
    DLL first("kel_test_plugin", true);
    ASSERT_TRUE(first.is_loaded());
    {
        // Copies take only the path: both the copy and the assigned object start unloaded, and
        // destroying them at the end of the block leaves first loaded.
        DLL copy(first);
        EXPECT_FALSE(copy.is_loaded());
        EXPECT_EQ(copy.path(), first.path());
        DLL assigned;
        assigned = first;
        EXPECT_FALSE(assigned.is_loaded());
        EXPECT_EQ(assigned.path(), first.path());
    }
    EXPECT_TRUE(first.is_loaded());

    // Moving hands the loaded handle to the new object.
    DLL moved(std::move(first));
    EXPECT_TRUE(moved.is_loaded());
    EXPECT_TRUE(moved.is_resolve("kel_test_plugin_answer"));

    DLL target("kel_test_plugin", true);
    target = std::move(moved);  // the old state unloads, the moved one stays loaded
    EXPECT_TRUE(target.is_loaded());

    DLL a("kel_test_plugin", true);
    DLL b("other", false);
    // swap exchanges both the path and the loaded state.
    swap(a, b);
    EXPECT_TRUE(b.is_loaded());
    EXPECT_FALSE(a.is_loaded());
    EXPECT_EQ(a.path().string(), executable_dir() + "/libother.dylib");
}

// Each block aborts with its message: load on a loaded object, assigning a new path while loaded,
// and is_resolve or resolve_address on an unloaded object.
TEST(DLLDeathTest, Misuse) {
    EXPECT_DEATH(
        {
            DLL dll("kel_test_plugin", true);
            dll.load();
        },
        "DLL is already loaded!");
    EXPECT_DEATH(
        {
            DLL dll("kel_test_plugin", true);
            dll = Path("other");
        },
        "DLL must not be loaded when assigning a new path!");
    EXPECT_DEATH(
        {
            DLL dll("kel_test_plugin", false);
            dll.is_resolve("kel_test_plugin_answer");
        },
        "DLL must be loaded!");
    EXPECT_DEATH(
        {
            DLL dll("kel_test_plugin", false);
            dll.resolve_address("kel_test_plugin_answer");
        },
        "DLL is not loaded!");
}
