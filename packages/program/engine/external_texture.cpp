#include "external_texture.hpp"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSGSimpleTextureNode>
#include <QtQuick/qsgtexture_platform.h>

#include "bv/program/engine.hpp"

namespace bv::program {

namespace {

// Shows the latest pixels. With OpenGL it keeps one texture of its own and
// uploads each frame into it straight from the pixel buffer (the buffer is
// the only copy the program makes); with the software scene graph it makes
// the one conversion that the painter needs.
class PictureNode : public QSGSimpleTextureNode {
public:
    explicit PictureNode(QQuickWindow* window) : window_(window) {
        setFiltering(QSGTexture::Linear);
        setOwnsTexture(false);
    }
    ~PictureNode() override {
        delete texture();
        // The scene graph deletes its nodes with its context current; without
        // one the name goes with the context.
        if (gl_texture_ != 0)
            if (QOpenGLContext* c = QOpenGLContext::currentContext()) c->functions()->glDeleteTextures(1, &gl_texture_);
    }
    PictureNode(const PictureNode&) = delete;
    PictureNode& operator=(const PictureNode&) = delete;

    // Takes the pixels and gives the buffer back before returning.
    void take(const PixelBuffer& pixels) {
        const QSize size(int(pixels.width), int(pixels.height));
        QOpenGLContext* gl = QOpenGLContext::currentContext();
        if (window_->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL && gl)
            upload(*gl, pixels.buffer, size);
        else
            paint(pixels.buffer, size);
        if (pixels.release) pixels.release(pixels.release_context);
    }

private:
    void upload(QOpenGLContext& gl, const std::uint8_t* pixels, QSize size) {
        QOpenGLFunctions& f = *gl.functions();
        GLint bound = 0;
        f.glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        const bool fresh = gl_texture_ == 0 || size != size_;
        if (gl_texture_ == 0) f.glGenTextures(1, &gl_texture_);
        f.glBindTexture(GL_TEXTURE_2D, gl_texture_);
        // Rows of RGBA pixels are whole words: the default unpack alignment
        // of 4 reads them without padding. GL has taken the pixels when the
        // call returns.
        if (fresh) {
            f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            f.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size.width(), size.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                           pixels);
        } else {
            f.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size.width(), size.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                              pixels);
        }
        f.glBindTexture(GL_TEXTURE_2D, GLuint(bound));
        if (fresh) {
            size_ = size;
            replace(QNativeInterface::QSGOpenGLTexture::fromNative(gl_texture_, window_, size));
        } else {
            markDirty(QSGNode::DirtyMaterial);
        }
    }

    void paint(const std::uint8_t* pixels, QSize size) {
        const QImage wrapped(pixels, size.width(), size.height(), size.width() * 4, QImage::Format_RGBA8888);
        // The painter draws premultiplied pixels; this conversion is the copy.
        replace(window_->createTextureFromImage(wrapped.convertToFormat(QImage::Format_ARGB32_Premultiplied)));
    }

    void replace(QSGTexture* texture) {
        QSGTexture* old = this->texture();
        texture->setFiltering(QSGTexture::Linear);
        setTexture(texture);
        delete old;
    }

    QQuickWindow* window_;
    GLuint gl_texture_ = 0;
    QSize size_;
};

}  // namespace

ExternalTexture::ExternalTexture(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void ExternalTexture::set_texture_id(qint64 id) {
    if (id == texture_id_) return;
    texture_id_ = id;
    frame_pending_ = true;
    emit texture_id_changed();
    update();
}

void ExternalTexture::componentComplete() {
    QQuickItem::componentComplete();
    Engine* engine = Engine::of(qmlEngine(this));
    if (!engine) return;
    registrar_ = &engine->textures();
    connect(registrar_, &TextureRegistrar::frame_available, this, &ExternalTexture::on_frame);
    update();
}

void ExternalTexture::geometryChange(const QRectF& now, const QRectF& before) {
    QQuickItem::geometryChange(now, before);
    update();
}

void ExternalTexture::on_frame(qint64 id) {
    if (id != texture_id_) return;
    frame_pending_ = true;
    update();
}

QSGNode* ExternalTexture::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<PictureNode*>(old);
    if (frame_pending_ && registrar_) {
        frame_pending_ = false;
        // Held for the copy, so that an unregistration completes only after it.
        if (auto use = registrar_->acquire(texture_id_)) {
            if (const PixelBuffer* pixels = use->texture().copy(std::size_t(width()), std::size_t(height()))) {
                if (!node) node = new PictureNode(window());
                node->take(*pixels);
            }
        }
    }
    // A node exists only once it has taken a picture.
    if (!node) return nullptr;
    node->setRect(boundingRect());
    return node;
}

}  // namespace bv::program
