/*
 * Implements a KCP-style reliable, ordered transport over datagrams, keeping all state in one
 * ikcpcb control block. ikcp_send cuts a message into fragments on send_queue. ikcp_flush, run by
 * ikcp_update on its interval schedule, writes pending acks and window probes, moves fragments
 * into send_buf as far as the window allows, and packs first sends, time-out resends and fast
 * resends into mtu-sized datagrams for the output callback. ikcp_input decodes incoming datagrams:
 * it drops acknowledged segments from send_buf, updates the RTT estimate and the congestion
 * window, queues acks, and orders data through recv_buf into recv_queue, where ikcp_recv
 * reassembles whole messages. ikcp_update must be called once before anything is flushed, because
 * it supplies the clock that both flush and input read.
 */
#include "rpc/transports/udp/kcp/ikcp.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kel {
namespace rpc {
namespace kcp {

namespace {

// Optional allocation hooks set by ikcp_allocator; each null hook falls back to malloc or free on
// its own.
void* (*g_malloc_hook)(std::size_t) = nullptr;
void (*g_free_hook)(void*) = nullptr;

void* ikcp_malloc(std::size_t size) {
    return g_malloc_hook != nullptr ? g_malloc_hook(size) : std::malloc(size);
}

void ikcp_free(void* ptr) {
    if (g_free_hook != nullptr) {
        g_free_hook(ptr);
    } else {
        std::free(ptr);
    }
}

// ---- queue links -------------------------------------------------------------

void iqueue_init(IQUEUEHEAD* head) {
    // An empty circular list is a head that points to itself in both directions.
    head->next = head;
    head->prev = head;
}
bool iqueue_is_empty(const IQUEUEHEAD* head) { return head->next == head; }
// Inserts node right after pos.
void iqueue_add(IQUEUEHEAD* node, IQUEUEHEAD* pos) {
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}
// Inserts node right before pos (at the tail when pos is the head).
void iqueue_add_tail(IQUEUEHEAD* node, IQUEUEHEAD* pos) {
    node->prev = pos->prev;
    node->next = pos;
    pos->prev->next = node;
    pos->prev = node;
}
void iqueue_del(IQUEUEHEAD* node) {
    node->next->prev = node->prev;
    node->prev->next = node->next;
    // Clearing the links makes a stale node visibly detached rather than still pointing into a
    // list.
    node->next = nullptr;
    node->prev = nullptr;
}
// Lists link the IQUEUEHEAD embedded in each segment; subtracting its offset gets back the
// enclosing segment.
IKCPSEG* seg_of(IQUEUEHEAD* node) {
    return reinterpret_cast<IKCPSEG*>(reinterpret_cast<char*>(node) - offsetof(IKCPSEG, node));
}
const IKCPSEG* seg_of(const IQUEUEHEAD* node) {
    return reinterpret_cast<const IKCPSEG*>(reinterpret_cast<const char*>(node) - offsetof(IKCPSEG, node));
}

// ---- wire encoding (little-endian whatever the host) ---------------------------

char* encode8u(char* p, uint8_t c) {
    *reinterpret_cast<unsigned char*>(p) = c;
    return p + 1;
}
const char* decode8u(const char* p, uint8_t* c) {
    *c = *reinterpret_cast<const unsigned char*>(p);
    return p + 1;
}
char* encode16u(char* p, uint16_t w) {
    // Low byte first on every host: 0x1234 becomes bytes 0x34, 0x12.
    p[0] = static_cast<char>(w & 0xFF);
    p[1] = static_cast<char>(w >> 8);
    return p + 2;
}
const char* decode16u(const char* p, uint16_t* w) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    *w = static_cast<uint16_t>(u[0] | (u[1] << 8));
    return p + 2;
}
char* encode32u(char* p, IUINT32 l) {
    p[0] = static_cast<char>(l & 0xFF);
    p[1] = static_cast<char>((l >> 8) & 0xFF);
    p[2] = static_cast<char>((l >> 16) & 0xFF);
    p[3] = static_cast<char>((l >> 24) & 0xFF);
    return p + 4;
}
const char* decode32u(const char* p, IUINT32* l) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    *l = static_cast<IUINT32>(u[0]) | (static_cast<IUINT32>(u[1]) << 8) | (static_cast<IUINT32>(u[2]) << 16) |
         (static_cast<IUINT32>(u[3]) << 24);
    return p + 4;
}

// a before b <=> itimediff(a, b) < 0 (sequence numbers and clocks wrap).
IINT32 itimediff(IUINT32 later, IUINT32 earlier) { return static_cast<IINT32>(later - earlier); }
// Plain unsigned comparisons; wrap-aware ordering goes through itimediff instead.
IUINT32 imin(IUINT32 a, IUINT32 b) { return a <= b ? a : b; }
IUINT32 imax(IUINT32 a, IUINT32 b) { return a >= b ? a : b; }
// Clamps middle into [lower, upper]; when lower exceeds upper, upper wins.
IUINT32 ibound(IUINT32 lower, IUINT32 middle, IUINT32 upper) { return imin(imax(lower, middle), upper); }

IKCPSEG* ikcp_segment_new(IUINT32 size) {
    // Header and payload share one block, with the payload in the segment's data member directly
    // after the struct.
    return static_cast<IKCPSEG*>(ikcp_malloc(sizeof(IKCPSEG) + size));
}
void ikcp_segment_delete(IKCPSEG* seg) { ikcp_free(seg); }

bool ikcp_canlog(const ikcpcb* kcp, int mask) {
    return (mask & kcp->log_mask) != 0 && kcp->log_writer != nullptr;
}

// Hands a filled buffer to the output function.
int ikcp_output(ikcpcb* kcp, const char* data, int size) {
    assert(kcp);
    assert(kcp->output);
    if (ikcp_canlog(kcp, IKCP_LOG_OUTPUT)) {
        ikcp_log(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(size));
    }
    // An empty buffer is logged but never handed to the output callback.
    if (size == 0) {
        return 0;
    }
    return kcp->output(data, size, kcp, kcp->user);
}

// Writes the 24-byte header in wire order: conv, cmd, frag, wnd, ts, sn, una, len.
char* ikcp_encode_seg(char* ptr, const IKCPSEG* seg) {
    ptr = encode32u(ptr, seg->conv);
    ptr = encode8u(ptr, static_cast<uint8_t>(seg->cmd));
    ptr = encode8u(ptr, static_cast<uint8_t>(seg->frag));
    ptr = encode16u(ptr, static_cast<uint16_t>(seg->wnd));
    ptr = encode32u(ptr, seg->ts);
    ptr = encode32u(ptr, seg->sn);
    ptr = encode32u(ptr, seg->una);
    ptr = encode32u(ptr, seg->len);
    return ptr;
}

IUINT32 ikcp_wnd_unused(const ikcpcb* kcp) {
    // The free receive window advertised to the peer; it is 0 once recv_queue holds rcv_wnd
    // messages, and that is what makes the peer start probing.
    return kcp->recv_queue_count < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->recv_queue_count : 0;
}

// Smooths with gains of 1/8 for srtt and 1/4 for rttvar. Example: srtt 100, rttvar 20, new rtt 140
// gives rttvar (60+40)/4 = 25 and srtt (700+140)/8 = 105, then rto = 105 + max(interval, 100),
// clamped to [min_rto, IKCP_RTO_MAX].
void ikcp_update_ack(ikcpcb* kcp, IINT32 rtt) {
    if (kcp->srtt == 0) {
        kcp->srtt = rtt;
        kcp->rttvar = rtt / 2;
    } else {
        long delta = static_cast<long>(rtt) - kcp->srtt;
        if (delta < 0) {
            delta = -delta;
        }
        kcp->rttvar = static_cast<IINT32>((3 * static_cast<long>(kcp->rttvar) + delta) / 4);
        kcp->srtt = static_cast<IINT32>((7 * static_cast<long>(kcp->srtt) + rtt) / 8);
        if (kcp->srtt < 1) {
            kcp->srtt = 1;
        }
    }
    // The round trip comes from the peer's timestamp: computed wide and capped
    // at the largest time-out, so a huge one cannot overflow.
    const long spread = std::max(static_cast<long>(kcp->interval), 4 * static_cast<long>(kcp->rttvar));
    const long rto = std::min(static_cast<long>(kcp->srtt) + spread, static_cast<long>(IKCP_RTO_MAX));
    kcp->rto = static_cast<IINT32>(ibound(static_cast<IUINT32>(kcp->min_rto), static_cast<IUINT32>(rto), IKCP_RTO_MAX));
}

void ikcp_shrink_buf(ikcpcb* kcp) {
    if (!iqueue_is_empty(&kcp->send_buf)) {
        // send_buf is kept in sn order, so its head is the oldest unacknowledged segment; with
        // nothing outstanding, snd_una catches up to snd_nxt.
        kcp->snd_una = seg_of(kcp->send_buf.next)->sn;
    } else {
        kcp->snd_una = kcp->snd_nxt;
    }
}

void ikcp_parse_ack(ikcpcb* kcp, IUINT32 sn) {
    // Only acks inside the in-flight range [snd_una, snd_nxt) can match a segment; anything else
    // is a duplicate or stray.
    if (itimediff(sn, kcp->snd_una) < 0 || itimediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (IQUEUEHEAD* p = kcp->send_buf.next; p != &kcp->send_buf;) {
        IKCPSEG* seg = seg_of(p);
        IQUEUEHEAD* next = p->next;
        if (sn == seg->sn) {
            iqueue_del(p);
            ikcp_segment_delete(seg);
            kcp->send_buf_count--;
            break;
        }
        // Since send_buf is sorted, reaching a larger sn means the acked segment is already gone.
        if (itimediff(sn, seg->sn) < 0) {
            break;
        }
        p = next;
    }
}

// una is cumulative: every segment with sn below it is acknowledged and freed, stopping at the
// first one that is not.
void ikcp_parse_una(ikcpcb* kcp, IUINT32 una) {
    for (IQUEUEHEAD* p = kcp->send_buf.next; p != &kcp->send_buf;) {
        IKCPSEG* seg = seg_of(p);
        IQUEUEHEAD* next = p->next;
        if (itimediff(una, seg->sn) > 0) {
            iqueue_del(p);
            ikcp_segment_delete(seg);
            kcp->send_buf_count--;
        } else {
            break;
        }
        p = next;
    }
}

// Each in-flight segment older than the newest ack was skipped by the peer; once skip_acks reaches
// fast_resend, flush resends it early.
void ikcp_parse_fastack(ikcpcb* kcp, IUINT32 sn) {
    if (itimediff(sn, kcp->snd_una) < 0 || itimediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (IQUEUEHEAD* p = kcp->send_buf.next; p != &kcp->send_buf; p = p->next) {
        IKCPSEG* seg = seg_of(p);
        if (itimediff(sn, seg->sn) < 0) {
            break;
        }
        if (sn != seg->sn) {
            seg->skip_acks++;
        }
    }
}

// acklist stores (sn, ts) pairs and grows to the next power of two from 8, copying the old pairs;
// e.g. the 9th pending ack raises capacity to 16 pairs (32 words).
void ikcp_ack_push(ikcpcb* kcp, IUINT32 sn, IUINT32 ts) {
    const IUINT32 needed = kcp->ack_count + 1;
    if (needed > kcp->ack_capacity) {
        IUINT32 capacity = 8;
        while (capacity < needed) {
            capacity <<= 1;
        }
        auto* acklist = static_cast<IUINT32*>(ikcp_malloc(sizeof(IUINT32) * capacity * 2));
        assert(acklist != NULL);
        if (kcp->acklist != nullptr) {
            std::memcpy(acklist, kcp->acklist, sizeof(IUINT32) * kcp->ack_count * 2);
            ikcp_free(kcp->acklist);
        }
        kcp->acklist = acklist;
        kcp->ack_capacity = capacity;
    }
    IUINT32* pair = &kcp->acklist[kcp->ack_count * 2];
    pair[0] = sn;
    pair[1] = ts;
    kcp->ack_count++;
}

// Moves in-order segments from the receive buffer to the receive queue.
void ikcp_move_ready(ikcpcb* kcp) {
    while (!iqueue_is_empty(&kcp->recv_buf)) {
        IKCPSEG* seg = seg_of(kcp->recv_buf.next);
        // Stops at the first gap in sequence or when recv_queue already holds rcv_wnd messages;
        // the rest waits in recv_buf.
        if (seg->sn == kcp->rcv_nxt && kcp->recv_queue_count < kcp->rcv_wnd) {
            iqueue_del(&seg->node);
            kcp->recv_buf_count--;
            iqueue_add_tail(&seg->node, &kcp->recv_queue);
            kcp->recv_queue_count++;
            kcp->rcv_nxt++;
        } else {
            break;
        }
    }
}

// Does not update the list counters; its only caller is ikcp_release, which frees the whole
// control block right after.
void free_queue(IQUEUEHEAD* head) {
    while (!iqueue_is_empty(head)) {
        IKCPSEG* seg = seg_of(head->next);
        iqueue_del(&seg->node);
        ikcp_segment_delete(seg);
    }
}

}  // namespace

// Either argument may be null to return that side to the standard allocator.
void ikcp_allocator(void* (*new_malloc)(std::size_t), void (*new_free)(void*)) {
    g_malloc_hook = new_malloc;
    g_free_hook = new_free;
}

ikcpcb* ikcp_create(IUINT32 conv, void* user) {
    auto* kcp = static_cast<ikcpcb*>(ikcp_malloc(sizeof(ikcpcb)));
    if (kcp == nullptr) {
        return nullptr;
    }
    // Zeroing leaves counters, cwnd, started, probe and all other fields not set below at 0; cwnd
    // is raised to 1 at the end of the first flush.
    std::memset(kcp, 0, sizeof(ikcpcb));
    kcp->conv = conv;
    kcp->user = user;
    kcp->snd_wnd = IKCP_WND_SND;
    kcp->rcv_wnd = IKCP_WND_RCV;
    kcp->peer_wnd = IKCP_WND_RCV;
    kcp->mtu = IKCP_MTU_DEF;
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    // Allocated at three times (mtu + overhead); flush sends the datagram out before its content
    // would pass mtu.
    kcp->buffer = static_cast<char*>(ikcp_malloc((kcp->mtu + IKCP_OVERHEAD) * 3));
    if (kcp->buffer == nullptr) {
        ikcp_free(kcp);
        return nullptr;
    }
    iqueue_init(&kcp->send_queue);
    iqueue_init(&kcp->recv_queue);
    iqueue_init(&kcp->send_buf);
    iqueue_init(&kcp->recv_buf);
    kcp->rto = IKCP_RTO_DEF;
    kcp->min_rto = IKCP_RTO_MIN;
    kcp->interval = IKCP_INTERVAL;
    // Placeholder only: the first ikcp_update sets next_flush to the caller's clock.
    kcp->next_flush = IKCP_INTERVAL;
    kcp->ssthresh = IKCP_THRESH_INIT;
    kcp->fast_limit = IKCP_FASTACK_LIMIT;
    kcp->dead_limit = IKCP_DEADLINK;
    return kcp;
}

void ikcp_release(ikcpcb* kcp) {
    assert(kcp);
    free_queue(&kcp->send_buf);
    free_queue(&kcp->recv_buf);
    free_queue(&kcp->send_queue);
    free_queue(&kcp->recv_queue);
    if (kcp->buffer != nullptr) {
        ikcp_free(kcp->buffer);
    }
    if (kcp->acklist != nullptr) {
        ikcp_free(kcp->acklist);
    }
    ikcp_free(kcp);
}

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output) { kcp->output = output; }

// Returns the size of the next whole message, or -1 if recv_queue is empty or not all its
// fragments have arrived. frag counts down to 0 on the last fragment, e.g. a 3-fragment message
// has frag 2, 1, 0 and needs at least 3 queued segments.
int ikcp_peeksize(const ikcpcb* kcp) {
    assert(kcp);
    if (iqueue_is_empty(&kcp->recv_queue)) {
        return -1;
    }
    const IKCPSEG* seg = seg_of(kcp->recv_queue.next);
    if (seg->frag == 0) {
        return static_cast<int>(seg->len);
    }
    if (kcp->recv_queue_count < seg->frag + 1) {
        return -1;
    }
    long length = 0;
    for (const IQUEUEHEAD* p = kcp->recv_queue.next; p != &kcp->recv_queue; p = p->next) {
        seg = seg_of(p);
        length += seg->len;
        if (seg->frag == 0) {
            break;
        }
    }
    return static_cast<int>(length);
}

// A negative len means peek: copy the message without removing it. Returns -1 on an empty queue,
// -2 for an incomplete message and -3 when the message is larger than len.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len) {
    assert(kcp);
    const bool peek = len < 0;
    if (iqueue_is_empty(&kcp->recv_queue)) {
        return -1;
    }
    if (len < 0) {
        len = -len;
    }
    const int peeksize = ikcp_peeksize(kcp);
    if (peeksize < 0) {
        return -2;
    }
    if (peeksize > len) {
        return -3;
    }
    // A full queue means the peer saw a zero window; once this read frees room, ASK_TELL makes the
    // next flush send a window update so the peer resumes.
    const bool recover = kcp->recv_queue_count >= kcp->rcv_wnd;

