#include "remote_input_view.hpp"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTouchEvent>
#include <QWheelEvent>

namespace bv::screens {

namespace {

app::PointF point(QPointF p) { return {p.x(), p.y()}; }

}  // namespace

RemoteInputView::RemoteInputView(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    setAcceptTouchEvents(true);
    setFlag(ItemIsFocusScope, false);
    setActiveFocusOnTab(false);
    setCursor(Qt::ArrowCursor);
    hold_timer_.setSingleShot(true);
    QObject::connect(&hold_timer_, &QTimer::timeout, this, [this] {
        send(input_.hold(app::RemoteInput::Clock::now()));
        arm_hold();
    });
}

RemoteInputView::~RemoteInputView() {
    hold_timer_.stop();
    send(input_.dispose());
}

void RemoteInputView::set_remote_width(int width) {
    if (width == width_) return;
    width_ = width;
    input_.set_remote_size(width_, height_);
    emit remoteSizeChanged();
}

void RemoteInputView::set_remote_height(int height) {
    if (height == height_) return;
    height_ = height;
    input_.set_remote_size(width_, height_);
    emit remoteSizeChanged();
}

void RemoteInputView::set_remote(QObject* remote) {
    auto* typed = qobject_cast<app::core::Remote*>(remote);
    if (typed == remote_) return;
    remote_ = typed;
    emit remoteChanged();
}

void RemoteInputView::send(const app::Ins& items) {
    if (items.empty()) return;
    const auto array = app::to_json(items);
    if (sink_)
        sink_(array);
    else if (remote_)
        remote_->input(array);
}

void RemoteInputView::geometryChange(const QRectF& now, const QRectF& before) {
    QQuickItem::geometryChange(now, before);
    input_.set_view_size(now.width(), now.height());
}

bool RemoteInputView::event(QEvent* event) {
    // Shortcuts of the window would take keys meant for the other computer.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QQuickItem::event(event);
}

void RemoteInputView::pointer(QMouseEvent* event) {
    // Touch has its own path; what the toolkit makes of it as a mouse is not sent twice.
    if (event->device() && event->device()->type() == QInputDevice::DeviceType::TouchScreen) {
        event->ignore();
        return;
    }
    send(input_.pointer(point(event->position()), unsigned(event->buttons())));
    event->accept();
}

void RemoteInputView::mousePressEvent(QMouseEvent* event) {
    forceActiveFocus(Qt::MouseFocusReason);
    pointer(event);
}
void RemoteInputView::mouseMoveEvent(QMouseEvent* event) { pointer(event); }
void RemoteInputView::mouseReleaseEvent(QMouseEvent* event) { pointer(event); }

void RemoteInputView::mouseUngrabEvent() {
    // The press was taken away (a popup, the window lost the pointer): the
    // buttons held over here are let go.
    send(input_.focus_lost());
}

void RemoteInputView::hoverMoveEvent(QHoverEvent* event) {
    send(input_.pointer(point(event->position()), 0));
    event->accept();
}

void RemoteInputView::wheelEvent(QWheelEvent* event) {
    // A trackpad scrolls in pixels with a phase; a wheel in notches only.
    const bool pan = !event->pixelDelta().isNull() && event->phase() != Qt::NoScrollPhase;
    if (pan)
        send(input_.pan(event->pixelDelta().x(), event->pixelDelta().y()));
    else
        send(input_.wheel(point(event->position()), event->angleDelta().x(), event->angleDelta().y()));
    event->accept();
}

void RemoteInputView::key(QKeyEvent* event) {
    send(input_.key(event->nativeScanCode(), event->type() == QEvent::KeyPress, event->isAutoRepeat()));
    event->accept();
}
void RemoteInputView::keyPressEvent(QKeyEvent* event) { key(event); }
void RemoteInputView::keyReleaseEvent(QKeyEvent* event) { key(event); }

void RemoteInputView::touchEvent(QTouchEvent* event) {
    const auto now = app::RemoteInput::Clock::now();
    const bool cancelled = event->type() == QEvent::TouchCancel;
    for (const auto& p : event->points()) {
        const int id = p.id();
        // From the window's coordinates, as every touch point carries them.
        const auto at = point(mapFromScene(p.scenePosition()));
        if (cancelled) {
            send(input_.touch_up(id, at, true, now));
            fingers_.erase(id);
            continue;
        }
        switch (p.state()) {
            case QEventPoint::State::Pressed:
                fingers_[id] = at;
                send(input_.touch_down(id, at, now));
                break;
            case QEventPoint::State::Updated:
                fingers_[id] = at;
                send(input_.touch_move(id, at, now));
                break;
            case QEventPoint::State::Released:
                fingers_.erase(id);
                send(input_.touch_up(id, at, false, now));
                break;
            default:
                break;
        }
    }
    arm_hold();
    event->accept();
}

void RemoteInputView::touchUngrabEvent() {
    const auto now = app::RemoteInput::Clock::now();
    // Every finger still down ends as cancelled.
    for (const auto& [id, at] : fingers_) send(input_.touch_up(id, at, true, now));
    fingers_.clear();
    arm_hold();
}

void RemoteInputView::arm_hold() {
    const auto at = input_.hold_deadline();
    if (!at) {
        hold_timer_.stop();
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - app::RemoteInput::Clock::now());
    hold_timer_.start(int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
}

void RemoteInputView::focusOutEvent(QFocusEvent* event) {
    QQuickItem::focusOutEvent(event);
    send(input_.focus_lost());
}

}  // namespace bv::screens
