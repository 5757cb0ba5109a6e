// Any datagram through the recognisers and number readers of the UDP
// control datagrams (the receivers hand them every datagram they get).

#include <cstddef>
#include <cstdint>

#include "rpc/transports/udp/connect_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace udp = kel::rpc::udp;
    const char* d = reinterpret_cast<const char*>(data);
    volatile long sink = 0;
    sink += udp::is_connect_packet(d, size);
    if (udp::is_send_back_conv_packet(d, size)) {
        sink += udp::grab_conv_from_send_back_conv_packet(d, size);
    }
    if (udp::is_heartbeat_packet(d, size)) {
        sink += udp::grab_conv_from_heartbeat_packet(d, size);
    }
    if (udp::is_disconnect_packet(d, size)) {
        sink += udp::grab_conv_from_disconnect_packet(d, size);
    }
    (void)sink;
    return 0;
}
