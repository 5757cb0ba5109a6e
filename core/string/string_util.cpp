/*
 * Implements the string_util free functions over std::string bytes. Classification is ASCII-only
 * through small helpers. The trims are the exception: they ask the global locale through
 * SpaceTest, but still accept only bytes below 0x80. Splits and trims work by index scans that
 * build pieces or cut the string once, and the string replace builds a new string and swaps it in.
 * The number readers wrap the standard conversions in read_number, which turns their exceptions
 * into 0, and the charset functions pass straight to Conversion.
 */
#include "core/string/string_util.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <locale>
#include <stdexcept>

#include "core/string/conversion.h"

namespace kel::util::string_util {
namespace {

inline bool is_split_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_alpha_ascii(char c) { return is_lower_ascii(c) || is_upper_ascii(c); }

// White space of the trims: what the global locale calls space, below 0x80 only.
class SpaceTest {
public:
    // m_locale is declared before m_ctype, so it is built first. Holding this copy of the global
    // locale keeps the facet that m_ctype refers to alive for the object's lifetime.
    SpaceTest() : m_locale(), m_ctype(std::use_facet<std::ctype<char>>(m_locale)) {}
    bool operator()(char c) const {
        // The byte is checked against 0x80 before the facet sees it. High bytes of multibyte text
        // are therefore never trimmed, even where the locale would class them as space.
        return static_cast<unsigned char>(c) < 0x80 && m_ctype.is(std::ctype_base::space, c);
    }

private:
    std::locale m_locale;
    const std::ctype<char>& m_ctype;
};

inline bool in_set(char c, const std::string& chars) {
    return chars.find(c) != std::string::npos;
}

template <class Pred>
bool all_of_nonempty(const std::string& text, Pred pred) {
    // An empty text fails every is_* test, so is_numeric("") is false.
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

// Runs a standard number reader; on failure returns 0 and leaves *pos alone.
template <class Fn>
auto read_number(Fn fn) noexcept -> decltype(fn()) {
    // The return type follows fn, so the 0 becomes 0L, 0.0f and so on for each reader.
    try {
        return fn();
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
}

}  // namespace

// --- splitting ---------------------------------------------------------------

std::vector<std::string> split(const std::string& text, size_t max) noexcept {
    std::vector<std::string> out;
    const size_t n = text.size();
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        // A white-space byte separates only when the next byte is not white space. So "a  b"
        // yields "a " and "b": the earlier bytes of a run stay at the end of the piece.
        if (!is_split_space(text[i]) || (i + 1 < n && is_split_space(text[i + 1]))) {
            continue;
        }
        out.emplace_back(text, start, i - start);
        start = i + 1;
        // Once max - 1 pieces exist, the whole remainder, separators included, becomes the last
        // piece. For example, max 2 on "a b c" gives "a" and "b c".
        if (out.size() >= max - 1) {
            out.emplace_back(text, start);
            return out;
        }
    }
    if (start < n) {
        out.emplace_back(text, start);
    }
    return out;
}

uint32_t split(std::vector<std::string>& out, const std::string& text, char separator,
               size_t max) noexcept {
    const size_t n = text.size();
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] != separator) {
            continue;
        }
        out.emplace_back(text, start, i - start);
        start = i + 1;
        // The limit counts everything in out, including elements the caller put there before the
        // call.
        if (out.size() >= max - 1) {
            out.emplace_back(text, start);
            return static_cast<uint32_t>(out.size());
        }
    }
    // Splitting "a,,b," at ',' gives "a", "" and "b". Empty pieces between separators are kept,
    // but the trailing separator leaves start equal to n and adds none.
    if (start < n) {
        out.emplace_back(text, start);
    }
    return static_cast<uint32_t>(out.size());
}

std::vector<std::string> split(const std::string& text, char separator, size_t max) noexcept {
    std::vector<std::string> out;
    split(out, text, separator, max);
    return out;
}

