// Heap use of one conversion of a small message: the converter's working
// memory must not dwarf the message. Counts every malloc of the calling
// thread by taking the C allocator's entry points in this test program.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/json/pbjson/pbjson.h"
#include "pbjson_test.pb.h"

// The sanitizers own the allocator entry points: there these tests are left out.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Per thread, so that other threads of the test program do not count.
thread_local bool t_counting = false;
thread_local size_t t_calls = 0;
thread_local size_t t_bytes = 0;

void count(size_t size) {
    if (t_counting) {
        ++t_calls;
        t_bytes += size;
    }
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}
void* calloc(size_t count_of, size_t size) {
    count(count_of * size);
    return __libc_calloc(count_of, size);
}
void* realloc(void* pointer, size_t size) {
    count(size);
    return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace {

namespace pbjson = kel::util::pbjson;
using kel::test::pbjson::Inner;

struct Usage {
    size_t calls;
    size_t bytes;
};

// The second run of `work`: the first one also pays for one-time set-up
// (reflection data built on first use).
template <typename F>
Usage measure(F&& work) {
    work();
    t_calls = 0;
    t_bytes = 0;
    t_counting = true;
    work();
    t_counting = false;
    return {t_calls, t_bytes};
}

Inner small_message() {
    Inner msg;
    msg.set_id(7);
    msg.set_name(std::string(32, 'x'));
    return msg;
}

TEST(PbJsonHeapUse, SmallMessageToJsonAllocatesOnlyItsText) {
    const Inner msg = small_message();
    std::string out;
    const Usage usage = measure([&] {
        out.clear();
        out.shrink_to_fit();
        pbjson::pb2json(&msg, out, true, false);
    });
    EXPECT_EQ(out, "{\"id\":7,\"name\":\"" + std::string(32, 'x') + "\"}");
    // The text itself, and nothing of the working memory.
    EXPECT_LE(usage.calls, 1u);
    EXPECT_LE(usage.bytes, 256u);
}

TEST(PbJsonHeapUse, SmallJsonToMessageAllocatesOnlyTheMessagesStrings) {
    const std::string json = "{\"id\":7,\"name\":\"" + std::string(32, 'x') + "\"}";
    Inner msg;
    std::string error;
    const Usage usage = measure([&] { ASSERT_EQ(pbjson::json2pb(json, &msg, error, true), 0); });
    EXPECT_EQ(msg.name(), std::string(32, 'x'));
    // The name: its text on the way and the string the message keeps.
    EXPECT_LE(usage.calls, 3u);
    EXPECT_LE(usage.bytes, 256u);
}

}  // namespace

#endif
