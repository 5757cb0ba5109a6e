#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kel::util::Yaml {

// Base of every error of the YAML reader and writer. `what()` (and `Message()`)
// is the full text: for parse errors it names the line and the column, and the
// "line" forms quote the whole text of the failing line.
//
// A document that holds secrets (the authentication password file) must not be
// logged through `what()`: the quoted line may be the secret itself. Such
// callers log `Reason()` and `Line()` only.
class Exception : public std::runtime_error {
public:
    enum eType {
        Internal = 0,   // the builder met a state it does not accept
        Parsing = 1,    // the text is not a document this reader accepts
        Operation = 2   // a file could not be opened, a bad serializer setting
    };

    Exception(const std::string& message, eType type);
    // `reason` is the bare message (e.g. "Invalid quote."), `line` the 1-based
    // input line it refers to (0 when the error has no line).
    Exception(const std::string& message, eType type, const std::string& reason, size_t line);
    ~Exception() override;

    eType Type() const { return m_type; }
    const char* Message() const { return what(); }

    // The message without line number, column or quoted text.
    const std::string& Reason() const { return m_reason; }
    // 1-based input line of a parse error; 0 when the error has none.
    size_t Line() const { return m_line; }

private:
    eType m_type;
    std::string m_reason;
    size_t m_line = 0;
};

class InternalException : public Exception {
public:
    explicit InternalException(const std::string& message) : Exception(message, Internal) {}
    InternalException(const std::string& message, const std::string& reason, size_t line)
        : Exception(message, Internal, reason, line) {}
};

class ParsingException : public Exception {
public:
    explicit ParsingException(const std::string& message) : Exception(message, Parsing) {}
    ParsingException(const std::string& message, const std::string& reason, size_t line)
        : Exception(message, Parsing, reason, line) {}
};

class OperationException : public Exception {
public:
    explicit OperationException(const std::string& message) : Exception(message, Operation) {}
};

// Error messages of the reader and writer.
namespace error_message {
extern const char* const kInvalidCharacter;    // "Invalid character found."
extern const char* const kMissingKey;          // "Missing key."
extern const char* const kIncorrectKey;        // "Incorrect key."
extern const char* const kIncorrectValue;      // "Incorrect value."
extern const char* const kTabInOffset;         // "Tab found in offset."
extern const char* const kBlockSequenceNotAllowed;
extern const char* const kUnexpectedDocumentEnd;
extern const char* const kDiffEntryNotAllowed;
extern const char* const kIncorrectOffset;     // "Incorrect offset."
extern const char* const kSequenceError;       // "Error in sequence node."
extern const char* const kCannotOpenFile;      // "Cannot open file."
extern const char* const kIndentation;         // "Space indentation is less than 2."
extern const char* const kInvalidBlockScalar;  // "Invalid block scalar."
extern const char* const kInvalidQuote;        // "Invalid quote."
}  // namespace error_message

}  // namespace kel::util::Yaml
