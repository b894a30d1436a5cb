#pragma once
// The settings file and its protection key together, as the application
// opens them at start (off the user-interface thread) and saves each change.

#include <bv/app/state/protection_key.hpp>
#include <bv/app/state/settings_file.hpp>
#include <bv/app/state/settings_state.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace bv::app {

struct StoredSettings {
    Settings settings;
    std::optional<LoadedKey> key;  // none: the protected values are not saved
};

// On a thread of its own: the protection key, then the file read over the
// initial settings; `done` is called on the calling thread's Qt event loop.
void open_settings(std::filesystem::path file, KeyPlaces places, LinkService link,
                   std::function<void(StoredSettings)> done);

// A Save for SettingsState: each document sealed with `key` and handed to
// `file`, whose writer reports failures to `failed` (may be empty).
SettingsState::Save settings_saver(std::shared_ptr<SettingsFile> file, std::optional<ProtectionKey> key,
                                   std::function<void(std::string error)> failed = {});

}  // namespace bv::app
