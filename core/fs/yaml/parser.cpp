/*
 * Turns YAML text into a `Node` tree in three stages run by `ParseImp::Parse`. `ReadLines` strips
 * comments and indentation into owned `ReaderLine`s, handles document markers and rejects
 * disallowed characters. `PostProcessLines` gives each line a sequence, map or scalar type and
 * moves values written on an entry's line onto a line of their own. `ParseRoot` then walks the
 * list recursively, building entries and joining scalar lines by their offsets. Errors are thrown
 * as `ParsingException` or `InternalException` with the line number, the root is cleared on
 * failure, and the `Parse` overloads feed files, buffers and strings to this parser through a
 * string stream.
 */
#include "core/fs/yaml/parser.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>

#include "core/fs/yaml/exception.h"
#include "core/fs/yaml/parse_imp.h"

namespace kel::util::Yaml {

namespace {

// Block scalar header bits, as produced by `is_block_scalar`.
constexpr uint8_t kLiteral = ReaderLine::FlagMask[0];
constexpr uint8_t kFolded = ReaderLine::FlagMask[1];
constexpr uint8_t kKeepNewline = ReaderLine::FlagMask[2];

// "message Line n column c"
std::string column_message(const std::string& message, size_t line, size_t column) {
    return message + " Line " + std::to_string(line) + " column " + std::to_string(column);
}

// "message Line n: text"
std::string line_message(const std::string& message, size_t line, const std::string& text) {
    return message + " Line " + std::to_string(line) + ": " + text;
}

[[noreturn]] void throw_parsing(const char* message, const ReaderLine& line) {
    // Passes the full text, the bare reason and the line number.
    throw ParsingException(line_message(message, line.No, line.Data), message, line.No);
}

[[noreturn]] void throw_internal(const char* message, const ReaderLine& line) {
    throw InternalException(line_message(message, line.No, line.Data), message, line.No);
}

// Position of `token` outside double-quoted ranges, or npos. A double quote at
// position 0 or not preceded by a backslash opens a range and the next such
// quote closes it; single quotes form no ranges. `count` receives the number of
// ranges that start before the returned position.
size_t find_not_cited(const std::string& text, char token, size_t& count) {
    count = 0;
    size_t token_pos = text.find(token);
    if (token_pos == std::string::npos) {
        return std::string::npos;
    }

    auto next_quote = [&text](size_t from) {
        for (size_t p = text.find('"', from); p != std::string::npos; p = text.find('"', p + 1)) {
            if (p == 0 || text[p - 1] != '\\') {
                return p;
            }
        }
        return std::string::npos;
    };

    // Walks the quoted ranges left to right. For `"a:b": c` and ':' the ':' at 2 lies in the range
    // 0..4, so count becomes 1 and the search moves on to the ':' at 5, which is returned.
    size_t search = 0;
    while (true) {
        const size_t open = next_quote(search);
        if (open == std::string::npos) {
            break;
        }
        const size_t close = next_quote(open + 1);
        // An opening quote with no closing one forms no range, so a token after it is returned as
        // found.
        if (close == std::string::npos) {
            break;
        }
        if (token_pos < open) {
            break;  // the token lies before this range: found
        }
        ++count;
        // A token before the close of this range is inside it; the next occurrence after the close
        // is tried against the following ranges.
        if (token_pos <= close) {
            token_pos = text.find(token, close + 1);
            if (token_pos == std::string::npos) {
                return std::string::npos;
            }
        }
        search = close + 1;
    }
    return token_pos;
}

void rtrim_blanks(std::string& text) {
    // A text of only blanks is erased completely.
    const size_t end = text.find_last_not_of(" \t");
    text.erase(end == std::string::npos ? 0 : end + 1);
}

// True for a "|" or ">" block scalar header; `flags` gets its block flags.
bool is_block_scalar(const std::string& text, size_t line, uint8_t& flags) {
    flags = 0;
    if (text.empty() || (text[0] != '|' && text[0] != '>')) {
        return false;
    }
    const uint8_t kind = text[0] == '|' ? kLiteral : kFolded;
    // A bare `|` or `>` keeps the final line feed. A header followed by a blank or `-`, such as
    // `|-`, does not. Any other second character, such as `|+`, is an error.
    if (text.size() == 1) {
        flags = kind | kKeepNewline;
    } else if (text[1] == ' ' || text[1] == '\t' || text[1] == '-') {
        flags = kind;
    } else {
        throw ParsingException(line_message(error_message::kInvalidBlockScalar, line, text),
                               error_message::kInvalidBlockScalar, line);
    }
    return true;
}

// The quoting rules of a plain or quoted scalar value.
bool valid_quotes(const std::string& value) {
    // Empty text passes.
    if (value.empty()) {
        return true;
    }
    const char first = value[0];
    const char quote = (first == '"' || first == '\'') ? first : '\0';
    // A lone quote character is unclosed.
    if (quote && value.size() == 1) {
        return false;
    }
    // Two matching quotes are the empty quoted text.
    if (quote && value.size() == 2 && value[1] == quote) {
        return true;
    }
    // A plain value may hold a quote of either kind only right after a backslash. A quoted value
    // scans from index 2 and ignores the other quote kind and escaped quotes. Its first unescaped
    // matching quote must be the last character, and reaching the end without one fails.
    for (size_t i = quote ? 2 : 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '"' && c != '\'') {
            continue;
        }
        const bool escaped = value[i - 1] == '\\';
        if (!quote) {
            if (!escaped) {
                return false;
            }
            continue;
        }
        if (c != quote || escaped) {
            continue;
        }
        return i == value.size() - 1;  // the closing quote ends the value
    }
    return !quote;
}

}  // namespace

