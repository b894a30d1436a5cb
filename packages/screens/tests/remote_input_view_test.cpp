// The input control with the toolkit's own events: what each kind of event
// becomes in the session's input array.

#include "remote/remote_input_view.hpp"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTimer>
#include <QTouchEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace bv::screens {
namespace {

using nlohmann::ordered_json;

// The platform name must be in the environment before the constructor runs, since Qt picks its
// platform plugin there. argc, name and argv are static because the application goes on using them
// for its whole life. Later calls return the same object.
QGuiApplication& gui() {
    static int argc = 1;
    static char name[] = "bv_screens_remote_input_view_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept to the end: the toolkit's devices cannot be destroyed after its own globals are.
    static auto* app = new QGuiApplication(argc, argv);
    return *app;
}

// These builders spell the expected items. ordered_json compares objects in insertion order, so
// the order of the keys is part of the check.
ordered_json move(int x, int y) { return {{"t", "move"}, {"x", x}, {"y", y}}; }
ordered_json button(int b, bool down) { return {{"t", "button"}, {"b", b}, {"down", down}}; }
ordered_json wheel(int dx, int dy) { return {{"t", "wheel"}, {"dx", dx}, {"dy", dy}}; }
// The page sits above the lower 16 bits: page 7 with usage 4 is 458752 + 4 = 458756.
ordered_json key(int page, int usage, bool down) {
    return {{"t", "key"}, {"hid", (page << 16) | usage}, {"down", down}};
}

// Events go straight to the view with sendEvent, which returns once they are handled, so `sent`
// can be read on the next line without an event loop. Each call of the sink adds one array, so a
// test checks how items are grouped as well as what they are.
class RemoteInputViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        gui();
        view.emplace();
        view->set_remote_width(1920);
        view->set_remote_height(1080);
        // Half the remote size on both axes, so a local point doubles: (10, 10) becomes (20, 20).
        view->setSize(QSizeF(960, 540));
        view->set_sink([this](const ordered_json& items) { sent.push_back(items); });
    }

    // Each sent array, then forgets them.
    std::vector<ordered_json> take() { return std::exchange(sent, {}); }

    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton changed, Qt::MouseButtons held) {
        QMouseEvent e(type, at, at, changed, held, Qt::NoModifier);
        QCoreApplication::sendEvent(&*view, &e);
    }
    void key_event(QEvent::Type type, quint32 scan, bool repeat) {
        QKeyEvent e(type, Qt::Key_unknown, Qt::NoModifier, scan, 0, 0, QString(), repeat);
        QCoreApplication::sendEvent(&*view, &e);
    }
    // The pointer is at x 480.4, which doubles to 960.8; the expected 960 shows that the fraction
    // is dropped, not rounded.
    void wheel_event(QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent e(QPointF(480.4, 270), QPointF(480.4, 270), pixels, angle, Qt::NoButton, Qt::NoModifier, phase,
                      false);
        QCoreApplication::sendEvent(&*view, &e);
    }

    // Before the view: its release on going away still lands here.
    std::vector<ordered_json> sent;
    std::optional<RemoteInputView> view;
};

TEST_F(RemoteInputViewTest, MouseEventsMapOntoTheRemoteScreenWithButtonChangesInBitOrder) {
    mouse(QEvent::MouseMove, {480.4, 0}, Qt::NoButton, Qt::NoButton);
    // The far corner doubles to (1920, 1080), one past the last remote pixel, and is held at
    // (1919, 1079).
    mouse(QEvent::MouseMove, {960, 540}, Qt::NoButton, Qt::NoButton);
    // Left and right in one event: one move, then b 0, then b 1.
    mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton | Qt::RightButton);
    // Left is still in the held set, so only b 1 goes up. The move is sent again although the
    // position is the same.
    mouse(QEvent::MouseButtonRelease, {10, 10}, Qt::RightButton, Qt::LeftButton);
    EXPECT_EQ(take(), (std::vector<ordered_json>{
                          ordered_json::array({move(960, 0)}),
                          ordered_json::array({move(1919, 1079)}),
                          ordered_json::array({move(20, 20), button(0, true), button(1, true)}),
                          ordered_json::array({move(20, 20), button(1, false)}),
                      }));
    // The press took the keyboard's focus for the remote screen.
    EXPECT_TRUE(view->hasActiveFocus() || view->hasFocus());
}

