#pragma once
// What the pages' lists share: the loading flag that disables their
// refresh button, whether a first load succeeded, and their rows.

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace bv::screens {

class ListState : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    using QObject::QObject;
    bool loading() const { return loading_; }
    virtual bool loaded() const { return false; }
    virtual QVariantList rows() const { return {}; }

signals:
    void changed();

protected:
    // False while a load runs already.
    bool begin_load() {
        if (loading_) return false;
        loading_ = true;
        emit changed();
        return true;
    }
    void end_load() {
        loading_ = false;
        emit changed();
    }

private:
    bool loading_ = false;
};

}  // namespace bv::screens
