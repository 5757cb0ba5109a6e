/*
 * Implements gRPC over HTTP/2 for the server and client codecs. Incoming bytes collect in a decode
 * buffer; consume_until_stream drives the H2Context frame by frame and reports peer window changes
 * to the H2FlowSender. The server turns each completed request stream into an Http2Frame. The
 * client splits reply bodies into gRPC messages queued in m_replies. Outgoing HEADERS, DATA and
 * trailers are HPACK-encoded through the context and sent by the flow sender. The sender and the
 * context both append to one H2Output, which flush_or_end hands to the session with the codec's
 * lock released.
 */
#include "rpc/codec/http/v2/http2_codec.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <string>
#include <tuple>
#include <utility>

#include "core/buffer/block_cache.h"
#include "core/compress/compress.h"
#include "core/log/log.h"
#include "http/v2/h2_context.h"
#include "http/v2/h2_frame.h"
#include "http/v2/h2_stream_context.h"
#include "net/base/stream_packer.h"
#include "rpc/codec/http/v2/h2_unpacker.h"
#include "rpc/rpc_exception.h"
#include "rpc/transports/rpc_session.h"
#include "rpc/transports/tcp/rpc_client_session.h"
#include "rpc/transports/tcp/rpc_server_session.h"

namespace kel {
namespace rpc {

namespace {

using kel::http::H2ConsumeResult;
using kel::http::H2Context;
using kel::http::H2StreamContext;
using kel::http::HPackHeader;
using kel::http::HPackOptions;

// A gRPC message starts with a one-byte flag (0: not compressed) and a four-byte big-endian
// payload length.
constexpr std::size_t kGrpcPrefixSize = 5;
constexpr const char* kGrpcContentType = "application/grpc";
constexpr const char* kGrpcAcceptEncoding = "identity,gzip";

// Unsigned bytes keep high bits from sign-extending into the result.
uint32_t load_be32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// Appends `message` as one gRPC message (flag 0, length, payload),
// serialized in place; false when it does not serialize.
bool append_grpc_message(kel::util::Buffer& out, const google::protobuf::Message& message) {
    // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on. The INT_MAX
    // bound is checked before anything is written.
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    // Space is reserved and written in place; produce() runs only after serialization succeeds, so
    // a failure leaves the readable bytes of `out` as they were.
    out.assure_space(kGrpcPrefixSize + size);
    char* at = out.write_addr();
    at[0] = 0;
    kel::http::save_uint32(at + 1, static_cast<uint32_t>(size));
    auto* payload = reinterpret_cast<uint8_t*>(at + kGrpcPrefixSize);
    // Success is judged by the end pointer: it must land exactly `size` bytes past the payload
    // start.
    if (message.SerializeWithCachedSizesToArray(payload) != payload + size) {
        return false;
    }
    out.produce(kGrpcPrefixSize + size);
    return true;
}

// The payload places of a message laid out by H2FlowSender::lay_out, as a
// protobuf output stream; the first `skip` bytes (the gRPC prefix) are
// left out.
class PiecesOutput : public google::protobuf::io::ZeroCopyOutputStream {
public:
    // `pieces` is held by reference, so the vector must outlive this stream.
    PiecesOutput(char* base, const std::vector<H2FlowSender::Piece>& pieces, std::size_t skip)
        : m_base(base), m_pieces(pieces), m_skip(skip) {}

