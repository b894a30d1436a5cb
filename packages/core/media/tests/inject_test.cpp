/*
 * Checks that input records turn into the right X events, first as plain data and then through a
 * live X server. The translator tests hand records and a monitor geometry to a new InputTranslator
 * and compare the returned event list with the wanted one. The end-to-end test injects over one
 * connection and reads back, over a second one, what a small window received. That stream has no
 * end of its own, so a last key press is injected as a marker and events are collected until it
 * arrives. The remaining tests cover a foreign keymap, an absent server and records that yield no
 * event.
 */
#include "bv/media/inject.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/x_input.hpp"
#include "support/x_server.hpp"

namespace bv::media {
namespace {

using net::InputRecord;
using Type = XInputEvent::Type;

// The coordinates are desktop pixels narrowed to 16 bits, so they must lie between -32768 and
// 32767. Left of the primary monitor they are negative.
XInputEvent motion(int x, int y) { return {Type::Motion, 0, std::int16_t(x), std::int16_t(y)}; }
XInputEvent press(std::uint8_t b) { return {Type::ButtonPress, b, 0, 0}; }
XInputEvent release(std::uint8_t b) { return {Type::ButtonRelease, b, 0, 0}; }
// The lists are compared element by element, so the press has to come before the release.
std::vector<XInputEvent> click(std::uint8_t b) { return {press(b), release(b)}; }

// Left, primary and right monitor of one desktop.
const net::Rect desktop{-1920, 0, 5120, 1080};
// After the monitor and the desktop comes the size of the frame in which the records count their
// pixels. This frame is half the monitor in both directions, so one step in it is two desktop
// pixels.
const net::InputGeometry left_monitor{{-1920, 0, 1920, 1080}, desktop, 960, 540};
const net::InputGeometry primary{{0, 0, 1920, 1080}, desktop, 1920, 1080};
// The monitor is 1024 rows high on a desktop of 1080, so row 1023 is a limit set by the monitor
// and not by the desktop.
const net::InputGeometry right_monitor{{1920, 0, 1280, 1024}, desktop, 1280, 1024};

TEST(InputTranslator, MovesLandOnTheMonitorsPixelInsideTheDesktop) {
    struct Case {
        const char* name;
        net::InputGeometry geometry;
        std::uint16_t x, y;
        XInputEvent want;
    };
    // A result is the monitor's origin plus the coordinate scaled by monitor size over frame size:
    // 480 in a frame of 960 gives -1920 + 480 * 1920 / 960 = -960. The last frame pixel, 959,
    // gives -1920 + 1918 = -2 and not -1, because the pixel's left edge is scaled. Coordinates
    // beyond the frame end on the monitor's last pixel, so x 5000 gives 1920 + 1279 = 3199. In the
    // shrunken desktop the same 3199 is cut to 2559.
    const Case cases[] = {
        {"primary origin", primary, 0, 0, motion(0, 0)},
        {"primary last pixel", primary, 1919, 1079, motion(1919, 1079)},
        {"right monitor middle", right_monitor, 640, 512, motion(2560, 512)},
        {"right monitor beyond the frame", right_monitor, 5000, 5000, motion(3199, 1023)},
        {"scaled frame of the left monitor", left_monitor, 480, 270, motion(-960, 540)},
        {"scaled frame, last pixel", left_monitor, 959, 539, motion(-2, 1078)},
        {"frame width 0 counts as 1", {{100, 200, 800, 600}, {0, 0, 1920, 1080}, 0, 600}, 700, 300,
         motion(100, 500)},
        // A monitor reaching past a desktop that has since shrunk stays inside it.
        {"clamped into the desktop", {{1920, 0, 1280, 1024}, {0, 0, 2560, 1080}, 1280, 1024}, 1279, 1023,
         motion(2559, 1023)},
    };
    for (const Case& c : cases) {
        // A translator carries wheel remainders from call to call, so a new one per case keeps the
        // cases independent.
        InputTranslator t;
        const InputRecord r = InputRecord::move(c.x, c.y);
        EXPECT_EQ(t.translate({&r, 1}, c.geometry), std::vector<XInputEvent>{c.want}) << c.name;
    }
}

TEST(InputTranslator, ButtonTable) {
    struct Case {
        std::uint8_t index;
        std::uint8_t x_button;
    };
    // X numbers the middle button 2 and the right one 3, so indices 1 and 2 do not map in order.
    // Buttons 4 to 7 are the wheel in X, which is why index 3 continues at 8. Index 7 has no
    // button of its own and is expected to come out as 1.
    const Case cases[] = {{0, 1}, {1, 3}, {2, 2}, {3, 8}, {4, 9}, {7, 1}};
    for (const Case& c : cases) {
        InputTranslator t;
        const InputRecord rs[] = {InputRecord::button(c.index, true), InputRecord::button(c.index, false)};
        EXPECT_EQ(t.translate(rs, primary), click(c.x_button)) << int(c.index);
    }
}

TEST(InputTranslator, KeysBecomeEvdevKeycodesAndUnknownOnesAreDropped) {
    struct Case {
        std::uint16_t scan;
        bool down;
        std::vector<XInputEvent> want;
    };
    // The keycode is the Linux input code plus 8: A is 30 and becomes 38, left Shift is 42 and
    // becomes 50, the left arrow is 105 and becomes 113. A scan code without a key yields an empty
    // list, not an event with keycode 0.
    const Case cases[] = {
        {0x1E, true, {{Type::KeyPress, 38, 0, 0}}},     // A
        {0x1E, false, {{Type::KeyRelease, 38, 0, 0}}},
        {0x2A, true, {{Type::KeyPress, 50, 0, 0}}},     // left Shift
        {0xE04B, true, {{Type::KeyPress, 113, 0, 0}}},  // left arrow
        {0xE05C, false, {{Type::KeyRelease, 134, 0, 0}}},  // right GUI
        {0x7F, true, {}},
        {0xE11D, true, {}},
    };
    for (const Case& c : cases) {
        InputTranslator t;
        const InputRecord r = InputRecord::key(c.scan, c.down);
        EXPECT_EQ(t.translate({&r, 1}, primary), c.want) << std::hex << c.scan;
    }
}

TEST(InputTranslator, WheelNotchesBecomeClicksInTheirDirection) {
    // Joins the clicks into one flat list, the same shape in which the results are gathered below.
    auto concat = [](std::initializer_list<std::vector<XInputEvent>> parts) {
        std::vector<XInputEvent> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* name;
        // Each inner list is one translate call on the same translator, so a case can show what is
        // kept between calls.
        std::vector<std::vector<InputRecord>> batches;
        std::vector<XInputEvent> want;  // of all batches
    };
    // A notch is 120 units, and what is left over waits for the next record. 200 gives one click
    // and keeps 80, then 40 fills it up to 120 for the second click. On a change of direction the
    // remainder must be dropped: 60 followed by -120 would otherwise add up to -60 and give no
    // click, while one click up is wanted.
    const Case cases[] = {
        // The directions: positive dy is towards the user and scrolls down.
        {"dy 120: down", {{InputRecord::wheel(0, 120)}}, click(x_wheel_down)},
        {"dy -120: up", {{InputRecord::wheel(0, -120)}}, click(x_wheel_up)},
        {"dx 120: right", {{InputRecord::wheel(120, 0)}}, click(x_wheel_right)},
        {"dx -120: left", {{InputRecord::wheel(-120, 0)}}, click(x_wheel_left)},
        {"both: vertical first", {{InputRecord::wheel(-120, 120)}}, concat({click(x_wheel_down), click(x_wheel_left)})},
        {"two notches at once", {{InputRecord::wheel(0, 240)}}, concat({click(x_wheel_down), click(x_wheel_down)})},
        {"halves add up across batches", {{InputRecord::wheel(0, 60)}, {InputRecord::wheel(0, 60)}},
         click(x_wheel_down)},
        {"the rest stays", {{InputRecord::wheel(0, 200)}, {InputRecord::wheel(0, 40)}},
         concat({click(x_wheel_down), click(x_wheel_down)})},
        {"turning back acts at once", {{InputRecord::wheel(0, 60)}, {InputRecord::wheel(0, -120)}},
         click(x_wheel_up)},
        {"nothing", {{InputRecord::wheel(0, 0), InputRecord::wheel(0, 119)}}, {}},
    };
    for (const Case& c : cases) {
        // Declared outside the batch loop so that the remainder survives from one batch to the
        // next.
        InputTranslator t;
        std::vector<XInputEvent> got;
        for (const auto& b : c.batches) {
            auto part = t.translate(b, primary);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(InputTranslator, ReleaseAllGivesNothing) {
    InputTranslator t;
    // Nothing was pressed on this new translator before the record arrives.
    const InputRecord r = InputRecord::release_all();
    EXPECT_TRUE(t.translate({&r, 1}, primary).empty());
}

// ---------------------------------------------------------------------------
// Into a real X server: a small window of the test gets the events.

struct Seen {
    std::uint8_t type;    // the X event code
    std::uint8_t detail;  // button or keycode
    int x, y;             // in the window, for pointer events
    std::uint16_t state;  // modifiers and buttons held before the event
    // Lets EXPECT_EQ compare whole vectors of events, with the held modifiers included.
    friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest uses this to print events that differ. The casts matter because a std::uint8_t would
// be written as a character.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{type " << int(s.type) << " detail " << int(s.detail) << " at " << s.x << "," << s.y << " state "
              << s.state << "}";
}

// Owns its own connection to the server. The constructor returns once the window is mapped and has
// the focus, so it must be built before anything is injected, or early events would miss it.
class TestWindow {
public:
    explicit TestWindow(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        // xcb_connect reports failure through the connection's error state and not through a null
        // pointer. GoogleTest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        if (xcb_connection_has_error(c_)) std::abort();
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = s->root;
        window_ = xcb_generate_id(c_);
        // The values must stand in the order of their flag bits, background pixel before event
        // mask. The structure events are selected for the sake of the map notification awaited
        // below.
        const std::uint32_t mask[] = {s->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                          XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                          XCB_EVENT_MASK_POINTER_MOTION |
                                                          XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        // The position (50, 60) and the border of 0 enter into the window coordinates that the
        // end-to-end test expects.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 50, 60, 300, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, mask);
        xcb_map_window(c_, window_);
        // Requests sit in xcb's buffer until they are flushed. Without this the loop below could
        // wait for a mapping the server was never asked for.
        xcb_flush(c_);
        // Focus can be given only to a viewable window, so the mapping has to be seen first. The
        // loop also ends when the connection fails, as xcb then returns null.
        while (auto* e = xcb_wait_for_event(c_)) {
            // The top bit marks events that another client sent, so it is masked off before the
            // type is compared.
            const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(e);
            if (mapped) break;
        }
        // Key events go to the window with the focus, wherever the pointer is.
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        // The reply is thrown away. Waiting for it proves that the server has handled the focus
        // request sent before it.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~TestWindow() { xcb_disconnect(c_); }

    // The window's input events up to the first of `type` with `detail`, which is not included.
    std::vector<Seen> events_until(std::uint8_t sentinel_type, std::uint8_t sentinel) {
        std::vector<Seen> seen;
        for (;;) {
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            // The queue is asked before the descriptor is polled, because events that xcb has
            // already read no longer make the descriptor readable.
            xcb_generic_event_t* e = xcb_poll_for_event(c_);
            if (!e) {
                // The 20 seconds apply to each silent stretch and not to the whole collection. On
                // a timeout or a broken connection the events gathered so far are returned, so the
                // caller's comparison shows how far it got.
                if (poll(&p, 1, 20000) <= 0 || xcb_connection_has_error(c_)) {
                    ADD_FAILURE() << "no sentinel event";
                    return seen;
                }
                continue;
            }
            const std::uint8_t type = e->response_type & 0x7F;
            // Key, button and motion events share their layout.
            if (type >= XCB_KEY_PRESS && type <= XCB_MOTION_NOTIFY) {
                const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
                if (k->event == window_) {
                    if (type == sentinel_type && k->detail == sentinel) {
                        std::free(e);
                        return seen;
                    }
                    // The detail of a motion event is neither a button nor a keycode, so it is
                    // stored as 0 to compare equal with the expected list.
                    seen.push_back({type, type == XCB_MOTION_NOTIFY ? std::uint8_t(0) : k->detail, k->event_x,
                                    k->event_y, k->state});
                }
            }
            std::free(e);
        }
    }

    xcb_keysym_t keysym(std::uint8_t keycode) {
        auto* r = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, keycode, 1), nullptr);
        // Takes the first keysym of the keycode, the one without modifiers, or 0 when there is no
        // reply or the mapping is empty.
        xcb_keysym_t sym = r && r->keysyms_per_keycode ? xcb_get_keyboard_mapping_keysyms(r)[0] : 0;
        std::free(r);
        return sym;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0, window_ = 0;
};

TEST(XInjector, AWindowReceivesExactlyTheInjectedEvents) {
    testing::XServer server;
    TestWindow window(server.display());
    auto injector = XInjector::open(server.display());
    ASSERT_TRUE(injector) << injector.error().display();
    EXPECT_TRUE(injector->keymap_is_evdev());

    // Monitor, desktop and frame are the same size, so coordinates pass through unchanged.
    const net::InputGeometry screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1920, 1080};
    // The second key pair is wrapped in Shift to make the held modifier visible in the event
    // state. The two half notches lie in separate batches, so the first sends nothing and the
    // second sends a whole click.
    const std::vector<std::vector<InputRecord>> batches = {
        {InputRecord::move(100, 200)},
        {InputRecord::button(0, true), InputRecord::button(0, false)},
        {InputRecord::key(0x1E, true), InputRecord::key(0x1E, false)},
        {InputRecord::key(0x2A, true), InputRecord::key(0x30, true), InputRecord::key(0x30, false),
         InputRecord::key(0x2A, false)},
        {InputRecord::wheel(0, 60)},
        {InputRecord::wheel(0, 60)},
    };
    std::uint32_t sent = 0;
    for (const auto& b : batches) {
        auto n = injector->inject(b, screen);
        ASSERT_TRUE(n) << n.error().display();
        // Adds up the counts that the injector reports, to be held against the events the window
        // really saw.
        sent += *n;
    }
    // No batch above uses this key, so its press can mark the end. Its count is not added to the
    // sum.
    const InputRecord sentinel = InputRecord::key(0x2C, true);  // Z
    ASSERT_TRUE(injector->inject({&sentinel, 1}, screen));

    // Events that arrive while these replies are awaited stay in xcb's queue and are still there
    // for the collection below.
    EXPECT_EQ(window.keysym(38), std::uint32_t(XK_a));
    EXPECT_EQ(window.keysym(56), std::uint32_t(XK_b));
    EXPECT_EQ(window.keysym(50), std::uint32_t(XK_Shift_L));
    // The window lies at (50, 60): desktop (100, 200) is (50, 140) in it.
    const int x = 50, y = 140;
    // The state describes the moment before the event. A press therefore does not show its own
    // button or modifier, while the matching release does.
    const std::uint16_t shift = XCB_KEY_BUT_MASK_SHIFT, left = XCB_KEY_BUT_MASK_BUTTON_1;
    const std::vector<Seen> want = {
        {XCB_MOTION_NOTIFY, 0, x, y, 0},
        {XCB_BUTTON_PRESS, 1, x, y, 0},
        {XCB_BUTTON_RELEASE, 1, x, y, left},
        {XCB_KEY_PRESS, 38, x, y, 0},
        {XCB_KEY_RELEASE, 38, x, y, 0},
        {XCB_KEY_PRESS, 50, x, y, 0},
        {XCB_KEY_PRESS, 56, x, y, shift},
        {XCB_KEY_RELEASE, 56, x, y, shift},
        {XCB_KEY_RELEASE, 50, x, y, shift},
        {XCB_BUTTON_PRESS, x_wheel_down, x, y, 0},
        {XCB_BUTTON_RELEASE, x_wheel_down, x, y, XCB_KEY_BUT_MASK_BUTTON_5},
    };
    EXPECT_EQ(window.events_until(XCB_KEY_PRESS, 52), want);  // 52: Z
    EXPECT_EQ(sent, want.size());

    const InputRecord up = InputRecord::key(0x2C, false);
    ASSERT_TRUE(injector->inject({&up, 1}, screen));
    // An empty list means that nothing reached the window between the marker's press and its
    // release.
    EXPECT_TRUE(window.events_until(XCB_KEY_RELEASE, 52).empty());
    EXPECT_FALSE(testing::held_input(server.display()).anything());
}

TEST(XInjector, AKeymapOtherThanEvdevIsTold) {
    testing::XServer server;
    {
        // The older keycodes put Print Screen where evdev has Up.
        xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        const xcb_keysym_t print = XK_Print;
        // Replaces a single keycode: 111 is the input code of Up, 103, plus 8.
        xcb_change_keyboard_mapping(c, 1, 111, 1, &print);
        // Waits until the server has applied the change, so the injector opened below meets the
        // altered keymap.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }
    auto injector = XInjector::open(server.display());
    ASSERT_TRUE(injector) << injector.error().display();
    // A foreign keymap does not make opening fail. It is told through this flag alone.
    EXPECT_FALSE(injector->keymap_is_evdev());
}

TEST(XInjector, NoServerIsAnError) {
    // No server is started here. The message must repeat the display name as it was given.
    auto injector = XInjector::open(":59999");
    ASSERT_FALSE(injector);
    EXPECT_EQ(injector.error().display(), "cannot connect to the X server :59999");
}

TEST(XInjector, NothingToSendSendsNothing) {
    testing::XServer server;
    auto injector = XInjector::open(server.display());
    ASSERT_TRUE(injector) << injector.error().display();
    // Three records that come to nothing: no key is held, the scan code is unknown, and 50 units
    // are less than a notch of 120.
    const InputRecord rs[] = {InputRecord::release_all(), InputRecord::key(0x7F, true), InputRecord::wheel(0, 50)};
    EXPECT_EQ(injector->inject(rs, primary), std::uint32_t(0));
}

}  // namespace
}  // namespace bv::media
