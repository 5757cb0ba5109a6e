#include "core/json/pbjson/pbjson.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <google/protobuf/descriptor.h>
#include <rapidjson/error/en.h>
#include <rapidjson/writer.h>

#include "core/string/string_util.h"

namespace kel::util::pbjson {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using rapidjson::Value;

// Nesting deeper than this is written as an empty object: it ends the
// expansion of default instances of a type that contains itself.
constexpr int kMaxDepth = 100;

// Every conversion keeps its JSON values in a pool whose first block lives
// on the converting thread's stack: a small message needs no heap block at
// all, a larger one takes blocks of at least kPoolChunk bytes (a long string
// gets one of its own size).
constexpr size_t kStackPool = 2048;
constexpr size_t kPoolChunk = 4096;
// The initial parse stack and writer nesting stack (grown in the same pool).
constexpr size_t kParseStack = 256;
constexpr size_t kWriterLevels = 8;
// Texts from this length on are parsed in place in a copy (json2pb).
constexpr size_t kInsituFrom = 4096;
constexpr size_t kScanPadding = 15;

using Pool = rapidjson::MemoryPoolAllocator<>;

// The pool seen as the parse stack's allocator: a type of this file's own,
// so that this file's parser (and its string scan below) is its own too.
class ParseStackPool : public Pool {
public:
    using Pool::Pool;
};

// A document whose parse stack also lives in its value pool.
using PoolDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, ParseStackPool>;

// The pool's heap blocks come from here; CrtAllocator has no state, so one
// instance serves every thread.
rapidjson::CrtAllocator& heap_blocks() {
    static rapidjson::CrtAllocator allocator;
    return allocator;
}

// A pool over a block of the caller's stack; lives no longer than that block.
class StackPool {
public:
    StackPool() : m_pool(m_block, sizeof(m_block), kPoolChunk, &heap_blocks()) {}
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;
    Pool& get() { return m_pool; }
    ParseStackPool& parse_stack() { return m_pool; }

private:
    alignas(std::max_align_t) char m_block[kStackPool];
    ParseStackPool m_pool;
};

// A RapidJSON output stream that collects the text in a block of its own
// and appends it to the string a block at a time (runs of string characters
// that need no escape go in one piece, see ScanWriteUnescapedString below).
class BlockOutput {
public:
    using Ch = char;
    explicit BlockOutput(std::string& out) : m_out(out) {}
    BlockOutput(const BlockOutput&) = delete;
    BlockOutput& operator=(const BlockOutput&) = delete;

    void Put(char c) {
        if (m_size == sizeof(m_block)) {
            Flush();
        }
        m_block[m_size++] = c;
    }
    void Write(const char* data, size_t size) {
        if (size > sizeof(m_block) - m_size) {
            Flush();
            if (size >= sizeof(m_block)) {
                m_out.append(data, size);
                return;
            }
        }
        std::memcpy(m_block + m_size, data, size);
        m_size += size;
    }
    void Flush() {
        m_out.append(m_block, m_size);
        m_size = 0;
    }

private:
    std::string& m_out;
    size_t m_size = 0;
    char m_block[4096];
};

using StringWriter = rapidjson::Writer<BlockOutput, rapidjson::UTF8<>, rapidjson::UTF8<>, Pool,
                                       rapidjson::kWriteDefaultFlags>;

// Bytes that a JSON string holds as they are: all but control characters,
// the quotation mark and the backslash.
inline bool unescaped(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != '"' && byte != '\\';
}

#if defined(__SSE2__)
// A bit per byte of the 16 at `p` that ends a run of unescaped bytes.
inline unsigned run_ends(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i controls = _mm_set1_epi8(0x1F);
    const __m128i ends = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
        // Below 0x20 exactly when the unsigned maximum with 0x1F is 0x1F.
        _mm_cmpeq_epi8(_mm_max_epu8(bytes, controls), controls));
    return static_cast<unsigned>(_mm_movemask_epi8(ends));
}
#endif

