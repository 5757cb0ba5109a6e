#pragma once

// The frames exchanged with a MySQL server: commands, the SSL request and the
// handshake response (login) to send; command responses and the server
// greeting to receive. A message frames its own payload into packets when it
// is written and feeds received bytes through its packet stream and response
// parser when it is read.
//
// Messages are made as shared objects and used by one thread at a time (the
// caller that builds a request, the codec's reader for a response).

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "core/buffer/buffer.h"
#include "core/string/stream.h"
#include "net/base/packet_limit.h"
#include "rpc/codec/common/comm_message.h"
#include "rpc/codec/mysql/base/mysql_parser.h"
#include "rpc/codec/mysql/base/mysql_stream.h"

namespace kel {
namespace rpc {
namespace mysql {

// Capability flags of the handshake response and of the SSL request.
constexpr uint32_t kMysqlHandshakeCapabilities = 0x00078288;
constexpr uint32_t kMysqlSslRequestCapabilities = 0x00078A88;
constexpr uint32_t kMysqlClientProtocol41 = 0x00000200;
// The client-side error a refused LOCAL INFILE request ends with.
constexpr int kMysqlLocalInfileRefused = 2068;
constexpr const char* kMysqlLocalInfileRefusedText =
    "LOAD DATA LOCAL INFILE refused: the client reads no file a server names";

// Common state: the packet stream and response parser of a received message,
// the payload of one to send, the call's stream id and tracing key.
class MysqlMessage : public CommMessage {
public:
    MysqlMessage();
    ~MysqlMessage() override;
    // Takes over the stream, parser, sequence id, received-byte count, size
    // limit, stream id, tracing key and verbose flag; the source keeps an
    // empty stream and parser and no size limit.
    MysqlMessage(MysqlMessage&& other) noexcept;
    MysqlMessage& operator=(MysqlMessage&& other) noexcept;
    MysqlMessage(const MysqlMessage&) = delete;
    MysqlMessage& operator=(const MysqlMessage&) = delete;

    // Appends the payload framed into packets, the first with the message's
    // sequence id (which writing leaves unchanged). Twice the packet count,
    // or -1 with errno EOVERFLOW (nothing appended) when the payload would
    // need more than 256 packets.
    int serialize_to(kel::util::Buffer* out) override;
    // Takes all the bytes (*size is left unchanged): 1 the response is
    // complete, 0 more bytes are needed, -1 failure with errno EMSGSIZE (over
    // the size limit), EBADMSG (malformed, or bytes after the end) or ENOMEM.
    int consume_partial_data(const void* data, std::size_t* size) override;
    // The same, but stops at the end of the response: *size becomes the
    // number of bytes taken, and what follows is left to the caller.
    int consume_until_complete(const void* data, std::size_t* size);
    // Parses the logical packet that just ended; `buf` is the whole joined
    // payload and `len` its length. Base: 1.
    virtual int decode_packet(const uint8_t* buf, std::size_t len);

    void set_size_limit(std::size_t limit) { m_size_limit = limit; }
    std::size_t get_size_limit() const { return m_size_limit; }
    void set_stream_id(uint64_t id) { m_stream_id = id; }
    uint64_t stream_id() const { return m_stream_id; }
    void set_tracing_key(const std::string& key) { m_tracing_key = key; }
    const std::string& tracing_key() const { return m_tracing_key; }
    void set_disable_verbose_log(bool disable) { m_disable_verbose_log = disable; }
    bool disable_verbose_log() const { return m_disable_verbose_log; }
    int get_seqid() const { return m_seqid; }
    void set_seqid(int id) { m_seqid = static_cast<uint8_t>(id & 0xFF); }
    const mysql_response_parser* get_parser() const { return m_parser; }
    int get_cmd() const { return m_parser->cmd; }
    void set_cmd(int cmd) { m_parser->cmd = cmd; }

