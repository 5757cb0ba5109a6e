/*
 * Builds a binary decoding tree from the HPACK Huffman code table and then walks it bit by bit to
 * decode strings. HuffmanTree starts with only a root, and AddLeafNode is called once per code to
 * lay down that code's path, creating inner nodes as needed. HuffmanDecoder is fed one input byte
 * at a time. It appends each finished symbol to its output string and keeps the unfinished code's
 * depth and all-ones flag so the caller can check the padding at the end.
 */
#include "http/v2/hpack/huffman.h"

#include "core/log/log.h"

namespace kel {
namespace http {

// One entry per symbol in symbol order, so entry c is the code for byte value c and the last entry
// is EOS; only the low bit_len bits of each code are used.
const HuffmanCode s_huffman_table[257] = {
    {0x1ff8u, 13},
    {0x7fffd8u, 23},
    {0xfffffe2u, 28},
    {0xfffffe3u, 28},
    {0xfffffe4u, 28},
    {0xfffffe5u, 28},
    {0xfffffe6u, 28},
    {0xfffffe7u, 28},
    {0xfffffe8u, 28},
    {0xffffeau, 24},
    {0x3ffffffcu, 30},
    {0xfffffe9u, 28},
    {0xfffffeau, 28},
    {0x3ffffffdu, 30},
    {0xfffffebu, 28},
    {0xfffffecu, 28},
    {0xfffffedu, 28},
    {0xfffffeeu, 28},
    {0xfffffefu, 28},
    {0xffffff0u, 28},
    {0xffffff1u, 28},
    {0xffffff2u, 28},
    {0x3ffffffeu, 30},
    {0xffffff3u, 28},
    {0xffffff4u, 28},
    {0xffffff5u, 28},
    {0xffffff6u, 28},
    {0xffffff7u, 28},
    {0xffffff8u, 28},
    {0xffffff9u, 28},
    {0xffffffau, 28},
    {0xffffffbu, 28},
    {0x14u, 6},
    {0x3f8u, 10},
    {0x3f9u, 10},
    {0xffau, 12},
    {0x1ff9u, 13},
    {0x15u, 6},
    {0xf8u, 8},
    {0x7fau, 11},
    {0x3fau, 10},
    {0x3fbu, 10},
    {0xf9u, 8},
    {0x7fbu, 11},
    {0xfau, 8},
    {0x16u, 6},
    {0x17u, 6},
    {0x18u, 6},
    {0x0u, 5},
    {0x1u, 5},
    {0x2u, 5},
    {0x19u, 6},
    {0x1au, 6},
    {0x1bu, 6},
    {0x1cu, 6},
    {0x1du, 6},
    {0x1eu, 6},
    {0x1fu, 6},
    {0x5cu, 7},
    {0xfbu, 8},
    {0x7ffcu, 15},
    {0x20u, 6},
    {0xffbu, 12},
    {0x3fcu, 10},
    {0x1ffau, 13},
    {0x21u, 6},
    {0x5du, 7},
    {0x5eu, 7},
    {0x5fu, 7},
    {0x60u, 7},
    {0x61u, 7},
    {0x62u, 7},
    {0x63u, 7},
    {0x64u, 7},
    {0x65u, 7},
    {0x66u, 7},
    {0x67u, 7},
    {0x68u, 7},
    {0x69u, 7},
    {0x6au, 7},
    {0x6bu, 7},
    {0x6cu, 7},
    {0x6du, 7},
    {0x6eu, 7},
    {0x6fu, 7},
    {0x70u, 7},
    {0x71u, 7},
    {0x72u, 7},
    {0xfcu, 8},
    {0x73u, 7},
    {0xfdu, 8},
    {0x1ffbu, 13},
    {0x7fff0u, 19},
    {0x1ffcu, 13},
    {0x3ffcu, 14},
    {0x22u, 6},
    {0x7ffdu, 15},
    {0x3u, 5},
    {0x23u, 6},
    {0x4u, 5},
    {0x24u, 6},
    {0x5u, 5},
    {0x25u, 6},
    {0x26u, 6},
    {0x27u, 6},
    {0x6u, 5},
    {0x74u, 7},
    {0x75u, 7},
    {0x28u, 6},
    {0x29u, 6},
    {0x2au, 6},
    {0x7u, 5},
    {0x2bu, 6},
    {0x76u, 7},
    {0x2cu, 6},
    {0x8u, 5},
    {0x9u, 5},
    {0x2du, 6},
    {0x77u, 7},
    {0x78u, 7},
    {0x79u, 7},
    {0x7au, 7},
    {0x7bu, 7},
    {0x7ffeu, 15},
    {0x7fcu, 11},
    {0x3ffdu, 14},
    {0x1ffdu, 13},
    {0xffffffcu, 28},
    {0xfffe6u, 20},
    {0x3fffd2u, 22},
    {0xfffe7u, 20},
    {0xfffe8u, 20},
    {0x3fffd3u, 22},
    {0x3fffd4u, 22},
    {0x3fffd5u, 22},
    {0x7fffd9u, 23},
    {0x3fffd6u, 22},
    {0x7fffdau, 23},
    {0x7fffdbu, 23},
    {0x7fffdcu, 23},
    {0x7fffddu, 23},
    {0x7fffdeu, 23},
    {0xffffebu, 24},
    {0x7fffdfu, 23},
    {0xffffecu, 24},
    {0xffffedu, 24},
    {0x3fffd7u, 22},
    {0x7fffe0u, 23},
    {0xffffeeu, 24},
    {0x7fffe1u, 23},
    {0x7fffe2u, 23},
    {0x7fffe3u, 23},
    {0x7fffe4u, 23},
    {0x1fffdcu, 21},
    {0x3fffd8u, 22},
    {0x7fffe5u, 23},
    {0x3fffd9u, 22},
    {0x7fffe6u, 23},
    {0x7fffe7u, 23},
    {0xffffefu, 24},
    {0x3fffdau, 22},
    {0x1fffddu, 21},
    {0xfffe9u, 20},
    {0x3fffdbu, 22},
    {0x3fffdcu, 22},
    {0x7fffe8u, 23},
    {0x7fffe9u, 23},
    {0x1fffdeu, 21},
    {0x7fffeau, 23},
    {0x3fffddu, 22},
    {0x3fffdeu, 22},
    {0xfffff0u, 24},
    {0x1fffdfu, 21},
    {0x3fffdfu, 22},
    {0x7fffebu, 23},
    {0x7fffecu, 23},
    {0x1fffe0u, 21},
    {0x1fffe1u, 21},
    {0x3fffe0u, 22},
    {0x1fffe2u, 21},
    {0x7fffedu, 23},
    {0x3fffe1u, 22},
    {0x7fffeeu, 23},
    {0x7fffefu, 23},
    {0xfffeau, 20},
    {0x3fffe2u, 22},
    {0x3fffe3u, 22},
    {0x3fffe4u, 22},
    {0x7ffff0u, 23},
    {0x3fffe5u, 22},
    {0x3fffe6u, 22},
    {0x7ffff1u, 23},
    {0x3ffffe0u, 26},
    {0x3ffffe1u, 26},
    {0xfffebu, 20},
    {0x7fff1u, 19},
    {0x3fffe7u, 22},
    {0x7ffff2u, 23},
    {0x3fffe8u, 22},
    {0x1ffffecu, 25},
    {0x3ffffe2u, 26},
    {0x3ffffe3u, 26},
    {0x3ffffe4u, 26},
    {0x7ffffdeu, 27},
    {0x7ffffdfu, 27},
    {0x3ffffe5u, 26},
    {0xfffff1u, 24},
    {0x1ffffedu, 25},
    {0x7fff2u, 19},
    {0x1fffe3u, 21},
    {0x3ffffe6u, 26},
    {0x7ffffe0u, 27},
    {0x7ffffe1u, 27},
    {0x3ffffe7u, 26},
    {0x7ffffe2u, 27},
    {0xfffff2u, 24},
    {0x1fffe4u, 21},
    {0x1fffe5u, 21},
    {0x3ffffe8u, 26},
    {0x3ffffe9u, 26},
    {0xffffffdu, 28},
    {0x7ffffe3u, 27},
    {0x7ffffe4u, 27},
    {0x7ffffe5u, 27},
    {0xfffecu, 20},
    {0xfffff3u, 24},
    {0xfffedu, 20},
    {0x1fffe6u, 21},
    {0x3fffe9u, 22},
    {0x1fffe7u, 21},
    {0x1fffe8u, 21},
    {0x7ffff3u, 23},
    {0x3fffeau, 22},
    {0x3fffebu, 22},
    {0x1ffffeeu, 25},
    {0x1ffffefu, 25},
    {0xfffff4u, 24},
    {0xfffff5u, 24},
    {0x3ffffeau, 26},
    {0x7ffff4u, 23},
    {0x3ffffebu, 26},
    {0x7ffffe6u, 27},
    {0x3ffffecu, 26},
    {0x3ffffedu, 26},
    {0x7ffffe7u, 27},
    {0x7ffffe8u, 27},
    {0x7ffffe9u, 27},
    {0x7ffffeau, 27},
    {0x7ffffebu, 27},
    {0xffffffeu, 28},
    {0x7ffffecu, 27},
    {0x7ffffedu, 27},
    {0x7ffffeeu, 27},
    {0x7ffffefu, 27},
    {0x7fffff0u, 27},
    {0x3ffffeeu, 26},
    {0x3fffffffu, 30},
};

HuffmanTree::HuffmanTree() {
    m_nodes.reserve(512);
    AllocNode();
}

// Returns the vector size after the push, so the root created by the constructor is node 1 and 0
// stays free for NULL_NODE.
uint16_t HuffmanTree::AllocNode() {
    m_nodes.push_back(Node{NULL_NODE, NULL_NODE, INVALID_VALUE});
    return static_cast<uint16_t>(m_nodes.size());
}

// Follows the code's bits from the highest of its bit_len bits down, with 0 going left and 1 going
// right, so a 5-bit code takes exactly five steps from the root.
void HuffmanTree::AddLeafNode(int32_t value, const HuffmanCode& code) {
    uint16_t cur = root();
    for (int i = code.bit_len - 1; i >= 0; --i) {
        // A symbol on the path means an earlier code is a prefix of this one, which would make
        // decoding ambiguous, so the add is refused.
        if (node(cur).value != INVALID_VALUE) {
            kel::util::unified_out::fatal_out("node(cur).value != INVALID_VALUE, value=%d, cur=%d",
                                              node(cur).value, cur);
            return;
        }
        // The child number is read before AllocNode, and the parent is reached again through
        // mutable_node afterwards, because push_back may reallocate m_nodes.
        const bool right = ((code.code >> i) & 1u) != 0;
        uint16_t next = right ? node(cur).right_child : node(cur).left_child;
        if (next == NULL_NODE) {
            next = AllocNode();
            if (right) {
                mutable_node(cur).right_child = next;
            } else {
                mutable_node(cur).left_child = next;
            }
        }
        cur = next;
    }
    // The final node must be fresh: a symbol there means a duplicate code, and a child means this
    // code is a prefix of one added earlier.
    if (node(cur).value != INVALID_VALUE) {
        kel::util::unified_out::fatal_out("node(cur).value != INVALID_VALUE, value=%d, cur=%d",
                                          node(cur).value, cur);
        return;
    }
    if (node(cur).left_child != NULL_NODE) {
        kel::util::unified_out::fatal_out("NULL_NODE, node(cur).left_child, value=%d, cur=%d", value, cur);
        return;
    }
    if (node(cur).right_child != NULL_NODE) {
        kel::util::unified_out::fatal_out("NULL_NODE, node(cur).right_child, value=%d, cur=%d", value, cur);
        return;
    }
    mutable_node(cur).value = value;
}

// Reads the byte from its highest bit down and may finish several symbols; a code can continue
// into the next byte because the cursor, depth and flag persist between calls.
int HuffmanDecoder::decode(uint8_t byte) {
    for (int i = 7; i >= 0; --i) {
        const bool one = ((byte >> i) & 1u) != 0;
        const HuffmanTree::Node& n = m_tree->node(m_cur);
        const uint16_t next = one ? n.right_child : n.left_child;
        if (next == HuffmanTree::NULL_NODE) {
            KEL_LOG_ERROR << "Decoder stream reaches NULL_NODE";
            return -1;
        }
        const HuffmanTree::Node& child = m_tree->node(next);
        // Still inside a code. For example, if a symbol ends on the fifth bit of the last byte and
        // the other three bits are ones, decoding stops at depth 3 with the flag set, which
        // end_is_valid accepts.
        if (child.value == HuffmanTree::INVALID_VALUE) {
            m_cur = next;
            ++m_cur_depth;
            if (!one) {
                m_cur_bits_all_ones = false;
            }
            continue;
        }
        // EOS inside the data is an error, not a symbol.
        if (child.value == 256) {
            KEL_LOG_ERROR << "Decoder stream reaches EOS";
            return -1;
        }
        // Leaf values below 256 are byte values, so the cast keeps them; the cursor then restarts
        // at the root.
        m_out->push_back(static_cast<char>(child.value));
        m_cur = m_tree->root();
        m_cur_depth = 0;
        m_cur_bits_all_ones = true;
    }
    return 0;
}

}  // namespace http
}  // namespace kel