// The end of the run of unescaped bytes from `p`, at most `end`.
const char* skip_unescaped(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const unsigned ends = run_ends(p);
        if (ends != 0) {
            return p + __builtin_ctz(ends);
        }
    }
#endif
    while (p != end && unescaped(*p)) {
        ++p;
    }
    return p;
}

// The same in a NUL-terminated text followed by at least 15 readable bytes
// (the NUL ends the run).
char* skip_unescaped_padded(char* p) {
#if defined(__SSE2__)
    for (;; p += 16) {
        const unsigned ends = run_ends(p);
        if (ends != 0) {
            return p + __builtin_ctz(ends);
        }
    }
#else
    while (unescaped(*p)) {
        ++p;
    }
    return p;
#endif
}

}  // namespace
}  // namespace kel::util::pbjson

namespace rapidjson {

// The writer's string loop asks this for the run of characters it may copy
// unchanged before the next one to escape: here the whole run goes to the
// output in one piece. True while characters remain.
template <>
inline bool kel::util::pbjson::StringWriter::ScanWriteUnescapedString(StringStream& is,
                                                                      size_t length) {
    const char* end = is.head_ + length;
    const char* run = is.src_;
    const char* stop = kel::util::pbjson::skip_unescaped(run, end);
    os_->Write(run, static_cast<size_t>(stop - run));
    is.src_ = stop;
    return stop != end;
}

// The in-place parser's string loop asks this to pass over the run of
// characters before the next quotation mark, backslash or control
// character (the text's closing NUL included) in one go. Reading and
// writing position are the same stream; they differ once the string had an
// escape, and then the run moves down to the writing position.
template <>
template <>
inline void GenericReader<UTF8<>, UTF8<>, kel::util::pbjson::ParseStackPool>::
    ScanCopyUnescapedString<InsituStringStream, InsituStringStream>(InsituStringStream& is,
                                                                    InsituStringStream& os) {
    char* run = is.src_;
    char* stop = kel::util::pbjson::skip_unescaped_padded(run);
    const auto size = static_cast<size_t>(stop - run);
    if (os.dst_ != run) {
        std::memmove(os.dst_, run, size);
    }
    os.dst_ += size;
    is.src_ = stop;
}

}  // namespace rapidjson

namespace kel::util::pbjson {
namespace {

// Formats one error text into 128 bytes, as the error string receives it.
template <typename... Args>
void set_error(std::string& error, const char* format, Args... args) {
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), format, args...);
    error = buffer;
}

// A double or float member; NaN and the infinities have no JSON form.
Value real_value(double number) {
    return std::isfinite(number) ? Value(number) : Value(rapidjson::kNullType);
}