// ---- Stage 1: reading lines ---------------------------------------------------

void ParseImp::ReadLines(std::iostream& stream) {
    std::string line;
    size_t line_no = 0;
    bool started = false;

    while (stream.good()) {
        // Start of this line, so a second `---` can be pushed back for a further `Parse` of the
        // same stream.
        const std::streampos position = stream.tellg();
        if (!std::getline(stream, line)) {
            break;
        }
        ++line_no;

        size_t count = 0;
        // Comments are cut before the marker checks; a `#` outside double quotes ends the line's
        // text.
        const size_t comment = find_not_cited(line, '#', count);
        if (comment != std::string::npos) {
            line.resize(comment);
        }

        // The first `---` discards whatever was read before it and starts the document; `...` ends
        // it.
        if (!started && line == "---") {
            ClearLines();
            started = true;
            continue;
        }
        if (line == "...") {
            break;
        }
        if (started && line == "---") {
            stream.seekg(position);
            break;
        }

        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }

        for (size_t i = 0; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            // Only tab and bytes 0x20 to 0x7D are accepted; the reported column is 1-based.
            if (c != '\t' && (c < 0x20 || c > 0x7D)) {
                throw ParsingException(
                    column_message(error_message::kInvalidCharacter, line_no, i + 1),
                    error_message::kInvalidCharacter, line_no);
            }
        }

        const size_t text_start = line.find_first_not_of(" \t");
        // Blank lines before the first text are dropped; later ones are kept as empty lines at
        // offset 0 for the later stages.
        if (text_start == std::string::npos) {
            if (!m_lines.empty()) {
                m_lines.push_back(new ReaderLine(std::string(), line_no, 0));
            }
            continue;
        }
        const size_t tab = line.find('\t');
        // Indentation must be spaces only; a tab after the text starts is allowed. With no tab
        // `find` gives npos, which is never below `text_start`.
        if (tab < text_start) {
            throw ParsingException(column_message(error_message::kTabInOffset, line_no, tab),
                                   error_message::kTabInOffset, line_no);
        }
        // `Offset` is the indentation width, the column every nesting decision compares.
        m_lines.push_back(new ReaderLine(line.substr(text_start), line_no, text_start));
    }
}

// ---- Stage 2: classifying and splitting ---------------------------------------

void ParseImp::PostProcessLines() {
    Cursor it = m_lines.begin();
    // Each handler either finishes its line and moves `it` on, or leaves `it` on a line for the
    // next handler. A sequence line with a value is split, and the value line then goes through
    // the map and scalar handlers, so `- key: v` becomes a sequence entry holding a map.
    while (it != m_lines.end()) {
        if (PostProcessSequenceLine(it)) {
            continue;
        }
        if (PostProcessMappingLine(it)) {
            continue;
        }
        PostProcessScalarLine(it);
    }

    if (m_lines.empty()) {
        return;
    }
    // Every entry needs a following value line, so a list ending in an entry line, such as a final
    // bare `-`, is an unexpected end.
    if (m_lines.back()->Type != ReaderLine::ScalarType) {
        throw_parsing(error_message::kUnexpectedDocumentEnd, *m_lines.back());
    }
    // Links each line to its successor, the last one to null.
    for (auto line = m_lines.begin(); line != m_lines.end(); ++line) {
        auto next = std::next(line);
        (*line)->NextLine = next == m_lines.end() ? nullptr : *next;
    }
}

