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
    EXPECT_TRUE(router.register_handler("text", &Handlers::on_text, &handlers));
    EXPECT_TRUE(router.register_handler("add", &Handlers::add, &handlers));
    EXPECT_TRUE(router.register_handler("name", &Handlers::name, &handlers));

    EXPECT_TRUE(router.call("text", std::make_shared<std::string>("hello")));
    EXPECT_EQ(handlers.seen, std::vector<std::string>{"text:hello"});

    int sum = 0;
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
    capture.clear();
    function_router router;
    std::string which;
    EXPECT_TRUE(router.register_handler("key", [&] { which = "first"; }));
    EXPECT_FALSE(router.register_handler("key", [&] { which = "second"; }));
    EXPECT_TRUE(router.call("key"));
    EXPECT_EQ(which, "first");
    EXPECT_EQ(capture.find(kel::util::logger::kError, "router key:"),
              std::vector<std::string>{"router key:key is already exists"});
    EXPECT_FALSE(router.check_duplicate("other"));
}

TEST(FunctionRouterTest, EraseAndEmptyHandlers) {
    function_router router;
    EXPECT_TRUE(router.register_handler("gone", [] {}));
    EXPECT_EQ(router.size(), 1u);
    EXPECT_EQ(router.erase("gone"), 1u);
    EXPECT_EQ(router.erase("gone"), 0u);
    EXPECT_FALSE(router.call("gone"));
    EXPECT_TRUE(router.empty());

    EXPECT_THROW(function_router::call_impl(function_router::handler_type(), nullptr, 1),
                 std::bad_function_call);
}

TEST(FunctionRouterTest, HandlerExceptionsPassThrough) {
    function_router router;
    router.register_handler("fails", [](int) { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(router.call("fails", 1), std::runtime_error);
}
