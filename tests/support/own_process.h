#pragma once

// Runs a test's body in a process of its own. The process-wide server
// starts once per process, and a test program run directly runs all its
// tests in one process: a test that starts the server (with a setting of
// its own) runs its body through this, so it holds under ctest (one test a
// process) and when the program is run as a whole alike.

#include <signal.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "support/temp_root.h"

namespace kel_test {

// A server made earlier in this process ignores SIGCHLD, under which the
// kernel reaps children at once and GoogleTest cannot wait for the child of
// a death test (it aborts the program). While this object lives, SIGCHLD
// has its default action again, so that the exit status of a child can be
// collected; the previous action is restored after. Used around
// EXPECT_EXIT in programs whose other tests start the server.
class CollectChildStatus {
public:
    CollectChildStatus() {
        struct sigaction restore {};
        restore.sa_handler = SIG_DFL;
        ::sigemptyset(&restore.sa_mask);
        ::sigaction(SIGCHLD, &restore, &m_previous);
    }
    ~CollectChildStatus() { ::sigaction(SIGCHLD, &m_previous, nullptr); }
    CollectChildStatus(const CollectChildStatus&) = delete;
    CollectChildStatus& operator=(const CollectChildStatus&) = delete;

private:
    struct sigaction m_previous {};
};

// GoogleTest starts this program again for this one test (the "threadsafe"
// style of EXPECT_EXIT) and runs `body` there; the test fails when the body
// failed there or did not end normally. The child reports no results of
// its own, so the body's failures are written to its standard error, which
// the failure message of this test shows. The child ends with _Exit once
// the body has returned (its locals are gone by then), leaving the server
// of that process running: no at-exit clean-up runs against its threads
// (the temporary folders still listed are removed first).
template <typename Body>
void in_own_process(Body&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CollectChildStatus collect;
    EXPECT_EXIT(
        {
            body();
            const ::testing::TestResult* result =
                ::testing::UnitTest::GetInstance()->current_test_info()->result();
            for (int i = 0; i < result->total_part_count(); ++i) {
                const ::testing::TestPartResult& part = result->GetTestPartResult(i);
                if (part.failed()) {
                    std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                                 part.file_name() != nullptr ? part.file_name() : "?",
                                 part.line_number(), part.message());
                }
            }
            // _Exit runs no at-exit handler: the folders the child's test
            // worlds keep are removed here.
            TempFolders::instance().remove_all();
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "the test failed in its own process (see its output above)";
}

}  // namespace kel_test
