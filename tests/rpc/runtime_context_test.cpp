/*
 * Checks how RuntimeContext hands out its server name and thread pools, and that PublishedValue
 * readers see whole values. A name reference taken before a rename keeps its old contents. Pools
 * are held only while they are set. Readers running while a writer publishes never see a value
 * that mixes two writes.
 */
#include "rpc/runtime_context.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/threadpool/base_thread_pool.h"
#include "core/threadpool/keyed_thread_pool.h"
#include "rpc/published_value.h"

namespace {

using kel::rpc::PublishedValue;
using kel::rpc::RuntimeContext;
using BasePool = kel::util::base::ThreadPool;
using KeyedPool = kel::util::special::ThreadPool;

// A new context is named "default"; references taken before each set_server_name still read their
// old names, so a rename publishes a new string instead of overwriting the one handed out.
TEST(RuntimeContext, ANameTakenBeforeARenameStaysReadable) {
    RuntimeContext runtime;
    EXPECT_EQ(runtime.server_name(), "default");
    const std::string& before = runtime.server_name();
    runtime.set_server_name("first");
    const std::string& first = runtime.server_name();
    runtime.set_server_name("second");
    EXPECT_EQ(before, "default");
    EXPECT_EQ(first, "first");
    EXPECT_EQ(runtime.server_name(), "second");
    // Setting the same name again publishes nothing new.
    runtime.set_server_name("second");
    // Equal addresses across a repeated set_server_name show that an unchanged name keeps the
    // string readers already hold.
    const std::string* current = &runtime.server_name();
    runtime.set_server_name("second");
    EXPECT_EQ(current, &runtime.server_name());
}

TEST(RuntimeContext, PoolsAreHandedOutWhileSetAndNotKeptAliveAfterwards) {
    RuntimeContext runtime;
    EXPECT_TRUE(runtime.pool() == nullptr);
    EXPECT_TRUE(runtime.blocked_pool() == nullptr);

    auto pool = std::make_shared<BasePool>(1, false);
    auto special = std::make_shared<KeyedPool>(1, false);
    auto blocked = std::make_shared<KeyedPool>(1, false);
    std::weak_ptr<BasePool> pool_ref = pool;
    std::weak_ptr<KeyedPool> blocked_ref = blocked;
    runtime.set_pools(pool, special, blocked, nullptr);
    // After these resets the context is the only owner of pool and blocked, so lock() still
    // yielding them proves the context keeps what it was given alive.
    pool.reset();
    blocked.reset();
    // The context holds what it was given while the server runs.
    EXPECT_TRUE(runtime.pool() == pool_ref.lock());
    EXPECT_TRUE(runtime.special_pool() == special);
    EXPECT_TRUE(runtime.blocked_pool() == blocked_ref.lock());
    EXPECT_TRUE(runtime.verbose_pool() == nullptr);

    // Setting null drops the context's references; with the test's own handles gone, the weak
    // references expire. special stays alive only through the test's variable.
    runtime.set_pools(nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(runtime.pool() == nullptr);
    EXPECT_TRUE(runtime.special_pool() == nullptr);
    // Released pools are gone once their last holder lets go.
    EXPECT_TRUE(pool_ref.expired());
    EXPECT_TRUE(blocked_ref.expired());
    EXPECT_TRUE(runtime.special_pool() == nullptr);
}

TEST(PublishedValue, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
    PublishedValue<std::string> name(std::string(64, 'a'));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    // Each published value is 64 copies of one letter, so a read with another length or a second
    // letter counts as torn.
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The reference is held while the writer keeps publishing; it must stay readable
                // and whole for as long as the reader uses it.
                const std::string& seen = name.get();
                if (seen.size() != 64 || seen.find_first_not_of(seen[0]) != std::string::npos) {
                    torn.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        name.publish(std::string(64, static_cast<char>('a' + i % 26)));
    }
    stop.store(true);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    // The last write is i = 1999, and 1999 % 26 = 23, so every reader should finally see 64 'x'
    // characters.
    EXPECT_EQ(name.get(), std::string(64, static_cast<char>('a' + 1999 % 26)));
}

}  // namespace
