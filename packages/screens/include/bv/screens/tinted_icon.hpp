#pragma once
// One monochrome icon drawn at the item's size in one colour: the icon's
// shape (its alpha) filled with `color`. Drawn again only when the file,
// the colour or the size change; the same on either scene graph.

#include <bv/screens/cached_item.hpp>

#include <QColor>
#include <QImage>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace bv::screens {

class TintedIcon : public CachedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE set_source NOTIFY sourceChanged)
    Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY colorChanged)
public:
    explicit TintedIcon(QQuickItem* parent = nullptr) : CachedItem(parent) {}

    QUrl source() const { return source_; }
    void set_source(const QUrl& source);
    QColor color() const { return color_; }
    void set_color(const QColor& color);

signals:
    void sourceChanged();
    void colorChanged();

protected:
    QImage draw(QSize px, qreal scale) override;

private:
    QUrl source_;
    QColor color_ = Qt::black;
};

// The icon file at `px` device pixels, its shape filled with `color`; a null
// picture when the file cannot be read.
QImage tinted_icon(const QString& file, QSize px, const QColor& color);

}  // namespace bv::screens
