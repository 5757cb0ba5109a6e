/*
 * Converts text between wide strings, UTF-8, UTF-16, UTF-32 and GBK by three routes. The global
 * locale's wchar_t facet is driven directly through its in and out calls. The other facet
 * conversions each build an OwnedConverter that hands a freshly allocated facet to
 * std::wstring_convert and turns short or failed conversions into std::range_error with this
 * module's texts. GBK to and from UTF-8 goes through the iconv wrapper, which skips bad bytes and
 * returns an empty string when it fails. UTF-16 travels as big-endian byte pairs when it is paired
 * with UTF-32.
 */
#include "core/string/conversion.h"

#include <codecvt>
#include <cwchar>
#include <locale>
#include <stdexcept>

#include "core/log/log.h"
#include "core/string/converter.h"

// std::wstring_convert and the <codecvt> facets are deprecated in C++17 but remain
// the standard converters this module is defined over.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kel::util {
namespace {

constexpr char kFromBytesError[] = "wstring_convert: from_bytes error";
constexpr char kToBytesError[] = "wstring_convert: to_bytes error";
constexpr size_t kIconvChunk = 1024;

// A converter owning `Facet`, with the error texts of this module.
template <class Facet, class Elem>
class OwnedConverter {
public:
    // std::wstring_convert takes ownership of the facet and deletes it, so each call site passes a
    // new heap facet that nothing else holds.
    explicit OwnedConverter(Facet* facet) : m_convert(facet) {}

    // The standard converter returns what it got when the input ends inside a
    // sequence (unconsumed, or held in the shift state); a conversion here is all
    // or nothing, so that is an error too.
    std::basic_string<Elem> from_bytes(const std::string& bytes) {
        std::basic_string<Elem> out;
        try {
            out = m_convert.from_bytes(bytes);
        } catch (const std::range_error&) {
            // The library's exception text is replaced by this module's fixed text.
            throw std::range_error(kFromBytesError);
        }
        const std::mbstate_t state = m_convert.state();
        // A conversion that did not fail is still refused when fewer bytes were consumed than
        // given, or when the shift state has not returned to its start.
        if (m_convert.converted() != bytes.size() || !std::mbsinit(&state)) {
            throw std::range_error(kFromBytesError);
        }
        return out;
    }

    std::string to_bytes(const std::basic_string<Elem>& units) {
        std::string out;
        try {
            out = m_convert.to_bytes(units);
        } catch (const std::range_error&) {
            throw std::range_error(kToBytesError);
        }
        // Encoding checks only the consumed unit count; this side has no shift-state check.
        if (m_convert.converted() != units.size()) {
            throw std::range_error(kToBytesError);
        }
        return out;
    }

private:
    std::wstring_convert<Facet, Elem> m_convert;
};

using WideFacet = std::codecvt<wchar_t, char, std::mbstate_t>;

// Conversions through a facet that is borrowed (the global locale keeps it), so
// no standard converter may own it.
std::wstring borrowed_from_bytes(const WideFacet& facet, const std::string& bytes) {
    // One wide unit is reserved per input byte, which is enough for a single in() call as long as
    // each unit takes at least one byte.
    std::wstring out(bytes.size(), L'\0');
    std::mbstate_t state{};
    const char* from_next = bytes.data();
    wchar_t* to_next = out.data();
    const auto rc = facet.in(state, bytes.data(), bytes.data() + bytes.size(), from_next,
                             out.data(), out.data() + out.size(), to_next);
    // noconv means the facet does no conversion, so each byte is widened to one unit on its own.
    if (rc == std::codecvt_base::noconv) {
        return std::wstring(bytes.begin(), bytes.end());
    }
    // A partial result, an error, or leftover input all throw, so a string that ends inside a
    // multibyte sequence is rejected.
    if (rc != std::codecvt_base::ok || from_next != bytes.data() + bytes.size()) {
        throw std::range_error(kFromBytesError);
    }
    out.resize(static_cast<size_t>(to_next - out.data()));
    return out;
}

std::string borrowed_to_bytes(const WideFacet& facet, const std::wstring& units) {
    // max_length() bytes per unit always suffice, so one call converts everything.
    const int per_unit = facet.max_length();
    // A max_length below 1 falls back to 1 byte per unit; 3 units with max_length 4 reserve 12
    // bytes.
    std::string out(units.size() * static_cast<size_t>(per_unit > 0 ? per_unit : 1), '\0');
    std::mbstate_t state{};
    const wchar_t* from_next = units.data();
    char* to_next = out.data();
    const auto rc = facet.out(state, units.data(), units.data() + units.size(), from_next,
                              out.data(), out.data() + out.size(), to_next);
    if (rc == std::codecvt_base::noconv) {
        return std::string(units.begin(), units.end());
    }
    if (rc != std::codecvt_base::ok || from_next != units.data() + units.size()) {
        throw std::range_error(kToBytesError);
    }
    out.resize(static_cast<size_t>(to_next - out.data()));
    return out;
}

using GbkFacet = deletable_facet<std::codecvt_byname<wchar_t, char, std::mbstate_t>>;

std::string iconv_convert(const char* to, const char* from, const std::string& text) {
    std::string result;
    try {
        // Errors are ignored inside iconv, so the catch sees only a failed open or a chunk too
        // small for one character.
        converter conv(to, from, true, kIconvChunk);
        conv.convert(text, result);
    } catch (const std::exception& e) {
        // The exception text is logged and an empty string is returned, which callers cannot tell
        // apart from converting empty input.
        KEL_PLAIN_LOG(2) << e.what();
        return std::string();
    }
    return result;
}

}  // namespace

