#pragma once
// What the screens' tests run on: an Xvfb of the test program's own, only
// the Noto fonts (tests/fonts.conf), and one application object over it,
// on the scene graph that QT_QUICK_BACKEND names (OpenGL on llvmpipe when
// unset); windows made from QML text, shown at the screen's top left, read
// back from the X screen and clicked with xdotool.

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace bv::screens::testing {

// Made on first use, for the rest of the program.
QQmlEngine& engine();

// Processes events until `done` holds; false when it has not after 30 s.
bool wait_until(const std::function<bool()>& done);

class QmlWindow {
public:
    // `body` is the content of a Window item of `size` on the theme's
    // surface; QtQuick, QtQuick.Controls.Material and Belvantor.App are
    // imported. Shown and drawn once when the constructor returns.
    explicit QmlWindow(const QString& body, QSize size = {400, 300});
    ~QmlWindow();
    QQuickWindow& window() { return *window_; }
    // The item or object named by `objectName`; the test fails without it.
    QObject* find(const char* name);
    // The X screen's pixels over `area` of the window, once the window has
    // drawn a frame since the last change.
    QImage shot(QRect area);
    QImage shot() { return shot(QRect(0, 0, window_->width(), window_->height())); }
    // A left click at `point` of the window, with xdotool.
    void click(QPointF point);
    // Waits for the next frame the window draws.
    void next_frame();

private:
    std::unique_ptr<QQuickWindow> window_;
};

// The centre of `item` in window coordinates.
QPointF centre_of(QObject* item);

// Runs this test program again, only the tests of `filter`, with the
// software scene graph; its exit code.
int run_on_software_scene_graph(const std::string& filter);

// Saves a picture for a person to look at, under the build's
// "screens-shots" folder.
void keep(const QImage& picture, const std::string& name);

}  // namespace bv::screens::testing
