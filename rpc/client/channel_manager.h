#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kel {
namespace rpc {

class ClientChannel;

// The connections of one client to one endpoint: a fixed number of slots,
// each holding at most one ClientChannel and a status (0 connecting, 1
// connected, 2 disconnected). Chooses the channel of a call by index or by
// rotation, skipping the client's blocked slot, and records which slots are
// being connected or have lost their connection.
//
// A slot whose connection was lost by a session that reconnects by itself
// stays connecting and is kept for that session (by its id): its next
// connection takes the slot again, no other connection takes it, and no
// call opens another connection for it meanwhile.
//
// Owned by its client's manager map. No lock of its own: every operation but
// the cursor steps and `status` runs under the client's channel-managers
// mutex. The slot statuses are atomics so that `status` may be read from any
// thread (a monitor, a test) while the client changes them.
class ChannelManager {
public:
    enum SlotStatus : int {
        kConnecting = 0,
        kConnected = 1,
        kDisconnected = 2,
    };

    // `size` slots (at least 1), all connecting and empty.
    explicit ChannelManager(int size);

    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    // Puts the channel of session `session` into the slot kept for that
    // session, else into the first empty connecting slot kept for none, and
    // marks it connected; its index, or -1 ("channel push_back overflow")
    // when none.
    int push_back(std::shared_ptr<ClientChannel>& channel, uint64_t session = 0);
    // Empties every slot holding this channel; the number of other slots
    // that still hold a channel. The slots become disconnected, or, when
    // `reconnecting` names the channel's session (it connects again by
    // itself), connecting and kept for that session.
    int remove(std::shared_ptr<ClientChannel>& channel, uint64_t reconnecting = 0);
    // `index` is the call's 1-based channel_index (0: rotation), `blocked`
    // the client's blocked slot (0: none). The chosen slot's channel, empty
    // when the slot is. A negative index is folded like get_channel's.
    std::shared_ptr<ClientChannel> get_next_channel(int index, int blocked);
    // The slot get_next_channel would choose (the rotation moves on).
    int next_slot(int index, int blocked);
    // The channel of slot |index| modulo the size; may be empty.
    std::shared_ptr<ClientChannel> get_channel(int index) const;
    void set_certified(int index, bool certified);
    // True when every slot that holds a channel holds a certified one.
    bool all_certified() const;
    // Ascending indexes of the slots holding an uncertified channel.
    std::vector<int> uncertified_index() const;
    // Every disconnected slot becomes connecting; how many changed.
    int reset_to_connecting_status();
    // The slot kept for reconnecting session `session`, -1 when none.
    int kept_slot(uint64_t session) const;
    // The slot holding `channel`, -1 when none.
    int slot_holding(const std::shared_ptr<ClientChannel>& channel) const;
    // The slot kept for `session` (it gave up reconnecting), else the first
    // connecting slot kept for none, becomes disconnected: 1, else 0.
    int reset_to_disconnected_status(uint64_t session = 0);
    int size() const { return m_size; }
    // The status of a slot (|index| modulo the size).
    int status(int index) const;

private:
    int slot_of(int index) const;

    std::vector<std::atomic<int>> m_slot_status;
    std::vector<std::shared_ptr<ClientChannel>> m_channels;
    // Per slot: the id of the reconnecting session it is kept for, 0: none.
    std::vector<uint64_t> m_kept_for;
    std::atomic<int> m_cursor{0};
    int m_size;
};

}  // namespace rpc
}  // namespace kel
