#pragma once
// Where the application keeps what it writes: "app.json" in the XDG config
// folder, the core's data folders ("core", "core/host") in the XDG data
// folder and the day logs in the XDG state folder. In test mode
// (BELVANTOR_TEST_MODE set) everything lies in "belvantor-test" inside the
// temporary folder and nothing is logged. Nothing here creates a folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bv::app::core {

// The value of an environment variable, or none when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
Environment process_environment();

struct Folders {
    std::filesystem::path settings_file;  // ".../app.json"
    std::filesystem::path settings_dir;
    std::filesystem::path core_dir;
    std::filesystem::path host_dir;
    std::filesystem::path log_dir;
    bool logging = true;  // false in test mode
};

Folders folders_from(const Environment& environment);
// Of the process's environment, read at each call.
inline Folders folders() { return folders_from(process_environment()); }

}  // namespace bv::app::core
