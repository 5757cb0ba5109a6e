#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <zmq.hpp>

namespace kel {
namespace mq {

// One ZeroMQ multipart message: an ordered list of frames, filled frame by
// frame, sent as one multipart message, received, cloned and dumped for
// logs. Owns its frames (moved in and out, never shared). Built and used by
// one thread at a time; handed between threads by shared pointer.
class zmsg {
public:
    zmsg() = default;
    // Empty, then a blocking receive on the socket.
    explicit zmsg(zmq::socket_t& socket);
    explicit zmsg(std::shared_ptr<zmq::socket_t>& socket);
    zmsg(zmsg&& other) noexcept;
    zmsg& operator=(zmsg&& other) noexcept;
    zmsg(const zmsg&) = delete;
    zmsg& operator=(const zmsg&) = delete;

    virtual ~zmsg();
    // Sends every frame (more-mark on all but the last) and clears the
    // message. False when a send would block (the frame in hand is lost,
    // the rest stay). Other library failures throw zmq::error_t.
    virtual bool send(zmq::socket_t& socket, int flags);
    virtual bool send(std::shared_ptr<zmq::socket_t>& socket, int flags);
    // Clears, then receives frames while the more-mark is set. False when a
    // receive would block (frames received so far stay).
    virtual bool recv(zmq::socket_t& socket, int flags);
    virtual bool recv(std::shared_ptr<zmq::socket_t>& socket, int flags);
    virtual void clear();
    // One line per frame: "\n[" length (at least 3 digits) "] " then text,
    // lower-case hex, or "... (to big to print)" beyond 999 bytes.
    virtual std::string str() const;

    size_t size() const { return m_frames.size(); }
    bool empty() const { return m_frames.empty(); }
    void add(zmq::message_t&& frame);
    void push(zmq::message_t&& frame);
    // The message must not be empty.
    zmq::message_t pop();
    zmq::message_t remove();
    void add(const std::string& text);
    void add(char byte);
    // 8 bytes in the machine's byte order.
    void add(unsigned long long value);
    void add_empty();
    void addmem(const void* data, size_t len);
    void prepend(zmsg&& other);
    void append(zmsg&& other);
    zmsg clone() const;

    zmq::message_t& frame(size_t i) { return m_frames[i]; }
    const zmq::message_t& frame(size_t i) const { return m_frames[i]; }

protected:
    std::deque<zmq::message_t> m_frames;
};

// One frame read as a single value of a fixed-size type.
template <typename T>
T interpret(const zmq::message_t& msg) {
    assert(msg.size() == sizeof(T) && "msg.size() == sizeof(T)");
    T value;
    std::memcpy(&value, msg.data(), sizeof(T));
    return value;
}

}  // namespace mq
}  // namespace kel
