#pragma once

#include <cstddef>
#include <string>

namespace kel {
namespace net {

// What the sessions need to know of a message type: its payload bytes (data
// and size: what a gathered write sends and what the statistics count),
// whether it is empty (never queued) and the text the default handler logs.
// Other message types (the WebSocket message record) specialise this next to
// their definition with the same four members.
template <typename Msg>
struct message_traits;

template <>
struct message_traits<std::string> {
    static const char* data(const std::string& m) { return m.data(); }
    static std::size_t size(const std::string& m) { return m.size(); }
    static bool empty(const std::string& m) { return m.empty(); }
    // The text the default handler logs.
    static const std::string& text(const std::string& m) { return m; }
};

}  // namespace net
}  // namespace kel
