#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel {
namespace http {

// One code of the HPACK Huffman table: the code right-aligned in `code`.
struct HuffmanCode {
    uint32_t code;
    uint16_t bit_len;
};

// The 257 codes of the HPACK Huffman table, symbol 256 being EOS.
extern const HuffmanCode s_huffman_table[257];

// Binary decoding tree of the Huffman code. Node numbers are 1-based
// (0 is NULL_NODE); node 1 is the root. Built once per process, then only read.
class HuffmanTree {
public:
    static constexpr uint16_t NULL_NODE = 0;
    static constexpr int32_t INVALID_VALUE = 2147483647;

    struct Node {
        uint16_t left_child;
        uint16_t right_child;
        int32_t value;
    };

    HuffmanTree();

    void AddLeafNode(int32_t value, const HuffmanCode& code);
    uint16_t AllocNode();

    const Node& node(uint16_t n) const { return m_nodes[n - 1]; }
    uint16_t root() const { return 1; }

private:
    Node& mutable_node(uint16_t n) { return m_nodes[n - 1]; }

    std::vector<Node> m_nodes;
};

// The state of one Huffman string decode, fed byte by byte.
class HuffmanDecoder {
public:
    HuffmanDecoder(std::string* out, const HuffmanTree* tree)
        : m_out(out), m_tree(tree), m_cur(tree->root()), m_cur_depth(0), m_cur_bits_all_ones(true) {}

    // 0, or -1 when the bits lead nowhere or to EOS.
    int decode(uint8_t byte);

    // The bits after the last symbol form valid padding (at most 7 one bits).
    bool end_is_valid() const { return m_cur_depth == 0 || (m_cur_depth <= 7 && m_cur_bits_all_ones); }

private:
    std::string* m_out;
    const HuffmanTree* m_tree;
    uint16_t m_cur;
    uint16_t m_cur_depth;
    bool m_cur_bits_all_ones;
};

}  // namespace http
}  // namespace kel
