/*
 * Encodes Redis commands as RESP arrays of bulk strings. The two text encoders run split_command,
 * which gathers arguments in a CommandBuilder and hands every '%' to a callback: a Converter that
 * reads the caller's va_list in the printf-style form, or a lambda that keeps the '%' in the
 * no-format form. The '*' count header and the collected arguments are written to the output only
 * after the whole text has been accepted, so a rejected text leaves the output untouched.
 * redis_command_by_components skips splitting and writes headers and bytes straight into space
 * reserved in the buffer.
 */
#include "rpc/codec/redis/redis_command.h"

#include <cstdio>
#include <cstring>

#include "core/log/log.h"

namespace kel {
namespace rpc {
namespace redis {

namespace {

// Writes n in decimal ending just before `end`; returns where it starts.
char* decimal_before(char* end, size_t n) {
    // A do-while writes one digit even for n = 0. For n = 305 it writes '5', '0', '3' backwards
    // and returns a pointer to "305".
    do {
        *--end = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return end;
}

void append_decimal(std::string& out, size_t n) {
    // 24 bytes hold every 64-bit size_t, which has at most 20 decimal digits.
    char digits[24];
    char* end = digits + sizeof(digits);
    char* begin = decimal_before(end, n);
    out.append(begin, static_cast<size_t>(end - begin));
}

// "<marker><n>\r\n" at `p`; returns the position after it.
char* put_header(char* p, char marker, size_t n) {
    char digits[24];
    char* end = digits + sizeof(digits);
    char* begin = decimal_before(end, n);
    *p++ = marker;
    std::memcpy(p, begin, static_cast<size_t>(end - begin));
    p += end - begin;
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

// The arguments of one command as they are collected: the finished ones
// already in their "$" form, and the one in progress.
class CommandBuilder {
public:
    explicit CommandBuilder(size_t text_length) {
        // These reservations are only hints: each argument adds a '$', its length and two CR LF
        // pairs, so m_args ends up longer than the text.
        m_args.reserve(text_length + text_length / 2 + 16);
        m_current.reserve(text_length + 16);
    }

    std::string& current() { return m_current; }

    // For m_current "GET" this appends "$3\r\nGET\r\n" and counts one more argument. An empty
    // m_current still becomes "$0\r\n\r\n".
    void emit() {
        m_args.push_back('$');
        append_decimal(m_args, m_current.size());
        m_args.append("\r\n", 2);
        m_args.append(m_current);
        m_args.append("\r\n", 2);
        m_current.clear();
        ++m_count;
    }
    void emit_if_not_empty() {
        // Skipping empty arguments keeps runs of spaces from producing empty arguments.
        if (!m_current.empty()) {
            emit();
        }
    }

    void write_to(kel::util::Buffer* out) const {
        // The count is known only once every argument has been emitted, so the header is built
        // separately and written ahead of the arguments.
        std::string header;
        header.push_back('*');
        append_decimal(header, m_count);
        header.append("\r\n", 2);
        out->append(header);
        out->append(m_args);
    }

private:
    std::string m_args;
    std::string m_current;
    size_t m_count = 0;
};

// Splitting and quoting over `text`; `convert` handles a '%' at position i
// and returns the position after what it consumed, or npos on failure.
template <typename Convert>
bool split_command(kel::util::Buffer* out, const char* text, size_t length, Convert&& convert) {
    CommandBuilder builder(length);
    char quote = 0;
    size_t i = 0;
    while (i < length) {
        const char c = text[i];
        // '%' is checked before any quote handling, so conversions work inside and outside quotes.
        // Their output is appended to the current argument, so a space inside a %s value never
        // splits it.
        if (c == '%') {
            const size_t next = convert(builder.current(), i);
            // Returning before write_to leaves out unchanged.
            if (next == std::string::npos) {
                return false;
            }
            i = next;
            continue;
        }
        if (quote == 0) {
            if (c == ' ') {
                builder.emit_if_not_empty();
            } else if (c == '\'' || c == '"') {
                // An opening quote also ends the argument before it, so a"b c" gives the two
                // arguments a and b c.
                builder.emit_if_not_empty();
                quote = c;
            } else {
                builder.current().push_back(c);
            }
        } else if (c == quote) {
            std::string& current = builder.current();
            // A backslash just before the active quote character is replaced by that character, so
            // 'it\'s' gives it's. Other backslashes stay as they are.
            if (!current.empty() && current.back() == '\\') {
                current.back() = c;
            } else {
                // A closing quote emits even an empty argument, so '' gives one empty argument.
                builder.emit();
                quote = 0;
            }
        } else {
            builder.current().push_back(c);
        }
        ++i;
    }
    // An unclosed quote rejects the whole command.
    if (quote != 0) {
        return false;
    }
    // The last argument has no space after it, so it is emitted here. A text of only spaces still
    // writes "*0\r\n".
    builder.emit_if_not_empty();
    builder.write_to(out);
    return true;
}

// Formats one value with one printf conversion into a buffer that grows
// to what the conversion needs.
template <typename T>
void append_formatted(std::string& out, const std::string& conversion, T value) {
    char small[64];
    // snprintf returns the full length the output needs, without the NUL. A result of zero or
    // below (empty output or an error) appends nothing.
    const int needed = std::snprintf(small, sizeof(small), conversion.c_str(), value);
    if (needed <= 0) {
        return;
    }
    // The NUL needs one more byte, so 63 characters fit in small and 64 do not.
    if (static_cast<size_t>(needed) < sizeof(small)) {
        out.append(small, static_cast<size_t>(needed));
        return;
    }
    // One more byte for the NUL; only the needed characters are appended.
    std::string large(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(&large[0], large.size(), conversion.c_str(), value);
    out.append(large.data(), static_cast<size_t>(needed));
}

bool is_flag(char c) { return c == '#' || c == '0' || c == '-' || c == '+' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The '%' conversions of redis_command_formatv. `args` is a va_list owned by
// the caller and advanced here.
class Converter {
public:
    // Holding a pointer to the list makes every va_arg in every call advance the same list.
    Converter(const char* format, size_t length, va_list* args)
        : m_format(format), m_length(length), m_args(args) {}

    bool consumed_any() const { return m_consumed; }

    size_t operator()(std::string& current, size_t at) {
        const size_t p = at + 1;
        // A '%' as the last character of the format is kept as a literal.
        if (p >= m_length) {
            current.push_back('%');
            return p;
        }
        const char c = m_format[p];
        if (c == '%') {
            current.push_back('%');
            return p + 1;
        }
        if (c == 's') {
            // A null %s still uses up its argument and appends nothing.
            const char* s = va_arg(*m_args, const char*);
            m_consumed = true;
            if (s != nullptr) {
                current.append(s);
            }
            return p + 1;
        }
        if (c == 'b') {
            // %b reads two arguments in order: the data pointer, then its size_t length.
            const char* data = va_arg(*m_args, const char*);
            const size_t size = va_arg(*m_args, size_t);
            m_consumed = true;
            if (data != nullptr && size > 0) {
                current.append(data, size);
            }
            return p + 1;
        }
        return convert_printf(current, at);
    }

private:
    size_t convert_printf(std::string& current, size_t at) {
        size_t p = at + 1;
        // Accepts flags, a width, a precision, an h, hh, l or ll modifier and then the conversion
        // letter. For example, "%08.3f" is flag 0, width 8, precision 3 and f.
        while (p < m_length && is_flag(m_format[p])) {
            ++p;
        }
        while (p < m_length && is_digit(m_format[p])) {
            ++p;
        }
        if (p < m_length && m_format[p] == '.') {
            ++p;
            while (p < m_length && is_digit(m_format[p])) {
                ++p;
            }
        }
        // A format that ends before the conversion letter makes the whole command fail.
        if (p >= m_length) {
            return std::string::npos;
        }
        int longs = 0;  // 1: l, 2: ll
        bool shorts = false;
        if (m_format[p] == 'h') {
            shorts = true;
            ++p;
            if (p < m_length && m_format[p] == 'h') {
                ++p;
            }
        } else if (m_format[p] == 'l') {
            longs = 1;
            ++p;
            if (p < m_length && m_format[p] == 'l') {
                longs = 2;
                ++p;
            }
        }
        if (p >= m_length) {
            return std::string::npos;
        }
        const char conv = m_format[p];
        // The spec, from '%' through the letter, is passed to snprintf unchanged.
        const std::string conversion(m_format + at, p + 1 - at);
        const bool integer = std::strchr("diouxX", conv) != nullptr;
        const bool floating = std::strchr("eEfFgGaA", conv) != nullptr;
        // Length modifiers are accepted only with integer letters, so "%lf" fails, as do letters
        // such as c, p or n.
        if (!integer && !(floating && !shorts && longs == 0)) {
            return std::string::npos;
        }
        m_consumed = true;
        // o, u, x and X read unsigned values; d and i read signed ones.
        const bool is_unsigned = conv != 'd' && conv != 'i';
        if (floating) {
            // A float argument has been promoted to double by the variadic call, so double is
            // always read.
            append_formatted(current, conversion, va_arg(*m_args, double));
        } else if (longs == 2) {
            if (is_unsigned) {
                append_formatted(current, conversion, va_arg(*m_args, unsigned long long));
            } else {
                append_formatted(current, conversion, va_arg(*m_args, long long));
            }
        } else if (longs == 1) {
            if (is_unsigned) {
                append_formatted(current, conversion, va_arg(*m_args, unsigned long));
            } else {
                append_formatted(current, conversion, va_arg(*m_args, long));
            }
        } else if (is_unsigned) {
            append_formatted(current, conversion, va_arg(*m_args, unsigned int));
        } else {
            append_formatted(current, conversion, va_arg(*m_args, int));
        }
        return p + 1;
    }

    const char* m_format;
    size_t m_length;
    va_list* m_args;
    bool m_consumed = false;
};

}  // namespace

bool redis_command_formatv(kel::util::Buffer* out, const char* format, va_list args) {
    if (out == nullptr || format == nullptr) {
        return false;
    }
    va_list copy;
    // The conversions advance only the copy, so the caller's list is left where it was.
    va_copy(copy, args);
    const size_t length = std::strlen(format);
    Converter converter(format, length, &copy);
    const bool ok = split_command(out, format, length, converter);
    va_end(copy);
    // A format that used no argument still writes its command, but logs a warning pointing at
    // redis_command_no_format.
    if (ok && !converter.consumed_any()) {
        KEL_LOG_WARN << "You must call redis_command_no_format() to replace redis_command_formatv "
                        "without any args (to avoid potential formatting of conversion specifiers)";
    }
    return ok;
}

bool redis_command_format(kel::util::Buffer* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool ok = redis_command_formatv(out, format, args);
    va_end(args);
    return ok;
}

bool redis_command_no_format(kel::util::Buffer* out, const std::string& command) {
    // An empty text is rejected here, while an empty format in redis_command_formatv writes
    // "*0\r\n".
    if (out == nullptr || command.empty()) {
        return false;
    }
    // The '%' is kept and scanning moves on by one character.
    auto literal = [](std::string& current, size_t at) {
        current.push_back('%');
        return at + 1;
    };
    return split_command(out, command.data(), command.size(), literal);
}

bool redis_command_by_components(kel::util::Buffer* out, const std::vector<std::string>& components) {
    if (out == nullptr || components.empty()) {
        return false;
    }
    // Written in place: one reservation, no intermediate copy.
    size_t total = 24;
    // 24 bytes per header cover the marker, up to 20 digits and CR LF, and each element adds its
    // bytes and a CR LF.
    for (const std::string& c : components) {
        total += c.size() + 24;
    }
    out->assure_space(total);
    // Every write below goes through this raw pointer and relies on assure_space having made total
    // bytes writable.
    char* const start = out->write_addr();
    char* p = put_header(start, '*', components.size());
    for (const std::string& c : components) {
        p = put_header(p, '$', c.size());
        std::memcpy(p, c.data(), c.size());
        p += c.size();
        *p++ = '\r';
        *p++ = '\n';
    }
    // Only the bytes actually written are committed, never more than total. Elements are copied
    // byte for byte with no splitting, quoting or '%' handling, and an empty one gives
    // "$0\r\n\r\n".
    out->produce(static_cast<size_t>(p - start));
    return true;
}

}  // namespace redis
}  // namespace rpc
}  // namespace kel
