#include <bv/screens/blur.hpp>
#include <bv/screens/mark.hpp>

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

namespace bv::screens {

namespace {

// The field every fill covers: the box with a margin on every side.
const QRectF field(-20, -20, mark_box_width + 40, mark_box_height + 40);

// The left stroke's inner edge runs through these points.
constexpr QPointF inner_foot(70, mark_box_height), inner_apex(123, 78);

QPointF on_inner_edge(double y) {
    const double t = (y - inner_foot.y()) / (inner_apex.y() - inner_foot.y());
    return inner_foot + (inner_apex - inner_foot) * t;
}

// `image` keeps only what lies inside `path` (in device pixels). The edge
// is smoothed from 4 x 4 samples a pixel, each lit only when its centre is
// inside: a pixel the path does not reach keeps nothing at all, which the
// painter's own anti-aliasing does not promise.
void keep_inside(QImage& image, const QPainterPath& path) {
    constexpr int n = 4;
    QImage samples(image.size() * n, QImage::Format_Grayscale8);
    samples.fill(0);
    {
        QPainter p(&samples);
        p.scale(n, n);
        p.fillPath(path, Qt::white);
    }
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            int lit = 0;
            for (int sy = 0; sy < n; ++sy) {
                const uchar* row = samples.constScanLine(y * n + sy) + x * n;
                for (int sx = 0; sx < n; ++sx) lit += row[sx] != 0;
            }
            const QRgb c = line[x];
            // Premultiplied: every channel scales with the coverage.
            auto scaled = [&](int v) { return (v * lit + n * n / 2) / (n * n); };
            line[x] = qRgba(scaled(qRed(c)), scaled(qGreen(c)), scaled(qBlue(c)), scaled(qAlpha(c)));
        }
    }
}

}  // namespace

const MarkPalette& mark_palette(bool dark) {
    static const MarkPalette light{0xFF4C93FF, 0xFF1F5FD0, 0x8C0A1F4D, 0xFF2A63C9};
    static const MarkPalette night{0xFF3A7BE0, 0xFF16479E, 0xA0050F29, 0xFF1F4C9C};
    return dark ? night : light;
}

QPainterPath mark_path() {
    const double h = mark_box_height;
    QPainterPath p;
    p.setFillRule(Qt::WindingFill);
    p.moveTo(0, h);
    p.lineTo(103, 12);
    p.quadTo(123, -12, 143, 12);  // the rounded apex touches y = 0
    p.lineTo(mark_box_width, h);
    p.lineTo(176, h);
    p.lineTo(131, 91.6);
    p.quadTo(123, 78, 115, 91.6);  // the inner notch
    p.lineTo(inner_foot);
    p.closeSubpath();
    // As a fine polygon: the painter and every test of the outline then see
    // the same edges, with no flattening of curves of their own.
    QPainterPath flat;
    flat.addPolygon(QTransform::fromScale(1.0 / 64, 1.0 / 64).map(QTransform::fromScale(64, 64).map(p).toFillPolygon()));
    flat.closeSubpath();
    return flat;
}

QPainterPath left_band_path() {
    const double top = field.top(), bottom = field.bottom();
    QPainterPath p;
    p.moveTo(field.left(), top);
    p.lineTo(on_inner_edge(top));
    p.lineTo(on_inner_edge(bottom));
    p.lineTo(field.left(), bottom);
    p.closeSubpath();
    return p;
}

QImage render_mark(QSize px, const MarkPalette& palette) {
    QImage image(px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (px.isEmpty()) return image;
    const double sx = px.width() / mark_box_width, sy = px.height() / mark_box_height;
    QTransform to_px;
    to_px.scale(sx, sy);

    const QPainterPath mark = mark_path(), band = left_band_path();
    QPainterPath whole;
    whole.addRect(field);
    const QPainterPath right = whole.subtracted(band);
    const QPainterPath left_face = band.intersected(mark), right_face = right.intersected(mark);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(to_px);

    QLinearGradient body(0, 0, 0, mark_box_height);
    body.setColorAt(0, QColor::fromRgba(palette.top));
    body.setColorAt(1, QColor::fromRgba(palette.bottom));
    p.fillRect(field, body);

    // The right face in its shade, and the left stroke's shadow on it.
    p.save();
    p.setClipPath(right);
    p.fillRect(field, QColor::fromRgba(palette.shade));
    QImage shadow(px, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter s(&shadow);
        s.setRenderHint(QPainter::Antialiasing);
        s.setTransform(to_px);
        s.translate(3, 4);
        s.fillPath(left_face, QColor::fromRgba(palette.shadow));
    }
    gaussian_blur(shadow, 6 * std::sqrt(sx * sy));
    p.resetTransform();
    p.drawImage(0, 0, shadow);
    p.setTransform(to_px);
    p.restore();

    // A tone across each face, light at its outer side.
    const struct {
        const QPainterPath& face;
        QPointF from, to;
    } faces[] = {{left_face, {40, 60}, {110, 150}}, {right_face, {200, 60}, {140, 150}}};
    for (const auto& f : faces) {
        p.save();
        p.setClipPath(f.face);
        QLinearGradient across(f.from, f.to);
        across.setColorAt(0, QColor(255, 255, 255, 46));
        across.setColorAt(1, QColor(4, 16, 48, 56));
        p.fillRect(field, across);
        p.restore();
    }

    // The sheen, from the top left to the bottom right.
    QLinearGradient sheen(0, 0, mark_box_width, mark_box_height);
    sheen.setColorAt(0, QColor(255, 255, 255, 40));
    sheen.setColorAt(0.55, QColor(255, 255, 255, 0));
    sheen.setColorAt(1, QColor(0, 0, 0, 36));
    p.fillRect(field, sheen);
    p.end();

    // Nothing outside the outline, though the fills cover the whole field.
    keep_inside(image, to_px.map(mark));
    return image;
}

MarkItem::MarkItem(QQuickItem* parent) : CachedItem(parent) {
    setImplicitWidth(mark_width_);
    setImplicitHeight(mark_box_height * mark_width_ / mark_box_width);
}

void MarkItem::set_mark_width(qreal width) {
    if (width == mark_width_) return;
    mark_width_ = width;
    setImplicitWidth(width);
    setImplicitHeight(mark_box_height * width / mark_box_width);
    emit markWidthChanged();
}

void MarkItem::set_dark(bool dark) {
    // The palettes are constants: only a change of brightness repaints.
    if (mark_palette(dark) == mark_palette(dark_)) return;
    dark_ = dark;
    invalidate();
    emit darkChanged();
}

QImage MarkItem::draw(QSize px, qreal) {
    ++paints_;
    emit paintsChanged();
    return render_mark(px, mark_palette(dark_));
}

}  // namespace bv::screens
