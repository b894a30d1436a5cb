#pragma once
// An application state's setup in a folder of the caller's that asks
// nobody: no core, the link service and the web site at names that are
// never looked up, the texts from the source tree. For the screens' tests
// and benchmarks.

#include <bv/app/state/app_state.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace bv::screens::testing {

inline app::AppSetup offline_setup(const std::filesystem::path& folder) {
    app::AppSetup s;
    s.settings_file = folder / "app.json";
    s.core_dir = folder / "core";
    s.host_dir = folder / "core/host";
    s.key_places = {folder / "settings.key", false};
    s.assets = app::asset_folder(std::filesystem::path(BV_SOURCE_DIR) / "packages/app");
    s.host_name = [] { return std::string("desk"); };
    s.endpoints.link_host = "link.test";
    s.web_base = "https://web.test";
    s.core = [] { return std::shared_ptr<app::core::Core>(); };
    return s;
}

}  // namespace bv::screens::testing
