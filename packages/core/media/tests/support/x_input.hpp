#pragma once
// What an X server holds down and where its pointer is, read as a test's
// own X client.

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace bv::media::testing {

struct HeldInput {
    std::array<std::uint8_t, 32> keys{};  // one bit per keycode
    std::uint16_t buttons = 0;            // XCB_KEY_BUT_MASK_BUTTON_1 .. _5
    int x = 0, y = 0;                     // the pointer on the root window
    bool read = false;                    // false: the server could not be asked

    bool key(std::uint8_t keycode) const { return (keys[keycode / 8] >> (keycode % 8)) & 1; }
    // Unknown counts as held, so that a failed read never passes for released.
    bool anything() const;
};

HeldInput held_input(const std::string& display);

// One event that the recording window got.
struct Seen {
    std::uint8_t type = 0;
    std::uint32_t detail = 0;  // button or keycode; 0 for a motion
    int x = 0, y = 0;          // on the root, for a motion
    friend bool operator==(const Seen&, const Seen&) = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s);

// An input-only window over the whole screen that holds the focus: it gets
// every pointer and key event without hiding the picture.
class InputRecorder {
public:
    explicit InputRecorder(const std::string& display);
    ~InputRecorder();
    InputRecorder(const InputRecorder&) = delete;
    InputRecorder& operator=(const InputRecorder&) = delete;
    // What came by the time `count` events were seen, or the limit passed.
    std::vector<Seen> wait(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30));

private:
    void record(const xcb_generic_event_t& event);
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;  // under mutex_
};

}  // namespace bv::media::testing
