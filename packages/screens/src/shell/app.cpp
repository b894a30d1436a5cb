#include <bv/screens/app.hpp>

#include <QQmlEngine>

#include <cstdlib>

namespace bv::screens {

namespace {
app::AppState* the_state = nullptr;
}

void App::set_state(app::AppState* state) { the_state = state; }

app::AppState& App::state() {
    if (!the_state) std::abort();  // a screen made before the entry point set it
    return *the_state;
}

App* App::create(QQmlEngine* qml, QJSEngine*) {
    // One per engine; the engine owns it.
    return new App;
    (void)qml;
}

QObject* App::state_object() const { return &state(); }

}  // namespace bv::screens