    len = 0;
    for (IQUEUEHEAD* p = kcp->recv_queue.next; p != &kcp->recv_queue;) {
        IKCPSEG* seg = seg_of(p);
        p = p->next;
        // A null buffer just discards the message while still returning its size.
        if (buffer != nullptr) {
            std::memcpy(buffer, seg->data, seg->len);
            buffer += seg->len;
        }
        len += static_cast<int>(seg->len);
        const IUINT32 fragment = seg->frag;
        if (ikcp_canlog(kcp, IKCP_LOG_RECV)) {
            ikcp_log(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
        }
        if (!peek) {
            iqueue_del(&seg->node);
            ikcp_segment_delete(seg);
            kcp->recv_queue_count--;
        }
        if (fragment == 0) {
            break;
        }
    }
    assert(len == peeksize);

    // Freed queue room may let in-order segments waiting in recv_buf move up.
    ikcp_move_ready(kcp);
    if (kcp->recv_queue_count < kcp->rcv_wnd && recover) {
        kcp->probe |= IKCP_ASK_TELL;
    }
    return len;
}

// Splits len into ceil(len / mss) fragments with frag counting down; e.g. mss 1000 and len 2500
// give sizes 1000, 1000, 500 with frag 2, 1, 0. len 0 queues one empty segment. A fragment count
// of IKCP_WND_RCV or more is refused with -2.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len) {
    assert(kcp);
    assert(kcp->mss > 0);
    if (len < 0) {
        return -1;
    }
    int count = 1;
    if (static_cast<IUINT32>(len) > kcp->mss) {
        count = static_cast<int>((static_cast<IUINT32>(len) + kcp->mss - 1) / kcp->mss);
    }
    if (count >= static_cast<int>(IKCP_WND_RCV)) {
        return -2;
    }
    for (int i = 0; i < count; i++) {
        const int size = len > static_cast<int>(kcp->mss) ? static_cast<int>(kcp->mss) : len;
        IKCPSEG* seg = ikcp_segment_new(static_cast<IUINT32>(size));
        assert(seg);
        if (buffer != nullptr && size > 0) {
            std::memcpy(seg->data, buffer, static_cast<std::size_t>(size));
        }
        seg->len = static_cast<IUINT32>(size);
        seg->frag = static_cast<IUINT32>(count - i - 1);
        // Header fields are placeholders; flush assigns conv, cmd, sn, ts and the rest when the
        // segment moves to send_buf.
        seg->conv = 0;
        seg->cmd = 0;
        seg->wnd = 0;
        seg->ts = 0;
        seg->sn = 0;
        seg->una = 0;
        seg->resend_at = 0;
        seg->rto = 0;
        seg->skip_acks = 0;
        seg->sends = 0;
        iqueue_add_tail(&seg->node, &kcp->send_queue);
        kcp->send_queue_count++;
        if (buffer != nullptr) {
            buffer += size;
        }
        len -= size;
    }
    return 0;
}

