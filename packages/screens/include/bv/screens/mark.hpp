#pragma once
// The product's brand mark, drawn by code: a broad inverted V in a box of
// 246 by 168.16 design units, a vertical gradient, the left stroke casting
// a soft shadow (blur sigma 6) on the right face, a tone across each face
// and a sheen over the whole; light and dark palettes. `MarkItem` shows it
// at a width, drawing it again only when the palette or the size changes.

#include <bv/screens/cached_item.hpp>

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QtQml/qqmlregistration.h>

namespace bv::screens {

inline constexpr double mark_box_width = 246, mark_box_height = 168.16;

struct MarkPalette {
    QRgb top, bottom, shadow, shade;
    friend bool operator==(const MarkPalette&, const MarkPalette&) = default;
};
const MarkPalette& mark_palette(bool dark);

// The outlines, in design units.
QPainterPath mark_path();
QPainterPath left_band_path();

// The mark over a transparent picture of `px` device pixels.
QImage render_mark(QSize px, const MarkPalette& palette);

class MarkItem : public CachedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal markWidth READ mark_width WRITE set_mark_width NOTIFY markWidthChanged)
    Q_PROPERTY(bool dark READ dark WRITE set_dark NOTIFY darkChanged)
    // How many times the mark was drawn, for the tests of its repaints.
    Q_PROPERTY(int paints READ paints NOTIFY paintsChanged)
public:
    explicit MarkItem(QQuickItem* parent = nullptr);

    qreal mark_width() const { return mark_width_; }
    void set_mark_width(qreal width);
    bool dark() const { return dark_; }
    void set_dark(bool dark);
    int paints() const { return paints_; }

signals:
    void markWidthChanged();
    void darkChanged();
    void paintsChanged();

protected:
    QImage draw(QSize px, qreal scale) override;

private:
    qreal mark_width_ = 30;
    bool dark_ = false;
    int paints_ = 0;
};

}  // namespace bv::screens
