#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "core/fs/yaml/node.h"

namespace kel::util::Yaml {

// Block-style YAML reader of the program's own: indentation by spaces, "- "
// sequence entries, "key: value" entries, plain and quoted scalars folded over
// lines, "|" and ">" block scalars, "#" comments and the "---" / "..." markers.
// No flow collections, anchors, aliases, tags or escape translation.
//
// Each function clears `root` and fills it; a failed parse throws a
// `Yaml::Exception` subclass and leaves `root` none. Parse errors name the input
// line, and most of them quote that line's text (see `Exception`): callers that
// read secrets log `Exception::Reason()` and `Exception::Line()` only.

// Reads the whole file (opened "rb"); an unreadable file throws
// `OperationException` "Cannot open file." before `root` is touched.
// Mind the overloads: a `const char*` (a string literal too) names a file, a
// `std::string` is the document text itself; pass a path held in a
// `std::string` as `path.c_str()`.
void Parse(Node& root, const char* filename);
void Parse(Node& root, const char* buffer, size_t size);
void Parse(Node& root, const std::string& text);
// Reads one document: a second "---" ends it and leaves the stream at that
// line, so a further call reads the next document.
void Parse(Node& root, std::iostream& stream);

}  // namespace kel::util::Yaml