void ikcp_parse_data(ikcpcb* kcp, IKCPSEG* newseg) {
    const IUINT32 sn = newseg->sn;
    // Accepts only sn in [rcv_nxt, rcv_nxt + rcv_wnd); the segment is freed otherwise, since this
    // function owns newseg.
    if (itimediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || itimediff(sn, kcp->rcv_nxt) < 0) {
        ikcp_segment_delete(newseg);
        return;
    }
    bool repeat = false;
    // Scans from the tail because new data usually has the highest sn; inserting after the first
    // smaller sn keeps recv_buf sorted, and an equal sn is dropped as a duplicate.
    IQUEUEHEAD* p = kcp->recv_buf.prev;
    for (; p != &kcp->recv_buf; p = p->prev) {
        IKCPSEG* seg = seg_of(p);
        if (seg->sn == sn) {
            repeat = true;
            break;
        }
        if (itimediff(sn, seg->sn) > 0) {
            break;
        }
    }
    if (!repeat) {
        iqueue_add(&newseg->node, p);
        kcp->recv_buf_count++;
    } else {
        ikcp_segment_delete(newseg);
    }
    ikcp_move_ready(kcp);
}

// One datagram may hold several concatenated segments. Returns -1 for null, short or wrong-conv
// input, -2 for a bad length and -3 for an unknown cmd; segments decoded before the failing one
// have already taken effect.
int ikcp_input(ikcpcb* kcp, const char* data, long size) {
    assert(kcp);
    const IUINT32 prev_una = kcp->snd_una;
    IUINT32 maxack = 0;
    bool ack_seen = false;

    if (ikcp_canlog(kcp, IKCP_LOG_INPUT)) {
        ikcp_log(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
    }
    if (data == nullptr || size < static_cast<long>(IKCP_OVERHEAD)) {
        return -1;
    }

    while (size >= static_cast<long>(IKCP_OVERHEAD)) {
        IUINT32 ts, sn, len, una, conv;
        uint16_t wnd;
        uint8_t cmd, frag;
        data = decode32u(data, &conv);
        if (conv != kcp->conv) {
            return -1;
        }
        data = decode8u(data, &cmd);
        data = decode8u(data, &frag);
        data = decode16u(data, &wnd);
        data = decode32u(data, &ts);
        data = decode32u(data, &sn);
        data = decode32u(data, &una);
        data = decode32u(data, &len);
        size -= IKCP_OVERHEAD;

        // A length with the top bit set, or longer than what remains of the datagram, ends
        // parsing.
        if (static_cast<IINT32>(len) < 0 || size < static_cast<long>(len)) {
            return -2;
        }
        if (cmd != IKCP_CMD_PUSH && cmd != IKCP_CMD_ACK && cmd != IKCP_CMD_WASK && cmd != IKCP_CMD_WINS) {
            return -3;
        }

        // Every segment, whatever its cmd, carries the peer's free window and its cumulative una.
        kcp->peer_wnd = wnd;
        ikcp_parse_una(kcp, una);
        ikcp_shrink_buf(kcp);

        if (cmd == IKCP_CMD_ACK) {
            // RTT samples only come from acks whose echoed timestamp is not ahead of the local
            // clock.
            if (itimediff(kcp->clock, ts) >= 0) {
                ikcp_update_ack(kcp, itimediff(kcp->clock, ts));
            }
            ikcp_parse_ack(kcp, sn);
            ikcp_shrink_buf(kcp);
            if (!ack_seen) {
                ack_seen = true;
                maxack = sn;
            } else if (itimediff(sn, maxack) > 0) {
                maxack = sn;
            }
            if (ikcp_canlog(kcp, IKCP_LOG_IN_ACK)) {
                ikcp_log(kcp, IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld", static_cast<unsigned long>(sn),
                         static_cast<long>(itimediff(kcp->clock, ts)), static_cast<long>(kcp->rto));
            }
        } else if (cmd == IKCP_CMD_PUSH) {
            if (ikcp_canlog(kcp, IKCP_LOG_IN_DATA)) {
                ikcp_log(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", static_cast<unsigned long>(sn),
                         static_cast<unsigned long>(ts));
            }
            // Any PUSH below the window's upper edge is acknowledged, duplicates included, so the
            // peer stops resending; only sn >= rcv_nxt is copied and stored.
            if (itimediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
                ikcp_ack_push(kcp, sn, ts);
                if (itimediff(sn, kcp->rcv_nxt) >= 0) {
                    IKCPSEG* seg = ikcp_segment_new(len);
                    // Treated like the other allocations: memory exhaustion is fatal.
                    assert(seg);
                    seg->conv = conv;
                    seg->cmd = cmd;
                    seg->frag = frag;
                    seg->wnd = wnd;
                    seg->ts = ts;
                    seg->sn = sn;
                    seg->una = una;
                    seg->len = len;
                    seg->resend_at = 0;
                    seg->rto = 0;
                    seg->skip_acks = 0;
                    seg->sends = 0;
                    if (len > 0) {
                        std::memcpy(seg->data, data, len);
                    }
                    ikcp_parse_data(kcp, seg);
                }
            }
        } else if (cmd == IKCP_CMD_WASK) {
            kcp->probe |= IKCP_ASK_TELL;
            if (ikcp_canlog(kcp, IKCP_LOG_IN_PROBE)) {
                ikcp_log(kcp, IKCP_LOG_IN_PROBE, "input probe");
            }
        } else {
            if (ikcp_canlog(kcp, IKCP_LOG_IN_WINS)) {
                ikcp_log(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(wnd));
            }
        }
        // Skips the payload to reach the next segment header.
        data += len;
        size -= len;
    }

    // Only the newest ack in the datagram counts toward fast-resend skips.
    if (ack_seen) {
        ikcp_parse_fastack(kcp, maxack);
    }

    // Grows cwnd only when snd_una advanced and cwnd is below the peer window: +1 per input in
    // slow start, otherwise by bytes. Example: mss 1000, cwnd 4, cwnd_bytes 4000 adds 250 + 62 =
    // 312; cwnd becomes 5 once cwnd_bytes reaches 5000.
    if (itimediff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->peer_wnd) {
        const IUINT32 mss = kcp->mss;
        if (kcp->cwnd < kcp->ssthresh) {
            kcp->cwnd++;
            kcp->cwnd_bytes += mss;
        } else {
            if (kcp->cwnd_bytes < mss) {
                kcp->cwnd_bytes = mss;
            }
            kcp->cwnd_bytes += (mss * mss) / kcp->cwnd_bytes + (mss / 16);
            if ((kcp->cwnd + 1) * mss <= kcp->cwnd_bytes) {
                kcp->cwnd = (kcp->cwnd_bytes + mss - 1) / ((mss > 0) ? mss : 1);
            }
        }
        if (kcp->cwnd > kcp->peer_wnd) {
            kcp->cwnd = kcp->peer_wnd;
            kcp->cwnd_bytes = kcp->peer_wnd * mss;
        }
    }
    return 0;
}

// Nothing is sent before the first ikcp_update. Sends in order: pending acks, window probes, then
// new and resent data, one datagram at a time; afterwards adjusts ssthresh and cwnd for any fast
// resend or time-out.
void ikcp_flush(ikcpcb* kcp) {
    if (kcp->started == 0) {
        return;
    }
    const IUINT32 current = kcp->clock;
    char* buffer = kcp->buffer;
    char* ptr = buffer;
    bool change = false;
    bool lost = false;

    // Header template for acks and probes: it advertises the free receive window and rcv_nxt as
    // una.
    IKCPSEG seg;
    seg.conv = kcp->conv;
    seg.cmd = IKCP_CMD_ACK;
    seg.frag = 0;
    seg.wnd = ikcp_wnd_unused(kcp);
    seg.una = kcp->rcv_nxt;
    seg.len = 0;
    seg.sn = 0;
    seg.ts = 0;

    // Room for one more segment of `need` bytes, else the datagram goes out.
    auto make_room = [&](IUINT32 need) {
        const int size = static_cast<int>(ptr - buffer);
        if (size + static_cast<int>(need) > static_cast<int>(kcp->mtu)) {
            ikcp_output(kcp, buffer, size);
            ptr = buffer;
        }
    };

    // Each pending ack echoes the peer's sn and ts so the peer can measure RTT; the list is
    // emptied but keeps its memory.
    for (IUINT32 i = 0; i < kcp->ack_count; i++) {
        make_room(IKCP_OVERHEAD);
        seg.sn = kcp->acklist[i * 2];
        seg.ts = kcp->acklist[i * 2 + 1];
        ptr = ikcp_encode_seg(ptr, &seg);
    }
    kcp->ack_count = 0;

    // A zero peer window starts probing: after IKCP_PROBE_INIT, then at delays growing by half
    // each time up to IKCP_PROBE_LIMIT, a WASK asks the peer for its window; a nonzero window
    // stops probing.
    if (kcp->peer_wnd == 0) {
        if (kcp->probe_delay == 0) {
            kcp->probe_delay = IKCP_PROBE_INIT;
            kcp->next_probe = current + kcp->probe_delay;
        } else if (itimediff(current, kcp->next_probe) >= 0) {
            if (kcp->probe_delay < IKCP_PROBE_INIT) {
                kcp->probe_delay = IKCP_PROBE_INIT;
            }
            kcp->probe_delay += kcp->probe_delay / 2;
            if (kcp->probe_delay > IKCP_PROBE_LIMIT) {
                kcp->probe_delay = IKCP_PROBE_LIMIT;
            }
            kcp->next_probe = current + kcp->probe_delay;
            kcp->probe |= IKCP_ASK_SEND;
        }
    } else {
        kcp->next_probe = 0;
        kcp->probe_delay = 0;
    }

    if (kcp->probe & IKCP_ASK_SEND) {
        seg.cmd = IKCP_CMD_WASK;
        make_room(IKCP_OVERHEAD);
        ptr = ikcp_encode_seg(ptr, &seg);
    }
    if (kcp->probe & IKCP_ASK_TELL) {
        seg.cmd = IKCP_CMD_WINS;
        make_room(IKCP_OVERHEAD);
        ptr = ikcp_encode_seg(ptr, &seg);
    }
    kcp->probe = 0;

    // The send window is the smaller of the local and peer windows, further capped by cwnd unless
    // no_cwnd is set.
    IUINT32 window = imin(kcp->snd_wnd, kcp->peer_wnd);
    if (kcp->no_cwnd == 0) {
        window = imin(kcp->cwnd, window);
    }

    // Moves queued fragments into send_buf while fewer than `window` segments are unacknowledged,
    // giving each the next sn.
    while (itimediff(kcp->snd_nxt, kcp->snd_una + window) < 0) {
        if (iqueue_is_empty(&kcp->send_queue)) {
            break;
        }
        IKCPSEG* newseg = seg_of(kcp->send_queue.next);
        iqueue_del(&newseg->node);
        iqueue_add_tail(&newseg->node, &kcp->send_buf);
        kcp->send_queue_count--;
        kcp->send_buf_count++;
        newseg->conv = kcp->conv;
        newseg->cmd = IKCP_CMD_PUSH;
        newseg->wnd = seg.wnd;
        newseg->ts = current;
        newseg->sn = kcp->snd_nxt++;
        newseg->una = kcp->rcv_nxt;
        newseg->resend_at = current;
        newseg->rto = static_cast<IUINT32>(kcp->rto);
        newseg->skip_acks = 0;
        newseg->sends = 0;
    }

    // fast_resend 0 disables fast resend, since skip_acks cannot reach the maximum value.
    const IUINT32 resent = kcp->fast_resend > 0 ? static_cast<IUINT32>(kcp->fast_resend) : 0xffffffffu;
    // With nodelay off, a first send waits an extra rto/8 before its first time-out.
    const IUINT32 rtomin = kcp->nodelay == 0 ? static_cast<IUINT32>(kcp->rto >> 3) : 0;

    for (IQUEUEHEAD* p = kcp->send_buf.next; p != &kcp->send_buf; p = p->next) {
        IKCPSEG* segment = seg_of(p);
        bool needsend = false;
        // Three cases: the first send; a time-out, which backs rto off; or enough skipped acks for
        // a fast resend. Example with segment rto 200 and kcp->rto 200: nodelay 0 gives 400,
        // nodelay 1 gives 300.
        if (segment->sends == 0) {
            needsend = true;
            segment->sends++;
            segment->rto = static_cast<IUINT32>(kcp->rto);
            segment->resend_at = current + segment->rto + rtomin;
        } else if (itimediff(current, segment->resend_at) >= 0) {
            needsend = true;
            segment->sends++;
            kcp->retransmits++;
            if (kcp->nodelay == 0) {
                segment->rto += imax(segment->rto, static_cast<IUINT32>(kcp->rto));
            } else {
                const IUINT32 step = kcp->nodelay < 2 ? segment->rto : static_cast<IUINT32>(kcp->rto);
                segment->rto += step / 2;
            }
            segment->resend_at = current + segment->rto;
            lost = true;
        } else if (segment->skip_acks >= resent) {
            // Fast resends stop once sends passes fast_limit; a fast_limit of 0 or less removes
            // the cap.
            if (static_cast<int>(segment->sends) <= kcp->fast_limit || kcp->fast_limit <= 0) {
                needsend = true;
                segment->sends++;
                segment->skip_acks = 0;
                segment->resend_at = current + segment->rto;
                change = true;
            }
        }

        if (needsend) {
            segment->ts = current;
            segment->wnd = seg.wnd;
            segment->una = kcp->rcv_nxt;
            // The segment is re-stamped with the current ts, window and una so each resend carries
            // fresh state.
            make_room(IKCP_OVERHEAD + segment->len);
            ptr = ikcp_encode_seg(ptr, segment);
            if (segment->len > 0) {
                std::memcpy(ptr, segment->data, segment->len);
                ptr += segment->len;
            }
            // Reaching dead_limit sends sets state to all ones; nothing in this file clears it.
            if (segment->sends >= kcp->dead_limit) {
                kcp->state = 0xffffffffu;
            }
        }
    }

    const int size = static_cast<int>(ptr - buffer);
    if (size > 0) {
        ikcp_output(kcp, buffer, size);
    }

    // After a fast resend, ssthresh is half the in-flight count (at least IKCP_THRESH_MIN) and
    // cwnd is ssthresh plus the resend threshold.
    if (change) {
        const IUINT32 inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = inflight / 2;
        if (kcp->ssthresh < IKCP_THRESH_MIN) {
            kcp->ssthresh = IKCP_THRESH_MIN;
        }
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->cwnd_bytes = kcp->cwnd * kcp->mss;
    }
    // A time-out halves the effective window into ssthresh and drops cwnd back to one segment.
    if (lost) {
        kcp->ssthresh = window / 2;
        if (kcp->ssthresh < IKCP_THRESH_MIN) {
            kcp->ssthresh = IKCP_THRESH_MIN;
        }
        kcp->cwnd = 1;
        kcp->cwnd_bytes = kcp->mss;
    }
    // Also lifts the zero cwnd left by ikcp_create to one segment.
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->cwnd_bytes = kcp->mss;
    }
}

