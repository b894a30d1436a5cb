#pragma once
// The QML item that draws a registered pixel-buffer texture. A marked frame
// schedules a repaint; the repaint asks the texture for its pixels on the
// render thread and uploads them straight from its buffer.

#include <QQuickItem>

#include <cstdint>

namespace bv::program {

class TextureRegistrar;

class ExternalTexture : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(qint64 textureId READ texture_id WRITE set_texture_id NOTIFY texture_id_changed)
public:
    explicit ExternalTexture(QQuickItem* parent = nullptr);
    qint64 texture_id() const { return texture_id_; }
    void set_texture_id(qint64 id);

signals:
    void texture_id_changed();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void componentComplete() override;
    void geometryChange(const QRectF& now, const QRectF& before) override;

private:
    void on_frame(qint64 id);
    TextureRegistrar* registrar_ = nullptr;
    qint64 texture_id_ = -1;
    bool frame_pending_ = false;  // read in the sync step, while the UI thread waits
};

}  // namespace bv::program
