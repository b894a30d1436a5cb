/*
 * Sets up the QML engine that an application runs in, and loads that application's library. The
 * constructor stores the Engine's address as a property of its QQmlEngine; of() reads it back,
 * which is how an ExternalTexture reaches the texture registrar. program_folder() and load_app()
 * need no Engine, and report failure as a LoadError.
 */
#include "bv/program/engine.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "external_texture.hpp"

namespace bv::program {

namespace {
const char* const engine_property = "_bv_engine";
}

Engine::Engine() {
    static std::once_flag types;
    std::call_once(types, [] { qmlRegisterType<ExternalTexture>("Belvantor.Engine", 1, 0, "ExternalTexture"); });
    qml_ = std::make_unique<QQmlEngine>();
    qml_->setProperty(engine_property, QVariant::fromValue(static_cast<void*>(this)));
}

Engine::~Engine() {
    // A component refers to its QQmlEngine, so it goes first; the registrar and messenger, being
    // members, outlive both.
    root_.reset();
    qml_.reset();
}

Engine* Engine::of(const QQmlEngine* qml) {
    if (!qml) return nullptr;
    return static_cast<Engine*>(qml->property(engine_property).value<void*>());
}

std::expected<std::string, LoadError> program_folder() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string below takes its length from n.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::unexpected(LoadError{"the program's own file cannot be found (/proc/self/exe)"});
    std::string s(path, std::size_t(n));
    const auto slash = s.rfind('/');
    // "/opt/x/prog" gives "/opt/x"; for "/prog" the cut at 0 would leave an empty string.
    return slash == 0 ? std::string("/") : s.substr(0, slash);
}

std::expected<AppEntry, LoadError> load_app(const std::string& path) {
    // Local: the application's symbols stay its own; the core library it
    // links is found again by its name from the program's side.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so one call is kept for both uses.
        const char* why = dlerror();
        return std::unexpected(LoadError{"the application " + path + " is missing or does not load: " +
                                         (why ? why : "unknown reason")});
    }
    void* entry = dlsym(handle, app_entry_name);
    if (!entry)
        return std::unexpected(
            LoadError{"the application " + path + " has no entry point " + std::string(app_entry_name)});
    return reinterpret_cast<AppEntry>(entry);
}

}  // namespace bv::program