// Sets the clock that input and flush read. A gap of IKCP_CLOCK_JUMP or more in either direction
// resynchronises the schedule; otherwise flushes once due, and after falling more than an interval
// behind the next flush is rebased on the clock.
void ikcp_update(ikcpcb* kcp, IUINT32 current) {
    kcp->clock = current;
    if (kcp->started == 0) {
        kcp->started = 1;
        kcp->next_flush = kcp->clock;
    }
    IINT32 slap = itimediff(kcp->clock, kcp->next_flush);
    if (slap >= IKCP_CLOCK_JUMP || slap < -IKCP_CLOCK_JUMP) {
        kcp->next_flush = kcp->clock;
        slap = 0;
    }
    if (slap >= 0) {
        kcp->next_flush += kcp->interval;
        if (itimediff(kcp->clock, kcp->next_flush) >= 0) {
            kcp->next_flush = kcp->clock + kcp->interval;
        }
        ikcp_flush(kcp);
    }
}

// Returns when ikcp_update is next needed: current if a flush or any resend is already due, else
// the sooner of the two, capped at one interval. Example: interval 100, flush due in 40, earliest
// resend in 25 gives current + 25.
IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current) {
    if (kcp->started == 0) {
        return current;
    }
    IUINT32 next_flush = kcp->next_flush;
    if (itimediff(current, next_flush) >= IKCP_CLOCK_JUMP || itimediff(current, next_flush) < -IKCP_CLOCK_JUMP) {
        next_flush = current;
    }
    if (itimediff(current, next_flush) >= 0) {
        return current;
    }
    const IINT32 tm_flush = itimediff(next_flush, current);
    IINT32 tm_packet = 0x7fffffff;
    for (const IQUEUEHEAD* p = kcp->send_buf.next; p != &kcp->send_buf; p = p->next) {
        const IKCPSEG* seg = seg_of(p);
        const IINT32 diff = itimediff(seg->resend_at, current);
        if (diff <= 0) {
            return current;
        }
        if (diff < tm_packet) {
            tm_packet = diff;
        }
    }
    IUINT32 minimal = static_cast<IUINT32>(tm_packet < tm_flush ? tm_packet : tm_flush);
    if (minimal >= kcp->interval) {
        minimal = kcp->interval;
    }
    return current + minimal;
}