Value string_value(const std::string& text, Value::AllocatorType& allocator) {
    return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// `copy_strings` false lets string values refer to the message's own
// strings (pb2json, which writes the value while the message is there).
void parse_msg(const Message& msg, Value& object, Value::AllocatorType& allocator, bool bytes_raw,
               bool print_unset, bool copy_strings, int depth);

// One field value (the element `index` of a repeated field, or the singular
// value when `index` is -1).
Value field_value(const Message& msg, const FieldDescriptor* field, int index,
                  Value::AllocatorType& allocator, bool bytes_raw, bool print_unset,
                  bool copy_strings, int depth) {
    const Reflection* ref = msg.GetReflection();
    const bool repeated = index >= 0;
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        return Value(repeated ? ref->GetRepeatedInt32(msg, field, index) : ref->GetInt32(msg, field));
    case FieldDescriptor::CPPTYPE_INT64:
        return Value(static_cast<int64_t>(repeated ? ref->GetRepeatedInt64(msg, field, index)
                                                   : ref->GetInt64(msg, field)));
    case FieldDescriptor::CPPTYPE_UINT32:
        return Value(repeated ? ref->GetRepeatedUInt32(msg, field, index)
                              : ref->GetUInt32(msg, field));
    case FieldDescriptor::CPPTYPE_UINT64:
        return Value(static_cast<uint64_t>(repeated ? ref->GetRepeatedUInt64(msg, field, index)
                                                    : ref->GetUInt64(msg, field)));
    case FieldDescriptor::CPPTYPE_DOUBLE:
        return real_value(repeated ? ref->GetRepeatedDouble(msg, field, index)
                                   : ref->GetDouble(msg, field));
    case FieldDescriptor::CPPTYPE_FLOAT:
        return real_value(repeated ? ref->GetRepeatedFloat(msg, field, index)
                                   : ref->GetFloat(msg, field));
    case FieldDescriptor::CPPTYPE_BOOL:
        return Value(repeated ? ref->GetRepeatedBool(msg, field, index) : ref->GetBool(msg, field));
    case FieldDescriptor::CPPTYPE_ENUM:
        return Value(repeated ? ref->GetRepeatedEnumValue(msg, field, index)
                              : ref->GetEnumValue(msg, field));
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& text =
            repeated ? ref->GetRepeatedStringReference(msg, field, index, &scratch)
                     : ref->GetStringReference(msg, field, &scratch);
        if (field->type() == FieldDescriptor::TYPE_BYTES && !bytes_raw) {
            return string_value(b64_encode(text), allocator);
        }
        if (!copy_strings && &text != &scratch) {
            return Value(rapidjson::StringRef(text.data(), text.size()));
        }
        return string_value(text, allocator);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
        Value object(rapidjson::kObjectType);
        const Message& sub =
            repeated ? ref->GetRepeatedMessage(msg, field, index) : ref->GetMessage(msg, field);
        parse_msg(sub, object, allocator, bytes_raw, print_unset, copy_strings, depth + 1);
        return object;
    }
    }
    return Value();
}

void parse_msg(const Message& msg, Value& object, Value::AllocatorType& allocator, bool bytes_raw,
               bool print_unset, bool copy_strings, int depth) {
    const Descriptor* descriptor = msg.GetDescriptor();
    const Reflection* ref = msg.GetReflection();
    if (descriptor == nullptr || ref == nullptr || depth > kMaxDepth) {
        return;
    }
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        Value member;
        if (field->is_repeated()) {
            member.SetArray();
            const int size = ref->FieldSize(msg, field);
            member.Reserve(static_cast<rapidjson::SizeType>(size), allocator);
            for (int j = 0; j < size; ++j) {
                member.PushBack(field_value(msg, field, j, allocator, bytes_raw, print_unset,
                                            copy_strings, depth),
                                allocator);
            }
        } else {
            if (field->is_optional() && !print_unset && !ref->HasField(msg, field)) {
                continue;
            }
            member = field_value(msg, field, -1, allocator, bytes_raw, print_unset, copy_strings,
                                 depth);
        }
        // The key refers to the descriptor's name, which outlives the value.
        object.AddMember(Value(rapidjson::StringRef(field->name().data(), field->name().size())),
                         member, allocator);
    }
}

// A JSON number as a 64-bit pattern: integers keep their two's-complement
// value, other numbers are truncated toward zero (saturated at the ends).
template <typename T>
T number_bits(const Value& value) {
    if (value.IsInt64()) {
        return static_cast<T>(value.GetInt64());
    }
    if (value.IsUint64()) {
        return static_cast<T>(value.GetUint64());
    }
    const double number = value.GetDouble();
    if (std::isnan(number)) {
        return 0;
    }
    if (number >= 0) {
        if (number >= 18446744073709551616.0) {
            return static_cast<T>(std::numeric_limits<uint64_t>::max());
        }
        return static_cast<T>(static_cast<uint64_t>(number));
    }
    if (number < -9223372036854775808.0) {
        return static_cast<T>(std::numeric_limits<int64_t>::min());
    }
    return static_cast<T>(static_cast<int64_t>(number));
}

