#pragma once

// The line-based parser behind `Yaml::Parse`. Private to the YAML module.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>
#include <utility>

#include "core/fs/yaml/node.h"

namespace kel::util::Yaml {

// One logical input line after reading and classification.
struct ReaderLine {
    enum eType { None = 0, SequenceType = 1, MapType = 2, ScalarType = 3 };
    // Block scalar flags: literal, folded, keep the final line feed.
    static constexpr uint8_t FlagMask[3] = {1, 2, 4};

    ReaderLine(std::string data, size_t no, size_t offset)
        : Data(std::move(data)), No(no), Offset(offset) {}

    std::string Data;        // text without indentation and comment
    size_t No = 0;           // 1-based physical input line
    size_t Offset = 0;       // column of the text's first character
    int Type = None;
    uint8_t Flags = 0;
    ReaderLine* NextLine = nullptr;  // linked after classification
};

// Parses one document; lives for one `Parse` call and owns its lines.
class ParseImp {
public:
    ParseImp() = default;
    ~ParseImp();
    ParseImp(const ParseImp&) = delete;
    ParseImp& operator=(const ParseImp&) = delete;

    void Parse(Node& root, std::iostream& stream);

private:
    using Lines = std::list<ReaderLine*>;
    using Cursor = Lines::iterator;

    void ReadLines(std::iostream& stream);
    void PostProcessLines();
    // Each returns true when it finished the line and moved the cursor on.
    bool PostProcessSequenceLine(Cursor& it);
    bool PostProcessMappingLine(Cursor& it);
    void PostProcessScalarLine(Cursor& it);
    // Deletes the empty lines directly below `it`.
    void EraseEmptyLinesBelow(Cursor it);

    void ParseRoot(Node& root);
    // The entries of a sequence or a map, by the kind of the line at `it`.
    void ParseEntries(Node& node, Cursor& it);
    void ParseScalar(Node& node, Cursor& it);
    void ParseChild(Node& node, Cursor& it);
    bool NextIsScalar(Cursor it) const;

    void ClearLines();

    Lines m_lines;
};

}  // namespace kel::util::Yaml
