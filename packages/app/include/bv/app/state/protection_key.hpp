#pragma once
// Where the protection key of the settings' sealed values lives: in the
// Secret Service when one answers on the session bus, otherwise in a key
// file private to the user. Every call here may block (D-Bus, disk): run it
// off the user-interface thread.

#include <bv/app/state/sealed.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bv::app {

struct KeyPlaces {
    std::filesystem::path key_file;
    bool secret_service = true;  // try the Secret Service first (when a session bus is set)
};

// "$XDG_DATA_HOME/belvantor/settings.key" (default "~/.local/share"); in the
// test mode (BELVANTOR_TEST_MODE set) "belvantor-test/settings.key" in the
// temporary folder, beside the test mode's settings file.
std::filesystem::path default_key_file();

struct LoadedKey {
    enum class From { secret_service, key_file };
    ProtectionKey key;
    From from = From::key_file;
};

// The key, made and stored on first use; none when neither place works.
std::optional<LoadedKey> load_protection_key(const KeyPlaces& places);

// The key file alone: read, or created crash-safe (0600, written whole to a
// temporary file and linked into place, so it is absent or whole).
std::optional<ProtectionKey> key_file_key(const std::filesystem::path& file);

// load_protection_key on a thread of its own; `done` is called on the
// calling thread's Qt event loop.
void load_protection_key_in_background(KeyPlaces places, std::function<void(std::optional<LoadedKey>)> done);

}  // namespace bv::app