std::string Conversion::to_string(const std::wstring& text) {
    // A default-made std::locale copies the current global locale, so these two conversions follow
    // any later std::locale::global call.
    const std::locale loc;
    return borrowed_to_bytes(std::use_facet<WideFacet>(loc), text);
}

std::wstring Conversion::to_wstring(const std::string& text) {
    const std::locale loc;
    return borrowed_from_bytes(std::use_facet<WideFacet>(loc), text);
}

std::string Conversion::to_gbk(const std::wstring& text) {
    // The named locale is looked up on every call; if it is not installed, the codecvt_byname
    // constructor throws std::runtime_error, not std::range_error.
    OwnedConverter<GbkFacet, wchar_t> conv(new GbkFacet("zh_CN.GBK"));
    return conv.to_bytes(text);
}

std::wstring Conversion::from_gbk(const std::string& text) {
    OwnedConverter<GbkFacet, wchar_t> conv(new GbkFacet("zh_CN.GBK"));
    return conv.from_bytes(text);
}

std::string Conversion::to_utf8(const std::wstring& text) {
    OwnedConverter<std::codecvt_utf8<wchar_t>, wchar_t> conv(new std::codecvt_utf8<wchar_t>);
    return conv.to_bytes(text);
}

std::wstring Conversion::from_utf8(const std::string& text) {
    OwnedConverter<std::codecvt_utf8<wchar_t>, wchar_t> conv(new std::codecvt_utf8<wchar_t>);
    return conv.from_bytes(text);
}

std::string Conversion::gbk_to_utf8(const std::string& text) {
    return iconv_convert("UTF-8", "GBK", text);
}

std::string Conversion::utf8_to_gbk(const std::string& text) {
    return iconv_convert("GBK", "UTF-8", text);
}

std::u16string Conversion::utf8_to_utf16(const std::string& text) {
    using Facet = std::codecvt_utf8_utf16<char16_t>;
    OwnedConverter<Facet, char16_t> conv(new Facet);
    return conv.from_bytes(text);
}

std::u32string Conversion::utf8_to_utf32(const std::string& text) {
    using Facet = std::codecvt_utf8<char32_t>;
    OwnedConverter<Facet, char32_t> conv(new Facet);
    return conv.from_bytes(text);
}

std::string Conversion::utf16_to_utf8(const std::u16string& text) {
    using Facet = std::codecvt_utf8_utf16<char16_t>;
    OwnedConverter<Facet, char16_t> conv(new Facet);
    return conv.to_bytes(text);
}

std::u32string Conversion::utf16_to_utf32(const std::u16string& text) {
    std::string bytes;
    // Each unit becomes two bytes, high byte first, because codecvt_utf16 reads big-endian by
    // default; U+00E9 becomes 0x00, 0xE9.
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>((unit >> 8) & 0xff));
        bytes.push_back(static_cast<char>(unit & 0xff));
    }
    using Facet = std::codecvt_utf16<char32_t>;
    OwnedConverter<Facet, char32_t> conv(new Facet);
    // The facet joins a surrogate pair into a single char32_t.
    return conv.from_bytes(bytes);
}

std::string Conversion::utf32_to_utf8(const std::u32string& text) {
    using Facet = std::codecvt_utf8<char32_t>;
    OwnedConverter<Facet, char32_t> conv(new Facet);
    return conv.to_bytes(text);
}

std::u16string Conversion::utf32_to_utf16(const std::u32string& text) {
    using Facet = std::codecvt_utf16<char32_t>;
    OwnedConverter<Facet, char32_t> conv(new Facet);
    // The facet writes big-endian byte pairs, so a code point above U+FFFF comes out as four
    // bytes, that is two units.
    const std::string bytes = conv.to_bytes(text);
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The high byte comes first, mirroring the packing in utf16_to_utf32.
        out.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                            static_cast<unsigned char>(bytes[i + 1])));
    }
    return out;
}

}  // namespace kel::util
