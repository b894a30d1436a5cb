// bench_screens_section_switch [rounds]: how long a switch of section takes
// to show the new page, from AppState.go to the frame that shows it, in the
// real root under Xvfb (llvmpipe, frames drawn on this thread), for every
// page; and in how many frames. The frame that shows it is the first one
// whose scene was synchronised after the page's item was made. Nothing is
// started and no server is asked: the state has no core and no account.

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
    int swaps = 0;
    // The page type a switch waits for, whether the frame being made
    // synchronised the scene with it, and when that frame was swapped.
    const char* wanted = nullptr;
    bool page_in_frame = false;
    qint64 shown_at = 0;
    auto page_made = [&] {
        auto* item = page->property("item").value<QObject*>();
        return wanted && item && QString::fromLatin1(item->metaObject()->className()).startsWith(wanted);
    };
    // Frames are made on this thread: the scene is synchronised before each.
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { page_in_frame = page_made(); },
        Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        ++swaps;
        if (page_in_frame && !shown_at) shown_at = clock.nsecsElapsed();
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
    // Of that, the time until the page's item is made (the rest is the frame).
    std::map<std::string, std::vector<double>> made_ms;
    std::map<std::string, int> most_frames;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& [section, type] : sections) {
            wanted = type;
            page_in_frame = false;
            shown_at = 0;
            qint64 made_at = 0;
            const qint64 start = clock.nsecsElapsed();
            const int swaps_before = swaps;
            state.go(section);
            if (page_made()) made_at = clock.nsecsElapsed();  // made at once, as a Loader does
            // The first frame swapped whose scene held the new page.
            run_until([&] {
                if (!made_at && page_made()) made_at = clock.nsecsElapsed();
                return shown_at != 0;
            });
            if (!made_at || !shown_at) {
                std::fprintf(stderr, "%s was not shown within 10 s\n", type);
                return 1;
            }
            ms[type].push_back(double(shown_at - start) / 1e6);
            made_ms[type].push_back(double(std::min(made_at, shown_at) - start) / 1e6);
            most_frames[type] = std::max(most_frames[type], swaps - swaps_before);
        }
    }
    std::printf("section switch, %d rounds, load %s\n", rounds, load_average().c_str());
    for (const auto& [section, type] : sections) {
        const auto& v = ms[type];
        std::printf("%-13s p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  made p50 %6.1f ms  frames at most %d\n",
                    type, percentile(v, 0.5), percentile(v, 0.99), *std::max_element(v.begin(), v.end()),
                    percentile(made_ms[type], 0.5), most_frames[type]);
    }
    engine.clearComponentCache();
    fs::remove_all(folder);
    return 0;
}
