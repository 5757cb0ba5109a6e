// Property lines of a received bus message (frame 3) and the record handed
// to bus handlers: whatever the bytes, decoding ends without a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "mq/zmq/ext/zmsg_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kel::mq::zmsg_bus msg;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first bytes also fill the uuid/sequence frames so their readers see
    // every length.
    msg.set_key_suffix(bytes.substr(0, size % 10));
    msg.set_from(bytes.substr(0, size % 20));
    msg.set_keywords(bytes);
    msg.set_body(bytes.data(), size);
    msg.decode_props();
    kel::mq::MsgProperty prop = kel::mq::MsgProperty::create(&msg);
    (void)prop;
    (void)msg.str();
    return 0;
}
