#pragma once
// An item that draws itself into a picture in memory, kept until what it
// shows or its size changes: the painted controls cost one drawing per
// change, not one per frame, and look the same on every scene graph.

#include <QImage>
#include <QQuickPaintedItem>

namespace bv::screens {

class CachedItem : public QQuickPaintedItem {
    Q_OBJECT
public:
    explicit CachedItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

protected:
    // What the item shows changed: drawn anew for the next frame.
    void invalidate();
    // The picture at `px` device pixels, `scale` of them to a logical one.
    virtual QImage draw(QSize px, qreal scale) = 0;

private:
    QImage cached_;
};

}  // namespace bv::screens
