#include "bv/media/channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

namespace bv::media {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(ChannelWake, ASendWakesAnArmedReceiverAndDisarmingResetsIt) {
    auto [tx, rx] = Channel<int>::make();
    ASSERT_GE(rx.wake_fd(), 0);
    EXPECT_FALSE(readable(rx.wake_fd()));
    // Not armed: a send leaves the descriptor alone.
    ASSERT_TRUE(tx.send(1));
    EXPECT_FALSE(readable(rx.wake_fd()));
    // A value already queued: nothing to wait for.
    EXPECT_FALSE(rx.arm_wake());
    EXPECT_EQ(rx.try_receive(), 1);

    ASSERT_TRUE(rx.arm_wake());
    ASSERT_TRUE(tx.send(2));
    EXPECT_TRUE(readable(rx.wake_fd()));
    rx.disarm_wake();
    EXPECT_FALSE(readable(rx.wake_fd()));
    EXPECT_EQ(rx.try_receive(), 2);

    // A wait that ended by itself: disarming leaves nothing behind.
    ASSERT_TRUE(rx.arm_wake());
    rx.disarm_wake();
    ASSERT_TRUE(tx.send(3));
    EXPECT_FALSE(readable(rx.wake_fd()));
}

TEST(ChannelWake, TheLastSenderGoingWakesAndThenNothingIsArmed) {
    auto [tx, rx] = Channel<int>::make();
    ASSERT_TRUE(rx.arm_wake());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(readable(rx.wake_fd()));
    rx.disarm_wake();
    EXPECT_FALSE(rx.arm_wake());
    EXPECT_EQ(rx.receive(std::nullopt).status, Channel<int>::Status::Closed);
}

}  // namespace
}  // namespace bv::media