    // Each call hands out the next piece's area, less any prefix bytes still to skip. Example:
    // skip 5 with pieces of 16384 and 100 bytes yields areas of 16379 and then 100. A piece wholly
    // covered by the skip is passed over.
    bool Next(void** data, int* size) override {
        while (m_next < m_pieces.size()) {
            const H2FlowSender::Piece& piece = m_pieces[m_next++];
            const std::size_t cut = std::min(m_skip, piece.len);
            m_skip -= cut;
            if (piece.len == cut) {
                continue;
            }
            // A piece is one frame's payload: at most 16 MiB.
            *data = m_base + piece.offset + cut;
            *size = static_cast<int>(piece.len - cut);
            m_count += *size;
            return true;
        }
        return false;
    }
    // Only the count is lowered. Bytes backed up stay unwritten, and write_grpc_message detects
    // that through ByteCount().
    void BackUp(int count) override { m_count -= count; }
    int64_t ByteCount() const override { return m_count; }

private:
    char* m_base;
    const std::vector<H2FlowSender::Piece>& m_pieces;
    std::size_t m_skip;
    std::size_t m_next = 0;
    int64_t m_count = 0;
};

// Writes one gRPC message of `message` (`size` bytes serialized, sizes
// cached) into the payload places of a laid-out message.
bool write_grpc_message(char* base, const std::vector<H2FlowSender::Piece>& pieces,
                        const google::protobuf::Message& message, std::size_t size) {
    // A frame holds at least 16384 bytes: the prefix is in the first one.
    if (pieces.empty() || pieces.front().len < kGrpcPrefixSize) {
        return false;
    }
    // The prefix takes the first five bytes of the first piece, which is why that piece must hold
    // at least kGrpcPrefixSize bytes.
    char* prefix = base + pieces.front().offset;
    prefix[0] = 0;
    kel::http::save_uint32(prefix + 1, static_cast<uint32_t>(size));
    // An empty message is the prefix alone; no output stream is needed.
    if (size == 0) {
        return true;
    }
    PiecesOutput stream(base, pieces, kGrpcPrefixSize);
    bool ok = false;
    {
        // The scope ends the CodedOutputStream before ByteCount() is read, since its destructor
        // backs up the unused tail of its last area.
        google::protobuf::io::CodedOutputStream out(&stream);
        message.SerializeWithCachedSizes(&out);
        ok = !out.HadError();
    }
    // Succeeds only when the pieces took exactly `size` bytes. Pieces too small for the message
    // make the coded stream report an error.
    return ok && stream.ByteCount() == static_cast<int64_t>(size);
}

// `data` must hold the sum of the piece lengths; it is copied piece after piece, in order.
void copy_into_pieces(char* base, const std::vector<H2FlowSender::Piece>& pieces, const char* data) {
    for (const H2FlowSender::Piece& piece : pieces) {
        std::memcpy(base + piece.offset, data, piece.len);
        data += piece.len;
    }
}

// The payloads of a laid-out message in one block.
std::string gather_pieces(const std::string& wire, const std::vector<H2FlowSender::Piece>& pieces,
                          std::size_t len) {
    // Takes a block of `len` bytes and copies the payloads back to back. This undoes the scatter
    // when a laid-out message cannot be committed.
    std::string block = kel::util::BlockCache::take(len);
    std::size_t at = 0;
    for (const H2FlowSender::Piece& piece : pieces) {
        std::memcpy(&block[at], wire.data() + piece.offset, piece.len);
        at += piece.len;
    }
    return block;
}

// One gRPC message of `message` (`size` bytes serialized, sizes cached) in
// a block of its own.
bool serialize_grpc_message(const google::protobuf::Message& message, std::size_t size, std::string& block) {
    // The block becomes the body pointer passed to send(); the caller gives it back to the cache
    // afterwards.
    block = kel::util::BlockCache::take(kGrpcPrefixSize + size);
    block[0] = 0;
    kel::http::save_uint32(&block[1], static_cast<uint32_t>(size));
    auto* payload = reinterpret_cast<uint8_t*>(&block[kGrpcPrefixSize]);
    return message.SerializeWithCachedSizesToArray(payload) == payload + size;
}

// Every block goes through the connection's one HPACK encoder, so its table state is shared with
// all other blocks. The blocks must therefore reach the peer in the order they were encoded.
void encode_field(H2Context& context, kel::util::Buffer& out, const std::string& name, const std::string& value,
                  int indexing) {
    HPackOptions options;
    options.indexing = indexing;
    context.hpacker().encode(&out, HPackHeader(name, value), options);
}

// The head of the frame at the front of `buffer`, read before the context
// consumes it, so that the codec learns of the peer's window changes.
struct PeekedFrame {
    bool valid = false;
    uint32_t length = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    int stream_id = 0;
    uint32_t word = 0;  // first four payload bytes
};

// Copies up to 13 bytes without consuming them. It decodes a 24-bit length, the type, the flags,
// and a 31-bit stream id with the reserved bit masked. `word` is set only when four payload bytes
// are buffered. A buffer shorter than a frame head gives an invalid peek.
PeekedFrame peek_frame(const kel::util::Buffer& buffer) {
    PeekedFrame peek;
    unsigned char b[kel::http::FRAME_HEAD_SIZE + 4] = {0};
    const std::size_t n = buffer.copy_to(b, sizeof(b));
    if (n < kel::http::FRAME_HEAD_SIZE) {
        return peek;
    }
    peek.length = (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[1]) << 8) | b[2];
    peek.type = b[3];
    peek.flags = b[4];
    peek.stream_id = static_cast<int>(load_be32(reinterpret_cast<const char*>(b + 5)) & 0x7FFFFFFFu);
    if (n == sizeof(b)) {
        peek.word = load_be32(reinterpret_cast<const char*>(b + 9));
    }
    peek.valid = true;
    return peek;
}

// Tells the sender what a consumed frame changed of the peer's windows;
// `consumed` is the number of bytes the context took.
void apply_peeked(const PeekedFrame& peek, std::size_t consumed, H2Context& context, H2FlowSender& sender,
                  bool open_uploading_streams) {
    // The peek applies only when the context took exactly this one frame (head plus `length`); any
    // other count means the consumed bytes were not the peeked frame.
    if (!peek.valid || consumed != kel::http::FRAME_HEAD_SIZE + peek.length) {
        return;
    }
    switch (peek.type) {
        case kel::http::H2_FRAME_WINDOW_UPDATE:
            // A WINDOW_UPDATE payload is exactly four bytes. The increment masks off the reserved
            // bit.
            if (peek.length == 4) {
                const uint32_t increment = peek.word & 0x7FFFFFFFu;
                // Only the server passes true here. A stream the context knows but the sender does
                // not, because its request is still arriving, is opened first so the credit is
                // kept rather than ignored.
                if (peek.stream_id != 0 && open_uploading_streams && !sender.has_stream(peek.stream_id) &&
                    context.find_stream(peek.stream_id) != nullptr) {
                    // A request still arriving: its reply will use this credit.
                    sender.open_stream(peek.stream_id);
                }
                sender.on_window_update(peek.stream_id, increment);
            }
            break;
        case kel::http::H2_FRAME_SETTINGS:
            // A SETTINGS ACK carries no values. Otherwise the context has already applied the
            // frame, so the peer's new initial window is read back from it.
            if (!(peek.flags & kel::http::H2_FLAGS_ACK)) {
                sender.on_initial_window(context.remote_settings().stream_window_size);
            }
            break;
        case kel::http::H2_FRAME_RST_STREAM:
            // Whatever waited for the reset stream is forgotten.
            sender.close_stream(peek.stream_id);
            break;
        default:
            break;
    }
}

const char* consume_failure(int code) {
    return code == kel::http::H2_CONSUME_NOT_H2 ? "the peer does not speak http2"
                                                : "the http2 connection failed";
}

// Fails the connection with TooLongFrame when `stream` holds more than
// `limit` body bytes; a stream that ended (not `partial`) is freed first.
void check_stream_length(H2StreamContext* stream, bool partial, std::size_t limit, kel::util::Buffer& buffer,
                         const char* what) {
    // A partial stream is still in the context's table and is left to it. An ended stream belongs
    // to the caller and is deleted here, before the throw.
    if (stream->body().readable_size() <= limit) {
        return;
    }
    const int stream_id = stream->stream_id();
    if (!partial) {
        delete stream;
    }
    // Clearing the buffer keeps the bytes after the failing stream from being parsed.
    buffer.clear();
    throw kel_exception(TooLongFrame, std::string(what) + " on stream " + std::to_string(stream_id) +
                                          " is longer than " + std::to_string(limit) + " bytes");
}

// Consumes frames from `buffer` until one hands back a stream, which is
// returned, or more bytes are needed (null). The first frame read completes
// the connection preface (`ready`); flow-control frames reach `sender`. A
// pass that has produced kFlushEveryControlFrames control frames stops early
// (null, `flush_wanted` set) so that the caller hands them over. A broken
// connection throws DecodeFail and drops the buffered bytes.
H2StreamContext* consume_until_stream(H2Context& context, H2FlowSender& sender, kel::util::Buffer& buffer,
                                      bool& ready, bool server, H2Output& output, bool& flush_wanted) {
    for (;;) {
        // Before the preface is complete there is no frame head to peek; the first successful
        // consume only sets `ready`.
        const PeekedFrame peek = ready ? peek_frame(buffer) : PeekedFrame();
        kel::util::BufferIterator it(&buffer);
        const std::size_t before = it.bytes_left();
        // The buffer is consumed by exactly what the iterator advanced. On MORE nothing is removed
        // and the caller waits for more bytes.
        const H2ConsumeResult result = context.consume(it);
        if (result.code == kel::http::H2_CONSUME_MORE) {
            return nullptr;
        }
        const std::size_t consumed = before - it.bytes_left();
        buffer.consume(consumed);
        if (result.code != kel::http::H2_CONSUME_OK) {
            buffer.clear();
            throw kel_exception(DecodeFail, consume_failure(result.code));
        }
        if (!ready) {
            ready = true;
            continue;
        }
        apply_peeked(peek, consumed, context, sender, server);
        if (result.msg != nullptr) {
            return static_cast<H2StreamContext*>(result.msg);
        }
        // Checked only after frames that produced no stream, counting control frames the context
        // appended since the last flush.
        if (output.pending_control() >= H2Output::kFlushEveryControlFrames) {
            flush_wanted = true;
            return nullptr;
        }
    }
}

// When the next DATA frame would not fit a stream's body, makes room for
// the rest of its first gRPC message as the length prefix announces it, but
// never more than four times what has arrived (a peer's claim alone
// reserves little): a large message is moved a few times while it arrives
// rather than at every growth step of the buffer.
void reserve_message(kel::util::Buffer& body, std::size_t limit, std::size_t frame) {
    // Example: 1000 bytes held, prefix announcing 1,000,000, 100 bytes writable and a 16384-byte
    // frame size. whole is 1,000,005, and min(1,000,005, 4000) - 1000 asks for 3000 more bytes of
    // space. Nothing is done while the next frame still fits.
    const std::size_t have = body.readable_size();
    if (have < kGrpcPrefixSize || body.writable_size() >= frame) {
        return;
    }
    const std::size_t whole = kGrpcPrefixSize + load_be32(body.read_addr() + 1);
    // A message already whole needs no room. One over `limit` gets none either, since
    // check_stream_length rejects it.
    if (whole <= have || whole > limit) {
        return;
    }
    body.assure_space(std::min(whole, have * 4) - have);
}

// The output's sink and progress: the given writer, else the connection's
// non-blocking hand-off.
template <typename Session>
H2Output::Sink output_sink(const H2Output::Sink& writer, Session* connection) {
    // A writer given to the codec replaces the session, and its own progress then goes with it. If
    // that progress is empty, H2Output counts each message as written at hand-off.
    if (writer) {
        return writer;
    }
    return [connection](const char* data, std::size_t len) {
        // A null connection makes every hand-off report failure.
        return connection != nullptr && connection->post_packet(data, len);
    };
}

template <typename Session>
H2Output::Progress output_progress(const H2Output::Sink& writer, const H2Output::Progress& progress,
                                   Session* connection) {
    if (writer) {
        return progress;
    }
    return [connection]() {
        H2Output::Totals totals;
        if (connection != nullptr) {
            // A null connection reports zero totals. A ticket of 0 is at or below passed 0, so its
            // owed entry is released at the next flush.
            std::tie(totals.queued, totals.passed) = connection->send_totals();
        }
        return totals;
    };
}

constexpr const char* kFloodText = "the http2 peer does not read the control frames it provokes";

// Hands what the codec wrote to the session with the codec's lock released.
// A peer owing too many control frames (it provokes acknowledgements and
// never reads them) gets GOAWAY ENHANCE_YOUR_CALM and the connection fails.
void flush_or_end(std::unique_lock<std::mutex>& lock, H2Output& output, kel::http::H2Context& context,
                  kel::util::Buffer& decode_buffer, const char* peer) {
    // The lock stays released on every path out, the throw included. Callers that continue
    // decoding relock first.
    lock.unlock();
    // Returns when the hand-off worked, or when it failed only because the connection is gone.
    if (output.flush() || !output.flooded()) {
        return;
    }
    lock.lock();
    // Only a connection not already closing logs the warning; GOAWAY is requested either way.
    const bool ending = !context.is_closed();
    context.go_away(kel::http::H2_ENHANCE_YOUR_CALM);
    decode_buffer.clear();
    lock.unlock();
    if (ending) {
        KEL_LOG_WARN << "grpc connection ended with GOAWAY ENHANCE_YOUR_CALM: more than "
                     << H2Output::kMaxOwedControlFrames << " control frames owed to " << peer
                     << " that does not read";
    }
    throw kel_exception(DecodeFail, kFloodText);
}

}  // namespace

// ---- gRPC messages ---------------------------------------------------------

std::string grpc_percent_encode(const std::string& text) {
    // Bytes below 0x20, above 0x7E, and '%' itself become %XX in upper-case hex. Example: "a%b"
    // becomes "a%25b" and a newline becomes "%0A".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E || c == '%') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string grpc_percent_decode(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' counts only with two hex digits after it, either case. "%4" at the end or "%zz" is
        // copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void h2_f2m_codec(std::shared_ptr<CommMessage> frame, google::protobuf::Message& message) {
    // Any CommMessage that is not an Http2Frame is rejected.
    auto* h2 = dynamic_cast<Http2Frame*>(frame.get());
    if (h2 == nullptr) {
        throw kel_exception(DecodeFail, "grpc frame is not an http2 frame");
    }
    const kel::util::Buffer& body = h2->body();
    const std::size_t size = body.readable_size();
    if (size > 0) {
        // A non-empty body must be exactly one gRPC message: prefix length plus five equals the
        // body size. Two messages, or one cut short, fail. Widening to 64 bits keeps length plus
        // five from wrapping.
        if (size < kGrpcPrefixSize ||
            static_cast<uint64_t>(load_be32(body.read_addr() + 1)) + kGrpcPrefixSize != size) {
            KEL_LOG_ERROR << "remove_grpc_prefix failed";
            throw kel_exception(DecodeFail, "remove_grpc_prefix failed, body of " + std::to_string(size) +
                                                " bytes is not one grpc message");
        }
    }
    const kel::http::HttpHeader& header = h2->header();
    const std::string& status = header.get_header("grpc-status");
    // A non-zero status ends decoding with an exception carrying that code and the percent-decoded
    // grpc-message.
    if (!status.empty() && status != "0") {
        char* end = nullptr;
        const long code = std::strtol(status.c_str(), &end, 10);
        // strtol must consume the whole string and fit an int. "14" passes; "14x" fails.
        if (end == status.c_str() || *end != '\0' || code < INT_MIN || code > INT_MAX) {
            throw kel_exception(DecodeFail, "grpc-status is not a number");
        }
        throw kel_exception(static_cast<ErrorCode>(code), grpc_percent_decode(header.get_header("grpc-message")),
                            false);
    }
    // Only a reply has no request path, so only replies must bring a status or a message.
    const bool is_reply = header.uri().path().empty();
    if (is_reply && status.empty() && size == 0) {
        throw kel_exception(DecodeFail, "grpc reply ended without grpc-status, http status " +
                                            std::to_string(static_cast<int>(header.status_code())));
    }
    if (is_reply && size == 0) {
        // Success without a message: there is no response to hand over.
        throw kel_exception(DecodeFail, "grpc reply ended with grpc-status 0 and no message");
    }
    // A request with an empty body leaves `message` untouched.
    if (size == 0) {
        return;
    }
    const char* payload = body.read_addr() + kGrpcPrefixSize;
    const std::size_t length = size - kGrpcPrefixSize;
    bool parsed = false;
    // Any non-zero flag byte is treated as gzip; no other compression is tried.
    if (body.read_addr()[0] != 0) {
        std::string plain;
        if (!kel::util::Compress::uncompress(payload, length, plain, kel::util::Compress::kCompressGzip)) {
            throw kel_exception(DecodeFail, "grpc message does not gunzip");
        }
        parsed = message.ParseFromString(plain);
    } else {
        parsed = message.ParseFromArray(payload, static_cast<int>(length));
    }
    if (!parsed) {
        throw kel_exception(DecodeFail, "msg ParseFromString failed");
    }
}

// ---- service side ----------------------------------------------------------

Http2ServiceCodec::Http2ServiceCodec(const ServiceCodecContext& context) : ServiceCodec(context) {
    // The packer pair is installed only for contexts that are not dynamic.
    if (session != nullptr) {
        if (!context.dynamic) {
            tcp::server::set_packer_pair(session, std::make_shared<kel::net::stream_packer>(),
                                         std::make_shared<h2_unpacker>());
        }
        session->wrap_stop_heartbeat();
    }
    stream_mode = true;
    b2f = [this](const char* data, std::size_t len) { return h2_b2f_codec(data, len); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return h2_f2b_codec(std::move(frame)); };
    f2m = &h2_f2m_codec;
}

Http2ServiceCodec::~Http2ServiceCodec() = default;

void Http2ServiceCodec::start_connection() {
    // The server's context is created on the first decode rather than in the constructor.
    m_context = std::make_shared<H2Context>(channel, false);
    m_context->init();
    // The connection lives as long as the channel that owns this codec.
    rpc_server_session* connection = session;
    // The output exists before the context's writer and the sender point at it. Both writers only
    // append, so nothing reaches the connection until a flush.
    m_output = std::make_unique<H2Output>(output_sink(m_writer, connection),
                                          output_progress(m_writer, m_progress, connection));
    H2Output* output = m_output.get();
    m_context->set_writer([output](const char* data, std::size_t len) {
        output->append(data, len);
        return 0;
    });
    m_sender = std::make_unique<H2FlowSender>(m_context.get(), [output](const char* data, std::size_t len) {
        output->append(data, len);
        return true;
    });
}

void Http2ServiceCodec::flush_output(std::unique_lock<std::mutex>& lock) {
    flush_or_end(lock, *m_output, *m_context, m_decode_buffer, "a peer");
}

// Loops until a complete request is ready or more bytes are needed. Every return and throw goes
// through flush_output, which leaves the lock released.
std::shared_ptr<CommMessage> Http2ServiceCodec::h2_b2f_codec(const char* data, std::size_t len) {
    std::unique_lock<std::mutex> lock(m_decode_mutex);
    if (!m_context) {
        start_connection();
    }
    if (len > 0) {
        m_decode_buffer.append(data, len);
    }
    for (;;) {
        bool flush_wanted = false;
        H2StreamContext* stream = nullptr;
        bool partial = false;
        try {
            stream = consume_until_stream(*m_context, *m_sender, m_decode_buffer, m_ready, true, *m_output,
                                          flush_wanted);
            if (stream != nullptr) {
                // The stream is still in the context's table while its request is unfinished;
                // check_stream_length uses this to decide who frees it.
                partial = m_context->find_stream(stream->stream_id()) == stream;
                check_stream_length(stream, partial, packet_max_length, m_decode_buffer, "grpc request");
            }
        } catch (const std::exception&) {
            // What the context answered (GOAWAY) still goes out.
            flush_output(lock);
            throw;
        }
        // flush_output left the lock released; it is retaken before decoding resumes from the same
        // buffer.
        if (flush_wanted) {
            flush_output(lock);
            lock.lock();
            continue;
        }
        if (stream == nullptr) {
            flush_output(lock);
            return nullptr;
        }
        if (partial) {
            // The request goes on in later DATA frames.
            reserve_message(stream->body(), packet_max_length, m_context->local_settings().max_frame_size);
            continue;
        }
        const int stream_id = stream->stream_id();
        // The stream has left the table, so the codec owns it and frees it at the end of this
        // pass.
        std::unique_ptr<H2StreamContext> owned(stream);
        if (stream->body().empty()) {
            // A request without a message (HEADERS only) never reaches a
            // method: its stream gets the error reply at once.
            reject_empty_request(stream_id);
            continue;
        }
        auto frame = std::make_shared<Http2Frame>();
        // Header and body are swapped out of the stream rather than copied.
        frame->header().swap(stream->header());
        frame->body().swap(stream->body());
        frame->set_stream_id(static_cast<uint64_t>(stream_id));
        frame->set_stream_end();
        // The sender must know the stream before any reply to it can be sent.
        m_sender->open_stream(stream_id);
        flush_output(lock);
        {
            std::lock_guard<std::mutex> open(m_open_mutex);
            // The mark means the reply's HEADERS have not gone out yet. take_open_stream clears it
            // so headers are encoded once per stream, even when the reply and an error race.
            m_open_streams.insert(static_cast<uint64_t>(stream_id));
        }
        return frame;
    }
}

// The reply bytes from send() are appended to the output instead of being returned; the decode
// loop's next flush_output hands them over.
void Http2ServiceCodec::reject_empty_request(int stream_id) {
    m_sender->open_stream(stream_id);
    kel::util::Buffer headers;
    encode_field(*m_context, headers, ":status", "200", 2);
    encode_field(*m_context, headers, "content-type", kGrpcContentType, 2);
    encode_field(*m_context, headers, "grpc-accept-encoding", kGrpcAcceptEncoding, 2);
    kel::util::Buffer trailers;
    encode_field(*m_context, trailers, "grpc-status", std::to_string(static_cast<int>(EmptyRequest)), 2);
    encode_field(*m_context, trailers, "grpc-message",
                 "grpc request on stream " + std::to_string(stream_id) + " carries no message", 2);
    const kel::util::Buffer body;
    // With an empty body and end_stream, headers and trailers come back whole when nothing of the
    // stream waits.
    const kel::util::Buffer out =
        m_sender->send(stream_id, headers, body, trailers, true, H2FlowSender::Mode::kReturnWhole);
    m_output->append(out.read_addr(), out.readable_size());
}

void Http2ServiceCodec::get_meta_data(std::shared_ptr<CommMessage>&& frame, const std::string& service,
                                      MetaData& meta) {
    auto* h2 = dynamic_cast<Http2Frame*>(frame.get());
    if (h2 == nullptr) {
        throw kel_exception(DecodeFail, "grpc get_meta_data frame is nullptr, [" + service + "]");
    }
    meta.set_stream_id(h2->stream_id());
    meta.set_id(h2->stream_id());
    const std::string& path = h2->header().uri().path();
    if (path.empty()) {
        throw kel_exception(EmptyRequest, "path [" + path + "] is empty");
    }
    const std::size_t slash = path.rfind('/');
    // Example: "/pkg.Svc/Method" gives service "pkg.Svc" and method "Method". "/Method" has its
    // slash at 0 and gives an empty service. A path with no slash is all method.
    const std::string service_part = slash == std::string::npos || slash == 0 ? std::string() : path.substr(1, slash - 1);
    const std::string method_part = slash == std::string::npos ? path : path.substr(slash + 1);
    if (service_part != service) {
        throw kel_exception(EmptyRequest, "path service_name [" + service_part + "] not exist");
    }
    meta.set_method_name(method_part);
}

// Returns true at most once per stream, for whichever reply or error gets there first.
bool Http2ServiceCodec::take_open_stream(uint64_t stream_id) {
    std::lock_guard<std::mutex> lock(m_open_mutex);
    return m_open_streams.erase(stream_id) != 0;
}

void Http2ServiceCodec::encode_response_headers(kel::util::Buffer& out, const Http2Frame& frame) {
    encode_field(*m_context, out, ":status", std::to_string(static_cast<int>(frame.header().status_code())), 2);
    encode_field(*m_context, out, "content-type", kGrpcContentType, 2);
    encode_field(*m_context, out, "grpc-accept-encoding", kGrpcAcceptEncoding, 2);
    // The frame's own headers follow the three fixed fields.
    for (auto it = frame.header().header_begin(); it != frame.header().header_end(); ++it) {
        encode_field(*m_context, out, it->first, it->second, 2);
    }
}

kel::util::Buffer Http2ServiceCodec::generate_response(std::shared_ptr<google::protobuf::Message> response,
                                                       const MetaData& meta) {
    return response_bytes(response, meta, nullptr);
}

// Only a frame without headroom is built here. The string is either the laid-out wire bytes or a
// copy of the returned buffer.
bool Http2ServiceCodec::generate_response_frame(std::shared_ptr<google::protobuf::Message> response,
                                                const MetaData& meta, std::size_t headroom, std::string& frame) {
    if (headroom != 0) {
        return false;
    }
    frame.clear();
    kel::util::Buffer out = response_bytes(response, meta, &frame);
    // An empty string means the reply went through send(). If `out` is empty too, the frame stays
    // empty and true is still returned.
    if (frame.empty()) {
        frame.assign(out.read_addr(), out.readable_size());
    }
    return true;
}

kel::util::Buffer Http2ServiceCodec::response_bytes(const std::shared_ptr<google::protobuf::Message>& response,
                                                    const MetaData& meta, std::string* whole) {
    // A null response, or one over INT_MAX bytes, becomes an EncodeFail error reply on the same
    // stream.
    const std::size_t size = response ? response->ByteSizeLong() : 0;
    if (!response || size > static_cast<std::size_t>(INT_MAX)) {
        return generate_error(meta, EncodeFail, "response of method [" + meta.method_name() + "] does not serialize");
    }
    Http2Frame frame;
    if (meta.is_last()) {
        frame.set_stream_end();
    }
    frame.set_ctx_id(meta.id());
    frame.set_stream_id(meta.stream_id());
    // `body_len` counts the prefix. A null body pointer makes reply_bytes serialize `response`
    // itself.
    return reply_bytes(frame, nullptr, kGrpcPrefixSize + size, response.get(), meta.method_name(), whole);
}

kel::util::Buffer Http2ServiceCodec::h2_f2b_codec(std::shared_ptr<CommMessage> frame) {
    auto* h2 = dynamic_cast<Http2Frame*>(frame.get());
    if (h2 == nullptr) {
        return kel::util::Buffer();
    }
    // The body is already in gRPC form inside the frame and is sent as it is.
    return reply_bytes(*h2, h2->body().read_addr(), h2->body().readable_size(), nullptr, std::string(), nullptr);
}

kel::util::Buffer Http2ServiceCodec::reply_bytes(const Http2Frame& frame, const char* body, std::size_t body_len,
                                                 const google::protobuf::Message* message, const std::string& method,
                                                 std::string* whole) {
    // Stream id 0, or one beyond int, has no HTTP/2 stream. A missing sender means the connection
    // never started.
    if (!m_sender || frame.stream_id() == 0 || frame.stream_id() > INT_MAX) {
        return kel::util::Buffer();
    }
    const int stream_id = static_cast<int>(frame.stream_id());
    kel::util::Buffer headers;
    // Only the first reply on a stream carries the response HEADERS.
    if (take_open_stream(frame.stream_id())) {
        encode_response_headers(headers, frame);
    }
    kel::util::Buffer trailers;
    // Trailers with grpc-status 0 go only with the stream's last reply.
    if (frame.stream_end()) {
        encode_field(*m_context, trailers, "grpc-status", "0", 2);
    }
    // The body in one piece, when it is made here.
    std::string block;
    // The zero-copy path is tried only when the caller takes a whole string. would_fit may be
    // stale by commit time, and commit_laid_out checks again.
    if (whole != nullptr && m_sender->would_fit(stream_id, body_len)) {
        // Framed first, the body written straight into its DATA frames.
        std::string wire;
        std::vector<H2FlowSender::Piece> pieces;
        const uint32_t frame_size =
            m_sender->lay_out(stream_id, headers, body_len, trailers, frame.stream_end(), wire, pieces);
        bool written = true;
        if (message != nullptr) {
            // The serialized size is the body length minus the five-byte prefix.
            written = write_grpc_message(&wire[0], pieces, *message, body_len - kGrpcPrefixSize);
        } else {
            copy_into_pieces(&wire[0], pieces, body);
        }
        // When committed, the frames are in `wire` for the caller to queue, and the returned
        // buffer is empty.
        if (written && m_sender->commit_laid_out(stream_id, body_len, frame_size, frame.stream_end(), wire)) {
            // What the codec wrote before goes first.
            if (!m_output->flush()) {
                KEL_LOG_WARN << "grpc reply on stream " << stream_id
                             << " not handed over, the connection is gone or ending";
            }
            *whole = std::move(wire);
            return kel::util::Buffer();
        }
        // If commit fails after a message was serialized into the pieces, the payloads are
        // gathered into one block so send() can use them without serializing again. A raw body
        // keeps the caller's pointer.
        if (written && message != nullptr) {
            // The windows or the frame size changed meanwhile: the body
            // goes the usual way.
            block = gather_pieces(wire, pieces, body_len);
            body = block.data();
        }
        // The wire string's storage goes back to the block cache in either case.
        kel::util::BlockCache::give(std::move(wire));
    }
    if (body == nullptr) {
        // Reached with no laid-out attempt, or when writing into the pieces failed. A missing
        // message with no body becomes an EncodeFail error reply.
        if (message == nullptr || !serialize_grpc_message(*message, body_len - kGrpcPrefixSize, block)) {
            kel::util::BlockCache::give(std::move(block));
            return error_bytes(stream_id, headers, EncodeFail, "response of method [" + method + "] does not serialize");
        }
        body = block.data();
    }
    // send() keeps any part that must wait in Waiting buffers of its own, so the block goes back
    // to the cache right after.
    kel::util::Buffer out = m_sender->send(stream_id, headers, body, body_len, trailers, frame.stream_end(),
                                           H2FlowSender::Mode::kReturnWhole);
    kel::util::BlockCache::give(std::move(block));
    // Frames the sender wrote itself (DATA that did not fit) reach the session before the returned
    // bytes, which the caller sends.
    if (!m_output->flush()) {
        KEL_LOG_WARN << "grpc reply on stream " << stream_id << " not handed over, the connection is gone or ending";
    }
    if (out.empty()) {
        KEL_LOG_WARN << "grpc reply on stream " << stream_id << " dropped, the stream is reset or closed";
    }
    return out;
}

kel::util::Buffer Http2ServiceCodec::generate_error(const MetaData& meta, int code, const std::string& text) {
    // The stream id is preferred; the call id is the fallback when no stream id was set.
    const uint64_t id = meta.stream_id() != 0 ? meta.stream_id() : meta.id();
    if (!m_sender || id == 0 || id > INT_MAX) {
        KEL_LOG_WARN << "grpc error " << code << " has no stream to go to: " << text;
        return kel::util::Buffer();
    }
    kel::util::Buffer headers;
    // If reply HEADERS already went out, the error goes as trailers only.
    if (take_open_stream(id)) {
        encode_field(*m_context, headers, ":status", "200", 2);
        encode_field(*m_context, headers, "content-type", kGrpcContentType, 2);
        encode_field(*m_context, headers, "grpc-accept-encoding", kGrpcAcceptEncoding, 2);
    }
    return error_bytes(static_cast<int>(id), headers, code, text);
}

kel::util::Buffer Http2ServiceCodec::error_bytes(int stream_id, kel::util::Buffer& headers, int code,
                                                 const std::string& text) {
    kel::util::Buffer trailers;
    encode_field(*m_context, trailers, "grpc-status", std::to_string(code), 2);
    // Error text is percent-encoded, so control and non-ASCII bytes survive in the header.
    encode_field(*m_context, trailers, "grpc-message", grpc_percent_encode(text), 2);
    const kel::util::Buffer body;
    kel::util::Buffer out =
        m_sender->send(stream_id, headers, body, trailers, true, H2FlowSender::Mode::kReturnWhole);
    // The flush result is not checked here; the reply bytes are returned either way.
    m_output->flush();
    if (out.empty()) {
        KEL_LOG_WARN << "grpc error " << code << " on stream " << stream_id << " dropped, the stream is reset or closed";
    }
    return out;
}

// ---- client side -----------------------------------------------------------

Http2ClientCodec::Http2ClientCodec(const ClientCodecContext& context) : ClientCodec(context) {
    if (session != nullptr) {
        // The client installs its packer pair whatever the context.
        tcp::client::set_packer_pair(session, std::make_shared<kel::net::stream_packer>(),
                                     std::make_shared<h2_unpacker>());
        session->wrap_stop_heartbeat();
    }
    stream_mode = true;
    writes_itself = true;
    b2f = [this](const char* data, std::size_t len) { return h2_b2f_codec(data, len); };
    f2b = [this](std::shared_ptr<CommMessage> frame) { return h2_f2b_codec(std::move(frame)); };
    f2m = &h2_f2m_codec;
}

Http2ClientCodec::~Http2ClientCodec() = default;

kel::util::Buffer Http2ClientCodec::generate_request(std::shared_ptr<CommMessage> frame, const std::string& service,
                                                     const std::string& method, const std::string& tracing_key,
                                                     const Option&, const Endpoint& endpoint, uint64_t id) {
    auto request = std::make_shared<Http2Frame>();
    // Without a message, or with one that fails to serialize, nothing is framed or sent.
    if (!frame || !frame->message || !append_grpc_message(request->body(), *frame->message)) {
        KEL_LOG_ERROR << "grpc request of method [" << method << "] does not serialize; nothing sent";
        return kel::util::Buffer();
    }
    request->set_ctx_id(id);
    request->set_tracing_key(tracing_key);
    kel::http::HttpHeader& header = request->header();
    header.uri().set_host(endpoint.ip());
    header.uri().set_port(endpoint.port());
    // gRPC path form is "/service/method", e.g. "/pkg.Svc/Method".
    header.uri().set_h2_path("/" + service + "/" + method);
    header.uri().set_schema("http");
    header.set_method(kel::http::HTTP_METHOD_POST);
    header.set_header("grpc-accept-encoding", kGrpcAcceptEncoding);
    header.set_header("content-type", kGrpcContentType);
    header.set_header("te", "trailers");
    return f2b(std::move(request));
}

kel::util::Buffer Http2ClientCodec::h2_f2b_codec(std::shared_ptr<CommMessage> frame) {
    auto* h2 = dynamic_cast<Http2Frame*>(frame.get());
    if (h2 == nullptr) {
        return kel::util::Buffer();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The first request creates the output, the client context and the sender. It then appends the
    // connection preface and SETTINGS, so they precede the first HEADERS in the output.
    if (!m_context) {
        // The connection lives as long as the channel that owns this codec.
        rpc_client_session* connection = session;
        m_output = std::make_unique<H2Output>(output_sink(m_writer, connection),
                                              output_progress(m_writer, m_progress, connection));
        H2Output* output = m_output.get();
        m_context = std::make_shared<H2Context>(channel, true);
        m_context->init();
        m_context->set_writer([output](const char* data, std::size_t len) {
            output->append(data, len);
            return 0;
        });
        m_sender = std::make_unique<H2FlowSender>(m_context.get(), [output](const char* data, std::size_t len) {
            output->append(data, len);
            return true;
        });
        // Room for the preface prefix plus the largest SETTINGS frame the serializer can write.
        char start[kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE + kel::http::H2_SETTINGS_FRAME_MAX_BYTE_SIZE];
        std::memcpy(start, kel::http::H2_CONNECTION_PREFACE_PREFIX, kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE);
        const std::size_t settings = kel::http::serialize_h2_settings_frame(
            m_context->sent_settings(), start + kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE);
        m_output->append(start, kel::http::H2_CONNECTION_PREFACE_PREFIX_SIZE + settings);
    }
    // A closing connection fails the call. The session is disconnected, with the lock released, so
    // a later call gets a new connection.
    if (m_context->is_closed()) {
        lock.unlock();
        KEL_LOG_WARN << "grpc connection is ending, the call fails";
        close_connection();
        return kel::util::Buffer();
    }
    // The call fails rather than queue once the peer's stream limit is reached.
    if (m_context->stream_count() >= m_context->remote_settings().max_concurrent_streams) {
        KEL_LOG_WARN << "pending stream size > current max_concurrent_streams "
                     << m_context->remote_settings().max_concurrent_streams << ", the call fails";
        return kel::util::Buffer();
    }
    if (m_context->run_out_streams()) {
        KEL_LOG_WARN << "grpc connection ran out of stream ids, the call fails";
        return kel::util::Buffer();
    }
    const int stream_id = m_context->allocate_client_streamId();
    auto* stream = new H2StreamContext(false);
    stream->init(m_context.get(), stream_id);
    stream->set_ctx_id(h2->ctx_id());
    // Zero means inserted. A negative result is an id already present; a positive one means the
    // context refuses new streams. In both cases the stream is freed here.
    const int inserted = m_context->try_insert_stream(stream_id, stream);
    if (inserted != 0) {
        delete stream;
        if (inserted < 0) {
            KEL_LOG_ERROR << "Fail to insert existing stream id " << stream_id;
        } else {
            KEL_LOG_WARN << "the connection just issued goaway, stream " << stream_id << " refused";
        }
        return kel::util::Buffer();
    }
    h2->set_stream_id(static_cast<uint64_t>(stream_id));
    // Opened with the peer's initial window before send() spends from it.
    m_sender->open_stream(stream_id);

    const kel::http::URI& uri = h2->header().uri();
    std::string path;
    uri.generate_h2_path(&path);
    kel::util::Buffer headers;
    encode_field(*m_context, headers, ":authority", uri.generate_authority(), 0);
    encode_field(*m_context, headers, ":method", "POST", 0);
    encode_field(*m_context, headers, ":path", path, 0);
    encode_field(*m_context, headers, ":scheme", uri.schema().empty() ? std::string("http") : uri.schema(), 0);
    for (auto it = h2->header().header_begin(); it != h2->header().header_end(); ++it) {
        encode_field(*m_context, headers, it->first, it->second, 0);
    }
    kel::util::Buffer trailers;
    // The sender writes HEADERS and the DATA that fits into the output. The returned buffer is the
    // END_STREAM frame or a credit frame for the caller to send.
    kel::util::Buffer out =
        m_sender->send(stream_id, headers, h2->body(), trailers, true, H2FlowSender::Mode::kWriteHoldEnd);
    lock.unlock();
    // The request's frames reach the session before the caller sends `out`.
    const bool handed = m_output->flush();
    // On any failure the stream is undone in the context, the sender and the held messages, so no
    // reply can be matched to it.
    if (out.empty() || !handed) {
        lock.lock();
        const bool flooded = !handed && m_output->flooded();
        if (flooded) {
            // Found here rather than on the decode path: end the connection
            // the same way, so that the next call opens a new one.
            m_context->go_away(kel::http::H2_ENHANCE_YOUR_CALM);
            m_decode_buffer.clear();
        }
        // remove_stream's result is deleted directly; deleting a null pointer does nothing.
        delete m_context->remove_stream(stream_id);
        m_sender->close_stream(stream_id);
        m_held.erase(stream_id);
        lock.unlock();
        if (flooded) {
            KEL_LOG_WARN << "grpc connection ended with GOAWAY ENHANCE_YOUR_CALM: more than "
                         << H2Output::kMaxOwedControlFrames << " control frames owed to a server that does not read";
            close_connection();
        }
        return kel::util::Buffer();
    }
    return out;
}

void Http2ClientCodec::close_connection() {
    // As the channel does when decoding fails: the queued GOAWAY goes out
    // first, the link closes within a second.
    if (session != nullptr) {
        session->wrap_disconnect(1000, false);
    }
}

void Http2ClientCodec::flush_output(std::unique_lock<std::mutex>& lock) {
    flush_or_end(lock, *m_output, *m_context, m_decode_buffer, "a server");
}

// Stream id and call id let get_meta_data match the reply to its call.
std::shared_ptr<Http2Frame> Http2ClientCodec::reply_frame(const H2StreamContext& stream) {
    auto frame = std::make_shared<Http2Frame>();
    frame->set_stream_id(static_cast<uint64_t>(stream.stream_id()));
    frame->set_ctx_id(stream.ctx_id());
    return frame;
}

// An ended stream has left the context and is owned here, and is freed on return or throw. Whole
// messages are cut from the body. The newest is held back so the stream's last frame can carry it
// together with the end mark.
void Http2ClientCodec::take_replies(H2StreamContext* stream, bool ended) {
    const int stream_id = stream->stream_id();
    std::unique_ptr<H2StreamContext> owned(ended ? stream : nullptr);
    kel::util::Buffer& body = stream->body();
    // Held state persists per stream across decode calls until the stream ends.
    HeldMessage& held = m_held[stream_id];
    while (body.readable_size() >= kGrpcPrefixSize) {
        const std::size_t length = load_be32(body.read_addr() + 1);
        // The announced length is checked before waiting for the rest, so an oversized reply fails
        // at its first five bytes.
        if (length > m_packet_max_length) {
            m_held.erase(stream_id);
            m_decode_buffer.clear();
            throw kel_exception(TooLongFrame, "grpc reply on stream " + std::to_string(stream_id) +
                                                  " is longer than " + std::to_string(m_packet_max_length) +
                                                  " bytes");
        }
        if (body.readable_size() - kGrpcPrefixSize < length) {
            break;
        }
        // A newer whole message exists, so the held one is emitted. `earlier` records that the
        // stream carried more than one.
        if (!held.message.empty()) {
            auto frame = reply_frame(*stream);
            frame->body().swap(held.message);
            m_replies.push_back(std::move(frame));
            held.earlier = true;
        }
        held.message.clear();
        // Example: a body of exactly 5 + length bytes is swapped into `held`, leaving the body
        // empty.
        if (body.readable_size() == kGrpcPrefixSize + length) {
            // The message is all the stream holds (a unary reply): it is
            // taken over, not copied.
            held.message.swap(body);
            break;
        }
        // Otherwise the message is copied out and consumed, and the loop looks for the next one.
        held.message.append(body.read_addr(), kGrpcPrefixSize + length);
        body.consume(kGrpcPrefixSize + length);
    }
    if (!ended) {
        return;
    }
    // The stream ended (trailers, RST_STREAM or GOAWAY): its last frame
    // carries the end mark and the header with the trailers.
    auto last = reply_frame(*stream);
    last->set_stream_end();
    last->header().swap(stream->header());
    const std::string& status = last->header().get_header("grpc-status");
    const bool failed = !status.empty() && status != "0";
    // Bytes left that never formed a whole message become the last frame's body, so decoding that
    // frame fails.
    if (!body.empty()) {
        // A message cut short: the call fails on it.
        if (!held.message.empty()) {
            auto frame = reply_frame(*stream);
            frame->body().swap(held.message);
            m_replies.push_back(std::move(frame));
        }
        last->body().swap(body);
    } else if (!held.message.empty()) {
        // On success the last frame carries the final message together with the end mark.
        if (!failed) {
            last->body().swap(held.message);
        } else if (held.earlier) {
            // A stream of several messages keeps all of them before its error;
            // a single message ended by an error is the error.
            auto frame = reply_frame(*stream);
            frame->body().swap(held.message);
            m_replies.push_back(std::move(frame));
        }
    }
    // The queued frames are handed out one per h2_b2f_codec call, in stream order.
    m_replies.push_back(std::move(last));
    m_held.erase(stream_id);
    // The sender forgets the stream and anything still waiting for it.
    m_sender->close_stream(stream_id);
}

// Queued replies are returned first, one per call, before any more bytes are decoded.
std::shared_ptr<CommMessage> Http2ClientCodec::h2_b2f_codec(const char* data, std::size_t len) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_context) {
        // Replies cannot be decoded before a first request has created the context.
        throw kel_exception(DecodeFail, "H2Context not find");
    }
    if (len > 0) {
        m_decode_buffer.append(data, len);
    }
    for (;;) {
        if (!m_replies.empty()) {
            std::shared_ptr<Http2Frame> frame = std::move(m_replies.front());
            m_replies.pop_front();
            flush_output(lock);
            return frame;
        }
        bool flush_wanted = false;
        H2StreamContext* stream = nullptr;
        try {
            stream = consume_until_stream(*m_context, *m_sender, m_decode_buffer, m_ready, false, *m_output,
                                          flush_wanted);
            if (stream != nullptr) {
                // The stream counts as ended once the context no longer holds it in its table.
                take_replies(stream, m_context->find_stream(stream->stream_id()) != stream);
            }
        } catch (const std::exception&) {
            flush_output(lock);
            throw;
        }
        if (flush_wanted) {
            flush_output(lock);
            lock.lock();
            continue;
        }
        if (stream == nullptr) {
            flush_output(lock);
            return nullptr;
        }
    }
}

bool Http2ClientCodec::get_meta_data(std::shared_ptr<CommMessage> frame, MetaData& meta) {
    auto* h2 = dynamic_cast<Http2Frame*>(frame.get());
    if (h2 == nullptr) {
        return false;
    }
    meta.set_id(h2->ctx_id());
    meta.set_stream_id(h2->stream_id());
    // The last frame of a stream marks the call's final reply.
    meta.set_is_last(h2->stream_end());
    return true;
}

}  // namespace rpc
}  // namespace kel
