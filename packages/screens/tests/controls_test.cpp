// The shared controls as a person sees and uses them: drawn in a real
// window on the test's own Xvfb, read back from the X screen, tapped with
// xdotool; every test also runs once on the software scene graph.

#include <bv/app/qr/login_code.hpp>
#include <bv/app/qr/picture.hpp>
#include <bv/screens/mark.hpp>
#include <bv/screens/theme.hpp>

#include <gtest/gtest.h>

#include <QGlyphRun>
#include <QQmlContext>
#include <QRawFont>
#include <QTextLayout>
#include <QQmlProperty>

#include <cmath>
#include <cstdlib>

#include "support/screen_test.hpp"

namespace bv::screens::testing {
namespace {

QColor pixel(const QImage& shot, QPointF at) { return shot.pixelColor(int(at.x()), int(at.y())); }

bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// `colour` drawn at `opacity` over `under`.
QColor over(QColor colour, double opacity, QColor under) {
    auto mix = [&](int c, int u) { return int(std::lround(c * opacity + u * (1 - opacity))); };
    return QColor(mix(colour.red(), under.red()), mix(colour.green(), under.green()),
                  mix(colour.blue(), under.blue()));
}

Theme& theme() {
    return *engine().singletonInstance<Theme*>(qmlTypeId("Belvantor.App", 1, 0, "Theme"));
}

TEST(Controls, MarkIsAsHighAsItsBoxSays) {
    QmlWindow w(QStringLiteral("BelvantorMark { objectName: 'small'; markWidth: 30 }\n"
                               "BelvantorMark { objectName: 'large'; y: 40; markWidth: 246 }"));
    EXPECT_NEAR(QQmlProperty::read(w.find("small"), "implicitHeight").toDouble(), 20.51, 0.005);
    EXPECT_NEAR(QQmlProperty::read(w.find("large"), "implicitHeight").toDouble(), 168.16, 1e-9);
    keep(w.shot(QRect(0, 0, 250, 210)), "mark");
}

TEST(Controls, MarkDrawsNothingOutsideItsOutline) {
    for (const bool dark : {false, true}) {
        const QSize px(300, int(std::lround(300 * mark_box_height / mark_box_width)));
        const QImage mark = render_mark(px, mark_palette(dark));
        QTransform to_px;
        to_px.scale(px.width() / mark_box_width, px.height() / mark_box_height);
        const QPainterPath outline = to_px.map(mark_path());
        int inside = 0, opaque = 0;
        for (int y = 0; y < px.height(); ++y)
            for (int x = 0; x < px.width(); ++x) {
                const int alpha = qAlpha(mark.pixel(x, y));
                if (alpha == 0) continue;
                // A pixel the outline does not touch stays empty.
                ASSERT_TRUE(outline.intersects(QRectF(x, y, 1, 1)))
                    << x << "," << y << " alpha " << alpha << " dark " << dark;
                ++inside;
                if (alpha == 255) ++opaque;
            }
        // And the mark is drawn: its body is opaque.
        EXPECT_GT(opaque, inside * 8 / 10);
        EXPECT_EQ(qAlpha(mark.pixel(30, px.height() - 3)), 255);
    }
}

TEST(Controls, MarkDarkPaletteIsDarkerInEveryColour) {
    const MarkPalette& light = mark_palette(false);
    const MarkPalette& dark = mark_palette(true);
    for (const auto field : {&MarkPalette::top, &MarkPalette::bottom, &MarkPalette::shadow, &MarkPalette::shade})
        EXPECT_LT(QColor::fromRgba(dark.*field).lightnessF(), QColor::fromRgba(light.*field).lightnessF());
}

TEST(Controls, MarkRepaintsOnlyForTheOtherBrightness) {
    theme().set_mode(QStringLiteral("light"));
    QmlWindow w(QStringLiteral("BelvantorMark { objectName: 'mark'; markWidth: 56 }"));
    QObject* mark = w.find("mark");
    auto paints = [&] { return QQmlProperty::read(mark, "paints").toInt(); };
    ASSERT_TRUE(wait_until([&] { return paints() == 1; }));
    const QColor light_body = pixel(w.shot(), {10, 36});
    theme().set_mode(QStringLiteral("system"));  // light again
    w.next_frame();
    EXPECT_EQ(paints(), 1);
    theme().set_mode(QStringLiteral("dark"));
    ASSERT_TRUE(wait_until([&] { return paints() == 2; }));
    EXPECT_NE(pixel(w.shot(), {10, 36}), light_body);
    theme().set_mode(QStringLiteral("light"));
    ASSERT_TRUE(wait_until([&] { return paints() == 3; }));
}

TEST(Controls, SwitchTakesTheThemesRolesAndFadesWhenDisabled) {
    theme().set_mode(QStringLiteral("light"));
    QmlWindow w(QStringLiteral(
        "SlimSwitch { objectName: 'on'; x: 20; y: 20; checked: true; onToggled: (value) => {} }\n"
        "SlimSwitch { objectName: 'off'; x: 20; y: 60; checked: false; onToggled: (value) => {} }\n"
        "SlimSwitch { objectName: 'fixed'; x: 20; y: 100; checked: true }\n"
        "SlimSwitch { objectName: 'mirrored'; x: 20; y: 140; checked: false; onToggled: (value) => {}\n"
        "  LayoutMirroring.enabled: true }"));
    const Theme::Colours& c = Theme::of(false);
    const QColor surface = c.surface;
    // Thumb centres: the end side when on, the start side when off; and a
    // point of the track beside the thumb.
    const QPointF on_thumb(20 + 27.5, 20 + 10.5), off_thumb(20 + 10.5, 60 + 10.5);
    const QPointF on_track(20 + 8, 20 + 10.5), off_track(20 + 28, 60 + 10.5);
    const QPointF fixed_thumb(20 + 27.5, 100 + 10.5), mirrored_thumb(20 + 27.5, 140 + 10.5);
    const QColor on_track_colour = over(c.primary, 0.16, surface);
    // Disabled, the thumb and the track under it are both drawn at 45 %.
    const bool settled = wait_until([&] {
        const QImage s = w.shot();
        return near(pixel(s, on_thumb), c.primary) && near(pixel(s, off_thumb), c.onSurfaceVariant) &&
               near(pixel(s, on_track), on_track_colour) && near(pixel(s, off_track), c.surfaceContainerHighest) &&
               near(pixel(s, fixed_thumb), over(c.primary, 0.45, over(c.primary, 0.45 * 0.16, surface))) &&
               near(pixel(s, mirrored_thumb), c.onSurfaceVariant);  // off is at the end side right to left
    });
    const QImage s = w.shot();
    keep(s.copy(0, 0, 100, 180), "switch");
    ASSERT_TRUE(settled) << pixel(s, on_thumb).name().toStdString() << " " << pixel(s, off_thumb).name().toStdString()
                         << " " << pixel(s, on_track).name().toStdString() << " "
                         << pixel(s, off_track).name().toStdString() << " "
                         << pixel(s, fixed_thumb).name().toStdString();
    // The off border is the outline-variant colour.
    EXPECT_TRUE(near(pixel(w.shot(), {20 + 19, 60 + 0.5}), c.outlineVariant, 24));
    EXPECT_EQ(QQmlProperty::read(w.find("on"), "opacity").toDouble(), 1.0);
    EXPECT_EQ(QQmlProperty::read(w.find("fixed"), "opacity").toDouble(), 0.45);
    EXPECT_FALSE(QQmlProperty::read(w.find("fixed"), "active").toBool());
    EXPECT_FALSE(QQmlProperty::read(w.find("fixed"), "enabled").toBool());
}

TEST(Controls, IconsTakeTheColourAsked) {
    QmlWindow w(QStringLiteral("ThemeIcon { objectName: 'icon'; x: 10; y: 10; iconName: 'copy'; color: '#d01020' }"));
    QObject* icon = w.find("icon");
    EXPECT_EQ(QQmlProperty::read(icon, "width").toInt(), 20);
    EXPECT_EQ(QQmlProperty::read(icon, "height").toInt(), 20);
    const QImage s = w.shot(QRect(10, 10, 20, 20));
    keep(s, "icon");
    const QColor ink(0xd0, 0x10, 0x20), surface = Theme::of(false).surface;
    int inked = 0;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            const QColor p = s.pixelColor(x, y);
            if (near(p, ink)) ++inked;
            // Every pixel lies between the ink and the surface.
            bool between = false;
            for (int k = 0; k <= 64 && !between; ++k) between = near(p, over(ink, k / 64.0, surface), 4);
            EXPECT_TRUE(between) << x << "," << y << " " << p.name().toStdString();
        }
    EXPECT_GT(inked, 8);  // thin lines: most of their ink is the edge's blend
}

TEST(Controls, RowTapOnATileThatIsOnGivesOff) {
    QmlWindow w(QStringLiteral(
        "property var heard: []\n"
        "ToggleTile { objectName: 'tile'; width: 360; y: 10; title: 'Allow'; help: 'Others may connect'\n"
        "  iconName: 'shield'; checked: true; onToggled: (value) => heard.push(value) }\n"
        "property int fixedTaps: 0\n"
        "ToggleTile { objectName: 'fixed'; width: 360; y: 120; title: 'Fixed'; checked: true }\n"));
    auto heard = [&] { return QQmlProperty::read(&w.window(), "heard").toList(); };
    // The title, far from the switch.
    QObject* tile = w.find("tile");
    const QPointF title_at = qobject_cast<QQuickItem*>(tile)->mapToScene(QPointF(80, 20));
    w.click(title_at);
    ASSERT_TRUE(wait_until([&] { return heard().size() == 1; }));
    EXPECT_EQ(heard()[0].toBool(), false);
    // The tile's own switch does the same.
    w.click(qobject_cast<QQuickItem*>(tile)->mapToScene(QPointF(360 - 16 - 19, 26)));
    ASSERT_TRUE(wait_until([&] { return heard().size() == 2; }));
    EXPECT_EQ(heard()[1].toBool(), false);
    // Without a handler neither row nor switch reacts, and the switch fades.
    QObject* fixed = w.find("fixed");
    EXPECT_FALSE(QQmlProperty::read(fixed, "active").toBool());
    w.click(centre_of(fixed));
    w.next_frame();
    EXPECT_TRUE(QQmlProperty::read(fixed, "checked").toBool());
    keep(w.shot(QRect(0, 0, 400, 200)), "tiles");
}

TEST(Controls, HiddenLoginCodeCannotBeReadAndTheShownOneCan) {
    const std::string code = app::login_qr("123456789", "k7Qp2xWm");
    QmlWindow w(QStringLiteral("property int reveals: 0\n"
                               "LoginQr { objectName: 'qr'; x: 40; y: 40; code: '%1'; shown: false\n"
                               "  onReveal: reveals++ }")
                    .arg(QString::fromStdString(code)),
                QSize(400, 400));
    QObject* qr = w.find("qr");
    const QRect square(40, 40, 120, 120);
    const QImage hidden = w.shot(square);
    keep(hidden, "qr-hidden");
    auto read = [](const QImage& shot) {
        // The screenshot at its size and enlarged, as a reader would try.
        for (const int scale : {1, 3}) {
            const auto found = app::decode_qr(shot.scaled(shot.size() * scale));
            EXPECT_TRUE(found.has_value());
            if (found && *found) return **found;
        }
        return std::string();
    };
    EXPECT_EQ(read(hidden), "");
    // A tap asks for the reveal; the owner shows it.
    w.click(centre_of(qr));
    ASSERT_TRUE(wait_until([&] { return QQmlProperty::read(&w.window(), "reveals").toInt() == 1; }));
    QQmlProperty::write(qr, "shown", true);
    const QImage shown = w.shot(square);
    keep(shown, "qr-shown");
    EXPECT_EQ(read(shown), code);
    // Shown, a tap opens the code at 300 with its hint; a tap outside closes it.
    QObject* larger = w.find("larger");
    w.click(centre_of(qr));
    ASSERT_TRUE(wait_until([&] { return QQmlProperty::read(larger, "opened").toBool(); }));
    const QImage dialog = w.shot();
    keep(dialog, "qr-dialog");
    // Popups take the body type from the style.
    EXPECT_EQ(QQmlProperty::read(larger, "font").value<QFont>().family().toStdString(), "Noto Sans");
    EXPECT_EQ(read(dialog), code);
    w.click(QPointF(5, 5));
    ASSERT_TRUE(wait_until([&] { return !QQmlProperty::read(larger, "visible").toBool(); }));
    // Accessible as a button named by its text key's text.
    EXPECT_EQ(QQmlProperty(qr, QStringLiteral("Accessible.name"), qmlContext(qr)).read().toString().toStdString(),
              "qr.code");
}

TEST(Controls, ModeChangesBlendTheRoles) {
    theme().set_mode(QStringLiteral("light"));
    ASSERT_TRUE(wait_until([&] { return theme().primary() == Theme::of(false).primary; }));
    theme().set_mode(QStringLiteral("dark"));
    EXPECT_TRUE(theme().dark());
    ASSERT_TRUE(wait_until([&] { return theme().primary() == Theme::of(true).primary; }));
    // The light theme's edges; the dark one keeps the scheme's.
    EXPECT_EQ(Theme::of(false).outline.rgba(), 0xFF5E6B7Eu);
    EXPECT_EQ(Theme::of(false).outlineVariant.rgba(), 0xFF9DADC2u);
    EXPECT_EQ(Theme::of(false).divider.rgba(), 0xFF9DADC2u);
    EXPECT_EQ(Theme::of(true).outline.rgba(), colour::tonal_spot(Theme::seed, true).outline);
    EXPECT_EQ(theme().card_border_width(), 0);
    theme().set_mode(QStringLiteral("system"));
    EXPECT_FALSE(theme().dark());
    EXPECT_EQ(theme().card_border_width(), 1);
    EXPECT_FALSE(theme().icon(QStringLiteral("eye")).isEmpty());
    EXPECT_TRUE(theme().icon(QStringLiteral("no-such-icon")).isEmpty());
}

TEST(Controls, TheFirstModeIsShownAtOnceAndLaterOnesFade) {
    engine();  // the application's event loop, for the fades
    // Given before the first frame: that frame is in the mode's colours.
    Theme dark(nullptr);
    dark.set_mode(QStringLiteral("dark"));
    EXPECT_TRUE(dark.dark());
    EXPECT_EQ(dark.primary(), Theme::of(true).primary);
    EXPECT_EQ(dark.surface(), Theme::of(true).surface);
    dark.set_mode(QStringLiteral("light"));
    EXPECT_NE(dark.primary(), Theme::of(false).primary);
    ASSERT_TRUE(wait_until([&] { return dark.primary() == Theme::of(false).primary; }));
    // The initial mode given first still counts as given: a later change fades.
    Theme system(nullptr);
    system.set_mode(QStringLiteral("system"));
    system.set_mode(QStringLiteral("dark"));
    EXPECT_NE(system.primary(), Theme::of(true).primary);
    ASSERT_TRUE(wait_until([&] { return system.primary() == Theme::of(true).primary; }));
}

TEST(Controls, TheBodyTypeHasLatinArabicAndCjk) {
    engine();  // the application, with the tests' fonts
    const struct {
        QString text;
        const char* family;
    } rows[] = {{QStringLiteral("Belvantor"), "Noto Sans"},
                {QString::fromUtf8("\u0645\u0631\u062D\u0628\u0627"), "Noto Sans Arabic"},
                {QString::fromUtf8("\u4F60\u597D"), "Noto Sans CJK JP"}};
    for (const auto& r : rows) {
        QTextLayout layout(r.text, Theme::body_font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const auto runs = layout.glyphRuns();
        ASSERT_EQ(runs.size(), 1) << r.family;
        EXPECT_EQ(runs[0].rawFont().familyName().toStdString(), r.family);
        for (const quint32 glyph : runs[0].glyphIndexes()) EXPECT_NE(glyph, 0u) << r.family;  // no missing glyph
    }
}

TEST(ControlsElsewhere, OnTheSoftwareSceneGraph) {
    if (std::getenv("QT_QUICK_BACKEND")) GTEST_SKIP() << "already the software run";
    EXPECT_EQ(run_on_software_scene_graph("Controls.*"), 0);
}

}  // namespace
}  // namespace bv::screens::testing
