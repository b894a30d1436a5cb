#include <bv/app/qr/picture.hpp>
#include <bv/screens/blur.hpp>
#include <bv/screens/qr_image.hpp>

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace bv::screens {

namespace {

constexpr int frame_margin = 8;
constexpr qreal corner = 10;

// The modules scaled to `px` device pixels: each pixel takes the module it
// falls in, so modules differ by at most one pixel and never leave gaps.
QImage modules_picture(const app::QrModules& code, int px) {
    QImage picture(px, px, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < px; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        const int row = int(std::int64_t(y) * code.size / px);
        for (int x = 0; x < px; ++x)
            line[x] = code.at(int(std::int64_t(x) * code.size / px), row) ? qr_dark : 0xFFFFFFFF;
    }
    return picture;
}

}  // namespace

QImage login_code_picture(const QString& text, int side, qreal scale, bool blurred) {
    const int px = std::max(1, int(std::lround(side * scale)));
    QImage picture(px, px, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::white);
    const int margin = int(std::lround(frame_margin * scale));
    const auto code = app::qr_modules(text.toStdString(), app::QrLevel::low);
    if (code && px > 2 * margin) {
        QPainter p(&picture);
        p.drawImage(margin, margin, modules_picture(*code, px - 2 * margin));
    }
    if (blurred) gaussian_blur(picture, qr_blur_sigma * scale);
    // The rounded corners last, so that the blur cannot spill past them.
    QImage mask(px, px, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(0, 0, px, px), corner * scale, corner * scale);
        p.fillPath(rounded, Qt::black);
    }
    QPainter p(&picture);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask);
    p.end();
    picture.setDevicePixelRatio(scale);
    return picture;
}

void QrImage::set_text(const QString& text) {
    if (text == text_) return;
    text_ = text;
    invalidate();
    emit textChanged();
}

void QrImage::set_blurred(bool blurred) {
    if (blurred == blurred_) return;
    blurred_ = blurred;
    invalidate();
    emit blurredChanged();
}

QImage QrImage::draw(QSize px, qreal scale) {
    // A square code at the smaller side.
    const int side = int(std::floor(std::min(px.width(), px.height()) / scale));
    return side > 0 ? login_code_picture(text_, side, scale, blurred_) : QImage();
}

}  // namespace bv::screens
