/*
 * Checks how kel::get_exception_value reads an exception_ptr into a code and a text: a
 * system_error gives its error code and what(), other standard exceptions give what() only, a null
 * pointer changes nothing, and a non-standard exception is rethrown.
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/common/get_exception_value.h"

TEST(GetExceptionValueTest, ReadsCodeAndTextByExceptionKind) {
    struct Case {
        std::exception_ptr error;
        int code;
        std::string text;
    };
    const std::system_error timed_out(std::make_error_code(std::errc::timed_out), "call");
    const Case cases[] = {
        {std::make_exception_ptr(timed_out), static_cast<int>(std::errc::timed_out),
         timed_out.what()},
        {std::make_exception_ptr(std::runtime_error("plain")), -1, "plain"},
        {std::make_exception_ptr(std::logic_error("logic")), -1, "logic"},
        {std::exception_ptr(), -1, "unchanged"},
    };
    for (const Case& c : cases) {
        // Both outputs are preset on each pass, so a case can show which of them the call leaves
        // alone.
        int code = -1;
        std::string text = "unchanged";
        kel::get_exception_value(c.error, code, text);
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

TEST(GetExceptionValueTest, ForeignExceptionsPassThrough) {
    int code = 0;
    std::string text;
    EXPECT_THROW(kel::get_exception_value(std::make_exception_ptr(42), code, text), int);
    EXPECT_TRUE(text.empty());
}
