import QtQuick

// Fires `shown` once, after the window has shown its first frame with
// the page in it: lists load then, not before the page is on screen.
QtObject {
    id: once
    signal shown()
    property var window: null
    property bool done: false
    property Connections watch: Connections {
        target: once.window
        enabled: !once.done
        function onFrameSwapped() {
            once.done = true
            once.shown()
        }
    }
}