void ParseImp::EraseEmptyLinesBelow(Cursor it) {
    ++it;
    while (it != m_lines.end() && (*it)->Data.empty()) {
        delete *it;
        it = m_lines.erase(it);
    }
}

bool ParseImp::PostProcessSequenceLine(Cursor& it) {
    ReaderLine* line = *it;
    const std::string& text = line->Data;
    // Only `-` alone or `-` followed by a space starts an entry; `-1` or `--` are left to the
    // other handlers.
    if (text.empty() || text[0] != '-' || (text.size() > 1 && text[1] != ' ')) {
        return false;
    }
    line->Type = ReaderLine::SequenceType;
    // Blank lines right after the entry are dropped so they do not count as content of the value.
    EraseEmptyLinesBelow(it);

    const size_t value_start = text.find_first_not_of(" \t", 1);
    // A bare `-`: the value is on the following deeper lines.
    if (value_start == std::string::npos) {
        ++it;
        return true;
    }
    // The value moves to its own line at its real column, the entry offset plus the position after
    // the dash and blanks: `  - a` gives offset 2 + 2 = 4, deeper than the dash. Returning false
    // with `it` on that line lets the caller classify it.
    auto* value = new ReaderLine(text.substr(value_start), line->No, line->Offset + value_start);
    line->Data.clear();
    it = m_lines.insert(std::next(it), value);
    return false;
}

bool ParseImp::PostProcessMappingLine(Cursor& it) {
    ReaderLine* line = *it;
    size_t quoted = 0;
    const size_t colon = find_not_cited(line->Data, ':', quoted);
    if (colon == std::string::npos) {
        return false;
    }
    // More than one quoted range before the colon cannot be one key.
    if (quoted > 1) {
        throw_parsing(error_message::kIncorrectKey, *line);
    }
    line->Type = ReaderLine::MapType;

    std::string key = line->Data.substr(0, colon);
    rtrim_blanks(key);
    if (key.empty()) {
        throw_parsing(error_message::kMissingKey, *line);
    }
    // With one quoted range the key must be exactly that range; the quotes are removed.
    if (quoted == 1) {
        if (key.size() < 2 || key.front() != '"' || key.back() != '"') {
            throw_parsing(error_message::kIncorrectKey, *line);
        }
        key = key.substr(1, key.size() - 2);
    }
    std::string unescaped;
    unescaped.reserve(key.size());
    // A backslash is dropped and the character after it kept; a trailing backslash stays.
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '\\' && i + 1 < key.size()) {
            ++i;
        }
        unescaped += key[i];
    }

    std::string value;
    const size_t value_start = line->Data.find_first_not_of(" \t", colon + 1);
    if (value_start != std::string::npos) {
        value = line->Data.substr(value_start);
        // A block sequence may not start on a key's line, as in `key: - a`.
        if (value == "-" || value.compare(0, 2, "- ") == 0) {
            const std::string reason = error_message::kBlockSequenceNotAllowed;
            throw ParsingException(
                column_message(reason, line->No, value_start + 1) + ": " + line->Data, reason,
                line->No);
        }
    }

    // The line keeps only the key, which `ParseEntries` uses as the map key.
    line->Data = unescaped;
    EraseEmptyLinesBelow(it);

    size_t value_offset = 0;
    if (value.empty()) {
        auto next = std::next(it);
        // With no inline value and a deeper next line, the value is that nested content, so
        // processing continues there.
        if (next != m_lines.end() && (*next)->Offset > line->Offset) {
            it = next;
            return true;
        }
        // Otherwise the key has the empty value, placed two columns past the colon.
        value_offset = line->Offset + colon + 2;
    } else {
        uint8_t flags = 0;
        // A block scalar header stays at the key's offset, since only its content lines must be
        // deeper; an inline value keeps its column.
        value_offset = is_block_scalar(value, line->No, flags) ? line->Offset
                                                              : line->Offset + value_start;
    }

    auto* value_line = new ReaderLine(value, line->No, value_offset);
    value_line->Type = ReaderLine::ScalarType;
    // The value line is already typed as scalar; returning false sends it to
    // `PostProcessScalarLine`, which gathers its continuation lines.
    it = m_lines.insert(std::next(it), value_line);
    return false;
}

