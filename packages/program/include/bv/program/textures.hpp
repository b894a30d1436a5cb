#pragma once
// Textures whose pixels the program supplies: a pixel-buffer texture hands
// out a buffer of RGBA pixels on the render thread when asked, and the
// registrar gives each texture an id that the screens draw with an
// ExternalTexture item.
//
// Thread safety: register and unregister on the UI thread; mark frames
// from any thread; acquire on the render thread.

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace bv::program {

// RGBA pixels, 4 bytes a pixel, rows without padding. The pixels stay
// valid until `release(release_context)`, which the drawing side calls
// once it has taken them.
struct PixelBuffer {
    const std::uint8_t* buffer = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    void (*release)(void* context) = nullptr;
    void* release_context = nullptr;
};

class PixelBufferTexture {
public:
    // Given the size the drawing side would like (a hint), the pixels or
    // null when there is nothing new to show.
    using Copy = std::function<const PixelBuffer*(std::size_t width, std::size_t height)>;
    explicit PixelBufferTexture(Copy copy) : copy_(std::move(copy)) {}
    const PixelBuffer* copy(std::size_t width, std::size_t height) const { return copy_(width, height); }

private:
    Copy copy_;
};

class TextureRegistrar : public QObject {
    Q_OBJECT
public:
    // A registered texture held for one use: while it is held the
    // unregistration of its id does not complete.
    class Use;

    // The id (from 1 on) of the texture; the texture must outlive its
    // registration.
    std::int64_t register_texture(PixelBufferTexture* texture);
    // Tells the items drawing the id that it has a new frame: posts to the
    // UI thread and returns. False for an id that names no texture.
    bool mark_frame_available(std::int64_t id);
    // Forgets the id at once; `done` runs (on this or the render thread)
    // once no use of the texture is running any more.
    void unregister_texture(std::int64_t id, std::function<void()> done = {});
    // The texture of the id, or null.
    std::shared_ptr<const Use> acquire(std::int64_t id) const;

signals:
    void frame_available(qint64 id);

private:
    mutable std::mutex mutex_;
    std::int64_t next_id_ = 1;                              // under mutex_
    std::map<std::int64_t, std::shared_ptr<Use>> entries_;  // under mutex_
};

class TextureRegistrar::Use {
public:
    explicit Use(PixelBufferTexture* texture) : texture_(texture) {}
    ~Use() {
        if (done_) done_();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    const PixelBufferTexture& texture() const { return *texture_; }

private:
    friend class TextureRegistrar;
    PixelBufferTexture* texture_;
    std::function<void()> done_;  // set once, under the registrar's mutex, before the id is forgotten
};

}  // namespace bv::program