    // The reply owed to a LOCAL INFILE request just received: an empty
    // packet (no file data), to be sent once; false when none is owed.
    bool take_local_infile_reply(std::string& packet);

protected:
    mysql_packet_stream* m_stream;
    mysql_response_parser* m_parser;
    unsigned char m_heads[256][4];
    uint8_t m_seqid = 0;
    std::string m_buf;
    std::size_t m_cur_size = 0;
    // Most bytes one received message may have (the packet limit unless
    // set otherwise: large results need a larger one).
    std::size_t m_size_limit = kel::net::kDefaultPacketMaxLength;
    uint64_t m_stream_id = 0;
    std::string m_tracing_key;
    bool m_disable_verbose_log = false;
    // The response ended: any further byte is malformed input.
    bool m_complete = false;
    bool m_local_infile_answered = false;
};

// A command to send: COM_QUERY with its text.
class MysqlRequest : public MysqlMessage {
public:
    MysqlRequest() = default;

    void set_command(const char* text, std::size_t len);
    void set_command(const char* text);
    void set_command(const std::string& text) { set_command(text.data(), text.size()); }
    // The query text up to its first NUL; empty unless the command is a
    // COM_QUERY of at least one byte of text.
    std::string get_command() const;
    bool query_is_unset() const { return m_buf.empty(); }
};

// The SSL request that asks the server to switch to TLS.
class MysqlSslRequest : public MysqlRequest {
public:
    int serialize_to(kel::util::Buffer* out) override;

    uint8_t character_set = 0;
};

// The handshake response: the login with user, scrambled password and
// database. The password stays in memory only; nothing logs it.
class MysqlAuthRequest : public MysqlRequest {
public:
    int serialize_to(kel::util::Buffer* out) override;
    // Reads a handshake response as a server would (user and character set).
    int decode_packet(const uint8_t* buf, std::size_t len) override;

    std::string username;
    std::string password;
    std::string db;
    // The 20-byte challenge of the greeting.
    std::string auth_plugin_data;
    int character_set = 33;
};

// The native-password answer to a 20-byte challenge: SHA1(password) XOR
// SHA1(challenge + SHA1(SHA1(password))); empty for an empty password.
std::string mysql_native_scramble(const std::string& password, const std::string& challenge);

// The response to one command: OK, ERR, EOF packets and result sets, read
// through MysqlResultCursor.
class MysqlResponse : public MysqlMessage {
public:
    MysqlResponse() = default;
    MysqlResponse(MysqlResponse&& other) noexcept = default;
    MysqlResponse& operator=(MysqlResponse&& other) noexcept = default;

    int decode_packet(const uint8_t* buf, std::size_t len) override;

    bool is_ok_packet() const { return get_packet_type() == kMysqlPacketOk; }
    bool is_error_packet() const { return get_packet_type() == kMysqlPacketError; }
    // The parser's kind of the last packet; ERR for a response whose LOCAL
    // INFILE request was refused.
    int get_packet_type() const;
    uint32_t get_error_code() const;
    std::string get_error_msg() const;
    std::string get_sql_state() const;
    // The payload becomes an OK packet with nothing affected.
    void set_ok_packet();

    // Sums and joins over all records.
    uint64_t get_affected_rows() const;
    uint64_t get_last_insert_id() const;
    uint32_t get_warnings() const;
    std::string get_info() const;

protected:
    bool m_local_infile_refused = false;
};

std::ostream& operator<<(std::ostream& os, const MysqlResponse& response);
kel::util::stream& operator<<(kel::util::stream& os, const MysqlResponse& response);

// The server greeting (protocol 10), or the ERR packet of a server that
// refuses the connection (`disallowed`).
class MysqlHandshakeResponse : public MysqlResponse {
public:
    int decode_packet(const uint8_t* buf, std::size_t len) override;
    // Writes a greeting as a server would.
    int serialize_to(kel::util::Buffer* out) override;
    void print(std::ostream& os) const;

    uint8_t protocol_version = 0;
    std::string server_version;
    uint32_t connection_id = 0;
    unsigned char auth_plugin_data_part_1[8] = {0};
    uint32_t capability_flags = 0;
    uint8_t character_set = 0;
    uint16_t status_flags = 0;
    unsigned char auth_plugin_data_part_2[12] = {0};
    bool disallowed = false;
};

std::ostream& operator<<(std::ostream& os, const MysqlHandshakeResponse& greeting);
kel::util::stream& operator<<(kel::util::stream& os, const MysqlHandshakeResponse& greeting);

}  // namespace mysql
}  // namespace rpc
}  // namespace kel
