/*
 * Checks which error codes the base and dummy retry policies accept across -2 to 1100, and that
 * the retry interval starts at 0 and keeps a set value.
 */
#include "rpc/retry_policy/retry_policy.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>

namespace kel {
namespace rpc {
namespace {

TEST(RetryPolicy, RetriesConnectionReadinessAndLoadFailuresOnly) {
    // The base policy retries exactly these codes; the dummy policy also retries 7.
    const std::set<int> retried = {3, 4, 103, 104, 105, 200, 201, 204};
    RetryPolicy policy;
    DummyRetryPolicy dummy;
    for (int code = -2; code <= 1100; ++code) {
        EXPECT_EQ(policy.is_retry(code), retried.count(code) == 1) << code;
        EXPECT_EQ(dummy.is_retry(code), retried.count(code) == 1 || code == 7) << code;
    }
    for (int code : {7, 202, 203, 205, 0}) {
        EXPECT_FALSE(policy.is_retry(code)) << code;
    }
}

TEST(RetryPolicy, IntervalStartsAtZeroAndIsKept) {
    // Held through a base pointer, so the dummy's is_retry is reached by virtual dispatch.
    std::shared_ptr<RetryPolicy> policy = std::make_shared<DummyRetryPolicy>();
    EXPECT_EQ(policy->retry_interval(), 0);
    policy->set_retry_interval(3000);
    EXPECT_EQ(policy->retry_interval(), 3000);
    EXPECT_TRUE(policy->is_retry(7));
}

}  // namespace
}  // namespace rpc
}  // namespace kel
