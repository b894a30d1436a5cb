#pragma once
// The theme of the screens as the QML singleton `Theme`: the colour roles of
// the current mode (light or dark, from the product's seed colour), the
// two-size typography, the cards' edges and the icons by name. A change of
// mode blends every role over 200 ms, linearly.

#include <bv/screens/tonal_scheme.hpp>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QUrl>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace bv::screens {

class DesktopScheme;

// Every colour role, in one list: X(name).
#define BV_THEME_ROLES(X) BV_SCHEME_ROLES(X) X(divider)

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // "system", "light" or "dark"; "system" follows the desktop portal's
    // colour scheme when one answers, else light.
    Q_PROPERTY(QString mode READ mode WRITE set_mode NOTIFY modeChanged)
    // The mode's brightness, at once (the colours follow in 200 ms).
    Q_PROPERTY(bool dark READ dark NOTIFY modeChanged)
#define BV_THEME_PROPERTY(name) Q_PROPERTY(QColor name READ name NOTIFY changed)
    BV_THEME_ROLES(BV_THEME_PROPERTY)
#undef BV_THEME_PROPERTY
    // Display, headline and title styles: 16 px, weight 600, line height 1.3.
    Q_PROPERTY(QFont titleFont READ title_font CONSTANT)
    Q_PROPERTY(qreal titleLineHeight READ title_line_height CONSTANT)
    // Body and label styles: 14 px, weight 400, spacing 0.1, line height 1.4.
    Q_PROPERTY(QFont bodyFont READ body_font CONSTANT)
    Q_PROPERTY(qreal bodyLineHeight READ body_line_height CONSTANT)
    Q_PROPERTY(int iconSize READ icon_size CONSTANT)
    // Cards: corner radius, and the border drawn inside them (light only).
    Q_PROPERTY(qreal cardRadius READ card_radius CONSTANT)
    Q_PROPERTY(int cardBorderWidth READ card_border_width NOTIFY modeChanged)
    Q_PROPERTY(QColor cardBorder READ card_border NOTIFY changed)
public:
    static Theme* create(QQmlEngine* qml, QJSEngine* js);
    Theme();
    // With the desktop's preference read from `desktop` (tests).
    explicit Theme(DesktopScheme* desktop);

    // The roles of one mode, from the seed, with the light edges in light.
    struct Colours {
#define BV_THEME_FIELD(name) QColor name;
        BV_THEME_ROLES(BV_THEME_FIELD)
#undef BV_THEME_FIELD
    };
    static const Colours& of(bool dark);
    static constexpr colour::Argb seed = 0xFF1F6FEB;

    QString mode() const { return mode_; }
    void set_mode(const QString& mode);
    bool dark() const { return dark_; }
#define BV_THEME_GETTER(name) \
    QColor name() const { return shown_.name; }
    BV_THEME_ROLES(BV_THEME_GETTER)
#undef BV_THEME_GETTER

    static QFont title_font();
    static QFont body_font();
    static qreal title_line_height() { return 1.3; }
    static qreal body_line_height() { return 1.4; }
    static int icon_size() { return 20; }
    static qreal card_radius() { return 12; }
    int card_border_width() const { return dark_ ? 0 : 1; }
    QColor card_border() const { return shown_.outlineVariant; }

    // The icon of `name` from the icon table, as a URL for an Image or an
    // icon.source; an empty URL for a name the table lacks.
    Q_INVOKABLE QUrl icon(const QString& name) const;

signals:
    void changed();
    void modeChanged();

private:
    void blend(double t);
    // Brightness of the mode now; a change fades the roles over.
    void apply();
    bool wants_dark() const;

    QString mode_ = QStringLiteral("system");
    bool given_ = false;  // a mode was set
    bool dark_ = false;
    Colours from_, shown_;
    QVariantAnimation fade_;
    DesktopScheme* desktop_ = nullptr;
};

}  // namespace bv::screens