uint32_t split(std::vector<std::string>& out, const std::string& text,
               const std::string& separator, size_t max) noexcept {
    const size_t n = text.size();
    const size_t m = separator.size();
    size_t start = 0;
    size_t i = 0;
    while (i < n) {
        // A separator that no longer fits in the rest of the text cannot match, so the scan just
        // steps on.
        if (m > n - i || text.compare(i, m, separator) != 0) {
            ++i;
            continue;
        }
        out.emplace_back(text, start, i - start);
        // Scanning resumes after the whole separator, so matches never overlap: "--" on "a---b"
        // gives "a" and "-b".
        start = i + m;
        // An empty separator matches everywhere: step one byte so the scan ends.
        i = start + (m == 0 ? 1 : 0);
        if (out.size() >= max - 1) {
            out.emplace_back(text, start);
            return static_cast<uint32_t>(out.size());
        }
    }
    if (start < n) {
        out.emplace_back(text, start);
    }
    return static_cast<uint32_t>(out.size());
}

std::vector<std::string> split(const std::string& text, const std::string& separator,
                               size_t max) noexcept {
    std::vector<std::string> out;
    split(out, text, separator, max);
    return out;
}

std::vector<std::string> chunk_split(const std::string& text, size_t size) noexcept {
    std::vector<std::string> out;
    // An empty text gives no pieces rather than one empty piece.
    if (text.empty()) {
        return out;
    }
    if (size > 0) {
        out.reserve(text.size() / size + 1);
    }
    std::string piece;
    for (char c : text) {
        // A full piece is flushed only when another byte arrives, so the last piece holds the
        // remainder. For example, size 2 on "abcde" gives "ab", "cd" and "e".
        if (piece.size() == size) {
            out.push_back(std::move(piece));
            piece.clear();
        }
        piece.push_back(c);
    }
    out.push_back(std::move(piece));
    return out;
}

// --- trimming ----------------------------------------------------------------

std::string& ltrim(std::string& text) {
    const SpaceTest space;
    size_t i = 0;
    // Bytes are counted first and erased in one call, so the string shifts once however many bytes
    // are trimmed.
    while (i < text.size() && space(text[i])) {
        ++i;
    }
    text.erase(0, i);
    return text;
}

std::string& ltrim(std::string& text, const std::string& chars) {
    size_t i = 0;
    while (i < text.size() && in_set(text[i], chars)) {
        ++i;
    }
    text.erase(0, i);
    return text;
}

std::string& rtrim(std::string& text) {
    const SpaceTest space;
    size_t n = text.size();
    // Trimming from the end only shrinks the size, so no bytes move.
    while (n > 0 && space(text[n - 1])) {
        --n;
    }
    text.resize(n);
    return text;
}

std::string& rtrim(std::string& text, const std::string& chars) {
    size_t n = text.size();
    // Each byte of chars is tested on its own, not as a sequence, so rtrim("ab", "ba") empties the
    // text.
    while (n > 0 && in_set(text[n - 1], chars)) {
        --n;
    }
    text.resize(n);
    return text;
}

std::string& rtrim(std::string& text, char c) {
    size_t n = text.size();
    while (n > 0 && text[n - 1] == c) {
        --n;
    }
    text.resize(n);
    return text;
}

// Trimming the end first leaves fewer bytes for ltrim's erase to shift.
std::string& trim(std::string& text) { return ltrim(rtrim(text)); }

std::string& trim(std::string& text, const std::string& chars) {
    return ltrim(rtrim(text, chars), chars);
}

std::string trim_copy(const std::string& text) {
    std::string copy(text);
    trim(copy);
    return copy;
}

// --- replacing ---------------------------------------------------------------

std::string& replace(std::string& text, const std::string& from, const std::string& to) noexcept {
    // An empty from would match at every position without advancing, so it is refused up front.
    if (from.empty()) {
        return text;
    }
    // Returning before result is built leaves a text with no match untouched, with no new buffer
    // allocated.
    size_t pos = text.find(from);
    if (pos == std::string::npos) {
        return text;
    }
    // One pass over the original: searching it after each match is the same as
    // searching the edited text right after the inserted replacement.
    std::string result;
    result.reserve(text.size());
    size_t last = 0;
    while (pos != std::string::npos) {
        result.append(text, last, pos - last);
        result.append(to);
        // For example, from "aa" and to "b" turn "aaa" into "ba", because the search resumes after
        // the whole match.
        last = pos + from.size();
        pos = text.find(from, last);
    }
    result.append(text, last, std::string::npos);
    // The swap hands the new buffer to text in constant time, and the old content leaves with
    // result.
    text.swap(result);
    return text;
}

