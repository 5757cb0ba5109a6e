#include "core/fs/yaml/exception.h"

namespace kel::util::Yaml {

// Here the reason equals the full message and m_line keeps its default of 0.
Exception::Exception(const std::string& message, eType type)
    : std::runtime_error(message), m_type(type), m_reason(message) {}

Exception::Exception(const std::string& message, eType type, const std::string& reason,
                     size_t line)
    : std::runtime_error(message), m_type(type), m_reason(reason), m_line(line) {}

Exception::~Exception() = default;

namespace error_message {
// Each text is defined once here and declared extern in the header, so every user refers to the
// same string.
const char* const kInvalidCharacter = "Invalid character found.";
const char* const kMissingKey = "Missing key.";
const char* const kIncorrectKey = "Incorrect key.";
const char* const kIncorrectValue = "Incorrect value.";
const char* const kTabInOffset = "Tab found in offset.";
const char* const kBlockSequenceNotAllowed = "Sequence entries are not allowed in this context.";
const char* const kUnexpectedDocumentEnd = "Unexpected document end.";
const char* const kDiffEntryNotAllowed = "Different entry is not allowed in this context.";
const char* const kIncorrectOffset = "Incorrect offset.";
const char* const kSequenceError = "Error in sequence node.";
const char* const kCannotOpenFile = "Cannot open file.";
const char* const kIndentation = "Space indentation is less than 2.";
const char* const kInvalidBlockScalar = "Invalid block scalar.";
const char* const kInvalidQuote = "Invalid quote.";
}  // namespace error_message

}  // namespace kel::util::Yaml
