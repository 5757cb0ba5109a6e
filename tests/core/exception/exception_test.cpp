/*
 * Checks the text that Exception, SystemException and fatal produce, how source locations are
 * attached, and how StackTrace frames are formatted. Location, system error and stack trace each
 * add their own "Label: value" line, in a fixed order, to a report. The death tests compare that
 * exact order as written to stderr before the abort. The last test checks that StackTraceManager
 * moves between uninitialized and initialized only through initialize and cleanup.
 */
#include "core/exception/exception.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/exception/stack_trace_manager.h"

using kel::util::ArgumentException;
using kel::util::Exception;
using kel::util::SourceLocation;
using kel::util::StackTrace;
using kel::util::SystemError;
using kel::util::SystemException;

TEST(ExceptionTest, ReportWithoutLocationIsOneLine) {
    Exception e("boom");
    // what() and string() give the same full report. message() returns only the text passed in,
    // without the "Exception: " prefix or the newline.
    EXPECT_STREQ(e.what(), "Exception: boom\n");
    EXPECT_EQ(e.string(), "Exception: boom\n");
    EXPECT_EQ(e.message(), "boom");
}

TEST(ExceptionTest, ThrowSiteAttachesItsLocation) {
    // Adding a SourceLocation to an exception gives an exception whose report ends with a "Source
    // location: file:line" line.
    Exception e = SourceLocation("time", 42) + Exception("boom");
    EXPECT_STREQ(e.what(), "Exception: boom\nSource location: time:42\n");

    int line = 0;
    try {
        // __LINE__ is taken on the same line as KEL_THROW, so it equals the line the macro
        // records. Splitting these onto two lines would break the comparison.
        line = __LINE__; KEL_THROW(ArgumentException("bad uuid"));
    } catch (const Exception& caught) {
        // The caught base reference still has the ArgumentException dynamic type, so KEL_THROW
        // keeps the thrown type.
        EXPECT_NE(dynamic_cast<const ArgumentException*>(&caught), nullptr);
        EXPECT_EQ(caught.location().line(), line);
        EXPECT_STREQ(caught.location().filename(), __FILE__);
        EXPECT_EQ(std::string(caught.what()),
                  "Exception: bad uuid\nSource location: " + std::string(__FILE__) + ":" + std::to_string(line) + "\n");
    }
}

TEST(ExceptionTest, SystemExceptionReportsCodeAndMessage) {
    SystemException plain("Cannot open", 2);
    EXPECT_EQ(plain.system_error(), 2);
    EXPECT_EQ(plain.system_message(), std::strerror(2));
    EXPECT_EQ(std::string(plain.what()),
              "System exception: Cannot open\nSystem error: 2\nSystem message: " + std::string(std::strerror(2)) + "\n");

    SystemException located = SourceLocation("file.cpp", 7) + SystemException("Cannot open", 2);
    // The location line comes after the system error and system message lines.
    EXPECT_EQ(std::string(located.what()), "System exception: Cannot open\nSystem error: 2\nSystem message: " +
                                               std::string(std::strerror(2)) + "\nSource location: file.cpp:7\n");

    // The one-argument constructor takes its code from errno, so errno is set right before the
    // throw. Any call in between that changed errno would change the expected code.
    errno = EACCES;
    try {
        KEL_THROW(SystemException("Cannot read"));
    } catch (const SystemException& e) {
        EXPECT_EQ(e.system_error(), EACCES);
    }
}

TEST(ExceptionTest, ReportIsFrozenAtFirstWhat) {
    Exception e("first");
    std::string before = e.what();
    // Attaching a location after what() has run leaves the report unchanged, because the first
    // call fixed the text.
    e.attach(SourceLocation("later", 9));
    EXPECT_EQ(std::string(e.what()), before);
}

TEST(SourceLocationTest, EmptyWhenFileOrLineIsMissing) {
    EXPECT_EQ(SourceLocation("main", 3).string(), "main:3");
    // A zero line or a null filename each make the location print as nothing, the same as a
    // default-constructed one.
    EXPECT_EQ(SourceLocation("main", 0).string(), "");
    EXPECT_EQ(SourceLocation(nullptr, 3).string(), "");
    EXPECT_EQ(SourceLocation().string(), "");
}

TEST(SystemErrorTest, LastErrorAndDescriptions) {
    SystemError::set_last(5);
    EXPECT_EQ(SystemError::get_last(), 5);
    SystemError::clear_last();
    EXPECT_EQ(SystemError::get_last(), 0);
    EXPECT_EQ(SystemError::description(2), std::strerror(2));
    EXPECT_EQ(SystemError::description(0), "Success");
    std::string unknown = SystemError::description(123456);
    // The text for an unknown code may come from the C library or from the library's own fallback,
    // so either form is accepted.
    EXPECT_TRUE(unknown == "Unknown error 123456" ||
                unknown == "Cannot convert the given system error code to the system message - 123456")
        << unknown;
}

