/*
 * Checks how pointer, wheel, touch and key events in a local view become input items for a remote
 * screen. Most tests give a RemoteInput the remote size and the view size, feed it events and
 * compare the returned items as JSON text, so the order of the items counts. One object is often
 * kept through a test because it remembers held buttons, scroll remainders and the touch gesture
 * in progress. Touch tests pass their times explicitly instead of sleeping.
 */
#include "bv/app/remote/remote_input.hpp"

#include <bv/media/keys.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace bv::app {
namespace {

using namespace std::chrono_literals;
using Clock = RemoteInput::Clock;

std::string dump(const Ins& items) { return to_json(items).dump(); }

TEST(RemoteInputMap, Table) {
    struct Case {
        double position, view;
        int remote, want;
    };
    // The position is scaled by remote / view and rounded down: 480.4 * 1920 / 960 = 960.8 gives
    // 960. The result stays within 0 and remote - 1, so the right edge 960 gives 1919, not 1920. A
    // NaN position, an empty or negative view and an empty remote screen all give 0.
    const Case cases[] = {
        {480.4, 960, 1920, 960}, {960, 960, 1920, 1919}, {0, 960, 1920, 0},     {-5, 960, 1920, 0},
        {5000, 960, 1920, 1919}, {10, 0, 1920, 0},       {10, -1, 1920, 0},     {10, 960, 0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 960, 1920, 0},              {479.99, 960, 1920, 959},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map_axis(c.position, c.view, c.remote), c.want) << c.position << " over " << c.view;
}

TEST(RemoteInputPointer, ButtonsInOrderAfterOneMove) {
    RemoteInput in(1920, 1080);
    in.set_view_size(960, 540);
    // The second argument is a mask of the buttons now held, where bit n stands for button n.
    EXPECT_EQ(dump(in.pointer({480.4, 270}, 1 | 2)),
              R"([{"t":"move","x":960,"y":540},{"t":"button","b":0,"down":true},{"t":"button","b":1,"down":true}])");
    // The mask is unchanged, so the pointer only moves.
    EXPECT_EQ(dump(in.pointer({1, 1}, 1 | 2)), R"([{"t":"move","x":2,"y":2}])");
    // From mask 3 to mask 18 bit 0 goes, bit 4 comes and bit 1 stays, so button 1 gets no item.
    EXPECT_EQ(dump(in.pointer({1, 1}, 2 | 16)),
              R"([{"t":"move","x":2,"y":2},{"t":"button","b":0,"down":false},{"t":"button","b":4,"down":true}])");
}

TEST(RemoteInputPointer, FocusLostReleasesAndForgetsButtons) {
    RemoteInput in(100, 100);
    in.set_view_size(100, 100);
    in.pointer({0, 0}, 1);
    // One release item covers what was held; there is no separate item for the left button.
    EXPECT_EQ(dump(in.focus_lost()), R"([{"t":"release"}])");
    // The left button is no longer remembered as held: pressing it again is a change.
    EXPECT_EQ(dump(in.pointer({0, 0}, 1)), R"([{"t":"move","x":0,"y":0},{"t":"button","b":0,"down":true}])");
}

TEST(RemoteInputWheel, Table) {
    struct Case {
        int ax, ay;
        const char* want;
    };
    // The wheel's sign is turned round on both axes. With no turn at all not even the move is
    // sent.
    const Case cases[] = {
        {0, -120, R"([{"t":"move","x":5,"y":5},{"t":"wheel","dx":0,"dy":120}])"},  // a notch down
        {0, 120, R"([{"t":"move","x":5,"y":5},{"t":"wheel","dx":0,"dy":-120}])"},
        {-120, 0, R"([{"t":"move","x":5,"y":5},{"t":"wheel","dx":120,"dy":0}])"},  // right
        {0, 0, "[]"},
    };
    RemoteInput in(100, 100);
    in.set_view_size(100, 100);
    for (const Case& c : cases) EXPECT_EQ(dump(in.wheel({5, 5}, c.ax, c.ay)), c.want) << c.ax << "," << c.ay;
}

TEST(RemoteInputPan, Scaling) {
    struct Case {
        double delta;
        int want;
    };
    // The wanted values fit a factor of 1.2 rounded to the nearest whole number: 0.4 gives 0.48
    // and so 0, 1.25 gives 1.5 and so 2. Huge values stop at 32767.
    const Case cases[] = {{0.4, 0}, {0.3, 0}, {0.5, 1}, {-0.5, -1}, {10, 12}, {-10, -12}, {1.25, 2}, {1e12, 32767}};
    for (const Case& c : cases) EXPECT_EQ(pan_amount(c.delta), c.want) << c.delta;

    RemoteInput in(100, 100);
    EXPECT_EQ(dump(in.pan(0.4, 0.4)), "[]");
    // Nothing carries over between pans: 0.48 left from the call before plus 0.36 would have given
    // a horizontal step.
    EXPECT_EQ(dump(in.pan(0.3, 0.5)), R"([{"t":"wheel","dx":0,"dy":-1}])");
    EXPECT_EQ(dump(in.pan(0, -10)), R"([{"t":"wheel","dx":0,"dy":12}])");
}

TEST(RemoteInputKeys, EvdevToHid) {
    struct Case {
        std::uint32_t evdev;
        std::optional<std::uint32_t> hid;
    };
    // A HID code holds the usage page in its upper 16 bits and the usage in the lower ones. Codes
    // without a usage give nullopt, also those past the table's 256.
    const Case cases[] = {
        {30, 7u << 16 | 4},     // A
        {42, 7u << 16 | 225},   // left Shift
        {113, 12u << 16 | 226}, // mute, on the consumer page
        {115, 12u << 16 | 233}, // volume up
        {1, 7u << 16 | 41},     // Escape
        {28, 7u << 16 | 40},    // Enter
        {96, 7u << 16 | 88},    // keypad Enter
        {103, 7u << 16 | 82},   // up
        {125, 7u << 16 | 227},  // left GUI
        {0, std::nullopt},
        {255, std::nullopt},
        {1000, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(media::input_code_to_hid(c.evdev), c.hid) << c.evdev;
}

// Every usage the host can type comes back from its own code, through the one table.
TEST(RemoteInputKeys, RoundTrip) {
    for (std::uint32_t code = 0; code < 256; ++code) {
        const auto hid = media::input_code_to_hid(code);
        if (!hid) continue;
        const auto scan = media::hid_to_scan_code(*hid);
        ASSERT_TRUE(scan) << code;
        // If two input codes shared one usage, the way back could reach only one of them and this
        // would fail for the other.
        EXPECT_EQ(media::scan_code_to_input_code(*scan), code);
    }
}

TEST(RemoteInputKeys, HeldKeyRepeatsThenOneRelease) {
    RemoteInput in(100, 100);
    // key() takes codes raised by the evdev offset, and its last argument marks an auto-repeat.
    const std::uint32_t a = 30 + media::evdev_keycode_offset;
    Ins sent = in.key(a, true, false);
    for (int i = 0; i < 30; ++i) {  // about a second of X11 auto-repeat
        for (const In& item : in.key(a, false, true)) sent.push_back(item);
        for (const In& item : in.key(a, true, true)) sent.push_back(item);
    }
    for (const In& item : in.key(a, false, false)) sent.push_back(item);
    // One press, 30 repeated presses and one release. The release that comes with each repeat
    // sends nothing, so the key stays down remotely until the real release.
    ASSERT_EQ(sent.size(), 32u);
    for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ(sent[i], In(InKey{7u << 16 | 4, true}));
    EXPECT_EQ(sent.back(), In(InKey{7u << 16 | 4, false}));
    EXPECT_TRUE(in.key(3, true, false).empty());    // below the evdev offset
    EXPECT_TRUE(in.key(8, true, false).empty());    // evdev 0: no key
}

// The remote screen is twice the size of the view on both axes, so local (10, 10) is remote (20,
// 20). Tests add their offsets to t0.
struct TouchFixture : ::testing::Test {
    RemoteInput in{1920, 1080};
    Clock::time_point t0{};
    void SetUp() override { in.set_view_size(960, 540); }
};

TEST_F(TouchFixture, TwoFingersScrollWithTheirMovement) {
    EXPECT_EQ(dump(in.touch_down(1, {100, 100}, t0)), "[]");
    EXPECT_EQ(dump(in.touch_down(2, {200, 100}, t0 + 10ms)), "[]");
    // The second finger makes this a scroll, so no right click is pending any more.
    EXPECT_FALSE(in.hold_deadline());
    // Each finger adds 1.5 times its own movement with the sign turned round: 10 down gives -15.
    EXPECT_EQ(dump(in.touch_move(1, {100, 110}, t0 + 20ms)), R"([{"t":"wheel","dx":0,"dy":-15}])");
    EXPECT_EQ(dump(in.touch_move(2, {200, 110}, t0 + 20ms)), R"([{"t":"wheel","dx":0,"dy":-15}])");
    EXPECT_EQ(dump(in.touch_up(1, {100, 110}, false, t0 + 30ms)), "[]");
    EXPECT_EQ(dump(in.touch_up(2, {200, 110}, false, t0 + 30ms)), "[]");
}

TEST_F(TouchFixture, ScrollRemainderCarries) {
    // Both fingers feed one remainder. Only whole steps are sent and the fraction waits: 1.2 sends
    // one step and keeps 0.2, then 0.2 - 1.5 = -1.3 sends one step the other way.
    in.touch_down(1, {0, 0}, t0);
    in.touch_down(2, {0, 0}, t0);
    EXPECT_EQ(dump(in.touch_move(1, {0, 0.4}, t0)), "[]");  // 0.6
    EXPECT_EQ(dump(in.touch_move(1, {0, 0.8}, t0)), R"([{"t":"wheel","dx":0,"dy":-1}])");  // 1.2
    EXPECT_EQ(dump(in.touch_move(2, {0, -1}, t0)), R"([{"t":"wheel","dx":0,"dy":1}])");  // 0.2 - 1.5
}

TEST_F(TouchFixture, RestingFingerRightClicksOnly) {
    in.touch_down(1, {480.4, 270}, t0);
    EXPECT_EQ(in.hold_deadline(), t0 + 500ms);
    EXPECT_EQ(dump(in.hold(t0 + 499ms)), "[]");
    // The hold was due at 500 ms, so the late move settles it first. The click lands where the
    // finger came down, not at (600, 300).
    EXPECT_EQ(dump(in.touch_move(1, {600, 300}, t0 + 600ms)),
              R"([{"t":"move","x":960,"y":540},{"t":"button","b":1,"down":true},{"t":"button","b":1,"down":false}])");
    // Once the right click is sent, the rest of this touch neither drags nor taps.
    EXPECT_EQ(dump(in.touch_move(1, {700, 300}, t0 + 700ms)), "[]");
    EXPECT_EQ(dump(in.touch_up(1, {700, 300}, false, t0 + 800ms)), "[]");
}

TEST_F(TouchFixture, HoldFromTheDriversTimer) {
    in.touch_down(1, {10, 10}, t0);
    // The deadline itself already counts as reached. Firing clears it, so a later call cannot
    // click twice.
    EXPECT_EQ(dump(in.hold(t0 + 500ms)),
              R"([{"t":"move","x":20,"y":20},{"t":"button","b":1,"down":true},{"t":"button","b":1,"down":false}])");
    EXPECT_FALSE(in.hold_deadline());
    EXPECT_EQ(dump(in.hold(t0 + 900ms)), "[]");
}

TEST_F(TouchFixture, TapDragAndCancel) {
    in.touch_down(1, {10, 10}, t0);
    EXPECT_EQ(dump(in.touch_move(1, {15, 15}, t0 + 10ms)), "[]");  // within 10 px
    // The click goes to the point of first contact, (10, 10), not to where the finger was lifted.
    EXPECT_EQ(dump(in.touch_up(1, {15, 15}, false, t0 + 20ms)),
              R"([{"t":"move","x":20,"y":20},{"t":"button","b":0,"down":true},{"t":"button","b":0,"down":false}])");

    in.touch_down(1, {10, 10}, t0 + 1s);
    // 20 px is past the tap's limit, so the button goes down at the starting point before the
    // pointer moves on; otherwise the drag would pick up the wrong spot.
    EXPECT_EQ(dump(in.touch_move(1, {30, 10}, t0 + 1s + 10ms)),
              R"([{"t":"move","x":20,"y":20},{"t":"button","b":0,"down":true},{"t":"move","x":60,"y":20}])");
    EXPECT_EQ(dump(in.touch_move(1, {40, 10}, t0 + 2s)), R"([{"t":"move","x":80,"y":20}])");  // no hold in a drag
    // Even a cancelled drag lifts the button, or it would stay down on the remote side.
    EXPECT_EQ(dump(in.touch_up(1, {40, 10}, true, t0 + 2s)),
              R"([{"t":"move","x":80,"y":20},{"t":"button","b":0,"down":false}])");

    in.touch_down(1, {10, 10}, t0 + 3s);
    EXPECT_EQ(dump(in.touch_up(1, {10, 10}, true, t0 + 3s)), "[]");  // a cancelled tap clicks nothing
}

TEST_F(TouchFixture, DisposalCancelsTheHold) {
    in.touch_down(1, {10, 10}, t0);
    EXPECT_EQ(dump(in.dispose()), R"([{"t":"release"}])");
    EXPECT_FALSE(in.hold_deadline());
    EXPECT_EQ(dump(in.hold(t0 + 1s)), "[]");
}

TEST_F(TouchFixture, SecondFingerEndsADrag) {
    in.touch_down(1, {10, 10}, t0);
    in.touch_move(1, {40, 10}, t0);
    // The left button is lifted before the gesture turns into something else, so that it is not
    // left held.
    EXPECT_EQ(dump(in.touch_down(2, {50, 10}, t0)), R"([{"t":"button","b":0,"down":false}])");
}

}  // namespace
}  // namespace bv::app
