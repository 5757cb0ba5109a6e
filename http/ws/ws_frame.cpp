/*
 * Builds and parses RFC 6455 frames over raw byte buffers, and supplies four-byte masking keys.
 * format_message writes one final frame whose head uses the 7-bit, 16-bit or 64-bit length form,
 * and it masks the payload on the client side. parse_one_msg reads the frame at the front of a
 * buffer and unmasks it in place. It returns that frame's size, or 0 while bytes are still
 * missing.
 */
#include "http/ws/ws_frame.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cstring>

namespace kel {
namespace http {

void ws_masking_key(uint8_t key[4]) {
    // RAND_bytes returns 1 only on success; any other result falls through to the kernel
    // generator.
    if (RAND_bytes(key, 4) == 1) {
        return;
    }
    // The kernel's generator when the library's cannot deliver.
    size_t got = 0;
    // getrandom may fill fewer bytes than asked, or return -1; only positive counts advance, and
    // the loop repeats until all four bytes are set.
    while (got < 4) {
        const ssize_t n = getrandom(key + got, 4 - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        }
    }
}

size_t format_message(std::string& out, const char* data, size_t len, opcode_t opcode, uint64_t length,
                      bool is_server) {
    uint8_t head[14];
    size_t head_len = 2;
    // 0x80 sets FIN, so every frame written here is final; only the low four bits of opcode are
    // kept.
    head[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
    // Example: length 300 takes the 16-bit form, giving head bytes 126, 0x01, 0x2C and head_len 4.
    if (length <= 125) {
        head[1] = static_cast<uint8_t>(length);
    } else if (length <= 65535) {
        head[1] = 126;
        head[2] = static_cast<uint8_t>(length >> 8);
        head[3] = static_cast<uint8_t>(length);
        head_len = 4;
    } else {
        head[1] = 127;
        // Big-endian: i = 0 writes the top byte (shift 56) and i = 7 the lowest.
        for (int i = 0; i < 8; ++i) {
            head[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
        }
        head_len = 10;
    }
    if (is_server) {
        out.resize(head_len + len);
        std::memcpy(&out[0], head, head_len);
        if (len > 0) {
            std::memcpy(&out[head_len], data, len);
        }
        return head_len + len;
    }
    // The MASK bit is set and the key follows the length bytes, so a masked head is 6, 8 or 14
    // bytes long; the 14-byte array fits the largest.
    head[1] |= 0x80;
    uint8_t key[4];
    ws_masking_key(key);
    std::memcpy(head + head_len, key, 4);
    head_len += 4;
    out.resize(head_len + len);
    std::memcpy(&out[0], head, head_len);
    char* payload = &out[head_len];
    for (size_t i = 0; i < len; ++i) {
        // i & 3 cycles through the key, so payload byte 5 is XORed with key[1].
        payload[i] = static_cast<char>(data[i] ^ key[i & 3]);
    }
    return head_len + len;
}

size_t parse_one_msg(ws_msg_info_t& info, char* data, size_t len) {
    if (data == nullptr || len < 2) {
        return 0;
    }
    // Reset before filling, so a frame with a shorter head keeps no fields left over from an
    // earlier frame.
    info = ws_msg_info_t();
    const uint8_t b0 = static_cast<uint8_t>(data[0]);
    const uint8_t b1 = static_cast<uint8_t>(data[1]);
    info.fin = (b0 >> 7) & 1;
    info.rsv = b0 & 0x70;
    info.opcode = b0 & 0x0F;
    info.mask = (b1 >> 7) & 1;
    uint64_t payload_len = b1 & 0x7F;
    size_t head_len = 2;
    if (payload_len == 126) {
        // Each extended length form returns 0 until all of its length bytes have arrived.
        if (len < 4) {
            return 0;
        }
        payload_len = (static_cast<uint64_t>(static_cast<uint8_t>(data[2])) << 8) | static_cast<uint8_t>(data[3]);
        head_len = 4;
    } else if (payload_len == 127) {
        if (len < 10) {
            return 0;
        }
        payload_len = 0;
        for (int i = 0; i < 8; ++i) {
            payload_len = (payload_len << 8) | static_cast<uint8_t>(data[2 + i]);
        }
        head_len = 10;
    }
    if (info.mask) {
        head_len += 4;
    }
    info.payload_len = payload_len;
    // Written as a subtraction so that a huge 64-bit length cannot overflow head_len +
    // payload_len. payload_len is already stored in info, so the caller can check it even when 0
    // is returned.
    if (len < head_len || len - head_len < payload_len) {
        return 0;
    }
    if (info.mask) {
        std::memcpy(info.masking_key, data + head_len - 4, 4);
    }
    info.payload = data + head_len;
    if (info.mask) {
        // Unmasking overwrites the caller's buffer, so data must be writable, and the masked bytes
        // are gone afterwards.
        for (uint64_t i = 0; i < payload_len; ++i) {
            info.payload[i] = static_cast<char>(info.payload[i] ^ info.masking_key[i & 3]);
        }
    }
    return head_len + static_cast<size_t>(payload_len);
}

}  // namespace http
}  // namespace kel
