/*
 * Checks function_router, which maps exact string keys to handlers built from member functions,
 * lambdas or std::function, and runs them by key with arguments whose types must match the
 * registered ones. call and call_with_result return whether a handler ran. A refused call logs a
 * warning and a duplicate registration logs an error, both seen through the shared LogCapture, so
 * tests that count log lines clear it first. Entries can also be copied out with get and run later
 * through the static invoke, with accepts checking argument types beforehand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/function_router.h"
#include "support/log_capture.h"

using kel::util::function_router;
using kel_test::LogCapture;

namespace {

// Member handlers of three shapes: one taking a shared pointer, one returning a value and one
// const member function.
class Handlers {
public:
    void on_text(std::shared_ptr<std::string> text) { seen.push_back("text:" + *text); }
    int add(int a, int b) { return a + b; }
    std::string name() const { return "handlers"; }
    std::vector<std::string> seen;
};

}  // namespace

TEST(FunctionRouterTest, MemberFunctionHandlersGetTheCallsArguments) {
    function_router router;
    Handlers handlers;
    // A member function registers together with a pointer to the object it runs on.
    EXPECT_TRUE(router.register_handler("text", &Handlers::on_text, &handlers));
    EXPECT_TRUE(router.register_handler("add", &Handlers::add, &handlers));
    EXPECT_TRUE(router.register_handler("name", &Handlers::name, &handlers));

    EXPECT_TRUE(router.call("text", std::make_shared<std::string>("hello")));
    EXPECT_EQ(handlers.seen, std::vector<std::string>{"text:hello"});

    int sum = 0;
    // call_with_result writes the handler's return value through the pointer given before the
    // arguments.
    EXPECT_TRUE(router.call_with_result("add", &sum, 2, 40));
    EXPECT_EQ(sum, 42);
    EXPECT_TRUE(router.call("add", 1, 1));  // the result may be ignored
    std::string name;
    EXPECT_TRUE(router.call_with_result("name", &name));
    EXPECT_EQ(name, "handlers");
}

TEST(FunctionRouterTest, CallablesAndExactKeys) {
    function_router router;
    std::vector<std::string> seen;
    EXPECT_TRUE(
        router.register_handler("topic.a", [&](const std::string& data) { seen.push_back(data); }));
    std::function<void(int)> counter = [&](int n) { seen.push_back(std::to_string(n)); };
    // A std::function lvalue registers just as a lambda does.
    EXPECT_TRUE(router.register_handler("topic.b", counter));

    EXPECT_TRUE(router.call("topic.a", std::string("payload")));
    EXPECT_TRUE(router.call("topic.b", 7));
    EXPECT_FALSE(router.call("topic", std::string("x")));      // no prefix match
    EXPECT_FALSE(router.call("topic.a.b", std::string("x")));  // no longer key either
    EXPECT_EQ(seen, (std::vector<std::string>{"payload", "7"}));
    EXPECT_TRUE(router.find("topic.a") != router.end());
    EXPECT_TRUE(router.find("topic.c") == router.end());
}

TEST(FunctionRouterTest, DuplicateKeyKeepsTheFirstHandlerAndLogs) {
    LogCapture& capture = LogCapture::instance();
    // The capture is one process-wide instance, so it is cleared before this test's log lines are
    // counted.
    capture.clear();
    function_router router;
    std::string which;
    EXPECT_TRUE(router.register_handler("key", [&] { which = "first"; }));
    // The second registration returns false and the first handler stays in place.
    EXPECT_FALSE(router.register_handler("key", [&] { which = "second"; }));
    EXPECT_TRUE(router.call("key"));
    EXPECT_EQ(which, "first");
    EXPECT_EQ(capture.find(kel::util::logger::kError, "router key:"),
              std::vector<std::string>{"router key:key is already exists"});
    // check_duplicate is false for a key never registered.
    EXPECT_FALSE(router.check_duplicate("other"));
}

TEST(FunctionRouterTest, EraseAndEmptyHandlers) {
    function_router router;
    EXPECT_TRUE(router.register_handler("gone", [] {}));
    EXPECT_EQ(router.size(), 1u);
    // erase returns the number of entries removed: 1, then 0 once the key is gone.
    EXPECT_EQ(router.erase("gone"), 1u);
    EXPECT_EQ(router.erase("gone"), 0u);
    EXPECT_FALSE(router.call("gone"));
    EXPECT_TRUE(router.empty());

    // Running an empty handler directly through call_impl throws std::bad_function_call instead of
    // returning false.
    EXPECT_THROW(function_router::call_impl(function_router::handler_type(), nullptr, 1),
                 std::bad_function_call);
}

TEST(FunctionRouterTest, HandlerExceptionsPassThrough) {
    function_router router;
    router.register_handler("fails", [](int) { throw std::runtime_error("handler failed"); });
    // call lets a handler's exception reach the caller.
    EXPECT_THROW(router.call("fails", 1), std::runtime_error);
}

TEST(FunctionRouterTest, CallsWithOtherArgumentTypesAreRefusedWithAWarning) {
    LogCapture& capture = LogCapture::instance();
    capture.clear();
    function_router router;
    std::vector<std::string> seen;
    router.register_handler("raw", [&](const std::string& bytes) { seen.push_back(bytes); });
    router.register_handler("text", [&](std::shared_ptr<std::string> text) { seen.push_back(*text); });
    Handlers handlers;
    router.register_handler("add", &Handlers::add, &handlers);

    struct Case {
        const char* what;
        std::function<bool()> call;
    };
    // Each case differs from the registered parameter types in one way and must return false
    // without running the handler, logging one warning per refused call, six in all: const char*
    // is not taken for std::string, nor long for int.
    const Case cases[] = {
        {"shared pointer to a raw-bytes handler",
         [&] { return router.call("raw", std::make_shared<std::string>("p")); }},
        {"text to a shared-pointer handler", [&] { return router.call("text", std::string("t")); }},
        {"C string to a std::string handler", [&] { return router.call("raw", "literal"); }},
        {"too few arguments", [&] { return router.call("add", 1); }},
        {"another integer type", [&] { return router.call("add", 1L, 2L); }},
        {"another result type",
         [&] {
             long sum = 0;
             return router.call_with_result("add", &sum, 1, 2);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call()) << c.what;
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(capture.find(kel::util::logger::kWarning, "router key:").size(), 6u);
    EXPECT_FALSE(capture.find(kel::util::logger::kWarning, "router key:raw is registered for other argument types").empty());

    // The matching forms still run.
    EXPECT_TRUE(router.call("raw", std::string("bytes")));
    const std::string lvalue = "lvalue";
    // A const std::string lvalue matches a const std::string& handler just as an rvalue does.
    EXPECT_TRUE(router.call("raw", lvalue));
    EXPECT_TRUE(router.call("text", std::make_shared<std::string>("shared")));
    EXPECT_EQ(seen, (std::vector<std::string>{"bytes", "lvalue", "shared"}));
}

TEST(FunctionRouterTest, CopiedEntriesRunAfterTheKeyIsGone) {
    function_router router;
    int runs = 0;
    router.register_handler("once", [&runs](int n) { runs += n; });
    function_router::entry copy;
    // get returns false for an unknown key and fills the entry on a hit.
    EXPECT_FALSE(router.get("absent", &copy));
    ASSERT_TRUE(router.get("once", &copy));
    EXPECT_EQ(router.erase("once"), 1u);
    // The copied entry still runs after erase, so invoke does not look the key up; a wrong
    // argument type is still refused.
    EXPECT_TRUE(function_router::invoke("once", copy, 5));
    EXPECT_FALSE(function_router::invoke("once", copy, std::string("wrong")));
    EXPECT_EQ(runs, 5);
    // accepts tells, without running anything, whether a call with exactly these argument types
    // would match: one int, not two.
    EXPECT_TRUE(function_router::accepts<int>(copy));
    EXPECT_FALSE((function_router::accepts<int, int>(copy)));
}