// Both axes change sign on the way out: -120 for a notch down becomes 120. The scroll phase, not
// the presence of pixels, tells a trackpad from a wheel.
TEST_F(RemoteInputViewTest, AWheelSendsNotchesAndATrackpadItsPixels) {
    wheel_event({}, {0, -120}, Qt::NoScrollPhase);  // a notch down
    wheel_event({}, {120, 0}, Qt::NoScrollPhase);
    wheel_event({0, -1}, {0, -120}, Qt::NoScrollPhase);  // pixels without a phase: still a wheel
    // Expected is (-4, 12): the signs turn and the pixels grow by a fifth, 10 to 12 and 3 to 3.6,
    // which rounds to 4.
    wheel_event({3, -10}, {24, -80}, Qt::ScrollUpdate);  // a trackpad: its pixels, no move
    wheel_event({0, 0}, {0, 0}, Qt::ScrollEnd);
    EXPECT_EQ(take(), (std::vector<ordered_json>{
                          ordered_json::array({move(960, 540), wheel(0, 120)}),
                          ordered_json::array({move(960, 540), wheel(-120, 0)}),
                          ordered_json::array({move(960, 540), wheel(0, 120)}),
                          ordered_json::array({wheel(-4, 12)}),
                      }));
}

// An autorepeat arrives as a release and a press, both flagged as repeats. The flagged release is
// dropped and the flagged press becomes one more down, so the remote key stays held until the
// unflagged release: nine events give six arrays.
TEST_F(RemoteInputViewTest, KeysGoByScanCodeAndARepeatPairIsADown) {
    // X11 keycodes: 38 is evdev 30 ("a"), 50 evdev 42 (left shift).
    key_event(QEvent::KeyPress, 50, false);
    key_event(QEvent::KeyPress, 38, false);
    key_event(QEvent::KeyRelease, 38, true);
    key_event(QEvent::KeyPress, 38, true);
    key_event(QEvent::KeyRelease, 38, true);
    key_event(QEvent::KeyPress, 38, true);
    key_event(QEvent::KeyRelease, 38, false);
    key_event(QEvent::KeyRelease, 50, false);
    key_event(QEvent::KeyPress, 0, false);  // no scan code: nothing to send
    EXPECT_EQ(take(), (std::vector<ordered_json>{
                          ordered_json::array({key(7, 225, true)}),
                          ordered_json::array({key(7, 4, true)}),
                          ordered_json::array({key(7, 4, true)}),
                          ordered_json::array({key(7, 4, true)}),
                          ordered_json::array({key(7, 4, false)}),
                          ordered_json::array({key(7, 225, false)}),
                      }));
}

// Qt sends ShortcutOverride before it matches a key against shortcuts, and accepting it turns the
// key into an ordinary press. QKeyEvent marks this type as ignored when it is built, so the
// accepted state has to come from the view.
TEST_F(RemoteInputViewTest, TheWindowsShortcutsDoNotTakeTheKeys) {
    QKeyEvent e(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, 24, 0, 0);
    QCoreApplication::sendEvent(&*view, &e);
    EXPECT_TRUE(e.isAccepted());
}

TEST_F(RemoteInputViewTest, FocusLostReleasesEverythingOnce) {
    mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    take();
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    QCoreApplication::sendEvent(&*view, &out);
    EXPECT_EQ(take(), (std::vector<ordered_json>{ordered_json::array({{{"t", "release"}}})}));
    // The buttons were forgotten: the next move reports none let go.
    mouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(take(), (std::vector<ordered_json>{ordered_json::array({move(20, 20)})}));
}

