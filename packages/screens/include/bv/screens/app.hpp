#pragma once
// What every screen reads: the one application state, set by the entry
// point before the first component is made, as the QML singleton `App`.

#include <bv/app/state/app_state.hpp>

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace bv::screens {

class App : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QObject* state READ state_object CONSTANT)
public:
    // The state outlives every engine that reads it.
    static void set_state(app::AppState* state);
    static app::AppState& state();
    static App* create(QQmlEngine* qml, QJSEngine* js);

private:
    QObject* state_object() const;
};

}  // namespace bv::screens
