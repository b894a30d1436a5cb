// bench_screens_section_switch [rounds]: how long a switch of section takes
// to show the new page, from AppState.go to the frame that shows it, in the
// real root under Xvfb (llvmpipe, frames drawn on this thread), for every
// page; and in how many frames. Nothing is started and no server is asked:
// the state has no core and no account.

#include <bv/app/state/app_state.hpp>
#include <bv/app/texts.hpp>
#include <bv/screens/app.hpp>
#include <bv/screens/i18n.hpp>

#include "support/offline_setup.hpp"
#include "support/x_server.hpp"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(Belvantor_AppPlugin)

namespace {

namespace fs = std::filesystem;
using namespace bv;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    media::testing::XServer x("1280x800x24");
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QSG_RENDER_LOOP", "basic", 1);
    char t[] = "/tmp/bv_bench_sections_XXXXXX";
    const fs::path folder = mkdtemp(t);
    setenv("TMPDIR", folder.c_str(), 1);
    setenv("BELVANTOR_TEST_MODE", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    QQuickStyle::setStyle(QStringLiteral("Material"));
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    app::texts().load("en", app::asset_folder(fs::path(BV_SOURCE_DIR) / "packages/app"));
    screens::install_key_translator();

    app::AppSetup setup = screens::testing::offline_setup(folder);
    std::ofstream(folder / "app.json") << R"({"check_updates": false})";
    program::BinaryMessenger messenger;
    app::AppState state(messenger, setup);
    screens::App::set_state(&state);
    {
        QEventLoop loop;
        state.load([&] { loop.quit(); });
        loop.exec();
    }

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.loadData(QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Belvantor.App\n"
                                      "Window { width: 768; height: 432; visible: true\n"
                                      "  BelvantorApp { anchors.fill: parent } }\n"));
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    auto* page = window->findChild<QObject*>(QStringLiteral("page"));
    if (!window || !page) return 1;

    QElapsedTimer clock;
    clock.start();
    qint64 swapped_at = 0;
    int swaps = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        swapped_at = clock.nsecsElapsed();
        ++swaps;
    });
    auto run_until = [&](auto done) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done()) loop.quit();
        });
        poll.start(0);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    };
    // The first frame, and a settled window.
    run_until([&] { return swaps >= 2; });

    const std::vector<std::pair<QString, const char*>> sections = {
        {"account", "AccountPage"}, {"settings", "SettingsPage"}, {"help", "HelpPage"}, {"remote", "RemotePage"}};
    std::map<std::string, std::vector<double>> ms;
    std::map<std::string, int> most_frames;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& [section, type] : sections) {
            const qint64 start = clock.nsecsElapsed();
            const int swaps_before = swaps;
            state.go(section);
            // The page's item made, loaded, and a frame swapped after that.
            qint64 loaded_at = 0;
            run_until([&] {
                auto* item = page->property("item").value<QObject*>();
                const bool ready = item && QString::fromLatin1(item->metaObject()->className()).startsWith(type);
                if (ready && !loaded_at) loaded_at = clock.nsecsElapsed();
                return loaded_at && swapped_at > loaded_at;
            });
            ms[type].push_back(double(swapped_at - start) / 1e6);
            most_frames[type] = std::max(most_frames[type], swaps - swaps_before);
        }
    }
    std::printf("section switch, %d rounds, load %s\n", rounds, load_average().c_str());
    for (const auto& [section, type] : sections) {
        const auto& v = ms[type];
        std::printf("%-13s p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  frames at most %d\n", type,
                    percentile(v, 0.5), percentile(v, 0.99), *std::max_element(v.begin(), v.end()),
                    most_frames[type]);
    }
    engine.clearComponentCache();
    fs::remove_all(folder);
    return 0;
}
