#pragma once

#include <string>

namespace kel {
namespace rpc {
namespace local_thread {

// What a thread carries for the call it is working for. The service channel
// sets the tracing key while a method runs and the client channel while it
// completes a reply; encoders read it so that calls made from inside a
// method continue the caller's trace. Per thread, so no lock.
struct LocalStorage {
    std::string tracing_key;  // empty: the thread works for no traced call
};

extern thread_local LocalStorage tls;

}  // namespace local_thread
}  // namespace rpc
}  // namespace kel
