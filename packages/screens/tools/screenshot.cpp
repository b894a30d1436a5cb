// bv_screens_screenshot OUT.png: the whole X screen of $DISPLAY as a PNG,
// for a person to look at what a test or a run showed.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bv_screens_screenshot OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "bv_screens_screenshot: cannot grab or save\n");
        return 1;
    }
    return 0;
}
