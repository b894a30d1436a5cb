#include <bv/screens/theme.hpp>

#include "desktop_scheme.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>

namespace bv::screens {

namespace {

Q_LOGGING_CATEGORY(theme_log, "bv.screens.theme")

QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

Theme::Colours make(bool dark) {
    const colour::Scheme s = colour::tonal_spot(Theme::seed, dark);
    Theme::Colours c;
#define BV_THEME_COPY(name) c.name = QColor::fromRgba(s.name);
    BV_SCHEME_ROLES(BV_THEME_COPY)
#undef BV_THEME_COPY
    c.divider = c.outlineVariant;
    if (!dark) {
        // The light theme's edges are darker than the scheme's, so that
        // cards and fields stand out on the near-white surface.
        c.outline = QColor(0xFF5E6B7E);
        c.outlineVariant = QColor(0xFF9DADC2);
        c.divider = QColor(0xFF9DADC2);
    }
    return c;
}

QFont font(int pixels, QFont::Weight weight, qreal spacing) {
    QFont f(QStringLiteral("Noto Sans"));
    f.setPixelSize(pixels);
    f.setWeight(weight);
    f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return f;
}

}  // namespace

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
    // Plain Text items and popups outside the root take the application's
    // font: the body type everywhere unless a piece asks for another.
    QGuiApplication::setFont(body_font());
    return new Theme;
}

namespace {

// The session bus only when there is one: with none, libdbus would launch
// a bus of its own for this process.
QDBusConnection desktop_bus() {
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (address.isEmpty() && (runtime.isEmpty() || !QFile::exists(QString::fromLocal8Bit(runtime) + "/bus")))
        return QDBusConnection(QString());
    return QDBusConnection::sessionBus();
}

}  // namespace

Theme::Theme() : Theme(new DesktopScheme(desktop_bus())) {}

Theme::Theme(DesktopScheme* desktop) : from_(of(false)), shown_(of(false)), desktop_(desktop) {
    if (desktop_) {
        desktop_->setParent(this);
        connect(desktop_, &DesktopScheme::changed, this, &Theme::apply);
    }
    fade_.setDuration(200);
    fade_.setEasingCurve(QEasingCurve::Linear);
    fade_.setStartValue(0.0);
    fade_.setEndValue(1.0);
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { blend(v.toDouble()); });
}

const Theme::Colours& Theme::of(bool dark) {
    static const Colours light = make(false), night = make(true);
    return dark ? night : light;
}

void Theme::set_mode(const QString& mode) {
    // The first mode given is the settings', before the first frame: it is
    // shown at once, so a start never fades in from light. Only changes fade.
    const bool first = !given_;
    given_ = true;
    if (mode == mode_) return;
    mode_ = mode;
    if (first) {
        dark_ = wants_dark();
        from_ = shown_ = of(dark_);
        emit changed();
    } else {
        apply();
    }
    emit modeChanged();
}

bool Theme::wants_dark() const {
    return mode_ == QLatin1String("dark") || (mode_ == QLatin1String("system") && desktop_ && desktop_->dark());
}

void Theme::apply() {
    const bool dark = wants_dark();
    if (dark == dark_) return;
    dark_ = dark;
    fade_.stop();
    from_ = shown_;  // a change during a change starts from what is shown
    fade_.start();
    emit modeChanged();
}

void Theme::blend(double t) {
    const Colours& to = of(dark_);
#define BV_THEME_MIX(name) shown_.name = mix(from_.name, to.name, t);
    BV_THEME_ROLES(BV_THEME_MIX)
#undef BV_THEME_MIX
    emit changed();
}

QFont Theme::title_font() { return font(16, QFont::DemiBold, 0); }
QFont Theme::body_font() { return font(14, QFont::Normal, 0.1); }

QUrl Theme::icon(const QString& name) const {
    // The table is icons.txt beside the package's CMake file; each icon is
    // built into the library as ":/icons/<name>.svg".
    const QString path = QStringLiteral(":/icons/%1.svg").arg(name);
    if (!QFile::exists(path)) {
        qCWarning(theme_log) << "no icon named" << name;
        return {};
    }
    return QUrl(QStringLiteral("qrc") + path);
}

}  // namespace bv::screens
