#pragma once
// The frame buffer of one controller session: the decoder thread publishes
// each converted picture into it, readers copy the latest picture out of it
// whenever they like, and a callback announces each new picture.
//
// Thread safety: every member may be called from any thread. The picture
// and the callback sit under two locks that are never held together, so a
// copy never waits for a running callback and a callback may copy.

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bv::media {

class Screen;
// A counted reference; the last one frees the Screen. detach() hands a
// count out as a plain address, ScreenRef(address, false) takes it back.
using ScreenRef = boost::intrusive_ptr<Screen>;

// Announces a new picture; called with the user pointer given alongside.
using FrameCallback = void (*)(void* user);

struct ScreenCopy {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t length = 0;  // width x height x 4
    friend bool operator==(const ScreenCopy&, const ScreenCopy&) = default;
};

class Screen : public boost::intrusive_ref_counter<Screen, boost::thread_safe_counter> {
public:
    // Empty: no pixels, 0 x 0, no callback.
    static ScreenRef create() { return ScreenRef(new Screen()); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Makes `rgba` (width x height x 4 bytes, rows top to bottom) the stored
    // picture and hands the previous picture's buffer back in `rgba` for
    // reuse; then calls the callback, if any, under the callback lock.
    void publish(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgba);

    // Copies the picture to `destination` only when `capacity` holds all of
    // it; gives its size and length either way (capacity 0 asks for them).
    ScreenCopy copy_to(std::uint8_t* destination, std::size_t capacity) const;

    // Replaces the callback (nullptr clears it). Returns only after a
    // callback running right now has finished, so an old callback is never
    // called once this returns. A callback must not call it.
    void set_callback(FrameCallback callback, void* user);

private:
    Screen() = default;

    mutable std::mutex frame_mutex_;
    std::vector<std::uint8_t> pixels_;  // under frame_mutex_
    std::uint32_t width_ = 0;           // under frame_mutex_
    std::uint32_t height_ = 0;          // under frame_mutex_

    std::mutex callback_mutex_;
    FrameCallback callback_ = nullptr;  // under callback_mutex_
    void* user_ = nullptr;              // under callback_mutex_
};

}  // namespace bv::media
