#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Free functions over byte strings: splitting, trimming, replacing, ASCII case
// changes, searching, tests, URL percent encoding, random strings and forgiving
// number readers. Text is treated as bytes with ASCII classification. Stateless
// and reentrant; `random_string` draws from the process-wide `rand` generator.
namespace kel::util::string_util {

// The largest size: no limit on the number of pieces.
constexpr size_t kNoLimit = static_cast<size_t>(-1);

// --- splitting ---------------------------------------------------------------

// Splits at space, tab, line feed and carriage return; in a run of white space
// only the last byte separates.
std::vector<std::string> split(const std::string& text, size_t max = kNoLimit) noexcept;

// Appends the pieces between separators to `out` (not cleared) and returns the
// vector's total element count. A separator as the last byte gives no empty
// trailing piece; once `out` holds max - 1 elements the rest is the last piece.
uint32_t split(std::vector<std::string>& out, const std::string& text, char separator,
               size_t max = kNoLimit) noexcept;
std::vector<std::string> split(const std::string& text, char separator,
                               size_t max = kNoLimit) noexcept;
uint32_t split(std::vector<std::string>& out, const std::string& text,
               const std::string& separator, size_t max = kNoLimit) noexcept;
std::vector<std::string> split(const std::string& text, const std::string& separator,
                               size_t max = kNoLimit) noexcept;

// Consecutive pieces of `size` bytes; the last holds the remainder.
std::vector<std::string> chunk_split(const std::string& text, size_t size) noexcept;

// --- trimming (in place) -----------------------------------------------------

std::string& ltrim(std::string& text);
std::string& ltrim(std::string& text, const std::string& chars);
std::string& rtrim(std::string& text);
std::string& rtrim(std::string& text, const std::string& chars);
std::string& rtrim(std::string& text, char c);
std::string& trim(std::string& text);
std::string& trim(std::string& text, const std::string& chars);
std::string trim_copy(const std::string& text);

// --- replacing (in place) ----------------------------------------------------

// Replaces every occurrence of `from`, left to right, without overlap; text
// produced by a replacement is never searched again. An empty `from` changes
// nothing.
std::string& replace(std::string& text, const std::string& from, const std::string& to) noexcept;
std::string& replace(std::string& text, char from, char to);
bool replace_first(std::string& text, const std::string& from, const std::string& to);
bool replace_last(std::string& text, const std::string& from, const std::string& to);

// --- ASCII case (in place) ---------------------------------------------------

std::string& tolower(std::string& text);
std::string& toupper(std::string& text);
std::string& swapcase(std::string& text);

// --- searching, counting and tests -------------------------------------------

bool contains(const std::string& text, char c);
bool contains(const std::string& text, const char* s);
bool contains(const std::string& text, const std::string& s);
// Overlapping occurrences; an empty `sub` counts text length + 1.
size_t count(const std::string& text, const std::string& sub);
// Occurrences without overlap; an empty `sub` counts 0.
size_t count_all(const std::string& text, const std::string& sub);
bool start_with(const std::string& text, const std::string& prefix) noexcept;
bool end_with(const std::string& text, const std::string& suffix) noexcept;
bool is_alnum(const std::string& text);
bool is_alpha(const std::string& text);
bool is_numeric(const std::string& text);
bool is_lower(const std::string& text);
bool is_upper(const std::string& text);
bool compare_no_case(const std::string& a, const std::string& b);

// Equality ignoring ASCII case. The two-string form also requires equal lengths;
// the forms with `n` compare at most n bytes.
bool is_equal(const char* a, const char* b);
bool is_equal(const std::string& a, const std::string& b);
bool is_equal(const char* a, const std::string& b);
bool is_equal(const std::string& a, const char* b);
bool is_equal(const char* a, const char* b, int n);
bool is_equal(const std::string& a, const std::string& b, int n);
bool is_equal(const char* a, const std::string& b, int n);
bool is_equal(const std::string& a, const char* b, int n);

// --- other -------------------------------------------------------------------

// Optional sign at the first byte, then decimal digits; 0 without digits;
// overflow wraps modulo 2^64.
int64_t integer(const std::string& text);
std::string operator*(const std::string& text, size_t n) noexcept;
std::string& del_num(std::string& text) noexcept;
// `length` bytes, each alphabet[rand() % alphabet length].
std::string random_string(size_t length, const std::string& alphabet) noexcept;

// URL percent encoding: A-Z, a-z, 0-9 and "-._~" stay, every other byte becomes
// "%XX" (upper-case hex).
std::string encode(const std::string& text) noexcept;
// URL percent decoding: "+" becomes a space, "%" and two more bytes become the
// byte their strtol base-16 value gives.
std::string decode(const std::string& text) noexcept;

// --- number readers: the standard conversions, 0 when they fail --------------

int stoi(const std::string& text, size_t* pos = nullptr, int base = 10) noexcept;
long stol(const std::string& text, size_t* pos = nullptr, int base = 10) noexcept;
long long stoll(const std::string& text, size_t* pos = nullptr, int base = 10) noexcept;
unsigned long stoul(const std::string& text, size_t* pos = nullptr, int base = 10) noexcept;
unsigned long long stoull(const std::string& text, size_t* pos = nullptr, int base = 10) noexcept;
float stof(const std::string& text, size_t* pos = nullptr) noexcept;
double stod(const std::string& text, size_t* pos = nullptr) noexcept;
int stoi(const std::wstring& text, size_t* pos = nullptr, int base = 10) noexcept;
long stol(const std::wstring& text, size_t* pos = nullptr, int base = 10) noexcept;
long long stoll(const std::wstring& text, size_t* pos = nullptr, int base = 10) noexcept;
unsigned long stoul(const std::wstring& text, size_t* pos = nullptr, int base = 10) noexcept;
unsigned long long stoull(const std::wstring& text, size_t* pos = nullptr, int base = 10) noexcept;
float stof(const std::wstring& text, size_t* pos = nullptr) noexcept;
double stod(const std::wstring& text, size_t* pos = nullptr) noexcept;

// --- character sets: forwarders to kel::util::Conversion ----------------------

std::string to_utf8(const std::wstring& text);
std::wstring from_utf8(const std::string& text);
// GBK <-> UTF-8 through iconv; bytes that cannot be converted are dropped.
std::string gbk_to_utf8(const std::string& text);
std::string utf8_to_gbk(const std::string& text);

}  // namespace kel::util::string_util
