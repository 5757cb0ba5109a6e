#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "mq/zmq/zmsg.h"

namespace kel {
namespace mq {

// Decided by the property "msgtype": "B", "P", anything else.
enum PacketType { kPacketOther = 0, kPacketB = 1, kPacketP = 2 };

class zmsg_bus;

// The properties of one received bus message, moved into the message
// handler. Plain data.
struct MsgProperty {
    MsgProperty() = default;
    MsgProperty(long long sequence, int mode, const unsigned char* uuid, const std::string& from,
                const std::string& to, PacketType type, const std::string& kw,
                const std::string& suffix, const std::string& hashkey, const std::string& verbose);

    // Filled from a complete message.
    static MsgProperty create(zmsg_bus* msg);
    // The mode bits of a letter string (A B D E H M N P S); 0 for null.
    static int prop_to_int(const char* letters);
    // True when the 16 uuid bytes are not all zero.
    bool has_uuid() const;

    long long sequence = 0;
    int mode = 0;
    unsigned char uuid[16] = {};
    std::string from;
    std::string to;
    std::string kw;
    std::string suffix;
    PacketType type = kPacketOther;
    std::string hashkey;
    bool verbose = false;
};

// Mode bits of the property "mode".
enum ModeBit : int {
    kModeS = 0x2,
    kModeA = 0x4,
    kModeN = 0x8,
    kModeH = 0x10,
    kModeP = 0x100,
    kModeM = 0x200,
    kModeE = 0x400,
    kModeD = 0x2000,
    kModeB = 0x8000,
};

// The five-frame bus message: 0 key, 1 key suffix or big-endian sequence,
// 2 sender or 16-byte uuid, 3 keywords or property lines ("name=value\n" in
// name order), 4 body. Built by one thread and handed by shared pointer to
// one socket thread; a received one is used by the receiving thread only.
class zmsg_bus : public zmsg {
public:
    zmsg_bus() { init(5); }
    explicit zmsg_bus(int n) { init(n); }
    // Blocking receive; properties decoded when it succeeded.
    explicit zmsg_bus(zmq::socket_t& socket);
    explicit zmsg_bus(std::shared_ptr<zmq::socket_t>& socket);
    zmsg_bus(zmsg_bus&& other) noexcept;
    ~zmsg_bus() override;

    using zmsg::recv;
    using zmsg::send;
    bool send(zmq::socket_t& socket, int flags) override;
    bool recv(zmq::socket_t& socket, int flags) override;
    void clear() override;
    std::string str() const override;

    void init(int n);
    bool is_complete() const { return size() == 5; }

    std::string key() const { return text(0); }
    std::string key_suffix() const { return text(1); }
    std::string from() const { return text(2); }
    std::string keywords() const { return text(3); }
    long long sequence() const;
    // Frame 2 when it holds 16 bytes (copied to *out when given), else null.
    const unsigned char* uuid(unsigned char (*out)[16]) const;
    const char* body() const;
    size_t length() const { return frame(4).size(); }
    std::string prop(const std::string& name) const;
    std::string prop(const char* name) const { return prop(std::string(name)); }

    void set_key(const std::string& key) { set_frame(0, key.data(), key.size()); }
    void set_key_suffix(const std::string& suffix) { set_frame(1, suffix.data(), suffix.size()); }
    void set_sequence(long long sequence);
    void set_from(const std::string& from) { set_frame(2, from.data(), from.size()); }
    // A new uuid when `id` is null.
    void set_uuid(const unsigned char* id);
    void set_keywords(const std::string& kw) { set_frame(3, kw.data(), kw.size()); }
    void set_body(const char* data, size_t len) { set_frame(4, data, len); }
    void set_prop(const std::string& name, const std::string& value);
    // A plain text value (never read as a format).
    void set_prop(const std::string& name, const char* value) {
        set_prop(name, std::string(value));
    }
    // printf-style value, cut to 254 characters.
    void set_prop(const std::string& name, char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    void encode_props();
    void decode_props();

private:
    std::string text(size_t i) const;
    void set_frame(size_t i, const void* data, size_t len);

    std::map<std::string, std::string> m_props;
};

}  // namespace mq
}  // namespace kel
