#pragma once
// The "belvantor/app" channel: the application asks the program's version.

#include <memory>

#include "bv/program/messenger.hpp"

namespace bv::program {

inline constexpr const char* program_version = "0.2.229+2229";

// "version" (compared whole, byte for byte) answers the version text; any
// other method is not implemented.
void handle_app_call(const MethodCall& call, MethodResult result);

std::unique_ptr<MethodChannel> make_app_channel(BinaryMessenger& messenger);

}  // namespace bv::program
