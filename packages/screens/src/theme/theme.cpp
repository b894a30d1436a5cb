#include <bv/screens/theme.hpp>

namespace bv::screens {

Theme* Theme::create(QQmlEngine*, QJSEngine*) { return new Theme; }

const Theme::Colours& Theme::colours() const {
    // Provisional roles until the tonal palettes from the seed are computed.
    static const Colours light = [] {
        Colours c;
#define BV_THEME_GREY(name) c.name = QColor(0xFF808080);
        BV_THEME_ROLES(BV_THEME_GREY)
#undef BV_THEME_GREY
        c.primary = QColor(0xFF1F6FEB);
        c.surface = QColor(0xFFFAFAFA);
        c.onSurface = QColor(0xFF1A1C1E);
        return c;
    }();
    return light;
}

QUrl Theme::icon(const QString&) const { return {}; }

}  // namespace bv::screens
