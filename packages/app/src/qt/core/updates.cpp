#include <bv/app/core/app_version.hpp>
#include <bv/app/core/updates.hpp>

namespace bv::app::core {

void load_app_version(program::BinaryMessenger& messenger, std::function<void(std::string version)> done) {
    program::MethodChannel(messenger, "belvantor/app")
        .invoke("version", program::Value(), [done = std::move(done)](const program::Reply& reply) {
            std::optional<std::string> answer;
            if (const auto* value = std::get_if<program::Value>(&reply))
                if (const auto* text = value->get<std::string>()) answer = *text;
            done(app_version_from(answer));
        });
}

}  // namespace bv::app::core
