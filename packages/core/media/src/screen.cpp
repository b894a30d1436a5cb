#include <bv/media/screen.hpp>

#include <cstring>

namespace bv::media {

void Screen::publish(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& rgba) {
    {
        std::lock_guard lock(frame_mutex_);
        width_ = width;
        height_ = height;
        pixels_.swap(rgba);
    }
    std::lock_guard lock(callback_mutex_);
    if (callback_) callback_(user_);
}

ScreenCopy Screen::copy_to(std::uint8_t* destination, std::size_t capacity) const {
    std::lock_guard lock(frame_mutex_);
    const std::size_t length = pixels_.size();
    if (capacity >= length && length > 0) std::memcpy(destination, pixels_.data(), length);
    return ScreenCopy{width_, height_, length};
}

void Screen::set_callback(FrameCallback callback, void* user) {
    std::lock_guard lock(callback_mutex_);
    callback_ = callback;
    user_ = user;
}

}  // namespace bv::media