void ParseImp::PostProcessScalarLine(Cursor& it) {
    ReaderLine* line = *it;
    line->Type = ReaderLine::ScalarType;
    // Continuation lines must be deeper than the line above this scalar, its key or entry line, or
    // than the scalar itself when it opens the document.
    const size_t reference =
        it == m_lines.begin() ? line->Offset : (*std::prev(it))->Offset;

    Cursor last_text = it;
    ++it;
    // Blank lines are absorbed as scalar lines; the first non-blank line not deeper than the
    // reference ends the scalar and is left for the loop in `PostProcessLines`.
    while (it != m_lines.end()) {
        ReaderLine* next = *it;
        if (next->Data.empty()) {
            next->Type = ReaderLine::ScalarType;
        } else if (next->Offset > reference) {
            next->Type = ReaderLine::ScalarType;
            last_text = it;
        } else {
            break;
        }
        ++it;
    }
    // Blank lines after the last text line are deleted only when a following line ended the
    // scalar; when the input ends first, they stay.
    if (it != m_lines.end()) {
        // Empty lines between the scalar's text and the line that ended it.
        for (Cursor gap = std::next(last_text); gap != it;) {
            delete *gap;
            gap = m_lines.erase(gap);
        }
    }
}

// ---- Stage 3: building --------------------------------------------------------

void ParseImp::ParseRoot(Node& root) {
    if (m_lines.empty()) {
        return;
    }
    Cursor it = m_lines.begin();
    // Lines left after the root value are reported as an internal error at the first line.
    ParseChild(root, it);
    if (it != m_lines.end()) {
        throw_internal(error_message::kUnexpectedDocumentEnd, *m_lines.front());
    }
}

void ParseImp::ParseChild(Node& node, Cursor& it) {
    // Sequence and map lines start a collection; every other line is a scalar.
    switch ((*it)->Type) {
    case ReaderLine::SequenceType:
    case ReaderLine::MapType:
        ParseEntries(node, it);
        break;
    default:
        ParseScalar(node, it);
        break;
    }
}

// Builds the entries of one sequence or map: every line at the first entry's
// offset must be of the same kind.
void ParseImp::ParseEntries(Node& node, Cursor& it) {
    const int type = (*it)->Type;
    while (it != m_lines.end()) {
        ReaderLine* entry = *it;
        // A repeated key returns the existing entry: a scalar then replaces its text, and nested
        // sequence or map content is added to what is there.
        Node& child = type == ReaderLine::SequenceType ? node.PushBack() : node[entry->Data];

        ++it;
        // Stage 2 made the last line a scalar, so an entry line with nothing after it is an
        // internal error.
        if (it == m_lines.end()) {
            throw_internal(error_message::kUnexpectedDocumentEnd, *entry);
        }
        ParseChild(child, it);

        // A shallower line ends this collection and returns to the parent. A deeper one cannot
        // follow a finished value. At the same offset the line must be another entry of the same
        // kind.
        if (it == m_lines.end() || (*it)->Offset < entry->Offset) {
            return;
        }
        if ((*it)->Offset > entry->Offset) {
            throw_parsing(error_message::kIncorrectOffset, **it);
        }
        if ((*it)->Type != type) {
            throw_internal(error_message::kDiffEntryNotAllowed, **it);
        }
    }
}

bool ParseImp::NextIsScalar(Cursor it) const {
    // Looks one line ahead without moving the caller's cursor.
    ++it;
    return it != m_lines.end() && (*it)->Type == ReaderLine::ScalarType;
}

