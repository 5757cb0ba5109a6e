#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "net/base/i_packer.h"

namespace kel {
namespace rpc {

// Pass-through unpacker of HTTP/2 connections: every completed read is
// handed to the codec as it came, the codec cutting the frames itself. Its
// receive area is large, so one read takes many small frames of concurrent
// streams (or a good part of a large DATA frame). Used on its session's I/O
// strand only.
class h2_unpacker : public kel::net::i_unpacker<std::string> {
public:
    static constexpr std::size_t kRecvAreaSize = 64 * 1024;

    void reset() override {}
    bool parse_msg(std::size_t bytes_transferred, container_type& msgs) override {
        msgs.emplace_back(m_recv_area, std::min(bytes_transferred, kRecvAreaSize));
        return true;
    }
    asio::mutable_buffer prepare_next_recv() override { return asio::buffer(m_recv_area, kRecvAreaSize); }
    void push_raw_buffer(const char* data, std::size_t len) override {
        if (data != nullptr) {
            std::memcpy(m_recv_area, data, std::min(len, kRecvAreaSize));
        }
    }

private:
    char m_recv_area[kRecvAreaSize];
};

}  // namespace rpc
}  // namespace kel
