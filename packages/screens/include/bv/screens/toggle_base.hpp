#pragma once
// What the on/off controls share: the value they show and the change they
// report. A control acts only when its owner handles `toggled`: without a
// handler it is shown disabled, as the screens disable a control by
// withholding its action.

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace bv::screens {

class ToggleBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool checked READ checked WRITE set_checked NOTIFY checkedChanged)
    // Whether anything handles `toggled` (known once the item is complete).
    Q_PROPERTY(bool hasAction READ has_action NOTIFY hasActionChanged)
public:
    explicit ToggleBase(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

    bool checked() const { return checked_; }
    void set_checked(bool checked);
    bool has_action() const { return has_action_; }

    // A tap: reports the opposite value when the control acts.
    Q_INVOKABLE void flip();

signals:
    void checkedChanged();
    void hasActionChanged();
    void toggled(bool value);

protected:
    void componentComplete() override;
    void connectNotify(const QMetaMethod& signal) override;

private:
    void check_action();
    bool checked_ = false;
    bool has_action_ = false;
};

}  // namespace bv::screens
