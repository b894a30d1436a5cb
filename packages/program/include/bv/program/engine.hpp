#pragma once
// The engine the application runs in: a QML engine, the messenger for its
// channels with the program, the texture registrar, and the application's
// root component. The QML module "Belvantor.Engine" 1.0 offers
// ExternalTexture { textureId: ... }, which draws a registered texture
// over the item's whole area.
//
// The application is a shared library with the entry point `bv_app_main`
// (AppEntry), which gets the program's arguments as given and sets the root
// component, whose object must be an Item.

#include <QQmlComponent>
#include <QQmlEngine>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bv/program/messenger.hpp"
#include "bv/program/textures.hpp"

namespace bv::program {

class Engine {
public:
    // Needs the QGuiApplication.
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    QQmlEngine& qml() { return *qml_; }
    BinaryMessenger& messenger() { return messenger_; }
    TextureRegistrar& textures() { return textures_; }

    void set_root(std::unique_ptr<QQmlComponent> root) { root_ = std::move(root); }
    std::unique_ptr<QQmlComponent> take_root() { return std::move(root_); }

    // The engine that runs a QML engine, or null.
    static Engine* of(const QQmlEngine* qml);

private:
    BinaryMessenger messenger_;
    TextureRegistrar textures_;
    std::unique_ptr<QQmlEngine> qml_;
    std::unique_ptr<QQmlComponent> root_;
};

using AppEntry = void (*)(Engine& engine, const std::vector<std::string>& arguments);
inline constexpr const char* app_entry_name = "bv_app_main";

struct LoadError {
    std::string what;  // one line naming what is missing
    const std::string& display() const { return what; }
};

// The folder of the running program's file, from /proc/self/exe.
std::expected<std::string, LoadError> program_folder();
// Loads the application library and finds its entry point. The library
// stays loaded for the life of the process.
std::expected<AppEntry, LoadError> load_app(const std::string& path);

}  // namespace bv::program
