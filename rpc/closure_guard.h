#pragma once

#include <memory>

#include "rpc/closure.h"

namespace kel {
namespace rpc {

// Scope guard of a closure: runs the held closure's done function when the
// guard ends, unless it was released. Used by one thread.
class ClosureGuard {
public:
    ClosureGuard() = default;
    explicit ClosureGuard(std::shared_ptr<Closure> closure) : m_closure(std::move(closure)) {}
    ~ClosureGuard() { run_held(); }

    ClosureGuard(const ClosureGuard&) = delete;
    ClosureGuard& operator=(const ClosureGuard&) = delete;

    // Runs the held closure, then holds `closure` (may be empty).
    void reset(std::shared_ptr<Closure> closure) {
        run_held();
        m_closure = std::move(closure);
    }
    // Hands the held closure out without running it.
    std::shared_ptr<Closure> release() { return std::move(m_closure); }
    bool empty() const { return m_closure == nullptr; }
    void swap(ClosureGuard& other) { m_closure.swap(other.m_closure); }

private:
    void run_held() {
        if (m_closure && m_closure->m_done) {
            m_closure->m_done();
        }
    }

    std::shared_ptr<Closure> m_closure;
};

}  // namespace rpc
}  // namespace kel
