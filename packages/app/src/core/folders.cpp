#include <bv/app/core/folders.hpp>

#include <cstdlib>

namespace bv::app::core {

namespace fs = std::filesystem;

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

namespace {

// An XDG base folder: the variable when it holds an absolute path (the
// base directory rules ignore a relative one), else HOME and the default.
fs::path base(const Environment& env, const char* variable, const char* under_home) {
    if (auto v = env(variable); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    const auto home = env("HOME");
    return fs::path(home && !home->empty() ? *home : "/") / under_home;
}

}  // namespace

Folders folders_from(const Environment& env) {
    Folders f;
    if (env("BELVANTOR_TEST_MODE")) {
        // The temporary folder as Qt and the C library name it.
        const auto tmp = env("TMPDIR");
        const fs::path root =
            fs::path(tmp && !tmp->empty() && fs::path(*tmp).is_absolute() ? *tmp : "/tmp") / "belvantor-test";
        f.settings_dir = root;
        f.core_dir = root / "core";
        f.log_dir = root / "logs";
        f.logging = false;
    } else {
        f.settings_dir = base(env, "XDG_CONFIG_HOME", ".config") / "belvantor";
        const fs::path data = base(env, "XDG_DATA_HOME", ".local/share") / "belvantor";
        f.core_dir = data / "core";
        f.log_dir = base(env, "XDG_STATE_HOME", ".local/state") / "belvantor" / "logs";
    }
    f.settings_file = f.settings_dir / "app.json";
    f.host_dir = f.core_dir / "host";
    return f;
}

}  // namespace bv::app::core
