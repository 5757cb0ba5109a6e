/*
 * Holds the flag that the bus socket loops share, plus two socket helpers. Example for
 * split_endpoints: "a||b|" gives "a", "", "b". The trailing piece is dropped because begin then
 * equals the text size, and empty text gives no pieces.
 */
#include "mq/zmq/ext/proto.h"

namespace kel {
namespace mq {

std::atomic<bool> g_ctx_interrupted{false};

void CProto::run() { handle(); }

std::vector<std::string> split_endpoints(const std::string& text) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find('|', begin);
        if (end == std::string::npos) {
            if (begin < text.size()) {
                pieces.emplace_back(text, begin, std::string::npos);
            }
            return pieces;
        }
        pieces.emplace_back(text, begin, end - begin);
        begin = end + 1;
    }
}

void set_int_option(zmq::socket_t& socket, int option, int value) {
    if (zmq_setsockopt(socket.handle(), option, &value, sizeof(value)) != 0) {
        throw zmq::error_t();
    }
}

}  // namespace mq
}  // namespace kel