std::string json_string(const Value& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

int parse_json(const Value* json, Message* msg, std::string& error, bool bytes_raw);

// One JSON value into one field: set for a singular field, appended for a
// repeated one.
int json2field(const Value& value, Message* msg, const FieldDescriptor* field, std::string& error,
               bool bytes_raw) {
    const Reflection* ref = msg->GetReflection();
    const bool repeated = field->is_repeated();
    const char* name = field->name().c_str();
    const int json_type = static_cast<int>(value.GetType());

    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
        int number = 0;
        if (!get_json_field(number, value)) {
            if (!value.IsString()) {
                set_error(error, "not a number, the type of [%s] is [%d]", name, json_type);
                return -4;
            }
            number = string_util::stoi(json_string(value));
        }
        repeated ? ref->AddInt32(msg, field, number) : ref->SetInt32(msg, field, number);
        break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
        long long number = 0;
        if (!get_json_field(number, value)) {
            if (!value.IsString()) {
                set_error(error, "not a number, the type of [%s] is [%d]", name, json_type);
                return -4;
            }
            number = string_util::stoll(json_string(value));
        }
        repeated ? ref->AddInt64(msg, field, number) : ref->SetInt64(msg, field, number);
        break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
        unsigned int number = 0;
        if (!get_json_field(number, value)) {
            if (!value.IsString()) {
                set_error(error, "not a number, the type of [%s] is [%d]", name, json_type);
                return -4;
            }
            number = static_cast<unsigned int>(string_util::stoul(json_string(value)));
        }
        repeated ? ref->AddUInt32(msg, field, number) : ref->SetUInt32(msg, field, number);
        break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
        unsigned long long number = 0;
        if (!get_json_field(number, value)) {
            if (!value.IsString()) {
                set_error(error, "not a number, the type of [%s] is [%d]", name, json_type);
                return -4;
            }
            number = string_util::stoull(json_string(value));
        }
        repeated ? ref->AddUInt64(msg, field, number) : ref->SetUInt64(msg, field, number);
        break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
        double number = 0;
        if (value.IsNumber()) {
            number = value.GetDouble();
        } else if (value.IsString()) {
            number = string_util::stod(json_string(value));
        } else {
            set_error(error, "not a number, the type of [%s] is [%d]", name, json_type);
            return -4;
        }
        repeated ? ref->AddDouble(msg, field, number) : ref->SetDouble(msg, field, number);
        break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
        float number = 0;
        if (value.IsNumber()) {
            number = static_cast<float>(value.GetDouble());
        } else if (value.IsString()) {
            number = string_util::stof(json_string(value));
        } else {
            set_error(error, "not a number, the type of [%s] is [%d]", name, json_type);
            return -4;
        }
        repeated ? ref->AddFloat(msg, field, number) : ref->SetFloat(msg, field, number);
        break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
        bool flag = false;
        if (value.IsBool()) {
            flag = value.GetBool();
        } else if (value.IsString() && (json_string(value) == "true" || json_string(value) == "false")) {
            flag = json_string(value) == "true";
        } else {
            set_error(error, "not a bool, the type of [%s] is [%d]", name, json_type);
            return -4;
        }
        repeated ? ref->AddBool(msg, field, flag) : ref->SetBool(msg, field, flag);
        break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
        const EnumValueDescriptor* enum_value = nullptr;
        if (value.IsNumber()) {
            int number = 0;
            get_json_field(number, value);
            enum_value = field->enum_type()->FindValueByNumber(number);
        } else if (value.IsString()) {
            enum_value = field->enum_type()->FindValueByName(json_string(value));
        } else {
            set_error(error, "not an integer or string, the type of [%s] is [%d]", name, json_type);
            return -4;
        }
        if (enum_value == nullptr) {
            error = "enum value not found";
            return -4;
        }
        repeated ? ref->AddEnum(msg, field, enum_value) : ref->SetEnum(msg, field, enum_value);
        break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
        if (!value.IsString()) {
            set_error(error, "not a string, the type of [%s] is [%d]", name, json_type);
            return -4;
        }
        std::string text = json_string(value);
        if (field->type() == FieldDescriptor::TYPE_BYTES && !bytes_raw) {
            text = b64_decode(text);
        }
        repeated ? ref->AddString(msg, field, std::move(text))
                 : ref->SetString(msg, field, std::move(text));
        break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message* sub = repeated ? ref->AddMessage(msg, field) : ref->MutableMessage(msg, field);
        return parse_json(&value, sub, error, bytes_raw);
    }
    }
    return 0;
}

