/*
 * Checks the Screen that passes the latest picture from publishers to readers and announces it
 * through a callback. Publishing exchanges buffers with the caller, and copying reports the
 * picture's size even when the destination is too small. Clearing the callback must wait for a
 * call in progress, since the user pointer may die right afterwards. One test forces that overlap
 * with a gate, and the last one runs publishers, readers and callback changes together.
 */
#include <bv/media/screen.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bv::media {
namespace {

// Every byte of a picture of this size carries a value made from the size,
// so a reader can tell a torn picture from a whole one.
std::uint8_t fill_of(std::uint32_t width, std::uint32_t height) { return std::uint8_t(width * 7 + height * 13); }

std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height) {
    // The fill value wraps at 256. A 3 x 2 picture is 24 bytes of 21 + 26 = 47.
    return std::vector<std::uint8_t>(std::size_t(width) * height * 4, fill_of(width, height));
}

TEST(Screen, IsEmptyBeforeTheFirstPublish) {
    auto screen = Screen::create();
    // A null destination goes with a capacity of 0, so nothing may be written through it.
    EXPECT_EQ(screen->copy_to(nullptr, 0), (ScreenCopy{0, 0, 0}));
}

TEST(Screen, CopiesOnlyIntoADestinationThatHoldsThePicture) {
    auto screen = Screen::create();
    auto rgba = picture(3, 2);
    screen->publish(3, 2, rgba);
    const ScreenCopy expected{3, 2, 24};

    struct Case {
        std::size_t capacity;
        bool copies;
    };
    // The same size is reported whether or not anything was copied, so a caller can learn the
    // length and come back with a larger buffer. 23 is one byte short and must copy nothing, not a
    // part.
    for (const auto& c : {Case{0, false}, Case{23, false}, Case{24, true}, Case{100, true}}) {
        // The buffer really has 100 bytes whatever capacity is claimed, so writing too much shows
        // up as a changed byte.
        std::vector<std::uint8_t> destination(100, 0xee);
        EXPECT_EQ(screen->copy_to(destination.data(), c.capacity), expected) << c.capacity;
        const std::vector<std::uint8_t> head(destination.begin(), destination.begin() + 24);
        EXPECT_EQ(head, c.copies ? picture(3, 2) : std::vector<std::uint8_t>(24, 0xee)) << c.capacity;
        EXPECT_EQ(destination[24], 0xee);
    }
}

TEST(Screen, PublishHandsBackTheEmptyBufferFirstThenThePreviousPicture) {
    auto screen = Screen::create();
    auto rgba = picture(2, 2);
    screen->publish(2, 2, rgba);
    EXPECT_TRUE(rgba.empty());

    rgba = picture(4, 2);
    // Remembered to tell later whether this very buffer comes back or only a copy of its contents.
    const auto* stored = rgba.data();
    screen->publish(4, 2, rgba);
    EXPECT_EQ(rgba, picture(2, 2));

    // The next publish gives back the very buffer published before.
    rgba = picture(2, 4);
    screen->publish(2, 4, rgba);
    EXPECT_EQ(rgba.data(), stored);
    std::vector<std::uint8_t> out(32);
    EXPECT_EQ(screen->copy_to(out.data(), out.size()), (ScreenCopy{2, 4, 32}));
    EXPECT_EQ(out, picture(2, 4));
}

TEST(Screen, TheCallbackRunsOncePerPublishWithItsUserPointerAndNotAfterClearing) {
    auto screen = Screen::create();
    int calls = 0;
    // A lambda without captures is needed for a plain function pointer, so the counter travels
    // through the user pointer.
    screen->set_callback([](void* user) { ++*static_cast<int*>(user); }, &calls);
    auto rgba = picture(2, 2);
    screen->publish(2, 2, rgba);
    screen->publish(2, 2, rgba);
    EXPECT_EQ(calls, 2);
    // A null callback clears it even though a user pointer is still passed.
    screen->set_callback(nullptr, &calls);
    screen->publish(2, 2, rgba);
    EXPECT_EQ(calls, 2);
}

TEST(Screen, TheCallbackMayCopyThePictureItAnnounces) {
    auto screen = Screen::create();
    struct Seen {
        Screen* screen;
        ScreenCopy copy;
        // Sized in advance for 4 * 4 * 4 = 64 bytes, so the callback has a destination ready.
        std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64);
    } seen{screen.get(), {}};
    screen->set_callback(
        [](void* user) {
            // This copy runs inside publish. If publish still held a lock that copying needs, the
            // test would hang here.
            auto& s = *static_cast<Seen*>(user);
            s.copy = s.screen->copy_to(s.pixels.data(), s.pixels.size());
        },
        &seen);
    auto rgba = picture(4, 4);
    screen->publish(4, 4, rgba);
    EXPECT_EQ(seen.copy, (ScreenCopy{4, 4, 64}));
    EXPECT_EQ(seen.pixels, picture(4, 4));
}

