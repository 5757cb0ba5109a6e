/*
 * Base frame behavior: a frame that cannot serialize or parse reports -1.
 */
#include "rpc/codec/common/comm_message.h"

namespace kel {
namespace rpc {

int CommMessage::serialize_to(kel::util::Buffer*) {
    return -1;
}

int CommMessage::consume_partial_buf(kel::util::Buffer& in) {
    std::size_t n = in.readable_size();
    // The base parse leaves n untouched, so all unread bytes get consumed.
    const int result = consume_partial_data(in.read_addr(), &n);
    in.consume(n);
    return result;
}

int CommMessage::consume_partial_data(const void*, std::size_t*) {
    return -1;
}

}  // namespace rpc
}  // namespace kel
