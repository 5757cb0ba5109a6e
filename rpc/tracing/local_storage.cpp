#include "rpc/tracing/local_storage.h"

namespace kel {
namespace rpc {
namespace local_thread {

thread_local LocalStorage tls;

}  // namespace local_thread
}  // namespace rpc
}  // namespace kel
