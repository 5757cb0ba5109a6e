/*
 * Tests of the tracing helpers: tracing keys as comma-separated name:value pairs, their parsing
 * into a SpanContext and back, the per-thread stored key, the consumer's per-request spans and
 * trace-id numbering, and the provider and open-tracer calls. write_span_context parses a key into
 * a map and read_span_context joins a map back into a key. The consumer keeps one span per request
 * id from start_tracing until finish_tracing. Tests that depend on per-thread state, such as the
 * stored key or the trace counter, run it on a fresh thread so it starts clean.
 */
#include "rpc/tracing/tracing.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/protocol/rpc.pb.h"

namespace kel {
namespace rpc {
namespace tracing {
namespace {

// Runs `f` on a fresh thread, so that thread-local state starts clean.
template <typename F>
void on_fresh_thread(F f) {
    // Joining before returning makes the thread's checks finish before the test goes on.
    std::thread(f).join();
}

// The key carries the three ids given plus sampled "1" and flags "0", five pairs in all;
// extract_tracing_key and extract_tracing_id read the ids straight back.
TEST(TracingKeyTest, AGeneratedKeyHoldsTheFivePairsAndRoundTrips) {
    std::string key = generage_tracing_key("123", "45", "6");
    SpanContext context;
    write_span_context(context, key);
    EXPECT_EQ(context.size(), 5u);
    EXPECT_EQ(context["x-b3-traceid"], "123");
    EXPECT_EQ(context["x-b3-spanid"], "45");
    EXPECT_EQ(context["x-b3-parentspanid"], "6");
    EXPECT_EQ(context["x-b3-sampled"], "1");
    EXPECT_EQ(context["x-b3-flags"], "0");
    // No spaces and no trailing comma: pairs are joined by single commas only.
    EXPECT_EQ(key.find(' '), std::string::npos);
    EXPECT_NE(key.back(), ',');

    std::string trace, span, parent;
    extract_tracing_key(key, trace, span, parent);
    EXPECT_EQ(trace, "123");
    EXPECT_EQ(span, "45");
    EXPECT_EQ(parent, "6");
    EXPECT_EQ(extract_tracing_id(key), "123");

    // Written back from its map, the key reads the same pairs again.
    SpanContext again;
    // read_span_context of the parsed map, parsed again, gives an equal map, so the key and its
    // map carry the same pairs.
    write_span_context(again, read_span_context(context));
    EXPECT_EQ(again, context);
}

// Pairs come out in whatever order SpanContext iterates, so both orders of two pairs are accepted;
// an empty map gives an empty key.
TEST(TracingKeyTest, ReadSpanContextJoinsPairsWithCommas) {
    EXPECT_EQ(read_span_context(SpanContext{}), "");
    EXPECT_EQ(read_span_context(SpanContext{{"a", "1"}}), "a:1");
    std::string two = read_span_context(SpanContext{{"a", "1"}, {"b", "2"}});
    EXPECT_TRUE(two == "a:1,b:2" || two == "b:2,a:1") << two;
}

TEST(TracingKeyTest, WriteSpanContextParsesPieces) {
    struct Case {
        const char* key;
        SpanContext expected;
    } cases[] = {
        {"x-b3-traceid:1,x-b3-traceid:2", {{"x-b3-traceid", "1"}}},  // first wins
        {"lonely", {{"lonely", "lonely"}}},                          // no colon
        {"a:b:c", {{"a", "b:c"}}},                                   // first colon splits
        {"a:", {{"a", ""}}},
        {"", {}},
    };
    // Each case parses into an empty map, so only what the key holds is compared.
    for (const Case& c : cases) {
        SpanContext context;
        write_span_context(context, c.key);
        EXPECT_EQ(context, c.expected) << c.key;
    }
    // Names already in the map keep their values: "a" stays "old" and only "b" is added, the same
    // first-wins rule as for repeated names in one key.
    SpanContext kept{{"a", "old"}};
    write_span_context(kept, "a:new,b:2");
    EXPECT_EQ(kept, (SpanContext{{"a", "old"}, {"b", "2"}}));
}

// An empty key returns before touching the outputs; any other key sets all three, and names it
// lacks become empty strings.
TEST(TracingKeyTest, ExtractLeavesOutputsAloneForAnEmptyKeyAndEmptiesMissingOnes) {
    std::string trace = "t", span = "s", parent = "p";
    extract_tracing_key("", trace, span, parent);
    EXPECT_EQ(trace, "t");
    EXPECT_EQ(span, "s");
    EXPECT_EQ(parent, "p");

    extract_tracing_key("x-b3-traceid:1,x-b3-spanid:2", trace, span, parent);
    EXPECT_EQ(trace, "1");
    EXPECT_EQ(span, "2");
    EXPECT_EQ(parent, "");

    EXPECT_EQ(extract_tracing_id(""), "");
    EXPECT_EQ(extract_tracing_id("x-b3-spanid:2"), "");
    // The first traceid in the key wins: 9, not 8.
    EXPECT_EQ(extract_tracing_id("x-b3-spanid:2,x-b3-traceid:9,x-b3-traceid:8"), "9");
}

// The fresh thread starts with an empty key and its write stays there; the final clear leaves this
// thread empty for later tests.
TEST(LocalStorageTest, EachThreadHasItsOwnKey) {
    local_thread::tls.tracing_key = "mine";
    on_fresh_thread([] {
        EXPECT_EQ(local_thread::tls.tracing_key, "");
        local_thread::tls.tracing_key = "other";
    });
    EXPECT_EQ(local_thread::tls.tracing_key, "mine");
    local_thread::tls.tracing_key.clear();
}

// With start_tracing's flag false and no switch set on the consumer, both an empty and an
// inherited key come back unchanged and no span is stored; finish_tracing on id 11, which has no
// span, must simply return.
TEST(ConsumerTest, WithTracingOffNothingChangesAndNoSpanIsKept) {
    auto c = generate_consumer();
    Endpoint endpoint;
    std::string key;
    c->start_tracing(key, false, "svc", "Echo", 10, endpoint);
    EXPECT_EQ(key, "");
    EXPECT_EQ(c->get_tracing_key(10), "");
    std::string inherited = "x-b3-traceid:5";
    c->start_tracing(inherited, false, "svc", "Echo", 11, endpoint);
    EXPECT_EQ(inherited, "x-b3-traceid:5");
    EXPECT_EQ(c->get_tracing_key(11), "");
    c->finish_tracing(11, 0, "");
}

// With tracing on and a key already present, start_tracing keeps it as it is and stores it under
// request id 20 only; after finish_tracing id 20 has no key either.
TEST(ConsumerTest, AnInheritedKeyIsSentUnchangedAndKeptUntilTheCallEnds) {
    auto c = generate_consumer();
    Endpoint endpoint;
    std::string key = generage_tracing_key("77", "88", "99");
    const std::string original = key;
    c->start_tracing(key, true, "svc", "Echo", 20, endpoint);
    EXPECT_EQ(key, original);
    EXPECT_EQ(c->get_tracing_key(20), original);
    EXPECT_EQ(c->get_tracing_key(21), "");
    c->finish_tracing(20, 7, "timeout");
    EXPECT_EQ(c->get_tracing_key(20), "");
}

// set_open_tracing(true, false) turns tracing on even though start_tracing's own flag is false,
// and an empty key is then filled with a new trace.
TEST(ConsumerTest, TheConsumersOwnSwitchAlsoOpensSpans) {
    auto c = generate_consumer();
    c->set_open_tracing(true, false);
    Endpoint endpoint;
    std::string key;
    c->start_tracing(key, false, "svc", "Echo", 30, endpoint);
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(c->get_tracing_key(30), key);

    // A new trace: no parent, and the span id is the span's initial text.
    SpanContext context;
    write_span_context(context, key);
    EXPECT_EQ(context["x-b3-parentspanid"], "");
    // The span id is a single NUL character, not an empty string.
    EXPECT_EQ(context["x-b3-spanid"], std::string(1, '\0'));
    EXPECT_EQ(context["x-b3-sampled"], "1");
    EXPECT_FALSE(extract_tracing_id(key).empty());

    // A later start under the same id replaces the span.
    std::string other = "x-b3-traceid:1";
    c->start_tracing(other, false, "svc", "Echo", 30, endpoint);
    EXPECT_EQ(c->get_tracing_key(30), other);
}

// set_span ignores a span whose trace_id is empty; a default-made Span is kept, so its trace_id
// starts non-empty.
TEST(ConsumerTest, ASpanWithoutTraceIdIsIgnored) {
    auto c = generate_consumer();
    auto span = std::make_shared<Span>();
    span->trace_id.clear();
    span->tracing_key = "k";
    c->set_span(1, span);
    EXPECT_EQ(c->get_tracing_key(1), "");
    auto kept = std::make_shared<Span>();
    kept->tracing_key = "k";
    c->set_span(1, kept);
    EXPECT_EQ(c->get_tracing_key(1), "k");
}

// A new trace id is a 64-bit number whose low 16 bits count new traces on the thread and whose
// upper bits stay the same until the count passes 65535: the first trace has low bits 1, the
// second 2, with equal upper bits.
TEST(ConsumerTest, NewTracesOfOneThreadShareUpperBitsAndCountInTheLowBits) {
    on_fresh_thread([] {
        auto c = generate_consumer();
        c->set_open_tracing(true, false);
        Endpoint endpoint;
        // Starts one new trace under request id, ends it at once so no span is left behind, and
        // returns the trace id parsed as a decimal number.
        auto trace_of = [&](unsigned long long id) {
            std::string key;
            c->start_tracing(key, false, "svc", "m", id, endpoint);
            c->finish_tracing(id, 0, "");
            return std::stoull(extract_tracing_id(key));
        };
        uint64_t first = trace_of(1);
        uint64_t second = trace_of(2);
        EXPECT_EQ(first & 0xFFFF, 1u);
        EXPECT_EQ(second & 0xFFFF, 2u);
        EXPECT_EQ(first >> 16, second >> 16);

        // Up to the 65535th trace the upper bits stay; the 65536th starts a
        // new random value with counter 1.
        uint64_t last = second;
        // Traces 3 to 65535 fill the low 16 bits up to 0xFFFF without changing the upper bits.
        for (unsigned long long i = 3; i <= 65535; ++i) last = trace_of(i);
        EXPECT_EQ(last & 0xFFFF, 65535u);
        EXPECT_EQ(last >> 16, first >> 16);
        uint64_t wrapped = trace_of(65536);
        EXPECT_EQ(wrapped & 0xFFFF, 1u);
        EXPECT_NE(wrapped >> 16, first >> 16);
    });
}

// Eight threads share one consumer, each with its own id range t * 100000 + i for i below 2000, so
// ids never collide and each thread must see exactly its own key between start and finish.
TEST(ConsumerTest, ConcurrentSpansOfManyRequestsStaySeparate) {
    auto c = generate_consumer();
    c->set_open_tracing(true, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([c, t] {
            Endpoint endpoint;
            for (unsigned long long i = 0; i < 2000; ++i) {
                unsigned long long id = t * 100000ULL + i;
                std::string key;
                c->start_tracing(key, false, "svc", "m", id, endpoint);
                EXPECT_EQ(c->get_tracing_key(id), key);
                c->finish_tracing(id, 0, "");
                EXPECT_EQ(c->get_tracing_key(id), "");
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

TEST(ConsumerTest, CurrentStampIsMicroseconds) {
    uint64_t us = consumer::get_current_stamp_us();
    // After 2020-01-01 and before 2100-01-01, in microseconds.
    EXPECT_GT(us, 1577836800ULL * 1000000ULL);
    EXPECT_LT(us, 4102444800ULL * 1000000ULL);
}

// Only that the provider is made and that both calls return is checked.
TEST(ProviderTest, DoesNothing) {
    auto p = generate_provider();
    ASSERT_TRUE(p);
    p->process_tracing(1, "x-b3-traceid:1", "Echo");
    p->finish_tracing(1, 0, "");
}

// The call reports failure and leaves the tracer pointer given to it unchanged.
TEST(OpenTracerTest, NoPluginIsEverLoaded) {
    auto handle = std::make_shared<int>(3);
    std::shared_ptr<void> tracer = handle;
    EXPECT_FALSE(load_open_tracer("libzipkin.so", "{}", "svc", tracer));
    EXPECT_EQ(tracer, handle);
}

}  // namespace
}  // namespace tracing
}  // namespace rpc
}  // namespace kel
