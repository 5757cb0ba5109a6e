#pragma once

// The UDP multicast datagram of one topic message:
//   0x0F | total length u32 LE | meta length u32 LE | MulticastMeta | payload
// where the total length counts the whole datagram (9 + meta + payload).
// Free functions, callable on any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "core/string/string_view.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace kel {
namespace rpc {
namespace multicast {

constexpr unsigned char kBeginMarker = 0x0F;
constexpr uint32_t kHeaderSize = 9;

// A decoded datagram: both length fields and copies of the meta block and
// of the payload (null when empty).
struct Raw {
    uint32_t total_len = 0;
    uint32_t meta_len = 0;
    std::unique_ptr<char[]> meta;
    std::unique_ptr<char[]> data;

    uint32_t data_len() const { return total_len - kHeaderSize - meta_len; }
};

// The datagram for `meta` (none: an empty meta block) and `payload`.
std::string pack_raw_data(const google::protobuf::Message* meta, const kel::util::string_view& payload);
// Null when the datagram is not valid (with a warning line for a wrong
// begin marker or a meta block longer than the datagram says).
std::shared_ptr<Raw> unpack_raw_data(const kel::util::string_view& datagram);

}  // namespace multicast
}  // namespace rpc
}  // namespace kel
