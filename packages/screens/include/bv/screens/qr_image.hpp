#pragma once
// The login code as the screens show it: a white square with rounded
// corners (radius 10), a margin of 8 and inside it the QR code of a text
// (error correction L, the smallest version, modules 0xFF0B2540, no quiet
// zone of its own, no gaps), sharp or blurred; and `QrImage`, the item
// that shows it at its own size on either scene graph.

#include <bv/screens/cached_item.hpp>

#include <QImage>
#include <QtQml/qqmlregistration.h>

namespace bv::screens {

inline constexpr QRgb qr_dark = 0xFF0B2540;
inline constexpr double qr_blur_sigma = 7;

// The code at `side` logical pixels with `scale` device pixels to one; a
// blurred one with sigma 7 (logical), clipped to the rounded square. Only
// the white square when the text does not fit in a QR code.
QImage login_code_picture(const QString& text, int side, qreal scale, bool blurred);

class QrImage : public CachedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE set_text NOTIFY textChanged)
    Q_PROPERTY(bool blurred READ blurred WRITE set_blurred NOTIFY blurredChanged)
public:
    explicit QrImage(QQuickItem* parent = nullptr) : CachedItem(parent) {}

    QString text() const { return text_; }
    void set_text(const QString& text);
    bool blurred() const { return blurred_; }
    void set_blurred(bool blurred);

signals:
    void textChanged();
    void blurredChanged();

protected:
    QImage draw(QSize px, qreal scale) override;

private:
    QString text_;
    bool blurred_ = false;
};

}  // namespace bv::screens
