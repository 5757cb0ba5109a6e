#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "core/fs/yaml/node.h"

namespace kel::util::Yaml {

// Layout choices of `Serialize`.
struct SerializeConfig {
    explicit SerializeConfig(size_t indent_width = 2, size_t fold_length = 64,
                             bool sequence_map_on_new_line = false,
                             bool map_scalar_on_new_line = false)
        : IndentWidth(indent_width),
          FoldLength(fold_length),
          SequenceMapOnNewLine(sequence_map_on_new_line),
          MapScalarOnNewLine(map_scalar_on_new_line) {}

    size_t IndentWidth;         // indentation of nested map entries; at least 2
    size_t FoldLength;          // longest one-line scalar before folding; 0: never fold
    bool SequenceMapOnNewLine;  // a map inside a sequence starts below its dash
    bool MapScalarOnNewLine;    // a scalar map value goes below its key
};

// Writes `root` as block-style text that `Parse` reads. Every form first checks
// the configuration: an `IndentWidth` below 2 throws `OperationException`
// "Space indentation is less than 2." before anything is written. Scalars are
// written as stored, never escaped, so a few values do not read back (a double
// quote inside a quoted value, a multi-line scalar at the top level).

// Builds the text, then writes the file (mode "w"); an output file that cannot
// be opened throws `OperationException` "Cannot open file.".
void Serialize(const Node& root, const char* filename,
               const SerializeConfig& config = SerializeConfig());
void Serialize(const Node& root, std::iostream& stream,
               const SerializeConfig& config = SerializeConfig());
// Replaces the content of `text` with the document.
void Serialize(const Node& root, std::string& text,
               const SerializeConfig& config = SerializeConfig());

}  // namespace kel::util::Yaml
