#include "app_channel.hpp"

namespace bv::program {

void handle_app_call(const MethodCall& call, MethodResult result) {
    if (call.method == "version") return result.success(Value(program_version));
    result.not_implemented();
}

std::unique_ptr<MethodChannel> make_app_channel(BinaryMessenger& messenger) {
    auto channel = std::make_unique<MethodChannel>(messenger, "belvantor/app");
    channel->set_handler(handle_app_call);
    return channel;
}

}  // namespace bv::program