int ikcp_setmtu(ikcpcb* kcp, int mtu) {
    // The new buffer is allocated before anything changes, so on failure the old mtu and buffer
    // stay in use.
    if (mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) {
        return -1;
    }
    char* buffer = static_cast<char*>(ikcp_malloc((static_cast<std::size_t>(mtu) + IKCP_OVERHEAD) * 3));
    if (buffer == nullptr) {
        return -2;
    }
    kcp->mtu = static_cast<IUINT32>(mtu);
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    ikcp_free(kcp->buffer);
    kcp->buffer = buffer;
    return 0;
}

int ikcp_interval(ikcpcb* kcp, int interval) {
    // Clamps the interval to 10..5000; the result is always 0.
    if (interval > 5000) {
        interval = 5000;
    } else if (interval < 10) {
        interval = 10;
    }
    kcp->interval = static_cast<IUINT32>(interval);
    return 0;
}

int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
    // Any negative argument leaves its setting unchanged; a nonzero nodelay switches the rto floor
    // to IKCP_RTO_NDL.
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<IUINT32>(nodelay);
        kcp->min_rto = nodelay != 0 ? static_cast<IINT32>(IKCP_RTO_NDL) : static_cast<IINT32>(IKCP_RTO_MIN);
    }
    if (interval >= 0) {
        ikcp_interval(kcp, interval);
    }
    if (resend >= 0) {
        kcp->fast_resend = resend;
    }
    if (nc >= 0) {
        kcp->no_cwnd = nc;
    }
    return 0;
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
    if (kcp != nullptr) {
        if (sndwnd > 0) {
            kcp->snd_wnd = static_cast<IUINT32>(sndwnd);
        }
        if (rcvwnd > 0) {
            // Non-positive sizes leave the windows unchanged, and rcv_wnd never drops below
            // IKCP_WND_RCV.
            kcp->rcv_wnd = imax(static_cast<IUINT32>(rcvwnd), IKCP_WND_RCV);
        }
    }
    return 0;
}

// Counts fragments still queued plus those sent and not yet acknowledged.
int ikcp_waitsnd(const ikcpcb* kcp) { return static_cast<int>(kcp->send_buf_count + kcp->send_queue_count); }

IUINT32 ikcp_getconv(const void* ptr) {
    IUINT32 conv = 0;
    // Reads the little-endian conv from the first 4 bytes; the caller must supply at least that
    // many.
    decode32u(static_cast<const char*>(ptr), &conv);
    return conv;
}

void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...) {
    if ((mask & kcp->log_mask) == 0 || kcp->log_writer == nullptr) {
        return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    // vsnprintf truncates messages to 1023 characters plus the terminator.
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    kcp->log_writer(buffer, kcp, kcp->user);
}

// Accepts a label and a queue and prints nothing.
void ikcp_qprint(const char*, const IQUEUEHEAD*) {}

}  // namespace kcp
}  // namespace rpc
}  // namespace kel
