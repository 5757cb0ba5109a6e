#pragma once

// KCP: a reliable, ordered, message-oriented protocol run over datagrams.
// One control block per conversation; it has no clock and no socket of its
// own: the owner feeds received datagrams in (ikcp_input), takes whole
// messages out (ikcp_recv), queues messages (ikcp_send), calls ikcp_update
// regularly with a millisecond clock and receives every datagram to send
// through its output function.
//
// Segment on the wire (24-byte header, little-endian):
//   conv u32 | cmd u8 | frag u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | payload
//
// A control block has no lock: its owner uses it from one thread at a time.
// The memory hooks are process-wide and set before any block is created.

#include <cstddef>
#include <cstdint>

namespace kel {
namespace rpc {
namespace kcp {

using IUINT32 = uint32_t;
using IINT32 = int32_t;

// Constants of the protocol.
constexpr IUINT32 IKCP_OVERHEAD = 24;
constexpr IUINT32 IKCP_MTU_DEF = 1400;
constexpr IUINT32 IKCP_CMD_PUSH = 81;
constexpr IUINT32 IKCP_CMD_ACK = 82;
constexpr IUINT32 IKCP_CMD_WASK = 83;
constexpr IUINT32 IKCP_CMD_WINS = 84;
constexpr IUINT32 IKCP_ASK_SEND = 1;
constexpr IUINT32 IKCP_ASK_TELL = 2;
constexpr IUINT32 IKCP_WND_SND = 32;
constexpr IUINT32 IKCP_WND_RCV = 128;
constexpr IUINT32 IKCP_RTO_DEF = 200;
constexpr IUINT32 IKCP_RTO_MIN = 100;
constexpr IUINT32 IKCP_RTO_NDL = 30;
constexpr IUINT32 IKCP_RTO_MAX = 60000;
constexpr IUINT32 IKCP_INTERVAL = 100;
constexpr IUINT32 IKCP_THRESH_INIT = 2;
constexpr IUINT32 IKCP_THRESH_MIN = 2;
constexpr IUINT32 IKCP_PROBE_INIT = 7000;
constexpr IUINT32 IKCP_PROBE_LIMIT = 120000;
constexpr IUINT32 IKCP_DEADLINK = 20;
constexpr IUINT32 IKCP_FASTACK_LIMIT = 5;
constexpr IINT32 IKCP_CLOCK_JUMP = 10000;

// Log event bits of log_mask.
constexpr int IKCP_LOG_OUTPUT = 1;
constexpr int IKCP_LOG_INPUT = 2;
constexpr int IKCP_LOG_SEND = 4;
constexpr int IKCP_LOG_RECV = 8;
constexpr int IKCP_LOG_IN_DATA = 16;
constexpr int IKCP_LOG_IN_ACK = 32;
constexpr int IKCP_LOG_IN_PROBE = 64;
constexpr int IKCP_LOG_IN_WINS = 128;

// Link of the four segment queues (a sentinel heads each queue).
struct IQUEUEHEAD {
    IQUEUEHEAD* next;
    IQUEUEHEAD* prev;
};

// One segment in memory: the header fields, the retransmission state and
// the payload right behind it.
struct IKCPSEG {
    IQUEUEHEAD node;
    IUINT32 conv;
    IUINT32 cmd;
    IUINT32 frag;
    IUINT32 wnd;
    IUINT32 ts;
    IUINT32 sn;
    IUINT32 una;
    IUINT32 len;
    IUINT32 resend_at;
    IUINT32 rto;
    IUINT32 skip_acks;
    IUINT32 sends;
    char data[1];
};

struct IKCPCB;
// Sends one datagram of `len` bytes; its result is not used.
using ikcp_output_fn = int (*)(const char* buf, int len, IKCPCB* kcp, void* user);
using ikcp_writelog_fn = void (*)(const char* log, IKCPCB* kcp, void* user);

// The control block of one conversation.
struct IKCPCB {
    IUINT32 conv, mtu, mss, state;
    IUINT32 snd_una, snd_nxt, rcv_nxt;
    IUINT32 ssthresh;
    IINT32 rttvar, srtt, rto, min_rto;
    IUINT32 snd_wnd, rcv_wnd, peer_wnd, cwnd, probe;
    IUINT32 clock, interval, next_flush, retransmits;
    IUINT32 recv_buf_count, send_buf_count, recv_queue_count, send_queue_count;
    IUINT32 nodelay, started;
    IUINT32 next_probe, probe_delay;
    IUINT32 dead_limit, cwnd_bytes;
    IQUEUEHEAD send_queue;
    IQUEUEHEAD recv_queue;
    IQUEUEHEAD send_buf;
    IQUEUEHEAD recv_buf;
    IUINT32* acklist;
    IUINT32 ack_count;
    IUINT32 ack_capacity;
    void* user;
    char* buffer;
    int fast_resend;
    int fast_limit;
    int no_cwnd;
    int stream_mode;
    int log_mask;
    ikcp_output_fn output;
    ikcp_writelog_fn log_writer;
};

using ikcpcb = IKCPCB;

// A new block for conversation `conv`; null when memory runs out.
ikcpcb* ikcp_create(IUINT32 conv, void* user);
void ikcp_release(ikcpcb* kcp);
void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output);

// Whole message out: its size; -1 nothing waiting, -2 incomplete, -3 buffer
// too small. A negative len peeks (copies without removing).
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);
// Queues one message: 0; -1 negative length; -2 128 or more fragments.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);
void ikcp_update(ikcpcb* kcp, IUINT32 current);
IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current);
// One received datagram: 0; -1 bad conversation or too short, -2 bad length,
// -3 unknown command.
int ikcp_input(ikcpcb* kcp, const char* data, long size);
void ikcp_flush(ikcpcb* kcp);
// Size of the next whole message, -1 when there is none.
int ikcp_peeksize(const ikcpcb* kcp);
int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const ikcpcb* kcp);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_interval(ikcpcb* kcp, int interval);
void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...);
void ikcp_allocator(void* (*new_malloc)(std::size_t), void (*new_free)(void*));
IUINT32 ikcp_getconv(const void* ptr);
// Files one received push segment (takes ownership of it).
void ikcp_parse_data(ikcpcb* kcp, IKCPSEG* newseg);
void ikcp_qprint(const char* name, const IQUEUEHEAD* head);

}  // namespace kcp
}  // namespace rpc
}  // namespace kel
