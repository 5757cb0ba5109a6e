/*
 * Keeps the singleton manager's on/off flag behind a private Impl.
 */
#include "core/exception/stack_trace_manager.h"

namespace kel {
namespace util {

class StackTraceManager::Impl {
public:
    bool initialized = false;
};

StackTraceManager::StackTraceManager() : m_impl(new Impl) {}

StackTraceManager::~StackTraceManager() = default;

void StackTraceManager::initialize() { instance()->m_impl->initialized = true; }

void StackTraceManager::cleanup() {
    // get() instead of instance() means cleanup after the singleton is destroyed does not create
    // it again.
    if (StackTraceManager* manager = get()) manager->m_impl->initialized = false;
}

bool StackTraceManager::initialized() {
    StackTraceManager* manager = get();
    return manager != nullptr && manager->m_impl->initialized;
}

}  // namespace util
}  // namespace kel
