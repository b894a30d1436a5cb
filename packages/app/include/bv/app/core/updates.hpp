#pragma once
// The application's version, asked of the program over "belvantor/app".

#include <bv/program/messenger.hpp>

#include <functional>
#include <string>

namespace bv::app::core {

// Calls "version" and gives the mapped answer (app_version_from) to
// `done`, on the thread the program answers on.
void load_app_version(program::BinaryMessenger& messenger, std::function<void(std::string version)> done);

}  // namespace bv::app::core