int parse_json(const Value* json, Message* msg, std::string& error, bool bytes_raw) {
    if (json == nullptr || !json->IsObject()) {
        return -1;
    }
    const Descriptor* descriptor = msg->GetDescriptor();
    const Reflection* ref = msg->GetReflection();
    if (descriptor == nullptr || ref == nullptr) {
        error = "invalid pb object";
        return -2;
    }
    if (json->ObjectEmpty()) {
        return 0;
    }
    for (auto member = json->MemberBegin(); member != json->MemberEnd(); ++member) {
        // The name up to its first NUL character.
        const std::string name = member->name.GetString();
        const FieldDescriptor* field = descriptor->FindFieldByName(name);
        if (field == nullptr) {
            field = ref->FindKnownExtensionByName(name);
        }
        if (field == nullptr) {
            continue;
        }

        const Value& value = member->value;
        if (value.IsNull()) {
            ref->ClearField(msg, field);
            continue;
        }
        if (field->is_repeated()) {
            if (!value.IsArray()) {
                set_error(error, "Not array. the type of [%s] is [%d]", field->name().c_str(),
                          static_cast<int>(value.GetType()));
                return -4;
            }
            for (auto element = value.Begin(); element != value.End(); ++element) {
                const int result = json2field(*element, msg, field, error, bytes_raw);
                if (result != 0) {
                    return result;
                }
            }
        } else {
            const int result = json2field(value, msg, field, error, bytes_raw);
            if (result != 0) {
                return result;
            }
        }
    }
    return 0;
}

}  // namespace

template <typename T>
bool get_json_field(T& target, const rapidjson::Value& value) {
    if (!value.IsNumber()) {
        return false;
    }
    target = number_bits<T>(value);
    return true;
}

template bool get_json_field<int>(int&, const rapidjson::Value&);
template bool get_json_field<unsigned int>(unsigned int&, const rapidjson::Value&);
template bool get_json_field<long long>(long long&, const rapidjson::Value&);
template bool get_json_field<unsigned long long>(unsigned long long&, const rapidjson::Value&);

rapidjson::Value* pb2jsonobject(const google::protobuf::Message* msg,
                                rapidjson::Value::AllocatorType& allocator, bool bytes_raw,
                                bool print_unset) {
    if (msg == nullptr || msg->GetDescriptor() == nullptr) {
        return nullptr;
    }
    auto* object = new rapidjson::Value(rapidjson::kObjectType);
    parse_msg(*msg, *object, allocator, bytes_raw, print_unset, true, 0);
    return object;
}

namespace {

// Writes `json` compactly at the end of `out`; the writer's nesting stack
// comes from `pool`.
void write_json(const rapidjson::Value& json, std::string& out, Pool& pool) {
    BlockOutput output(out);
    StringWriter writer(output, &pool, kWriterLevels);
    json.Accept(writer);
    // What the writer left in the block (it flushes after a whole value,
    // but not when it stopped early).
    output.Flush();
}

}  // namespace

void json2string(const rapidjson::Value* json, std::string& out) {
    if (json == nullptr) {
        return;
    }
    StackPool pool;
    write_json(*json, out, pool.get());
}