TEST(Screen, ClearingTheCallbackWhileItRunsWaitsForItToEnd) {
    auto screen = Screen::create();
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::atomic<bool> cleared{false};
        // A plain bool is enough: the callback writes it on the publisher's thread, and it is read
        // after that thread is joined.
        bool cleared_while_running = false;
        std::atomic<bool> finished{false};
    } gate;
    screen->set_callback(
        [](void* user) {
            auto& g = *static_cast<Gate*>(user);
            std::unique_lock lock(g.mutex);
            g.entered = true;
            g.changed.notify_all();
            // Keeps the callback running until the test opens the gate. The wait gives up the
            // mutex, so the main thread can get in.
            g.changed.wait(lock, [&] { return g.released; });
            g.cleared_while_running = g.cleared;
            g.finished = true;
        },
        &gate);

    std::thread publisher([&] {
        auto rgba = picture(2, 2);
        screen->publish(2, 2, rgba);
    });
    {
        std::unique_lock lock(gate.mutex);
        // The predicate covers the case where the callback has entered before this wait begins.
        gate.changed.wait(lock, [&] { return gate.entered; });
    }
    bool finished_before_return = false;
    std::thread clearer([&] {
        screen->set_callback(nullptr, nullptr);
        // Sampled right after the clearing returns, which must not be before the callback has
        // finished.
        finished_before_return = gate.finished;
        gate.cleared = true;
    });
    // Whatever the clearer does meanwhile, it must not have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The pause only gives a wrong early return time to show. A clearer that starts late cannot
    // make this fail.
    EXPECT_FALSE(gate.cleared);
    {
        std::lock_guard lock(gate.mutex);
        gate.released = true;
    }
    gate.changed.notify_all();
    // Both threads must be joined before the plain bools are read.
    clearer.join();
    publisher.join();
    EXPECT_FALSE(gate.cleared_while_running);
    EXPECT_TRUE(finished_before_return);
}

TEST(Screen, ReferencesCountAndAnAddressHandedOutComesBack) {
    auto screen = Screen::create();
    auto second = screen;
    EXPECT_EQ(screen->use_count(), 2u);
    // Detaching gives up the pointer but not its reference, so the count stays at 2 and someone
    // must take the address back.
    Screen* address = second.detach();
    EXPECT_EQ(screen->use_count(), 2u);
    // The false takes over the existing reference without adding one. That is why the reset brings
    // the count to 1.
    ScreenRef back(address, false);
    back.reset();
    EXPECT_EQ(screen->use_count(), 1u);
}

// Publishers, readers and callback changes all at once: every copy is a
// whole picture of the size it reports, every callback call reaches a
// callback that is set, and a cleared callback is never called again.
TEST(Screen, ManyPublishersReadersAndCallbackChangesAtOnce) {
    auto screen = Screen::create();
    constexpr int publishers = 4, readers = 4, changers = 2, rounds = 2000;
    struct Counter {
        std::atomic<bool> active{false};
        std::atomic<int> calls{0};
        std::atomic<int> calls_while_inactive{0};
    };
    // Built at its final size, because atomics cannot be moved and the callbacks hold addresses of
    // the elements.
    std::vector<Counter> counters(changers);
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&, p] {
            std::vector<std::uint8_t> rgba;
            for (int i = 0; i < rounds; ++i) {
                // Widths run from 2 to 34 and heights from 2 to 22, so the largest picture is 34 *
                // 22 * 4 = 2992 bytes and fits the readers' buffer. The size changes from round to
                // round, which makes a mix of two pictures visible.
                const std::uint32_t width = 2 + std::uint32_t((p * 31 + i) % 17) * 2;
                const std::uint32_t height = 2 + std::uint32_t((p * 7 + i) % 11) * 2;
                rgba.assign(std::size_t(width) * height * 4, fill_of(width, height));
                screen->publish(width, height, rgba);
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            std::vector<std::uint8_t> out(64 * 64 * 4);
            while (!stop) {
                const auto copy = screen->copy_to(out.data(), out.size());
                // Before the first publish the size and length are 0, which passes here and skips
                // the loop below.
                if (copy.length != std::size_t(copy.width) * copy.height * 4) ++torn;
                for (std::size_t i = 0; i < copy.length; ++i)
                    if (out[i] != fill_of(copy.width, copy.height)) {
                        ++torn;
                        break;
                    }
            }
        });
    }
    for (int c = 0; c < changers; ++c) {
        threads.emplace_back([&, c] {
            auto& counter = counters[std::size_t(c)];
            for (int i = 0; i < rounds; ++i) {
                // Set before the callback can be called and taken back only after the clearing has
                // returned, so a call that finds it false came too late.
                counter.active = true;
                screen->set_callback(
                    [](void* user) {
                        auto& k = *static_cast<Counter*>(user);
                        if (!k.active) ++k.calls_while_inactive;
                        ++k.calls;
                    },
                    &counter);
                // Whoever set last wins; either way ours is gone after this.
                screen->set_callback(nullptr, nullptr);
                counter.active = false;
            }
        });
    }
    // The publishers stand first in the vector and end by themselves. The readers run until the
    // stop flag is set, so joining them earlier would hang.
    for (int i = 0; i < publishers; ++i) threads[std::size_t(i)].join();
    stop = true;
    for (std::size_t i = publishers; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(torn, 0);
    // The number of calls is left open, since it depends on how the threads happen to overlap.
    for (const auto& counter : counters) EXPECT_EQ(counter.calls_while_inactive, 0);
}

}  // namespace
}  // namespace bv::media
