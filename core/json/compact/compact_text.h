#pragma once

#include <string>
#include <string_view>

// The compact text of a JSON document as the JSON call sends and returns it,
// taken straight from the text for documents in a plain subset.
namespace kel::util::json {

// Appends to `out` the bytes that parsing `text` with nlohmann-json and
// writing the value back compactly (no spaces, non-ASCII characters as they
// are, strict UTF-8) would give, and returns true, without building a
// document: white space is dropped, object members are ordered by key as the
// library's object keeps them, escapes are rewritten in the library's form.
// It decides only texts made of objects whose keys hold no escape and no key
// twice, arrays, strings, literals and integers of at most 18 digits
// (other than -0), nested at most 64 deep. For every other text, and for
// every text that is not JSON, it returns false with `out` as it was: the
// caller then takes the library's way, which gives the same text or the
// library's own error. Output is never longer than `text`.
// No state; any thread.
bool append_compact_text(std::string_view text, std::string& out);

}  // namespace kel::util::json
