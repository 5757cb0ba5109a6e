// Any datagram through the multicast datagram reader and the meta parse
// the receiver makes of it.

#include <cstddef>
#include <cstdint>

#include "rpc/multicast/multicast_raw.pb.h"
#include "rpc/multicast/raw_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto raw = kel::rpc::multicast::unpack_raw_data(
        kel::util::string_view(reinterpret_cast<const char*>(data), size));
    if (raw && raw->meta_len > 0) {
        kel::rpc::multicast::MulticastMeta meta;
        meta.ParseFromArray(raw->meta.get(), static_cast<int>(raw->meta_len));
    }
    return 0;
}
