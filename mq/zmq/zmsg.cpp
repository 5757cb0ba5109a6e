/*
 * Implements the multipart message. Frames live in a deque: send moves them out one by one and
 * receive appends them one by one. Both operations reset the message through the virtual clear, so
 * a derived message's own state is reset along with the frames.
 */
#include "mq/zmq/zmsg.h"

#include <cstdio>
#include <utility>

namespace kel {
namespace mq {

zmsg::zmsg(zmq::socket_t& socket) { recv(socket, 0); }

zmsg::zmsg(std::shared_ptr<zmq::socket_t>& socket) { recv(socket, 0); }

zmsg::zmsg(zmsg&& other) noexcept : m_frames(std::move(other.m_frames)) { other.m_frames.clear(); }

zmsg& zmsg::operator=(zmsg&& other) noexcept {
    // The self-move check keeps a.m_frames from being moved into itself and then cleared; clearing
    // other makes the source an empty message.
    if (this != &other) {
        m_frames = std::move(other.m_frames);
        other.m_frames.clear();
    }
    return *this;
}

zmsg::~zmsg() = default;

bool zmsg::send(zmq::socket_t& socket, int flags) {
    while (!m_frames.empty()) {
        zmq::message_t frame = std::move(m_frames.front());
        m_frames.pop_front();
        // The caller's more-mark is dropped and set per frame, so three frames go out as more,
        // more, last.
        int f = flags & ~ZMQ_SNDMORE;
        if (!m_frames.empty()) {
            f |= ZMQ_SNDMORE;
        }
        if (!socket.send(frame, static_cast<zmq::send_flags>(f))) {
            return false;
        }
    }
    clear();
    return true;
}

bool zmsg::send(std::shared_ptr<zmq::socket_t>& socket, int flags) { return send(*socket, flags); }

bool zmsg::recv(zmq::socket_t& socket, int flags) {
    clear();
    for (;;) {
        zmq::message_t frame;
        if (!socket.recv(frame, static_cast<zmq::recv_flags>(flags))) {
            return false;
        }
        // The more-mark is read before the frame is moved into the deque, because the moved-from
        // frame no longer carries it.
        const bool more = frame.more();
        m_frames.emplace_back(std::move(frame));
        if (!more) {
            return true;
        }
    }
}

bool zmsg::recv(std::shared_ptr<zmq::socket_t>& socket, int flags) { return recv(*socket, flags); }

void zmsg::clear() { m_frames.clear(); }

std::string zmsg::str() const {
    std::string out;
    char head[32];
    for (const zmq::message_t& frame : m_frames) {
        const auto* data = static_cast<const unsigned char*>(frame.data());
        const size_t len = frame.size();
        bool text = true;
        for (size_t i = 0; i < len; ++i) {
            // Bytes 32 to 127 count as text; any other byte switches the whole frame to hex.
            if (data[i] < 32 || data[i] > 127) {
                text = false;
                break;
            }
        }
        // %03zu pads short lengths: 5 bytes give "[005]" and 1200 bytes give "[1200]".
        std::snprintf(head, sizeof(head), "\n[%03zu] ", len);
        out += head;
        if (len > 999) {
            out += "... (to big to print)";
        } else if (text) {
            out.append(reinterpret_cast<const char*>(data), len);
        } else {
            static const char digits[] = "0123456789abcdef";
            for (size_t i = 0; i < len; ++i) {
                // The high nibble comes first, so byte 0xAB prints as "ab".
                out += digits[data[i] >> 4];
                out += digits[data[i] & 0x0f];
            }
        }
    }
    return out;
}

void zmsg::add(zmq::message_t&& frame) { m_frames.emplace_back(std::move(frame)); }

void zmsg::push(zmq::message_t&& frame) { m_frames.emplace_front(std::move(frame)); }

zmq::message_t zmsg::pop() {
    assert(!m_frames.empty() && "!m_frames.empty()");
    zmq::message_t frame = std::move(m_frames.front());
    m_frames.pop_front();
    return frame;
}

zmq::message_t zmsg::remove() {
    assert(!m_frames.empty() && "!m_frames.empty()");
    zmq::message_t frame = std::move(m_frames.back());
    m_frames.pop_back();
    return frame;
}

void zmsg::add(const std::string& text) { m_frames.emplace_back(text.data(), text.size()); }

void zmsg::add(char byte) { m_frames.emplace_back(&byte, 1); }

void zmsg::add(unsigned long long value) { m_frames.emplace_back(&value, sizeof(value)); }

void zmsg::add_empty() { m_frames.emplace_back(); }

void zmsg::addmem(const void* data, size_t len) { m_frames.emplace_back(data, len); }

void zmsg::prepend(zmsg&& other) {
    while (!other.m_frames.empty()) {
        // Moving from the back of other onto the front keeps the order: [c] prepended with [a, b]
        // becomes [a, b, c].
        m_frames.emplace_front(std::move(other.m_frames.back()));
        other.m_frames.pop_back();
    }
}

void zmsg::append(zmsg&& other) {
    for (zmq::message_t& frame : other.m_frames) {
        m_frames.emplace_back(std::move(frame));
    }
    // Clears the moved-from frames so that other ends empty.
    other.m_frames.clear();
}

zmsg zmsg::clone() const {
    zmsg copy;
    for (const zmq::message_t& frame : m_frames) {
        // message_t cannot be copied, so each frame's bytes are copied into a new frame.
        copy.m_frames.emplace_back(frame.data(), frame.size());
    }
    return copy;
}

}  // namespace mq
}  // namespace kel
