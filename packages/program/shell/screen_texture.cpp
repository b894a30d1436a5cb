#include "screen_texture.hpp"

#include <dlfcn.h>

#include "bv/program/engine.hpp"

namespace bv::program {

struct ScreenTexture::Entry {
    Entry(ScreenTexture& owner, void* s, const ScreenFunctions& f)
        : plugin(owner), screen(s), core(f), texture([this](std::size_t, std::size_t) { return copy(); }) {}

    // Render thread: the latest picture in the buffer, with the lock held
    // until the drawing side calls `unlock`; null when there is none.
    const PixelBuffer* copy() {
        lock.lock();
        std::uint32_t width = 0, height = 0;
        std::size_t need = core.copy(screen, buffer.data(), buffer.size(), &width, &height);
        if (need > buffer.size()) {
            buffer.resize(need);  // zero-filled; never shrinks, so one size needs one call
            need = core.copy(screen, buffer.data(), buffer.size(), &width, &height);
        }
        // The picture may have grown between the tries: then nothing was copied.
        if (need != 0 && need <= buffer.size() && width != 0 && height != 0 &&
            need == std::size_t(width) * height * 4) {
            descriptor = PixelBuffer{buffer.data(), width, height, &Entry::unlock, this};
            return &descriptor;
        }
        lock.unlock();
        return nullptr;
    }
    static void unlock(void* self) { static_cast<Entry*>(self)->lock.unlock(); }
    // Decoder thread: only posts, so that it never waits for the UI thread,
    // which may be waiting in the core for this very callback to return.
    static void mark(void* self) {
        auto* e = static_cast<Entry*>(self);
        e->plugin.textures_.mark_frame_available(e->id);
    }

    ScreenTexture& plugin;
    void* const screen;
    const ScreenFunctions core;
    std::int64_t id = -1;
    PixelBufferTexture texture;
    std::mutex lock;
    std::vector<std::uint8_t> buffer;  // under lock
    PixelBuffer descriptor;            // under lock
};

CoreBinder core_by_name() {
    return [handle = static_cast<void*>(nullptr)]() mutable -> std::optional<ScreenFunctions> {
        // Kept once loaded and never closed: texture entries call into it.
        // The search the program's RUNPATH ($ORIGIN) would make, done by
        // hand: a sanitizer's dlopen searches as its own runtime library,
        // not as the program. First a copy already loaded under the name
        // (the application's, wherever it came from), then the program's
        // folder, then the system's search.
        if (!handle) handle = dlopen(core_file_name, RTLD_NOW | RTLD_NOLOAD);
        if (!handle)
            if (auto folder = program_folder())
                handle = dlopen((*folder + "/" + core_file_name).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) handle = dlopen(core_file_name, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return std::nullopt;
        ScreenFunctions f;
        f.copy = reinterpret_cast<decltype(f.copy)>(dlsym(handle, "bv_screen_copy"));
        f.notify = reinterpret_cast<decltype(f.notify)>(dlsym(handle, "bv_screen_notify"));
        f.release = reinterpret_cast<decltype(f.release)>(dlsym(handle, "bv_screen_release"));
        if (!f.copy || !f.notify || !f.release) return std::nullopt;
        return f;
    };
}

ScreenTexture::ScreenTexture(TextureRegistrar& textures, BinaryMessenger& messenger, CoreBinder bind)
    : textures_(textures), bind_(std::move(bind)),
      channel_(std::make_unique<MethodChannel>(messenger, "belvantor/screen")) {
    channel_->set_handler([this](const MethodCall& call, MethodResult result) { handle(call, std::move(result)); });
}

ScreenTexture::~ScreenTexture() {
    channel_.reset();
    std::map<std::int64_t, std::unique_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
    }
    // Nothing draws any more: each texture goes at once, its reference is
    // given back and its entry freed.
    for (auto& [id, entry] : entries) {
        entry->core.notify(entry->screen, nullptr, nullptr);
        textures_.unregister_texture(id);
        entry->core.release(entry->screen);
    }
}

std::size_t ScreenTexture::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ScreenTexture::handle(const MethodCall& call, MethodResult result) {
    if (call.method == "attach") {
        const auto address = as_int64(call.argument);
        if (!address || *address == 0) return result.error("bad-argument", "attach takes a screen pointer");
        if (!core_) core_ = bind_();
        if (!core_) return result.error("no-core", "libbelvantor_client.so or its screen functions are missing");
        return result.success(Value(register_screen(reinterpret_cast<void*>(std::uintptr_t(*address)))));
    }
    if (call.method == "detach") {
        const auto id = as_int64(call.argument);
        if (!id) return result.error("bad-argument", "detach takes a texture ID");
        void* screen = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(*id);
            if (it == entries_.end()) return result.success();
            screen = it->second->screen;
        }
        // Returns once a running frame callback has: none comes after it.
        core_->notify(screen, nullptr, nullptr);
        textures_.unregister_texture(*id, [this, id = *id] { on_unregistered(id); });
        return result.success();
    }
    result.not_implemented();
}

std::int64_t ScreenTexture::register_screen(void* screen) {
    auto entry = std::make_unique<Entry>(*this, screen, *core_);
    Entry* e = entry.get();
    e->id = textures_.register_texture(&e->texture);
    {
        std::lock_guard lock(mutex_);
        entries_[e->id] = std::move(entry);
    }
    core_->notify(screen, &Entry::mark, e);
    textures_.mark_frame_available(e->id);
    return e->id;
}

void ScreenTexture::on_unregistered(std::int64_t id) {
    std::unique_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        entry = std::move(it->second);
        entries_.erase(it);
    }
    entry->core.release(entry->screen);
}

}  // namespace bv::program
