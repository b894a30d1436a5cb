/*
 * Draws an icon file as a silhouette in one colour. TintedIcon's setters call invalidate only on a
 * real change, and draw turns the source URL into a file name for tinted_icon.
 */
#include <bv/screens/tinted_icon.hpp>

#include <QImageReader>
#include <QPainter>

namespace bv::screens {

QImage tinted_icon(const QString& file, QSize px, const QColor& color) {
    QImageReader reader(file);
    reader.setScaledSize(px);  // vector icons are drawn at the size asked
    QImage picture = reader.read();
    if (picture.isNull()) return {};
    picture.convertTo(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&picture);
    // SourceIn takes the colour from the fill and the coverage from the picture's alpha:
    // transparent parts stay transparent and the icon's own colours vanish.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(picture.rect(), color);
    return picture;
}

void TintedIcon::set_source(const QUrl& source) {
    if (source == source_) return;
    source_ = source;
    invalidate();
    emit sourceChanged();
}

void TintedIcon::set_color(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    invalidate();
    emit colorChanged();
}

QImage TintedIcon::draw(QSize px, qreal) {
    if (source_.isEmpty()) return {};
    // qrc URLs name resource files as ":/…".
    const QString file =
        source_.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + source_.path() : source_.toLocalFile();
    return tinted_icon(file, px, color_);
}

}  // namespace bv::screens
