/*
 * Tests pin down ChannelManager's fixed table of slots: push_back fills slots in order,
 * get_next_channel rotates over them while stepping past a blocked slot, and indexes out of range
 * are folded back in. Remove and the two reset calls move slots between connected, connecting and
 * disconnected. Certification is tracked per held channel. A slot lost by a reconnecting session
 * is kept for that session until it reconnects or gives up. The Filled helper builds a full
 * manager and maps each returned channel back to its slot, so expectations read as slot numbers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rpc/client/channel_manager.h"
#include "rpc/client/client_channel.h"
#include "rpc/testing/log_capture.h"

namespace kel {
namespace rpc {
namespace {

// A channel with no session is enough here: the manager only stores and hands back these pointers,
// and no test sends on them.
std::shared_ptr<ClientChannel> make_channel() { return std::make_shared<ClientChannel>(nullptr); }

// A manager whose every slot holds a channel, and those channels in order.
struct Filled {
    // Each push must return the next slot number, 0 first, so a manager of size n is full after n
    // pushes.
    explicit Filled(int size) : manager(size) {
        for (int i = 0; i < size; ++i) {
            channels.push_back(make_channel());
            EXPECT_EQ(manager.push_back(channels.back()), i);
        }
    }
    // Finds the slot by pointer identity against the push order. A nullptr or a channel never
    // pushed gives -1, so a test that expects a slot fails visibly instead of crashing.
    int slot_of(const std::shared_ptr<ClientChannel>& channel) const {
        for (size_t i = 0; i < channels.size(); ++i) {
            if (channels[i] == channel) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    ChannelManager manager;
    std::vector<std::shared_ptr<ClientChannel>> channels;
};

TEST(ChannelManagerTest, RotationSkipsTheBlockedSlot) {
    struct Case {
        int size;
        int blocked;
        std::vector<int> slots;
    };
    // Each case is {slot count, blocked slot, slots returned by successive rotating calls}. For
    // size 3 with slot 1 blocked the calls give 2,2,0 again and again: the turn that would land on
    // 1 lands on 2 instead. With blocked 0, slot 0 still comes up in turn, and a lone slot is
    // returned every time.
    const std::vector<Case> cases = {
        {1, 0, {0, 0, 0}},
        {3, 0, {1, 2, 0, 1, 2, 0}},
        {3, 1, {2, 2, 0, 2, 2, 0}},
        {4, 2, {1, 3, 3, 0, 1, 3}},
    };
    for (const Case& c : cases) {
        // A new manager for each case, so each expected sequence starts from a fresh rotation.
        Filled filled(c.size);
        for (size_t i = 0; i < c.slots.size(); ++i) {
            // A first argument of 0 asks for rotation, not for a particular slot.
            EXPECT_EQ(filled.slot_of(filled.manager.get_next_channel(0, c.blocked)), c.slots[i])
                << "size " << c.size << " blocked " << c.blocked << " call " << i;
        }
    }
}

// A non-zero first argument names a slot counting from 1, folded by the slot count: with 3 slots,
// 2 gives slot 1 even though it is blocked, 4 gives slot 0 and 3 gives slot 2.
TEST(ChannelManagerTest, AnExplicitIndexNamesItsSlotEvenTheBlockedOne) {
    Filled filled(3);
    EXPECT_EQ(filled.slot_of(filled.manager.get_next_channel(2, 1)), 1);
    EXPECT_EQ(filled.slot_of(filled.manager.get_next_channel(4, 0)), 0);
    EXPECT_EQ(filled.slot_of(filled.manager.get_next_channel(3, 0)), 2);
    Filled one(1);
    EXPECT_EQ(one.slot_of(one.manager.get_next_channel(3, 0)), 0);
}

// With 3 slots, -1 names slot 1 and -5 names slot 2 in get_channel; get_next_channel maps -1 to 1
// as well; set_certified(-2) reaches slot 2. INT32_MIN, whose magnitude does not fit in an int,
// must still land on a valid slot.
TEST(ChannelManagerTest, NegativeIndexesAreFoldedNeverOutOfRange) {
    Filled filled(3);
    EXPECT_EQ(filled.slot_of(filled.manager.get_channel(-1)), 1);
    EXPECT_EQ(filled.slot_of(filled.manager.get_channel(-5)), 2);
    EXPECT_EQ(filled.slot_of(filled.manager.get_next_channel(-1, 0)), 1);
    EXPECT_EQ(filled.slot_of(filled.manager.get_next_channel(INT32_MIN, 0)), 2);
    filled.manager.set_certified(-2, true);
    EXPECT_TRUE(filled.channels[2]->is_certified());
}

TEST(ChannelManagerTest, PushBackOverflowIsRefused) {
    // The capture is shared by every test, so it is cleared after the setup pushes and only the
    // overflow's own error is looked for.
    auto& log = kel_test::RpcLogCapture::instance();
    Filled full(2);
    log.clear();
    auto extra = make_channel();
    EXPECT_EQ(full.manager.push_back(extra), -1);
    EXPECT_FALSE(log.find(kel::util::logger::kError, "channel push_back overflow").empty());

    // Disconnected slots are not reused until they are reset.
    full.manager.remove(full.channels[0]);
    full.manager.remove(full.channels[1]);
    // Both slots are now disconnected, yet push_back still refuses: a removed slot stays closed
    // until it is reset.
    EXPECT_EQ(full.manager.push_back(extra), -1);
    // The reset reopens both disconnected slots and returns how many it reopened; the next push
    // takes the lowest one, slot 0.
    EXPECT_EQ(full.manager.reset_to_connecting_status(), 2);
    EXPECT_EQ(full.manager.push_back(extra), 0);
}

TEST(ChannelManagerTest, RemoveCountsTheOtherChannelsAndDisconnectsTheSlot) {
    Filled filled(2);
    // Remove returns how many other channels the manager still holds: 2 held, one removed, 1 left.
    EXPECT_EQ(filled.manager.remove(filled.channels[0]), 1);
    EXPECT_EQ(filled.manager.status(0), ChannelManager::kDisconnected);
    EXPECT_EQ(filled.manager.get_channel(0), nullptr);
    auto again = make_channel();
    EXPECT_EQ(filled.manager.push_back(again), -1);
    EXPECT_EQ(filled.manager.reset_to_connecting_status(), 1);
    EXPECT_EQ(filled.manager.push_back(again), 0);
    // The channel pushed again into slot 0 is still held, so removing channels[1] leaves 1, and
    // removing that last one leaves 0.
    EXPECT_EQ(filled.manager.remove(filled.channels[1]), 1);
    EXPECT_EQ(filled.manager.remove(again), 0);
}

TEST(ChannelManagerTest, ResetToDisconnectedMarksOneConnectingSlot) {
    Filled filled(2);
    // A full manager has no connecting slot to mark, so 0 are changed.
    EXPECT_EQ(filled.manager.reset_to_disconnected_status(), 0);

    // A manager with nothing pushed starts with every slot connecting. The reset marks only the
    // first of them, slot 0, as disconnected and returns 1.
    ChannelManager manager(3);
    EXPECT_EQ(manager.reset_to_disconnected_status(), 1);
    EXPECT_EQ(manager.status(0), ChannelManager::kDisconnected);
    EXPECT_EQ(manager.status(1), ChannelManager::kConnecting);
    EXPECT_EQ(manager.reset_to_connecting_status(), 1);
    EXPECT_EQ(manager.status(0), ChannelManager::kConnecting);
}

TEST(ChannelManagerTest, CertificationIsOfTheChannelsHeld) {
    ChannelManager manager(3);
    // True with nothing held: certification is judged only over channels actually in slots.
    EXPECT_TRUE(manager.all_certified());
    auto a = make_channel();
    auto b = make_channel();
    manager.push_back(a);
    manager.push_back(b);
    EXPECT_FALSE(manager.all_certified());
    // Lists the uncertified slots in ascending order; empty slot 2 is not listed.
    EXPECT_EQ(manager.uncertified_index(), (std::vector<int>{0, 1}));
    manager.set_certified(1, true);
    EXPECT_EQ(manager.uncertified_index(), (std::vector<int>{0}));
    manager.set_certified(0, true);
    EXPECT_TRUE(manager.all_certified());
    manager.set_certified(2, true);  // an empty slot: nothing
    // Size counts slots, not channels held, so it stays 3 whatever is certified.
    EXPECT_EQ(manager.size(), 3);
}

// A slot lost by a session that reconnects by itself stays connecting and is
// kept for it: a reset opens nothing for it, another connection does not
// take it, the session's next connection does; when the session gives up,
// the slot is disconnected and can be reopened.
TEST(ChannelManagerTest, ASlotLostByAReconnectingSessionIsKeptForIt) {
    Filled filled(2);
    const uint64_t session = 77;
    // Removing with a session id leaves the slot connecting, not disconnected, and empties it; 1
    // channel is still held.
    EXPECT_EQ(filled.manager.remove(filled.channels[0], session), 1);
    EXPECT_EQ(filled.manager.status(0), ChannelManager::kConnecting);
    EXPECT_EQ(filled.manager.get_channel(0), nullptr);
    // Nothing is disconnected, so the reset reopens nothing; the kept slot is not made free for
    // others.
    EXPECT_EQ(filled.manager.reset_to_connecting_status(), 0);
    auto stranger = make_channel();
    EXPECT_EQ(filled.manager.push_back(stranger, 78), -1);
    EXPECT_EQ(filled.manager.push_back(stranger), -1);
    // A session that keeps no slot gives up nothing, and session 77's slot stays as it is.
    EXPECT_EQ(filled.manager.reset_to_disconnected_status(78), 0);
    EXPECT_EQ(filled.manager.status(0), ChannelManager::kConnecting);

    auto reconnected = make_channel();
    // The owning session's next connection takes its kept slot back and it is connected again.
    EXPECT_EQ(filled.manager.push_back(reconnected, session), 0);
    EXPECT_EQ(filled.manager.status(0), ChannelManager::kConnected);
    EXPECT_EQ(filled.manager.get_channel(0), reconnected);

    // Lost again, and this time the session gives up.
    EXPECT_EQ(filled.manager.remove(reconnected, session), 1);
    // Giving up turns the kept slot disconnected; after that even its former session is refused
    // until a reset reopens the slot for anyone.
    EXPECT_EQ(filled.manager.reset_to_disconnected_status(session), 1);
    EXPECT_EQ(filled.manager.status(0), ChannelManager::kDisconnected);
    EXPECT_EQ(filled.manager.push_back(reconnected, session), -1);
    EXPECT_EQ(filled.manager.reset_to_connecting_status(), 1);
    EXPECT_EQ(filled.manager.push_back(stranger, 78), 0);
}

// The slot kept for a reconnecting session, and the slot holding a channel,
// are found by their owner; -1 when there is none.
TEST(ChannelManagerTest, TheSlotKeptForASessionAndTheSlotOfAChannelAreFound) {
    Filled filled(3);
    // Found by pointer, like Filled::slot_of; an unknown channel or nullptr gives -1.
    EXPECT_EQ(filled.manager.slot_holding(filled.channels[1]), 1);
    EXPECT_EQ(filled.manager.slot_holding(make_channel()), -1);
    EXPECT_EQ(filled.manager.slot_holding(nullptr), -1);
    EXPECT_EQ(filled.manager.kept_slot(77), -1);
    // Removing one of three channels under session 77 leaves 2 held, and slot 1 becomes kept for
    // 77.
    EXPECT_EQ(filled.manager.remove(filled.channels[1], 77), 2);
    EXPECT_EQ(filled.manager.kept_slot(77), 1);
    EXPECT_EQ(filled.manager.kept_slot(78), -1);
    // Only the session that lost the slot finds it; neither another id nor 0 does.
    EXPECT_EQ(filled.manager.kept_slot(0), -1);
    EXPECT_EQ(filled.manager.slot_holding(filled.channels[1]), -1);
    EXPECT_EQ(filled.manager.reset_to_disconnected_status(77), 1);
    EXPECT_EQ(filled.manager.kept_slot(77), -1);
}

}  // namespace
}  // namespace rpc
}  // namespace kel
