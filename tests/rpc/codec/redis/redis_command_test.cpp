// Encoding of Redis commands: splitting and quoting, printf conversions,
// ready-made components, and the request frame's error flag.

#include <cstdarg>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/codec/redis/redis_command.h"
#include "rpc/codec/redis/redis_comm_request.h"

namespace kel {
namespace rpc {
namespace redis {
namespace {

// The RESP array of bulk strings for `args`.
std::string resp(const std::vector<std::string>& args) {
    // Builds the expected bytes apart from the encoder: "*<count>\r\n" and then, for each
    // argument, "$<byte length>\r\n<bytes>\r\n". For {"GET","k"} that gives
    // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) {
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    return out;
}

std::string text_of(const kel::util::Buffer& b) { return b.to_string(); }

// Gives the va_list entry point a variadic front. A failed call returns "<failed>", which no
// expected RESP frame equals, so a failure shows up as a mismatch and not as empty output.
std::string formatted(const char* format, ...) {
    kel::util::Buffer out;
    va_list args;
    va_start(args, format);
    const bool ok = redis_command_formatv(&out, format, args);
    va_end(args);
    return ok ? text_of(out) : std::string("<failed>");
}

TEST(RedisCommandNoFormat, SplitsAtSpacesAndGroupsQuotedText) {
    struct Case {
        std::string text;
        std::vector<std::string> args;
    };
    // Runs of spaces separate words and vanish at both ends, and quotes join words together. ''
    // yields one empty argument, and a single quote stays literal inside double quotes or when
    // escaped inside single quotes. Here % is plain text and a tab is not a separator. A quote
    // right after a word starts a new argument.
    const std::vector<Case> cases = {
        {"GET key", {"GET", "key"}},
        {"  SET   k  v ", {"SET", "k", "v"}},
        {"SET k 'a b'", {"SET", "k", "a b"}},
        {"SET k ''", {"SET", "k", ""}},
        {"SET k \"it's\"", {"SET", "k", "it's"}},
        {"SET k 'it\\'s'", {"SET", "k", "it's"}},
        {"SET k 100%", {"SET", "k", "100%"}},
        {"SET k a\tb", {"SET", "k", "a\tb"}},
        {"ab'cd'", {"ab", "cd"}},
    };
    for (const Case& c : cases) {
        kel::util::Buffer out;
        ASSERT_TRUE(redis_command_no_format(&out, c.text)) << c.text;
        EXPECT_EQ(text_of(out), resp(c.args)) << c.text;
    }
}

TEST(RedisCommandNoFormat, RefusesUnclosedQuotesEmptyTextAndNullBuffer) {
    kel::util::Buffer out;
    // None of these three refusals writes to out, as the next check shows.
    EXPECT_FALSE(redis_command_no_format(&out, "SET k \"a"));
    EXPECT_FALSE(redis_command_no_format(&out, ""));
    EXPECT_FALSE(redis_command_no_format(nullptr, "PING"));
    EXPECT_TRUE(out.empty());
    // Blank text is accepted, unlike empty text, and encodes an array of zero arguments.
    ASSERT_TRUE(redis_command_no_format(&out, "   "));
    EXPECT_EQ(text_of(out), "*0\r\n");
}

TEST(RedisCommandFormat, ConversionsAppendToTheCurrentArgumentWithoutSplitting) {
    // A substituted value joins the argument it sits in, even when it holds spaces. An empty %s
    // outside quotes adds no argument, but inside quotes it adds one empty argument.
    EXPECT_EQ(formatted("SET %s %s", "a b", "c"), resp({"SET", "a b", "c"}));
    EXPECT_EQ(formatted("GET %s", ""), resp({"GET"}));
    EXPECT_EQ(formatted("GET '%s'", ""), resp({"GET", ""}));
    EXPECT_EQ(formatted("INCRBY k %d", 5), resp({"INCRBY", "k", "5"}));
    EXPECT_EQ(formatted("INCRBY k %lld", -1LL), resp({"INCRBY", "k", "-1"}));
    EXPECT_EQ(formatted("SET k %05.1f", 2.5), resp({"SET", "k", "002.5"}));
    EXPECT_EQ(formatted("SET k %hhu %lu %x", 7, 8UL, 255u), resp({"SET", "k", "7", "8", "ff"}));
    // "%%" and a trailing lone "%" both yield a literal percent sign.
    EXPECT_EQ(formatted("SET k v%%", 0), resp({"SET", "k", "v%"}));
    EXPECT_EQ(formatted("SET k v%"), resp({"SET", "k", "v%"}));
    const char bytes[3] = {'a', '\0', 'b'};
    // %b takes a pointer and then a length, so the embedded NUL byte is sent as data.
    EXPECT_EQ(formatted("SET k %b", bytes, sizeof(bytes)), resp({"SET", "k", std::string(bytes, 3)}));
    // No fixed area: a wide conversion comes out whole.
    EXPECT_EQ(formatted("SET k %50d", 1), resp({"SET", "k", std::string(49, ' ') + "1"}));
    EXPECT_EQ(formatted("PING"), resp({"PING"}));
}

TEST(RedisCommandFormat, UnsupportedConversionsFailAndWriteNothing) {
    // Each format holds a conversion the encoder does not accept, or an unclosed quote after a
    // conversion. The call fails and the buffer stays empty, so nothing partial is written.
    for (const char* format : {"SET k %c", "SET k %p", "SET k %*d", "SET k %zu", "SET k %Lf", "SET k %5",
                               "SET k %lf", "SET k \"%d"}) {
        kel::util::Buffer out;
        EXPECT_FALSE(redis_command_format(&out, format, 1)) << format;
        EXPECT_TRUE(out.empty()) << format;
    }
    kel::util::Buffer out;
    EXPECT_FALSE(redis_command_format(nullptr, "PING"));
    EXPECT_FALSE(redis_command_format(&out, nullptr));
}

TEST(RedisCommandByComponents, EveryElementIsOneArgument) {
    kel::util::Buffer out;
    // Components are taken as whole arguments with no splitting or quoting, so the empty third one
    // is sent as "$0\r\n\r\n".
    ASSERT_TRUE(redis_command_by_components(&out, {"SET", "k", ""}));
    EXPECT_EQ(text_of(out), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
    kel::util::Buffer none;
    // An empty list is refused and not encoded as "*0\r\n", unlike blank text given to
    // redis_command_no_format.
    EXPECT_FALSE(redis_command_by_components(&none, {}));
    EXPECT_TRUE(none.empty());
}

TEST(RedisCommRequestTest, CountsCommandsAndStopsAtTheFirstFailure) {
    RedisCommRequest request;
    EXPECT_EQ(request.type_name, "RedisCommRequest");
    EXPECT_TRUE(request.add_command("SET k v"));
    EXPECT_TRUE(request.add_command_with_args("GET %s", "k"));
    EXPECT_EQ(request.command_size(), 2);
    kel::util::Buffer out;
    // serialize_to returns 1 after writing both queued commands back to back.
    EXPECT_EQ(request.serialize_to(&out), 1);
    EXPECT_EQ(text_of(out), resp({"SET", "k", "v"}) + resp({"GET", "k"}));

    // The first failed add sets the error flag. After that every add fails, even a valid one, and
    // the count stays at 2. serialize_to then returns -1 and writes nothing, and print shows only
    // "[ERROR]".
    EXPECT_FALSE(request.add_command_with_args("GET %c", 'x'));
    EXPECT_TRUE(request.has_error());
    EXPECT_FALSE(request.add_command("PING"));
    EXPECT_EQ(request.command_size(), 2);
    kel::util::Buffer refused;
    EXPECT_EQ(request.serialize_to(&refused), -1);
    EXPECT_TRUE(refused.empty());
    std::ostringstream printed;
    request.print(printed);
    EXPECT_EQ(printed.str(), "[ERROR]");
}

TEST(RedisCommRequestTest, CopiesMovesAndClears) {
    RedisCommRequest request;
    request.add_command("PING");
    request.set_monitor_flag();
    request.set_stream_id(9);
    request.set_tracing_key("t");
    // The copy carries the encoded buffer, the monitor flag and the stream id.
    RedisCommRequest copy(request);
    EXPECT_EQ(copy.buffer().to_string(), resp({"PING"}));
    EXPECT_TRUE(copy.is_moniotr());
    EXPECT_EQ(copy.stream_id(), 9u);
    RedisCommRequest moved(std::move(request));
    EXPECT_EQ(moved.command_size(), 1);
    // Moving leaves the source with no commands and the monitor flag unset.
    EXPECT_EQ(request.command_size(), 0);
    EXPECT_FALSE(request.is_moniotr());
    // clear drops the commands, the buffer and the tracing key but keeps the monitor flag set.
    moved.clear();
    EXPECT_EQ(moved.command_size(), 0);
    EXPECT_TRUE(moved.buffer().empty());
    EXPECT_TRUE(moved.tracing_key().empty());
    EXPECT_TRUE(moved.is_moniotr());
}

}  // namespace
}  // namespace redis
}  // namespace rpc
}  // namespace kel
