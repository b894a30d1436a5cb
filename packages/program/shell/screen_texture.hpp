#pragma once
// The "belvantor/screen" channel: turns a session's frame buffer (a Screen
// reference of the core library) into a pixel-buffer texture. "attach" takes
// the reference's address and answers a texture id; the core's decoder
// thread marks each new frame; the render thread copies the pixels out of
// the Screen into the texture's buffer; "detach" stops the callbacks and
// gives the reference back once the texture's last use has ended.
//
// Thread safety: the channel and teardown on the UI thread; frame marks on
// the core's decoder thread; copies on the render thread. The plugin lock
// guards the entries only and is never held while the core is called; an
// entry's lock guards its buffer from a copy until the pixels are taken.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bv/program/messenger.hpp"
#include "bv/program/textures.hpp"

namespace bv::program {

// The core library's three screen exports.
struct ScreenFunctions {
    using FrameCallback = void (*)(void* user);
    std::size_t (*copy)(void* screen, std::uint8_t* destination, std::size_t capacity, std::uint32_t* width,
                        std::uint32_t* height) = nullptr;
    void (*notify)(void* screen, FrameCallback callback, void* user) = nullptr;
    void (*release)(void* screen) = nullptr;
};

// Finds the screen functions, or nothing; asked again at each "attach"
// until it has found them.
using CoreBinder = std::function<std::optional<ScreenFunctions>()>;

// Binds "libbelvantor_client.so" by its plain name, so the copy that the
// application loaded (found by its soname) is the one called; keeps the
// handle once loaded and looks the functions up again while any is missing.
CoreBinder core_by_name();

inline constexpr const char* core_file_name = "libbelvantor_client.so";

class ScreenTexture {
public:
    ScreenTexture(TextureRegistrar& textures, BinaryMessenger& messenger, CoreBinder bind = core_by_name());
    // Stops every frame callback, unregisters every texture and gives every
    // reference back. The scene that draws the textures must be gone.
    ~ScreenTexture();
    ScreenTexture(const ScreenTexture&) = delete;
    ScreenTexture& operator=(const ScreenTexture&) = delete;

    // How many textures are attached (for tests).
    std::size_t size() const;

private:
    struct Entry;
    void handle(const MethodCall& call, MethodResult result);
    std::int64_t register_screen(void* screen);
    void on_unregistered(std::int64_t id);

    TextureRegistrar& textures_;
    CoreBinder bind_;
    std::optional<ScreenFunctions> core_;  // UI thread; set once, then read by copies
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::unique_ptr<Entry>> entries_;  // under mutex_
    std::unique_ptr<MethodChannel> channel_;
};

}  // namespace bv::program
