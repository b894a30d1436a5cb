/*
 * Tracks whether anything is connected to toggled, and lets flip ask for a change only then.
 */
#include <bv/screens/toggle_base.hpp>

#include <QMetaMethod>

namespace bv::screens {

void ToggleBase::set_checked(bool checked) {
    if (checked == checked_) return;
    checked_ = checked;
    emit checkedChanged();
}

void ToggleBase::flip() {
    // checked_ is left alone: the handler receives the wanted value, and set_checked is what
    // stores it.
    if (has_action_ && isEnabled()) emit toggled(!checked_);
}

void ToggleBase::componentComplete() {
    QQuickItem::componentComplete();
    check_action();
}

void ToggleBase::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&ToggleBase::toggled)) check_action();
}

void ToggleBase::check_action() {
    // Counts the handlers of QML (onToggled, Connections) as well.
    const bool has = isSignalConnected(QMetaMethod::fromSignal(&ToggleBase::toggled));
    if (has == has_action_) return;
    has_action_ = has;
    emit hasActionChanged();
}

}  // namespace bv::screens