std::string& replace(std::string& text, char from, char to) {
    for (char& c : text) {
        if (c == from) {
            c = to;
        }
    }
    return text;
}

// With an empty from, find matches at 0 here and rfind matches at the end in replace_last, so to
// is inserted there.
bool replace_first(std::string& text, const std::string& from, const std::string& to) {
    const size_t pos = text.find(from);
    if (pos == std::string::npos) {
        return false;
    }
    text.replace(pos, from.size(), to);
    return true;
}

bool replace_last(std::string& text, const std::string& from, const std::string& to) {
    const size_t pos = text.rfind(from);
    if (pos == std::string::npos) {
        return false;
    }
    text.replace(pos, from.size(), to);
    return true;
}

// --- case --------------------------------------------------------------------

std::string& tolower(std::string& text) {
    for (char& c : text) {
        if (is_upper_ascii(c)) {
            // Only A-Z are shifted. Every other byte, including the bytes of multibyte text, stays
            // as it is.
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string& toupper(std::string& text) {
    for (char& c : text) {
        if (is_lower_ascii(c)) {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string& swapcase(std::string& text) {
    for (char& c : text) {
        if (is_lower_ascii(c)) {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (is_upper_ascii(c)) {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// --- searching and tests -----------------------------------------------------

bool contains(const std::string& text, char c) { return text.find(c) != std::string::npos; }

bool contains(const std::string& text, const char* s) {
    return text.find(s) != std::string::npos;
}

bool contains(const std::string& text, const std::string& s) {
    return text.find(s) != std::string::npos;
}

size_t count(const std::string& text, const std::string& sub) {
    size_t n = 0;
    // Each search restarts one byte after the last match, so matches overlap: "aa" occurs twice in
    // "aaa".
    for (size_t pos = text.find(sub); pos != std::string::npos; pos = text.find(sub, pos + 1)) {
        ++n;
    }
    return n;
}

size_t count_all(const std::string& text, const std::string& sub) {
    if (sub.empty()) {
        return 0;
    }
    size_t n = 0;
    // Here the search skips the whole match, so "aaa" holds "aa" once. An empty sub would never
    // advance, hence the early 0.
    for (size_t pos = text.find(sub); pos != std::string::npos;
         pos = text.find(sub, pos + sub.size())) {
        ++n;
    }
    return n;
}

bool start_with(const std::string& text, const std::string& prefix) noexcept {
    // An empty prefix matches any text.
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool end_with(const std::string& text, const std::string& suffix) noexcept {
    // The size test keeps text.size() - suffix.size() from wrapping below zero.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_alnum(const std::string& text) {
    return all_of_nonempty(text, [](char c) { return is_digit(c) || is_alpha_ascii(c); });
}

bool is_alpha(const std::string& text) { return all_of_nonempty(text, is_alpha_ascii); }
bool is_numeric(const std::string& text) { return all_of_nonempty(text, is_digit); }
bool is_lower(const std::string& text) { return all_of_nonempty(text, is_lower_ascii); }
bool is_upper(const std::string& text) { return all_of_nonempty(text, is_upper_ascii); }

bool compare_no_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Bytes go through unsigned char because ::tolower is defined only for values an unsigned
        // char can hold, and EOF.
        if (::tolower(static_cast<unsigned char>(a[i])) !=
            ::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_equal(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

bool is_equal(const std::string& a, const std::string& b) {
    // strcasecmp stops at the first NUL, so the size check catches strings whose lengths differ.
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool is_equal(const char* a, const std::string& b) { return ::strcasecmp(a, b.c_str()) == 0; }
bool is_equal(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

bool is_equal(const char* a, const char* b, int n) {
    // At most n bytes are compared, and the comparison also stops at a NUL in either string. So an
    // n longer than both texts acts as a full compare.
    return ::strncasecmp(a, b, static_cast<size_t>(n)) == 0;
}

bool is_equal(const std::string& a, const std::string& b, int n) {
    return ::strncasecmp(a.c_str(), b.c_str(), static_cast<size_t>(n)) == 0;
}

bool is_equal(const char* a, const std::string& b, int n) {
    return ::strncasecmp(a, b.c_str(), static_cast<size_t>(n)) == 0;
}

bool is_equal(const std::string& a, const char* b, int n) {
    return ::strncasecmp(a.c_str(), b, static_cast<size_t>(n)) == 0;
}

// --- other -------------------------------------------------------------------

int64_t integer(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    // A sign counts only at the first byte, and the digits stop at the first non-digit. So "-12x"
    // gives -12 and "x1" gives 0.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    uint64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    // Negation is done on the unsigned value, so its wrap is defined. "-5" becomes 2^64 - 5, which
    // the cast to int64_t reads as -5 on two's-complement targets.
    return static_cast<int64_t>(negative ? 0 - value : value);
}

std::string operator*(const std::string& text, size_t n) noexcept {
    std::string out;
    // Room for all n copies is reserved up front so the appends do not reallocate. An n of 0 gives
    // an empty string.
    out.reserve(text.size() * n);
    for (size_t i = 0; i < n; ++i) {
        out.append(text);
    }
    return out;
}

std::string& del_num(std::string& text) noexcept {
    // A write index w trails the read position, so kept bytes move down in place: "a1b22c" becomes
    // "abc".
    size_t w = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            text[w++] = c;
        }
    }
    text.resize(w);
    return text;
}

std::string random_string(size_t length, const std::string& alphabet) noexcept {
    std::string out;
    if (length == 0 || alphabet.empty()) {
        return out;
    }
    // rand() % size gives an index from 0 to size - 1. The alphabet length has to fit in int for
    // this cast.
    const int size = static_cast<int>(alphabet.size());
    out.resize(length);
    for (size_t i = 0; i < length; ++i) {
        out[i] = alphabet[static_cast<size_t>(std::rand() % size)];
    }
    return out;
}

std::string encode(const std::string& text) noexcept {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Every byte outside the unreserved set, high bytes included, becomes three characters; a
        // space becomes "%20".
        if (is_digit(c) || is_alpha_ascii(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            const unsigned char b = static_cast<unsigned char>(c);
            out.push_back('%');
            // The high four bits pick the first hex digit and the low four bits pick the second.
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0f]);
        }
    }
    return out;
}

std::string decode(const std::string& text) noexcept {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < n) {
            const char hex[3] = {text[i + 1], text[i + 2], '\0'};
            out.push_back(static_cast<char>(std::strtol(hex, nullptr, 16) & 0xff));
            // This skips the two hex bytes just read, and the loop's own increment then moves past
            // them.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// --- number readers ----------------------------------------------------------

int stoi(const std::string& text, size_t* pos, int base) noexcept {
    // The lambda captures by reference, so std::stoi fills pos itself when the read succeeds.
    return read_number([&] { return std::stoi(text, pos, base); });
}
long stol(const std::string& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stol(text, pos, base); });
}
long long stoll(const std::string& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stoll(text, pos, base); });
}
unsigned long stoul(const std::string& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stoul(text, pos, base); });
}
unsigned long long stoull(const std::string& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stoull(text, pos, base); });
}
float stof(const std::string& text, size_t* pos) noexcept {
    return read_number([&] { return std::stof(text, pos); });
}
double stod(const std::string& text, size_t* pos) noexcept {
    return read_number([&] { return std::stod(text, pos); });
}
// The wide forms go through the same wrapper, using the std::wstring overloads of the standard
// readers.
int stoi(const std::wstring& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stoi(text, pos, base); });
}
long stol(const std::wstring& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stol(text, pos, base); });
}
long long stoll(const std::wstring& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stoll(text, pos, base); });
}
unsigned long stoul(const std::wstring& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stoul(text, pos, base); });
}
unsigned long long stoull(const std::wstring& text, size_t* pos, int base) noexcept {
    return read_number([&] { return std::stoull(text, pos, base); });
}
float stof(const std::wstring& text, size_t* pos) noexcept {
    return read_number([&] { return std::stof(text, pos); });
}
double stod(const std::wstring& text, size_t* pos) noexcept {
    return read_number([&] { return std::stod(text, pos); });
}

// --- character sets ----------------------------------------------------------

std::string to_utf8(const std::wstring& text) { return Conversion::to_utf8(text); }
std::wstring from_utf8(const std::string& text) { return Conversion::from_utf8(text); }
std::string gbk_to_utf8(const std::string& text) { return Conversion::gbk_to_utf8(text); }
std::string utf8_to_gbk(const std::string& text) { return Conversion::utf8_to_gbk(text); }

}  // namespace kel::util::string_util
