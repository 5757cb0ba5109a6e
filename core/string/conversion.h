#pragma once

#include <string>
#include <utility>

namespace kel::util {

// Makes a standard conversion facet's destructor public so that a standard
// wide-string converter can own and delete it; arguments go to the facet.
template <class Facet>
struct deletable_facet : Facet {
    template <class... Args>
    explicit deletable_facet(Args&&... args) : Facet(std::forward<Args>(args)...) {}
    ~deletable_facet() override = default;
};

// Stateless conversions between wide strings, UTF-8, UTF-16, UTF-32 and GBK.
// The facet conversions are all or nothing: input they cannot convert raises
// std::range_error "wstring_convert: from_bytes error" (decoding bytes) or
// "wstring_convert: to_bytes error" (encoding units). The GBK/UTF-8 pair goes
// through iconv and drops what it cannot convert. Callable from any thread.
class Conversion {
public:
    // Through the global locale's wide/narrow facet.
    static std::string to_string(const std::wstring& text);
    static std::wstring to_wstring(const std::string& text);

    // Through the locale named "zh_CN.GBK".
    static std::string to_gbk(const std::wstring& text);
    static std::wstring from_gbk(const std::string& text);

    static std::string to_utf8(const std::wstring& text);
    static std::wstring from_utf8(const std::string& text);

    // iconv, errors ignored (unconvertible bytes dropped); on any other failure a
    // warning line and an empty result.
    static std::string gbk_to_utf8(const std::string& text);
    static std::string utf8_to_gbk(const std::string& text);

    static std::u16string utf8_to_utf16(const std::string& text);
    static std::u32string utf8_to_utf32(const std::string& text);
    static std::string utf16_to_utf8(const std::u16string& text);
    static std::u32string utf16_to_utf32(const std::u16string& text);
    static std::string utf32_to_utf8(const std::u32string& text);
    static std::u16string utf32_to_utf16(const std::u32string& text);
};

}  // namespace kel::util
