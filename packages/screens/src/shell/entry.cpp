#include <bv/screens/entry.hpp>

#include <bv/app/core/updates.hpp>
#include <bv/app/texts.hpp>
#include <bv/program/start_marks.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/i18n.hpp>

#include <QEventLoop>
#include <QPointer>
#include <QQuickStyle>
#include <QTimer>

namespace bv::screens {

namespace {

// Waits on this thread's event loop before the window exists, so nothing
// on screen freezes; the version waits at most `limit`, as a program that
// does not answer must not keep the application from starting.
template <typename Start>
void wait_for(Start start, int limit_ms = -1) {
    QEventLoop loop;
    bool done = false;
    start([&] {
        done = true;
        loop.quit();
    });
    if (done) return;
    if (limit_ms >= 0) QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

app::AppState& start_application(program::Engine& engine, app::AppSetup setup, const char* root) {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const app::AssetReader assets = setup.assets;
    app::texts().load("en", assets);
    install_key_translator();

    auto* state = new app::AppState(engine.messenger(), std::move(setup), &engine.qml());
    App::set_state(state);
    program::start_mark("state_load");
    wait_for([&](auto done) { state->load(done); });
    program::start_mark("state_loaded");

    auto alive = std::make_shared<bool>(true);
    wait_for(
        [&](auto done) {
            // A late answer still sets the version; only the wait is over.
            app::core::load_app_version(engine.messenger(),
                                        [state = QPointer(state), alive, done](std::string version) {
                                            if (state) state->set_app_version(std::move(version));
                                            if (*alive) done();
                                        });
        },
        2000);
    *alive = false;
    program::start_mark("version");

    engine.qml().addImportPath(QStringLiteral("qrc:/qt/qml"));
    auto component = std::make_unique<QQmlComponent>(&engine.qml());
    component->loadUrl(QUrl(QStringLiteral("qrc:/qt/qml/Belvantor/App/%1.qml").arg(QLatin1String(root))),
                       QQmlComponent::PreferSynchronous);
    program::start_mark("qml_loaded");
    engine.set_root(std::move(component));

    QTimer::singleShot(0, state, [state] { state->startup(); });
    return *state;
}

}  // namespace bv::screens
