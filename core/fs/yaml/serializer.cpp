/*
 * Writes a Node tree as block-style YAML text. Each public Serialize checks the configuration,
 * then SerializeLoop walks the tree recursively: map entries become possibly quoted keys followed
 * by ": ", sequence elements become "- " lines, and scalars go through SerializeScalar, which
 * picks plain, double-quoted, "|" literal or ">" folded form. Depth is carried as a space count:
 * map children get IndentWidth more, sequence children two more. The use_indent flag says whether
 * a value starts on a fresh line and so must write its own leading spaces. None nodes inside
 * containers are skipped.
 */
#include "core/fs/yaml/serializer.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "core/fs/yaml/exception.h"

namespace kel::util::Yaml {

namespace {

// True when the text holds one of the characters that make a scalar or key
// be written in double quotes.
bool ShouldBeCited(const std::string& text) {
    static const char kSpecial[] = "!\"#%&*,-:<=>?@[]{|}";
    // Passing the length without the terminator keeps the NUL byte out of the set; '-' is in it,
    // so a value such as "a-b" is quoted too.
    return text.find_first_of(kSpecial, 0, sizeof(kSpecial) - 1) != std::string::npos;
}

// Cuts `text` at spaces into pieces of at least `width` characters (a piece
// ends at the first space at or after `width`); returns the piece count.
size_t LineFolding(const std::string& text, std::vector<std::string>& lines, size_t width) {
    lines.clear();
    if (text.empty()) {
        return 0;
    }
    size_t start = 0;
    // Example: "aaa bbb ccc" with width 4 finds the space at 7, giving "aaa bbb"; the next start
    // of 8 plus 4 is not below 11, so "ccc" is the last piece and the count is 2.
    while (start + width < text.size()) {
        const size_t space = text.find(' ', start + width);
        // With no space past the width, the rest stays whole as the last piece.
        if (space == std::string::npos) {
            break;
        }
        lines.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines.size();
}

void write_spaces(std::ostream& stream, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        stream.put(' ');
    }
}

void SerializeScalar(const std::string& value, std::ostream& stream, bool use_indent,
                     size_t indent, const SerializeConfig& config) {
    // An empty scalar writes only the newline, so its key ends the line with nothing after ": ".
    if (value.empty()) {
        stream << '\n';
        return;
    }

    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = value.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(value.substr(start));
            break;
        }
        lines.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    const bool ends_with_newline = value.back() == '\n';
    // Splitting "a\nb\n" leaves a final empty piece; dropping it gives two lines, and the newline
    // is recorded by the chomping indicator instead.
    if (ends_with_newline) {
        lines.pop_back();
    }

    char header = 0;
    if (lines.size() >= 2) {
        header = '|';
    } else if (config.FoldLength != 0 && lines[0].size() > config.FoldLength) {
        std::vector<std::string> pieces;
        // A single long line gets ">" only when folding really yields more than one piece; an
        // unbreakable line stays plain.
        if (LineFolding(lines[0], pieces, config.FoldLength) > 1) {
            header = '>';
            lines.swap(pieces);
        }
    }

    // A value on a line of its own (below its key) is indented, the block header
    // included, so that it reads back as the key's value.
    if (use_indent) {
        write_spaces(stream, indent);
    }
    if (!header) {
        if (ShouldBeCited(value)) {
            stream << '"' << value << "\"\n";
        } else {
            stream << value << '\n';
        }
        return;
    }

    stream << header;
    // The "-" indicator strips the final newline on reading, so a value without one reads back
    // unchanged.
    if (!ends_with_newline) {
        stream << '-';
    }
    stream << '\n';
    for (const auto& line : lines) {
        // Block lines take the child's indent even when the header followed the key on the same
        // line.
        write_spaces(stream, indent);
        stream << line << '\n';
    }
}

void SerializeLoop(const Node& node, std::ostream& stream, bool use_indent, size_t indent,
                   const SerializeConfig& config) {
    switch (node.Type()) {
    case Node::Scalar:
        SerializeScalar(node.AsString(), stream, use_indent, indent, config);
        break;

    case Node::Map: {
        const size_t child_indent = indent + config.IndentWidth;
        bool written = false;
        for (auto it = node.Begin(); it != node.End(); it++) {
            auto entry = *it;
            const Node& child = entry.second;
            if (child.IsNone()) {
                continue;
            }
            // The first entry of an inline map continues after "- " or at the document start, so
            // only later entries, or a map on its own line, write the indent.
            if (written || use_indent) {
                write_spaces(stream, indent);
            }
            written = true;

            std::string key;
            key.reserve(entry.first.size());
            // Backslashes and quotes are escaped before the quoting check; an escaped quote always
            // makes the key quoted.
            for (const char c : entry.first) {
                if (c == '\\') {
                    key += "\\\\";
                } else if (c == '"') {
                    key += "\\\"";
                } else {
                    key += c;
                }
            }
            if (ShouldBeCited(key)) {
                stream << '"' << key << '"';
            } else {
                stream << key;
            }
            stream << ": ";

            // Maps and sequences always start below their key, written at the deeper indent.
            if (!child.IsScalar() || config.MapScalarOnNewLine) {
                stream << '\n';
                SerializeLoop(child, stream, true, child_indent, config);
            } else {
                SerializeLoop(child, stream, false, child_indent, config);
            }
        }
        break;
    }

    case Node::Sequence:
        for (auto it = node.Begin(); it != node.End(); it++) {
            const Node& element = (*it).second;
            if (element.IsNone()) {
                continue;
            }
            write_spaces(stream, indent);
            stream << "- ";
            // Nested sequences always start below their dash; an inline map's later keys line up
            // with its first key at indent plus two.
            if (element.IsSequence() || (element.IsMap() && config.SequenceMapOnNewLine)) {
                stream << '\n';
                SerializeLoop(element, stream, true, indent + 2, config);
            } else {
                SerializeLoop(element, stream, false, indent + 2, config);
            }
        }
        break;

    case Node::None:
        break;
    }
}

void check_config(const SerializeConfig& config) {
    if (config.IndentWidth < 2) {
        throw OperationException(error_message::kIndentation);
    }
}

}  // namespace

void Serialize(const Node& root, const char* filename, const SerializeConfig& config) {
    check_config(config);
    std::stringstream stream;
    SerializeLoop(root, stream, false, 0, config);

    // The file is opened only after the whole text is built; a null filename throws the same error
    // as a failed open.
    std::unique_ptr<FILE, int (*)(FILE*)> file(filename ? std::fopen(filename, "w") : nullptr,
                                              &std::fclose);
    if (!file) {
        throw OperationException(error_message::kCannotOpenFile);
    }
    const std::string text = stream.str();
    std::fwrite(text.data(), 1, text.size(), file.get());
}

void Serialize(const Node& root, std::iostream& stream, const SerializeConfig& config) {
    check_config(config);
    SerializeLoop(root, stream, false, 0, config);
}

void Serialize(const Node& root, std::string& text, const SerializeConfig& config) {
    check_config(config);
    std::stringstream stream;
    SerializeLoop(root, stream, false, 0, config);
    // The string is assigned only once the walk has finished, so a throw leaves it unchanged.
    text = stream.str();
}

}  // namespace kel::util::Yaml
