import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The tabs of a page above the chosen tab's body; the row scrolls sideways
// when it does not fit, and the body can be swiped. `tabs`: entries of
// {key, icon, label}; `bodies`: one item per entry, in order.
ColumnLayout {
    id: root
    required property var tabs
    property int current: 0
    default property alias bodies: swipe.contentData
    spacing: 0

    TabBar {
        id: bar
        objectName: "pageTabs"
        Layout.fillWidth: true
        currentIndex: root.current
        onCurrentIndexChanged: root.current = currentIndex
        Material.background: Theme.surface
        Repeater {
            model: root.tabs
            TabButton {
                required property var modelData
                objectName: "tab_" + modelData.key
                width: implicitWidth
                contentItem: RowLayout {
                    spacing: 8
                    ThemeIcon {
                        iconName: modelData.icon
                        width: 18
                        height: 18
                        color: bar.currentItem === parent.parent ? Theme.primary : Theme.onSurfaceVariant
                    }
                    Label {
                        text: qsTr(modelData.label)
                        color: bar.currentItem === parent.parent ? Theme.primary : Theme.onSurfaceVariant
                    }
                }
            }
        }
    }
    Rectangle {
        Layout.fillWidth: true
        height: 1
        color: Theme.divider
    }
    SwipeView {
        id: swipe
        // The page's first frame is on screen: the bodies next to the
        // shown one may be made now.
        property bool shown: false
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        currentIndex: root.current
        onCurrentIndexChanged: root.current = currentIndex
    }
    FirstFrame {
        window: root.Window.window
        onShown: swipe.shown = true
    }
}
