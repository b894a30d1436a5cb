/*
 * Connects the settings format, the protection key and the settings file: open_settings loads all
 * of it in the background, and settings_saver makes the function that writes changes back.
 */
#include <bv/app/state/settings_store.hpp>

#include "background.hpp"

namespace bv::app {

void open_settings(std::filesystem::path file, KeyPlaces places, LinkService link,
                   std::function<void(StoredSettings)> done) {
    detail::run_in_background(
        [file = std::move(file), places = std::move(places), link = std::move(link)] {
            // The initial settings stand if the file cannot be read. The key is loaded first,
            // since read_settings is given it.
            StoredSettings stored{Settings::initial(link), load_protection_key(places)};
            const ProtectionKey* key = stored.key ? &stored.key->key : nullptr;
            if (auto text = read_settings_file(file)) stored.settings = read_settings(*text, stored.settings, link, key);
            return stored;
        },
        std::move(done));
}

// The returned function shares ownership of the file, so the writer lives at least as long as it
// does.
SettingsState::Save settings_saver(std::shared_ptr<SettingsFile> file, std::optional<ProtectionKey> key,
                                   std::function<void(std::string error)> failed) {
    return [file = std::move(file), key = std::move(key), failed = std::move(failed)](const Settings& settings) {
        file->save(write_settings(settings, key ? &*key : nullptr), [failed](std::optional<std::string> error) {
            if (error && failed) failed(*error);
        });
    };
}

}  // namespace bv::app
