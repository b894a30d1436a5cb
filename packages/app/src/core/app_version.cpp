#include <bv/app/core/app_version.hpp>

namespace bv::app::core {

std::string app_version_from(const std::optional<std::string>& answer) {
    std::string version(built_app_version);
    if (answer && !answer->empty()) version = answer->substr(0, answer->find('+'));
    if (version == "0.1.0") version.clear();
    return version;
}

}  // namespace bv::app::core
