#include <bv/session/session_slot.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace bv::session;

namespace {

TEST(SessionSlot, OneClaimAtATimeAndTheSlotFreesWithTheLastReference) {
    SlotFlag flag = new_slot_flag();
    SessionSlot first = new_session_slot(flag);
    SessionSlot second = new_session_slot(flag);
    EXPECT_FALSE(slot_taken(flag));
    EXPECT_TRUE(claim_session_slot(first));
    EXPECT_TRUE(slot_taken(flag));
    EXPECT_FALSE(claim_session_slot(second));
    EXPECT_TRUE(holds_session_slot(first));
    EXPECT_FALSE(holds_session_slot(second));

    SessionSlot shared_with_handshake = first;
    first.reset();
    EXPECT_TRUE(slot_taken(flag));  // the handshake still holds it
    shared_with_handshake.reset();
    EXPECT_FALSE(slot_taken(flag));

    SessionSlot third = new_session_slot(flag);
    EXPECT_TRUE(claim_session_slot(third));
}

TEST(SessionSlot, ReleasingAHandleThatNeverClaimedLeavesTheSlotHeld) {
    SlotFlag flag = new_slot_flag();
    SessionSlot holder = new_session_slot(flag);
    ASSERT_TRUE(claim_session_slot(holder));
    new_session_slot(flag).reset();
    {
        SessionSlot refused = new_session_slot(flag);
        EXPECT_FALSE(claim_session_slot(refused));
    }
    EXPECT_TRUE(slot_taken(flag));
    EXPECT_TRUE(holds_session_slot(holder));
}

TEST(SessionSlot, AnEarlyReleaseFreesTheSlotOnceWhileTheHandleLivesOn) {
    SlotFlag flag = new_slot_flag();
    SessionSlot closing = new_session_slot(flag);
    SessionSlot bystander = new_session_slot(flag);
    ASSERT_TRUE(claim_session_slot(closing));
    release_session_slot(bystander);  // holds nothing: no effect
    EXPECT_TRUE(slot_taken(flag));
    release_session_slot(closing);
    EXPECT_FALSE(slot_taken(flag));
    EXPECT_FALSE(holds_session_slot(closing));

    SessionSlot next = new_session_slot(flag);
    ASSERT_TRUE(claim_session_slot(next));
    closing.reset();  // the released handle goes: the next one keeps the slot
    EXPECT_TRUE(slot_taken(flag));
    EXPECT_TRUE(holds_session_slot(next));
}

TEST(SessionSlot, SimultaneousClaimsHaveExactlyOneWinner) {
    SlotFlag flag = new_slot_flag();
    std::vector<SessionSlot> slots;
    for (int i = 0; i < 16; ++i) slots.push_back(new_session_slot(flag));
    std::vector<std::thread> threads;
    for (auto& slot : slots) threads.emplace_back([&slot] { claim_session_slot(slot); });
    for (auto& t : threads) t.join();
    int holders = 0;
    for (auto& slot : slots) holders += holds_session_slot(slot) ? 1 : 0;
    EXPECT_EQ(holders, 1);
}

}  // namespace
