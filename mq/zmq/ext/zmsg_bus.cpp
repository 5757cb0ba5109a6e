/*
 * Implements the five-frame bus message on zmsg. Named properties sit in a sorted map. They are
 * written into frame 3 as "name=value" lines just before a send and read back from it after a
 * receive. MsgProperty::create copies those properties, with the sequence and uuid frames, into
 * plain data. Frames are reached by index, so the indexed accessors rely on the message holding
 * the five frames that the default constructor builds and that recv reports through is_complete.
 */
#include "mq/zmq/ext/zmsg_bus.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "util/uuid.h"

namespace kel {
namespace mq {

namespace {

// Pieces of `text` between separators; a trailing empty piece does not count.
std::vector<std::string> split_pieces(const std::string& text, char sep) {
    // Splits on every separator: "a,,b" gives "a", "", "b", while "a,b," gives "a", "b", and an
    // empty text gives nothing.
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = text.find(sep, begin);
        if (end == std::string::npos) {
            if (begin < text.size()) {
                pieces.emplace_back(text, begin, std::string::npos);
            }
            break;
        }
        pieces.emplace_back(text, begin, end - begin);
        begin = end + 1;
    }
    return pieces;
}

}  // namespace

MsgProperty::MsgProperty(long long sequence_, int mode_, const unsigned char* uuid_,
                         const std::string& from_, const std::string& to_, PacketType type_,
                         const std::string& kw_, const std::string& suffix_,
                         const std::string& hashkey_, const std::string& verbose_)
    : sequence(sequence_),
      mode(mode_),
      from(from_),
      to(to_),
      kw(kw_),
      suffix(suffix_),
      type(type_),
      hashkey(hashkey_),
      verbose(!verbose_.empty() && std::atol(verbose_.c_str()) > 0) {
    if (uuid_ != nullptr) {
        std::memcpy(uuid, uuid_, sizeof(uuid));
    }
}

MsgProperty MsgProperty::create(zmsg_bus* msg) {
    const std::string msgtype = msg->prop("msgtype");
    PacketType type = kPacketOther;
    if (msgtype == "B") {
        type = kPacketB;
    } else if (msgtype == "P") {
        type = kPacketP;
    }
    const std::string mode = msg->prop("mode");
    // msg->uuid(nullptr) is null when frame 2 is not 16 bytes, so the uuid keeps its zero bytes
    // and has_uuid reports none.
    return MsgProperty(msg->sequence(), prop_to_int(mode.c_str()), msg->uuid(nullptr),
                       msg->prop("from"), msg->prop("to"), type, msg->prop("kw"),
                       msg->prop("suffix"), msg->prop("hashkey"), msg->prop("verbose"));
}

int MsgProperty::prop_to_int(const char* letters) {
    int bits = 0;
    if (letters == nullptr) {
        return 0;
    }
    // Each known letter ORs in its bit, unknown letters are ignored and a repeated letter adds
    // nothing, so "SA" and "SAS" both give 0x2 | 0x4 = 0x6.
    for (const char* p = letters; *p != '\0'; ++p) {
        switch (*p) {
            case 'A': bits |= kModeA; break;
            case 'B': bits |= kModeB; break;
            case 'D': bits |= kModeD; break;
            case 'E': bits |= kModeE; break;
            case 'H': bits |= kModeH; break;
            case 'M': bits |= kModeM; break;
            case 'N': bits |= kModeN; break;
            case 'P': bits |= kModeP; break;
            case 'S': bits |= kModeS; break;
            default: break;
        }
    }
    return bits;
}

bool MsgProperty::has_uuid() const {
    for (unsigned char b : uuid) {
        if (b != 0) {
            return true;
        }
    }
    return false;
}

zmsg_bus::zmsg_bus(zmq::socket_t& socket) { recv(socket, 0); }

// zmsg::recv for a shared pointer calls the virtual reference overload, which in this constructor
// resolves to zmsg_bus::recv, so the properties are decoded here too.
zmsg_bus::zmsg_bus(std::shared_ptr<zmq::socket_t>& socket) { zmsg::recv(socket, 0); }

zmsg_bus::zmsg_bus(zmsg_bus&& other) noexcept
    : zmsg(std::move(other)), m_props(std::move(other.m_props)) {
    other.m_props.clear();
}

zmsg_bus::~zmsg_bus() = default;

void zmsg_bus::init(int n) {
    for (int i = 0; i < n; ++i) {
        add_empty();
    }
}

bool zmsg_bus::send(zmq::socket_t& socket, int flags) {
    // Property lines replace frame 3 only when properties were set. zmsg::send then calls the
    // virtual clear, so after a full send both frames and properties are gone.
    encode_props();
    return zmsg::send(socket, flags);
}

bool zmsg_bus::recv(zmq::socket_t& socket, int flags) {
    if (!zmsg::recv(socket, flags)) {
        return false;
    }
    decode_props();
    // A message with other than five frames still has its properties decoded but reports false.
    return is_complete();
}

void zmsg_bus::clear() {
    m_props.clear();
    zmsg::clear();
}

std::string zmsg_bus::str() const {
    // The dump shows the property lines as they would be sent.
    zmsg_bus copy(0);
    copy.m_frames.clear();
    for (const zmq::message_t& f : m_frames) {
        copy.m_frames.emplace_back(f.data(), f.size());
    }
    copy.m_props = m_props;
    if (copy.size() >= 4) {
        copy.encode_props();
    }
    return copy.zmsg::str();
}

std::string zmsg_bus::text(size_t i) const {
    const zmq::message_t& f = frame(i);
    return std::string(static_cast<const char*>(f.data()), f.size());
}

void zmsg_bus::set_frame(size_t i, const void* data, size_t len) {
    frame(i).rebuild(data, len);
}

long long zmsg_bus::sequence() const {
    const zmq::message_t& f = frame(1);
    // Frame 1 is read as a sequence only when it is exactly 8 bytes; a key suffix of another
    // length reads as 0.
    if (f.size() != 8) {
        return 0;
    }
    const auto* b = static_cast<const unsigned char*>(f.data());
    unsigned long long v = 0;
    // Big-endian: bytes 00 00 00 00 00 00 01 02 give (1 << 8) | 2 = 258. set_sequence writes the
    // same order.
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | b[i];
    }
    return static_cast<long long>(v);
}