// The regex requires one or more frame lines in the form 16 uppercase hex digits plus
// placeholders, then a blank line at the end. An empty location still prints its "Source location:
// " label.
TEST(FatalDeathTest, WritesTheReportAndAborts) {
    const std::string report =
        "Fatal error: x\nSystem error: 0\nSystem message: Success\nSource location: file.cpp:12\nStack trace: \n"
        "(0x[0-9A-F]{16}: <unknown>!\\?\\? \n)+\n$";
    EXPECT_EXIT(kel::util::fatal(SourceLocation("file.cpp", 12), StackTrace(), "x", 0),
                testing::KilledBySignal(SIGABRT), "^" + report);
    EXPECT_EXIT(kel::util::fatal(SourceLocation(), StackTrace(), "y", 2), testing::KilledBySignal(SIGABRT),
                "Fatal error: y\nSystem error: 2\nSystem message: No such file or directory\nSource location: \n"
                "Stack trace: \n");
    // The overload that takes an exception writes only that exception's report plus a blank line.
    // The "a:1" location passed here does not appear in the output.
    EXPECT_EXIT(kel::util::fatal(SourceLocation("a", 1), StackTrace(), Exception("closing failed")),
                testing::KilledBySignal(SIGABRT), "^Exception: closing failed\n\n$");
    EXPECT_EXIT(KEL_FATAL("from macro", 0), testing::KilledBySignal(SIGABRT), "Fatal error: from macro\n");
}

TEST(StackTraceTest, CapturesAddressesOnly) {
    StackTrace trace;
    ASSERT_GE(trace.frames().size(), 2u);
    std::string text = trace.string();
    std::istringstream lines(text);
    std::string one;
    size_t count = 0;
    while (std::getline(lines, one)) {
        // Each line is "0x", 16 hex digits and the 15-character placeholder tail, with no module,
        // function or file filled in.
        EXPECT_EQ(one.size(), 2u + 16u + std::strlen(": <unknown>!?? ")) << one;
        EXPECT_EQ(one.substr(0, 2), "0x");
        EXPECT_EQ(one.substr(18), ": <unknown>!?? ");
        ++count;
    }
    EXPECT_EQ(count, trace.frames().size());

    // Skipping more frames than the stack holds gives an empty trace and an empty string, not an
    // error.
    EXPECT_TRUE(StackTrace(1000).frames().empty());
    EXPECT_EQ(StackTrace(1000).string(), "");
    // Skipping one more frame drops exactly the innermost caller.
    StackTrace skipped(1);
    EXPECT_EQ(skipped.frames().size() + 1, StackTrace().frames().size());
}

TEST(StackTraceTest, FrameTextUsesPlaceholdersAndFields) {
    StackTrace::Frame frame;
    frame.address = reinterpret_cast<void*>(0x1023A4B5CULL);
    EXPECT_EQ(frame.string(), "0x00000001023A4B5C: <unknown>!?? ");
    frame.module = "libc";
    frame.function = "main";
    frame.filename = "main";
    frame.line = 12;
    EXPECT_EQ(frame.string(), "0x00000001023A4B5C: libc!main main(12)");
    frame.line = 0;
    // "(line)" is added after the file name only when the line is nonzero.
    EXPECT_EQ(frame.string(), "0x00000001023A4B5C: libc!main main");

    std::ostringstream os;
    // operator<< writes the same text as string() and leaves the stream usable for the values that
    // follow.
    os << 5 << ' ' << frame << ' ' << 255;
    EXPECT_EQ(os.str(), "5 0x00000001023A4B5C: libc!main main 255");
}

TEST(StackTraceManagerTest, CleanupBeforeInitializeCreatesNothing) {
    // cleanup on a manager that was never initialized does nothing, and get() stays null until
    // initialize. The test ends cleaned up, so the manager is uninitialized again afterwards.
    kel::util::StackTraceManager::cleanup();
    EXPECT_EQ(kel::util::StackTraceManager::get(), nullptr);
    EXPECT_FALSE(kel::util::StackTraceManager::initialized());
    kel::util::StackTraceManager::initialize();
    EXPECT_NE(kel::util::StackTraceManager::get(), nullptr);
    EXPECT_TRUE(kel::util::StackTraceManager::initialized());
    kel::util::StackTraceManager::cleanup();
    EXPECT_FALSE(kel::util::StackTraceManager::initialized());
}
