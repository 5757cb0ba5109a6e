#include "rpc/codec/default/default_conversions.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "core/buffer/block_cache.h"
#include "core/buffer/scratch_buffer.h"
#include "core/compress/compress.h"
#include "core/crypto/body_cipher.h"
#include "core/json/pbjson/pbjson.h"
#include "core/time/timestamp.h"
#include "rpc/codec/common/verbose_log.h"
#include "rpc/codec/default/default_verbose_log.h"
#include "rpc/rpc_exception.h"

namespace kel {
namespace rpc {

namespace {

bool is_enciphered(int encryption) {
    return encryption != kEncryptionUndefined && encryption != kEncryptionNormal;
}

bool is_auto_compressed(int compress) {
    return compress == kCompressUndefined || compress == kCompressNormal;
}

// The message in the envelope's serialize type; false when protobuf cannot
// serialize it. Other types give no text and `*encoded` false.
bool serialize_body(const google::protobuf::Message& msg, int serialize, std::string& text, bool* encoded) {
    *encoded = false;
    if (serialize == kSerializeProtobuf) {
        if (!msg.SerializeToString(&text)) {
            return false;
        }
        *encoded = true;
    } else if (serialize == kSerializeJson) {
        kel::util::pbjson::pb2json(&msg, text, true, true);
        *encoded = true;
    }
    return true;
}

// The compress type a protobuf body of `size` bytes leaves with, when it is
// compressed and not enciphered; 0 when it goes another way.
int direct_compress_type(const RpcMessage& envelope, std::size_t size) {
    if (envelope.serialize_type() != kSerializeProtobuf || is_enciphered(envelope.encryption_type())) {
        return 0;
    }
    const int compress = envelope.compress_type();
    if (is_auto_compressed(compress)) {
        return size >= kAutoCompressThreshold ? kCompressSnappy : 0;
    }
    return kel::util::Compress::is_known_type(compress) ? compress : 0;
}

// The serialized bytes of a message as pieces: its large string and bytes
// fields by reference (protobuf's aliasing), the rest written into an area
// with room for the whole size. Pieces stay valid while the message and the
// area are unchanged.
class PieceOutput : public google::protobuf::io::ZeroCopyOutputStream {
public:
    PieceOutput(char* area, std::size_t size) : m_area(area), m_size(size) {}