void ParseImp::ParseScalar(Node& node, Cursor& it) {
    ReaderLine* first = *it;
    // Offset of the key or entry line holding this scalar; 0 at the document start.
    const size_t parent_offset = it == m_lines.begin() ? 0 : (*std::prev(it))->Offset;
    std::string value;

    uint8_t flags = 0;
    if (!is_block_scalar(first->Data, first->No, flags)) {
        // Lines are joined with single spaces and a blank line adds a line feed: `a`, blank, `b`
        // gives `a \n b`.
        while (true) {
            ReaderLine* line = *it;
            // Every line must be deeper than its parent; the check is skipped when the parent sits
            // at column 0.
            if (parent_offset != 0 && line->Offset <= parent_offset) {
                throw_parsing(error_message::kIncorrectOffset, *line);
            }
            std::string text = line->Data;
            rtrim_blanks(text);
            if (text.empty()) {
                // A blank line inside a scalar is a line break; a key with
                // nothing after it has the empty text.
                if (line != first || NextIsScalar(it)) {
                    value += '\n';
                }
            } else {
                value += text;
            }
            ++it;
            if (it == m_lines.end() || (*it)->Type != ReaderLine::ScalarType) {
                break;
            }
            value += ' ';
        }
        // Checked on the joined text, so a quote may open on one line and close on another.
        if (!valid_quotes(value)) {
            throw_parsing(error_message::kInvalidQuote, *first);
        }
    } else {
        ++it;
        if (it == m_lines.end() || (*it)->Type != ReaderLine::ScalarType) {
            return;  // a header without content gives no value
        }
        // The first content line fixes the block's indentation; deeper lines keep the extra
        // columns as leading spaces.
        const size_t block_offset = (*it)->Offset;
        if (block_offset <= parent_offset) {
            throw_parsing(error_message::kIncorrectOffset, **it);
        }
        // Literal blocks join lines with line feeds, folded blocks with a space that a following
        // blank line turns into a line feed.
        const bool folded = (flags & kFolded) != 0;
        bool folding_space = false;
        // A line break, or one in place of the space that folded the last line.
        auto line_feed = [&value, &folding_space]() {
            if (folding_space) {
                value.back() = '\n';
                folding_space = false;
            } else {
                value += '\n';
            }
        };

        while (true) {
            ReaderLine* line = *it;
            const bool blank = line->Data.find_first_not_of(" \t") == std::string::npos;
            if (blank) {
                line_feed();
            } else {
                if (line->Offset < block_offset) {
                    throw_parsing(error_message::kIncorrectOffset, *line);
                }
                // In a folded block a more-indented line starts on a line of its own.
                if (folded && line->Offset != block_offset) {
                    line_feed();
                }
                value.append(line->Offset - block_offset, ' ');
                value += line->Data;
                folding_space = false;
            }
            ++it;
            const bool more = it != m_lines.end() && (*it)->Type == ReaderLine::ScalarType;
            if (!more) {
                // The final line feed is added only for a bare header and only when the last line
                // has text. Literal `|` with `a`, `b` gives `a\nb\n`; folded `>` with `a`, blank,
                // `b` also gives `a\nb\n`, the blank having turned the folding space into a line
                // feed.
                if (!blank && (flags & kKeepNewline)) {
                    value += '\n';
                }
                break;
            }
            // After a blank line no separator is added, since the blank's line feed already stands
            // between the lines.
            if (blank) {
                continue;
            }
            if (folded) {
                value += ' ';
                folding_space = true;
            } else {
                value += '\n';
            }
        }
    }

    // Quotes are removed by dropping the first and last characters, for block content as well; a
    // lone quote becomes empty.
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
    }
    node = value;
}

// ---- ParseImp -----------------------------------------------------------------

ParseImp::~ParseImp() { ClearLines(); }

void ParseImp::ClearLines() {
    // Lines are held as raw pointers, so each is deleted before the list is emptied; `ReadLines`
    // also calls this when `---` restarts the document.
    for (ReaderLine* line : m_lines) {
        delete line;
    }
    m_lines.clear();
}

void ParseImp::Parse(Node& root, std::iostream& stream) {
    // The root is cleared first so it never mixes old content with the document.
    root.Clear();
    try {
        ReadLines(stream);
        PostProcessLines();
        ParseRoot(root);
    } catch (const Exception&) {
        // A failed parse leaves the root none rather than half built.
        root.Clear();
        throw;
    }
}

// ---- Parse --------------------------------------------------------------------

void Parse(Node& root, const char* filename) {
    // A null file name is treated like a file that cannot be opened; `fclose` runs when the
    // pointer is reset or goes out of scope.
    std::unique_ptr<FILE, int (*)(FILE*)> file(filename ? std::fopen(filename, "rb") : nullptr,
                                              &std::fclose);
    if (!file) {
        throw OperationException(error_message::kCannotOpenFile);
    }
    std::string data;
    char chunk[8192];
    size_t got = 0;
    // The whole file is read in 8192-byte chunks until `fread` returns 0.
    while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) {
        data.append(chunk, got);
    }
    // The file is closed before parsing starts.
    file.reset();
    Parse(root, data.data(), data.size());
}

void Parse(Node& root, const char* buffer, size_t size) {
    // A string stream supplies the seekable `iostream` that `ReadLines` needs for `tellg` and
    // `seekg`.
    std::stringstream stream(std::string(buffer, size));
    Parse(root, stream);
}

void Parse(Node& root, const std::string& text) {
    std::stringstream stream(text);
    Parse(root, stream);
}

void Parse(Node& root, std::iostream& stream) {
    // A fresh `ParseImp` per call, whose lines are freed when it goes out of scope, also when an
    // exception leaves.
    ParseImp imp;
    imp.Parse(root, stream);
}

}  // namespace kel::util::Yaml
