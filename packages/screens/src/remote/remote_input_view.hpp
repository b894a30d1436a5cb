#pragma once
// The remote picture's input control: the toolkit's mouse, wheel,
// trackpad, touch and key events handed to the pure RemoteInput, and what
// comes back sent to the session as one input array per event. Its child
// is the picture; positions map from this item's size onto the remote
// screen's pixels.
//
// Thread safety: UI thread only.

#include <bv/app/core/remote.hpp>
#include <bv/app/remote/remote_input.hpp>

#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>

namespace bv::screens {

class RemoteInputView : public QQuickItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(RemoteInput)
    Q_PROPERTY(int remoteWidth READ remote_width WRITE set_remote_width NOTIFY remoteSizeChanged)
    Q_PROPERTY(int remoteHeight READ remote_height WRITE set_remote_height NOTIFY remoteSizeChanged)
    // The session that takes the input (Remote.input drops it unless control is ready).
    Q_PROPERTY(QObject* remote READ remote WRITE set_remote NOTIFY remoteChanged)
public:
    using Sink = std::function<void(const nlohmann::ordered_json& items)>;
    explicit RemoteInputView(QQuickItem* parent = nullptr);
    ~RemoteInputView() override;

    int remote_width() const { return width_; }
    int remote_height() const { return height_; }
    void set_remote_width(int width);
    void set_remote_height(int height);
    QObject* remote() const { return remote_; }
    void set_remote(QObject* remote);
    // Where the items go in place of a session (tests).
    void set_sink(Sink sink) { sink_ = std::move(sink); }

signals:
    void remoteSizeChanged();
    void remoteChanged();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void touchEvent(QTouchEvent* event) override;
    void touchUngrabEvent() override;
    void focusOutEvent(QFocusEvent* event) override;
    void geometryChange(const QRectF& now, const QRectF& before) override;

private:
    void pointer(QMouseEvent* event);
    void key(QKeyEvent* event);
    void send(const app::Ins& items);
    void arm_hold();

    int width_ = 0, height_ = 0;
    app::RemoteInput input_{0, 0};
    QPointer<app::core::Remote> remote_;
    Sink sink_;
    QTimer hold_timer_;
    std::map<int, app::PointF> fingers_;  // down, with their last place
};

}  // namespace bv::screens