    bool Next(void** data, int* size) override {
        close_piece();
        if (m_used == m_size) {
            return false;
        }
        // Small areas: protobuf copies a field that fits the area it holds
        // and refers to a longer one.
        const std::size_t n = std::min<std::size_t>(m_size - m_used, kArea);
        *data = m_area + m_used;
        *size = static_cast<int>(n);
        m_open = m_used;
        m_used += n;
        m_count += static_cast<int64_t>(n);
        return true;
    }
    void BackUp(int count) override {
        m_used -= static_cast<std::size_t>(count);
        m_count -= count;
    }
    int64_t ByteCount() const override { return m_count; }
    bool AllowsAliasing() const override { return true; }
    bool WriteAliasedRaw(const void* data, int size) override {
        close_piece();
        m_pieces.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(size));
        m_count += size;
        return true;
    }
    // The pieces in order; once the writing stream is gone.
    const std::vector<std::pair<const char*, std::size_t>>& pieces() {
        close_piece();
        return m_pieces;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    static constexpr std::size_t kArea = 4096;

    void close_piece() {
        if (m_open != kNone) {
            if (m_used > m_open) {
                m_pieces.emplace_back(m_area + m_open, m_used - m_open);
            }
            m_open = kNone;
        }
    }

    char* m_area;
    std::size_t m_size;
    std::size_t m_used = 0;
    std::size_t m_open = kNone;
    int64_t m_count = 0;
    std::vector<std::pair<const char*, std::size_t>> m_pieces;
};

// The message serialized as pieces (see PieceOutput) in `area`, which has
// room for its whole size; false when protobuf cannot serialize it.
bool serialize_pieces(const google::protobuf::Message& msg, kel::util::Buffer& area,
                      std::vector<std::pair<const char*, std::size_t>>& pieces) {
    PieceOutput output(area.write_addr(), area.writable_size());
    {
        google::protobuf::io::CodedOutputStream stream(&output);
        stream.EnableAliasing(true);
        msg.SerializeWithCachedSizes(&stream);
        if (stream.HadError()) {
            return false;
        }
    }
    pieces = output.pieces();
    return true;
}

// A message whose body is compressed without encipherment goes from the
// message through the thread's scratch blocks into its compressed text, with
// no whole-size string in between: true with `packed` made (and the
// envelope's type set as encode_body sets it); false when the body takes
// the general way.
bool serialize_compressed(const google::protobuf::Message& msg, RpcMessage& envelope, std::string& packed) {
    const std::size_t size = msg.ByteSizeLong();
    const int compress = direct_compress_type(envelope, size);
    if (compress == 0 || size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    kel::util::ScratchBuffer text(kel::util::ScratchBuffer::kFirst);
    text->assure_space(size);
    if (compress == kCompressSnappy) {
        // Large fields are compressed from the message itself: only the
        // rest of its bytes is written out first.
        std::vector<std::pair<const char*, std::size_t>> pieces;
        if (!serialize_pieces(msg, text.buffer(), pieces)) {
            return false;
        }
        kel::util::Compress::snappy_pieces_to_block(pieces.data(), pieces.size(), packed);
        envelope.set_compress_type(kCompressSnappy);
        return true;
    }
    if (!msg.SerializeToArray(text->write_addr(), static_cast<int>(size))) {
        return false;
    }
    text->produce(size);
    // Compressed straight into a cached block (given back to the cache once
    // the envelope is written, see define_f2b_frame). A failing deflate
    // leaves what it made, as the string form does.
    kel::util::Compress::compress_to_block(text->read_addr(), size, packed,
                                           static_cast<kel::util::Compress::CompressType>(compress));
    envelope.set_compress_type(static_cast<CompressType>(compress));
    return true;
}

template <typename Body, typename MutableBody, typename SetText>
bool write_body(const google::protobuf::Message* msg, const std::shared_ptr<google::protobuf::Message>& envelope,
                MutableBody mutable_body, SetText set_text) {
    auto* rpc = dynamic_cast<RpcMessage*>(envelope.get());
    if (msg == nullptr || rpc == nullptr) {
        return true;
    }
    Body* body = (rpc->*mutable_body)();
    body->set_type_name(msg->GetDescriptor()->full_name());
    std::string packed;
    if (serialize_compressed(*msg, *rpc, packed)) {
        set_text(body, std::move(packed));
        return true;
    }
    std::string text;
    bool encoded = false;
    if (!serialize_body(*msg, rpc->serialize_type(), text, &encoded)) {
        return false;
    }
    if (!encoded) {
        return true;
    }
    encode_body(text, *rpc);
    set_text(body, std::move(text));
    return true;
}

}  // namespace

uint64_t now_microseconds() {
    return kel::util::Timestamp::utc() / 1000;
}

namespace {

// Whether the top level of the envelope bytes holds a request (field 2,
// length-delimited); false also for bytes that do not parse.
bool holds_request(const char* data, std::size_t len) {
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const google::protobuf::uint8*>(data),
                                                 static_cast<int>(len));
    for (;;) {
        const uint32_t tag = input.ReadTag();
        if (tag == 0) {
            return false;
        }
        if (tag == google::protobuf::internal::WireFormatLite::MakeTag(
                       RpcMessage::kRequestFieldNumber, google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            return true;
        }
        if (!google::protobuf::internal::WireFormatLite::SkipField(&input, tag)) {
            return false;
        }
    }
}

// Parses a large request envelope with its body read into a cached block
// (release_request_body gives it back once the body is decoded); false when
// the bytes do not parse.
bool parse_large_request(const char* data, std::size_t len, RpcMessage& envelope) {
    std::string* body = envelope.mutable_request()->mutable_serialized_request();
    *body = kel::util::BlockCache::take(len);
    body->clear();  // the storage stays: parsing assigns into it
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const google::protobuf::uint8*>(data),
                                                 static_cast<int>(len));
    return envelope.MergeFromCodedStream(&input) && input.ConsumedEntireMessage();
}

using google::protobuf::internal::WireFormatLite;

// One length-delimited field found by a scan: its bytes from the tag on, and
// its content.
struct FieldRange {
    int begin = -1;  // offset of the tag
    int content = 0;  // offset of the content
    int end = 0;      // one past the content
};

// The longest tag or length varint protobuf's parser reads; CodedInputStream
// reads up to ten bytes and drops the bits above 32.
constexpr int kMaxParsedVarintBytes = 5;

// Reads a length as protobuf's parser does: at most five bytes, below 2^31.
bool read_parsed_length(google::protobuf::io::CodedInputStream& input, uint32_t* length) {
    const int begin = input.CurrentPosition();
    uint64_t value = 0;
    if (!input.ReadVarint64(&value) || input.CurrentPosition() - begin > kMaxParsedVarintBytes ||
        value > static_cast<uint64_t>(INT_MAX)) {
        return false;
    }
    *length = static_cast<uint32_t>(value);
    return true;
}

// Scans one message level of `size` bytes for the length-delimited field
// `number`: true with `range` set when the level scans and holds exactly one
// such field (offsets relative to `data`). The found field's tag and length
// are rewritten, never parsed by protobuf, so the scan reads tags and that
// length only as protobuf's parser would, and fails on anything else.
bool find_single_field(const char* data, int size, int number, FieldRange& range) {
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const google::protobuf::uint8*>(data), size);
    range = FieldRange();
    for (;;) {
        const int begin = input.CurrentPosition();
        const uint32_t tag = input.ReadTag();
        if (tag == 0) {
            return range.begin >= 0 && input.ConsumedEntireMessage() && input.CurrentPosition() == size;
        }
        if (input.CurrentPosition() - begin > kMaxParsedVarintBytes) {
            return false;
        }
        if (WireFormatLite::GetTagFieldNumber(tag) == number) {
            uint32_t length = 0;
            if (range.begin >= 0 || WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
                !read_parsed_length(input, &length) || length > static_cast<uint32_t>(size - input.CurrentPosition())) {
                return false;
            }
            range.begin = begin;
            range.content = input.CurrentPosition();
            range.end = range.content + static_cast<int>(length);
            if (!input.Skip(static_cast<int>(length))) {
                return false;
            }
        } else if (!WireFormatLite::SkipField(&input, tag)) {
            return false;
        }
    }
}

void append_varint(std::string& out, uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The envelope bytes of a request (or response) without its body (one
// request holding one body, else false), and where the body lies in `data`.
bool strip_body(const char* data, int size, bool response, std::string& stripped, const char** body,
                int* body_size) {
    const int outer_number = response ? static_cast<int>(RpcMessage::kResponseFieldNumber)
                                      : static_cast<int>(RpcMessage::kRequestFieldNumber);
    const int inner_number = response ? static_cast<int>(Response::kSerializedResponseFieldNumber)
                                      : static_cast<int>(Request::kSerializedRequestFieldNumber);
    FieldRange request;
    FieldRange text;
    if (!find_single_field(data, size, outer_number, request) ||
        !find_single_field(data + request.content, request.end - request.content, inner_number, text)) {
        return false;
    }
    const int content = request.end - request.content;
    const int removed = text.end - text.begin;
    stripped.reserve(static_cast<std::size_t>(size - removed));
    stripped.assign(data, static_cast<std::size_t>(request.begin));
    append_varint(stripped, WireFormatLite::MakeTag(outer_number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    append_varint(stripped, static_cast<uint32_t>(content - removed));
    stripped.append(data + request.content, static_cast<std::size_t>(text.begin));
    stripped.append(data + request.content + text.end, static_cast<std::size_t>(content - text.end));
    stripped.append(data + request.end, static_cast<std::size_t>(size - request.end));
    *body = data + request.content + text.content;
    *body_size = text.end - text.content;
    return true;
}

}  // namespace

bool defer_message_body(const google::protobuf::Message& msg, RpcMessage& envelope, DeferredBody& body) {
    const std::size_t size = msg.ByteSizeLong();
    if (direct_compress_type(envelope, size) != kCompressSnappy || size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    body.area.emplace(kel::util::ScratchBuffer::kFirst);
    kel::util::Buffer& area = body.area->buffer();
    area.assure_space(size);
    if (!serialize_pieces(msg, area, body.pieces)) {
        body.area.reset();
        body.pieces.clear();
        return false;
    }
    body.size = size;
    body.taken = true;
    envelope.set_compress_type(kCompressSnappy);
    return true;
}

bool defer_text_body(const std::string& text, RpcMessage& envelope, DeferredBody& body) {
    const int compress = envelope.compress_type();
    if (is_enciphered(envelope.encryption_type()) ||
        !(compress == kCompressSnappy || (is_auto_compressed(compress) && text.size() >= kAutoCompressThreshold)) ||
        text.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    body.pieces.assign(1, std::make_pair(text.data(), text.size()));
    body.size = text.size();
    body.taken = true;
    envelope.set_compress_type(kCompressSnappy);
    return true;
}

void write_frame_with_body(RpcMessage& envelope, DeferredBody& body, std::size_t headroom, std::string& out) {
    const bool is_request = envelope.has_request();
    const int outer_number = is_request ? static_cast<int>(RpcMessage::kRequestFieldNumber)
                                        : static_cast<int>(RpcMessage::kResponseFieldNumber);
    const int inner_number = is_request ? static_cast<int>(Request::kSerializedRequestFieldNumber)
                                        : static_cast<int>(Response::kSerializedResponseFieldNumber);
    // The envelope with a one-byte stand-in for the body marks where the
    // body goes; the rest of its bytes stay as protobuf writes them.
    if (is_request) {
        envelope.mutable_request()->set_serialized_request("x");
    } else {
        envelope.mutable_response()->set_serialized_response("x");
    }
    const std::string marked = envelope.SerializeAsString();
    FieldRange outer;
    FieldRange inner;
    if (!find_single_field(marked.data(), static_cast<int>(marked.size()), outer_number, outer) ||
        !find_single_field(marked.data() + outer.content, outer.end - outer.content, inner_number, inner)) {
        throw kel_exception(EncodeFail, "");
    }
    const char* base = marked.data();
    const auto prefix = [&](std::size_t n) {
        std::string text(base, static_cast<std::size_t>(outer.begin));
        std::string inner_head;
        append_varint(inner_head, WireFormatLite::MakeTag(inner_number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        append_varint(inner_head, static_cast<uint32_t>(n));
        const std::size_t outer_length = static_cast<std::size_t>(outer.end - outer.content) -
                                         static_cast<std::size_t>(inner.end - inner.begin) + inner_head.size() + n;
        append_varint(text, WireFormatLite::MakeTag(outer_number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        append_varint(text, static_cast<uint32_t>(outer_length));
        text.append(base + outer.content, static_cast<std::size_t>(inner.begin));
        text += inner_head;
        return text;
    };
    std::string suffix(base + outer.content + inner.end, static_cast<std::size_t>(outer.end - outer.content - inner.end));
    suffix.append(base + outer.end, marked.size() - static_cast<std::size_t>(outer.end));

    const std::size_t most = kel::util::Compress::snappy_max_compressed_length(body.size);
    const std::string widest = prefix(most);
    if (headroom + widest.size() + most + suffix.size() > static_cast<std::size_t>(INT_MAX)) {
        throw kel_exception(EncodeFail, "");
    }
    out = kel::util::BlockCache::take(headroom + widest.size() + most + suffix.size());
    char* guess = &out[headroom + widest.size()];
    const std::size_t n = kel::util::Compress::snappy_pieces_to(body.pieces.data(), body.pieces.size(), guess);
    const std::string head = prefix(n);
    char* at = &out[headroom + head.size()];
    if (at != guess) {
        std::memmove(at, guess, n);  // shorter length fields than the widest guess
    }
    std::memcpy(&out[headroom], head.data(), head.size());
    std::memcpy(at + n, suffix.data(), suffix.size());
    const std::size_t used = headroom + head.size() + n + suffix.size();
    if (used < out.size() / 2) {
        // The body compressed well: the frame moves to a string of its own
        // size (a short copy) and the wide block goes back to the cache as
        // it is; shortened, it would have its unused tail written over to
        // be kept.
        std::string fitted(out.data(), used);
        kel::util::BlockCache::give(std::move(out));
        out = std::move(fitted);
    } else {
        out.resize(used);
    }
    // The envelope keeps no stand-in.
    if (is_request) {
        envelope.mutable_request()->clear_serialized_request();
    } else {
        envelope.mutable_response()->clear_serialized_response();
    }
}

namespace {

// The envelope of a large snappy-compressed, not enciphered request (or
// reply, `response`; not a push) parsed without its body, unless it is to
// be logged with `verbose`; `body` and `body_size` tell where the body lies
// in `data`. Null for any other frame, which the general parse reads.
// Taken only where the two parses agree: the frame holds one request (or
// response) with one body, and the envelope without it parses; everything
// else keeps its place, so that envelope reads as the whole one does but
// for the body. A reply whose Response holds an error besides its body
// (whichever comes last wins the oneof) is left to the general parse.
std::shared_ptr<RpcMessage> parse_without_body(const char* data, std::size_t len, bool response, bool verbose,
                                               EncryptionType default_encryption, const char** body,
                                               int* body_size) {
    if (len < kel::util::BlockCache::kMinBlock || len > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    std::string stripped;
    if (!strip_body(data, static_cast<int>(len), response, stripped, body, body_size)) {
        return nullptr;
    }
    auto envelope = std::make_shared<RpcMessage>();
    if (!envelope->ParseFromString(stripped)) {
        return nullptr;
    }
    const int encryption =
        envelope->encryption_type() != kEncryptionUndefined ? envelope->encryption_type() : default_encryption;
    // Pushes keep their body: their payload is read from the envelope.
    if (envelope->compress_type() != kCompressSnappy || is_enciphered(encryption) ||
        (response ? !envelope->has_response() || !envelope->push_topic_name().empty() ||
                        envelope->response().has_error()
                  : !envelope->has_request()) ||
        (verbose && !envelope->disable_verbose_log())) {
        return nullptr;
    }
    return envelope;
}

// Decompresses a snappy body straight into the frame's decoded_body, a
// block of the block cache; false, with the block given back, when it does
// not decompress.
bool decode_into_block(const char* body, std::size_t size, CommMessage& frame) {
    if (!kel::util::Compress::uncompress_to_block(body, size, frame.decoded_body,
                                                  kel::util::Compress::kCompressSnappy,
                                                  kel::net::kDefaultPacketMaxLength)) {
        kel::util::BlockCache::give(std::move(frame.decoded_body));
        return false;
    }
    frame.body_decoded = true;
    return true;
}

}  // namespace

bool parse_decoded_reply(const char* data, std::size_t len, bool verbose, EncryptionType default_encryption,
                         CommMessage& frame) {
    const char* body = nullptr;
    int body_size = 0;
    std::shared_ptr<RpcMessage> envelope =
        parse_without_body(data, len, true, verbose, default_encryption, &body, &body_size);
    // A body that does not decompress is left to f2m, which reports it as it
    // does for every body.
    if (!envelope || !decode_into_block(body, static_cast<std::size_t>(body_size), frame)) {
        return false;
    }
    frame.message = std::move(envelope);
    return true;
}

bool parse_request_leaving_body(const char* data, std::size_t len, bool verbose, EncryptionType default_encryption,
                                std::string* owner, CommMessage& frame) {
    const char* body = nullptr;
    int body_size = 0;
    std::shared_ptr<RpcMessage> envelope =
        parse_without_body(data, len, false, verbose, default_encryption, &body, &body_size);
    if (!envelope) {
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(body_size);
    if (owner != nullptr) {
        // A large string moves with its storage: the body stays where it is.
        assert(body >= owner->data() && body + size <= owner->data() + owner->size());
        frame.undecoded_offset = static_cast<std::size_t>(body - owner->data());
        frame.undecoded_bytes = std::move(*owner);
    } else {
        frame.undecoded_bytes = kel::util::BlockCache::take(size);
        std::memcpy(frame.undecoded_bytes.data(), body, size);
        frame.undecoded_offset = 0;
    }
    frame.undecoded_size = size;
    frame.body_undecoded = true;
    frame.message = std::move(envelope);
    return true;
}

void release_request_body(CommMessage& frame) {
    frame.release_undecoded_body();
    if (frame.body_decoded) {
        kel::util::BlockCache::give(std::move(frame.decoded_body));
        frame.body_decoded = false;
    }
    auto* rpc = dynamic_cast<RpcMessage*>(frame.message.get());
    if (rpc != nullptr && rpc->has_request()) {
        kel::util::BlockCache::give(std::move(*rpc->mutable_request()->mutable_serialized_request()));
    }
}

std::shared_ptr<google::protobuf::Message> defined_b2f_codec(const char* data, std::size_t len, bool verbose,
                                                             bool reduced, const RuntimeContext* runtime,
                                                             bool expect_request) {
    auto envelope = std::make_shared<RpcMessage>();
    if (len > static_cast<std::size_t>(INT_MAX)) {
        throw kel_exception(DecodeFail, "ParseFromArray failed");
    }
    const bool large = expect_request && len >= kel::util::BlockCache::kMinBlock && holds_request(data, len);
    if (large ? !parse_large_request(data, len, *envelope)
              : !envelope->ParseFromArray(data, static_cast<int>(len))) {
        throw kel_exception(DecodeFail, "ParseFromArray failed");
    }
    if (verbose && !envelope->disable_verbose_log()) {
        auto copy = std::make_shared<RpcMessage>(*envelope);
        const uint64_t received = now_microseconds();
        post_verbose_log(runtime, [copy = std::move(copy), reduced, received]() mutable {
            verbose_log(std::move(copy), false, reduced, received);
        });
    }
    return envelope;
}

kel::util::Buffer define_f2b_codec(const std::shared_ptr<google::protobuf::Message>& msg, bool reduced,
                                   const RuntimeContext* runtime) {
    kel::util::Buffer out;
    std::shared_ptr<RpcMessage> envelope = std::dynamic_pointer_cast<RpcMessage>(msg);
    if (!envelope) {
        return out;
    }
    const std::size_t size = envelope->ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw kel_exception(EncodeFail, "");
    }
    out.assure_space(size);
    if (!envelope->SerializeToArray(out.write_addr(), static_cast<int>(size))) {
        out.clear();
        throw kel_exception(EncodeFail, "");
    }
    out.produce(size);
    if (!envelope->disable_verbose_log()) {
        // The bytes are made: the line may work on the envelope itself.
        post_verbose_log(runtime, [envelope = std::move(envelope), reduced]() mutable {
            verbose_log(std::move(envelope), true, reduced, 0);
        });
    }
    return out;
}

bool define_f2b_frame(const std::shared_ptr<RpcMessage>& envelope, bool reduced, const RuntimeContext* runtime,
                      std::size_t headroom, std::string& out) {
    const std::size_t size = envelope->ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw kel_exception(EncodeFail, "");
    }
    out = kel::util::BlockCache::take(headroom + size);
    auto* begin = reinterpret_cast<google::protobuf::uint8*>(&out[headroom]);
    if (envelope->SerializeWithCachedSizesToArray(begin) != begin + size) {
        out.clear();
        throw kel_exception(EncodeFail, "");
    }
    if (!envelope->disable_verbose_log()) {
        post_verbose_log(runtime, [envelope, reduced]() mutable { verbose_log(std::move(envelope), true, reduced, 0); });
        return true;
    }
    // The body is written into the frame: its storage is kept for the next
    // large body (the envelope is spent once it is written).
    if (envelope->has_request()) {
        kel::util::BlockCache::give(std::move(*envelope->mutable_request()->mutable_serialized_request()));
    } else if (envelope->has_response() && envelope->response().has_serialized_response()) {
        kel::util::BlockCache::give(std::move(*envelope->mutable_response()->mutable_serialized_response()));
    }
    return true;
}

bool defined_m2f_request_codec(const google::protobuf::Message* msg,
                               std::shared_ptr<google::protobuf::Message> envelope) {
    return write_body<Request>(msg, envelope, &RpcMessage::mutable_request,
                               [](Request* body, std::string&& text) { body->set_serialized_request(std::move(text)); });
}

bool defined_m2f_response_codec(const google::protobuf::Message* msg,
                                std::shared_ptr<google::protobuf::Message> envelope) {
    return write_body<Response>(msg, envelope, &RpcMessage::mutable_response, [](Response* body, std::string&& text) {
        body->set_serialized_response(std::move(text));
    });
}

void encode_body(std::string& text, RpcMessage& envelope) {
    if (is_enciphered(envelope.encryption_type())) {
        text = kel::util::encrypt_special(text);
    }
    const int compress = envelope.compress_type();
    if (is_auto_compressed(compress)) {
        if (text.size() >= kAutoCompressThreshold) {
            text = kel::util::Compress::compress(text, kel::util::Compress::kCompressSnappy);
            envelope.set_compress_type(kCompressSnappy);
        }
    } else if (kel::util::Compress::is_known_type(compress)) {
        text = kel::util::Compress::compress(text, static_cast<kel::util::Compress::CompressType>(compress));
    } else {
        throw std::runtime_error("compress failed, because compression type is not yet supported.");
    }
}

void encode_body(const std::string& text, std::string& out, RpcMessage& envelope) {
    const std::string* source = &text;
    std::string enciphered;
    if (is_enciphered(envelope.encryption_type())) {
        enciphered = kel::util::encrypt_special(text);
        source = &enciphered;
    }
    const int compress = envelope.compress_type();
    if (is_auto_compressed(compress)) {
        if (source->size() >= kAutoCompressThreshold) {
            out = kel::util::Compress::compress(*source, kel::util::Compress::kCompressSnappy);
            envelope.set_compress_type(kCompressSnappy);
        } else if (source == &enciphered) {
            out = std::move(enciphered);
        } else {
            out = text;
        }
    } else if (kel::util::Compress::is_known_type(compress)) {
        out = kel::util::Compress::compress(*source, static_cast<kel::util::Compress::CompressType>(compress));
    } else {
        throw std::runtime_error("compress failed, because compression type is not yet supported.");
    }
}

bool needs_decoding(int compress, int encryption) {
    return !is_auto_compressed(compress) || is_enciphered(encryption);
}

std::string decode_body(const std::string& body, int compress, int encryption, std::size_t max_length) {
    std::string text;
    if (is_auto_compressed(compress)) {
        text = body;
    } else if (!kel::util::Compress::is_known_type(compress)) {
        throw kel_exception(DecodeFail, "unsupported compress type " + std::to_string(compress));
    } else if (!kel::util::Compress::uncompress(body, text, static_cast<kel::util::Compress::CompressType>(compress),
                                                max_length)) {
        throw kel_exception(DecodeFail, "uncompress failed, compress type " + std::to_string(compress));
    }
    if (is_enciphered(encryption)) {
        if (encryption < kEncryptionDes || encryption > kEncryptionAesBase64) {
            throw kel_exception(DecodeFail, "unsupported encryption type " + std::to_string(encryption));
        }
        std::string plain;
        if (!kel::util::decrypt_special(text, plain)) {
            throw kel_exception(DecodeFail, "decrypt failed, encryption type " + std::to_string(encryption));
        }
        text = std::move(plain);
    }
    return text;
}

namespace {

// Reads `out` from a body that needs no more decoding, in the frame's
// serialization (protobuf or JSON).
void parse_body(const std::string& body, int serialize, bool is_request, google::protobuf::Message& out) {
    if (serialize == kSerializeProtobuf) {
        if (!out.ParseFromString(body)) {
            throw kel_exception(DecodeFail, is_request ? "serialized_request ParseFromString failed"
                                                       : "serialized_response ParseFromString failed");
        }
        return;
    }
    std::string error;
    if (kel::util::pbjson::json2pb(body, &out, error, true) != 0) {
        throw kel_exception(DecodeFail, (is_request ? "serialized_request json2pb failed "
                                                    : "serialized_response ParseFromString failed ") +
                                            error);
    }
}

}  // namespace

void defined_f2m_codec(const std::shared_ptr<CommMessage>& frame, google::protobuf::Message& out,
                       SerializeType default_serialize, EncryptionType default_encryption) {
    const auto* rpc = frame ? dynamic_cast<const RpcMessage*>(frame->message.get()) : nullptr;
    if (rpc == nullptr) {
        throw kel_exception(DecodeFail, "defined_f2m_codec comm_msg is not RpcMessage.");
    }
    const int serialize = rpc->serialize_type() != kSerializeUndefined ? rpc->serialize_type() : default_serialize;
    const int encryption =
        rpc->encryption_type() != kEncryptionUndefined ? rpc->encryption_type() : default_encryption;
    const int compress = rpc->compress_type();

    const std::string* body = nullptr;
    bool is_request = false;
    if (rpc->has_response() && frame->body_decoded) {
        // Decoded while the envelope was parsed (see below).
    } else if (rpc->has_response()) {
        const Response& response = rpc->response();
        if (!response.has_serialized_response()) {
            if (response.has_error()) {
                throw kel_exception(static_cast<ErrorCode>(response.error().code()), response.error().message(),
                                    false);
            }
            throw kel_exception(DecodeFail, "EmptyResponse");
        }
        body = &response.serialized_response();
    } else if (rpc->has_request()) {
        body = &rpc->request().serialized_request();
        is_request = true;
    } else {
        throw kel_exception(DecodeFail, "defined_f2m_codec failed.");
    }
    if (serialize != kSerializeProtobuf && serialize != kSerializeJson) {
        throw kel_exception(DecodeFail, "unsupported serialize type " + std::to_string(serialize));
    }
    if (frame->body_undecoded) {
        // Left undecoded by the envelope's parse (a snappy body):
        // decompressed now that the call is served, and its bytes go back
        // at once.
        const bool decoded = decode_into_block(frame->undecoded_body(), frame->undecoded_size, *frame);
        frame->release_undecoded_body();
        if (!decoded) {
            throw kel_exception(DecodeFail, "uncompress failed, compress type " + std::to_string(compress));
        }
    }
    if (frame->body_decoded) {
        // Decoded while the envelope was parsed, or just above.
        parse_body(frame->decoded_body, serialize, is_request, out);
        return;
    }

    if (serialize == kSerializeProtobuf && !is_auto_compressed(compress) && !is_enciphered(encryption) &&
        kel::util::Compress::is_known_type(compress)) {
        // Decompressed into the thread's scratch block and parsed from there.
        kel::util::ScratchBuffer text(kel::util::ScratchBuffer::kFirst);
        if (!kel::util::Compress::uncompress(body->data(), body->size(), text.buffer(),
                                             static_cast<kel::util::Compress::CompressType>(compress),
                                             kel::net::kDefaultPacketMaxLength)) {
            throw kel_exception(DecodeFail, "uncompress failed, compress type " + std::to_string(compress));
        }
        if (text->size() > static_cast<std::size_t>(INT_MAX) ||
            !out.ParseFromArray(text->read_addr(), static_cast<int>(text->size()))) {
            throw kel_exception(DecodeFail, is_request ? "serialized_request ParseFromString failed"
                                                       : "serialized_response ParseFromString failed");
        }
        return;
    }
    std::string decoded;
    if (needs_decoding(compress, encryption)) {
        decoded = decode_body(*body, compress, encryption);
        body = &decoded;
    }
    parse_body(*body, serialize, is_request, out);
}

}  // namespace rpc
}  // namespace kel
