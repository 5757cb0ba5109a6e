/*
 * Checks the kel error category and the errors kel_exception builds from a code, a text and a keep
 * flag: the name and message of each code, how the what() text is composed, the code and category
 * the result carries, the warning an empty text logs, and building errors while the process exits.
 * It also checks remove_error_suffix, which strips a code's own suffix from a text for some codes
 * only.
 */
#include "rpc/rpc_exception.h"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/testing/log_capture.h"
#include "support/exit_race.h"

namespace kel {
namespace rpc {
namespace {

using kel_test::RpcLogCapture;

// The suffix kel_exception appends for Timeout (code 7), ": " plus that code's category message;
// the cases use it to build received texts that already carry it.
const std::string kSuffixTimeout = ": kel.error:Timeout";

TEST(RpcErrorCategory, NameAndMessagesOfEveryCode) {
    struct Case {
        int code;
        const char* message;
    };
    // Named codes sit in three bands, 0 to 8, 100 to 106 and 200 to 207; the values just outside
    // each band, a large one and a negative one all fall back to their decimal number.
    const std::vector<Case> cases = {
        {0, "kel.error:OK"},
        {1, "kel.error:NoSuchService"},
        {2, "kel.error:NoSuchMethod"},
        {3, "kel.error:ConnectionLost"},
        {4, "kel.error:ConnectionReset"},
        {5, "kel.error:DecodeFail"},
        {6, "kel.error:EncodeFail"},
        {7, "kel.error:Timeout"},
        {8, "kel.error:TooLongFrame"},
        {100, "kel.error:EmptyRequest"},
        {101, "kel.error:MethodUndetermined"},
        {102, "kel.error:ThrowInMethod"},
        {103, "kel.error:ServerNotStarted"},
        {104, "kel.error:Eagain"},
        {105, "kel.error:Overcrowded"},
        {106, "kel.error:ThrowInMethodClosure"},
        {200, "kel.error:NoAvailableEndpoint"},
        {201, "kel.error:ConnectRefused"},
        {202, "kel.error:InvalidParameter"},
        {203, "kel.error:AuthFail"},
        {204, "kel.error:Limit"},
        {205, "kel.error:Unverified"},
        {206, "kel.error:ConnectCreateFail"},
        {207, "kel.error:HostDisallowed"},
        // Codes without a name print as their number.
        {9, "9"},
        {99, "99"},
        {107, "107"},
        {150, "150"},
        {199, "199"},
        {208, "208"},
        {1234, "1234"},
        {-3, "-3"},
    };
    EXPECT_STREQ(kel_category().name(), "kel.error");
    for (const auto& c : cases) {
        EXPECT_EQ(kel_category().message(c.code), c.message) << "code " << c.code;
    }
    // Equal addresses show that kel_category() hands out one object on every call, so comparing
    // categories by identity, as the tests below do, holds.
    EXPECT_EQ(&kel_category(), &kel_category());
}

TEST(RpcException, WhatTextsAreComposedAsSpecifiedOnThisLibrary) {
    // The capture singleton is created before the cases run, since the two empty-text cases each
    // log a warning.
    RpcLogCapture::instance();
    struct Case {
        ErrorCode code;
        std::string text;
        bool keep;
        std::string what;
    };
    // The rule the cases pin down: text, then ": ", then the code's message; an empty text gives
    // the message alone, and code 0 gives the text alone. With keep false, every occurrence of the
    // code's own suffix is removed first, e.g. "a: kel.error:Timeoutb: kel.error:Timeout" becomes
    // "ab", then gets one suffix.
    const std::vector<Case> cases = {
        {ServerNotStarted, "server is not started", true,
         "server is not started: kel.error:ServerNotStarted"},
        {NoSuchService, "svc.a", true, "svc.a: kel.error:NoSuchService"},
        // An empty text: the code's message alone.
        {Timeout, "", true, "kel.error:Timeout"},
        {Timeout, "", false, "kel.error:Timeout"},
        // Code 0: the text alone, nothing appended.
        {OK, "all fine", true, "all fine"},
        {OK, "", true, ""},
        // A received text already ending with the suffix keeps it once with
        // keep false, and gets it twice with keep true.
        {Timeout, "late" + kSuffixTimeout, false, "late" + kSuffixTimeout},
        {Timeout, "late" + kSuffixTimeout, true, "late" + kSuffixTimeout + kSuffixTimeout},
        // Every occurrence is removed, also in the middle.
        {Timeout, "a" + kSuffixTimeout + "b" + kSuffixTimeout, false,
         "ab" + kSuffixTimeout},
        // A suffix of another code stays.
        {Timeout, "x: kel.error:Limit", false, "x: kel.error:Limit" + kSuffixTimeout},
        // Codes without names use their number.
        {static_cast<ErrorCode>(1234), "app failed: 1234", false, "app failed: 1234"},
        {static_cast<ErrorCode>(1234), "app failed", true, "app failed: 1234"},
        {static_cast<ErrorCode>(9), "nine", true, "nine: 9"},
        {static_cast<ErrorCode>(-3), "neg", true, "neg: -3"},
    };
    for (const auto& c : cases) {
        const std::system_error error = kel_exception(c.code, c.text, c.keep);
        EXPECT_EQ(std::string(error.what()), c.what) << "text [" << c.text << "] keep " << c.keep;
        // Besides the text, each error must carry the plain integer value of its code and the kel
        // category itself.
        EXPECT_EQ(error.code().value(), static_cast<int>(c.code));
        EXPECT_EQ(&error.code().category(), &kel_category());
    }
}

// kel_exception returns an ordinary std::system_error, so a caller catching the standard type
// still sees the composed text, the value 202 and the category name.
TEST(RpcException, ThrownAndCaughtAsSystemErrorKeepsTextAndCode) {
    try {
        throw kel_exception(InvalidParameter, "bad req", true);
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "bad req: kel.error:InvalidParameter");
        EXPECT_EQ(e.code().value(), 202);
        EXPECT_EQ(e.code().category().name(), std::string("kel.error"));
        return;
    }
    FAIL() << "not caught";
}

// Only an empty text warns, with the code's number in the line (7 for Timeout); clearing between
// the calls makes the second check see the non-empty call alone.
TEST(RpcException, EmptyTextLogsOneWarningLine) {
    auto& capture = RpcLogCapture::instance();
    capture.clear();
    kel_exception(Timeout, "", true);
    const auto lines = capture.find(util::logger::kWarning, "kel_exception:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kel_exception: 7, the error content is empty");
    capture.clear();
    kel_exception(Timeout, "text", true);
    EXPECT_TRUE(capture.find(util::logger::kWarning, "kel_exception:").empty());
}

// Calls failed while the process exits (a client torn down by the server's
// at-exit clean-up) still make their errors.
TEST(RpcException, ErrorsCanBeMadeWhileTheProcessExits) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary rather
    // than a bare fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must end with status 0; the empty pattern accepts any stderr output.
    EXPECT_EXIT(kel_test::exit_while_running([] {
                    const std::system_error e = kel::rpc::kel_exception(kel::rpc::Timeout, "late", true);
                    (void)e.what();
                }),
                ::testing::ExitedWithCode(0), "");
}

// As the cases show, only codes above 1000 (read as unsigned) lose ": <code>" wherever it occurs;
// 1000, 7 and 0 keep it. In ": 10011" with 1001, removing ": 1001" leaves "1".
TEST(RemoveErrorSuffix, OnlyApplicationCodesLoseTheirSuffix) {
    struct Case {
        int code;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1001, "a: 1001 b: 1001", "a b"},
        {1001, "x: 1001: 1001", "x"},
        {1001, ": 10011", "1"},
        {1234, "failed: 1234", "failed"},
        {7, "late" + kSuffixTimeout, "late" + kSuffixTimeout},
        {1000, "thousand: 1000", "thousand: 1000"},
        {0, "plain", "plain"},
        // Negative codes count as large unsigned numbers.
        {-5, "neg: -5 done", "neg done"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remove_error_suffix(c.code, c.text.c_str()), c.expected) << c.code;
    }
    // A null text gives an empty string whatever the code.
    for (int code : {0, 7, 1001, -1}) {
        EXPECT_EQ(remove_error_suffix(code, nullptr), "");
    }
}

}  // namespace
}  // namespace rpc
}  // namespace kel