class TouchViewTest : public RemoteInputViewTest {
protected:
    // The base makes the view that the touches go to. The device is built by the first test and
    // reused by later ones; its parent, the application, is never deleted, so neither is the
    // device.
    void SetUp() override {
        RemoteInputViewTest::SetUp();
        // One device for the process, the application's child.
        static auto* device = new QPointingDevice("test touch screen", 1, QInputDevice::DeviceType::TouchScreen,
                                                  QPointingDevice::PointerType::Finger,
                                                  QInputDevice::Capability::Position, 10, 0, {}, {}, &gui());
        screen = device;
    }
    void touch(QEvent::Type type, const QList<QEventPoint>& points) {
        QTouchEvent e(type, screen, Qt::NoModifier, points);
        QCoreApplication::sendEvent(&*view, &e);
    }
    static QEventPoint point(int id, QEventPoint::State state, QPointF at) {
        QEventPoint p(id, state, at, at);
        return p;
    }
    // Runs the event loop for `ms`: the hold's timer fires in it.
    static void run_for(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QPointingDevice* screen = nullptr;
};

// A tap becomes a click when the finger lifts: move, down and up in one array. A second finger
// turns the touch into a scroll, and lifting both then adds no click.
TEST_F(TouchViewTest, ATapClicksAndTwoFingersScroll) {
    touch(QEvent::TouchBegin, {point(1, QEventPoint::State::Pressed, {100, 100})});
    touch(QEvent::TouchEnd, {point(1, QEventPoint::State::Released, {100, 100})});
    EXPECT_EQ(take(), (std::vector<ordered_json>{
                          ordered_json::array({move(200, 200), button(0, true), button(0, false)}),
                      }));

    touch(QEvent::TouchBegin, {point(1, QEventPoint::State::Pressed, {100, 100})});
    touch(QEvent::TouchUpdate, {point(1, QEventPoint::State::Stationary, {100, 100}),
                                point(2, QEventPoint::State::Pressed, {200, 100})});
    touch(QEvent::TouchUpdate, {point(1, QEventPoint::State::Updated, {100, 110}),
                                point(2, QEventPoint::State::Updated, {200, 110})});
    touch(QEvent::TouchEnd, {point(1, QEventPoint::State::Released, {100, 110}),
                             point(2, QEventPoint::State::Released, {200, 110})});
    const auto scrolled = take();
    ASSERT_EQ(scrolled.size(), 2u);
    // abs leaves the direction open. Reading dy from s[0] also means that the wheel item comes
    // first, with no move ahead of it.
    for (const auto& s : scrolled) EXPECT_EQ(std::abs(s[0]["dy"].get<int>()), 15) << s.dump();
}

TEST_F(TouchViewTest, AFingerRestingGivesTheRightClickFromTheTimerAndNothingAfter) {
    touch(QEvent::TouchBegin, {point(1, QEventPoint::State::Pressed, {50, 60})});
    EXPECT_TRUE(take().empty());
    // The hold's timer runs in the event loop (500 ms); nothing but it sends.
    QElapsedTimer waited;
    // Waits in slices of 50 ms and stops at the first array; the 5 s limit matters only when
    // nothing is ever sent.
    waited.start();
    while (sent.empty() && waited.elapsed() < 5000) run_for(50);
    EXPECT_EQ(take(), (std::vector<ordered_json>{
                          ordered_json::array({move(100, 120), button(1, true), button(1, false)}),
                      }));
    // The hold has used up this touch: moving 100 pixels on each axis starts no drag, and lifting
    // adds no left click.
    touch(QEvent::TouchUpdate, {point(1, QEventPoint::State::Updated, {150, 160})});
    touch(QEvent::TouchEnd, {point(1, QEventPoint::State::Released, {150, 160})});
    EXPECT_TRUE(take().empty());
}

// The drag starts where the finger went down, not where the movement was noticed: (50, 50) gives
// the press at (100, 100), and the move to (160, 100) follows in the same array.
TEST_F(TouchViewTest, ACancelledDragLetsTheButtonGo) {
    touch(QEvent::TouchBegin, {point(1, QEventPoint::State::Pressed, {50, 50})});
    touch(QEvent::TouchUpdate, {point(1, QEventPoint::State::Updated, {80, 50})});
    EXPECT_EQ(take(), (std::vector<ordered_json>{
                          ordered_json::array({move(100, 100), button(0, true), move(160, 100)}),
                      }));
    touch(QEvent::TouchCancel, {point(1, QEventPoint::State::Released, {80, 50})});
    const auto ended = take();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].back(), button(0, false));
}

TEST_F(RemoteInputViewTest, GoingAwayReleasesHeldInput) {
    mouse(QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    take();
    // Destroys the view while `sent` still exists; the release goes out during that destruction,
    // through the same sink.
    view.reset();
    EXPECT_EQ(take(), (std::vector<ordered_json>{ordered_json::array({{{"t", "release"}}})}));
}

}  // namespace
}  // namespace bv::screens
