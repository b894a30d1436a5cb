#pragma once
// The application's start, in order, each step finished before the next:
// the texts in English, the state made and loaded, the program's version,
// the root component over the state; the state's start-up runs once the
// user interface does.

#include <bv/app/state/app_state.hpp>
#include <bv/program/engine.hpp>

namespace bv::screens {

// The state is owned by the engine's QML engine. `root` names the root
// type of the module "Belvantor.App".
app::AppState& start_application(program::Engine& engine, app::AppSetup setup,
                                 const char* root = "BelvantorApp");

}  // namespace bv::screens
