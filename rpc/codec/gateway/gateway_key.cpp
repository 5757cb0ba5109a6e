/*
 * Keeps one process-wide default key behind a mutex; the environment variable is read once, when
 * either function first runs, and afterwards only set_default_key changes the key.
 */
#include "rpc/codec/gateway/gateway_key.h"

#include <cstdlib>
#include <mutex>

namespace kel {
namespace rpc {
namespace gw {

namespace {

struct KeySetting {
    std::mutex mutex;
    std::string key;

    KeySetting() {
        const char* from_env = std::getenv("KEL_GATEWAY_KEY");
        key = (from_env != nullptr && *from_env != '\0') ? from_env : "40596173";
    }
};

KeySetting& setting() {
    // A function-local static is initialised once, safely across threads, on first use.
    static KeySetting instance;
    return instance;
}

}  // namespace

std::string default_key() {
    KeySetting& s = setting();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.key;
}

void set_default_key(const std::string& key) {
    KeySetting& s = setting();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.key = key;
}

}  // namespace gw
}  // namespace rpc
}  // namespace kel