void zmsg_bus::set_sequence(long long sequence) {
    unsigned char b[8];
    unsigned long long v = static_cast<unsigned long long>(sequence);
    for (int i = 7; i >= 0; --i) {
        b[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
    set_frame(1, b, sizeof(b));
}

const unsigned char* zmsg_bus::uuid(unsigned char (*out)[16]) const {
    const zmq::message_t& f = frame(2);
    if (f.size() != 16) {
        return nullptr;
    }
    if (out != nullptr) {
        std::memcpy(*out, f.data(), 16);
    }
    return static_cast<const unsigned char*>(f.data());
}

void zmsg_bus::set_uuid(const unsigned char* id) {
    if (id != nullptr) {
        set_frame(2, id, 16);
        return;
    }
    unsigned char fresh[16];
    kel::util::create_uuid(fresh);
    set_frame(2, fresh, sizeof(fresh));
}

const char* zmsg_bus::body() const {
    const zmq::message_t& f = frame(4);
    return f.size() == 0 ? nullptr : static_cast<const char*>(f.data());
}

std::string zmsg_bus::prop(const std::string& name) const {
    auto it = m_props.find(name);
    return it == m_props.end() ? std::string() : it->second;
}

void zmsg_bus::set_prop(const std::string& name, const std::string& value) {
    // A name holding '=' would split into more than two pieces on decode, and its line would be
    // dropped.
    assert(std::strchr(name.c_str(), '=') == nullptr &&
           "strchr(name.c_str(), '=') == nullptr");
    m_props[name] = value;
}

void zmsg_bus::set_prop(const std::string& name, char* fmt, ...) {
    char buf[255];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    set_prop(name, std::string(buf));
}

void zmsg_bus::encode_props() {
    if (m_props.empty()) {
        return;
    }
    std::string lines;
    for (const auto& p : m_props) {
        lines += p.first;
        lines += '=';
        lines += p.second;
        lines += '\n';
    }
    set_frame(3, lines.data(), lines.size());
}

void zmsg_bus::decode_props() {
    // With fewer than four frames or an empty frame 3, the current properties stay untouched;
    // otherwise they are replaced wholesale.
    if (size() < 4 || frame(3).size() == 0) {
        return;
    }
    m_props.clear();
    for (const std::string& line : split_pieces(text(3), '\n')) {
        std::vector<std::string> parts = split_pieces(line, '=');
        // Only lines with exactly one '=' and a non-empty value survive: "k=v" is kept, while "k="
        // gives one piece and "k=a=b" gives three, and both are skipped.
        if (parts.size() == 2) {
            m_props[parts[0]] = parts[1];
        }
    }
}

}  // namespace mq
}  // namespace kel
