#pragma once

#include <cstdint>

namespace kel {
namespace rpc {

// Decides from a failed call's error code whether the retrying call sends it
// again, and how long it waits first (milliseconds; below 1 means at once).
// Retries failures of the connection, the server's readiness or its load.
// Held by shared pointer; the interval is set before the policy is shared.
class RetryPolicy {
public:
    RetryPolicy() = default;
    virtual ~RetryPolicy() = default;

    // True for 3, 4, 103, 104, 105, 200, 201 and 204.
    virtual bool is_retry(int code);

    void set_retry_interval(int milliseconds) { m_retry_interval = milliseconds; }
    int32_t retry_interval() const { return m_retry_interval; }

private:
    int32_t m_retry_interval = 0;
};

// A policy that also retries time-outs (7).
class DummyRetryPolicy : public RetryPolicy {
public:
    bool is_retry(int code) override;
};

}  // namespace rpc
}  // namespace kel
