/*
 * Keeps the picture that draw returns and paints it again until the size, the device pixel ratio
 * or a call to invalidate makes it stale.
 */
#include <bv/screens/cached_item.hpp>

#include <QPainter>
#include <QQuickWindow>

#include <cmath>

namespace bv::screens {

CachedItem::CachedItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &QQuickItem::widthChanged, this, [this] { cached_ = {}; });
    connect(this, &QQuickItem::heightChanged, this, [this] { cached_ = {}; });
}

void CachedItem::invalidate() {
    cached_ = {};
    update();
}

void CachedItem::paint(QPainter* painter) {
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize px(int(std::lround(width() * scale)), int(std::lround(height() * scale)));
    if (px.isEmpty()) return;
    if (cached_.isNull() || cached_.devicePixelRatio() != scale) {
        cached_ = draw(px, scale);
        // A null picture is not kept as a result, so the next paint calls draw again.
        if (cached_.isNull()) return;
        cached_.setDevicePixelRatio(scale);
    }
    painter->drawImage(QPointF(0, 0), cached_);
}

}  // namespace bv::screens
