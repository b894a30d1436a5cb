#pragma once
// The theme of the screens as the QML singleton `Theme`: the colour roles of
// the current mode (light or dark), the sizes of the two-size typography and
// the icons by name.

#include <QColor>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace bv::screens {

// Every colour role, in one list: X(name).
#define BV_THEME_ROLES(X)                                                                                  \
    X(primary) X(onPrimary) X(primaryContainer) X(onPrimaryContainer) X(secondary) X(onSecondary)          \
    X(secondaryContainer) X(onSecondaryContainer) X(tertiary) X(onTertiary) X(tertiaryContainer)           \
    X(onTertiaryContainer) X(error) X(onError) X(errorContainer) X(onErrorContainer) X(surface)            \
    X(onSurface) X(surfaceVariant) X(onSurfaceVariant) X(outline) X(outlineVariant) X(shadow) X(scrim)     \
    X(inverseSurface) X(inverseOnSurface) X(inversePrimary) X(surfaceDim) X(surfaceBright)                 \
    X(surfaceContainerLowest) X(surfaceContainerLow) X(surfaceContainer) X(surfaceContainerHigh)           \
    X(surfaceContainerHighest) X(divider)

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
#define BV_THEME_PROPERTY(name) Q_PROPERTY(QColor name READ name NOTIFY changed)
    BV_THEME_ROLES(BV_THEME_PROPERTY)
#undef BV_THEME_PROPERTY
public:
    static Theme* create(QQmlEngine* qml, QJSEngine* js);

    bool dark() const { return dark_; }
#define BV_THEME_GETTER(name) \
    QColor name() const { return colours().name; }
    BV_THEME_ROLES(BV_THEME_GETTER)
#undef BV_THEME_GETTER

    // The icon of `name` from the icon table, as a URL for an Image or an
    // icon.source.
    Q_INVOKABLE QUrl icon(const QString& name) const;

    struct Colours {
#define BV_THEME_FIELD(name) QColor name;
        BV_THEME_ROLES(BV_THEME_FIELD)
#undef BV_THEME_FIELD
    };

signals:
    void changed();

private:
    const Colours& colours() const;
    bool dark_ = false;
};

}  // namespace bv::screens
