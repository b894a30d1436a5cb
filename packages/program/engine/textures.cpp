#include "bv/program/textures.hpp"

namespace bv::program {

std::int64_t TextureRegistrar::register_texture(PixelBufferTexture* texture) {
    std::lock_guard lock(mutex_);
    const std::int64_t id = next_id_++;
    entries_[id] = std::make_shared<Use>(texture);
    return id;
}

bool TextureRegistrar::mark_frame_available(std::int64_t id) {
    // Posted under the lock: the registrar outlives every texture, and the
    // queued call only names the id, so it never waits for the UI thread.
    std::lock_guard lock(mutex_);
    if (!entries_.contains(id)) return false;
    QMetaObject::invokeMethod(this, [this, id] { emit frame_available(id); }, Qt::QueuedConnection);
    return true;
}

void TextureRegistrar::unregister_texture(std::int64_t id, std::function<void()> done) {
    std::shared_ptr<Use> last;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        it->second->done_ = std::move(done);
        last = std::move(it->second);
        entries_.erase(it);
    }
    // Dropped outside the lock: `done` may run here, or on the render
    // thread when a copy is still running.
}

std::shared_ptr<const TextureRegistrar::Use> TextureRegistrar::acquire(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    return it->second;
}

}  // namespace bv::program