void pb2json(const google::protobuf::Message* msg, std::string& out, bool bytes_raw,
             bool print_unset) {
    if (msg == nullptr || msg->GetDescriptor() == nullptr) {
        return;
    }
    StackPool pool;
    rapidjson::Value object(rapidjson::kObjectType);
    // The strings are written from the message itself, not from copies.
    parse_msg(*msg, object, pool.get(), bytes_raw, print_unset, false, 0);
    // About the text's length: Base64 and field names make the JSON longer
    // than the wire form.
    out.reserve(out.size() + msg->ByteSizeLong() * 3 / 2 + 64);
    write_json(object, out, pool.get());
}

int json2pb(const std::string& json, google::protobuf::Message* msg, std::string& error,
            bool bytes_raw) {
    if (msg == nullptr) {
        return -1;
    }
    StackPool pool;
    PoolDocument document(&pool.get(), kParseStack, &pool.parse_stack());
    if (json.size() < kInsituFrom) {
        document.Parse(json.c_str());
    } else {
        // A long text is parsed in a copy of its own, in place: its strings
        // are unescaped where they stand and the document refers to them,
        // instead of each being collected and copied into the pool.
        // The string scan reads up to 15 bytes past the closing NUL.
        auto* text = static_cast<char*>(pool.get().Malloc(json.size() + 1 + kScanPadding));
        std::memcpy(text, json.c_str(), json.size() + 1);
        std::memset(text + json.size() + 1, 0, kScanPadding);
        document.ParseInsitu(text);
    }
    if (document.HasParseError()) {
        error += "json parse error " + std::to_string(document.GetParseError()) + " (" +
                 rapidjson::GetParseError_En(document.GetParseError()) + ") at offset " +
                 std::to_string(document.GetErrorOffset());
        return -1;
    }
    return parse_json(&document, msg, error, bytes_raw);
}

int jsonobject2pb(const rapidjson::Value* json, google::protobuf::Message* msg,
                  std::string& error, bool bytes_raw) {
    if (json == nullptr || msg == nullptr) {
        return -1;
    }
    return parse_json(json, msg, error, bytes_raw);
}

}  // namespace kel::util::pbjson

// ---- Base64 of bytes fields ---------------------------------------------------

namespace {

const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string b64_encode(const std::string& data) {
    std::string out;
    out.reserve(data.size() * 4 / 3 + 3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const size_t whole = data.size() / 3 * 3;
    for (size_t i = 0; i < whole; i += 3) {
        const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kB64Alphabet[(group >> 18) & 63];
        out += kB64Alphabet[(group >> 12) & 63];
        out += kB64Alphabet[(group >> 6) & 63];
        out += kB64Alphabet[group & 63];
    }
    const size_t rest = data.size() - whole;
    if (rest > 0) {
        unsigned int group = bytes[whole] << 16;
        if (rest == 2) {
            group |= bytes[whole + 1] << 8;
        }
        out += kB64Alphabet[(group >> 18) & 63];
        out += kB64Alphabet[(group >> 12) & 63];
        out += rest == 2 ? kB64Alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string b64_decode(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    if (text.size() % 4 != 0) {
        throw std::runtime_error("Invalid base64 data size");
    }
    // 0..63 for the alphabet, 0 for "=", -1 for every other byte.
    static const auto table = [] {
        std::array<signed char, 256> values;
        values.fill(-1);
        for (int i = 0; i < 64; ++i) {
            values[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<signed char>(i);
        }
        values['='] = 0;
        return values;
    }();

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned int group = 0;
        for (size_t j = 0; j < 4; ++j) {
            const signed char v = table[static_cast<unsigned char>(text[i + j])];
            if (v < 0) {
                throw std::runtime_error("Invalid hex data: " + text.substr(i, 4));
            }
            group = (group << 6) | static_cast<unsigned int>(v);
        }
        out += static_cast<char>((group >> 16) & 0xff);
        if (text[i + 2] != '=') {
            out += static_cast<char>((group >> 8) & 0xff);
        }
        if (text[i + 3] != '=') {
            out += static_cast<char>(group & 0xff);
        }
    }
    return out;
}
