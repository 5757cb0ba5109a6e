/*
 * Keeps the slots of one client toward one endpoint in three parallel vectors (channel, status,
 * and the reconnecting session a slot is kept for), plus a rotation cursor for calls that name no
 * slot. Callers use two index conventions. next_slot and get_next_channel take a call's 1-based
 * channel_index. get_channel, set_certified and status take a 0-based slot, folded by absolute
 * value modulo the size. push_back, remove and the two reset methods move slots between
 * connecting, connected and disconnected. Throughout, a kept slot stays empty and connecting until
 * its session comes back or gives up.
 */
#include "rpc/client/channel_manager.h"

#include <cassert>
#include <cstdlib>

#include "core/log/log.h"
#include "rpc/client/client_channel.h"

namespace kel {
namespace rpc {

// Every vector gets the same length, so one index addresses a slot in all three; with assertions
// off a size of 0 or less yields a single slot.
ChannelManager::ChannelManager(int size)
    : m_slot_status(static_cast<size_t>(size > 0 ? size : 1)),
      m_channels(static_cast<size_t>(size > 0 ? size : 1)),
      m_kept_for(static_cast<size_t>(size > 0 ? size : 1), 0),
      m_size(size > 0 ? size : 1) {
    assert(size > 0);
    for (auto& status : m_slot_status) {
        status.store(kConnecting, std::memory_order_relaxed);
    }
}

// Example: size 4, index -5 gives 5 % 4 = 1; index 6 gives 2.
int ChannelManager::slot_of(int index) const {
    // |INT_MIN| does not fit an int; fold it through a wider type.
    const long long magnitude = std::llabs(static_cast<long long>(index));
    return static_cast<int>(magnitude % m_size);
}

// The session id is the reconnecting session's own id; 0, as for a brand-new manager, skips the
// kept-slot search.
int ChannelManager::push_back(std::shared_ptr<ClientChannel>& channel, uint64_t session) {
    // The kept slot must still be empty: a session never takes a slot that already holds a
    // channel.
    if (session != 0) {
        for (int i = 0; i < m_size; ++i) {
            if (m_kept_for[i] == session && !m_channels[i]) {
                m_kept_for[i] = 0;
                m_channels[i] = channel;
                m_slot_status[i] = kConnected;
                return i;
            }
        }
    }
    // The free slot is the lowest-numbered one that is empty, connecting and kept for no one; a
    // disconnected slot is not taken until reset_to_connecting_status turns it back.
    for (int i = 0; i < m_size; ++i) {
        if (!m_channels[i] && m_slot_status[i] == kConnecting && m_kept_for[i] == 0) {
            m_channels[i] = channel;
            m_slot_status[i] = kConnected;
            return i;
        }
    }
    KEL_LOG_ERROR << "channel push_back overflow";
    return -1;
}

// The count returned is the number of slots still holding some other channel; the client treats 0
// as the endpoint having no connection left.
int ChannelManager::remove(std::shared_ptr<ClientChannel>& channel, uint64_t reconnecting) {
    int left = 0;
    for (int i = 0; i < m_size; ++i) {
        // The null check keeps an empty `channel` from matching, and so emptying, every empty
        // slot.
        if (m_channels[i] && m_channels[i] == channel) {
            m_channels[i].reset();
            // Storing the session id marks the slot as kept for it; storing 0 releases any earlier
            // claim.
            m_kept_for[i] = reconnecting;
            m_slot_status[i] = reconnecting != 0 ? kConnecting : kDisconnected;
        } else if (m_channels[i]) {
            ++left;
        }
    }
    return left;
}

std::shared_ptr<ClientChannel> ChannelManager::get_next_channel(int index, int blocked) {
    return m_channels[next_slot(index, blocked)];
}

// Example with size 4: index 6 gives (6 - 1) % 4 = slot 1; index 0 walks the cursor.
int ChannelManager::next_slot(int index, int blocked) {
    int slot = 0;
    // A positive index is 1-based, so index 1 means slot 0.
    if (index > 0) {
        slot = (index - 1) % m_size;
    } else if (index < 0) {
        // A negative index reaches here only from callers other than Client::make_channel, which
        // rejects it first.
        slot = slot_of(index);
    } else {
        // Rotation example, size 4, blocked 2, cursor at 1: the step makes it 2, which equals
        // blocked, so slot 3 is used and the cursor stays at 2, giving slot 3 again next time.
        m_cursor.fetch_add(1);
        m_cursor.store(m_cursor.load() % m_size);
        const int c = m_cursor.load();
        // With no blocked slot, every slot takes its turn.
        if (blocked == 0) {
            slot = c;
        } else if (c == blocked) {
            slot = (blocked + 1) % m_size;
        } else {
            slot = m_cursor.load();
        }
        // A concurrent step may leave the cursor at m_size for a moment.
        slot %= m_size;
    }
    return slot;
}

// Takes a 0-based slot; unlike next_slot it never advances the rotation.
std::shared_ptr<ClientChannel> ChannelManager::get_channel(int index) const {
    return m_channels[slot_of(index)];
}

// An empty slot is ignored, so a verdict for a connection that already left changes nothing.
void ChannelManager::set_certified(int index, bool certified) {
    const std::shared_ptr<ClientChannel>& channel = m_channels[slot_of(index)];
    if (channel) {
        channel->set_certified(certified);
    }
}

// Empty slots do not count against the result, so a manager with no channels at all reports true.
bool ChannelManager::all_certified() const {
    for (const auto& channel : m_channels) {
        if (channel && !channel->is_certified()) {
            return false;
        }
    }
    return true;
}

std::vector<int> ChannelManager::uncertified_index() const {
    std::vector<int> indexes;
    for (int i = 0; i < m_size; ++i) {
        if (m_channels[i] && !m_channels[i]->is_certified()) {
            indexes.push_back(i);
        }
    }
    return indexes;
}

// Called when a call finds its slot empty; the count returned tells the caller how many
// connections to open.
int ChannelManager::reset_to_connecting_status() {
    int changed = 0;
    for (auto& status : m_slot_status) {
        if (status.load() == kDisconnected) {
            status.store(kConnecting);
            ++changed;
        }
    }
    return changed;
}

// Used to find the slot whose waiters should hear about a failed reconnect attempt of `session`.
int ChannelManager::kept_slot(uint64_t session) const {
    if (session == 0) {
        return -1;
    }
    for (int i = 0; i < m_size; ++i) {
        if (m_kept_for[i] == session) {
            return i;
        }
    }
    return -1;
}

// An empty `channel` never matches, even against empty slots.
int ChannelManager::slot_holding(const std::shared_ptr<ClientChannel>& channel) const {
    for (int i = 0; i < m_size; ++i) {
        if (channel && m_channels[i] == channel) {
            return i;
        }
    }
    return -1;
}

// Tries the session's kept slot first so its claim is released; only without one does a plain
// connecting slot absorb the failure.
int ChannelManager::reset_to_disconnected_status(uint64_t session) {
    if (session != 0) {
        for (int i = 0; i < m_size; ++i) {
            if (m_kept_for[i] == session) {
                m_kept_for[i] = 0;
                m_slot_status[i] = kDisconnected;
                return 1;
            }
        }
    }
    // Picks the first connecting slot that is kept for no one, so a slot still waiting for a
    // reconnecting session is left alone.
    for (int i = 0; i < m_size; ++i) {
        if (m_slot_status[i].load() == kConnecting && m_kept_for[i] == 0) {
            m_slot_status[i].store(kDisconnected);
            return 1;
        }
    }
    return 0;
}

// Reads the atomic without the client's mutex, so the value may already be stale when used.
int ChannelManager::status(int index) const { return m_slot_status[slot_of(index)].load(); }

}  // namespace rpc
}  // namespace kel
